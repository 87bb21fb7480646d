/*
 * Runs already compiled PCRE patterns over a subject and reduces the result to yes or no; both
 * entry points answer false for a null pattern and share one call that starts at offset 0.
 */
#include "pattern_match.h"

#include <pcre.h>

#include <climits>

namespace {

// PCRE wants a multiple of three: of 30 ints, 20 hold ten offset pairs and 10 are its workspace.
constexpr int kOvectorSize = 30;

int exec(const unsigned char *code, const unsigned char *study, const char *subject, std::size_t length,
         int options) {
  // pcre_exec rejects a null subject even when it is empty.
  if (subject == nullptr) {
    subject = "";
    length = 0;
  }
  // pcre_exec takes an int length, so a longer subject is cut to its first INT_MAX bytes instead
  // of turning negative.
  const int n = length > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
  int ovector[kOvectorSize];
  return pcre_exec(reinterpret_cast<const pcre *>(code), reinterpret_cast<const pcre_extra *>(study), subject, n, 0,
                   options, ovector, kOvectorSize);
}

}  // namespace

bool vesk_stored_match_anchored(const unsigned char *code, const unsigned char *study, const char *subject,
                                std::size_t length) {
  if (code == nullptr) return false;
  return exec(code, study, subject, length, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE) > 0;
}

bool vesk_stored_match_anywhere(const unsigned char *code, const char *subject, std::size_t length) {
  if (code == nullptr) return false;
  return exec(code, nullptr, subject, length, PCRE_NO_START_OPTIMIZE) > 0;
}
