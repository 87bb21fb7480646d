// The linter's checks of one rule-source directory. A context collects what the whole
// directory defines (the hooked functions, class codes, groups, the danger-file lists
// already read, the storage room so far), and each file's records are judged against it as
// the readers take them: lenient numbers, repeated keys applied one after the other. The
// room of each rule is kept for the per-script images.
#include "rule_checks.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "builder_helpers.h"
#include "group_records.h"
#include "list_checks.h"
#include "map_record.h"
#include "nearest.h"
#include "patterns.h"
#include "rce_pattern.h"
#include "rule_patterns.h"
#include "rules_vocabulary.h"
#include "storage_room.h"
#include "yaml_scan.h"

namespace fs = std::filesystem;

namespace lint {

namespace {

// ---- values ----------------------------------------------------------------------------

bool is_plain_integer(std::string_view text) {
  // The accepted form is optional leading whitespace, at most one sign, then digits up to the very
  // end: "-7" and "+12" pass, while "12 " with a trailing blank, "0x10" and the empty text fail. A
  // value that fails is still used, in its lenient reading; the result here decides only whether
  // that reading is reported.
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // The start of the digits is remembered so that at least one is demanded: for a lone "-" both i
  // and digits are 1 and the test at the end fails.
  const std::size_t digits = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  return i > digits && i == text.size();
}

// Target words, function names, fp_ids and danger-list names are all cut up here by the reader's
// own splitter. Each item is copied into a string, so callers may keep the items after the
// callback has returned. An empty item is passed on if the splitter delivers one; functions()
// reports such items.
std::vector<std::string> list_items(const std::string &value) {
  std::vector<std::string> items;
  vesk_yaml_split_list(value.c_str(), [&](const char *item) { items.emplace_back(item); });
  return items;
}

// The comparison is exact, case and length included. A spelling outside the word list is no yes,
// and shape() reports it as a bad value instead of taking it for one.
bool is_yes(std::string_view v) {
  for (std::string_view w : RULE_YES_WORDS)
    if (v == w) return true;
  return false;
}

// Only needed as the candidates of a suggestion, so the vector is built anew when an unknown
// target word is reported.
std::vector<std::string_view> target_words() {
  std::vector<std::string_view> words;
  for (const RuleTargetWord &t : RULE_TARGET_WORDS) words.push_back(t.word);
  return words;
}

// A text between single quotes, its control characters written as escapes.
std::string in_quotes(std::string_view text) {
  std::string out = "'";
  // The bytes are taken as unsigned so that those from 0x80 up are not below 0x20 in the test
  // further down: UTF-8 text passes through unchanged, where a signed char would turn it into
  // escapes.
  for (const unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      // An escape takes four characters and the terminator, for instance \x1f, so eight bytes are
      // enough for each value that gets here.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "'";
}

// ---- what the checks of rules know about the whole directory ---------------------------

struct GroupInfo {
  // True once any declaration of the group enables it: rule_groups joins repeated declarations
  // with "or", while pos stays at the first of them.
  bool enabled = false;
  Pos pos;
};

// The fields are filled in stages: function_tables sets the functions, codes and alphabet,
// rule_groups sets the groups, and only then are rules judged. An empty hooked or alphabet means
// there is nothing to judge against, and the checks that need it stay silent. The per-script pass
// works on a copy.
struct Context {
  std::string dir;
  std::string shown_prefix;
  std::set<std::string> preffix_functions;  // under "preffix"
  std::set<std::string> hooked;             // those and the write-loggers: what a module hooks
  // Views into the strings of hooked, used for suggestions. Set nodes do not move, but hooked must
  // not be reassigned or lose entries once this is filled. A copied Context still views the
  // strings of the one it was copied from, which must therefore outlive the copy.
  std::vector<std::string_view> hooked_names;
  // Holds each code that a function's first listing gives, also one that is longer than a
  // character or is '|'. The alphabet leaves those two kinds out. The number of codes here goes
  // into the fixed room at the end.
  std::set<std::string> class_codes;
  HistoryAlphabet alphabet;
  std::map<int32_t, GroupInfo> groups;
  // Danger-file list files already looked at, with what the build keeps of them.
  std::map<std::string, std::optional<ListEntries>> danger_lists;
  // A running total that nearly every check adds to. What one rule needs is gathered in a Room of
  // its own first, because the per-script images need it separately.
  Room room;
};

// The false-positive rules of one file, by fp_id (the first record of an id counts).
struct FpTable {
  // Points at records inside the RulesFile, so that file must stay alive and its record vectors
  // unchanged for as long as the table is used.
  std::map<int32_t, const Record *> by_id;
  // Keyed by the record's address and filled by whichever comes first, a sample in fp_context or
  // fp_detection itself. private_fp_list later takes the block sizes from here without compiling
  // again. The pointers are needed because a StoredPattern cannot be copied.
  std::map<const Record *, std::unique_ptr<StoredPattern>> compiled;
};

// Every rule id met so far, with the file and place of its first use.
using IdUses = std::map<int64_t, std::pair<std::string, Pos>>;

// What decides a rule's verdicts, as its keys set it up.
struct RuleShape {
  bool start_only = false;                // a start-of-request rule of the main file
  int32_t block_mode = 0;                 // 1: check_block, 2: check_block_excl
  // Set in the same branch that sets a non-zero block_mode, so it may be dereferenced whenever
  // block_mode is not 0. After a later "check_block: no" it can still point at the earlier value,
  // with the mode back at 0.
  const FieldValue *block_key = nullptr;  // the value that set the block mode
  bool mail_path = false;                 // check_mail: 1 without a block mode
};

// The keys that have no effect on a rule of each shape.
constexpr int32_t IGNORED_BY_START_ONLY[] = {RULE_FIELD_DETECTION,       RULE_FIELD_FUNCNAME,
                                             RULE_FIELD_CHECK_BUF,       RULE_FIELD_FILE_OP_NAME,
                                             RULE_FIELD_FILE_OP_CONTENT, RULE_FIELD_CHECK_EXT,
                                             RULE_FIELD_DANGER_FILES,    RULE_FIELD_CHECK_MAIL,
                                             RULE_FIELD_CHECK_BLOCK,     RULE_FIELD_CHECK_BLOCK_EXCL};
constexpr int32_t IGNORED_BY_BLOCK_OR_MAIL[] = {RULE_FIELD_CHECK_BUF,       RULE_FIELD_FILE_OP_NAME,
                                                RULE_FIELD_FILE_OP_CONTENT, RULE_FIELD_CHECK_EXT,
                                                RULE_FIELD_SCRIPT_EXT,      RULE_FIELD_TARGET,
                                                RULE_FIELD_CHECK_FP,        RULE_FIELD_CHECK_FP_LIST};
// Added to the list above for the mail path only: the block modes still look at danger_files and
// funcname, so those keys keep their effect there.
constexpr int32_t IGNORED_BY_MAIL[] = {RULE_FIELD_DANGER_FILES, RULE_FIELD_FUNCNAME};

// The parameter conditions, in the order they are checked.
constexpr int32_t MATCHER_FIELDS[] = {RULE_FIELD_CHECK_BUF, RULE_FIELD_FILE_OP_NAME, RULE_FIELD_FILE_OP_CONTENT,
                                      RULE_FIELD_SCRIPT_EXT};

std::string rule_key(int32_t field) { return std::string(field_key(RULE_FIELDS, field)); }

// Judges one file, either the main one or the per-script one. fp_rules must run before rules,
// since check_fp_list is resolved through the FpTable it fills. The per-script mode skips the
// group check, never treats a rule as a start-of-request rule and expects a script key. The object
// holds references only, so the context, the file and the diagnostics must outlive it.
class FileChecks {
 public:
  FileChecks(Context &ctx, const RulesFile &file, bool per_script, Diagnostics &out)
      : ctx_(ctx), f_(file), per_script_(per_script), out_(out) {}

  void fp_rules(FpTable &table);
  // Returns the room of each rule, in file order (for the per-script images).
  std::vector<uint64_t> rules(const FpTable &fps, IdUses &ids);

 private:
  Context &ctx_;
  const RulesFile &f_;
  bool per_script_;
  Diagnostics &out_;

  void error(Pos p, const char *check, const std::string &m) { out_.error(f_.path, p, check, m); }
  void warning(Pos p, const char *check, const std::string &m) { out_.warning(f_.path, p, check, m); }

  // A null value means the key is absent, which is no matter for this check. The number shown
  // comes from the same lenient reader the checks use for the value, so the warning tells exactly
  // what they went on with.
  void lenient(const FieldValue *v, const char *what) {
    if (v != nullptr && !is_plain_integer(v->value.text))
      warning(v->value.pos, "number",
              std::string(what) + " " + in_quotes(v->value.text) + " reads as " +
                  std::to_string(vesk_yaml_lenient_int(v->value.text.c_str())) +
                  " (only the leading digits of a number count)");
  }

  void duplicate_keys(const Record &r) {
    std::map<std::string, int> seen;
    for (const FieldValue &v : r.values) {
      if (v.field == 0) continue;
      // The items of a flow list are values of one key, not the key given twice.
      if (seen.contains(v.key) && seen[v.key] != v.key_pos.line)
        warning(v.key_pos, "duplicate-key",
                in_quotes(v.key) + " is given again in this record (line " + std::to_string(seen[v.key]) +
                    "): both values are applied, and for most keys the later one decides");
      seen.emplace(v.key, v.key_pos.line);
    }
  }

  // One false-positive rule: its context and samples, its fp_id, its detection.
  void fp_rule(const Record &r, FpTable &table);
  const FieldValue *fp_context(const Record &r, FpTable &table, int &filenames);
  void fp_id(const Record &r, FpTable &table);
  void fp_detection(const Record &r, const FieldValue &detection, FpTable &table);

  // One detector rule, in the order its diagnostics come; returns its room.
  uint64_t rule(const Record &r, const FpTable &fps, IdUses &ids, std::map<int64_t, Pos> &ids_here);
  int64_t rule_id(const Record &r, IdUses &ids, std::map<int64_t, Pos> &ids_here);
  uint32_t target(const Record &r);
  void per_script_target(const Record &r, uint32_t target);
  RuleShape shape(const Record &r, uint32_t target);
  void ignored_fields(const Record &r, const RuleShape &shape);
  void detection(const Record &r, Room &room, bool start_only);
  void literal_detection(const Record &r, const FieldValue &d, Room &room);
  void char_detection(const Record &r, const FieldValue &d);
  void regex_detection(const Record &r, const FieldValue &d, Room &room);
  template <class Matches>
  void samples(const Record &r, Matches matches, const char *how, bool checked_by_build);
  int32_t action(const Record &r, int32_t block_mode);
  void id_range(const FieldValue *id, int64_t rule_id, int32_t action);
  void group(const Record &r, Room &room);
  void script(const Record &r);
  void functions(const Record &r, bool start_only, Room &room);
  void matcher(const Record &r, int32_t field, Room &room);
  void check_fp(const Record &r, const FpTable &fps, Room &room);
  bool check_fp_value(const FieldValue *check_fp);
  uint64_t private_fp_list(const FieldValue &list, const FpTable &fps, Room &room);
  void danger_files(const Record &r, bool start_only, Room &room);
  // error_level is true for a rule's own detection, which then can never fire, and false for a
  // false-positive detection, which merely excuses nothing.
  void never_matches_history(const FieldValue &v, const std::string &pattern, const char *what, bool error_level);
};

// ---- false-positive rules ----------------------------------------------------------------

void FileChecks::fp_rules(FpTable &table) {
  // File order matters here: when two records share an fp_id, the one handled first keeps it.
  for (const Record &r : f_.fps) fp_rule(r, table);
}

void FileChecks::fp_rule(const Record &r, FpTable &table) {
  int filenames = 0;
  const FieldValue *detection = fp_context(r, table, filenames);
  // This runs before the early return for a record without detection, so its id is registered all
  // the same. A check_fp_list that names it is then told that the detection is absent, not that
  // the id is unknown.
  fp_id(r, table);
  if (filenames == 0) warning(r.pos, "fp-rule", "an fp_rule without filename applies to no script");
  if (detection == nullptr) {
    warning(r.pos, "fp-rule", "an fp_rule without detection marks nothing as a false positive");
    return;
  }
  fp_detection(r, *detection, table);
}

// The context of a false-positive rule runs from "filename" to "check_wrong": what stands
// outside it does nothing. Checks the order of the keys and the samples inside the context;
// returns the last detection and counts the file names.
const FieldValue *FileChecks::fp_context(const Record &r, FpTable &table, int &filenames) {
  // Two flags track the context: filename opens it, check_wrong closes it, and a new filename
  // opens it again. In the order filename, detection, check_right, check_wrong, check_right, the
  // last sample falls outside and is reported.
  bool in_context = false, ended = false;
  const FieldValue *detection = nullptr;
  for (const FieldValue &v : r.values) {
    switch (v.field) {
      case FP_FIELD_FILENAME:
        in_context = true;
        ended = false;
        ++filenames;
        // Compared with exactly 2 so that the warning comes once for a record, at the second name,
        // however many follow.
        if (filenames == 2)
          warning(v.key_pos, "fp-rule",
                  "a second filename in one fp_rule: the build sizes its file-name set by the number of fp_rule "
                  "records, so one name per record");
        break;
      case FP_FIELD_DETECTION:
        if (!in_context)
          warning(v.key_pos, "fp-order", "detection before filename: no false-positive record is made from it");
        // Kept even when it stands before filename: later samples in the context are still
        // compared with a detection, and the caller still checks and sizes it.
        detection = &v;
        break;
      case FP_FIELD_CHECK_RIGHT:
      case FP_FIELD_CHECK_WRONG:
        if (!in_context || ended) {
          warning(v.key_pos, "fp-order",
                  in_quotes(v.key) +
                      " outside filename .. check_wrong: it is not checked (keep the order filename, "
                      "detection, check_right, check_wrong)");
          break;
        }
        // A sample met before any detection has nothing to be compared with and gives no message
        // here.
        if (detection != nullptr) {
          // The reference is to the record's slot in the table, a null pointer on first touch.
          // Filling it in place lets several samples of one record share a single compile.
          auto &compiled = table.compiled[&r];
          if (!compiled) compiled = std::make_unique<StoredPattern>(detection->value.text);
          const bool right = v.field == FP_FIELD_CHECK_RIGHT;
          // A check_right sample must match and a check_wrong sample must not, so one comparison
          // with "right" covers both. A detection that does not compile is passed over here,
          // because fp_detection reports it once instead of once for each sample.
          if (compiled->compiled() && compiled->matches(v.value.text) != right)
            error(v.value.pos, "sample",
                  in_quotes(v.key) + " " + in_quotes(v.value.text) + (right ? " does not match" : " matches") +
                      " the detection " + in_quotes(detection->value.text) +
                      " (anchored at its start): the build's self-test stops");
        }
        // Set after the sample has been judged, so the first check_wrong still counts as inside. A
        // second one directly after it is already outside.
        if (v.field == FP_FIELD_CHECK_WRONG) ended = true;
        break;
      default:
        break;
    }
  }
  return detection;
}

void FileChecks::fp_id(const Record &r, FpTable &table) {
  const FieldValue *id = r.last(FP_FIELD_ID);
  lenient(id, "fp_id");
  if (id == nullptr) return;
  const int32_t n = vesk_yaml_lenient_int(id->value.text.c_str());
  // When emplace fails, the map still holds the earlier record, and that is the one whose line the
  // message looks up.
  if (!table.by_id.emplace(n, &r).second)
    warning(id->value.pos, "fp-id",
            "fp_id " + std::to_string(n) + " is given to an earlier fp_rule too (line " +
                std::to_string(table.by_id[n]->pos.line) + "): check_fp_list uses that one");
}

void FileChecks::fp_detection(const Record &r, const FieldValue &detection, FpTable &table) {
  const std::string &pattern = detection.value.text;
  // In the main file this is the room of the whole storage. In the per-script pass it is the
  // copied context's own room, so nothing from that file is added to the main storage.
  Room &room = ctx_.room;
  room.add(sizeof(Rule));
  room.text(pattern.size());
  // Only the first byte is looked at, so "Abc" counts as the marker just as "A" does. The record
  // and its text are already counted at this point; compiled blocks are not, as this path ends
  // before them.
  if (!pattern.empty() && pattern[0] == 'A') {
    warning(detection.value.pos, "fp-marker",
            "a detection that begins with 'A' is no pattern: it marks the empty text (the start of a request) "
            "as a false positive, and nothing else");
    return;
  }
  // Taken from the samples' compile if there was one, else compiled now. Either way the entry
  // stays in the table for private_fp_list.
  auto &compiled = table.compiled[&r];
  if (!compiled) compiled = std::make_unique<StoredPattern>(pattern);
  if (!compiled->compiled()) {
    // StoredPattern keeps a status but no reason, so the pattern is compiled once more to get
    // PCRE's message. That plain compile may succeed where the stored one failed, hence the empty
    // fallback.
    const std::optional<CompileError> e = compile_error(pattern);
    error(detection.value.pos, "pattern",
          "the detection does not compile (PCRE: " + (e ? e->reason + " at offset " + std::to_string(e->offset) : "") +
              "): it never matches");
    return;
  }
  room.blocks(compiled->code_size(), compiled->study_size());
  never_matches_history(detection, pattern, "the false-positive detection", false);
}

// ---- detector rules -------------------------------------------------------------------------

std::vector<uint64_t> FileChecks::rules(const FpTable &fps, IdUses &ids) {
  std::vector<uint64_t> rooms;
  // Covers this file alone and makes a repeated id an error. The ids passed in span both files and
  // lead to a warning only.
  std::map<int64_t, Pos> ids_here;
  // Phantom records get no entry in the result. per_script_rules walks the records beside this
  // vector and skips them by the same test, so the two must stay alike or rooms would be charged
  // to the wrong scripts.
  for (const Record &r : f_.rules)
    if (!r.phantom) rooms.push_back(rule(r, fps, ids, ids_here));
  return rooms;
}

uint64_t FileChecks::rule(const Record &r, const FpTable &fps, IdUses &ids, std::map<int64_t, Pos> &ids_here) {
  Room room;
  // Set to zero so that the return value is this rule's bytes and nothing else: callers add up
  // many of these, and whatever a fresh Room begins with must not be counted once per rule.
  room.bytes = 0;
  room.add(sizeof(Rule));
  duplicate_keys(r);
  const int64_t id = rule_id(r, ids, ids_here);
  // The order from here on follows the data: shape needs the target bits, ignored_fields and
  // detection need the shape, and action needs the block mode that shape found.
  const uint32_t target_bits = target(r);
  per_script_target(r, target_bits);
  const RuleShape how = shape(r, target_bits);
  ignored_fields(r, how);
  detection(r, room, how.start_only);
  // action() is evaluated as an argument, so its diagnostics come before those of id_range, which
  // needs both the id and the action code the build stores.
  id_range(r.last(RULE_FIELD_ID), id, action(r, how.block_mode));
  if (!per_script_) group(r, room);
  lenient(r.last(RULE_FIELD_LEVEL), "level");
  script(r);
  functions(r, how.start_only, room);
  for (const int32_t field : MATCHER_FIELDS) matcher(r, field, room);
  // These two texts are only counted, not judged. As with other single-valued keys, the last value
  // given is the one that takes room.
  if (const FieldValue *ext = r.last(RULE_FIELD_CHECK_EXT)) room.text(ext->value.text.size());
  if (const FieldValue *desc = r.last(RULE_FIELD_DESCRIPTION)) room.text(desc->value.text.size());
  check_fp(r, fps, room);
  danger_files(r, how.start_only, room);
  return room.bytes;
}

// The rule's id (0 without one), unique in its file and, as a warning, across the files.
int64_t FileChecks::rule_id(const Record &r, IdUses &ids, std::map<int64_t, Pos> &ids_here) {
  const FieldValue *id = r.last(RULE_FIELD_ID);
  if (id == nullptr) {
    error(r.pos, "id", "a rule without id: its verdicts carry rule id 0, which no expectation or log can tell apart");
    // Returned before either map is touched, so several rules without an id are each reported for
    // that and not also as duplicates of one another.
    return 0;
  }
  lenient(id, "id");
  const int64_t rule_id = vesk_yaml_lenient_int(id->value.text.c_str());
  // The branches are exclusive: a repeat within the file is an error naming the first line, and
  // only an id new to this file is looked up among the other file's. With id 700 twice in one
  // file, the second use gets the error and no cross-file warning.
  if (const auto [at, fresh] = ids_here.emplace(rule_id, id->value.pos); !fresh)
    error(id->value.pos, "duplicate-id",
          "rule id " + std::to_string(rule_id) + " is used by another rule of this file too (line " +
              std::to_string(at->second.line) + "): a verdict cannot tell them apart");
  else if (const auto other = ids.find(rule_id); other != ids.end() && other->second.first != f_.path)
    warning(id->value.pos, "duplicate-id",
            "rule id " + std::to_string(rule_id) + " is also used in " + other->second.first + " (line " +
                std::to_string(other->second.second.line) + ")");
  // The first use stays recorded. As the main file is checked first, a per-script rule that reuses
  // an id is pointed to the main file's line.
  ids.emplace(rule_id, std::make_pair(f_.path, id->value.pos));
  return rule_id;
}

// The target bits the build stores (each "target" value replaces the bits).
uint32_t FileChecks::target(const Record &r) {
  uint32_t target = 0;
  for (const FieldValue *t : r.all(RULE_FIELD_TARGET)) {
    target = 0;
    for (const std::string &item : list_items(t->value.text)) {
      const uint32_t bit = vesk_rule_target_bit(item.c_str());
      // A zero bit is how an unknown word shows. Adding it by "or" changes nothing, so the other
      // words of the same value still count.
      if (bit == 0)
        error(t->value.pos, "target-value",
              "unknown target word " + in_quotes(item) + " is ignored" + did_you_mean(item, target_words()));
      target |= bit;
    }
  }
  return target;
}

// The start of a request is checked with the main storage only.
void FileChecks::per_script_target(const Record &r, uint32_t target) {
  // Past this line at least one target word gave a bit, so the record has a target value and the
  // dereferences below cannot meet a null.
  if (!per_script_ || (target & TARGET_BEFORE_EXECUTION_NEGATIVE) == 0) return;
  // Equality means no other bit is set, so nothing is left for the rule to fire on. With any
  // further target bit the rule can still fire on calls, and the note is only a warning.
  if (target == TARGET_BEFORE_EXECUTION_NEGATIVE)
    error(r.last(RULE_FIELD_TARGET)->value.pos, "never-fires",
          "a per-script rule is tried on calls only, and a target of before_execution_negative alone never holds "
          "there: the rule never fires");
  else
    warning(r.last(RULE_FIELD_TARGET)->value.pos, "start-of-request",
            "before_execution_negative has no effect in a per-script rule (start-of-request checks use the main "
            "storage only)");
}

// The start of a request, the block modes and the mail path decide without most conditions.
RuleShape FileChecks::shape(const Record &r, uint32_t target) {
  RuleShape how;
  how.start_only = !per_script_ && (target & TARGET_BEFORE_EXECUTION_NEGATIVE) != 0;
  // The values are walked in file order, not looked up with last(), because the two block keys
  // override each other: check_block yes followed by check_block_excl yes ends in mode 2, and the
  // reverse order ends in mode 1.
  for (const FieldValue &v : r.values) {
    const std::string &t = v.value.text;
    if (v.field == RULE_FIELD_CHECK_BLOCK) {
      if (!is_yes(t) && t != "no" && t != "false" && t != "0")
        error(v.value.pos, "value",
              "check_block " + in_quotes(t) + " is not yes, true, no, false or 0" +
                  (vesk_yaml_lenient_int(t.c_str()) != 0 ? ": it changes nothing" : ": it reads as no"));
      // This test must come before the one for yes. A word has no leading digits and reads as 0,
      // so "yes" first clears the mode and is then set to 1 below. "no" stays at 0, and "5"
      // changes nothing. It also clears a mode that an earlier check_block_excl had set.
      if (vesk_yaml_lenient_int(t.c_str()) == 0) how.block_mode = 0;
      if (is_yes(t)) {
        how.block_mode = 1;
        how.block_key = &v;
      }
    } else if (v.field == RULE_FIELD_CHECK_BLOCK_EXCL) {
      // Unlike check_block, a "no" here does not clear a mode: after "check_block: yes", a
      // "check_block_excl: no" leaves mode 1 standing.
      if (!is_yes(t) && t != "no" && t != "false")
        error(v.value.pos, "value",
              "check_block_excl " + in_quotes(t) + " is not yes, true, no or false: it changes nothing");
      if (is_yes(t)) {
        how.block_mode = 2;
        how.block_key = &v;
      }
    }
  }
  const FieldValue *mail = r.last(RULE_FIELD_CHECK_MAIL);
  if (mail != nullptr && mail->value.text != "0" && mail->value.text != "1")
    error(mail->value.pos, "value",
          "check_mail " + in_quotes(mail->value.text) + " is not 0 or 1: only 1 has an effect");
  // A block mode takes precedence, so check_mail opens the mail path only when neither block key
  // is in force.
  how.mail_path = how.block_mode == 0 && mail != nullptr && vesk_yaml_lenient_int(mail->value.text.c_str()) == 1;
  if (how.block_mode != 0 && !how.start_only)
    warning(how.block_key->key_pos, "needs-danger-marks",
            std::string(how.block_mode == 2 ? "check_block_excl" : "check_block") +
                " makes the rule fire only when a parameter names a file marked dangerous in the module's "
                "danger-mark directory" +
                (how.block_mode == 2 ? " (or matches the exclude pattern)" : "") +
                "; it does not make the rule block: action: BLOCK does");
  return how;
}

void FileChecks::ignored_fields(const Record &r, const RuleShape &how) {
  std::vector<int32_t> ignored;
  // Collects only the keys the record really has. That makes last() non-null for each of them in
  // the reporting loop, and a key given several times is reported once, at its last place.
  auto ignore = [&](std::span<const int32_t> fields) {
    for (const int32_t field : fields)
      if (r.last(field) != nullptr) ignored.push_back(field);
  };
  // Stays null for an ordinary rule. Nothing is collected in that case either, so the loop at the
  // end does not run and the null is never joined to a message.
  const char *decided_by = nullptr;
  // The start of a request comes first: a rule that is start-only and also has a block key gets
  // one explanation, the one that really decides it.
  if (how.start_only) {
    decided_by =
        "a start-of-request rule (target before_execution_negative) is decided by script_ext, "
        "exclude_files_list and the false-positive rules of the empty text alone";
    ignore(IGNORED_BY_START_ONLY);
  } else if (how.block_mode != 0 || how.mail_path) {
    decided_by = how.block_mode != 0 ? "with check_block or check_block_excl only the detection, funcname, the danger "
                                       "marks and danger_files decide"
                                     : "with check_mail: 1 only the detection and the mail heuristic decide (mail(), "
                                       "or a socket call of fsockopen, pfsockopen, stream_socket_client or "
                                       "socket_connect to port 25, 465 or 587)";
    ignore(IGNORED_BY_BLOCK_OR_MAIL);
    if (how.mail_path) ignore(IGNORED_BY_MAIL);
  }
  for (const int32_t field : ignored)
    warning(r.last(field)->key_pos, "ignored-field", rule_key(field) + " has no effect here: " + decided_by);
}

void FileChecks::never_matches_history(const FieldValue &v, const std::string &pattern, const char *what,
                                       bool error_level) {
  // Without any class code it is unknown what a history text may hold, so no pattern can be
  // judged.
  if (ctx_.alphabet.empty()) return;
  const std::optional<std::string> why = never_matches(pattern, ctx_.alphabet);
  // No reason means "might match", not "does match". A pattern that does not compile gives no
  // reason either, and the callers have reported that case before they get here.
  if (!why) return;
  const std::string message = std::string(what) + " " + in_quotes(pattern) +
                              " can never match a call-history text: " + *why +
                              ", and history texts hold only the class codes and '|' (" + ctx_.alphabet.describe() +
                              "; newest call first, e.g. " + in_quotes(ctx_.alphabet.example()) +
                              "). It is not matched against the call's parameters: "
                              "for those use check_buf, file_op_name or file_op_content";
  if (error_level)
    error(v.value.pos, "never-fires", message);
  else
    warning(v.value.pos, "never-fires", message);
}

void FileChecks::detection(const Record &r, Room &room, bool start_only) {
  const FieldValue *d = r.last(RULE_FIELD_DETECTION);
  // Tested before the null check, so a start-of-request rule without a detection is no error. Its
  // detection, if it has one, is neither checked nor given room.
  if (start_only) return;  // a start-of-request rule is decided without its detection
  if (d == nullptr) {
    error(r.pos, "never-fires", "no detection: a rule without one never matches a call");
    return;
  }
  const std::string_view text(d->value.text);
  // The literal and single-character prefixes are told apart first. What is left, with r: in front
  // or with no prefix at all, is treated as a regular expression.
  if (text.starts_with(DETECTION_PREFIX_LITERAL)) return literal_detection(r, *d, room);
  if (text.starts_with(DETECTION_PREFIX_CHAR)) return char_detection(r, *d);
  regex_detection(r, *d, room);
}

// The rule's samples against its detection, as `matches` decides them.
template <class Matches>
void FileChecks::samples(const Record &r, Matches matches, const char *how, bool checked_by_build) {
  for (const int32_t field : {RULE_FIELD_CHECK_RIGHT, RULE_FIELD_CHECK_WRONG}) {
    const bool right = field == RULE_FIELD_CHECK_RIGHT;
    for (const FieldValue *s : r.all(field)) {
      // One comparison serves both keys: a check_right sample is fine when it matches, a
      // check_wrong sample when it does not.
      if (matches(s->value.text) == right) continue;
      const std::string m = in_quotes(s->key) + " " + in_quotes(s->value.text) +
                            (right ? " does not match" : " matches") + " the detection (" + how + ")";
      // Only the regular-expression path passes true, since the build runs those samples itself
      // and would stop. For s: and c: a wrong sample is found here alone, and so it is a warning.
      if (checked_by_build)
        error(s->value.pos, "sample", m + ": the build's self-test stops");
      else
        warning(s->value.pos, "sample", m + "; the build checks samples of regular expressions only");
    }
  }
}

void FileChecks::literal_detection(const Record &r, const FieldValue &d, Room &room) {
  const std::string &v = d.value.text;
  // Takes off the two characters of the prefix. What remains is both the text counted in the room
  // and the start that a history must have.
  const std::string literal = v.substr(2);
  room.text(literal.size());
  if (literal.empty()) error(d.value.pos, "never-fires", "an empty s: detection never matches");
  // The literal has to alternate a class code and '|'. With the codes e and i, "s:e|i|" passes,
  // while "s:ei" fails at its second character. A literal may stop midway, as in "s:e|i", because
  // it only has to begin the history.
  if (!ctx_.alphabet.empty() && !literal.empty() && !ctx_.alphabet.can_begin(literal))
    error(d.value.pos, "never-fires",
          "detection " + in_quotes(v) +
              " can never match a call-history text: it must be how the history begins, "
              "a class code and '|' per call (" +
              ctx_.alphabet.describe() + "); for the call's parameters use check_buf");
  // Every string starts with the empty string, so the extra test is needed to let an empty literal
  // match no sample, in line with the error given above.
  samples(
      r, [&](const std::string &s) { return s.starts_with(literal) && !literal.empty(); }, "a literal start", false);
}

void FileChecks::char_detection(const Record &r, const FieldValue &d) {
  const std::string &v = d.value.text;
  const std::string_view text(v);
  // The prefix and one character make three, so "c:ei" is longer and only its 'e' is used.
  if (text.size() > 3)
    warning(d.value.pos, "pattern-prefix", "c: takes one character: only " + in_quotes(text.substr(2, 1)) + " counts");
  // "c:" with nothing after it gives a zero character, which the alphabet check below leaves
  // alone.
  const char c = text.size() > 2 ? text[2] : '\0';
  if (!ctx_.alphabet.empty() && c != '\0' && !ctx_.alphabet.holds(static_cast<unsigned char>(c)))
    error(d.value.pos, "never-fires",
          "detection " + in_quotes(v) + " can never match: the first character of a history text is a class code (" +
              ctx_.alphabet.describe() + ")");
  // An empty sample counts as a zero character too. It therefore matches "c:" with nothing behind
  // it and no ordinary c: detection.
  samples(
      r, [&](const std::string &s) { return (s.empty() ? '\0' : s[0]) == c; }, "its first character", false);
}

void FileChecks::regex_detection(const Record &r, const FieldValue &d, Room &room) {
  const std::string &v = d.value.text;
  const std::string_view text(v);
  const bool prefixed = text.starts_with(DETECTION_PREFIX_REGEX);
  const std::string pattern = prefixed ? v.substr(2) : v;
  // Aims at a mistyped prefix: "R:abc" and "x:abc" are reported, though the value is still used
  // whole as a pattern. The lower-case s: and c: cannot reach this point, having been dealt with
  // by detection().
  if (!prefixed && text.size() > 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0])))
    warning(d.value.pos, "pattern-prefix",
            in_quotes(text.substr(0, 2)) +
                " is no prefix (the prefixes are r:, s: and c:, lower case): the whole value "
                "is a regular expression");
  // The pattern is compiled and counted in its anchored form, since its length and blocks are what
  // take room: "abc" becomes "^abc", and "^abc" stays as it is.
  const std::string anchored = !pattern.empty() && pattern[0] == '^' ? pattern : "^" + pattern;
  room.text(anchored.size());
  const StoredPattern compiled(anchored);
  if (!compiled.compiled()) {
    const std::optional<CompileError> e = compile_error(anchored);
    // Brings the offset back to the text as written. If a '^' was put in front, an offset of 3 in
    // the anchored form is shown as 2; if the pattern had its own '^', nothing is taken off. The
    // clamp in the message covers an error at the added character itself.
    const int offset = e ? e->offset - (anchored.size() > pattern.size() ? 1 : 0) : 0;
    error(d.value.pos, "pattern",
          "the detection does not compile (PCRE: " + (e ? e->reason : std::string("unknown")) + " at offset " +
              std::to_string(offset < 0 ? 0 : offset) + "): the rule never matches");
    return;
  }
  room.blocks(compiled.code_size(), compiled.study_size());
  // The pattern is passed without the added anchor, so the message quotes what the rule file says;
  // never_matches takes off a leading '^' by itself.
  never_matches_history(d, pattern, "detection", true);
  samples(
      r, [&](const std::string &s) { return compiled.matches(s); }, "anchored at the start of the text", true);
}

void FileChecks::matcher(const Record &r, int32_t field, Room &room) {
  const FieldValue *v = r.last(field);
  if (v == nullptr) return;
  const std::string name = rule_key(field);
  const std::string &text = v->value.text;
  // At least one character must follow the two of the prefix, so "r:" alone is reported just like
  // a value with no separator. No room is counted for it, as the rule is left without this
  // condition.
  if (text.size() <= 2 || text[1] != MATCHER_PREFIX_SEPARATOR) {
    error(v->value.pos, "pattern-prefix",
          name + " " + in_quotes(text) +
              " is ignored: it needs r: (a regular expression) or s: (a literal "
              "text) in front of a text, so the rule has no " +
              name + " condition");
    return;
  }
  const std::string rest = text.substr(2);
  room.text(rest.size());
  // Any mark other than the regular-expression one is read as a literal, including an unknown
  // letter, which only earns a warning. A literal needs room for its text but no compiled blocks.
  if (text[0] != MATCHER_REGEX_MARK) {
    if (text[0] != MATCHER_LITERAL_MARK)
      warning(v->value.pos, "pattern-prefix",
              in_quotes(text.substr(0, 2)) + " reads as a literal text (write s:, or r: for a regular expression)");
    return;
  }
  // Compiled as written, with no anchor put in front as regex_detection does, so PCRE's offset can
  // be shown without correction.
  const StoredPattern compiled(rest);
  if (!compiled.compiled()) {
    const std::optional<CompileError> e = compile_error(rest);
    // The self-test compares the parameter matchers' compile status; script_ext it does not.
    const bool checked = field != RULE_FIELD_SCRIPT_EXT;
    error(v->value.pos, "pattern",
          name + " does not compile (PCRE: " + (e ? e->reason : std::string("unknown")) + " at offset " +
              std::to_string(e ? e->offset : 0) + (checked ? "): the build's self-test stops" : "): it never matches"));
    return;
  }
  room.blocks(compiled.code_size(), compiled.study_size());
}

// The action code the build stores, and what the verdict does with it.
int32_t FileChecks::action(const Record &r, int32_t block_mode) {
  const FieldValue *action = r.last(RULE_FIELD_ACTION);
  if (action == nullptr) {
    warning(r.pos, "action", "no action: the rule's verdicts only log (write action: LOG, BLOCK or KILL)");
    // A code is returned in this case as well, so that id_range can still judge the rule: an id
    // from 80,000 to 119,999 without an action is reported there.
    return RULE_ACTION_NO_ACTION;
  }
  // The code comes from the build's own reading of the word. Whether the spelling was exact is
  // found separately below, so that the message can say what a wrong spelling turns into.
  const int32_t code = vesk_rule_action_of(action->value.text.c_str());
  bool exact = false;
  // The word list is compared with case and length, so "block" is not exact, whatever code it was
  // read as.
  for (const RuleActionWord &w : RULE_ACTION_WORDS) exact = exact || w.word == action->value.text;
  if (!exact)
    error(action->value.pos, "action-value",
          "action " + in_quotes(action->value.text) +
              " is not LOG, BLOCK or KILL (upper case): the build reads it as '" +
              std::string(RULE_ACTION_NAMES[code]) + "'" +
              (code == RULE_ACTION_NO_ACTION ? ", so the rule never blocks" : ""));
  else if (code == RULE_ACTION_KILL && block_mode != 2)
    warning(action->value.pos, "action-value",
            "KILL gives the verdict of LOG (block level 0): a module refuses a call only for BLOCK (or KILL with "
            "check_block_excl)");
  return code;
}

void FileChecks::id_range(const FieldValue *id, int64_t rule_id, int32_t action) {
  // Without an id, rule_id is only the stand-by value 0, and the record has already been reported.
  if (id == nullptr) return;
  // The two ranges do not overlap, so at most one of these warnings is given. Id 120000 with BLOCK
  // is told that it only logs, id 119999 with LOG that it blocks, and id 80000 with BLOCK gets
  // neither.
  if (rule_id >= 120000 && action == RULE_ACTION_BLOCK)
    warning(id->value.pos, "id-range",
            "ids above 119,999 are internal rules: their verdicts only log, whatever the action");
  if (rule_id >= 80000 && rule_id <= 119999 && action != RULE_ACTION_BLOCK)
    warning(id->value.pos, "id-range", "ids from 80,000 to 119,999 always block, whatever the action");
}

// Every rule of the main file belongs to a declared group.
void FileChecks::group(const Record &r, Room &room) {
  const FieldValue *group = r.last(RULE_FIELD_GROUP_ID);
  if (group == nullptr) {
    error(r.pos, "group", "a rule without group_id stops the build (every rule belongs to a declared group)");
    return;
  }
  lenient(group, "group_id");
  const int32_t g = vesk_yaml_lenient_int(group->value.text.c_str());
  const auto it = ctx_.groups.find(g);
  // Zero is tested before the lookup, because a declared "group_id: 0" would be found in the map.
  // A group_id without leading digits also reads as 0 and ends here. Only a rule whose group is
  // enabled adds room for its link.
  if (g == 0)
    error(group->value.pos, "group", "group_id 0 stops the build");
  else if (it == ctx_.groups.end())
    error(group->value.pos, "group", "group " + std::to_string(g) + " is not declared in rules_group: the build stops");
  else if (!it->second.enabled)
    warning(group->value.pos, "group-disabled",
            "group " + std::to_string(g) + " is not enabled: the rule fires only where a module asks for group " +
                std::to_string(g) + " (vesk-probe --group " + std::to_string(g) + ")");
  else
    room.add(sizeof(GroupRuleLink));
}

// The per-script assignment.
void FileChecks::script(const Record &r) {
  const FieldValue *script = r.last(RULE_FIELD_SCRIPT);
  if (!per_script_ && script != nullptr) {
    warning(script->key_pos, "script",
            "script has no effect in rules.yaml: mkbin builds this rule for every script; per-script rules go in "
            "the file given to mksbins (script_rules.yaml)");
  } else if (per_script_) {
    // The empty text is dealt with first, so the next test looks at the first character of a real
    // name. "*" is accepted as it stands, without a path.
    if (script == nullptr || script->value.text.empty())
      warning(r.pos, "script", "a rule without script is left out of the per-script files");
    else if (script->value.text != "*" && script->value.text[0] != '/')
      warning(script->value.pos, "script",
              "scripts are named by their full path, as the module sees them: " + in_quotes(script->value.text) +
                  " matches only a script of exactly that name");
  }
}

// The functions the rule watches, each hooked by the module.
void FileChecks::functions(const Record &r, bool start_only, Room &room) {
  const std::vector<const FieldValue *> funcnames = r.all(RULE_FIELD_FUNCNAME);
  // Counted before the early return, so a rule that names no functions still accounts for its map
  // record.
  room.add(sizeof(MapRecord));
  if (start_only || funcnames.empty() || ctx_.hooked.empty()) return;
  bool any_hooked = false;
  // Held back until all names are seen, because the severity depends on the whole rule: "sytsem,
  // exec" with exec hooked gives a warning, and "sytsem" alone gives an error, as nothing else can
  // make the rule fire.
  std::vector<std::pair<std::string, Pos>> unhooked;
  std::vector<std::size_t> key_lengths, values;
  std::set<std::string> names;
  for (const FieldValue *f : funcnames) {
    for (const std::string &name : list_items(f->value.text)) {
      // The map's room counts each distinct name once, over all funcname values. A repeated name
      // is still looked up below, so each place it stands in gets its own message.
      if (names.insert(name).second) {
        key_lengths.push_back(name.size());
        values.push_back(4);
      }
      if (name.empty()) {
        warning(f->value.pos, "funcname", "an empty item in funcname (a stray comma)");
        continue;
      }
      if (ctx_.hooked.contains(name))
        any_hooked = true;
      else
        unhooked.emplace_back(name, f->value.pos);
    }
  }
  room.map(key_lengths, values);
  for (const auto &[name, pos] : unhooked) {
    const std::string m = in_quotes(name) + " is not hooked (not under preffix or writeloggers)" +
                          did_you_mean(name, ctx_.hooked_names) + ": no call of it is ever checked";
    if (any_hooked)
      warning(pos, "funcname", m);
    else
      error(pos, "never-fires", m + ", and the rule watches no other function: it never fires");
  }
}

// The false-positive check: check_fp and the rule's private list (check_fp_list).
void FileChecks::check_fp(const Record &r, const FpTable &fps, Room &room) {
  // Settled before the lists are read, since a skipped check makes each check_fp_list of the rule
  // pointless.
  const bool skipped = check_fp_value(r.last(RULE_FIELD_CHECK_FP));
  room.add(0);  // the rule's private file-name set
  uint64_t private_count = 0;
  // All the lists are walked so that a bad id in an earlier one is reported too, although only the
  // last one sets the count.
  for (const FieldValue *list : r.all(RULE_FIELD_CHECK_FP_LIST)) {
    if (skipped)
      warning(list->key_pos, "ignored-field", "check_fp_list has no effect: check_fp skips the false-positive check");
    private_count = private_fp_list(*list, fps, room);  // the last list counts
  }
  room.add(private_count * 8);  // the private lists array
  room.add(0);                  // its file-name set's array (empty without a list)
}

// True when check_fp skips the false-positive check.
bool FileChecks::check_fp_value(const FieldValue *check_fp) {
  if (check_fp == nullptr) return false;
  const std::string &t = check_fp->value.text;
  // These words have no leading digits and read as 0, which switches the check off, the opposite
  // of what they seem to say. That is why they get a message of their own.
  if (t == "yes" || t == "true")
    error(check_fp->value.pos, "value",
          "check_fp " + in_quotes(t) +
              " skips the false-positive check (any value that does not begin with a "
              "non-zero number does): write check_fp: no to skip it, or leave the key out to keep it");
  else if (t != "0" && t != "no" && t != "false" && t != "1")
    error(check_fp->value.pos, "value",
          "check_fp " + in_quotes(t) + " is not 0, no, false or 1" +
              (vesk_yaml_lenient_int(t.c_str()) == 0 ? ": it skips the false-positive check" : ": it changes nothing"));
  // Only the numeric reading decides: "no", "false" and "0" all read as 0 and skip the check, "1"
  // keeps it, and "2x" is reported above but keeps it as well.
  return vesk_yaml_lenient_int(t.c_str()) == 0;
}

// The ids of one check_fp_list, each naming a usable fp_rule; returns how many do.
uint64_t FileChecks::private_fp_list(const FieldValue &list, const FpTable &fps, Room &room) {
  uint64_t count = 0;
  // Two records for the same script share one name in the set, so its text is counted once, while
  // each record brings its own Rule and detection text.
  std::set<std::string> files;
  for (const std::string &item : list_items(list.value.text)) {
    const int32_t n = vesk_yaml_lenient_int(item.c_str());
    const auto fp = fps.by_id.find(n);
    if (n < 1) {
      error(list.value.pos, "fp-id",
            "check_fp_list item " + in_quotes(item) + " is no fp_id (1 or more): the build stops");
      continue;
    }
    if (fp == fps.by_id.end()) {
      error(list.value.pos, "fp-id",
            "check_fp_list names fp_id " + std::to_string(n) + ", which no fp_rule " +
                (per_script_ ? "of this file " : "") + "has: the build stops");
      continue;
    }
    ++count;
    const Record *record = fp->second;
    const FieldValue *file = record->last(FP_FIELD_FILENAME);
    const FieldValue *det = record->last(FP_FIELD_DETECTION);
    if (file == nullptr || det == nullptr) {
      error(list.value.pos, "fp-id",
            "fp_rule " + std::to_string(n) + " has no " + (file == nullptr ? "filename" : "detection") +
                ": the build stops");
      continue;
    }
    if (files.insert(file->value.text).second) room.text(file->value.text.size());
    room.add(sizeof(Rule));
    room.text(det->value.text.size());
    // Looked up with find because an entry need not exist: a detection that is the 'A' marker is
    // not compiled by fp_detection. In that case only the record and its text are counted.
    if (const auto c = fps.compiled.find(record); c != fps.compiled.end() && c->second->compiled())
      room.blocks(c->second->code_size(), c->second->study_size());
  }
  return count;
}

// The danger-file lists a rule names, each read once per directory.
void FileChecks::danger_files(const Record &r, bool start_only, Room &room) {
  // Reset for each danger_files value, so after the loop it holds the entries of the last value
  // only.
  uint64_t danger_entries = 0;
  for (const FieldValue *df : r.all(RULE_FIELD_DANGER_FILES)) {
    std::size_t present = 0;
    std::vector<std::string> missing;
    danger_entries = 0;
    for (const std::string &item : list_items(df->value.text)) {
      const std::string name = SUSP_FILES_LIST_PREFIX + item;
      // The name is entered before the file is looked at, with no value yet. A file that does not
      // exist thus stays remembered as absent, and a list named by ten rules is read, and its own
      // diagnostics given, once.
      auto [it, fresh] = ctx_.danger_lists.try_emplace(name);
      if (fresh) {
        std::error_code ec;
        const fs::path path = fs::path(ctx_.dir) / name;
        if (fs::is_regular_file(path, ec))
          it->second = check_file_name_list(ListFile{path.string(), ctx_.shown_prefix + name}, out_);
      }
      // A list that is there but keeps no entry is as useless to the rule as an absent one. Since
      // the test reads the cached result, each rule that names such a list gets its own message.
      if (!it->second || it->second->texts.empty()) {
        missing.push_back(name);
        continue;
      }
      ++present;
      for (const std::string &e : it->second->texts) room.text(e.size());
      danger_entries += it->second->texts.size();
    }
    // Reported after all items are known, because one usable list is enough for the rule to fire.
    // If one of two lists is absent that is a warning; if it was the only one it is an error,
    // except for a start-of-request rule, which does not use the lists.
    for (const std::string &name : missing) {
      const std::string m = name + " is missing or empty";
      if (present == 0 && !start_only)
        error(df->value.pos, "never-fires",
              m + ": the rule's danger-file list is empty, so no parameter can end with an entry of it and the rule "
                  "never fires");
      else
        warning(df->value.pos, "danger-files", m + ": it adds nothing to the rule's danger-file list");
    }
  }
  room.add(danger_entries * 8);
}

// ---- the tables of functions, the rule groups ------------------------------------------------

using FirstListings = std::map<std::string, const Listing *>;

// The functions under "preffix" and their class codes; returns the first listing of each
// function, the one the build keeps.
FirstListings class_codes(Context &ctx, const RulesFile &f, Diagnostics &out) {
  FirstListings first;
  for (const Listing &l : f.preffix) {
    if (l.key.size() != 1)
      out.error(f.path, l.key_pos, "class-code",
                "class code " + in_quotes(l.key) +
                    " is not one character: every function under it gets a code that "
                    "starts with '" +
                    l.key + "' and the rest of the code is overwritten");
    else if (l.key == "|")
      out.error(f.path, l.key_pos, "class-code",
                "'|' separates the entries of a history text: it cannot be a class code");
    // The map points at listings inside the file, which must outlive it. emplace keeps the first
    // listing, so the warnings below can compare the later class code with the one that stays.
    const auto [it, fresh] = first.emplace(l.name, &l);
    if (!fresh && it->second->key == l.key)
      out.warning(f.path, l.pos, "duplicate-function",
                  in_quotes(l.name) + " is listed again under " + in_quotes(l.key) + " (line " +
                      std::to_string(it->second->pos.line) + ")");
    else if (!fresh)
      out.warning(f.path, l.pos, "duplicate-function",
                  in_quotes(l.name) + " is listed again, under " + in_quotes(l.key) +
                      ": it keeps its first class code " + in_quotes(it->second->key) + " (line " +
                      std::to_string(it->second->pos.line) + ")");
    // Only a first listing feeds the tables. A code whose functions were all listed earlier under
    // other codes therefore adds neither a class code nor a letter to the alphabet.
    if (fresh) {
      ctx.class_codes.insert(l.key);
      ctx.preffix_functions.insert(l.name);
      // The alphabet takes single characters only, and not the separator, so detections are judged
      // against codes that can really stand at a call's place in a history.
      if (l.key.size() == 1 && l.key != "|") ctx.alphabet.add_code(l.key[0]);
    }
  }
  return first;
}

// The functions under "groups"; returns the first listing of each.
FirstListings function_groups(const RulesFile &f, Diagnostics &out) {
  FirstListings grouped;
  for (const Listing &l : f.function_groups) {
    const auto [it, fresh] = grouped.emplace(l.name, &l);
    // Silent when the group is the same, since the repeat changes nothing; class_codes, by
    // contrast, reports repeats under the same code too.
    if (!fresh && it->second->key != l.key)
      out.warning(f.path, l.pos, "duplicate-function",
                  in_quotes(l.name) + " is listed again, under group " + in_quotes(l.key) + ": it stays in " +
                      in_quotes(it->second->key) + " (line " + std::to_string(it->second->pos.line) + ")");
  }
  return grouped;
}

void required_functions(const Context &ctx, const RulesFile &f, Diagnostics &out) {
  std::string missing, required;
  for (const char *name : REQUIRED_FUNCTIONS) {
    // Both lists are built in one pass: the message names what is absent and then the whole set.
    required += (required.empty() ? "" : ", ") + std::string(name);
    if (!ctx.preffix_functions.contains(name)) missing += (missing.empty() ? "" : ", ") + std::string(name);
  }
  // Reported only for a file whose complete flag is set. The place is the top of the file, as
  // something that is not there has no line of its own.
  if (!missing.empty() && f.complete)
    out.error(f.path, Pos{1, 1}, "required-function",
              "preffix does not list " + missing + ": the build's self-test refuses a storage without any of " +
                  required);
}

// "danger" and "signs", which the build reads beside the tables.
void danger_and_signs(const Context &ctx, const RulesFile &f, Diagnostics &out) {
  for (const Value &d : f.danger)
    if (!ctx.preffix_functions.contains(d.text))
      out.warning(f.path, d.pos, "not-hooked", in_quotes(d.text) + " under danger is ignored: it is not under preffix");
  if (f.signs) {
    int64_t n = 0;
    // A non-zero result means the text did not parse. This is the strict reader, not the lenient
    // one used for ids, so trailing text is not quietly dropped.
    if (parse_long(f.signs->text.c_str(), &n) != 0)
      out.error(f.path, f.signs->pos, "number",
                "signs " + in_quotes(f.signs->text) +
                    " is not a number (decimal, 0x hexadecimal or 0 octal): the build stops");
  }
}

// A region map of the listed functions, each value its listing's key and `extra` bytes.
void add_listing_room(Room &room, const FirstListings &listings, std::size_t extra) {
  // A value's size is the key's length plus extra. With extra 3 a one-character class code makes 4
  // bytes; with extra 1 a group key of five characters makes 6.
  std::vector<std::size_t> keys, values;
  for (const auto &[name, listing] : listings) {
    keys.push_back(name.size());
    values.push_back(listing->key.size() + extra);
  }
  room.map(keys, values);
}

// The write-loggers' map (a 4-byte value per distinct name).
void add_writelogger_room(Room &room, const std::vector<Value> &writeloggers) {
  std::vector<std::size_t> keys, values;
  std::set<std::string> loggers;
  for (const Value &w : writeloggers)
    if (loggers.insert(w.text).second) {
      keys.push_back(w.text.size());
      values.push_back(4);
    }
  room.map(keys, values);
}

void function_tables(Context &ctx, const RulesFile &f, Diagnostics &out) {
  // Must come first: required_functions and danger_and_signs look names up in the
  // preffix_functions set that this call fills, and hooked is built from the same set.
  const FirstListings first = class_codes(ctx, f, out);
  const FirstListings grouped = function_groups(f, out);
  required_functions(ctx, f, out);
  danger_and_signs(ctx, f, out);
  // What a module hooks: the functions under preffix and the write-loggers.
  ctx.hooked = ctx.preffix_functions;
  // Write-loggers count as hooked for funcname, but they stay out of preffix_functions, so the
  // parameter list and the danger entries are still judged against preffix alone.
  for (const Value &w : f.writeloggers) ctx.hooked.insert(w.text);
  for (const std::string &name : ctx.hooked) ctx.hooked_names.push_back(name);
  // The tables' room: the function codes, the groups of functions, the write-loggers.
  add_listing_room(ctx.room, first, 3);
  add_listing_room(ctx.room, grouped, 1);
  add_writelogger_room(ctx.room, f.writeloggers);
}

void rule_groups(Context &ctx, const RulesFile &f, Diagnostics &out) {
  for (const Record &g : f.groups) {
    const FieldValue *id = g.last(GROUP_FIELD_GROUP_ID);
    const FieldValue *app = g.last(GROUP_FIELD_APP_NAME_ID);
    if (id == nullptr) {
      out.warning(f.path, g.pos, "group", "a group without group_id has id 0, which no rule can name");
      // Such a group is not entered in the map and takes no room in the estimate.
      continue;
    }
    if (!is_plain_integer(id->value.text))
      out.warning(f.path, id->value.pos, "number",
                  "group_id " + in_quotes(id->value.text) + " reads as " +
                      std::to_string(vesk_yaml_lenient_int(id->value.text.c_str())));
    for (const FieldValue *e : g.all(GROUP_FIELD_ENABLED))
      if (e->value.text != GROUP_ENABLED_WORD && e->value.text != "no")
        out.error(f.path, e->value.pos, "enabled-value",
                  "enabled " + in_quotes(e->value.text) + " does not enable the group: only the exact word yes does");
    if (app != nullptr) {
      uint64_t n = 0;
      if (parse_ulong(app->value.text.c_str(), &n) != 0)
        out.error(f.path, app->value.pos, "number",
                  "app_name_id " + in_quotes(app->value.text) +
                      " is not a number (decimal, 0x hexadecimal or 0 octal): "
                      "the build stops");
    }
    const int32_t n = vesk_yaml_lenient_int(id->value.text.c_str());
    bool on = false;
    // One "yes" among repeated enabled keys is enough, in whatever order they stand: yes followed
    // by no still gives an enabled group.
    for (const FieldValue *e : g.all(GROUP_FIELD_ENABLED)) on = on || e->value.text == GROUP_ENABLED_WORD;
    const auto [it, fresh] = ctx.groups.emplace(n, GroupInfo{on, g.pos});
    if (!fresh) {
      out.warning(f.path, id->value.pos, "group",
                  "group " + std::to_string(n) + " is declared again (line " + std::to_string(it->second.pos.line) +
                      "): its rules are linked into both");
      // The entry of the first declaration is kept for its place, but a later one can switch the
      // group on, so a rule is called disabled only when no declaration enables its group.
      it->second.enabled = it->second.enabled || on;
    }
    // Counted for each declaration, repeated ones too, because each becomes a detector of its own.
    ctx.room.add(sizeof(GroupDetector));
    if (const FieldValue *name = g.last(GROUP_FIELD_GROUP_NAME)) ctx.room.text(name->value.text.size());
  }
}

// ---- the whole directory ----------------------------------------------------------------

// The main file's false-positive rules, their global index and its detector rules.
void main_rules(Context &ctx, const RulesFile &main, IdUses &ids, Diagnostics &out) {
  FpTable fps;
  FileChecks checks(ctx, main, false, out);
  // Fills the table that checks.rules() reads below; the other way round, each check_fp_list id
  // would look unknown.
  checks.fp_rules(fps);
  // The global false-positive index: its file-name set, its lists array.
  std::set<std::string> files;
  for (const Record &r : main.fps)
    if (const FieldValue *f = r.last(FP_FIELD_FILENAME)) files.insert(f->value.text);
  // The file-name set is sized by the number of fp_rule records, not of distinct names, and the
  // lists array likewise, at 8 bytes a record each: ten records add 160 bytes before any text. The
  // names themselves are counted once each.
  ctx.room.add(main.fps.size() * 8);
  ctx.room.add(main.fps.size() * 8);
  for (const std::string &f : files) ctx.room.text(f.size());
  for (const uint64_t r : checks.rules(fps, ids)) ctx.room.bytes += r;
}

// The per-script file, with the main file's functions, groups and list files; each
// script's image must fit a sizing region. Returns the room of the largest image.
uint64_t per_script_rules(const Context &ctx, const RulesFile &file, IdUses &ids, Diagnostics &out) {
  // A copy, so that the main storage's total stays untouched. It carries over the danger-file
  // lists already read, so their diagnostics are not given a second time.
  Context script_ctx = ctx;
  script_ctx.room = Room{};
  FpTable fps;
  FileChecks checks(script_ctx, file, true, out);
  checks.fp_rules(fps);
  const std::vector<uint64_t> rooms = checks.rules(fps, ids);
  std::map<std::string, uint64_t> by_script;
  // Index into rooms, which has one entry for each record that is not a phantom. It has to advance
  // for a rule without script as well, though that rule's bytes go to no image.
  std::size_t i = 0;
  for (const Record &r : file.rules) {
    if (r.phantom) continue;
    const FieldValue *s = r.last(RULE_FIELD_SCRIPT);
    // Scripts are told apart by the exact text, so the rules of one script add up wherever they
    // stand in the file, and "*" is summed under its own name.
    if (s != nullptr && !s->value.text.empty()) by_script[s->value.text] += rooms[i];
    ++i;
  }
  uint64_t largest = 0;
  for (const auto &[script, bytes] : by_script) {
    // Each image also carries a fixed part besides its rules, so even a script with a single small
    // rule needs more than that rule's bytes.
    const uint64_t total = bytes + BRP_FIRST_PAYLOAD + 8 + BRP_CHUNK_HEADER_SIZE;
    largest = std::max(largest, total);
    if (total > SIZING_REGION_SIZE)
      out.error(file.path, Pos{1, 1}, "storage-size",
                "the rules of script " + in_quotes(script) + " need about " + size_words(total) + ", more than the " +
                    size_words(SIZING_REGION_SIZE) + " an image can hold: mksbins stops");
  }
  return largest;
}

// The list files of the directory, and the room of what the build keeps of them.
void list_files(Context &ctx, const RuleSources &sources, Diagnostics &out) {
  const auto list = [&](const char *name) {
    return ListFile{(fs::path(sources.dir) / name).string(), sources.shown_prefix + name};
  };
  const ListEntries urls = check_black_urls_list(list(BLACK_URLS_LIST), out);
  // Given preffix_functions and not hooked, because only functions under preffix can take flags
  // from this list; a write-logger named there is reported as ignored.
  check_params_pattern_list(list(PARAMS_PATTERN_LIST), ctx.preffix_functions, out);
  const ListEntries rce = check_rce_patterns_list(list(RCE_PATTERNS_LIST), out);
  const ListEntries exclude = check_file_name_list(list(EXCLUDE_FILES_LIST), out);

  Room &room = ctx.room;
  std::vector<std::size_t> keys, values;
  for (const std::string &u : urls.texts) {
    keys.push_back(u.size());
    values.push_back(4);
  }
  room.map(keys, values);
  for (const std::string &p : rce.texts) {
    room.add(sizeof(RcePattern));
    room.text(p.size());
  }
  // The patterns' texts were counted above; this adds their compiled blocks, with one chunk header
  // for each. A pattern with study data counts as two blocks, one without as a single block.
  room.bytes += rce.compiled_bytes + rce.blocks * BRP_CHUNK_HEADER_SIZE;
  room.set(exclude.texts);
}

void storage_size(uint64_t bytes, const std::string &path, Diagnostics &out) {
  const auto mib = size_words;
  // A storage of exactly the region's size still fits and gets only the warning below, which
  // starts above nine tenths. Dividing before multiplying keeps the intermediate value under the
  // region's size.
  if (bytes > SIZING_REGION_SIZE)
    out.error(path, Pos{1, 1}, "storage-size",
              "the storage needs about " + mib(bytes) + ", more than the " + mib(SIZING_REGION_SIZE) +
                  " a build can hold (its sizing region): make-storage stops ([0027] or a like message); use fewer "
                  "or shorter rules, or move some into per-script files");
  else if (bytes > SIZING_REGION_SIZE / 10 * 9)
    out.warning(path, Pos{1, 1}, "storage-size",
                "the storage needs about " + mib(bytes) + " of the " + mib(SIZING_REGION_SIZE) + " a build can hold");
}

}  // namespace

CheckSummary check_rule_sources(const RuleSources &sources, Diagnostics &out) {
  Context ctx;
  ctx.dir = sources.dir;
  ctx.shown_prefix = sources.shown_prefix;
  // The order of these calls matters: the functions, alphabet and groups must be known before any
  // rule is judged, and the main rules run before the per-script ones, which compare their ids
  // with them and reuse the danger lists already read.
  function_tables(ctx, sources.main, out);
  rule_groups(ctx, sources.main, out);
  // Shared by both files, so that an id used in the main file and again in a per-script rule is
  // noticed.
  IdUses ids;
  main_rules(ctx, sources.main, ids, out);
  CheckSummary summary;
  // Skipped when there is no per-script file, which leaves largest_script_bytes at its initial
  // value.
  if (sources.per_script) summary.largest_script_bytes = per_script_rules(ctx, *sources.per_script, ids, out);
  list_files(ctx, sources, out);
  // Added last, once all the class codes are known, and before the total is copied to the summary
  // and compared with the limit.
  add_fixed_room(ctx.room, ctx.class_codes.size());
  summary.storage_bytes = ctx.room.bytes;
  storage_size(ctx.room.bytes, sources.main.path, out);
  return summary;
}

}  // namespace lint
