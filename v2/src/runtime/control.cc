// Control application. A snapshot is checked against the runtime's state and
// generation, copied and validated with no lock held (copies can be large),
// and installed only after the same checks pass again under the runtime
// lock, so two applications of one generation never both succeed.
#include "v2/src/runtime/control.h"

#include <stdint.h>

#include <atomic>

#include "v2/src/host/abi.h"
#include "v2/src/host/alloc.h"
#include "v2/src/wire/control_parse.h"
#include "v2/src/host/frame.h"
#include "v2/src/runtime/route_table.h"
#include "v2/src/runtime/network.h"
#include "v2/src/runtime/pipeline.h"
#include "v2/src/tcp/provider.h"

namespace {

using tavrin::v2::count;
using tavrin::v2::counter;
using tavrin::v2::port::MutexLock;

// The state and generation tests, made before the copy and again before
// installing it. The caller holds the runtime lock.
tavrin_v2_status_t check_state_and_generation_locked(const tavrin_v2_runtime_t* runtime, uint64_t generation) {
  if (runtime->state == TAVRIN_V2_RUNTIME_STOPPED) return TAVRIN_V2_STATUS_BAD_STATE;
  if (runtime->snapshot_present != 0 && runtime->active_generation >= generation) {
    return TAVRIN_V2_STATUS_STALE_GENERATION;
  }
  return TAVRIN_V2_STATUS_OK;
}

// Where the listener binds under the new table. The caller holds the
// runtime lock (the network state lives under it). *host is a heap copy or
// NULL.
tavrin_v2_status_t resolve_binding_locked(const tavrin_v2_runtime_t* runtime, const tavrin_v2_runtime_route_t* routes,
                                          size_t route_count, char** host, uint16_t* port) {
  *host = nullptr;
  *port = 0;
  const tavrin_v2_runtime_network_state_t& network = runtime->network;
  if (network.configured == 0) {
    return tavrin_v2_route_snapshot_resolve_local_transport_binding(routes, route_count, host, port);
  }
  switch (network.mode) {
    case TAVRIN_V2_NETWORK_MODE_LOCAL_ONLY:
      for (size_t r = 0; r < route_count; ++r) {
        for (uint64_t e = 0; e < routes[r].endpoint_count; ++e) {
          if ((routes[r].endpoints[e].flags & TAVRIN_V2_ENDPOINT_FLAG_LOCAL) == 0) {
            return TAVRIN_V2_STATUS_INVALID_ARG;
          }
        }
      }
      return TAVRIN_V2_STATUS_OK;
    case TAVRIN_V2_NETWORK_MODE_EXPLICIT:
      *host = tavrin_v2_runtime_dup_cstr(network.bind_host);
      if (*host == nullptr) return TAVRIN_V2_STATUS_NOMEM;
      *port = network.bind_port;
      return TAVRIN_V2_STATUS_OK;
    default:  // no listener
      return TAVRIN_V2_STATUS_OK;
  }
}

// A started runtime keeps its listener: a snapshot may not ask for another
// port. Compared with the port actually listened on, so an earlier snapshot
// accepted with port 0 does not block the real one later.
bool moves_listening_port_locked(const tavrin_v2_runtime_t* runtime, uint16_t new_port) {
  if (runtime->state != TAVRIN_V2_RUNTIME_STARTED) return false;
  if (tavrin_v2_transport_provider_is_probe_only(runtime->provider)) return false;
  const uint16_t listening = tavrin_v2_transport_provider_listener_port(runtime->provider);
  return listening != 0 && new_port != 0 && new_port != listening;
}

tavrin_v2_status_t apply_snapshot(tavrin_v2_runtime_t* runtime, const tavrin_v2_control_snapshot_t* snapshot,
                                  const tavrin_v2_overload_policy_t* policy) {
  tavrin_v2_overload_values_t merged = {};
  tavrin_v2_status_t rc = TAVRIN_V2_STATUS_OK;
  {
    MutexLock lock(&runtime->lock);
    rc = check_state_and_generation_locked(runtime, snapshot->generation);
    if (rc == TAVRIN_V2_STATUS_OK) {
      const tavrin_v2_overload_values_t& base = runtime->base_policy;
      rc = tavrin_v2_runtime_extract_overload_policy_values(
          policy, base.ingress_mode, base.local_delivery_mode, base.remote_outbound_mode, base.reply_reserve,
          &merged.ingress_mode, &merged.local_delivery_mode, &merged.remote_outbound_mode, &merged.reply_reserve);
      if (rc != TAVRIN_V2_STATUS_OK) rc = TAVRIN_V2_STATUS_INVALID_ARG;
    }
  }
  if (rc != TAVRIN_V2_STATUS_OK) return rc;
  if (merged.reply_reserve > static_cast<uint64_t>(runtime->queue_capacity)) return TAVRIN_V2_STATUS_INVALID_ARG;

  tavrin_v2_runtime_route_t* routes = nullptr;
  size_t route_count = 0;
  rc = tavrin_v2_route_snapshot_copy(snapshot, &routes, &route_count);
  if (rc != TAVRIN_V2_STATUS_OK) return rc;

  char* binding_host = nullptr;
  uint16_t binding_port = 0;
  {
    MutexLock lock(&runtime->lock);
    // Another application may have won meanwhile, or a stop come in.
    rc = check_state_and_generation_locked(runtime, snapshot->generation);
    if (rc == TAVRIN_V2_STATUS_OK) {
      rc = resolve_binding_locked(runtime, routes, route_count, &binding_host, &binding_port);
    }
    if (rc == TAVRIN_V2_STATUS_OK && moves_listening_port_locked(runtime, binding_port)) {
      rc = TAVRIN_V2_STATUS_BAD_STATE;
    }
    if (rc == TAVRIN_V2_STATUS_OK) {
      tavrin_v2_route_snapshot_free_routes(runtime->routes, runtime->route_count);
      tavrin_v2_free(runtime->local_binding_host);
      runtime->routes = routes;
      runtime->route_count = route_count;
      runtime->snapshot_present = 1;
      runtime->active_generation = snapshot->generation;
      // Readers that never take the runtime lock (request handlers, event
      // records) go by this copy.
      counter(runtime, kCounterActiveGeneration).store(snapshot->generation, std::memory_order_release);
      runtime->local_binding_host = binding_host;
      runtime->local_binding_port = binding_port;
      runtime->effective_policy = merged;
      routes = nullptr;
      binding_host = nullptr;
    }
  }
  if (rc != TAVRIN_V2_STATUS_OK) {
    tavrin_v2_route_snapshot_free_routes(routes, route_count);
    tavrin_v2_free(binding_host);
    return rc;
  }
  tavrin_v2_runtime_record_monitor_event(runtime, kTavrinV2EventControlApplied, 0, 0, route_count);
  return TAVRIN_V2_STATUS_OK;
}

// The gate of the two control appliers: a denied context applies nothing
// and returns 0 with the decision in `result`.
template <typename Apply>
tavrin_v2_status_t apply_if_allowed(tavrin_v2_runtime_t* runtime, const tavrin_v2_auth_context_t* context,
                                    tavrin_v2_auth_result_t* result, Apply apply) {
  int allowed = 0;
  const tavrin_v2_status_t rc = tavrin::v2::c_boundary(
      [&] { return tavrin_v2_runtime_auth_gate(runtime, context, TAVRIN_V2_AUTH_ACCESS_CONTROL, result, &allowed); });
  if (rc != TAVRIN_V2_STATUS_OK || !allowed) return rc;
  return apply();
}

}  // namespace

extern "C" {

void tavrin_v2_runtime_note_control_rejection(tavrin_v2_runtime_t* runtime, tavrin_v2_status_t status) {
  if (runtime == nullptr) return;
  count(runtime, kCounterControlRejections);
  switch (status) {
    case TAVRIN_V2_STATUS_INVALID_ARG:
      count(runtime, kCounterControlRejectedInvalid);
      break;
    case TAVRIN_V2_STATUS_BAD_STATE:
      count(runtime, kCounterControlRejectedBadState);
      break;
    case TAVRIN_V2_STATUS_STALE_GENERATION:
      count(runtime, kCounterControlRejectedStale);
      break;
    case TAVRIN_V2_STATUS_IO:
      count(runtime, kCounterControlRejectedIo);
      break;
    default:
      break;
  }
  tavrin_v2_runtime_record_monitor_event(runtime, kTavrinV2EventControlRejected, 0,
                                         static_cast<uint64_t>(static_cast<int64_t>(status)), 0);
}

tavrin_v2_status_t tavrin_v2_runtime_apply_control_snapshot_with_policy(tavrin_v2_runtime_t* runtime,
                                                                        const tavrin_v2_control_snapshot_t* snapshot,
                                                                        const tavrin_v2_overload_policy_t* policy) {
  if (runtime == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  const tavrin_v2_status_t rc = tavrin::v2::c_boundary([&]() -> tavrin_v2_status_t {
    if (snapshot == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
    return apply_snapshot(runtime, snapshot, policy);
  });
  if (rc != TAVRIN_V2_STATUS_OK) tavrin_v2_runtime_note_control_rejection(runtime, rc);
  return rc;
}

tavrin_v2_status_t tavrin_v2_runtime_apply_control_snapshot(tavrin_v2_runtime_t* runtime,
                                                            const tavrin_v2_control_snapshot_t* snapshot) {
  return tavrin_v2_runtime_apply_control_snapshot_with_policy(runtime, snapshot, nullptr);
}

tavrin_v2_status_t tavrin_v2_runtime_apply_control_envelope(tavrin_v2_runtime_t* runtime, const void* bytes,
                                                            size_t length) {
  if (runtime == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (bytes == nullptr || length == 0) {
    tavrin_v2_runtime_note_control_rejection(runtime, TAVRIN_V2_STATUS_INVALID_ARG);
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  tavrin_v2_control_snapshot_t snapshot = {};
  tavrin_v2_overload_policy_t policy = {};
  policy.struct_size = kTavrinV2OverloadPolicyKnownSize;
  int32_t policy_present = 0;
  const tavrin_v2_status_t parsed = tavrin::v2::c_boundary([&]() -> tavrin_v2_status_t {
    tavrin_v2_control_envelope_view_t view;
    tavrin_v2_control_envelope_view_init(&view);
    // The parser's detail text goes nowhere; the status says enough.
    return tavrin_v2_control_parse_envelope(static_cast<const uint8_t*>(bytes), length, &view, nullptr, 0,
                                            &snapshot, &policy, &policy_present);
  });
  if (parsed != TAVRIN_V2_STATUS_OK) {
    tavrin_v2_control_snapshot_cleanup_owned(&snapshot);
    tavrin_v2_runtime_note_control_rejection(runtime, parsed);
    return parsed;
  }
  const tavrin_v2_status_t rc =
      tavrin_v2_runtime_apply_control_snapshot_with_policy(runtime, &snapshot, policy_present != 0 ? &policy : nullptr);
  tavrin_v2_control_snapshot_cleanup_owned(&snapshot);
  return rc;
}

tavrin_v2_status_t tavrin_v2_runtime_apply_control_envelope_with_auth_context(tavrin_v2_runtime_t* runtime,
                                                                            const tavrin_v2_auth_context_t* context,
                                                                            const void* bytes, size_t length,
                                                                            tavrin_v2_auth_result_t* result) {
  if (runtime == nullptr || context == nullptr || bytes == nullptr || length == 0 || result == nullptr) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  return apply_if_allowed(runtime, context, result,
                          [&] { return tavrin_v2_runtime_apply_control_envelope(runtime, bytes, length); });
}

tavrin_v2_status_t tavrin_v2_runtime_apply_control_snapshot_with_auth_context(
    tavrin_v2_runtime_t* runtime, const tavrin_v2_auth_context_t* context, const tavrin_v2_control_snapshot_t* snapshot,
    tavrin_v2_auth_result_t* result) {
  if (runtime == nullptr || context == nullptr || snapshot == nullptr || result == nullptr) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  return apply_if_allowed(runtime, context, result,
                          [&] { return tavrin_v2_runtime_apply_control_snapshot_with_policy(runtime, snapshot, nullptr); });
}

tavrin_v2_status_t tavrin_v2_runtime_handle_control_frame(tavrin_v2_runtime_t* runtime, void* frame,
                                                          size_t length) {
  const tavrin_v2_status_t rc = tavrin_v2_runtime_apply_control_envelope(runtime, frame, frame != nullptr ? length : 0);
  tavrin_v2_frame_release(frame);
  return rc;
}

}  // extern "C"
