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

// Windows pipes have no non-blocking mode: a write waits for room, and one
// in progress returns only once the reader has taken its bytes.
#if defined(_WIN32)
inline constexpr bool kPipeWritesBlock = true;
#else
inline constexpr bool kPipeWritesBlock = false;
#endif

// Bytes waiting in a pipe, or -1. On Windows (wine) this also counts the
// bytes of a write still waiting for room.
inline int pending_bytes(int read_fd) {
#if defined(_WIN32)
  DWORD n = 0;
  const HANDLE h = tavrin::v2::port::OsHandle(read_fd);
  return h != nullptr && PeekNamedPipe(h, nullptr, 0, nullptr, &n, nullptr) ? static_cast<int>(n) : -1;
#else
  int n = 0;
  return ioctl(read_fd, FIONREAD, &n) == 0 ? n : -1;
#endif
}

// Fills a pipe in whole pages until it takes no more; returns the number of
// bytes written. A blocking Windows pipe is filled to the buffer size the
// library gives its pipes, which it takes without waiting.
inline size_t fill_pipe(int write_fd) {
  static const std::string page(4096, 'f');
  size_t total = 0;
  for (;;) {
#if defined(_WIN32)
    if (total + page.size() > 65536) return total;
    const long n = ::_write(write_fd, page.data(), static_cast<unsigned int>(page.size()));
#else
    const long n = static_cast<long>(::write(write_fd, page.data(), page.size()));
#endif
    if (n > 0) {
      total += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return total;
  }
}

// Reads exactly `size` bytes from a pipe, waiting with the deadline; false
// on end of file, error or deadline.
inline bool read_exact(int fd, void* out, size_t size) {
  char* p = static_cast<char*>(out);
  while (size > 0) {
#if defined(_WIN32)
    // Never ask for more than waits: a Windows pipe read would block.
    if (!wait_readable(fd)) return false;
    const int waiting = pending_bytes(fd);
    if (waiting <= 0) return false;  // end of file or error
    const long n = read_some(fd, p, size < static_cast<size_t>(waiting) ? size : static_cast<size_t>(waiting));
#else
    const long n = read_some(fd, p, size);
#endif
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

// The size of a pipe where the platform tells it (Linux), else -1.
inline int pipe_size(int fd) {
#if defined(F_GETPIPE_SZ)
  return fcntl(fd, F_GETPIPE_SZ);
#else
  (void)fd;
  return -1;
#endif
}

// Resizes a pipe where the platform can (Linux); harmless when the kernel
// refuses. A pipe sized on purpose is one the library leaves as it is.
inline void set_pipe_size(int fd, int bytes) {
#if defined(F_SETPIPE_SZ)
  (void)fcntl(fd, F_SETPIPE_SZ, bytes);
#else
  (void)fd;
  (void)bytes;
#endif
}

// Shrinks a pipe to one page so that large frames must wait on a full pipe
// many times.
inline void shrink_pipe(int fd) { set_pipe_size(fd, 4096); }

#if defined(_WIN32)
// Windows raises no signal for a pipe whose reader has gone.
inline bool sigpipe_pending() { return false; }
#else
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
