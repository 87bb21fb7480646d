// The shipped examples are tests of themselves: every rule of examples/rules has a call in
// examples/requests that it blocks or logs and a similar call that passes with the rule
// taking part, every expectation holds when the probe builds the directory from its
// sources, and the linter finds nothing to report.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace fs = std::filesystem;

namespace {

const fs::path EXAMPLES = fs::path(VESK_SOURCE_DIR) / "examples";

std::vector<std::string> request_files() {
  std::vector<std::string> files;
  for (const auto &entry : fs::directory_iterator(EXAMPLES / "requests"))
    if (entry.path().extension() == ".req") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// The ids of the detector rules of a rules file: the "id:" keys (false-positive rules
// say "fp_id:", groups "group_id:").
std::set<long> rule_ids(const fs::path &file) {
  static const std::regex id(R"(^\s*id:\s*(\d+)\s*$)");
  std::set<long> ids;
  std::istringstream in(vesk_test::slurp(file));
  for (std::string line; std::getline(in, line);)
    if (std::smatch m; std::regex_match(line, m, id)) ids.insert(std::stol(m[1]));
  return ids;
}

TEST(Examples, EveryRuleFiresAndPassesInTheRequests) {
  vesk_test::TempDir cwd;
  std::vector<std::string> args = {"--from-sources", (EXAMPLES / "rules").string(), "--format", "tap"};
  const std::vector<std::string> requests = request_files();
  ASSERT_FALSE(requests.empty());
  args.insert(args.end(), requests.begin(), requests.end());
  const vesk_test::RunResult r = vesk_test::run_in(cwd.path, VESK_PROBE_PATH, args);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "") << "a request names a function the storage does not hook";
  EXPECT_EQ(r.out.find("not ok"), std::string::npos) << r.out;

  // Which rules an expectation that held shows firing, and which it shows passing.
  static const std::regex held(R"(^ok \d+ - \S+ (?:call \S+|rinit): expect (block|log|pass)((?: \d+)*)$)");
  std::set<long> fired, passed;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, held)) continue;
    std::istringstream ids(m[2].str());
    for (long id; ids >> id;) (m[1] == "pass" ? passed : fired).insert(id);
  }
  std::set<long> rules = rule_ids(EXAMPLES / "rules" / "rules.yaml");
  rules.merge(rule_ids(EXAMPLES / "rules" / "script_rules.yaml"));
  ASSERT_GE(rules.size(), 10u);
  for (long id : rules) {
    EXPECT_TRUE(fired.contains(id)) << "no request shows rule " << id << " blocking or logging a call";
    EXPECT_TRUE(passed.contains(id)) << "no request shows rule " << id << " letting a similar call pass";
  }
}

// The walk-through of docs/RULES.md shows commands with their output: its rule file lints
// clean, and the probe's run on its request file prints what the document shows.
TEST(Examples, RulesWalkThroughHolds) {
  std::vector<std::string> doc;
  {
    std::istringstream in(vesk_test::slurp(fs::path(VESK_SOURCE_DIR) / "docs" / "RULES.md"));
    for (std::string line; std::getline(in, line);) doc.push_back(line);
  }
  // The lines of an indented block after the line `start`, up to the line that ends it.
  auto block_after = [&](const std::string &start, auto ends) {
    std::string text;
    auto it = std::find(doc.begin(), doc.end(), start);
    if (it == doc.end()) return std::string("(no line: " + start + ")");
    for (++it; it != doc.end() && !ends(*it); ++it) text += (it->size() >= 4 ? it->substr(4) : std::string()) + "\n";
    return text;
  };
  auto heredoc_end = [](const std::string &line) { return line == "    EOF"; };
  auto next_command = [](const std::string &line) { return line.rfind("    $ ", 0) == 0 || line.empty(); };

  vesk_test::TempDir cwd;
  fs::create_directories(cwd.path / "rules");
  cwd.write("rules/rules.yaml", block_after("    $ cat > rules/rules.yaml <<'EOF'", heredoc_end));
  cwd.write("passwd.req", block_after("    $ cat > passwd.req <<'EOF'", heredoc_end));
  const vesk_test::RunResult lint = vesk_test::run_in(cwd.path, VESK_LINT_PATH, {"rules"});
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
  EXPECT_EQ(lint.out, "");
  const vesk_test::RunResult probe =
      vesk_test::run_in(cwd.path, VESK_PROBE_PATH, {"--from-sources", "rules", "passwd.req"});
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.out, block_after("    $ vesk-probe --from-sources rules passwd.req", next_command));
}

TEST(Examples, LintFindsNothing) {
  vesk_test::TempDir cwd;
  const vesk_test::RunResult r = vesk_test::run_in(cwd.path, VESK_LINT_PATH, {(EXAMPLES / "rules").string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
