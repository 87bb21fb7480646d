// The built-in names of the environment table, and the table's build and check. Each name's
// slot is its CRC-8, and the module looks a name up there without collision handling, so a
// compile-time check pins the slot of every built-in name: a name added whose slot is taken
// does not build.
#include "env_table.h"

#include <cstring>

#include "brp_alloc.h"
#include "fatal.h"

extern constexpr const char *const VESK_ENV_NAMES[VESK_ENV_NAME_COUNT + 1] = {
    "REQUEST_METHOD",      "PHPE_REQUEST_METHOD",
    "QUERY_STRING",        "DOCUMENT_ROOT",
    "PHPE_DOCUMENT_ROOT",  "SERVER_NAME",
    "PHPE_SERVER_NAME",    "SCRIPT_NAME",
    "SCRIPT_FILENAME",     "REQUEST_SCHEME",
    "PHPE_REQUEST_SCHEME", "SERVER_PORT",
    "PHPE_REQUEST_URI",    "REMOTE_ADDR",
    "REQUEST_URI",         "SCRIPT_URI",
    "PHPE_SCRIPT_URI",     "HTTP_JENKINS_JOB",
    "HTTP_TEST_SUITE",     "HTTP_REPEATER_HASH",
    "HTTP_HOST",           nullptr,
};

namespace {

static_assert(vesk_env_crc8("123456789") == 0xF7);
static_assert(vesk_env_crc8("") == 0xFF);

// The module indexes the table without collision handling, so the slots the names take are
// part of the format; a name list where two names share a slot would not build.
constexpr uint8_t EXPECTED_SLOTS[VESK_ENV_NAME_COUNT] = {154, 110, 255, 63,  14,  151, 163, 248, 167, 113, 133,
                                                         200, 249, 120, 205, 142, 107, 181, 71,  40,  96};
constexpr bool slots_as_expected() {
  bool taken[256] = {};
  for (int i = 0; i < VESK_ENV_NAME_COUNT; ++i) {
    uint8_t k = vesk_env_crc8(VESK_ENV_NAMES[i]);
    if (k != EXPECTED_SLOTS[i] || taken[k]) return false;
    taken[k] = true;
  }
  return VESK_ENV_NAMES[VESK_ENV_NAME_COUNT] == nullptr;
}
static_assert(slots_as_expected());

}  // namespace

uint8_t vesk_env_gencrc(const char *text) { return vesk_env_crc8(text); }

void vesk_make_env_table(void *region, void *slots, int32_t mode) {
  if (mode == 0) {
    for (int k = 0; k < 256; ++k) vesk::store_ptr<char>(slots, k, nullptr);
  }
  for (const char *const *name = VESK_ENV_NAMES; *name; ++name) {
    uint8_t k = vesk_env_gencrc(*name);
    char *stored = vesk::load_ptr<char>(slots, k);
    if (mode == 0) {
      if (stored) vesk_fatal("[0122] Something wrong on env table generation %s with %s", *name, stored);
      char *copy = brp_strdup(region, *name);
      if (!copy) vesk_fatal("[0123] Something wrong with mem alloc for env table for string %s", *name);
      vesk::store_ptr<char>(slots, k, copy);
    } else {
      if (!stored) vesk_fatal("[0120] Something wrong on env table test can't find %s", *name);
      if (std::strcmp(stored, *name) != 0)
        vesk_fatal("[0121] Something wrong on env table test wrong value %s=>%s", *name, stored);
    }
  }
}
