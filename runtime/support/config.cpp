// The module's key=value configuration and its environment lookup.
#include "config.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "file_handle.h"
#include "heap_text.h"
#include "str_map.h"
#include "text_helpers.h"

namespace {

// All bytes zero stands for an empty map; reading and freeing both restore that state.
MapRecord g_config;

// An empty string passes, so the caller tests for that itself. The cast to unsigned char is needed
// because isalnum is undefined for negative values.
bool is_plain_value(const char *value) {
  for (const char *p = value; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

char *heap_copy(const char *text) {
  const std::size_t n = std::strlen(text) + 1;
  auto *copy = static_cast<char *>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

}  // namespace

const MapRecord *vesk_internal_config() { return &g_config; }

extern "C" {

void vesk_read_internal_config(const char *path) {
  // Values handed out from an earlier read stay where they are.
  std::memset(static_cast<void *>(&g_config), 0, sizeof g_config);
  if (path == nullptr) return;
  const vesk::FilePtr file(std::fopen(path, "r"));
  if (!file) return;
  const auto line = std::make_unique<char[]>(VESK_CONFIG_LINE_SIZE);
  for (;;) {
    std::memset(line.get(), 0, VESK_CONFIG_LINE_SIZE);
    if (std::fgets(line.get(), static_cast<int>(VESK_CONFIG_LINE_SIZE), file.get()) == nullptr) break;
    char *equals = line.get();
    while (*equals != '\0' && *equals != '\n' && *equals != '=') ++equals;
    // The line is split at its first '=', so "a=b=c" gives key a and value "b=c". A line without
    // one is skipped.
    if (*equals != '=') continue;
    *equals = '\0';
    char *value_text = equals + 1;
    if (char *end = std::strchr(value_text, '\n')) *end = '\0';
    const vesk::HeapText key(vesk_my_strtrim(line.get()));
    const vesk::HeapText value(vesk_my_strtrim(value_text));
    if (!key || !value) continue;
    // Dropping an earlier record of the key first lets the last line for a key win. The size
    // passed next includes the terminator: 3 for "on".
    map_remove_(&g_config, key.get());
    map_set_(&g_config, key.get(), value.get(), static_cast<int32_t>(std::strlen(value.get()) + 1));
  }
}

const char *vesk_get_config_key(const char *key) {
  if (key == nullptr) return nullptr;
  return static_cast<const char *>(map_get_(&g_config, key));
}

void vesk_free_internal_config(void) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(&g_config);
  bool filled = false;
  for (std::size_t i = 0; i < sizeof g_config; ++i) filled = filled || bytes[i] != 0;
  // The map is released only if some byte is set, and zeroing it afterwards makes a second call
  // skip the release.
  if (filled) map_deinit_(&g_config);
  std::memset(static_cast<void *>(&g_config), 0, sizeof g_config);
}

// Returns a heap copy the caller must free, or null. A variable that is unset, empty or holds
// other characters, such as "/tmp/x", gives way to the default, which is not held to the same
// character test.
char *vesk_getenv(const char *name, const char *default_value) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  const char *value = std::getenv(name);
  if (value != nullptr && value[0] != '\0' && is_plain_value(value)) return heap_copy(value);
  if (default_value != nullptr && default_value[0] != '\0') return heap_copy(default_value);
  return nullptr;
}

}  // extern "C"
