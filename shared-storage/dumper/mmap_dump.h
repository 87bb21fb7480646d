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

void *mmapdumpfile_calloc(uint64_t length, void *dump_path);
void mmapdumpfile_free(void *data);
int32_t brp_create_mmap_dump(const char *image_path, const char *dump_path);
void *brp_restore_mmap_dump(const char *dump_path, storage_free_cb *release);
