// A pooled runtime whose route leads first to a peer that takes TCP
// connections and then never finishes the persistence hello: it says nothing,
// answers one byte at a time, or reads the hello a byte at a time and answers
// a byte for each. The hello as a whole must cost about a second, not the
// request's whole timeout, however the peer spaces its bytes, so the request
// still fails over and is answered. A peer that answers the hello in small
// pieces but within the second keeps its persistent connection.
#include "loopback_harness.h"

namespace {

using namespace tavrin_loopback;

enum class HelloScript {
  silent,         // reads and writes nothing
  trickle_answer,  // reads the hello, then sends the answer one byte per pace
  trickle_both,   // reads one byte of the hello and sends one of the answer, per pace
  on_time,        // trickles the answer within the second, then serves requests
};

constexpr size_t kHelloFrame = 20;  // 8-byte length and the 12-byte body

std::string hello_answer() {
  std::string body("T2A1", 4);
  const uint32_t version = 1, flags = 1;
  body.append(reinterpret_cast<const char*>(&version), 4);
  body.append(reinterpret_cast<const char*>(&flags), 4);
  return tavrin_test::frame_bytes(body);
}

// A "T2R1" answer of kind 1 carrying `host`'s response to the request body.
std::string response_frame(const std::string& request_body, const std::string& host) {
  transport::Envelope request;
  if (request_body.size() < 16 || request_body.compare(0, 4, "T2Q1") != 0 ||
      !request.ParseFromString(request_body.substr(16))) {
    return {};
  }
  const std::string envelope = response_to(request, host);
  std::string body("T2R1", 4);
  const uint32_t head[3] = {1, 0, 0};  // kind, reason, detail length
  body.append(reinterpret_cast<const char*>(head), sizeof(head));
  return tavrin_test::frame_bytes(body + envelope);
}

// Accepts every connection and plays the script on each, on a thread of its
// own, until destroyed.
class HelloPeer {
 public:
  HelloPeer(HelloScript script, int pace_ms) : script_(script), pace_ms_(pace_ms) {
    fd_ = tavrin_test::listen_loopback(&port_, 16);
    if (port_ != 0) acceptor_ = std::thread([this] { Accept(); });
  }
  ~HelloPeer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : conversations_) t.join();
    for (int conn : held_) tavrin_test::close_socket(conn);
    if (fd_ >= 0) tavrin_test::close_socket(fd_);
  }
  HelloPeer(const HelloPeer&) = delete;
  HelloPeer& operator=(const HelloPeer&) = delete;

  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  int answered() const { return answered_.load(); }

 private:
  bool quitting() {
    std::lock_guard<std::mutex> lock(mu_);
    return quit_;
  }

  // The peer's own pacing; false once the peer is told to quit.
  bool Pause() {
    std::unique_lock<std::mutex> lock(mu_);
    return !cv_.wait_for(lock, std::chrono::milliseconds(pace_ms_), [&] { return quit_; });
  }

  // Looks for quitting between short waits, so destruction needs no wake-up.
  bool Receive(int conn, void* out, size_t n) {
    char* p = static_cast<char*>(out);
    while (n > 0) {
      if (quitting()) return false;
      if (!tavrin_test::wait_socket_readable(conn, 20)) continue;
      const long r = tavrin::v2::port::Recv(conn, p, n);
      if (r == 0) return false;
      if (r < 0) {
        const int error = tavrin::v2::port::LastSocketError();
        if (tavrin::v2::port::IsWouldBlock(error) || tavrin::v2::port::IsInterrupted(error)) continue;
        return false;
      }
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  void Accept() {
    while (!quitting()) {
      if (!tavrin_test::wait_socket_readable(fd_, 20)) continue;
      const int conn = tavrin_test::accept_socket(fd_);
      if (conn < 0) continue;
      (void)tavrin::v2::port::TuneConnectedSocket(conn);  // each byte its own segment
      held_.push_back(conn);  // only this thread touches both lists until the join
      connections_.fetch_add(1);
      conversations_.emplace_back([this, conn] { Converse(conn); });
    }
  }

  void Converse(int conn) {
    const std::string answer = hello_answer();
    char byte = 0;
    switch (script_) {
      case HelloScript::silent:
        return;
      case HelloScript::trickle_both:
        for (size_t i = 0; i < kHelloFrame; ++i) {
          if (!Receive(conn, &byte, 1) || !Pause() || !tavrin_test::send_all(conn, &answer[i], 1)) return;
        }
        return;
      case HelloScript::trickle_answer:
      case HelloScript::on_time: {
        char hello[kHelloFrame];
        if (!Receive(conn, hello, sizeof(hello))) return;
        for (const char c : answer) {
          if (!Pause() || !tavrin_test::send_all(conn, &c, 1)) return;
        }
        break;
      }
    }
    // Serves requests on the kept connection until the client lets it go.
    for (;;) {
      uint64_t length = 0;
      std::string body;
      if (!Receive(conn, &length, sizeof(length)) || length > (1u << 20)) return;
      body.resize(static_cast<size_t>(length));
      if (!Receive(conn, body.data(), body.size())) return;
      const std::string reply = response_frame(body, "raw");
      if (reply.empty()) return;
      // Counted before it goes, so a test that has the answer sees the count.
      answered_.fetch_add(1);
      if (!tavrin_test::send_all(conn, reply.data(), reply.size())) return;
    }
  }

  const HelloScript script_;
  const int pace_ms_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::atomic<int> connections_{0};
  std::atomic<int> answered_{0};
  std::vector<int> held_;
  std::vector<std::thread> conversations_;
  std::thread acceptor_;
};

struct BadHello {
  const char* name;
  HelloScript script;
  int pace_ms;
};

void PrintTo(const BadHello& c, std::ostream* os) { *os << c.name; }

class HelloBound : public ::testing::TestWithParam<BadHello> {};

// Weighted round robin over {peer, B}: the shared cursor sends every request
// to the peer first. Each has 3 s; a hello that took the whole of it would
// leave nothing for B, and the request would end as an expired deadletter
// instead of B's answer. Every peer here takes longer than that to finish
// the hello, while no single wait for its next byte reaches a second.
TEST_P(HelloBound, PooledRequestFailsOverPastAPeerThatDoesNotFinishTheHelloInASecond) {
  HelloPeer peer(GetParam().script, GetParam().pace_ms);
  ASSERT_NE(peer.port(), 0);
  Pair p(1, 1);
  ASSERT_TRUE(p.Ready());
  ASSERT_EQ(p.a.Apply({{"svc", kRoundRobin, {{peer.port()}, {p.b_port}}}}), 0);
  ASSERT_EQ(p.a.Start(), 0);

  for (int i = 0; i < 4; ++i) {
    const std::string id = "past-the-hello-" + std::to_string(i);
    SCOPED_TRACE(id);
    ASSERT_EQ(p.a.Submit(request(id, "svc", 3000)), 0);
    std::optional<transport::Envelope> got = p.a.host().Response(id);
    ASSERT_TRUE(got.has_value()) << "no answer; " << p.a.host().Counts().first_deadletter;
    EXPECT_EQ(got->payload(), "answered by b: payload of " + id);
  }

  EXPECT_EQ(p.a.Counter(kCounterRemoteResponsesForwarded), 4u);
  EXPECT_EQ(p.a.Counter(kCounterDeadlettersEmitted), 0u);
  // Each request went through the peer first and recovered on B.
  EXPECT_EQ(p.a.Counter(kCounterRemoteFailoverRecoveries), 4u);
  EXPECT_EQ(p.b.Received(), 4u);
  EXPECT_EQ(peer.answered(), 0);
  EXPECT_GE(peer.connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Peers, HelloBound,
                         ::testing::Values(BadHello{"Silent", HelloScript::silent, 0},
                                           BadHello{"AnswerOneByteEvery700Ms", HelloScript::trickle_answer, 700},
                                           BadHello{"ReadsAndAnswersOneByteEvery250Ms", HelloScript::trickle_both,
                                                    250}),
                         [](const ::testing::TestParamInfo<BadHello>& info) { return std::string(info.param.name); });

// A peer that answers the hello in twenty pieces, all within the second,
// keeps the one persistent connection and answers every request itself.
TEST(HelloBound, AHelloAnsweredInPiecesWithinTheSecondKeepsItsConnection) {
  HelloPeer peer(HelloScript::on_time, 10);
  ASSERT_NE(peer.port(), 0);
  Node a(1);
  ASSERT_TRUE(a.Ready());
  AnswerPlan silent;
  silent.answer = false;
  a.Serve(silent);
  ASSERT_EQ(a.Apply({{"svc", kSingleOwner, {{peer.port()}}}}), 0);
  ASSERT_EQ(a.Start(), 0);

  for (int i = 0; i < 4; ++i) {
    const std::string id = "on-time-" + std::to_string(i);
    SCOPED_TRACE(id);
    ASSERT_EQ(a.Submit(request(id, "svc", 5000)), 0);
    std::optional<transport::Envelope> got = a.host().Response(id);
    ASSERT_TRUE(got.has_value()) << "no answer; " << a.host().Counts().first_deadletter;
    EXPECT_EQ(got->payload(), "answered by raw: payload of " + id);
  }
  EXPECT_EQ(peer.answered(), 4);
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(a.Counter(kCounterDeadlettersEmitted), 0u);
  EXPECT_EQ(a.Counter(kCounterRemoteFailoverAttempts), 0u);
}

}  // namespace
