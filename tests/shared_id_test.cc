// A peer's request and a local ask that share a message id: when one answer
// could address both, the later request is refused with a reason-9
// deadletter and the earlier one keeps its answer; when their names tell
// them apart, both are answered. Raw TCP peers and the ask client against
// one runtime, in both connection modes.
#include "loopback_harness.h"

#include "v2/src/host/alloc.h"
#include "v2/src/host/frame.h"
#include "v2/src/runtime/local_requests.h"
#include "v2/src/runtime/reply_registry.h"

namespace {

using namespace tavrin_loopback;
using tavrin_test::close_socket;
using tavrin_test::connect_loopback;
using tavrin_test::kDeadlineMs;

constexpr int32_t kReasonInvalidEnvelope = 9;
constexpr char kAlreadyPending[] = "message_id already pending for another requester";
constexpr int32_t kTimeoutMs = 5000;

void put_le(std::string* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

uint32_t get_le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

std::string ask_request(const std::string& id, const std::string& source, const std::string& reply_to) {
  transport::Envelope e;
  e.set_message_id(id);
  e.set_correlation_id(id);
  e.set_source(source);
  e.set_reply_to(reply_to);
  e.set_target("svc");
  e.set_kind(transport::MESSAGE_KIND_REQUEST);
  e.set_timeout_ms(kTimeoutMs);
  return e.SerializeAsString();
}

// One "T2Q1" frame carrying `envelope`.
std::string request_frame(const std::string& envelope) {
  std::string body = "T2Q1";
  put_le(&body, kTimeoutMs, 4);
  put_le(&body, envelope.size(), 8);
  body += envelope;
  std::string frame;
  put_le(&frame, body.size(), 8);
  return frame + body;
}

// What a raw peer reads back: the "T2R1" kind and its payload.
struct PeerReply {
  uint32_t kind = 0;
  std::string payload;
};

std::optional<PeerReply> read_reply(int fd) {
  if (!tavrin_test::wait_socket_readable(fd, kDeadlineMs)) return std::nullopt;
  std::string head(8, '\0');
  if (!tavrin_test::recv_exact(fd, head.data(), 8)) return std::nullopt;
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= static_cast<uint64_t>(static_cast<uint8_t>(head[i])) << (8 * i);
  if (n < 16 || n > (1u << 20)) return std::nullopt;
  std::string body(n, '\0');
  if (!tavrin_test::recv_exact(fd, body.data(), n) || body.compare(0, 4, "T2R1") != 0) return std::nullopt;
  const uint32_t detail = get_le32(body, 12);
  if (16 + static_cast<uint64_t>(detail) > n) return std::nullopt;
  return PeerReply{get_le32(body, 4), body.substr(16 + detail)};
}

// A raw peer runtime: one connection, one two-way request.
class RawPeer {
 public:
  RawPeer(uint16_t port, const std::string& envelope) : fd_(connect_loopback(port)) {
    const std::string frame = request_frame(envelope);
    sent_ = fd_ >= 0 && tavrin_test::send_all(fd_, frame.data(), frame.size());
  }
  ~RawPeer() {
    if (fd_ >= 0) close_socket(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  bool sent() const { return sent_; }
  std::optional<PeerReply> Reply() { return read_reply(fd_); }

 private:
  int fd_;
  bool sent_ = false;
};

// The host of one runtime with an ask client: it reads delivered requests
// itself and answers each as the test says.
class Host {
 public:
  explicit Host(uint32_t mode) : node_(mode) {
    if (!node_.Ready()) return;
    port_ = node_.StartOwning("svc");
    if (port_ == 0) return;
    client_ = tavrin_v2_ask_client_create(node_.rt(), &node_.handles());
    reader_ = tavrin_v2_frame_reader_create(node_.handles().delivered_request_read_fd, 0);
  }
  ~Host() {
    tavrin_v2_frame_reader_destroy(reader_);
    tavrin_v2_ask_client_destroy(client_);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  bool Ready() const { return port_ != 0 && client_ != nullptr && reader_ != nullptr; }
  uint16_t port() const { return port_; }
  Node& node() { return node_; }

  tavrin_v2_ask_ticket_t* Ask(const std::string& envelope) {
    tavrin_v2_ask_ticket_t* ticket = nullptr;
    EXPECT_EQ(tavrin_v2_ask_client_begin(client_, envelope.data(), envelope.size(), &ticket), 0);
    return ticket;
  }

  std::optional<transport::Envelope> NextDelivery() {
    for (;;) {
      void* frame = nullptr;
      size_t length = 0;
      const tavrin_v2_status_t rc = tavrin_v2_frame_read_try(reader_, &frame, &length);
      if (rc == TAVRIN_V2_STATUS_WOULD_BLOCK) {
        if (!tavrin_test::wait_readable(node_.handles().delivered_request_read_fd)) return std::nullopt;
        continue;
      }
      if (rc != 0) return std::nullopt;
      transport::Envelope e;
      const bool parsed = e.ParseFromArray(frame, static_cast<int>(length));
      tavrin_v2_frame_release(frame);
      if (!parsed) return std::nullopt;
      return e;
    }
  }

  // A request of the host's own that nobody shares: once it is delivered,
  // everything submitted before it has been routed.
  bool Probe(const std::string& id) {
    return node_.Submit(ask_request(id, "probe", "probe")) == 0 && NextMessageIs(id);
  }
  bool NextMessageIs(const std::string& id) {
    const std::optional<transport::Envelope> next = NextDelivery();
    EXPECT_TRUE(next.has_value());
    EXPECT_EQ(next ? next->message_id() : std::string(), id);
    return next && next->message_id() == id;
  }

  // The host's answer to a delivered request, addressed as a host would.
  tavrin_v2_status_t Answer(const transport::Envelope& request, const std::string& payload) {
    transport::Envelope e;
    e.set_message_id(request.message_id() + ".reply");
    e.set_correlation_id(request.message_id());
    e.set_source("svc");
    e.set_target(!request.reply_to().empty() ? request.reply_to()
                                             : !request.source().empty() ? request.source() : "anyone");
    e.set_kind(transport::MESSAGE_KIND_RESPONSE);
    e.set_payload(payload);
    return node_.Submit(e.SerializeAsString());
  }

 private:
  Node node_;
  uint16_t port_ = 0;
  tavrin_v2_ask_client_t* client_ = nullptr;
  tavrin_v2_frame_reader_t* reader_ = nullptr;
};

using Ticket = std::unique_ptr<tavrin_v2_ask_ticket_t, void (*)(tavrin_v2_ask_ticket_t*)>;

Ticket own(tavrin_v2_ask_ticket_t* ticket) { return Ticket(ticket, tavrin_v2_ask_ticket_destroy); }

// How a requester's exchange ended.
struct Outcome {
  int kind = 0;  // 1 response, 2 deadletter; 0 none
  std::string payload;  // of the response
  int32_t reason = 0;  // of the deadletter
  std::string detail;
  std::string deadletter_id;  // the refused envelope's message id
};

Outcome outcome_of(int kind, const std::string& bytes) {
  Outcome out;
  out.kind = kind;
  if (kind == 1) {
    transport::Envelope e;
    EXPECT_TRUE(e.ParseFromString(bytes));
    out.payload = e.payload();
  } else if (kind == 2) {
    transport::Deadletter d;
    EXPECT_TRUE(d.ParseFromString(bytes));
    out.reason = d.reason();
    out.detail = d.detail();
    out.deadletter_id = d.original_envelope().message_id();
  }
  return out;
}

Outcome await(tavrin_v2_ask_ticket_t* ticket) {
  int kind = 0;
  void* bytes = nullptr;
  size_t length = 0;
  const tavrin_v2_status_t rc = tavrin_v2_ask_ticket_await(ticket, kDeadlineMs, &kind, &bytes, &length);
  EXPECT_EQ(rc, 0);
  const std::string copy(static_cast<const char*>(bytes), bytes != nullptr ? length : 0);
  tavrin_v2_client_bytes_release(bytes);
  return rc == 0 ? outcome_of(kind, copy) : Outcome{};
}

Outcome outcome_of(const std::optional<PeerReply>& reply) {
  return reply ? outcome_of(static_cast<int>(reply->kind), reply->payload) : Outcome{};
}

void expect_answered(const Outcome& got, const std::string& payload) {
  EXPECT_EQ(got.kind, 1) << "reason " << got.reason << ": " << got.detail;
  EXPECT_EQ(got.payload, payload);
}

void expect_refused(const Outcome& got, const std::string& id) {
  EXPECT_EQ(got.kind, 2) << got.payload;
  EXPECT_EQ(got.reason, kReasonInvalidEnvelope);
  EXPECT_EQ(got.detail, kAlreadyPending);
  EXPECT_EQ(got.deadletter_id, id);
}

// The host asks, and reads the ask's request as it is delivered to it.
bool ask_delivered(Host& host, const std::string& envelope, Ticket* ticket, transport::Envelope* delivered) {
  *ticket = own(host.Ask(envelope));
  const std::optional<transport::Envelope> next = *ticket != nullptr ? host.NextDelivery() : std::nullopt;
  if (next) *delivered = *next;
  return next.has_value();
}

class SharedId : public ::testing::TestWithParam<uint32_t> {};

// The reported case: a peer's request with source "host" is pending when
// the host asks with the same id and source. The ask is refused at once; the
// host's answer to the peer's request still reaches the peer.
TEST_P(SharedId, APendingPeerKeepsItsAnswerAndTheLaterAskIsRefused) {
  Host host(GetParam());
  ASSERT_TRUE(host.Ready());
  RawPeer peer(host.port(), ask_request("col-1", "host", "host"));
  ASSERT_TRUE(peer.sent());
  const std::optional<transport::Envelope> from_peer = host.NextDelivery();
  ASSERT_TRUE(from_peer.has_value());

  const Ticket ticket = own(host.Ask(ask_request("col-1", "host", "host")));
  ASSERT_NE(ticket, nullptr);
  // The ask's request never reaches the host, so nothing can answer it in
  // the peer's place.
  ASSERT_TRUE(host.Probe("probe-1"));
  expect_refused(await(ticket.get()), "col-1");

  ASSERT_EQ(host.Answer(*from_peer, "for-the-peer"), 0);
  expect_answered(outcome_of(peer.Reply()), "for-the-peer");
  EXPECT_EQ(host.node().Counter(kCounterDeadlettersEmitted), 1u);
  EXPECT_EQ(host.node().Counter(kCounterLateRemoteRepliesDropped), 0u);
}

// The other order: the host's ask is pending when the peer sends the same
// id and source. The peer is refused at once; the ask gets its answer.
TEST_P(SharedId, APendingAskKeepsItsAnswerAndTheLaterPeerIsRefused) {
  Host host(GetParam());
  ASSERT_TRUE(host.Ready());
  Ticket ticket = own(nullptr);
  transport::Envelope asked;
  ASSERT_TRUE(ask_delivered(host, ask_request("col-1", "host", "host"), &ticket, &asked));

  RawPeer peer(host.port(), ask_request("col-1", "host", "host"));
  ASSERT_TRUE(peer.sent());
  expect_refused(outcome_of(peer.Reply()), "col-1");
  ASSERT_TRUE(host.Probe("probe-1"));

  ASSERT_EQ(host.Answer(asked, "for-the-local-asker"), 0);
  expect_answered(await(ticket.get()), "for-the-local-asker");
  EXPECT_EQ(host.node().Counter(kCounterDeadlettersEmitted), 1u);
}

// A peer's exchange can be registered a moment before its request reaches
// the processor, behind the host's answer to its own request: that answer
// still goes to the host, and the peer's exchange is left to be refused.
TEST_P(SharedId, TheHostsAnswerPassesAPeerExchangeRegisteredAfterItsRequest) {
  Host host(GetParam());
  ASSERT_TRUE(host.Ready());
  Ticket ticket = own(nullptr);
  transport::Envelope asked;
  ASSERT_TRUE(ask_delivered(host, ask_request("col-1", "host", "host"), &ticket, &asked));

  tavrin_v2_remote_reply_waiter_t* waiter = nullptr;
  ASSERT_EQ(tavrin_v2_remote_reply_waiter_create(&waiter), 0);
  tavrin_v2_remote_reply_registry_t* registry = &host.node().rt()->reply_registry;
  ASSERT_EQ(tavrin_v2_remote_reply_registry_register_exchange(registry, "col-1", "host", "host", waiter), 0);
  ASSERT_EQ(host.Answer(asked, "for-the-local-asker"), 0);
  expect_answered(await(ticket.get()), "for-the-local-asker");
  EXPECT_EQ(tavrin_v2_remote_reply_waiter_kind(waiter), kTavrinV2ReplyKindNone);
  EXPECT_EQ(tavrin_v2_remote_reply_registry_take_by_pointer(registry, waiter), 1);
  tavrin_v2_remote_reply_waiter_release(waiter);
}

// Pairs of a pending peer request and a later ask with the same id: their
// names decide whether one answer could address both.
TEST_P(SharedId, OnlyPairsThatOneAnswerCouldAddressAreRefused) {
  const struct {
    const char* name;
    const char* peer_source;
    const char* peer_reply_to;
    const char* ask_source;
    const char* ask_reply_to;
    bool apart;
  } cases[] = {
      {"different sources", "peer", "peer", "local", "local", true},
      {"no reply addresses", "peer", "", "local", "", true},
      {"different reply addresses", "peer", "peer-inbox", "local", "local-inbox", true},
      {"the ask's reply address is the peer's source", "peer", "", "local", "peer", false},
      {"the ask's source is the peer's reply address", "peer", "inbox", "inbox", "local-inbox", false},
      {"one reply address", "peer", "inbox", "local", "inbox", false},
      {"same source", "host", "host", "host", "host", false},
      {"the peer named nobody", "", "", "local", "local", false},
      {"the ask named nobody", "peer", "peer", "", "", false},
  };
  Host host(GetParam());
  ASSERT_TRUE(host.Ready());
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "pair-" + std::to_string(++round);
    RawPeer peer(host.port(), ask_request(id, c.peer_source, c.peer_reply_to));
    ASSERT_TRUE(peer.sent());
    const std::optional<transport::Envelope> from_peer = host.NextDelivery();
    ASSERT_TRUE(from_peer.has_value());
    ASSERT_EQ(from_peer->message_id(), id);

    const std::string ask = ask_request(id, c.ask_source, c.ask_reply_to);
    if (c.apart) {
      Ticket ticket = own(nullptr);
      transport::Envelope asked;
      ASSERT_TRUE(ask_delivered(host, ask, &ticket, &asked));
      ASSERT_EQ(asked.message_id(), id);
      ASSERT_EQ(asked.source(), c.ask_source);
      // The ask's answer first: it must not end the peer's exchange.
      ASSERT_EQ(host.Answer(asked, "for-the-ask"), 0);
      expect_answered(await(ticket.get()), "for-the-ask");
    } else {
      const Ticket ticket = own(host.Ask(ask));
      ASSERT_NE(ticket, nullptr);
      ASSERT_TRUE(host.Probe("probe-" + id));
      expect_refused(await(ticket.get()), id);
    }
    ASSERT_EQ(host.Answer(*from_peer, "for-the-peer"), 0);
    expect_answered(outcome_of(peer.Reply()), "for-the-peer");
  }
}

// Twelve peers with source "peer" and twelve asks with source "local", all
// pending at once under the same twelve ids: every requester gets its own
// answer.
TEST_P(SharedId, TwelveIdsSharedByPeersAndAsksWithTheirOwnNamesAreAllAnswered) {
  constexpr int kIds = 12;
  Host host(GetParam());
  ASSERT_TRUE(host.Ready());
  std::vector<std::unique_ptr<RawPeer>> peers;
  std::vector<Ticket> tickets;
  for (int i = 0; i < kIds; ++i) {
    const std::string id = "shared-" + std::to_string(i);
    peers.push_back(std::make_unique<RawPeer>(host.port(), ask_request(id, "peer", "peer")));
    ASSERT_TRUE(peers.back()->sent());
    tickets.push_back(own(host.Ask(ask_request(id, "local", "local"))));
    ASSERT_NE(tickets.back(), nullptr);
  }
  // Answered only once all are delivered, so all are pending together.
  std::vector<transport::Envelope> delivered;
  while (delivered.size() < 2 * kIds) {
    const std::optional<transport::Envelope> next = host.NextDelivery();
    ASSERT_TRUE(next.has_value()) << delivered.size() << " delivered";
    delivered.push_back(*next);
  }
  for (const transport::Envelope& request : delivered) {
    ASSERT_EQ(host.Answer(request, "for " + request.source() + " " + request.message_id()), 0);
  }
  for (int i = 0; i < kIds; ++i) {
    const std::string id = "shared-" + std::to_string(i);
    SCOPED_TRACE(id);
    expect_answered(outcome_of(peers[i]->Reply()), "for peer " + id);
    expect_answered(await(tickets[i].get()), "for local " + id);
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, SharedId, ::testing::Values(0u, 1u), connection_mode_name);

// A peer's request that this runtime forwarded to another keeps its id
// pending here until the other's answer comes back: a local request of the
// host with that id and source is refused meanwhile.
TEST(SharedIdForwarded, AForwardedPeerExchangeRefusesTheLaterLocalRequest) {
  AnswerPlan held;
  held.until_released = true;
  Pair p(1, 1, held);
  ASSERT_TRUE(p.Ready());
  std::vector<RouteSpec> a_routes, b_routes;
  ASSERT_TRUE(start_both_ways(p, &a_routes, &b_routes));
  const uint16_t a_port = a_routes[1].endpoints[0].port;

  RawPeer peer(a_port, ask_request("col-1", "host", "host"));
  ASSERT_TRUE(peer.sent());
  ASSERT_TRUE(p.b.AwaitReceived(1));
  transport::Envelope local;
  ASSERT_TRUE(local.ParseFromString(ask_request("col-1", "host", "host")));
  local.set_target("here");
  ASSERT_EQ(p.a.Submit(local.SerializeAsString()), 0);
  const auto refused = p.a.host().Deadletter("col-1");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->first.reason(), kReasonInvalidEnvelope);
  EXPECT_EQ(refused->first.detail(), kAlreadyPending);
  EXPECT_EQ(p.a.host().Counts().deliveries, 0u);

  p.b.Release();
  const Outcome answered = outcome_of(peer.Reply());
  EXPECT_EQ(answered.kind, 1);
  EXPECT_EQ(answered.payload, "answered by b: " + std::string());
}

// The record on a clock the test moves.
uint64_t g_now_ns = 0;
bool g_clock_fails = false;
int test_clock(uint64_t* now_ns) {
  *now_ns = g_now_ns;
  return g_clock_fails ? -1 : 0;
}
constexpr uint64_t kMs = 1000000;

struct Record {
  Record() : record(tavrin_v2_local_requests_create(test_clock)) {
    g_now_ns = 1000 * kMs;
    g_clock_fails = false;
  }
  ~Record() { tavrin_v2_local_requests_destroy(record); }
  tavrin_v2_status_t Add(const char* id, const char* source, const char* reply_to, uint32_t timeout_ms) {
    return tavrin_v2_local_requests_record(record, id, source, reply_to, timeout_ms);
  }
  bool Collides(const char* id, const char* source, const char* reply_to) {
    return tavrin_v2_local_requests_collides(record, id, source, reply_to) != 0;
  }
  bool Answer(const char* id, const char* target) {
    return tavrin_v2_local_requests_take_answer(record, id, target) != 0;
  }
  size_t Entries() const { return tavrin_v2_local_requests_entries(record); }
  tavrin_v2_local_requests_t* record;
};

// Which later request a pending one keeps out, and which answer ends it.
TEST(LocalRequests, ARequestCollidesWhenOneAnswerCouldAddressBoth) {
  const struct {
    const char* source;
    const char* reply_to;
    const char* other_source;
    const char* other_reply_to;
    bool collides;
  } cases[] = {
      {"local", "local", "peer", "peer", false},
      {"local", nullptr, "peer", "", false},
      {"local", "local-inbox", "peer", "peer-inbox", false},
      {"local", "inbox", "peer", "inbox", true},
      {"local", "peer", "peer", nullptr, true},
      {"inbox", "local", "peer", "inbox", true},
      {"host", "host", "host", "host", true},
      {"", nullptr, "peer", "peer", true},
      {"local", "local", nullptr, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source != nullptr ? c.source : "-") + "/" + (c.reply_to != nullptr ? c.reply_to : "-") +
                 " then " + (c.other_source != nullptr ? c.other_source : "-") + "/" +
                 (c.other_reply_to != nullptr ? c.other_reply_to : "-"));
    Record r;
    ASSERT_EQ(r.Add("id-1", c.source, c.reply_to, 1000), 0);
    EXPECT_EQ(r.Collides("id-1", c.other_source, c.other_reply_to), c.collides);
    EXPECT_FALSE(r.Collides("id-2", c.other_source, c.other_reply_to));
  }
  Record r;
  ASSERT_EQ(r.Add("id-1", "local", "inbox", 1000), 0);
  EXPECT_FALSE(r.Answer("id-1", "peer"));
  EXPECT_FALSE(r.Answer("id-2", "inbox"));
  EXPECT_TRUE(r.Answer("id-1", "inbox"));
  EXPECT_FALSE(r.Answer("id-1", "inbox"));
  EXPECT_EQ(r.Entries(), 0u);
}

// Requests with the same id and names share one entry: it ends with the
// last answer, at the latest deadline, or when its last request is taken
// back; an entry never counts once its deadline passed.
TEST(LocalRequests, AnEntryEndsWithItsLastAnswerOrAtItsDeadline) {
  Record r;
  ASSERT_EQ(r.Add("id-1", "local", "local", 100), 0);
  g_now_ns += 50 * kMs;
  ASSERT_EQ(r.Add("id-1", "local", "local", 100), 0);
  ASSERT_EQ(r.Add("id-1", "local", "local", 10), 0);
  EXPECT_EQ(r.Entries(), 1u);
  EXPECT_TRUE(r.Answer("id-1", "local"));
  EXPECT_TRUE(r.Answer("id-1", "local"));
  EXPECT_TRUE(r.Collides("id-1", "local", nullptr));
  EXPECT_TRUE(r.Answer("id-1", "local"));
  EXPECT_EQ(r.Entries(), 0u);
  EXPECT_FALSE(r.Collides("id-1", "local", nullptr));

  ASSERT_EQ(r.Add("id-2", "local", nullptr, 100), 0);
  g_now_ns += 99 * kMs;
  EXPECT_TRUE(r.Collides("id-2", "local", nullptr));
  g_now_ns += kMs;
  EXPECT_FALSE(r.Collides("id-2", "local", nullptr));
  EXPECT_EQ(r.Entries(), 0u);

  ASSERT_EQ(r.Add("id-3", "local", nullptr, 100), 0);
  g_now_ns += 100 * kMs;
  EXPECT_FALSE(r.Answer("id-3", "local"));
  EXPECT_EQ(r.Entries(), 0u);

  ASSERT_EQ(r.Add("id-4", "local", nullptr, 100), 0);
  ASSERT_EQ(r.Add("id-4", "local", nullptr, 100), 0);
  tavrin_v2_local_requests_withdraw(r.record, "id-4", "local", nullptr);
  EXPECT_TRUE(r.Collides("id-4", "local", nullptr));
  tavrin_v2_local_requests_withdraw(r.record, "id-4", "local", nullptr);
  EXPECT_FALSE(r.Collides("id-4", "local", nullptr));
  EXPECT_EQ(r.Entries(), 0u);
}

// Unanswered requests go within twice their timeout as later requests come,
// whatever the timeouts mixed in with them: the host's requests cannot
// pile up past their deadlines.
TEST(LocalRequests, UnansweredRequestsAreLetGoAsNewOnesComeIn) {
  Record r;
  ASSERT_EQ(r.Add("long", "local", nullptr, 3600 * 1000), 0);
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < 100; ++i) {
      const std::string id = "id-" + std::to_string(round) + "-" + std::to_string(i);
      ASSERT_EQ(r.Add(id.c_str(), "local", nullptr, 10 + static_cast<uint32_t>(i % 7)), 0);
    }
    g_now_ns += 5 * kMs;
    // At most the last 2 * 16 ms of requests, and the long one.
    EXPECT_LE(r.Entries(), 1u + 7 * 100) << "round " << round;
  }
  g_now_ns += 40 * kMs;
  ASSERT_EQ(r.Add("last", "local", nullptr, 10), 0);
  EXPECT_EQ(r.Entries(), 2u);
  EXPECT_TRUE(r.Collides("long", "local", nullptr));
}

// Every allocation a new entry needs may fail: the record stays as it was,
// and the request goes unrecorded (the caller refuses it).
TEST(LocalRequests, AFailureLeavesTheRecordAsItWas) {
  const char* const kLongSource = "a-source-too-long-to-be-kept-inline";
  const char* const kLongReplyTo = "a-reply-address-as-long-as-the-source";
  for (const char* id : {"id-2", "id-1"}) {
    SCOPED_TRACE(id);
    Record r;
    ASSERT_EQ(r.Add("id-1", "local", nullptr, 100), 0);
    tavrin_v2_status_t rc = TAVRIN_V2_STATUS_NOMEM;
    uint64_t nth = 0;
    while (rc == TAVRIN_V2_STATUS_NOMEM && nth < 20) {
      tavrin_v2_alloc_fail_nth(++nth);
      rc = r.Add(id, kLongSource, kLongReplyTo, 100);
      tavrin_v2_alloc_fail_nth(0);
      if (rc != TAVRIN_V2_STATUS_NOMEM) break;
      EXPECT_EQ(r.Entries(), 1u) << nth;
      EXPECT_FALSE(r.Collides(id, kLongSource, nullptr)) << nth;
      EXPECT_TRUE(r.Collides("id-1", "local", nullptr)) << nth;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_GT(nth, 1u);
    EXPECT_EQ(r.Entries(), 2u);
    EXPECT_TRUE(r.Collides(id, kLongSource, nullptr));
  }
  Record r;
  g_clock_fails = true;
  EXPECT_EQ(r.Add("id-3", "local", nullptr, 100), TAVRIN_V2_STATUS_IO);
  EXPECT_EQ(r.Entries(), 0u);
}

}  // namespace
