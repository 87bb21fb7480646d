#pragma once
// Rule groups as stored: one GroupDetector per declared group, each with the list of the
// detector rules that name its id. The module walks them, so every offset is fixed.
#include <cstdint>

#include "rule_records.h"
#include "unaligned.h"

struct VESK_PACKED GroupRuleLink {
  Rule *rule;           // a rule of the detector list
  GroupRuleLink *next;  // next link, in detector-list order
};
static_assert(sizeof(GroupRuleLink) == 16);
static_assert(__builtin_offsetof(GroupRuleLink, rule) == 0);
static_assert(__builtin_offsetof(GroupRuleLink, next) == 8);

struct VESK_PACKED GroupDetector {
  int32_t group_id;
  int32_t unused;        // always zero
  char *group_name;      // region copy, or null
  uint32_t app_name_id;  // low 32 bits of the declared value
  int32_t enabled;       // 1 only for the exact value "yes"
  GroupRuleLink *rules;  // first link, or null
  GroupDetector *next;   // next declared group, in file order
};
static_assert(sizeof(GroupDetector) == 40);
static_assert(__builtin_offsetof(GroupDetector, group_id) == 0);
static_assert(__builtin_offsetof(GroupDetector, unused) == 4);
static_assert(__builtin_offsetof(GroupDetector, group_name) == 8);
static_assert(__builtin_offsetof(GroupDetector, app_name_id) == 16);
static_assert(__builtin_offsetof(GroupDetector, enabled) == 20);
static_assert(__builtin_offsetof(GroupDetector, rules) == 24);
static_assert(__builtin_offsetof(GroupDetector, next) == 32);
