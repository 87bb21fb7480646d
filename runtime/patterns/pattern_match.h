#pragma once
// Running the compiled patterns of an attached storage. The stored blocks are byte copies
// at any address: the code block is a compiled pattern, already brought to this process's
// byte order at attach time; the study block is the head of the build's study record.
#include <cstddef>

struct JitRef;
class SubjectChars;

// What a caller that runs the same stored patterns on the same subjects many times keeps to
// spare the JIT cache its look-ups (either may be null): its record of the stored copy
// (jit_cache.h) and the summary of the subject (subject_chars.h). The verdict is the same
// with them and without.
struct MatchAids {
  JitRef *jit = nullptr;
  SubjectChars *chars = nullptr;
};

// A detection, an RCE pattern or a false-positive pattern: anchored at offset 0
// (PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE) with its study block (which may be null), an
// output vector of 30 integers. Under these options the study-data pointer inside the
// stored study block is never followed. False for a null code block. text is the stored
// pattern text (or null): with it the JIT cache may rule a match out first.
bool vesk_stored_match_anchored(const unsigned char *code, const unsigned char *study, const char *text,
                                const char *subject, std::size_t length, MatchAids aids = {});

// A matcher of a rule or its script-extension pattern: a match anywhere, without study
// data (PCRE_NO_START_OPTIMIZE only), same vector. False for a null code block.
bool vesk_stored_match_anywhere(const unsigned char *code, const char *text, const char *subject, std::size_t length,
                                MatchAids aids = {});

// Whether the size bytes at data (any alignment) can be handed to pcre_exec as a compiled
// pattern of this library, as they are: the magic number, a stored size that the bytes
// hold, and the start of the code (behind the name table) inside it. pcre_exec trusts the
// header, so a pattern read from an outside file must pass this before it is run.
bool vesk_compiled_pattern_fits(const unsigned char *data, std::size_t size);

// Whether pcre_pattern_to_host_byte_order(code, study, nullptr) would change the stored
// pattern at code (any alignment): it is in the other byte order, or it names character
// tables other than the library's built-in ones. A pattern in this process's order with the
// built-in tables (a null tables pointer, as every pattern compiled with them is stored) is
// already in the form the call gives; a block the call refuses is not changed by it either.
// False for a null code block.
bool vesk_pattern_needs_retarget(const unsigned char *code);
