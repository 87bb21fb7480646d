#pragma once
// Support for the reader tests: fixture paths, a heap-backed region and a temporary working
// directory (the readers take their list files from the current directory).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "rule_patterns.h"
#include "tool_runner.h"

namespace readers_test {

inline std::string fixture(const std::string &name) {
  return std::string(VESK_SOURCE_DIR) + "/tests/readers/fixtures/" + name;
}

// A zeroed heap block initialised as a region.
struct TestRegion {
  std::vector<unsigned char> bytes;
  explicit TestRegion(std::size_t size = 4u << 20) : bytes(size) {
    if (brp_malloc_init2(bytes.data(), size) != 0) std::abort();
  }
  void *get() { return bytes.data(); }
};

// Makes a fresh temporary directory the working directory for the lifetime of the object.
struct InTempDir {
  vesk_test::TempDir dir;
  vesk_test::InDir in{dir.path};
  // Writes a file into the directory and returns its path.
  std::string write(const std::string &name, const std::string &content) const {
    dir.write(name, content);
    return (dir / name).string();
  }
};

// The rules of a list linked through next, in list order.
inline std::vector<const Rule *> rule_list(const Rule *first) {
  std::vector<const Rule *> out;
  for (const Rule *r = first; r; r = r->next) out.push_back(r);
  return out;
}

inline const Rule *rule_with_id(const Rule *first, uint64_t id) {
  for (const Rule *r = first; r; r = r->next)
    if (r->id == id) return r;
  return nullptr;
}

}  // namespace readers_test
