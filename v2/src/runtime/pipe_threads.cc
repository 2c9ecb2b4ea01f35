// The threads at the runtime's pipes: the ingress and control readers and
// the three outbound writers.
#include <stdint.h>

#include "v2/src/host/alloc.h"
#include "v2/src/wire/deadletter.h"
#include "v2/src/runtime/control.h"
#include "v2/src/runtime/emit.h"
#include "v2/src/runtime/info.h"
#include "v2/src/runtime/lifecycle.h"
#include "v2/src/runtime/pipeline.h"

namespace {

using tavrin::v2::count;
using tavrin::v2::counter;
using tavrin::v2::port::MutexLock;

constexpr int32_t kReasonQueueRejected = 4;
constexpr int32_t kReasonRuntimeStopped = 8;
constexpr int32_t kReasonInvalidEnvelope = 9;

// What a pipe's reading thread does after the reader refused a frame.
enum class AfterRefusal { read_on, give_up };

uint64_t active_generation(tavrin_v2_runtime_t* runtime) {
  MutexLock lock(&runtime->lock);
  return runtime->active_generation;
}

// A request frame the ingress ring would not take becomes a deadletter so
// the host learns of it; one that cannot be built is dropped.
void deadletter_unqueued_frame(tavrin_v2_runtime_t* runtime, const void* frame, size_t length, int32_t reason,
                               const char* text, uint64_t generation) {
  uint8_t* deadletter = nullptr;
  size_t deadletter_length = 0;
  if (tavrin_v2_build_deadletter_frame_with_transport_failure(static_cast<const uint8_t*>(frame), length, reason,
                                                              text, generation, nullptr, 0, 0, nullptr, &deadletter,
                                                              &deadletter_length) == TAVRIN_V2_STATUS_OK) {
    count(runtime, kCounterDeadlettersEmitted);
    tavrin_v2_runtime_enqueue_deadletter_owned(runtime, deadletter, deadletter_length);
  }
}

// `after_idle`: the pipe had been empty before this frame, so the ingress
// thread has time to route it itself.
void take_request_frame(tavrin_v2_runtime_t* runtime, void* frame, size_t length, bool after_idle) {
  const uint64_t generation = active_generation(runtime);
  tavrin_v2_status_t rc = TAVRIN_V2_STATUS_CLOSED;
  if (runtime->stopping.load() == 0) {
    tavrin_v2_owned_item_t item = {};
    item.frame = frame;
    item.length = length;
    uint64_t depth = 0;
    rc = tavrin_v2_runtime_push_owned_item(runtime, &item, &depth);
    if (rc == TAVRIN_V2_STATUS_OK) {
      tavrin_v2_runtime_hand_over_to_processor(runtime, depth, after_idle ? 1 : 0);
      return;
    }
  }
  // Stop may also win the race after the check above; the ring then says so.
  if (rc == TAVRIN_V2_STATUS_CLOSED) {
    deadletter_unqueued_frame(runtime, frame, length, kReasonRuntimeStopped, "runtime stopped before enqueue",
                              generation);
    tavrin_v2_frame_release(frame);
    return;
  }
  count(runtime, kCounterQueueRejections);
  tavrin_v2_runtime_note_queue_rejection(runtime, kTavrinV2QueueScopeIngress, kTavrinV2QueueRejectFull);
  deadletter_unqueued_frame(runtime, frame, length, kReasonQueueRejected, "ingress queue rejected envelope",
                            generation);
  tavrin_v2_frame_release(frame);
}

// A request frame longer than the maximum: the reader skips it, and the
// host learns of it through a deadletter without an envelope. A length no
// frame can have means the pipe no longer carries frames: the runtime gives
// it up and closes it, so the host's next write fails instead of vanishing.
AfterRefusal refuse_request_frame(tavrin_v2_runtime_t* runtime, uint64_t declared) {
  count(runtime, kCounterQueueRejections);
  if (declared > kTavrinV2MaxSkippedFrame) {
    // Closed before it is reported: once the host sees the event, its next
    // write fails.
    tavrin_v2_transport_close_request_read(&runtime->transport);
    tavrin_v2_runtime_note_queue_rejection(runtime, kTavrinV2QueueScopeIngress, kTavrinV2QueueRejectStreamLost);
    tavrin_v2_runtime_log_error("request pipe lost: impossible frame length", __FILE__, __LINE__);
    return AfterRefusal::give_up;
  }
  tavrin_v2_runtime_note_queue_rejection(runtime, kTavrinV2QueueScopeIngress, kTavrinV2QueueRejectFrameTooLarge);
  deadletter_unqueued_frame(runtime, nullptr, 0, kReasonInvalidEnvelope, "host frame larger than the maximum",
                            active_generation(runtime));
  return AfterRefusal::read_on;
}

// The same for the control pipe, where refusals are control rejections: -5
// for a skipped frame, -7 for a lost pipe.
AfterRefusal refuse_control_frame(tavrin_v2_runtime_t* runtime, uint64_t declared) {
  if (declared > kTavrinV2MaxSkippedFrame) {
    tavrin_v2_transport_close_control_read(&runtime->transport);
    tavrin_v2_runtime_note_control_rejection(runtime, TAVRIN_V2_STATUS_CLOSED);
    tavrin_v2_runtime_log_error("control pipe lost: impossible frame length", __FILE__, __LINE__);
    return AfterRefusal::give_up;
  }
  tavrin_v2_runtime_note_control_rejection(runtime, TAVRIN_V2_STATUS_IO);
  return AfterRefusal::read_on;
}

// Reads frames from one pipe until end of file, a waiter error, stop or a
// lost pipe, sleeping in the waiter while the pipe is empty. A torn frame
// has already been dropped by the reader, so the loop just goes on.
template <typename OnFrame, typename OnRefused>
void read_pipe_until_stopped(tavrin_v2_runtime_t* runtime, tavrin_v2_frame_reader_t* reader,
                             tavrin_v2_waiter_t* waiter, OnFrame on_frame, OnRefused on_refused) {
  bool after_idle = true;
  while (runtime->stopping.load() == 0) {
    void* frame = nullptr;
    size_t length = 0;
    const tavrin_v2_status_t rc = tavrin_v2_frame_read_try(reader, &frame, &length);
    if (rc == TAVRIN_V2_STATUS_WOULD_BLOCK) {
      after_idle = true;
      if (tavrin_v2_waiter_idle(waiter, kTavrinV2PipeIdleWaitMs) == TAVRIN_V2_WAIT_ERROR) return;
    } else if (rc == TAVRIN_V2_STATUS_CLOSED) {
      return;
    } else if (rc == TAVRIN_V2_STATUS_OK) {
      tavrin_v2_waiter_reset_idle(waiter);
      on_frame(frame, length, after_idle);
      after_idle = false;
    } else if (const uint64_t declared = tavrin_v2_frame_reader_take_refused_length(reader); declared != 0) {
      if (on_refused(declared) == AfterRefusal::give_up) return;
    }
  }
}

int drain_lane(tavrin_v2_runtime_t* runtime, unsigned lane, int fd, tavrin_v2_runtime_counter_t depth,
               tavrin_v2_runtime_counter_t high_water) {
  tavrin_v2_runtime_drain_outbound_lane(&runtime->lanes[lane], fd, &counter(runtime, depth),
                                        &counter(runtime, high_water));
  return 0;
}

}  // namespace

extern "C" {

int tavrin_v2_runtime_ingress_main(tavrin_v2_runtime_t* runtime) {
  read_pipe_until_stopped(
      runtime, runtime->request_reader, &runtime->request_waiter,
      [runtime](void* frame, size_t length, bool after_idle) { take_request_frame(runtime, frame, length, after_idle); },
      [runtime](uint64_t declared) { return refuse_request_frame(runtime, declared); });
  // The processor may be asleep with the last items or the stopping flag.
  tavrin_v2_ingress_signal_processor(runtime);
  return 0;
}

int tavrin_v2_runtime_control_main(tavrin_v2_runtime_t* runtime) {
  read_pipe_until_stopped(runtime, runtime->control_reader, &runtime->control_waiter,
                          [runtime](void* frame, size_t length, bool) {
                            // The applier counts and records its own refusals.
                            (void)tavrin_v2_runtime_handle_control_frame(runtime, frame, length);
                          },
                          [runtime](uint64_t declared) { return refuse_control_frame(runtime, declared); });
  return 0;
}

int tavrin_v2_runtime_delivered_request_outbound_main(tavrin_v2_runtime_t* runtime) {
  return drain_lane(runtime, kLaneDeliveredRequest, tavrin_v2_transport_delivered_request_write_fd(&runtime->transport),
                    kCounterDeliveredLaneDepth, kCounterDeliveredLaneHighWater);
}

int tavrin_v2_runtime_response_outbound_main(tavrin_v2_runtime_t* runtime) {
  return drain_lane(runtime, kLaneResponse, tavrin_v2_transport_response_write_fd(&runtime->transport),
                    kCounterResponseLaneDepth, kCounterResponseLaneHighWater);
}

int tavrin_v2_runtime_deadletter_outbound_main(tavrin_v2_runtime_t* runtime) {
  return drain_lane(runtime, kLaneDeadletter, tavrin_v2_transport_deadletter_write_fd(&runtime->transport),
                    kCounterDeadletterLaneDepth, kCounterDeadletterLaneHighWater);
}

}  // extern "C"
