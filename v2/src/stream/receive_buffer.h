// Read-ahead for the subscriber: small messages (headers, small frames,
// Terminals) are taken from one staging buffer filled by as few reads as
// the socket allows; large bodies go straight into the caller's buffer.
// Same results and flag rules as receive_all: the cancel flag counts only
// before the first byte of the requested buffer.
#ifndef TAVRIN_V2_SRC_STREAM_RECEIVE_BUFFER_H
#define TAVRIN_V2_SRC_STREAM_RECEIVE_BUFFER_H

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "v2/src/stream/socket.h"

namespace tavrin::v2::stream_lane {

class ReceiveBuffer {
 public:
  ReceiveBuffer(int fd, PublicTcpSecureChannel* channel);

  tavrin_v2_status_t read(void* buffer, size_t length, uint32_t timeout_ms, const Flag* stop, const Flag* cancel);
  // A header, refused with -5 when decode_header refuses it.
  tavrin_v2_status_t read_header(WireHeader* out, uint32_t timeout_ms, const Flag* stop, const Flag* cancel);

 private:
  static constexpr size_t kCapacity = 64 * 1024;
  int fd_;
  PublicTcpSecureChannel* channel_;
  std::unique_ptr<uint8_t[]> staging_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace tavrin::v2::stream_lane

#endif
