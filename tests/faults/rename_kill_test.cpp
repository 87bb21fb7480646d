// mksbins killed at each of its renames, one run per rename: over an earlier installation
// of other scripts, whatever moment the kill picks, every file under a final name is whole
// and the live list names only rule files that exist (and, once the new list is live, only
// new ones). A run without a kill afterwards completes the installation.
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "install_faults.h"
#include "tool_runner.h"
#include "traced_run.h"

namespace install_faults {
namespace {

using vesk_test::TempDir;

constexpr int OLD_BASE = 1000;
constexpr int NEW_BASE = 2000;

void copy_files(const fs::path &from, const fs::path &to) {
  for (const auto &entry : fs::directory_iterator(from)) fs::copy_file(entry.path(), to / entry.path().filename());
}

std::string joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const auto &line : lines) text += "  " + line + "\n";
  return text;
}

TEST(RenameKills, EveryFileWholeAndTheListNamesOnlyFilesThatExist) {
  if (!vesk_test::can_trace()) GTEST_SKIP() << "strace is missing or may not trace here: no kills at a system call";
  const std::string &tool = options().tool;
  const int n = options().scripts;
  // The earlier installation: scripts 0 .. n-1. The new rules drop script 0, change the rule
  // of scripts 1 .. n-1 and add script n.
  TempDir installed;
  installed.write("old.yaml", script_rules(0, n, OLD_BASE));
  auto r = vesk_test::run_in(installed.path, tool, {"mksbins", "old.yaml"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  fs::remove(installed / "old.yaml");
  installed.write("new.yaml", script_rules(1, n, NEW_BASE));
  const auto old_scripts = script_set(0, n), new_scripts = script_set(1, n);
  ASSERT_TRUE(per_script_breaches(installed.path, old_scripts, new_scripts, NEW_BASE).empty());

  int kills = 0, broken = 0;
  for (int at = 1;; ++at) {
    SCOPED_TRACE("killed at rename " + std::to_string(at));
    ASSERT_LE(at, n + 2) << "more renames than files";
    TempDir dir;
    copy_files(installed.path, dir.path);
    // The kill arrives as the rename is entered, before it is carried out.
    r = vesk_test::run_traced(dir.path,
                              {"-f", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
                               "inject=rename,renameat,renameat2:signal=KILL:when=" + std::to_string(at)},
                              tool, {"mksbins", "new.yaml"});
    if (r.status == 0) break;  // fewer renames than `at`: every one was tried
    ASSERT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
    ++kills;
    const auto breaches = per_script_breaches(dir.path, old_scripts, new_scripts, NEW_BASE);
    if (!breaches.empty()) ++broken;
    EXPECT_TRUE(breaches.empty()) << joined(breaches);

    // The next run puts everything in place and leaves no temporary file.
    r = vesk_test::run_in(dir.path, tool, {"mksbins", "new.yaml"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const auto &[name, content] : files_of(dir.path)) EXPECT_FALSE(name.ends_with(".raw")) << name;
    const auto after = per_script_breaches(dir.path, new_scripts, new_scripts, NEW_BASE);
    EXPECT_TRUE(after.empty()) << joined(after);
  }
  EXPECT_EQ(kills, n + 1) << "one rename per rule file and one for the list";
  std::cout << "mksbins over " << n << " installed scripts, killed at each of " << kills << " renames: " << broken
            << " installs broken\n";
}

}  // namespace
}  // namespace install_faults
