// The running script: the name the module last set, cut to the buffer and to the script
// part of a location, and the script's record in the whitelist. Fixed-size static storage,
// reset by the module per request.
#include "request_context.h"

#include <cstring>

#include "whitelist.h"

static_assert(sizeof(MapRecord) == VESK_STRMAP_SIZE, "C callers reserve VESK_STRMAP_SIZE bytes for a map");

namespace {

char g_script[VESK_SCRIPT_NAME_SIZE];
std::size_t g_script_len;
const void *g_script_token;

void end_script() {
  g_script[0] = '\0';
  g_script_len = 0;
  g_script_token = nullptr;
  vesk_set_cur_script_wl_entry(nullptr);
}

// The running script's record in map, or, without one, in the whitelist the attach read.
void select_wl_entry(MapRecord *map) {
  vesk_set_cur_script_wl_entry(vesk_wl_map_entry(map != nullptr ? map : vesk_module_wl_map(), g_script));
}

constexpr bool is_location_char(char c) { return c == '(' || c == ')' || c == ' ' || (c >= '0' && c <= '9'); }

}  // namespace

std::size_t vesk_get_cur_php_fname_len() { return g_script_len; }
const void *vesk_get_cur_php_fname_token() { return g_script_token; }

extern "C" {

void vesk_set_cur_php_fname(const char *name, MapRecord *map, int force) {
  if (name != nullptr && name[0] == '[') {
    if (force && g_script[0] != '\0') end_script();
    return;
  }
  if (!force && name != nullptr && g_script[0] != '\0' && std::strcmp(name, g_script) == 0) {
    // The same script, but a whitelist read since (a new attach) holds its record anew.
    if (!vesk_cur_script_wl_entry_is_current()) select_wl_entry(map);
    return;
  }
  if (name == nullptr) {
    end_script();
    return;
  }
  g_script_token = name;
  // A longer name is cut to what the buffer holds; it then names no whitelist record
  // unless one carries the same cut name.
  const std::size_t n = strnlen(name, VESK_SCRIPT_NAME_SIZE - 1);
  std::memcpy(g_script, name, n);
  g_script[n] = '\0';
  vesk_extract_correct_php_script_name(g_script);
  g_script_len = strnlen(g_script, VESK_SCRIPT_NAME_SIZE);
  select_wl_entry(map);
}

void vesk_extract_correct_php_script_name(char *text) {
  if (text == nullptr) return;
  if (char *colon = std::strchr(text, ':')) *colon = '\0';
  const std::size_t length = std::strlen(text);
  std::size_t i = length;
  while (i > 0 && is_location_char(text[i - 1])) --i;
  // i == 0: nothing but location characters, left as it is. Otherwise text[i - 1] is the
  // last character of the name and text[i] the first one walked over.
  if (i > 0 && i < length && text[i] == '(') text[i] = '\0';
}

int vesk_isset_cur_php_fname(void) { return static_cast<unsigned char>(g_script[0]); }
const char *vesk_get_cur_php_fname(void) { return g_script; }
// Without a running script no script's whitelist record applies: the module resets the
// name between requests, and the next request's start must not be checked with the
// record of the previous request's last script.
void vesk_reset_cur_php_fname(void) { end_script(); }

int vesk_free_cur_php_fname(void) {
  end_script();
  return 0;
}

}  // extern "C"
