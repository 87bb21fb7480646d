// The storage decoder. Each stored record is put back into the words of its reader's
// vocabulary through the readers' own key tables, so the inspector's words cannot drift
// from the build's. Collections a storage keeps in hash order (function names, black URLs)
// come out sorted and set entries unreversed, so equal content decodes to equal trees
// whatever the stored layout.
#include "decode.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "check_chain.h"
#include "group_records.h"
#include "rce_pattern.h"
#include "rules_vocabulary.h"
#include "script_rules.h"
#include "str_map.h"
#include "unaligned.h"

namespace inspect {
namespace {

std::string_view rule_key(RuleField field) { return field_key(RULE_FIELDS, field); }
std::string_view fp_key(FpField field) { return field_key(FP_FIELDS, field); }
std::string_view group_key(GroupField field) { return field_key(GROUP_FIELDS, field); }

// Keeps an absent string (null) apart from an empty one (empty text).
Node text_or_null(const char *text) { return text ? Node::text(text) : Node::null(); }

// diff.cpp recognises a yes by comparing with the same RULE_YES_WORDS[0], so both places must
// change together.
Node yes_no(bool yes) { return Node::text(yes ? RULE_YES_WORDS[0] : NO_WORD); }

// A stored set entry is its text reversed.
std::string unreversed(const char *stored) {
  // A null entry becomes an empty string, since std::string cannot be built from a null pointer.
  std::string text = stored ? stored : "";
  std::reverse(text.begin(), text.end());
  return text;
}

// Entries keep their stored order and are not sorted again here; a stored "php.a" comes out as
// "a.php".
Node set_entries(const RevOrderedSet &set) {
  Node list = Node::list();
  for (uint32_t i = 0; i < set.count; ++i) list.add(Node::text(unreversed(vesk::load_ptr<const char>(set.items, i))));
  return list;
}

// A false-positive index: each file name with the patterns of its list, in stored order.
Node fp_index_node(const FpIndex &index) {
  Node list = Node::list();
  // A negative list_count would turn into a huge number when cast to unsigned, so it counts as
  // zero slots. The loop stops at the smaller count: 5 files with 3 lists give 3 entries.
  const uint64_t slots = index.list_count > 0 ? static_cast<uint64_t>(index.list_count) : 0;
  for (uint32_t i = 0; i < index.files.count && i < slots; ++i) {
    Node entry = Node::map();
    entry.set(fp_key(FP_FIELD_FILENAME), Node::text(unreversed(vesk::load_ptr<const char>(index.files.items, i))));
    Node patterns = Node::list();
    // Slot i of lists holds the head of the chain belonging to file i; a null head leaves the file
    // with an empty pattern list.
    for (const Rule *r = vesk::load_ptr<const Rule>(index.lists, i); r; r = r->next)
      patterns.add(text_or_null(r->detection));
    entry.set(fp_key(FP_FIELD_DETECTION), std::move(patterns));
    list.add(std::move(entry));
  }
  return list;
}

// Copies the keys, so the result does not depend on the map staying loaded. They come in the map's
// walk order, and callers sort them where the order must be stable. A null map gives no keys.
std::vector<std::string> map_keys(const MapRecord *map) {
  std::vector<std::string> keys;
  if (!map) return keys;
  MapIter it = map_iter_();
  while (const char *key = map_next_(map, &it)) keys.emplace_back(key);
  return keys;
}

// Takes the vector by value so that it can sort its own copy. Duplicates are kept.
Node sorted_texts(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  Node list = Node::list();
  for (const std::string &t : texts) list.add(Node::text(t));
  return list;
}

// A matcher ("check_buf", "file_op_name", "file_op_content", "script_ext") as written:
// "r:" for a regular expression, "s:" for a literal (any other first character reads so).
Node matcher_node(int32_t kind, const char *text) {
  // Kind 2 is a regular expression and kind 1 a literal; any other kind means the rule has no such
  // matcher. Kind 2 with the text "^a" gives "r:^a", and a null text leaves the bare prefix.
  if (kind != 1 && kind != 2) return Node::null();
  std::string value(1, kind == 2 ? MATCHER_REGEX_MARK : MATCHER_LITERAL_MARK);
  value += MATCHER_PREFIX_SEPARATOR;
  value += text ? text : "";
  return Node::text(value);
}

// The detection with its prefix. A pattern detection is stored as the readers anchored it.
Node detection_node(const Rule *r) {
  std::string value;
  // A regex without a pattern gives null, while a literal without a string still shows its bare
  // prefix, so the two cases read differently in the output.
  switch (r->detection_kind) {
    case DETECTION_REGEX:
      if (!r->detection) return Node::null();
      value = std::string(DETECTION_PREFIX_REGEX) + r->detection;
      break;
    case DETECTION_LITERAL:
      value = std::string(DETECTION_PREFIX_LITERAL) + (r->detection_str ? r->detection_str : "");
      break;
    case DETECTION_CHAR: {
      value = std::string(DETECTION_PREFIX_CHAR);
      const auto c = static_cast<char>(r->detection_char);
      // A zero character is left out, as it would put a NUL byte inside the text.
      if (c != '\0') value += c;
      break;
    }
    default:
      return Node::null();
  }
  return Node::text(value);
}

Node target_node(uint32_t target) {
  return flag_words(
      target, RULE_TARGET_WORDS, [](const RuleTargetWord &t) { return t.bit; },
      [](const RuleTargetWord &t) { return t.word; });
}

// One stored block_mode answers two keys: 1 is a yes for RULE_FIELD_CHECK_BLOCK, 2 for
// RULE_FIELD_CHECK_BLOCK_EXCL. The two can therefore not both read yes, and any other value makes
// both read no.
Node check_block_node(int32_t block_mode, int32_t mode) { return yes_no(block_mode == mode); }

// ---- function tables ----

struct FunctionRecord {
  const char *code = nullptr;  // the "preffix" code, or null when not under "preffix"
  bool writelogger = false;
  const char *group = nullptr;  // its function group ("groups"), or null
};

// Joins three maps of the storage by function name. Indexing the table creates a record on first
// mention, so a function found in just one map still appears, with defaults for the rest. The
// records keep pointers into the storage, so root must outlive the table.
std::map<std::string, FunctionRecord> function_table(const GlobalData *root) {
  std::map<std::string, FunctionRecord> table;
  MapIter it = map_iter_();
  while (const char *name = map_next_(&root->transformators, &it))
    table[name].code = static_cast<const char *>(map_value_(&it));
  // Each map needs a fresh iterator, because the previous walk ran its own to the end.
  it = map_iter_();
  while (const char *name = map_next_(&root->writeloggers, &it)) table[name].writelogger = true;
  it = map_iter_();
  while (const char *name = map_next_(&root->groups, &it))
    table[name].group = static_cast<const char *>(map_value_(&it));
  return table;
}

// The cast through uint32_t stops sign extension: -1 becomes 0xFFFFFFFF, not 64 set bits, so the
// unnamed remainder stays within 32 bits.
Node param_flags_node(int flags) {
  return flag_words(
      static_cast<uint64_t>(static_cast<uint32_t>(flags)), PARAM_FLAG_WORDS,
      [](const ParamFlagWord &w) { return static_cast<uint64_t>(w.flag); },
      [](const ParamFlagWord &w) { return w.word; });
}

Node function_node(const std::string &name, const FunctionRecord &f) {
  Node node = Node::map();
  node.set(KEY_NAME, Node::text(name));
  // The length is capped at FUNCTION_CODE_LENGTH, so a code without a terminator is not read past
  // its field. Each position below is read only if the length reaches it; a missing code has
  // length 0 and gives null for all three.
  const std::size_t length = f.code ? strnlen(f.code, FUNCTION_CODE_LENGTH) : 0;
  // diff.cpp counts a function as hooked when this value is not null, so null here must keep
  // meaning that there is no code.
  node.set(SECTION_PREFFIX,
           length > FUNCTION_CODE_CLASS ? Node::text(std::string(1, f.code[FUNCTION_CODE_CLASS])) : Node::null());
  node.set(SECTION_DANGER,
           length > FUNCTION_CODE_MARK ? yes_no(f.code[FUNCTION_CODE_MARK] == FUNCTION_MARK_DANGER) : Node::null());
  // The flags are stored as one character offset by FUNCTION_FLAGS_NONE; subtracting it restores
  // the bits. A character 3 above it gives 3, that is bits 1 and 2.
  node.set(PARAMS_PATTERN_LIST, length > FUNCTION_CODE_FLAGS
                                    ? param_flags_node(f.code[FUNCTION_CODE_FLAGS] - FUNCTION_FLAGS_NONE)
                                    : Node::null());
  node.set(SECTION_WRITELOGGERS, yes_no(f.writelogger));
  node.set(SECTION_GROUPS, text_or_null(f.group));
  return node;
}

// The std::map behind the table yields names in byte order, whatever the order of the three stored
// maps.
Node functions_node(const GlobalData *root) {
  Node list = Node::list();
  for (const auto &[name, record] : function_table(root)) list.add(function_node(name, record));
  return list;
}

// ---- groups, lists ----

Node group_head(const GroupDetector *g) {
  // Holds just the group's own fields. The callers add SECTION_RULES themselves: groups_node puts
  // rule ids there, storage_function_answer whole rules.
  Node node = Node::map();
  node.set(group_key(GROUP_FIELD_GROUP_ID), Node::integer(g->group_id));
  node.set(group_key(GROUP_FIELD_GROUP_NAME), text_or_null(g->group_name));
  node.set(group_key(GROUP_FIELD_APP_NAME_ID), Node::integer(g->app_name_id));
  node.set(group_key(GROUP_FIELD_ENABLED), yes_no(g->enabled != 0));
  return node;
}

Node rule_id_node(const Rule *r) { return Node::integer(static_cast<int64_t>(r->id)); }

Node groups_node(const GlobalData *root) {
  Node list = Node::list();
  for (auto *g = static_cast<const GroupDetector *>(root->groups_detectors); g; g = g->next) {
    Node node = group_head(g);
    // Ids are enough here, since decode_file writes the full rules in their own section. A link
    // without a rule is skipped.
    Node ids = Node::list();
    for (const GroupRuleLink *link = g->rules; link; link = link->next)
      if (link->rule) ids.add(rule_id_node(link->rule));
    node.set(SECTION_RULES, std::move(ids));
    list.add(std::move(node));
  }
  return list;
}

Node rce_patterns_node(const RcePattern *first) {
  Node list = Node::list();
  for (const RcePattern *p = first; p; p = p->next) {
    Node node = Node::map();
    node.set(KEY_PATTERN, text_or_null(p->pattern));
    // Only log_mode 1 has a word; other values read as null.
    node.set(KEY_MODE, p->log_mode == 1 ? Node::text(RCE_LOG_MODE_WORD) : Node::null());
    // A status of zero or less marks a pattern that did not compile. The key is left out
    // otherwise, so its presence alone signals the failure.
    if (p->status <= 0) {
      Node not_compiled = Node::list();
      not_compiled.add(Node::text(KEY_PATTERN));
      node.set(KEY_NOT_COMPILED, std::move(not_compiled));
    }
    list.add(std::move(node));
  }
  return list;
}

Node lists_node(const GlobalData *root) {
  Node lists = Node::map();
  lists.set(BLACK_URLS_LIST, sorted_texts(map_keys(&root->black_urls)));
  // Patterns keep their chain order, so a mere reordering still shows up in a comparison.
  lists.set(RCE_PATTERNS_LIST, rce_patterns_node(root->rce_patterns));
  lists.set(EXCLUDE_FILES_LIST, set_entries(root->exclude_files));
  return lists;
}

// Keeps the order of the chain, which diff.cpp compares on its own once the records themselves are
// equal.
Node rules_node(const Rule *first) {
  Node list = Node::list();
  for (const Rule *r = first; r; r = r->next) list.add(rule_node(r));
  return list;
}

// Walks the whole chain instead of stopping at the first match, because several rules may share an
// id.
Node matching_rules(const Rule *first, int64_t id) {
  Node list = Node::list();
  for (const Rule *r = first; r; r = r->next)
    if (static_cast<int64_t>(r->id) == id) list.add(rule_node(r));
  return list;
}

Node script_list_node(const MapRecord *list) {
  std::vector<std::pair<std::string, std::string>> scripts;
  MapIter it = map_iter_();
  while (const char *script = map_next_(list, &it)) {
    // Here the map value is the address of a stored pointer, not the text itself as in
    // function_table, so the pointer has to be loaded from it first.
    const char *base = vesk::load<const char *>(map_value_(&it));
    scripts.emplace_back(script, base ? base : "");
  }
  // Sorts by script, then by base name, so the output does not follow the map's walk order.
  std::sort(scripts.begin(), scripts.end());
  Node node = Node::list();
  for (const auto &[script, base] : scripts) {
    Node entry = Node::map();
    entry.set(rule_key(RULE_FIELD_SCRIPT), Node::text(script));
    // The list names the file by its base name; mksbins writes the image under this name.
    entry.set(KEY_RULE_FILE, Node::text(base + VESK_SCRIPT_RULES_IMAGE_EXT));
    node.add(std::move(entry));
  }
  return node;
}

Node storage_function_answer(const GlobalData *root, const std::string &name) {
  Node answer = Node::map();
  const auto table = function_table(root);
  const auto it = table.find(name);
  // A name missing from the table gives a null record, but the candidate groups are still
  // collected below.
  answer.set(KEY_FUNCTION, it != table.end() ? function_node(name, it->second) : Node::null());
  Node groups = Node::list();
  // The candidates are turned into nodes inside this loop, before the index is released; no
  // pointer to them may be kept past that point.
  for (const VeskGroupCandidates &candidates : vesk_check_chain_candidates(root, name.c_str())) {
    // Groups in which this call meets no rule are left out of the answer.
    if (candidates.rules.empty()) continue;
    Node group = group_head(candidates.group);
    Node rules = Node::list();
    for (const Rule *r : candidates.rules) rules.add(rule_node(r));
    group.set(SECTION_RULES, std::move(rules));
    groups.add(std::move(group));
  }
  // The index points into the storage, which goes before the next file is loaded.
  vesk_check_chain_index_release();
  answer.set(SECTION_RULES_GROUP, std::move(groups));
  return answer;
}

}  // namespace

Node action_node(int64_t action) {
  // The authors' words are tried before RULE_ACTION_NAMES, so a code present in both tables comes
  // out as the word used in rules.yaml.
  for (const RuleActionWord &w : RULE_ACTION_WORDS)
    if (w.code == action) return Node::text(w.word);
  // The code is also the index into RULE_ACTION_NAMES, so both bounds are checked first; a
  // negative or too large code falls through to the plain number.
  if (action >= 0 && action < static_cast<int64_t>(std::size(RULE_ACTION_NAMES)))
    return Node::text(RULE_ACTION_NAMES[action]);
  return Node::integer(action);
}

Node rule_node(const Rule *r) {
  Node node = Node::map();
  node.set(rule_key(RULE_FIELD_ID), rule_id_node(r));
  node.set(rule_key(RULE_FIELD_DESCRIPTION), text_or_null(r->description));
  node.set(rule_key(RULE_FIELD_GROUP_ID), Node::integer(r->group_id));
  node.set(rule_key(RULE_FIELD_LEVEL), Node::integer(r->level));
  node.set(rule_key(RULE_FIELD_ACTION), action_node(r->action));
  // A rule without functions gives an empty list rather than null. Names are sorted because the
  // map's order carries no meaning.
  node.set(rule_key(RULE_FIELD_FUNCNAME), r->has_functions ? sorted_texts(map_keys(r->functions)) : Node::list());
  node.set(rule_key(RULE_FIELD_DETECTION), detection_node(r));
  node.set(rule_key(RULE_FIELD_CHECK_BUF), matcher_node(r->check_buf.kind, r->check_buf.text));
  node.set(rule_key(RULE_FIELD_FILE_OP_NAME), matcher_node(r->file_op_name.kind, r->file_op_name.text));
  node.set(rule_key(RULE_FIELD_FILE_OP_CONTENT), matcher_node(r->file_op_content.kind, r->file_op_content.text));
  node.set(rule_key(RULE_FIELD_SCRIPT_EXT), matcher_node(r->script_ext_kind, r->script_ext));
  node.set(rule_key(RULE_FIELD_CHECK_EXT), text_or_null(r->check_ext));
  // The stored value is inverted against the key: 1 reads as no, and anything else as
  // CHECK_FP_KEPT_WORD.
  node.set(rule_key(RULE_FIELD_CHECK_FP), Node::text(r->check_fp == 1 ? NO_WORD : CHECK_FP_KEPT_WORD));
  node.set(rule_key(RULE_FIELD_CHECK_BLOCK), check_block_node(r->block_mode, 1));
  node.set(rule_key(RULE_FIELD_CHECK_BLOCK_EXCL), check_block_node(r->block_mode, 2));
  node.set(rule_key(RULE_FIELD_CHECK_MAIL), Node::integer(r->check_mail));
  node.set(rule_key(RULE_FIELD_TARGET), target_node(r->target));
  node.set(rule_key(RULE_FIELD_DANGER_FILES), r->has_danger_files ? set_entries(r->danger_files) : Node::null());
  node.set(rule_key(RULE_FIELD_CHECK_FP_LIST), r->fp_index.list_count > 0 ? fp_index_node(r->fp_index) : Node::null());

  // The patterns that did not compile: the rule can never match through them.
  Node not_compiled = Node::list();
  // A regex detection without a pattern is not listed here, as detection_node already shows it as
  // null.
  if (r->detection_kind == DETECTION_REGEX && r->detection && r->detection_status <= 0)
    not_compiled.add(Node::text(rule_key(RULE_FIELD_DETECTION)));
  // These three matchers share the RuleRe type, so one loop can check them. The script extension
  // keeps its kind and status in separate fields of the rule and is tested after the loop.
  const std::pair<RuleField, const RuleRe *> matchers[] = {
      {RULE_FIELD_CHECK_BUF, &r->check_buf},
      {RULE_FIELD_FILE_OP_NAME, &r->file_op_name},
      {RULE_FIELD_FILE_OP_CONTENT, &r->file_op_content},
  };
  for (const auto &[field, m] : matchers)
    if (m->kind == 2 && m->status <= 0) not_compiled.add(Node::text(rule_key(field)));
  if (r->script_ext_kind == 2 && r->script_ext_status <= 0)
    not_compiled.add(Node::text(rule_key(RULE_FIELD_SCRIPT_EXT)));
  // The key is set only when something failed, so a rule without it has no failed pattern.
  if (!not_compiled.empty()) node.set(KEY_NOT_COMPILED, std::move(not_compiled));
  return node;
}

// diff_documents looks up KEY_FILE in both documents without a null check, so the head must set
// it. The file and form are dropped before comparing, while the kind takes part.
Node file_head(const LoadedFile &file, const std::string &path) {
  Node head = Node::map();
  head.set(KEY_FILE, Node::text(path));
  head.set(KEY_FORM, Node::text(form_words(file.form())));
  head.set(KEY_KIND, Node::text(kind_words(file.kind())));
  return head;
}

Node decode_file(const LoadedFile &file, const std::string &path) {
  Node doc = file_head(file, path);
  // Each case uses the accessor that matches the file's kind. A new kind needs a case here and in
  // the two switches below, or it yields just the head.
  switch (file.kind()) {
    case FileKind::storage: {
      const GlobalData *root = file.storage();
      doc.set(SECTION_SIGNS, Node::integer(root->signs));
      doc.set(KEY_FUNCTIONS, functions_node(root));
      doc.set(SECTION_RULES, rules_node(root->detectors));
      doc.set(SECTION_RULES_GROUP, groups_node(root));
      doc.set(SECTION_FP_RULES, fp_index_node(root->fp_rules));
      doc.set(KEY_LISTS, lists_node(root));
      break;
    }
    case FileKind::script_list:
      doc.set(KEY_SCRIPTS, script_list_node(file.script_list()));
      break;
    case FileKind::script_rules:
      doc.set(SECTION_RULES, rules_node(file.script_rules()));
      break;
    case FileKind::pattern_database: {
      const Node db = decode_pattern_database();
      // keys() and items() run in parallel. Copying them one by one puts the database's sections
      // after the head in the same document, rather than under a key of their own.
      for (std::size_t i = 0; i < db.keys().size(); ++i) doc.set(db.keys()[i], db.items()[i]);
      break;
    }
  }
  return doc;
}

Node rules_with_id(const LoadedFile &file, int64_t id) {
  switch (file.kind()) {
    case FileKind::storage:
      return matching_rules(file.storage()->detectors, id);
    case FileKind::script_rules:
      return matching_rules(file.script_rules(), id);
    case FileKind::pattern_database:
      return pattern_database_rules_with_id(id);
    // A script list holds no rules, so it shares the empty list returned at the end.
    case FileKind::script_list:
      break;
  }
  return Node::list();
}

Node function_answer(const LoadedFile &file, const std::string &function_name) {
  switch (file.kind()) {
    case FileKind::storage:
      return storage_function_answer(file.storage(), function_name);
    case FileKind::script_rules: {
      Node answer = Node::map();
      Node rules = Node::list();
      // The candidates are filtered by function name, and their order is kept. Unlike the storage
      // answer, this one has neither a function record nor groups.
      for (const Rule *r : vesk_script_rules_candidates(file.script_rules(), function_name.c_str()))
        rules.add(rule_node(r));
      answer.set(SECTION_RULES, std::move(rules));
      return answer;
    }
    case FileKind::pattern_database: {
      Node answer = Node::map();
      answer.set(KEY_ENTRY, pattern_database_entry(function_name));
      return answer;
    }
    case FileKind::script_list:
      break;
  }
  return Node::null();
}

}  // namespace inspect
