// The bounds walk behind every look at a storage of unknown history (the test command's
// dumps, the inspector's files). One walker follows what the self-test (or a reader of the
// whole storage) follows, and finds each record, text and list inside the region before
// anything reads it; a list longer than the most records of its size the region can hold
// has come back on itself and is a fault, and a stored detection must be byte for byte what
// its text compiles to, since damaged compiled code cannot be told apart otherwise. The
// first fault ends the walk and is told in words.
#include "storage_pointers.h"

#include <pcre.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "brp_alloc.h"
#include "fatal.h"
#include "group_records.h"
#include "rce_pattern.h"
#include "rule_patterns.h"
#include "str_map.h"
#include "unaligned.h"

namespace {

constexpr const char *OUTSIDE = "lies outside the storage";
constexpr const char *ENDLESS = "does not end";
constexpr const char *DAMAGED = "is damaged";

bool compiles_to(const char *text, const unsigned char *code, uint64_t code_size) {
  CompiledPattern again = vesk_compile_pattern(text);
  const bool same = again.code && again.code_size == code_size &&
                    std::memcmp(again.code, code, static_cast<std::size_t>(code_size)) == 0;
  std::free(again.code);
  std::free(again.study);
  return same;
}

// What a reader reads behind a map entry's value: nothing, a text (printed or compared), a
// 32-bit integer, or a pointer to a text (the script list's values).
enum class Values { none, text, integer, text_pointer };

// The first fault found, in words; the walk stops with it.
struct PointerFault {
  std::string words;
};

// What the walk covers: what the restore self-test follows, or everything a reader of the
// whole storage follows.
enum class Coverage { self_test, whole };

class PointerCheck {
 public:
  PointerCheck(const void *storage, Coverage coverage)
      : lo_(static_cast<const unsigned char *>(storage)), size_(brp_get_region_size(storage)), coverage_(coverage) {}

  void root(const GlobalData *g) {
    section("the root record");
    record(g, sizeof(GlobalData), "record");
    rev_set(g->exclude_files, "exclude_files");
    map(g->black_urls, "black_urls", Values::none);
    map(g->transformators, "transformators", Values::text);
    map(g->groups, "groups", Values::text);
    map(g->writeloggers, "writeloggers", Values::integer);
    for (std::size_t k = 0; k < VESK_ENV_TABLE_SLOTS; ++k)
      text(vesk::load_ptr<const char>(g->env_table, k), "env_table");
    fp_index(g->fp_rules, "fp_rules");

    section("rce pattern");
    list(g->rce_patterns, [&](const RcePattern *p) { text(p->pattern, "pattern"); });

    section("detector rule");
    std::unordered_set<const Rule *> detectors;
    list(g->detectors, [&](const Rule *r) {
      rule(r);
      if (coverage_ == Coverage::whole) detectors.insert(r);
    });

    section("rule group");
    list(static_cast<const GroupDetector *>(g->groups_detectors), [&](const GroupDetector *group) {
      text(group->group_name, "group_name");
      uint64_t links = 0;
      for (const GroupRuleLink *link = group->rules; link; link = link->next) {
        if (++links > most(sizeof(GroupRuleLink))) fail("list of rules", ENDLESS);
        record(link, sizeof(GroupRuleLink), "link to a rule");
        const Rule *linked = link->rule;
        if (linked) record(linked, sizeof(Rule), "linked rule");
        // The build links only rules of the detector list, whose records were followed above.
        if (coverage_ == Coverage::whole && linked && !detectors.count(linked))
          fail("linked rule", "is not a rule of the detector list");
      }
    });
  }

  void script_list(const MapRecord *m) {
    section("script list");
    record(m, sizeof(MapRecord), "record");
    map(*m, "script", Values::text_pointer);
  }

  void script_rules(const Rule *first) {
    section("script rule");
    list(first, [&](const Rule *r) { rule(r); });
  }

 private:
  const unsigned char *lo_;
  uint64_t size_;
  Coverage coverage_;
  const char *section_ = "";
  uint64_t item_ = 0;  // 1-based place in the section's list; 0 for the section itself

  void section(const char *name) {
    section_ = name;
    item_ = 0;
  }

  [[noreturn]] void fail(const char *what, const char *problem) const {
    std::string words = section_;
    if (item_ > 0) words += " " + std::to_string(item_);
    words = words + ": " + what + " " + problem;
    throw PointerFault{std::move(words)};
  }

  bool fits(const void *p, uint64_t bytes) const {
    const auto a = reinterpret_cast<uintptr_t>(p);
    const auto lo = reinterpret_cast<uintptr_t>(lo_);
    return a >= lo && a - lo <= size_ && bytes <= size_ - (a - lo);
  }

  // The most records of this size that the storage can hold: a list that goes on longer
  // comes back to a record it passed.
  uint64_t most(uint64_t record_size) const { return size_ / record_size + 1; }

  void record(const void *p, uint64_t bytes, const char *what) const {
    if (!fits(p, bytes)) fail(what, OUTSIDE);
  }

  // A null text is read as absent everywhere; any other must end inside the storage.
  void text(const char *p, const char *what) const {
    if (!p) return;
    const auto *at = reinterpret_cast<const unsigned char *>(p);
    if (!fits(at, 1) || !std::memchr(at, 0, static_cast<std::size_t>(size_ - (at - lo_)))) fail(what, OUTSIDE);
  }

  template <class Node, class Visit>
  void list(const Node *first, Visit visit) {
    for (const Node *node = first; node; node = node->next) {
      ++item_;
      if (item_ > most(sizeof(Node))) fail("list", ENDLESS);
      record(node, sizeof(Node), "record");
      visit(node);
    }
  }

  void map(const MapRecord &m, const char *name, Values values) const {
    if (!m.buckets || m.bucket_count == 0) return;
    if (!fits(m.buckets, uint64_t{m.bucket_count} * sizeof(void *))) fail(name, OUTSIDE);
    uint64_t entries = 0;
    for (uint32_t i = 0; i < m.bucket_count; ++i) {
      for (const MapNode *n = vesk::load_ptr<const MapNode>(m.buckets, i); n; n = n->next) {
        if (++entries > most(sizeof(MapNode))) fail(name, ENDLESS);
        record(n, sizeof(MapNode), name);
        text(map_node_key(n), name);
        const unsigned char *value = n->value;
        if (values == Values::text) text(reinterpret_cast<const char *>(value), name);
        if (values == Values::integer && value) record(value, sizeof(int32_t), name);
        if (values == Values::text_pointer) {
          record(value, sizeof(void *), name);
          text(vesk::load<const char *>(value), name);
        }
      }
    }
  }

  // Every entry up to the count is compared with, so every one must be a text.
  void rev_set(const RevOrderedSet &set, const char *name) const {
    if (set.count == 0) return;
    if (!set.items || !fits(set.items, uint64_t{set.count} * sizeof(void *))) fail(name, OUTSIDE);
    for (uint32_t i = 0; i < set.count; ++i) {
      const char *entry = vesk::load_ptr<const char>(set.items, i);
      if (!entry) fail(name, OUTSIDE);
      text(entry, name);
    }
  }

  // A detection that the self-test runs. The library runs compiled code as it finds it,
  // and damaged code cannot be told from sound code except by compiling the pattern's
  // text again: the stored code must be exactly what the text compiles to (the detector
  // check then compares the text with the sources). The stored study block may ask for
  // nothing but the study data, whose pointer the builder leaves null.
  void detection(const Rule *r, const char *what) const {
    text(r->detection, what);
    const unsigned char *code = r->detection_code;
    if (code) {
      if (!fits(code, r->detection_code_size)) fail(what, OUTSIDE);
      if (!r->detection || !compiles_to(r->detection, code, r->detection_code_size)) fail(what, DAMAGED);
    }
    const unsigned char *study = r->detection_study;
    if (!study) return;
    constexpr std::size_t study_data_at = offsetof(pcre_extra, study_data);
    if (!fits(study, study_data_at + sizeof(void *))) fail(what, OUTSIDE);
    const auto flags = vesk::load<unsigned long>(study);
    if ((flags & ~static_cast<unsigned long>(PCRE_EXTRA_STUDY_DATA)) != 0 ||
        vesk::load_at<const void *>(study, study_data_at) != nullptr)
      fail(what, DAMAGED);
  }

  void fp_index(const FpIndex &index, const char *name) {
    rev_set(index.files, name);
    const uint64_t slots = index.list_count > 0 ? static_cast<uint64_t>(index.list_count) : 0;
    // A file found in the set names the slot of its list.
    if (index.files.count > slots) fail(name, DAMAGED);
    if (slots == 0) return;
    if (!index.lists || !fits(index.lists, slots * sizeof(void *))) fail(name, OUTSIDE);
    for (uint64_t i = 0; i < slots; ++i) {
      uint64_t rules = 0;
      for (const Rule *r = vesk::load_ptr<const Rule>(index.lists, i); r; r = r->next) {
        if (++rules > most(sizeof(Rule))) fail(name, ENDLESS);
        record(r, sizeof(Rule), name);
        detection(r, name);
      }
    }
  }

  void rule(const Rule *r) {
    text(r->description, "description");
    detection(r, "detection");
    text(r->detection_str, "detection");
    text(r->check_ext, "check_ext");
    text(r->script_ext, "script_ext");
    text(r->check_buf.text, "check_buf");
    text(r->file_op_name.text, "file_op_name");
    text(r->file_op_content.text, "file_op_content");
    if (r->functions) {
      record(r->functions, sizeof(MapRecord), "funcname");
      map(*r->functions, "funcname", Values::none);
    }
    rev_set(r->danger_files, "danger_files");
    if (coverage_ == Coverage::whole) fp_index(r->fp_index, "check_fp_list");
  }
};

template <class Walk>
std::string fault_of(Walk walk) {
  try {
    walk();
  } catch (const PointerFault &fault) {
    return fault.words;
  }
  return {};
}

}  // namespace

void check_restored_pointers(const void *storage, const GlobalData *root) {
  const std::string fault = fault_of([&] { PointerCheck(storage, Coverage::self_test).root(root); });
  if (!fault.empty()) vesk_fatal("[0220] Something wrong on restore pointer test: %s", fault.c_str());
}

std::string storage_pointer_fault(const void *storage, const GlobalData *root) {
  return fault_of([&] { PointerCheck(storage, Coverage::whole).root(root); });
}

std::string script_list_pointer_fault(const void *storage, const MapRecord *list) {
  return fault_of([&] { PointerCheck(storage, Coverage::whole).script_list(list); });
}

std::string script_rules_pointer_fault(const void *storage, const Rule *first) {
  return fault_of([&] { PointerCheck(storage, Coverage::whole).script_rules(first); });
}
