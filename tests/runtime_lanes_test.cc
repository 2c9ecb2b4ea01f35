// The runtime's outbound lanes seen from the host: a lane found full is
// reported once, on whichever path found it, while the producer still waits
// for the host; stop gives a reading host
// everything even when the library's own writer is late, counts and reports
// every frame it drops, and is bounded.
#include "loopback_harness.h"

#include "v2/src/host/outbound_lane.h"
#include "v2/src/runtime/emit.h"
#include "v2/src/runtime/lifecycle.h"
#include "v2/src/runtime/pipeline.h"

namespace {

using namespace tavrin_loopback;
using tavrin_test::free_port;
using tavrin_test::kDeadlineMs;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kEventLaneFramesDropped = 18;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

uint64_t lane_depth(tavrin_v2_outbound_lane_t* lane) {
  tavrin::v2::port::MutexLock lock(&lane->mu);
  return lane->depth;
}

uint64_t dropped_in_all_lanes(const tavrin_v2_runtime_stats_ex_t& s) {
  return s.delivered_request_lane_dropped + s.response_lane_dropped + s.deadletter_lane_dropped;
}

// Every lane_frames_dropped event of the runtime, as frames by lane (1 to 3).
std::map<uint32_t, uint64_t> reported_drops(Node& node) {
  std::map<uint32_t, uint64_t> out;
  for (const tavrin_v2_monitor_event_t& e : node.Events(kEventLaneFramesDropped)) out[e.value] += e.a;
  return out;
}

// --- a full lane found by a step run inline ------------------------------------

// A runtime whose host asked for the monitor and the delivered-request pipe
// and reads neither. Requests come as the ingress thread brings them after
// an idle pipe: the test's thread pushes each one and runs its steps itself.
class QuietHost {
 public:
  explicit QuietHost(int32_t queue_capacity = 64) {
    const tavrin_v2_runtime_create_options_t options = {nullptr, nullptr, 0, queue_capacity};
    rt_ = tavrin_v2_runtime_create(&options);
    if (rt_ == nullptr) return;
    handles_.struct_size = sizeof(handles_);
    handles_.flags = TAVRIN_V2_HOST_HANDLES_FLAG_MONITOR | TAVRIN_V2_HOST_HANDLES_FLAG_DELIVERED_REQUEST_PIPE;
    if (tavrin_v2_runtime_get_host_handles(rt_, &handles_) != 0) return;
    for (uint64_t generation = 1; generation <= 20 && !ready_; ++generation) {
      const uint16_t port = free_port();
      ready_ = apply_routes(rt_, generation, {{"here", kSingleOwner, {{port, TAVRIN_V2_ENDPOINT_FLAG_LOCAL}}}}) == 0 &&
               tavrin_v2_runtime_start(rt_) == 0;
    }
  }
  ~QuietHost() {
    if (rt_ == nullptr) return;
    std::thread drain([fd = handles_.delivered_request_read_fd] {
      char chunk[65536];
      while (tavrin_test::wait_readable(fd) && tavrin_test::read_some(fd, chunk, sizeof(chunk)) > 0) {
      }
    });
    tavrin_v2_runtime_stop(rt_);
    tavrin_v2_runtime_destroy(rt_);
    drain.join();
    for (int fd : {handles_.request_write_fd, handles_.response_read_fd, handles_.deadletter_read_fd,
                   handles_.control_write_fd, handles_.monitor_read_fd, handles_.delivered_request_read_fd}) {
      if (fd >= 0) tavrin_test::close_fd(fd);
    }
  }

  bool ready() const { return ready_; }
  tavrin_v2_runtime_t* rt() { return rt_; }
  tavrin_v2_outbound_lane_t* delivered_lane() { return &rt_->lanes[kLaneDeliveredRequest]; }
  int delivered_fd() const { return handles_.delivered_request_read_fd; }
  int monitor_fd() const { return handles_.monitor_read_fd; }
  int response_fd() const { return handles_.response_read_fd; }
  int deadletter_fd() const { return handles_.deadletter_read_fd; }
  uint64_t Counter(tavrin_v2_runtime_counter_t which) { return tavrin::v2::counter(rt_, which).load(); }

  // Monitor signals waiting since the last look.
  uint64_t Signals() {
    uint64_t count = 0;
    return tavrin_v2_monitor_consume(handles_.monitor_read_fd, &count) == 0 ? count : 0;
  }

  // One request the way the ingress thread takes it after an idle pipe; the
  // processor's and the local worker's steps run on this thread.
  bool Bring(const std::string& envelope) {
    tavrin_v2_owned_item_t item = {};
    if (tavrin_v2_runtime_dup_bytes(envelope.data(), envelope.size(), &item.frame) != 0) return false;
    item.length = envelope.size();
    uint64_t depth = 0;
    if (tavrin_v2_runtime_push_owned_item(rt_, &item, &depth) != 0) {
      tavrin_v2_frame_release(item.frame);
      return false;
    }
    tavrin_v2_runtime_hand_over_to_processor(rt_, depth, 1);
    return true;
  }

  // The delivered-request writer sleeps with nothing to write, or writes a
  // batch (which, with nobody reading, it never finishes).
  bool WriterSettled() {
    tavrin_v2_outbound_lane_t* lane = delivered_lane();
    return eventually([&] {
      tavrin::v2::port::MutexLock lock(&lane->mu);
      return lane->draining == 1 || (lane->depth == 0 && lane->resume.data == nullptr && lane->writer_waiting == 1);
    });
  }

 private:
  tavrin_v2_runtime_t* rt_ = nullptr;
  tavrin_v2_host_handles_t handles_ = {};
  bool ready_ = false;
};

// What the stage's thread finds when it makes the parked handoff.
struct ParkedRetry {
  QuietHost* host;
  bool make_room;  // the host reads before the thread retries
  std::atomic<int> calls{0};
};

void before_parked_handoff(void* argument) {
  auto* retry = static_cast<ParkedRetry*>(argument);
  retry->calls.fetch_add(1);
  if (!retry->make_room) return;
  // The host reads until the lane's writer has taken frames out of the ring.
  tavrin_v2_outbound_lane_t* lane = retry->host->delivered_lane();
  char chunk[4096];
  const auto deadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
  while (lane_depth(lane) >= lane->capacity && Clock::now() < deadline) {
    if (tavrin_test::wait_readable(retry->host->delivered_fd(), 20)) {
      (void)tavrin_test::read_some(retry->host->delivered_fd(), chunk, sizeof(chunk));
    }
  }
}

// Requests of 16 KiB fill the pipe and then the ring; the next one's steps,
// run by the thread that brought it, meet the full ring and park the frame
// for the local worker. Whether the host makes room before the worker hands the
// frame over or not, the full lane is counted once and signalled.
TEST(FullLaneFoundInline, IsCountedAndSignalledOnce) {
  TAVRIN_SKIP_ON_WINDOWS("every frame is queued there and writes into a full pipe block, so no step meets the "
                         "ring full in the same order");
  for (const bool make_room : {true, false}) {
    SCOPED_TRACE(make_room ? "the host makes room before the retry" : "the retry waits for room");
    // Filling can race with the writer taking its batch, so that a step
    // meets the ring full early and parks; such a round proves nothing and
    // is made again with a fresh runtime.
    bool measured = false;
    for (int attempt = 0; attempt < 20 && !measured; ++attempt) {
      QuietHost host;
      ASSERT_TRUE(host.ready());
      ParkedRetry retry{&host, make_room};
      const std::string payload(16 * 1024, 'x');

      int sent = 0;
      bool clean = true;
      const uint64_t capacity = host.delivered_lane()->capacity;
      while (sent < 64 && clean) {
        std::string id = "r";
        id += std::to_string(sent);
        ASSERT_TRUE(host.Bring(request(id, "here", 5000, "host-a", &payload)));
        ++sent;
        ASSERT_TRUE(host.WriterSettled()) << "request " << sent;
        clean = host.Counter(kCounterDeliveredLaneWaits) == 0 && host.rt()->local_stage.has_parked.load() == 0;
        if (lane_depth(host.delivered_lane()) == capacity) break;
      }
      if (!clean || lane_depth(host.delivered_lane()) != capacity) continue;
      measured = true;
      tavrin::v2::set_parked_handoff_hook(before_parked_handoff, &retry);
      (void)host.Signals();
      const uint64_t sequence = host.Counter(kCounterChangeSequence);
      const uint64_t written = host.Counter(kCounterMonitorSignalsWritten);

      ASSERT_TRUE(host.Bring(request("full", "here", 5000, "host-a", &payload)));
      // Usually the step runs on this thread and parks the frame; when the
      // local worker happens to be awake it meets the full lane itself and
      // waits. Either way the wait must be counted once.
      ASSERT_TRUE(eventually([&] {
        return retry.calls.load() == 1 || host.Counter(kCounterDeliveredLaneWaits) != 0;
      })) << "no step met the full lane";
      if (!make_room || retry.calls.load() == 0) {
        // The waiting handoff needs room; the host reads now.
        char chunk[65536];
        ASSERT_TRUE(eventually([&] {
          if (tavrin_test::is_readable_now(host.delivered_fd())) {
            (void)tavrin_test::read_some(host.delivered_fd(), chunk, sizeof(chunk));
          }
          return host.rt()->local_stage.has_parked.load() == 0 && host.Counter(kCounterLocalQueueDepth) == 0 &&
                 lane_depth(host.delivered_lane()) < capacity;
        }));
      }
      ASSERT_TRUE(eventually([&] { return host.rt()->local_stage.has_parked.load() == 0; }));
      EXPECT_EQ(host.Counter(kCounterDeliveredLaneWaits), 1u);
      EXPECT_EQ(host.Counter(kCounterChangeSequence), sequence + 1);
      EXPECT_EQ(host.Signals(), 1u);
      EXPECT_EQ(host.Counter(kCounterMonitorSignalsWritten), written + 1);
      tavrin::v2::set_parked_handoff_hook(nullptr, nullptr);
    }
    EXPECT_TRUE(measured) << "no round filled the ring without a step meeting it full early";
  }
}

// --- a lane wait is reported when it begins ----------------------------------

tavrin_v2_runtime_stats_t stats_of(tavrin_v2_runtime_t* rt) {
  tavrin_v2_runtime_stats_t s = {};
  s.struct_size = sizeof(s);
  EXPECT_EQ(tavrin_v2_runtime_get_stats(rt, &s), 0);
  return s;
}

uint64_t change_sequence(tavrin_v2_runtime_t* rt) {
  tavrin_v2_monitor_snapshot_t snapshot = {};
  EXPECT_EQ(tavrin_v2_runtime_get_monitor_snapshot(rt, &snapshot), 0);
  const uint64_t sequence = snapshot.change_sequence;
  tavrin_v2_runtime_free_monitor_snapshot(&snapshot);
  return sequence;
}

// What fills one lane: envelopes the host submits that end in that lane.
struct LaneCase {
  const char* name;
  unsigned lane;
  // The envelope of the i-th submission, and the id of what the host reads
  // from the lane's pipe for it.
  std::string (*envelope)(const std::string& id, const std::string& payload);
  std::string (*id_in_pipe)(const std::string& frame);
};

void PrintTo(const LaneCase& c, std::ostream* os) { *os << c.name; }

std::string envelope_id(const std::string& frame) {
  transport::Envelope e;
  return e.ParseFromString(frame) ? e.message_id() : std::string();
}

// Requests for this host, handed over by the local step; answers nobody
// waits for and requests with no route, handed over by the processor.
const LaneCase kLaneCases[] = {
    {"DeliveredRequests", kLaneDeliveredRequest,
     [](const std::string& id, const std::string& payload) { return request(id, "here", 30000, "host-a", &payload); },
     envelope_id},
    {"Responses", kLaneResponse,
     [](const std::string& id, const std::string& payload) {
       transport::Envelope e;
       e.set_message_id(id);
       e.set_correlation_id(id);
       e.set_source("host-b");
       e.set_target("host-a");
       e.set_kind(transport::MESSAGE_KIND_RESPONSE);
       e.set_payload(payload);
       return e.SerializeAsString();
     },
     envelope_id},
    {"Deadletters", kLaneDeadletter,
     [](const std::string& id, const std::string& payload) {
       return request(id, "nowhere", 30000, "host-a", &payload);
     },
     [](const std::string& frame) {
       transport::Deadletter d;
       return d.ParseFromString(frame) ? d.original_envelope().message_id() : std::string();
     }},
};

struct LaneFigures {
  uint64_t capacity, depth, waits;
};

LaneFigures lane_figures(const tavrin_v2_runtime_stats_t& s, unsigned lane) {
  switch (lane) {
    case kLaneDeliveredRequest:
      return {s.delivered_request_lane_capacity, s.delivered_request_lane_depth, s.delivered_request_lane_waits};
    case kLaneResponse:
      return {s.response_lane_capacity, s.response_lane_depth, s.response_lane_waits};
    default:
      return {s.deadletter_lane_capacity, s.deadletter_lane_depth, s.deadletter_lane_waits};
  }
}

class LaneWait : public ::testing::TestWithParam<LaneCase> {};

// Batches one lane's writer has taken.
struct BatchesTaken {
  tavrin_v2_outbound_lane_t* lane = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  int taken = 0;
};

void count_batch(tavrin_v2_outbound_lane_t* lane, void* argument) {
  auto* b = static_cast<BatchesTaken*>(argument);
  if (lane != b->lane) return;
  std::lock_guard<std::mutex> lock(b->mu);
  ++b->taken;
  b->cv.notify_all();
}

// A host that reads nothing while a burst of submissions for one lane comes
// in. The lane's writer has taken a first frame larger than the pipe and
// writes it for as long as the host does not read, so the burst fills the
// lane and the thread handing over the next frame waits for room. The host
// must learn of it while that thread waits, from the monitor, the lane's
// waits and the change sequence, and not only once it reads again. Then it
// reads, and everything arrives, in order.
TEST_P(LaneWait, IsReportedWhenItBeginsNotOnceTheHostReads) {
  const LaneCase& c = GetParam();
  QuietHost host(256);
  ASSERT_TRUE(host.ready());
  const int fd = c.lane == kLaneDeliveredRequest ? host.delivered_fd()
                 : c.lane == kLaneResponse       ? host.response_fd()
                                                 : host.deadletter_fd();
  const auto id_of = [](int i) {
    std::string id = "w";
    id += std::to_string(i);
    return id;
  };
  const std::string first = c.envelope("first", std::string(512 * 1024, 'f'));
  const std::string payload(4096, 'x');
  constexpr int kBurst = 120;
  std::vector<std::string> burst;
  for (int i = 0; i < kBurst; ++i) burst.push_back(c.envelope(id_of(i), payload));

  BatchesTaken batches;
  batches.lane = &host.rt()->lanes[c.lane];
  tavrin::v2::set_outbound_writer_hook(count_batch, &batches);
  struct Unhook {
    ~Unhook() { tavrin::v2::set_outbound_writer_hook(nullptr, nullptr); }
  } unhook;
  (void)host.Signals();  // the start's own event
  ASSERT_EQ(tavrin_v2_runtime_submit_envelope(host.rt(), first.data(), first.size()), 0);
  {
    std::unique_lock<std::mutex> lock(batches.mu);
    ASSERT_TRUE(batches.cv.wait_for(lock, std::chrono::milliseconds(kDeadlineMs), [&] { return batches.taken > 0; }));
  }
  const uint64_t sequence = change_sequence(host.rt());
  for (const std::string& e : burst) ASSERT_EQ(tavrin_v2_runtime_submit_envelope(host.rt(), e.data(), e.size()), 0);

  ASSERT_TRUE(tavrin_test::wait_readable(host.monitor_fd())) << "the full lane was never reported";
  const tavrin_v2_runtime_stats_t s = stats_of(host.rt());
  const LaneFigures lane = lane_figures(s, c.lane);
  // Reported while the producer waits: the lane is full, nothing was read,
  // and submissions still queue behind it.
  EXPECT_EQ(lane.depth, lane.capacity);
  EXPECT_GT(s.ingress_depth + s.local_queue_depth, 0u);
  EXPECT_EQ(lane.waits, 1u);
  EXPECT_EQ(change_sequence(host.rt()), sequence + 1);
  EXPECT_EQ(host.Signals(), 1u);

  tavrin_v2_frame_reader_t* reader = tavrin_v2_frame_reader_create(fd, 0);
  ASSERT_NE(reader, nullptr);
  int next = -1;  // the first frame, then the burst
  while (next < kBurst) {
    void* frame = nullptr;
    size_t length = 0;
    const tavrin_v2_status_t rc = tavrin_v2_frame_read_try(reader, &frame, &length);
    if (rc == TAVRIN_V2_STATUS_WOULD_BLOCK) {
      if (!tavrin_test::wait_readable(fd)) break;
      continue;
    }
    if (rc != TAVRIN_V2_STATUS_OK) break;
    const std::string bytes(static_cast<const char*>(frame), length);
    tavrin_v2_frame_release(frame);
    ASSERT_EQ(c.id_in_pipe(bytes), next < 0 ? std::string("first") : id_of(next)) << "out of order";
    ++next;
  }
  tavrin_v2_frame_reader_destroy(reader);
  EXPECT_EQ(next, kBurst);
}

INSTANTIATE_TEST_SUITE_P(Lanes, LaneWait, ::testing::ValuesIn(kLaneCases),
                         [](const ::testing::TestParamInfo<LaneCase>& info) { return std::string(info.param.name); });

// --- stop's flush ------------------------------------------------------------

// Holds one lane's writer before each batch while `hold` is set.
struct WriterHold {
  tavrin_v2_outbound_lane_t* lane = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int held = 0;
};

void hold_writer(tavrin_v2_outbound_lane_t* lane, void* argument) {
  auto* h = static_cast<WriterHold*>(argument);
  if (lane != h->lane) return;
  std::unique_lock<std::mutex> lock(h->mu);
  if (!h->hold) return;
  ++h->held;
  h->cv.notify_all();
  h->cv.wait(lock, [&] { return !h->hold; });
}

// Local requests while the delivered-request writer is held: the local
// worker waits for room in the full lane, and stop begins. The host reads
// every pipe throughout, but there is nothing for it to read until the
// writer goes on, 2 s into stop (twice the time the host is given to take
// bytes it has). A late writer is not a host that stopped
// reading: everything accepted reaches the host and nothing is dropped.
TEST(StopFlush, AReadingHostLosesNothingWhileTheLibrarysWriterIsLate) {
  AnswerPlan plan;
  plan.answer = false;
  plan.read_pace_us = 2000;  // slow enough that the pipe fills and the writer has work
  Node node(0, 64);
  ASSERT_TRUE(node.Ready());
  node.Serve(plan);
  ASSERT_NE(node.StartOwning("here"), 0);
  WriterHold h;
  h.lane = &node.rt()->lanes[kLaneDeliveredRequest];
  h.hold = true;
  tavrin::v2::set_outbound_writer_hook(hold_writer, &h);

  // Above the direct-write limit, so that frames queue behind the writer.
  const std::string payload(5000, 'p');
  std::vector<std::string> accepted;
  for (int i = 0; i < 300; ++i) {
    const std::string id = "late-" + std::to_string(i);
    if (node.Submit(request(id, i % 3 == 2 ? "nowhere" : "here", 5000, "host-a", &payload)) == 0) {
      accepted.push_back(id);
    }
  }
  {
    std::unique_lock<std::mutex> lock(h.mu);
    ASSERT_TRUE(h.cv.wait_for(lock, std::chrono::milliseconds(kDeadlineMs), [&] { return h.held > 0; }));
  }
  ASSERT_TRUE(eventually([&] { return lane_depth(h.lane) == h.lane->capacity; }));

  // The writer's delay: it goes on 2 s after stop began.
  std::thread release([&] {
    (void)eventually([&] { return node.rt()->stopping.load() != 0; });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::lock_guard<std::mutex> lock(h.mu);
    h.hold = false;
    h.cv.notify_all();
  });
  const Clock::time_point stop_start = Clock::now();
  ASSERT_EQ(node.Stop(), 0);
  const double stop_seconds = seconds_since(stop_start);
  release.join();
  tavrin::v2::set_outbound_writer_hook(nullptr, nullptr);
  node.host().Join();

  const HostSide::Tally got = node.host().Counts();
  const tavrin_v2_runtime_stats_ex_t s = node.StatsEx();
  size_t without_outcome = 0;
  for (const std::string& id : accepted) without_outcome += got.by_id.count(id) == 0 ? 1 : 0;
  std::cout << "[figures] accepted " << accepted.size() << ", without outcome " << without_outcome << ", dropped "
            << dropped_in_all_lanes(s) << ", stop " << stop_seconds << " s\n";
  expect_each_once(got, accepted);
  EXPECT_EQ(dropped_in_all_lanes(s), 0u);
  EXPECT_TRUE(reported_drops(node).empty());
  EXPECT_EQ(s.base.deadletters_emitted, got.deadletters);
}

// A host that reads nothing while stop runs, and reads what is left once it
// returned. Deliveries, responses and deadletters all back up; stop drops
// what the host would not take, and the counters and events say so:
// accepted = delivered + answered + deadlettered + dropped.
TEST(StopFlush, WhatAHostThatStoppedReadingLosesIsCountedAndReported) {
  Node node(0, 64);
  ASSERT_TRUE(node.Ready());
  ASSERT_NE(node.StartOwning("here"), 0);

  const std::string payload(2000, 'p');
  std::vector<std::string> accepted;
  // Until a lane is full and the ingress ring too: the pipeline has backed
  // up to the host's pipes.
  tavrin_v2_runtime_t* rt = node.rt();
  const auto backed_up = [&] {
    bool lane_full = false;
    for (auto& lane : rt->lanes) lane_full = lane_full || lane_depth(&lane) == lane.capacity;
    return lane_full && rt->ingress_ring.tail.load() - rt->ingress_ring.head.load() == rt->ingress_ring.capacity;
  };
  const auto deadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
  for (int i = 0; !backed_up() && Clock::now() < deadline; ++i) {
    const std::string id = "quiet-" + std::to_string(i);
    std::string bytes;
    switch (i % 3) {
      case 0:
        bytes = request(id, "here", 5000, "host-a", &payload);
        break;
      case 1:
        bytes = request(id, "nowhere", 5000, "host-a", &payload);
        break;
      default: {
        // An answer to a request this host made elsewhere: no exchange here
        // waits for it, so it is the host's.
        transport::Envelope asked;
        asked.ParseFromString(request(id, "elsewhere", 5000, "host-a", &payload));
        bytes = response_to(asked, "elsewhere");
      }
    }
    if (node.Submit(bytes) == 0) {
      accepted.push_back(id);
    } else {
      tavrin_test::pause_between_looks();  // refused: the ring has room again once the processor takes
    }
  }
  ASSERT_TRUE(backed_up());

  const Clock::time_point stop_start = Clock::now();
  ASSERT_EQ(node.Stop(), 0);
  const double stop_seconds = seconds_since(stop_start);
  HostSide host(node.handles(), nullptr);
  host.Join();

  const HostSide::Tally got = host.Counts();
  const tavrin_v2_runtime_stats_ex_t s = node.StatsEx();
  const uint64_t dropped = dropped_in_all_lanes(s);
  std::cout << "[figures] accepted " << accepted.size() << ": " << got.deliveries << " delivered, " << got.responses
            << " answered, " << got.deadletters << " deadlettered, " << dropped << " dropped ("
            << s.delivered_request_lane_dropped << "/" << s.response_lane_dropped << "/" << s.deadletter_lane_dropped
            << "); stop " << stop_seconds << " s\n";
  // A write the close cut short leaves the host a torn last frame on that
  // pipe, counted as dropped (Windows' blocking pipe writes show it).
  EXPECT_LE(got.undecodable, 3u);
  EXPECT_GT(dropped, 0u) << "the host took everything: no backlog to drop";
  EXPECT_EQ(got.deliveries + got.responses + got.deadletters + dropped, accepted.size());
  EXPECT_EQ(s.base.deadletters_emitted, got.deadletters);
  std::map<uint32_t, uint64_t> reported = reported_drops(node);
  EXPECT_EQ(reported[1], s.delivered_request_lane_dropped);
  EXPECT_EQ(reported[2], s.response_lane_dropped);
  EXPECT_EQ(reported[3], s.deadletter_lane_dropped);
  // The drop events come before stopped.
  const auto events = node.Events(kEventLaneFramesDropped);
  ASSERT_FALSE(events.empty());
  EXPECT_LT(events.back().log_sequence, node.Events(2).at(0).log_sequence);
}

// Reads a pipe raw: `trickle` bytes every `pause` until told to hurry, then
// everything until end of file. Counts the whole frames it saw.
class RawReader {
 public:
  // `trickle` 0: in a hurry from the start.
  RawReader(int fd, size_t trickle, std::chrono::milliseconds pause)
      : hurry_(trickle == 0), thread_([this, fd, trickle, pause] {
          std::vector<char> chunk(65536);
          while (tavrin_test::wait_readable(fd)) {
            const bool slow = !hurry_.load();
            const long n = tavrin_test::read_some(fd, chunk.data(), slow ? trickle : chunk.size());
            if (n <= 0) break;
            raw_.append(chunk.data(), static_cast<size_t>(n));
            if (slow) {
              std::unique_lock<std::mutex> lock(mu_);
              cv_.wait_for(lock, pause, [&] { return hurry_.load(); });
            }
          }
        }) {}
  ~RawReader() { Join(); }
  void Hurry() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      hurry_.store(true);
    }
    cv_.notify_all();
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Whole frames in what was read; a torn last one is not counted.
  size_t Frames() const {
    size_t frames = 0, at = 0;
    while (raw_.size() - at >= 8) {
      uint64_t length = 0;
      memcpy(&length, raw_.data() + at, 8);
      if (raw_.size() - at - 8 < length) break;
      at += 8 + length;
      ++frames;
    }
    return frames;
  }

 private:
  std::string raw_;
  std::atomic<bool> hurry_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};

// A host that reads 64 bytes every half second from a full delivered-request
// pipe makes progress forever; stop ends at its bound (5 s) all the same,
// and what it dropped is counted.
TEST(StopFlush, ASlowButSteadyHostCannotHoldStopPastItsBound) {
  Node node(0, 64);
  ASSERT_TRUE(node.Ready());
  ASSERT_NE(node.StartOwning("here"), 0);
  const tavrin_v2_host_handles_t& h = node.handles();
  RawReader delivered(h.delivered_request_read_fd, 64, std::chrono::milliseconds(500));
  RawReader responses(h.response_read_fd, 0, std::chrono::milliseconds(0));
  RawReader deadletters(h.deadletter_read_fd, 0, std::chrono::milliseconds(0));

  const std::string payload(8000, 'p');
  size_t accepted = 0;
  for (int i = 0; i < 400; ++i) {
    if (node.Submit(request("slow-" + std::to_string(i), "here", 5000, "host-a", &payload)) == 0) ++accepted;
  }
  tavrin_v2_outbound_lane_t* lane = &node.rt()->lanes[kLaneDeliveredRequest];
  ASSERT_TRUE(eventually([&] { return lane_depth(lane) == lane->capacity; }));

  const Clock::time_point stop_start = Clock::now();
  ASSERT_EQ(node.Stop(), 0);
  const double stop_seconds = seconds_since(stop_start);
  delivered.Hurry();
  for (RawReader* r : {&delivered, &responses, &deadletters}) r->Join();

  const tavrin_v2_runtime_stats_ex_t s = node.StatsEx();
  std::cout << "[figures] stop " << stop_seconds << " s; accepted " << accepted << ", delivered "
            << delivered.Frames() << ", deadlettered " << deadletters.Frames() << ", dropped "
            << dropped_in_all_lanes(s) << "\n";
  EXPECT_LT(stop_seconds, 15.0) << "three times the bound";
  EXPECT_GT(s.delivered_request_lane_dropped, 0u);
  EXPECT_EQ(delivered.Frames() + responses.Frames() + deadletters.Frames() + dropped_in_all_lanes(s), accepted);
}

}  // namespace
