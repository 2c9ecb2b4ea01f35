// The x86-64 SHA-256 compressions, chosen at run time by the hash functions
// in sha256.cc: one on the SHA extensions (SHA-NI), one on AVX2 and BMI2 for
// processors without them. In builds for other architectures each check says
// no and the portable compression is used.
#ifndef TAVRIN_V2_SRC_FILE_SHA256_X86_H
#define TAVRIN_V2_SRC_FILE_SHA256_X86_H

#include <stddef.h>
#include <stdint.h>

namespace tavrin::v2::file_lane {

// True when this build has the path and the CPU has SHA, SSSE3 and SSE4.1.
bool sha256_x86_supported();

// Compresses count consecutive 64-byte blocks into state (H0..H7). Only to be
// called when sha256_x86_supported() is true.
void sha256_x86_compress(uint32_t state[8], const uint8_t* blocks, size_t count);

// True when this build has the path, the CPU has AVX2, BMI1 and BMI2, and the
// operating system saves the 256-bit registers.
bool sha256_avx2_supported();

// As sha256_x86_compress; only when sha256_avx2_supported() is true.
void sha256_avx2_compress(uint32_t state[8], const uint8_t* blocks, size_t count);

}  // namespace tavrin::v2::file_lane

#endif
