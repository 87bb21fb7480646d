// The line discipline of the list sources, and the readers of each kind of list. One read
// buffer of 4096 bytes serves every file, so a longer line arrives as several; the
// normalisation of each kind of line (trimming, the RCE fields, the parameter flags) is
// defined here once and shared with the checks of a restored storage. An RCE pattern that
// does not compile stays in its list, marked unusable, and blank lines never end a list.
#include "list_files.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "brp_alloc.h"
#include "builder_helpers.h"
#include "fatal.h"
#include "file_handle.h"
#include "rule_patterns.h"
#include "str_map.h"

namespace {

using vesk::HeapText;

int param_flag_of(std::string_view word) {
  for (const ParamFlagWord &entry : PARAM_FLAG_WORDS)
    if (entry.word == word) return entry.flag;
  return 0;
}

// Copies the compiled blocks of the record's pattern into the region: 1 when the pattern
// compiled and both copies are stored, -1 otherwise.
int32_t compile_rce_pattern(void *region, RcePattern *record) {
  const StudiedPattern &p = vesk_studied_pattern(record->pattern);
  if (!p.compiled) return -1;
  auto *code_copy = static_cast<unsigned char *>(brp_calloc(region, 1, static_cast<int32_t>(p.code.size())));
  if (!code_copy) return -1;
  std::memcpy(code_copy, p.code.data(), p.code.size());
  record->code = code_copy;
  record->code_size = p.code.size();
  // A pattern for which the study finds nothing to record has no study block; it is still
  // a usable pattern.
  if (p.study.empty()) return 1;
  auto *study_copy = static_cast<unsigned char *>(brp_calloc(region, 1, static_cast<int32_t>(p.study.size())));
  if (!study_copy) return -1;
  // Stored as the detector blocks are: the study record's flag word, the rest zero.
  std::memcpy(study_copy, p.study.data(), p.study.size());
  record->study = study_copy;
  record->study_size = p.study.size();
  return 1;
}

enum class LineResult { stored, skipped, failed };

// One RCE line. A blank line is told apart from a failure here, so that blank lines before
// the first pattern do not end the list.
LineResult add_rce_line(RcePattern *previous, char *line, uint64_t length, void *region, RcePattern **out) {
  auto *record = static_cast<RcePattern *>(brp_calloc(region, 1, sizeof(RcePattern)));
  if (!record) return LineResult::failed;
  std::string_view text = trim_list_line(line, length);
  if (text.empty()) {
    brp_free(region, record);
    return LineResult::skipped;
  }
  HeapText copy(vesk_inner_strndup(text.data(), text.size()));
  if (!copy) {
    brp_free(region, record);
    return LineResult::failed;
  }
  // Split on the zero-terminated copy: the pattern always runs to the end of the entry, so
  // its view ends at the copy's terminator.
  const RceLineFields fields = split_rce_line(std::string_view(copy.get(), text.size()));
  const int32_t log_mode = fields.log_mode;
  char *stored = brp_strndup(region, fields.pattern.data(), length);
  copy.reset();
  if (!stored) {
    brp_free(region, record);
    return LineResult::failed;
  }
  record->pattern = stored;
  record->log_mode = log_mode;
  // A pattern that does not compile stays in the list, marked unusable.
  record->status = compile_rce_pattern(region, record);
  if (previous) previous->next = record;
  *out = record;
  return LineResult::stored;
}

}  // namespace

void for_each_list_line(const char *path, ListLineFn handle, void *context) {
  if (!path || access(path, F_OK) != 0) return;
  vesk::FilePtr file(std::fopen(path, "r"));
  if (!file) return;
  char buffer[LIST_LINE_BUFFER_SIZE];
  std::memset(buffer, 0, sizeof buffer);
  while (std::fgets(buffer, sizeof buffer, file.get())) {
    if (!handle(buffer, static_cast<uint64_t>(strnlen(buffer, sizeof buffer)), context)) return;
  }
}

std::string_view trim_list_line(const char *line, uint64_t length) {
  std::string_view text(line, strnlen(line, length));
  size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start);
  size_t end = text.find_last_not_of(" \n\t\r");
  if (end == std::string_view::npos) return {};
  return text.substr(0, end + 1);
}

RceLineFields split_rce_line(std::string_view entry) {
  const size_t first = entry.find('|');
  if (first == std::string_view::npos) return {0, 0, entry};
  const size_t second = entry.find('|', first + 1);
  if (second == std::string_view::npos) return {1, 0, entry};
  const int32_t log_mode = entry.substr(first + 1, second - first - 1) == RCE_LOG_MODE_WORD ? 1 : 0;
  return {2, log_mode, entry.substr(second + 1)};
}

ParamLine parse_param_line(char *line, uint64_t length) {
  ParamLine parsed{nullptr, 0};
  const uint64_t n = length;
  uint64_t i = 0;
  while (i < n && line[i] == ' ') ++i;
  const uint64_t name_start = i;
  while (i < n && line[i] != ':' && line[i] != ' ') ++i;
  if (i >= n) return parsed;  // no separator: not a parameter line
  line[i] = '\0';
  parsed.name.reset(vesk_inner_strndup(line + name_start, i - name_start));
  ++i;

  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == ':')) ++i;
    const uint64_t word_start = i;
    while (i < n && line[i] != ',' && line[i] != ' ' && line[i] != '\n' && line[i] != '\r') ++i;
    const uint64_t word_end = i;
    if (i < n) {
      line[i] = '\0';
      ++i;
    }
    if (word_end > word_start)
      parsed.flags |= param_flag_of(std::string_view(line + word_start, static_cast<size_t>(word_end - word_start)));
  }
  return parsed;
}

int add_file_value_item_map(char *line, uint64_t length, MapRecord *map, void *region) {
  std::string_view text = trim_list_line(line, length);
  if (text.empty()) return 0;
  HeapText key(vesk_inner_strndup(text.data(), text.size()));
  if (!key) return -1;
  vesk::store<int32_t>(map->scratch, 1);
  if (brp_map_set_(region, map, key.get(), map->scratch, sizeof(int32_t)) != 0)
    vesk_fatal("[0001] Something wrong on file or url init");
  return 0;
}

void read_file_from_map(const char *path, MapRecord *map, void *region) {
  for_each_list_line(path, [&](char *line, uint64_t length) {
    if (add_file_value_item_map(line, length, map, region) != 0) vesk_fatal("[0002] Something wrong on url creation");
    return true;
  });
}

int add_params_value_item_map(char *line, uint64_t length, MapRecord *map, void *region) {
  const ParamLine parsed = parse_param_line(line, length);
  if (parsed.flags != 0 && parsed.name) {
    map->found = brp_map_get_(region, map, parsed.name.get());
    if (void *code = map->found) static_cast<char *>(code)[2] = static_cast<char>('0' + parsed.flags);
  }
  return 0;
}

void read_file_params_from_map(const char *path, MapRecord *map, void *region) {
  for_each_list_line(path, [&](char *line, uint64_t length) {
    add_params_value_item_map(line, length, map, region);
    return true;
  });
}

RcePattern *add_file_value_item_storage(RcePattern *previous, char *line, uint64_t length, void *region) {
  RcePattern *record = nullptr;
  switch (add_rce_line(previous, line, length, region, &record)) {
    case LineResult::stored:
      return record;
    case LineResult::skipped:
      return previous;
    case LineResult::failed:
      break;
  }
  return nullptr;
}

RcePattern *read_file_from_storage(const char *path, void *region) {
  RcePattern *first = nullptr;
  RcePattern *previous = nullptr;
  for_each_list_line(path, [&](char *line, uint64_t length) {
    RcePattern *record = nullptr;
    switch (add_rce_line(previous, line, length, region, &record)) {
      case LineResult::stored:
        if (!first) first = record;
        previous = record;
        return true;
      case LineResult::skipped:
        return true;
      case LineResult::failed:
        break;
    }
    first = nullptr;  // an exhausted region drops the whole list
    return false;
  });
  return first;
}
