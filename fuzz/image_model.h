#pragma once
// A plain, slow model of reading a rules image, written from the file format alone: the
// fuzz targets compare the real reader (sliced, vectorised) with it, and use it to give
// mutated images a matching CRC so that the relocation records get exercised too.
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "crc32.h"
#include "image.h"

namespace vesk_fuzz {

struct ImageLayout {
  uint64_t length = 0;
  uint64_t relocations = 0;
  uint32_t crc = 0;
  std::size_t records_at = IMAGE_HEADER_SIZE;
  std::size_t data_at = 0;
};

inline uint64_t load_u64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The header and where the parts lie, when the file holds all that its header announces and
// the header is acceptable; nullopt otherwise.
inline std::optional<ImageLayout> image_layout(const uint8_t *file, std::size_t size) {
  if (size < IMAGE_HEADER_SIZE) return std::nullopt;
  ImageLayout l;
  l.length = load_u64(file + 1);
  std::memcpy(&l.crc, file + 9, sizeof l.crc);
  l.relocations = load_u64(file + 13);
  if (file[0] != IMAGE_MAGIC || l.length == 0 || l.crc == 0) return std::nullopt;
  if (l.length > INT32_MAX || l.relocations > l.length) return std::nullopt;
  const uint64_t data_at = IMAGE_HEADER_SIZE + l.relocations * sizeof(ImageRelocation);
  if (size < data_at || size - data_at < l.length) return std::nullopt;
  l.data_at = static_cast<std::size_t>(data_at);
  return l;
}

// p[0] = s[0]^k, p[1] = s[1]^k, p[i] = s[i]^s[i-1]^s[i-2]^k.
inline std::vector<uint8_t> descrambled(const uint8_t *s, std::size_t n, unsigned char key) {
  std::vector<uint8_t> p(n);
  for (std::size_t i = 0; i < n; ++i) {
    p[i] = static_cast<uint8_t>(s[i] ^ key);
    if (i >= 2) p[i] = static_cast<uint8_t>(p[i] ^ s[i - 1] ^ s[i - 2]);
  }
  return p;
}

// Gives the image the CRC of its data, so that it gets past the check. False when the file
// is not complete enough to have one (or the CRC would be 0, which no image may carry).
inline bool give_matching_crc(std::vector<uint8_t> &file, unsigned char key) {
  if (file.size() < IMAGE_HEADER_SIZE) return false;
  const uint8_t original_crc[4] = {file[9], file[10], file[11], file[12]};
  file[9] = 1;  // any non-zero value, so that the layout is accepted
  auto layout = image_layout(file.data(), file.size());
  std::memcpy(file.data() + 9, original_crc, 4);
  if (!layout) return false;
  const std::vector<uint8_t> plain = descrambled(file.data() + layout->data_at, layout->length, key);
  const uint32_t crc = vesk_crc32_tables(plain.data(), plain.size(), 0);
  if (crc == 0) return false;
  std::memcpy(file.data() + 9, &crc, sizeof crc);
  return true;
}

// What a correct reader gives at `block` for this file, or nullopt when it must refuse it.
inline std::optional<std::vector<uint8_t>> expected_restore(const uint8_t *file, std::size_t size, unsigned char key,
                                                            const uint8_t *block) {
  auto layout = image_layout(file, size);
  if (!layout) return std::nullopt;
  std::vector<uint8_t> plain = descrambled(file + layout->data_at, layout->length, key);
  if (vesk_crc32_tables(plain.data(), plain.size(), 0) != layout->crc) return std::nullopt;
  uint64_t lowest = 0;
  for (uint64_t r = 0; r < layout->relocations; ++r) {
    const uint8_t *record = file + layout->records_at + r * sizeof(ImageRelocation);
    const uint64_t position = load_u64(record);
    const uint64_t target = load_u64(record + 8);
    // Positions ascend strictly; the stored address and its target lie inside the data.
    if (layout->length < 8 || position < lowest || position > layout->length - 8 || target >= layout->length)
      return std::nullopt;
    const uint64_t address = reinterpret_cast<uint64_t>(block) + target;
    std::memcpy(plain.data() + position, &address, sizeof address);
    lowest = position + 1;
  }
  return plain;
}

}  // namespace vesk_fuzz
