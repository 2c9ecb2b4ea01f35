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

  // Once `flag` is seen set (by a read, in any of its waits, or by
  // bound_passed), every read ends by that moment plus `timeout_ms` (-6),
  // however the peer trickles: one deadline that bytes do not restart. The
  // flag ends no read by itself.
  void bound_after(const Flag* flag, uint32_t timeout_ms);
  // True once the bound has started and its deadline has passed.
  bool bound_passed();

 private:
  // The bound's deadline, started when its flag is set; 0 before.
  SteadyNs bound();

  static constexpr size_t kCapacity = 64 * 1024;
  int fd_;
  PublicTcpSecureChannel* channel_;
  std::unique_ptr<uint8_t[]> staging_;
  size_t begin_ = 0;
  size_t end_ = 0;
  const Flag* bound_flag_ = nullptr;
  int64_t bound_span_ns_ = 0;
  SteadyNs bound_at_ = 0;
};

}  // namespace tavrin::v2::stream_lane

#endif
