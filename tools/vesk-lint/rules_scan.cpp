// The scan of a rules file into records as the build sees them. One pass over the tokens
// drives one tracker per reader, each with that reader's own section style and keys, so a
// key the readers ignore, a record that a nested collection cuts short, or a value that
// lands in an unexpected field shows up as such; every value keeps its line and column.
#include "rules_scan.h"

#include <yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <span>
#include <string_view>

#include "nearest.h"
#include "rules_vocabulary.h"
#include "yaml_scan.h"

namespace lint {

const FieldValue *Record::last(int32_t field) const {
  for (auto it = values.rbegin(); it != values.rend(); ++it)
    if (it->field == field) return &*it;
  return nullptr;
}

std::vector<const FieldValue *> Record::all(int32_t field) const {
  std::vector<const FieldValue *> found;
  for (const FieldValue &v : values)
    if (v.field == field) found.push_back(&v);
  return found;
}

namespace {

std::vector<std::string_view> names_of(std::span<const YamlFieldName> fields) {
  std::vector<std::string_view> names;
  for (const YamlFieldName &f : fields) names.push_back(f.name);
  return names;
}

std::vector<std::string_view> section_names() { return {std::begin(RULES_SECTIONS), std::end(RULES_SECTIONS)}; }

// Line and column of a byte offset (libyaml gives reader errors as an offset only).
Pos position_of_offset(const std::string &path, std::size_t offset) {
  std::ifstream in(path, std::ios::binary);
  Pos pos{1, 1};
  char c = 0;
  for (std::size_t i = 0; i < offset && in.get(c); ++i) {
    if (c == '\n') {
      ++pos.line;
      pos.column = 1;
    } else {
      ++pos.column;
    }
  }
  return pos;
}

// The value that a field key is waiting for: a plain scalar is what the readers take; a
// nested block collection ends the record, and no value at all leaves the key without
// effect.
struct PendingValue {
  bool active = false;
  bool after_value_token = false;
  std::string key;
  Pos pos;
};

// A section that one reader tracks by its own style, watched for staying open. The
// depth-tracked readers also remember the last key of their section.
struct SectionTracker {
  explicit SectionTracker(std::string_view section) : name(section) {}
  std::string_view name;
  YamlReaderState state{};
  bool reported = false;
  std::string key;
  Pos key_pos;
};

// A section with records, read as its reader reads it: the section's style, the reader
// state, the records found so far, and the key that the next value belongs to.
struct RecordTracker {
  RecordTracker(const YamlRecordStyle &s, std::vector<Record> &into, const char *word)
      : style(s), records(into), record_word(word) {}
  const YamlRecordStyle &style;
  std::vector<Record> &records;
  const char *record_word;  // "a rule", "a group", "an fp_rule"
  YamlReaderState state{};
  std::string key;
  Pos key_pos;

  // The value of the current key, for the latest record.
  void add_value(const YamlToken &view, Pos pos) {
    if (!records.empty()) records.back().values.push_back(FieldValue{state.field, key, key_pos, Value{view.text, pos}});
  }
};

class Scan {
 public:
  Scan(RulesFile &file, Diagnostics &out) : f_(file), out_(out) {}

  void token(const yaml_token_t &t) {
    const Pos pos{static_cast<int>(t.start_mark.line) + 1, static_cast<int>(t.start_mark.column) + 1};
    YamlToken view{t.type, nullptr, 0, false};
    if (t.type == YAML_KEY_TOKEN) key_flag_ = true;
    if (t.type == YAML_VALUE_TOKEN) key_flag_ = false;
    if (t.type == YAML_SCALAR_TOKEN) {
      view.text = reinterpret_cast<const char *>(t.data.scalar.value);
      view.length = t.data.scalar.length;
      view.is_key = key_flag_;
    }
    watch_pending(t.type);
    if (view.is_key_scalar() && depth_ == 1) top_level_key(view.text, pos);
    if (t.type == YAML_BLOCK_ENTRY_TOKEN && rules_.state.section && top_key_ != SECTION_RULES &&
        order_reported_ != top_key_) {
      order_reported_ = top_key_;
      out_.error(f_.path, pos, "section-order",
                 "after the 'rules' section every '- ' item is read as a rule: move '" + top_key_ + "' before 'rules'");
    }
    detectors(view, pos);
    // A group opens at its "- " entry, a false-positive rule at its key.
    keep_field_records(groups_, YamlAct::open_record, view, pos);
    keep_field_records(fps_, YamlAct::record_key, view, pos);
    depth_tracked(preffix_, f_.preffix, view, pos);
    depth_tracked(function_groups_, f_.function_groups, view, pos);
    if (vesk_yaml_depth_tracked(view, danger_.state, danger_.name) == YamlAct::value)
      f_.danger.push_back(Value{view.text, pos});
    if (vesk_yaml_block_closed(view, writeloggers_.state, writeloggers_.name) == YamlAct::value)
      f_.writeloggers.push_back(Value{view.text, pos});
    if (!f_.signs && vesk_yaml_block_closed(view, signs_.state, signs_.name) == YamlAct::value)
      f_.signs = Value{view.text, pos};

    switch (t.type) {
      case YAML_BLOCK_SEQUENCE_START_TOKEN:
      case YAML_BLOCK_MAPPING_START_TOKEN:
      case YAML_FLOW_SEQUENCE_START_TOKEN:
      case YAML_FLOW_MAPPING_START_TOKEN:
        ++depth_;
        break;
      case YAML_BLOCK_END_TOKEN:
      case YAML_FLOW_SEQUENCE_END_TOKEN:
      case YAML_FLOW_MAPPING_END_TOKEN:
        --depth_;
        break;
      default:
        break;
    }
  }

 private:
  RulesFile &f_;
  Diagnostics &out_;
  bool key_flag_ = false;
  int depth_ = 0;
  std::string top_key_;
  std::string order_reported_;
  PendingValue pending_;

  RecordTracker rules_{RULE_RECORDS, f_.rules, "a rule"};
  RecordTracker groups_{GROUP_RECORDS, f_.groups, "a group"};
  RecordTracker fps_{FP_RULE_RECORDS, f_.fps, "an fp_rule"};

  SectionTracker preffix_{SECTION_PREFFIX};
  SectionTracker function_groups_{SECTION_GROUPS};
  SectionTracker danger_{SECTION_DANGER};
  SectionTracker writeloggers_{SECTION_WRITELOGGERS};
  SectionTracker signs_{SECTION_SIGNS};

  void top_level_key(const char *text, Pos pos) {
    top_key_ = text;
    // A section whose layout the counting of its reader does not close takes every later
    // value as its own. It is reported once, and closed here so that the rest of the file
    // is still checked as the author meant it.
    for (SectionTracker *s : {&preffix_, &function_groups_, &danger_, &writeloggers_}) {
      if (!s->state.section || s->name == top_key_) continue;
      if (!s->reported)
        out_.error(f_.path, pos, "section-shape",
                   "section '" + std::string(s->name) + "' is still open at '" + top_key_ +
                       "': its reader takes the values that follow as its own; write its items as one-key "
                       "mappings ('- name: [a, b]'), or, for writeloggers, as an indented '- ' list");
      s->reported = true;
      s->state = YamlReaderState{};
    }
    bool known = false;
    for (std::string_view s : RULES_SECTIONS) known = known || s == top_key_;
    if (!known)
      out_.warning(f_.path, pos, "unknown-section",
                   "unknown section '" + top_key_ + "': no reader looks at it" +
                       did_you_mean(top_key_, section_names()));
  }

  void watch_pending(yaml_token_type_t type) {
    if (!pending_.active) return;
    switch (type) {
      case YAML_VALUE_TOKEN:
        pending_.after_value_token = true;
        return;
      case YAML_SCALAR_TOKEN:
      case YAML_FLOW_SEQUENCE_START_TOKEN:
      case YAML_FLOW_MAPPING_START_TOKEN:
        break;
      case YAML_BLOCK_MAPPING_START_TOKEN:
      case YAML_BLOCK_SEQUENCE_START_TOKEN:
      case YAML_BLOCK_ENTRY_TOKEN:
        if (pending_.after_value_token)
          out_.error(f_.path, pending_.pos, "nested-value",
                     "'" + pending_.key +
                         "' holds a nested list or mapping: record fields are plain scalars, the record ends here "
                         "and its later fields are lost (a '- ' list makes every item a record of its own); write "
                         "one scalar with comma-separated items");
        break;
      case YAML_KEY_TOKEN:
      case YAML_BLOCK_END_TOKEN:
        if (pending_.after_value_token)
          out_.warning(f_.path, pending_.pos, "empty-value",
                       "'" + pending_.key + "' has no value: the key has no effect");
        break;
      default:
        return;  // anchors, tags: the value is still to come
    }
    pending_ = PendingValue{};
  }

  void expect_value(const char *key, Pos pos) { pending_ = PendingValue{true, false, key, pos}; }

  void detectors(const YamlToken &view, Pos pos) {
    const bool inside = rules_.state.record != 0;
    switch (vesk_yaml_records(view, rules_.state, rules_.style)) {
      case YamlAct::open_record: {
        Record r;
        r.pos = pos;
        r.phantom = inside || top_key_ != SECTION_RULES;
        f_.rules.push_back(std::move(r));
        break;
      }
      case YamlAct::field_key:
        rules_.key = view.text;
        rules_.key_pos = pos;
        if (f_.rules.empty() || f_.rules.back().phantom) break;
        if (vesk_yaml_field_of(RULE_FIELDS, view.text) < 0)
          out_.error(f_.path, pos, "unknown-key",
                     "unknown key '" + rules_.key + "' in a rule" + did_you_mean(rules_.key, names_of(RULE_FIELDS)) +
                         ": the build ignores it and its value, so the rule lacks that condition");
        expect_value(view.text, pos);
        break;
      case YamlAct::value:
        rules_.add_value(view, pos);
        break;
      default:
        break;
    }
  }

  // A section whose reader feeds the value of a key it does not know to the field before
  // it; a record opens where its reader opens one (opens).
  void keep_field_records(RecordTracker &t, YamlAct opens, const YamlToken &view, Pos pos) {
    const YamlAct act = vesk_yaml_records(view, t.state, t.style);
    if (act == opens) {
      t.records.push_back(Record{pos, {}, false});
    } else if (act == YamlAct::field_key) {
      keep_field_key(t, view, pos);
    } else if (act == YamlAct::value) {
      t.add_value(view, pos);
    }
  }

  void keep_field_key(RecordTracker &t, const YamlToken &view, Pos pos) {
    t.key = view.text;
    t.key_pos = pos;
    if (t.records.empty()) return;
    if (vesk_yaml_field_of(t.style.fields, view.text) < 0) {
      std::string effect = ": its value is ignored";
      for (const YamlFieldName &f : t.style.fields)
        if (f.field == t.state.field) effect = ": its value goes to '" + std::string(f.name) + "', the field before it";
      out_.error(f_.path, pos, "unknown-key",
                 "unknown key '" + t.key + "' in " + t.record_word + did_you_mean(t.key, names_of(t.style.fields)) +
                     effect);
    }
    expect_value(view.text, pos);
  }

  // "preffix" and "groups": every key in the section names what the values after it stand
  // under (the section key itself is the first such key, as in the readers).
  void depth_tracked(SectionTracker &s, std::vector<Listing> &into, const YamlToken &view, Pos pos) {
    switch (vesk_yaml_depth_tracked(view, s.state, s.name)) {
      case YamlAct::section_key:
        s.key = view.text;
        s.key_pos = pos;
        break;
      case YamlAct::value:
        if (!s.key.empty()) into.push_back(Listing{view.text, s.key, pos, s.key_pos});
        break;
      default:
        break;
    }
  }
};

}  // namespace

RulesFile scan_rules_file(const std::string &path, const std::string &shown_name, Diagnostics &out) {
  RulesFile f;
  f.path = shown_name;
  std::FILE *file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    out.error(shown_name, Pos{}, "source", std::string("cannot read it: ") + std::strerror(errno));
    return f;
  }
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) {
    std::fclose(file);
    out.error(shown_name, Pos{}, "source", "cannot start the YAML scanner (out of memory)");
    return f;
  }
  yaml_parser_set_input_file(&parser, file);
  Scan scan(f, out);
  for (;;) {
    yaml_token_t token;
    if (!yaml_parser_scan(&parser, &token) || token.type == YAML_NO_TOKEN) {
      const Pos pos = parser.error == YAML_READER_ERROR ? position_of_offset(path, parser.problem_offset)
                                                        : Pos{static_cast<int>(parser.problem_mark.line) + 1,
                                                              static_cast<int>(parser.problem_mark.column) + 1};
      out.error(shown_name, pos, "yaml",
                std::string("malformed YAML: ") + (parser.problem ? parser.problem : "the scanner stopped") +
                    " (the build stops here)");
      yaml_token_delete(&token);
      break;
    }
    scan.token(token);
    const bool end = token.type == YAML_STREAM_END_TOKEN;
    yaml_token_delete(&token);
    if (end) {
      f.complete = true;
      break;
    }
  }
  yaml_parser_delete(&parser);
  std::fclose(file);
  return f;
}

}  // namespace lint
