// Stream-lane creation, lifecycle and record calls without streaming: the
// configuration rules, start/stop/destroy in every order (also racing and
// from a callback), argument checks, and the wire codec's bounds.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "stream_lane_harness.h"
#include "v2/src/port/thread.h"
#include "v2/src/stream/wire.h"

namespace {

using namespace stream_test;
namespace sl = tavrin::v2::stream_lane;

tavrin_v2_status_t create_status(const tavrin_v2_stream_lane_config_t& c) {
  tavrin_v2_stream_lane_t* lane = nullptr;
  const tavrin_v2_status_t rc = tavrin_v2_stream_lane_create_ex(&c, &lane);
  EXPECT_EQ(rc == 0, lane != nullptr);
  tavrin_v2_stream_lane_destroy(lane);
  return rc;
}

TEST(StreamLaneConfig, CreationRules) {
  tavrin_v2_lane_security_config_t tls = {};
  tls.struct_size = sizeof(tls);
  tls.mode = 1;
  tls.ca_path = "/ca";
  tls.certificate_path = "/cert";
  tls.private_key_path = "/key";
  tavrin_v2_lane_security_config_t reserved = {};
  reserved.struct_size = sizeof(reserved);
  reserved.reserved = 1;
  tavrin_v2_lane_security_config_t no_cert = tls;
  no_cert.certificate_path = "";
  std::string long_host(256, '1');
  struct Case {
    const char* name;
    std::function<void(tavrin_v2_stream_lane_config_t&)> edit;
    tavrin_v2_status_t expected;
  } cases[] = {
      {"defaults", [](auto&) {}, 0},
      {"size 71", [](auto& c) { c.struct_size = 71; }, -1},
      {"size 72", [](auto& c) { c.struct_size = 72; }, 0},
      {"size 0", [](auto& c) { c.struct_size = 0; }, -1},
      {"flags 0", [](auto& c) { c.flags = 0; }, -1},
      {"flags 4", [](auto& c) { c.flags = 4; }, -1},
      {"frame 4 MiB", [](auto& c) { c.max_frame = 4194304; }, 0},
      {"frame 4 MiB + 1", [](auto& c) { c.max_frame = 4194305; }, -1},
      {"window 16 MiB + 1", [](auto& c) { c.max_window = 16777217; }, -1},
      {"window below frame", [](auto& c) { c.max_frame = 1048576; c.max_window = 524288; }, -1},
      {"retry 1001", [](auto& c) { c.source_retry_wait_ms = 1001; }, -1},
      {"publisher threads 5", [](auto& c) { c.publisher_threads = 5; }, -1},
      {"subscriber threads 5", [](auto& c) { c.subscriber_threads = 5; }, -1},
      {"bind host 256", [&](auto& c) { c.bind_host = long_host.c_str(); }, -1},
      {"warn above critical", [](auto& c) { c.pressure_warn_ms = 2000; }, -1},
      {"rate window above critical", [](auto& c) { c.pressure_rate_window_ms = 1500; }, -1},
      {"warn 2000 at size 84", [](auto& c) { c.pressure_warn_ms = 2000; c.pressure_critical_ms = 5000; c.struct_size = 84; }, -1},
      {"hold 60001", [](auto& c) { c.pressure_hold_ms = 60001; }, -1},
      {"tls refused", [&](auto& c) { c.security = &tls; }, -8},
      {"tls ignored below 80", [&](auto& c) { c.security = &tls; c.struct_size = 72; }, 0},
      {"reserved word", [&](auto& c) { c.security = &reserved; }, -1},
      {"tls publisher without certificate", [&](auto& c) { c.security = &no_cert; }, -1},
  };
  for (const Case& k : cases) {
    auto c = lane_config(TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER | TAVRIN_V2_STREAM_LANE_FLAG_SUBSCRIBER);
    k.edit(c);
    EXPECT_EQ(create_status(c), k.expected) << k.name;
  }
  auto c = lane_config(1);
  c.security = &tls;
  EXPECT_EQ(tavrin_v2_stream_lane_create(&c), nullptr);
  EXPECT_EQ(tavrin_v2_stream_lane_create_ex(&c, nullptr), -1);
  EXPECT_EQ(tavrin_v2_stream_lane_create_ex(nullptr, nullptr), -1);
}

TEST(StreamLaneConfig, DefaultsShowInStatsAndSpecs) {
  auto c = lane_config(TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER);
  c.max_sessions = 1000;
  c.max_frame = 4194304;
  LanePtr lane = make_lane(c);
  EXPECT_EQ(stats(lane.get()).max_sessions, 64u);
  PatternSource source;
  // Window 0 gives 16 MiB; a publication may ask for the whole 4 MiB.
  auto spec = publish_spec("p", &source, 4194304);
  EXPECT_EQ(tavrin_v2_stream_lane_prepare_publish(lane.get(), &spec), 0);
  spec.max_frame = 4194305;
  EXPECT_EQ(tavrin_v2_stream_lane_prepare_publish(lane.get(), &spec), -1);
  auto small = lane_config(TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER);
  LanePtr other = make_lane(small);
  EXPECT_EQ(stats(other.get()).max_sessions, 8u);
}

TEST(StreamLaneLifecycle, StatesAndBoundPort) {
  LanePtr lane = make_lane(lane_config(TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER));
  uint16_t port = 0;
  EXPECT_EQ(tavrin_v2_stream_lane_get_bound_port(lane.get(), &port), -3);
  EXPECT_EQ(tavrin_v2_stream_lane_start(lane.get()), 0);
  EXPECT_EQ(tavrin_v2_stream_lane_start(lane.get()), -3);
  EXPECT_NE(bound_port(lane.get()), 0);
  EXPECT_EQ(tavrin_v2_stream_lane_get_bound_port(lane.get(), nullptr), -1);
  EXPECT_EQ(tavrin_v2_stream_lane_stop(lane.get()), 0);
  EXPECT_EQ(tavrin_v2_stream_lane_get_bound_port(lane.get(), &port), -3);
  EXPECT_EQ(tavrin_v2_stream_lane_stop(lane.get()), 0);
  EXPECT_EQ(tavrin_v2_stream_lane_start(lane.get()), -7);

  LanePtr created = make_lane(lane_config(TAVRIN_V2_STREAM_LANE_FLAG_SUBSCRIBER));
  EXPECT_EQ(tavrin_v2_stream_lane_stop(created.get()), 0);
  EXPECT_EQ(tavrin_v2_stream_lane_start(created.get()), -7);

  LanePtr subscriber = started_lane(lane_config(TAVRIN_V2_STREAM_LANE_FLAG_SUBSCRIBER));
  EXPECT_EQ(tavrin_v2_stream_lane_get_bound_port(subscriber.get(), &port), -3);

  auto bad = lane_config(TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER);
  bad.bind_host = "localhost";  // not dotted IPv4
  LanePtr named = make_lane(bad);
  EXPECT_EQ(tavrin_v2_stream_lane_start(named.get()), -1);
  EXPECT_EQ(tavrin_v2_stream_lane_stop(nullptr), -1);
  EXPECT_EQ(tavrin_v2_stream_lane_start(nullptr), -1);
  tavrin_v2_stream_lane_destroy(nullptr);
}

// A start whose nth thread fails joins the threads already running, which
// may be just about to wait for work, and leaves the lane able to start.
TEST(StreamLaneLifecycle, FailedThreadStartUnwinds) {
  struct Case {
    const char* name;
    uint32_t flags;
    uint32_t subscriber_threads;
    uint64_t failing;  // which thread of the start fails (1 = the first)
  };
  const Case cases[] = {
      {"the subscriber after the publisher",
       TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER | TAVRIN_V2_STREAM_LANE_FLAG_SUBSCRIBER, 1, 2},
      {"the second of four subscribers", TAVRIN_V2_STREAM_LANE_FLAG_SUBSCRIBER, 4, 2},
      {"the last of four subscribers", TAVRIN_V2_STREAM_LANE_FLAG_SUBSCRIBER, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = lane_config(c.flags);
    config.subscriber_threads = c.subscriber_threads;
    // The threads that did start race the unwinding: try it a few times.
    for (int round = 0; round < 20; ++round) {
      LanePtr lane = make_lane(config);
      tavrin_v2_thread_fail_nth(c.failing);
      std::promise<int> started;
      std::future<int> rc = started.get_future();
      std::thread starter([&] { started.set_value(tavrin_v2_stream_lane_start(lane.get())); });
      if (rc.wait_for(std::chrono::milliseconds(tavrin_test::kDeadlineMs)) != std::future_status::ready) {
        fprintf(stderr, "%s: a failed start never returned (round %d)\n", c.name, round);
        abort();  // the starter cannot be joined
      }
      starter.join();
      tavrin_v2_thread_fail_nth(0);
      ASSERT_EQ(rc.get(), -2);
      uint16_t port = 0;
      EXPECT_EQ(tavrin_v2_stream_lane_get_bound_port(lane.get(), &port), -3);
      ASSERT_EQ(tavrin_v2_stream_lane_start(lane.get()), 0);  // still created: may start again
    }
  }
}

// Concurrent starts open one listener; concurrent stops join once; every
// call returns.
TEST(StreamLaneLifecycle, RacingStartsAndStops) {
  for (int round = 0; round < 5; ++round) {
    LanePtr lane = make_lane(lane_config(TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER | TAVRIN_V2_STREAM_LANE_FLAG_SUBSCRIBER));
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        if (tavrin_v2_stream_lane_start(lane.get()) == 0) started++;
      });
    }
    for (auto& t : threads) t.join();
    threads.clear();
    EXPECT_EQ(started.load(), 1);
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_EQ(tavrin_v2_stream_lane_stop(lane.get()), 0); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(tavrin_v2_stream_lane_start(lane.get()), -7);
  }
}

// Stop and destroy from the lane's own callback thread would join it.
TEST(StreamLaneLifecycle, StopFromCallbackIsRefused) {
  auto pc = lane_config(TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER | TAVRIN_V2_STREAM_LANE_FLAG_SUBSCRIBER);
  LanePtr lane = started_lane(pc);
  struct Context {
    tavrin_v2_stream_lane_t* lane;
    std::atomic<int> stop_status{1};
  } context{lane.get()};
  auto source = [](void* ctx, uint8_t*, uint32_t, tavrin_v2_stream_frame_info_t*) -> int {
    auto* c = static_cast<Context*>(ctx);
    c->stop_status = tavrin_v2_stream_lane_stop(c->lane);
    tavrin_v2_stream_lane_destroy(c->lane);  // ignored
    return TAVRIN_V2_STATUS_CLOSED;
  };
  tavrin_v2_stream_publish_spec_t ps = {};
  ps.struct_size = sizeof(ps);
  ps.session_id = "self";
  ps.token = "t";
  ps.format_id = kFormat;
  ps.max_frame = 1024;
  ps.source = source;
  ps.source_context = &context;
  ASSERT_EQ(tavrin_v2_stream_lane_prepare_publish(lane.get(), &ps), 0);
  CheckingConsumer consumer;
  auto ss = subscribe_spec("self", bound_port(lane.get()), &consumer, 1024, 4096, "t");
  ASSERT_EQ(tavrin_v2_stream_lane_subscribe(lane.get(), &ss), 0);
  const auto sub = wait_final(lane.get(), "self", kSubscribe);
  EXPECT_EQ(sub.state, TAVRIN_V2_STREAM_STATE_COMPLETED);
  EXPECT_EQ(context.stop_status.load(), -3);
}

TEST(StreamLaneRecords, ArgumentChecksAndUnknownRecords) {
  LanePtr lane = make_lane(lane_config(TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER));
  tavrin_v2_stream_session_snapshot_t s = {};
  s.struct_size = sizeof(s);
  tavrin_v2_stream_pressure_snapshot_t p = {};
  p.struct_size = sizeof(p);
  tavrin_v2_stream_lane_stats_t st = {};
  st.struct_size = sizeof(st);
  EXPECT_EQ(tavrin_v2_stream_lane_get_session(lane.get(), "x", 1, &s), -3);
  EXPECT_EQ(tavrin_v2_stream_lane_get_session(lane.get(), "x", 3, &s), -1);
  EXPECT_EQ(tavrin_v2_stream_lane_get_session(lane.get(), "bad id", 1, &s), -1);
  EXPECT_EQ(tavrin_v2_stream_lane_get_session(nullptr, "x", 1, &s), -1);
  EXPECT_EQ(tavrin_v2_stream_lane_cancel_session(lane.get(), "x", 1), -3);
  EXPECT_EQ(tavrin_v2_stream_lane_cancel_session(lane.get(), "x", 3), -1);
  EXPECT_EQ(tavrin_v2_stream_lane_forget_session(lane.get(), "x", 2), -3);
  s.struct_size = 279;
  EXPECT_EQ(tavrin_v2_stream_lane_get_session(lane.get(), "x", 1, &s), -1);
  p.struct_size = 119;
  EXPECT_EQ(tavrin_v2_stream_lane_get_pressure(lane.get(), "x", 1, &p), -1);
  st.struct_size = 151;
  EXPECT_EQ(tavrin_v2_stream_lane_get_stats(lane.get(), &st), -1);
  EXPECT_EQ(tavrin_v2_stream_lane_get_stats(lane.get(), nullptr), -1);

  PatternSource source;
  auto spec = publish_spec("p1", &source, 1024);
  std::string long_token(129, 't');
  struct Case {
    const char* name;
    std::function<void(tavrin_v2_stream_publish_spec_t&)> edit;
  } refused[] = {
      {"size", [](auto& x) { x.struct_size = 55; }},
      {"id", [](auto& x) { x.session_id = "a/b"; }},
      {"empty token", [](auto& x) { x.token = ""; }},
      {"long token", [&](auto& x) { x.token = long_token.c_str(); }},
      {"frame 0", [](auto& x) { x.max_frame = 0; }},
      {"no source", [](auto& x) { x.source = nullptr; }},
  };
  for (const Case& k : refused) {
    auto x = spec;
    k.edit(x);
    EXPECT_EQ(tavrin_v2_stream_lane_prepare_publish(lane.get(), &x), -1) << k.name;
  }
  ASSERT_EQ(tavrin_v2_stream_lane_prepare_publish(lane.get(), &spec), 0);
  s.struct_size = sizeof(s);
  EXPECT_EQ(tavrin_v2_stream_lane_wait_session(lane.get(), "p1", 1, 0, 0, &s), 0);  // every record has a sequence
  EXPECT_EQ(s.state, TAVRIN_V2_STREAM_STATE_PREPARED);
  EXPECT_EQ(tavrin_v2_stream_lane_wait_session(lane.get(), "p1", 1, s.event_sequence, 0, &s), -6);
  EXPECT_EQ(tavrin_v2_stream_lane_wait_session(lane.get(), "p1", 1, s.event_sequence, 30, &s), -6);
  EXPECT_EQ(tavrin_v2_stream_lane_forget_session(lane.get(), "p1", 1), -3);  // live
  EXPECT_EQ(tavrin_v2_stream_lane_cancel_session(lane.get(), "p1", 1), 0);
  s = snapshot(lane.get(), "p1", 1);
  EXPECT_EQ(s.state, TAVRIN_V2_STREAM_STATE_CANCELED);
  EXPECT_STREQ(s.message, "prepared publisher canceled by host");
  EXPECT_EQ(s.cancel_requested, 1u);
  EXPECT_EQ(tavrin_v2_stream_lane_cancel_session(lane.get(), "p1", 1), 0);  // terminal: unchanged
  EXPECT_EQ(tavrin_v2_stream_lane_forget_session(lane.get(), "p1", 1), 0);
  EXPECT_EQ(tavrin_v2_stream_lane_forget_session(lane.get(), "p1", 1), -3);

  // Subscriptions need a started subscriber lane.
  CheckingConsumer consumer;
  auto ss = subscribe_spec("s1", 1, &consumer, 1024, 4096);
  EXPECT_EQ(tavrin_v2_stream_lane_subscribe(lane.get(), &ss), -1);  // publisher-only
  LanePtr sub = make_lane(lane_config(TAVRIN_V2_STREAM_LANE_FLAG_SUBSCRIBER));
  EXPECT_EQ(tavrin_v2_stream_lane_subscribe(sub.get(), &ss), -3);
  ss.window = 1023;
  EXPECT_EQ(tavrin_v2_stream_lane_subscribe(sub.get(), &ss), -1);
  ss.window = 1024;
  ss.port = 0;
  EXPECT_EQ(tavrin_v2_stream_lane_subscribe(sub.get(), &ss), -1);
  ss.port = 1;
  EXPECT_EQ(tavrin_v2_stream_lane_stop(sub.get()), 0);
  EXPECT_EQ(tavrin_v2_stream_lane_subscribe(sub.get(), &ss), -7);
  EXPECT_EQ(tavrin_v2_stream_lane_prepare_publish(lane.get(), &spec), 0);
  EXPECT_EQ(tavrin_v2_stream_lane_stop(lane.get()), 0);
  EXPECT_EQ(tavrin_v2_stream_lane_prepare_publish(lane.get(), &spec), -7);
}

// With room for two records: terminal ones are pruned oldest first, live
// ones never.
TEST(StreamLaneRecords, PruningKeepsLiveRecords) {
  auto c = lane_config(TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER);
  c.max_sessions = 2;
  LanePtr lane = make_lane(c);
  PatternSource source;
  auto a = publish_spec("a", &source, 64);
  auto b = publish_spec("b", &source, 64);
  auto d = publish_spec("d", &source, 64);
  ASSERT_EQ(tavrin_v2_stream_lane_prepare_publish(lane.get(), &a), 0);
  ASSERT_EQ(tavrin_v2_stream_lane_prepare_publish(lane.get(), &b), 0);
  EXPECT_EQ(tavrin_v2_stream_lane_prepare_publish(lane.get(), &d), -6);
  ASSERT_EQ(tavrin_v2_stream_lane_cancel_session(lane.get(), "b", 1), 0);
  ASSERT_EQ(tavrin_v2_stream_lane_cancel_session(lane.get(), "a", 1), 0);
  ASSERT_EQ(tavrin_v2_stream_lane_prepare_publish(lane.get(), &d), 0);
  tavrin_v2_stream_session_snapshot_t s = {};
  s.struct_size = sizeof(s);
  EXPECT_EQ(tavrin_v2_stream_lane_get_session(lane.get(), "a", 1, &s), -3);  // smaller record id went first
  EXPECT_EQ(tavrin_v2_stream_lane_get_session(lane.get(), "b", 1, &s), 0);
  EXPECT_EQ(stats(lane.get()).records, 2u);
  EXPECT_EQ(stats(lane.get()).idle_publications, 1u);
}

TEST(StreamWire, HeaderAndBodyBounds) {
  std::array<uint8_t, sl::kHeaderSize> h;
  ASSERT_TRUE(sl::encode_header({sl::MessageType::Frame, 0x01020304}, &h));
  const uint8_t expected[16] = {'1', 'S', '2', 'T', 0, 1, 0, 4, 1, 2, 3, 4, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(h.data(), expected, 16), 0);
  sl::WireHeader out;
  EXPECT_TRUE(sl::decode_header(h.data(), 16, &out));
  EXPECT_EQ(out.body_length, 0x01020304u);
  struct Flip {
    size_t at;
    uint8_t value;
  } bad[] = {{0, 'T'}, {5, 2}, {7, 0}, {7, 8}, {15, 1}};
  for (const Flip& f : bad) {
    auto copy = h;
    copy[f.at] = f.value;
    EXPECT_FALSE(sl::decode_header(copy.data(), 16, &out)) << f.at;
  }
  EXPECT_FALSE(sl::decode_header(h.data(), 15, &out));

  sl::Open open{"id", "tok", 7, 100, 200};
  std::vector<uint8_t> body;
  ASSERT_TRUE(sl::encode_open(open, &body));
  sl::Open back;
  ASSERT_TRUE(sl::decode_open(body.data(), body.size(), &back));
  EXPECT_EQ(back.session_id, "id");
  EXPECT_EQ(back.token, "tok");
  EXPECT_FALSE(sl::decode_open(body.data(), body.size() - 1, &back));
  open.window = 0;
  EXPECT_FALSE(sl::encode_open(open, &body));
  open.window = 200;
  open.session_id.assign(65, 'a');
  EXPECT_FALSE(sl::encode_open(open, &body));
  std::vector<uint8_t> big(513, 0);
  EXPECT_FALSE(sl::decode_open(big.data(), big.size(), &back));
  EXPECT_FALSE(sl::decode_open(big.data(), 23, &back));

  sl::Accept accept{1, 10, 10};
  ASSERT_TRUE(sl::encode_accept(accept, &body));
  sl::Accept a2;
  EXPECT_TRUE(sl::decode_accept(body.data(), body.size(), &a2));
  body[11] = 11;  // max_frame 11 > window 10
  EXPECT_FALSE(sl::decode_accept(body.data(), body.size(), &a2));

  sl::FrameMetadata m{0, 1, 0, 0, 1};
  std::array<uint8_t, sl::kMetadataSize> mb;
  sl::encode_frame_metadata(m, &mb);
  sl::FrameMetadata m2;
  EXPECT_FALSE(sl::decode_frame_metadata(mb.data(), mb.size(), &m2));  // sequence 0
  m.sequence = 1;
  sl::encode_frame_metadata(m, &mb);
  EXPECT_TRUE(sl::decode_frame_metadata(mb.data(), mb.size(), &m2));  // units and flags may be 0

  sl::Terminal t{6, 1, 1, 2, 3, std::string(159, 'm')};
  ASSERT_TRUE(sl::encode_terminal(t, &body));
  EXPECT_EQ(body.size(), 195u);
  sl::Terminal t2;
  EXPECT_TRUE(sl::decode_terminal(body.data(), body.size(), &t2));
  t.message.push_back('m');
  EXPECT_FALSE(sl::encode_terminal(t, &body));
  t.message.pop_back();
  t.code = 20;
  EXPECT_FALSE(sl::encode_terminal(t, &body));

  EXPECT_EQ(sl::result_for_security_failure(10), 17u);
  EXPECT_EQ(sl::result_for_security_failure(13), 14u);
  EXPECT_EQ(sl::result_for_security_failure(99), 15u);
}

// After a failed start the lane is created, not stopping: waits on its
// records run to their timeout, and a later start works.
TEST(StreamLaneLifecycle, WaitsAfterAFailedStartRunToTheirTimeout) {
  LanePtr lane = make_lane(lane_config(TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER));
  PatternSource source;
  auto spec = publish_spec("prepared", &source, 1024);
  ASSERT_EQ(tavrin_v2_stream_lane_prepare_publish(lane.get(), &spec), 0);
  tavrin_v2_thread_fail_nth(1);  // the publisher thread
  const tavrin_v2_status_t started = tavrin_v2_stream_lane_start(lane.get());
  tavrin_v2_thread_fail_nth(0);
  ASSERT_EQ(started, -2);

  const auto s = snapshot(lane.get(), "prepared", kPublish);
  tavrin_v2_stream_session_snapshot_t waited;
  memset(&waited, 0, sizeof(waited));
  waited.struct_size = sizeof(waited);
  EXPECT_EQ(tavrin_v2_stream_lane_wait_session(lane.get(), "prepared", kPublish, s.event_sequence, 200, &waited), -6);
  tavrin_v2_stream_pressure_snapshot_t p;
  memset(&p, 0, sizeof(p));
  p.struct_size = sizeof(p);
  ASSERT_EQ(tavrin_v2_stream_lane_get_pressure(lane.get(), "prepared", kPublish, &p), 0);
  EXPECT_EQ(tavrin_v2_stream_lane_wait_pressure(lane.get(), "prepared", kPublish, p.pressure_sequence, 200, &p), -6);
  EXPECT_EQ(tavrin_v2_stream_lane_start(lane.get()), 0);
}

}  // namespace
