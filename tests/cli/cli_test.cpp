// The command line: dispatch, usage text, the mkbin pipeline's file handling, and the
// builder's shared number and text helpers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "builder_helpers.h"
#include "rules_sources.h"
#include "tool_runner.h"

using vesk_test::run_in;
using vesk_test::run_tool;
using vesk_test::TempDir;

namespace {

// The smallest sources that pass the restore self-test: the three sentinel functions.
using vesk_test::MINIMAL_RULES;

// Builds the expected text by putting the program name in place of each %s, so with "make-storage"
// the first entry reads "make-storage mkbin".
std::string usage_for(const std::string &name) {
  std::string text =
      "Usage:\n  %s mkbin\n\tcreate .rules file from sources\n  %s mkdump binfile dumpfile\n\tcreate dump for mmap "
      "from the preivous step .rules file\n  %s qtest dumpfile\n\tdumpfile quicktest\n  %s test dumpfile\n\tdumpfile "
      "more thourough integrity test\n  %s rwldump rules_whitelist_file\n\tdump rules whitelist file (v3, v4) content "
      "as yaml\n  %s mksbins rulesfile\n       create per script rules files";
  // Each search starts again from the beginning of the text, so the loop ends only when the name
  // itself holds no "%s".
  for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, name);
  return text;
}

TEST(CommandLine, UsageWhenNoCommandMatches) {
  TempDir dir;
  // Covers no arguments, an unknown word, a known command in the wrong case, and commands given
  // too few operands. All of them must end in the usage text with status 0.
  const std::vector<std::vector<std::string>> cases = {{},        {"bogus"}, {"MKBIN"},   {"mkdump", "only-one"},
                                                       {"qtest"}, {"test"},  {"rwldump"}, {"mksbins"}};
  for (const auto &args : cases) {
    auto r = run_tool(dir.path, args);
    EXPECT_EQ(r.status, 0) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(r.out, usage_for("make-storage")) << (args.empty() ? "(none)" : args[0]);
    EXPECT_FALSE(dir.exists(".rules"));
  }
}

TEST(CommandLine, UsageShowsOnlyTheLastPathComponent) {
  TempDir dir;
  auto r = run_in(dir.path, VESK_TOOL_PATH, {}, "/some/where/deep/vesk-builder");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, usage_for("vesk-builder"));
  EXPECT_NE(r.out.back(), '\n');
}

TEST(Mkbin, ExtraArgumentsAreIgnored) {
  TempDir dir;
  dir.write("rules.yaml", MINIMAL_RULES);
  auto r = run_tool(dir.path, {"mkbin", "extra", "arguments"});
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_TRUE(dir.exists(".rules"));
  // The image is built under the name .rules.raw and then renamed, so the raw name must be gone
  // after success.
  EXPECT_FALSE(dir.exists(".rules.raw"));
  EXPECT_EQ(std::filesystem::status(dir / ".rules").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  // The cast keeps the comparison independent of whether char is signed. On an empty file at(0)
  // throws, which gtest reports as a failure.
  EXPECT_EQ(static_cast<unsigned char>(dir.read(".rules").at(0)), 28);
}

TEST(Mkbin, RenameOntoNonEmptyDirectoryFails) {
  TempDir dir;
  dir.write("rules.yaml", MINIMAL_RULES);
  std::filesystem::create_directory(dir / ".rules");
  dir.write(".rules/keep", "x");
  auto r = run_tool(dir.path, {"mkbin"});
  EXPECT_EQ(r.status, 255);
  // The number and text come from this machine's errno tables, so the test does not fix one
  // platform's values.
  std::string expected = std::string("[0202] Can't rename .rules.raw to .rules (Errno:") + std::to_string(EISDIR) +
                         ", " + std::strerror(EISDIR) + ")\n";
  EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
  // A failed command leaves no temporary file behind.
  EXPECT_FALSE(dir.exists(".rules.raw"));
  EXPECT_TRUE(dir.exists(".rules/keep"));
}

TEST(Mkbin, FailingChildLeavesTheOldImageAlone) {
  TempDir dir;
  dir.write("rules.yaml", MINIMAL_RULES);
  dir.write(".rules", "previous image bytes");
  // The child cannot create its image when a directory holds the name.
  std::filesystem::create_directory(dir / ".rules.raw");
  auto r = run_tool(dir.path, {"mkbin"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("[0156] Something wrong on bin creation\n"), std::string::npos) << r.err;
  // The 0156 message is looked for in the error stream, while standard output must hold exactly
  // the child's exit code line and nothing else.
  EXPECT_EQ(r.out, "[0157] Child exited with code 255\n");
  EXPECT_EQ(dir.read(".rules"), "previous image bytes");
}

TEST(BuilderHelpers, ParseNumbers) {
  struct Case {
    const char *text;
    bool ok;
    int64_t value;
  };
  // The prefix picks the base: 0x10 is 16 and 010 is octal 8. Leading blanks and a sign are
  // accepted; trailing letters, empty text and values beyond int64_t are refused.
  const Case longs[] = {{"0x10", true, 16},
                        {"010", true, 8},
                        {"  -42", true, -42},
                        {"12a", false, 0},
                        {"", false, 0},
                        {"abc", false, 0},
                        {"99999999999999999999", false, 0}};
  for (const Case &c : longs) {
    // No case expects 7, so finding it afterwards proves that a failed parse left the output
    // untouched.
    int64_t v = 7;
    int rc = parse_long(c.text, &v);
    EXPECT_EQ(rc == 0, c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 7) << c.text;
  }
  uint64_t u = 3;
  // This is UINT64_MAX plus one, the smallest value that must be refused; the next call takes the
  // largest one that fits.
  EXPECT_NE(parse_ulong("18446744073709551616", &u), 0);
  EXPECT_EQ(u, 3u);
  EXPECT_EQ(parse_ulong("18446744073709551615", &u), 0);
  EXPECT_EQ(u, UINT64_MAX);
}

TEST(BuilderHelpers, BoundedCopies) {
  EXPECT_EQ(vesk_inner_strdup(nullptr), nullptr);
  EXPECT_EQ(vesk_inner_strndup(nullptr, 4), nullptr);
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  // The source has no terminating zero, so the copy has to stop by count and add its own
  // terminator.
  char *copy = vesk_inner_strndup(unterminated, 3);
  EXPECT_STREQ(copy, "abc");
  free(copy);
  copy = vesk_inner_strdup("rule");
  EXPECT_STREQ(copy, "rule");
  free(copy);
}

}  // namespace
