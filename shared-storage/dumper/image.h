#pragma once
// Relocatable rules image: magic, data length, CRC, relocation records, scrambled data.
#include <cstddef>
#include <cstdint>

#include "unaligned.h"

constexpr unsigned char IMAGE_MAGIC = 28;
constexpr std::size_t IMAGE_HEADER_SIZE = 21;
// Region sizes, the CRC length and the descrambling index are signed 32-bit numbers in the
// format, so no image holds more data than this.
constexpr uint64_t IMAGE_LONGEST_DATA = INT32_MAX;
// Every stored address is 8 bytes wide.
constexpr int IMAGE_ADDRESS_WIDTH = 8;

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

// Why a restore of an image, or the load of a memory-map dump, gave nothing. The loaders
// print nothing; a caller that tells its user why a file was refused asks for this.
enum class LoadFailure {
  none,
  open,              // the file does not open
  header,            // the file is shorter than its header
  magic,             // the file does not begin as the format does
  data_length,       // the header announces no data, or more than a storage can hold
  no_crc,            // the image header carries a CRC of 0
  relocation_count,  // the image header announces more relocation records than its data allow
  no_data,           // the file ends before its data begin
  cut_data,          // the file ends inside its data
  memory,            // no memory (or mapping) for the data
  crc,               // the CRC of the data does not match the header's
  relocation,        // a relocation record is cut short, out of order, outside the data, or
                     // disagrees with the others on the building buffer's address
  no_address,        // the dump records no address
  header_size,       // the dump's header size is not that of the format
  file_length,       // the dump file is shorter than its header says
  mapping,           // the dump cannot be mapped
  address_in_use,    // the address the dump was made for is taken in this process
  region,            // the region header behind the dump header does not fit the data
};
// The failure in words, for a message after the file's name ("... is refused: <words>").
const char *brp_load_failure_words(LoadFailure failure);
// A loader's refusal: stores the reason where the caller asked for one; null, to return.
inline void *brp_refuse_load(LoadFailure *why, LoadFailure reason) {
  if (why) *why = reason;
  return nullptr;
}

// brp_restore_dump_ex that also stores, when why is given, the reason of a null result
// (LoadFailure::none on success).
void *brp_restore_dump_with_reason(const char *path, unsigned char key, storage_alloc_cb allocate, void *context,
                                   storage_free_cb release, LoadFailure *why);
void *brp_restore_dump(const char *path, unsigned char key);
void *stateless_calloc(uint64_t length, void *context);
int64_t get_offset(const void *window, const void *base, const void *end, int width);
int is_little_endian();
