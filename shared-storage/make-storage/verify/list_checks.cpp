#include "list_checks.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "builder_helpers.h"
#include "fatal.h"
#include "list_files.h"
#include "rev_ordered_set.h"
#include "str_map.h"
#include "susp_list.h"

namespace {

struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The line discipline of the list readers: no name, no file or no access is an empty
// list; lines come through one buffer, so an over-long line is seen as several.
template <class Handler>
void for_each_line(const char *file, Handler &&handle) {
  if (!file || access(file, F_OK) != 0) return;
  FilePtr in(std::fopen(file, "r"));
  if (!in) return;
  char line[LIST_CHECK_BUFFER_SIZE];
  std::memset(line, 0, sizeof line);
  while (std::fgets(line, sizeof line, in.get())) handle(line, strnlen(line, sizeof line));
}

// What the black URL and RCE readers keep of a line: leading blanks and trailing blanks,
// tabs and line ends go; every other character, a leading tab included, is the entry's.
// Looking an entry up under any other normalisation would miss lines that were stored.
std::string_view stored_form(const char *line, size_t length) {
  std::string_view text(line, length);
  const size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start);
  const size_t end = text.find_last_not_of(" \n\t\r");
  if (end == std::string_view::npos) return {};
  return text.substr(0, end + 1);
}

// The entry followed by the probe suffix, cut to the buffer like every list line.
struct Probe {
  char text[LIST_CHECK_BUFFER_SIZE];
  explicit Probe(const char *entry) { std::snprintf(text, sizeof text, LIST_CHECK_PROBE_FORMAT, entry); }
  uint32_t length() const { return static_cast<uint32_t>(std::strlen(text)); }
};

// The parameter-list flag words and their bits (the sum is stored as a digit).
constexpr struct {
  std::string_view word;
  int flag;
} kParamFlagWords[] = {
    {"suspicious_files_list", PARAM_FLAG_SUSPICIOUS_FILES},
    {"black_urls_list", PARAM_FLAG_BLACK_URLS},
    {"rce_patterns_list", PARAM_FLAG_RCE_PATTERNS},
    {"log_check_list", PARAM_FLAG_LOG_CHECK},
};

int param_flag_of(std::string_view word) {
  for (const auto &entry : kParamFlagWords)
    if (entry.word == word) return entry.flag;
  return 0;
}

}  // namespace

void check_files_rev_ordered_set(std::span<const char *const> files, const RevOrderedSet *set) {
  // The staging list is the reader that built the set, so its entries are normalised and
  // merged exactly as the stored ones were.
  free_susp_list();
  for (const char *file : files)
    if (file) add_susp_file_to_list(file);
  for (const SuspFileNode *node = susp_list_first(); node; node = node->next) {
    const char *entry = node->text;
    if (!entry) continue;
    if (vesk_rev_ordered_find(set, entry, static_cast<uint32_t>(std::strlen(entry))) < 0)
      vesk_fatal("[0130] Something wrong on finding of %s", entry);
    Probe probe(entry);
    if (vesk_rev_ordered_find(set, probe.text, probe.length()) >= 0)
      vesk_fatal("[0131] Something wrong on finding of %s(should be absent)", probe.text);
  }
  free_susp_list();
}

void check_file_rev_ordered_set(const char *file, const RevOrderedSet *set) {
  const char *const files[] = {file};
  check_files_rev_ordered_set(files, set);
}

void check_file(const char *file, MapRecord *map) {
  for_each_line(file, [&](const char *line, size_t length) {
    std::string_view text = stored_form(line, length);
    if (text.empty()) return;
    const std::string entry(text);
    map->found = map_get_(map, entry.c_str());
    if (!map->found) vesk_fatal("[0132] Something wrong on finding of %s, filename: '%s'", entry.c_str(), file);
    Probe probe(entry.c_str());
    map->found = map_get_(map, probe.text);
    if (map->found)
      vesk_fatal("[0133] Something wrong on finding of %s(should be absent), filename: '%s'", probe.text, file);
  });
}

int check_param(char *line, int32_t length, MapRecord *map) {
  if (!line || length <= 0) return 0;
  const int32_t n = length;
  int32_t i = 0;
  while (i < n && line[i] == ' ') ++i;
  if (i >= n) return 0;
  const int32_t name_start = i;
  while (i < n && line[i] != ':' && line[i] != ' ') ++i;
  if (i >= n) return 0;  // no separator: not a parameter line
  line[i] = '\0';
  std::unique_ptr<char, decltype(&std::free)> name(vesk_inner_strdup(line + name_start), &std::free);
  ++i;

  int flags = 0;
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == ':')) ++i;
    const int32_t word_start = i;
    while (i < n && line[i] != ',' && line[i] != ' ' && line[i] != '\n' && line[i] != '\r') ++i;
    const int32_t word_end = i;
    if (i < n) {
      line[i] = '\0';
      ++i;
    }
    if (word_end > word_start)
      flags |= param_flag_of(std::string_view(line + word_start, static_cast<size_t>(word_end - word_start)));
  }
  if (flags == 0 || !name) return 0;

  map->found = map_get_(map, name.get());
  if (!map->found) vesk_fatal("[0134] Something wrong on params checking %s", name.get());
  // Codes are at least three characters; a shorter stored text cannot carry the digit.
  const char *code = static_cast<const char *>(map->found);
  if (strnlen(code, 3) < 3 || code[2] - '0' != flags)
    vesk_fatal("[0135] Something wrong on params value checking %s", name.get());
  return 0;
}

void check_file_param(const char *file, MapRecord *map) {
  for_each_line(file, [&](char *line, size_t length) { check_param(line, static_cast<int32_t>(length), map); });
}

void check_file_rce(const char *file, const RcePattern *first) {
  for_each_line(file, [&](const char *line, size_t length) {
    std::string_view text = stored_form(line, length);
    if (text.empty()) return;
    // The messages show the line as it was read, its own line feed included.
    const size_t bar1 = text.find('|');
    if (bar1 == std::string_view::npos) vesk_fatal("[0137] Something wrong on rce checking %s", line);
    const size_t bar2 = text.find('|', bar1 + 1);
    if (bar2 == std::string_view::npos) vesk_fatal("[0138] Something wrong on rce checking %s", line);
    const int32_t log_mode = text.substr(bar1 + 1, bar2 - bar1 - 1) == "log" ? 1 : 0;
    const std::string_view pattern = text.substr(bar2 + 1);
    for (const RcePattern *record = first; record; record = record->next) {
      if (record->pattern && std::string_view(record->pattern) == pattern && record->log_mode == log_mode) return;
    }
    vesk_fatal("[0139] Something wrong on rce checking %s", line);
  });
}
