#include "v2/src/host/names.h"

#include <stdio.h>

#include "tavrin_runtime_v2.h"

namespace {

// Words of a dense enumeration starting at `first`.
template <size_t N>
const char* dense_name(const char* const (&words)[N], int32_t first, int32_t value) {
  // 64-bit, so INT32_MAX less a negative `first` cannot overflow.
  const int64_t index = static_cast<int64_t>(value) - first;
  if (index < 0 || index >= static_cast<int64_t>(N)) return "unknown";
  const char* word = words[index];
  return word != nullptr ? word : "unknown";
}

struct FlagWord {
  uint32_t value;
  const char* word;
};

template <size_t N>
const char* flag_word(const FlagWord (&table)[N], int32_t flag) {
  for (const FlagWord& entry : table) {
    if (static_cast<uint32_t>(flag) == entry.value) return entry.word;
  }
  return nullptr;
}

constexpr FlagWord kFeatureWords[] = {
    {0x1, "request_pipe"},          {0x2, "control_pipe"},
    {0x4, "monitor"},               {0x8, "native_submit"},
    {0x10, "control_json"},         {0x20, "remote_transport"},
    {0x40, "jemalloc"},             {0x80, "delivered_request_pipe"},
    {0x100, "dubbing_jobs"},        {0x200, "topology_snapshot"},
    {0x400, "monitor_snapshot"},    {0x800, "event_log"},
    {0x1000, "auth_types"},         {0x2000, "auth_config"},
    {0x4000, "auth_gate"},          {0x8000, "auth_policy"},
    {0x10000, "auth_context"},      {0x20000, "route_catalog"},
    {0x40000, "auth_control_apply"}, {0x80000, "auth_observe_read"},
    {0x100000, "auth_discovery_read"}, {0x200000, "auth_status_read"},
    {0x400000, "auth_security_read"}, {0x800000, "file_lane"},
    {0x1000000, "stream_lane"},
};

constexpr FlagWord kHealthWords[] = {
    {0x1, "process_alive"},          {0x2, "runtime_started"},
    {0x4, "control_snapshot_present"}, {0x8, "dataplane_ready"},
    {0x10, "transport_probe_only"},  {0x20, "remote_outbound_saturated"},
    {0x40, "drained_route_present"},
};

constexpr FlagWord kRouteFlagWords[] = {{0, "none"}, {1, "prefer_local"}};
constexpr FlagWord kEndpointFlagWords[] = {{0, "none"}, {1, "local"}, {2, "unavailable"}};

// Hosts see feature words in this order: route_catalog before event_log,
// remote_transport and jemalloc last.
constexpr uint32_t kFeatureOrder[] = {
    0x1,     0x2,     0x4,      0x8,      0x10,     0x80,     0x100,    0x200,     0x400,
    0x20000, 0x800,   0x1000,   0x2000,   0x4000,   0x8000,   0x10000,  0x40000,   0x80000,
    0x100000, 0x200000, 0x400000, 0x800000, 0x1000000, 0x20, 0x40};
constexpr uint32_t kHealthOrder[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40};

// Appends characters while counting every one, written or not.
struct Writer {
  char* buffer;
  size_t capacity;
  size_t position = 0;

  void put(const char* text) {
    for (; *text != '\0'; ++text, ++position) {
      if (buffer != nullptr && capacity > 0 && position < capacity - 1) buffer[position] = *text;
    }
  }
};

}  // namespace

extern "C" {

size_t tavrin_v2_format_named_flags(uint32_t flags, char* buffer, size_t capacity,
                                    const uint32_t* order, size_t order_count,
                                    tavrin_v2_flag_name_fn name) {
  const bool writing = buffer != nullptr && capacity > 0;
  if (writing) buffer[0] = '\0';
  Writer out{writing ? buffer : nullptr, capacity};
  if (flags == 0) {
    out.put("none");
  } else {
    uint32_t leftover = flags;
    bool emitted = false;
    for (size_t i = 0; order != nullptr && i < order_count; ++i) {
      uint32_t bit = order[i];
      if ((flags & bit) == 0) continue;
      const char* word = name != nullptr ? name(static_cast<int32_t>(bit)) : nullptr;
      if (word == nullptr) continue;
      if (emitted) out.put(",");
      out.put(word);
      emitted = true;
      leftover &= ~bit;
    }
    if (leftover != 0) {
      char text[32];
      snprintf(text, sizeof(text), "%sunknown(0x%x)", emitted ? "," : "", leftover);
      out.put(text);
    }
  }
  if (writing) buffer[out.position < capacity ? out.position : capacity - 1] = '\0';
  return out.position;
}

const char* tavrin_v2_status_name(int32_t status) {
  static const char* const words[] = {"feature_unavailable", "closed", "would_block", "io",
                                      "stale_generation", "bad_state", "nomem", "invalid_arg",
                                      "ok"};
  return dense_name(words, -8, status);
}

const char* tavrin_v2_runtime_state_name(int32_t state) {
  static const char* const words[] = {"created", "started", "stopped"};
  return dense_name(words, 0, state);
}

const char* tavrin_v2_transport_apply_reason_name(int32_t reason) {
  // 3 is not a reason.
  static const char* const words[] = {"none",
                                      "invalid_argument",
                                      "feature_unavailable",
                                      nullptr,
                                      "runtime_not_configurable",
                                      "security_mode_change_requires_recreate",
                                      "stale_credential_generation",
                                      "credential_rejected",
                                      "resource_failure",
                                      "adapter_rejected"};
  return dense_name(words, 0, reason);
}

const char* tavrin_v2_overload_mode_name(int32_t mode) {
  static const char* const words[] = {"reject", "drop_expired_first", "drop_one_way_first"};
  return dense_name(words, 0, mode);
}

const char* tavrin_v2_route_strategy_name(int32_t strategy) {
  static const char* const words[] = {"unspecified", "single_owner", "weighted_round_robin",
                                      "rendezvous_hash"};
  return dense_name(words, 0, strategy);
}

const char* tavrin_v2_monitor_event_kind_name(int32_t kind) {
  static const char* const words[] = {"started",
                                      "stopped",
                                      "control_applied",
                                      "control_rejected",
                                      "queue_rejected",
                                      "endpoint_unavailable",
                                      "remote_response_forwarded",
                                      "remote_deadletter_forwarded",
                                      "remote_reply_timeout",
                                      "late_remote_reply_dropped",
                                      "remote_transport_failed",
                                      "auth_config_applied",
                                      "authentication_accepted",
                                      "authentication_denied",
                                      "authorization_accepted",
                                      "authorization_denied",
                                      "auth_policy_applied",
                                      "lane_frames_dropped"};
  return dense_name(words, 1, kind);
}

const char* tavrin_v2_monitor_queue_scope_name(int32_t scope) {
  static const char* const words[] = {"ingress", "local_delivery", "remote_outbound"};
  return dense_name(words, 1, scope);
}

const char* tavrin_v2_monitor_queue_reject_detail_name(int32_t detail) {
  static const char* const words[] = {"none", "queue_full", "remote_reply_reserve", "frame_too_large",
                                      "stream_lost"};
  return dense_name(words, 0, detail);
}

const char* tavrin_v2_deadletter_reason_name(int32_t reason) {
  static const char* const words[] = {"unspecified",
                                      "no_active_snapshot",
                                      "route_miss",
                                      "no_responsible_host",
                                      "queue_rejected",
                                      "local_handoff_failed",
                                      "delivery_failed",
                                      "remote_transport_failed",
                                      "runtime_stopped",
                                      "invalid_envelope",
                                      "endpoint_unavailable",
                                      "remote_reply_timeout",
                                      "locality_mismatch",
                                      "expired_before_delivery",
                                      "one_way_dropped_by_policy",
                                      "remote_transport_security_failed"};
  return dense_name(words, 0, reason);
}

const char* tavrin_v2_runtime_auth_role_name(int32_t role) {
  static const char* const words[] = {"none", "viewer", "operator", "admin"};
  return dense_name(words, 0, role);
}

const char* tavrin_v2_runtime_auth_scope_name(int32_t scope) {
  static const char* const words[] = {"observe", "control", "admin"};
  return dense_name(words, 1, scope);
}

const char* tavrin_v2_runtime_auth_access_kind_name(int32_t kind) {
  static const char* const words[] = {"observe", "control"};
  return dense_name(words, 1, kind);
}

const char* tavrin_v2_runtime_auth_result_code_name(int32_t code) {
  static const char* const words[] = {"ok", "unauthorized", "forbidden", "bad_request",
                                      "bad_state"};
  return dense_name(words, 0, code);
}

const char* tavrin_v2_dubbing_job_state_name(int32_t state) {
  static const char* const words[] = {"none",      "queued", "running",
                                      "succeeded", "failed", "cancelled"};
  return dense_name(words, 0, state);
}

const char* tavrin_v2_dubbing_job_stage_name(int32_t stage) {
  static const char* const words[] = {"none", "preflight", "asr",    "translation",
                                      "tts",  "mux",       "publish"};
  return dense_name(words, 0, stage);
}

const char* tavrin_v2_runtime_feature_flag_name(int32_t flag) {
  return flag_word(kFeatureWords, flag);
}
const char* tavrin_v2_health_flag_name(int32_t flag) { return flag_word(kHealthWords, flag); }
const char* tavrin_v2_route_flag_name(int32_t flag) { return flag_word(kRouteFlagWords, flag); }
const char* tavrin_v2_endpoint_flag_name(int32_t flag) {
  return flag_word(kEndpointFlagWords, flag);
}

size_t tavrin_v2_format_runtime_feature_flags(uint32_t flags, char* buffer, size_t capacity) {
  return tavrin_v2_format_named_flags(flags, buffer, capacity, kFeatureOrder,
                                      sizeof(kFeatureOrder) / sizeof(kFeatureOrder[0]),
                                      tavrin_v2_runtime_feature_flag_name);
}

size_t tavrin_v2_format_health_flags(uint32_t flags, char* buffer, size_t capacity) {
  return tavrin_v2_format_named_flags(flags, buffer, capacity, kHealthOrder,
                                      sizeof(kHealthOrder) / sizeof(kHealthOrder[0]),
                                      tavrin_v2_health_flag_name);
}

}  // extern "C"
