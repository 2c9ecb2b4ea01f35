// Slow and hostile peers, careless hosts and stops, driven from outside:
// raw TCP peers on loopback, two runtimes and hosts that read slowly. Every
// envelope a runtime accepted must end in exactly one outcome, no single
// peer may stall or starve the others, and stop must be prompt.
#include "loopback_harness.h"

#include <random>

#include "pipe_helpers.h"

namespace {

using namespace tavrin_loopback;
namespace transport = tavrin::v2::transport;
using tavrin_test::close_socket;
using tavrin_test::connect_loopback;
using tavrin_test::free_port;
using tavrin_test::kDeadlineMs;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kEventControlRejected = 4;
constexpr uint32_t kEventQueueRejected = 5;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string one_way(const std::string& id, const std::string& target, int32_t timeout_ms = 2000) {
  transport::Envelope e;
  e.ParseFromString(request(id, target, timeout_ms));
  e.set_one_way(true);
  e.clear_reply_to();
  return e.SerializeAsString();
}

// --- raw TCP ------------------------------------------------------------------

void put_u32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}
void put_u64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

std::string tcp_frame(const std::string& body) {
  std::string out;
  put_u64(&out, body.size());
  return out + body;
}

std::string t2q1(uint32_t timeout_ms, const std::string& envelope) {
  std::string body = "T2Q1";
  put_u32(&body, timeout_ms);
  put_u64(&body, envelope.size());
  return body + envelope;
}

std::string t2r1(uint32_t kind, uint32_t reason, const std::string& detail, const std::string& payload) {
  std::string body = "T2R1";
  put_u32(&body, kind);
  put_u32(&body, reason);
  put_u32(&body, static_cast<uint32_t>(detail.size()));
  return body + detail + payload;
}

// The body of the next TCP frame, or nothing on close, error or deadline.
std::optional<std::string> read_tcp_frame(int fd, int timeout_ms = kDeadlineMs) {
  if (!tavrin_test::wait_socket_readable(fd, timeout_ms)) return std::nullopt;
  std::string head(8, '\0');
  if (!tavrin_test::recv_exact(fd, head.data(), 8)) return std::nullopt;
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= static_cast<uint64_t>(static_cast<uint8_t>(head[i])) << (8 * i);
  if (n > (64u << 20)) return std::nullopt;
  std::string body(n, '\0');
  if (!tavrin_test::recv_exact(fd, body.data(), n)) return std::nullopt;
  return body;
}

// A peer that answers every request on its own connection with whatever
// `reply` makes of the request's envelope (a whole "T2R1" body).
class ReplyingPeer {
 public:
  using Reply = std::function<std::string(const transport::Envelope&)>;
  explicit ReplyingPeer(Reply reply) : reply_(std::move(reply)) {
    fd_ = listen_loopback(&port_, 64);
    if (port_ != 0) thread_ = std::thread([this] { Serve(); });
  }
  ~ReplyingPeer() {
    quit_.store(true);
    if (thread_.joinable()) thread_.join();
    close_socket(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void Serve() {
    // Accepts only once a connection waits, so quitting needs no wake-up.
    while (!quit_.load()) {
      if (!tavrin_test::wait_socket_readable(fd_, 20)) continue;
      const int conn = tavrin_test::accept_socket(fd_);
      if (conn < 0) return;
      std::optional<std::string> body = read_tcp_frame(conn);
      transport::Envelope e;
      if (body && body->size() >= 16 && body->compare(0, 4, "T2Q1") == 0 && e.ParseFromString(body->substr(16))) {
        const std::string out = tcp_frame(reply_(e));
        (void)tavrin_test::send_all(conn, out.data(), out.size());
      }
      close_socket(conn);
    }
  }

  Reply reply_;
  std::atomic<bool> quit_{false};
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// One runtime that owns "here" (its own host) and sends "svc" to `port`.
struct Sender {
  explicit Sender(uint32_t mode = 0, int32_t capacity = 256, AnswerPlan plan = silent_plan()) : node(mode, capacity) {
    if (!node.Ready()) return;
    node.Serve(plan);
  }
  static AnswerPlan silent_plan() {
    AnswerPlan plan;
    plan.answer = false;
    return plan;
  }
  bool Start(uint16_t svc_port) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const uint16_t own = free_port();
      if (own == 0) continue;
      if (node.Apply({{"here", kSingleOwner, {{own, TAVRIN_V2_ENDPOINT_FLAG_LOCAL}}},
                      {"svc", kSingleOwner, {{svc_port}}}}) == 0 &&
          node.Start() == 0) {
        return true;
      }
    }
    return false;
  }
  Node node;
};

// --- 1. stop while the host is still reading ------------------------------------

// Host threads keep submitting local and unroutable requests while a host
// that reads one frame per millisecond is read from, and stop comes in the
// middle: everything the runtime accepted reaches the host once, as a
// delivery or a deadletter, and the counters say what the host got.
TEST(StopWhileTheHostReads, LosesNothingAndCountsWhatTheHostGot) {
  TAVRIN_SKIP_ON_WINDOWS("wine can starve the host's reader past the stop flush's 1 s no-progress limit on a "
                         "loaded machine; the lanes then drop what is left, as they must for a host that stopped "
                         "reading");
  AnswerPlan plan;
  plan.answer = false;
  plan.read_pace_us = 1000;
  Sender s(0, 64, plan);
  ASSERT_TRUE(s.node.Ready());
  ASSERT_TRUE(s.Start(free_port()));

  std::atomic<bool> stopped{false};
  std::vector<std::vector<std::string>> accepted(3);
  std::vector<std::thread> writers;
  for (size_t t = 0; t < accepted.size(); ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stopped.load(); ++i) {
        std::string id = "w";
        id += std::to_string(t);
        id += '-';
        id += std::to_string(i);
        const tavrin_v2_status_t rc = s.node.Submit(request(id, i % 2 == 0 ? "here" : "nowhere"));
        if (rc == 0) accepted[t].push_back(id);
        if (rc == TAVRIN_V2_STATUS_CLOSED) return;
        if (rc != 0) tavrin_test::pause_between_looks();  // refused: room comes as the runtime works
      }
    });
  }
  ASSERT_TRUE(s.node.host().AwaitTotal(100, kDeadlineMs));
  const Clock::time_point stop_start = Clock::now();
  ASSERT_EQ(s.node.Stop(), 0);
  const double stop_seconds = seconds_since(stop_start);
  stopped.store(true);
  for (auto& w : writers) w.join();
  s.node.host().Join();

  std::vector<std::string> ids;
  for (auto& list : accepted) ids.insert(ids.end(), list.begin(), list.end());
  const HostSide::Tally got = s.node.host().Counts();
  size_t without_outcome = 0;
  for (const std::string& id : ids) without_outcome += got.by_id.count(id) == 0 ? 1 : 0;
  std::cout << "[figures] accepted " << ids.size() << ", without outcome " << without_outcome << ", stop "
            << stop_seconds << " s, deadletters_emitted " << s.node.Counter(kCounterDeadlettersEmitted)
            << ", deadletters read " << got.deadletters << "\n";
  EXPECT_EQ(got.undecodable, 0u);
  expect_each_once(got, ids);
  EXPECT_EQ(got.deliveries + got.deadletters, ids.size());
  EXPECT_EQ(s.node.Counter(kCounterDeadlettersEmitted), got.deadletters);
}

// --- 2. stop with an exchange in flight to a silent peer ------------------------

class StopWithASilentPeer : public ::testing::TestWithParam<uint32_t> {};

// The peer takes the connection and the first frame and never answers; the
// job has 20 s. Stop ends the exchange at once: the job becomes a reason-8
// deadletter rather than holding stop until its deadline.
TEST_P(StopWithASilentPeer, AbortsTheExchangeAndDeadlettersTheJob) {
  std::atomic<bool> reached{false};
  ScriptedEndpoint silent([&] { reached.store(true); }, true);
  ASSERT_NE(silent.port(), 0);
  Sender s(GetParam());
  ASSERT_TRUE(s.node.Ready());
  ASSERT_TRUE(s.Start(silent.port()));
  ASSERT_EQ(s.node.Submit(request("held", "svc", 20000)), 0);
  ASSERT_TRUE(eventually([&] { return reached.load(); }));

  const Clock::time_point stop_start = Clock::now();
  ASSERT_EQ(s.node.Stop(), 0);
  std::cout << "[figures] stop " << seconds_since(stop_start) << " s\n";
  auto got = s.node.host().Deadletter("held");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first.reason(), transport::DEADLETTER_REASON_RUNTIME_STOPPED);
  EXPECT_EQ(got->first.detail(), "runtime stopped during remote delivery");
}

INSTANTIATE_TEST_SUITE_P(Faults, StopWithASilentPeer, ::testing::Values(0u, 1u),
                         connection_mode_name);

// --- 3. a bad length prefix on a host pipe --------------------------------------

std::vector<tavrin_v2_monitor_event_t> events_of(Node& n, uint32_t kind) { return n.Events(kind); }

// A frame longer than the request maximum but still plausible is skipped:
// the host gets a reason-9 deadletter for it and the frames after it flow.
TEST(HostFrameLengths, AnOversizedRequestFrameIsDeadletteredAndTheFramesAfterItFlow) {
  AnswerPlan plan;
  plan.answer = false;
  Sender s(0, 256, plan);  // request frames of up to 1 MiB
  ASSERT_TRUE(s.node.Ready());
  ASSERT_TRUE(s.Start(free_port()));
  const std::string big(1024 * 1024 + 1, 'x');
  ASSERT_TRUE(s.node.WriteRequest(big));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(s.node.WriteRequest(request("after-" + std::to_string(i), "here")));

  auto refused = s.node.host().Deadletter("", kDeadlineMs);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->first.reason(), transport::DEADLETTER_REASON_INVALID_ENVELOPE);
  EXPECT_EQ(refused->first.detail(), "host frame larger than the maximum");
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(s.node.host().Delivery("after-" + std::to_string(i)).has_value()) << i;
  std::vector<tavrin_v2_monitor_event_t> events = events_of(s.node, kEventQueueRejected);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value, 1u);  // ingress
  EXPECT_STREQ(tavrin_v2_monitor_queue_reject_detail_name(static_cast<int32_t>(events[0].a)), "frame_too_large");
  EXPECT_EQ(s.node.Stats().queue_rejections, 1u);
}

// A length no request can have means the stream is lost: the runtime says
// so and stops reading, so that the host's next write fails.
TEST(HostFrameLengths, AnImpossibleLengthEndsTheRequestPipeVisibly) {
  AnswerPlan plan;
  plan.answer = false;
  Sender s(0, 256, plan);
  ASSERT_TRUE(s.node.Ready());
  ASSERT_TRUE(s.Start(free_port()));
  const std::string header = tavrin_test::header_bytes(uint64_t{1} << 63);
  ASSERT_TRUE(tavrin_test::write_all(s.node.handles().request_write_fd, header.data(), header.size()));

  ASSERT_TRUE(eventually([&] { return !events_of(s.node, kEventQueueRejected).empty(); }));
  std::vector<tavrin_v2_monitor_event_t> events = events_of(s.node, kEventQueueRejected);
  EXPECT_STREQ(tavrin_v2_monitor_queue_reject_detail_name(static_cast<int32_t>(events[0].a)), "stream_lost");
  EXPECT_EQ(s.node.Stats().queue_rejections, 1u);
  size_t refused = 0;
  for (int i = 0; i < 50; ++i) {
    if (!s.node.WriteRequest(request("lost-" + std::to_string(i), "here"))) ++refused;
  }
  std::cout << "[figures] valid writes after the bad length that failed: " << refused << " of 50\n";
  EXPECT_EQ(refused, 50u);
  // Direct submissions still work.
  ASSERT_EQ(s.node.Submit(request("direct", "here")), 0);
  EXPECT_TRUE(s.node.host().Delivery("direct").has_value());
}

TEST(HostFrameLengths, TheControlPipeReportsBothAndAppliesTheSnapshotAfterASkippedFrame) {
  AnswerPlan plan;
  plan.answer = false;
  Sender s(0, 256, plan);
  ASSERT_TRUE(s.node.Ready());
  const uint16_t svc = free_port();
  ASSERT_TRUE(s.Start(svc));
  std::vector<RouteSpec> routes = {{"svc", kSingleOwner, {{svc}}}};

  // Over the 1 MiB control maximum: skipped, counted, and the next applies.
  ASSERT_TRUE(s.node.WriteControl(std::string(1024 * 1024 + 1, 'c')));
  const uint64_t next = s.node.TakeGeneration();
  ASSERT_TRUE(s.node.WriteControl(control_envelope(next, routes)));
  ASSERT_TRUE(eventually([&] { return s.node.Stats().generation == next; }));
  std::vector<tavrin_v2_monitor_event_t> rejected = events_of(s.node, kEventControlRejected);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(static_cast<int64_t>(rejected[0].a), -5);
  EXPECT_EQ(s.node.Stats().control_rejected_io, 1u);

  // An impossible length: reported, and the pipe ends.
  const std::string header = tavrin_test::header_bytes(~uint64_t{0});
  ASSERT_TRUE(tavrin_test::write_all(s.node.handles().control_write_fd, header.data(), header.size()));
  ASSERT_TRUE(eventually([&] { return events_of(s.node, kEventControlRejected).size() == 2; }));
  EXPECT_EQ(static_cast<int64_t>(events_of(s.node, kEventControlRejected)[1].a), -7);
  EXPECT_EQ(s.node.Stats().control_rejections, 2u);
  EXPECT_FALSE(s.node.WriteControl(control_envelope(s.node.TakeGeneration(), routes)));
}

// --- 4. replies a peer should not have sent -------------------------------------

struct BadReplyCase {
  const char* name;
  std::function<std::string(const transport::Envelope&)> reply;
  const char* detail;  // of the runtime's own reason-7 deadletter; null: forwarded
};

std::string response_with(const std::string& correlation_id, transport::MessageKind kind) {
  transport::Envelope e;
  e.set_message_id("peer-answer");
  e.set_correlation_id(correlation_id);
  e.set_kind(kind);
  e.set_source("peer");
  e.set_target("host-a");
  return e.SerializeAsString();
}

std::string deadletter_for(const transport::Envelope& request, int reason) {
  transport::Deadletter d;
  *d.mutable_original_envelope() = request;
  d.set_reason(static_cast<transport::DeadletterReason>(reason));
  d.set_detail("peer says no");
  return d.SerializeAsString();
}

std::vector<BadReplyCase> bad_reply_cases() {
  return {
      {"empty response", [](const transport::Envelope&) { return t2r1(1, 0, "", ""); },
       "remote endpoint returned an empty response"},
      {"response that is no envelope", [](const transport::Envelope&) { return t2r1(1, 0, "", "\xff\xff\xff"); },
       "remote endpoint returned a malformed response"},
      {"request instead of a response",
       [](const transport::Envelope& r) {
         return t2r1(1, 0, "", response_with(r.message_id(), transport::MESSAGE_KIND_REQUEST));
       },
       "remote endpoint returned a malformed response"},
      {"response to another request",
       [](const transport::Envelope&) {
         return t2r1(1, 0, "", response_with("someone-else", transport::MESSAGE_KIND_RESPONSE));
       },
       "remote endpoint returned a response for another request"},
      {"deadletter for another request",
       [](const transport::Envelope& r) {
         transport::Envelope other = r;
         other.set_message_id("someone-else");
         return t2r1(2, 2, "", deadletter_for(other, 2));
       },
       "remote endpoint returned a deadletter for another request"},
      {"no result with a reason out of range", [](const transport::Envelope&) { return t2r1(0, 99, "odd", ""); },
       "remote endpoint gave unknown deadletter reason 99: odd"},
      {"a good response",
       [](const transport::Envelope& r) {
         return t2r1(1, 0, "", response_with(r.message_id(), transport::MESSAGE_KIND_RESPONSE));
       },
       nullptr},
      {"a good deadletter", [](const transport::Envelope& r) { return t2r1(2, 2, "", deadletter_for(r, 2)); },
       nullptr},
  };
}

TEST(PeerReplies, OnlyAReplyForThisRequestIsForwardedAndEveryOtherEndsAsItsDeadletter) {
  for (const BadReplyCase& c : bad_reply_cases()) {
    SCOPED_TRACE(c.name);
    ReplyingPeer peer(c.reply);
    ASSERT_NE(peer.port(), 0);
    Sender s;
    ASSERT_TRUE(s.node.Ready());
    ASSERT_TRUE(s.Start(peer.port()));
    ASSERT_EQ(s.node.Submit(request("q", "svc")), 0);
    ASSERT_TRUE(s.node.host().AwaitTotal(1, kDeadlineMs)) << "no outcome at all";
    ASSERT_EQ(s.node.Stop(), 0);
    s.node.host().Join();
    const HostSide::Tally got = s.node.host().Counts();
    EXPECT_EQ(got.undecodable, 0u);
    EXPECT_EQ(got.responses + got.deadletters, 1u);
    EXPECT_EQ(got.by_id.count("q"), 1u) << "the outcome belongs to another request";
    if (c.detail == nullptr) continue;
    auto d = s.node.host().Deadletter("q", 0);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->first.reason(), transport::DEADLETTER_REASON_REMOTE_TRANSPORT_FAILED);
    EXPECT_EQ(d->first.detail(), c.detail);
    EXPECT_EQ(d->first.original_envelope().message_id(), "q");
  }
}

// Random replies: each request still ends exactly once.
TEST(PeerReplies, RandomRepliesLeaveNoRequestWithoutAnOutcome) {
  std::mutex mu;
  std::mt19937 random(12);
  ReplyingPeer peer([&](const transport::Envelope& r) {
    std::lock_guard<std::mutex> lock(mu);
    const uint32_t kind = random() % 4;
    const uint32_t reason = random() % 20;
    std::string detail(random() % 8, '\0');
    for (char& ch : detail) ch = static_cast<char>(random());
    std::string payload;
    switch (random() % 4) {
      case 0:
        payload.resize(random() % 32);
        for (char& ch : payload) ch = static_cast<char>(random());
        break;
      case 1:
        payload = response_with(random() % 2 ? r.message_id() : "other", transport::MESSAGE_KIND_RESPONSE);
        break;
      case 2:
        payload = deadletter_for(r, static_cast<int>(random() % 20));
        break;
      default:
        break;
    }
    return t2r1(kind, reason, detail, payload);
  });
  ASSERT_NE(peer.port(), 0);
  Sender s(0, 1024);
  ASSERT_TRUE(s.node.Ready());
  ASSERT_TRUE(s.Start(peer.port()));
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    std::string id = "r";
    id += std::to_string(i);
    ids.push_back(id);
    ASSERT_EQ(s.node.Submit(request(ids.back(), "svc")), 0);
  }
  EXPECT_TRUE(s.node.host().AwaitTotal(ids.size(), 60000));
  ASSERT_EQ(s.node.Stop(), 0);
  s.node.host().Join();
  const HostSide::Tally got = s.node.host().Counts();
  size_t without_outcome = 0;
  for (const std::string& id : ids) without_outcome += got.by_id.count(id) == 0 ? 1 : 0;
  std::cout << "[figures] random replies: " << without_outcome << " of " << ids.size() << " without outcome, "
            << got.undecodable << " undecodable\n";
  EXPECT_EQ(got.undecodable, 0u);
  expect_each_once(got, ids);
  EXPECT_EQ(got.responses + got.deadletters, ids.size());
}

// --- 5. one-way requests between runtimes ---------------------------------------

class OneWayBetweenRuntimes : public ::testing::TestWithParam<uint32_t> {};

// B's host gets the one-way request and never answers it; A's host hears
// nothing of it, and a request sent after it is served at once.
TEST_P(OneWayBetweenRuntimes, IsDeliveredWithoutAnAnswerAndHoldsNothing) {
  AnswerPlan plan;
  plan.from = "host-a";
  Pair p(GetParam(), GetParam(), plan);
  ASSERT_TRUE(p.Ready());
  ASSERT_EQ(p.a.Apply({{"svc", kSingleOwner, {{p.b_port}}}}), 0);
  ASSERT_EQ(p.a.Start(), 0);
  {
    AnswerPlan only_requests = plan;
    only_requests.from = "nobody";  // the one-way is never answered
    p.b.Answering(only_requests);
  }
  ASSERT_EQ(p.a.Submit(one_way("ow", "svc", 2000)), 0);
  ASSERT_TRUE(p.b.host().Delivery("ow").has_value());
  p.b.Answering(plan);
  ASSERT_EQ(p.a.Submit(request("next", "svc", 5000)), 0);
  ASSERT_TRUE(p.a.host().Response("next").has_value());
  ASSERT_EQ(p.a.Stop(), 0);
  p.a.host().Join();
  const HostSide::Tally a = p.a.host().Counts();
  EXPECT_EQ(a.by_id.count("ow"), 0u) << "the one-way came back to its sender";
  EXPECT_EQ(a.deadletters, 0u);
  EXPECT_EQ(p.a.Counter(kCounterRemoteReplyTimeouts), 0u);
  EXPECT_EQ(p.b.Counter(kCounterRemoteReplyTimeouts), 0u);
}

INSTANTIATE_TEST_SUITE_P(Faults, OneWayBetweenRuntimes, ::testing::Values(0u, 1u),
                         connection_mode_name);

// A raw peer's one-way with the longest timeout it can name is answered at
// once with an empty response, and delivered.
TEST(OneWayBetweenRuntimes, ARawPeersOneWayIsAnsweredAtOnce) {
  Node b;
  ASSERT_TRUE(b.Ready());
  AnswerPlan plan;
  plan.answer = false;
  b.Serve(plan);
  const uint16_t port = b.StartOwning("svc");
  ASSERT_NE(port, 0);
  const int fd = connect_loopback(port);
  ASSERT_GE(fd, 0);
  const std::string out = tcp_frame(t2q1(0xFFFFFFFFu, one_way("raw", "svc")));
  ASSERT_TRUE(tavrin_test::send_all(fd, out.data(), out.size()));
  std::optional<std::string> reply = read_tcp_frame(fd, 5000);
  close_socket(fd);
  ASSERT_TRUE(reply.has_value()) << "no reply within five seconds";
  EXPECT_EQ(*reply, t2r1(1, 0, "", ""));
  EXPECT_TRUE(b.host().Delivery("raw").has_value());
}

// --- 6. the shared frame budget under a header-only attack ----------------------

// A peer keeps a 64 MiB frame header open on B's listener, renewing it
// before B's I/O deadline closes it. B's host still gets A's requests, and
// B's own requests to A still find budget to be sent.
TEST(FrameBudget, AHeaderAloneHoldsAlmostNothing) {
  AnswerPlan b_plan;
  b_plan.from = "host-a";
  Pair p(0, 0, b_plan);
  ASSERT_TRUE(p.Ready());
  AnswerPlan a_plan;
  a_plan.from = "host-b";
  a_plan.name = "a";
  std::vector<RouteSpec> a_routes, b_routes;
  ASSERT_TRUE(start_both_ways(p, &a_routes, &b_routes));
  p.a.Answering(a_plan);

  std::atomic<bool> attacking{true};
  std::atomic<int> renewals{0};
  std::thread attacker([&] {
    while (attacking.load()) {
      const int fd = connect_loopback(p.b_port);
      if (fd < 0) continue;
      std::string head;
      put_u64(&head, 64u << 20);
      head += 'x';
      (void)tavrin_test::send_all(fd, head.data(), head.size());
      renewals.fetch_add(1);
      const auto until = Clock::now() + std::chrono::milliseconds(900);
      while (attacking.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      close_socket(fd);
    }
  });
  ASSERT_TRUE(eventually([&] { return renewals.load() > 0; }));
  ASSERT_TRUE(eventually(
      [&] { return tavrin_v2_transport_provider_frame_bytes_reserved(p.b.rt()->provider) > 0; }));

  std::vector<std::string> inbound, outbound;
  for (int i = 0; i < 10; ++i) {
    inbound.push_back("in-" + std::to_string(i));
    outbound.push_back("out-" + std::to_string(i));
    ASSERT_EQ(p.a.Submit(request(inbound.back(), "svc", 3000)), 0);
    ASSERT_EQ(p.b.Submit(request(outbound.back(), "from-b", 3000, "host-b")), 0);
  }
  size_t served_in = 0, served_out = 0;
  for (const std::string& id : inbound) served_in += p.a.host().Response(id).has_value() ? 1 : 0;
  for (const std::string& id : outbound) served_out += p.b.host().Response(id).has_value() ? 1 : 0;
  attacking.store(false);
  attacker.join();
  std::cout << "[figures] during the attack: " << served_in << " of 10 inbound and " << served_out
            << " of 10 outbound requests served\n";
  EXPECT_EQ(served_in, inbound.size());
  EXPECT_EQ(served_out, outbound.size());
}

// --- 7. silent connections and the session slots --------------------------------

// Sixteen connections that never send a byte take every session slot; a
// runtime's request still gets in, and each silent connection is closed once
// the I/O deadline passes without a frame header.
TEST(SessionSlots, SilentConnectionsNeitherLockOthersOutNorStay) {
  Pair p(0, 0);
  ASSERT_TRUE(p.Ready());
  ASSERT_EQ(p.a.Apply({{"svc", kSingleOwner, {{p.b_port}}}}), 0);
  ASSERT_EQ(p.a.Start(), 0);
  std::vector<int> silent;
  for (int i = 0; i < 16; ++i) {
    silent.push_back(connect_loopback(p.b_port));
    ASSERT_GE(silent.back(), 0);
  }

  size_t served = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string id = "in-" + std::to_string(i);
    ASSERT_EQ(p.a.Submit(request(id, "svc", 3000)), 0);
    served += p.a.host().Response(id).has_value() ? 1 : 0;
  }
  std::cout << "[figures] with sixteen silent connections: " << served << " of 5 requests served\n";
  EXPECT_EQ(served, 5u);
  for (size_t i = 0; i < silent.size(); ++i) {
    char byte = 0;
    const bool ended = tavrin_test::wait_socket_readable(silent[i], 5000);
    EXPECT_TRUE(ended) << "connection " << i << " stays open";
    if (ended) {
      EXPECT_LE(tavrin::v2::port::Recv(silent[i], &byte, 1), 0);  // readable: does not block
    }
    close_socket(silent[i]);
  }
}

// --- accounting under load -------------------------------------------------------

class AccountingUnderLoad : public ::testing::TestWithParam<uint32_t> {};

// A's host threads send local, remote and one-way requests while B is
// killed, started again on the same port, made silent, and A is stopped.
// A's host reads until end of file. Each request ends exactly once: a
// two-way one at A's host (delivery, response or deadletter), a one-way one
// at A's host or at whichever B had it; and A's counters agree with what its
// host read. Stop waits for a host that keeps reading, however late the
// library's own writers are (a starved process); anything a lane still
// drops is counted, so it is what is missing.
TEST_P(AccountingUnderLoad, EveryAcceptedEnvelopeEndsExactlyOnce) {
  TAVRIN_SKIP_ON_WINDOWS("every frame is queued there, so the deadletters still in a lane when A stops are released "
                         "unwritten and cannot be counted once (and under wine the phases starve)");
  const uint32_t mode = GetParam();
  AnswerPlan answering;
  answering.from = "host-a";
  auto b = std::make_unique<Node>(mode, 1024);
  ASSERT_TRUE(b->Ready());
  b->Serve(answering);
  const uint16_t b_port = b->StartOwning("svc");
  ASSERT_NE(b_port, 0);
  Sender a(mode, 1024);
  ASSERT_TRUE(a.node.Ready());
  ASSERT_TRUE(a.Start(b_port));

  std::atomic<bool> quit{false};
  std::vector<std::vector<std::string>> two_way(3), one_way_ids(3);
  std::vector<std::thread> writers;
  for (size_t t = 0; t < two_way.size(); ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !quit.load(); ++i) {
        std::string id = "a";
        id += std::to_string(t);
        id += '-';
        id += std::to_string(i);
        const int kind = i % 4;
        const std::string bytes = kind == 0   ? request(id, "here")
                                  : kind == 1 ? request(id, "svc", 1500)
                                  : kind == 2 ? one_way(id, "svc", 1500)
                                              : request(id, "nowhere");
        const tavrin_v2_status_t rc = a.node.Submit(bytes);
        if (rc == 0) (kind == 2 ? one_way_ids : two_way)[t].push_back(id);
        if (rc == TAVRIN_V2_STATUS_CLOSED) return;
        if (rc != 0) tavrin_test::pause_between_looks();  // refused: room comes as the runtime works
      }
    });
  }
  // Each phase lasts until A has seen it at work.
  const auto reaches = [&](tavrin_v2_runtime_counter_t which, uint64_t more) {
    const uint64_t target = a.node.Counter(which) + more;
    return eventually([&] { return a.node.Counter(which) >= target; });
  };
  EXPECT_TRUE(reaches(kCounterRemoteResponsesForwarded, 20));
  // Killed: stopped and gone; its port refuses.
  ASSERT_EQ(b->Stop(), 0);
  std::unique_ptr<Node> first_b = std::move(b);
  first_b->host().Join();
  EXPECT_TRUE(reaches(kCounterRemoteTransportFailures, 5));
  // Started again on the same port.
  b = std::make_unique<Node>(mode, 1024);
  ASSERT_TRUE(b->Ready());
  b->Serve(answering);
  ASSERT_EQ(b->Apply({{"svc", kSingleOwner, {{b_port, TAVRIN_V2_ENDPOINT_FLAG_LOCAL}}}}), 0);
  ASSERT_EQ(b->Start(), 0);
  EXPECT_TRUE(reaches(kCounterRemoteResponsesForwarded, 20));
  // Silent: B's host takes requests and never answers.
  AnswerPlan silent = answering;
  silent.answer = false;
  b->Answering(silent);
  EXPECT_TRUE(reaches(kCounterRemoteReplyTimeouts, 1));
  ASSERT_EQ(a.node.Stop(), 0);
  quit.store(true);
  for (auto& w : writers) w.join();
  a.node.host().Join();
  ASSERT_EQ(b->Stop(), 0);
  b->host().Join();

  const HostSide::Tally got = a.node.host().Counts();
  const tavrin_v2_runtime_stats_ex_t stats = a.node.StatsEx();
  const uint64_t dropped =
      stats.delivered_request_lane_dropped + stats.response_lane_dropped + stats.deadletter_lane_dropped;
  EXPECT_EQ(got.undecodable, 0u);
  std::vector<std::string> ids, one_ways;
  for (auto& list : two_way) ids.insert(ids.end(), list.begin(), list.end());
  for (auto& list : one_way_ids) one_ways.insert(one_ways.end(), list.begin(), list.end());
  size_t missing = 0;
  for (const std::string& id : ids) {
    auto it = got.by_id.find(id);
    if (it == got.by_id.end()) {
      ++missing;
    } else if (it->second != 1) {
      ADD_FAILURE() << id << " came back " << it->second << " times";
    }
  }
  // A one-way request ends at A's host or at the B that had it; it may end
  // at both only when B took it and its answer was lost, which A's deadletter
  // then says (the delivery is ambiguous).
  const HostSide::Tally first = first_b->host().Counts(), second = b->host().Counts();
  size_t one_way_missing = 0, one_way_repeated = 0, one_way_here = 0, one_way_ambiguous = 0;
  for (const std::string& id : one_ways) {
    const auto times = [&id](const HostSide::Tally& t) {
      auto it = t.by_id.find(id);
      return it == t.by_id.end() ? 0 : it->second;
    };
    const int here = times(got), there = times(first) + times(second);
    one_way_here += static_cast<size_t>(here);
    if (here + there == 0) ++one_way_missing;
    if (here > 1 || there > 1) ++one_way_repeated;
    if (here == 1 && there == 1) {
      auto d = a.node.host().Deadletter(id, 0);
      tavrin_v2_transport_failure_t failure = {};
      const bool ambiguous = d.has_value() &&
                             tavrin_v2_transport_parse_deadletter_transport_failure(
                                 reinterpret_cast<const uint8_t*>(d->second.data()), d->second.size(), &failure) == 0 &&
                             failure.certainty == TAVRIN_V2_FAILURE_CERTAINTY_AMBIGUOUS;
      ++(ambiguous ? one_way_ambiguous : one_way_repeated);
    }
  }
  EXPECT_EQ(missing + one_way_missing, dropped) << "missing two-way " << missing << ", one-way " << one_way_missing;
  EXPECT_EQ(one_way_repeated, 0u);
  EXPECT_EQ(got.responses + got.deadletters + got.deliveries + dropped, ids.size() + one_way_here + one_way_missing);
  EXPECT_EQ(a.node.Counter(kCounterDeadlettersEmitted), got.deadletters);
  EXPECT_EQ(a.node.Counter(kCounterRemoteResponsesForwarded), got.responses + stats.response_lane_dropped);
  std::cout << "[figures] mode " << mode << ": " << ids.size() << " two-way and " << one_ways.size()
            << " one-way accepted (" << one_way_ambiguous << " of them ambiguous); " << got.responses << " responses, " << got.deliveries << " deliveries, "
            << got.deadletters << " deadletters at A; " << missing + one_way_missing << " missing, " << dropped
            << " dropped\n";
}

INSTANTIATE_TEST_SUITE_P(Faults, AccountingUnderLoad, ::testing::Values(0u, 1u),
                         connection_mode_name);

}  // namespace
