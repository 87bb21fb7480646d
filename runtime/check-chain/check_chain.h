#pragma once
// Check chain: the verdict on one hooked PHP call, or on the start of a request, from the
// rules of the attached storage.
//
// Rules are tried from three places, in this order: the rule groups of the storage
// (groups_detectors, walked group by group and link by link), the per-script rule file of
// the running script, and the per-script rule file of the name "*". The first rule that
// matches decides. The version-2 pattern database fills the same CheckResult and falls
// back on vesk_script_default_recognizer for the per-script rules.
//
// The text to test is the call history (newest call first). A detection is anchored at the
// start of that text. A rule with danger files or with the false-positive check skipped
// turns the first character of the text to upper case once its conditions hold; that
// marks the current call in the history, so the text must be writable.
//
// Every rule evaluation is timed and counted under the low 32 bits of the rule's id with
// the rule counters (vesk_counter_saver_savetimer / vesk_counter_saver_add_rule).
//
// The public operations (vesk_check_chain, vesk_check_chain_rinit, vesk_result_action,
// vesk_get_app_id, the fast parameter checks, vesk_check_fp ...) and CheckResult are
// declared in vesk_runtime.h; this header adds the steps they are made of, for the
// pattern database and the tests.
//
// Nothing here allocates per call or reports anything; everything reads process-wide state
// (attach, request context, whitelist) without locks, from one thread.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "global_data.h"
#include "group_records.h"
#include "rule_records.h"
#include "vesk_runtime.h"

// Recognizer names, as the module logs them.
inline constexpr const char *VESK_RECOGNIZER_COMMON = "Common recognizer";
inline constexpr const char *VESK_RECOGNIZER_INTERNAL = "Internal recognizer";
inline constexpr const char *VESK_RECOGNIZER_LOG = "Log recognizer";

// Rule ids above this one are internal rules: their verdict is kind 5.
inline constexpr int32_t VESK_INTERNAL_RULE_ID_MIN = 120000;
// Rule ids in [80,000, 119,999] block even when their action does not say so.
inline constexpr int32_t VESK_BLOCKING_RULE_ID_MIN = 80000;
inline constexpr int32_t VESK_BLOCKING_RULE_ID_MAX = 119999;

// ---- verdict record ---------------------------------------------------------------------

// block_level of a rule with this action, id (low 32 bits, signed) and block mode:
// 2 when the action is not "no_action" and the block mode is 2; else 1 when the action is
// "block" or the id lies in [80,000, 119,999]; else 0.
int32_t vesk_rule_block_level(int32_t action, int32_t rule_id, int32_t block_mode);

// Fills result for a matching rule: block_level, kind 4, rule_id, detected 1, "Common
// recognizer", the rule's description. Does not zero the other fields.
void vesk_check_result_from_rule(CheckResult *result, const Rule *rule);

// The last two steps of every check: an id above 119,999, or a detection while the RCE log
// mode is on, makes the verdict internal (kind 5, "Internal recognizer"); then with the
// log flag set a record without a detection becomes a log verdict (kind 2, rule_id 0,
// detected 1, "Log recognizer").
void vesk_check_result_finish(CheckResult *result, int log);

// ---- walks ------------------------------------------------------------------------------

// Group walk, then the per-script walk. function_name may be null (then only rules without
// a function list can match); text may be null only with length 0.
const Rule *vesk_default_recognizer(const char *function_name, char *text, std::size_t length, int32_t min_level,
                                    uint32_t app_id, int32_t group_id);

// Per-script walk: the loaded rule file of the running script, then the one of "*"; every
// rule of a file in its stored order, without level or target filter. Null when none
// matches (or no script list is attached).
const Rule *vesk_script_default_recognizer(const char *function_name, char *text, std::size_t length);

// Start-of-request walk over the groups: only rules with target bit 8
// ("before_execution_negative") at or above min_level; no per-script rules.
const Rule *vesk_default_recognizer_rinit(int32_t min_level, uint32_t app_id, int32_t group_id,
                                          const char *script_path);

// 1 when rule matches the call (function name, the call parameters of the request context,
// the running script) with the history text; else 0. May upper-case text[0].
int vesk_default_recognizer_rule_match(const Rule *rule, char *text, std::size_t length, const char *function_name);

// The same evaluation, telling which condition decided it: VESK_EXPLAIN_FIRES for a match,
// else the VESK_EXPLAIN_* code of the first condition that failed. The match above is this
// decision compared with VESK_EXPLAIN_FIRES, so an explanation and a verdict can never
// disagree.
int32_t vesk_rule_decision(const Rule *rule, char *text, std::size_t length, const char *function_name);

// The decision of a start-of-request rule for script_path: VESK_EXPLAIN_FIRES,
// VESK_EXPLAIN_WHITELIST, VESK_EXPLAIN_TARGET or VESK_EXPLAIN_FALSE_POSITIVE.
int32_t vesk_rinit_rule_decision(const Rule *rule, const char *script_path);

// Whether the rule can match a call of function_name at all: its function condition (the
// function list, or the mail functions of a check_mail rule). The index of the group walk
// skips exactly the rules for which this is false.
bool vesk_rule_watches_function(const Rule *rule, const char *function_name);

// A group takes part when group_id is not 0 and equals the record's group id, or when the
// record is enabled and app_id is 0 or equals its application number.
int vesk_is_group_enabled(const GroupDetector *group, uint32_t app_id, int32_t group_id);
// The same test on the three fields, for group records of other forms.
int vesk_is_group_enabled_fields(int32_t record_group_id, uint32_t record_app_id, int32_t record_enabled,
                                 uint32_t app_id, int32_t group_id);

// ---- index of the group walk ------------------------------------------------------------
//
// Built once per attached storage (lazily, at the first check after attach): for every
// group, the rules that can match a given PHP function, in walk order. While the counters
// are active the walk visits every rule, so that the counted ids are those of a full walk;
// otherwise only indexed rules are evaluated, which gives the same verdict and the same
// upper-casing because the skipped rules fail their function-name condition before they
// could change anything.
//
// The index holds pointers into the attached storage: release it before the storage is
// released (vesk_free_global_copy does), so that a later storage is indexed afresh.
void vesk_check_chain_index_release();
// Builds the index for root now (replacing any other); false when memory ran out, in which
// case the walks go without an index.
bool vesk_check_chain_index_build(const GlobalData *root);
// Whether the next check of root would use an index (tests and benchmarks).
bool vesk_check_chain_index_ready(const GlobalData *root);
// Switches the use of the index off (full walks always) or back on, for measurements and
// comparisons; on by default.
void vesk_check_chain_use_index(bool on);

// ---- what can apply to a function -------------------------------------------------------
//
// For tools that show which rules a call of a function can meet; the answers are the
// walks' own (the index of the group walk, the conditions of the per-script walk).

struct VeskGroupCandidates {
  const GroupDetector *group;
  std::vector<const Rule *> rules;  // in the group's link order
};

// For every group of root's list, in walk order and whatever its switch: the rules the
// group walk can evaluate for a call of function_name at any minimum level (what the index
// holds for the function). Builds the index for root, replacing any other; release it
// before root goes. Empty when the index cannot be built.
std::vector<VeskGroupCandidates> vesk_check_chain_candidates(const GlobalData *root, const char *function_name);

// The rules of a per-script rule list that its walk can match for a call of function_name:
// those that can match at all and whose function condition holds, in list order.
std::vector<const Rule *> vesk_script_rules_candidates(const Rule *first, const char *function_name);
