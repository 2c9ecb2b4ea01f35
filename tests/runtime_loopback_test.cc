// Two runtimes in one process, meeting only over loopback TCP and driven
// through the C interface and their real pipes: requests from A's host are
// routed to B, delivered to B's host, answered there and carried back to A's
// response pipe. Covers both connection modes, large envelopes, a request
// relayed back, failover across endpoints, slow and late replies, expiry in
// A's remote queue, a snapshot that lands between two attempts, stopping one
// runtime while the other depends on it, and a two-way load under snapshot
// churn that must account for every accepted envelope exactly once.
#include "loopback_harness.h"

namespace {

using namespace tavrin_loopback;
namespace transport = tavrin::v2::transport;
using tavrin_test::free_port;
using tavrin_test::kDeadlineMs;


// Request and response in every pairing of connection modes ------------------

struct ModeCase {
  uint32_t a_mode, b_mode;
  bool answer_via_pipe;
  uint64_t connections_for_three;  // opened by A for three exchanges
};

class ConnectionModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ConnectionModes, RequestsReachBsHostAndItsAnswersReachAsResponsePipe) {
  const ModeCase& c = GetParam();
  AnswerPlan plan;
  plan.via_pipe = c.answer_via_pipe;
  Pair p(c.a_mode, c.b_mode, plan);
  ASSERT_TRUE(p.Ready());
  ASSERT_EQ(p.a.Apply({{"svc", kSingleOwner, {{p.b_port}}}}), 0);
  ASSERT_EQ(p.a.Start(), 0);

  // One through A's request pipe, two submitted directly.
  ASSERT_TRUE(p.a.WriteRequest(request("r1", "svc")));
  ASSERT_EQ(p.a.Submit(request("r2", "svc")), 0);
  ASSERT_EQ(p.a.Submit(request("r3", "svc")), 0);

  for (const char* id : {"r1", "r2", "r3"}) {
    SCOPED_TRACE(id);
    std::optional<transport::Envelope> got = p.a.host().Response(id);
    ASSERT_TRUE(got.has_value()) << "no response on A's response pipe";
    EXPECT_EQ(got->kind(), transport::MESSAGE_KIND_RESPONSE);
    EXPECT_EQ(got->message_id(), std::string("re-") + id);
    EXPECT_EQ(got->source(), "host-b");
    EXPECT_EQ(got->target(), "host-a");
    EXPECT_EQ(got->payload(), std::string("answered by b: payload of ") + id);

    // B's host got the request as A's host wrote it.
    std::optional<transport::Envelope> delivered = p.b.host().Delivery(id);
    ASSERT_TRUE(delivered.has_value());
    transport::Envelope sent;
    ASSERT_TRUE(sent.ParseFromString(request(id, "svc")));
    EXPECT_EQ(delivered->SerializeAsString(), sent.SerializeAsString());
  }

  EXPECT_EQ(p.a.Counter(kCounterRemoteResponsesForwarded), 3u);
  EXPECT_EQ(p.a.Counter(kCounterDeadlettersEmitted), 0u);
  EXPECT_EQ(p.a.Stats().transport_connections_opened, c.connections_for_three);
  // The answers completed B's waiting exchanges; none went to B's own host.
  EXPECT_EQ(p.b.Counter(kCounterLateRemoteRepliesDropped), 0u);
  EXPECT_EQ(p.b.Counter(kCounterDeadlettersEmitted), 0u);

  ASSERT_EQ(p.a.Stop(), 0);
  ASSERT_EQ(p.b.Stop(), 0);
  p.a.host().Join();
  p.b.host().Join();
  HostSide::Tally a = p.a.host().Counts();
  EXPECT_EQ(a.responses, 3u);
  EXPECT_EQ(a.deadletters + a.deliveries + a.undecodable, 0u);
  HostSide::Tally b = p.b.host().Counts();
  EXPECT_EQ(b.deliveries, 3u);
  EXPECT_EQ(b.responses + b.deadletters + b.undecodable, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, ConnectionModes,
    ::testing::Values(
        // One connection per exchange.
        ModeCase{0, 0, false, 3}, ModeCase{0, 1, true, 3},
        // Pooled against a peer without persistence: the hello is refused,
        // so every exchange costs that connection and a one-exchange one.
        ModeCase{1, 0, true, 6},
        // Pooled on both sides: the first connection carries all three.
        ModeCase{1, 1, false, 1}),
    [](const ::testing::TestParamInfo<ModeCase>& info) {
      std::string name = "A";
      name += std::to_string(info.param.a_mode);
      name += "B";
      name += std::to_string(info.param.b_mode);
      name += info.param.answer_via_pipe ? "AnswerThroughPipe" : "AnswerSubmitted";
      return name;
    });

class LargeEnvelopes : public ::testing::TestWithParam<uint32_t> {};

// Envelopes far larger than a pipe's buffer, a host frame recycled buffer
// and one read of the TCP session, in both directions: requests written
// into A's request pipe, responses written into B's.
TEST_P(LargeEnvelopes, CrossIntactBothWays) {
  AnswerPlan plan;
  plan.via_pipe = true;
  Pair p(GetParam(), GetParam(), plan);
  ASSERT_TRUE(p.Ready());
  ASSERT_EQ(p.a.Apply({{"svc", kSingleOwner, {{p.b_port}}}}), 0);
  ASSERT_EQ(p.a.Start(), 0);
  const size_t sizes[] = {70 * 1024, 300 * 1024, 900 * 1024, 5000};
  std::vector<std::string> payloads;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string payload(sizes[i], '\0');
    for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>((k * 131 + i * 7) & 0xff);
    payloads.push_back(payload);
    ASSERT_TRUE(p.a.WriteRequest(request("big" + std::to_string(i), "svc", 5000, "host-a", &payloads.back())));
  }
  for (size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    std::optional<transport::Envelope> got = p.a.host().Response("big" + std::to_string(i));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->payload() == "answered by b: " + payloads[i]) << "payload damaged on the way";
  }
  EXPECT_EQ(p.a.Counter(kCounterDeadlettersEmitted), 0u);
  EXPECT_EQ(p.b.Counter(kCounterDeadlettersEmitted), 0u);
}

INSTANTIATE_TEST_SUITE_P(Loopback, LargeEnvelopes, ::testing::Values(0u, 1u),
                         connection_mode_name);

TEST(Loopback, BsDeadletterForARequestComesBackForwardedNotToBsHost) {
  Pair p(0, 0);
  ASSERT_TRUE(p.Ready());
  // A sends "elsewhere" to B, which has no route for it.
  ASSERT_EQ(p.a.Apply({{"elsewhere", kSingleOwner, {{p.b_port}}}}), 0);
  ASSERT_EQ(p.a.Start(), 0);
  ASSERT_EQ(p.a.Submit(request("lost", "elsewhere")), 0);

  auto got = p.a.host().Deadletter("lost");
  ASSERT_TRUE(got.has_value());
  const transport::Deadletter& d = got->first;
  EXPECT_EQ(d.reason(), transport::DEADLETTER_REASON_ROUTE_MISS);
  EXPECT_EQ(d.detail(), "target not present in active snapshot");
  EXPECT_EQ(d.endpoint_attempt_count(), 1u);
  EXPECT_EQ(d.active_generation(), p.b.generation());  // B's, as B made it
  EXPECT_EQ(p.a.Counter(kCounterRemoteDeadlettersForwarded), 1u);
  EXPECT_EQ(p.b.Counter(kCounterRouteMisses), 1u);

  ASSERT_EQ(p.b.Stop(), 0);
  p.b.host().Join();
  HostSide::Tally b = p.b.host().Counts();
  EXPECT_EQ(b.responses + b.deadletters + b.deliveries, 0u);
}

// A's request goes to B, B routes it back to A, and A's own host answers
// it: each hop's reply completes the exchange that waits for it and travels
// back over the connection the request came on, and only the host that
// asked sees the response.
TEST(Loopback, RequestRelayedByBBackToAIsAnsweredAlongTheWayItCame) {
  Pair p(0, 0);
  ASSERT_TRUE(p.Ready());
  AnswerPlan a_plan;
  a_plan.name = "a";
  p.a.Answering(a_plan);
  // Round robin sends the first resolution (A's host) to B and the second
  // (the request coming back from B) to A's own host.
  uint16_t a_port = 0;
  bool started = false;
  for (int attempt = 0; attempt < 20 && !started; ++attempt) {
    a_port = free_port();
    started = p.a.Apply({{"relay", kRoundRobin, {{p.b_port}, {a_port, TAVRIN_V2_ENDPOINT_FLAG_LOCAL}}}}) == 0 &&
              p.a.Start() == 0;
  }
  ASSERT_TRUE(started);
  ASSERT_EQ(p.b.Apply({{"svc", kSingleOwner, {{p.b_port, TAVRIN_V2_ENDPOINT_FLAG_LOCAL}}},
                       {"relay", kSingleOwner, {{a_port}}}}),
            0);
  ASSERT_EQ(p.a.Submit(request("r", "relay")), 0);

  std::optional<transport::Envelope> delivered = p.a.host().Delivery("r");
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(delivered->source(), "host-a");
  std::optional<transport::Envelope> got = p.a.host().Response("r");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload(), "answered by a: payload of r");
  EXPECT_EQ(p.a.Counter(kCounterRemoteResponsesForwarded), 1u);
  EXPECT_EQ(p.b.Counter(kCounterRemoteResponsesForwarded), 1u);

  ASSERT_EQ(p.a.Stop(), 0);
  ASSERT_EQ(p.b.Stop(), 0);
  p.a.host().Join();
  p.b.host().Join();
  HostSide::Tally a = p.a.host().Counts();
  EXPECT_EQ(a.responses, 1u);
  EXPECT_EQ(a.deliveries, 1u);
  EXPECT_EQ(a.deadletters, 0u);
  HostSide::Tally b = p.b.host().Counts();
  EXPECT_EQ(b.responses + b.deadletters + b.deliveries, 0u);
}

// Failover -----------------------------------------------------------------

class FailoverModes : public ::testing::TestWithParam<uint32_t> {};

TEST_P(FailoverModes, ClosedFirstEndpointIsSkippedAndTheLiveOneAnswers) {
  Pair p(GetParam(), 0);
  ASSERT_TRUE(p.Ready());
  // Round robin starts at the first endpoint, where nothing listens.
  const tavrin_test::RefusingPort closed;
  ASSERT_EQ(p.a.Apply({{"svc", kRoundRobin, {{closed.port()}, {p.b_port}}}}), 0);
  ASSERT_EQ(p.a.Start(), 0);
  ASSERT_EQ(p.a.Submit(request("f1", "svc")), 0);

  std::optional<transport::Envelope> got = p.a.host().Response("f1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload(), "answered by b: payload of f1");
  EXPECT_EQ(p.a.Counter(kCounterRemoteFailoverAttempts), 1u);
  EXPECT_EQ(p.a.Counter(kCounterRemoteFailoverRecoveries), 1u);
  EXPECT_EQ(p.a.Counter(kCounterRemoteFailoverExhausted), 0u);
  EXPECT_EQ(p.a.Counter(kCounterRemoteResponsesForwarded), 1u);
  EXPECT_EQ(p.a.Counter(kCounterRemoteTransportFailures), 0u);
  EXPECT_EQ(p.a.Counter(kCounterDeadlettersEmitted), 0u);
  EXPECT_EQ(p.a.Stats().transport_connect_failures, 1u);

  std::vector<tavrin_v2_monitor_event_t> forwarded = p.a.Events(kEventRemoteResponseForwarded);
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].value, 0u);
  EXPECT_EQ(forwarded[0].a, 0u);
  EXPECT_EQ(forwarded[0].b, 2u);  // two endpoints tried
  EXPECT_TRUE(p.a.Events(kEventRemoteTransportFailed).empty());
  EXPECT_EQ(p.b.Received(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Loopback, FailoverModes, ::testing::Values(0u, 1u),
                         connection_mode_name);

TEST(Loopback, EveryEndpointClosedEndsInOneDeadletterCountingTheTried) {
  struct Case {
    const char* name;
    int32_t strategy;
    size_t endpoints;
    const char* detail;
  };
  const Case cases[] = {
      {"round robin", kRoundRobin, 3, "no eligible endpoint for route strategy"},
      {"single owner", kSingleOwner, 1, "single-owner endpoint is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node a;
    ASSERT_TRUE(a.Ready());
    AnswerPlan silent;
    silent.answer = false;
    a.Serve(silent);
    std::vector<tavrin_test::RefusingPort> refusing(c.endpoints);
    std::vector<EndpointSpec> closed;
    for (const tavrin_test::RefusingPort& port : refusing) closed.push_back({port.port()});
    ASSERT_EQ(a.Apply({{"svc", c.strategy, closed}}), 0);
    ASSERT_EQ(a.Start(), 0);
    ASSERT_EQ(a.Submit(request("x", "svc")), 0);

    auto got = a.host().Deadletter("x");
    ASSERT_TRUE(got.has_value());
    const transport::Deadletter& d = got->first;
    EXPECT_EQ(d.reason(), transport::DEADLETTER_REASON_REMOTE_TRANSPORT_FAILED);
    EXPECT_EQ(d.detail(), c.detail);
    EXPECT_EQ(d.endpoint_attempt_count(), c.endpoints);
    EXPECT_EQ(d.active_generation(), a.generation());
    expect_failure(got->second, kConnectRefused);

    EXPECT_EQ(a.Counter(kCounterRemoteFailoverAttempts), c.endpoints - 1);
    EXPECT_EQ(a.Counter(kCounterRemoteFailoverExhausted), 1u);
    EXPECT_EQ(a.Counter(kCounterRemoteFailoverRecoveries), 0u);
    EXPECT_EQ(a.Counter(kCounterRemoteTransportFailures), 1u);
    EXPECT_EQ(a.Stats().transport_connect_failures, c.endpoints);
    std::vector<tavrin_v2_monitor_event_t> failed = a.Events(kEventRemoteTransportFailed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].value, 0u);
    EXPECT_EQ(failed[0].b, c.endpoints);
  }
}


TEST(Loopback, SnapshotAppliedBetweenAttemptsEndsTheFailover) {
  for (const bool apply_meanwhile : {true, false}) {
    SCOPED_TRACE(apply_meanwhile ? "new snapshot between attempts" : "same snapshot throughout");
    Pair p(1, 0);
    ASSERT_TRUE(p.Ready());
    std::vector<RouteSpec> routes;
    std::atomic<tavrin_v2_status_t> applied{-100};
    ScriptedEndpoint scripted([&] {
      if (apply_meanwhile) applied.store(p.a.Apply(routes));
    });
    ASSERT_NE(scripted.port(), 0);
    // The scripted endpoint comes first in round robin, B second.
    routes = {{"svc", kRoundRobin, {{scripted.port()}, {p.b_port}}}};
    ASSERT_EQ(p.a.Apply(routes), 0);
    const uint64_t routed_generation = p.a.generation();
    ASSERT_EQ(p.a.Start(), 0);
    ASSERT_EQ(p.a.Submit(request("g", "svc")), 0);

    if (!apply_meanwhile) {
      // Nothing changed: the failover goes on to B.
      EXPECT_TRUE(p.a.host().Response("g").has_value());
      EXPECT_EQ(p.a.Counter(kCounterRemoteFailoverRecoveries), 1u);
      EXPECT_EQ(p.b.Received(), 1u);
      continue;
    }
    auto got = p.a.host().Deadletter("g");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(applied.load(), 0);
    const transport::Deadletter& d = got->first;
    EXPECT_EQ(d.reason(), transport::DEADLETTER_REASON_REMOTE_TRANSPORT_FAILED);
    EXPECT_EQ(d.detail(), "route generation changed before failover attempt");
    EXPECT_EQ(d.endpoint_attempt_count(), 1u);
    EXPECT_EQ(d.active_generation(), routed_generation);
    EXPECT_EQ(d.resolved_port(), scripted.port());
    expect_failure(got->second,
                   {TAVRIN_V2_FAILURE_DOMAIN_PROTOCOL, TAVRIN_V2_FAILURE_PHASE_HANDSHAKE,
                    TAVRIN_V2_FAILURE_CODE_CAPABILITY_NEGOTIATION_FAILED, TAVRIN_V2_FAILURE_CERTAINTY_NOT_DELIVERED,
                    TAVRIN_V2_FAILURE_SCOPE_ENDPOINT});
    EXPECT_EQ(scripted.connections(), 1);
    EXPECT_EQ(p.a.Counter(kCounterRemoteFailoverAttempts), 0u);
    EXPECT_EQ(p.a.Counter(kCounterRemoteFailoverExhausted), 1u);
    EXPECT_EQ(p.b.Received(), 0u);
  }
}

// The first endpoint takes the connection and then stays silent until the
// job's time is up. A pooled client was still negotiating persistence, so
// its request never left: it fails over, finds no time left and expires. A
// one-exchange client had sent its request: a reply timeout, no failover.
TEST(Loopback, SilentFirstEndpointUsesUpTheWholeBudget) {
  struct Case {
    uint32_t mode;
    transport::DeadletterReason reason;
    const char* detail;
    uint64_t failover_attempts;
  };
  const Case cases[] = {
      {1, transport::DEADLETTER_REASON_EXPIRED_BEFORE_DELIVERY,
       "remote delivery budget expired before transport attempt", 1},
      {0, transport::DEADLETTER_REASON_REMOTE_REPLY_TIMEOUT, "tcp reply timed out", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Pair p(c.mode, 0);
    ASSERT_TRUE(p.Ready());
    ScriptedEndpoint silent(nullptr, true);
    ASSERT_NE(silent.port(), 0);
    ASSERT_EQ(p.a.Apply({{"svc", kRoundRobin, {{silent.port()}, {p.b_port}}}}), 0);
    ASSERT_EQ(p.a.Start(), 0);
    ASSERT_EQ(p.a.Submit(request("quiet", "svc", 300)), 0);

    auto got = p.a.host().Deadletter("quiet");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first.reason(), c.reason);
    EXPECT_EQ(got->first.detail(), c.detail);
    EXPECT_EQ(got->first.endpoint_attempt_count(), 1u);
    EXPECT_EQ(p.a.Counter(kCounterRemoteFailoverAttempts), c.failover_attempts);
    EXPECT_EQ(p.a.Counter(kCounterRemoteFailoverExhausted), c.failover_attempts);
    EXPECT_EQ(p.a.Counter(kCounterRemoteFailoverRecoveries), 0u);
    // The kernel completes the connect before the endpoint's thread accepts.
    EXPECT_TRUE(eventually([&] { return silent.connections() == 1; }));
    EXPECT_EQ(p.b.Received(), 0u);
  }
}

// Time ---------------------------------------------------------------------

class SlowReply : public ::testing::TestWithParam<uint32_t> {};

// B's host answers 1.5 s after it got the request, well inside the request's
// 5 s: a response, not a timeout, even though the reply starts arriving
// later than one socket wait. Meanwhile a request with a 100 ms timeout
// waits behind it in A's remote queue and expires there.
TEST_P(SlowReply, ArrivesAsAResponseWhileARequestQueuedBehindItExpires) {
  AnswerPlan plan;
  plan.delay_ms = 1500;
  Pair p(GetParam(), GetParam(), plan);
  ASSERT_TRUE(p.Ready());
  ASSERT_EQ(p.a.Apply({{"svc", kSingleOwner, {{p.b_port}}}}), 0);
  ASSERT_EQ(p.a.Start(), 0);
  ASSERT_EQ(p.a.Submit(request("slow", "svc", 5000)), 0);
  ASSERT_TRUE(p.b.AwaitReceived(1));
  ASSERT_EQ(p.a.Submit(request("hasty", "svc", 100)), 0);

  std::optional<transport::Envelope> got = p.a.host().Response("slow");
  ASSERT_TRUE(got.has_value()) << "the slow reply did not arrive as a response";
  EXPECT_EQ(got->payload(), "answered by b: payload of slow");

  auto expired = p.a.host().Deadletter("hasty");
  ASSERT_TRUE(expired.has_value());
  const transport::Deadletter& d = expired->first;
  EXPECT_EQ(d.reason(), transport::DEADLETTER_REASON_EXPIRED_BEFORE_DELIVERY);
  EXPECT_EQ(static_cast<int>(d.reason()), 13);
  EXPECT_EQ(d.detail(), "remote delivery budget expired before transport attempt");
  EXPECT_EQ(d.endpoint_attempt_count(), 0u);
  EXPECT_EQ(d.resolved_port(), p.b_port);

  EXPECT_EQ(p.a.Counter(kCounterRemoteReplyTimeouts), 0u);
  EXPECT_EQ(p.a.Counter(kCounterRemoteResponsesForwarded), 1u);
  EXPECT_EQ(p.b.Counter(kCounterRemoteReplyTimeouts), 0u);
  EXPECT_EQ(p.b.Counter(kCounterLateRemoteRepliesDropped), 0u);
  ASSERT_EQ(p.a.Stop(), 0);
  EXPECT_EQ(p.b.Received(), 1u);  // the expired one never left A
}

INSTANTIATE_TEST_SUITE_P(Loopback, SlowReply, ::testing::Values(0u, 1u),
                         connection_mode_name);


// B's host answers only after B's exchange has expired. A reports a reply
// timeout; B remembers the id, refuses it while it does, and counts the late
// answer as late instead of handing it to its own host; after that the id
// is free again.
TEST(Loopback, AnswerAfterBsExchangeExpiredIsATimeoutOnAAndLateOnB) {
  AnswerPlan plan;
  plan.until_released = true;
  Pair p(0, 0, plan);
  ASSERT_TRUE(p.Ready());
  ASSERT_EQ(p.a.Apply({{"svc", kSingleOwner, {{p.b_port}}}}), 0);
  ASSERT_EQ(p.a.Start(), 0);
  ASSERT_EQ(p.a.Submit(request("late", "svc", 300)), 0);

  auto timed_out = p.a.host().Deadletter("late");
  ASSERT_TRUE(timed_out.has_value());
  EXPECT_EQ(timed_out->first.reason(), transport::DEADLETTER_REASON_REMOTE_REPLY_TIMEOUT);
  EXPECT_EQ(timed_out->first.detail(), "tcp reply timed out");
  EXPECT_EQ(timed_out->first.endpoint_attempt_count(), 1u);
  expect_failure(timed_out->second,
                 {TAVRIN_V2_FAILURE_DOMAIN_CONNECTIVITY, TAVRIN_V2_FAILURE_PHASE_READ,
                  TAVRIN_V2_FAILURE_CODE_RESPONSE_TIMEOUT, TAVRIN_V2_FAILURE_CERTAINTY_AMBIGUOUS,
                  TAVRIN_V2_FAILURE_SCOPE_CONNECTION});
  EXPECT_EQ(p.a.Counter(kCounterRemoteReplyTimeouts), 1u);
  std::vector<tavrin_v2_monitor_event_t> timeouts = p.a.Events(9);
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(timeouts[0].b, 1u);
  ASSERT_TRUE(eventually([&] { return p.b.Counter(kCounterRemoteReplyTimeouts) == 1; }));

  // The same id again while B still remembers it.
  ASSERT_EQ(p.a.Submit(request("late", "svc", 2000)), 0);
  auto refused = p.a.host().Deadletter("late", kDeadlineMs, 1);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->first.reason(), transport::DEADLETTER_REASON_DELIVERY_FAILED);
  EXPECT_EQ(refused->first.detail(), "duplicate pending remote message_id");
  expect_failure(refused->second,
                 {TAVRIN_V2_FAILURE_DOMAIN_PROTOCOL, TAVRIN_V2_FAILURE_PHASE_READ,
                  TAVRIN_V2_FAILURE_CODE_RESPONSE_MISSING, TAVRIN_V2_FAILURE_CERTAINTY_AMBIGUOUS,
                  TAVRIN_V2_FAILURE_SCOPE_CONNECTION});
  // B's engine holds the first one whether or not its host has read it yet.
  ASSERT_TRUE(p.b.AwaitReceived(1));
  EXPECT_EQ(p.b.Received(), 1u);

  // B's host answers the first one now: late on B, nothing on either host.
  p.b.Release();
  ASSERT_TRUE(eventually([&] { return p.b.Events(10).size() == 1; }));
  EXPECT_EQ(p.b.Counter(kCounterLateRemoteRepliesDropped), 1u);

  // The late answer used up B's memory of the id: it is accepted again.
  ASSERT_EQ(p.a.Submit(request("late", "svc", 5000)), 0);
  std::optional<transport::Envelope> answered = p.a.host().Response("late");
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->payload(), "answered by b: payload of late");

  ASSERT_EQ(p.a.Stop(), 0);
  ASSERT_EQ(p.b.Stop(), 0);
  p.a.host().Join();
  p.b.host().Join();
  HostSide::Tally a = p.a.host().Counts();
  EXPECT_EQ(a.responses, 1u);
  EXPECT_EQ(a.deadletters, 2u);
  HostSide::Tally b = p.b.host().Counts();
  EXPECT_EQ(b.deliveries, 2u);
  EXPECT_EQ(b.responses + b.deadletters, 0u);
}

// Stop ---------------------------------------------------------------------

TEST(Loopback, StoppingBWhileAsRequestWaitsOnBsHostAnswersA) {
  AnswerPlan plan;
  plan.answer = false;
  Pair p(0, 0, plan);
  ASSERT_TRUE(p.Ready());
  ASSERT_EQ(p.a.Apply({{"svc", kSingleOwner, {{p.b_port}}}}), 0);
  ASSERT_EQ(p.a.Start(), 0);
  ASSERT_EQ(p.a.Submit(request("held", "svc", 8000)), 0);
  ASSERT_TRUE(p.b.AwaitReceived(1));
  ASSERT_EQ(p.b.Stop(), 0);

  // B's stop ended the exchange without a reply; A learns it at once
  // rather than at the request's deadline.
  auto got = p.a.host().Deadletter("held", 5000);
  ASSERT_TRUE(got.has_value());
  const transport::Deadletter& d = got->first;
  EXPECT_EQ(d.reason(), transport::DEADLETTER_REASON_RUNTIME_STOPPED);
  EXPECT_EQ(d.detail(), "runtime stopped");
  EXPECT_EQ(d.endpoint_attempt_count(), 1u);
  expect_failure(got->second,
                 {TAVRIN_V2_FAILURE_DOMAIN_PROTOCOL, TAVRIN_V2_FAILURE_PHASE_READ,
                  TAVRIN_V2_FAILURE_CODE_RESPONSE_MISSING, TAVRIN_V2_FAILURE_CERTAINTY_AMBIGUOUS,
                  TAVRIN_V2_FAILURE_SCOPE_CONNECTION});

  // With B gone, the next request meets a closed endpoint.
  ASSERT_EQ(p.a.Submit(request("after", "svc")), 0);
  auto refused = p.a.host().Deadletter("after");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->first.reason(), transport::DEADLETTER_REASON_REMOTE_TRANSPORT_FAILED);
  expect_failure(refused->second, kConnectRefused);
}

// Load ---------------------------------------------------------------------


class MixedLoad : public ::testing::TestWithParam<uint32_t> {};

// Both hosts send at once. A's host threads submit requests for B, for
// itself and for no one; B's host threads submit requests for A; each host
// answers what the other sent; meanwhile snapshots of rising generations
// (same routes) land on both runtimes, directly and through A's control
// pipe. Every envelope a runtime accepted comes back to its host exactly
// once: a response, a local delivery or a deadletter.
TEST_P(MixedLoad, EveryAcceptedEnvelopeIsAccountedForOnce) {
  TAVRIN_SKIP_ON_WINDOWS("passes alone (~20 s under wine), but beside other tests wine is so slow that hundreds "
                         "of B's requests pass their 5 s reply timeout and come back as deadletters");
  const uint32_t mode = GetParam();
  AnswerPlan b_plan;
  b_plan.from = "host-a";
  // Rings larger than everything sent, so no envelope is refused for room.
  Pair p(mode, mode, b_plan, 4096, 4096);
  ASSERT_TRUE(p.Ready());
  AnswerPlan a_plan;
  a_plan.from = "host-b";
  a_plan.name = "a";
  a_plan.via_pipe = true;
  // A owns "here" (its own host) and "from-b" (what B sends) on one
  // listener of its own.
  std::vector<RouteSpec> a_routes, b_routes;
  ASSERT_TRUE(start_both_ways(p, &a_routes, &b_routes));
  p.a.Answering(a_plan);

  std::vector<std::unique_ptr<Submitter>> on_a, on_b;
  for (int t = 0; t < 3; ++t) {
    on_a.push_back(std::make_unique<Submitter>(p.a, "a" + std::to_string(t),
                                               std::vector<std::string>{"svc", "here", "nowhere"}, 500, "host-a"));
  }
  for (int t = 0; t < 2; ++t) {
    on_b.push_back(
        std::make_unique<Submitter>(p.b, "b" + std::to_string(t), std::vector<std::string>{"from-b"}, 300, "host-b"));
  }
  std::atomic<bool> submitting{true};
  std::thread churn([&] {
    for (int i = 0; submitting.load(); ++i) {
      if (i % 2 == 0) {
        // Written ahead of the next direct one, it may arrive stale; the
        // runtime then refuses it, which is fine here.
        EXPECT_TRUE(p.a.WriteControl(control_envelope(p.a.TakeGeneration(), a_routes)));
        EXPECT_EQ(p.a.Apply(a_routes), 0);  // skips past the piped one: never stale
      } else {
        EXPECT_EQ(p.a.Apply(a_routes), 0);
      }
      EXPECT_EQ(p.b.Apply(b_routes), 0);
      std::this_thread::yield();
    }
  });
  // A monitoring host reads both runtimes' views all the while.
  std::thread observer([&] {
    uint64_t last_generation = 0;
    while (submitting.load()) {
      for (Node* n : {&p.a, &p.b}) {
        tavrin_v2_monitor_snapshot_t monitor = {};
        EXPECT_EQ(tavrin_v2_runtime_get_monitor_snapshot(n->rt(), &monitor), 0);
        if (n == &p.a) {
          EXPECT_GE(monitor.stats.generation, last_generation);
          last_generation = monitor.stats.generation;
        }
        tavrin_v2_runtime_free_monitor_snapshot(&monitor);
        tavrin_v2_route_catalog_t catalog = {};
        EXPECT_EQ(tavrin_v2_runtime_get_route_catalog(n->rt(), &catalog), 0);
        tavrin_v2_runtime_free_route_catalog(&catalog);
        tavrin_v2_event_log_snapshot_t events = {};
        EXPECT_EQ(tavrin_v2_runtime_get_event_log_snapshot(n->rt(), 0, 0, &events), 0);
        tavrin_v2_runtime_free_event_log_snapshot(&events);
      }
      std::this_thread::yield();
    }
  });
  for (auto& s : on_a) s->Join();
  for (auto& s : on_b) s->Join();
  submitting.store(false);
  churn.join();
  observer.join();

  std::vector<std::string> a_ids, b_ids;
  std::map<std::string, size_t> a_accepted;
  for (auto& s : on_a) {
    for (auto& [target, ids] : s->accepted) {
      a_accepted[target] += ids.size();
      a_ids.insert(a_ids.end(), ids.begin(), ids.end());
    }
  }
  for (auto& s : on_b) {
    for (auto& [target, ids] : s->accepted) b_ids.insert(b_ids.end(), ids.begin(), ids.end());
  }
  ASSERT_FALSE(a_ids.empty());
  ASSERT_FALSE(b_ids.empty());
  // A's host also gets B's requests, B's host A's requests for it.
  const size_t a_want = a_ids.size() + b_ids.size();
  const size_t b_want = b_ids.size() + a_accepted["svc"];
  EXPECT_TRUE(p.a.host().AwaitTotal(a_want, 60000))
      << p.a.host().Counts().by_id.size() << " of " << a_want << "; A: " << p.a.Pipeline() << "; B: " << p.b.Pipeline();
  EXPECT_TRUE(p.b.host().AwaitTotal(b_want, 60000))
      << p.b.host().Counts().by_id.size() << " of " << b_want << "; A: " << p.a.Pipeline() << "; B: " << p.b.Pipeline();
  ASSERT_EQ(p.a.Stop(), 0);
  ASSERT_EQ(p.b.Stop(), 0);
  p.a.host().Join();
  p.b.host().Join();

  HostSide::Tally a = p.a.host().Counts();
  EXPECT_EQ(a.undecodable, 0u);
  EXPECT_EQ(a.responses + a.deadletters + a.deliveries, a_want);
  expect_each_once(a, a_ids);
  expect_each_once(a, b_ids);  // as deliveries
  // Nothing may fail but the unroutable ones.
  EXPECT_EQ(a.responses, a_accepted["svc"]);
  EXPECT_EQ(a.deliveries, a_accepted["here"] + b_ids.size());
  EXPECT_EQ(a.deadletters, a_accepted["nowhere"]);
  EXPECT_EQ(a.deadletter_reasons[transport::DEADLETTER_REASON_ROUTE_MISS], a_accepted["nowhere"]);

  HostSide::Tally b = p.b.host().Counts();
  EXPECT_EQ(b.undecodable, 0u);
  EXPECT_EQ(b.responses, b_ids.size());
  EXPECT_EQ(b.deliveries, a_accepted["svc"]);
  EXPECT_EQ(b.deadletters, 0u) << "the first: " << b.first_deadletter;
  expect_each_once(b, b_ids);
  for (Node* n : {&p.a, &p.b}) {
    EXPECT_EQ(n->Counter(kCounterLateRemoteRepliesDropped), 0u);
    EXPECT_EQ(n->Counter(kCounterRemoteReplyTimeouts), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, MixedLoad, ::testing::Values(0u, 1u),
                         connection_mode_name);

class StopUnderLoad : public ::testing::TestWithParam<uint32_t> {};

// B stops while A's host threads keep sending to it: whatever B had taken
// and whatever A still had queued, each of A's requests ends exactly once,
// as B's response or as a deadletter that says why.
TEST_P(StopUnderLoad, EveryRequestOfAEndsOnceWhenBStopsMidway) {
  Pair p(GetParam(), GetParam(), {}, 1024, 1024);
  ASSERT_TRUE(p.Ready());
  ASSERT_EQ(p.a.Apply({{"svc", kSingleOwner, {{p.b_port}}}}), 0);
  ASSERT_EQ(p.a.Start(), 0);
  std::vector<std::unique_ptr<Submitter>> on_a;
  for (int t = 0; t < 2; ++t) {
    on_a.push_back(
        std::make_unique<Submitter>(p.a, "s" + std::to_string(t), std::vector<std::string>{"svc"}, 300, "host-a"));
  }
  EXPECT_TRUE(p.a.host().AwaitTotal(40, kDeadlineMs));
  ASSERT_EQ(p.b.Stop(), 0);
  for (auto& s : on_a) s->Join();

  std::vector<std::string> ids;
  for (auto& s : on_a) ids.insert(ids.end(), s->accepted["svc"].begin(), s->accepted["svc"].end());
  EXPECT_TRUE(p.a.host().AwaitTotal(ids.size(), 60000));
  ASSERT_EQ(p.a.Stop(), 0);
  p.a.host().Join();
  HostSide::Tally a = p.a.host().Counts();
  EXPECT_EQ(a.undecodable, 0u);
  EXPECT_EQ(a.responses + a.deadletters, ids.size());
  expect_each_once(a, ids);
  EXPECT_GE(a.responses, 40u);
  EXPECT_GT(a.deadletters, 0u);  // the later ones met a closed endpoint
  EXPECT_EQ(a.deadletter_reasons.count(transport::DEADLETTER_REASON_UNSPECIFIED), 0u);
}

// A stops while both hosts are sending. B keeps running, so each of B's
// requests still ends exactly once at B's host; A may drop frames it had not
// yet handed to its host when its lanes closed, but never delivers one twice
// or one it never accepted.
TEST_P(StopUnderLoad, ARuntimeStoppingMidwayNeitherDuplicatesNorLosesThePeersEnvelopes) {
  const uint32_t mode = GetParam();
  AnswerPlan b_plan;
  b_plan.from = "host-a";
  Pair p(mode, mode, b_plan, 4096, 4096);
  ASSERT_TRUE(p.Ready());
  AnswerPlan a_plan;
  a_plan.from = "host-b";
  a_plan.name = "a";
  p.a.Answering(a_plan);
  std::vector<RouteSpec> a_routes, b_routes;
  ASSERT_TRUE(start_both_ways(p, &a_routes, &b_routes));
  std::vector<std::unique_ptr<Submitter>> on_a, on_b;
  for (int t = 0; t < 2; ++t) {
    on_a.push_back(std::make_unique<Submitter>(p.a, "a" + std::to_string(t),
                                               std::vector<std::string>{"svc", "here", "nowhere"}, 300, "host-a"));
    on_b.push_back(
        std::make_unique<Submitter>(p.b, "b" + std::to_string(t), std::vector<std::string>{"from-b"}, 200, "host-b"));
  }
  EXPECT_TRUE(p.b.host().AwaitTotal(20, kDeadlineMs));
  ASSERT_EQ(p.a.Stop(), 0);
  for (auto& s : on_a) s->Join();
  for (auto& s : on_b) s->Join();

  std::vector<std::string> a_ids, b_ids;
  for (auto& s : on_a) {
    for (auto& [target, ids] : s->accepted) a_ids.insert(a_ids.end(), ids.begin(), ids.end());
  }
  for (auto& s : on_b) b_ids.insert(b_ids.end(), s->accepted["from-b"].begin(), s->accepted["from-b"].end());
  ASSERT_FALSE(b_ids.empty());
  EXPECT_TRUE(p.b.host().AwaitTotal(b_ids.size(), 60000));
  p.a.host().Join();  // A's pipes end with its stop
  ASSERT_EQ(p.b.Stop(), 0);
  p.b.host().Join();

  HostSide::Tally b = p.b.host().Counts();
  EXPECT_EQ(b.undecodable, 0u);
  expect_each_once(b, b_ids);
  EXPECT_EQ(b.responses + b.deadletters, b_ids.size());

  HostSide::Tally a = p.a.host().Counts();
  EXPECT_EQ(a.undecodable, 0u);
  std::unordered_map<std::string, int> known;
  for (const std::string& id : a_ids) known[id] = 0;
  for (const std::string& id : b_ids) {
    known[id] = 0;
    known["re-" + id] = 0;  // A's host's own answer, caught by the stop
  }
  for (const auto& [id, n] : a.by_id) {
    EXPECT_TRUE(known.count(id) != 0) << id << " was never sent";
    EXPECT_EQ(n, 1) << id;
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, StopUnderLoad, ::testing::Values(0u, 1u),
                         connection_mode_name);

}  // namespace
