#pragma once
// String-keyed hash maps. StrMap takes its memory from the heap, BrpMap from a region;
// both share one record, one node layout, one hash and one growth rule, so the read
// operations of StrMap work on any stored BrpMap (also one restored at another address).
//
// An all-zero MapRecord is an empty map; there is no initialisation call. Every pointer a
// map stores (bucket array, chain links, value pointers) may sit at an odd address.
#include <cstdint>

#include "map_record.h"

// The hash a node stores for key (only its first 16 bytes count); both names give it.
uint32_t map_hash(const char *key);
uint32_t brp_map_hash(const char *key);

// Heap family.
// The value of key, or null when key is absent.
void *map_get_(const MapRecord *m, const char *key);
// 0, or -1 when memory runs out or value_size is negative (the map keeps its nodes).
int map_set_(MapRecord *m, const char *key, const void *value, int32_t value_size);
// Unlinks and frees key's node; an absent key changes nothing.
void map_remove_(MapRecord *m, const char *key);
// Frees every node and the bucket array, and leaves an empty map.
void map_deinit_(MapRecord *m);
// An iterator before the first key.
MapIter map_iter_();
// The next key, bucket by bucket and each chain newest first; null after the last.
const char *map_next_(const MapRecord *m, MapIter *iter);
// The value of the iterator's key, or null when it stands on none.
void *map_value_(const MapIter *iter);
// Counts key: +1 on the signed 32-bit value of a present key, else inserts it with 1.
// value_size is the number of bytes stored for a new key and must be at least 4.
int map_increment_int_(MapRecord *m, const char *key, int32_t value_size);

// Region family: region first, as every brp_ operation. Each does what its heap namesake
// does, with nodes and buckets taken from region; deinit leaves the map's record as it was.
void *brp_map_get_(void *region, const MapRecord *m, const char *key);
int brp_map_set_(void *region, MapRecord *m, const char *key, const void *value, int32_t value_size);
void brp_map_remove_(void *region, MapRecord *m, const char *key);
void brp_map_deinit_(void *region, MapRecord *m);
MapIter brp_map_iter_();
const char *brp_map_next_(void *region, const MapRecord *m, MapIter *iter);

// The steps the operations above are made of, one set per family. A "link" is the address
// of a stored node pointer (a bucket slot or a node's next field); it may be unaligned, so
// it is handed out as a byte address and read with vesk::load<MapNode *>.

// An unlinked node of key and value_size bytes of value (zeros for a null value); null when
// memory runs out or value_size is negative.
MapNode *map_newnode(const char *key, const void *value, int32_t value_size);
// The bucket of hash: its low bits (m has buckets; their count is a power of two).
uint32_t map_bucketidx(const MapRecord *m, uint32_t hash);
// Links node at the front of its bucket's chain (m has buckets; node_count is not raised).
void map_addnode(MapRecord *m, MapNode *node);
// Every node re-linked into bucket_count buckets: 0, or -1 when memory runs out (the old
// buckets then keep them all).
int map_resize(MapRecord *m, uint32_t bucket_count);
// The link that holds key's node, or null when key is absent.
unsigned char *map_getref(const MapRecord *m, const char *key);

// The same steps with nodes and buckets taken from region.
MapNode *brp_map_newnode(void *region, const char *key, const void *value, int32_t value_size);
uint32_t brp_map_bucketidx(void *region, const MapRecord *m, uint32_t hash);
void brp_map_addnode(void *region, MapRecord *m, MapNode *node);
int brp_map_resize(void *region, MapRecord *m, uint32_t bucket_count);
unsigned char *brp_map_getref(void *region, const MapRecord *m, const char *key);

// Key text of a node (offset 24).
const char *map_node_key(const MapNode *node);
