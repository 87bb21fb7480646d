#pragma once
// Region allocator: a next-fit allocator over an implicit chunk list inside one
// caller-supplied block. Everything a storage holds lives in one region, so the block can
// be written out, compared with a second build and relocated as a whole.
#include <cstdint>

#include "unaligned.h"

constexpr uint32_t BRP_MAGIC = 12345;
constexpr uint64_t BRP_HEADER_SIZE = 56;
constexpr uint64_t BRP_CHUNK_HEADER_SIZE = 11;
constexpr uint64_t BRP_FIRST_PAYLOAD = BRP_HEADER_SIZE + BRP_CHUNK_HEADER_SIZE;  // 67
constexpr unsigned char BRP_CHUNK_USED = 'U';
constexpr unsigned char BRP_CHUNK_FREE = 'F';

// Region header at offset 0 of the block (stored in images and dumps).
struct VESK_PACKED BrpRegion {
  uint32_t alloc_alg;
  uint32_t magic;
  uint64_t size;
  unsigned char *cursor;
  unsigned char *pointer_table;
  uint64_t requested_total;
  uint64_t allocation_count;
  uint64_t pointer_count;
};
static_assert(sizeof(BrpRegion) == 56);
static_assert(__builtin_offsetof(BrpRegion, alloc_alg) == 0);
static_assert(__builtin_offsetof(BrpRegion, magic) == 4);
static_assert(__builtin_offsetof(BrpRegion, size) == 8);
static_assert(__builtin_offsetof(BrpRegion, cursor) == 16);
static_assert(__builtin_offsetof(BrpRegion, pointer_table) == 24);
static_assert(__builtin_offsetof(BrpRegion, requested_total) == 32);
static_assert(__builtin_offsetof(BrpRegion, allocation_count) == 40);
static_assert(__builtin_offsetof(BrpRegion, pointer_count) == 48);

// Chunk header, immediately followed by its payload.
struct VESK_PACKED BrpChunk {
  unsigned char sign[2];  // 'B', 'R'
  uint64_t size;
  unsigned char status;  // 'U' or 'F'
};
static_assert(sizeof(BrpChunk) == 11);
static_assert(__builtin_offsetof(BrpChunk, size) == 2);
static_assert(__builtin_offsetof(BrpChunk, status) == 10);

// A call below that needs an initialised region and is given a block without one says so on
// standard error ("... was used without init of array") and fails as its line says.

// An empty region over size bytes, zeroed: 0, or -1 below 68; a region already there stays.
int brp_malloc_init2(void *region, uint64_t size);
// brp_malloc_init2: every algorithm name selects the only algorithm there is.
int brp_malloc_init3(void *region, uint64_t size, const char *algorithm);
// As brp_malloc_init2 for a block known to hold only zero bytes (fresh pages): only the
// header is written, so that no page of the block is touched before it is used.
int brp_malloc_init_zeroed(void *region, uint64_t size);

// Gives a region built in a larger (or smaller) block the size it would have had, had it
// been initialised with `size` and the same requests made in it: the header's size and the
// size of the last chunk, which must be free, change; nothing else does. The caller vouches
// that no request failed and that the block holds `size` bytes, zero beyond what the
// region used. The result holds for a size of at least brp_summary_allocation_size plus
// 12 bytes, since no request then depends on the room behind the last chunk. Returns 0, or
// -1 (nothing changed) when the region is not initialised, its last chunk is in use, or the
// size leaves no more than 11 bytes behind the last chunk's header.
int brp_set_region_size(void *region, uint64_t size);

// A chunk of n bytes (0 allowed), the next fit from the cursor; null when none is free.
void *brp_malloc(void *region, uint64_t n);
// Zeroed count * element_size bytes, the product cut to signed 32 bits (negative: null).
void *brp_calloc(void *region, int32_t count, int32_t element_size);
// payload moved to a new chunk of n bytes (null: brp_malloc); null, old chunk kept, when
// there is no room or payload names no chunk in use (said on standard error).
void *brp_realloc(void *region, void *payload, uint64_t n);
// Frees payload's chunk (null: nothing); a payload naming no chunk in use is reported only.
void brp_free(void *region, void *payload);
// brp_free that also zeroes the payload; a payload that names no chunk in use aborts.
void brp_free_null(void *region, void *payload);
// brp_realloc into a zeroed chunk (n cut to signed 32 bits), wiping the old one; null, the
// old chunk kept, when there is no room; a payload naming no chunk in use aborts.
void *brp_realloc_null(void *region, void *payload, uint64_t n);
// A terminated region copy of s; null when there is no room or it is longer than INT32_MAX.
char *brp_strdup(void *region, const char *s);
// A terminated region copy of at most n bytes of s; null as brp_strdup.
char *brp_strndup(void *region, const char *s, uint64_t n);
// A region copy of length bytes of source (0 allowed); null as brp_strdup.
void *brp_dup(void *region, const void *source, uint64_t length);

// A zeroed root table of count entries: 0, also when one exists (it stays); 1 for a count
// below 0 or above INT32_MAX / 8, or when there is no room.
int brp_make_pointers_table(void *region, int32_t count);
// Entry index of the root table; null when there is no table or index lies past it.
void *brp_get_pointer_with_number(void *region, uint64_t index);
// Sets entry index of the root table: 0 (without a table, or past it, nothing changes).
int brp_set_pointer_to_number(void *region, uint64_t index, void *pointer);

// The region's size, or 0 when the block is no initialised region (nothing is said).
uint64_t brp_get_region_size(const void *region);
// Whether the length bytes at region begin with a header that may be followed: an
// initialised region of exactly length bytes whose root pointer table, when it has one,
// and the table's entry 0, when set, lie inside it. Constant time; it reads the header and
// entry 0 only. A region mapped from a file is checked so before any use (a changed size or
// a moved address fails here), the records behind entry 0 are the reader's to check.
bool brp_region_fits(const void *region, uint64_t length);
// The room the requests so far need (bytes, chunk headers, region header), failed ones too.
uint64_t brp_summary_allocation_size(const void *region);
// The region's algorithm (0), or -1 when the block carries no region magic.
int64_t brp_get_alloc_alg(const void *region);

// Introspection, for diagnostics only.
// The cursor, where the next search starts; null before the first request.
void *brp_get_next_elem(void *region);
// The payload bytes of the free chunks; 0 when there is no chunk.
uint64_t brp_get_free(void *region);
// The payload bytes of the chunks in use; 0 when there is no chunk.
uint64_t brp_get_inuse(void *region);
// Iterates chunks: given null yields the first payload and stores its header in *header;
// given a payload yields the next one (wrapping). No valid chunk: null, *header = (void*)1.
void *brp_get_next_region_info(void *region, void *payload, void **header);
// The chunks' status letters in order, at most length - 2, terminated, into buffer; with no
// chunk an empty text, and "Incorrect data" on standard output.
void brp_return_allocation_picture(void *region, char *buffer, uint64_t length);
// One line per chunk and a total on standard output; "Incorrect data" when there is none.
void brp_return_allocation_stdout(void *region);
