// Two stream lanes on loopback: whole streams arrive complete and in order
// for every frame shape, the credit window bounds what is in flight under a
// slow consumer (with the pressure it causes), cancels from either side,
// stops with live and queued sessions, and a peer that vanishes.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "stream_lane_harness.h"

namespace {

using namespace stream_test;

// Smaller streams where every socket call is slow: under the sanitizers
// and under wine (where each one passes through the wine server).
#if defined(__SANITIZE_ADDRESS__) || defined(TAVRIN_TSAN_BUILD) || defined(_WIN32)
constexpr bool kSlowSockets = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSlowSockets = true;
#else
constexpr bool kSlowSockets = false;
#endif
#else
constexpr bool kSlowSockets = false;
#endif

// A loopback listener that completes connections in the kernel and never
// answers them.
int silent_listener(uint16_t* port) {
  const int fd = tavrin_test::listen_loopback(port, 4);
  EXPECT_GE(fd, 0);
  return fd;
}

class StreamLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pc = lane_config(TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER);
    pc.max_frame = 4194304;
    pc.max_window = 16777216;
    publisher_ = started_lane(pc);
    auto sc = lane_config(TAVRIN_V2_STREAM_LANE_FLAG_SUBSCRIBER);
    sc.max_frame = 4194304;
    sc.max_window = 16777216;
    subscriber_ = started_lane(sc);
    port_ = bound_port(publisher_.get());
  }

  // Streams `source` to a checking consumer and checks both records.
  void stream_whole(const char* id, PatternSource* source, uint32_t max_frame, uint32_t window, int deadline_ms) {
    CheckingConsumer consumer;
    auto ps = publish_spec(id, source, max_frame);
    ASSERT_EQ(tavrin_v2_stream_lane_prepare_publish(publisher_.get(), &ps), 0);
    auto ss = subscribe_spec(id, port_, &consumer, max_frame, window);
    ASSERT_EQ(tavrin_v2_stream_lane_subscribe(subscriber_.get(), &ss), 0);
    const auto sub = wait_final(subscriber_.get(), id, kSubscribe, deadline_ms);
    const auto pub = wait_final(publisher_.get(), id, kPublish, deadline_ms);
    EXPECT_EQ(sub.state, TAVRIN_V2_STREAM_STATE_COMPLETED) << sub.message;
    EXPECT_EQ(sub.code, TAVRIN_V2_STREAM_CODE_END_OF_STREAM);
    EXPECT_STREQ(sub.message, "stream source ended");
    EXPECT_EQ(pub.state, TAVRIN_V2_STREAM_STATE_COMPLETED) << pub.message;
    EXPECT_FALSE(consumer.corrupt.load());
    EXPECT_EQ(consumer.consumed.load(), source->total);
    EXPECT_EQ(sub.bytes, source->total);
    EXPECT_EQ(pub.bytes, source->total);
    EXPECT_EQ(sub.frames, source->frames.load());
    EXPECT_EQ(pub.frames, sub.frames);
    EXPECT_EQ(pub.units, sub.units);
    EXPECT_EQ(sub.last_sequence, sub.frames);
    EXPECT_EQ(pub.credit, window);  // all credit came back before the Terminal
    EXPECT_NE(sub.finished_at_ns, 0u);
    EXPECT_GE(sub.finished_at_ns, sub.started_at_ns);
  }

  LanePtr publisher_;
  LanePtr subscriber_;
  uint16_t port_ = 0;
};

// One credit return per 1-byte frame against a 16 MiB window: the publisher
// must read returns between frames or both socket buffers fill.
TEST_F(StreamLoopback, TinyFramesWithHugeWindowDoNotDeadlock) {
  PatternSource source;
  source.total = kSlowSockets ? 20000 : 300000;  // without reading returns it stalls near 200,000
  source.size_of = [](uint64_t) { return 1u; };
  stream_whole("tiny", &source, 1, 16777216, 60000);
}

TEST_F(StreamLoopback, MaximumFramesArriveWhole) {
  PatternSource source;
  source.total = kSlowSockets ? 3 * 4194304ull + 5 : 24 * 4194304ull + 5;
  stream_whole("max", &source, 4194304, 16777216, 60000);
}

TEST_F(StreamLoopback, MixedFrameSizesArriveInOrder) {
  PatternSource source;
  source.total = kSlowSockets ? (16ull << 20) : (256ull << 20) + 12345;
  static const uint32_t kSizes[] = {1, 65536, 4194304, 17, 1000000, 4096, 333333, 2};
  source.size_of = [](uint64_t n) { return kSizes[n % (sizeof(kSizes) / sizeof(kSizes[0]))]; };
  stream_whole("mixed", &source, 4194304, 16777216, 120000);
  const auto s = stats(subscriber_.get());
  EXPECT_EQ(s.subscribe_completed, 1u);
  EXPECT_EQ(s.bytes_received, source.total);
  const auto p = stats(publisher_.get());
  EXPECT_EQ(p.publish_completed, 1u);
  EXPECT_EQ(p.bytes_published, source.total);
  EXPECT_EQ(p.units_published, source.frames.load());
  EXPECT_EQ(p.idle_publications, 0u);
}


// Four threads per role serve eight sessions at once.
TEST(StreamLoopbackConcurrency, EightSessionsOnFourThreads) {
  auto pc = lane_config(TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER);
  pc.publisher_threads = 4;
  LanePtr publisher = started_lane(pc);
  auto sc = lane_config(TAVRIN_V2_STREAM_LANE_FLAG_SUBSCRIBER);
  sc.subscriber_threads = 4;
  LanePtr subscriber = started_lane(sc);
  const uint16_t port = bound_port(publisher.get());
  constexpr int kSessions = 8;
  PatternSource sources[kSessions];
  CheckingConsumer consumers[kSessions];
  std::string ids[kSessions];
  for (int i = 0; i < kSessions; ++i) {
    ids[i] = "session-" + std::to_string(i);
    sources[i].total = (kSlowSockets ? 256 : 4096) * 1024 + i;
    sources[i].size_of = [i](uint64_t n) { return static_cast<uint32_t>(1 + (n * 7919 + i) % 65536); };
    auto ps = publish_spec(ids[i].c_str(), &sources[i], 65536);
    ASSERT_EQ(tavrin_v2_stream_lane_prepare_publish(publisher.get(), &ps), 0);
  }
  std::vector<std::thread> hosts;
  for (int i = 0; i < kSessions; ++i) {
    hosts.emplace_back([&, i] {
      auto ss = subscribe_spec(ids[i].c_str(), port, &consumers[i], 65536, 262144);
      EXPECT_EQ(tavrin_v2_stream_lane_subscribe(subscriber.get(), &ss), 0);
      // Host threads read records and pressure while the streams run.
      tavrin_v2_stream_pressure_snapshot_t p = {};
      p.struct_size = sizeof(p);
      EXPECT_EQ(tavrin_v2_stream_lane_get_pressure(subscriber.get(), ids[i].c_str(), kSubscribe, &p), 0);
      const auto sub = wait_final(subscriber.get(), ids[i].c_str(), kSubscribe, 60000);
      EXPECT_EQ(sub.state, TAVRIN_V2_STREAM_STATE_COMPLETED) << sub.message;
      EXPECT_EQ(sub.bytes, sources[i].total);
    });
  }
  for (auto& t : hosts) t.join();
  uint64_t total = 0;
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_FALSE(consumers[i].corrupt.load());
    total += sources[i].total;
    const auto pub = wait_final(publisher.get(), ids[i].c_str(), kPublish);
    EXPECT_EQ(pub.state, TAVRIN_V2_STREAM_STATE_COMPLETED);
  }
  EXPECT_EQ(stats(subscriber.get()).bytes_received, total);
  EXPECT_EQ(stats(publisher.get()).bytes_published, total);
  EXPECT_EQ(stats(publisher.get()).publish_completed, static_cast<uint64_t>(kSessions));
}

// A consumer held shut: the publisher waits for credit, the pressure level
// rises through elevated to critical, nothing beyond the window is in
// flight, and every byte arrives once the consumer goes on.
TEST(StreamLoopbackPressure, SlowConsumerBoundsTheWindow) {
  auto pc = lane_config(TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER);
  pc.pressure_warn_ms = 10;
  pc.pressure_critical_ms = 60;
  pc.pressure_hold_ms = 50;
  pc.pressure_rate_window_ms = 10;
  LanePtr publisher = started_lane(pc);
  LanePtr subscriber = started_lane(lane_config(TAVRIN_V2_STREAM_LANE_FLAG_SUBSCRIBER));
  constexpr uint32_t kWindow = 65536;
  PatternSource source;
  CheckingConsumer consumer;
  source.total = 4 << 20;
  source.consumed = &consumer.consumed;
  source.bound = kWindow;
  consumer.close_gate();
  auto ps = publish_spec("slow", &source, 16384);
  ASSERT_EQ(tavrin_v2_stream_lane_prepare_publish(publisher.get(), &ps), 0);
  auto ss = subscribe_spec("slow", bound_port(publisher.get()), &consumer, 16384, kWindow);
  ASSERT_EQ(tavrin_v2_stream_lane_subscribe(subscriber.get(), &ss), 0);

  tavrin_v2_stream_pressure_snapshot_t p = {};
  p.struct_size = sizeof(p);
  uint64_t after = 0;
  bool elevated = false;
  bool critical = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(tavrin_test::kDeadlineMs);
  while (!critical && std::chrono::steady_clock::now() < deadline) {
    const auto rc = tavrin_v2_stream_lane_wait_pressure(publisher.get(), "slow", kPublish, after, 200, &p);
    if (rc != 0) continue;
    after = p.pressure_sequence;
    if (p.level == TAVRIN_V2_STREAM_PRESSURE_ELEVATED && p.reasons == TAVRIN_V2_STREAM_PRESSURE_REASON_CREDIT) {
      elevated = true;
    }
    if (p.level == TAVRIN_V2_STREAM_PRESSURE_CRITICAL) {
      critical = true;
      EXPECT_EQ(p.reasons & TAVRIN_V2_STREAM_PRESSURE_REASON_CREDIT, TAVRIN_V2_STREAM_PRESSURE_REASON_CREDIT);
      EXPECT_NE(p.pressured_since_ns, 0u);
      EXPECT_LT(p.credit, 16384u);
      EXPECT_EQ(p.window, kWindow);
    }
  }
  EXPECT_TRUE(elevated);
  EXPECT_TRUE(critical);
  EXPECT_LE(source.produced.load(), kWindow);  // nothing beyond the window while the consumer is held
  consumer.open_gate();
  const auto sub = wait_final(subscriber.get(), "slow", kSubscribe);
  EXPECT_EQ(sub.state, TAVRIN_V2_STREAM_STATE_COMPLETED);
  EXPECT_EQ(sub.bytes, source.total);
  EXPECT_FALSE(consumer.corrupt.load());
  EXPECT_FALSE(source.over_bound.load());
  EXPECT_EQ(wait_final(publisher.get(), "slow", kPublish).state, TAVRIN_V2_STREAM_STATE_COMPLETED);
  tavrin_v2_stream_pressure_snapshot_t end = {};
  end.struct_size = sizeof(end);
  ASSERT_EQ(tavrin_v2_stream_lane_get_pressure(publisher.get(), "slow", kPublish, &end), 0);
  EXPECT_EQ(end.level, TAVRIN_V2_STREAM_PRESSURE_INACTIVE);  // ended sessions are inactive
  EXPECT_GT(end.max_pressured_ns, 60u * 1000000u);
  EXPECT_GE(end.pressure_transitions, 2u);
}

class StreamCancel : public StreamLoopback {
 protected:
  // Starts a session whose consumer is held, so that it stays streaming.
  void start_held(const char* id) {
    source_.total = 64 << 20;
    consumer_.close_gate();
    auto ps = publish_spec(id, &source_, 4096);
    ASSERT_EQ(tavrin_v2_stream_lane_prepare_publish(publisher_.get(), &ps), 0);
    auto ss = subscribe_spec(id, port_, &consumer_, 4096, 16384);
    ASSERT_EQ(tavrin_v2_stream_lane_subscribe(subscriber_.get(), &ss), 0);
    wait_until(subscriber_.get(), id, kSubscribe, [this](const auto&) { return consumer_.holding.load(); });
  }
  PatternSource source_;
  CheckingConsumer consumer_;
};

TEST_F(StreamCancel, SubscriberHostCancelWhileStreaming) {
  start_held("c1");
  ASSERT_EQ(tavrin_v2_stream_lane_cancel_session(subscriber_.get(), "c1", kSubscribe), 0);
  EXPECT_EQ(snapshot(subscriber_.get(), "c1", kSubscribe).state, TAVRIN_V2_STREAM_STATE_CANCELING);
  consumer_.open_gate();
  const auto sub = wait_final(subscriber_.get(), "c1", kSubscribe);
  EXPECT_EQ(sub.state, TAVRIN_V2_STREAM_STATE_CANCELED);
  EXPECT_EQ(sub.code, TAVRIN_V2_STREAM_CODE_CANCELED);
  EXPECT_STREQ(sub.message, "subscriber canceled stream");
  const auto pub = wait_final(publisher_.get(), "c1", kPublish);
  EXPECT_EQ(pub.state, TAVRIN_V2_STREAM_STATE_CANCELED);
  EXPECT_STREQ(pub.message, "subscriber canceled stream");
  EXPECT_GE(pub.frames, sub.frames);
  EXPECT_FALSE(consumer_.corrupt.load());
}

TEST_F(StreamCancel, PublisherHostCancelWhileStreaming) {
  start_held("c2");
  ASSERT_EQ(tavrin_v2_stream_lane_cancel_session(publisher_.get(), "c2", kPublish), 0);
  consumer_.open_gate();
  const auto pub = wait_final(publisher_.get(), "c2", kPublish);
  EXPECT_EQ(pub.state, TAVRIN_V2_STREAM_STATE_CANCELED);
  EXPECT_STREQ(pub.message, "publisher canceled by host");
  // Found between frames, the cancel goes out in a Terminal; found in a
  // credit wait, it closes the connection without one and the subscriber
  // sees its peer gone.
  const auto sub = wait_final(subscriber_.get(), "c2", kSubscribe);
  if (sub.state == TAVRIN_V2_STREAM_STATE_CANCELED) {
    EXPECT_STREQ(sub.message, "publisher canceled by host");
  } else {
    EXPECT_EQ(sub.state, TAVRIN_V2_STREAM_STATE_FAILED);
    EXPECT_EQ(sub.code, TAVRIN_V2_STREAM_CODE_IO_FAILED);
  }
  // A canceled publication is no longer offered.
  CheckingConsumer again;
  auto ss = subscribe_spec("c2", port_, &again, 4096, 16384);
  ASSERT_EQ(tavrin_v2_stream_lane_subscribe(subscriber_.get(), &ss), 0);
  const auto rejected = wait_final(subscriber_.get(), "c2", kSubscribe);
  EXPECT_EQ(rejected.state, TAVRIN_V2_STREAM_STATE_REJECTED);
  EXPECT_EQ(rejected.code, TAVRIN_V2_STREAM_CODE_NOT_PREPARED);
}

TEST_F(StreamCancel, ConsumerRefusalCancelsAfterTwoFrames) {
  source_.total = 1 << 20;
  consumer_.result_after = 2;
  consumer_.result = TAVRIN_V2_STATUS_CLOSED;
  auto ps = publish_spec("c3", &source_, 1024);
  ASSERT_EQ(tavrin_v2_stream_lane_prepare_publish(publisher_.get(), &ps), 0);
  auto ss = subscribe_spec("c3", port_, &consumer_, 1024, 4096);
  ASSERT_EQ(tavrin_v2_stream_lane_subscribe(subscriber_.get(), &ss), 0);
  const auto sub = wait_final(subscriber_.get(), "c3", kSubscribe);
  EXPECT_EQ(sub.state, TAVRIN_V2_STREAM_STATE_CANCELED);
  EXPECT_STREQ(sub.message, "subscriber canceled stream");
  EXPECT_EQ(sub.frames, 2u);  // the refused frame is not counted
  // The publisher ended on the subscriber's Cancel.
  EXPECT_STREQ(wait_final(publisher_.get(), "c3", kPublish).message, "subscriber canceled stream");
}

TEST_F(StreamCancel, ConsumerFailureFailsTheSession) {
  source_.total = 1 << 20;
  consumer_.result_after = 0;
  consumer_.result = -5;
  auto ps = publish_spec("c4", &source_, 1024);
  ASSERT_EQ(tavrin_v2_stream_lane_prepare_publish(publisher_.get(), &ps), 0);
  auto ss = subscribe_spec("c4", port_, &consumer_, 1024, 4096);
  ASSERT_EQ(tavrin_v2_stream_lane_subscribe(subscriber_.get(), &ss), 0);
  const auto sub = wait_final(subscriber_.get(), "c4", kSubscribe);
  EXPECT_EQ(sub.state, TAVRIN_V2_STREAM_STATE_FAILED);
  EXPECT_EQ(sub.code, TAVRIN_V2_STREAM_CODE_CONSUMER_FAILED);
  EXPECT_STREQ(sub.message, "stream consumer failed");
}

// A source that keeps answering "not yet" holds the session streaming; the
// subscriber's cancel is still seen.
TEST_F(StreamCancel, SubscriberCancelReachesARetryingSource) {
  source_.total = 1 << 20;
  source_.hold = TAVRIN_V2_STATUS_WOULD_BLOCK;
  auto ps = publish_spec("c5", &source_, 1024);
  ASSERT_EQ(tavrin_v2_stream_lane_prepare_publish(publisher_.get(), &ps), 0);
  auto ss = subscribe_spec("c5", port_, &consumer_, 1024, 4096);
  ASSERT_EQ(tavrin_v2_stream_lane_subscribe(subscriber_.get(), &ss), 0);
  wait_until(publisher_.get(), "c5", kPublish, [&](const auto&) { return source_.calls.load() > 3; });
  ASSERT_EQ(tavrin_v2_stream_lane_cancel_session(subscriber_.get(), "c5", kSubscribe), 0);
  const auto pub = wait_final(publisher_.get(), "c5", kPublish);
  EXPECT_EQ(pub.state, TAVRIN_V2_STREAM_STATE_CANCELED);
  EXPECT_STREQ(pub.message, "subscriber canceled stream");
  EXPECT_EQ(wait_final(subscriber_.get(), "c5", kSubscribe).state, TAVRIN_V2_STREAM_STATE_CANCELED);
}

TEST_F(StreamCancel, QueuedAndOpeningSubscriptions) {
  // A subscription to a port nobody answers on stays in connect until canceled.
  auto sc = lane_config(TAVRIN_V2_STREAM_LANE_FLAG_SUBSCRIBER);
  LanePtr lane = started_lane(sc);
  uint16_t port = 0;
  const int silent = silent_listener(&port);
  auto first = subscribe_spec("q1", port, &consumer_, 1024, 4096);
  auto second = subscribe_spec("q2", port, &consumer_, 1024, 4096);
  ASSERT_EQ(tavrin_v2_stream_lane_subscribe(lane.get(), &first), 0);
  ASSERT_EQ(tavrin_v2_stream_lane_subscribe(lane.get(), &second), 0);
  EXPECT_EQ(tavrin_v2_stream_lane_subscribe(lane.get(), &second), -3);  // live
  wait_until(lane.get(), "q1", kSubscribe, [](const auto& s) { return s.state == TAVRIN_V2_STREAM_STATE_OPENING; });
  ASSERT_EQ(tavrin_v2_stream_lane_cancel_session(lane.get(), "q2", kSubscribe), 0);
  auto q2 = snapshot(lane.get(), "q2", kSubscribe);
  EXPECT_EQ(q2.state, TAVRIN_V2_STREAM_STATE_CANCELED);
  EXPECT_STREQ(q2.message, "queued subscriber canceled by host");
  ASSERT_EQ(tavrin_v2_stream_lane_cancel_session(lane.get(), "q1", kSubscribe), 0);
  const auto q1 = wait_final(lane.get(), "q1", kSubscribe);
  EXPECT_EQ(q1.state, TAVRIN_V2_STREAM_STATE_CANCELED);
  // The cancel finds it connecting or waiting for the answer to its Open.
  EXPECT_EQ(std::string(q1.message).rfind("subscriber canceled during ", 0), 0u) << q1.message;
  EXPECT_EQ(stats(lane.get()).sessions_canceled, 2u);
  tavrin_test::close_socket(silent);
}

// Stop with sessions streaming and queued: it returns promptly and every
// record is final.
TEST_F(StreamCancel, StopWithLiveAndQueuedSessions) {
  start_held("live");
  uint16_t port = 0;
  const int silent = silent_listener(&port);
  CheckingConsumer idle;
  for (const char* id : {"w1", "w2", "w3"}) {
    auto ss = subscribe_spec(id, port, &idle, 1024, 4096);
    ASSERT_EQ(tavrin_v2_stream_lane_subscribe(subscriber_.get(), &ss), 0);
  }
  // The consumer is held inside its callback: release it from another
  // thread once stop has begun.
  std::thread release([this] {
    wait_until(subscriber_.get(), "live", kSubscribe, [](const auto& s) { return s.cancel_requested != 0; });
    consumer_.open_gate();
  });
  EXPECT_EQ(tavrin_v2_stream_lane_stop(subscriber_.get()), 0);
  release.join();
  for (const char* id : {"w1", "w2", "w3"}) {
    const auto s = snapshot(subscriber_.get(), id, kSubscribe);
    EXPECT_EQ(s.state, TAVRIN_V2_STREAM_STATE_CANCELED) << id;
    EXPECT_STREQ(s.message, "stream lane stopped before subscriber started");
  }
  const auto live = snapshot(subscriber_.get(), "live", kSubscribe);
  EXPECT_EQ(live.state, TAVRIN_V2_STREAM_STATE_CANCELED);
  EXPECT_STREQ(live.message, "stream lane stopped");
  // The publisher sees the vanished subscriber.
  const auto pub = wait_final(publisher_.get(), "live", kPublish);
  EXPECT_TRUE(pub.state == TAVRIN_V2_STREAM_STATE_FAILED || pub.state == TAVRIN_V2_STREAM_STATE_CANCELED)
      << pub.message;
  EXPECT_EQ(tavrin_v2_stream_lane_stop(publisher_.get()), 0);
  const auto prepared = snapshot(publisher_.get(), "live", kPublish);
  EXPECT_GE(prepared.state, TAVRIN_V2_STREAM_STATE_COMPLETED);
  tavrin_test::close_socket(silent);
}

// The publisher's lane stops mid-stream: the subscriber sees its peer vanish.
TEST_F(StreamCancel, PublisherVanishesMidStream) {
  start_held("gone");
  EXPECT_EQ(tavrin_v2_stream_lane_stop(publisher_.get()), 0);
  EXPECT_STREQ(snapshot(publisher_.get(), "gone", kPublish).message, "stream lane stopped");
  consumer_.open_gate();
  const auto sub = wait_final(subscriber_.get(), "gone", kSubscribe);
  EXPECT_EQ(sub.state, TAVRIN_V2_STREAM_STATE_FAILED) << sub.message;
  EXPECT_EQ(sub.code, TAVRIN_V2_STREAM_CODE_IO_FAILED);
  EXPECT_FALSE(consumer_.corrupt.load());
}

}  // namespace
