#include "sizing_region.h"

#include <sys/mman.h>

#include <cstdlib>

#include "brp_alloc.h"

namespace {

// Room for the largest buffer a measurement can ask for, so that the measuring region can
// become that buffer in place.
constexpr std::size_t SPAN = INT32_MAX;

// The measuring region, its size as initialised, and the test cap.
void *area = nullptr;
uint64_t area_region_size = 0;
uint64_t cap_for_tests = 0;

// A build whose last request ends this close to the buffer's end would depend on the room
// behind the last chunk (brp_set_region_size).
constexpr uint64_t LAST_CHUNK_SLACK = 12;

}  // namespace

void *brp_sizing_region_open() {
  brp_sizing_region_close();
  // Reserved, not committed: pages exist (zero-filled) only once the build touches them.
  void *p = mmap(nullptr, SPAN, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const uint64_t size =
      cap_for_tests != 0 && cap_for_tests < BRP_SIZING_CAPACITY ? cap_for_tests : BRP_SIZING_CAPACITY;
  if (brp_malloc_init_zeroed(p, size) != 0) {
    munmap(p, SPAN);
    return nullptr;
  }
  area = p;
  area_region_size = size;
  return area;
}

void brp_sizing_region_close() {
  if (area) munmap(area, SPAN);
  area = nullptr;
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
  if (need > area_region_size || static_cast<uint64_t>(buffer_size) < need + LAST_CHUNK_SLACK) return nullptr;
  if (brp_set_region_size(area, static_cast<uint64_t>(buffer_size)) != 0) return nullptr;
  return area;
}

void *brp_sized_buffer_alloc(int32_t size) {
  if (size <= 0) return nullptr;
  // Large blocks come from fresh mappings, whose zero pages calloc does not write.
  return std::calloc(1, static_cast<std::size_t>(size));
}

void brp_sized_buffer_free(void *buffer) { std::free(buffer); }

void brp_sizing_cap_for_tests(uint64_t bytes) { cap_for_tests = bytes; }
