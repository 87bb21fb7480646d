#pragma once
// Which bytes a subject holds, for the JIT cache's look for the characters every match of a
// pattern holds (jit_cache.h). One call of the check chain tries many patterns on the same
// few subjects (its history text, its parameters), and each pattern would otherwise scan
// the subject for its characters; a subject asked about more than once is summed up in one
// pass instead, and every later question is a table look-up.
//
// The answers are those of a scan: an ASCII letter is held when either of its cases is, any
// other byte when that byte is. A summary belongs to one subject, whose bytes must stay as
// they were until reset(), except that an ASCII letter may change its case (the check chain
// upper-cases the first character of its text during a walk).
#include <cstddef>
#include <cstring>

class SubjectChars {
 public:
  // Written before it is read, so not cleared here: a call makes one for its text.
  SubjectChars() {}

  // Forgets the subject; the next question starts over.
  void reset() {
    asks_ = 0;
    made_ = false;
  }

  // Whether subject (length bytes) holds c, or for an ASCII letter its other case.
  bool holds(const char *subject, std::size_t length, unsigned char c) {
    if (!made_) {
      // The first question scans: a subject asked about once (one rule with a pattern for
      // it, or a long one) costs no more than before.
      if (asks_ == 0) {
        asks_ = 1;
        return scan(subject, length, c);
      }
      make(subject, length);
    }
    if (!is_letter(c)) return seen_[c] != 0;
    return (seen_[c | 0x20] | seen_[c & ~0x20]) != 0;
  }

  // The scan that the summary stands for (also for callers without one).
  static bool scan(const char *subject, std::size_t length, unsigned char c) {
    const auto *s = reinterpret_cast<const unsigned char *>(subject);
    if (!is_letter(c)) return std::memchr(s, c, length) != nullptr;
    const unsigned char folded = c | 0x20;
    // The texts of a call are mostly short, and there one pass beats two calls of memchr.
    constexpr std::size_t SHORT = 64;
    if (length > SHORT)
      return std::memchr(s, folded, length) != nullptr || std::memchr(s, folded & ~0x20, length) != nullptr;
    for (std::size_t i = 0; i < length; ++i)
      if ((s[i] | 0x20) == folded) return true;
    return false;
  }

 private:
  static bool is_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

  void make(const char *subject, std::size_t length) {
    std::memset(seen_, 0, sizeof seen_);
    const auto *s = reinterpret_cast<const unsigned char *>(subject);
    // One store a byte and no dependence between them: a kilobyte parameter takes well
    // under a microsecond.
    for (std::size_t i = 0; i < length; ++i) seen_[s[i]] = 1;
    made_ = true;
  }

  unsigned char asks_ = 0;
  bool made_ = false;
  unsigned char seen_[256];
};
