// One image from a measuring build and the buffers sized from it, whether the measuring
// build can serve as the first buffer or not.
#include "sized_image.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "brp_alloc.h"
#include "image.h"
#include "sizing_region.h"
#include "tool_runner.h"
#include "unaligned.h"
#include "vesk_build_config.h"

namespace {

// A list of texts, each pointing at the next, between a block that is freed again and a
// large one that a small region can only place where the freed one was: the region's need
// (which counts freed requests) is then above what the build holds at any time.
struct VESK_PACKED Node {
  Node *next;
  char text[24];
};

void fill(void *region, int) {
  brp_free(region, brp_malloc(region, 300 << 10));
  Node *head = nullptr;
  for (int i = 0; i < 100; ++i) {
    auto *n = static_cast<Node *>(brp_calloc(region, 1, sizeof(Node)));
    ASSERT_NE(n, nullptr);
    std::snprintf(n->text, sizeof n->text, "node %d", i);
    n->next = head;
    head = n;
  }
  ASSERT_NE(brp_malloc(region, 250 << 10), nullptr);
  brp_make_pointers_table(region, 1);
  brp_set_pointer_to_number(region, 0, head);
}

constexpr SizedImageMessages MESSAGES = {{"[9001] sizing", "[9002] buffer 1", "[9003] buffer 2"},
                                         "[9004] buffers",
                                         "[9005] write"};

std::string texts_of(void *storage) {
  std::string texts;
  for (auto *n = static_cast<Node *>(brp_get_pointer_with_number(storage, 0)); n; n = n->next) texts += n->text;
  return texts;
}

TEST(SizedImage, WrittenFromTheMeasuringBuildOrFromTwoFreshBuffers) {
  vesk_test::TempDir dir;
  std::string expected_texts;
  uint64_t expected_size = 0;
  // Uncapped, the measuring build is the first buffer. Capped below the need (but above
  // what the build holds at any time), it cannot be, and the first buffer is built anew:
  // the image is the same.
  for (uint64_t cap : {uint64_t{0}, uint64_t{500} << 10}) {
    SCOPED_TRACE(cap);
    const std::string file = (dir / ("image-" + std::to_string(cap))).string();
    brp_sizing_cap_for_tests(cap);
    vesk_write_sized_image(file.c_str(), MESSAGES, [](void *region, int stage) { fill(region, stage); });
    brp_sizing_cap_for_tests(0);
    void *restored = brp_restore_dump(file.c_str(), VESK_SCRAMBLE_KEY);
    ASSERT_NE(restored, nullptr);
    const std::string texts = texts_of(restored);
    EXPECT_EQ(texts.substr(0, 8), "node 99n");
    if (cap == 0) {
      expected_texts = texts;
      expected_size = brp_get_region_size(restored);
    }
    EXPECT_EQ(texts, expected_texts);
    EXPECT_EQ(brp_get_region_size(restored), expected_size);
    EXPECT_GT(brp_get_region_size(restored), cap);
    std::free(restored);
  }
}

}  // namespace
