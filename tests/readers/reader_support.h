#pragma once
// Support for the reader tests: fixture paths, a region and a temporary working directory
// (the readers take their list files from the current directory).
#include <filesystem>
#include <string>
#include <vector>

#include "rule_patterns.h"
#include "test_region.h"
#include "tool_runner.h"

namespace readers_test {

inline std::string fixture(const std::string &name) {
  return std::string(VESK_SOURCE_DIR) + "/tests/readers/fixtures/" + name;
}

// A region of 4 MiB by default, at an odd address (see test_region.h).
struct TestRegion : vesk_test::Region {
  explicit TestRegion(std::size_t size = 4u << 20) : Region(size) {}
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
