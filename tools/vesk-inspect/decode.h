#pragma once
// A loaded file decoded into the model: every stored field put back into the words a rule
// author writes in rules.yaml (the keys, action, target, prefix and flag words of the
// readers' vocabulary), with the defaults the readers fill in. What a storage does not keep
// (samples, "script" in a storage, the ids of a check_fp_list, the names of danger-file
// lists, the order of a funcname list, the labels of "danger") cannot come back; where the
// storage keeps something else in its place (the file names and patterns of the listed
// false-positive rules, the merged entries of the lists), that is shown.
#include <cstdint>
#include <string>

#include "document.h"
#include "load.h"

namespace inspect {

// The words of the model's own structure (the rest are the vocabulary's).
inline constexpr const char *KEY_FILE = "file";
inline constexpr const char *KEY_FORM = "form";
inline constexpr const char *KEY_KIND = "kind";
inline constexpr const char *KEY_NAME = "name";
inline constexpr const char *KEY_FUNCTIONS = "functions";
inline constexpr const char *KEY_FUNCTION = "function";
inline constexpr const char *KEY_LISTS = "lists";
inline constexpr const char *KEY_SCRIPTS = "scripts";
inline constexpr const char *KEY_RULE_FILE = "rule_file";
inline constexpr const char *KEY_PATTERN = "pattern";
inline constexpr const char *KEY_MODE = "mode";
inline constexpr const char *KEY_NOT_COMPILED = "not_compiled";
inline constexpr const char *KEY_ENTRIES = "entries";
inline constexpr const char *KEY_ENTRY = "entry";

// file, form and kind of a loaded file: the head of every document.
Node file_head(const LoadedFile &file, const std::string &path);

// Everything the file holds, after its head.
Node decode_file(const LoadedFile &file, const std::string &path);

// The rules of the file with this id (a list; empty when none has it). For a pattern
// database each item is the rule with the name of the entry it belongs to.
Node rules_with_id(const LoadedFile &file, int64_t id);

// The function's own record and the rules a call of it can meet, in the order the module
// tries them: per rule group of a storage, in the rules of a script rule file, or the
// entry of a pattern database. Null for a script list, which holds no rules.
Node function_answer(const LoadedFile &file, const std::string &function_name);

// One stored rule (storage or script rule file) in the words of rules.yaml.
Node rule_node(const Rule *rule);

// The pattern database parts (pattern_db_decode.cpp).
Node decode_pattern_database();
Node pattern_database_rules_with_id(int64_t id);
Node pattern_database_entry(const std::string &function_name);

// The words of the bits set in value, in the order of a table of (bit, word) records, then
// what no word names as one number; bit_of and word_of read a record.
template <class Table, class BitOf, class WordOf>
Node flag_words(uint64_t value, const Table &table, BitOf bit_of, WordOf word_of) {
  Node list = Node::list();
  uint64_t rest = value;
  for (const auto &record : table) {
    const uint64_t bit = bit_of(record);
    if ((value & bit) == 0) continue;
    list.add(Node::text(word_of(record)));
    rest &= ~bit;
  }
  if (rest != 0) list.add(Node::integer(static_cast<int64_t>(rest)));
  return list;
}

// An action code in words: the word an author writes for it ("LOG", "BLOCK", "KILL"), or
// its name when no word gives it ("disabled", "no_action"); a code outside the set as a
// number.
Node action_node(int64_t action);

}  // namespace inspect
