// Linux only: a gathered pipe write that never lets SIGPIPE reach the
// process.
#ifndef TAVRIN_V2_SRC_PORT_LINUX_PIPE_WRITE_H
#define TAVRIN_V2_SRC_PORT_LINUX_PIPE_WRITE_H

#include <sys/types.h>
#include <sys/uio.h>

namespace tavrin::v2::port {

// One writev(fd, iov, 2) with SIGPIPE blocked for the calling thread; a
// SIGPIPE raised by this write is taken back, one the host had pending is
// left alone. Returns what writev returned, with its errno.
ssize_t writev_without_sigpipe(int fd, const struct iovec iov[2]);

}  // namespace tavrin::v2::port

#endif
