#pragma once
// Test support: the bytes of a compiled PCRE pattern, as an outside producer writes them
// into a file (the exclude pattern, a version-2 confirmation).
#include <gtest/gtest.h>
#include <pcre.h>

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

}  // namespace vesk_test
