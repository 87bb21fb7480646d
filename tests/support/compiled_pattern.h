#pragma once
// Test support: the bytes of a compiled PCRE pattern, as an outside producer writes them
// into a file (the exclude pattern, a version-2 confirmation).
#include <gtest/gtest.h>
#include <pcre.h>

#include <cstdint>
#include <string>

namespace vesk_test {

inline std::string compiled_pattern(const char *regex, int options = 0) {
  const char *error = nullptr;
  int offset = 0;
  pcre *re = pcre_compile(regex, options, &error, &offset, nullptr);
  EXPECT_NE(re, nullptr) << error;
  if (re == nullptr) return {};
  size_t size = 0;
  pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
  std::string bytes(reinterpret_cast<const char *>(re), size);
  pcre_free(re);
  return bytes;
}

// Where a compiled pattern of regex keeps the address of its character tables: compiled
// once with tables of its own, the place their address lands. 0 when it is not found.
inline std::size_t tables_field(const char *regex, int options = 0) {
  const unsigned char *tables = pcre_maketables();
  const char *error = nullptr;
  int offset = 0;
  pcre *re = pcre_compile(regex, options, &error, &offset, tables);
  EXPECT_NE(re, nullptr) << error;
  std::size_t field = 0;
  if (re != nullptr) {
    size_t size = 0;
    pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
    const std::string bytes(reinterpret_cast<const char *>(re), size);
    const std::size_t at = bytes.find(std::string(reinterpret_cast<const char *>(&tables), sizeof tables));
    field = at == std::string::npos ? 0 : at;
    pcre_free(re);
  }
  pcre_free(const_cast<unsigned char *>(tables));
  return field;
}

// compiled_pattern with its tables field pointing at another process's tables (the address
// 0x40), as a pattern compiled with tables of its own and copied into a file.
inline std::string compiled_pattern_with_foreign_tables(const char *regex, int options = 0) {
  std::string bytes = compiled_pattern(regex, options);
  const std::size_t field = tables_field(regex, options);
  EXPECT_NE(field, 0u);
  const uint64_t foreign = 0x40;
  if (field != 0) bytes.replace(field, sizeof foreign, reinterpret_cast<const char *>(&foreign), sizeof foreign);
  return bytes;
}

}  // namespace vesk_test
