#pragma once
// Checks of the plain list sources against the tables of a restored or mapped storage.
//
// Each check reads its list file again, normalises every line exactly as the reader that
// stored it did, and looks the entry up in the stored table; where a table could answer
// every lookup, a key that must be absent is probed as well. A missing, unnamed or
// unreadable file is an empty list, as it is for the builder. Every disagreement writes a
// numbered message to standard error and ends the process with status 255.
//
// Map lookups leave their result in the map record's `found` field, as every lookup of a
// stored map does; nothing else in the storage is written.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "list_files.h"
#include "map_record.h"
#include "rce_pattern.h"
#include "rev_ordered_set_record.h"

// "exclude_files_list" (and a rule's danger-file lists) against a stored set: 0130, 0131.
void check_file_rev_ordered_set(const char *file, const RevOrderedSet *set);

// Several file-name lists that one reader merged into one set (a rule's "danger_files"
// items): entries that a later file covers by suffix were dropped when the set was built,
// so the files are merged the same way before the lookups. Unnamed files are skipped.
void check_files_rev_ordered_set(std::span<const char *const> files, const RevOrderedSet *set);
// The two halves of the check above, for a caller that checks many sets against the same
// files: the files' entries merged as the reader merged them (unnamed files skipped), and
// the lookups of those entries in one set.
std::vector<std::string> staged_file_names(std::span<const char *const> files);
void check_names_rev_ordered_set(std::span<const std::string> entries, const RevOrderedSet *set);

// "black_urls_list" against the black URL map: 0132, 0133.
void check_file(const char *file, MapRecord *map);

// "params_pattern_list" against the transformator table: for each function, the last line
// that names flags for it (the one whose digit the reader kept).
void check_file_param(const char *file, MapRecord *map);
// One parameter line of `length` characters (the line is changed in place, like the
// reader's): 0134, 0135. Always 0.
int check_param(char *line, int32_t length, MapRecord *map);

// "rce_patterns_list" against the stored pattern list: 0137, 0138, 0139.
void check_file_rce(const char *file, const RcePattern *first);

// The negative probe: an entry followed by this suffix must not be stored. The probe is
// never cut: an entry as long as a read piece (4095 bytes) still gets the whole suffix.
constexpr const char *LIST_CHECK_PROBE_SUFFIX = "1______1";
