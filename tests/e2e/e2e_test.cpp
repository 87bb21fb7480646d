// End to end: the tool builds a storage and the per-script rule files from the fixture
// sources, an installation directory is laid out as on a host, and the module stand-in
// (vesk-probe) replays requests against it. The verdicts are asserted line by line.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sha256_hex.h"
#include "tool_runner.h"

namespace fs = std::filesystem;

namespace {

// SetUp copies this tree before the tool runs in it, so the checked-in sources stay unchanged;
// RequestVerdicts reads request.txt from here directly.
const fs::path FIXTURE = fs::path(VESK_SOURCE_DIR) / "tests" / "e2e" / "fixture";

// Numbers go out in the host's byte order: the 32-bit 4, a 16-bit length, the script with its NUL,
// a one-byte id count, then 32 bits for each id. "/var/www/site/admin.php" with one id gives 4 + 2
// + 24 + 1 + 4 = 35 bytes.
std::string whitelist_v4(const std::string &script, const std::vector<uint32_t> &ids) {
  std::string out;
  auto put32 = [&](uint32_t v) { out.append(reinterpret_cast<const char *>(&v), 4); };
  put32(4);
  // The length includes the terminating NUL, so a path of 23 characters is stored as 24.
  const auto length = static_cast<uint16_t>(script.size() + 1);
  out.append(reinterpret_cast<const char *>(&length), 2);
  out += script;
  out.push_back('\0');
  // The count is a single byte, so a list must hold at most 255 ids.
  out.push_back(static_cast<char>(ids.size()));
  for (uint32_t id : ids) put32(id);
  return out;
}

// One verdict line of the probe: "call N function: key=value ...".
struct Line {
  std::string what, subject;
  // Values stay as printed, quotes included, so a quoted text and a bare null can be told apart.
  std::map<std::string, std::string> fields;
};

// Lines that are not verdicts, such as the "attached" and "counted" ones, are skipped silently.
// Callers therefore check the number of results before they index into them.
std::vector<Line> verdicts(const std::string &out) {
  static const std::regex head(R"(^(call|rinit) \d+ (\S+): (.*)$)");
  // The quoted form is tried first, so a value with spaces or escaped quotes stays whole; \S+
  // alone would cut "a b" at the space.
  static const std::regex field(R"((\w+)=("(?:[^"\\]|\\.)*"|\S+))");
  std::vector<Line> lines;
  std::istringstream in(out);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (!std::regex_match(text, m, head)) continue;
    Line line{m[1], m[2], {}};
    // The regex iterator and its matches point into this string, so it needs a named object that
    // outlives the loop.
    const std::string rest = m[3];
    // A key that appears twice on a line keeps its last value.
    for (std::sregex_iterator it(rest.begin(), rest.end(), field), end; it != end; ++it)
      line.fields[(*it)[1]] = (*it)[2];
    lines.push_back(std::move(line));
  }
  return lines;
}

// A host: the storage and the per-script files of the fixture in an installation
// directory, the whitelist, a danger-mark directory.
struct Host : ::testing::Test {
  vesk_test::TempDir dir;
  fs::path src, install, danger;

  // Runs before each test with a new temporary directory, so a test may change src and install
  // freely. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    src = dir.path / "src";
    install = dir.path / "install";
    danger = dir.path / "danger";
    // This also creates install itself, which the copies and fopen calls below need.
    fs::create_directories(install / "phptallow.compiled.rules");
    fs::create_directories(danger);
    fs::copy(FIXTURE, src, fs::copy_options::recursive);

    const vesk_test::RunResult built = vesk_test::run_tool(src, {"mkbin"});
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    const vesk_test::RunResult per_script = vesk_test::run_tool(src, {"mksbins", "script_rules.yaml"});
    ASSERT_EQ(per_script.status, 0) << per_script.out << per_script.err;

    fs::copy_file(src / ".rules", install / ".rules");
    std::FILE *lock = std::fopen((install / ".vesk-lock").c_str(), "w");
    ASSERT_NE(lock, nullptr);
    std::fclose(lock);
    int rule_files = 0;
    for (const auto &entry : fs::directory_iterator(src)) {
      const std::string name = entry.path().filename().string();
      // The size check asks for a name before the extension: a file called just ".srule" has 6
      // characters and does not count.
      const bool srule = name.size() > 6 && name.ends_with(".srule");
      if (name == "autorules.slist" || srule) fs::copy_file(entry.path(), install / "phptallow.compiled.rules" / name);
      rule_files += srule;
    }
    // The loop copies whatever it finds and would accept an empty result, so a missing rule file
    // is caught here and not later as a puzzling verdict.
    ASSERT_EQ(rule_files, 2);

    // Binary mode and an explicit size, because the data contains NUL bytes.
    std::FILE *wl = std::fopen((install / "rules_whitelist").c_str(), "wb");
    ASSERT_NE(wl, nullptr);
    // This entry is behind the tenth row of RequestVerdicts, where admin.php calls system and gets
    // rule_id 0 instead of 1001.
    const std::string whitelist = whitelist_v4("/var/www/site/admin.php", {1001});
    std::fwrite(whitelist.data(), 1, whitelist.size(), wl);
    std::fclose(wl);
    // A mark is an empty file named after the SHA-256 of the marked script's path; the path is not
    // stored inside it.
    std::FILE *mark = std::fopen((danger / vesk_test::sha256_hex("/var/www/site/lib/evil.php")).c_str(), "w");
    ASSERT_NE(mark, nullptr);
    std::fclose(mark);
  }

  // The extra options go before the request file, which is the last argument.
  vesk_test::RunResult probe(const std::vector<std::string> &extra, const fs::path &request) {
    std::vector<std::string> args = {"--install-dir", install.string(), "--danger-dir", danger.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(request.string());
    return vesk_test::run_in(dir.path, VESK_PROBE_PATH, args);
  }
};

TEST_F(Host, RequestVerdicts) {
  const vesk_test::RunResult r = probe({}, FIXTURE / "request.txt");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("attached " + (install / ".rules").string()), std::string::npos) << r.out;

  struct Expect {
    const char *function;
    const char *rule_id;
    const char *block_level;
    const char *why;
  };
  // Rows pair with the calls of request.txt by position, so a call added or moved there needs the
  // same change here. A rule_id of "0" stands for no rule.
  const Expect expected[] = {
      {"system", "1001", "1", "a group rule blocks the command"},
      {"shell_exec", "1002", "0", "a log rule"},
      {"move_uploaded_file", "0", "0", "the upload script's own rule is not this script's"},
      {"eval", "7002", "0", "the rule of every script"},
      {"include", "5001", "1", "an included file marked as dangerous"},
      {"include", "0", "0", "an included file without a mark"},
      {"require", "5002", "2", "a marked file with check_block_excl"},
      {"fopen", "0", "0", "a parameter on the exclude list"},
      {"fopen", "6001", "1", "a parameter outside the exclude list"},
      {"system", "0", "0", "the rule is whitelisted for admin.php"},
      {"move_uploaded_file", "7001", "1", "the upload script's own rule"},
      {"shell_exec", "0", "0", "a known false positive of repair.php"},
      {"system", "1001", "1", "a rule that skips the false-positive check"},
  };
  const std::vector<Line> lines = verdicts(r.out);
  // This must be an ASSERT: the loop indexes expected by line number and would read past its end
  // if the probe printed more verdicts.
  ASSERT_EQ(lines.size(), std::size(expected)) << r.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line &line = lines[i];
    const Expect &e = expected[i];
    EXPECT_EQ(line.subject, e.function) << i;
    // at() throws on a missing field, which fails the test, where operator[] would not compile on
    // a const line.
    EXPECT_EQ(line.fields.at("rule_id"), e.rule_id) << e.why;
    EXPECT_EQ(line.fields.at("block_level"), e.block_level) << e.why;
    // Detection follows the rule id and not the block level: rule 1002 has block_level 0 and still
    // expects detected=1. The std::string makes this a comparison of text, not of pointers.
    EXPECT_EQ(line.fields.at("detected"), std::string(e.rule_id) == "0" ? "0" : "1") << e.why;
  }
  EXPECT_EQ(lines[0].fields.at("kind"), "4");
  EXPECT_EQ(lines[0].fields.at("recognizer"), "\"Common recognizer\"");
  EXPECT_EQ(lines[0].fields.at("description"), "\"Shell command from a script\"");
  EXPECT_EQ(lines[0].fields.at("text"), "\"E|\"") << "the rule without a false-positive check marks the call";
  EXPECT_EQ(lines[1].fields.at("text"), "\"e|E|\"");
  EXPECT_EQ(lines[2].fields.at("description"), "null");
  EXPECT_EQ(lines[2].fields.at("recognizer"), "null");
}

TEST_F(Host, LogFlagStartOfRequestAndCounters) {
  vesk_test::TempDir requests;
  requests.write("r.txt",
                 "script /var/www/site/index.php\n"
                 "rinit\n"
                 "call mail m\n"
                 "call system e\n"
                 "  text e|tampered|\n"
                 "  log 0\n");
  const vesk_test::RunResult r = probe({"--log", "--counters"}, requests / "r.txt");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<Line> lines = verdicts(r.out);
  // One rinit and two calls; the "counted" line does not match the verdict pattern.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0].what, "rinit");
  EXPECT_EQ(lines[0].fields.at("kind"), "2") << "no start-of-request rule: a log verdict";
  EXPECT_EQ(lines[1].fields.at("kind"), "2");
  EXPECT_EQ(lines[1].fields.at("recognizer"), "\"Log recognizer\"");
  EXPECT_EQ(lines[1].fields.at("detected"), "1");
  EXPECT_EQ(lines[2].fields.at("rule_id"), "1001");
  // The request gave e|tampered|, so only the leading letter changes and the rest of the supplied
  // text is kept.
  EXPECT_EQ(lines[2].fields.at("text"), "\"E|tampered|\"");
  // mail: every rule of both groups and the rule of "*"; system: its rule first.
  EXPECT_NE(r.out.find("counted 1001 1002 5001 5002 6001 7002\n"), std::string::npos) << r.out;
}

// A per-script rule that names false-positive rules of its own file: mksbins resolves the
// ids, the rule file carries the rule's private index, and the check chain consults it.
TEST_F(Host, PerScriptRuleUsesItsOwnFalsePositiveIndex) {
  // Rule 7101 applies to every script, while false-positive rule 4 is tied to site/cron.php;
  // check_fp_list joins the two.
  const std::string rules =
      "fp_rules:\n"
      "  - fp_rule:\n"
      "      fp_id: 4\n"
      "      filename: site/cron.php\n"
      "      detection: 'o\\|'\n"
      "rules:\n"
      "  - rule:\n"
      "      id: 7101\n"
      "      script: '*'\n"
      "      action: BLOCK\n"
      "      funcname: eval\n"
      "      detection: 'c:o'\n"
      "      check_fp_list: \"4\"\n";
  std::FILE *out = std::fopen((src / "fp_script_rules.yaml").c_str(), "w");
  ASSERT_NE(out, nullptr);
  std::fputs(rules.c_str(), out);
  std::fclose(out);
  // Removes the per-script files SetUp built, so that the copy below picks up only what the next
  // mksbins run writes. The .rules storage from SetUp stays installed.
  for (const auto &entry : fs::directory_iterator(src))
    if (entry.path().filename().string().starts_with("autorules.")) fs::remove(entry.path());
  const vesk_test::RunResult built = vesk_test::run_tool(src, {"mksbins", "fp_script_rules.yaml"});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  const fs::path rule_dir = install / "phptallow.compiled.rules";
  fs::remove_all(rule_dir);
  fs::create_directories(rule_dir);
  for (const auto &entry : fs::directory_iterator(src))
    if (entry.path().filename().string().starts_with("autorules."))
      fs::copy_file(entry.path(), rule_dir / entry.path().filename());

  vesk_test::TempDir requests;
  // The two calls are identical and only the script differs, so the different verdicts must come
  // from the filename of the false-positive rule.
  requests.write("r.txt",
                 "script /var/www/site/cron.php\n"
                 "call eval o\n"
                 "script /var/www/site/index.php\n"
                 "call eval o\n");
  const vesk_test::RunResult r = probe({}, requests / "r.txt");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<Line> lines = verdicts(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0].fields.at("rule_id"), "0") << "a known false positive of cron.php";
  EXPECT_EQ(lines[1].fields.at("rule_id"), "7101") << "the same call from another script";
  EXPECT_EQ(lines[1].fields.at("block_level"), "1");
}

// Request file errors exit with 1 and name the file and line; a missing storage exits with 2.
TEST_F(Host, ProbeRefusesBadInput) {
  vesk_test::TempDir requests;
  requests.write("bad.txt", "script /x.php\nparam orphan\n");
  vesk_test::RunResult r = probe({}, requests / "bad.txt");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("bad.txt:2: call attribute without a call"), std::string::npos) << r.err;
  requests.write("unknown.txt", "cal system e\n");
  r = probe({}, requests / "unknown.txt");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unknown.txt:1: unknown directive"), std::string::npos) << r.err;
  // Calls run_in directly because probe() always passes the working installation directory;
  // "nothing" is never created.
  r = vesk_test::run_in(dir.path, VESK_PROBE_PATH,
                        {"--install-dir", (dir.path / "nothing").string(), (FIXTURE / "request.txt").string()});
  EXPECT_EQ(r.status, 2) << "no storage to attach";
  EXPECT_NE(r.err.find("no storage: no .rules under"), std::string::npos) << r.err;
}

}  // namespace
