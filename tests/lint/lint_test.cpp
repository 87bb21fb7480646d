// vesk-lint on small rule directories: each case is a fault the build passes over
// silently (or stops on without saying where), and the diagnostics it must give.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "rules_vocabulary.h"
#include "tool_runner.h"

namespace {

const std::string HEAD =
    "preffix:\n"
    "  - e: [system, exec]\n"
    "  - f: [fopen]\n"
    "  - i: [include]\n"
    "groups:\n"
    "  - shell: [system, exec]\n"
    "fp_rules:\n"
    "  - fp_rule:\n"
    "      fp_id: 1\n"
    "      filename: tools/backup.php\n"
    "      detection: 'e\\|'\n"
    "rules_group:\n"
    "  - group:\n"
    "      group_id: 1\n"
    "      group_name: main\n"
    "      enabled: yes\n"
    "rules:\n";

// A rule that is clean by itself; extra lines are added at its end (indented as fields).
std::string rule(int id, const std::string &extra = "", const std::string &detection = "'c:e'") {
  // A rule takes exactly six lines: the "- rule:" line, then id, group_id, action, funcname and
  // detection at offsets 1 to 5. Extra text therefore starts at offset 6, and a second rule
  // appended directly after this one also starts there. The detection is pasted as it stands, so
  // the caller supplies the YAML quotes as part of the argument.
  return "  - rule:\n      id: " + std::to_string(id) +
         "\n      group_id: 1\n      action: BLOCK\n"
         "      funcname: system\n      detection: " +
         detection + "\n" + extra;
}

// One diagnostic line of the linter's default output, split up. The column is matched by the
// parser but not kept, so only Formats checks a column.
struct Found {
  std::string file;
  int line;
  std::string severity, message, check;
};

// Turns the linter's output into records, in the order printed. A line of another shape is skipped
// without complaint, which is how the summary about the storage size stays out of the counts that
// the tests compare.
std::vector<Found> parse(const std::string &out) {
  // The message part is greedy and the check name is anchored to the end of the line, so a message
  // that itself contains square brackets still gives up only its last bracketed word as the check.
  // The groups are file, line, column, severity, message and check, numbered from 1.
  static const std::regex line_re(R"(^(\S+):(\d+):(\d+): (error|warning): (.*) \[([a-z-]+)\]$)");
  std::vector<Found> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (std::smatch m; std::regex_match(line, m, line_re)) found.push_back({m[1], std::stoi(m[2]), m[4], m[5], m[6]});
  // An empty result means that no line had the diagnostic shape, not that nothing was printed, so
  // callers put the raw output into their failure messages.
  return found;
}

// Each test gets its own fixture object and so its own directory. Within one test the directory
// stays the same between runs, and files written for an earlier run are still there for the next.
struct Lint : ::testing::Test {
  vesk_test::TempDir dir;

  // Writes the files first and then starts the linter with the directory as its working directory,
  // so diagnostics name files by relative path, such as rules.yaml. The map's keys are the file
  // names, hence one content per name.
  vesk_test::RunResult run(const std::map<std::string, std::string> &files, std::vector<std::string> args = {}) {
    for (const auto &[name, content] : files) dir.write(name, content);
    return vesk_test::run_in(dir.path, VESK_LINT_PATH, args);
  }
};

// A diagnostic that must appear. File, line, severity and check have to be equal, while the
// message only has to contain the text, so the wording around it can change without touching the
// table.
struct Expected {
  std::string file;
  int line;
  const char *severity;
  const char *check;
  const char *text;  // part of the message
};

// The files of one small rule directory and the diagnostics it must give. An empty expected list
// demands a silent run with exit status 0.
struct Case {
  const char *what;
  std::map<std::string, std::string> files;
  std::vector<Expected> expected;
};

// Every case is held to three things: the number of diagnostics, the presence of each expected one
// in whatever order, and the exit status. A new diagnostic in the linter can therefore fail cases
// written for something else, because the count no longer agrees.
TEST_F(Lint, FaultsAndTheirDiagnostics) {
  const std::string R = "rules.yaml";
  const int first = 18;  // the line of the first rule's "- rule:"
  const Case cases[] = {
      {"clean", {{R, HEAD + rule(1)}}, {}},
      {"a misspelt key, with the key meant",
       {{R, HEAD + rule(1, "      chek_buf: 'r:/etc/passwd'\n")}},
       {{R, first + 6, "error", "unknown-key", "unknown key 'chek_buf' in a rule (did you mean 'check_buf'?)"}}},
      {"a misspelt action",
       {{R, HEAD + rule(1) + rule(2, "      action: BLOK\n")}},
       {{R, first + 12, "error", "action-value", "the build reads it as 'no_action', so the rule never blocks"},
        {R, first + 12, "warning", "duplicate-key", "'action' is given again in this record (line 27)"}}},
      {"a function that is not hooked",
       {{R, HEAD + "  - rule:\n      id: 1\n      group_id: 1\n      action: BLOCK\n      funcname: sytsem\n"
                   "      detection: 'c:e'\n"}},
       {{R, first + 4, "error", "never-fires",
         "'sytsem' is not hooked (not under preffix or writeloggers) (did you "
         "mean 'system'?)"}}},
      {"a misspelt target word",
       {{R, HEAD + rule(1, "      target: fpa_negativ\n")}},
       {{R, first + 6, "error", "target-value",
         "unknown target word 'fpa_negativ' is ignored (did you mean "
         "'fpa_negative'?)"}}},
      {"a group that true does not enable",
       {{R,
         "preffix:\n  - e: [system]\n  - f: [fopen]\n  - i: [include]\nrules_group:\n  - group:\n"
         "      group_id: 1\n      enabled: true\nrules:\n" +
             rule(1)}},
       {{R, 8, "error", "enabled-value", "only the exact word yes does"},
        {R, 12, "warning", "group-disabled", "group 1 is not enabled"}}},
      {"a prefix in the wrong case",
       {{R, HEAD + rule(1, "", "'S:e|'")}},
       {{R, first + 5, "warning", "pattern-prefix", "'S:' is no prefix"}}},
      {"a matcher without its prefix",
       {{R, HEAD + rule(1, "      check_buf: /etc/passwd\n")}},
       {{R, first + 6, "error", "pattern-prefix", "is ignored: it needs r: (a regular expression) or s:"}}},
      {"a pattern that does not compile",
       {{R, HEAD + rule(1, "", "'r:e\\|('")}},
       {{R, first + 5, "error", "pattern", "PCRE: missing ) at offset 4"}}},
      {"a sample that fails",
       {{R, HEAD + rule(1, "      check_right: 'd|'\n", "'r:e\\|'")}},
       {{R, first + 6, "error", "sample", "'check_right' 'd|' does not match the detection"}}},
      {"a detection written for a parameter",
       {{R, HEAD + rule(1, "", "'r:.*cat /etc/passwd'")}},
       {{R, first + 5, "error", "never-fires", "can never match a call-history text: every match holds"}}},
      {"two rules with one id",
       {{R, HEAD + rule(1) + rule(1)}},
       {{R, first + 7, "error", "duplicate-id", "rule id 1 is used by another rule of this file too"}}},
      {"check_fp_list naming an fp_id that no rule has",
       {{R, HEAD + rule(1, "      check_fp_list: \"1, 5\"\n")}},
       {{R, first + 6, "error", "fp-id", "names fp_id 5, which no fp_rule has"}}},
      {"a start-of-request rule with fields it ignores",
       {{R, HEAD + rule(1, "      target: before_execution_negative\n")}},
       {{R, first + 4, "warning", "ignored-field", "funcname has no effect here: a start-of-request rule"},
        {R, first + 5, "warning", "ignored-field", "detection has no effect here"}}},
      {"a per-script rule that only starts requests",
       {{R, HEAD + rule(1)},
        {"script_rules.yaml",
         "rules:\n  - rule:\n      id: 7\n      script: /www/a.php\n      action: LOG\n"
         "      detection: 'c:e'\n      target: before_execution_negative\n"}},
       {{"script_rules.yaml", 7, "error", "never-fires", "a per-script rule is tried on calls only"}}},
      {"a function listed twice",
       {{R,
         "preffix:\n  - e: [system, exec]\n  - f: [fopen, system]\n  - i: [include]\ngroups:\n"
         "  - shell: [system]\n  - other: [system]\nrules_group:\n  - group:\n      group_id: 1\n"
         "      enabled: yes\nrules:\n" +
             rule(1)}},
       {{R, 3, "warning", "duplicate-function",
         "'system' is listed again, under 'f': it keeps its first class code 'e'"},
        {R, 7, "warning", "duplicate-function", "it stays in 'shell'"}}},
      {"a list where a scalar belongs",
       {{R, HEAD + "  - rule:\n      id: 1\n      group_id: 1\n      action: BLOCK\n      funcname:\n"
                   "        - system\n        - exec\n      detection: 'c:e'\n"}},
       {{R, first + 4, "error", "nested-value", "'funcname' holds a nested list or mapping"},
        {R, first, "error", "never-fires", "no detection"}}},
      {"a section that its reader does not close",
       {{R,
         "danger:\n  - system\npreffix:\n  - e: [system]\n  - f: [fopen]\n  - i: [include]\n"
         "rules_group:\n  - group:\n      group_id: 1\n      enabled: yes\nrules:\n" +
             rule(1)}},
       {{R, 3, "error", "section-shape", "section 'danger' is still open at 'preffix'"}}},
      {"a section after rules",
       {{R, "preffix:\n  - e: [system]\n  - f: [fopen]\n  - i: [include]\nrules:\n" + rule(1) +
                "rules_group:\n  - group:\n      group_id: 1\n      enabled: yes\n"}},
       {{R, 13, "error", "section-order", "move 'rules_group' before 'rules'"}}},
      {"malformed YAML",
       {{R, HEAD + rule(1) + "      description: 'unterminated\n"}},
       {{R, first + 7, "error", "yaml", "malformed YAML"}}},
      {"a storage without the functions the self-test insists on",
       {{R,
         "preffix:\n  - e: [system]\nrules_group:\n  - group:\n      group_id: 1\n      enabled: yes\n"
         "rules:\n" +
             rule(1)}},
       {{R, 1, "error", "required-function", "preffix does not list include, fopen"}}},
      {"a false-positive rule for parameters, with a failing sample",
       {{R,
         "preffix:\n  - e: [system]\n  - f: [fopen]\n  - i: [include]\nfp_rules:\n  - fp_rule:\n"
         "      fp_id: 1\n      filename: a.php\n      detection: 'gzinflate\\('\n      check_right: 'e|'\n"
         "rules_group:\n  - group:\n      group_id: 1\n      enabled: yes\nrules:\n" +
             rule(1)}},
       {{R, 9, "warning", "never-fires", "the false-positive detection 'gzinflate\\(' can never match"},
        {R, 10, "error", "sample", "'check_right' 'e|' does not match the detection"}}},
      {"list lines the readers drop or merge",
       {{R, HEAD + rule(1)},
        {"black_urls_list", "evil.example\n# not a comment\nevil.example\npaste.example/raw\n"},
        {"rce_patterns_list", "netcat -e\nx|block|(\n"},
        {"exclude_files_list", "site/a.php\n.php\nREADME\n"},
        {"params_pattern_list", "system: rce_pattern_list\nsytsem: rce_patterns_list\n"}},
       {{"black_urls_list", 2, "warning", "list-line", "'#' is part of the entry"},
        {"black_urls_list", 3, "warning", "list-line", "'evil.example' is listed again (line 1)"},
        {"black_urls_list", 4, "warning", "list-line", "never matches: the entries are compared with the host part"},
        {"rce_patterns_list", 1, "warning", "list-line", "the whole line is the pattern"},
        {"rce_patterns_list", 2, "error", "pattern", "the pattern does not compile"},
        {"exclude_files_list", 1, "warning", "list-line", "'site/a.php' is covered by '.php' (line 2)"},
        {"exclude_files_list", 3, "warning", "list-line", "every entry after the first needs a '.'"},
        {"params_pattern_list", 1, "warning", "list-line",
         "unknown flag word 'rce_pattern_list' is ignored (did you mean 'rce_patterns_list'?)"},
        {"params_pattern_list", 1, "warning", "list-line", "no flag word: the line changes nothing"},
        {"params_pattern_list", 2, "warning", "list-line", "ignored: 'sytsem' is not under preffix"}}},
  };
  for (const Case &c : cases) {
    vesk_test::TempDir fresh;
    // The helper writes into the fixture's directory, so the paths are exchanged to make it use a
    // new one for this case. Without that, a list file or script_rules.yaml from an earlier case
    // would still be present and add diagnostics. The second exchange gives each object its own
    // path back before the new directory goes out of scope.
    std::swap(dir.path, fresh.path);
    const vesk_test::RunResult r = run(c.files);
    std::swap(dir.path, fresh.path);
    const std::vector<Found> found = parse(r.out);
    // Catches surplus diagnostics, which the search below cannot see because it only looks for the
    // expected ones. The check does not stop the case, so the missing diagnostics are still listed
    // by name.
    EXPECT_EQ(found.size(), c.expected.size()) << c.what << "\n" << r.out;
    bool any_error = false;
    for (const Expected &e : c.expected) {
      // The severity is wrapped in a string because comparing two C strings with == would compare
      // their addresses. In the search below the left side is already a std::string, so the text
      // is compared there.
      any_error = any_error || std::string(e.severity) == "error";
      bool seen = false;
      for (const Found &f : found)
        seen = seen || (f.file == e.file && f.line == e.line && f.severity == e.severity && f.check == e.check &&
                        f.message.find(e.text) != std::string::npos);
      // The failure message carries the whole output, since a miss is often a diagnostic that did
      // appear but with another line or wording.
      EXPECT_TRUE(seen) << c.what << ": no " << e.severity << " [" << e.check << "] at " << e.file << ":" << e.line
                        << " saying \"" << e.text << "\"\n"
                        << r.out;
    }
    // The status follows the worst severity: 2 when at least one error is expected, 1 for warnings
    // alone, 0 for none. The 'S:' prefix case has one warning and must end with 1, while the
    // misspelt action has an error and a warning and must end with 2.
    EXPECT_EQ(r.status, any_error ? 2 : c.expected.empty() ? 0 : 1) << c.what;
  }
}

// The keys the linter accepts are the readers' own: a rule with every key of the
// readers' table gives no unknown-key diagnostic.
TEST_F(Lint, KnowsEveryKeyTheReadersKnow) {
  // The rule is generated from the readers' own table, so a key added there is covered here
  // without an edit. The six spaces match the field indentation used by rule().
  std::string rules = HEAD + "  - rule:\n";
  for (const YamlFieldName &f : RULE_FIELDS) rules += "      " + std::string(f.name) + ": x\n";
  const vesk_test::RunResult r = run({{"rules.yaml", rules}});
  for (const Found &f : parse(r.out)) EXPECT_NE(f.check, "unknown-key") << f.message;
  // Also keeps the loop above from passing on a run that reported nothing: the value x has to
  // cause errors.
  EXPECT_EQ(r.status, 2) << "the values are no good, the keys are";
}

// Multiplied out, 800 rules times 100,000 entries times 30 bytes is 2.4 billion bytes, or about
// 2289 MiB, against the limit of 1861.8 MiB. That is why the summary is expected to start with the
// digit 2. Fewer rules or entries could bring the need under the limit and turn the case round.
TEST_F(Lint, StorageThatDoesNotFit) {
  // Every rule keeps its own copy of its danger-file list: 800 rules naming a list of
  // 100,000 entries need about 30 bytes per entry each, more than the sizing region's
  // 1.8 GiB in all, from a few MiB of sources.
  std::string rules = HEAD, list;
  // The name in danger_files is the list file's name without its prefix, so "big" here must match
  // the suffix of the file written below.
  for (int i = 1; i <= 800; ++i) rules += rule(i, "      danger_files: big\n");
  for (int i = 0; i < 100000; ++i) list += "u" + std::to_string(i) + "/s.php\n";
  const vesk_test::RunResult r =
      run({{"rules.yaml", rules}, {std::string(SUSP_FILES_LIST_PREFIX) + "big", list}}, {"--size"});
  EXPECT_EQ(r.status, 2);
  const std::vector<Found> found = parse(r.out);
  // The assertion ends the test on a wrong count because the next checks read the first element.
  // The printed output is cut to 2000 characters so that a flood of diagnostics stays readable.
  ASSERT_EQ(found.size(), 1u) << r.out.substr(0, 2000);
  EXPECT_EQ(found[0].check, "storage-size");
  EXPECT_NE(found[0].message.find("more than the 1861.8 MiB a build can hold"), std::string::npos) << r.out;
  // The summary has no line and column, so parse() leaves it out and it is searched for in the raw
  // output.
  EXPECT_NE(r.out.find("rules.yaml: the storage needs about 2"), std::string::npos) << r.out;
}

// What stopped a build at 20 MiB before its sizing region could grow is a storage that fits.
TEST_F(Lint, StorageOfMoreThan20MiBFits) {
  // The text alone passes 20 MiB: 5400 lines of 4000 filler characters are 21.6 million bytes,
  // about 20.6 MiB. The number in front makes each entry different, as a repeated entry would give
  // a list-line warning and the status would no longer be 0.
  std::string urls;
  const std::string tail(4000, 'x');
  for (int i = 0; i < 5400; ++i) urls += std::to_string(i) + tail + "\n";
  const vesk_test::RunResult r = run({{"rules.yaml", HEAD + rule(1)}, {"black_urls_list", urls}}, {"--size"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("rules.yaml: the storage needs about 2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" MiB of the 1861.8 MiB a build can hold"), std::string::npos) << r.out;
}

TEST_F(Lint, Formats) {
  const std::map<std::string, std::string> files = {{"rules.yaml", HEAD + rule(1, "      chek_buf: 's:a,b'\n")}};
  const vesk_test::RunResult json = run(files, {"--format", "json"});
  EXPECT_EQ(json.status, 2);
  EXPECT_NE(json.out.find("[\n  {\"file\": \"rules.yaml\", \"line\": 24, \"column\": 7, \"severity\": \"error\", "
                          "\"message\": \"unknown key 'chek_buf' in a rule (did you mean 'check_buf'?)"),
            std::string::npos)
      << json.out;
  // Together with the opening bracket checked above, this pins the closing of the array straight
  // after the object, without a trailing comma.
  EXPECT_NE(json.out.find("\"check\": \"unknown-key\"}\n]\n"), std::string::npos) << json.out;
  const vesk_test::RunResult github = run(files, {"--format", "github"});
  EXPECT_EQ(github.status, 2);
  // Searching backwards from position 0 can only match at the very start, so this is a test for a
  // prefix: no other text may come before the annotation.
  EXPECT_EQ(github.out.rfind("::error file=rules.yaml,line=24,col=7,title=vesk-lint unknown-key::unknown key "
                             "'chek_buf'",
                             0),
            0u)
      << github.out;
  EXPECT_EQ(github.err, "") << "annotations only";
}

// Nothing is written into the fixture's directory here, so the "." case finds no rules.yaml and
// must report it in the usual diagnostic form, with line and column 0. Usage faults and a bad
// directory go to the error stream instead, and all three failures end with status 2.
TEST_F(Lint, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *out_starts, *err_starts;
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: vesk-lint", ""},
      {{"--version"}, 0, "vesk-lint ", ""},
      {{"--format", "xml"}, 2, "", "usage: vesk-lint"},
      {{"no-such-dir"}, 2, "", "vesk-lint: no-such-dir: not a directory"},
      {{"."}, 2, "rules.yaml:0:0: error: cannot read it", ""},
  };
  // Each case needs at least one argument, because the first one labels a failed status check.
  for (const Case &c : cases) {
    const vesk_test::RunResult r = vesk_test::run_in(dir.path, VESK_LINT_PATH, c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << r.out;
    EXPECT_EQ(r.err.rfind(c.err_starts, 0), 0u) << r.err;
  }
}

}  // namespace
