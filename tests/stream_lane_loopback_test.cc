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

#if defined(__SANITIZE_ADDRESS__) || defined(TAVRIN_TSAN_BUILD)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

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
  source.total = kSanitized ? 20000 : 600000;
  source.size_of = [](uint64_t) { return 1u; };
  stream_whole("tiny", &source, 1, 16777216, 60000);
}

TEST_F(StreamLoopback, MaximumFramesArriveWhole) {
  PatternSource source;
  source.total = kSanitized ? 3 * 4194304ull + 5 : 24 * 4194304ull + 5;
  stream_whole("max", &source, 4194304, 16777216, 60000);
}

TEST_F(StreamLoopback, MixedFrameSizesArriveInOrder) {
  PatternSource source;
  source.total = kSanitized ? (16ull << 20) : (256ull << 20) + 12345;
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

}  // namespace
