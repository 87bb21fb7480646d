// Both map families share one logic; most cases run against each through a small adaptor.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "str_map.h"
#include "test_region.h"
#include "unaligned.h"

namespace {

// Walks any record with the heap family's iterator, which also serves region maps because both
// families share the record and node layout. The keys are copied into strings so that a whole
// order can be compared at once.
std::vector<std::string> iteration_keys(const MapRecord *m) {
  std::vector<std::string> keys;
  MapIter it = map_iter_();
  while (const char *k = map_next_(m, &it)) keys.emplace_back(k);
  return keys;
}

// The lookup yields the address of the link that points to the node, not the node itself, so one
// more load is needed. That load goes through vesk::load because the link may lie at an odd
// address. An absent key gives null.
MapNode *node_of(const MapRecord *m, const char *key) {
  const unsigned char *link = map_getref(m, key);
  return link ? vesk::load<MapNode *>(link) : nullptr;
}

// Heap maps keep their record on the stack; region maps keep theirs inside the region, at
// whatever (odd) address the allocator hands out, as stored maps are.
struct HeapFamily {
  // The pointer refers to a member of the same object, so a copied HeapFamily would still point at
  // the record of the one it was copied from. Tests hold the object in place and use it by
  // reference.
  MapRecord record{};
  MapRecord *m = &record;
  // Heap nodes belong to the map and have to be released one map at a time, so the adaptor does it
  // even when a test stops at a failed assertion.
  ~HeapFamily() { map_deinit_(m); }
  int set(const char *k, const void *v, int32_t n) { return map_set_(m, k, v, n); }
  void *get(const char *k) { return map_get_(m, k); }
  void remove(const char *k) { map_remove_(m, k); }
  const char *next(MapIter *it) { return map_next_(m, it); }
  MapIter iter() { return map_iter_(); }
};

// Member order matters: the block must exist before its address is taken, and that address before
// the record is allocated in it. The zeroed record is a valid empty map, with no buckets and no
// nodes. Nodes are not released one by one here, as they live inside the block.
struct RegionFamily {
  vesk_test::Region block{1 << 20};
  void *region = block.get();
  MapRecord *m = static_cast<MapRecord *>(brp_calloc(region, 1, sizeof(MapRecord)));
  int set(const char *k, const void *v, int32_t n) { return brp_map_set_(region, m, k, v, n); }
  void *get(const char *k) { return brp_map_get_(region, m, k); }
  void remove(const char *k) { brp_map_remove_(region, m, k); }
  const char *next(MapIter *it) { return brp_map_next_(region, m, it); }
  MapIter iter() { return brp_map_iter_(); }
};

// A typed test reaches these members through "this->", because the base class depends on the
// template parameter and plain names would not be looked up in it. A new fixture, and so an empty
// map, is made for each test and family.
template <class F>
class MapFamilies : public ::testing::Test {
 protected:
  F f;
  // Passing the address of a parameter is sound because the map copies the bytes into its node, as
  // the node layout test shows. Nothing refers to the parameter after the call.
  int set_int(const char *k, int32_t v) { return f.set(k, &v, sizeof v); }
  // The key must be present: the lookup result is loaded without a null check. Tests that expect a
  // key to be absent call get directly.
  int32_t get_int(const char *k) { return vesk::load<int32_t>(f.get(k)); }
};
using Families = ::testing::Types<HeapFamily, RegionFamily>;
// Every typed test is compiled and run once with each adaptor, so both must offer the same member
// names and signatures.
TYPED_TEST_SUITE(MapFamilies, Families);

// The values fit a hash that multiplies by 33 and then xors in the next byte. For "a", 0x1505 * 33
// is 0x2B5A5, and xor 0x61 gives 0x2B5C4. The three alphabet keys agree because only the first 16
// bytes count. Both families must give equal numbers, since hashes are stored in the nodes.
TEST(MapHash, KnownValues) {
  struct Case {
    const char *key;
    uint32_t hash;
  } const cases[] = {
      {"", 0x1505},
      {"a", 0x0002B5C4},
      {"fopen", 0x0A341A17},
      {"\xff", 0xFFFD4A5A},
      {"abcdefghijklmnop", 0xAD091015},
      {"abcdefghijklmnopq", 0xAD091015},
      {"abcdefghijklmnopqrstuvwxyz", 0xAD091015},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(map_hash(c.key), c.hash) << c.key;
    EXPECT_EQ(brp_map_hash(c.key), c.hash) << c.key;
  }
}

TYPED_TEST(MapFamilies, EmptyMapAnswersNothing) {
  auto &f = this->f;
  EXPECT_EQ(f.get("x"), nullptr);
  EXPECT_EQ(f.get(""), nullptr);
  f.remove("x");
  MapIter it = f.iter();
  // A fresh iterator stands before the first bucket: adding one to this unsigned value wraps to
  // bucket 0. It has no node yet, so asking for its value must give null.
  EXPECT_EQ(it.bucket_index, 0xFFFFFFFFu);
  EXPECT_EQ(it.node, nullptr);
  EXPECT_EQ(f.next(&it), nullptr);
  EXPECT_EQ(map_value_(&it), nullptr);
  // EXPECT_EQ binds references to its arguments, while fields of a record in a region may be
  // misaligned, so by_value hands it a copy.
  EXPECT_EQ(vesk::by_value(f.m->bucket_count), 0u);
  EXPECT_EQ(vesk::by_value(f.m->node_count), 0u);
}

// The table doubles when the map already holds as many nodes as buckets, and does so before the
// new node is linked. The third insert finds 2 nodes in 2 buckets and makes 4, the fourth still
// fits, and the fifth finds 4 in 4 and makes 8.
TYPED_TEST(MapFamilies, GrowsToNextPowerOfTwoBeforeLinking) {
  auto &f = this->f;
  // bucket_count after the n-th insertion.
  const uint32_t expected[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
  for (uint32_t i = 0; i < std::size(expected); ++i) {
    const std::string key = "k" + std::to_string(i);
    ASSERT_EQ(this->set_int(key.c_str(), static_cast<int32_t>(i)), 0);
    EXPECT_EQ(vesk::by_value(f.m->bucket_count), expected[i]) << "after insert " << i + 1;
    EXPECT_EQ(vesk::by_value(f.m->node_count), i + 1);
  }
  // Reads everything back after the last growth, which would show a key lost or left in a wrong
  // bucket while nodes were moved.
  for (uint32_t i = 0; i < std::size(expected); ++i) {
    const std::string key = "k" + std::to_string(i);
    EXPECT_EQ(this->get_int(key.c_str()), static_cast<int32_t>(i));
  }
}

// Keys with equal hashes share a bucket at any table size, so only a comparison of the full key
// can tell them apart. The two absent keys have that same hash and are prefixes of the stored
// ones, which catches a comparison that stops early.
TYPED_TEST(MapFamilies, KeysEqualInFirst16BytesAreDistinct) {
  auto &f = this->f;
  const char *k1 = "abcdefghijklmnop-one";
  const char *k2 = "abcdefghijklmnop-two";
  ASSERT_EQ(map_hash(k1), map_hash(k2));
  ASSERT_EQ(this->set_int(k1, 1), 0);
  ASSERT_EQ(this->set_int(k2, 2), 0);
  EXPECT_EQ(vesk::by_value(f.m->node_count), 2u);
  EXPECT_EQ(this->get_int(k1), 1);
  EXPECT_EQ(this->get_int(k2), 2);
  EXPECT_EQ(f.get("abcdefghijklmnop"), nullptr);
  EXPECT_EQ(f.get("abcdefghijklmnop-on"), nullptr);
}

// The byte 0xFF must enter the hash as a signed char: 0x2B5A5 xor 0xFFFFFFFF is 0xFFFD4A5A. Read
// as unsigned it would give 0x2B55A, and hashes would then differ between platforms according to
// the signedness of plain char.
TYPED_TEST(MapFamilies, HighBytesHashWithSignExtension) {
  auto &f = this->f;
  ASSERT_EQ(this->set_int("\xff", 7), 0);
  ASSERT_EQ(this->set_int("caf\xe9", 8), 0);
  EXPECT_EQ(vesk::load<uint32_t>(node_of(f.m, "\xff")), 0xFFFD4A5Au);  // stored hash field
  EXPECT_EQ(this->get_int("\xff"), 7);
  EXPECT_EQ(this->get_int("caf\xe9"), 8);
}

TYPED_TEST(MapFamilies, OverwriteIsInPlace) {
  auto &f = this->f;
  // "a" and "e" share a chain under 4 buckets; overwriting the older one must not move it.
  for (const char *k : {"a", "e", "b"}) ASSERT_EQ(this->set_int(k, 1), 0);
  // The address is kept to show that an equal-sized value is written over the old one in the same
  // node, so pointers taken earlier remain valid. The order checked at the end shows that "a" also
  // stays behind "e" in the chain.
  void *before = f.get("a");
  ASSERT_EQ(this->set_int("a", 2), 0);
  EXPECT_EQ(f.get("a"), before);
  EXPECT_EQ(this->get_int("a"), 2);
  EXPECT_EQ(this->get_int("e"), 1);
  EXPECT_EQ(vesk::by_value(f.m->node_count), 3u);
  EXPECT_EQ(iteration_keys(f.m), (std::vector<std::string>{"e", "a", "b"}));
}

// The key starts at byte 24 and its length with the terminator is rounded up to a multiple of 8.
// "include" needs 8 bytes, so its value is at 24 + 8 = 32, while "12345678" needs 9, rounded to
// 16, and its value is at 40. These two sit on either side of the rounding step.
TYPED_TEST(MapFamilies, NodeLayoutPutsValueAfterRoundedKey) {
  auto &f = this->f;
  struct Case {
    const char *key;
    std::ptrdiff_t value_offset;
  } const cases[] = {{"", 32}, {"fopen", 32}, {"include", 32}, {"shell_exec", 40}, {"12345678", 40}};
  for (const auto &c : cases) {
    const char text[] = "value";
    ASSERT_EQ(f.set(c.key, text, sizeof text), 0);
    MapNode *n = node_of(f.m, c.key);
    ASSERT_NE(n, nullptr);
    auto *bytes = reinterpret_cast<unsigned char *>(n);
    EXPECT_EQ(static_cast<unsigned char *>(f.get(c.key)) - bytes, c.value_offset) << c.key;
    // The node also stores the value's address at byte 8, and this must agree with the computed
    // offset.
    EXPECT_EQ(vesk::load_at<unsigned char *>(bytes, 8), bytes + c.value_offset);
    EXPECT_STREQ(reinterpret_cast<const char *>(bytes + 24), c.key);
    EXPECT_STREQ(map_node_key(n), c.key);
    EXPECT_EQ(vesk::load_at<uint32_t>(bytes, 0), map_hash(c.key));
    EXPECT_EQ(std::memcmp(bytes + c.value_offset, text, sizeof text), 0);
  }
}

// Order follows the bucket number first and the chain within a bucket second, with the later
// insert in front. With 8 buckets the letters e, d, a, c, b fall in 0, 1, 4, 6 and 7. With 4
// buckets "a" and "e" share bucket 0, and "e" comes first.
TYPED_TEST(MapFamilies, IterationOrders) {
  struct Case {
    std::vector<const char *> inserted;
    uint32_t buckets;
    std::vector<std::string> order;
  } const cases[] = {
      {{"a", "b", "c", "d", "e"}, 8, {"e", "d", "a", "c", "b"}},
      {{"a", "e", "b"}, 4, {"e", "a", "b"}},
      {{"a"}, 1, {"a"}},
  };
  for (const auto &c : cases) {
    // Each row needs an empty map, since bucket counts and order depend on everything inserted
    // before.
    TypeParam fresh;
    for (const char *k : c.inserted) {
      int32_t one = 1;
      ASSERT_EQ(fresh.set(k, &one, sizeof one), 0);
    }
    EXPECT_EQ(vesk::by_value(fresh.m->bucket_count), c.buckets);
    std::vector<std::string> seen;
    MapIter it = fresh.iter();
    while (const char *k = fresh.next(&it)) {
      seen.emplace_back(k);
      EXPECT_EQ(map_value_(&it), fresh.get(k));
    }
    EXPECT_EQ(seen, c.order);
    EXPECT_EQ(map_value_(&it), nullptr);  // past the end there is no current node
    EXPECT_EQ(fresh.next(&it), nullptr);
  }
}

// Five inserts lead to 8 buckets, and the index is the low three bits of the hash: 0x2B5C4 gives 4
// and 0x2B5C7 gives 7. No two letters collide, so each bucket's head must be the very node found
// by key.
TEST(MapBuckets, FiveLettersLandWhereExpected) {
  MapRecord m{};
  int32_t one = 1;
  const char *keys[] = {"a", "b", "c", "d", "e"};
  const uint32_t hashes[] = {0x2B5C4, 0x2B5C7, 0x2B5C6, 0x2B5C1, 0x2B5C0};
  const uint32_t buckets[] = {4, 7, 6, 1, 0};
  for (const char *k : keys) ASSERT_EQ(map_set_(&m, k, &one, sizeof one), 0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(map_hash(keys[i]), hashes[i]);
    EXPECT_EQ(map_bucketidx(&m, hashes[i]), buckets[i]);
    EXPECT_EQ(vesk::load_ptr<MapNode>(m.buckets, buckets[i]), node_of(&m, keys[i]));
  }
  map_deinit_(&m);
}

// Taking out the tail must leave the head reachable, and taking out the head must leave the other
// buckets alone. Removing an absent key in between must not lower the count.
TYPED_TEST(MapFamilies, RemoveUnlinksAnywhereInAChain) {
  auto &f = this->f;
  // Under 4 buckets "a" and "e" share bucket 0 ("e" at the head).
  for (const char *k : {"a", "e", "b"}) ASSERT_EQ(this->set_int(k, 1), 0);
  f.remove("a");  // tail of a chain
  EXPECT_EQ(f.get("a"), nullptr);
  EXPECT_EQ(vesk::by_value(f.m->node_count), 2u);
  f.remove("zzz");
  EXPECT_EQ(vesk::by_value(f.m->node_count), 2u);
  f.remove("e");  // head of a chain
  EXPECT_EQ(iteration_keys(f.m), (std::vector<std::string>{"b"}));
  EXPECT_EQ(vesk::by_value(f.m->bucket_count), 4u);  // maps never shrink
  ASSERT_EQ(this->set_int("a", 3), 0);
  EXPECT_EQ(this->get_int("a"), 3);
}

// The families differ on purpose here. The heap version resets the record, which is what makes a
// second call harmless, while the region version releases the memory but leaves the record's bytes
// as they were, so its pointers must not be followed afterwards.
TEST(MapDeinit, HeapClearsHeaderRegionKeepsIt) {
  MapRecord heap{};
  int32_t one = 1;
  ASSERT_EQ(map_set_(&heap, "x", &one, sizeof one), 0);
  ASSERT_EQ(map_set_(&heap, "y", &one, sizeof one), 0);
  map_deinit_(&heap);
  EXPECT_EQ(vesk::by_value(heap.buckets), nullptr);
  EXPECT_EQ(vesk::by_value(heap.bucket_count), 0u);
  EXPECT_EQ(vesk::by_value(heap.node_count), 0u);
  map_deinit_(&heap);  // an empty map deinitialises again without harm

  vesk_test::Region block(4096);
  MapRecord stored{};
  ASSERT_EQ(brp_map_set_(block.get(), &stored, "x", &one, sizeof one), 0);
  ASSERT_EQ(brp_map_set_(block.get(), &stored, "y", &one, sizeof one), 0);
  const MapRecord before = stored;
  // The record itself is on the stack, so all memory in use in this region belongs to the map's
  // buckets and nodes. A count of 0 after the call therefore means every one of them was released.
  const uint64_t in_use = brp_get_inuse(block.get());
  brp_map_deinit_(block.get(), &stored);
  EXPECT_EQ(std::memcmp(&before, &stored, sizeof stored), 0);
  EXPECT_EQ(brp_get_inuse(block.get()), 0u);
  EXPECT_GT(in_use, 0u);
}

// The first increment of a new key creates it with the count 1, and later ones add to the stored
// number, so three calls for "fopen" give 3.
TEST(MapIncrement, CountsKeys) {
  MapRecord m{};
  for (const char *k : {"fopen", "exec", "fopen", "fopen", "exec", "system"}) {
    ASSERT_EQ(map_increment_int_(&m, k, sizeof(int32_t)), 0);
  }
  EXPECT_EQ(vesk::load<int32_t>(map_get_(&m, "fopen")), 3);
  EXPECT_EQ(vesk::load<int32_t>(map_get_(&m, "exec")), 2);
  EXPECT_EQ(vesk::load<int32_t>(map_get_(&m, "system")), 1);
  EXPECT_EQ(vesk::by_value(m.node_count), 3u);
  // A count is 32 bits: a new key with less room than that is refused.
  EXPECT_EQ(map_increment_int_(&m, "short", 2), -1);
  EXPECT_EQ(map_get_(&m, "short"), nullptr);
  map_deinit_(&m);
}

TYPED_TEST(MapFamilies, TextValuesOfDifferentSizes) {
  auto &f = this->f;
  const char *pairs[][2] = {{"system", "Xs0"}, {"group1", "a much longer group name"}, {"g", ""}};
  // The size includes the terminator, as the values are read back as C strings straight from the
  // node.
  for (auto &p : pairs) ASSERT_EQ(f.set(p[0], p[1], static_cast<int32_t>(std::strlen(p[1]) + 1)), 0);
  for (auto &p : pairs) EXPECT_STREQ(static_cast<const char *>(f.get(p[0])), p[1]);
}

// The size is signed, so a negative one has to be turned down before a node is made: the call
// returns -1 and the map stays empty.
TYPED_TEST(MapFamilies, NegativeValueSizeIsRefused) {
  auto &f = this->f;
  int32_t v = 1;
  EXPECT_EQ(f.set("k", &v, -1), -1);
  EXPECT_EQ(f.get("k"), nullptr);
  EXPECT_EQ(vesk::by_value(f.m->node_count), 0u);
}

TEST(MapRegion, ExhaustedRegionFailsAndKeepsMapConsistent) {
  // A small region runs out part-way; every key stored before the failure must remain
  // reachable, and the failed key absent.
  vesk_test::Region block(700);
  void *region = block.get();
  MapRecord m{};
  std::vector<std::string> stored;
  for (int i = 0; i < 100; ++i) {
    const std::string key = "key-" + std::to_string(i);
    int32_t v = i;
    // Taken before the insert, because a failed insert must leave the count as it was, whichever
    // of its allocations ran out of room.
    const uint32_t count_before = m.node_count;
    if (brp_map_set_(region, &m, key.c_str(), &v, sizeof v) != 0) {
      EXPECT_EQ(vesk::by_value(m.node_count), count_before);
      EXPECT_EQ(map_get_(&m, key.c_str()), nullptr);
      break;
    }
    stored.push_back(key);
  }
  ASSERT_FALSE(stored.empty());
  // Shows that the loop ended through a failed insert and not by reaching 100 keys, without which
  // the test would prove nothing about exhaustion.
  ASSERT_LT(stored.size(), 100u);
  EXPECT_EQ(vesk::by_value(m.node_count), stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    void *v = map_get_(&m, stored[i].c_str());
    ASSERT_NE(v, nullptr) << stored[i];
    EXPECT_EQ(vesk::load<int32_t>(v), static_cast<int32_t>(i));
  }
  // A walk over the map must meet exactly as many nodes as were stored, which lookups alone would
  // not show if a node were linked twice.
  EXPECT_EQ(iteration_keys(&m).size(), stored.size());
}

TEST(MapRegion, TwoBuildsStoreTheSameBytesApartFromAddresses) {
  // Same inserts in two regions of the same size: every byte differs only where a stored
  // address does, so the image writer can tell addresses from data.
  constexpr size_t SIZE = 1 << 16;
  const vesk_test::Region first(SIZE), second(SIZE);
  const unsigned char *a = first.base(), *b = second.base();
  MapRecord *maps[2];
  unsigned char *blocks[2] = {first.base(), second.base()};
  for (int i = 0; i < 2; ++i) {
    // The record is placed in the region too, so its own fields are part of the bytes compared
    // below.
    maps[i] = static_cast<MapRecord *>(brp_calloc(blocks[i], 1, sizeof(MapRecord)));
    for (int k = 0; k < 40; ++k) {
      const std::string key = "function_" + std::to_string(k);
      ASSERT_EQ(brp_map_set_(blocks[i], maps[i], key.c_str(), key.c_str(), static_cast<int32_t>(key.size() + 1)), 0);
    }
    brp_map_remove_(blocks[i], maps[i], "function_7");
  }
  // An address stored in both builds differs by exactly the distance between the two blocks, which
  // is what separates it from plain data.
  const auto delta = reinterpret_cast<intptr_t>(blocks[1]) - reinterpret_cast<intptr_t>(blocks[0]);
  size_t i = 0;
  while (i < SIZE) {
    if (a[i] == b[i]) {
      ++i;
      continue;
    }
    // Find the 8-byte address that covers the difference.
    bool matched = false;
    // The first differing byte need not be the first byte of the address. If the two lowest bytes
    // agree, the difference shows at the third, and stepping back by 2 finds the start. Stopping
    // at "back <= i" keeps the unsigned subtraction from wrapping, and words that would run past
    // the end are passed over.
    for (size_t back = 0; back < 8 && back <= i && !matched; ++back) {
      const size_t w = i - back;
      if (w + 8 > SIZE) continue;
      const auto pa = vesk::load<intptr_t>(&a[w]);
      const auto pb = vesk::load<intptr_t>(&b[w]);
      if (pa >= reinterpret_cast<intptr_t>(blocks[0]) && pa < reinterpret_cast<intptr_t>(blocks[0]) + intptr_t(SIZE) &&
          pb - pa == delta) {
        matched = true;
        // Skips the whole address, so its remaining bytes are not examined as separate
        // differences.
        i = w + 8;
      }
    }
    ASSERT_TRUE(matched) << "non-address difference at offset " << i;
  }
}

}  // namespace
