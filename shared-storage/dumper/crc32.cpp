// The CRC every image carries, fast enough that checking a restore costs little beside
// reading it: sixteen-byte table slices everywhere, and on x86-64 carry-less multiplication
// folds (128-bit, or wider where the processor has them), chosen once at start-up. Every
// path gives the result of the bytewise definition; the tables are built at compile time
// and pinned by static_asserts.
#include "crc32.h"

#include <array>
#include <cstring>

#include "crc32_fold.h"

namespace {

constexpr uint32_t POLY = 0x04C11DB7;
constexpr unsigned SLICES = 16;

using Tables = std::array<std::array<uint32_t, 256>, SLICES>;

// tables[k][b]: what byte b followed by k zero bytes adds to the register. tables[0] is the
// one-byte table of the definition; the others let 16 bytes go through in one step.
constexpr Tables make_tables() {
  Tables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b << 24;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ POLY : (c << 1);
    t[0][b] = c;
  }
  for (unsigned k = 1; k < SLICES; ++k)
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 24];
  return t;
}

constexpr Tables TABLES = make_tables();
static_assert(TABLES[0][1] == POLY);
static_assert(TABLES[0][0x80] == 0x690CE0EE);

inline uint32_t big_endian32(const unsigned char *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline uint32_t bytewise(const unsigned char *p, std::size_t n, uint32_t crc) {
  for (std::size_t i = 0; i < n; ++i) crc = (crc << 8) ^ TABLES[0][(p[i] ^ (crc >> 24)) & 0xFF];
  return crc;
}

uint32_t by_tables(const unsigned char *p, std::size_t n, uint32_t crc) {
  const auto &t = TABLES;
  while (n >= SLICES) {
    // The register's four bytes meet the first four message bytes; every byte j of the
    // block then contributes its table for the 15 - j bytes that follow it.
    const uint32_t c = crc ^ big_endian32(p);
    crc = t[15][c >> 24] ^ t[14][(c >> 16) & 0xFF] ^ t[13][(c >> 8) & 0xFF] ^ t[12][c & 0xFF] ^ t[11][p[4]] ^
          t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^
          t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
    p += SLICES;
    n -= SLICES;
  }
  return bytewise(p, n, crc);
}

#if defined(__x86_64__)

namespace fold = vesk::crc_fold;

constexpr std::size_t CARRYLESS_MIN = 128;
constexpr std::size_t WIDE_MIN = 256;

VESK_CLMUL_TARGET inline __m128i load_block(const unsigned char *p, __m128i reverse) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), reverse);
}

// Folds the remaining whole blocks into `a`, turns it into the CRC and goes on with the
// tables over the last bytes.
VESK_CLMUL_TARGET uint32_t finish(const unsigned char *p, std::size_t n, __m128i a) {
  const __m128i reverse = fold::reverse_mask();
  const __m128i k128 = fold::vector(fold::BY_128);
  while (n >= 16) {
    a = _mm_xor_si128(fold::fold(a, k128), load_block(p, reverse));
    p += 16;
    n -= 16;
  }
  unsigned char folded[16];
  _mm_storeu_si128(reinterpret_cast<__m128i *>(folded), _mm_shuffle_epi8(a, reverse));
  return by_tables(p, n, by_tables(folded, sizeof folded, 0));
}

VESK_CLMUL_TARGET uint32_t by_carryless(const unsigned char *p, std::size_t n, uint32_t crc) {
  if (n < CARRYLESS_MIN) return by_tables(p, n, crc);
  const __m128i reverse = fold::reverse_mask();
  // Four blocks in flight so that the multiplications overlap.
  __m128i a0 = _mm_xor_si128(load_block(p, reverse), fold::initial(crc));
  __m128i a1 = load_block(p + 16, reverse);
  __m128i a2 = load_block(p + 32, reverse);
  __m128i a3 = load_block(p + 48, reverse);
  p += 64;
  n -= 64;
  const __m128i k512 = fold::vector(fold::BY_512);
  while (n >= 64) {
    a0 = _mm_xor_si128(fold::fold(a0, k512), load_block(p, reverse));
    a1 = _mm_xor_si128(fold::fold(a1, k512), load_block(p + 16, reverse));
    a2 = _mm_xor_si128(fold::fold(a2, k512), load_block(p + 32, reverse));
    a3 = _mm_xor_si128(fold::fold(a3, k512), load_block(p + 48, reverse));
    p += 64;
    n -= 64;
  }
  return finish(p, n, fold::combine(a0, a1, a2, a3));
}

VESK_WIDE_TARGET inline __m256i load_wide(const unsigned char *p, __m256i reverse) {
  return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), reverse);
}

VESK_WIDE_TARGET uint32_t by_wide(const unsigned char *p, std::size_t n, uint32_t crc) {
  if (n < WIDE_MIN) return by_carryless(p, n, crc);
  const __m256i reverse = fold::wide_reverse_mask();
  __m256i a0 = _mm256_xor_si256(load_wide(p, reverse), fold::wide_initial(crc));
  __m256i a1 = load_wide(p + 32, reverse);
  __m256i a2 = load_wide(p + 64, reverse);
  __m256i a3 = load_wide(p + 96, reverse);
  p += 128;
  n -= 128;
  const __m256i k1024 = fold::wide_vector(fold::BY_1024);
  while (n >= 128) {
    a0 = _mm256_xor_si256(fold::wide_fold(a0, k1024), load_wide(p, reverse));
    a1 = _mm256_xor_si256(fold::wide_fold(a1, k1024), load_wide(p + 32, reverse));
    a2 = _mm256_xor_si256(fold::wide_fold(a2, k1024), load_wide(p + 64, reverse));
    a3 = _mm256_xor_si256(fold::wide_fold(a3, k1024), load_wide(p + 96, reverse));
    p += 128;
    n -= 128;
  }
  return finish(p, n, fold::wide_combine(a0, a1, a2, a3));
}

bool detect_carryless() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}

bool detect_wide() {
  __builtin_cpu_init();
  return detect_carryless() && __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2");
}

// Until these are set during start-up, every caller gets the tables: slower, same result.
const bool HAVE_CARRYLESS = detect_carryless();
const bool HAVE_WIDE = detect_wide();

#endif

}  // namespace

uint32_t vesk_crc32_tables(const void *data, std::size_t length, uint32_t crc) {
  return by_tables(static_cast<const unsigned char *>(data), length, crc);
}

bool vesk_crc32_has_carryless() {
#if defined(__x86_64__)
  return HAVE_CARRYLESS;
#else
  return false;
#endif
}

bool vesk_crc32_has_wide() {
#if defined(__x86_64__)
  return HAVE_WIDE;
#else
  return false;
#endif
}

uint32_t vesk_crc32_carryless(const void *data, std::size_t length, uint32_t crc) {
#if defined(__x86_64__)
  if (HAVE_CARRYLESS) return by_carryless(static_cast<const unsigned char *>(data), length, crc);
#endif
  return by_tables(static_cast<const unsigned char *>(data), length, crc);
}

uint32_t vesk_crc32_wide(const void *data, std::size_t length, uint32_t crc) {
#if defined(__x86_64__)
  if (HAVE_WIDE) return by_wide(static_cast<const unsigned char *>(data), length, crc);
#endif
  return vesk_crc32_carryless(data, length, crc);
}

uint32_t vesk_crc32_update(const void *data, std::size_t length, uint32_t crc) {
  return vesk_crc32_wide(data, length, crc);
}

uint32_t vesk_crc32(const void *data, int32_t length, uint32_t initial) {
  if (length <= 0) return initial;
  return vesk_crc32_update(data, static_cast<std::size_t>(length), initial);
}
