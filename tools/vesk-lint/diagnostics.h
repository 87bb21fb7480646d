#pragma once
// Diagnostics of vesk-lint and the three forms they are printed in:
//   text    FILE:LINE:COL: error|warning: message [check]
//   json    one array of objects {file, line, column, severity, message, check}
//   github  workflow commands (::error file=...,line=...,col=...::message), which CI shows
//           as annotations on the lines concerned
#include <cstdio>
#include <string>
#include <vector>

namespace lint {

// A place in a source file; line and column count from 1 (0: the file as a whole).
struct Pos {
  int line = 0;
  int column = 0;
};

enum class Severity { warning, error };

struct Diagnostic {
  std::string file;
  Pos pos;
  Severity severity;
  std::string message;
  std::string check;  // the name of the check, e.g. "unknown-key"
};

enum class Format { text, json, github };

class Diagnostics {
 public:
  void error(const std::string &file, Pos pos, const std::string &check, const std::string &message) {
    add(file, pos, Severity::error, check, message);
  }
  void warning(const std::string &file, Pos pos, const std::string &check, const std::string &message) {
    add(file, pos, Severity::warning, check, message);
  }

  int errors() const { return errors_; }
  int warnings() const { return warnings_; }
  const std::vector<Diagnostic> &all() const { return items_; }

  // Sorted by file, line and column (file order of the checks otherwise).
  void print(Format format, std::FILE *out);

 private:
  void add(const std::string &file, Pos pos, Severity severity, const std::string &check, const std::string &message);

  std::vector<Diagnostic> items_;
  int errors_ = 0;
  int warnings_ = 0;
};

}  // namespace lint
