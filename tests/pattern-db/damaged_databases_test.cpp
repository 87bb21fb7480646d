// Damaged version-2 pattern databases: each one is mapped, enumerated and checked against a
// few calls in a child process of its own, so that a crash is counted instead of ending
// the run, and the child's peak memory is read from its resource usage.
//
// Two kinds of damage: bytes overwritten anywhere in the file; and bytes overwritten inside
// a Hyperscan database's bytecode with its checksum made to match again, so that the damage
// reaches the scratch allocation and the scans (as a file made on purpose would). Bounded:
// VESK_DAMAGED_DATABASES files of each kind (default 150), drawn from VESK_DAMAGE_SEED.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fixture_writer.h"
#include "pattern_db_layout.h"
#include "tool_runner.h"
#include "vesk_runtime.h"

namespace {

using pdfix::Entry;
using pdfix::FileLayout;
using vesk_test::RunResult;
using vesk_test::TempDir;

std::size_t from_environment(const char *name, std::size_t fallback) {
  const char *text = std::getenv(name);
  return text && *text ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : fallback;
}

// Several entries, each kind of database, no confirm records (their compiled patterns run
// as they are found; the fuzz target of the database covers them apart).
FileLayout layout() {
  FileLayout l;
  l.initial = {0x1302};
  l.exclude = {{1, "^/etc/"}, {2, "passwd$"}};
  l.domain = {{1, "^evil\\.com$"}};
  Entry system{.name = "system", .category = 'E', .flags = 0x4 | 0x8 | 0x80};
  system.text = {{5, "ab+c"}, {6, "(wget|curl) .*\\| *sh"}};
  system.params = {{7, "/dev/tcp/"}};
  system.rules = {{.id = 7, .description = "seven", .required = {uint64_t{1} << 5}}};
  Entry include{.name = "include", .category = 'U', .flags = 0x10 | 0x20 | 0x400};
  include.script = {{8, "upload"}};
  include.first_param = {{9, "^https?://"}};
  include.rules = {{.id = 9, .required = {uint64_t{1} << 9}}};
  l.entries = {system, include};
  l.start = Entry{.name = "<start>"};
  return l;
}

std::vector<const PdEntry *> g_entries;
void collect(const char *, const char *, int, int, const PdEntry *entry) { g_entries.push_back(entry); }

// Damaged bytecode with a matching checksum can make a scan run without end; such a child
// is ended by its alarm and counted.
constexpr unsigned CHILD_SECONDS = 10;

// The child: map, use, release. Exit status 1 when the file was taken, 0 when refused.
[[noreturn]] void use_database(const std::string &path) {
  alarm(CHILD_SECONDS);
  vesk_pd_set_v2_database_paths(path.c_str(), "");
  if (vesk_pd_database_init() != 1) _exit(0);
  vesk_pd_database_func_foreach(collect);
  vesk_set_cur_php_fname("/var/www/site/upload.php", nullptr, 1);
  CheckResult result;
  vesk_pd_database_check_rinit(&result, 0, 0, "", 0);
  for (const char *param : {"http://evil.com/x", "curl x | sh", "/etc/passwd"}) {
    vesk_free_func_params_new();
    vesk_add_func_param_new(param, static_cast<int32_t>(std::strlen(param)));
    for (const PdEntry *entry : g_entries) {
      std::string text = "abbc";
      vesk_pd_database_check(&result, entry, text.data(), text.size(), 0, 0, 0);
    }
  }
  vesk_pd_database_deinit();
  _exit(1);
}

// The database at path used in a child of its own (see use_database).
RunResult use_in_child(const std::string &path) {
  return vesk_test::run_child(
      {}, [&] { use_database(path); }, vesk_test::Streams::inherit);
}

// CRC-32C (Castagnoli, reflected, initial value 0, no final inversion), as a database's
// header holds it for its bytecode.
uint32_t crc32c(const unsigned char *p, std::size_t n) {
  uint32_t c = 0;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1u) ? 0x82F63B78u : 0u);
  }
  return c;
}

uint32_t u32_at(const std::vector<unsigned char> &b, std::size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// The databases of the header's list: (offset, bytecode offset, bytecode length).
struct Bytecode {
  uint64_t db, at, length;
};
std::vector<Bytecode> bytecodes(const std::vector<unsigned char> &file) {
  std::vector<Bytecode> found;
  for (uint64_t slot = pdfix::get_u64(file, 56);; slot += 8) {
    const uint64_t db = pdfix::get_u64(file, slot);
    if (pd_is_none(db)) break;
    found.push_back({db, u32_at(file, db + 36), u32_at(file, db + 8)});
  }
  return found;
}

struct Tally {
  std::map<std::string, std::size_t> outcomes;
  std::size_t crashes = 0;
  long peak_kib = 0;
  void add(const RunResult &r) {
    if (r.status == 128 + SIGALRM) {
      ++outcomes["no end within " + std::to_string(CHILD_SECONDS) + " s"];
    } else if (r.status > 128) {
      ++crashes;
      ++outcomes["signal " + std::to_string(r.status - 128)];
    } else {
      ++outcomes[r.status == 1 ? "taken" : "refused"];
    }
    peak_kib = std::max(peak_kib, r.peak_kib);
  }
  void print(const char *title, long baseline_kib) const {
    std::printf("%s:", title);
    for (const auto &[what, n] : outcomes) std::printf(" %s %zu;", what.c_str(), n);
    std::printf(" crashes %zu; largest peak %ld KiB above an undamaged file's\n", crashes, peak_kib - baseline_kib);
    std::fflush(stdout);
  }
};

class DamagedDatabases : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = (dir / "db.rules.v2").string();
  std::vector<unsigned char> good = pdfix::build(layout());
  std::mt19937_64 random{from_environment("VESK_DAMAGE_SEED", 1)};
  long baseline_kib = 0;

  void SetUp() override {
    vesk_set_install_dir(dir.path.c_str());
    pdfix::write_file(path, good);
    const RunResult sound = use_in_child(path);
    ASSERT_EQ(sound.status, 1);
    baseline_kib = sound.peak_kib;
  }
  void TearDown() override { vesk_set_install_dir(nullptr); }

  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(random); }
  static std::size_t count() { return from_environment("VESK_DAMAGED_DATABASES", 150); }
  // The scratch limit, with room for what the checks themselves take.
  static constexpr long most_kib = static_cast<long>(VESK_PD_SCRATCH_LIMIT_DEFAULT / 1024) + 16 * 1024;
};

TEST_F(DamagedDatabases, DamageAnywhereIsRefusedOrHarmless) {
  Tally tally;
  for (std::size_t i = 0; i < count(); ++i) {
    std::vector<unsigned char> bytes = good;
    for (uint64_t n = 1 + pick(8); n > 0; --n) bytes[pick(bytes.size())] = static_cast<unsigned char>(pick(256));
    pdfix::write_file(path, bytes);
    const RunResult r = use_in_child(path);
    EXPECT_LE(r.status, 1) << "case " << i;
    EXPECT_LT(r.peak_kib - baseline_kib, most_kib) << "case " << i;
    tally.add(r);
  }
  tally.print("damaged version-2 databases", baseline_kib);
}

TEST_F(DamagedDatabases, DamagedBytecodeWithAMatchingChecksumStaysWithinTheScratchLimit) {
  const std::vector<Bytecode> databases = bytecodes(good);
  ASSERT_FALSE(databases.empty());
  Tally tally;
  for (std::size_t i = 0; i < count(); ++i) {
    std::vector<unsigned char> bytes = good;
    const Bytecode &b = databases[pick(databases.size())];
    for (uint64_t n = 1 + pick(4); n > 0; --n) {
      unsigned char &byte = bytes[b.db + b.at + pick(b.length)];
      byte = pick(2) ? static_cast<unsigned char>(pick(256)) : static_cast<unsigned char>(byte ^ (1u << pick(8)));
    }
    const uint32_t crc = crc32c(bytes.data() + b.db + b.at, b.length);
    std::memcpy(bytes.data() + b.db + 24, &crc, 4);
    pdfix::write_file(path, bytes);
    const RunResult r = use_in_child(path);
    EXPECT_LT(r.peak_kib - baseline_kib, most_kib) << "case " << i;
    tally.add(r);
  }
  tally.print("version-2 databases with damaged bytecode and a matching checksum", baseline_kib);
}

}  // namespace
