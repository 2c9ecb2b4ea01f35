#include "v2/src/stream/receive_buffer.h"

#include <string.h>

namespace tavrin::v2::stream_lane {

ReceiveBuffer::ReceiveBuffer(int fd, PublicTcpSecureChannel* channel)
    : fd_(fd), channel_(channel), staging_(new uint8_t[kCapacity]) {}

tavrin_v2_status_t ReceiveBuffer::read(void* buffer, size_t length, uint32_t timeout_ms, const Flag* stop,
                                       const Flag* cancel) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  const int64_t timeout_ns = file_lane::io_timeout_ns(timeout_ms);
  SteadyNs deadline = internal::steady_now_ns() + timeout_ns;
  for (;;) {
    const size_t staged = end_ - begin_;
    if (staged > 0) {
      const size_t n = staged < length - done ? staged : length - done;
      memcpy(out + done, staging_.get() + begin_, n);
      begin_ += n;
      done += n;
      if (begin_ == end_) begin_ = end_ = 0;
    }
    if (done == length) return TAVRIN_V2_STATUS_OK;
    const Flag* watched_cancel = done == 0 ? cancel : nullptr;
    if (length - done >= kCapacity / 2) {
      // Large: no copy through the staging buffer.
      return receive_all(fd_, channel_, out + done, length - done, timeout_ms, stop, watched_cancel);
    }
    if (operation_cancel_requested(stop, watched_cancel)) return TAVRIN_V2_STATUS_CLOSED;
    size_t got = 0;
    const tavrin_v2_status_t status = receive_available(fd_, channel_, staging_.get(), kCapacity, &got);
    if (status != TAVRIN_V2_STATUS_OK) return status;
    if (got > 0) {
      end_ = got;
      deadline = internal::steady_now_ns() + timeout_ns;
      continue;
    }
    const tavrin_v2_status_t waited = wait_socket_interruptible(fd_, kWaitReadable, deadline, stop, watched_cancel);
    if (waited != TAVRIN_V2_STATUS_OK) return waited;
  }
}

tavrin_v2_status_t ReceiveBuffer::read_header(WireHeader* out, uint32_t timeout_ms, const Flag* stop,
                                              const Flag* cancel) {
  uint8_t bytes[kHeaderSize];
  const tavrin_v2_status_t got = read(bytes, sizeof(bytes), timeout_ms, stop, cancel);
  if (got != TAVRIN_V2_STATUS_OK) return got;
  return decode_header(bytes, sizeof(bytes), out) ? TAVRIN_V2_STATUS_OK : TAVRIN_V2_STATUS_IO;
}

}  // namespace tavrin::v2::stream_lane
