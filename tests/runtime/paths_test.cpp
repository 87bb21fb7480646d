// Paths, danger marks and the exclude pattern: the cases beyond the C interface test
// (relative normalisation, buffer limits, link targets, reload rules, damaged patterns,
// the mapped-page test).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcre.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "compiled_pattern.h"
#include "install_dir.h"
#include "paths.h"
#include "tool_runner.h"

using vesk_test::TempDir;

namespace {

// The null that stands for a failed resolve is turned into "<null>", because building a
// std::string from a null pointer is undefined; the tests can then compare failures like other
// results.
std::string resolve(const std::string &path) {
  char out[VESK_PATH_SIZE];
  const char *r = vesk_resolve_path(path.c_str(), out);
  return r ? std::string(r) : std::string("<null>");
}

// The rules work on the text, so none of these paths has to exist. In an absolute path a ".."
// above the root vanishes: "/a/b/../../../c" loses b, then a, and the third ".." has nothing left,
// giving "/c". A relative path keeps such a "..", as its parent is unknown: in "a/..//../x" the
// first ".." removes a and the second stays, giving "../x". A final "." or ".." of an absolute
// path is copied as text.
TEST(ResolvePath, LexicalRules) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"", ""},
      {"/a/./b/.", "/a/b/."},
      {"/a/b/../../..", "/.."},  // a final ".." is copied
      {"/a/b/../../../c", "/c"},
      {"/..x/y", "/..x/y"},
      {"/a/.../b", "/a/.../b"},
      {"a/./b", "a/b"},
      {"./../x", "./../x"},
      {"a/..//../x", "../x"},
      {"x/./../y", "y"},
      {"a/b/../c", "a/c"},
      {"a//b//", "a/b"},
      {"a/../", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(resolve(c.in), c.out) << c.in;
}

TEST(ResolvePath, ResultMustFitTheBuffer) {
  // One slash and VESK_PATH_SIZE - 2 letters make VESK_PATH_SIZE - 1 characters, which with the
  // terminator fill the buffer exactly. The next line has one letter more, and that already gives
  // null.
  EXPECT_EQ(resolve("/" + std::string(VESK_PATH_SIZE - 2, 'a')).size(), VESK_PATH_SIZE - 1u);
  EXPECT_EQ(resolve("/" + std::string(VESK_PATH_SIZE - 1, 'a')), "<null>");
  // What is removed again does not count.
  EXPECT_EQ(resolve("/" + std::string(3000, 'a') + "/../" + std::string(3000, 'b')), "/" + std::string(3000, 'b'));
}

TEST(RealpathLocal, BasesAndLimits) {
  char out[VESK_PATH_SIZE];
  // An empty base leaves a relative name as it is, with no slash put in front; a null base below
  // gives the same result.
  EXPECT_STREQ(vesk_realpath_local("x.php", "", out, sizeof out), "x.php");
  EXPECT_STREQ(vesk_realpath_local("x.php", "/", out, sizeof out), "/x.php");
  // Three ".." against the two levels of "/a/b" stop at the root, so the result is "/x" and no
  // ".." is left over.
  EXPECT_STREQ(vesk_realpath_local("../../../x", "/a/b", out, sizeof out), "/x");
  EXPECT_STREQ(vesk_realpath_local("x", nullptr, out, sizeof out), "x");
  // A result that does not fit the caller's buffer is refused, not cut.
  EXPECT_EQ(vesk_realpath_local("/var/www/x.php", "/", out, 10), nullptr);
  // The path has 14 characters, so 15 bytes with the terminator is the smallest size that works.
  EXPECT_STREQ(vesk_realpath_local("/var/www/x.php", "/", out, 15), "/var/www/x.php");
  // Here the caller's size is the full VESK_PATH_SIZE, so the length of the input itself causes
  // the refusal, first for an absolute path and then for a relative one that is joined to a base.
  const std::string long_absolute = "/" + std::string(VESK_PATH_SIZE + 10, 'a');
  EXPECT_EQ(vesk_realpath_local(long_absolute.c_str(), "/", out, sizeof out), nullptr);
  const std::string long_relative(VESK_PATH_SIZE, 'r');
  EXPECT_EQ(vesk_realpath_local(long_relative.c_str(), "/base", out, sizeof out), nullptr);
  EXPECT_EQ(vesk_realpath_local(nullptr, "/", out, sizeof out), nullptr);
}

// Unlike the purely lexical functions above, this one needs the file to exist and follows links:
// it returns 0 with the canonical path in the buffer, or 1 on failure.
TEST(TranslateToRealPath, CanonicalPathOrFailure) {
  TempDir dir;
  dir.write("f.txt", "x");
  std::filesystem::create_symlink("f.txt", dir / "l.txt");
  // The expected text goes through canonical() as well, since the temporary directory may itself
  // be reached through a link and its plain path would then differ from the result.
  const std::string canonical = std::filesystem::canonical(dir / "f.txt").string();
  char out[VESK_PATH_SIZE];
  ASSERT_EQ(vesk_translate_to_real_path("l.txt", dir.path.c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), canonical);
  // Four bytes cannot hold the canonical path; as with a missing file, the answer is 1 and not a
  // shortened path.
  EXPECT_EQ(vesk_translate_to_real_path("l.txt", dir.path.c_str(), out, 4), 1);
  EXPECT_EQ(vesk_translate_to_real_path("nothing", dir.path.c_str(), out, sizeof out), 1);
}

// ---- danger marks ----

struct DangerMarks : ::testing::Test {
  // Members are initialised in the order of declaration, so dir has to stay ahead of marks and
  // site, whose initialisers use it.
  TempDir dir;
  std::filesystem::path marks = dir / "marks";
  std::filesystem::path site = dir / "site";
  int fd = -1;

  void SetUp() override {
    std::filesystem::create_directories(marks);
    std::filesystem::create_directories(site / "sub");
    // The descriptor is kept for the calls that take it as an argument, but the module owns it:
    // setting another directory closes it, so the fixture must not close it itself.
    fd = vesk_set_malware_directory_config(marks.c_str());
    ASSERT_GE(fd, 0);
  }
  // The configuration is global to the process; passing null takes it back, so that a later test
  // does not start with a directory that has been removed.
  void TearDown() override { vesk_set_malware_directory_config(nullptr); }

  // A mark is an empty file in the marks directory, named after the SHA-256 of the path's text.
  // The 65 bytes hold 64 hexadecimal digits and the terminator. Since the text is what gets
  // hashed, the marked file need not exist: the tests never create evil.php or outside.php.
  void mark(const std::filesystem::path &p) {
    char name[65];
    vesk_get_sha256(p.c_str(), name);
    std::ofstream(marks / name);
  }
  // Relative names are taken from the directory of the running script, here site; main.php serves
  // for its directory part and is not created.
  int marked(const std::string &path) {
    return vesk_check_if_file_marked_as_danger(path.c_str(), (site / "main.php").c_str(), fd);
  }
};

TEST_F(DangerMarks, LinkTargets) {
  mark(site / "evil.php");
  mark(dir / "outside.php");
  // The target must be read from site/sub, where the link lies, which gives the marked
  // site/evil.php. Read from the script's directory, "../evil.php" would name a file beside site,
  // which has no mark.
  std::filesystem::create_symlink("../evil.php", site / "sub" / "rel.php");
  std::filesystem::create_symlink((dir / "outside.php").string(), site / "abs.php");
  // Neither the link nor its target is marked at this point, so the missing target alone does not
  // count as danger. The same link is marked further down and then gives 1.
  std::filesystem::create_symlink("gone.php", site / "dangling.php");
  std::filesystem::create_symlink("clean.php", site / "to-clean.php");
  EXPECT_EQ(marked("sub/rel.php"), 1);  // relative to the link's own directory
  EXPECT_EQ(marked("abs.php"), 1);
  EXPECT_EQ(marked("dangling.php"), 0);
  EXPECT_EQ(marked("to-clean.php"), 0);
  EXPECT_EQ(marked("missing.php"), 0);
  // A marked link counts by itself, whatever it points at.
  mark(site / "dangling.php");
  EXPECT_EQ(marked("dangling.php"), 1);
}

TEST_F(DangerMarks, ReconfiguringClosesTheOldDirectory) {
  mark(site / "evil.php");
  EXPECT_EQ(vesk_get_malware_directory_fd(), fd);
  EXPECT_TRUE(vesk_is_malware_directory_configured());
  // A directory that cannot be opened gives -1, yet the earlier one is given up all the same: the
  // module does not fall back to it.
  EXPECT_EQ(vesk_set_malware_directory_config((dir / "no-such").c_str()), -1);
  // F_GETFD fails on a closed descriptor. Nothing that opens a file may be put between the two
  // calls, as the system hands out the lowest free number and could reuse this one.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed
  EXPECT_TRUE(vesk_is_malware_directory_configured());
  // Being configured and having an open directory are separate states. After the failed change the
  // module still counts as configured, but there is no directory to look in, so even the marked
  // evil.php gives 0.
  EXPECT_EQ(vesk_precheck_params_for_inclusion_rinit((site / "evil.php").c_str()), 0);
  // Null also returns -1, as there is no descriptor to give, but in contrast to a failed open it
  // ends the configured state.
  EXPECT_EQ(vesk_set_malware_directory_config(nullptr), -1);
  EXPECT_FALSE(vesk_is_malware_directory_configured());
}

// ---- exclude pattern ----

std::string compiled(const char *regex) { return vesk_test::compiled_pattern(regex); }

struct ExcludePattern : ::testing::Test {
  TempDir dir;
  std::filesystem::path file = dir / VESK_EXCLUDE_PATTERN_FILE;

  void SetUp() override {
    // The loader finds the pattern file through the installation directory, so this must be set
    // before a test loads anything.
    ASSERT_EQ(vesk_set_install_dir(dir.path.c_str()), 0);
    vesk_set_exclude_list_opt(1);
    vesk_free_func_params_new();
    // The pattern is run against the stored call parameters. With "needle" as the default one,
    // "^needle$" gives 1 and "^nothing$" gives 0, which tells the tests which pattern is held.
    vesk_add_func_param_new("needle", 6);
  }
  // Pattern, option, parameters and installation directory are all global state and would
  // otherwise carry over into the next test.
  void TearDown() override {
    vesk_free_exclude_list();
    vesk_set_exclude_list_opt(0);
    vesk_free_func_params_new();
    vesk_set_install_dir(nullptr);
  }
  // The loader goes by the file's modification time, so each write sets it by hand; otherwise the
  // outcome would depend on the clock and on how fast the test runs. A failed assertion in here
  // returns from this helper only, not from the test that called it.
  void write(const std::string &bytes, time_t mtime) {
    dir.write(VESK_EXCLUDE_PATTERN_FILE, bytes);
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
};

TEST_F(ExcludePattern, FreeingForgetsTheTimeSoTheNextLoadReads) {
  write(compiled("^needle$"), 5000);
  ASSERT_EQ(vesk_load_exclude_list("/srv"), 1);
  EXPECT_STREQ(vesk_get_exclude_list_root(), "/srv");
  EXPECT_EQ(vesk_check_exclude_list(), 1);
  vesk_free_exclude_list();
  EXPECT_EQ(vesk_check_exclude_list(), 0);
  // The file still has time 5000, the same as at the first load. A result of 1 shows that freeing
  // dropped the remembered time along with the pattern; a null root is stored as "/".
  EXPECT_EQ(vesk_load_exclude_list(nullptr), 1);
  EXPECT_STREQ(vesk_get_exclude_list_root(), "/");
  EXPECT_EQ(vesk_check_exclude_list(), 1);
}

TEST_F(ExcludePattern, AnotherInstallationDirectoryIsReadEvenWhenOlder) {
  write(compiled("^nothing$"), 5000);
  ASSERT_EQ(vesk_load_exclude_list(nullptr), 1);
  TempDir other;
  other.write(VESK_EXCLUDE_PATTERN_FILE, compiled("^needle$"));
  // Time 100 is far older than the 5000 already loaded, so within one directory this file would
  // not count as newer. It is the change of directory that makes the loader read it.
  const timespec times[2] = {{100, 0}, {100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (other / VESK_EXCLUDE_PATTERN_FILE).c_str(), times, 0), 0);
  ASSERT_EQ(vesk_set_install_dir(other.path.c_str()), 0);
  EXPECT_EQ(vesk_load_exclude_list(nullptr), 1);
  EXPECT_EQ(vesk_check_exclude_list(), 1);
}

// Each write gets a later time than the one before, so a load cannot be passed over as unchanged
// and the result speaks for the content. A refused file gives -1 and leaves nothing to run.
TEST_F(ExcludePattern, DamagedFilesAreNotRun) {
  const std::string good = compiled("^needle$");
  // Losing a single byte is enough for refusal.
  write(good.substr(0, good.size() - 1), 5000);  // truncated
  EXPECT_EQ(vesk_load_exclude_list(nullptr), -1);
  EXPECT_EQ(vesk_check_exclude_list(), 0);
  // The size equals that of the good file, so a size check alone would let these bytes through;
  // the content has to be looked at too.
  write(std::string(good.size(), 'z'), 5001);  // not a compiled pattern
  EXPECT_EQ(vesk_load_exclude_list(nullptr), -1);
  write("tiny", 5002);
  EXPECT_EQ(vesk_load_exclude_list(nullptr), -1);
  // Refused files leave no lasting state behind: the next good one loads and runs.
  write(good, 5003);
  EXPECT_EQ(vesk_load_exclude_list(nullptr), 1);
  EXPECT_EQ(vesk_check_exclude_list(), 1);
}

// A pattern compiled with tables of its own carries their address, which means nothing in
// this process: it runs with the library's tables.
TEST_F(ExcludePattern, StoredTablesPointerIsNotFollowed) {
  // Both "(?i)" and "\d" make PCRE consult its character tables while matching, so this pattern
  // depends on which tables are used. A pattern of plain letters would not show the difference.
  write(vesk_test::compiled_pattern_with_foreign_tables("(?i)^needle\\d*$"), 5000);
  ASSERT_EQ(vesk_load_exclude_list(nullptr), 1);
  EXPECT_EQ(vesk_check_exclude_list(), 1);
  vesk_free_func_params_new();
  // Upper case needs the case folding table and "42" the digit class; "haystack" further down
  // shows that the check can still say no.
  vesk_add_func_param_new("NEEDLE42", 8);
  EXPECT_EQ(vesk_check_exclude_list(), 1);
  vesk_free_func_params_new();
  vesk_add_func_param_new("haystack", 8);
  EXPECT_EQ(vesk_check_exclude_list(), 0);
}

TEST_F(ExcludePattern, AnEmptyOrMissingFileKeepsTheHeldPattern) {
  write(compiled("^needle$"), 5000);
  ASSERT_EQ(vesk_load_exclude_list(nullptr), 1);
  // The time is later than that of the held pattern, so the 0 comes from the empty content and not
  // from the file's age. The 0 means nothing was loaded, as opposed to -1 for a damaged file, and
  // the held pattern goes on matching.
  write("", 6000);
  EXPECT_EQ(vesk_load_exclude_list(nullptr), 0);
  EXPECT_EQ(vesk_check_exclude_list(), 1);
  std::filesystem::remove(file);
  EXPECT_EQ(vesk_load_exclude_list(nullptr), 0);
  EXPECT_EQ(vesk_check_exclude_list(), 1);
}

TEST_F(ExcludePattern, NanosecondsCount) {
  write(compiled("^nothing$"), 5000);
  ASSERT_EQ(vesk_load_exclude_list(nullptr), 1);
  dir.write(VESK_EXCLUDE_PATTERN_FILE, compiled("^needle$"));
  // Same second, one nanosecond later: a comparison of whole seconds would see no change and keep
  // "^nothing$". The file system under the temporary directory has to store nanoseconds for this
  // to work.
  const timespec times[2] = {{5000, 1}, {5000, 1}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(vesk_load_exclude_list(nullptr), 1);
  EXPECT_EQ(vesk_check_exclude_list(), 1);
}

TEST_F(ExcludePattern, EmptyParametersAreSkippedAndNothingWithoutParameters) {
  // The "^$" alternative would match an empty parameter. The 0 after adding "" therefore shows
  // that such a parameter is passed over, not that it failed to match.
  write(compiled("^$|^needle$"), 5000);
  ASSERT_EQ(vesk_load_exclude_list(nullptr), 1);
  vesk_free_func_params_new();
  EXPECT_EQ(vesk_check_exclude_list(), 0);
  vesk_add_func_param_new("", 0);
  EXPECT_EQ(vesk_check_exclude_list(), 0);
  // The list now holds "" and "needle"; the empty one must not end the walk before the second is
  // tried.
  vesk_add_func_param_new("needle", 6);
  EXPECT_EQ(vesk_check_exclude_list(), 1);
}

// Seconds decide first and nanoseconds break a tie: {10, 0} is later than {9, 999999999} although
// its nanoseconds are smaller.
TEST(CompareTimespec, Order) {
  const struct {
    timespec a, b;
    int result;
  } cases[] = {
      {{10, 5}, {10, 5}, 0},        {{10, 5}, {10, 4}, 1},         {{10, 5}, {10, 6}, -1},
      {{10, 0}, {9, 999999999}, 1}, {{9, 999999999}, {10, 0}, -1},
  };
  for (const auto &c : cases) EXPECT_EQ(vesk_compare_timespec_queue(&c.a, &c.b), c.result);
}

// ---- empty-file check ----

TEST(NullFileSize, ScriptWithoutDirectoryResolvesFromTheWorkingDirectory) {
  TempDir dir;
  dir.write("content.php", "x");
  {
    vesk_test::InDir in(dir.path);
    // A script name without a slash gives no directory to start from, so "content.php" is looked
    // for in the working directory, which InDir sets for the length of this block.
    vesk_set_cur_php_fname("bare.php", nullptr, 1);
    EXPECT_EQ(vesk_check_null_file_size("content.php"), 0);
    vesk_set_cur_php_fname((dir / "main.php").c_str(), nullptr, 1);
    EXPECT_EQ(vesk_check_null_file_size("content.php"), 0);
    EXPECT_EQ(vesk_check_null_file_size(dir.path.c_str()), 0);  // a directory has a size
  }
  vesk_set_cur_php_fname(nullptr, nullptr, 1);
}

// ---- helpers ----

TEST(NumberText, EdgeCases) {
  char out[80];
  EXPECT_EQ(vesk_ltoa(INT64_MIN, out, 10), 1);
  EXPECT_STREQ(out, "0");
  // The return value is the number of characters written, here the ten digits of the largest
  // 32-bit value.
  EXPECT_EQ(vesk_itoa(INT32_MAX, out, 10), 10);
  EXPECT_STREQ(out, "2147483647");
  // Digits and letters together serve bases 2 to 36; 1 and 37 lie just outside. A refused base
  // still leaves a terminated, empty text.
  for (int base : {0, 1, 37, -2}) {
    EXPECT_EQ(vesk_itoa(5, out, base), 0) << base;
    EXPECT_STREQ(out, "");
  }
  char text[] = "abcd";
  vesk_reverse(text, 4);
  EXPECT_STREQ(text, "dcba");
  // The length bounds the work: of "dcba" the first three characters turn into "bcd" and the last
  // "a" stays.
  vesk_reverse(text, 3);
  EXPECT_STREQ(text, "bcda");
  EXPECT_EQ(vesk_has_prefix("abc", ""), 1);
  EXPECT_EQ(vesk_has_prefix("abc", nullptr), -1);
  EXPECT_EQ(vesk_name_has_ci("xxABCxx", "abc"), 1);
  // The first "AB" runs into an "x"; the search has to take up again behind it to find the later
  // "ABC".
  EXPECT_EQ(vesk_name_has_ci("xxABxABCx", "abc"), 1);
  EXPECT_EQ(vesk_name_has_ci(nullptr, "a"), 0);
}

TEST(InstallDir, SettingAndPaths) {
  // One character over the limit is refused and the default stays in force; a directory of exactly
  // VESK_INSTALL_DIR_MAX characters is accepted next.
  EXPECT_EQ(vesk_set_install_dir(std::string(VESK_INSTALL_DIR_MAX + 1, 'd').c_str()), -1);
  EXPECT_STREQ(vesk_get_install_dir(), VESK_DEFAULT_INSTALL_DIR);
  ASSERT_EQ(vesk_set_install_dir(("/" + std::string(VESK_INSTALL_DIR_MAX - 1, 'd')).c_str()), 0);
  char out[VESK_PATH_SIZE];
  EXPECT_EQ(vesk_install_path("x", out, sizeof out), 0);
  EXPECT_EQ(vesk_install_path(std::string(VESK_PATH_SIZE, 'y').c_str(), out, sizeof out), -1);
  // After a failure the buffer holds an empty text rather than the part of the path that would
  // have fitted.
  EXPECT_STREQ(out, "");
  // The slash at the end must not be doubled when the file name is joined on.
  ASSERT_EQ(vesk_set_install_dir("/opt/x/"), 0);
  EXPECT_EQ(vesk_install_path(VESK_EXCLUDE_PATTERN_FILE, out, sizeof out), 0);
  EXPECT_STREQ(out, "/opt/x/pd-combined-compiled");
  vesk_set_install_dir(nullptr);
  EXPECT_EQ(vesk_install_path(VESK_EXCLUDE_PATTERN_FILE, out, sizeof out), 0);
  EXPECT_STREQ(out, "/usr/share/vesk-php-opts/pd-combined-compiled");
}

TEST(ValidPtr, MappedPagesOnly) {
  const long page = sysconf(_SC_PAGESIZE);
  // Three pages are mapped in one go and the middle one is given back. This makes a hole whose
  // neighbours on both sides are known to be mapped, which two separate mappings would not
  // guarantee.
  auto *area = static_cast<char *>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(munmap(area + page, page), 0);
  EXPECT_EQ(vesk_is_valid_ptr(area), 1);
  // The last byte of the third page: an address need not be page-aligned to be tested.
  EXPECT_EQ(vesk_is_valid_ptr(area + 3 * page - 1), 1);
  // The hole between two mapped pages is not mapped, whatever was asked before.
  EXPECT_EQ(vesk_is_valid_ptr(area + page + 10), 0);
  int local = 0;
  EXPECT_EQ(vesk_is_valid_ptr(&local), 1);
  EXPECT_EQ(vesk_is_valid_ptr(area + page), 0);
  EXPECT_EQ(vesk_is_valid_ptr(nullptr), 0);
  // The highest address of the page at zero: with pages of 4096 bytes this is 4095, not null but
  // not mapped either.
  EXPECT_EQ(vesk_is_valid_ptr(reinterpret_cast<void *>(page - 1)), 0);
  // The outer pages are released one by one, as the middle one is already gone.
  munmap(area, page);
  munmap(area + 2 * page, page);
}

}  // namespace
