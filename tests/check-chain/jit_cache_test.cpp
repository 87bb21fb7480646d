// The JIT cache on storages built by the tool: which patterns it takes and which it leaves
// to the interpreter, that a stored copy is used only when its text gives its bytes, that
// a JIT match is still the interpreter's to decide, one compile per distinct pattern shared
// with the per-script files, how long it remembers addresses, its limit, and the compiled
// exclude pattern that comes without a text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcre.h>
#include <sys/stat.h>

#include <cctype>
#include <string>
#include <vector>

#include "chain_fixture.h"
#include "compiled_pattern.h"
#include "global_data.h"
#include "jit_cache.h"
#include "paths.h"
#include "pattern_match.h"
#include "rce_pattern.h"
#include "subject_chars.h"
#include "vesk_runtime.h"

using chain_test::AttachedStorage;
using chain_test::set_params;

namespace {

VeskJitCacheStats stats() {
  VeskJitCacheStats s;
  vesk_get_jit_cache_stats(&s);
  return s;
}

// The limit for one scope.
struct JitLimit {
  std::size_t saved = vesk_get_jit_cache_limit();
  explicit JitLimit(std::size_t bytes) { vesk_set_jit_cache_limit(bytes); }
  ~JitLimit() { vesk_set_jit_cache_limit(saved); }
};

const std::string GROUP =
    "  - group:\n      group_id: 1\n      group_name: g\n      app_name_id: 0\n      enabled: yes\n";

// Rule id 100 + i for system calls ("e" in the history) whose check_buf is patterns[i].
std::string check_buf_rules(const std::vector<std::string> &patterns) {
  std::string rules;
  for (std::size_t i = 0; i < patterns.size(); ++i)
    rules += "  - rule:\n      id: " + std::to_string(100 + i) +
             "\n      group_id: 1\n      funcname: system\n      detection: 'c:e'\n      check_buf: 'r:" + patterns[i] +
             "'\n";
  return chain_test::rules_head("", GROUP) + rules;
}

const Rule *rule_with_id(uint64_t id) {
  for (const Rule *r = vesk_get_global_data()->detectors; r != nullptr; r = r->next)
    if (r->id == id) return r;
  return nullptr;
}

// The interpreter's answer and the cache's for the same call must agree.
bool anywhere(const RuleRe &m, const std::string &subject) {
  return vesk_stored_match_anywhere(m.code, m.text, subject.data(), subject.size());
}
bool anchored(const RcePattern *p, const std::string &subject) {
  return vesk_stored_match_anchored(p->code, p->study, p->pattern, subject.data(), subject.size());
}

// The rule that a system call with this one parameter fires, or 0.
int32_t call(const char *param) {
  set_params({param});
  std::string history = "e|";
  CheckResult result;
  vesk_check_chain(nullptr, &result, 0, "system", history.data(), history.size(), 0, 0);
  return result.rule_id;
}

struct JitCacheTest : ::testing::Test {
  void SetUp() override { chain_test::reset_request(); }
  void TearDown() override { chain_test::reset_request(); }
};

// Compile-time anchoring is what the JIT needs, and PCRE's documentation names what it can
// change: backtracking control verbs (pcrepattern, "Optimizations that affect backtracking
// verbs"; "(*COMMIT) at the start of a pattern is not the same as an anchor, unless PCRE's
// start-of-match optimizations are turned off"), callouts (pcrecallout, "Missing callouts")
// and \G, which anchors a pattern by itself (pcrepattern, "If all the alternatives of a
// pattern begin with \G, the expression is anchored"). The other "(*" items (option
// settings, match limits) go with the verbs: a text search cannot tell them apart.
TEST_F(JitCacheTest, PlainPatternsRunOnTheJitAndAnchoringSensitiveConstructsOnTheInterpreter) {
  struct Case {
    std::string pattern;
    bool jit;
  };
  const std::vector<Case> cases = {
      {"forbidden-[0-9]+\\b", true},
      {"(?i)union.+select", true},
      {"(a|ab)(c|bcd)(d*)$", true},
      {"(*COMMIT)abc", false},
      {"a+(*SKIP)b", false},
      {"x(*MARK:m)|y", false},
      {"(*NO_START_OPT)abc", false},
      {"(*LIMIT_MATCH=50)a+b", false},
      {"(?C1)abc", false},
      {"\\Gabc", false},
      {"x|\\Gy", false},
  };
  std::vector<std::string> patterns;
  std::string rce;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    patterns.push_back(cases[i].pattern);
    rce += "c" + std::to_string(i) + "|block|" + cases[i].pattern + "\n";
  }
  AttachedStorage::Sources sources;
  sources.rules_yaml = check_buf_rules(patterns);
  sources.lists = {{"rce_patterns_list", rce}};
  AttachedStorage storage(sources);
  ASSERT_TRUE(storage.ok);

  const std::vector<std::string> subjects = {
      "", "abc", "xyzabc", "aab", "aaac", "y", "x", "abcd", "abcbcd", "forbidden-12 x", "UNION all SELECT", "ab"};
  const RcePattern *rce_pattern = vesk_get_global_data()->rce_patterns;
  for (std::size_t i = 0; i < cases.size(); ++i, rce_pattern = rce_pattern->next) {
    ASSERT_NE(rce_pattern, nullptr);
    const Rule *rule = rule_with_id(100 + i);
    ASSERT_NE(rule, nullptr);
    const RuleRe &m = rule->check_buf;
    ASSERT_GT(vesk::by_value(m.status), 0) << cases[i].pattern;
    EXPECT_EQ(vesk_jit_for_stored(m.code, m.text, PatternRun::anywhere) != nullptr, cases[i].jit) << cases[i].pattern;
    EXPECT_EQ(vesk_jit_for_stored(rce_pattern->code, rce_pattern->pattern, PatternRun::anchored) != nullptr,
              cases[i].jit)
        << cases[i].pattern;
    for (const std::string &subject : subjects) {
      bool interpreted_anywhere = false, interpreted_anchored = false;
      {
        JitLimit off(0);
        interpreted_anywhere = anywhere(m, subject);
        interpreted_anchored = anchored(rce_pattern, subject);
      }
      EXPECT_EQ(anywhere(m, subject), interpreted_anywhere) << cases[i].pattern << " on " << subject;
      EXPECT_EQ(anchored(rce_pattern, subject), interpreted_anchored) << cases[i].pattern << " on " << subject;
    }
  }
}

// The cache compiles the stored text; a stored copy whose text does not give its stored
// bytes (a damaged or hand-made storage) is run from its bytes, as before.
TEST_F(JitCacheTest, StoredCopyWhoseTextDoesNotGiveItsBytesStaysOnTheInterpreter) {
  AttachedStorage::Sources sources;
  sources.rules_yaml = chain_test::rules_head("", GROUP) +
                       "  - rule:\n      id: 1\n      group_id: 1\n      funcname: system\n      detection: 'r:abc'\n";
  AttachedStorage storage(sources);
  ASSERT_TRUE(storage.ok);
  const Rule *rule = rule_with_id(1);
  ASSERT_NE(rule, nullptr);
  ASSERT_STREQ(rule->detection, "^abc");
  // The storage is only read: the stored code comes with another text instead.
  char text[] = "^abd";
  EXPECT_EQ(vesk_jit_for_stored(rule->detection_code, text, PatternRun::anchored), nullptr);
  const std::string subject = "abcx";
  EXPECT_TRUE(
      vesk_stored_match_anchored(rule->detection_code, rule->detection_study, text, subject.data(), subject.size()));
}

// Where the JIT finds a match the interpreter decides, so a subject on which the
// interpreter gives up (its match limit, which the JIT counts differently) stays without a
// match.
TEST_F(JitCacheTest, MatchOfTheJitIsDecidedByTheInterpreter) {
  const std::string pattern = "(a+)+x|.*y";
  AttachedStorage::Sources sources;
  sources.rules_yaml = chain_test::rules_head("", GROUP) +
                       "  - rule:\n      id: 1\n      group_id: 1\n"
                       "      funcname: system\n      detection: 'r:" +
                       pattern + "'\n      check_fp: no\n";
  AttachedStorage storage(sources);
  ASSERT_TRUE(storage.ok);
  const Rule *rule = rule_with_id(1);
  ASSERT_NE(rule, nullptr);
  const std::string subject = std::string(22, 'a') + "y";

  int ovector[30];
  const auto *stored = reinterpret_cast<const pcre *>(rule->detection_code);
  ASSERT_EQ(pcre_exec(stored, nullptr, subject.data(), static_cast<int>(subject.size()), 0,
                      PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ovector, 30),
            PCRE_ERROR_MATCHLIMIT);
  const JitPattern *jit = vesk_jit_for_stored(rule->detection_code, rule->detection, PatternRun::anchored);
  ASSERT_NE(jit, nullptr);
  EXPECT_FALSE(vesk_jit_rules_out(jit, subject.data(), static_cast<int>(subject.size())));

  std::string history = subject;
  CheckResult result;
  vesk_check_chain(nullptr, &result, 0, "system", history.data(), history.size(), 0, 0);
  EXPECT_EQ(result.detected, 0);
  history = "aaay";
  vesk_check_chain(nullptr, &result, 0, "system", history.data(), history.size(), 0, 0);
  EXPECT_EQ(result.rule_id, 1);
}

// 12 storage copies and 4 per-script copies of 4 distinct patterns: 4 compiles. The
// per-script files' addresses go with their reset, the compiles stay; everything goes with
// the storage.
TEST_F(JitCacheTest, OneCompilePerDistinctPatternSharedWithThePerScriptFiles) {
  const char *shared[] = {"alpha[0-9]", "beta[0-9]", "gamma[0-9]", "delta[0-9]"};
  std::vector<std::string> patterns;
  for (int i = 0; i < 12; ++i) patterns.push_back(shared[i % 3]);
  AttachedStorage::Sources sources;
  sources.rules_yaml = check_buf_rules(patterns);
  std::string script_rules = "rules:\n";
  for (int i = 0; i < 4; ++i)
    script_rules +=
        "  - rule:\n      id: " + std::to_string(300 + i) +
        "\n      script: '*'\n      funcname: system\n      detection: 'c:e'\n      check_buf: 'r:" + shared[i] + "'\n";
  sources.script_rules_yaml = script_rules;
  AttachedStorage storage(sources);
  ASSERT_TRUE(storage.ok);
  vesk_set_cur_php_fname("/var/www/site/index.php", nullptr, 1);

  EXPECT_EQ(call("nothing here"), 0);
  VeskJitCacheStats s = stats();
  EXPECT_EQ(s.patterns, 4u);
  EXPECT_EQ(s.jit_patterns, 4u);
  EXPECT_EQ(s.addresses, 16u);
  EXPECT_EQ(call("delta7"), 303);

  vesk_reset_script_rules();
  s = stats();
  EXPECT_EQ(s.patterns, 4u);
  EXPECT_EQ(s.addresses, 12u);
  vesk_set_cur_php_fname("/var/www/site/index.php", nullptr, 1);
  EXPECT_EQ(call("delta7"), 303);
  EXPECT_EQ(call("gamma1"), 102);
  EXPECT_EQ(stats().patterns, 4u);

  vesk_free_global_copy();
  s = stats();
  EXPECT_EQ(s.patterns, 0u);
  EXPECT_EQ(s.addresses, 0u);
  EXPECT_EQ(s.bytes, 0u);
}

// Past the limit the patterns not cached yet run on the interpreter; 0 switches the cache
// off. Verdicts are the same either way.
TEST_F(JitCacheTest, LimitLeavesFurtherPatternsToTheInterpreter) {
  std::vector<std::string> patterns;
  for (int i = 0; i < 20; ++i) patterns.push_back("word" + std::to_string(i) + "[a-z]+");
  AttachedStorage::Sources sources;
  sources.rules_yaml = check_buf_rules(patterns);
  AttachedStorage storage(sources);
  ASSERT_TRUE(storage.ok);

  EXPECT_EQ(call("no match"), 0);
  const std::size_t all = stats().bytes;
  ASSERT_EQ(stats().jit_patterns, 20u);
  vesk_jit_cache_release();
  {
    JitLimit limit(all / 3);
    EXPECT_EQ(call("no match"), 0);
    EXPECT_EQ(call("word19abc"), 119);
    const VeskJitCacheStats s = stats();
    EXPECT_EQ(s.full, 1u);
    EXPECT_GT(s.jit_patterns, 0u);
    EXPECT_LT(s.jit_patterns, 20u);
    EXPECT_LE(s.bytes, all / 3);
  }
  vesk_jit_cache_release();
  {
    JitLimit off(0);
    EXPECT_EQ(call("word3x"), 103);
    EXPECT_EQ(stats().patterns, 0u);
    EXPECT_EQ(stats().bytes, 0u);
  }
}

// A caller's record of a stored copy (the check chain's index keeps one per pattern of its
// rules) outlives the storage it was filled on; after the release it is filled anew, so a
// copy of the next storage, which may sit at the same address, gets its own answers and
// never the released compile.
TEST_F(JitCacheTest, CallersRecordIsFilledAnewAfterARelease) {
  JitRef ref;
  auto rules_out = [&](const std::string &subject) {
    const Rule *rule = rule_with_id(100);
    if (rule == nullptr) return false;
    const RuleRe &m = rule->check_buf;
    return vesk_jit_rules_out_stored(m.code, m.text, PatternRun::anywhere, subject.data(),
                                     static_cast<int>(subject.size()), &ref);
  };
  {
    AttachedStorage::Sources sources;
    sources.rules_yaml = check_buf_rules({"alpha[0-9]"});
    AttachedStorage first(sources);
    ASSERT_TRUE(first.ok);
    EXPECT_FALSE(rules_out("alpha1"));
    EXPECT_TRUE(rules_out("beta1"));
    EXPECT_NE(ref.pattern, nullptr);
    EXPECT_FALSE(rules_out("alpha1"));
  }
  AttachedStorage::Sources sources;
  sources.rules_yaml = check_buf_rules({"beta[0-9]"});
  AttachedStorage second(sources);
  ASSERT_TRUE(second.ok);
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(rules_out("beta1"));
    EXPECT_TRUE(rules_out("alpha1"));
  }
}

// The summary of a subject answers every byte as a scan of the subject does (letters in
// either case), also after the first letter was upper-cased, as the check chain does to its
// text during a walk.
TEST(SubjectChars, AnswersAsAScanOfTheSubject) {
  const std::vector<std::string> subjects = {
      "",
      "harmless text",
      "MiXeD Case 09",
      "@[`{ \x7f",
      std::string("\0\xc1\xe1\xff\x80 z", 7),
      std::string(200, 'q') + "Forbidden-12",
  };
  for (std::string subject : subjects) {
    for (int upper = 0; upper < 2; ++upper) {
      SubjectChars chars;
      // The first question is answered by a scan, the second makes the summary.
      chars.holds(subject.data(), subject.size(), 'a');
      chars.holds(subject.data(), subject.size(), 'a');
      if (upper == 1 && !subject.empty()) subject[0] = static_cast<char>(std::toupper(subject[0]));
      for (int c = 0; c < 256; ++c) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_EQ(chars.holds(subject.data(), subject.size(), byte),
                  SubjectChars::scan(subject.data(), subject.size(), byte))
            << "byte " << c << " in \"" << subject << "\"";
      }
    }
  }
}

// ---- the exclude pattern: a compiled block without text ----

struct ExcludeJit : JitCacheTest {
  vesk_test::TempDir dir;
  std::filesystem::path file = dir / VESK_EXCLUDE_PATTERN_FILE;

  void SetUp() override {
    JitCacheTest::SetUp();
    vesk_jit_cache_release();
    ASSERT_EQ(vesk_set_install_dir(dir.path.c_str()), 0);
    vesk_set_exclude_list_opt(1);
  }
  void TearDown() override {
    vesk_free_exclude_list();
    vesk_set_exclude_list_opt(0);
    vesk_jit_cache_release();
    vesk_set_install_dir(nullptr);
    JitCacheTest::TearDown();
  }
  void load(const std::string &bytes, time_t mtime) {
    dir.write(VESK_EXCLUDE_PATTERN_FILE, bytes);
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    ASSERT_EQ(vesk_load_exclude_list(nullptr), 1);
  }
  static int excluded(const char *param) {
    set_params({param});
    return vesk_check_exclude_list();
  }
};

// Compiled with the option it runs with, the pattern runs on the JIT as it is; compiled
// without it, on the interpreter. A reloaded pattern (which may land where the old copy
// was) is never answered by the old one's JIT code.
TEST_F(ExcludeJit, RunsOnTheJitOnlyWhenCompiledWithItsRunOptions) {
  load(vesk_test::compiled_pattern("/(cache|tmp)/[a-z]+$", PCRE_NO_START_OPTIMIZE), 5000);
  EXPECT_EQ(excluded("/var/www/cache/page"), 1);
  EXPECT_EQ(excluded("/var/www/data/page"), 0);
  EXPECT_EQ(stats().jit_patterns, 1u);

  load(vesk_test::compiled_pattern("/(cache|tmp)/[a-z]+$", 0), 5001);
  vesk_jit_cache_release();
  EXPECT_EQ(excluded("/var/www/tmp/x"), 1);
  EXPECT_EQ(excluded("/var/www/data/x"), 0);
  EXPECT_EQ(stats().jit_patterns, 0u);

  // Two patterns of one size, large enough for the allocator to hand the first copy's
  // place to the second.
  auto paths = [](const char *first) {
    std::string alternatives = first;
    for (int i = 0; i < 80; ++i) alternatives += "|/srv/site" + std::to_string(100 + i) + "/";
    return "^(" + alternatives + ")";
  };
  load(vesk_test::compiled_pattern(paths("/nothing/here/").c_str(), PCRE_NO_START_OPTIMIZE), 5002);
  EXPECT_EQ(excluded("/var/www/x/y"), 0);
  load(vesk_test::compiled_pattern(paths("/var/www/x/y/").c_str(), PCRE_NO_START_OPTIMIZE), 5003);
  EXPECT_EQ(excluded("/var/www/x/y/"), 1);
}

}  // namespace
