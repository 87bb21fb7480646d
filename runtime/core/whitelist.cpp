// Rules whitelist reader, lookup and dump.
//
// Whitelist files come from outside this program, so every length and count in them is
// checked against the end of the data before it is used, and names are never read past
// their own field: a name without a terminator is taken as the whole field.
//
// The ids of a version-4 record sit at any alignment, so ids are only touched through
// vesk::load / vesk::store.
#include "whitelist.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "quoted_text.h"
#include "str_map.h"
#include "unaligned.h"

namespace {

constexpr std::size_t ID_SIZE = sizeof(uint32_t);
constexpr std::size_t VALUE_SIZE = sizeof(void *);  // a map value: one pointer into the buffer

// YAML refuses an implicit (simple) key longer than this many characters, quotes included.
constexpr std::size_t MAX_IMPLICIT_KEY_CHARS = 1024;

alignas(VESK_WL_BUFFER_ALIGNMENT) unsigned char g_static_buffer[VESK_WL_STATIC_CAPACITY];
static_assert(VESK_WL_STATIC_CAPACITY % VESK_WL_BUFFER_ALIGNMENT == 0);

unsigned char *g_buffer = g_static_buffer;
std::size_t g_capacity = VESK_WL_STATIC_CAPACITY;
uint32_t g_api_version = VESK_WL_DEFAULT_API_VERSION;
unsigned char *g_global_entry = nullptr;
const unsigned char *g_cur_entry = nullptr;
// Counts the changes of the buffer's data (a file read into it, a heap buffer given back).
// The current-script entry belongs to the data it was looked up in and is not read once
// that data has changed, until the running script's entry is looked up again.
uint64_t g_data_generation = 0;
uint64_t g_cur_entry_generation = 0;
StrMap g_module_map;

bool is_heap_buffer() { return g_buffer != g_static_buffer; }

bool cur_entry_is_current() { return g_cur_entry_generation == g_data_generation; }

void return_to_static_buffer() {
  if (is_heap_buffer()) {
    std::free(g_buffer);
    ++g_data_generation;
  }
  g_buffer = g_static_buffer;
  g_capacity = VESK_WL_STATIC_CAPACITY;
}

// A heap buffer of exactly size bytes in place of the current one. On failure the reader
// falls back on the static area and reads nothing.
bool replace_buffer(std::size_t size) {
  return_to_static_buffer();
  void *p = nullptr;
  if (posix_memalign(&p, VESK_WL_BUFFER_ALIGNMENT, size) != 0 || p == nullptr) return false;
  g_buffer = static_cast<unsigned char *>(p);
  g_capacity = size;
  return true;
}

uint32_t id_at(const unsigned char *ids, std::size_t i) { return vesk::load_at<uint32_t>(ids, i * ID_SIZE); }

bool any_non_zero(const unsigned char *ids, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (id_at(ids, i) != 0) return true;
  return false;
}

// Sorts count ids in place, largest first (the order vesk_wl_item_comp defines).
void sort_ids(unsigned char *ids, std::size_t count) {
  uint32_t local[VESK_WL_V4_MAX_IDS];
  static_assert(VESK_WL_V3_ID_COUNT <= VESK_WL_V4_MAX_IDS);
  for (std::size_t i = 0; i < count; ++i) local[i] = id_at(ids, i);
  std::sort(local, local + count, std::greater<uint32_t>());
  for (std::size_t i = 0; i < count; ++i) vesk::store_at<uint32_t>(ids, i * ID_SIZE, local[i]);
}

// Binary search over count ids sorted largest first.
bool contains_id(const unsigned char *ids, std::size_t count, uint32_t id) {
  std::size_t lo = 0, hi = count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const int c = vesk_wl_item_comp(&id, ids + mid * ID_SIZE);
    if (c == 0) return true;
    if (c < 0)
      hi = mid;  // id is larger: it lies before mid
    else
      lo = mid + 1;
  }
  return false;
}

// Whether entry (in the form of the current API version) whitelists id. For the running
// script an entry without any non-zero id whitelists every rule; the global entry never
// does that (it exists only when one of its ids is non-zero).
bool entry_whitelists(const unsigned char *entry, uint32_t id, bool current_script) {
  const unsigned char *ids = nullptr;
  std::size_t count = 0;
  if (g_api_version == 3) {
    ids = entry;
    count = VESK_WL_V3_ID_COUNT;
  } else if (g_api_version == 4) {
    count = entry[0];
    if (count == 0) return false;
    ids = entry + VESK_WL_V4_COUNT_SIZE;
  } else {
    return false;
  }
  if (current_script && id_at(ids, 0) == 0) return true;
  return contains_id(ids, count, id);
}

void store_entry(StrMap *map, const std::string &name, unsigned char *entry) {
  if (map == nullptr) return;
  // Staged in the map's scratch field, as every map value is. A failed insertion leaves the
  // record out; the rest of the file is still read.
  vesk::store<unsigned char *>(map->scratch, entry);
  map_set_(map, name.c_str(), map->scratch, static_cast<int32_t>(VALUE_SIZE));
}

// One record read: the global entry, or name -> entry in the map. ids/count describe the
// record's ids; entry is what the map and the global entry keep.
void keep_record(StrMap *map, const std::string &name, unsigned char *entry, unsigned char *ids, std::size_t count) {
  const bool non_zero = any_non_zero(ids, count);
  if (non_zero) sort_ids(ids, count);
  if (name.empty() && g_global_entry == nullptr && non_zero) {
    g_global_entry = entry;
    return;
  }
  store_entry(map, name, entry);
}

// The whitelist file; closed on every early return, or explicitly for the reader's result.
struct OpenFile {
  std::FILE *f = nullptr;
  explicit OpenFile(const char *path) : f(std::fopen(path, "rb")) {}
  ~OpenFile() {
    if (f) std::fclose(f);
  }
  OpenFile(const OpenFile &) = delete;
  OpenFile &operator=(const OpenFile &) = delete;
  int close() {
    const int r = std::fclose(f);
    f = nullptr;
    return r;
  }
};

// The text of a name field: up to the first zero byte inside the field, or the whole field
// when it has none.
std::string name_in_field(const unsigned char *field, std::size_t field_size) {
  const char *text = reinterpret_cast<const char *>(field);
  return std::string(text, strnlen(text, field_size));
}

}  // namespace

extern "C" {

int vesk_wl_item_comp(const void *a, const void *b) {
  const auto x = vesk::load<uint32_t>(a);
  const auto y = vesk::load<uint32_t>(b);
  if (x < y) return 1;
  if (x > y) return -1;
  return 0;
}

void vesk_dump_rules(int fd, int empty, const char *name, const void *ids, uint32_t count, int print_zeros) {
  if (fd < 0) return;
  const std::string quoted = vesk_quoted_text(name ? std::string_view(name) : std::string_view(), QuotedStyle::yaml);
  // A key too long to stand alone is written as an explicit key: "? key", then ":".
  const bool explicit_key = vesk_utf8_chars(quoted) > MAX_IMPLICIT_KEY_CHARS;
  const char *key_start = explicit_key ? "? " : "";
  const char *key_end = explicit_key ? "\n:" : ":";
  if (empty) {
    dprintf(fd, "%s%s%s []\n", key_start, quoted.c_str(), key_end);
    return;
  }
  dprintf(fd, "%s%s%s\n", key_start, quoted.c_str(), key_end);
  if (reinterpret_cast<uintptr_t>(ids) % ID_SIZE != 0)
    dprintf(fd, "# rules bad padding warning [%p]\n", ids);
  else
    dprintf(fd, "# rules padding ok [%p]\n", ids);
  const auto *p = static_cast<const unsigned char *>(ids);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t id = id_at(p, i);
    if (id != 0 || print_zeros) dprintf(fd, "- %u\n", id);
  }
}

int vesk_parse_whitelist_data_ver3(unsigned char *buffer, uint32_t size, StrMap *map, int fd) {
  if (buffer == nullptr || size < VESK_WL_HEADER_SIZE) return 0;
  const std::size_t body = size - VESK_WL_HEADER_SIZE;
  if (body % VESK_WL_V3_RECORD_SIZE != 0) return 0;
  const std::size_t records = body / VESK_WL_V3_RECORD_SIZE;
  for (std::size_t r = 0; r < records; ++r) {
    unsigned char *record = buffer + VESK_WL_HEADER_SIZE + r * VESK_WL_V3_RECORD_SIZE;
    unsigned char *ids = record + VESK_WL_V3_IDS_OFFSET;
    const std::string name = name_in_field(record + VESK_WL_V3_NAME_OFFSET, VESK_WL_V3_NAME_SIZE);
    const bool empty = !any_non_zero(ids, VESK_WL_V3_ID_COUNT);
    vesk_dump_rules(fd, empty, name.c_str(), ids, VESK_WL_V3_ID_COUNT, 0);
    keep_record(map, name, ids, ids, VESK_WL_V3_ID_COUNT);
  }
  return static_cast<int>(records);
}

int vesk_parse_whitelist_data_ver4(unsigned char *buffer, uint32_t size, StrMap *map, int fd) {
  if (buffer == nullptr) return 0;
  // 64-bit positions: no sum of a position, a 16-bit length and 4 * 255 can wrap.
  const uint64_t end = size;
  uint64_t p = VESK_WL_HEADER_SIZE;
  int records = 0;
  for (;;) {
    if (p + VESK_WL_V4_LENGTH_SIZE >= end) break;
    const uint64_t name_length = vesk::load_at<uint16_t>(buffer, p);
    const uint64_t count_at = p + VESK_WL_V4_LENGTH_SIZE + name_length;
    if (count_at >= end) break;
    const uint64_t count = buffer[count_at];
    const uint64_t ids_at = count_at + VESK_WL_V4_COUNT_SIZE;
    // A record whose count byte is the file's last byte is not read, even with no ids.
    if (ids_at >= end) break;
    const uint64_t next = ids_at + count * ID_SIZE;
    if (next > end) break;

    unsigned char *entry = buffer + count_at;
    unsigned char *ids = buffer + ids_at;
    const std::string name = name_in_field(buffer + p + VESK_WL_V4_LENGTH_SIZE, name_length);
    vesk_dump_rules(fd, count == 0, name.c_str(), ids, static_cast<uint32_t>(count), 1);
    keep_record(map, name, entry, ids, count);
    ++records;

    p = next;
    if (p == end) break;
  }
  return records;
}

int vesk_read_whitelist_from_file2(StrMap *map, const char *path, int fd) {
  if (path == nullptr) return 0;
  OpenFile file(path);
  if (file.f == nullptr) return 0;
  ++g_data_generation;
  if (fd >= 0) dprintf(fd, "---\n");

  struct stat st;
  if (fstat(fileno(file.f), &st) != 0) return -1;  // the dump stays at its first line
  const auto size = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0);

  std::size_t got = 0;
  bool buffer_ready = true;
  if (size >= g_capacity) buffer_ready = replace_buffer(size);
  if (buffer_ready) got = std::fread(g_buffer, 1, size, file.f);

  // Only the bytes actually read are parsed (a file may shrink between its status and the
  // read). Fewer than 4 bytes hold no complete header: nothing is read from them and the
  // API version of the previous file stays, so its entries keep their meaning.
  if (got >= VESK_WL_HEADER_SIZE) {
    const auto data_size = static_cast<uint32_t>(std::min<std::size_t>(got, UINT32_MAX));
    g_api_version = vesk::load<uint32_t>(g_buffer);
    if (fd >= 0) dprintf(fd, "# API_VER: %u\n", g_api_version);
    if (g_api_version == 3)
      vesk_parse_whitelist_data_ver3(g_buffer, data_size, map, fd);
    else if (g_api_version == 4)
      vesk_parse_whitelist_data_ver4(g_buffer, data_size, map, fd);
  }

  if (fd >= 0) dprintf(fd, "...\n");
  const int closed = file.close();
  return buffer_ready ? closed : -1;
}

int vesk_read_whitelist_from_file(StrMap *map, const char *path) {
  return vesk_read_whitelist_from_file2(map, path, -1);
}

int vesk_is_file_white_listed(uint32_t rule_id) {
  if (g_cur_entry != nullptr && cur_entry_is_current() && entry_whitelists(g_cur_entry, rule_id, true)) return 1;
  if (g_global_entry != nullptr && entry_whitelists(g_global_entry, rule_id, false)) return 1;
  return 0;
}

void vesk_free_rules_whitelist(StrMap *map) {
  if (map == nullptr) return;
  // A file whose only record is the global one leaves its map empty; its global entry must
  // end with the map all the same, or it would outlive its file into the next read.
  g_global_entry = nullptr;
  if (map->buckets == nullptr && map->bucket_count == 0 && map->node_count == 0) return;
  for (;;) {
    MapIter iter = map_iter_();
    const char *key = map_next_(map, &iter);
    if (key == nullptr) break;
    // The key lives in the node that the removal frees.
    const std::string copy(key);
    map_remove_(map, copy.c_str());
  }
  map_deinit_(map);
  std::memset(static_cast<void *>(map), 0, sizeof *map);
}

void vesk_free_wl_buffer(void) { return_to_static_buffer(); }

uint32_t vesk_get_wl_api_version(void) { return g_api_version; }
const unsigned char *vesk_get_global_wl_entry(void) { return g_global_entry; }
const unsigned char *vesk_get_cur_script_wl_entry(void) { return cur_entry_is_current() ? g_cur_entry : nullptr; }
void vesk_set_cur_script_wl_entry(const unsigned char *entry) {
  g_cur_entry = entry;
  g_cur_entry_generation = g_data_generation;
}
int vesk_cur_script_wl_entry_is_current(void) { return cur_entry_is_current() ? 1 : 0; }
const unsigned char *vesk_get_wl_buffer(void) { return g_buffer; }
std::size_t vesk_get_wl_buffer_capacity(void) { return g_capacity; }

StrMap *vesk_module_wl_map(void) { return &g_module_map; }

const unsigned char *vesk_wl_map_entry(StrMap *map, const char *name) {
  if (map == nullptr || name == nullptr) return nullptr;
  void *value = map_get_(map, name);
  map->found = value;
  return value ? vesk::load<const unsigned char *>(value) : nullptr;
}

}  // extern "C"
