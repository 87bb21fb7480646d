// The tables that come from "rules.yaml" besides the detector rules: transformators with
// danger marks and parameter flags, write-loggers, signs, function groups, rule groups and
// their links, the old-format tables and the environment table. Each is read back from a
// restored image, built by `mkbin` where the sources pass the tool's own self-test and in
// this process where they are meant to be refused by it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "env_table.h"
#include "function_tables.h"
#include "groups.h"
#include "list_files.h"
#include "tables_fixture.h"

using vesk_test::MkbinRun;
using vesk_test::RestoredStorage;
using vesk_test::TempDir;

namespace {

// Checks what the readers of rules.yaml store, by building an image, restoring it and reading the
// tables back. TABLES_RULES feeds one mkbin run that the TablesImage tests share, so those tests
// must leave the restored tables as they found them. It repeats a write-logger, gives a second
// signs value and puts fopen in two groups, which shows which entry wins. Sources that the
// self-test would refuse go through build_in_process, where a callback fills the region directly.
// Check mode, with a null region and a last argument of 1, compares a file with the restored
// tables and stores nothing.
const std::string TABLES_RULES =
    "# function tables\n"
    "preffix:\n"
    "  - F: [fopen, fwrite]\n"
    "  - E: [exec]\n"
    "  - X: [system]\n"
    "  - U: [include]\n"
    "  - D: [shell_exec]\n"
    "danger:\n"
    "  - listed: [exec, not_intercepted]\n"
    "writeloggers:\n"
    "  - fwrite\n"
    "  - fwrite\n"
    "  - file_put_contents\n"
    "signs:\n"
    "  - 0x1F\n"
    "  - 99\n"
    "groups:\n"
    "  - files: [fopen, file_put_contents]\n"
    "  - fs: [fopen, fwrite]\n"
    "  - shell: exec\n"
    "rules_group:\n"
    "  - group:\n"
    "      group_id: 1\n"
    "      group_name: first\n"
    "      app_name_id: 0x10\n"
    "      enabled: yes\n"
    "  - group:\n"
    "      group_id: 2\n"
    "      group_name: second\n"
    "      enabled: Yes\n"
    "  - group:\n"
    "      group_id: 3\n"
    "      enabled: true\n";

// Finds the field by its byte offset and returns it untyped, so no int64_t pointer to a possibly
// unaligned address is formed. Callers hand it to make_signs or read it through vesk::load.
void *signs_slot(GlobalData *g) { return reinterpret_cast<unsigned char *>(g) + offsetof(GlobalData, signs); }

// One `mkbin` run shared by the read-only checks of the tables it built.
struct TablesImage : ::testing::Test {
  // Static because googletest makes a new fixture object for each test, while the directory and
  // the image must outlive them all.
  static inline TempDir *dir = nullptr;
  static inline MkbinRun *built = nullptr;

  // The source files must be in place before mkbin runs. The parameter list gives exec the flag
  // that shows as the 4 in its code.
  static void SetUpTestSuite() {
    dir = new TempDir;
    dir->write("rules.yaml", TABLES_RULES);
    dir->write("params_pattern_list", "exec: rce_patterns_list\n");
    built = new MkbinRun(vesk_test::run_mkbin(*dir));
  }
  // The run goes before its directory, in reverse order of creation; deleting the TempDir also
  // removes the files.
  static void TearDownTestSuite() {
    delete built;
    delete dir;
  }
  // A fatal failure here makes googletest skip the test body, so a failed build is reported with
  // its output and g() is not followed through a null pointer.
  void SetUp() override {
    ASSERT_EQ(built->run.status, 0) << built->run.out << built->run.err;
    ASSERT_NE(built->restored.global, nullptr);
  }
  // The pointer belongs to the shared run and is valid until TearDownTestSuite.
  GlobalData *g() const { return built->restored.global; }
};

TEST_F(TablesImage, TransformatorCodesCarryPrefixDangerAndFlags) {
  // A code is the prefix letter, then d for a function listed under danger or s for others, then
  // the character '0' plus the parameter flags. For exec that is E, d and '0' + 4, hence "Ed4";
  // fopen has neither mark nor flag and stays "Fs0".
  const std::map<std::string, std::string> expected = {{"fopen", "Fs0"},  {"fwrite", "Fs0"},  {"exec", "Ed4"},
                                                       {"system", "Xs0"}, {"include", "Us0"}, {"shell_exec", "Ds0"}};
  auto keys = vesk_test::keys_of(g()->transformators);
  EXPECT_EQ(keys.size(), expected.size());
  for (const auto &[name, code] : expected) {
    const char *stored = vesk_test::text_value(g()->transformators, name.c_str());
    ASSERT_NE(stored, nullptr) << name;
    EXPECT_EQ(std::string(stored), code) << name;
  }
  // A danger listing marks functions that a prefix has already stored; it does not add a name of
  // its own.
  EXPECT_EQ(vesk_test::text_value(g()->transformators, "not_intercepted"), nullptr);
}

TEST_F(TablesImage, OldConvertTakesTheFirstFunctionOfEachPrefixInIterationOrder) {
  // The expectation is taken from the restored map itself, because two functions share the prefix
  // F and which one is met first depends on the map's iteration order, not on the file.
  std::map<char, std::string> first_of;
  MapIter it = map_iter_();
  while (const char *name = map_next_(&g()->transformators, &it)) {
    const char prefix = static_cast<const char *>(map_value_(&it))[0];
    // emplace leaves an existing key alone, so each prefix keeps the first name met.
    first_of.emplace(prefix, name);
  }
  // The five prefixes in the source are F, E, X, U and D.
  ASSERT_EQ(first_of.size(), 5u);
  EXPECT_EQ(vesk::by_value(g()->old_convert.node_count), 5u);
  for (const auto &[prefix, name] : first_of) {
    const char key[2] = {prefix, '\0'};
    const char *stored = vesk_test::text_value(g()->old_convert, key);
    ASSERT_NE(stored, nullptr) << key;
    EXPECT_EQ(std::string(stored), name) << key;
  }
  // Either name is right for F, since nothing here fixes the iteration order; E has a single
  // function, so its answer is certain.
  EXPECT_TRUE(first_of['F'] == "fopen" || first_of['F'] == "fwrite");
  EXPECT_EQ(first_of['E'], "exec");
}

TEST_F(TablesImage, OldFormatHoldsTheDictionaryWithTheLaterIdOfRepeatedNames) {
  // The dictionary's 59 entries include two repeats of earlier names, which leaves 57 keys.
  EXPECT_EQ(vesk::by_value(g()->old_format.node_count), 57u);
  const std::map<std::string, int32_t> ids = {{"system", 27},       {"exec", 50},       {"mail", 53},
                                              {"gzuncompress", 47}, {"NoCommand", 255}, {"Reserved", 0}};
  for (const auto &[name, id] : ids) {
    // Starts at -1 so that a value left unwritten cannot pass for the id 0 of Reserved.
    int32_t v = -1;
    ASSERT_TRUE(vesk_test::int_value(g()->old_format, name.c_str(), &v)) << name;
    EXPECT_EQ(v, id) << name;
  }
  // Lookups distinguish case, so a name spelled with other capitals must not be found.
  for (const char *other_case : {"System", "EXEC", "noCommand"})
    EXPECT_EQ(map_get_(&g()->old_format, other_case), nullptr) << other_case;
}

TEST_F(TablesImage, WriteloggersAndSigns) {
  // Three lines make two nodes because fwrite is listed twice.
  EXPECT_EQ(vesk::by_value(g()->writeloggers.node_count), 2u);
  for (const char *name : {"fwrite", "file_put_contents"}) {
    int32_t v = 0;
    ASSERT_TRUE(vesk_test::int_value(g()->writeloggers, name, &v)) << name;
    EXPECT_EQ(v, 1);
  }
  // Only the first value of the section counts.
  EXPECT_EQ(vesk::load<int64_t>(signs_slot(g())), 31);
}

TEST_F(TablesImage, FunctionGroupsKeepTheFirstGroup) {
  // Five listings give four nodes: fopen appears under files and again under fs, and the earlier
  // group stays. The shell group is written as a single word instead of a list and is read all the
  // same.
  const std::map<std::string, std::string> expected = {
      {"fopen", "files"}, {"file_put_contents", "files"}, {"fwrite", "fs"}, {"exec", "shell"}};
  EXPECT_EQ(vesk::by_value(g()->groups.node_count), expected.size());
  for (const auto &[name, group] : expected) {
    const char *stored = vesk_test::text_value(g()->groups, name.c_str());
    ASSERT_NE(stored, nullptr) << name;
    EXPECT_EQ(std::string(stored), group) << name;
  }
}

TEST_F(TablesImage, GroupDetectorsInFileOrder) {
  struct Expected {
    int32_t id;
    const char *name;
    uint32_t app;
    int32_t enabled;
  };
  // "Yes" and "true" are not "yes".
  const Expected expected[] = {{1, "first", 16, 1}, {2, "second", 0, 0}, {3, nullptr, 0, 0}};
  auto *group = static_cast<GroupDetector *>(g()->groups_detectors);
  for (const Expected &e : expected) {
    ASSERT_NE(group, nullptr) << e.id;
    // by_value is used because EXPECT_EQ takes its operands by reference and stored records may be
    // unaligned.
    EXPECT_EQ(vesk::by_value(group->group_id), e.id);
    EXPECT_EQ(vesk::by_value(group->unused), 0);
    if (e.name)
      EXPECT_STREQ(group->group_name, e.name);
    else
      EXPECT_EQ(vesk::by_value(group->group_name), nullptr);
    EXPECT_EQ(vesk::by_value(group->app_name_id), e.app) << e.id;
    EXPECT_EQ(vesk::by_value(group->enabled), e.enabled) << e.id;
    // This source has no rules section, so the links stay null; GroupLinks below covers filled
    // ones.
    EXPECT_EQ(vesk::by_value(group->rules), nullptr) << "no rule names group " << e.id;
    group = group->next;
  }
  // The list must end after the third group, which a walk over the expected records alone would
  // not show.
  EXPECT_EQ(group, nullptr);
}

TEST_F(TablesImage, EnvironmentTableSlots) {
  int set = 0;
  for (int k = 0; k < 256; ++k) {
    const char *text = vesk::load_ptr<char>(g()->env_table, k);
    if (!text) continue;
    ++set;
    // A text must sit in the slot of its own CRC, or a lookup by that CRC would miss it.
    EXPECT_EQ(vesk_env_gencrc(text), k) << text;
  }
  EXPECT_EQ(set, 21);
  EXPECT_STREQ(vesk::load_ptr<char>(g()->env_table, 255), "QUERY_STRING");
  EXPECT_STREQ(vesk::load_ptr<char>(g()->env_table, 96), "HTTP_HOST");
  EXPECT_EQ(vesk::load_ptr<char>(g()->env_table, 0), nullptr);
  EXPECT_EQ(vesk::load_ptr<char>(g()->env_table, 1), nullptr);
  // Check mode ends the process on a mismatch, so returning from the call is the proof that the
  // table is whole.
  vesk_make_env_table(nullptr, g()->env_table, 1);
}

TEST_F(TablesImage, UnfilledSlotsStayZero) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(g());
  // Looks at raw bytes, so a stray count or pointer anywhere in the range shows, whatever the type
  // of the field.
  auto all_zero = [&](size_t offset, size_t size) {
    for (size_t i = 0; i < size; ++i)
      if (bytes[offset + i]) return false;
    return true;
  };
  EXPECT_TRUE(all_zero(offsetof(GlobalData, reserved), 24));
  // The directory holds no file or section that would fill these tables, so a nonzero byte would
  // mean that a reader wrote outside its own slot.
  EXPECT_TRUE(all_zero(offsetof(GlobalData, rules_whitelist), 32));
  EXPECT_TRUE(all_zero(offsetof(GlobalData, black_urls), 32));
  EXPECT_TRUE(all_zero(offsetof(GlobalData, exclude_files), 24));
  EXPECT_EQ(vesk::by_value(g()->rce_patterns), nullptr);
  EXPECT_EQ(vesk::by_value(g()->detectors), nullptr);
}

// Check mode on the restored tables: the same sources agree; each changed source is told
// apart exactly where the readers are meant to tell it.
TEST_F(TablesImage, CheckModeComparesTheFileWithTheRestoredTables) {
  const std::string rules = (*dir / "rules.yaml").string();
  // The readers return 0 when file and table agree and 1 when they differ. make_danger is given
  // the transformators table because its mark is a character of the code stored there.
  EXPECT_EQ(make_transformators(rules.c_str(), &g()->transformators, nullptr, 1), 0);
  EXPECT_EQ(make_danger(rules.c_str(), &g()->transformators, nullptr, 1), 0);
  EXPECT_EQ(make_writeloggers(rules.c_str(), &g()->writeloggers, nullptr, 1), 0);
  EXPECT_EQ(make_signs(rules.c_str(), signs_slot(g()), nullptr, 1), 0);
  EXPECT_EQ(make_groups(rules.c_str(), &g()->groups, nullptr, 1), 0);

  enum Reader { TRANSFORMATORS, DANGER, WRITELOGGERS, SIGNS, GROUPS };
  struct Case {
    Reader reader;
    const char *source;
    int expected;
  };
  // Each source is compared with what TABLES_RULES stored. fopen is held as "Fs0", so prefix E
  // differs, and so does a danger listing, which would need a d. Its group is "files", so "fx"
  // agrees on the letter f while "shell" does not. A name absent from the table is a difference
  // for the write-loggers, but not for transformators, danger or groups.
  const Case cases[] = {
      {TRANSFORMATORS, "preffix:\n  - E: [fopen]\n", 1},
      {TRANSFORMATORS, "preffix:\n  - F: [fopen]\n  - Z: [not_stored]\n", 0},  // missing is no difference
      // Only the first listing of a name is stored, and only it is compared.
      {TRANSFORMATORS, "preffix:\n  - F: [fopen]\n  - E: [fopen]\n", 0},
      {TRANSFORMATORS, "preffix:\n  - E: [fopen]\n  - F: [fopen]\n", 1},
      {DANGER, "danger:\n  - l: [fopen]\n", 1},
      {DANGER, "danger:\n  - l: [exec, not_stored]\n", 0},
      {WRITELOGGERS, "writeloggers:\n  - fwrite\n  - not_stored\n", 1},
      {SIGNS, "signs: 32\n", 1},
      {SIGNS, "signs: 31\n", 0},
      {GROUPS, "groups:\n  - shell: [fopen]\n", 1},
      {GROUPS, "groups:\n  - fx: [fopen]\n", 0},  // only the first character is compared
      {GROUPS, "groups:\n  - other: [not_stored]\n", 0},
      {GROUPS, "groups:\n  - files: [fopen]\n  - shell: [fopen]\n", 0},
      {GROUPS, "groups:\n  - shell: [fopen]\n  - files: [fopen]\n", 1},
  };
  for (const Case &c : cases) {
    // A directory per case keeps each rules.yaml down to the one section under test.
    TempDir changed;
    changed.write("rules.yaml", c.source);
    const std::string path = (changed / "rules.yaml").string();
    // -1 is neither answer of the readers, so a case that reaches no reader fails.
    int result = -1;
    switch (c.reader) {
      case TRANSFORMATORS:
        result = make_transformators(path.c_str(), &g()->transformators, nullptr, 1);
        break;
      case DANGER:
        result = make_danger(path.c_str(), &g()->transformators, nullptr, 1);
        break;
      case WRITELOGGERS:
        result = make_writeloggers(path.c_str(), &g()->writeloggers, nullptr, 1);
        break;
      case SIGNS:
        result = make_signs(path.c_str(), signs_slot(g()), nullptr, 1);
        break;
      case GROUPS:
        result = make_groups(path.c_str(), &g()->groups, nullptr, 1);
        break;
    }
    EXPECT_EQ(result, c.expected) << c.source;
  }
}

// A function under two prefixes keeps the first code, and the check mode compares that
// listing only.
TEST(TransformatorsInProcess, FunctionUnderTwoPrefixesKeepsTheFirst) {
  TempDir dir;
  // fopen is listed under F, then D, then F again. The first listing makes the code "Fs0" and the
  // other two change nothing, so three nodes remain: fopen, fwrite and shell_exec.
  dir.write("rules.yaml", "preffix:\n  - F: [fopen, fwrite]\n  - D: [fopen, shell_exec]\n  - F: [fopen]\n");
  const std::string path = (dir / "rules.yaml").string();
  RestoredStorage r;
  // The callback gets the region and a mode of 0, which stores the entries; the checks below then
  // read the restored copy.
  ASSERT_TRUE(vesk_test::build_in_process(
      dir, [&](void *region, GlobalData *g) { make_transformators(path.c_str(), &g->transformators, region, 0); }, r));
  EXPECT_STREQ(vesk_test::text_value(r.global->transformators, "fopen"), "Fs0");
  EXPECT_STREQ(vesk_test::text_value(r.global->transformators, "shell_exec"), "Ds0");
  EXPECT_EQ(vesk::by_value(r.global->transformators.node_count), 3u);
  // The D listing of fopen disagrees with the stored "Fs0", yet the result is 0 because check mode
  // skips repeated listings as the build does.
  EXPECT_EQ(make_transformators(path.c_str(), &r.global->transformators, nullptr, 1), 0);
}

// Failures of a build end the child with the reader's message; the parent reports the
// child's status on standard output, and no image gets its final name.
TEST(MkbinFailures, NumberedMessages) {
  struct Case {
    const char *rules;  // null: no "rules.yaml" at all
    const char *message;
  };
  const std::string groups = "rules_group:\n  - group:\n      group_id: 1\n";
  // The named strings below must outlive the cases array, which keeps just their c_str() pointers.
  // The sentinel prefixes are in each of them, so that the one bad value is what stops the build.
  const std::string sentinels = "preffix:\n" + vesk_test::SENTINEL_PREFIXES;
  // A number with trailing text is refused here and for app_name_id, whereas a group_id of 12abc
  // is read as 12, as GroupDetectorsInProcess shows.
  const std::string signs = sentinels + "signs: 12abc\n";
  const std::string app = sentinels + "rules_group:\n  - group:\n      group_id: 1\n      app_name_id: 12abc\n";
  // Rule 5 has no group_id at all, which is a different failure from naming a group that is not
  // declared.
  const std::string no_group =
      sentinels + groups + "rules:\n  - rule:\n      id: 5\n      funcname: system\n      detection: \"s:x\"\n";
  // Only group 1 is declared, so the 7 of this rule finds no match.
  const std::string unknown_group = sentinels + groups +
                                    "rules:\n  - rule:\n      id: 6\n      group_id: 7\n"
                                    "      funcname: system\n      detection: \"s:x\"\n";
  const Case cases[] = {
      {nullptr, "[0085] Failed to open file!\n"},
      {signs.c_str(), "[0200] Can't convert a 12abc signed long (Errno:22, Invalid argument)\n"},
      {app.c_str(), "[0198] Can't convert a 12abc into unsigned long (Errno:22, Invalid argument)\n"},
      {no_group.c_str(), "[0124] Something wrong in rule id 5 and group\n"},
      {unknown_group.c_str(), "[0126] Something wrong in rule id 6 and group 7 does not exists\n"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    // With no file written, the failure comes from opening rules.yaml, before any parsing.
    if (c.rules) dir.write("rules.yaml", c.rules);
    MkbinRun r = vesk_test::run_mkbin(dir);
    EXPECT_EQ(r.run.status, 255) << c.message;
    // Compared whole, so a second message or a warning on standard error fails the case too.
    EXPECT_EQ(r.run.err, c.message);
    EXPECT_EQ(r.run.out, "[0157] Child exited with code 255\n") << c.message;
    EXPECT_FALSE(dir.exists(".rules")) << c.message;
  }
}

TEST(GroupLinks, RulesAreLinkedIntoTheirGroupsInDetectorOrder) {
  TempDir dir;
  // The rules alternate between groups, 10 in group 2, 11 in group 1 and 12 in group 2 again, so a
  // chain that lost the detector order would show. Group 9 has no rule.
  dir.write("rules.yaml", "preffix:\n" + vesk_test::SENTINEL_PREFIXES +
                              "rules_group:\n"
                              "  - group:\n      group_id: 1\n      group_name: one\n"
                              "  - group:\n      group_id: 2\n      group_name: two\n"
                              "  - group:\n      group_id: 9\n      group_name: unused\n"
                              "rules:\n"
                              "  - rule:\n      id: 10\n      group_id: 2\n      funcname: system\n"
                              "      detection: \"s:a\"\n"
                              "  - rule:\n      id: 11\n      group_id: 1\n      funcname: system\n"
                              "      detection: \"s:b\"\n"
                              "  - rule:\n      id: 12\n      group_id: 2\n      funcname: system\n"
                              "      detection: \"s:c\"\n");
  MkbinRun r = vesk_test::run_mkbin(dir);
  ASSERT_EQ(r.run.status, 0) << r.run.out << r.run.err;
  // Collects the rule ids of a group by following its links; a group without links gives an empty
  // vector.
  auto ids_of = [](const GroupDetector *group) {
    std::vector<uint64_t> ids;
    for (const GroupRuleLink *link = group->rules; link; link = link->next)
      ids.push_back(vesk::by_value(link->rule->id));
    return ids;
  };
  auto *g1 = static_cast<GroupDetector *>(r.restored.global->groups_detectors);
  ASSERT_NE(g1, nullptr);
  GroupDetector *g2 = g1->next;
  ASSERT_NE(g2, nullptr);
  // Asserted because the check of the unused group's links goes through this pointer.
  ASSERT_NE(vesk::by_value(g2->next), nullptr);
  EXPECT_EQ(ids_of(g1), std::vector<uint64_t>({11}));
  // Rule 11 stands between these two in the detector list but is left out of the chain, while 10
  // still comes before 12.
  EXPECT_EQ(ids_of(g2), std::vector<uint64_t>({10, 12}));
  EXPECT_EQ(vesk::by_value(g2->next->rules), nullptr);
  // The links point at the stored detector list itself.
  EXPECT_EQ(vesk::by_value(g2->rules->rule), vesk::by_value(r.restored.global->detectors));
}

// Group records from sources that the restore self-test would refuse (an id with trailing
// text, an unknown key feeding the field before it), and a group declared twice.
TEST(GroupDetectorsInProcess, FieldValuesAndDuplicateGroups) {
  TempDir dir;
  // The second group ends with id 4, not 3: its description key is unknown, so the value 4 goes to
  // the field before it, group_id. Together with the last group, that makes two records with id 4.
  dir.write("rules.yaml",
            "rules_group:\n"
            "  - group:\n      group_id: 12abc\n      app_name_id: 0x10\n"
            "  - group:\n      group_id: 3\n      description: 4\n      enabled: no\n"
            "  - group:\n      group_name: nameless\n      enabled: yes\n"
            "  - group:\n      group_id: 4\n"
            "rules:\n"
            "  - rule:\n      id: 1\n");
  const std::string path = (dir / "rules.yaml").string();
  RestoredStorage r;
  ASSERT_TRUE(vesk_test::build_in_process(
      dir,
      [&](void *region, GlobalData *g) {
        // The groups must exist before the rules can be linked into them.
        auto *first = make_groups_detectors(path.c_str(), region);
        // The head has to be stored in the global record, since the restored image is read from
        // there.
        g->groups_detectors = first;
        // Two stand-in detector rules, both in group 4, which is declared twice.
        auto *a = static_cast<Rule *>(brp_calloc(region, 1, sizeof(Rule)));
        // brp_calloc gives zeroed memory, so the next pointer of the second rule is null and ends
        // the list.
        auto *b = static_cast<Rule *>(brp_calloc(region, 1, sizeof(Rule)));
        a->id = 100;
        a->group_id = 4;
        a->next = b;
        b->id = 101;
        b->group_id = 4;
        // Makes the two rules the detector list of the storage, as the links point at these same
        // records.
        g->detectors = a;
        // Called once both rules are chained and carry their group ids, because it walks the list
        // from its head and matches on those ids.
        fill_rules_groups_list(a, first, region);
      },
      r));
  struct Expected {
    int32_t id;
    const char *name;
    uint32_t app;
    int32_t enabled;
    size_t links;
  };
  // In file order: 12abc is cut to 12, the group without an id gets 0, and both records with id 4
  // receive both rules, so a repeated id does not stop at the first match.
  const Expected expected[] = {
      {12, nullptr, 16, 0, 0}, {4, nullptr, 0, 0, 2}, {0, "nameless", 0, 1, 0}, {4, nullptr, 0, 0, 2}};
  auto *group = static_cast<GroupDetector *>(r.global->groups_detectors);
  for (const Expected &e : expected) {
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(vesk::by_value(group->group_id), e.id);
    if (e.name)
      EXPECT_STREQ(group->group_name, e.name);
    else
      EXPECT_EQ(vesk::by_value(group->group_name), nullptr);
    EXPECT_EQ(vesk::by_value(group->app_name_id), e.app);
    EXPECT_EQ(vesk::by_value(group->enabled), e.enabled);
    size_t links = 0;
    // The ids must run 100, 101, which checks the order of the chain along with its length.
    for (const GroupRuleLink *l = group->rules; l; l = l->next, ++links)
      EXPECT_EQ(vesk::by_value(l->rule->id), 100u + links);
    EXPECT_EQ(links, e.links) << "group " << e.id;
    group = group->next;
  }
  EXPECT_EQ(group, nullptr);
}

// The shipped example directory must build and hold what its comments promise.
TEST(ExampleRules, BuildsWithEverySection) {
  TempDir dir;
  const std::filesystem::path examples = std::filesystem::path(VESK_SOURCE_DIR) / "examples" / "rules";
  // The examples are copied so that the build writes into the temporary directory and not into the
  // source tree. Subdirectories and the README are left out.
  for (const auto &entry : std::filesystem::directory_iterator(examples))
    if (entry.is_regular_file() && entry.path().filename() != "README.md")
      std::filesystem::copy_file(entry.path(), dir / entry.path().filename().string());
  MkbinRun r = vesk_test::run_mkbin(dir);
  ASSERT_EQ(r.run.status, 0) << r.run.out << r.run.err;
  GlobalData *g = r.restored.global;
  ASSERT_NE(g, nullptr);

  // The third character is '0' plus the flags, and '0' + 12 is '<' in ASCII.
  EXPECT_STREQ(vesk_test::text_value(g->transformators, "system"), "ed<");  // 4 + 8
  EXPECT_STREQ(vesk_test::text_value(g->transformators, "eval"), "cd0");
  // No danger mark, and flags 1 + 2 give the digit 3.
  EXPECT_STREQ(vesk_test::text_value(g->transformators, "fopen"), "fs3");
  EXPECT_EQ(vesk::load<int64_t>(signs_slot(g)), 20240611);
  EXPECT_STREQ(vesk_test::text_value(g->groups, "mail"), "mailer");
  EXPECT_EQ(vesk::by_value(g->writeloggers.node_count), 2u);
  EXPECT_EQ(vesk::by_value(g->black_urls.node_count), 5u);
  EXPECT_EQ(vesk::by_value(g->exclude_files.count), 2u);
  EXPECT_EQ(vesk::by_value(g->fp_rules.list_count), 2);

  int patterns = 0;
  // Status 1 means that the pattern compiled; a broken one stays in the list with -1, so counting
  // alone would not notice it.
  for (const RcePattern *p = g->rce_patterns; p; p = p->next, ++patterns)
    EXPECT_EQ(vesk::by_value(p->status), 1) << vesk::by_value(p->pattern);
  EXPECT_EQ(patterns, 5);

  // Every rule sits in exactly one of the three groups; rule 3002 carries its upload list.
  size_t linked = 0;
  // Counts links over all groups, so a rule linked into two groups would count twice and make the
  // total differ from the number of rules.
  for (auto *group = static_cast<const GroupDetector *>(g->groups_detectors); group; group = group->next)
    for (const GroupRuleLink *l = group->rules; l; l = l->next) ++linked;
  size_t rules = 0;
  const Rule *upload_rule = nullptr;
  // Rule 3002 is picked up during the same walk that counts the detectors; the pointer stays null
  // if it is absent, hence the assertion before it is used.
  for (const Rule *rule = g->detectors; rule; rule = rule->next, ++rules)
    if (rule->id == 3002) upload_rule = rule;
  EXPECT_EQ(rules, 11u);
  EXPECT_EQ(linked, rules);
  ASSERT_NE(upload_rule, nullptr);
  EXPECT_EQ(vesk::by_value(upload_rule->has_danger_files), 1);
  // The flag says that the rule names a list, and the count shows that the list file was read into
  // it with its five entries.
  EXPECT_EQ(vesk::by_value(upload_rule->danger_files.count), 5u);
}

}  // namespace
