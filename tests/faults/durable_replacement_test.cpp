// Crash-safe replacement: every output reaches the disk under its temporary name before it
// takes the final one, and the directory after the rename. Checked on the system calls the
// built tool makes (traced with strace, where tracing is allowed), and on the helper itself.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "durable_file.h"
#include "rules_sources.h"
#include "tool_runner.h"
#include "traced_run.h"

using vesk_test::TempDir;

namespace {

namespace fs = std::filesystem;

using vesk_test::MINIMAL_RULES;
const std::string SCRIPT_RULES = "rules:\n" + vesk_test::script_rule(1, "a.php");

// The system calls of a run that touch the outputs, one a line, descriptors shown as paths.
std::vector<std::string> traced(const TempDir &dir, const std::vector<std::string> &args) {
  TempDir scratch;
  const std::string trace = (scratch / "trace").string();
  auto r = vesk_test::run_traced(dir.path,
                                 {"-f", "-qq", "-y", "-e",
                                  "trace=fsync,fdatasync,msync,rename,renameat,renameat2,unlink,unlinkat", "-o", trace},
                                 VESK_TOOL_PATH, args);
  std::vector<std::string> lines;
  EXPECT_EQ(r.status, 0) << args[0] << " under strace: " << r.out << r.err;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Index of the first line at or after `from` that contains every part, or -1.
long find_line(const std::vector<std::string> &lines, std::size_t from, const std::vector<std::string> &parts) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    bool all = true;
    for (const auto &p : parts) all = all && lines[i].find(p) != std::string::npos;
    if (all) return static_cast<long>(i);
  }
  return -1;
}

std::string all_lines(const std::vector<std::string> &lines) {
  std::string text;
  for (const auto &l : lines) text += l + "\n";
  return text;
}

// fsync of the temporary file, then the rename, then fsync of the directory.
void expect_durable(const std::vector<std::string> &lines, const fs::path &dir, const std::string &temporary,
                    const std::string &final_name) {
  const std::string dir_text = fs::canonical(dir).string();
  const long flush = find_line(lines, 0, {"fsync(", "<" + dir_text + "/" + temporary + ">"});
  ASSERT_GE(flush, 0) << temporary << " is never flushed\n" << all_lines(lines);
  const long rename =
      find_line(lines, static_cast<std::size_t>(flush), {"rename", "\"" + temporary + "\"", "\"" + final_name + "\""});
  ASSERT_GE(rename, 0) << temporary << " is not renamed after its flush\n" << all_lines(lines);
  const long directory = find_line(lines, static_cast<std::size_t>(rename), {"fsync(", "<" + dir_text + ">"});
  EXPECT_GE(directory, 0) << "the directory is not flushed after " << final_name << " took its name\n"
                          << all_lines(lines);
}

TEST(DurableReplacement, EveryOutputIsFlushedBeforeAndAfterItsRename) {
  if (!vesk_test::can_trace()) GTEST_SKIP() << "strace is missing or may not trace here";
  TempDir dir;
  dir.write("rules.yaml", MINIMAL_RULES);
  dir.write("scripts.yaml", SCRIPT_RULES);
  // Earlier outputs of the same names, so that each run replaces something.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto mkbin = traced(dir, {"mkbin"});
    expect_durable(mkbin, dir.path, ".rules.raw", ".rules");

    const auto dump = traced(dir, {"mkdump", ".rules", "d.rulesdump"});
    expect_durable(dump, dir.path, "d.rulesdump.tmp", "d.rulesdump");

    const auto scripts = traced(dir, {"mksbins", "scripts.yaml"});
    expect_durable(scripts, dir.path, "autorules.slist.raw", "autorules.slist");
    for (const auto &entry : fs::directory_iterator(dir.path)) {
      const std::string name = entry.path().filename().string();
      if (entry.path().extension() == ".srule") expect_durable(scripts, dir.path, name + ".raw", name);
    }
  }
}

TEST(DurableFile, RenameHelper) {
  TempDir dir;
  const std::string from = (dir / "new").string(), to = (dir / "old").string();
  dir.write("old", "old content");

  // Nothing to flush: nothing is renamed, and the reason is kept.
  errno = 0;
  EXPECT_EQ(vesk_durable_rename(from.c_str(), to.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(dir.read("old"), "old content");

  dir.write("new", "new content");
  EXPECT_EQ(vesk_durable_rename(from.c_str(), to.c_str()), 0);
  EXPECT_EQ(dir.read("old"), "new content");
  EXPECT_FALSE(dir.exists("new"));

  // A rename that fails after the flush reports the rename's reason and leaves both.
  dir.write("new", "newer content");
  fs::create_directory(dir / "busy");
  dir.write("busy/keep", "x");
  const std::string busy = (dir / "busy").string();
  errno = 0;
  EXPECT_EQ(vesk_durable_rename(from.c_str(), busy.c_str()), -1);
  EXPECT_TRUE(errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) << errno;
  EXPECT_EQ(dir.read("new"), "newer content");

  // Names without a directory part are flushed in the current directory.
  {
    vesk_test::InDir in(dir.path);
    EXPECT_EQ(vesk_durable_rename("new", "plain"), 0);
  }
  EXPECT_EQ(dir.read("plain"), "newer content");
  EXPECT_EQ(vesk_fsync_path(to.c_str()), 0);
}

}  // namespace
