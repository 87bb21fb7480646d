// A mapped version-2 pattern database in the model: its header, every entry with its flags,
// databases, exclusions and rules, and the rule groups the rules name, as far as the file
// describes them (the patterns behind its Hyperscan databases are compiled code, and its
// bits have no names). The mapping was checked as a whole when it was made.
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "decode.h"
#include "pattern_db.h"
#include "rules_vocabulary.h"

namespace inspect {
namespace {

constexpr const char *KEY_SIGNATURE = "signature";
constexpr const char *KEY_WORD_COUNT = "word_count";
constexpr const char *KEY_CONFIRM_BASE = "confirm_base";
constexpr const char *KEY_INITIAL_BITSET = "initial_bitset";
constexpr const char *KEY_DATABASES = "databases";
constexpr const char *KEY_START_ENTRY = "start_entry";
constexpr const char *KEY_FOPEN_ENTRY = "fopen_entry";
constexpr const char *KEY_FLAGS = "flags";
constexpr const char *KEY_EXCLUSIONS = "exclusions";
constexpr const char *KEY_BIT = "bit";
constexpr const char *KEY_MASK = "mask";
constexpr const char *KEY_REQUIRED = "required";

// The words of the databases an entry or the header may name, in the order of the records.
constexpr const char *DB_TEXT = "text";
constexpr const char *DB_PARAMS = "params";
constexpr const char *DB_SCRIPT = "script";
constexpr const char *DB_FIRST_PARAM = "first_param";
constexpr const char *DB_SECOND_PARAM = "second_param";
constexpr const char *DB_EXCLUDE = "exclude";
constexpr const char *DB_DOMAIN = "domain";

std::string_view group_key(GroupField field) { return field_key(GROUP_FIELDS, field); }
std::string_view rule_key(RuleField field) { return field_key(RULE_FIELDS, field); }

// The set bits of W words, as bit numbers; word(i) gives word i.
template <class Word>
Node bits_node(Word word) {
  Node list = Node::list();
  const std::size_t words = vesk_pd_word_count();
  for (std::size_t i = 0; i < words; ++i) {
    const uint64_t w = word(i);
    for (unsigned b = 0; b < 64; ++b)
      if ((w >> b) & 1u) list.add(Node::integer(static_cast<int64_t>(i * 64 + b)));
  }
  return list;
}

Node flags_node(uint64_t flags) {
  return flag_words(
      flags, PD_FLAG_WORDS, [](const PdFlagWord &w) { return w.flag; }, [](const PdFlagWord &w) { return w.word; });
}

// Calls visit with each element of a list of offsets ended by none.
void each_offset(uint64_t offset, const std::function<void(uint64_t)> &visit, uint64_t *end = nullptr) {
  for (;; offset += 8) {
    const unsigned char *slot = vesk_pd_range(offset, 8);
    if (!slot) return;
    const uint64_t element = vesk::load<uint64_t>(slot);
    if (pd_is_none(element)) break;
    visit(element);
  }
  if (end) *end = offset + 8;
}

// The groups the rules name, each once, in the order first met.
struct Groups {
  std::set<uint64_t> seen;
  Node list = Node::list();

  Node group_id(uint64_t offset) {
    const unsigned char *p = vesk_pd_range(offset, sizeof(PdGroup));
    if (!p) return Node::null();
    const auto *g = reinterpret_cast<const PdGroup *>(p);
    if (seen.insert(offset).second) {
      Node node = Node::map();
      node.set(group_key(GROUP_FIELD_GROUP_ID), Node::integer(g->group_id));
      node.set(group_key(GROUP_FIELD_APP_NAME_ID), Node::integer(g->app_number));
      node.set(group_key(GROUP_FIELD_ENABLED), Node::text(g->enabled != 0 ? RULE_YES_WORDS[0] : NO_WORD));
      list.add(std::move(node));
    }
    return Node::integer(g->group_id);
  }
};

Node pd_rule_node(uint64_t offset, Groups &groups) {
  const auto *r = reinterpret_cast<const PdRule *>(vesk_pd_range(offset, sizeof(PdRule)));
  Node node = Node::map();
  node.set(rule_key(RULE_FIELD_ID), Node::integer(r->id));
  node.set(rule_key(RULE_FIELD_DESCRIPTION),
           pd_is_none(r->description) ? Node::null() : Node::text(vesk_pd_text_at(r->description)));
  node.set(rule_key(RULE_FIELD_GROUP_ID), pd_is_none(r->group) ? Node::null() : groups.group_id(r->group));
  node.set(rule_key(RULE_FIELD_LEVEL), Node::integer(r->level));
  node.set(rule_key(RULE_FIELD_ACTION), action_node(r->action));
  node.set(KEY_REQUIRED, bits_node([r](std::size_t i) { return pd_rule_word(r, i); }));
  return node;
}

Node entry_node(uint64_t offset, Groups &groups) {
  const PdEntry *e = vesk_pd_entry_at(offset);
  if (!e) return Node::null();
  Node node = Node::map();
  node.set(KEY_NAME, Node::text(vesk_pd_text_at(e->name)));
  node.set(SECTION_PREFFIX,
           e->category != 0 ? Node::text(std::string(1, static_cast<char>(e->category))) : Node::null());
  node.set(KEY_FLAGS, flags_node(e->flags));
  Node databases = Node::list();
  // The fields are copied out before the pairs are made: a pair's constructor takes its
  // arguments by reference, and a reference to a field of a packed record is misaligned.
  const std::pair<const char *, uint64_t> named[] = {
      {DB_TEXT, uint64_t{e->text_database}},
      {DB_PARAMS, uint64_t{e->params_database}},
      {DB_SCRIPT, uint64_t{e->script_database}},
      {DB_FIRST_PARAM, uint64_t{e->first_param_database}},
      {DB_SECOND_PARAM, uint64_t{e->second_param_database}},
  };
  for (const auto &[name, db] : named)
    if (!pd_is_none(db)) databases.add(Node::text(name));
  node.set(KEY_DATABASES, std::move(databases));

  Node exclusions = Node::list();
  uint64_t rules_at = 0;
  each_offset(
      offset + PD_ENTRY_LISTS_OFFSET,
      [&](uint64_t x) {
        const unsigned char *p = vesk_pd_range(x, PD_EXCLUSION_MASK_OFFSET);
        Node ex = Node::map();
        ex.set(KEY_BIT, Node::integer(reinterpret_cast<const PdExclusion *>(p)->bit));
        ex.set(KEY_MASK,
               bits_node([p](std::size_t i) { return vesk::load_at<uint64_t>(p, PD_EXCLUSION_MASK_OFFSET + 8 * i); }));
        exclusions.add(std::move(ex));
      },
      &rules_at);
  node.set(KEY_EXCLUSIONS, std::move(exclusions));
  Node rules = Node::list();
  each_offset(rules_at, [&](uint64_t r) { rules.add(pd_rule_node(r, groups)); });
  node.set(SECTION_RULES, std::move(rules));
  return node;
}

// Every entry of the file that a hooked function has: the fopen entry, then the list.
void each_function_entry(const std::function<void(uint64_t)> &visit) {
  const PdHeader *h = vesk_pd_header();
  if (!pd_is_none(h->fopen_entry)) visit(h->fopen_entry);
  each_offset(PD_HEADER_ENTRIES_OFFSET, visit);
}

}  // namespace

Node decode_pattern_database() {
  const PdHeader *h = vesk_pd_header();
  Groups groups;
  Node doc = Node::map();
  doc.set(KEY_SIGNATURE, Node::integer(h->signature));
  doc.set(KEY_WORD_COUNT, Node::integer(h->word_count));
  doc.set(KEY_CONFIRM_BASE, Node::integer(h->confirm_base));
  const unsigned char *initial =
      pd_is_none(h->initial_bitset) ? nullptr : vesk_pd_range(h->initial_bitset, 8 * vesk_pd_word_count());
  doc.set(KEY_INITIAL_BITSET,
          initial ? bits_node([initial](std::size_t i) { return vesk::load_at<uint64_t>(initial, 8 * i); })
                  : Node::null());
  Node databases = Node::list();
  if (!pd_is_none(h->exclude_database)) databases.add(Node::text(DB_EXCLUDE));
  if (!pd_is_none(h->domain_database)) databases.add(Node::text(DB_DOMAIN));
  doc.set(KEY_DATABASES, std::move(databases));
  doc.set(KEY_START_ENTRY, pd_is_none(h->start_entry) ? Node::null() : entry_node(h->start_entry, groups));
  doc.set(KEY_FOPEN_ENTRY, pd_is_none(h->fopen_entry) ? Node::null() : entry_node(h->fopen_entry, groups));
  Node entries = Node::list();
  each_offset(PD_HEADER_ENTRIES_OFFSET, [&](uint64_t e) { entries.add(entry_node(e, groups)); });
  doc.set(KEY_ENTRIES, std::move(entries));
  doc.set(SECTION_RULES_GROUP, std::move(groups.list));
  return doc;
}

Node pattern_database_rules_with_id(int64_t id) {
  Node list = Node::list();
  Groups groups;
  const PdHeader *h = vesk_pd_header();
  const auto collect = [&](uint64_t offset) {
    const Node entry = entry_node(offset, groups);
    for (const Node &rule : entry.find(SECTION_RULES)->items()) {
      if (rule.find(rule_key(RULE_FIELD_ID))->as_integer() != id) continue;
      Node item = Node::map();
      item.set(KEY_ENTRY, *entry.find(KEY_NAME));
      for (std::size_t i = 0; i < rule.keys().size(); ++i) item.set(rule.keys()[i], rule.items()[i]);
      list.add(std::move(item));
    }
  };
  if (!pd_is_none(h->start_entry)) collect(h->start_entry);
  each_function_entry(collect);
  return list;
}

Node pattern_database_entry(const std::string &function_name) {
  Groups groups;
  Node found = Node::null();
  each_function_entry([&](uint64_t offset) {
    const PdEntry *e = vesk_pd_entry_at(offset);
    if (found.kind() == Node::Kind::null && e && function_name == vesk_pd_text_at(e->name))
      found = entry_node(offset, groups);
  });
  return found;
}

}  // namespace inspect
