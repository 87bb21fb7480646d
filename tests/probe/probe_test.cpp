// vesk-probe as a test runner of rule sets: expectations and the exit status they give,
// the report formats, explanations, the class code a call takes from the storage, and
// building from sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace fs = std::filesystem;

namespace {

// Rule 1 blocks a command that names the password file, rule 2 logs every exec, rule 3
// watches another function, rule 4 starts requests; file_put_contents is a write-logger.
const char *const RULES =
    "preffix:\n"
    "  - e: [system, exec]\n"
    "  - f: [fopen]\n"
    "  - i: [include]\n"
    "writeloggers:\n"
    "  - file_put_contents\n"
    "rules_group:\n"
    "  - group:\n      group_id: 1\n      group_name: commands\n      app_name_id: 0\n      enabled: yes\n"
    "rules:\n"
    "  - rule:\n      id: 1\n      description: reads passwd\n      group_id: 1\n      action: BLOCK\n"
    "      funcname: system\n      detection: 'c:e'\n      check_buf: 'r:/etc/passwd'\n"
    "  - rule:\n      id: 2\n      group_id: 1\n      action: LOG\n      funcname: exec\n      detection: 'c:e'\n"
    "  - rule:\n      id: 3\n      group_id: 1\n      action: BLOCK\n      funcname: fopen\n      detection: 'c:f'\n"
    "      check_buf: 's:/secret'\n"
    "  - rule:\n      id: 4\n      group_id: 1\n      action: LOG\n      script_ext: 's:/up.php'\n"
    "      target: before_execution_negative\n";

// Rule 7 watches fopen like rule 3 but has no check_buf, so a call without parameters is enough to
// trigger it when the script is /www/up.php.
const char *const SCRIPT_RULES =
    "rules:\n"
    "  - rule:\n      id: 7\n      script: /www/up.php\n      action: BLOCK\n      funcname: fopen\n"
    "      detection: 'c:f'\n";

// GoogleTest makes a new fixture for every test, so a test may overwrite or delete the rule
// sources without affecting the next. The sources have a directory of their own, apart from the
// request file, which lets a test check that the probe adds nothing to them.
struct Probe : ::testing::Test {
  vesk_test::TempDir dir;
  fs::path sources;

  void SetUp() override {
    sources = dir.path / "rules";
    fs::create_directories(sources);
    write(sources / "rules.yaml", RULES);
    write(sources / "script_rules.yaml", SCRIPT_RULES);
  }
  // Replaces existing content; the parent directory must exist. The temporary stream is closed at
  // the end of the statement, so the file is complete before a probe starts. Binary mode keeps the
  // bytes as given.
  static void write(const fs::path &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; }

  // Runs the probe on one request file (named r.req, in the test's directory).
  vesk_test::RunResult run(const std::string &request, std::vector<std::string> options = {}) {
    // Overwritten on each run, so a test can call this repeatedly. The probe gets the bare name
    // and runs in this directory, which is why messages start with "r.req:" and not with a
    // temporary path.
    write(dir.path / "r.req", request);
    std::vector<std::string> args = {"--from-sources", sources.string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("r.req");
    return vesk_test::run_in(dir.path, VESK_PROBE_PATH, args);
  }
};

// Status 0 means that all expectations held and 3 that at least one failed. Neither is used for
// input errors (1) or for a storage that could not be had (2).
TEST_F(Probe, ExpectationsDecideTheExitStatus) {
  struct Case {
    const char *what;
    const char *request;
    int status;
    const char *shown;  // a line (or part of one) of standard output
  };
  // "expect pass 1" asks for a near miss: rule 1 watches system, but "ls" does not match its
  // check_buf, so the rule took part and did not fire. Rule 3 watches fopen and cannot miss a
  // system call, so "expect pass 3" fails although nothing was detected. For the start of a
  // request, rule 4 logs /www/up.php and lets /www/index.php pass.
  const Case cases[] = {
      {"every expectation holds",
       "call system\n  param cat /etc/passwd\n  expect block 1\n"
       "call system\n  param ls\n  expect pass 1\n"
       "call exec\n  expect log 2\n",
       0, "summary: 3 expectations, 3 held, 0 failed"},
      {"a log verdict is no block", "call exec\n  expect block 2\n", 3,
       "  expect block 2: FAILED at r.req:2: got log by rule 2 (Common recognizer)"},
      {"a block verdict is no pass", "call system\n  param cat /etc/passwd\n  expect pass\n", 3,
       "FAILED at r.req:3: got block by rule 1"},
      {"another rule decided", "call system\n  param cat /etc/passwd\n  expect block 2\n", 3, "got block by rule 1"},
      {"a near miss must take part in the check", "call system\n  param ls\n  expect pass 3\n", 3,
       "rule 3 takes no part in this check (no such rule, or it watches other functions)"},
      {"a near miss of a rule that does not exist", "call system\n  param ls\n  expect pass 99\n", 3,
       "rule 99 takes no part"},
      {"a write-logger's call gives the log verdict", "call file_put_contents\n  expect log 0\n", 0,
       "summary: 1 expectations, 1 held, 0 failed"},
      {"start of a request",
       "script /www/up.php\nrinit\n  expect log 4\nscript /www/index.php\nrinit\n  expect pass 4\n", 0,
       "summary: 2 expectations, 2 held, 0 failed"},
      {"per-script rules from script_rules.yaml", "script /www/up.php\ncall fopen\n  expect block 7\n", 0,
       "expect block 7: held"},
  };
  for (const Case &c : cases) {
    const vesk_test::RunResult r = run(c.request);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
    // A substring search, so a case can quote just the part of the line that matters to it.
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << c.what << "\n" << r.out;
  }
}

TEST_F(Probe, RequestFileErrorsNameFileAndLine) {
  struct Case {
    const char *request;
    const char *message;
  };
  const Case cases[] = {
      {"expect pass\n", "r.req:1: expect without a call or rinit before it"},
      {"call exec\n\n  expect block one\n", "r.req:3: expect block and expect log take one rule id"},
      {"call exec\n  expect maybe\n", "r.req:2: expect needs block ID, log ID or pass"},
      {"call exec\n  expect pass\n  param late\n", "r.req:3: call attribute after an expectation of the call"},
      {"call exec ee\n", "r.req:1: a category is one character"},
      {"call exec\n  param bad\\q\n", "r.req:2: bad escape in value"},
  };
  for (const Case &c : cases) {
    const vesk_test::RunResult r = run(c.request);
    EXPECT_EQ(r.status, 1) << c.request;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Several cases begin with a valid call. Empty output shows that this call was not carried out
    // before the error further down was found.
    EXPECT_EQ(r.out, "") << "nothing runs before the whole file is read";
  }
}

// The module adds the function's class code to the history for every call; so does the
// probe for a call without a category. "-" adds nothing, another character replaces it.
TEST_F(Probe, CallsTakeTheirClassCodeFromTheStorage) {
  // The history runs through the whole request file, newest code first. Call 1 adds "e|" because
  // the rules list system under "e". Call 2 adds nothing, so the text stays "e|". Call 3 puts its
  // own code in front, giving "x|e|".
  const vesk_test::RunResult r = run("call system\ncall system -\ncall system x\ncall strlen\n");
  // The file has no expectations and strlen merely draws a warning, so the run still ends with 0.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("call 1 system: detected=0 kind=0 rule_id=0 recognizer=null block_level=0 description=null "
                       "text=\"e|\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("call 2 system: detected=0 kind=0 rule_id=0 recognizer=null block_level=0 description=null "
                       "text=\"e|\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("call 3 system: detected=0 kind=0 rule_id=0 recognizer=null block_level=0 description=null "
                       "text=\"x|e|\""),
            std::string::npos)
      << r.out;
  // The warning belongs on standard error, where it cannot disturb a report read from standard
  // output.
  EXPECT_NE(r.err.find("r.req:4: warning: strlen is not hooked by the attached storage"), std::string::npos) << r.err;
}

TEST_F(Probe, ExplainNamesTheDecidingConditionWithoutChangingVerdicts) {
  // The first call gets past rule 1, so the reasons for the other rules are shown too. The second
  // is stopped by rule 1, which leaves rules 2, 3 and 4 unreached.
  const std::string request = "call system\n  param ls\ncall system\n  param cat /etc/passwd\n";
  const vesk_test::RunResult plain = run(request);
  const vesk_test::RunResult explained = run(request, {"--explain"});
  ASSERT_EQ(explained.status, 0) << explained.err;
  // Neighbouring rules with the same reason share a line, as rules 2 and 3 do here. Rule 4 has a
  // reason of its own and gets a separate line for the first call.
  for (const char *line : {
           "  explain rule 1 (group 1 commands): check_buf r:/etc/passwd matches no parameter\n",
           "  explain rules 2, 3 (group 1 commands): funcname does not name system\n",
           "  explain rule 4 (group 1 commands): target before_execution_negative: a start-of-request rule, not tried "
           "on calls\n",
           "  explain rule 1 (group 1 commands): fires\n",
           "  explain rules 2, 3, 4 (group 1 commands): not reached: rule 1 fired first\n",
       })
    EXPECT_NE(explained.out.find(line), std::string::npos) << line << "\n" << explained.out;
  // Removes the explanation lines and compares the rest with the plain run. Any verdict changed,
  // added or lost by --explain would show up as a difference.
  std::string without;
  std::istringstream in(explained.out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("  explain", 0) != 0) without += line + "\n";
  EXPECT_EQ(without, plain.out);
}

TEST_F(Probe, TapAndJunitReports) {
  // One expectation that holds and one that fails, so both kinds of result appear in each format:
  // rule 2 logs exec, which satisfies "log 2" but not "block 2".
  const std::string ok_fail = "call exec\n  expect log 2\ncall exec\n  expect block 2\n";
  const vesk_test::RunResult tap = run(ok_fail, {"--format", "tap"});
  // The report format does not affect the exit status: a failed expectation gives 3 here as in the
  // default format.
  EXPECT_EQ(tap.status, 3);
  // rfind with position 0 matches at the very start or not at all, so this is a prefix test.
  EXPECT_EQ(tap.out.rfind("TAP version 13\n", 0), 0u) << tap.out;
  // The leading newline ties the match to the start of a line. Without it, "not ok 1 - ..." would
  // also contain the searched text.
  EXPECT_NE(tap.out.find("\nok 1 - r.req:2 call exec: expect log 2\n"), std::string::npos) << tap.out;
  EXPECT_NE(tap.out.find("\nnot ok 2 - r.req:4 call exec: expect block 2\n  ---\n  message: \"got log by rule 2 "
                         "(Common recognizer)\"\n  ...\n"),
            std::string::npos)
      << tap.out;
  EXPECT_NE(tap.out.find("\n1..2\n"), std::string::npos) << tap.out;
  EXPECT_NE(tap.out.find("\n# call 1 exec: "), std::string::npos) << "verdicts are comments";

  const vesk_test::RunResult junit = run(ok_fail, {"--format", "junit"});
  EXPECT_EQ(junit.status, 3);
  // The counts stand in the opening tags, ahead of the test cases: two tests with one failure, for
  // the whole report and for the suite named after the request file.
  EXPECT_EQ(junit.out.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"vesk-probe\" tests=\"2\" "
                            "failures=\"1\">\n  <testsuite name=\"r.req\" tests=\"2\" failures=\"1\">\n",
                            0),
            0u)
      << junit.out;
  // An expectation that holds is an element without content; the failed one carries a failure
  // element with the same message as in TAP.
  EXPECT_NE(junit.out.find("<testcase classname=\"r.req\" name=\"line 2: call exec: expect log 2\"/>"),
            std::string::npos)
      << junit.out;
  EXPECT_NE(junit.out.find("<failure message=\"got log by rule 2 (Common recognizer)\"/>"), std::string::npos);
  // Verdict lines are kept as the suite's output, their quotes escaped.
  EXPECT_NE(junit.out.find("recognizer=&quot;Common recognizer&quot;"), std::string::npos) << junit.out;
}

TEST_F(Probe, BuildsFromSourcesAndLeavesThemAlone) {
  // The per-script rules come from DIR/script_rules.yaml, or from --script-rules.
  write(dir.path / "other.yaml",
        "rules:\n  - rule:\n      id: 8\n      script: /www/up.php\n      action: LOG\n      detection: 'c:f'\n");
  // script_rules.yaml still holds rule 7, which would block this fopen. That "log 8" holds
  // therefore shows that the option replaces that file and does not add to it. The name is
  // relative to the directory the probe runs in.
  vesk_test::RunResult r = run("script /www/up.php\ncall fopen\n  expect log 8\n", {"--script-rules", "other.yaml"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("attached " + sources.string() + " (built from sources, 1 per-script rule file)"),
            std::string::npos)
      << r.out;
  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(sources)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  // Holds after a successful build, so the images must have been produced somewhere else.
  EXPECT_EQ(left, (std::vector<std::string>{"rules.yaml", "script_rules.yaml"})) << "nothing is built in the sources";

  // A build that fails: make-storage's own message, and the status of "no storage".
  write(sources / "rules.yaml", std::string(RULES) + "  - rule:\n      id: 5\n      group_id: 9\n");
  // The rule just added names group 9, while the rules file declares group 1 alone. It extends the
  // rules list because that section comes last in RULES.
  r = run("call exec\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("[0126]"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("make-storage mkbin in " + sources.string() + " failed (exit status 255)"), std::string::npos)
      << r.err;
  // script_rules.yaml stays behind, so this shows that it cannot stand in for the main rules file.
  // The status matches that of a failed build; the message tells the two apart.
  fs::remove(sources / "rules.yaml");
  r = run("call exec\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("no rules.yaml in it"), std::string::npos) << r.err;
}

// Usage text that was asked for goes to standard output with status 0. After a wrong command line
// it goes to standard error with status 1, so a script never mistakes it for a report.
TEST_F(Probe, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usage_on_stdout;
  };
  // Covers an unknown option, no arguments, an unknown format, two storage sources at once, and
  // --script-rules without --from-sources.
  const Case cases[] = {
      {{"--help"}, 0, true},
      {{"--frobnicate", "r.req"}, 1, false},
      {{}, 1, false},
      {{"--format", "xml", "r.req"}, 1, false},
      {{"--from-sources", "x", "--install-dir", "y", "r.req"}, 1, false},
      {{"--script-rules", "x", "r.req"}, 1, false},
  };
  for (const Case &c : cases) {
    // Calls run_in directly because run() would add --from-sources and a request file. No r.req
    // exists in this test, so the bad arguments have to be noticed without one.
    const vesk_test::RunResult r = vesk_test::run_in(dir.path, VESK_PROBE_PATH, c.args);
    EXPECT_EQ(r.status, c.status) << c.args.size();
    // Together the two checks demand the usage text on exactly one stream, so printing it on both
    // fails as well.
    EXPECT_EQ(r.out.rfind("usage: vesk-probe", 0) == 0, c.usage_on_stdout) << r.out;
    EXPECT_EQ(r.err.rfind("usage: vesk-probe", 0) == 0, !c.usage_on_stdout) << r.err;
  }
  // Needs neither a storage nor a request file. Just the prefix is compared, so the test does not
  // change with the version.
  const vesk_test::RunResult v = vesk_test::run_in(dir.path, VESK_PROBE_PATH, {"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("vesk-probe ", 0), 0u) << v.out;
}

}  // namespace
