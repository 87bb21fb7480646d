#pragma once
// False-positive checks: whether a detection in the running script is a known false
// positive, by the storage's global false-positive index or a rule's private one.
//
// An index maps script file names (matched by the end of the running script's path) to
// lists of false-positive records. A record whose pattern text begins with "A" is not a
// pattern: it marks an empty text as a false positive. Every other compiled record is run
// anchored, with its study block, on the text.
#include <cstddef>

#include "rule_records.h"

// 1 when text is a false positive for the running script in index (0 for a null index).
// When the script has no list, and all_scripts is set, the list of the entry "***" is
// tried instead (its "A" records are not).
int vesk_check_fp_inner(const char *text, std::size_t length, int all_scripts, const FpIndex *index);

// The storage's global false-positive index (the root's fp_rules), or null.
const FpIndex *vesk_chain_fp_rules();
