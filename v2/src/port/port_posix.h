// Linux and macOS.
#ifndef TAVRIN_V2_SRC_PORT_PORT_POSIX_H
#define TAVRIN_V2_SRC_PORT_PORT_POSIX_H

#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace tavrin::v2::port {

// Largest frame payload that, with its 8-byte header, fits one atomic pipe
// write (PIPE_BUF less the header).
#if defined(__APPLE__)
inline constexpr size_t kDirectWriteLimit = 504;
#else
inline constexpr size_t kDirectWriteLimit = 4088;
#endif

class CondVar;

class Mutex {
 public:
  Mutex() {
    if (pthread_mutex_init(&mu_, nullptr) != 0) abort();
  }
  ~Mutex() { pthread_mutex_destroy(&mu_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void Lock() { pthread_mutex_lock(&mu_); }
  void Unlock() { pthread_mutex_unlock(&mu_); }

 private:
  friend class CondVar;
  pthread_mutex_t mu_;
};

class CondVar {
 public:
  explicit CondVar(Mutex* mu) : mu_(mu) {
    if (pthread_cond_init(&cv_, nullptr) != 0) abort();
  }
  ~CondVar() { pthread_cond_destroy(&cv_); }
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;
  void Wait() { pthread_cond_wait(&cv_, &mu_->mu_); }
  void Signal() { pthread_cond_signal(&cv_); }
  void SignalAll() { pthread_cond_broadcast(&cv_); }

 private:
  pthread_cond_t cv_;
  Mutex* const mu_;
};

// Spin-wait hint to the processor.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

inline void YieldThread() { sched_yield(); }

// One writev of two parts that reports a broken pipe as EPIPE instead of
// raising SIGPIPE.
ssize_t WritevNoSigpipe(int fd, const struct iovec iov[2]);

// A non-blocking, close-on-exec event counter, or -1 where the platform has
// none (the caller then falls back to a pipe).
int CreateEventCounter();

}  // namespace tavrin::v2::port

#endif
