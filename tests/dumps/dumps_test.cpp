// Memory-map dumps: the file made from an image, its loader, and the commands mkdump,
// qtest and test.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "brp_alloc.h"
#include "commands.h"
#include "global_data.h"
#include "image_fixture.h"
#include "mmap_dump.h"
#include "rules_sources.h"
#include "tool_runner.h"

using vesk_test::run_tool;
using vesk_test::TempDir;

namespace {

namespace fs = std::filesystem;

// Small enough to build for every test, yet 16 pages of 4096 bytes long, so cases can cut a page
// off or place a value well inside. A dump of it is 32 + 65536 = 65568 bytes.
constexpr uint64_t REGION_SIZE = 64 * 1024;
using vesk_test::MINIMAL_RULES;

// The header starts out zeroed and the read is not checked: a file that is missing leaves every
// field 0, a short one the fields it does not reach. Callers notice through their own assertions
// on the values.
MmapDump read_header(const fs::path &path) {
  MmapDump h{};
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char *>(&h), sizeof h);
  return h;
}

// An address far from where the system places mappings, so that a dump moved there maps
// (checked where it matters) and its stored addresses all point elsewhere.
constexpr uint64_t FAR_ADDRESS = 0x200000000000;

// Tries the range with an inaccessible mapping and gives it back at once, so a loader called
// afterwards finds it free. MAP_FIXED_NOREPLACE makes mmap fail where something is already mapped,
// while plain MAP_FIXED would silently replace it.
bool far_address_is_free(std::size_t length) {
  void *probe = mmap(reinterpret_cast<void *>(FAR_ADDRESS), length, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (probe == MAP_FAILED) return false;
  munmap(probe, length);
  // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a hint and may map
  // elsewhere, so success alone does not show that the range was free. Only the pointer's value is
  // used here, the mapping itself is gone.
  return reinterpret_cast<uint64_t>(probe) == FAR_ADDRESS;
}

// Offsets in a dump file: the region header follows the 32-byte dump header.
constexpr std::size_t REGION_AT = 32;

// The length is the 8-byte field right behind the image's one-byte magic, at the unaligned offset
// 1. The file must hold at least 9 bytes, which is not checked here.
uint64_t image_data_length(const fs::path &image) {
  std::string bytes = vesk_test::slurp(image);
  return vesk::load_at<uint64_t>(bytes.data(), 1);
}

// Each test gets its own directory with a sound image and the dump made from it. The two names are
// built from dir, so dir has to be declared before them. A failed assertion in SetUp keeps the
// test body from running on missing files.
struct DumpFiles : ::testing::Test {
  TempDir dir;
  std::string image = (dir / "store.rules").string();
  std::string dump = (dir / "store.rulesdump").string();
  void SetUp() override {
    ASSERT_TRUE(vesk_test::write_fixture_image(image, REGION_SIZE));
    ASSERT_EQ(brp_create_mmap_dump(image.c_str(), dump.c_str()), 0);
  }
};

TEST_F(DumpFiles, HeaderRecordsTheMappingAndTheDataLength) {
  MmapDump h = read_header(dump);
  EXPECT_EQ(vesk::by_value(h.magic), 28u);
  EXPECT_EQ(vesk::by_value(h.unused), 0u);
  EXPECT_NE(vesk::by_value(h.mmap_ptr), 0u);
  EXPECT_EQ(vesk::by_value(h.header_size), 32u);
  EXPECT_EQ(vesk::by_value(h.data_size), REGION_SIZE);
  // The file is exactly header plus data, 65568 bytes, and is not padded to a whole page.
  EXPECT_EQ(fs::file_size(dump), 32 + REGION_SIZE);
}

TEST_F(DumpFiles, LoadsInPlaceAtTheRecordedAddress) {
  // The recorded address is that of the dump header, the start of the mapping; the storage begins
  // 32 bytes later.
  const uint64_t mmap_ptr = read_header(dump).mmap_ptr;
  // Both loaders want the same address, so the second round works only because the first one
  // released its mapping.
  for (bool writable : {false, true}) {
    SCOPED_TRACE(writable ? "writable" : "read-only");
    storage_free_cb release = nullptr;
    void *storage = writable ? brp_restore_mmap_dump_writable(dump.c_str(), &release)
                             : brp_restore_mmap_dump(dump.c_str(), &release);
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(reinterpret_cast<uint64_t>(storage), mmap_ptr + 32);
    EXPECT_EQ(release, &mmapdumpfile_free);
    EXPECT_TRUE(vesk_test::fixture_is_sound(storage, REGION_SIZE));
    // Volatile keeps the compiler from dropping the write or answering the read-back from a
    // register; the test needs the page itself to be touched.
    auto *byte = static_cast<volatile unsigned char *>(storage) + 100;
    if (!writable) {
      // Shared by every process that maps it: a write is a fault, not a private copy.
      EXPECT_DEATH(*byte = 0xAB, "");
    } else {
      // A private copy: the process changes its own pages, never the file.
      const std::string before = vesk_test::slurp(dump);
      *byte = 0xAB;
      // Reading the byte back shows that the write took effect; the file comparison after it shows
      // that it went to a private page and not through to the dump.
      EXPECT_EQ(*byte, 0xAB);
      EXPECT_EQ(vesk_test::slurp(dump), before);
    }
    release(storage);
  }
}

// Two loads in one process compete for one address. The refusal must come from the address being
// taken, as the file itself is sound: the same dump loads again once the first mapping is
// released.
TEST_F(DumpFiles, RecordedAddressAlreadyInUseIsRefused) {
  storage_free_cb release = nullptr;
  void *first = brp_restore_mmap_dump(dump.c_str(), &release);
  ASSERT_NE(first, nullptr);
  // The first load holds the address, so a second one cannot get it.
  EXPECT_EQ(brp_restore_mmap_dump(dump.c_str(), &release), nullptr);

  ::testing::internal::CaptureStdout();
  // The same refusal seen through the command's function: it returns 1 and ends its line with
  // "fail". The second argument 1 goes with the "quick" wording.
  EXPECT_EQ(test_mmap_dumpfile(dump.c_str(), 1), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "quick test mmap " + dump + " file... fail\n");
  // The refused load was given the same release variable, so this call counts on a failed load
  // leaving the earlier callback in place.
  release(first);

  // Once released, the address is free again.
  void *again = brp_restore_mmap_dump(dump.c_str(), &release);
  ASSERT_NE(again, nullptr);
  release(again);
}

// Each case changes one thing in a sound dump, so a refusal can be put down to that change. The
// first cases concern the file and its header, the later ones a region that does not fit a header
// which is plausible by itself.
TEST_F(DumpFiles, DamagedDumpsAreRefused) {
  const std::string good = vesk_test::slurp(dump);
  const uint64_t mmap_ptr = read_header(dump).mmap_ptr;
  // File offset of the root pointer table's entry 0.
  const std::size_t table_at = vesk::load_at<uint64_t>(good.data(), REGION_AT + 24) - mmap_ptr;
  struct Case {
    const char *what;
    std::string bytes;
  };
  // Copies the low bytes of value on a little-endian machine. Width 4 is for fields that have a
  // neighbour in the same 8 bytes: changing the magic at offset 0 must leave the unused word at
  // offset 4 alone.
  auto with = [&](size_t at, uint64_t value, size_t width) {
    std::string b = good;
    std::memcpy(b.data() + at, &value, width);
    return b;
  };
  // Some values are picked to catch wrapping arithmetic. The absurd data size is 2^64 - 9, and
  // adding the 32 header bytes wraps to 23, less than the file's length. A table of 2^61 entries
  // of 8 bytes takes 2^64 bytes, which wraps to 0. The table "past the end" starts 4 bytes before
  // the end, so its first 8-byte entry sticks out by 4.
  const Case cases[] = {
      {"empty file", ""},
      {"31 bytes", good.substr(0, 31)},
      {"header only", good.substr(0, 32)},
      {"data cut by one byte", good.substr(0, good.size() - 1)},
      {"zero mmap_ptr", with(8, 0, 8)},
      {"wrong magic", with(0, 29, 4)},
      {"header size other than 32", with(16, 16, 8)},
      {"data size beyond the file", with(24, REGION_SIZE + 4096, 8)},
      {"absurd data size", with(24, ~uint64_t{0} - 8, 8)},
      // The file holds what these headers announce; the region inside does not fit them.
      {"data size 100", with(24, 100, 8)},
      {"data size one byte short of the region", with(24, REGION_SIZE - 1, 8)},
      {"data size shorter than a region header", with(24, 40, 8)},
      {"recorded address moved", with(8, FAR_ADDRESS, 8)},
      {"region not initialised", with(REGION_AT + 4, 0, 4)},
      {"region size other than the data size", with(REGION_AT + 8, REGION_SIZE / 2, 8)},
      {"root pointer table past the end", with(REGION_AT + 24, mmap_ptr + 32 + REGION_SIZE - 4, 8)},
      {"root pointer table before the first payload", with(REGION_AT + 24, mmap_ptr + 32 + 8, 8)},
      {"root pointer table longer than the region", with(REGION_AT + 48, uint64_t{1} << 61, 8)},
      {"entry 0 outside", with(table_at, mmap_ptr, 8)},
      {"entry 0 past the end", with(table_at, mmap_ptr + 32 + REGION_SIZE, 8)},
  };
  // Without this the case with the moved address could be refused merely because something
  // occupies FAR_ADDRESS, and would say nothing about the check of the stored addresses.
  ASSERT_TRUE(far_address_is_free(good.size()));
  for (const Case &c : cases) {
    dir.write("bad", c.bytes);
    storage_free_cb release = nullptr;
    void *storage = brp_restore_mmap_dump((dir / "bad").c_str(), &release);
    EXPECT_EQ(storage, nullptr) << c.what;
    // A dump that loads against expectation is unmapped again; otherwise it would hold the address
    // and the cases after it would be refused for that reason alone.
    if (storage) release(storage);
  }
  storage_free_cb release = nullptr;
  EXPECT_EQ(brp_restore_mmap_dump((dir / "missing").c_str(), &release), nullptr);
  // A failed load must not hand out a callback, as there is nothing to release.
  EXPECT_EQ(release, nullptr);
}

TEST_F(DumpFiles, OnlyTheRecordedAddressIsAccepted) {
  const uint64_t mmap_ptr = read_header(dump).mmap_ptr;
  // Something else owns the recorded address: the loader must not settle elsewhere.
  void *squatter = mmap(reinterpret_cast<void *>(mmap_ptr), 4096, PROT_READ,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // Makes sure the page really stands at the recorded address; one page is enough to overlap the
  // mapping the loader asks for. With the page elsewhere, the load below could succeed.
  ASSERT_EQ(reinterpret_cast<uint64_t>(squatter), mmap_ptr);
  storage_free_cb release = nullptr;
  EXPECT_EQ(brp_restore_mmap_dump(dump.c_str(), &release), nullptr);
  munmap(squatter, 4096);
}

// The allocator returns the address of the data, with the 32-byte header directly in front of it.
// The tests read that header at data - 32, and the release function takes the data pointer, not
// the header's.
TEST(DumpAllocate, BlockIsZeroedBehindItsHeader) {
  auto *data = static_cast<unsigned char *>(mmapdumpfile_calloc(100, nullptr));
  ASSERT_NE(data, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(data[i], 0) << i;
  MmapDump h = vesk::load<MmapDump>(data - 32);
  EXPECT_EQ(vesk::by_value(h.magic), 28u);
  EXPECT_EQ(vesk::by_value(h.unused), 0u);
  EXPECT_EQ(vesk::by_value(h.mmap_ptr), reinterpret_cast<uint64_t>(data - 32));
  EXPECT_EQ(vesk::by_value(h.header_size), 32u);
  // The length as asked for, not rounded up to the page that the mapping takes.
  EXPECT_EQ(vesk::by_value(h.data_size), 100u);
  mmapdumpfile_free(data);

  // A length that no image can have (a damaged image header) is not mapped.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(mmapdumpfile_calloc(uint64_t{1} << 40, nullptr), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string("mmap(): ") + std::strerror(ENOMEM) + "\n");
}

// The old file is 32 + 65536 + 12288 = 77856 bytes. Written over without being shortened it would
// keep that size and end in 0x5A bytes; the new one must be 65568 bytes long.
TEST(DumpCreate, AnOlderLongerFileIsReplacedWhole) {
  TempDir dir;
  const std::string image = (dir / "img").string(), dump = (dir / "reused").string();
  ASSERT_TRUE(vesk_test::write_fixture_image(image, REGION_SIZE));
  dir.write("reused", std::string(32 + REGION_SIZE + 3 * 4096, '\x5A'));
  ASSERT_EQ(brp_create_mmap_dump(image.c_str(), dump.c_str()), 0);
  EXPECT_EQ(fs::file_size(dump), 32 + REGION_SIZE);
  storage_free_cb release = nullptr;
  void *storage = brp_restore_mmap_dump(dump.c_str(), &release);
  ASSERT_NE(storage, nullptr);
  EXPECT_TRUE(vesk_test::fixture_is_sound(storage, REGION_SIZE));
  release(storage);
}

// O_CREAT makes the file but not the directory "no", hence ENOENT. The image is sound, so the
// failure can only concern the dump.
TEST(DumpCreate, FileThatCannotBeCreatedIsReportedWithTheSystemCall) {
  TempDir dir;
  const std::string image = (dir / "img").string();
  ASSERT_TRUE(vesk_test::write_fixture_image(image, REGION_SIZE));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(brp_create_mmap_dump(image.c_str(), (dir / "no" / "dump").c_str()), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("open(dumpfile, O_CREAT | O_RDWR, 0644): ") + std::strerror(ENOENT) + "\n");
}

TEST(DumpCreate, ImageThatDoesNotRestoreGivesMinusOne) {
  TempDir dir;
  EXPECT_EQ(brp_create_mmap_dump((dir / "missing").c_str(), (dir / "d").c_str()), -1);
  // The image has to be restored before the dump file is opened, so a bad image leaves no empty
  // file behind.
  EXPECT_FALSE(dir.exists("d"));
}

// --- the commands, run through the tool ---

struct DumpCommands : ::testing::Test {
  // These tests start the tool as a process of its own in dir, so file names are relative to it
  // and the tool's mappings do not meet those of the test.
  TempDir dir;
  void SetUp() override { ASSERT_TRUE(vesk_test::write_fixture_image((dir / "img").string(), REGION_SIZE)); }
};

TEST_F(DumpCommands, MkdumpMakesTheDumpUnderATemporaryName) {
  auto r = run_tool(dir.path, {"mkdump", "img", "d.rulesdump"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Create d.rulesdump [d.rulesdump.tmp] file... done\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fs::file_size(dir / "d.rulesdump"), 32 + image_data_length(dir / "img"));
  // The dump is written under the name with ".tmp" and then renamed, so the temporary name must be
  // gone after success.
  EXPECT_FALSE(dir.exists("d.rulesdump.tmp"));

  r = run_tool(dir.path, {"qtest", "d.rulesdump"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "quick test mmap d.rulesdump file... success\n");
}

TEST_F(DumpCommands, MkdumpReplacesAnExistingDump) {
  dir.write("d", "older dump");
  // The fourth argument shows that mkdump accepts surplus arguments and still succeeds.
  auto r = run_tool(dir.path, {"mkdump", "img", "d", "ignored"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::file_size(dir / "d"), 32 + REGION_SIZE);
}

TEST_F(DumpCommands, MkdumpFailureLeavesTheExistingDumpAlone) {
  std::string damaged = dir.read("img");
  // The data stands last in an image, so the tenth byte from the end belongs to it and not to the
  // header or the relocation records.
  damaged[damaged.size() - 10] ^= 0x01;  // one data byte: the CRC no longer matches
  dir.write("damaged", damaged);
  for (const char *image : {"missing", "damaged"}) {
    // Written anew in each round, so that the second image is judged against an intact older dump
    // even if the first one spoiled it.
    dir.write("d", "older dump");
    auto r = run_tool(dir.path, {"mkdump", image, "d"});
    EXPECT_EQ(r.status, 1) << image;
    EXPECT_EQ(r.out, "Create d [d.tmp] file... fail\n") << image;
    EXPECT_EQ(dir.read("d"), "older dump") << image;
  }
}

// A dump that cannot be made under its name is reported with the call that failed, and
// what stood under the name stays.
struct MkdumpFailure {
  // One way for mkdump to fail: the test's name, the dump name passed to the tool, and the exact
  // text expected on standard output and standard error.
  const char *name;
  const char *dump;
  const char *out;
  std::string err;
};
// GoogleTest finds this through the argument's namespace and prints the case by name; otherwise it
// would show the struct as raw bytes.
void PrintTo(const MkdumpFailure &c, std::ostream *os) { *os << c.name; }

// DumpCommands already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
struct MkdumpFailures : DumpCommands, ::testing::WithParamInterface<MkdumpFailure> {};

TEST_P(MkdumpFailures, AreReported) {
  const MkdumpFailure &c = GetParam();
  // The directory is made for both cases, though only the rename case uses its name. The file in
  // it shows afterwards that the directory was neither replaced nor emptied.
  fs::create_directory(dir / "d");
  dir.write("d/keep", "x");
  auto r = run_tool(dir.path, {"mkdump", "img", c.dump});
  EXPECT_EQ(r.status, 1);
  // The two failures look different here: a dump that cannot be written ends the line with "fail",
  // while a failed rename leaves it open after "file... " and speaks only on standard error.
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_TRUE(dir.exists("d/keep"));
}

INSTANTIATE_TEST_SUITE_P(
    DumpCommands, MkdumpFailures,
    ::testing::Values(
        MkdumpFailure{"ADumpFileThatCannotBeCreated", "nodir/d", "Create nodir/d [nodir/d.tmp] file... fail\n",
                      std::string("open(dumpfile, O_CREAT | O_RDWR, 0644): ") + std::strerror(ENOENT) + "\n"},
        // A directory stands under the name.
        MkdumpFailure{"AFailedRename", "d", "Create d [d.tmp] file... ",
                      std::string("rename(tmpfile, dumpfile): ") + std::strerror(EISDIR) + "\n"}),
    [](const ::testing::TestParamInfo<MkdumpFailure> &info) { return std::string(info.param.name); });

// The longest name accepted is 4091 bytes: with ".tmp" and the closing null byte it fills 4096,
// the Linux PATH_MAX. One byte more must be refused before any file is made.
TEST_F(DumpCommands, MkdumpNameLimit) {
  // "./" prefixes lengthen a name without needing deep directories; odd lengths name the
  // file "d", even ones "dd".
  auto name_of_length = [](size_t n) {
    std::string name;
    // For 4091 this gives 4090 / 2 = 2045 prefixes, 4090 bytes, plus "d". For 4092 the division
    // rounds down to 2045 again, and "dd" makes up the length.
    for (size_t i = 0; i < (n - 1) / 2; ++i) name += "./";
    return name + (n % 2 ? "d" : "dd");
  };
  const std::string longest = name_of_length(4091);
  ASSERT_EQ(longest.size(), 4091u);
  auto r = run_tool(dir.path, {"mkdump", "img", longest});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("file... done\n"));
  EXPECT_TRUE(dir.exists("d"));
  EXPECT_FALSE(dir.exists("d.tmp"));

  const std::string too_long = name_of_length(4092);
  ASSERT_EQ(too_long.size(), 4092u);
  r = run_tool(dir.path, {"mkdump", "img", too_long});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Create " + too_long + " [" + too_long + ".tmp] file... fail\n");
  // The name "dd" keeps this run apart from the first one, whose file "d" is still in the
  // directory.
  EXPECT_FALSE(dir.exists("dd"));
  EXPECT_FALSE(dir.exists("dd.tmp"));
}

TEST_F(DumpCommands, QtestAndTestRefuseDamagedDumps) {
  ASSERT_EQ(run_tool(dir.path, {"mkdump", "img", "d"}).status, 0);
  const std::string good = dir.read("d");
  auto with = [&](size_t at, uint64_t value, size_t width) {
    std::string b = good;
    std::memcpy(b.data() + at, &value, width);
    return b;
  };
  // The first member serves both as the label and as the name of the file given to the tool. The
  // magic 0x1D is 29, one more than the 28 of a sound dump.
  const std::pair<const char *, std::string> cases[] = {
      {"short", good.substr(0, 31)},
      {"zero", with(8, 0, 8)},
      {"magic", with(0, 0x1D, 4)},
      {"truncated", good.substr(0, good.size() - 4096)},
      {"data size 100", with(24, 100, 8)},
      {"moved", with(8, FAR_ADDRESS, 8)},
      {"region size", with(REGION_AT + 8, 4096, 8)},
  };
  for (const auto &[name, bytes] : cases) {
    dir.write(name, bytes);
    for (const char *command : {"qtest", "test"}) {
      auto r = run_tool(dir.path, {command, name});
      // Status 1 stands for a dump that was not loaded. A dump that loads but fails the content
      // check gives 255, as the tests below expect.
      EXPECT_EQ(r.status, 1) << command << " " << name;
      EXPECT_EQ(r.out,
                std::string(command[0] == 'q' ? "quick" : "integrity") + " test mmap " + name + " file... fail\n")
          << command << " " << name;
    }
  }
  auto r = run_tool(dir.path, {"qtest", "missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "quick test mmap missing file... fail\n");
}

TEST_F(DumpCommands, TestEndsWithTheSelfTestMessage) {
  // A storage without a root record loads, but its content check fails.
  ASSERT_TRUE(vesk_test::write_fixture_image((dir / "rootless").string(), REGION_SIZE, false));
  // Making the dump does not look at the root record, so mkdump succeeds here, and so does qtest;
  // only test finds the fault.
  ASSERT_EQ(run_tool(dir.path, {"mkdump", "rootless", "d"}).status, 0);
  auto r = run_tool(dir.path, {"qtest", "d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "quick test mmap d file... success\n");
  r = run_tool(dir.path, {"test", "d"});
  EXPECT_EQ(r.status, 255);
  // The line stays open, without "fail": the content check ends the run with its own message on
  // standard error.
  EXPECT_EQ(r.out, "integrity test mmap d file... ");
  EXPECT_EQ(r.err, "[0140] Something wrong on restore pointer test\n");
}

// The dump is tested in the directory that still holds the rules.yaml it was built from, because
// test compares the storage with the sources there.
TEST(DumpOfABuiltStorage, TestPassesAgainstItsOwnSources) {
  TempDir dir;
  dir.write("rules.yaml", MINIMAL_RULES);
  auto r = run_tool(dir.path, {"mkbin"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  r = run_tool(dir.path, {"mkdump", ".rules", ".rulesdump"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Create .rulesdump [.rulesdump.tmp] file... done\n");
  EXPECT_EQ(fs::file_size(dir / ".rulesdump"), 32 + image_data_length(dir / ".rules"));
  r = run_tool(dir.path, {"test", ".rulesdump"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "integrity test mmap .rulesdump file... success\n");
  EXPECT_EQ(r.err, "");
}

// Damage behind a sound header: test stops at the first record, text or list it would
// follow outside the storage, and at a compiled detection that is not what its text
// compiles to, with one message; qtest, which looks at nothing behind the header, passes.
TEST(DumpOfABuiltStorage, TestStopsAtDamageBehindASoundHeader) {
  TempDir dir;
  // Two rules are needed so that the list has a second record whose next pointer can be bent back.
  // The 'r:' detection gives the first record compiled code to damage.
  dir.write("rules.yaml", std::string(MINIMAL_RULES) +
                              "rules_group:\n  - group:\n      group_id: 1\n      group_name: g\n"
                              "rules:\n"
                              "  - rule:\n      id: 5\n      description: five\n      group_id: 1\n"
                              "      detection: 'r:ab+c'\n      check_right: abbc\n"
                              "  - rule:\n      id: 6\n      description: six\n      group_id: 1\n"
                              "      detection: 's:x'\n");
  ASSERT_EQ(run_tool(dir.path, {"mkbin"}).status, 0);
  ASSERT_EQ(run_tool(dir.path, {"mkdump", ".rules", "d"}).status, 0);
  const std::string good = dir.read("d");
  const uint64_t mapped_at = read_header(dir / "d").mmap_ptr;
  // File offsets of the fields, found in a mapping of the sound dump.
  storage_free_cb release = nullptr;
  auto *data = static_cast<unsigned char *>(brp_restore_mmap_dump((dir / "d").c_str(), &release));
  ASSERT_NE(data, nullptr);
  const auto *root = static_cast<const GlobalData *>(brp_get_pointer_with_number(data, 0));
  const Rule *first = root->detectors;
  // Everything read below hangs on these pointers, so a storage of another shape stops the test
  // here instead of crashing it.
  ASSERT_TRUE(first && first->next && first->detection_code);
  // The dump is mapped at its recorded address, so a pointer into it less that address is the
  // offset in the file, with the 32 header bytes already counted.
  const auto file_offset = [&](const void *p) {
    return static_cast<std::size_t>(reinterpret_cast<uint64_t>(p) - mapped_at);
  };
  const std::size_t first_at = file_offset(first);
  const std::size_t second_at = file_offset(first->next);
  const std::size_t code_end = file_offset(first->detection_code) + first->detection_code_size;
  // From here on the pointers into the mapping are dead; the offsets had to be worked out before.
  release(data);

  auto with = [&](std::size_t at, uint64_t value) {
    std::string b = good;
    std::memcpy(b.data() + at, &value, 8);
    return b;
  };
  std::string changed_code = good;
  // code_end is one past the last byte, so this flips one bit in the last byte but one. The code
  // keeps its length, and only comparing its content can show the change.
  changed_code[code_end - 2] ^= 0x10;
  struct Case {
    const char *what;
    std::string bytes;
    // The message is matched by its two ends, because for the endless list the rule number between
    // them is left open. Where the start already holds the whole message, the end is empty and
    // matches any text.
    std::string message_start, message_end;
  };
  const std::string prefix = "[0220] Something wrong on restore pointer test: detector rule ";
  // The number 1 in the messages is the rule's place in the list, not its id, which is 5 or 6
  // here. The description is pointed at mapped_at + good.size(), the first address behind the
  // dump's last byte.
  const Case cases[] = {
      {"a description past the end", with(first_at + offsetof(Rule, description), mapped_at + good.size()),
       prefix + "1: description lies outside the storage\n", ""},
      {"a list that comes back to its first rule", with(second_at + offsetof(Rule, next), mapped_at + first_at), prefix,
       ": list does not end\n"},
      {"a changed byte of compiled code", changed_code, prefix + "1: detection is damaged\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("damaged", c.bytes);
    auto r = run_tool(dir.path, {"qtest", "damaged"});
    EXPECT_EQ(r.status, 0);
    r = run_tool(dir.path, {"test", "damaged"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "integrity test mmap damaged file... ");
    EXPECT_TRUE(r.err.starts_with(c.message_start) && r.err.ends_with(c.message_end)) << r.err;
  }
}

TEST(DumpOfABuiltStorage, TestFailsWhenTheSourcesChanged) {
  struct Case {
    const char *what;
    const char *file;
    std::string content;
  };
  const Case cases[] = {
      {"a new black URL", "black_urls_list", "evil.example.com\n"},
      {"a new detector rule", "rules.yaml", std::string(MINIMAL_RULES) + "rules:\n  - rule:\n      id: 5\n"},
  };
  for (const Case &c : cases) {
    // A new directory for each case, so the changed source of one does not reach the build of the
    // next.
    TempDir dir;
    dir.write("rules.yaml", MINIMAL_RULES);
    ASSERT_EQ(run_tool(dir.path, {"mkbin"}).status, 0) << c.what;
    ASSERT_EQ(run_tool(dir.path, {"mkdump", ".rules", ".rulesdump"}).status, 0) << c.what;
    // The change comes after mkbin and mkdump, so the dump still holds the old content. The first
    // case adds a file, the second replaces rules.yaml with one that has a rule more.
    dir.write(c.file, c.content);
    // qtest does not look at the sources; test compares with them and stops at the change.
    auto r = run_tool(dir.path, {"qtest", ".rulesdump"});
    EXPECT_EQ(r.status, 0) << c.what;
    r = run_tool(dir.path, {"test", ".rulesdump"});
    EXPECT_EQ(r.status, 255) << c.what;
    EXPECT_EQ(r.out, "integrity test mmap .rulesdump file... ") << c.what;
    // Only the form is checked, a bracketed start and a closing newline, since each case may stop
    // at a different check with its own text.
    EXPECT_TRUE(r.err.starts_with("[") && r.err.ends_with("\n")) << c.what << ": " << r.err;
  }
}

}  // namespace
