#pragma once
// The `mkbin` command: build ".rules" from the sources in the current directory.
#include "global_data.h"

// Fills a zeroed root record from the rule sources, calling every reader in build mode.
void fill_params_list_full(const char *rce_patterns_list, const char *black_urls_list, const char *params_pattern_list,
                           const char *rules_file, const char *exclude_files_list, void *region, GlobalData *global);

int mk_binfile();
