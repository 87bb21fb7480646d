// Explanations of the check chain: every rule of the walk is reported with the condition
// that decided it, and asking for an explanation changes neither a verdict nor the text.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "chain_fixture.h"
#include "vesk_runtime.h"

using chain_test::AttachedStorage;
using chain_test::set_params;

namespace {

// Builds one small rule storage and walks it twice for the same call, once to get a verdict and
// once to get an explanation, then compares the two. The walk reads the current script and the
// parameters from request state, so a test attaches the storage and sets both before it checks or
// explains. Explanation notes arrive through a callback that gathers them into a struct, where
// order, reason text and script pattern can be compared. One test covers function calls, the other
// the start of a request.
constexpr const char *SCRIPT = "/var/www/site/index.php";
constexpr const char *REPAIR = "/var/www/site/repair.php";
constexpr const char *ADMIN = "/var/www/site/admin.php";
constexpr const char *EXCLUDED = "/var/www/site/cron.php";

// The fields are pasted in as they are, so the caller supplies whole lines with six spaces of
// indent and a closing newline; otherwise the next rule's text would run into them.
std::string rule(int id, int group, const std::string &fields) {
  return "  - rule:\n      id: " + std::to_string(id) + "\n      group_id: " + std::to_string(group) + "\n" + fields;
}

// Each rule is built to stop at a different condition for a system call with history "e|". Rule
// 101 sits in the disabled group 2, 103 wants the history to start with "d|", 104 belongs to the
// start of a request, and 105 names exec. That leaves 106, which depends on the parameter, and
// 107, which has no parameter matcher.
AttachedStorage::Sources sources() {
  AttachedStorage::Sources s;
  s.rules_yaml =
      chain_test::rules_head(
          "  - fp_rule:\n      fp_id: 1\n      filename: repair.php\n      detection: 'e\\|'\n",
          "  - group:\n      group_id: 2\n      group_name: off\n      app_name_id: 0\n      enabled: no\n"
          "  - group:\n      group_id: 1\n      group_name: on\n      app_name_id: 0\n      enabled: yes\n") +
      rule(101, 2, "      funcname: system\n      detection: 'c:e'\n") +
      rule(103, 1, "      funcname: system\n      detection: 'r:d\\|'\n") +
      rule(104, 1, "      detection: 'c:e'\n      target: before_execution_negative\n") +
      rule(105, 1, "      funcname: exec\n      detection: 'c:e'\n") +
      rule(106, 1, "      funcname: system\n      detection: 'c:e'\n      check_buf: 'r:/etc/passwd'\n") +
      rule(107, 1, "      funcname: system\n      detection: 'c:e'\n      level: 2\n");
  // cron.php is listed for the start-of-request test, where it keeps rule 104 from firing.
  s.lists = {{"exclude_files_list", "cron.php\n"}};
  // The detection looks for "o", which "e|" does not hold, so rule 202 ends at its detection
  // whenever the walk gets that far.
  s.script_rules_yaml =
      "rules:\n  - rule:\n      id: 202\n      script: '*'\n      funcname: eval\n"
      "      detection: 'c:o'\n";
  s.whitelist = chain_test::whitelist_v4({{ADMIN, {107}}});
  return s;
}

struct Notes {
  // A vector, not a map, so that a wrong order or a rule reported twice fails the comparison.
  std::vector<std::pair<uint32_t, int32_t>> decisions;  // in report order
  std::map<uint32_t, std::string> reasons;              // the last reason per rule
  std::map<uint32_t, std::string> scripts;              // the per-script file of a rule
};

// Strings are copied into the notes, so nothing here relies on the note outliving the callback. A
// rule without a script pattern leaves no entry in scripts.
void collect(const VeskExplainNote *note, void *context) {
  auto *notes = static_cast<Notes *>(context);
  notes->decisions.emplace_back(note->rule_id, note->decision);
  notes->reasons[note->rule_id] = note->reason;
  if (note->script) notes->scripts[note->rule_id] = note->script;
}

struct Outcome {
  int rule_id;
  std::string text;
};

// The history is copied because the check takes a writable buffer; returning the copy lets a test
// compare the text after two checks.
Outcome check(const char *function, const std::string &history, int32_t min_level) {
  std::string text = history;
  CheckResult r;
  vesk_check_chain(nullptr, &r, 0, function, text.data(), text.size(), min_level, 0);
  return {r.rule_id, text};
}

struct ExplainTest : ::testing::Test {
  void SetUp() override { chain_test::reset_request(); }
  void TearDown() override { chain_test::reset_request(); }
};

TEST_F(ExplainTest, EveryRuleWithItsDecidingCondition) {
  AttachedStorage storage(sources());
  ASSERT_TRUE(storage.ok);
  using P = std::pair<uint32_t, int32_t>;
  struct Case {
    const char *what;
    const char *script;
    const char *param;
    int32_t min_level;
    std::vector<P> expected;
    // The rule id the real check must return, 0 when no rule fires.
    int verdict;
  };
  // The same four decisions open each system call with minimum level 0, whatever the script or
  // parameter. With minimum level 3 the list is spelled out instead, since 103 to 105 then stop at
  // their level while 101 still stops at its group.
  const std::vector<P> head = {{101, VESK_EXPLAIN_GROUP},
                               {103, VESK_EXPLAIN_DETECTION},
                               {104, VESK_EXPLAIN_START_ONLY},
                               {105, VESK_EXPLAIN_FUNCTION}};
  auto with = [&](std::vector<P> tail) {
    std::vector<P> all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // With "ls", 106 finds no /etc/passwd, so 107 fires and 202 is not reached. For repair.php and
  // admin.php 107 is held back, the walk goes on to 202, and the verdict is 0.
  const Case cases[] = {
      {"the parameter matcher fires; the rest is not reached", SCRIPT, "cat /etc/passwd", 0,
       with({{106, VESK_EXPLAIN_FIRES}, {107, VESK_EXPLAIN_NOT_REACHED}, {202, VESK_EXPLAIN_NOT_REACHED}}), 106},
      {"no parameter matches: the next rule decides", SCRIPT, "ls", 0,
       with({{106, VESK_EXPLAIN_CHECK_BUF}, {107, VESK_EXPLAIN_FIRES}, {202, VESK_EXPLAIN_NOT_REACHED}}), 107},
      {"levels below the minimum: the level decides before anything else",
       SCRIPT,
       "ls",
       3,
       {{101, VESK_EXPLAIN_GROUP},
        {103, VESK_EXPLAIN_LEVEL},
        {104, VESK_EXPLAIN_LEVEL},
        {105, VESK_EXPLAIN_LEVEL},
        {106, VESK_EXPLAIN_LEVEL},
        {107, VESK_EXPLAIN_LEVEL},
        {202, VESK_EXPLAIN_DETECTION}},
       0},
      {"a false positive of the script", REPAIR, "ls", 0,
       with({{106, VESK_EXPLAIN_CHECK_BUF}, {107, VESK_EXPLAIN_FALSE_POSITIVE}, {202, VESK_EXPLAIN_DETECTION}}), 0},
      {"whitelisted for the script", ADMIN, "ls", 0,
       with({{106, VESK_EXPLAIN_CHECK_BUF}, {107, VESK_EXPLAIN_WHITELIST}, {202, VESK_EXPLAIN_DETECTION}}), 0},
  };
  for (const Case &c : cases) {
    vesk_set_cur_php_fname(c.script, nullptr, 1);
    set_params({c.param});
    const Outcome before = check("system", "e|", c.min_level);
    const int32_t matched_param = vesk_get_matched_param_index();
    Notes notes;
    const std::string text = "e|";
    vesk_explain_call("system", text.data(), text.size(), c.min_level, 0, collect, &notes);
    // Compared before the second check, which could set the index again and hide a change made by
    // the explanation.
    EXPECT_EQ(vesk_get_matched_param_index(), matched_param) << c.what << ": the verdict's parameter";
    const Outcome after = check("system", "e|", c.min_level);
    EXPECT_EQ(notes.decisions, c.expected) << c.what;
    EXPECT_EQ(before.rule_id, c.verdict) << c.what;
    EXPECT_EQ(after.rule_id, before.rule_id) << c.what << ": the explanation changed the verdict";
    EXPECT_EQ(after.text, before.text) << c.what;
    EXPECT_EQ(notes.scripts[202], "*") << c.what;
  }

  // The parameter behind a verdict stays the verdict's, whatever the explanation walks.
  vesk_set_cur_php_fname(SCRIPT, nullptr, 1);
  set_params({"cat /etc/passwd"});
  ASSERT_EQ(check("system", "e|", 0).rule_id, 106);
  ASSERT_EQ(vesk_get_matched_param_index(), 0);
  // Explaining exec takes another path than the system verdict, as 105 now names the function, yet
  // index 0 from rule 106 has to survive.
  Notes other;
  vesk_explain_call("exec", "e|", 2, 0, 0, collect, &other);
  EXPECT_EQ(vesk_get_matched_param_index(), 0);

  set_params({"ls"});
  Notes notes;
  vesk_explain_call("system", "e|", 2, 0, 0, collect, &notes);
  EXPECT_EQ(notes.reasons[101], "group 2 is not enabled (enabled: yes) and the call names no group");
  // The rule says 'r:d\|'; the reason shows the pattern with the leading ^ that ties it to the
  // start of the history.
  EXPECT_EQ(notes.reasons[103], "detection ^d\\| does not match the history text");
  EXPECT_EQ(notes.reasons[105], "funcname does not name system");
  EXPECT_EQ(notes.reasons[106], "check_buf r:/etc/passwd matches no parameter");
}

TEST_F(ExplainTest, StartOfRequest) {
  AttachedStorage storage(sources());
  ASSERT_TRUE(storage.ok);
  struct Case {
    const char *script;
    int32_t decision;
  };
  // One expected decision serves both halves: FIRES pairs with verdict 104, TARGET with verdict 0.
  for (const Case &c : {Case{SCRIPT, VESK_EXPLAIN_FIRES}, Case{EXCLUDED, VESK_EXPLAIN_TARGET}}) {
    vesk_set_cur_php_fname(c.script, nullptr, 1);
    Notes notes;
    vesk_explain_rinit(0, 0, c.script, collect, &notes);
    // Only the start-of-request rule of the walked group takes part.
    EXPECT_EQ(notes.decisions, (std::vector<std::pair<uint32_t, int32_t>>{{104, c.decision}})) << c.script;
    CheckResult r;
    vesk_check_chain_rinit(&r, 0, 0, 0, c.script);
    EXPECT_EQ(r.rule_id, c.decision == VESK_EXPLAIN_FIRES ? 104 : 0) << c.script;
  }
}

}  // namespace
