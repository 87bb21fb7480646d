#pragma once
// Rule groups ("rules_group"), the links from each group to its detector rules, and the
// function-group map ("groups"). The two kinds of group are separate tables.
#include <cstdint>

#include "group_records.h"
#include "map_record.h"
#include "rule_patterns.h"

// One zeroed GroupDetector per declared group, in file order; null when none is declared.
GroupDetector *make_groups_detectors(const char *path, void *region);

// Links every detector rule, in list order, into each group record that carries its group
// id. A rule without a group, or naming a group that is not declared, ends the build.
void fill_rules_groups_list(Rule *first_rule, GroupDetector *first_group, void *region);

// Function name -> name of the first function group that lists it. Mode 1 compares the file
// with a restored map and returns 1 at the first difference.
int make_groups(const char *path, MapRecord *map, void *region, int32_t mode);
