#pragma once
// The token discipline shared by every reader of "rules.yaml".
//
// No reader builds a document tree. Each one runs over every token of the file, from the
// first to the end of the stream, and reacts only to the tokens of its own section. This
// header holds the one scan loop that all of them use, the reader state, one helper per
// section-tracking style, the comma-list splitter and the lenient integer reader. A reader
// supplies only what it does per token:
//
//   YamlReaderState is owned by the loop and handed to the handler on every token.
//   The loop itself keeps only the key flag (set by YAML_KEY_TOKEN, cleared by
//   YAML_VALUE_TOKEN); everything else in the state belongs to the style helper that the
//   reader calls from its handler:
//
//     vesk_yaml_scan(path, {"[0009] Failed to initialize parser!", "[0010] Failed to open file!"},
//                    [&](const YamlToken &t, YamlReaderState &s) {
//                      switch (vesk_yaml_records(t, s, RULE_RECORDS)) {
//                        case YamlAct::open_record: ...; break;
//                        case YamlAct::value: apply(s.field, t.text); break;
//                        default: break;
//                      }
//                    });
//
// Every failure of the loop is fatal (message + line feed on standard error, status 255):
// the init message when the parser does not initialise, the open message when the file
// does not open (the parser is checked first), and "[0204] ..." naming the file, line and
// column when the scanner meets malformed YAML. The scanner never yields the stream end
// after an error, so stopping there is what keeps a broken file from looping forever or
// from leaving a silently partial table.
//
// The loop scans the file once into a token array (kind, scalar text and length) and hands
// the tokens out from there. A command that runs many readers over one file holds its
// array (vesk_yaml_hold): while it is held, every scan of that path replays the array
// instead of reading the file, and a scanner error is reported by whichever reader reaches
// it, at the token where it stood, as if that reader had scanned the file itself. The held
// arrays are the only process-wide state of the loop; a held array is inherited by a forked
// child, so a file held before the fork is scanned once for both processes.
#include <yaml.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "rules_vocabulary.h"

// The reader state of one scan; all zero when the scan starts.
struct YamlReaderState {
  int32_t key;      // the next scalar is a mapping key (maintained by the loop)
  int32_t section;  // inside the reader's own top-level section
  int32_t record;   // inside one record of the section
  int32_t field;    // field that the next value scalar fills; 0 = none; survives values
  int32_t depth;    // nesting depth inside the section (depth-tracked style only)
};

// The pair of fatal messages that each reader has for its own failures to start.
struct YamlScanMessages {
  const char *init_failed;  // the parser does not initialise, e.g. "[0009] Failed to initialize parser!"
  const char *open_failed;  // the file does not open, e.g. "[0010] Failed to open file!"
};

// One token as a reader sees it: its kind and, for a scalar, its text (quoting and escapes
// already resolved; zero-terminated) and whether it stands in key position.
struct YamlToken {
  yaml_token_type_t type;
  const char *text;    // scalar text, null for every other kind
  std::size_t length;  // scalar length in bytes (a scalar may hold a zero byte)
  bool is_key;         // scalar met while the key flag was set

  bool is_scalar() const { return type == YAML_SCALAR_TOKEN; }
  bool is_key_scalar() const { return type == YAML_SCALAR_TOKEN && is_key; }
  bool is_value_scalar() const { return type == YAML_SCALAR_TOKEN && !is_key; }
  // Exact, case-sensitive comparison of the scalar text (as a C string, like every key
  // comparison of the readers: the text ends at its first zero byte). The word holds no
  // zero byte; the scalar's length spares measuring the text.
  bool text_is(std::string_view word) const {
    return text && word.size() <= length && std::memcmp(text, word.data(), word.size()) == 0 &&
           text[word.size()] == '\0';
  }
};

enum class YamlScanStep { go_on, stop };

using YamlTokenFn = YamlScanStep (*)(const YamlToken &token, YamlReaderState &state, void *context);

// Every token of one scan of a file, in scan order: the kinds, one length per scalar, and
// the scalar texts one after the other, each followed by a zero byte. A scan that the
// scanner broke off ends without YAML_STREAM_END_TOKEN and keeps what it reported.
struct YamlTokenArray {
  std::vector<unsigned char> types;
  std::vector<std::size_t> lengths;
  std::string texts;
  bool broken = false;
  std::string problem;
  unsigned long line = 0;
  unsigned long column = 0;
};

// The scan loop. Scans path (opened in mode "r") unless it is held, zeroes the state and
// calls handler once for every token up to and including YAML_STREAM_END_TOKEN, or until
// the handler returns YamlScanStep::stop (make_signs stops after its one value). The first
// token is always YAML_STREAM_START_TOKEN, handed over once the file has been read: a
// reader that has work to do before its scan (a nested scan of the same file, for
// instance) does it there. A scanner error is reported when the replay reaches the token it
// stands at, so a scan that stops before it succeeds. Returns only after a complete (or
// deliberately stopped) scan; every failure ends the process.
void vesk_yaml_scan(const char *path, const YamlScanMessages &messages, YamlTokenFn handler, void *context);

// The same with any callable taking (const YamlToken &, YamlReaderState &) and returning
// either void (scan to the end) or YamlScanStep. The loop is made for the callable, so
// that a reader's handler and its section helper run without a call per token.
template <class F>
void vesk_yaml_scan(const char *path, const YamlScanMessages &messages, F &&handler);

// Scans path once and keeps its token array until the matching vesk_yaml_release: every
// vesk_yaml_scan of the same path (compared as text) replays it. Holds of one path nest; a
// file that does not open, or a parser that does not initialise, holds nothing, so that
// every reader still reports its own failure to start. The file is not read again while it
// is held: a command holds its rules file for exactly the time it works on one version. A
// handler must not release the path it is replaying.
void vesk_yaml_hold(const char *path);
void vesk_yaml_release(const char *path);

// A hold for the lifetime of the object.
struct YamlHold {
  const char *path;
  explicit YamlHold(const char *p) : path(p) { vesk_yaml_hold(path); }
  ~YamlHold() { vesk_yaml_release(path); }
  YamlHold(const YamlHold &) = delete;
  YamlHold &operator=(const YamlHold &) = delete;
};

// The parts of the loop that it does not make per handler: the tokens of path (the held
// array, or `scanned` filled by a scan of the file; a failure to start ends the process
// with the reader's message), and the end of a broken scan.
const YamlTokenArray &vesk_yaml_tokens_of(const char *path, const YamlScanMessages &messages, YamlTokenArray &scanned);
[[noreturn]] void vesk_yaml_broken_scan(const YamlTokenArray &tokens, const char *path);

template <class F>
void vesk_yaml_scan(const char *path, const YamlScanMessages &messages, F &&handler) {
  YamlTokenArray scanned;
  const YamlTokenArray &tokens = vesk_yaml_tokens_of(path, messages, scanned);
  // The key flag is the loop's, everything else in the state the reader's.
  YamlReaderState state{};
  const char *text = tokens.texts.data();
  const std::size_t *length = tokens.lengths.data();
  for (const unsigned char kind : tokens.types) {
    const auto type = static_cast<yaml_token_type_t>(kind);
    YamlToken view{type, nullptr, 0, false};
    if (type == YAML_KEY_TOKEN) {
      state.key = 1;
    } else if (type == YAML_VALUE_TOKEN) {
      state.key = 0;
    } else if (type == YAML_SCALAR_TOKEN) {
      view.text = text;
      view.length = *length++;
      view.is_key = state.key != 0;
      text += view.length + 1;
    }
    if constexpr (std::is_void_v<std::invoke_result_t<F &, const YamlToken &, YamlReaderState &>>) {
      handler(view, state);
    } else {
      if (handler(view, state) == YamlScanStep::stop) return;
    }
    if (type == YAML_STREAM_END_TOKEN) return;
  }
  // The scanner stopped here: the reader has had every token before the error.
  vesk_yaml_broken_scan(tokens, path);
}

// ---------------------------------------------------------------------------------------
// Section tracking. Each helper applies one token's effect on the state for its style and
// tells the reader what, if anything, it has to do with the token.

enum class YamlAct {
  none,         // nothing for the reader (the state may still have changed)
  record_key,   // the record key was met while the record flag was clear; the flag is now set
  field_key,    // a key scalar inside a record; state.field holds the selected field
  open_record,  // YAML_BLOCK_ENTRY_TOKEN while the section flag is set: open a new record
  section_key,  // depth-tracked: a key scalar inside the section (the entering key included);
                // readers that remember keys take its text (vesk_yaml_remember_key)
  value,        // a value scalar for the reader: in a record with state.field != 0, or
                // inside the section for the section styles
};

// The key names a record reader knows (YamlFieldName) are the tables of rules_vocabulary.h.

// What a key that the reader does not know does to the field selector inside a record.
enum class YamlUnknownKey {
  no_field,    // selects field 0: its value is ignored (the detector readers)
  keep_field,  // leaves the selector as it was: its value goes to the field selected before
};

// Field number of name in fields, or -1 when the reader does not know it.
inline int32_t vesk_yaml_field_of(std::span<const YamlFieldName> fields, const char *name);

// The style of a section with records: what opens and closes the section, what starts a
// record, the record's keys and what a key the reader does not know does. Three styles are
// in use:
//   sticky (the rules): section_key sets the section flag and nothing clears it;
//   closed by another key (the rule groups): section_key sets the flag, closing_key clears it;
//   records only (the false-positive rules): no section key and no section flag; the
//   record key starts a record wherever it stands.
struct YamlRecordStyle {
  std::optional<std::string_view> section_key;  // none: records only
  std::optional<std::string_view> closing_key;  // none: nothing closes the section
  std::string_view record_key;
  std::span<const YamlFieldName> fields;
  YamlUnknownKey unknown;
};

// The record sections of "rules.yaml", as the readers of the builder and the linter track them.
inline constexpr YamlRecordStyle RULE_RECORDS{SECTION_RULES, std::nullopt, RECORD_RULE, RULE_FIELDS,
                                              YamlUnknownKey::no_field};
inline constexpr YamlRecordStyle GROUP_RECORDS{SECTION_RULES_GROUP, SECTION_RULES, RECORD_GROUP, GROUP_FIELDS,
                                               YamlUnknownKey::keep_field};
inline constexpr YamlRecordStyle FP_RULE_RECORDS{std::nullopt, std::nullopt, RECORD_FP_RULE, FP_FIELDS,
                                                 YamlUnknownKey::keep_field};

// A section with records of the given style. A key scalar met while the record flag is
// clear: the section key sets the section flag, the closing key clears it, the record key
// sets the record flag and gives record_key (also to count records). A key inside a record
// selects its field by name, an unknown one acts as the style says. Block entries inside the
// section give open_record; every block end clears the record flag.
inline YamlAct vesk_yaml_records(const YamlToken &token, YamlReaderState &state, const YamlRecordStyle &style);

// Depth-tracked section ("preffix", "groups", "danger"). Block sequence starts and block
// entries add 1 to the depth while the section flag is set; a block end takes 1 while it is
// set, and a depth of 0 then clears the flag (whether or not it was set). A key scalar equal
// to section_key sets the flag while it is clear; every key scalar met while the flag is set
// (the entering one included) gives section_key; every value scalar then gives value.
inline YamlAct vesk_yaml_depth_tracked(const YamlToken &token, YamlReaderState &state, std::string_view section_key);

// Section closed by a block end ("signs", "writeloggers"): section_key sets the section
// flag while it is clear, every block end clears it, value scalars inside give value.
inline YamlAct vesk_yaml_block_closed(const YamlToken &token, YamlReaderState &state, std::string_view section_key);

// The helpers run for every token of every scan; they are defined here, with the loop,
// so that each reader's handler is compiled with them.
inline int32_t vesk_yaml_field_of(std::span<const YamlFieldName> fields, const char *name) {
  if (!name) return -1;
  std::string_view n(name);
  for (const YamlFieldName &f : fields)
    if (f.name == n) return f.field;
  return -1;
}

// A key inside a record, for the record styles: selects the named field, or treats an
// unknown name as told.
inline YamlAct vesk_yaml_select_field(const YamlToken &token, YamlReaderState &state,
                                      std::span<const YamlFieldName> fields, YamlUnknownKey unknown) {
  int32_t f = vesk_yaml_field_of(fields, token.text);
  if (f >= 0)
    state.field = f;
  else if (unknown == YamlUnknownKey::no_field)
    state.field = 0;
  return YamlAct::field_key;
}

inline YamlAct vesk_yaml_records(const YamlToken &token, YamlReaderState &state, const YamlRecordStyle &style) {
  switch (token.type) {
    case YAML_SCALAR_TOKEN:
      if (token.is_key) {
        if (!state.record) {
          if (style.section_key && token.text_is(*style.section_key)) {
            state.section = 1;
          } else if (style.closing_key && token.text_is(*style.closing_key)) {
            state.section = 0;
          } else if (token.text_is(style.record_key)) {
            state.record = 1;
            return YamlAct::record_key;
          }
          return YamlAct::none;
        }
        return vesk_yaml_select_field(token, state, style.fields, style.unknown);
      }
      if (state.record && state.field != 0) return YamlAct::value;
      return YamlAct::none;
    case YAML_BLOCK_ENTRY_TOKEN:
      return state.section ? YamlAct::open_record : YamlAct::none;
    case YAML_BLOCK_END_TOKEN:
      state.record = 0;
      return YamlAct::none;
    default:
      return YamlAct::none;
  }
}

inline YamlAct vesk_yaml_depth_tracked(const YamlToken &token, YamlReaderState &state, std::string_view section_key) {
  switch (token.type) {
    case YAML_BLOCK_SEQUENCE_START_TOKEN:
    case YAML_BLOCK_ENTRY_TOKEN:
      if (state.section) state.depth += 1;
      return YamlAct::none;
    case YAML_BLOCK_END_TOKEN:
      if (state.section) state.depth -= 1;
      if (state.depth == 0) state.section = 0;
      return YamlAct::none;
    case YAML_SCALAR_TOKEN:
      if (token.is_key) {
        if (!state.section && token.text_is(section_key)) state.section = 1;
        return state.section ? YamlAct::section_key : YamlAct::none;
      }
      return state.section ? YamlAct::value : YamlAct::none;
    default:
      return YamlAct::none;
  }
}

inline YamlAct vesk_yaml_block_closed(const YamlToken &token, YamlReaderState &state, std::string_view section_key) {
  switch (token.type) {
    case YAML_BLOCK_END_TOKEN:
      state.section = 0;
      return YamlAct::none;
    case YAML_SCALAR_TOKEN:
      if (token.is_key) {
        if (!state.section && token.text_is(section_key)) state.section = 1;
        return YamlAct::none;
      }
      return state.section ? YamlAct::value : YamlAct::none;
    default:
      return YamlAct::none;
  }
}

// The key text that the depth-tracked readers remember: at most 4095 bytes of the last key
// scalar, zero-terminated.
constexpr std::size_t YAML_REMEMBERED_KEY_MAX = 4095;
struct YamlRememberedKey {
  char text[YAML_REMEMBERED_KEY_MAX + 1];
};
void vesk_yaml_remember_key(YamlRememberedKey &remembered, const char *text);

// ---------------------------------------------------------------------------------------
// Values.

// Plain integer fields: leading white space, an optional sign, then decimal digits up to the
// first other character, as a signed 32-bit integer. A text without a leading number reads
// as 0; trailing characters and overflow are not reported ("010" reads as 10).
int32_t vesk_yaml_lenient_int(const char *text);

using YamlListItemFn = void (*)(const char *item, void *context);

// Splits one comma-separated list scalar: the text is copied to a scratch buffer and split
// at every ","; runs of commas count as one separator and nothing is produced before the
// first or after the last comma. Each item is trimmed with vesk_my_strtrim (an item of white
// space only becomes the empty text, which is still an item) and handed to on_item, which
// must not keep the pointer; the trimmed copy is freed after the call.
// Returns the number of items, or -1 when memory for the scratch copy or a trimmed item ran
// out (items before that point were delivered). The position lives in the call, so a
// handler may itself split another list.
int vesk_yaml_split_list(const char *text, YamlListItemFn on_item, void *context);

template <class F>
int vesk_yaml_split_list(const char *text, F &&on_item) {
  using Fn = std::remove_reference_t<F>;
  return vesk_yaml_split_list(
      text, [](const char *item, void *context) { (*static_cast<Fn *>(context))(item); },
      const_cast<void *>(static_cast<const void *>(&on_item)));
}
