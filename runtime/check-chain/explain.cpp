// Explanations of the check chain's verdicts. Off the hot path: the checks only return the
// code of the deciding condition (vesk_rule_decision), and this file walks the rules once
// more on a copy of the text to put each code into words for the caller.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attach.h"
#include "check_chain.h"
#include "paths.h"
#include "pattern_db.h"
#include "recognizers.h"
#include "request_context.h"
#include "vesk_runtime.h"

namespace {

// Decimal digits of a number. (snprintf rather than std::to_string: the library exports
// only its C interface, and the C++ library's digit table would be one more global symbol.)
std::string number(long long value) {
  // The longest value, -9223372036854775808, takes 20 characters, so with the terminating NUL 21
  // of the 24 bytes are used and snprintf never cuts a number short.
  char digits[24];
  std::snprintf(digits, sizeof digits, "%lld", value);
  return digits;
}

// A matcher as written in the rules: "r:" or "s:" and its text.
std::string matcher_words(const RuleRe *m) {
  // The text is taken by its stored length, not up to a NUL. A null text, or a length of zero or
  // less, leaves the bare prefix; the sign test must stay ahead of the cast, which would turn a
  // negative length into a huge one. Kind 2 with the text "^/tmp" and length 5 gives "r:^/tmp".
  const char *text = m->text;
  const int32_t len = m->len;
  std::string s = m->kind == 2 ? "r:" : "s:";
  if (text != nullptr && len > 0) s.append(text, static_cast<std::size_t>(len));
  return s;
}

// Literal and character detections get the prefix "s:" or "c:" here, while the default case
// returns the pattern text as the rule holds it. A null literal shows as a bare "s:", a null
// pattern as "(none)".
std::string detection_words(const Rule *rule) {
  switch (rule->detection_kind) {
    case DETECTION_LITERAL: {
      const char *literal = rule->detection_str;
      return "s:" + std::string(literal ? literal : "");
    }
    case DETECTION_CHAR: {
      const char c = static_cast<char>(rule->detection_char);
      // A NUL character gets a word of its own because the finished reason is handed over as a C
      // string: put in as it is, it would end the text there for the reader.
      return "c:" + (c == '\0' ? std::string("(empty)") : std::string(1, c));
    }
    default: {
      const char *pattern = rule->detection;
      return pattern ? pattern : "(none)";
    }
  }
}

// Each bit is tested on its own, so a target with several bits lists several names, in the order
// of this table and not of the rule. Bits outside the table add nothing, and a target of 0 gives
// an empty string.
std::string target_words(uint32_t target) {
  std::string s;
  // Only the first element spells out its pair type; the loop deduces the element type from it,
  // and the braced entries after it are converted to that type.
  for (const auto &[bit, word] : {std::pair<uint32_t, const char *>{TARGET_FPA_NOTBLOCK_POSTITIVE_SCRIPT_NEGATIVE,
                                                                    "fpa_notblock_postitive_script_negative"},
                                  {TARGET_FPA_NEGATIVE, "fpa_negative"},
                                  {TARGET_FPA_NEGATIVE_ONLY, "fpa_negative_only"},
                                  {TARGET_BEFORE_EXECUTION_NEGATIVE, "before_execution_negative"}}) {
    if ((target & bit) == 0) continue;
    if (!s.empty()) s += ", ";
    s += word;
  }
  return s;
}

// Checks that a script name is set before reading it, then copies name and length into an own
// string, so callers can append the result without a null test.
std::string running_script() {
  if (!vesk_isset_cur_php_fname()) return "(none)";
  return std::string(vesk_get_cur_php_fname(), vesk_get_cur_php_fname_len());
}

bool has_params() { return vesk_get_params_new_numb() > 0; }

// Shared by the call walk and the start-of-request walk, so both word a whitelist hit alike.
std::string whitelisted() { return "the rules whitelist names this rule for the running script " + running_script(); }

// script_ext as written in the rules.
std::string script_ext_words(const Rule *rule) {
  // Kind 2 is shown as a pattern and every other kind as plain text, the same split
  // script_ext_reason uses to choose between "match" and "end".
  const char *ext = rule->script_ext;
  return std::string("script_ext ") + (rule->script_ext_kind == 2 ? "r:" : "s:") + (ext ? ext : "");
}

// The words for each decision of the call walk, from the rule and the called function.
std::string fires_reason(const Rule *rule, const char *) {
  std::string r = "fires";
  // The stored value and the wording run opposite ways: a check_fp field of 1 means the
  // false-positive check is skipped, which the text shows as check_fp 0.
  if (rule->check_fp == 1) r += " (check_fp 0: no false-positive check)";
  return r;
}

std::string uncompiled_reason(const Rule *rule, const char *) {
  return "detection " + detection_words(rule) + " did not compile: the rule never matches";
}

std::string whitelist_reason(const Rule *, const char *) { return whitelisted(); }

std::string detection_reason(const Rule *rule, const char *) {
  std::string r = "detection " + detection_words(rule);
  if (rule->detection_kind == DETECTION_LITERAL)
    r += " is not how the history text begins";
  else if (rule->detection_kind == DETECTION_CHAR)
    r += " is not the first character of the history text";
  else
    r += " does not match the history text";
  return r;
}

std::string danger_mark_reason(const Rule *rule, const char *) {
  // Only block mode 2 mentions the exclude pattern; every other mode is worded as plain
  // check_block.
  std::string r = rule->block_mode == 2 ? "check_block_excl: no parameter names a file marked dangerous, and none "
                                          "matches the exclude pattern"
                                        : "check_block: no parameter names a file marked dangerous";
  if (!vesk_is_malware_directory_configured()) r += " (no danger-mark directory is configured)";
  return r;
}

std::string mail_reason(const Rule *, const char *) {
  return "check_mail 1: the call is not a mail call (mail, or a socket call to port 25, 465 or 587)";
}

std::string script_ext_reason(const Rule *rule, const char *) {
  std::string r = script_ext_words(rule);
  r += rule->script_ext_kind == 2 ? " does not match the running script " : " does not end the running script ";
  return r + running_script();
}

std::string check_ext_reason(const Rule *rule, const char *) {
  const char *ext = rule->check_ext;
  std::string r = std::string("check_ext ") + (ext ? ext : "") + " ends no parameter";
  // Separates a call that had nothing to compare from one whose parameters were compared and
  // failed.
  if (!has_params()) r += " (the call has no parameters)";
  return r;
}

std::string check_buf_reason(const Rule *rule, const char *) {
  std::string r = "check_buf " + matcher_words(&rule->check_buf) +
                  (rule->check_buf.kind == 2 ? " matches no parameter" : " begins no parameter");
  // The two hints exclude each other, the missing parameters first: which parameter is looked at
  // matters only when there is one.
  if (!has_params())
    r += " (the call has no parameters)";
  else if (rule->target > 0)
    r += " (with a target only the first parameter is looked at)";
  return r;
}

std::string file_op_name_reason(const Rule *rule, const char *) {
  std::string r = "file_op_name " + matcher_words(&rule->file_op_name) + " does not match the first parameter";
  if (!has_params()) r += " (the call has no parameters)";
  return r;
}

std::string file_op_content_reason(const Rule *rule, const char *) {
  std::string r = "file_op_content " + matcher_words(&rule->file_op_content) + " does not match the second parameter";
  // The content condition looks at the second parameter, so a call with exactly one parameter gets
  // the hint here, though it would not get it for file_op_name.
  if (vesk_get_params_new_numb() < 2) r += " (the call has no second parameter)";
  return r;
}

std::string function_reason(const Rule *, const char *function_name) {
  // The function name may be null, and appending a null pointer to a string is undefined, hence
  // the substitute words.
  return std::string("funcname does not name ") + (function_name ? function_name : "(no function)");
}

std::string danger_files_reason(const Rule *rule, const char *) {
  // An empty set of lists fails for every call, so it is told apart from lists whose entries were
  // compared without success.
  if (rule->danger_files.count == 0) return "danger_files: its lists hold no entry, so no parameter can end with one";
  return "danger_files: no parameter longer than 4 characters ends with an entry of its lists";
}

// One decision code covers several causes, so the cause is worked out again from the target bits.
// The tests run from the most specific to the general one, and the last wording is reached only
// when the earlier ones do not apply.
std::string target_reason(const Rule *rule, const char *function_name) {
  const uint32_t target = rule->target;
  std::string r = "target " + target_words(target) + ": ";
  // Reached mainly from the per-script walk, which has no target filter; for group rules
  // explain_group_rule already sorts out the before_execution_negative bit and reports it as
  // start-only.
  if ((target & (TARGET_FPA_NEGATIVE | TARGET_FPA_NOTBLOCK_POSTITIVE_SCRIPT_NEGATIVE | TARGET_FPA_NEGATIVE_ONLY)) == 0)
    return r + "only the start of a request";
  // The read-only fopen exception is considered only without the fpa_negative bit; with that bit
  // set the reason goes straight on to the excluded parameter.
  if ((target & TARGET_FPA_NEGATIVE) == 0 && vesk_target_wp_core_check_fopen(function_name))
    return r + "a read-only fopen";
  r += "a parameter lies in exclude_files_list";
  // The running script is mentioned only when fpa_notblock_postitive_script_negative is set and
  // fpa_negative is not. With both bits set the masked value differs from the single bit, and the
  // excluded parameter alone is given as the reason.
  if ((target & (TARGET_FPA_NEGATIVE | TARGET_FPA_NOTBLOCK_POSTITIVE_SCRIPT_NEGATIVE)) ==
      TARGET_FPA_NOTBLOCK_POSTITIVE_SCRIPT_NEGATIVE)
    r += ", and so does the running script (or none runs)";
  return r;
}

std::string false_positive_reason(const Rule *rule, const char *) {
  const std::string r =
      rule->fp_index.list_count > 0 ? "a false-positive rule of check_fp_list" : "a false-positive rule of fp_rules";
  return r + " for the running script " + running_script() + " matches the history text";
}

// Ties a decision code to the function that words it. All of these share one signature so that
// they fit the table, which is why many leave a parameter unnamed.
struct CallReason {
  int32_t decision;
  std::string (*words)(const Rule *rule, const char *function_name);
};

// Searched from the top by code, so the order of the rows does not matter as long as each code
// appears once. The group, level, start-only and not-reached codes have no row because the walks
// word those themselves.
constexpr CallReason CALL_REASONS[] = {
    {VESK_EXPLAIN_FIRES, fires_reason},
    {VESK_EXPLAIN_UNCOMPILED, uncompiled_reason},
    {VESK_EXPLAIN_WHITELIST, whitelist_reason},
    {VESK_EXPLAIN_DETECTION, detection_reason},
    {VESK_EXPLAIN_DANGER_MARK, danger_mark_reason},
    {VESK_EXPLAIN_MAIL, mail_reason},
    {VESK_EXPLAIN_SCRIPT_EXT, script_ext_reason},
    {VESK_EXPLAIN_CHECK_EXT, check_ext_reason},
    {VESK_EXPLAIN_CHECK_BUF, check_buf_reason},
    {VESK_EXPLAIN_FILE_OP_NAME, file_op_name_reason},
    {VESK_EXPLAIN_FILE_OP_CONTENT, file_op_content_reason},
    {VESK_EXPLAIN_FUNCTION, function_reason},
    {VESK_EXPLAIN_DANGER_FILES, danger_files_reason},
    {VESK_EXPLAIN_TARGET, target_reason},
    {VESK_EXPLAIN_FALSE_POSITIVE, false_positive_reason},
};

// The words for a decision of the call walk.
std::string call_reason(int32_t decision, const Rule *rule, const char *function_name) {
  for (const CallReason &reason : CALL_REASONS)
    if (reason.decision == decision) return reason.words(rule, function_name);
  // A code without a row still yields a readable reason with its number, so a new condition in
  // vesk_rule_decision needs a row here to get proper words.
  return "decided by condition " + number(decision);
}

// Words the decisions of vesk_rinit_rule_decision. They need a function of their own because the
// target and false-positive codes mean something else at the start of a request than on a call.
std::string rinit_reason(int32_t decision, const Rule *rule, const char *script_path) {
  switch (decision) {
    case VESK_EXPLAIN_FIRES:
      return "fires";
    case VESK_EXPLAIN_WHITELIST:
      return whitelisted();
    case VESK_EXPLAIN_TARGET:
      // The target code stands for two causes here, so the extension check is asked again: if it
      // does not hold, it is the reason, otherwise the excluded script path is.
      if (!vesk_precheck_script_ext(rule))
        return script_ext_words(rule) + " does not hold for the running script " + running_script();
      return std::string("the script ") + (script_path ? script_path : "(none)") + " lies in exclude_files_list";
    case VESK_EXPLAIN_FALSE_POSITIVE:
      return std::string("a false-positive rule with an \"A\" pattern (") +
             (rule->fp_index.list_count > 0 ? "check_fp_list" : "fp_rules") + ") covers the running script " +
             running_script();
    default:
      return "decided by condition " + number(decision);
  }
}

// Passes each rule's outcome to the caller's callback and remembers the first rule that fired. One
// Reporter must serve a whole explanation, since that memory is what turns all later rules into
// "not reached".
struct Reporter {
  vesk_explain_cb callback;
  void *context;
  const Rule *fired = nullptr;

  void report(const Rule *rule, int32_t decision, const GroupDetector *group, const char *script,
              const std::string &reason) {
    // Starts zeroed, so a field not set below reads as 0 or null. Group rules come with a null
    // script, per-script rules with group id 0 and a null group name.
    VeskExplainNote note{};
    note.rule_id = static_cast<uint32_t>(rule->id);
    note.decision = decision;
    note.group_id = group ? group->group_id : 0;
    note.group_name = group ? group->group_name : nullptr;
    note.script = script;
    // Borrowed from the reason string, which lives only as long as this report; a callback that
    // wants to keep the text must copy it.
    note.reason = reason.c_str();
    callback(&note, context);
    // Remembered after the callback has run, so the firing rule is itself reported as firing and
    // only the rules behind it as not reached.
    if (decision == VESK_EXPLAIN_FIRES && fired == nullptr) fired = rule;
  }

  // A rule after the one that decided the verdict.
  bool not_reached(const Rule *rule, const GroupDetector *group, const char *script) {
    // Returns true once it has reported the rule itself, so a caller must skip the rule then, or
    // it would be reported twice and evaluated although the check had already ended.
    if (fired == nullptr) return false;
    report(rule, VESK_EXPLAIN_NOT_REACHED, group, script,
           "not reached: rule " + number(static_cast<uint32_t>(fired->id)) + " fired first");
    return true;
  }
};

const GroupDetector *first_group() {
  const GlobalData *root = vesk_get_global_data();
  // Null without an attached storage, which makes the group loops end at once.
  return root ? static_cast<const GroupDetector *>(root->groups_detectors) : nullptr;
}

// Meant only for a group that vesk_is_group_enabled turned down. If such a group is enabled, the
// application number must be what differs, so no other cause needs testing. A disabled group 7 in
// a call naming group 3 is told both facts, because a matching group id would have let it take
// part even while disabled.
std::string group_reason(const GroupDetector *g, int32_t group_id) {
  std::string r = "group " + number(g->group_id);
  if (g->enabled == 0) {
    r += " is not enabled (enabled: yes)";
    r += group_id == 0 ? " and the call names no group" : ", and the call names group " + number(group_id);
  } else {
    r += " belongs to application " + number(g->app_name_id);
  }
  return r;
}

// One call as the explanation walks see it: the text is the walk's own copy.
struct ExplainedCall {
  const char *function_name;
  // Shared by all rules of one explanation: an upper-cased first character stays that way for the
  // rules tried later, as in the check.
  char *text;
  // Counts the history text only, without the terminator that follows it in the copy.
  std::size_t length;
  int32_t min_level;
  int32_t group_id;
};

// Why one rule of a group takes part in the call walk or not, and what it decides.
void explain_group_rule(Reporter &out, const Rule *rule, const GroupDetector *g, bool walked,
                        const ExplainedCall &call) {
  // These filters must come before the evaluation, not only to name the first obstacle:
  // vesk_rule_decision may upper-case the text, so evaluating a rule the check passes over could
  // change what later rules see.
  if (!walked) {
    out.report(rule, VESK_EXPLAIN_GROUP, g, nullptr, group_reason(g, call.group_id));
  } else if (rule->level < call.min_level) {
    // A rule at exactly the minimum level takes part: with a minimum of 3, level 2 is reported
    // here and level 3 goes on.
    out.report(rule, VESK_EXPLAIN_LEVEL, g, nullptr,
               "level " + number(rule->level) + " is below the minimum level " + number(call.min_level));
  } else if ((rule->target & TARGET_BEFORE_EXECUTION_NEGATIVE) != 0) {
    out.report(rule, VESK_EXPLAIN_START_ONLY, g, nullptr,
               "target before_execution_negative: a start-of-request rule, not tried on calls");
  } else if (!vesk_rule_watches_function(rule, call.function_name)) {
    // The function test answers only yes or no, so the kind of condition is read from the rule
    // again. Block modes 1 and 2 are worded by the function list even when check_mail is 1.
    const bool mail = rule->check_mail == 1 && rule->block_mode != 1 && rule->block_mode != 2;
    out.report(rule, VESK_EXPLAIN_FUNCTION, g, nullptr,
               mail ? std::string("check_mail 1: only mail and socket functions")
                    : call_reason(VESK_EXPLAIN_FUNCTION, rule, call.function_name));
  } else {
    const int32_t decision = vesk_rule_decision(rule, call.text, call.length, call.function_name);
    out.report(rule, decision, g, nullptr, call_reason(decision, rule, call.function_name));
  }
}

// The rules of the groups, in the check's order.
void explain_group_walk(Reporter &out, const ExplainedCall &call) {
  // Runs through all groups even after a rule has fired, so that the remaining rules are reported
  // as not reached.
  for (const GroupDetector *g = first_group(); g != nullptr; g = g->next) {
    const bool walked = vesk_is_group_enabled(g, vesk_get_app_id(), call.group_id) != 0;
    for (const GroupRuleLink *link = g->rules; link != nullptr; link = link->next) {
      const Rule *rule = link->rule;
      // The null test must stand first, as not_reached reads the rule. A link without a rule is
      // passed over without a note.
      if (rule == nullptr || out.not_reached(rule, g, nullptr)) continue;
      explain_group_rule(out, rule, g, walked, call);
    }
  }
}

// The per-script rules: the running script's, then those of "*".
void explain_script_walk(Reporter &out, const ExplainedCall &call) {
  const void *token = vesk_get_cur_php_fname_token();
  const char *names[] = {vesk_get_cur_php_fname(), "*"};
  for (const char *name : names) {
    const ScriptRulesEntry *entry = vesk_get_script_rules(name, token);
    if (entry == nullptr) continue;
    for (const Rule *rule = entry->rules; rule != nullptr; rule = rule->next) {
      // The fired rule may come from the groups: one hit there leaves every per-script rule not
      // reached, and a hit in the running script's list does the same for the list of "*".
      if (out.not_reached(rule, nullptr, name)) continue;
      // Evaluated without level, group or target filter, as the per-script walk of the check does;
      // min_level and group_id of the call play no part here.
      const int32_t decision = vesk_rule_decision(rule, call.text, call.length, call.function_name);
      out.report(rule, decision, nullptr, name, call_reason(decision, rule, call.function_name));
    }
  }
}

}  // namespace

extern "C" {

void vesk_explain_call(const char *function_name, const char *text, size_t length, int32_t min_level, int32_t group_id,
                       vesk_explain_cb callback, void *context) {
  if (callback == nullptr) return;
  // With a null text the range below is built on an empty literal, so any other length would read
  // past its end.
  if (text == nullptr) length = 0;
  // The walk may upper-case the first character, as the check does: on a copy, so that
  // later rules see what they would see in the check and the caller's text stays as it is.
  std::vector<char> scratch(text ? text : "", (text ? text : "") + length);
  // Keeps the copy non-empty even for length 0, so the walks always get a valid pointer to
  // writable, terminated text.
  scratch.push_back('\0');
  Reporter out{callback, context};
  // Evaluating rules can change the matched parameter index in the request state, so it is saved
  // here and put back after both walks; a return added in between would have to restore it too.
  const int32_t matched_param = vesk_get_matched_param_index();
  const ExplainedCall call{function_name, scratch.data(), length, min_level, group_id};
  // Groups before per-script rules, the order of the check: swapped, the wrong rule could be named
  // as the one that fired first.
  explain_group_walk(out, call);
  explain_script_walk(out, call);
  vesk_set_matched_param(matched_param);
}

void vesk_explain_rinit(int32_t min_level, int32_t group_id, const char *script_path, vesk_explain_cb callback,
                        void *context) {
  // Gives no notes at all when a pattern database is present, since the loop below knows only the
  // rules of the storage's groups.
  if (callback == nullptr || vesk_pd_database_base() != nullptr) return;
  Reporter out{callback, context};
  for (const GroupDetector *g = first_group(); g != nullptr; g = g->next) {
    const bool walked = vesk_is_group_enabled(g, vesk_get_app_id(), group_id) != 0;
    for (const GroupRuleLink *link = g->rules; link != nullptr; link = link->next) {
      const Rule *rule = link->rule;
      // Only start-of-request rules take part; the others are no answer to this question.
      if (rule == nullptr || (rule->target & TARGET_BEFORE_EXECUTION_NEGATIVE) == 0) continue;
      if (out.not_reached(rule, g, nullptr)) continue;
      if (!walked) {
        out.report(rule, VESK_EXPLAIN_GROUP, g, nullptr, group_reason(g, group_id));
      } else if (rule->level < min_level) {
        out.report(rule, VESK_EXPLAIN_LEVEL, g, nullptr,
                   "level " + number(rule->level) + " is below the minimum level " + number(min_level));
      } else {
        // Decided from the rule and the script path without a history text, so this walk needs
        // neither a scratch copy nor the saved parameter index of vesk_explain_call.
        const int32_t decision = vesk_rinit_rule_decision(rule, script_path);
        out.report(rule, decision, g, nullptr, rinit_reason(decision, rule, script_path));
      }
    }
  }
}

}  // extern "C"
