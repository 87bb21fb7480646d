// The build of one storage's root record from the rule sources: every reader of the
// builder, called once, in build mode. The order is part of the stored bytes: later readers
// look up what earlier ones stored, and the image writer needs both builds of an image to
// make the same requests in the same order, so moving a reader changes what a storage
// holds.
#include <cstddef>
#include <cstring>

#include "detectors.h"
#include "env_table.h"
#include "fp_rules.h"
#include "function_tables.h"
#include "groups.h"
#include "list_files.h"
#include "mk_binfile.h"
#include "susp_list.h"

// The readers run in this fixed order: later ones read what earlier ones stored, and two
// builds of the same sources must allocate identically for the image writer.
void fill_params_list_full(const char *rce_patterns_list, const char *black_urls_list, const char *params_pattern_list,
                           const char *rules_file, const char *exclude_files_list, void *region, GlobalData *global) {
  // 1. transformator table from the "preffix" section.
  std::memset(&global->transformators, 0, sizeof global->transformators);
  make_transformators(rules_file, &global->transformators, region, 0);
  // 2.-3. black URL list; the reserved slots stay zero.
  std::memset(&global->black_urls, 0, sizeof global->black_urls);
  std::memset(global->reserved, 0, sizeof global->reserved);
  read_file_from_map(black_urls_list, &global->black_urls, region);
  // 4. parameter flags, only for names that step 1 stored; 5. RCE patterns; 6. danger marks.
  read_file_params_from_map(params_pattern_list, &global->transformators, region);
  global->rce_patterns = read_file_from_storage(rce_patterns_list, region);
  make_danger(rules_file, &global->transformators, region, 0);
  // 7. false-positive rules, which also leave the source list that step 8 reads; 8. detectors.
  make_fp_list(rules_file, &global->fp_rules, region, 0);
  global->detectors = make_detectors(rules_file, region, nullptr);
  // 9. group detectors; 10. function groups.
  global->groups_detectors = make_groups_detectors(rules_file, region);
  make_groups(rules_file, &global->groups, region, 0);
  // 11. old-format tables.
  std::memset(&global->old_format, 0, sizeof global->old_format);
  std::memset(&global->old_convert, 0, sizeof global->old_convert);
  make_old_format(&global->old_format, &global->old_convert, &global->transformators, region);
  // 12. write-loggers; 13. signs; 14. environment table.
  make_writeloggers(rules_file, &global->writeloggers, region, 0);
  make_signs(rules_file, reinterpret_cast<unsigned char *>(global) + offsetof(GlobalData, signs), region, 0);
  vesk_make_env_table(region, global->env_table, 0);
  // 15. group links, once both lists exist; 16. excludes.
  fill_rules_groups_list(global->detectors, static_cast<GroupDetector *>(global->groups_detectors), region);
  read_rev_ordered_set_from_file(exclude_files_list, &global->exclude_files, region);
}
