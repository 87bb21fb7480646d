#pragma once
// The 32-byte map record shared by the heap maps (StrMap) and the in-region maps (BrpMap).
// Its layout, and the node layout below, are part of the stored format.
#include <cstdint>

#include "unaligned.h"

struct VESK_PACKED MapRecord {
  unsigned char *buckets;  // array of bucket_count node pointers (may be unaligned)
  uint32_t bucket_count;   // 0 or a power of two
  uint32_t node_count;
  void *found;               // callers keep their last lookup result here
  unsigned char scratch[8];  // callers stage a value here before a set
};
static_assert(sizeof(MapRecord) == 32);
static_assert(__builtin_offsetof(MapRecord, buckets) == 0);
static_assert(__builtin_offsetof(MapRecord, bucket_count) == 8);
static_assert(__builtin_offsetof(MapRecord, node_count) == 12);
static_assert(__builtin_offsetof(MapRecord, found) == 16);
static_assert(__builtin_offsetof(MapRecord, scratch) == 24);

using StrMap = MapRecord;
using BrpMap = MapRecord;

// Node: one allocation holding the fields, the key and the value.
struct VESK_PACKED MapNode {
  uint32_t hash;
  uint32_t unused;
  unsigned char *value;  // points at offset 24 + K inside this node
  MapNode *next;
  // char key[K]; value bytes follow
};
static_assert(sizeof(MapNode) == 24);
static_assert(__builtin_offsetof(MapNode, hash) == 0);
static_assert(__builtin_offsetof(MapNode, value) == 8);
static_assert(__builtin_offsetof(MapNode, next) == 16);

struct MapIter {
  uint32_t bucket_index;
  MapNode *node;
};
