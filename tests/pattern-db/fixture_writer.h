#pragma once
// Test-side producer of version-2 pattern database files. The runtime only reads such
// files; the real producer lives outside this project, so the tests lay files out
// themselves: Hyperscan databases compiled with hs_compile_multi and placed where they
// keep the library's alignment once the file is mapped at a page boundary, PCRE patterns
// compiled in place inside confirm records, and the records in between at odd offsets (the
// runtime must not assume any alignment for them).
//
// Not part of the runtime: it links the full Hyperscan library (the compiler).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pdfix {

// One expression of a Hyperscan database: the pattern id it reports, and its flags.
struct Pattern {
  unsigned id;
  std::string regex;
  unsigned flags = 0;
};
// An empty list means "no database" (offset none).
using Database = std::vector<Pattern>;

struct Exclusion {
  uint32_t bit;
  std::vector<uint64_t> mask{};  // padded with zero words to W
};

struct Group {
  uint32_t group_id = 0;
  uint32_t app_number = 0;
  uint32_t enabled = 1;
};

struct Rule {
  uint32_t id;
  int32_t action = 1;
  int32_t level = 0;
  int group = 0;  // index into FileLayout::groups, -1 for none
  std::optional<std::string> description{};
  std::vector<uint64_t> required{};  // padded with zero words to W
};

struct Entry {
  std::string name;
  char category = 0;
  uint64_t flags = 0;
  Database text{}, params{}, script{}, first_param{}, second_param{};
  std::vector<Exclusion> exclusions{};
  std::vector<Rule> rules{};
};

// A confirm record: a match of pattern id confirm_base + index sets `bit` only when `regex`
// matches at the start of the scanned text.
struct Confirm {
  uint32_t bit;
  std::string regex;
  // Write a study block whose flags ask pcre_exec to follow producer pointers (JIT code,
  // tables, a mark slot); the runtime must not honour them.
  bool hostile_study = false;
  bool no_study = false;
  int compile_options = 0;  // pcre_compile options of the pattern
};

struct FileLayout {
  uint64_t magic = 0x3600360036003600ULL;
  uint64_t version = 0x700;
  int32_t signature = 0;
  int32_t words = 1;
  uint32_t confirm_base = 1000;
  std::vector<uint64_t> initial;  // padded with zero words to W
  std::vector<Confirm> confirms;
  Database exclude, domain;
  std::vector<Group> groups = {Group{}};
  std::optional<Entry> start, fopen;
  std::vector<Entry> entries;
  // Databases compiled for the list of the header in addition to those of the entries
  // (the list always holds every database the file contains).
  bool list_databases = true;
  // Every database of the file compiled in stream mode instead of the block mode the
  // runtime scans in.
  bool stream_mode = false;
};

// Lays the file out. Aborts the test program on a compile failure (a fixture bug).
std::vector<unsigned char> build(const FileLayout &layout);

void write_file(const std::filesystem::path &path, const std::vector<unsigned char> &bytes);

// Little-endian field access for tests that corrupt a built image.
uint64_t get_u64(const std::vector<unsigned char> &bytes, std::size_t offset);
void put_u64(std::vector<unsigned char> &bytes, std::size_t offset, uint64_t value);

}  // namespace pdfix
