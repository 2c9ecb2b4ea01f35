#include "commons/tavrin_commons.h"

#include <time.h>

extern "C" {

int tavrin_commons_monotonic_now_ns(uint64_t* out) {
  if (out == nullptr) return 1;
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 2;
  *out = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
  return 0;
}

uint64_t tavrin_commons_deadline_after_ms(uint64_t now_ns, uint32_t ms) {
  return now_ns + static_cast<uint64_t>(ms) * 1000000ull;
}

}  // extern "C"
