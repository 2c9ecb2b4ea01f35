// Socket I/O of the file lane: the parts every platform shares. The
// zero-copy file send lives in v2/src/port/file_send_*.cc.
#include "v2/src/file/socket_io.h"

#include <algorithm>
#include <new>

#include "v2/src/host/alloc.h"
#include "v2/src/file/storage.h"

namespace tavrin::v2::file_lane {

namespace {

constexpr int kMaxPollMs = 1000;

// Whole milliseconds to wait for `left_ns`, rounded up so a slice does not
// end just short of its end and spin.
int poll_timeout_ms(int64_t left_ns) {
  int64_t ms = (left_ns + 999999) / 1000000;
  if (ms < 1) ms = 1;
  if (ms > kMaxPollMs) ms = kMaxPollMs;
  return static_cast<int>(ms);
}

}  // namespace

void set_send_text(char* text, size_t text_size, const char* message) noexcept {
  if (text == nullptr || text_size == 0) return;
  snprintf(text, text_size, "%s", message);
}

tavrin_v2_status_t wait_socket_interruptible(int fd, short events, SteadyNs deadline, const std::atomic<bool>* stop,
                                             const std::atomic<bool>* cancel) noexcept {
  for (;;) {
    if (any_flag_set(stop, cancel)) return TAVRIN_V2_STATUS_CLOSED;
    SteadyNs now = internal::steady_now_ns();
    if (now >= deadline) return TAVRIN_V2_STATUS_WOULD_BLOCK;
    const bool last_slice = deadline - now <= kWaitSliceNs;
    const SteadyNs slice_end = last_slice ? deadline : now + kWaitSliceNs;
    now = internal::steady_now_ns();
    if (now < slice_end) {
      port::PollFd p = {};
      p.fd = fd;
      p.events = events;
      int rc;
      for (;;) {
        rc = port::Poll(&p, 1, poll_timeout_ms(slice_end - now));
        if (rc >= 0 || !port::IsInterrupted(port::LastSocketError())) break;
        now = internal::steady_now_ns();
        if (now >= slice_end) {
          rc = 0;
          break;
        }
      }
      if (rc < 0) return TAVRIN_V2_STATUS_IO;
      if (rc > 0) {
        if ((p.revents & events) != 0) return TAVRIN_V2_STATUS_OK;
        if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return TAVRIN_V2_STATUS_IO;
        return TAVRIN_V2_STATUS_OK;
      }
    }
    if (last_slice) return TAVRIN_V2_STATUS_WOULD_BLOCK;
  }
}

tavrin_v2_status_t stream_send_all(int fd, PublicTcpSecureChannel* channel, const void* data, size_t length,
                                   uint32_t timeout_ms, const std::atomic<bool>* stop,
                                   const std::atomic<bool>* cancel) noexcept {
  const int64_t timeout_ns = io_timeout_ns(timeout_ms);
  if (channel != nullptr) {
    try {
      return channel->write(static_cast<const uint8_t*>(data), length, internal::steady_now_ns() + timeout_ns, stop,
                            cancel);
    } catch (const std::bad_alloc&) {
      return TAVRIN_V2_STATUS_NOMEM;
    } catch (...) {
      return TAVRIN_V2_STATUS_IO;
    }
  }
  if (length == 0) return TAVRIN_V2_STATUS_OK;
  if (data == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t left = length;
  SteadyNs deadline = internal::steady_now_ns() + timeout_ns;
  while (left > 0) {
    if (any_flag_set(stop, cancel)) return TAVRIN_V2_STATUS_CLOSED;
    const long n = port::SendNoSignal(fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      deadline = internal::steady_now_ns() + timeout_ns;
      continue;
    }
    if (n == 0) return TAVRIN_V2_STATUS_CLOSED;
    const int error = port::LastSocketError();
    if (port::IsInterrupted(error)) continue;
    if (!port::IsWouldBlock(error)) return TAVRIN_V2_STATUS_IO;
    const tavrin_v2_status_t waited = wait_socket_interruptible(fd, kWaitWritable, deadline, stop, cancel);
    if (waited != TAVRIN_V2_STATUS_OK) return waited;
  }
  return TAVRIN_V2_STATUS_OK;
}

namespace {

// What a receive moved, also when it did not fill its buffer.
struct Moved {
  size_t bytes = 0;
  SteadyNs last = 0;  // when the latest bytes arrived
};

// Fills the buffer before `deadline`; each byte moved pushes the deadline
// to now + idle_ns, unless idle_ns is 0 (one fixed deadline), and never
// past `cap`. `moved` is optional.
tavrin_v2_status_t receive_all(int fd, PublicTcpSecureChannel* channel, void* buffer, size_t length, int64_t idle_ns,
                               SteadyNs deadline, const std::atomic<bool>* stop, const std::atomic<bool>* cancel,
                               SteadyNs cap = INT64_MAX, Moved* moved = nullptr) noexcept {
  if (length == 0) return TAVRIN_V2_STATUS_OK;
  if (buffer == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  uint8_t* p = static_cast<uint8_t*>(buffer);
  size_t left = length;
  Moved ignored;
  if (moved == nullptr) moved = &ignored;
  if (deadline > cap) deadline = cap;
  if (channel != nullptr) {
    try {
      while (left > 0) {
        if (any_flag_set(stop, cancel)) return TAVRIN_V2_STATUS_CLOSED;
        size_t got = 0;
        const tavrin_v2_status_t status = channel->read(p, left, &got, deadline, stop, cancel);
        if (status != TAVRIN_V2_STATUS_OK) return status;
        if (got == 0) return TAVRIN_V2_STATUS_CLOSED;
        if (got > left) return TAVRIN_V2_STATUS_IO;  // a channel never fills past the buffer
        p += got;
        left -= got;
        moved->bytes += got;
        moved->last = internal::steady_now_ns();
        if (idle_ns != 0) deadline = std::min(moved->last + idle_ns, cap);
      }
      return TAVRIN_V2_STATUS_OK;
    } catch (const std::bad_alloc&) {
      return TAVRIN_V2_STATUS_NOMEM;
    } catch (...) {
      return TAVRIN_V2_STATUS_IO;
    }
  }
  while (left > 0) {
    if (any_flag_set(stop, cancel)) return TAVRIN_V2_STATUS_CLOSED;
    const long n = port::Recv(fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      moved->bytes += static_cast<size_t>(n);
      moved->last = internal::steady_now_ns();
      if (idle_ns != 0) deadline = std::min(moved->last + idle_ns, cap);
      continue;
    }
    if (n == 0) return TAVRIN_V2_STATUS_CLOSED;  // the peer closed
    const int error = port::LastSocketError();
    if (port::IsInterrupted(error)) continue;
    if (!port::IsWouldBlock(error)) return TAVRIN_V2_STATUS_IO;
    const tavrin_v2_status_t waited = wait_socket_interruptible(fd, kWaitReadable, deadline, stop, cancel);
    if (waited != TAVRIN_V2_STATUS_OK) return waited;
  }
  return TAVRIN_V2_STATUS_OK;
}

}  // namespace

tavrin_v2_status_t stream_receive_all(int fd, PublicTcpSecureChannel* channel, void* buffer, size_t length,
                                      uint32_t timeout_ms, const std::atomic<bool>* stop,
                                      const std::atomic<bool>* cancel) noexcept {
  const int64_t timeout_ns = io_timeout_ns(timeout_ms);
  return receive_all(fd, channel, buffer, length, timeout_ns, internal::steady_now_ns() + timeout_ns, stop, cancel);
}

tavrin_v2_status_t stream_receive_all_by(int fd, PublicTcpSecureChannel* channel, void* buffer, size_t length,
                                         SteadyNs deadline, const std::atomic<bool>* stop,
                                         const std::atomic<bool>* cancel) noexcept {
  return receive_all(fd, channel, buffer, length, 0, deadline, stop, cancel);
}

namespace {

// The floor's bytes for an interval of `interval_ns`.
uint64_t floor_bytes_for(int64_t interval_ns) {
  return std::max<uint64_t>(1, static_cast<uint64_t>(interval_ns / 1000000) * kBodyFloorBytesPerSecond / 1000);
}

}  // namespace

BodyPace::BodyPace(uint32_t timeout_ms) noexcept
    : interval_ns(io_timeout_ns(timeout_ms)), floor_bytes(floor_bytes_for(interval_ns)), left_ns(interval_ns) {}

bool BodyPace::next_interval() noexcept {
  if (bytes < floor_bytes) return false;
  left_ns = interval_ns;
  bytes = 0;
  return true;
}

SendPace::SendPace(int fd, uint32_t timeout_ms) noexcept
    : fd_(fd),
      span_ns_(io_timeout_ns(timeout_ms) + kSendAllowanceNs),
      floor_bytes_(floor_bytes_for(span_ns_)),
      interval_end_(internal::steady_now_ns() + span_ns_),
      last_left_(internal::steady_now_ns()),
      last_look_(last_left_) {}

bool SendPace::look(SteadyNs now) noexcept {
  uint64_t left = taken_;
  uint64_t gained = 0;
  port::SendQueueState queue;
  if (port::ReadSendQueue(fd_, &queue)) {
    // The count also holds control frames not yet acknowledged.
    left = taken_ - std::min(queue.unacknowledged, taken_);
    largest_window_ = std::max<uint64_t>(largest_window_, queue.peer_window);
    if (queue.unacknowledged != 0 || !all_taken_) {
      reading_ = false;
    } else {
      // Its system has it all; the reader still drains what that system
      // holds, which shows as the window reopening. It can hold no more
      // than the largest window it offered.
      if (!reading_) {
        reading_ = true;
        unread_ = largest_window_;
        reading_window_ = queue.peer_window;
      } else if (queue.peer_window > reading_window_) {
        gained = std::min<uint64_t>(queue.peer_window - reading_window_, unread_);
        unread_ -= gained;
        reading_window_ = queue.peer_window;
      }
    }
  }
  const uint64_t moved = (left > left_ ? left - left_ : 0) + gained;
  if (moved != 0) {
    interval_bytes_ += moved;
    left_ = std::max(left_, left);
    // They may have left just after the last look: counting from there
    // keeps a receiver's silence from buying the time between looks.
    last_left_ = std::max(last_left_, last_look_);
  }
  last_look_ = now;
  if (now >= interval_end_) {
    if (interval_bytes_ < floor_bytes_) return false;
    interval_bytes_ = 0;
    interval_end_ = now + span_ns_;
  }
  return now < last_left_ + span_ns_;
}

SteadyNs SendPace::next_look(SteadyNs now) const noexcept {
  return std::min({now + kWaitSliceNs, interval_end_, last_left_ + span_ns_});
}

void SendPace::exclude(int64_t ns) noexcept {
  interval_end_ += ns;
  last_left_ += ns;
  last_look_ += ns;
}

tavrin_v2_status_t await_delivery(int fd, SendPace* pace, const std::atomic<bool>* stop,
                                  const std::atomic<bool>* cancel) noexcept {
  pace->all_taken();
  for (;;) {
    if (any_flag_set(stop, cancel)) return TAVRIN_V2_STATUS_CLOSED;
    const SteadyNs now = internal::steady_now_ns();
    // Once the receiving system has it all, a reader whose draining no
    // longer shows (or has ended) is left to the wait for its outcome.
    if (!pace->look(now)) return pace->delivered() ? TAVRIN_V2_STATUS_OK : TAVRIN_V2_STATUS_WOULD_BLOCK;
    if (pace->delivered() && !pace->draining_shows()) return TAVRIN_V2_STATUS_OK;
    // No readiness tells when the peer acknowledges; look again each slice.
    const tavrin_v2_status_t waited = wait_socket_interruptible(fd, kWaitReadable, pace->next_look(now), stop, cancel);
    if (waited == TAVRIN_V2_STATUS_OK) return TAVRIN_V2_STATUS_OK;
    if (waited != TAVRIN_V2_STATUS_WOULD_BLOCK) return waited;
  }
}

tavrin_v2_status_t stream_receive_paced(int fd, PublicTcpSecureChannel* channel, void* buffer, size_t length,
                                        uint32_t timeout_ms, BodyPace* pace, const std::atomic<bool>* stop,
                                        const std::atomic<bool>* cancel) noexcept {
  const int64_t idle_ns = io_timeout_ns(timeout_ms);
  uint8_t* p = static_cast<uint8_t*>(buffer);
  size_t left = length;
  SteadyNs idle_from = internal::steady_now_ns();
  for (;;) {
    const SteadyNs start = internal::steady_now_ns();
    const SteadyNs interval_end = start + pace->left_ns;
    Moved moved;
    const tavrin_v2_status_t status =
        receive_all(fd, channel, p, left, idle_ns, idle_from + idle_ns, stop, cancel, interval_end, &moved);
    const SteadyNs now = internal::steady_now_ns();
    pace->left_ns -= now - start;
    pace->bytes += moved.bytes;
    if (status != TAVRIN_V2_STATUS_WOULD_BLOCK || now < interval_end) return status;
    // The interval is over: short of the floor the body is too slow;
    // otherwise the next one starts and the rest of the buffer is awaited.
    if (!pace->next_interval()) return TAVRIN_V2_STATUS_WOULD_BLOCK;
    p += moved.bytes;
    left -= moved.bytes;
    if (moved.bytes != 0) idle_from = moved.last;
  }
}

void drain_after_status(int fd, PublicTcpSecureChannel* channel, uint64_t max_bytes, uint32_t timeout_ms,
                        const std::atomic<bool>* stop) noexcept {
  port::ShutdownSend(fd);
  const SteadyNs deadline = internal::steady_now_ns() + io_timeout_ns(timeout_ms);
  uint8_t sink[16384];
  while (max_bytes > 0) {
    const size_t n = max_bytes < sizeof(sink) ? static_cast<size_t>(max_bytes) : sizeof(sink);
    Moved moved;
    const tavrin_v2_status_t status = receive_all(fd, channel, sink, n, 0, deadline, stop, nullptr, INT64_MAX, &moved);
    max_bytes -= moved.bytes;
    if (status != TAVRIN_V2_STATUS_OK) return;
  }
}

tavrin_v2_status_t stream_send_file_range(int fd, PublicTcpSecureChannel* channel, FILE* file, uint64_t offset,
                                          uint64_t length, uint32_t timeout_ms, const std::atomic<bool>* stop,
                                          const std::atomic<bool>* cancel, FileSendProgress progress,
                                          void* progress_context, char* text, size_t text_size) noexcept {
  if (channel == nullptr) {
    return platform_send_file_range(fd, file, offset, length, timeout_ms, stop, cancel, progress, progress_context,
                                    text, text_size);
  }
  if (file == nullptr || !seek_file(file, offset)) {
    set_send_text(text, text_size, "source file unavailable or changed");
    return TAVRIN_V2_STATUS_IO;
  }
  if (length == 0) return TAVRIN_V2_STATUS_OK;
  const int64_t timeout_ns = io_timeout_ns(timeout_ms);
  // One buffer for the whole range; the only copy of the body this lane makes.
  uint8_t* chunk = static_cast<uint8_t*>(tavrin_v2_alloc(kChannelChunk));
  if (chunk == nullptr) return TAVRIN_V2_STATUS_NOMEM;
  tavrin_v2_status_t result = TAVRIN_V2_STATUS_OK;
  uint64_t sent = 0;
  try {
    while (sent < length) {
      if (any_flag_set(stop, cancel)) {
        set_send_text(text, text_size, "encrypted file send canceled");
        result = TAVRIN_V2_STATUS_CLOSED;
        break;
      }
      const uint64_t left = length - sent;
      const size_t n = left < kChannelChunk ? static_cast<size_t>(left) : kChannelChunk;
      if (fread(chunk, 1, n, file) != n) {
        set_send_text(text, text_size, "source file changed during encrypted send");
        result = TAVRIN_V2_STATUS_IO;
        break;
      }
      const tavrin_v2_status_t written =
          channel->write(chunk, n, internal::steady_now_ns() + timeout_ns, stop, cancel);
      if (written != TAVRIN_V2_STATUS_OK) {
        set_send_text(text, text_size, "encrypted file stream write failed");
        result = written;
        break;
      }
      sent += n;
      if (progress != nullptr) progress(progress_context, offset + sent);
    }
  } catch (const std::bad_alloc&) {
    result = TAVRIN_V2_STATUS_NOMEM;
  } catch (...) {
    set_send_text(text, text_size, "encrypted file stream write failed");
    result = TAVRIN_V2_STATUS_IO;
  }
  tavrin_v2_free(chunk);
  return result;
}

}  // namespace tavrin::v2::file_lane
