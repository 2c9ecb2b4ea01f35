// The TCP server side against a raw client socket: exact bytes on the wire,
// connection limits, budget refusals, deadlines and a clean, prompt stop.
#include <errno.h>
#include <string.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"
#include "v2/src/host/alloc.h"
#include "v2/src/port/socket.h"
#include "v2/src/tcp/frame.h"
#include "v2/src/tcp/session_engine.h"

namespace {

using tavrin::v2::internal::PublicTcpBudgetedFrame;
using tavrin::v2::internal::PublicTcpFrameBudget;
using tavrin::v2::internal::PublicTcpSessionEngine;
using tavrin::v2::internal::PublicTcpSessionEngineConfig;
using tavrin::v2::internal::reserve_public_tcp_frame_storage;
using tavrin_test::close_socket;
using tavrin_test::eventually;
namespace port = tavrin::v2::port;

// Upper bound for every wait; reaching it fails the test.
constexpr auto kGuard = std::chrono::seconds(10);

std::string le32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

std::string le64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

std::string framed(const std::string& body) { return le64(body.size()) + body; }

std::string request_body(uint32_t timeout_ms, const std::string& envelope) {
  return "T2Q1" + le32(timeout_ms) + le64(envelope.size()) + envelope;
}

std::string response_frame(uint32_t kind, uint32_t reason, const std::string& detail, const std::string& payload) {
  return framed("T2R1" + le32(kind) + le32(reason) + le32(static_cast<uint32_t>(detail.size())) + detail + payload);
}

const std::string kHello = "T2H1" + le32(1) + le32(1);
const std::string kAckFrame = framed("T2A1" + le32(1) + le32(1));
const std::string kDecodeFailedFrame = response_frame(0, 7, "tcp request decode failed", "");

// "c7" and the like; built by append, which GCC 12 does not misreport.
std::string tag(const char* prefix, int i) {
  std::string out(prefix);
  out += std::to_string(i);
  return out;
}

std::string echo_frame(const std::string& envelope) { return response_frame(1, 0, "", "re:" + envelope); }

// Bound, listening, non-blocking, as the transport provider hands it over.
int open_listener(uint16_t* port) {
  const int fd = tavrin_test::listen_loopback(port, 16);
  if (fd >= 0 && port::SetSocketNonblockingCloexec(fd) != 0) {
    close_socket(fd);
    return -1;
  }
  return fd;
}

// A failed socket call that is worth retrying.
bool interrupted() { return port::IsInterrupted(port::LastSocketError()); }

// A peer that speaks raw bytes. Its reads give up when nothing comes for the
// guard, so a reply of megabytes takes as long as the machine needs.
class RawClient {
 public:
  // `socket_buffer` as tavrin_test::set_socket_buffers() takes it.
  explicit RawClient(uint16_t port, int socket_buffer = 0)
      : fd_(tavrin_test::connect_loopback(port, socket_buffer)) {}
  ~RawClient() { close_socket(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool send_bytes(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const long n = port::SendNoSignal(fd_, bytes.data() + sent, bytes.size() - sent);
      if (n < 0 && interrupted()) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  bool send_frame(const std::string& body) { return send_bytes(framed(body)); }

  // Exactly n bytes; false at end of stream, on an error or at the guard.
  bool read_exact(size_t n, std::string* out) {
    out->clear();
    char buffer[65536];
    while (out->size() < n) {
      if (!wait_readable()) return false;
      const size_t want = std::min(sizeof(buffer), n - out->size());
      const long got = port::Recv(fd_, buffer, want);
      if (got < 0 && interrupted()) continue;
      if (got <= 0) return false;
      out->append(buffer, static_cast<size_t>(got));
    }
    return true;
  }

  // One frame as it travels: the 8-byte header and the body.
  bool read_frame(std::string* wire) {
    std::string header;
    if (!read_exact(8, &header)) return false;
    uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = length << 8 | static_cast<uint8_t>(header[i]);
    std::string body;
    if (!read_exact(static_cast<size_t>(length), &body)) return false;
    *wire = header + body;
    return true;
  }

  // Everything the peer sends until it ends the connection; false when it
  // falls silent for the guard without ending it.
  bool read_to_end(std::string* out) {
    out->clear();
    char buffer[65536];
    for (;;) {
      if (!wait_readable()) return false;
      const long got = port::Recv(fd_, buffer, sizeof(buffer));
      if (got < 0 && interrupted()) continue;
      if (got == 0 || (got < 0 && connection_reset())) return true;
      if (got < 0) return false;
      out->append(buffer, static_cast<size_t>(got));
    }
  }

 private:
  bool wait_readable() {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      port::PollFd p = {};
      p.fd = static_cast<decltype(p.fd)>(fd_);
      p.events = POLLIN;
      const int rc = port::Poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && interrupted()) continue;
      return rc > 0;
    }
  }

  static bool connection_reset() {
#if defined(_WIN32)
    return port::LastSocketError() == WSAECONNRESET;
#else
    return errno == ECONNRESET;
#endif
  }

  int fd_ = -1;
};

// A one-way latch with a bounded wait.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return open_; });
  }
  bool is_open() {
    std::lock_guard<std::mutex> lock(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct HandlerArgs {
  std::string envelope;
  uint32_t milliseconds_left;
  uint32_t* reply_kind;
  uint8_t** reply;
  size_t* reply_length;
  uint32_t* reason;
  char* detail;
  size_t detail_capacity;
};

HandlerArgs args_of(const uint8_t* envelope, size_t envelope_length, uint32_t milliseconds_left,
                    uint32_t* reply_kind, uint8_t** reply, size_t* reply_length, uint32_t* reason, char* detail,
                    size_t detail_capacity) {
  return HandlerArgs{std::string(reinterpret_cast<const char*>(envelope), envelope_length),
                     milliseconds_left,
                     reply_kind,
                     reply,
                     reply_length,
                     reason,
                     detail,
                     detail_capacity};
}

void set_reply(const HandlerArgs& a, uint32_t kind, const std::string& payload) {
  *a.reply_kind = kind;
  auto* bytes = static_cast<uint8_t*>(tavrin_v2_alloc(payload.size() + 1));
  memcpy(bytes, payload.data(), payload.size());
  *a.reply = bytes;
  *a.reply_length = payload.size();
}

// What a handler (or begin) answers with; -1 and null leave a slot alone.
struct Outcome {
  tavrin_v2_status_t status;
  int kind;
  int reason;
  const char* detail;
  const char* payload;

  tavrin_v2_status_t fill(const HandlerArgs& a) const {
    if (payload != nullptr) set_reply(a, static_cast<uint32_t>(kind), payload);
    if (payload == nullptr && kind >= 0) *a.reply_kind = static_cast<uint32_t>(kind);
    if (reason >= 0) *a.reason = static_cast<uint32_t>(reason);
    if (detail != nullptr) snprintf(a.detail, a.detail_capacity, "%s", detail);
    return status;
  }
};

tavrin_v2_status_t echo(const HandlerArgs& a) {
  set_reply(a, 1, "re:" + a.envelope);
  *a.reason = 0;
  return TAVRIN_V2_STATUS_OK;
}

struct HandlerHost;

// A reply's bytes as a host holds them, made before they are needed. A sink
// that takes them owns them from then on; refused ones stay here.
class ReplyBytes {
 public:
  explicit ReplyBytes(const std::string& payload)
      : bytes_(tavrin_v2_alloc(payload.size() + 1)), size_(payload.size()) {
    memcpy(bytes_, payload.data(), size_);
  }
  ~ReplyBytes() { tavrin_v2_free(bytes_); }
  ReplyBytes(const ReplyBytes&) = delete;
  ReplyBytes& operator=(const ReplyBytes&) = delete;

  void* bytes() const { return bytes_; }
  size_t size() const { return size_; }
  void taken() { bytes_ = nullptr; }

 private:
  void* bytes_;
  size_t size_;
};

// An exchange the engine began and the test has not answered yet.
struct Exchange {
  tavrin_v2_transport_reply_sink_t sink = nullptr;
  void* user = nullptr;
  std::string envelope;
  intptr_t token = 0;
  HandlerHost* host = nullptr;

  // The sink owns the bytes it takes; refused ones stay here. As the
  // runtime does, an exchange the engine has ended is never answered: its
  // session may be gone.
  int reply(int kind, int reason, const std::string& payload, const char* detail) const {
    ReplyBytes bytes(payload);
    return reply(kind, reason, &bytes, detail);
  }
  int reply(int kind, int reason, ReplyBytes* bytes, const char* detail) const;
  static void free_bytes(void* p) { tavrin_v2_free(p); }
};

// The request handler behind a std::function the test swaps per case, and
// the exchange ops: begin answers through `at_once` when that returns
// true, and keeps the exchange for the test otherwise.
struct HandlerHost {
  std::function<tavrin_v2_status_t(const HandlerArgs&)> fn = echo;
  std::atomic<int> calls{0};
  std::function<bool(const HandlerArgs&, tavrin_v2_status_t*)> at_once = [](const HandlerArgs&, tavrin_v2_status_t*) {
    return false;
  };
  std::mutex mu;
  std::condition_variable cv;
  // Held across a reply and across an end, so that neither overlaps the other.
  std::mutex sink_mu;
  std::vector<Exchange> begun;                   // every exchange left pending, in order
  std::vector<std::pair<intptr_t, int>> ended;  // token and `expired` of each end
  std::vector<tavrin_v2_transport_failure_t> unsent_failures;  // replies that did not go out whole

  static tavrin_v2_status_t begin(void* context, const uint8_t* envelope, size_t envelope_length,
                                  uint32_t milliseconds_left, tavrin_v2_transport_reply_sink_t sink, void* user,
                                  void** exchange, uint32_t* reply_kind, uint8_t** reply, size_t* reply_length,
                                  uint32_t* reason, char* detail, size_t detail_capacity) {
    auto* host = static_cast<HandlerHost*>(context);
    const HandlerArgs args = args_of(envelope, envelope_length, milliseconds_left, reply_kind, reply, reply_length,
                                     reason, detail, detail_capacity);
    tavrin_v2_status_t status = TAVRIN_V2_STATUS_OK;
    if (host->at_once(args, &status)) return status;
    std::lock_guard<std::mutex> lock(host->mu);
    const intptr_t token = static_cast<intptr_t>(host->begun.size()) + 1;
    *exchange = reinterpret_cast<void*>(token);
    host->begun.push_back(Exchange{sink, user, args.envelope, token, host});
    host->cv.notify_all();
    return TAVRIN_V2_STATUS_OK;
  }

  static void unsent(void* context, const tavrin_v2_transport_failure_t* failure) {
    auto* host = static_cast<HandlerHost*>(context);
    std::lock_guard<std::mutex> lock(host->mu);
    host->unsent_failures.push_back(*failure);
    host->cv.notify_all();
  }

  static void end(void* context, void* exchange, int expired) {
    auto* host = static_cast<HandlerHost*>(context);
    std::lock_guard<std::mutex> replying(host->sink_mu);
    std::lock_guard<std::mutex> lock(host->mu);
    host->ended.emplace_back(reinterpret_cast<intptr_t>(exchange), expired);
    host->cv.notify_all();
  }

  // The n-th exchange begun (from 1), once it is.
  bool exchange(size_t n, Exchange* out) {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, kGuard, [&] { return begun.size() >= n; })) return false;
    *out = begun[n - 1];
    return true;
  }

  bool wait_unsent(size_t n, std::chrono::milliseconds guard = kGuard) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, guard, [&] { return unsent_failures.size() >= n; });
  }
  size_t unsent_count() {
    std::lock_guard<std::mutex> lock(mu);
    return unsent_failures.size();
  }

  bool wait_ended(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kGuard, [&] { return ended.size() >= n; });
  }

  // Once the exchange `token` has ended, with `expired` as the engine said.
  bool wait_end_of(intptr_t token, int* expired) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kGuard, [&] { return end_of(token, expired); });
  }
  // Whether the exchange `token` has ended; the caller holds `mu`.
  bool end_of(intptr_t token, int* expired) const {
    for (const auto& e : ended) {
      if (e.first != token) continue;
      if (expired != nullptr) *expired = e.second;
      return true;
    }
    return false;
  }

  static tavrin_v2_status_t call(void* context, const uint8_t* envelope, size_t envelope_length,
                                 uint32_t milliseconds_left, uint32_t* reply_kind, uint8_t** reply,
                                 size_t* reply_length, uint32_t* reason, char* detail, size_t detail_capacity) {
    auto* host = static_cast<HandlerHost*>(context);
    host->calls.fetch_add(1);
    const HandlerArgs args = args_of(envelope, envelope_length, milliseconds_left, reply_kind, reply, reply_length,
                                     reason, detail, detail_capacity);
    return host->fn(args);
  }
};

int Exchange::reply(int kind, int reason, ReplyBytes* bytes, const char* detail) const {
  std::lock_guard<std::mutex> replying(host->sink_mu);
  {
    std::lock_guard<std::mutex> lock(host->mu);
    if (host->end_of(token, nullptr)) return 0;
  }
  const int taken = sink(user, kind, reason, bytes->bytes(), bytes->size(), &free_bytes, detail);
  if (taken != 0) bytes->taken();
  return taken;
}

// Every test ends with no descriptor of the engine left open and the whole
// budget given back.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override { fds_before_ = tavrin_test::open_descriptors(); }

  void TearDown() override {
    clients_.clear();
    engine_.reset();
    EXPECT_EQ(budget_->reserved(), 0u);
    EXPECT_EQ(tavrin_test::open_descriptors(), fds_before_);
  }

  PublicTcpSessionEngineConfig config(bool persistence) const {
    PublicTcpSessionEngineConfig c;
    c.idle_timeout_ms = 60000;
    c.io_timeout_ms = 5000;
    c.worker_count = workers_;
    c.persistence_enabled = persistence;
    return c;
  }

  // The same, serving requests through the exchange ops.
  PublicTcpSessionEngineConfig exchange_config(bool persistence) const {
    PublicTcpSessionEngineConfig c = config(persistence);
    c.exchange_ops = {&HandlerHost::begin, &HandlerHost::end, &HandlerHost::unsent};
    return c;
  }

  // `socket_buffer` as tavrin_test::set_socket_buffers() takes it, for the
  // connections the engine accepts.
  void start(const PublicTcpSessionEngineConfig& c, int socket_buffer = 0) {
    const int fd = open_listener(&port_);
    ASSERT_GE(fd, 0);
    tavrin_test::set_socket_buffers(fd, socket_buffer);
    engine_ = std::make_unique<PublicTcpSessionEngine>(budget_.get(), &HandlerHost::call, &host_, c);
    ASSERT_EQ(engine_->start(fd), TAVRIN_V2_STATUS_OK);
  }

  RawClient& connect_client(int socket_buffer = 0) {
    clients_.push_back(std::make_unique<RawClient>(port_, socket_buffer));
    EXPECT_TRUE(clients_.back()->connected());
    return *clients_.back();
  }

  // Sends a hello and expects the exact acknowledgement.
  void make_persistent(RawClient& c) {
    ASSERT_TRUE(c.send_frame(kHello));
    std::string ack;
    ASSERT_TRUE(c.read_exact(kAckFrame.size(), &ack));
    ASSERT_EQ(ack, kAckFrame);
  }

  unsigned workers_ = 0;
  std::unique_ptr<PublicTcpFrameBudget> budget_ = std::make_unique<PublicTcpFrameBudget>();
  HandlerHost host_;
  std::unique_ptr<PublicTcpSessionEngine> engine_;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<RawClient>> clients_;
  int fds_before_ = 0;
};

// The main cases run with the poller doing all the work and with workers.
class EngineTest : public EngineFixture, public ::testing::WithParamInterface<unsigned> {
 protected:
  void SetUp() override {
    workers_ = GetParam();
    EngineFixture::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(Workers, EngineTest, ::testing::Values(0u, 4u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return tag("Workers", static_cast<int>(info.param));
                         });

TEST_P(EngineTest, MalformedRequestGetsDecodeFailedReplyThenClose) {
  ASSERT_EQ(kDecodeFailedFrame.size(), 49u);
  start(config(false));
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"length above 64 MiB", le64(67108865)},
      {"15-byte body", framed("T2Q1" + le32(0) + std::string(7, '\0'))},
      {"trailing byte", framed(request_body(0, "env") + "x")},
      {"length beyond the body", framed("T2Q1" + le32(0) + le64(4) + "env")},
      {"empty frame", framed("")},
      {"wrong magic", framed("T2Q2" + le32(0) + le64(3) + "env")},
      {"hello without persistence", framed(kHello)},
  };
  for (const Case& c : cases) {
    RawClient& client = connect_client();
    ASSERT_TRUE(client.send_bytes(c.bytes)) << c.name;
    std::string got;
    ASSERT_TRUE(client.read_to_end(&got)) << c.name;
    EXPECT_EQ(got, kDecodeFailedFrame) << c.name;
  }
  EXPECT_EQ(host_.calls.load(), 0);
}

TEST_P(EngineTest, HelloThenRequestsShareOneConnection) {
  start(config(true));
  RawClient& client = connect_client();
  make_persistent(client);
  for (const std::string envelope : {"first", "second", "third"}) {
    ASSERT_TRUE(client.send_frame(request_body(0, envelope)));
    std::string reply;
    ASSERT_TRUE(client.read_frame(&reply));
    EXPECT_EQ(reply, echo_frame(envelope));
  }
  // Once persistent, a further hello is just a body that does not decode.
  ASSERT_TRUE(client.send_frame(kHello));
  std::string rest;
  ASSERT_TRUE(client.read_to_end(&rest));
  EXPECT_EQ(rest, kDecodeFailedFrame);
  EXPECT_EQ(host_.calls.load(), 3);
}

TEST_P(EngineTest, IdleTimeoutClosesPersistentConnection) {
  PublicTcpSessionEngineConfig c = config(true);
  c.idle_timeout_ms = 50;
  start(c);
  RawClient& client = connect_client();
  make_persistent(client);
  std::string rest;
  ASSERT_TRUE(client.read_to_end(&rest));
  EXPECT_EQ(rest, "");
}

TEST_P(EngineTest, RequestWithoutHelloClosesAfterReply) {
  for (const bool persistence : {false, true}) {
    start(config(persistence));
    RawClient& client = connect_client();
    ASSERT_TRUE(client.send_frame(request_body(0, "only")));
    std::string got;
    ASSERT_TRUE(client.read_to_end(&got)) << persistence;
    EXPECT_EQ(got, echo_frame("only")) << persistence;
    clients_.clear();
    engine_.reset();
  }
}

TEST_P(EngineTest, RequestLargerThanOneReadRound) {
  start(config(false));
  std::string envelope(300000, '\0');
  for (size_t i = 0; i < envelope.size(); ++i) envelope[i] = static_cast<char>(i * 7);
  RawClient& client = connect_client();
  ASSERT_TRUE(client.send_frame(request_body(0, envelope)));
  std::string got;
  ASSERT_TRUE(client.read_to_end(&got));
  EXPECT_TRUE(got == echo_frame(envelope)) << "reply of " << got.size() << " bytes differs";
}

TEST_P(EngineTest, ConcurrentClientsAreAllServed) {
  start(config(false));
  constexpr int kClients = 12;
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(connect_client().send_frame(request_body(0, tag("c", i))));
  }
  for (int i = 0; i < kClients; ++i) {
    std::string got;
    ASSERT_TRUE(clients_[i]->read_to_end(&got));
    EXPECT_EQ(got, echo_frame(tag("c", i)));
  }
}

// With every slot taken by an idle connection, a new one takes the slot of
// the connection idle the longest; the others are still served.
TEST_P(EngineTest, SeventeenthConnectionTakesTheSlotIdleTheLongest) {
  start(config(true));
  for (int i = 0; i < 16; ++i) make_persistent(connect_client());
  RawClient& admitted = connect_client();
  std::string nothing;
  ASSERT_TRUE(clients_[0]->read_to_end(&nothing)) << "the longest idle session stays";
  EXPECT_EQ(nothing, "");
  ASSERT_TRUE(admitted.send_frame(request_body(0, "late")));
  std::string reply;
  ASSERT_TRUE(admitted.read_frame(&reply));
  EXPECT_EQ(reply, echo_frame("late"));
  for (int i = 1; i < 16; ++i) {
    const std::string envelope = tag("s", i);
    ASSERT_TRUE(clients_[i]->send_frame(request_body(0, envelope)));
    ASSERT_TRUE(clients_[i]->read_frame(&reply));
    EXPECT_EQ(reply, echo_frame(envelope));
  }
}

TEST_P(EngineTest, FrameBeyondTheFreeBudgetClosesWithoutReply) {
  budget_ = std::make_unique<PublicTcpFrameBudget>(64);
  start(config(false));
  // 30 bytes fit the limit but not the 24 left free.
  PublicTcpBudgetedFrame held;
  ASSERT_EQ(reserve_public_tcp_frame_storage(budget_.get(), 40, &held, nullptr), TAVRIN_V2_STATUS_OK);
  RawClient& refused = connect_client();
  ASSERT_TRUE(refused.send_bytes(le64(30)));
  std::string got;
  ASSERT_TRUE(refused.read_to_end(&got));
  EXPECT_EQ(got, "");
  EXPECT_GE(budget_->rejected(), 1u);
  EXPECT_EQ(host_.calls.load(), 0);

  held.reset();
  RawClient& served = connect_client();
  ASSERT_TRUE(served.send_frame(request_body(0, "ok")));
  ASSERT_TRUE(served.read_to_end(&got));
  EXPECT_EQ(got, echo_frame("ok"));
}

TEST_P(EngineTest, RequestTimeoutBoundsTheHandlersTime) {
  start(config(false));
  struct Case {
    uint32_t timeout_ms;
    uint32_t above;  // the handler is given more than this
    uint32_t at_most;
  };
  // A timeout of 0 means the default of one second.
  const Case cases[] = {{0, 0, 1000}, {60000, 1000, 60000}};
  for (const Case& c : cases) {
    std::atomic<uint32_t> seen{0};
    host_.fn = [&](const HandlerArgs& a) {
      seen.store(a.milliseconds_left);
      return echo(a);
    };
    RawClient& client = connect_client();
    ASSERT_TRUE(client.send_frame(request_body(c.timeout_ms, "t")));
    std::string got;
    ASSERT_TRUE(client.read_to_end(&got)) << c.timeout_ms;
    EXPECT_EQ(got, echo_frame("t")) << c.timeout_ms;
    EXPECT_GT(seen.load(), c.above) << c.timeout_ms;
    EXPECT_LE(seen.load(), c.at_most) << c.timeout_ms;
  }
}

TEST_P(EngineTest, HandlerResultsAndFailureDefaults) {
  start(config(false));
  struct Case {
    const char* name;
    Outcome outcome;
    std::string expected;
  };
  const Case cases[] = {
      {"failure that fills nothing", {TAVRIN_V2_STATUS_IO, -1, -1, nullptr, nullptr},
       response_frame(0, 6, "inbound delivery failed", "")},
      {"failure that zeroes the reason", {TAVRIN_V2_STATUS_IO, -1, 0, nullptr, nullptr},
       response_frame(0, 6, "inbound delivery failed", "")},
      {"failure with its own reason and detail", {TAVRIN_V2_STATUS_IO, -1, 3, "disk full", nullptr},
       response_frame(0, 3, "disk full", "")},
      {"failure with a deadletter reply", {TAVRIN_V2_STATUS_IO, 2, 0, nullptr, "dead"},
       response_frame(2, 0, "", "dead")},
      {"success without a reply", {TAVRIN_V2_STATUS_OK, -1, -1, nullptr, nullptr}, response_frame(0, 6, "", "")},
      {"success with a response", {TAVRIN_V2_STATUS_OK, 1, 0, "note", "resp"}, response_frame(1, 0, "note", "resp")},
  };
  for (const Case& c : cases) {
    host_.fn = [&](const HandlerArgs& a) { return c.outcome.fill(a); };
    RawClient& client = connect_client();
    ASSERT_TRUE(client.send_frame(request_body(0, "h")));
    std::string got;
    ASSERT_TRUE(client.read_to_end(&got)) << c.name;
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_P(EngineTest, RequestExpiredWhileHandlerRanGetsNoReply) {
  start(config(false));
  host_.fn = [](const HandlerArgs& a) {
    // A handler that overruns the time it was given.
    std::this_thread::sleep_for(std::chrono::milliseconds(a.milliseconds_left + 20));
    return echo(a);
  };
  RawClient& client = connect_client();
  // Time enough to reach the handler on a loaded machine (a request already
  // expired on arrival is dropped before it).
  ASSERT_TRUE(client.send_frame(request_body(300, "late")));
  std::string got;
  ASSERT_TRUE(client.read_to_end(&got));
  EXPECT_EQ(got, "");
  EXPECT_EQ(host_.calls.load(), 1);
}

TEST_P(EngineTest, StalledFrameClosedAtTheFrameDeadline) {
  PublicTcpSessionEngineConfig c = config(false);
  c.io_timeout_ms = 50;
  start(c);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The second case stalls after its payload storage was reserved.
  const Case cases[] = {{"inside the header", le64(100).substr(0, 3)}, {"inside the payload", le64(20) + "T2Q1"}};
  for (const Case& k : cases) {
    RawClient& client = connect_client();
    ASSERT_TRUE(client.send_bytes(k.bytes)) << k.name;
    std::string got;
    ASSERT_TRUE(client.read_to_end(&got)) << k.name;
    EXPECT_EQ(got, "") << k.name;
  }
  EXPECT_EQ(host_.calls.load(), 0);
}

TEST_P(EngineTest, DrainLeavesPlaintextSessionsOpen) {
  start(config(true));
  RawClient& client = connect_client();
  make_persistent(client);
  engine_->drain_before_generation(7);
  ASSERT_TRUE(client.send_frame(request_body(0, "after drain")));
  std::string reply;
  ASSERT_TRUE(client.read_frame(&reply));
  EXPECT_EQ(reply, echo_frame("after drain"));
}

TEST_P(EngineTest, StopWaitsForTheRunningHandler) {
  start(config(false));
  Gate entered;
  Gate release;
  std::atomic<bool> handler_returned{false};
  host_.fn = [&](const HandlerArgs& a) {
    entered.open();
    EXPECT_TRUE(release.wait());
    tavrin_v2_status_t rc = echo(a);
    handler_returned.store(true);
    return rc;
  };
  RawClient& client = connect_client();
  ASSERT_TRUE(client.send_frame(request_body(60000, "blocked")));
  ASSERT_TRUE(entered.wait());

  Gate stopping;
  std::atomic<bool> stop_returned{false};
  bool handler_done_at_return = false;
  std::thread stopper([&] {
    stopping.open();
    engine_->stop();
    handler_done_at_return = handler_returned.load();
    stop_returned.store(true);
  });
  // No early return from here on: the stopper must be joined.
  EXPECT_TRUE(stopping.wait());
  std::string got;
  if (GetParam() > 0) {
    // stop shuts the session down before it joins the workers, so the
    // client sees the end while stop still waits for the handler, and the
    // reply can no longer be written.
    EXPECT_TRUE(client.read_to_end(&got));
    EXPECT_EQ(got, "");
    EXPECT_FALSE(stop_returned.load());
    release.open();
  } else {
    // The poller runs the handler: stop joins it, and the reply goes out
    // before the session is shut down.
    release.open();
    EXPECT_TRUE(client.read_to_end(&got));
    EXPECT_EQ(got, echo_frame("blocked"));
  }
  stopper.join();
  EXPECT_TRUE(handler_done_at_return);
}

TEST_P(EngineTest, StopIsPromptWithSessionsOpen) {
  PublicTcpSessionEngineConfig c = config(true);
  c.io_timeout_ms = 60000;
  start(c);
  connect_client();                    // accepted, idle
  make_persistent(connect_client());   // persistent, idle
  ASSERT_TRUE(connect_client().send_bytes(le64(100).substr(0, 3)));  // inside a header
  ASSERT_TRUE(connect_client().send_bytes(le64(100) + "T2Q1"));      // payload storage reserved
  ASSERT_TRUE(eventually([&] { return budget_->reserved() == 100; }));

  std::future<void> stopped = std::async(std::launch::async, [&] { engine_->stop(); });
  ASSERT_EQ(stopped.wait_for(kGuard), std::future_status::ready);
  for (auto& client : clients_) {
    std::string got;
    ASSERT_TRUE(client->read_to_end(&got));
    EXPECT_EQ(got, "");
  }
  EXPECT_EQ(budget_->reserved(), 0u);
  engine_->stop();  // a second stop is harmless
}

// How request frames of every size reach the handler: the poller reads
// small bodies itself, larger ones take their storage from a worker (or the
// poller's next round) a chunk at a time; the peer and the handler must not
// tell the difference, and a peer that dribbles must not hold up the others.
TEST_P(EngineTest, RequestBodiesOfEverySizeAndPace) {
  constexpr size_t kHead = 16;  // the request body's own head
  struct Case {
    const char* name;
    size_t payload;      // the frame's payload: request head and envelope
    size_t pieces;       // sent in this many pieces, with a pause between
    bool stall;          // only the header and part of the body are sent
    uint64_t budget;     // the frame budget's limit
    uint32_t io_timeout_ms;
    bool served;         // the handler answers; else closed without a reply
  };
  const Case cases[] = {
      {"one piece", 200, 1, false, 67108864, 30000, true},
      {"many small pieces", 2000, 40, false, 67108864, 30000, true},
      {"header then silence", 2000, 1, true, 67108864, 100, false},
      {"exactly 64 KiB", 65536, 1, false, 67108864, 30000, true},
      {"64 KiB + 1", 65537, 1, false, 67108864, 30000, true},
      {"64 KiB + 1 in pieces", 65537, 9, false, 67108864, 30000, true},
      {"exactly 128 KiB", 131072, 1, false, 67108864, 30000, true},
      {"128 KiB + 1 in pieces", 131073, 9, false, 67108864, 30000, true},
      {"small body above the budget", 4000, 1, false, 3000, 30000, false},
      {"large body above the budget", 200000, 1, false, 100000, 30000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.calls.store(0);
    budget_ = std::make_unique<PublicTcpFrameBudget>(c.budget);
    PublicTcpSessionEngineConfig cfg = config(false);
    cfg.io_timeout_ms = c.io_timeout_ms;
    start(cfg);
    std::string envelope(c.payload - kHead, '\0');
    for (size_t i = 0; i < envelope.size(); ++i) envelope[i] = static_cast<char>(i * 13 + 5);
    const std::string wire = framed(request_body(60000, envelope));
    RawClient& client = connect_client();
    if (c.stall) {
      ASSERT_TRUE(client.send_bytes(wire.substr(0, 8 + 10)));
    } else {
      // The first of several pieces ends inside the header; halfway
      // through, another peer is served, which it could not be if the
      // poller waited for the rest.
      std::vector<std::string> parts;
      if (c.pieces == 1) {
        parts.push_back(wire);
      } else {
        parts.push_back(wire.substr(0, 3));
        const size_t step = (wire.size() - 3 + c.pieces - 2) / (c.pieces - 1);
        for (size_t at = 3; at < wire.size(); at += step) parts.push_back(wire.substr(at, step));
      }
      for (size_t piece = 0; piece < parts.size(); ++piece) {
        ASSERT_TRUE(client.send_bytes(parts[piece]));
        if (piece == parts.size() / 2 && c.pieces > 1) {
          RawClient& bystander = connect_client();
          ASSERT_TRUE(bystander.send_frame(request_body(60000, "bystander")));
          std::string reply;
          ASSERT_TRUE(bystander.read_to_end(&reply));
          EXPECT_EQ(reply, echo_frame("bystander"));
        }
        if (c.pieces > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::string got;
    ASSERT_TRUE(client.read_to_end(&got));
    if (c.served) {
      EXPECT_TRUE(got == echo_frame(envelope)) << "reply of " << got.size() << " bytes differs";
      EXPECT_EQ(host_.calls.load(), c.pieces > 1 ? 2 : 1);
    } else {
      EXPECT_EQ(got, "");
      EXPECT_EQ(host_.calls.load(), 0);
    }
    if (c.budget < c.payload) {
      EXPECT_GE(budget_->rejected(), 1u);
    }
    clients_.clear();
    engine_.reset();
    EXPECT_EQ(budget_->reserved(), 0u);
  }
}

// --- exchanges: the poller begins a plaintext request and whichever thread
// completes it writes the reply

TEST_P(EngineTest, ExchangeRepliesComeFromTheThreadThatCompletesThem) {
  start(exchange_config(true));
  RawClient& client = connect_client();
  make_persistent(client);  // the hello still takes the handler's path
  for (int i = 1; i <= 3; ++i) {
    const std::string envelope = tag("q", i);
    ASSERT_TRUE(client.send_frame(request_body(0, envelope)));
    Exchange ex;
    ASSERT_TRUE(host_.exchange(static_cast<size_t>(i), &ex));
    EXPECT_EQ(ex.envelope, envelope);
    EXPECT_EQ(ex.reply(1, 0, "re:" + envelope, nullptr), 1);
    std::string got;
    ASSERT_TRUE(client.read_frame(&got));
    EXPECT_EQ(got, echo_frame(envelope));
  }
  EXPECT_EQ(host_.calls.load(), 0);
  std::lock_guard<std::mutex> lock(host_.mu);
  EXPECT_TRUE(host_.ended.empty());
}

TEST_P(EngineTest, ExchangeOutcomesOnTheWire) {
  start(exchange_config(false));
  struct Case {
    const char* name;
    bool at_once;  // answered by begin; otherwise through the sink
    Outcome outcome;
    std::string expected;
  };
  const Case cases[] = {
      {"refused at once", true, {TAVRIN_V2_STATUS_BAD_STATE, -1, -1, "duplicate pending remote message_id", nullptr},
       response_frame(0, 6, "duplicate pending remote message_id", "")},
      {"failure at once that fills nothing", true, {TAVRIN_V2_STATUS_IO, -1, -1, nullptr, nullptr},
       response_frame(0, 6, "inbound delivery failed", "")},
      {"deadletter at once", true, {TAVRIN_V2_STATUS_OK, 2, 9, "invalid envelope", "dl"},
       response_frame(2, 9, "invalid envelope", "dl")},
      {"one-way taken at once", true, {TAVRIN_V2_STATUS_OK, 1, 0, nullptr, ""}, response_frame(1, 0, "", "")},
      {"response", false, {TAVRIN_V2_STATUS_OK, 1, 0, nullptr, "resp"}, response_frame(1, 0, "", "resp")},
      {"deadletter", false, {TAVRIN_V2_STATUS_OK, 2, 4, "ingress queue rejected remote envelope", "dl"},
       response_frame(2, 4, "ingress queue rejected remote envelope", "dl")},
      {"no reply, stopped", false, {TAVRIN_V2_STATUS_OK, 0, 8, "runtime stopped", nullptr},
       response_frame(0, 8, "runtime stopped", "")},
      {"no reply, nothing said", false, {TAVRIN_V2_STATUS_OK, 0, 0, nullptr, nullptr},
       response_frame(0, 6, "inbound delivery failed", "")},
      {"no reply carries no payload", false, {TAVRIN_V2_STATUS_OK, 0, 6, "failed", "stray"},
       response_frame(0, 6, "failed", "")},
  };
  size_t begun = 0;
  for (const Case& c : cases) {
    host_.at_once = [&](const HandlerArgs& a, tavrin_v2_status_t* status) {
      if (c.at_once) *status = c.outcome.fill(a);
      return c.at_once;
    };
    RawClient& client = connect_client();
    ASSERT_TRUE(client.send_frame(request_body(0, "x")));
    if (!c.at_once) {
      const Outcome& o = c.outcome;
      Exchange ex;
      ASSERT_TRUE(host_.exchange(++begun, &ex)) << c.name;
      EXPECT_EQ(ex.reply(o.kind, o.reason, o.payload != nullptr ? o.payload : "", o.detail), 1) << c.name;
    }
    std::string got;
    ASSERT_TRUE(client.read_to_end(&got)) << c.name;
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_P(EngineTest, ExchangeLeftUnansweredEndsAtItsDeadline) {
  start(exchange_config(true));
  RawClient& client = connect_client();
  make_persistent(client);
  ASSERT_TRUE(client.send_frame(request_body(200, "never")));
  Exchange ex;
  ASSERT_TRUE(host_.exchange(1, &ex));
  // The client has given up by then: no reply, and the connection closes.
  std::string got;
  ASSERT_TRUE(client.read_to_end(&got));
  EXPECT_EQ(got, "");
  ASSERT_TRUE(host_.wait_ended(1));
  std::lock_guard<std::mutex> lock(host_.mu);
  ASSERT_EQ(host_.ended.size(), 1u);
  EXPECT_EQ(host_.ended[0], std::make_pair(ex.token, 1));
}

TEST_P(EngineTest, StopEndsTheExchangesStillPending) {
  start(exchange_config(true));
  RawClient& first = connect_client();
  RawClient& second = connect_client();
  ASSERT_TRUE(first.send_frame(request_body(60000, "a")));
  ASSERT_TRUE(second.send_frame(request_body(60000, "b")));
  Exchange ex;
  ASSERT_TRUE(host_.exchange(2, &ex));

  std::future<void> stopped = std::async(std::launch::async, [&] { engine_->stop(); });
  ASSERT_EQ(stopped.wait_for(kGuard), std::future_status::ready);
  for (RawClient* client : {&first, &second}) {
    std::string got;
    ASSERT_TRUE(client->read_to_end(&got));
    EXPECT_EQ(got, "");
  }
  std::lock_guard<std::mutex> lock(host_.mu);
  ASSERT_EQ(host_.ended.size(), 2u);
  for (const auto& e : host_.ended) EXPECT_EQ(e.second, 0) << e.first;
  EXPECT_NE(host_.ended[0].first, host_.ended[1].first);
}

TEST_P(EngineTest, ReplyTheSocketDoesNotTakeWholeIsFinishedByThePoller) {
  start(exchange_config(true));
  RawClient& client = connect_client();
  make_persistent(client);
  ASSERT_TRUE(client.send_frame(request_body(60000, "big")));
  Exchange ex;
  ASSERT_TRUE(host_.exchange(1, &ex));
  const std::string payload(8u << 20, 'p');
  // The completing thread writes what fits and leaves; the client reads
  // nothing until it has.
  std::future<int> replied = std::async(std::launch::async, [&] { return ex.reply(1, 0, payload, nullptr); });
  ASSERT_EQ(replied.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(replied.get(), 1);
  std::string got;
  ASSERT_TRUE(client.read_frame(&got));
  EXPECT_TRUE(got == response_frame(1, 0, "", payload)) << got.size();

  // The session is idle again once the rest is out.
  ASSERT_TRUE(client.send_frame(request_body(0, "next")));
  ASSERT_TRUE(host_.exchange(2, &ex));
  EXPECT_EQ(ex.reply(1, 0, "re:next", nullptr), 1);
  ASSERT_TRUE(client.read_frame(&got));
  EXPECT_EQ(got, echo_frame("next"));
}

// A reply waiting for the socket holds the bytes it was handed, not frame
// storage. It is reported unsent, once, when the peer has not taken it a
// second past its deadline, when the peer goes, or when stop comes first;
// one that goes out whole is not.
TEST_P(EngineTest, AReplyThatDoesNotGoOutWholeIsReportedOnce) {
  enum class Then { peer_reads, peer_stops_reading, peer_goes, engine_stops };
  const struct {
    const char* name;
    Then then;
    bool reported;
  } cases[] = {
      {"the peer reads it", Then::peer_reads, false},
      {"the peer stops reading", Then::peer_stops_reading, true},
      {"the peer goes", Then::peer_goes, true},
      {"stop comes first", Then::engine_stops, true},
  };
  // Both ends keep small socket buffers, and the reply is many times what
  // they take while nobody reads.
  constexpr int kSocketBuffer = 64 * 1024;
  const std::string payload(2u << 20, 'p');
  // The longest deadline a case is given when its host came too late.
  constexpr uint32_t kLongestTimeoutMs = 24000;
  size_t exchanges = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The host's reply is made before the request goes out, so the host is
    // ready when the deadline starts. Should the machine still keep it from
    // replying before the deadline, the exchange expires unanswered and the
    // case runs again with twice the time: how it ends never depends on speed.
    ReplyBytes reply(payload);
    // A peer that stops reading holds the reply until a second past this.
    uint32_t timeout_ms = c.then == Then::peer_stops_reading ? 3000 : 60000;
    size_t reported_before = 0;
    Exchange ex;
    for (;;) {
      start(exchange_config(true), kSocketBuffer);
      RawClient& client = connect_client(kSocketBuffer);
      make_persistent(client);
      // The deadline starts no sooner than this.
      const auto sent = std::chrono::steady_clock::now();
      ASSERT_TRUE(client.send_frame(request_body(timeout_ms, "big")));
      ASSERT_TRUE(host_.exchange(++exchanges, &ex));
      reported_before = host_.unsent_count();
      const auto replied = std::chrono::steady_clock::now();
      if (ex.reply(1, 0, &reply, nullptr) == 1) break;
      ASSERT_GE(replied - sent, std::chrono::milliseconds(timeout_ms)) << "a reply before the deadline was refused";
      int expired = 0;
      ASSERT_TRUE(host_.wait_end_of(ex.token, &expired));
      EXPECT_EQ(expired, 1);
      EXPECT_EQ(host_.unsent_count(), reported_before);
      engine_->stop();
      clients_.clear();
      ASSERT_LT(timeout_ms, kLongestTimeoutMs) << "the host never replied before the deadline";
      timeout_ms *= 2;
    }
    RawClient& client = *clients_.back();
    // The request's own frame may not be given back yet; the reply's rest
    // would be megabytes.
    EXPECT_LT(budget_->reserved(), payload.size() / 2) << "the rest of the reply went to frame storage";
    switch (c.then) {
      case Then::peer_reads: {
        std::string got;
        ASSERT_TRUE(client.read_frame(&got));
        EXPECT_TRUE(got == response_frame(1, 0, "", payload)) << got.size();
        // Persistent: the next request is served on the same connection.
        ASSERT_TRUE(client.send_frame(request_body(0, "next")));
        ASSERT_TRUE(host_.exchange(++exchanges, &ex));
        EXPECT_EQ(ex.reply(1, 0, "re:next", nullptr), 1);
        ASSERT_TRUE(client.read_frame(&got));
        EXPECT_EQ(got, echo_frame("next"));
        break;
      }
      case Then::peer_stops_reading: {
        ASSERT_TRUE(host_.wait_unsent(reported_before + 1, std::chrono::milliseconds(timeout_ms) + kGuard));
        std::string got;
        EXPECT_TRUE(client.read_to_end(&got)) << "the connection stayed open";
        EXPECT_LT(got.size(), payload.size());
        break;
      }
      case Then::peer_goes:
        clients_.clear();
        ASSERT_TRUE(host_.wait_unsent(reported_before + 1));
        break;
      case Then::engine_stops:
        engine_->stop();
        break;
    }
    engine_->stop();
    clients_.clear();
    std::lock_guard<std::mutex> lock(host_.mu);
    ASSERT_EQ(host_.unsent_failures.size(), reported_before + (c.reported ? 1 : 0));
    if (c.reported) {
      const tavrin_v2_transport_failure_t& f = host_.unsent_failures.back();
      EXPECT_EQ(f.domain, static_cast<uint32_t>(TAVRIN_V2_FAILURE_DOMAIN_CONNECTIVITY));
      EXPECT_EQ(f.phase, static_cast<uint32_t>(TAVRIN_V2_FAILURE_PHASE_WRITE));
      EXPECT_EQ(f.code, static_cast<uint32_t>(TAVRIN_V2_FAILURE_CODE_EXCHANGE_FAILED));
      EXPECT_EQ(f.certainty, static_cast<uint32_t>(TAVRIN_V2_FAILURE_CERTAINTY_AMBIGUOUS));
      EXPECT_EQ(f.scope, static_cast<uint32_t>(TAVRIN_V2_FAILURE_SCOPE_CONNECTION));
    }
  }
}

class EngineStartTest : public EngineFixture {};

TEST_F(EngineStartTest, RefusedSettingsCloseTheListener) {
  struct Case {
    const char* name;
    bool budget;
    bool handler;
    int64_t idle_timeout_ms;
    uint32_t io_timeout_ms;
    unsigned workers;
  };
  const Case cases[] = {
      {"no budget", false, true, 1, 1, 0},        {"no handler", true, false, 1, 1, 0},
      {"idle timeout 0", true, true, 0, 1, 0},    {"io timeout 0", true, true, 1, 0, 0},
      {"five workers", true, true, 1, 1, 5},
  };
  for (const Case& c : cases) {
    PublicTcpSessionEngineConfig config;
    config.idle_timeout_ms = c.idle_timeout_ms;
    config.io_timeout_ms = c.io_timeout_ms;
    config.worker_count = c.workers;
    PublicTcpSessionEngine engine(c.budget ? budget_.get() : nullptr, c.handler ? &HandlerHost::call : nullptr,
                                  &host_, config);
    const int fd = open_listener(&port_);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(engine.start(fd), TAVRIN_V2_STATUS_INVALID_ARG) << c.name;
    EXPECT_FALSE(tavrin_test::socket_is_open(fd)) << c.name << ": listener left open";
  }
}

TEST_F(EngineStartTest, SecondStartLeavesTheSocketToTheCaller) {
  PublicTcpSessionEngine engine(budget_.get(), &HandlerHost::call, &host_, config(false));
  engine.stop();  // never started
  EXPECT_EQ(engine.start(-1), TAVRIN_V2_STATUS_INVALID_ARG);
  const int first = open_listener(&port_);
  ASSERT_EQ(engine.start(first), TAVRIN_V2_STATUS_OK);
  uint16_t other_port = 0;
  const int second = open_listener(&other_port);
  EXPECT_EQ(engine.start(second), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_TRUE(tavrin_test::socket_is_open(second));
  close_socket(second);
  engine.stop();
  engine.stop();
}

#if !defined(_WIN32)
uint64_t process_cpu_us() {
  struct rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000u +
         static_cast<uint64_t>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}
#endif

// Out of descriptors, accept keeps failing while the listener stays
// readable: the poller must rest instead of spinning, and serve the waiting
// connection once descriptors are back.

TEST_F(EngineStartTest, AcceptRestsWhileDescriptorsRunOut) {
  TAVRIN_SKIP_ON_WINDOWS("no per-process descriptor limit to run accept out of descriptors");
#if !defined(_WIN32)
  start(config(false));
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  struct rlimit saved = {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor number below the lowest free one is taken, so a limit
  // there makes the next accept fail with EMFILE (while poll still works).
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  struct rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);

  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);
  const int connected = connect(client, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
  // Watch the process's processor time for a while with accept failing.
  const uint64_t cpu_before = process_cpu_us();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint64_t cpu_used = process_cpu_us() - cpu_before;
  const auto wall_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                             wall_before).count();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);
  EXPECT_LT(cpu_used, static_cast<uint64_t>(wall_us) / 2) << "the poller spun on the failing accept";

  const std::string request = framed(request_body(0, "after"));
  ASSERT_EQ(send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  struct pollfd p = {client, POLLIN, 0};
  ASSERT_GT(poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())), 0);
  std::string reply(echo_frame("after").size(), '\0');
  EXPECT_EQ(recv(client, reply.data(), reply.size(), MSG_WAITALL), static_cast<ssize_t>(reply.size()));
  EXPECT_EQ(reply, echo_frame("after"));
  close(client);
#endif
}

// A reply offered once the deadline has passed is refused even while the
// poller has not yet ended the exchange (here it is held inside another
// connection's begin), and the exchange then ends as expired exactly once,
// which is how the runtime learns to count that reply late.
TEST_P(EngineTest, AReplyPastTheDeadlineIsRefusedAndTheExchangeExpires) {
  Gate holding;
  Gate release;
  host_.at_once = [&](const HandlerArgs& a, tavrin_v2_status_t*) {
    if (a.envelope == "hold") {
      holding.open();
      EXPECT_TRUE(release.wait());
    }
    return false;
  };
  start(exchange_config(false));
  RawClient& late = connect_client();
  ASSERT_TRUE(late.send_frame(request_body(50, "late")));
  Exchange ex;
  ASSERT_TRUE(host_.exchange(1, &ex));
  const auto begun = std::chrono::steady_clock::now();
  RawClient& holder = connect_client();
  ASSERT_TRUE(holder.send_frame(request_body(60000, "hold")));
  ASSERT_TRUE(holding.wait());
  // The deadline counts from the request's first byte, before `begun`.
  std::this_thread::sleep_until(begun + std::chrono::milliseconds(60));
  EXPECT_EQ(ex.reply(1, 0, "re:late", nullptr), 0);
  release.open();

  std::string got;
  ASSERT_TRUE(late.read_to_end(&got));
  EXPECT_EQ(got, "");
  ASSERT_TRUE(host_.wait_ended(1));
  std::lock_guard<std::mutex> lock(host_.mu);
  ASSERT_GE(host_.ended.size(), 1u);
  EXPECT_EQ(host_.ended[0], std::make_pair(ex.token, 1));
}

}  // namespace
