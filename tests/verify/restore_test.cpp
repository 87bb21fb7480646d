// The restore self-test on a real image: the shared sources are built once with the tool,
// the image is restored in this process, and each check runs in a forked child, either in
// a copy of the source directory with one value changed after the build, or on a restored
// copy changed in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "env_table.h"
#include "global_data.h"
#include "group_records.h"
#include "image.h"
#include "str_map.h"
#include "test_region.h"
#include "test_restore_data.h"
#include "verify_support.h"
#include "vesk_build_config.h"

using verify_test::copy_sources;
using verify_test::edit_file;
using vesk_test::run_child;
using vesk_test::run_tool;
using vesk_test::RunResult;
using vesk_test::TempDir;

namespace {

// The terminating newline is kept, so "a\nb\n" gives "a\n" and callers compare against a message
// that ends in a newline. Text without any newline gives an empty string, because npos + 1 wraps
// to 0; a message cut off before its newline therefore fails the comparison.
std::string first_line(const std::string &text) { return text.substr(0, text.find('\n') + 1); }

// Splits what follows the first newline into lines without their newlines: "head\nx\ny\n" gives
// "x" and "y". Text with one line or none gives an empty vector.
std::vector<std::string> lines_after_first(const std::string &text) {
  std::vector<std::string> lines;
  size_t at = text.find('\n');
  // The size test stops at a final newline, which would otherwise add an empty last entry.
  while (at != std::string::npos && at + 1 < text.size()) {
    size_t end = text.find('\n', at + 1);
    // When the last line has no newline, end is npos and the length is huge; substr cuts it to
    // what is left, and at = npos then ends the loop.
    lines.push_back(text.substr(at + 1, end - at - 1));
    at = end;
  }
  return lines;
}

// One edit of a source file after the build.
struct Edit {
  // Name of the file inside the copied source directory, not a full path.
  const char *file;
  // Text that has to be present: check() records a test failure when edit_file reports that it
  // could not make the change, so a case cannot pass on sources that were left as they were.
  const char *from;
  // Replacement text; an empty string deletes the text, which is how lines are removed or moved.
  const char *to;
};

// Fixture that builds and restores one image for the whole suite and lets the tests share it.
// Sharing works because check() gives each run its own source directory and makes changes to the
// image inside a forked child, so one case leaves nothing behind for the next.
class RestoreSelfTest : public ::testing::Test {
 protected:
  // Runs once before the first test. The order matters: the sources must be in place before the
  // tool runs, and the image is read from the directory the tool worked in. The sources in built_
  // are not edited afterwards; the edits go to other copies.
  static void SetUpTestSuite() {
    built_ = new TempDir;
    copy_sources(built_->path);
    build_ = run_tool(built_->path, {"mkbin"});
    // A failed build skips the restore and leaves image_ empty, which SetUp turns into a failure
    // that shows the tool's output. image_ owns the restored block until the suite ends.
    if (build_.status == 0) image_.reset(brp_restore_dump((*built_ / ".rules").c_str(), VESK_SCRAMBLE_KEY));
  }
  // Releases the image while the test framework is still running, not at static destruction, and
  // then deletes the directory object made in SetUpTestSuite.
  static void TearDownTestSuite() {
    image_.reset();
    delete built_;
    built_ = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so the tests and global() can use
  // the image without testing it for null.
  void SetUp() override { ASSERT_TRUE(image_) << build_.err << build_.out; }

  // Entry 0 of the image's pointer table is the GlobalData record, from which the rules, groups
  // and maps are reached. The result points into image_ and must not be freed. In the parent it is
  // for reading; writing through it there would change the image for all later tests.
  static GlobalData *global() { return static_cast<GlobalData *>(brp_get_pointer_with_number(image_.get(), 0)); }

  // Runs the self-test in a child, in a copy of the sources with the edits applied and on
  // the restored image after change_storage (in the child's own copy of it).
  static RunResult check(const std::vector<Edit> &edits, bool with_region = true,
                         const std::function<void(GlobalData *)> &change_storage = nullptr) {
    // A fresh copy for each call, so edits do not add up from case to case.
    TempDir dir;
    copy_sources(dir.path);
    // Edits are applied in order, each on the result of the one before it. EXPECT is used because
    // the ASSERT macros return without a value and do not compile in a function that returns a
    // RunResult; after a failed edit the child still runs, but the test is already marked as
    // failed.
    for (const Edit &e : edits) EXPECT_TRUE(edit_file(dir.path, e.file, e.from, e.to)) << e.file << ": " << e.from;
    void *image = image_.get();
    return run_child(dir.path, [&] {
      // This runs after the fork, so the write lands in the child's private pages and the parent's
      // image keeps its value. It has to come before the self-test, which would otherwise see the
      // unchanged record.
      if (change_storage) change_storage(global());
      // The restored image serves as the region too. Passing null for the region is what switches
      // off the readers in check mode.
      test_restore_data(image, with_region ? image : nullptr);
    });
  }

  // A pointer, so that the directory is created when the suite starts and not during static
  // initialisation.
  static TempDir *built_;
  // Kept after the build so that SetUp can print the tool's output for each test that fails on it.
  static RunResult build_;
  static vesk_test::HeapBlock<> image_;
};

TempDir *RestoreSelfTest::built_ = nullptr;
RunResult RestoreSelfTest::build_;
vesk_test::HeapBlock<> RestoreSelfTest::image_;

// The baseline for the other tests: with no edit, both modes must exit with 0 and print nothing.
// If this fails, a message in another test can't be put down to the value that test changed.
TEST_F(RestoreSelfTest, UnchangedSourcesPass) {
  for (bool with_region : {true, false}) {
    RunResult r = check({}, with_region);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

struct SourceCase {
  const char *name;
  Edit edit;
  // The whole of the error output, including its final newline. Since it is compared exactly, a
  // second message after the first would fail the case too.
  const char *expected_err;
};

// One case per class of disagreement; each ends with its own message.
TEST_F(RestoreSelfTest, EachChangedSourceValueFailsWithItsMessage) {
  // The edited source is the new value and the image holds the one from the build, so messages
  // mostly quote the edited text. In the target list case both appear: the shortened list reads as
  // 2, while the image still holds 10 from the two words. The two cases with a key before its id
  // differ in their code: before id 101 no rule is selected yet, giving 0031, while before id 102
  // the description is compared with rule 101, giving 0033.
  const std::vector<SourceCase> cases = {
      // Detector rules.
      {"description",
       {"rules.yaml", "Shell command that downloads", "Shell command that uploads"},
       "[0033] Something wrong with yaml paser. Can't find Shell command that uploads\n"},
      {"pattern",
       {"rules.yaml", "(wget|curl)", "(wget|fetch)"},
       "[0035] Something wrong with yaml paser. Can't find r:.*(wget|fetch)\\s\n"},
      {"literal detection",
       {"rules.yaml", "\"s:<?php\"", "\"s:<?=\""},
       "[00193] Something wrong with yaml paser. Can't find s:<?=\n"},
      {"character detection",
       {"rules.yaml", "\"c:|\"", "\"c:;\""},
       "[0194] Something wrong with yaml paser. Can't find c:;\n"},
      {"action",
       {"rules.yaml", "action: BLOCK", "action: KILL"},
       "[0060] Something wrong with yaml paser. Incorrect action KILL for 101. Should be KILL\n"},
      {"action words are case-sensitive",
       {"rules.yaml", "action: LOG", "action: log"},
       "[0061] Something wrong with yaml paser. Incorrect action log for 102. Should be no action\n"},
      {"function name",
       {"rules.yaml", "\"system, exec, shell_exec\"", "\"system, exec, passthru\""},
       "[0063] Something wrong with yaml paser. Not found function passthru for 101 in list system, exec, "
       "passthru\n"},
      {"check_block became check_block_excl",
       {"rules.yaml", "check_block: \"yes\"", "check_block_excl: \"yes\""},
       "[0070] Something wrong with yaml paser. Can't find check_blocked_excl yes. For id 101\n"},
      {"check_block_excl became check_block",
       {"rules.yaml", "check_block_excl: \"true\"", "check_block: \"true\""},
       "[0066] Something wrong with yaml paser. Can't find check_blocked true. For id 102\n"},
      {"target list",
       {"rules.yaml", "\"fpa_negative, before_execution_negative\"", "\"fpa_negative\""},
       "[0301] Something wrong with yaml paser. Val fpa_negative=2 but restored 10\n"},
      {"level", {"rules.yaml", "level: 3", "level: 4"}, "[0053] Something wrong with yaml paser. Can't find 4\n"},
      // The reader reads "3x" as 3; the check wants the whole text to be the number.
      {"level that is not a number",
       {"rules.yaml", "level: 3", "level: 3x"},
       "[0201] Can't convert a 3x signed long (Errno:22, Invalid argument)\n"},
      {"check_mail",
       {"rules.yaml", "check_mail: 0", "check_mail: 1"},
       "[0055] Something wrong with yaml paser. Can't find 1\n"},
      {"rule group",
       {"rules.yaml", "group_id: 1\n      level: 3", "group_id: 2\n      level: 3"},
       "[0057] Something wrong with yaml paser. Can't find 2\n"},
      {"check_fp",
       {"rules.yaml", "check_fp: \"1\"", "check_fp: \"0\""},
       "[0041] Something wrong with yaml paser. Can't find check_fp 0. For id 102\n"},
      {"buffer pattern",
       {"rules.yaml", "\"r:eval\\\\(\"", "\"r:assert\\\\(\""},
       "[0043] Something wrong with yaml paser. Can't find check_buf r:assert\\(. For id 102\n"},
      {"file name literal",
       {"rules.yaml", "\"s:.php\"", "\"s:.phar\""},
       "[0044] Something wrong with yaml paser. Can't find file_op_name s:.phar. For id 102\n"},
      {"matcher without prefix",
       {"rules.yaml", "\"s:base64_decode\"", "\"base64_decode\""},
       "[0045] Something wrong with yaml paser. Can't find file_op_content base64_decode. For id 102\n"},
      {"check_ext",
       {"rules.yaml", "check_ext: \".php\"", "check_ext: \".inc\""},
       "[0047] Something wrong with yaml paser. Can't find .inc\n"},
      {"script_ext",
       {"rules.yaml", "\"s:.phtml\"", "\"s:.php5\""},
       "[0050] Something wrong with yaml paser. Can't find s:.php5\n"},
      // Keys before a rule's "id" go to the rule selected before it.
      {"key before the first id",
       {"rules.yaml", "      id: 101\n      description: \"Shell command that downloads\"\n",
        "      description: \"Shell command that downloads\"\n      id: 101\n"},
       "[0031] Something wrong with yaml paser. Can't find Shell command that downloads\n"},
      {"key before a later id",
       {"rules.yaml", "      id: 102\n      description: \"PHP code written into a file\"\n",
        "      description: \"PHP code written into a file\"\n      id: 102\n"},
       "[0033] Something wrong with yaml paser. Can't find PHP code written into a file\n"},
      {"rule id nobody carries",
       {"rules.yaml", "id: 103", "id: 104"},
       "[0030] Something wrong with yaml paser. Error with rule id 104\n"},
      {"rule id that is not a number",
       {"rules.yaml", "id: 103", "id: 10x3"},
       "[0195] Can't convert a 10x3 into unsigned int (Errno:22, Invalid argument)\n"},
      {"danger list",
       {"suspicious_files_list.uploads", "shell.php\n", "shell.php\nwso.php\n"},
       "[0130] Something wrong on finding of wso.php\n"},
      // Rule groups.
      {"group name",
       {"rules.yaml", "group_name: file_access", "group_name: file_io"},
       "[0079] Something wrong with yaml paser. Can't find file_io\n"},
      {"group switch",
       {"rules.yaml", "enabled: yes", "enabled: no"},
       "[0083] Something wrong with yaml paser. Can't find no\n"},
      {"application id",
       {"rules.yaml", "app_name_id: 7", "app_name_id: 8"},
       "[0081] Something wrong with yaml paser. Can't find 8\n"},
      {"group id nobody carries",
       {"rules.yaml", "group_id: 2\n      group_name", "group_id: 3\n      group_name"},
       "[0077] Something wrong with yaml paser. Error with group id 3\n"},
      // List files.
      {"exclude line",
       {"exclude_files_list", ".tpl.php\n", ".tpl.php\nnew.html\n"},
       "[0130] Something wrong on finding of new.html\n"},
      {"black URL line",
       {"black_urls_list", "shell.txt", "shell.php"},
       "[0132] Something wrong on finding of http://evil.example/shell.php, filename: 'black_urls_list'\n"},
      {"parameter line",
       {"params_pattern_list", "system: black_urls_list, rce_patterns_list", "system: black_urls_list"},
       "[0135] Something wrong on params value checking system\n"},
      {"RCE line",
       {"rce_patterns_list", "netcat|block|", "netcat|log|"},
       "[0139] Something wrong on rce checking netcat|log|nc\\s+-e\n\n"},
      // Tables of the rules file that only their readers compare.
      {"signs", {"rules.yaml", "signs: 20240101", "signs: 20240102"}, "[0190] Something wrong in signs\n"},
      {"false-positive pattern",
       {"rules.yaml", "\"cat [a-z]+\"", "\"cat [a-z]*\""},
       "[0099] Something wrong with yaml generator check. Can't find info for index.php. Rule cat [a-z]*\n"},
  };
  // The checks in the loop are non-fatal, so one wrong message does not hide the results of the
  // later cases; the trace adds the case name to each failure.
  for (const SourceCase &c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = check({c.edit});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.expected_err);
  }
}

// Values the checks do not compare, and changes that keep what the reader stores.
TEST_F(RestoreSelfTest, ChangesThatStoreTheSamePass) {
  // These cases mark the limits of the self-test. It looks up what the sources say in the image
  // and not the reverse: after popen is taken out of the source list, the image still holds it and
  // the run passes. Values are compared as the reader stores them, so 0x10 and 16 agree, and
  // "true" counts the same as "no" for the group switch. Moving a line takes two edits, one that
  // deletes it and one that inserts it elsewhere.
  const std::vector<std::pair<const char *, std::vector<Edit>>> cases = {
      {"keys after the id in another order",
       {{"rules.yaml", "      description: \"Shell command that downloads\"\n", ""},
        {"rules.yaml", "      group_id: 1\n      level: 3\n",
         "      group_id: 1\n      description: \"Shell command that downloads\"\n      level: 3\n"}}},
      {"unknown key", {{"rules.yaml", "      id: 101\n", "      id: 101\n      owner: security team\n"}}},
      {"false-positive ids", {{"rules.yaml", "check_fp_list: \"1, 2\"", "check_fp_list: \"2\""}}},
      {"script", {{"rules.yaml", "script: index.php", "script: other.php"}}},
      {"check_block word that sets nothing", {{"rules.yaml", "check_block: \"yes\"", "check_block: \"no\""}}},
      {"check_fp number that sets nothing", {{"rules.yaml", "check_fp: \"1\"", "check_fp: \"2\""}}},
      {"danger list that does not exist", {{"rules.yaml", "\"uploads, cache\"", "\"uploads, cache, nosuch\""}}},
      {"true is not yes", {{"rules.yaml", "enabled: no", "enabled: true"}}},
      {"application id written in hexadecimal and decimal", {{"rules.yaml", "app_name_id: 0x10", "app_name_id: 16"}}},
      {"function missing from the sources",
       {{"rules.yaml", "[system, exec, shell_exec, passthru, popen]", "[system, exec, shell_exec, passthru]"}}},
  };
  for (const auto &[name, edits] : cases) {
    SCOPED_TRACE(name);
    RunResult r = check(edits);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

struct DumpCase {
  const char *name;
  Edit edit;
  // Without the final newline, which is added at the comparison.
  const char *message;
  std::vector<std::string> entries;  // the dumped map, as "key value"
};

// Table differences are followed by the whole stored table, one line per entry in the
// map's iteration order.
TEST_F(RestoreSelfTest, TableDifferencesDumpTheStoredTable) {
  // The content of one stored table, expected in both the prefix and the danger mark case. These
  // are the values from the build, so mail keeps its "Ms0" although the prefix case moves it to E
  // in the sources. The order here is free, since both sides are sorted before they are compared.
  const std::vector<std::string> functions = {
      "system Ed6",       "exec Es:",    "shell_exec Es0", "passthru Ed0",          "popen Es0",  "include Is0",
      "include_once Is0", "require Is0", "fopen Fs1",      "file_put_contents Fs0", "unlink Fs0", "mail Ms0"};
  // The dump shows the image and not the edited sources: the renamed group still appears as
  // file_funcs, and unlink, added to the writelogger list, is not among the dumped entries.
  const std::vector<DumpCase> cases = {
      {"prefix", {"rules.yaml", "- M: [mail]", "- E: [mail]"}, "[0141] Something wrong in STRING PREPARE", functions},
      {"function group",
       {"rules.yaml", "- file_funcs:", "- exec_more:"},
       "[0142] Something wrong in STRING PREPARE",
       {"system exec_funcs", "exec exec_funcs", "shell_exec exec_funcs", "fopen file_funcs",
        "file_put_contents file_funcs"}},
      {"danger mark",
       {"rules.yaml", "[system, passthru]", "[system, passthru, exec]"},
       "[0143] Something wrong in STRING DANGER PREPARE",
       functions},
      {"writelogger",
       {"rules.yaml", "  - fopen\n\nsigns", "  - fopen\n  - unlink\n\nsigns"},
       "[0144] Something wrong in WRITELOGGERS PREPARE",
       {"file_put_contents 1", "fopen 1"}},
  };
  for (const DumpCase &c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = check({c.edit});
    EXPECT_EQ(r.status, 255);
    // first_line keeps the newline, so one is added to the expected message.
    EXPECT_EQ(first_line(r.err), std::string(c.message) + "\n");
    std::vector<std::string> dumped = lines_after_first(r.err), expected;
    for (const std::string &entry : c.entries) {
      // The first blank separates key and value, so a key must not contain one. "system Ed6"
      // becomes "Array --system-- --> --Ed6--".
      size_t blank = entry.find(' ');
      expected.push_back("Array --" + entry.substr(0, blank) + "-- --> --" + entry.substr(blank + 1) + "--");
    }
    // Sorting removes the dependence on the map's iteration order, which the next test checks.
    // Comparing vectors and not sets still catches an entry that is printed twice or left out.
    std::sort(dumped.begin(), dumped.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dumped, expected) << r.err;
  }
}

// Builds the expected dump by walking the same map in the parent. The child gets no storage change
// here, so its copy of the map is identical and both walks must give the same sequence.
TEST_F(RestoreSelfTest, DumpFollowsTheMapsIterationOrder) {
  RunResult r = check({{"rules.yaml", "- M: [mail]", "- E: [mail]"}});
  std::string expected = "[0141] Something wrong in STRING PREPARE\n";
  MapRecord *map = &global()->transformators;
  MapIter iter = map_iter_();
  // map_next_ moves the iterator and returns the key, or null at the end. map_value_ reads the
  // entry the iterator stands on, so it must come after map_next_ in each round.
  while (const char *key = map_next_(map, &iter))
    expected += "Array --" + std::string(key) + "-- --> --" + static_cast<const char *>(map_value_(&iter)) + "--\n";
  EXPECT_EQ(r.err, expected);
}

// Without a region (the dump test) the tables that only their readers compare are not
// compared; everything else still is.
TEST_F(RestoreSelfTest, WithoutARegionTheReadersInCheckModeDoNotRun) {
  // The same edit fails with message 0142 when a region is given; here it has to pass.
  RunResult groups = check({{"rules.yaml", "- file_funcs:", "- exec_more:"}}, false);
  EXPECT_EQ(groups.status, 0) << groups.err;
  // The list files and the rules are compared in both modes, so this edit and the action edit
  // below must still fail. They guard against a run that passes without a region just because it
  // checks nothing.
  RunResult url = check({{"black_urls_list", "shell.txt", "shell.php"}}, false);
  EXPECT_EQ(url.status, 255);
  EXPECT_EQ(first_line(url.err),
            "[0132] Something wrong on finding of http://evil.example/shell.php, filename: "
            "'black_urls_list'\n");
  RunResult rule = check({{"rules.yaml", "action: BLOCK", "action: KILL"}}, false);
  EXPECT_EQ(rule.status, 255);
  EXPECT_EQ(rule.err, "[0060] Something wrong with yaml paser. Incorrect action KILL for 101. Should be KILL\n");
}

// Address of the env table inside the record, as bytes, the form in which load_ptr and store_ptr
// are given the table together with a slot index. It points into g, so a store through it changes
// the image.
unsigned char *env_slots(GlobalData *g) {
  return reinterpret_cast<unsigned char *>(g) + offsetof(GlobalData, env_table);
}
// The list head is stored untyped, hence the cast. The cases below follow the result and its next
// without testing for null, so they rely on the test sources defining at least two groups.
GroupDetector *first_group(GlobalData *g) { return static_cast<GroupDetector *>(g->groups_detectors); }

struct StorageCase {
  const char *name;
  // Called in the child on its own copy of the image, before the self-test starts.
  std::function<void(GlobalData *)> change;
  const char *expected_err;
  // Needed when an earlier check would notice the change first. A rule whose stored group is set
  // to 0 would already differ from the group_id in rules.yaml, so that line is removed and the run
  // gets as far as the check of the group links.
  std::vector<Edit> edits = {};  // sources that must agree with the change to get this far
};

TEST_F(RestoreSelfTest, EachChangedStorageValueFailsWithItsMessage) {
  // The checksum of a variable's name is its slot index, from 0 to 255. The lambdas below capture
  // both by reference, which holds because cases are run while these locals are alive.
  const uint8_t method = vesk_env_crc8("REQUEST_METHOD"), phpe_method = vesk_env_crc8("PHPE_REQUEST_METHOD");
  // Each change breaks one link and leaves the rest usable, so that one check answers. An empty
  // env slot gives 0120, while swapped slots are both filled and give 0121 for the wrong name.
  // Giving the second group the first group's links puts rule 101 in both, and the report names 1
  // as its own group and 2 as the other. Setting bucket_count to 0 makes lookups in the function
  // map fail, so the parameter lines for system, fopen and exec are removed to let the run reach
  // 0145.
  const std::vector<StorageCase> cases = {
      {"env slot cleared", [&](GlobalData *g) { vesk::store_ptr<char>(env_slots(g), method, nullptr); },
       "[0120] Something wrong on env table test can't find REQUEST_METHOD\n"},
      {"env slots swapped",
       [&](GlobalData *g) {
         char *a = vesk::load_ptr<char>(env_slots(g), method), *b = vesk::load_ptr<char>(env_slots(g), phpe_method);
         vesk::store_ptr<char>(env_slots(g), method, b);
         vesk::store_ptr<char>(env_slots(g), phpe_method, a);
       },
       "[0121] Something wrong on env table test wrong value REQUEST_METHOD=>PHPE_REQUEST_METHOD\n"},
      {"rule not linked into its group", [](GlobalData *g) { first_group(g)->rules = nullptr; },
       "[0129] Something wrong in rule id 101 and group 1 does not exists\n"},
      {"rule linked into another group", [](GlobalData *g) { first_group(g)->next->rules = first_group(g)->rules; },
       "[0128] Something wrong in rule id 101 and group. Should be in 1 but it is in 2\n"},
      {"rule without a group",
       [](GlobalData *g) { g->detectors->group_id = 0; },
       "[0127] Something wrong in rule id 101 and group\n",
       {{"rules.yaml", "group_id: 1\n      level: 3", "level: 3"}}},
      {"exclude set emptied", [](GlobalData *g) { g->exclude_files.count = 0; },
       "[0130] Something wrong on finding of /var/www/cache/compiled.php\n"},
      {"sentinel function missing",
       [](GlobalData *g) { g->transformators.bucket_count = 0; },
       "[0145] Something wrong in STRING PREPARE_exec\n",
       {{"params_pattern_list", "system: black_urls_list, rce_patterns_list\n", ""},
        {"params_pattern_list", "fopen suspicious_files_list\n", ""},
        {"params_pattern_list", "exec: log_check_list, black_urls_list\n", ""}}},
  };
  for (const StorageCase &c : cases) {
    SCOPED_TRACE(c.name);
    // These checks run without a region as well (the dump test).
    RunResult r = check(c.edits, false, c.change);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.expected_err);
  }
}

// Uses TEST with a suite name of its own because no built image is needed, and the framework does
// not allow TEST and TEST_F to share a suite name.
TEST(RestoreSelfTestRoot, EmptyPointerTableFailsBeforeAnyFileIsRead) {
  // 65536 bytes, holding just a pointer table with room for one entry that is not filled in. The
  // self-test has to stop at that entry, before it can follow it to a GlobalData record.
  const vesk_test::Region region(1 << 16);
  brp_make_pointers_table(region.get(), 1);
  TempDir empty;  // not even "rules.yaml": reading any source would fail differently
  RunResult r = run_child(empty.path, [&] { test_restore_data(region.get(), region.get()); });
  EXPECT_EQ(r.status, 255);
  // The exact message shows which check stopped the run; the exit status alone would be the same
  // for a source file that can't be read.
  EXPECT_EQ(r.err, "[0140] Something wrong on restore pointer test\n");
}

}  // namespace
