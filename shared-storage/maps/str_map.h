#pragma once
// String-keyed hash maps. StrMap takes its memory from the heap, BrpMap from a region;
// both share one record, one node layout, one hash and one growth rule, so the read
// operations of StrMap work on any stored BrpMap (also one restored at another address).
//
// An all-zero MapRecord is an empty map; there is no initialisation call. Every pointer a
// map stores (bucket array, chain links, value pointers) may sit at an odd address.
#include <cstdint>

#include "map_record.h"

uint32_t map_hash(const char *key);
uint32_t brp_map_hash(const char *key);

// Heap family.
void *map_get_(const MapRecord *m, const char *key);
// 0, or -1 when memory runs out or value_size is negative (the map keeps its nodes).
int map_set_(MapRecord *m, const char *key, const void *value, int32_t value_size);
void map_remove_(MapRecord *m, const char *key);
void map_deinit_(MapRecord *m);
MapIter map_iter_();
const char *map_next_(const MapRecord *m, MapIter *iter);
void *map_value_(const MapIter *iter);
// Counts key: +1 on the signed 32-bit value of a present key, else inserts it with 1.
// value_size is the number of bytes stored for a new key and must be at least 4.
int map_increment_int_(MapRecord *m, const char *key, int32_t value_size);

// Region family: region first, as every brp_ operation.
void *brp_map_get_(void *region, const MapRecord *m, const char *key);
int brp_map_set_(void *region, MapRecord *m, const char *key, const void *value, int32_t value_size);
void brp_map_remove_(void *region, MapRecord *m, const char *key);
void brp_map_deinit_(void *region, MapRecord *m);
MapIter brp_map_iter_();
const char *brp_map_next_(void *region, const MapRecord *m, MapIter *iter);

// The steps the operations above are made of, one set per family. A "link" is the address
// of a stored node pointer (a bucket slot or a node's next field); it may be unaligned, so
// it is handed out as a byte address and read with vesk::load<MapNode *>.
MapNode *map_newnode(const char *key, const void *value, int32_t value_size);
uint32_t map_bucketidx(const MapRecord *m, uint32_t hash);
void map_addnode(MapRecord *m, MapNode *node);
int map_resize(MapRecord *m, uint32_t bucket_count);
unsigned char *map_getref(const MapRecord *m, const char *key);

MapNode *brp_map_newnode(void *region, const char *key, const void *value, int32_t value_size);
uint32_t brp_map_bucketidx(void *region, const MapRecord *m, uint32_t hash);
void brp_map_addnode(void *region, MapRecord *m, MapNode *node);
int brp_map_resize(void *region, MapRecord *m, uint32_t bucket_count);
unsigned char *brp_map_getref(void *region, const MapRecord *m, const char *key);

// Key text of a node (offset 24).
const char *map_node_key(const MapNode *node);
