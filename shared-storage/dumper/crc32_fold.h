#pragma once
// Folding blocks of the CRC-32 with carry-less multiplication, shared by the CRC itself and
// by the image reader, which descrambles and folds its data in one pass.
//
// 16 message bytes are one polynomial of degree below 128 whose top coefficient is the top
// bit of the first byte. Folding a 128-bit value A = H x^64 + L forward by d bits gives
// H (x^(d+64) mod P) + L (x^d mod P), two products below 96 bits: again a 128-bit value,
// congruent to the message so far. Finally A x^32 mod P is the CRC, i.e. the CRC from 0 of
// A's 16 bytes written most significant first.
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>

namespace vesk::crc_fold {

constexpr uint64_t POLY = 0x04C11DB7;

// x^d mod P.
constexpr uint64_t xpow_mod(unsigned d) {
  uint64_t r = 1;
  for (unsigned i = 0; i < d; ++i) {
    r <<= 1;
    if (r & 0x100000000ull) r ^= 0x100000000ull | POLY;
  }
  return r;
}

struct Constants {
  uint64_t high;  // x^(d+64) mod P
  uint64_t low;   // x^d mod P
};
constexpr Constants by(unsigned d) { return {xpow_mod(d + 64), xpow_mod(d)}; }

constexpr Constants BY_512 = by(512);
constexpr Constants BY_384 = by(384);
constexpr Constants BY_256 = by(256);
constexpr Constants BY_128 = by(128);

#define VESK_CLMUL_TARGET __attribute__((target("pclmul,ssse3")))

VESK_CLMUL_TARGET inline __m128i vector(Constants k) {
  return _mm_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low));
}

VESK_CLMUL_TARGET inline __m128i fold(__m128i a, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00));
}

// Byte order of a block turned around, so that the first byte is the most significant.
VESK_CLMUL_TARGET inline __m128i reverse_mask() {
  return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// Four blocks folded into one: a0 came first, a3 last.
VESK_CLMUL_TARGET inline __m128i combine(__m128i a0, __m128i a1, __m128i a2, __m128i a3) {
  return _mm_xor_si128(_mm_xor_si128(fold(a0, vector(BY_384)), fold(a1, vector(BY_256))),
                       _mm_xor_si128(fold(a2, vector(BY_128)), a3));
}

// The starting register value of a CRC is an XOR into the first four message bytes.
VESK_CLMUL_TARGET inline __m128i initial(uint32_t crc) { return _mm_set_epi32(static_cast<int>(crc), 0, 0, 0); }

// Eight blocks in flight on processors with 256-bit carry-less multiplication: each 256-bit
// lane pair holds two consecutive blocks, folded forward by 1024 bits at a time.
#define VESK_WIDE_TARGET __attribute__((target("vpclmulqdq,avx2,pclmul,ssse3")))

constexpr Constants BY_1024 = by(1024);

VESK_WIDE_TARGET inline __m256i wide_vector(Constants k) {
  const auto h = static_cast<long long>(k.high);
  const auto l = static_cast<long long>(k.low);
  return _mm256_set_epi64x(h, l, h, l);
}

VESK_WIDE_TARGET inline __m256i wide_fold(__m256i a, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(a, k, 0x11), _mm256_clmulepi64_epi128(a, k, 0x00));
}

VESK_WIDE_TARGET inline __m256i wide_reverse_mask() { return _mm256_broadcastsi128_si256(reverse_mask()); }

VESK_WIDE_TARGET inline __m256i wide_initial(uint32_t crc) {
  return _mm256_set_epi32(0, 0, 0, 0, static_cast<int>(crc), 0, 0, 0);
}

// Eight blocks (a0 low lane first, a3 high lane last) folded into one.
VESK_WIDE_TARGET inline __m128i wide_combine(__m256i a0, __m256i a1, __m256i a2, __m256i a3) {
  const __m256i k256 = wide_vector(BY_256);
  __m256i a = _mm256_xor_si256(wide_fold(a0, k256), a1);
  a = _mm256_xor_si256(wide_fold(a, k256), a2);
  a = _mm256_xor_si256(wide_fold(a, k256), a3);
  return _mm_xor_si128(fold(_mm256_castsi256_si128(a), vector(BY_128)), _mm256_extracti128_si256(a, 1));
}

}  // namespace vesk::crc_fold

#endif
