#pragma once
// Builders of rules-whitelist files as byte strings, shared by the tests and by the fuzz
// seed writer.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace wl_fixture {

inline void put_u32(std::string &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline void put_u16(std::string &out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

inline std::string header(uint32_t version) {
  std::string out;
  put_u32(out, version);
  return out;
}

// A version-3 record. name is copied into the 4,096-byte field as it is (a name of 4,096
// bytes leaves no terminator); ids fill the first slots, the rest stay zero. lead is the
// 4 bytes the reader ignores.
inline std::string v3_record(std::string_view name, const std::vector<uint32_t> &ids, uint32_t lead = 0xA5A5A5A5) {
  std::string out;
  put_u32(out, lead);
  std::string field(4096, '\0');
  std::memcpy(field.data(), name.data(), name.size() < field.size() ? name.size() : field.size());
  out += field;
  for (std::size_t i = 0; i < 32; ++i) put_u32(out, i < ids.size() ? ids[i] : 0);
  return out;
}

// A version-4 record whose name field is exactly name_field (add the terminator yourself
// when the test wants one), with a count byte of ids.size().
inline std::string v4_record(std::string_view name_field, const std::vector<uint32_t> &ids) {
  std::string out;
  put_u16(out, static_cast<uint16_t>(name_field.size()));
  out.append(name_field);
  out += static_cast<char>(ids.size());
  for (uint32_t id : ids) put_u32(out, id);
  return out;
}

// A version-4 record with a zero-terminated name.
inline std::string v4_named(std::string_view name, const std::vector<uint32_t> &ids) {
  std::string field(name);
  field += '\0';
  return v4_record(field, ids);
}

// A seed set for the fuzzer: typical and borderline files of both versions.
inline std::vector<std::string> seed_files() {
  std::vector<std::string> seeds;
  seeds.push_back(header(3) + v3_record("", {7, 0, 9}) + v3_record("/srv/a.php", {}));
  seeds.push_back(header(3) + v3_record("/srv/b.php", {1, 2, 3}) + v3_record("/srv/b.php", {4}));
  seeds.push_back(header(4) + v4_named("", {0, 5, 0}) + v4_named("/srv/a.php", {}) + v4_named("/x", {3}));
  seeds.push_back(header(4) + v4_named("a", {1}) + v4_named("bb", {2, 3}) + v4_record("", {9}));
  seeds.push_back(header(4) + v4_named("q\"\\\x01\xff", {1}) + v4_named("last", {}));
  seeds.push_back(header(4) + v4_named("cut", {1, 2}).substr(0, 9));
  return seeds;
}

}  // namespace wl_fixture
