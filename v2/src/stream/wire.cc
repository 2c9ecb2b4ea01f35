#include "v2/src/stream/wire.h"

#include <string.h>

#include "tavrin_runtime_v2.h"

namespace tavrin::v2::stream_lane {

namespace {

// "1S2T" on the wire: the file lane's status magic, byte-reversed.
constexpr uint8_t kMagic[4] = {'1', 'S', '2', 'T'};
constexpr uint16_t kVersion = 1;

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

bool valid_type(uint16_t type) { return type >= 1 && type <= 7; }

}  // namespace

bool encode_header(const WireHeader& header, std::array<uint8_t, kHeaderSize>* out) {
  const uint16_t type = static_cast<uint16_t>(header.type);
  if (out == nullptr || !valid_type(type)) return false;
  uint8_t* p = out->data();
  memcpy(p, kMagic, 4);
  put16(p + 4, kVersion);
  put16(p + 6, type);
  put32(p + 8, header.body_length);
  put32(p + 12, 0);
  return true;
}

bool decode_header(const uint8_t* data, size_t size, WireHeader* out) {
  if (data == nullptr || out == nullptr || size != kHeaderSize) return false;
  if (memcmp(data, kMagic, 4) != 0 || get16(data + 4) != kVersion) return false;
  const uint16_t type = get16(data + 6);
  if (!valid_type(type) || get32(data + 12) != 0) return false;
  out->type = static_cast<MessageType>(type);
  out->body_length = get32(data + 8);
  return true;
}

bool encode_open(const Open& open, std::vector<uint8_t>* out) {
  if (out == nullptr || open.session_id.empty() || open.session_id.size() > kMaxSessionId || open.token.empty() ||
      open.token.size() > kMaxToken || open.max_frame == 0 || open.window == 0) {
    return false;
  }
  const size_t l1 = open.session_id.size();
  const size_t l2 = open.token.size();
  out->assign(kOpenFixedSize + l1 + l2, 0);
  uint8_t* p = out->data();
  put64(p, open.format_id);
  put32(p + 8, open.max_frame);
  put32(p + 12, open.window);
  put16(p + 16, static_cast<uint16_t>(l1));
  put16(p + 18, static_cast<uint16_t>(l2));
  memcpy(p + kOpenFixedSize, open.session_id.data(), l1);
  memcpy(p + kOpenFixedSize + l1, open.token.data(), l2);
  return out->size() <= kMaxControlBody;
}

bool decode_open(const uint8_t* data, size_t size, Open* out) {
  if (data == nullptr || out == nullptr || size < kOpenFixedSize || size > kMaxControlBody) return false;
  const size_t l1 = get16(data + 16);
  const size_t l2 = get16(data + 18);
  if (get32(data + 20) != 0 || l1 < 1 || l1 > kMaxSessionId || l2 < 1 || l2 > kMaxToken ||
      size != kOpenFixedSize + l1 + l2) {
    return false;
  }
  out->format_id = get64(data);
  out->max_frame = get32(data + 8);
  out->window = get32(data + 12);
  if (out->max_frame == 0 || out->window == 0) return false;
  out->session_id.assign(reinterpret_cast<const char*>(data + kOpenFixedSize), l1);
  out->token.assign(reinterpret_cast<const char*>(data + kOpenFixedSize + l1), l2);
  return true;
}

bool encode_accept(const Accept& accept, std::vector<uint8_t>* out) {
  if (out == nullptr || accept.max_frame == 0 || accept.window < accept.max_frame) return false;
  out->assign(kAcceptSize, 0);
  put64(out->data(), accept.format_id);
  put32(out->data() + 8, accept.max_frame);
  put32(out->data() + 12, accept.window);
  return true;
}

bool decode_accept(const uint8_t* data, size_t size, Accept* out) {
  if (data == nullptr || out == nullptr || size != kAcceptSize) return false;
  out->format_id = get64(data);
  out->max_frame = get32(data + 8);
  out->window = get32(data + 12);
  return out->max_frame >= 1 && out->max_frame <= out->window;
}

void encode_window_update(uint32_t credit, std::array<uint8_t, kWindowUpdateSize>* out) {
  if (out != nullptr) put32(out->data(), credit);
}

bool decode_window_update(const uint8_t* data, size_t size, uint32_t* out) {
  if (data == nullptr || out == nullptr || size != kWindowUpdateSize) return false;
  *out = get32(data);
  return *out != 0;
}

void encode_frame_metadata_into(const FrameMetadata& metadata, uint8_t* p) {
  put64(p, metadata.sequence);
  put64(p + 8, metadata.timestamp);
  put64(p + 16, metadata.units);
  put32(p + 24, metadata.flags);
  put32(p + 28, metadata.payload_length);
}

void encode_frame_metadata(const FrameMetadata& metadata, std::array<uint8_t, kMetadataSize>* out) {
  if (out != nullptr) encode_frame_metadata_into(metadata, out->data());
}

bool decode_frame_metadata(const uint8_t* data, size_t size, FrameMetadata* out) {
  if (data == nullptr || out == nullptr || size != kMetadataSize) return false;
  out->sequence = get64(data);
  out->timestamp = get64(data + 8);
  out->units = get64(data + 16);
  out->flags = get32(data + 24);
  out->payload_length = get32(data + 28);
  return out->sequence != 0 && out->timestamp != 0 && out->payload_length != 0;
}

bool encode_terminal(const Terminal& terminal, std::vector<uint8_t>* out) {
  if (out == nullptr || terminal.state < 1 || terminal.state > kMaxState || terminal.code >= kCodeLimit ||
      terminal.message.size() > kMaxMessage) {
    return false;
  }
  const size_t n = terminal.message.size();
  out->assign(kTerminalFixedSize + n, 0);
  uint8_t* p = out->data();
  put32(p, terminal.state);
  put32(p + 4, terminal.code);
  put64(p + 8, terminal.frames);
  put64(p + 16, terminal.bytes);
  put64(p + 24, terminal.units);
  put16(p + 32, static_cast<uint16_t>(n));
  memcpy(p + kTerminalFixedSize, terminal.message.data(), n);
  return out->size() <= kMaxControlBody;
}

bool decode_terminal(const uint8_t* data, size_t size, Terminal* out) {
  if (data == nullptr || out == nullptr || size < kTerminalFixedSize || size > kMaxControlBody) return false;
  const uint32_t state = get32(data);
  const uint32_t code = get32(data + 4);
  const size_t n = get16(data + 32);
  if (state < 1 || state > kMaxState || code >= kCodeLimit || get16(data + 34) != 0 || n > kMaxMessage ||
      size != kTerminalFixedSize + n) {
    return false;
  }
  out->state = state;
  out->code = code;
  out->frames = get64(data + 8);
  out->bytes = get64(data + 16);
  out->units = get64(data + 24);
  out->message.assign(reinterpret_cast<const char*>(data + kTerminalFixedSize), n);
  return true;
}

uint32_t result_for_security_failure(uint32_t failure_code) {
  switch (failure_code) {
    case 10: return TAVRIN_V2_STREAM_CODE_PEER_CERT_EXPIRED;
    case 13: return TAVRIN_V2_STREAM_CODE_TLS_CONFIG_INVALID;
    case 15: return TAVRIN_V2_STREAM_CODE_PEER_CERT_UNTRUSTED;
    case 16: return TAVRIN_V2_STREAM_CODE_PEER_IDENTITY_MISMATCH;
    case 17: return TAVRIN_V2_STREAM_CODE_CLIENT_CERT_REQUIRED;
    default: return TAVRIN_V2_STREAM_CODE_TLS_HANDSHAKE_FAILED;
  }
}

}  // namespace tavrin::v2::stream_lane
