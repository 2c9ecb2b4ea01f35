// How a peer's request ends: answered, timed out, or with its response
// counted late; and which response answers it. Raw TCP peers against a
// runtime, and the registry's matching rule on its own.
#include "loopback_harness.h"

#include <iostream>

#include "v2/src/host/alloc.h"
#include "v2/src/host/frame.h"
#include "v2/src/runtime/inbound.h"
#include "v2/src/runtime/reply_registry.h"

namespace {

using namespace tavrin_loopback;
namespace transport = tavrin::v2::transport;
using tavrin_test::close_socket;
using tavrin_test::connect_loopback;
using tavrin_test::kDeadlineMs;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kEventReplyTimeout = 9;
constexpr uint32_t kEventLateReply = 10;

void put_le(std::string* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

// One "T2Q1" request frame.
std::string request_frame(uint32_t timeout_ms, const std::string& envelope) {
  std::string body = "T2Q1";
  put_le(&body, timeout_ms, 4);
  put_le(&body, envelope.size(), 8);
  body += envelope;
  std::string frame;
  put_le(&frame, body.size(), 8);
  return frame + body;
}

// The next frame's body, or nothing once the runtime closed the connection.
std::optional<std::string> read_frame_body(int fd) {
  if (!tavrin_test::wait_socket_readable(fd, kDeadlineMs)) return std::nullopt;
  std::string head(8, '\0');
  if (!tavrin_test::recv_exact(fd, head.data(), 8)) return std::nullopt;
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= static_cast<uint64_t>(static_cast<uint8_t>(head[i])) << (8 * i);
  if (n > (1u << 20)) return std::nullopt;
  std::string body(n, '\0');
  if (!tavrin_test::recv_exact(fd, body.data(), n)) return std::nullopt;
  return body;
}

// The response envelope a "T2R1" body of kind 1 carries.
std::optional<transport::Envelope> response_in(const std::optional<std::string>& body) {
  if (!body || body->size() < 16 || body->compare(0, 4, "T2R1") != 0 || (*body)[4] != 1) return std::nullopt;
  const uint32_t detail = static_cast<uint8_t>((*body)[12]) | static_cast<uint8_t>((*body)[13]) << 8;
  transport::Envelope e;
  if (16 + detail > body->size() || !e.ParseFromString(body->substr(16 + detail))) return std::nullopt;
  return e;
}

std::string raw_reply(const transport::Envelope& request, const char* source) {
  const std::string bytes = request.SerializeAsString();
  tavrin_v2_raw_reply_spec_t spec = {};
  spec.struct_size = sizeof(spec);
  spec.request = bytes.data();
  spec.request_length = bytes.size();
  spec.source = source;
  void* out = nullptr;
  size_t length = 0;
  EXPECT_EQ(tavrin_v2_client_build_raw_reply(&spec, &out, &length), 0);
  std::string reply(static_cast<const char*>(out), out != nullptr ? length : 0);
  tavrin_v2_client_bytes_release(out);
  return reply;
}

// A response for nobody: once the host reads it, the processor has handled
// everything submitted before it.
std::string probe(const std::string& id) {
  transport::Envelope e;
  e.set_message_id(id);
  e.set_correlation_id(id);
  e.set_source("probe");
  e.set_target("host");
  e.set_kind(transport::MESSAGE_KIND_RESPONSE);
  return e.SerializeAsString();
}

// Events of `kind` logged after `*after`, which moves on to the newest.
size_t events_since(tavrin_v2_runtime_t* rt, uint64_t* after, size_t* other_kind_count, uint32_t kind,
                    uint32_t other_kind) {
  tavrin_v2_event_log_snapshot_t snapshot = {};
  EXPECT_EQ(tavrin_v2_runtime_get_event_log_snapshot(rt, *after, 0, &snapshot), 0);
  EXPECT_EQ(snapshot.missed, 0u);
  size_t n = 0;
  for (uint64_t i = 0; i < snapshot.count; ++i) {
    if (snapshot.events[i].kind == kind) ++n;
    if (snapshot.events[i].kind == other_kind) ++*other_kind_count;
  }
  *after = snapshot.latest_sequence;
  tavrin_v2_runtime_free_event_log_snapshot(&snapshot);
  return n;
}

class RemoteExchangeEnd : public ::testing::TestWithParam<uint32_t> {};

// A host answering right at the exchange's deadline: each exchange is
// either answered or timed out (counter and event 9), and each response
// either reaches the peer or is counted late (counter and event 10).
// Nothing ends without a trace, whichever side reaches the deadline first.
TEST_P(RemoteExchangeEnd, AReplyAtTheDeadlineIsSentOrCounted) {
  constexpr int kRounds = 48;
  constexpr int kTimeoutMs = 100;
  constexpr int kSpreadUs = 3000;  // answers from 1.5 ms before to 1.5 ms after
  AnswerPlan silent;
  silent.answer = false;
  Node node(GetParam());
  ASSERT_TRUE(node.Ready());
  node.Serve(silent);
  const uint16_t port = node.StartOwning("svc");
  ASSERT_NE(port, 0);

  int answered = 0, timed_out = 0, vanished = 0, inconsistent = 0;
  uint64_t log_after = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "edge-" + std::to_string(round);
    const uint64_t timeouts_before = node.Counter(kCounterRemoteReplyTimeouts);
    const uint64_t late_before = node.Counter(kCounterLateRemoteRepliesDropped);

    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    const std::string frame = request_frame(kTimeoutMs, request(id, "svc", kTimeoutMs, "peer"));
    const auto sent_at = Clock::now();
    ASSERT_TRUE(tavrin_test::send_all(fd, frame.data(), frame.size()));
    const std::optional<transport::Envelope> delivered = node.host().Delivery(id);
    ASSERT_TRUE(delivered.has_value()) << id;
    // The engine's deadline counts from the request's first byte, a little
    // after sent_at; the offsets put the answer on both sides of it.
    const int offset_us = -kSpreadUs / 2 + round * kSpreadUs / (kRounds - 1);
    std::this_thread::sleep_until(sent_at + std::chrono::milliseconds(kTimeoutMs) +
                                  std::chrono::microseconds(offset_us));
    ASSERT_EQ(node.Submit(raw_reply(*delivered, "svc")), 0);
    const std::optional<transport::Envelope> reply = response_in(read_frame_body(fd));
    close_socket(fd);
    ASSERT_EQ(node.Submit(probe("probe-" + id)), 0);
    ASSERT_TRUE(node.host().Response("probe-" + id).has_value());

    const bool received = reply.has_value() && reply->correlation_id() == id;
    const uint64_t timeouts = node.Counter(kCounterRemoteReplyTimeouts) - timeouts_before;
    const uint64_t late = node.Counter(kCounterLateRemoteRepliesDropped) - late_before;
    size_t late_events = 0;
    const size_t timeout_events = events_since(node.rt(), &log_after, &late_events, kEventReplyTimeout, kEventLateReply);
    if (received && timeouts == 0 && late == 0) {
      ++answered;
    } else if (!received && timeouts == 1 && late == 1) {
      ++timed_out;
    } else if (!received && timeouts == 0 && late == 0) {
      ++vanished;
    } else {
      ++inconsistent;
      ADD_FAILURE() << id << ": received " << received << ", timeouts " << timeouts << ", late " << late;
    }
    EXPECT_EQ(timeout_events, timeouts) << id;
    EXPECT_EQ(late_events, late) << id;
  }
  std::cout << "exchanges: " << answered << " answered, " << timed_out << " timed out with the reply counted late, "
            << vanished << " without a trace, " << inconsistent << " inconsistent\n";
  EXPECT_EQ(vanished, 0);
  EXPECT_EQ(answered + timed_out, kRounds);
}

// A peer's pending request and the host's own ask share the message id;
// the host's answer names its own requester, so it goes to the ask client,
// and the peer's exchange still ends on its own deadline.
TEST_P(RemoteExchangeEnd, AResponseNamingAnotherRequesterIsNotThePeers) {
  constexpr int kPeerTimeoutMs = 3000;
  Node node(GetParam());
  ASSERT_TRUE(node.Ready());
  const uint16_t port = node.StartOwning("svc");
  ASSERT_NE(port, 0);
  const std::unique_ptr<tavrin_v2_ask_client_t, void (*)(tavrin_v2_ask_client_t*)> client(
      tavrin_v2_ask_client_create(node.rt(), &node.handles()), tavrin_v2_ask_client_destroy);
  ASSERT_NE(client, nullptr);
  const std::unique_ptr<tavrin_v2_frame_reader_t, void (*)(tavrin_v2_frame_reader_t*)> reader(
      tavrin_v2_frame_reader_create(node.handles().delivered_request_read_fd, 0), tavrin_v2_frame_reader_destroy);
  ASSERT_NE(reader, nullptr);
  const auto next_delivery = [&]() -> std::optional<transport::Envelope> {
    for (;;) {
      void* frame = nullptr;
      size_t length = 0;
      const tavrin_v2_status_t rc = tavrin_v2_frame_read_try(reader.get(), &frame, &length);
      if (rc == TAVRIN_V2_STATUS_WOULD_BLOCK) {
        if (!tavrin_test::wait_readable(node.handles().delivered_request_read_fd)) return std::nullopt;
        continue;
      }
      if (rc != 0) return std::nullopt;
      transport::Envelope e;
      const bool parsed = e.ParseFromArray(frame, static_cast<int>(length));
      tavrin_v2_frame_release(frame);
      if (!parsed) return std::nullopt;
      return e;
    }
  };

  const int peer = connect_loopback(port);
  ASSERT_GE(peer, 0);
  const std::string frame = request_frame(kPeerTimeoutMs, request("ask-7", "svc", kPeerTimeoutMs, "peer-app"));
  ASSERT_TRUE(tavrin_test::send_all(peer, frame.data(), frame.size()));
  const std::optional<transport::Envelope> from_peer = next_delivery();
  ASSERT_TRUE(from_peer.has_value());
  EXPECT_EQ(from_peer->source(), "peer-app");

  const std::string ask = request("ask-7", "svc", 5000, "host-app");
  tavrin_v2_ask_ticket_t* begun = nullptr;
  ASSERT_EQ(tavrin_v2_ask_client_begin(client.get(), ask.data(), ask.size(), &begun), 0);
  const std::unique_ptr<tavrin_v2_ask_ticket_t, void (*)(tavrin_v2_ask_ticket_t*)> ticket(
      begun, tavrin_v2_ask_ticket_destroy);
  const std::optional<transport::Envelope> own = next_delivery();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->source(), "host-app");
  ASSERT_EQ(node.Submit(raw_reply(*own, "svc")), 0);

  int kind = 0;
  void* bytes = nullptr;
  size_t length = 0;
  EXPECT_EQ(tavrin_v2_ask_ticket_await(ticket.get(), kDeadlineMs, &kind, &bytes, &length), 0);
  EXPECT_EQ(kind, TAVRIN_V2_ASK_REPLY_RESPONSE);
  transport::Envelope answer;
  EXPECT_TRUE(bytes != nullptr && answer.ParseFromArray(bytes, static_cast<int>(length)));
  EXPECT_EQ(answer.target(), "host-app");
  tavrin_v2_client_bytes_release(bytes);

  // The peer's exchange was left unanswered: no reply, one timeout, and no
  // response counted late for it.
  EXPECT_FALSE(read_frame_body(peer).has_value());
  close_socket(peer);
  EXPECT_EQ(node.Counter(kCounterRemoteReplyTimeouts), 1u);
  EXPECT_EQ(node.Counter(kCounterLateRemoteRepliesDropped), 0u);
}

INSTANTIATE_TEST_SUITE_P(BothModes, RemoteExchangeEnd, ::testing::Values(0u, 1u), connection_mode_name);

// Which response answers a registered exchange: one that names no target,
// or names the request's source or reply address; the entry stays for the
// exchange otherwise.
TEST(ReplyRegistryAnswer, AResponseAnswersOnlyTheRequestItNames) {
  const struct {
    const char* name;
    const char* source;
    const char* reply_to;
    const char* target;
    bool answers;
  } cases[] = {
      {"target is the source", "peer-app", "peer-app", "peer-app", true},
      {"target is the reply address", "peer-app", "peer-inbox", "peer-inbox", true},
      {"no target", "peer-app", "peer-inbox", "", true},
      {"request named nobody", nullptr, nullptr, "host-app", true},
      {"another requester", "peer-app", "peer-inbox", "host-app", false},
      {"another requester, no reply address", "peer-app", nullptr, "host-app", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrin_v2_remote_reply_registry_t registry;
    ASSERT_EQ(tavrin_v2_remote_reply_registry_init(&registry), 0);
    tavrin_v2_remote_reply_waiter_t* waiter = nullptr;
    ASSERT_EQ(tavrin_v2_remote_reply_waiter_create(&waiter), 0);
    ASSERT_EQ(tavrin_v2_remote_reply_registry_register_exchange(&registry, "ask-7", c.source, c.reply_to, waiter), 0);
    int tombstone = -1;
    tavrin_v2_remote_reply_waiter_t* taken =
        tavrin_v2_remote_reply_registry_take_answer(&registry, "ask-7", c.target, &tombstone);
    EXPECT_EQ(taken == waiter, c.answers);
    EXPECT_EQ(tombstone, 0);
    EXPECT_EQ(registry.count, c.answers ? 0u : 1u);
    tavrin_v2_remote_reply_waiter_release(taken);

    // An expired exchange keeps the rule: only its own late response is
    // counted late.
    if (!c.answers) {
      ASSERT_EQ(tavrin_v2_remote_reply_registry_expire(&registry, waiter), 1);
      EXPECT_EQ(tavrin_v2_remote_reply_registry_take_answer(&registry, "ask-7", c.target, &tombstone), nullptr);
      EXPECT_EQ(tombstone, 0);
      EXPECT_EQ(tavrin_v2_remote_reply_registry_take_answer(&registry, "ask-7", c.source, &tombstone), nullptr);
      EXPECT_EQ(tombstone, 1);
    }
    tavrin_v2_remote_reply_waiter_release(waiter);
    tavrin_v2_remote_reply_registry_destroy(&registry);
  }
}

// A response is the exchange's completion only while the exchange is
// open; once its deadline ended it, the response is refused (its payload
// released) so that the caller counts it late.
TEST(ReplyWaiterOffer, AResponseAfterTheExchangeEndedIsRefused) {
  enum class Before { nothing, wait_timed_out, engine_expired, completed };
  const struct {
    const char* name;
    Before before;
    int taken;
  } cases[] = {
      {"open exchange", Before::nothing, 1},
      {"the wait timed out", Before::wait_timed_out, 0},
      {"the engine expired it", Before::engine_expired, 0},
      {"completed already", Before::completed, 0},
  };
  struct Refusing {
    static int sink(void*, int, int, void*, uint64_t, void (*)(void*), const char*) { return 0; }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrin_v2_remote_reply_waiter_t* waiter = nullptr;
    ASSERT_EQ(tavrin_v2_remote_reply_waiter_create(&waiter), 0);
    int kind = 0;
    void* payload = nullptr;
    uint64_t length = 0;
    int reason = 0;
    switch (c.before) {
      case Before::nothing:
        break;
      case Before::wait_timed_out:
        EXPECT_EQ(tavrin_v2_remote_reply_waiter_wait(waiter, 0, &kind, &payload, &length, &reason, nullptr, 0), -6);
        break;
      case Before::engine_expired:
        tavrin_v2_remote_reply_waiter_attach_sink(waiter, &Refusing::sink, nullptr);
        EXPECT_EQ(tavrin_v2_remote_reply_waiter_detach_sink(waiter, 1, nullptr), 1);
        tavrin_v2_remote_reply_waiter_release(waiter);  // the sink's
        break;
      case Before::completed:
        tavrin_v2_remote_reply_waiter_complete(waiter, kTavrinV2ReplyKindDeadletter, 4, nullptr, 0, nullptr);
        break;
    }
    void* response = tavrin_v2_frame_alloc(4);
    ASSERT_NE(response, nullptr);
    memcpy(response, "resp", 4);
    EXPECT_EQ(tavrin_v2_remote_reply_waiter_offer(waiter, kTavrinV2ReplyKindResponse, 0, response, 4, nullptr),
              c.taken);
    EXPECT_EQ(tavrin_v2_remote_reply_waiter_kind(waiter),
              c.taken ? kTavrinV2ReplyKindResponse
                      : (c.before == Before::completed ? kTavrinV2ReplyKindDeadletter : kTavrinV2ReplyKindNone));
    tavrin_v2_remote_reply_waiter_release(waiter);  // frees what it holds
  }
}

}  // namespace
