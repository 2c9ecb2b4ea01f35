// The one deadletter emission step and the two lane handoffs through which
// the runtime's threads reach the host.
#ifndef TAVRIN_V2_SRC_RUNTIME_EMIT_H
#define TAVRIN_V2_SRC_RUNTIME_EMIT_H

#include "v2/src/wire/deadletter.h"
#include "v2/src/runtime/internal.h"

extern "C" {

// Counts, builds and delivers one deadletter for an envelope the runtime
// holds: to the envelope's reply waiter when it came from a peer runtime
// (the caller has taken the waiter out of the registry), else to the
// deadletter lane. A deadletter that cannot be built is dropped.
void tavrin_v2_emit_deadletter_with_endpoint_attempt_count(
    tavrin_v2_runtime_t* runtime, const void* envelope, size_t length, int32_t reason, const char* detail,
    uint64_t generation, const char* host, uint16_t port, uint32_t attempt_count,
    const tavrin_v2_transport_failure_t* failure, tavrin_v2_remote_reply_waiter_t* waiter);

// Hand one frame to the response lane (ownership as recorded) or one heap
// deadletter to the deadletter lane. The lane takes the data in every case.
tavrin_v2_status_t tavrin_v2_runtime_enqueue_response_owned(tavrin_v2_runtime_t* runtime, void* data,
                                                            size_t length, uint32_t ownership);
tavrin_v2_status_t tavrin_v2_runtime_enqueue_deadletter_owned(tavrin_v2_runtime_t* runtime, void* data,
                                                              size_t length);
// Returned by tavrin_v2_runtime_hand_to_lane when a step run inline parked
// the frame (and the job) for the stage's thread.
inline constexpr tavrin_v2_status_t kTavrinV2HandoffParked = 1;

// Hands one frame to a lane. Outside an inline step it may wait for room;
// inside one it parks the frame, with `job` (optional) that the stage's
// thread finishes once the frame is handed over. With a job the frame is
// the job's own: a closed lane gives it back to `job->frame`.
tavrin_v2_status_t tavrin_v2_runtime_hand_to_lane(tavrin_v2_runtime_t* runtime, unsigned lane, void* data,
                                                  size_t length, uint32_t ownership,
                                                  tavrin_v2_local_delivery_job_t* job);

// The handoff a step run inline parked, made by the stage's thread.
tavrin_v2_status_t tavrin_v2_runtime_hand_parked(tavrin_v2_runtime_t* runtime, const tavrin_v2_parked_handoff_t& parked);

// What the host has taken from the lanes' pipes together (a lane's
// `host_progress`): the bytes written less those still in a pipe where the
// platform can tell, else the bytes written.
uint64_t tavrin_v2_runtime_host_progress(void* runtime);

// Any lane; a parked frame counts as handed over.
tavrin_v2_status_t tavrin_v2_runtime_enqueue_lane_owned(tavrin_v2_runtime_t* runtime, unsigned lane, void* data,
                                                        size_t length, uint32_t ownership);

}  // extern "C"

namespace tavrin::v2 {

// Test hook: a stage's thread calls it before it makes a parked handoff.
void set_parked_handoff_hook(void (*hook)(void* argument), void* argument);

}  // namespace tavrin::v2

#endif
