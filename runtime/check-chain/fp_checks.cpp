// The false-positive lookup behind vesk_check_fp. A script's own list is found by the end
// of its path in the index's reverse-ordered set; only when it has none may the list of
// "***" stand in, and that list's empty-text markers never apply. It reads only the
// attached storage and the request context and allocates nothing, as it runs on every
// detection.
#include "fp_checks.h"

#include <cstdint>

#include "attach.h"
#include "pattern_match.h"
#include "request_context.h"
#include "rev_ordered_set.h"

namespace {

constexpr const char ALL_SCRIPTS[] = "***";

bool is_empty_text_marker(const Rule *record) {
  const char *pattern = record->detection;
  return pattern != nullptr && pattern[0] == 'A';
}

bool pattern_hits(const Rule *record, const char *text, std::size_t length) {
  return record->detection_status > 0 &&
         vesk_stored_match_anchored(record->detection_code, record->detection_study, record->detection, text, length);
}

// The list of the set entry that the probe ends with, or null.
const Rule *list_for(const FpIndex *index, const char *probe, std::size_t length) {
  if (length > UINT32_MAX) return nullptr;
  const int32_t i = vesk_rev_ordered_find_partial(&index->files, probe, static_cast<uint32_t>(length));
  if (i < 0 || i >= index->list_count) return nullptr;
  const unsigned char *lists = index->lists;
  return lists ? vesk::load_ptr<Rule>(lists, static_cast<std::size_t>(i)) : nullptr;
}

}  // namespace

const FpIndex *vesk_chain_fp_rules() { return vesk_attached_fp_rules(); }

int vesk_check_fp_inner(const char *text, std::size_t length, int all_scripts, const FpIndex *index) {
  if (index == nullptr) return 0;
  if (const Rule *record = list_for(index, vesk_get_cur_php_fname(), vesk_get_cur_php_fname_len())) {
    for (; record != nullptr; record = record->next) {
      if (is_empty_text_marker(record)) {
        if (text != nullptr && text[0] == '\0') return 1;
      } else if (pattern_hits(record, text, length)) {
        return 1;
      }
    }
    return 0;
  }
  if (!all_scripts) return 0;
  for (const Rule *record = list_for(index, ALL_SCRIPTS, sizeof ALL_SCRIPTS - 1); record != nullptr;
       record = record->next)
    if (!is_empty_text_marker(record) && pattern_hits(record, text, length)) return 1;
  return 0;
}

extern "C" int vesk_check_fp(const char *text, std::size_t length, int all_scripts) {
  return vesk_check_fp_inner(text, length, all_scripts, vesk_chain_fp_rules());
}
