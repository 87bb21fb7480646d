// The order of the restore self-test. The root record comes first, since a missed
// relocation of the pointer table shows there first; a mapped dump is bounds-checked before
// anything follows its pointers; then the list sources, the YAML tables through their own
// readers in check mode, the functions the module requires, and the rules, groups,
// environment table and links. One scan of the rules file serves every step.
#include "test_restore_data.h"

#include <cstddef>
#include <cstdio>
#include <iterator>
#include <string>

#include "brp_alloc.h"
#include "detector_checks.h"
#include "env_table.h"
#include "fatal.h"
#include "fp_rules.h"
#include "function_tables.h"
#include "global_data.h"
#include "group_checks.h"
#include "groups.h"
#include "list_checks.h"
#include "rules_vocabulary.h"
#include "storage_pointers.h"
#include "str_map.h"
#include "yaml_scan.h"

namespace {

enum class MapValues { text, integer };

template <class... Args>
void append_format(std::string &out, const char *format, Args... args) {
  int n = std::snprintf(nullptr, 0, format, args...);
  if (n <= 0) return;
  std::string line(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(line.data(), line.size(), format, args...);
  line.resize(static_cast<size_t>(n));
  out += line;
}

// The message, then every entry of the map in iteration order, so that the operator sees
// what the storage holds next to what the sources said.
[[noreturn]] void fail_with_map_dump(const char *message, const MapRecord *map, MapValues values) {
  std::string text = message;
  MapIter iter = map_iter_();
  while (const char *key = map_next_(map, &iter)) {
    const void *value = map_value_(&iter);
    text += '\n';
    if (values == MapValues::integer)
      append_format(text, "Array --%s-- --> --%d--", key, value ? vesk::load<int32_t>(value) : 0);
    else
      append_format(text, "Array --%s-- --> --%s--", key, value ? static_cast<const char *>(value) : "");
  }
  vesk_fatal("%s", text.c_str());
}

unsigned char *slot_at(GlobalData *global, size_t offset) { return reinterpret_cast<unsigned char *>(global) + offset; }

// The tables of "rules.yaml" that their readers check in check mode.
void check_tables(GlobalData *global, void *region) {
  if (make_transformators(RULES_FILE, &global->transformators, region, 1) != 0)
    fail_with_map_dump("[0141] Something wrong in STRING PREPARE", &global->transformators, MapValues::text);
  if (make_groups(RULES_FILE, &global->groups, region, 1) != 0)
    fail_with_map_dump("[0142] Something wrong in STRING PREPARE", &global->groups, MapValues::text);
  if (make_danger(RULES_FILE, &global->transformators, region, 1) != 0)
    fail_with_map_dump("[0143] Something wrong in STRING DANGER PREPARE", &global->transformators, MapValues::text);
  if (make_writeloggers(RULES_FILE, &global->writeloggers, region, 1) != 0)
    fail_with_map_dump("[0144] Something wrong in WRITELOGGERS PREPARE", &global->writeloggers, MapValues::integer);
  if (make_signs(RULES_FILE, slot_at(global, offsetof(GlobalData, signs)), region, 1) != 0)
    vesk_fatal("[0190] Something wrong in signs");
  // Ends the process itself at the first difference.
  make_fp_list(RULES_FILE, &global->fp_rules, region, 1);
}

// REQUIRED_FUNCTIONS in the function table.
void check_required_functions(GlobalData *global) {
  // The messages, in the order of REQUIRED_FUNCTIONS.
  constexpr const char *SENTINEL_MESSAGES[] = {
      "[0145] Something wrong in STRING PREPARE_exec",
      "[0146] Something wrong in STRING PREPARE_url",
      "[0147] Something wrong in STRING PREPARE_file",
  };
  static_assert(std::size(SENTINEL_MESSAGES) == std::size(REQUIRED_FUNCTIONS));
  for (std::size_t i = 0; i < std::size(REQUIRED_FUNCTIONS); ++i) {
    global->transformators.found = map_get_(&global->transformators, REQUIRED_FUNCTIONS[i]);
    if (!global->transformators.found)
      fail_with_map_dump(SENTINEL_MESSAGES[i], &global->transformators, MapValues::text);
  }
}

}  // namespace

void test_restore_data(void *storage, void *region) {
  // Every check below reads "rules.yaml": one scan serves them all (or the build's, when
  // the build still holds it).
  YamlHold rules(RULES_FILE);
  // 1. The root record: a missed relocation of the pointer table shows up here first.
  auto *global = static_cast<GlobalData *>(storage ? brp_get_pointer_with_number(storage, 0) : nullptr);
  if (!global) vesk_fatal("[0140] Something wrong on restore pointer test");
  // An image restored here had its CRC and its relocations verified, so its pointers are
  // sound. A mapped dump (no region) carries neither: everything the checks below follow
  // must first be found inside it, so that a damaged dump stops here.
  if (!region) check_restored_pointers(storage, global);

  // 2. The list sources, line by line.
  check_file_rev_ordered_set(EXCLUDE_FILES_LIST, &global->exclude_files);
  check_file(BLACK_URLS_LIST, &global->black_urls);
  check_file_param(PARAMS_PATTERN_LIST, &global->transformators);
  check_file_rce(RCE_PATTERNS_LIST, global->rce_patterns);

  // 3. The YAML tables, through their own readers in check mode. A mapped dump has no
  // region, and these readers are then not run.
  if (region) check_tables(global, region);
  // 4. The functions the module cannot work without; also checked without a region.
  check_required_functions(global);

  // 5.-8. Detector rules, rule groups, environment table, group links.
  auto *groups = static_cast<const GroupDetector *>(global->groups_detectors);
  test_detectors(RULES_FILE, global->detectors, region);
  test_groups_detectors(RULES_FILE, groups);
  vesk_make_env_table(region, slot_at(global, offsetof(GlobalData, env_table)), 1);
  check_rules_groups_list(global->detectors, groups);
}
