// vesk-inspect over arbitrary images: each input is read as a rules image twice, as it is
// and with its header's CRC made to fit its data, so that mutated relocation tables and
// records reach the pointer checks and the decoding. A file the checks pass is decoded
// whole (every rule, the functions' rules through the check chain's index, one rule by id)
// and printed in both formats; nothing of it may be read outside the storage on the way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decode.h"
#include "document.h"
#include "fuzz_support.h"
#include "image_model.h"
#include "load.h"
#include "vesk_build_config.h"

namespace {

uint64_t g_executions = 0;
uint64_t g_decoded = 0;  // executions in which a file passed the checks and was decoded

void inspect_file(const std::string &path) {
  ++g_executions;
  const inspect::Loaded loaded = inspect::load_file(path);
  if (!loaded.file) {
    if (loaded.refusal.empty()) vesk_fuzz::finding("a file was refused without a reason");
    return;
  }
  ++g_decoded;
  const inspect::Node doc = inspect::decode_file(*loaded.file, path);
  if (inspect::print(doc, inspect::Format::yaml).empty() || inspect::print(doc, inspect::Format::json).empty())
    vesk_fuzz::finding("a decoded file printed nothing");
  for (const char *function : {"system", "mail", ""}) {
    const inspect::Node answer = inspect::function_answer(*loaded.file, function);
    inspect::print(answer, inspect::Format::json);
  }
  inspect::print(inspect::rules_with_id(*loaded.file, 1), inspect::Format::yaml);
}

// Only images: dumps map at the address they name and pattern databases have fuzz targets
// of their own.
bool is_image(const uint8_t *data, std::size_t size) {
  if (size < IMAGE_HEADER_SIZE || data[0] != IMAGE_MAGIC) return false;
  return !(data[1] == 0 && data[2] == 0 && data[3] == 0 && vesk_fuzz::load_u64(data) >> 32 == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::atexit([] {
    std::fprintf(stderr, "stat::executions_reaching_the_decoding: %llu of %llu\n",
                 static_cast<unsigned long long>(g_decoded), static_cast<unsigned long long>(g_executions));
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!is_image(data, size)) return 0;
  static vesk_test::TempDir dir;
  static const std::string path = dir.file("image");
  if (vesk_test::write_file(path, data, size)) inspect_file(path);
  std::vector<uint8_t> fitted(data, data + size);
  if (vesk_fuzz::give_matching_crc(fitted, VESK_SCRAMBLE_KEY) && vesk_test::write_file(path, fitted.data(), size))
    inspect_file(path);
  return 0;
}
