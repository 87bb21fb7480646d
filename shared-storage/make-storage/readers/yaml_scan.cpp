// The one scan loop of the rules file, and the token arrays it replays. While a file is
// held, it is scanned into an array of tokens once and every reader replays that array, so
// a build that runs a dozen readers over one file parses it once; a scanner error is kept
// with the array and reported by the first reader that reaches it, as a direct scan would
// have. libyaml's resources have one owner, so a fatal exit turned into an unwind releases
// them too.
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

enum class ScanStart { scanned, init_failed, open_failed };

ScanStart scan_file(const char *path, YamlTokenArray &tokens) {
  ScanResources r;
  r.file.reset(std::fopen(path, "r"));
  if (!yaml_parser_initialize(&r.parser)) return ScanStart::init_failed;
  r.parser_ready = true;
  if (!r.file) return ScanStart::open_failed;
  yaml_parser_set_input_file(&r.parser, r.file.get());
  // The scalar texts take about as much room as the file itself.
  struct stat st {};
  if (fstat(fileno(r.file.get()), &st) == 0 && st.st_size > 0)
    tokens.texts.reserve(static_cast<std::size_t>(st.st_size));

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

struct HeldTokens {
  int holds = 0;
  YamlTokenArray tokens;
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
  YamlTokenArray tokens;
  if (scan_file(path, tokens) != ScanStart::scanned) return;
  held.emplace(path, HeldTokens{1, std::move(tokens)});
}

void vesk_yaml_release(const char *path) {
  auto found = held.find(std::string_view(path));
  if (found == held.end()) return;
  if (--found->second.holds == 0) held.erase(found);
}

const YamlTokenArray &vesk_yaml_tokens_of(const char *path, const YamlScanMessages &messages, YamlTokenArray &scanned) {
  auto found = held.find(std::string_view(path));
  if (found != held.end()) return found->second.tokens;
  switch (scan_file(path, scanned)) {
    case ScanStart::init_failed:
      vesk_fatal("%s", messages.init_failed);
    case ScanStart::open_failed:
      vesk_fatal("%s", messages.open_failed);
    case ScanStart::scanned:
      break;
  }
  return scanned;
}

void vesk_yaml_broken_scan(const YamlTokenArray &tokens, const char *path) {
  vesk_fatal("[0204] Malformed YAML in %s at line %lu, column %lu: %s", path, tokens.line, tokens.column,
             tokens.problem.c_str());
}

void vesk_yaml_scan(const char *path, const YamlScanMessages &messages, YamlTokenFn handler, void *context) {
  vesk_yaml_scan(path, messages,
                 [&](const YamlToken &token, YamlReaderState &state) { return handler(token, state, context); });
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
