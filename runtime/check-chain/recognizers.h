#pragma once
// The conditions of a rule beyond its detection: prechecks on the call parameters, the
// running script and the function name, and the targets that look the parameters or the
// script up in the storage's exclude set. Each returns 1 when it holds, else 0.
//
// The parameters are those of the request context (vesk_get_params_new), in order, each
// with its stored length; the running script is its name and stored length. A missing
// piece fails a parameter condition and lets a condition that is not configured hold.
#include <cstdint>
#include <string_view>

#include "rule_records.h"

struct JitRef;

// The calls the mail heuristic (vesk_check_mail_heuristic) takes for sending mail, and where
// it finds their port: "mail" always is one; a socket call is one when its port parameter,
// or the port after the ":" of its address parameter, is 25, 465 or 587. The check chain's
// index files the rules of the mail path under these names and no others.
enum class VeskMailPort {
  none,        // always a mail call
  param,       // the port is parameter `param`, which must exist
  in_address,  // the port follows the first ":" of parameter `param` (cut to 255 bytes)
};
struct VeskMailCall {
  std::string_view name;
  VeskMailPort port;
  int32_t param;
};
constexpr VeskMailCall VESK_MAIL_CALLS[] = {
    {"mail", VeskMailPort::none, 0},
    {"fsockopen", VeskMailPort::param, 1},
    {"pfsockopen", VeskMailPort::param, 1},
    {"stream_socket_client", VeskMailPort::in_address, 0},
    {"socket_connect", VeskMailPort::param, 2},
};

// The conditions of the rule match's last steps (script_ext through the target) that a
// rule sets, one bit each. A condition that a rule does not set holds for every call, so a
// walk that keeps these bits for its rules (the check chain's index) passes over it without
// reading the rule.
enum : uint32_t {
  VESK_SETS_SCRIPT_EXT = 1u << 0,
  VESK_SETS_CHECK_EXT = 1u << 1,
  VESK_SETS_CHECK_BUF = 1u << 2,
  VESK_SETS_FILE_OP_NAME = 1u << 3,
  VESK_SETS_FILE_OP_CONTENT = 1u << 4,
  VESK_SETS_FUNCTIONS = 1u << 5,
  VESK_SETS_DANGER_FILES = 1u << 6,
  VESK_SETS_TARGET = 1u << 7,
  VESK_SETS_ALL = (1u << 8) - 1,
};
uint32_t vesk_rule_set_conditions(const Rule *rule);

// has_functions is 0, or function_name is given and is a key of the rule's function map.
int vesk_precheck_function_name(const Rule *rule, const char *function_name);

// script_ext kind 1: the running script's name ends with the text; kind 2: the pattern
// matches somewhere in the name; any other kind holds. jit: the caller's record of the
// pattern's JIT form (jit_cache.h), or null.
int vesk_precheck_script_ext(const Rule *rule, JitRef *jit = nullptr);

// No check_ext, or some parameter ends with it.
int vesk_precheck_params_ext(const Rule *rule);

// A matcher (kind 1 literal prefix, kind 2 pattern anywhere; other kinds hold) against the
// parameters: every one in order, or only the first when target is greater than 0. jit as
// for vesk_precheck_script_ext.
int vesk_precheck_params(uint32_t target, const RuleRe *matcher, JitRef *jit = nullptr);

// A matcher against parameter number index (0 or 1), which must exist.
int vesk_precheck_param_fop(const RuleRe *matcher, int32_t index, JitRef *jit = nullptr);

// has_danger_files is 0, or some parameter longer than 4 characters ends with an entry of
// the rule's danger_files.
int vesk_precheck_susp_file_list(const Rule *rule);
int vesk_fast_bad_syscall_detection_by_map_reverse(const RevOrderedSet *set);

// A danger-mark directory is configured, a script is running, and some non-empty
// parameter names a marked file (resolved against the script's directory).
int vesk_precheck_params_for_inclusion();

// path resolved lexically against the running script's directory (unchanged when that
// fails) ends with an entry of set, or its directory does. Null path or set: 0.
int vesk_target_detection_by_map_reverse(const char *path, const RevOrderedSet *set);

// Some parameter longer than 4 characters passes vesk_target_detection_by_map_reverse
// against the exclude set (0 without a set).
int vesk_target_fpa_postivie_detection_by_map_reverse(const RevOrderedSet *exclude);

// A read-only fopen: the name begins with "fopen" and parameter 1 is exactly "r" or "rb".
int vesk_target_wp_core_check_fopen(const char *function_name);

// The script-extension precheck holds and path does not lie in the storage's exclude set.
int vesk_target_fpa_positive(const Rule *rule, const char *path);
int vesk_target_before_execution_negative(const Rule *rule, const char *path);

// The rule's target bits against the exclude set, tested in the order 2, 1, 4 (the first
// present decides); no target holds, a target of bit 8 alone fails.
int vesk_target_wp_core_protect(const Rule *rule, const char *function_name);

// The storage's exclude set (the root's exclude_files), or null while none is attached.
const RevOrderedSet *vesk_chain_exclude_set();

// The parameter behind a verdict: the positive parameter conditions (check_ext, the
// check_buf and file-operation matchers, danger files, danger marks) note the first
// parameter that hit. The rule match forgets it before each rule, so after a match it
// belongs to the rule that matched (vesk_get_matched_param_index reads it).
void vesk_reset_matched_param();
// Puts back a value read with vesk_get_matched_param_index (an explanation, which
// evaluates rules once more, leaves the last verdict's parameter as it found it).
void vesk_set_matched_param(int32_t index);
