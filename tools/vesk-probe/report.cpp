// The printing of a replay in its three forms. Text and TAP are written as the replay goes;
// JUnit is kept, suite by suite, until the end, since its elements carry counts that are
// known only then. Each form escapes for its own reader: YAML double-quoted scalars in TAP
// diagnostics, XML text and attributes in JUnit.
#include "report.h"

namespace probe {

namespace {

std::string xml_escaped(const std::string &text) {
  std::string out;
  for (const unsigned char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // XML 1.0 has no place for the other control characters, not even as references.
        if (c < 0x20 && c != '\n' && c != '\t' && c != '\r')
          out.push_back('?');
        else
          out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// A TAP diagnostic value: a YAML double-quoted scalar.
std::string yaml_quoted(const std::string &text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string summary_text(int held, int failed) {
  return "summary: " + std::to_string(held + failed) + " expectations, " + std::to_string(held) + " held, " +
         std::to_string(failed) + " failed";
}

}  // namespace

void Report::start() {
  if (started_) return;
  started_ = true;
  if (format_ == Format::tap) std::fputs("TAP version 13\n", out_);
}

void Report::line(const std::string &text) {
  start();
  switch (format_) {
    case Format::text:
      std::fprintf(out_, "%s\n", text.c_str());
      break;
    case Format::tap:
      std::fprintf(out_, "# %s\n", text.c_str());
      break;
    case Format::junit:
      // Lines before the first request file (the attach) belong to the first suite.
      (suites_.empty() ? prelude_ : suites_.back().output) += text + "\n";
      break;
  }
}

void Report::begin_file(const std::string &name) {
  start();
  if (format_ != Format::junit) return;
  suites_.push_back(Suite{name, {}, std::move(prelude_)});
  prelude_.clear();
}

void Report::expectation(const std::string &file, int line, const std::string &subject, const std::string &words,
                         bool held, const std::string &found) {
  start();
  const std::string what = subject + ": " + words;
  (held ? held_ : failed_) += 1;
  const std::string where = file + ":" + std::to_string(line);
  switch (format_) {
    case Format::text:
      // Under its verdict line, which names the call already.
      if (held)
        std::fprintf(out_, "  %s: held\n", words.c_str());
      else
        std::fprintf(out_, "  %s: FAILED at %s: %s\n", words.c_str(), where.c_str(), found.c_str());
      break;
    case Format::tap:
      std::fprintf(out_, "%s %d - %s %s\n", held ? "ok" : "not ok", held_ + failed_, where.c_str(), what.c_str());
      if (!held) std::fprintf(out_, "  ---\n  message: %s\n  ...\n", yaml_quoted(found).c_str());
      break;
    case Format::junit:
      suites_.back().cases.push_back(Case{"line " + std::to_string(line) + ": " + what, held, found});
      break;
  }
}

void Report::finish() {
  start();
  const std::string summary = summary_text(held_, failed_);
  switch (format_) {
    case Format::text:
      std::fprintf(out_, "%s\n", summary.c_str());
      break;
    case Format::tap:
      std::fprintf(out_, "1..%d\n# %s\n", held_ + failed_, summary.c_str());
      break;
    case Format::junit: {
      std::fprintf(
          out_,
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"vesk-probe\" tests=\"%d\" failures=\"%d\">\n",
          held_ + failed_, failed_);
      for (const Suite &s : suites_) {
        int failures = 0;
        for (const Case &c : s.cases) failures += !c.held;
        std::fprintf(out_, "  <testsuite name=\"%s\" tests=\"%zu\" failures=\"%d\">\n", xml_escaped(s.name).c_str(),
                     s.cases.size(), failures);
        for (const Case &c : s.cases) {
          std::fprintf(out_, "    <testcase classname=\"%s\" name=\"%s\"", xml_escaped(s.name).c_str(),
                       xml_escaped(c.name).c_str());
          if (c.held) {
            std::fputs("/>\n", out_);
          } else {
            std::fprintf(out_, ">\n      <failure message=\"%s\"/>\n    </testcase>\n", xml_escaped(c.message).c_str());
          }
        }
        if (!s.output.empty()) std::fprintf(out_, "    <system-out>%s</system-out>\n", xml_escaped(s.output).c_str());
        std::fputs("  </testsuite>\n", out_);
      }
      std::fputs("</testsuites>\n", out_);
      break;
    }
  }
  std::fflush(out_);
}

}  // namespace probe
