// A BrpMap built in a region, written as an image from two builds and restored at a third
// address must answer lookups and iterate exactly as the map that was built.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "image.h"
#include "str_map.h"
#include "temp_dir.h"
#include "test_region.h"
#include "unaligned.h"
#include "vesk_build_config.h"

namespace {

using vesk_test::Region;

constexpr uint64_t REGION_SIZE = 1 << 16;

std::vector<std::string> keys_in_order(const MapRecord *m) {
  std::vector<std::string> keys;
  MapIter it = map_iter_();
  while (const char *k = map_next_(m, &it)) keys.emplace_back(k);
  return keys;
}

// One build: the map record is the region's root entry 0.
MapRecord *build(unsigned char *block) {
  if (brp_malloc_init2(block, REGION_SIZE) != 0 || brp_make_pointers_table(block, 1) != 0) return nullptr;
  auto *m = static_cast<MapRecord *>(brp_calloc(block, 1, sizeof(MapRecord)));
  if (m == nullptr) return nullptr;
  brp_set_pointer_to_number(block, 0, m);
  for (int i = 0; i < 50; ++i) {
    const std::string key = "php_function_" + std::to_string(i * 7);
    const std::string value = "group-" + std::to_string(i % 5);
    if (brp_map_set_(block, m, key.c_str(), value.c_str(), static_cast<int32_t>(value.size() + 1)) != 0) return nullptr;
  }
  brp_map_remove_(block, m, "php_function_14");
  return m;
}

TEST(MapImage, RestoredMapAnswersLikeTheBuiltOne) {
  vesk_test::TempDir dir;
  // Page-aligned buffers share their low address bytes, as the builder's buffers do.
  auto first = std::make_unique<Region>(REGION_SIZE, vesk_test::PAGE_PLACEMENT, false);
  auto second = std::make_unique<Region>(REGION_SIZE, vesk_test::PAGE_PLACEMENT, false);
  MapRecord *built = build(first->base());
  ASSERT_NE(build(second->base()), nullptr);
  ASSERT_NE(built, nullptr);

  const std::vector<std::string> expected_order = keys_in_order(built);
  std::vector<std::string> expected_values;
  for (const auto &k : expected_order)
    expected_values.emplace_back(static_cast<const char *>(map_get_(built, k.c_str())));
  ASSERT_EQ(expected_order.size(), 49u);

  const std::string image = dir.file("map.rules");
  ASSERT_EQ(brp_dump_area(first->get(), second->get(), image.c_str(), VESK_SCRAMBLE_KEY), 0);
  first.reset();  // the writer consumed it; make sure nothing still points there
  vesk_test::HeapBlock<unsigned char> restored(
      static_cast<unsigned char *>(brp_restore_dump(image.c_str(), VESK_SCRAMBLE_KEY)));
  ASSERT_TRUE(restored);
  second.reset();

  auto *m = static_cast<const MapRecord *>(brp_get_pointer_with_number(restored.get(), 0));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(vesk::by_value(m->node_count), 49u);
  EXPECT_EQ(keys_in_order(m), expected_order);
  for (size_t i = 0; i < expected_order.size(); ++i) {
    const char *v = static_cast<const char *>(map_get_(m, expected_order[i].c_str()));
    ASSERT_NE(v, nullptr) << expected_order[i];
    EXPECT_STREQ(v, expected_values[i].c_str());
    // Value pointers were relocated into the restored block.
    EXPECT_GE(reinterpret_cast<const unsigned char *>(v), restored.get());
    EXPECT_LT(reinterpret_cast<const unsigned char *>(v), restored.get() + REGION_SIZE);
  }
  EXPECT_EQ(map_get_(m, "php_function_14"), nullptr);
  MapIter it = map_iter_();
  while (map_next_(m, &it)) EXPECT_EQ(map_value_(&it), map_get_(m, map_node_key(it.node)));
}

}  // namespace
