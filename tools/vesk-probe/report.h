#pragma once
// What a replay prints: the verdict lines and explanations, and the outcome of every
// expectation, in one of three forms: plain text (the default), TAP (TAP version 13) or
// JUnit XML for CI systems.
#include <cstdio>
#include <string>
#include <vector>

namespace probe {

enum class Format { text, tap, junit };

class Report {
 public:
  Report(Format format, std::FILE *out) : format_(format), out_(out) {}

  // Informational lines: "attached ...", verdicts, explanations, counters. Text prints them
  // as they are, TAP as comments, JUnit in the request file's system-out.
  void line(const std::string &text);
  // A request file begins (JUnit: a test suite of its own).
  void begin_file(const std::string &name);
  // One expectation: where it stands, what it belongs to ("call system", "rinit"), what it
  // says ("expect block 1001"), and on failure what was found instead.
  void expectation(const std::string &file, int line, const std::string &subject, const std::string &words, bool held,
                   const std::string &found);
  // The summary; everything the format holds back is written now.
  void finish();

  int held() const { return held_; }
  int failed() const { return failed_; }

 private:
  struct Case {
    std::string name;
    bool held;
    std::string message;
  };
  struct Suite {
    std::string name;
    std::vector<Case> cases;
    std::string output;
  };

  Format format_;
  std::FILE *out_;
  int held_ = 0;
  int failed_ = 0;
  bool started_ = false;
  std::vector<Suite> suites_;  // JUnit only
  std::string prelude_;        // JUnit: lines before the first request file

  void start();
};

}  // namespace probe
