#pragma once
// Support for the verification tests: the shared rule sources and edits of a copied source
// directory. Every failed check ends its process, so a check runs in a forked child
// (vesk_test::run_child).
#include <cstdio>
#include <filesystem>
#include <string>

#include "tool_runner.h"

namespace verify_test {

namespace fs = std::filesystem;

inline fs::path sources_dir() { return fs::path(VESK_SOURCE_DIR) / "tests" / "verify" / "sources"; }

// Copies the shared rule sources into dir.
inline void copy_sources(const fs::path &dir) {
  for (const auto &entry : fs::directory_iterator(sources_dir()))
    fs::copy_file(entry.path(), dir / entry.path().filename(), fs::copy_options::overwrite_existing);
}

// Replaces the first occurrence of from in dir/name by to; false when from is not there.
inline bool edit_file(const fs::path &dir, const std::string &name, const std::string &from, const std::string &to) {
  std::string text = vesk_test::slurp(dir / name);
  size_t at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  std::FILE *out = std::fopen((dir / name).c_str(), "wb");
  if (!out) return false;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
  return true;
}

}  // namespace verify_test
