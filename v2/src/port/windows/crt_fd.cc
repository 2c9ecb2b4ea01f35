// Descriptors that a host hands in may be closed or never have existed. The
// C runtime answers such a descriptor with its invalid-parameter handler,
// which by default ends the process; every look-up of a descriptor's handle
// goes through here, under a handler that returns, so the caller can report
// -5 instead.
#include <stdlib.h>

#include "v2/src/port/port.h"

namespace tavrin::v2::port {

namespace {

void __cdecl ignore_invalid_parameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t) {}

#if defined(_UCRT)
// The universal runtime has a handler per thread: set it for the call only.
class ReturningHandler {
 public:
  ReturningHandler() : saved_(_set_thread_local_invalid_parameter_handler(ignore_invalid_parameter)) {}
  ~ReturningHandler() { _set_thread_local_invalid_parameter_handler(saved_); }

 private:
  _invalid_parameter_handler saved_;
};
#else
// msvcrt.dll has only the process-wide handler: it is swapped while any
// thread is inside a look-up and the host's own put back after the last.
SRWLOCK g_handler_lock = SRWLOCK_INIT;
int g_handler_users = 0;
_invalid_parameter_handler g_host_handler = nullptr;

class ReturningHandler {
 public:
  ReturningHandler() {
    AcquireSRWLockExclusive(&g_handler_lock);
    if (g_handler_users++ == 0) g_host_handler = _set_invalid_parameter_handler(ignore_invalid_parameter);
    ReleaseSRWLockExclusive(&g_handler_lock);
  }
  ~ReturningHandler() {
    AcquireSRWLockExclusive(&g_handler_lock);
    if (--g_handler_users == 0) _set_invalid_parameter_handler(g_host_handler);
    ReleaseSRWLockExclusive(&g_handler_lock);
  }
  ReturningHandler(const ReturningHandler&) = delete;
  ReturningHandler& operator=(const ReturningHandler&) = delete;
};
#endif

}  // namespace

HANDLE OsHandle(int fd) {
  if (fd < 0) return nullptr;
  intptr_t h;
  {
    ReturningHandler returning;
    h = _get_osfhandle(fd);
  }
  // -2: a standard stream with no handle behind it.
  if (h == reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE) || h == -2 || h == 0) return nullptr;
  return reinterpret_cast<HANDLE>(h);
}

}  // namespace tavrin::v2::port
