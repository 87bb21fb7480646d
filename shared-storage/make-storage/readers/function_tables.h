#pragma once
// Readers of the function tables of "rules.yaml" ("preffix", "danger", "writeloggers",
// "signs") and the two old-format tables derived from the built-in dictionary.
//
// Mode 0 builds into the region; mode 1 compares the file with a restored table (the region
// is then unused and may be null) and returns 1 at the first difference. Every other
// failure ends the process with the reader's numbered message.
#include <cstdint>

#include "map_record.h"

// Function name -> code: the prefix key, then "s", then the flag digit "0".
int make_transformators(const char *path, MapRecord *map, void *region, int32_t mode);
// Turns index 1 of the code of every listed function into "d".
int make_danger(const char *path, MapRecord *map, void *region, int32_t mode);
// Function name -> 4-byte integer 1.
int make_writeloggers(const char *path, MapRecord *map, void *region, int32_t mode);
// The first value of "signs" as a signed 64-bit number; signs_slot may sit at any address.
int make_signs(const char *path, void *signs_slot, void *region, int32_t mode);

// old_format: dictionary name -> 4-byte id; old_convert: one prefix character -> the first
// function with that prefix that iteration of transformators meets. Build only.
void make_old_format(MapRecord *old_format, MapRecord *old_convert, MapRecord *transformators, void *region);
