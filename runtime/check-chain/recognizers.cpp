// Prechecks and targets of the rule match. They run on the hot path for every rule whose
// detection matched, so they work on the stored lengths and fixed buffers only.
#include "recognizers.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "attach.h"
#include "paths.h"
#include "pattern_match.h"
#include "request_context.h"
#include "rev_ordered_set.h"
#include "str_map.h"

namespace {

constexpr std::size_t PATH_SIZE = VESK_PATH_SIZE;

// Parameters longer than this are taken as file names by the file-name checks.
constexpr int32_t MIN_FILE_NAME_PARAM = 4;

// Stops at the first parameter that passes, and a null from vesk_get_params_new ends the walk. It
// leaves g_matched_param alone, so lookups whose hit speaks against a match use this form and not
// any_param_noted.
template <class F>
bool any_param(F &&test) {
  int32_t index = 0, length = 0;
  while (const char *param = vesk_get_params_new(&index, &length))
    if (test(param, static_cast<std::size_t>(length))) return true;
  return false;
}

// The parameter that a positive parameter condition of the rule being matched hit first,
// for the module's log line; -1 until one does.
int32_t g_matched_param = -1;

// The first hit stays: if one condition hits parameter 2 and a later one parameter 0, the value
// remains 2 until it is reset.
void note_matched_param(int32_t index) {
  if (g_matched_param < 0) g_matched_param = index;
}

// any_param for the conditions that hold on a hit, noting the parameter that hit; test
// also gets the parameter's number.
template <class F>
bool any_param_noted(F &&test) {
  int32_t index = 0, length = 0;
  // The call moves index on to the next parameter, so at keeps the number of the one being tested:
  // 0 while index already stands at 1.
  for (int32_t at = 0; const char *param = vesk_get_params_new(&index, &length); at = index) {
    if (test(param, static_cast<std::size_t>(length), at)) {
      note_matched_param(at);
      return true;
    }
  }
  return false;
}

// The length test comes first, so memcmp never reads past the text. An empty prefix hits any text
// even when its pointer is null, while a null prefix with a length fails.
bool has_prefix(const char *text, std::size_t length, const char *prefix, std::size_t prefix_length) {
  if (length < prefix_length) return false;
  if (prefix_length == 0) return true;
  return prefix != nullptr && std::memcmp(text, prefix, prefix_length) == 0;
}

// Follows the same rules as has_prefix, from the other end: for "shell.php" (9) and ".php" (4) the
// comparison starts at offset 5.
bool has_suffix(const char *text, std::size_t length, const char *suffix, std::size_t suffix_length) {
  if (length < suffix_length) return false;
  if (suffix_length == 0) return true;
  return suffix != nullptr && std::memcmp(text + length - suffix_length, suffix, suffix_length) == 0;
}

// Parameter number index against a matcher of kind 1 or 2.
bool matcher_hits(const RuleRe *m, const char *param, std::size_t length, int32_t index, JitRef *jit) {
  if (m->kind == 1) {
    // A length of zero or below becomes an empty prefix, which hits every parameter.
    const std::size_t need = m->len > 0 ? static_cast<std::size_t>(m->len) : 0;
    return has_prefix(param, length, m->text, need);
  }
  // A pattern whose status is not positive hits nothing. index must be the number of this very
  // param, because the character data handed to the matcher is looked up by it.
  return m->status > 0 && vesk_stored_match_anywhere(m->code, m->text, param, length, {jit, vesk_param_chars(index)});
}

// Whether the rule sets a condition; each condition below holds when it is not set.
bool matcher_configured(const RuleRe *m) { return m->kind == 1 || m->kind == 2; }
// These tests serve both the prechecks and vesk_rule_set_conditions. Changing what counts as set
// in one place only would let the index pass over a condition that the precheck still enforces.
bool sets_script_ext(const Rule *rule) { return rule->script_ext_kind == 1 || rule->script_ext_kind == 2; }
bool sets_check_ext(const Rule *rule) { return rule->check_ext != nullptr && rule->check_ext_len != 0; }
bool sets_functions(const Rule *rule) { return rule->has_functions != 0; }
bool sets_danger_files(const Rule *rule) { return rule->has_danger_files != 0; }
bool sets_target(const Rule *rule) { return rule->target != 0; }

// The running script's directory as a base for relative paths: its name up to the last
// "/" ("/" for a name without one).
void script_directory(char *out) {
  const char *script = vesk_get_cur_php_fname();
  const std::size_t length = vesk_get_cur_php_fname_len();
  const std::size_t slash = std::string_view(script, length).rfind('/');
  if (slash == std::string_view::npos) {
    std::memcpy(out, "/", 2);
    return;
  }
  // The slash is kept: "/var/www/index.php" has its last one at 8, so 9 bytes give "/var/www/". A
  // longer directory is cut to leave room for the final zero.
  std::size_t n = slash + 1;
  if (n >= PATH_SIZE) n = PATH_SIZE - 1;
  std::memcpy(out, script, n);
  out[n] = '\0';
}

// The set takes 32-bit lengths, so a longer text is refused before the cast could shorten it.
// Index 0 is a valid hit, hence the test against -1 by sign.
bool in_set_partial(const RevOrderedSet *set, const char *text, std::size_t length) {
  if (length > UINT32_MAX) return false;
  return vesk_rev_ordered_find_partial(set, text, static_cast<uint32_t>(length)) >= 0;
}

bool is_read_only_fopen(const char *function_name) { return vesk_target_wp_core_check_fopen(function_name) != 0; }

bool script_in_exclude_set(const RevOrderedSet *exclude) {
  return vesk_isset_cur_php_fname() && vesk_target_detection_by_map_reverse(vesk_get_cur_php_fname(), exclude);
}

// A port number of the mail heuristic: the leading decimal number of the text.
bool is_mail_port(const char *text) {
  // strtol stops at the first character that is no digit, so "587/x" counts as 587, while text
  // without a leading number gives 0 and is no mail port.
  const long port = std::strtol(text, nullptr, 10);
  return port == 25 || port == 587 || port == 465;
}

const char *param_at(int32_t i, int32_t *length) {
  // The lookup takes the number by address; the copy keeps the caller's value out of its reach.
  int32_t index = i;
  return vesk_get_params_index_new(&index, length);
}

}  // namespace

const RevOrderedSet *vesk_chain_exclude_set() { return vesk_attached_exclude_files(); }

void vesk_reset_matched_param() { g_matched_param = -1; }

void vesk_set_matched_param(int32_t index) { g_matched_param = index; }

extern "C" int32_t vesk_get_matched_param_index(void) { return g_matched_param; }

// A clear bit promises that the matching precheck would return 1 at once. A rule that sets only
// check_ext and a target gives 2 + 128 = 130.
uint32_t vesk_rule_set_conditions(const Rule *rule) {
  uint32_t sets = 0;
  if (sets_script_ext(rule)) sets |= VESK_SETS_SCRIPT_EXT;
  if (sets_check_ext(rule)) sets |= VESK_SETS_CHECK_EXT;
  if (matcher_configured(&rule->check_buf)) sets |= VESK_SETS_CHECK_BUF;
  if (matcher_configured(&rule->file_op_name)) sets |= VESK_SETS_FILE_OP_NAME;
  if (matcher_configured(&rule->file_op_content)) sets |= VESK_SETS_FILE_OP_CONTENT;
  if (sets_functions(rule)) sets |= VESK_SETS_FUNCTIONS;
  if (sets_danger_files(rule)) sets |= VESK_SETS_DANGER_FILES;
  if (sets_target(rule)) sets |= VESK_SETS_TARGET;
  return sets;
}

int vesk_precheck_function_name(const Rule *rule, const char *function_name) {
  if (!sets_functions(rule)) return 1;
  const MapRecord *functions = rule->functions;
  // A rule that has functions but no map fails here, as does a call without a name; both are
  // tested before map_get_ is reached.
  return function_name != nullptr && functions != nullptr && map_get_(functions, function_name) != nullptr;
}

int vesk_precheck_script_ext(const Rule *rule, JitRef *jit) {
  if (!sets_script_ext(rule)) return 1;
  if (rule->script_ext_kind == 1) {
    const char *ext = rule->script_ext;
    const uint64_t ext_length = rule->script_ext_len;
    // Kind 1 with an empty text fails instead of holding; has_suffix alone would accept the empty
    // suffix for every script.
    if (!vesk_isset_cur_php_fname() || ext == nullptr || ext_length == 0) return 0;
    return has_suffix(vesk_get_cur_php_fname(), vesk_get_cur_php_fname_len(), ext, ext_length);
  }
  return rule->script_ext_status > 0 &&
         vesk_stored_match_anywhere(rule->script_ext_code, rule->script_ext, vesk_get_cur_php_fname(),
                                    vesk_get_cur_php_fname_len(), {jit, nullptr});
}

int vesk_precheck_params_ext(const Rule *rule) {
  if (!sets_check_ext(rule)) return 1;
  const char *ext = rule->check_ext;
  const uint64_t ext_length = rule->check_ext_len;
  // The extension is known to be non-null and non-empty here. The comparison is by bytes, so
  // ".PHP" does not satisfy ".php".
  return any_param_noted(
      [&](const char *param, std::size_t length, int32_t) { return has_suffix(param, length, ext, ext_length); });
}

int vesk_precheck_params(uint32_t target, const RuleRe *matcher, JitRef *jit) {
  if (!matcher_configured(matcher)) return 1;
  // With a target, a hit in a later parameter does not count: parameter 0 must exist and match by
  // itself.
  if (target > 0) {
    int32_t length = 0;
    const char *first = param_at(0, &length);
    if (first == nullptr || !matcher_hits(matcher, first, static_cast<std::size_t>(length), 0, jit)) return 0;
    note_matched_param(0);
    return 1;
  }
  return any_param_noted([&](const char *param, std::size_t length, int32_t index) {
    return matcher_hits(matcher, param, length, index, jit);
  });
}

int vesk_precheck_param_fop(const RuleRe *matcher, int32_t index, JitRef *jit) {
  if (!matcher_configured(matcher)) return 1;
  int32_t length = 0;
  const char *param = param_at(index, &length);
  if (param == nullptr || !matcher_hits(matcher, param, static_cast<std::size_t>(length), index, jit)) return 0;
  note_matched_param(index);
  return 1;
}

// Parameters are looked up as passed, without resolving them against the script's directory. A
// four-character ".php" is skipped, since the length must be above 4.
int vesk_fast_bad_syscall_detection_by_map_reverse(const RevOrderedSet *set) {
  if (set == nullptr) return 0;
  return any_param_noted([&](const char *param, std::size_t length, int32_t) {
    return length > MIN_FILE_NAME_PARAM && in_set_partial(set, param, length);
  });
}

int vesk_precheck_susp_file_list(const Rule *rule) {
  if (!sets_danger_files(rule)) return 1;
  return vesk_fast_bad_syscall_detection_by_map_reverse(&rule->danger_files);
}

int vesk_precheck_params_for_inclusion() {
  if (!vesk_is_malware_directory_configured() || !vesk_isset_cur_php_fname()) return 0;
  // The directory can be configured without being open; the descriptor is then -1 and is passed on
  // as it is.
  const int fd = vesk_get_malware_directory_fd();
  const char *script = vesk_get_cur_php_fname();
  return any_param_noted([&](const char *param, std::size_t length, int32_t) {
    return length > 0 && vesk_check_if_file_marked_as_danger(param, script, fd) != 0;
  });
}

int vesk_target_detection_by_map_reverse(const char *path, const RevOrderedSet *set) {
  if (path == nullptr || set == nullptr) return 0;
  char base[PATH_SIZE];
  script_directory(base);
  char resolved[PATH_SIZE];
  // Resolving lets relative names meet entries written as full paths: from "/var/www/",
  // "../lib/a.php" becomes "/var/lib/a.php", whose directory can hit an entry "/var/lib". The raw
  // text could not.
  const char *subject = vesk_realpath_local(path, base, resolved, sizeof resolved) ? resolved : path;
  const std::size_t length = std::strlen(subject);
  if (in_set_partial(set, subject, length)) return 1;
  const std::size_t slash = std::string_view(subject, length).rfind('/');
  if (slash == std::string_view::npos) return 0;
  // The second lookup drops the last component and its slash, so entry "/site/cache" covers
  // "/site/cache/a.php". It looks one level up only: "/site/cache/x/a.php" is not covered by that
  // entry.
  return in_set_partial(set, subject, slash);
}

int vesk_target_fpa_postivie_detection_by_map_reverse(const RevOrderedSet *exclude) {
  if (exclude == nullptr) return 0;
  return any_param([&](const char *param, std::size_t length) {
    // The length test goes first because each lookup builds the script's directory and resolves a
    // path.
    return length > MIN_FILE_NAME_PARAM && vesk_target_detection_by_map_reverse(param, exclude) != 0;
  });
}

int vesk_target_wp_core_check_fopen(const char *function_name) {
  if (function_name == nullptr || std::strncmp(function_name, "fopen", 5) != 0) return 0;
  if (vesk_get_params_new_numb() < 2) return 0;
  int32_t length = 0;
  const char *mode = param_at(1, &length);
  if (mode == nullptr) return 0;
  // The whole mode must be equal, so "r+", which also allows writing, is not read-only.
  const std::string_view m(mode, static_cast<std::size_t>(length));
  return m == "r" || m == "rb";
}

int vesk_target_fpa_positive(const Rule *rule, const char *path) {
  // The two halves look at different things: the extension belongs to the running script, the
  // exclude lookup to path. A failed extension spares the path resolution.
  return vesk_precheck_script_ext(rule) && !vesk_target_detection_by_map_reverse(path, vesk_chain_exclude_set());
}

int vesk_target_before_execution_negative(const Rule *rule, const char *path) {
  return vesk_target_fpa_positive(rule, path);
}

int vesk_target_wp_core_protect(const Rule *rule, const char *function_name) {
  if (!sets_target(rule)) return 1;
  const uint32_t target = rule->target;
  const RevOrderedSet *exclude = vesk_chain_exclude_set();
  // This branch comes first and knows no exception for read-only fopen, so a rule that also
  // carries TARGET_FPA_NEGATIVE_ONLY does not get that exception.
  if (target & TARGET_FPA_NEGATIVE) return !vesk_target_fpa_postivie_detection_by_map_reverse(exclude);
  if (target & TARGET_FPA_NOTBLOCK_POSTITIVE_SCRIPT_NEGATIVE) {
    if (is_read_only_fopen(function_name)) return 0;
    if (!vesk_target_fpa_postivie_detection_by_map_reverse(exclude)) return 1;
    // Reached only when a parameter lies in the exclude set. The target then holds only for a
    // named running script outside that set; an excluded script working on excluded files does not
    // match.
    return vesk_isset_cur_php_fname() && !script_in_exclude_set(exclude);
  }
  if (target & TARGET_FPA_NEGATIVE_ONLY) {
    if (is_read_only_fopen(function_name)) return 0;
    return !vesk_target_fpa_postivie_detection_by_map_reverse(exclude);
  }
  return 0;
}

extern "C" int vesk_check_mail_heuristic(const char *function_name) {
  if (function_name == nullptr) return 0;
  const std::string_view name(function_name);
  // Names are compared whole and with case, unlike the fopen test, which accepts any name that
  // begins with "fopen".
  const VeskMailCall *call = std::find_if(std::begin(VESK_MAIL_CALLS), std::end(VESK_MAIL_CALLS),
                                          [&](const VeskMailCall &c) { return c.name == name; });
  if (call == std::end(VESK_MAIL_CALLS)) return 0;
  int32_t length = 0;
  switch (call->port) {
    case VeskMailPort::none:
      return 1;
    case VeskMailPort::param: {
      // Parameter numbers start at 0, so a port in parameter 1 needs at least two parameters.
      if (vesk_get_params_new_numb() <= call->param) return 0;
      const char *port = param_at(call->param, &length);
      return port != nullptr && length > 0 && is_mail_port(port);
    }
    case VeskMailPort::in_address: {
      const char *address = param_at(call->param, &length);
      if (address == nullptr || length <= 0) return 0;
      // The bounded copy gives strchr and strtol a terminated text whatever the length of the
      // address. From "mailhost:587" the part after the colon gives 587; a colon beyond the first
      // 255 bytes is not seen.
      constexpr std::size_t ADDRESS_MAX = 255;
      char cut[ADDRESS_MAX + 1];
      const std::size_t n = std::min(static_cast<std::size_t>(length), ADDRESS_MAX);
      std::memcpy(cut, address, n);
      cut[n] = '\0';
      const char *colon = std::strchr(cut, ':');
      return colon != nullptr && is_mail_port(colon + 1);
    }
  }
  return 0;
}
