// Order and completeness across the ways an envelope moves between the
// runtime's threads: a producing library thread that finds the processor or
// the local worker idle runs that step itself, never waits for a host pipe
// while doing so, and leaves a full lane to the stage's own thread. Covers
// when a step runs inline, a full lane met by an inline step, and a host that
// stops reading its pipes mid-stream and resumes while several producers
// (the request pipe, direct submission, a peer runtime) keep sending.
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "loopback_harness.h"
#include "v2/src/host/frame.h"
#include "v2/src/runtime/pipeline.h"

namespace {

namespace transport = tavrin::v2::transport;
using tavrin_loopback::eventually;
using tavrin_loopback::kSingleOwner;
using tavrin_loopback::Node;
using tavrin_test::kDeadlineMs;

std::string envelope(const std::string& id, bool response, const std::string& payload, bool one_way = false) {
  transport::Envelope e;
  e.set_message_id(id);
  e.set_correlation_id(id);
  e.set_source("host");
  e.set_target(response ? "client" : "svc");
  e.set_kind(response ? transport::MESSAGE_KIND_RESPONSE : transport::MESSAGE_KIND_REQUEST);
  e.set_one_way(one_way);
  e.set_timeout_ms(kDeadlineMs);
  e.set_payload(payload);
  return e.SerializeAsString();
}


// A producer that queues while another thread holds a stage's token, and so
// fails to claim it, leaves its item to whoever lets go. The holder looked
// for work before that push; giving the token back must still wake the
// stage's thread, which the producer's own signal found with the token held.
TEST(StageToken, WorkQueuedWhileTheTokenIsHeldWakesTheThreadWhenItIsGivenBack) {
  tavrin::v2::port::Mutex mu;
  tavrin::v2::port::CondVar cv(&mu);
  tavrin_v2_stage_t stage(&mu, &cv);
  tavrin_v2_stage_open(&stage);
  std::atomic<int> queued{0};
  const auto has_work = [&] { return queued.load() > 0; };
  // The holder: a producer running the stage's one step inline.
  ASSERT_TRUE(tavrin_v2_stage_try_claim(&stage));
  std::atomic<bool> took{false};
  std::thread thread([&] {
    tavrin_v2_stage_claim(&stage, has_work);
    took.store(true);
    tavrin_v2_stage_release_own(&stage);
  });
  // Another producer queues, cannot claim, and signals the thread.
  queued.store(1);
  EXPECT_FALSE(tavrin_v2_stage_try_claim(&stage));
  tavrin_v2_stage_signal(&stage);
  uint32_t token_when_asked = kTavrinV2StageHeld;
  tavrin_v2_stage_release(&stage, [&] {
    token_when_asked = stage.token.load();
    return has_work();
  });
  EXPECT_EQ(token_when_asked, kTavrinV2StageFree) << "work looked for before the token was given back";
  EXPECT_TRUE(eventually([&] { return took.load(); })) << "the item was left with its stage asleep";
  if (!took.load()) tavrin_v2_stage_signal(&stage);  // let the thread end
  thread.join();
}


// A runtime whose pipeline threads the test plays: the stages' tokens are
// open as if their threads ran, and the test's thread is the producer.
class InlineStep : public ::testing::Test {
 protected:
  void SetUp() override {
    const tavrin_v2_runtime_create_options_t options = {nullptr, nullptr, 0, 16};
    rt_ = tavrin_v2_runtime_create(&options);
    ASSERT_NE(rt_, nullptr);
    handles_.struct_size = sizeof(handles_);
    handles_.flags = TAVRIN_V2_HOST_HANDLES_FLAG_DELIVERED_REQUEST_PIPE;
    ASSERT_EQ(tavrin_v2_transport_export_host_handles(&rt_->transport, &handles_), 0);
    static char host[] = "127.0.0.1";
    static char target[] = "svc";
    tavrin_v2_control_endpoint_t endpoint = {host, 0, 1, TAVRIN_V2_ENDPOINT_FLAG_LOCAL};
    tavrin_v2_control_route_t route = {target, kSingleOwner, nullptr, 0, &endpoint, 1};
    ASSERT_TRUE(tavrin_test::install_snapshot(rt_, {3, &route, 1}));
    tavrin_v2_stage_open(&rt_->processor_stage);
    tavrin_v2_stage_open(&rt_->local_stage);
  }

  void TearDown() override {
    if (rt_ == nullptr) return;
    rt_->stopping.store(1);
    tavrin_test::wake(&rt_->local_wake_mu, &rt_->local_wake);
    if (local_.joinable()) local_.join();
    tavrin_test::destroy_runtime(rt_, &writers_, handles_);
  }

  // Pushes a request as a library thread would and hands it over.
  void Produce(const std::string& id, bool producer_idle, size_t payload = 16) {
    const std::string bytes = envelope(id, false, std::string(payload, 'p'));
    void* frame = tavrin_v2_frame_alloc(bytes.size());
    ASSERT_NE(frame, nullptr);
    memcpy(frame, bytes.data(), bytes.size());
    const tavrin_v2_owned_item_t item = {frame, bytes.size(), 0, nullptr};
    uint64_t depth = 0;
    ASSERT_EQ(tavrin_v2_runtime_push_owned_item(rt_, &item, &depth), 0);
    tavrin_v2_runtime_hand_over_to_processor(rt_, depth, producer_idle ? 1 : 0);
  }

  uint64_t Queued() const { return rt_->ingress_ring.tail.load() - rt_->ingress_ring.head.load(); }

  // The ids of the next n deliveries on the delivered-request pipe.
  std::vector<std::string> Delivered(size_t n) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < n; ++i) {
      std::optional<std::string> frame = tavrin_test::read_frame(handles_.delivered_request_read_fd);
      if (!frame.has_value()) break;
      transport::Envelope e;
      EXPECT_TRUE(e.ParseFromString(*frame));
      ids.push_back(e.message_id());
    }
    return ids;
  }

  tavrin_v2_runtime_t* rt_ = nullptr;
  tavrin_v2_host_handles_t handles_ = {};
  std::vector<std::thread> writers_;
  std::thread local_;
};

// Which hand-overs the producer runs itself: only an item that found the
// processor idle with nothing queued, from a producer with nothing waiting.
TEST_F(InlineStep, RunsOnlyWhenTheStageIsIdleAndNothingIsQueued) {
  struct Case {
    const char* name;
    bool producer_idle;
    bool queued_before;      // an item already waits in the ring
    uint32_t token;          // the processor's token at the hand-over
    bool runs_inline;
  };
  const Case cases[] = {
      {"idle on both sides", true, false, kTavrinV2StageFree, true},
      {"producer has a backlog", false, false, kTavrinV2StageFree, false},
      {"items already queued", true, true, kTavrinV2StageFree, false},
      {"processor busy", true, false, kTavrinV2StageHeld, false},
      {"processor not running", true, false, kTavrinV2StageClosed, false},
  };
  writers_ = tavrin_test::start_lane_writers(rt_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.queued_before) {
      // As a host's direct submission queues: without a hand-over.
      const std::string bytes = envelope(std::string(c.name) + "-first", false, "x");
      void* frame = tavrin_v2_frame_alloc(bytes.size());
      ASSERT_NE(frame, nullptr);
      memcpy(frame, bytes.data(), bytes.size());
      const tavrin_v2_owned_item_t first = {frame, bytes.size(), 0, nullptr};
      ASSERT_EQ(tavrin_v2_runtime_enqueue_owned_item(rt_, &first), 0);
      ASSERT_EQ(Queued(), 1u);
    }
    rt_->processor_stage.token.store(c.token);
    Produce(c.name, c.producer_idle);
    rt_->processor_stage.token.store(kTavrinV2StageFree);
    if (c.runs_inline) {
      EXPECT_EQ(Queued(), 0u);
      EXPECT_EQ(Delivered(1), std::vector<std::string>{c.name});
      EXPECT_EQ(rt_->local_stage.token.load(), kTavrinV2StageFree);
    } else {
      EXPECT_EQ(Queued(), c.queued_before ? 2u : 1u);
      EXPECT_FALSE(tavrin_test::is_readable_now(handles_.delivered_request_read_fd));
      // Take back what was left for the processor's thread.
      auto* items = static_cast<tavrin_v2_owned_item_t*>(rt_->ingress_ring.slots);
      for (; Queued() != 0; rt_->ingress_ring.head.fetch_add(1)) {
        tavrin_v2_owned_item_t& slot = items[rt_->ingress_ring.head.load() & rt_->ingress_ring.mask];
        tavrin_v2_frame_release(slot.frame);
        slot = tavrin_v2_owned_item_t{};
      }
    }
  }
  // The ingress gauges read as if the processor's thread had taken each item.
  EXPECT_EQ(tavrin::v2::counter(rt_, kCounterIngressHighWater).load(), 2u);
  EXPECT_EQ(tavrin::v2::counter(rt_, kCounterLocalQueueHighWater).load(), 1u);
  EXPECT_EQ(tavrin::v2::counter(rt_, kCounterLocalQueueDepth).load(), 0u);
}

// An inline step never waits for the host: once the delivered-request lane
// is full it parks the delivery, the next item is left in the local ring,
// and the local worker hands both over in order once the host reads again.
TEST_F(InlineStep, FullLaneIsLeftToTheLocalWorkerInOrder) {
  constexpr size_t kPayload = 8192;  // a few of these fill a pipe
  std::vector<std::string> sent;
  // Nobody reads the pipe and no writer drains the lane: fill both.
  while (tavrin::v2::counter(rt_, kCounterDeliveredLaneDepth).load() < rt_->lanes[kLaneDeliveredRequest].capacity) {
    ASSERT_LT(sent.size(), 64u) << "the lane never filled";
    sent.push_back("fill-" + std::to_string(sent.size()));
    Produce(sent.back(), true, kPayload);
    ASSERT_EQ(rt_->local_stage.has_parked.load(), 0u);
  }
  // The lane is full: this one is parked instead of waiting...
  sent.push_back("parked");
  Produce(sent.back(), true, kPayload);
  EXPECT_EQ(rt_->local_stage.has_parked.load(), 1u);
  EXPECT_EQ(rt_->local_stage.parked_count, 1u);
  // ... and the next one stays queued behind it for the local worker.
  sent.push_back("behind");
  Produce(sent.back(), true, kPayload);
  EXPECT_EQ(rt_->local_ring.tail.load() - rt_->local_ring.head.load(), 1u);
  // The step that found the lane full counted the wait; the worker that
  // takes the parked frame over does not count it again.
  EXPECT_EQ(tavrin::v2::counter(rt_, kCounterDeliveredLaneWaits).load(), 1u);

  writers_ = tavrin_test::start_lane_writers(rt_);
  local_ = std::thread([this] { EXPECT_EQ(tavrin_v2_runtime_local_main(rt_), 0); });
  EXPECT_EQ(Delivered(sent.size()), sent);
  ASSERT_TRUE(eventually([&] { return rt_->local_stage.has_parked.load() == 0; }));
  EXPECT_EQ(rt_->local_stage.parked_count, 0u);
  // The gauges read as if the worker had done it all.
  EXPECT_EQ(tavrin::v2::counter(rt_, kCounterDeliveredLaneHighWater).load(),
            rt_->lanes[kLaneDeliveredRequest].capacity);
  EXPECT_EQ(tavrin::v2::counter(rt_, kCounterLocalQueueHighWater).load(), 1u);
  EXPECT_EQ(tavrin::v2::counter(rt_, kCounterDeadlettersEmitted).load(), 0u);
  EXPECT_EQ(tavrin::v2::counter(rt_, kCounterDeliveredLaneWaits).load(), 1u);
}

// A host that stops reading mid-stream ----------------------------------------

// Sizes chosen so that while the host pauses, the producers' unread
// envelopes fill a lane (a pipe holds three of these payloads, a lane's
// writer up to eight more in its batch and its ring eight) yet always fit
// in the ingress ring, so nothing is refused.
constexpr size_t kPerProducer = 120;
constexpr size_t kPayload = 16 * 1024;
constexpr int32_t kQueueCapacity = 64;  // lanes of 8

enum Producer { kViaPipe, kViaSubmit, kViaPeer, kProducers };
const char* const kProducerNames[kProducers] = {"pipe", "submit", "peer"};
// Envelopes a producer may have unread: 12 responses each from the host's
// own producers, 36 deliveries in all.
constexpr size_t kWindow[kProducers] = {24, 24, 12};

std::string payload_of(const std::string& id) {
  return tavrin_test::pattern(kPayload, static_cast<uint32_t>(std::hash<std::string>{}(id)));
}

// What B's host has read, per producer, and the gate that pauses it.
class PausingHost {
 public:
  explicit PausingHost(const tavrin_v2_host_handles_t& handles) : handles_(handles) {
    thread_ = std::thread([this] { Run(); });
  }
  ~PausingHost() { Join(); }

  void Join() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Pause(bool paused) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      paused_ = paused;
    }
    cv_.notify_all();
  }

  // Waits until producer p has fewer than kWindow envelopes unread.
  bool AwaitRoom(Producer p, size_t sent) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kDeadlineMs),
                        [&] { return sent < read_[p] + kWindow[p] || failed_; }) &&
           !failed_;
  }
  bool AwaitAll() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kDeadlineMs), [&] {
      size_t total = 0;
      for (size_t n : read_) total += n;
      return total == kPerProducer * kProducers || failed_;
    });
  }

  // Ids in the order they came, per pipe (0 delivered, 1 response).
  std::vector<std::string> Ids(int pipe) {
    std::lock_guard<std::mutex> lock(mu_);
    return ids_[pipe];
  }
  size_t Deadletters() {
    std::lock_guard<std::mutex> lock(mu_);
    return deadletters_;
  }
  bool Damaged() {
    std::lock_guard<std::mutex> lock(mu_);
    return failed_;
  }

 private:
  void Run() {
    const int fds[3] = {handles_.delivered_request_read_fd, handles_.response_read_fd, handles_.deadletter_read_fd};
    tavrin_v2_frame_reader_t* readers[3] = {};
    for (int i = 0; i < 3; ++i) readers[i] = tavrin_v2_frame_reader_create(fds[i], 0);
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !paused_ || quit_; });
        if (quit_) break;
      }
      for (int i = 0; i < 3; ++i) {
        void* frame = nullptr;
        size_t length = 0;
        while (readers[i] != nullptr && tavrin_v2_frame_read_try(readers[i], &frame, &length) == 0) {
          Take(i, std::string(static_cast<const char*>(frame), length));
          tavrin_v2_frame_release(frame);
        }
      }
      tavrin_test::wait_any_readable({fds[0], fds[1], fds[2]}, 20);
    }
    for (tavrin_v2_frame_reader_t* reader : readers) tavrin_v2_frame_reader_destroy(reader);
  }

  void Take(int pipe, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    if (pipe == 2) {
      ++deadletters_;
      failed_ = true;
    } else {
      transport::Envelope e;
      if (!e.ParseFromString(bytes) || e.payload() != payload_of(e.message_id())) failed_ = true;
      const std::string& id = e.message_id();
      ids_[pipe].push_back(id);
      for (int p = 0; p < kProducers; ++p) {
        if (id.rfind(kProducerNames[p], 0) == 0) ++read_[p];
      }
    }
    cv_.notify_all();
  }

  const tavrin_v2_host_handles_t handles_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false;
  bool quit_ = false;
  bool failed_ = false;
  size_t read_[kProducers] = {};
  std::vector<std::string> ids_[2];
  size_t deadletters_ = 0;
};

// The id of producer p's nth envelope; every other one of the host's own
// producers is a response for nobody, which goes to the response pipe. The
// peer sends one-way requests.
std::string id_of(Producer p, size_t n) { return std::string(kProducerNames[p]) + "-" + std::to_string(n); }
bool is_response(Producer p, size_t n) { return p != kViaPeer && n % 2 == 1; }
std::string bytes_of(Producer p, size_t n) {
  const std::string id = id_of(p, n);
  return envelope(id, is_response(p, n), payload_of(id), p == kViaPeer);
}

// Producer p's ids that should arrive on `pipe`, in the order sent.
std::vector<std::string> expected(Producer p, bool responses) {
  std::vector<std::string> ids;
  for (size_t n = 0; n < kPerProducer; ++n) {
    if (is_response(p, n) == responses) ids.push_back(id_of(p, n));
  }
  return ids;
}

std::vector<std::string> of_producer(const std::vector<std::string>& ids, Producer p) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    if (id.rfind(std::string(kProducerNames[p]) + "-", 0) == 0) out.push_back(id);
  }
  return out;
}

class PausedHost : public ::testing::TestWithParam<uint32_t> {};

TEST_P(PausedHost, EveryEnvelopeArrivesOnceInItsProducersOrder) {
  Node b(GetParam(), kQueueCapacity);
  Node a(GetParam(), kQueueCapacity);
  ASSERT_TRUE(a.Ready() && b.Ready());
  const uint16_t port = b.StartOwning("svc");
  ASSERT_NE(port, 0);
  tavrin_loopback::AnswerPlan silent;
  silent.answer = false;
  a.Serve(silent);
  ASSERT_EQ(a.Apply({{"svc", kSingleOwner, {{port}}}}), 0);
  ASSERT_EQ(a.Start(), 0);

  PausingHost host(b.handles());
  std::atomic<bool> producing_failed{false};
  auto produce = [&](Producer p, auto send) {
    return std::thread([&, p, send] {
      for (size_t n = 0; n < kPerProducer; ++n) {
        if (!host.AwaitRoom(p, n) || !send(bytes_of(p, n))) {
          producing_failed.store(true);
          return;
        }
      }
    });
  };
  std::thread producers[kProducers] = {
      produce(kViaPipe, [&](const std::string& bytes) { return b.WriteRequest(bytes); }),
      produce(kViaSubmit, [&](const std::string& bytes) { return b.Submit(bytes) == 0; }),
      produce(kViaPeer, [&](const std::string& bytes) { return a.WriteRequest(bytes); }),
  };

  // Mid-stream the host stops reading until a lane behind its full pipes is
  // full too, then reads on. Which one fills depends on whether responses
  // hold up the processor first.
  ASSERT_TRUE(eventually([&] { return host.Ids(0).size() + host.Ids(1).size() >= kPerProducer; }));
  host.Pause(true);
  bool delivered_full = false;
  bool responses_full = false;
  const bool filled = eventually([&] {
    const tavrin_v2_runtime_stats_t s = b.Stats();
    delivered_full = s.delivered_request_lane_depth == s.delivered_request_lane_capacity;
    responses_full = s.response_lane_depth == s.response_lane_capacity;
    return delivered_full || responses_full;
  });
  host.Pause(false);
  EXPECT_TRUE(filled) << "no lane filled while the host paused";
  EXPECT_TRUE(host.AwaitAll());
  for (std::thread& t : producers) t.join();
  EXPECT_FALSE(producing_failed.load());
  EXPECT_FALSE(host.Damaged());

  const std::vector<std::string> delivered = host.Ids(0);
  const std::vector<std::string> responses = host.Ids(1);
  for (int p = 0; p < kProducers; ++p) {
    SCOPED_TRACE(kProducerNames[p]);
    EXPECT_EQ(of_producer(delivered, static_cast<Producer>(p)), expected(static_cast<Producer>(p), false));
    EXPECT_EQ(of_producer(responses, static_cast<Producer>(p)), expected(static_cast<Producer>(p), true));
  }

  const tavrin_v2_runtime_stats_t s = b.Stats();
  EXPECT_EQ(s.deadletters_emitted, 0u);
  EXPECT_EQ(s.queue_rejections, 0u);
  EXPECT_EQ(host.Deadletters(), 0u);
  if (delivered_full) {
    EXPECT_EQ(s.delivered_request_lane_high_water, s.delivered_request_lane_capacity);
  }
  if (responses_full) {
    EXPECT_EQ(s.response_lane_high_water, s.response_lane_capacity);
  }
  EXPECT_LE(s.delivered_request_lane_high_water, s.delivered_request_lane_capacity);
  EXPECT_LE(s.response_lane_high_water, s.response_lane_capacity);
  // More was unread than the full lane's path holds, so someone waited.
  EXPECT_GE(s.delivered_request_lane_waits + s.response_lane_waits, 1u);
  EXPECT_LE(s.ingress_high_water, static_cast<uint64_t>(kQueueCapacity));
  EXPECT_LE(s.local_queue_high_water, static_cast<uint64_t>(kQueueCapacity));
  EXPECT_EQ(s.delivered_request_lane_depth, 0u);
  EXPECT_EQ(s.response_lane_depth, 0u);
  EXPECT_EQ(a.Stats().deadletters_emitted, 0u);

  ASSERT_EQ(a.Stop(), 0);
  ASSERT_EQ(b.Stop(), 0);
  host.Join();
}

INSTANTIATE_TEST_SUITE_P(Runtime, PausedHost, ::testing::Values(0u, 1u), tavrin_loopback::connection_mode_name);

}  // namespace
