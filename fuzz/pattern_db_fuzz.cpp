// The version-2 pattern database over arbitrary bytes: init (the validated mapping) and,
// for a file that it accepts, the enumeration, the info codes, the start-of-request check
// and a check of every entry against a few calls (call text, parameters, running script);
// then deinit. The file is written into the fuzzer's own installation directory, so no
// database of the host is ever read.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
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

const Call kCalls[] = {
    {"", {}},
    {"abc", {"abc", "r"}},
    {"eval(base64_decode('ZXZhbA=='))", {"/etc/passwd", "rb", "http://evil.com/x.php", "mail@evil.com"}},
    {"system('id')", {"../../etc/shadow", "w", "a-long-enough-parameter", "x", "y", "z"}},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  static vesk_fuzz::ScratchDir dir;
  vesk_set_install_dir(dir.path().c_str());
  static const std::string a = dir.file("a.rules.v2");
  vesk_pd_set_v2_database_paths(a.c_str(), dir.file("absent").c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = std::string(vesk_get_install_dir()) + "a.rules.v2";
  if (!vesk_fuzz::write_file(path, data, size)) return 0;
  if (vesk_pd_database_init() != 1) {
    if (vesk_pd_database_ptr(1) != nullptr) vesk_fuzz::finding("a refused database stayed mapped");
    return 0;
  }
  g_entries.clear();
  if (vesk_pd_database_func_foreach(collect) != 1) vesk_fuzz::finding("a mapped database enumerates nothing");

  vesk_set_cur_php_fname("/var/www/site/index.php", nullptr, 1);
  CheckResult result;
  vesk_pd_database_check_rinit(&result, 0, 0, "", 0);
  for (const Call &call : kCalls) {
    vesk_free_func_params_new();
    for (const char *p : call.params) vesk_add_func_param_new(p, static_cast<int32_t>(std::strlen(p)));
    for (const PdEntry *entry : g_entries) {
      char info[3];
      vesk_pd_database_make_info(entry, info);
      (void)vesk_pd_database_is_args_requirde(entry);
      std::string text = call.text;
      for (int32_t level : {0, 3})
        vesk_pd_database_check(&result, entry, text.data(), text.size(), 0, level, 0);
    }
  }
  vesk_free_func_params_new();
  vesk_free_cur_php_fname();
  vesk_pd_database_deinit();
  if (vesk_pd_database_ptr(1) != nullptr) vesk_fuzz::finding("a released database is still mapped");
  return 0;
}
