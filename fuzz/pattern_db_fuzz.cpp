// The version-2 pattern database over arbitrary bytes: init (the validated mapping) and,
// for a file that it accepts, the enumeration, the info codes, the start-of-request check
// and a check of every entry against a few calls (call text, parameters, running script);
// then deinit. The file is written into the fuzzer's own installation directory, so no
// database of the host is ever read.
//
// Confirm records hold compiled PCRE patterns that run as they are found, and PCRE gives no
// way to check compiled code: damaged code cannot be told from sound code. Before an input
// is written, every confirm pattern that the loader would accept is therefore replaced by
// a freshly compiled one, and where that does not fit the record is made unacceptable; the
// loader's checks of a pattern's header are fuzzed by exclude_pattern_fuzz.
#include <pcre.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "pattern_db_layout.h"
#include "pattern_match.h"
#include "vesk_runtime.h"

namespace {

std::vector<const PdEntry *> g_entries;

void collect(const char *name, const char *, int, int, const PdEntry *entry) {
  if (name == nullptr) vesk_fuzz::finding("an entry without a name was enumerated");
  (void)std::strlen(name);
  g_entries.push_back(entry);
}

struct Call {
  const char *text;
  std::vector<const char *> params;
};

const Call CALLS[] = {
    {"", {}},
    {"abc", {"abc", "r"}},
    {"eval(base64_decode('ZXZhbA=='))", {"/etc/passwd", "rb", "http://evil.com/x.php", "mail@evil.com"}},
    {"system('id')", {"../../etc/shadow", "w", "a-long-enough-parameter", "x", "y", "z"}},
};

constexpr std::size_t MOST_CONFIRMS = 64;

const std::string &sound_pattern() {
  static const std::string compiled = [] {
    const char *error = nullptr;
    int offset = 0;
    pcre *re = pcre_compile("ab+c", 0, &error, &offset, nullptr);
    size_t size = 0;
    pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
    std::string bytes(reinterpret_cast<const char *>(re), size);
    pcre_free(re);
    return bytes;
  }();
  return compiled;
}

// The file offset of confirm record i's pattern when the loader would run it, else 0.
VESK_FUZZ_HARNESS uint64_t accepted_pattern(const std::vector<uint8_t> &file, uint64_t table, std::size_t i) {
  if (table > file.size() || 8 * (i + 1) > file.size() - table) return 0;
  uint64_t record;
  std::memcpy(&record, file.data() + table + 8 * i, 8);
  if (pd_is_none(record) || record > file.size() || file.size() - record < PD_CONFIRM_PATTERN_OFFSET) return 0;
  const uint64_t at = record + PD_CONFIRM_PATTERN_OFFSET;
  if (file.size() - at < 8) return 0;
  uint32_t size;
  std::memcpy(&size, file.data() + at + 4, 4);
  if (size > file.size() - at || !vesk_compiled_pattern_fits(file.data() + at, size)) return 0;
  return at;
}

VESK_FUZZ_HARNESS std::vector<uint8_t> with_sound_confirm_patterns(const uint8_t *data, std::size_t size) {
  std::vector<uint8_t> file(data, data + size);
  if (size < sizeof(PdHeader)) return file;
  uint64_t table;
  std::memcpy(&table, file.data() + offsetof(PdHeader, confirm_table), 8);
  if (pd_is_none(table)) return file;
  const std::string &sound = sound_pattern();
  for (std::size_t i = 0; i < MOST_CONFIRMS; ++i) {
    const uint64_t at = accepted_pattern(file, table, i);
    if (at == 0) continue;
    uint32_t stored;
    std::memcpy(&stored, file.data() + at + 4, 4);
    if (stored >= sound.size())
      std::memcpy(file.data() + at, sound.data(), sound.size());
    else
      std::memset(file.data() + at, 0, 4);
  }
  // Records may overlap; whatever the loader would still run must be the sound pattern.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i < MOST_CONFIRMS; ++i) {
      const uint64_t at = accepted_pattern(file, table, i);
      if (at == 0 || std::memcmp(file.data() + at, sound.data(), sound.size()) == 0) continue;
      std::memset(file.data() + at, 0, 4);
      changed = true;
    }
  }
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  static vesk_test::TempDir dir;
  vesk_set_install_dir(dir.path.c_str());
  static const std::string a = dir.file("a.rules.v2");
  vesk_pd_set_v2_database_paths(a.c_str(), dir.file("absent").c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = std::string(vesk_get_install_dir()) + "a.rules.v2";
  const std::vector<uint8_t> file = with_sound_confirm_patterns(data, size);
  if (!vesk_test::write_file(path, file.data(), file.size())) return 0;
  if (vesk_pd_database_init() != 1) {
    if (vesk_pd_database_ptr(1) != nullptr) vesk_fuzz::finding("a refused database stayed mapped");
    return 0;
  }
  g_entries.clear();
  if (vesk_pd_database_func_foreach(collect) != 1) vesk_fuzz::finding("a mapped database enumerates nothing");

  vesk_set_cur_php_fname("/var/www/site/index.php", nullptr, 1);
  CheckResult result;
  vesk_pd_database_check_rinit(&result, 0, 0, "", 0);
  for (const Call &call : CALLS) {
    vesk_free_func_params_new();
    for (const char *p : call.params) vesk_add_func_param_new(p, static_cast<int32_t>(std::strlen(p)));
    for (const PdEntry *entry : g_entries) {
      char info[3];
      vesk_pd_database_make_info(entry, info);
      (void)vesk_pd_database_is_args_requirde(entry);
      std::string text = call.text;
      for (int32_t level : {0, 3}) vesk_pd_database_check(&result, entry, text.data(), text.size(), 0, level, 0);
    }
  }
  vesk_free_func_params_new();
  vesk_free_cur_php_fname();
  vesk_pd_database_deinit();
  if (vesk_pd_database_ptr(1) != nullptr) vesk_fuzz::finding("a released database is still mapped");
  return 0;
}
