#pragma once
// Storage attach: the process's one attached storage (a restored image, a mapped dump, or
// the empty root of the version-2 pattern database form), its root record and the section
// shortcuts the checks read. The public operations are declared in vesk_runtime.h.
#include <cstddef>

#include "global_data.h"
#include "image.h"
#include "storage_files.h"
#include "vesk_runtime.h"

// Fixed files under the installation directory.
inline constexpr const char *VESK_LOCK_FILE = ".vesk-lock";
inline constexpr const char *VESK_IMAGE_A = "sigs/PA_RULES_VERSION/.rules";
inline constexpr const char *VESK_DUMP_A = "sigs/PA_RULES_VERSION/.rulesdump";
inline constexpr const char *VESK_IMAGE_B = VESK_STORAGE_IMAGE;
inline constexpr const char *VESK_DUMP_B = ".rulesdump";
inline constexpr const char *VESK_DEFAULT_WHITELIST = "rules_whitelist";
inline constexpr const char *VESK_APP_WHITELIST_DIR = "applications/";
inline constexpr const char *VESK_APP_WHITELIST_SUFFIX = "_rules_whitelist";

static_assert(sizeof(AttachOptions) == 16);
static_assert(offsetof(AttachOptions, image_path) == 0);
static_assert(offsetof(AttachOptions, app_id) == 8);

// Section shortcuts of the attached root; all null while nothing (or the pattern database)
// is attached.
MapRecord *vesk_attached_transformators();
MapRecord *vesk_attached_black_urls();
MapRecord *vesk_attached_writeloggers();
FpIndex *vesk_attached_fp_rules();
RevOrderedSet *vesk_attached_exclude_files();

// The attached storage region and its release function (null while none is attached).
void *vesk_attached_region();
storage_free_cb vesk_attached_region_release();

// The whitelist file an attach with app_id reads, built into output (size bytes): the
// application's file for a usable id, else the default one. 0, or -1 when even the
// default path does not fit.
int vesk_whitelist_path(const char *app_id, char *output, std::size_t size);

// Makes every compiled pattern of the storage usable in this process: the RCE patterns,
// then each detector's detection and regular-expression matchers and its private
// false-positive rules, then the global false-positive rules. Only patterns that are not
// in this process's form yet (vesk_pattern_needs_retarget) are written to, so a storage
// built on a host like this one is only read. Returns how many patterns were visited.
std::size_t vesk_retarget_patterns(GlobalData *root);
// How many of those patterns the re-targeting would write to (0 for a storage built on a
// host of this byte order).
std::size_t vesk_patterns_to_retarget(const GlobalData *root);
