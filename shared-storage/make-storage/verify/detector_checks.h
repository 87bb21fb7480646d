#pragma once
// Verification of the restored detector rules against the "rules" section of the rules
// file: every value is compared, in the form the reader stores it, with the restored rule
// selected by the record's "id", and each rule's own samples are run against its stored
// compiled detection. The first difference ends the process with a numbered message.
//
// Nothing in the storage is changed except that the stored compiled patterns are brought
// to host byte order before they are run.
#include "rule_records.h"

// file: the rules file; first: the first restored rule (the root record's `detectors`);
// region: the restored region, or null for a mapped dump (only handed to map lookups).
void test_detectors(const char *file, Rule *first, void *region);

// Runs one sample against a stored detection the way the module runs it: anchored, without
// start optimisations, with an output vector of 30 integers. The result of the match (above
// 0 only when it matched and the groups in use fit the vector).
int vesk_run_detection_sample(Rule *rule, const char *sample, int length);
