// Windows (mingw-w64).
#ifndef TAVRIN_V2_SRC_PORT_PORT_WINDOWS_H
#define TAVRIN_V2_SRC_PORT_PORT_WINDOWS_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stddef.h>

namespace tavrin::v2::port {

// Windows pipes offer no atomic write: every frame is queued.
inline constexpr size_t kDirectWriteLimit = 0;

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
  void Signal() { WakeConditionVariable(&cv_); }
  void SignalAll() { WakeAllConditionVariable(&cv_); }

 private:
  CONDITION_VARIABLE cv_;
  Mutex* const mu_;
};

inline void CpuRelax() {}

inline void YieldThread() { SwitchToThread(); }

}  // namespace tavrin::v2::port

#endif
