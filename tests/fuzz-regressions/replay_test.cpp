// Every input kept in inputs/<target>/ (findings of the fuzz targets, fixed since) is run
// again through the target's entry point, in a forked child with a temporary directory of
// its own. A child that ends with status 0 passed; the builder targets may also end with
// status 255, a fatal exit where the sources are allowed to be refused. A finding ends the
// child with abort(), a sanitizer report ends it with a non-zero status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tool_runner.h"
#include "vesk_runtime.h"

using vesk_test::TempDir;

using TestOneInput = int (*)(const uint8_t *, size_t);
using Initialize = int (*)(int *, char ***);

#define VESK_REPLAY_TARGET(name)                                 \
  extern "C" int vesk_replay_##name(const uint8_t *, size_t);    \
  extern "C" int vesk_replay_init_##name(int *, char ***) __attribute__((weak));
#include "replay_targets.inc"
#undef VESK_REPLAY_TARGET

namespace {

struct Target {
  const char *name;
  TestOneInput run;
  Initialize init;
};

const Target kTargets[] = {
#define VESK_REPLAY_TARGET(name) {#name, vesk_replay_##name, vesk_replay_init_##name},
#include "replay_targets.inc"
#undef VESK_REPLAY_TARGET
};

// Runs one input in a child; the child's status and what it wrote on standard error.
vesk_test::RunResult replay(const Target &target, const std::string &input) {
  TempDir scratch;
  const std::string err_path = (scratch / "stderr").string();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("TMPDIR", scratch.path.c_str(), 1);
    if (!freopen(err_path.c_str(), "w", stderr)) _exit(126);
    if (target.init) {
      int argc = 0;
      char **argv = nullptr;
      target.init(&argc, &argv);
    }
    target.run(reinterpret_cast<const uint8_t *>(input.data()), input.size());
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  vesk_test::RunResult r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.err = vesk_test::slurp(err_path);
  return r;
}

void PrintTo(const Target &target, std::ostream *os) { *os << target.name; }

class FuzzRegressions : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzRegressions, KeptInputsPassAgain) {
  const Target &target = GetParam();
  const std::filesystem::path dir = std::filesystem::path(VESK_FUZZ_INPUTS) / target.name;
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no inputs kept for " << target.name;
  const bool may_refuse = std::string(target.name) == "mkbin_fuzz" || std::string(target.name) == "list_files_fuzz";
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const auto r = replay(target, vesk_test::slurp(entry.path()));
    const bool passed = r.status == 0 || (may_refuse && r.status == 255);
    EXPECT_TRUE(passed) << entry.path().filename() << ": status " << r.status << "\n" << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegressions, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target> &info) { return std::string(info.param.name); });

// Findings whose fault a plain replay need not show outside the sanitizers (an
// out-of-bounds read may land in mapped memory): the fixed behaviour, checked directly.
TEST(FuzzFindings, DamagedHyperscanBytecodeIsRefusedAtInit) {
  // A version-2 file whose first database has one byte of its bytecode changed (at offset
  // 804 of the file). Hyperscan runs bytecode as it finds it; a damaged database crashed
  // its scratch allocation in the fuzzer.
  TempDir dir;
  ASSERT_EQ(vesk_set_install_dir(dir.path.c_str()), 0);
  std::string bytes = vesk_test::slurp(std::filesystem::path(VESK_FUZZ_INPUTS) / "pattern_db_fuzz/flipped-bytecode-byte");
  ASSERT_GT(bytes.size(), 804u);
  const std::string file = (dir / "pd").string();
  ASSERT_EQ(vesk_pd_set_v2_database_paths(file.c_str(), (dir / "absent").c_str()), 0);
  dir.write("pd", bytes);
  EXPECT_EQ(vesk_pd_database_init(), 0);
  EXPECT_EQ(vesk_pd_database_ptr(1), nullptr);
  // The same file with the byte restored is sound.
  bytes[804] = static_cast<char>(bytes[804] ^ 0x40);
  dir.write("pd", bytes);
  EXPECT_EQ(vesk_pd_database_init(), 1);
  vesk_pd_database_deinit();
  vesk_set_install_dir(nullptr);
}

}  // namespace
