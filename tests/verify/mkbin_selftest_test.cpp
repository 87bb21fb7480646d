// The self-test as `mkbin` runs it: sources that the builder accepts but whose restored
// storage disagrees with them never replace ".rules". The temporary image stays for
// inspection, the old image keeps every byte, and the exit status is 255.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "open_counter.h"
#include "rules_sources.h"
#include "verify_support.h"

using verify_test::copy_sources;
using verify_test::edit_file;
using vesk_test::run_tool;
using vesk_test::TempDir;

namespace {

using vesk_test::MINIMAL_RULES;
constexpr const char *ONE_GROUP =
    "rules_group:\n  - group:\n      group_id: 1\n      group_name: g\n      enabled: yes\n";

// A rules file with the three required functions, one group and one rule made of body.
std::string with_rule(const std::string &body) {
  return std::string(MINIMAL_RULES) + ONE_GROUP + "rules:\n  - rule:\n      id: 7\n      group_id: 1\n" + body;
}

struct SourcesCase {
  const char *name;
  std::vector<std::pair<const char *, std::string>> files;
  const char *expected_err;  // empty: the build passes
};

// Builds a good image first, then the case's sources over it.
void expect_case(const SourcesCase &c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  dir.write("rules.yaml", MINIMAL_RULES);
  auto first = run_tool(dir.path, {"mkbin"});
  ASSERT_EQ(first.status, 0) << first.err << first.out;
  const std::string old_image = dir.read(".rules");

  for (const auto &[name, content] : c.files) dir.write(name, content);
  auto r = run_tool(dir.path, {"mkbin"});
  if (!*c.expected_err) {
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(dir.exists(".rules.raw"));
    return;
  }
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.expected_err) << r.err;
  EXPECT_EQ(r.out, "");
  // The image that failed its check does not stay, not even under its temporary name.
  EXPECT_FALSE(dir.exists(".rules.raw"));
  EXPECT_EQ(dir.read(".rules"), old_image);
}

TEST(MkbinSelfTest, SamplesRunAnchoredAgainstTheStoredPattern) {
  const std::vector<SourcesCase> cases = {
      // The stored pattern is "^eval|system": its second branch is anchored only by the
      // matching options.
      {"sample that matches only later in the text",
       {{"rules.yaml", with_rule("      detection: \"r:eval|system\"\n      check_right: \"echo system\"\n")}},
       "[0037] Something wrong with yaml paser. Can't find echo system\n"},
      {"samples that match at the start or not at all",
       {{"rules.yaml", with_rule("      detection: \"r:eval|system\"\n      check_right: \"system(1)\"\n"
                                 "      check_wrong: \"echo system\"\n")}},
       ""},
      // Ten groups and the whole match need 33 integers; the match result is then 0.
      {"ten capturing groups",
       {{"rules.yaml", with_rule("      detection: \"r:(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\"\n"
                                 "      check_right: \"abcdefghij\"\n")}},
       "[0037] Something wrong with yaml paser. Can't find abcdefghij\n"},
      {"nine capturing groups",
       {{"rules.yaml",
         with_rule("      detection: \"r:(a)(b)(c)(d)(e)(f)(g)(h)(i)\"\n      check_right: \"abcdefghi\"\n")}},
       ""},
      {"pattern that does not compile, right sample",
       {{"rules.yaml", with_rule("      detection: \"r:(unclosed\"\n      check_right: \"(unclosed\"\n")}},
       "[0037] Something wrong with yaml paser. Can't find (unclosed\n"},
      {"pattern that does not compile, wrong sample",
       {{"rules.yaml", with_rule("      detection: \"r:(unclosed\"\n      check_wrong: \"x\"\n")}},
       "[0039] Something wrong with yaml paser. Can't find x\n"},
      {"pattern that does not compile, no sample",
       {{"rules.yaml", with_rule("      detection: \"r:(unclosed\"\n")}},
       ""},
      {"wrong sample that matches",
       {{"rules.yaml", with_rule("      detection: \"cat\"\n      check_wrong: \"cat /etc/passwd\"\n")}},
       "[0039] Something wrong with yaml paser. Can't find cat /etc/passwd\n"},
  };
  for (const SourcesCase &c : cases) expect_case(c);
}

TEST(MkbinSelfTest, SourcesTheReadersAcceptButTheChecksRefuse) {
  const std::vector<SourcesCase> cases = {
      {"no system",
       {{"rules.yaml", "preffix:\n  - E: [exec]\n  - I: [include]\n  - F: [fopen]\n"}},
       "[0145] Something wrong in STRING PREPARE_exec\n"},
      {"no include",
       {{"rules.yaml", "preffix:\n  - E: [system]\n  - F: [fopen]\n"}},
       "[0146] Something wrong in STRING PREPARE_url\n"},
      {"no fopen",
       {{"rules.yaml", "preffix:\n  - E: [system]\n  - I: [include]\n"}},
       "[0147] Something wrong in STRING PREPARE_file\n"},
      {"RCE line with one bar",
       {{"rce_patterns_list", "eval|eval\\(\n"}},
       "[0138] Something wrong on rce checking eval|eval\\(\n"},
      {"RCE line without a bar",
       {{"rce_patterns_list", "eval\\(\n"}},
       "[0137] Something wrong on rce checking eval\\(\n"},
      {"empty function list",
       {{"rules.yaml", with_rule("      funcname: \"\"\n")}},
       "[0062] Something wrong with yaml paser. No functions for string  for 7\n"},
      // Both modes write one field, so the later key decides what is stored.
      {"check_block and then check_block_excl",
       {{"rules.yaml", with_rule("      check_block: \"yes\"\n      check_block_excl: \"yes\"\n")}},
       "[0066] Something wrong with yaml paser. Can't find check_blocked yes. For id 7\n"},
      {"two rules with one id",
       {{"rules.yaml", with_rule("      description: first\n  - rule:\n      id: 7\n      group_id: 1\n"
                                 "      description: second\n")}},
       "[0033] Something wrong with yaml paser. Can't find second\n"},
      {"parameter line for a function that is not intercepted",
       {{"params_pattern_list", "nosuch: black_urls_list\n"}},
       "[0134] Something wrong on params checking nosuch\n"},
      // The reader keeps 32 bits of an id with their sign; larger and negative ids would be
      // stored as other numbers.
      {"an id above the signed 32-bit range",
       {{"rules.yaml",
         std::string(MINIMAL_RULES) + ONE_GROUP + "rules:\n  - rule:\n      id: 3000000000\n      group_id: 1\n"}},
       "[0030] Something wrong with yaml paser. Error with rule id 3000000000\n"},
      {"a negative id",
       {{"rules.yaml",
         std::string(MINIMAL_RULES) + ONE_GROUP + "rules:\n  - rule:\n      id: -5\n      group_id: 1\n"}},
       "[0030] Something wrong with yaml paser. Error with rule id -5\n"},
  };
  for (const SourcesCase &c : cases) expect_case(c);
}

// A name listed again where the reader keeps one listing: the check compares the listing
// the reader kept (the first function listing, the last parameter line), so these build.
TEST(MkbinSelfTest, RepeatedListingsAreCheckedAsTheReaderKeptThem) {
  const std::vector<SourcesCase> cases = {
      {"a function under two prefixes", {{"rules.yaml", std::string(MINIMAL_RULES) + "  - D: [system, fopen]\n"}}, ""},
      {"a function in two groups of different initials",
       {{"rules.yaml", std::string(MINIMAL_RULES) + "groups:\n  - shell: [system]\n  - files: [system, fopen]\n"}},
       ""},
      {"two parameter lines for one function",
       {{"params_pattern_list", "system: rce_patterns_list\nfopen: black_urls_list\nsystem: black_urls_list\n"}},
       ""},
  };
  for (const SourcesCase &c : cases) expect_case(c);
}

// A missing function is reported with the whole table, one line per stored function.
TEST(MkbinSelfTest, MissingFunctionShowsTheTable) {
  TempDir dir;
  dir.write("rules.yaml", "preffix:\n  - E: [exec, passthru]\n  - I: [include]\n  - F: [fopen]\n");
  auto r = run_tool(dir.path, {"mkbin"});
  EXPECT_EQ(r.status, 255);
  std::vector<std::string> lines;
  for (size_t at = 0, end; at < r.err.size(); at = end + 1) {
    end = r.err.find('\n', at);
    if (end == std::string::npos) end = r.err.size();
    lines.push_back(r.err.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 5u) << r.err;
  EXPECT_EQ(lines[0], "[0145] Something wrong in STRING PREPARE_exec");
  std::vector<std::string> entries(lines.begin() + 1, lines.end());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"Array --exec-- --> --Es0--", "Array --fopen-- --> --Fs0--",
                                               "Array --include-- --> --Is0--", "Array --passthru-- --> --Es0--"}));
  EXPECT_FALSE(dir.exists(".rules.raw"));
  EXPECT_FALSE(dir.exists(".rules"));
}

// However many rules name the same danger-file lists, each build merges them once and the
// check once: four rules, two distinct values, two builds (the measuring build is the
// first) and the self-test.
TEST(MkbinSelfTest, EachDistinctDangerListValueIsReadOncePerBuildAndCheck) {
  TempDir dir;
  std::string rules = std::string(MINIMAL_RULES) + ONE_GROUP + "rules:\n";
  for (const char *value : {"web", "web", "web, other", "web"})
    rules += std::string("  - rule:\n      id: ") + std::to_string(rules.size()) +
             "\n      group_id: 1\n      danger_files: " + value + "\n";
  dir.write("rules.yaml", rules);
  dir.write("suspicious_files_list.web", "x.php\n.phtml\n");
  dir.write("suspicious_files_list.other", "a.php\n");
  vesk_test::OpenCounter web(dir / "suspicious_files_list.web"), other(dir / "suspicious_files_list.other");
  auto r = run_tool(dir.path, {"mkbin"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(web.count(), 2 * 3);
  EXPECT_EQ(other.count(), 1 * 3);
}

// Every reader of the builds and of the self-test takes "rules.yaml" from one scan, and so
// do the two readers of mksbins.
TEST(MkbinSelfTest, TheRulesFileIsReadOncePerCommand) {
  for (const std::vector<std::string> &command : {std::vector<std::string>{"mkbin"}, {"mksbins", "rules.yaml"}}) {
    TempDir dir;
    copy_sources(dir.path);
    vesk_test::OpenCounter rules(dir / "rules.yaml");
    auto r = run_tool(dir.path, command);
    EXPECT_EQ(r.status, 0) << command[0] << ": " << r.err << r.out;
    EXPECT_EQ(rules.count(), 1) << command[0];
  }
}

TEST(MkbinSelfTest, SharedSourcesBuild) {
  TempDir dir;
  copy_sources(dir.path);
  auto r = run_tool(dir.path, {"mkbin"});
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(dir.exists(".rules"));
  EXPECT_FALSE(dir.exists(".rules.raw"));
}

// `test` on a memory-map dump runs the same checks without a region: the sources changed
// after the dump was made are found, except in the tables only the readers compare.
TEST(MkbinSelfTest, DumpTestComparesTheSources) {
  TempDir dir;
  copy_sources(dir.path);
  ASSERT_EQ(run_tool(dir.path, {"mkbin"}).status, 0);
  auto dump = run_tool(dir.path, {"mkdump", ".rules", ".rulesdump"});
  ASSERT_EQ(dump.status, 0) << dump.out << dump.err;

  auto same = run_tool(dir.path, {"test", ".rulesdump"});
  EXPECT_EQ(same.status, 0) << same.out << same.err;

  ASSERT_TRUE(edit_file(dir.path, "rules.yaml", "- file_funcs:", "- exec_more:"));
  auto groups = run_tool(dir.path, {"test", ".rulesdump"});
  EXPECT_EQ(groups.status, 0) << groups.out << groups.err;

  ASSERT_TRUE(edit_file(dir.path, "rules.yaml", "action: BLOCK", "action: KILL"));
  auto action = run_tool(dir.path, {"test", ".rulesdump"});
  EXPECT_EQ(action.status, 255);
  EXPECT_EQ(action.err, "[0060] Something wrong with yaml paser. Incorrect action KILL for 101. Should be KILL\n");
}

}  // namespace
