// A request written by the thread that routed it, on an idle pooled
// connection or on a connection of its own to an address literal: the
// remote worker only finishes the connect and reads the reply. The replies, failures, deadletters and the stop of
// such a job must be exactly those of a job the worker sends itself. The
// peer is played by hand so that each request can be answered, dropped,
// held or read late.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "commons/tavrin_commons.h"
#include "pipe_helpers.h"
#include "runtime_harness.h"
#include "tavrin/v2/transport.pb.h"
#include "tavrin_runtime_v2.h"
#include "v2/src/host/alloc.h"
#include "v2/src/host/frame.h"
#include "v2/src/runtime/pipeline.h"
#include "v2/src/tcp/frame.h"

namespace {

namespace transport = tavrin::v2::transport;
namespace tcp = tavrin::v2::internal;

using tavrin_test::eventually;
using tavrin_test::kDeadlineMs;

std::string request(const std::string &id, size_t payload_size = 16) {
  transport::Envelope e;
  e.set_message_id(id);
  e.set_correlation_id(id);
  e.set_source("host");
  e.set_target("svc");
  e.set_kind(transport::MESSAGE_KIND_REQUEST);
  // The peer does not look at the payload: a fill is quick to make even at
  // megabytes under the thread sanitizer.
  e.set_payload(std::string(payload_size, 'p'));
  return e.SerializeAsString();
}

// Header and body in one send, so that no delayed acknowledgement holds the
// body back.
bool send_frame(int fd, std::span<const uint8_t> body) {
  std::vector<uint8_t> frame(8 + body.size());
  for (int i = 0; i < 8; ++i) frame[i] = static_cast<uint8_t>(static_cast<uint64_t>(body.size()) >> (8 * i));
  if (!body.empty()) memcpy(frame.data() + 8, body.data(), body.size());
  return tavrin_test::send_all(fd, frame.data(), frame.size());
}

// Reads one frame; `before_body` runs once the body's buffer is sized and
// before any of the body is read.
template <typename BeforeBody>
std::optional<std::vector<uint8_t>> recv_frame(int fd, BeforeBody before_body) {
  uint8_t header[8];
  if (!tavrin_test::recv_exact(fd, header, sizeof(header))) return std::nullopt;
  uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length |= static_cast<uint64_t>(header[i]) << (8 * i);
  std::vector<uint8_t> body(length);
  before_body();
  if (length > 0 && !tavrin_test::recv_exact(fd, body.data(), length)) return std::nullopt;
  return body;
}

// What the peer does with its n-th request (hellos are always acknowledged).
enum class Act {
  kAnswer,
  kCloseAfterRead,  // reads the request, then closes the connection
  kHold,            // reads the request and never answers
  kReadWhenLetGo,   // leaves the request in the socket until let_go()
};

// A peer runtime on a loopback port, persistent (it answers hellos) or
// serving one request per connection. Its small receive buffer makes a
// large request fill the sockets long before it is all sent.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<Act> acts, bool per_request = false)
      : acts_(std::move(acts)), per_request_(per_request) {
    listener_ = tavrin_test::listen_loopback(&port_);
    const int small = 64 * 1024;
    if (listener_ >= 0) {
      (void)setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&small), sizeof(small));
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPeer() {
    quit_.store(true);
    thread_.join();
    for (int fd : connections_) tavrin_test::close_socket(fd);
    tavrin_test::close_socket(listener_);
  }

  uint16_t port() const { return port_; }
  int requests_read() const { return requests_read_.load(); }
  // Connections the client has not closed yet.
  int open_connections() const { return open_connections_.load(); }
  void let_go() { let_go_.count_down(); }
  // Whether a held-back request was read because the test let it go, not
  // because the peer gave up waiting.
  bool read_when_let_go() const { return read_when_let_go_.load(); }

 private:
  Act act(int n) const { return n < static_cast<int>(acts_.size()) ? acts_[n] : Act::kAnswer; }

  void Serve() {
    while (!quit_.load()) {
      std::vector<tavrin::v2::port::PollFd> polled(connections_.size() + 1);
      polled[0].fd = listener_;
      polled[0].events = POLLIN;
      for (size_t i = 0; i < connections_.size(); ++i) {
        polled[i + 1].fd = connections_[i];
        polled[i + 1].events = POLLIN;
      }
      // A short slice, so that the destructor's quit is seen.
      if (tavrin::v2::port::Poll(polled.data(), polled.size(), 20) <= 0) continue;
      if (polled[0].revents != 0) {
        const int fd = tavrin_test::accept_socket(listener_);
        if (fd >= 0) {
          connections_.push_back(fd);
          served_.push_back(false);
          open_connections_.fetch_add(1);
        }
      }
      for (size_t i = polled.size() - 1; i >= 1; --i) {
        if (polled[i].revents != 0 && !Step(i - 1)) {
          tavrin_test::close_socket(connections_[i - 1]);
          connections_.erase(connections_.begin() + static_cast<long>(i - 1));
          served_.erase(served_.begin() + static_cast<long>(i - 1));
          open_connections_.fetch_sub(1);
        }
      }
    }
  }

  // Handles one frame on connection i; false closes the connection.
  bool Step(size_t i) {
    const int fd = connections_[i];
    // Only a connection past its hello carries requests.
    const bool held = (served_[i] || per_request_) && act(requests_read_.load()) == Act::kReadWhenLetGo;
    // A held request waits with its buffer already sized, so that reading
    // starts the moment the test lets go: by then the sender has been
    // waiting on a full socket, and a second without progress ends its write.
    std::optional<std::vector<uint8_t>> body = recv_frame(fd, [&] {
      if (held) read_when_let_go_.store(let_go_.wait());
    });
    if (!body) return false;
    tcp::PublicTcpFrameBudget budget;
    tcp::PublicTcpBudgetedFrame out;
    if (tcp::public_tcp_is_hello(*body)) {
      served_[i] = true;
      return tcp::public_tcp_encode_hello_ack(&budget, &out, nullptr) == 0 && send_frame(fd, out.bytes());
    }
    uint32_t timeout_ms = 0;
    const uint8_t *envelope = nullptr;
    size_t length = 0;
    transport::Envelope in;
    if (!tcp::public_tcp_decode_request(*body, &timeout_ms, &envelope, &length) ||
        !in.ParseFromArray(envelope, static_cast<int>(length))) {
      return false;
    }
    switch (act(requests_read_.fetch_add(1))) {
      case Act::kCloseAfterRead:
        return false;
      case Act::kHold:
        return true;
      case Act::kAnswer:
      case Act::kReadWhenLetGo:
        break;
    }
    transport::Envelope e;
    e.set_message_id("reply-" + in.message_id());
    e.set_correlation_id(in.message_id());
    e.set_source("peer");
    e.set_target(in.source());
    e.set_kind(transport::MESSAGE_KIND_RESPONSE);
    e.set_payload("answer to " + in.message_id());
    const std::string reply = e.SerializeAsString();
    return tcp::public_tcp_encode_response(tcp::kReplyKindResponse, 0, "",
                                           reinterpret_cast<const uint8_t *>(reply.data()), reply.size(), &budget, &out,
                                           nullptr) == 0 &&
           send_frame(fd, out.bytes());
  }

  std::vector<Act> acts_;
  const bool per_request_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> connections_;
  std::vector<bool> served_;
  std::atomic<int> requests_read_{0};
  std::atomic<int> open_connections_{0};
  tavrin_test::Latch let_go_{1};
  std::atomic<bool> read_when_let_go_{false}, quit_{false};
  std::thread thread_;
};

// What a deadletter says about the job, for comparing two paths.
struct Outcome {
  int32_t reason = 0;
  std::string detail;
  uint32_t attempts = 0;
  tavrin_v2_transport_failure_t failure = {};
  bool operator==(const Outcome &o) const {
    return reason == o.reason && detail == o.detail && attempts == o.attempts &&
           memcmp(&failure, &o.failure, sizeof(failure)) == 0;
  }
};

enum class Mode { kPooled, kPerRequest };

// Linux completes a loopback handshake inside connect(); elsewhere a new
// connection may still be on its way when the routing thread looks, and
// then the worker writes the request.
#if defined(__linux__)
constexpr bool kLoopbackConnectsAtOnce = true;
#else
constexpr bool kLoopbackConnectsAtOnce = false;
#endif

// Whether the routing thread can be counted on to write the request.
bool router_writes(Mode mode) { return mode == Mode::kPooled || kLoopbackConnectsAtOnce; }

const char *mode_name(Mode mode) { return mode == Mode::kPooled ? "pooled" : "one connection per request"; }

// A runtime with its remote worker running; the test plays the processor
// step that routes jobs to the peer at `host`.
class Client {
 public:
  explicit Client(uint16_t peer_port, Mode mode = Mode::kPooled, std::string host = "127.0.0.1")
      : peer_port_(peer_port), host_(std::move(host)) {
    tavrin_v2_runtime_create_options_t options = {nullptr, nullptr, 0, 16};
    rt_ = tavrin_v2_runtime_create(&options);
    EXPECT_NE(rt_, nullptr);
    if (rt_ == nullptr) return;
    handles_.struct_size = sizeof(handles_);
    EXPECT_EQ(tavrin_v2_transport_export_host_handles(&rt_->transport, &handles_), 0);
    const tavrin_v2_tcp_connection_config_t pooled = {
        sizeof(tavrin_v2_tcp_connection_config_t), 1, 1, 0xF, 0x1, 0xE, 1, 8, 0, 1024, 30000};
    const tavrin_v2_tcp_connection_config_t per_request = {
        sizeof(tavrin_v2_tcp_connection_config_t), 1, 0, 0x1, 0, 1, 1, 0, 0, 0, 0};
    EXPECT_EQ(tavrin_v2_transport_provider_configure_tcp_connection(
                  rt_->provider, mode == Mode::kPooled ? &pooled : &per_request),
              0);
    EXPECT_EQ(tavrin_v2_transport_provider_start(rt_->provider, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
    writers_ = tavrin_test::start_lane_writers(rt_);
    worker_ = std::thread([this] { EXPECT_EQ(tavrin_v2_runtime_remote_main(rt_), 0); });
  }
  ~Client() {
    if (rt_ == nullptr) return;
    Stop();
    tavrin_test::destroy_runtime(rt_, &writers_, handles_);
  }

  // As the runtime's stop does: a reply still awaited is aborted.
  void Stop() {
    rt_->stopping.store(1);
    tavrin_v2_transport_provider_abort_submissions(rt_->provider);
    tavrin_test::wake(&rt_->remote_wake_mu, &rt_->remote_wake);
    if (worker_.joinable()) worker_.join();
  }

  tavrin_v2_remote_outbound_job_t *Job(const std::string &id, size_t payload_size = 16,
                                       uint32_t timeout_ms = 5000) const {
    const std::string bytes = request(id, payload_size);
    auto *job =
        static_cast<tavrin_v2_remote_outbound_job_t *>(tavrin_v2_zalloc(1, sizeof(tavrin_v2_remote_outbound_job_t)));
    job->frame = tavrin_v2_frame_alloc(bytes.size());
    memcpy(job->frame, bytes.data(), bytes.size());
    job->length = bytes.size();
    job->generation = 1;
    uint64_t now = 0;
    EXPECT_EQ(tavrin_commons_monotonic_now_ns(&now), 0);
    job->timeout_ms = timeout_ms;
    job->deadline_ns = now + job->timeout_ms * 1000000ull;
    job->endpoint_host = tavrin_v2_runtime_dup_cstr(host_.c_str());
    job->endpoint_port = peer_port_;
    job->expects_reply = 1;
    return job;
  }

  // As the processor step routes a job: push, then hand it over.
  void Route(tavrin_v2_remote_outbound_job_t *job) {
    uint64_t depth = 0;
    const tavrin_v2_status_t rc = tavrin_v2_runtime_push_remote_job(rt_, job, nullptr, &depth);
    ASSERT_EQ(rc, 0);
    tavrin_v2_runtime_hand_over_remote_job(rt_, depth);
  }
  // The way every job went before: the worker sends it.
  void Enqueue(tavrin_v2_remote_outbound_job_t *job) {
    ASSERT_EQ(tavrin_v2_runtime_enqueue_remote_job(rt_, job, nullptr), 0);
  }

  // Until the worker waits for work with nothing handed to it.
  bool WaitIdle() {
    return eventually([this] {
      return rt_->remote_stage.token.load() == kTavrinV2StageFree && rt_->remote_handed.load() == nullptr;
    });
  }

  std::optional<transport::Envelope> NextResponse(int wait_ms = kDeadlineMs) {
    if (!tavrin_test::wait_readable(handles_.response_read_fd, wait_ms)) return std::nullopt;
    std::optional<std::string> bytes = tavrin_test::read_frame(handles_.response_read_fd);
    transport::Envelope e;
    if (!bytes || !e.ParseFromString(*bytes)) return std::nullopt;
    return e;
  }

  // The reply to the one job in flight, or nothing when that job ended in a
  // deadletter instead (a failure, named at once) or nothing came. The
  // runtime ends every job by its deadline, so a wait a little longer than
  // the job's bounds it.
  std::optional<transport::Envelope> ReplyOrDeadletter(int wait_ms) {
    const bool ended = eventually(
        [this] {
          return tavrin_test::is_readable_now(handles_.response_read_fd) ||
                 tavrin_test::is_readable_now(handles_.deadletter_read_fd);
        },
        wait_ms);
    if (!ended) return std::nullopt;
    if (!tavrin_test::is_readable_now(handles_.response_read_fd)) {
      const Outcome o = NextDeadletter();
      ADD_FAILURE() << "the job ended in a deadletter: " << o.detail << " (reason " << o.reason << ", phase "
                    << o.failure.phase << ")";
      return std::nullopt;
    }
    return NextResponse(0);
  }

  Outcome NextDeadletter() {
    Outcome o;
    std::optional<std::string> bytes = tavrin_test::read_frame(handles_.deadletter_read_fd);
    transport::Deadletter d;
    EXPECT_TRUE(bytes && d.ParseFromString(*bytes)) << "no deadletter arrived";
    if (!bytes) return o;
    o.reason = d.reason();
    o.detail = d.detail();
    o.attempts = d.endpoint_attempt_count();
    EXPECT_EQ(tavrin_v2_transport_parse_deadletter_transport_failure(reinterpret_cast<const uint8_t *>(bytes->data()),
                                                                     bytes->size(), &o.failure),
              0);
    return o;
  }

  tavrin_v2_transport_provider_stats_t Stats() const {
    tavrin_v2_transport_provider_stats_t s = {};
    tavrin_v2_transport_provider_get_stats(rt_->provider, &s);
    return s;
  }
  uint64_t Counter(tavrin_v2_runtime_counter_t c) const { return tavrin::v2::counter(rt_, c).load(); }
  uint64_t FrameBytesHeld() const { return tavrin_v2_transport_provider_frame_bytes_reserved(rt_->provider); }

 private:
  uint16_t peer_port_;
  std::string host_;
  tavrin_v2_runtime_t *rt_ = nullptr;
  tavrin_v2_host_handles_t handles_ = {};
  std::vector<std::thread> writers_;
  std::thread worker_;
};

std::string job_id(int round, int i) {
  char id[32];
  snprintf(id, sizeof(id), "r%d-%d", round, i);
  return id;
}

// The first request opens and negotiates the connection on the worker;
// afterwards the connection is idle and the routing thread may write.
void open_connection(Client *client) {
  ASSERT_TRUE(client->WaitIdle());
  client->Route(client->Job("opener"));
  std::optional<transport::Envelope> reply = client->NextResponse();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->correlation_id(), "opener");
  ASSERT_TRUE(client->WaitIdle());
}

TEST(RemoteSendByRouter, RepliesMatchTheirRequestsInOrder) {
  struct Case {
    const char *name;
    int rounds;
    int burst;  // jobs routed at once; all but the first find the worker busy
  };
  for (const Mode mode : {Mode::kPooled, Mode::kPerRequest}) {
    for (const Case &c : {Case{"one at a time", 40, 1}, Case{"bursts of three", 8, 3}}) {
      SCOPED_TRACE(mode_name(mode));
      SCOPED_TRACE(c.name);
      ScriptedPeer peer({}, mode == Mode::kPerRequest);
      Client client(peer.port(), mode);
      open_connection(&client);
      const uint64_t sent_before = client.Stats().sent_by_router;
      for (int round = 0; round < c.rounds; ++round) {
        ASSERT_TRUE(client.WaitIdle());
        for (int i = 0; i < c.burst; ++i) client.Route(client.Job(job_id(round, i)));
        for (int i = 0; i < c.burst; ++i) {
          std::optional<transport::Envelope> reply = client.NextResponse();
          ASSERT_TRUE(reply.has_value());
          EXPECT_EQ(reply->correlation_id(), job_id(round, i));
          EXPECT_EQ(reply->payload(), "answer to " + reply->correlation_id());
        }
      }
      ASSERT_TRUE(client.WaitIdle());
      const uint64_t total = 1 + static_cast<uint64_t>(c.rounds * c.burst);
      // Every round's first job found the worker idle and the connection free.
      if (router_writes(mode)) {
        EXPECT_GE(client.Stats().sent_by_router - sent_before, static_cast<uint64_t>(c.rounds));
      }
      if (c.burst == 1) {
        if (router_writes(mode)) {
          EXPECT_EQ(client.Stats().sent_by_router - sent_before, static_cast<uint64_t>(c.rounds));
        }
        EXPECT_EQ(client.Counter(kCounterRemoteQueueHighWater), 1u);
      }
      EXPECT_EQ(client.Stats().submissions, total);
      EXPECT_EQ(client.Stats().connections_opened, mode == Mode::kPooled ? 1u : total);
      EXPECT_EQ(client.Counter(kCounterRemoteResponsesForwarded), total);
      EXPECT_EQ(client.Counter(kCounterRemoteQueueDepth), 0u);
      EXPECT_EQ(client.FrameBytesHeld(), 0u);
      EXPECT_EQ(peer.requests_read(), static_cast<int>(total));
      // A connection of its own is closed after its reply is passed on: the
      // last one (this peer never closes first) once the worker idles.
      if (mode == Mode::kPerRequest) {
        EXPECT_TRUE(eventually([&] { return peer.open_connections() == 0; }));
      }
    }
  }
}

// Each failure is produced once with the routing thread writing the request
// and once with the worker writing it; both must end in the same deadletter.
TEST(RemoteSendByRouter, FailuresAfterTheWriteEndAsOnTheWorkersPath) {
  struct Case {
    const char *name;
    Act act;
    bool stop_while_awaited;
    Outcome want;
  };
  const Case cases[] = {
      {"peer closes the connection after reading the request",
       Act::kCloseAfterRead,
       false,
       {7,
        "tcp response read failed",
        1,
        {TAVRIN_V2_FAILURE_DOMAIN_CONNECTIVITY, TAVRIN_V2_FAILURE_PHASE_READ, TAVRIN_V2_FAILURE_CODE_EXCHANGE_FAILED,
         TAVRIN_V2_FAILURE_CERTAINTY_AMBIGUOUS, TAVRIN_V2_FAILURE_SCOPE_CONNECTION}}},
      {"stop while the reply is awaited",
       Act::kHold,
       true,
       {8,
        "runtime stopped during remote delivery",
        1,
        {TAVRIN_V2_FAILURE_DOMAIN_CONNECTIVITY, TAVRIN_V2_FAILURE_PHASE_READ, TAVRIN_V2_FAILURE_CODE_EXCHANGE_FAILED,
         TAVRIN_V2_FAILURE_CERTAINTY_AMBIGUOUS, TAVRIN_V2_FAILURE_SCOPE_CONNECTION}}},
  };
  for (const Mode mode : {Mode::kPooled, Mode::kPerRequest}) {
    for (const Case &c : cases) {
      for (const bool by_router : {true, false}) {
        SCOPED_TRACE(mode_name(mode));
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(by_router ? "written by the routing thread" : "written by the worker");
        ScriptedPeer peer({Act::kAnswer, c.act}, mode == Mode::kPerRequest);
        Client client(peer.port(), mode);
        open_connection(&client);
        const uint64_t sent_before = client.Stats().sent_by_router;
        tavrin_v2_remote_outbound_job_t *job = client.Job("doomed");
        if (by_router) {
          client.Route(job);
        } else {
          client.Enqueue(job);
        }
        if (c.stop_while_awaited) {
          ASSERT_TRUE(eventually([&] { return peer.requests_read() == 2; }));
          client.Stop();
        }
        EXPECT_EQ(client.NextDeadletter(), c.want);
        if (router_writes(mode) || !by_router) {
          EXPECT_EQ(client.Stats().sent_by_router - sent_before, by_router ? 1u : 0u);
        }
        EXPECT_EQ(client.Stats().submissions, 2u);
        EXPECT_EQ(client.Counter(kCounterDeadlettersEmitted), 1u);
        client.Stop();
        EXPECT_EQ(client.FrameBytesHeld(), 0u);
      }
    }
  }
}

TEST(RemoteSendByRouter, AFullSocketLeavesTheRestOfTheRequestToTheWorker) {
  for (const Mode mode : {Mode::kPooled, Mode::kPerRequest}) {
    SCOPED_TRACE(mode_name(mode));
    ScriptedPeer peer({Act::kAnswer, Act::kReadWhenLetGo}, mode == Mode::kPerRequest);
    Client client(peer.port(), mode);
    open_connection(&client);
    const uint64_t sent_before = client.Stats().sent_by_router;
    // Far more than the two socket buffers hold while the peer does not read:
    // the peer keeps its receive buffer small, but the sender's own grows
    // to megabytes by itself (4 MiB on Linux). The job's deadline must hold
    // the whole exchange, which a sanitizer build on loaded cores stretches
    // many times over; it only bounds a hang, and a failure ends the wait
    // at once.
    client.Route(client.Job("large", 8u << 20, tavrin_test::kTransferDeadlineMs));
    // Back here without waiting for the peer, which reads only from now on.
    peer.let_go();
    std::optional<transport::Envelope> reply = client.ReplyOrDeadletter(tavrin_test::kTransferDeadlineMs + kDeadlineMs);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->correlation_id(), "large");
    EXPECT_TRUE(peer.read_when_let_go());
    if (router_writes(mode)) {
      EXPECT_EQ(client.Stats().sent_by_router - sent_before, 1u);
    }
    ASSERT_TRUE(client.WaitIdle());
    EXPECT_EQ(client.FrameBytesHeld(), 0u);
  }
}

// A connection of its own that the routing thread began and that fails is
// the connect failure the worker's own attempt reports.
TEST(RemoteSendByRouter, AFailedConnectEndsAsOnTheWorkersPath) {
  const tavrin_test::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  Outcome outcomes[2];
  for (const bool by_router : {true, false}) {
    SCOPED_TRACE(by_router ? "begun by the routing thread" : "begun by the worker");
    Client client(refusing.port(), Mode::kPerRequest);
    ASSERT_TRUE(client.WaitIdle());
    tavrin_v2_remote_outbound_job_t *job = client.Job("unreachable");
    if (by_router) {
      client.Route(job);
    } else {
      client.Enqueue(job);
    }
    outcomes[by_router] = client.NextDeadletter();
    EXPECT_EQ(client.Stats().submissions, 1u);
    EXPECT_EQ(client.Stats().connect_failures, 1u);
    EXPECT_EQ(client.Stats().connections_opened, 0u);
    EXPECT_EQ(client.Stats().sent_by_router, 0u);
    client.Stop();
    EXPECT_EQ(client.FrameBytesHeld(), 0u);
  }
  // The test's job has no route to fail over on, so the connect failure
  // ends it; only the failure record names the connect.
  EXPECT_EQ(outcomes[0].failure.phase, static_cast<uint32_t>(TAVRIN_V2_FAILURE_PHASE_CONNECT));
  EXPECT_EQ(outcomes[0].failure.code, static_cast<uint32_t>(TAVRIN_V2_FAILURE_CODE_CONNECT_FAILED));
  EXPECT_EQ(outcomes[1], outcomes[0]);
}

// The routing thread must not resolve a name: such a job is the worker's.
TEST(RemoteSendByRouter, ANameIsLeftToTheWorker) {
  ScriptedPeer peer({}, true);
  Client client(peer.port(), Mode::kPerRequest, "localhost");
  ASSERT_TRUE(client.WaitIdle());
  client.Route(client.Job("by name"));
  std::optional<transport::Envelope> reply = client.NextResponse();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->correlation_id(), "by name");
  EXPECT_EQ(client.Stats().sent_by_router, 0u);
  EXPECT_EQ(client.Stats().submissions, 1u);
  EXPECT_EQ(client.Stats().connections_opened, 1u);
}

}  // namespace
