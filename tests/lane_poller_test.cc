// Both lanes' listeners under a crowd of peers that never prove a token:
// silent connections and offers or Opens trickled a byte at a time. A
// legitimate transfer is still served at once by the lane's only serving
// thread, the waiting connections are capped (the oldest goes first), and
// stop closes them all promptly.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file_lane_helpers.h"
#include "stream_lane_harness.h"
#include "v2/src/lane/poller.h"
#include "v2/src/stream/wire.h"

namespace {

namespace sl = tavrin::v2::stream_lane;
using Clock = std::chrono::steady_clock;
using tavrin_test::kDeadlineMs;

constexpr int kSilent = 200;
constexpr int kTrickling = 64;
constexpr uint32_t kShortIoTimeoutMs = 2000;
// The legitimate peer waits for its answer rather than give up.
constexpr uint32_t kPatientIoTimeoutMs = 600000;
// Several times what a served transfer takes on a loaded sanitizer build;
// the crowd held a lane for kSilent I/O timeouts before.
constexpr auto kServedWithin = std::chrono::seconds(10);
// The listen backlog: deep enough that the crowd's connects need no retry
// while the lane accepts them.
constexpr uint32_t kBacklog = 64;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string open_message(const char* id, const char* token) {
  std::vector<uint8_t> body;
  EXPECT_TRUE(sl::encode_open({id, token, stream_test::kFormat, 65536, 262144}, &body));
  std::array<uint8_t, sl::kHeaderSize> header;
  EXPECT_TRUE(sl::encode_header({sl::MessageType::Open, static_cast<uint32_t>(body.size())}, &header));
  return std::string(header.begin(), header.end()) + std::string(body.begin(), body.end());
}

// Connections to a lane's port that never prove a token: `silent` ones say
// nothing, `trickling` ones send `trickle` one byte per 100 ms each, all
// but its last byte.
class Crowd {
 public:
  Crowd(uint16_t port, int silent, int trickling, std::string trickle) : trickle_(std::move(trickle)) {
    for (int i = 0; i < silent + trickling; ++i) {
      const int fd = tavrin_test::connect_loopback(port);
      EXPECT_GE(fd, 0) << "connection " << i;
      if (fd < 0) return;
      (i < silent ? silent_ : trickling_).push_back(fd);
    }
    if (!trickling_.empty()) thread_ = std::thread([this] { run(); });
  }
  ~Crowd() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (int fd : silent_) tavrin_test::close_socket(fd);
    for (int fd : trickling_) tavrin_test::close_socket(fd);
  }
  const std::vector<int>& silent() const { return silent_; }
  std::vector<int> all() const {
    std::vector<int> out = silent_;
    out.insert(out.end(), trickling_.begin(), trickling_.end());
    return out;
  }

 private:
  // The last byte never goes: each trickling peer holds its connection for
  // as long as the lane lets it.
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (size_t at = 0; !stop_; ++at) {
      if (at + 1 < trickle_.size()) {
        for (int fd : trickling_) (void)tavrin::v2::port::SendNoSignal(fd, &trickle_[at], 1);
      }
      cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; });  // the pace of the trickle
    }
  }

  const std::string trickle_;
  std::vector<int> silent_;
  std::vector<int> trickling_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Sends `bytes` on a new connection and waits for the lane's answer: once
// it comes, every connection made before this one has been accepted.
bool answered(uint16_t port, const std::string& bytes) {
  const int fd = tavrin_test::connect_loopback(port);
  const bool ok = fd >= 0 && tavrin_test::send_all(fd, bytes.data(), bytes.size()) &&
                  tavrin_test::wait_socket_readable(fd);
  tavrin_test::close_socket(fd);
  return ok;
}

TEST(LanePoller, ALegitimateSendIsServedThroughACrowdOfUnprovenPeers) {
  using namespace tavrin_test;
  auto rc = lane_config(TAVRIN_V2_FILE_LANE_FLAG_RECEIVER);
  rc.io_timeout_ms = kShortIoTimeoutMs;
  rc.receiver_threads = 1;
  rc.max_transfers = kBacklog;
  LanePtr receiver = start_lane(rc);
  auto sc = lane_config(TAVRIN_V2_FILE_LANE_FLAG_SENDER);
  sc.io_timeout_ms = kPatientIoTimeoutMs;
  LanePtr sender = start_lane(sc);
  ASSERT_TRUE(receiver && sender);
  const uint16_t port = bound_port(receiver.get());
  TempDir dir;
  const std::string content = pattern(1 << 20);
  ASSERT_TRUE(write_file(dir.file("source"), content));
  ReceiveSpec r("legit", dir.file("out"), content);
  ASSERT_EQ(tavrin_v2_file_lane_prepare_receive(receiver.get(), r.get()), 0);

  Crowd crowd(port, kSilent, kTrickling, offer_frame("legit", "not-the-token", content));
  const auto start = Clock::now();
  SendSpec s("legit", dir.file("source"), content, port);
  ASSERT_EQ(tavrin_v2_file_lane_submit_send(sender.get(), s.get()), 0);
  const Snapshot sent = wait_settled(sender.get(), "legit", kSend);
  const double took = seconds_since(start);
  printf("1 MiB send through %d silent and %d trickling peers: %.3f s\n", kSilent, kTrickling, took);
  EXPECT_EQ(sent.state, TAVRIN_V2_FILE_TRANSFER_STATE_COMPLETED) << sent.message;
  EXPECT_LT(took, std::chrono::duration<double>(kServedWithin).count());
  EXPECT_TRUE(read_file(dir.file("out")) == content);
}

TEST(LanePoller, ALegitimateStreamIsServedThroughACrowdOfUnprovenPeers) {
  using namespace stream_test;
  auto pc = lane_config(TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER);
  pc.io_timeout_ms = kShortIoTimeoutMs;
  pc.publisher_threads = 1;
  pc.max_sessions = kBacklog;
  LanePtr publisher = started_lane(pc);
  auto sc = lane_config(TAVRIN_V2_STREAM_LANE_FLAG_SUBSCRIBER);
  sc.io_timeout_ms = kPatientIoTimeoutMs;
  LanePtr subscriber = started_lane(sc);
  ASSERT_TRUE(publisher && subscriber);
  const uint16_t port = bound_port(publisher.get());
  PatternSource source;
  source.total = 1 << 20;
  auto ps = publish_spec("legit", &source, 65536);
  ASSERT_EQ(tavrin_v2_stream_lane_prepare_publish(publisher.get(), &ps), 0);

  Crowd crowd(port, kSilent, kTrickling, open_message("legit", "not-the-token"));
  const auto start = Clock::now();
  CheckingConsumer consumer;
  auto ss = subscribe_spec("legit", port, &consumer, 65536, 262144);
  ASSERT_EQ(tavrin_v2_stream_lane_subscribe(subscriber.get(), &ss), 0);
  const auto got = wait_final(subscriber.get(), "legit", kSubscribe);
  const double took = seconds_since(start);
  printf("1 MiB stream through %d silent and %d trickling peers: %.3f s\n", kSilent, kTrickling, took);
  EXPECT_EQ(got.state, TAVRIN_V2_STREAM_STATE_COMPLETED) << got.message;
  EXPECT_EQ(got.bytes, source.total);
  EXPECT_LT(took, std::chrono::duration<double>(kServedWithin).count());
}

// Two connections past the cap, then a probe that is answered: the three
// oldest were closed to make room, in the order they came, and no other.
TEST(LanePoller, TheCapClosesTheOldestWaitingConnectionsFirst) {
  using namespace tavrin_test;
  auto rc = lane_config(TAVRIN_V2_FILE_LANE_FLAG_RECEIVER);
  rc.io_timeout_ms = 600000;  // nothing waits out its deadline here
  rc.max_transfers = kBacklog;
  LanePtr receiver = start_lane(rc);
  ASSERT_TRUE(receiver);
  const uint16_t port = bound_port(receiver.get());
  constexpr size_t kCap = tavrin::v2::lane::kMaxPendingConnections;
  Crowd crowd(port, static_cast<int>(kCap + 2), 0, "");
  ASSERT_EQ(crowd.silent().size(), kCap + 2);
  ASSERT_TRUE(answered(port, offer_frame("unknown", kToken, "x")));
  for (size_t i = 0; i < crowd.silent().size(); ++i) {
    if (i < 3) {
      EXPECT_TRUE(peer_closed(crowd.silent()[i])) << "connection " << i << " should have made room";
    } else {
      EXPECT_FALSE(wait_socket_readable(crowd.silent()[i], 0)) << "connection " << i << " should still wait";
    }
  }
}

// Stop closes every waiting connection and joins the poller at once, and
// nothing of them stays open once the lane is gone.
TEST(LanePoller, StopWithManyWaitingConnectionsIsPromptAndLeaksNothing) {
  struct Case {
    const char* name;
    std::function<void*()> start;  // the started lane
    std::function<uint16_t(void*)> port;
    std::function<void(void*)> stop;
    std::function<void(void*)> destroy;
    std::string trickle;
    std::string probe;  // a first message that is refused
  };
  const Case cases[] = {
      {"file lane",
       [] {
         auto c = tavrin_test::lane_config(TAVRIN_V2_FILE_LANE_FLAG_RECEIVER);
         c.io_timeout_ms = 600000;
         c.max_transfers = kBacklog;
         return static_cast<void*>(tavrin_test::start_lane(c).release());
       },
       [](void* l) { return tavrin_test::bound_port(static_cast<tavrin_v2_file_lane_t*>(l)); },
       [](void* l) { EXPECT_EQ(tavrin_v2_file_lane_stop(static_cast<tavrin_v2_file_lane_t*>(l)), 0); },
       [](void* l) { tavrin_v2_file_lane_destroy(static_cast<tavrin_v2_file_lane_t*>(l)); },
       tavrin_test::offer_frame("legit", "not-the-token", "x"), tavrin_test::offer_frame("unknown", "t", "x")},
      {"stream lane",
       [] {
         auto c = stream_test::lane_config(TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER);
         c.io_timeout_ms = 600000;
         c.max_sessions = kBacklog;
         return static_cast<void*>(stream_test::started_lane(c).release());
       },
       [](void* l) { return stream_test::bound_port(static_cast<tavrin_v2_stream_lane_t*>(l)); },
       [](void* l) { EXPECT_EQ(tavrin_v2_stream_lane_stop(static_cast<tavrin_v2_stream_lane_t*>(l)), 0); },
       [](void* l) { tavrin_v2_stream_lane_destroy(static_cast<tavrin_v2_stream_lane_t*>(l)); },
       open_message("legit", "not-the-token"), open_message("unknown", "t")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = tavrin_test::open_descriptors();
    void* lane = c.start();
    ASSERT_NE(lane, nullptr);
    const uint16_t port = c.port(lane);
    {
      Crowd crowd(port, kSilent, kTrickling, c.trickle);
      ASSERT_TRUE(answered(port, c.probe));
      const auto start = Clock::now();
      c.stop(lane);
      const double took = seconds_since(start);
      printf("%s: stop with %d waiting connections: %.3f s\n", c.name, kSilent + kTrickling, took);
      EXPECT_LT(took, 5.0);
      for (int fd : crowd.all()) EXPECT_TRUE(tavrin_test::peer_closed(fd));
    }
    c.destroy(lane);
    // Wine counts no handles: there only the promptness is seen.
    if (before > 0) {
      EXPECT_EQ(tavrin_test::open_descriptors(), before) << "descriptor leak";
    }
  }
}

}  // namespace
