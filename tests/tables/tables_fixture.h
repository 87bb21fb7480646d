#pragma once
// Storages for the table tests, always read back from a restored image: either built by the
// tool's `mkbin` in a temporary directory, or built in this process with chosen readers
// (for sources that the tool's own self-test would refuse, or to call a reader alone).
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "built_image.h"
#include "global_data.h"
#include "image.h"
#include "str_map.h"
#include "tool_runner.h"
#include "vesk_build_config.h"

namespace vesk_test {

// The three functions the restore self-test insists on, so that every fixture passes it.
inline const std::string SENTINEL_PREFIXES = "  - X: [system]\n  - U: [include]\n  - Q: [fopen]\n";

// A restored image and its root record.
struct RestoredStorage {
  HeapBlock<> storage;
  GlobalData *global = nullptr;

  bool load(const std::string &image) {
    storage.reset(brp_restore_dump(image.c_str(), VESK_SCRAMBLE_KEY));
    if (!storage) return false;
    global = static_cast<GlobalData *>(brp_get_pointer_with_number(storage.get(), 0));
    return global != nullptr;
  }
};

// `mkbin` in dir; on success the restored ".rules".
struct MkbinRun {
  RunResult run;
  RestoredStorage restored;
};

inline MkbinRun run_mkbin(const TempDir &dir) {
  MkbinRun r;
  r.run = run_tool(dir.path, {"mkbin"});
  if (r.run.status == 0) r.restored.load((dir / ".rules").string());
  return r;
}

using FillFn = std::function<void(void *region, GlobalData *global)>;

// Builds the storage twice with fill (as the tool does), writes the image beside the sources
// and restores it.
inline bool build_in_process(const TempDir &dir, const FillFn &fill, RestoredStorage &out,
                             uint64_t region_size = 4u << 20) {
  const std::string image = dir.file("in-process.rules");
  const bool written = write_built_image(image, region_size, [&](void *region) {
    auto *global = static_cast<GlobalData *>(brp_calloc(region, 1, sizeof(GlobalData)));
    brp_make_pointers_table(region, 1);
    brp_set_pointer_to_number(region, 0, global);
    fill(region, global);
  });
  return written && out.load(image);
}

// Map reads on a restored map, through the read-only family.
inline const char *text_value(const MapRecord &map, const char *key) {
  return static_cast<const char *>(map_get_(&map, key));
}

inline bool int_value(const MapRecord &map, const char *key, int32_t *out) {
  const void *v = map_get_(&map, key);
  if (!v) return false;
  *out = vesk::load<int32_t>(v);
  return true;
}

inline std::vector<std::string> keys_of(const MapRecord &map) {
  std::vector<std::string> keys;
  MapIter it = map_iter_();
  while (const char *k = map_next_(&map, &it)) keys.emplace_back(k);
  return keys;
}

}  // namespace vesk_test
