// Request context. Everything is fixed-size static storage or a small heap list, owned by
// the process and reset by the module per request or per call.
#include "request_context.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "whitelist.h"

extern char **environ;

static_assert(sizeof(MapRecord) == VESK_STRMAP_SIZE, "C callers reserve VESK_STRMAP_SIZE bytes for a map");
// The build stops here when a field moves, because code compiled against these offsets would then
// read the wrong bytes.
static_assert(sizeof(ParamNode) == 40);
static_assert(__builtin_offsetof(ParamNode, value) == 0);
static_assert(__builtin_offsetof(ParamNode, name) == 8);
static_assert(__builtin_offsetof(ParamNode, index) == 16);
static_assert(__builtin_offsetof(ParamNode, next) == 24);
static_assert(__builtin_offsetof(ParamNode, length) == 32);
static_assert(sizeof(ParamList) == 24);
static_assert(__builtin_offsetof(ParamList, first) == 0);
static_assert(__builtin_offsetof(ParamList, last) == 8);
static_assert(__builtin_offsetof(ParamList, count) == 16);
static_assert(__builtin_offsetof(ParamList, error) == 20);

namespace {

// ---- running script ----

char g_script[VESK_SCRIPT_NAME_SIZE];
std::size_t g_script_len;
// The caller's own name pointer, kept as an identity and not dereferenced here. It is the pointer
// of the call that last set the script; a repeated call with the same name leaves it alone.
const void *g_script_token;

// Name, length, token and whitelist entry are cleared together, so none of them outlives the
// script it belongs to.
void end_script() {
  g_script[0] = '\0';
  g_script_len = 0;
  g_script_token = nullptr;
  vesk_set_cur_script_wl_entry(nullptr);
}

// The running script's record in map, or, without one, in the whitelist the attach read.
void select_wl_entry(MapRecord *map) {
  // Looks up by g_script, so the name must already be in its final, trimmed form.
  vesk_set_cur_script_wl_entry(vesk_wl_map_entry(map != nullptr ? map : vesk_module_wl_map(), g_script));
}

constexpr bool is_location_char(char c) { return c == '(' || c == ')' || c == ' ' || (c >= '0' && c <= '9'); }

// ---- call parameters ----

constexpr std::size_t kLabelSize = 8;  // "PHPFP_A="
constexpr std::size_t kSlotSize = 1035;
// A value of 1,024 bytes is kept whole, while one of 1,025 is cut to 1,023.
constexpr int32_t kParamMax = 1024;  // kept as it is
constexpr int32_t kParamCut = 1023;  // what a longer value is cut to
static_assert(kLabelSize + kParamMax + 1 <= kSlotSize);

// Only slots below count are valid. length holds the size of the value alone, without its label
// and terminator.
struct ParamSlots {
  char slot[VESK_PARAM_SLOTS][kSlotSize];
  int32_t length[VESK_PARAM_SLOTS];
  int32_t count;
};
ParamSlots g_params;

// ---- server variables ----

ParamList g_server;

// Applies to the whole stored entry, name and "=" included, not to the value alone.
constexpr int32_t kServerValueMax = 1024;
// Bounds for a quick refusal by length before any string is compared. The shortest name of the
// set, HTTP_HOST, has 9 characters, so a shorter new name needs a lower bound here.
constexpr std::size_t kEnvNameMin = 9;
constexpr std::size_t kEnvNameMax = 20;

// The position in this list is the index that vesk_server_variable_name takes, so reordering
// changes what its callers get. The views cover string literals, which is why data() can be handed
// out as a zero-terminated string.
constexpr std::array<std::string_view, 21> kServerNames = {
    "HTTP_HOST",           "SERVER_NAME",        "SERVER_PORT",         "REMOTE_ADDR",
    "REQUEST_SCHEME",      "SCRIPT_URI",         "SCRIPT_NAME",         "PHPE_SCRIPT_URI",
    "PHPE_DOCUMENT_ROOT",  "HTTP_REPEATER_HASH", "HTTP_TEST_SUITE",     "SCRIPT_FILENAME",
    "DOCUMENT_ROOT",       "REQUEST_URI",        "PHPE_REQUEST_METHOD", "PHPE_REQUEST_URI",
    "PHPE_REQUEST_SCHEME", "REQUEST_METHOD",     "PHPE_SERVER_NAME",    "QUERY_STRING",
    "HTTP_JENKINS_JOB"};

constexpr bool names_fit_filter() {
  for (std::string_view n : kServerNames)
    if (n.size() < kEnvNameMin || n.size() > kEnvNameMax) return false;
  return true;
}
static_assert(names_fit_filter(), "the length filter must not hide a name of the set");

// The callback for both environment walks. It stores the whole "NAME=value" entry and leaves the
// node's name null; vesk_get_global_server_value therefore searches the entry text, not the name.
void keep_if_server_variable(const char *entry, int32_t length) {
  if (vesk_need_save_env_variable(entry, length)) vesk_add_func_param(&g_server, entry, length);
}

// ---- prepared buffer ----

constexpr int kPreparedEntries = 100;
// Request texts stop at 80 entries, which leaves at least 20 for the texts of a call.
constexpr int kPreparedRequestEntries = 80;
constexpr std::size_t kPreparedEntrySize = 4096;

// count is the number of entries in use, fixed the count at the last vesk_fix_prepared_buffer.
// Entries below fixed survive a restore; those above it belong to the running call.
struct PreparedBuffer {
  char entry[kPreparedEntries][kPreparedEntrySize];
  int count;
  int fixed;
};
PreparedBuffer g_prepared;

// Returns 1 when the text was added, 0 for a null text and -1 when the limit is reached. A text
// longer than 4,095 bytes is cut.
int add_prepared(const char *text, int limit) {
  if (text == nullptr) return 0;
  if (g_prepared.count >= limit) return -1;
  char *e = g_prepared.entry[g_prepared.count];
  const std::size_t n = strnlen(text, kPreparedEntrySize - 1);
  std::memcpy(e, text, n);
  e[n] = '\0';
  ++g_prepared.count;
  return 1;
}

// ---- call history ----

alignas(8) HistoryArea g_history;

// The area holds its start as a 64-bit integer, so these two helpers do the conversion in both
// directions.
char *history_start() { return reinterpret_cast<char *>(static_cast<uintptr_t>(g_history.start)); }
void set_history_start(char *p) { g_history.start = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// A history that was never initialised is taken as initialised with limit 0, so an add
// before the module's init writes inside the area instead of through a null start.
void ensure_history() {
  // Capacity serves as the mark of initialisation: static storage begins as zero, and the init
  // sets it to the text size.
  if (g_history.capacity == 0) vesk_queue_buffer_init(0);
}

// ---- RCE log mode ----

int g_rce_log_mode;

}  // namespace

std::size_t vesk_get_cur_php_fname_len() { return g_script_len; }
const void *vesk_get_cur_php_fname_token() { return g_script_token; }
const HistoryArea *vesk_queue_buffer_area() { return &g_history; }

// Reads a whole file into a heap block that the caller frees, and returns its size without the
// added terminator. On -1 there is nothing to free. The size is found by reading, since files
// under /proc report a size of zero.
int64_t slurp_file(const char *path, char **out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  if (path == nullptr) return -1;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t capacity = 4096, used = 0;
  // The extra byte, here and in the realloc, is room for the terminator when the data fills the
  // capacity exactly.
  char *buffer = static_cast<char *>(std::malloc(capacity + 1));
  while (buffer != nullptr) {
    const ssize_t n = read(fd, buffer + used, capacity - used);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
    // Grow as soon as the block is full: a read of zero bytes would return 0 and look like the end
    // of the file.
    if (used == capacity) {
      capacity *= 2;
      char *grown = static_cast<char *>(std::realloc(buffer, capacity + 1));
      // A failed realloc leaves the old block allocated, so it is freed here. The null buffer then
      // ends the loop and gives -1 after the close.
      if (grown == nullptr) std::free(buffer);
      buffer = grown;
    }
  }
  close(fd);
  if (buffer == nullptr) return -1;
  buffer[used] = '\0';
  *out = buffer;
  return static_cast<int64_t>(used);
}

void iter_environ(vesk_env_callback callback) {
  if (callback == nullptr || environ == nullptr) return;
  for (char **e = environ; *e != nullptr; ++e) callback(*e, static_cast<int32_t>(strnlen(*e, INT32_MAX)));
}

// Splits the file at its zero bytes. Entries point into a temporary block that is freed at the
// end, so the callback must copy what it keeps.
void iter_proc_self_environ(vesk_env_callback callback, const char *path) {
  if (callback == nullptr) return;
  char *data = nullptr;
  const int64_t size = slurp_file(path, &data);
  if (size < 0) return;
  for (int64_t at = 0; at < size;) {
    const char *entry = data + at;
    // Bounded by the bytes left, so a last entry without a zero byte is still measured correctly.
    const auto length = static_cast<int64_t>(strnlen(entry, static_cast<std::size_t>(size - at)));
    if (length > 0 && length <= INT32_MAX) callback(entry, static_cast<int32_t>(length));
    // Steps over the entry and its zero byte: with "A=1" and "B=2" in 8 bytes, the entries start
    // at 0 and 4, and at 8 the loop ends.
    at += length + 1;
  }
  std::free(data);
}

extern "C" {

// ---- running script ----

void vesk_set_cur_php_fname(const char *name, MapRecord *map, int force) {
  // A name in brackets, such as PHP's "[no active file]", is no script. It leaves the running
  // script in place unless force is set, which ends it.
  if (name != nullptr && name[0] == '[') {
    if (force && g_script[0] != '\0') end_script();
    return;
  }
  // Compares with the trimmed name, so a name that still carries a location suffix takes the full
  // path below each time.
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
  // Measured after the trimming, which may have shortened the name; the whitelist look-up that
  // follows needs the trimmed name too.
  g_script_len = strnlen(g_script, VESK_SCRIPT_NAME_SIZE);
  select_wl_entry(map);
}

// Strips in place what PHP adds to the name of evaluated code. "/a.php(12) : eval()'d code" is
// first cut at the colon to "/a.php(12) "; the walk back then passes the blank, the brackets and
// the digits and cuts at "(", leaving "/a.php". A name ending in plain digits, such as "/run2",
// stays whole, because the first character walked over is not "(".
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

// Returns the first byte of the name, so test it for non-zero and not for 1.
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

// ---- call parameters ----

int vesk_add_func_param_value_add_new(const char *text, int32_t length) {
  // A full set refuses the new value and keeps the earlier ones.
  if (g_params.count >= VESK_PARAM_SLOTS) return -1;
  int32_t limit = length > kParamMax ? kParamCut : length;
  // A negative length counts as zero, and a null text is stored as an empty value. Both still take
  // a slot, so later parameters keep their positions.
  if (limit < 0) limit = 0;
  // The stored length is what was copied, so a value with an early zero byte never makes
  // a later check read past its terminator.
  const std::size_t n = text ? strnlen(text, static_cast<std::size_t>(limit)) : 0;
  const int32_t i = g_params.count;
  char *slot = g_params.slot[i];
  std::memcpy(slot, "PHPFP_", 6);
  // Slot 0 is labelled "PHPFP_A=", slot 1 "PHPFP_B=".
  slot[6] = static_cast<char>('A' + i);
  slot[7] = '=';
  if (n > 0) std::memcpy(slot + kLabelSize, text, n);
  slot[kLabelSize + n] = '\0';
  g_params.length[i] = static_cast<int32_t>(n);
  g_params.count = i + 1;
  return 0;
}

int vesk_add_func_param_value_new(const char *text, int32_t length) {
  return vesk_add_func_param_value_add_new(text, length);
}

int vesk_add_func_param_new(const char *text, int32_t length) {
  return vesk_add_func_param_value_add_new(text, length);
}

// Only the count is reset. The old bytes stay in the slots, but the getters refuse any index from
// count on.
void vesk_free_func_params_new(void) { g_params.count = 0; }

// Returns the value behind its label. An index out of range is set to -1 and the length to 0, so a
// loop that calls again with the same index gets null again.
const char *vesk_get_params_index_new(int32_t *index, int32_t *length) {
  if (index == nullptr) return nullptr;
  const int32_t i = *index;
  if (i < 0 || i >= g_params.count || i >= VESK_PARAM_SLOTS) {
    *index = -1;
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  if (length != nullptr) *length = g_params.length[i];
  return g_params.slot[i] + kLabelSize;
}

// Start with an index of 0. Each success moves it to the next slot, so the index after a call is
// one past the value returned.
const char *vesk_get_params_new(int32_t *index, int32_t *length) {
  const char *value = vesk_get_params_index_new(index, length);
  if (value != nullptr) ++*index;
  return value;
}

int32_t vesk_get_params_new_numb(void) { return g_params.count; }

// Returns the slot from its label on, for a reader that needs "PHPFP_A=" in front of the value.
const char *vesk_get_params_new_raw(int32_t index) {
  if (index < 0 || index >= VESK_PARAM_SLOTS || index >= g_params.count) return nullptr;
  return g_params.slot[index];
}

// ---- server variables ----

int vesk_add_func_param_value_add(ParamList *list, const char *value, const char *name, int32_t length) {
  if (list == nullptr) return -1;
  int32_t limit = length > kServerValueMax ? kServerValueMax : length;
  if (limit < 0) limit = 0;
  const std::size_t n = value ? strnlen(value, static_cast<std::size_t>(limit)) : 0;
  auto *node = static_cast<ParamNode *>(std::calloc(1, sizeof(ParamNode)));
  char *copy = static_cast<char *>(std::malloc(n + 1));
  char *name_copy = name ? strdup(name) : nullptr;
  // All three allocations are made before the list is touched, so a failure leaves the chain as it
  // was and only sets error. free accepts the null ones.
  if (node == nullptr || copy == nullptr || (name != nullptr && name_copy == nullptr)) {
    std::free(node);
    std::free(copy);
    std::free(name_copy);
    list->error = 1;
    return -1;
  }
  if (n > 0) std::memcpy(copy, value, n);
  copy[n] = '\0';
  node->value = copy;
  node->name = name_copy;
  node->length = static_cast<int32_t>(n);
  // Numbers start at 1 and continue from the last node.
  node->index = list->last ? list->last->index + 1 : 1;
  node->next = nullptr;
  if (list->last) list->last->next = node;
  else list->first = node;
  list->last = node;
  ++list->count;
  return 0;
}

int vesk_add_func_param_value(ParamList *list, const char *value, int32_t length) {
  return vesk_add_func_param_value_add(list, value, nullptr, length);
}

int vesk_add_func_param(ParamList *list, const char *value, int32_t length) {
  return vesk_add_func_param_value_add(list, value, nullptr, length);
}

// Frees the nodes and their strings but not the list itself, which may be static as g_server is.
// Pointers got from the list are invalid afterwards.
void vesk_free_func_params(ParamList *list) {
  if (list == nullptr) return;
  for (ParamNode *n = list->first; n != nullptr;) {
    // Read before the node is freed.
    ParamNode *next = n->next;
    std::free(n->value);
    std::free(n->name);
    std::free(n);
    n = next;
  }
  // With both ends null, the next add starts a new chain at index 1 and a second free finds
  // nothing to do.
  list->first = nullptr;
  list->last = nullptr;
  list->count = 0;
}

void vesk_init_global_server(void) {
  vesk_free_func_params(&g_server);
  // environ is null after clearenv, for instance; the entries are then read from the file instead.
  if (environ != nullptr) iter_environ(keep_if_server_variable);
  else iter_proc_self_environ(keep_if_server_variable);
}

void vesk_init_global_server_no_env(void) { vesk_free_func_params(&g_server); }

int vesk_add_value_to_global_server(const char *text, int32_t length) {
  return vesk_add_func_param(&g_server, text, length);
}

void vesk_clean_global_server(void) { vesk_free_func_params(&g_server); }
ParamList *vesk_get_global_server(void) { return &g_server; }

// Null past the end lets a caller count up from 0 to visit every name of the set.
const char *vesk_server_variable_name(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= kServerNames.size()) return nullptr;
  return kServerNames[static_cast<std::size_t>(index)].data();
}

// Returns 1 when stored, 0 when the name is null or not in the set, and -1 when the list could not
// take it. A name added twice gives two nodes.
int vesk_add_named_value_to_global_server(const char *name, const char *value, size_t length) {
  if (name == nullptr) return 0;
  // Reads at most 21 characters. A longer name is looked up by its first 21, and no name of the
  // set is that long, so it cannot match by its beginning.
  const std::size_t name_length = strnlen(name, kEnvNameMax + 1);
  const char *stored = vesk_env_filter_check(name, static_cast<int32_t>(name_length));
  if (stored == nullptr) return 0;
  // The entry reads as the environment's would, "NAME=value", cut where an environment
  // entry is cut, so the checks see one form whichever source filled the list.
  char entry[kServerValueMax + 1];
  // The value need not be zero-terminated within length; the precision in the format below keeps
  // snprintf inside it as well.
  const std::size_t value_length = value != nullptr ? strnlen(value, length) : 0;
  const int n = std::snprintf(entry, sizeof entry, "%s=%.*s", stored,
                              static_cast<int>(std::min<std::size_t>(value_length, kServerValueMax)),
                              value != nullptr ? value : "");
  // snprintf returns the length the full text would have had. QUERY_STRING with a value of 1,024
  // bytes gives 1,037, while the entry holds 1,024, of which 1,011 are value.
  const int32_t entry_length = static_cast<int32_t>(std::min<std::size_t>(n < 0 ? 0 : n, kServerValueMax));
  return vesk_add_func_param_value_add(&g_server, entry, stored, entry_length) == 0 ? 1 : -1;
}

// Returns the first match, as a pointer into the node behind "=". It is valid until the list is
// freed.
const char *vesk_get_global_server_value(const char *name, int32_t *length) {
  if (length != nullptr) *length = 0;
  if (name == nullptr) return nullptr;
  const std::string_view wanted(name);
  for (const ParamNode *n = g_server.first; n != nullptr; n = n->next) {
    const std::string_view entry(n->value, static_cast<std::size_t>(n->length));
    // The "=" must follow directly: "REQUEST" is a prefix of "REQUEST_URI=/" but meets "_" there.
    // The size test comes first so that this position exists.
    if (entry.size() > wanted.size() && entry.compare(0, wanted.size(), wanted) == 0 && entry[wanted.size()] == '=') {
      if (length != nullptr) *length = static_cast<int32_t>(entry.size() - wanted.size() - 1);
      return n->value + wanted.size() + 1;
    }
  }
  return nullptr;
}

int vesk_need_save_env_variable(const char *entry, int32_t length) {
  if (entry == nullptr || length <= 0) return 0;
  const auto *eq = static_cast<const char *>(std::memchr(entry, '=', static_cast<std::size_t>(length)));
  // An entry without "=" is taken as a name alone.
  const auto name_length = static_cast<std::size_t>(eq ? eq - entry : length);
  if (name_length < kEnvNameMin || name_length > kEnvNameMax) return 0;
  return vesk_env_filter_check(entry, static_cast<int32_t>(name_length)) != nullptr ? 1 : 0;
}

// Returns the set's own string, not the caller's, so the result is zero-terminated and stays valid
// even though name need not be either.
const char *vesk_env_filter_check(const char *name, int32_t length) {
  if (name == nullptr || length <= 0) return nullptr;
  const std::string_view wanted(name, static_cast<std::size_t>(length));
  for (std::string_view n : kServerNames)
    if (n == wanted) return n.data();
  return nullptr;
}

// ---- prepared buffer ----

void vesk_clear_prepared_buffer(void) { std::memset(&g_prepared, 0, sizeof g_prepared); }
int vesk_add_prepared_buffer_req_data(const char *text) { return add_prepared(text, kPreparedRequestEntries); }
// Call this after the request's texts and before the first text of a call; a restore goes back to
// the count taken here.
void vesk_fix_prepared_buffer(void) { g_prepared.fixed = g_prepared.count; }
int vesk_add_prepared_buffer_dyn_data(const char *text) { return add_prepared(text, kPreparedEntries); }
// Drops the call's texts by the count alone; the next adds overwrite them.
void vesk_restore_buffer_for_dynamic(void) { g_prepared.count = g_prepared.fixed; }
// Gives the number of fixed entries, so a fix made on an empty buffer still reads as 0.
int vesk_is_prepared_buffer_fixed(void) { return g_prepared.fixed; }
int vesk_prepared_buffer_length(void) { return g_prepared.count; }

const char *vesk_prepared_buffer_get(int index) {
  if (index < 0 || index >= g_prepared.count) return nullptr;
  return g_prepared.entry[index];
}

// ---- call history ----

void vesk_queue_buffer_init(uint64_t limit) {
  g_history.repeat_limit = limit;
  g_history.capacity = VESK_HISTORY_TEXT_SIZE;
  g_history.entry_count = 0;
  g_history.repeat_counter = 0;
  // used includes the terminator, so an empty history has 1.
  g_history.used = 1;
  // The text grows downwards from the end of the area, which lets a new entry go in front without
  // moving the others.
  char *end = g_history.text + VESK_HISTORY_TEXT_SIZE - 1;
  *end = '\0';
  set_history_start(end);
}

// Puts the category and "|" in front: adding a and then b gives "b|a|", with used at 5. An add may
// move the start, so fetch the string again afterwards.
void vesk_queue_buffer_add(char category) {
  ensure_history();
  char *start = history_start();
  // With a limit of 5, a repeat after 3 other operations is not entered, and one after 5 is. The
  // counter restarts in both cases, so the distance runs from the last call of the category,
  // entered or not.
  if (g_history.used > 1 && start[0] == category && g_history.repeat_counter < g_history.repeat_limit) {
    g_history.repeat_counter = 0;
    return;
  }
  if (g_history.entry_count >= VESK_HISTORY_MAX_ENTRIES) {
    // Drop the oldest entry: its character and "|" at the end of the text.
    g_history.used -= 2;
    // With 512 entries, used falls from 1,025 to 1,023 and the new terminator goes to index 1,022,
    // over the dropped letter.
    start[g_history.used - 1] = '\0';
  } else {
    ++g_history.entry_count;
  }
  // Fewer than two bytes are left in front, so the text slides back to the end of the area. It
  // takes at most 1,023 bytes here, which leaves ample room for the new entry.
  if (start - g_history.text < 2) {
    char *moved = g_history.text + VESK_HISTORY_TEXT_SIZE - g_history.used;
    std::memmove(moved, start, g_history.used);
    start = moved;
  }
  g_history.repeat_counter = 0;
  start -= 2;
  start[0] = category;
  start[1] = '|';
  g_history.used += 2;
  set_history_start(start);
}

void vesk_queue_buffer_anyop(void) { ++g_history.repeat_counter; }

void vesk_queue_buffer_uppercase_last(void) {
  ensure_history();
  if (g_history.used > 1) {
    // ASCII only: the categories are letters, and the result must not depend on a locale.
    char *start = history_start();
    // An upper-cased letter no longer equals its lower-case category, so the repeat test in
    // vesk_queue_buffer_add does not hold back the next one.
    if (start[0] >= 'a' && start[0] <= 'z') start[0] = static_cast<char>(start[0] - 'a' + 'A');
  }
}

char *vesk_queue_buffer_string(void) {
  ensure_history();
  return history_start();
}

uint64_t vesk_queue_buffer_string_len(void) {
  ensure_history();
  // The initialisation above makes used at least 1, so the unsigned subtraction cannot wrap.
  return g_history.used - 1;
}

// ---- RCE log mode ----

void vesk_set_logger_rce(void) { g_rce_log_mode = 1; }
void vesk_reset_logger_rce(void) { g_rce_log_mode = 0; }
int vesk_is_rce_logger_log_mode(void) { return g_rce_log_mode; }

}  // extern "C"
