#pragma once
// The room a storage takes in the sizing region of a build, estimated from its sources.
//
// The sizing region counts every request and an 11-byte header for each (freed chunks
// included), so the estimate adds up the allocations that the readers and copy_rule make,
// in the sizes they make them. It follows the stored records closely enough to tell a rule
// set that fits from one that does not; the build itself is the final word.
#include <cstdint>
#include <string>
#include <vector>

#include "brp_alloc.h"

namespace lint {

struct Room {
  uint64_t bytes = BRP_FIRST_PAYLOAD;

  void add(uint64_t n) { bytes += n + BRP_CHUNK_HEADER_SIZE; }
  void text(std::size_t length) { add(length + 1); }
  void blocks(uint64_t code_size, uint64_t study_size) {
    if (code_size > 0) add(code_size);
    if (study_size > 0) add(study_size);
  }
  // A region map of these keys with values of these sizes: one node per key, and the
  // bucket arrays of every doubling on the way.
  void map(const std::vector<std::size_t> &key_lengths, const std::vector<std::size_t> &value_sizes);
  // A reverse-ordered set of these entries: its array and a text per entry.
  void set(const std::vector<std::string> &entries);
};

// What every storage holds whatever its sources: the root record and its pointer table,
// the old-format tables of the built-in dictionary (and one entry per class code), the
// environment names.
void add_fixed_room(Room &room, std::size_t class_codes);

// A size in words: "12.3 MiB", "180 KiB".
std::string size_words(uint64_t bytes);

}  // namespace lint
