#pragma once
// File questions of the checks: lexical path resolution, real paths, danger marks, the
// combined exclude pattern and the empty-file test. The public operations are declared in
// vesk_runtime.h; this header adds what the check chain reads.
#include "vesk_runtime.h"

// The configured danger-mark directory: its descriptor (-1 when none is open) and whether
// a path was configured at all (an empty path counts as configured).
int vesk_get_malware_directory_fd();
bool vesk_is_malware_directory_configured();

// The root argument of the last vesk_load_exclude_list ("/" when it was null).
const char *vesk_get_exclude_list_root();

// Name of the combined exclude pattern file inside the installation directory.
constexpr const char *VESK_EXCLUDE_PATTERN_FILE = "pd-combined-compiled";
