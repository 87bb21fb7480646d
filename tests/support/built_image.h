#pragma once
// Test support: an image written as the tool writes one, from two builds of the same
// storage in two regions of their own (the writer finds the stored addresses where the
// builds differ).
#include <cstdint>
#include <string>

#include "image.h"
#include "test_region.h"
#include "vesk_build_config.h"

namespace vesk_test {

// Writes at path the image of two builds of fill(region), each into a region of size bytes
// at placement; false when the writer fails.
template <class Fill>
bool write_built_image(const std::string &path, uint64_t size, Fill &&fill, Placement placement = ODD_PLACEMENT) {
  Region first(size, placement), second(size, placement);
  fill(first.get());
  fill(second.get());
  return brp_dump_area(first.get(), second.get(), path.c_str(), VESK_SCRAMBLE_KEY) == 0;
}

}  // namespace vesk_test
