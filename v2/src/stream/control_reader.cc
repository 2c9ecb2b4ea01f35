#include "v2/src/stream/control_reader.h"

#include <string.h>

namespace tavrin::v2::stream_lane {

int ControlReader::take(ControlMessage* out) {
  const size_t held = end_ - begin_;
  if (held < kHeaderSize) return 0;
  WireHeader header;
  if (!decode_header(buffer_ + begin_, kHeaderSize, &header)) return TAVRIN_V2_STATUS_IO;
  size_t length = kHeaderSize;
  out->kind = ControlMessage::kInvalid;
  out->credit = 0;
  if (header.type == MessageType::Cancel && header.body_length == 0) {
    out->kind = ControlMessage::kCancel;
  } else if (header.type == MessageType::WindowUpdate && header.body_length == kWindowUpdateSize) {
    if (held < kHeaderSize + kWindowUpdateSize) return 0;
    out->kind = ControlMessage::kWindowUpdate;
    if (!decode_window_update(buffer_ + begin_ + kHeaderSize, kWindowUpdateSize, &out->credit)) out->credit = 0;
    length += kWindowUpdateSize;
  }
  // Anything else ends the session; its body is never read.
  begin_ += length;
  if (begin_ == end_) begin_ = end_ = 0;
  return 1;
}

tavrin_v2_status_t ControlReader::read_available() {
  if (begin_ > 0) {
    memmove(buffer_, buffer_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  size_t got = 0;
  const tavrin_v2_status_t status = receive_available(fd_, channel_, buffer_ + end_, kCapacity - end_, &got);
  end_ += got;
  return status;
}

int ControlReader::poll(ControlMessage* out) {
  int taken = take(out);
  if (taken != 0) return taken;
  const tavrin_v2_status_t status = read_available();
  if (status != TAVRIN_V2_STATUS_OK) return status;
  return take(out);
}

tavrin_v2_status_t ControlReader::next(ControlMessage* out, uint32_t timeout_ms, const Flag* stop,
                                       const Flag* cancel) {
  for (;;) {
    const int taken = poll(out);
    if (taken == 1) return TAVRIN_V2_STATUS_OK;
    if (taken != 0) return static_cast<tavrin_v2_status_t>(taken);
    // Every byte that arrives restarts the idle deadline.
    const SteadyNs deadline = internal::steady_now_ns() + file_lane::io_timeout_ns(timeout_ms);
    const Flag* watched_cancel = end_ == begin_ ? cancel : nullptr;
    const tavrin_v2_status_t waited = wait_socket_interruptible(fd_, kWaitReadable, deadline, stop, watched_cancel);
    if (waited != TAVRIN_V2_STATUS_OK) return waited;
  }
}

}  // namespace tavrin::v2::stream_lane
