// The measuring region and the buffers sized from it, all anonymous mappings. The region is
// address space reserved at the largest buffer a build may ask for (or, where that much
// cannot be had, half as much, and so on), so a build never runs out short of the format's
// limit and can become its first buffer in place. Each sized buffer begins with a page that
// records its length, so it can be released from its address alone.
#include "sizing_region.h"

#include <sys/mman.h>

#include "brp_alloc.h"

namespace {

// Room for the largest buffer a measurement can ask for, so that the measuring region can
// become that buffer in place; where that much address space cannot be had, half as much,
// down to SMALLEST_SPAN.
constexpr std::size_t SPAN = INT32_MAX;
constexpr std::size_t SMALLEST_SPAN = std::size_t{32} << 20;
constexpr std::size_t SMALL_BUILD = std::size_t{4} << 20;

// The measuring region, its span, its size as initialised, and the test cap.
void *area = nullptr;
std::size_t area_span = 0;
uint64_t area_region_size = 0;
uint64_t cap_for_tests = 0;

// A build whose last request ends this close to the buffer's end would depend on the room
// behind the last chunk (brp_set_region_size).
constexpr uint64_t LAST_CHUNK_SLACK = 12;

}  // namespace

void *brp_sizing_region_open() {
  brp_sizing_region_close();
  // Reserved, not committed: pages exist (zero-filled) only once the build touches them.
  std::size_t span = SPAN;
  void *p = MAP_FAILED;
  for (; span >= SMALLEST_SPAN; span /= 2) {
    p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) break;
  }
  if (p == MAP_FAILED) return nullptr;
  // Huge pages where the system offers them, once a build has grown past its first ones: a
  // build touches its region from the start on, and a fault per 2 MiB costs far less than
  // one per 4 KiB, while a small image (mksbins makes many) need not clear a whole 2 MiB.
  madvise(static_cast<unsigned char *>(p) + SMALL_BUILD, span - SMALL_BUILD, MADV_HUGEPAGE);
  uint64_t size = brp_largest_sized_need(span);
  if (cap_for_tests != 0 && cap_for_tests < size) size = cap_for_tests;
  if (brp_malloc_init_zeroed(p, size) != 0) {
    munmap(p, span);
    return nullptr;
  }
  area = p;
  area_span = span;
  area_region_size = size;
  return area;
}

void brp_sizing_region_close() {
  if (area) munmap(area, area_span);
  area = nullptr;
  area_span = 0;
  area_region_size = 0;
}

int32_t brp_sized_buffer_size(uint64_t need) {
  if (need > INT32_MAX || need + need / 10 > INT32_MAX) return 0;
  return static_cast<int32_t>(need + need / 10);
}

void *brp_sizing_region_as_buffer(int32_t buffer_size) {
  if (!area || buffer_size <= 0) return nullptr;
  const uint64_t need = brp_summary_allocation_size(area);
  // Within its size every request of the build found room; beyond it one may have failed,
  // and the build is not the one a buffer of the measured size would hold.
  if (need > area_region_size || static_cast<uint64_t>(buffer_size) < need + LAST_CHUNK_SLACK ||
      static_cast<uint64_t>(buffer_size) > area_span)
    return nullptr;
  if (brp_set_region_size(area, static_cast<uint64_t>(buffer_size)) != 0) return nullptr;
  return area;
}

// A buffer's mapping starts with a page that records its length, so that it can be given
// back from its address alone (as an image restore's release function is).
constexpr std::size_t BUFFER_HEAD = 4096;

void *brp_sized_buffer_alloc(uint64_t size, void * /*context*/) {
  if (size == 0 || size > SPAN) return nullptr;
  const std::size_t total = BUFFER_HEAD + static_cast<std::size_t>(size);
  void *p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  madvise(p, total, MADV_HUGEPAGE);
  *static_cast<std::size_t *>(p) = total;
  return static_cast<unsigned char *>(p) + BUFFER_HEAD;
}

void brp_sized_buffer_free(void *buffer) {
  if (!buffer) return;
  void *p = static_cast<unsigned char *>(buffer) - BUFFER_HEAD;
  munmap(p, *static_cast<std::size_t *>(p));
}

void brp_sizing_cap_for_tests(uint64_t bytes) { cap_for_tests = bytes; }
