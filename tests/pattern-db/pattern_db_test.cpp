// Version-2 pattern database: refusal of malformed files, candidate choice, the scan and
// bitset evaluation of an entry (confirmations, flag conditions, exclusions, rules), the
// checks and their verdicts, the per-script fallback, and the enumerations of both forms.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hs.h>
#include <pcre.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "compiled_pattern.h"
#include "fixture_writer.h"
#include "map_record.h"
#include "pattern_db.h"
#include "tool_runner.h"
#include "vesk_runtime.h"

namespace {

namespace fs = std::filesystem;
using pdfix::Confirm;
using pdfix::Entry;
using pdfix::Exclusion;
using pdfix::FileLayout;
using pdfix::Group;
using pdfix::Pattern;
using vesk_test::TempDir;

// b must stay below 64, as it numbers a bit within one word. Bits of the second word are written
// separately: bit 67 is bit(3) of word 1.
constexpr uint64_t bit(unsigned b) { return uint64_t{1} << b; }
// The start values of the conditions that a check clears: 1, 8, 9 and 12.
constexpr uint64_t CONDITION_START = bit(1) | bit(8) | bit(9) | bit(12);
constexpr time_t BASE_TIME = 1700000000;

// Both timestamps get the same value, so the choice of a candidate by age can be tested without
// waiting or reading the clock. A failed ASSERT_EQ leaves this helper, not the test that called
// it.
void set_mtime(const fs::path &path, time_t seconds, long nanoseconds = 0) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// ---- enumeration collector ---------------------------------------------------------------

struct Seen {
  std::string name;
  std::string code;  // "(null)" for none
  int has_code;
  int write_log;
  const PdEntry *entry;
};
// Global because the enumeration takes a plain callback with no argument for a context. Results
// pile up across enumerations, so clear it before starting one.
std::vector<Seen> g_seen;

void collect(const char *name, const char *code, int has_code, int write_log, const PdEntry *entry) {
  g_seen.push_back({name ? name : "", code ? std::string(code, 3) : "(null)", has_code, write_log, entry});
}

// Runs a full enumeration each time, so it replaces what g_seen held. Fetch the entry again after
// a new file is mapped, since the pointer comes from the enumeration of the current one. The start
// entry can't be found this way, as the enumeration leaves it out.
const PdEntry *entry_named(const std::string &name) {
  g_seen.clear();
  vesk_pd_database_func_foreach(collect);
  for (const Seen &s : g_seen)
    if (s.name == name) return s.entry;
  ADD_FAILURE() << "no entry " << name;
  return nullptr;
}

// ---- fixture -----------------------------------------------------------------------------

class PatternDb : public ::testing::Test {
 protected:
  TempDir dir;
  MapRecord whitelist{};

  // The runtime keeps parameters, script name, history and paths in process-wide state, so a test
  // starts by resetting what an earlier one may have left.
  void SetUp() override {
    fs::create_directories(dir.path / "sigs/PA_RULES_VERSION");
    vesk_set_install_dir(dir.path.c_str());
    vesk_pd_set_v2_database_paths("", "");
    vesk_free_func_params_new();
    vesk_set_cur_php_fname(nullptr, nullptr, 0);
    vesk_queue_buffer_init(0);
    vesk_reset_logger_rce();
  }
  // The attached copy goes before the mapping, and the script name, which may have been given with
  // a pointer to whitelist, is dropped before whitelist is freed. The install directory is unset
  // last, while dir still exists.
  void TearDown() override {
    vesk_free_global_copy();
    vesk_pd_database_deinit();
    vesk_pd_set_scratch_limit(0);
    vesk_set_cur_php_fname(nullptr, nullptr, 0);
    vesk_free_rules_whitelist(&whitelist);
    vesk_free_func_params_new();
    vesk_set_install_dir(nullptr);
  }

  // Writes under the test's own install directory. The default name is the second candidate path;
  // the first lies under sigs/PA_RULES_VERSION.
  fs::path put(const std::vector<unsigned char> &bytes, const std::string &relative = ".rules.v2") {
    pdfix::write_file(dir.path / relative, bytes);
    return dir.path / relative;
  }
  // Replaces the file and initialises again, so a later call in the same test swaps the mapped
  // database. False means the file was refused.
  bool map(const FileLayout &layout, const std::string &relative = ".rules.v2") {
    put(pdfix::build(layout), relative);
    return vesk_pd_database_init() == 1;
  }

  static void params(const std::vector<std::string> &values) {
    vesk_free_func_params_new();
    for (const std::string &v : values) vesk_add_func_param_new(v.c_str(), static_cast<int32_t>(v.size()));
  }
  void script(const char *name) { vesk_set_cur_php_fname(name, &whitelist, 1); }

  // Word 0 after evaluating an entry without rules.
  static uint64_t word0(const char *entry_name, const std::string &text = "") {
    // A marker that would show up in the comparison if match_rules left the word unwritten. The
    // entry must have no rule that fires, as the EXPECT below demands.
    uint64_t w = 0xdeadbeef;
    EXPECT_EQ(match_rules(entry_named(entry_name), text.c_str(), text.size(), 0, 0, &w), nullptr);
    return w;
  }
  static uint32_t fired(const char *entry_name, const std::string &text = "", int32_t min_level = 0,
                        int32_t group_id = 0) {
    // Rule ids in these tests are never 0, so 0 can stand for "no rule fired".
    const PdRule *r = match_rules(entry_named(entry_name), text.c_str(), text.size(), min_level, group_id, nullptr);
    return r ? r->id : 0;
  }
};

// A small valid file: every kind of record once.
FileLayout small_file() {
  // With text containing "abc", pattern 5 sets bit 5 and rule 7 fires. The exclusion needs bit 30,
  // which nothing here sets, so it never applies. The test that damages a built image counts on
  // there being exactly one exclusion, because that fixes where the rule list starts.
  FileLayout layout;
  layout.initial = {CONDITION_START};
  layout.exclude = {{1, "^/etc/"}};
  layout.domain = {{1, "^evil\\.com$"}};
  layout.confirms = {{20, "abc"}};
  Entry e{.name = "system", .category = 'E', .flags = 0x4};
  e.text = {{5, "abc"}};
  e.exclusions = {{6, {bit(30)}}};
  e.rules = {{.id = 7, .description = "seven", .required = {bit(5)}}};
  layout.entries = {e};
  layout.start = Entry{.name = "<start>"};
  layout.start->rules = {{.id = 9}};
  return layout;
}

// ---- mapping and refusal -------------------------------------------------------------------

TEST_F(PatternDb, SmallFileMapsAndScratchFitsItsDatabases) {
  ASSERT_TRUE(map(small_file()));
  EXPECT_NE(vesk_pd_database_base(), nullptr);
  EXPECT_NE(vesk_pd_scratch(), nullptr);
  EXPECT_EQ(std::string(vesk_get_current_db_path()), (dir.path / ".rules.v2").string());
  // 0 and all ones both mean "none", and the size is the first offset past the file; these must
  // give null instead of an address.
  EXPECT_EQ(vesk_pd_database_ptr(0), nullptr);
  EXPECT_EQ(vesk_pd_database_ptr(~0ULL), nullptr);
  EXPECT_EQ(vesk_pd_database_ptr(vesk_pd_database_size()), nullptr);
  EXPECT_EQ(vesk_pd_database_ptr(8), vesk_pd_database_base() + 8);
  vesk_pd_database_deinit();
  EXPECT_EQ(vesk_pd_database_base(), nullptr);
  EXPECT_EQ(vesk_pd_database_size(), 0u);
}

TEST_F(PatternDb, MalformedFilesAreRefusedAndLeaveNothingMapped) {
  const std::vector<unsigned char> good = pdfix::build(small_file());
  const uint64_t size = good.size();
  // Slot 96 is the first in the entry list, right after the header. Offsets are read from the
  // intact image, since the cases patch known fields of it.
  const uint64_t entry = pdfix::get_u64(good, 96);
  const uint64_t rules = entry + 80;  // after one exclusion and its end mark
  const uint64_t rule = pdfix::get_u64(good, rules);
  using Bytes = std::vector<unsigned char>;
  // Several offsets make a record begin inside the file but run over its end: a rule group takes
  // 12 bytes, so one at size - 4 overruns by 8; a rule of 32 + 8 bytes at size - 16 overruns by
  // 24. In the bitset case, byte 23 is the top byte of the word count, which turns 1 into
  // 0x7f000001.
  const std::vector<std::pair<const char *, std::function<void(Bytes &)>>> cases = {
      {"version 0x701", [](Bytes &b) { pdfix::put_u64(b, 8, 0x701); }},
      {"wrong magic", [](Bytes &b) { pdfix::put_u64(b, 0, 0x3600360036003601ULL); }},
      {"no bitset words", [](Bytes &b) { std::memset(&b[20], 0, 4); }},
      {"more bitset words than the file holds", [](Bytes &b) { b[23] = 0x7f; }},
      {"cut inside the header", [](Bytes &b) { b.resize(60); }},
      {"cut in the middle", [](Bytes &b) { b.resize(b.size() / 2); }},
      {"cut by one byte", [](Bytes &b) { b.resize(b.size() - 1); }},
      {"entry past the end", [&](Bytes &b) { pdfix::put_u64(b, 96, size + 8); }},
      {"entry name past the end", [&](Bytes &b) { pdfix::put_u64(b, entry, size); }},
      {"entry name without terminator",
       [&](Bytes &b) {
         // The file grows by one byte that is not zero and the name is pointed at it, so the
         // search for a terminator reaches the end of the file.
         b.push_back('x');
         pdfix::put_u64(b, entry, size);
       }},
      {"text database past the end", [&](Bytes &b) { pdfix::put_u64(b, entry + 24, size - 16); }},
      {"text database that is not one", [&](Bytes &b) { pdfix::put_u64(b, entry + 24, entry); }},
      {"exclusion past the end", [&](Bytes &b) { pdfix::put_u64(b, entry + 64, size - 8); }},
      {"rule past the end", [&](Bytes &b) { pdfix::put_u64(b, rules, size - 16); }},
      {"rule group past the end", [&](Bytes &b) { pdfix::put_u64(b, rule + 16, size - 4); }},
      {"rule description past the end", [&](Bytes &b) { pdfix::put_u64(b, rule + 24, size + 100); }},
      {"initial bitset past the end", [&](Bytes &b) { pdfix::put_u64(b, 32, size - 4); }},
      {"confirm table past the end", [&](Bytes &b) { pdfix::put_u64(b, 48, size); }},
      {"database list element past the end", [&](Bytes &b) { pdfix::put_u64(b, pdfix::get_u64(b, 56), size + 64); }},
      {"database list past the end", [&](Bytes &b) { pdfix::put_u64(b, 56, size - 4); }},
      {"exclude database past the end", [&](Bytes &b) { pdfix::put_u64(b, 64, size - 100); }},
      {"start entry past the end", [&](Bytes &b) { pdfix::put_u64(b, 80, size); }},
      {"fopen entry whose lists run off the end", [&](Bytes &b) { pdfix::put_u64(b, 88, size - 64); }},
  };
  for (const auto &[what, corrupt] : cases) {
    SCOPED_TRACE(what);
    put(good);
    ASSERT_EQ(vesk_pd_database_init(), 1);  // a mapping that the failed init must drop
    Bytes bad = good;
    corrupt(bad);
    put(bad);
    EXPECT_EQ(vesk_pd_database_init(), 0);
    EXPECT_EQ(vesk_pd_database_base(), nullptr);
    EXPECT_EQ(vesk_pd_header(), nullptr);
  }
}

// A database the scans cannot use is refused before any scratch space is sized from it.
TEST_F(PatternDb, StreamModeDatabasesAreRefused) {
  FileLayout layout = small_file();
  layout.stream_mode = true;
  EXPECT_FALSE(map(layout));
  EXPECT_EQ(vesk_pd_database_base(), nullptr);
  // The same layout is refused in stream mode and taken in block mode, so the mode alone decides.
  layout.stream_mode = false;
  EXPECT_TRUE(map(layout));
}

// The scratch space is sized from what the databases say; one that asks for more than the
// limit refuses the file, and the attach falls back to the storage form.
TEST_F(PatternDb, ScratchSpaceOverTheLimitRefusesTheFile) {
  put(pdfix::build(small_file()));
  ASSERT_EQ(vesk_pd_database_init(), 1);
  std::size_t needed = 0;
  // The real need is measured from an allocated scratch, so needed / 2 is a limit that is too
  // small, without a fixed number that could change with the library.
  ASSERT_EQ(hs_scratch_size(vesk_pd_scratch(), &needed), HS_SUCCESS);
  EXPECT_LE(needed, VESK_PD_SCRATCH_LIMIT_DEFAULT);

  for (const uint64_t limit : {uint64_t{1}, uint64_t{needed / 2}}) {
    SCOPED_TRACE(limit);
    vesk_pd_set_scratch_limit(limit);
    EXPECT_EQ(vesk_pd_database_init(), 0);
    EXPECT_EQ(vesk_pd_database_base(), nullptr);
    EXPECT_EQ(vesk_pd_scratch(), nullptr);
    // The directory holds no storage file, so the fallback is seen from the returned code and from
    // the version reported as the storage form.
    EXPECT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_NO_STORAGE);
    EXPECT_EQ(vesk_get_database_version(), VESK_DB_STORAGE);
  }

  // The library's own allocator is back: the limit is the runtime's, not the process's.
  hs_database_t *db = nullptr;
  hs_compile_error_t *error = nullptr;
  ASSERT_EQ(hs_compile("ab+c", 0, HS_MODE_BLOCK, nullptr, &db, &error), HS_SUCCESS);
  // Must start as null: hs_alloc_scratch takes a non-null value for an existing scratch to grow.
  hs_scratch_t *other = nullptr;
  EXPECT_EQ(hs_alloc_scratch(db, &other), HS_SUCCESS);
  hs_free_scratch(other);
  hs_free_database(db);

  vesk_pd_set_scratch_limit(0);  // the default again
  EXPECT_EQ(vesk_pd_database_init(), 1);
  EXPECT_NE(vesk_pd_scratch(), nullptr);
}

TEST_F(PatternDb, RefusedFileLetsTheAttachUseTheStorage) {
  FileLayout layout = small_file();
  layout.version = 0x701;
  put(pdfix::build(layout));
  // No storage either: the attach reports that, in the storage form.
  EXPECT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_NO_STORAGE);
  EXPECT_EQ(vesk_get_database_version(), VESK_DB_STORAGE);
  EXPECT_EQ(vesk_pd_database_base(), nullptr);

  layout.version = 0x700;
  put(pdfix::build(layout));
  ASSERT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_OK);
  EXPECT_EQ(vesk_get_database_version(), VESK_DB_PATTERN_V2);
  ASSERT_NE(vesk_get_global_data(), nullptr);
}

TEST_F(PatternDb, CandidateAWinsATieAndTheNewerFileOtherwise) {
  // The two signatures tell which file was mapped. The negative one also checks the widening: -2
  // is stored in 32 bits and must come back as -2, not 4294967294.
  FileLayout a = small_file(), b = small_file();
  a.signature = 11;
  b.signature = -2;
  const fs::path path_a = put(pdfix::build(a), "sigs/PA_RULES_VERSION/.rules.v2");
  const fs::path path_b = put(pdfix::build(b), ".rules.v2");
  const struct {
    time_t a, b;
    int64_t signature;
    fs::path chosen;
    long a_ns = 0, b_ns = 0;
  } cases[] = {{BASE_TIME, BASE_TIME, 11, path_a},
               {BASE_TIME, BASE_TIME + 1, -2, path_b},
               {BASE_TIME + 1, BASE_TIME, 11, path_a},
               {BASE_TIME, BASE_TIME, 11, path_a, 700, 700},
               {BASE_TIME, BASE_TIME, -2, path_b, 200000000, 500000000},  // within one second
               {BASE_TIME, BASE_TIME, 11, path_a, 500000000, 200000000}};
  // Nanoseconds count: with equal seconds, B at .5 beats A at .2, while times equal down to the
  // nanosecond go to A.
  for (const auto &c : cases) {
    set_mtime(path_a, c.a, c.a_ns);
    set_mtime(path_b, c.b, c.b_ns);
    ASSERT_EQ(vesk_pd_database_init(), 1);
    EXPECT_EQ(vesk_get_current_db_sig(), c.signature);  // sign-extended
    EXPECT_EQ(std::string(vesk_get_current_db_path()), c.chosen.string());
  }
  fs::remove(path_a);
  ASSERT_EQ(vesk_pd_database_init(), 1);
  EXPECT_EQ(vesk_get_current_db_sig(), -2);
  fs::remove(path_b);
  EXPECT_EQ(vesk_pd_database_init(), 0);
  EXPECT_EQ(vesk_pd_database_base(), nullptr);
}

TEST_F(PatternDb, ExplicitPathsReplaceTheCandidates) {
  FileLayout layout = small_file();
  layout.signature = 5;
  const fs::path elsewhere = put(pdfix::build(layout), "elsewhere.v2");
  EXPECT_EQ(vesk_pd_set_v2_database_paths(nullptr, elsewhere.c_str()), 0);
  ASSERT_EQ(vesk_pd_database_init(), 1);
  EXPECT_EQ(vesk_get_current_db_sig(), 5);
  const std::string too_long(VESK_PATH_SIZE, 'x');
  EXPECT_EQ(vesk_pd_set_v2_database_paths(nullptr, too_long.c_str()), -1);
  ASSERT_EQ(vesk_pd_database_init(), 1);  // the earlier path stays
}

// ---- scans and confirmations ---------------------------------------------------------------

TEST_F(PatternDb, IdsAtOrAboveTheConfirmBaseCountOnlyAfterAnAnchoredConfirmation) {
  FileLayout layout;
  // Ids below 100 set the bit of the same number; id 100 + n goes through confirm record n, so 100
  // may set bit 21, 101 bit 22 and so on. For "qqxyz" the scan reports 20 and 100, and record 0's
  // q+xyz matches at offset 0, giving bits 20 and 21. For "aqqxyz" the anchored match fails and
  // just bit 20 is left.
  layout.confirm_base = 100;
  layout.confirms = {{21, "q+xyz"}, {22, "hello", /*hostile_study=*/true}, {23, "w"}, {24, "k", false, true}};
  Entry e{.name = "f", .flags = 0x4};
  // 100-103 confirm through records 0-3; the last id's table slot lies far past the file.
  // Bit 70 lies beyond the one-word bitset.
  e.text = {{20, "xyz"}, {100, "xyz"}, {101, "hello"}, {102, "w"}, {103, "k"}, {100 + 50000000, "zzz"}, {70, "far"}};
  layout.entries = {e};
  ASSERT_TRUE(map(layout));
  const struct {
    const char *text;
    uint64_t bits;
  } cases[] = {
      {"qqxyz", bit(20) | bit(21)},  // confirmed at offset 0
      {"aqqxyz", bit(20)},           // found by the scan, not at the start
      {"hello world", bit(22)},      // producer pointers of the study block are not followed
      {"say hello", 0},
      {"w", bit(23)},
      {"k", bit(24)},  // no study block
      {"zzz", 0},      // no confirm record: nothing
      {"far", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Flag 0x4 sets bit 2 itself, which isn't the subject here. The layout has no start values, so
    // the rest of the word comes from the scan.
    EXPECT_EQ(word0("f", c.text) & ~bit(2), c.bits);
  }
}

TEST_F(PatternDb, ConfirmRecordsAreBoundsChecked) {
  FileLayout layout;
  layout.confirm_base = 100;
  layout.confirms = {{21, "a"}};
  Entry e{.name = "f", .flags = 0x4};
  e.text = {{100, "a"}};
  layout.entries = {e};
  std::vector<unsigned char> bytes = pdfix::build(layout);
  // Header slot 48 leads to the table, whose first element leads to the record: bit at 0, study
  // offset at 8, pattern at 16.
  const uint64_t table = pdfix::get_u64(bytes, 48);
  const uint64_t record = pdfix::get_u64(bytes, table);
  const struct {
    const char *what;
    std::function<void(std::vector<unsigned char> &)> corrupt;
  } cases[] = {
      {"record past the end", [&](auto &b) { pdfix::put_u64(b, table, b.size() - 8); }},
      {"pattern size past the end",
       [&](auto &b) {
         // PCRE's own header starts at 16 with its magic number, and the block size follows at 20.
         const uint32_t huge = 0x7fffffff;
         std::memcpy(&b[record + 20], &huge, 4);
       }},
      {"not a compiled pattern", [&](auto &b) { b[record + 16] ^= 0xff; }},
      {"study block past the end", [&](auto &b) { pdfix::put_u64(b, record + 8, b.size() - 2); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> bad = bytes;
    c.corrupt(bad);
    put(bad);
    // The damage does not refuse the file when it is mapped; the record is checked when a match
    // asks for it.
    ASSERT_EQ(vesk_pd_database_init(), 1);
    // A bad study block costs just the study data: the pattern still runs and sets bit 21. The
    // other cases lose the confirmation, so no bit is set.
    const uint64_t expected = std::string(c.what) == "study block past the end" ? bit(21) : 0;
    EXPECT_EQ(word0("f", "a") & ~bit(2), expected);
  }
}

// Also when the pattern was compiled with the options it runs with, for the JIT.
TEST_F(PatternDb, StoredTablesPointerOfAPatternIsNotFollowed) {
  for (const int options : {0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE}) {
    SCOPED_TRACE(options);
    FileLayout layout;
    layout.confirm_base = 100;
    // \d and caseless letters are looked up in the character tables while matching.
    layout.confirms = {{.bit = 21, .regex = "(?i)\\d+x!", .compile_options = options}};
    Entry e{.name = "f", .flags = 0x4};
    // The scan looks for "!" alone, so both texts below become candidates and the confirmation
    // decides.
    e.text = {{100, "!"}};
    layout.entries = {e};
    std::vector<unsigned char> bytes = pdfix::build(layout);
    const std::size_t field = vesk_test::tables_field("(?i)\\d+x!", options);
    ASSERT_NE(field, 0u);
    const uint64_t record = pdfix::get_u64(bytes, pdfix::get_u64(bytes, 48));
    // 16 skips the record's own fields before the pattern. A matcher that used this pointer would
    // read from a low address that is normally unmapped, and crash.
    pdfix::put_u64(bytes, record + 16 + field, 0x40);  // an address of another process
    put(bytes);
    ASSERT_EQ(vesk_pd_database_init(), 1);
    // Matching "12X!" needs the digit class and the other case of x from the tables, so this
    // passes when valid tables are used in place of the stored pointer.
    EXPECT_EQ(word0("f", "12X!") & bit(21), bit(21));
    EXPECT_EQ(word0("f", "12Y!") & bit(21), 0u);
  }
}

// The confirmations run on the JIT when they were compiled with the options they run with
// (then PCRE assumes them at match time); the others on the interpreter. Either way the
// bits are those of the interpreter alone, text by text.
TEST_F(PatternDb, ConfirmationsCompiledWithTheirRunOptionsRunOnTheJit) {
  constexpr int RUN_OPTIONS = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
  const char *regexes[] = {"e\\|(d\\||f\\|){1,3}", "(?i)sys(tem)?\\b", "a.*b|c+d", "[0-9]{2,}x", "(ab|a)(bc|c)$"};
  FileLayout layout;
  layout.confirm_base = 100;
  Entry e{.name = "f", .flags = 0x4};
  // Each expression gives two records, the first compiled with the run options and the second
  // without. For i = 3 these are records 6 and 7, reached by ids 106 and 107, setting bits 13 and
  // 33. Comparing the two groups needs distinct bits below 64.
  for (unsigned i = 0; i < std::size(regexes); ++i) {
    layout.confirms.push_back({.bit = 10 + i, .regex = regexes[i], .compile_options = RUN_OPTIONS});
    layout.confirms.push_back({.bit = 30 + i, .regex = regexes[i]});
    // Every text with a character is a candidate; the confirmations decide.
    e.text.push_back({100 + 2 * i, ".", HS_FLAG_DOTALL | HS_FLAG_SINGLEMATCH});
    e.text.push_back({101 + 2 * i, ".", HS_FLAG_DOTALL | HS_FLAG_SINGLEMATCH});
  }
  layout.entries = {e};
  ASSERT_TRUE(map(layout));

  const char *pieces[] = {"e|", "d|", "f|", "sys", "SYSTEM", "tem", " ",   "a", "b",
                          "c",  "d",  "12", "x",   "bc",     "12x", "abc", "!"};
  std::mt19937 random(99);
  std::vector<std::string> texts;
  for (int n = 0; n < 300; ++n) {
    std::string text;
    // k runs from random() % 6 down to 0, so a text has one to six pieces and is never empty.
    for (int k = static_cast<int>(random() % 6); k >= 0; --k) text += pieces[random() % std::size(pieces)];
    texts.push_back(text);
  }
  const std::size_t limit = vesk_get_jit_cache_limit();
  // A limit of 0 keeps the JIT out and gives the reference bits. The old limit is put back before
  // the second pass over the same texts, which may then use the JIT.
  vesk_set_jit_cache_limit(0);
  std::vector<uint64_t> interpreted;
  for (const std::string &text : texts) interpreted.push_back(word0("f", text));
  vesk_set_jit_cache_limit(limit);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(word0("f", texts[i]), interpreted[i]) << texts[i];
  VeskJitCacheStats stats;
  vesk_get_jit_cache_stats(&stats);
  // Five of the ten patterns were compiled with the run options, and just those five may be
  // counted as JIT patterns.
  EXPECT_EQ(stats.jit_patterns, std::size(regexes));
  EXPECT_EQ(stats.patterns, 2 * std::size(regexes));
  // Both sets of bits came up: the texts tried matches and misses.
  uint64_t seen = 0;
  for (uint64_t w : interpreted) seen |= w;
  // Bits 10 to 14 and 30 to 34 must each have come up at least once, plus bit 2 from the entry
  // flag; otherwise equal results could simply mean that nothing matched.
  EXPECT_EQ(seen, (uint64_t{0x1f} << 10 | uint64_t{0x1f} << 30 | bit(2)));
  vesk_pd_database_deinit();
  vesk_get_jit_cache_stats(&stats);
  // No address may stay cached once the file is unmapped, as a later file could be mapped at the
  // same place.
  EXPECT_EQ(stats.addresses, 0u);
}

TEST_F(PatternDb, WithoutADatabaseListScansFailAndSetNothing) {
  FileLayout layout = small_file();
  // The file still contains its databases, but the header has no list to size scratch space from.
  // It is mapped all the same; the scans then fail for want of scratch.
  layout.list_databases = false;
  ASSERT_TRUE(map(layout));
  EXPECT_EQ(vesk_pd_scratch(), nullptr);
  EXPECT_EQ(match_scan(entry_named("system")->text_database, "abc", 3, match_set_index, vesk_pd_work_bitset()),
            HS_INVALID);
  // The failed scan leaves bit 5 clear, so rule 7 cannot fire on text that would otherwise match.
  EXPECT_EQ(fired("system", "abc"), 0u);
  EXPECT_EQ(match_scan(0, "abc", 3, match_set_index, vesk_pd_work_bitset()), -1);
}

// ---- entry flags -----------------------------------------------------------------------------

class PatternDbFlags : public PatternDb {
 protected:
  TempDir danger;
  fs::path pattern_file;

  void SetUp() override {
    PatternDb::SetUp();
    FileLayout layout;
    layout.initial = {CONDITION_START};
    layout.exclude = {{1, "^/etc/"}};
    layout.domain = {{1, "^evil\\.com$"}};
    auto entry = [](const char *name, uint64_t flags) { return Entry{.name = name, .category = 'x', .flags = flags}; };
    // One entry per flag, so that the bits seen after a call belong to that flag alone. The
    // pattern ids of the entries start at 20, above the condition bits, which keeps pattern bits
    // and condition bits apart.
    Entry text = entry("text", 0x4), each = entry("each", 0x8), scr = entry("script", 0x10);
    Entry first = entry("first", 0x20), second = entry("second", 0x40);
    text.text = {{20, "abc"}};
    each.params = {{21, "aaa"}, {22, "bbb"}, {23, "ccc"}};
    scr.script = {{24, "shell"}};
    first.first_param = {{25, "x"}};
    second.second_param = {{26, "y"}};
    layout.entries = {text,
                      each,
                      scr,
                      first,
                      second,
                      entry("excl_args", 0x80),
                      entry("excl_args_alt", 0x100),
                      entry("excl_script", 0x200),
                      entry("domain", 0x400),
                      entry("mail", 0x800),
                      entry("strlen", 0x800),
                      entry("not_fopen", 0x1000),
                      entry("include", 0x2000),
                      entry("include_excl", 0x4000)};
    layout.fopen = entry("fopen", 0x1000);
    ASSERT_TRUE(map(layout));

    // A danger mark for /www/evil.php, and an exclude pattern for /excluded/.
    vesk_set_malware_directory_config(danger.path.c_str());
    // 64 hex digits and a terminator. The mark is a file in the danger directory named after the
    // hash of the script's path.
    char hash[65];
    vesk_get_sha256("/www/evil.php", hash);
    danger.write(hash, "");
    const char *error = nullptr;
    int error_offset = 0;
    pcre *re = pcre_compile("^/excluded/", 0, &error, &error_offset, nullptr);
    size_t size = 0;
    pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
    dir.write("pd-combined-compiled", std::string(reinterpret_cast<char *>(re), size));
    pcre_free(re);
    vesk_set_exclude_list_opt(1);
    vesk_load_exclude_list(nullptr);
  }
  // Clears what this fixture added while the directories still exist, then lets the base class
  // unset the install directory.
  void TearDown() override {
    vesk_set_exclude_list_opt(0);
    vesk_free_exclude_list();
    vesk_set_malware_directory_config(nullptr);
    PatternDb::TearDown();
  }
};

TEST_F(PatternDbFlags, EachFlagSetsOrClearsItsBits) {
  // Several cases come in pairs where one detail changes: x as first or second parameter,
  // /etc/passwd against the four characters /etc, evil.com as host or merely in the path, mode r
  // against r+. Flag 0x800 sets bit 11 for the entry named mail but not for strlen, so the name
  // counts there as well.
  const struct {
    const char *entry;
    std::vector<std::string> params;
    const char *script;
    const char *text;
    uint64_t set;      // expected set in word 0 besides the start values
    uint64_t cleared;  // start values expected clear
  } cases[] = {
      {"text", {}, nullptr, "zabcz", bit(2) | bit(20), 0},
      {"text", {}, nullptr, "zzz", bit(2), 0},
      {"each", {"1aaa", "bbb2", "3ccc3"}, nullptr, "", bit(3) | bit(21) | bit(22) | bit(23), 0},
      {"each", {}, nullptr, "", bit(3), 0},
      {"script", {}, "/www/shell.php", "", bit(4) | bit(24), 0},
      {"script", {}, nullptr, "", bit(4), 0},
      {"first", {"x", "y"}, nullptr, "", bit(25), 0},
      {"first", {"y", "x"}, nullptr, "", 0, 0},
      {"second", {"x", "y"}, nullptr, "", bit(26), 0},
      {"second", {"y"}, nullptr, "", 0, 0},
      {"excl_args", {"/tmp/a", "/etc/passwd", "/etc/hosts"}, nullptr, "", bit(7), bit(8)},
      {"excl_args", {"/etc"}, nullptr, "", 0, 0},  // 4 characters: not scanned
      {"excl_args_alt", {"/etc/passwd"}, nullptr, "", bit(7), bit(8)},
      {"excl_script", {}, "/etc/x.php", "", 0, bit(9)},
      {"excl_script", {}, "/www/x.php", "", 0, 0},
      {"domain", {"http://www.evil.com/a.php"}, nullptr, "", bit(10), 0},
      {"domain", {"http://good.com/evil.com"}, nullptr, "", 0, 0},
      {"mail", {}, nullptr, "", bit(11), 0},
      {"strlen", {}, nullptr, "", 0, 0},
      {"fopen", {"/f", "r"}, nullptr, "", 0, bit(12)},
      {"fopen", {"/f", "rb"}, nullptr, "", 0, bit(12)},
      {"fopen", {"/f", "r+"}, nullptr, "", 0, 0},
      {"fopen", {"/f"}, nullptr, "", 0, 0},
      {"not_fopen", {"/f", "r"}, nullptr, "", 0, 0},  // only the fopen entry has the test
      {"include", {"/www/evil.php"}, "/www/index.php", "", bit(13), 0},
      {"include", {"/www/good.php"}, "/www/index.php", "", 0, 0},
      {"include_excl", {"/www/evil.php"}, "/www/index.php", "", bit(13) | bit(14), 0},
      {"include_excl", {"/excluded/a.php"}, "/www/index.php", "", bit(14), 0},
      {"include_excl", {"/www/good.php"}, "/www/index.php", "", 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " " + (c.params.empty() ? "" : c.params[0]));
    // Parameters and script from the case before stay in the runtime, so both are set again, also
    // when the case has none.
    params(c.params);
    script(c.script);
    // The start value is 2 + 256 + 512 + 4096 = 4866. For excl_args with /etc/passwd, bit 7 adds
    // 128 and bit 8 takes away 256, which gives 4738.
    EXPECT_EQ(word0(c.entry, c.text), (CONDITION_START | c.set) & ~c.cleared);
  }
}

TEST_F(PatternDbFlags, ArgumentsAreRequiredForTheParameterFlagsOnly) {
  // text, script and excl_script work from the given text or the script name, so they need no
  // arguments from the caller; the other entries here read parameters.
  const struct {
    const char *entry;
    int args;
  } cases[] = {{"text", 0},        {"each", 1},   {"script", 0}, {"first", 1}, {"second", 1},  {"excl_args", 1},
               {"excl_script", 0}, {"domain", 1}, {"mail", 1},   {"fopen", 1}, {"include", 1}, {"include_excl", 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(vesk_pd_database_is_args_requirde(entry_named(c.entry)), c.args);
  }
}

// ---- exclusions and rules --------------------------------------------------------------------

TEST_F(PatternDb, ExclusionsClearTheFallbackBitAndTheirBitWhenTheirMaskIsCovered) {
  FileLayout layout;
  layout.words = 2;
  layout.initial = {bit(1) | bit(40), bit(3)};  // bits 1, 40 and 67 from the start
  auto entry = [](const char *name, uint32_t b, std::vector<uint64_t> mask) {
    Entry e{.name = name};
    e.exclusions = {{b, std::move(mask)}};
    return e;
  };
  // covered needs bits 40 and 67, both set from the start; its exclusion clears bit 67, so rule 67
  // fails and 99 fires. uncovered needs bit 41, which isn't set, so bit 67 stays and rule 67 fires
  // first.
  Entry covered = entry("covered", 67, {bit(40), bit(3)}), uncovered = entry("uncovered", 67, {bit(41), 0});
  covered.rules = uncovered.rules = {{.id = 67, .required = {0, bit(3)}}, {.id = 99}};
  layout.entries = {entry("zero", 40, {0, 0}), entry("partial", 40, {bit(40), bit(4)}),
                    entry("both_words", 40, {bit(40), bit(3)}), covered, uncovered};
  ASSERT_TRUE(map(layout));
  EXPECT_EQ(word0("zero"), 0u);  // an all-zero mask always applies
  // Word 0 of the mask is covered, but bit 68, in word 1, is not set, so nothing is cleared.
  EXPECT_EQ(word0("partial"), bit(1) | bit(40));
  EXPECT_EQ(word0("both_words"), 0u);
  EXPECT_EQ(fired("covered"), 99u);  // bit 67 cleared
  EXPECT_EQ(fired("uncovered"), 67u);
}

TEST_F(PatternDb, RulesAreFilteredByGroupLevelAndWhitelistInOrder) {
  FileLayout layout;
  // Rules name these by index, not by group_id: index 1 is the disabled group 2, and index 2 is
  // group 3.
  layout.groups = {Group{.group_id = 1, .enabled = 1}, Group{.group_id = 2, .enabled = 0},
                   Group{.group_id = 3, .app_number = 9, .enabled = 1}};
  Entry e{.name = "f"};
  e.rules = {{.id = 10, .level = 5, .group = 1},  // disabled group
             {.id = 11, .level = 1, .group = 2},  // application 9: the filter is always 0
             {.id = 12, .level = 2},
             {.id = 13, .level = 9, .group = -1},            // no group: never
             {.id = 14, .level = 9, .required = {bit(50)}},  // bit not set
             {.id = 15, .level = 5},
             {.id = 16, .level = 5}};
  layout.entries = {e};
  ASSERT_TRUE(map(layout));
  EXPECT_EQ(fired("f"), 11u);
  // The first rule in file order that passes wins, not the one with the highest level. From
  // minimum 2, rule 11 (level 1) drops out; from 3, rule 12 does as well, 13 has no group, 14
  // lacks bit 50, and 15 fires.
  EXPECT_EQ(fired("f", "", 2), 12u);
  EXPECT_EQ(fired("f", "", 3), 15u);
  EXPECT_EQ(fired("f", "", 3, 2), 10u);  // a disabled group is taken by its id
  EXPECT_EQ(fired("f", "", 10), 0u);

  // A global whitelist entry for 15.
  dir.write("wl", std::string{4, 0, 0, 0, 1, 0, 0, 1, 15, 0, 0, 0});
  vesk_read_whitelist_from_file(&whitelist, (dir.path / "wl").c_str());
  script("/www/index.php");
  // Rule 15 would fire at this level, as shown above; being whitelisted, it is passed over and the
  // search goes on to 16 instead of stopping.
  EXPECT_EQ(fired("f", "", 3), 16u);
}

// ---- checks -----------------------------------------------------------------------------------

TEST_F(PatternDb, CheckFillsTheVerdictOfTheFiredRule) {
  FileLayout layout;
  // Bit 14 is a condition bit; here it is given from the start.
  layout.initial = {bit(20) | bit(14)};
  auto rule = [](uint32_t id, int32_t action, uint64_t word) {
    return pdfix::Rule{.id = id, .action = action, .description = "rule " + std::to_string(id), .required = {word}};
  };
  // Block levels depend on action, id and bit 14 together: id 90000 raises a logging action to 1,
  // rule 5 requires bit 14 and gives 2 even with action 1, and action 4 gives 0 even with bit 14.
  const struct {
    pdfix::Rule rule;
    int32_t kind;
    int32_t block_level;
  } cases[] = {
      {rule(1, 1, bit(20)), VESK_KIND_COMMON, 1},            // block
      {rule(2, 0, bit(20)), VESK_KIND_COMMON, 0},            // log
      {rule(90000, 0, bit(20)), VESK_KIND_COMMON, 1},        // blocking id range
      {rule(3, 2, bit(20) | bit(14)), VESK_KIND_COMMON, 2},  // excl block from word 0 bit 14
      {rule(4, 4, bit(20) | bit(14)), VESK_KIND_COMMON, 0},  // no_action
      {rule(5, 1, bit(20) | bit(14)), VESK_KIND_COMMON, 2},  // 2 wins over 1
      {rule(130000, 1, bit(20)), VESK_KIND_INTERNAL, 1},     // internal id
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rule.id);
    Entry e{.name = "f", .category = 'E'};
    // A single rule per file, so the verdict can only come from the rule of this case.
    e.rules = {c.rule};
    layout.entries = {e};
    ASSERT_TRUE(map(layout));
    CheckResult r;
    // Garbage in the record shows up a field that the check leaves unwritten.
    std::memset(&r, 0x5a, sizeof r);
    char text[] = "e|";
    vesk_pd_database_check(&r, entry_named("f"), text, 2, 0, 0, 0);
    EXPECT_EQ(r.detected, 1);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.rule_id, static_cast<int32_t>(c.rule.id));
    EXPECT_EQ(r.reserved, 0);
    EXPECT_EQ(r.block_level, c.block_level);
    EXPECT_STREQ(r.description, c.rule.description->c_str());
    EXPECT_STREQ(r.recognizer, c.kind == VESK_KIND_INTERNAL ? "Internal recognizer" : "Common recognizer");
  }
}

TEST_F(PatternDb, CheckMarksTheCallInTheHistoryWhenTheRuleReadsParameters) {
  FileLayout layout;
  Entry e{.name = "f", .category = 'e', .flags = 0x8};
  e.params = {{30, "x"}};
  // Bit 30 comes from a pattern; bit 3 (flag 0x8) is one of the parameter conditions.
  const std::vector<uint64_t> required[] = {{bit(30)}, {bit(30) | bit(3)}};
  const char *history[] = {"e|a|", "E|a|"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    e.rules = {{.id = 1, .required = required[i]}};
    layout.entries = {e};
    ASSERT_TRUE(map(layout));
    vesk_queue_buffer_init(0);
    // Newest first: adding a and then e gives "e|a|".
    vesk_queue_buffer_add('a');
    vesk_queue_buffer_add('e');
    params({"x"});
    CheckResult r;
    vesk_pd_database_check(&r, entry_named("f"), vesk_queue_buffer_string(), vesk_queue_buffer_string_len(), 0, 0, 0);
    EXPECT_EQ(r.rule_id, 1);
    EXPECT_STREQ(vesk_queue_buffer_string(), history[i]);
  }
}

TEST_F(PatternDb, NoRuleGivesAnEmptyRecordOrALogVerdict) {
  FileLayout layout;
  Entry e{.name = "f"};
  e.rules = {{.id = 1, .required = {bit(40)}}};
  layout.entries = {e};
  ASSERT_TRUE(map(layout));
  CheckResult r;
  std::memset(&r, 0x5a, sizeof r);
  vesk_pd_database_check(&r, entry_named("f"), nullptr, 0, 0, 0, 0);
  EXPECT_EQ(r.detected, 0);
  EXPECT_EQ(r.kind, 0);
  EXPECT_EQ(r.rule_id, 0);
  EXPECT_EQ(r.reserved, 0);
  EXPECT_EQ(r.description, nullptr);
  EXPECT_EQ(r.recognizer, nullptr);
  EXPECT_EQ(r.block_level, 0);
  // The same call with the fifth argument at 1: without a fired rule it now reports a detection of
  // the log kind, still with rule id 0.
  vesk_pd_database_check(&r, entry_named("f"), nullptr, 0, 1, 0, 0);
  EXPECT_EQ(r.detected, 1);
  EXPECT_EQ(r.kind, VESK_KIND_LOG);
  EXPECT_EQ(r.rule_id, 0);
  EXPECT_STREQ(r.recognizer, "Log recognizer");
}

TEST_F(PatternDb, ChecksAreCountedUnderTheEntryCategoryAndTheStartId) {
  FileLayout layout;
  // 0xF0 is negative as a signed char, so the category counts as -16 and the slot id is 400 - 16 =
  // 384; 'E' gives 400 + 69 = 469.
  layout.entries = {Entry{.name = "f", .category = 'E'}, Entry{.name = "g", .category = static_cast<char>(0xF0)}};
  layout.start = Entry{.name = "<start>"};
  ASSERT_TRUE(map(layout));
  vesk_counter_saver_set_active(1, 1);
  vesk_counter_saver_reset();
  CheckResult r;
  vesk_pd_database_check(&r, entry_named("f"), nullptr, 0, 0, 0, 0);
  vesk_pd_database_check(&r, entry_named("g"), nullptr, 0, 0, 0, 0);
  EXPECT_EQ(vesk_pd_database_check_rinit(&r, 0, 0, "", 0), 1);
  std::vector<uint32_t> ids;
  uint32_t position = 0;
  while (const VeskCounterSlot *slot = vesk_counter_saver_iterate(&position)) ids.push_back(slot->id);
  vesk_counter_saver_reset();
  vesk_counter_saver_set_active(0, 0);
  EXPECT_EQ(ids, (std::vector<uint32_t>{400 + 'E', 400 - 16, 301}));
}

TEST_F(PatternDb, StartOfRequestCheck) {
  CheckResult r{};
  // 0 means no database was there to check against. With one mapped the result is 1, even without
  // a start entry or a fired rule; detected tells those apart.
  EXPECT_EQ(vesk_pd_database_check_rinit(&r, 0, 0, "", 0), 0);  // nothing mapped

  FileLayout layout;
  layout.entries = {Entry{.name = "f"}};
  ASSERT_TRUE(map(layout));
  std::memset(&r, 0x5a, sizeof r);
  EXPECT_EQ(vesk_pd_database_check_rinit(&r, 0, 0, "", 0), 1);  // no start entry
  EXPECT_EQ(r.detected, 0);

  layout.start = Entry{.name = "<start>"};
  layout.start->rules = {{.id = 85000, .action = 0, .level = 5, .description = "start"}};
  ASSERT_TRUE(map(layout));
  // The minimum level is inclusive: a level 5 rule is passed over at 6 and fires at 5.
  EXPECT_EQ(vesk_pd_database_check_rinit(&r, 6, 0, "", 0), 1);  // below the minimum level
  EXPECT_EQ(r.detected, 0);
  EXPECT_EQ(vesk_pd_database_check_rinit(&r, 5, 0, "", 0), 1);
  EXPECT_EQ(r.detected, 1);
  EXPECT_EQ(r.rule_id, 85000);
  EXPECT_EQ(r.block_level, 1);
  EXPECT_STREQ(r.description, "start");

  // The check chain takes the start entry while the database is mapped.
  vesk_check_chain_rinit(&r, 0, 5, 0, "/www/index.php");
  EXPECT_EQ(r.rule_id, 85000);
}

TEST_F(PatternDb, InfoCodes) {
  FileLayout layout;
  layout.entries = {Entry{.name = "none", .category = 'A'}, Entry{.name = "log", .category = 'B', .flags = 0x1},
                    Entry{.name = "args", .category = 'C', .flags = 0x20},
                    Entry{.name = "both", .category = 'D', .flags = 0x801}, Entry{.name = "text", .flags = 0x4}};
  ASSERT_TRUE(map(layout));
  // The third byte starts at 0x30 and grows by 0x10 for flag 0x1 and by 0x10 for a parameter flag:
  // 0x801 has both and gives 0x50. The second is the character 0 without flags and d with some.
  const struct {
    const char *entry;
    const char *info;
  } cases[] = {{"none", "A0\x30"}, {"log", "Bd\x40"}, {"args", "Cd\x40"}, {"both", "Dd\x50"}, {"text", "\0d\x30"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.entry);
    char out[3] = {1, 1, 1};
    vesk_pd_database_make_info(entry_named(c.entry), out);
    // Compared by length, since the category of text is a zero byte that would end a C string.
    EXPECT_EQ(std::string(out, 3), std::string(c.info, 3));
  }
}

// ---- enumeration ------------------------------------------------------------------------------

TEST_F(PatternDb, EnumerationGivesTheFopenEntryThenTheListButNotTheStartEntry) {
  g_seen.clear();
  EXPECT_EQ(vesk_pd_database_func_foreach(collect), 0);
  EXPECT_TRUE(g_seen.empty());

  FileLayout layout;
  layout.entries = {Entry{.name = "system", .category = 'E', .flags = 0x4}, Entry{.name = "fwrite", .flags = 0x1}};
  layout.fopen = Entry{.name = "fopen", .category = 'F', .flags = 0x1001};
  layout.start = Entry{.name = "<start>", .category = 'S'};
  put(pdfix::build(layout));
  ASSERT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_OK);
  g_seen.clear();
  vesk_func_foreach(collect);
  ASSERT_EQ(g_seen.size(), 3u);
  // has_code follows the flags other than 0x1: fwrite has just 0x1 and gets 0 with write_log 1,
  // while fopen has 0x1001 and gets both.
  const struct {
    const char *name;
    int has_code, write_log;
  } expected[] = {{"fopen", 1, 1}, {"system", 1, 0}, {"fwrite", 0, 1}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g_seen[i].name, expected[i].name);
    EXPECT_EQ(g_seen[i].code, "(null)");
    EXPECT_EQ(g_seen[i].has_code, expected[i].has_code);
    EXPECT_EQ(g_seen[i].write_log, expected[i].write_log);
    EXPECT_NE(g_seen[i].entry, nullptr);
  }
  // No function codes in this form.
  char code[3];
  EXPECT_EQ(vesk_is_function_hooked("system", code), nullptr);
  // 1 although the file has no entry for eval; the storage form, tested below, gives 0 when eval
  // is not intercepted.
  EXPECT_EQ(vesk_is_eval_in_func_list(), 1);
}

// A storage built by the tool: function codes, write-loggers (one not intercepted) and a
// per-script rule file for /srv/index.php.
const fs::path &built_sources() {
  // Static, so the tool runs once per process and the files live until it ends. Tests copy from
  // here and must not change it.
  static TempDir dir;
  static bool built = false;
  if (!built) {
    dir.write("rules.yaml",
              "preffix:\n"
              "  - E: [system, exec]\n"
              "  - U: [include]\n"
              "  - F: [fopen, fwrite]\n"
              "danger:\n"
              "  - commands: [system]\n"
              "writeloggers:\n"
              "  - fwrite\n"
              "  - tmpwrite\n"
              "signs: 77\n"
              "rules_group:\n"
              "  - group:\n"
              "      group_id: 1\n"
              "      group_name: g\n"
              "      app_name_id: 0x01\n"
              "      enabled: yes\n"
              "rules:\n"
              "  - rule:\n"
              "      id: 1001\n"
              "      description: d1\n"
              "      group_id: 1\n"
              "      level: 1\n"
              "      action: BLOCK\n"
              "      funcname: \"system\"\n"
              "      detection: 'r:ls'\n"
              "      check_right: 'ls -la'\n"
              "      check_wrong: 'cat'\n");
    dir.write("params_pattern_list", "exec: rce_patterns_list\n");
    dir.write("scripts.yaml",
              "rules:\n"
              "  - rule:\n"
              "      id: 7001\n"
              "      description: \"per script\"\n"
              "      detection: \"r:e\\\\|\"\n"
              "      funcname: \"system\"\n"
              "      action: \"BLOCK\"\n"
              "      group_id: 1\n"
              "      script: \"/srv/index.php\"\n");
    // The main database is built before the per-script file. A failure aborts, since a fatal gtest
    // assertion cannot be used in a function that returns a value.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"mkbin"}, {"mksbins", "scripts.yaml"}}) {
      const auto r = vesk_test::run_tool(dir.path, args);
      if (r.status != 0) {
        std::fprintf(stderr, "%s failed (%d): %s%s\n", args[0].c_str(), r.status, r.out.c_str(), r.err.c_str());
        std::abort();
      }
    }
    built = true;
  }
  return dir.path;
}

TEST_F(PatternDb, EnumerationOfTheStorageForm) {
  fs::copy_file(built_sources() / ".rules", dir.path / ".rules");
  dir.write(".vesk-lock", "");
  ASSERT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_OK);
  ASSERT_EQ(vesk_get_database_version(), VESK_DB_STORAGE);
  g_seen.clear();
  vesk_func_foreach(collect);
  std::map<std::string, Seen> by_name;
  for (const Seen &s : g_seen) by_name[s.name] = s;
  ASSERT_EQ(by_name.size(), 6u);
  // Equal sizes for the map and the list mean that no name came twice, though fwrite is both
  // intercepted and a write-logger.
  ASSERT_EQ(g_seen.size(), 6u);
  EXPECT_EQ(g_seen.back().name, "tmpwrite");  // write-loggers that are not intercepted come last
  // In the codes, system, the one under danger, has d where the other intercepted functions have
  // s, and exec, the one in params_pattern_list, ends in 4, which vesk_get_params_flags returns
  // below.
  const struct {
    const char *name, *code;
    int has_code, write_log;
  } expected[] = {{"system", "Ed0", 1, 0}, {"exec", "Es4", 1, 0},   {"include", "Us0", 1, 0},
                  {"fopen", "Fs0", 1, 0},  {"fwrite", "Fs0", 1, 1}, {"tmpwrite", "(null)", 0, 1}};
  for (const auto &e : expected) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(by_name[e.name].code, e.code);
    EXPECT_EQ(by_name[e.name].has_code, e.has_code);
    EXPECT_EQ(by_name[e.name].write_log, e.write_log);
    EXPECT_EQ(by_name[e.name].entry, nullptr);
  }
  char code[3];
  ASSERT_EQ(vesk_is_function_hooked("exec", code), code);
  EXPECT_EQ(std::string(code, 3), "Es4");
  EXPECT_EQ(vesk_get_params_flags(code), 4);
  EXPECT_EQ(vesk_is_function_hooked("tmpwrite", code), nullptr);
  EXPECT_EQ(vesk_is_function_hooked(nullptr, code), nullptr);
  EXPECT_EQ(vesk_is_eval_in_func_list(), 0);  // eval is not intercepted here
  EXPECT_EQ(vesk_get_params_flags(nullptr), 0);
  // Too short to hold the third character, which carries the flags, so the result is 0.
  EXPECT_EQ(vesk_get_params_flags("E"), 0);
}

TEST_F(PatternDb, PerScriptRulesAreTriedOnlyWhileTheFallbackBitIsSet) {
  for (const auto &entry : fs::directory_iterator(built_sources()))
    if (entry.path().extension() == ".srule" || entry.path().extension() == ".slist") {
      fs::create_directories(dir.path / "phptallow.compiled.rules");
      fs::copy_file(entry.path(), dir.path / "phptallow.compiled.rules" / entry.path().filename());
    }
  FileLayout layout;
  // Rule 1 needs bit 40, which nothing sets, so neither entry fires a rule of its own and the
  // outcome depends on the per-script rules. open keeps bit 1; closed has an exclusion with an
  // all-zero mask, which always applies and clears it.
  Entry open{.name = "system", .category = 'e'}, closed{.name = "system"};
  open.rules = closed.rules = {{.id = 1, .required = {bit(40)}}};
  closed.exclusions = {{2, {0}}};  // clears bit 1
  layout.initial = {bit(1)};
  layout.entries = {open};
  put(pdfix::build(layout));
  ASSERT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_OK);
  ASSERT_EQ(vesk_get_database_version(), VESK_DB_PATTERN_V2);
  const char *name = "/srv/index.php";
  vesk_set_cur_php_fname(name, nullptr, 1);
  vesk_queue_buffer_add('e');

  CheckResult r;
  vesk_pd_database_check(&r, entry_named("system"), vesk_queue_buffer_string(), vesk_queue_buffer_string_len(), 0, 0,
                         0);
  EXPECT_EQ(r.detected, 1);
  EXPECT_EQ(r.kind, VESK_KIND_COMMON);
  EXPECT_EQ(r.rule_id, 7001);
  EXPECT_EQ(r.block_level, 1);
  EXPECT_STREQ(r.description, "per script");

  vesk_free_global_copy();
  layout.entries = {closed};
  put(pdfix::build(layout));
  ASSERT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_OK);
  vesk_set_cur_php_fname(name, nullptr, 1);
  vesk_pd_database_check(&r, entry_named("system"), vesk_queue_buffer_string(), vesk_queue_buffer_string_len(), 0, 0,
                         0);
  EXPECT_EQ(r.detected, 0);
}

TEST_F(PatternDb, AttachedDatabaseUsesTheEmptyRootAndTheWhitelist) {
  FileLayout layout;
  layout.signature = -7;
  Entry e{.name = "f"};
  // Neither rule requires a bit, so 15 would fire first if the whitelist file did not name it.
  e.rules = {{.id = 15}, {.id = 16}};
  layout.entries = {e};
  put(pdfix::build(layout));
  dir.write("rules_whitelist", std::string{4, 0, 0, 0, 1, 0, 0, 1, 15, 0, 0, 0});
  ASSERT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_OK);
  const GlobalData *root = vesk_get_global_data();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(vesk_get_current_db_sig(), -7);
  vesk_set_cur_php_fname("/www/a.php", nullptr, 1);
  EXPECT_EQ(fired("f"), 16u);
  vesk_free_global_copy();
  EXPECT_EQ(vesk_pd_database_base(), nullptr);
  EXPECT_EQ(vesk_get_current_db_sig(), 0);
}

// ---- the module stand-in --------------------------------------------------------------------

TEST_F(PatternDb, ProbeReplaysARequestAgainstTheDatabase) {
  FileLayout layout;
  // Bit 12 is the start value that a read-only fopen clears. The rb call therefore fires nothing,
  // while the w call keeps the bit and meets rule 5002.
  layout.initial = {bit(12)};
  Entry system{.name = "system", .category = 'e', .flags = 0x8};
  system.params = {{30, "rm -rf"}};
  system.rules = {{.id = 5001, .action = 1, .description = "shell", .required = {bit(30) | bit(3)}}};
  layout.entries = {system};
  layout.fopen = Entry{.name = "fopen", .category = 'f', .flags = 0x1000};
  layout.fopen->rules = {{.id = 5002, .action = 0, .description = "writes", .required = {bit(12)}}};
  layout.start = Entry{.name = "<start>"};
  layout.start->rules = {{.id = 130001, .description = "start"}};
  put(pdfix::build(layout));
  // system is called twice: "rm -rf /" sets bits 30 and 3 and fires rule 5001, while "ls" sets
  // just bit 3. strlen isn't in the database, so its verdict comes from the log request alone.
  dir.write("request",
            "script /www/index.php\n"
            "rinit\n"
            "call system e\n"
            "param rm -rf /\n"
            "call system e\n"
            "param ls\n"
            "call fopen f\n"
            "param /tmp/x\n"
            "param rb\n"
            "call fopen f\n"
            "param /tmp/x\n"
            "param w\n"
            "call strlen -\n"
            "log 1\n");
  // Every call its own history entry (no folding of repeated categories).
  const auto r = vesk_test::run_in(dir.path, VESK_PROBE_PATH,
                                   {"--install-dir", dir.path.string(), "--history-limit", "0", "request"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> expected = {
      "attached " + (dir.path / ".rules.v2").string() + " (version-2 pattern database)",
      "rinit 1 /www/index.php: detected=1 kind=5 rule_id=130001 recognizer=\"Internal recognizer\" block_level=1 "
      "description=\"start\"",
      "call 2 system: detected=1 kind=4 rule_id=5001 recognizer=\"Common recognizer\" block_level=1 "
      "description=\"shell\" text=\"E|\"",
      "call 3 system: detected=0 kind=0 rule_id=0 recognizer=null block_level=0 description=null text=\"e|E|\"",
      "call 4 fopen: detected=0 kind=0 rule_id=0 recognizer=null block_level=0 description=null text=\"f|e|E|\"",
      "call 5 fopen: detected=1 kind=4 rule_id=5002 recognizer=\"Common recognizer\" block_level=0 "
      "description=\"writes\" text=\"F|f|e|E|\"",  // bit 12 is a parameter condition
      "call 6 strlen: detected=1 kind=2 rule_id=0 recognizer=\"Log recognizer\" block_level=0 description=null "
      "text=\"F|f|e|E|\"",
      "summary: 0 expectations, 0 held, 0 failed",
  };
  std::string want;
  for (const std::string &line : expected) want += line + "\n";
  EXPECT_EQ(r.out, want);
}

}  // namespace
