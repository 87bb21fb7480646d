// The self-test of the restored rule groups and their links. The links are indexed once by
// rule id, in the order of a full walk over every group, so checking a rule costs a lookup
// instead of a walk, and its message names the group that a full walk would have found
// first.
#include "group_checks.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "builder_helpers.h"
#include "fatal.h"
#include "first_by_key.h"
#include "rules_vocabulary.h"
#include "yaml_scan.h"

namespace {

std::optional<uint32_t> selection_key_of(const GroupDetector *group) { return static_cast<uint32_t>(group->group_id); }

struct GroupCheck {
  const GroupDetector *first;
  const GroupDetector *current = nullptr;  // persists from one record to the next
  // Of two records with the same id, the first in list order is the one compared.
  FirstByKey<const GroupDetector, uint32_t> by_id{first, selection_key_of};

  void value(int32_t field, const char *v) {
    switch (field) {
      case GROUP_FIELD_GROUP_ID: {
        const GroupDetector *match = nullptr;
        // An empty list matches nothing, and its value is then never converted.
        if (first) {
          uint64_t number = 0;
          if (parse_ulong(v, &number) != 0) {
            int err = errno;
            vesk_fatal("[0197] Can't convert a %s into unsigned long (Errno:%d, %s)", v, err, std::strerror(err));
          }
          match = by_id.find(static_cast<uint32_t>(number));
        }
        if (!match) vesk_fatal("[0077] Something wrong with yaml paser. Error with group id %s", v);
        current = match;
        return;
      }
      case GROUP_FIELD_GROUP_NAME:
        if (!current) vesk_fatal("[0078] Something wrong with yaml paser. Can't find %s", v);
        if (!current->group_name || std::strcmp(current->group_name, v) != 0)
          vesk_fatal("[0079] Something wrong with yaml paser. Can't find %s", v);
        return;
      case GROUP_FIELD_APP_NAME_ID: {
        if (!current) vesk_fatal("[0080] Something wrong with yaml paser. Can't find %s", v);
        uint64_t number = 0;
        if (parse_ulong(v, &number) != 0) {
          int err = errno;
          vesk_fatal("[0196] Can't convert a %s into unsigned long (Errno:%d, %s)", v, err, std::strerror(err));
        }
        if (current->app_name_id != static_cast<uint32_t>(number))
          vesk_fatal("[0081] Something wrong with yaml paser. Can't find %s", v);
        return;
      }
      case GROUP_FIELD_ENABLED: {
        if (!current) vesk_fatal("[0082] Something wrong with yaml paser. Can't find %s", v);
        const int32_t expected = std::string_view(v) == GROUP_ENABLED_WORD ? 1 : 0;
        if (current->enabled != expected) vesk_fatal("[0083] Something wrong with yaml paser. Can't find %s", v);
        return;
      }
      default:
        return;
    }
  }
};

// The groups that link a rule id, in the order of a walk over every group and every link
// of it: the first one, and the first one of another id. A rule of that id is reported with
// the first of them that differs from its own group, which one of these two always is.
struct LinkedGroups {
  int32_t first;
  std::optional<int32_t> other;
};

std::unordered_map<uint64_t, LinkedGroups> linked_groups_by_rule_id(const GroupDetector *first_group) {
  std::unordered_map<uint64_t, LinkedGroups> linked;
  for (const GroupDetector *group = first_group; group; group = group->next) {
    const int32_t group_id = group->group_id;
    for (const GroupRuleLink *link = group->rules; link; link = link->next) {
      const Rule *rule = link->rule;
      if (!rule) continue;
      const uint64_t rule_id = rule->id;
      auto [it, added] = linked.try_emplace(rule_id, LinkedGroups{group_id, std::nullopt});
      LinkedGroups &groups = it->second;
      if (!added && !groups.other && group_id != groups.first) groups.other = group_id;
    }
  }
  return linked;
}

}  // namespace

void test_groups_detectors(const char *file, const GroupDetector *first) {
  GroupCheck check{first};
  vesk_yaml_scan(file, {"[0075] Failed to initialize parser!", "[0076] Failed to open file!"},
                 [&](const YamlToken &token, YamlReaderState &state) {
                   // Unknown keys keep the field selected before them, as in the reader.
                   if (vesk_yaml_records(token, state, GROUP_RECORDS) == YamlAct::value)
                     check.value(state.field, token.text);
                 });
}

void check_rules_groups_list(const Rule *first_rule, const GroupDetector *first_group) {
  // Made at the first rule that needs it: a rule without a group fails before any link is
  // read.
  std::optional<std::unordered_map<uint64_t, LinkedGroups>> linked;
  for (const Rule *rule = first_rule; rule; rule = rule->next) {
    const uint64_t rule_id = rule->id;
    const auto id = static_cast<unsigned long>(rule_id);
    const int32_t group_id = rule->group_id;
    if (group_id == 0) vesk_fatal("[0127] Something wrong in rule id %lu and group", id);
    if (!linked) linked = linked_groups_by_rule_id(first_group);
    auto it = linked->find(rule_id);
    if (it == linked->end())
      vesk_fatal("[0129] Something wrong in rule id %lu and group %u does not exists", id,
                 static_cast<unsigned>(group_id));
    // The first link, in group and link order, into a group of another id.
    const LinkedGroups &groups = it->second;
    const std::optional<int32_t> elsewhere = groups.first != group_id ? groups.first : groups.other;
    if (elsewhere)
      vesk_fatal("[0128] Something wrong in rule id %lu and group. Should be in %u but it is in %u", id,
                 static_cast<unsigned>(group_id), static_cast<unsigned>(*elsewhere));
  }
}
