// The measuring region of the builds and the buffer size it gives.
#include "sizing_region.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "brp_alloc.h"

namespace {

TEST(SizingRegion, BufferSizeIsTheNeedAndATenthBelow2To31) {
  const struct {
    uint64_t need;
    int32_t size;
  } cases[] = {
      {100, 110},
      {109, 119},
      {BRP_SIZING_CAPACITY, static_cast<int32_t>(BRP_SIZING_CAPACITY + BRP_SIZING_CAPACITY / 10)},
      {BRP_SIZING_CAPACITY + 1, 0},
      {uint64_t{1} << 32, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(brp_sized_buffer_size(c.need), c.size) << c.need;
  EXPECT_GT(BRP_SIZING_CAPACITY, uint64_t{1800} << 20);
}

// Far more than the 20 MiB the region once had, and nothing of it touched but headers.
TEST(SizingRegion, HoldsLargeBuildsAndServesAsTheirFirstBuffer) {
  void *region = brp_sizing_region_open();
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(brp_get_region_size(region), BRP_SIZING_CAPACITY);
  ASSERT_NE(brp_malloc(region, uint64_t{200} << 20), nullptr);
  ASSERT_NE(brp_malloc(region, 10), nullptr);
  const int32_t size = brp_sized_buffer_size(brp_summary_allocation_size(region));
  EXPECT_EQ(brp_sizing_region_as_buffer(size), region);
  EXPECT_EQ(brp_get_region_size(region), static_cast<uint64_t>(size));
  brp_sizing_region_close();

  // A new measurement starts empty.
  region = brp_sizing_region_open();
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(brp_summary_allocation_size(region), BRP_FIRST_PAYLOAD);
  EXPECT_EQ(static_cast<unsigned char *>(region)[BRP_HEADER_SIZE], 0);
  brp_sizing_region_close();
}

TEST(SizingRegion, ACappedRegionRefusesWhatDoesNotFitAndThenCannotServe) {
  brp_sizing_cap_for_tests(1 << 20);
  void *region = brp_sizing_region_open();
  brp_sizing_cap_for_tests(0);
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(brp_get_region_size(region), uint64_t{1} << 20);
  ASSERT_NE(brp_malloc(region, 1000), nullptr);
  EXPECT_EQ(brp_malloc(region, 2 << 20), nullptr);
  // Its need is now more than it holds: a request failed, so the build is no buffer's.
  const int32_t size = brp_sized_buffer_size(brp_summary_allocation_size(region));
  ASSERT_GT(size, 0);
  EXPECT_EQ(brp_sizing_region_as_buffer(size), nullptr);
  brp_sizing_region_close();
}

}  // namespace
