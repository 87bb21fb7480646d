// Faults around the built tool: a build child ended by a signal, a file-size limit hit
// while an image is written, list files that cannot be read, a working directory that
// cannot be written, sources larger than a capped sizing region. Whatever happens, a file that
// stood under a final name before stays byte for byte, and the tool ends with its defined
// status and message.
//
// Permission cases need permissions to apply. Root passes every permission check, and the
// suite runs as root in CI, so the child that runs the tool first gives up the two
// capabilities that override file permissions, for itself and for the program it
// executes (bounding set included). Where that is not possible the cases are skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "rules_sources.h"
#include "tool_runner.h"

using vesk_test::DANGER_LIST_RULES;
using vesk_test::RunResult;
using vesk_test::TempDir;

namespace {

namespace fs = std::filesystem;

// A rules file for mksbins: one rule of one script.
const std::string SCRIPT_RULES = "rules:\n" + vesk_test::script_rule(1, "a.php");

constexpr int SETUP_FAILED = 125;

// Runs the tool in cwd like vesk_test::run_tool; `prepare` runs in the child before the
// exec and may change limits, signal dispositions and capabilities (false: status 125).
RunResult run_prepared(const fs::path &cwd, const std::vector<std::string> &args,
                       const std::function<bool()> &prepare) {
  return vesk_test::run_child(cwd, [&] {
    if (!prepare()) _exit(SETUP_FAILED);
    vesk_test::exec_program(VESK_TOOL_PATH, args);
  });
}

// Gives up the capabilities that let root read, write and search regardless of permission
// bits: from the bounding set, so that the program executed next does not get them back as
// root, and from this process's own sets. Nothing to do for any other user.
bool drop_permission_override() {
  if (geteuid() != 0) return true;
  const int dropped[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};
  for (int cap : dropped)
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : dropped) {
    const uint32_t bit = 1u << (cap % 32);
    data[cap / 32].effective &= ~bit;
    data[cap / 32].permitted &= ~bit;
    data[cap / 32].inheritable &= ~bit;
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// Whether a child that dropped the override really cannot read a file of mode 000.
bool permissions_apply() {
  TempDir dir;
  dir.write("closed", "x");
  fs::permissions(dir / "closed", fs::perms::none);
  const RunResult r = vesk_test::run_child({}, [&] {
    if (!drop_permission_override()) _exit(2);
    _exit(open((dir / "closed").c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1);
  });
  return r.status == 0;
}

#define REQUIRE_PERMISSIONS()                                                                          \
  if (!permissions_apply())                                                                            \
  GTEST_SKIP() << "permission bits cannot be made to apply here (root without CAP_SETPCAP, or a file " \
                  "system that ignores them)"

// A directory with the sources and good outputs of an earlier successful run under their
// final names: ".rules", "autorules.slist" and the dump "d.rulesdump".
struct BuiltDir {
  TempDir dir;
  std::vector<std::string> finals;
  BuiltDir() {
    dir.write("rules.yaml", DANGER_LIST_RULES);
    dir.write("scripts.yaml", SCRIPT_RULES);
    expect_ok({"mkbin"});
    expect_ok({"mksbins", "scripts.yaml"});
    expect_ok({"mkdump", ".rules", "d.rulesdump"});
    for (const char *name : {".rules", "autorules.slist", "d.rulesdump"}) finals.push_back(name);
    for (const auto &entry : fs::directory_iterator(dir.path))
      if (entry.path().extension() == ".srule") finals.push_back(entry.path().filename().string());
    for (const auto &name : finals) before.push_back(dir.read(name));
    names_before = names();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(dir.path)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }
  // A failed command leaves the directory as it found it: the same names, the same finals.
  void expect_as_found() const {
    expect_finals_unchanged();
    EXPECT_EQ(names(), names_before);
  }
  void expect_ok(const std::vector<std::string> &args) {
    auto r = vesk_test::run_tool(dir.path, args);
    ASSERT_EQ(r.status, 0) << args[0] << ": " << r.out << r.err;
  }
  // Every final file as it was after the earlier run.
  void expect_finals_unchanged() const {
    for (std::size_t i = 0; i < finals.size(); ++i)
      EXPECT_TRUE(dir.exists(finals[i]) && dir.read(finals[i]) == before[i]) << finals[i] << " changed";
  }
  std::vector<std::string> before;
  std::vector<std::string> names_before;
};

// Smallest file a command writes, so that a limit below it stops every command mid-write.
uintmax_t smallest_output(const BuiltDir &b) {
  uintmax_t smallest = UINTMAX_MAX;
  for (const auto &name : b.finals) smallest = std::min(smallest, fs::file_size(b.dir / name));
  return smallest;
}

struct Expectation {
  std::vector<std::string> args;
  int status;
  std::string out;       // the whole of standard output
  std::string err_part;  // must appear on standard error
};

void expect_outcome(const RunResult &r, const Expectation &e) {
  EXPECT_EQ(r.status, e.status) << r.out << r.err;
  EXPECT_EQ(r.out, e.out);
  EXPECT_NE(r.err.find(e.err_part), std::string::npos) << r.err;
}

std::string signal_line(const char *code, int signal) {
  return "[" + std::string(code) + "] Child terminated abnormally, signal " + std::to_string(signal) + "\n";
}

// A file-size limit below the smallest output while an image is written. With SIGXFSZ at its
// default action the signal ends the build child and the parent only reports it; with it
// ignored the writes fail instead, and the writer reports it as its own failure, before
// anything is restored. Either way the parent removes what had been written.
struct FileSizeLimitCase {
  const char *name;
  void (*on_sigxfsz)(int);  // SIG_DFL or SIG_IGN in the child
  Expectation expected;
};
void PrintTo(const FileSizeLimitCase &c, std::ostream *os) { *os << c.name; }

class FileSizeLimit : public ::testing::TestWithParam<FileSizeLimitCase> {};

TEST_P(FileSizeLimit, WhileTheImageIsWritten) {
  const FileSizeLimitCase &c = GetParam();
  BuiltDir b;
  const rlim_t limit = smallest_output(b) / 2;
  auto r = run_prepared(b.dir.path, c.expected.args, [limit, &c] {
    const rlimit l{limit, limit};
    return signal(SIGXFSZ, c.on_sigxfsz) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &l) == 0;
  });
  expect_outcome(r, c.expected);
  b.expect_as_found();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FileSizeLimit,
    ::testing::ValuesIn(std::vector<FileSizeLimitCase>{
        {"MkbinChildEndedByTheSignal", SIG_DFL, {{"mkbin"}, 255, signal_line("0158", SIGXFSZ), ""}},
        {"MksbinsChildEndedByTheSignal", SIG_DFL, {{"mksbins", "scripts.yaml"}, 255, signal_line("0176", SIGXFSZ), ""}},
        {"MkbinWriteFails",
         SIG_IGN,
         {{"mkbin"}, 255, "[0157] Child exited with code 255\n", "[0156] Something wrong on bin creation\n"}},
        {"MksbinsWriteFails",
         SIG_IGN,
         {{"mksbins", "scripts.yaml"},
          255,
          "[0175] Child exited with code 255\n",
          "[0169] Something wrong on bin creation\n"}},
        {"MkdumpWriteFails",
         SIG_IGN,
         {{"mkdump", ".rules", "d.rulesdump"},
          1,
          "Create d.rulesdump [d.rulesdump.tmp] file... fail\n",
          "write(): " + std::string(std::strerror(EFBIG)) + "\n"}},
    }),
    [](const ::testing::TestParamInfo<FileSizeLimitCase> &info) { return std::string(info.param.name); });

TEST(Faults, ReadOnlyWorkingDirectory) {
  REQUIRE_PERMISSIONS();
  const std::vector<Expectation> cases = {
      {{"mkbin"}, 255, "[0157] Child exited with code 255\n", "[0156] Something wrong on bin creation\n"},
      {{"mksbins", "scripts.yaml"},
       255,
       "[0175] Child exited with code 255\n",
       "[0169] Something wrong on bin creation\n"},
      {{"mkdump", ".rules", "d.rulesdump"},
       1,
       "Create d.rulesdump [d.rulesdump.tmp] file... fail\n",
       std::string("open(dumpfile, O_CREAT | O_RDWR, 0644): ") + std::strerror(EACCES) + "\n"},
  };
  for (const Expectation &c : cases) {
    SCOPED_TRACE(c.args[0]);
    BuiltDir b;
    const auto mode = fs::status(b.dir.path).permissions();
    fs::permissions(b.dir.path, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    auto r = run_prepared(b.dir.path, c.args, drop_permission_override);
    fs::permissions(b.dir.path, mode);
    ASSERT_NE(r.status, SETUP_FAILED);
    expect_outcome(r, c);
    b.expect_as_found();
  }
}

TEST(Faults, UnreadableListFileIsAMissingOne) {
  REQUIRE_PERMISSIONS();
  // Each list with an entry that its check would look for in the storage.
  const struct {
    const char *file;
    const char *content;
  } lists[] = {
      {"black_urls_list", "bad.example.com\n"},
      {"rce_patterns_list", "x|block|eval\\(\n"},
      {"params_pattern_list", "system: black_urls_list\n"},
      {"exclude_files_list", ".txt\n"},
      {"suspicious_files_list.uploads", ".php\n"},
  };
  for (const auto &list : lists) {
    SCOPED_TRACE(list.file);
    TempDir dir;
    dir.write("rules.yaml", DANGER_LIST_RULES);
    dir.write(list.file, list.content);
    fs::permissions(dir / list.file, fs::perms::none);
    auto built = run_prepared(dir.path, {"mkbin"}, drop_permission_override);
    ASSERT_NE(built.status, SETUP_FAILED);
    EXPECT_EQ(built.status, 0) << built.out << built.err;
    EXPECT_EQ(built.err, "");
    ASSERT_TRUE(dir.exists(".rules"));

    // The storage matches the sources without the list, and not the sources with it.
    auto dumped = vesk_test::run_tool(dir.path, {"mkdump", ".rules", "d.rulesdump"});
    ASSERT_EQ(dumped.status, 0) << dumped.out << dumped.err;
    fs::permissions(dir / list.file, fs::perms::owner_read | fs::perms::owner_write);
    auto with_list = vesk_test::run_tool(dir.path, {"test", "d.rulesdump"});
    EXPECT_EQ(with_list.status, 255) << with_list.out << with_list.err;
    fs::remove(dir / list.file);
    auto without_list = vesk_test::run_tool(dir.path, {"test", "d.rulesdump"});
    EXPECT_EQ(without_list.status, 0) << without_list.out << without_list.err;
    EXPECT_EQ(without_list.out, "integrity test mmap d.rulesdump file... success\n");
  }
}

TEST(Faults, LimitedAddressSpace) {
#ifdef VESK_SANITIZED
  GTEST_SKIP() << "a sanitizer reserves more address space than the limit allows";
#endif
  // The sizing region reserves up to 2 GiB of address space; under a limit below that it
  // takes what it can get, and a storage of ordinary size builds as it always did.
  BuiltDir b;
  for (const auto &command : {std::vector<std::string>{"mkbin"}, std::vector<std::string>{"mksbins", "scripts.yaml"}}) {
    auto r = run_prepared(b.dir.path, command, [] {
      const rlimit l{rlim_t{768} << 20, rlim_t{768} << 20};
      return setrlimit(RLIMIT_AS, &l) == 0;
    });
    EXPECT_EQ(r.status, 0) << command[0] << ": " << r.out << r.err;
    EXPECT_EQ(r.err, "") << command[0];
  }
}

TEST(Faults, StorageLargerThanTheSizingRegion) {
  // About 22 MiB of distinct black URL entries. In a sizing region capped at 20 MiB (the
  // size it had before it could grow) the list reader reports that its table is full and
  // nothing is replaced; the tool's own region grows, and the same sources build.
  BuiltDir b;
  std::string list;
  const std::string filler(3500, 'u');
  for (int i = 0; i < 6500; ++i) list += std::to_string(1000000 + i) + filler + "\n";
  b.dir.write("black_urls_list", list);
  auto capped = vesk_test::run_in(b.dir.path, VESK_CAPPED_TOOL_PATH, {"mkbin"});
  expect_outcome(
      capped, {{"mkbin"}, 255, "[0157] Child exited with code 255\n", "[0001] Something wrong on file or url init\n"});
  b.expect_finals_unchanged();
  auto grown = vesk_test::run_tool(b.dir.path, {"mkbin"});
  EXPECT_EQ(grown.status, 0) << grown.out << grown.err;
  EXPECT_GT(fs::file_size(b.dir / ".rules"), uintmax_t{VESK_CAPPED_SIZING_REGION});
}

}  // namespace
