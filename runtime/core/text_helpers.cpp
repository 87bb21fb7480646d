// Trimming of configuration and rule texts. White space is tested by value rather than with
// the C library's classification, so the result does not depend on the process's locale and
// bytes above 0x7F are never trimmed.
#include "text_helpers.h"

#include <cstdlib>
#include <cstring>

namespace {

// The C locale's white space, tested by value so that bytes 0x80-0xFF never count.
constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

char *vesk_my_strtrim(const char *text) {
  const char *begin = text;
  while (is_blank(*begin)) ++begin;
  const char *end = begin + std::strlen(begin);
  while (end > begin && is_blank(end[-1])) --end;
  const auto length = static_cast<std::size_t>(end - begin);
  auto *copy = static_cast<char *>(std::malloc(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, begin, length);
  copy[length] = '\0';
  return copy;
}
