#include "v2/src/port/linux/pipe_write.h"

namespace tavrin::v2::port {

ssize_t writev_without_sigpipe(int fd, const struct iovec iov[2]) {
  return call_without_sigpipe([&] { return writev(fd, iov, 2); }, false);
}

}  // namespace tavrin::v2::port
