#pragma once
// Readers of the plain list sources: one entry per line, every file optional (a missing or
// unreadable file is an empty list). Lines are read through one 4096-byte buffer, so a
// longer line arrives in pieces, each handled as a line of its own.
//
// The line discipline and the normalisation of each kind of line live here only: the
// checks of a restored storage read the same files through these helpers, so a check
// always looks an entry up in the form its reader stored it.
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "heap_text.h"
#include "map_record.h"
#include "rce_pattern.h"
#include "rules_vocabulary.h"

constexpr int LIST_LINE_BUFFER_SIZE = 4096;

// One line in the read buffer (the handler may change it in place, within its length) and
// its strnlen length; false stops the reading.
using ListLineFn = bool (*)(char *line, uint64_t length, void *context);

// Every line of the file, in order. A null path, a file that does not exist and one that
// cannot be opened for reading have no lines.
void for_each_list_line(const char *path, ListLineFn handle, void *context);

// The same with any callable taking (char *, uint64_t) and returning either void (read to
// the end) or bool.
template <class F>
void for_each_list_line(const char *path, F &&handle) {
  using Fn = std::remove_reference_t<F>;
  for_each_list_line(
      path,
      [](char *line, uint64_t length, void *context) -> bool {
        Fn &fn = *static_cast<Fn *>(context);
        if constexpr (std::is_void_v<std::invoke_result_t<Fn &, char *, uint64_t>>) {
          fn(line, length);
          return true;
        } else {
          return fn(line, length);
        }
      },
      const_cast<void *>(static_cast<const void *>(&handle)));
}

// The entry of a black URL or RCE line: leading blanks (the space only) and trailing
// blanks, tabs and line ends removed; every other character, a leading tab included,
// belongs to the entry. Empty for a line that holds nothing else. A view into line.
std::string_view trim_list_line(const char *line, uint64_t length);

// An RCE entry "ignored|mode|pattern". The pattern runs to the end of the entry, further
// bars included; with fewer than two bars the whole entry is the pattern.
struct RceLineFields {
  int bars;                  // bars that give the line its form: 0, 1, or 2 for two or more
  int32_t log_mode;          // 1 when the mode field is exactly "log", else 0
  std::string_view pattern;  // a view into the entry
};
RceLineFields split_rce_line(std::string_view entry);

// A "params_pattern_list" line of length characters: the function name (up to the first
// ":" or blank) and the sum of its flag words. The separators after the name and after
// each word are overwritten with zero bytes, so the line is changed in place.
struct ParamLine {
  vesk::HeapText name;  // null when the line has no separator, or the copy failed
  int flags;            // PARAM_FLAG_* bits of the words the line names
};
ParamLine parse_param_line(char *line, uint64_t length);

// The flag words of "params_pattern_list" and their bits (PARAM_FLAG_*) are in
// rules_vocabulary.h.

// "black_urls_list": every non-blank line -> 4-byte integer 1.
void read_file_from_map(const char *path, MapRecord *map, void *region);
// 0 when the entry was stored or the line skipped; -1 when the text could not be copied.
int add_file_value_item_map(char *line, uint64_t length, MapRecord *map, void *region);

// "params_pattern_list": rewrites the flag digit (index 2) of functions that the
// transformator table already holds. The line is changed in place.
void read_file_params_from_map(const char *path, MapRecord *map, void *region);
int add_params_value_item_map(char *line, uint64_t length, MapRecord *map, void *region);

// "rce_patterns_list": the compiled pattern list in file order. Null when the file holds no
// pattern, or when a record could not be allocated (the whole list is then dropped).
RcePattern *read_file_from_storage(const char *path, void *region);
// The new record linked behind previous; previous itself when the line is blank; null when
// the region is exhausted.
RcePattern *add_file_value_item_storage(RcePattern *previous, char *line, uint64_t length, void *region);
