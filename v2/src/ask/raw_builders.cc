// Request and reply envelopes built from plain C fields, for hosts without a
// protobuf library of their own.
#include <string.h>

#include <string>

#include "tavrin/v2/transport.pb.h"
#include "v2/src/host/abi.h"
#include "v2/src/host/alloc.h"
#include "v2/src/wire/proto_util.h"

namespace {

namespace transport = tavrin::v2::transport;
using tavrin::v2::abi_effective_size;
using tavrin::v2::kMaxProtoInput;

constexpr size_t kRawRequestSpecKnownSize = 72;
constexpr size_t kRawReplySpecKnownSize = 48;
constexpr uint32_t kMaxDeliveryHint = 4;

bool non_empty(const char* text) { return text != nullptr && text[0] != '\0'; }

// Serializes `envelope` into a block the host releases with
// tavrin_v2_client_bytes_release.
tavrin_v2_status_t hand_out(const transport::Envelope& envelope, void** bytes, size_t* length) {
  std::string serialized;
  // Only a message beyond protobuf's 2 GiB limit fails here.
  if (!envelope.SerializePartialToString(&serialized)) return TAVRIN_V2_STATUS_INVALID_ARG;
  void* block = tavrin_v2_alloc(serialized.size());
  if (block == nullptr) return TAVRIN_V2_STATUS_NOMEM;
  memcpy(block, serialized.data(), serialized.size());
  *bytes = block;
  *length = serialized.size();
  return TAVRIN_V2_STATUS_OK;
}

// Any exception while building means memory ran out.
template <typename Body>
tavrin_v2_status_t building(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return TAVRIN_V2_STATUS_NOMEM;
  }
}

}  // namespace

extern "C" {

tavrin_v2_status_t tavrin_v2_client_build_raw_request(const tavrin_v2_raw_request_spec_t* spec, void** bytes,
                                                      size_t* length) {
  if (bytes != nullptr && length != nullptr) {
    *bytes = nullptr;
    *length = 0;
  }
  if (spec == nullptr || bytes == nullptr || length == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;

  using T = tavrin_v2_raw_request_spec_t;
  const size_t size = abi_effective_size(spec->struct_size, kRawRequestSpecKnownSize);
  if (!TAVRIN_V2_FIELD_FITS(size, T, message_id) || !TAVRIN_V2_FIELD_FITS(size, T, source) ||
      !TAVRIN_V2_FIELD_FITS(size, T, target)) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  const char* reply_to = TAVRIN_V2_FIELD_FITS(size, T, reply_to) ? spec->reply_to : nullptr;
  const void* payload = TAVRIN_V2_FIELD_FITS(size, T, payload) ? spec->payload : nullptr;
  const size_t payload_length = TAVRIN_V2_FIELD_FITS(size, T, payload_length) ? spec->payload_length : 0;
  const int32_t timeout_ms = TAVRIN_V2_FIELD_FITS(size, T, timeout_ms) ? spec->timeout_ms : 0;
  const uint32_t delivery_hint = TAVRIN_V2_FIELD_FITS(size, T, delivery_hint) ? spec->delivery_hint : 0;
  const uint32_t one_way = TAVRIN_V2_FIELD_FITS(size, T, one_way) ? spec->one_way : 0;

  if (!non_empty(spec->message_id) || !non_empty(spec->source) || !non_empty(spec->target)) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  if (payload == nullptr && payload_length > 0) return TAVRIN_V2_STATUS_INVALID_ARG;
  // No envelope can carry a payload of 2 GiB or more.
  if (payload_length > kMaxProtoInput) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (delivery_hint > kMaxDeliveryHint || timeout_ms < 0 || one_way > 1) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (one_way == 0 && !non_empty(reply_to)) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (one_way == 1 && non_empty(reply_to)) return TAVRIN_V2_STATUS_INVALID_ARG;

  return building([&]() -> tavrin_v2_status_t {
    transport::Envelope envelope;
    envelope.set_message_id(spec->message_id);
    if (one_way == 0) envelope.set_correlation_id(spec->message_id);
    envelope.set_source(spec->source);
    envelope.set_target(spec->target);
    if (one_way == 0) envelope.set_reply_to(reply_to);
    envelope.set_kind(transport::MESSAGE_KIND_REQUEST);
    envelope.set_one_way(one_way == 1);
    envelope.set_timeout_ms(timeout_ms);
    if (payload_length > 0) envelope.set_payload(payload, payload_length);
    envelope.set_status(transport::BUSINESS_STATUS_OK);
    envelope.set_delivery_hint(static_cast<transport::DeliveryHint>(delivery_hint));
    return hand_out(envelope, bytes, length);
  });
}

tavrin_v2_status_t tavrin_v2_client_build_raw_reply(const tavrin_v2_raw_reply_spec_t* spec, void** bytes,
                                                    size_t* length) {
  if (bytes != nullptr && length != nullptr) {
    *bytes = nullptr;
    *length = 0;
  }
  if (spec == nullptr || bytes == nullptr || length == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;

  using T = tavrin_v2_raw_reply_spec_t;
  const size_t size = abi_effective_size(spec->struct_size, kRawReplySpecKnownSize);
  if (!TAVRIN_V2_FIELD_FITS(size, T, request) || !TAVRIN_V2_FIELD_FITS(size, T, request_length) ||
      !TAVRIN_V2_FIELD_FITS(size, T, source)) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  const void* payload = TAVRIN_V2_FIELD_FITS(size, T, payload) ? spec->payload : nullptr;
  const size_t payload_length = TAVRIN_V2_FIELD_FITS(size, T, payload_length) ? spec->payload_length : 0;

  if (spec->request == nullptr || spec->request_length == 0 || spec->request_length > kMaxProtoInput) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  if (!non_empty(spec->source)) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (payload == nullptr && payload_length > 0) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (payload_length > kMaxProtoInput) return TAVRIN_V2_STATUS_INVALID_ARG;

  return building([&]() -> tavrin_v2_status_t {
    transport::Envelope request;
    if (!request.ParseFromArray(spec->request, static_cast<int>(spec->request_length))) {
      return TAVRIN_V2_STATUS_INVALID_ARG;
    }
    if (request.kind() != transport::MESSAGE_KIND_REQUEST || request.one_way() || request.message_id().empty() ||
        request.source().empty()) {
      return TAVRIN_V2_STATUS_INVALID_ARG;
    }
    transport::Envelope reply;
    reply.set_message_id(request.message_id() + ".reply");
    reply.set_correlation_id(request.message_id());
    reply.set_source(spec->source);
    reply.set_target(request.source());
    reply.set_kind(transport::MESSAGE_KIND_RESPONSE);
    reply.set_one_way(false);
    reply.set_timeout_ms(request.timeout_ms());
    if (payload_length > 0) reply.set_payload(payload, payload_length);
    reply.set_status(transport::BUSINESS_STATUS_OK);
    reply.set_delivery_hint(transport::DELIVERY_HINT_ROUTER_DEFAULT);
    return hand_out(reply, bytes, length);
  });
}

}  // extern "C"
