// The comparison of two decoded documents. Records are paired by the identity of their
// section (the n-th record of an identity with the n-th on the other side, since a storage
// may hold two rules of one id); the same records in another order are reported on their
// own, because the order of a walk decides which rule fires first.
#include "diff.h"

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "decode.h"
#include "rules_vocabulary.h"

namespace inspect {
namespace {

// The field that names a record of each list that has records with an identity; empty for
// the other lists.
std::string_view identity_of(std::string_view section) {
  if (section == SECTION_RULES) return field_key(RULE_FIELDS, RULE_FIELD_ID);
  if (section == SECTION_RULES_GROUP) return field_key(GROUP_FIELDS, GROUP_FIELD_GROUP_ID);
  if (section == SECTION_FP_RULES) return field_key(FP_FIELDS, FP_FIELD_FILENAME);
  if (section == KEY_FUNCTIONS || section == KEY_ENTRIES) return KEY_NAME;
  if (section == KEY_SCRIPTS) return field_key(RULE_FIELDS, RULE_FIELD_SCRIPT);
  return {};
}

Node old_new(const Node *a, const Node *b) {
  Node change = Node::map();
  change.set(KEY_OLD, a ? *a : Node::null());
  change.set(KEY_NEW, b ? *b : Node::null());
  return change;
}

std::string identity_text(const Node &record, std::string_view field) {
  const Node *value = record.find(field);
  return value ? print(*value, Format::json) : std::string();
}

// Records paired by identity; the n-th record of an identity pairs with the n-th of the other
// side (a storage may hold two rules of one id).
struct Keyed {
  std::vector<std::string> order;  // identity + occurrence, in list order
  std::unordered_map<std::string, const Node *> by_key;
};

Keyed keyed(const Node &list, std::string_view field) {
  Keyed k;
  std::unordered_map<std::string, int> seen;
  for (const Node &record : list.items()) {
    const std::string id = identity_text(record, field);
    const std::string key = id + "#" + std::to_string(seen[id]++);
    k.order.push_back(key);
    k.by_key.emplace(key, &record);
  }
  return k;
}

// Field-by-field changes of one record: its identity, then old and new of each field that
// differs.
Node record_changes(const Node &a, const Node &b, std::string_view field) {
  Node change = Node::map();
  change.set(field, *a.find(field));
  for (std::size_t i = 0; i < a.keys().size(); ++i) {
    const Node *other = b.find(a.keys()[i]);
    if (!other || !(*other == a.items()[i])) change.set(a.keys()[i], old_new(&a.items()[i], other));
  }
  for (std::size_t i = 0; i < b.keys().size(); ++i)
    if (!a.find(b.keys()[i])) change.set(b.keys()[i], old_new(nullptr, &b.items()[i]));
  return change;
}

bool is_yes(const Node *value) {
  return value && value->kind() == Node::Kind::text && value->as_text() == RULE_YES_WORDS[0];
}

// Whether a function record is one the module hooks: under "preffix" or a write-logger.
bool hooked(const Node &function) {
  const Node *prefix = function.find(SECTION_PREFFIX);
  return (prefix && prefix->kind() != Node::Kind::null) || is_yes(function.find(SECTION_WRITELOGGERS));
}

Node keyed_changes(std::string_view section, const Node &a, const Node &b, std::string_view field) {
  const Keyed ka = keyed(a, field), kb = keyed(b, field);
  Node added = Node::list(), removed = Node::list(), changed = Node::list();
  Node switched_on = Node::list(), switched_off = Node::list();  // hooked / enabled
  const bool functions = section == KEY_FUNCTIONS, groups = section == SECTION_RULES_GROUP;
  const auto record_switch = [&](const Node *old_record, const Node *new_record) {
    const Node &named = new_record ? *new_record : *old_record;
    bool was = false, is = false;
    if (functions) {
      was = old_record && hooked(*old_record);
      is = new_record && hooked(*new_record);
    } else if (groups && old_record && new_record) {
      const std::string_view enabled = field_key(GROUP_FIELDS, GROUP_FIELD_ENABLED);
      was = is_yes(old_record->find(enabled));
      is = is_yes(new_record->find(enabled));
    }
    if (is && !was) switched_on.add(*named.find(field));
    if (was && !is) switched_off.add(*named.find(field));
  };
  for (const std::string &key : ka.order) {
    const Node *old_record = ka.by_key.at(key);
    const auto it = kb.by_key.find(key);
    if (it == kb.by_key.end()) {
      removed.add(*old_record);
      record_switch(old_record, nullptr);
    } else if (!(*old_record == *it->second)) {
      changed.add(record_changes(*old_record, *it->second, field));
      record_switch(old_record, it->second);
    }
  }
  for (const std::string &key : kb.order) {
    if (ka.by_key.count(key)) continue;
    added.add(*kb.by_key.at(key));
    record_switch(nullptr, kb.by_key.at(key));
  }
  Node out = Node::map();
  if (functions) {
    if (!switched_on.empty()) out.set(KEY_HOOKED, std::move(switched_on));
    if (!switched_off.empty()) out.set(KEY_UNHOOKED, std::move(switched_off));
  }
  if (groups) {
    if (!switched_on.empty()) out.set(KEY_ENABLED, std::move(switched_on));
    if (!switched_off.empty()) out.set(KEY_DISABLED, std::move(switched_off));
  }
  if (!added.empty()) out.set(KEY_ADDED, std::move(added));
  if (!removed.empty()) out.set(KEY_REMOVED, std::move(removed));
  if (!changed.empty()) out.set(KEY_CHANGED, std::move(changed));
  // The same records in another order: the order of a walk decides which rule fires first.
  if (out.empty() && ka.order != kb.order) {
    Node old_order = Node::list(), new_order = Node::list();
    for (const Node &r : a.items()) old_order.add(*r.find(field));
    for (const Node &r : b.items()) new_order.add(*r.find(field));
    out.set(KEY_ORDER, old_new(&old_order, &new_order));
  }
  return out;
}

// Entries of a list without identities, compared as collections.
Node entry_changes(const Node &a, const Node &b) {
  std::map<std::string, int> count;
  for (const Node &item : a.items()) ++count[print(item, Format::json)];
  Node added = Node::list(), removed = Node::list();
  for (const Node &item : b.items())
    if (--count[print(item, Format::json)] < 0) added.add(item);
  std::map<std::string, int> left;
  for (const Node &item : b.items()) ++left[print(item, Format::json)];
  for (const Node &item : a.items())
    if (--left[print(item, Format::json)] < 0) removed.add(item);
  Node out = Node::map();
  if (!added.empty()) out.set(KEY_ADDED, std::move(added));
  if (!removed.empty()) out.set(KEY_REMOVED, std::move(removed));
  if (out.empty()) out.set(KEY_ORDER, old_new(&a, &b));
  return out;
}

Node changes(std::string_view key, const Node &a, const Node &b);

Node map_changes(const Node &a, const Node &b) {
  Node out = Node::map();
  for (std::size_t i = 0; i < a.keys().size(); ++i) {
    const Node *other = b.find(a.keys()[i]);
    if (!other)
      out.set(a.keys()[i], old_new(&a.items()[i], nullptr));
    else if (!(*other == a.items()[i]))
      out.set(a.keys()[i], changes(a.keys()[i], a.items()[i], *other));
  }
  for (std::size_t i = 0; i < b.keys().size(); ++i)
    if (!a.find(b.keys()[i])) out.set(b.keys()[i], old_new(nullptr, &b.items()[i]));
  return out;
}

// The changes of one unequal value.
Node changes(std::string_view key, const Node &a, const Node &b) {
  if (a.kind() == Node::Kind::list && b.kind() == Node::Kind::list) {
    if (const std::string_view field = identity_of(key); !field.empty()) return keyed_changes(key, a, b, field);
    return entry_changes(a, b);
  }
  if (a.kind() == Node::Kind::map && b.kind() == Node::Kind::map) return map_changes(a, b);
  return old_new(&a, &b);
}

// What does not describe a file's content.
Node content(const Node &doc) { return doc.without(KEY_FILE).without(KEY_FORM); }

}  // namespace

Node diff_documents(const Node &old_doc, const Node &new_doc, bool &equivalent) {
  const Node found = map_changes(content(old_doc), content(new_doc));
  equivalent = found.empty();
  Node out = Node::map();
  out.set(KEY_OLD, *old_doc.find(KEY_FILE));
  out.set(KEY_NEW, *new_doc.find(KEY_FILE));
  out.set(KEY_EQUIVALENT, Node::text(equivalent ? RULE_YES_WORDS[0] : NO_WORD));
  for (std::size_t i = 0; i < found.keys().size(); ++i) out.set(found.keys()[i], found.items()[i]);
  return out;
}

}  // namespace inspect
