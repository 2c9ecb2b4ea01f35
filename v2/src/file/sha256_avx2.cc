// SHA-256 compression for x86-64 processors with AVX2 and BMI2 but without
// the SHA extensions. The message schedules of two consecutive blocks are
// expanded together, four words of each at a time, one block per 128-bit
// lane of the 256-bit registers, and stored with their round constants
// added. The rounds then run in general registers: rorx rotates without
// touching the flags and andn gives the ~e & g of Ch in one instruction.
// The vector work is spread over the rounds of both blocks, so that the
// processor can overlap it with them.
#include "v2/src/file/sha256_x86.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <cpuid.h>
#include <immintrin.h>

#include "v2/src/file/sha256.h"

// Per-function targets keep the library itself built for the baseline CPU.
// Like the portable compression, this one touches only its own stack and the
// caller's blocks, so the thread sanitizer's checks are left out of it and of
// everything it inlines (they must agree, or nothing is inlined).
#define TAVRIN_AVX2_TARGET __attribute__((target("avx2,bmi,bmi2"), no_sanitize("thread")))
// The rounds only stay in registers when every helper is inlined.
#define TAVRIN_AVX2_INLINE TAVRIN_AVX2_TARGET inline __attribute__((always_inline))

namespace tavrin::v2::file_lane {

namespace {

// ---- message schedule, two blocks at a time --------------------------------

TAVRIN_AVX2_INLINE __m256i load_words(const uint8_t* first, const uint8_t* second) {
  // Message words are big-endian.
  const __m256i byte_swap =
      _mm256_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL, 0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  const __m256i both =
      _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first))),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(second)), 1);
  return _mm256_shuffle_epi8(both, byte_swap);
}

// sigma0(x) = ror(x, 7) ^ ror(x, 18) ^ (x >> 3) in every word.
TAVRIN_AVX2_INLINE __m256i small_sigma0(__m256i x) {
  const __m256i right = _mm256_xor_si256(_mm256_srli_epi32(x, 7), _mm256_srli_epi32(x, 18));
  const __m256i left = _mm256_xor_si256(_mm256_slli_epi32(x, 25), _mm256_slli_epi32(x, 14));
  return _mm256_xor_si256(_mm256_xor_si256(right, left), _mm256_srli_epi32(x, 3));
}

// sigma1 of words 0 and 2 of x = {p, p, q, q}: with a word in both halves of
// a 64-bit lane, a 64-bit shift right is a 32-bit rotation of its low half.
// Words 1 and 3 of the result are left over.
TAVRIN_AVX2_INLINE __m256i small_sigma1_pairs(__m256i x) {
  const __m256i rotations = _mm256_xor_si256(_mm256_srli_epi64(x, 17), _mm256_srli_epi64(x, 19));
  return _mm256_xor_si256(rotations, _mm256_srli_epi32(x, 10));
}

// W[t..t+3] of both blocks from W[t-16..t-1], given as four groups of four,
// oldest first.
TAVRIN_AVX2_INLINE __m256i next_words(__m256i w16, __m256i w12, __m256i w8, __m256i w4) {
  // Words 0 and 2 of each lane to words 0 and 1 (or 2 and 3), zeros elsewhere.
  const __m256i to_low = _mm256_set_epi64x(-1, 0x0b0a090803020100LL, -1, 0x0b0a090803020100LL);
  const __m256i to_high = _mm256_set_epi64x(0x0b0a090803020100LL, -1, 0x0b0a090803020100LL, -1);
  const __m256i w15 = _mm256_alignr_epi8(w12, w16, 4);  // W[t-15..t-12]
  const __m256i w7 = _mm256_alignr_epi8(w4, w8, 4);     // W[t-7..t-4]
  __m256i w = _mm256_add_epi32(_mm256_add_epi32(w16, w7), small_sigma0(w15));
  // W[t] and W[t+1] need sigma1 of W[t-2] and W[t-1]; W[t+2] and W[t+3] need
  // it of the two words just made.
  const __m256i low = small_sigma1_pairs(_mm256_shuffle_epi32(w4, 0xFA));
  w = _mm256_add_epi32(w, _mm256_shuffle_epi8(low, to_low));
  const __m256i high = small_sigma1_pairs(_mm256_shuffle_epi32(w, 0x50));
  return _mm256_add_epi32(w, _mm256_shuffle_epi8(high, to_high));
}

// Stores W[t..t+3] + K[t..t+3] of both blocks: eight words, the first block's
// four then the second's.
TAVRIN_AVX2_INLINE void store_schedule(uint32_t* out, __m256i words, const uint32_t* k) {
  const __m256i constants = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_add_epi32(words, constants));
}

// The schedule of a pair of blocks while it is being made, one group of four
// words (of each block) at a time: the last sixteen words, oldest first, and
// where the next group of W + K goes. A pair's schedule is W + K in sixteen
// groups of eight words: the first block's W[4j..4j+3] + K[4j..4j+3], then
// the second block's.
struct PairSchedule {
  __m256i w0, w1, w2, w3;
  uint32_t* out;
  const uint32_t* k;
};

// Groups 0 to 3, the message words themselves.
TAVRIN_AVX2_INLINE void begin_schedule(PairSchedule& s, uint32_t* out, const uint8_t* first, const uint8_t* second) {
  const uint32_t* k = tavrin_v2_sha256_constants;
  s.w0 = load_words(first, second);
  s.w1 = load_words(first + 16, second + 16);
  s.w2 = load_words(first + 32, second + 32);
  s.w3 = load_words(first + 48, second + 48);
  store_schedule(out, s.w0, k);
  store_schedule(out + 8, s.w1, k + 4);
  store_schedule(out + 16, s.w2, k + 8);
  store_schedule(out + 24, s.w3, k + 12);
  s.out = out + 32;
  s.k = k + 16;
}

// The next group, 4 to 15.
TAVRIN_AVX2_INLINE void extend_schedule(PairSchedule& s) {
  const __m256i w = next_words(s.w0, s.w1, s.w2, s.w3);
  store_schedule(s.out, w, s.k);
  s.w0 = s.w1;
  s.w1 = s.w2;
  s.w2 = s.w3;
  s.w3 = w;
  s.out += 8;
  s.k += 4;
}

// ---- rounds ----------------------------------------------------------------

TAVRIN_AVX2_INLINE uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

// One round; the caller rotates the roles of the eight working variables, so
// d becomes the new e and h the new a. Ch(e, f, g) = (e & f) + (~e & g), the
// two parts never sharing a bit. Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), and
// this round's a ^ b is the next round's b ^ c, carried in bc.
TAVRIN_AVX2_INLINE void one_round(uint32_t a, uint32_t b, uint32_t c, uint32_t& d, uint32_t e, uint32_t f, uint32_t g,
                                  uint32_t& h, uint32_t& bc, uint32_t k_plus_w) {
  (void)c;
  const uint32_t ab = a ^ b;
  h += k_plus_w + (e & f) + (~e & g) + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25));
  d += h;
  h += (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + (b ^ (ab & bc));
  bc = ab;
}

// Eight rounds on wk[0..3] and wk[8..11]: the schedule holds each block's
// words in groups of four, eight words apart.
TAVRIN_AVX2_INLINE void eight_rounds(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t& f,
                                     uint32_t& g, uint32_t& h, uint32_t& bc, const uint32_t* wk) {
  one_round(a, b, c, d, e, f, g, h, bc, wk[0]);
  one_round(h, a, b, c, d, e, f, g, bc, wk[1]);
  one_round(g, h, a, b, c, d, e, f, bc, wk[2]);
  one_round(f, g, h, a, b, c, d, e, bc, wk[3]);
  one_round(e, f, g, h, a, b, c, d, bc, wk[8]);
  one_round(d, e, f, g, h, a, b, c, bc, wk[9]);
  one_round(c, d, e, f, g, h, a, b, bc, wk[10]);
  one_round(b, c, d, e, f, g, h, a, bc, wk[11]);
}

}  // namespace

bool sha256_avx2_supported() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool osxsave = (ecx & (1u << 27)) != 0;
  const bool avx = (ecx & (1u << 28)) != 0;
  if (!osxsave || !avx) return false;
  // The operating system must save the 256-bit registers (XCR0 bits 1 and 2).
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & 6u) != 6u) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool avx2 = (ebx & (1u << 5)) != 0;
  const bool bmi1 = (ebx & (1u << 3)) != 0;
  const bool bmi2 = (ebx & (1u << 8)) != 0;
  return avx2 && bmi1 && bmi2;
}

TAVRIN_AVX2_TARGET void sha256_avx2_compress(uint32_t state[8], const uint8_t* blocks, size_t count) {
  if (count == 0) return;
  // The schedule of the pair being hashed and of the one after it.
  uint32_t schedules[2][128];
  uint32_t* wk = schedules[0];
  uint32_t* next_wk = schedules[1];
  // The working variables and H0..H7 as plain locals, so that they stay in
  // registers.
  uint32_t h0 = state[0], h1 = state[1], h2 = state[2], h3 = state[3];
  uint32_t h4 = state[4], h5 = state[5], h6 = state[6], h7 = state[7];

  // A last odd block fills both lanes; its copy's rounds are skipped. The
  // vector work is spread over the rounds: each pair's schedule is begun
  // during the previous pair's second block (here, for the first pair,
  // before any round) and finished during its own first block, always at
  // least sixteen words ahead of the rounds that need it.
  PairSchedule schedule;
  begin_schedule(schedule, wk, blocks, count > 1 ? blocks + 64 : blocks);
#pragma GCC unroll 6
  for (int group = 4; group < 10; ++group) extend_schedule(schedule);

  while (count > 0) {
    uint32_t a = h0, b = h1, c = h2, d = h3, e = h4, f = h5, g = h6, h = h7;
    uint32_t bc = b ^ c;
#pragma GCC unroll 8
    for (int t = 0; t < 64; t += 8) {
      eight_rounds(a, b, c, d, e, f, g, h, bc, wk + 2 * t);
      if (t < 48) extend_schedule(schedule);  // groups 10 to 15
    }
    h0 += a, h1 += b, h2 += c, h3 += d, h4 += e, h5 += f, h6 += g, h7 += h;
    if (count == 1) break;

    a = h0, b = h1, c = h2, d = h3, e = h4, f = h5, g = h6, h = h7;
    bc = b ^ c;
    if (count > 2) {
      const uint8_t* first = blocks + 128;
#pragma GCC unroll 8
      for (int t = 0; t < 64; t += 8) {
        eight_rounds(a, b, c, d, e, f, g, h, bc, wk + 2 * t + 4);
        if (t == 0) begin_schedule(schedule, next_wk, first, count > 3 ? first + 64 : first);
        if (t > 0 && t < 56) extend_schedule(schedule);  // groups 4 to 9
      }
    } else {
      for (int t = 0; t < 64; t += 8) eight_rounds(a, b, c, d, e, f, g, h, bc, wk + 2 * t + 4);
    }
    h0 += a, h1 += b, h2 += c, h3 += d, h4 += e, h5 += f, h6 += g, h7 += h;
    uint32_t* const done = wk;
    wk = next_wk;
    next_wk = done;
    blocks += 128;
    count -= 2;
  }

  state[0] = h0, state[1] = h1, state[2] = h2, state[3] = h3;
  state[4] = h4, state[5] = h5, state[6] = h6, state[7] = h7;
  // The schedules are derived from message bytes, which may be a key.
  secure_wipe(schedules, sizeof(schedules));
}

}  // namespace tavrin::v2::file_lane

#else  // not x86-64 with GCC or Clang: never selected

#include <stdlib.h>

namespace tavrin::v2::file_lane {

bool sha256_avx2_supported() { return false; }

// A wrong digest would be worse than stopping.
void sha256_avx2_compress(uint32_t*, const uint8_t*, size_t) { abort(); }

}  // namespace tavrin::v2::file_lane

#endif
