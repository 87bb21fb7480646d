// vesk-inspect on the files it is given: damaged files are refused with the reason and
// nothing printed, stored bytes that are no characters still give valid YAML and JSON,
// --rule and --function answer from the storage and the check chain's index, and version-2
// pattern databases are shown as far as the file describes them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "fixture_writer.h"
#include "global_data.h"
#include "group_records.h"
#include "inspect_support.h"
#include "mmap_dump.h"
#include "rule_records.h"
#include "unaligned.h"

namespace {

using inspect_test::Tree;
namespace fs = std::filesystem;

using Bytes = std::string;

// Neither helper checks bounds, so at + 8 must not exceed b.size(). Offsets need no alignment: the
// relocation case below reads at 21.
uint64_t u64_at(const Bytes &b, std::size_t at) { return vesk::load<uint64_t>(b.data() + at); }
void put_u64(Bytes &b, std::size_t at, uint64_t v) { vesk::store<uint64_t>(b.data() + at, v); }

// A dump holds addresses of its mapping; these give the file offsets of the records they
// point to, without mapping it.
struct DumpMap {
  // Held by reference, so the bytes must outlive the map. The damage test maps the intact dump and
  // edits copies of it, which keeps these offsets valid whatever an edit does to its own bytes.
  const Bytes &b;
  // The header records the mapping address the dump's pointers are relative to; every other offset
  // here depends on it.
  uint64_t base() const { return u64_at(b, offsetof(MmapDump, mmap_ptr)); }
  // With a base of 0x10000, the address 0x10040 is file offset 64. An address below the base, null
  // included, wraps to a huge offset, so callers follow only pointers known to be set.
  uint64_t offset_of(uint64_t address) const { return address - base(); }
  uint64_t pointer_at(uint64_t offset) const { return offset_of(u64_at(b, offset)); }
  // The region starts directly behind the header, so offsets of BrpRegion fields are added to
  // this.
  uint64_t data() const { return sizeof(MmapDump); }
  // Two hops lead to the root: the region holds the address of the pointer table, and the table's
  // first slot holds the address of the GlobalData record.
  uint64_t root() const {
    const uint64_t table = pointer_at(data() + offsetof(BrpRegion, pointer_table));
    return pointer_at(table);
  }
  // Counts from 1, as the refusal messages do: rule(1) is the list head, and rule(3) follows next
  // twice. The list must hold at least n rules, since the end of the list is not checked.
  uint64_t rule(int n) const {
    uint64_t r = pointer_at(root() + offsetof(GlobalData, detectors));
    while (--n > 0) r = pointer_at(r + offsetof(Rule, next));
    return r;
  }
  // An address one page past the last byte of the dump, so a pointer set to it cannot fall inside
  // the storage.
  uint64_t outside() const { return base() + b.size() + 4096; }
};

// The storages are built once and shared by the whole suite, so tests only read these directories.
// A test that needs files of its own writes them to a separate TempDir.
class Files : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new vesk_test::TempDir;
    for (const char *dir : {"examples/rules", "tests/inspect/fixtures/awkward"}) {
      // Only the last path component is kept, giving "rules" and "awkward". The accessors below
      // and FunctionCase::fixture rely on these two names.
      const fs::path to = work_->path / fs::path(dir).filename();
      inspect_test::copy_sources(fs::path(VESK_SOURCE_DIR) / dir, to);
      // The sources must already be copied, because make-storage runs inside the directory. The
      // three builds leave the image, the dump and the script rule files side by side there.
      inspect_test::make_storage(to, {"mkbin"});
      inspect_test::make_storage(to, {"mkdump", ".rules", "storage.rulesdump"});
      inspect_test::make_storage(to, {"mksbins", "script_rules.yaml"});
    }
  }
  static void TearDownTestSuite() {
    delete work_;
    work_ = nullptr;
  }
  static fs::path examples() { return work_->path / "rules"; }
  static fs::path awkward() { return work_->path / "awkward"; }

  // Static because the suite's setup runs before any test object exists; owned by the suite and
  // deleted in its teardown.
  static vesk_test::TempDir *work_;
};

vesk_test::TempDir *Files::work_ = nullptr;

struct Damage {
  const char *name;
  const char *from;                   // ".rules", "storage.rulesdump", or null for a file of its own
  std::function<void(Bytes &)> edit;  // null: no file of that name, or a directory
  // Matched as a part of the error output, so it need not be the whole message.
  const char *reason;
  bool directory = false;
};

TEST_F(Files, ADamagedFileIsRefusedWithItsReasonAndNothingPrinted) {
  const Bytes image = vesk_test::slurp(examples() / ".rules");
  const Bytes dump = vesk_test::slurp(examples() / "storage.rulesdump");
  // The edits capture this map by reference, which holds because they are all called before the
  // test returns.
  const DumpMap d{dump};
  const std::vector<Damage> cases = {
      {"empty", nullptr, [](Bytes &b) { b.clear(); }, "it is empty"},
      {"text", nullptr, [](Bytes &b) { b = "rules:\n"; }, "neither a rules image, a dump nor a pattern database"},
      {"missing", nullptr, nullptr, "it cannot be opened: No such file or directory"},
      {"directory", nullptr, nullptr, "it is a directory", true},
      {"image header cut", ".rules", [](Bytes &b) { b.resize(12); }, "it is shorter than its header"},
      {"image without CRC", ".rules", [](Bytes &b) { std::memset(b.data() + 9, 0, 4); }, "its header carries no CRC"},
      {"image data byte", ".rules", [](Bytes &b) { b[b.size() - 100] ^= 0x20; }, "the CRC of its data does not match"},
      {"image cut", ".rules", [](Bytes &b) { b.resize(b.size() / 2); }, "it ends inside its data"},
      {"image relocations out of order", ".rules", [](Bytes &b) { put_u64(b, 21 + 16, u64_at(b, 21)); },
       "a relocation record is cut short, out of order, outside the data or at odds with the others"},
      {"dump without address", "storage.rulesdump", [](Bytes &b) { put_u64(b, 8, 0); },
       "its header records no address"},
      {"dump header size", "storage.rulesdump", [](Bytes &b) { put_u64(b, 16, 33); }, "another header size"},
      {"dump cut", "storage.rulesdump", [](Bytes &b) { b.resize(b.size() - 1); }, "it is shorter than its header says"},
      {"dump region size", "storage.rulesdump",
       [&](Bytes &b) { put_u64(b, d.data() + offsetof(BrpRegion, size), u64_at(b, d.data() + 8) - 8); },
       "the region behind its header does not fit its data"},
      {"rule text outside", "storage.rulesdump",
       [&](Bytes &b) { put_u64(b, d.rule(1) + offsetof(Rule, description), d.outside()); },
       "detector rule 1: description lies outside the storage"},
      // What the self-test of `make-storage test` does not follow, an inspector does.
      {"private false-positive list outside", "storage.rulesdump",
       [&](Bytes &b) { put_u64(b, d.rule(3) + offsetof(Rule, fp_index) + offsetof(FpIndex, lists), d.outside()); },
       "detector rule 3: check_fp_list lies outside the storage"},
      {"group linking a record that is no rule of the list", "storage.rulesdump",
       [&](Bytes &b) {
         // Takes the first group of the list and that group's first rule link.
         const uint64_t group = d.pointer_at(d.root() + offsetof(GlobalData, groups_detectors));
         const uint64_t link = d.pointer_at(group + offsetof(GroupDetector, rules));
         // The root record's address lies inside the storage, so a bounds check alone would accept
         // it. Only comparing the link with the rules of the detector list finds this damage.
         put_u64(b, link + offsetof(GroupRuleLink, rule), d.base() + d.root());
       },
       "rule group 1: linked rule is not a rule of the detector list"},
  };
  vesk_test::TempDir dir;
  for (const Damage &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".file";
    // A case with neither a directory nor an edit creates nothing, which is how "missing" gets its
    // file that cannot be opened.
    if (c.directory) {
      fs::create_directory(dir / name);
    } else if (c.edit) {
      // Each case edits a fresh copy, so damage does not add up from case to case. The name is
      // compared as a std::string because == on two char pointers would compare addresses.
      Bytes bytes = c.from == nullptr ? Bytes() : std::string(c.from) == ".rules" ? image : dump;
      c.edit(bytes);
      dir.write(name, bytes);
    }
    const vesk_test::RunResult r = inspect_test::inspect(dir.path, {name}, true);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The reason is then looked for anywhere in the text.
    EXPECT_EQ(r.err.rfind("vesk-inspect: " + name + ": refused: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
}

// Stored texts are bytes: list-file lines need not be characters. Such a byte reads back as
// the character of its number (YAML's "\xNN"), in YAML and in strict JSON alike.
TEST_F(Files, StoredBytesThatAreNoCharactersGiveValidYamlAndJson) {
  const vesk_test::RunResult yaml = inspect_test::inspect(awkward(), {".rules"}, true);
  const vesk_test::RunResult json = inspect_test::inspect(awkward(), {"--format", "json", ".rules"}, true);
  ASSERT_EQ(yaml.status, 0) << yaml.err;
  ASSERT_EQ(json.status, 0) << json.err;
  // These are the texts after reading, in UTF-8. In the third one, C3 80 C2 AF encodes U+00C0 and
  // U+00AF, which is what the two bytes C0 AF become when each is read as the character of its
  // number. The order of the list is compared too.
  const std::vector<std::string> expected = {
      "caf\xC3\xA9.example",
      "line\xE2\x80\xA8sep.example",
      "over\xC3\x80\xC2\xAFlong.example",
      "quote\"back\\slash.example",
      "\x7F.example",
      "\xC2\x85nel.example",
      "\xEF\xBF\xBE.example",
  };
  for (const std::string *out : {&yaml.out, &json.out}) {
    const Tree doc = inspect_test::read_document(*out);
    std::vector<std::string> urls;
    for (const Tree &t : doc.at("lists").at("black_urls_list").items) urls.push_back(t.text);
    EXPECT_EQ(urls, expected);
    EXPECT_EQ(doc.at("lists").at("exclude_files_list").items.at(0).text, "exclude\xC3\xA9.php");
  }

  // A strict JSON reader (no YAML leniency) takes the JSON as well.
  std::string python;
  for (const char *dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (access((fs::path(dir) / "python3").c_str(), X_OK) == 0) python = (fs::path(dir) / "python3").string();
  // The skip leaves the test here, after the checks of both documents have run; only the strict
  // JSON check is lost.
  if (python.empty()) GTEST_SKIP() << "no python3 for the strict JSON check";
  vesk_test::TempDir dir;
  dir.write("out.json", json.out);
  // Python exits with a non-zero status when the file is not valid UTF-8 or not valid JSON, so the
  // exit status alone is the verdict.
  const vesk_test::RunResult strict =
      vesk_test::run_program(dir.path, python,
                             {"-c", "import json,sys; json.load(open(sys.argv[1], encoding='utf-8'))", "out.json"});
  EXPECT_EQ(strict.status, 0) << strict.err;
}

// Keeps the printed order, so comparisons with the result also check the order of the rules. A
// rule without an id adds a test failure through Tree::at.
std::vector<std::string> ids_of(const Tree &rules) {
  std::vector<std::string> ids;
  for (const Tree &r : rules.items) ids.push_back(r.at("id").text);
  return ids;
}

struct FunctionCase {
  const char *fixture;
  const char *function;
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;  // group id -> rule ids
};

// The rules a call can meet, group by group in walk order: those of the function, the mail
// rules for a mail function, the rules without a function condition; never a start-of-request
// rule.
TEST_F(Files, FunctionListsTheRulesACallCanMeetGroupByGroup) {
  // In "awkward", fopen and strlen meet the same rules, so a call can meet rules even when its
  // function is unknown to the storage. In "rules", strlen meets none and the group list is empty.
  const std::vector<FunctionCase> cases = {
      {"rules", "system", {{"1", {"1001", "1002", "1003"}}, {"2", {"2001"}}}},
      {"rules", "fsockopen", {{"3", {"3003"}}}},
      {"rules", "mail", {{"3", {"3003", "3004"}}}},
      {"rules", "strlen", {}},
      {"awkward", "fopen", {{"1", {"3"}}, {"2", {"2", "4"}}}},
      {"awkward", "strlen", {{"1", {"3"}}, {"2", {"2", "4"}}}},
  };
  for (const FunctionCase &c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + c.function);
    const vesk_test::RunResult r = inspect_test::inspect(work_->path / c.fixture, {"--function", c.function, ".rules"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Tree doc = inspect_test::read_document(r.out);
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (const Tree &g : doc.at("rules_group").items) groups.emplace_back(g.at("group_id").text, ids_of(g.at("rules")));
    EXPECT_EQ(groups, c.groups);
    const Tree &function = doc.at("function");
    // The function key is null for strlen in both fixtures, even where groups are listed, so it
    // cannot be taken as a sign that no rule applies.
    EXPECT_EQ(function.is_null(), std::string(c.function) == "strlen");
  }
}

TEST_F(Files, RuleAndFunctionInScriptFilesAndTheirErrors) {
  const Tree list = inspect_test::read_document(inspect_test::inspect(examples(), {"autorules.slist"}).out);
  // The rule file's name is looked up in the script list under the script "*" rather than written
  // here, so the test does not depend on how mksbins names its files.
  std::string every_script;
  for (const Tree &e : list.at("scripts").items)
    if (e.at("script").text == "*") every_script = e.at("rule_file").text;
  ASSERT_FALSE(every_script.empty());

  const vesk_test::RunResult eval = inspect_test::inspect(examples(), {"--function", "eval", every_script});
  EXPECT_EQ(ids_of(inspect_test::read_document(eval.out).at("rules")), std::vector<std::string>{"7002"});
  const vesk_test::RunResult system = inspect_test::inspect(examples(), {"--function", "system", every_script});
  // No match still prints a document with an empty rules list; a missing key would fail in
  // Tree::at.
  EXPECT_TRUE(inspect_test::read_document(system.out).at("rules").items.empty());

  const vesk_test::RunResult rule = inspect_test::inspect(examples(), {"--rule", "1003", "storage.rulesdump"});
  EXPECT_EQ(ids_of(inspect_test::read_document(rule.out).at("rules")), std::vector<std::string>{"1003"});

  // The message is compared as a prefix of the error output, so "usage: " stands for the whole
  // usage text.
  struct Failing {
    std::vector<std::string> args;
    int status;
    const char *message;
  };
  // Status 1 answers a valid question that finds nothing, while 2 means the arguments or the kind
  // of file do not fit. "12x" must be refused as a whole, not read as 12, and two files are
  // accepted only with --diff, which in turn needs both.
  for (const Failing &f : std::vector<Failing>{
           {{"--rule", "5", ".rules"}, 1, "vesk-inspect: .rules: no rule has the id 5\n"},
           {{"--function", "system", "autorules.slist"},
            2,
            "vesk-inspect: autorules.slist: a script list holds no rules\n"},
           {{"--rule", "12x", ".rules"}, 2, "usage: "},
           {{".rules", ".rules"}, 2, "usage: "},
           {{"--diff", ".rules"}, 2, "usage: "},
           {{"--format", "xml", ".rules"}, 2, "usage: "},
       }) {
    const vesk_test::RunResult r = inspect_test::inspect(examples(), f.args);
    EXPECT_EQ(r.status, f.status) << f.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(f.message, 0), 0u) << r.err;
  }
}

// ---- version-2 pattern databases ----

pdfix::FileLayout small_database() {
  pdfix::FileLayout layout;
  layout.signature = 4242;
  // One word per mask, so each mask below is a list with a single number.
  layout.words = 1;
  layout.initial = {0x2};
  // Rules refer to these groups by position, not by id: .group = 0 means the group with id 7. The
  // last number is printed as enabled, yes for 7 and no for 8.
  layout.groups = {pdfix::Group{7, 0, 1}, pdfix::Group{8, 3, 0}};
  pdfix::Entry system{.name = "system", .category = 'e', .flags = 0x4 | 0x1};
  system.text = {{3, "^e\\|"}};
  system.exclusions = {pdfix::Exclusion{5, {0x8}}};
  // Rule 56 leaves out the description and has an empty mask, to cover absent values; it also
  // belongs to the group that is not enabled.
  system.rules = {
      pdfix::Rule{.id = 55, .action = 1, .level = 2, .group = 0, .description = "commands", .required = {0x8}},
      pdfix::Rule{.id = 56, .action = 0, .level = 0, .group = 1, .required = {0x0}}};
  layout.entries = {system};
  return layout;
}

TEST_F(Files, PatternDatabaseAsTheFileDescribesIt) {
  vesk_test::TempDir dir;
  pdfix::write_file(dir / "v2.db", pdfix::build(small_database()));
  const vesk_test::RunResult r = inspect_test::inspect(dir.path, {"v2.db"}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  const Tree doc = inspect_test::read_document(r.out);
  EXPECT_EQ(doc.at("kind").text, "pattern database");
  EXPECT_EQ(doc.at("signature").text, "4242");
  // Must stop the test when it fails, because the next line indexes the vector without a check.
  // Where .items.at() is used instead, a missing item throws and gtest reports that as a failure.
  ASSERT_EQ(doc.at("entries").items.size(), 1u);
  const Tree &entry = doc.at("entries").items[0];
  EXPECT_EQ(entry.at("name").text, "system");
  // The key is looked up by its exact spelling, so "preffix" has to stay the same here and in the
  // output.
  EXPECT_EQ(entry.at("preffix").text, "e");
  ASSERT_EQ(entry.at("flags").items.size(), 2u);
  EXPECT_EQ(entry.at("flags").items[0].text, "write_log");
  EXPECT_EQ(entry.at("flags").items[1].text, "scan_text");
  // Masks are printed as bit numbers: 0x8 is 1 << 3, hence "3". The rule's required mask below
  // reads the same way.
  EXPECT_EQ(entry.at("exclusions").items.at(0).at("mask").items.at(0).text, "3");
  const Tree &rule = entry.at("rules").items.at(0);
  EXPECT_EQ(rule.at("id").text, "55");
  EXPECT_EQ(rule.at("action").text, "BLOCK");
  // The stored position 0 has been resolved to the id of the first group.
  EXPECT_EQ(rule.at("group_id").text, "7");
  EXPECT_EQ(rule.at("description").text, "commands");
  EXPECT_EQ(rule.at("required").items.at(0).text, "3");
  // An absent description reads back as null, not as an empty text.
  EXPECT_TRUE(entry.at("rules").items.at(1).at("description").is_null());
  std::vector<std::string> groups;
  for (const Tree &g : doc.at("rules_group").items)
    groups.push_back(g.at("group_id").text + "/" + g.at("enabled").text);
  EXPECT_EQ(groups, (std::vector<std::string>{"7/yes", "8/no"}));

  const Tree by_id = inspect_test::read_document(inspect_test::inspect(dir.path, {"--rule", "56", "v2.db"}).out);
  EXPECT_EQ(by_id.at("rules").items.at(0).at("entry").text, "system");
  const Tree function =
      inspect_test::read_document(inspect_test::inspect(dir.path, {"--function", "system", "v2.db"}).out);
  // Both rules are listed, although the group of rule 56 is not enabled.
  EXPECT_EQ(function.at("entry").at("rules").items.size(), 2u);

  // A changed rule is named through its entry; a file of another version is refused.
  pdfix::FileLayout changed = small_database();
  // Only the level differs, 3 instead of 2, so the diff should report exactly one changed entry.
  changed.entries[0].rules[0].level = 3;
  pdfix::write_file(dir / "changed.db", pdfix::build(changed));
  const vesk_test::RunResult diff = inspect_test::inspect(dir.path, {"--diff", "v2.db", "changed.db"});
  // For --diff, status 1 means that the files differ, not that the run failed.
  EXPECT_EQ(diff.status, 1);
  // The name identifies the entry and rules is the one field that changed; the equal fields, such
  // as flags and exclusions, must not appear.
  EXPECT_EQ(inspect_test::read_document(diff.out).at("entries").at("changed").items.at(0).keys,
            (std::vector<std::string>{"name", "rules"}));
  pdfix::FileLayout other = small_database();
  // Only the version differs from the database accepted above, so the refusal can come from
  // nothing else.
  other.version = 0x701;
  pdfix::write_file(dir / "other.db", pdfix::build(other));
  const vesk_test::RunResult refused = inspect_test::inspect(dir.path, {"other.db"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("refused: it is not a pattern database of the version this runtime reads"),
            std::string::npos)
      << refused.err;
}

}  // namespace
