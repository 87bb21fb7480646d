#pragma once
// Fast parameter checks: the module's pre-filter of a call by the lists of its function's
// code (RCE patterns, black URL domains), independent of the rules. The public operations
// (vesk_param_check, vesk_extract_domain_name, vesk_check_open_read) are declared in
// vesk_runtime.h.
#include <cstddef>

#include "map_record.h"
#include "rce_pattern.h"

// Size of the buffer a parameter's domain is extracted into.
inline constexpr std::size_t VESK_DOMAIN_BUFFER_SIZE = 256;

// List flags of a function's code (the digit at index 2 of its transformators value).
inline constexpr int VESK_LIST_SUSPICIOUS_FILES = 1;
inline constexpr int VESK_LIST_BLACK_URLS = 2;
inline constexpr int VESK_LIST_RCE_PATTERNS = 4;
inline constexpr int VESK_LIST_LOG_CHECK = 8;

// Some parameter of at least 2 characters matches a compiled RCE pattern of the list
// (anchored, with its study block); a matching "log" pattern turns the RCE log mode on.
int vesk_fast_bad_syscall_detection_files(const void *unused, const RcePattern *first);

// Some parameter of at least 5 characters has a domain that is a key of map.
int vesk_fast_bad_syscall_detection_by_map_domain(const void *unused, const MapRecord *map);
