#pragma once
// Request files: a scripted request for the module stand-in, one directive a line, with the
// expectations that make a request file a test of a rule set. The whole file is read before
// anything runs, so a mistake in it stops the run before the storage is touched.
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace probe {

// What a call or a start-of-request check must give.
struct Expectation {
  enum class Kind { block, log, pass };
  Kind kind = Kind::pass;
  int64_t rule_id = 0;               // block, log: the rule that must decide
  std::vector<int64_t> near_misses;  // pass: rules that must take part in the check and not fire
  int line = 0;
  std::string words;  // as written, for reports ("expect block 1001")
};

struct CallStep {
  int line = 0;
  std::string function;
  // The history entry the call adds: the storage's class code of the function unless the
  // file names one; '-' in the file (none: the call adds no entry) is stored as '\0'.
  std::optional<char> category;
  std::vector<std::string> params;
  std::optional<std::string> text;  // tested instead of the call history
  std::optional<int32_t> level, group;
  std::optional<int> log;
  std::vector<Expectation> expectations;
};

struct RinitStep {
  int line = 0;
  std::optional<int32_t> level, group;
  std::vector<Expectation> expectations;
};

struct ScriptStep {
  std::string path;
};
struct ServerStep {
  std::string entry;  // NAME=VALUE
};
struct ResetHistoryStep {};

using Step = std::variant<CallStep, RinitStep, ScriptStep, ServerStep, ResetHistoryStep>;

struct RequestFile {
  std::string name;  // as given on the command line ("-" for standard input)
  std::vector<Step> steps;
};

// Reads one request file. On a mistake returns nothing and sets error to
// "NAME:LINE: what is wrong".
std::optional<RequestFile> read_request_file(const std::string &name, std::istream &in, std::string &error);

// Values are written with C-style escapes: \\ \n \r \t \xHH. False for a bad escape.
bool unescape(std::string_view in, std::string &out);

// A text between double quotes with the same escapes ("null" for an absent text).
std::string quoted(const char *text);

}  // namespace probe
