// The suspicious-file staging list: which lines are kept, dropped or take the place of
// earlier ones by the suffix rule, files merging until the list is cleared, and the set
// made from it in the heap and in a region, also in a region too small for it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "rev_ordered_set.h"
#include "susp_list.h"
#include "temp_dir.h"
#include "test_region.h"

namespace {

// Small list files written into a temporary directory drive these checks of the staging list. Text
// goes in through add_susp_file_to_list, and staged() copies the linked nodes back in list order
// for comparison. The list outlives each call and is shared by all the tests, so the fixture
// empties it on both sides of every test. The later tests turn staged entries into a
// RevOrderedSet, from a file or from the list itself, and look at both the set and what is left
// staged.
std::vector<std::string> staged() {
  std::vector<std::string> out;
  for (const SuspFileNode *n = susp_list_first(); n; n = n->next) out.emplace_back(n->text);
  return out;
}

class SuspList : public ::testing::Test {
 protected:
  void SetUp() override { free_susp_list(); }
  void TearDown() override { free_susp_list(); }
  std::string write(const std::string &name, const std::string &content) {
    tmp_.write(name, content);
    return tmp_.file(name);
  }
  vesk_test::TempDir tmp_;
  const std::string dir_ = tmp_.path.string();
};

// The answer is 1 only when a ends with b and b is not empty; a null on either side gives 0.
TEST(SuspHelpers, StrstrRev) {
  struct Case {
    const char *a;
    const char *b;
    int result;
  } const cases[] = {
      {"x.php", ".php", 1}, {".php", ".php", 1}, {".php", "x.php", 0}, {"x.php", "y.php", 0},
      {"x.php", "", 0},     {"", "", 0},         {nullptr, "a", 0},    {"a", nullptr, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(strstr_rev(c.a, c.b), c.result) << (c.a ? c.a : "(null)") << " / " << (c.b ? c.b : "(null)");
  }
}

TEST(SuspHelpers, PrepareFileName) {
  struct Case {
    const char *in;
    const char *out;
  } const cases[] = {
      {"  wp-config.php  # the config\n", "wp-config.php"},
      {"# only a comment\n", ""},
      {"\t a.php \r\n", "a.php"},
      {"a b.php\n", "a b.php"},
      {"x.php#no blank before", "x.php"},
      {"\v a.php", "\v a.php"},  // only space, tab, CR and LF are trimmed
      {"", ""},
  };
  for (const auto &c : cases) {
    // The function takes a writable buffer, so each case works on its own copy. The returned
    // pointer must be the start of that buffer even after leading blanks are cut, so "\t a.php"
    // has to end up as "a.php" at offset 0.
    std::string line = c.in;
    char *out = prepare_file_name(line.data());
    EXPECT_EQ(out, line.data());
    EXPECT_STREQ(out, c.out) << c.in;
  }
}

// A new line that ends with a kept entry is dropped, while kept entries that end with the new line
// give way to it and it goes to the end. An equal line meets both conditions; the a.php case shows
// that the replacement wins.
TEST_F(SuspList, StagingCases) {
  const std::string long_line = std::string(4095, 'a') + std::string(10, 'b') + ".php\n";
  struct Case {
    const char *name;
    std::string content;
    std::vector<std::string> list;
  } const cases[] = {
      {"longer entry then its suffix", "x.php\n.php\n", {".php"}},
      {"suffix then a longer entry", ".php\nx.php\n", {".php"}},
      {"same entry twice keeps the later place", "a.php\nb.html\na.php\n", {"b.html", "a.php"}},
      {"first entry kept without a dot, later ones dropped", "README\nLICENSE\nc.php\n", {"README", "c.php"}},
      {"blanks and comments", "  wp-config.php  # the config\n# only a comment\n\n   \n", {"wp-config.php"}},
      {"no line feed at the end", "a.php\r\nb.php", {"a.php", "b.php"}},
      {"a line longer than 4095 bytes arrives in pieces", long_line, {std::string(4095, 'a'), "bbbbbbbbbb.php"}},
      {"one entry covers several", "a.php\nb.php\nc.html\n.php\n", {"c.html", ".php"}},
  };
  for (const auto &c : cases) {
    free_susp_list();
    add_susp_file_to_list(write("list", c.content).c_str());
    EXPECT_EQ(staged(), c.list) << c.name;
  }
}

TEST_F(SuspList, FilesMergeUntilCleared) {
  add_susp_file_to_list(write("one", "a.php\nx.inc\n").c_str());
  add_susp_file_to_list(write("two", "b.php\n.inc\n").c_str());
  // The second file's .inc removes x.inc staged by the first, so the suffix rule works across
  // files as well as within one.
  EXPECT_EQ(staged(), (std::vector<std::string>{"a.php", "b.php", ".inc"}));
  add_susp_file_to_list(nullptr);
  add_susp_file_to_list((dir_ + "/missing").c_str());
  EXPECT_EQ(staged().size(), 3u);
  free_susp_list();
  EXPECT_EQ(susp_list_first(), nullptr);
  // Clearing a list that is already empty has to be harmless, as SetUp also relies on it.
  free_susp_list();
}

TEST_F(SuspList, FileToSetInHeapAndRegion) {
  const vesk_test::Region block(1 << 16);
  const std::string path = write("exclude_files_list", "b.php\n/var/www/x.php\n.inc\na.php\n\xe9.php\n");
  for (void *region : {static_cast<void *>(nullptr), block.get()}) {
    RevOrderedSet s{};
    ASSERT_EQ(read_rev_ordered_set_from_file(path.c_str(), &s, region), 0);
    EXPECT_EQ(susp_list_first(), nullptr);  // cleared afterwards
    EXPECT_EQ(vesk::by_value(s.region), region);
    EXPECT_EQ(vesk::by_value(s.capacity), 5u);
    EXPECT_EQ(vesk::by_value(s.count), 5u);
    std::vector<std::string> items;
    for (uint32_t i = 0; i < s.count; ++i) items.emplace_back(vesk_rev_ordered_set_item(&s, i));
    // Entries are stored reversed and sorted by signed bytes: 0xE9 counts as -23 and so comes
    // before 'a', which is 97.
    EXPECT_EQ(items, (std::vector<std::string>{"cni.", "php.\xe9", "php.a", "php.b", "php.x/www/rav/"}));
    // The path is 10 bytes long and ends with a.php, stored as "php.a" at index 2, which is the
    // value returned.
    EXPECT_EQ(vesk_rev_ordered_find_partial(&s, "/srv/a.php", 10), 2);
    vesk_deallocated_rev_ordered_set(&s);
  }
}

TEST_F(SuspList, EmptyOrMissingFileLeavesSetUntouched) {
  RevOrderedSet s;
  // A non-zero fill makes any write to the set visible, even one that only zeroes a field.
  std::memset(&s, 0x5A, sizeof s);
  const RevOrderedSet pattern = s;
  for (const std::string &path : {dir_ + "/missing", write("empty", "# nothing\n\n")}) {
    add_susp_file_to_list(write("stale", "stale.php\n").c_str());  // cleared before reading
    EXPECT_EQ(read_rev_ordered_set_from_file(path.c_str(), &s, nullptr), 0);
    EXPECT_EQ(std::memcmp(&s, &pattern, sizeof s), 0) << path;
    EXPECT_EQ(susp_list_first(), nullptr);
  }
  // The last read left the list empty, so building straight from it must also return 0 and write
  // nothing. A return of 0 therefore does not tell a caller that a set was built.
  EXPECT_EQ(read_rev_ordered_set_from_list(&s, nullptr), 0);
  EXPECT_EQ(std::memcmp(&s, &pattern, sizeof s), 0);
}

TEST_F(SuspList, ListSetFailsWhenRegionIsTooSmall) {
  const vesk_test::Region block(100);
  RevOrderedSet s{};
  add_susp_file_to_list(write("list", "a.php\nb.php\nc.php\nd.php\ne.php\n").c_str());
  EXPECT_EQ(read_rev_ordered_set_from_list(&s, block.get()), -1);
  EXPECT_EQ(vesk::by_value(s.items), nullptr);  // the set is left as it was
  EXPECT_EQ(vesk::by_value(s.capacity), 0u);
}

}  // namespace
