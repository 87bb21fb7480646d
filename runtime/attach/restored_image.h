#pragma once
// The images the runtime restores: the storage, the script list and the per-script rule
// files. A restored image is the process's own copy, written only by its restore (and by
// the attach's re-targeting of patterns made on a host of the other byte order); from then
// on it is only read, so that workers forked after the attach share its pages.
//
// A read-only storage build (VESK_READONLY_STORAGE, for tests) keeps each image in pages
// of its own and makes them read-only once the image is attached (vesk_seal_image), so
// that a write into an image faults, as one into a memory-map dump always does. Other
// builds restore into the heap and sealing does nothing.
#include <cstdint>

#include "image.h"

// Restores the image at path with the build's scramble key: the region, or null. On
// success *release is the function that gives it back and, when length is not null,
// *length the region's length in bytes.
void *vesk_restore_image(const char *path, storage_free_cb *release, uint64_t *length = nullptr);

// Read-only storage build: protects a region from vesk_restore_image read-only. Otherwise
// nothing.
void vesk_seal_image(void *region);
