#pragma once
// Test support: regions in zeroed heap blocks. A region's records have no alignment of their
// own (the allocator packs them after headers of odd sizes), so a region starts one byte past
// an aligned address unless its user names another placement: every record stored in it is
// then unaligned whatever the allocator does, and an aligned access to a stored field shows
// under the sanitizer. Shared by the tests, the benchmarks and the fuzz targets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "brp_alloc.h"

namespace vesk_test {

struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};
// A block of the C heap (a restored image, a build buffer), freed with it.
template <class T = void>
using HeapBlock = std::unique_ptr<T, FreeDeleter>;

// Where a region starts: offset bytes past an address aligned to alignment.
struct Placement {
  std::size_t alignment;
  std::size_t offset;
};
// One byte past a heap-aligned address: every record is unaligned. The default.
inline constexpr Placement ODD_PLACEMENT{alignof(std::max_align_t), 1};
// Where the heap puts a block: as the tool's build buffers and a restored image lie.
inline constexpr Placement HEAP_PLACEMENT{alignof(std::max_align_t), 0};
// At the start of a page: two such blocks share their low address bytes.
inline constexpr Placement PAGE_PLACEMENT{4096, 0};

class Region {
 public:
  // A zeroed block of size bytes at placement, initialised as a region unless init is false
  // (a region that cannot be initialised ends the process: nothing after it could run).
  explicit Region(uint64_t size = 1u << 20, Placement placement = ODD_PLACEMENT, bool init = true) : size_(size) {
    // calloc zeroes lazily, page by page, as a build buffer of the tool is zeroed; a larger
    // alignment than the heap's costs one alignment more.
    const std::size_t slack = placement.alignment > alignof(std::max_align_t) ? placement.alignment : 0;
    block_.reset(static_cast<unsigned char *>(std::calloc(1, size + slack + placement.offset)));
    if (!block_) std::abort();
    const auto at = reinterpret_cast<std::uintptr_t>(block_.get());
    const std::uintptr_t aligned = slack ? (at + slack - 1) / slack * slack : at;
    base_ = block_.get() + (aligned - at) + placement.offset;
    if (init && brp_malloc_init2(base_, size) != 0) std::abort();
  }
  Region(const Region &) = delete;
  Region &operator=(const Region &) = delete;

  void *get() const { return base_; }
  unsigned char *base() const { return base_; }
  uint64_t size() const { return size_; }

 private:
  HeapBlock<unsigned char> block_;
  unsigned char *base_ = nullptr;
  uint64_t size_;
};

}  // namespace vesk_test
