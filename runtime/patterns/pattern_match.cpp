// The one place where the runtime runs the pattern library on stored patterns. Every run
// asks the JIT cache first, which may only rule a match out; the interpreter confirms every
// match. It also tells whether a stored code block's header is sound, and whether a block
// was compiled on a host of the other byte order.
#include "pattern_match.h"

#include <pcre.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "jit_cache.h"
#include "unaligned.h"

namespace {

constexpr int OVECTOR_SIZE = 30;

// The fixed header of a compiled pattern of the 8-bit 8.x library: magic number at 0, size
// at 4 (32-bit); name table offset at 34, name entry size at 36, name count at 38 (16-bit).
constexpr uint32_t PCRE_MAGIC = 0x50435245;
constexpr std::size_t PCRE_HEADER_BYTES = 64;

bool matches(const unsigned char *code, const unsigned char *study, const char *text, const char *subject,
             std::size_t length, PatternRun run, MatchAids aids) {
  if (code == nullptr) return false;
  // pcre_exec rejects a null subject even when it is empty.
  if (subject == nullptr) {
    subject = "";
    length = 0;
  }
  const int n = length > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
  // The JIT only rules a match out; a match is the interpreter's to confirm.
  if (vesk_jit_rules_out_stored(code, text, run, subject, n, aids.jit, aids.chars)) return false;
  const int options = run == PatternRun::anchored ? PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE : PCRE_NO_START_OPTIMIZE;
  int ovector[OVECTOR_SIZE];
  return pcre_exec(reinterpret_cast<const pcre *>(code), reinterpret_cast<const pcre_extra *>(study), subject, n, 0,
                   options, ovector, OVECTOR_SIZE) > 0;
}

}  // namespace

bool vesk_stored_match_anchored(const unsigned char *code, const unsigned char *study, const char *text,
                                const char *subject, std::size_t length, MatchAids aids) {
  return matches(code, study, text, subject, length, PatternRun::anchored, aids);
}

bool vesk_stored_match_anywhere(const unsigned char *code, const char *text, const char *subject, std::size_t length,
                                MatchAids aids) {
  return matches(code, nullptr, text, subject, length, PatternRun::anywhere, aids);
}

bool vesk_compiled_pattern_fits(const unsigned char *data, std::size_t size) {
  if (data == nullptr || size < PCRE_HEADER_BYTES) return false;
  const uint32_t magic = vesk::load_at<uint32_t>(data, 0);
  const uint64_t stored = vesk::load_at<uint32_t>(data, 4);
  if (magic != PCRE_MAGIC || stored < PCRE_HEADER_BYTES || stored > size) return false;
  const uint64_t names_at = vesk::load_at<uint16_t>(data, 34);
  const uint64_t code_at = names_at + uint64_t{vesk::load_at<uint16_t>(data, 36)} * vesk::load_at<uint16_t>(data, 38);
  return names_at >= PCRE_HEADER_BYTES && code_at < stored;
}

bool vesk_pattern_needs_retarget(const unsigned char *code) {
  if (code == nullptr) return false;
  // The call itself, on a copy of the fixed header, tells: for an 8-bit pattern it changes
  // nothing but the header (and, with it, a study block of the other byte order).
  alignas(8) unsigned char header[PCRE_HEADER_BYTES];
  std::memcpy(header, code, sizeof header);
  if (pcre_pattern_to_host_byte_order(reinterpret_cast<pcre *>(header), nullptr, nullptr) != 0) return false;
  return std::memcmp(header, code, sizeof header) != 0;
}
