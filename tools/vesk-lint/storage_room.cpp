// The parts of the storage-room estimate that are not one allocation each: a map's nodes
// and bucket growth, a set's entries, and the fixed records every storage holds. They
// follow the region's and the maps' own rules (node layout, buckets doubling, 11-byte chunk
// headers), and must change when those do.
#include "storage_room.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "env_table.h"
#include "func_dict.h"
#include "global_data.h"
#include "map_record.h"

namespace lint {

void Room::map(const std::vector<std::size_t> &key_lengths, const std::vector<std::size_t> &value_sizes) {
  uint64_t buckets = 0;
  for (std::size_t i = 0; i < key_lengths.size(); ++i) {
    // A node holds its fields, the key padded to 8 bytes, and the value.
    const uint64_t key_room = (key_lengths[i] + 1 + 7) & ~uint64_t{7};
    add(sizeof(MapNode) + key_room + value_sizes[i]);
    if (i >= buckets) {
      buckets = buckets ? buckets * 2 : 1;
      add(buckets * 8);
    }
  }
}

void Room::set(const std::vector<std::string> &entries) {
  add(entries.size() * 8);
  for (const std::string &e : entries) text(e.size());
}

void add_fixed_room(Room &room, std::size_t class_codes) {
  room.add(sizeof(GlobalData));
  room.add(8);  // root pointer table of one entry
  std::vector<std::size_t> keys, values;
  std::set<std::string> names;
  for (int i = 0; FuncDict[i].used; ++i)
    if (names.insert(FuncDict[i].name).second) {
      keys.push_back(std::strlen(FuncDict[i].name));
      values.push_back(4);
    }
  room.map(keys, values);
  keys.assign(class_codes, 1);
  values.assign(class_codes, 16);  // a function name per class code
  room.map(keys, values);
  for (int i = 0; i < VESK_ENV_NAME_COUNT; ++i) room.text(std::strlen(VESK_ENV_NAMES[i]));
}

std::string size_words(uint64_t bytes) {
  char text[32];
  if (bytes >= (1u << 20))
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  else
    std::snprintf(text, sizeof text, "%llu KiB", static_cast<unsigned long long>((bytes + 1023) / 1024));
  return text;
}

}  // namespace lint
