#include <sys/eventfd.h>

#include "v2/src/port/linux/pipe_write.h"
#include "v2/src/port/port.h"

namespace tavrin::v2::port {

ssize_t WritevNoSigpipe(int fd, const struct iovec iov[2]) {
  return writev_without_sigpipe(fd, iov);
}

int CreateEventCounter() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

}  // namespace tavrin::v2::port
