// Pipe readiness on Windows: anonymous pipes cannot be waited on, so the
// pipe is peeked in slices of at most 4 ms until data shows up or the time
// is used up.
#include <stdint.h>

#include "commons/tavrin_commons.h"
#include "tavrin_runtime_v2.h"
#include "v2/src/port/pipe_wait.h"
#include "v2/src/port/port.h"

namespace tavrin::v2::port {

int wait_pipe_readable(int fd, int timeout_ms) {
  HANDLE pipe = OsHandle(fd);
  if (pipe == nullptr) return TAVRIN_V2_STATUS_IO;

  uint64_t start_ns = 0;
  if (tavrin_commons_monotonic_now_ns(&start_ns) != 0) return TAVRIN_V2_STATUS_IO;
  const uint64_t wait_ms = timeout_ms < 0 ? 0 : static_cast<uint64_t>(timeout_ms);
  const uint64_t deadline_ns = start_ns + wait_ms * 1000000ull;

  for (;;) {
    DWORD available = 0;
    switch (PeekPipe(pipe, &available)) {
      case PipePeek::kData:
        return TAVRIN_V2_STATUS_OK;
      case PipePeek::kGone:
        // The writer has gone and everything it wrote has been read.
        return TAVRIN_V2_STATUS_CLOSED;
      case PipePeek::kError:
        return TAVRIN_V2_STATUS_IO;
      case PipePeek::kEmpty:
        break;
    }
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
