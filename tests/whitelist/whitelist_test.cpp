// Rules whitelist: reading version-3 and version-4 files, every stop rule of the parsers,
// lookups for the running script, the YAML dump (also through `rwldump`), the buffer and
// the release of a map.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "str_map.h"
#include "tool_runner.h"
#include "unaligned.h"
#include "whitelist.h"
#include "wl_fixtures.h"
#include "yaml_check.h"

#ifdef VESK_SANITIZED
// The failed-allocation case asks for terabytes; the allocator must answer null, as the
// C library does, instead of ending the test.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif

using namespace std::string_literals;
using wl_fixture::header;
using wl_fixture::v3_record;
using wl_fixture::v4_named;
using wl_fixture::v4_record;

namespace {

// The address is printed with %p and compared as text, so a test that expects this line also fixes
// where the ids lie in memory, not only their values.
std::string ok_line(const void *ids) {
  char line[64];
  std::snprintf(line, sizeof line, "# rules padding ok [%p]\n", ids);
  return line;
}

// The counterpart of ok_line for ids whose address is not a multiple of 4. The ids are still
// dumped after this line; it is only a warning.
std::string bad_line(const void *ids) {
  char line[64];
  std::snprintf(line, sizeof line, "# rules bad padding warning [%p]\n", ids);
  return line;
}

// The writer leaves the descriptor's offset at the end of what it wrote, so the offset goes back
// to 0 first. The loop ends at end of file (0) and also on a read error (-1), which therefore
// looks like shorter output.
std::string read_fd(int fd) {
  std::string out;
  lseek(fd, 0, SEEK_SET);
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
  return out;
}

// Collects what a call writes to a descriptor.
template <class F>
std::string capture(F &&write_to) {
  // An in-memory file rather than a pipe: nobody reads while write_to runs, and a pipe would block
  // once a long dump had filled it.
  const int fd = memfd_create("wl-dump", 0);
  // EXPECT and not ASSERT, because a fatal Google Test assertion needs a function that returns
  // void.
  EXPECT_GE(fd, 0);
  write_to(fd);
  std::string out = read_fd(fd);
  close(fd);
  return out;
}

// The ids of an entry, in stored order.
std::vector<uint32_t> entry_ids(const unsigned char *entry, uint32_t version) {
  // The two versions store an entry differently. A version-3 entry points at a fixed row of
  // VESK_WL_V3_ID_COUNT ids, unused ones being 0. A version-4 entry points at a count byte, with
  // that many ids right behind it, so they can lie at an address that is not a multiple of 4 and
  // are read with load_at.
  std::vector<uint32_t> ids;
  if (version == 3) {
    for (std::size_t i = 0; i < VESK_WL_V3_ID_COUNT; ++i) ids.push_back(vesk::load_at<uint32_t>(entry, 4 * i));
  } else {
    for (std::size_t i = 0; i < entry[0]; ++i) ids.push_back(vesk::load_at<uint32_t>(entry + 1, 4 * i));
  }
  return ids;
}

// Copies the keys, so the result outlives a release of the map. They are sorted to keep the tests
// independent of the map's iteration order; a list of expected keys must therefore be sorted too,
// "" first.
std::vector<std::string> map_keys(const StrMap *map) {
  std::vector<std::string> keys;
  MapIter it = map_iter_();
  for (const char *k; (k = map_next_(map, &it)) != nullptr;) keys.emplace_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Every test starts and ends with no map, no entries and the static buffer.
class Whitelist : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }

  // Map entries point into the buffer, so the map goes before the buffer does. The map's release
  // also ends the global entry, which lives outside map_. The memset then gives a zeroed map
  // whatever the release left in it, and the last call brings back the static buffer.
  void reset() {
    vesk_free_rules_whitelist(&map_);
    std::memset(static_cast<void *>(&map_), 0, sizeof map_);
    vesk_set_cur_script_wl_entry(nullptr);
    vesk_free_wl_buffer();
  }

  // Without a name the same file is overwritten on each call, so a test that needs two files at
  // once must name one of them.
  std::string write_file(const std::string &bytes, const std::string &name = "rules_whitelist") {
    dir_.write(name, bytes);
    return (dir_ / name).string();
  }

  // Reads bytes as a whitelist file into map_ and returns the dump, which must parse as
  // YAML of the dump's shape.
  std::string read_dump(const std::string &bytes) { return read_path_dump(write_file(bytes)); }

  // Does not release map_ first: a second call adds to the map while the names from the first
  // still point into a buffer that has been refilled. Tests that read several files into map_
  // release it in between, unless the files yield no records.
  std::string read_path_dump(const std::string &path) {
    std::string dump = capture([&](int fd) { vesk_read_whitelist_from_file2(&map_, path.c_str(), fd); });
    const auto parsed = wl_yaml::parse_dump(dump);
    EXPECT_TRUE(parsed.ok) << parsed.problem << "\n" << dump;
    return dump;
  }

  // Asked for anew on each use, since reading a large file can replace the buffer and would leave
  // a stored address behind.
  const unsigned char *buffer() const { return vesk_get_wl_buffer(); }
  // Not const because the lookup writes its result to the map's found field.
  const unsigned char *entry(const char *name) { return vesk_wl_map_entry(&map_, name); }

  vesk_test::TempDir dir_;
  StrMap map_{};
};

// --- Reading: files that yield no records -------------------------------------------

TEST_F(Whitelist, MissingFilePrintsNothing) {
  // The file is never created. Unlike an empty file, a missing one does not even produce the "---"
  // and "..." frame, which is why this test captures the output without the YAML check of
  // read_dump.
  const std::string path = (dir_ / "absent").string();
  EXPECT_EQ(capture([&](int fd) { vesk_read_whitelist_from_file2(&map_, path.c_str(), fd); }), "");
  EXPECT_EQ(vesk::by_value(map_.node_count), 0u);
}

TEST_F(Whitelist, FilesWithoutRecordsPrintOnlyTheirFrame) {
  // A version-4 header first, so that the short files can show that they keep its version.
  read_dump(header(4));
  ASSERT_EQ(vesk_get_wl_api_version(), 4u);
  struct Case {
    const char *what;
    std::string bytes;
    std::string dump;
    uint32_t version_after;
  };
  // The order of the rows matters. The four files shorter than a header expect the version 4 left
  // by the read above, so they must come before the row that sets version 7. The version-3 rows
  // show that the bytes after the header must be a whole number of records: one byte too many or
  // too few drops the complete file, including a record that is intact.
  const Case cases[] = {
      {"empty file", "", "---\n...\n", 4},
      {"1-byte file", "\x03"s, "---\n...\n", 4},
      {"2-byte file", "\x03\x00"s, "---\n...\n", 4},
      {"3-byte file", "\x03\x00\x00"s, "---\n...\n", 4},
      {"unknown version", header(7) + v4_named("a", {1}), "---\n# API_VER: 7\n...\n", 7},
      {"version 0", header(0), "---\n# API_VER: 0\n...\n", 0},
      {"version 3 header only", header(3), "---\n# API_VER: 3\n...\n", 3},
      {"version 3, one byte more", header(3) + v3_record("/a.php", {1}) + "x", "---\n# API_VER: 3\n...\n", 3},
      {"version 3, one byte less", header(3) + v3_record("/a.php", {1}).substr(1), "---\n# API_VER: 3\n...\n", 3},
      {"version 4 header only", header(4), "---\n# API_VER: 4\n...\n", 4},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(read_dump(c.bytes), c.dump) << c.what;
    EXPECT_EQ(vesk::by_value(map_.node_count), 0u) << c.what;
    EXPECT_EQ(vesk_get_global_wl_entry(), nullptr) << c.what;
    EXPECT_EQ(vesk_get_wl_api_version(), c.version_after) << c.what;
  }
}

// A directory exists but gives no bytes, so the result is the bare frame of an empty file and not
// the empty output of a missing one.
TEST_F(Whitelist, DirectoryReadsNothing) {
  EXPECT_EQ(read_path_dump(dir_.path.string()), "---\n...\n");
  EXPECT_EQ(vesk::by_value(map_.node_count), 0u);
}

// --- Version 3 --------------------------------------------------------------------

TEST_F(Whitelist, Version3GlobalRecord) {
  const std::string dump = read_dump(header(3) + v3_record("", {7, 0, 9}));
  // The 4-byte header comes first, then record 0, whose ids start at VESK_WL_V3_IDS_OFFSET. The
  // address is taken after the read because the read decides which buffer is in use.
  const unsigned char *ids = buffer() + 4 + VESK_WL_V3_IDS_OFFSET;
  // The dump lists the ids in file order with the zeros left out (7, 0, 9 gives 7, 9), while the
  // stored ids end up sorted. So the dump has to be written before the ids are sorted in place.
  EXPECT_EQ(dump, "---\n# API_VER: 3\n\"\":\n" + ok_line(ids) + "- 7\n- 9\n...\n");
  EXPECT_EQ(vesk_get_wl_api_version(), 3u);
  ASSERT_EQ(vesk_get_global_wl_entry(), ids);
  // Largest first puts the unused zeros behind the real ids: 7, 0, 9 becomes 9, 7, then 30 zeros.
  std::vector<uint32_t> sorted(32, 0);
  sorted[0] = 9;
  sorted[1] = 7;
  EXPECT_EQ(entry_ids(ids, 3), sorted);
  EXPECT_EQ(vesk::by_value(map_.node_count), 0u);  // the global record is not in the map
  // reset() left no current-script entry, so these answers come from the global record alone.
  EXPECT_EQ(vesk_is_file_white_listed(9), 1);
  EXPECT_EQ(vesk_is_file_white_listed(7), 1);
  EXPECT_EQ(vesk_is_file_white_listed(8), 0);
}

TEST_F(Whitelist, Version3Records) {
  // As long as the name field itself, so no terminator fits. It also exceeds the limit for an
  // implicit YAML key, which is why the dump below shows it as "? ..." with the colon on its own
  // line.
  const std::string name4096(4096, 'n');
  const std::string file = header(3) + v3_record("/srv/all.php", {}) +
                           v3_record("/srv/some.php", {3, 0, 1}, 0xFFFFFFFF) + v3_record(name4096, {5}) +
                           v3_record("", {42});
  const std::string dump = read_dump(file);
  // Version-3 records all have the same size, so record n starts at 4 + n *
  // VESK_WL_V3_RECORD_SIZE. It returns the address of the ids, which is also what the map stores.
  auto ids_of = [&](int record) { return buffer() + 4 + record * VESK_WL_V3_RECORD_SIZE + VESK_WL_V3_IDS_OFFSET; };
  EXPECT_EQ(dump, "---\n# API_VER: 3\n\"/srv/all.php\": []\n\"/srv/some.php\":\n" + ok_line(ids_of(1)) +
                      "- 3\n- 1\n? \"" + name4096 + "\"\n:\n" + ok_line(ids_of(2)) + "- 5\n\"\":\n" +
                      ok_line(ids_of(3)) + "- 42\n...\n");
  EXPECT_EQ(map_keys(&map_), (std::vector<std::string>{"/srv/all.php", "/srv/some.php", name4096}));
  EXPECT_EQ(entry("/srv/all.php"), ids_of(0));
  EXPECT_EQ(entry("/srv/some.php"), ids_of(1));
  EXPECT_EQ(entry_ids(ids_of(1), 3)[0], 3u);
  EXPECT_EQ(entry_ids(ids_of(1), 3)[1], 1u);
  EXPECT_EQ(entry_ids(ids_of(0), 3), std::vector<uint32_t>(32, 0));  // an empty record is left alone
  // The nameless record is the last one here; its place in the file does not matter.
  EXPECT_EQ(vesk_get_global_wl_entry(), ids_of(3));
}

// --- Version 4 --------------------------------------------------------------------

TEST_F(Whitelist, Version4Records) {
  // Offsets: record 0 at 4 (name "" -> count at 7, ids at 8); record 1 at 20 (name "/z.php"
  // of 7 bytes -> count at 29, no ids); record 2 at 30 ("/odd" of 5 bytes -> count at 37,
  // ids at 38, not a multiple of 4).
  const std::string file =
      header(4) + v4_named("", {0, 5, 0}) + v4_named("/z.php", {}) + v4_named("/odd", {2, 0, 0x80000000u});
  const std::string dump = read_dump(file);
  const unsigned char *b = buffer();
  // Version 4 prints zeros as ids, unlike version 3. The buffer starts at a multiple of 16, so the
  // ids at offset 8 are aligned, and those at 38 (38 % 4 = 2) bring the warning.
  EXPECT_EQ(dump, "---\n# API_VER: 4\n\"\":\n" + ok_line(b + 8) + "- 0\n- 5\n- 0\n\"/z.php\": []\n\"/odd\":\n" +
                      bad_line(b + 38) + "- 2\n- 0\n- 2147483648\n...\n");
  // A version-4 entry is the address of the count byte (7), not of the first id (8). A record
  // without ids such as "/z.php" thus still has an entry that is not null and can be told from a
  // name that is absent.
  ASSERT_EQ(vesk_get_global_wl_entry(), b + 7);
  EXPECT_EQ(entry_ids(b + 7, 4), (std::vector<uint32_t>{5, 0, 0}));
  EXPECT_EQ(entry("/z.php"), b + 29);
  EXPECT_EQ(entry("/odd"), b + 37);
  EXPECT_EQ(entry_ids(b + 37, 4), (std::vector<uint32_t>{0x80000000u, 2, 0}));
}

// Each stop rule of the version-4 parser, on a buffer of exactly the file's size (so a read
// past its end is caught by the sanitizers), and the same file through the reader.
TEST_F(Whitelist, Version4StopRules) {
  const std::string good = v4_named("/good.php", {1});
  struct Case {
    const char *what;
    std::string file;
    int records;
    std::vector<std::string> stored;
  };
  // A record is 2 length bytes, the name, a count byte N and 4 * N bytes of ids. "/b" with two ids
  // takes 2 + 3 + 1 + 8 = 14 bytes, so cutting it to 11 leaves 5 of the 8 id bytes and the record
  // is dropped, while records before it stay. A count byte that is the last byte of the file also
  // drops its record, even with N = 0; the same record followed by another one is kept.
  const Case cases[] = {
      {"one byte after the header", header(4) + "\x01", 0, {}},
      {"name length is all there is", header(4) + "\x00\x00"s, 0, {}},
      {"count byte is the last byte, N = 0", header(4) + v4_named("/a", {}), 0, {}},
      {"count byte is the last byte, N = 3", header(4) + v4_named("/a", {1, 2, 3}).substr(0, 6), 0, {}},
      {"N = 0 last, after a record", header(4) + good + v4_named("/a", {}), 1, {"/good.php"}},
      {"N = 0 not last", header(4) + v4_named("/a", {}) + good, 2, {"/a", "/good.php"}},
      {"name runs past the end", header(4) + good + "\x64\x00" + "abc", 1, {"/good.php"}},
      {"ids run past the end", header(4) + good + v4_named("/b", {1, 2}).substr(0, 11), 1, {"/good.php"}},
      {"ids end at the end", header(4) + good + v4_named("/b", {1, 2}), 2, {"/b", "/good.php"}},
      {"one byte after the records", header(4) + good + "\x00"s, 1, {"/good.php"}},
      {"name without terminator", header(4) + v4_record("abc", {1}), 1, {"abc"}},
      {"bytes after the terminator", header(4) + v4_record("abc\0junk"s, {1}), 1, {"abc"}},
      {"zero-length names", header(4) + v4_record("", {4}) + v4_record("", {5}), 2, {""}},
      {"most ids", header(4) + v4_named("/m", std::vector<uint32_t>(255, 6)), 1, {"/m"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto exact = std::make_unique<unsigned char[]>(c.file.size());
    std::memcpy(exact.get(), c.file.data(), c.file.size());
    StrMap direct{};
    const std::string dump = capture([&](int fd) {
      EXPECT_EQ(vesk_parse_whitelist_data_ver4(exact.get(), static_cast<uint32_t>(c.file.size()), &direct, fd),
                c.records);
    });
    // The number of keys can be lower than the number of records: of two nameless records the
    // first becomes the global entry and only the second is stored, under "".
    EXPECT_EQ(map_keys(&direct), c.stored);
    // The parser prints only the records. The frame comes from the file reader, so it is added
    // here to make a complete document.
    const auto parsed = wl_yaml::parse_dump("---\n" + dump + "...\n");
    EXPECT_TRUE(parsed.ok) << parsed.problem;
    EXPECT_EQ(parsed.records.size(), static_cast<std::size_t>(c.records));
    // A nameless record leaves a global entry that points into exact, which is freed at the end of
    // this pass. The release ends that entry before the reader runs on the same file.
    vesk_free_rules_whitelist(&direct);

    read_dump(c.file);
    EXPECT_EQ(map_keys(&map_), c.stored);
    vesk_free_rules_whitelist(&map_);
  }
}

// Buffers shorter than a header, and names that fill their field, handed to the parsers.
TEST_F(Whitelist, ParsersNeverReadPastTheBuffer) {
  for (uint32_t size = 0; size < 4; ++size) {
    // One spare byte in front makes the parsers' buffer end exactly where the allocation ends. For
    // size 0 the pointer passed is already the end, so reading even one byte would be out of
    // bounds. The -1 as descriptor turns the dump off.
    auto exact = std::make_unique<unsigned char[]>(size + 1);
    StrMap m{};
    EXPECT_EQ(vesk_parse_whitelist_data_ver3(exact.get() + 1, size, &m, -1), 0);
    EXPECT_EQ(vesk_parse_whitelist_data_ver4(exact.get() + 1, size, &m, -1), 0);
    EXPECT_EQ(vesk::by_value(m.node_count), 0u);
  }
  // A version-3 name that fills its field stops there, even in the last record.
  const std::string file = header(3) + v3_record(std::string(4096, 'x'), {0xFFFFFFFF});
  auto exact = std::make_unique<unsigned char[]>(file.size());
  std::memcpy(exact.get(), file.data(), file.size());
  StrMap m{};
  EXPECT_EQ(vesk_parse_whitelist_data_ver3(exact.get(), static_cast<uint32_t>(file.size()), &m, -1), 1);
  EXPECT_EQ(map_keys(&m), std::vector<std::string>{std::string(4096, 'x')});
  vesk_free_rules_whitelist(&m);
}

// Two rules on duplicates: for a repeated name the map keeps the last record, whereas the first
// nameless record becomes the global entry and a later one goes into the map under "".
TEST_F(Whitelist, RepeatedNamesAndNamelessRecords) {
  struct Case {
    const char *what;
    std::string file;
    std::size_t later_entry;   // offset of the entry the map keeps for "/same.php"
    std::size_t global_entry;  // offset of the global entry
    std::size_t nameless;      // offset of the entry stored under ""
  };
  const std::size_t r = VESK_WL_V3_RECORD_SIZE, ids = VESK_WL_V3_IDS_OFFSET;
  // In "version 3" the later "/same.php" is record 2, at 4 + 2 * r, and its entry lies ids bytes
  // further on. In "version 4" the entry of a record for "/same.php" is 2 + 10 = 12 bytes in, the
  // name taking 10 bytes with its terminator, hence 28 + 12; for a zero-length name it is 2 bytes
  // in.
  const Case cases[] = {
      {"version 3",
       header(3) + v3_record("/same.php", {1}) + v3_record("", {2}) + v3_record("/same.php", {3}) + v3_record("", {4}),
       4 + 2 * r + ids, 4 + r + ids, 4 + 3 * r + ids},
      // Records: "/same.php" at 4 (17 bytes), "" at 21 (7), "/same.php" at 28 (17), "" at 45;
      // each entry is the count byte, after the 2-byte length and the name.
      {"version 4",
       header(4) + v4_named("/same.php", {1}) + v4_record("", {2}) + v4_named("/same.php", {3}) + v4_record("", {4}),
       28 + 12, 21 + 2, 45 + 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = wl_yaml::parse_dump(read_dump(c.file));
    // Fatal, since records[0] and records[2] are read next.
    ASSERT_EQ(parsed.records.size(), 4u);  // every record is printed
    EXPECT_EQ(parsed.records[0].name, "/same.php");
    EXPECT_EQ(parsed.records[2].name, "/same.php");
    EXPECT_EQ(map_keys(&map_), (std::vector<std::string>{"", "/same.php"}));
    EXPECT_EQ(entry("/same.php"), buffer() + c.later_entry);
    EXPECT_EQ(entry(""), buffer() + c.nameless);
    EXPECT_EQ(vesk_get_global_wl_entry(), buffer() + c.global_entry);
    // Also ends the global entry. If it stayed, the first nameless record of the next case would
    // go into the map instead of becoming global.
    vesk_free_rules_whitelist(&map_);
  }
}

// A file read while a global entry exists stores its nameless records in the map.
TEST_F(Whitelist, GlobalEntryOutlivesTheNextRead) {
  read_dump(header(3) + v3_record("", {1}) + v3_record("/a.php", {2}));
  const unsigned char *global = vesk_get_global_wl_entry();
  ASSERT_NE(global, nullptr);
  StrMap second{};
  const std::string path = write_file(header(3) + v3_record("", {5}), "second");
  // This variant takes no descriptor and prints nothing.
  vesk_read_whitelist_from_file(&second, path.c_str());
  EXPECT_EQ(vesk_get_global_wl_entry(), global);
  EXPECT_EQ(map_keys(&second), std::vector<std::string>{""});
  // The map is local to the test, so the fixture's reset does not reach it; map_ itself is
  // released there.
  vesk_free_rules_whitelist(&second);
}

// --- Lookup -----------------------------------------------------------------------

TEST_F(Whitelist, LookupForTheRunningScript) {
  struct Probe {
    const char *script;  // null: no current-script entry
    uint32_t id;
    int expected;
  };
  struct Case {
    const char *what;
    std::string file;
    std::vector<Probe> probes;
  };
  // A script's own ids are tried along with the global ones: "/some.php" holds 3 and 1, yet id 9
  // passes through the global record. A version-3 record with only zeros allows every id. In
  // version 4 that takes ids that are all 0 ("/zeros.php"); a record with N = 0 ("/none.php") adds
  // nothing, so 5 passes through the global record and 6 fails. Ids of 0x80000000 and above check
  // that the search compares unsigned values.
  const Case cases[] = {
      {"version 3",
       header(3) + v3_record("", {7, 0, 9}) + v3_record("/all.php", {}) + v3_record("/some.php", {3, 0, 1}) +
           v3_record("/big.php", {0xFFFFFFFF, 1, 0x80000000u, 0x7FFFFFFF}),
       {{nullptr, 9, 1},
        {nullptr, 7, 1},
        {nullptr, 8, 0},
        {nullptr, 3, 0},
        {"/all.php", 12345, 1},
        {"/all.php", 0xFFFFFFFF, 1},
        {"/some.php", 3, 1},
        {"/some.php", 1, 1},
        {"/some.php", 2, 0},
        {"/some.php", 9, 1},
        {"/big.php", 0x80000000u, 1},
        {"/big.php", 0x7FFFFFFF, 1},
        {"/big.php", 0xFFFFFFFF, 1},
        {"/big.php", 0x80000001u, 0},
        {"/absent.php", 3, 0}}},
      {"version 4",
       header(4) + v4_named("", {0, 5, 0}) + v4_named("/none.php", {}) + v4_named("/zeros.php", {0, 0}) +
           v4_named("/big.php", {0xFFFFFFFF, 1, 0x80000000u}) + v4_named("/end.php", {8}),
       {{nullptr, 5, 1},
        {nullptr, 6, 0},
        {"/none.php", 5, 1},
        {"/none.php", 6, 0},
        {"/zeros.php", 6, 1},
        {"/big.php", 0x80000000u, 1},
        {"/big.php", 1, 1},
        {"/big.php", 2, 0},
        {"/big.php", 5, 1},
        {"/end.php", 8, 1},
        {"/end.php", 9, 0}}},
  };
  for (const auto &c : cases) {
    read_dump(c.file);
    for (const auto &p : c.probes) {
      // A name without a record gives a null entry, the same as having no current script, so
      // "/absent.php" is judged by the global record alone.
      vesk_set_cur_script_wl_entry(p.script ? entry(p.script) : nullptr);
      EXPECT_EQ(vesk_is_file_white_listed(p.id), p.expected)
          << c.what << ", script " << (p.script ? p.script : "(none)") << ", id " << p.id;
    }
    // The entry points into the buffer that the next case's file will overwrite, so it is dropped
    // before that read.
    vesk_set_cur_script_wl_entry(nullptr);
    vesk_free_rules_whitelist(&map_);
  }
}

TEST_F(Whitelist, MapEntryLookupKeepsTheFoundValue) {
  read_dump(header(4) + v4_named("/a.php", {1}));
  const unsigned char *e = entry("/a.php");
  ASSERT_NE(e, nullptr);
  // Has to be checked before the next lookup: each one overwrites found, and a miss sets it to
  // null.
  EXPECT_EQ(vesk::load<const unsigned char *>(map_.found), e);
  EXPECT_EQ(entry("/b.php"), nullptr);
  EXPECT_EQ(vesk::by_value(map_.found), nullptr);
  EXPECT_EQ(vesk_wl_map_entry(nullptr, "/a.php"), nullptr);
}

// The comparison behind the stored order: positive when a is smaller, so large ids come first and
// zeros last. The last two rows rule out shortcuts: as signed numbers 0 would be larger than
// 0xFFFFFFFF, and the difference 0x80000000 - 0x7FFFFFFF is +1 where -1 is needed.
TEST(WhitelistCompare, LargerIdsComeFirst) {
  struct Case {
    uint32_t a, b;
    int expected;
  };
  const Case cases[] = {{1, 2, 1}, {2, 1, -1}, {5, 5, 0}, {0, 0xFFFFFFFF, 1}, {0x80000000u, 0x7FFFFFFF, -1}};
  unsigned char odd[9];  // both ids at odd addresses
  for (const auto &c : cases) {
    vesk::store_at<uint32_t>(odd, 1, c.a);
    vesk::store_at<uint32_t>(odd, 5, c.b);
    EXPECT_EQ(vesk_wl_item_comp(odd + 1, odd + 5), c.expected) << c.a << " vs " << c.b;
  }
}

// --- Dump -------------------------------------------------------------------------

TEST(WhitelistDump, RecordLines) {
  unsigned char raw[40] = {};
  // Rounds up to a multiple of 4: a remainder of 1 adds 3, a remainder of 0 adds (4 - 0) % 4 = 0.
  unsigned char *aligned = raw + (4 - reinterpret_cast<uintptr_t>(raw) % 4) % 4;
  // 17 bytes on leaves a remainder of 1 and clears the 12 bytes of ids at aligned. At worst the
  // ids end at 3 + 17 + 12 = 32, inside the 40 bytes.
  unsigned char *odd = aligned + 17;
  for (unsigned char *ids : {aligned, odd}) {
    vesk::store_at<uint32_t>(ids, 0, 3);
    vesk::store_at<uint32_t>(ids, 4, 0);
    vesk::store_at<uint32_t>(ids, 8, 4000000000u);
  }
  auto dump = [](int empty, const void *ids, uint32_t count, int zeros) {
    return capture([&](int fd) { vesk_dump_rules(fd, empty, "/p.php", ids, count, zeros); });
  };
  // With empty set, the ids and the count are not looked at: the record is "[]" although three ids
  // are passed.
  EXPECT_EQ(dump(1, aligned, 3, 1), "\"/p.php\": []\n");
  // The zeros flag decides whether ids of 0 are printed. Version 3 needs them left out because
  // they fill unused places; in version 4 they are real ids.
  EXPECT_EQ(dump(0, aligned, 3, 0), "\"/p.php\":\n" + ok_line(aligned) + "- 3\n- 4000000000\n");
  EXPECT_EQ(dump(0, odd, 3, 1), "\"/p.php\":\n" + bad_line(odd) + "- 3\n- 0\n- 4000000000\n");
  // A count of 0 without the empty flag still prints the padding line, then no ids.
  EXPECT_EQ(dump(0, aligned, 0, 1), "\"/p.php\":\n" + ok_line(aligned));
  EXPECT_EQ(capture([&](int) { vesk_dump_rules(-1, 0, "/p.php", aligned, 3, 1); }), "");
}

// Names YAML could not take as they are get double-quoted escapes; the parser must give
// back the name (for bytes that are not UTF-8: the character of the same number).
TEST(WhitelistDump, NamesAreValidYaml) {
  struct Case {
    std::string name;
    std::string printed;  // between the quotes
    std::string parsed;
  };
  // Printable text, including multi-byte UTF-8, passes unchanged. Control characters and a few
  // code points such as U+2028 are escaped by number. In a malformed sequence each byte is escaped
  // on its own: the cut-off E2 82 prints as \xE2\x82 and parses back as U+00E2 and U+0082, four
  // bytes of UTF-8. Overlong forms (C0 AF), surrogates (ED A0 80) and values above U+10FFFF (F4 90
  // 80 80) count as malformed.
  const Case cases[] = {
      {"/var/www/site/index.php", "/var/www/site/index.php", "/var/www/site/index.php"},
      {"with space & 'single' #hash: colon", "with space & 'single' #hash: colon",
       "with space & 'single' #hash: colon"},
      {"a\"b", "a\\\"b", "a\"b"},
      {"a\\b", "a\\\\b", "a\\b"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd", "a\tb\nc\rd"},
      {"\x01\x1f\x7f", "\\x01\\x1F\\x7F", "\x01\x1f\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xc2\x80\xc2\x85\xc2\x9f", "\\x80\\x85\\x9F", "\xc2\x80\xc2\x85\xc2\x9f"},
      {"\xe2\x80\xa8\xe2\x80\xa9\xef\xbf\xbe\xef\xbf\xbf", "\\u2028\\u2029\\uFFFE\\uFFFF",
       "\xe2\x80\xa8\xe2\x80\xa9\xef\xbf\xbe\xef\xbf\xbf"},
      {"\xff", "\\xFF", "\xc3\xbf"},
      {"\xe2\x82", "\\xE2\\x82", "\xc3\xa2\xc2\x82"},
      {"\xc0\xaf", "\\xC0\\xAF", "\xc3\x80\xc2\xaf"},
      {"\xed\xa0\x80", "\\xED\\xA0\\x80", "\xc3\xad\xc2\xa0\xc2\x80"},
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},
  };
  for (const auto &c : cases) {
    for (int empty : {1, 0}) {
      const uint32_t ids[1] = {5};
      const std::string line = capture([&](int fd) { vesk_dump_rules(fd, empty, c.name.c_str(), ids, 1, 1); });
      // Comparing the first line only also proves that a line break in the name was escaped; a raw
      // one would end the key early.
      EXPECT_EQ(line.substr(0, line.find('\n')), "\"" + c.printed + "\":" + (empty ? " []" : "")) << c.printed;
      const auto parsed = wl_yaml::parse_dump("---\n" + line + "...\n");
      ASSERT_TRUE(parsed.ok) << parsed.problem << ": " << line;
      ASSERT_EQ(parsed.records.size(), 1u);
      EXPECT_EQ(parsed.records[0].name, c.parsed) << c.printed;
    }
  }
}

// YAML takes an implicit key of at most 1,024 characters (quotes and escapes included);
// a longer name is written as an explicit key.
TEST(WhitelistDump, LongNamesBecomeExplicitKeys) {
  // 1,022 characters but 3,066 bytes, to show that the limit counts characters.
  std::string euro1022;
  for (int i = 0; i < 1022; ++i) euro1022 += "\xe2\x82\xac";
  struct Case {
    std::string name;
    bool explicit_key;
  };
  // The two quotes count: 1022 + 2 = 1024 still fits, 1023 + 2 = 1025 does not. So do the escapes:
  // 511 quote characters become 1022 printed ones and fit, 512 become 1024 and with the outer
  // quotes exceed the limit.
  const Case cases[] = {
      {std::string(1022, 'a'), false}, {std::string(1023, 'a'), true}, {euro1022, false},
      {std::string(511, '"'), false},  {std::string(512, '"'), true},  {std::string(65535, 'z'), true}};
  for (const auto &c : cases) {
    for (int empty : {1, 0}) {
      const uint32_t ids[1] = {5};
      const std::string text = capture([&](int fd) { vesk_dump_rules(fd, empty, c.name.c_str(), ids, 1, 1); });
      // rfind with position 0 can match only at the start, so this asks whether the text begins
      // with the explicit-key mark.
      EXPECT_EQ(text.rfind("? \"", 0) == 0, c.explicit_key) << c.name.size();
      const auto parsed = wl_yaml::parse_dump("---\n" + text + "...\n");
      ASSERT_TRUE(parsed.ok) << parsed.problem << " for a name of " << c.name.size() << " bytes";
      ASSERT_EQ(parsed.records.size(), 1u);
      EXPECT_EQ(parsed.records[0].name, c.name);
      EXPECT_EQ(parsed.records[0].ids.size(), empty ? 0u : 1u);
    }
  }
}

// --- Buffer -----------------------------------------------------------------------

// A version-4 file of exactly size bytes whose first record is name -> {id}; the rest is
// records of long names with the same id.
std::string v4_file_of_size(std::size_t size, const std::string &name, uint32_t id) {
  std::string file = header(4);
  std::size_t rest = size - file.size();
  for (int i = 0; rest > 0; ++i) {
    // The largest record with one id: 2 length bytes, a name of 65535 bytes (the most 2 bytes can
    // express), the count byte and 4 id bytes, 65542 in all.
    constexpr std::size_t MAX_RECORD = 2 + 65535 + 1 + 4;
    // When more than one record is needed, at least 64 bytes are held back, so the last one has
    // room for its name. With 65550 bytes to fill, a full record would leave only 8; this takes
    // 65486 and leaves 64.
    const std::size_t take = rest > MAX_RECORD ? std::min(MAX_RECORD, rest - 64) : rest;
    std::string field = (i == 0 ? name : "/fill" + std::to_string(i) + ".php") + '\0';
    // 7 is the record without its name: 2 + 1 + 4. The name ends at its first zero byte, so the
    // zeros that pad the field do not become part of the key. The size asked for must leave room
    // for the header, these 7 bytes and the name with its terminator.
    field.resize(take - 7, '\0');
    file += v4_record(field, {id});
    rest -= take;
  }
  return file;
}

TEST_F(Whitelist, LargeFilesGetAHeapBuffer) {
  const unsigned char *static_buffer = buffer();
  ASSERT_EQ(vesk_get_wl_buffer_capacity(), VESK_WL_STATIC_CAPACITY);
  ASSERT_EQ(reinterpret_cast<uintptr_t>(static_buffer) % 16, 0u);
  struct Step {
    std::size_t size;
    bool heap;
    std::size_t capacity;
  };
  // Each step starts from the buffer the previous one left, so the order is part of the test. A
  // buffer is kept only while the file is smaller than its capacity; at equal size or above, a new
  // one of exactly the file's size is made. A heap buffer is not traded back for the static one
  // when a smaller file follows.
  const Step steps[] = {
      {99999, false, VESK_WL_STATIC_CAPACITY},
      {100000, true, 100000},  // equal counts: replaced
      {99999, true, 100000},   // fits the heap buffer
      {100000, true, 100000},  // equal again: a new heap buffer
      {150001, true, 150001},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.size);
    const std::string file = v4_file_of_size(s.size, "/big.php", 77);
    ASSERT_EQ(file.size(), s.size);
    // The temporary path string lives until the end of this statement, so its c_str() is valid
    // throughout the call.
    vesk_read_whitelist_from_file(&map_, write_file(file).c_str());
    EXPECT_EQ(buffer() != static_buffer, s.heap);
    EXPECT_EQ(vesk_get_wl_buffer_capacity(), s.capacity);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer()) % 16, 0u);
    // The lookup through the entry shows that the map points into the buffer now in use.
    vesk_set_cur_script_wl_entry(entry("/big.php"));
    EXPECT_EQ(vesk_is_file_white_listed(77), 1);
    vesk_set_cur_script_wl_entry(nullptr);
    // The number of records, (size - 4) / 65542 rounded up: 99995 gives 2, 149997 gives 3. Each
    // record has its own name, so there are as many keys.
    EXPECT_EQ(map_keys(&map_).size(), (s.size - 4 + 65541) / 65542);
    vesk_free_rules_whitelist(&map_);
  }
  vesk_free_wl_buffer();
  EXPECT_EQ(buffer(), static_buffer);
  EXPECT_EQ(vesk_get_wl_buffer_capacity(), VESK_WL_STATIC_CAPACITY);
  vesk_free_wl_buffer();  // already static: nothing to free
  EXPECT_EQ(buffer(), static_buffer);
}

// The current-script entry points into the buffer: once other data replaced what it
// pointed at, it is not read until it is looked up again.
TEST_F(Whitelist, CurrentScriptEntryIsNotReadAfterItsDataChanged) {
  // The same layout under another name: the old entry's bytes now whitelist rule 5 for
  // "/b.php" only.
  read_dump(header(4) + v4_named("/a.php", {5}));
  vesk_set_cur_script_wl_entry(entry("/a.php"));
  ASSERT_EQ(vesk_is_file_white_listed(5), 1);
  vesk_free_rules_whitelist(&map_);
  EXPECT_EQ(vesk_is_file_white_listed(5), 1) << "a release alone keeps the data";
  read_dump(header(4) + v4_named("/b.php", {5}));
  // Neither file has a nameless record, so no global entry can answer in place of the script's.
  EXPECT_EQ(vesk_is_file_white_listed(5), 0);
  EXPECT_EQ(vesk_get_cur_script_wl_entry(), nullptr);
  vesk_set_cur_script_wl_entry(entry("/b.php"));
  EXPECT_EQ(vesk_is_file_white_listed(5), 1);
  vesk_free_rules_whitelist(&map_);

  // A heap buffer given back.
  read_dump(v4_file_of_size(VESK_WL_STATIC_CAPACITY + 10, "/big.php", 77));
  vesk_set_cur_script_wl_entry(entry("/big.php"));
  ASSERT_EQ(vesk_is_file_white_listed(77), 1);
  vesk_free_rules_whitelist(&map_);
  vesk_free_wl_buffer();
  EXPECT_EQ(vesk_is_file_white_listed(77), 0);
}

TEST_F(Whitelist, FailedHeapBufferReadsNothing) {
  std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
  int mode = -1;
  overcommit >> mode;
  // Mode 1 never refuses an allocation for its size, so the failure under test would not happen.
  // If the file cannot be read, mode is not 1 and the test goes on.
  if (mode == 1) GTEST_SKIP() << "the kernel grants any allocation";
  const unsigned char *static_buffer = buffer();
  // Puts a heap buffer in place first. Otherwise the return to the static buffer after the failure
  // could not be seen.
  vesk_read_whitelist_from_file(&map_, write_file(v4_file_of_size(120000, "/big.php", 1), "big").c_str());
  ASSERT_NE(buffer(), static_buffer);
  vesk_free_rules_whitelist(&map_);

  const std::string path = (dir_ / "huge").string();
  {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // A valid version-4 header, then a length of 8 TiB without data behind it, so hardly any disk
    // space is used. off_t{8} makes the shift 64 bits wide; 8 << 40 would overflow an int. A file
    // system that refuses the length skips the test.
    const bool sparse = write(fd, "\x04\x00\x00\x00", 4) == 4 && ftruncate(fd, off_t{8} << 40) == 0;
    close(fd);
    if (!sparse) GTEST_SKIP() << "no sparse file of 8 TiB here";
  }
  // No "# API_VER" line although the file has a header: with no buffer to read into, not even the
  // version is taken.
  EXPECT_EQ(read_path_dump(path), "---\n...\n");
  EXPECT_EQ(buffer(), static_buffer);
  EXPECT_EQ(vesk_get_wl_buffer_capacity(), VESK_WL_STATIC_CAPACITY);
  EXPECT_EQ(vesk::by_value(map_.node_count), 0u);
}

// --- Release ----------------------------------------------------------------------

TEST_F(Whitelist, ReleasingAMap) {
  // Null and a map that was never filled are both accepted; the fixture's reset relies on the
  // second for a fresh map_.
  vesk_free_rules_whitelist(nullptr);
  StrMap never{};
  vesk_free_rules_whitelist(&never);

  std::string file = header(4) + v4_record("", {1});
  for (uint32_t i = 0; i < 40; ++i) file += v4_named("/s" + std::to_string(i) + ".php", {i + 1});
  read_dump(file);
  // 41 records but 40 nodes: the nameless one became the global entry.
  ASSERT_EQ(vesk::by_value(map_.node_count), 40u);
  ASSERT_NE(vesk_get_global_wl_entry(), nullptr);
  const unsigned char *kept = buffer();
  vesk_free_rules_whitelist(&map_);
  EXPECT_EQ(vesk_get_global_wl_entry(), nullptr);
  const unsigned char zero[sizeof(StrMap)] = {};
  // The whole struct must be zero, as after StrMap{}, so that the map can be filled again without
  // further setup.
  EXPECT_EQ(std::memcmp(&map_, zero, sizeof zero), 0);
  // Releasing a map leaves the buffer and its data alone; only vesk_free_wl_buffer gives a heap
  // buffer back.
  EXPECT_EQ(buffer(), kept);
  EXPECT_EQ(vesk_is_file_white_listed(1), 0);
}

// A file that holds only the global record leaves its map empty; releasing that map must
// still end the global entry, or it would outlive its file into the next read.
TEST_F(Whitelist, ReleasingAnEmptyMapEndsTheGlobalEntry) {
  read_dump(header(3) + v3_record("", {9}));
  ASSERT_EQ(vesk::by_value(map_.node_count), 0u);
  ASSERT_NE(vesk_get_global_wl_entry(), nullptr);
  vesk_free_rules_whitelist(&map_);
  EXPECT_EQ(vesk_get_global_wl_entry(), nullptr);
  EXPECT_EQ(vesk_is_file_white_listed(9), 0);

  // The next file's first nameless record becomes the global entry again.
  read_dump(header(4) + v4_record("", {3}));
  // 4 header bytes and 2 length bytes; the name has no bytes at all, so the count byte follows at
  // offset 6.
  EXPECT_EQ(vesk_get_global_wl_entry(), buffer() + 6);
  EXPECT_EQ(vesk::by_value(map_.node_count), 0u);
}

// --- rwldump ----------------------------------------------------------------------

std::string without_addresses(const std::string &text) {
  static const std::regex address(R"(\[0x[0-9a-f]+\])");
  return std::regex_replace(text, address, "[ADDR]");
}

TEST_F(Whitelist, RwldumpCommand) {
  struct Case {
    const char *what;
    std::string name;
    std::string bytes;  // written unless the name is "absent"
  };
  const Case cases[] = {
      {"missing file", "absent", ""},
      {"empty file", "empty", ""},
      {"2-byte file", "short", "\x04\x00"s},
      {"unknown version", "v9", header(9) + "rest"},
      {"version 3", "v3", header(3) + v3_record("", {7, 0, 9}) + v3_record("/all.php", {})},
      {"version 3, bad size", "v3bad", header(3) + v3_record("", {7}) + "\n"},
      {"version 4 with odd names", "v4",
       header(4) + v4_named("", {0, 5, 0}) + v4_named("q\"\\\t\xff.php", {1}) + v4_named("/e", {}) +
           v4_named("/f", {2})},
      {"version 4 cut short", "v4cut", header(4) + v4_named("/a", {1}) + v4_named("/b", {1, 2}).substr(0, 9)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.name != "absent") dir_.write(c.name, c.bytes);
    const auto run = vesk_test::run_tool(dir_.path, {"rwldump", c.name});
    // A missing, short or malformed file is no error for the tool: the status stays 0 and nothing
    // goes to stderr, and only the dump shows how much was read.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // The expected text comes from reading the same file in this process. A missing file prints no
    // frame, so its empty output is given directly instead of going through the YAML check.
    const std::string expected = c.name == "absent" ? "" : read_path_dump((dir_ / c.name).string());
    EXPECT_EQ(without_addresses(run.out), without_addresses(expected));
    if (!run.out.empty()) {
      EXPECT_TRUE(wl_yaml::parse_dump(run.out).ok) << run.out;
    }
    // Ends the global entry and empties the map, so that the next file is read from a clean start,
    // as the tool does in its new process.
    vesk_free_rules_whitelist(&map_);
  }
}

}  // namespace
