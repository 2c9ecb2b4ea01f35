// Pipe lanes on Linux and macOS.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "v2/src/host/pipe_lane.h"
#include "v2/src/port/port.h"

namespace {

namespace port = tavrin::v2::port;

constexpr int kFullPipePollMs = 5;

bool frame_args_valid(int fd, const uint64_t* header, const void* data, size_t length) {
  return header != nullptr && fd >= 0 && !(data == nullptr && length > 0) &&
         static_cast<uint64_t>(length) <= kTavrinV2MaxFrameWriteLength;
}

// The two-part write of what is left of a frame once `written` bytes are out.
void frame_iov(const unsigned char* header, const void* data, size_t length, uint64_t written,
               struct iovec iov[2]) {
  const unsigned char* payload = static_cast<const unsigned char*>(data);
  if (written < 8) {
    iov[0].iov_base = const_cast<unsigned char*>(header + written);
    iov[0].iov_len = 8 - written;
    iov[1].iov_base = const_cast<unsigned char*>(payload);
    iov[1].iov_len = length;
  } else {
    uint64_t done = written - 8;
    iov[0].iov_base = nullptr;
    iov[0].iov_len = 0;
    iov[1].iov_base = const_cast<unsigned char*>(payload + done);
    iov[1].iov_len = length - done;
  }
}

// Waits until the pipe can take more; -5 when poll itself fails.
tavrin_v2_status_t wait_writable(int fd) {
  struct pollfd p;
  p.fd = fd;
  p.events = POLLOUT;
  p.revents = 0;
  for (;;) {
    int rc = poll(&p, 1, kFullPipePollMs);
    if (rc >= 0) return TAVRIN_V2_STATUS_OK;
    if (errno != EINTR) return TAVRIN_V2_STATUS_IO;
  }
}

// Reads the signal until nothing is left: 8-byte values of an event counter,
// or bytes of a pipe. Adds the rings to *sum and returns the status of the
// read that ended the drain (-6 nothing more, -7 end of file, -5 error).
tavrin_v2_status_t drain_signal(int fd, int mode, uint64_t* sum) {
  const bool counter = mode == TAVRIN_V2_MONITOR_MODE_COUNTER;
  for (;;) {
    unsigned char chunk[256];
    ssize_t n = read(fd, chunk, counter ? sizeof(uint64_t) : sizeof(chunk));
    if (n > 0) {
      if (!counter) {
        *sum += static_cast<uint64_t>(n);
        continue;
      }
      if (n != static_cast<ssize_t>(sizeof(uint64_t))) return TAVRIN_V2_STATUS_IO;
      uint64_t value;
      memcpy(&value, chunk, sizeof(value));
      *sum += value;
      continue;
    }
    if (n == 0) return TAVRIN_V2_STATUS_CLOSED;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? TAVRIN_V2_STATUS_WOULD_BLOCK : TAVRIN_V2_STATUS_IO;
  }
}

}  // namespace

extern "C" {

void tavrin_v2_platform_lane_close_fd(int* fd) {
  if (fd == nullptr || *fd < 0) return;
  close(*fd);
  *fd = -1;
}

int tavrin_v2_platform_lane_set_fd_flags(int fd) {
  int fd_flags = fcntl(fd, F_GETFD);
  if (fd_flags < 0 || fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) != 0) return -1;
  int fl_flags = fcntl(fd, F_GETFL);
  if (fl_flags < 0 || fcntl(fd, F_SETFL, fl_flags | O_NONBLOCK) != 0) return -1;
  return 0;
}

tavrin_v2_status_t tavrin_v2_platform_lane_create_export_pipe(int* library_end, int* host_end,
                                                              int library_reads) {
  if (library_end == nullptr || host_end == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  *library_end = -1;
  *host_end = -1;
  int fds[2];
  if (pipe(fds) != 0) return TAVRIN_V2_STATUS_IO;
  if (tavrin_v2_platform_lane_set_fd_flags(fds[0]) != 0 ||
      tavrin_v2_platform_lane_set_fd_flags(fds[1]) != 0) {
    close(fds[0]);
    close(fds[1]);
    return TAVRIN_V2_STATUS_IO;
  }
  *library_end = library_reads ? fds[0] : fds[1];
  *host_end = library_reads ? fds[1] : fds[0];
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_platform_lane_create_monitor_signal(int* library_end, int* host_end,
                                                                 int* mode) {
  if (library_end == nullptr || host_end == nullptr || mode == nullptr) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  *library_end = -1;
  *host_end = -1;
  *mode = TAVRIN_V2_MONITOR_MODE_NONE;
  int counter = port::CreateEventCounter();
  if (counter >= 0) {
    int host = dup(counter);
    if (host < 0 || tavrin_v2_platform_lane_set_fd_flags(host) != 0) {
      close(counter);
      if (host >= 0) close(host);
      return TAVRIN_V2_STATUS_IO;
    }
    *library_end = counter;
    *host_end = host;
    *mode = TAVRIN_V2_MONITOR_MODE_COUNTER;
    return TAVRIN_V2_STATUS_OK;
  }
  tavrin_v2_status_t rc = tavrin_v2_platform_lane_create_export_pipe(library_end, host_end, 0);
  if (rc == TAVRIN_V2_STATUS_OK) *mode = TAVRIN_V2_MONITOR_MODE_PIPE;
  return rc;
}

}  // extern "C"

namespace {

// Writes a frame from byte *written on; a full pipe is waited for, or with
// `wait` false ends the call with -6.
tavrin_v2_status_t write_frame_from(int fd, const uint64_t* header, const void* data, size_t length,
                                    uint64_t* written, const std::atomic<int>* cancel,
                                    std::atomic<uint64_t>* moved, bool wait) {
  if (!frame_args_valid(fd, header, data, length)) return TAVRIN_V2_STATUS_INVALID_ARG;
  unsigned char head[8];
  memcpy(head, header, sizeof(head));
  const uint64_t total = 8 + static_cast<uint64_t>(length);
  if (*written >= total) return TAVRIN_V2_STATUS_OK;
  // A frame larger than a default pipe grows the pipe once it does not fit,
  // so it still crosses in one go; asking first would cost every large
  // frame a system call.
  bool may_grow = total > port::kDefaultPipeBytes;
  const auto grew = [&] {
    if (!may_grow) return false;
    may_grow = false;
    port::GrowFramePipe(fd);
    return true;
  };
  for (;;) {
    if (cancel != nullptr && cancel->load(std::memory_order_acquire) != 0) {
      return TAVRIN_V2_STATUS_CLOSED;
    }
    struct iovec iov[2];
    frame_iov(head, data, length, *written, iov);
    ssize_t n = port::WritevNoSigpipe(fd, iov);
    if (n > 0) {
      *written += static_cast<uint64_t>(n);
      if (moved != nullptr) moved->fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      if (*written >= total) return TAVRIN_V2_STATUS_OK;
      (void)grew();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      if (grew()) continue;
      if (!wait) return TAVRIN_V2_STATUS_WOULD_BLOCK;
      if (wait_writable(fd) != TAVRIN_V2_STATUS_OK) return TAVRIN_V2_STATUS_IO;
      continue;
    }
    return errno == EPIPE ? TAVRIN_V2_STATUS_CLOSED : TAVRIN_V2_STATUS_IO;
  }
}

}  // namespace

extern "C" {

tavrin_v2_status_t tavrin_v2_platform_lane_write_frame(int fd, const uint64_t* header,
                                                       const void* data, size_t length,
                                                       const std::atomic<int>* cancel,
                                                       std::atomic<uint64_t>* moved) {
  uint64_t written = 0;
  return write_frame_from(fd, header, data, length, &written, cancel, moved, true);
}

tavrin_v2_status_t tavrin_v2_platform_lane_write_frame_rest(int fd, const uint64_t* header, const void* data,
                                                            size_t length, uint64_t written,
                                                            const std::atomic<int>* cancel,
                                                            std::atomic<uint64_t>* moved) {
  if (cancel == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  return write_frame_from(fd, header, data, length, &written, cancel, moved, true);
}

tavrin_v2_status_t tavrin_v2_platform_lane_write_frame_now(int fd, const uint64_t* header, const void* data,
                                                           size_t length, uint64_t* written,
                                                           std::atomic<uint64_t>* moved) {
  if (written == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  return write_frame_from(fd, header, data, length, written, nullptr, moved, false);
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

tavrin_v2_status_t tavrin_v2_platform_lane_write_frame_try_once(int fd, const uint64_t* header,
                                                                const void* data, size_t length) {
  if (!frame_args_valid(fd, header, data, length)) return TAVRIN_V2_STATUS_INVALID_ARG;
  unsigned char head[8];
  memcpy(head, header, sizeof(head));
  struct iovec iov[2];
  frame_iov(head, data, length, 0, iov);
  ssize_t n = port::WritevNoSigpipe(fd, iov);
  if (n >= 0) {
    return static_cast<uint64_t>(n) == 8 + static_cast<uint64_t>(length)
               ? TAVRIN_V2_STATUS_OK
               : TAVRIN_V2_STATUS_WOULD_BLOCK;
  }
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return TAVRIN_V2_STATUS_WOULD_BLOCK;
  return errno == EPIPE ? TAVRIN_V2_STATUS_CLOSED : TAVRIN_V2_STATUS_IO;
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
  ssize_t n = read(fd, buffer, size);
  if (n > 0) {
    *got = static_cast<size_t>(n);
    return TAVRIN_V2_STATUS_OK;
  }
  if (n == 0) {
    *end_of_file = 1;
    return TAVRIN_V2_STATUS_CLOSED;
  }
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return TAVRIN_V2_STATUS_WOULD_BLOCK;
  return TAVRIN_V2_STATUS_IO;
}

tavrin_v2_status_t tavrin_v2_platform_lane_ring_monitor(int fd, int mode, int* rung) {
  if (fd < 0) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (rung != nullptr) *rung = 0;
  for (;;) {
    ssize_t n;
    if (mode == TAVRIN_V2_MONITOR_MODE_COUNTER) {
      uint64_t one = 1;
      n = write(fd, &one, sizeof(one));
    } else {
      unsigned char one = 1;
      struct iovec iov[2] = {{&one, 1}, {nullptr, 0}};
      n = port::WritevNoSigpipe(fd, iov);
    }
    if (n > 0) break;
    // An interrupted ring is retried: a ring left undone would leave the
    // signal marked pending with nothing for the host to read.
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return TAVRIN_V2_STATUS_WOULD_BLOCK;
    if (errno == EPIPE) return TAVRIN_V2_STATUS_CLOSED;
    return TAVRIN_V2_STATUS_IO;
  }
  if (rung != nullptr) *rung = 1;
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_platform_lane_monitor_consume(int fd, int mode, uint64_t* count) {
  if (fd < 0) return TAVRIN_V2_STATUS_INVALID_ARG;
  uint64_t sum = 0;
  const tavrin_v2_status_t ended = drain_signal(fd, mode, &sum);
  if (count != nullptr) *count = sum;
  return sum > 0 ? TAVRIN_V2_STATUS_OK : ended;
}

tavrin_v2_status_t tavrin_v2_platform_lane_consume_signal(int fd, int mode, uint64_t* count) {
  if (fd < 0) return TAVRIN_V2_STATUS_INVALID_ARG;
  uint64_t sum = 0;
  const tavrin_v2_status_t ended = drain_signal(fd, mode, &sum);
  // A read error wins over what was counted: the host is told, and the
  // signal is not re-armed on a half-read descriptor.
  if (ended == TAVRIN_V2_STATUS_IO) return ended;
  if (count != nullptr) *count = sum;
  return sum > 0 ? TAVRIN_V2_STATUS_OK : ended;
}

int tavrin_v2_platform_lane_guess_monitor_mode(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) return TAVRIN_V2_MONITOR_MODE_PIPE;
  return TAVRIN_V2_MONITOR_MODE_COUNTER;
}

}  // extern "C"
