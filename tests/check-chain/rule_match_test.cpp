// The rule match and the checks it is made of, on records laid out as a region lays them
// out, without an attached storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "chain_fixture.h"
#include "check_chain.h"
#include "fp_checks.h"
#include "param_checks.h"
#include "recognizers.h"
#include "vesk_runtime.h"

using chain_test::OddArena;
using chain_test::set_params;

namespace {

// Every test gets its own arena for the records, while parameters, script name and flags belong to
// the process and are reset on both sides of a test.
struct RuleMatchTest : ::testing::Test {
  OddArena arena;
  void SetUp() override { chain_test::reset_request(); }
  void TearDown() override { chain_test::reset_request(); }

  // Takes the text by non-const reference, because a match may mark its first character and the
  // tests look at it afterwards.
  int match(const Rule *rule, std::string &text, const char *function = "system") {
    return vesk_default_recognizer_rule_match(rule, text.data(), text.size(), function);
  }
};

TEST_F(RuleMatchTest, DetectionKinds) {
  struct Case {
    const char *what;
    // A function instead of a ready rule, because compiling a pattern needs the arena of the
    // running test.
    std::function<void(OddArena &, Rule *)> setup;
    std::string text;
    int expected;
  };
  // Each kind has a hit and a miss. The zero character matches the empty text because the byte
  // after the last character of a std::string is zero.
  const Case cases[] = {
      {"pattern at the start", [](OddArena &a, Rule *r) { a.detect_regex(r, "e\\|"); }, "e|x|", 1},
      {"pattern is anchored", [](OddArena &a, Rule *r) { a.detect_regex(r, "e\\|"); }, "x|e|", 0},
      {"uncompiled pattern never runs",
       [](OddArena &a, Rule *r) {
         a.detect_regex(r, ".*");
         // The code is valid and ".*" would match any text here, so the status alone keeps the
         // pattern from running.
         r->detection_status = -1;
       },
       "e|", 0},
      {"literal longer than the text", [](OddArena &a, Rule *r) { a.detect_literal(r, "e|i|x"); }, "e|i|", 0},
      {"literal prefix", [](OddArena &a, Rule *r) { a.detect_literal(r, "e|i|"); }, "e|i|x|", 1},
      {"empty literal", [](OddArena &a, Rule *r) { a.detect_literal(r, ""); }, "e|", 0},
      {"character", [](OddArena &a, Rule *r) { a.detect_char(r, 'e'); }, "e|", 1},
      {"other character", [](OddArena &a, Rule *r) { a.detect_char(r, 'e'); }, "i|e|", 0},
      {"zero character on the empty text", [](OddArena &a, Rule *r) { a.detect_char(r, '\0'); }, "", 1},
      {"unknown kind", [](OddArena &, Rule *r) { r->detection_kind = 3; }, "e|", 0},
  };
  for (const Case &c : cases) {
    // A new record for each case, so that no detection set by an earlier one is left in it.
    Rule *rule = arena.rule(1);
    c.setup(arena, rule);
    std::string text = c.text;
    EXPECT_EQ(match(rule, text), c.expected) << c.what;
  }
}

// target > 0 narrows a check_buf matcher to the first parameter. A match names the
// parameter that hit (the module logs it).
TEST_F(RuleMatchTest, CheckBufWithTargetTestsOnlyTheFirstParameter) {
  struct Case {
    uint32_t target;
    bool regex;
    std::initializer_list<std::string_view> params;
    int expected;
    int32_t matched_param;
  };
  // With target 0 the parameters are tried in order and the first hit is named, index 1 for
  // "safe", "an evil", "evil". Unlike a detection, the matcher is not anchored: "ev.l" is found
  // inside "an evil". A miss reports -1, and so does an empty parameter list.
  const Case cases[] = {
      {0, false, {"safe", "evil"}, 1, 1},
      {1, false, {"safe", "evil"}, 0, -1},
      {1, false, {"evil-x", "safe"}, 1, 0},
      {0, true, {"safe", "an evil", "evil"}, 1, 1},
      {1, true, {"safe", "an evil"}, 0, -1},
      {1, true, {"an evil", "safe"}, 1, 0},
      {0, false, {}, 0, -1},
  };
  for (const Case &c : cases) {
    Rule *rule = arena.rule(7);
    arena.detect_char(rule, 'e');
    rule->target = c.target;
    if (c.regex) {
      const OddArena::Blocks b = arena.compile("ev.l");
      // Kind 2 takes compiled code and needs status 1 to run; kind 1 below takes a literal with
      // its length, not counting the terminating zero.
      rule->check_buf.kind = 2;
      rule->check_buf.status = 1;
      rule->check_buf.code = b.code;
    } else {
      rule->check_buf.kind = 1;
      rule->check_buf.text = arena.text("evil");
      rule->check_buf.len = 4;
    }
    set_params(c.params);
    std::string text = "e|";
    EXPECT_EQ(match(rule, text), c.expected) << "target " << c.target << " regex " << c.regex;
    EXPECT_EQ(vesk_get_matched_param_index(), c.matched_param) << "target " << c.target << " regex " << c.regex;
  }
  // A rule on the call history alone names no parameter, also after one that did.
  Rule *history_only = arena.rule(8);
  arena.detect_char(history_only, 'e');
  set_params({"evil"});
  std::string text = "e|";
  EXPECT_EQ(match(history_only, text), 1);
  // The index has to be -1 although "evil" is among the parameters: no matcher looked at them.
  EXPECT_EQ(vesk_get_matched_param_index(), -1);
}

// All conditions of a rule must hold together. The first row meets every one and each later row
// breaks exactly one, so a failure points at the condition that went wrong.
TEST_F(RuleMatchTest, FunctionNameAndFileOperationMatchers) {
  Rule *rule = arena.rule(3);
  arena.detect_char(rule, 'f');
  arena.functions(rule, {"fopen", "file_put_contents"});
  // Looks at parameter 0, the path, while file_op_content looks at parameter 1, the data; a
  // missing parameter counts as a miss and not as a condition to skip.
  rule->file_op_name.kind = 1;
  rule->file_op_name.text = arena.text("/tmp/");
  rule->file_op_name.len = 5;
  const OddArena::Blocks php = arena.compile("<\\?php");
  rule->file_op_content.kind = 2;
  rule->file_op_content.status = 1;
  rule->file_op_content.code = php.code;

  struct Case {
    const char *function;
    std::initializer_list<std::string_view> params;
    int expected;
  };
  const Case cases[] = {
      {"file_put_contents", {"/tmp/x.php", "a <?php b"}, 1},
      {"fwrite", {"/tmp/x.php", "a <?php b"}, 0},  // not one of its functions
      {nullptr, {"/tmp/x.php", "a <?php b"}, 0},   // no function name
      {"fopen", {"/var/x.php", "a <?php b"}, 0},   // name matcher on parameter 0
      {"fopen", {"/tmp/x.php", "plain"}, 0},       // content matcher on parameter 1
      {"fopen", {"/tmp/x.php"}, 0},                // parameter 1 missing
  };
  for (const Case &c : cases) {
    set_params(c.params);
    std::string text = "f|";
    EXPECT_EQ(match(rule, text, c.function), c.expected) << (c.function ? c.function : "(null)");
  }
}

TEST_F(RuleMatchTest, ScriptAndParameterExtensions) {
  Rule *rule = arena.rule(4);
  arena.detect_char(rule, 'i');
  // The script and the parameters are tested separately and both have to fit.
  rule->script_ext_kind = 1;
  rule->script_ext = arena.text(".jpg");
  rule->script_ext_len = 4;
  rule->check_ext = arena.text(".php");
  rule->check_ext_len = 4;
  struct Case {
    const char *script;
    std::initializer_list<std::string_view> params;
    int expected;
  };
  // One parameter with the extension is enough, at whatever position, but it must end there:
  // "lib.phps" fails. A script with no name and an empty parameter list fail as well.
  const Case cases[] = {
      {"/up/a.jpg", {"x", "lib.php"}, 1}, {"/up/a.png", {"lib.php"}, 0}, {nullptr, {"lib.php"}, 0},
      {"/up/a.jpg", {"lib.phps"}, 0},     {"/up/a.jpg", {}, 0},
  };
  for (const Case &c : cases) {
    // Set for each case, including the null one, because the name would otherwise stay from the
    // case before.
    vesk_set_cur_php_fname(c.script, nullptr, 1);
    set_params(c.params);
    std::string text = "i|";
    EXPECT_EQ(match(rule, text, "include"), c.expected) << (c.script ? c.script : "(none)");
  }
}

TEST_F(RuleMatchTest, MailHeuristic) {
  struct Case {
    const char *function;
    std::initializer_list<std::string_view> params;
    int expected;
  };
  // The port is read where each function takes it: the second parameter for fsockopen and
  // pfsockopen, the third for socket_connect, and behind the colon of the first for
  // stream_socket_client. It is compared whole, so "587" counts and "5870" does not, though a path
  // may follow it in an address. mail needs no parameter, and names are case-sensitive.
  const Case cases[] = {
      {"mail", {}, 1},
      {"fsockopen", {"smtp.example", "587"}, 1},
      {"fsockopen", {"smtp.example", "5870"}, 0},
      {"pfsockopen", {"smtp.example", "25"}, 1},
      {"fsockopen", {"smtp.example", ""}, 0},
      {"fsockopen", {"smtp.example:25"}, 0},
      {"stream_socket_client", {"smtp.example:25"}, 1},
      {"stream_socket_client", {"tcp://smtp.example:25"}, 0},
      {"stream_socket_client", {"smtp.example:465/x"}, 1},
      {"stream_socket_client", {"smtp.example"}, 0},
      {"socket_connect", {"sock", "smtp.example", "465"}, 1},
      {"socket_connect", {"sock", "smtp.example"}, 0},
      {"socket_connect", {"sock", "smtp.example", "80"}, 0},
      {"Mail", {}, 0},
      {nullptr, {}, 0},
  };
  for (const Case &c : cases) {
    set_params(c.params);
    EXPECT_EQ(vesk_check_mail_heuristic(c.function), c.expected) << (c.function ? c.function : "(null)");
  }

  // A check_mail rule decides by the heuristic alone, whatever its function list says.
  Rule *rule = arena.rule(5);
  arena.detect_char(rule, 'm');
  // The list names mail alone, yet the rule matches fsockopen below, which shows that check_mail
  // puts the heuristic in its place.
  arena.functions(rule, {"mail"});
  rule->check_mail = 1;
  set_params({"smtp.example", "25"});
  std::string text = "m|";
  EXPECT_EQ(match(rule, text, "fsockopen"), 1);
  // The same parameters with a function outside the heuristic do not match, so a port by itself is
  // not enough.
  EXPECT_EQ(match(rule, text, "fopen"), 0);
}

// The index files the rules of the mail path under the names of VESK_MAIL_CALLS alone, so
// those must be exactly the calls the heuristic takes: with parameters that give every
// kind of call its mail port, a listed name is a mail call and a mail-path rule watches it,
// and no other name is or does.
TEST_F(RuleMatchTest, MailCallsAreExactlyTheCallsTheHeuristicTakes) {
  Rule *rule = arena.rule(6);
  arena.detect_char(rule, 'm');
  rule->check_mail = 1;
  // Puts port 25 in each place where a call may carry it: behind the colon of the first parameter,
  // as the second and as the third. The function name alone then decides.
  set_params({"smtp.example:25", "25", "25"});
  // Near misses: other mail and socket functions, a different case and a longer name, to catch a
  // comparison that is too loose.
  std::vector<std::string> names = {"mb_send_mail", "imap_mail", "socket_create", "stream_socket_server",
                                    "curl_exec",    "Mail",      "fsockopen2",    "exec"};
  for (const VeskMailCall &call : VESK_MAIL_CALLS) names.emplace_back(call.name);
  for (const std::string &name : names) {
    // The expectation is computed from the table itself, so a call added to the table but not to
    // the heuristic, or the other way round for these names, fails here.
    const bool listed = std::any_of(std::begin(VESK_MAIL_CALLS), std::end(VESK_MAIL_CALLS),
                                    [&](const VeskMailCall &call) { return call.name == name; });
    EXPECT_EQ(vesk_check_mail_heuristic(name.c_str()), listed ? 1 : 0) << name;
    EXPECT_EQ(vesk_rule_watches_function(rule, name.c_str()), listed) << name;
  }
}

TEST_F(RuleMatchTest, FalsePositiveIndex) {
  FpIndex *index = arena.make<FpIndex>();
  Rule *marker = arena.fp_record("A", /*compile_anyway=*/true);  // "A" would match "Axyz" if it ran
  Rule *pattern = arena.fp_record("e\\|");
  Rule *all_marker = arena.fp_record("A");
  Rule *all_pattern = arena.fp_record("x\\|");
  // The first key is the tail of a script path and "***" holds the records for scripts without a
  // list of their own; each has a marker and a real pattern.
  arena.fp_index(index, {{"wp-admin/admin.php", {marker, pattern}}, {"***", {all_marker, all_pattern}}});

  struct Case {
    const char *script;
    const char *text;
    // When 1, a script that has no list falls back to "***"; when 0 it has no false positives.
    int all_scripts;
    int expected;
  };
  // The last rows show the fallback: it serves an unlisted script and a script without a name, but
  // its pattern records alone are used, so the empty text is not accepted there.
  const Case cases[] = {
      {"/var/www/wp-admin/admin.php", "", 0, 1},      // "A": the empty text
      {"/var/www/wp-admin/admin.php", "Axyz", 0, 0},  // "A" is never run as a pattern
      {"/var/www/wp-admin/admin.php", "e|i|", 0, 1},
      {"/var/www/wp-admin/admin.php", "x|", 1, 0},  // the script's list decides alone
      {"/var/www/other.php", "x|", 0, 0},
      {"/var/www/other.php", "x|", 1, 1},  // "***" instead
      {"/var/www/other.php", "", 1, 0},    // not its "A" records
      {nullptr, "x|", 1, 1},
  };
  for (const Case &c : cases) {
    vesk_set_cur_php_fname(c.script, nullptr, 1);
    EXPECT_EQ(vesk_check_fp_inner(c.text, std::strlen(c.text), c.all_scripts, index), c.expected)
        << (c.script ? c.script : "(none)") << " / " << c.text;
  }
  // A missing index counts as no false positive, even for the empty text with the fallback
  // allowed.
  EXPECT_EQ(vesk_check_fp_inner("", 0, 1, nullptr), 0);
}

// The call is marked in the history once the rule's conditions hold, even when the
// false-positive check then rejects the detection.
TEST_F(RuleMatchTest, UpperCasingAndFalsePositiveRejection) {
  struct Case {
    const char *what;
    bool danger_files;
    // Works inversely to its name: 1 skips the false-positive check, 0 runs it.
    int check_fp;
    bool script_is_false_positive;
    std::string_view param;
    int expected;
    // A mark turns the leading 'e' into 'E'. The rows show it for danger files that are named and
    // for a skipped check; a plain rule leaves the text as it was.
    const char *text_after;
  };
  const Case cases[] = {
      {"danger files", true, 0, false, "/tmp/shell.php", 1, "E|i|"},
      {"danger files, false positive", true, 0, true, "/tmp/shell.php", 0, "E|i|"},
      {"danger files not named", true, 0, false, "/tmp/shell.txt", 0, "e|i|"},
      {"false-positive check skipped", false, 1, true, "x", 1, "E|i|"},
      {"plain rule", false, 0, false, "x", 1, "e|i|"},
      {"plain rule, false positive", false, 0, true, "x", 0, "e|i|"},
  };
  for (const Case &c : cases) {
    // A new rule each time, because the danger files and the false-positive index are written into
    // the record.
    Rule *rule = arena.rule(9);
    arena.detect_char(rule, 'e');
    if (c.danger_files) arena.danger_files(rule, {".php"});
    rule->check_fp = c.check_fp;
    // The false-positive check sees the text as marked.
    arena.fp_index(&rule->fp_index, {{"site/index.php", {arena.fp_record("[Ee]\\|")}}});
    // Only index.php has a false-positive record, so the choice of script switches the rejection
    // on or off without touching the rule.
    vesk_set_cur_php_fname(c.script_is_false_positive ? "/var/www/site/index.php" : "/var/www/x.php", nullptr, 1);
    set_params({c.param});
    std::string text = "e|i|";
    EXPECT_EQ(match(rule, text), c.expected) << c.what;
    EXPECT_EQ(text, c.text_after) << c.what;
  }
}

TEST_F(RuleMatchTest, WhitelistedRuleIsRejectedBeforeItsDetection) {
  // Version 4, one nameless record: rule 11 for every script.
  std::string file = chain_test::whitelist_v4({{"", {11}}});
  vesk_test::TempDir dir;
  dir.write("wl", file);
  MapRecord map{};
  // match gets no whitelist argument, so reading the file is also what puts the list into effect;
  // the map has to stay alive until it is freed at the end.
  vesk_read_whitelist_from_file(&map, (dir / "wl").c_str());
  Rule *listed = arena.rule(11);
  arena.detect_char(listed, 'e');
  // A rule that skips the false-positive check marks the text when it matches, so an unchanged
  // text proves that the rejection came earlier.
  listed->check_fp = 1;
  Rule *other = arena.rule(12);
  arena.detect_char(other, 'e');
  other->check_fp = 1;
  std::string text = "e|";
  EXPECT_EQ(match(listed, text), 0);
  EXPECT_EQ(text, "e|");  // rejected before anything could mark the call
  // The same detection under an id that is not listed matches, so the whitelist caused the
  // rejection above. It runs second because it may mark the shared text.
  EXPECT_EQ(match(other, text), 1);
  vesk_free_rules_whitelist(&map);
}

TEST(CheckResult, BlockLevels) {
  struct Case {
    int32_t action, id, block_mode, expected;
  };
  // Ids from 80000 to 119999 block even with a log action; 79999 and 120000 lie just outside. In
  // mode 2 a log action in that range goes from 1 to 2, while no action stays at 1. Outside the
  // range the action decides: id 5 gives 1 for block, and in mode 2 it gives 2 for kill and 0 for
  // no action.
  const Case cases[] = {
      {RULE_ACTION_LOG, 90000, 0, 1},       {RULE_ACTION_KILL, 5, 2, 2},      {RULE_ACTION_LOG, 90000, 2, 2},
      {RULE_ACTION_NO_ACTION, 90000, 2, 1}, {RULE_ACTION_NO_ACTION, 5, 2, 0}, {RULE_ACTION_BLOCK, 5, 0, 1},
      {RULE_ACTION_LOG, 79999, 0, 0},       {RULE_ACTION_LOG, 80000, 0, 1},   {RULE_ACTION_LOG, 119999, 0, 1},
      {RULE_ACTION_LOG, 120000, 0, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(vesk_rule_block_level(c.action, c.id, c.block_mode), c.expected)
        << c.action << " " << c.id << " " << c.block_mode;
}

TEST(CheckResult, VerdictKinds) {
  OddArena arena;
  chain_test::reset_request();
  Rule *internal = arena.rule(130000);
  internal->description = arena.text("internal");
  CheckResult r{};
  // A verdict is made in two steps, first the rule's data and then the finish that settles it; the
  // record is zeroed beforehand.
  vesk_check_result_from_rule(&r, internal);
  vesk_check_result_finish(&r, 0);
  EXPECT_EQ(r.kind, VESK_KIND_INTERNAL);
  EXPECT_STREQ(r.recognizer, "Internal recognizer");
  EXPECT_STREQ(r.description, "internal");
  EXPECT_EQ(r.detected, 1);
  // An internal verdict is reported but acted on by nobody: whichever of these actions is asked
  // for, the result is 0.
  for (int action : {0, 1, 2, 4}) EXPECT_EQ(vesk_result_action(&r, action), 0);

  // 0x100000000 + 1001 keeps 1001 after the upper half is cut off; an id compared at full width
  // would be taken for another rule.
  Rule *common = arena.rule(0x100000000ull + 1001);  // only the low 32 bits are the id
  common->action = RULE_ACTION_BLOCK;
  r = CheckResult{};
  vesk_check_result_from_rule(&r, common);
  vesk_check_result_finish(&r, 1);
  EXPECT_EQ(r.kind, VESK_KIND_COMMON);
  EXPECT_EQ(r.rule_id, 1001);
  EXPECT_EQ(r.block_level, 1);
  EXPECT_STREQ(r.recognizer, "Common recognizer");
  // A common verdict passes the requested action through unchanged.
  EXPECT_EQ(vesk_result_action(&r, 3), 3);

  // The rule is the one just reported as common, so the flag alone makes this verdict internal.
  vesk_set_logger_rce();
  r = CheckResult{};
  vesk_check_result_from_rule(&r, common);
  vesk_check_result_finish(&r, 0);
  EXPECT_EQ(r.kind, VESK_KIND_INTERNAL);
  // Lowered before the chain runs below, and for the tests after this one, since the flag belongs
  // to the process.
  vesk_reset_logger_rce();

  // No rule at all (nothing attached): an all-zero record, or a log verdict.
  unsigned char zero[sizeof(CheckResult)] = {};
  // Filled with non-zero bytes first, so that the comparison shows the whole record being written,
  // padding included, and not just a few fields.
  std::memset(&r, 0x5A, sizeof r);
  std::string text = "e|";
  vesk_check_chain(nullptr, &r, 0, "system", text.data(), text.size(), 0, 0);
  EXPECT_EQ(std::memcmp(&r, zero, sizeof r), 0);
  // The one changed argument is the log request, so it alone turns the empty record into a log
  // verdict without rule or description.
  vesk_check_chain(nullptr, &r, 1, "system", text.data(), text.size(), 0, 0);
  EXPECT_EQ(r.detected, 1);
  EXPECT_EQ(r.kind, VESK_KIND_LOG);
  EXPECT_EQ(r.rule_id, 0);
  EXPECT_STREQ(r.recognizer, "Log recognizer");
  EXPECT_EQ(r.description, nullptr);
  EXPECT_EQ(r.block_level, 0);
}

TEST(GroupFilter, EnabledGroups) {
  struct Case {
    int32_t record_group;
    uint32_t record_app;
    int32_t record_enabled;
    uint32_t app;
    int32_t group;
    int expected;
  };
  // A request that names a group gets it even when disabled, and naming one does not shut out the
  // enabled others: group 3 passes for group 9. Application 0 in the request accepts a record of
  // any application, while 8 refuses one of 7. Two zero group ids do not count as a match.
  const Case cases[] = {
      {3, 0, 0, 0, 3, 1},  // a disabled group named by its id
      {3, 0, 0, 0, 4, 0}, {3, 0, 1, 0, 0, 1}, {3, 7, 1, 7, 0, 1},
      {3, 7, 1, 8, 0, 0}, {3, 7, 1, 0, 9, 1}, {0, 0, 0, 0, 0, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(vesk_is_group_enabled_fields(c.record_group, c.record_app, c.record_enabled, c.app, c.group), c.expected)
        << c.record_group << " " << c.record_enabled << " " << c.app << " " << c.group;
  // Nothing has set an application yet, so the default is the value that filters by none.
  EXPECT_EQ(vesk_get_app_id(), 0u);
}

TEST(FastParameterChecks, DomainNames) {
  struct Case {
    const char *url;
    // Capacity of the output including the terminating zero: with 4, "example.com" is cut to
    // "exa".
    std::size_t size;
    const char *expected;
  };
  const Case cases[] = {
      {"", 256, ""},
      {"abc", 256, "abc"},
      {"http://www.example.com:8080/x", 256, "example.com"},
      {"https://a.b/c", 256, "a.b"},
      {"ftp://ab", 256, "ab"},
      {"http://", 256, ""},
      {"www.example.org/path", 256, "example.org"},
      {"example.net", 256, "example.net"},
      {"http://example.com", 4, "exa"},
      {"abc", 2, "a"},
  };
  for (const Case &c : cases) {
    char out[256];
    // Without this fill a missing terminator could go unnoticed, because the stack may happen to
    // hold a zero at the right place.
    std::memset(out, 'z', sizeof out);
    vesk_extract_domain_name(c.url, out, c.size);
    EXPECT_STREQ(out, c.expected) << c.url;
  }
}

TEST(FastParameterChecks, RcePatternsAndDomains) {
  OddArena arena;
  chain_test::reset_request();
  // Stands first in the list with no code at all, so the checks below also show that a pattern
  // that did not compile is passed over and the walk goes on to the next.
  RcePattern *broken = arena.make<RcePattern>();
  broken->status = -1;
  RcePattern *logged = arena.make<RcePattern>();
  const OddArena::Blocks b = arena.compile("rm -rf");
  logged->code = b.code;
  logged->study = b.study;
  logged->status = 1;
  // Makes a hit raise the process-wide flag that the expectations below read.
  logged->log_mode = 1;
  broken->next = logged;

  set_params({"r", "ls"});
  EXPECT_EQ(vesk_fast_bad_syscall_detection_files(nullptr, broken), 0);
  EXPECT_EQ(vesk_is_rce_logger_log_mode(), 0);
  // The hit is in the second parameter, so every parameter is tried, each from its start.
  set_params({"x", "rm -rf /"});
  EXPECT_EQ(vesk_fast_bad_syscall_detection_files(nullptr, broken), 1);
  EXPECT_EQ(vesk_is_rce_logger_log_mode(), 1);
  vesk_reset_logger_rce();
  set_params({"a rm -rf /"});  // anchored
  EXPECT_EQ(vesk_fast_bad_syscall_detection_files(nullptr, broken), 0);

  MapRecord *urls = arena.make<MapRecord>();
  arena.maps.push_back(urls);
  const int32_t one = 1;
  // The domain is the key, and the value is passed by pointer and size, so the map needs the
  // integer's width.
  map_set_(urls, "evil.example", &one, sizeof one);
  // The address is reduced to "evil.example" before the lookup; the first parameter, "evil", is a
  // domain of its own and not in the map.
  set_params({"evil", "https://www.evil.example/x"});
  EXPECT_EQ(vesk_fast_bad_syscall_detection_by_map_domain(nullptr, urls), 1);
  // The whole domain must be the key: a longer name that begins with it is not found.
  set_params({"evil.example.org"});
  EXPECT_EQ(vesk_fast_bad_syscall_detection_by_map_domain(nullptr, urls), 0);
  chain_test::reset_request();
}

TEST(FastParameterChecks, OpenRead) {
  struct Case {
    const char *function;
    std::initializer_list<std::string_view> params;
    int kind;
    int32_t id;
    int expected;
  };
  // Both conditions on the verdict are needed, kind 4 and an id from 80000 to 119999.
  // file_get_contents then counts without parameters; fopen needs a mode that starts with r in
  // either case and has no plus sign, so "Rb" counts and "rb+" does not. A missing mode or a name
  // that merely begins with fopen gives 0.
  const Case cases[] = {
      {"file_get_contents", {}, 4, 80000, 1}, {"file_get_contents", {}, 5, 80000, 0},
      {"file_get_contents", {}, 4, 79999, 0}, {"file_get_contents", {}, 4, 120000, 0},
      {"fopen", {"a", "r"}, 4, 90000, 1},     {"fopen", {"a", "Rb"}, 4, 90000, 1},
      {"fopen", {"a", "r+"}, 4, 90000, 0},    {"fopen", {"a", "w"}, 4, 90000, 0},
      {"fopen", {"a", "rb+"}, 4, 90000, 0},   {"fopen", {"a"}, 4, 90000, 0},
      {"fopen_x", {"a", "r"}, 4, 90000, 0},   {nullptr, {}, 4, 90000, 0},
  };
  for (const Case &c : cases) {
    set_params(c.params);
    EXPECT_EQ(vesk_check_open_read(c.function, nullptr, c.kind, c.id), c.expected)
        << (c.function ? c.function : "(null)") << " " << c.kind << " " << c.id;
  }
  chain_test::reset_request();
}

}  // namespace
