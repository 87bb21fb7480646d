#pragma once
// A small relocatable image made straight with the region allocator: a root record that
// points at a text and at a second record, which points back at the root. Enough stored
// addresses to show that a dump is relocated for its own mapping.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "brp_alloc.h"
#include "built_image.h"
#include "unaligned.h"

namespace vesk_test {

constexpr const char *FIXTURE_TEXT = "relocated text";

struct VESK_PACKED FixtureRecord {
  uint64_t tag;
  char *text;
  FixtureRecord *other;
};

// Fills an initialised region; with_root = false leaves the root pointer table out.
inline void fill_fixture(void *region, bool with_root) {
  auto *root = static_cast<FixtureRecord *>(brp_calloc(region, 1, sizeof(FixtureRecord)));
  auto *second = static_cast<FixtureRecord *>(brp_calloc(region, 1, sizeof(FixtureRecord)));
  char *text = brp_strdup(region, FIXTURE_TEXT);
  if (!root || !second || !text) std::abort();
  root->tag = 0x1111;
  root->text = text;
  root->other = second;
  second->tag = 0x2222;
  second->text = text;
  second->other = root;
  if (with_root) {
    brp_make_pointers_table(region, 1);
    brp_set_pointer_to_number(region, 0, root);
  }
}

// Writes an image of a region of region_size bytes; the image's data length is region_size.
inline bool write_fixture_image(const std::string &path, uint64_t region_size, bool with_root = true) {
  return write_built_image(path, region_size, [&](void *region) { fill_fixture(region, with_root); });
}

// Checks a loaded storage of the fixture: every stored address points into it.
inline bool fixture_is_sound(void *storage, uint64_t region_size) {
  auto *lo = static_cast<unsigned char *>(storage);
  auto *hi = lo + region_size;
  auto inside = [&](const void *p) { return p >= lo && p < hi; };
  auto *root = static_cast<FixtureRecord *>(brp_get_pointer_with_number(storage, 0));
  if (!inside(root)) return false;
  FixtureRecord *second = root->other;
  char *text = root->text;
  if (!inside(second) || !inside(text) || second->other != root || second->text != text) return false;
  return root->tag == 0x1111 && second->tag == 0x2222 && std::strcmp(text, FIXTURE_TEXT) == 0;
}

}  // namespace vesk_test
