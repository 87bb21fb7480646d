#pragma once
// The 24-byte reverse-ordered set record (stored embedded in rules and the root record).
#include <cstdint>

#include "unaligned.h"

struct VESK_PACKED RevOrderedSet {
  unsigned char *items;  // array of capacity text pointers (may be unaligned)
  uint32_t count;
  uint32_t capacity;
  void *region;  // null: heap
};
static_assert(sizeof(RevOrderedSet) == 24);
static_assert(__builtin_offsetof(RevOrderedSet, items) == 0);
static_assert(__builtin_offsetof(RevOrderedSet, count) == 8);
static_assert(__builtin_offsetof(RevOrderedSet, capacity) == 12);
static_assert(__builtin_offsetof(RevOrderedSet, region) == 16);
