#pragma once
// Compiled patterns of the rule records, and the encodings of a rule's action and target
// words, shared by the rule readers and their verifiers. The record layouts themselves
// (Rule, RuleRe, FpIndex) are in the stored-layout folder and come with this header.
//
// Stored pattern blocks:
//   code block  - a byte copy of the compiled pattern; it holds no pointers and is valid at
//                 any address.
//   study block - a byte copy of the first study-size bytes of the pcre_extra record that
//                 pcre_study returned (starting at its flags word, where only
//                 PCRE_EXTRA_STUDY_DATA is set), not of the study data it points to. It is
//                 only ever handed to pcre_exec together with PCRE_ANCHORED and
//                 PCRE_NO_START_OPTIMIZE, under which the study-data pointer inside it is
//                 never followed.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "rule_records.h"
#include "rules_vocabulary.h"

// One pattern text compiled (options 0, default tables) and studied without JIT, once per
// process: every reader of every build asks for its patterns here, and a text asked for
// again gets the blocks of its first compile. The stored bytes are those of a fresh
// compile (the compiled pattern and the study head hold no addresses of this process).
struct StudiedPattern {
  bool compiled = false;             // compiled and studied without an error
  std::vector<unsigned char> code;   // the compiled pattern, PCRE_INFO_SIZE bytes
  uint64_t study_size = 0;           // PCRE_INFO_STUDYSIZE
  std::vector<unsigned char> study;  // the stored study block (vesk_store_study_head), empty
                                     // when the study recorded nothing to store
};

// The pattern's blocks. The reference is good until the next call: the process-wide cache
// of compiled patterns starts over once it holds more than VESK_STUDIED_PATTERNS_MAX bytes.
const StudiedPattern &vesk_studied_pattern(const char *pattern);
inline constexpr std::size_t VESK_STUDIED_PATTERNS_MAX = std::size_t{64} << 20;

// The pattern's blocks (vesk_studied_pattern) copied to the heap (owned by the caller,
// released with free()). Returns 1 when the pattern compiled, -1 otherwise. The out values
// are always written: null and 0 unless a block was made. Prints nothing.
int compile_pcre(const char *pattern, unsigned char **code, uint64_t *code_size, unsigned char **study,
                 uint64_t *study_size);

// The blocks of one compiled pattern, for filling records without taking the address of
// a packed field.
struct CompiledPattern {
  int32_t status;  // 1 compiled, -1 failed
  unsigned char *code;
  uint64_t code_size;
  unsigned char *study;
  uint64_t study_size;
};
CompiledPattern vesk_compile_pattern(const char *pattern);

// Fills a stored study block (study_size bytes at destination, any alignment) from the
// study record that pcre_study returned: the record's flags word as it is, every later byte
// zero. Those later bytes are this process's address of the study data and fields that
// pcre_study leaves unset; nothing reads them under the options stored blocks are run
// with, and copying them would put heap addresses and stale heap bytes into the image and
// make two builds of the same sources differ where the image writer expects equal bytes.
void vesk_store_study_head(void *destination, const void *extra, std::size_t study_size);

// Runs a stored detection (code block and study block, either possibly unaligned) against
// subject the way every reader of stored detections does: brought to host byte order, then
// pcre_exec anchored at offset 0 with PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE and an output
// vector of 30 integers. Returns pcre_exec's result: above 0 means a match. A null code
// block gives PCRE_ERROR_NULL.
int vesk_exec_stored_pattern(unsigned char *code, unsigned char *study, const char *subject, std::size_t length);

// The action code of an "action" value: searched case-sensitively anywhere in the text for
// the words of RULE_ACTION_WORDS in their order; none of them gives RULE_ACTION_NO_ACTION.
int32_t vesk_rule_action_of(const char *value);

// The bit of one trimmed "target" item, 0 for a word that is not in the table.
uint32_t vesk_rule_target_bit(const char *item);
// The target bits of a whole "target" list value; -1 when memory for splitting ran out.
int64_t vesk_rule_target_of(const char *value);
