#pragma once
// Request context: the running script, the call parameters, the server variables, the
// prepared buffer, the call history and the RCE log mode, plus the debug log and the
// listings. The public operations are declared in vesk_runtime.h; this header adds what
// the rest of the runtime (check chain, attach) and the tests use.
#include <cstddef>
#include <cstdint>

#include "global_data.h"
#include "vesk_runtime.h"

class SubjectChars;

// The summary of the bytes of parameter number index for the pattern checks
// (subject_chars.h), valid while the parameter is; null for a parameter the call does not
// have.
SubjectChars *vesk_param_chars(int32_t index);

// Stored length of the running script's name (strnlen of the buffer, at most 4,096).
std::size_t vesk_get_cur_php_fname_len();
// The pointer the running script's name was last set from; null when reset. The per-script
// rule lookup memoises on it together with the name.
const void *vesk_get_cur_php_fname_token();

// Environment sources. The callback gets each entry ("NAME=value") and its length.
using vesk_env_callback = void (*)(const char *entry, int32_t length);
// Reads the whole file into a new heap buffer (*out, to be freed by the caller, with a
// zero byte after the data). Bytes read, or -1 when the file does not open or memory runs
// out (*out is then null).
int64_t slurp_file(const char *path, char **out);
void iter_environ(vesk_env_callback callback);
// Each zero-terminated, non-empty entry of an environ-style file (by default
// "/proc/self/environ"). Nothing when the file cannot be read.
void iter_proc_self_environ(vesk_env_callback callback, const char *path = "/proc/self/environ");

// Call history area: six 64-bit header fields and the text area, 4,096 bytes in all.
constexpr std::size_t VESK_HISTORY_AREA_SIZE = 4096;
constexpr std::size_t VESK_HISTORY_TEXT_SIZE = 4048;
constexpr uint64_t VESK_HISTORY_MAX_ENTRIES = 512;
struct HistoryArea {
  uint64_t repeat_limit;
  uint64_t entry_count;
  uint64_t repeat_counter;
  uint64_t used;      // bytes of the text with its terminator; 1 when empty
  uint64_t start;     // address of the newest entry's character
  uint64_t capacity;  // VESK_HISTORY_TEXT_SIZE
  char text[VESK_HISTORY_TEXT_SIZE];
};
static_assert(sizeof(HistoryArea) == VESK_HISTORY_AREA_SIZE);
static_assert(__builtin_offsetof(HistoryArea, repeat_limit) == 0);
static_assert(__builtin_offsetof(HistoryArea, entry_count) == 8);
static_assert(__builtin_offsetof(HistoryArea, repeat_counter) == 16);
static_assert(__builtin_offsetof(HistoryArea, used) == 24);
static_assert(__builtin_offsetof(HistoryArea, start) == 32);
static_assert(__builtin_offsetof(HistoryArea, capacity) == 40);
static_assert(__builtin_offsetof(HistoryArea, text) == 48);
const HistoryArea *vesk_queue_buffer_area();

// The listings over a given root record (the public forms use the attached one).
void vesk_print_func_dict_of(const GlobalData *root);
void vesk_print_func_dict_letter_of(const GlobalData *root);
void vesk_print_groups_dict_of(const GlobalData *root);
