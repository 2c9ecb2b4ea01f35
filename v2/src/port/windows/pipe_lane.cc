// Pipe lanes on Windows: C runtime pipes in binary mode. Reads peek first and
// never ask for more than is waiting. The ends the library writes are put in
// the pipes' no-wait mode, so that a host that reads nothing can never hold a
// writer inside a write that a cancel or a stop cannot reach.
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "v2/src/host/pipe_lane.h"
#include "v2/src/port/port.h"

namespace {

namespace port = tavrin::v2::port;

constexpr unsigned int kPipeBufferBytes = 65536;
// A write into a full blocking pipe returns only once the reader has taken
// it all; writing one pipe buffer at a time lets a cancel stop the writer
// between chunks. It also keeps each count within what _write returns.
constexpr size_t kWriteChunk = kPipeBufferBytes;
// Largest payload whose single attempt is copied on the stack.
constexpr size_t kStackBlockPayload = 504;
constexpr DWORD kFullPipeSleepMs = 1;

bool frame_args_valid(int fd, const uint64_t* header, const void* data, size_t length) {
  return header != nullptr && fd >= 0 && !(data == nullptr && length > 0) &&
         static_cast<uint64_t>(length) <= kTavrinV2MaxFrameWriteLength;
}

// A descriptor the C runtime does not know (closed, or never opened) must
// not reach _write or _close, whose invalid-parameter handler would end
// the process.
bool descriptor_open(int fd) { return port::OsHandle(fd) != nullptr; }

// The C runtime's own error fields, cleared so a failure is never judged by
// a stale value.
void clear_errors() {
  errno = 0;
  _doserrno = 0;
}

// A write to an anonymous pipe whose reader has gone usually fails with
// ERROR_NO_DATA.
bool broken_pipe(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
}

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// One WriteFile on the descriptor's handle (binary mode: the C runtime would
// add nothing, and it reports a short write of a no-wait pipe as a failure):
// the bytes taken, 0 when a full no-wait pipe takes none, or -1 with the
// system's error in *error.
long write_some(int fd, const void* data, size_t length, DWORD* error) {
  *error = 0;
  const HANDLE h = port::OsHandle(fd);
  if (h == nullptr) {
    *error = ERROR_INVALID_HANDLE;
    return -1;
  }
  DWORD written = 0;
  if (!WriteFile(h, data, static_cast<DWORD>(length), &written, nullptr)) {
    *error = GetLastError();
    return -1;
  }
  return static_cast<long>(written);
}

// A pipe end the library writes: no-wait mode, so a full pipe takes nothing
// instead of blocking. Harmless when refused (the end stays blocking).
void set_no_wait(int fd) {
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  const HANDLE h = port::OsHandle(fd);
  if (h != nullptr) (void)SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
}

}  // namespace

extern "C" {

void tavrin_v2_platform_lane_close_fd(int* fd) {
  if (fd == nullptr || *fd < 0) return;
  if (descriptor_open(*fd)) _close(*fd);
  *fd = -1;
}

// Pipes here are always blocking; the only flag to set keeps the handle out
// of child processes.
int tavrin_v2_platform_lane_set_fd_flags(int fd) {
  HANDLE h = port::OsHandle(fd);
  if (h == nullptr || !SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0)) return -1;
  return 0;
}

tavrin_v2_status_t tavrin_v2_platform_lane_create_export_pipe(int* library_end, int* host_end,
                                                              int library_reads) {
  if (library_end == nullptr || host_end == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  *library_end = -1;
  *host_end = -1;
  int fds[2];
  if (_pipe(fds, kPipeBufferBytes, _O_BINARY) != 0) return TAVRIN_V2_STATUS_IO;
  if (tavrin_v2_platform_lane_set_fd_flags(fds[0]) != 0 ||
      tavrin_v2_platform_lane_set_fd_flags(fds[1]) != 0) {
    _close(fds[0]);
    _close(fds[1]);
    return TAVRIN_V2_STATUS_IO;
  }
  *library_end = library_reads ? fds[0] : fds[1];
  *host_end = library_reads ? fds[1] : fds[0];
  if (!library_reads) set_no_wait(*library_end);
  return TAVRIN_V2_STATUS_OK;
}

// No event counter here: the signal is always a pipe.
tavrin_v2_status_t tavrin_v2_platform_lane_create_monitor_signal(int* library_end, int* host_end,
                                                                 int* mode) {
  if (library_end == nullptr || host_end == nullptr || mode == nullptr) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  *mode = TAVRIN_V2_MONITOR_MODE_NONE;
  tavrin_v2_status_t rc = tavrin_v2_platform_lane_create_export_pipe(library_end, host_end, 0);
  if (rc == TAVRIN_V2_STATUS_OK) *mode = TAVRIN_V2_MONITOR_MODE_PIPE;
  return rc;
}

tavrin_v2_status_t tavrin_v2_platform_lane_write_frame(int fd, const uint64_t* header,
                                                       const void* data, size_t length,
                                                       const std::atomic<int>* cancel,
                                                       std::atomic<uint64_t>* moved) {
  return tavrin_v2_platform_lane_write_frame_rest(fd, header, data, length, 0, cancel, moved);
}

// The frame from byte `written` on (header included).
tavrin_v2_status_t tavrin_v2_platform_lane_write_frame_rest(int fd, const uint64_t* header, const void* data,
                                                            size_t length, uint64_t written,
                                                            const std::atomic<int>* cancel,
                                                            std::atomic<uint64_t>* moved) {
  if (!frame_args_valid(fd, header, data, length)) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (!descriptor_open(fd)) return TAVRIN_V2_STATUS_IO;
  unsigned char head[8];
  memcpy(head, header, sizeof(head));
  const unsigned char* payload = static_cast<const unsigned char*>(data);
  size_t head_done = written < sizeof(head) ? static_cast<size_t>(written) : sizeof(head);
  size_t payload_done = written > sizeof(head) ? static_cast<size_t>(written - sizeof(head)) : 0;
  if (payload_done > length) payload_done = length;
  while (head_done < sizeof(head) || payload_done < length) {
    if (cancel != nullptr && cancel->load(std::memory_order_acquire) != 0) {
      return TAVRIN_V2_STATUS_CLOSED;
    }
    const bool in_header = head_done < sizeof(head);
    size_t want = in_header ? sizeof(head) - head_done : length - payload_done;
    if (want > kWriteChunk) want = kWriteChunk;
    DWORD error = 0;
    const long n = write_some(fd, in_header ? head + head_done : payload + payload_done, want, &error);
    if (n > 0) {
      (in_header ? head_done : payload_done) += static_cast<size_t>(n);
      if (moved != nullptr) moved->fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      continue;
    }
    if (n == 0) {  // a full no-wait pipe
      Sleep(kFullPipeSleepMs);
      continue;
    }
    return broken_pipe(error) ? TAVRIN_V2_STATUS_CLOSED : TAVRIN_V2_STATUS_IO;
  }
  return TAVRIN_V2_STATUS_OK;
}

// Windows pipes offer no write of only what fits now: nothing is written, and
// the lane's writer thread writes the whole frame.
tavrin_v2_status_t tavrin_v2_platform_lane_write_frame_now(int fd, const uint64_t* header, const void* data,
                                                           size_t length, uint64_t* written,
                                                           std::atomic<uint64_t>*) {
  if (written == nullptr || !frame_args_valid(fd, header, data, length)) return TAVRIN_V2_STATUS_INVALID_ARG;
  return TAVRIN_V2_STATUS_WOULD_BLOCK;
}

tavrin_v2_status_t tavrin_v2_platform_lane_write_frame_all(int fd, const uint64_t* header,
                                                           const void* data, size_t length) {
  return tavrin_v2_platform_lane_write_frame(fd, header, data, length, nullptr);
}

tavrin_v2_status_t tavrin_v2_platform_lane_write_frame_interruptible(
    int fd, const uint64_t* header, const void* data, size_t length,
    const std::atomic<int>* cancel, std::atomic<uint64_t>* moved) {
  if (cancel == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  return tavrin_v2_platform_lane_write_frame(fd, header, data, length, cancel, moved);
}

// Header and payload go out in one _write so the frame is never split
// between two attempts.
tavrin_v2_status_t tavrin_v2_platform_lane_write_frame_try_once(int fd, const uint64_t* header,
                                                                const void* data, size_t length) {
  if (!frame_args_valid(fd, header, data, length)) return TAVRIN_V2_STATUS_INVALID_ARG;
  // One _write reports its count as an int; a larger frame never fits.
  if (length > static_cast<size_t>(INT_MAX) - 8) return TAVRIN_V2_STATUS_WOULD_BLOCK;
  if (!descriptor_open(fd)) return TAVRIN_V2_STATUS_IO;
  const size_t total = 8 + length;
  unsigned char stack_block[8 + kStackBlockPayload];
  unsigned char* block = stack_block;
  if (length > kStackBlockPayload) {
    block = static_cast<unsigned char*>(malloc(total));
    if (block == nullptr) return TAVRIN_V2_STATUS_NOMEM;
  }
  memcpy(block, header, 8);
  if (length > 0) memcpy(block + 8, data, length);
  DWORD error = 0;
  const long n = write_some(fd, block, total, &error);
  tavrin_v2_status_t rc;
  if (n >= 0) {
    rc = static_cast<size_t>(n) == total ? TAVRIN_V2_STATUS_OK : TAVRIN_V2_STATUS_WOULD_BLOCK;
  } else {
    rc = broken_pipe(error) ? TAVRIN_V2_STATUS_CLOSED : TAVRIN_V2_STATUS_IO;
  }
  if (block != stack_block) free(block);
  return rc;
}

tavrin_v2_status_t tavrin_v2_platform_lane_read_nonblocking(int fd, void* buffer, size_t size,
                                                            size_t* got, int* end_of_file) {
  if (buffer == nullptr || got == nullptr || end_of_file == nullptr) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  *got = 0;
  *end_of_file = 0;
  // A zero-byte read would look like end of file.
  if (fd < 0 || size == 0) return TAVRIN_V2_STATUS_INVALID_ARG;
  HANDLE h = port::OsHandle(fd);
  if (h == nullptr) return TAVRIN_V2_STATUS_IO;
  DWORD waiting = 0;
  switch (port::PeekPipe(h, &waiting)) {
    case port::PipePeek::kData:
      break;
    case port::PipePeek::kEmpty:
      return TAVRIN_V2_STATUS_WOULD_BLOCK;
    case port::PipePeek::kGone:
      // Not end of file as the reader sees it: nothing was read.
      return TAVRIN_V2_STATUS_CLOSED;
    case port::PipePeek::kError:
      return TAVRIN_V2_STATUS_IO;
  }
  // Asking for no more than is waiting keeps the blocking _read from
  // blocking.
  const unsigned int want = size < waiting ? static_cast<unsigned int>(size) : waiting;
  clear_errors();
  int n = _read(fd, buffer, want);
  if (n > 0) {
    *got = static_cast<size_t>(n);
    return TAVRIN_V2_STATUS_OK;
  }
  if (n == 0) {
    *end_of_file = 1;
    return TAVRIN_V2_STATUS_CLOSED;
  }
  return would_block() ? TAVRIN_V2_STATUS_WOULD_BLOCK : TAVRIN_V2_STATUS_IO;
}

// The signal is always a pipe here, whatever mode the caller holds.
tavrin_v2_status_t tavrin_v2_platform_lane_ring_monitor(int fd, int mode, int* rung) {
  (void)mode;
  if (fd < 0) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (rung != nullptr) *rung = 0;
  if (!descriptor_open(fd)) return TAVRIN_V2_STATUS_IO;
  const unsigned char one = 1;
  DWORD error = 0;
  const long n = write_some(fd, &one, 1, &error);
  if (n == 1) {
    if (rung != nullptr) *rung = 1;
    return TAVRIN_V2_STATUS_OK;
  }
  if (n == 0) return TAVRIN_V2_STATUS_WOULD_BLOCK;
  return broken_pipe(error) ? TAVRIN_V2_STATUS_CLOSED : TAVRIN_V2_STATUS_IO;
}

// Drains through the peeking read. Anything read counts as consumed even
// when the last read failed, so the caller re-arms the signal.
tavrin_v2_status_t tavrin_v2_platform_lane_monitor_consume(int fd, int mode, uint64_t* count) {
  (void)mode;
  if (fd < 0) return TAVRIN_V2_STATUS_INVALID_ARG;
  uint64_t sum = 0;
  tavrin_v2_status_t rc;
  for (;;) {
    unsigned char chunk[256];
    size_t got = 0;
    int end_of_file = 0;
    rc = tavrin_v2_platform_lane_read_nonblocking(fd, chunk, sizeof(chunk), &got, &end_of_file);
    if (rc != TAVRIN_V2_STATUS_OK) break;
    sum += got;
  }
  if (count != nullptr) *count = sum;
  return sum > 0 ? TAVRIN_V2_STATUS_OK : rc;
}

int tavrin_v2_platform_lane_guess_monitor_mode(int fd) {
  (void)fd;
  return TAVRIN_V2_MONITOR_MODE_PIPE;
}

// Windows keeps what a drain counted before a failed peek.
tavrin_v2_status_t tavrin_v2_platform_lane_consume_signal(int fd, int mode, uint64_t* count) {
  return tavrin_v2_platform_lane_monitor_consume(fd, mode, count);
}

}  // extern "C"
