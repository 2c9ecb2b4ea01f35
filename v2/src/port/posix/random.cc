#include "v2/src/port/random.h"

#include <stdint.h>
#include <stdlib.h>

#if defined(__APPLE__)
// arc4random_buf draws from the kernel generator and cannot fail.
namespace tavrin::v2::port {

bool system_random(void* out, size_t n) {
  arc4random_buf(out, n);
  return true;
}

}  // namespace tavrin::v2::port

#else
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace tavrin::v2::port {

namespace {

// Kernels older than 3.17 have no getrandom.
bool read_urandom(uint8_t* out, size_t n) {
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (n > 0) {
    const ssize_t got = read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close(fd);
      return false;
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
  close(fd);
  return true;
}

}  // namespace

bool system_random(void* out, size_t n) {
  uint8_t* bytes = static_cast<uint8_t*>(out);
  while (n > 0) {
    // Large requests may come back short; a signal may interrupt the wait for
    // the pool to be seeded.
    const ssize_t got = getrandom(bytes, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) return read_urandom(bytes, n);
      return false;
    }
    bytes += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace tavrin::v2::port
#endif
