// The group readers, and the linking of detector rules into their groups. Group records are
// allocated in file order and links in the order of a plain walk (rule by rule, its groups
// in list order), since both builds of an image must make the same requests; a tail pointer
// per group id keeps that walk linear in the number of rules.
#include "groups.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brp_alloc.h"
#include "builder_helpers.h"
#include "fatal.h"
#include "first_listings.h"
#include "str_map.h"
#include "yaml_scan.h"

namespace {

void apply_group_field(GroupDetector *group, int32_t field, const char *value, void *region) {
  switch (field) {
    case GROUP_FIELD_GROUP_ID:
      group->group_id = vesk_yaml_lenient_int(value);
      break;
    case GROUP_FIELD_GROUP_NAME: {
      char *copy = brp_strdup(region, value);
      if (!copy) vesk_fatal("[0074] Something wrong with yaml paser. Not enough of memory for %s", value);
      group->group_name = copy;
      break;
    }
    case GROUP_FIELD_APP_NAME_ID: {
      uint64_t number = 0;
      if (parse_ulong(value, &number) != 0) {
        int err = errno;
        vesk_fatal("[0198] Can't convert a %s into unsigned long (Errno:%d, %s)", value, err, std::strerror(err));
      }
      group->app_name_id = static_cast<uint32_t>(number);
      break;
    }
    case GROUP_FIELD_ENABLED:
      // Only the exact word switches a group on; anything else leaves it as it was.
      if (std::string_view(value) == GROUP_ENABLED_WORD) group->enabled = 1;
      break;
    default:
      break;
  }
}

}  // namespace

GroupDetector *make_groups_detectors(const char *path, void *region) {
  GroupDetector *first = nullptr;
  GroupDetector *current = nullptr;
  vesk_yaml_scan(path, {"[0071] Failed to initialize parser!", "[0072] Failed to open file!"},
                 [&](const YamlToken &token, YamlReaderState &state) {
                   switch (vesk_yaml_records(token, state, GROUP_RECORDS)) {
                     case YamlAct::open_record: {
                       auto *group = static_cast<GroupDetector *>(brp_calloc(region, 1, sizeof(GroupDetector)));
                       if (!group) vesk_fatal("[0073] Something wrong with yaml generator. Not enough of memory");
                       if (current)
                         current->next = group;
                       else
                         first = group;
                       current = group;
                       break;
                     }
                     case YamlAct::value:
                       if (current) apply_group_field(current, state.field, token.text, region);
                       break;
                     default:
                       break;
                   }
                 });
  return first;
}

void fill_rules_groups_list(Rule *first_rule, GroupDetector *first_group, void *region) {
  // Tail of each group's link list, by group id, in list order of the groups: appending
  // stays linear in the number of rules while the allocations keep the order of a plain
  // walk (rule by rule, matching groups in list order).
  struct GroupTail {
    GroupDetector *group;
    GroupRuleLink *tail;
  };
  std::unordered_map<int32_t, std::vector<GroupTail>> by_id;
  for (GroupDetector *group = first_group; group; group = group->next) {
    GroupRuleLink *tail = group->rules;
    while (tail && tail->next) tail = tail->next;
    // The record is packed: take the id by value, never bind a reference to the field.
    const int32_t group_id = group->group_id;
    by_id[group_id].push_back({group, tail});
  }

  for (Rule *rule = first_rule; rule; rule = rule->next) {
    const int32_t group_id = rule->group_id;
    const unsigned long rule_id = static_cast<unsigned long>(rule->id);
    if (group_id == 0) vesk_fatal("[0124] Something wrong in rule id %lu and group", rule_id);
    auto it = by_id.find(group_id);
    if (it == by_id.end())
      vesk_fatal("[0126] Something wrong in rule id %lu and group %u does not exists", rule_id,
                 static_cast<uint32_t>(group_id));
    // A group declared twice gets the rule in both records.
    for (GroupTail &entry : it->second) {
      auto *link = static_cast<GroupRuleLink *>(brp_calloc(region, 1, sizeof(GroupRuleLink)));
      if (!link) vesk_fatal("[0125] Something wrong with rules-group creation generator. Not enough of memory");
      link->rule = rule;
      if (entry.tail)
        entry.tail->next = link;
      else
        entry.group->rules = link;
      entry.tail = link;
    }
  }
}

int make_groups(const char *path, MapRecord *map, void *region, int32_t mode) {
  YamlRememberedKey group_name{};
  FirstListings listed;
  int result = 0;
  vesk_yaml_scan(path, {"[0111] Failed to initialize parser!", "[0112] Failed to open file!"},
                 [&](const YamlToken &token, YamlReaderState &state) {
                   switch (vesk_yaml_depth_tracked(token, state, SECTION_GROUPS)) {
                     case YamlAct::section_key:
                       vesk_yaml_remember_key(group_name, token.text);
                       return YamlScanStep::go_on;
                     case YamlAct::value:
                       break;
                     default:
                       return YamlScanStep::go_on;
                   }
                   if (group_name.text[0] == '\0') return YamlScanStep::go_on;
                   if (mode == 0) {
                     map->found = brp_map_get_(region, map, token.text);
                     // The first group that lists a function keeps it.
                     if (map->found) return YamlScanStep::go_on;
                     if (brp_map_set_(region, map, token.text, group_name.text,
                                      static_cast<int32_t>(std::strlen(group_name.text) + 1)) != 0)
                       vesk_fatal("[0113] Something wrong on fields reading");
                     return YamlScanStep::go_on;
                   }
                   // Only the listing that the build kept is compared.
                   if (!listed.first(token.text)) return YamlScanStep::go_on;
                   map->found = map_get_(map, token.text);
                   auto *stored = static_cast<const char *>(map->found);
                   if (stored && stored[0] != group_name.text[0]) {
                     result = 1;
                     return YamlScanStep::stop;
                   }
                   return YamlScanStep::go_on;
                 });
  return result;
}
