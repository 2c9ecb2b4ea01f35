// Statistics, health and the monitor snapshot: the runtime's counters and
// gauges read under the runtime lock and projected into the host's
// size-versioned records.
#include <string.h>

#include "v2/src/host/abi.h"
#include "v2/src/host/alloc.h"
#include "v2/src/runtime/auth.h"
#include "v2/src/runtime/internal.h"
#include "v2/src/runtime/lifecycle.h"
#include "v2/src/runtime/topology.h"

namespace {

using tavrin::v2::abi_effective_size;
using tavrin::v2::counter;
using tavrin::v2::port::MutexLock;

// These sizes are what the getters write back as struct_size, telling the host which record the
// runtime knows.
constexpr size_t kStatsSize = sizeof(tavrin_v2_runtime_stats_t);
constexpr size_t kStatsExSize = sizeof(tavrin_v2_runtime_stats_ex_t);
constexpr size_t kHealthSize = sizeof(tavrin_v2_runtime_health_t);

// Every field after struct_size, in record order.
#define TAVRIN_V2_STATS_FIELDS(X)                                                                                 \
  X(generation) X(route_count) X(state) X(queue_capacity) X(ingress_depth) X(ingress_high_water)                 \
  X(queue_rejections) X(route_misses) X(deadletters_emitted) X(delivery_failed_deadletters)                      \
  X(remote_transport_failures) X(transport_submissions) X(transport_connections_opened)                          \
  X(transport_connect_failures) X(request_max_frame_size) X(reserved_zero) X(delivered_request_lane_capacity)    \
  X(delivered_request_lane_depth) X(delivered_request_lane_high_water) X(delivered_request_lane_waits)           \
  X(response_lane_capacity) X(response_lane_depth) X(response_lane_high_water) X(response_lane_waits)            \
  X(deadletter_lane_capacity) X(deadletter_lane_depth) X(deadletter_lane_high_water) X(deadletter_lane_waits)    \
  X(remote_reply_timeouts) X(late_remote_replies_dropped) X(remote_queue_capacity) X(remote_queue_depth)         \
  X(remote_queue_high_water) X(remote_queue_rejections) X(remote_expired_drops) X(endpoint_unavailable)          \
  X(remote_responses_forwarded) X(remote_deadletters_forwarded) X(drained_routes) X(control_rejections)          \
  X(control_rejected_invalid) X(control_rejected_stale) X(control_rejected_bad_state) X(control_rejected_io)     \
  X(remote_reply_reserve) X(reply_reserve_rejections) X(ingress_overload_mode) X(local_overload_mode)            \
  X(remote_overload_mode) X(monitor_signals_written) X(monitor_signals_not_written)                               \
  X(monitor_signals_written_since_create) X(monitor_signals_not_written_since_create) X(local_queue_capacity)    \
  X(local_queue_depth) X(local_queue_high_water) X(delivered_request_lane_direct_writes)                         \
  X(response_lane_direct_writes) X(deadletter_lane_direct_writes) X(one_way_policy_drops)                        \
  X(remote_failover_attempts) X(remote_failover_recoveries) X(remote_failover_exhausted)

// Acquire loads; each counter is read separately, so a record is not one atomic snapshot of all
// counters.
uint64_t load(tavrin_v2_runtime_t* runtime, tavrin_v2_runtime_counter_t which) {
  return counter(runtime, which).load(std::memory_order_acquire);
}

// Without a control snapshot the generation reported is 0, whatever active_generation holds.
uint64_t active_generation_locked(const tavrin_v2_runtime_t* runtime) {
  return runtime->snapshot_present != 0 ? runtime->active_generation : 0;
}

// The whole record; the caller holds the runtime lock.
void capture_stats_locked(tavrin_v2_runtime_t* runtime, tavrin_v2_runtime_stats_t* s) {
  // Zeroing first leaves any field not set below at zero in the record.
  memset(s, 0, sizeof(*s));
  s->struct_size = kStatsSize;
  s->generation = active_generation_locked(runtime);
  s->route_count = runtime->route_count;
  s->state = runtime->state;
  s->queue_capacity = runtime->queue_capacity;

  // These are atomic counters; the runtime lock held by the caller covers the plain fields such as
  // routes, state and the effective policy.
  s->ingress_depth = load(runtime, kCounterIngressDepth);
  s->ingress_high_water = load(runtime, kCounterIngressHighWater);
  s->local_queue_depth = load(runtime, kCounterLocalQueueDepth);
  s->local_queue_high_water = load(runtime, kCounterLocalQueueHighWater);
  s->delivered_request_lane_depth = load(runtime, kCounterDeliveredLaneDepth);
  s->delivered_request_lane_high_water = load(runtime, kCounterDeliveredLaneHighWater);
  s->delivered_request_lane_waits = load(runtime, kCounterDeliveredLaneWaits);
  s->delivered_request_lane_direct_writes = load(runtime, kCounterDeliveredLaneDirectWrites);
  s->response_lane_depth = load(runtime, kCounterResponseLaneDepth);
  s->response_lane_high_water = load(runtime, kCounterResponseLaneHighWater);
  s->response_lane_waits = load(runtime, kCounterResponseLaneWaits);
  s->response_lane_direct_writes = load(runtime, kCounterResponseLaneDirectWrites);
  s->deadletter_lane_depth = load(runtime, kCounterDeadletterLaneDepth);
  s->deadletter_lane_high_water = load(runtime, kCounterDeadletterLaneHighWater);
  s->deadletter_lane_waits = load(runtime, kCounterDeadletterLaneWaits);
  s->deadletter_lane_direct_writes = load(runtime, kCounterDeadletterLaneDirectWrites);
  s->remote_queue_depth = load(runtime, kCounterRemoteQueueDepth);
  s->remote_queue_high_water = load(runtime, kCounterRemoteQueueHighWater);
  s->queue_rejections = load(runtime, kCounterQueueRejections);
  s->remote_queue_rejections = load(runtime, kCounterRemoteQueueRejections);
  s->remote_expired_drops = load(runtime, kCounterRemoteExpiredDrops);
  s->one_way_policy_drops = load(runtime, kCounterOneWayPolicyDrops);
  s->route_misses = load(runtime, kCounterRouteMisses);
  s->deadletters_emitted = load(runtime, kCounterDeadlettersEmitted);
  s->delivery_failed_deadletters = load(runtime, kCounterDeliveryFailedDeadletters);
  s->remote_transport_failures = load(runtime, kCounterRemoteTransportFailures);
  s->remote_reply_timeouts = load(runtime, kCounterRemoteReplyTimeouts);
  s->late_remote_replies_dropped = load(runtime, kCounterLateRemoteRepliesDropped);
  s->endpoint_unavailable = load(runtime, kCounterEndpointUnavailable);
  s->remote_responses_forwarded = load(runtime, kCounterRemoteResponsesForwarded);
  s->remote_deadletters_forwarded = load(runtime, kCounterRemoteDeadlettersForwarded);
  s->remote_failover_attempts = load(runtime, kCounterRemoteFailoverAttempts);
  s->remote_failover_recoveries = load(runtime, kCounterRemoteFailoverRecoveries);
  s->remote_failover_exhausted = load(runtime, kCounterRemoteFailoverExhausted);
  s->control_rejections = load(runtime, kCounterControlRejections);
  s->control_rejected_invalid = load(runtime, kCounterControlRejectedInvalid);
  s->control_rejected_stale = load(runtime, kCounterControlRejectedStale);
  s->control_rejected_bad_state = load(runtime, kCounterControlRejectedBadState);
  s->control_rejected_io = load(runtime, kCounterControlRejectedIo);
  s->reply_reserve_rejections = load(runtime, kCounterReplyReserveRejections);
  s->monitor_signals_written = load(runtime, kCounterMonitorSignalsWritten);
  s->monitor_signals_not_written = load(runtime, kCounterMonitorSignalsNotWritten);
  s->monitor_signals_written_since_create = load(runtime, kCounterMonitorSignalsWrittenSinceCreate);
  s->monitor_signals_not_written_since_create = load(runtime, kCounterMonitorSignalsNotWrittenSinceCreate);

  // Capacities come from the rings and lanes themselves, not from counters.
  s->local_queue_capacity = runtime->local_ring.capacity;
  s->remote_queue_capacity = runtime->remote_ring.capacity;
  s->delivered_request_lane_capacity = runtime->lanes[kLaneDeliveredRequest].capacity;
  s->response_lane_capacity = runtime->lanes[kLaneResponse].capacity;
  s->deadletter_lane_capacity = runtime->lanes[kLaneDeadletter].capacity;
  s->request_max_frame_size = runtime->request_max_frame_size;
  s->reserved_zero = 0;
  s->ingress_overload_mode = runtime->effective_policy.ingress_mode;
  s->local_overload_mode = runtime->effective_policy.local_delivery_mode;
  s->remote_overload_mode = runtime->effective_policy.remote_outbound_mode;
  s->remote_reply_reserve = runtime->effective_policy.reply_reserve;

  // Zero-initialized so any figure the provider does not fill in reads as 0.
  tavrin_v2_transport_provider_stats_t transport = {};
  tavrin_v2_transport_provider_get_stats(runtime->provider, &transport);
  s->transport_submissions = transport.submissions;
  s->transport_connections_opened = transport.connections_opened;
  s->transport_connect_failures = transport.connect_failures;

  // Counted from the current route array under the lock, so it matches route_count above.
  s->drained_routes = tavrin_v2_route_snapshot_count_drained_routes(runtime->routes, runtime->route_count);
}

// The caller holds the runtime lock.
void capture_health_locked(tavrin_v2_runtime_t* runtime, tavrin_v2_runtime_health_t* h) {
  memset(h, 0, sizeof(*h));
  h->struct_size = kHealthSize;
  h->state = runtime->state;
  h->generation = active_generation_locked(runtime);

  // The process-alive flag is always set; dataplane-ready needs a started runtime, a control
  // snapshot and exported host handles together.
  const bool started = runtime->state == TAVRIN_V2_RUNTIME_STARTED;
  const bool snapshot = runtime->snapshot_present != 0;
  uint32_t flags = TAVRIN_V2_HEALTH_PROCESS_ALIVE;
  if (started) flags |= TAVRIN_V2_HEALTH_RUNTIME_STARTED;
  if (snapshot) flags |= TAVRIN_V2_HEALTH_CONTROL_SNAPSHOT_PRESENT;
  if (started && snapshot && tavrin_v2_transport_host_handles_exported(&runtime->transport)) {
    flags |= TAVRIN_V2_HEALTH_DATAPLANE_READY;
  }
  if (tavrin_v2_transport_provider_is_probe_only(runtime->provider)) flags |= TAVRIN_V2_HEALTH_TRANSPORT_PROBE_ONLY;
  // A remote ring with zero capacity, such as one never allocated, is never reported as saturated.
  const uint64_t remote_capacity = runtime->remote_ring.capacity;
  if (remote_capacity != 0 && load(runtime, kCounterRemoteQueueDepth) >= remote_capacity) {
    flags |= TAVRIN_V2_HEALTH_REMOTE_OUTBOUND_SATURATED;
  }
  if (tavrin_v2_route_snapshot_has_drained_route(runtime->routes, runtime->route_count)) {
    flags |= TAVRIN_V2_HEALTH_DRAINED_ROUTE_PRESENT;
  }
  h->flags = flags;
}

// The extension of the record; the caller holds the runtime lock.
void capture_stats_ex_locked(tavrin_v2_runtime_t* runtime, tavrin_v2_runtime_stats_ex_t* s) {
  // The base is captured first, then its struct_size is overwritten with the extended size;
  // project_stats sets the size it returns itself.
  memset(s, 0, sizeof(*s));
  capture_stats_locked(runtime, &s->base);
  s->base.struct_size = kStatsExSize;
  s->delivered_request_lane_dropped = load(runtime, kCounterDeliveredLaneDropped);
  s->response_lane_dropped = load(runtime, kCounterResponseLaneDropped);
  s->deadletter_lane_dropped = load(runtime, kCounterDeadletterLaneDropped);
  s->remote_replies_unsent = load(runtime, kCounterRemoteRepliesUnsent);
}

// Writes the fields the caller's declared size covers, and the known size.
// A declared size above the record's asks for the extension: hosts built
// before it declare at most 504 (or 0) and never get more written, and one
// built before a field was appended declares less than its end.
void project_stats(const tavrin_v2_runtime_stats_ex_t& in, tavrin_v2_runtime_stats_t* out) {
  using T = tavrin_v2_runtime_stats_t;
  using X = tavrin_v2_runtime_stats_ex_t;
  // The host asks for the extended record by declaring a size larger than the base record.
  const bool extended = out->struct_size > kStatsSize;
  // The effective size is derived from the declared size together with the known size of the
  // chosen record; only fields that fit within it are written.
  const size_t size = extended ? abi_effective_size(out->struct_size, kStatsExSize)
                               : abi_effective_size(out->struct_size, kStatsSize);
#define TAVRIN_V2_PROJECT(field) \
  if (TAVRIN_V2_FIELD_FITS(size, T, field)) out->field = in.base.field;
  // Writes every base field from the field list, in record order, each one guarded by the size
  // check.
  TAVRIN_V2_STATS_FIELDS(TAVRIN_V2_PROJECT)
#undef TAVRIN_V2_PROJECT
  if (extended) {
    auto* ex = reinterpret_cast<X*>(out);
    if (TAVRIN_V2_FIELD_FITS(size, X, delivered_request_lane_dropped)) {
      ex->delivered_request_lane_dropped = in.delivered_request_lane_dropped;
    }
    if (TAVRIN_V2_FIELD_FITS(size, X, response_lane_dropped)) ex->response_lane_dropped = in.response_lane_dropped;
    if (TAVRIN_V2_FIELD_FITS(size, X, deadletter_lane_dropped)) {
      ex->deadletter_lane_dropped = in.deadletter_lane_dropped;
    }
    if (TAVRIN_V2_FIELD_FITS(size, X, remote_replies_unsent)) ex->remote_replies_unsent = in.remote_replies_unsent;
  }
  // The size returned is the full known size of the record chosen, not the host's declared size.
  out->struct_size = extended ? kStatsExSize : kStatsSize;
}

void project_health(const tavrin_v2_runtime_health_t& in, tavrin_v2_runtime_health_t* out) {
  using T = tavrin_v2_runtime_health_t;
  // Same projection as for stats, with no extended form: only state, flags and generation are
  // guarded.
  const size_t size = abi_effective_size(out->struct_size, kHealthSize);
  if (TAVRIN_V2_FIELD_FITS(size, T, state)) out->state = in.state;
  if (TAVRIN_V2_FIELD_FITS(size, T, flags)) out->flags = in.flags;
  if (TAVRIN_V2_FIELD_FITS(size, T, generation)) out->generation = in.generation;
  out->struct_size = kHealthSize;
}

// The gate of the stats and health getters: they leave `out` alone until
// the decision is known.
}  // namespace

extern "C" {

// Stats are captured under the runtime lock into a local record and projected into `out` after the
// lock is released, so `out` is written only once capture has finished; the host must set
// out->struct_size first.
tavrin_v2_status_t tavrin_v2_runtime_get_stats(tavrin_v2_runtime_t* runtime, tavrin_v2_runtime_stats_t* out) {
  if (runtime == nullptr || out == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  return tavrin::v2::c_boundary([&]() -> tavrin_v2_status_t {
    tavrin_v2_runtime_stats_ex_t stats;
    {
      MutexLock lock(&runtime->lock);
      capture_stats_ex_locked(runtime, &stats);
    }
    project_stats(stats, out);
    return TAVRIN_V2_STATUS_OK;
  });
}

// Same capture-then-project pattern as the stats getter, using the health record.
tavrin_v2_status_t tavrin_v2_runtime_get_health(tavrin_v2_runtime_t* runtime, tavrin_v2_runtime_health_t* out) {
  if (runtime == nullptr || out == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  return tavrin::v2::c_boundary([&]() -> tavrin_v2_status_t {
    tavrin_v2_runtime_health_t health;
    {
      MutexLock lock(&runtime->lock);
      capture_health_locked(runtime, &health);
    }
    project_health(health, out);
    return TAVRIN_V2_STATUS_OK;
  });
}

tavrin_v2_status_t tavrin_v2_runtime_get_monitor_snapshot(tavrin_v2_runtime_t* runtime,
                                                         tavrin_v2_monitor_snapshot_t* out) {
  if (runtime == nullptr || out == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  return tavrin::v2::c_boundary([&]() -> tavrin_v2_status_t {
    // Zeroed so a snapshot that fails part way owns nothing and is never copied out.
    tavrin_v2_monitor_snapshot_t snapshot;
    memset(&snapshot, 0, sizeof(snapshot));
    {
      MutexLock lock(&runtime->lock);
      // The change sequence, stats, health and topology are all read under one hold of the lock,
      // so they describe the same moment as far as the lock-protected state goes.
      snapshot.change_sequence = load(runtime, kCounterChangeSequence);
      if (tavrin_v2_runtime_clock_monotonic_now_ns(&snapshot.captured_at_ns) != TAVRIN_V2_STATUS_OK) {
        // A clock failure returns an I/O status and leaves `out` untouched.
        return TAVRIN_V2_STATUS_IO;
      }
      capture_stats_locked(runtime, &snapshot.stats);
      capture_health_locked(runtime, &snapshot.health);
      // A failed copy leaves the topology zeroed with nothing allocated.
      const tavrin_v2_status_t rc = tavrin_v2_runtime_copy_topology_locked(runtime, &snapshot.topology);
      // Any topology failure returns its status without writing `out`.
      if (rc != TAVRIN_V2_STATUS_OK) return rc;
    }
    // Unlike stats and health, the whole record is copied with no size projection; `out` now owns
    // the topology allocation and must be released with tavrin_v2_runtime_free_monitor_snapshot.
    memcpy(out, &snapshot, sizeof(snapshot));
    return TAVRIN_V2_STATUS_OK;
  });
}

// A null snapshot is ignored; otherwise the topology is freed and the record zeroed.
void tavrin_v2_runtime_free_monitor_snapshot(tavrin_v2_monitor_snapshot_t* snapshot) {
  if (snapshot == nullptr) return;
  tavrin_v2_runtime_free_topology_snapshot(&snapshot->topology);
  memset(snapshot, 0, sizeof(*snapshot));
}

tavrin_v2_status_t tavrin_v2_runtime_get_stats_with_auth_context(tavrin_v2_runtime_t* runtime,
                                                                const tavrin_v2_auth_context_t* context,
                                                                tavrin_v2_runtime_stats_t* out,
                                                                tavrin_v2_auth_result_t* result) {
  // gated_read runs the auth check; the inner getter then repeats its own null checks on the
  // runtime and `out`.
  return tavrin::v2::gated_read(runtime, context, out, result, false,
                                [&] { return tavrin_v2_runtime_get_stats(runtime, out); });
}

tavrin_v2_status_t tavrin_v2_runtime_get_health_with_auth_context(tavrin_v2_runtime_t* runtime,
                                                                 const tavrin_v2_auth_context_t* context,
                                                                 tavrin_v2_runtime_health_t* out,
                                                                 tavrin_v2_auth_result_t* result) {
  // Same as the stats form, with the health getter behind gated_read and the flag false.
  return tavrin::v2::gated_read(runtime, context, out, result, false,
                                [&] { return tavrin_v2_runtime_get_health(runtime, out); });
}

tavrin_v2_status_t tavrin_v2_runtime_get_monitor_snapshot_with_auth_context(tavrin_v2_runtime_t* runtime,
                                                                           const tavrin_v2_auth_context_t* context,
                                                                           tavrin_v2_monitor_snapshot_t* out,
                                                                           tavrin_v2_auth_result_t* result) {
  // The monitor snapshot passes true to gated_read, like the event log snapshot getter.
  return tavrin::v2::gated_read(runtime, context, out, result, true,
                                [&] { return tavrin_v2_runtime_get_monitor_snapshot(runtime, out); });
}

}  // extern "C"
