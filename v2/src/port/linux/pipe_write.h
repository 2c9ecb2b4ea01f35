// Linux only: system calls that may raise SIGPIPE (a pipe write, a
// sendfile) run so that the signal never reaches the process.
#ifndef TAVRIN_V2_SRC_PORT_LINUX_PIPE_WRITE_H
#define TAVRIN_V2_SRC_PORT_LINUX_PIPE_WRITE_H

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "v2/src/port/thread.h"

namespace tavrin::v2::port {

// Takes a pending SIGPIPE (blocked by the caller) out of the pending set.
inline void take_raised_sigpipe(const sigset_t& pipe_set) {
  sigset_t pending;
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    int taken = 0;
    while (sigwait(&pipe_set, &taken) == EINTR) {
    }
  }
}

// Runs `call` (returning ssize_t, -1 with errno on failure) with SIGPIPE
// blocked for the calling thread and takes back a SIGPIPE it raised; one the
// host had pending is left alone. With `check_after_success` the pending set
// is looked at after every call (sendfile can raise the signal and still
// report the bytes it moved), else only after EPIPE. Returns what `call`
// returned, with its errno.
template <typename Call>
ssize_t call_without_sigpipe(Call call, bool check_after_success) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  if (SigpipeBlockedFromBirth()) {
    // The library's own thread: SIGPIPE is blocked already and no host code
    // has run here, so only the taking back of a raised signal is left.
    const ssize_t result = call();
    const int saved_errno = errno;
    if (check_after_success || (result < 0 && saved_errno == EPIPE)) take_raised_sigpipe(pipe_set);
    errno = saved_errno;
    return result;
  }
  sigset_t previous;
  if (pthread_sigmask(SIG_BLOCK, &pipe_set, &previous) != 0) return call();

  // A SIGPIPE already blocked and pending belongs to the host: never take it.
  bool ours = true;
  if (sigismember(&previous, SIGPIPE) == 1) {
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) ours = false;
  }

  const ssize_t result = call();
  const int saved_errno = errno;

  if (ours && (check_after_success || (result < 0 && saved_errno == EPIPE))) take_raised_sigpipe(pipe_set);

  // A mask that blocked SIGPIPE already is unchanged: no call to restore it.
  if (sigismember(&previous, SIGPIPE) != 1) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved_errno;
  return result;
}

// One writev(fd, iov, 2) without SIGPIPE.
ssize_t writev_without_sigpipe(int fd, const struct iovec iov[2]);

}  // namespace tavrin::v2::port

#endif
