#include "yaml_scan.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fatal.h"
#include "file_handle.h"
#include "text_helpers.h"

namespace {

// Owns the file, the parser and the current token of one scan, so that every way out of
// the loop (including a fatal exit turned into an unwind) releases them in libyaml's order.
struct ScanResources {
  vesk::FilePtr file;  // a member: closed only after the destructor has deleted the parser
  yaml_parser_t parser;
  bool parser_ready = false;
  yaml_token_t token;
  bool token_live = false;

  ScanResources() {
    std::memset(&parser, 0, sizeof parser);
    std::memset(&token, 0, sizeof token);
  }
  ScanResources(const ScanResources &) = delete;
  ScanResources &operator=(const ScanResources &) = delete;
  ~ScanResources() {
    drop_token();
    if (parser_ready) yaml_parser_delete(&parser);
  }
  void drop_token() {
    if (token_live) yaml_token_delete(&token);
    token_live = false;
  }
};

// Line and column (both from 1) of a byte offset of the file, counted as the scanner counts
// them: a line break is a line feed, a carriage return or the pair of both; a column is one
// character, so the continuation bytes of a UTF-8 sequence do not count.
struct FilePosition {
  unsigned long line = 1;
  unsigned long column = 1;
};

FilePosition position_of_offset(std::FILE *file, std::size_t offset) {
  FilePosition at;
  if (std::fseek(file, 0, SEEK_SET) != 0) return at;
  int previous = EOF;
  for (std::size_t i = 0; i < offset; ++i) {
    const int c = std::fgetc(file);
    if (c == EOF) break;
    if (c == '\n' && previous == '\r') {
      // The second half of one break.
    } else if (c == '\n' || c == '\r') {
      ++at.line;
      at.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++at.column;
    }
    previous = c;
  }
  return at;
}

const char *scanner_problem(const yaml_parser_t &parser) {
  if (parser.problem) return parser.problem;
  if (parser.error == YAML_MEMORY_ERROR) return "not enough memory";
  if (parser.error == YAML_READER_ERROR) return "input cannot be read";
  return "scanner stopped without a stream end";
}

// Every token of one scan of a file, in scan order: the kinds, one length per scalar, and
// the scalar texts one after the other, each followed by a zero byte. A scan that the
// scanner broke off ends without YAML_STREAM_END_TOKEN and keeps what it reported.
struct TokenArray {
  std::vector<unsigned char> types;
  std::vector<std::size_t> lengths;
  std::string texts;
  bool broken = false;
  std::string problem;
  unsigned long line = 0;
  unsigned long column = 0;
};

enum class ScanStart { scanned, init_failed, open_failed };

ScanStart scan_file(const char *path, TokenArray &tokens) {
  ScanResources r;
  r.file.reset(std::fopen(path, "r"));
  if (!yaml_parser_initialize(&r.parser)) return ScanStart::init_failed;
  r.parser_ready = true;
  if (!r.file) return ScanStart::open_failed;
  yaml_parser_set_input_file(&r.parser, r.file.get());
  // The scalar texts take about as much room as the file itself.
  struct stat st {};
  if (fstat(fileno(r.file.get()), &st) == 0 && st.st_size > 0) tokens.texts.reserve(static_cast<std::size_t>(st.st_size));

  for (;;) {
    const int scanned = yaml_parser_scan(&r.parser, &r.token);
    r.token_live = true;
    // After an error the scanner hands out YAML_NO_TOKEN for ever and never the stream end.
    if (!scanned || r.token.type == YAML_NO_TOKEN) {
      tokens.broken = true;
      tokens.problem = scanner_problem(r.parser);
      tokens.line = static_cast<unsigned long>(r.parser.problem_mark.line) + 1;
      tokens.column = static_cast<unsigned long>(r.parser.problem_mark.column) + 1;
      // The reader (invalid UTF-8, control characters) gives only the offset of the bad byte.
      if (r.parser.error == YAML_READER_ERROR) {
        const FilePosition at = position_of_offset(r.file.get(), r.parser.problem_offset);
        tokens.line = at.line;
        tokens.column = at.column;
      }
      return ScanStart::scanned;
    }
    const yaml_token_type_t type = r.token.type;
    tokens.types.push_back(static_cast<unsigned char>(type));
    if (type == YAML_SCALAR_TOKEN) {
      const std::size_t n = r.token.data.scalar.length;
      tokens.lengths.push_back(n);
      tokens.texts.append(reinterpret_cast<const char *>(r.token.data.scalar.value), n);
      tokens.texts.push_back('\0');
    }
    r.drop_token();
    if (type == YAML_STREAM_END_TOKEN) return ScanStart::scanned;
  }
}

static_assert(YAML_SCALAR_TOKEN <= 0xFF, "token kinds are kept in one byte");

// The loop over a token array: the key flag is the loop's, everything else the reader's.
void replay(const TokenArray &tokens, const char *path, YamlTokenFn handler, void *context) {
  YamlReaderState state{};
  const char *text = tokens.texts.data();
  std::size_t scalar = 0;
  for (const unsigned char kind : tokens.types) {
    const auto type = static_cast<yaml_token_type_t>(kind);
    YamlToken view{type, nullptr, 0, false};
    switch (type) {
      case YAML_KEY_TOKEN:
        state.key = 1;
        break;
      case YAML_VALUE_TOKEN:
        state.key = 0;
        break;
      case YAML_SCALAR_TOKEN:
        view.text = text;
        view.length = tokens.lengths[scalar++];
        view.is_key = state.key != 0;
        text += view.length + 1;
        break;
      default:
        break;
    }
    if (handler(view, state, context) == YamlScanStep::stop || type == YAML_STREAM_END_TOKEN) return;
  }
  // The scanner stopped here: the reader has had every token before the error.
  vesk_fatal("[0204] Malformed YAML in %s at line %lu, column %lu: %s", path, tokens.line, tokens.column,
             tokens.problem.c_str());
}

struct HeldTokens {
  int holds = 0;
  TokenArray tokens;
};

// The held arrays by path. A node-based map: a replay keeps its array while a handler's
// nested scan or hold adds another.
std::map<std::string, HeldTokens, std::less<>> held;

}  // namespace

void vesk_yaml_hold(const char *path) {
  auto found = held.find(std::string_view(path));
  if (found != held.end()) {
    ++found->second.holds;
    return;
  }
  TokenArray tokens;
  if (scan_file(path, tokens) != ScanStart::scanned) return;
  held.emplace(path, HeldTokens{1, std::move(tokens)});
}

void vesk_yaml_release(const char *path) {
  auto found = held.find(std::string_view(path));
  if (found == held.end()) return;
  if (--found->second.holds == 0) held.erase(found);
}

void vesk_yaml_scan(const char *path, const YamlScanMessages &messages, YamlTokenFn handler, void *context) {
  auto found = held.find(std::string_view(path));
  if (found != held.end()) {
    replay(found->second.tokens, path, handler, context);
    return;
  }
  TokenArray tokens;
  switch (scan_file(path, tokens)) {
    case ScanStart::init_failed:
      vesk_fatal("%s", messages.init_failed);
    case ScanStart::open_failed:
      vesk_fatal("%s", messages.open_failed);
    case ScanStart::scanned:
      break;
  }
  replay(tokens, path, handler, context);
}

int32_t vesk_yaml_field_of(std::span<const YamlFieldName> fields, const char *name) {
  if (!name) return -1;
  std::string_view n(name);
  for (const YamlFieldName &f : fields)
    if (f.name == n) return f.field;
  return -1;
}

namespace {

// Key inside a record: select the named field, or treat an unknown name as told.
YamlAct select_field(const YamlToken &token, YamlReaderState &state, std::span<const YamlFieldName> fields,
                     YamlUnknownKey unknown) {
  int32_t f = vesk_yaml_field_of(fields, token.text);
  if (f >= 0)
    state.field = f;
  else if (unknown == YamlUnknownKey::no_field)
    state.field = 0;
  return YamlAct::field_key;
}

}  // namespace

YamlAct vesk_yaml_sticky_records(const YamlToken &token, YamlReaderState &state, std::string_view section_key,
                                 std::string_view record_key, std::span<const YamlFieldName> fields) {
  switch (token.type) {
    case YAML_SCALAR_TOKEN:
      if (token.is_key) {
        if (!state.record) {
          if (token.text_is(section_key)) {
            state.section = 1;
          } else if (token.text_is(record_key)) {
            state.record = 1;
            return YamlAct::record_key;
          }
          return YamlAct::none;
        }
        return select_field(token, state, fields, YamlUnknownKey::no_field);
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

YamlAct vesk_yaml_closed_records(const YamlToken &token, YamlReaderState &state, std::string_view section_key,
                                 std::string_view closing_key, std::string_view record_key,
                                 std::span<const YamlFieldName> fields, YamlUnknownKey unknown) {
  switch (token.type) {
    case YAML_SCALAR_TOKEN:
      if (token.is_key) {
        if (!state.record) {
          if (token.text_is(section_key)) {
            state.section = 1;
          } else if (token.text_is(closing_key)) {
            state.section = 0;
          } else if (token.text_is(record_key)) {
            state.record = 1;
            return YamlAct::record_key;
          }
          return YamlAct::none;
        }
        return select_field(token, state, fields, unknown);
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

YamlAct vesk_yaml_records_only(const YamlToken &token, YamlReaderState &state, std::string_view record_key,
                               std::span<const YamlFieldName> fields, YamlUnknownKey unknown) {
  switch (token.type) {
    case YAML_SCALAR_TOKEN:
      if (token.is_key) {
        if (!state.record) {
          if (token.text_is(record_key)) {
            state.record = 1;
            return YamlAct::record_key;
          }
          return YamlAct::none;
        }
        return select_field(token, state, fields, unknown);
      }
      if (state.record && state.field != 0) return YamlAct::value;
      return YamlAct::none;
    case YAML_BLOCK_END_TOKEN:
      state.record = 0;
      return YamlAct::none;
    default:
      return YamlAct::none;
  }
}

YamlAct vesk_yaml_depth_tracked(const YamlToken &token, YamlReaderState &state, std::string_view section_key) {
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

YamlAct vesk_yaml_block_closed(const YamlToken &token, YamlReaderState &state, std::string_view section_key) {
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

void vesk_yaml_remember_key(YamlRememberedKey &remembered, const char *text) {
  std::size_t n = text ? strnlen(text, YAML_REMEMBERED_KEY_MAX) : 0;
  if (n) std::memcpy(remembered.text, text, n);
  remembered.text[n] = '\0';
}

int32_t vesk_yaml_lenient_int(const char *text) {
  if (!text) return 0;
  // strtol saturates on overflow; the wrap to 32 bits keeps the result defined.
  long v = std::strtol(text, nullptr, 10);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(v)));
}

int vesk_yaml_split_list(const char *text, YamlListItemFn on_item, void *context) {
  if (!text) return 0;
  std::size_t n = std::strlen(text);
  char *scratch = static_cast<char *>(std::malloc(n + 1));
  if (!scratch) return -1;
  std::memcpy(scratch, text, n + 1);
  int count = 0;
  char *position = nullptr;
  for (char *item = strtok_r(scratch, ",", &position); item; item = strtok_r(nullptr, ",", &position)) {
    char *trimmed = vesk_my_strtrim(item);
    if (!trimmed) {
      std::free(scratch);
      return -1;
    }
    on_item(trimmed, context);
    std::free(trimmed);
    ++count;
  }
  std::free(scratch);
  return count;
}
