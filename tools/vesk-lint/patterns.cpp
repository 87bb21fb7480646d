// The linter's view of patterns. Compile errors and samples go through the build's own
// compile and the self-test's way of running, so the linter and the build agree on every
// pattern. Whether a detection can ever match is asked of the compiled pattern (what every
// match begins with or holds) against the characters a call-history text is made of; a
// pattern with no such fact is never reported.
#include "patterns.h"

#include <pcre.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "rule_patterns.h"

namespace lint {

namespace {

std::string shown_char(unsigned char c) {
  if (c >= 0x21 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  if (c == ' ') return "a blank";
  char hex[16];
  std::snprintf(hex, sizeof hex, "byte 0x%02x", c);
  return hex;
}

// A character that a caseless pattern may match in either case.
bool either_case_held(const HistoryAlphabet &alphabet, unsigned char c) {
  return alphabet.holds(c) || alphabet.holds(static_cast<unsigned char>(std::tolower(c))) ||
         alphabet.holds(static_cast<unsigned char>(std::toupper(c)));
}

}  // namespace

std::optional<CompileError> compile_error(const std::string &pattern) {
  const char *error = nullptr;
  int offset = 0;
  pcre *re = pcre_compile(pattern.c_str(), 0, &error, &offset, nullptr);
  if (re != nullptr) {
    pcre_free(re);
    return std::nullopt;
  }
  return CompileError{error ? error : "does not compile", offset};
}

StoredPattern::StoredPattern(const std::string &pattern) {
  const CompiledPattern c = vesk_compile_pattern(pattern.c_str());
  status_ = c.status;
  code_ = c.code;
  code_size_ = c.code_size;
  study_ = c.study;
  study_size_ = c.study_size;
}

StoredPattern::~StoredPattern() {
  std::free(code_);
  std::free(study_);
}

bool StoredPattern::matches(std::string_view sample) const {
  return compiled() && vesk_exec_stored_pattern(code_, study_, sample.data(), sample.size()) > 0;
}

void HistoryAlphabet::add_code(char code) {
  const auto c = static_cast<unsigned char>(code);
  if (set_.test(c)) return;
  codes_.push_back(code);
  set_.set(c);
  set_.set(static_cast<unsigned char>(std::toupper(c)));
  set_.set(static_cast<unsigned char>(std::tolower(c)));
  set_.set('|');
}

std::string HistoryAlphabet::describe() const {
  std::string out;
  for (std::size_t c = 0; c < 256; ++c) {
    if (!set_.test(c) || c == '|') continue;
    out += (out.empty() ? "" : ", ") + std::string(1, static_cast<char>(c));
  }
  return out + " and |";
}

std::string HistoryAlphabet::example() const {
  std::string out;
  for (std::size_t i = 0; i < codes_.size() && i < 2; ++i) out += std::string(1, codes_[i]) + "|";
  return out;
}

bool HistoryAlphabet::can_begin(std::string_view text) const {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (i % 2 == 1 ? c != '|' : (c == '|' || !set_.test(c))) return false;
  }
  return true;
}

std::optional<std::string> never_matches(const std::string &pattern, const HistoryAlphabet &alphabet) {
  // The build anchors the pattern; the analysis wants what any match contains, so it looks
  // at the pattern without its leading "^".
  const std::string body = !pattern.empty() && pattern[0] == '^' ? pattern.substr(1) : pattern;
  const char *error = nullptr;
  int offset = 0;
  pcre *re = pcre_compile(body.c_str(), 0, &error, &offset, nullptr);
  if (re == nullptr) return std::nullopt;
  pcre_extra *extra = pcre_study(re, 0, &error);
  std::optional<std::string> why;

  int first_flags = 0, required_flags = 0, first = 0, required = 0, min_length = -1;
  unsigned char *table = nullptr;
  pcre_fullinfo(re, extra, PCRE_INFO_FIRSTCHARACTERFLAGS, &first_flags);
  pcre_fullinfo(re, extra, PCRE_INFO_FIRSTCHARACTER, &first);
  pcre_fullinfo(re, extra, PCRE_INFO_REQUIREDCHARFLAGS, &required_flags);
  pcre_fullinfo(re, extra, PCRE_INFO_REQUIREDCHAR, &required);
  pcre_fullinfo(re, extra, PCRE_INFO_MINLENGTH, &min_length);
  pcre_fullinfo(re, extra, PCRE_INFO_FIRSTTABLE, &table);

  if (first_flags == 1 && !either_case_held(alphabet, static_cast<unsigned char>(first))) {
    why = "every match begins with " + shown_char(static_cast<unsigned char>(first));
  } else if (required_flags == 1 && !either_case_held(alphabet, static_cast<unsigned char>(required))) {
    why = "every match holds " + shown_char(static_cast<unsigned char>(required));
  } else if (table != nullptr && min_length > 0) {
    bool any = false;
    for (int c = 0; c < 256 && !any; ++c) any = (table[c / 8] & (1u << (c % 8))) != 0 && alphabet.holds(c);
    if (!any) why = std::string("no match can begin with a class code or '|'");
  }
  if (extra != nullptr) pcre_free_study(extra);
  pcre_free(re);
  return why;
}

}  // namespace lint
