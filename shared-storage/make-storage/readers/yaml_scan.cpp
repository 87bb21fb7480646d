#include "yaml_scan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

FilePosition position_of_offset(const char *path, std::size_t offset) {
  FilePosition at;
  vesk::FilePtr file(std::fopen(path, "rb"));
  if (!file) return at;
  int previous = EOF;
  for (std::size_t i = 0; i < offset; ++i) {
    const int c = std::fgetc(file.get());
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

}  // namespace

void vesk_yaml_scan(const char *path, const YamlScanMessages &messages, YamlTokenFn handler, void *context) {
  ScanResources r;
  r.file.reset(std::fopen(path, "r"));
  if (!yaml_parser_initialize(&r.parser)) {
    r.file.reset();
    vesk_fatal("%s", messages.init_failed);
  }
  r.parser_ready = true;
  if (!r.file) {
    yaml_parser_delete(&r.parser);
    r.parser_ready = false;
    vesk_fatal("%s", messages.open_failed);
  }
  yaml_parser_set_input_file(&r.parser, r.file.get());

  YamlReaderState state{};
  for (;;) {
    int scanned = yaml_parser_scan(&r.parser, &r.token);
    r.token_live = true;
    // After an error the scanner hands out YAML_NO_TOKEN for ever and never the stream end.
    if (!scanned || r.token.type == YAML_NO_TOKEN) {
      char problem[512];
      std::snprintf(problem, sizeof problem, "%s", scanner_problem(r.parser));
      unsigned long line = static_cast<unsigned long>(r.parser.problem_mark.line) + 1;
      unsigned long column = static_cast<unsigned long>(r.parser.problem_mark.column) + 1;
      // The reader (invalid UTF-8, control characters) gives only the offset of the bad byte.
      if (r.parser.error == YAML_READER_ERROR) {
        const FilePosition at = position_of_offset(path, r.parser.problem_offset);
        line = at.line;
        column = at.column;
      }
      std::string path_copy = path;
      r.drop_token();
      yaml_parser_delete(&r.parser);
      r.parser_ready = false;
      r.file.reset();
      vesk_fatal("[0204] Malformed YAML in %s at line %lu, column %lu: %s", path_copy.c_str(), line, column, problem);
    }

    YamlToken view{r.token.type, nullptr, 0, false};
    switch (r.token.type) {
      case YAML_KEY_TOKEN:
        state.key = 1;
        break;
      case YAML_VALUE_TOKEN:
        state.key = 0;
        break;
      case YAML_SCALAR_TOKEN:
        view.text = reinterpret_cast<const char *>(r.token.data.scalar.value);
        view.length = r.token.data.scalar.length;
        view.is_key = state.key != 0;
        break;
      default:
        break;
    }

    bool stream_end = r.token.type == YAML_STREAM_END_TOKEN;
    YamlScanStep step = handler(view, state, context);
    r.drop_token();
    if (stream_end || step == YamlScanStep::stop) break;
  }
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
