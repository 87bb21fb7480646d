#pragma once
// The pointers of a restored or mapped storage that the restore self-test follows, checked
// against the storage's own range before the comparison with the sources runs.
//
// An image is CRC-checked and its relocations verified before it is restored, so its
// pointers are sound; a memory-map dump carries no checksum and is only checked for a
// sound region header when it is mapped (the module uses dumps unchecked: they are local
// files made by `mkdump` and installed by rename). The `test` command is where a dump of
// unknown history is examined, so there every record, text and list that the self-test
// reads is first found to lie inside the storage, every list to end, and every compiled
// detection that it runs to be exactly what its stored text compiles to: a damaged dump
// stops the test with a message instead of a crash or an endless walk.
#include <string>

#include "global_data.h"

// Returns when everything the self-test follows from root lies inside the region that
// starts at storage (its size is the region header's); otherwise ends the process with
// "[0220] Something wrong on restore pointer test: ..." naming the first record or field
// found outside, and exit status 255.
void check_restored_pointers(const void *storage, const GlobalData *root);

// The same check as a finding instead of an end of the process, for a reader of a whole
// storage of unknown history (an inspector): it also follows what the self-test does not
// read, the private false-positive lists of the rules, and requires every rule a group
// links to be one of the detector list. Empty when everything lies inside the storage;
// otherwise the first record or field found outside, in the words of [0220]
// ("detector rule 3: check_fp_list lies outside the storage").
std::string storage_pointer_fault(const void *storage, const GlobalData *root);

// The same for the two per-script files: a script list (slot 0: a map of script name ->
// 8-byte pointer to the name of its rule file) and a script rule file (slot 0: the first
// rule of its list).
std::string script_list_pointer_fault(const void *storage, const MapRecord *list);
std::string script_rules_pointer_fault(const void *storage, const Rule *first);
