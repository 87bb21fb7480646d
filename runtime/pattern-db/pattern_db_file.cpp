// Version-2 pattern database: candidate choice, the read-only mapping, the structural check
// of the file, and the capped scratch space of the scans.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "install_dir.h"
#include "jit_cache.h"
#include "pattern_db.h"

namespace {

struct PdState {
  const unsigned char *base = nullptr;
  uint64_t size = 0;
  int fd = -1;
  hs_scratch_t *scratch = nullptr;
  std::size_t words = 0;
  std::unique_ptr<uint64_t[]> work;  // the working bitset of a check, W words
};
PdState g_pd;

// The most bytes one scratch space may take. hs_alloc_scratch sizes the space from what the
// database's bytecode says, and a database that asks for gigabytes would have every
// attaching process allocate them.
uint64_t g_scratch_limit = VESK_PD_SCRATCH_LIMIT_DEFAULT;
bool g_scratch_over_limit = false;  // a request of the last scratch allocation was refused

// Why the last init mapped nothing (null when it mapped a file).
const char *g_refusal = nullptr;
int refuse(const char *why) {
  g_refusal = why;
  return 0;
}

void *capped_scratch(std::size_t bytes) {
  if (bytes > g_scratch_limit) {
    g_scratch_over_limit = true;
    return nullptr;
  }
  return std::malloc(bytes);
}

// Hyperscan's scratch allocator is process-wide: the capped one is set only while this
// runtime allocates, and the library's default (malloc and free, as here) comes back after.
struct CappedScratchAllocator {
  CappedScratchAllocator() {
    g_scratch_over_limit = false;
    hs_set_scratch_allocator(capped_scratch, std::free);
  }
  ~CappedScratchAllocator() { hs_set_scratch_allocator(nullptr, nullptr); }
  CappedScratchAllocator(const CappedScratchAllocator &) = delete;
  CappedScratchAllocator &operator=(const CappedScratchAllocator &) = delete;
};

// Candidate paths set by the caller; empty means the default under the installation
// directory (resolved at each init, so a changed installation directory applies).
char g_path_a[VESK_PATH_SIZE];
char g_path_b[VESK_PATH_SIZE];

bool candidate(const char *configured, const char *relative, char *output) {
  if (configured[0] != '\0') {
    std::snprintf(output, VESK_PATH_SIZE, "%s", configured);
    return true;
  }
  return vesk_install_path(relative, output, VESK_PATH_SIZE) == 0;
}

int set_path(char *slot, const char *path) {
  if (path == nullptr) return 0;
  if (std::strlen(path) >= VESK_PATH_SIZE) return -1;
  std::snprintf(slot, VESK_PATH_SIZE, "%s", path);
  return 0;
}

// ---- database checksum -----------------------------------------------------------------
//
// CRC-32C (Castagnoli, reflected) as Hyperscan stores it: initial value 0, no final
// inversion. The processor's instruction where it has one (one pass over each database at
// init), a table otherwise.

constexpr uint32_t CASTAGNOLI = 0x82F63B78u;

struct Crc32cTable {
  uint32_t entry[256];
  constexpr Crc32cTable() : entry() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1u) ? CASTAGNOLI : 0u);
      entry[i] = c;
    }
  }
};
constexpr Crc32cTable CRC32C;

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crc32c_instruction(const unsigned char *p, std::size_t n) {
  uint64_t crc = 0;
  for (; n >= 8; p += 8, n -= 8) crc = __builtin_ia32_crc32di(crc, vesk::load<uint64_t>(p));
  auto c = static_cast<uint32_t>(crc);
  for (; n > 0; ++p, --n) c = __builtin_ia32_crc32qi(c, *p);
  return c;
}
#endif

uint32_t crc32c(const unsigned char *p, std::size_t n) {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("sse4.2")) return crc32c_instruction(p, n);
#endif
  uint32_t c = 0;
  for (std::size_t i = 0; i < n; ++i) c = CRC32C.entry[(c ^ p[i]) & 0xFFu] ^ (c >> 8);
  return c;
}

// The processor features a database's information names ("Features: AVX2"), and whether
// this processor has each of them.
bool has_feature(std::string_view name) {
#if defined(__x86_64__)
  if (name == "AVX2") return __builtin_cpu_supports("avx2");
  if (name == "AVX512") return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  if (name == "AVX512VBMI")
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi");
#endif
  return false;
}

// Whether a database (its header and bytecode already found whole) can be scanned here, as
// the library describes it: a block-mode database of this library's version whose processor
// features this processor has. Checked before any scratch space is sized from it.
bool runs_here(const hs_database_t *db) {
  char *info = nullptr;
  if (hs_database_info(db, &info) != HS_SUCCESS || info == nullptr) return false;
  const std::string text = info;
  std::free(info);
  const std::size_t features = text.find(" Features:");
  const std::size_t mode = text.find(" Mode: ");
  if (features == std::string::npos || mode == std::string::npos || mode < features) return false;
  if (text.compare(mode + 7, std::string::npos, "BLOCK") != 0) return false;
  std::string_view names(text.data() + features + 10, mode - features - 10);
  while (!names.empty()) {
    const std::size_t blank = names.find(' ');
    const std::string_view name = names.substr(0, blank);
    if (!name.empty() && !has_feature(name)) return false;
    names = blank == std::string_view::npos ? std::string_view() : names.substr(blank + 1);
  }
  return true;
}

// ---- structural check ------------------------------------------------------------------
//
// Walks every reference that a check or an enumeration follows. All reads go through
// range(), so a malformed file is refused without reading outside the mapping.

struct Checker {
  const unsigned char *base;
  uint64_t size;
  uint64_t words;

  const unsigned char *range(uint64_t offset, uint64_t bytes) const {
    if (pd_is_none(offset) || offset > size || bytes > size - offset) return nullptr;
    return base + offset;
  }
  bool text(uint64_t offset) const {
    const unsigned char *p = range(offset, 1);
    return p != nullptr && std::memchr(p, 0, size - offset) != nullptr;
  }
  bool optional_text(uint64_t offset) const { return pd_is_none(offset) || text(offset); }

  // Enough of a database header for hs_database_size to read, then the whole extent it
  // reports. The library also refuses a database that is not at an address it can use.
  // Hyperscan runs the bytecode of a database it is handed as it finds it (only
  // deserialising checks it), and damaged bytecode crashes the scratch allocation and the
  // scans; so the bytecode must also carry the checksum that the database's header holds.
  bool database(uint64_t offset) const {
    constexpr uint64_t HEADER_BYTES = 128;
    const unsigned char *p = range(offset, HEADER_BYTES);
    if (p == nullptr) return false;
    std::size_t db_size = 0;
    if (hs_database_size(reinterpret_cast<const hs_database_t *>(p), &db_size) != HS_SUCCESS) return false;
    if (range(offset, db_size) == nullptr) return false;
    // The database header of the library's own format version (hs_database_size accepts no
    // other): the bytecode's length at 8, its CRC-32C at 24, its offset from the header at 36.
    const uint64_t length = vesk::load_at<uint32_t>(p, 8);
    const uint32_t stored = vesk::load_at<uint32_t>(p, 24);
    const uint64_t at = vesk::load_at<uint32_t>(p, 36);
    if (at > db_size || length > db_size - at) return false;
    if (crc32c(p + at, static_cast<std::size_t>(length)) != stored) return false;
    return runs_here(reinterpret_cast<const hs_database_t *>(p));
  }
  bool optional_database(uint64_t offset) const { return pd_is_none(offset) || database(offset); }

  // A list of offsets ended by none, each element accepted by check. *end receives the
  // offset just past the end mark.
  template <class Check>
  bool list(uint64_t offset, Check check, uint64_t *end = nullptr) const {
    for (;; offset += 8) {
      const unsigned char *slot = range(offset, 8);
      if (slot == nullptr) return false;
      const uint64_t element = vesk::load<uint64_t>(slot);
      if (pd_is_none(element)) break;
      if (!check(element)) return false;
    }
    if (end != nullptr) *end = offset + 8;
    return true;
  }

  bool exclusion(uint64_t offset) const { return range(offset, PD_EXCLUSION_MASK_OFFSET + 8 * words) != nullptr; }

  bool rule(uint64_t offset) const {
    const unsigned char *p = range(offset, PD_RULE_REQUIRED_OFFSET + 8 * words);
    if (p == nullptr) return false;
    const auto *r = reinterpret_cast<const PdRule *>(p);
    if (!pd_is_none(r->group) && range(r->group, sizeof(PdGroup)) == nullptr) return false;
    return optional_text(r->description);
  }

  bool entry(uint64_t offset) const {
    const unsigned char *p = range(offset, sizeof(PdEntry));
    if (p == nullptr) return false;
    const auto *e = reinterpret_cast<const PdEntry *>(p);
    if (!text(e->name)) return false;
    for (uint64_t db :
         {e->text_database, e->params_database, e->script_database, e->first_param_database, e->second_param_database})
      if (!optional_database(db)) return false;
    uint64_t rules = 0;
    if (!list(
            offset + PD_ENTRY_LISTS_OFFSET, [this](uint64_t x) { return exclusion(x); }, &rules))
      return false;
    return list(rules, [this](uint64_t r) { return rule(r); });
  }
  bool optional_entry(uint64_t offset) const { return pd_is_none(offset) || entry(offset); }

  bool file() const {
    // Offset 0 reads as "none", so the header is taken by its size alone.
    if (size < sizeof(PdHeader)) return false;
    const auto *h = reinterpret_cast<const PdHeader *>(base);
    if (!pd_is_none(h->initial_bitset) && range(h->initial_bitset, 8 * words) == nullptr) return false;
    if (!pd_is_none(h->confirm_table) && range(h->confirm_table, 8) == nullptr) return false;
    if (!pd_is_none(h->database_list) && !list(h->database_list, [this](uint64_t d) { return database(d); }))
      return false;
    if (!optional_database(h->exclude_database) || !optional_database(h->domain_database)) return false;
    if (!optional_entry(h->start_entry) || !optional_entry(h->fopen_entry)) return false;
    return list(PD_HEADER_ENTRIES_OFFSET, [this](uint64_t e) { return entry(e); });
  }
};

// W words of a bitset must fit the file at least once (the initial bitset, every rule), so
// a count beyond the file's size is malformed.
bool acceptable_word_count(int32_t words, uint64_t size) {
  return words > 0 && static_cast<uint64_t>(words) <= size / 8;
}

}  // namespace

// ---- internal accessors ----------------------------------------------------------------

const PdHeader *vesk_pd_header() {
  return g_pd.base != nullptr ? reinterpret_cast<const PdHeader *>(g_pd.base) : nullptr;
}

std::size_t vesk_pd_word_count() { return g_pd.words; }

uint64_t *vesk_pd_work_bitset() { return g_pd.work.get(); }

hs_scratch_t *vesk_pd_scratch() { return g_pd.scratch; }

const unsigned char *vesk_pd_range(uint64_t offset, uint64_t bytes) {
  if (g_pd.base == nullptr) return nullptr;
  return Checker{g_pd.base, g_pd.size, g_pd.words}.range(offset, bytes);
}

const PdEntry *vesk_pd_entry_at(uint64_t offset) {
  return reinterpret_cast<const PdEntry *>(vesk_pd_range(offset, sizeof(PdEntry)));
}

const char *vesk_pd_text_at(uint64_t offset) {
  const unsigned char *p = vesk_pd_range(offset, 1);
  if (p == nullptr || std::memchr(p, 0, g_pd.size - offset) == nullptr) return nullptr;
  return reinterpret_cast<const char *>(p);
}

const hs_database_t *vesk_pd_hs_database_at(uint64_t offset) {
  return reinterpret_cast<const hs_database_t *>(vesk_pd_range(offset, 1));
}

hs_scratch_t *scratch_alloc() {
  const PdHeader *header = vesk_pd_header();
  if (header == nullptr || pd_is_none(header->database_list)) return nullptr;
  const CappedScratchAllocator capped;
  hs_scratch_t *scratch = nullptr;
  for (uint64_t slot = header->database_list;; slot += 8) {
    const unsigned char *p = vesk_pd_range(slot, 8);
    if (p == nullptr) break;
    const uint64_t offset = vesk::load<uint64_t>(p);
    if (pd_is_none(offset)) break;
    const hs_database_t *db = vesk_pd_hs_database_at(offset);
    if (db == nullptr || hs_alloc_scratch(db, &scratch) != HS_SUCCESS) {
      if (scratch != nullptr) hs_free_scratch(scratch);
      return nullptr;
    }
  }
  return scratch;
}

// ---- public interface ------------------------------------------------------------------

extern "C" {

int vesk_pd_set_v2_database_paths(const char *path_a, const char *path_b) {
  const int a = set_path(g_path_a, path_a);
  const int b = set_path(g_path_b, path_b);
  return a == 0 && b == 0 ? 0 : -1;
}

int vesk_pd_database_init(void) {
  // Whatever was mapped before goes first, so that a failed init leaves nothing mapped.
  vesk_pd_database_deinit();
  g_refusal = nullptr;

  static char path_a[VESK_PATH_SIZE], path_b[VESK_PATH_SIZE];
  struct stat status_a {
  }, status_b{};
  const bool has_a = candidate(g_path_a, VESK_PD_PATH_A, path_a) && stat(path_a, &status_a) == 0;
  const bool has_b = candidate(g_path_b, VESK_PD_PATH_B, path_b) && stat(path_b, &status_b) == 0;
  if (!has_a && !has_b) return refuse("it does not exist");
  const char *chosen =
      has_a && (!has_b || vesk_compare_timespec_queue(&status_a.st_mtim, &status_b.st_mtim) >= 0) ? path_a : path_b;
  std::snprintf(vesk_get_current_db_path(), VESK_PATH_SIZE, "%s", chosen);

  if (hs_valid_platform() != HS_SUCCESS) return refuse("this processor cannot scan pattern databases");

  const int fd = open(chosen, O_RDONLY);
  if (fd < 0) return refuse("it cannot be opened");
  struct stat status {};
  if (fstat(fd, &status) != 0 || status.st_size < static_cast<off_t>(sizeof(PdHeader))) {
    close(fd);
    return refuse("it is shorter than its header");
  }
  const auto size = static_cast<uint64_t>(status.st_size);
  void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) {
    close(fd);
    return refuse("it cannot be mapped");
  }
  const auto *base = static_cast<const unsigned char *>(map);
  const auto *header = reinterpret_cast<const PdHeader *>(base);
  const int32_t words = header->word_count;
  const char *why = nullptr;
  if (header->magic != PD_MAGIC || header->version != PD_VERSION)
    why = "it is not a pattern database of the version this runtime reads";
  else if (!acceptable_word_count(words, size))
    why = "its header gives a bitset size that the file cannot hold";
  else if (!Checker{base, size, static_cast<uint64_t>(words)}.file())
    why = "a reference, a database or a checksum of its structure is damaged, or a database cannot run here";
  std::unique_ptr<uint64_t[]> work;
  if (why == nullptr) {
    work.reset(new (std::nothrow) uint64_t[static_cast<std::size_t>(words)]);
    if (work == nullptr) why = "there is no memory for its bitset";
  }
  if (why != nullptr) {
    munmap(map, size);
    close(fd);
    return refuse(why);
  }

  g_pd.base = base;
  g_pd.size = size;
  g_pd.fd = fd;
  g_pd.words = static_cast<std::size_t>(words);
  g_pd.work = std::move(work);
  // Without a scratch space every scan fails and sets no bit; the file stays usable for
  // the conditions that need no scan. A file whose databases ask for more scratch space
  // than the limit is refused as a whole.
  g_pd.scratch = scratch_alloc();
  if (g_pd.scratch == nullptr && g_scratch_over_limit) {
    vesk_pd_database_deinit();
    return refuse("its databases ask for more scratch space than the limit");
  }
  return 1;
}

void vesk_pd_database_deinit(void) {
  // The JIT cache remembers confirmations by their address in the mapping released here.
  vesk_jit_cache_forget_database();
  if (g_pd.scratch != nullptr) hs_free_scratch(g_pd.scratch);
  if (g_pd.base != nullptr) munmap(const_cast<unsigned char *>(g_pd.base), g_pd.size);
  if (g_pd.fd >= 0) close(g_pd.fd);
  g_pd.scratch = nullptr;
  g_pd.base = nullptr;
  g_pd.fd = -1;
  g_pd.size = 0;
  g_pd.words = 0;
  g_pd.work.reset();
}

void vesk_pd_set_scratch_limit(uint64_t bytes) { g_scratch_limit = bytes != 0 ? bytes : VESK_PD_SCRATCH_LIMIT_DEFAULT; }

const void *vesk_pd_database_ptr(uint64_t offset) { return vesk_pd_range(offset, 1); }

const unsigned char *vesk_pd_database_base(void) { return g_pd.base; }

uint64_t vesk_pd_database_size(void) { return g_pd.size; }

}  // extern "C"

const char *vesk_pd_database_refusal() { return g_refusal; }
