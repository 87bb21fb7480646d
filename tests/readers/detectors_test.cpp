// Detector rules: what make_detectors stores for each rule key, the record structure of the
// rules section, private false-positive indexes, danger files and the per-script mode.
#include "detectors.h"

#include <gtest/gtest.h>
#include <pcre.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "fp_rules.h"
#include "reader_support.h"
#include "rev_ordered_set.h"
#include "rule_patterns.h"
#include "str_map.h"
#include "unaligned.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using readers_test::fixture;
using readers_test::InTempDir;
using readers_test::rule_list;
using readers_test::rule_with_id;
using readers_test::TestRegion;

// A null field and an empty string must stay distinguishable: rule 6 of the detection table stores
// "" where rule 7 stores no string. Mapping null to "<null>" also lets EXPECT_EQ compare contents,
// not addresses, and print both sides when they differ.
std::string text_or_null(const char *s) { return s ? std::string(s) : std::string("<null>"); }

// A rule may have no map at all, as private false-positive rules do, so the pointer is tested
// before the lookup. An empty name is a valid key: only a null result from map_get_ counts as
// absent.
bool has_function(const Rule *r, const char *name) { return r->functions && map_get_(r->functions, name); }

// The set keeps its names written backwards and ordered by that backward text; this turns each one
// round but keeps the set's order. So "config.inc" (held as "cni.gifnoc") comes before ".php"
// (held as "php."), and expected lists in the tests must follow that order, not the alphabet.
std::vector<std::string> set_entries(const RevOrderedSet *set) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < set->count; ++i) {
    std::string reversed = vesk_rev_ordered_set_item(set, i);
    out.emplace_back(reversed.rbegin(), reversed.rend());
  }
  return out;
}

// The fields fall into groups, and the kind decides which one is filled: pattern text, status and
// code for a regular expression, text and length for a literal, a single byte for a character. The
// table checks every group on every rule, so a value written to the wrong group shows up as well.
TEST(Detectors, DetectionFormsAndWhatIsStored) {
  TestRegion region;
  Rule *first = make_detectors(fixture("detection.yaml").c_str(), region.get(), nullptr);
  struct Case {
    uint64_t id;
    int32_t kind;
    const char *detection;  // null: not written
    // 1 means compiled, -1 means the pattern was refused, and 0 means nothing was compiled. Rule
    // 10 shows that 0 can occur with the regular-expression kind too, when no pattern text is
    // stored.
    int32_t status;
    const char *str;
    uint64_t str_len;
    unsigned char ch;
  } cases[] = {
      {1, DETECTION_REGEX, "^abc", 1, nullptr, 0, 0},        {2, DETECTION_REGEX, "^abc", 1, nullptr, 0, 0},
      {3, DETECTION_REGEX, "^abc", 1, nullptr, 0, 0},        {4, DETECTION_REGEX, "^", 1, nullptr, 0, 0},
      {5, DETECTION_LITERAL, nullptr, 0, "abc", 3, 0},       {6, DETECTION_LITERAL, nullptr, 0, "", 0, 0},
      {7, DETECTION_CHAR, nullptr, 0, nullptr, 0, 'x'},      {8, DETECTION_CHAR, nullptr, 0, nullptr, 0, 0},
      {9, DETECTION_REGEX, "^(unclosed", -1, nullptr, 0, 0}, {10, DETECTION_REGEX, nullptr, 0, nullptr, 0, 0},
  };
  // Comparing the sizes first catches rules the table doesn't know; the loop looks rules up by id
  // and would pass over an extra one.
  ASSERT_EQ(rule_list(first).size(), std::size(cases));
  for (const Case &c : cases) {
    SCOPED_TRACE("rule " + std::to_string(c.id));
    const Rule *r = rule_with_id(first, c.id);
    ASSERT_NE(r, nullptr);
    // EXPECT_EQ takes its arguments by const reference, so the wider fields go through by_value
    // first. The one-byte detection_char is compared directly.
    EXPECT_EQ(vesk::by_value(r->detection_kind), c.kind);
    EXPECT_EQ(text_or_null(r->detection), text_or_null(c.detection));
    EXPECT_EQ(vesk::by_value(r->detection_status), c.status);
    EXPECT_EQ(text_or_null(r->detection_str), text_or_null(c.str));
    EXPECT_EQ(vesk::by_value(r->detection_str_len), c.str_len);
    EXPECT_EQ(r->detection_char, c.ch);
    if (c.status == 1) {
      // This has to be an ASSERT: the magic number check below reads four bytes through the
      // pointer.
      ASSERT_NE(vesk::by_value(r->detection_code), nullptr);
      EXPECT_GT(vesk::by_value(r->detection_code_size), 0u);
      // A byte copy of the compiled pattern starts with its magic number.
      EXPECT_EQ(vesk::load<uint32_t>(r->detection_code), 0x50435245u);
    } else {
      // Status 0 and status -1 must leave the same empty state, both pointers null and both sizes
      // zero. Rule 9 still keeps its text "^(unclosed", so a stored text is no proof that there is
      // code to run.
      EXPECT_EQ(vesk::by_value(r->detection_code), nullptr);
      EXPECT_EQ(vesk::by_value(r->detection_code_size), 0u);
      EXPECT_EQ(vesk::by_value(r->detection_study), nullptr);
      EXPECT_EQ(vesk::by_value(r->detection_study_size), 0u);
    }
  }
  // "^abc" studies to a minimum length: its block is the head of the pcre_extra record.
  const Rule *abc = rule_with_id(first, 1);
  ASSERT_NE(vesk::by_value(abc->detection_study), nullptr);
  // A pcre_extra record opens with its flags, an unsigned long of 8 bytes on 64-bit Linux, so a
  // usable block has to be longer than that one word.
  EXPECT_GT(vesk::by_value(abc->detection_study_size), 8u);
  // The whole flags word is compared, not one bit of it: study data must be the only part of the
  // record marked as present.
  EXPECT_EQ(vesk::load<unsigned long>(abc->detection_study), static_cast<unsigned long>(PCRE_EXTRA_STUDY_DATA));
  // A result above zero is a match. "abcd" matches from its first byte, while "xabc" holds "abc"
  // only at offset 1, where the leading "^" refuses it.
  EXPECT_GT(vesk_exec_stored_pattern(abc->detection_code, abc->detection_study, "abcd", 4), 0);
  EXPECT_LE(vesk_exec_stored_pattern(abc->detection_code, abc->detection_study, "xabc", 4), 0);
  // "^" studies to nothing: no study block.
  const Rule *caret = rule_with_id(first, 4);
  // A null study block therefore doesn't mean failure: this rule has status 1 and compiled code.
  // Whoever runs a stored pattern has to accept code without a study.
  EXPECT_EQ(vesk::by_value(caret->detection_study), nullptr);
  EXPECT_EQ(vesk::by_value(caret->detection_study_size), 0u);
}

TEST(Detectors, APatternThatDoesNotCompileIsStoredSilently) {
  TestRegion region;
  // Both streams are captured around the build alone and read back before the other checks, so
  // only output of make_detectors can end up in the compared strings.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  Rule *first = make_detectors(fixture("detection.yaml").c_str(), region.get(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const Rule *bad = rule_with_id(first, 9);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(vesk::by_value(bad->detection_status), -1);

  // The outputs start with values that are neither null nor zero, so the checks below prove that
  // the failure path overwrites all four. Had they started empty, a function that left them
  // untouched would pass too. The pointer value 1 is never dereferenced.
  unsigned char *code = reinterpret_cast<unsigned char *>(1);
  unsigned char *study = reinterpret_cast<unsigned char *>(1);
  uint64_t code_size = 7, study_size = 7;
  EXPECT_EQ(compile_pcre("(", &code, &code_size, &study, &study_size), -1);
  EXPECT_EQ(code, nullptr);
  EXPECT_EQ(study, nullptr);
  EXPECT_EQ(code_size, 0u);
  EXPECT_EQ(study_size, 0u);
}

// PCRE leaves the tail of a pattern with a named back reference unwritten; compiled on a
// heap whose freed blocks hold other bytes, the stored pattern must come out the same.
TEST(Detectors, CompiledBytesDoNotDependOnWhatTheHeapHeld) {
  // Each fill runs in a child process of its own, so the heap left by one run can't influence the
  // other. The child sends the compiled bytes back through its standard output.
  auto compiled_after_heap_of = [](unsigned char fill) {
    const vesk_test::RunResult r = vesk_test::run_child({}, [fill] {
      // One block of every size from 64 to 255 bytes is filled and freed, so that a later
      // allocation in that range is likely to be given memory holding the fill byte.
      for (std::size_t size = 64; size < 256; ++size) {
        void *block = std::malloc(size);
        std::memset(block, fill, size);
        asm volatile("" : : "g"(block) : "memory");  // the filled block must really be freed
        std::free(block);
      }
      const StudiedPattern &p = vesk_studied_pattern("(?<w>ab)\\k<w>");
      // The bytes are binary and may contain zeros, hence fwrite with an explicit size. A pattern
      // that didn't compile or a short write ends the child with status 1, which the parent's
      // status check turns into a failure.
      if (!p.compiled || std::fwrite(p.code.data(), 1, p.code.size(), stdout) != p.code.size()) _exit(1);
    });
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and can't be used
    // in a lambda that returns a string.
    EXPECT_EQ(r.status, 0);
    return r.out;
  };
  // 0xAA and 0x55 are complements (10101010 and 01010101), so a byte left over from a filled block
  // would differ between the two runs in every bit.
  const std::string after_aa = compiled_after_heap_of(0xAA);
  // Without this check two empty outputs would compare equal and the test would pass having
  // compared nothing.
  EXPECT_FALSE(after_aa.empty());
  EXPECT_EQ(after_aa, compiled_after_heap_of(0x55));
}

TEST(Detectors, MatcherForms) {
  TestRegion region;
  Rule *first = make_detectors(fixture("matchers.yaml").c_str(), region.get(), nullptr);
  struct Case {
    uint64_t id;
    const char *field;
    // 0 is a matcher that isn't set, 1 is plain text and 2 is a regular expression. Only kind 2 is
    // compiled, so only there can the status be 1 or -1; the other kinds keep 0.
    int32_t kind;
    const char *text;
    int32_t status;
    bool compiled;
  } cases[] = {
      {1, "check_buf", 1, "abc", 0, false},       {1, "file_op_name", 2, "a.c", 1, true},
      {1, "file_op_content", 1, "lit", 0, false}, {2, "check_buf", 0, nullptr, 0, false},
      {2, "file_op_name", 0, nullptr, 0, false},  {2, "file_op_content", 0, nullptr, 0, false},
      {3, "check_buf", 2, "(bad", -1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("rule " + std::to_string(c.id) + " " + c.field);
    const Rule *r = rule_with_id(first, c.id);
    ASSERT_NE(r, nullptr);
    // The three matchers share one record type, so a single set of checks serves them all. Any
    // name other than the first two selects file_op_content, so a new row has to spell its field
    // exactly.
    const RuleRe &m = std::strcmp(c.field, "check_buf") == 0      ? r->check_buf
                      : std::strcmp(c.field, "file_op_name") == 0 ? r->file_op_name
                                                                  : r->file_op_content;
    EXPECT_EQ(vesk::by_value(m.kind), c.kind);
    EXPECT_EQ(text_or_null(m.text), text_or_null(c.text));
    // The length leaves out the terminating zero: "a.c" gives 3. strlen must not see a null
    // pointer, so an unset matcher is compared with 0 directly.
    EXPECT_EQ(vesk::by_value(m.len), c.text ? static_cast<int32_t>(std::strlen(c.text)) : 0);
    EXPECT_EQ(vesk::by_value(m.status), c.status);
    EXPECT_EQ(m.code != nullptr, c.compiled);
    EXPECT_EQ(m.code_size > 0, c.compiled);
  }
  // Matchers are compiled as written: no "^" is added.
  const Rule *one = rule_with_id(first, 1);
  // The pattern is "a.c" and the sample "abc": it matches only because the dot is treated as a
  // wildcard, which a literal comparison would not do.
  EXPECT_GT(vesk_exec_stored_pattern(one->file_op_name.code, one->file_op_name.study, "abc", 3), 0);
  EXPECT_EQ(vesk::by_value(one->script_ext_kind), 2);
  EXPECT_EQ(text_or_null(one->script_ext), "\\.php$");
  // The source spells the backslash twice; the stored text is \.php$, which is six characters.
  EXPECT_EQ(vesk::by_value(one->script_ext_len), 6u);
  EXPECT_EQ(vesk::by_value(one->script_ext_status), 1);
  EXPECT_NE(vesk::by_value(one->script_ext_code), nullptr);
  // Kind 0 comes with a null text, not an empty one, so the kind has to be looked at before the
  // text is used.
  const Rule *two = rule_with_id(first, 2);
  EXPECT_EQ(vesk::by_value(two->script_ext_kind), 0);
  EXPECT_EQ(vesk::by_value(two->script_ext), nullptr);
  const Rule *three = rule_with_id(first, 3);
  EXPECT_EQ(vesk::by_value(three->script_ext_kind), 1);
  EXPECT_EQ(text_or_null(three->script_ext), ".inc");
  EXPECT_EQ(vesk::by_value(three->script_ext_len), 4u);
  EXPECT_EQ(text_or_null(three->check_ext), ".phtml");
  EXPECT_EQ(vesk::by_value(three->check_ext_len), 6u);
}

TEST(Detectors, FlagWordsActionsTargetsAndNumbers) {
  TestRegion region;
  Rule *first = make_detectors(fixture("words.yaml").c_str(), region.get(), nullptr);
  struct Case {
    uint64_t id;
    int32_t check_fp;
    int32_t block_mode;
    int32_t action;
    uint32_t target;
  } cases[] = {
      {1, 0, 1, RULE_ACTION_LOG, 2},       {2, 1, 1, RULE_ACTION_NO_ACTION, 8}, {3, 1, 0, RULE_ACTION_LOG, 5},
      {4, 1, 0, RULE_ACTION_BLOCK, 0},     {5, 1, 0, RULE_ACTION_KILL, 0},      {6, 0, 1, RULE_ACTION_NO_ACTION, 0},
      {7, 0, 2, RULE_ACTION_NO_ACTION, 0}, {8, 0, 1, RULE_ACTION_NO_ACTION, 0}, {9, 0, 0, RULE_ACTION_NO_ACTION, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("rule " + std::to_string(c.id));
    const Rule *r = rule_with_id(first, c.id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(vesk::by_value(r->check_fp), c.check_fp);
    EXPECT_EQ(vesk::by_value(r->block_mode), c.block_mode);
    // RULE_ACTION_NO_ACTION is also what a rule opened without any keys holds, so the rows
    // expecting it can't tell a word that was read from a default that was kept.
    EXPECT_EQ(vesk::by_value(r->action), c.action);
    EXPECT_EQ(vesk::by_value(r->target), c.target);
  }
  const Rule *numbers = rule_with_id(first, UINT64_MAX);  // "-1", sign-extended
  // The lookup is itself the check of the id: all 64 bits must be set. Had the value been widened
  // from 32 bits without its sign, the id would be 4294967295 and nothing would be found.
  ASSERT_NE(numbers, nullptr);
  EXPECT_EQ(vesk::by_value(numbers->level), 10);
  EXPECT_EQ(vesk::by_value(numbers->check_mail), 7);
  EXPECT_EQ(vesk::by_value(numbers->group_id), 12);
}

TEST(Detectors, FunctionNamesDuplicatesBlanksAndSequences) {
  TestRegion region;
  Rule *first = make_detectors(fixture("funcname.yaml").c_str(), region.get(), nullptr);
  // Rules are addressed by position here, not by id, because the two rules opened by the block
  // sequence both have id 0 and a lookup could reach only one of them.
  std::vector<const Rule *> rules = rule_list(first);
  // A block sequence under "funcname" opens one extra rule per item and ends rule 5's record.
  ASSERT_EQ(rules.size(), 8u);
  std::vector<uint64_t> ids;
  for (const Rule *r : rules) ids.push_back(vesk::by_value(r->id));
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4, 5, 0, 0, 6}));

  // The count and the two lookups together pin the map to exactly these names; either check alone
  // would let an extra or a missing name through.
  EXPECT_EQ(vesk::by_value(rules[0]->functions->node_count), 2u);
  EXPECT_TRUE(has_function(rules[0], "fopen"));
  EXPECT_TRUE(has_function(rules[0], "fwrite"));
  EXPECT_EQ(vesk::by_value(rules[0]->has_functions), 1);

  EXPECT_EQ(vesk::by_value(rules[1]->functions->node_count), 1u);  // two blank items: one empty name
  EXPECT_TRUE(has_function(rules[1], ""));
  // The flag is set although the only name is empty. It follows the number of entries in the map,
  // not whether a name has any text.
  EXPECT_EQ(vesk::by_value(rules[1]->has_functions), 1);

  for (const Rule *r : {rules[2], rules[3]}) {  // flow sequence == comma list
    EXPECT_EQ(vesk::by_value(r->functions->node_count), 2u);
    EXPECT_TRUE(has_function(r, "exec"));
    EXPECT_TRUE(has_function(r, "system"));
  }

  // The items of the sequence went to the two extra rules that follow, so the rule that holds the
  // key itself ends up without any function.
  EXPECT_EQ(vesk::by_value(rules[4]->has_functions), 0);
  EXPECT_EQ(vesk::by_value(rules[4]->action), RULE_ACTION_NO_ACTION);  // "action" came after the record ended
  EXPECT_TRUE(has_function(rules[5], "passthru"));
  EXPECT_EQ(vesk::by_value(rules[5]->functions->node_count), 1u);
  EXPECT_TRUE(has_function(rules[6], "popen"));
  EXPECT_EQ(vesk::by_value(rules[6]->functions->node_count), 1u);

  // Code that wants to know whether a rule names functions must use has_functions or the node
  // count: for rules read from the rules section a non-null map proves nothing.
  EXPECT_NE(vesk::by_value(rules[7]->functions), nullptr);  // a rule without names still has its (empty) map
  EXPECT_EQ(vesk::by_value(rules[7]->functions->node_count), 0u);
  EXPECT_EQ(vesk::by_value(rules[7]->has_functions), 0);
}

// An entry opens a record and the first block end closes it, whatever that block belonged to. The
// checks follow from this: keys after a nested mapping are dropped, yet the next entry is read
// normally.
TEST(Detectors, RecordStructure) {
  TestRegion region;
  Rule *first = make_detectors(fixture("structure.yaml").c_str(), region.get(), nullptr);
  std::vector<const Rule *> rules = rule_list(first);
  ASSERT_EQ(rules.size(), 3u);
  // A nested mapping's block end ends the record: "action" and "group_id" are lost.
  EXPECT_EQ(vesk::by_value(rules[0]->id), 1u);
  EXPECT_EQ(text_or_null(rules[0]->description), "nested");
  EXPECT_EQ(vesk::by_value(rules[0]->action), RULE_ACTION_NO_ACTION);
  EXPECT_EQ(vesk::by_value(rules[0]->group_id), 0);
  EXPECT_EQ(vesk::by_value(rules[1]->id), 2u);
  EXPECT_EQ(vesk::by_value(rules[1]->group_id), 6);
  // An entry in a later section opens a rule with every default.
  EXPECT_EQ(vesk::by_value(rules[2]->id), 0u);
  EXPECT_EQ(vesk::by_value(rules[2]->action), RULE_ACTION_NO_ACTION);
  EXPECT_EQ(vesk::by_value(rules[2]->description), nullptr);
  // The "rule" key before "rules" had no rule to fill.
  EXPECT_EQ(rule_with_id(first, 99), nullptr);
}

TEST(Detectors, FileWithoutRulesAndBuildWithoutRegionStoreNothing) {
  InTempDir tmp;
  std::string none = tmp.write("none.yaml", "groups:\n  - g: [a]\n");
  TestRegion region;
  EXPECT_EQ(make_detectors(none.c_str(), region.get(), nullptr), nullptr);
  // This file does hold rules, as the matcher test shows. Null comes back because there is neither
  // a region to copy them into nor a script map to hand them to.
  EXPECT_EQ(make_detectors(fixture("matchers.yaml").c_str(), nullptr, nullptr), nullptr);
}

TEST(Detectors, TwoBuildsAllocateIdentically) {
  TestRegion a, b;
  Rule *ra = make_detectors(fixture("matchers.yaml").c_str(), a.get(), nullptr);
  Rule *rb = make_detectors(fixture("matchers.yaml").c_str(), b.get(), nullptr);
  ASSERT_NE(ra, nullptr);
  // The two regions lie at different addresses, so positions are compared as offsets from each
  // region's base.
  EXPECT_EQ(reinterpret_cast<unsigned char *>(ra) - a.base(), reinterpret_cast<unsigned char *>(rb) - b.base());
  // The region's bookkeeping record lies at its start. Equal totals, counts and cursor offsets
  // show that both builds made the same requests, and not just that the first rule landed in the
  // same place.
  auto *ha = reinterpret_cast<const BrpRegion *>(a.get());
  auto *hb = reinterpret_cast<const BrpRegion *>(b.get());
  EXPECT_EQ(vesk::by_value(ha->requested_total), vesk::by_value(hb->requested_total));
  EXPECT_EQ(vesk::by_value(ha->allocation_count), vesk::by_value(hb->allocation_count));
  EXPECT_EQ(ha->cursor - a.base(), hb->cursor - b.base());
}

TEST(DetectorsDeathTest, ARegionWithoutRoomStopsTheCopy) {
  struct Case {
    // Both sizes are tuned to the layout of the stored records. Adding a field to one of them can
    // move a case to a different allocation and so to a different message.
    std::size_t size;
    const char *message;
  } cases[] = {
      // Not even room for the first record: copy_rule gives none.
      {520, "^\\[0027\\] Something wrong on copy rules list to storage\n$"},
      // Room for the first record and its small parts, not for its private lists array.
      {600, "^\\[0007\\] Failed to create fp_rules private array for copy\n$"},
  };
  for (const Case &c : cases) {
    // The statement runs in a child process, so the exit with code 255 doesn't end the test
    // program. The message is anchored at both ends: nothing else may appear on standard error.
    EXPECT_EXIT(
        {
          TestRegion small(c.size);
          make_detectors(fixture("detection.yaml").c_str(), small.get(), nullptr);
        },
        testing::ExitedWithCode(255), c.message)
        << c.size;
  }
}

// The false-positive sources are a list shared by the whole process: make_fp_list fills it and
// make_detectors looks up the ids of check_fp_list in it. It is emptied before each test so that
// earlier entries can't satisfy a lookup, and afterwards so that nothing is left for tests without
// this fixture.
class DetectorsWithFpSources : public testing::Test {
 protected:
  void SetUp() override { vesk_fp_source_reset(); }
  void TearDown() override { vesk_fp_source_reset(); }
};

TEST_F(DetectorsWithFpSources, PrivateIndexesFromCheckFpList) {
  TestRegion region;
  FpIndex global{};
  // This call has to come first, since it fills the source list from which the next one resolves
  // the ids. Without it the build stops with message 0020, as the error test below shows.
  make_fp_list(fixture("fp_list.yaml").c_str(), &global, region.get(), 0);
  Rule *first = make_detectors(fixture("fp_list.yaml").c_str(), region.get(), nullptr);

  // "3, 3": two private rules of one name in one list; the set holds fewer names than slots.
  const Rule *twice = rule_with_id(first, 1);
  ASSERT_NE(twice, nullptr);
  // Slots are counted per listed id, not per distinct file name, so "3, 3" gives two slots and a
  // capacity of 2 while the set holds the single name b.php.
  EXPECT_EQ(vesk::by_value(twice->fp_index.list_count), 2);
  EXPECT_EQ(set_entries(&twice->fp_index.files), std::vector<std::string>{"b.php"});
  EXPECT_EQ(vesk::by_value(twice->fp_index.files.capacity), 2u);
  Rule *p = vesk::load_ptr<Rule>(twice->fp_index.lists, 0);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(vesk::by_value(p->next), nullptr);
  EXPECT_EQ(vesk::by_value(p->next->next), nullptr);
  for (const Rule *q : {static_cast<const Rule *>(p), static_cast<const Rule *>(p->next)}) {
    // A private rule carries little more than its pattern. The remaining checks show its other
    // parts left empty, including its own index, so the nesting ends at one level.
    EXPECT_EQ(text_or_null(q->detection), "three");  // unanchored, and the first id 3 wins
    EXPECT_EQ(vesk::by_value(q->detection_status), 1);
    EXPECT_EQ(vesk::by_value(q->action), 0);
    EXPECT_EQ(vesk::by_value(q->functions), nullptr);
    EXPECT_EQ(vesk::by_value(q->fp_index.list_count), 0);
  }
  // Slots beyond the number of names are null, so a walk over all list_count slots has to expect
  // null entries.
  EXPECT_EQ(vesk::load_ptr<Rule>(twice->fp_index.lists, 1), nullptr);

  // "1,2" share a.php: one list, the one listed last first.
  const Rule *shared = rule_with_id(first, 2);
  EXPECT_EQ(set_entries(&shared->fp_index.files), std::vector<std::string>{"a.php"});
  // Each further rule for a name goes to the front of that name's list: "one" is added first,
  // "two" is put before it, and the walk meets "two" and then "one".
  Rule *s = vesk::load_ptr<Rule>(shared->fp_index.lists, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(text_or_null(s->detection), "two");
  ASSERT_NE(vesk::by_value(s->next), nullptr);
  EXPECT_EQ(text_or_null(s->next->detection), "one");

  // "1, 3": two names, each slot at its name's position.
  const Rule *two_names = rule_with_id(first, 3);
  EXPECT_EQ(set_entries(&two_names->fp_index.files), (std::vector<std::string>{"a.php", "b.php"}));
  for (uint32_t i = 0; i < 2; ++i) {
    // The set and the lists run in parallel: position i in the set names the file whose rules hang
    // in slot i. Reordering one without the other would attach patterns to the wrong file.
    Rule *q = vesk::load_ptr<Rule>(two_names->fp_index.lists, i);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(text_or_null(q->detection), i == 0 ? "one" : "three");
  }

  const Rule *plain = rule_with_id(first, 4);
  EXPECT_EQ(vesk::by_value(plain->fp_index.list_count), 0);
  EXPECT_EQ(vesk::by_value(plain->fp_index.files.count), 0u);
}

TEST_F(DetectorsWithFpSources, CheckFpListErrors) {
  InTempDir tmp;
  std::string sources = tmp.write("sources.yaml",
                                  "fp_rules:\n"
                                  "  - fp_rule: {filename: a.php, detection: x, fp_id: 1}\n"
                                  "  - fp_rule: {detection: y, fp_id: 5}\n"
                                  "  - fp_rule: {filename: b.php, fp_id: 6}\n");
  struct Case {
    const char *list;
    // Without sources the same kind of unknown id is reported differently: 0020 when there is no
    // source list at all, 0019 when the list exists but lacks the id.
    bool with_sources;
    const char *message;
  } cases[] = {
      {"0", true, "\\[0021\\] Something wrong on functions list for rules creation. Incorrect fp_rules list 0\n"},
      {"1, word", true,
       "\\[0021\\] Something wrong on functions list for rules creation. Incorrect fp_rules list word\n"},
      {"3", false,
       "\\[0020\\] Something wrong on functions list for rules creation. Incorrect fp_rules list 3. But fps not "
       "exists\n"},
      {"1,3", true,
       "\\[0019\\] Something wrong on functions list for rules creation. Incorrect fp_rules list 3. But fp not "
       "exists\n"},
      {"1, 5", true,
       "\\[0230\\] Something wrong with yaml generator. fp_rule 5 of fp_rules list 1, 5 has no filename\n"},
      {"6", true, "\\[0231\\] Something wrong with yaml generator. fp_rule 6 of fp_rules list 6 has no detection\n"},
  };
  for (const Case &c : cases) {
    // The list stands in quotes because a bare comma would end the value inside the braces of a
    // flow mapping.
    std::string rules =
        tmp.write("rules.yaml", std::string("rules:\n  - rule: {id: 1, check_fp_list: \"") + c.list + "\"}\n");
    // The sources are loaded inside the child as well, so the parent's list stays empty and the
    // case that needs no sources is not affected by the rows before it.
    EXPECT_EXIT(
        {
          TestRegion region;
          FpIndex global{};
          if (c.with_sources) make_fp_list(sources.c_str(), &global, region.get(), 0);
          make_detectors(rules.c_str(), region.get(), nullptr);
        },
        testing::ExitedWithCode(255), std::string("^") + c.message + "$")
        << c.list;
  }
}

TEST(Detectors, DangerFilesComeThroughTheStagingList) {
  InTempDir tmp;
  // Both files feed the merged set. "x.php" already ends in the listed ".php" and is not kept,
  // although it comes first. From the second file only "config.inc" remains, without the blanks
  // around it, the trailing comment or the line that is all comment.
  tmp.write("suspicious_files_list.web", "x.php\n.php\n");
  tmp.write("suspicious_files_list.other", "# shared includes\n  config.inc  # trailing\n");
  TestRegion region;
  Rule *first = make_detectors(fixture("danger.yaml").c_str(), region.get(), nullptr);

  const Rule *merged = rule_with_id(first, 1);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(vesk::by_value(merged->has_danger_files), 1);
  EXPECT_EQ(set_entries(&merged->danger_files), (std::vector<std::string>{"config.inc", ".php"}));
  // The capacity is 2, the number of names left after merging, and not the three names that the
  // two files list.
  EXPECT_EQ(vesk::by_value(merged->danger_files.capacity), 2u);
  EXPECT_EQ(vesk::by_value(merged->danger_files.region), region.get());

  const Rule *missing = rule_with_id(first, 2);
  // The flag is set even though the set is empty, so code that uses danger files has to look at
  // the count too.
  EXPECT_EQ(vesk::by_value(missing->has_danger_files), 1);
  EXPECT_EQ(vesk::by_value(missing->danger_files.count), 0u);
  EXPECT_EQ(vesk::by_value(missing->danger_files.capacity), 0u);

  // A later value replaces an earlier one, and an empty merged list keeps it.
  const Rule *replaced = rule_with_id(first, 3);
  EXPECT_EQ(set_entries(&replaced->danger_files), std::vector<std::string>{".php"});
}

using ScriptLists = std::vector<std::pair<std::string, std::vector<uint64_t>>>;

// Takes the script lists out of the map, frees their rules and the map.
ScriptLists drain_script_map(MapRecord &map) {
  ScriptLists out;
  MapIter it = map_iter_();
  while (const char *key = map_next_(&map, &it)) {
    std::vector<uint64_t> ids;
    Rule *r = vesk::load<Rule *>(map_value_(&it));
    while (r) {
      // The link is read before the rule is freed, since free_rule ends the life of the record
      // that holds it.
      Rule *next = r->next;
      ids.push_back(vesk::by_value(r->id));
      free_rule(r);
      r = next;
    }
    out.emplace_back(key, ids);
  }
  // The map goes last: the walk above still needs it, and its values are bare pointers to the
  // rules just freed. The keys were copied into strings before that.
  map_deinit_(&map);
  // Sorting makes the expected lists independent of the order in which the map yields its keys.
  // The ids inside each list keep their order, since that order is under test.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Detectors, PerScriptModeMovesRulesIntoTheMap) {
  MapRecord map{};
  // In this mode the rules belong to the map and nothing is returned, so the caller has to free
  // them through it.
  EXPECT_EQ(make_detectors(fixture("scripts.yaml").c_str(), nullptr, &map), nullptr);
  // Latest first per script; a second script value moves the rule; rules without a script
  // (or with an empty one) are freed by the reader.
  EXPECT_EQ(drain_script_map(map), (ScriptLists{{"a.php", {7, 3, 1}}, {"c.php", {4}}, {"d.php", {6}}}));
}

TEST(Detectors, PerScriptRulesCopyInFull) {
  MapRecord map{};
  make_detectors(fixture("scripts.yaml").c_str(), nullptr, &map);
  void *slot = map_get_(&map, "a.php");
  ASSERT_NE(slot, nullptr);
  Rule *head = vesk::load<Rule *>(slot);
  // The list for a.php runs 7, 3, 1, so the rule after the head is rule 3. It has a neighbour on
  // both sides, which makes it a good subject for the check that a copy is not linked.
  ASSERT_NE(vesk::by_value(head->next), nullptr);
  const Rule *three = head->next;
  EXPECT_EQ(vesk::by_value(three->id), 3u);
  EXPECT_TRUE(has_function(three, "exec"));
  TestRegion region;
  Rule *copy = copy_rule(region.get(), three, 0);
  ASSERT_NE(copy, nullptr);
  // The original still points to rule 1; the copy must not, or a list in the region would lead
  // back into heap memory.
  EXPECT_EQ(vesk::by_value(copy->next), nullptr);
  EXPECT_EQ(vesk::by_value(copy->id), 3u);
  EXPECT_EQ(vesk::by_value(copy->action), RULE_ACTION_NO_ACTION);
  // The copy needs a function map of its own, because the original's map goes away when the script
  // map is drained.
  EXPECT_NE(vesk::by_value(copy->functions), vesk::by_value(three->functions));
  EXPECT_NE(map_get_(copy->functions, "exec"), nullptr);
  // Draining frees the rules that head and three point to, so it has to come after the last use of
  // either.
  drain_script_map(map);
}

TEST_F(DetectorsWithFpSources, RepeatedKeysReplaceWhatTheyOwnWithoutLeaking) {
  InTempDir tmp;
  tmp.write("suspicious_files_list.web", ".php\n");
  tmp.write("suspicious_files_list.other", "config.inc\n");
  std::string path = fixture("repeated.yaml");
  {
    TestRegion region;
    FpIndex global{};
    make_fp_list(path.c_str(), &global, region.get(), 0);
    const Rule *r = make_detectors(path.c_str(), region.get(), nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(text_or_null(r->description), "second");
    EXPECT_EQ(vesk::by_value(r->detection_kind), DETECTION_LITERAL);
    EXPECT_EQ(text_or_null(r->detection_str), "lit2");
    // The text of the earlier pattern survives although the rule is now a literal. Only
    // detection_kind tells which fields count; a non-null pointer does not.
    EXPECT_EQ(text_or_null(r->detection), "^second");  // the regular-expression fields stay
    EXPECT_EQ(text_or_null(r->check_buf.text), "two");
    // Running the stored code shows that it was replaced along with the text: code left from the
    // earlier value would not belong to "two".
    EXPECT_GT(vesk_exec_stored_pattern(r->check_buf.code, r->check_buf.study, "two", 3), 0);
    EXPECT_EQ(text_or_null(r->check_ext), ".b");
    EXPECT_EQ(text_or_null(r->script_ext), "y");
    EXPECT_EQ(vesk::by_value(r->functions->node_count), 3u);
    EXPECT_EQ(set_entries(&r->danger_files), std::vector<std::string>{"config.inc"});
    EXPECT_EQ(vesk::by_value(r->fp_index.list_count), 2);
    EXPECT_EQ(set_entries(&r->fp_index.files), (std::vector<std::string>{"a.php", "b.php"}));
  }
  MapRecord map{};
  // The sources are not loaded again. The list filled in the block above is still there, since
  // only the fixture's reset empties it, and the ids in check_fp_list resolve against it.
  make_detectors(path.c_str(), nullptr, &map);
  EXPECT_EQ(drain_script_map(map), (ScriptLists{{"s2.php", {1}}}));
#if defined(__SANITIZE_ADDRESS__)
  // By now the rules and the map have been freed, so what remains unreachable is a leak. This form
  // of the check returns nonzero instead of ending the process, which lets the failure be reported
  // against this test.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
