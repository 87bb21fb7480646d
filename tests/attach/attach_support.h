#pragma once
// Test support for the attach: rule sources and storages built by the tool, a temporary
// installation directory the runtime is pointed at, and rules-whitelist files.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rules_sources.h"
#include "tool_runner.h"
#include "vesk_runtime.h"

namespace attach_test {

namespace fs = std::filesystem;
using vesk_test::run_tool;
using vesk_test::TempDir;

// A modification time far from "now", so that file times only differ where a test sets them.
constexpr time_t BASE_TIME = 1700000000;

// The ".rules" image of the small storage (rules_sources.h) of signature version signs, built
// once per value by `mkbin`.
inline fs::path built_image(long signs) {
  static std::map<long, std::unique_ptr<TempDir>> built;
  auto &dir = built[signs];
  if (!dir) {
    dir = std::make_unique<TempDir>();
    vesk_test::write_small_storage(*dir, signs);
    const auto r = run_tool(dir->path, {"mkbin"});
    if (r.status != 0 || !dir->exists(".rules")) {
      std::fprintf(stderr, "mkbin failed (%d): %s%s\n", r.status, r.out.c_str(), r.err.c_str());
      std::abort();
    }
  }
  return dir->path / ".rules";
}

inline void set_mtime(const fs::path &path, time_t seconds, long nanoseconds = 0) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) std::abort();
}

inline time_t mtime_of(const fs::path &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : 0;
}

// A temporary installation directory that the runtime uses while the object lives. Its
// end releases whatever a test left attached.
struct InstallDir : TempDir {
  InstallDir() {
    fs::create_directories(path / "sigs/PA_RULES_VERSION");
    fs::create_directories(path / "applications");
    fs::create_directories(path / "phptallow.compiled.rules");
    vesk_set_install_dir(path.c_str());
    vesk_set_cur_php_fname(nullptr, nullptr, 0);
  }
  ~InstallDir() {
    vesk_free_global_copy();
    vesk_set_cur_php_fname(nullptr, nullptr, 0);
    vesk_set_install_dir(nullptr);
  }

  void add_lock() const { write(".vesk-lock", ""); }

  // Copies a file in under relative, with the given modification time.
  void put(const fs::path &source, const std::string &relative, time_t seconds = BASE_TIME,
           long nanoseconds = 0) const {
    fs::copy_file(source, path / relative, fs::copy_options::overwrite_existing);
    set_mtime(path / relative, seconds, nanoseconds);
  }

  // `mkdump image dump` run here, the dump given the modification time.
  void dump(const std::string &image, const std::string &dump_name, time_t seconds, long nanoseconds = 0) const {
    const auto r = run_tool(path, {"mkdump", image, dump_name});
    if (r.status != 0) {
      std::fprintf(stderr, "mkdump failed (%d): %s%s\n", r.status, r.out.c_str(), r.err.c_str());
      std::abort();
    }
    set_mtime(path / dump_name, seconds, nanoseconds);
  }

  std::string str(const std::string &relative) const { return (path / relative).string(); }
};

// The address a dump was made for: the data of a dump mapped there starts 32 bytes later.
inline uint64_t dump_address(const fs::path &dump) {
  const std::string bytes = vesk_test::slurp(dump);
  uint64_t address = 0;
  if (bytes.size() >= 16) std::memcpy(&address, bytes.data() + 8, sizeof address);
  return address;
}

inline uint64_t dump_data_size(const fs::path &dump) {
  const std::string bytes = vesk_test::slurp(dump);
  uint64_t size = 0;
  if (bytes.size() >= 32) std::memcpy(&size, bytes.data() + 24, sizeof size);
  return size;
}

// Header edits of a dump that keep it mappable while its region no longer fits: the data
// size cut to 100 bytes, and the recorded address moved to one far from where the system
// places mappings (free in a test process), so that every stored address points elsewhere.
struct DumpHeaderEdit {
  const char *what;
  std::size_t offset;
  uint64_t value;
};
inline constexpr DumpHeaderEdit DUMP_HEADER_EDITS[] = {
    {"data size 100", 24, 100},
    {"recorded address moved", 8, 0x200000000000},
};

inline void edit_dump_header(const fs::path &dump, const DumpHeaderEdit &edit) {
  std::string bytes = vesk_test::slurp(dump);
  if (bytes.size() < 32) std::abort();
  std::memcpy(bytes.data() + edit.offset, &edit.value, sizeof edit.value);
  std::ofstream(dump, std::ios::binary | std::ios::trunc) << bytes;
}

// True when p lies in the data of the dump file as mapped at its recorded address.
inline bool inside_dump(const void *p, const fs::path &dump) {
  const uint64_t start = dump_address(dump) + 32;
  const auto a = reinterpret_cast<uint64_t>(p);
  return a >= start && a < start + dump_data_size(dump);
}

// This process's mappings of a file, from /proc/self/smaps: permissions ("r--p") and the
// bytes of its pages that the process has written (its private dirty pages).
struct FileMapping {
  std::string perms;
  uint64_t private_dirty = 0;
};
inline std::vector<FileMapping> mappings_of(const fs::path &file) {
  const std::string name = fs::canonical(file).string();
  std::ifstream in("/proc/self/smaps");
  std::vector<FileMapping> found;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    char range[64], perms[8], offset[32], device[32], path[4096] = "";
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), "%63s %7s %31s %31s %lu %4095s", range, perms, offset, device, &inode, path) >= 5 &&
        std::strchr(range, '-') != nullptr && std::strchr(range, ':') == nullptr) {
      inside = name == path;
      if (inside) found.push_back({perms, 0});
    } else if (inside && line.rfind("Private_Dirty:", 0) == 0) {
      found.back().private_dirty = std::strtoull(line.c_str() + 14, nullptr, 10) * 1024;
    }
  }
  return found;
}

// A version-4 rules-whitelist file: (name, ids) records in order; "" names all scripts.
inline std::string whitelist_v4(const std::vector<std::pair<std::string, std::vector<uint32_t>>> &records) {
  std::string out;
  auto put_le = [&out](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put_le(4, 4);
  for (const auto &[name, ids] : records) {
    put_le(name.size() + 1, 2);
    out += name;
    out.push_back('\0');
    put_le(ids.size(), 1);
    for (uint32_t id : ids) put_le(id, 4);
  }
  return out;
}

}  // namespace attach_test
