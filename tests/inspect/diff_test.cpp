// vesk-inspect --diff: a build against itself after one edit of the sources names exactly
// what the edit changed, an edit of something the storage does not keep changes nothing,
// and builds of the same sources are equivalent whatever addresses they hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inspect_support.h"

namespace {

using inspect_test::Tree;
namespace fs = std::filesystem;

// The examples are only read from here: every build is made from a copy in a temporary directory,
// so the source tree stays as it was.
const fs::path EXAMPLES = fs::path(VESK_SOURCE_DIR) / "examples/rules";

// rules.yaml with one line of the record of rule `id` set to "key: value": the line of the
// key replaced, or a new line after the id.
std::string with_field(const std::string &yaml, int id, const std::string &key, const std::string &value) {
  // The indent and the newline are part of the search text, so id 100 would not match inside "id:
  // 1003", and "app_name_id: 0" is not taken for an id.
  const std::string id_line = "      id: " + std::to_string(id) + "\n";
  const std::size_t at = yaml.find(id_line);
  EXPECT_NE(at, std::string::npos) << id;
  // The record ends where the next "  - rule:" begins, or at the end of the text for the last
  // rule. Without this bound, a key missing from this rule would be found and replaced in a later
  // one.
  std::size_t end = yaml.find("  - rule:", at);
  if (end == std::string::npos) end = yaml.size();
  const std::string line = "      " + key + ": " + value + "\n";
  // The leading newline and indent with the closing colon match a whole key: "check_block" does
  // not hit "check_block_excl". The search starts at the id line, so it sees only fields written
  // after the id.
  const std::size_t field = yaml.find("\n      " + key + ":", at);
  if (field != std::string::npos && field < end) {
    // field is the newline before the key, so field + 1 keeps that newline with the previous line;
    // to is the first character after the old line, which must itself end in a newline.
    const std::size_t from = field + 1, to = yaml.find('\n', from) + 1;
    return yaml.substr(0, from) + line + yaml.substr(to);
  }
  return yaml.substr(0, at + id_line.size()) + line + yaml.substr(at + id_line.size());
}

// Replaces the first occurrence only, so from has to be long enough to pin the intended place. A
// text that is not found fails the test: otherwise NotKept, which expects equivalence, would pass
// on an edit that changed nothing.
std::string replaced(const std::string &text, const std::string &from, const std::string &to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.substr(0, at) + to + text.substr(at + from.size());
}

// The examples, built once; every case builds its edited copy beside it.
class Diff : public ::testing::Test {
 protected:
  // googletest calls this once per test suite, and OneField and NotKept inherit it, so each of
  // those suites and Diff itself makes its own base build and frees it at the end.
  static void SetUpTestSuite() {
    base_ = new vesk_test::TempDir;
    inspect_test::copy_sources(EXAMPLES, base_->path / "base");
    inspect_test::make_storage(base_->path / "base", {"mkbin"});
  }
  static void TearDownTestSuite() {
    delete base_;
    base_ = nullptr;
  }

  static fs::path base_rules() { return base_->path / "base" / ".rules"; }

  // The examples with rules.yaml replaced (and a list file, when given), built.
  static fs::path edited(const vesk_test::TempDir &work, const std::string &rules_yaml) {
    // The order matters: the edited rules.yaml has to replace the copied one before mkbin reads
    // the directory. The returned path lies inside work, so work must outlive its use.
    inspect_test::copy_sources(EXAMPLES, work.path);
    work.write("rules.yaml", rules_yaml);
    inspect_test::make_storage(work.path, {"mkbin"});
    return work / ".rules";
  }

  static std::string examples_yaml() { return vesk_test::slurp(EXAMPLES / "rules.yaml"); }

  // Runs the tool on two files and parses its standard output. The caller names the exit status it
  // expects: 0 for equivalent builds, 1 for builds that differ. A wrong status is recorded
  // together with both output streams, and parsing still goes on.
  static Tree diff(const fs::path &old_file, const fs::path &new_file, int status) {
    const vesk_test::RunResult r = inspect_test::inspect(fs::current_path(), {"--diff", old_file, new_file});
    EXPECT_EQ(r.status, status) << r.out << r.err;
    return inspect_test::read_document(r.out);
  }

  static vesk_test::TempDir *base_;
};

vesk_test::TempDir *Diff::base_ = nullptr;

// The key doubles as the name of the test case, so it must be unique in the list and hold only
// letters, digits and underscores.
struct Edit {
  const char *key;
  const char *value;
};

class OneField : public Diff, public ::testing::WithParamInterface<Edit> {};

// Rule 1003 of the examples has a detection without samples, so every edit still builds.
TEST_P(OneField, NamesExactlyThatFieldOfThatRule) {
  const Edit &e = GetParam();
  vesk_test::TempDir work;
  const fs::path rules = edited(work, with_field(examples_yaml(), 1003, e.key, e.value));
  const Tree d = diff(base_rules(), rules, 1);
  // The whole key list is compared, order included, so a change reported in any other section,
  // such as the groups or lists, fails here.
  EXPECT_EQ(d.keys, (std::vector<std::string>{"old", "new", "equivalent", "rules"}));
  const Tree &rules_changes = d.at("rules");
  // Only "changed" may appear: setting a field must not show up as a rule added or removed.
  EXPECT_EQ(rules_changes.keys, std::vector<std::string>{"changed"});
  ASSERT_EQ(rules_changes.at("changed").items.size(), 1u);
  const Tree &change = rules_changes.at("changed").items[0];
  EXPECT_EQ(change.at("id").text, "1003");
  // For Edit{"level", "3"} the entry must hold exactly "id" and "level"; a side effect on another
  // field would add a key.
  EXPECT_EQ(change.keys, (std::vector<std::string>{"id", e.key}));
}

// Each value must differ from what rule 1003 already yields, or the diff would exit with 0. The
// single quotes inside the strings belong to the YAML.
INSTANTIATE_TEST_SUITE_P(
    RuleFields, OneField,
    ::testing::Values(Edit{"description", "Another description"}, Edit{"level", "3"}, Edit{"action", "LOG"},
                      Edit{"funcname", "system"}, Edit{"detection", "'c:x'"}, Edit{"check_buf", "'s:curl'"},
                      Edit{"file_op_name", "'r:\\.sh$'"}, Edit{"file_op_content", "'s:#!'"},
                      Edit{"script_ext", "'s:.php'"}, Edit{"check_ext", "'.inc'"}, Edit{"check_fp", "no"},
                      Edit{"check_block", "yes"}, Edit{"check_block_excl", "yes"}, Edit{"check_mail", "1"},
                      Edit{"target", "fpa_negative"}, Edit{"danger_files", "uploads"}, Edit{"check_fp_list", "'1'"}),
    [](const ::testing::TestParamInfo<Edit> &info) { return std::string(info.param.key); });

// name only labels the test case; from must occur in rules.yaml, and its first occurrence becomes
// to.
struct Unkept {
  const char *name;
  const char *from;
  const char *to;
};

class NotKept : public Diff, public ::testing::WithParamInterface<Unkept> {};

// What the storage does not keep: samples, "script" in rules.yaml, the prefix of a pattern
// as written, the order and repeats of funcname, the labels of "danger".
TEST_P(NotKept, LeavesTheBuildsEquivalent) {
  const Unkept &e = GetParam();
  vesk_test::TempDir work;
  const fs::path rules = edited(work, replaced(examples_yaml(), e.from, e.to));
  const Tree d = diff(base_rules(), rules, 0);
  EXPECT_EQ(d.at("equivalent").text, "yes");
  // The three keys are "old", "new" and "equivalent", so no section of changes is printed at all.
  EXPECT_EQ(d.keys.size(), 3u);
}

// The script case repeats the id line in its replacement, which makes it an insertion. The
// funcname case both reorders the names and lists exec twice.
INSTANTIATE_TEST_SUITE_P(
    Sources, NotKept,
    ::testing::Values(Unkept{"check_right", "      check_right: 'e|d|f|'\n", "      check_right: 'e|d|e|'\n"},
                      Unkept{"check_wrong", "      check_wrong: 'e|f|d|'\n", "      check_wrong: 'e|e|d|'\n"},
                      Unkept{"script", "      id: 1003\n", "      id: 1003\n      script: /var/www/x.php\n"},
                      Unkept{"detection_prefix", "      detection: 'r:e\\|d\\|'\n", "      detection: '^e\\|d\\|'\n"},
                      Unkept{"funcname_order", "      funcname: \"system, exec, shell_exec\"\n",
                             "      funcname: \"shell_exec, system, exec, exec\"\n"},
                      Unkept{"fp_samples", "      check_right: 'e|u|'\n", "      check_right: 'e|u|d|'\n"},
                      Unkept{"danger_labels", "  - commands:", "  - shell-commands:"}),
    [](const ::testing::TestParamInfo<Unkept> &info) { return std::string(info.param.name); });

// Two builds hold their own buffers' addresses, and a dump holds those of its mapping; none
// of them is content.
TEST_F(Diff, BuildsOfTheSameSourcesAndTheirDumpsAreEquivalent) {
  vesk_test::TempDir work;
  const fs::path again = edited(work, examples_yaml());
  // mkdump takes the .rules that edited() has just built, so it can only run after it.
  inspect_test::make_storage(work.path, {"mkdump", ".rules", "again.rulesdump"});
  EXPECT_EQ(diff(base_rules(), again, 0).at("equivalent").text, "yes");
  EXPECT_EQ(diff(base_rules(), work / "again.rulesdump", 0).at("equivalent").text, "yes");
}

TEST_F(Diff, NamesGroupsSwitchedHookedFunctionsAndListEntries) {
  vesk_test::TempDir work;
  std::string yaml = examples_yaml();
  // Three lines are matched because "enabled: yes" alone could hit another group first.
  yaml = replaced(yaml, "      group_name: files-and-mail\n      app_name_id: 0\n      enabled: yes\n",
                  "      group_name: files-and-mail\n      app_name_id: 0\n      enabled: no\n");
  yaml = replaced(yaml, "  - u: [file_get_contents, curl_exec, fsockopen, stream_socket_client]",
                  "  - u: [file_get_contents, curl_exec, fsockopen, stream_socket_client, pfsockopen]");
  yaml = replaced(yaml, "  - fputs\n", "");
  yaml = with_field(yaml, 1003, "group_id", "2");
  // edited() is not used here because the list files also have to be in place before mkbin runs.
  inspect_test::copy_sources(EXAMPLES, work.path);
  work.write("rules.yaml", yaml);
  work.write("black_urls_list", vesk_test::slurp(EXAMPLES / "black_urls_list") + "new.example\n");
  work.write("exclude_files_list", "uploads/healthcheck.php\n");
  inspect_test::make_storage(work.path, {"mkbin"});

  const Tree d = diff(base_rules(), work / ".rules", 1);
  const Tree &groups = d.at("rules_group");
  ASSERT_EQ(groups.at("disabled").items.size(), 1u);
  EXPECT_EQ(groups.at("disabled").items[0].text, "3");
  // Rule 1003 moved from group 1 to group 2: its field, and the two groups' rules.
  ASSERT_EQ(d.at("rules").at("changed").items.size(), 1u);
  EXPECT_EQ(d.at("rules").at("changed").items[0].keys, (std::vector<std::string>{"id", "group_id"}));
  std::vector<std::string> regrouped;
  for (const Tree &g : groups.at("changed").items) {
    // Comparing two booleans with EXPECT_NE demands that exactly one holds: groups 1 and 2 must
    // list rules, while group 3, changed only by its switch, must not.
    EXPECT_NE(g.get("rules") != nullptr, g.at("group_id").text == "3") << g.at("group_id").text;
    regrouped.push_back(g.at("group_id").text);
  }
  EXPECT_EQ(regrouped, (std::vector<std::string>{"1", "2", "3"}));

  const Tree &functions = d.at("functions");
  ASSERT_EQ(functions.at("hooked").items.size(), 1u);
  EXPECT_EQ(functions.at("hooked").items[0].text, "pfsockopen");
  ASSERT_EQ(functions.at("unhooked").items.size(), 1u);
  EXPECT_EQ(functions.at("unhooked").items[0].text, "fputs");

  const Tree &lists = d.at("lists");
  ASSERT_EQ(lists.at("black_urls_list").at("added").items.size(), 1u);
  EXPECT_EQ(lists.at("black_urls_list").at("added").items[0].text, "new.example");
  // get() gives a null pointer for an absent key, so this checks that appending an entry reports
  // no removal.
  EXPECT_EQ(lists.at("black_urls_list").get("removed"), nullptr);
  ASSERT_EQ(lists.at("exclude_files_list").at("removed").items.size(), 1u);
  EXPECT_EQ(lists.at("exclude_files_list").at("removed").items[0].text, "wp-includes/version.php");
  // A list that was not edited must not be mentioned.
  EXPECT_EQ(lists.get("rce_patterns_list"), nullptr);
}

TEST_F(Diff, AnUnreadableFileEndsItWithStatusTwoAndPrintsNothing) {
  vesk_test::TempDir work;
  work.write("broken.rules", std::string(1, '\x1c') + "not an image");
  // The two runs cover both kinds of failure and both positions: a malformed new file, then a
  // missing old one.
  for (const auto &args : {std::vector<std::string>{"--diff", base_rules(), work / "broken.rules"},
                           std::vector<std::string>{"--diff", work / "missing.rules", base_rules()}}) {
    // The tool is called directly, not through diff(), since there is no document to parse. Status
    // 2 keeps a failure apart from 1, which means the builds differ.
    const vesk_test::RunResult r = inspect_test::inspect(work.path, args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("refused: "), std::string::npos) << r.err;
  }
}

}  // namespace
