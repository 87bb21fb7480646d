// The self-test of the stored tables that the list sources fill. Each check reads its file
// again through the reader's own line helpers, so a line is looked up in exactly the form
// it was stored in; where a stored table could answer every lookup, a key that must be
// absent is probed as well. The stored RCE records are indexed once, so a long list is not
// walked for each line.
#include "list_checks.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fatal.h"
#include "first_by_key.h"
#include "list_files.h"
#include "rev_ordered_set.h"
#include "str_map.h"
#include "susp_list.h"

namespace {

// The entry followed by the probe suffix.
struct Probe {
  std::string text;
  explicit Probe(std::string_view entry) : text(std::string(entry) + LIST_CHECK_PROBE_SUFFIX) {}
  uint32_t length() const { return static_cast<uint32_t>(text.size()); }
};

// A stored RCE record as a line looks it up: its pattern text and its log flag.
struct RceKey {
  int32_t log_mode;
  std::string_view pattern;
  bool operator==(const RceKey &) const = default;
};

struct RceKeyHash {
  size_t operator()(const RceKey &key) const {
    return std::hash<std::string_view>()(key.pattern) ^ static_cast<size_t>(key.log_mode);
  }
};

std::optional<RceKey> rce_key_of(const RcePattern *record) {
  if (!record->pattern) return std::nullopt;
  return RceKey{record->log_mode, record->pattern};
}

using RcePatternIndex = FirstByKey<const RcePattern, RceKey, RceKeyHash>;

}  // namespace

std::vector<std::string> staged_file_names(std::span<const char *const> files) {
  // The staging list is the reader that built the set, so its entries are normalised and
  // merged exactly as the stored ones were.
  free_susp_list();
  for (const char *file : files)
    if (file) add_susp_file_to_list(file);
  std::vector<std::string> entries;
  for (const SuspFileNode *node = susp_list_first(); node; node = node->next)
    if (node->text) entries.emplace_back(node->text);
  free_susp_list();
  return entries;
}

void check_names_rev_ordered_set(std::span<const std::string> entries, const RevOrderedSet *set) {
  for (const std::string &entry : entries) {
    if (vesk_rev_ordered_find(set, entry.c_str(), static_cast<uint32_t>(entry.size())) < 0)
      vesk_fatal("[0130] Something wrong on finding of %s", entry.c_str());
    Probe probe(entry);
    if (vesk_rev_ordered_find(set, probe.text.c_str(), probe.length()) >= 0)
      vesk_fatal("[0131] Something wrong on finding of %s(should be absent)", probe.text.c_str());
  }
}

void check_files_rev_ordered_set(std::span<const char *const> files, const RevOrderedSet *set) {
  check_names_rev_ordered_set(staged_file_names(files), set);
}

void check_file_rev_ordered_set(const char *file, const RevOrderedSet *set) {
  const char *const files[] = {file};
  check_files_rev_ordered_set(files, set);
}

void check_file(const char *file, MapRecord *map) {
  for_each_list_line(file, [&](const char *line, uint64_t length) {
    std::string_view text = trim_list_line(line, length);
    if (text.empty()) return;
    const std::string entry(text);
    map->found = map_get_(map, entry.c_str());
    if (!map->found) vesk_fatal("[0132] Something wrong on finding of %s, filename: '%s'", entry.c_str(), file);
    Probe probe(entry);
    map->found = map_get_(map, probe.text.c_str());
    if (map->found)
      vesk_fatal("[0133] Something wrong on finding of %s(should be absent), filename: '%s'", probe.text.c_str(), file);
  });
}

int check_param(char *line, int32_t length, MapRecord *map) {
  if (!line || length <= 0) return 0;
  const ParamLine parsed = parse_param_line(line, static_cast<uint64_t>(length));
  if (parsed.flags == 0 || !parsed.name) return 0;

  const char *name = parsed.name.get();
  map->found = map_get_(map, name);
  if (!map->found) vesk_fatal("[0134] Something wrong on params checking %s", name);
  // Codes are at least three characters; a shorter stored text cannot carry the digit.
  const char *code = static_cast<const char *>(map->found);
  if (strnlen(code, 3) < 3 || code[2] - '0' != parsed.flags)
    vesk_fatal("[0135] Something wrong on params value checking %s", name);
  return 0;
}

void check_file_param(const char *file, MapRecord *map) {
  // Each line with flags rewrites its function's digit, so the last such line of a name
  // is what the storage holds, and the one checked; names in the order they first appear.
  std::vector<std::string> names;
  std::unordered_map<std::string, std::string> last_line;
  for_each_list_line(file, [&](char *line, uint64_t length) {
    std::string text(line, length);
    std::string scratch = text;
    const ParamLine parsed = parse_param_line(scratch.data(), length);
    if (parsed.flags == 0 || !parsed.name) return;
    auto [entry, first] = last_line.insert_or_assign(parsed.name.get(), std::move(text));
    if (first) names.push_back(entry->first);
  });
  for (const std::string &name : names) {
    std::string &line = last_line.at(name);
    check_param(line.data(), static_cast<int32_t>(line.size()), map);
  }
}

void check_file_rce(const char *file, const RcePattern *first) {
  RcePatternIndex stored{first, rce_key_of};
  for_each_list_line(file, [&](const char *line, uint64_t length) {
    const std::string_view text = trim_list_line(line, length);
    if (text.empty()) return;
    const RceLineFields fields = split_rce_line(text);
    // The messages show the line as it was read, its own line feed included.
    if (fields.bars == 0) vesk_fatal("[0137] Something wrong on rce checking %s", line);
    if (fields.bars == 1) vesk_fatal("[0138] Something wrong on rce checking %s", line);
    if (!stored.find({fields.log_mode, fields.pattern})) vesk_fatal("[0139] Something wrong on rce checking %s", line);
  });
}
