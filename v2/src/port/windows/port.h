// Windows (mingw-w64).
#ifndef TAVRIN_V2_SRC_PORT_PORT_WINDOWS_H
#define TAVRIN_V2_SRC_PORT_PORT_WINDOWS_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <io.h>
#include <stddef.h>
#include <stdint.h>

#include "commons/tavrin_commons.h"

namespace tavrin::v2::port {

// Windows pipes offer no atomic write: every frame is queued.
inline constexpr size_t kDirectWriteLimit = 0;
// Nor a write of only what fits now.
inline constexpr bool kPartialPipeWrites = false;

class CondVar;

class Mutex {
 public:
  Mutex() { InitializeSRWLock(&lock_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void Lock() { AcquireSRWLockExclusive(&lock_); }
  void Unlock() { ReleaseSRWLockExclusive(&lock_); }

 private:
  friend class CondVar;
  SRWLOCK lock_;
};

class CondVar {
 public:
  explicit CondVar(Mutex* mu) : mu_(mu) { InitializeConditionVariable(&cv_); }
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;
  void Wait() { SleepConditionVariableSRW(&cv_, &mu_->lock_, INFINITE, 0); }
  // Waits until signalled or until tavrin_commons_monotonic_now_ns reaches
  // `deadline_ns`; false on time-out. Sleeps at most 100 ms per call, so it
  // may return true without a signal: callers re-check their condition.
  bool WaitUntilMonotonicNs(uint64_t deadline_ns) {
    uint64_t now_ns = 0;
    if (tavrin_commons_monotonic_now_ns(&now_ns) != 0 || now_ns >= deadline_ns) return false;
    uint64_t left_ms = (deadline_ns - now_ns + 999999ull) / 1000000ull;
    DWORD slice = static_cast<DWORD>(left_ms < 100 ? left_ms : 100);
    if (SleepConditionVariableSRW(&cv_, &mu_->lock_, slice, 0)) return true;
    return tavrin_commons_monotonic_now_ns(&now_ns) == 0 && now_ns < deadline_ns;
  }
  void Signal() { WakeConditionVariable(&cv_); }
  void SignalAll() { WakeAllConditionVariable(&cv_); }

 private:
  CONDITION_VARIABLE cv_;
  Mutex* const mu_;
};

inline void CpuRelax() {}

// The handle behind a C runtime descriptor, or NULL when there is none (a
// closed or invalid descriptor included: the runtime's invalid-parameter
// handler does not end the process for it). Check a host's descriptor here
// before any other C runtime call on it.
HANDLE OsHandle(int fd);

// Anonymous pipes cannot be waited on or made non-blocking, so readiness is
// learned by asking how many bytes wait.
enum class PipePeek {
  kData,   // *waiting bytes can be read without blocking
  kEmpty,  // the writer is open and nothing waits
  kGone,   // the writer has gone and everything was read
  kError,
};

inline PipePeek PeekPipe(HANDLE pipe, DWORD* waiting) {
  *waiting = 0;
  if (PeekNamedPipe(pipe, nullptr, 0, nullptr, waiting, nullptr)) {
    return *waiting > 0 ? PipePeek::kData : PipePeek::kEmpty;
  }
  DWORD err = GetLastError();
  return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED ? PipePeek::kGone : PipePeek::kError;
}

// Bytes in a pipe not yet read, seen from its write end: an anonymous pipe's
// write handle may not ask (PeekNamedPipe needs read access), so never known.
inline bool PipeUnreadBytes(int, uint64_t*) { return false; }

// Windows keeps no per-thread count of time spent waiting for a processor.
inline bool ThreadRunQueueWait(uint64_t*, uint64_t*) { return false; }

// The process's affinity mask (one processor group; the caller takes all
// there are when it cannot be read).
inline int UsableProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
  int n = 0;
  for (; process != 0; process &= process - 1) ++n;
  return n;
}

}  // namespace tavrin::v2::port

#endif
