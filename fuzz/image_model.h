#pragma once
// A plain, slow model of reading a rules image, written from the file format alone: the
// fuzz targets compare the real reader (sliced, vectorised, short files checked without
// touching the missing part) with it, and use it to give mutated images a matching CRC so
// that the relocation records and short data get exercised too.
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz_support.h"
#include "image.h"

namespace vesk_fuzz {

// The model builds whole blocks, a byte at a time; larger announced data (only ever short
// files: no input is this long) are not modelled, so that every input stays quick.
constexpr uint64_t MODELLED_DATA = 512u << 10;

struct ImageLayout {
  uint64_t length = 0;
  uint64_t relocations = 0;
  uint32_t crc = 0;
  std::size_t records_at = IMAGE_HEADER_SIZE;
  uint64_t data_at = 0;
  uint64_t present = 0;  // data bytes the file holds (the rest of the block stays zero)
};

inline uint64_t load_u64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The header and where the parts lie, when the header is acceptable and the file holds
// every record and at least one data byte; nullopt otherwise.
inline std::optional<ImageLayout> image_layout(const uint8_t *file, std::size_t size) {
  if (size < IMAGE_HEADER_SIZE) return std::nullopt;
  ImageLayout l;
  l.length = load_u64(file + 1);
  std::memcpy(&l.crc, file + 9, sizeof l.crc);
  l.relocations = load_u64(file + 13);
  if (file[0] != IMAGE_MAGIC || l.length == 0 || l.crc == 0) return std::nullopt;
  if (l.length > INT32_MAX || l.relocations > l.length / 8) return std::nullopt;
  l.data_at = IMAGE_HEADER_SIZE + l.relocations * sizeof(ImageRelocation);
  if (size <= l.data_at) return std::nullopt;
  l.present = size - l.data_at < l.length ? size - l.data_at : l.length;
  return l;
}

// CRC-32 as the format defines it (polynomial 0x04C11DB7, most significant bit first,
// initial value 0, no final XOR), written out independently of the library's.
VESK_FUZZ_HARNESS inline uint32_t reference_crc(const uint8_t *p, std::size_t n) {
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) crc = (crc << 8) ^ table[(p[i] ^ (crc >> 24)) & 0xFFu];
  return crc;
}

// The block before relocation: the data the file holds, zeros after them, descrambled as a
// whole (p[0] = s[0]^k, p[1] = s[1]^k, p[i] = s[i]^s[i-1]^s[i-2]^k).
VESK_FUZZ_HARNESS inline std::vector<uint8_t> plain_block(const uint8_t *file, const ImageLayout &l,
                                                          unsigned char key) {
  std::vector<uint8_t> s(l.length, 0);
  std::memcpy(s.data(), file + l.data_at, l.present);
  std::vector<uint8_t> p(l.length);
  for (std::size_t i = 0; i < l.length; ++i) {
    p[i] = static_cast<uint8_t>(s[i] ^ key);
    if (i >= 2) p[i] = static_cast<uint8_t>(p[i] ^ s[i - 1] ^ s[i - 2]);
  }
  return p;
}

// Gives the image the CRC of its data, so that it gets past the check. False when that is
// not possible (no modelled data, or a CRC of 0, which no image may carry).
VESK_FUZZ_HARNESS inline bool give_matching_crc(std::vector<uint8_t> &file, unsigned char key) {
  if (file.size() < IMAGE_HEADER_SIZE) return false;
  const uint8_t original_crc[4] = {file[9], file[10], file[11], file[12]};
  file[9] = 1;  // any non-zero value, so that the layout is accepted
  auto layout = image_layout(file.data(), file.size());
  std::memcpy(file.data() + 9, original_crc, 4);
  if (!layout || layout->length > MODELLED_DATA) return false;
  const std::vector<uint8_t> plain = plain_block(file.data(), *layout, key);
  const uint32_t crc = reference_crc(plain.data(), plain.size());
  if (crc == 0) return false;
  std::memcpy(file.data() + 9, &crc, sizeof crc);
  return true;
}

struct Expected {
  enum { refused, restored, not_modelled } outcome;
  std::vector<uint8_t> bytes;  // when restored: what the block must hold
};

// What a correct reader gives at `block` for this file.
VESK_FUZZ_HARNESS inline Expected expected_restore(const uint8_t *file, std::size_t size, unsigned char key,
                                                   const uint8_t *block) {
  auto layout = image_layout(file, size);
  if (!layout) return {Expected::refused, {}};
  if (layout->length > MODELLED_DATA) return {Expected::not_modelled, {}};
  std::vector<uint8_t> plain = plain_block(file, *layout, key);
  if (reference_crc(plain.data(), plain.size()) != layout->crc) return {Expected::refused, {}};
  // Every record first, then the addresses: positions ascend by at least 8, the stored
  // address and its target lie inside the data, and every stored address minus its target
  // gives the same base (buffer 1's address).
  uint64_t lowest = 0;
  std::optional<uint64_t> base;
  for (uint64_t r = 0; r < layout->relocations; ++r) {
    const uint8_t *record = file + layout->records_at + r * sizeof(ImageRelocation);
    const uint64_t position = load_u64(record);
    const uint64_t target = load_u64(record + 8);
    if (layout->length < 8 || position < lowest || position > layout->length - 8 || target >= layout->length)
      return {Expected::refused, {}};
    const uint64_t stored_base = load_u64(plain.data() + position) - target;
    if (base && *base != stored_base) return {Expected::refused, {}};
    base = stored_base;
    lowest = position + 8;
  }
  for (uint64_t r = 0; r < layout->relocations; ++r) {
    const uint8_t *record = file + layout->records_at + r * sizeof(ImageRelocation);
    const uint64_t address = reinterpret_cast<uint64_t>(block) + load_u64(record + 8);
    std::memcpy(plain.data() + load_u64(record), &address, sizeof address);
  }
  return {Expected::restored, std::move(plain)};
}

}  // namespace vesk_fuzz
