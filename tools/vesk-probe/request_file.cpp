// The request-file reader. The whole file is parsed and checked (directives, numbers,
// escapes, the step each attribute or expectation belongs to) before anything runs, and the
// first mistake is reported with its line number, so a broken request file never half-runs
// against a storage.
#include "request_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace probe {

namespace {

// Succeeds only when the whole text is one decimal number that fits 64 bits. Empty text is refused
// up front because strtoll would return 0 with end at the terminator, which looks like success.
bool parse_int64(std::string_view text, int64_t &out) {
  if (text.empty()) return false;
  // strtoll needs a terminated string, and a view into the middle of a line has no terminator of
  // its own.
  const std::string copy(text);
  char *end = nullptr;
  // strtoll sets errno on overflow but leaves it alone on success, so a stale value would make a
  // good number fail.
  errno = 0;
  const long long v = std::strtoll(copy.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  out = v;
  return true;
}

bool parse_int32(std::string_view text, int32_t &out) {
  int64_t v = 0;
  // The range is tested on the 64-bit value, before the cast could cut it down to a number that
  // looks valid.
  if (!parse_int64(text, v) || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// Rule ids as the verdict carries them: the low 32 bits, as a signed number.
bool parse_rule_id(std::string_view text, int64_t &out) {
  int64_t v = 0;
  if (!parse_int64(text, v) || v < INT32_MIN || v > UINT32_MAX) return false;
  // 3000000000 becomes -1294967296, while -5 goes through 4294967291 and comes back as -5. Either
  // spelling of the same 32 bits therefore gives the same id.
  out = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

// Returns -1 for any other character, so callers must test the result before computing with it.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The words are views into text and live only as long as the caller's line does. Runs of blanks
// give no empty words.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    // Trailing blanks leave i equal to start, and no word is added.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// "block ID", "log ID" or "pass [ID...]"; null and a reason when the words are not one of them.
std::optional<Expectation> parse_expectation(std::string_view rest, int line, const char *&why) {
  const std::vector<std::string_view> words = words_of(rest);
  Expectation e;
  e.line = line;
  e.words = "expect " + std::string(rest);
  if (words.empty()) {
    why = "expect needs block ID, log ID or pass";
    return std::nullopt;
  }
  if (words[0] == "block" || words[0] == "log") {
    e.kind = words[0] == "block" ? Expectation::Kind::block : Expectation::Kind::log;
    // The count is tested first, so words[1] is read only when it exists.
    if (words.size() != 2 || !parse_rule_id(words[1], e.rule_id)) {
      why = "expect block and expect log take one rule id";
      return std::nullopt;
    }
    return e;
  }
  if (words[0] == "pass") {
    e.kind = Expectation::Kind::pass;
    // The ids are optional: a bare pass leaves near_misses empty, and given ids are kept in the
    // order written.
    for (std::size_t i = 1; i < words.size(); ++i) {
      int64_t id = 0;
      if (!parse_rule_id(words[i], id)) {
        why = "expect pass takes rule ids only";
        return std::nullopt;
      }
      e.near_misses.push_back(id);
    }
    return e;
  }
  why = "expect needs block ID, log ID or pass";
  return std::nullopt;
}

// A line without the blanks around it (and a line end written as CR LF).
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// The steps of a file, one directive at a time. Each directive's method returns what is
// wrong with the line, or null when the line is read.
class RequestReader {
 public:
  explicit RequestReader(const std::string &name) { file_.name = name; }

  // One directive: its first word, a space, the rest.
  const char *directive(std::string_view text, int line);

  // Moves the file out, so the reader is spent afterwards.
  RequestFile take() { return std::move(file_); }

 private:
  using Read = const char *(RequestReader::*)(std::string_view word, std::string_view rest);
  struct Directive {
    std::string_view word;
    Read read;
  };
  static const Directive DIRECTIVES[];

  RequestFile file_;
  // Set by directive() before the handler runs, so handlers can stamp steps and expectations with
  // it.
  int line_ = 0;

  // The step that call attributes and expectations belong to: the latest call or rinit.
  CallStep *last_call() { return file_.steps.empty() ? nullptr : std::get_if<CallStep>(&file_.steps.back()); }
  // Only the very last step counts. After a script, server or reset-history line both lookups give
  // null, and an expect there is refused. The pointer goes stale once another step is appended.
  RinitStep *last_rinit() { return file_.steps.empty() ? nullptr : std::get_if<RinitStep>(&file_.steps.back()); }

  // The wording is parsed before the place is looked up, so a malformed expect reports its wording
  // first.
  const char *expect(std::string_view, std::string_view rest) {
    const char *why = nullptr;
    std::optional<Expectation> e = parse_expectation(rest, line_, why);
    if (!e) return why;
    if (CallStep *call = last_call())
      call->expectations.push_back(std::move(*e));
    else if (RinitStep *rinit = last_rinit())
      rinit->expectations.push_back(std::move(*e));
    else
      return "expect without a call or rinit before it";
    return nullptr;
  }

  // The call an attribute line sets: the latest step, a call whose expectations have not begun.
  const char *attributed_call(CallStep *&call) {
    call = last_call();
    if (call == nullptr) return "call attribute without a call";
    // Attributes must come before expectations: in call, param, expect, param, the second param is
    // refused.
    if (!call->expectations.empty()) return "call attribute after an expectation of the call";
    return nullptr;
  }

  // param and text: an escaped value.
  const char *value_attribute(std::string_view word, std::string_view rest) {
    CallStep *call = nullptr;
    if (const char *why = attributed_call(call)) return why;
    std::string value;
    if (!unescape(rest, value)) return "bad escape in value";
    // A repeated param adds the next argument, in file order, while a repeated text replaces the
    // earlier one.
    if (word == "param")
      call->params.push_back(std::move(value));
    else
      call->text = std::move(value);
    return nullptr;
  }

  // level, group and log: a number.
  const char *number_attribute(std::string_view word, std::string_view rest) {
    CallStep *call = nullptr;
    if (const char *why = attributed_call(call)) return why;
    int32_t n = 0;
    if (!parse_int32(rest, n)) return "expected a number";
    // The table sends three words here, so the word is matched again. A new word routed here needs
    // its own line, or its number would be read and dropped.
    if (word == "level") call->level = n;
    if (word == "group") call->group = n;
    if (word == "log") call->log = n != 0;
    return nullptr;
  }

  const char *call(std::string_view, std::string_view rest) {
    const std::vector<std::string_view> words = words_of(rest);
    // Built aside and appended only once the line has passed its checks.
    CallStep step;
    step.line = line_;
    if (words.empty()) return "call without a function name";
    step.function = std::string(words[0]);
    if (words.size() > 2) return "call takes a function name and at most a category";
    if (words.size() == 2) {
      if (words[1].size() != 1) return "a category is one character";
      // "-" stores '\0' as the category; leaving the word out keeps the default of CallStep.
      step.category = words[1] == "-" ? '\0' : words[1][0];
    }
    file_.steps.emplace_back(std::move(step));
    return nullptr;
  }

  const char *script(std::string_view, std::string_view rest) {
    // The path is the whole rest of the line, inner blanks included, and backslashes are not
    // decoded.
    if (rest.empty()) return "script without a path";
    file_.steps.emplace_back(ScriptStep{std::string(rest)});
    return nullptr;
  }

  const char *server(std::string_view, std::string_view rest) {
    // Only the presence of '=' is checked. The text is kept whole, so a value may hold blanks and
    // more '=' signs.
    if (rest.find('=') == std::string_view::npos) return "expected NAME=VALUE";
    file_.steps.emplace_back(ServerStep{std::string(rest)});
    return nullptr;
  }

  const char *rinit(std::string_view, std::string_view rest) {
    const std::vector<std::string_view> words = words_of(rest);
    RinitStep step;
    step.line = line_;
    int32_t n = 0;
    if (words.size() > 2) return "rinit takes at most a level and a group id";
    // The numbers are positional, so a group id can only follow a level. What is left out keeps
    // the defaults of RinitStep.
    if (!words.empty()) {
      if (!parse_int32(words[0], n)) return "expected a level";
      step.level = n;
    }
    if (words.size() == 2) {
      if (!parse_int32(words[1], n)) return "expected a group id";
      step.group = n;
    }
    file_.steps.emplace_back(std::move(step));
    return nullptr;
  }

  const char *reset_history(std::string_view, std::string_view) {
    file_.steps.emplace_back(ResetHistoryStep{});
    return nullptr;
  }
};

const RequestReader::Directive RequestReader::DIRECTIVES[] = {
    {"expect", &RequestReader::expect},
    {"param", &RequestReader::value_attribute},
    {"text", &RequestReader::value_attribute},
    {"level", &RequestReader::number_attribute},
    {"group", &RequestReader::number_attribute},
    {"log", &RequestReader::number_attribute},
    {"call", &RequestReader::call},
    {"script", &RequestReader::script},
    {"server", &RequestReader::server},
    {"rinit", &RequestReader::rinit},
    {"reset-history", &RequestReader::reset_history},
};

const char *RequestReader::directive(std::string_view text, int line) {
  line_ = line;
  // Only the first space separates: "param  a" with two spaces gives the value " a". Without a
  // space, word is the whole text and rest is empty, so a bare param adds an empty argument.
  const std::size_t space = text.find(' ');
  const std::string_view word = text.substr(0, space);
  const std::string_view rest = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  for (const Directive &d : DIRECTIVES)
    if (d.word == word) return (this->*d.read)(word, rest);
  return "unknown directive";
}

}  // namespace

// On false, out holds what was decoded before the mistake. Lines are trimmed before they get here,
// so a value that must end in a space has to spell it \x20.
bool unescape(std::string_view in, std::string &out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out.push_back(in[i]);
      continue;
    }
    if (++i == in.size()) return false;
    switch (in[i]) {
      case '\\':
        out.push_back('\\');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'x': {
        // Both digits must lie inside the text. For \x41, i is 1 at the x and i + 2 is 3, the last
        // index of four; the digits 4 and 1 give 65, 'A'.
        if (i + 2 >= in.size()) return false;
        const int hi = hex_digit(in[i + 1]), lo = hex_digit(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Steps onto the second digit; the loop's own increment then passes it.
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// A null pointer gives null without quotes, which keeps it apart from the string "null".
std::string quoted(const char *text) {
  if (text == nullptr) return "null";
  std::string out = "\"";
  // Unsigned, because a negative char from a byte of 0x80 or more would pass the c < 0x20 test. As
  // it is, such bytes are copied through and UTF-8 stays readable.
  for (const unsigned char c : std::string_view(text)) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      // Comes after the named escapes, which would otherwise print as hex. The buffer fits a
      // backslash, x, two digits and the terminator.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::optional<RequestFile> read_request_file(const std::string &name, std::istream &in, std::string &error) {
  RequestReader reader(name);
  int line = 0;
  // Captures line by reference, so the message carries the number current at the failure.
  auto fail = [&](const char *what) {
    error = name + ":" + std::to_string(line) + ": " + what;
    return std::nullopt;
  };
  std::string raw;
  while (std::getline(in, raw)) {
    ++line;
    // A view into raw, which the next getline overwrites, so handlers must copy whatever they
    // keep.
    const std::string_view text = trimmed(raw);
    // Skipped lines are counted already, so reported numbers match the file. A '#' later in a line
    // is ordinary text.
    if (text.empty() || text.front() == '#') continue;
    if (const char *why = reader.directive(text, line)) return fail(why);
  }
  // The loop ends the same way at end of file and on a failed read; bad() tells them apart, so a
  // partly read file is not returned.
  if (in.bad()) return fail("read error");
  return reader.take();
}

}  // namespace probe
