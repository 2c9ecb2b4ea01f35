// What two file lanes say to each other on a transfer connection: the
// control frame (u32 little-endian body length, then the body), the offer
// the sender opens with ("T2F1") and the statuses the receiver answers with
// ("T2S1"). Everything is little-endian and written byte by byte, so the
// bytes are the same on every platform. After an acceptance (state 4,
// result 0) the file body follows as raw bytes, outside any frame.
//
// Decoders take bytes from the peer and never trust a length: every field is
// bounds-checked against the buffer before it is read.
#ifndef TAVRIN_V2_SRC_FILE_WIRE_H
#define TAVRIN_V2_SRC_FILE_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "tavrin_runtime_v2.h"
#include "v2/src/file/sha256.h"
#include "v2/src/file/socket_io.h"

namespace tavrin::v2::file_lane {

inline constexpr size_t kControlFrameHeaderSize = 4;
inline constexpr size_t kControlFrameMaxBody = 512;

inline constexpr uint16_t kWireVersion = 1;

inline constexpr size_t kOfferFixedSize = 52;
inline constexpr size_t kOfferMaxTransferId = 64;
inline constexpr size_t kOfferMaxToken = 128;

inline constexpr size_t kStatusFixedSize = 24;
// Longest status message; the receiver cuts longer texts to this.
inline constexpr size_t kStatusMaxMessage = 159;

inline constexpr uint32_t kTransferStateMin = 1;
inline constexpr uint32_t kTransferStateMax = 10;
inline constexpr uint32_t kTransferResultMax = 20;

struct Offer {
  std::string transfer_id;
  std::string token;
  uint64_t file_size = 0;
  std::array<uint8_t, kSha256DigestSize> sha256{};
};

struct Status {
  uint32_t state = 0;
  uint32_t result = 0;
  uint64_t offset = 0;
  std::string message;
};

// False for a null `out`, an id that is not 1 to 64 bytes or a token that is
// not 1 to 128 bytes. The id's characters are checked where a send is
// submitted, not here.
bool encode_offer(const Offer& offer, std::vector<uint8_t>* out);
// True only for a complete, well-formed offer of exactly `len` bytes. On
// false `out` may be partly filled and is to be discarded.
bool decode_offer(const uint8_t* data, size_t len, Offer* out);

// False for a null `out`, a state outside 1 to 10, a result above 20 or a
// message of 160 bytes or more.
bool encode_status(const Status& status, std::vector<uint8_t>* out);
// True only for a complete, well-formed status of exactly `len` bytes. On
// false `out` may be partly filled and is to be discarded.
bool decode_status(const uint8_t* data, size_t len, Status* out);

// Whether a receiver's reply may end a transfer of `file_size` bytes: a
// finished or paused state with a real result (7 to 10 with result 2 or
// more), or completed (6, 1) at exactly the file size; never past the file.
bool is_valid_final_outcome(const Status& status, uint64_t file_size) noexcept;

// The result code for a failed security handshake's failure code.
uint32_t result_for_security_failure(uint32_t failure_code) noexcept;

// Writes one control frame: -1 for an empty body or one over 512 bytes
// (nothing written), else the first failure of stream_send_all or 0.
tavrin_v2_status_t send_control_frame(int fd, PublicTcpSecureChannel* channel, const std::vector<uint8_t>& body,
                                      uint32_t timeout_ms, const std::atomic<bool>* stop,
                                      const std::atomic<bool>* cancel) noexcept;

// Reads one control frame into `body`: -1 for a null `body`; -5 for a length
// of 0 or above 512 (the body is not read); -2 when the body cannot be
// allocated; otherwise the status of stream_receive_all as it is.
tavrin_v2_status_t receive_control_frame(int fd, PublicTcpSecureChannel* channel, std::vector<uint8_t>* body,
                                         uint32_t timeout_ms, const std::atomic<bool>* stop,
                                         const std::atomic<bool>* cancel) noexcept;

// As receive_control_frame, but the whole frame must arrive before the one
// steady-clock `deadline`.
tavrin_v2_status_t receive_control_frame_by(int fd, PublicTcpSecureChannel* channel, std::vector<uint8_t>* body,
                                            SteadyNs deadline, const std::atomic<bool>* stop,
                                            const std::atomic<bool>* cancel) noexcept;

}  // namespace tavrin::v2::file_lane

#endif
