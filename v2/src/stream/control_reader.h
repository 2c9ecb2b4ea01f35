// The publisher's side of the control channel: WindowUpdate and Cancel
// messages from the subscriber, buffered so that many small messages are
// taken in one read. Between frames the publisher takes whatever is already
// readable without waiting; when it needs credit it waits for one message.
#ifndef TAVRIN_V2_SRC_STREAM_CONTROL_READER_H
#define TAVRIN_V2_SRC_STREAM_CONTROL_READER_H

#include <stddef.h>
#include <stdint.h>

#include "v2/src/stream/socket.h"

namespace tavrin::v2::stream_lane {

struct ControlMessage {
  enum Kind { kWindowUpdate, kCancel, kInvalid } kind = kInvalid;
  uint32_t credit = 0;  // kWindowUpdate: the returned bytes (0 when the body is malformed)
};

class ControlReader {
 public:
  ControlReader(int fd, PublicTcpSecureChannel* channel) : fd_(fd), channel_(channel) {}

  // The next message already buffered or readable now: 1 with a message, 0
  // when none is complete yet, or a failed read's status (-7 peer closed,
  // -5 failure or a malformed header).
  int poll(ControlMessage* out);
  // Waits for the next message: 0 with a message, or the status of the
  // failed wait or read. The cancel flag is watched only while no part of a
  // message has arrived.
  tavrin_v2_status_t next(ControlMessage* out, uint32_t timeout_ms, const Flag* stop, const Flag* cancel);

 private:
  // 1 a message taken from the buffer, 0 incomplete, -5 malformed header.
  int take(ControlMessage* out);
  tavrin_v2_status_t read_available();

  // Room for many WindowUpdates (20 bytes each) per read.
  static constexpr size_t kCapacity = 4096;
  int fd_;
  PublicTcpSecureChannel* channel_;
  uint8_t buffer_[kCapacity];
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace tavrin::v2::stream_lane

#endif
