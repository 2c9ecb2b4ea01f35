#include "v2/src/file/sha256_x86.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <cpuid.h>
#include <immintrin.h>

#include "v2/src/file/sha256.h"

// Every function that uses the extensions carries its own target attribute,
// so the library itself is built for the baseline CPU and still runs where
// the extensions are missing.
#define TAVRIN_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace tavrin::v2::file_lane {

namespace {

// Four rounds: the message words plus their constants, two rounds per
// instruction. abef and cdgh hold the state in the order the instruction wants.
TAVRIN_SHA_TARGET inline void four_rounds(__m128i& abef, __m128i& cdgh, __m128i words, const uint32_t* k) {
  const __m128i msg = _mm_add_epi32(words, _mm_loadu_si128(reinterpret_cast<const __m128i*>(k)));
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(msg, 0x0E));
}

// The next four schedule words W[t..t+3] from the sixteen before them, given
// as groups of four, oldest first.
TAVRIN_SHA_TARGET inline __m128i next_words(__m128i w16, __m128i w12, __m128i w8, __m128i w4) {
  const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w16, w12), _mm_alignr_epi8(w4, w8, 4));
  return _mm_sha256msg2_epu32(partial, w4);
}

}  // namespace

bool sha256_x86_supported() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}

TAVRIN_SHA_TARGET void sha256_x86_compress(uint32_t state[8], const uint8_t* blocks, size_t count) {
  const uint32_t* k = tavrin_v2_sha256_constants;
  // Message words are big-endian.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // H0..H7 to the ABEF / CDGH lane order of the round instruction.
  const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i abef = _mm_alignr_epi8(dcba, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, dcba, 0xF0);

  for (; count > 0; --count, blocks += 64) {
    const __m128i abef_in = abef;
    const __m128i cdgh_in = cdgh;
    const __m128i* in = reinterpret_cast<const __m128i*>(blocks);
    __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(in), byte_swap);
    __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byte_swap);
    __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), byte_swap);
    __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), byte_swap);
    four_rounds(abef, cdgh, w0, k);
    four_rounds(abef, cdgh, w1, k + 4);
    four_rounds(abef, cdgh, w2, k + 8);
    four_rounds(abef, cdgh, w3, k + 12);
    for (int t = 16; t < 64; t += 16) {
      w0 = next_words(w0, w1, w2, w3);
      four_rounds(abef, cdgh, w0, k + t);
      w1 = next_words(w1, w2, w3, w0);
      four_rounds(abef, cdgh, w1, k + t + 4);
      w2 = next_words(w2, w3, w0, w1);
      four_rounds(abef, cdgh, w2, k + t + 8);
      w3 = next_words(w3, w0, w1, w2);
      four_rounds(abef, cdgh, w3, k + t + 12);
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace tavrin::v2::file_lane

#else  // not x86-64 with GCC or Clang: the portable compression only

#include <stdlib.h>

namespace tavrin::v2::file_lane {

bool sha256_x86_supported() { return false; }

// Never selected; a wrong digest would be worse than stopping.
void sha256_x86_compress(uint32_t*, const uint8_t*, size_t) { abort(); }

}  // namespace tavrin::v2::file_lane

#endif
