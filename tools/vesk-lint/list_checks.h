#pragma once
// The plain list files: every line the readers drop, merge or read otherwise than it looks.
// Lines are taken through the readers' own line reader and normalisation, so a line is
// judged in the form the build stores it.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "diagnostics.h"

namespace lint {

// A list file to check: its path and the name shown in diagnostics.
struct ListFile {
  std::string path;
  std::string shown;
};

// What the build stores of a list: its entries, and for patterns the compiled blocks.
struct ListEntries {
  std::vector<std::string> texts;
  uint64_t compiled_bytes = 0;  // code and study blocks, in the sizes the build stores
  std::size_t blocks = 0;       // how many such blocks
};

ListEntries check_black_urls_list(const ListFile &file, Diagnostics &out);
// hooked: the functions under "preffix" (the only ones whose flags the list can set).
void check_params_pattern_list(const ListFile &file, const std::set<std::string> &hooked, Diagnostics &out);
ListEntries check_rce_patterns_list(const ListFile &file, Diagnostics &out);
// "exclude_files_list" and "suspicious_files_list.NAME": file-name endings merged by cover.
ListEntries check_file_name_list(const ListFile &file, Diagnostics &out);

}  // namespace lint
