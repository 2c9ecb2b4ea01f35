// The operating system's cryptographic random generator. Each build
// compiles one of posix/random.cc (Linux, macOS) or windows/random.cc.
#ifndef TAVRIN_V2_SRC_PORT_RANDOM_H
#define TAVRIN_V2_SRC_PORT_RANDOM_H

#include <stddef.h>

namespace tavrin::v2::port {

// Fills out[0..n) and returns true, or false when the generator fails.
bool system_random(void* out, size_t n);

}  // namespace tavrin::v2::port

#endif
