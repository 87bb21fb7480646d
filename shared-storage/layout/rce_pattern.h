#pragma once
// One line of the RCE pattern list, compiled. Stored in the image and walked by the module,
// so every offset is fixed.
#include <cstdint>

#include "unaligned.h"

struct VESK_PACKED RcePattern {
  char *pattern;        // region copy of the pattern text
  unsigned char *code;  // region copy of the compiled pattern, or null
  uint64_t code_size;
  unsigned char *study;  // region copy of the head of the study record, or null
  uint64_t study_size;
  int32_t status;    // 1 compiled and both copies stored, -1 otherwise
  int32_t log_mode;  // 1 when the line's mode field is "log"
  RcePattern *next;  // next line in file order
};
static_assert(sizeof(RcePattern) == 56);
static_assert(__builtin_offsetof(RcePattern, pattern) == 0);
static_assert(__builtin_offsetof(RcePattern, code) == 8);
static_assert(__builtin_offsetof(RcePattern, code_size) == 16);
static_assert(__builtin_offsetof(RcePattern, study) == 24);
static_assert(__builtin_offsetof(RcePattern, study_size) == 32);
static_assert(__builtin_offsetof(RcePattern, status) == 40);
static_assert(__builtin_offsetof(RcePattern, log_mode) == 44);
static_assert(__builtin_offsetof(RcePattern, next) == 48);
