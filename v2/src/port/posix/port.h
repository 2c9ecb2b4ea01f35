// Linux and macOS.
#ifndef TAVRIN_V2_SRC_PORT_PORT_POSIX_H
#define TAVRIN_V2_SRC_PORT_PORT_POSIX_H

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>

#include "commons/tavrin_commons.h"

namespace tavrin::v2::port {

// Largest frame payload that, with its 8-byte header, fits one atomic pipe
// write (PIPE_BUF less the header).
#if defined(__APPLE__)
inline constexpr size_t kDirectWriteLimit = 504;
#else
inline constexpr size_t kDirectWriteLimit = 4088;
#endif
// A non-blocking pipe write takes what fits and says how much.
inline constexpr bool kPartialPipeWrites = true;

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
#if defined(__APPLE__)
    if (pthread_cond_init(&cv_, nullptr) != 0) abort();
#else
    // Timed waits take absolute monotonic deadlines, immune to clock steps.
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) abort();
    if (pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) != 0 || pthread_cond_init(&cv_, &attr) != 0) abort();
    pthread_condattr_destroy(&attr);
#endif
  }
  ~CondVar() { pthread_cond_destroy(&cv_); }
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;
  void Wait() { pthread_cond_wait(&cv_, &mu_->mu_); }
  // Waits until signalled or until tavrin_commons_monotonic_now_ns reaches
  // `deadline_ns`; false on time-out. May return true without a signal, so
  // callers re-check their condition.
  bool WaitUntilMonotonicNs(uint64_t deadline_ns) {
#if defined(__APPLE__)
    // macOS has no monotonic condattr: wait for the time left instead.
    uint64_t now_ns = 0;
    if (tavrin_commons_monotonic_now_ns(&now_ns) != 0 || now_ns >= deadline_ns) return false;
    uint64_t left = deadline_ns - now_ns;
    struct timespec rel;
    rel.tv_sec = static_cast<time_t>(left / 1000000000ull);
    rel.tv_nsec = static_cast<long>(left % 1000000000ull);
    return pthread_cond_timedwait_relative_np(&cv_, &mu_->mu_, &rel) != ETIMEDOUT;
#else
    struct timespec abs;
    abs.tv_sec = static_cast<time_t>(deadline_ns / 1000000000ull);
    abs.tv_nsec = static_cast<long>(deadline_ns % 1000000000ull);
    return pthread_cond_timedwait(&cv_, &mu_->mu_, &abs) != ETIMEDOUT;
#endif
  }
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

// One writev of two parts that reports a broken pipe as EPIPE instead of
// raising SIGPIPE.
ssize_t WritevNoSigpipe(int fd, const struct iovec iov[2]);

// Pipes hold 64 KiB by default, a hair less than a frame carrying a 64 KiB
// payload: such a frame would fill the pipe and wait for the reader twice.
// Called before writing a frame larger than that, this gives a pipe of the
// default size room for it, once; pipes that never carry one, or that someone
// sized on purpose, keep their size and cost the user's pipe allowance
// nothing more. Best effort: a descriptor that is no pipe, a platform without
// the call or a spent allowance leave the size as it is.
inline constexpr uint64_t kDefaultPipeBytes = 64 * 1024;
void GrowFramePipe(int fd);

// Bytes written into the pipe whose write end is `fd` that its reader has not
// taken yet; false where the platform cannot tell from the write end.
bool PipeUnreadBytes(int fd, uint64_t* out);

// How long the calling thread has waited, in all, for a processor after it
// was ready to run, and how many times it has run; false where the
// platform does not keep that per thread.
bool ThreadRunQueueWait(uint64_t* waited_ns, uint64_t* runs);

// The processors this process may run on (its main thread's mask, which is
// what a host or taskset sets for the process; not the calling thread's),
// or 0 where the platform does not say (the caller then takes all it has).
int UsableProcessors();

// A non-blocking, close-on-exec event counter, or -1 where the platform has
// none (the caller then falls back to a pipe).
int CreateEventCounter();

}  // namespace tavrin::v2::port

#endif
