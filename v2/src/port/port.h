// The thin platform layer: locks, processor hints and the few system calls
// whose form differs between Linux, macOS and Windows. Each build compiles
// exactly one of posix/port.h and windows/port.h.
#ifndef TAVRIN_V2_SRC_PORT_PORT_H
#define TAVRIN_V2_SRC_PORT_PORT_H

#if defined(_WIN32)
#include "v2/src/port/windows/port.h"
#else
#include "v2/src/port/posix/port.h"
#endif

namespace tavrin::v2::port {

// Scoped lock for Mutex.
class MutexLock {
 public:
  explicit MutexLock(Mutex* mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

}  // namespace tavrin::v2::port

#endif
