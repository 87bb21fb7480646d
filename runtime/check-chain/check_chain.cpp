// Check chain. This runs for every hooked PHP call of every request, so the walks allocate
// nothing and read the stored records in place; the only per-storage work (the index of
// the group walk) is done once, at the first check after an attach.
#include "check_chain.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ascii.h"
#include "attach.h"
#include "fp_checks.h"
#include "jit_cache.h"
#include "pattern_db.h"
#include "pattern_match.h"
#include "recognizers.h"
#include "request_context.h"
#include "str_map.h"
#include "subject_chars.h"
#include "whitelist.h"

static_assert(sizeof(CheckResult) == 40);
static_assert(offsetof(CheckResult, detected) == 0);
static_assert(offsetof(CheckResult, kind) == 4);
static_assert(offsetof(CheckResult, rule_id) == 8);
static_assert(offsetof(CheckResult, reserved) == 12);
static_assert(offsetof(CheckResult, description) == 16);
static_assert(offsetof(CheckResult, recognizer) == 24);
static_assert(offsetof(CheckResult, block_level) == 32);

namespace {

int32_t low_id(const Rule *rule) { return static_cast<int32_t>(static_cast<uint32_t>(rule->id)); }

// The JIT records of a rule's patterns (jit_cache.h), kept beside the index of the group
// walk for each rule it holds, so that a rule's patterns are looked up once per storage
// instead of at every call.
struct RulePatterns {
  JitRef detection, script_ext, check_buf, file_op_name, file_op_content;
};

// One call as the walks see it: what the rules are evaluated on, which rules of the groups
// take part, and the summary of the text that the rules' detections share.
struct CallQuery {
  const char *function_name;
  char *text;
  std::size_t length;
  int32_t min_level;
  uint32_t app_id;
  int32_t group_id;
  SubjectChars text_chars;
};

bool detection_matches(const Rule *rule, CallQuery &q, RulePatterns *patterns) {
  const char *text = q.text;
  const std::size_t length = q.length;
  switch (rule->detection_kind) {
    case DETECTION_REGEX:
      return vesk_stored_match_anchored(rule->detection_code, rule->detection_study, rule->detection, text, length,
                                        {patterns ? &patterns->detection : nullptr, &q.text_chars});
    case DETECTION_LITERAL: {
      const char *literal = rule->detection_str;
      const uint64_t literal_length = rule->detection_str_len;
      if (literal == nullptr || literal_length == 0 || text == nullptr || length < literal_length) return false;
      return std::memcmp(text, literal, literal_length) == 0;
    }
    case DETECTION_CHAR: {
      if (text == nullptr) return false;
      const char first = length > 0 ? text[0] : '\0';
      return static_cast<unsigned char>(first) == rule->detection_char;
    }
    default:
      return false;
  }
}

// Whether a rule can never match, whatever the call: an uncompiled pattern detection, or a
// detection kind that has no matcher.
bool never_matches(const Rule *rule) {
  const int32_t kind = rule->detection_kind;
  if (kind == DETECTION_REGEX) return rule->detection_status <= 0;
  return kind != DETECTION_LITERAL && kind != DETECTION_CHAR;
}

// A check_mail rule outside the block modes is decided by the mail heuristic alone.
bool is_mail_path(const Rule *rule) {
  const int32_t block_mode = rule->block_mode;
  return block_mode != 1 && block_mode != 2 && rule->check_mail == 1;
}

int32_t decide(const Rule *rule, CallQuery &q, RulePatterns *patterns, uint32_t sets);

// One rule evaluation, timed and counted under the rule's id.
int evaluate(const Rule *rule, CallQuery &q) {
  uint64_t start = 0;
  vesk_counter_saver_savetimer(&start);
  const int match = decide(rule, q, nullptr, VESK_SETS_ALL) == VESK_EXPLAIN_FIRES;
  vesk_counter_saver_add_rule(static_cast<uint32_t>(rule->id), start);
  return match;
}

const GroupDetector *first_group(const GlobalData *root) {
  return root ? static_cast<const GroupDetector *>(root->groups_detectors) : nullptr;
}

bool skipped_in_call_walk(const Rule *rule, int32_t min_level) {
  return rule->level < min_level || (rule->target & TARGET_BEFORE_EXECUTION_NEGATIVE) != 0;
}

// ---- index of the group walk ----
//
// A rule can match only the functions that pass its function-name condition. In the
// block modes 1 and 2 and on the plain path that condition is vesk_precheck_function_name
// (any function without a function list, else the names of the list); on the mail path
// (check_mail 1 outside the block modes) it is the mail heuristic, which accepts only the
// names of VESK_MAIL_CALLS. Both conditions are decided before the text could be
// upper-cased, so a rule that fails them leaves no trace but its counter.

struct IndexedRule {
  uint32_t position;  // place in the group's link order
  int32_t level;
  const Rule *rule;
  uint32_t patterns;  // its RulePatterns in the index
  uint32_t sets;      // vesk_rule_set_conditions
};

struct GroupIndex {
  int32_t group_id;
  uint32_t app_name_id;
  int32_t enabled;
  std::vector<IndexedRule> any_function;  // rules without a function condition
  // Rules of function f: named[begin[f]] .. named[begin[f + 1] - 1].
  std::vector<uint32_t> begin;
  std::vector<IndexedRule> named;
};

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct NameEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

struct ChainIndex {
  // What the index was built from; a different root, group list or detector list means
  // another storage.
  const GlobalData *root = nullptr;
  const void *groups = nullptr;
  const Rule *detectors = nullptr;
  bool built = false;   // for that storage (possibly failed)
  bool usable = false;  // built and complete
  std::unordered_map<std::string, uint32_t, NameHash, NameEq> function_ids;
  std::vector<GroupIndex> group_indexes;
  // One for each rule the index holds, filled as the rules' patterns first run.
  std::vector<RulePatterns> patterns;
};

ChainIndex g_index;
bool g_use_index = true;

bool same_storage(const ChainIndex &index, const GlobalData *root) {
  return index.built && index.root == root && root != nullptr && index.groups == root->groups_detectors &&
         index.detectors == root->detectors;
}

enum class Applies { never, any_function, named_functions, mail_functions };

Applies applicability(const Rule *rule) {
  if ((rule->target & TARGET_BEFORE_EXECUTION_NEGATIVE) != 0 || never_matches(rule)) return Applies::never;
  if (is_mail_path(rule)) return Applies::mail_functions;
  if (rule->has_functions == 0) return Applies::any_function;
  return rule->functions != nullptr ? Applies::named_functions : Applies::never;
}

uint32_t function_id(ChainIndex &index, std::string_view name) {
  auto it = index.function_ids.find(name);
  if (it != index.function_ids.end()) return it->second;
  const auto id = static_cast<uint32_t>(index.function_ids.size());
  index.function_ids.emplace(std::string(name), id);
  return id;
}

void build_index(ChainIndex &index, const GlobalData *root) {
  for (const VeskMailCall &call : VESK_MAIL_CALLS) function_id(index, call.name);
  // First every function name, so that the per-group tables have their final width.
  for (const GroupDetector *g = first_group(root); g != nullptr; g = g->next)
    for (const GroupRuleLink *link = g->rules; link != nullptr; link = link->next) {
      const Rule *rule = link->rule;
      if (rule == nullptr || applicability(rule) != Applies::named_functions) continue;
      MapIter it = map_iter_();
      while (const char *name = map_next_(rule->functions, &it)) function_id(index, name);
    }
  const std::size_t width = index.function_ids.size();
  std::vector<uint32_t> mail_ids;
  for (const VeskMailCall &call : VESK_MAIL_CALLS) mail_ids.push_back(index.function_ids.find(call.name)->second);
  std::unordered_map<const Rule *, uint32_t> pattern_ids;

  std::vector<std::vector<IndexedRule>> per_function(width);
  for (const GroupDetector *g = first_group(root); g != nullptr; g = g->next) {
    GroupIndex gi{g->group_id, g->app_name_id, g->enabled, {}, {}, {}};
    for (auto &list : per_function) list.clear();
    uint32_t position = 0;
    for (const GroupRuleLink *link = g->rules; link != nullptr; link = link->next, ++position) {
      const Rule *rule = link->rule;
      if (rule == nullptr) continue;
      const Applies applies = applicability(rule);
      if (applies == Applies::never) continue;
      const auto [at, added] = pattern_ids.emplace(rule, static_cast<uint32_t>(index.patterns.size()));
      if (added) index.patterns.emplace_back();
      const IndexedRule entry{position, rule->level, rule, at->second, vesk_rule_set_conditions(rule)};
      switch (applies) {
        case Applies::never:
          break;
        case Applies::any_function:
          gi.any_function.push_back(entry);
          break;
        case Applies::mail_functions:
          for (uint32_t f : mail_ids) per_function[f].push_back(entry);
          break;
        case Applies::named_functions: {
          MapIter it = map_iter_();
          while (const char *name = map_next_(rule->functions, &it))
            per_function[index.function_ids.find(std::string_view(name))->second].push_back(entry);
          break;
        }
      }
    }
    gi.begin.reserve(width + 1);
    for (const auto &list : per_function) {
      gi.begin.push_back(static_cast<uint32_t>(gi.named.size()));
      gi.named.insert(gi.named.end(), list.begin(), list.end());
    }
    gi.begin.push_back(static_cast<uint32_t>(gi.named.size()));
    index.group_indexes.push_back(std::move(gi));
  }
}

ChainIndex *index_for(const GlobalData *root) {
  if (!same_storage(g_index, root)) vesk_check_chain_index_build(root);
  return g_index.usable ? &g_index : nullptr;
}

// The index's number of a function name; UINT32_MAX for a name no rule lists (or none).
uint32_t indexed_function(const ChainIndex &index, const char *function_name) {
  if (function_name == nullptr) return UINT32_MAX;
  auto it = index.function_ids.find(std::string_view(function_name));
  return it != index.function_ids.end() ? it->second : UINT32_MAX;
}

// The rules of one group that a call of function f can meet, in link order: those without
// a function condition merged by link position with those of f. visit returns true to stop;
// the rule it stopped at is returned.
template <class Visit>
const Rule *walk_indexed_group(const GroupIndex &g, uint32_t f, Visit visit) {
  const IndexedRule *a = g.any_function.data(), *a_end = a + g.any_function.size();
  const IndexedRule *b = nullptr, *b_end = nullptr;
  if (f != UINT32_MAX) {
    b = g.named.data() + g.begin[f];
    b_end = g.named.data() + g.begin[f + 1];
  }
  while (a != a_end || b != b_end) {
    const IndexedRule *next = (b == b_end || (a != a_end && a->position < b->position)) ? a++ : b++;
    if (visit(*next)) return next->rule;
  }
  return nullptr;
}

// The group walk over the index: for each enabled group, the rules the called function can
// meet, at or above the minimum level. The index serves only while the rule counters are
// off, so the rules are evaluated without the counters' calls.
const Rule *indexed_group_walk(ChainIndex &index, CallQuery &q) {
  const uint32_t f = indexed_function(index, q.function_name);
  for (const GroupIndex &g : index.group_indexes) {
    if (!vesk_is_group_enabled_fields(g.group_id, g.app_name_id, g.enabled, q.app_id, q.group_id)) continue;
    const Rule *rule = walk_indexed_group(g, f, [&](const IndexedRule &r) {
      return r.level >= q.min_level && decide(r.rule, q, &index.patterns[r.patterns], r.sets) == VESK_EXPLAIN_FIRES;
    });
    if (rule != nullptr) return rule;
  }
  return nullptr;
}

const Rule *full_group_walk(const GlobalData *root, CallQuery &q) {
  for (const GroupDetector *g = first_group(root); g != nullptr; g = g->next) {
    if (!vesk_is_group_enabled(g, q.app_id, q.group_id)) continue;
    for (const GroupRuleLink *link = g->rules; link != nullptr; link = link->next) {
      const Rule *rule = link->rule;
      if (rule == nullptr || skipped_in_call_walk(rule, q.min_level)) continue;
      if (evaluate(rule, q)) return rule;
    }
  }
  return nullptr;
}

// The per-script walk: the rule file of the running script, then the one of "*"; level and
// groups do not take part.
const Rule *script_walk(CallQuery &q) {
  const void *token = vesk_get_cur_php_fname_token();
  const char *names[] = {vesk_get_cur_php_fname(), "*"};
  for (const char *name : names) {
    const ScriptRulesEntry *entry = vesk_get_script_rules(name, token);
    if (entry == nullptr) continue;
    for (const Rule *rule = entry->rules; rule != nullptr; rule = rule->next)
      if (evaluate(rule, q)) return rule;
  }
  return nullptr;
}

// The false-positive check of a rule: its own index when it lists false-positive rules,
// else the storage's.
bool is_false_positive(const Rule *rule, const char *text, std::size_t length) {
  const FpIndex *own = &rule->fp_index;
  if (own->list_count > 0) return vesk_check_fp_inner(text, length, 0, own) != 0;
  return vesk_check_fp(text, length, 0) != 0;
}

// The rule match (vesk_rule_decision) for a call of a walk. patterns: the rule's JIT
// records, or null; sets: the conditions it sets (vesk_rule_set_conditions), or
// VESK_SETS_ALL to let each condition look for itself.
int32_t decide(const Rule *rule, CallQuery &q, RulePatterns *patterns, uint32_t sets) {
  const char *function_name = q.function_name;
  if (rule == nullptr) return VESK_EXPLAIN_UNCOMPILED;
  vesk_reset_matched_param();
  if (rule->detection_status <= 0 && rule->detection_kind == DETECTION_REGEX) return VESK_EXPLAIN_UNCOMPILED;
  if (vesk_is_file_white_listed(static_cast<uint32_t>(rule->id))) return VESK_EXPLAIN_WHITELIST;
  if (!detection_matches(rule, q, patterns)) return VESK_EXPLAIN_DETECTION;

  const int32_t block_mode = rule->block_mode;
  if (block_mode == 1 || block_mode == 2) {
    if (!vesk_precheck_function_name(rule, function_name)) return VESK_EXPLAIN_FUNCTION;
    const bool marked = vesk_precheck_params_for_inclusion() || (block_mode == 2 && vesk_check_exclude_list());
    if (!marked) return VESK_EXPLAIN_DANGER_MARK;
    return vesk_precheck_susp_file_list(rule) ? VESK_EXPLAIN_FIRES : VESK_EXPLAIN_DANGER_FILES;
  }
  if (rule->check_mail == 1) return vesk_check_mail_heuristic(function_name) ? VESK_EXPLAIN_FIRES : VESK_EXPLAIN_MAIL;

  auto ref = [&](JitRef RulePatterns::*member) { return patterns ? &(patterns->*member) : nullptr; };
  if ((sets & VESK_SETS_SCRIPT_EXT) && !vesk_precheck_script_ext(rule, ref(&RulePatterns::script_ext)))
    return VESK_EXPLAIN_SCRIPT_EXT;
  if ((sets & VESK_SETS_CHECK_EXT) && !vesk_precheck_params_ext(rule)) return VESK_EXPLAIN_CHECK_EXT;
  if ((sets & VESK_SETS_CHECK_BUF) &&
      !vesk_precheck_params(rule->target, &rule->check_buf, ref(&RulePatterns::check_buf)))
    return VESK_EXPLAIN_CHECK_BUF;
  if ((sets & VESK_SETS_FILE_OP_NAME) &&
      !vesk_precheck_param_fop(&rule->file_op_name, 0, ref(&RulePatterns::file_op_name)))
    return VESK_EXPLAIN_FILE_OP_NAME;
  if ((sets & VESK_SETS_FILE_OP_CONTENT) &&
      !vesk_precheck_param_fop(&rule->file_op_content, 1, ref(&RulePatterns::file_op_content)))
    return VESK_EXPLAIN_FILE_OP_CONTENT;
  if ((sets & VESK_SETS_FUNCTIONS) && !vesk_precheck_function_name(rule, function_name)) return VESK_EXPLAIN_FUNCTION;
  if ((sets & VESK_SETS_DANGER_FILES) && !vesk_precheck_susp_file_list(rule)) return VESK_EXPLAIN_DANGER_FILES;
  if ((sets & VESK_SETS_TARGET) && !vesk_target_wp_core_protect(rule, function_name)) return VESK_EXPLAIN_TARGET;

  const int32_t check_fp = rule->check_fp;
  char *text = q.text;
  const std::size_t length = q.length;
  if ((rule->has_danger_files != 0 || check_fp != 0) && text != nullptr && length > 0)
    text[0] = vesk::ascii_upper(text[0]);
  if (check_fp == 1) return VESK_EXPLAIN_FIRES;
  return is_false_positive(rule, text, length) ? VESK_EXPLAIN_FALSE_POSITIVE : VESK_EXPLAIN_FIRES;
}

}  // namespace

// ---- verdict record ----

int32_t vesk_rule_block_level(int32_t action, int32_t rule_id, int32_t block_mode) {
  if (action != RULE_ACTION_NO_ACTION && block_mode == 2) return 2;
  if (action == RULE_ACTION_BLOCK || (rule_id >= VESK_BLOCKING_RULE_ID_MIN && rule_id <= VESK_BLOCKING_RULE_ID_MAX))
    return 1;
  return 0;
}

void vesk_check_result_from_rule(CheckResult *result, const Rule *rule) {
  const int32_t id = low_id(rule);
  result->block_level = vesk_rule_block_level(rule->action, id, rule->block_mode);
  result->kind = VESK_KIND_COMMON;
  result->rule_id = id;
  result->detected = 1;
  result->recognizer = VESK_RECOGNIZER_COMMON;
  result->description = rule->description;
}

void vesk_check_result_finish(CheckResult *result, int log) {
  if (result->rule_id >= VESK_INTERNAL_RULE_ID_MIN || (vesk_is_rce_logger_log_mode() && result->detected == 1)) {
    result->kind = VESK_KIND_INTERNAL;
    result->recognizer = VESK_RECOGNIZER_INTERNAL;
  }
  if (!log) return;
  if (result->detected == 1) {
    result->reserved = 0;
    return;
  }
  result->recognizer = VESK_RECOGNIZER_LOG;
  result->kind = VESK_KIND_LOG;
  result->rule_id = 0;
  result->detected = 1;
}

// ---- walks ----

int vesk_is_group_enabled_fields(int32_t record_group_id, uint32_t record_app_id, int32_t record_enabled,
                                 uint32_t app_id, int32_t group_id) {
  if (group_id != 0 && group_id == record_group_id) return 1;
  return record_enabled != 0 && (app_id == 0 || app_id == record_app_id);
}

int vesk_is_group_enabled(const GroupDetector *group, uint32_t app_id, int32_t group_id) {
  if (group == nullptr) return 0;
  return vesk_is_group_enabled_fields(group->group_id, group->app_name_id, group->enabled, app_id, group_id);
}

int32_t vesk_rule_decision(const Rule *rule, char *text, std::size_t length, const char *function_name) {
  CallQuery q{function_name, text, length, 0, 0, 0, {}};
  return decide(rule, q, nullptr, VESK_SETS_ALL);
}

int vesk_default_recognizer_rule_match(const Rule *rule, char *text, std::size_t length, const char *function_name) {
  return vesk_rule_decision(rule, text, length, function_name) == VESK_EXPLAIN_FIRES;
}

int32_t vesk_rinit_rule_decision(const Rule *rule, const char *script_path) {
  // The whitelist names rules that must not fire for a script; that holds at the start
  // of its request as much as for its calls.
  if (vesk_is_file_white_listed(static_cast<uint32_t>(rule->id))) return VESK_EXPLAIN_WHITELIST;
  if (!vesk_target_before_execution_negative(rule, script_path)) return VESK_EXPLAIN_TARGET;
  if (rule->check_fp == 1) return VESK_EXPLAIN_FIRES;
  return is_false_positive(rule, "", 0) ? VESK_EXPLAIN_FALSE_POSITIVE : VESK_EXPLAIN_FIRES;
}

bool vesk_rule_watches_function(const Rule *rule, const char *function_name) {
  if (is_mail_path(rule)) {
    if (function_name == nullptr) return false;
    for (const VeskMailCall &call : VESK_MAIL_CALLS)
      if (call.name == function_name) return true;
    return false;
  }
  return vesk_precheck_function_name(rule, function_name) != 0;
}

const Rule *vesk_default_recognizer(const char *function_name, char *text, std::size_t length, int32_t min_level,
                                    uint32_t app_id, int32_t group_id) {
  CallQuery q{function_name, text, length, min_level, app_id, group_id, {}};
  const GlobalData *root = vesk_get_global_data();
  if (first_group(root) != nullptr) {
    // While counting, every rule of the walk is evaluated so that the counters show the
    // whole walk; otherwise the index skips the rules that cannot match this function.
    ChainIndex *index = (vesk_counter_saver_is_active() || !g_use_index) ? nullptr : index_for(root);
    if (const Rule *rule = index ? indexed_group_walk(*index, q) : full_group_walk(root, q)) return rule;
  }
  return script_walk(q);
}

const Rule *vesk_script_default_recognizer(const char *function_name, char *text, std::size_t length) {
  CallQuery q{function_name, text, length, 0, 0, 0, {}};
  return script_walk(q);
}

const Rule *vesk_default_recognizer_rinit(int32_t min_level, uint32_t app_id, int32_t group_id,
                                          const char *script_path) {
  for (const GroupDetector *g = first_group(vesk_get_global_data()); g != nullptr; g = g->next) {
    if (!vesk_is_group_enabled(g, app_id, group_id)) continue;
    for (const GroupRuleLink *link = g->rules; link != nullptr; link = link->next) {
      const Rule *rule = link->rule;
      if (rule == nullptr || rule->level < min_level || (rule->target & TARGET_BEFORE_EXECUTION_NEGATIVE) == 0)
        continue;
      uint64_t start = 0;
      vesk_counter_saver_savetimer(&start);
      const int match = vesk_rinit_rule_decision(rule, script_path) == VESK_EXPLAIN_FIRES;
      vesk_counter_saver_add_rule(static_cast<uint32_t>(rule->id), start);
      if (match) return rule;
    }
  }
  return nullptr;
}

// ---- index ----

void vesk_check_chain_index_release() { g_index = ChainIndex{}; }

bool vesk_check_chain_index_build(const GlobalData *root) {
  vesk_check_chain_index_release();
  g_index.built = true;
  g_index.root = root;
  if (root != nullptr) {
    g_index.groups = root->groups_detectors;
    g_index.detectors = root->detectors;
  }
  try {
    build_index(g_index, root);
    g_index.usable = true;
  } catch (const std::bad_alloc &) {
    // Remembered as built, so that the walks go on without an index instead of trying
    // again at every call.
    g_index.function_ids.clear();
    g_index.group_indexes.clear();
  }
  return g_index.usable;
}

bool vesk_check_chain_index_ready(const GlobalData *root) { return same_storage(g_index, root) && g_index.usable; }

void vesk_check_chain_use_index(bool on) { g_use_index = on; }

// ---- what can apply to a function ----

std::vector<VeskGroupCandidates> vesk_check_chain_candidates(const GlobalData *root, const char *function_name) {
  std::vector<VeskGroupCandidates> out;
  if (!vesk_check_chain_index_build(root)) return out;
  const uint32_t f = indexed_function(g_index, function_name);
  // The group indexes are in the order of the group list.
  const GroupDetector *group = first_group(root);
  for (const GroupIndex &g : g_index.group_indexes) {
    VeskGroupCandidates candidates{group, {}};
    walk_indexed_group(g, f, [&](const IndexedRule &r) {
      candidates.rules.push_back(r.rule);
      return false;
    });
    out.push_back(std::move(candidates));
    group = group->next;
  }
  return out;
}

std::vector<const Rule *> vesk_script_rules_candidates(const Rule *first, const char *function_name) {
  std::vector<const Rule *> out;
  for (const Rule *rule = first; rule != nullptr; rule = rule->next)
    if (!never_matches(rule) && vesk_rule_watches_function(rule, function_name)) out.push_back(rule);
  return out;
}

// ---- public operations ----

extern "C" {

uint32_t vesk_get_app_id(void) { return 0; }

int vesk_result_action(const CheckResult *result, int action) {
  return (result != nullptr && result->kind == VESK_KIND_INTERNAL) ? 0 : action;
}

void vesk_check_chain(void *, CheckResult *result, int log, const char *function_name, char *text, size_t length,
                      int32_t min_level, int32_t group_id) {
  if (result == nullptr) return;
  std::memset(result, 0, sizeof *result);
  vesk_reset_matched_param();
  if (text == nullptr) length = 0;
  if (const Rule *rule = vesk_default_recognizer(function_name, text, length, min_level, vesk_get_app_id(), group_id))
    vesk_check_result_from_rule(result, rule);
  else
    vesk_reset_matched_param();  // what the last rule walked matched decided nothing
  vesk_check_result_finish(result, log);
}

void vesk_check_chain_rinit(CheckResult *result, int log, int32_t min_level, int32_t group_id,
                            const char *script_path) {
  if (result == nullptr) return;
  std::memset(result, 0, sizeof *result);
  vesk_reset_matched_param();
  if (vesk_pd_database_base() != nullptr) {
    vesk_pd_database_check_rinit(result, min_level, group_id, "", 0);
  } else if (const Rule *rule = vesk_default_recognizer_rinit(min_level, vesk_get_app_id(), group_id, script_path)) {
    vesk_check_result_from_rule(result, rule);
  } else {
    vesk_reset_matched_param();
  }
  vesk_check_result_finish(result, log);
}

}  // extern "C"
