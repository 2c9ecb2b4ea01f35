#include "v2/src/wire/deadletter.h"

#include <string.h>

#include "tavrin/v2/transport.pb.h"
#include "v2/src/wire/proto_util.h"

namespace {

using tavrin::v2::copy_error_text;
using tavrin::v2::kMaxProtoInput;
using tavrin::v2::transport::Deadletter;
using tavrin::v2::transport::Envelope;
using MetadataMap = google::protobuf::Map<std::string, std::string>;

constexpr const char* kSchemaWord = "transport-failure/1";
constexpr size_t kMaxEntries = 8;
constexpr size_t kMaxKeyBytes = 32;
constexpr size_t kMaxValueBytes = 96;
constexpr size_t kMaxTotalBytes = 512;

// Words of each record field, indexed by number - 1.
constexpr const char* kDomainWords[] = {"CONNECTIVITY", "SECURITY", "PROTOCOL", "PRESSURE", "LIFECYCLE", "RESOURCE"};
constexpr const char* kPhaseWords[] = {"CONFIG", "ACQUIRE", "CONNECT", "HANDSHAKE", "WRITE", "READ", "SHUTDOWN"};
constexpr const char* kCodeWords[] = {"CONNECT_FAILED",
                                      "ADAPTER_UNAVAILABLE",
                                      "POOL_BUSY",
                                      "CAPABILITY_NEGOTIATION_FAILED",
                                      "EXCHANGE_FAILED",
                                      "RESPONSE_TIMEOUT",
                                      "RESPONSE_MALFORMED",
                                      "RESPONSE_MISSING",
                                      "ALLOCATION_FAILED",
                                      "PEER_CERT_EXPIRED",
                                      "FRAME_BUDGET_EXHAUSTED",
                                      "FRAME_TOO_LARGE",
                                      "TLS_CONFIG_INVALID",
                                      "TLS_HANDSHAKE_FAILED",
                                      "PEER_CERT_UNTRUSTED",
                                      "PEER_IDENTITY_MISMATCH",
                                      "CLIENT_CERT_REQUIRED"};
constexpr const char* kCertaintyWords[] = {"NOT_DELIVERED", "AMBIGUOUS"};
constexpr const char* kScopeWords[] = {"LOCAL_PROFILE", "ENDPOINT", "CONNECTION"};

template <size_t N>
uint32_t number_of(const char* const (&words)[N], const std::string& word) {
  for (size_t i = 0; i < N; ++i) {
    if (word == words[i]) return static_cast<uint32_t>(i + 1);
  }
  return 0;
}

template <size_t N>
const char* word_of(const char* const (&words)[N], uint32_t value) {
  return value >= 1 && value <= N ? words[value - 1] : nullptr;
}

constexpr tavrin::v2::ExceptionTexts kMetadataExceptionTexts = {
    "deadletter allocation failed", "deadletter size allocation failed", "deadletter decode exception"};

bool parse_deadletter(const uint8_t* bytes, size_t len, Deadletter* dl) {
  return len <= kMaxProtoInput && dl->ParseFromArray(bytes, static_cast<int>(len));
}

void clear_output(uint8_t** out, size_t* out_len) {
  *out = nullptr;
  *out_len = 0;
}

// The six metadata entries of a valid record; false when a value has no word.
bool write_metadata(const tavrin_v2_transport_failure_t& f, MetadataMap* metadata) {
  const char* domain = word_of(kDomainWords, f.domain);
  const char* phase = word_of(kPhaseWords, f.phase);
  const char* code = word_of(kCodeWords, f.code);
  const char* certainty = word_of(kCertaintyWords, f.certainty);
  const char* scope = word_of(kScopeWords, f.scope);
  if (!domain || !phase || !code || !certainty || !scope) return false;
  (*metadata)["schema"] = kSchemaWord;
  (*metadata)["domain"] = domain;
  (*metadata)["phase"] = phase;
  (*metadata)["code"] = code;
  (*metadata)["certainty"] = certainty;
  (*metadata)["scope"] = scope;
  return true;
}

}  // namespace

namespace tavrin::v2 {

uint32_t transport_failure_domain_from_word(const std::string& word) { return number_of(kDomainWords, word); }
uint32_t transport_failure_phase_from_word(const std::string& word) { return number_of(kPhaseWords, word); }
uint32_t transport_failure_code_from_word(const std::string& word) { return number_of(kCodeWords, word); }
uint32_t transport_failure_certainty_from_word(const std::string& word) {
  return number_of(kCertaintyWords, word);
}
uint32_t transport_failure_scope_from_word(const std::string& word) { return number_of(kScopeWords, word); }

tavrin_v2_status_t validate_transport_failure_metadata(const MetadataMap& metadata,
                                                       tavrin_v2_transport_failure_t* failure) {
  if (failure != nullptr) *failure = tavrin_v2_transport_failure_t{};
  if (metadata.empty()) return TAVRIN_V2_STATUS_OK;
  if (metadata.size() > kMaxEntries) return TAVRIN_V2_STATUS_IO;
  size_t total = 0;
  for (const auto& [key, value] : metadata) {
    if (key.size() > kMaxKeyBytes || value.size() > kMaxValueBytes) return TAVRIN_V2_STATUS_IO;
    total += key.size() + value.size();
    if (total > kMaxTotalBytes) return TAVRIN_V2_STATUS_IO;
  }
  auto schema = metadata.find("schema");
  if (schema == metadata.end() || schema->second != kSchemaWord) return TAVRIN_V2_STATUS_IO;
  auto domain = metadata.find("domain");
  auto phase = metadata.find("phase");
  auto code = metadata.find("code");
  auto certainty = metadata.find("certainty");
  auto scope = metadata.find("scope");
  if (domain == metadata.end() || phase == metadata.end() || code == metadata.end() ||
      certainty == metadata.end() || scope == metadata.end()) {
    return TAVRIN_V2_STATUS_IO;
  }
  tavrin_v2_transport_failure_t record;
  record.domain = transport_failure_domain_from_word(domain->second);
  record.phase = transport_failure_phase_from_word(phase->second);
  // A code word this build does not know is tolerated: a newer peer may send it.
  record.code = transport_failure_code_from_word(code->second);
  record.certainty = transport_failure_certainty_from_word(certainty->second);
  record.scope = transport_failure_scope_from_word(scope->second);
  if (record.domain == 0 || record.phase == 0 || record.certainty == 0 || record.scope == 0) {
    return TAVRIN_V2_STATUS_IO;
  }
  if (failure != nullptr) *failure = record;
  return TAVRIN_V2_STATUS_OK;
}

}  // namespace tavrin::v2

extern "C" {

tavrin_v2_status_t tavrin_v2_transport_build_deadletter_with_failure(
    const uint8_t* original, size_t original_len, int32_t reason, const char* detail,
    uint64_t active_generation, const char* resolved_host, int32_t resolved_port,
    int32_t endpoint_attempt_count, const tavrin_v2_transport_failure_t* failure, uint8_t** out,
    size_t* out_len) {
  if (out == nullptr || out_len == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  clear_output(out, out_len);
  return tavrin::v2::guard_protobuf(
      kMetadataExceptionTexts, nullptr, 0,
      [&]() -> tavrin_v2_status_t {
        Deadletter dl;
        if (original != nullptr && original_len <= kMaxProtoInput) {
          Envelope env;
          // Bytes that do not parse leave the deadletter without its envelope.
          if (env.ParseFromArray(original, static_cast<int>(original_len))) dl.mutable_original_envelope()->Swap(&env);
        }
        dl.set_reason(static_cast<tavrin::v2::transport::DeadletterReason>(reason));
        if (detail != nullptr) dl.set_detail(detail);
        dl.set_active_generation(active_generation);
        if (resolved_host != nullptr) dl.set_resolved_host(resolved_host);
        if (resolved_port != 0) dl.set_resolved_port(static_cast<uint32_t>(resolved_port));
        if (endpoint_attempt_count != 0) dl.set_endpoint_attempt_count(static_cast<uint32_t>(endpoint_attempt_count));
        // An invalid record is dropped, not the deadletter: the failure must
        // still reach the host.
        if (failure != nullptr && failure->certainty != 0 &&
            !write_metadata(*failure, dl.mutable_transport_failure_metadata())) {
          dl.mutable_transport_failure_metadata()->clear();
        }
        return tavrin::v2::serialize_message(dl, out, out_len);
      },
      [&] { clear_output(out, out_len); });
}

tavrin_v2_status_t tavrin_v2_transport_build_deadletter(const uint8_t* original, size_t original_len,
                                                        int32_t reason, const char* detail,
                                                        uint64_t active_generation, const char* resolved_host,
                                                        int32_t resolved_port, int32_t endpoint_attempt_count,
                                                        uint8_t** out, size_t* out_len) {
  return tavrin_v2_transport_build_deadletter_with_failure(original, original_len, reason, detail,
                                                           active_generation, resolved_host, resolved_port,
                                                           endpoint_attempt_count, nullptr, out, out_len);
}

tavrin_v2_status_t tavrin_v2_build_deadletter_frame(const uint8_t* original, size_t original_len, int32_t reason,
                                                    const char* detail, uint64_t active_generation,
                                                    const char* resolved_host, int32_t resolved_port,
                                                    int32_t endpoint_attempt_count, uint8_t** out,
                                                    size_t* out_len) {
  return tavrin_v2_build_deadletter_frame_with_transport_failure(original, original_len, reason, detail,
                                                                 active_generation, resolved_host, resolved_port,
                                                                 endpoint_attempt_count, nullptr, out, out_len);
}

tavrin_v2_status_t tavrin_v2_build_deadletter_frame_with_transport_failure(
    const uint8_t* original, size_t original_len, int32_t reason, const char* detail,
    uint64_t active_generation, const char* resolved_host, int32_t resolved_port,
    int32_t endpoint_attempt_count, const tavrin_v2_transport_failure_t* failure, uint8_t** out,
    size_t* out_len) {
  if (out == nullptr || out_len == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  clear_output(out, out_len);
  return tavrin_v2_transport_build_deadletter_with_failure(original, original_len, reason, detail,
                                                           active_generation, resolved_host, resolved_port,
                                                           endpoint_attempt_count, failure, out, out_len);
}

tavrin_v2_status_t tavrin_v2_transport_parse_deadletter_metadata(const uint8_t* bytes, size_t len,
                                                                 int32_t* reason,
                                                                 uint32_t* endpoint_attempt_count,
                                                                 char* detail, size_t detail_cap) {
  if (bytes == nullptr || reason == nullptr || endpoint_attempt_count == nullptr) {
    copy_error_text(detail, detail_cap, "invalid arguments");
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  *reason = 0;
  *endpoint_attempt_count = 0;
  return tavrin::v2::guard_protobuf(
      kMetadataExceptionTexts, detail, detail_cap,
      [&]() -> tavrin_v2_status_t {
        Deadletter dl;
        if (!parse_deadletter(bytes, len, &dl)) {
          copy_error_text(detail, detail_cap, "deadletter protobuf parse failed");
          return TAVRIN_V2_STATUS_IO;
        }
        if (tavrin::v2::validate_transport_failure_metadata(dl.transport_failure_metadata(), nullptr) != 0) {
          copy_error_text(detail, detail_cap, "deadletter transport failure metadata invalid");
          return TAVRIN_V2_STATUS_IO;
        }
        *reason = static_cast<int32_t>(dl.reason());
        *endpoint_attempt_count = dl.endpoint_attempt_count();
        copy_error_text(detail, detail_cap, dl.detail().c_str());
        return TAVRIN_V2_STATUS_OK;
      },
      [&] {
        *reason = 0;
        *endpoint_attempt_count = 0;
      });
}

tavrin_v2_status_t tavrin_v2_transport_parse_deadletter_transport_failure(const uint8_t* bytes, size_t len,
                                                                          tavrin_v2_transport_failure_t* failure) {
  if (bytes == nullptr || failure == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  *failure = tavrin_v2_transport_failure_t{};
  return tavrin::v2::guard_protobuf(
      kMetadataExceptionTexts, nullptr, 0,
      [&]() -> tavrin_v2_status_t {
        Deadletter dl;
        if (!parse_deadletter(bytes, len, &dl)) return TAVRIN_V2_STATUS_IO;
        return tavrin::v2::validate_transport_failure_metadata(dl.transport_failure_metadata(), failure);
      },
      [&] { *failure = tavrin_v2_transport_failure_t{}; });
}

tavrin_v2_status_t tavrin_v2_transport_rewrite_deadletter_endpoint_attempt_count(const uint8_t* bytes,
                                                                                 size_t len, uint32_t count,
                                                                                 uint8_t** out,
                                                                                 size_t* out_len) {
  if (bytes == nullptr || out == nullptr || out_len == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  clear_output(out, out_len);
  return tavrin::v2::guard_protobuf(
      kMetadataExceptionTexts, nullptr, 0,
      [&]() -> tavrin_v2_status_t {
        Deadletter dl;
        if (!parse_deadletter(bytes, len, &dl) ||
            tavrin::v2::validate_transport_failure_metadata(dl.transport_failure_metadata(), nullptr) != 0) {
          return TAVRIN_V2_STATUS_IO;
        }
        dl.set_endpoint_attempt_count(count);
        return tavrin::v2::serialize_message(dl, out, out_len);
      },
      [&] { clear_output(out, out_len); });
}

int tavrin_v2_transport_deadletter_carries_message_id(const uint8_t* bytes, size_t len, const char* message_id) {
  if (bytes == nullptr || message_id == nullptr) return 0;
  try {
    Deadletter dl;
    return parse_deadletter(bytes, len, &dl) && dl.original_envelope().message_id() == message_id ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int32_t tavrin_v2_deadletter_reason_for_route_resolution_failure(tavrin_v2_status_t status, int32_t failure_kind) {
  if (status == TAVRIN_V2_STATUS_INVALID_ARG) return tavrin::v2::transport::DEADLETTER_REASON_INVALID_ENVELOPE;
  if (failure_kind == TAVRIN_V2_RESOLUTION_FAILURE_ALL_UNAVAILABLE) {
    return tavrin::v2::transport::DEADLETTER_REASON_ENDPOINT_UNAVAILABLE;
  }
  if (failure_kind == TAVRIN_V2_RESOLUTION_FAILURE_LOCALITY) {
    return tavrin::v2::transport::DEADLETTER_REASON_LOCALITY_MISMATCH;
  }
  return tavrin::v2::transport::DEADLETTER_REASON_DELIVERY_FAILED;
}

}  // extern "C"
