// Deadletters: building the report of an undelivered envelope, and reading
// the transport-failure record that another runtime's deadletter carries.
#ifndef TAVRIN_V2_SRC_DEADLETTER_H
#define TAVRIN_V2_SRC_DEADLETTER_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <google/protobuf/map.h>

#include "tavrin_runtime_v2.h"

// What failed in a transport, each field 0 when unset. certainty 0 means
// there was no transport failure.
struct tavrin_v2_transport_failure_t {
  uint32_t domain;     // 1 CONNECTIVITY .. 6 RESOURCE
  uint32_t phase;      // 1 CONFIG .. 7 SHUTDOWN
  uint32_t code;       // 1 CONNECT_FAILED .. 17 CLIENT_CERT_REQUIRED
  uint32_t certainty;  // 1 NOT_DELIVERED, 2 AMBIGUOUS
  uint32_t scope;      // 1 LOCAL_PROFILE, 2 ENDPOINT, 3 CONNECTION
};

enum {
  TAVRIN_V2_FAILURE_DOMAIN_CONNECTIVITY = 1,
  TAVRIN_V2_FAILURE_DOMAIN_SECURITY = 2,
  TAVRIN_V2_FAILURE_DOMAIN_PROTOCOL = 3,
  TAVRIN_V2_FAILURE_DOMAIN_PRESSURE = 4,
  TAVRIN_V2_FAILURE_DOMAIN_LIFECYCLE = 5,
  TAVRIN_V2_FAILURE_DOMAIN_RESOURCE = 6,
};
enum {
  TAVRIN_V2_FAILURE_PHASE_CONFIG = 1,
  TAVRIN_V2_FAILURE_PHASE_ACQUIRE = 2,
  TAVRIN_V2_FAILURE_PHASE_CONNECT = 3,
  TAVRIN_V2_FAILURE_PHASE_HANDSHAKE = 4,
  TAVRIN_V2_FAILURE_PHASE_WRITE = 5,
  TAVRIN_V2_FAILURE_PHASE_READ = 6,
  TAVRIN_V2_FAILURE_PHASE_SHUTDOWN = 7,
};
enum {
  TAVRIN_V2_FAILURE_CODE_CONNECT_FAILED = 1,
  TAVRIN_V2_FAILURE_CODE_ADAPTER_UNAVAILABLE = 2,
  TAVRIN_V2_FAILURE_CODE_POOL_BUSY = 3,
  TAVRIN_V2_FAILURE_CODE_CAPABILITY_NEGOTIATION_FAILED = 4,
  TAVRIN_V2_FAILURE_CODE_EXCHANGE_FAILED = 5,
  TAVRIN_V2_FAILURE_CODE_RESPONSE_TIMEOUT = 6,
  TAVRIN_V2_FAILURE_CODE_RESPONSE_MALFORMED = 7,
  TAVRIN_V2_FAILURE_CODE_RESPONSE_MISSING = 8,
  TAVRIN_V2_FAILURE_CODE_ALLOCATION_FAILED = 9,
  TAVRIN_V2_FAILURE_CODE_PEER_CERT_EXPIRED = 10,
  TAVRIN_V2_FAILURE_CODE_FRAME_BUDGET_EXHAUSTED = 11,
  TAVRIN_V2_FAILURE_CODE_FRAME_TOO_LARGE = 12,
  TAVRIN_V2_FAILURE_CODE_TLS_CONFIG_INVALID = 13,
  TAVRIN_V2_FAILURE_CODE_TLS_HANDSHAKE_FAILED = 14,
  TAVRIN_V2_FAILURE_CODE_PEER_CERT_UNTRUSTED = 15,
  TAVRIN_V2_FAILURE_CODE_PEER_IDENTITY_MISMATCH = 16,
  TAVRIN_V2_FAILURE_CODE_CLIENT_CERT_REQUIRED = 17,
};
enum {
  TAVRIN_V2_FAILURE_CERTAINTY_NOT_DELIVERED = 1,
  TAVRIN_V2_FAILURE_CERTAINTY_AMBIGUOUS = 2,
};
enum {
  TAVRIN_V2_FAILURE_SCOPE_LOCAL_PROFILE = 1,
  TAVRIN_V2_FAILURE_SCOPE_ENDPOINT = 2,
  TAVRIN_V2_FAILURE_SCOPE_CONNECTION = 3,
};

// Route-resolution failure kinds (see the route table).
enum {
  TAVRIN_V2_RESOLUTION_FAILURE_NONE = 0,
  TAVRIN_V2_RESOLUTION_FAILURE_ALL_UNAVAILABLE = 1,
  TAVRIN_V2_RESOLUTION_FAILURE_LOCALITY = 2,
};

extern "C" {

// Serialized Deadletter bytes in *out (tavrin_v2_free). original, detail,
// resolved_host and failure may be NULL. A failure record with values
// outside their tables is left out rather than losing the deadletter.
tavrin_v2_status_t tavrin_v2_transport_build_deadletter_with_failure(
    const uint8_t* original, size_t original_len, int32_t reason, const char* detail,
    uint64_t active_generation, const char* resolved_host, int32_t resolved_port,
    int32_t endpoint_attempt_count, const tavrin_v2_transport_failure_t* failure, uint8_t** out,
    size_t* out_len);
tavrin_v2_status_t tavrin_v2_transport_build_deadletter(const uint8_t* original, size_t original_len,
                                                        int32_t reason, const char* detail,
                                                        uint64_t active_generation, const char* resolved_host,
                                                        int32_t resolved_port, int32_t endpoint_attempt_count,
                                                        uint8_t** out, size_t* out_len);
tavrin_v2_status_t tavrin_v2_build_deadletter_frame(const uint8_t* original, size_t original_len, int32_t reason,
                                                    const char* detail, uint64_t active_generation,
                                                    const char* resolved_host, int32_t resolved_port,
                                                    int32_t endpoint_attempt_count, uint8_t** out,
                                                    size_t* out_len);
tavrin_v2_status_t tavrin_v2_build_deadletter_frame_with_transport_failure(
    const uint8_t* original, size_t original_len, int32_t reason, const char* detail,
    uint64_t active_generation, const char* resolved_host, int32_t resolved_port,
    int32_t endpoint_attempt_count, const tavrin_v2_transport_failure_t* failure, uint8_t** out,
    size_t* out_len);

// Reads a peer's deadletter: reason, attempt count and detail (failure texts
// go into `detail` too).
tavrin_v2_status_t tavrin_v2_transport_parse_deadletter_metadata(const uint8_t* bytes, size_t len,
                                                                 int32_t* reason,
                                                                 uint32_t* endpoint_attempt_count,
                                                                 char* detail, size_t detail_cap);
tavrin_v2_status_t tavrin_v2_transport_parse_deadletter_transport_failure(const uint8_t* bytes, size_t len,
                                                                          tavrin_v2_transport_failure_t* failure);
tavrin_v2_status_t tavrin_v2_transport_rewrite_deadletter_endpoint_attempt_count(const uint8_t* bytes,
                                                                                 size_t len, uint32_t count,
                                                                                 uint8_t** out,
                                                                                 size_t* out_len);
// 1 when `bytes` parse as a Deadletter whose original envelope carries
// `message_id` (an empty id matches an envelope without one); else 0.
int tavrin_v2_transport_deadletter_carries_message_id(const uint8_t* bytes, size_t len, const char* message_id);
int32_t tavrin_v2_deadletter_reason_for_route_resolution_failure(tavrin_v2_status_t status,
                                                                 int32_t failure_kind);

}  // extern "C"

namespace tavrin::v2 {

// Checks a transport_failure_metadata map and reads its record (failure
// may be NULL). 0, or -5 when the map breaks a limit or misses a word.
tavrin_v2_status_t validate_transport_failure_metadata(
    const google::protobuf::Map<std::string, std::string>& metadata, tavrin_v2_transport_failure_t* failure);

// Word <-> number of each record field; 0 / NULL when unknown.
uint32_t transport_failure_domain_from_word(const std::string& word);
uint32_t transport_failure_phase_from_word(const std::string& word);
uint32_t transport_failure_code_from_word(const std::string& word);
uint32_t transport_failure_certainty_from_word(const std::string& word);
uint32_t transport_failure_scope_from_word(const std::string& word);

}  // namespace tavrin::v2

#endif
