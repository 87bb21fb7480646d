#pragma once
// Rules whitelist: the reader of rules-whitelist files (versions 3 and 4), the lookup that
// tells whether a rule must not fire for the running script, and the YAML dump behind
// `rwldump`.
//
// File (little-endian): u32 API version at offset 0, then records back to back.
//   Version 3, 4,228 bytes a record: 4 bytes the reader ignores, a 4,096-byte name
//     (zero-terminated; empty = all scripts), 32 u32 rule ids (0 = empty slot).
//     The file size must be exactly 4 + n * 4,228.
//   Version 4, variable size: u16 name length L, L name bytes (a zero-terminated string
//     inside them, bytes after the terminator ignored; no terminator = all L bytes),
//     u8 count N, N u32 rule ids at whatever alignment they fall on.
//
// State (one instance per process, single thread, no locks):
//   - the whitelist buffer: the whole last file, kept where it was read. It starts as a
//     static area of VESK_WL_STATIC_CAPACITY bytes; a file at least as large as the
//     current capacity gets a heap buffer of exactly its size instead. It always starts on
//     a multiple of 16.
//   - the API version of the last file read (3 before any file is read); lookups interpret
//     every entry by it.
//   - the global entry (first nameless record with a non-zero id) and the current-script
//     entry (set by whoever tracks the running script).
//
// An entry is a pointer into the whitelist buffer: to the record's 32 ids for version 3,
// to the record's count byte (the ids follow it) for version 4. A whitelist map (StrMap)
// maps a record name to such a pointer, stored as an 8-byte value that may sit at any
// address (read it with vesk::load<const unsigned char *> or vesk_wl_map_entry). After a
// read, the ids of every record with a non-zero id are sorted in place, largest first.
//
// Lifetime: the map values and both entries stay valid until the next file is read into
// the buffer or vesk_free_wl_buffer() gives a heap buffer back. Release a map with
// vesk_free_rules_whitelist() before reading the next file into it, and refresh the
// current-script entry after every read: until then it is not read (the lookups and
// vesk_get_cur_script_wl_entry() take it as null).
//
// The functions have C linkage so that the module's C interface can declare them as they
// are.
#include <cstddef>
#include <cstdint>

#include "map_record.h"

constexpr std::size_t VESK_WL_STATIC_CAPACITY = 100000;
constexpr std::size_t VESK_WL_BUFFER_ALIGNMENT = 16;
constexpr uint32_t VESK_WL_DEFAULT_API_VERSION = 3;

constexpr std::size_t VESK_WL_HEADER_SIZE = 4;
constexpr std::size_t VESK_WL_V3_RECORD_SIZE = 4228;
constexpr std::size_t VESK_WL_V3_NAME_OFFSET = 4;
constexpr std::size_t VESK_WL_V3_NAME_SIZE = 4096;
constexpr std::size_t VESK_WL_V3_IDS_OFFSET = 4100;
constexpr std::size_t VESK_WL_V3_ID_COUNT = 32;
static_assert(VESK_WL_V3_NAME_OFFSET + VESK_WL_V3_NAME_SIZE == VESK_WL_V3_IDS_OFFSET);
static_assert(VESK_WL_V3_IDS_OFFSET + VESK_WL_V3_ID_COUNT * sizeof(uint32_t) == VESK_WL_V3_RECORD_SIZE);

constexpr std::size_t VESK_WL_V4_LENGTH_SIZE = 2;  // u16 name length
constexpr std::size_t VESK_WL_V4_COUNT_SIZE = 1;   // u8 id count
constexpr std::size_t VESK_WL_V4_MAX_IDS = 255;

extern "C" {

// Reads the file at path into the whitelist buffer and its records into map (which should
// be empty: all zero, or released with vesk_free_rules_whitelist). When fd is not negative
// the YAML dump of the file goes to that descriptor. A file that cannot be opened prints
// nothing; every other failure (unreadable status, empty or 1..3-byte file, unknown API
// version, bad version-3 size, version-4 record running past the end, no memory for a
// large file) yields an empty or partial map and at most a partial dump. The result
// carries no meaning for callers.
int vesk_read_whitelist_from_file2(StrMap *map, const char *path, int fd);

// The same without a dump; the module's entry point.
int vesk_read_whitelist_from_file(StrMap *map, const char *path);

// Parse the records of buffer (size bytes, the first 4 of them the header) into map,
// printing each record to fd when fd is not negative. The ids are sorted in place, so the
// buffer must stay writable and alive as long as the map and the entries are used. Never
// read outside [buffer, buffer + size). A null map stores nothing (the records are still
// printed and may still become the global entry). Result: the number of records read.
int vesk_parse_whitelist_data_ver3(unsigned char *buffer, uint32_t size, StrMap *map, int fd);
int vesk_parse_whitelist_data_ver4(unsigned char *buffer, uint32_t size, StrMap *map, int fd);

// Prints one record as YAML to fd (nothing when fd is negative): the quoted name and
// ": []" for an empty record, otherwise the quoted name and ":", a padding line with the
// address of ids, and one "- id" line for each of the count u32 ids at ids (any
// alignment); zero ids are left out unless print_zeros is set. Names that YAML cannot
// take as they are get double-quoted escapes; a name too long for a plain YAML key is
// written as an explicit key ("? name", then ":").
void vesk_dump_rules(int fd, int empty, const char *name, const void *ids, uint32_t count, int print_zeros);

// Comparison of the u32 ids at a and b (any alignment) for sorting and binary search:
// 1 when a < b, -1 when a > b, 0 when equal, so larger ids come first.
int vesk_wl_item_comp(const void *a, const void *b);

// 1 when rule_id is whitelisted for the running script (current-script entry, then global
// entry, interpreted by the API version of the last file read), else 0. The rule matcher
// calls this with the low 32 bits of the rule's id.
int vesk_is_file_white_listed(uint32_t rule_id);

// Clears the global entry, then empties and releases the map if a read filled it and zeroes
// its record (a map never filled is left as it is). Nothing happens for a null map. The
// buffer is kept.
void vesk_free_rules_whitelist(StrMap *map);

// Frees a heap whitelist buffer and goes back to the static area (capacity
// VESK_WL_STATIC_CAPACITY). Entries that pointed into the heap buffer are then invalid.
void vesk_free_wl_buffer(void);

// Process-wide state.
uint32_t vesk_get_wl_api_version(void);
const unsigned char *vesk_get_global_wl_entry(void);
const unsigned char *vesk_get_cur_script_wl_entry(void);
// Set by the running-script tracking to the entry of the running script's record, or null.
void vesk_set_cur_script_wl_entry(const unsigned char *entry);
// 1 while the current-script entry was set after the last change of the buffer's data;
// 0 once a file was read or a heap buffer given back since (the entry needs a new lookup).
int vesk_cur_script_wl_entry_is_current(void);
const unsigned char *vesk_get_wl_buffer(void);
std::size_t vesk_get_wl_buffer_capacity(void);

// The module's whitelist map: the attach reads its whitelist into it and releases it with
// the storage, and the running script's entry is looked up in it when no map is given. It
// is the runtime's own memory: the root record's whitelist slots stay as the storage holds
// them, since a storage may be shared by many processes and is only read.
StrMap *vesk_module_wl_map(void);

// Looks name up in map, stores the value pointer (or null) in map->found as every lookup
// does, and returns the entry the value holds, or null when name is absent or map is null.
const unsigned char *vesk_wl_map_entry(StrMap *map, const char *name);

}  // extern "C"
