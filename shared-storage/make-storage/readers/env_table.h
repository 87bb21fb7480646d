#pragma once
// The environment table of the storage: 256 slots, each CGI variable name in the slot
// numbered by its CRC-8, so a consumer finds a name with one hash and one comparison.
#include <cstdint>

constexpr int VESK_ENV_NAME_COUNT = 21;

// The built-in names in processing order, ended by a null pointer.
extern const char *const VESK_ENV_NAMES[VESK_ENV_NAME_COUNT + 1];

// CRC-8, polynomial 0x31, initial value 0xFF, most significant bit first, no final XOR.
constexpr uint8_t vesk_env_crc8(const char *text) {
  uint8_t crc = 0xFF;
  for (; *text; ++text) {
    crc = static_cast<uint8_t>(crc ^ static_cast<uint8_t>(*text));
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x31 : crc << 1);
  }
  return crc;
}

uint8_t vesk_env_gencrc(const char *text);

// slots: the first of 256 pointer slots (they may sit at any address). Mode 0 clears them
// and stores a region copy of every name; mode 1 checks a restored table (region may then
// be null). Every failure ends the process.
void vesk_make_env_table(void *region, void *slots, int32_t mode);
