// The prepared buffer: the module's texts of the request (a fixed part) and of the running
// call (a dynamic part on top of it), in fixed-size static entries.
#include "request_context.h"

#include <cstring>

namespace {

constexpr int PREPARED_ENTRIES = 100;
constexpr int PREPARED_REQUEST_ENTRIES = 80;
constexpr std::size_t PREPARED_ENTRY_SIZE = 4096;

struct PreparedBuffer {
  char entry[PREPARED_ENTRIES][PREPARED_ENTRY_SIZE];
  int count;
  int fixed;
};
PreparedBuffer g_prepared;

int add_prepared(const char *text, int limit) {
  if (text == nullptr) return 0;
  if (g_prepared.count >= limit) return -1;
  char *e = g_prepared.entry[g_prepared.count];
  const std::size_t n = strnlen(text, PREPARED_ENTRY_SIZE - 1);
  std::memcpy(e, text, n);
  e[n] = '\0';
  ++g_prepared.count;
  return 1;
}

}  // namespace

extern "C" {

void vesk_clear_prepared_buffer(void) { std::memset(&g_prepared, 0, sizeof g_prepared); }
int vesk_add_prepared_buffer_req_data(const char *text) { return add_prepared(text, PREPARED_REQUEST_ENTRIES); }
void vesk_fix_prepared_buffer(void) { g_prepared.fixed = g_prepared.count; }
int vesk_add_prepared_buffer_dyn_data(const char *text) { return add_prepared(text, PREPARED_ENTRIES); }
void vesk_restore_buffer_for_dynamic(void) { g_prepared.count = g_prepared.fixed; }
int vesk_is_prepared_buffer_fixed(void) { return g_prepared.fixed; }
int vesk_prepared_buffer_length(void) { return g_prepared.count; }

const char *vesk_prepared_buffer_get(int index) {
  if (index < 0 || index >= g_prepared.count) return nullptr;
  return g_prepared.entry[index];
}

}  // extern "C"
