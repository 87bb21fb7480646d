// The rule-source generator. What it writes is a function of the shape alone (fixed
// function classes, detections numbered by rule, no randomness), since the differential
// test digests its output; its file-name lists hold no line that ends with another, the
// worst case of the suffix-cover rule.
#include "rules_generator.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace vesk_rules_gen {

namespace fs = std::filesystem;

namespace {

// A Shape is turned into a directory of rule sources: rules.yaml is assembled in memory and
// written in one go, then the list files follow line by line. Variety comes from remainders of the
// rule or line number, so the same shape gives the same bytes. One flat function table, indexed by
// position, feeds both the rules and the parameter list. large_shape prepares shapes that enlarge
// a single source, or the matching floor to compare against.
constexpr int GROUPS = 20;

struct FunctionClass {
  char code;
  std::vector<const char *> names;
};

// Order matters here: all_functions joins the classes into 38 names that generate picks by index,
// so adding or moving a name changes the functions of many rules and with them the digested
// output.
const std::vector<FunctionClass> CLASSES = {
    {'E', {"system", "exec", "shell_exec", "passthru", "proc_open", "popen", "pcntl_exec"}},
    {'U',
     {"include", "include_once", "require", "require_once", "file_get_contents", "curl_exec", "curl_init", "fsockopen",
      "stream_socket_client", "pfsockopen", "socket_connect"}},
    {'F', {"fopen", "file_put_contents", "fwrite", "move_uploaded_file", "symlink", "parse_ini_file", "show_source"}},
    {'M', {"mail"}},
    {'O',
     {"base64_decode", "gzinflate", "gzuncompress", "str_rot13", "eval", "assert", "create_function", "call_user_func",
      "preg_replace", "rawurldecode", "strrev", "openssl_decrypt"}},
};

std::vector<const char *> all_functions() {
  std::vector<const char *> all;
  for (const auto &c : CLASSES) all.insert(all.end(), c.names.begin(), c.names.end());
  return all;
}

}  // namespace

// Only the regular-expression detections carry samples. For i = 5 the right sample is "run cmd5 -x
// arg /var/cache/x5", and the wrong one, "cmd5", lacks the option and the path. Empty samples tell
// generate to leave out the check lines.
Detection detection_of(int i) {
  const std::string n = std::to_string(i);
  switch (i % 4) {
    case 0:
    case 1:
      return {"r:.*\\bcmd" + n + "\\s+-[a-z]+ .*/cache/x" + n, "run cmd" + n + " -x arg /var/cache/x" + n, "cmd" + n};
    case 2:
      return {"s:payload_" + n + "(", "", ""};
    default:
      // Letters repeat every 52 rules: 3 and 55 both give "c:d".
      return {"c:" + std::string(1, static_cast<char>('a' + i % 26)), "", ""};
  }
}

namespace {

void write_list(std::ostringstream &y, const std::vector<const char *> &names) {
  y << "[";
  for (size_t i = 0; i < names.size(); ++i) y << (i ? ", " : "") << names[i];
  y << "]\n";
}

}  // namespace

void generate(const fs::path &dir, const Shape &shape) {
  fs::create_directories(dir);
  const int rules = shape.rules;
  const int lines = shape.lines;
  const auto functions = all_functions();
  std::ostringstream y;
  y << "# generated: " << rules << " rules, " << lines << " list lines\n";
  y << "preffix:\n";
  for (const auto &c : CLASSES) {
    y << "  - " << c.code << ": ";
    write_list(y, c.names);
  }
  y << "danger:\n  - commands: [system, exec, shell_exec, passthru, proc_open, popen, pcntl_exec]\n"
       "  - code: [eval, assert, create_function]\n";
  y << "writeloggers:\n  - file_put_contents\n  - fwrite\n  - move_uploaded_file\n";
  y << "signs: " << rules << "\n";
  y << "groups:\n";
  for (const auto &c : CLASSES) {
    y << "  - class_" << c.code << ": ";
    write_list(y, c.names);
  }
  // A negative count means a tenth of the rules. Both branches are raised to at least 1, which
  // also keeps the remainder by fp_rules below from dividing by zero.
  const int fp_rules = shape.fp_rules >= 0 ? std::max(1, shape.fp_rules) : std::max(1, rules / 10);
  y << "fp_rules:\n";
  for (int i = 1; i <= fp_rules; ++i) {
    y << "  - fp_rule:\n      fp_id: " << i << "\n      filename: app/module" << i << "/handler.php\n"
      << "      detection: 'known_call_" << i << "\\('\n"
      << "      check_right: 'known_call_" << i << "($x)'\n"
      << "      check_wrong: 'other_call($x)'\n";
  }
  y << "rules_group:\n";
  // Ids run from 1 to GROUPS, the range that 1 + i % GROUPS gives the rules. std::hex stays in
  // force on the stream, so std::dec must follow, or later numbers would come out in hexadecimal
  // too.
  for (int g = 1; g <= GROUPS; ++g)
    y << "  - group:\n      group_id: " << g << "\n      group_name: group-" << g << "\n      app_name_id: 0x"
      << std::hex << g << std::dec << "\n      enabled: " << (g % 5 ? "yes" : "no") << "\n";
  y << "rules:\n";
  for (int i = 0; i < rules; ++i) {
    const Detection d = detection_of(i);
    y << "  - rule:\n      id: " << 100000 + i << "\n      description: generated rule " << i
      << "\n      group_id: " << 1 + i % GROUPS << "\n      level: " << i % 4 << "\n      action: "
      << (i % 3 == 0   ? "BLOCK"
          : i % 3 == 1 ? "LOG"
                       : "KILL")
      << "\n      funcname: \"";
    // Each rule gets two to four names, wrapping round the table. Rule 5 takes four, at 35, 38, 41
    // and 44, which become 35, 0, 3 and 6: rawurldecode, system, passthru, pcntl_exec. The offsets
    // stay below the table size, so no name repeats within a rule.
    const int count = 2 + i % 3;
    for (int f = 0; f < count; ++f)
      y << (f ? ", " : "") << functions[static_cast<size_t>(i * 7 + f * 3) % functions.size()];
    // Single quotes keep YAML from interpreting the backslashes of the pattern.
    y << "\"\n      detection: '" << d.value << "'\n";
    if (!d.right.empty()) y << "      check_right: '" << d.right << "'\n      check_wrong: '" << d.wrong << "'\n";
    if (i % 5 == 0) y << "      check_buf: 'r:[A-Za-z0-9+/]{" << 20 + i % 40 << ",}'\n";
    if (i % 7 == 0) y << "      file_op_name: 'r:\\.ph(p[0-9]?|tml)$'\n      file_op_content: 's:<?php'\n";
    // The large list takes precedence: with four such rules, rule 0 names it instead of the bench
    // list.
    if (i < shape.large_danger_rules)
      y << "      danger_files: large\n";
    else if (i % 10 == 0)
      y << "      danger_files: bench\n";
    // The first test guards the remainder against zero. The id named is always one written above:
    // with 100 false-positive rules, rule 110 names 11.
    if (shape.fp_list_every > 0 && i % shape.fp_list_every == 0)
      y << "      check_fp_list: \"" << 1 + i % fp_rules << "\"\n";
    if (i % 13 == 0) y << "      target: \"fpa_negative, before_execution_negative\"\n";
  }
  std::ofstream(dir / "rules.yaml") << y.str();

  std::ofstream urls(dir / "black_urls_list"), rce(dir / "rce_patterns_list");
  for (int i = 0; i < lines; ++i) {
    urls << "host" << i << ".example.net/path" << i % 7 << "\n";
    rce << "label" << i << "|" << (i % 4 ? "block" : "log") << "|.*\\btool" << i << "\\s+-[a-z]\\s\n";
  }
  // No line of either file-name list ends with another, so every line is kept and is
  // compared against every line kept before it: the worst case of the suffix-cover rule.
  std::ofstream excl(dir / "exclude_files_list");
  // Zero is a valid count and gives an empty file; only a negative one falls back to lines.
  for (int i = 0, n = shape.exclude_lines >= 0 ? shape.exclude_lines : lines; i < n; ++i)
    excl << "site" << i << "/public/index" << i << ".php\n";
  if (shape.large_danger_lines > 0) {
    std::ofstream large(dir / "suspicious_files_list.large");
    for (int i = 0; i < shape.large_danger_lines; ++i) large << "uploads/u" << i << "/shell" << i << ".php\n";
  }
  std::ofstream params(dir / "params_pattern_list");
  const char *flags[] = {"black_urls_list", "rce_patterns_list", "suspicious_files_list, black_urls_list",
                         "rce_patterns_list, log_check_list"};
  for (size_t i = 0; i < functions.size(); ++i) params << functions[i] << ": " << flags[i % 4] << "\n";
  // Danger-file lists are short in practice; every tenth rule reads this one.
  std::ofstream susp(dir / "suspicious_files_list.bench");
  for (const char *ext :
       {".php",   ".phtml", ".php5", ".phar", ".htaccess", ".user.ini", ".pl",  ".cgi", ".asp", ".jsp",
        ".shtml", ".py",    ".sh",   ".exe",  ".dll",      ".so",       ".bat", ".cmd", ".vbs", ".ps1"})
    susp << ext << "\n";
}

void generate(const fs::path &dir, int rules, int lines) {
  Shape shape;
  shape.rules = rules;
  shape.lines = lines;
  generate(dir, shape);
}

Shape large_shape(const std::string &kind, int n, bool floor) {
  Shape shape;
  if (kind == "exclude") {
    shape.exclude_lines = floor ? shape.lines : n;
  } else if (kind == "danger") {
    // A few rules name the same large list: it is merged once per build, not per rule.
    shape.large_danger_lines = n;
    // The floor still writes the large file but no rule names it, so the two shapes differ only in
    // its use.
    shape.large_danger_rules = floor ? 0 : 4;
  } else if (kind == "fp") {
    // n rules, each naming one of n false-positive ids.
    shape.rules = n;
    shape.fp_rules = n;
    // With a step of 1, rule i names id i + 1. The floor keeps all n rules and ids and drops just
    // the references.
    shape.fp_list_every = floor ? 0 : 1;
  } else {
    // This negative count is the only sign of an unknown kind, so it has to be looked at before
    // the shape goes to generate.
    shape.rules = -1;
  }
  return shape;
}

// 1000 rules give 100 lines, and anything below 110 rules gives the minimum of 10.
int default_lines(int rules) { return std::max(10, rules / 10); }

}  // namespace vesk_rules_gen
