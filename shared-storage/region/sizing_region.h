#pragma once
// The region in which a build measures the room it needs, and the buffers sized from it.
//
// A build is made once in a measuring region that cannot run out short of the format's
// limit: a large reserved span of address space whose pages come into being, zero-filled,
// only as the build touches them. The measured need S then sizes the final buffers by the
// rule the tool has always used, S + S / 10 as a signed 32-bit number. Since no request of
// the measuring build failed, that build is already what the same build makes in a fresh
// buffer of that size, apart from the header's size and the last free chunk
// (brp_set_region_size): it serves as the first of the image's two builds, and only the
// second is made again.
//
// One measuring region at a time per process (mkbin measures one storage, mksbins its
// images one after another).
#include <cstdint>

// The largest need whose buffer, need + need / 10, holds at most `most` bytes.
constexpr uint64_t brp_largest_sized_need(uint64_t most) {
  uint64_t need = most / 11 * 10;
  while (need + 1 + (need + 1) / 10 <= most) ++need;
  while (need > 0 && need + need / 10 > most) --need;
  return need;
}
// The measuring region's capacity: the largest need whose buffer is still a valid region
// size (below 2^31 bytes). A storage that needs more cannot be stored; the reader whose
// request does not fit reports it.
constexpr uint64_t BRP_SIZING_CAPACITY = brp_largest_sized_need(INT32_MAX);
static_assert(BRP_SIZING_CAPACITY + BRP_SIZING_CAPACITY / 10 <= INT32_MAX);

// A fresh, initialised measuring region of BRP_SIZING_CAPACITY bytes (or of the test cap),
// or null when not even a small span of address space can be reserved. Where the address
// space is limited (a process limit below 2 GiB) the span is the largest that can be had,
// and the capacity the largest need whose buffer fits in it. Gives back the one made before.
void *brp_sizing_region_open();

// Gives the measuring region's memory back (also the buffer it became).
void brp_sizing_region_close();

// The buffer size for a measured need: need + need / 10, or 0 when that is not a valid
// region size.
int32_t brp_sized_buffer_size(uint64_t need);

// The measuring region as the first build's buffer of `buffer_size` bytes (see above), or
// null when it cannot serve: a need above the region's capacity (a request may then have
// failed) or a buffer without room for the last chunk's slack. The caller then builds
// the first buffer too. The block stays the measuring region's: close it, don't free it.
void *brp_sizing_region_as_buffer(int32_t buffer_size);

// A zero-filled block of `size` bytes (initialise it with brp_malloc_init_zeroed), or null
// when memory runs out. Its pages come into being as they are touched, in huge pages where
// the system offers them. Released with brp_sized_buffer_free.
void *brp_sized_buffer_alloc(uint64_t size, void *context = nullptr);
void brp_sized_buffer_free(void *buffer);

// For tests only: caps the measuring region's size at `bytes` (0 lifts the cap), so that
// the path of a storage that does not fit can be taken without gigabytes of sources.
void brp_sizing_cap_for_tests(uint64_t bytes);
