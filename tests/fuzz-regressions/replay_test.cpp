// Every input kept in inputs/<target>/ (findings of the fuzz targets, fixed since) is run
// again through the target's entry point, in a forked child with a temporary directory of
// its own. A child that ends with status 0 passed; the builder targets may also end with
// status 255, a fatal exit where the sources are allowed to be refused. A finding ends the
// child with abort(), a sanitizer report ends it with a non-zero status.
#include <gtest/gtest.h>
#include <pcre.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "image.h"
#include "image_model.h"
#include "paths.h"
#include "pattern_db.h"
#include "tool_runner.h"
#include "vesk_build_config.h"
#include "vesk_runtime.h"

using vesk_test::TempDir;

using TestOneInput = int (*)(const uint8_t *, size_t);
using Initialize = int (*)(int *, char ***);

#define VESK_REPLAY_TARGET(name)                              \
  extern "C" int vesk_replay_##name(const uint8_t *, size_t); \
  extern "C" int vesk_replay_init_##name(int *, char ***) __attribute__((weak));
#include "replay_targets.inc"
#undef VESK_REPLAY_TARGET

namespace {

struct Target {
  const char *name;
  TestOneInput run;
  Initialize init;
};

const Target TARGETS[] = {
#define VESK_REPLAY_TARGET(name) {#name, vesk_replay_##name, vesk_replay_init_##name},
#include "replay_targets.inc"
#undef VESK_REPLAY_TARGET
};

// Runs one input in a child; the child's status and what it wrote on standard error.
vesk_test::RunResult replay(const Target &target, const std::string &input) {
  TempDir scratch;
  return vesk_test::run_child({}, [&] {
    setenv("TMPDIR", scratch.path.c_str(), 1);
    if (target.init) {
      int argc = 0;
      char **argv = nullptr;
      target.init(&argc, &argv);
    }
    target.run(reinterpret_cast<const uint8_t *>(input.data()), input.size());
  });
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

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegressions, ::testing::ValuesIn(TARGETS),
                         [](const ::testing::TestParamInfo<Target> &info) { return std::string(info.param.name); });

// The whole-build target once reused one static sizing region, and initialising a region
// that already is one leaves it as it is: without emptying it for every input, the builds
// ran out of room after a few dozen inputs and every later input ended at the root record.
// Every input now gets a sizing region of its own.
TEST(FuzzFindings, WholeBuildTargetStartsEveryInputWithAnEmptySizingRegion) {
  const Target *mkbin = nullptr;
  for (const Target &t : TARGETS)
    if (std::string(t.name) == "mkbin_fuzz") mkbin = &t;
  ASSERT_NE(mkbin, nullptr);
  const std::string rules = vesk_test::slurp(std::filesystem::path(VESK_SOURCE_DIR) / "examples/rules/rules.yaml");
  TempDir scratch;
  const vesk_test::RunResult r = vesk_test::run_child(
      {},
      [&] {
        setenv("TMPDIR", scratch.path.c_str(), 1);
        mkbin->init(nullptr, nullptr);
        // Far more builds than the region holds; a build that does not fit ends the child.
        for (int i = 0; i < 300; ++i) mkbin->run(reinterpret_cast<const uint8_t *>(rules.data()), rules.size());
      },
      vesk_test::Streams::inherit);
  EXPECT_EQ(r.status, 0);
}

// Findings whose fault a plain replay need not show outside the sanitizers (an
// out-of-bounds read may land in mapped memory): the fixed behaviour, checked directly.
// An image file of 22 bytes whose header announces 2 GiB of data used to make every loader
// descramble and check the whole block. The block is still asked for (a short read is not
// refused by itself), but only the bytes the file holds may be touched before the CRC
// accepts the image: here the rest of the block is not even accessible.
TEST(FuzzFindings, ShortImageAnnouncingHugeDataTouchesOnlyWhatTheFileHolds) {
  struct Guarded {
    void *block = nullptr;
    std::size_t length = 0;
    int allocations = 0;
  } guarded;
  const auto allocate = [](uint64_t length, void *context) -> void * {
    auto *g = static_cast<Guarded *>(context);
    ++g->allocations;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    g->length = (static_cast<std::size_t>(length) + page - 1) / page * page;
    void *m = mmap(nullptr, g->length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED || mprotect(m, page, PROT_READ | PROT_WRITE) != 0) return nullptr;
    return g->block = m;
  };
  static Guarded *current = nullptr;
  current = &guarded;
  const auto release = [](void *block) { munmap(block, current->length); };
  const std::string path =
      (std::filesystem::path(VESK_FUZZ_INPUTS) / "image_restore_fuzz/short-file-announcing-2gib-of-data").string();
  EXPECT_EQ(brp_restore_dump_ex(path.c_str(), VESK_SCRAMBLE_KEY, allocate, &guarded, release), nullptr);
  EXPECT_EQ(guarded.allocations, 1);
}

// Short images stay decided by their CRC over the whole block, the missing part read as
// zeros: with a matching CRC they restore exactly, wherever the file ends.
TEST(FuzzFindings, ShortImagesWithAMatchingCrcRestore) {
  constexpr uint64_t length = 500 * 1024;  // two slices of the reader
  for (const uint64_t present : {uint64_t{1}, uint64_t{2}, uint64_t{1000}, uint64_t{300 * 1024}, length - 1}) {
    SCOPED_TRACE(present);
    std::vector<uint8_t> file(IMAGE_HEADER_SIZE + present);
    file[0] = IMAGE_MAGIC;
    std::memcpy(file.data() + 1, &length, 8);
    for (uint64_t i = 0; i < present; ++i) file[IMAGE_HEADER_SIZE + i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_TRUE(vesk_fuzz::give_matching_crc(file, VESK_SCRAMBLE_KEY));
    TempDir dir;
    dir.write("short", std::string(file.begin(), file.end()));
    auto *block = static_cast<uint8_t *>(brp_restore_dump((dir / "short").c_str(), VESK_SCRAMBLE_KEY));
    ASSERT_NE(block, nullptr);
    const auto expected = vesk_fuzz::expected_restore(file.data(), file.size(), VESK_SCRAMBLE_KEY, block);
    ASSERT_EQ(expected.outcome, vesk_fuzz::Expected::restored);
    EXPECT_EQ(std::memcmp(block, expected.bytes.data(), length), 0);
    std::free(block);

    file[9] ^= 1;  // any other CRC refuses it
    dir.write("short", std::string(file.begin(), file.end()));
    EXPECT_EQ(brp_restore_dump((dir / "short").c_str(), VESK_SCRAMBLE_KEY), nullptr);
  }
}

TEST(FuzzFindings, DamagedHyperscanBytecodeIsRefusedAtInit) {
  // A version-2 file whose first database has one byte of its bytecode changed (at offset
  // 804 of the file). Hyperscan runs bytecode as it finds it; a damaged database crashed
  // its scratch allocation in the fuzzer.
  TempDir dir;
  ASSERT_EQ(vesk_set_install_dir(dir.path.c_str()), 0);
  std::string bytes =
      vesk_test::slurp(std::filesystem::path(VESK_FUZZ_INPUTS) / "pattern_db_fuzz/flipped-bytecode-byte");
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

// A confirm record whose compiled pattern's header puts its name table, and so the start of
// its code, far past the pattern's end: pcre_exec read from there.
TEST(FuzzFindings, ConfirmPatternWhoseCodeLiesOutsideItConfirmsNothing) {
  TempDir dir;
  ASSERT_EQ(vesk_set_install_dir(dir.path.c_str()), 0);
  const std::string file =
      (std::filesystem::path(VESK_FUZZ_INPUTS) / "pattern_db_fuzz/confirm-pattern-code-past-its-end").string();
  ASSERT_EQ(vesk_pd_set_v2_database_paths(file.c_str(), (dir / "absent").c_str()), 0);
  ASSERT_EQ(vesk_pd_database_init(), 1);
  EXPECT_NE(database_pcre(0), nullptr);  // its neighbour is sound
  EXPECT_EQ(database_pcre(1), nullptr);
  vesk_pd_database_deinit();
  vesk_set_install_dir(nullptr);
}

// The combined exclude pattern is run as it is read; one whose header puts its name table,
// and so its code, past its end made pcre_exec read far outside the copy.
TEST(FuzzFindings, ExcludePatternWhoseCodeLiesOutsideItIsNotLoaded) {
  const char *error = nullptr;
  int offset = 0;
  pcre *re = pcre_compile("(?P<dir>/etc)/", 0, &error, &offset, nullptr);
  ASSERT_NE(re, nullptr);
  size_t size = 0;
  pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
  const std::string sound(reinterpret_cast<const char *>(re), size);
  pcre_free(re);
  std::string damaged = sound;
  damaged[34] = '\xff';  // the name table's offset (16 bits at 34) far past the end
  damaged[35] = '\xff';

  TempDir dir;
  ASSERT_EQ(vesk_set_install_dir(dir.path.c_str()), 0);
  for (const auto &[content, loads] : {std::pair{damaged, -1}, std::pair{sound, 1}}) {
    dir.write(VESK_EXCLUDE_PATTERN_FILE, content);
    vesk_free_exclude_list();
    EXPECT_EQ(vesk_load_exclude_list(nullptr), loads);
  }
  vesk_free_exclude_list();
  vesk_set_install_dir(nullptr);
}

}  // namespace
