// The offset form of an image, from the file format alone: header and records read at their
// fixed offsets, the data descrambled by the format's rule, and each recorded address
// replaced by its target offset. It shares no code with the tool's image reader, so a fault
// of that reader cannot hide in the comparison.
#include "image_offsets.h"

#include <cstring>

namespace vesk_differential {

namespace {

constexpr std::size_t HEADER = 21;  // magic 1, data length 8, CRC 4, relocation count 8
constexpr std::size_t RECORD = 16;  // position 8, target offset 8
constexpr unsigned char MAGIC = 28;

uint64_t u64_at(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void put_u64(unsigned char *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

std::optional<std::vector<unsigned char>> offset_form(const std::string &file, unsigned char key) {
  const auto *f = reinterpret_cast<const unsigned char *>(file.data());
  if (file.size() < HEADER || f[0] != MAGIC) return std::nullopt;
  const uint64_t length = u64_at(f + 1);
  const uint64_t count = u64_at(f + 13);
  if (count > file.size() / RECORD) return std::nullopt;
  const uint64_t data_at = HEADER + count * RECORD;
  if (file.size() - data_at != length || length < 8) return std::nullopt;

  std::vector<unsigned char> out;
  out.reserve(HEADER - 4 + count * RECORD + length);
  out.push_back(f[0]);
  out.insert(out.end(), f + 1, f + 9);    // data length
  out.insert(out.end(), f + 13, f + 21);  // relocation count
  out.insert(out.end(), f + HEADER, f + data_at);

  // p[i] = s[i] ^ s[i-1] ^ s[i-2] ^ k, p[0] = s[0] ^ k, p[1] = s[1] ^ k.
  const unsigned char *s = f + data_at;
  std::vector<unsigned char> plain(length);
  for (uint64_t i = 0; i < length; ++i)
    plain[i] = static_cast<unsigned char>(i >= 2 ? s[i] ^ s[i - 1] ^ s[i - 2] ^ key : s[i] ^ key);
  for (uint64_t r = 0; r < count; ++r) {
    const uint64_t position = u64_at(f + HEADER + r * RECORD);
    const uint64_t target = u64_at(f + HEADER + r * RECORD + 8);
    if (position > length - 8 || target >= length) return std::nullopt;
    put_u64(plain.data() + position, target);
  }
  out.insert(out.end(), plain.begin(), plain.end());
  return out;
}

}  // namespace vesk_differential
