// Which restored record a check compares: the rule or group selected by an id, and the
// group links of a rule. The records are made on the heap, so that the lists can hold what
// a build never stores (repeated ids, ids that differ only above 32 bits, a rule linked into
// several groups) and each answer can be told apart by its message.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "detector_checks.h"
#include "group_checks.h"
#include "verify_support.h"

using vesk_test::run_child;
using vesk_test::RunResult;
using vesk_test::TempDir;

namespace {

// Zeroed heap records, released with the test.
struct Records {
  std::vector<void *> blocks;
  ~Records() {
    for (void *p : blocks) std::free(p);
  }
  template <class T>
  T *make() {
    void *p = std::calloc(1, sizeof(T));
    blocks.push_back(p);
    return static_cast<T *>(p);
  }

  // Rules linked in the order given.
  Rule *rules(const std::vector<std::pair<uint64_t, const char *>> &id_and_description) {
    Rule *first = nullptr, *last = nullptr;
    for (const auto &[id, description] : id_and_description) {
      Rule *rule = make<Rule>();
      rule->id = id;
      rule->description = const_cast<char *>(description);
      if (last)
        last->next = rule;
      else
        first = rule;
      last = rule;
    }
    return first;
  }

  Rule *rule(uint64_t id, int32_t group_id, Rule *after = nullptr) {
    Rule *rule = make<Rule>();
    rule->id = id;
    rule->group_id = group_id;
    if (after) after->next = rule;
    return rule;
  }

  GroupDetector *group(int32_t group_id, const std::vector<Rule *> &linked, GroupDetector *after = nullptr,
                       const char *name = nullptr) {
    GroupDetector *group = make<GroupDetector>();
    group->group_id = group_id;
    group->group_name = const_cast<char *>(name);
    GroupRuleLink *tail = nullptr;
    for (Rule *rule : linked) {
      auto *link = make<GroupRuleLink>();
      link->rule = rule;
      if (tail)
        tail->next = link;
      else
        group->rules = link;
      tail = link;
    }
    if (after) after->next = group;
    return group;
  }
};

constexpr uint64_t HIGH = uint64_t{1} << 32;

std::string rules_file(const std::vector<std::pair<const char *, const char *>> &id_and_description) {
  std::string text = "rules:\n";
  for (const auto &[id, description] : id_and_description)
    text += std::string("  - rule:\n      id: ") + id + "\n      description: " + description + "\n";
  return text;
}

RunResult detectors(const std::string &source, Rule *first) {
  TempDir dir;
  dir.write("rules.yaml", source);
  return run_child(dir.path, [&] { test_detectors("rules.yaml", first, nullptr); });
}

TEST(RuleSelection, RepeatedIdComparesTheFirstRuleInListOrder) {
  Records r;
  // The check of id 9 passes both rules of id 7 before an id 7 is asked for.
  Rule *first = r.rules({{7, "first"}, {7, "second"}, {9, "other"}});
  for (const char *order : {"9 then 7", "7 alone"}) {
    SCOPED_TRACE(order);
    const bool nine_first = order[0] == '9';
    auto source = [&](const char *description) {
      if (nine_first) return rules_file({{"9", "other"}, {"7", description}});
      return rules_file({{"7", description}});
    };
    RunResult pass = detectors(source("first"), first);
    EXPECT_EQ(pass.status, 0) << pass.err;
    RunResult fail = detectors(source("second"), first);
    EXPECT_EQ(fail.status, 255);
    EXPECT_EQ(fail.err, "[0033] Something wrong with yaml paser. Can't find second\n");
  }
}

// An id selects the rule whose whole stored id is the one the reader stores for the text;
// ids the reader cannot keep in 32 bits are refused.
TEST(RuleSelection, AnIdSelectsByTheReadersWholeValue) {
  Records r;
  // The last two as the reader stores "3000000000" and "-5".
  Rule *first = r.rules({{HIGH + 7, "wide"},
                         {7, "narrow"},
                         {HIGH + 8, "eight"},
                         {10, "ten"},
                         {2147483647, "max"},
                         {~uint64_t{1294967295}, "big"},
                         {~uint64_t{4}, "minus five"}});
  struct Case {
    const char *id;
    const char *description;
    const char *err;
  } const cases[] = {
      {"7", "narrow", ""},
      {"2147483647", "max", ""},
      {"8", "eight", "[0030] Something wrong with yaml paser. Error with rule id 8\n"},
      {"010", "ten", ""},  // the reader reads the digits as a decimal number
      {"4294967303", "wide", "[0030] Something wrong with yaml paser. Error with rule id 4294967303\n"},
      {"3000000000", "big", "[0030] Something wrong with yaml paser. Error with rule id 3000000000\n"},
      {"-5", "minus five", "[0030] Something wrong with yaml paser. Error with rule id -5\n"},
  };
  for (const Case &c : cases) {
    RunResult result = detectors(rules_file({{c.id, c.description}}), first);
    EXPECT_EQ(result.err, c.err) << c.id;
    EXPECT_EQ(result.status, *c.err ? 255 : 0) << c.id;
  }
}

TEST(RuleSelection, AnIdNoRuleCarriesFailsAfterEarlierSelections) {
  Records r;
  Rule *first = r.rules({{7, "seven"}, {8, "eight"}});
  RunResult fail = detectors(rules_file({{"8", "eight"}, {"7", "seven"}, {"6", "six"}}), first);
  EXPECT_EQ(fail.status, 255);
  EXPECT_EQ(fail.err, "[0030] Something wrong with yaml paser. Error with rule id 6\n");
}

RunResult groups_detectors(const std::string &source, const GroupDetector *first) {
  TempDir dir;
  dir.write("rules.yaml", source);
  return run_child(dir.path, [&] { test_groups_detectors("rules.yaml", first); });
}

std::string groups_file(const std::vector<std::pair<const char *, const char *>> &id_and_name) {
  std::string text = "rules_group:\n";
  for (const auto &[id, name] : id_and_name)
    text += std::string("  - group:\n      group_id: ") + id + "\n      group_name: " + name + "\n";
  return text;
}

TEST(GroupSelection, RepeatedIdComparesTheFirstGroupInListOrder) {
  Records r;
  GroupDetector *first = r.group(3, {}, nullptr, "first");
  r.group(5, {}, r.group(3, {}, first, "second"), "other");
  RunResult pass = groups_detectors(groups_file({{"5", "other"}, {"3", "first"}, {"4294967301", "other"}}), first);
  EXPECT_EQ(pass.status, 0) << pass.err;
  RunResult fail = groups_detectors(groups_file({{"5", "other"}, {"3", "second"}}), first);
  EXPECT_EQ(fail.status, 255);
  EXPECT_EQ(fail.err, "[0079] Something wrong with yaml paser. Can't find second\n");
  RunResult missing = groups_detectors(groups_file({{"3", "first"}, {"4", "none"}}), first);
  EXPECT_EQ(missing.err, "[0077] Something wrong with yaml paser. Error with group id 4\n");
}

TEST(GroupSelection, WithoutGroupsAnIdIsNotConverted) {
  RunResult r = groups_detectors(groups_file({{"12abc", "x"}}), nullptr);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "[0077] Something wrong with yaml paser. Error with group id 12abc\n");
}

RunResult group_links(const Rule *first_rule, const GroupDetector *first_group) {
  return run_child(".", [&] { check_rules_groups_list(first_rule, first_group); });
}

std::string elsewhere(uint64_t id, int own, int other) {
  return "[0128] Something wrong in rule id " + std::to_string(id) + " and group. Should be in " + std::to_string(own) +
         " but it is in " + std::to_string(other) + "\n";
}

TEST(GroupLinkCheck, TheFirstLinkIntoAnotherGroupIsReported) {
  struct Case {
    const char *name;
    int32_t rule_group;
    std::vector<int32_t> linking_groups;  // in list order, each linking the one rule
    const char *expected_err;             // empty: passes
  };
  const std::string after_own = elsewhere(5, 1, 2), before_own = elsewhere(5, 2, 1), third = elsewhere(5, 1, 3);
  const std::vector<Case> cases = {
      {"own group first", 1, {1, 2}, after_own.c_str()},
      {"own group last", 2, {1, 2}, before_own.c_str()},
      {"two other groups", 1, {1, 3, 2}, third.c_str()},
      {"own group twice", 1, {1, 1}, ""},
      {"own group twice, then another", 1, {1, 1, 3}, third.c_str()},
      {"no link", 1, {}, "[0129] Something wrong in rule id 5 and group 1 does not exists\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Records r;
    Rule *rule = r.rule(5, c.rule_group);
    GroupDetector *first = nullptr, *last = nullptr;
    for (int32_t id : c.linking_groups) {
      last = r.group(id, {rule}, last);
      if (!first) first = last;
    }
    RunResult result = group_links(rule, first);
    EXPECT_EQ(result.err, c.expected_err);
    EXPECT_EQ(result.status, c.expected_err[0] ? 255 : 0);
  }
}

TEST(GroupLinkCheck, LinksAreFoundByTheFullId) {
  Records r;
  // Two rules of one id: each one's links are the links of that id.
  Rule *a = r.rule(5, 1);
  Rule *b = r.rule(5, 2, a);
  GroupDetector *groups = r.group(1, {nullptr, a});
  r.group(2, {b}, groups);
  RunResult same_id = group_links(a, groups);
  EXPECT_EQ(same_id.status, 255);
  EXPECT_EQ(same_id.err, elsewhere(5, 1, 2));

  // Ids that share their low 32 bits are different rules here.
  Rule *c = r.rule(5, 1);
  Rule *d = r.rule(HIGH + 5, 2, c);
  GroupDetector *wide = r.group(1, {c});
  r.group(2, {d}, wide);
  RunResult distinct = group_links(c, wide);
  EXPECT_EQ(distinct.status, 0) << distinct.err;
}

TEST(GroupLinkCheck, RulesAreCheckedInListOrder) {
  Records r;
  Rule *unlinked = r.rule(1, 1);
  Rule *ungrouped = r.rule(2, 0, unlinked);
  GroupDetector *groups = r.group(1, {ungrouped});
  EXPECT_EQ(group_links(unlinked, groups).err, "[0129] Something wrong in rule id 1 and group 1 does not exists\n");
  EXPECT_EQ(group_links(ungrouped, groups).err, "[0127] Something wrong in rule id 2 and group\n");
}

}  // namespace
