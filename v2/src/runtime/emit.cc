#include "v2/src/runtime/emit.h"

#include "v2/src/host/alloc.h"

namespace {

using tavrin::v2::count;
using tavrin::v2::counter;

struct LaneCounters {
  tavrin_v2_runtime_counter_t depth, high_water, waits, direct;
};

constexpr LaneCounters kLaneCounters[kLaneCount] = {
    {kCounterDeliveredLaneDepth, kCounterDeliveredLaneHighWater, kCounterDeliveredLaneWaits,
     kCounterDeliveredLaneDirectWrites},
    {kCounterResponseLaneDepth, kCounterResponseLaneHighWater, kCounterResponseLaneWaits,
     kCounterResponseLaneDirectWrites},
    {kCounterDeadletterLaneDepth, kCounterDeadletterLaneHighWater, kCounterDeadletterLaneWaits,
     kCounterDeadletterLaneDirectWrites},
};

int lane_fd(tavrin_v2_runtime_t* runtime, unsigned lane) {
  switch (lane) {
    case kLaneDeliveredRequest:
      return tavrin_v2_transport_delivered_request_write_fd(&runtime->transport);
    case kLaneResponse:
      return tavrin_v2_transport_response_write_fd(&runtime->transport);
    default:
      return tavrin_v2_transport_deadletter_write_fd(&runtime->transport);
  }
}

void release_data(void* data, uint32_t ownership) {
  tavrin_v2_outbound_frame_t frame{data, 1, ownership};
  tavrin_v2_outbound_frame_release_owned(&frame);
}

std::atomic<void (*)(void*)> g_parked_hook{nullptr};
std::atomic<void*> g_parked_hook_argument{nullptr};

// The host fell behind: tell it through the monitor, without an event. The
// lane calls it when it counts the full ring, before the producer waits.
void signal_lane_wait(void* context) {
  auto* runtime = static_cast<tavrin_v2_runtime_t*>(context);
  count(runtime, kCounterChangeSequence);
  int rung = 0;
  tavrin_v2_status_t ring = tavrin_v2_transport_ring_monitor(&runtime->transport, &rung);
  if (ring != TAVRIN_V2_STATUS_BAD_STATE) {
    count(runtime, rung ? kCounterMonitorSignalsWritten : kCounterMonitorSignalsNotWritten);
    count(runtime, rung ? kCounterMonitorSignalsWrittenSinceCreate : kCounterMonitorSignalsNotWrittenSinceCreate);
  }
}

tavrin_v2_status_t hand_to_lane(tavrin_v2_runtime_t* runtime, unsigned lane, void* data, size_t length,
                                uint32_t ownership, tavrin_v2_local_delivery_job_t* job, bool wait_counted) {
  if (runtime == nullptr || lane >= kLaneCount) {
    release_data(data, ownership);
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  const LaneCounters& c = kLaneCounters[lane];
  tavrin_v2_outbound_frame_t frame{data, length, ownership};
  // A local delivery's frame that a closed lane refuses goes back to its job,
  // which deadletters it.
  const unsigned keep = job != nullptr ? kTavrinV2LaneKeepRefused : 0;
  const tavrin_v2_outbound_wait_notice_t notice{signal_lane_wait, runtime};
  const auto hand = [&](unsigned wait) {
    int blocked = 0;
    const tavrin_v2_status_t rc =
        tavrin_v2_outbound_lane_hand(&runtime->lanes[lane], lane_fd(runtime, lane), &frame,
                                     &counter(runtime, c.depth), &counter(runtime, c.high_water),
                                     &counter(runtime, c.waits), &counter(runtime, c.direct), &blocked,
                                     wait | keep | (wait_counted ? kTavrinV2LaneWaitCounted : 0), &notice);
    // Counted once and signalled once, by whichever path found the lane full.
    if (blocked) wait_counted = true;
    return rc;
  };
  tavrin_v2_status_t rc = TAVRIN_V2_STATUS_WOULD_BLOCK;
  tavrin_v2_stage_t* stage = tavrin_v2_stage_running_inline();
  // A step run inline never waits for the host: behind anything already
  // parked, or when the lane is full, the frame waits for the stage's thread.
  if (stage == nullptr || stage->has_parked.load() == 0) {
    rc = hand(stage == nullptr ? kTavrinV2LaneWaitForRoom : 0);
  }
  if (rc == TAVRIN_V2_STATUS_WOULD_BLOCK) {
    if (tavrin_v2_stage_park(stage, {lane, data, length, ownership, job, wait_counted ? 1u : 0u})) {
      return kTavrinV2HandoffParked;
    }
    // No memory to park it: wait here after all.
    rc = hand(kTavrinV2LaneWaitForRoom);
  }
  if (rc == TAVRIN_V2_STATUS_BAD_STATE && frame.data != nullptr) job->frame = frame.data;
  // Refused before the lane took it (no pipe any more, empty frame): released
  // here, and the host never gets it.
  if (rc == TAVRIN_V2_STATUS_INVALID_ARG) tavrin_v2_outbound_lane_drop(&runtime->lanes[lane], &frame);
  return rc;
}

}  // namespace

extern "C" {

uint64_t tavrin_v2_runtime_host_progress(void* context) {
  auto* runtime = static_cast<tavrin_v2_runtime_t*>(context);
  uint64_t taken = 0;
  for (unsigned lane = 0; lane < kLaneCount; ++lane) {
    taken += runtime->lanes[lane].moved.load(std::memory_order_relaxed);
    uint64_t unread = 0;
    if (tavrin::v2::port::PipeUnreadBytes(lane_fd(runtime, lane), &unread)) taken -= unread;
  }
  return taken;
}

tavrin_v2_status_t tavrin_v2_runtime_hand_to_lane(tavrin_v2_runtime_t* runtime, unsigned lane, void* data,
                                                  size_t length, uint32_t ownership,
                                                  tavrin_v2_local_delivery_job_t* job) {
  return hand_to_lane(runtime, lane, data, length, ownership, job, false);
}

tavrin_v2_status_t tavrin_v2_runtime_hand_parked(tavrin_v2_runtime_t* runtime, const tavrin_v2_parked_handoff_t& parked) {
  if (auto hook = g_parked_hook.load()) hook(g_parked_hook_argument.load());
  return hand_to_lane(runtime, parked.lane, parked.data, parked.length, parked.ownership, parked.job,
                      parked.wait_counted != 0);
}

tavrin_v2_status_t tavrin_v2_runtime_enqueue_lane_owned(tavrin_v2_runtime_t* runtime, unsigned lane, void* data,
                                                        size_t length, uint32_t ownership) {
  const tavrin_v2_status_t rc = tavrin_v2_runtime_hand_to_lane(runtime, lane, data, length, ownership, nullptr);
  return rc == kTavrinV2HandoffParked ? TAVRIN_V2_STATUS_OK : rc;
}

tavrin_v2_status_t tavrin_v2_runtime_enqueue_response_owned(tavrin_v2_runtime_t* runtime, void* data,
                                                            size_t length, uint32_t ownership) {
  return tavrin_v2_runtime_enqueue_lane_owned(runtime, kLaneResponse, data, length, ownership);
}

tavrin_v2_status_t tavrin_v2_runtime_enqueue_deadletter_owned(tavrin_v2_runtime_t* runtime, void* data,
                                                              size_t length) {
  return tavrin_v2_runtime_enqueue_lane_owned(runtime, kLaneDeadletter, data, length, kTavrinV2FrameOwnershipHeap);
}

void tavrin_v2_emit_deadletter_with_endpoint_attempt_count(
    tavrin_v2_runtime_t* runtime, const void* envelope, size_t length, int32_t reason, const char* detail,
    uint64_t generation, const char* host, uint16_t port, uint32_t attempt_count,
    const tavrin_v2_transport_failure_t* failure, tavrin_v2_remote_reply_waiter_t* waiter) {
  if (runtime == nullptr) return;
  switch (reason) {
    case 2:
      count(runtime, kCounterRouteMisses);
      break;
    case 6:
      count(runtime, kCounterDeliveryFailedDeadletters);
      break;
    case 7:
      count(runtime, kCounterRemoteTransportFailures);
      tavrin_v2_runtime_record_monitor_event(runtime, 11, 0, 0, attempt_count);
      break;
    case 11:
      count(runtime, kCounterRemoteReplyTimeouts);
      tavrin_v2_runtime_record_monitor_event(runtime, 9, 0, 0, attempt_count);
      break;
    default:
      break;
  }
  uint8_t* bytes = nullptr;
  size_t bytes_len = 0;
  const int32_t attempts = attempt_count > INT32_MAX ? -1 : static_cast<int32_t>(attempt_count);
  if (tavrin_v2_build_deadletter_frame_with_transport_failure(static_cast<const uint8_t*>(envelope), length, reason,
                                                              detail, generation, host, port, attempts, failure,
                                                              &bytes, &bytes_len) != TAVRIN_V2_STATUS_OK) {
    return;
  }
  // Counted once it exists; the deadletter lane takes it back if the host
  // never gets it.
  count(runtime, kCounterDeadlettersEmitted);
  if (waiter != nullptr) {
    tavrin_v2_remote_reply_waiter_complete(waiter, kTavrinV2ReplyKindDeadletter, reason, bytes, bytes_len, detail);
    return;
  }
  tavrin_v2_runtime_enqueue_deadletter_owned(runtime, bytes, bytes_len);
}

}  // extern "C"

namespace tavrin::v2 {

void set_parked_handoff_hook(void (*hook)(void* argument), void* argument) {
  g_parked_hook_argument.store(argument);
  g_parked_hook.store(hook);
}

}  // namespace tavrin::v2
