// Pipe readiness on Windows: anonymous pipes cannot be waited on, so the
// pipe is peeked in slices of at most 4 ms until data shows up or the time
// is used up.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <io.h>
#include <stdint.h>

#include "commons/tavrin_commons.h"
#include "tavrin_runtime_v2.h"
#include "v2/src/port/pipe_wait.h"

namespace tavrin::v2::port {

int wait_pipe_readable(int fd, int timeout_ms) {
  if (fd < 0) return TAVRIN_V2_STATUS_IO;
  const intptr_t raw = _get_osfhandle(fd);
  // -1 is INVALID_HANDLE_VALUE; -2 marks a standard stream without a handle.
  if (raw == -1 || raw == -2 || raw == 0) return TAVRIN_V2_STATUS_IO;
  HANDLE pipe = reinterpret_cast<HANDLE>(raw);

  uint64_t start_ns = 0;
  if (tavrin_commons_monotonic_now_ns(&start_ns) != 0) return TAVRIN_V2_STATUS_IO;
  const uint64_t wait_ms = timeout_ms < 0 ? 0 : static_cast<uint64_t>(timeout_ms);
  const uint64_t deadline_ns = start_ns + wait_ms * 1000000ull;

  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
      const DWORD error = GetLastError();
      // The writer has gone and everything it wrote has been read.
      if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return TAVRIN_V2_STATUS_CLOSED;
      return TAVRIN_V2_STATUS_IO;
    }
    if (available > 0) return TAVRIN_V2_STATUS_OK;
    uint64_t now_ns = 0;
    if (tavrin_commons_monotonic_now_ns(&now_ns) != 0) return TAVRIN_V2_STATUS_IO;
    if (now_ns >= deadline_ns) return TAVRIN_V2_STATUS_WOULD_BLOCK;
    uint64_t left_ms = (deadline_ns - now_ns) / 1000000ull;
    if (left_ms < 1) left_ms = 1;
    if (left_ms > 4) left_ms = 4;
    Sleep(static_cast<DWORD>(left_ms));
  }
}

}  // namespace tavrin::v2::port
