#pragma once
// Detector rules: the "rule" records of the "rules" section.
//
// make_detectors reads them into heap staging rules (compiling every pattern once), and at
// the end of the file copies every staging rule into the region with copy_rule, in file
// order, and frees the staging rules. Without a region it stores nothing; with a per-script
// map it moves every rule with a non-empty "script" value into that map instead (mksbins).
//
// A staging rule owns its texts, its compiled blocks, its function map (a heap StrMap) with
// its nodes, its two sets, its private lists array and the private false-positive rules in
// it; free_rule releases all of that. A stored rule and everything it reaches live in the
// region and are never freed one by one.
//
// Not re-entrant: it uses the process-wide suspicious-file staging list and reads the
// false-positive source list that make_fp_list leaves.
#include <cstdint>
#include <span>

#include "map_record.h"
#include "rule_patterns.h"
#include "yaml_scan.h"

// Field numbers of the rule keys (the reader state's field selector).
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

inline constexpr const char *RULES_SECTION_KEY = "rules";
inline constexpr const char *RULE_RECORD_KEY = "rule";
// List files named by "danger_files" items: this prefix followed by the item.
inline constexpr const char *SUSP_FILES_LIST_PREFIX = "suspicious_files_list.";

// Reads the rules of path. With a region: returns the first stored Rule of the stored list
// (file order), or null when the file has none. Without a region: stores nothing and returns
// null. script_map, when given, is a caller-owned StrMap keyed by "script" values, each value
// an 8-byte pointer to the head of that script's staging list (latest first); rules moved
// there belong to the caller (free them with free_rule). A second non-empty "script" value
// in one rule moves the rule from the first script's list to the second's; a script whose
// list becomes empty that way is removed from the map.
Rule *make_detectors(const char *path, void *region, MapRecord *script_map);

// Copies a staging rule into region. mode 0: the whole rule; mode 1: a private
// false-positive rule, stopping before the private index. The copy's next is null. Null when
// the region has no room (a private lists array or rule that does not fit ends the process
// with 0007 / 0008).
Rule *copy_rule(void *region, const Rule *source, int mode);

// Copies one matcher into destination (inside a stored rule); null when the region has no
// room.
RuleRe *copy_rule_re(void *region, RuleRe *destination, const RuleRe *source);

// Releases a staging rule and everything it owns.
void free_rule(Rule *rule);
// Releases what one matcher of a staging rule owns (text, code, study) and clears those
// pointers.
void free_rule_re(RuleRe *matcher);
