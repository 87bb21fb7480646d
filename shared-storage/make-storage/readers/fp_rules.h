#pragma once
// False-positive rules: the "fp_rule" records of the rules file.
//
// make_fp_list builds the root record's false-positive index (distinct file names in a
// reverse-ordered set, and per name a list of compiled pattern records, latest first) and
// leaves the process-wide false-positive source list for the detector reader, which resolves
// the ids of a rule's "check_fp_list" against it. In check mode the same reader verifies a
// restored index against the file and runs each record's "check_right" / "check_wrong"
// samples. Every failure ends the process with its numbered message.
#include <cstdint>

#include "rule_patterns.h"

// Number of "fp_rule" record keys in the file (messages 0086 / 0087).
int32_t make_fp_list_count(const char *path);

// mode 0: sets list_count to the record count, initialises files (capacity list_count) and
// a zeroed lists array in region, inserts every distinct "filename" value, then one compiled
// record per "detection" in region. mode 1: compare the file with a restored index (region
// unused). Mode 0 starts the source list afresh; both modes add one source-list entry per
// "fp_rule" record, in file order (mode 1 behind what is there). One scan of the file.
// Returns 0 (messages 0091 - 0110).
int make_fp_list(const char *path, FpIndex *index, void *region, int mode);

// The source list alone, as mode 0 leaves it, without an index or a region: for a build
// that resolves "check_fp_list" ids but stores no false-positive index (mksbins). It is
// read for the detector reader, so a file that does not open gives that reader's messages
// (0009 / 0010); every other failure is make_fp_list's.
void make_fp_source_list(const char *path);

// One entry of the false-positive source list (heap, file order, never stored).
struct FpSource {
  char *filename;   // the record's last "filename" value, or null
  int32_t fp_id;    // its "fp_id", read as a plain integer
  char *detection;  // the record's last "detection" value, or null
  FpSource *next;
};
static_assert(sizeof(FpSource) == 32);

// First entry of the source list, or null while it is empty.
const FpSource *vesk_fp_source_first();
// The first entry whose fp_id is id, or null; constant time (an index of the first entry
// of every id, made once after the list changed).
const FpSource *vesk_fp_source_find(int32_t id);
// Empties the list (each build does so before it reads its file).
void vesk_fp_source_reset();
