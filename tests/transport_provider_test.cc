// Transport provider: configuration, start and stop, and remote submission
// against fake peers (raw loopback sockets driven by the test) and against
// a second provider's session engine.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrin_runtime_v2.h"
#include "v2/src/host/alloc.h"
#include "v2/src/port/socket.h"
#include "v2/src/wire/deadletter.h"
#include "v2/src/tcp/provider.h"
#include "pipe_helpers.h"
#include "test_util.h"

namespace {

// Upper bound for every wait of a test; reaching it means the test failed.
constexpr int kWaitMs = 10000;
// Equals kBudget less 16, the size of the header request_body puts before an envelope (4-byte
// marker, 32-bit timeout, 64-bit length), so an envelope of this size gives a request body of
// exactly kBudget bytes; one byte more gives the too-large row.
constexpr size_t kMaxEnvelope = 67108848;
// The provider's frame budget as these tests see it: BudgetHog reserves kBudget - 116 of it, and a
// peer announcing kBudget + 1 bytes gets the read-failure row.
constexpr uint64_t kBudget = 67108864;

// ---------------------------------------------------------------------------
// Wire bytes, written out here rather than with the library's codecs so that
// a codec fault shows.

std::string le32(uint32_t v) {
  // Little-endian: byte i takes bits 8i to 8i+7, so le32(1) gives the bytes 01 00 00 00.
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// Same layout as le32 over eight bytes; it writes the frame length prefix and the request's
// envelope length.
std::string le64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// Every frame on the wire is a 64-bit little-endian body length followed by the body, so
// frame("ab") is ten bytes.
std::string frame(const std::string& body) { return le64(body.size()) + body; }

// A response body: marker, kind, reason, detail length, detail, then the payload, which runs to
// the end of the frame with no length of its own. The 16 bytes before the detail are what
// MalformedReplyIsADecodeFailure cuts short.
std::string response_body(uint32_t kind, uint32_t reason, const std::string& detail, const std::string& payload) {
  return "T2R1" + le32(kind) + le32(reason) + le32(static_cast<uint32_t>(detail.size())) + detail + payload;
}

// A request body: marker, the submission's timeout in milliseconds, the envelope length, then the
// envelope. RequestOnTheWire and ZeroTimeoutTravelsAsZeroAndWaitsOneSecond compare the frames the
// peer saw with this.
std::string request_body(uint32_t timeout_ms, const std::string& envelope) {
  return "T2Q1" + le32(timeout_ms) + le64(envelope.size()) + envelope;
}

// The hello a pooled client sends first on each new connection, with version 1 and flags 1 as
// ack() acknowledges by default.
const std::string kHello = "T2H1" + le32(1) + le32(1);
// ack(1, 2) and ack(2, 1) change one field each, and
// HelloAnswerNeitherAcknowledgementNorRefusalFailsNegotiation shows both are refused.
std::string ack(uint32_t version = 1, uint32_t flags = 1) { return "T2A1" + le32(version) + le32(flags); }
// What a server without persistence answers to a hello.
const std::string kDecodeFailedReply = response_body(0, 7, "tcp request decode failed", "");

// ---------------------------------------------------------------------------
// Blocking socket helpers with a deadline.

using tavrin_test::close_socket;
using tavrin_test::free_port;
using tavrin_test::wait_socket_readable;
namespace port = tavrin::v2::port;

// Adapts the shared helper to std::string; the result is only false when the whole buffer could
// not be sent.
bool send_all(int fd, const std::string& bytes) { return tavrin_test::send_all(fd, bytes.data(), bytes.size()); }

// Resizes out to n first so the helper writes into owned storage; on failure out keeps n bytes of
// unspecified content.
bool recv_exact(int fd, size_t n, std::string* out) {
  out->assign(n, '\0');
  return tavrin_test::recv_exact(fd, out->data(), n);
}

// Reads the 8-byte header, rebuilds the length from the most significant byte down, then reads
// exactly that many bytes. Any short read gives nullopt, so a frame cut off by a close is never
// returned in part.
std::optional<std::string> read_frame(int fd) {
  std::string header;
  if (!recv_exact(fd, 8, &header)) return std::nullopt;
  uint64_t length = 0;
  // Shifting in from header[7] down to header[0] undoes le64: the last byte read ends up least
  // significant.
  for (int i = 7; i >= 0; --i) length = length << 8 | static_cast<uint8_t>(header[i]);
  std::string body;
  if (!recv_exact(fd, static_cast<size_t>(length), &body)) return std::nullopt;
  return body;
}

// True when the peer closed the connection (end of file or reset) in time.
bool reads_end_of_stream(int fd) {
  // A readable socket whose one-byte receive returns 0 (end of file) or a negative value (reset)
  // counts as closed; a byte of data means the peer did not close.
  char byte;
  return wait_socket_readable(fd) && port::Recv(fd, &byte, 1) <= 0;
}

// Connects and closes right away; close_socket runs even for a failed connect, and only the
// descriptor's sign decides the result.
bool can_connect(uint16_t port) {
  const int fd = tavrin_test::connect_loopback(port);
  close_socket(fd);
  return fd >= 0;
}

using tavrin_test::open_descriptors;

// A one-shot flag another thread can wait for with a bound.
class Signal {
 public:
  // Setting the flag under the lock before notify_all means a wait that starts later still sees
  // it, so notify may come first.
  void notify() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // The predicate form covers spurious wakeups and an earlier notify; it returns false only when
  // the bound ran out with the flag still clear.
  bool wait(int timeout_ms = kWaitMs) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Never reset: once notified, every later wait returns true at once.
  bool set_ = false;
};

// A loopback listener whose connections a script answers on its own thread.
class FakePeer {
 public:
  using Script = std::function<void(FakePeer&)>;

  // The listener exists before the script thread starts, so a client may connect as soon as port()
  // is read, even before the script calls accept_one.
  explicit FakePeer(Script script) : listen_fd_(tavrin_test::listen_loopback(&port_, 16)) {
    thread_ = std::thread([this, script] { script(*this); });
  }
  // finished is set before the join so a script still waiting on it returns; the join comes before
  // closing descriptors so the script never works on a closed one.
  ~FakePeer() {
    finished.notify();
    join();
    // Accepted descriptors stay open for the peer's whole life, so a client's read waits on an
    // open socket until the script or this destructor closes it.
    for (int fd : accepted_) close_socket(fd);
    close_listener();
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  uint16_t port() const { return port_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // The next connection, or -1 when none came in time. Closed by the peer.
  int accept_one() {
    // Waits for the listener to become readable with the helper's bound, so a client that never
    // connects ends the script with -1 instead of blocking forever.
    if (!wait_socket_readable(listen_fd_)) return -1;
    const int fd = tavrin_test::accept_socket(listen_fd_);
    if (fd >= 0) accepted_.push_back(fd);
    return fd;
  }
  void close_listener() {
    // listen_fd_ becomes -1 so the destructor's second call and connection_pending see the closed
    // state; a later connect to the port is refused.
    close_socket(listen_fd_);
    listen_fd_ = -1;
  }
  // Closes an accepted connection before the peer object goes away.
  void close_connection(int fd) {
    // Sets the slot to -1 so the destructor does not close the same descriptor number again, which
    // by then could be a different socket.
    for (int& a : accepted_) {
      if (a == fd) {
        close_socket(a);
        // The loop goes on after a match, so every copy of a duplicated number is cleared.
        a = -1;
      }
    }
  }
  // A connection is waiting in the backlog (nobody accepted it yet).
  bool connection_pending() const { return wait_socket_readable(listen_fd_, 0); }

  // Set by the test when its submission has returned (and by the
  // destructor), so that scripts can hold a connection until then.
  Signal finished;

 private:
  // Filled in by listen_loopback in the constructor's initializer; port_ is declared first, so it
  // is initialized before listen_fd_ and the written value is kept.
  uint16_t port_ = 0;
  int listen_fd_;
  std::vector<int> accepted_;
  std::thread thread_;
};

// Reads one request and answers it with `reply` (a whole frame).
FakePeer::Script answer_with(std::string reply) {
  // The reply is captured by value because the script outlives the call. Holding the connection
  // until finished means the client reads the reply and never an end of stream first.
  return [reply](FakePeer& peer) {
    const int fd = peer.accept_one();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(read_frame(fd).has_value());
    send_all(fd, reply);
    peer.finished.wait();
  };
}

// ---------------------------------------------------------------------------
// Providers and submissions.

tavrin_v2_tcp_connection_config_t per_request_config() {
  // The per-request connection setting: ConfigureConnection shows it accepted and RequestOnTheWire
  // shows one request per connection, closed by the client after the reply.
  return {sizeof(tavrin_v2_tcp_connection_config_t), 1, 0, 0x1, 0, 1, 1, 0, 0, 0, 0};
}

tavrin_v2_tcp_connection_config_t pooled_config(uint32_t max_connections = 8) {
  // The pooled setting: max_connections goes into its slot, and ConfigureConnection shows that 0
  // there, or 0 exchanges per connection or 0 idle timeout, is refused with -1.
  return {sizeof(tavrin_v2_tcp_connection_config_t), 1, 1, 0xF, 0x1, 0xE, 1, max_connections, 0, 1024, 30000};
}

// Replies with a copy of the envelope as kind 1, reason 0 and detail "echo", which is what every
// end-to-end expect_success checks. A non-null context counts calls so tests can tell how many
// requests reached a server.
tavrin_v2_status_t echo_handler(void* context, const uint8_t* envelope, size_t length, uint32_t, uint32_t* kind,
                                uint8_t** reply, size_t* reply_length, uint32_t* reason, char* detail,
                                size_t capacity) {
  if (context != nullptr) static_cast<std::atomic<int>*>(context)->fetch_add(1);
  *reply = static_cast<uint8_t*>(tavrin_v2_alloc(length));
  if (*reply == nullptr) return TAVRIN_V2_STATUS_NOMEM;
  memcpy(*reply, envelope, length);
  *reply_length = length;
  *kind = 1;
  *reason = 0;
  // snprintf limits the text to capacity and terminates it whenever capacity is not zero.
  snprintf(detail, capacity, "echo");
  return TAVRIN_V2_STATUS_OK;
}

struct Result {
  // Starts at 1, a value none of these tests expect (success is 0, failures are negative), so a
  // Result submit never filled in does not pass as success.
  tavrin_v2_status_t status = 1;
  uint32_t kind = 0;
  std::string reply;
  bool reply_null = true;
  uint32_t reason = 0;
  // Written as domain/phase/code/certainty/scope by failure_text; all zero means no failure
  // record.
  tavrin_v2_transport_failure_t failure = {};
  std::string detail;
};

// Outputs start as garbage so that a slot the call forgets to write shows.
Result submit(tavrin_v2_transport_provider_t* provider, const std::string& envelope, uint16_t port,
              uint32_t timeout_ms = 5000, const char* host = "127.0.0.1") {
  // Each output slot starts at a value no outcome produces (99, 12345, a record of nines,
  // "garbage", a pointer to a local), so expect_row and expect_success catch a slot left unwritten
  // as much as a wrong value.
  Result r;
  uint32_t kind = 99;
  uint8_t sentinel = 0;
  uint8_t* reply = &sentinel;
  size_t length = 12345;
  uint32_t reason = 99;
  tavrin_v2_transport_failure_t failure = {9, 9, 9, 9, 9};
  char detail[256] = "garbage";
  r.status = tavrin_v2_transport_provider_submit_remote(
      provider, reinterpret_cast<const uint8_t*>(envelope.data()), envelope.size(), host, port, timeout_ms, &kind,
      &reply, &length, &reason, &failure, detail, sizeof(detail));
  // The reply slot must be written on every path, success or failure; a null reply has to come
  // with length 0.
  EXPECT_NE(reply, &sentinel) << "reply slot not written";
  if (reply != &sentinel) {
    r.reply_null = reply == nullptr;
    if (reply != nullptr) r.reply.assign(reinterpret_cast<const char*>(reply), length);
    if (reply == nullptr) {
      EXPECT_EQ(length, 0u);
    }
    // The reply is freed here on every path, so no test owns the provider's buffer after submit
    // returns.
    tavrin_v2_free(reply);
  }
  r.kind = kind;
  r.reason = reason;
  r.failure = failure;
  r.detail = detail;
  return r;
}

// Joins the five fields in the order the Row comments list them, so a record compares as one
// string, for example "1/3/1/1/2" for a failed connect.
std::string failure_text(const tavrin_v2_transport_failure_t& f) {
  return std::to_string(f.domain) + "/" + std::to_string(f.phase) + "/" + std::to_string(f.code) + "/" +
         std::to_string(f.certainty) + "/" + std::to_string(f.scope);
}

// One row of the failure classification: status, reason, the record as
// domain/phase/code/certainty/scope, and the detail text.
struct Row {
  // The status submit_remote returns; every row is negative, and each test compares it exactly.
  tavrin_v2_status_t status;
  uint32_t reason;
  const char* failure;
  const char* detail;
};

// Numbers rather than the header's names, so that a wrong enum value shows.
// domain 1 connectivity 2 security 3 protocol 4 pressure 5 lifecycle 6 resource;
// phase 1 config 2 acquire 3 connect 4 handshake 5 write 6 read;
// certainty 1 not delivered 2 ambiguous; scope 1 local 2 endpoint 3 connection.
constexpr Row kInvalidRow = {-1, 6, "0/0/0/0/0", "invalid remote submit arguments"};
// Status -3 is also what configuration calls return once started, so it is not specific to
// submission.
constexpr Row kNotStartedRow = {-3, 6, "5/1/2/1/1", "remote transport adapter is not started"};
// Both the too-large and the invalid-arguments rows return -1 but differ in record and detail, so
// the status alone does not tell them apart.
constexpr Row kTooLargeRow = {-1, 6, "3/5/12/1/1", "tcp request exceeds frame limit"};
constexpr Row kBudgetBeforeWriteRow = {-6, 6, "4/5/11/1/1", "tcp frame budget exhausted before request write"};
// Reason 7 and a connectivity/acquire record; PoolWithEveryConnectionLeasedIsBusy shows this also
// counts as a connect failure in the stats.
constexpr Row kPoolBusyRow = {-6, 7, "4/2/3/1/1", "tcp connection pool is busy"};
constexpr Row kConnectRow = {-5, 7, "1/3/1/1/2", "tcp connect failed"};
constexpr Row kNegotiationBudgetRow = {-6, 7, "4/4/11/1/1",
                                       "tcp frame budget exhausted during persistence negotiation"};
constexpr Row kNegotiationFailedRow = {-5, 7, "3/4/4/1/2", "tcp persistence negotiation failed"};
constexpr Row kWriteFailedRow = {-5, 7, "1/5/5/2/3", "tcp request write failed"};
constexpr Row kReadBudgetRow = {-6, 7, "4/6/11/2/1", "tcp frame budget exhausted while reading response"};
// The only row with reason 11: reply timeouts are told apart from other read failures by reason as
// well as by record code 6.
constexpr Row kReplyTimeoutRow = {-6, 11, "1/6/6/2/3", "tcp reply timed out"};
// This row and kReadFailedErrorRow share the record and detail and differ only in status: -7 when
// the peer closes mid-reply, -5 when its header announces more than the budget.
constexpr Row kReadFailedClosedRow = {-7, 7, "1/6/5/2/3", "tcp response read failed"};
constexpr Row kReadFailedErrorRow = {-5, 7, "1/6/5/2/3", "tcp response read failed"};
constexpr Row kMalformedRow = {-5, 7, "3/6/7/2/3", "tcp response decode failed"};
// Status -2 with a local resource record: the reply was fully read, so certainty is 2 (ambiguous)
// although the failure is local.
constexpr Row kReplyCopyRow = {-2, 6, "6/6/9/2/1", "failed to allocate tcp reply copy"};

// Every failure row also requires kind 0 and a null reply, so a failed submission never hands back
// a partial result.
void expect_row(const Result& r, const Row& row) {
  EXPECT_EQ(r.status, row.status);
  EXPECT_EQ(r.reason, row.reason);
  EXPECT_EQ(failure_text(r.failure), row.failure);
  EXPECT_EQ(r.detail, row.detail);
  EXPECT_EQ(r.kind, 0u);
  EXPECT_TRUE(r.reply_null);
}

void expect_success(const Result& r, uint32_t kind, const std::string& reply, uint32_t reason,
                    const std::string& detail) {
  // Streams the detail on a mismatch, so a failed success check shows which row the submission
  // took.
  EXPECT_EQ(r.status, 0) << r.detail;
  EXPECT_EQ(r.kind, kind);
  EXPECT_EQ(r.reply, reply);
  EXPECT_EQ(r.reason, reason);
  // A success must leave the failure record all zero; submit seeded it with nines, so this proves
  // it was cleared.
  EXPECT_EQ(failure_text(r.failure), "0/0/0/0/0");
  EXPECT_EQ(r.detail, detail);
}

tavrin_v2_transport_provider_stats_t stats_of(const tavrin_v2_transport_provider_t* provider) {
  // Zeroed first so the fields stay zero if the call writes nothing.
  tavrin_v2_transport_provider_stats_t s = {};
  tavrin_v2_transport_provider_get_stats(provider, &s);
  return s;
}

// Every test counts descriptors before and after, and checks that every
// frame gave its reservation back once its providers stopped (a serving
// engine may still be finishing a reply write when the client has it).
class TransportTest : public ::testing::Test {
 protected:
  // The descriptor count is taken before any provider exists, so TearDown's comparison covers
  // sockets opened by providers, fake peers and the test body alike.
  void SetUp() override { descriptors_ = open_descriptors(); }
  void TearDown() override {
    // Turned off first, in case a test ended while injecting allocation failures, so stop and
    // destroy below are not made to fail.
    tavrin_v2_alloc_fail_nth(0);
    for (tavrin_v2_transport_provider_t* p : providers_) {
      // Stopped before the reservation check: stop waits for a serving engine that may still be
      // writing a reply after the client already returned.
      tavrin_v2_transport_provider_stop(p);
      EXPECT_EQ(tavrin_v2_transport_provider_frame_bytes_reserved(p), 0u);
      tavrin_v2_transport_provider_destroy(p);
    }
    // A leaked listener, pooled connection or accepted socket shows here as a higher count.
    EXPECT_EQ(open_descriptors(), descriptors_);
  }

  tavrin_v2_transport_provider_t* provider(const tavrin_v2_tcp_connection_config_t& config = per_request_config()) {
    // Registered before configuring, so TearDown destroys it even when a check below fails.
    tavrin_v2_transport_provider_t* p = tavrin_v2_transport_provider_create();
    EXPECT_NE(p, nullptr);
    providers_.push_back(p);
    EXPECT_EQ(tavrin_v2_transport_provider_configure_tcp_connection(p, &config), 0);
    return p;
  }

  // A provider started without a listener: it only submits.
  tavrin_v2_transport_provider_t* client(const tavrin_v2_tcp_connection_config_t& config = per_request_config()) {
    tavrin_v2_transport_provider_t* p = provider(config);
    // Null host, port 0 and no handler: StartWithoutListenerStillSubmits shows such a start leaves
    // the provider able to submit with no listener.
    EXPECT_EQ(tavrin_v2_transport_provider_start(p, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
    return p;
  }

  // A provider serving on a loopback port with the echo handler; the port.
  uint16_t serve(tavrin_v2_transport_provider_t* p, std::atomic<int>* calls = nullptr) {
    // Another process may take the free port first: try a few.
    for (int attempt = 0; attempt < 20; ++attempt) {
      // free_port gives a port that was free when it was asked for; the race ends as an IO status,
      // and any other status fails the test while the loop goes on.
      const uint16_t port = free_port();
      const tavrin_v2_status_t rc =
          tavrin_v2_transport_provider_start(p, "127.0.0.1", port, 0, echo_handler, calls, nullptr, nullptr);
      if (rc == 0) return port;
      EXPECT_EQ(rc, TAVRIN_V2_STATUS_IO);
    }
    ADD_FAILURE() << "no port to serve on";
    // Port 0 means no server; a later submit to it is rejected as invalid arguments.
    return 0;
  }

  std::vector<tavrin_v2_transport_provider_t*> providers_;
  int descriptors_ = 0;
};

// ---------------------------------------------------------------------------
// Lifecycle and configuration

using TransportProviderLifecycle = TransportTest;

TEST_F(TransportProviderLifecycle, CreatedProviderIsProbeOnlyWithZeroStats) {
  tavrin_v2_transport_provider_t* p = provider();
  EXPECT_TRUE(tavrin_v2_transport_provider_is_probe_only(p));
  EXPECT_EQ(tavrin_v2_transport_provider_listener_port(p), 0);
  const tavrin_v2_transport_provider_stats_t s = stats_of(p);
  // The three counters summed are zero only if each is zero, since all are unsigned.
  EXPECT_EQ(s.submissions + s.connections_opened + s.connect_failures, 0u);

  // Null arguments: probe-only, zeroed stats, no crash.
  EXPECT_TRUE(tavrin_v2_transport_provider_is_probe_only(nullptr));
  // Non-zero first so that get_stats with a null provider visibly clears the output instead of
  // leaving it alone.
  tavrin_v2_transport_provider_stats_t garbage = {7, 7, 7, 7};
  tavrin_v2_transport_provider_get_stats(nullptr, &garbage);
  EXPECT_EQ(garbage.submissions + garbage.connections_opened + garbage.connect_failures + garbage.sent_by_router,
            0u);
  tavrin_v2_transport_provider_get_stats(p, nullptr);
  tavrin_v2_transport_provider_stop(nullptr);
  tavrin_v2_transport_provider_destroy(nullptr);
  // Null provider: stop and destroy are no-ops, while start reports -1.
  EXPECT_EQ(tavrin_v2_transport_provider_start(nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr), -1);
}

TEST_F(TransportProviderLifecycle, CreateFailsWithoutMemory) {
  // 1 makes the first library allocation fail, which here is the provider itself; the reset comes
  // before the next allocation so TearDown is unaffected.
  tavrin_v2_alloc_fail_nth(1);
  EXPECT_EQ(tavrin_v2_transport_provider_create(), nullptr);
  tavrin_v2_alloc_fail_nth(0);
}

TEST_F(TransportProviderLifecycle, StartWithoutListenerStillSubmits) {
  struct Case {
    const char* name;
    bool port_given;
    bool handler_given;
  };
  // Either a zero port or a missing handler is enough to start without listening; both cases must
  // still reach the connect stage.
  for (const Case& c : {Case{"port 0", false, true}, Case{"no handler", true, false}}) {
    SCOPED_TRACE(c.name);
    tavrin_v2_transport_provider_t* p = provider();
    const uint16_t port = c.port_given ? free_port() : 0;
    ASSERT_EQ(tavrin_v2_transport_provider_start(p, "127.0.0.1", port, 0, c.handler_given ? echo_handler : nullptr,
                                                 nullptr, nullptr, nullptr),
              0);
    // No longer probe-only although nothing listens: being started, not having a listener, is what
    // this reports.
    EXPECT_FALSE(tavrin_v2_transport_provider_is_probe_only(p));
    EXPECT_EQ(tavrin_v2_transport_provider_listener_port(p), 0);
    if (port != 0) {
      // Only checked when a port was passed: it shows the provider did not listen on the port it
      // was given.
      EXPECT_FALSE(can_connect(port));
    }
    // Started: the submission goes as far as the connect.
    const tavrin_test::RefusingPort refusing;
    // A refused connect, not the not-started row, proves the started state reached the submission
    // path.
    expect_row(submit(p, "envelope", refusing.port()), kConnectRow);
  }
}

TEST_F(TransportProviderLifecycle, PortInUseFailsAndLeavesProbeOnly) {
  uint16_t port = 0;
  const int taken = tavrin_test::listen_loopback(&port, 16);
  ASSERT_GE(taken, 0);
  tavrin_v2_transport_provider_t* p = provider();
  // The fourth argument 1 asks for a fallback to every address, yet a port already taken still
  // fails with -5.
  EXPECT_EQ(tavrin_v2_transport_provider_start(p, "127.0.0.1", port, 1, echo_handler, nullptr, nullptr, nullptr), -5);
  // A failed start leaves the provider probe-only, so submissions get the not-started row.
  EXPECT_TRUE(tavrin_v2_transport_provider_is_probe_only(p));
  EXPECT_EQ(tavrin_v2_transport_provider_listener_port(p), 0);
  expect_row(submit(p, "envelope", port), kNotStartedRow);
  // Closing the blocking listener frees the port so serve below can start on some free port.
  close_socket(taken);
  // The failed start left nothing behind: a later start works.
  serve(p);
  EXPECT_FALSE(tavrin_v2_transport_provider_is_probe_only(p));
}

TEST_F(TransportProviderLifecycle, AddressOfNoLocalInterfaceFallsBackToAnyOnlyWhenAsked) {
  // Documentation range (TEST-NET-1): never assigned, only bound here.
  const char* foreign = "192.0.2.1";
  {
    tavrin_v2_transport_provider_t* p = provider();
    // Fourth argument 0: no fallback, so the bind failure ends the start with -5.
    EXPECT_EQ(tavrin_v2_transport_provider_start(p, foreign, free_port(), 0, echo_handler, nullptr, nullptr, nullptr),
              -5);
    EXPECT_TRUE(tavrin_v2_transport_provider_is_probe_only(p));
  }
  tavrin_v2_transport_provider_t* server = provider();
  const uint16_t port = free_port();
  // Fourth argument 1: the start falls back to every address on the same port and succeeds.
  ASSERT_EQ(tavrin_v2_transport_provider_start(server, foreign, port, 1, echo_handler, nullptr, nullptr, nullptr), 0);
  // Reports the port it asked for, so the fallback keeps the port and changes only the address.
  EXPECT_EQ(tavrin_v2_transport_provider_listener_port(server), port);
  // Listening on every address, so loopback reaches it.
  expect_success(submit(client(), "ping", port), 1, "ping", 0, "echo");
}

TEST_F(TransportProviderLifecycle, ListenHostMustBeAnIpv4Literal) {
  // A host name, an IPv6 literal and a five-part dotted string are all refused with -1 before any
  // socket work.
  for (const char* host : {"localhost", "::1", "127.0.0.1.5"}) {
    SCOPED_TRACE(host);
    tavrin_v2_transport_provider_t* p = provider(pooled_config());
    EXPECT_EQ(tavrin_v2_transport_provider_start(p, host, free_port(), 1, echo_handler, nullptr, nullptr, nullptr), -1);
    EXPECT_TRUE(tavrin_v2_transport_provider_is_probe_only(p));
    // Port 1 is never reached: the not-started check comes first.
    expect_row(submit(p, "envelope", 1), kNotStartedRow);
  }
}

TEST_F(TransportProviderLifecycle, SecondStartIsANoOpAndStopThenStartWorks) {
  tavrin_v2_transport_provider_t* server = provider();
  const uint16_t port = serve(server);
  EXPECT_EQ(tavrin_v2_transport_provider_listener_port(server), port);
  // Null host, no port and no handler on a started provider still return 0 and leave the listener
  // and port as they were.
  EXPECT_EQ(tavrin_v2_transport_provider_start(server, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(tavrin_v2_transport_provider_listener_port(server), port);
  tavrin_v2_transport_provider_t* c = client();
  expect_success(submit(c, "one", port), 1, "one", 0, "echo");

  tavrin_v2_transport_provider_stop(server);
  EXPECT_TRUE(tavrin_v2_transport_provider_is_probe_only(server));
  // Stop clears the listener port and returns the provider to probe-only, so its own submissions
  // get the not-started row again.
  EXPECT_EQ(tavrin_v2_transport_provider_listener_port(server), 0);
  expect_row(submit(server, "envelope", port), kNotStartedRow);
  // The client is still started, so it reaches the connect, which the closed listener now refuses.
  expect_row(submit(c, "two", port), kConnectRow);
  tavrin_v2_transport_provider_stop(server);  // a second stop is harmless

  // The same port again: stop closed the listener.
  ASSERT_EQ(tavrin_v2_transport_provider_start(server, "127.0.0.1", port, 0, echo_handler, nullptr, nullptr, nullptr),
            0);
  expect_success(submit(c, "three", port), 1, "three", 0, "echo");
}

TEST_F(TransportProviderLifecycle, ConfigureConnection) {
  // Created directly rather than with provider() because that helper would apply and check a
  // configuration first.
  tavrin_v2_transport_provider_t* p = tavrin_v2_transport_provider_create();
  providers_.push_back(p);
  struct Case {
    const char* name;
    tavrin_v2_tcp_connection_config_t config;
    tavrin_v2_status_t status;
  };
  tavrin_v2_tcp_connection_config_t mode2 = per_request_config(), mode3 = per_request_config(),
                                    mode4 = per_request_config();
  // Modes 2 and 3 give -8 and mode 4 gives -1; the second loop tells them apart with mode > 3.
  mode2.mode = 2;
  mode3.mode = 3;
  mode4.mode = 4;
  tavrin_v2_tcp_connection_config_t no_connections = pooled_config(0), no_exchanges = pooled_config(),
                                    no_idle = pooled_config();
  no_exchanges.max_exchanges_per_connection = 0;
  no_idle.idle_timeout_ms = 0;
  // The accepted pooled case is kept at index 6 so the null-provider check and the final
  // reconfigure can reuse cases[6].
  const Case cases[] = {
      {"mode 2", mode2, -8},
      {"mode 3", mode3, -8},
      {"mode 4", mode4, -1},
      {"pooled without connections", no_connections, -1},
      {"pooled without exchanges", no_exchanges, -1},
      {"pooled without idle timeout", no_idle, -1},
      {"pooled", pooled_config(), 0},
      {"per request", per_request_config(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tavrin_v2_transport_provider_configure_tcp_connection(p, &c.config), c.status);
  }
  // A null provider or a null configuration is -1 whatever the configuration holds.
  EXPECT_EQ(tavrin_v2_transport_provider_configure_tcp_connection(nullptr, &cases[6].config), -1);
  EXPECT_EQ(tavrin_v2_transport_provider_configure_tcp_connection(p, nullptr), -1);

  ASSERT_EQ(tavrin_v2_transport_provider_start(p, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // While started, every mode up to 3, valid or not, returns -3, while mode 4 still returns -1.
    const tavrin_v2_status_t expected = c.config.mode > 3 ? -1 : -3;
    EXPECT_EQ(tavrin_v2_transport_provider_configure_tcp_connection(p, &c.config), expected);
  }
  tavrin_v2_transport_provider_stop(p);
  // After stop, configuring works again.
  EXPECT_EQ(tavrin_v2_transport_provider_configure_tcp_connection(p, &cases[6].config), 0);
}

TEST_F(TransportProviderLifecycle, ConfigureSecurityKeepsPlaintext) {
  tavrin_v2_transport_provider_t* p = provider();
  tavrin_v2_tcp_security_options_t plaintext = {};
  plaintext.struct_size = sizeof(plaintext);
  // plaintext has only flags set; tls changes the flags and mode and fills every field that takes
  // a value.
  plaintext.flags = 0x1;
  tavrin_v2_tcp_security_options_t tls = plaintext;
  tls.flags = 0xFF;
  tls.mode = 1;
  tls.profile = 1;
  tls.credential_generation = 3;
  tls.server_name = "peer";
  tls.trust_anchors = "anchors";
  tls.certificate = "certificate";
  tls.private_key = "key";

  tavrin::v2::internal::PublicTcpSecurityMetadata metadata;
  // Each call is preceded by filling the metadata with 0xAB, so zeroed() shows the call wrote it.
  const auto garbage = [&] { memset(metadata.bytes, 0xAB, sizeof(metadata.bytes)); };
  const auto zeroed = [&] {
    for (uint8_t b : metadata.bytes) {
      if (b != 0) return false;
    }
    return true;
  };
  // Each null argument returns -1 on its own; metadata is not checked after these calls.
  EXPECT_EQ(tavrin_v2_transport_provider_configure_tcp_security(nullptr, &plaintext, &metadata), -1);
  EXPECT_EQ(tavrin_v2_transport_provider_configure_tcp_security(p, nullptr, &metadata), -1);
  EXPECT_EQ(tavrin_v2_transport_provider_configure_tcp_security(p, &plaintext, nullptr), -1);

  garbage();
  // Refused with -8 before start, yet the metadata is still cleared.
  EXPECT_EQ(tavrin_v2_transport_provider_configure_tcp_security(p, &tls, &metadata), -8);
  EXPECT_TRUE(zeroed());
  garbage();
  EXPECT_EQ(tavrin_v2_transport_provider_configure_tcp_security(p, &plaintext, &metadata), 0);
  EXPECT_TRUE(zeroed());

  // Started: the refused TLS mode did not stick, so plaintext is the mode in
  // force and only plaintext is accepted now.
  const uint16_t port = serve(p);
  garbage();
  EXPECT_EQ(tavrin_v2_transport_provider_configure_tcp_security(p, &plaintext, &metadata), 0);
  EXPECT_TRUE(zeroed());
  garbage();
  // While started the TLS setting is refused with -3, and the metadata is cleared here too.
  EXPECT_EQ(tavrin_v2_transport_provider_configure_tcp_security(p, &tls, &metadata), -3);
  EXPECT_TRUE(zeroed());
  // The server still answers in plaintext.
  expect_success(submit(client(), "ping", port), 1, "ping", 0, "echo");
}

// ---------------------------------------------------------------------------
// Submission rows a fake peer (or no peer) can provoke

using TransportSubmit = TransportTest;

TEST_F(TransportSubmit, InvalidArgumentsAreCountedAndTouchNothing) {
  // Started so that only argument checks can refuse these submissions.
  tavrin_v2_transport_provider_t* p = client();
  const uint8_t envelope[] = {1, 2, 3};
  uint32_t kind;
  uint8_t* reply;
  size_t length;
  tavrin_v2_transport_failure_t failure;
  struct Case {
    const char* name;
    const uint8_t* envelope;
    size_t length;
    const char* host;
    uint16_t port;
    uint32_t* kind;
    uint8_t** reply;
    size_t* reply_length;
    tavrin_v2_transport_failure_t* failure;
  };
  // Each case spoils one argument: null or empty envelope, null host, port 0, or a null required
  // output. The optional reason and detail stay valid so the row can be read.
  const Case cases[] = {
      {"null envelope", nullptr, 3, "127.0.0.1", 1, &kind, &reply, &length, &failure},
      {"empty envelope", envelope, 0, "127.0.0.1", 1, &kind, &reply, &length, &failure},
      {"null host", envelope, 3, nullptr, 1, &kind, &reply, &length, &failure},
      {"port 0", envelope, 3, "127.0.0.1", 0, &kind, &reply, &length, &failure},
      {"null kind", envelope, 3, "127.0.0.1", 1, nullptr, &reply, &length, &failure},
      {"null reply", envelope, 3, "127.0.0.1", 1, &kind, nullptr, &length, &failure},
      {"null length", envelope, 3, "127.0.0.1", 1, &kind, &reply, nullptr, &failure},
      {"null failure", envelope, 3, "127.0.0.1", 1, &kind, &reply, &length, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kind = 9;
    // The reply pointer starts null here, so this loop does not check whether the reply slot is
    // written.
    reply = nullptr;
    length = 9;
    failure = {9, 9, 9, 9, 9};
    uint32_t reason = 99;
    char detail[64] = "garbage";
    // Timeout 100 is never reached: each case is refused before any connect.
    EXPECT_EQ(tavrin_v2_transport_provider_submit_remote(p, c.envelope, c.length, c.host, c.port, 100, c.kind,
                                                         c.reply, c.reply_length, &reason, c.failure, detail,
                                                         sizeof(detail)),
              kInvalidRow.status);
    EXPECT_EQ(reason, kInvalidRow.reason);
    EXPECT_STREQ(detail, kInvalidRow.detail);
    // Each output that was passed in must be reset, kind and length to zero and the record to all
    // zeros.
    if (c.failure != nullptr) {
      EXPECT_EQ(failure_text(failure), kInvalidRow.failure);
    }
    if (c.kind != nullptr) {
      EXPECT_EQ(kind, 0u);
    }
    if (c.reply_length != nullptr) {
      EXPECT_EQ(length, 0u);
    }
  }
  // The optional outputs may be left out; a short buffer is cut.
  char tiny[8];
  // Null reason with an 8-byte detail buffer: the text is cut to 7 bytes plus the terminator, and
  // "invalid remote submit arguments" becomes "invalid".
  EXPECT_EQ(tavrin_v2_transport_provider_submit_remote(p, nullptr, 0, nullptr, 0, 0, &kind, &reply, &length, nullptr,
                                                       &failure, tiny, sizeof(tiny)),
            -1);
  EXPECT_STREQ(tiny, "invalid");
  // Null detail with zero capacity is accepted: the status is still -1.
  EXPECT_EQ(tavrin_v2_transport_provider_submit_remote(p, nullptr, 0, nullptr, 0, 0, &kind, &reply, &length, nullptr,
                                                       &failure, nullptr, 0),
            -1);

  // Without a provider only the failure record is touched, and nothing counts.
  failure = {9, 9, 9, 9, 9};
  kind = 9;
  // Null provider: the record is zeroed but kind keeps its 9, and nothing is counted anywhere.
  EXPECT_EQ(tavrin_v2_transport_provider_submit_remote(nullptr, envelope, 3, "127.0.0.1", 1, 100, &kind, &reply,
                                                       &length, nullptr, &failure, nullptr, 0),
            -1);
  EXPECT_EQ(failure_text(failure), "0/0/0/0/0");
  EXPECT_EQ(kind, 9u);
  const tavrin_v2_transport_provider_stats_t s = stats_of(p);
  // Eight cases plus the two calls with p count as submissions; the null-provider call does not,
  // so invalid arguments still count once they reach a provider.
  EXPECT_EQ(s.submissions, std::size(cases) + 2);
  EXPECT_EQ(s.connections_opened, 0u);
  EXPECT_EQ(s.connect_failures, 0u);
}

TEST_F(TransportSubmit, NotStartedProviderRefuses) {
  tavrin_v2_transport_provider_t* p = provider();
  // One refused submission still counts.
  expect_row(submit(p, "envelope", 1), kNotStartedRow);
  EXPECT_EQ(stats_of(p).submissions, 1u);
}

TEST_F(TransportSubmit, TooLargeEnvelopeOpensNoConnection) {
  // The empty script returns at once but the listener stays open, so any connect would wait in the
  // backlog and connection_pending would see it.
  FakePeer peer([](FakePeer&) {});
  tavrin_v2_transport_provider_t* p = client();
  // One byte over kMaxEnvelope: the request body would be kBudget + 1 bytes.
  const std::string envelope(kMaxEnvelope + 1, 'x');
  expect_row(submit(p, envelope, peer.port()), kTooLargeRow);
  EXPECT_FALSE(peer.connection_pending());
  EXPECT_EQ(stats_of(p).connections_opened, 0u);
}

TEST_F(TransportSubmit, RefusedConnectIsAConnectFailure) {
  // Both connection modes turn a refused connect into the same row, each counting one connect
  // failure and no opened connection.
  for (const auto& config : {per_request_config(), pooled_config()}) {
    SCOPED_TRACE(config.mode);
    tavrin_v2_transport_provider_t* p = client(config);
    const tavrin_test::RefusingPort refusing;
    expect_row(submit(p, "envelope", refusing.port()), kConnectRow);
    const tavrin_v2_transport_provider_stats_t s = stats_of(p);
    EXPECT_EQ(s.submissions, 1u);
    EXPECT_EQ(s.connections_opened, 0u);
    EXPECT_EQ(s.connect_failures, 1u);
  }
}

// With a pooled setting the first allocation of the submission comes before the connect.
TEST_F(TransportSubmit, PoolEntryAllocationFailureIsAConnectFailure) {
  FakePeer peer([](FakePeer&) {});
  tavrin_v2_transport_provider_t* p = client(pooled_config());
  tavrin_v2_alloc_fail_nth(1);
  const Result r = submit(p, "envelope", peer.port());
  tavrin_v2_alloc_fail_nth(0);
  // Status -2 and reason 7 with a connect-failure record; the detail is only required to be
  // non-empty.
  EXPECT_EQ(r.status, -2);
  EXPECT_EQ(r.reason, 7u);
  EXPECT_EQ(failure_text(r.failure), "1/3/1/1/2");
  EXPECT_FALSE(r.detail.empty());
  EXPECT_FALSE(peer.connection_pending());
  EXPECT_EQ(stats_of(p).connect_failures, 1u);
}

// No hello here: the per-request client sends the request as the first frame.
TEST_F(TransportSubmit, RequestOnTheWire) {
  std::optional<std::string> seen;
  FakePeer peer([&](FakePeer& self) {
    const int fd = self.accept_one();
    ASSERT_GE(fd, 0);
    seen = read_frame(fd);
    // An empty reply of kind 1 is a success: an empty payload and detail come back as such.
    send_all(fd, frame(response_body(1, 0, "", "")));
    // One request per connection: the client closes after the reply.
    EXPECT_TRUE(reads_end_of_stream(fd));
  });
  tavrin_v2_transport_provider_t* p = client();
  expect_success(submit(p, "the envelope", peer.port(), 2500), 1, "", 0, "");
  peer.join();
  // Checked after join so the script has stored the frame; the timeout passed to submit, 2500, is
  // what travels on the wire.
  EXPECT_EQ(seen, request_body(2500, "the envelope"));
  const tavrin_v2_transport_provider_stats_t s = stats_of(p);
  EXPECT_EQ(s.submissions, 1u);
  EXPECT_EQ(s.connections_opened, 1u);
  EXPECT_EQ(s.connect_failures, 0u);
}

// A connection of its own keeps the system's socket options to its end, as
// the worker's do; only pooled connections are tuned.
TEST_F(TransportSubmit, ConnectionTheRoutingThreadBeganKeepsTheSystemsOptions) {
  // answer_with keeps the connection open until finished, which this test never sets; the FakePeer
  // destructor sets it at scope end.
  FakePeer peer(answer_with(frame(response_body(1, 0, "", "reply"))));
  tavrin_v2_transport_provider_t* p = client();
  const std::string envelope = "the envelope";
  // Begins the exchange on the calling thread; finish_remote below completes it and fills the same
  // outputs as submit_remote.
  tavrin_v2_remote_exchange_t* exchange = tavrin_v2_transport_provider_send_remote_now(
      p, reinterpret_cast<const uint8_t*>(envelope.data()), envelope.size(), "127.0.0.1", peer.port(), 5000);
  ASSERT_NE(exchange, nullptr);
  uint32_t kind = 0, reason = 0;
  uint8_t* reply = nullptr;
  size_t length = 0;
  tavrin_v2_transport_failure_t failure = {};
  char detail[256] = "";
  EXPECT_EQ(tavrin_v2_transport_provider_finish_remote(p, exchange, &kind, &reply, &length, &reason, &failure, detail,
                                                       sizeof(detail)),
            0)
      << detail;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply), length), "reply");
  tavrin_v2_free(reply);
  // Takes the exchange's socket out of the library, so this test now owns the descriptor and
  // closes it below.
  const int fd = tavrin_v2_transport_remote_exchange_discard_keeping_socket(exchange);
  ASSERT_GE(fd, 0);
  const int fresh = tavrin_test::tcp_socket();  // the system's defaults
  ASSERT_GE(fresh, 0);
  // Compares TCP_NODELAY and SO_KEEPALIVE with a fresh socket; any tuning applied to this
  // connection would show as a difference.
  for (const auto& [level, name] : {std::pair{int{IPPROTO_TCP}, int{TCP_NODELAY}},
                                     std::pair{int{SOL_SOCKET}, int{SO_KEEPALIVE}}}) {
    EXPECT_EQ(tavrin_test::socket_option(fd, level, name), tavrin_test::socket_option(fresh, level, name));
  }
  close_socket(fresh);
  close_socket(fd);
}

TEST_F(TransportSubmit, PeerEndingTheConnectionBeforeTheDeadlineIsAReadFailure) {
  struct Case {
    const char* name;
    std::string sent;  // what the peer sends before it closes
    Row row;
  };
  // A peer closing with nothing, half a header or a header with no body gives -7; a header
  // announcing kBudget + 1 bytes gives -5 whether or not it closes.
  const Case cases[] = {
      {"closed without answering", "", kReadFailedClosedRow},
      {"closed after half a header", std::string(4, '\0'), kReadFailedClosedRow},
      {"closed after the header", le64(16), kReadFailedClosedRow},
      {"oversized frame", le64(kBudget + 1), kReadFailedErrorRow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // c is captured by reference and lives for the loop iteration, and the peer joins before the
    // iteration ends.
    FakePeer peer([&c](FakePeer& self) {
      const int fd = self.accept_one();
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(read_frame(fd).has_value());
      send_all(fd, c.sent);
      // Closed while the client still waits within its 5000 ms deadline, so the failure is a read
      // failure rather than a timeout.
      self.close_connection(fd);
    });
    expect_row(submit(client(), "envelope", peer.port(), 5000), c.row);
  }
}

TEST_F(TransportSubmit, SilentPeerIsAReplyTimeoutAtTheDeadline) {
  // The script blocks on finished, which only the destructor sets, so the connection stays open
  // and silent for as long as the client waits.
  FakePeer peer([](FakePeer& self) {
    const int fd = self.accept_one();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(read_frame(fd).has_value());
    // Holds the connection past the deadline, then closes it.
    self.finished.wait();
  });
  // A 200 ms deadline ends the wait with the timeout row, not the read-failure row.
  expect_row(submit(client(), "envelope", peer.port(), 200), kReplyTimeoutRow);
}

TEST_F(TransportSubmit, ReplyThatStartsLateButBeforeTheDeadlineIsDelivered) {
  FakePeer peer([](FakePeer& self) {
    const int fd = self.accept_one();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(read_frame(fd).has_value());
    // A Signal never notified serves as a bounded sleep.
    Signal never;
    never.wait(1500);  // the peer's think time: longer than one wait slice
    send_all(fd, frame(response_body(1, 0, "late", "reply")));
    self.finished.wait();
  });
  // Delivered with the peer's own detail: a reply that begins before the deadline is read to the
  // end.
  expect_success(submit(client(), "envelope", peer.port(), 5000), 1, "reply", 0, "late");
}

TEST_F(TransportSubmit, ZeroTimeoutTravelsAsZeroAndWaitsOneSecond) {
  // The reply comes after `delay_ms` unless the client gave up first.
  struct Case {
    int delay_ms;
    bool delivered;
  };
  // With timeout 0 the client waits one second: a reply after 300 ms arrives, one after 2000 ms
  // does not.
  for (const Case& c : {Case{300, true}, Case{2000, false}}) {
    SCOPED_TRACE(c.delay_ms);
    std::optional<std::string> seen;
    FakePeer peer([&](FakePeer& self) {
      const int fd = self.accept_one();
      ASSERT_GE(fd, 0);
      seen = read_frame(fd);
      // The reply goes out only when the delay passes with no notify; in the 2000 ms case the
      // submission returns after about one second and the notify below ends the wait, so nothing
      // is sent.
      if (!self.finished.wait(c.delay_ms)) send_all(fd, frame(response_body(1, 0, "", "reply")));
      self.finished.wait();
    });
    const Result r = submit(client(), "envelope", peer.port(), 0);
    // Set by hand so the script stops waiting, then joined so seen is safe to read.
    peer.finished.notify();
    peer.join();
    // A zero timeout travels as zero; the client's one-second wait is not written into the
    // request.
    EXPECT_EQ(seen, request_body(0, "envelope"));
    if (c.delivered) {
      expect_success(r, 1, "reply", 0, "");
    } else {
      expect_row(r, kReplyTimeoutRow);
    }
  }
}

TEST_F(TransportSubmit, MalformedReplyIsADecodeFailure) {
  struct Case {
    const char* name;
    std::string body;
  };
  // Each body breaks one rule: nothing at all, 15 of the 16 header bytes, a request marker in
  // place of the response one, a detail length of 5 with 4 bytes left, or kind 3.
  const Case cases[] = {
      {"empty frame", ""},
      {"15 bytes", response_body(1, 0, "", "").substr(0, 15)},
      {"wrong magic", "T2Q1" + response_body(1, 0, "", "x").substr(4)},
      {"detail beyond the body", "T2R1" + le32(1) + le32(0) + le32(5) + "abcd"},
      {"unknown reply kind", response_body(3, 0, "", "payload")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer(answer_with(frame(c.body)));
    expect_row(submit(client(), "envelope", peer.port()), kMalformedRow);
  }
}

// Kind 0 is a failure carrying the peer's reason 9 in the row; its payload is dropped and an empty
// detail is replaced by a fixed text.
TEST_F(TransportSubmit, ReplyKindZeroCarriesThePeersReasonAndDetail) {
  struct Case {
    std::string detail;
    const char* expected;
  };
  for (const Case& c : {Case{"handler refused", "handler refused"},
                        Case{"", "tcp peer returned no terminal result"}}) {
    SCOPED_TRACE(c.expected);
    FakePeer peer(answer_with(frame(response_body(0, 9, c.detail, "ignored payload"))));
    expect_row(submit(client(), "envelope", peer.port()), Row{-5, 9, "3/6/8/2/3", c.expected});
  }
}

TEST_F(TransportSubmit, DeadletterAnswerIsASuccessWithThePeersReason) {
  // The explicit length 7 keeps the bytes as given; this test relies only on them coming back
  // unchanged as the kind 2 payload.
  const std::string deadletter("\x08\x02\x12\x03" "abc", 7);
  FakePeer peer(answer_with(frame(response_body(2, 4, "queue full over there", deadletter))));
  // Kind 2 is a success: the payload, reason 4 and detail come back as the peer sent them, with an
  // empty failure record.
  expect_success(submit(client(), "envelope", peer.port()), 2, deadletter, 4, "queue full over there");
}

TEST_F(TransportSubmit, LongPeerDetailIsCutOnACharacterBoundary) {
  // 100 two-byte characters: the 64-byte buffer holds 31 of them.
  std::string detail;
  // Each pass adds one two-byte character, 200 bytes in all.
  for (int i = 0; i < 100; ++i) detail += "\xC3\xA9";
  FakePeer peer(answer_with(frame(response_body(1, 0, detail, "r"))));
  tavrin_v2_transport_provider_t* p = client();
  uint32_t kind;
  uint8_t* reply = nullptr;
  size_t length;
  tavrin_v2_transport_failure_t failure;
  char text[64];
  ASSERT_EQ(tavrin_v2_transport_provider_submit_remote(p, reinterpret_cast<const uint8_t*>("e"), 1, "127.0.0.1",
                                                       peer.port(), 5000, &kind, &reply, &length, nullptr, &failure,
                                                       text, sizeof(text)),
            0);
  tavrin_v2_free(reply);
  // The 64-byte buffer holds 63 bytes of text plus the terminator; 63 would split a character, so
  // the cut falls at 62 bytes, 31 whole characters.
  EXPECT_EQ(std::string(text), detail.substr(0, 62));
}

TEST_F(TransportSubmit, ReplyCopyWithoutMemory) {
  FakePeer peer(answer_with(frame(response_body(1, 0, "fine", "reply bytes"))));
  tavrin_v2_transport_provider_t* p = client();
  // Failing that one allocation happens after the whole reply was read, which is why the row is
  // ambiguous.
  tavrin_v2_alloc_fail_nth(1);  // the reply copy is the submission's only library allocation
  const Result r = submit(p, "envelope", peer.port());
  tavrin_v2_alloc_fail_nth(0);
  expect_row(r, kReplyCopyRow);
}

// Holds almost all of a provider's frame budget: the answer to its request
// announces a frame of `held` bytes and sends all of it but the last byte,
// so the submission keeps the storage while it waits for that byte. A reply
// is waited for until the deadline, whereas a blocked write would end after
// one second without progress, so the hold lasts however slow the machine.
class BudgetHog {
 public:
  // The constructor returns only after the peer sent all but the last byte and the provider's
  // reservation reached held; a failed wait is recorded as a test failure instead of hanging.
  BudgetHog(tavrin_v2_transport_provider_t* provider, uint64_t held, bool pooled)
      : peer_([this, held, pooled](FakePeer& self) {
          const int fd = self.accept_one();
          ASSERT_GE(fd, 0);
          // A pooled client sends the hello first, so the script must acknowledge it before
          // reading the request.
          if (pooled) {
            ASSERT_EQ(read_frame(fd), kHello);
            send_all(fd, frame(ack()));
          }
          ASSERT_TRUE(read_frame(fd).has_value());
          send_all(fd, le64(held));
          send_all(fd, std::string(held - 1, 'h'));
          sent_.notify();
          // Waits at most kHoldMs, so an abandoned hog still ends and the submission reads a
          // close.
          release_.wait(kHoldMs);
          self.close_connection(fd);
        }) {
    // The submission's deadline is also kHoldMs, so the reply wait outlasts the hold on any
    // machine.
    thread_ = std::thread([this, provider] { result_ = submit(provider, "hog", peer_.port(), kHoldMs); });
    // Once all of it is sent, only what the socket buffers hold is left to read.
    EXPECT_TRUE(sent_.wait(kHoldMs));
    // The reservation follows how far the client's read has got, so it is polled until it equals
    // held.
    EXPECT_TRUE(tavrin_test::eventually(
        [&] { return tavrin_v2_transport_provider_frame_bytes_reserved(provider) == held; }, kHoldMs));
  }
  ~BudgetHog() {
    // Only joinable while release() has not run, so a test that never released still closes the
    // connection and joins the submitter.
    if (thread_.joinable()) release();
  }
  BudgetHog(const BudgetHog&) = delete;
  BudgetHog& operator=(const BudgetHog&) = delete;

  // Closes the connection under the waiting read and returns its result.
  Result release() {
    // The peer closes while the last byte is still missing, so the held submission ends with the
    // closed read-failure row.
    release_.notify();
    thread_.join();
    return result_;
  }

 private:
  // Moving 64 MiB through a sanitizer build on a loaded machine is slow.
  static constexpr int kHoldMs = 120000;
  // Set by the peer once every byte but the last is sent.
  Signal sent_;
  Signal release_;
  FakePeer peer_;
  std::thread thread_;
  // Written by the submitter thread and read only after the join in release().
  Result result_;
};

// A request far larger than the two socket buffers is still being written
// when the peer, having seen its first bytes, closes without reading: the
// reset fails the write and gives the budget back.
TEST_F(TransportSubmit, ResetWhileTheRequestIsWrittenIsAWriteFailure) {
  // Per-request client, so the request is the first thing written and no hello comes before it.
  tavrin_v2_transport_provider_t* p = client();
  FakePeer peer([](FakePeer& self) {
    const int fd = self.accept_one();
    ASSERT_GE(fd, 0);
    // The peer waits until the request's first bytes arrive, then closes with data unread, which
    // resets the connection.
    ASSERT_TRUE(wait_socket_readable(fd));
    self.close_connection(fd);
  });
  // 16 MiB, far more than the two socket buffers hold, so the client is still writing when the
  // reset arrives.
  expect_row(submit(p, std::string(16u << 20, 'w'), peer.port(), kWaitMs), kWriteFailedRow);
  // Checked at once, not only in TearDown: the failed write gave its reservation back.
  EXPECT_EQ(tavrin_v2_transport_provider_frame_bytes_reserved(p), 0u);
}

// Answers the hello (when pooled) and then the request with a frame header
// that asks for `announced` bytes, which the held budget cannot give.
FakePeer::Script announce_big_frame(bool ack_hello, bool read_request, uint64_t announced) {
  // Captured by value, so the script does not depend on the caller's arguments living on.
  return [=](FakePeer& self) {
    const int fd = self.accept_one();
    ASSERT_GE(fd, 0);
    if (ack_hello) {
      ASSERT_EQ(read_frame(fd), kHello);
      send_all(fd, frame(ack()));
    }
    if (read_request) {
      ASSERT_TRUE(read_frame(fd).has_value());
    }
    // Only the header is sent; the client refuses the size before reading any body.
    send_all(fd, le64(announced));
    self.finished.wait();
  };
}

TEST_F(TransportSubmit, BudgetRefusalsWhileAReplyHoldsTheBudget) {
  tavrin_v2_transport_provider_t* p = client();
  // 116 bytes of the budget stay free.
  BudgetHog hog(p, kBudget - 116, false);
  ASSERT_EQ(tavrin_v2_transport_provider_frame_bytes_reserved(p), kBudget - 116);

  // A 200-byte request does not fit: refused before any connect.
  expect_row(submit(p, std::string(200, 'b'), free_port()), kBudgetBeforeWriteRow);

  // A 10-byte request fits, but the 1,000-byte answer does not.
  {
    FakePeer peer(announce_big_frame(false, true, 1000));
    // The 26-byte request fits and is written, but the announced 1000-byte answer exceeds the 116
    // free bytes.
    expect_row(submit(p, std::string(10, 'b'), peer.port()), kReadBudgetRow);
  }
  // The refused read took nothing: only the hog's reservation remains.
  EXPECT_EQ(tavrin_v2_transport_provider_frame_bytes_reserved(p), kBudget - 116);

  expect_row(hog.release(), kReadFailedClosedRow);
  EXPECT_EQ(tavrin_v2_transport_provider_frame_bytes_reserved(p), 0u);
  const tavrin_v2_transport_provider_stats_t s = stats_of(p);
  // Three submissions: the hog, the refused 200-byte request and the 10-byte request; only the
  // last two of these opened connections with the hog's, giving 2.
  EXPECT_EQ(s.submissions, 3u);
  EXPECT_EQ(s.connections_opened, 2u);
  EXPECT_EQ(s.connect_failures, 0u);
}

TEST_F(TransportSubmit, PooledBudgetRefusalsWhileAReplyHoldsTheBudget) {
  tavrin_v2_transport_provider_t* p = client(pooled_config());
  BudgetHog hog(p, kBudget - 116, true);
  ASSERT_EQ(tavrin_v2_transport_provider_frame_bytes_reserved(p), kBudget - 116);
  {
    // Without reading the hello, the peer announces 1000 bytes as the hello's answer, so the
    // refusal falls in negotiation.
    FakePeer peer(announce_big_frame(false, false, 1000));
    expect_row(submit(p, std::string(10, 'b'), peer.port()), kNegotiationBudgetRow);
  }
  {
    // The hello is acknowledged and the request read, so the same refusal falls while reading the
    // response.
    FakePeer peer(announce_big_frame(true, true, 1000));
    expect_row(submit(p, std::string(10, 'b'), peer.port()), kReadBudgetRow);
  }
  expect_row(hog.release(), kReadFailedClosedRow);
}

TEST_F(TransportSubmit, PoolWithEveryConnectionLeasedIsBusy) {
  // A pool of one connection, so the second submission finds nothing left to lease.
  tavrin_v2_transport_provider_t* p = client(pooled_config(1));
  Signal holding;
  Signal answer;
  FakePeer peer([&](FakePeer& self) {
    const int fd = self.accept_one();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(read_frame(fd), kHello);
    send_all(fd, frame(ack()));
    ASSERT_TRUE(read_frame(fd).has_value());
    // Notified once the first submission's request has arrived, so its connection is leased while
    // the second submission runs.
    holding.notify();
    answer.wait();
    send_all(fd, frame(response_body(1, 0, "", "first")));
    self.finished.wait();
  });
  Result first;
  std::thread submitter([&] { first = submit(p, "first", peer.port()); });
  ASSERT_TRUE(holding.wait());
  // Another host, but the one connection allowed is leased.
  expect_row(submit(p, "second", free_port()), kPoolBusyRow);
  answer.notify();
  submitter.join();
  expect_success(first, 1, "first", 0, "");
  const tavrin_v2_transport_provider_stats_t s = stats_of(p);
  EXPECT_EQ(s.submissions, 2u);
  EXPECT_EQ(s.connections_opened, 1u);
  // The busy refusal counts as a connect failure although no connect was attempted; only the first
  // connection was opened.
  EXPECT_EQ(s.connect_failures, 1u);
}

TEST_F(TransportSubmit, HelloAnswerNeitherAcknowledgementNorRefusalFailsNegotiation) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // none: the peer closes
  };
  // Two acknowledgements with one wrong field, a response of kind 1, a body with no marker, and a
  // plain close.
  const Case cases[] = {
      {"acknowledgement without the keep flag", frame(ack(1, 2))},
      {"acknowledgement of version 2", frame(ack(2, 1))},
      {"a response of kind 1", frame(response_body(1, 0, "", "x"))},
      {"garbage", frame("nonsense")},
      {"close", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed_by_client = false;
    FakePeer peer([&](FakePeer& self) {
      const int fd = self.accept_one();
      ASSERT_GE(fd, 0);
      ASSERT_EQ(read_frame(fd), kHello);
      if (!c.answer) {
        self.close_connection(fd);
        return;
      }
      send_all(fd, *c.answer);
      // No request follows: the client gives the connection up.
      closed_by_client = reads_end_of_stream(fd);
    });
    tavrin_v2_transport_provider_t* p = client(pooled_config());
    expect_row(submit(p, "envelope", peer.port()), kNegotiationFailedRow);
    peer.join();
    if (c.answer) {
      EXPECT_TRUE(closed_by_client);
    }
    // One connection only per case: a failed negotiation never falls back to a fresh connection.
    EXPECT_EQ(stats_of(p).connections_opened, 1u);
  }
}

TEST_F(TransportSubmit, PeerWithoutPersistenceGetsEachRequestOnAFreshConnection) {
  std::vector<std::optional<std::string>> first_frames;
  FakePeer peer([&](FakePeer& self) {
    for (int i = 0; i < 4; ++i) {
      const int fd = self.accept_one();
      ASSERT_GE(fd, 0);
      first_frames.push_back(read_frame(fd));
      // Connections 0 and 2 get a hello and the decode-failed reply; 1 and 3 carry the requests,
      // which is why the answers are "reply 1" and "reply 3".
      if (first_frames.back() == kHello) {
        send_all(fd, frame(kDecodeFailedReply));
      } else {
        send_all(fd, frame(response_body(1, 0, "", "reply " + std::to_string(i))));
      }
      // Each connection, hello or request, is closed by the client after its one answer.
      EXPECT_TRUE(reads_end_of_stream(fd));
    }
  });
  tavrin_v2_transport_provider_t* p = client(pooled_config());
  expect_success(submit(p, "one", peer.port()), 1, "reply 1", 0, "");
  // The refusal is not remembered: the second submission again tries a hello first, giving four
  // connections for two requests.
  expect_success(submit(p, "two", peer.port()), 1, "reply 3", 0, "");
  peer.join();
  const std::vector<std::optional<std::string>> expected = {kHello, request_body(5000, "one"), kHello,
                                                            request_body(5000, "two")};
  EXPECT_EQ(first_frames, expected);
  EXPECT_EQ(stats_of(p).connections_opened, 4u);
}

TEST_F(TransportSubmit, FallbackConnectFailureIsAConnectFailure) {
  FakePeer peer([](FakePeer& self) {
    const int fd = self.accept_one();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(read_frame(fd), kHello);
    // Gone before the client comes back for the one-exchange connection.
    self.close_listener();
    send_all(fd, frame(kDecodeFailedReply));
    self.finished.wait();
  });
  tavrin_v2_transport_provider_t* p = client(pooled_config());
  expect_row(submit(p, "envelope", peer.port()), kConnectRow);
  const tavrin_v2_transport_provider_stats_t s = stats_of(p);
  // The negotiation connection counts as opened and the refused fallback as a connect failure.
  EXPECT_EQ(s.connections_opened, 1u);
  EXPECT_EQ(s.connect_failures, 1u);
}

TEST_F(TransportSubmit, PersistentPeerKeepsOneConnectionUntilAnExchangeFails) {
  std::vector<std::optional<std::string>> frames_seen;
  FakePeer peer([&](FakePeer& self) {
    const int first = self.accept_one();
    ASSERT_GE(first, 0);
    frames_seen.push_back(read_frame(first));
    send_all(first, frame(ack()));
    frames_seen.push_back(read_frame(first));
    send_all(first, frame(response_body(1, 0, "", "a")));
    frames_seen.push_back(read_frame(first));
    // No terminal result: the client must not reuse this connection.
    send_all(first, frame(response_body(0, 6, "nothing", "")));
    // The client closes this connection rather than pool it after a failed exchange.
    EXPECT_TRUE(reads_end_of_stream(first));
    const int second = self.accept_one();
    ASSERT_GE(second, 0);
    // The new connection starts with a hello again, so a replaced connection is negotiated anew.
    frames_seen.push_back(read_frame(second));
    send_all(second, frame(ack()));
    frames_seen.push_back(read_frame(second));
    send_all(second, frame(response_body(1, 0, "", "c")));
    self.finished.wait();
  });
  tavrin_v2_transport_provider_t* p = client(pooled_config());
  expect_success(submit(p, "a", peer.port()), 1, "a", 0, "");
  expect_row(submit(p, "b", peer.port()), Row{-5, 6, "3/6/8/2/3", "nothing"});
  expect_success(submit(p, "c", peer.port()), 1, "c", 0, "");
  // Set by hand so the script ends and frames_seen is safe to read after the join.
  peer.finished.notify();
  peer.join();
  const std::vector<std::optional<std::string>> expected = {
      kHello, request_body(5000, "a"), request_body(5000, "b"), kHello, request_body(5000, "c")};
  EXPECT_EQ(frames_seen, expected);
  EXPECT_EQ(stats_of(p).connections_opened, 2u);
}

// ---------------------------------------------------------------------------
// End to end through a second provider's session engine

using TransportEndToEnd = TransportTest;

TEST_F(TransportEndToEnd, ConnectionsPerSubmissionFollowBothSidesModes) {
  struct Case {
    const char* name;
    tavrin_v2_tcp_connection_config_t client;
    tavrin_v2_tcp_connection_config_t server;
    uint64_t connections_for_three;
  };
  // Pooled to pooled keeps one connection; pooled to per-request opens 6, a refused hello plus a
  // one-exchange connection for each of the three; per-request clients open one per submission
  // whatever the server does.
  const Case cases[] = {
      {"pooled to pooled: one connection, one hello", pooled_config(), pooled_config(), 1},
      {"pooled to per-request: hello refused, then one-exchange", pooled_config(), per_request_config(), 6},
      {"per-request to per-request", per_request_config(), per_request_config(), 3},
      {"per-request to pooled", per_request_config(), pooled_config(), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    tavrin_v2_transport_provider_t* server = provider(c.server);
    const uint16_t port = serve(server, &calls);
    tavrin_v2_transport_provider_t* sender = client(c.client);
    for (int i = 0; i < 3; ++i) {
      const std::string envelope = "envelope " + std::to_string(i);
      expect_success(submit(sender, envelope, port), 1, envelope, 0, "echo");
    }
    // Exactly three handler calls: a refused hello never reaches the echo handler.
    EXPECT_EQ(calls.load(), 3);
    const tavrin_v2_transport_provider_stats_t s = stats_of(sender);
    EXPECT_EQ(s.submissions, 3u);
    EXPECT_EQ(s.connections_opened, c.connections_for_three);
    EXPECT_EQ(s.connect_failures, 0u);
  }
}

TEST_F(TransportEndToEnd, LargeEnvelopeRoundTrip) {
  std::string envelope(1 << 20, '\0');
  // Byte i holds i * 7 truncated to a byte, so bytes dropped, repeated or reordered anywhere in
  // the 1 MiB change the echoed result.
  for (size_t i = 0; i < envelope.size(); ++i) envelope[i] = static_cast<char>(i * 7);
  tavrin_v2_transport_provider_t* server = provider(pooled_config());
  const uint16_t port = serve(server);
  // Both sides pooled, so the large envelope also travels after a successful negotiation.
  expect_success(submit(client(pooled_config()), envelope, port), 1, envelope, 0, "echo");
}

TEST_F(TransportEndToEnd, ConcurrentPooledSubmitters) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::atomic<int> calls{0};
  tavrin_v2_transport_provider_t* server = provider(pooled_config());
  const uint16_t port = serve(server, &calls);
  tavrin_v2_transport_provider_t* sender = client(pooled_config());
  std::atomic<int> delivered{0};
  std::mutex lock;
  std::vector<std::string> failed;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value; the rest are shared, and failed is guarded by the mutex.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string envelope = std::to_string(t) + ":" + std::to_string(i);
        const auto begun = std::chrono::steady_clock::now();
        const Result r = submit(sender, envelope, port);
        // A success whose reply is not this thread's envelope is a failure too, so crossed replies
        // between threads show.
        if (r.status == 0 && r.reply == envelope) {
          delivered.fetch_add(1);
          continue;
        }
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
        const std::lock_guard<std::mutex> hold(lock);
        failed.push_back(envelope + ": status " + std::to_string(r.status) + " reason " + std::to_string(r.reason) +
                         " " + failure_text(r.failure) + " \"" + r.detail + "\" after " + std::to_string(ms) + " ms");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Failures are reported from the main thread after the joins rather than from the worker
  // threads.
  for (const std::string& f : failed) ADD_FAILURE() << f;
  EXPECT_EQ(delivered.load(), kThreads * kEach);
  // 4 threads times 25 gives 100 handler calls, one per submission.
  EXPECT_EQ(calls.load(), kThreads * kEach);
  const tavrin_v2_transport_provider_stats_t s = stats_of(sender);
  EXPECT_EQ(s.submissions, static_cast<uint64_t>(kThreads * kEach));
  // At most one connection per submitter: the rest were reused.
  EXPECT_GE(s.connections_opened, 1u);
  // Never more than one connection per concurrent submitter, so at most 4 with the rest reused.
  EXPECT_LE(s.connections_opened, static_cast<uint64_t>(kThreads));
}

}  // namespace
