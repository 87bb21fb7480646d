// Memory-map dumps over arbitrary bytes: loading a file as a dump (brp_restore_mmap_dump),
// once as it is and once with its recorded address moved to a place that is free, so that
// the mapping succeeds whenever the header is sound, and the loader must then take the dump
// exactly when its region header fits that address; and making a dump from the same bytes
// read as an image (brp_create_mmap_dump), which must hold what a heap restore of that image
// holds, relocated for the dump's own address.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "image.h"
#include "image_model.h"
#include "mmap_dump.h"
#include "vesk_build_config.h"

namespace {

constexpr uint64_t DUMP_HEADER = sizeof(MmapDump);
constexpr uint64_t LARGEST_DATA = (uint64_t{1} << 31) - 1;

// Every byte of the mapping is read: a mapping that reaches past the end of its file would
// fault here.
void touch_and_compare(const uint8_t *storage, const uint8_t *file, std::size_t size) {
  const MmapDump *header = reinterpret_cast<const MmapDump *>(storage - DUMP_HEADER);
  const uint64_t data_size = header->data_size;
  if (DUMP_HEADER + data_size > size) vesk_fuzz::finding("a dump maps more than its file holds");
  if (std::memcmp(storage - DUMP_HEADER, file, static_cast<std::size_t>(DUMP_HEADER + data_size)) != 0)
    vesk_fuzz::finding("a loaded dump differs from its file");
}

bool sound_header(const uint8_t *file, std::size_t size) {
  if (size < DUMP_HEADER) return false;
  MmapDump h;
  std::memcpy(&h, file, sizeof h);
  return h.magic == 28 && h.header_size == DUMP_HEADER && h.data_size <= LARGEST_DATA &&
         DUMP_HEADER + h.data_size <= size;
}

// Whether the region behind a sound dump header fits it when the file is mapped at
// `mapped`: an initialised region of exactly the data size, whose root pointer table and
// entry 0 lie behind the first chunk header and inside the data. Written from the formats.
VESK_FUZZ_HARNESS bool region_fits(const uint8_t *file, uint64_t mapped) {
  MmapDump h;
  std::memcpy(&h, file, sizeof h);
  const uint64_t length = h.data_size;
  if (length < 56) return false;
  const uint8_t *region = file + DUMP_HEADER;
  uint32_t alg, magic;
  uint64_t size, table, count;
  std::memcpy(&alg, region, 4);
  std::memcpy(&magic, region + 4, 4);
  std::memcpy(&size, region + 8, 8);
  std::memcpy(&table, region + 24, 8);
  std::memcpy(&count, region + 48, 8);
  if (alg != 0 || magic != 12345 || size != length) return false;
  if (table == 0) return true;
  const uint64_t start = mapped + DUMP_HEADER;
  const auto inside = [&](uint64_t at, uint64_t bytes) {
    return at >= start + 67 && at - start <= length && bytes <= length - (at - start);
  };
  if (count > length / 8 || !inside(table, 8 * count)) return false;
  if (count == 0) return true;
  uint64_t root;
  std::memcpy(&root, region + (table - start), 8);
  return root == 0 || inside(root, 1);
}

void load(const std::string &path, const uint8_t *file, std::size_t size) {
  storage_free_cb release = nullptr;
  auto *storage = static_cast<uint8_t *>(brp_restore_mmap_dump(path.c_str(), &release));
  if (!storage) return;
  if (release != mmapdumpfile_free) vesk_fuzz::finding("a loaded dump has no release function");
  if (!sound_header(file, size) || !region_fits(file, reinterpret_cast<uint64_t>(storage) - DUMP_HEADER))
    vesk_fuzz::finding("a dump whose header does not fit its region was loaded");
  touch_and_compare(storage, file, size);
  release(storage);
}

// Loads the bytes with the recorded address replaced by one that was free a moment ago.
void load_at_a_free_address(const std::string &path, std::vector<uint8_t> file) {
  if (file.size() < DUMP_HEADER || !sound_header(file.data(), file.size())) return;
  MmapDump h;
  std::memcpy(&h, file.data(), sizeof h);
  const std::size_t total = static_cast<std::size_t>(DUMP_HEADER + h.data_size);
  // The file is written first: nothing may allocate between freeing the address and mapping.
  if (!vesk_test::write_file(path, file.data(), file.size())) return;
  void *spot = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (spot == MAP_FAILED) return;
  munmap(spot, total);
  const uint64_t address = reinterpret_cast<uint64_t>(spot);
  std::memcpy(file.data() + offsetof(MmapDump, mmap_ptr), &address, sizeof address);
  const int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) return;
  const bool patched = pwrite(fd, &address, sizeof address, offsetof(MmapDump, mmap_ptr)) == sizeof address;
  close(fd);
  if (!patched) return;
  storage_free_cb release = nullptr;
  auto *storage = static_cast<uint8_t *>(brp_restore_mmap_dump(path.c_str(), &release));
  const bool fits = region_fits(file.data(), address);
  if (!storage) {
    if (fits) vesk_fuzz::finding("a sound dump did not load at its free recorded address");
    return;
  }
  if (!fits) vesk_fuzz::finding("a dump whose region does not fit its recorded address was loaded");
  touch_and_compare(storage, file.data(), file.size());
  release(storage);
}

// The dump made from an image holds the heap restore's bytes, with every stored address
// moved by the distance between the two blocks.
void make_dump(const vesk_test::TempDir &dir, const uint8_t *data, std::size_t size) {
  const std::string image = dir.file("image");
  const std::string dump = dir.file("image.rulesdump.tmp");
  if (!vesk_test::write_file(image, data, size)) return;
  unlink(dump.c_str());
  const int32_t made = brp_create_mmap_dump(image.c_str(), dump.c_str());
  // Images announcing more data than the model builds are only ever short files; their
  // dump must fail, and a heap block of that size would cost more than everything else.
  const auto announced = vesk_fuzz::image_layout(data, size);
  if (announced && announced->length > vesk_fuzz::MODELLED_DATA) {
    if (made == 0) vesk_fuzz::finding("a dump was made from an image whose data the file does not hold");
    return;
  }
  auto *heap = static_cast<uint8_t *>(brp_restore_dump(image.c_str(), VESK_SCRAMBLE_KEY));
  if ((made == 0) != (heap != nullptr)) vesk_fuzz::finding("dump and heap restore disagree about an image");
  if (!heap) return;
  const auto &layout = announced;
  if (!layout) vesk_fuzz::finding("an image without its records or data was restored");
  std::vector<uint8_t> dumped(DUMP_HEADER + layout->length);
  const int fd = open(dump.c_str(), O_RDONLY);
  const bool read_all = fd >= 0 && pread(fd, dumped.data(), dumped.size(), 0) == static_cast<ssize_t>(dumped.size());
  if (fd >= 0) close(fd);
  if (!read_all) vesk_fuzz::finding("a dump made from an image is shorter than its header says");
  MmapDump h;
  std::memcpy(&h, dumped.data(), sizeof h);
  if (h.magic != 28 || h.header_size != DUMP_HEADER || h.data_size != layout->length || h.mmap_ptr == 0)
    vesk_fuzz::finding("a dump made from an image has a wrong header");
  const auto at_dump = vesk_fuzz::expected_restore(data, size, VESK_SCRAMBLE_KEY,
                                                   reinterpret_cast<const uint8_t *>(h.mmap_ptr + DUMP_HEADER));
  const auto at_heap = vesk_fuzz::expected_restore(data, size, VESK_SCRAMBLE_KEY, heap);
  if (at_dump.outcome != vesk_fuzz::Expected::restored || at_heap.outcome != vesk_fuzz::Expected::restored)
    vesk_fuzz::finding("an image was restored although it is damaged");
  if (std::memcmp(dumped.data() + DUMP_HEADER, at_dump.bytes.data(), at_dump.bytes.size()) != 0)
    vesk_fuzz::finding("a dump does not hold its image's data relocated for its address");
  if (std::memcmp(heap, at_heap.bytes.data(), at_heap.bytes.size()) != 0)
    vesk_fuzz::finding("a heap restore does not hold its image's data");
  std::free(heap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static vesk_test::TempDir dir;
  static const std::string path = dir.file("dump");
  if (!vesk_test::write_file(path, data, size)) return 0;
  load(path, data, size);
  load_at_a_free_address(path, std::vector<uint8_t>(data, data + size));

  std::vector<uint8_t> image(data, data + size);
  if (!vesk_fuzz::give_matching_crc(image, VESK_SCRAMBLE_KEY)) image.assign(data, data + size);
  make_dump(dir, image.data(), image.size());
  return 0;
}
