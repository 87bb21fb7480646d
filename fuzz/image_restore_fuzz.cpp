// Image restore (brp_restore_dump_ex) over arbitrary bytes in a file. Each input is read
// twice: as it is, and with its header's CRC made to fit its data, so that mutated
// relocation tables get past the check. Every result is compared with a plain model of
// the format: the reader must refuse exactly the files the model refuses, return exactly
// the model's bytes otherwise, give back every block it refused, and never ask for a block
// larger than the file could fill.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "image.h"
#include "image_model.h"
#include "vesk_build_config.h"

namespace {

struct Blocks {
  std::size_t file_size = 0;
  int outstanding = 0;
};

// Exactly the requested size, so that AddressSanitizer sees every byte past the end.
void *allocate(uint64_t length, void *context) {
  auto *blocks = static_cast<Blocks *>(context);
  if (length > blocks->file_size) vesk_fuzz::finding("a block larger than the whole file was asked for");
  void *block = std::calloc(length ? length : 1, 1);
  if (block) ++blocks->outstanding;
  return block;
}

Blocks *g_blocks = nullptr;

void release(void *block) {
  if (block) --g_blocks->outstanding;
  std::free(block);
}

void restore_and_compare(const std::string &path, const uint8_t *file, std::size_t size) {
  Blocks blocks;
  blocks.file_size = size;
  g_blocks = &blocks;
  auto *block = static_cast<uint8_t *>(brp_restore_dump_ex(path.c_str(), VESK_SCRAMBLE_KEY, allocate, &blocks, release));
  const auto expected = vesk_fuzz::expected_restore(file, size, VESK_SCRAMBLE_KEY, block);
  if (!block) {
    if (blocks.outstanding != 0) vesk_fuzz::finding("a refused image kept its block");
    if (expected) vesk_fuzz::finding("a sound image was refused");
    return;
  }
  if (blocks.outstanding != 1) vesk_fuzz::finding("a restored image is not the one block handed out");
  if (!expected) vesk_fuzz::finding("a damaged image was restored");
  if (std::memcmp(block, expected->data(), expected->size()) != 0)
    vesk_fuzz::finding("the restored bytes differ from the image's data");
  release(block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static vesk_fuzz::ScratchDir dir;
  static const std::string path = dir.file("image");
  if (!vesk_fuzz::write_file(path, data, size)) return 0;
  restore_and_compare(path, data, size);

  std::vector<uint8_t> fitted(data, data + size);
  if (vesk_fuzz::give_matching_crc(fitted, VESK_SCRAMBLE_KEY) && vesk_fuzz::write_file(path, fitted.data(), size))
    restore_and_compare(path, fitted.data(), fitted.size());
  return 0;
}
