// The sizing and the two builds of one image. The measuring build becomes the first buffer
// in place when the sizing region allows it; otherwise a fresh buffer of the measured size
// is built. The second build is always made in a buffer of its own, at another address,
// since the image writer finds the stored addresses where the two builds differ.
#include "sized_image.h"

#include "brp_alloc.h"
#include "fatal.h"
#include "image.h"
#include "sizing_region.h"
#include "vesk_build_config.h"

namespace {

// A buffer of the measured size, zero-filled and initialised, then filled.
void *built_buffer(int32_t size, int stage, const SizedImageMessages &messages, SizedImageFill fill, void *context) {
  void *buffer = brp_sized_buffer_alloc(static_cast<uint64_t>(size));
  if (!buffer) vesk_fatal("%s", messages.buffers_failed);
  if (brp_malloc_init_zeroed(buffer, static_cast<uint64_t>(size)) != 0) vesk_fatal("%s", messages.init_failed[stage]);
  fill(buffer, stage, context);
  return buffer;
}

}  // namespace

void vesk_write_sized_image(const char *file, const SizedImageMessages &messages, SizedImageFill fill, void *context) {
  void *sizing = brp_sizing_region_open();
  if (!sizing) vesk_fatal("%s", messages.init_failed[SIZED_STAGE_SIZING]);
  fill(sizing, SIZED_STAGE_SIZING, context);

  // Region sizes are signed 32-bit numbers, as in the image format.
  const int32_t buffer_size = brp_sized_buffer_size(brp_summary_allocation_size(sizing));
  if (buffer_size <= 0) vesk_fatal("%s", messages.buffers_failed);
  void *buffer1 = brp_sizing_region_as_buffer(buffer_size);
  void *own1 = nullptr;
  if (!buffer1) buffer1 = own1 = built_buffer(buffer_size, SIZED_STAGE_BUFFER1, messages, fill, context);
  void *buffer2 = built_buffer(buffer_size, SIZED_STAGE_BUFFER2, messages, fill, context);

  // The writer finds the stored addresses where the two builds differ. A failed write (a
  // full disk, a file-size limit) is reported here, and the fatal exit removes the partial
  // image.
  if (brp_dump_area(buffer1, buffer2, file, VESK_SCRAMBLE_KEY) != 0) vesk_fatal("%s", messages.write_failed);
  brp_sized_buffer_free(buffer2);
  brp_sized_buffer_free(own1);
  brp_sizing_region_close();
}
