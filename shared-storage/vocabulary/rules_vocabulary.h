#pragma once
// The words of the rule sources: file names, the section and record keys of "rules.yaml",
// the keys of every record with the field numbers the readers select by, and the values
// that some fields and list lines take.
//
// Everything that reads rule sources takes its words from here: the readers and the checks
// of a restored storage in the builder, vesk-lint, and tools that look into a built
// storage. A key the readers learn is therefore a key the linter knows. What a reader does
// with a value stays with the reader; this header only names the words.
//
// Header only, and below the builder and the runtime: it needs nothing but the codes of the
// stored layouts that some words stand for and the sizing region's limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rule_records.h"
#include "sizing_region.h"

// ---- source files (all in the directory a build runs in) --------------------------------

inline constexpr const char *RULES_FILE = "rules.yaml";
inline constexpr const char *RCE_PATTERNS_LIST = "rce_patterns_list";
inline constexpr const char *BLACK_URLS_LIST = "black_urls_list";
inline constexpr const char *PARAMS_PATTERN_LIST = "params_pattern_list";
inline constexpr const char *EXCLUDE_FILES_LIST = "exclude_files_list";
// List files named by "danger_files" items: this prefix followed by the item.
inline constexpr const char *SUSP_FILES_LIST_PREFIX = "suspicious_files_list.";
// The longest list-file name a "danger_files" item can form.
inline constexpr std::size_t SUSP_FILES_LIST_NAME_MAX = 4095;

// Every build is first measured in a sizing region that grows up to this size (the largest
// whose image buffers, 10% larger, still have a region size below 2^31 bytes), so no
// storage (and no per-script image) can need more room than this.
inline constexpr uint64_t SIZING_REGION_SIZE = BRP_SIZING_CAPACITY;

// ---- sections and records of "rules.yaml" -----------------------------------------------

inline constexpr std::string_view SECTION_PREFFIX = "preffix";
inline constexpr std::string_view SECTION_GROUPS = "groups";
inline constexpr std::string_view SECTION_DANGER = "danger";
inline constexpr std::string_view SECTION_SIGNS = "signs";
inline constexpr std::string_view SECTION_WRITELOGGERS = "writeloggers";
inline constexpr std::string_view SECTION_FP_RULES = "fp_rules";
inline constexpr std::string_view SECTION_RULES_GROUP = "rules_group";
inline constexpr std::string_view SECTION_RULES = "rules";

inline constexpr std::string_view RECORD_FP_RULE = "fp_rule";
inline constexpr std::string_view RECORD_GROUP = "group";
inline constexpr std::string_view RECORD_RULE = "rule";

// Every top-level section, in the order the shipped examples write them.
inline constexpr std::string_view RULES_SECTIONS[] = {
    SECTION_PREFFIX, SECTION_DANGER,   SECTION_WRITELOGGERS, SECTION_SIGNS,
    SECTION_GROUPS,  SECTION_FP_RULES, SECTION_RULES_GROUP,  SECTION_RULES,
};

// The functions that "preffix" must list: the restore self-test refuses a storage without
// them, since a module cannot work without their codes.
inline constexpr const char *REQUIRED_FUNCTIONS[] = {"system", "include", "fopen"};

// A key name a record reader knows, with the field number it selects (1, 2, ...).
struct YamlFieldName {
  std::string_view name;
  int32_t field;
};

// The key of a field number in one of the tables below; empty for a number none has.
template <std::size_t N>
constexpr std::string_view field_key(const YamlFieldName (&fields)[N], int32_t field) {
  for (const YamlFieldName &f : fields)
    if (f.field == field) return f.name;
  return {};
}

// Keys of a "rule" record (the "rules" section).
enum RuleField : int32_t {
  RULE_FIELD_NONE = 0,
  RULE_FIELD_ID,
  RULE_FIELD_DESCRIPTION,
  RULE_FIELD_DETECTION,
  RULE_FIELD_CHECK_RIGHT,
  RULE_FIELD_CHECK_WRONG,
  RULE_FIELD_CHECK_FP,
  RULE_FIELD_CHECK_BUF,
  RULE_FIELD_CHECK_EXT,
  RULE_FIELD_SCRIPT_EXT,
  RULE_FIELD_LEVEL,
  RULE_FIELD_CHECK_MAIL,
  RULE_FIELD_GROUP_ID,
  RULE_FIELD_ACTION,
  RULE_FIELD_FUNCNAME,
  RULE_FIELD_CHECK_BLOCK,
  RULE_FIELD_DANGER_FILES,
  RULE_FIELD_SCRIPT,
  RULE_FIELD_CHECK_BLOCK_EXCL,
  RULE_FIELD_CHECK_FP_LIST,
  RULE_FIELD_TARGET,
  RULE_FIELD_FILE_OP_NAME,
  RULE_FIELD_FILE_OP_CONTENT,
};

// The keys a rule record knows; any other key selects no field.
inline constexpr YamlFieldName RULE_FIELDS[] = {
    {"id", RULE_FIELD_ID},
    {"description", RULE_FIELD_DESCRIPTION},
    {"detection", RULE_FIELD_DETECTION},
    {"check_right", RULE_FIELD_CHECK_RIGHT},
    {"check_wrong", RULE_FIELD_CHECK_WRONG},
    {"check_fp", RULE_FIELD_CHECK_FP},
    {"check_buf", RULE_FIELD_CHECK_BUF},
    {"check_ext", RULE_FIELD_CHECK_EXT},
    {"script_ext", RULE_FIELD_SCRIPT_EXT},
    {"level", RULE_FIELD_LEVEL},
    {"check_mail", RULE_FIELD_CHECK_MAIL},
    {"group_id", RULE_FIELD_GROUP_ID},
    {"action", RULE_FIELD_ACTION},
    {"funcname", RULE_FIELD_FUNCNAME},
    {"check_block", RULE_FIELD_CHECK_BLOCK},
    {"danger_files", RULE_FIELD_DANGER_FILES},
    {"script", RULE_FIELD_SCRIPT},
    {"check_block_excl", RULE_FIELD_CHECK_BLOCK_EXCL},
    {"check_fp_list", RULE_FIELD_CHECK_FP_LIST},
    {"target", RULE_FIELD_TARGET},
    {"file_op_name", RULE_FIELD_FILE_OP_NAME},
    {"file_op_content", RULE_FIELD_FILE_OP_CONTENT},
};

// Keys of an "fp_rule" record. A key the reader does not know leaves the field selector as
// it was, so its value goes to the field selected before it.
enum FpField : int32_t {
  FP_FIELD_NONE = 0,
  FP_FIELD_FILENAME = 1,
  FP_FIELD_DETECTION = 2,
  FP_FIELD_CHECK_RIGHT = 3,
  FP_FIELD_CHECK_WRONG = 4,
  FP_FIELD_ID = 5,
};

inline constexpr YamlFieldName FP_FIELDS[] = {
    {"filename", FP_FIELD_FILENAME},
    {"detection", FP_FIELD_DETECTION},
    {"check_right", FP_FIELD_CHECK_RIGHT},
    {"check_wrong", FP_FIELD_CHECK_WRONG},
    {"fp_id", FP_FIELD_ID},
};

// Keys of a "group" record (the "rules_group" section). As in "fp_rule" records, a key the
// reader does not know feeds its value to the field selected before it.
enum GroupField : int32_t {
  GROUP_FIELD_NONE = 0,
  GROUP_FIELD_GROUP_ID = 1,
  GROUP_FIELD_GROUP_NAME = 2,
  GROUP_FIELD_APP_NAME_ID = 3,
  GROUP_FIELD_ENABLED = 4,
};

inline constexpr YamlFieldName GROUP_FIELDS[] = {
    {"group_id", GROUP_FIELD_GROUP_ID},
    {"group_name", GROUP_FIELD_GROUP_NAME},
    {"app_name_id", GROUP_FIELD_APP_NAME_ID},
    {"enabled", GROUP_FIELD_ENABLED},
};

// ---- values ------------------------------------------------------------------------------

// "action": searched case-sensitively anywhere in the value, in this order; the first word
// found gives the code, none of them gives RULE_ACTION_NO_ACTION.
struct RuleActionWord {
  std::string_view word;
  int32_t code;
};
inline constexpr RuleActionWord RULE_ACTION_WORDS[] = {
    {"LOG", RULE_ACTION_LOG},
    {"BLOCK", RULE_ACTION_BLOCK},
    {"KILL", RULE_ACTION_KILL},
};

// Action names by code (0 "log" ... 4 "no_action").
inline constexpr std::string_view RULE_ACTION_NAMES[] = {"log", "block", "kill", "disabled", "no_action"};

// "target": the exact words of its comma list and the bit each one sets.
struct RuleTargetWord {
  std::string_view word;
  uint32_t bit;
};
inline constexpr RuleTargetWord RULE_TARGET_WORDS[] = {
    {"fpa_notblock_postitive_script_negative", TARGET_FPA_NOTBLOCK_POSTITIVE_SCRIPT_NEGATIVE},
    {"fpa_negative", TARGET_FPA_NEGATIVE},
    {"fpa_negative_only", TARGET_FPA_NEGATIVE_ONLY},
    {"before_execution_negative", TARGET_BEFORE_EXECUTION_NEGATIVE},
};

// The words that switch "check_block" and "check_block_excl" on (compared exactly).
inline constexpr std::string_view RULE_YES_WORDS[] = {"yes", "true"};
// The one word that enables a rule group (compared exactly).
inline constexpr std::string_view GROUP_ENABLED_WORD = "yes";
// The word an author writes for "off": a group left disabled, a "check_block" or
// "check_block_excl" not given, and "check_fp" skipping the false-positive check (any
// value whose leading number is 0 does that). The word for a "check_fp" that leaves the
// check on is CHECK_FP_KEPT_WORD: "yes" would read as 0 and skip it.
inline constexpr std::string_view NO_WORD = "no";
inline constexpr std::string_view CHECK_FP_KEPT_WORD = "1";

// "detection" prefixes; a value without one of them is a regular expression.
inline constexpr std::string_view DETECTION_PREFIX_REGEX = "r:";
inline constexpr std::string_view DETECTION_PREFIX_LITERAL = "s:";
inline constexpr std::string_view DETECTION_PREFIX_CHAR = "c:";
// Matchers ("check_buf", "file_op_name", "file_op_content") and "script_ext" take a
// two-character prefix whose second character is this separator; a first character of
// MATCHER_REGEX_MARK makes a regular expression, any other a literal text (written "s:").
inline constexpr char MATCHER_PREFIX_SEPARATOR = ':';
inline constexpr char MATCHER_REGEX_MARK = 'r';
inline constexpr char MATCHER_LITERAL_MARK = 's';

// The code a storage keeps for every function under "preffix": three characters, the
// function's class (its key under "preffix"), a mark that "danger" turns from plain to
// dangerous, and a digit that its "params_pattern_list" line raises by its flags.
inline constexpr std::size_t FUNCTION_CODE_CLASS = 0;
inline constexpr std::size_t FUNCTION_CODE_MARK = 1;
inline constexpr std::size_t FUNCTION_CODE_FLAGS = 2;
inline constexpr std::size_t FUNCTION_CODE_LENGTH = 3;
inline constexpr char FUNCTION_MARK_PLAIN = 's';
inline constexpr char FUNCTION_MARK_DANGER = 'd';
inline constexpr char FUNCTION_FLAGS_NONE = '0';  // the digit of no flags; the flags add to it

// The flag words of "params_pattern_list" and the bits they add to a function's flag digit.
constexpr int PARAM_FLAG_SUSPICIOUS_FILES = 1;
constexpr int PARAM_FLAG_BLACK_URLS = 2;
constexpr int PARAM_FLAG_RCE_PATTERNS = 4;
constexpr int PARAM_FLAG_LOG_CHECK = 8;

struct ParamFlagWord {
  std::string_view word;
  int flag;
};
inline constexpr ParamFlagWord PARAM_FLAG_WORDS[] = {
    {"suspicious_files_list", PARAM_FLAG_SUSPICIOUS_FILES},
    {"black_urls_list", PARAM_FLAG_BLACK_URLS},
    {"rce_patterns_list", PARAM_FLAG_RCE_PATTERNS},
    {"log_check_list", PARAM_FLAG_LOG_CHECK},
};

// The mode field of an "rce_patterns_list" line that makes a matching pattern only log.
inline constexpr std::string_view RCE_LOG_MODE_WORD = "log";
