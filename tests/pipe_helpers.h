// Pipe and signal helpers for the frame, pipe-lane and SIGPIPE tests.
#ifndef TAVRIN_TESTS_PIPE_HELPERS_H
#define TAVRIN_TESTS_PIPE_HELPERS_H

#include <errno.h>
#include <stdint.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <string>
#include <thread>

#include "test_util.h"

namespace tavrin_test {

// A bare frame header: the 8-byte native-order length.
inline std::string header_bytes(uint64_t length) {
  return std::string(reinterpret_cast<const char*>(&length), sizeof(length));
}

#if !defined(_WIN32)

// Bytes waiting in a pipe, or -1.
inline int pending_bytes(int read_fd) {
  int n = 0;
  return ioctl(read_fd, FIONREAD, &n) == 0 ? n : -1;
}

// Fills a non-blocking pipe in whole pages until it takes no more; returns
// the number of bytes written.
inline size_t fill_pipe(int write_fd) {
  static const std::string page(4096, 'f');
  size_t total = 0;
  for (;;) {
    ssize_t n = ::write(write_fd, page.data(), page.size());
    if (n > 0) {
      total += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return total;
  }
}

// Reads exactly `size` bytes from a non-blocking descriptor, waiting with
// poll; false on end of file, error or deadline.
inline bool read_exact(int fd, void* out, size_t size) {
  char* p = static_cast<char*>(out);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (!wait_readable(fd)) return false;
  }
  return true;
}

// Shrinks a pipe to one page so that large frames must wait on a full pipe
// many times. Harmless when the kernel refuses.
inline void shrink_pipe(int fd) {
#if defined(F_SETPIPE_SZ)
  (void)fcntl(fd, F_SETPIPE_SZ, 4096);
#else
  (void)fd;
#endif
}

#endif

// Busy-waits (yielding) for a condition with no descriptor to poll on; false
// when the deadline passes first.
template <typename Pred>
bool wait_until(Pred pred, int timeout_ms = kDeadlineMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

#if !defined(_WIN32)

inline bool sigpipe_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

inline bool sigpipe_blocked() {
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

// Blocks or unblocks SIGPIPE for the calling thread.
inline void set_sigpipe_blocked(bool blocked) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Takes a pending SIGPIPE (the thread must have it blocked); true if one was
// pending.
inline bool take_pending_sigpipe() {
  if (!sigpipe_pending()) return false;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  int taken = 0;
  return sigwait(&set, &taken) == 0 && taken == SIGPIPE;
}
#endif

}  // namespace tavrin_test

#endif
