#pragma once
// String-keyed hash maps. StrMap takes its memory from the heap, BrpMap from a region;
// both share one record, one node layout, one hash and one growth rule, so the read
// operations of StrMap work on any stored BrpMap (also one restored at another address).
#include <cstdint>

#include "map_record.h"

uint32_t map_hash(const char *key);
uint32_t brp_map_hash(const char *key);

// Heap family.
void *map_get_(const MapRecord *m, const char *key);
int map_set_(MapRecord *m, const char *key, const void *value, int32_t value_size);
void map_remove_(MapRecord *m, const char *key);
void map_deinit_(MapRecord *m);
MapIter map_iter_();
const char *map_next_(const MapRecord *m, MapIter *iter);
void *map_value_(const MapIter *iter);
int map_increment_int_(MapRecord *m, const char *key, int32_t value_size);

// Region family: region first, as every brp_ operation.
void *brp_map_get_(void *region, const MapRecord *m, const char *key);
int brp_map_set_(void *region, MapRecord *m, const char *key, const void *value, int32_t value_size);
void brp_map_remove_(void *region, MapRecord *m, const char *key);
void brp_map_deinit_(void *region, MapRecord *m);
MapIter brp_map_iter_();
const char *brp_map_next_(void *region, const MapRecord *m, MapIter *iter);
