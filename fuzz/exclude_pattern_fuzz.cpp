// The combined exclude pattern ("pd-combined-compiled" in the installation directory): a
// compiled PCRE pattern that the runtime loads as it is stored and runs on the paths named
// by PHP calls.
//
// PCRE runs compiled code as it finds it and gives no way to check it: damaged code, or a
// header that no longer agrees with its code, cannot be told from a sound pattern, and
// only the damage that shows in the header (a pattern cut short, a code start past its end)
// can be refused. The input is therefore a regular expression, which PCRE compiles, and the
// damage the file may carry: a number of bytes cut from its end. (The header checks
// themselves are tested directly in tests/fuzz-regressions.)
//
// Input: 2 bytes of bytes to cut (modulo the size), then the expression.
#include <pcre.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "paths.h"
#include "vesk_runtime.h"

namespace {

constexpr std::size_t CONTROL = 2;

const char *const PARAMS[] = {"/etc/passwd", "../conf.php", "index.php", "", "/var/www/site/uploads/x.php"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  static vesk_test::TempDir dir;
  vesk_set_install_dir(dir.path.c_str());
  vesk_set_exclude_list_opt(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < CONTROL) return 0;
  const std::string expression(reinterpret_cast<const char *>(data + CONTROL), size - CONTROL);
  const char *error = nullptr;
  int offset = 0;
  pcre *re = pcre_compile(expression.c_str(), 0, &error, &offset, nullptr);
  if (re == nullptr) return 0;
  size_t compiled = 0;
  pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &compiled);
  std::string file(reinterpret_cast<const char *>(re), compiled);
  pcre_free(re);
  file.resize(file.size() - (data[0] | (data[1] << 8)) % file.size());

  const std::string path = std::string(vesk_get_install_dir()) + VESK_EXCLUDE_PATTERN_FILE;
  if (!vesk_test::write_file(path, file.data(), file.size())) return 0;
  // Forgetting the loaded copy makes the next load read the file whatever its time says.
  vesk_free_exclude_list();
  vesk_load_exclude_list(nullptr);
  vesk_set_cur_php_fname("/var/www/site/index.php", nullptr, 1);
  vesk_free_func_params_new();
  for (const char *p : PARAMS) vesk_add_func_param_new(p, static_cast<int32_t>(std::strlen(p)));
  (void)vesk_check_exclude_list();
  vesk_free_func_params_new();
  vesk_free_cur_php_fname();
  return 0;
}
