// The printing of the linter's diagnostics. Each form escapes for its own reader (JSON
// strings as the standard wants them; workflow commands with their percent escapes, and ":"
// and "," in property values), so a message that quotes any text of a rule file arrives
// intact.
#include "diagnostics.h"

#include "quoted_text.h"

#include <algorithm>

namespace lint {

namespace {

const char *severity_word(Severity s) { return s == Severity::error ? "error" : "warning"; }

// A finding quotes rule-file text, which may hold any bytes: the quoting the storage's
// printers use keeps the line valid JSON for them too.
std::string json_string(const std::string &text) { return vesk_quoted_text(text, QuotedStyle::json); }

// Workflow commands: data escapes %, CR and LF; property values also ":" and ",".
std::string github_escaped(const std::string &text, bool property) {
  std::string out;
  for (const char c : text) {
    if (c == '%')
      out += "%25";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else if (property && c == ':')
      out += "%3A";
    else if (property && c == ',')
      out += "%2C";
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace

void Diagnostics::add(const std::string &file, Pos pos, Severity severity, const std::string &check,
                      const std::string &message) {
  items_.push_back(Diagnostic{file, pos, severity, message, check});
  (severity == Severity::error ? errors_ : warnings_) += 1;
}

void Diagnostics::print(Format format, std::FILE *out) {
  std::stable_sort(items_.begin(), items_.end(), [](const Diagnostic &a, const Diagnostic &b) {
    if (a.file != b.file) return a.file < b.file;
    if (a.pos.line != b.pos.line) return a.pos.line < b.pos.line;
    return a.pos.column < b.pos.column;
  });
  switch (format) {
    case Format::text:
      for (const Diagnostic &d : items_)
        std::fprintf(out, "%s:%d:%d: %s: %s [%s]\n", d.file.c_str(), d.pos.line, d.pos.column,
                     severity_word(d.severity), d.message.c_str(), d.check.c_str());
      break;
    case Format::json: {
      std::fputs("[", out);
      bool first = true;
      for (const Diagnostic &d : items_) {
        std::fprintf(out,
                     "%s\n  {\"file\": %s, \"line\": %d, \"column\": %d, \"severity\": \"%s\", \"message\": %s, "
                     "\"check\": %s}",
                     first ? "" : ",", json_string(d.file).c_str(), d.pos.line, d.pos.column, severity_word(d.severity),
                     json_string(d.message).c_str(), json_string(d.check).c_str());
        first = false;
      }
      std::fputs(first ? "]\n" : "\n]\n", out);
      break;
    }
    case Format::github:
      for (const Diagnostic &d : items_)
        std::fprintf(out, "::%s file=%s,line=%d,col=%d,title=%s::%s\n", severity_word(d.severity),
                     github_escaped(d.file, true).c_str(), d.pos.line, d.pos.column,
                     github_escaped("vesk-lint " + d.check, true).c_str(), github_escaped(d.message, false).c_str());
      break;
  }
  std::fflush(out);
}

}  // namespace lint
