#include "v2/src/port/random.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <bcrypt.h>
#include <stdint.h>

#if defined(_MSC_VER)
#pragma comment(lib, "bcrypt")
#endif

namespace tavrin::v2::port {

bool system_random(void* out, size_t n) {
  uint8_t* bytes = static_cast<uint8_t*>(out);
  while (n > 0) {
    // BCryptGenRandom takes a ULONG length.
    const ULONG chunk = n > 0x40000000u ? 0x40000000u : static_cast<ULONG>(n);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    bytes += chunk;
    n -= chunk;
  }
  return true;
}

}  // namespace tavrin::v2::port
