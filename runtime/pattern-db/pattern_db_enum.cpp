// Enumeration of the hooked PHP functions in either form of rules, and the lookups of a
// function's code in the storage form.
#include <cstring>

#include "attach.h"
#include "pattern_db.h"
#include "str_map.h"

namespace {

constexpr std::size_t CODE_LENGTH = 3;

// Both arguments may be null and give null, so callers can pass an attached map without testing it
// first.
const char *stored_code(const MapRecord *map, const char *function_name) {
  if (map == nullptr || function_name == nullptr) return nullptr;
  return static_cast<const char *>(map_get_(map, function_name));
}

// Database entries reach the callback with a null code and a non-null entry; the map form in
// vesk_func_foreach does the reverse for the entry, passing null.
void visit_entry(vesk_func_foreach_cb callback, const PdEntry *entry) {
  callback(vesk_pd_text_at(entry->name), nullptr, entry->category != 0 ? 1 : 0,
           (entry->flags & PD_FLAG_WRITE_LOG) != 0 ? 1 : 0, entry);
}

}  // namespace

extern "C" {

int vesk_pd_database_func_foreach(vesk_func_foreach_cb callback) {
  const PdHeader *header = vesk_pd_header();
  if (header == nullptr) return 0;
  // The result tells whether a database is mapped, not whether anything was visited, so a null
  // callback still gives 1.
  if (callback == nullptr) return 1;
  // The fopen entry has its own header slot apart from the entries list, so it needs a visit of
  // its own.
  if (const PdEntry *fopen_entry = vesk_pd_entry_at(header->fopen_entry)) visit_entry(callback, fopen_entry);
  for (uint64_t slot = PD_HEADER_ENTRIES_OFFSET;; slot += 8) {
    const unsigned char *p = vesk_pd_range(slot, 8);
    if (p == nullptr) break;
    const uint64_t offset = vesk::load<uint64_t>(p);
    if (pd_is_none(offset)) break;
    if (const PdEntry *entry = vesk_pd_entry_at(offset)) visit_entry(callback, entry);
  }
  return 1;
}

// A mapped database takes precedence: the attached maps are walked only when the database form
// returns 0.
void vesk_func_foreach(vesk_func_foreach_cb callback) {
  if (vesk_pd_database_func_foreach(callback) || callback == nullptr) return;
  const MapRecord *transformators = vesk_attached_transformators();
  const MapRecord *writeloggers = vesk_attached_writeloggers();
  if (transformators != nullptr) {
    MapIter it = map_iter_();
    while (const char *name = map_next_(transformators, &it)) {
      const bool logs = writeloggers != nullptr && map_get_(writeloggers, name) != nullptr;
      callback(name, static_cast<const char *>(map_value_(&it)), 1, logs ? 1 : 0, nullptr);
    }
  }
  if (writeloggers != nullptr) {
    MapIter it = map_iter_();
    while (const char *name = map_next_(writeloggers, &it)) {
      // Names that have a code were already reported by the first loop with their log flag, so
      // each such name is skipped here.
      if (stored_code(transformators, name) == nullptr) callback(name, nullptr, 0, 1, nullptr);
    }
  }
}

char *vesk_is_function_hooked(const char *function_name, char *output) {
  const char *code = stored_code(vesk_attached_transformators(), function_name);
  if (code == nullptr || output == nullptr) return nullptr;
  // A code is three characters; a shorter stored one is copied with its terminator.
  const std::size_t n = strnlen(code, CODE_LENGTH);
  std::memcpy(output, code, n);
  // Exactly three bytes are written, with no terminator after a full code; a stored "ab" gives
  // 'a', 'b', 0.
  std::memset(output + n, 0, CODE_LENGTH - n);
  return output;
}

// The third character holds the flags as a distance from '0': '0' gives 0 and '@' (64) gives 16. A
// code shorter than three characters gives 0.
int vesk_get_params_flags(const char *code) {
  if (code == nullptr || strnlen(code, CODE_LENGTH) < CODE_LENGTH) return 0;
  return code[2] - '0';
}

// Without an attached map the answer is 1, the same as when "eval" is listed.
int vesk_is_eval_in_func_list(void) {
  const MapRecord *transformators = vesk_attached_transformators();
  return transformators == nullptr || map_get_(transformators, "eval") != nullptr ? 1 : 0;
}

}  // extern "C"
