#pragma once
// Patterns as the build compiles and runs them, for the linter: compile errors with PCRE's
// own reason, the samples run the way the self-test runs them, and the question whether a
// detection can match a call-history text at all.
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lint {

struct CompileError {
  std::string reason;  // PCRE's message
  int offset;          // in the pattern as given
};

// Compiles pattern with the options of the build (none, default tables); the error when it
// does not compile.
std::optional<CompileError> compile_error(const std::string &pattern);

// A pattern compiled by the reader's own compile: the blocks the build stores, their
// sizes, and samples run the way the self-test and the module run stored detections
// (anchored at the start, without start optimisation).
class StoredPattern {
 public:
  explicit StoredPattern(const std::string &pattern);
  ~StoredPattern();
  StoredPattern(const StoredPattern &) = delete;
  StoredPattern &operator=(const StoredPattern &) = delete;

  bool compiled() const { return status_ > 0; }
  uint64_t code_size() const { return code_size_; }
  uint64_t study_size() const { return study_size_; }
  bool matches(std::string_view sample) const;

 private:
  int32_t status_ = -1;
  unsigned char *code_ = nullptr;
  uint64_t code_size_ = 0;
  unsigned char *study_ = nullptr;
  uint64_t study_size_ = 0;
};

// The characters of history texts: every class code, its other letter case (a matching
// rule marks the current call by upper-casing it) and the separator "|".
class HistoryAlphabet {
 public:
  void add_code(char code);
  bool empty() const { return codes_.empty(); }
  bool holds(unsigned char c) const { return set_.test(c); }
  // "e, E, i, I and |".
  std::string describe() const;
  // A history text of two calls made of the first class codes, e.g. "e|i|".
  std::string example() const;
  // Whether text can be how a history text begins: class codes at even places, "|" at odd.
  bool can_begin(std::string_view text) const;

 private:
  std::bitset<256> set_;
  std::string codes_;
};

// Why a regular expression (as written, before the build anchors it) can never match a
// text made of the alphabet's characters, or nothing when it might. It looks at what every
// match must contain (PCRE's first and required characters, and the start table of the
// study), so a pattern it passes may still never match; one it names never can.
std::optional<std::string> never_matches(const std::string &pattern, const HistoryAlphabet &alphabet);

}  // namespace lint
