// The plain list sources ("black_urls_list", "params_pattern_list", "rce_patterns_list"),
// each read into a storage built in this process and checked on the restored image. Built
// here rather than with `mkbin` because several of these lines are ones that the tool's
// restore self-test refuses on purpose (RCE lines without two bars, a leading tab).
#include <gtest/gtest.h>
#include <pcre.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "list_files.h"
#include "tables_fixture.h"

using vesk_test::RestoredStorage;
using vesk_test::TempDir;

namespace {

TEST(BlackUrlList, LinesAreTrimmedAndStoredOnce) {
  TempDir dir;
  const std::string long_line(5000, 'a');
  dir.write("black_urls_list",
            "   bad-entry  \r\n"  // leading blanks and trailing blanks and CR go
            "      \n"            // blank: nothing
            "x\n"                 // one character
            "\tleading-tab\n"     // only blanks are dropped at the start
            "#not-a-comment x\n"  // no comment syntax
            "dup.example\n"
            "dup.example\n"
            "trailing-tab\t\t\n"
            "before-long-line\n" +
                long_line);  // the last line has no line feed
  const std::string path = (dir / "black_urls_list").string();
  RestoredStorage r;
  ASSERT_TRUE(vesk_test::build_in_process(
      dir, [&](void *region, GlobalData *g) { read_file_from_map(path.c_str(), &g->black_urls, region); }, r));

  // A line longer than the 4095 bytes of the line buffer arrives in two pieces.
  const std::set<std::string> expected = {"bad-entry",          "x",
                                          "\tleading-tab",      "#not-a-comment x",
                                          "dup.example",        "trailing-tab",
                                          "before-long-line",   std::string(4095, 'a'),
                                          std::string(905, 'a')};
  auto keys = vesk_test::keys_of(r.global->black_urls);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), expected);
  EXPECT_EQ(keys.size(), expected.size());
  for (const std::string &k : expected) {
    int32_t v = 0;
    ASSERT_TRUE(vesk_test::int_value(r.global->black_urls, k.c_str(), &v)) << k;
    EXPECT_EQ(v, 1) << k;
  }
}

TEST(ListFiles, MissingFilesLeaveTheTablesEmpty) {
  TempDir dir;
  const std::string missing = (dir / "absent").string();
  RestoredStorage r;
  ASSERT_TRUE(vesk_test::build_in_process(
      dir,
      [&](void *region, GlobalData *g) {
        read_file_from_map(missing.c_str(), &g->black_urls, region);
        read_file_params_from_map(missing.c_str(), &g->transformators, region);
        g->rce_patterns = read_file_from_storage(missing.c_str(), region);
        read_file_from_map(nullptr, &g->black_urls, region);
      },
      r));
  const auto *bytes = reinterpret_cast<const unsigned char *>(r.global);
  for (size_t i = 0; i < sizeof(GlobalData); ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

TEST(ParamsPatternList, FlagDigitsOfKnownFunctions) {
  TempDir dir;
  dir.write("params_pattern_list",
            "a1: log_check_list, black_urls_list\n"                                            // 10 -> ':'
            "a2 suspicious_files_list\n"                                                       // blank separator
            "a3:\n"                                                                            // no flag words
            "a4\n"                                                                             // no separator
            "a5:\tblack_urls_list\n"                                                           // tab joins the word
            "\ta6: black_urls_list\n"                                                          // tab joins the name
            "system: black_urls_list, rce_patterns_list\n"                                     // 6
            "a7: rce_patterns_list,rce_patterns_list  rce_patterns_list\n"                     // repeated: once
            "  a8:suspicious_files_list,log_check_list,black_urls_list,rce_patterns_list\r\n"  // 15 -> '?'
            "a9: Black_urls_list unknown_list\n"                                               // no exact word
            "not_stored: rce_patterns_list\n");                                                // not in the table
  const std::string path = (dir / "params_pattern_list").string();
  const std::vector<std::string> names = {"a1", "a2", "a3", "a4", "a5", "a6", "system", "a7", "a8", "a9"};
  RestoredStorage r;
  ASSERT_TRUE(vesk_test::build_in_process(
      dir,
      [&](void *region, GlobalData *g) {
        for (const std::string &n : names) brp_map_set_(region, &g->transformators, n.c_str(), "Xs0", 4);
        read_file_params_from_map(path.c_str(), &g->transformators, region);
      },
      r));
  struct Case {
    const char *name;
    const char *code;
  };
  const Case cases[] = {{"a1", "Xs:"}, {"a2", "Xs1"},     {"a3", "Xs0"}, {"a4", "Xs0"}, {"a5", "Xs0"},
                        {"a6", "Xs0"}, {"system", "Xs6"}, {"a7", "Xs4"}, {"a8", "Xs?"}, {"a9", "Xs0"}};
  for (const Case &c : cases) {
    const char *code = vesk_test::text_value(r.global->transformators, c.name);
    ASSERT_NE(code, nullptr) << c.name;
    EXPECT_STREQ(code, c.code) << c.name;
  }
  EXPECT_EQ(vesk::by_value(r.global->transformators.node_count), names.size());
  EXPECT_EQ(vesk_test::text_value(r.global->transformators, "not_stored"), nullptr);
}

// Runs a stored pattern the way the module does: anchored, start optimisations off, with its
// study block. Both blocks are copied to aligned memory first; in the region they may sit
// at any address.
int run_stored(const RcePattern &p, const char *subject) {
  std::vector<unsigned char> code(p.code, p.code + p.code_size);
  pcre_extra extra{};
  if (p.study) std::memcpy(&extra, p.study, std::min<size_t>(vesk::by_value(p.study_size), sizeof extra));
  int ovector[30];
  return pcre_exec(reinterpret_cast<const pcre *>(code.data()), p.study ? &extra : nullptr, subject,
                   static_cast<int>(std::strlen(subject)), 0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ovector, 30);
}

TEST(RcePatternList, ModesBarsAndBrokenPatterns) {
  TempDir dir;
  dir.write("rce_patterns_list",
            "\n"  // a blank line first does not end the list
            "x|log|eval\\(\n"
            "x|block|eval\\(\n"
            "   wget\\s+http  \r\n"  // no bar: the whole trimmed line
            "a|b\n"                  // one bar: the whole line
            "bad(unbalanced\n"       // does not compile, stays in the list
            "y|log|after|bar\n"      // the pattern keeps further bars
            "  \t\n");
  const std::string path = (dir / "rce_patterns_list").string();
  RestoredStorage r;
  ASSERT_TRUE(vesk_test::build_in_process(
      dir, [&](void *region, GlobalData *g) { g->rce_patterns = read_file_from_storage(path.c_str(), region); }, r));

  struct Expected {
    const char *pattern;
    int32_t log_mode;
    int32_t status;
    const char *matching;  // a subject the stored pattern must match
  };
  const Expected expected[] = {
      {"eval\\(", 1, 1, "eval(base64)"},        {"eval\\(", 0, 1, "eval("},
      {"wget\\s+http", 0, 1, "wget  http://x"}, {"a|b", 0, 1, "b"},
      {"bad(unbalanced", 0, -1, nullptr},       {"after|bar", 1, 1, "bar"},
  };
  const RcePattern *p = r.global->rce_patterns;
  for (const Expected &e : expected) {
    ASSERT_NE(p, nullptr) << e.pattern;
    EXPECT_STREQ(p->pattern, e.pattern);
    EXPECT_EQ(vesk::by_value(p->log_mode), e.log_mode) << e.pattern;
    EXPECT_EQ(vesk::by_value(p->status), e.status) << e.pattern;
    if (e.status == 1) {
      EXPECT_NE(vesk::by_value(p->code), nullptr);
      EXPECT_GT(vesk::by_value(p->code_size), 0u);
      // The study block is the head of the study record: its flag word comes first.
      ASSERT_NE(vesk::by_value(p->study), nullptr);
      EXPECT_EQ(vesk::load<unsigned long>(p->study), static_cast<unsigned long>(PCRE_EXTRA_STUDY_DATA));
      EXPECT_GT(run_stored(*p, e.matching), 0) << e.pattern;
      EXPECT_LT(run_stored(*p, "zzz"), 0) << e.pattern;
    } else {
      EXPECT_EQ(vesk::by_value(p->code), nullptr);
      EXPECT_EQ(vesk::by_value(p->code_size), 0u);
      EXPECT_EQ(vesk::by_value(p->study), nullptr);
      EXPECT_EQ(vesk::by_value(p->study_size), 0u);
    }
    p = p->next;
  }
  EXPECT_EQ(p, nullptr);
}

}  // namespace
