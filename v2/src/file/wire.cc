// File-lane control messages: byte-exact encoders, bounds-checked decoders
// and the framed send / receive over the lane's socket helpers.
#include "v2/src/file/wire.h"

#include <new>

namespace tavrin::v2::file_lane {

namespace {

constexpr uint8_t kOfferMagic[4] = {'T', '2', 'F', '1'};
constexpr uint8_t kStatusMagic[4] = {'T', '2', 'S', '1'};

void put_u16(std::vector<uint8_t>* out, uint16_t value) {
  out->push_back(static_cast<uint8_t>(value));
  out->push_back(static_cast<uint8_t>(value >> 8));
}

void put_u32(std::vector<uint8_t>* out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

void put_u64(std::vector<uint8_t>* out, uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

void put_bytes(std::vector<uint8_t>* out, const void* data, size_t n) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + n);
}

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t get_u32(const uint8_t* p) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

uint64_t get_u64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

bool has_magic(const uint8_t* p, const uint8_t (&magic)[4]) {
  return p[0] == magic[0] && p[1] == magic[1] && p[2] == magic[2] && p[3] == magic[3];
}

}  // namespace

bool encode_offer(const Offer& offer, std::vector<uint8_t>* out) {
  if (out == nullptr) return false;
  const size_t id_len = offer.transfer_id.size();
  const size_t token_len = offer.token.size();
  if (id_len < 1 || id_len > kOfferMaxTransferId) return false;
  if (token_len < 1 || token_len > kOfferMaxToken) return false;
  out->clear();
  out->reserve(kOfferFixedSize + id_len + token_len);
  put_bytes(out, kOfferMagic, sizeof(kOfferMagic));
  put_u16(out, kWireVersion);
  put_u16(out, 0);  // reserved
  put_u64(out, offer.file_size);
  put_u16(out, static_cast<uint16_t>(id_len));
  put_u16(out, static_cast<uint16_t>(token_len));
  put_bytes(out, offer.sha256.data(), offer.sha256.size());
  put_bytes(out, offer.transfer_id.data(), id_len);
  put_bytes(out, offer.token.data(), token_len);
  return out->size() <= kControlFrameMaxBody;
}

bool decode_offer(const uint8_t* data, size_t len, Offer* out) {
  if (data == nullptr || out == nullptr) return false;
  if (len < kControlFrameHeaderSize || len > kControlFrameMaxBody) return false;
  if (!has_magic(data, kOfferMagic)) return false;
  // Anything shorter than the fixed part cannot match 52 + id + token with
  // both lengths at least 1, so refusing here changes no outcome.
  if (len < kOfferFixedSize) return false;
  if (get_u16(data + 4) != kWireVersion) return false;
  if (get_u16(data + 6) != 0) return false;
  const size_t id_len = get_u16(data + 16);
  const size_t token_len = get_u16(data + 18);
  if (id_len < 1 || id_len > kOfferMaxTransferId) return false;
  if (token_len < 1 || token_len > kOfferMaxToken) return false;
  if (len != kOfferFixedSize + id_len + token_len) return false;
  out->file_size = get_u64(data + 8);
  for (size_t i = 0; i < out->sha256.size(); ++i) out->sha256[i] = data[20 + i];
  const auto* id = reinterpret_cast<const char*>(data + kOfferFixedSize);
  out->transfer_id.assign(id, id_len);
  out->token.assign(id + id_len, token_len);
  return true;
}

bool encode_status(const Status& status, std::vector<uint8_t>* out) {
  if (out == nullptr) return false;
  if (status.state < kTransferStateMin || status.state > kTransferStateMax) return false;
  if (status.result > kTransferResultMax) return false;
  const size_t message_len = status.message.size();
  if (message_len > kStatusMaxMessage) return false;
  out->clear();
  out->reserve(kStatusFixedSize + message_len);
  put_bytes(out, kStatusMagic, sizeof(kStatusMagic));
  put_u16(out, kWireVersion);
  put_u16(out, static_cast<uint16_t>(message_len));
  put_u32(out, status.state);
  put_u32(out, status.result);
  put_u64(out, status.offset);
  put_bytes(out, status.message.data(), message_len);
  return true;
}

bool decode_status(const uint8_t* data, size_t len, Status* out) {
  if (data == nullptr || out == nullptr) return false;
  if (len < kControlFrameHeaderSize || len > kControlFrameMaxBody) return false;
  if (!has_magic(data, kStatusMagic)) return false;
  // Shorter than the fixed part can never equal 24 + message length.
  if (len < kStatusFixedSize) return false;
  if (get_u16(data + 4) != kWireVersion) return false;
  const size_t message_len = get_u16(data + 6);
  if (message_len > kStatusMaxMessage) return false;
  const uint32_t state = get_u32(data + 8);
  const uint32_t result = get_u32(data + 12);
  if (state < kTransferStateMin || state > kTransferStateMax) return false;
  if (result > kTransferResultMax) return false;
  if (len != kStatusFixedSize + message_len) return false;
  out->state = state;
  out->result = result;
  out->offset = get_u64(data + 16);
  out->message.assign(reinterpret_cast<const char*>(data + kStatusFixedSize), message_len);
  return true;
}

bool is_valid_final_outcome(const Status& status, uint64_t file_size) noexcept {
  if (status.offset > file_size) return false;
  switch (status.state) {
    case TAVRIN_V2_FILE_TRANSFER_STATE_COMPLETED:
      return status.result == TAVRIN_V2_FILE_TRANSFER_RESULT_OK && status.offset == file_size;
    case TAVRIN_V2_FILE_TRANSFER_STATE_PAUSED:
    case TAVRIN_V2_FILE_TRANSFER_STATE_REJECTED:
    case TAVRIN_V2_FILE_TRANSFER_STATE_FAILED:
    case TAVRIN_V2_FILE_TRANSFER_STATE_CANCELED:
      return status.result >= TAVRIN_V2_FILE_TRANSFER_RESULT_NOT_PREPARED;
    default:
      return false;
  }
}

uint32_t result_for_security_failure(uint32_t failure_code) noexcept {
  switch (failure_code) {
    case 10:  // PEER_CERT_EXPIRED
      return TAVRIN_V2_FILE_TRANSFER_RESULT_PEER_CERT_EXPIRED;
    case 13:  // TLS_CONFIG_INVALID
      return TAVRIN_V2_FILE_TRANSFER_RESULT_SECURITY_CONFIG_INVALID;
    case 15:  // PEER_CERT_UNTRUSTED
      return TAVRIN_V2_FILE_TRANSFER_RESULT_PEER_CERT_UNTRUSTED;
    case 16:  // PEER_IDENTITY_MISMATCH
      return TAVRIN_V2_FILE_TRANSFER_RESULT_PEER_IDENTITY_MISMATCH;
    case 17:  // CLIENT_CERT_REQUIRED
      return TAVRIN_V2_FILE_TRANSFER_RESULT_CLIENT_CERT_REQUIRED;
    default:  // 11, 12, 14 and anything unknown
      return TAVRIN_V2_FILE_TRANSFER_RESULT_SECURITY_HANDSHAKE_FAILED;
  }
}

tavrin_v2_status_t send_control_frame(int fd, PublicTcpSecureChannel* channel, const std::vector<uint8_t>& body,
                                      uint32_t timeout_ms, const std::atomic<bool>* stop,
                                      const std::atomic<bool>* cancel) noexcept {
  if (body.empty() || body.size() > kControlFrameMaxBody) return -1;
  const uint32_t length = static_cast<uint32_t>(body.size());
  const uint8_t header[kControlFrameHeaderSize] = {
      static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
      static_cast<uint8_t>(length >> 24)};
  tavrin_v2_status_t status = stream_send_all(fd, channel, header, sizeof(header), timeout_ms, stop, cancel);
  if (status != 0) return status;
  return stream_send_all(fd, channel, body.data(), body.size(), timeout_ms, stop, cancel);
}

namespace {

// Reads one frame with `read_all(buffer, length)` for every read.
template <typename ReadAll>
tavrin_v2_status_t read_control_frame(std::vector<uint8_t>* body, ReadAll read_all) noexcept {
  if (body == nullptr) return -1;
  uint8_t header[kControlFrameHeaderSize];
  tavrin_v2_status_t status = read_all(header, sizeof(header));
  if (status != 0) return status;
  const uint32_t length = get_u32(header);
  // Refused before sizing anything from it.
  if (length == 0 || length > kControlFrameMaxBody) return -5;
  try {
    body->resize(length);
  } catch (const std::bad_alloc&) {
    return -2;
  } catch (...) {
    return -5;
  }
  return read_all(body->data(), body->size());
}

}  // namespace

tavrin_v2_status_t receive_control_frame(int fd, PublicTcpSecureChannel* channel, std::vector<uint8_t>* body,
                                         uint32_t timeout_ms, const std::atomic<bool>* stop,
                                         const std::atomic<bool>* cancel) noexcept {
  return read_control_frame(body, [&](void* buffer, size_t length) {
    return stream_receive_all(fd, channel, buffer, length, timeout_ms, stop, cancel);
  });
}

tavrin_v2_status_t receive_control_frame_by(int fd, PublicTcpSecureChannel* channel, std::vector<uint8_t>* body,
                                            SteadyNs deadline, const std::atomic<bool>* stop,
                                            const std::atomic<bool>* cancel) noexcept {
  return read_control_frame(body, [&](void* buffer, size_t length) {
    return stream_receive_all_by(fd, channel, buffer, length, deadline, stop, cancel);
  });
}

}  // namespace tavrin::v2::file_lane
