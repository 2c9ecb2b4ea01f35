#include "v2/src/wire/envelope.h"

#include <string.h>

#include <string>

#include <google/protobuf/io/coded_stream.h>

#include "tavrin/v2/transport.pb.h"
#include "v2/src/host/alloc.h"
#include "v2/src/wire/proto_util.h"

namespace {

using tavrin::v2::copy_error_text;
using tavrin::v2::copy_string;
using tavrin::v2::transport::Envelope;

constexpr tavrin::v2::ExceptionTexts kParseExceptionTexts = {
    "protobuf allocation failed", "protobuf size allocation failed", "protobuf decode exception"};


// Payloads from this size on are left out before the parse (see below).
constexpr size_t kLeaveOutPayloadFrom = 4096;
// Envelopes with more payload fields than this are parsed as they came.
constexpr int kMaxPayloadFields = 4;

// The payload is not part of a view, and parsing a large one only to drop
// it again costs an allocation and a copy on every parse. So a well-formed
// envelope is parsed from its bytes without the top-level payload fields:
// the payload is bytes, which the parser accepts whatever they hold, so
// leaving it out changes no result. Anything the scan does not follow is
// parsed as it came, so that the parser alone decides what fails. false
// when the bytes are to be parsed as they are.
bool without_payload(const uint8_t* bytes, size_t len, std::string* out) {
  // Wire types; groups (3 and 4) are left to the parser.
  constexpr uint32_t kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5;
  google::protobuf::io::CodedInputStream in(bytes, static_cast<int>(len));
  struct Span {
    size_t begin;
    size_t end;
  } dropped[kMaxPayloadFields];
  int count = 0;
  size_t payload_bytes = 0;
  for (;;) {
    const size_t start = static_cast<size_t>(in.CurrentPosition());
    const uint32_t tag = in.ReadTag();
    if (tag == 0) {
      if (start != len) return false;
      break;
    }
    const uint32_t wire_type = tag & 7;
    uint64_t value = 0;
    uint32_t n = 0;
    bool skipped = false;
    switch (wire_type) {
      case kVarint:
        skipped = in.ReadVarint64(&value);
        break;
      case kFixed64:
        skipped = in.Skip(8);
        break;
      case kFixed32:
        skipped = in.Skip(4);
        break;
      case kLengthDelimited:
        skipped = in.ReadVarint32(&n) && n <= INT32_MAX && in.Skip(static_cast<int>(n));
        break;
      default:
        return false;
    }
    if (!skipped) return false;
    if (wire_type != kLengthDelimited || (tag >> 3) != static_cast<uint32_t>(Envelope::kPayloadFieldNumber)) continue;
    if (count == kMaxPayloadFields) return false;
    dropped[count++] = Span{start, static_cast<size_t>(in.CurrentPosition())};
    payload_bytes += n;
  }
  if (payload_bytes < kLeaveOutPayloadFrom) return false;
  size_t kept_from = 0;
  for (int i = 0; i < count; ++i) {
    out->append(reinterpret_cast<const char*>(bytes) + kept_from, dropped[i].begin - kept_from);
    kept_from = dropped[i].end;
  }
  out->append(reinterpret_cast<const char*>(bytes) + kept_from, len - kept_from);
  return true;
}

bool empty(const char* s) { return s == nullptr || s[0] == '\0'; }

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

tavrin_v2_status_t fail(char* err, size_t cap, tavrin_v2_status_t status, const char* text) {
  copy_error_text(err, cap, text);
  return status;
}

tavrin_v2_status_t fill_view(const Envelope& env, tavrin_v2_envelope_view_t* view, char* err, size_t cap) {
  view->message_id = copy_string(env.message_id());
  view->correlation_id = copy_string(env.correlation_id());
  view->source = copy_string(env.source());
  view->target = copy_string(env.target());
  view->reply_to = copy_string(env.reply_to());
  view->message_type = copy_string(env.message_type());
  if (!view->message_id || !view->correlation_id || !view->source || !view->target || !view->reply_to ||
      !view->message_type) {
    tavrin_v2_envelope_view_cleanup(view);
    return fail(err, cap, TAVRIN_V2_STATUS_NOMEM, "memory allocation failed");
  }

  if (!env.headers().empty()) {
    auto* headers = static_cast<tavrin_v2_envelope_header_t*>(
        tavrin_v2_zalloc(env.headers().size(), sizeof(tavrin_v2_envelope_header_t)));
    if (headers == nullptr) {
      tavrin_v2_envelope_view_cleanup(view);
      return fail(err, cap, TAVRIN_V2_STATUS_NOMEM, "header allocation failed");
    }
    view->headers = headers;
    view->header_count = env.headers().size();
    size_t i = 0;
    for (const auto& [key, value] : env.headers()) {
      headers[i].key = copy_string(key);
      headers[i].value = headers[i].key != nullptr ? copy_string(value) : nullptr;
      if (headers[i].value == nullptr) {
        tavrin_v2_envelope_view_cleanup(view);
        return fail(err, cap, TAVRIN_V2_STATUS_NOMEM, "header string allocation failed");
      }
      ++i;
    }
  }

  view->kind = static_cast<uint32_t>(env.kind());
  view->one_way = env.one_way() ? 1 : 0;
  view->timeout_ms = env.timeout_ms();
  view->payload_schema_version = env.payload_schema_version();
  view->payload_format = static_cast<uint32_t>(env.payload_format());
  view->delivery_hint = static_cast<uint32_t>(env.delivery_hint());

  if (empty(view->target)) return fail(err, cap, TAVRIN_V2_STATUS_INVALID_ARG, "target is required");
  // The view cuts strings at a NUL, so two different identifiers could look
  // alike to the reply registry and the router.
  if (has_nul(env.message_id()) || has_nul(env.correlation_id()) || has_nul(env.reply_to()) ||
      has_nul(env.target())) {
    return fail(err, cap, TAVRIN_V2_STATUS_INVALID_ARG, "envelope identifier contains NUL");
  }
  return TAVRIN_V2_STATUS_OK;
}

}  // namespace

extern "C" {

tavrin_v2_envelope_view_t* tavrin_v2_envelope_view_init(tavrin_v2_envelope_view_t* view) {
  if (view != nullptr) memset(view, 0, sizeof(*view));
  return view;
}

void tavrin_v2_envelope_view_cleanup(tavrin_v2_envelope_view_t* view) {
  if (view == nullptr) return;
  for (char* s : {view->message_id, view->correlation_id, view->source, view->target, view->reply_to,
                  view->message_type}) {
    tavrin_v2_free(s);
  }
  for (size_t i = 0; view->headers != nullptr && i < view->header_count; ++i) {
    tavrin_v2_free(view->headers[i].key);
    tavrin_v2_free(view->headers[i].value);
  }
  tavrin_v2_free(view->headers);
  memset(view, 0, sizeof(*view));
}

tavrin_v2_status_t tavrin_v2_transport_parse_envelope_view(const uint8_t* bytes, size_t len,
                                                           tavrin_v2_envelope_view_t* view, char* err,
                                                           size_t err_cap) {
  if (bytes == nullptr || view == nullptr) return fail(err, err_cap, TAVRIN_V2_STATUS_INVALID_ARG, "invalid arguments");
  tavrin_v2_envelope_view_cleanup(view);
  if (len > tavrin::v2::kMaxProtoInput) return fail(err, err_cap, TAVRIN_V2_STATUS_IO, "protobuf parse failed");
  return tavrin::v2::guard_protobuf(
      kParseExceptionTexts, err, err_cap,
      [&]() -> tavrin_v2_status_t {
        Envelope env;
        std::string rest;
        const bool shortened = without_payload(bytes, len, &rest);
        if (!(shortened ? env.ParseFromString(rest) : env.ParseFromArray(bytes, static_cast<int>(len)))) {
          return fail(err, err_cap, TAVRIN_V2_STATUS_IO, "protobuf parse failed");
        }
        return fill_view(env, view, err, err_cap);
      },
      [&] { tavrin_v2_envelope_view_cleanup(view); });
}

tavrin_v2_status_t tavrin_v2_validate_envelope_semantics(const tavrin_v2_envelope_view_t* view, char* err,
                                                         size_t err_cap) {
  if (view == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  const auto refuse = [&](const char* text) { return fail(err, err_cap, TAVRIN_V2_STATUS_INVALID_ARG, text); };
  switch (view->kind) {
    case TAVRIN_V2_MESSAGE_KIND_RESPONSE:
      if (empty(view->correlation_id)) return refuse("response envelope missing correlation_id");
      if (view->one_way) return refuse("response envelope must not be one_way");
      if (!empty(view->reply_to)) return refuse("response envelope must not carry reply_to");
      if (view->delivery_hint >= 2) return refuse("response envelope must not override delivery_hint");
      return TAVRIN_V2_STATUS_OK;
    case TAVRIN_V2_MESSAGE_KIND_REQUEST:
      if (view->one_way) {
        return empty(view->reply_to) ? TAVRIN_V2_STATUS_OK : refuse("one-way request must not carry reply_to");
      }
      return empty(view->correlation_id) ? refuse("request envelope missing correlation_id") : TAVRIN_V2_STATUS_OK;
    case TAVRIN_V2_MESSAGE_KIND_UNSPECIFIED:
      return refuse("envelope kind is unspecified");
    default:
      // Events and kinds this build does not know are not checked.
      return TAVRIN_V2_STATUS_OK;
  }
}

bool tavrin_v2_delivery_hint_is_router_default(uint32_t hint) { return hint <= 1; }

}  // extern "C"
