// The image writer: finds the stored addresses by comparing two builds made at different
// addresses, records them in relocation records, scrambles the data and writes the image.
// Every write is checked, so a short image is the writer's failure, never the reader's find.
#include "image.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <bit>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <memory>

#include "brp_alloc.h"
#include "crc32.h"
#include "file_handle.h"

namespace {

// How far before the first differing byte a stored address may begin.
constexpr uint64_t MOST_BACK_OFF = 6;

// Finds every stored address: where the two builds differ, the first window of 8 bytes,
// starting at the difference or up to six bytes before it, that reads as an address inside
// buffer 1. `found` gets (position, target offset) for each one, in ascending order.
template <class Found>
uint64_t scan_addresses(const unsigned char *a, const unsigned char *b, uint64_t length, Found found) {
  const unsigned char *end = a + length;
  uint64_t count = 0;
  uint64_t i = 0;
  [[maybe_unused]] uint64_t recorded_end = 0;  // where the last recorded window ends
  while (i < length) {
    while (i + 8 <= length && vesk::load<uint64_t>(a + i) == vesk::load<uint64_t>(b + i)) i += 8;
    if (i >= length) break;
    if (a[i] == b[i]) {
      ++i;
      continue;
    }
    bool recorded = false;
    for (uint64_t j = 0; j <= MOST_BACK_OFF && j <= i; ++j) {
      const uint64_t w = i - j;
      const int64_t target = get_offset(a + w, a, end, IMAGE_ADDRESS_WIDTH);
      if (target == -1) continue;
      assert(w >= recorded_end && "records ascend and never overlap, as the reader demands");
      found(w, static_cast<uint64_t>(target));
      ++count;
      i = recorded_end = w + IMAGE_ADDRESS_WIDTH;
      recorded = true;
      break;
    }
    if (!recorded) ++i;
  }
  return count;
}

// s[0] = p[0]^k, s[1] = p[1]^k, s[i] = p[i] ^ s[i-1] ^ s[i-2] ^ k.
//
// Taking s[i-1] apart once more gives s[i] = s[i-3] ^ p[i] ^ p[i-1] for i >= 3 (the key
// and s[i-2] cancel): three interleaved running XORs of r[i] = p[i] ^ p[i-1], which 16
// bytes at a time are a prefix XOR at a stride of 3, seeded with the last three scrambled
// bytes before the block.
void scramble(unsigned char *p, uint64_t length, unsigned char key) {
  if (length == 0) return;
  p[0] ^= key;
  if (length == 1) return;
  p[1] ^= key;
  uint64_t i = 2;
#if defined(__x86_64__)
  if (length >= 3 + 16) {
    const auto byte = [](unsigned char b) { return static_cast<char>(b); };
    const unsigned char p2 = p[2];
    p[2] = static_cast<unsigned char>(p2 ^ p[1] ^ p[0] ^ key);
    // The block before the first: the plain byte p[2] in lane 15, and the scrambled bytes
    // 0 to 2 in lanes 13 to 15.
    __m128i before = _mm_set_epi8(byte(p2), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    __m128i scrambled = _mm_set_epi8(byte(p[2]), byte(p[1]), byte(p[0]), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    for (i = 3; i + 16 <= length; i += 16) {
      const __m128i plain = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
      const __m128i previous = _mm_or_si128(_mm_slli_si128(plain, 1), _mm_srli_si128(before, 15));
      __m128i x = _mm_xor_si128(_mm_xor_si128(plain, previous), _mm_srli_si128(scrambled, 13));
      x = _mm_xor_si128(x, _mm_slli_si128(x, 3));
      x = _mm_xor_si128(x, _mm_slli_si128(x, 6));
      x = _mm_xor_si128(x, _mm_slli_si128(x, 12));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(p + i), x);
      before = plain;
      scrambled = x;
    }
  }
#endif
  unsigned char two_before = p[i - 2];
  unsigned char last = p[i - 1];
  for (; i < length; ++i) {
    const unsigned char s = static_cast<unsigned char>(p[i] ^ last ^ two_before ^ key);
    p[i] = s;
    two_before = last;
    last = s;
  }
}

}  // namespace

int is_little_endian() { return std::endian::native == std::endian::little ? 1 : 0; }

int64_t get_offset(const void *window, const void *base, const void *end, int width) {
  if (width < 0 || width > 8) return -1;
  const auto w = reinterpret_cast<uintptr_t>(window);
  const auto b = reinterpret_cast<uintptr_t>(base);
  const auto e = reinterpret_cast<uintptr_t>(end);
  if (w + static_cast<uintptr_t>(width) >= e || w < b) return -1;
  uint64_t v = 0;
  // Narrow windows fill the low-order end of the value.
  auto *bytes = reinterpret_cast<unsigned char *>(&v);
  std::memcpy(is_little_endian() ? bytes : bytes + (8 - width), window, static_cast<std::size_t>(width));
  if (v < b || v >= e) return -1;
  return static_cast<int64_t>(v - b);
}

int32_t brp_dump_area(void *buffer1, const void *buffer2, const char *path, unsigned char key) {
  const uint64_t length = brp_get_region_size(buffer1);
  if (length == 0) return 0;
  // An image this large could not be read back; refuse it rather than write it.
  if (length > IMAGE_LONGEST_DATA) return -1;
  vesk::FilePtr file(std::fopen(path, "wb"));
  if (!file) return -1;
  auto *a = static_cast<unsigned char *>(buffer1);
  const auto *b = static_cast<const unsigned char *>(buffer2);

  StorageImageHeader header{};
  header.magic = IMAGE_MAGIC;
  header.data_length = length;
  header.crc = vesk_crc32_update(a, length, 0);
  // Every write is checked, and so are the final flush and the close: a full disk or a
  // file-size limit is the writer's failure, not a short image for the reader to find.
  std::FILE *out = file.get();
  bool written = std::fwrite(&header, sizeof header, 1, out) == 1;

  // One pass finds and writes the records, a batch at a time; their count, known only
  // then, goes into the header afterwards.
  constexpr std::size_t BATCH = 4096;
  std::unique_ptr<ImageRelocation[]> batch(new ImageRelocation[BATCH]);
  std::size_t batched = 0;
  const auto flush_batch = [&] {
    written = written && std::fwrite(batch.get(), sizeof(ImageRelocation), batched, out) == batched;
    batched = 0;
  };
  header.relocation_count = scan_addresses(a, b, length, [&](uint64_t position, uint64_t target) {
    assert(position < length - IMAGE_ADDRESS_WIDTH && target < length && "a record lies inside the data");
    batch[batched].position = position;
    batch[batched].target_offset = target;
    if (++batched == BATCH) flush_batch();
  });
  flush_batch();

  scramble(a, length, key);
  written = written && std::fwrite(a, 1, length, out) == length;
  const uint64_t count = header.relocation_count;
  written = written && std::fseek(out, offsetof(StorageImageHeader, relocation_count), SEEK_SET) == 0 &&
            std::fwrite(&count, sizeof count, 1, out) == 1;
  written = std::fflush(out) == 0 && written;
  return std::fclose(file.release()) == 0 && written ? 0 : -1;
}
