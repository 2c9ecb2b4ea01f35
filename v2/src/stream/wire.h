// What a stream publisher and subscriber say to each other: a 16-byte header
// ("1S2T", version 1, type, body length, zero reserved word) before every
// body, and the bodies of the seven message types. All fields are
// big-endian. Decoders never trust a length: every field is checked against
// the buffer before it is read, and a false result leaves the output
// unspecified.
#ifndef TAVRIN_V2_SRC_STREAM_WIRE_H
#define TAVRIN_V2_SRC_STREAM_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <vector>

namespace tavrin::v2::stream_lane {

enum class MessageType : uint16_t {
  Open = 1,
  Accept = 2,
  WindowUpdate = 3,
  Frame = 4,
  Cancel = 5,
  Terminal = 6,
  Reject = 7,
};

inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kMetadataSize = 32;
inline constexpr size_t kWindowUpdateSize = 4;
inline constexpr size_t kAcceptSize = 16;
// Every message but a Frame has at most this much body.
inline constexpr uint32_t kMaxControlBody = 512;
inline constexpr size_t kOpenFixedSize = 24;
inline constexpr size_t kMaxSessionId = 64;
inline constexpr size_t kMaxToken = 128;
inline constexpr size_t kTerminalFixedSize = 36;
// Longest message text a Terminal carries (and a record keeps).
inline constexpr size_t kMaxMessage = 159;
inline constexpr uint32_t kMaxState = 9;
inline constexpr uint32_t kCodeLimit = 20;

struct WireHeader {
  MessageType type = MessageType::Open;
  uint32_t body_length = 0;
};

struct Open {
  std::string session_id;
  std::string token;
  uint64_t format_id = 0;
  uint32_t max_frame = 0;
  uint32_t window = 0;
};

struct Accept {
  uint64_t format_id = 0;
  uint32_t max_frame = 0;
  uint32_t window = 0;
};

struct FrameMetadata {
  uint64_t sequence = 0;
  uint64_t timestamp = 0;
  uint64_t units = 0;
  uint32_t flags = 0;
  uint32_t payload_length = 0;
};

struct Terminal {
  uint32_t state = 0;
  uint32_t code = 0;
  uint64_t frames = 0;
  uint64_t bytes = 0;
  uint64_t units = 0;
  std::string message;
};

bool encode_header(const WireHeader& header, std::array<uint8_t, kHeaderSize>* out);
bool decode_header(const uint8_t* data, size_t size, WireHeader* out);
bool encode_open(const Open& open, std::vector<uint8_t>* out);
bool decode_open(const uint8_t* data, size_t size, Open* out);
bool encode_accept(const Accept& accept, std::vector<uint8_t>* out);
bool decode_accept(const uint8_t* data, size_t size, Accept* out);
void encode_window_update(uint32_t credit, std::array<uint8_t, kWindowUpdateSize>* out);
bool decode_window_update(const uint8_t* data, size_t size, uint32_t* out);
void encode_frame_metadata(const FrameMetadata& metadata, std::array<uint8_t, kMetadataSize>* out);
// The same into a buffer of at least 32 bytes (the front of a frame buffer).
void encode_frame_metadata_into(const FrameMetadata& metadata, uint8_t* out);
bool decode_frame_metadata(const uint8_t* data, size_t size, FrameMetadata* out);
bool encode_terminal(const Terminal& terminal, std::vector<uint8_t>* out);
bool decode_terminal(const uint8_t* data, size_t size, Terminal* out);

// The stream code for a security layer failure code.
uint32_t result_for_security_failure(uint32_t failure_code);

}  // namespace tavrin::v2::stream_lane

#endif
