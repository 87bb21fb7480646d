#pragma once
// Detector rules: the "rule" records of the "rules" section.
//
// make_detectors reads them into heap staging rules (compiling every pattern once), and at
// the end of the file copies every staging rule into the region with copy_rule, in file
// order, and frees the staging rules. Without a region it stores nothing; with a per-script
// map it moves every rule with a non-empty "script" value into that map instead (mksbins).
//
// A staging rule owns its texts, its compiled blocks, its function map (a heap StrMap) with
// its nodes, its two sets, its private lists array and the private false-positive rules in
// it; free_rule releases all of that. A stored rule and everything it reaches live in the
// region and are never freed one by one.
//
// Not re-entrant: it uses the process-wide suspicious-file staging list and reads the
// false-positive source list that make_fp_list leaves.
#include <cstdint>
#include <span>

#include "map_record.h"
#include "rule_patterns.h"
#include "rules_vocabulary.h"
#include "yaml_scan.h"

// The rule keys and their field numbers (RULE_FIELDS, RULE_FIELD_*) are in rules_vocabulary.h.

// Reads the rules of path. With a region: returns the first stored Rule of the stored list
// (file order), or null when the file has none. Without a region: stores nothing and returns
// null. script_map, when given, is a caller-owned StrMap keyed by "script" values, each value
// an 8-byte pointer to the head of that script's staging list (latest first); rules moved
// there belong to the caller (free them with free_rule). A second non-empty "script" value
// in one rule moves the rule from the first script's list to the second's; a script whose
// list becomes empty that way is removed from the map.
Rule *make_detectors(const char *path, void *region, MapRecord *script_map);

// Copies a staging rule into region. mode 0: the whole rule; mode 1: a private
// false-positive rule, stopping before the private index. The copy's next is null. Null when
// the region has no room (a private lists array or rule that does not fit ends the process
// with 0007 / 0008).
Rule *copy_rule(void *region, const Rule *source, int mode);

// Releases a staging rule and everything it owns.
void free_rule(Rule *rule);
