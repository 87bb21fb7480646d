// Per-script rules: opened lazily, one file per script name, and remembered (also when a
// script has no usable file) until the next reset.
#include "script_rules.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brp_alloc.h"
#include "image.h"
#include "install_dir.h"
#include "jit_cache.h"
#include "mmap_dump.h"
#include "restored_image.h"
#include "str_map.h"
#include "unaligned.h"

namespace {

struct ScriptList {
  void *region = nullptr;
  uint64_t length = 0;  // bytes of region
  storage_free_cb release = nullptr;
  const MapRecord *map = nullptr;  // root slot 0 of region
};

// One remembered answer: the caller's token, the name it was asked for, and what was
// returned (an entry pointer, VESK_NO_SCRIPT_RULES or 0). The caller may write a new name
// into the buffer its token stands for, so the token alone does not name the script.
struct Memo {
  const void *token = nullptr;
  uintptr_t result = 0;
  char name[VESK_SCRIPT_NAME_SIZE] = {};

  bool answers(const char *asked, const void *asked_token) const {
    return token != nullptr && token == asked_token && std::strcmp(name, asked) == 0;
  }
  // Remembers the question with an answer still to come; a name too long to keep is not
  // remembered at all.
  void ask(const char *asked, const void *asked_token) {
    result = 0;
    const std::size_t n = strnlen(asked, sizeof name);
    token = n < sizeof name ? asked_token : nullptr;
    if (token != nullptr) std::memcpy(name, asked, n + 1);
  }
};

ScriptList g_list;
MapRecord g_cache;
Memo g_star_memo;
Memo g_other_memo;

// The list's base name of a script, or null when the entry names no rule file of the
// per-script directory. The list is a file from outside: its value may point anywhere, so
// the name is read only when it lies inside the list's block, and only a name of the form
// mksbins writes is taken (never a path, which could lead out of the directory).
const char *listed_base_name(const void *value) {
  if (value == nullptr) return nullptr;
  const auto *base = vesk::load<const char *>(value);
  const auto at = reinterpret_cast<uintptr_t>(base);
  const auto start = reinterpret_cast<uintptr_t>(g_list.region);
  if (base == nullptr || at < start || at - start >= g_list.length) return nullptr;
  return vesk_is_script_base_name(base, static_cast<std::size_t>(g_list.length - (at - start))) ? base : nullptr;
}

ScriptRulesEntry *as_entry(uintptr_t value) {
  return value == VESK_NO_SCRIPT_RULES ? nullptr : reinterpret_cast<ScriptRulesEntry *>(value);
}

void release_region(void *region, storage_free_cb release) {
  if (region != nullptr && release != nullptr) release(region);
}

// The per-script directory, base name and extension in one zeroed buffer; false when the
// path does not fit with its terminator.
bool script_file_path(char (&path)[VESK_PATH_SIZE], const char *base, const char *extension) {
  char directory[VESK_PATH_SIZE];
  if (vesk_install_path(VESK_SCRIPT_RULES_DIR, directory, sizeof directory) != 0) return false;
  std::memset(path, 0, sizeof path);
  std::size_t remaining = sizeof path;
  vesk_strnadd(path, directory, std::strlen(directory), sizeof path, &remaining);
  vesk_strnadd(path, base, std::strlen(base), sizeof path, &remaining);
  vesk_strnadd(path, extension, std::strlen(extension), sizeof path, &remaining);
  return remaining > 0;
}

// Opens base name + extension as a dump (mapped) or as an image (restored to the heap);
// the first rule of the file, or null with nothing kept.
const Rule *open_rule_file(const char *base, bool dump, void **region, storage_free_cb *release) {
  *region = nullptr;
  *release = nullptr;
  char path[VESK_PATH_SIZE];
  if (!script_file_path(path, base, dump ? VESK_SCRIPT_RULES_DUMP_EXT : VESK_SCRIPT_RULES_IMAGE_EXT)) return nullptr;
  if (dump) {
    *region = brp_restore_mmap_dump(path, release);
  } else {
    *region = vesk_restore_image(path, release);
    vesk_seal_image(*region);
  }
  if (*region == nullptr) return nullptr;
  if (const auto *first = static_cast<const Rule *>(brp_get_pointer_with_number(*region, 0))) return first;
  release_region(*region, *release);
  *region = nullptr;
  *release = nullptr;
  return nullptr;
}

bool list_file_path(char (&path)[VESK_PATH_SIZE], const char *file) {
  char relative[VESK_PATH_SIZE];
  std::snprintf(relative, sizeof relative, "%s%s", VESK_SCRIPT_RULES_DIR, file);
  return vesk_install_path(relative, path, sizeof path) == 0;
}

bool cache_value(const char *name, uintptr_t value) {
  return map_set_(&g_cache, name, &value, static_cast<int32_t>(sizeof value)) == 0;
}

}  // namespace

bool vesk_is_script_base_name(const char *text, std::size_t available) {
  if (text == nullptr || available < VESK_SCRIPT_BASE_NAME_LENGTH + 1) return false;
  if (std::memcmp(text, VESK_SCRIPT_BASE_NAME_PREFIX, VESK_SCRIPT_BASE_NAME_PREFIX_LENGTH) != 0) return false;
  for (std::size_t i = VESK_SCRIPT_BASE_NAME_PREFIX_LENGTH; i < VESK_SCRIPT_BASE_NAME_LENGTH; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return text[VESK_SCRIPT_BASE_NAME_LENGTH] == '\0';
}

void vesk_strnadd(char *buffer, const char *text, std::size_t length, std::size_t size, std::size_t *remaining) {
  if (buffer == nullptr || remaining == nullptr || *remaining > size) return;
  const std::size_t n = length < *remaining ? length : *remaining;
  if (n > 0) std::memcpy(buffer + (size - *remaining), text, n);
  *remaining -= n;
  if (*remaining > 0) buffer[size - *remaining] = '\0';
}

const MapRecord *vesk_script_list() { return g_list.map; }
const MapRecord *vesk_script_rules_cache() { return &g_cache; }

extern "C" {

void vesk_load_script_rules(void) {
  // Opening twice must not lose the first list.
  release_region(g_list.region, g_list.release);
  g_list = ScriptList{};

  char path[VESK_PATH_SIZE];
  if (list_file_path(path, VESK_SCRIPT_LIST_DUMP)) {
    g_list.region = brp_restore_mmap_dump(path, &g_list.release);
    if (g_list.region != nullptr) {
      // A loaded dump's header, right before its data, holds the data's length.
      g_list.length = vesk::load_at<uint64_t>(static_cast<unsigned char *>(g_list.region) - sizeof(MmapDump),
                                              offsetof(MmapDump, data_size));
      g_list.map = static_cast<const MapRecord *>(brp_get_pointer_with_number(g_list.region, 0));
    }
    if (g_list.map != nullptr) return;
  }
  release_region(g_list.region, g_list.release);
  g_list = ScriptList{};

  if (!list_file_path(path, VESK_SCRIPT_LIST_IMAGE)) return;
  g_list.region = vesk_restore_image(path, &g_list.release, &g_list.length);
  if (g_list.region == nullptr) {
    g_list = ScriptList{};
    return;
  }
  vesk_seal_image(g_list.region);
  g_list.map = static_cast<const MapRecord *>(brp_get_pointer_with_number(g_list.region, 0));
  if (g_list.map == nullptr) {
    release_region(g_list.region, g_list.release);
    g_list = ScriptList{};
  }
}

ScriptRulesEntry *vesk_get_script_rules(const char *name, const void *token) {
  if (g_list.map == nullptr || token == nullptr || name == nullptr) return nullptr;
  Memo &memo = std::strcmp(name, "*") == 0 ? g_star_memo : g_other_memo;
  if (memo.answers(name, token)) return as_entry(memo.result);
  memo.ask(name, token);

  if (const void *cached = map_get_(&g_cache, name)) {
    memo.result = vesk::load<uintptr_t>(cached);
    return as_entry(memo.result);
  }

  const char *base = listed_base_name(map_get_(g_list.map, name));
  void *region = nullptr;
  storage_free_cb release = nullptr;
  const Rule *first = nullptr;
  if (base != nullptr) {
    first = open_rule_file(base, true, &region, &release);
    if (first == nullptr) first = open_rule_file(base, false, &region, &release);
  }
  if (first == nullptr) {
    // Not tried again until the next reset. Without room to remember it, the next
    // token simply tries again.
    if (cache_value(name, VESK_NO_SCRIPT_RULES)) memo.result = VESK_NO_SCRIPT_RULES;
    return nullptr;
  }

  auto *entry = static_cast<ScriptRulesEntry *>(std::malloc(sizeof(ScriptRulesEntry)));
  const auto value = reinterpret_cast<uintptr_t>(entry);
  if (entry == nullptr || !cache_value(name, value)) {
    // An entry the cache does not hold would never be released.
    std::free(entry);
    release_region(region, release);
    memo.token = nullptr;
    return nullptr;
  }
  entry->rules = const_cast<Rule *>(first);
  entry->region = region;
  entry->release = release;
  memo.result = value;
  return entry;
}

void vesk_reset_script_rules(void) {
  // The JIT cache remembers stored copies by their address in the files released here.
  vesk_jit_cache_forget_script_rules();
  MapIter iter = map_iter_();
  while (map_next_(&g_cache, &iter) != nullptr) {
    const auto value = vesk::load<uintptr_t>(map_value_(&iter));
    if (value == VESK_NO_SCRIPT_RULES || value == 0) continue;
    auto *entry = reinterpret_cast<ScriptRulesEntry *>(value);
    release_region(entry->region, entry->release);
    std::free(entry);
  }
  map_deinit_(&g_cache);
  std::memset(static_cast<void *>(&g_cache), 0, sizeof g_cache);
  g_star_memo = Memo{};
  g_other_memo = Memo{};
}

void vesk_free_script_rules(void) {
  vesk_reset_script_rules();
  release_region(g_list.region, g_list.release);
  g_list = ScriptList{};
}

void vesk_free_queue(void) { vesk_reset_script_rules(); }

}  // extern "C"
