/* The runtime through its installed C header and library, as the PHP module uses it.
 * Built with `cc $(pkg-config --cflags --libs vesk-runtime)` by run_c_api_test.sh. */
#define _GNU_SOURCE
#include <vesk_runtime.h>

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <pcre.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Calls the runtime's C functions one group after another, on files below a temporary directory,
   and compares what they return. A failed check adds to this count and the run goes on, while a
   setup step that fails ends the process with status 2. The runtime keeps the running script, the
   parameters and its tables between calls, so the tests set or clear the state they rely on. At
   the end `main` removes the directory and turns a nonzero count into status 1. */
static int failures;

/* The do-while wrapper makes the macro a single statement, so it can be the body of a `for`
   without braces. The condition is evaluated once, which matters for calls that change state. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* Both arguments are copied first, so a call passed in runs once although its result is used
   several times. A null result is reported as a failure and never reaches `strcmp`. */
#define CHECK_STR(got, want)                                                                           \
  do {                                                                                                 \
    const char *g_ = (got), *w_ = (want);                                                              \
    if (g_ == NULL || strcmp(g_, w_) != 0) {                                                           \
      fprintf(stderr, "%s:%d: got \"%s\", want \"%s\"\n", __FILE__, __LINE__, g_ ? g_ : "(null)", w_); \
      ++failures;                                                                                      \
    }                                                                                                  \
  } while (0)

/* Writable on purpose, since `mkdtemp` replaces the X characters in place. It must be filled
   before `path_in` is used. */
static char tmp_root[1024];

/* `out` must hold VESK_PATH_SIZE bytes. `snprintf` returns the length it needed, so a value at or
   above the size means the path was cut, and the run stops instead of using a wrong path. */
static void path_in(char *out, const char *relative) {
  if (snprintf(out, VESK_PATH_SIZE, "%s/%s", tmp_root, relative) >= VESK_PATH_SIZE) exit(2);
}

/* An existing file is truncated, which lets a test rewrite a pattern in place. Size 0 leaves an
   empty file, which is all a mark needs. */
static void write_file(const char *path, const void *data, size_t size) {
  FILE *f = fopen(path, "wb");
  if (f == NULL) {
    perror(path);
    exit(2);
  }
  if (size > 0 && fwrite(data, 1, size, f) != size) exit(2);
  fclose(f);
}

/* Callback of `nftw`. A nonzero result from `remove` stops the walk and comes back as its result. */
static int remove_entry(const char *path, const struct stat *st, int type, struct FTW *ftw) {
  (void)st;
  (void)type;
  (void)ftw;
  return remove(path);
}

/* FTW_DEPTH visits a directory after its contents, since `remove` takes only empty ones. FTW_PHYS
   keeps links from being followed, so link.php itself is removed. The walk keeps at most 16
   directories open. */
static void remove_tree(const char *path) {
  if (nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0) fprintf(stderr, "could not remove %s\n", path);
}

/* ---- paths ---- */

static void test_resolve_path(void) {
  /* In these rows a ".." at the very end stays, while one with a slash after it is folded:
     "/a/b/.." is unchanged but "/a/../" gives "/". An absolute path cannot climb above the root, a
     relative one keeps the leading ".." it cannot resolve, and a trailing slash is dropped except
     for the root. */
  static const struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"/a//b/./c/../d/", "/a/b/d"},
      {"/../x", "/x"},
      {"a/..", "a/.."},
      {"/", "/"},
      {"//", "/"},
      {"/a/../", "/"},
      {"/a/b/..", "/a/b/.."},
      {"./x", "./x"},
      {"a/../b", "b"},
      {"../../x", "../../x"},
  };
  char out[VESK_PATH_SIZE];
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    CHECK_STR(vesk_resolve_path(cases[i].in, out), cases[i].out);

  /* One slash and 4,999 letters: an overlong path is refused with null, not shortened. */
  char *longpath = malloc(5001);
  memset(longpath, 'x', 5000);
  longpath[0] = '/';
  longpath[5000] = '\0';
  CHECK(vesk_resolve_path(longpath, out) == NULL);
  free(longpath);

  /* The base is a directory, so ".." removes "site" itself. An absolute path ignores the base. The
     last call needs 17 characters and a terminator, does not fit in 8 bytes and gives null. */
  CHECK_STR(vesk_realpath_local("../conf.php", "/var/www/site", out, sizeof out), "/var/www/conf.php");
  CHECK_STR(vesk_realpath_local("/etc//passwd", "/var/www/site", out, sizeof out), "/etc/passwd");
  CHECK(vesk_realpath_local("../conf.php", "/var/www/site", out, 8) == NULL);
}

static void test_real_path(void) {
  char dir[VESK_PATH_SIZE], file[VESK_PATH_SIZE], out[VESK_PATH_SIZE], canonical[VESK_PATH_SIZE];
  path_in(dir, "real");
  mkdir(dir, 0755);
  path_in(file, "real/file.txt");
  write_file(file, "x", 1);
  CHECK(realpath(file, canonical) != NULL);
  /* "sub" is never created, so the dot segments must be folded before the file system is asked; a
     plain `realpath` would fail here. The expected text comes from `realpath` because the
     temporary directory may itself lie behind a link. */
  CHECK(vesk_translate_to_real_path("./sub/../file.txt", dir, out, sizeof out) == 0);
  CHECK_STR(out, canonical);
  CHECK(vesk_translate_to_real_path("missing.txt", dir, out, sizeof out) == 1);
}

static void test_sha256(void) {
  char out[65];
  vesk_get_sha256("abc", out);
  CHECK_STR(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  /* Room for the 64 hex digits and no terminator, so the result is compared with `memcmp` and must
     not be treated as a string. */
  char raw[64];
  vesk_make_sha256_ex("abc", 3, raw);
  CHECK(memcmp(raw, out, 64) == 0);
}

/* A mark is an empty file named after the SHA-256 of the absolute path, in hex. The lookup
   therefore depends on the exact text of the path, and the marked file itself need not exist. */
static void mark(const char *marks_dir, const char *absolute_path) {
  char name[65], entry[VESK_PATH_SIZE];
  vesk_get_sha256(absolute_path, name);
  if (snprintf(entry, sizeof entry, "%s/%s", marks_dir, name) >= (int)sizeof entry) exit(2);
  write_file(entry, "", 0);
}

static void test_danger_marks(void) {
  char marks[VESK_PATH_SIZE], site[VESK_PATH_SIZE], evil[VESK_PATH_SIZE], link[VESK_PATH_SIZE], script[VESK_PATH_SIZE];
  char clean[VESK_PATH_SIZE];
  path_in(marks, "marks");
  path_in(site, "site");
  mkdir(marks, 0755);
  mkdir(site, 0755);
  path_in(evil, "site/evil.php");
  path_in(clean, "site/clean.php");
  path_in(link, "site/link.php");
  path_in(script, "site/main.php");
  write_file(evil, "<?php", 5);
  write_file(clean, "<?php", 5);
  /* The target is relative, so it is resolved from the directory of the link. */
  CHECK(symlink("evil.php", link) == 0);
  mark(marks, evil);

  /* The descriptor is handed to the checks below, while the `rinit` precheck takes none and relies
     on what this call left in the runtime. */
  const int fd = vesk_set_malware_directory_config(marks);
  CHECK(fd >= 0);
  CHECK(vesk_check_if_file_marked_as_danger("evil.php", script, fd) == 1);
  CHECK(vesk_check_if_file_marked_as_danger("./sub/../evil.php", script, fd) == 1);
  CHECK(vesk_check_if_file_marked_as_danger("clean.php", script, fd) == 0);
  /* The link's own path is not marked; its target is. */
  CHECK(vesk_check_if_file_marked_as_danger("link.php", script, fd) == 1);
  /* The same link by its absolute path, so following it does not depend on how the parameter was
     written. */
  CHECK(vesk_check_if_file_marked_as_danger(link, script, fd) == 1);

  /* A relative parameter resolves against the script's directory, lexically: the file
   * need not exist. */
  mark(marks, "/var/www/conf.php");
  CHECK(vesk_check_if_file_marked_as_danger("../conf.php", "/var/www/site/index.php", fd) == 1);
  CHECK(vesk_check_if_file_marked_as_danger("conf.php", "/var/www/site/index.php", fd) == 0);

  CHECK(vesk_precheck_params_for_inclusion_rinit(evil) == 1);
  CHECK(vesk_precheck_params_for_inclusion_rinit(clean) == 0);
  char index_php[VESK_PATH_SIZE];
  path_in(index_php, "site/index.php");
  write_file(index_php, "<?php", 5);
  mark(marks, index_php);
  /* A mark is not enough for this check: index.php is marked just as evil.php is, and still gives
     0. */
  CHECK(vesk_precheck_params_for_inclusion_rinit(index_php) == 0);

  /* An empty directory path opens nothing: no file counts as marked. */
  CHECK(vesk_set_malware_directory_config("") == 0);
  CHECK(vesk_precheck_params_for_inclusion_rinit(evil) == 0);
  /* A negative descriptor means there are no marks to consult, so even a marked file gives 0. */
  CHECK(vesk_check_if_file_marked_as_danger(evil, script, -1) == 0);
  CHECK(vesk_set_malware_directory_config(NULL) == -1);
}

/* The file holds PCRE's compiled block as it lies in memory, not the expression's text. Such a
   block suits only a compatible PCRE library on the same kind of machine, so it is built during
   the run. PCRE_INFO_SIZE writes a `size_t`, hence the type of `size`. */
static void write_pattern(const char *path, const char *regex) {
  const char *error = NULL;
  int offset = 0;
  pcre *re = pcre_compile(regex, 0, &error, &offset, NULL);
  if (re == NULL) {
    fprintf(stderr, "pcre_compile: %s\n", error);
    exit(2);
  }
  size_t size = 0;
  pcre_fullinfo(re, NULL, PCRE_INFO_SIZE, &size);
  write_file(path, re, size);
  pcre_free(re);
}

/* Fixed times make the reload checks independent of the clock and of how fine the file system's
   timestamps are. */
static void set_mtime(const char *path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  CHECK(utimensat(AT_FDCWD, path, times, 0) == 0);
}

static void test_exclude_pattern(void) {
  char install[VESK_PATH_SIZE], pattern[VESK_PATH_SIZE], script[VESK_PATH_SIZE], real[VESK_PATH_SIZE];
  path_in(install, "install");
  mkdir(install, 0755);
  CHECK(vesk_set_install_dir(install) == 0);
  path_in(pattern, "install/pd-combined-compiled");
  path_in(script, "site/main.php");
  write_file(script, "<?php", 5);

  /* Matching depends on this switch, as the end of the test shows. */
  vesk_set_exclude_list_opt(1);
  CHECK(vesk_load_exclude_list(NULL) == 0); /* no file yet */

  write_pattern(pattern, "^nofile-");
  set_mtime(pattern, 1000000);
  /* 1 means that a pattern was read in by this call; 0 covers both a missing file and an unchanged
     one. */
  CHECK(vesk_load_exclude_list(NULL) == 1);

  /* Set before the parameters are checked, because "./main.php" below is resolved against this
     script's directory. */
  vesk_set_cur_php_fname(script, NULL, 1);
  vesk_free_func_params_new();
  /* A parameter naming no file is matched as its own text. */
  vesk_add_func_param_value_add_new("nofile-abc", 10);
  CHECK(vesk_check_exclude_list() == 1);
  vesk_free_func_params_new();
  vesk_add_func_param_value_add_new("other", 5);
  CHECK(vesk_check_exclude_list() == 0);

  /* New content under the same time is not read again. */
  write_pattern(pattern, "^other$");
  set_mtime(pattern, 1000000);
  CHECK(vesk_load_exclude_list(NULL) == 0);
  /* The parameter is still "other" and the pattern in force is still "^nofile-", so nothing
     matches although the file now says "^other$". */
  CHECK(vesk_check_exclude_list() == 0);
  /* Touching it is. */
  set_mtime(pattern, 1000001);
  CHECK(vesk_load_exclude_list(NULL) == 1);
  CHECK(vesk_check_exclude_list() == 1);

  /* An existing file is matched by its real path. */
  CHECK(realpath(script, real) != NULL);
  char regex[VESK_PATH_SIZE + 4];
  /* Anchored at both ends, so the short text "./main.php" could not match by itself; a match
     proves that the parameter was turned into its real path first. */
  if (snprintf(regex, sizeof regex, "^%s$", real) >= (int)sizeof regex) exit(2);
  write_pattern(pattern, regex);
  set_mtime(pattern, 1000002);
  CHECK(vesk_load_exclude_list(NULL) == 1);
  vesk_free_func_params_new();
  vesk_add_func_param_value_add_new("./main.php", 10);
  CHECK(vesk_check_exclude_list() == 1);

  vesk_set_exclude_list_opt(0);
  /* The pattern and a matching parameter are both still in place, so the 0 comes from the switch
     alone. */
  CHECK(vesk_check_exclude_list() == 0);
  vesk_free_exclude_list();
  vesk_free_func_params_new();
}

/* The answer 1 means that there is no content to include: an empty file, a missing one, and an
   empty or null name all give it. Relative names are looked up beside the running script. */
static void test_null_file_size(void) {
  char script[VESK_PATH_SIZE], empty[VESK_PATH_SIZE];
  path_in(script, "site/main.php");
  path_in(empty, "site/empty.php");
  write_file(script, "<?php", 5);
  write_file(empty, "", 0);
  vesk_set_cur_php_fname(script, NULL, 1);
  CHECK(vesk_check_null_file_size("main.php") == 0);
  CHECK(vesk_check_null_file_size("empty.php") == 1);
  CHECK(vesk_check_null_file_size("missing.php") == 1);
  CHECK(vesk_check_null_file_size("") == 1);
  CHECK(vesk_check_null_file_size(NULL) == 1);
}

static void test_numbers(void) {
  static const struct {
    long long value;
    int base;
    const char *text;
  } cases[] = {
      {-5, 10, "0"}, {0, 10, "0"}, {255, 16, "ff"}, {255, 2, "11111111"}, {35, 36, "z"}, {1234567, 10, "1234567"},
  };
  /* The longest result a 64-bit value can need is 63 binary digits and a terminator. */
  char out[80];
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* The return value is the number of characters without the terminator. Negative input is not
       given a sign but becomes "0", as the first row shows. */
    const int n32 = vesk_itoa((int32_t)cases[i].value, out, cases[i].base);
    CHECK_STR(out, cases[i].text);
    CHECK(n32 == (int)strlen(cases[i].text));
    CHECK(vesk_ltoa((int64_t)cases[i].value, out, cases[i].base) == (int)strlen(cases[i].text));
    CHECK_STR(out, cases[i].text);
    CHECK(vesk_lltoa(cases[i].value, out, cases[i].base) == (int)strlen(cases[i].text));
    CHECK_STR(out, cases[i].text);
  }
  CHECK(vesk_ltoa(INT64_MAX, out, 16) == 16);
  CHECK_STR(out, "7fffffffffffffff");

  /* Unlike the conversions above, zero gives an empty string and length 0 here, not "0". */
  CHECK(vesk_hex(0, out) == 0);
  CHECK_STR(out, "");
  CHECK(vesk_hex(0xABC, out) == 3);
  CHECK_STR(out, "abc");
  CHECK(vesk_hex(UINT64_MAX, out) == 16);
  CHECK_STR(out, "ffffffffffffffff");

  CHECK(vesk_has_prefix("fopen", "fo") == 1);
  CHECK(vesk_has_prefix("fo", "fopen") == 0);
  /* Null gives -1, apart from the 0 for no match, so a caller that tests only for nonzero would
     take null as a match. */
  CHECK(vesk_has_prefix(NULL, "x") == -1);
  CHECK(vesk_name_has_ci("/var/WWW/Site", "www/s") == 1);
  CHECK(vesk_name_has_ci("abc", "") == 0);
  CHECK(vesk_name_has_ci("ab", "abc") == 0);
  CHECK(vesk_ci_eq('Q', 'q') == 1);
  /* These two characters differ in the same single bit, 0x20, as "Q" and "q" do. The check fails
     if case is folded without first asking whether the character is a letter. */
  CHECK(vesk_ci_eq('[', '{') == 0);
}

/* ---- counters ---- */

static void test_counters(void) {
  vesk_counter_saver_set_active(1, 0);
  /* The first argument alone does not switch counting on. While it is off, adding still reports 1
     but stores nothing. */
  CHECK(vesk_counter_saver_is_active() == 0);
  CHECK(vesk_counter_saver_add_rule(77, vesk_rdtsc()) == 1);
  CHECK(vesk_counter_saver_get_items() == 0);
  uint32_t position = 0;
  CHECK(vesk_counter_saver_iterate(&position) == NULL);

  vesk_counter_saver_set_active(1, 1);
  vesk_counter_saver_reset();

  /* Two ids with one home slot sit side by side, listed in the order they came. */
  uint32_t first = 1000, second = 0;
  while (vesk_counter_saver_hash_long(first) >= VESK_COUNTER_SLOTS - 1) ++first;
  /* Starts above `first`, so `second` is the larger id. It is added first, which makes a listing
     sorted by id fail. */
  for (uint32_t id = first + 1; second == 0; ++id)
    if (vesk_counter_saver_hash_long(id) == vesk_counter_saver_hash_long(first)) second = id;
  CHECK(vesk_counter_saver_add_rule(second, vesk_rdtsc()) == 1);
  CHECK(vesk_counter_saver_add_rule(first, vesk_rdtsc()) == 1);
  CHECK(vesk_counter_saver_get_items() == 2);
  const VeskCounterSlot *a = vesk_counter_saver_index(0), *b = vesk_counter_saver_index(1);
  CHECK(a != NULL && b != NULL && a->id == second && b->id == first);
  CHECK(b == a + 1);
  position = 0;
  /* The call returns the item at the position and moves the position on, 0 to 1 to 2, then gives
     null. */
  CHECK(vesk_counter_saver_iterate(&position) == a && position == 1);
  CHECK(vesk_counter_saver_iterate(&position) == b && position == 2);
  CHECK(vesk_counter_saver_iterate(&position) == NULL);

  /* Id 0 is the free mark; it is not counted. */
  CHECK(vesk_counter_saver_add_rule(0, vesk_rdtsc()) == 1);
  CHECK(vesk_counter_saver_get_items() == 2);

  /* The 1,025th distinct id is refused; the ids held still accumulate. */
  vesk_counter_saver_reset();
  for (uint32_t id = 1; id <= VESK_COUNTER_SLOTS; ++id) CHECK(vesk_counter_saver_add_rule(id, vesk_rdtsc()) == 1);
  CHECK(vesk_counter_saver_get_items() == VESK_COUNTER_SLOTS);
  CHECK(vesk_counter_saver_add_rule(VESK_COUNTER_SLOTS + 1, vesk_rdtsc()) == 0);
  /* Ids were added from 1 upwards, so index 99 holds id 100. The pointer leads into the table
     itself, which is why later additions show in `held->total`. */
  const VeskCounterSlot *held = vesk_counter_saver_index(99);
  CHECK(held != NULL && held->id == 100);
  const uint64_t before = held->total;
  /* A start 5,000,000 ticks ago must add at least that much. The clock runs on between the two
     reads, so only a lower bound can be checked. */
  CHECK(vesk_counter_saver_add_rule(100, vesk_rdtsc() - 5000000) == 1);
  CHECK(held->total >= before + 5000000);
  CHECK(vesk_counter_saver_get_items() == VESK_COUNTER_SLOTS);

  /* A start in the future counts as no time. */
  CHECK(vesk_counter_saver_get_differ(vesk_rdtsc() + 1000000000000ull) == 0);
  const uint64_t held_total = held->total;
  CHECK(vesk_counter_saver_add_rule(100, vesk_rdtsc() + 1000000000000ull) == 1);
  CHECK(held->total == held_total);

  /* The debug table is separate. */
  CHECK(vesk_dbgcounter_saver_get_items() == 0);
  /* The main table is full at this point, and the debug table still accepts an id. */
  CHECK(vesk_dbgcounter_saver_add_rule(5, vesk_rdtsc()) == 1);
  CHECK(vesk_dbgcounter_saver_get_items() == 1 && vesk_dbgcounter_saver_index(0)->id == 5);

  uint64_t start = vesk_rdtsc() - 1000;
  vesk_counter_saver_add_script(&start);
  /* A lower bound again, since time passes after the start was taken. The script's time goes to
     the global counter, and the `in_pd` one stays at zero. */
  CHECK(vesk_counter_saver_global_counter_get() >= 1000);
  CHECK(vesk_counter_saver_global_counter_in_pd_get() == 0);

  vesk_counter_saver_reset();
  CHECK(vesk_counter_saver_get_items() == 0 && vesk_counter_saver_global_counter_get() == 0);
  vesk_counter_saver_set_active(0, 0);

  /* Two packets in the first request and one in the second: id 0 counts the current request and
     gives 1, id 1 counts all of them and gives 3. The totals are exact because nothing earlier in
     the run has counted packets. */
  vesk_packets_stats_rinit();
  vesk_packets_stats_new_sent();
  vesk_packets_stats_new_sent();
  vesk_packets_stats_rinit();
  vesk_packets_stats_new_sent();
  CHECK(vesk_packets_stats_get_rinit_cnt() == 2);
  CHECK(vesk_packets_stats_by_id(0) == 1);
  CHECK(vesk_packets_stats_by_id(1) == 3);
  vesk_connections_stats_new_conn();
  CHECK(vesk_connections_stats_get_total() == 1);
}

/* ---- request context ---- */

static void test_script_name(void) {
  /* The name is shortened in place, so it has to be an array and not a string literal. The cut is
     made at the "(12)" suffix; a name with nothing before the suffix stays whole, and so does one
     that merely contains a space and a digit. */
  char name[] = "/var/www/a.php(12) : eval()'d code";
  vesk_extract_correct_php_script_name(name);
  CHECK_STR(name, "/var/www/a.php");
  char plain[] = "/var/www/b 2.php";
  vesk_extract_correct_php_script_name(plain);
  CHECK_STR(plain, "/var/www/b 2.php");
  char only[] = "(12) ";
  vesk_extract_correct_php_script_name(only);
  CHECK_STR(only, "(12) ");

  /* The whitelist entry follows the running script. */
  char wl_path[VESK_PATH_SIZE];
  path_in(wl_path, "rules_whitelist");
  /* A 4-byte version and one record of 4,228 bytes. Within the record the path starts at byte 4
     and the rule id at byte 4,100, which are bytes 8 and 4,104 of the file. */
  static unsigned char file[4 + 4228];
  memset(file, 0, sizeof file);
  const uint32_t version = 3, id = 7;
  memcpy(file, &version, 4);
  strcpy((char *)file + 4 + 4, "/var/www/a.php");
  memcpy(file + 4 + 4100, &id, 4);
  write_file(wl_path, file, sizeof file);
  /* The caller supplies the map's storage. 64-bit elements give it suitable alignment, and it
     starts out zeroed. */
  uint64_t map[VESK_STRMAP_SIZE / 8] = {0};
  vesk_read_whitelist_from_file((struct MapRecord *)map, wl_path);

  const char *raw = "/var/www/a.php(3) : runtime-created function";
  /* The suffix is removed before the whitelist is searched, otherwise this name would not find the
     entry for "/var/www/a.php". */
  vesk_set_cur_php_fname(raw, (struct MapRecord *)map, 0);
  CHECK_STR(vesk_get_cur_php_fname(), "/var/www/a.php");
  CHECK(vesk_isset_cur_php_fname() != 0);
  CHECK(vesk_is_file_white_listed(7) == 1);
  CHECK(vesk_is_file_white_listed(8) == 0);

  /* "[" names are no scripts: ignored without force, the end of the script with it. */
  vesk_set_cur_php_fname("[internal]", (struct MapRecord *)map, 0);
  CHECK_STR(vesk_get_cur_php_fname(), "/var/www/a.php");
  vesk_set_cur_php_fname("[internal]", (struct MapRecord *)map, 1);
  CHECK(vesk_isset_cur_php_fname() == 0);
  CHECK(vesk_is_file_white_listed(7) == 0);

  vesk_set_cur_php_fname("/var/www/a.php", (struct MapRecord *)map, 0);
  CHECK(vesk_is_file_white_listed(7) == 1);
  /* Null ends the script even without force, where a "[" name would have been ignored. */
  vesk_set_cur_php_fname(NULL, (struct MapRecord *)map, 0);
  CHECK(vesk_isset_cur_php_fname() == 0);
  CHECK(vesk_is_file_white_listed(7) == 0);
  /* Frees what the map refers to; the array itself is local. */
  vesk_free_rules_whitelist((struct MapRecord *)map);
  CHECK(vesk_free_cur_php_fname() == 0);
}

static void test_params(void) {
  vesk_free_func_params_new();
  for (int i = 0; i < VESK_PARAM_SLOTS; ++i) {
    char value[16];
    if (snprintf(value, sizeof value, "value%d", i) >= (int)sizeof value) exit(2);
    CHECK(vesk_add_func_param_value_add_new(value, (int32_t)strlen(value)) == 0);
  }
  /* All ten slots are taken, so the next parameter is refused and the stored ones stay. */
  CHECK(vesk_add_func_param_new("eleventh", 8) == -1);
  CHECK(vesk_get_params_new_numb() == VESK_PARAM_SLOTS);
  /* The raw form carries a label whose letter follows the slot: index 2 gives C and index 9 gives
     J. */
  CHECK_STR(vesk_get_params_new_raw(2), "PHPFP_C=value2");
  CHECK_STR(vesk_get_params_new_raw(9), "PHPFP_J=value9");
  CHECK(vesk_get_params_new_raw(10) == NULL);

  int32_t index = 0, length = -1, seen = 0;
  const char *value;
  /* The call moves the index on by itself and reports the end by null, with index -1 and length 0,
     so the index must be set again before another pass. */
  while ((value = vesk_get_params_new(&index, &length)) != NULL) {
    CHECK(length == (int32_t)strlen(value));
    ++seen;
  }
  CHECK(seen == VESK_PARAM_SLOTS && index == -1 && length == 0);

  vesk_free_func_params_new();
  CHECK(vesk_get_params_new_raw(0) == NULL);
  static char big[5001];
  memset(big, 'p', 5000);
  CHECK(vesk_add_func_param_value_new(big, 5000) == 0);
  static char exact[1025];
  memset(exact, 'q', 1024);
  CHECK(vesk_add_func_param_value_new(exact, 1024) == 0);
  index = 0;
  value = vesk_get_params_index_new(&index, &length);
  /* The 5,000-byte value is cut to 1,023 characters, one fewer than the 1,024-byte value that is
     kept whole. This getter leaves the index where it was, while `vesk_get_params_new` moves it
     from 1 to 2. */
  CHECK(value != NULL && length == 1023 && strlen(value) == 1023 && index == 0);
  index = 1;
  value = vesk_get_params_new(&index, &length);
  CHECK(value != NULL && length == 1024 && strlen(value) == 1024 && index == 2);
  vesk_free_func_params_new();
}

/* Compares the whole "NAME=value" text, so a matching name with another value does not count. */
static int list_has(const ParamList *list, const char *text) {
  for (const ParamNode *n = list->first; n != NULL; n = n->next)
    if (strcmp(n->value, text) == 0) return 1;
  return 0;
}

static void test_server_variables(void) {
  static const char kept[] = "REMOTE_ADDR=10.1.2.3";
  /* The name is matched exactly and with its case, with or without a value behind it. A shortened
     name such as "QUERY_STRIN" is not taken. */
  CHECK(vesk_need_save_env_variable(kept, (int32_t)strlen(kept)) == 1);
  CHECK(vesk_need_save_env_variable("remote_addr=10.1.2.3", 20) == 0);
  CHECK(vesk_need_save_env_variable("PATH=/bin", 9) == 0);
  CHECK(vesk_need_save_env_variable("HTTP_HOST", 9) == 1);
  CHECK_STR(vesk_env_filter_check("QUERY_STRING", 12), "QUERY_STRING");
  CHECK(vesk_env_filter_check("QUERY_STRIN", 11) == NULL);

  setenv("REMOTE_ADDR", "10.1.2.3", 1);
  setenv("remote_addr", "10.9.9.9", 1);
  setenv("VESK_NOT_A_SERVER_VAR", "x", 1);
  /* The environment is read here, so the variables have to be set before this call. */
  vesk_init_global_server();
  const ParamList *list = vesk_get_global_server();
  CHECK(list_has(list, "REMOTE_ADDR=10.1.2.3"));
  CHECK(!list_has(list, "remote_addr=10.9.9.9"));
  CHECK(!list_has(list, "VESK_NOT_A_SERVER_VAR=x"));
  int index = 1;
  for (const ParamNode *n = list->first; n != NULL; n = n->next) CHECK(n->index == index++);
  CHECK(list->count == index - 1);

  /* This call does not filter by name and reports success with 0. The named variant below does
     filter: 1 means added and 0 refused. */
  CHECK(vesk_add_value_to_global_server("anything=1", 10) == 0);
  CHECK(list_has(vesk_get_global_server(), "anything=1"));

  /* A front end's own variables, as a web server module hands them over. */
  vesk_init_global_server_no_env();
  CHECK(vesk_add_named_value_to_global_server(vesk_server_variable_name(0), "front.test", 10) == 1);
  CHECK(vesk_add_named_value_to_global_server("PATH", "/bin", 4) == 0);
  int32_t host_length = 0;
  CHECK_STR(vesk_get_global_server_value(vesk_server_variable_name(0), &host_length), "front.test");
  /* A count of 1 shows both that PATH was not added and that nothing was taken from the
     environment. */
  CHECK(host_length == 10 && vesk_get_global_server()->count == 1);
  vesk_clean_global_server();
  CHECK(vesk_get_global_server()->count == 0 && vesk_get_global_server()->first == NULL);
}

static void test_call_history(void) {
  vesk_queue_buffer_init(3);
  CHECK_STR(vesk_queue_buffer_string(), "");
  vesk_queue_buffer_add('a');
  vesk_queue_buffer_add('b');
  vesk_queue_buffer_add('c');
  /* The newest entry comes first, and each one is followed by a bar. */
  CHECK_STR(vesk_queue_buffer_string(), "c|b|a|");

  vesk_queue_buffer_init(3);
  vesk_queue_buffer_add('a');
  vesk_queue_buffer_add('a');
  CHECK_STR(vesk_queue_buffer_string(), "a|");
  vesk_queue_buffer_anyop();
  vesk_queue_buffer_anyop();
  vesk_queue_buffer_anyop();
  /* The second "a" in a row was not recorded, but after three other operations the same letter
     counts as a new call. */
  vesk_queue_buffer_add('a');
  CHECK_STR(vesk_queue_buffer_string(), "a|a|");
  vesk_queue_buffer_uppercase_last();
  CHECK_STR(vesk_queue_buffer_string(), "A|a|");

  vesk_queue_buffer_init(3);
  /* The letters alternate so that none is dropped as a repeat. 600 entries would need 1,200
     characters, and the text holds 1,024, so the newest 512 entries remain, starting with the "b"
     of i = 599. */
  for (int i = 0; i < 600; ++i) vesk_queue_buffer_add(i % 2 ? 'b' : 'a');
  const char *text = vesk_queue_buffer_string();
  CHECK(vesk_queue_buffer_string_len() == 1024);
  CHECK(strlen(text) == 1024);
  CHECK(text[1023] == '|');
  CHECK(strncmp(text, "b|a|b|", 6) == 0);
}

static void test_prepared_buffer(void) {
  vesk_clear_prepared_buffer();
  /* Request data is limited to 80 entries. The results are 1 for stored, -1 for full and 0 for
     null. */
  for (int i = 0; i < 80; ++i) CHECK(vesk_add_prepared_buffer_req_data("request") == 1);
  CHECK(vesk_add_prepared_buffer_req_data("81st") == -1);
  CHECK(vesk_add_prepared_buffer_req_data(NULL) == 0);

  vesk_clear_prepared_buffer();
  for (int i = 0; i < 10; ++i) CHECK(vesk_add_prepared_buffer_req_data("request") == 1);
  /* Marks the ten entries so far as the fixed part. Dynamic entries follow up to 100 in total, so
     90 fit, and restoring drops them but keeps the ten. */
  vesk_fix_prepared_buffer();
  CHECK(vesk_is_prepared_buffer_fixed() == 10);
  for (int i = 0; i < 90; ++i) CHECK(vesk_add_prepared_buffer_dyn_data("call") == 1);
  CHECK(vesk_add_prepared_buffer_dyn_data("91st") == -1);
  CHECK(vesk_prepared_buffer_length() == 100);
  CHECK_STR(vesk_prepared_buffer_get(99), "call");
  CHECK(vesk_prepared_buffer_get(100) == NULL);
  vesk_restore_buffer_for_dynamic();
  CHECK(vesk_prepared_buffer_length() == 10);
  CHECK(vesk_prepared_buffer_get(10) == NULL);

  static char big[5000];
  /* The last byte stays zero from static storage and terminates the text. Of its 4,999 characters,
     4,095 are kept. */
  memset(big, 'z', sizeof big - 1);
  CHECK(vesk_add_prepared_buffer_dyn_data(big) == 1);
  CHECK(strlen(vesk_prepared_buffer_get(10)) == 4095);
  vesk_clear_prepared_buffer();
}

static void test_rce_log_mode(void) {
  CHECK(vesk_is_rce_logger_log_mode() == 0);
  vesk_set_logger_rce();
  CHECK(vesk_is_rce_logger_log_mode() == 1);
  vesk_reset_logger_rce();
  CHECK(vesk_is_rce_logger_log_mode() == 0);
  /* Worked out: 0x1234 shifted by 16 is 0x12340000, the mask leaves 0x340000, and adding 1 and
     0x5000000 gives 0x5340001. */
  CHECK(vesk_make_anyop_old(0x1234, 0x5) == ((0x1234u << 16) & 0xFFFFFFu) + 1u + (0x5u << 24));
}

/* Null and the empty string both bring back the default directory, and a missing final slash is
   added. */
static void test_install_dir(void) {
  CHECK(vesk_set_install_dir(NULL) == 0);
  CHECK_STR(vesk_get_install_dir(), VESK_DEFAULT_INSTALL_DIR);
  CHECK(vesk_set_install_dir("/opt/vesk") == 0);
  CHECK_STR(vesk_get_install_dir(), "/opt/vesk/");
  CHECK(vesk_set_install_dir("") == 0);
  CHECK_STR(vesk_get_install_dir(), VESK_DEFAULT_INSTALL_DIR);
}

int main(void) {
  const char *base = getenv("TMPDIR");
  /* An empty TMPDIR counts as unset, otherwise the directory would be created directly under the
     root. */
  if (snprintf(tmp_root, sizeof tmp_root, "%s/vesk-c-api-XXXXXX", base && base[0] ? base : P_tmpdir) >=
      (int)sizeof tmp_root)
    return 2;
  if (mkdtemp(tmp_root) == NULL) {
    perror("mkdtemp");
    return 2;
  }
  test_install_dir();
  test_resolve_path();
  test_real_path();
  test_sha256();
  /* Creates the "site" directory that the exclude and file size tests write into, so it has to run
     before them. */
  test_danger_marks();
  test_exclude_pattern();
  test_null_file_size();
  test_numbers();
  test_counters();
  test_script_name();
  test_params();
  test_server_variables();
  test_call_history();
  test_prepared_buffer();
  test_rce_log_mode();
  /* Takes the runtime off the temporary directories before they are removed. */
  vesk_set_install_dir(NULL);
  vesk_set_malware_directory_config(NULL);
  remove_tree(tmp_root);
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("c api: all checks passed\n");
  return 0;
}
