// The self-test of the restored detector rules. It replays the rules section with the
// reader's own keys and compares each value, in the form the reader stores it, with the
// first restored rule of the record's id; danger-file lists are merged through the staging
// list the reader used, once per distinct value, so a check agrees with the build whenever
// the build was right. Samples run as the module runs detections.
#include "detector_checks.h"

#include <pcre.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "builder_helpers.h"
#include "fatal.h"
#include "first_by_key.h"
#include "heap_text.h"
#include "list_checks.h"
#include "rule_patterns.h"
#include "rules_vocabulary.h"
#include "str_map.h"
#include "yaml_scan.h"

namespace {

// The rule keys are the reader's own (RULE_FIELDS). "script" and "check_fp_list" are read by
// the builder but not compared: they have no check in KEY_CHECKS.

using vesk::HeapText;

unsigned long id_of(const Rule *rule) { return static_cast<unsigned long>(rule->id); }

bool same_text(const char *stored, std::string_view expected) { return stored && std::string_view(stored) == expected; }

// A two-character prefix such as "r:" in front of a non-empty text.
bool has_prefix(std::string_view v) { return v.size() > 2 && v[1] == MATCHER_PREFIX_SEPARATOR; }

bool is_yes(std::string_view v) {
  for (std::string_view word : RULE_YES_WORDS)
    if (v == word) return true;
  return false;
}

// The pattern text the reader stores for a regular-expression detection: anchored with a
// "^" unless it already starts with one.
std::string anchored(std::string_view pattern) {
  if (!pattern.empty() && pattern.front() == '^') return std::string(pattern);
  return "^" + std::string(pattern);
}

// Rules are selected by their whole stored id (taken by value: the record is packed).
std::optional<uint64_t> selection_key_of(const Rule *rule) { return static_cast<uint64_t>(rule->id); }

// The id the reader stores for v: its lenient 32-bit number widened with its sign.
uint64_t reader_id_of(const char *v) { return static_cast<uint64_t>(static_cast<int64_t>(vesk_yaml_lenient_int(v))); }

struct DetectorCheck {
  Rule *first;
  void *region;
  Rule *selected = nullptr;  // persists across the ends of records, until the next "id"
  // Of two rules with the same id, the first in list order is the one compared.
  FirstByKey<Rule, uint64_t> by_id{first, selection_key_of};
  // The merged entries of the danger-file lists, by the file names of a value in order.
  std::unordered_map<std::string, std::vector<std::string>> staged_danger_files{};

  void select(const char *v) {
    Rule *match = nullptr;
    if (first) {
      uint64_t number = 0;
      if (parse_ulong(v, &number) != 0) {
        int err = errno;
        vesk_fatal("[0195] Can't convert a %s into unsigned int (Errno:%d, %s)", v, err, std::strerror(err));
      }
      // The reader keeps only 32 bits: an id beyond them (a negative one reads as such a
      // number here) would be stored as another number, so it is refused.
      if (number <= static_cast<uint64_t>(INT32_MAX)) match = by_id.find(reader_id_of(v));
    }
    if (!match) vesk_fatal("[0030] Something wrong with yaml paser. Error with rule id %s", v);
    selected = match;
  }

  void detection(Rule *rule, const YamlToken &token) {
    const char *v = token.text;
    std::string_view text(v);
    if (text.starts_with(DETECTION_PREFIX_REGEX)) {
      if (!same_text(rule->detection, anchored(text.substr(2))))
        vesk_fatal("[0035] Something wrong with yaml paser. Can't find %s", v);
    } else if (text.starts_with(DETECTION_PREFIX_LITERAL)) {
      if (!same_text(rule->detection_str, text.substr(2)))
        vesk_fatal("[00193] Something wrong with yaml paser. Can't find %s", v);
    } else if (text.starts_with(DETECTION_PREFIX_CHAR)) {
      const char expected = text.size() > 2 ? text[2] : '\0';
      if (static_cast<char>(rule->detection_char) != expected)
        vesk_fatal("[0194] Something wrong with yaml paser. Can't find %s", v);
    } else if (!same_text(rule->detection, anchored(text))) {
      vesk_fatal("[0035] Something wrong with yaml paser. Can't find %s", v);
    }
  }

  void check_right(Rule *rule, const YamlToken &token) { sample(rule, token, true); }
  void check_wrong(Rule *rule, const YamlToken &token) { sample(rule, token, false); }

  // check_right (must_match) and check_wrong: only regular-expression detections carry
  // samples; a pattern that failed to compile fails either sample.
  static void sample(Rule *rule, const YamlToken &token, bool must_match) {
    if (rule->detection_kind != DETECTION_REGEX) return;
    bool ok = false;
    if (rule->detection_status >= 0) {
      int result = vesk_run_detection_sample(rule, token.text, static_cast<int>(token.length));
      ok = must_match ? result > 0 : result <= 0;
    }
    if (ok) return;
    if (must_match) vesk_fatal("[0037] Something wrong with yaml paser. Can't find %s", token.text);
    vesk_fatal("[0039] Something wrong with yaml paser. Can't find %s", token.text);
  }

  void check_buf(Rule *rule, const YamlToken &token) { matcher(rule, rule->check_buf, "check_buf", token.text); }
  void file_op_name(Rule *rule, const YamlToken &token) {
    matcher(rule, rule->file_op_name, "file_op_name", token.text);
  }
  void file_op_content(Rule *rule, const YamlToken &token) {
    matcher(rule, rule->file_op_content, "file_op_content", token.text);
  }

  static void matcher(const Rule *rule, const RuleRe &re, const char *name, const char *v) {
    std::string_view text(v);
    if (!has_prefix(text)) {
      if (re.kind != 0)
        vesk_fatal("[0045] Something wrong with yaml paser. Can't find %s %s. For id %lu", name, v, id_of(rule));
      return;
    }
    std::string_view rest = text.substr(2);
    const bool same = re.len == static_cast<int32_t>(rest.size()) && same_text(re.text, rest);
    if (text[0] == MATCHER_REGEX_MARK) {
      if (re.kind != 2 || !same || re.status < 0)
        vesk_fatal("[0043] Something wrong with yaml paser. Can't find %s %s. For id %lu", name, v, id_of(rule));
    } else if (re.kind != 1 || !same) {
      vesk_fatal("[0044] Something wrong with yaml paser. Can't find %s %s. For id %lu", name, v, id_of(rule));
    }
  }

  void funcname(Rule *rule, const YamlToken &token) {
    const char *v = token.text;
    if (!rule->has_functions)
      vesk_fatal("[0062] Something wrong with yaml paser. No functions for string %s for %lu", v, id_of(rule));
    HeapText copy(vesk_inner_strdup(v));
    if (!copy)
      vesk_fatal("[0064] Something wrong with yaml paser. Not enough of memory for string %s for %lu", v, id_of(rule));
    const MapRecord *functions = rule->functions;
    int items = vesk_yaml_split_list(copy.get(), [&](const char *item) {
      if (!functions || !brp_map_get_(region, functions, item))
        vesk_fatal("[0063] Something wrong with yaml paser. Not found function %s for %lu in list %s", item,
                   id_of(rule), v);
    });
    if (items < 0)
      vesk_fatal("[0064] Something wrong with yaml paser. Not enough of memory for string %s for %lu", v, id_of(rule));
  }

  // The reader merges the lists of all items of one value into one set, so they are
  // checked merged as well: an entry of one list may have been dropped for an entry of a
  // later one that covers it. The files are merged once per distinct list of names.
  void danger_files(Rule *rule, const YamlToken &token) {
    HeapText copy(vesk_inner_strdup(token.text));
    if (!copy) return;
    std::vector<std::string> names;
    if (vesk_yaml_split_list(copy.get(), [&](const char *item) {
          std::string name(SUSP_FILES_LIST_PREFIX);
          name += item;
          if (name.size() > SUSP_FILES_LIST_NAME_MAX) name.resize(SUSP_FILES_LIST_NAME_MAX);
          names.push_back(std::move(name));
        }) < 0)
      return;
    if (names.empty()) return;
    if (!rule->has_danger_files)
      vesk_fatal("[0068] Something wrong with yaml paser. Can't find susp group. For %s", token.text);
    std::string key;
    for (const std::string &name : names) {
      key += name;
      key += '\0';
    }
    auto merged = staged_danger_files.find(key);
    if (merged == staged_danger_files.end()) {
      std::vector<const char *> files;
      for (const std::string &name : names) files.push_back(name.c_str());
      merged = staged_danger_files.emplace(std::move(key), staged_file_names(files)).first;
    }
    check_names_rev_ordered_set(merged->second, &rule->danger_files);
  }

  void target(Rule *rule, const YamlToken &token) {
    const char *v = token.text;
    // The reader's own decoding, so the check and the build can never disagree on a word.
    uint32_t bits = 0;
    vesk_yaml_split_list(v, [&](const char *item) { bits |= vesk_rule_target_bit(item); });
    if (bits != rule->target)
      vesk_fatal("[0301] Something wrong with yaml paser. Val %s=%d but restored %d", v, static_cast<int32_t>(bits),
                 static_cast<int32_t>(rule->target));
  }

  void action(Rule *rule, const YamlToken &token) {
    const char *v = token.text;
    const int32_t code = vesk_rule_action_of(v);
    if (code == rule->action) return;
    switch (code) {
      case RULE_ACTION_LOG:
        vesk_fatal("[0058] Something wrong with yaml paser. Incorrect action %s for %lu. Should be LOG", v,
                   id_of(rule));
      case RULE_ACTION_BLOCK:
        vesk_fatal("[0059] Something wrong with yaml paser. Incorrect action %s for %lu. Should be BLOCK", v,
                   id_of(rule));
      case RULE_ACTION_KILL:
        vesk_fatal("[0060] Something wrong with yaml paser. Incorrect action %s for %lu. Should be KILL", v,
                   id_of(rule));
      default:
        vesk_fatal("[0061] Something wrong with yaml paser. Incorrect action %s for %lu. Should be no action", v,
                   id_of(rule));
    }
  }

  void description(Rule *rule, const YamlToken &token) {
    if (!same_text(rule->description, token.text))
      vesk_fatal("[0033] Something wrong with yaml paser. Can't find %s", token.text);
  }

  void check_fp(Rule *rule, const YamlToken &token) {
    if (vesk_yaml_lenient_int(token.text) == 0 && rule->check_fp != 1)
      vesk_fatal("[0041] Something wrong with yaml paser. Can't find check_fp %s. For id %lu", token.text, id_of(rule));
  }

  void check_ext(Rule *rule, const YamlToken &token) {
    const std::string_view text(token.text);
    if (!same_text(rule->check_ext, text))
      vesk_fatal("[0047] Something wrong with yaml paser. Can't find %s", token.text);
    if (rule->check_ext_len != text.size())
      vesk_fatal("[0048] Something wrong with yaml paser. Can't find %s", token.text);
  }

  void script_ext(Rule *rule, const YamlToken &token) {
    const std::string_view text(token.text);
    if (!has_prefix(text)) return;
    if (!same_text(rule->script_ext, text.substr(2)))
      vesk_fatal("[0050] Something wrong with yaml paser. Can't find %s", token.text);
    if (rule->script_ext_len != text.size() - 2)
      vesk_fatal("[0051] Something wrong with yaml paser. Can't find %s", token.text);
  }

  void level(Rule *rule, const YamlToken &token) {
    const char *v = token.text;
    int64_t level = 0;
    if (parse_long(v, &level) != 0) {
      int err = errno;
      vesk_fatal("[0201] Can't convert a %s signed long (Errno:%d, %s)", v, err, std::strerror(err));
    }
    if (level != static_cast<int64_t>(rule->level))
      vesk_fatal("[0053] Something wrong with yaml paser. Can't find %s", v);
  }

  void check_mail(Rule *rule, const YamlToken &token) {
    if (rule->check_mail != vesk_yaml_lenient_int(token.text))
      vesk_fatal("[0055] Something wrong with yaml paser. Can't find %s", token.text);
  }

  void group_id(Rule *rule, const YamlToken &token) {
    const char *v = token.text;
    uint64_t group = 0;
    if (parse_ulong(v, &group) != 0) {
      int err = errno;
      vesk_fatal("[0199] Can't convert a %s into unsigned long (Errno:%d, %s)", v, err, std::strerror(err));
    }
    if (static_cast<uint32_t>(group) != static_cast<uint32_t>(rule->group_id))
      vesk_fatal("[0057] Something wrong with yaml paser. Can't find %s", v);
  }

  void check_block(Rule *rule, const YamlToken &token) {
    if (is_yes(token.text) && rule->block_mode != 1)
      vesk_fatal("[0066] Something wrong with yaml paser. Can't find check_blocked %s. For id %lu", token.text,
                 id_of(rule));
  }

  void check_block_excl(Rule *rule, const YamlToken &token) {
    if (is_yes(token.text) && rule->block_mode != 2)
      vesk_fatal("[0070] Something wrong with yaml paser. Can't find check_blocked_excl %s. For id %lu", token.text,
                 id_of(rule));
  }

  void value(int32_t field, const YamlToken &token);
};

// The compared keys of a rule record: the number of the message a value gets while no rule
// is selected (null: the key is then not compared), and the check of a selected rule.
struct KeyCheck {
  int32_t field;
  const char *no_rule_code;
  void (DetectorCheck::*check)(Rule *rule, const YamlToken &token);
};

constexpr KeyCheck KEY_CHECKS[] = {
    {RULE_FIELD_ACTION, nullptr, &DetectorCheck::action},
    {RULE_FIELD_FUNCNAME, nullptr, &DetectorCheck::funcname},
    {RULE_FIELD_DESCRIPTION, "0031", &DetectorCheck::description},
    {RULE_FIELD_DETECTION, "0034", &DetectorCheck::detection},
    {RULE_FIELD_CHECK_RIGHT, "0036", &DetectorCheck::check_right},
    {RULE_FIELD_CHECK_WRONG, "0038", &DetectorCheck::check_wrong},
    {RULE_FIELD_CHECK_FP, "0040", &DetectorCheck::check_fp},
    {RULE_FIELD_CHECK_BUF, "0042", &DetectorCheck::check_buf},
    {RULE_FIELD_FILE_OP_NAME, "0042", &DetectorCheck::file_op_name},
    {RULE_FIELD_FILE_OP_CONTENT, "0042", &DetectorCheck::file_op_content},
    {RULE_FIELD_CHECK_EXT, "0046", &DetectorCheck::check_ext},
    {RULE_FIELD_SCRIPT_EXT, "0049", &DetectorCheck::script_ext},
    {RULE_FIELD_LEVEL, "0052", &DetectorCheck::level},
    {RULE_FIELD_CHECK_MAIL, "0054", &DetectorCheck::check_mail},
    {RULE_FIELD_GROUP_ID, "0056", &DetectorCheck::group_id},
    {RULE_FIELD_CHECK_BLOCK, "0065", &DetectorCheck::check_block},
    {RULE_FIELD_DANGER_FILES, "0067", &DetectorCheck::danger_files},
    {RULE_FIELD_CHECK_BLOCK_EXCL, "0069", &DetectorCheck::check_block_excl},
    {RULE_FIELD_TARGET, "0300", &DetectorCheck::target},
};

// KEY_CHECKS by field number (a rule field numbered beyond the count of rule keys would not
// compile here).
constexpr auto KEY_CHECK_OF_FIELD = [] {
  std::array<const KeyCheck *, std::size(RULE_FIELDS) + 1> of{};
  for (const KeyCheck &c : KEY_CHECKS) of.at(static_cast<std::size_t>(c.field)) = &c;
  return of;
}();

void DetectorCheck::value(int32_t field, const YamlToken &token) {
  if (field == RULE_FIELD_ID) return select(token.text);
  if (field < 0 || static_cast<std::size_t>(field) >= KEY_CHECK_OF_FIELD.size()) return;
  const KeyCheck *key = KEY_CHECK_OF_FIELD[static_cast<std::size_t>(field)];
  if (!key) return;
  if (selected) return (this->*key->check)(selected, token);
  if (key->no_rule_code)
    vesk_fatal("[%s] Something wrong with yaml paser. Can't find %s", key->no_rule_code, token.text);
}

}  // namespace

int vesk_run_detection_sample(Rule *rule, const char *sample, int length) {
  auto *code = reinterpret_cast<pcre *>(rule->detection_code);
  auto *study = reinterpret_cast<pcre_extra *>(rule->detection_study);
  // The stored study block is the head of the build's study record; under these options
  // the matcher reads only its flags and never follows the study-data pointer inside it.
  pcre_pattern_to_host_byte_order(code, study, nullptr);
  int ovector[30];
  return pcre_exec(code, study, sample, length, 0, PCRE_NO_START_OPTIMIZE | PCRE_ANCHORED, ovector, 30);
}

void test_detectors(const char *file, Rule *first, void *region) {
  DetectorCheck check{first, region};
  vesk_yaml_scan(file, {"[0028] Failed to initialize parser!", "[0029] Failed to open file!"},
                 [&](const YamlToken &token, YamlReaderState &state) {
                   if (vesk_yaml_records(token, state, RULE_RECORDS) == YamlAct::value) check.value(state.field, token);
                 });
}
