// mkbin round trip: the built image, restored at another address, holds the detector list
// and the false-positive index of the fixture. Everything is read through the stored
// layout at its byte offsets, not through the builder's record types.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "image.h"
#include "reader_support.h"
#include "rule_patterns.h"
#include "str_map.h"
#include "unaligned.h"
#include "vesk_build_config.h"

namespace {

using vesk::load_at;

// Stored offsets (root record and Rule) the module reads.
constexpr std::size_t ROOT_DETECTORS = 96;
constexpr std::size_t ROOT_FP_RULES = 272;
// The offsets count from the start of a rule. RULE_CHECK_BUF and RULE_FP_INDEX mark records
// embedded in the rule, so their inner offsets are added to them: the text pointer of the check
// buffer lies at 72 + 8 = 80.
constexpr std::size_t RULE_ID = 0, RULE_DESCRIPTION = 8, RULE_DETECTION = 16, RULE_DETECTION_STATUS = 24,
                      RULE_DETECTION_CODE = 32, RULE_DETECTION_STUDY = 48, RULE_CHECK_BUF = 72, RULE_LEVEL = 324,
                      RULE_GROUP_ID = 328, RULE_FUNCTIONS = 336, RULE_HAS_FUNCTIONS = 344, RULE_ACTION = 348,
                      RULE_FP_INDEX = 384, RULE_NEXT = 424, RULE_TARGET = 432, RULE_DETECTION_CHAR = 436,
                      RULE_DETECTION_STR = 440, RULE_DETECTION_STR_LEN = 448, RULE_DETECTION_KIND = 456;
// SET_ and FP_ offsets share one base, because the name set is the beginning of the false-positive
// index. The index is 40 bytes long inside a rule, from 384 up to RULE_NEXT at 424.
constexpr std::size_t SET_ITEMS = 0, SET_COUNT = 8, SET_CAPACITY = 12, FP_LISTS = 24, FP_LIST_COUNT = 32;
constexpr std::size_t RE_KIND = 0, RE_LEN = 4, RE_TEXT = 8, RE_STATUS = 16, RE_CODE = 24;

// Yields the pointer stored at base + off, not the address base + off itself. An embedded record
// is reached by plain addition instead.
const unsigned char *ptr_at(const void *base, std::size_t off) { return load_at<const unsigned char *>(base, off); }
std::string text_at(const void *base, std::size_t off) {
  // A null pointer becomes the text "<null>", so an absent string fails its comparison instead of
  // constructing a std::string from null, which is undefined.
  const char *s = load_at<const char *>(base, off);
  return s ? s : "<null>";
}
// Names are stored back to front: "cache.php" lies in the image as "php.ehcac". Reversing the copy
// gives the readable name and leaves the image untouched.
std::string set_item(const void *set, uint32_t i) {
  std::string reversed = vesk::load_ptr<const char>(ptr_at(set, SET_ITEMS), i);
  return {reversed.rbegin(), reversed.rend()};
}

TEST(MkbinRules, RestoredImageHoldsTheRulesAndTheFalsePositiveIndex) {
  vesk_test::TempDir dir;
  // The tool runs with the temporary directory as its working directory, so the fixture has to be
  // there under the name rules.yaml.
  std::filesystem::copy_file(readers_test::fixture("mkbin/rules.yaml"), dir / "rules.yaml");
  vesk_test::RunResult run = vesk_test::run_tool(dir.path, {"mkbin"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_TRUE(dir.exists(".rules"));
  EXPECT_FALSE(dir.exists(".rules.raw"));

  // The restored block belongs to the test and is released with std::free at the end, so no
  // pointer read from it may be used after that.
  unsigned char *image = static_cast<unsigned char *>(brp_restore_dump((dir / ".rules").c_str(), VESK_SCRAMBLE_KEY));
  ASSERT_NE(image, nullptr);
  // Entry 0 of the region's pointer table leads to the root record, from which the other records
  // are reached.
  const unsigned char *root = static_cast<const unsigned char *>(brp_get_pointer_with_number(image, 0));
  ASSERT_NE(root, nullptr);
  uint64_t size = brp_get_region_size(image);
  // Half-open check against the restored block: image itself passes, image + size does not. A
  // stored address that was not relocated to the new block falls outside this range.
  auto inside = [&](const void *p) {
    return p >= static_cast<const void *>(image) && p < static_cast<const void *>(image + size);
  };

  // The detector list, in file order.
  std::vector<const unsigned char *> rules;
  // Each rule is checked to lie in the image before its next pointer is read, so a bad link ends
  // the test instead of being followed.
  for (const unsigned char *r = ptr_at(root, ROOT_DETECTORS); r; r = ptr_at(r, RULE_NEXT)) {
    ASSERT_TRUE(inside(r));
    rules.push_back(r);
  }
  // An ASSERT, because the lines below index the first three entries.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(load_at<uint64_t>(rules[0], RULE_ID), 101u);
  EXPECT_EQ(load_at<uint64_t>(rules[1], RULE_ID), 102u);
  EXPECT_EQ(load_at<uint64_t>(rules[2], RULE_ID), 103u);

  const unsigned char *pipe = rules[0];
  EXPECT_EQ(text_at(pipe, RULE_DESCRIPTION), "exec with a shell pipe");
  EXPECT_EQ(text_at(pipe, RULE_DETECTION), "^.*\\|");
  // Kind 0 goes with a pattern text and its compiled code. The second rule shows kind 1 with a
  // literal string, the third kind 2 with a single character.
  EXPECT_EQ(load_at<int32_t>(pipe, RULE_DETECTION_KIND), 0);
  EXPECT_EQ(load_at<int32_t>(pipe, RULE_DETECTION_STATUS), 1);
  EXPECT_EQ(load_at<int32_t>(pipe, RULE_ACTION), 1);
  EXPECT_EQ(load_at<int32_t>(pipe, RULE_GROUP_ID), 1);
  EXPECT_EQ(load_at<uint32_t>(pipe, RULE_TARGET), 2u);
  EXPECT_EQ(load_at<int32_t>(pipe, RULE_HAS_FUNCTIONS), 1);
  // The stored function map answers lookups where it was restored.
  auto *functions = reinterpret_cast<const MapRecord *>(ptr_at(pipe, RULE_FUNCTIONS));
  // Checked before the lookups, which would otherwise walk a map at a foreign address.
  ASSERT_TRUE(inside(functions));
  EXPECT_NE(map_get_(functions, "exec"), nullptr);
  EXPECT_NE(map_get_(functions, "system"), nullptr);
  EXPECT_EQ(map_get_(functions, "eval"), nullptr);
  // The relocated compiled pattern runs as the module runs it.
  auto *code = const_cast<unsigned char *>(ptr_at(pipe, RULE_DETECTION_CODE));
  auto *study = const_cast<unsigned char *>(ptr_at(pipe, RULE_DETECTION_STUDY));
  ASSERT_TRUE(inside(code));
  // The length is passed separately: "ls | sh" has 7 bytes and contains the pipe that the pattern
  // asks for. "ls" has none, and both zero and a negative result count as no match.
  EXPECT_GT(vesk_exec_stored_pattern(code, study, "ls | sh", 7), 0);
  EXPECT_LE(vesk_exec_stored_pattern(code, study, "ls", 2), 0);

  // Its private false-positive index: "check_fp_list: 1".
  const unsigned char *fp = pipe + RULE_FP_INDEX;
  EXPECT_EQ(load_at<int32_t>(fp, FP_LIST_COUNT), 1);
  EXPECT_EQ(load_at<uint32_t>(fp, SET_COUNT), 1u);
  EXPECT_EQ(set_item(fp, 0), "wp-config.php");
  // The array of lists runs parallel to the names: entry 0 is the first rule kept for name 0, here
  // "wp-config.php".
  const unsigned char *privates = ptr_at(fp, FP_LISTS);
  const unsigned char *private_rule = vesk::load_ptr<const unsigned char>(privates, 0);
  ASSERT_TRUE(inside(private_rule));
  EXPECT_EQ(text_at(private_rule, RULE_DETECTION), "eval\\(");
  // The list for this name ends after one rule, and that rule has no function map, so its pointer
  // is null rather than an empty map.
  EXPECT_EQ(ptr_at(private_rule, RULE_NEXT), nullptr);
  EXPECT_EQ(ptr_at(private_rule, RULE_FUNCTIONS), nullptr);

  const unsigned char *literal = rules[1];
  EXPECT_EQ(load_at<int32_t>(literal, RULE_DETECTION_KIND), 1);
  EXPECT_EQ(text_at(literal, RULE_DETECTION_STR), "base64_decode");
  // The stored length leaves out the terminator: "base64_decode" has 13 characters.
  EXPECT_EQ(load_at<uint64_t>(literal, RULE_DETECTION_STR_LEN), 13u);
  // A literal rule has no pattern text, so the pointer is null.
  EXPECT_EQ(ptr_at(literal, RULE_DETECTION), nullptr);
  EXPECT_EQ(load_at<int32_t>(literal, RULE_ACTION), 0);
  EXPECT_EQ(load_at<int32_t>(literal, RULE_CHECK_BUF + RE_KIND), 2);
  EXPECT_EQ(load_at<int32_t>(literal, RULE_CHECK_BUF + RE_LEN), 3);
  EXPECT_EQ(text_at(literal, RULE_CHECK_BUF + RE_TEXT), "a.c");
  EXPECT_EQ(load_at<int32_t>(literal, RULE_CHECK_BUF + RE_STATUS), 1);
  // The code pointer is at 72 + 24 = 96 in the rule. Only its place in the image is checked here;
  // the pattern is not run.
  EXPECT_TRUE(inside(ptr_at(literal, RULE_CHECK_BUF + RE_CODE)));
  EXPECT_EQ(load_at<int32_t>(literal, RULE_FP_INDEX + FP_LIST_COUNT), 0);

  const unsigned char *character = rules[2];
  EXPECT_EQ(load_at<int32_t>(character, RULE_DETECTION_KIND), 2);
  // Read as one byte, since the string pointer follows at 440 and the bytes 437 to 439 are not
  // part of the character.
  EXPECT_EQ(load_at<unsigned char>(character, RULE_DETECTION_CHAR), '`');
  EXPECT_EQ(load_at<int32_t>(character, RULE_ACTION), 4);
  EXPECT_EQ(load_at<int32_t>(character, RULE_LEVEL), 3);

  // The root's false-positive index: two names, one record each.
  const unsigned char *global_fp = root + ROOT_FP_RULES;
  EXPECT_EQ(load_at<int32_t>(global_fp, FP_LIST_COUNT), 2);
  EXPECT_EQ(load_at<uint32_t>(global_fp, SET_COUNT), 2u);
  // Capacity equals count, so the stored array has no spare slots.
  EXPECT_EQ(load_at<uint32_t>(global_fp, SET_CAPACITY), 2u);
  // Stored as "php.ehcac" and "php.gifnoc-pw", the names first differ at their fifth character,
  // where 'e' comes before 'g'.
  EXPECT_EQ(set_item(global_fp, 0), "cache.php");  // ordered by the reversed names
  EXPECT_EQ(set_item(global_fp, 1), "wp-config.php");
  const unsigned char *lists = ptr_at(global_fp, FP_LISTS);
  // Slot 0 of the lists belongs to name 0, so this record is the one for "cache.php".
  const unsigned char *cache = vesk::load_ptr<const unsigned char>(lists, 0);
  ASSERT_TRUE(inside(cache));
  EXPECT_EQ(text_at(cache, RULE_DETECTION), "gzinflate");
  auto *cache_code = const_cast<unsigned char *>(ptr_at(cache, RULE_DETECTION_CODE));
  auto *cache_study = const_cast<unsigned char *>(ptr_at(cache, RULE_DETECTION_STUDY));
  EXPECT_GT(vesk_exec_stored_pattern(cache_code, cache_study, "gzinflate(x)", 12), 0);

  std::free(image);
}

// No rules.yaml is put into the directory. The build has to fail with status 255 and must not
// leave an image behind.
TEST(MkbinRules, MissingRulesFileStopsTheBuild) {
  vesk_test::TempDir dir;
  vesk_test::RunResult run = vesk_test::run_tool(dir.path, {"mkbin"});
  EXPECT_EQ(run.status, 255);
  EXPECT_FALSE(dir.exists(".rules"));
}

}  // namespace
