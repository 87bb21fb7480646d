// The region allocator, on a region at an odd address so that every header is unaligned:
// initialisation, next fit, splits and merges, a cursor never left on an absorbed header,
// the 32-bit byte counts of zeroed requests, bad payloads (reported, or fatal for the
// wiping variants), the pointer table, the resizing of a measured build, and the refusal of
// every call on a block that was never initialised.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "brp_alloc.h"
#include "test_region.h"

namespace {

// A region at an odd address, so that the header and every chunk are unaligned; its
// initialisation is checked here.
struct TestRegion {
  // Declared before base, because members are initialised in declaration order and base is taken
  // from it.
  vesk_test::Region block;
  unsigned char *base;
  uint64_t size;

  explicit TestRegion(uint64_t s, bool init = true)
      : block(s, vesk_test::ODD_PLACEMENT, false), base(block.base()), size(s) {
    if (init) {
      // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot be
      // used in a constructor.
      EXPECT_EQ(brp_malloc_init2(base, s), 0);
    }
  }
  void *r() { return base; }
  // Positions are compared as offsets, because the address of the block differs between regions.
  // The first chunk header is at 56 and its payload at 67.
  uint64_t off(const void *p) const { return static_cast<uint64_t>(static_cast<const unsigned char *>(p) - base); }
  BrpChunk *header_of(void *payload) {
    // A chunk's 11-byte header lies directly before its payload. This holds only for pointers the
    // allocator returned.
    return reinterpret_cast<BrpChunk *>(static_cast<unsigned char *>(payload) - BRP_CHUNK_HEADER_SIZE);
  }
  BrpRegion *head() { return reinterpret_cast<BrpRegion *>(base); }
  // Meaningful only after a successful request: a fresh region has no cursor, and the call below
  // would give null.
  uint64_t cursor_offset() { return off(brp_get_next_elem(base)); }
  // A snapshot of the whole block. Comparing two of them shows that a call changed nothing, header
  // included.
  std::vector<unsigned char> bytes() const { return {base, base + size}; }
  std::string picture() {
    // One letter for each chunk in address order, U for used and F for free. The call shows up to
    // two fewer chunks than the buffer has bytes, so 510 fit here.
    char buf[512];
    brp_return_allocation_picture(base, buf, sizeof buf);
    return buf;
  }
  // Takes the free remainder at the cursor whole, so that the region is full.
  void *fill_rest() {
    // Needs the cursor to be on the free remainder. Asking for exactly its size leaves nothing to
    // split off.
    auto *rest = static_cast<BrpChunk *>(brp_get_next_elem(base));
    EXPECT_EQ(rest->status, BRP_CHUNK_FREE);
    return brp_malloc(base, rest->size);
  }
  // Header, chunk headers and payloads as the chunk walk sees them.
  uint64_t walked_bytes() {
    // Equals the region size as long as no bytes lie outside the chunks. A lost or overlapping
    // chunk after a merge or split would break the sum.
    return BRP_HEADER_SIZE + brp_get_free(base) + brp_get_inuse(base) + BRP_CHUNK_HEADER_SIZE * picture().size();
  }
};

// Builds the line the allocator prints for a bad payload: the address, the reason and a line feed.
std::string pointer_text(const void *p, const char *what) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%p %s\n", p, what);
  return buf;
}

void *at(const void *base, int64_t offset) {
  // Computed on integers, because some callers want addresses outside the block, where pointer
  // arithmetic is undefined. A negative offset wraps when cast and so subtracts.
  return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(base) + static_cast<uintptr_t>(offset));
}

TEST(RegionInit, SmallestRegionAndRepeatedInitialisation) {
  // 56 bytes of region header and 11 of chunk header make 67, which leaves no byte for a payload.
  // At 68 one byte fits.
  TestRegion too_small(67, false);
  EXPECT_EQ(brp_malloc_init2(too_small.r(), 67), -1);
  EXPECT_EQ(brp_get_alloc_alg(too_small.r()), -1);

  TestRegion smallest(68);
  void *only = brp_malloc(smallest.r(), 1);
  EXPECT_EQ(smallest.off(only), 67u);
  // The field is copied out first, because EXPECT_EQ takes its arguments by reference and the
  // field is not aligned.
  EXPECT_EQ(vesk::by_value(smallest.header_of(only)->size), 1u);
  // The single byte is taken, and even a request for 0 bytes needs another 11-byte header.
  EXPECT_EQ(brp_malloc(smallest.r(), 0), nullptr);

  // A dirty block is cleared by its first initialisation only.
  TestRegion dirty(500, false);
  // The fill makes sure that the zeros found below come from the initialisation.
  std::memset(dirty.base, 0xAA, 500);
  ASSERT_EQ(brp_malloc_init3(dirty.r(), 500, "sbrk"), 0);
  EXPECT_EQ(std::vector<unsigned char>(dirty.base + BRP_HEADER_SIZE, dirty.base + 500),
            std::vector<unsigned char>(500 - BRP_HEADER_SIZE, 0));
  EXPECT_EQ(vesk::by_value(dirty.head()->size), 500u);
  EXPECT_EQ(vesk::by_value(dirty.head()->magic), BRP_MAGIC);

  // Gives the region something to lose, a used chunk, a freed one and a pointer table, before it
  // is initialised again.
  brp_malloc(dirty.r(), 10);
  brp_free(dirty.r(), brp_malloc(dirty.r(), 20));
  brp_make_pointers_table(dirty.r(), 2);
  const auto before = dirty.bytes();
  // On a live region each call returns 0 and does nothing, whatever algorithm name is given, null
  // included, and whatever size.
  for (const char *name : {"SBRK", "sbrk", "first-fit", static_cast<const char *>(nullptr)}) {
    EXPECT_EQ(brp_malloc_init3(dirty.r(), 500, name), 0);
    EXPECT_EQ(brp_malloc_init2(dirty.r(), 400), 0);
  }
  EXPECT_EQ(dirty.bytes(), before);
  EXPECT_EQ(brp_get_alloc_alg(dirty.r()), 0);
}

TEST(RegionInit, AZeroedBlockIsInitialisedByItsHeaderAlone) {
  TestRegion cleared(500, false), zeroed(500, false);
  // The minimum of 68 bytes holds for this way of initialising as well.
  EXPECT_EQ(brp_malloc_init_zeroed(zeroed.r(), 67), -1);
  ASSERT_EQ(brp_malloc_init2(cleared.r(), 500), 0);
  ASSERT_EQ(brp_malloc_init_zeroed(zeroed.r(), 500), 0);
  // The whole blocks can be compared although they lie at different addresses, because a region
  // without chunks has no cursor or table address stored yet.
  EXPECT_EQ(zeroed.bytes(), cleared.bytes());
  // An initialised region is left as it is.
  brp_malloc(zeroed.r(), 10);
  const auto before = zeroed.bytes();
  // The size 300 is ignored, because the region is already initialised.
  EXPECT_EQ(brp_malloc_init_zeroed(zeroed.r(), 300), 0);
  EXPECT_EQ(zeroed.bytes(), before);
}

// The region header's addresses as offsets, so that regions in two blocks compare.
std::vector<unsigned char> as_offsets(TestRegion &t, uint64_t size) {
  // Only the first size bytes are taken, as the block behind a measured region is larger than the
  // region set in it.
  std::vector<unsigned char> b(t.base, t.base + size);
  for (std::size_t field : {offsetof(BrpRegion, cursor), offsetof(BrpRegion, pointer_table)}) {
    const auto address = vesk::load_at<uintptr_t>(t.base, field);
    // A null address stays 0. No real cursor or table can have offset 0, since the region header
    // is there.
    vesk::store_at<uint64_t>(b.data(), field, address ? address - reinterpret_cast<uintptr_t>(t.base) : 0);
  }
  return b;
}

// What lets the tool's measuring build serve as its first buffer: a build made in a larger
// block and then given the size of a buffer of its need (and a little more) is the region
// the same requests make in a fresh block of that size.
TEST(SetRegionSize, ABuildInALargerBlockIsTheBuildOfTheSmallerOne) {
  // One fixed sequence of requests, run on regions of different sizes. It uses allocation,
  // zeroing, release, resizing and the pointer table, so that the stored addresses and the free
  // chunks are part of the comparison too.
  const auto build = [](void *r) {
    void *a = brp_malloc(r, 40);
    void *b = brp_calloc(r, 3, 10);
    brp_free(r, a);
    brp_malloc(r, 20);  // a's chunk again
    void *d = brp_realloc(r, b, 100);
    brp_make_pointers_table(r, 2);
    brp_free(r, d);
    brp_malloc(r, 200);  // d's chunk merged with the free rest behind it, then split
  };
  TestRegion large(1 << 16);
  build(large.r());
  // A slack of 12 tries a buffer only just larger than the need; 100 leaves a roomier last chunk.
  for (uint64_t slack : {12, 100}) {
    SCOPED_TRACE(slack);
    // The summary counts each request with its header and never subtracts a release, so a region
    // of this size can take the sequence even if no chunk is reused.
    const uint64_t size = brp_summary_allocation_size(large.r()) + slack;
    TestRegion fresh(size), measured(1 << 16);
    build(fresh.r());
    build(measured.r());
    // Shrinks the large region in place after the build; the bytes past size no longer belong to
    // it.
    ASSERT_EQ(brp_set_region_size(measured.r(), size), 0);
    EXPECT_EQ(as_offsets(measured, size), as_offsets(fresh, size));
    // Later requests also have to behave alike, so a further byte is either granted in both
    // regions or refused in both.
    EXPECT_EQ(brp_malloc(measured.r(), 1) != nullptr, brp_malloc(fresh.r(), 1) != nullptr);
  }
}

TEST(SetRegionSize, RefusedWithoutAFreeLastChunkOrRoomBehindIt) {
  TestRegion full(300);
  brp_malloc(full.r(), 10);
  // Takes the last chunk, leaving no free chunk whose size could be adjusted.
  ASSERT_NE(full.fill_rest(), nullptr);
  EXPECT_EQ(brp_set_region_size(full.r(), 1000), -1);

  TestRegion region(1000);
  brp_malloc(region.r(), 10);
  const uint64_t last = region.cursor_offset();  // the free rest
  const auto before = region.bytes();
  // The last header is at 56 + 11 + 10 = 77. A size of 99 leaves 11 bytes behind that header and
  // is refused without a change, while 100 leaves 12 and is accepted.
  EXPECT_EQ(brp_set_region_size(region.r(), last + 22), -1);  // 11 bytes behind its header
  EXPECT_EQ(region.bytes(), before);
  EXPECT_EQ(brp_set_region_size(region.r(), last + 23), 0);
  EXPECT_EQ(vesk::by_value(region.head()->size), last + 23);
  EXPECT_EQ(vesk::by_value(static_cast<BrpChunk *>(brp_get_next_elem(region.r()))->size), 12u);

  TestRegion uninitialised(200, false);
  EXPECT_EQ(brp_set_region_size(uninitialised.r(), 100), -1);
}

// A remainder becomes a free chunk only if it holds a header and at least one byte, so 12 bytes do
// and 11 do not. In a region of 200 there is room for 133: a request for 122 leaves 11 bytes
// outside any chunk, and one for 121 leaves a free chunk of size 1.
TEST(FirstRequest, FillsSplitsOrLeavesATail) {
  struct Case {
    uint64_t region_size;
    int64_t from_room;  // request = size - 67 - from_room
    bool succeeds;
    uint64_t tail;  // bytes after the first chunk that belong to no chunk
    bool free_rest;
  };
  const Case cases[] = {
      {68, 0, true, 0, false},    {200, 0, true, 0, false}, {200, -1, false, 0, false}, {200, 3, true, 3, false},
      {200, 11, true, 11, false}, {200, 12, true, 0, true}, {4096, 3, true, 3, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.region_size << " from room " << c.from_room);
    TestRegion region(c.region_size);
    // A from_room of -1 wraps in the cast, so subtracting it adds 1 and asks for one byte more
    // than there is.
    const uint64_t n = c.region_size - BRP_FIRST_PAYLOAD - static_cast<uint64_t>(c.from_room);
    void *p = brp_malloc(region.r(), n);
    if (!c.succeeds) {
      EXPECT_EQ(p, nullptr);
      // A refused first request creates no chunk, so the cursor stays null and the next request
      // still begins at 67.
      EXPECT_EQ(vesk::by_value(region.head()->cursor), nullptr);
      EXPECT_EQ(region.off(brp_malloc(region.r(), n - 1)), 67u);
      continue;
    }
    ASSERT_EQ(region.off(p), 67u);
    EXPECT_EQ(vesk::by_value(region.header_of(p)->size), n);
    if (c.free_rest) {
      // After a split the cursor stands on the header of the free remainder, right behind the
      // payload.
      EXPECT_EQ(region.cursor_offset(), 67 + n);
      EXPECT_EQ(region.picture(), "UF");
      EXPECT_EQ(vesk::by_value(static_cast<BrpChunk *>(brp_get_next_elem(region.r()))->size), 1u);
      continue;
    }
    // With a single chunk the cursor wraps round to that chunk.
    EXPECT_EQ(region.cursor_offset(), 56u);
    EXPECT_EQ(region.picture(), "U");
    // Bytes of the tail belong to no chunk and are still zero from the initialisation.
    for (uint64_t i = 0; i < c.tail; ++i) EXPECT_EQ(region.base[67 + n + i], 0) << i;
    // Nothing more fits until the only chunk is given back.
    EXPECT_EQ(brp_malloc(region.r(), 0), nullptr);
    EXPECT_EQ(brp_malloc(region.r(), 1), nullptr);
    brp_free(region.r(), p);
    // The released chunk keeps its size, so the same request gets the same payload again.
    EXPECT_EQ(brp_malloc(region.r(), n), p);
  }
}

TEST(Allocation, ZeroByteRequestsAndNextFit) {
  TestRegion region(400);
  // A request for 0 bytes gives a real chunk made of a header only, so the next payload follows 11
  // bytes later.
  void *empty = brp_malloc(region.r(), 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(vesk::by_value(region.header_of(empty)->size), 0u);
  void *after = brp_malloc(region.r(), 5);
  EXPECT_EQ(region.off(after), 67u + 11u);

  // A..D of 10 bytes, then the rest: the cursor wraps to the first chunk.
  TestRegion fit(300);
  brp_malloc(fit.r(), 10);
  void *b = brp_malloc(fit.r(), 10);
  void *c = brp_malloc(fit.r(), 10);
  void *d = brp_malloc(fit.r(), 10);
  ASSERT_NE(fit.fill_rest(), nullptr);
  // The last chunk was just taken, so the cursor has gone round to the first header at 56.
  EXPECT_EQ(fit.cursor_offset(), 56u);
  brp_free(fit.r(), b);
  brp_free(fit.r(), d);
  // The search goes on from the cursor: B first, then D, and B again only after a lap.
  EXPECT_EQ(brp_malloc(fit.r(), 10), b);
  EXPECT_EQ(fit.cursor_offset(), fit.off(c) - 11);
  brp_free(fit.r(), b);
  // B is free again but lies behind the cursor, which stands on C. The search meets D first, and
  // the following request reaches B after passing the end.
  EXPECT_EQ(brp_malloc(fit.r(), 10), d);
  EXPECT_EQ(brp_malloc(fit.r(), 10), b);
  // All five chunks are in use, so a full lap finds nothing.
  EXPECT_EQ(brp_malloc(fit.r(), 10), nullptr);
  EXPECT_EQ(fit.picture(), "UUUUU");
}

TEST(Allocation, MergesFreeNeighboursAndTakesAChunkWholeWhenTheRestIsTooSmall) {
  TestRegion region(300);
  void *a = brp_malloc(region.r(), 20);
  void *b = brp_malloc(region.r(), 20);
  void *c = brp_malloc(region.r(), 10);
  ASSERT_NE(region.fill_rest(), nullptr);
  brp_free(region.r(), a);
  brp_free(region.r(), b);
  // Releasing does not merge: the two neighbours stay separate until a search passes over them.
  EXPECT_EQ(region.picture(), "FFUU");

  EXPECT_EQ(brp_malloc(region.r(), 40), a);
  EXPECT_EQ(vesk::by_value(region.header_of(a)->size), 51u);  // 20 + 20 + 11; 51 - 40 leaves no room to split
  EXPECT_EQ(region.picture(), "UUU");
  // The cursor stands on the chunk after the merged one, not on the absorbed header of b.
  EXPECT_EQ(region.cursor_offset(), region.off(c) - 11);
  // The absorbed header became payload, so the sum still covers the region.
  EXPECT_EQ(region.walked_bytes(), region.size);
}

TEST(Allocation, SplitLeavesAFreeChunkOnlyWhenMoreThanAHeaderRemains) {
  for (uint64_t request : {8u, 9u, 20u}) {
    TestRegion region(300);
    void *a = brp_malloc(region.r(), 20);
    ASSERT_NE(region.fill_rest(), nullptr);
    brp_free(region.r(), a);
    EXPECT_EQ(brp_malloc(region.r(), request), a);
    // The remainder must exceed the 11-byte header. A request of 8 leaves 12, giving a free chunk
    // of 1 byte; a request of 9 leaves 11, so the chunk is handed out whole with size 20.
    const bool split = 20 - request > 11;
    EXPECT_EQ(vesk::by_value(region.header_of(a)->size), split ? request : 20u) << request;
    EXPECT_EQ(region.picture(), split ? "UFU" : "UU") << request;
  }
}

// Two free chunks P and C; the cursor sits on C when a request too big for both fails after
// merging C into P. The next search must start at a real chunk, not at C's old header.
TEST(Cursor, NeverLeftOnAnAbsorbedHeader) {
  TestRegion region(400);
  // P has its header at 56 and C at 87. The 30-byte chunk and the filled rest stay in use, so only
  // P and C can merge.
  void *p = brp_malloc(region.r(), 20);
  void *c = brp_malloc(region.r(), 20);
  brp_malloc(region.r(), 30);
  ASSERT_NE(region.fill_rest(), nullptr);
  brp_free(region.r(), p);
  ASSERT_EQ(brp_malloc(region.r(), 20), p);  // the cursor moves on to C
  brp_free(region.r(), p);
  brp_free(region.r(), c);
  ASSERT_EQ(region.cursor_offset(), region.off(c) - 11);

  // The search starts at C, goes round and joins P and C into 20 + 11 + 20 = 51 bytes, too few for
  // 100.
  EXPECT_EQ(brp_malloc(region.r(), 100), nullptr);
  EXPECT_EQ(vesk::by_value(region.header_of(p)->size), 51u);
  // Offset 87 is now inside P's payload, so the cursor has to move back to P's header even though
  // the request failed.
  EXPECT_EQ(region.cursor_offset(), region.off(p) - 11);

  // The 51 bytes are split twice: 5 leaves a free chunk of 35, and 20 out of that leaves one of 4.
  // This gives the picture U, U, F, followed by the two chunks still in use.
  void *x = brp_malloc(region.r(), 5);
  void *y = brp_malloc(region.r(), 20);
  EXPECT_EQ(x, p);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(region.picture(), "UUFUU");
  EXPECT_EQ(region.walked_bytes(), region.size);
  EXPECT_GE(region.off(y), region.off(x) + 5 + 11);  // the payloads do not overlap
}

TEST(Cursor, MovesOnlyWhenARequestSucceeds) {
  TestRegion region(200);
  brp_malloc(region.r(), 10);
  const void *cursor = brp_get_next_elem(region.r());
  // Nothing is merged here either, so the refusal leaves the cursor on the free rest.
  EXPECT_EQ(brp_malloc(region.r(), 1000), nullptr);
  EXPECT_EQ(brp_get_next_elem(region.r()), cursor);
}

TEST(Summary, CountsEveryRequestWhetherFreedOrFailed) {
  TestRegion region(200);
  EXPECT_EQ(brp_summary_allocation_size(region.r()), 67u);
  brp_free(region.r(), brp_malloc(region.r(), 10));
  brp_malloc(region.r(), 20);
  // 67 at the start, then 10 + 11 for the released request and 20 + 11 for the next: 119.
  EXPECT_EQ(brp_summary_allocation_size(region.r()), 119u);
  EXPECT_EQ(brp_malloc(region.r(), 1000), nullptr);
  // The refused request counts as well, with 1000 + 11 bytes. The sum is thus an upper measure of
  // need, not of the bytes in use.
  EXPECT_EQ(brp_summary_allocation_size(region.r()), 119u + 1011u);
}

TEST(Calloc, ThirtyTwoBitByteCountAndZeroedPayload) {
  // Sized for exactly one chunk of 21 bytes, so the zeroed request has to reuse the chunk filled
  // with 0xFF.
  TestRegion region(67 + 21);
  auto *dirty = static_cast<unsigned char *>(brp_malloc(region.r(), 21));
  std::memset(dirty, 0xFF, 21);
  brp_free(region.r(), dirty);
  auto *zeroed = static_cast<unsigned char *>(brp_calloc(region.r(), 3, 7));
  ASSERT_EQ(zeroed, dirty);
  EXPECT_EQ(std::vector<unsigned char>(zeroed, zeroed + 21), std::vector<unsigned char>(21, 0));

  TestRegion wide(300);
  const uint64_t before = brp_summary_allocation_size(wide.r());
  // 0x10000 times 0x10000 is 2^32, which is 0 in 32 bits. The caller gets a valid pointer to a
  // chunk without payload and must not write through it.
  void *none = brp_calloc(wide.r(), 0x10000, 0x10000);  // the product wraps to 0 bytes
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(vesk::by_value(wide.header_of(none)->size), 0u);
  EXPECT_EQ(brp_summary_allocation_size(wide.r()), before + 11);
  // A negative byte count is refused and takes no chunk, which is why the next empty chunk follows
  // the first one at a distance of 11.
  EXPECT_EQ(brp_calloc(wide.r(), -1, 1), nullptr);
  EXPECT_EQ(brp_calloc(wide.r(), 0x40000000, 4), at(none, 11));  // wraps to 0 as well
}

TEST(Free, BadPayloadsAreReportedAndChangeNothing) {
  TestRegion region(300);
  void *p = brp_malloc(region.r(), 16);
  std::memset(p, 0x11, 16);
  void *q = brp_malloc(region.r(), 16);
  brp_free(region.r(), q);
  // 66 is one below the first possible payload at 67, and the next three offsets lie before or
  // behind the region. The address p + 3 is inside it but no chunk starts there, and q was
  // released above.
  const std::pair<void *, const char *> cases[] = {
      {at(region.base, 66), "corrupted, out of storage"},
      {at(region.base, -40), "corrupted, out of storage"},
      {at(region.base, static_cast<int64_t>(region.size) + 1), "corrupted, out of storage"},
      {at(region.base, 4000), "corrupted, out of storage"},
      {at(p, 3), "is garbage"},
      {q, "is freed earlier"},
  };
  for (const auto &[payload, message] : cases) {
    SCOPED_TRACE(message);
    // Taken anew for each payload, to show that neither the release nor the resize touches the
    // region after reporting.
    const auto before = region.bytes();
    testing::internal::CaptureStderr();
    brp_free(region.r(), payload);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), pointer_text(payload, message));
    testing::internal::CaptureStderr();
    // Resizing checks the payload like a release and reports it with the same words before any
    // allocation.
    EXPECT_EQ(brp_realloc(region.r(), payload, 4), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), pointer_text(payload, message));
    EXPECT_EQ(region.bytes(), before);
  }
  testing::internal::CaptureStderr();
  // Releasing null is allowed and prints nothing.
  brp_free(region.r(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  brp_free(region.r(), p);
  EXPECT_EQ(region.header_of(p)->status, BRP_CHUNK_FREE);
  EXPECT_EQ(static_cast<unsigned char *>(p)[15], 0x11);  // a plain free leaves the payload
}

TEST(FreeDeathTest, WipingVariantsAbortOnBadPayloads) {
  TestRegion region(300);
  void *p = brp_malloc(region.r(), 16);
  void *q = brp_malloc(region.r(), 16);
  // Makes q a second release in the cases below, while p stays in use.
  brp_free(region.r(), q);
  const std::pair<void *, const char *> cases[] = {
      {at(region.base, 20), "corrupted, out of storage"},
      {at(region.base, static_cast<int64_t>(region.size) + 8), "corrupted, out of storage"},
      {at(p, 2), "is garbage"},
      {q, "is freed earlier"},
  };
  for (const auto &[payload, message] : cases) {
    // EXPECT_DEATH runs the call in a child process, so the region here stays as it was for the
    // next payload.
    EXPECT_DEATH(brp_free_null(region.r(), payload), message);
    EXPECT_DEATH(brp_realloc_null(region.r(), payload, 4), message);
  }
}

TEST(Realloc, AlwaysMovesCopiesTheSmallerSizeAndKeepsTheOldChunkOnFailure) {
  TestRegion region(400);
  auto *p = static_cast<unsigned char *>(brp_malloc(region.r(), 8));
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(i + 1);

  // Shrinking moves too, so a caller must go on with the returned pointer. The 4 bytes that fit
  // are copied and the old chunk is released.
  auto *smaller = static_cast<unsigned char *>(brp_realloc(region.r(), p, 4));
  ASSERT_NE(smaller, nullptr);
  EXPECT_NE(smaller, p);
  EXPECT_EQ(std::memcmp(smaller, "\1\2\3\4", 4), 0);
  EXPECT_EQ(region.header_of(p)->status, BRP_CHUNK_FREE);

  auto *bigger = static_cast<unsigned char *>(brp_realloc(region.r(), smaller, 30));
  ASSERT_NE(bigger, nullptr);
  // Only the 4 bytes of the old chunk are copied; the other 26 are not checked, as this variant is
  // not the zeroing one.
  EXPECT_EQ(std::memcmp(bigger, "\1\2\3\4", 4), 0);

  // A failed move may merge free chunks on its way round, but leaves the old chunk as it was.
  const std::vector<unsigned char> old_chunk(bigger - 11, bigger + 30);
  EXPECT_EQ(brp_realloc(region.r(), bigger, 5000), nullptr);
  EXPECT_EQ(std::vector<unsigned char>(bigger - 11, bigger + 30), old_chunk);
  EXPECT_EQ(region.header_of(bigger)->status, BRP_CHUNK_USED);

  // With a null payload the call is a plain allocation.
  void *fresh = brp_realloc(region.r(), nullptr, 7);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(vesk::by_value(region.header_of(fresh)->size), 7u);
}

TEST(ReallocNull, ZeroFillsBeyondTheCopyAndWipesTheOldChunk) {
  // Room for exactly two chunks, of 16 and 40 bytes, so the move has to land in the released
  // second one.
  TestRegion region(67 + 16 + 11 + 40);
  auto *old = static_cast<unsigned char *>(brp_malloc(region.r(), 16));
  std::memset(old, 0x22, 16);
  auto *dirty = static_cast<unsigned char *>(region.fill_rest());
  // The fill would show through if the 24 bytes beyond the copy were not cleared.
  std::memset(dirty, 0x33, 40);
  brp_free(region.r(), dirty);

  auto *moved = static_cast<unsigned char *>(brp_realloc_null(region.r(), old, 40));
  ASSERT_EQ(moved, dirty);
  EXPECT_EQ(std::vector<unsigned char>(moved, moved + 16), std::vector<unsigned char>(16, 0x22));
  EXPECT_EQ(std::vector<unsigned char>(moved + 16, moved + 40), std::vector<unsigned char>(24, 0));
  EXPECT_EQ(std::vector<unsigned char>(old, old + 16), std::vector<unsigned char>(16, 0));
  EXPECT_EQ(region.header_of(old)->status, BRP_CHUNK_FREE);

  // n is cut to 32 bits: the new chunk holds 5 bytes, and no more than 5 are copied into it.
  TestRegion cut(300);
  auto *big = static_cast<unsigned char *>(brp_malloc(cut.r(), 32));
  std::memset(big, 0x44, 32);
  // 2^32 + 5 is 5 after the cut. The copy must follow the cut count, since copying all 32 old
  // bytes would run over the next header.
  auto *small = static_cast<unsigned char *>(brp_realloc_null(cut.r(), big, (uint64_t{1} << 32) + 5));
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(vesk::by_value(cut.header_of(small)->size), 5u);
  EXPECT_EQ(std::vector<unsigned char>(small, small + 5), std::vector<unsigned char>(5, 0x44));
  // The old chunk is free, the small one is used, and the rest stays free.
  EXPECT_EQ(cut.picture(), "FUF");
  EXPECT_EQ(cut.walked_bytes(), cut.size);

  auto *zeroed = static_cast<unsigned char *>(brp_realloc_null(cut.r(), nullptr, 9));
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(zeroed, zeroed + 9), std::vector<unsigned char>(9, 0));
}

TEST(FreeNull, WipesTheWholeChunk) {
  TestRegion region(300);
  auto *p = static_cast<unsigned char *>(brp_malloc(region.r(), 12));
  std::memset(p, 0x55, 12);
  // Unlike a plain free, this clears the payload before the chunk can be handed out again.
  brp_free_null(region.r(), p);
  EXPECT_EQ(std::vector<unsigned char>(p, p + 12), std::vector<unsigned char>(12, 0));
  EXPECT_EQ(region.header_of(p)->status, BRP_CHUNK_FREE);
  brp_free_null(region.r(), nullptr);
}

TEST(Copies, StringsAndBytesGoIntoTheRegion) {
  TestRegion region(300);
  char *s = brp_strdup(region.r(), "rules");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "rules");
  // Five characters and the terminator.
  EXPECT_EQ(vesk::by_value(region.header_of(s)->size), 6u);
  EXPECT_STREQ(brp_strndup(region.r(), "rules", 3), "rul");
  // A limit beyond the end of the string copies just the string.
  EXPECT_STREQ(brp_strndup(region.r(), "rules", 30), "rules");
  // The zeros inside show that the copy goes by the length and does not stop like a string copy.
  const unsigned char raw[] = {0, 1, 0, 2};
  auto *d = static_cast<unsigned char *>(brp_dup(region.r(), raw, sizeof raw));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::memcmp(d, raw, sizeof raw), 0);
  // Even an empty copy gives a pointer, so null remains a sign of failure.
  EXPECT_NE(brp_dup(region.r(), raw, 0), nullptr);
  EXPECT_LT(region.off(d), region.size);
  // A length beyond the signed 32-bit count would get a chunk smaller than the copy.
  EXPECT_EQ(brp_dup(region.r(), raw, (uint64_t{1} << 32) + 2), nullptr);
}

TEST(PointerTable, EntriesWithinTheCountOnly) {
  TestRegion region(300);
  int marker = 0;
  EXPECT_EQ(brp_get_pointer_with_number(region.r(), 0), nullptr);
  const auto untouched = region.bytes();
  // Returns 0 although there is no table and nothing is stored, so the result does not tell
  // whether the pointer was kept.
  EXPECT_EQ(brp_set_pointer_to_number(region.r(), 0, &marker), 0);
  EXPECT_EQ(region.bytes(), untouched);

  EXPECT_EQ(brp_make_pointers_table(region.r(), 3), 0);
  EXPECT_EQ(vesk::by_value(region.head()->pointer_count), 3u);
  unsigned char *table = region.head()->pointer_table;
  // The table is an ordinary chunk, here the first one in the region.
  EXPECT_EQ(region.off(table), 67u);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(brp_get_pointer_with_number(region.r(), i), nullptr);
  EXPECT_EQ(brp_set_pointer_to_number(region.r(), 2, &marker), 0);
  EXPECT_EQ(brp_get_pointer_with_number(region.r(), 2), &marker);
  const auto before = region.bytes();
  // With a count of 3 the last index is 2. Index 3 is ignored, again with the result 0.
  EXPECT_EQ(brp_set_pointer_to_number(region.r(), 3, &marker), 0);
  EXPECT_EQ(brp_get_pointer_with_number(region.r(), 3), nullptr);
  EXPECT_EQ(region.bytes(), before);

  // A region has one table: a second request succeeds but keeps the old table and its count of 3,
  // so it cannot be used to enlarge it.
  EXPECT_EQ(brp_make_pointers_table(region.r(), 9), 0);
  EXPECT_EQ(vesk::by_value(region.head()->pointer_count), 3u);
  EXPECT_EQ(vesk::by_value(region.head()->pointer_table), table);

  // Negative counts are refused. 0x20000001 entries of 8 bytes make 2^32 + 8, which would be only
  // 8 in 32 bits, and 1000 entries need 8000 bytes in a region of 300.
  for (int32_t count : {-1, INT32_MIN, 0x20000001, 1000}) {
    TestRegion other(300);
    EXPECT_EQ(brp_make_pointers_table(other.r(), count), 1) << count;
    EXPECT_EQ(vesk::by_value(other.head()->pointer_table), nullptr);
  }
}

TEST(Introspection, SumsIteratorPictureAndListing) {
  TestRegion fresh(200);
  void *header = nullptr;
  EXPECT_EQ(brp_get_next_region_info(fresh.r(), nullptr, &header), nullptr);
  // The header is set to the address 1 when there is no chunk to report, which differs from both
  // null and a real header.
  EXPECT_EQ(header, reinterpret_cast<void *>(uintptr_t{1}));
  EXPECT_EQ(brp_get_free(fresh.r()), 0u);
  EXPECT_EQ(brp_get_next_elem(fresh.r()), nullptr);
  char small[8] = "xxxxxxx";
  testing::internal::CaptureStdout();
  // Without any chunk, the picture and the listing both print the same notice to stdout.
  brp_return_allocation_picture(fresh.r(), small, sizeof small);
  brp_return_allocation_stdout(fresh.r());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Incorrect data\nIncorrect data\n");

  TestRegion region(200);
  void *a = brp_malloc(region.r(), 10);
  void *b = brp_malloc(region.r(), 20);
  brp_malloc(region.r(), 30);
  brp_free(region.r(), b);
  // The region header, three used or released chunks with 60 bytes of payload, and the header of
  // the rest are taken off 200, which leaves 40.
  const uint64_t rest = 200 - 56 - 3 * 11 - 60 - 11;
  EXPECT_EQ(brp_get_inuse(region.r()), 40u);
  EXPECT_EQ(brp_get_free(region.r()), 20u + rest);

  std::vector<void *> seen;
  void *payload = nullptr;
  for (int i = 0; i < 5; ++i) {
    // Passing null starts at the first chunk, and passing a payload gives the one after it. A
    // caller has to notice the wrap itself, because the walk does not end with null.
    payload = brp_get_next_region_info(region.r(), payload, &header);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(static_cast<unsigned char *>(header) + 11, payload);
    seen.push_back(payload);
  }
  EXPECT_EQ(seen[0], a);
  EXPECT_EQ(seen[1], b);
  EXPECT_EQ(seen[4], a);  // wraps from the last chunk to the first
  // One byte past a payload is not the start of a chunk, so the walk refuses it as it does an
  // empty region.
  EXPECT_EQ(brp_get_next_region_info(region.r(), at(a, 1), &header), nullptr);
  EXPECT_EQ(header, reinterpret_cast<void *>(uintptr_t{1}));

  // The text is two characters shorter than the buffer at most: length 5 shows three of the four
  // chunks, and lengths 2 and 1 show none. The buffer is filled with 'x' first to prove that the
  // terminator is written.
  const std::pair<uint64_t, const char *> pictures[] = {{6, "UFUF"}, {5, "UFU"}, {3, "U"}, {2, ""}, {1, ""}};
  for (const auto &[length, expected] : pictures) {
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    brp_return_allocation_picture(region.r(), buf, length);
    EXPECT_STREQ(buf, expected) << length;
  }

  testing::internal::CaptureStdout();
  brp_return_allocation_stdout(region.r());
  // The summary line gives the payload bytes, 60 + 40 = 100, and then the whole region: adding the
  // 56-byte header and four chunk headers of 11 makes 200.
  const std::string expected =
      "1) STATUS U SIZE 10 ST 56 DC 11\n"
      "2) STATUS F SIZE 20 ST 56 DC 11\n"
      "3) STATUS U SIZE 30 ST 56 DC 11\n"
      "4) STATUS F SIZE " +
      std::to_string(rest) +
      " ST 56 DC 11\n"
      "----> SIZE " +
      std::to_string(60 + rest) + " DIRTY 200\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

// Every operation that needs an initialised region refuses, with its own message, both a
// block that was never initialised and one that names another algorithm.
TEST(Uninitialised, EveryOperationRefusesWithItsMessage) {
  struct Case {
    const char *message;  // without the line feed; empty: none
    // Pointers, sizes and status codes are all brought to intptr_t, so one table can hold the
    // different calls.
    std::function<intptr_t(void *)> call;
    intptr_t result;
  };
  // The picture case looks at the first byte afterwards: an 'x' still there proves that a refused
  // call does not write to the buffer.
  char buf[8] = "xxxxxxx";
  void *header = nullptr;
  int marker = 0;
  auto ptr = [](const void *p) { return reinterpret_cast<intptr_t>(p); };
  // The copying calls report the message of calloc. The last two entries are queries, which answer
  // without printing.
  const std::vector<Case> cases = {
      {"malloc was used without init of array", [&](void *r) { return ptr(brp_malloc(r, 4)); }, 0},
      {"free was used without init of array",
       [&](void *r) {
         brp_free(r, at(r, 80));
         return intptr_t{0};
       },
       0},
      {"realloc was used without init of array", [&](void *r) { return ptr(brp_realloc(r, nullptr, 4)); }, 0},
      {"calloc was used without init of array", [&](void *r) { return ptr(brp_calloc(r, 1, 4)); }, 0},
      {"calloc was used without init of array", [&](void *r) { return ptr(brp_strdup(r, "a")); }, 0},
      {"calloc was used without init of array", [&](void *r) { return ptr(brp_strndup(r, "a", 1)); }, 0},
      {"calloc was used without init of array", [&](void *r) { return ptr(brp_dup(r, "a", 1)); }, 0},
      {"free_null was used without init of array",
       [&](void *r) {
         brp_free_null(r, at(r, 80));
         return intptr_t{0};
       },
       0},
      {"realloc_null was used without init of array", [&](void *r) { return ptr(brp_realloc_null(r, nullptr, 4)); }, 0},
      {"brp_get_next_region_info was used without init of array",
       [&](void *r) { return ptr(brp_get_next_region_info(r, nullptr, &header)); }, 0},
      {"brp_return_allocation_picture was used without init of array",
       [&](void *r) {
         brp_return_allocation_picture(r, buf, sizeof buf);
         return intptr_t{buf[0] == 'x'};
       },
       1},
      {"brp_get_next_elem was used without init of array", [&](void *r) { return ptr(brp_get_next_elem(r)); }, 0},
      {"brp_get_free was used without init of array", [&](void *r) { return static_cast<intptr_t>(brp_get_free(r)); },
       0},
      {"brp_get_inuse was used without init of array", [&](void *r) { return static_cast<intptr_t>(brp_get_inuse(r)); },
       0},
      {"brp_return_allocation_stdout was used without init of array",
       [&](void *r) {
         brp_return_allocation_stdout(r);
         return intptr_t{0};
       },
       0},
      {"brp_make_pointers_table was used without init of array",
       [&](void *r) { return intptr_t{brp_make_pointers_table(r, 1)}; }, 1},
      {"brp_get_pointer_with_number was used without init of array",
       [&](void *r) { return ptr(brp_get_pointer_with_number(r, 0)); }, 0},
      {"brp_set_pointer_to_number was used without init of array",
       [&](void *r) { return intptr_t{brp_set_pointer_to_number(r, 0, &marker) != 0}; }, 1},
      {"", [&](void *r) { return static_cast<intptr_t>(brp_get_region_size(r)); }, 0},
      {"", [&](void *r) { return static_cast<intptr_t>(brp_get_alloc_alg(r)); }, -1},
  };
  for (int variant = 0; variant < 2; ++variant) {
    TestRegion block(300, false);
    if (variant == 1) {
      ASSERT_EQ(brp_malloc_init2(block.r(), 300), 0);
      // Overwrites the algorithm of a properly initialised region, so that nothing but this number
      // is different.
      block.head()->alloc_alg = 1;
    }
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "variant " << variant << ": " << c.message);
      // A refused call must leave the block as it was, in both variants, so it is compared after
      // each case.
      const auto before = block.bytes();
      testing::internal::CaptureStderr();
      testing::internal::CaptureStdout();
      const intptr_t result = c.call(block.r());
      const std::string out = testing::internal::GetCapturedStdout();
      const std::string err = testing::internal::GetCapturedStderr();
      // An initialised region of another algorithm answers with that algorithm's number.
      EXPECT_EQ(result, variant == 1 && c.result == -1 ? 1 : c.result);
      // An empty message in the table means that stderr has to stay empty.
      EXPECT_EQ(err, *c.message ? std::string(c.message) + "\n" : "");
      EXPECT_EQ(out, "");
      EXPECT_EQ(block.bytes(), before);
    }
  }
}

}  // namespace
