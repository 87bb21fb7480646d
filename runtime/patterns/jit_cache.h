#pragma once
// The process's JIT-compiled forms of the stored patterns.
//
// PCRE's JIT cannot run a pattern under PCRE_ANCHORED or PCRE_NO_START_OPTIMIZE given at
// match time, and those are the options the stored patterns run with. So the first time a
// stored pattern is run after an attach, its stored text is compiled once more, anchored
// at compile time when it runs anchored, and that compile is JIT-compiled. One compile per
// distinct text and options (plus how it is run), whichever stored copy asks first: the
// storage's and the per-script files' copies share it. Entries stay until
// vesk_jit_cache_release (at vesk_free_global_copy).
//
// The JIT only ever rules a match out. A JIT match, and any failure of the JIT (its match
// limit, which it counts differently, or its stack), sends the call to the interpreter
// with the stored pattern as before, so every verdict stays the interpreter's. A pattern
// the cache does not take (no text, a text that does not give the stored bytes, one of the
// constructs below, a failed JIT compile, the memory limit) is left to the interpreter.
//
// Stored copies are found again by address, in tables that only hold addresses of blocks
// whose lifetime the cache knows: the attached storage region (until the release), the
// per-script rule files open now (until vesk_jit_cache_forget_script_rules, at their
// reset), the mapped version-2 database (until vesk_jit_cache_forget_database) and blocks
// whose owner forgets them itself (vesk_jit_cache_forget_block). An address anywhere else
// is never cached.
#include <cstddef>
#include <cstdint>

// How the interpreter runs a stored pattern: anchored at offset 0, or a match anywhere.
// Both with PCRE_NO_START_OPTIMIZE.
enum class PatternRun : unsigned char { anchored, anywhere };

struct JitPattern;
class SubjectChars;

// The JIT form of the stored pattern whose compiled block is at code and whose stored text
// is text (either may be null), or null when the interpreter must run it.
const JitPattern *vesk_jit_for_stored(const unsigned char *code, const char *text, PatternRun run);

// The JIT form of a compiled block that comes without its text (the version-2 database's
// confirmations, the exclude pattern), run by the interpreter with exec_options; or null.
// Such a block is studied as it is, so only when its own compile options already hold
// exec_options: PCRE then assumes them at match time and JIT and interpreter run the same
// program. The block must lie in the mapped version-2 database, or its owner calls
// vesk_jit_cache_forget_block before it frees it.
const JitPattern *vesk_jit_for_compiled(const unsigned char *code, int exec_options);

// True when the pattern cannot match the subject (so the interpreter would find no match
// either): the subject lacks a character that PCRE records as part of every match, or the
// JIT finds no match. False when the interpreter has to decide.
bool vesk_jit_rules_out(const JitPattern *pattern, const char *subject, int length);

// A caller's own record of a stored copy's JIT form, for a caller that runs the same copies
// call after call and keeps a record beside each (the check chain's index): it spares the
// look-up by address. Empty until a run fills it, and empty again after a release of the
// cache. Only copies in the attached storage are recorded.
struct JitRef {
  const JitPattern *pattern = nullptr;  // null: the interpreter runs the copy
  uint32_t generation = 0;              // the cache's when filled; 0: empty
  unsigned char needed_count = 0;
  unsigned char needed[2] = {};
};

// vesk_jit_rules_out for the JIT form of a stored pattern (vesk_jit_for_stored); false
// when there is none. The hot path of the check chain: ref (may be null) is the caller's
// record of this copy, chars (may be null) the summary of this subject.
bool vesk_jit_rules_out_stored(const unsigned char *code, const char *text, PatternRun run, const char *subject,
                               int length, JitRef *ref = nullptr, SubjectChars *chars = nullptr);

// Whether a pattern text with these compile options may be compiled for the JIT at all:
// false for the constructs whose meaning depends on where the anchoring and the start-up
// optimisations are decided (callouts, backtracking control verbs and the other "(*"
// items, \G) and for options the JIT's fast path cannot honour (automatic callouts,
// UTF-8: the fast path does not check the subject's encoding).
bool vesk_jit_text_eligible(const char *text, unsigned long options);

// Forget stored addresses (the compiled entries stay): those of the per-script rule files,
// those of the version-2 database, or one block.
void vesk_jit_cache_forget_script_rules();
void vesk_jit_cache_forget_database();
void vesk_jit_cache_forget_block(const void *code);

// Releases every entry, every address and the JIT stack.
void vesk_jit_cache_release();
