#pragma once
// Stored records of a version-2 pattern database file. The file is produced elsewhere and
// mapped read-only at any address; every reference in it is an unsigned 64-bit offset from
// the start of the file, 0 and all ones meaning "none". All integers are little-endian.
//
// Records sit at whatever offset the producer chose, so they are read only through these
// packed types or vesk::load_at. Variable parts (bitset words, lists of offsets) follow the
// fixed part of a record and are read with vesk::load_at as well.
#include <cstddef>
#include <cstdint>

#include "unaligned.h"

constexpr uint64_t PD_MAGIC = 0x3600360036003600ULL;
constexpr uint64_t PD_VERSION = 0x700;
constexpr uint64_t PD_NONE = ~0ULL;

// 0 and all ones both mean "no reference".
constexpr bool pd_is_none(uint64_t offset) { return offset == 0 || offset == PD_NONE; }

struct VESK_PACKED PdHeader {
  uint64_t magic;
  uint64_t version;
  int32_t signature;
  int32_t word_count;     // W: 64-bit words of every bitset in the file
  uint32_t confirm_base;  // pattern ids at or above it are confirmed by a PCRE pattern
  uint32_t gap0;
  uint64_t initial_bitset;
  uint64_t unused40;
  uint64_t confirm_table;  // offsets of PdConfirm records, index = id - confirm_base
  uint64_t database_list;  // offsets of every Hyperscan database, ended by none
  uint64_t exclude_database;
  uint64_t domain_database;
  uint64_t start_entry;
  uint64_t fopen_entry;
  // uint64_t entries[]: offsets of the other PdEntry records, ended by none
};
static_assert(sizeof(PdHeader) == 96);
static_assert(__builtin_offsetof(PdHeader, magic) == 0);
static_assert(__builtin_offsetof(PdHeader, version) == 8);
static_assert(__builtin_offsetof(PdHeader, signature) == 16);
static_assert(__builtin_offsetof(PdHeader, word_count) == 20);
static_assert(__builtin_offsetof(PdHeader, confirm_base) == 24);
static_assert(__builtin_offsetof(PdHeader, initial_bitset) == 32);
static_assert(__builtin_offsetof(PdHeader, unused40) == 40);
static_assert(__builtin_offsetof(PdHeader, confirm_table) == 48);
static_assert(__builtin_offsetof(PdHeader, database_list) == 56);
static_assert(__builtin_offsetof(PdHeader, exclude_database) == 64);
static_assert(__builtin_offsetof(PdHeader, domain_database) == 72);
static_assert(__builtin_offsetof(PdHeader, start_entry) == 80);
static_assert(__builtin_offsetof(PdHeader, fopen_entry) == 88);
constexpr std::size_t PD_HEADER_ENTRIES_OFFSET = sizeof(PdHeader);

// One per hooked PHP function.
struct VESK_PACKED PdEntry {
  uint64_t name;           // zero-terminated PHP function name
  unsigned char category;  // prefix character of the function, 0 for none
  unsigned char gap0[7];
  uint64_t flags;
  uint64_t text_database;
  uint64_t params_database;
  uint64_t script_database;
  uint64_t first_param_database;
  uint64_t second_param_database;
  // uint64_t exclusions[]: PdExclusion offsets, ended by none; directly after the end
  // mark, uint64_t rules[]: PdRule offsets, ended by none
};
static_assert(sizeof(PdEntry) == 64);
static_assert(__builtin_offsetof(PdEntry, name) == 0);
static_assert(__builtin_offsetof(PdEntry, category) == 8);
static_assert(__builtin_offsetof(PdEntry, flags) == 16);
static_assert(__builtin_offsetof(PdEntry, text_database) == 24);
static_assert(__builtin_offsetof(PdEntry, params_database) == 32);
static_assert(__builtin_offsetof(PdEntry, script_database) == 40);
static_assert(__builtin_offsetof(PdEntry, first_param_database) == 48);
static_assert(__builtin_offsetof(PdEntry, second_param_database) == 56);
constexpr std::size_t PD_ENTRY_LISTS_OFFSET = sizeof(PdEntry);

struct VESK_PACKED PdExclusion {
  uint32_t bit;
  uint32_t gap0;
  // uint64_t mask[W]
};
static_assert(sizeof(PdExclusion) == 8);
static_assert(__builtin_offsetof(PdExclusion, bit) == 0);
constexpr std::size_t PD_EXCLUSION_MASK_OFFSET = sizeof(PdExclusion);

struct VESK_PACKED PdRule {
  uint32_t id;  // also the rules-whitelist key
  int32_t action;
  int32_t level;
  uint32_t gap0;
  uint64_t group;        // PdGroup
  uint64_t description;  // zero-terminated text
  // uint64_t required[W]
};
static_assert(sizeof(PdRule) == 32);
static_assert(__builtin_offsetof(PdRule, id) == 0);
static_assert(__builtin_offsetof(PdRule, action) == 4);
static_assert(__builtin_offsetof(PdRule, level) == 8);
static_assert(__builtin_offsetof(PdRule, group) == 16);
static_assert(__builtin_offsetof(PdRule, description) == 24);
constexpr std::size_t PD_RULE_REQUIRED_OFFSET = sizeof(PdRule);

struct VESK_PACKED PdGroup {
  uint32_t group_id;
  uint32_t app_number;
  uint32_t enabled;
};
static_assert(sizeof(PdGroup) == 12);
static_assert(__builtin_offsetof(PdGroup, group_id) == 0);
static_assert(__builtin_offsetof(PdGroup, app_number) == 4);
static_assert(__builtin_offsetof(PdGroup, enabled) == 8);

struct VESK_PACKED PdConfirm {
  uint32_t bit;
  uint32_t gap0;
  uint64_t study;  // study block: the head of a pcre_extra record
  // the compiled PCRE pattern, in place
};
static_assert(sizeof(PdConfirm) == 16);
static_assert(__builtin_offsetof(PdConfirm, bit) == 0);
static_assert(__builtin_offsetof(PdConfirm, study) == 8);
constexpr std::size_t PD_CONFIRM_PATTERN_OFFSET = sizeof(PdConfirm);

// Records sit at any offset of the mapping. (PdEntry is also declared, incomplete, by the
// public header; the definition here must still be the packed one.)
static_assert(alignof(PdHeader) == 1 && alignof(PdEntry) == 1 && alignof(PdExclusion) == 1 && alignof(PdRule) == 1 &&
              alignof(PdGroup) == 1 && alignof(PdConfirm) == 1);

// Entry flags.
enum PdEntryFlag : uint64_t {
  PD_FLAG_WRITE_LOG = 0x1,
  PD_FLAG_SCAN_TEXT = 0x4,
  PD_FLAG_SCAN_PARAMS = 0x8,
  PD_FLAG_SCAN_SCRIPT = 0x10,
  PD_FLAG_SCAN_FIRST_PARAM = 0x20,
  PD_FLAG_SCAN_SECOND_PARAM = 0x40,
  PD_FLAG_EXCLUDE_ARGS = 0x80,
  PD_FLAG_EXCLUDE_ARGS_ALT = 0x100,
  PD_FLAG_EXCLUDE_SCRIPT = 0x200,
  PD_FLAG_DOMAIN = 0x400,
  PD_FLAG_MAIL = 0x800,
  PD_FLAG_FOPEN_READ = 0x1000,
  PD_FLAG_INCLUSION = 0x2000,
  PD_FLAG_INCLUSION_EXCLUDE = 0x4000,
};
// The entry flags in words, for tools that show an entry.
struct PdFlagWord {
  uint64_t flag;
  const char *word;
};
inline constexpr PdFlagWord PD_FLAG_WORDS[] = {
    {PD_FLAG_WRITE_LOG, "write_log"},
    {PD_FLAG_SCAN_TEXT, "scan_text"},
    {PD_FLAG_SCAN_PARAMS, "scan_params"},
    {PD_FLAG_SCAN_SCRIPT, "scan_script"},
    {PD_FLAG_SCAN_FIRST_PARAM, "scan_first_param"},
    {PD_FLAG_SCAN_SECOND_PARAM, "scan_second_param"},
    {PD_FLAG_EXCLUDE_ARGS, "exclude_params"},
    {PD_FLAG_EXCLUDE_ARGS_ALT, "exclude_params_alt"},
    {PD_FLAG_EXCLUDE_SCRIPT, "exclude_script"},
    {PD_FLAG_DOMAIN, "black_domain"},
    {PD_FLAG_MAIL, "mail"},
    {PD_FLAG_FOPEN_READ, "fopen_not_read_only"},
    {PD_FLAG_INCLUSION, "danger_mark"},
    {PD_FLAG_INCLUSION_EXCLUDE, "danger_mark_or_exclude"},
};

// Flags copied into word 0 of the bitset at the start of a check.
constexpr uint64_t PD_FLAGS_INTO_WORD0 = PD_FLAG_SCAN_TEXT | PD_FLAG_SCAN_PARAMS | PD_FLAG_SCAN_SCRIPT;
// Flags whose conditions read the call's parameters.
constexpr uint64_t PD_FLAGS_NEED_ARGS = 0x7de8;
static_assert(PD_FLAGS_NEED_ARGS == (PD_FLAG_SCAN_PARAMS | PD_FLAG_SCAN_FIRST_PARAM | PD_FLAG_SCAN_SECOND_PARAM |
                                     PD_FLAG_EXCLUDE_ARGS | PD_FLAG_EXCLUDE_ARGS_ALT | PD_FLAG_DOMAIN | PD_FLAG_MAIL |
                                     PD_FLAG_FOPEN_READ | PD_FLAG_INCLUSION | PD_FLAG_INCLUSION_EXCLUDE));

// Condition bits of word 0.
constexpr unsigned PD_BIT_SCRIPT_FALLBACK = 1;  // per-script rules may still be tried
constexpr unsigned PD_BIT_EXCLUDED_ARG = 7;
constexpr unsigned PD_BIT_NO_EXCLUDED_ARG = 8;
constexpr unsigned PD_BIT_SCRIPT_NOT_EXCLUDED = 9;
constexpr unsigned PD_BIT_BLACK_DOMAIN = 10;
constexpr unsigned PD_BIT_MAIL = 11;
constexpr unsigned PD_BIT_NOT_READ_ONLY_FOPEN = 12;
constexpr unsigned PD_BIT_INCLUSION = 13;
constexpr unsigned PD_BIT_INCLUSION_OR_EXCLUDED = 14;

// Counter ids of the timing counters.
constexpr uint32_t PD_COUNTER_ENTRY_BASE = 400;  // + the entry's category as a signed byte
constexpr uint32_t PD_COUNTER_START_ENTRY = 301;
