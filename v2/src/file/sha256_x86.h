// SHA-256 compression on the x86 SHA extensions (SHA-NI), chosen at run
// time by the hash functions in sha256.cc. On other processors, and in
// builds for other architectures, the check says no and the portable
// compression is used.
#ifndef TAVRIN_V2_SRC_FILE_SHA256_X86_H
#define TAVRIN_V2_SRC_FILE_SHA256_X86_H

#include <stddef.h>
#include <stdint.h>

namespace tavrin::v2::file_lane {

// True when this build has the x86 path and the CPU has SHA, SSSE3 and
// SSE4.1.
bool sha256_x86_supported();

// Compresses count consecutive 64-byte blocks into state (H0..H7). Only to be
// called when sha256_x86_supported() is true.
void sha256_x86_compress(uint32_t state[8], const uint8_t* blocks, size_t count);

}  // namespace tavrin::v2::file_lane

#endif
