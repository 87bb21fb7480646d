// Path normalisation and resolution as the checks use them on paths named by PHP calls:
// lexical normalisation, resolution against a base, real paths, the danger-mark test (with
// a mark directory of its own), the empty-file test and the script-name helpers.
//
// Input: two bytes giving the output buffer size (1 to 4096), then the path, the base
// directory and the script name, separated by zero bytes. Every output must fit the
// buffer it was given; AddressSanitizer watches exact-size buffers.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "paths.h"
#include "vesk_runtime.h"

namespace {

std::string next_part(const uint8_t *&p, const uint8_t *end) {
  const uint8_t *zero = static_cast<const uint8_t *>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
  const uint8_t *stop = zero ? zero : end;
  std::string part(reinterpret_cast<const char *>(p), static_cast<std::size_t>(stop - p));
  p = zero ? zero + 1 : end;
  return part;
}

void expect_fits(const char *result, const char *buffer, std::size_t size, const char *what) {
  if (!result) return;
  if (result != buffer) vesk_fuzz::finding(what);
  if (strnlen(buffer, size) >= size) vesk_fuzz::finding(what);
}

// A mark directory holding the mark of one path, and a link to that path beside it.
struct Marks {
  vesk_test::TempDir dir;
  std::string marked;
  Marks() {
    const std::string marks = dir.file("marks");
    mkdir(marks.c_str(), 0700);
    marked = dir.file("marked.php");
    vesk_test::write_file(marked, "<?php\n", 6);
    char name[65];
    vesk_get_sha256(marked.c_str(), name);
    vesk_test::write_file(marks + "/" + name, "", 0);
    if (symlink("marked.php", dir.file("link.php").c_str()) != 0) std::abort();
    vesk_set_malware_directory_config(marks.c_str());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Marks marks;
  if (size < 2) return 0;
  const std::size_t out_size = 1 + ((data[0] | (data[1] << 8)) % VESK_PATH_SIZE);
  const uint8_t *p = data + 2;
  const uint8_t *end = data + size;
  const std::string path = next_part(p, end);
  const std::string base = next_part(p, end);
  std::string script = next_part(p, end);
  // Paths of the mark directory give the danger test something to find.
  if (!script.empty() && script[0] == '@') script = marks.dir.file(script.substr(1));

  auto full = std::make_unique<char[]>(VESK_PATH_SIZE);
  const char *normal = vesk_resolve_path(path.c_str(), full.get());
  expect_fits(normal, full.get(), VESK_PATH_SIZE, "a normalised path overran its buffer");
  if (normal && std::strstr(normal, "//")) vesk_fuzz::finding("a normalised path kept a double slash");

  auto out = std::make_unique<char[]>(out_size);
  expect_fits(vesk_realpath_local(path.c_str(), base.c_str(), out.get(), out_size), out.get(), out_size,
              "a resolved path overran its buffer");
  if (vesk_translate_to_real_path(path.c_str(), base.c_str(), out.get(), out_size) == 0)
    expect_fits(out.get(), out.get(), out_size, "a real path overran its buffer");

  (void)vesk_check_if_file_marked_as_danger(path.c_str(), script.c_str(), vesk_get_malware_directory_fd());
  (void)vesk_precheck_params_for_inclusion_rinit(script.c_str());

  std::string extracted = script;
  vesk_extract_correct_php_script_name(extracted.data());
  vesk_set_cur_php_fname(script.c_str(), nullptr, 1);
  (void)vesk_check_null_file_size(path.c_str());
  vesk_free_cur_php_fname();

  (void)vesk_has_prefix(path.c_str(), base.c_str());
  (void)vesk_name_has_ci(path.c_str(), base.c_str());
  return 0;
}
