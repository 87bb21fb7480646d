// Per-script rule files: `mksbins` collects the rules that name a script and writes one
// image per script plus the script list image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "host_binfiles.h"
#include "image.h"
#include "rule_records.h"
#include "str_map.h"
#include "tool_runner.h"
#include "unaligned.h"
#include "vesk_build_config.h"

using vesk_test::run_tool;
using vesk_test::TempDir;

namespace {

namespace fs = std::filesystem;

// Digests made outside this code base: printf '%s\0' VALUE | sha256sum.
const std::map<std::string, std::string> KNOWN_BASE_NAMES = {
    {"*", "autorules.17d5f5a33ab5f6aed0395d2bc0a4e5df61d92441ea8d77b0952c01bc8aa8bde0"},
    {"index.php", "autorules.92bc89ee5d40e40bed7bf7be79be3be0a9350a39a3913b4cf952cf81c12f0ca3"},
    {"/var/www/html/wp-login.php", "autorules.853519e757bc9edda27ae12e20ec1e55dd4442c17a9ab96fd9cdecd28ce66638"},
};

// Builds one entry of the "rules" list, indented to sit under the header that rules_file writes.
// An empty script leaves the key out altogether, which is a different input from `script: ""`.
// Script and description are pasted between double quotes without escaping, so a quote or
// backslash in them would change the YAML. Without a description the text is "rule N", which the
// image checks compare against.
std::string rule_yaml(int id, const std::string &script, const std::string &description = "") {
  std::string r = "  - rule:\n      id: " + std::to_string(id) + "\n";
  r += "      description: \"" + (description.empty() ? "rule " + std::to_string(id) : description) + "\"\n";
  r += "      detection: \"r:abc" + std::to_string(id) + "\"\n";
  r += "      funcname: \"system, exec\"\n";
  r += "      action: \"BLOCK\"\n";
  r += "      group_id: 1\n";
  if (!script.empty()) r += "      script: \"" + script + "\"\n";
  return r;
}

// Joins finished entries in the order given. The entries must bring their own indentation and
// final newline, as those of rule_yaml do.
std::string rules_file(const std::vector<std::string> &rules) {
  std::string text = "rules:\n";
  for (const auto &r : rules) text += r;
  return text;
}

// Owns the buffer that brp_restore_dump returns and releases it with std::free. Copying is deleted
// because two owners would free the same buffer. The data is null when the image cannot be
// restored, so callers check it before they use root().
struct Image {
  void *data = nullptr;
  explicit Image(const fs::path &path) : data(brp_restore_dump(path.c_str(), VESK_SCRAMBLE_KEY)) {}
  ~Image() { std::free(data); }
  Image(const Image &) = delete;
  Image &operator=(const Image &) = delete;
  // Entry 0 of the image's pointer table: the first Rule in a ".srule" file, the BrpMap in the
  // list file. The result points into the image, so it must not outlive this object.
  void *root() const { return brp_get_pointer_with_number(data, 0); }
};

// Script value -> base name, as the list image holds it.
std::map<std::string, std::string> read_script_list(const fs::path &path) {
  Image image(path);
  std::map<std::string, std::string> entries;
  // An image that cannot be restored reads as an empty map, so the caller's comparison fails with
  // a readable difference instead of a crash.
  if (!image.data) return entries;
  auto *list = static_cast<const BrpMap *>(image.root());
  MapIter iter = map_iter_();
  // Ends at the null key. Keys and values become std::string here because the image they point
  // into is freed when the function returns.
  for (const char *key; (key = map_next_(list, &iter));)
    entries[key] = vesk::load_ptr<const char>(map_value_(&iter), 0);
  return entries;
}

// Directory iteration has no defined order, so the names are sorted to let tests compare whole
// vectors. Subdirectories are listed by name too, but their contents are not.
std::vector<std::string> files_in(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Checks the names against digests computed by another program, so an error shared by the tool and
// the tests cannot hide.
TEST(HostBaseName, IsTheDigestOfTheValueAndItsZeroByte) {
  for (const auto &[script, expected] : KNOWN_BASE_NAMES) {
    // One byte more than the name length, for the terminating zero that the std::string conversion
    // below depends on.
    char name[HOST_BASE_NAME_LENGTH + 1];
    host_script_base_name(script.c_str(), name);
    EXPECT_EQ(std::string(name), expected) << script;
  }
  // Without the zero byte the digest of "*" would be this one.
  char name[HOST_BASE_NAME_LENGTH + 1];
  host_script_base_name("*", name);
  EXPECT_NE(std::string(name), "autorules.684888c0ebb17f374298b65ee2807526c066094c701bcc7ebbe1c1095f494fc1");
}

TEST(Mksbins, WritesOneImagePerScriptAndTheList) {
  TempDir dir;
  // Rules 1 and 4 share a script and must end up in one image. Rule 3 has no script and must
  // appear in none, so five rules give three rule files.
  dir.write("host.yml", rules_file({rule_yaml(1, "index.php"), rule_yaml(2, "*"), rule_yaml(3, ""),
                                    rule_yaml(4, "index.php"), rule_yaml(5, "/var/www/html/wp-login.php")}));
  auto r = run_tool(dir.path, {"mksbins", "host.yml"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // The complete directory listing is compared, so a leftover temporary file fails the test as
  // surely as a missing image. Sorting matches the order files_in returns.
  std::vector<std::string> expected_files = {"autorules.slist", "host.yml"};
  for (const auto &[script, base] : KNOWN_BASE_NAMES) expected_files.push_back(base + ".srule");
  std::sort(expected_files.begin(), expected_files.end());
  EXPECT_EQ(files_in(dir.path), expected_files);
  for (const auto &name : expected_files) {
    // The test wrote this file itself, so its mode says nothing about the tool.
    if (name == "host.yml") continue;
    // The mask keeps the nine read, write and execute bits and drops set-user-ID, set-group-ID and
    // sticky.
    EXPECT_EQ(fs::status(dir / name).permissions() & fs::perms::all, fs::perms(0644)) << name;
  }

  EXPECT_EQ(read_script_list(dir / "autorules.slist"), KNOWN_BASE_NAMES);

  // Each script's rules, in the order of the rules file.
  const std::map<std::string, std::vector<uint64_t>> expected_ids = {{"index.php", {1, 4}},
                                                                     {"*", {2}},
                                                                     {"/var/www/html/wp-login.php", {5}}};
  for (const auto &[script, ids] : expected_ids) {
    Image image(dir / (KNOWN_BASE_NAMES.at(script) + ".srule"));
    // Fatal, because root() below would otherwise work on a null image.
    ASSERT_NE(image.data, nullptr) << script;
    std::vector<uint64_t> got;
    // Walks the rules through their next pointers until null. Collecting the ids first lets one
    // comparison catch a lost, repeated or reordered rule.
    for (auto *rule = static_cast<Rule *>(image.root()); rule; rule = rule->next) {
      got.push_back(vesk::by_value(rule->id));
      // Copied whole: texts, compiled detection and function map travel with the rule.
      EXPECT_STREQ(rule->description, ("rule " + std::to_string(rule->id)).c_str());
      // The source text is "r:abc1" for rule 1 and the stored text is "^abc1": the "r:" prefix is
      // gone and an anchor stands in its place.
      EXPECT_STREQ(rule->detection, ("^abc" + std::to_string(rule->id)).c_str());
      EXPECT_GT(vesk::by_value(rule->detection_code_size), 0u);
      EXPECT_NE(vesk::by_value(rule->detection_code), nullptr);
      EXPECT_EQ(vesk::by_value(rule->action), RULE_ACTION_BLOCK);
      EXPECT_EQ(vesk::by_value(rule->has_functions), 1);
      ASSERT_NE(vesk::by_value(rule->functions), nullptr);
      // The source names both functions in one string, "system, exec". Finding "exec" shows that
      // the blank after the comma did not become part of the key.
      EXPECT_NE(map_get_(rule->functions, "system"), nullptr);
      EXPECT_NE(map_get_(rule->functions, "exec"), nullptr);
    }
    EXPECT_EQ(got, ids) << script;
  }
}

// "check_fp_list" ids name the false-positive rules of the same file: a per-script rule
// keeps its private index in its rule file; an id the file lacks still stops the command.
TEST(Mksbins, FalsePositiveIdsResolveAgainstTheSameFile) {
  const std::string fp_rules =
      "fp_rules:\n"
      "  - fp_rule: {fp_id: 3, filename: cron.php, detection: 'o'}\n"
      "  - fp_rule: {fp_id: 5, filename: cron.php, detection: 'x'}\n";
  // Works because rule_yaml ends with a newline after the rule's last key: the added line has the
  // same indentation and so becomes one more key of that rule.
  auto with_list = [](int id, const char *script, const char *list) {
    return rule_yaml(id, script) + "      check_fp_list: \"" + list + "\"\n";
  };
  struct Case {
    const char *what;
    std::string rules;
    const char *err;
  };
  // The first case lists the ids as "5, 3" although the file defines 3 before 5, which makes the
  // order of the result visible. In the second, the missing id 4 belongs to the rule without a
  // script, so rules that enter no image are checked as well.
  const Case cases[] = {
      {"ids of the file", fp_rules + rules_file({with_list(1, "*", "5, 3"), with_list(2, "", "3")}), ""},
      {"an id the file lacks", fp_rules + rules_file({with_list(1, "*", "3"), with_list(2, "", "3, 4")}),
       "[0019] Something wrong on functions list for rules creation. Incorrect fp_rules list 4. But fp not exists\n"},
      {"a file without false-positive rules", rules_file({with_list(1, "*", "3")}),
       "[0020] Something wrong on functions list for rules creation. Incorrect fp_rules list 3. But fps not exists\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("host.yml", c.rules);
    auto r = run_tool(dir.path, {"mksbins", "host.yml"});
    EXPECT_EQ(r.err, c.err);
    // An empty expected message marks the case that must succeed. After a failure there is no
    // image to inspect, hence the `continue` once the directory is found to hold just the input.
    if (*c.err) {
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(files_in(dir.path), std::vector<std::string>{"host.yml"});
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out;
    Image image(dir / (KNOWN_BASE_NAMES.at("*") + ".srule"));
    ASSERT_NE(image.data, nullptr);
    const auto *rule = static_cast<const Rule *>(image.root());
    ASSERT_NE(rule, nullptr);
    // Rule 2 has no script, so rule 1 is alone in this image.
    EXPECT_EQ(vesk::by_value(rule->next), nullptr);
    const FpIndex &index = rule->fp_index;
    EXPECT_EQ(vesk::by_value(index.list_count), 2);
    // Both false-positive rules name cron.php, so they share one file entry even though list_count
    // is 2.
    ASSERT_EQ(vesk::by_value(index.files.count), 1u);
    // File names are stored reversed: "cron.php" becomes "php.norc".
    EXPECT_STREQ(vesk::load_ptr<const char>(index.files.items, 0), "php.norc");
    std::vector<std::string> patterns;
    // List 0 belongs to the single file name. It gives "o" (id 3) before "x" (id 5), so the order
    // written in check_fp_list, "5, 3", does not carry over.
    for (const Rule *p = vesk::load_ptr<const Rule>(index.lists, 0); p; p = p->next) {
      patterns.emplace_back(vesk::by_value(p->detection));
      EXPECT_EQ(vesk::by_value(p->detection_status), 1);
      EXPECT_NE(vesk::by_value(p->detection_code), nullptr);
    }
    EXPECT_EQ(patterns, (std::vector<std::string>{"o", "x"}));
  }
}

// Having no per-script rules is not a failure: the status is 0 and a message on standard error
// tells the user. No list image is written either, not even an empty one.
TEST(Mksbins, NothingToBuild) {
  struct Case {
    const char *what;
    std::string rules;
  };
  // Three ways to the same result: the key is absent, the key is present but empty, or the file
  // has no rules section at all.
  const Case cases[] = {
      {"no script values", rules_file({rule_yaml(1, ""), rule_yaml(2, "")})},
      {"only empty script values", rules_file({"  - rule:\n      id: 1\n      script: \"\"\n"})},
      {"no rules section", "preffix:\n  - E: [system]\n"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    dir.write("rules.yaml", c.rules);
    auto r = run_tool(dir.path, {"mksbins", "rules.yaml"});
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.err, "[0160] No host scripts rules find\n") << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(files_in(dir.path), std::vector<std::string>{"rules.yaml"}) << c.what;
  }
}

// The old contents are plain text and not images, so reading valid data back under the same names
// proves that both files were replaced.
TEST(Mksbins, ExistingFilesAreReplaced) {
  TempDir dir;
  const std::string base = KNOWN_BASE_NAMES.at("index.php");
  dir.write("autorules.slist", "old list");
  dir.write(base + ".srule", "old rules");
  dir.write("rules.yaml", rules_file({rule_yaml(7, "index.php")}));
  auto r = run_tool(dir.path, {"mksbins", "rules.yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_script_list(dir / "autorules.slist"), (std::map<std::string, std::string>{{"index.php", base}}));
  Image image(dir / (base + ".srule"));
  ASSERT_NE(image.data, nullptr);
  auto *rule = static_cast<Rule *>(image.root());
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(vesk::by_value(rule->id), 7u);
  EXPECT_EQ(vesk::by_value(rule->next), nullptr);
}

// rename() cannot put a regular file over a directory and fails with EISDIR, which makes the last
// installation step fail on demand.
TEST(Mksbins, ScriptListNameTakenByADirectory) {
  TempDir dir;
  fs::create_directory(dir / "autorules.slist");
  dir.write("rules.yaml", rules_file({rule_yaml(1, "index.php")}));
  auto r = run_tool(dir.path, {"mksbins", "rules.yaml"});
  EXPECT_EQ(r.status, 255);
  // The error number and its text come from the system's own definitions, so the expected message
  // does not depend on the wording of one C library.
  EXPECT_EQ(r.err, "[0203] Can't rename autorules.slist.raw to autorules.slist (Errno:" + std::to_string(EISDIR) +
                       ", " + std::strerror(EISDIR) + ")\n");
  EXPECT_TRUE(fs::is_directory(dir / "autorules.slist"));
  // The rule files go into place before the list; the failed command leaves no ".raw" file.
  EXPECT_EQ(files_in(dir.path),
            (std::vector<std::string>{KNOWN_BASE_NAMES.at("index.php") + ".srule", "autorules.slist", "rules.yaml"}));
}

// The same obstacle as for the list, one step earlier: here a rule file cannot take its final
// name.
TEST(Mksbins, RuleFileThatCannotTakeItsNameIsAFailure) {
  TempDir dir;
  const std::string base = KNOWN_BASE_NAMES.at("index.php");
  fs::create_directory(dir / (base + ".srule"));
  dir.write(base + ".srule/keep", "x");
  dir.write("rules.yaml", rules_file({rule_yaml(1, "index.php")}));
  auto r = run_tool(dir.path, {"mksbins", "rules.yaml"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "[0214] Can't rename " + base + ".srule.raw to " + base + ".srule (Errno:" + std::to_string(EISDIR) +
                       ", " + std::strerror(EISDIR) + ")\n");
  // The list goes live only after every rule file it names is in place.
  EXPECT_FALSE(dir.exists("autorules.slist"));
  // The "keep" file is absent from this expectation because files_in does not descend into the
  // directory. No ".raw" name may remain.
  EXPECT_EQ(files_in(dir.path), (std::vector<std::string>{base + ".srule", "rules.yaml"}));
}

// The images are built in a child process. Its own message arrives on standard error, while the
// report of its exit code goes to standard output, so the two are compared separately.
TEST(Mksbins, FailingChildLeavesNoFile) {
  const std::string base = KNOWN_BASE_NAMES.at("index.php");
  struct Case {
    const char *what;
    std::string rules;
    std::string message;
    // True when the test itself puts a directory at the ".srule.raw" name, so that the file cannot
    // be created there. That directory then belongs to the expected listing.
    bool blocks_rule_file;
    const char *tool;
  };
  // A description longer than a sizing region capped at 20 MiB cannot be copied into it.
  const std::string huge(21 * 1024 * 1024, 'x');
  // In the second case rule 1 is small and rule 2 carries the 21 MiB text. Both belong to
  // index.php, so the copy fails partway through one script's list, and the message names that
  // script.
  const Case cases[] = {
      {"rule file cannot be created", rules_file({rule_yaml(1, "index.php")}),
       "[0174] Something wrong on bin creation\n", true, VESK_TOOL_PATH},
      {"rule too big for the region", rules_file({rule_yaml(1, "index.php"), rule_yaml(2, "index.php", huge)}),
       "[0210] Something wrong on copy rules list to storage for index.php\n", false, VESK_CAPPED_TOOL_PATH},
  };
  for (const Case &c : cases) {
    TempDir dir;
    dir.write("rules.yaml", c.rules);
    if (c.blocks_rule_file) fs::create_directory(dir / (base + ".srule.raw"));
    auto r = vesk_test::run_in(dir.path, c.tool, {"mksbins", "rules.yaml"});
    EXPECT_EQ(r.status, 255) << c.what;
    EXPECT_EQ(r.out, "[0175] Child exited with code 255\n") << c.what;
    EXPECT_EQ(r.err, c.message) << c.what;
    // Nothing is installed, and the images the child had finished (the list) go with the
    // failure: no image with a missing rule exists under any name.
    std::vector<std::string> expected = {"rules.yaml"};
    // Goes to the front because "autorules." sorts before "rules.yaml", which keeps the vector in
    // the order files_in returns.
    if (c.blocks_rule_file) expected.insert(expected.begin(), base + ".srule.raw");
    EXPECT_EQ(files_in(dir.path), expected) << c.what;
    // False for a missing name and for the blocking directory alike, so one check serves both
    // cases.
    EXPECT_FALSE(fs::is_regular_file(dir / (base + ".srule.raw"))) << c.what;
  }
}

// The directory starts out empty, so an empty listing afterwards shows that the command created
// nothing before it found the input missing.
TEST(Mksbins, MissingRulesFileTouchesNothing) {
  TempDir dir;
  auto r = run_tool(dir.path, {"mksbins", "absent.yaml"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "[0010] Failed to open file!\n");
  EXPECT_TRUE(files_in(dir.path).empty());
}

}  // namespace
