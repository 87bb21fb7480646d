// The call history: one letter per call category, newest first, at most 512 entries in a
// fixed 4,096-byte area (the oldest is dropped). A call of the newest entry's category is
// entered again only once the repeat limit of other operations has passed since.
#include "request_context.h"

#include <cstring>

#include "ascii.h"

namespace {

alignas(8) HistoryArea g_history;

char *history_start() { return reinterpret_cast<char *>(static_cast<uintptr_t>(g_history.start)); }
void set_history_start(char *p) { g_history.start = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// A history that was never initialised is taken as initialised with limit 0, so an add
// before the module's init writes inside the area instead of through a null start.
void ensure_history() {
  if (g_history.capacity == 0) vesk_queue_buffer_init(0);
}

}  // namespace

const HistoryArea *vesk_queue_buffer_area() { return &g_history; }

extern "C" {

void vesk_queue_buffer_init(uint64_t limit) {
  g_history.repeat_limit = limit;
  g_history.capacity = VESK_HISTORY_TEXT_SIZE;
  g_history.entry_count = 0;
  g_history.repeat_counter = 0;
  g_history.used = 1;
  char *end = g_history.text + VESK_HISTORY_TEXT_SIZE - 1;
  *end = '\0';
  set_history_start(end);
}

void vesk_queue_buffer_add(char category) {
  ensure_history();
  char *start = history_start();
  if (g_history.used > 1 && start[0] == category && g_history.repeat_counter < g_history.repeat_limit) {
    g_history.repeat_counter = 0;
    return;
  }
  if (g_history.entry_count >= VESK_HISTORY_MAX_ENTRIES) {
    // Drop the oldest entry: its character and "|" at the end of the text.
    g_history.used -= 2;
    start[g_history.used - 1] = '\0';
  } else {
    ++g_history.entry_count;
  }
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
    start[0] = vesk::ascii_upper(start[0]);
  }
}

char *vesk_queue_buffer_string(void) {
  ensure_history();
  return history_start();
}

uint64_t vesk_queue_buffer_string_len(void) {
  ensure_history();
  return g_history.used - 1;
}

}  // extern "C"
