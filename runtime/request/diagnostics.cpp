// The module's debug log, the parameter dumps and the listings of the hooked-function
// tables.
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "group_records.h"
#include "request_context.h"
#include "str_map.h"

namespace {

// A longer message is cut by vsnprintf to 15,999 characters and its terminator.
constexpr std::size_t MESSAGE_SIZE = 16000;
int g_test_enabled;

const char *or_empty(const char *s) { return s ? s : ""; }

// Text value of a map node (codes and group names are stored zero-terminated).
const char *text_value(const MapIter &it) { return static_cast<const char *>(map_value_(&it)); }

}  // namespace

extern "C" {

// Opens and closes the file on each call, so a caller may build one line from several calls. The
// file name is the prefix plus the process id, which keeps processes apart. Mode 1 writes time,
// message and line end; mode 2 time and message without a line end; mode 0 the bare message; any
// other value the message and a line end.
void vesk_write_debug_log(const char *prefix, int mode, const char *format, ...) {
  if (prefix == nullptr || format == nullptr) return;
  char path[VESK_PATH_SIZE];
  const int n = std::snprintf(path, sizeof path, "%s.%d", prefix, static_cast<int>(getpid()));
  // A cut path would name some other file, so nothing is written then.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return;
  FILE *f = std::fopen(path, "ae");
  if (f == nullptr) return;
  char message[MESSAGE_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (mode == 1 || mode == 2) {
    timeval now{};
    gettimeofday(&now, nullptr);
    std::fprintf(f, mode == 1 ? "[%lld.%lld] %s\n" : "[%lld.%lld] %s", static_cast<long long>(now.tv_sec),
                 static_cast<long long>(now.tv_usec / 1000), message);
  } else if (mode != 0) {
    std::fprintf(f, "%s\n", message);
  } else {
    std::fputs(message, f);
  }
  std::fclose(f);
}

// Builds one log line from three kinds of call: mode 2 opens it with the time, mode 0 adds each
// value, and mode 3 with an empty message supplies the line end. Values a and b of function f read
// "FUNC PARAMS f:a,b," behind the time.
void vesk_print_params(const ParamNode *first, const char *function_name, const char *prefix) {
  if (first == nullptr || prefix == nullptr) return;
  vesk_write_debug_log(prefix, 2, "FUNC PARAMS %s:", or_empty(function_name));
  for (const ParamNode *n = first; n != nullptr; n = n->next)
    vesk_write_debug_log(prefix, 0, "%s,", or_empty(n->value));
  vesk_write_debug_log(prefix, 3, "%s", "");
}

void vesk_print_params_new(const char *function_name, const char *prefix) {
  if (prefix == nullptr || vesk_get_params_new_numb() <= 0) return;
  vesk_write_debug_log(prefix, 2, "FUNC PARAMS %s:", or_empty(function_name));
  // The getter moves index forward itself and returns null past the last slot, which ends the
  // loop.
  int32_t index = 0, length = 0;
  while (const char *value = vesk_get_params_new(&index, &length)) vesk_write_debug_log(prefix, 0, "%s,", value);
  vesk_write_debug_log(prefix, 3, "%s", "");
}

void vesk_print_func_dict(void) { vesk_print_func_dict_of(vesk_get_global_data()); }
void vesk_print_func_dict_letter(void) { vesk_print_func_dict_letter_of(vesk_get_global_data()); }
void vesk_print_groups_dict(void) { vesk_print_groups_dict_of(vesk_get_global_data()); }

void vesk_check_test_enabled(void) { g_test_enabled = 0; }
int vesk_is_test_env_enabled(void) { return g_test_enabled; }

// Keeps the low byte of a in bits 16 to 23 and the low byte of b in bits 24 to 31, with bit 0 set:
// a = 0x41 and b = 0x42 give 0x42410001.
uint32_t vesk_make_anyop_old(uint32_t a, uint32_t b) { return ((a << 16) & 0xFFFFFFu) | 1u | (b << 24); }

}  // extern "C"

void vesk_print_func_dict_of(const GlobalData *root) {
  if (root == nullptr) return;
  bool printed[256] = {};
  MapIter it = map_iter_();
  while (const char *function = map_next_(&root->transformators, &it)) {
    const char *code = text_value(it);
    if (code == nullptr || code[0] == '\0') continue;
    // Plain char may be signed; the cast keeps the index within 0 to 255.
    const auto prefix = static_cast<unsigned char>(code[0]);
    if (printed[prefix]) continue;
    printed[prefix] = true;
    const char key[2] = {code[0], '\0'};
    // Groups are keyed by the one-letter code. Without a group, the first function met with that
    // code stands for it.
    const char *group = static_cast<const char *>(map_get_(&root->groups, key));
    std::printf("%c\t%s\n", code[0], group ? group : function);
  }
}

void vesk_print_func_dict_letter_of(const GlobalData *root) {
  if (root == nullptr) return;
  MapIter it = map_iter_();
  while (const char *function = map_next_(&root->transformators, &it)) {
    const char *code = text_value(it);
    if (code == nullptr || code[0] == '\0') continue;
    std::printf("%c\t%s\n", code[0], function);
  }
  it = map_iter_();
  while (const char *function = map_next_(&root->groups, &it)) {
    const char *group = text_value(it);
    // A group name that is also a function name was already met in the first loop.
    if (group == nullptr || map_get_(&root->transformators, group) != nullptr) continue;
    std::printf("%c\t%s\n", function[0], group);
  }
}

void vesk_print_groups_dict_of(const GlobalData *root) {
  if (root == nullptr) return;
  // Enabled for no particular application or group id: the groups that run by default.
  for (auto *g = static_cast<const GroupDetector *>(root->groups_detectors); g != nullptr; g = g->next)
    if (g->enabled != 0) std::printf("%d\t%s\n", g->group_id, or_empty(g->group_name));
}
