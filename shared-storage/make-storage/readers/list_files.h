#pragma once
// Readers of the plain list sources: one entry per line, every file optional (a missing or
// unreadable file is an empty list). Lines are read through one 4096-byte buffer, so a
// longer line arrives in pieces, each handled as a line of its own.
#include <cstdint>

#include "map_record.h"
#include "rce_pattern.h"

constexpr int LIST_LINE_BUFFER_SIZE = 4096;

// The flag words of "params_pattern_list" and the bits they add to a function's flag digit.
constexpr int PARAM_FLAG_SUSPICIOUS_FILES = 1;
constexpr int PARAM_FLAG_BLACK_URLS = 2;
constexpr int PARAM_FLAG_RCE_PATTERNS = 4;
constexpr int PARAM_FLAG_LOG_CHECK = 8;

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
