#pragma once
// Memory-map dump: a region relocated for one fixed address behind a 32-byte header.
#include <cstdint>

#include "image.h"
#include "unaligned.h"

struct VESK_PACKED MmapDump {
  uint32_t magic;  // 28
  uint32_t unused;
  uint64_t mmap_ptr;
  uint64_t header_size;  // 32
  uint64_t data_size;
};
static_assert(sizeof(MmapDump) == 32);
static_assert(__builtin_offsetof(MmapDump, mmap_ptr) == 8);
static_assert(__builtin_offsetof(MmapDump, header_size) == 16);
static_assert(__builtin_offsetof(MmapDump, data_size) == 24);

// The allocate function of a dump's restore (brp_restore_dump_ex): a zeroed anonymous
// mapping of the header and length bytes, the header filled in for the mapping's address;
// the data area, or null. The context is not used.
void *mmapdumpfile_calloc(uint64_t length, void *context);
// Unmaps a dump's whole mapping, given its data area (also the release of a loaded dump).
void mmapdumpfile_free(void *data);
// Restores the image into a block from mmapdumpfile_calloc and writes the block to
// dump_path with write(); 0, or -1 with the file removed (a failed restore creates none).
// The file is not flushed to disk: the caller does that before it renames it into place.
int32_t brp_create_mmap_dump(const char *image_path, const char *dump_path);
// Loads a dump in place at its recorded address: the data area (the start of its region),
// with *release set to mmapdumpfile_free, or null when the header, the file's length, the
// address or the region header does not fit. The mapping is private and read-only: every
// process that loads the dump shares its pages with every other, and a write into it is a
// fault, not a silent private copy.
void *brp_restore_mmap_dump(const char *dump_path, storage_free_cb *release);
// The same mapping, writable: for a caller that writes into its copy (the restore
// self-test records its lookups in the maps it checks). Writes stay private to the process
// and never reach the file; each page written is the process's own from then on.
void *brp_restore_mmap_dump_writable(const char *dump_path, storage_free_cb *release);
// Makes a loaded dump's whole mapping writable (private pages, as above) or read-only
// again; 0, or -1 with errno.
int brp_mmap_dump_set_writable(void *data, bool writable);
// brp_restore_mmap_dump that also stores, when why is given, the reason of a null result
// (LoadFailure::none on success).
void *brp_restore_mmap_dump_with_reason(const char *dump_path, storage_free_cb *release, LoadFailure *why);
