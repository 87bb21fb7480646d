#pragma once
// One image written from two builds of the same content, sized by a measuring build (the
// sizing region, region/sizing_region.h): `mkbin` writes its storage so, `mksbins` each of
// its images.
#include <cstdint>
#include <type_traits>

// The stages of one image; a fill runs once per stage it is asked for, in this order.
enum SizedBuildStage : int { SIZED_STAGE_SIZING = 0, SIZED_STAGE_BUFFER1 = 1, SIZED_STAGE_BUFFER2 = 2 };

// Fatal messages of the steps the helper takes itself.
struct SizedImageMessages {
  const char *init_failed[3];  // the region of each stage does not initialise
  const char *buffers_failed;  // a buffer of the measured size cannot be had
  const char *write_failed;    // the image writer failed
};

// Fills a fresh region with the image's content (root table included); stage tells which
// build it is, for the fill's own messages.
using SizedImageFill = void (*)(void *region, int stage, void *context);

// Measures the content in the sizing region, builds it into the buffers of the measured
// size + 10% and writes the image from the two builds. The measuring build is the first
// buffer's build whenever it can serve as one, so a content is usually built twice, not
// three times. Every failure ends the process with its message.
void vesk_write_sized_image(const char *file, const SizedImageMessages &messages, SizedImageFill fill, void *context);

template <class F>
void vesk_write_sized_image(const char *file, const SizedImageMessages &messages, F &&fill) {
  using Fn = std::remove_reference_t<F>;
  vesk_write_sized_image(
      file, messages, [](void *region, int stage, void *context) { (*static_cast<Fn *>(context))(region, stage); },
      const_cast<void *>(static_cast<const void *>(&fill)));
}
