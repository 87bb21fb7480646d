#pragma once
// Verification of the restored rule groups: the declared groups of "rules_group" against
// the group-detector list, and every detector rule against the group links. The first
// difference ends the process with a numbered message.
#include "group_records.h"
#include "rule_records.h"

// Every group record of the file is present with the same name, application id and switch.
void test_groups_detectors(const char *file, const GroupDetector *first);

// Every restored rule is linked into the group it names and into no group of another id.
void check_rules_groups_list(const Rule *first_rule, const GroupDetector *first_group);
