// Image restore (brp_restore_dump_ex) over arbitrary bytes in a file. Each input is read
// twice: as it is, and with its header's CRC made to fit its data, so that mutated
// relocation tables and short data get past the check. Every result is compared with a
// plain model of the format: the reader must refuse exactly the files the model refuses,
// return exactly the model's bytes otherwise, and give back every block it refused. Blocks
// larger than the model builds are guarded: only the part the file can fill is accessible,
// so a reader that touched the rest before the CRC accepted it would fault.
#include <sys/mman.h>
#include <unistd.h>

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
  void *guarded = nullptr;
  std::size_t guarded_length = 0;
};

Blocks *g_blocks = nullptr;

void *allocate(uint64_t length, void *context) {
  auto *blocks = static_cast<Blocks *>(context);
  void *block = nullptr;
  if (length > vesk_fuzz::MODELLED_DATA) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t total = (static_cast<std::size_t>(length) + page - 1) / page * page;
    void *m = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    const std::size_t open = (blocks->file_size + page - 1) / page * page;
    if (mprotect(m, open < total ? open : total, PROT_READ | PROT_WRITE) != 0) std::abort();
    blocks->guarded = block = m;
    blocks->guarded_length = total;
  } else {
    // Exactly the requested size, so that AddressSanitizer sees every byte past the end.
    block = std::calloc(length ? length : 1, 1);
  }
  if (block) ++blocks->outstanding;
  return block;
}

void release(void *block) {
  if (!block) return;
  --g_blocks->outstanding;
  if (block == g_blocks->guarded) {
    munmap(block, g_blocks->guarded_length);
    g_blocks->guarded = nullptr;
  } else {
    std::free(block);
  }
}

void restore_and_compare(const std::string &path, const uint8_t *file, std::size_t size) {
  Blocks blocks;
  blocks.file_size = size;
  g_blocks = &blocks;
  auto *block =
      static_cast<uint8_t *>(brp_restore_dump_ex(path.c_str(), VESK_SCRAMBLE_KEY, allocate, &blocks, release));
  const auto expected = vesk_fuzz::expected_restore(file, size, VESK_SCRAMBLE_KEY, block);
  if (!block) {
    if (blocks.outstanding != 0) vesk_fuzz::finding("a refused image kept its block");
    if (expected.outcome == vesk_fuzz::Expected::restored) vesk_fuzz::finding("a sound image was refused");
    return;
  }
  if (blocks.outstanding != 1) vesk_fuzz::finding("a restored image is not the one block handed out");
  if (expected.outcome == vesk_fuzz::Expected::refused) vesk_fuzz::finding("a damaged image was restored");
  if (expected.outcome == vesk_fuzz::Expected::restored &&
      std::memcmp(block, expected.bytes.data(), expected.bytes.size()) != 0)
    vesk_fuzz::finding("the restored bytes differ from the image's data");
  release(block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static vesk_test::TempDir dir;
  static const std::string path = dir.file("image");
  if (!vesk_test::write_file(path, data, size)) return 0;
  restore_and_compare(path, data, size);

  std::vector<uint8_t> fitted(data, data + size);
  if (vesk_fuzz::give_matching_crc(fitted, VESK_SCRAMBLE_KEY) && vesk_test::write_file(path, fitted.data(), size))
    restore_and_compare(path, fitted.data(), fitted.size());
  return 0;
}
