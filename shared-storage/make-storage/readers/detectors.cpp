// The detector reader, and the copy of its staging rules into a region. Rules are staged on
// the heap while the file is read, because a later key of a rule may replace what an
// earlier one stored, and the region is to hold only what the finished rules keep: each
// list is copied once, in file order. A replaced value is released at once, so a rule with
// repeated keys leaks nothing; danger-file sets are merged once per distinct value and
// copied into each rule that names it.
#include "detectors.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "brp_alloc.h"
#include "builder_helpers.h"
#include "fatal.h"
#include "fp_rules.h"
#include "rev_ordered_set.h"
#include "str_map.h"
#include "susp_list.h"
#include "unaligned.h"

namespace {

constexpr const char *LIST_MEMORY_FAILED = "[0205] Something wrong with yaml paser. Not enough of memory for list %s";
constexpr const char *SCRIPT_LIST_FAILED = "[0206] Something wrong on script rules list for %s";
constexpr const char *DESCRIPTION_MEMORY_FAILED = "[0013] Something wrong with yaml paser. Not enough of memory for %s";
constexpr const char *MATCHER_MEMORY_FAILED = "[0015] Something wrong with yaml paser. Not enough of memory for %s";
constexpr const char *CHECK_EXT_MEMORY_FAILED = "[0016] Something wrong with yaml paser. Not enough of memory for %s";
constexpr const char *SCRIPT_EXT_MEMORY_FAILED = "[0017] Something wrong with yaml paser. Not enough of memory for %s";

bool is_yes(std::string_view v) {
  for (std::string_view word : RULE_YES_WORDS)
    if (v == word) return true;
  return false;
}

bool has_prefix(const char *v, std::string_view prefix) { return std::strncmp(v, prefix.data(), prefix.size()) == 0; }

// The anchored form of a detection pattern: unchanged when it starts with "^".
char *anchored_copy(const char *pattern) {
  if (pattern[0] == '^') return vesk_inner_strdup(pattern);
  std::size_t n = std::strlen(pattern);
  auto *copy = static_cast<char *>(std::malloc(n + 2));
  if (!copy) return nullptr;
  copy[0] = '^';
  std::memcpy(copy + 1, pattern, n + 1);
  return copy;
}

// ---------------------------------------------------------------------------------------
// The texts of a rule. A Rule keeps eight texts at fixed places of its record, several with
// a length, a matcher kind or compiled blocks beside them; each is described once here, and
// the reader, copy_rule and free_rule go through the description instead of naming fields.

constexpr std::size_t NO_FIELD = SIZE_MAX;

// The compiled blocks of a pattern text, laid out alike wherever a Rule keeps them. A
// value copy of those fields (vesk::load_at / store_at), so it needs no packing: the layout
// has no padding either way.
struct CompiledBlocks {
  int32_t status;
  int32_t zero0;
  unsigned char *code;
  uint64_t code_size;
  unsigned char *study;
  uint64_t study_size;
};
static_assert(sizeof(CompiledBlocks) == 40);

// True when the fields at these offsets of a record have the layout of CompiledBlocks.
constexpr bool blocks_layout(std::size_t status, std::size_t code, std::size_t code_size, std::size_t study,
                             std::size_t study_size) {
  return code - status == offsetof(CompiledBlocks, code) && code_size - status == offsetof(CompiledBlocks, code_size) &&
         study - status == offsetof(CompiledBlocks, study) &&
         study_size - status == offsetof(CompiledBlocks, study_size);
}
static_assert(blocks_layout(offsetof(Rule, detection_status), offsetof(Rule, detection_code),
                            offsetof(Rule, detection_code_size), offsetof(Rule, detection_study),
                            offsetof(Rule, detection_study_size)));
static_assert(blocks_layout(offsetof(RuleRe, status), offsetof(RuleRe, code), offsetof(RuleRe, code_size),
                            offsetof(RuleRe, study), offsetof(RuleRe, study_size)));
static_assert(blocks_layout(offsetof(Rule, script_ext_status), offsetof(Rule, script_ext_code),
                            offsetof(Rule, script_ext_code_size), offsetof(Rule, script_ext_study),
                            offsetof(Rule, script_ext_study_size)));

// Where one text of a Rule and what belongs to it sit (byte offsets into the record).
struct RuleText {
  std::size_t text;               // char *, owned by the rule
  std::size_t length = NO_FIELD;  // the text's length, length_size bytes wide
  std::size_t length_size = 0;
  std::size_t kind = NO_FIELD;    // int32_t matcher kind: 1 literal, 2 regular expression
  std::size_t blocks = NO_FIELD;  // CompiledBlocks of the text
};

constexpr RuleText matcher_text(std::size_t at) {
  return {.text = at + offsetof(RuleRe, text),
          .length = at + offsetof(RuleRe, len),
          .length_size = sizeof(RuleRe::len),
          .kind = at + offsetof(RuleRe, kind),
          .blocks = at + offsetof(RuleRe, status)};
}

constexpr RuleText DESCRIPTION_TEXT{.text = offsetof(Rule, description)};
constexpr RuleText LITERAL_DETECTION_TEXT{.text = offsetof(Rule, detection_str),
                                          .length = offsetof(Rule, detection_str_len),
                                          .length_size = sizeof(Rule::detection_str_len)};
constexpr RuleText DETECTION_TEXT{.text = offsetof(Rule, detection), .blocks = offsetof(Rule, detection_status)};
constexpr RuleText CHECK_BUF_TEXT = matcher_text(offsetof(Rule, check_buf));
constexpr RuleText FILE_OP_NAME_TEXT = matcher_text(offsetof(Rule, file_op_name));
constexpr RuleText FILE_OP_CONTENT_TEXT = matcher_text(offsetof(Rule, file_op_content));
constexpr RuleText CHECK_EXT_TEXT{.text = offsetof(Rule, check_ext),
                                  .length = offsetof(Rule, check_ext_len),
                                  .length_size = sizeof(Rule::check_ext_len)};
constexpr RuleText SCRIPT_EXT_TEXT{.text = offsetof(Rule, script_ext),
                                   .length = offsetof(Rule, script_ext_len),
                                   .length_size = sizeof(Rule::script_ext_len),
                                   .kind = offsetof(Rule, script_ext_kind),
                                   .blocks = offsetof(Rule, script_ext_status)};

// Every text of a Rule, in the order copy_rule allocates them: a stored image holds the
// region's blocks in allocation order, so this order is part of the stored bytes.
constexpr RuleText RULE_TEXTS[] = {DESCRIPTION_TEXT,  LITERAL_DETECTION_TEXT, DETECTION_TEXT, CHECK_BUF_TEXT,
                                   FILE_OP_NAME_TEXT, FILE_OP_CONTENT_TEXT,   CHECK_EXT_TEXT, SCRIPT_EXT_TEXT};

char *text_of(const Rule *rule, const RuleText &t) { return vesk::load_at<char *>(rule, t.text); }

void store_length(Rule *rule, const RuleText &t, std::size_t length) {
  if (t.length_size == sizeof(int32_t))
    vesk::store_at<int32_t>(rule, t.length, static_cast<int32_t>(length));
  else
    vesk::store_at<uint64_t>(rule, t.length, length);
}

// Gives a staging rule's text a new heap copy (and its length), releasing the one it had.
void replace_text(Rule *rule, const RuleText &t, char *copy) {
  std::free(text_of(rule, t));
  vesk::store_at<char *>(rule, t.text, copy);
  if (t.length != NO_FIELD) store_length(rule, t, std::strlen(copy));
}

// Gives a staging rule's pattern text freshly compiled blocks, releasing the ones it had.
void replace_blocks(Rule *rule, const RuleText &t, const CompiledPattern &c) {
  const auto old = vesk::load_at<CompiledBlocks>(rule, t.blocks);
  std::free(old.code);
  std::free(old.study);
  vesk::store_at(rule, t.blocks, CompiledBlocks{c.status, 0, c.code, c.code_size, c.study, c.study_size});
}

// Releases what one text of a staging rule owns.
void free_text(Rule *rule, const RuleText &t) {
  std::free(text_of(rule, t));
  if (t.blocks == NO_FIELD) return;
  const auto blocks = vesk::load_at<CompiledBlocks>(rule, t.blocks);
  std::free(blocks.code);
  std::free(blocks.study);
}

// A region copy of a compiled block; an absent or empty block stays absent. False when the
// region has no room.
bool copy_block(void *region, unsigned char *source, uint64_t size, unsigned char *&copy) {
  if (!source || size == 0) return true;
  copy = static_cast<unsigned char *>(brp_dup(region, source, size));
  return copy != nullptr;
}

// Copies one text of a staging rule, its length, kind and compiled blocks into the stored
// rule d; false when the region has no room.
bool copy_text(void *region, Rule *d, const Rule *source, const RuleText &t) {
  if (t.length != NO_FIELD)
    std::memcpy(reinterpret_cast<unsigned char *>(d) + t.length,
                reinterpret_cast<const unsigned char *>(source) + t.length, t.length_size);
  if (t.kind != NO_FIELD) vesk::store_at(d, t.kind, vesk::load_at<int32_t>(source, t.kind));
  if (const char *text = text_of(source, t)) {
    char *copy = brp_strdup(region, text);
    if (!copy) return false;
    vesk::store_at(d, t.text, copy);
  }
  if (t.blocks == NO_FIELD) return true;
  const auto from = vesk::load_at<CompiledBlocks>(source, t.blocks);
  CompiledBlocks to{from.status, 0, nullptr, from.code_size, nullptr, from.study_size};
  const bool copied = copy_block(region, from.code, from.code_size, to.code) &&
                      copy_block(region, from.study, from.study_size, to.study);
  vesk::store_at(d, t.blocks, to);
  return copied;
}

// Unlinks rule from the singly linked list that starts at head.
void unlink_rule(Rule *&head, Rule *rule) {
  if (head == rule) {
    head = rule->next;
    return;
  }
  for (Rule *p = head; p; p = p->next) {
    if (p->next == rule) {
      p->next = rule->next;
      return;
    }
  }
}

void free_fp_index(FpIndex *index) {
  vesk_deallocated_rev_ordered_set(&index->files);
  if (index->lists) {
    for (int32_t i = 0; i < index->list_count; ++i) {
      Rule *p = vesk::load_ptr<Rule>(index->lists, static_cast<std::size_t>(i));
      while (p) {
        Rule *next = p->next;
        free_rule(p);
        p = next;
      }
    }
    std::free(index->lists);
  }
  std::memset(static_cast<void *>(index), 0, sizeof *index);
}

// The merged danger-file sets of one build, by the list files a "danger_files" value names
// (in its order): the files are read and merged once per distinct value, however many
// rules name them. Each rule gets its own heap copy, which it owns like any set it reads.
struct DangerSetCache {
  std::map<std::string, RevOrderedSet> sets;

  DangerSetCache() = default;
  DangerSetCache(const DangerSetCache &) = delete;
  DangerSetCache &operator=(const DangerSetCache &) = delete;
  ~DangerSetCache() {
    for (auto &entry : sets) vesk_deallocated_rev_ordered_set(&entry.second);
  }

  // The merged set of the files (all zero when they hold no entry), or null when memory ran out.
  const RevOrderedSet *merged(const std::vector<std::string> &files) {
    std::string key;
    for (const std::string &file : files) {
      key += file;
      key += '\0';
    }
    auto found = sets.find(key);
    if (found != sets.end()) return &found->second;
    free_susp_list();
    for (const std::string &file : files) add_susp_file_to_list(file.c_str());
    RevOrderedSet set{};
    const int result = read_rev_ordered_set_from_list(&set, nullptr);
    free_susp_list();
    if (result != 0) {
      vesk_deallocated_rev_ordered_set(&set);
      return nullptr;
    }
    return &sets.emplace(std::move(key), set).first->second;
  }
};

// One scan of make_detectors: the staging list, the current rule and what the per-key
// handlers need.
struct DetectorReader {
  void *region;
  MapRecord *script_map;
  Rule *staging = nullptr;         // latest first
  Rule *current = nullptr;         // receives the values; survives the end of its record
  char *current_script = nullptr;  // the script the current rule was moved to, if any
  DangerSetCache danger_sets{};

  void open_rule();
  void apply(int32_t field, const char *v);

  // One method per key of a rule record, each given the value's text.
  void set_id(const char *v) { current->id = static_cast<uint64_t>(static_cast<int64_t>(vesk_yaml_lenient_int(v))); }
  void set_detection(const char *value);
  void set_check_fp(const char *v) {
    if (vesk_yaml_lenient_int(v) == 0) current->check_fp = 1;
  }
  void set_level(const char *v) { current->level = vesk_yaml_lenient_int(v); }
  void set_check_mail(const char *v) { current->check_mail = vesk_yaml_lenient_int(v); }
  void set_group_id(const char *v) { current->group_id = vesk_yaml_lenient_int(v); }
  void set_action(const char *v) { current->action = vesk_rule_action_of(v); }
  void add_functions(const char *value);
  void set_check_block(const char *v) {
    if (vesk_yaml_lenient_int(v) == 0) current->block_mode = 0;
    if (is_yes(v)) current->block_mode = 1;
  }
  void set_check_block_excl(const char *v) {
    if (is_yes(v)) current->block_mode = 2;
  }
  void set_danger_files(const char *value);
  void assign_script(const char *value);
  void set_fp_list(const char *value);
  void set_target(const char *v);
  // The keys whose value is a text of the rule: plain, or a matcher with its kind prefix.
  void set_text(const RuleText &t, const char *value, const char *no_memory);
  void set_matcher(const RuleText &t, const char *value, const char *no_memory);

  // The steps of set_fp_list.
  int32_t count_fp_ids(const char *value) const;
  void add_fp_file_names(const char *value);
  void add_private_rules(const char *value);
};

void DetectorReader::open_rule() {
  auto *rule = static_cast<Rule *>(std::calloc(1, sizeof(Rule)));
  if (!rule) vesk_fatal("[0011] Something wrong with yaml generator. Not enough of memory");
  rule->action = RULE_ACTION_NO_ACTION;
  auto *functions = static_cast<MapRecord *>(std::calloc(1, sizeof(MapRecord)));
  if (!functions)
    vesk_fatal("[0012] Something wrong with yaml paser. Not enough of memory for rules function map creation");
  rule->functions = functions;
  rule->next = staging;
  staging = rule;
  current = rule;
  std::free(current_script);
  current_script = nullptr;
}

void DetectorReader::set_detection(const char *value) {
  Rule *r = current;
  char *v = vesk_inner_strdup(value);
  if (!v) vesk_fatal("[0014] Something wrong with yaml paser. Not enough of memory for copy for %s", value);

  // Only the fields of the form taken are written; what they replace is released.
  if (has_prefix(v, DETECTION_PREFIX_REGEX) ||
      !(has_prefix(v, DETECTION_PREFIX_LITERAL) || has_prefix(v, DETECTION_PREFIX_CHAR))) {
    bool prefixed = has_prefix(v, DETECTION_PREFIX_REGEX);
    char *anchored = anchored_copy(prefixed ? v + 2 : v);
    if (!anchored) {
      if (prefixed) vesk_fatal("[0005] Something wrong with yaml paser. Not enough of memory for %s", v);
      vesk_fatal("[0192] Something wrong with yaml paser. Not enough of memory for %s", v);
    }
    r->detection_kind = DETECTION_REGEX;
    replace_text(r, DETECTION_TEXT, anchored);
    replace_blocks(r, DETECTION_TEXT, vesk_compile_pattern(anchored));
  } else if (has_prefix(v, DETECTION_PREFIX_LITERAL)) {
    char *text = vesk_inner_strdup(v + 2);
    if (!text) vesk_fatal("[0191] Something wrong with yaml paser. Not enough of memory for %s", v);
    r->detection_kind = DETECTION_LITERAL;
    replace_text(r, LITERAL_DETECTION_TEXT, text);
  } else {
    r->detection_kind = DETECTION_CHAR;
    r->detection_char = static_cast<unsigned char>(v[2]);
  }
  std::free(v);
}

void DetectorReader::set_text(const RuleText &t, const char *value, const char *no_memory) {
  char *copy = vesk_inner_strdup(value);
  if (!copy) vesk_fatal(no_memory, value);
  replace_text(current, t, copy);
}

void DetectorReader::set_matcher(const RuleText &t, const char *value, const char *no_memory) {
  if (std::strlen(value) <= 2 || value[1] != MATCHER_PREFIX_SEPARATOR) return;
  char *text = vesk_inner_strdup(value + 2);
  if (!text) vesk_fatal(no_memory, value);
  replace_text(current, t, text);
  const bool regex = value[0] == MATCHER_REGEX_MARK;
  vesk::store_at<int32_t>(current, t.kind, regex ? 2 : 1);
  if (regex) replace_blocks(current, t, vesk_compile_pattern(text));
}

void DetectorReader::add_functions(const char *value) {
  Rule *r = current;
  MapRecord *m = r->functions;
  int n = vesk_yaml_split_list(value, [&](const char *item) {
    m->found = map_get_(m, item);
    if (m->found) return;
    vesk::store<int32_t>(m->scratch, 1);
    if (map_set_(m, item, m->scratch, 4) != 0)
      vesk_fatal("[0018] Something wrong on functions list for rules creation");
    r->has_functions = 1;
  });
  if (n < 0) vesk_fatal("[0018] Something wrong on functions list for rules creation");
}

void DetectorReader::set_danger_files(const char *value) {
  Rule *r = current;
  std::vector<std::string> files;
  int n = vesk_yaml_split_list(value, [&](const char *item) {
    char name[SUSP_FILES_LIST_NAME_MAX + 1];
    std::snprintf(name, sizeof name, "%s%s", SUSP_FILES_LIST_PREFIX, item);
    files.emplace_back(name);
  });
  if (n < 0) vesk_fatal(LIST_MEMORY_FAILED, value);
  const RevOrderedSet *merged = danger_sets.merged(files);
  if (!merged) vesk_fatal(LIST_MEMORY_FAILED, value);
  // Built aside first: an empty merged list keeps what an earlier "danger_files" of this
  // rule stored, a full one replaces it without leaking the old set.
  RevOrderedSet fresh{};
  if (merged->items && copy_rev_ordered_set_from_list(&fresh, merged, nullptr) != 0) {
    vesk_deallocated_rev_ordered_set(&fresh);
    vesk_fatal(LIST_MEMORY_FAILED, value);
  }
  r->has_danger_files = 1;
  if (fresh.items) {
    vesk_deallocated_rev_ordered_set(&r->danger_files);
    r->danger_files = fresh;
  }
}

void DetectorReader::assign_script(const char *value) {
  if (!script_map || value[0] == '\0') return;
  Rule *r = current;
  MapRecord *map = script_map;
  if (current_script) {
    // A later value wins: the rule leaves the list of the script it was given first.
    if (std::strcmp(current_script, value) == 0) return;
    void *slot = map_get_(map, current_script);
    Rule *head = slot ? vesk::load<Rule *>(slot) : nullptr;
    unlink_rule(head, r);
    if (head) {
      vesk::store<Rule *>(map->scratch, head);
      if (map_set_(map, current_script, map->scratch, 8) != 0) vesk_fatal(SCRIPT_LIST_FAILED, current_script);
    } else {
      map_remove_(map, current_script);
    }
  } else {
    unlink_rule(staging, r);
  }
  map->found = map_get_(map, value);
  r->next = map->found ? vesk::load<Rule *>(map->found) : nullptr;
  vesk::store<Rule *>(map->scratch, r);
  if (map_set_(map, value, map->scratch, 8) != 0) vesk_fatal(SCRIPT_LIST_FAILED, value);
  char *copy = vesk_inner_strdup(value);
  if (!copy) vesk_fatal(SCRIPT_LIST_FAILED, value);
  std::free(current_script);
  current_script = copy;
}

// A rule's "check_fp_list": the ids of false-positive records whose patterns become the
// rule's private index, listed by file name like the root record's.
void DetectorReader::set_fp_list(const char *value) {
  const int32_t count = count_fp_ids(value);
  // A fresh index; one given earlier in the same rule is released first.
  FpIndex *ix = &current->fp_index;
  free_fp_index(ix);
  ix->list_count = count;
  vesk_initialize_rev_ordered_set(&ix->files, count, nullptr);
  auto *lists = static_cast<unsigned char *>(std::calloc(count > 0 ? static_cast<std::size_t>(count) : 1, 8));
  if (!lists) vesk_fatal("[0022] Failed to create fp_rules private array for %s!", value);
  ix->lists = lists;
  // Every name goes in before any position is taken, so positions stay put.
  add_fp_file_names(value);
  add_private_rules(value);
}

// The number of ids in the list, each checked to name a source record that has a file name
// and a detection.
int32_t DetectorReader::count_fp_ids(const char *value) const {
  int32_t count = 0;
  if (vesk_yaml_split_list(value, [&](const char *item) {
        int32_t id = vesk_yaml_lenient_int(item);
        if (id < 1)
          vesk_fatal("[0021] Something wrong on functions list for rules creation. Incorrect fp_rules list %s", item);
        if (!vesk_fp_source_first())
          vesk_fatal(
              "[0020] Something wrong on functions list for rules creation. Incorrect fp_rules list %s. But fps not "
              "exists",
              item);
        const FpSource *e = vesk_fp_source_find(id);
        if (!e)
          vesk_fatal(
              "[0019] Something wrong on functions list for rules creation. Incorrect fp_rules list %s. But fp not "
              "exists",
              item);
        // The rule the id names must say which script it is for and what it matches.
        if (!e->filename)
          vesk_fatal("[0230] Something wrong with yaml generator. fp_rule %s of fp_rules list %s has no filename", item,
                     value);
        if (!e->detection)
          vesk_fatal("[0231] Something wrong with yaml generator. fp_rule %s of fp_rules list %s has no detection",
                     item, value);
        ++count;
      }) < 0)
    vesk_fatal(LIST_MEMORY_FAILED, value);
  return count;
}

// The source record each id of the list names (every one exists: count_fp_ids checked).
template <class F>
void for_each_fp_source(const char *value, F &&on_source) {
  if (vesk_yaml_split_list(value, [&](const char *item) {
        int32_t id = vesk_yaml_lenient_int(item);
        if (id < 1) return;
        if (const FpSource *e = vesk_fp_source_find(id)) on_source(*e);
      }) < 0)
    vesk_fatal(LIST_MEMORY_FAILED, value);
}

void DetectorReader::add_fp_file_names(const char *value) {
  FpIndex *ix = &current->fp_index;
  for_each_fp_source(value, [&](const FpSource &e) {
    uint32_t n = static_cast<uint32_t>(std::strlen(e.filename));
    if (vesk_rev_ordered_find(&ix->files, e.filename, n) < 0) vesk_rev_ordered_set_insert(&ix->files, e.filename, n);
  });
}

// The private rules, each at the front of its name's list.
void DetectorReader::add_private_rules(const char *value) {
  FpIndex *ix = &current->fp_index;
  for_each_fp_source(value, [&](const FpSource &e) {
    int32_t i = vesk_rev_ordered_find(&ix->files, e.filename, static_cast<uint32_t>(std::strlen(e.filename)));
    if (i < 0)
      vesk_fatal("[0023] Something wrong with yaml generator. Can't find info for %s, fp_rule %s", e.filename, value);
    auto *p = static_cast<Rule *>(std::calloc(1, sizeof(Rule)));
    if (!p) vesk_fatal("[0024] Something wrong with yaml generator. Not enough of memory for fp_rules");
    char *detection = vesk_inner_strdup(e.detection);
    if (!detection) vesk_fatal("[0025] Something wrong with yaml paser. Not enough of memory for %s", e.detection);
    replace_text(p, DETECTION_TEXT, detection);
    replace_blocks(p, DETECTION_TEXT, vesk_compile_pattern(detection));
    p->next = vesk::load_ptr<Rule>(ix->lists, static_cast<std::size_t>(i));
    vesk::store_ptr(ix->lists, static_cast<std::size_t>(i), p);
  });
}

void DetectorReader::set_target(const char *v) {
  int64_t bits = vesk_rule_target_of(v);
  if (bits < 0) vesk_fatal(LIST_MEMORY_FAILED, v);
  current->target = static_cast<uint32_t>(bits);
}

void DetectorReader::apply(int32_t field, const char *v) {
  switch (field) {
    case RULE_FIELD_ID:
      return set_id(v);
    case RULE_FIELD_DESCRIPTION:
      return set_text(DESCRIPTION_TEXT, v, DESCRIPTION_MEMORY_FAILED);
    case RULE_FIELD_DETECTION:
      return set_detection(v);
    case RULE_FIELD_CHECK_FP:
      return set_check_fp(v);
    case RULE_FIELD_CHECK_BUF:
      return set_matcher(CHECK_BUF_TEXT, v, MATCHER_MEMORY_FAILED);
    case RULE_FIELD_FILE_OP_NAME:
      return set_matcher(FILE_OP_NAME_TEXT, v, MATCHER_MEMORY_FAILED);
    case RULE_FIELD_FILE_OP_CONTENT:
      return set_matcher(FILE_OP_CONTENT_TEXT, v, MATCHER_MEMORY_FAILED);
    case RULE_FIELD_CHECK_EXT:
      return set_text(CHECK_EXT_TEXT, v, CHECK_EXT_MEMORY_FAILED);
    case RULE_FIELD_SCRIPT_EXT:
      return set_matcher(SCRIPT_EXT_TEXT, v, SCRIPT_EXT_MEMORY_FAILED);
    case RULE_FIELD_LEVEL:
      return set_level(v);
    case RULE_FIELD_CHECK_MAIL:
      return set_check_mail(v);
    case RULE_FIELD_GROUP_ID:
      return set_group_id(v);
    case RULE_FIELD_ACTION:
      return set_action(v);
    case RULE_FIELD_FUNCNAME:
      return add_functions(v);
    case RULE_FIELD_CHECK_BLOCK:
      return set_check_block(v);
    case RULE_FIELD_CHECK_BLOCK_EXCL:
      return set_check_block_excl(v);
    case RULE_FIELD_DANGER_FILES:
      return set_danger_files(v);
    case RULE_FIELD_SCRIPT:
      return assign_script(v);
    case RULE_FIELD_CHECK_FP_LIST:
      return set_fp_list(v);
    case RULE_FIELD_TARGET:
      return set_target(v);
    default:
      return;  // "check_right", "check_wrong": samples for the verifier only
  }
}

}  // namespace

Rule *make_detectors(const char *path, void *region, MapRecord *script_map) {
  DetectorReader reader{region, script_map};
  vesk_yaml_scan(path, {"[0009] Failed to initialize parser!", "[0010] Failed to open file!"},
                 [&](const YamlToken &token, YamlReaderState &state) {
                   switch (vesk_yaml_records(token, state, RULE_RECORDS)) {
                     case YamlAct::open_record:
                       reader.open_rule();
                       break;
                     case YamlAct::value:
                       if (reader.current) reader.apply(state.field, token.text);
                       break;
                     default:
                       break;
                   }
                 });
  std::free(reader.current_script);

  // The staging list is latest first; putting each copy at the front restores file order.
  Rule *result = nullptr;
  Rule *p = reader.staging;
  while (p) {
    Rule *next = p->next;
    if (region) {
      Rule *copy = copy_rule(region, p, 0);
      if (!copy) vesk_fatal("[0027] Something wrong on copy rules list to storage");
      copy->next = result;
      result = copy;
    }
    free_rule(p);
    p = next;
  }
  return result;
}

namespace {

// The settings of a rule, which own nothing.
void copy_settings(Rule *d, const Rule *source) {
  d->id = source->id;
  d->detection_kind = source->detection_kind;
  d->detection_char = source->detection_char;
  d->check_fp = source->check_fp;
  d->check_mail = source->check_mail;
  d->level = source->level;
  d->group_id = source->group_id;
  d->has_functions = source->has_functions;
  d->action = source->action;
  d->block_mode = source->block_mode;
  d->has_danger_files = source->has_danger_files;
  d->target = source->target;
  d->fp_index.list_count = source->fp_index.list_count;
}

// A region map of the rule's function names (every value 1). A whole rule gets one even
// without names; a private rule only when its source has one. False when the region has
// no room.
bool copy_functions(void *region, Rule *d, const Rule *source, int mode) {
  if (mode != 0 && !source->functions) return true;
  auto *map = static_cast<MapRecord *>(brp_calloc(region, 1, sizeof(MapRecord)));
  if (!map) return false;
  d->functions = map;
  const MapRecord *from = source->functions;
  if (!from) return true;
  MapIter it = map_iter_();
  while (const char *name = map_next_(from, &it)) {
    vesk::store<int32_t>(map->scratch, 1);
    if (brp_map_set_(region, map, name, map->scratch, 4) != 0) return false;
  }
  return true;
}

// The private false-positive index: its file-name set, then the lists array and every
// private rule, each list in its order. False when the set has no room; a lists array or
// private rule that does not fit ends the process.
bool copy_fp_index(void *region, FpIndex *d, const FpIndex *source) {
  if (copy_rev_ordered_set_from_list(&d->files, &source->files, region) != 0) return false;
  const int32_t count = source->list_count;
  auto *lists = static_cast<unsigned char *>(brp_calloc(region, count, 8));
  if (!lists) vesk_fatal("[0007] Failed to create fp_rules private array for copy");
  d->lists = lists;
  for (int32_t i = 0; i < count; ++i) {
    const Rule *p = source->lists ? vesk::load_ptr<Rule>(source->lists, static_cast<std::size_t>(i)) : nullptr;
    Rule *first = nullptr;
    Rule *last = nullptr;
    for (; p; p = p->next) {
      Rule *copy = copy_rule(region, p, 1);
      if (!copy) vesk_fatal("[0008] Failed to create fp_rules private array for copy");
      if (last)
        last->next = copy;
      else
        first = copy;
      last = copy;
    }
    vesk::store_ptr(lists, static_cast<std::size_t>(i), first);
  }
  return true;
}

}  // namespace

Rule *copy_rule(void *region, const Rule *source, int mode) {
  auto *d = static_cast<Rule *>(brp_calloc(region, 1, sizeof(Rule)));
  if (!d) return nullptr;
  copy_settings(d, source);
  for (const RuleText &t : RULE_TEXTS)
    if (!copy_text(region, d, source, t)) return nullptr;
  if (!copy_functions(region, d, source, mode)) return nullptr;
  if (copy_rev_ordered_set_from_list(&d->danger_files, &source->danger_files, region) != 0) return nullptr;
  if (mode == 1) return d;
  return copy_fp_index(region, &d->fp_index, &source->fp_index) ? d : nullptr;
}

void free_rule(Rule *rule) {
  if (!rule) return;
  for (const RuleText &t : RULE_TEXTS) free_text(rule, t);
  if (MapRecord *functions = rule->functions) {
    map_deinit_(functions);
    std::free(functions);
  }
  vesk_deallocated_rev_ordered_set(&rule->danger_files);
  free_fp_index(&rule->fp_index);
  std::free(rule);
}
