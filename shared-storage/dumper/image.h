#pragma once
// Relocatable rules image: magic, data length, CRC, relocation records, scrambled data.
#include <cstddef>
#include <cstdint>

#include "unaligned.h"

constexpr unsigned char IMAGE_MAGIC = 28;
constexpr std::size_t IMAGE_HEADER_SIZE = 21;

struct VESK_PACKED ImageRelocation {
  uint64_t position;
  uint64_t target_offset;
};
static_assert(sizeof(ImageRelocation) == 16);
static_assert(__builtin_offsetof(ImageRelocation, target_offset) == 8);

struct VESK_PACKED StorageImageHeader {
  unsigned char magic;
  uint64_t data_length;
  uint32_t crc;
  uint64_t relocation_count;
};
static_assert(sizeof(StorageImageHeader) == IMAGE_HEADER_SIZE);
static_assert(__builtin_offsetof(StorageImageHeader, data_length) == 1);
static_assert(__builtin_offsetof(StorageImageHeader, crc) == 9);
static_assert(__builtin_offsetof(StorageImageHeader, relocation_count) == 13);

using storage_alloc_cb = void *(*)(uint64_t length, void *context);
using storage_free_cb = void (*)(void *block);

// Writes the image of two identical builds to path; -1 when the file cannot be created or
// any write, the final flush or the close fails (the partly written file is the caller's to
// remove: the caller owns the name).
int32_t brp_dump_area(void *buffer1, const void *buffer2, const char *path, unsigned char key);
void *brp_restore_dump_ex(const char *path, unsigned char key, storage_alloc_cb allocate, void *context,
                          storage_free_cb release);
void *brp_restore_dump(const char *path, unsigned char key);
void *stateless_calloc(uint64_t length, void *context);
int64_t get_offset(const void *window, const void *base, const void *end, int width);
int is_little_endian();
