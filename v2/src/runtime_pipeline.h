// The envelope pipeline inside one runtime: admission to the ingress, local
// and remote rings (with the overload policy of the remote ring), the
// processor that routes every envelope, and the local worker that hands
// envelopes for this host to its pipes.
#ifndef TAVRIN_V2_SRC_RUNTIME_PIPELINE_H
#define TAVRIN_V2_SRC_RUNTIME_PIPELINE_H

#include <stddef.h>
#include <stdint.h>

#include "tavrin_runtime_v2.h"
#include "v2/src/runtime_internal.h"

// Queue scopes and reject details of the queue_rejected event.
inline constexpr uint32_t kTavrinV2QueueScopeIngress = 1;
inline constexpr uint32_t kTavrinV2QueueScopeLocalDelivery = 2;
inline constexpr uint32_t kTavrinV2QueueScopeRemoteOutbound = 3;
inline constexpr uint32_t kTavrinV2QueueRejectFull = 1;
inline constexpr uint32_t kTavrinV2QueueRejectReplyReserve = 2;

extern "C" {

// Puts one item into the ingress ring. 0: the ring owns the frame and the
// waiter reference; otherwise the caller keeps both. -1 for a null runtime
// or an item without frame or length, -7 when stopping, -6 when full.
tavrin_v2_status_t tavrin_v2_runtime_enqueue_owned_item(tavrin_v2_runtime_t* runtime,
                                                        const tavrin_v2_owned_item_t* item);

// Puts one job into the local ring. 0: the ring owns the job. -1 for a null
// runtime or a job without frame or length, -3 when stopping, -6 when full.
tavrin_v2_status_t tavrin_v2_runtime_enqueue_local_job(tavrin_v2_runtime_t* runtime,
                                                       tavrin_v2_local_delivery_job_t* job);

// Admits one job to the remote ring under the effective overload policy
// (pruning, eviction, reply reserve, capacity). 0: the ring owns the job.
// -1 for a null runtime or a job without frame or length, -3 when
// stopping, -6 refused with *out_reject_detail (optional) 1 queue full or 2
// reply reserve; the caller keeps a refused job.
tavrin_v2_status_t tavrin_v2_runtime_enqueue_remote_job(tavrin_v2_runtime_t* runtime,
                                                        tavrin_v2_remote_outbound_job_t* job,
                                                        uint32_t* out_reject_detail);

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

#endif
