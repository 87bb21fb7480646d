// Small helpers of every part of the builder: heap copies of texts, whole-text number
// parsing that leaves errno for the caller's message, and the old size guess from the
// source files (their sizes summed and times 8, in wrapping 32-bit arithmetic), where a
// source file that cannot be examined ends the command with the name of the failed call.
#include "builder_helpers.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

char *vesk_inner_strdup(const char *s) {
  if (!s) return nullptr;
  uint32_t len = static_cast<uint32_t>(std::strlen(s));
  char *copy = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, s, len);
  copy[len] = '\0';
  return copy;
}

char *vesk_inner_strndup(const char *s, uint64_t n) {
  if (!s) return nullptr;
  size_t len = strnlen(s, n);
  char *copy = static_cast<char *>(std::malloc(len + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, s, len);
  copy[len] = '\0';
  return copy;
}

// Both parsers accept the whole text only; on failure the out value stays untouched and
// errno tells the caller's message why.
int parse_long(const char *text, int64_t *out) {
  if (!text) return -1;
  char *end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 0);
  if (end == text) {
    if (errno == 0) errno = EINVAL;
    return -1;
  }
  if (*end != '\0') {
    if (errno == 0) errno = EINVAL;
    return -1;
  }
  if (errno == ERANGE) return -1;
  *out = v;
  return 0;
}

int parse_ulong(const char *text, uint64_t *out) {
  if (!text) return -1;
  char *end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 0);
  if (end == text || *end != '\0') {
    if (errno == 0) errno = EINVAL;
    return -1;
  }
  if (errno == ERANGE) return -1;
  *out = v;
  return 0;
}

int32_t check_files_size(const char *rce_patterns_list, const char *susp_files_list, const char *black_urls_list,
                         const char *params_pattern_list, const char *rules) {
  struct Source {
    const char *path;
    const char *label;
  };
  const Source sources[] = {
      {rce_patterns_list, "stat(rce_patterns_list, &st)"},
      {susp_files_list, "stat(susp_files_list, &st)"},
      {black_urls_list, "stat(black_urls_list, &st)"},
      {params_pattern_list, "stat(params_pattern_list, &st)"},
      {rules, "stat(rules, &st)"},
  };
  int32_t sum = 0;
  for (const Source &s : sources) {
    struct stat st;
    if (stat(s.path, &st) != 0) {
      std::perror(s.label);
      std::exit(-1);
    }
    sum = static_cast<int32_t>(static_cast<uint32_t>(sum) + static_cast<uint32_t>(st.st_size));
  }
  return static_cast<int32_t>(static_cast<uint32_t>(sum) * 8u);
}
