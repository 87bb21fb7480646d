// The parameters of the hooked call: fixed slots, each labelled for the checks, refilled by
// the module per call.
#include "request_context.h"

#include <cstring>

#include "subject_chars.h"

namespace {

constexpr std::size_t LABEL_SIZE = 8;  // "PHPFP_A="
constexpr std::size_t SLOT_SIZE = 1035;
constexpr int32_t PARAM_MAX = 1024;  // kept as it is
constexpr int32_t PARAM_CUT = 1023;  // what a longer value is cut to
static_assert(LABEL_SIZE + PARAM_MAX + 1 <= SLOT_SIZE);

struct ParamSlots {
  char slot[VESK_PARAM_SLOTS][SLOT_SIZE];
  int32_t length[VESK_PARAM_SLOTS];
  int32_t count;
  // Reset whenever its slot is written; a slot is written only here.
  SubjectChars chars[VESK_PARAM_SLOTS];
};
ParamSlots g_params;

}  // namespace

SubjectChars *vesk_param_chars(int32_t index) {
  return index >= 0 && index < g_params.count ? &g_params.chars[index] : nullptr;
}

extern "C" {

int vesk_add_func_param_value_add_new(const char *text, int32_t length) {
  if (g_params.count >= VESK_PARAM_SLOTS) return -1;
  int32_t limit = length > PARAM_MAX ? PARAM_CUT : length;
  if (limit < 0) limit = 0;
  // The stored length is what was copied, so a value with an early zero byte never makes
  // a later check read past its terminator.
  const std::size_t n = text ? strnlen(text, static_cast<std::size_t>(limit)) : 0;
  const int32_t i = g_params.count;
  char *slot = g_params.slot[i];
  std::memcpy(slot, "PHPFP_", 6);
  slot[6] = static_cast<char>('A' + i);
  slot[7] = '=';
  if (n > 0) std::memcpy(slot + LABEL_SIZE, text, n);
  slot[LABEL_SIZE + n] = '\0';
  g_params.length[i] = static_cast<int32_t>(n);
  g_params.chars[i].reset();
  g_params.count = i + 1;
  return 0;
}

int vesk_add_func_param_value_new(const char *text, int32_t length) {
  return vesk_add_func_param_value_add_new(text, length);
}

int vesk_add_func_param_new(const char *text, int32_t length) {
  return vesk_add_func_param_value_add_new(text, length);
}

void vesk_free_func_params_new(void) { g_params.count = 0; }

const char *vesk_get_params_index_new(int32_t *index, int32_t *length) {
  if (index == nullptr) return nullptr;
  const int32_t i = *index;
  if (i < 0 || i >= g_params.count || i >= VESK_PARAM_SLOTS) {
    *index = -1;
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  if (length != nullptr) *length = g_params.length[i];
  return g_params.slot[i] + LABEL_SIZE;
}

const char *vesk_get_params_new(int32_t *index, int32_t *length) {
  const char *value = vesk_get_params_index_new(index, length);
  if (value != nullptr) ++*index;
  return value;
}

int32_t vesk_get_params_new_numb(void) { return g_params.count; }

const char *vesk_get_params_new_raw(int32_t index) {
  if (index < 0 || index >= VESK_PARAM_SLOTS || index >= g_params.count) return nullptr;
  return g_params.slot[index];
}

}  // extern "C"
