// One implementation of the map logic for both families. The families differ only in where
// nodes and bucket arrays come from, so the logic is written once over a small memory
// policy; the heap policy also clears the header on deinit, the region policy does not
// (a region map is released with its region and its header stays as it was stored).
#include "str_map.h"

#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "brp_alloc.h"
#include "unaligned.h"

namespace {

constexpr uint32_t HASH_SEED = 5381;
constexpr std::size_t HASHED_BYTES = 16;  // bytes after the 16th never enter the hash
constexpr std::size_t NODE_HEADER = sizeof(MapNode);
constexpr std::size_t NEXT_OFFSET = __builtin_offsetof(MapNode, next);
constexpr std::size_t LINK_SIZE = sizeof(void *);

constexpr uint32_t hash_key(const char *key) {
  uint32_t h = HASH_SEED;
  for (std::size_t i = 0; i < HASHED_BYTES && key[i] != '\0'; ++i) {
    // The byte enters as a signed char widened to 32 bits: 0xFF XORs as 0xFFFFFFFF.
    const auto widened = static_cast<int32_t>(static_cast<signed char>(key[i]));
    h = (h * 33u) ^ static_cast<uint32_t>(widened);
  }
  return h;
}
static_assert(hash_key("") == 0x1505);
static_assert(hash_key("a") == 0x0002B5C4);
static_assert(hash_key("fopen") == 0x0A341A17);
static_assert(hash_key("\xff") == 0xFFFD4A5A);
static_assert(hash_key("abcdefghijklmnop") == 0xAD091015);
static_assert(hash_key("abcdefghijklmnopqrstuvwxyz") == 0xAD091015);

// Key room: length + 1 rounded up to a multiple of 8, so the value starts 8-aligned
// relative to the node (the node itself may be anywhere).
constexpr std::size_t key_room(std::size_t key_length) { return (key_length + 1 + 7) & ~std::size_t{7}; }
static_assert(key_room(5) == 8);    // "fopen": value at offset 32
static_assert(key_room(7) == 8);    // "include": value at offset 32
static_assert(key_room(10) == 16);  // "shell_exec": value at offset 40

unsigned char *node_bytes(const MapNode *n) { return reinterpret_cast<unsigned char *>(const_cast<MapNode *>(n)); }
unsigned char *next_link(const MapNode *n) { return node_bytes(n) + NEXT_OFFSET; }
char *key_of(const MapNode *n) { return reinterpret_cast<char *>(node_bytes(n) + NODE_HEADER); }

MapNode *load_link(const unsigned char *link) { return vesk::load<MapNode *>(link); }
void store_link(unsigned char *link, MapNode *n) { vesk::store<MapNode *>(link, n); }

bool has_buckets(const MapRecord *m) { return m->bucket_count != 0 && m->buckets != nullptr; }

struct HeapMemory {
  static constexpr bool clears_header_on_deinit = true;
  void *allocate(uint64_t n) const { return std::malloc(n); }
  void *reallocate(void *p, uint64_t n) const { return std::realloc(p, n); }
  void release(void *p) const { std::free(p); }
};

struct RegionMemory {
  static constexpr bool clears_header_on_deinit = false;
  void *region;
  void *allocate(uint64_t n) const { return brp_malloc(region, n); }
  void *reallocate(void *p, uint64_t n) const { return brp_realloc(region, p, n); }
  void release(void *p) const { brp_free(region, p); }
};

uint32_t bucket_of(const MapRecord *m, uint32_t hash) { return hash & (m->bucket_count - 1); }

unsigned char *find_link(const MapRecord *m, const char *key) {
  if (!has_buckets(m)) return nullptr;
  const uint32_t h = hash_key(key);
  unsigned char *link = m->buckets + std::size_t{bucket_of(m, h)} * LINK_SIZE;
  for (MapNode *n = load_link(link); n != nullptr; link = next_link(n), n = load_link(link)) {
    if (n->hash == h && std::strcmp(key_of(n), key) == 0) return link;
  }
  return nullptr;
}

MapNode *lookup(const MapRecord *m, const char *key) {
  const unsigned char *link = find_link(m, key);
  return link ? load_link(link) : nullptr;
}

template <class Memory>
MapNode *new_node(const Memory &mem, const char *key, const void *value, int32_t value_size) {
  if (value_size < 0) return nullptr;
  const std::size_t key_length = std::strlen(key);
  const std::size_t room = key_room(key_length);
  const uint64_t total = NODE_HEADER + room + static_cast<uint64_t>(value_size);
  auto *n = static_cast<MapNode *>(mem.allocate(total));
  if (n == nullptr) return nullptr;
  unsigned char *bytes = node_bytes(n);
  // Padding after the key is zeroed so two builds of the same input store the same bytes.
  std::memset(bytes, 0, NODE_HEADER + room);
  std::memcpy(bytes + NODE_HEADER, key, key_length + 1);
  n->hash = hash_key(key);
  n->value = bytes + NODE_HEADER + room;
  n->next = nullptr;
  if (value_size > 0) {
    unsigned char *dst = bytes + NODE_HEADER + room;
    if (value != nullptr)
      std::memcpy(dst, value, static_cast<std::size_t>(value_size));
    else
      std::memset(dst, 0, static_cast<std::size_t>(value_size));
  }
  return n;
}

void add_node(MapRecord *m, MapNode *n) {
  unsigned char *head = m->buckets + std::size_t{bucket_of(m, n->hash)} * LINK_SIZE;
  n->next = load_link(head);
  store_link(head, n);
}

template <class Memory>
int resize(const Memory &mem, MapRecord *m, uint32_t new_count) {
  // Gather from the last bucket down, each chain from its head, pushing to the front: the
  // re-linking below then keeps every chain newest first.
  MapNode *gathered = nullptr;
  if (m->buckets != nullptr) {
    for (uint32_t i = m->bucket_count; i-- > 0;) {
      MapNode *n = vesk::load_ptr<MapNode>(m->buckets, i);
      while (n != nullptr) {
        MapNode *next = n->next;
        n->next = gathered;
        gathered = n;
        n = next;
      }
    }
  }
  int result = -1;
  void *grown = mem.reallocate(m->buckets, uint64_t{new_count} * LINK_SIZE);
  if (grown != nullptr) {
    m->buckets = static_cast<unsigned char *>(grown);
    m->bucket_count = new_count;
    result = 0;
  }
  // Success or not, every node goes back into the (new or old) array.
  if (m->buckets != nullptr) {
    std::memset(m->buckets, 0, std::size_t{m->bucket_count} * LINK_SIZE);
    while (gathered != nullptr) {
      MapNode *next = gathered->next;
      add_node(m, gathered);
      gathered = next;
    }
  }
  return result;
}

template <class Memory>
int insert_new(const Memory &mem, MapRecord *m, MapNode *n) {
  if (m->node_count >= m->bucket_count) {
    const uint32_t grown = m->bucket_count ? m->bucket_count * 2 : 1;
    if (resize(mem, m, grown) != 0) {
      mem.release(n);
      return -1;
    }
  }
  assert(m->node_count < m->bucket_count && (m->bucket_count & (m->bucket_count - 1)) == 0 &&
         "a map grows by doubling before it holds more nodes than buckets");
  add_node(m, n);
  m->node_count = m->node_count + 1;
  return 0;
}

template <class Memory>
int set(const Memory &mem, MapRecord *m, const char *key, const void *value, int32_t value_size) {
  if (value_size < 0) return -1;
  if (MapNode *present = lookup(m, key)) {
    // In place: the caller guarantees the value is not longer than the first one stored.
    if (value_size > 0 && value != nullptr) std::memcpy(present->value, value, static_cast<std::size_t>(value_size));
    return 0;
  }
  MapNode *n = new_node(mem, key, value, value_size);
  if (n == nullptr) return -1;
  return insert_new(mem, m, n);
}

template <class Memory>
void remove(const Memory &mem, MapRecord *m, const char *key) {
  unsigned char *link = find_link(m, key);
  if (link == nullptr) return;
  MapNode *n = load_link(link);
  store_link(link, n->next);
  mem.release(n);
  m->node_count = m->node_count - 1;
}

template <class Memory>
void deinit(const Memory &mem, MapRecord *m) {
  if (m->buckets != nullptr) {
    for (uint32_t i = m->bucket_count; i-- > 0;) {
      MapNode *n = vesk::load_ptr<MapNode>(m->buckets, i);
      while (n != nullptr) {
        MapNode *next = n->next;
        mem.release(n);
        n = next;
      }
    }
  }
  mem.release(m->buckets);
  if constexpr (Memory::clears_header_on_deinit) {
    m->buckets = nullptr;
    m->bucket_count = 0;
    m->node_count = 0;
  }
}

MapIter fresh_iter() { return MapIter{0xFFFFFFFFu, nullptr}; }

const char *next_key(const MapRecord *m, MapIter *it) {
  if (it->node != nullptr && it->node->next != nullptr) {
    it->node = it->node->next;
    return key_of(it->node);
  }
  if (m->buckets == nullptr) {
    it->node = nullptr;
    return nullptr;
  }
  for (;;) {
    it->bucket_index = it->bucket_index + 1;  // 0xFFFFFFFF wraps to bucket 0
    if (it->bucket_index >= m->bucket_count) {
      it->node = nullptr;
      return nullptr;
    }
    MapNode *head = vesk::load_ptr<MapNode>(m->buckets, it->bucket_index);
    if (head != nullptr) {
      it->node = head;
      return key_of(head);
    }
  }
}

}  // namespace

uint32_t map_hash(const char *key) { return hash_key(key); }
uint32_t brp_map_hash(const char *key) { return hash_key(key); }

const char *map_node_key(const MapNode *node) { return key_of(node); }

// Heap family.
void *map_get_(const MapRecord *m, const char *key) {
  MapNode *n = lookup(m, key);
  return n ? n->value : nullptr;
}
int map_set_(MapRecord *m, const char *key, const void *value, int32_t value_size) {
  return set(HeapMemory{}, m, key, value, value_size);
}
void map_remove_(MapRecord *m, const char *key) { remove(HeapMemory{}, m, key); }
void map_deinit_(MapRecord *m) { deinit(HeapMemory{}, m); }
MapIter map_iter_() { return fresh_iter(); }
const char *map_next_(const MapRecord *m, MapIter *iter) { return next_key(m, iter); }
void *map_value_(const MapIter *iter) { return iter->node ? iter->node->value : nullptr; }

int map_increment_int_(MapRecord *m, const char *key, int32_t value_size) {
  if (MapNode *present = lookup(m, key)) {
    // Wraps like the stored 32-bit counter it is, instead of overflowing a signed int.
    const auto count = vesk::load<uint32_t>(present->value);
    vesk::store<uint32_t>(present->value, count + 1u);
    return 0;
  }
  // The count is a 32-bit integer: a smaller value would be written past its node later.
  if (value_size < static_cast<int32_t>(sizeof(int32_t))) return -1;
  const HeapMemory mem;
  MapNode *n = new_node(mem, key, nullptr, value_size);
  if (n == nullptr) return -1;
  vesk::store<int32_t>(n->value, 1);
  return insert_new(mem, m, n);
}

// Region family.
void *brp_map_get_(void *, const MapRecord *m, const char *key) { return map_get_(m, key); }
int brp_map_set_(void *region, MapRecord *m, const char *key, const void *value, int32_t value_size) {
  return set(RegionMemory{region}, m, key, value, value_size);
}
void brp_map_remove_(void *region, MapRecord *m, const char *key) { remove(RegionMemory{region}, m, key); }
void brp_map_deinit_(void *region, MapRecord *m) { deinit(RegionMemory{region}, m); }
MapIter brp_map_iter_() { return fresh_iter(); }
const char *brp_map_next_(void *, const MapRecord *m, MapIter *iter) { return next_key(m, iter); }

// Steps.
MapNode *map_newnode(const char *key, const void *value, int32_t value_size) {
  return new_node(HeapMemory{}, key, value, value_size);
}
uint32_t map_bucketidx(const MapRecord *m, uint32_t hash) { return bucket_of(m, hash); }
void map_addnode(MapRecord *m, MapNode *node) { add_node(m, node); }
int map_resize(MapRecord *m, uint32_t bucket_count) { return resize(HeapMemory{}, m, bucket_count); }
unsigned char *map_getref(const MapRecord *m, const char *key) { return find_link(m, key); }

MapNode *brp_map_newnode(void *region, const char *key, const void *value, int32_t value_size) {
  return new_node(RegionMemory{region}, key, value, value_size);
}
uint32_t brp_map_bucketidx(void *, const MapRecord *m, uint32_t hash) { return bucket_of(m, hash); }
void brp_map_addnode(void *, MapRecord *m, MapNode *node) { add_node(m, node); }
int brp_map_resize(void *region, MapRecord *m, uint32_t bucket_count) {
  return resize(RegionMemory{region}, m, bucket_count);
}
unsigned char *brp_map_getref(void *, const MapRecord *m, const char *key) { return find_link(m, key); }
