// Where a restored image's bytes live. The image reader asks for its block through
// callbacks; this file answers them once for the whole runtime: with heap blocks in an
// ordinary build, and in the read-only storage build with anonymous pages behind one page
// that records the mapping's length, so that sealing protects exactly the region's pages
// and the release unmaps exactly what was mapped, from the region's address alone.
#include "restored_image.h"

#include <cstdlib>

#include "vesk_build_config.h"

#if VESK_READONLY_STORAGE
#include <sys/mman.h>
#include <unistd.h>

#include "unaligned.h"
#endif

namespace {

struct Restored {
  uint64_t length = 0;
};

#if VESK_READONLY_STORAGE

// The region starts on the page after a header page that records the mapping's length, so
// that protecting the region's pages touches nothing else.
std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

std::size_t region_pages(uint64_t length) {
  const std::size_t page = page_size();
  return (static_cast<std::size_t>(length) + page - 1) / page * page;
}

void *allocate(uint64_t length, void *context) {
  static_cast<Restored *>(context)->length = length;
  const std::size_t total = page_size() + region_pages(length);
  void *mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  vesk::store<uint64_t>(mapping, length);
  return static_cast<unsigned char *>(mapping) + page_size();
}

void release(void *region) {
  if (region == nullptr) return;
  auto *header = static_cast<unsigned char *>(region) - page_size();
  munmap(header, page_size() + region_pages(vesk::load<uint64_t>(header)));
}

void seal(void *region) {
  if (region == nullptr) return;
  const auto *header = static_cast<const unsigned char *>(region) - page_size();
  mprotect(region, region_pages(vesk::load<uint64_t>(header)), PROT_READ);
}

#else

void *allocate(uint64_t length, void *context) {
  static_cast<Restored *>(context)->length = length;
  return std::calloc(static_cast<std::size_t>(length), 1);
}

void release(void *region) { std::free(region); }

void seal(void *) {}

#endif

}  // namespace

void *vesk_restore_image(const char *path, storage_free_cb *release_out, uint64_t *length) {
  Restored restored;
  void *region = brp_restore_dump_ex(path, VESK_SCRAMBLE_KEY, allocate, &restored, release);
  if (region == nullptr) return nullptr;
  if (release_out != nullptr) *release_out = release;
  if (length != nullptr) *length = restored.length;
  return region;
}

void vesk_seal_image(void *region) { seal(region); }
