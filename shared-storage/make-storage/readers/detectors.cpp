// The detector reader, and the copy of its staging rules into a region. Rules are staged on
// the heap while the file is read, because a later key of a rule may replace what an
// earlier one stored, and the region is to hold only what the finished rules keep: each
// list is copied once, in file order. A replaced value is released at once, so a rule with
// repeated keys leaks nothing; danger-file sets are merged once per distinct value and
// copied into each rule that names it.
#include "detectors.h"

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

void store_detection(Rule *r, const CompiledPattern &c) {
  r->detection_status = c.status;
  r->detection_code = c.code;
  r->detection_code_size = c.code_size;
  r->detection_study = c.study;
  r->detection_study_size = c.study_size;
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
  void set_detection(const char *value);
  void set_matcher(RuleRe *m, const char *value);
  void set_script_ext(const char *value);
  void add_functions(const char *value);
  void set_danger_files(const char *value);
  void assign_script(const char *value);
  void set_fp_list(const char *value);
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
    std::free(r->detection);
    std::free(r->detection_code);
    std::free(r->detection_study);
    r->detection_kind = DETECTION_REGEX;
    r->detection = anchored;
    store_detection(r, vesk_compile_pattern(anchored));
  } else if (has_prefix(v, DETECTION_PREFIX_LITERAL)) {
    char *text = vesk_inner_strdup(v + 2);
    if (!text) vesk_fatal("[0191] Something wrong with yaml paser. Not enough of memory for %s", v);
    std::free(r->detection_str);
    r->detection_kind = DETECTION_LITERAL;
    r->detection_str = text;
    r->detection_str_len = std::strlen(text);
  } else {
    r->detection_kind = DETECTION_CHAR;
    r->detection_char = static_cast<unsigned char>(v[2]);
  }
  std::free(v);
}

void DetectorReader::set_matcher(RuleRe *m, const char *value) {
  if (std::strlen(value) <= 2 || value[1] != MATCHER_PREFIX_SEPARATOR) return;
  const char *rest = value + 2;
  char *text = vesk_inner_strdup(rest);
  if (!text) vesk_fatal("[0015] Something wrong with yaml paser. Not enough of memory for %s", value);
  std::free(m->text);
  m->len = static_cast<int32_t>(std::strlen(rest));
  m->text = text;
  if (value[0] == MATCHER_REGEX_MARK) {
    m->kind = 2;
    std::free(m->code);
    std::free(m->study);
    CompiledPattern c = vesk_compile_pattern(text);
    m->status = c.status;
    m->code = c.code;
    m->code_size = c.code_size;
    m->study = c.study;
    m->study_size = c.study_size;
  } else {
    m->kind = 1;
  }
}

void DetectorReader::set_script_ext(const char *value) {
  Rule *r = current;
  if (std::strlen(value) <= 2 || value[1] != MATCHER_PREFIX_SEPARATOR) return;
  const char *rest = value + 2;
  char *text = vesk_inner_strdup(rest);
  if (!text) vesk_fatal("[0017] Something wrong with yaml paser. Not enough of memory for %s", value);
  std::free(r->script_ext);
  r->script_ext_len = std::strlen(rest);
  r->script_ext = text;
  if (value[0] == MATCHER_REGEX_MARK) {
    r->script_ext_kind = 2;
    std::free(r->script_ext_code);
    std::free(r->script_ext_study);
    CompiledPattern c = vesk_compile_pattern(text);
    r->script_ext_status = c.status;
    r->script_ext_code = c.code;
    r->script_ext_code_size = c.code_size;
    r->script_ext_study = c.study;
    r->script_ext_study_size = c.study_size;
  } else {
    r->script_ext_kind = 1;
  }
}

void DetectorReader::add_functions(const char *value) {
  Rule *r = current;
  MapRecord *m = r->functions;
  int n = vesk_yaml_split_list(value, [&](const char *item) {
    m->found = map_get_(m, item);
    if (m->found) return;
    vesk::store<int32_t>(m->scratch, 1);
    if (map_set_(m, item, m->scratch, 4) != 0) vesk_fatal("[0018] Something wrong on functions list for rules creation");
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

void DetectorReader::set_fp_list(const char *value) {
  Rule *r = current;

  // 1. Validation and count.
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

  // 2. A fresh index; one given earlier in the same rule is released first.
  free_fp_index(&r->fp_index);
  FpIndex *ix = &r->fp_index;
  ix->list_count = count;
  vesk_initialize_rev_ordered_set(&ix->files, count, nullptr);
  auto *lists = static_cast<unsigned char *>(std::calloc(count > 0 ? static_cast<std::size_t>(count) : 1, 8));
  if (!lists) vesk_fatal("[0022] Failed to create fp_rules private array for %s!", value);
  ix->lists = lists;

  // 3. Every name goes in before any position is taken, so positions stay put.
  if (vesk_yaml_split_list(value, [&](const char *item) {
        int32_t id = vesk_yaml_lenient_int(item);
        if (id < 1) return;
        const FpSource *e = vesk_fp_source_find(id);
        if (!e) return;
        uint32_t n = static_cast<uint32_t>(std::strlen(e->filename));
        if (vesk_rev_ordered_find(&ix->files, e->filename, n) < 0)
          vesk_rev_ordered_set_insert(&ix->files, e->filename, n);
      }) < 0)
    vesk_fatal(LIST_MEMORY_FAILED, value);

  // 4. The private rules, each at the front of its name's list.
  if (vesk_yaml_split_list(value, [&](const char *item) {
        int32_t id = vesk_yaml_lenient_int(item);
        if (id < 1) return;
        const FpSource *e = vesk_fp_source_find(id);
        if (!e) return;
        int32_t i = vesk_rev_ordered_find(&ix->files, e->filename, static_cast<uint32_t>(std::strlen(e->filename)));
        if (i < 0)
          vesk_fatal("[0023] Something wrong with yaml generator. Can't find info for %s, fp_rule %s", e->filename,
                     value);
        auto *p = static_cast<Rule *>(std::calloc(1, sizeof(Rule)));
        if (!p) vesk_fatal("[0024] Something wrong with yaml generator. Not enough of memory for fp_rules");
        char *detection = vesk_inner_strdup(e->detection);
        if (!detection) vesk_fatal("[0025] Something wrong with yaml paser. Not enough of memory for %s", e->detection);
        p->detection = detection;
        store_detection(p, vesk_compile_pattern(detection));
        p->next = vesk::load_ptr<Rule>(ix->lists, static_cast<std::size_t>(i));
        vesk::store_ptr(ix->lists, static_cast<std::size_t>(i), p);
      }) < 0)
    vesk_fatal(LIST_MEMORY_FAILED, value);
}

void DetectorReader::apply(int32_t field, const char *v) {
  Rule *r = current;
  switch (field) {
    case RULE_FIELD_ID:
      r->id = static_cast<uint64_t>(static_cast<int64_t>(vesk_yaml_lenient_int(v)));
      break;
    case RULE_FIELD_DESCRIPTION: {
      char *copy = vesk_inner_strdup(v);
      if (!copy) vesk_fatal("[0013] Something wrong with yaml paser. Not enough of memory for %s", v);
      std::free(r->description);
      r->description = copy;
      break;
    }
    case RULE_FIELD_DETECTION:
      set_detection(v);
      break;
    case RULE_FIELD_CHECK_FP:
      if (vesk_yaml_lenient_int(v) == 0) r->check_fp = 1;
      break;
    case RULE_FIELD_CHECK_BUF:
      set_matcher(&r->check_buf, v);
      break;
    case RULE_FIELD_FILE_OP_NAME:
      set_matcher(&r->file_op_name, v);
      break;
    case RULE_FIELD_FILE_OP_CONTENT:
      set_matcher(&r->file_op_content, v);
      break;
    case RULE_FIELD_CHECK_EXT: {
      char *copy = vesk_inner_strdup(v);
      if (!copy) vesk_fatal("[0016] Something wrong with yaml paser. Not enough of memory for %s", v);
      std::free(r->check_ext);
      r->check_ext = copy;
      r->check_ext_len = std::strlen(copy);
      break;
    }
    case RULE_FIELD_SCRIPT_EXT:
      set_script_ext(v);
      break;
    case RULE_FIELD_LEVEL:
      r->level = vesk_yaml_lenient_int(v);
      break;
    case RULE_FIELD_CHECK_MAIL:
      r->check_mail = vesk_yaml_lenient_int(v);
      break;
    case RULE_FIELD_GROUP_ID:
      r->group_id = vesk_yaml_lenient_int(v);
      break;
    case RULE_FIELD_ACTION:
      r->action = vesk_rule_action_of(v);
      break;
    case RULE_FIELD_FUNCNAME:
      add_functions(v);
      break;
    case RULE_FIELD_CHECK_BLOCK:
      if (vesk_yaml_lenient_int(v) == 0) r->block_mode = 0;
      if (is_yes(v)) r->block_mode = 1;
      break;
    case RULE_FIELD_CHECK_BLOCK_EXCL:
      if (is_yes(v)) r->block_mode = 2;
      break;
    case RULE_FIELD_DANGER_FILES:
      set_danger_files(v);
      break;
    case RULE_FIELD_SCRIPT:
      assign_script(v);
      break;
    case RULE_FIELD_CHECK_FP_LIST:
      set_fp_list(v);
      break;
    case RULE_FIELD_TARGET: {
      int64_t bits = vesk_rule_target_of(v);
      if (bits < 0) vesk_fatal(LIST_MEMORY_FAILED, v);
      r->target = static_cast<uint32_t>(bits);
      break;
    }
    default:  // "check_right", "check_wrong": samples for the verifier only
      break;
  }
}

}  // namespace

Rule *make_detectors(const char *path, void *region, MapRecord *script_map) {
  DetectorReader reader{region, script_map};
  vesk_yaml_scan(path, {"[0009] Failed to initialize parser!", "[0010] Failed to open file!"},
                 [&](const YamlToken &token, YamlReaderState &state) {
                   switch (vesk_yaml_sticky_records(token, state, SECTION_RULES, RECORD_RULE, RULE_FIELDS)) {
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

RuleRe *copy_rule_re(void *region, RuleRe *destination, const RuleRe *source) {
  destination->len = source->len;
  if (source->text) {
    char *text = brp_strdup(region, source->text);
    if (!text) return nullptr;
    destination->text = text;
  }
  destination->kind = source->kind;
  destination->status = source->status;
  destination->code_size = source->code_size;
  if (source->code && source->code_size > 0) {
    void *code = brp_dup(region, source->code, source->code_size);
    if (!code) return nullptr;
    destination->code = static_cast<unsigned char *>(code);
  }
  destination->study_size = source->study_size;
  if (source->study && source->study_size > 0) {
    void *study = brp_dup(region, source->study, source->study_size);
    if (!study) return nullptr;
    destination->study = static_cast<unsigned char *>(study);
  }
  return destination;
}

Rule *copy_rule(void *region, const Rule *source, int mode) {
  auto *d = static_cast<Rule *>(brp_calloc(region, 1, sizeof(Rule)));
  if (!d) return nullptr;

  d->id = source->id;
  if (source->description) {
    char *description = brp_strdup(region, source->description);
    if (!description && mode == 0) return nullptr;
    d->description = description;
  }

  d->detection_kind = source->detection_kind;
  if (source->detection_str) {
    char *text = brp_strdup(region, source->detection_str);
    if (!text) return nullptr;
    d->detection_str = text;
  }
  d->detection_str_len = source->detection_str_len;
  d->detection_char = source->detection_char;

  if (source->detection) {
    char *pattern = brp_strdup(region, source->detection);
    if (!pattern) return nullptr;
    d->detection = pattern;
  }
  d->detection_status = source->detection_status;
  d->detection_code_size = source->detection_code_size;
  if (source->detection_code && source->detection_code_size > 0) {
    void *code = brp_dup(region, source->detection_code, source->detection_code_size);
    if (!code) return nullptr;
    d->detection_code = static_cast<unsigned char *>(code);
  }
  d->detection_study_size = source->detection_study_size;
  if (source->detection_study && source->detection_study_size > 0) {
    void *study = brp_dup(region, source->detection_study, source->detection_study_size);
    if (!study) return nullptr;
    d->detection_study = static_cast<unsigned char *>(study);
  }

  d->check_fp = source->check_fp;

  if (!copy_rule_re(region, &d->check_buf, &source->check_buf)) return nullptr;
  if (!copy_rule_re(region, &d->file_op_name, &source->file_op_name)) return nullptr;
  if (!copy_rule_re(region, &d->file_op_content, &source->file_op_content)) return nullptr;

  d->check_ext_len = source->check_ext_len;
  if (source->check_ext) {
    char *ext = brp_strdup(region, source->check_ext);
    if (!ext) return nullptr;
    d->check_ext = ext;
  }

  d->script_ext_len = source->script_ext_len;
  if (source->script_ext) {
    char *ext = brp_strdup(region, source->script_ext);
    if (!ext) return nullptr;
    d->script_ext = ext;
  }
  d->script_ext_kind = source->script_ext_kind;
  d->script_ext_status = source->script_ext_status;
  d->script_ext_code_size = source->script_ext_code_size;
  if (source->script_ext_code && source->script_ext_code_size > 0) {
    void *code = brp_dup(region, source->script_ext_code, source->script_ext_code_size);
    if (!code) return nullptr;
    d->script_ext_code = static_cast<unsigned char *>(code);
  }
  d->script_ext_study_size = source->script_ext_study_size;
  if (source->script_ext_study && source->script_ext_study_size > 0) {
    void *study = brp_dup(region, source->script_ext_study, source->script_ext_study_size);
    if (!study) return nullptr;
    d->script_ext_study = static_cast<unsigned char *>(study);
  }

  d->check_mail = source->check_mail;
  d->level = source->level;
  d->group_id = source->group_id;

  if (mode == 0 || source->functions) {
    auto *map = static_cast<MapRecord *>(brp_calloc(region, 1, sizeof(MapRecord)));
    if (!map) return nullptr;
    d->functions = map;
    if (const MapRecord *from = source->functions) {
      MapIter it = map_iter_();
      while (const char *name = map_next_(from, &it)) {
        vesk::store<int32_t>(map->scratch, 1);
        if (brp_map_set_(region, map, name, map->scratch, 4) != 0) return nullptr;
      }
    }
  }

  d->has_functions = source->has_functions;
  d->action = source->action;
  d->block_mode = source->block_mode;
  d->has_danger_files = source->has_danger_files;
  d->target = source->target;

  if (copy_rev_ordered_set_from_list(&d->danger_files, &source->danger_files, region) != 0) return nullptr;

  d->fp_index.list_count = source->fp_index.list_count;
  if (mode == 1) return d;

  if (copy_rev_ordered_set_from_list(&d->fp_index.files, &source->fp_index.files, region) != 0) return nullptr;
  int32_t count = source->fp_index.list_count;
  auto *lists = static_cast<unsigned char *>(brp_calloc(region, count, 8));
  if (!lists) vesk_fatal("[0007] Failed to create fp_rules private array for copy");
  d->fp_index.lists = lists;
  for (int32_t i = 0; i < count; ++i) {
    const Rule *p =
        source->fp_index.lists ? vesk::load_ptr<Rule>(source->fp_index.lists, static_cast<std::size_t>(i)) : nullptr;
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
  return d;
}

void free_rule_re(RuleRe *matcher) {
  std::free(matcher->text);
  std::free(matcher->code);
  std::free(matcher->study);
  matcher->text = nullptr;
  matcher->code = nullptr;
  matcher->study = nullptr;
}

void free_rule(Rule *rule) {
  if (!rule) return;
  std::free(rule->detection);
  std::free(rule->detection_code);
  std::free(rule->detection_study);
  free_rule_re(&rule->check_buf);
  free_rule_re(&rule->file_op_name);
  free_rule_re(&rule->file_op_content);
  std::free(rule->check_ext);
  std::free(rule->script_ext);
  std::free(rule->script_ext_code);
  std::free(rule->script_ext_study);
  if (MapRecord *functions = rule->functions) {
    map_deinit_(functions);
    std::free(functions);
  }
  vesk_deallocated_rev_ordered_set(&rule->danger_files);
  std::free(rule->description);
  std::free(rule->detection_str);
  free_fp_index(&rule->fp_index);
  std::free(rule);
}
