// False-positive rules: the root index, the source list and the check mode.
#include "fp_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reader_support.h"
#include "rev_ordered_set.h"
#include "unaligned.h"

namespace {

using readers_test::fixture;
using readers_test::InTempDir;
using readers_test::TestRegion;

std::string text_or_null(const char *s) { return s ? std::string(s) : std::string("<null>"); }

// Walks the list in slot i from its head, so the result shows the order in which a reader would
// try the patterns. A null slot gives an empty vector.
std::vector<std::string> list_patterns(const FpIndex &index, uint32_t i) {
  std::vector<std::string> out;
  for (const Rule *r = vesk::load_ptr<Rule>(index.lists, i); r; r = r->next) out.push_back(text_or_null(r->detection));
  return out;
}

// The source list belongs to the process, not to an index or a region, so entries would otherwise
// carry over from one test to the next.
class FpRules : public testing::Test {
 protected:
  void SetUp() override { vesk_fp_source_reset(); }
  void TearDown() override { vesk_fp_source_reset(); }
};

TEST_F(FpRules, IndexHoldsOneListPerFileNameLatestFirst) {
  TestRegion region;
  FpIndex index{};
  EXPECT_EQ(make_fp_list(fixture("fp_rules.yaml").c_str(), &index, region.get(), 0), 0);

  // The index is sized before names are compared: four records give four slots and room for four
  // names, though only two distinct names occur. The spare slots stay null.
  EXPECT_EQ(vesk::by_value(index.list_count), 4);
  EXPECT_EQ(vesk::by_value(index.files.capacity), 4u);
  // Only the two real names: an "fp_id" between "filename" and "detection" is no name.
  ASSERT_EQ(vesk::by_value(index.files.count), 2u);
  // Names are held backwards and sorted that way: "php.gifnoc-pw" precedes "php.xedni" because g
  // comes before x. Slot 0 therefore belongs to wp-config.php and slot 1 to index.php.
  EXPECT_STREQ(vesk_rev_ordered_set_item(&index.files, 0), "php.gifnoc-pw");
  EXPECT_STREQ(vesk_rev_ordered_set_item(&index.files, 1), "php.xedni");
  EXPECT_EQ(list_patterns(index, 0), (std::vector<std::string>{"system", "eval\\("}));
  EXPECT_EQ(list_patterns(index, 1), std::vector<std::string>{"base64_decode"});
  EXPECT_EQ(vesk::load_ptr<Rule>(index.lists, 2), nullptr);
  EXPECT_EQ(vesk::load_ptr<Rule>(index.lists, 3), nullptr);

  for (const Rule *r = vesk::load_ptr<Rule>(index.lists, 0); r; r = r->next) {
    EXPECT_EQ(vesk::by_value(r->detection_status), 1);
    EXPECT_NE(vesk::by_value(r->detection_code), nullptr);
    EXPECT_GT(vesk::by_value(r->detection_code_size), 0u);
    EXPECT_EQ(vesk::by_value(r->action), 0);
    EXPECT_EQ(vesk::by_value(r->functions), nullptr);
    // The fp_id is not carried into the indexed record; it can be found only through the source
    // list.
    EXPECT_EQ(vesk::by_value(r->id), 0u);
  }
  // Matching is anchored at the start of the text.
  const Rule *eval = vesk::load_ptr<Rule>(index.lists, 0)->next;
  // The stored text is eval\( without a "^", yet one leading blank is enough to refuse the match.
  // The anchor is applied when the pattern is compiled and is not visible in the text.
  EXPECT_GT(vesk_exec_stored_pattern(eval->detection_code, eval->detection_study, "eval(1)", 7), 0);
  EXPECT_LE(vesk_exec_stored_pattern(eval->detection_code, eval->detection_study, " eval(1)", 8), 0);
}

// A run builds three times in one process; each build leaves the list of its own file.
TEST_F(FpRules, SourceListKeepsEveryRecordInFileOrderOncePerBuild) {
  struct Entry {
    std::string filename;
    int32_t id;
    std::string detection;
  };
  // The record without a file name is kept here although the index has no place for it, so a later
  // reference to id 4 can still be recognised and reported. The order is that of the file, hence
  // id 3 at the end.
  std::vector<Entry> expected = {{"wp-config.php", 1, "eval\\("},
                                 {"index.php", 2, "base64_decode"},
                                 {"<null>", 4, "orphan"},
                                 {"wp-config.php", 3, "system"}};
  // The second round is the point of the test: a build that only appended would leave eight
  // entries instead of four.
  for (int build = 1; build <= 2; ++build) {
    SCOPED_TRACE(build);
    TestRegion region;
    FpIndex index{};
    make_fp_list(fixture("fp_rules.yaml").c_str(), &index, region.get(), 0);
    std::size_t i = 0;
    for (const FpSource *e = vesk_fp_source_first(); e; e = e->next, ++i) {
      // Stops before expected is read past its end if the list is too long. The comparison of i
      // after the loop covers the opposite case, a list that ends early.
      ASSERT_LT(i, expected.size());
      EXPECT_EQ(text_or_null(e->filename), expected[i].filename);
      EXPECT_EQ(e->fp_id, expected[i].id);
      EXPECT_EQ(text_or_null(e->detection), expected[i].detection);
    }
    EXPECT_EQ(i, expected.size());
    EXPECT_EQ(text_or_null(vesk_fp_source_find(3)->detection), "system");
    EXPECT_EQ(vesk_fp_source_find(5), nullptr);
  }
}

TEST_F(FpRules, FileWithoutRecordsGivesAnEmptyIndex) {
  InTempDir tmp;
  std::string path = tmp.write("empty.yaml", "rules:\n  - rule: {id: 1}\n");
  EXPECT_EQ(make_fp_list_count(path.c_str()), 0);
  // The count covers records, not usable rules: the one without a file name is included, which
  // gives 4.
  EXPECT_EQ(make_fp_list_count(fixture("fp_rules.yaml").c_str()), 4);
  TestRegion region;
  FpIndex index{};
  make_fp_list(path.c_str(), &index, region.get(), 0);
  EXPECT_EQ(vesk::by_value(index.list_count), 0);
  EXPECT_EQ(vesk::by_value(index.files.count), 0u);
  // The array pointer is set even when there are no lists, so emptiness has to be read from
  // list_count.
  EXPECT_NE(vesk::by_value(index.lists), nullptr);
  EXPECT_EQ(vesk_fp_source_first(), nullptr);
}

TEST_F(FpRules, CheckModeAcceptsItsOwnBuildAndAppendsSources) {
  TestRegion region;
  FpIndex index{};
  make_fp_list(fixture("fp_rules.yaml").c_str(), &index, region.get(), 0);
  uint64_t used = brp_summary_allocation_size(region.get());
  // Checking only reads the index, so it gets no region, and the allocation size taken before must
  // be unchanged afterwards.
  EXPECT_EQ(make_fp_list(fixture("fp_rules.yaml").c_str(), &index, nullptr, 1), 0);
  EXPECT_EQ(brp_summary_allocation_size(region.get()), used);
  int entries = 0;
  for (const FpSource *e = vesk_fp_source_first(); e; e = e->next) ++entries;
  // Four entries come from the build and four from the check. Unlike a build, the check does not
  // empty the source list first.
  EXPECT_EQ(entries, 8);
}

TEST_F(FpRules, CheckModeFailures) {
  InTempDir tmp;
  struct Case {
    const char *name;
    const char *built;    // the file the index is built from
    // A second file is needed only where the index must lack something the check looks for: the
    // name, the pattern, or all records of a name. The other rows fail on their own samples.
    const char *checked;  // the file checked against it (null: the same file)
    const char *message;
  } cases[] = {
      {"later match", "- fp_rule: {filename: a.php, detection: abc, check_right: xabc}\n", nullptr,
       "\\[0105\\] Something wrong with yaml generator check. Can't find info for abc:        xabc\n"},
      {"pattern that did not compile", "- fp_rule: {filename: a.php, detection: \"(bad\", check_right: x}\n", nullptr,
       "\\[0106\\] Something wrong with yaml generator check. Can't find info for \\(bad:        x\n"},
      {"wrong sample matches", "- fp_rule: {filename: a.php, detection: abc, check_wrong: abcd}\n", nullptr,
       "\\[0108\\] Something wrong with yaml generator check. Can't find info for \\(wrong\\) abc:        abcd\n"},
      {"wrong sample of a bad pattern", "- fp_rule: {filename: a.php, detection: \"(bad\", check_wrong: x}\n", nullptr,
       "\\[0109\\] Something wrong with yaml generator check. Can't find info for \\(wrong\\) \\(bad:        x\n"},
      {"pattern not stored", "- fp_rule: {filename: a.php, detection: abc}\n",
       "- fp_rule: {filename: a.php, detection: abd}\n",
       "\\[0099\\] Something wrong with yaml generator check. Can't find info for a.php. Rule abd\n"},
      {"name not stored", "- fp_rule: {filename: a.php, detection: abc}\n",
       "- fp_rule: {filename: b.php, detection: abc}\n",
       "\\[0097\\] Something wrong with yaml generator check. Can't find info for b.php\n"},
      {"name without records", "- fp_rule: {filename: a.php}\n", "- fp_rule: {filename: a.php, detection: abc}\n",
       "\\[0098\\] Something wrong with yaml generator check. Can't find info for a.php. Empty list\n"},
  };
  for (const Case &c : cases) {
    std::string built = tmp.write("built.yaml", c.built);
    std::string checked = c.checked ? tmp.write("checked.yaml", c.checked) : built;
    // Building and checking both run in the child. A pattern such as "(bad" gets through the
    // build, which merely stores its status, so the expected message can only come from the check.
    // Such a pattern fails for a wrong sample too: having no code, it can't show that the sample
    // doesn't match.
    EXPECT_EXIT(
        {
          TestRegion region;
          FpIndex index{};
          make_fp_list(built.c_str(), &index, region.get(), 0);
          make_fp_list(checked.c_str(), &index, nullptr, 1);
        },
        testing::ExitedWithCode(255), std::string("^") + c.message + "$")
        << c.name;
  }
}

// A name's records are listed latest first; of two with the same pattern, the check
// compares the one nearer the head of the list, also after passing it for another pattern.
TEST_F(FpRules, CheckModeComparesTheFirstRecordOfAPattern) {
  InTempDir tmp;
  // Listed as abc (4th), mid, abc (2nd), other: the check of "other" passes both abc.
  std::string built = tmp.write("built.yaml",
                                "- fp_rule: {filename: a.php, detection: other}\n"
                                "- fp_rule: {filename: a.php, detection: abc}\n"
                                "- fp_rule: {filename: a.php, detection: mid}\n"
                                "- fp_rule: {filename: a.php, detection: abc}\n");
  // "other" is checked first on purpose. Its record is the last in the list, so the search passes
  // both "abc" records before "abc" itself is looked up.
  std::string checked = tmp.write("checked.yaml",
                                  "- fp_rule: {filename: a.php, detection: other, check_right: other}\n"
                                  "- fp_rule: {filename: a.php, detection: abc, check_right: abc}\n");
  auto check = [&](bool spoil_head) {
    TestRegion region;
    FpIndex index{};
    make_fp_list(built.c_str(), &index, region.get(), 0);
    // The list runs abc, mid, abc, other. The head is thus the fourth record of the file, and two
    // links further on is the second one.
    Rule *head = vesk::load_ptr<Rule>(index.lists, 0);
    (spoil_head ? head : head->next->next)->detection_status = -1;
    make_fp_list(checked.c_str(), &index, nullptr, 1);
    // EXPECT_EXIT needs the child to exit. When the check passes it simply returns, so the
    // explicit exit supplies the code 0 that the first case expects.
    std::exit(0);
  };
  // Spoiling the deeper "abc" goes unnoticed because the check stops at the head. Spoiling the
  // head gives 0106 although an intact record with the same pattern follows.
  EXPECT_EXIT(check(false), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(check(true), testing::ExitedWithCode(255),
              "^\\[0106\\] Something wrong with yaml generator check. Can't find info for abc:        abc\n$");
}

TEST_F(FpRules, CheckMessagesKeepTheirSpacing) {
  // The check messages differ in the run of blanks after "%s:"; the two paths that need no
  // stored record show it for 0104 (6) and 0107 (7).
  InTempDir tmp;
  std::string built = tmp.write("built.yaml", "- fp_rule: {filename: a.php, detection: abc}\n");
  // A sample without a detection has no pattern to look up, so the message names the file in the
  // place where the pattern would stand.
  std::string right = tmp.write("right.yaml", "- fp_rule: {filename: a.php, check_right: s}\n");
  std::string wrong = tmp.write("wrong.yaml", "- fp_rule: {filename: a.php, check_wrong: s}\n");
  auto check = [&](const std::string &path) {
    TestRegion region;
    FpIndex index{};
    make_fp_list(built.c_str(), &index, region.get(), 0);
    make_fp_list(path.c_str(), &index, nullptr, 1);
  };
  // The blanks in the two expected texts are part of the check: six after the colon for 0104 and
  // seven for 0107. Reformatting these strings would break the test.
  EXPECT_EXIT(check(right), testing::ExitedWithCode(255),
              "^\\[0104\\] Something wrong with yaml generator check. Can't find info for a.php:      s\n$");
  EXPECT_EXIT(
      check(wrong), testing::ExitedWithCode(255),
      "^\\[0107\\] Something wrong with yaml generator check. Can't find info for \\(right\\) a.php:       s\n$");
}

TEST_F(FpRules, BuildFailures) {
  InTempDir tmp;
  // A second file name in one record has no room in the set; its pattern then has no list.
  std::string overflow = tmp.write("overflow.yaml", "- fp_rule: {filename: a.php, filename: b.php, detection: x}\n");
  // One record gives the set room for one name, and a.php takes it. When the pattern arrives the
  // current name is b.php, which the set doesn't hold, so the build stops with 0100.
  EXPECT_EXIT(
      {
        TestRegion region;
        FpIndex index{};
        make_fp_list(overflow.c_str(), &index, region.get(), 0);
      },
      testing::ExitedWithCode(255), "^\\[0100\\] Something wrong with yaml generator. Can't find info for b.php\n$");
  // No region is needed here, because opening the file fails before anything is stored.
  EXPECT_EXIT(
      {
        FpIndex index{};
        make_fp_list("absent.yaml", &index, nullptr, 0);
      },
      testing::ExitedWithCode(255), "^\\[0093\\] Failed to open file!\n$");
}

}  // namespace
