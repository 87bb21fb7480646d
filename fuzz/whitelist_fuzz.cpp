// libFuzzer target for the rules-whitelist parsers. Each input is parsed twice:
//   - directly, from a heap copy of exactly its size, so that any read past the end is
//     caught by AddressSanitizer, with the dump going to /dev/null;
//   - through the reader, as a file, followed by a lookup through every entry it made.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "str_map.h"
#include "unaligned.h"
#include "whitelist.h"

namespace {

int dump_fd() {
  static const int fd = open("/dev/null", O_WRONLY);
  return fd;
}

void probe_entries(StrMap *map, const uint8_t *data, size_t size) {
  std::vector<uint32_t> ids = {0, 1, 5, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFF};
  for (size_t i = 4; i + 4 <= size && ids.size() < 16; i += 7) ids.push_back(vesk::load_at<uint32_t>(data, i));
  std::vector<const unsigned char *> entries = {nullptr};
  MapIter it = map_iter_();
  while (map_next_(map, &it) != nullptr) entries.push_back(vesk::load<const unsigned char *>(map_value_(&it)));
  for (const unsigned char *entry : entries) {
    vesk_set_cur_script_wl_entry(entry);
    for (uint32_t id : ids) (void)vesk_is_file_white_listed(id);
  }
  vesk_set_cur_script_wl_entry(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > UINT32_MAX) return 0;
  auto exact = std::make_unique<unsigned char[]>(size ? size : 1);
  if (size) std::memcpy(exact.get(), data, size);
  for (auto parse : {vesk_parse_whitelist_data_ver3, vesk_parse_whitelist_data_ver4}) {
    StrMap map{};
    parse(exact.get(), static_cast<uint32_t>(size), &map, dump_fd());
    vesk_free_rules_whitelist(&map);
  }

  static const int file = memfd_create("wl-fuzz", 0);
  if (file < 0 || ftruncate(file, 0) != 0 || pwrite(file, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  const std::string path = "/proc/self/fd/" + std::to_string(file);
  StrMap map{};
  vesk_read_whitelist_from_file2(&map, path.c_str(), dump_fd());
  probe_entries(&map, data, size);
  vesk_free_rules_whitelist(&map);
  vesk_free_wl_buffer();
  return 0;
}
