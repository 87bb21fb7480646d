// Round trip: for every rule of a source directory, what vesk-inspect prints from the built
// storage (or from the script rule files of mksbins) equals what the rule readers take from
// the source, field by field. The expected values are worked out here from rules.yaml read
// as a document, with the readers' own value functions (lenient numbers, action and target
// words, comma lists, the merging of danger-file lists, pattern compile), so the whole way
// from the source through the build, the image, the loaders and the printer is compared
// with the source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "inspect_support.h"
#include "rev_ordered_set.h"
#include "rule_patterns.h"
#include "rules_vocabulary.h"
#include "susp_list.h"
#include "yaml_scan.h"

namespace {

using inspect_test::Tree;
namespace fs = std::filesystem;

// The fields of a rule source that a storage does not keep, and what it keeps instead:
//   check_right, check_wrong  samples; only the build's self-test runs them
//   script                    in a storage: nothing (the key has no effect in rules.yaml);
//                             in a script rule file: the script is the file's key in the
//                             script list, not a field of the rule
// Besides these keys, a storage keeps of
//   check_fp_list             the file names and patterns of the rules it lists, not their ids
//   danger_files              the merged entries of the lists, not the lists' names
//   funcname                  the set of names, not their order or repeats
//   detection and matchers    the kind of pattern, not the prefix as written ("abc" and
//                             "r:abc" are one detection, "x:lit" is the literal "s:lit")
//   numbers                   the value as read ("010" is 10, "12abc" is 12)
constexpr std::string_view NOT_KEPT[] = {"check_right", "check_wrong", "script"};

// A value in one comparable form: a text, a number, null, or a list of these.
std::string canon(const Tree &t) {
  switch (t.kind) {
    case Tree::Kind::scalar:
      if (t.is_null()) return "null";
      return (t.plain ? "number:" : "text:") + t.text;
    case Tree::Kind::list: {
      std::string s = "[";
      for (const Tree &i : t.items) s += canon(i) + "\x1f";
      return s + "]";
    }
    case Tree::Kind::map: {
      std::string s = "{";
      for (std::size_t i = 0; i < t.keys.size(); ++i) s += t.keys[i] + "=" + canon(t.items[i]) + "\x1f";
      return s + "}";
    }
  }
  return {};
}

std::string c_null() { return "null"; }
std::string c_number(int64_t n) { return "number:" + std::to_string(n); }
std::string c_text(const std::string &s) { return "text:" + s; }
std::string c_list(const std::vector<std::string> &items) {
  std::string s = "[";
  for (const std::string &i : items) s += i + "\x1f";
  return s + "]";
}
std::string c_texts(const std::vector<std::string> &texts) {
  std::vector<std::string> items;
  for (const std::string &t : texts) items.push_back(c_text(t));
  return c_list(items);
}

// A false-positive list as file name -> its patterns, both sorted: the order of the names
// is the stored set's, the order of one name's patterns the reverse of the listing.
using FpLists = std::map<std::string, std::vector<std::string>>;

std::string c_fp_lists(FpLists lists) {
  std::vector<std::string> items;
  for (auto &[file, patterns] : lists) {
    std::sort(patterns.begin(), patterns.end());
    items.push_back(file + "=" + c_texts(patterns));
  }
  return c_list(items);
}

std::string printed_fp_lists(const Tree &t) {
  if (t.is_null()) return c_null();
  FpLists lists;
  for (const Tree &entry : t.items)
    for (const Tree &pattern : entry.at("detection").items) lists[entry.at("filename").text].push_back(pattern.text);
  return c_fp_lists(lists);
}

// ---- the sources, as a document ----

using Fields = std::vector<std::pair<std::string, std::string>>;

struct FpSource {
  std::string id, filename, detection;
};

struct RulesSource {
  std::vector<Fields> rules;
  std::vector<FpSource> fps;
};

Fields scalar_fields(const Tree &record) {
  Fields fields;
  for (std::size_t i = 0; i < record.keys.size(); ++i)
    if (record.items[i].kind == Tree::Kind::scalar) fields.emplace_back(record.keys[i], record.items[i].text);
  return fields;
}

RulesSource read_sources(const fs::path &file) {
  const Tree doc = inspect_test::read_file(file);
  RulesSource src;
  if (const Tree *rules = doc.get("rules"))
    for (const Tree &item : rules->items)
      if (const Tree *rule = item.get("rule")) src.rules.push_back(scalar_fields(*rule));
  if (const Tree *fps = doc.get("fp_rules"))
    for (const Tree &item : fps->items)
      if (const Tree *fp = item.get("fp_rule")) {
        FpSource f;
        for (const auto &[key, value] : scalar_fields(*fp)) {
          if (key == "fp_id") f.id = value;
          if (key == "filename") f.filename = value;
          if (key == "detection") f.detection = value;
        }
        src.fps.push_back(f);
      }
  return src;
}

std::vector<std::string> split(const std::string &value) {
  std::vector<std::string> items;
  vesk_yaml_split_list(value.c_str(), [&](const char *item) { items.emplace_back(item); });
  return items;
}

bool compiles(const std::string &pattern) {
  CompiledPattern c = vesk_compile_pattern(pattern.c_str());
  std::free(c.code);
  std::free(c.study);
  return c.status > 0;
}

// The merged entries of the danger-file lists of one value, as the reader's staging list
// keeps them; none when the lists hold no entry.
std::vector<std::string> danger_entries(const fs::path &dir, const std::string &value) {
  free_susp_list();
  for (const std::string &item : split(value))
    add_susp_file_to_list((dir / (std::string(SUSP_FILES_LIST_PREFIX) + item)).c_str());
  std::vector<std::string> entries;
  RevOrderedSet set{};
  if (susp_list_first() && read_rev_ordered_set_from_list(&set, nullptr) == 0) {
    for (uint32_t i = 0; i < set.count; ++i) {
      std::string e = vesk::load_ptr<const char>(set.items, i);
      std::reverse(e.begin(), e.end());
      entries.push_back(e);
    }
  }
  vesk_deallocated_rev_ordered_set(&set);
  free_susp_list();
  return entries;
}

struct Matcher {
  int kind = 0;  // 0 none, 1 literal, 2 pattern
  std::string text;
  void read(const std::string &v) {
    if (v.size() <= 2 || v[1] != MATCHER_PREFIX_SEPARATOR) return;
    kind = v[0] == MATCHER_REGEX_MARK ? 2 : 1;
    text = v.substr(2);
  }
  std::string printed() const {
    if (kind == 0) return c_null();
    return c_text((kind == 2 ? "r:" : "s:") + text);
  }
};

std::string anchored(const std::string &p) { return p.starts_with("^") ? p : "^" + p; }

// The rule as the reader takes it, in the inspector's words.
std::map<std::string, std::string> expected_rule(const Fields &fields, const RulesSource &src, const fs::path &dir) {
  int64_t id = 0, group = 0, level = 0, mail = 0;
  int action = RULE_ACTION_NO_ACTION, block_mode = 0;
  bool skip_fp = false, has_danger = false, has_fp_list = false;
  std::string description = c_null(), detection = c_null(), check_ext = c_null();
  bool detection_compiles = true;
  std::set<std::string> functions;
  Matcher buf, op_name, op_content, script_ext;
  uint32_t target = 0;
  std::vector<std::string> danger;
  FpLists fp_lists;
  for (const auto &[key, v] : fields) {
    const int32_t n = vesk_yaml_lenient_int(v.c_str());
    if (key == "id") id = static_cast<int64_t>(n);
    if (key == "description") description = c_text(v);
    if (key == "group_id") group = n;
    if (key == "level") level = n;
    if (key == "check_mail") mail = n;
    if (key == "action") action = vesk_rule_action_of(v.c_str());
    if (key == "funcname")
      for (const std::string &f : split(v)) functions.insert(f);
    if (key == "detection") {
      std::string pattern;
      if (v.starts_with(DETECTION_PREFIX_LITERAL)) {
        detection = c_text(v);
      } else if (v.starts_with(DETECTION_PREFIX_CHAR)) {
        detection = c_text(v.substr(0, 3));
      } else {
        pattern = anchored(v.starts_with(DETECTION_PREFIX_REGEX) ? v.substr(2) : v);
        detection = c_text("r:" + pattern);
        detection_compiles = compiles(pattern);
      }
    }
    if (key == "check_buf") buf.read(v);
    if (key == "file_op_name") op_name.read(v);
    if (key == "file_op_content") op_content.read(v);
    if (key == "script_ext") script_ext.read(v);
    if (key == "check_ext") check_ext = c_text(v);
    if (key == "check_fp" && n == 0) skip_fp = true;
    if (key == "check_block") {
      if (n == 0) block_mode = 0;
      if (v == "yes" || v == "true") block_mode = 1;
    }
    if (key == "check_block_excl" && (v == "yes" || v == "true")) block_mode = 2;
    if (key == "target") target = static_cast<uint32_t>(vesk_rule_target_of(v.c_str()));
    if (key == "danger_files") {
      has_danger = true;
      if (std::vector<std::string> e = danger_entries(dir, v); !e.empty()) danger = e;
    }
    if (key == "check_fp_list") {
      has_fp_list = true;
      fp_lists.clear();
      for (const std::string &item : split(v)) {
        const int32_t wanted = vesk_yaml_lenient_int(item.c_str());
        for (const FpSource &fp : src.fps)
          if (vesk_yaml_lenient_int(fp.id.c_str()) == wanted) {
            fp_lists[fp.filename].push_back(fp.detection);
            break;
          }
      }
    }
  }
  static const char *const ACTIONS[] = {"LOG", "BLOCK", "KILL", "disabled", "no_action"};
  std::vector<std::string> targets;
  for (const RuleTargetWord &t : RULE_TARGET_WORDS)
    if (target & t.bit) targets.emplace_back(t.word);

  std::map<std::string, std::string> e;
  e["id"] = c_number(id);
  e["description"] = description;
  e["group_id"] = c_number(group);
  e["level"] = c_number(level);
  e["action"] = c_text(ACTIONS[action]);
  e["funcname"] = c_texts({functions.begin(), functions.end()});
  e["detection"] = detection;
  e["check_buf"] = buf.printed();
  e["file_op_name"] = op_name.printed();
  e["file_op_content"] = op_content.printed();
  e["script_ext"] = script_ext.printed();
  e["check_ext"] = check_ext;
  e["check_fp"] = c_text(skip_fp ? "no" : "1");
  e["check_block"] = c_text(block_mode == 1 ? "yes" : "no");
  e["check_block_excl"] = c_text(block_mode == 2 ? "yes" : "no");
  e["check_mail"] = c_number(mail);
  e["target"] = c_texts(targets);
  e["danger_files"] = has_danger ? c_texts(danger) : c_null();
  e["check_fp_list"] = has_fp_list ? c_fp_lists(fp_lists) : c_null();
  std::vector<std::string> not_compiled;
  if (!detection_compiles) not_compiled.push_back("detection");
  for (const auto &[name, m] :
       {std::pair{"check_buf", &buf}, std::pair{"file_op_name", &op_name}, std::pair{"file_op_content", &op_content}})
    if (m->kind == 2 && !compiles(m->text)) not_compiled.push_back(name);
  if (script_ext.kind == 2 && !compiles(script_ext.text)) not_compiled.push_back("script_ext");
  if (!not_compiled.empty()) e["not_compiled"] = c_texts(not_compiled);
  return e;
}

void expect_rules(const std::vector<const Fields *> &sources, const Tree &printed, const RulesSource &src,
                  const fs::path &dir, const std::string &where) {
  ASSERT_EQ(printed.items.size(), sources.size()) << where;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const Tree &rule = printed.items[i];
    const auto expected = expected_rule(*sources[i], src, dir);
    std::set<std::string> keys(rule.keys.begin(), rule.keys.end());
    for (const auto &[key, value] : expected) {
      SCOPED_TRACE(where + ", rule " + std::to_string(i + 1) + ", " + key);
      ASSERT_TRUE(keys.erase(key)) << "not printed";
      const Tree &field = rule.at(key);
      EXPECT_EQ(key == "check_fp_list" ? printed_fp_lists(field) : canon(field), value);
    }
    EXPECT_TRUE(keys.empty()) << where << ": printed more than the reader reads: " << *keys.begin();
  }
}

// What vesk-inspect prints, as YAML and as JSON, read back; both must read the same.
Tree printed(const fs::path &dir, const std::string &file) {
  const vesk_test::RunResult yaml = inspect_test::inspect(dir, {file});
  const vesk_test::RunResult json = inspect_test::inspect(dir, {"--format", "json", file});
  EXPECT_EQ(yaml.status, 0) << yaml.err;
  EXPECT_EQ(json.status, 0) << json.err;
  const Tree from_yaml = inspect_test::read_document(yaml.out);
  EXPECT_EQ(canon(from_yaml), canon(inspect_test::read_document(json.out))) << file;
  return from_yaml;
}

struct Fixture {
  const char *dir;           // under the source tree
  const char *script_rules;  // the per-script rules file beside rules.yaml, or null
  bool has_storage = true;   // rules.yaml builds a storage
};

class RoundTrip : public ::testing::TestWithParam<Fixture> {};

TEST_P(RoundTrip, EveryRuleAsTheReaderReadsIt) {
  const Fixture &f = GetParam();
  vesk_test::TempDir work;
  inspect_test::copy_sources(fs::path(VESK_SOURCE_DIR) / f.dir, work.path);

  if (f.has_storage) {
    inspect_test::make_storage(work.path, {"mkbin"});
    const RulesSource src = read_sources(work / "rules.yaml");
    std::vector<const Fields *> all;
    for (const Fields &r : src.rules) all.push_back(&r);
    const Tree doc = printed(work.path, ".rules");
    expect_rules(all, doc.at("rules"), src, work.path, std::string(f.dir) + "/.rules");
  }

  if (f.script_rules) {
    inspect_test::make_storage(work.path, {"mksbins", f.script_rules});
    const RulesSource src = read_sources(work / f.script_rules);
    // Each script's rules, in file order; a rule's last non-empty "script" decides.
    std::map<std::string, std::vector<const Fields *>> by_script;
    for (const Fields &r : src.rules) {
      std::string script;
      for (const auto &[key, value] : r)
        if (key == "script" && !value.empty()) script = value;
      if (!script.empty()) by_script[script].push_back(&r);
    }
    const Tree list = printed(work.path, "autorules.slist");
    ASSERT_EQ(list.at("scripts").items.size(), by_script.size());
    for (const Tree &entry : list.at("scripts").items) {
      const std::string &script = entry.at("script").text;
      ASSERT_TRUE(by_script.count(script)) << script;
      const Tree rules = printed(work.path, entry.at("rule_file").text);
      expect_rules(by_script[script], rules.at("rules"), src, work.path, entry.at("rule_file").text);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SourcesOfTheTree, RoundTrip,
                         ::testing::Values(Fixture{"examples/rules", "script_rules.yaml"},
                                           Fixture{"tests/inspect/fixtures/awkward", "script_rules.yaml"},
                                           Fixture{"tests/verify/sources", nullptr},
                                           Fixture{"tests/e2e/fixture", "script_rules.yaml"},
                                           Fixture{"tests/readers/fixtures/mkbin", nullptr},
                                           Fixture{"tests/web/fixtures", nullptr},
                                           Fixture{"tests/php-ext/fixtures/basic", nullptr},
                                           Fixture{"tests/php-ext/fixtures/start", nullptr},
                                           Fixture{"tests/php-ext/fixtures/per-script", "rules.yaml", false}),
                         [](const ::testing::TestParamInfo<Fixture> &info) {
                           std::string name = info.param.dir;
                           for (char &c : name)
                             if (c == '/' || c == '-') c = '_';
                           return name;
                         });

// Every key a rule source may hold is either printed for every rule or named above as one
// the storage does not keep.
TEST(RoundTrip, EveryRuleKeyIsPrintedOrNamedAsNotKept) {
  vesk_test::TempDir work;
  inspect_test::copy_sources(fs::path(VESK_SOURCE_DIR) / "examples/rules", work.path);
  inspect_test::make_storage(work.path, {"mkbin"});
  const Tree doc = printed(work.path, ".rules");
  const Tree &rule = doc.at("rules").items.at(0);
  for (const YamlFieldName &f : RULE_FIELDS) {
    const bool not_kept = std::find(std::begin(NOT_KEPT), std::end(NOT_KEPT), f.name) != std::end(NOT_KEPT);
    EXPECT_NE(rule.get(f.name) != nullptr, not_kept) << f.name;
  }
}

}  // namespace
