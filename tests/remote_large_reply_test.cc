// Large replies to peer runtimes. A reply the runtime took for a peer goes
// out whole, however many go at once and however much of the frame budget
// another peer holds; one the peer does not take is counted and reported,
// and the peer sees its connection end. Raw TCP peers against a runtime, in
// both connection modes.
#include "loopback_harness.h"

#include <algorithm>
#include <future>
#include <iterator>
#include <iostream>

namespace {

using namespace tavrin_loopback;
namespace transport = tavrin::v2::transport;
using tavrin_test::close_socket;
using tavrin_test::kDeadlineMs;

constexpr size_t kLargeReply = 12u << 20;
constexpr uint64_t kBudget = 64u << 20;
constexpr uint32_t kInbound = 1;
constexpr uint32_t kEventReplyTimeout = 9;
// {CONNECTIVITY, WRITE, EXCHANGE_FAILED, AMBIGUOUS, CONNECTION}, packed a
// byte a field in the event's b.
constexpr uint64_t kUnsentCode = TAVRIN_V2_FAILURE_CODE_EXCHANGE_FAILED;
constexpr uint64_t kUnsentRecord =
    TAVRIN_V2_FAILURE_DOMAIN_CONNECTIVITY | TAVRIN_V2_FAILURE_PHASE_WRITE << 8 |
    TAVRIN_V2_FAILURE_CERTAINTY_AMBIGUOUS << 16 | static_cast<uint64_t>(TAVRIN_V2_FAILURE_SCOPE_CONNECTION) << 24;

void put_le(std::string* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

uint64_t get_le(const std::string& in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(in[at + static_cast<size_t>(i)]);
  return v;
}

std::string frame(const std::string& body) {
  std::string out;
  put_le(&out, body.size(), 8);
  return out + body;
}

std::string hello_frame() {
  std::string body = "T2H1";
  put_le(&body, 1, 4);
  put_le(&body, 1, 4);
  return frame(body);
}

std::string request_frame(uint32_t timeout_ms, const std::string& envelope) {
  std::string body = "T2Q1";
  put_le(&body, timeout_ms, 4);
  put_le(&body, envelope.size(), 8);
  return frame(body + envelope);
}

// The bytes every large reply carries, made once.
const std::string& reply_payload() {
  static const std::string payload = tavrin_test::pattern(kLargeReply);
  return payload;
}

// A runtime that owns "svc" and answers each request delivered to it with a
// response carrying `reply_payload()`; it holds the answers until `burst`
// requests have come, then gives them all at once. Its host asked for the
// monitor pipe, so a test can wait for an event.
class Answerer {
 public:
  Answerer(uint32_t mode, size_t burst) : burst_(burst) {
    (void)reply_payload();  // made before any request's time runs
    const tavrin_v2_runtime_create_options_t options = {nullptr, nullptr, 0, 256};
    rt_ = tavrin_v2_runtime_create(&options);
    if (rt_ == nullptr) return;
    tavrin_v2_tcp_connection_options_t connection = {};
    connection.struct_size = sizeof(connection);
    connection.flags = TAVRIN_V2_TCP_CONNECTION_OPTION_MODE;
    connection.mode = mode;
    handles_.struct_size = sizeof(handles_);
    handles_.flags = TAVRIN_V2_HOST_HANDLES_FLAG_MONITOR | TAVRIN_V2_HOST_HANDLES_FLAG_DELIVERED_REQUEST_PIPE;
    if (tavrin_v2_runtime_apply_tcp_connection_options(rt_, &connection) != 0 ||
        tavrin_v2_runtime_get_host_handles(rt_, &handles_) != 0) {
      return;
    }
    handles_ok_ = true;
    host_ = std::make_unique<HostSide>(handles_, [this](const transport::Envelope& e) { Take(e); });
    for (uint64_t generation = 1; generation <= 20 && port_ == 0; ++generation) {
      const uint16_t port = tavrin_test::free_port();
      if (port != 0 && apply_routes(rt_, generation, {{"svc", kSingleOwner, {{port, TAVRIN_V2_ENDPOINT_FLAG_LOCAL}}}}) == 0 &&
          tavrin_v2_runtime_start(rt_) == 0) {
        port_ = port;
      }
    }
  }

  ~Answerer() {
    {
      // No answer reaches the runtime once it goes.
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
    }
    if (rt_ == nullptr) return;
    if (port_ != 0) tavrin_v2_runtime_stop(rt_);
    tavrin_v2_runtime_destroy(rt_);  // ends the pipes the host reads
    host_.reset();
    if (!handles_ok_) return;
    for (int fd : {handles_.request_write_fd, handles_.response_read_fd, handles_.deadletter_read_fd,
                   handles_.control_write_fd, handles_.monitor_read_fd, handles_.delivered_request_read_fd}) {
      if (fd >= 0) tavrin_test::close_fd(fd);
    }
  }
  Answerer(const Answerer&) = delete;
  Answerer& operator=(const Answerer&) = delete;

  uint16_t port() const { return port_; }

  tavrin_v2_runtime_stats_ex_t Stats() {
    tavrin_v2_runtime_stats_ex_t stats = {};
    stats.base.struct_size = sizeof(stats);
    EXPECT_EQ(tavrin_v2_runtime_get_stats(rt_, &stats.base), 0);
    return stats;
  }

  // The events logged so far once one of them satisfies `wanted`, waiting
  // for it through the monitor pipe; every event logged by then when none
  // came in time.
  template <typename Pred>
  std::vector<tavrin_v2_monitor_event_t> AwaitEvent(Pred wanted, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      std::vector<tavrin_v2_monitor_event_t> events;
      tavrin_v2_event_log_snapshot_t snapshot = {};
      EXPECT_EQ(tavrin_v2_runtime_get_event_log_snapshot(rt_, 0, 0, &snapshot), 0);
      events.assign(snapshot.events, snapshot.events + snapshot.count);
      tavrin_v2_runtime_free_event_log_snapshot(&snapshot);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (std::any_of(events.begin(), events.end(), wanted) || left.count() <= 0) return events;
      // Every event rings the monitor; a ring still unread from before is
      // drained and the log read again.
      if (tavrin_test::wait_readable(handles_.monitor_read_fd, static_cast<int>(left.count()))) {
        uint64_t signals = 0;
        (void)tavrin_v2_monitor_consume(handles_.monitor_read_fd, &signals);
      }
    }
  }

 private:
  void Take(const transport::Envelope& request) {
    std::lock_guard<std::mutex> lock(mu_);
    if (quit_) return;
    held_.push_back(request);
    if (held_.size() < burst_) return;
    std::vector<transport::Envelope> due;
    due.swap(held_);
    for (const transport::Envelope& r : due) {
      transport::Envelope e;
      e.set_message_id("re-" + r.message_id());
      e.set_correlation_id(r.message_id());
      e.set_source("svc");
      e.set_target(r.source());
      e.set_kind(transport::MESSAGE_KIND_RESPONSE);
      e.set_payload(reply_payload());
      const std::string bytes = e.SerializeAsString();
      EXPECT_EQ(tavrin_v2_runtime_submit_envelope(rt_, bytes.data(), bytes.size()), 0) << r.message_id();
    }
  }

  const size_t burst_;
  tavrin_v2_runtime_t* rt_ = nullptr;
  tavrin_v2_host_handles_t handles_ = {};
  bool handles_ok_ = false;
  uint16_t port_ = 0;
  std::mutex mu_;
  bool quit_ = false;
  std::vector<transport::Envelope> held_;
  std::unique_ptr<HostSide> host_;
};

// Sends all of `bytes` on `fd`, made non-blocking, waiting for room at most
// the deadline at a time; false once the connection fails. A blocked send
// may never wake when the other end resets the connection (wine's does
// not), and the runtime resets a frame it gives up on.
bool send_bounded(int fd, const std::string& bytes) {
  namespace port = tavrin::v2::port;
  if (port::SetSocketNonblockingCloexec(fd) != 0) return false;
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    const long sent = port::SendNoSignal(fd, p, n);
    if (sent > 0) {
      p += sent;
      n -= static_cast<size_t>(sent);
      continue;
    }
    const int error = port::LastSocketError();
    if (sent < 0 && port::IsInterrupted(error)) continue;
    if (sent == 0 || !port::IsWouldBlock(error)) return false;
    port::PollFd room = {};
    room.fd = static_cast<decltype(room.fd)>(fd);
    room.events = POLLOUT;
    if (port::Poll(&room, 1, kDeadlineMs) <= 0 || (room.revents & POLLOUT) == 0) return false;
  }
  return true;
}

// What a raw peer read of its reply.
struct ReadResult {
  size_t bytes = 0;         // of the frame, header included
  size_t frame_size = 0;    // what the header announced (0 before it came)
  bool whole = false;       // the frame came whole and carries the expected response
  bool ended = false;       // the runtime ended the connection (end of file or reset)
};

// A peer runtime as the wire sees it: a blocking socket that asks one
// request (after the persistence hello in the pooled mode) and reads the
// reply.
class RawPeer {
 public:
  // `receive_buffer` above 0 shrinks the socket's receive buffer before it
  // connects.
  explicit RawPeer(uint16_t port, int receive_buffer = 0) {
    fd_ = tavrin_test::tcp_socket();
    if (fd_ < 0) return;
    if (receive_buffer > 0) {
      (void)setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
                       sizeof(receive_buffer));
    }
    const struct sockaddr_in a = tavrin_test::loopback_address(port);
    if (connect(fd_, reinterpret_cast<const struct sockaddr*>(&a), sizeof(a)) != 0) {
      close_socket(fd_);
      fd_ = -1;
    }
  }
  ~RawPeer() { close_socket(fd_); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  int fd() const { return fd_; }

  bool Ask(const std::string& id, bool pooled, uint32_t timeout_ms) {
    if (fd_ < 0) return false;
    if (pooled) {
      const std::string hello = hello_frame();
      std::string ack(20, '\0');
      if (!tavrin_test::send_all(fd_, hello.data(), hello.size()) ||
          !tavrin_test::recv_exact(fd_, ack.data(), ack.size()) || ack.compare(8, 4, "T2A1") != 0) {
        return false;
      }
    }
    id_ = id;
    const std::string bytes = request_frame(timeout_ms, request(id, "svc", static_cast<int32_t>(timeout_ms), "peer"));
    return tavrin_test::send_all(fd_, bytes.data(), bytes.size());
  }

  // Reads the reply frame until it is whole or the connection ends; a wait
  // of the whole deadline without a byte ends the read too. `chunk` bytes
  // at most per read, and `before_each_read` runs before every read.
  ReadResult ReadReply(size_t chunk = 1u << 20, const std::function<void()>& before_each_read = nullptr) {
    ReadResult r;
    std::string wire;
    std::vector<char> buffer(chunk);
    for (;;) {
      if (r.frame_size != 0 && wire.size() == r.frame_size) break;
      if (before_each_read) before_each_read();
      if (!tavrin_test::wait_socket_readable(fd_, kDeadlineMs)) break;
      size_t want = buffer.size();
      if (r.frame_size != 0 && r.frame_size - wire.size() < want) want = r.frame_size - wire.size();
      const long got = tavrin::v2::port::Recv(fd_, buffer.data(), want);
      if (got < 0 && tavrin::v2::port::IsInterrupted(tavrin::v2::port::LastSocketError())) continue;
      if (got <= 0) {
        r.ended = true;
        break;
      }
      wire.append(buffer.data(), static_cast<size_t>(got));
      if (r.frame_size == 0 && wire.size() >= 8) r.frame_size = 8 + static_cast<size_t>(get_le(wire, 0, 8));
    }
    r.bytes = wire.size();
    r.whole = r.frame_size != 0 && wire.size() == r.frame_size && CarriesTheReply(wire);
    return r;
  }

 private:
  bool CarriesTheReply(const std::string& wire) const {
    if (wire.size() < 24 || wire.compare(8, 4, "T2R1") != 0 || get_le(wire, 12, 4) != 1) return false;
    const size_t detail = static_cast<size_t>(get_le(wire, 20, 4));
    transport::Envelope e;
    return 24 + detail <= wire.size() && e.ParseFromArray(wire.data() + 24 + detail, static_cast<int>(wire.size() - 24 - detail)) &&
           e.correlation_id() == id_ && e.payload() == reply_payload();
  }

  int fd_ = -1;
  std::string id_;
};

class RemoteLargeReply : public ::testing::TestWithParam<uint32_t> {
 protected:
  bool pooled() const { return GetParam() != 0; }
};

// Eight peers each get a 12 MiB reply at the same moment: 96 MiB of replies,
// more than the frame budget's 64 MiB, all written whole from the bytes the
// runtime already holds.
TEST_P(RemoteLargeReply, EightPeersAtOnceEachGetTheWholeReply) {
  constexpr size_t kPeers = 8;
  Answerer answerer(GetParam(), kPeers);
  ASSERT_NE(answerer.port(), 0);
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (size_t i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<RawPeer>(answerer.port()));
    ASSERT_TRUE(peers.back()->Ask("large-" + std::to_string(i), pooled(), 60000)) << i;
  }
  // Every reply has begun to go out, so the runtime holds all eight at once,
  // before any peer reads.
  for (size_t i = 0; i < kPeers; ++i) ASSERT_TRUE(tavrin_test::wait_socket_readable(peers[i]->fd())) << i;
  std::vector<ReadResult> results(kPeers);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < kPeers; ++i) readers.emplace_back([&, i] { results[i] = peers[i]->ReadReply(); });
  for (std::thread& t : readers) t.join();

  size_t whole = 0;
  for (size_t i = 0; i < kPeers; ++i) {
    const ReadResult& r = results[i];
    if (r.whole) {
      ++whole;
    } else {
      ADD_FAILURE() << "peer " << i << " read " << r.bytes << " of " << r.frame_size << " bytes"
                    << (r.ended ? ", then the connection ended" : "");
    }
  }
  const tavrin_v2_runtime_stats_ex_t stats = answerer.Stats();
  std::cout << "whole replies: " << whole << " of " << kPeers << ", counted unsent: " << stats.remote_replies_unsent
            << "\n";
  EXPECT_EQ(whole, kPeers);
  EXPECT_EQ(stats.remote_replies_unsent, 0u);
}

// Whether the runtime's frame budget has no room for a frame of `size`
// bytes: such a frame is refused, its connection ending without a reply. A
// frame that fits is read and, not being a request, answered with the
// decode-failed error.
bool budget_refuses(uint16_t port, size_t size) {
  RawPeer probe(port);
  std::string bytes;
  put_le(&bytes, size, 8);
  bytes.resize(8 + size, 'x');
  // A refusal may end the connection while the frame is still going out.
  if (!send_bounded(probe.fd(), bytes)) return true;
  char byte = 0;
  long got = -1;
  while (tavrin_test::wait_socket_readable(probe.fd())) {
    got = tavrin::v2::port::Recv(probe.fd(), &byte, 1);
    if (got >= 0 || !tavrin::v2::port::IsWouldBlock(tavrin::v2::port::LastSocketError())) break;
  }
  return got <= 0;
}

// A peer holds all but 64 KiB of the frame budget with a frame it never
// finishes; a large reply to another peer still goes out whole. The held
// frame lasts only until its read deadline, so a round counts only when the
// budget was seen full before the request and the hog's connection was
// still open once the reply had begun.
TEST_P(RemoteLargeReply, AReplyIsWholeWhileAPeerHoldsNearlyAllTheBudget) {
  constexpr uint64_t kHeld = kBudget - (64u << 10);
  constexpr size_t kProbe = 100u << 10;
  constexpr int kRounds = 3;
  Answerer answerer(GetParam(), 1);
  ASSERT_NE(answerer.port(), 0);
  std::string hog_bytes;
  put_le(&hog_bytes, kHeld, 8);
  hog_bytes.resize(8 + kHeld - 1, '\0');  // never the last byte

  int held_rounds = 0;
  int round = 0;
  for (; round < kRounds && held_rounds == 0; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RawPeer hog(answerer.port());
    ASSERT_GE(hog.fd(), 0);
    // A runtime slower than the hog's frame deadline closes it first.
    if (!send_bounded(hog.fd(), hog_bytes)) continue;
    const auto hog_open = [&] { return !tavrin_test::wait_socket_readable(hog.fd(), 0); };
    // Once the runtime has read the hog's frame, a probe of 100 KiB no
    // longer fits.
    bool full = false;
    while (!full && hog_open()) full = budget_refuses(answerer.port(), kProbe);
    if (!full) continue;
    // A small receive buffer: the reply cannot all go out at once, even to
    // a peer already reading.
    RawPeer peer(answerer.port(), 4096);
    ASSERT_TRUE(peer.Ask("beside-hog-" + std::to_string(round), pooled(), 60000));
    ASSERT_TRUE(tavrin_test::wait_socket_readable(peer.fd()));
    const bool held = hog_open();  // when the runtime took the reply
    const ReadResult r = peer.ReadReply();
    EXPECT_TRUE(r.whole) << "read " << r.bytes << " of " << r.frame_size << " bytes"
                         << (r.ended ? ", then the connection ended" : "") << (held ? "" : " (hog gone)");
    if (held) ++held_rounds;
  }
  std::cout << "rounds with the budget held when the reply began: " << held_rounds << " of " << round << "\n";
  EXPECT_EQ(answerer.Stats().remote_replies_unsent, 0u);
  // The runtime must read the hog's 64 MiB within the frame deadline (one
  // second in the per-request mode); a machine too busy for that never
  // sets the scene.
  if (held_rounds == 0) GTEST_SKIP() << "the hog's frame never lasted until a reply";
}

// A peer that stops taking its reply, or takes it too slowly, has not got
// it a second past its deadline: the reply is left unsent, the answering
// runtime counts it and records an inbound remote_transport_failed event,
// and the peer sees its connection end before the reply is whole.
TEST_P(RemoteLargeReply, AReplyThePeerDoesNotTakeIsCountedAndItsConnectionEnds) {
  const struct {
    const char* name;
    bool trickle;  // reads 64 KiB every half second until the runtime gave up (else nothing)
  } cases[] = {
      {"stops reading", false},
      {"trickles", true},
  };
  const auto unsent = [](const tavrin_v2_monitor_event_t& e) {
    return e.kind == kEventRemoteTransportFailed && e.value == kInbound;
  };
  const auto ended = [&](const tavrin_v2_monitor_event_t& e) { return unsent(e) || e.kind == kEventReplyTimeout; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A runtime too busy to answer within the request's time expires the
    // exchange instead (a reply timeout: nothing was taken to send); the
    // case is then tried again with more time.
    for (uint32_t timeout_ms = 3000;; timeout_ms *= 2) {
      Answerer answerer(GetParam(), 1);
      ASSERT_NE(answerer.port(), 0);
      RawPeer peer(answerer.port(), 16384);
      ASSERT_TRUE(peer.Ask(std::string("unread-") + c.name, pooled(), timeout_ms));
      std::promise<void> given_up;
      const std::shared_future<void> seen = given_up.get_future().share();
      ReadResult r;
      std::thread reader([&] {
        const auto pace = [&] {
          if (c.trickle) {
            (void)seen.wait_for(std::chrono::milliseconds(500));
          } else {
            seen.wait();
          }
        };
        r = peer.ReadReply(c.trickle ? 65536 : 1u << 20, pace);
      });
      const std::vector<tavrin_v2_monitor_event_t> events =
          answerer.AwaitEvent(ended, static_cast<int>(timeout_ms) + kDeadlineMs);
      given_up.set_value();
      reader.join();
      std::vector<tavrin_v2_monitor_event_t> failures;
      std::copy_if(events.begin(), events.end(), std::back_inserter(failures), unsent);
      if (failures.empty() && std::any_of(events.begin(), events.end(), ended) && timeout_ms < 24000) continue;
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0].a, kUnsentCode);
      EXPECT_EQ(failures[0].b, kUnsentRecord);
      EXPECT_EQ(answerer.Stats().remote_replies_unsent, 1u);
      EXPECT_FALSE(r.whole);
      EXPECT_TRUE(r.ended) << "read " << r.bytes << " of " << r.frame_size << " bytes";
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, RemoteLargeReply, ::testing::Values(0u, 1u), connection_mode_name);

}  // namespace
