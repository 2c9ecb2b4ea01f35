// The envelope pipeline inside one runtime: admission to the ingress, local
// and remote rings (with the overload policy of the remote ring), the
// processor that routes every envelope, and the local worker that hands
// envelopes for this host to its pipes.
#ifndef TAVRIN_V2_SRC_RUNTIME_PIPELINE_H
#define TAVRIN_V2_SRC_RUNTIME_PIPELINE_H

#include <stddef.h>
#include <stdint.h>

#include "tavrin_runtime_v2.h"
#include "v2/src/runtime/internal.h"

// Queue scopes and reject details of the queue_rejected event.
inline constexpr uint32_t kTavrinV2QueueScopeIngress = 1;
inline constexpr uint32_t kTavrinV2QueueScopeLocalDelivery = 2;
inline constexpr uint32_t kTavrinV2QueueScopeRemoteOutbound = 3;
inline constexpr uint32_t kTavrinV2QueueRejectFull = 1;
inline constexpr uint32_t kTavrinV2QueueRejectReplyReserve = 2;
// A request frame refused at the pipe: longer than the maximum (skipped), or
// of a length no frame can have (the pipe is given up).
inline constexpr uint32_t kTavrinV2QueueRejectFrameTooLarge = 3;
inline constexpr uint32_t kTavrinV2QueueRejectStreamLost = 4;

extern "C" {

// Puts one item into the ingress ring. 0: the ring owns the frame and the
// waiter reference; otherwise the caller keeps both. -1 for a null runtime
// or an item without frame or length, -7 when stopping, -6 when full.
tavrin_v2_status_t tavrin_v2_runtime_enqueue_owned_item(tavrin_v2_runtime_t* runtime,
                                                        const tavrin_v2_owned_item_t* item);

// Takes the head item of the ingress ring into *item; false when it is
// empty. Only the holder of the processor's token calls it. *left: the
// items still queued.
bool tavrin_v2_runtime_take_owned_item(tavrin_v2_runtime_t* runtime, tavrin_v2_owned_item_t* item, uint64_t* left);

// The same without waking the processor: the caller hands the item over
// with tavrin_v2_runtime_hand_over_to_processor. *depth: the ring's depth
// after the push.
tavrin_v2_status_t tavrin_v2_runtime_push_owned_item(tavrin_v2_runtime_t* runtime, const tavrin_v2_owned_item_t* item,
                                                     uint64_t* depth);

// After a push by one of the library's own threads: when the item found the
// processor idle with nothing queued (depth 1) and the producer had nothing
// else waiting (`producer_idle`), the producer runs the processor's step,
// and the local step after it, itself; otherwise it wakes the processor.
// Never for a host's call, which must not run the pipeline.
void tavrin_v2_runtime_hand_over_to_processor(tavrin_v2_runtime_t* runtime, uint64_t depth, int producer_idle);

// Puts one job into the local ring. 0: the ring owns the job. -1 for a null
// runtime or a job without frame or length, -3 when stopping, -6 when full.
tavrin_v2_status_t tavrin_v2_runtime_enqueue_local_job(tavrin_v2_runtime_t* runtime,
                                                       tavrin_v2_local_delivery_job_t* job);

// The same without waking the local worker; *depth as above.
tavrin_v2_status_t tavrin_v2_runtime_push_local_job(tavrin_v2_runtime_t* runtime, tavrin_v2_local_delivery_job_t* job,
                                                    uint64_t* depth);

// Admits one job to the remote ring under the effective overload policy
// (pruning, eviction, reply reserve, capacity). 0: the ring owns the job.
// -1 for a null runtime or a job without frame or length, -3 when
// stopping, -6 refused with *out_reject_detail (optional) 1 queue full or 2
// reply reserve; the caller keeps a refused job.
tavrin_v2_status_t tavrin_v2_runtime_enqueue_remote_job(tavrin_v2_runtime_t* runtime,
                                                        tavrin_v2_remote_outbound_job_t* job,
                                                        uint32_t* out_reject_detail);

// The same without waking the remote worker; *out_depth (optional): the
// ring's depth after the push. The caller hands the job over with
// tavrin_v2_runtime_hand_over_remote_job.
tavrin_v2_status_t tavrin_v2_runtime_push_remote_job(tavrin_v2_runtime_t* runtime,
                                                     tavrin_v2_remote_outbound_job_t* job,
                                                     uint32_t* out_reject_detail, uint64_t* out_depth);

// After a push by the processor step: when the job found the remote worker
// idle with nothing queued (depth 1), the routing thread takes it for the
// worker and, where the transport can send it at once on an idle pooled
// connection, writes its request; the worker then only reads the reply.
// Otherwise it wakes the worker, as after any push.
void tavrin_v2_runtime_hand_over_remote_job(tavrin_v2_runtime_t* runtime, uint64_t depth);

// A stage's thread, holding the token: true, with the token closed, once
// stopping is set and `ring` is empty under `producer_lock` (which
// producers push under after checking stopping), so nothing more can come.
bool tavrin_v2_runtime_stage_finished(tavrin_v2_runtime_t* runtime, tavrin_v2_stage_t* stage,
                                      const tavrin_v2_job_ring_t& ring, tavrin::v2::port::Mutex* producer_lock);

// Removes every queued remote job whose deadline is set and at or before
// `now_ns`, turning each into a deadletter (reason 13); returns how many.
// The caller holds the remote queue lock.
uint64_t tavrin_v2_runtime_prune_expired_remote_jobs_locked(tavrin_v2_runtime_t* runtime, uint64_t now_ns);

// Reads the fields `policy` declares over the defaults and validates them.
// 0 with the four values; -1 for a null output or an invalid policy. A null
// policy yields the defaults.
tavrin_v2_status_t tavrin_v2_runtime_extract_overload_policy_values(
    const tavrin_v2_overload_policy_t* policy, uint32_t default_ingress, uint32_t default_local,
    uint32_t default_remote, uint64_t default_reserve, uint32_t* out_ingress, uint32_t* out_local,
    uint32_t* out_remote, uint64_t* out_reserve);

// Records the queue_rejected event.
void tavrin_v2_runtime_note_queue_rejection(tavrin_v2_runtime_t* runtime, uint32_t scope, uint32_t detail);
// Counts a reply for an exchange that already expired and records its event.
void tavrin_v2_runtime_note_late_remote_reply_drop(tavrin_v2_runtime_t* runtime);

// Thread bodies; each returns 0 once stopping is set and its ring is empty.
int tavrin_v2_runtime_processor_main(tavrin_v2_runtime_t* runtime);
int tavrin_v2_runtime_local_main(tavrin_v2_runtime_t* runtime);

}  // extern "C"

// Remote worker and failover.

// Size of every detail buffer of the remote worker, terminator included.
inline constexpr size_t kTavrinV2RemoteDetailSize = 160;

// A deadletter another runtime answered with, as far as failover cares.
struct tavrin_v2_forwarded_deadletter_t {
  int32_t reason;
  uint32_t endpoint_attempt_count;
  char detail[kTavrinV2RemoteDetailSize];
};

// Results of tavrin_v2_remote_failover_classify_forwarded_deadletter.
inline constexpr int kTavrinV2ForwardedDeadletterFinal = 0;
inline constexpr int kTavrinV2ForwardedDeadletterRetryable = 1;
inline constexpr int kTavrinV2ForwardedDeadletterMalformed = 2;
inline constexpr int kTavrinV2ForwardedDeadletterNoMemory = 3;

extern "C" {

// Appends a copy of host:port unless an equal attempt is listed (0 either
// way). -1 for a null list or host, an empty host or port 0; -2 without
// memory, the list unchanged.
tavrin_v2_status_t tavrin_v2_remote_endpoint_attempt_list_record(tavrin_v2_remote_endpoint_attempt_list_t* list,
                                                                 const char* host, uint16_t port);
const tavrin_v2_endpoint_attempt_t* tavrin_v2_remote_endpoint_attempt_list_data(
    const tavrin_v2_remote_endpoint_attempt_list_t* list);
size_t tavrin_v2_remote_endpoint_attempt_list_count(const tavrin_v2_remote_endpoint_attempt_list_t* list);
// Frees every host and the array and zeroes the list.
void tavrin_v2_remote_endpoint_attempt_list_cleanup(tavrin_v2_remote_endpoint_attempt_list_t* list);

// Milliseconds left until `deadline_ns`, rounded up, capped at UINT32_MAX;
// 0 once it has passed.
uint32_t tavrin_v2_remote_failover_remaining_timeout_ms(uint64_t now_ns, uint64_t deadline_ns);
// 1 for a failure that certainly did not reach this endpoint's runtime.
int tavrin_v2_remote_failover_transport_failure_is_eligible(const tavrin_v2_transport_failure_t* failure);
// 1 for the reasons by which the other runtime never gave the envelope to a
// handler (4, 5, 8).
int tavrin_v2_remote_failover_forwarded_deadletter_reason_is_retryable(int32_t reason);
// Decodes a peer's deadletter: -1 for null or empty input, else the
// decoder's status.
tavrin_v2_status_t tavrin_v2_remote_failover_parse_forwarded_deadletter(const uint8_t* bytes, size_t length,
                                                                        tavrin_v2_forwarded_deadletter_t* out);
// kTavrinV2ForwardedDeadletter*; `out` holds the decoded fields for 0 and 1.
int tavrin_v2_remote_failover_classify_forwarded_deadletter(const uint8_t* bytes, size_t length,
                                                            tavrin_v2_forwarded_deadletter_t* out);
// Rewrites the deadletter in *bytes (heap) with a new attempt count,
// replacing *bytes and *length. -1 for null or empty input; 0 unchanged for
// count 0; on a rewrite failure the bytes stay and its status is returned.
tavrin_v2_status_t tavrin_v2_remote_failover_stamp_forwarded_deadletter_attempt_count(uint8_t** bytes,
                                                                                      size_t* length,
                                                                                      uint32_t count);
// Records the job's endpoint as tried and moves the job to another endpoint
// of its route under the same generation. 0, or a negative status with a
// text in `detail` (kTavrinV2RemoteDetailSize, optional).
tavrin_v2_status_t tavrin_v2_runtime_prepare_remote_failover_attempt(tavrin_v2_runtime_t* runtime,
                                                                     tavrin_v2_remote_outbound_job_t* job,
                                                                     char* detail);

// Remote worker thread body; returns 0 once stopping is set and the remote
// ring is empty.
int tavrin_v2_runtime_remote_main(tavrin_v2_runtime_t* runtime);

// Take the head job of the local or remote ring, or null when it is empty,
// and store the ring's depth gauge.
tavrin_v2_local_delivery_job_t* tavrin_v2_runtime_take_local_job(tavrin_v2_runtime_t* runtime);
tavrin_v2_remote_outbound_job_t* tavrin_v2_runtime_take_remote_job(tavrin_v2_runtime_t* runtime);

}  // extern "C"

#endif
