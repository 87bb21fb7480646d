// Number and text helpers of the runtime, and the mapped-page test.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <type_traits>

#include "ascii.h"
#include "vesk_runtime.h"

namespace {

constexpr int MIN_BASE = 2;
constexpr int MAX_BASE = 36;  // "0"-"9" then "a"-"z"

template <class T>
int to_text(T value, char *output, int base) {
  if (output == nullptr) return 0;
  if (value <= 0) {
    output[0] = '0';
    output[1] = '\0';
    return 1;
  }
  // Base 0 would divide by zero and base 1 never end; other bases have no digit set.
  if (base < MIN_BASE || base > MAX_BASE) {
    output[0] = '\0';
    return 0;
  }
  auto v = static_cast<std::make_unsigned_t<T>>(value);
  const auto b = static_cast<std::make_unsigned_t<T>>(base);
  int n = 0;
  while (v != 0) {
    const auto digit = static_cast<int>(v % b);
    output[n++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    v /= b;
  }
  output[n] = '\0';
  vesk_reverse(output, static_cast<std::size_t>(n));
  return n;
}

// Pages known to be mapped: one run of adjacent pages, each of them tested. Only a page
// next to the run widens it, so a gap between two mappings is never taken as mapped.
uintptr_t g_page_size;
uintptr_t g_known_low;
uintptr_t g_known_high;  // 0: nothing known

}  // namespace

extern "C" {

int vesk_itoa(int32_t value, char *output, int base) { return to_text(value, output, base); }
int vesk_ltoa(int64_t value, char *output, int base) { return to_text(value, output, base); }
int vesk_lltoa(long long value, char *output, int base) { return to_text(value, output, base); }

void vesk_reverse(char *text, std::size_t length) {
  if (text == nullptr || length < 2) return;
  for (std::size_t i = 0, j = length - 1; i < j; ++i, --j) vesk_swap(text + i, text + j);
}

void vesk_swap(char *a, char *b) {
  const char t = *a;
  *a = *b;
  *b = t;
}

int vesk_hex(uint64_t value, char *output) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  if (output == nullptr) return 0;
  int n = 0;
  for (int shift = 60; shift >= 0; shift -= 4) {
    const auto digit = static_cast<unsigned>((value >> shift) & 0xF);
    if (n == 0 && digit == 0) continue;
    output[n++] = DIGITS[digit];
  }
  output[n] = '\0';
  return n;
}

int vesk_has_prefix(const char *text, const char *prefix) {
  if (text == nullptr || prefix == nullptr) return -1;
  for (; *prefix != '\0'; ++prefix, ++text)
    if (*text != *prefix) return 0;
  return 1;
}

int vesk_ci_eq(char a, char b) { return vesk::ascii_lower(a) == vesk::ascii_lower(b) ? 1 : 0; }

int vesk_name_has_ci(const char *text, const char *needle) {
  if (text == nullptr || needle == nullptr || needle[0] == '\0') return 0;
  for (; *text != '\0'; ++text) {
    std::size_t i = 0;
    while (needle[i] != '\0' && text[i] != '\0' && vesk_ci_eq(text[i], needle[i])) ++i;
    if (needle[i] == '\0') return 1;
    if (text[i] == '\0') return 0;  // what is left of the text is shorter than the needle
  }
  return 0;
}

int vesk_is_valid_ptr(const void *address) {
  if (g_page_size == 0) {
    const long size = sysconf(_SC_PAGESIZE);
    g_page_size = size > 0 ? static_cast<uintptr_t>(size) : 4096;
  }
  const uintptr_t page = reinterpret_cast<uintptr_t>(address) & ~(g_page_size - 1);
  if (page == 0) return 0;
  if (g_known_high != 0 && page >= g_known_low && page <= g_known_high) return 1;
  unsigned char state = 0;
  int rc;
  do {
    rc = mincore(reinterpret_cast<void *>(page), g_page_size, &state);
  } while (rc != 0 && errno == EAGAIN);
  if (rc != 0) return 0;
  if (g_known_high != 0 && page + g_page_size == g_known_low) {
    g_known_low = page;
  } else if (g_known_high != 0 && page == g_known_high + g_page_size) {
    g_known_high = page;
  } else {
    g_known_low = g_known_high = page;
  }
  return 1;
}

}  // extern "C"
