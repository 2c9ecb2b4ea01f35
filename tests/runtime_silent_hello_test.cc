// A pooled runtime whose route leads first to a peer that takes TCP
// connections and never says a word: the persistence hello on each new
// connection goes unanswered, and that must cost about a second, not the
// request's whole timeout, so the request still fails over and is answered.
#include "loopback_harness.h"

namespace {

using namespace tavrin_loopback;

// Accepts every connection and holds it open, reading and writing nothing,
// until destroyed.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = tavrin_test::listen_loopback(&port_, 16);
    if (port_ != 0) thread_ = std::thread([this] { Serve(); });
  }
  ~SilentPeer() {
    quit_.store(true);
    if (thread_.joinable()) thread_.join();
    for (int conn : held_) tavrin_test::close_socket(conn);
    if (fd_ >= 0) tavrin_test::close_socket(fd_);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void Serve() {
    // Looks for quitting between short waits, so destruction needs no wake-up.
    while (!quit_.load()) {
      if (!tavrin_test::wait_socket_readable(fd_, 20)) continue;
      const int conn = tavrin_test::accept_socket(fd_);
      if (conn < 0) continue;
      held_.push_back(conn);  // only this thread touches it until the join
      connections_.fetch_add(1);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> quit_{false};
  std::atomic<int> connections_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// Weighted round robin over {silent peer, B}: the shared cursor sends every
// request to the silent peer first. Each has 3 s; a hello that waited for the
// whole of it would leave nothing for B, and the request would end as an
// expired deadletter instead of B's answer.
TEST(SilentHello, PooledRequestFailsOverPastAPeerThatNeverAnswersTheHello) {
  Pair p(1, 1);
  ASSERT_TRUE(p.Ready());
  SilentPeer silent;
  ASSERT_NE(silent.port(), 0);
  ASSERT_EQ(p.a.Apply({{"svc", kRoundRobin, {{silent.port()}, {p.b_port}}}}), 0);
  ASSERT_EQ(p.a.Start(), 0);

  for (int i = 0; i < 4; ++i) {
    const std::string id = "past-silence-" + std::to_string(i);
    SCOPED_TRACE(id);
    ASSERT_EQ(p.a.Submit(request(id, "svc", 3000)), 0);
    std::optional<transport::Envelope> got = p.a.host().Response(id);
    ASSERT_TRUE(got.has_value()) << "no answer; " << p.a.host().Counts().first_deadletter;
    EXPECT_EQ(got->payload(), "answered by b: payload of " + id);
  }

  EXPECT_EQ(p.a.Counter(kCounterRemoteResponsesForwarded), 4u);
  EXPECT_EQ(p.a.Counter(kCounterDeadlettersEmitted), 0u);
  // Each request went through the silent peer first and recovered on B.
  EXPECT_EQ(p.a.Counter(kCounterRemoteFailoverRecoveries), 4u);
  EXPECT_EQ(p.b.Received(), 4u);
  EXPECT_GE(silent.connections(), 1);
}

}  // namespace
