// Start, stop and direct submission, and the threads that read the host's
// request and control pipes and write its outbound pipes.
#ifndef TAVRIN_V2_SRC_RUNTIME_LIFECYCLE_H
#define TAVRIN_V2_SRC_RUNTIME_LIFECYCLE_H

#include <stddef.h>
#include <stdint.h>

#include "tavrin_runtime_v2.h"
#include "v2/src/runtime/internal.h"

// Monitor event kinds of the lifecycle.
inline constexpr uint32_t kTavrinV2EventStarted = 1;
inline constexpr uint32_t kTavrinV2EventStopped = 2;
// Frames an outbound lane dropped: value the lane (1 delivered-request, 2
// response, 3 deadletter), a the frames since the last such event, b the
// lane's count since start.
inline constexpr uint32_t kTavrinV2EventLaneFramesDropped = 18;

// Maximum control frame read from the control pipe.
inline constexpr size_t kTavrinV2ControlMaxFrameSize = 1048576;
// Longest sleep of the pipe readers between looks at the stopping flag.
inline constexpr uint32_t kTavrinV2PipeIdleWaitMs = 250;

extern "C" {

// Thread bodies; each returns 0.
int tavrin_v2_runtime_ingress_main(tavrin_v2_runtime_t* runtime);
int tavrin_v2_runtime_control_main(tavrin_v2_runtime_t* runtime);
int tavrin_v2_runtime_delivered_request_outbound_main(tavrin_v2_runtime_t* runtime);
int tavrin_v2_runtime_response_outbound_main(tavrin_v2_runtime_t* runtime);
int tavrin_v2_runtime_deadletter_outbound_main(tavrin_v2_runtime_t* runtime);

// Wakes every thread that may sleep so it sees the stopping flag: the pipe
// readers, the three workers and producers waiting for room in a lane.
void tavrin_v2_runtime_wake_all_threads(tavrin_v2_runtime_t* runtime);
// Join what was started and clear the started flags; never with the runtime
// lock held. Pipeline: ingress, control, processor, local, remote. Writers:
// delivered-request, deadletter, response (their lanes closed first).
void tavrin_v2_runtime_join_pipeline_threads(tavrin_v2_runtime_t* runtime);
void tavrin_v2_runtime_join_writer_threads(tavrin_v2_runtime_t* runtime);
// Once the pipeline threads are joined: lets each running writer write what
// its lane holds while the host reads, then closes the three lanes.
void tavrin_v2_runtime_finish_lanes(tavrin_v2_runtime_t* runtime);
// Sets the time after which stop or destroy waits for the host no more
// (kTavrinV2StopBoundNs from now), unless one is set already.
void tavrin_v2_runtime_bound_stop(tavrin_v2_runtime_t* runtime);
// Records lane_frames_dropped for each lane that dropped frames since the
// last report; once the writers are joined.
void tavrin_v2_runtime_report_lane_drops(tavrin_v2_runtime_t* runtime);

// Monotonic nanoseconds: 0, -1 for a null output, -5 when the clock fails.
tavrin_v2_status_t tavrin_v2_runtime_clock_monotonic_now_ns(uint64_t* out);
uint64_t tavrin_v2_runtime_monotonic_deadline_after_ms(uint64_t now_ns, uint32_t ms);
// A copy in a new host frame buffer: -1 for null or empty input, -2 without
// a buffer.
tavrin_v2_status_t tavrin_v2_runtime_dup_bytes(const void* src, size_t length, void** out);
// A heap copy of `text`; NULL for a null text or no memory.
char* tavrin_v2_runtime_dup_optional_cstr(const char* text);

}  // extern "C"

#endif
