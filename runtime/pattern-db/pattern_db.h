#pragma once
// The version-2 pattern database: a read-only mapping of a prepared file of Hyperscan
// databases and a bitset program. The attach tries it before any storage region.
//
// The file is outside input. Init walks every reference the checks can reach (entries,
// their names, databases, exclusion and rule lists, rules, groups and descriptions, the
// initial bitset and the database list) and refuses a file in which any of them, or any
// Hyperscan database's extent, lies outside the mapping, or in which a database's bytecode
// does not match the checksum its header carries. The confirm table has no stored
// length, so its slots and records are checked when a match asks for them; one that lies
// outside, or whose compiled pattern's header puts its code outside it, confirms nothing.
//
// The public operations (vesk_pd_*, the enumerations, vesk_is_function_hooked ...) have C
// linkage and are declared again in vesk_runtime.h; the steps below them (scratch, scans,
// match handlers, the bitset evaluation) are the runtime's own.
#include <hs.h>

#include <cstddef>
#include <cstdint>

#include "pattern_db_layout.h"
#include "vesk_runtime.h"

// Candidate files under the installation directory (A wins a tie of full modification times).
inline constexpr const char *VESK_PD_PATH_A = "sigs/PA_RULES_VERSION/.rules.v2";
inline constexpr const char *VESK_PD_PATH_B = ".rules.v2";

extern "C" {

// (vesk_pd_set_v2_database_paths, vesk_pd_database_init, vesk_pd_database_deinit,
// vesk_pd_database_ptr, the checks and the enumerations: see vesk_runtime.h.)

// The start of the mapping and its size in bytes: null and 0 when no database is mapped.
const unsigned char *vesk_pd_database_base(void);
uint64_t vesk_pd_database_size(void);

}  // extern "C"

// Why the last vesk_pd_database_init mapped nothing, in words for a message after the
// file's name ("... is refused: <words>"); null after an init that mapped a file.
const char *vesk_pd_database_refusal();

// ---- mapping -------------------------------------------------------------------------------

// The mapped header, or null.
const PdHeader *vesk_pd_header();
// W of the mapped file (0 when none is mapped).
std::size_t vesk_pd_word_count();
// The address of [offset, offset + bytes) when that range lies inside the mapping, else
// null (also for none offsets).
const unsigned char *vesk_pd_range(uint64_t offset, uint64_t bytes);
// The working bitset of a check (W words, reused by every check) and the scratch space of
// the scans; null when no database is mapped (the scratch also when its allocation failed).
uint64_t *vesk_pd_work_bitset();
hs_scratch_t *vesk_pd_scratch();
// The mapped entry at a file offset (null for none); every mapped entry was checked at init.
const PdEntry *vesk_pd_entry_at(uint64_t offset);
// The zero-terminated text at a file offset, or null.
const char *vesk_pd_text_at(uint64_t offset);
// The Hyperscan database at a file offset, or null.
const hs_database_t *vesk_pd_hs_database_at(uint64_t offset);

// A scratch space large enough for every database of the header's list, or null (no list,
// or an allocation failed).
hs_scratch_t *scratch_alloc();

// ---- evaluation ----------------------------------------------------------------------------

// Context of one scan, handed to the match handlers: the working bitset (W words) and the
// whole scanned text, which confirmations run on.
struct PdScanContext {
  uint64_t *bitset;
  const char *text;
  std::size_t length;
};

// hs_scan of the database at db_offset over text with handler; -1 (HS_INVALID) when the
// offset is none, the database is not mapped, no scratch space exists or the text is too
// long for one scan.
int match_scan(uint64_t db_offset, const char *text, std::size_t length, match_event_handler handler, uint64_t *bitset);

// Match handlers: 0 to go on scanning, -3 to stop. A pattern id at or above the confirm
// base counts only when its confirm record's pattern matches at the start of the scanned
// text; it then stands for the record's bit. Bits beyond the bitset are ignored.
int match_set_index(unsigned int id, unsigned long long from, unsigned long long to, unsigned int flags, void *context);
int match_set_index_exclude_list_args(unsigned int id, unsigned long long from, unsigned long long to,
                                      unsigned int flags, void *context);
int match_set_index_exclude_list_script(unsigned int id, unsigned long long from, unsigned long long to,
                                        unsigned int flags, void *context);
int match_set_index_domain_blak_list_args(unsigned int id, unsigned long long from, unsigned long long to,
                                          unsigned int flags, void *context);

// The confirm record at index of the confirm table, or null when the slot or the record
// (with the header of its compiled pattern) lies outside the mapping.
const PdConfirm *database_pcre(uint64_t index);

// vesk_is_group_enabled on the three fields of a group record; a rule without a group
// (null) takes part in no group.
int is_group_enabled(const PdGroup *group, uint32_t app_id, int32_t group_id);

// The bitset evaluation of one entry; the first rule that fires, or null (then *word0, when
// asked, receives word 0 of the working bitset).
const PdRule *match_rules(const PdEntry *entry, const char *text, std::size_t length, int32_t min_level,
                          int32_t group_id, uint64_t *word0);

// Word i of the required bits of a rule, of the mask of an exclusion, of the initial bitset.
inline uint64_t pd_rule_word(const PdRule *rule, std::size_t i) {
  return vesk::load_at<uint64_t>(rule, PD_RULE_REQUIRED_OFFSET + 8 * i);
}
