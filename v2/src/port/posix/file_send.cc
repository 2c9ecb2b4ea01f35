// Zero-copy file-range send on Linux and macOS: sendfile moves the body from
// the file to the socket without passing through our memory.
#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <sys/socket.h>
#include <sys/uio.h>
#else
#include <sys/sendfile.h>
#endif

#include "v2/src/file/socket_io.h"
#if !defined(__APPLE__)
#include "v2/src/port/linux/pipe_write.h"
#endif

namespace tavrin::v2::file_lane {

namespace {

#if defined(__APPLE__)
constexpr char kSendfileFailed[] = "macOS sendfile failed";
#else
constexpr char kSendfileFailed[] = "linux sendfile failed";
#endif

#if !defined(__APPLE__)
// sendfile takes no MSG_NOSIGNAL: a peer that has gone would raise SIGPIPE
// and end the host.
ssize_t sendfile_without_sigpipe(int socket_fd, int file_fd, off_t* file_offset, size_t count) {
  return port::call_without_sigpipe([&] { return sendfile(socket_fd, file_fd, file_offset, count); }, true);
}
#endif

// One zero-copy call of `count` bytes from file position `position`. The
// bytes it moved go to *moved, also when it failed (macOS reports a partial
// send together with EAGAIN or EINTR). False with *error on failure.
bool send_chunk(int socket_fd, int file_fd, uint64_t position, uint64_t count, uint64_t* moved, int* error) {
  *moved = 0;
#if defined(__APPLE__)
  off_t length = static_cast<off_t>(count);
  const int rc = sendfile(file_fd, socket_fd, static_cast<off_t>(position), &length, nullptr, 0);
  if (length > 0) *moved = static_cast<uint64_t>(length);
  if (rc == 0) return true;
  *error = errno;
  return false;
#else
  off_t file_offset = static_cast<off_t>(position);
  const ssize_t rc = sendfile_without_sigpipe(socket_fd, file_fd, &file_offset, static_cast<size_t>(count));
  if (rc >= 0) {
    *moved = static_cast<uint64_t>(rc);
    return true;
  }
  *error = errno;
  return false;
#endif
}

}  // namespace

tavrin_v2_status_t platform_send_file_range(int fd, FILE* file, uint64_t offset, uint64_t length,
                                            uint32_t timeout_ms, const std::atomic<bool>* stop,
                                            const std::atomic<bool>* cancel, FileSendProgress progress,
                                            void* progress_context, char* text, size_t text_size) noexcept {
  if (fd == -1 || file == nullptr || length > UINT64_MAX - offset) return TAVRIN_V2_STATUS_INVALID_ARG;
  const int file_fd = fileno(file);
  struct stat info;
  if (file_fd < 0 || fstat(file_fd, &info) != 0 || info.st_size < 0 ||
      static_cast<uint64_t>(info.st_size) < offset + length) {
    set_send_text(text, text_size, "source file unavailable or changed");
    return TAVRIN_V2_STATUS_IO;
  }
  if (length == 0) return TAVRIN_V2_STATUS_OK;

  // Judged by what leaves the socket, not by what it takes: its buffers
  // can take megabytes at once whatever the receiver reads.
  SendPace pace(fd, timeout_ms);
  uint64_t sent = 0;
  while (sent < length) {
    if (any_flag_set(stop, cancel)) {
      set_send_text(text, text_size, "file send canceled");
      return TAVRIN_V2_STATUS_CLOSED;
    }
    if (!pace.look(internal::steady_now_ns())) {
      set_send_text(text, text_size, "file send deadline expired");
      return TAVRIN_V2_STATUS_WOULD_BLOCK;
    }
    const uint64_t left = length - sent;
    const uint64_t count = left < kZeroCopyChunk ? left : kZeroCopyChunk;
    uint64_t moved = 0;
    int error = 0;
    const bool ok = send_chunk(fd, file_fd, offset + sent, count, &moved, &error);
    if (moved > 0) {
      if (moved > count) moved = count;
      sent += moved;
      pace.took(moved);
      if (progress != nullptr) {
        const SteadyNs reported_from = internal::steady_now_ns();
        progress(progress_context, offset + sent);
        // The report is the caller's time, not the receiver's.
        pace.exclude(internal::steady_now_ns() - reported_from);
      }
    }
    if (ok) {
      if (moved == 0) {
        set_send_text(text, text_size, "source file ended during sendfile");
        return TAVRIN_V2_STATUS_IO;
      }
      continue;
    }
    if (any_flag_set(stop, cancel)) {
      set_send_text(text, text_size, "file send canceled");
      return TAVRIN_V2_STATUS_CLOSED;
    }
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      // Writability says nothing of what left, so the wait ends when the
      // pace is due to be looked at again.
      const tavrin_v2_status_t waited =
          wait_socket_interruptible(fd, kWaitWritable, pace.next_look(internal::steady_now_ns()), stop, cancel);
      if (waited == TAVRIN_V2_STATUS_OK || waited == TAVRIN_V2_STATUS_WOULD_BLOCK) continue;
      set_send_text(text, text_size,
                    waited == TAVRIN_V2_STATUS_CLOSED && any_flag_set(stop, cancel) ? "file send canceled"
                                                                                    : "file send socket wait failed");
      return waited;
    }
    set_send_text(text, text_size, kSendfileFailed);
    return TAVRIN_V2_STATUS_IO;
  }
  // The range is only sent once the receiving system has it: the wait for
  // the receiver's outcome must not start while the body still sits here.
  const tavrin_v2_status_t delivered = await_delivery(fd, &pace, stop, cancel);
  if (delivered == TAVRIN_V2_STATUS_WOULD_BLOCK) {
    set_send_text(text, text_size, "file send deadline expired");
  } else if (delivered == TAVRIN_V2_STATUS_CLOSED) {
    set_send_text(text, text_size, "file send canceled");
  } else if (delivered != TAVRIN_V2_STATUS_OK) {
    set_send_text(text, text_size, "file send socket wait failed");
  }
  return delivered;
}

}  // namespace tavrin::v2::file_lane
