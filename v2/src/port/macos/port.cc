#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "v2/src/port/file.h"
#include "v2/src/port/port.h"
#include "v2/src/port/socket.h"

namespace tavrin::v2::port {

// macOS turns SIGPIPE off per descriptor; setting it before each attempt
// also covers descriptors the library did not create.
ssize_t WritevNoSigpipe(int fd, const struct iovec iov[2]) {
  (void)fcntl(fd, F_SETNOSIGPIPE, 1);
  return writev(fd, iov, 2);
}

// macOS pipes cannot be resized.
void GrowFramePipe(int) {}

// FIONREAD on a pipe's write end counts that end's own buffer there, not
// what the reader has still to take.
bool PipeUnreadBytes(int, uint64_t*) { return false; }

// macOS keeps no per-thread count of time spent waiting for a processor.
bool ThreadRunQueueWait(uint64_t*, uint64_t*) { return false; }

// macOS has no affinity masks: the caller takes all processors there are.
int UsableProcessors() { return 0; }

// No event counter on macOS: the monitor signal is a pipe.
int CreateEventCounter() { return -1; }

// No flags for socket() or accept4() on macOS: two steps.
static int made_nonblocking_cloexec(int fd) {
  if (fd >= 0 && SetSocketNonblockingCloexec(fd) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int OpenSocket(int family, int type, int protocol) { return made_nonblocking_cloexec(socket(family, type, protocol)); }

int AcceptSocket(int listener) { return made_nonblocking_cloexec(accept(listener, nullptr, nullptr)); }

// No ranged write-back request on macOS; the force does all the work.
void start_writeback(FILE*, uint64_t, uint64_t) {}

}  // namespace tavrin::v2::port
