/*
 * Fixes the byte layout of a rule, so that code building rules and code reading them from an image
 * agree without any conversion. A Rule embeds its three RuleRe matchers, its danger file set and
 * its FpIndex by value, reaches its function map through a pointer, and is chained to the next
 * rule by a link of its own. The enums give names to small numbers, while the records themselves
 * use plain integers of fixed width. The asserts at compile time pin sizes and offsets, so a moved
 * field stops the build instead of misreading stored data.
 */
#pragma once
// Detector and false-positive rule records. One layout serves staging rules on the heap,
// stored rules in a region, restored rules and the module.
#include <cstdint>

#include "map_record.h"
#include "rev_ordered_set_record.h"
#include "unaligned.h"

struct Rule;

struct VESK_PACKED RuleRe {
  int32_t kind;  // 0 none, 1 literal, 2 regular expression
  // Signed 32 bits here, while the lengths kept directly in Rule are 64 bits wide, so copying one
  // of those into it can narrow the value.
  int32_t len;
  char *text;
  int32_t status;
  int32_t zero0;
  unsigned char *code;
  uint64_t code_size;
  unsigned char *study;
  uint64_t study_size;
};
static_assert(sizeof(RuleRe) == 56);
static_assert(__builtin_offsetof(RuleRe, kind) == 0);
static_assert(__builtin_offsetof(RuleRe, len) == 4);
static_assert(__builtin_offsetof(RuleRe, text) == 8);
static_assert(__builtin_offsetof(RuleRe, status) == 16);
static_assert(__builtin_offsetof(RuleRe, zero0) == 20);
static_assert(__builtin_offsetof(RuleRe, code) == 24);
static_assert(__builtin_offsetof(RuleRe, code_size) == 32);
static_assert(__builtin_offsetof(RuleRe, study) == 40);
static_assert(__builtin_offsetof(RuleRe, study_size) == 48);

struct VESK_PACKED FpIndex {
  RevOrderedSet files;
  // Typed as bytes, so plain indexing steps one byte, not one pointer: entry 3 starts at byte 24.
  unsigned char *lists;  // array of list_count Rule pointers (may be unaligned)
  int32_t list_count;
  int32_t zero0;
};
static_assert(sizeof(FpIndex) == 40);
static_assert(__builtin_offsetof(FpIndex, files) == 0);
static_assert(__builtin_offsetof(FpIndex, lists) == 24);
static_assert(__builtin_offsetof(FpIndex, list_count) == 32);
static_assert(__builtin_offsetof(FpIndex, zero0) == 36);

enum RuleAction : int32_t {
  RULE_ACTION_LOG = 0,
  RULE_ACTION_BLOCK = 1,
  RULE_ACTION_KILL = 2,
  RULE_ACTION_DISABLED = 3,
  RULE_ACTION_NO_ACTION = 4,
};

// Distinct bits, unlike the consecutive numbers of RuleAction, so values can be combined: 2 and 8
// together give 10.
enum RuleTarget : uint32_t {
  TARGET_FPA_NOTBLOCK_POSTITIVE_SCRIPT_NEGATIVE = 1,
  TARGET_FPA_NEGATIVE = 2,
  TARGET_FPA_NEGATIVE_ONLY = 4,
  TARGET_BEFORE_EXECUTION_NEGATIVE = 8,
};

// Numbered differently from RuleRe::kind: 2 is a regular expression there but a single character
// here, and 0 is a regular expression here but none there. Never copy one into the other.
enum RuleDetectionKind : int32_t {
  DETECTION_REGEX = 0,
  DETECTION_LITERAL = 1,
  DETECTION_CHAR = 2,
};

struct VESK_PACKED Rule {
  uint64_t id;
  char *description;
  char *detection;
  // From detection on, the fields up to detection_study_size follow the order of RuleRe from text
  // on, but description sits where kind and len would be, so this part cannot be read as a RuleRe.
  int32_t detection_status;
  int32_t zero0;
  unsigned char *detection_code;
  uint64_t detection_code_size;
  unsigned char *detection_study;
  uint64_t detection_study_size;
  int32_t check_fp;
  int32_t zero1;
  RuleRe check_buf;
  RuleRe file_op_name;
  RuleRe file_op_content;
  char *check_ext;
  uint64_t check_ext_len;
  // Not a RuleRe either: the length is 64 bits wide and follows the text, which puts the code 32
  // bytes after the kind instead of 24.
  int32_t script_ext_kind;
  int32_t zero2;
  char *script_ext;
  uint64_t script_ext_len;
  int32_t script_ext_status;
  int32_t zero3;
  unsigned char *script_ext_code;
  uint64_t script_ext_code_size;
  unsigned char *script_ext_study;
  uint64_t script_ext_study_size;
  int32_t check_mail;
  int32_t level;
  int32_t group_id;
  int32_t zero4;
  MapRecord *functions;
  int32_t has_functions;
  int32_t action;
  int32_t block_mode;
  int32_t has_danger_files;
  RevOrderedSet danger_files;
  FpIndex fp_index;
  // The link is inside the rule, so a rule can stand in only one such chain; group lists use
  // separate GroupRuleLink nodes for that reason.
  Rule *next;
  uint32_t target;
  unsigned char detection_char;
  unsigned char zero5[3];
  char *detection_str;
  uint64_t detection_str_len;
  int32_t detection_kind;
  int32_t zero6;
};
static_assert(sizeof(Rule) == 464);
static_assert(__builtin_offsetof(Rule, id) == 0);
static_assert(__builtin_offsetof(Rule, description) == 8);
static_assert(__builtin_offsetof(Rule, detection) == 16);
static_assert(__builtin_offsetof(Rule, detection_status) == 24);
static_assert(__builtin_offsetof(Rule, detection_code) == 32);
static_assert(__builtin_offsetof(Rule, detection_code_size) == 40);
static_assert(__builtin_offsetof(Rule, detection_study) == 48);
static_assert(__builtin_offsetof(Rule, detection_study_size) == 56);
static_assert(__builtin_offsetof(Rule, check_fp) == 64);
static_assert(__builtin_offsetof(Rule, check_buf) == 72);
// Follows from the embedded size: 72 + 56 = 128, then 184 and 240, so growing RuleRe shifts
// everything after check_buf.
static_assert(__builtin_offsetof(Rule, file_op_name) == 128);
static_assert(__builtin_offsetof(Rule, file_op_content) == 184);
static_assert(__builtin_offsetof(Rule, check_ext) == 240);
static_assert(__builtin_offsetof(Rule, check_ext_len) == 248);
static_assert(__builtin_offsetof(Rule, script_ext_kind) == 256);
static_assert(__builtin_offsetof(Rule, script_ext) == 264);
static_assert(__builtin_offsetof(Rule, script_ext_len) == 272);
static_assert(__builtin_offsetof(Rule, script_ext_status) == 280);
static_assert(__builtin_offsetof(Rule, script_ext_code) == 288);
static_assert(__builtin_offsetof(Rule, script_ext_code_size) == 296);
static_assert(__builtin_offsetof(Rule, script_ext_study) == 304);
static_assert(__builtin_offsetof(Rule, script_ext_study_size) == 312);
static_assert(__builtin_offsetof(Rule, check_mail) == 320);
static_assert(__builtin_offsetof(Rule, level) == 324);
static_assert(__builtin_offsetof(Rule, group_id) == 328);
static_assert(__builtin_offsetof(Rule, functions) == 336);
static_assert(__builtin_offsetof(Rule, has_functions) == 344);
static_assert(__builtin_offsetof(Rule, action) == 348);
static_assert(__builtin_offsetof(Rule, block_mode) == 352);
static_assert(__builtin_offsetof(Rule, has_danger_files) == 356);
static_assert(__builtin_offsetof(Rule, danger_files) == 360);
static_assert(__builtin_offsetof(Rule, fp_index) == 384);
static_assert(__builtin_offsetof(Rule, next) == 424);
static_assert(__builtin_offsetof(Rule, target) == 432);
static_assert(__builtin_offsetof(Rule, detection_char) == 436);
static_assert(__builtin_offsetof(Rule, detection_str) == 440);
static_assert(__builtin_offsetof(Rule, detection_str_len) == 448);
static_assert(__builtin_offsetof(Rule, detection_kind) == 456);
// The gaps are part of the layout too and always zero.
static_assert(__builtin_offsetof(Rule, zero0) == 28);
static_assert(__builtin_offsetof(Rule, zero1) == 68);
static_assert(__builtin_offsetof(Rule, zero2) == 260);
static_assert(__builtin_offsetof(Rule, zero3) == 284);
static_assert(__builtin_offsetof(Rule, zero4) == 332);
static_assert(__builtin_offsetof(Rule, zero5) == 437);
// These last four bytes bring the record from 460 to 464, a multiple of 8.
static_assert(__builtin_offsetof(Rule, zero6) == 460);
