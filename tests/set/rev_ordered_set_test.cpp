// The reverse-ordered set, in the heap and in a region: its order (reversed texts compared
// as signed bytes), full and partial finds, a full set refusing new texts, copies, and
// failed allocations leaving a set as it was; and the trimming helper.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "rev_ordered_set.h"
#include "test_region.h"
#include "text_helpers.h"
#include "unaligned.h"

namespace {

using vesk_test::Region;

// Passes the length explicitly, as the set takes texts by pointer and length. The result is the
// entry's index, whether it is new or was there before, or -1 if it could not be added.
int32_t insert(RevOrderedSet *s, const std::string &t) {
  return vesk_rev_ordered_set_insert(s, t.data(), static_cast<uint32_t>(t.size()));
}
int32_t find(const RevOrderedSet *s, const std::string &t) {
  return vesk_rev_ordered_find(s, t.data(), static_cast<uint32_t>(t.size()));
}
int32_t find_partial(const RevOrderedSet *s, const std::string &t) {
  return vesk_rev_ordered_find_partial(s, t.data(), static_cast<uint32_t>(t.size()));
}
// Reads the texts as they are stored, that is reversed: "a.php" comes back as "php.a".
std::vector<std::string> entries(const RevOrderedSet *s) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < s->count; ++i) out.emplace_back(vesk_rev_ordered_set_item(s, i));
  return out;
}

// A result below zero means the stored text sorts before the probe. The two functions differ when
// the stored text runs out first: against "xa.php", read backwards as "php.ax", the stored "php.a"
// is smaller for the full comparison but equal for the partial one.
TEST(RevCompare, SignedReversedAndPartial) {
  struct Case {
    const char *stored;  // already reversed
    std::string probe;
    int full;
    int partial;
  } const cases[] = {
      {"php.a", "a.php", 0, 0},
      {"php.a", "xa.php", -1, 0},  // probe longer: full says smaller, partial says suffix
      {"php.a", "/var/www/a.php", -1, 0},
      {"php.a", ".php", 1, 1},  // stored longer
      {"php.a", "b.php", -1, -1},
      {"php.b", "a.php", 1, 1},
      {"php.\xe9", "a.php", -1, -1},  // 0xE9 is negative: before every ASCII byte
      {"lmth.x", "\xe9.php", -1, -1},
      {"", "", 0, 0},
      {"", "x", -1, 0},
      {"x", "", 1, 1},
  };
  for (const auto &c : cases) {
    // The comparison walks the probe backwards from its last character, so it is handed a pointer
    // to that. An empty probe has no last character; its start is passed with length 0 and must
    // not be read.
    const char *last = c.probe.empty() ? c.probe.data() : c.probe.data() + c.probe.size() - 1;
    const auto len = static_cast<uint32_t>(c.probe.size());
    EXPECT_EQ(vesk_default_rev_compare_keys(c.stored, last, len), c.full) << c.stored << " / " << c.probe;
    EXPECT_EQ(vesk_partial_rev_compare_keys(c.stored, last, len), c.partial) << c.stored << " / " << c.probe;
  }
}

class SetPlaces : public ::testing::TestWithParam<bool> {
 protected:
  Region region{1 << 16};
  // A null region selects the heap, so each SetPlaces test runs once with either kind of memory.
  void *where() { return GetParam() ? region.get() : nullptr; }
};
INSTANTIATE_TEST_SUITE_P(HeapAndRegion, SetPlaces, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Region" : "Heap"; });

TEST_P(SetPlaces, OrdersByReversedSignedBytesAndFinds) {
  RevOrderedSet s{};
  ASSERT_EQ(vesk_initialize_rev_ordered_set(&s, 8, where()), 0);
  EXPECT_EQ(vesk::by_value(s.region), where());
  EXPECT_EQ(vesk::by_value(s.capacity), 8u);
  // Inserted out of order on purpose; the indices returned here are passing ones, as a later
  // insert can shift an entry.
  for (const char *t : {"b.php", "a.php", "x.html", "\xe9.php"}) EXPECT_GE(insert(&s, t), 0) << t;
  // The "l" of "lmth" sorts before the "p" of "php". After "php." the byte 0xE9 counts as -23 when
  // signed, and so comes before "a".
  EXPECT_EQ(entries(&s), (std::vector<std::string>{"lmth.x", "php.\xe9", "php.a", "php.b"}));
  // Slots past the count hold null, in the copy test below as well.
  for (uint32_t i = s.count; i < s.capacity; ++i) EXPECT_EQ(vesk::load_ptr<char>(s.items, i), nullptr);

  EXPECT_EQ(find(&s, "a.php"), 2);
  EXPECT_EQ(find(&s, "x.html"), 0);
  EXPECT_EQ(find(&s, "xa.php"), -1);
  EXPECT_EQ(find(&s, ".php"), -1);
  // The stored "a.php" is a suffix of the probe, which is what the partial find looks for; the
  // full find above rejects the same probe.
  EXPECT_EQ(find_partial(&s, "xa.php"), 2);
  EXPECT_EQ(find_partial(&s, "/var/www/a.php"), 2);
  EXPECT_EQ(find_partial(&s, "/var/www/c.php"), -1);
  // Present text: its index, nothing added.
  EXPECT_EQ(insert(&s, "b.php"), 3);
  EXPECT_EQ(vesk::by_value(s.count), 4u);
  // Deallocation empties the set but leaves its capacity and region in place, so the count alone
  // does not tell how it was set up.
  vesk_deallocated_rev_ordered_set(&s);
  EXPECT_EQ(vesk::by_value(s.count), 0u);
  EXPECT_EQ(vesk::by_value(s.capacity), 8u);
  EXPECT_EQ(vesk::by_value(s.region), where());
}

TEST_P(SetPlaces, PartialFindOnlySeesItsSearchPath) {
  RevOrderedSet s{};
  ASSERT_EQ(vesk_initialize_rev_ordered_set(&s, 3, where()), 0);
  for (const char *t : {"hp", "ahp", "zhp"}) ASSERT_GE(insert(&s, t), 0);
  EXPECT_EQ(entries(&s), (std::vector<std::string>{"ph", "pha", "phz"}));
  // "hp" is a suffix of the probe, but the search goes "ahp" (smaller), then "zhp" (larger).
  EXPECT_EQ(find_partial(&s, "x.php"), -1);
  EXPECT_EQ(find_partial(&s, "zhp"), 2);
  // The entry is present and the full find reaches it, so the miss above is due to the search
  // path.
  EXPECT_EQ(find(&s, "hp"), 0);
  vesk_deallocated_rev_ordered_set(&s);
}

TEST_P(SetPlaces, FullSetRefusesNewTexts) {
  RevOrderedSet s{};
  ASSERT_EQ(vesk_initialize_rev_ordered_set(&s, 2, where()), 0);
  ASSERT_EQ(insert(&s, "a.php"), 0);
  ASSERT_EQ(insert(&s, "b.php"), 1);
  EXPECT_EQ(insert(&s, "c.php"), -1);
  // This text would sort ahead of both entries; a full set refuses it wherever it belongs, while a
  // text already present still gets its index.
  EXPECT_EQ(insert(&s, ".php"), -1);
  EXPECT_EQ(insert(&s, "a.php"), 0);
  EXPECT_EQ(entries(&s), (std::vector<std::string>{"php.a", "php.b"}));
  vesk_deallocated_rev_ordered_set(&s);
}

TEST_P(SetPlaces, CopyKeepsOrderCountAndCapacity) {
  RevOrderedSet src{};
  // The source is always on the heap, so with a region as the target the copy crosses from one
  // kind of memory to the other.
  ASSERT_EQ(vesk_initialize_rev_ordered_set(&src, 5, nullptr), 0);
  for (const char *t : {"wp-config.php", ".inc", "b.php"}) ASSERT_GE(insert(&src, t), 0);
  RevOrderedSet dst{};
  ASSERT_EQ(copy_rev_ordered_set_from_list(&dst, &src, where()), 0);
  EXPECT_EQ(vesk::by_value(dst.count), 3u);
  EXPECT_EQ(vesk::by_value(dst.capacity), 5u);
  EXPECT_EQ(vesk::by_value(dst.region), where());
  EXPECT_EQ(entries(&dst), entries(&src));
  // Both the array and the texts must be separate, as the two sets are freed independently; a
  // shared text would be freed twice on the heap.
  EXPECT_NE(vesk::by_value(dst.items), vesk::by_value(src.items));
  EXPECT_NE(vesk_rev_ordered_set_item(&dst, 0), vesk_rev_ordered_set_item(&src, 0));
  EXPECT_EQ(vesk::load_ptr<char>(dst.items, 3), nullptr);
  EXPECT_EQ(find(&dst, "wp-config.php"), find(&src, "wp-config.php"));

  // A never-initialised source still gets an (empty) array.
  RevOrderedSet empty{}, empty_copy{};
  ASSERT_EQ(copy_rev_ordered_set_from_list(&empty_copy, &empty, where()), 0);
  EXPECT_EQ(vesk::by_value(empty_copy.count), 0u);
  EXPECT_EQ(vesk::by_value(empty_copy.capacity), 0u);
  EXPECT_EQ(find(&empty_copy, "a.php"), -1);
  vesk_deallocated_rev_ordered_set(&empty_copy);
  vesk_deallocated_rev_ordered_set(&dst);
  vesk_deallocated_rev_ordered_set(&src);
}

TEST(RevOrderedSet, ZeroSetIsEmptyWithNoRoom) {
  RevOrderedSet s{};
  EXPECT_EQ(find(&s, "a.php"), -1);
  EXPECT_EQ(find_partial(&s, "a.php"), -1);
  // Count and capacity are both 0, so the set counts as full. A zeroed set can thus be searched,
  // read and deallocated without having been initialised.
  EXPECT_EQ(insert(&s, "a.php"), -1);
  EXPECT_EQ(vesk_rev_ordered_set_item(&s, 0), nullptr);
  vesk_deallocated_rev_ordered_set(&s);
}

TEST(RevOrderedSet, EmptyTextIsTheSmallestEntry) {
  RevOrderedSet s{};
  ASSERT_EQ(vesk_initialize_rev_ordered_set(&s, 3, nullptr), 0);
  ASSERT_GE(insert(&s, "a"), 0);
  // The empty text goes to index 0 and pushes "a" to 1.
  EXPECT_EQ(insert(&s, ""), 0);
  EXPECT_EQ(find(&s, ""), 0);
  EXPECT_EQ(find(&s, "a"), 1);
  vesk_deallocated_rev_ordered_set(&s);
}

TEST(RevOrderedSet, FailedAllocationLeavesSetUnchanged) {
  // A region with room for the array and a few short entries only.
  Region small(160);
  RevOrderedSet s{};
  ASSERT_EQ(vesk_initialize_rev_ordered_set(&s, 4, small.get()), 0);
  ASSERT_EQ(insert(&s, "b.php"), 0);
  // A copy of the record's bytes: the count, capacity and pointers must be the same after the
  // failure, and the texts are compared separately.
  const RevOrderedSet before = s;
  const std::vector<std::string> kept = entries(&s);
  // The text has 204 characters, more than the whole region of 160 bytes.
  EXPECT_EQ(insert(&s, std::string(200, 'a') + ".php"), -1);
  EXPECT_EQ(std::memcmp(&before, &s, sizeof s), 0);
  EXPECT_EQ(entries(&s), kept);

  // Initialisation that cannot get its array, or whose array size does not fit in 32 bits.
  RevOrderedSet untouched{};
  // The fill pattern shows any write to the record: a failed initialisation must leave each byte
  // alone, without even zeroing the fields first.
  std::memset(&untouched, 0xAB, sizeof untouched);
  const RevOrderedSet pattern = untouched;
  EXPECT_EQ(vesk_initialize_rev_ordered_set(&untouched, 1000, small.get()), -1);
  EXPECT_EQ(vesk_initialize_rev_ordered_set(&untouched, -1, nullptr), -1);
  EXPECT_EQ(vesk_initialize_rev_ordered_set(&untouched, 1 << 28, nullptr), -1);  // 2^31 bytes
  // 2^29 pointers of 8 bytes take 2^32 bytes. A 32-bit product would be 0 and seem to fit, so the
  // size has to be checked before it is cut down.
  EXPECT_EQ(vesk_initialize_rev_ordered_set(&untouched, 1 << 29, nullptr), -1);  // wraps to 0 in 32 bits
  EXPECT_EQ(std::memcmp(&pattern, &untouched, sizeof untouched), 0);
}

TEST(TextHelpers, StrTrim) {
  struct Case {
    const char *in;
    const char *out;
  } const cases[] = {
      {"  fopen  ", "fopen"}, {"\t\n\v\f\r x y \r\n", "x y"}, {"", ""}, {" \t ", ""}, {"a", "a"},
      {"\xe9 ", "\xe9"},  // high bytes are never white space
  };
  for (const auto &c : cases) {
    // The result is a new text that the caller frees, and the input stays untouched. Input made up
    // of white space gives an empty text, not null.
    char *t = vesk_my_strtrim(c.in);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, c.out);
    free(t);
  }
}

}  // namespace
