// Control envelopes: a serialized ControlEnvelope (protobuf or JSON payload)
// into an owned C route snapshot and an overload policy.
#ifndef TAVRIN_V2_SRC_CONTROL_PARSE_H
#define TAVRIN_V2_SRC_CONTROL_PARSE_H

#include <stddef.h>
#include <stdint.h>

#include "tavrin_runtime_v2.h"

namespace tavrin::v2::control {
class RouteSnapshotPayload;
}

// Known size of tavrin_v2_overload_policy_t.
inline constexpr size_t kTavrinV2OverloadPolicyKnownSize = 32;

// ControlKind, ConfigFormat and ControlPayloadType numbers the parser accepts.
enum {
  TAVRIN_V2_CONTROL_KIND_APPLY_SNAPSHOT = 1,
  TAVRIN_V2_CONFIG_FORMAT_JSON = 1,
  TAVRIN_V2_CONFIG_FORMAT_PROTOBUF = 2,
  TAVRIN_V2_CONTROL_PAYLOAD_TYPE_ROUTE_SNAPSHOT = 1,
};

struct tavrin_v2_control_envelope_view_t {
  uint64_t seq;
  uint64_t generation;
  int32_t kind;
  int32_t payload_format;
  int32_t payload_type;
  uint32_t schema_version;
};

extern "C" {

tavrin_v2_control_envelope_view_t* tavrin_v2_control_envelope_view_init(tavrin_v2_control_envelope_view_t* view);

// On 0 the snapshot is owned by the caller (release it with
// tavrin_v2_control_snapshot_cleanup_owned) and *policy_present says whether
// the payload carried a policy. On failure the snapshot is empty. The
// snapshot passed in must be zeroed or hold an earlier parse, which is
// released first.
tavrin_v2_status_t tavrin_v2_control_parse_envelope(const uint8_t* bytes, size_t len,
                                                    tavrin_v2_control_envelope_view_t* view, char* err,
                                                    size_t err_cap, tavrin_v2_control_snapshot_t* snapshot,
                                                    tavrin_v2_overload_policy_t* policy,
                                                    int32_t* policy_present);

// Releases a snapshot the parser filled (never one a host built) and empties
// it; harmless on an empty snapshot.
void tavrin_v2_control_snapshot_cleanup_owned(tavrin_v2_control_snapshot_t* snapshot);

}  // extern "C"

namespace tavrin::v2 {

tavrin_v2_status_t fill_snapshot_from_proto(const control::RouteSnapshotPayload& payload,
                                            tavrin_v2_control_snapshot_t* snapshot, char* err, size_t err_cap);
tavrin_v2_status_t fill_overload_policy_from_proto(const control::RouteSnapshotPayload& payload,
                                                   tavrin_v2_overload_policy_t* policy, int32_t* policy_present);

// Parses a JSON route snapshot: unknown keys are ignored, but an enum value
// given by a name the schema does not know is refused (-5) instead of
// silently becoming 0.
tavrin_v2_status_t parse_route_snapshot_json(const char* data, size_t len, control::RouteSnapshotPayload* payload);

}  // namespace tavrin::v2

#endif
