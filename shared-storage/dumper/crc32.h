#pragma once
#include <cstddef>
#include <cstdint>

// CRC-32, polynomial 0x04C11DB7, most significant bit first, no reflection, no final XOR.
// Each byte: crc = (crc << 8) ^ T[(byte ^ (crc >> 24)) & 0xFF]. A negative length counts as 0.
uint32_t vesk_crc32(const void *data, int32_t length, uint32_t initial);

// The same CRC over any length, continuing from `crc`; the image reader checks its data in
// slices while they are still in cache.
uint32_t vesk_crc32_update(const void *data, std::size_t length, uint32_t crc);

// The ways the CRC is computed. vesk_crc32_update picks the fastest one the processor has;
// each is exposed so that all can be checked on any machine. A way the processor lacks
// falls back to the next slower one.
uint32_t vesk_crc32_tables(const void *data, std::size_t length, uint32_t crc);
bool vesk_crc32_has_carryless();  // 128-bit carry-less multiplication
bool vesk_crc32_has_wide();       // 256-bit carry-less multiplication
uint32_t vesk_crc32_carryless(const void *data, std::size_t length, uint32_t crc);
uint32_t vesk_crc32_wide(const void *data, std::size_t length, uint32_t crc);
