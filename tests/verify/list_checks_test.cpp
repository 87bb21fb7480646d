// The list checks against tables stored by the list readers themselves: a line passes
// exactly when the reader stored it, whatever white space the reader kept, and every
// disagreement ends the process with its own message.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "list_checks.h"
#include "list_files.h"
#include "str_map.h"
#include "susp_list.h"
#include "test_region.h"
#include "verify_support.h"

using vesk_test::Region;
using vesk_test::run_child;
using vesk_test::TempDir;

namespace {

// Sources as stored by the reader, then (possibly different) sources as checked.
struct ListCase {
  const char *name;
  const char *stored;   // null: no file when the table is built
  const char *checked;  // null: no file when the check runs
  const char *expected_err;
};

void write_or_remove(const TempDir &dir, const std::string &file, const char *content) {
  if (content)
    dir.write(file, content);
  else
    std::filesystem::remove(dir / file);
}

template <class Build, class Check>
void run_cases(const std::vector<ListCase> &cases, const std::string &file, Build build, Check check) {
  for (const ListCase &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Region region;
    write_or_remove(dir, file, c.stored);
    auto table = build(dir, region.get());
    write_or_remove(dir, file, c.checked);
    auto r = run_child(dir.path, [&] { check(table); });
    EXPECT_EQ(r.err, c.expected_err);
    EXPECT_EQ(r.status, c.expected_err[0] ? 255 : 0);
  }
}

std::string in_dir(const TempDir &dir, const char *file) { return (dir / file).string(); }

TEST(ListChecks, BlackUrls) {
  // Read in pieces of 4095 bytes, the first of them as long as the read buffer allows.
  const std::string long_line = std::string(5000, 'u') + "\n";
  const std::vector<ListCase> cases = {
      {"missing file", nullptr, nullptr, ""},
      {"blank line between two entries", "a.example\n\nb.example\n", "a.example\n\nb.example\n", ""},
      {"blanks and line end around an entry", "   bad-entry  \r\n", "   bad-entry  \r\n", ""},
      // The reader keeps these characters, so the check must look the entry up with them.
      {"leading tab", "\tlead.example\n", "\tlead.example\n", ""},
      {"trailing vertical tab", "vt.example\v\n", "vt.example\v\n", ""},
      {"a comment sign is part of the entry", "x.example # note\n", "x.example # note\n", ""},
      {"line added after the build", "a.example\n", "a.example\nc.example\n",
       "[0132] Something wrong on finding of c.example, filename: 'black_urls_list'\n"},
      {"probe answered", "a\na1______1\n", "a\n",
       "[0133] Something wrong on finding of a1______1(should be absent), filename: 'black_urls_list'\n"},
      {"a line longer than a read piece", long_line.c_str(), long_line.c_str(), ""},
  };
  run_cases(
      cases, "black_urls_list",
      [](const TempDir &dir, void *region) {
        auto map = std::make_shared<MapRecord>();
        read_file_from_map(in_dir(dir, "black_urls_list").c_str(), map.get(), region);
        return map;
      },
      [](const std::shared_ptr<MapRecord> &map) { check_file("black_urls_list", map.get()); });
}

// The RCE list as its reader stores it, then checked.
void run_rce_cases(const std::vector<ListCase> &cases) {
  run_cases(
      cases, "rce_patterns_list",
      [](const TempDir &dir, void *region) {
        return read_file_from_storage(in_dir(dir, "rce_patterns_list").c_str(), region);
      },
      [](const RcePattern *first) { check_file_rce("rce_patterns_list", first); });
}

TEST(ListChecks, RcePatterns) {
  const std::vector<ListCase> cases = {
      {"missing file", nullptr, nullptr, ""},
      {"log and block modes, blank lines", "\n  \nx|log|eval\\(\nx|block|eval\\(\n",
       "\n  \nx|log|eval\\(\nx|block|eval\\(\n", ""},
      {"further bars belong to the pattern", "x|log|a|b\n", "x|log|a|b\n", ""},
      {"trailing vertical tab", "x|log|p\v\n", "x|log|p\v\n", ""},
      {"pattern that does not compile", "x|block|eval(\n", "x|block|eval(\n", ""},
      {"mode changed after the build", "x|block|eval\n", "x|log|eval\n",
       "[0139] Something wrong on rce checking x|log|eval\n\n"},
      {"pattern changed after the build", "x|log|eval\n", "x|log|exec\n",
       "[0139] Something wrong on rce checking x|log|exec\n\n"},
      // The reader accepts these lines; the check refuses them.
      {"one bar", "a|b\n", "a|b\n", "[0138] Something wrong on rce checking a|b\n\n"},
      {"no bar", "plain\n", "plain\n", "[0137] Something wrong on rce checking plain\n\n"},
      {"last line without line feed", "plain", "plain", "[0137] Something wrong on rce checking plain\n"},
  };
  run_rce_cases(cases);
}

// Each line is looked up among all stored records, whatever the order of the two lists and
// however many records share its pattern.
TEST(ListChecks, RceLinesFindTheirRecordInAnyOrder) {
  const std::vector<ListCase> cases = {
      {"lines in another order than the records", "x|log|a\nx|block|b\nx|log|c\n", "x|log|c\nx|block|b\nx|log|a\n", ""},
      {"one pattern in both modes", "x|block|p\nx|log|p\n", "x|log|p\nx|block|p\nx|log|p\n", ""},
      {"the mode belongs to the match", "x|log|p\nx|block|q\n", "x|block|q\nx|block|p\n",
       "[0139] Something wrong on rce checking x|block|p\n\n"},
      {"a record passed over for an earlier line", "x|log|a\nx|log|b\n", "x|log|b\nx|log|a\nx|log|c\n",
       "[0139] Something wrong on rce checking x|log|c\n\n"},
  };
  run_rce_cases(cases);
}

TEST(ListChecks, ParameterFlags) {
  const std::vector<ListCase> cases = {
      {"missing file", nullptr, nullptr, ""},
      {"colon and comma separated", "system: black_urls_list, rce_patterns_list\n",
       "system: black_urls_list, rce_patterns_list\n", ""},
      {"sum above nine", "exec: log_check_list, black_urls_list\n", "exec: log_check_list, black_urls_list\n", ""},
      {"blank as separator", "fopen suspicious_files_list\n", "fopen suspicious_files_list\n", ""},
      {"only unknown words", "system: other, words\n", "system: other, words\n", ""},
      {"no separator after the name", "system\n", "system\n", ""},
      {"tab is no separator", "system:\tblack_urls_list\n", "system:\tblack_urls_list\n", ""},
      {"flags changed after the build", "system: black_urls_list, rce_patterns_list\n", "system: black_urls_list\n",
       "[0135] Something wrong on params value checking system\n"},
      {"function the table does not hold", "nosuch: rce_patterns_list\n", "nosuch: rce_patterns_list\n",
       "[0134] Something wrong on params checking nosuch\n"},
      // The reader rewrites the digit for every line with flags: the last one stays.
      {"a later line for the function decides", "exec: rce_patterns_list\nexec: black_urls_list\nexec: other\n",
       "exec: rce_patterns_list\nexec: black_urls_list\nexec: other\n", ""},
      {"the line that decided removed", "exec: rce_patterns_list\nexec: black_urls_list\n", "exec: rce_patterns_list\n",
       "[0135] Something wrong on params value checking exec\n"},
  };
  run_cases(
      cases, "params_pattern_list",
      [](const TempDir &dir, void *region) {
        auto map = std::make_shared<MapRecord>();
        for (const char *name : {"system", "exec", "fopen"}) {
          const char code[] = {static_cast<char>(std::toupper(name[0])), 's', '0', '\0'};
          brp_map_set_(region, map.get(), name, code, sizeof code);
        }
        read_file_params_from_map(in_dir(dir, "params_pattern_list").c_str(), map.get(), region);
        return map;
      },
      [](const std::shared_ptr<MapRecord> &map) { check_file_param("params_pattern_list", map.get()); });
}

TEST(ListChecks, ParameterLineStopsAtItsLength) {
  MapRecord map{};
  map_set_(&map, "system", "Es2", 4);
  // Only the first 23 characters belong to the line: the flag word after them is not read.
  char line[] = "system: black_urls_list, rce_patterns_list";
  auto r = run_child(".", [&] { check_param(line, 23, &map); });
  EXPECT_EQ(r.status, 0) << r.err;
  map_deinit_(&map);
}

TEST(ListChecks, ExcludeFiles) {
  const std::string piece_long = std::string(4091, 'a') + ".php\n";
  const std::vector<ListCase> cases = {
      {"missing file", nullptr, nullptr, ""},
      {"comments, blanks and covered entries", "  wp-config.php  # local\n# only a comment\nx.php\n.php\nREADME\n",
       "  wp-config.php  # local\n# only a comment\nx.php\n.php\nREADME\n", ""},
      {"line added after the build", "a.php\n", "a.php\nb.html\n", "[0130] Something wrong on finding of b.html\n"},
      {"probe answered", "a.php\na.php1______1\n", "a.php\n",
       "[0131] Something wrong on finding of a.php1______1(should be absent)\n"},
      {"an entry as long as a read piece", piece_long.c_str(), piece_long.c_str(), ""},
  };
  run_cases(
      cases, "exclude_files_list",
      [](const TempDir &dir, void *region) {
        auto set = std::make_shared<RevOrderedSet>();
        read_rev_ordered_set_from_file(in_dir(dir, "exclude_files_list").c_str(), set.get(), region);
        return set;
      },
      [](const std::shared_ptr<RevOrderedSet> &set) { check_file_rev_ordered_set("exclude_files_list", set.get()); });
}

// A rule's danger lists are merged into one set; an entry of the first list that the
// second covers is not stored, and must not be looked for.
TEST(ListChecks, DangerListsAreCheckedMerged) {
  TempDir dir;
  dir.write("suspicious_files_list.a", "shell.php\nbackdoor.phtml\n");
  dir.write("suspicious_files_list.b", ".php\n");
  Region region;
  RevOrderedSet set{};
  free_susp_list();
  add_susp_file_to_list(in_dir(dir, "suspicious_files_list.a").c_str());
  add_susp_file_to_list(in_dir(dir, "suspicious_files_list.b").c_str());
  read_rev_ordered_set_from_list(&set, region.get());
  free_susp_list();

  const char *const both[] = {"suspicious_files_list.a", "suspicious_files_list.missing", "suspicious_files_list.b"};
  auto merged = run_child(dir.path, [&] { check_files_rev_ordered_set(both, &set); });
  EXPECT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(merged.err, "");

  auto alone = run_child(dir.path, [&] { check_file_rev_ordered_set("suspicious_files_list.a", &set); });
  EXPECT_EQ(alone.status, 255);
  EXPECT_EQ(alone.err, "[0130] Something wrong on finding of shell.php\n");
}

}  // namespace
