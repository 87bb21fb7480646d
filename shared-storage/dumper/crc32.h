#pragma once
#include <cstdint>

// CRC-32, polynomial 0x04C11DB7, most significant bit first, no reflection, no final XOR.
uint32_t vesk_crc32(const void *data, int32_t length, uint32_t initial);
