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

std::vector<std::string_view> section_names() {
  return {std::begin(RULES_SECTIONS), std::end(RULES_SECTIONS)};
}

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
    if (t.type == YAML_BLOCK_ENTRY_TOKEN && rules_.section && top_key_ != SECTION_RULES &&
        order_reported_ != top_key_) {
      order_reported_ = top_key_;
      out_.error(f_.path, pos, "section-order",
                 "after the 'rules' section every '- ' item is read as a rule: move '" + top_key_ +
                     "' before 'rules'");
    }
    detectors(view, pos);
    groups(view, pos);
    fp_rules(view, pos);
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

  YamlReaderState rules_{};
  YamlReaderState groups_{};
  YamlReaderState fps_{};
  std::string rule_key_, group_field_key_, fp_key_;
  Pos rule_key_pos_, group_field_key_pos_, fp_key_pos_;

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
                   "unknown section '" + top_key_ + "': no reader looks at it" + did_you_mean(top_key_, section_names()));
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
          out_.warning(f_.path, pending_.pos, "empty-value", "'" + pending_.key + "' has no value: the key has no effect");
        break;
      default:
        return;  // anchors, tags: the value is still to come
    }
    pending_ = PendingValue{};
  }

  void expect_value(const char *key, Pos pos) { pending_ = PendingValue{true, false, key, pos}; }

  void detectors(const YamlToken &view, Pos pos) {
    const bool inside = rules_.record != 0;
    switch (vesk_yaml_records(view, rules_, RULE_RECORDS)) {
      case YamlAct::open_record: {
        Record r;
        r.pos = pos;
        r.phantom = inside || top_key_ != SECTION_RULES;
        f_.rules.push_back(std::move(r));
        break;
      }
      case YamlAct::field_key:
        rule_key_ = view.text;
        rule_key_pos_ = pos;
        if (f_.rules.empty() || f_.rules.back().phantom) break;
        if (vesk_yaml_field_of(RULE_FIELDS, view.text) < 0)
          out_.error(f_.path, pos, "unknown-key",
                     "unknown key '" + rule_key_ + "' in a rule" + did_you_mean(rule_key_, names_of(RULE_FIELDS)) +
                         ": the build ignores it and its value, so the rule lacks that condition");
        expect_value(view.text, pos);
        break;
      case YamlAct::value:
        if (!f_.rules.empty())
          f_.rules.back().values.push_back(FieldValue{rules_.field, rule_key_, rule_key_pos_, Value{view.text, pos}});
        break;
      default:
        break;
    }
  }

  // A record reader that feeds the value of a key it does not know to the field before it.
  void keep_field_key(const YamlToken &view, Pos pos, std::vector<Record> &records, const YamlReaderState &state,
                      std::span<const YamlFieldName> fields, const char *record_word, std::string &key, Pos &key_pos) {
    key = view.text;
    key_pos = pos;
    if (records.empty()) return;
    if (vesk_yaml_field_of(fields, view.text) < 0) {
      std::string effect = ": its value is ignored";
      for (const YamlFieldName &f : fields)
        if (f.field == state.field) effect = ": its value goes to '" + std::string(f.name) + "', the field before it";
      out_.error(f_.path, pos, "unknown-key",
                 "unknown key '" + key + "' in " + record_word + did_you_mean(key, names_of(fields)) + effect);
    }
    expect_value(view.text, pos);
  }

  void groups(const YamlToken &view, Pos pos) {
    switch (vesk_yaml_records(view, groups_, GROUP_RECORDS)) {
      case YamlAct::open_record:
        f_.groups.push_back(Record{pos, {}, false});
        break;
      case YamlAct::field_key:
        keep_field_key(view, pos, f_.groups, groups_, GROUP_FIELDS, "a group", group_field_key_, group_field_key_pos_);
        break;
      case YamlAct::value:
        if (!f_.groups.empty())
          f_.groups.back().values.push_back(
              FieldValue{groups_.field, group_field_key_, group_field_key_pos_, Value{view.text, pos}});
        break;
      default:
        break;
    }
  }

  void fp_rules(const YamlToken &view, Pos pos) {
    switch (vesk_yaml_records(view, fps_, FP_RULE_RECORDS)) {
      case YamlAct::record_key:
        f_.fps.push_back(Record{pos, {}, false});
        break;
      case YamlAct::field_key:
        keep_field_key(view, pos, f_.fps, fps_, FP_FIELDS, "an fp_rule", fp_key_, fp_key_pos_);
        break;
      case YamlAct::value:
        if (!f_.fps.empty())
          f_.fps.back().values.push_back(FieldValue{fps_.field, fp_key_, fp_key_pos_, Value{view.text, pos}});
        break;
      default:
        break;
    }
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
      const Pos pos = parser.error == YAML_READER_ERROR
                          ? position_of_offset(path, parser.problem_offset)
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
