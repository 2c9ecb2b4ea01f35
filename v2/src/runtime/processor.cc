// The processor (ingress ring to local or remote ring, or back to a waiting
// exchange) and the local worker (local ring to the host's pipes).
#include <string.h>

#include "commons/tavrin_commons.h"
#include "v2/src/host/alloc.h"
#include "v2/src/wire/envelope.h"
#include "v2/src/runtime/emit.h"
#include "v2/src/runtime/pipeline.h"

namespace {

using tavrin::v2::count;
using tavrin::v2::port::MutexLock;

constexpr size_t kDetailSize = 128;
constexpr uint32_t kEventEndpointUnavailable = 6;

enum : int32_t {
  kReasonNoActiveSnapshot = 1,
  kReasonRouteMiss = 2,
  kReasonNoResponsibleHost = 3,
  kReasonQueueRejected = 4,
  kReasonDeliveryFailed = 6,
  kReasonRuntimeStopped = 8,
  kReasonInvalidEnvelope = 9,
};

// Every deadletter for an envelope that carries a waiter first takes the
// waiter out of the registry, so no later response can match it.
void emit(tavrin_v2_runtime_t* runtime, const void* frame, uint64_t length, int32_t reason, const char* text,
          uint64_t generation, const char* host, uint16_t port, tavrin_v2_remote_reply_waiter_t* waiter) {
  if (waiter != nullptr) tavrin_v2_remote_reply_registry_take_by_pointer(&runtime->reply_registry, waiter);
  tavrin_v2_emit_deadletter_with_endpoint_attempt_count(runtime, frame, length, reason, text, generation, host, port,
                                                        0, nullptr, waiter);
}

// Why a request is refused when a pending one of another requester has its
// message id and one answer could address both: the answer could not be
// told apart, so the later of the two goes.
constexpr char kAlreadyPending[] = "message_id already pending for another requester";

uint64_t active_generation(tavrin_v2_runtime_t* runtime) {
  MutexLock lock(&runtime->lock);
  return runtime->active_generation;
}

// What the processor holds of one ingress item while it works on it; what
// is still here at the end is released.
struct Held {
  void* frame = nullptr;
  uint64_t length = 0;
  tavrin_v2_remote_reply_waiter_t* waiter = nullptr;
  char* host = nullptr;

  ~Held() {
    tavrin_v2_frame_release(frame);
    tavrin_v2_remote_reply_waiter_release(waiter);
    tavrin_v2_free(host);
  }
};

// A response goes to the exchange it answers, or to the host.
void match_response(tavrin_v2_runtime_t* runtime, const tavrin_v2_envelope_view_t& view, Held& held) {
  // The host's answer to its own pending request. A peer's exchange that
  // this answer could also address came after that request, so it is
  // refused when the processor reaches it (or was, already).
  if (tavrin_v2_local_requests_take_answer(runtime->local_requests, view.correlation_id, view.target)) {
    void* frame = held.frame;
    held.frame = nullptr;
    tavrin_v2_runtime_enqueue_response_owned(runtime, frame, held.length, kTavrinV2FrameOwnershipFrameBuffer);
    return;
  }
  int tombstone = 0;
  tavrin_v2_remote_reply_waiter_t* waiter = tavrin_v2_remote_reply_registry_take_answer(
      &runtime->reply_registry, view.correlation_id, view.target, &tombstone);
  if (waiter == nullptr) {
    if (tombstone) {
      tavrin_v2_runtime_note_late_remote_reply_drop(runtime);
      return;
    }
    void* frame = held.frame;
    held.frame = nullptr;
    tavrin_v2_runtime_enqueue_response_owned(runtime, frame, held.length, kTavrinV2FrameOwnershipFrameBuffer);
    return;
  }
  // The frame itself goes to the waiter: a copy would only cost a large
  // allocation and free per reply on this thread. An exchange that ended
  // meanwhile (its deadline passed) refuses it under the waiter's lock, so
  // the response is counted late exactly when nobody will answer with it.
  void* frame = held.frame;
  held.frame = nullptr;
  if (!tavrin_v2_remote_reply_waiter_offer(waiter, kTavrinV2ReplyKindResponse, 0, frame, held.length, nullptr)) {
    tavrin_v2_runtime_note_late_remote_reply_drop(runtime);
  }
  tavrin_v2_remote_reply_waiter_release(waiter);
}

// Whether the thread routing an item may run the local step next, and
// whether it took the local stage's token to do so.
struct NextStep {
  bool may_run_local = false;
  bool local_claimed = false;
};

// A request of this host's own that this host is to answer.
bool awaits_host_answer(const tavrin_v2_envelope_view_t& view, bool from_peer) {
  return !from_peer && view.kind == TAVRIN_V2_MESSAGE_KIND_REQUEST && !view.one_way && view.message_id[0] != '\0';
}

// Remembers such a request until the host answers it. Null, or the text of
// the failure.
const char* remember_local_request(tavrin_v2_runtime_t* runtime, const tavrin_v2_envelope_view_t& view) {
  if (runtime->local_requests == nullptr) {
    runtime->local_requests = tavrin_v2_local_requests_create(nullptr);
    if (runtime->local_requests == nullptr) return "failed to allocate local delivery job";
  }
  const tavrin_v2_status_t rc =
      tavrin_v2_local_requests_record(runtime->local_requests, view.message_id, view.source, view.reply_to,
                                      tavrin_v2_normalize_local_timeout_ms(view.timeout_ms));
  if (rc == TAVRIN_V2_STATUS_OK) return nullptr;
  return rc == TAVRIN_V2_STATUS_IO ? "failed to capture monotonic deadline for local delivery"
                                   : "failed to allocate local delivery job";
}

void deliver_locally(tavrin_v2_runtime_t* runtime, const tavrin_v2_envelope_view_t& view, bool from_peer,
                     Held& held, uint64_t generation, uint16_t port, NextStep* next) {
  const bool remembered = awaits_host_answer(view, from_peer);
  if (remembered) {
    const char* failure = nullptr;
    int32_t reason = kReasonDeliveryFailed;
    if (tavrin_v2_remote_reply_registry_collides(&runtime->reply_registry, view.message_id, view.source,
                                                 view.reply_to)) {
      reason = kReasonInvalidEnvelope;
      failure = kAlreadyPending;
    } else {
      failure = remember_local_request(runtime, view);
    }
    if (failure != nullptr) {
      emit(runtime, held.frame, held.length, reason, failure, generation, held.host, port, held.waiter);
      return;
    }
  }
  // Taken back when the request is not delivered after all.
  const auto forget = [&] {
    if (remembered) {
      tavrin_v2_local_requests_withdraw(runtime->local_requests, view.message_id, view.source, view.reply_to);
    }
  };
  auto* job = static_cast<tavrin_v2_local_delivery_job_t*>(tavrin_v2_zalloc(1, sizeof(tavrin_v2_local_delivery_job_t)));
  if (job == nullptr) {
    forget();
    emit(runtime, held.frame, held.length, kReasonDeliveryFailed, "failed to allocate local delivery job", generation,
         held.host, port, held.waiter);
    return;
  }
  *job = {held.frame, held.length, generation, held.host, port, held.waiter};
  held.frame = nullptr;
  held.host = nullptr;
  held.waiter = nullptr;
  uint64_t depth = 0;
  const tavrin_v2_status_t rc = tavrin_v2_runtime_push_local_job(runtime, job, &depth);
  if (rc == TAVRIN_V2_STATUS_OK) {
    // Only a job that found the local worker idle with nothing queued.
    next->local_claimed = next->may_run_local && depth == 1 && tavrin_v2_stage_try_claim(&runtime->local_stage);
    if (!next->local_claimed) tavrin_v2_local_signal_worker(runtime);
    return;
  }
  const char* text = "runtime stopped before local enqueue";
  int32_t reason = kReasonRuntimeStopped;
  if (rc == TAVRIN_V2_STATUS_WOULD_BLOCK) {
    count(runtime, kCounterQueueRejections);
    tavrin_v2_runtime_note_queue_rejection(runtime, kTavrinV2QueueScopeLocalDelivery, kTavrinV2QueueRejectFull);
    reason = kReasonQueueRejected;
    text = "local delivery queue rejected envelope";
  }
  forget();
  emit(runtime, job->frame, job->length, reason, text, generation, job->endpoint_host, job->endpoint_port,
       job->reply_waiter);
  tavrin_v2_local_delivery_job_destroy(job);
}

void deliver_remotely(tavrin_v2_runtime_t* runtime, const tavrin_v2_envelope_view_t& view, Held& held,
                      uint64_t generation, uint16_t port) {
  auto* job =
      static_cast<tavrin_v2_remote_outbound_job_t*>(tavrin_v2_zalloc(1, sizeof(tavrin_v2_remote_outbound_job_t)));
  if (job == nullptr) {
    emit(runtime, held.frame, held.length, kReasonDeliveryFailed, "failed to allocate remote outbound job",
         generation, held.host, port, held.waiter);
    return;
  }
  job->frame = held.frame;
  job->length = held.length;
  job->generation = generation;
  job->endpoint_host = held.host;
  job->endpoint_port = port;
  job->expects_reply = view.one_way ? 0 : 1;
  job->timeout_ms = tavrin_v2_normalize_local_timeout_ms(view.timeout_ms);
  held.frame = nullptr;
  held.host = nullptr;

  uint64_t now = 0;
  if (tavrin_commons_monotonic_now_ns(&now) != 0) {
    emit(runtime, job->frame, job->length, kReasonDeliveryFailed,
         "failed to capture monotonic deadline for remote delivery", generation, job->endpoint_host, port,
         held.waiter);
    tavrin_v2_remote_outbound_job_destroy(job);
    return;
  }
  job->deadline_ns = now + static_cast<uint64_t>(job->timeout_ms) * 1000000u;
  job->reply_waiter = held.waiter;
  held.waiter = nullptr;

  uint32_t detail = 0;
  uint64_t depth = 0;
  const tavrin_v2_status_t rc = tavrin_v2_runtime_push_remote_job(runtime, job, &detail, &depth);
  if (rc == TAVRIN_V2_STATUS_OK) {
    tavrin_v2_runtime_hand_over_remote_job(runtime, depth);
    return;
  }
  const char* text = "runtime stopped before remote enqueue";
  int32_t reason = kReasonRuntimeStopped;
  if (rc == TAVRIN_V2_STATUS_WOULD_BLOCK) {
    count(runtime, kCounterQueueRejections);
    count(runtime, kCounterRemoteQueueRejections);
    const bool reserve = detail == kTavrinV2QueueRejectReplyReserve;
    tavrin_v2_runtime_note_queue_rejection(runtime, kTavrinV2QueueScopeRemoteOutbound,
                                           reserve ? kTavrinV2QueueRejectReplyReserve : kTavrinV2QueueRejectFull);
    reason = kReasonQueueRejected;
    text = reserve ? "remote outbound reply reservation rejected one-way envelope"
                   : "remote outbound queue rejected envelope";
  }
  emit(runtime, job->frame, job->length, reason, text, generation, job->endpoint_host, job->endpoint_port,
       job->reply_waiter);
  tavrin_v2_remote_outbound_job_destroy(job);
}

// Routes a valid request (or event) against the active snapshot.
void route(tavrin_v2_runtime_t* runtime, const tavrin_v2_envelope_view_t& view, bool from_peer, Held& held,
           NextStep* next) {
  // A peer that required a remote hop has had it: this runtime is the remote.
  tavrin_v2_envelope_view_t routing = view;
  if (from_peer && routing.delivery_hint == TAVRIN_V2_DELIVERY_HINT_REQUIRE_REMOTE) routing.delivery_hint = 1;

  uint64_t generation = 0;
  int32_t reason = 0;
  const char* text = nullptr;
  char detail[kDetailSize] = {};
  bool unavailable = false;
  bool host_copied = false;
  uint16_t port = 0;
  uint32_t flags = 0;
  {
    // A new snapshot may free the table: copy the host before unlocking.
    MutexLock lock(&runtime->lock);
    generation = runtime->active_generation;
    tavrin_v2_runtime_route_t* found = nullptr;
    if (!runtime->snapshot_present) {
      reason = kReasonNoActiveSnapshot;
      text = "no active snapshot";
    } else if ((found = tavrin_v2_route_snapshot_find_route(runtime->routes, runtime->route_count,
                                                            routing.target)) == nullptr) {
      reason = kReasonRouteMiss;
      text = "target not present in active snapshot";
    } else if (found->endpoints == nullptr || found->endpoint_count == 0) {
      reason = kReasonNoResponsibleHost;
      text = "route has no responsible host";
    } else {
      const tavrin_v2_runtime_endpoint_t* endpoint = nullptr;
      int32_t kind = 0;
      const tavrin_v2_status_t rc =
          tavrin_v2_resolve_route_endpoint(found, &routing, &endpoint, &kind, detail, sizeof(detail));
      if (rc != TAVRIN_V2_STATUS_OK || endpoint == nullptr) {
        unavailable = kind == TAVRIN_V2_RESOLUTION_FAILURE_ALL_UNAVAILABLE;
        reason = tavrin_v2_deadletter_reason_for_route_resolution_failure(rc, kind);
        text = detail[0] != '\0' ? detail : "route resolution failed";
      } else {
        held.host = tavrin_v2_runtime_dup_cstr(endpoint->host);
        host_copied = true;
        port = endpoint->port;
        flags = endpoint->flags;
      }
    }
  }
  if (unavailable) {
    count(runtime, kCounterEndpointUnavailable);
    tavrin_v2_runtime_record_monitor_event(runtime, kEventEndpointUnavailable, 0, 0, 0);
  }
  if (reason != 0) {
    emit(runtime, held.frame, held.length, reason, text, generation, nullptr, 0, held.waiter);
    return;
  }
  const bool local = (flags & TAVRIN_V2_ENDPOINT_FLAG_LOCAL) != 0;
  if (!host_copied || held.host == nullptr || (port == 0 && !local)) {
    emit(runtime, held.frame, held.length, kReasonDeliveryFailed, "failed to snapshot resolved destination",
         generation, nullptr, 0, held.waiter);
    return;
  }
  if (routing.delivery_hint != TAVRIN_V2_DELIVERY_HINT_REQUIRE_REMOTE && local) {
    deliver_locally(runtime, view, from_peer, held, generation, port, next);
  } else {
    deliver_remotely(runtime, view, held, generation, port);
  }
}

void process_item(tavrin_v2_runtime_t* runtime, const tavrin_v2_owned_item_t& item, NextStep* next) {
  Held held;
  held.frame = item.frame;
  held.length = item.length;
  held.waiter = item.reply_waiter;
  const bool from_peer = (item.flags & kTavrinV2ItemFromPeer) != 0;

  if (runtime->stopping.load() != 0) {
    emit(runtime, held.frame, held.length, kReasonRuntimeStopped, "runtime stopped before delivery",
         active_generation(runtime), nullptr, 0, held.waiter);
    return;
  }

  tavrin_v2_envelope_view_t view;
  tavrin_v2_envelope_view_init(&view);
  char detail[kDetailSize] = {};
  if (tavrin_v2_transport_parse_envelope_view(static_cast<const uint8_t*>(held.frame), held.length, &view, detail,
                                              sizeof(detail)) != TAVRIN_V2_STATUS_OK) {
    emit(runtime, held.frame, held.length, kReasonInvalidEnvelope, detail[0] != '\0' ? detail : "invalid envelope", 0,
         nullptr, 0, held.waiter);
  } else if (tavrin_v2_validate_envelope_semantics(&view, detail, sizeof(detail)) != TAVRIN_V2_STATUS_OK) {
    emit(runtime, held.frame, held.length, kReasonInvalidEnvelope,
         detail[0] != '\0' ? detail : "invalid envelope semantics", 0, nullptr, 0, held.waiter);
  } else if (view.kind == TAVRIN_V2_MESSAGE_KIND_RESPONSE) {
    match_response(runtime, view, held);
  } else if (held.waiter != nullptr && tavrin_v2_local_requests_collides(runtime->local_requests, view.message_id,
                                                                         view.source, view.reply_to)) {
    // A peer's exchange whose answer this host's pending request could take.
    emit(runtime, held.frame, held.length, kReasonInvalidEnvelope, kAlreadyPending, 0, nullptr, 0, held.waiter);
  } else {
    route(runtime, view, from_peer, held, next);
  }
  tavrin_v2_envelope_view_cleanup(&view);
}

constexpr auto has_items = tavrin_v2_job_ring_has_items;

// Routes the head item. True when the routing thread took the local stage
// to deliver the job it made: it had nothing else queued.
bool process_next(tavrin_v2_runtime_t* runtime) {
  tavrin_v2_owned_item_t item = {};
  uint64_t left = 0;
  if (!tavrin_v2_runtime_take_owned_item(runtime, &item, &left)) return false;
  NextStep next;
  next.may_run_local = left == 0;
  process_item(runtime, item, &next);
  return next.local_claimed;
}

// Ends a local delivery once its copy went to the host's lane (`rc`).
void end_local_delivery(tavrin_v2_runtime_t* runtime, tavrin_v2_local_delivery_job_t* job, tavrin_v2_status_t rc) {
  if (rc == TAVRIN_V2_STATUS_BAD_STATE) {
    emit(runtime, job->frame, job->length, kReasonRuntimeStopped, "runtime stopped before local host handoff",
         job->generation, job->endpoint_host, job->endpoint_port, job->reply_waiter);
  }
  tavrin_v2_local_delivery_job_destroy(job);
}

void deliver_job(tavrin_v2_runtime_t* runtime, tavrin_v2_local_delivery_job_t* job) {
  if (runtime->stopping.load() != 0) {
    emit(runtime, job->frame, job->length, kReasonRuntimeStopped, "runtime stopped before local delivery",
         job->generation, job->endpoint_host, job->endpoint_port, job->reply_waiter);
  } else {
    // The job's own frame goes to the host, not a copy: a lane that refuses
    // it hands it back to the job for the deadletter.
    void* frame = job->frame;
    job->frame = nullptr;
    const unsigned lane = tavrin_v2_transport_separate_delivered_request_lane_enabled(&runtime->transport)
                              ? kLaneDeliveredRequest
                              : kLaneResponse;
    const tavrin_v2_status_t rc =
        tavrin_v2_runtime_hand_to_lane(runtime, lane, frame, job->length, kTavrinV2FrameOwnershipFrameBuffer, job);
    // Parked: the local worker finishes the job.
    if (rc != kTavrinV2HandoffParked) end_local_delivery(runtime, job, rc);
    return;
  }
  tavrin_v2_local_delivery_job_destroy(job);
}

bool deliver_next(tavrin_v2_runtime_t* runtime) {
  tavrin_v2_local_delivery_job_t* job = tavrin_v2_runtime_take_local_job(runtime);
  if (job == nullptr) return false;
  deliver_job(runtime, job);
  return true;
}

// The local step on a thread that took the local stage's token.
void deliver_next_inline(tavrin_v2_runtime_t* runtime) {
  {
    tavrin::v2::InlineStep step(&runtime->local_stage);
    deliver_next(runtime);
  }
  tavrin_v2_stage_release(&runtime->local_stage,
                          [runtime] { return has_items(runtime->local_ring) || runtime->stopping.load() != 0; });
}

// A stage's thread makes the handoffs an inline step parked, in order.
void make_parked(tavrin_v2_runtime_t* runtime, tavrin_v2_stage_t* stage) {
  tavrin_v2_stage_flush_parked(stage, [runtime](const tavrin_v2_parked_handoff_t& parked) {
    // On the stage's own thread nothing is parked again.
    const tavrin_v2_status_t rc = tavrin_v2_runtime_hand_parked(runtime, parked);
    if (parked.job != nullptr) end_local_delivery(runtime, parked.job, rc);
  });
}

}  // namespace

extern "C" {

bool tavrin_v2_runtime_stage_finished(tavrin_v2_runtime_t* runtime, tavrin_v2_stage_t* stage,
                                      const tavrin_v2_job_ring_t& ring, tavrin::v2::port::Mutex* producer_lock) {
  if (runtime->stopping.load() == 0) return false;
  MutexLock lock(producer_lock);
  if (has_items(ring)) return false;
  tavrin_v2_stage_close(stage);
  return true;
}

void tavrin_v2_runtime_hand_over_to_processor(tavrin_v2_runtime_t* runtime, uint64_t depth, int producer_idle) {
  tavrin_v2_stage_t* stage = &runtime->processor_stage;
  // Only an item that arrives after idle, on both sides: a steady stream
  // keeps its stages on their own threads.
  if (!producer_idle || depth != 1 || !tavrin_v2_stage_try_claim(stage)) {
    tavrin_v2_ingress_signal_processor(runtime);
    return;
  }
  bool local = false;
  {
    tavrin::v2::InlineStep step(stage);
    local = process_next(runtime);
  }
  tavrin_v2_stage_release(stage,
                          [runtime] { return has_items(runtime->ingress_ring) || runtime->stopping.load() != 0; });
  if (local) deliver_next_inline(runtime);
}

int tavrin_v2_runtime_processor_main(tavrin_v2_runtime_t* runtime) {
  if (runtime == nullptr) return -1;
  tavrin_v2_stage_t* stage = &runtime->processor_stage;
  const tavrin_v2_job_ring_t& ring = runtime->ingress_ring;
  tavrin_v2_stage_open(stage);
  for (;;) {
    tavrin_v2_stage_claim(stage, [&] { return has_items(ring) || runtime->stopping.load() != 0; });
    make_parked(runtime, stage);
    while (has_items(ring)) {
      if (process_next(runtime)) deliver_next_inline(runtime);
    }
    if (tavrin_v2_runtime_stage_finished(runtime, stage, ring, &runtime->ingress_producer_lock)) {
      // Nothing more can be answered.
      tavrin_v2_local_requests_destroy(runtime->local_requests);
      runtime->local_requests = nullptr;
      return 0;
    }
    tavrin_v2_stage_release_own(stage);
  }
}

int tavrin_v2_runtime_local_main(tavrin_v2_runtime_t* runtime) {
  if (runtime == nullptr) return -1;
  tavrin_v2_stage_t* stage = &runtime->local_stage;
  const tavrin_v2_job_ring_t& ring = runtime->local_ring;
  tavrin_v2_stage_open(stage);
  for (;;) {
    tavrin_v2_stage_claim(stage, [&] { return has_items(ring) || runtime->stopping.load() != 0; });
    make_parked(runtime, stage);
    while (deliver_next(runtime)) {
    }
    if (tavrin_v2_runtime_stage_finished(runtime, stage, ring, &runtime->local_queue_lock)) return 0;
    tavrin_v2_stage_release_own(stage);
  }
}

}  // extern "C"
