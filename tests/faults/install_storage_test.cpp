// scripts/install-storage.sh: the outputs of a build directory go into an installation
// directory under temporary names and are renamed into place, the rule files before their
// list; dumps left from an earlier storage are made anew in place or removed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image.h"
#include "rules_sources.h"
#include "tool_runner.h"
#include "traced_run.h"
#include "vesk_build_config.h"

using vesk_test::RunResult;
using vesk_test::TempDir;

namespace {

namespace fs = std::filesystem;

// The tests run this script from the source tree as a child process, on a build directory made
// afresh by the real tool and a temporary host directory. They judge it by its exit status, its
// messages and the files it leaves, and where tracing works also by the order of its system calls.
const std::string INSTALLER = std::string(VESK_SOURCE_DIR) + "/scripts/install-storage.sh";
using vesk_test::script_rule;

// A build directory: ".rules" and the per-script files of two scripts.
struct Build {
  TempDir dir;
  std::vector<std::string> rule_files;
  // The checks are EXPECT because gtest's ASSERT macros return from the function, which a
  // constructor does not allow. A failed build is therefore recorded, but the test body still
  // runs.
  Build() {
    dir.write("rules.yaml", vesk_test::MINIMAL_RULES);
    dir.write("scripts.yaml", "rules:\n" + script_rule(1, "/a.php") + script_rule(2, "/b.php"));
    EXPECT_EQ(vesk_test::run_tool(dir.path, {"mkbin"}).status, 0);
    EXPECT_EQ(vesk_test::run_tool(dir.path, {"mksbins", "scripts.yaml"}).status, 0);
    // The names are read back from the directory, so the tests depend on the .srule extension
    // alone and not on how the tool names a script's file. Their order is unspecified.
    for (const auto &entry : fs::directory_iterator(dir.path))
      if (entry.path().extension() == ".srule") rule_files.push_back(entry.path().filename().string());
  }
};

// The options are taken by value because the two directories are appended to them: options first,
// then the build, then the host.
RunResult install(const Build &b, const TempDir &host, std::vector<std::string> options = {}) {
  options.push_back(b.dir.path.string());
  options.push_back(host.path.string());
  return vesk_test::run_program(b.dir.path, INSTALLER, options);
}

// Reads the length the image header announces, which starts at byte 1, after the magic byte;
// memcpy copes with the odd address. A file shorter than the header gives 0.
uint64_t data_length(const fs::path &image) {
  const std::string bytes = vesk_test::slurp(image);
  uint64_t length = 0;
  if (bytes.size() >= IMAGE_HEADER_SIZE) std::memcpy(&length, bytes.data() + 1, sizeof length);
  return length;
}

TEST(InstallStorage, EveryFileTakesItsNameByRenameAndTheListComesLast) {
  Build b;
  TempDir host;
  // The first install creates the directories that the stale dumps are then written into. It also
  // means that the second install, the one examined below, replaces existing files.
  ASSERT_EQ(install(b, host).status, 0);
  const fs::path scripts = host / "phptallow.compiled.rules";
  // Dumps of an earlier storage, which a module would take before the new files.
  for (const fs::path &stale :
       {host / ".rulesdump", scripts / "autorules.slistdump", scripts / (b.rule_files[0] + "dump")})
    std::ofstream(stale) << "stale";

  // Stays empty when tracing is not possible; the contents, modes and leftovers are checked either
  // way.
  std::vector<std::string> lines;
  if (vesk_test::can_trace()) {
    TempDir scratch;
    const std::string trace = (scratch / "trace").string();
    // With -f the trace also holds the calls of the programs the script starts. It is written to a
    // scratch directory, so it adds nothing to the host tree walked below.
    auto r = vesk_test::run_traced(b.dir.path,
                                   {"-f", "-qq", "-o", trace, "-e", "trace=open,openat,rename,renameat,renameat2"},
                                   INSTALLER, {b.dir.path.string(), host.path.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  } else {
    auto r = install(b, host);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // What is installed is what was built, under the final names, mode 0644.
  std::vector<std::pair<fs::path, std::string>> placed = {{host / ".rules", ".rules"},
                                                          {scripts / "autorules.slist", "autorules.slist"}};
  for (const auto &name : b.rule_files) placed.emplace_back(scripts / name, name);
  for (const auto &[file, built] : placed) {
    EXPECT_EQ(vesk_test::slurp(file), b.dir.read(built)) << built;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0644)) << built;
  }
  EXPECT_TRUE(fs::exists(host / ".vesk-lock"));
  for (const auto &entry : fs::recursive_directory_iterator(host.path)) {
    const std::string name = entry.path().filename().string();
    // The suffix covers the dumps of .rules, of the list and of the rule files alike; ".install."
    // marks a temporary name that was not renamed away.
    EXPECT_FALSE(name.ends_with("dump") || name.find(".install.") != std::string::npos) << name << " stayed";
  }

  if (lines.empty()) GTEST_SKIP() << "strace is missing or may not trace here: the order of the renames is not seen";
  // No final name is ever opened for writing; each is renamed into, the list after every
  // rule file.
  long last_rule_file = -1, list = -1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string &line = lines[i];
    const bool writes = line.find("O_WRONLY") != std::string::npos || line.find("O_RDWR") != std::string::npos;
    // "open" matches openat as well. The write flag and the host path together leave out reads and
    // files written elsewhere.
    if (line.find("open") != std::string::npos && writes && line.find(host.path.string()) != std::string::npos) {
      // The closing quote makes the whole path match, so opening a longer temporary name that
      // begins with a final name is not counted.
      for (const auto &[file, built] : placed)
        EXPECT_EQ(line.find("\"" + file.string() + "\""), std::string::npos) << "written in place: " << line;
    }
    // A failed rename ends in "= -1" and moves nothing, so it does not count.
    if (line.find("rename") == std::string::npos || line.find("= 0") == std::string::npos) continue;
    // The first rename of the list is kept but the last one of the rule files, so the final
    // comparison holds only if every rule file was in place before the list first changed.
    if (line.find("/autorules.slist\"") != std::string::npos && list < 0) list = static_cast<long>(i);
    for (const auto &name : b.rule_files)
      if (line.find("/" + name + "\"") != std::string::npos) last_rule_file = static_cast<long>(i);
  }
  // Without this, a trace in which no rule file was recognised would leave -1 here, and any rename
  // of the list would pass as later.
  ASSERT_GE(last_rule_file, 0);
  EXPECT_GT(list, last_rule_file);
}

TEST(InstallStorage, DumpsAreMadeAnewInPlace) {
  Build b;
  TempDir host;
  const fs::path slot_a = host / "sigs" / "PA_RULES_VERSION";
  const fs::path scripts = host / "phptallow.compiled.rules";
  // ofstream creates no directories, so both must exist before the stale dumps are written.
  fs::create_directories(scripts);
  fs::create_directories(slot_a);
  std::ofstream(scripts / "autorules.slistdump") << "stale";
  std::ofstream(slot_a / ".rulesdump") << "stale";
  auto r = install(b, host, {"--slot", "A", "--dumps", "--make-storage", VESK_TOOL_PATH});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::pair<fs::path, fs::path>> dumps = {{slot_a / ".rules", slot_a / ".rulesdump"},
                                                      {scripts / "autorules.slist", scripts / "autorules.slistdump"}};
  // No dump of a rule file was planted, so these must be created, while the two above must be
  // replaced.
  for (const auto &name : b.rule_files) dumps.emplace_back(scripts / name, scripts / (name + "dump"));
  for (const auto &[file, dump] : dumps) {
    SCOPED_TRACE(dump.string());
    ASSERT_TRUE(fs::exists(dump));
    // A dump is 32 bytes longer than its image's data: 600 bytes of data make a dump of 632. The
    // planted "stale" has 5 bytes, so one left untouched fails here.
    EXPECT_EQ(fs::file_size(dump), 32 + data_length(file));
    // A dump older than its image would be passed over.
    EXPECT_GE(fs::last_write_time(dump), fs::last_write_time(file));
  }
  // With a slot given, the rules go into the slot's directory and not into the root of the host.
  EXPECT_FALSE(fs::exists(host / ".rules"));
}

TEST(InstallStorage, RefusesWhatItCannotDo) {
  Build b;
  TempDir empty, host;
  auto r = vesk_test::run_program(empty.path, INSTALLER, {empty.path.string(), host.path.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("nothing to install"), std::string::npos) << r.err;
  // Wrong usage ends with status 2 and the usage line, unlike the status 1 of an empty build: a
  // slot that is neither A nor B, an unknown option, and a missing host directory.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--slot", "C", b.dir.path.string(), host.path.string()},
        {"--unknown", b.dir.path.string(), host.path.string()},
        {b.dir.path.string()}}) {
    r = vesk_test::run_program(b.dir.path, INSTALLER, args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("install-storage.sh [--slot A|B]"), std::string::npos) << r.err;
  }
  // The three runs that were given the host refused before creating anything in it, even the lock
  // file.
  EXPECT_TRUE(fs::is_empty(host.path));
}

}  // namespace
