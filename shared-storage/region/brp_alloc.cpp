// The region allocator. Chunks form an implicit list: each 11-byte header is followed by
// its payload and then the next header, without alignment or footer, so a region is a plain
// byte string that two builds fill identically when they make the same requests. Allocation
// is next fit from a cursor, merging free followers only when a chunk is too small. Every
// walk stops at the first header that would not fit in the region or carries no sign,
// instead of trusting the sizes it reads.
#include "brp_alloc.h"

#include <cassert>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ---------------------------------------------------------------------------------------
// Hooks. The allocator is single-threaded; lock/unlock mark where a lock would be taken
// and do nothing. Every public entry point takes them exactly once: the public functions
// never call one another, they share the unhooked helpers below. Debug builds check that
// no public call runs inside another one.
// ---------------------------------------------------------------------------------------
#ifndef NDEBUG
int hook_depth = 0;
#endif

void lock(void * /*region*/) {
#ifndef NDEBUG
  if (hook_depth++ != 0) {
    std::fputs("region allocator hooks taken twice in one call\n", stderr);
    std::abort();
  }
#endif
}

void unlock(void * /*region*/) {
#ifndef NDEBUG
  --hook_depth;
#endif
}

struct HookScope {
  void *region;
  explicit HookScope(const void *r) : region(const_cast<void *>(r)) { lock(region); }
  ~HookScope() { unlock(region); }
  HookScope(const HookScope &) = delete;
  HookScope &operator=(const HookScope &) = delete;
};

// ---------------------------------------------------------------------------------------
// Raw access. Chunk headers sit at any byte address; BrpRegion and BrpChunk are packed, so
// their members are read and written without alignment assumptions.
// ---------------------------------------------------------------------------------------
constexpr uint64_t FIRST_CHUNK = BRP_HEADER_SIZE;  // 56
constexpr uint64_t HDR = BRP_CHUNK_HEADER_SIZE;    // 11
constexpr uint64_t SMALLEST_REGION = BRP_FIRST_PAYLOAD + 1;

inline BrpRegion *head(void *region) { return static_cast<BrpRegion *>(region); }
inline const BrpRegion *head(const void *region) { return static_cast<const BrpRegion *>(region); }
inline unsigned char *bytes(void *region) { return static_cast<unsigned char *>(region); }
inline BrpChunk *chunk(void *region, uint64_t off) { return reinterpret_cast<BrpChunk *>(bytes(region) + off); }

inline bool signed_at(const void *region, uint64_t off) {
  const auto *p = static_cast<const unsigned char *>(region) + off;
  return p[0] == 'B' && p[1] == 'R';
}

inline void write_chunk(void *region, uint64_t off, uint64_t size, unsigned char status) {
  BrpChunk *c = chunk(region, off);
  c->sign[0] = 'B';
  c->sign[1] = 'R';
  c->size = size;
  c->status = status;
}

int64_t alloc_alg_of(const void *region) {
  const BrpRegion *h = head(region);
  return h->magic == BRP_MAGIC ? static_cast<int64_t>(h->alloc_alg) : -1;
}

inline bool ready(const void *region) { return alloc_alg_of(region) == 0; }

void say(const char *message) { std::fprintf(stderr, "%s\n", message); }

// Offset of the chunk after the one at `off`, or 0 when that chunk is the last one: its end
// is outside the region, leaves no room for another header, or holds no chunk sign.
uint64_t follower(void *region, uint64_t off) {
  const uint64_t region_size = head(region)->size;
  const uint64_t size = chunk(region, off)->size;
  if (size >= region_size) return 0;
  const uint64_t next = off + HDR + size;
  if (next >= region_size || region_size - next <= HDR) return 0;
  if (!signed_at(region, next)) return 0;
  return next;
}

// The chunk after `off`, wrapping from the last chunk to the first.
inline uint64_t chunk_after(void *region, uint64_t off) {
  const uint64_t next = follower(region, off);
  return next ? next : FIRST_CHUNK;
}

inline bool has_first_chunk(void *region) {
  return head(region)->size >= SMALLEST_REGION && signed_at(region, FIRST_CHUNK);
}

// Offset of the chunk header that a stored address names, or 0 if it names none.
uint64_t header_offset_of(void *region, const void *address) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(region);
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  const uint64_t region_size = head(region)->size;
  if (a < base + FIRST_CHUNK) return 0;
  const uint64_t off = a - base;
  if (off >= region_size || region_size - off <= HDR) return 0;
  return signed_at(region, off) ? off : 0;
}

// Merges the free chunks that follow the free chunk at `p` into it, never past the last
// chunk. The absorbed headers stay behind in p's payload, so a cursor that named one of them
// is moved to p: the next search must never take an absorbed header for a chunk.
bool absorb_followers(void *region, uint64_t p) {
  BrpRegion *h = head(region);
  BrpChunk *into = chunk(region, p);
  bool merged = false;
  uint64_t current = p;
  for (;;) {
    const uint64_t q = follower(region, current);
    if (!q) break;
    const BrpChunk *next = chunk(region, q);
    if (next->status != BRP_CHUNK_FREE) break;
    into->size = into->size + next->size + HDR;
    if (h->cursor == bytes(region) + q) h->cursor = bytes(region) + p;
    current = q;
    merged = true;
  }
  return merged;
}

// Allocation of n bytes in a ready region, without hooks or checks.
void *allocate(void *region, uint64_t n) {
  BrpRegion *h = head(region);
  unsigned char *base = bytes(region);
  h->requested_total = h->requested_total + n;
  h->allocation_count = h->allocation_count + 1;
  const uint64_t region_size = h->size;
  if (region_size < SMALLEST_REGION) return nullptr;

  if (h->cursor == nullptr) {
    const uint64_t room = region_size - BRP_FIRST_PAYLOAD;
    if (n > room) return nullptr;
    write_chunk(region, FIRST_CHUNK, n, BRP_CHUNK_USED);
    const uint64_t rest = room - n;
    if (rest > HDR) {
      write_chunk(region, BRP_FIRST_PAYLOAD + n, rest - HDR, BRP_CHUNK_FREE);
      h->cursor = base + BRP_FIRST_PAYLOAD + n;
    } else {
      // Too little is left for another chunk: those bytes stay outside the chunk list.
      h->cursor = base + FIRST_CHUNK;
    }
    return base + BRP_FIRST_PAYLOAD;
  }

  uint64_t start = header_offset_of(region, h->cursor);
  if (!start) {
    if (!signed_at(region, FIRST_CHUNK)) return nullptr;
    start = FIRST_CHUNK;
  }
  uint64_t p = start;
  for (;;) {
    assert(p >= FIRST_CHUNK && region_size - p > HDR && "the search stays on headers inside the region");
    BrpChunk *c = chunk(region, p);
    if (c->status == BRP_CHUNK_FREE) {
      if (c->size < n && absorb_followers(region, p)) start = p;
      const uint64_t size = c->size;
      if (size >= n) {
        if (size - n > HDR) {
          write_chunk(region, p + HDR + n, size - n - HDR, BRP_CHUNK_FREE);
          c->size = n;
        }
        c->status = BRP_CHUNK_USED;
        assert(c->size <= region_size - p - HDR && "a chunk handed out ends inside the region");
        h->cursor = base + chunk_after(region, p);
        return base + p + HDR;
      }
    }
    p = chunk_after(region, p);
    if (p == start) return nullptr;
  }
}

// The signed 32-bit byte count of a zeroed allocation, widened with its sign.
inline uint64_t calloc_bytes(int32_t count, int32_t element_size) {
  const auto product = static_cast<int32_t>(static_cast<uint32_t>(count) * static_cast<uint32_t>(element_size));
  return static_cast<uint64_t>(static_cast<int64_t>(product));
}

void *allocate_zeroed(void *region, uint64_t n) {
  void *p = allocate(region, n);
  if (p) std::memset(p, 0, n);
  return p;
}

enum class Payload { ok, out_of_storage, garbage, freed_earlier };

// Checks a payload address handed back by a caller. Addresses whose header would lie before
// the first chunk or whose payload would start after the region's end name no chunk.
Payload check_payload(void *region, const void *payload, uint64_t *header) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(region);
  const uintptr_t a = reinterpret_cast<uintptr_t>(payload);
  if (a < base + BRP_FIRST_PAYLOAD || a - base > head(region)->size) return Payload::out_of_storage;
  const uint64_t off = a - base - HDR;
  if (!signed_at(region, off)) return Payload::garbage;
  if (chunk(region, off)->status == BRP_CHUNK_FREE) return Payload::freed_earlier;
  *header = off;
  return Payload::ok;
}

void report(Payload verdict, const void *payload) {
  switch (verdict) {
    case Payload::out_of_storage:
      std::fprintf(stderr, "%p corrupted, out of storage\n", payload);
      break;
    case Payload::garbage:
      std::fprintf(stderr, "%p is garbage\n", payload);
      break;
    case Payload::freed_earlier:
      std::fprintf(stderr, "%p is freed earlier\n", payload);
      break;
    case Payload::ok:
      break;
  }
}

// Wiping variants must not go on with a bad pointer: the caller's data may be in it.
void check_or_abort(Payload verdict, const void *payload) {
  if (verdict == Payload::ok) return;
  report(verdict, payload);
  std::abort();
}

void release_wiped(void *region, uint64_t header) {
  BrpChunk *c = chunk(region, header);
  std::memset(bytes(region) + header + HDR, 0, c->size);
  c->status = BRP_CHUNK_FREE;
}

// Lengths of copies go through the signed 32-bit byte count of a zeroed allocation; a
// length that does not fit would get a smaller chunk than the bytes copied into it.
constexpr uint64_t LONGEST_COPY = INT32_MAX;

char *copy_into(void *region, const void *source, uint64_t length, uint64_t room) {
  if (!ready(region)) {
    say("calloc was used without init of array");
    return nullptr;
  }
  if (room > LONGEST_COPY) return nullptr;
  auto *p = static_cast<char *>(allocate_zeroed(region, calloc_bytes(static_cast<int32_t>(room), 1)));
  if (p && length) std::memcpy(p, source, length);
  return p;
}

template <class Visit>
void walk_chunks(void *region, Visit visit) {
  uint64_t off = FIRST_CHUNK;
  for (;;) {
    assert(off >= FIRST_CHUNK && head(region)->size - off > HDR && "a walk stays on headers inside the region");
    visit(*chunk(region, off));
    off = follower(region, off);
    if (!off) return;
  }
}

}  // namespace

int brp_malloc_init2(void *region, uint64_t size) {
  HookScope hooks(region);
  if (size < SMALLEST_REGION) return -1;
  BrpRegion *h = head(region);
  if (h->magic == BRP_MAGIC) return 0;
  std::memset(region, 0, size);
  h->size = size;
  h->alloc_alg = 0;
  h->magic = BRP_MAGIC;
  h->cursor = nullptr;
  h->pointer_table = nullptr;
  h->requested_total = 0;
  h->allocation_count = 0;
  h->pointer_count = 0;
  return 0;
}

int brp_malloc_init_zeroed(void *region, uint64_t size) {
  HookScope hooks(region);
  if (size < SMALLEST_REGION) return -1;
  BrpRegion *h = head(region);
  if (h->magic == BRP_MAGIC) return 0;
  // Every other header field is zero already, as the whole block is.
  h->size = size;
  h->magic = BRP_MAGIC;
  return 0;
}

int brp_set_region_size(void *region, uint64_t size) {
  HookScope hooks(region);
  if (!ready(region) || !has_first_chunk(region)) return -1;
  uint64_t last = FIRST_CHUNK;
  for (uint64_t next = follower(region, last); next; next = follower(region, next)) last = next;
  BrpChunk *c = chunk(region, last);
  if (c->status != BRP_CHUNK_FREE || size <= last + HDR || size - last - HDR <= HDR) return -1;
  c->size = size - last - HDR;
  head(region)->size = size;
  return 0;
}

int brp_malloc_init3(void *region, uint64_t size, const char * /*algorithm*/) {
  // "SBRK", "sbrk" and every other name select algorithm 0, the only one there is.
  return brp_malloc_init2(region, size);
}

void *brp_malloc(void *region, uint64_t n) {
  HookScope hooks(region);
  if (!ready(region)) {
    say("malloc was used without init of array");
    return nullptr;
  }
  return allocate(region, n);
}

void *brp_calloc(void *region, int32_t count, int32_t element_size) {
  HookScope hooks(region);
  if (!ready(region)) {
    say("calloc was used without init of array");
    return nullptr;
  }
  return allocate_zeroed(region, calloc_bytes(count, element_size));
}

void *brp_realloc(void *region, void *payload, uint64_t n) {
  HookScope hooks(region);
  if (!ready(region)) {
    say("realloc was used without init of array");
    return nullptr;
  }
  if (!payload) return allocate(region, n);
  uint64_t header = 0;
  const Payload verdict = check_payload(region, payload, &header);
  if (verdict != Payload::ok) {
    report(verdict, payload);
    return nullptr;
  }
  void *moved = allocate(region, n);
  if (!moved) return nullptr;
  const uint64_t old_size = chunk(region, header)->size;
  std::memcpy(moved, payload, old_size < n ? old_size : n);
  chunk(region, header)->status = BRP_CHUNK_FREE;
  return moved;
}

void brp_free(void *region, void *payload) {
  HookScope hooks(region);
  if (!ready(region)) {
    say("free was used without init of array");
    return;
  }
  if (!payload) return;
  uint64_t header = 0;
  const Payload verdict = check_payload(region, payload, &header);
  if (verdict != Payload::ok) {
    report(verdict, payload);
    return;
  }
  chunk(region, header)->status = BRP_CHUNK_FREE;
}

void brp_free_null(void *region, void *payload) {
  HookScope hooks(region);
  if (!ready(region)) {
    say("free_null was used without init of array");
    return;
  }
  if (!payload) return;
  uint64_t header = 0;
  check_or_abort(check_payload(region, payload, &header), payload);
  release_wiped(region, header);
}

void *brp_realloc_null(void *region, void *payload, uint64_t n) {
  HookScope hooks(region);
  if (!ready(region)) {
    say("realloc_null was used without init of array");
    return nullptr;
  }
  // The new chunk is a zeroed allocation of one element of n bytes, n cut to 32 bits; the
  // copy is bounded by that same count, never by the n asked for.
  const uint64_t count = calloc_bytes(1, static_cast<int32_t>(static_cast<uint32_t>(n)));
  if (!payload) return allocate_zeroed(region, count);
  uint64_t header = 0;
  check_or_abort(check_payload(region, payload, &header), payload);
  void *moved = allocate_zeroed(region, count);
  if (!moved) return nullptr;
  const uint64_t old_size = chunk(region, header)->size;
  std::memcpy(moved, payload, old_size < count ? old_size : count);
  release_wiped(region, header);
  return moved;
}

char *brp_strdup(void *region, const char *s) {
  HookScope hooks(region);
  const uint64_t length = std::strlen(s) + 1;
  return copy_into(region, s, length, length);
}

char *brp_strndup(void *region, const char *s, uint64_t n) {
  HookScope hooks(region);
  const uint64_t length = strnlen(s, n);
  return copy_into(region, s, length, length + 1);
}

void *brp_dup(void *region, const void *source, uint64_t length) {
  HookScope hooks(region);
  return copy_into(region, source, length, length);
}

int brp_make_pointers_table(void *region, int32_t count) {
  HookScope hooks(region);
  if (!ready(region)) {
    say("brp_make_pointers_table was used without init of array");
    return 1;
  }
  BrpRegion *h = head(region);
  if (h->pointer_table) return 0;
  // A count whose byte size does not fit the 32-bit product would get a table smaller than
  // the entries it admits.
  if (count < 0 || count > INT32_MAX / 8) return 1;
  void *table = allocate_zeroed(region, calloc_bytes(count, 8));
  if (!table) return 1;
  h->pointer_table = static_cast<unsigned char *>(table);
  h->pointer_count = static_cast<uint64_t>(count);
  return 0;
}

void *brp_get_pointer_with_number(void *region, uint64_t index) {
  HookScope hooks(region);
  if (!ready(region)) {
    say("brp_get_pointer_with_number was used without init of array");
    return nullptr;
  }
  const BrpRegion *h = head(region);
  if (!h->pointer_table || index >= h->pointer_count) return nullptr;
  return vesk::load_ptr<void>(h->pointer_table, index);
}

int brp_set_pointer_to_number(void *region, uint64_t index, void *pointer) {
  HookScope hooks(region);
  if (!ready(region)) {
    say("brp_set_pointer_to_number was used without init of array");
    return 1;
  }
  const BrpRegion *h = head(region);
  if (h->pointer_table && index < h->pointer_count) vesk::store_ptr(h->pointer_table, index, pointer);
  return 0;
}

uint64_t brp_get_region_size(const void *region) {
  HookScope hooks(region);
  return ready(region) ? head(region)->size : 0;
}

bool brp_region_fits(const void *region, uint64_t length) {
  HookScope hooks(region);
  if (length < BRP_HEADER_SIZE || !ready(region)) return false;
  const BrpRegion *h = head(region);
  if (h->size != length) return false;
  // Payloads start behind the first chunk header; nothing stored points before that.
  const auto start = reinterpret_cast<uintptr_t>(region);
  const auto inside = [&](uintptr_t address, uint64_t bytes) {
    return address >= start + BRP_FIRST_PAYLOAD && address - start <= length && bytes <= length - (address - start);
  };
  const auto table = reinterpret_cast<uintptr_t>(h->pointer_table);
  if (table == 0) return true;
  if (h->pointer_count > length / sizeof(void *) || !inside(table, h->pointer_count * sizeof(void *))) return false;
  if (h->pointer_count == 0) return true;
  const auto root = reinterpret_cast<uintptr_t>(vesk::load_ptr<void>(h->pointer_table, 0));
  return root == 0 || inside(root, 1);
}

uint64_t brp_summary_allocation_size(const void *region) {
  HookScope hooks(region);
  const BrpRegion *h = head(region);
  return h->requested_total + HDR * h->allocation_count + BRP_FIRST_PAYLOAD;
}

int64_t brp_get_alloc_alg(const void *region) {
  HookScope hooks(region);
  return alloc_alg_of(region);
}

void *brp_get_next_elem(void *region) {
  HookScope hooks(region);
  if (!ready(region)) {
    say("brp_get_next_elem was used without init of array");
    return nullptr;
  }
  return head(region)->cursor;
}

uint64_t brp_get_free(void *region) {
  HookScope hooks(region);
  if (!ready(region)) {
    say("brp_get_free was used without init of array");
    return 0;
  }
  if (!has_first_chunk(region)) return 0;
  uint64_t sum = 0;
  walk_chunks(region, [&](const BrpChunk &c) {
    if (c.status == BRP_CHUNK_FREE) sum += c.size;
  });
  return sum;
}

uint64_t brp_get_inuse(void *region) {
  HookScope hooks(region);
  if (!ready(region)) {
    say("brp_get_inuse was used without init of array");
    return 0;
  }
  if (!has_first_chunk(region)) return 0;
  uint64_t sum = 0;
  walk_chunks(region, [&](const BrpChunk &c) {
    if (c.status == BRP_CHUNK_USED) sum += c.size;
  });
  return sum;
}

void *brp_get_next_region_info(void *region, void *payload, void **header) {
  HookScope hooks(region);
  auto none = [header]() -> void * {
    if (header) *header = reinterpret_cast<void *>(uintptr_t{1});
    return nullptr;
  };
  if (!ready(region)) {
    say("brp_get_next_region_info was used without init of array");
    return none();
  }
  if (!has_first_chunk(region)) return none();
  uint64_t off = FIRST_CHUNK;
  if (payload) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(region);
    const uintptr_t a = reinterpret_cast<uintptr_t>(payload);
    if (a < base + BRP_FIRST_PAYLOAD) return none();
    off = header_offset_of(region, reinterpret_cast<const void *>(a - HDR));
    if (!off) return none();
    off = chunk_after(region, off);
  }
  if (header) *header = bytes(region) + off;
  return bytes(region) + off + HDR;
}

void brp_return_allocation_picture(void *region, char *buffer, uint64_t length) {
  HookScope hooks(region);
  if (!ready(region)) {
    say("brp_return_allocation_picture was used without init of array");
    return;
  }
  if (!buffer || length == 0) return;
  if (!has_first_chunk(region)) {
    std::fputs("Incorrect data\n", stdout);
    buffer[0] = '\0';
    return;
  }
  const uint64_t most = length >= 2 ? length - 2 : 0;
  uint64_t written = 0;
  uint64_t off = FIRST_CHUNK;
  while (written < most) {
    buffer[written++] = static_cast<char>(chunk(region, off)->status);
    off = follower(region, off);
    if (!off) break;
  }
  buffer[written] = '\0';
}

void brp_return_allocation_stdout(void *region) {
  HookScope hooks(region);
  if (!ready(region)) {
    say("brp_return_allocation_stdout was used without init of array");
    return;
  }
  if (!has_first_chunk(region)) {
    std::fputs("Incorrect data\n", stdout);
    return;
  }
  int number = 0;
  uint64_t sum = 0;
  uint64_t chunks = 0;
  walk_chunks(region, [&](const BrpChunk &c) {
    const uint64_t size = c.size;
    std::printf("%d) STATUS %c SIZE %lu ST %lu DC %lu\n", ++number, c.status, static_cast<unsigned long>(size),
                static_cast<unsigned long>(BRP_HEADER_SIZE), static_cast<unsigned long>(HDR));
    sum += size;
    ++chunks;
  });
  std::printf("----> SIZE %lu DIRTY %lu\n", static_cast<unsigned long>(sum),
              static_cast<unsigned long>(BRP_HEADER_SIZE + sum + HDR * chunks));
}
