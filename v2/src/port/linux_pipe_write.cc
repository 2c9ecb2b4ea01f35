#include "v2/src/port/linux_pipe_write.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>

namespace tavrin::v2::port {

ssize_t writev_without_sigpipe(int fd, const struct iovec iov[2]) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t previous;
  if (pthread_sigmask(SIG_BLOCK, &pipe_set, &previous) != 0) {
    return writev(fd, iov, 2);
  }

  // A SIGPIPE already blocked and pending belongs to the host: never take it.
  bool ours = true;
  if (sigismember(&previous, SIGPIPE) == 1) {
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) ours = false;
  }

  ssize_t written = writev(fd, iov, 2);
  int saved_errno = errno;

  if (written < 0 && saved_errno == EPIPE && ours) {
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      int taken = 0;
      while (sigwait(&pipe_set, &taken) == EINTR) {
      }
    }
  }

  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved_errno;
  return written;
}

}  // namespace tavrin::v2::port
