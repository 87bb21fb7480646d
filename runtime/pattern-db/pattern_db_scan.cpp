// Version-2 pattern database: scans, match handlers with their PCRE confirmation, the bitset
// evaluation of an entry, and the checks built on it.
#include <pcre.h>

#include <climits>
#include <cstddef>
#include <cstring>

#include "check_chain.h"
#include "jit_cache.h"
#include "pattern_db.h"
#include "pattern_match.h"
#include "recognizers.h"
#include "request_context.h"

namespace {

// PCRE wants a multiple of three here: 30 integers hold ten offset pairs in the first 20 and leave
// the last 10 as its workspace.
constexpr int OVECTOR_SIZE = 30;
constexpr std::size_t DOMAIN_SIZE = 256;
// Fixed header size of a compiled pattern of the 8-bit 8.x library.
constexpr uint32_t PCRE_HEADER_BYTES = 64;

// Bit numbers come from the database file, so one beyond the bitset is dropped instead of written
// past its end. Bit 70 is bit 6 of word 1; with a word count of 1 it is ignored.
inline void set_bit(uint64_t *bits, uint64_t bit) {
  if (bit / 64 < vesk_pd_word_count()) bits[bit / 64] |= uint64_t{1} << (bit % 64);
}
inline void clear_bit(uint64_t *bits, uint64_t bit) {
  if (bit / 64 < vesk_pd_word_count()) bits[bit / 64] &= ~(uint64_t{1} << (bit % 64));
}
inline bool has_bit(uint64_t word, unsigned bit) { return (word >> bit) & 1U; }

// Extra data for running a stored pattern. The stored study block is the producer's
// pcre_extra record: its pointers (study data, tables, mark slot, JIT code, callout data)
// are addresses of another process, so only the plain limits are taken over. Tables are
// always the library's own: a null tables entry overrides whatever pointer the compiled
// pattern carries. Under PCRE_ANCHORED and PCRE_NO_START_OPTIMIZE the study data is not
// needed.
pcre_extra confirm_extra(const PdConfirm *confirm) {
  pcre_extra extra{};
  extra.flags = PCRE_EXTRA_TABLES;
  extra.tables = nullptr;
  const uint64_t study = confirm->study;
  // The flags are the first member of a pcre_extra, so one unsigned long is enough to see which
  // limits are present. A study offset of none or outside the file leaves the library's default
  // limits in force.
  const unsigned char *block = vesk_pd_range(study, sizeof(unsigned long));
  if (block == nullptr) return extra;
  const auto stored_flags = vesk::load<unsigned long>(block);
  if (stored_flags & PCRE_EXTRA_MATCH_LIMIT) {
    // The flag alone does not prove that the record reaches this far in the file, so the range up
    // to the end of the field is checked before the limit is taken over.
    if (const unsigned char *p = vesk_pd_range(study, offsetof(pcre_extra, match_limit) + sizeof(unsigned long))) {
      extra.flags |= PCRE_EXTRA_MATCH_LIMIT;
      extra.match_limit = vesk::load_at<unsigned long>(p, offsetof(pcre_extra, match_limit));
    }
  }
  if (stored_flags & PCRE_EXTRA_MATCH_LIMIT_RECURSION) {
    constexpr std::size_t at = offsetof(pcre_extra, match_limit_recursion);
    if (const unsigned char *p = vesk_pd_range(study, at + sizeof(unsigned long))) {
      extra.flags |= PCRE_EXTRA_MATCH_LIMIT_RECURSION;
      extra.match_limit_recursion = vesk::load_at<unsigned long>(p, at);
    }
  }
  return extra;
}

// The bit a match of pattern id stands for, or -1 when the match does not count.
int64_t matched_bit(unsigned int id, const PdScanContext *context) {
  // Ids below confirm_base are bit numbers themselves; the others index the confirm table. With a
  // base of 1000, id 5 gives bit 5 at once, while id 1003 runs the pattern of record 3 and gives
  // the bit stored there.
  const PdHeader *header = vesk_pd_header();
  if (header == nullptr) return -1;
  const uint32_t base = header->confirm_base;
  if (id < base) return id;
  const PdConfirm *confirm = database_pcre(id - base);
  // pcre_exec takes the length as an int, so a longer text cannot be confirmed and its match does
  // not count.
  if (confirm == nullptr || context->length > static_cast<std::size_t>(INT_MAX)) return -1;
  const pcre_extra extra = confirm_extra(confirm);
  const auto *code =
      reinterpret_cast<const pcre *>(reinterpret_cast<const unsigned char *>(confirm) + PD_CONFIRM_PATTERN_OFFSET);
  constexpr int OPTIONS = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
  const auto length = static_cast<int>(context->length);
  // The JIT pattern can only rule a match out. Where there is none, or it does not rule the text
  // out, pcre_exec below decides.
  if (const JitPattern *jit = vesk_jit_for_compiled(reinterpret_cast<const unsigned char *>(code), OPTIONS);
      jit != nullptr && context->text != nullptr && vesk_jit_rules_out(jit, context->text, length))
    return -1;
  int ovector[OVECTOR_SIZE];
  // The pattern is anchored at offset 0 of the whole scanned text, not at the place where
  // Hyperscan reported its match. Errors such as a reached match limit come back negative and
  // count as no match.
  const int rc = pcre_exec(code, &extra, context->text, length, 0, OPTIONS, ovector, OVECTOR_SIZE);
  if (rc <= 0) return -1;
  return confirm->bit;
}

// Parameter i of the call (0-based) with its length, or null.
const char *param_at(int32_t i, int32_t *length) {
  // The getter takes the index by address, so it is given a local copy.
  int32_t index = i;
  *length = 0;
  return vesk_get_params_index_new(&index, length);
}

// The lengths must be equal before the bytes are compared, so "rb" does not pass for "r", and a
// negative length matches nothing.
bool param_is(const char *param, int32_t length, const char *text) {
  const std::size_t n = std::strlen(text);
  return length >= 0 && static_cast<std::size_t>(length) == n && std::memcmp(param, text, n) == 0;
}

// Scans every parameter longer than min_length (all parameters for -1) with one database,
// in order, until a scan gives non-zero: a handler that stopped it, or a failure.
template <class Prepare>
void scan_params(uint64_t db, match_event_handler handler, uint64_t *bits, int32_t min_length, Prepare prepare) {
  int32_t index = 0, length = 0;
  while (const char *param = vesk_get_params_new(&index, &length)) {
    // The comparison is strict: a minimum of 4 skips parameters of up to four bytes, and -1 lets
    // even empty ones through.
    if (length <= min_length) continue;
    // With match_set_index, which returns 0, the loop reaches the last parameter unless a scan
    // fails. A handler that returns HS_SCAN_TERMINATED ends the loop at its first confirmed hit. A
    // missing database gives -1 and ends it too.
    if (prepare(db, param, length, handler, bits) != 0) break;
  }
}

// Has the same signature as scan_domain, so either can be the prepare step of scan_params.
int scan_plain(uint64_t db, const char *text, int32_t length, match_event_handler handler, uint64_t *bits) {
  return match_scan(db, text, static_cast<std::size_t>(length), handler, bits);
}

int scan_domain(uint64_t db, const char *url, int32_t, match_event_handler handler, uint64_t *bits) {
  // The zeroed buffer means that an extraction that writes nothing leaves an empty domain, scanned
  // with length 0.
  char domain[DOMAIN_SIZE] = {};
  vesk_extract_domain_name(url, domain, sizeof domain);
  return match_scan(db, domain, std::strlen(domain), handler, bits);
}

// Step 2 of a check: the entry's flags, in their fixed order.
void apply_flags(const PdEntry *entry, const PdHeader *header, const char *text, std::size_t length, uint64_t *bits) {
  // Each flag enables one condition, and its outcome is left in bits for the exclusions and rules
  // that match_rules evaluates afterwards. A condition whose flag is absent keeps whatever the
  // initial bitset gave it.
  const uint64_t flags = entry->flags;
  if (flags & PD_FLAG_SCAN_TEXT) match_scan(entry->text_database, text, length, match_set_index, bits);
  if (flags & PD_FLAG_SCAN_PARAMS) scan_params(entry->params_database, match_set_index, bits, -1, scan_plain);
  if (flags & PD_FLAG_SCAN_SCRIPT) {
    const std::size_t n = vesk_get_cur_php_fname_len();
    if (n > 0) match_scan(entry->script_database, vesk_get_cur_php_fname(), n, match_set_index, bits);
  }
  const int32_t param_count = vesk_get_params_new_numb();
  int32_t n = 0;
  if ((flags & PD_FLAG_SCAN_FIRST_PARAM) && param_count >= 1) {
    if (const char *p = param_at(0, &n)) scan_plain(entry->first_param_database, p, n, match_set_index, bits);
  }
  if ((flags & PD_FLAG_SCAN_SECOND_PARAM) && param_count >= 2) {
    if (const char *p = param_at(1, &n)) scan_plain(entry->second_param_database, p, n, match_set_index, bits);
  }
  // A hit sets PD_BIT_EXCLUDED_ARG and clears PD_BIT_NO_EXCLUDED_ARG, so a rule can require either
  // outcome. Either flag starts the same scan, and both together still run it once.
  if (flags & (PD_FLAG_EXCLUDE_ARGS | PD_FLAG_EXCLUDE_ARGS_ALT))
    scan_params(header->exclude_database, match_set_index_exclude_list_args, bits, 4, scan_plain);
  if (flags & PD_FLAG_EXCLUDE_SCRIPT) {
    const std::size_t script_length = vesk_get_cur_php_fname_len();
    // Same threshold as the minimum of 4 given to scan_params: a script name needs at least five
    // bytes to be scanned.
    if (script_length > 4)
      match_scan(header->exclude_database, vesk_get_cur_php_fname(), script_length, match_set_index_exclude_list_script,
                 bits);
  }
  if (flags & PD_FLAG_DOMAIN)
    scan_params(header->domain_database, match_set_index_domain_blak_list_args, bits, 4, scan_domain);
  if (flags & PD_FLAG_MAIL) {
    if (vesk_check_mail_heuristic(vesk_pd_text_at(entry->name))) set_bit(bits, PD_BIT_MAIL);
  }
  // Entries are compared by address, which works because both pointers are made from offsets into
  // the same mapping. This condition only clears its bit: mode "r" or "rb" clears it, while "r+"
  // or a call without a mode leaves the bit as the initial bitset had it.
  if ((flags & PD_FLAG_FOPEN_READ) && entry == vesk_pd_entry_at(header->fopen_entry) && param_count >= 2) {
    const char *mode = param_at(1, &n);
    if (mode != nullptr && (param_is(mode, n, "r") || param_is(mode, n, "rb")))
      clear_bit(bits, PD_BIT_NOT_READ_ONLY_FOPEN);
  }
  // This must run before the next condition, which reads PD_BIT_INCLUSION. Either flag triggers
  // it, so an entry with only PD_FLAG_INCLUSION_EXCLUDE gets the bit computed as well.
  if (flags & (PD_FLAG_INCLUSION | PD_FLAG_INCLUSION_EXCLUDE)) {
    if (vesk_precheck_params_for_inclusion()) set_bit(bits, PD_BIT_INCLUSION);
  }
  if (flags & PD_FLAG_INCLUSION_EXCLUDE) {
    // The exclude list is consulted only when the inclusion bit is clear.
    if (has_bit(bits[0], PD_BIT_INCLUSION) || vesk_check_exclude_list()) set_bit(bits, PD_BIT_INCLUSION_OR_EXCLUDED);
  }
}

// True when every bit of the record's mask is set in bits; extra bits do not matter. A mask of
// 0b101 is covered by 0b111 but not by 0b110, and an all-zero mask is covered by anything. Masks
// are loaded unaligned because records may sit at any offset.
bool covers(const uint64_t *bits, const unsigned char *record, std::size_t words_at, std::size_t words) {
  for (std::size_t i = 0; i < words; ++i) {
    const uint64_t mask = vesk::load_at<uint64_t>(record, words_at + 8 * i);
    if ((bits[i] & mask) != mask) return false;
  }
  return true;
}

// The offsets of a list ended by none, read through the mapping's bounds.
template <class Visit>
uint64_t walk_list(uint64_t offset, Visit visit) {
  // The result distinguishes three endings: 0 when visit stopped the walk, the offset just past
  // the end mark after a complete walk, and the failing offset when the list runs out of the
  // mapping. A second walk from that failing offset ends at once.
  for (;; offset += 8) {
    const unsigned char *slot = vesk_pd_range(offset, 8);
    if (slot == nullptr) return offset;
    const uint64_t element = vesk::load<uint64_t>(slot);
    if (pd_is_none(element)) return offset + 8;
    if (!visit(element)) return 0;
  }
}

void fill_from_pd_rule(CheckResult *result, const PdRule *rule) {
  // This looks at the bits the rule requires, not at those the current call has set.
  const bool blocks_excl = has_bit(pd_rule_word(rule, 0), PD_BIT_INCLUSION_OR_EXCLUDED);
  const auto id = static_cast<int32_t>(rule->id);
  result->block_level = vesk_rule_block_level(rule->action, id, blocks_excl ? 2 : 0);
  result->kind = VESK_KIND_COMMON;
  result->rule_id = id;
  result->detected = 1;
  result->recognizer = VESK_RECOGNIZER_COMMON;
  result->description = vesk_pd_text_at(rule->description);
}

}  // namespace

int match_scan(uint64_t db_offset, const char *text, std::size_t length, match_event_handler handler,
               uint64_t *bitset) {
  // Negative results are failures, so scan_params stops on them. A none offset is caught here,
  // before it is turned into a pointer.
  if (pd_is_none(db_offset)) return -1;
  const hs_database_t *db = vesk_pd_hs_database_at(db_offset);
  if (db == nullptr || length > UINT_MAX) return HS_INVALID;
  // The handlers receive this context and need the text in it, because matched_bit runs PCRE over
  // the same bytes. A null text becomes an empty string of length 0.
  PdScanContext context{bitset, text != nullptr ? text : "", text != nullptr ? length : 0};
  return hs_scan(db, context.text, static_cast<unsigned int>(context.length), 0, vesk_pd_scratch(), handler, &context);
}

// Returning 0 keeps Hyperscan scanning, since one text may set several bits.
int match_set_index(unsigned int id, unsigned long long, unsigned long long, unsigned int, void *context) {
  auto *scan = static_cast<PdScanContext *>(context);
  const int64_t bit = matched_bit(id, scan);
  if (bit >= 0) set_bit(scan->bitset, static_cast<uint64_t>(bit));
  return 0;
}

int match_set_index_exclude_list_args(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                                      void *context) {
  auto *scan = static_cast<PdScanContext *>(context);
  if (matched_bit(id, scan) < 0) return 0;
  set_bit(scan->bitset, PD_BIT_EXCLUDED_ARG);
  clear_bit(scan->bitset, PD_BIT_NO_EXCLUDED_ARG);
  // One excluded argument settles both bits, so the scan ends here, and the non-zero result also
  // ends the loop in scan_params.
  return HS_SCAN_TERMINATED;
}

int match_set_index_exclude_list_script(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                                        void *context) {
  auto *scan = static_cast<PdScanContext *>(context);
  // The bit starts out as the initial bitset has it and is only taken away here; further matches
  // clear it again without effect.
  if (matched_bit(id, scan) >= 0) clear_bit(scan->bitset, PD_BIT_SCRIPT_NOT_EXCLUDED);
  return 0;
}

int match_set_index_domain_blak_list_args(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                                          void *context) {
  auto *scan = static_cast<PdScanContext *>(context);
  if (matched_bit(id, scan) < 0) return 0;
  set_bit(scan->bitset, PD_BIT_BLACK_DOMAIN);
  return HS_SCAN_TERMINATED;
}

const PdConfirm *database_pcre(uint64_t index) {
  const PdHeader *header = vesk_pd_header();
  // Keeps the table offset plus 8 * (index + 1) from wrapping around 64 bits, which would
  // otherwise let a huge index pass the range check.
  if (header == nullptr || index > (UINT64_MAX - header->confirm_table) / 8 - 1) return nullptr;
  // The range covers the table from its start through the wanted slot: index 3 needs 32 bytes, and
  // the offset is then read at byte 24.
  const unsigned char *slot = vesk_pd_range(header->confirm_table, 8 * (index + 1));
  if (slot == nullptr) return nullptr;
  const uint64_t record = vesk::load_at<uint64_t>(slot, 8 * index);
  // The fixed pattern header must be inside the file before its size field can be read; the full
  // extent is checked after that.
  const unsigned char *p = vesk_pd_range(record, PD_CONFIRM_PATTERN_OFFSET + PCRE_HEADER_BYTES);
  if (p == nullptr) return nullptr;
  // The compiled pattern must be one, lie whole inside the file, and have its code inside
  // itself (pcre_exec starts wherever the header says).
  const uint32_t size = vesk::load_at<uint32_t>(p, PD_CONFIRM_PATTERN_OFFSET + 4);
  const unsigned char *whole = vesk_pd_range(record, PD_CONFIRM_PATTERN_OFFSET + uint64_t{size});
  if (whole == nullptr || !vesk_compiled_pattern_fits(whole + PD_CONFIRM_PATTERN_OFFSET, size)) return nullptr;
  return reinterpret_cast<const PdConfirm *>(p);
}

int is_group_enabled(const PdGroup *group, uint32_t app_id, int32_t group_id) {
  // A rule without a group counts as disabled, so match_rules passes over it.
  if (group == nullptr) return 0;
  return vesk_is_group_enabled_fields(static_cast<int32_t>(group->group_id), group->app_number,
                                      static_cast<int32_t>(group->enabled), app_id, group_id);
}

// Returns the first rule in stored order that fits, or null. The working bitset and the scratch
// space belong to the one mapped database, so a check must finish before the next one starts. Each
// call refills the whole bitset, and nothing carries over from the previous entry.
const PdRule *match_rules(const PdEntry *entry, const char *text, std::size_t length, int32_t min_level,
                          int32_t group_id, uint64_t *word0) {
  const PdHeader *header = vesk_pd_header();
  uint64_t *bits = vesk_pd_work_bitset();
  const std::size_t words = vesk_pd_word_count();
  if (header == nullptr || bits == nullptr || entry == nullptr) {
    if (word0 != nullptr) *word0 = 0;
    return nullptr;
  }

  if (const unsigned char *initial = vesk_pd_range(header->initial_bitset, 8 * words))
    std::memcpy(bits, initial, 8 * words);
  else
    std::memset(bits, 0, 8 * words);
  // The text, params and script scan flags (0x4, 0x8, 0x10) become bits 2, 3 and 4 of word 0,
  // where masks can test them.
  bits[0] |= entry->flags & PD_FLAGS_INTO_WORD0;

  apply_flags(entry, header, text, length, bits);

  const uint64_t entry_offset =
      static_cast<uint64_t>(reinterpret_cast<const unsigned char *>(entry) - vesk_pd_database_base());
  // Exclusions must be applied after the conditions and before the rules. They run in stored order
  // on the live bitset, so a bit cleared by one can keep a later one from being covered. The end
  // of this list is where the rule list begins.
  const uint64_t rules = walk_list(entry_offset + PD_ENTRY_LISTS_OFFSET, [&](uint64_t offset) {
    const unsigned char *x = vesk_pd_range(offset, PD_EXCLUSION_MASK_OFFSET + 8 * words);
    if (x != nullptr && covers(bits, x, PD_EXCLUSION_MASK_OFFSET, words)) {
      // Any exclusion that applies also turns off the per-script fallback, besides clearing its
      // own bit.
      clear_bit(bits, PD_BIT_SCRIPT_FALLBACK);
      clear_bit(bits, reinterpret_cast<const PdExclusion *>(x)->bit);
    }
    return true;
  });

  const uint32_t app_id = vesk_get_app_id();
  const PdRule *fired = nullptr;
  if (rules != 0) {
    walk_list(rules, [&](uint64_t offset) {
      const unsigned char *r = vesk_pd_range(offset, PD_RULE_REQUIRED_OFFSET + 8 * words);
      if (r == nullptr) return true;
      const auto *rule = reinterpret_cast<const PdRule *>(r);
      const auto *group = reinterpret_cast<const PdGroup *>(vesk_pd_range(rule->group, sizeof(PdGroup)));
      // A rule needs at least min_level: with a minimum of 3, level 2 is passed over and level 3
      // is tried.
      if (!is_group_enabled(group, app_id, group_id) || min_level > rule->level) return true;
      // A whitelisted rule does not end the search; the rules after it still get their turn.
      if (!covers(bits, r, PD_RULE_REQUIRED_OFFSET, words) || vesk_is_file_white_listed(rule->id)) return true;
      fired = rule;
      return false;
    });
  }
  // Word 0 is handed out only when nothing fired, after the exclusions have changed it, so the
  // caller can read the fallback bit. A caller that passes word0 must set it beforehand for the
  // other case.
  if (fired == nullptr && word0 != nullptr) *word0 = bits[0];
  return fired;
}

extern "C" {

void vesk_pd_database_check(CheckResult *result, const PdEntry *entry, char *text, size_t length, int log,
                            int32_t min_level, int32_t group_id) {
  if (result == nullptr) return;
  *result = CheckResult{};
  // The bitset program does not tell which parameter set its bits; only the per-script
  // fallback below can name one.
  vesk_reset_matched_param();
  // Stays 0 when there is no entry or a rule fired, so the fallback branch below runs only with an
  // entry and no rule.
  uint64_t word0 = 0;
  const PdRule *rule = nullptr;
  if (entry != nullptr) {
    uint64_t start = 0;
    vesk_counter_saver_savetimer(&start);
    rule = match_rules(entry, text, length, min_level, group_id, &word0);
    // The category is taken as a signed byte: 'a' (97) gives counter 497, while 0xFF is -1 and
    // gives 399 through unsigned wraparound.
    vesk_counter_saver_add_rule(
        PD_COUNTER_ENTRY_BASE + static_cast<uint32_t>(static_cast<signed char>(entry->category)), start);
  }
  if (rule != nullptr) {
    // The flag mask can be applied to a rule's word because condition bits use the same positions
    // as the flags: PD_FLAG_MAIL is 0x800 and PD_BIT_MAIL is bit 11.
    if (pd_rule_word(rule, 0) & PD_FLAGS_NEED_ARGS) vesk_queue_buffer_uppercase_last();
    fill_from_pd_rule(result, rule);
  } else if (has_bit(word0, PD_BIT_SCRIPT_FALLBACK)) {
    if (const Rule *script_rule = vesk_script_default_recognizer(vesk_pd_text_at(entry->name), text, length))
      vesk_check_result_from_rule(result, script_rule);
  }
  // Runs for each outcome with a non-null result, including a missing entry or no detection.
  vesk_check_result_finish(result, log);
}

int vesk_pd_database_check_rinit(CheckResult *result, int32_t min_level, int32_t group_id, const char *text,
                                 size_t length) {
  const PdHeader *header = vesk_pd_header();
  // 0 means that no database is mapped. Once one is, the result is 1 whether or not a rule fired
  // or a start entry exists; a detection shows only in result.
  if (header == nullptr) return 0;
  if (result != nullptr) *result = CheckResult{};
  const PdEntry *entry = vesk_pd_entry_at(header->start_entry);
  if (entry == nullptr) return 1;
  uint64_t start = 0;
  vesk_counter_saver_savetimer(&start);
  // No word 0 is requested because this check has no per-script fallback.
  const PdRule *rule = match_rules(entry, text, length, min_level, group_id, nullptr);
  vesk_counter_saver_add_rule(PD_COUNTER_START_ENTRY, start);
  if (rule != nullptr && result != nullptr) fill_from_pd_rule(result, rule);
  return 1;
}

int vesk_pd_database_is_args_requirde(const PdEntry *entry) {
  return entry != nullptr && (entry->flags & PD_FLAGS_NEED_ARGS) != 0 ? 1 : 0;
}

int vesk_pd_database_is_write_log(const PdEntry *entry) {
  return entry != nullptr && (entry->flags & PD_FLAG_WRITE_LOG) != 0 ? 1 : 0;
}

// Writes three bytes without a terminator. The last is 48, 64 or 80: flags 0 give '0', flags 0x8
// (params only) give '@', and flags 0x9 (params and log) give 'P'. It counts the two properties,
// so log alone also gives '@'.
void vesk_pd_database_make_info(const PdEntry *entry, char *output) {
  if (entry == nullptr || output == nullptr) return;
  output[0] = static_cast<char>(entry->category);
  output[1] = entry->flags != 0 ? 'd' : '0';
  output[2] =
      static_cast<char>(16 * (3 + vesk_pd_database_is_args_requirde(entry) + vesk_pd_database_is_write_log(entry)));
}

}  // extern "C"
