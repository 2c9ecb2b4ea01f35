// The runtime record: sizing rules, create and destroy.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "tavrin_runtime_v2.h"
#include "test_util.h"
#include "v2/src/host/alloc.h"
#include "v2/src/runtime/emit.h"
#include "v2/src/runtime/internal.h"
#include "v2/src/runtime/lifecycle.h"

namespace {

using tavrin_test::open_descriptors;

// Expected sizing for one requested queue capacity: the normalized capacity, the request reader's
// frame limit, the response lane's capacity and the slot count each of the three rings must get.
struct SizingCase {
  int32_t requested;
  int32_t capacity;
  uint64_t request_frame_limit;
  uint64_t lane_capacity;
  uint64_t ring_slots;
};

TEST(RuntimeSizing, FollowsTheCapacityTable) {
  // The rows expect zero or negative requests to take the default 4096, larger requests to clamp
  // to 65536, and others to round up to a power of two (3 to 4, 39 to 64, 300 to 512). Rings match
  // the capacity except for a request of 1, which gets 2 slots. Lanes hold 4 frames up to capacity
  // 32, 8 at 64 and 16 from 512.
  const SizingCase cases[] = {
      {0, 4096, 4u << 20, 16, 4096},      {-7, 4096, 4u << 20, 16, 4096}, {100000, 65536, 64u << 20, 16, 65536},
      {65536, 65536, 64u << 20, 16, 65536}, {3, 4, 1u << 20, 4, 4},        {1, 1, 1u << 20, 4, 2},
      {64, 64, 1u << 20, 8, 64},          {300, 512, 4u << 20, 16, 512},  {8192, 8192, 8u << 20, 16, 8192},
      {39, 64, 1u << 20, 8, 64},          {32, 32, 1u << 20, 4, 32},
  };
  for (const SizingCase& c : cases) {
    // Rows have no names, so the requested value tags any failure.
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(tavrin_v2_normalize_queue_capacity(c.requested), c.capacity);
    EXPECT_EQ(tavrin_v2_request_reader_max_frame_size(c.requested), c.request_frame_limit);
    EXPECT_EQ(tavrin_v2_host_outbound_queue_capacity(c.requested), c.lane_capacity);

    // The fields in order are the primary label, the secondary label, the flag and the requested
    // capacity.
    tavrin_v2_runtime_create_options_t options = {nullptr, nullptr, 0, c.requested};
    tavrin_v2_runtime_t* runtime = tavrin_v2_runtime_create(&options);
    ASSERT_NE(runtime, nullptr);
    // The created record must carry the same sizes the standalone functions return.
    EXPECT_EQ(runtime->queue_capacity, c.capacity);
    EXPECT_EQ(runtime->request_max_frame_size, c.request_frame_limit);
    // Each of the three rings is checked on its own, since each gets its own slot count.
    EXPECT_EQ(runtime->ingress_ring.capacity, c.ring_slots);
    EXPECT_EQ(runtime->local_ring.capacity, c.ring_slots);
    EXPECT_EQ(runtime->remote_ring.capacity, c.ring_slots);
    EXPECT_EQ(runtime->lanes[kLaneResponse].capacity, c.lane_capacity);
    tavrin_v2_runtime_destroy(runtime);
  }
  // Zero and negative timeouts take the 1000 ms default; a positive one is kept as given.
  EXPECT_EQ(tavrin_v2_normalize_local_timeout_ms(0), 1000u);
  EXPECT_EQ(tavrin_v2_normalize_local_timeout_ms(-5), 1000u);
  EXPECT_EQ(tavrin_v2_normalize_local_timeout_ms(250), 250u);
}

TEST(RuntimeCreate, CopiesLabelsAndFlag) {
  // A flag of 7 is expected back as 1, a null secondary label as an empty string, and a capacity
  // of 0 as the default.
  tavrin_v2_runtime_create_options_t options = {"edge", nullptr, 7, 0};
  tavrin_v2_runtime_t* runtime = tavrin_v2_runtime_create(&options);
  ASSERT_NE(runtime, nullptr);
  EXPECT_STREQ(runtime->label_primary, "edge");
  EXPECT_STREQ(runtime->label_secondary, "");
  EXPECT_EQ(runtime->label_flag, 1u);
  EXPECT_EQ(runtime->state, static_cast<uint32_t>(TAVRIN_V2_RUNTIME_CREATED));
  // The record's address must be a multiple of 64.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(runtime) % 64, 0u);
  for (unsigned i = 0; i < kTavrinV2RuntimeCounterCount; ++i) EXPECT_EQ(runtime->counters[i].value.load(), 0u);
  tavrin_v2_runtime_destroy(runtime);
}

TEST(RuntimeCreate, RefusesNullOptionsAndIgnoresNullDestroy) {
  // Null options make create return null, and destroying null must be harmless.
  EXPECT_EQ(tavrin_v2_runtime_create(nullptr), nullptr);
  tavrin_v2_runtime_destroy(nullptr);
}

// Every allocation of create can fail; each failure must leave nothing behind
// (ASan's leak check and the descriptor count see it).
TEST(RuntimeCreate, EveryFailedAllocationUndoesCreate) {
  TAVRIN_SKIP_WITHOUT_DESCRIPTOR_COUNT();
  // The count taken before any create lets a leaked pipe show up as a difference at the end.
  const int before = open_descriptors();
  tavrin_v2_runtime_create_options_t options = {"a", "b", 0, 64};
  size_t failures = 0;
  // Fails the first, then the second, then each later allocation in turn; 200 only bounds the
  // loop.
  for (uint64_t nth = 1; nth < 200; ++nth) {
    tavrin_v2_alloc_fail_nth(nth);
    tavrin_v2_runtime_t* runtime = tavrin_v2_runtime_create(&options);
    // Disarmed right after create, so destroy and the test's own code allocate normally.
    tavrin_v2_alloc_fail_nth(0);
    if (runtime != nullptr) {
      tavrin_v2_runtime_destroy(runtime);
      break;  // the nth allocation came after create finished
    }
    ++failures;
  }
  // More than five runs failing shows that create's later allocations were reached and undone too.
  EXPECT_GT(failures, 5u);
  EXPECT_EQ(open_descriptors(), before);
}

TEST(RuntimeDestroy, ExportedPipesAreClosedAndNothingLeaks) {
  TAVRIN_SKIP_WITHOUT_DESCRIPTOR_COUNT();
  const int before = open_descriptors();
  tavrin_v2_runtime_create_options_t options = {nullptr, nullptr, 0, 16};
  tavrin_v2_runtime_t* runtime = tavrin_v2_runtime_create(&options);
  ASSERT_NE(runtime, nullptr);
  tavrin_v2_host_handles_t handles = {};
  handles.struct_size = sizeof(handles);
  // Asking for the monitor and delivered-request pipes exports six descriptors rather than the
  // four exported without flags.
  handles.flags = TAVRIN_V2_HOST_HANDLES_FLAG_MONITOR | TAVRIN_V2_HOST_HANDLES_FLAG_DELIVERED_REQUEST_PIPE;
  ASSERT_EQ(tavrin_v2_transport_export_host_handles(&runtime->transport, &handles), 0);
  // Destroy runs before the host ends are closed, so an unchanged count shows destroy closed the
  // runtime's end of every exported pipe.
  tavrin_v2_runtime_destroy(runtime);
  for (int fd : {handles.request_write_fd, handles.response_read_fd, handles.deadletter_read_fd,
                 handles.control_write_fd, handles.monitor_read_fd, handles.delivered_request_read_fd}) {
    tavrin_test::close_fd(fd);
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(RuntimeEvents, RecordedEventsReachTheLogAndTheMonitor) {
  tavrin_v2_runtime_create_options_t options = {nullptr, nullptr, 0, 16};
  tavrin_v2_runtime_t* runtime = tavrin_v2_runtime_create(&options);
  ASSERT_NE(runtime, nullptr);
  tavrin_v2_host_handles_t handles = {};
  handles.struct_size = sizeof(handles);
  handles.flags = TAVRIN_V2_HOST_HANDLES_FLAG_MONITOR;
  ASSERT_EQ(tavrin_v2_transport_export_host_handles(&runtime->transport, &handles), 0);

  // Kind 5 with value 3 and a of 2, then kind 6 with zeros; the snapshot should hold both in
  // order.
  tavrin_v2_runtime_record_monitor_event(runtime, 5, 3, 2, 0);
  tavrin_v2_runtime_record_monitor_event(runtime, 6, 0, 0, 0);
  tavrin_v2_event_log_snapshot_t snapshot = {};
  ASSERT_EQ(tavrin_v2_runtime_get_event_log_snapshot(runtime, 0, 0, &snapshot), 0);
  ASSERT_EQ(snapshot.count, 2u);
  EXPECT_EQ(snapshot.events[0].kind, 5u);
  EXPECT_EQ(snapshot.events[0].value, 3u);
  EXPECT_EQ(snapshot.events[0].a, 2u);
  // change_sequence starts at 1 and rises by one per recorded event.
  EXPECT_EQ(snapshot.events[0].change_sequence, 1u);
  EXPECT_EQ(snapshot.events[1].change_sequence, 2u);
  tavrin_v2_runtime_free_event_log_snapshot(&snapshot);

  // Two events, one signal: the second finds the first unread and counts
  // as a signal not written.
  EXPECT_EQ(runtime->counters[kCounterMonitorSignalsWritten].value.load(), 1u);
  EXPECT_EQ(runtime->counters[kCounterMonitorSignalsNotWritten].value.load(), 1u);
  EXPECT_EQ(runtime->counters[kCounterMonitorSignalsNotWrittenSinceCreate].value.load(), 1u);
  uint64_t signals = 0;
  // One signal is pending, matching the one counted as written.
  EXPECT_EQ(tavrin_v2_monitor_consume(handles.monitor_read_fd, &signals), 0);
  EXPECT_EQ(signals, 1u);
  // A null runtime or a null output makes the snapshot call fail with -1.
  EXPECT_EQ(tavrin_v2_runtime_get_event_log_snapshot(nullptr, 0, 0, &snapshot), -1);
  EXPECT_EQ(tavrin_v2_runtime_get_event_log_snapshot(runtime, 0, 0, nullptr), -1);

  tavrin_v2_runtime_destroy(runtime);
  // The delivered-request pipe was not asked for, so five descriptors remain to close.
  for (int fd : {handles.request_write_fd, handles.response_read_fd, handles.deadletter_read_fd,
                 handles.control_write_fd, handles.monitor_read_fd}) {
    close(fd);
  }
}

}  // namespace

namespace {

// A host that reads nothing must not hold up destroy: a producer blocked on
// a full lane gives up once the runtime stops, at the latest when stop's
// bound has passed.
TEST(RuntimeDestroy, ProducerBlockedOnAFullLaneGivesUpWhenStopping) {
  tavrin_v2_runtime_create_options_t options = {nullptr, nullptr, 0, 1};  // lanes of 4 frames
  tavrin_v2_runtime_t* runtime = tavrin_v2_runtime_create(&options);
  ASSERT_NE(runtime, nullptr);
  tavrin_v2_host_handles_t handles = {};
  handles.struct_size = sizeof(handles);
  ASSERT_EQ(tavrin_v2_transport_export_host_handles(&runtime->transport, &handles), 0);

  // No writer thread runs, so large frames queue until the ring is full.
  auto frame = [] {
    // Each frame is 8192 bytes, all set to 1.
    void* data = tavrin_v2_frame_alloc(8192);
    memset(data, 1, 8192);
    return data;
  };
  tavrin_v2_outbound_lane_t& lane = runtime->lanes[kLaneResponse];
  // Nothing drains the lane, so every enqueue up to capacity succeeds and the lane ends full.
  for (uint64_t i = 0; i < lane.capacity; ++i) {
    ASSERT_EQ(tavrin_v2_runtime_enqueue_response_owned(runtime, frame(), 8192, kTavrinV2FrameOwnershipFrameBuffer), 0);
  }
  // Starts at 1, a value distinct from both success and the expected status, so a producer that
  // never stored a result is caught.
  std::atomic<int> result{1};
  std::thread producer([&] {
    result = tavrin_v2_runtime_enqueue_response_owned(runtime, frame(), 8192, kTavrinV2FrameOwnershipFrameBuffer);
  });
  // Whether the producer is already waiting or not, stopping must end it:
  // the pipe is empty (no writer runs), so only stop's bound ends the wait.
  tavrin_v2_runtime_bound_stop(runtime);
  // Stopping is set after stop's bound, so a producer that has not yet entered its wait sees it on
  // entry.
  runtime->stopping.store(1);
  // Wakes a producer that is already waiting so it rechecks stopping.
  tavrin_v2_outbound_lane_wake_producers(&lane);
  producer.join();
  // The refused frame is not queued, so the depth stays at capacity.
  EXPECT_EQ(result.load(), TAVRIN_V2_STATUS_BAD_STATE);
  EXPECT_EQ(lane.depth, lane.capacity);
  tavrin_v2_runtime_destroy(runtime);
  // No flags were set here, so only four descriptors were exported.
  for (int fd : {handles.request_write_fd, handles.response_read_fd, handles.deadletter_read_fd,
                 handles.control_write_fd}) {
    close(fd);
  }
}

}  // namespace
