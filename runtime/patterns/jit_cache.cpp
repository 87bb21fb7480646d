// JIT cache of the stored patterns. The hot path is one probe of an address table (or the
// caller's own record of the copy), a look for the characters every match holds and, when
// the subject has them, one call of the JIT's fast path; everything else (finding the entry
// by text, compiling, comparing the stored bytes) happens once per stored copy and lifetime
// of its block.
#include "jit_cache.h"

#include <pcre.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "attach.h"
#include "brp_alloc.h"
#include "pattern_db.h"
#include "script_rules.h"
#include "str_map.h"
#include "subject_chars.h"
#include "unaligned.h"
#include "vesk_runtime.h"

struct JitPattern {
  pcre *code = nullptr;         // this process's compile (or copy) of the pattern
  pcre_extra *extra = nullptr;  // its JIT study; null: the interpreter runs the pattern
  std::string reference;        // text entries: the bytes a stored copy must hold
  std::size_t bytes = 0;        // what the entry counts against the limit
  // Characters that every match holds (PCRE_INFO_FIRSTCHARACTER, PCRE_INFO_REQUIREDCHAR),
  // in either case: a subject without one of them is ruled out before the machine code,
  // which a walk over many rules would otherwise have to fetch for each of them.
  unsigned char needed[2] = {};
  unsigned char needed_count = 0;

  JitPattern() = default;
  JitPattern(const JitPattern &) = delete;
  JitPattern &operator=(const JitPattern &) = delete;
  ~JitPattern() {
    if (extra != nullptr) pcre_free_study(extra);
    if (code != nullptr) pcre_free(code);
  }
};

namespace {

// The JIT stack: PCRE's guidance is that 512 KiB to 1 MiB is more than any pattern needs;
// a pattern that needs more still gets the interpreter.
constexpr int STACK_START = 32 * 1024;
constexpr int STACK_MAX = 1024 * 1024;

// Rough heap cost of one map node and of one remembered address, for the limit.
constexpr std::size_t NODE_BYTES = 64;

// One remembered stored copy: its block address, how it is run, and its entry (null: the
// interpreter runs it), with a copy of the entry's needed characters, so that a walk over
// many rules rules most of them out from its table alone.
struct Slot {
  const void *address = nullptr;
  const JitPattern *pattern = nullptr;
  unsigned run = 0;
  unsigned char needed_count = 0;
  unsigned char needed[2] = {};
};
static_assert(sizeof(Slot) == 24);

Slot slot_for(const void *address, unsigned run, const JitPattern *pattern);

// Open addressing with linear probing, at most half full; cleared only as a whole.
class AddressTable {
 public:
  const Slot *find(const void *address, unsigned run) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = home(address, run);; i = (i + 1) & mask_) {
      const Slot &s = slots_[i];
      if (s.address == nullptr) return nullptr;
      if (s.address == address && s.run == run) return &s;
    }
  }
  // Grows first when needed; bytes_delta receives the table's growth in bytes.
  void insert(const Slot &slot, std::size_t *bytes_delta) {
    *bytes_delta = 0;
    if (2 * (used_ + 1) > slots_.size()) grow(bytes_delta);
    for (std::size_t i = home(slot.address, slot.run);; i = (i + 1) & mask_) {
      if (slots_[i].address == nullptr) {
        slots_[i] = slot;
        ++used_;
        return;
      }
    }
  }
  void clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    used_ = 0;
    mask_ = 0;
  }
  std::size_t used() const { return used_; }
  std::size_t bytes() const { return slots_.size() * sizeof(Slot); }

 private:
  std::size_t home(const void *address, unsigned run) const {
    const uint64_t key = reinterpret_cast<uintptr_t>(address) * 2 + run;
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 17) & mask_;
  }
  void grow(std::size_t *bytes_delta) {
    std::vector<Slot> old = std::move(slots_);
    const std::size_t before = old.size() * sizeof(Slot);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    used_ = 0;
    for (const Slot &s : old)
      if (s.address != nullptr) {
        std::size_t ignored = 0;
        insert(s, &ignored);
      }
    *bytes_delta = slots_.size() * sizeof(Slot) - before;
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  std::size_t mask_ = 0;
};

struct Cache {
  uint32_t generation = 1;  // one more at every release: the callers' JitRefs of before are empty
  std::size_t limit = VESK_JIT_CACHE_DEFAULT_LIMIT;
  std::size_t bytes = 0;  // entries and address tables
  bool full = false;
  std::unordered_map<std::string, std::unique_ptr<JitPattern>> entries;
  uint32_t jit_entries = 0;
  AddressTable storage;     // the attached storage region
  AddressTable scripts;     // the per-script rule files open now
  AddressTable database;    // the mapped version-2 database
  std::vector<Slot> owned;  // blocks whose owner forgets them
  pcre_jit_stack *stack = nullptr;
  bool stack_failed = false;
};

Cache g_cache;

bool inside(const void *block, std::size_t size, const void *base, uint64_t base_size) {
  if (base == nullptr || base_size == 0) return false;
  const auto p = reinterpret_cast<uintptr_t>(block), b = reinterpret_cast<uintptr_t>(base);
  return p >= b && size <= base_size && p - b <= base_size - size;
}

bool in_storage(const void *block, std::size_t size) {
  const void *region = vesk_attached_region();
  return region != nullptr && inside(block, size, region, brp_get_region_size(region));
}

bool in_script_rules(const void *block, std::size_t size) {
  const MapRecord *files = vesk_script_rules_cache();
  MapIter it = map_iter_();
  while (map_next_(files, &it) != nullptr) {
    const auto value = vesk::load<uintptr_t>(map_value_(&it));
    if (value == VESK_NO_SCRIPT_RULES || value == 0) continue;
    const void *region = reinterpret_cast<const ScriptRulesEntry *>(value)->region;
    if (region != nullptr && inside(block, size, region, brp_get_region_size(region))) return true;
  }
  return false;
}

bool in_database(const void *block, std::size_t size) {
  return inside(block, size, vesk_pd_database_base(), vesk_pd_database_size());
}

// The size and compile options a compiled block declares, or false when PCRE does not take
// it for one.
bool block_info(const unsigned char *code, std::size_t *size, unsigned long *options) {
  const auto *re = reinterpret_cast<const pcre *>(code);
  return pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, size) == 0 &&
         pcre_fullinfo(re, nullptr, PCRE_INFO_OPTIONS, options) == 0 && *size > 0;
}

pcre_jit_stack *jit_stack() {
  if (g_cache.stack == nullptr && !g_cache.stack_failed) {
    g_cache.stack = pcre_jit_stack_alloc(STACK_START, STACK_MAX);
    g_cache.stack_failed = g_cache.stack == nullptr;
  }
  return g_cache.stack;
}

// JIT-studies code (owned by the entry from here on); false leaves the entry to the
// interpreter.
bool study_for_jit(JitPattern &entry, pcre *code) {
  entry.code = code;
  if (jit_stack() == nullptr) return false;
  const char *error = nullptr;
  pcre_extra *extra = pcre_study(code, PCRE_STUDY_JIT_COMPILE, &error);
  int jit = 0;
  if (extra == nullptr || pcre_fullinfo(code, extra, PCRE_INFO_JIT, &jit) != 0 || jit != 1) {
    if (extra != nullptr) pcre_free_study(extra);
    return false;
  }
  entry.extra = extra;
  return true;
}

// The character of a flags / value pair of pcre_fullinfo, when PCRE records one (flags 1)
// and it is ASCII. PCRE records it for caseless parts too, in one case: it is looked for in
// both (the library's own tables pair the ASCII letters only).
void note_needed(JitPattern &entry, int flags_what, int value_what) {
  int flags = 0;
  uint32_t value = 0;
  if (pcre_fullinfo(entry.code, entry.extra, flags_what, &flags) != 0 || flags != 1 ||
      pcre_fullinfo(entry.code, entry.extra, value_what, &value) != 0 || value > 0x7f)
    return;
  entry.needed[entry.needed_count++] = static_cast<unsigned char>(value);
}

Slot slot_for(const void *address, unsigned run, const JitPattern *pattern) {
  Slot slot{address, pattern, run, 0, {}};
  if (pattern != nullptr) {
    slot.needed_count = pattern->needed_count;
    std::memcpy(slot.needed, pattern->needed, sizeof slot.needed);
  }
  return slot;
}

// Whether the subject lacks one of the needed characters (in either case for a letter).
bool lacks_needed(const unsigned char *needed, unsigned count, const char *subject, int length, SubjectChars *chars) {
  const auto n = static_cast<std::size_t>(length);
  for (unsigned i = 0; i < count; ++i)
    if (!(chars ? chars->holds(subject, n, needed[i]) : SubjectChars::scan(subject, n, needed[i]))) return true;
  return false;
}

bool jit_finds_none(const JitPattern *pattern, const char *subject, int length) {
  return pcre_jit_exec(pattern->code, pattern->extra, subject, length, 0, 0, nullptr, 0, g_cache.stack) ==
         PCRE_ERROR_NOMATCH;
}

std::size_t entry_bytes(const std::string &key, const JitPattern &entry) {
  std::size_t total = sizeof(JitPattern) + NODE_BYTES + key.size() + entry.reference.size();
  std::size_t n = 0;
  if (entry.code != nullptr && pcre_fullinfo(entry.code, nullptr, PCRE_INFO_SIZE, &n) == 0) total += n;
  if (entry.extra != nullptr) {
    if (pcre_fullinfo(entry.code, entry.extra, PCRE_INFO_STUDYSIZE, &n) == 0) total += n + sizeof(pcre_extra);
    if (pcre_fullinfo(entry.code, entry.extra, PCRE_INFO_JITSIZE, &n) == 0) total += n;
  }
  return total;
}

// A text entry: the stored text compiled as it was built (the bytes every stored copy
// must equal), and once more for the JIT, anchored at compile time when it is run anchored.
//
// The JIT compile leaves PCRE's start-up optimisations on, although the interpreter runs
// without them: they only skip match attempts that cannot succeed, and what pcreapi names
// them changing ("(*COMMIT) ... is not considered until after a suitable starting point",
// callouts and (*MARK) skipped) needs the items that an eligible text has none of. The
// other direction, a JIT match where the interpreter finds none, is the interpreter's to
// decide anyway.
void compile_text(JitPattern &entry, const char *text, unsigned long options, PatternRun run) {
  if (!vesk_jit_text_eligible(text, options)) return;
  const char *error = nullptr;
  int offset = 0;
  const int built_with = static_cast<int>(options);
  if (pcre *reference = pcre_compile(text, built_with, &error, &offset, nullptr)) {
    std::size_t size = 0;
    if (pcre_fullinfo(reference, nullptr, PCRE_INFO_SIZE, &size) == 0)
      entry.reference.assign(reinterpret_cast<const char *>(reference), size);
    pcre_free(reference);
  }
  if (entry.reference.empty()) return;
  const int run_with = built_with | (run == PatternRun::anchored ? PCRE_ANCHORED : 0);
  pcre *code = pcre_compile(text, run_with, &error, &offset, nullptr);
  if (code == nullptr || !study_for_jit(entry, code)) return;
  note_needed(entry, PCRE_INFO_FIRSTCHARACTERFLAGS, PCRE_INFO_FIRSTCHARACTER);
  note_needed(entry, PCRE_INFO_REQUIREDCHARFLAGS, PCRE_INFO_REQUIREDCHAR);
}

// A block without text: a private copy of it, studied as it is. A block that names
// character tables of its own (an address of the process that compiled it) is left to the
// interpreter, which is told what to do with them: the copy would get the library's.
void copy_block(JitPattern &entry, const unsigned char *code, std::size_t size, unsigned long options,
                int exec_options) {
  const auto needed = static_cast<unsigned long>(exec_options);
  if ((options & needed) != needed || (options & (PCRE_AUTO_CALLOUT | PCRE_UTF8)) != 0) return;
  auto *copy = static_cast<pcre *>(pcre_malloc(size));
  if (copy == nullptr) return;
  std::memcpy(static_cast<void *>(copy), code, size);
  if (pcre_pattern_to_host_byte_order(copy, nullptr, nullptr) != 0 || std::memcmp(copy, code, size) != 0) {
    pcre_free(copy);
    return;
  }
  study_for_jit(entry, copy);
}

// The entry of key, made with make when it is new; null when it does not fit.
template <class Make>
JitPattern *entry_for(const std::string &key, Make make) {
  if (auto it = g_cache.entries.find(key); it != g_cache.entries.end()) return it->second.get();
  auto entry = std::make_unique<JitPattern>();
  make(*entry);
  entry->bytes = entry_bytes(key, *entry);
  if (g_cache.bytes + entry->bytes > g_cache.limit) {
    g_cache.full = true;
    return nullptr;
  }
  JitPattern *p = entry.get();
  g_cache.entries.emplace(key, std::move(entry));
  g_cache.bytes += p->bytes;
  if (p->extra != nullptr) ++g_cache.jit_entries;
  return p;
}

const JitPattern *remember(AddressTable &table, const void *address, PatternRun run, const JitPattern *pattern) {
  std::size_t grown = 0;
  table.insert(slot_for(address, static_cast<unsigned>(run), pattern), &grown);
  g_cache.bytes += grown;
  return pattern;
}

std::string key_of(char kind, const void *options, std::size_t options_size, const void *body, std::size_t size) {
  std::string key(1, kind);
  key.append(static_cast<const char *>(options), options_size);
  key.append(static_cast<const char *>(body), size);
  return key;
}

bool usable(const JitPattern *p) { return p != nullptr && p->extra != nullptr; }

const JitPattern *resolve_stored(const unsigned char *code, const char *text, PatternRun run) {
  if (g_cache.full || g_cache.bytes >= g_cache.limit) return nullptr;
  std::size_t size = 0;
  unsigned long options = 0;
  if (!block_info(code, &size, &options)) return nullptr;
  AddressTable *table = in_storage(code, size)        ? &g_cache.storage
                        : in_script_rules(code, size) ? &g_cache.scripts
                                                      : nullptr;
  if (table == nullptr) return nullptr;
  if (text == nullptr) return remember(*table, code, run, nullptr);
  const std::string key =
      key_of(run == PatternRun::anchored ? 'a' : 'w', &options, sizeof options, text, std::strlen(text));
  const JitPattern *entry = entry_for(key, [&](JitPattern &e) { compile_text(e, text, options, run); });
  if (entry == nullptr) return nullptr;
  const bool same_bytes = entry->reference.size() == size && std::memcmp(entry->reference.data(), code, size) == 0;
  return remember(*table, code, run, same_bytes && usable(entry) ? entry : nullptr);
}

}  // namespace

bool vesk_jit_text_eligible(const char *text, unsigned long options) {
  if (text == nullptr || (options & (PCRE_AUTO_CALLOUT | PCRE_UTF8)) != 0) return false;
  // A plain search: an escaped or class-bound "(*" only costs the JIT, never a verdict.
  const std::string_view t(text);
  return t.find("(*") == std::string_view::npos && t.find("(?C") == std::string_view::npos &&
         t.find("\\G") == std::string_view::npos;
}

const JitPattern *vesk_jit_for_stored(const unsigned char *code, const char *text, PatternRun run) {
  if (code == nullptr || g_cache.limit == 0) return nullptr;
  const auto r = static_cast<unsigned>(run);
  if (const Slot *s = g_cache.storage.find(code, r)) return s->pattern;
  if (const Slot *s = g_cache.scripts.find(code, r)) return s->pattern;
  try {
    return resolve_stored(code, text, run);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

const JitPattern *vesk_jit_for_compiled(const unsigned char *code, int exec_options) {
  if (code == nullptr || g_cache.limit == 0) return nullptr;
  const auto r = static_cast<unsigned>(exec_options);
  if (const Slot *s = g_cache.database.find(code, r)) return s->pattern;
  for (const Slot &s : g_cache.owned)
    if (s.address == code && s.run == r) return s.pattern;
  if (g_cache.full || g_cache.bytes >= g_cache.limit) return nullptr;
  try {
    std::size_t size = 0;
    unsigned long options = 0;
    if (!block_info(code, &size, &options)) return nullptr;
    const std::string key = key_of('c', &exec_options, sizeof exec_options, code, size);
    const JitPattern *entry = entry_for(key, [&](JitPattern &e) { copy_block(e, code, size, options, exec_options); });
    if (entry == nullptr) return nullptr;
    const JitPattern *pattern = usable(entry) ? entry : nullptr;
    if (in_database(code, size)) {
      std::size_t grown = 0;
      g_cache.database.insert(slot_for(code, r, pattern), &grown);
      g_cache.bytes += grown;
    } else {
      g_cache.owned.push_back(slot_for(code, r, pattern));
      g_cache.bytes += sizeof(Slot);
    }
    return pattern;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

bool vesk_jit_rules_out(const JitPattern *pattern, const char *subject, int length) {
  return lacks_needed(pattern->needed, pattern->needed_count, subject, length, nullptr) ||
         jit_finds_none(pattern, subject, length);
}

bool vesk_jit_rules_out_stored(const unsigned char *code, const char *text, PatternRun run, const char *subject,
                               int length, JitRef *ref, SubjectChars *chars) {
  if (code == nullptr || g_cache.limit == 0) return false;
  if (ref == nullptr || ref->generation != g_cache.generation) {
    const auto r = static_cast<unsigned>(run);
    const Slot *slot = g_cache.storage.find(code, r);
    if (slot != nullptr && ref != nullptr) {
      // A slot of the storage's table stays as it is until the release.
      *ref = JitRef{slot->pattern, g_cache.generation, slot->needed_count, {slot->needed[0], slot->needed[1]}};
    } else {
      if (slot == nullptr) slot = g_cache.scripts.find(code, r);
      if (slot == nullptr) {
        const JitPattern *pattern = vesk_jit_for_stored(code, text, run);
        return pattern != nullptr && vesk_jit_rules_out(pattern, subject, length);
      }
      return slot->pattern != nullptr && (lacks_needed(slot->needed, slot->needed_count, subject, length, chars) ||
                                          jit_finds_none(slot->pattern, subject, length));
    }
  }
  return ref->pattern != nullptr && (lacks_needed(ref->needed, ref->needed_count, subject, length, chars) ||
                                     jit_finds_none(ref->pattern, subject, length));
}

void vesk_jit_cache_forget_script_rules() {
  g_cache.bytes -= g_cache.scripts.bytes();
  g_cache.scripts.clear();
}

void vesk_jit_cache_forget_database() {
  g_cache.bytes -= g_cache.database.bytes();
  g_cache.database.clear();
}

void vesk_jit_cache_forget_block(const void *code) {
  auto &owned = g_cache.owned;
  for (std::size_t i = 0; i < owned.size();)
    if (owned[i].address == code) {
      owned[i] = owned.back();
      owned.pop_back();
      g_cache.bytes -= sizeof(Slot);
    } else {
      ++i;
    }
}

void vesk_jit_cache_release() {
  if (g_cache.stack != nullptr) pcre_jit_stack_free(g_cache.stack);
  Cache fresh;
  fresh.limit = g_cache.limit;
  fresh.generation = g_cache.generation + 1;
  g_cache = std::move(fresh);
}

extern "C" {

void vesk_set_jit_cache_limit(size_t bytes) {
  g_cache.limit = bytes;
  g_cache.full = false;
}

size_t vesk_get_jit_cache_limit(void) { return g_cache.limit; }

void vesk_get_jit_cache_stats(VeskJitCacheStats *stats) {
  if (stats == nullptr) return;
  std::memset(stats, 0, sizeof *stats);
  stats->bytes = g_cache.bytes;
  stats->limit = g_cache.limit;
  stats->stack_bytes = g_cache.stack != nullptr ? static_cast<std::size_t>(STACK_MAX) : 0;
  stats->patterns = static_cast<uint32_t>(g_cache.entries.size());
  stats->jit_patterns = g_cache.jit_entries;
  stats->addresses = static_cast<uint32_t>(g_cache.storage.used() + g_cache.scripts.used() + g_cache.database.used() +
                                           g_cache.owned.size());
  stats->full = g_cache.full ? 1 : 0;
}

}  // extern "C"
