/*
 * Buffers a socket or secure channel so callers can read exact lengths. read first drains staged
 * bytes. It then asks receive_available for whatever has already arrived, into the 64 KiB staging
 * array or, for large remainders, straight into the caller's buffer. When nothing arrives it waits
 * for readability. The bound set by bound_after caps every later read once its flag is seen, while
 * the per-read idle deadline restarts on each byte.
 */
#include "v2/src/stream/receive_buffer.h"

#include <string.h>

namespace tavrin::v2::stream_lane {

ReceiveBuffer::ReceiveBuffer(int fd, PublicTcpSecureChannel* channel)
    : fd_(fd), channel_(channel), staging_(new uint8_t[kCapacity]) {}

void ReceiveBuffer::bound_after(const Flag* flag, uint32_t timeout_ms) {
  bound_flag_ = flag;
  bound_span_ns_ = file_lane::io_timeout_ns(timeout_ms);
}

SteadyNs ReceiveBuffer::bound() {
  // The bound starts lazily: the first call that finds its flag set fixes the deadline, and later
  // calls return that value even if the flag clears.
  if (bound_at_ == 0 && file_lane::flag_set(bound_flag_)) bound_at_ = internal::steady_now_ns() + bound_span_ns_;
  return bound_at_;
}

bool ReceiveBuffer::bound_passed() {
  const SteadyNs at = bound();
  return at != 0 && internal::steady_now_ns() >= at;
}

tavrin_v2_status_t ReceiveBuffer::read(void* buffer, size_t length, uint32_t timeout_ms, const Flag* stop,
                                       const Flag* cancel) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  const int64_t timeout_ns = file_lane::io_timeout_ns(timeout_ms);
  SteadyNs idle = internal::steady_now_ns() + timeout_ns;
  for (;;) {
    const size_t staged = end_ - begin_;
    if (staged > 0) {
      const size_t n = staged < length - done ? staged : length - done;
      memcpy(out + done, staging_.get() + begin_, n);
      begin_ += n;
      done += n;
      // Emptied staging rewinds to offset 0. The receive below is reached only with staging empty,
      // so a refill sets end_ alone.
      if (begin_ == end_) begin_ = end_ = 0;
    }
    if (done == length) return TAVRIN_V2_STATUS_OK;
    const Flag* watched_cancel = done == 0 ? cancel : nullptr;
    if (operation_cancel_requested(stop, watched_cancel)) return TAVRIN_V2_STATUS_CLOSED;
    // Large: no copy through the staging buffer.
    const bool direct = length - done >= kCapacity / 2;
    size_t got = 0;
    const tavrin_v2_status_t status = receive_available(fd_, channel_, direct ? out + done : staging_.get(),
                                                        direct ? length - done : kCapacity, &got);
    if (status != TAVRIN_V2_STATUS_OK) return status;
    if (got > 0) {
      if (direct) {
        done += got;
      } else {
        end_ = got;
      }
      // Progress restarts the idle deadline only; a started bound never moves.
      idle = internal::steady_now_ns() + timeout_ns;
      continue;
    }
    const SteadyNs bound_at = bound();
    // Waits until the earlier deadline, e.g. a bound at 5 s and an idle deadline at 8 s wait until
    // 5 s.
    const SteadyNs deadline = bound_at != 0 && bound_at < idle ? bound_at : idle;
    // Until the bound has started, its flag is watched too, to start it.
    const Flag* watched = watched_cancel != nullptr || bound_at != 0 ? watched_cancel : bound_flag_;
    const tavrin_v2_status_t waited = wait_socket_interruptible(fd_, kWaitReadable, deadline, stop, watched);
    // A CLOSED raised by the bound's flag, with stop clear, only loops back so that bound() starts
    // the deadline and the next wait runs under it.
    if (waited == TAVRIN_V2_STATUS_CLOSED && watched != watched_cancel && !file_lane::flag_set(stop)) continue;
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
