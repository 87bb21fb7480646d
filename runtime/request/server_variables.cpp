// The server variables of the request, taken from the environment (or from
// /proc/self/environ, or set one by one by the module) through the fixed set of names the
// checks read: a small heap list, refilled per request.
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

extern char **environ;

namespace {

// Zeroed static storage is a valid empty list, so entries can be added before any init call. The
// list owns its nodes with their text, and refilling it frees them.
ParamList g_server;

constexpr int32_t SERVER_VALUE_MAX = 1024;
// These bounds enclose the lengths of the names in the set: the shortest, HTTP_HOST, has 9
// characters and the longest 19.
constexpr std::size_t ENV_NAME_MIN = 9;
constexpr std::size_t ENV_NAME_MAX = 20;

// The position in this table is the index vesk_server_variable_name takes, so reordering the names
// changes what callers get for a number. Each view covers a string literal, which is why its
// data() can be handed out as a zero-terminated C string.
constexpr std::array<std::string_view, 21> SERVER_NAMES = {
    "HTTP_HOST",        "SERVER_NAME",         "SERVER_PORT",     "REMOTE_ADDR",        "REQUEST_SCHEME",
    "SCRIPT_URI",       "SCRIPT_NAME",         "PHPE_SCRIPT_URI", "PHPE_DOCUMENT_ROOT", "HTTP_REPEATER_HASH",
    "HTTP_TEST_SUITE",  "SCRIPT_FILENAME",     "DOCUMENT_ROOT",   "REQUEST_URI",        "PHPE_REQUEST_METHOD",
    "PHPE_REQUEST_URI", "PHPE_REQUEST_SCHEME", "REQUEST_METHOD",  "PHPE_SERVER_NAME",   "QUERY_STRING",
    "HTTP_JENKINS_JOB"};

constexpr bool names_fit_filter() {
  for (std::string_view n : SERVER_NAMES)
    if (n.size() < ENV_NAME_MIN || n.size() > ENV_NAME_MAX) return false;
  return true;
}
static_assert(names_fit_filter(), "the length filter must not hide a name of the set");

// Callback for both environment sources. The entry is copied into the list, so it need not outlive
// the call.
void keep_if_server_variable(const char *entry, int32_t length) {
  if (vesk_need_save_env_variable(entry, length)) vesk_add_func_param(&g_server, entry, length);
}

}  // namespace

int64_t slurp_file(const char *path, char **out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  if (path == nullptr) return -1;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // The buffer always has one byte more than capacity, which keeps room for the terminator even
  // when the data fills it exactly.
  std::size_t capacity = 4096, used = 0;
  char *buffer = static_cast<char *>(std::malloc(capacity + 1));
  while (buffer != nullptr) {
    const ssize_t n = read(fd, buffer + used, capacity - used);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
    // Growing as soon as the buffer is full keeps the next read's size above zero. A read of zero
    // bytes would return 0 and pass for the end of the file.
    if (used == capacity) {
      capacity *= 2;
      char *grown = static_cast<char *>(std::realloc(buffer, capacity + 1));
      // A failed realloc leaves the old block allocated, so it is freed here. The null buffer then
      // ends the loop, and the function returns -1 after closing the file.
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

void iter_proc_self_environ(vesk_env_callback callback, const char *path) {
  if (callback == nullptr) return;
  char *data = nullptr;
  const int64_t size = slurp_file(path, &data);
  if (size < 0) return;
  // Steps from terminator to terminator. With the 9 bytes "A=1", 0, 0, "B=2", 0 the offsets are 0,
  // 4, 5 and 9: the empty entry at 4 is passed over and the loop ends at 9.
  for (int64_t at = 0; at < size;) {
    const char *entry = data + at;
    const auto length = static_cast<int64_t>(strnlen(entry, static_cast<std::size_t>(size - at)));
    if (length > 0 && length <= INT32_MAX) callback(entry, static_cast<int32_t>(length));
    at += length + 1;
  }
  // The entries passed to the callback point into this buffer, so a callback must copy whatever it
  // keeps.
  std::free(data);
}

extern "C" {

// Appends a node with its own copies of value and name. The length is only an upper limit: the
// copy stops at the first zero byte and at SERVER_VALUE_MAX, so a length of 5000 stores at most
// 1024 bytes. A null value or a negative length gives an empty string.
int vesk_add_func_param_value_add(ParamList *list, const char *value, const char *name, int32_t length) {
  if (list == nullptr) return -1;
  int32_t limit = length > SERVER_VALUE_MAX ? SERVER_VALUE_MAX : length;
  if (limit < 0) limit = 0;
  const std::size_t n = value ? strnlen(value, static_cast<std::size_t>(limit)) : 0;
  auto *node = static_cast<ParamNode *>(std::calloc(1, sizeof(ParamNode)));
  char *copy = static_cast<char *>(std::malloc(n + 1));
  char *name_copy = name ? strdup(name) : nullptr;
  // The three allocations are checked together before the list is touched, so a failure leaves its
  // links and count as they were and only sets the error mark.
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
  // Indexes start at 1 and continue from the last node, so a list that was emptied counts from 1
  // again.
  node->index = list->last ? list->last->index + 1 : 1;
  node->next = nullptr;
  if (list->last)
    list->last->next = node;
  else
    list->first = node;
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

// Frees the nodes with their texts but not the ParamList itself, which stays usable for new
// entries.
void vesk_free_func_params(ParamList *list) {
  if (list == nullptr) return;
  for (ParamNode *n = list->first; n != nullptr;) {
    ParamNode *next = n->next;
    std::free(n->value);
    std::free(n->name);
    std::free(n);
    n = next;
  }
  list->first = nullptr;
  list->last = nullptr;
  list->count = 0;
}

// Empties the list first so that entries of an earlier fill do not remain. The proc file is read
// only when environ is null; an environment that is present but empty gives an empty list.
void vesk_init_global_server(void) {
  vesk_free_func_params(&g_server);
  if (environ != nullptr)
    iter_environ(keep_if_server_variable);
  else
    iter_proc_self_environ(keep_if_server_variable);
}

void vesk_init_global_server_no_env(void) { vesk_free_func_params(&g_server); }

int vesk_add_value_to_global_server(const char *text, int32_t length) {
  return vesk_add_func_param(&g_server, text, length);
}

void vesk_clean_global_server(void) { vesk_free_func_params(&g_server); }
ParamList *vesk_get_global_server(void) { return &g_server; }

const char *vesk_server_variable_name(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= SERVER_NAMES.size()) return nullptr;
  return SERVER_NAMES[static_cast<std::size_t>(index)].data();
}

// Returns 1 when the entry was stored, 0 when the name is null or not in the set, and -1 when
// memory ran out.
int vesk_add_named_value_to_global_server(const char *name, const char *value, size_t length) {
  if (name == nullptr) return 0;
  // A name of more than 20 characters is measured as 21, which no name in the set has, so it is
  // refused without reading it to its end.
  const std::size_t name_length = strnlen(name, ENV_NAME_MAX + 1);
  const char *stored = vesk_env_filter_check(name, static_cast<int32_t>(name_length));
  if (stored == nullptr) return 0;
  // The entry reads as the environment's would, "NAME=value", cut where an environment
  // entry is cut, so the checks see one form whichever source filled the list.
  char entry[SERVER_VALUE_MAX + 1];
  // The value needs no terminator within length bytes, because both strnlen and the precision in
  // the format below stop at the bound.
  const std::size_t value_length = value != nullptr ? strnlen(value, length) : 0;
  const int n = std::snprintf(entry, sizeof entry, "%s=%.*s", stored,
                              static_cast<int>(std::min<std::size_t>(value_length, SERVER_VALUE_MAX)),
                              value != nullptr ? value : "");
  // snprintf returns the length the full text would have had. QUERY_STRING with a 1024-byte value
  // gives 12 + 1 + 1024 = 1037, while entry holds 1024 characters, hence the clamp.
  const int32_t entry_length = static_cast<int32_t>(std::min<std::size_t>(n < 0 ? 0 : n, SERVER_VALUE_MAX));
  return vesk_add_func_param_value_add(&g_server, entry, stored, entry_length) == 0 ? 1 : -1;
}

// Searches the stored "NAME=value" text rather than node->name, which is null for entries taken
// from the environment. The first match wins, and the result points into the node, so it is valid
// only until the list is freed or refilled.
const char *vesk_get_global_server_value(const char *name, int32_t *length) {
  if (length != nullptr) *length = 0;
  if (name == nullptr) return nullptr;
  const std::string_view wanted(name);
  for (const ParamNode *n = g_server.first; n != nullptr; n = n->next) {
    const std::string_view entry(n->value, static_cast<std::size_t>(n->length));
    // The size test keeps the index in range, and the '=' test stops a prefix from matching:
    // SCRIPT does not find "SCRIPT_URI=x". For REQUEST_URI in "REQUEST_URI=/a" the value length is
    // 14 - 11 - 1 = 2.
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
  const auto name_length = static_cast<std::size_t>(eq ? eq - entry : length);
  // Turns away most lengths before the table is searched; "PATH=/bin" has a name of 4 and ends
  // here. An entry without '=' counts as a name in full.
  if (name_length < ENV_NAME_MIN || name_length > ENV_NAME_MAX) return 0;
  return vesk_env_filter_check(entry, static_cast<int32_t>(name_length)) != nullptr ? 1 : 0;
}

// Exact, case-sensitive match. The result is the table's own literal, not the caller's pointer, so
// it stays valid after the caller's text is gone.
const char *vesk_env_filter_check(const char *name, int32_t length) {
  if (name == nullptr || length <= 0) return nullptr;
  const std::string_view wanted(name, static_cast<std::size_t>(length));
  for (std::string_view n : SERVER_NAMES)
    if (n == wanted) return n.data();
  return nullptr;
}

}  // extern "C"
