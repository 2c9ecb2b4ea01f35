// The processor, the local worker, ring admission and the overload policy of
// the remote ring, driven through a runtime whose threads the test runs.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pipe_helpers.h"
#include "runtime_harness.h"
#include "tavrin/v2/transport.pb.h"
#include "tavrin_runtime_v2.h"
#include "v2/src/host/alloc.h"
#include "v2/src/host/frame.h"
#include "v2/src/runtime/pipeline.h"

namespace {

namespace transport = tavrin::v2::transport;
using tavrin_test::kDeadlineMs;
using tavrin_test::wait_readable;

constexpr uint16_t kRemotePort = 7001;

void* frame_of(const std::string& bytes) {
  void* frame = tavrin_v2_frame_alloc(bytes.size());
  if (frame != nullptr) memcpy(frame, bytes.data(), bytes.size());
  return frame;
}

std::string request(const std::string& target, const std::string& id, uint32_t hint = 0, bool one_way = false) {
  transport::Envelope e;
  e.set_message_id(id);
  if (!one_way) e.set_correlation_id(id);
  e.set_source("host");
  e.set_target(target);
  e.set_kind(transport::MESSAGE_KIND_REQUEST);
  e.set_one_way(one_way);
  e.set_delivery_hint(static_cast<transport::DeliveryHint>(hint));
  e.set_payload("payload of " + id);
  return e.SerializeAsString();
}

std::string response(const std::string& correlation_id) {
  transport::Envelope e;
  e.set_message_id("reply-to-" + correlation_id);
  e.set_correlation_id(correlation_id);
  e.set_source("svc");
  e.set_target("client");
  e.set_kind(transport::MESSAGE_KIND_RESPONSE);
  return e.SerializeAsString();
}

struct Endpoint {
  std::string host;
  uint16_t port;
  uint32_t flags;
};
struct Route {
  std::string target;
  std::vector<Endpoint> endpoints;
};

class Pipeline : public ::testing::Test {
 protected:
  // Creates the runtime whose queue capacity is the fourth option field, then exports the host
  // pipe ends into handles_. The delivered-request pipe exists only when its flag is set; with
  // flags 0, requests reach the response pipe instead. The lane writer threads start only after
  // export succeeds, and TearDown hands them to destroy_runtime. A failed ASSERT returns from Make
  // alone, so every test calls it first and TearDown copes with rt_ still null.
  void Make(int32_t capacity, uint32_t handle_flags = TAVRIN_V2_HOST_HANDLES_FLAG_DELIVERED_REQUEST_PIPE) {
    tavrin_v2_runtime_create_options_t options = {nullptr, nullptr, 0, capacity};
    rt_ = tavrin_v2_runtime_create(&options);
    ASSERT_NE(rt_, nullptr);
    handles_.struct_size = sizeof(handles_);
    handles_.flags = handle_flags;
    ASSERT_EQ(tavrin_v2_transport_export_host_handles(&rt_->transport, &handles_), 0);
    writers_ = tavrin_test::start_lane_writers(rt_);
  }

  // Workers are stopped and joined before the runtime is destroyed, so no worker thread touches
  // freed state. A test that never reached Make leaves rt_ null and skips all of this.
  void TearDown() override {
    if (rt_ == nullptr) return;
    StopWorkers();
    tavrin_test::destroy_runtime(rt_, &writers_, handles_);
  }

  // The worker's return code is checked on its own thread. The processor main returns once
  // stopping is set; as the stop test shows, it first drains what the ingress ring holds.
  void RunProcessor() {
    processor_ = std::thread([this] { EXPECT_EQ(tavrin_v2_runtime_processor_main(rt_), 0); });
  }
  void RunLocal() {
    local_ = std::thread([this] { EXPECT_EQ(tavrin_v2_runtime_local_main(rt_), 0); });
  }
  // Sets stopping, wakes both workers and waits for them to end.
  void StopWorkers() {
    // The flag is stored before the wakes, so a woken worker sees it. The joinable checks let this
    // run when a worker was never started, and again from TearDown after a test already stopped
    // the workers.
    rt_->stopping.store(1);
    tavrin_test::wake(&rt_->processor_wake_mu, &rt_->processor_wake);
    tavrin_test::wake(&rt_->local_wake_mu, &rt_->local_wake);
    if (processor_.joinable()) processor_.join();
    if (local_.joinable()) local_.join();
  }

  // The C snapshot borrows every string through c_str, with const_cast because the C fields are
  // plain char pointers. So routes must outlive install_snapshot. Endpoint arrays are all built
  // before any data pointer is taken, so no pointer is taken while the outer vector can still
  // grow.
  void InstallRoutes(uint64_t generation, const std::vector<Route>& routes) {
    std::vector<std::vector<tavrin_v2_control_endpoint_t>> endpoints;
    std::vector<tavrin_v2_control_route_t> control;
    for (const Route& r : routes) {
      endpoints.emplace_back();
      for (const Endpoint& e : r.endpoints) {
        endpoints.back().push_back({const_cast<char*>(e.host.c_str()), e.port, 1, e.flags});
      }
    }
    for (size_t i = 0; i < routes.size(); ++i) {
      control.push_back({const_cast<char*>(routes[i].target.c_str()), 1, nullptr, 0, endpoints[i].data(),
                         endpoints[i].size()});
    }
    // The generation stored here is what deadletters later report as active_generation, such as 7
    // for the default table.
    tavrin_v2_control_snapshot_t snapshot = {generation, control.data(), control.size()};
    ASSERT_TRUE(tavrin_test::install_snapshot(rt_, snapshot));
  }

  // The usual table: a local service, a remote one and a drained one.
  void InstallDefaultRoutes(uint64_t generation = 7) {
    // The local endpoint has port 0 and the LOCAL flag. The drained endpoint carries UNAVAILABLE,
    // so requests to it become deadletters.
    InstallRoutes(generation, {{"svc.local", {{"127.0.0.1", 0, TAVRIN_V2_ENDPOINT_FLAG_LOCAL}}},
                               {"svc.remote", {{"10.0.0.9", kRemotePort, 0}}},
                               {"svc.drained", {{"10.0.0.8", kRemotePort, TAVRIN_V2_ENDPOINT_FLAG_UNAVAILABLE}}}});
  }

  // On success the runtime owns the frame and the waiter reference. On refusal both go back
  // through their release calls so nothing leaks, and then the ASSERT fails. That ASSERT returns
  // only from Submit, so the test body keeps running.
  void Submit(const std::string& bytes, uint32_t flags = 0, tavrin_v2_remote_reply_waiter_t* waiter = nullptr) {
    tavrin_v2_owned_item_t item = {frame_of(bytes), bytes.size(), flags, waiter};
    const tavrin_v2_status_t rc = tavrin_v2_runtime_enqueue_owned_item(rt_, &item);
    if (rc != 0) {
      tavrin_v2_frame_release(item.frame);
      tavrin_v2_remote_reply_waiter_release(waiter);
    }
    ASSERT_EQ(rc, 0);
  }

  // A peer's request: registers a waiter under its id, hands one reference
  // to the item and returns the test's own.
  tavrin_v2_remote_reply_waiter_t* SubmitFromPeer(const std::string& bytes, const std::string& id) {
    tavrin_v2_remote_reply_waiter_t* waiter = nullptr;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The registration id must equal the correlation id that the later response carries.
    EXPECT_EQ(tavrin_v2_remote_reply_waiter_create(&waiter), 0);
    EXPECT_EQ(tavrin_v2_remote_reply_registry_register(&rt_->reply_registry, id.c_str(), waiter), 0);
    // The retain is the item's reference, which Submit releases if the enqueue is refused. The
    // test keeps the reference it got from create.
    tavrin_v2_remote_reply_waiter_retain(waiter);
    Submit(bytes, kTavrinV2ItemFromPeer, waiter);
    return waiter;
  }

  // Comparing the result with a string fails when read_frame returns no value, so a missing frame
  // shows up as an expectation failure.
  std::optional<std::string> NextFrame(int fd) { return tavrin_test::read_frame(fd); }

  // When nothing arrives, the default Deadletter comes back. Later checks then fail against its
  // empty fields instead of crashing.
  transport::Deadletter NextDeadletter() {
    transport::Deadletter d;
    std::optional<std::string> bytes = NextFrame(handles_.deadletter_read_fd);
    EXPECT_TRUE(bytes.has_value()) << "no deadletter arrived";
    if (bytes) {
      EXPECT_TRUE(d.ParseFromString(*bytes));
    }
    return d;
  }

  uint64_t Counter(tavrin_v2_runtime_counter_t which) { return tavrin::v2::counter(rt_, which).load(); }

  // The events are copied out before the snapshot is freed, so the returned vector does not point
  // into freed memory.
  std::vector<tavrin_v2_monitor_event_t> Events() {
    tavrin_v2_event_log_snapshot_t snapshot = {};
    EXPECT_EQ(tavrin_v2_runtime_get_event_log_snapshot(rt_, 0, 0, &snapshot), 0);
    std::vector<tavrin_v2_monitor_event_t> events(snapshot.events, snapshot.events + snapshot.count);
    tavrin_v2_runtime_free_event_log_snapshot(&snapshot);
    return events;
  }

  tavrin_v2_runtime_t* rt_ = nullptr;
  // Zero-initialised so TearDown can pass it to destroy_runtime even when the export never ran.
  tavrin_v2_host_handles_t handles_ = {};
  std::thread processor_, local_;
  std::vector<std::thread> writers_;
};

// Local delivery -----------------------------------------------------------

TEST_F(Pipeline, LocalRequestReachesTheDeliveredRequestPipe) {
  Make(16);
  InstallDefaultRoutes();
  RunProcessor();
  RunLocal();
  const std::string req = request("svc.local", "a");
  // The fourth Make argument is left at its default, so the delivered-request pipe exists. The
  // request should come out of it byte for byte.
  Submit(req);
  EXPECT_EQ(NextFrame(handles_.delivered_request_read_fd), req);
  // A response for no exchange goes to the host unchanged, and is the first
  // thing on the response pipe: the request did not go there.
  const std::string resp = response("nobody-waits");
  Submit(resp);
  EXPECT_EQ(NextFrame(handles_.response_read_fd), resp);
  // Neither frame took a failure path, so the deadletter counter stays at zero.
  EXPECT_EQ(Counter(kCounterDeadlettersEmitted), 0u);
}

TEST_F(Pipeline, WithoutADeliveredRequestPipeRequestsArriveOnTheResponsePipe) {
  // Flags 0: no delivered-request pipe is exported.
  Make(16, 0);
  InstallDefaultRoutes();
  RunProcessor();
  RunLocal();
  const std::string first = request("svc.local", "a");
  const std::string second = request("svc.local", "b");
  Submit(first);
  Submit(second);
  // Both requests arrive on the response pipe in the order they were submitted.
  EXPECT_EQ(NextFrame(handles_.response_read_fd), first);
  EXPECT_EQ(NextFrame(handles_.response_read_fd), second);
}

// Routing failures ---------------------------------------------------------

TEST_F(Pipeline, WithoutASnapshotEveryRequestIsDeadlettered) {
  // No InstallRoutes call here, so the processor has no snapshot and reports generation 0.
  Make(16);
  RunProcessor();
  Submit(request("svc.local", "a"));
  transport::Deadletter d = NextDeadletter();
  EXPECT_EQ(d.reason(), transport::DEADLETTER_REASON_NO_ACTIVE_SNAPSHOT);
  EXPECT_EQ(d.detail(), "no active snapshot");
  EXPECT_EQ(d.active_generation(), 0u);
  EXPECT_EQ(d.original_envelope().message_id(), "a");
}

TEST_F(Pipeline, FailuresBecomeOneDeadletterEach) {
  Make(16);
  InstallDefaultRoutes(7);
  RunProcessor();
  // A request that carries no target.
  transport::Envelope no_target;
  no_target.set_message_id("x");
  no_target.set_kind(transport::MESSAGE_KIND_REQUEST);
  // A request with a target but no correlation id. Requests built by request() always set one
  // unless they are one-way.
  transport::Envelope no_correlation;
  no_correlation.set_message_id("y");
  no_correlation.set_target("svc.local");
  no_correlation.set_kind(transport::MESSAGE_KIND_REQUEST);

  struct Case {
    const char* name;
    std::string bytes;
    transport::DeadletterReason reason;
    const char* detail;  // null: the resolver's own text, not checked
    uint64_t generation;
    // kTavrinV2RuntimeCounterCount is used as a "no specific counter" marker. It is compared
    // against, but never passed to Counter.
    tavrin_v2_runtime_counter_t counter;  // grows by one (kTavrinV2RuntimeCounterCount: none)
  };
  const Case cases[] = {
      {"route miss", request("svc.unknown", "m"), transport::DEADLETTER_REASON_ROUTE_MISS,
       "target not present in active snapshot", 7, kCounterRouteMisses},
      {"drained route", request("svc.drained", "u"), transport::DEADLETTER_REASON_ENDPOINT_UNAVAILABLE, nullptr, 7,
       kCounterEndpointUnavailable},
      {"remote-only route, local required", request("svc.remote", "l", TAVRIN_V2_DELIVERY_HINT_REQUIRE_LOCAL),
       transport::DEADLETTER_REASON_LOCALITY_MISMATCH, nullptr, 7, kTavrinV2RuntimeCounterCount},
      {"not protobuf", std::string("\xff\xff\xff", 3), transport::DEADLETTER_REASON_INVALID_ENVELOPE,
       "protobuf parse failed", 0, kTavrinV2RuntimeCounterCount},
      {"no target", no_target.SerializeAsString(), transport::DEADLETTER_REASON_INVALID_ENVELOPE, "target is required",
       0, kTavrinV2RuntimeCounterCount},
      {"request without correlation id", no_correlation.SerializeAsString(),
       transport::DEADLETTER_REASON_INVALID_ENVELOPE, "request envelope missing correlation_id", 0,
       kTavrinV2RuntimeCounterCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counters are read again before each case, so each case checks an increase of exactly one,
    // whatever earlier cases did.
    const uint64_t emitted = Counter(kCounterDeadlettersEmitted);
    const uint64_t before = c.counter < kTavrinV2RuntimeCounterCount ? Counter(c.counter) : 0;
    Submit(c.bytes);
    transport::Deadletter d = NextDeadletter();
    EXPECT_EQ(d.reason(), c.reason);
    if (c.detail != nullptr) {
      EXPECT_EQ(d.detail(), c.detail);
    }
    // Even when the exact text is not checked, every deadletter must carry some detail.
    EXPECT_FALSE(d.detail().empty());
    EXPECT_EQ(d.active_generation(), c.generation);
    // None of these cases picked an endpoint, so the resolved host stays empty.
    EXPECT_EQ(d.resolved_host(), "");
    EXPECT_EQ(Counter(kCounterDeadlettersEmitted), emitted + 1);
    if (c.counter < kTavrinV2RuntimeCounterCount) {
      EXPECT_EQ(Counter(c.counter), before + 1);
    }
  }
  bool unavailable_event = false;
  // The drained case must leave at least one event of kind 6 in the log.
  for (const auto& e : Events()) unavailable_event |= e.kind == 6;
  EXPECT_TRUE(unavailable_event);
  // Exactly 1 after six failures shows that only the unknown target counted as a route miss.
  EXPECT_EQ(Counter(kCounterRouteMisses), 1u);
}

// Responses ----------------------------------------------------------------

TEST_F(Pipeline, ResponseCompletesTheWaitingExchangeWithACopy) {
  Make(16);
  RunProcessor();  // responses need no snapshot
  tavrin_v2_remote_reply_waiter_t* waiter = nullptr;
  ASSERT_EQ(tavrin_v2_remote_reply_waiter_create(&waiter), 0);
  // "ex-1" matches the correlation id that response() puts in the envelope.
  ASSERT_EQ(tavrin_v2_remote_reply_registry_register(&rt_->reply_registry, "ex-1", waiter), 0);
  const std::string resp = response("ex-1");
  Submit(resp);

  int kind = -1, reason = -1;
  void* payload = nullptr;
  uint64_t length = 0;
  // Blocks up to kDeadlineMs and fills kind, payload, length and reason when the waiter completes.
  ASSERT_EQ(tavrin_v2_remote_reply_waiter_wait(waiter, kDeadlineMs, &kind, &payload, &length, &reason, nullptr, 0),
            0);
  EXPECT_EQ(kind, kTavrinV2ReplyKindResponse);
  EXPECT_EQ(reason, 0);
  // The payload is the whole serialized response, not only its payload field.
  EXPECT_EQ(std::string(static_cast<char*>(payload), length), resp);
  // The payload is released by kind, so the call can pick the matching release path.
  tavrin_v2_remote_reply_payload_release(kind, payload);
  tavrin_v2_remote_reply_waiter_release(waiter);

  // The entry is gone: the same response again belongs to the host.
  Submit(resp);
  EXPECT_EQ(NextFrame(handles_.response_read_fd), resp);
  // A response that goes to the host is not counted as a late reply.
  EXPECT_EQ(Counter(kCounterLateRemoteRepliesDropped), 0u);
}

TEST_F(Pipeline, ResponsesForExpiredExchangesAreDroppedAsLate) {
  Make(16);
  RunProcessor();
  // "tomb": the registry expired the exchange and kept a tombstone.
  tavrin_v2_remote_reply_waiter_t* tomb = nullptr;
  ASSERT_EQ(tavrin_v2_remote_reply_waiter_create(&tomb), 0);
  ASSERT_EQ(tavrin_v2_remote_reply_registry_register(&rt_->reply_registry, "tomb", tomb), 0);
  // Expire returns 1 here. The test then drops its own reference while the registry still holds
  // the tombstone under "tomb".
  ASSERT_EQ(tavrin_v2_remote_reply_registry_expire(&rt_->reply_registry, tomb), 1);
  tavrin_v2_remote_reply_waiter_release(tomb);
  // "stale": the wait timed out but the entry is still live.
  tavrin_v2_remote_reply_waiter_t* stale = nullptr;
  ASSERT_EQ(tavrin_v2_remote_reply_waiter_create(&stale), 0);
  ASSERT_EQ(tavrin_v2_remote_reply_registry_register(&rt_->reply_registry, "stale", stale), 0);
  int kind = 0, reason = 0;
  void* payload = nullptr;
  uint64_t length = 0;
  // A zero timeout only polls. WOULD_BLOCK leaves the "stale" entry registered and its waiter not
  // completed.
  ASSERT_EQ(tavrin_v2_remote_reply_waiter_wait(stale, 0, &kind, &payload, &length, &reason, nullptr, 0),
            TAVRIN_V2_STATUS_WOULD_BLOCK);

  // Both replies are dropped as late: one hits the tombstone, the other an entry whose wait
  // already gave up.
  Submit(response("tomb"));
  Submit(response("stale"));
  // The tombstone is used up: a second reply for it belongs to the host, and
  // is the first frame on the response pipe.
  const std::string again = response("tomb");
  Submit(again);
  // `again` being the first frame shows that the two dropped replies never reached the host.
  EXPECT_EQ(NextFrame(handles_.response_read_fd), again);
  EXPECT_EQ(Counter(kCounterLateRemoteRepliesDropped), 2u);
  size_t late_events = 0;
  // Each late drop must log exactly one event of kind 10.
  for (const auto& e : Events()) late_events += e.kind == 10 ? 1 : 0;
  EXPECT_EQ(late_events, 2u);
  // The stale waiter was never completed with the late reply.
  EXPECT_EQ(tavrin_v2_remote_reply_waiter_wait(stale, 0, &kind, &payload, &length, &reason, nullptr, 0),
            TAVRIN_V2_STATUS_WOULD_BLOCK);
  tavrin_v2_remote_reply_waiter_release(stale);
}

// Delivery hints -----------------------------------------------------------

TEST_F(Pipeline, PeerRequiringRemoteIsServedHereAndItsExchangeStaysOpen) {
  Make(16);
  InstallDefaultRoutes();
  RunProcessor();
  RunLocal();
  // REQUIRE_REMOTE is set, but the item arrives marked as coming from a peer, and the test expects
  // it on the local delivery pipe.
  const std::string req = request("svc.local", "peer-1", TAVRIN_V2_DELIVERY_HINT_REQUIRE_REMOTE);
  tavrin_v2_remote_reply_waiter_t* waiter = SubmitFromPeer(req, "peer-1");
  EXPECT_EQ(NextFrame(handles_.delivered_request_read_fd), req);

  // The host answers; the answer goes back to the peer's exchange.
  Submit(response("peer-1"));
  int kind = -1, reason = -1;
  void* payload = nullptr;
  uint64_t length = 0;
  ASSERT_EQ(tavrin_v2_remote_reply_waiter_wait(waiter, kDeadlineMs, &kind, &payload, &length, &reason, nullptr, 0),
            0);
  EXPECT_EQ(kind, kTavrinV2ReplyKindResponse);
  tavrin_v2_remote_reply_payload_release(kind, payload);
  tavrin_v2_remote_reply_waiter_release(waiter);
  // A tail of 0 means nothing was ever pushed to the remote ring.
  EXPECT_EQ(rt_->remote_ring.tail.load(), 0u);
}

TEST_F(Pipeline, HostRequiringRemoteGoesOverTcpEvenToALocalEndpoint) {
  Make(16);
  InstallDefaultRoutes(9);
  // No local or remote worker runs, so the jobs stay in the remote ring where they can be read.
  RunProcessor();
  Submit(request("svc.local", "h-1", TAVRIN_V2_DELIVERY_HINT_REQUIRE_REMOTE));
  // One-way, so it carries no correlation id and its job should expect no reply.
  Submit(request("svc.remote", "h-2", 0, /*one_way=*/true));
  // The gauge is stored just after the tail is published.
  ASSERT_TRUE(tavrin_test::eventually(
      [&] { return rt_->remote_ring.tail.load() == 2 && Counter(kCounterRemoteQueueDepth) == 2; }));
  // The ring started empty and nothing takes from it, so the two jobs sit in slots 0 and 1 in
  // submission order.
  auto** jobs = static_cast<tavrin_v2_remote_outbound_job_t**>(rt_->remote_ring.slots);
  EXPECT_STREQ(jobs[0]->endpoint_host, "127.0.0.1");
  EXPECT_EQ(jobs[0]->endpoint_port, 0u);
  // Jobs carry the generation of the snapshot that routed them, here 9.
  EXPECT_EQ(jobs[0]->generation, 9u);
  EXPECT_EQ(jobs[0]->expects_reply, 1u);
  EXPECT_EQ(jobs[0]->timeout_ms, 1000u);
  // A nonzero deadline shows one was computed from the timeout.
  EXPECT_NE(jobs[0]->deadline_ns, 0u);
  EXPECT_STREQ(jobs[1]->endpoint_host, "10.0.0.9");
  EXPECT_EQ(jobs[1]->endpoint_port, kRemotePort);
  EXPECT_EQ(jobs[1]->expects_reply, 0u);
}

// Queue limits and stop ----------------------------------------------------

TEST_F(Pipeline, FullLocalRingRejectsWithReasonFourAndKeepsWhatItHolds) {
  // Two local slots; without the local worker, nothing leaves the local ring.
  Make(2);  // two slots; the local worker does not run yet
  InstallDefaultRoutes(3);
  RunProcessor();
  const std::string a = request("svc.local", "a"), b = request("svc.local", "b"), c = request("svc.local", "c");
  Submit(a);
  Submit(b);
  // The ingress ring has two slots too: let the processor take both first.
  ASSERT_TRUE(tavrin_test::eventually([&] { return rt_->local_ring.tail.load() == 2; }));
  Submit(c);
  transport::Deadletter d = NextDeadletter();
  EXPECT_EQ(d.reason(), transport::DEADLETTER_REASON_QUEUE_REJECTED);
  EXPECT_EQ(d.detail(), "local delivery queue rejected envelope");
  EXPECT_EQ(d.original_envelope().message_id(), "c");
  EXPECT_EQ(d.active_generation(), 3u);
  // The rejection happens after routing, so the deadletter names the local endpoint the request
  // resolved to.
  EXPECT_EQ(d.resolved_host(), "127.0.0.1");
  EXPECT_EQ(Counter(kCounterQueueRejections), 1u);
  // The high-water mark is the ring capacity, 2, because the rejected third item never got in.
  EXPECT_EQ(Counter(kCounterLocalQueueHighWater), 2u);
  bool event = false;
  // The rejection must log an event of kind 5 whose value, a and b fields are exactly 2, 1 and 0.
  for (const auto& e : Events()) event |= e.kind == 5 && e.value == 2 && e.a == 1 && e.b == 0;
  EXPECT_TRUE(event);

  // Starting the worker now delivers a and b in order, so the rejection of c displaced neither.
  RunLocal();
  EXPECT_EQ(NextFrame(handles_.delivered_request_read_fd), a);
  EXPECT_EQ(NextFrame(handles_.delivered_request_read_fd), b);
}

TEST_F(Pipeline, IngressAdmission) {
  Make(1);  // one requested, two slots
  const std::string bytes = request("svc.local", "a");
  // A frame with length 0 is refused. Its frame is still released below, since a refused item
  // stays the caller's.
  tavrin_v2_owned_item_t empty = {frame_of(bytes), 0, 0, nullptr};
  tavrin_v2_owned_item_t no_frame = {nullptr, bytes.size(), 0, nullptr};
  // A null runtime is refused before the item is looked at.
  EXPECT_EQ(tavrin_v2_runtime_enqueue_owned_item(nullptr, &no_frame), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_runtime_enqueue_owned_item(rt_, &empty), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_runtime_enqueue_owned_item(rt_, &no_frame), TAVRIN_V2_STATUS_INVALID_ARG);
  tavrin_v2_frame_release(empty.frame);

  // No processor runs, so these two accepted items fill the ingress ring.
  Submit(bytes);
  Submit(bytes);
  tavrin_v2_owned_item_t third = {frame_of(bytes), bytes.size(), 0, nullptr};
  EXPECT_EQ(tavrin_v2_runtime_enqueue_owned_item(rt_, &third), TAVRIN_V2_STATUS_WOULD_BLOCK);
  // The high-water mark of 2 also shows that the refused third item never entered the ring.
  EXPECT_EQ(Counter(kCounterIngressHighWater), 2u);
  // With the ring still full, a stopped runtime answers CLOSED rather than WOULD_BLOCK, so the
  // stop check comes first.
  rt_->stopping.store(1);
  EXPECT_EQ(tavrin_v2_runtime_enqueue_owned_item(rt_, &third), TAVRIN_V2_STATUS_CLOSED);
  tavrin_v2_frame_release(third.frame);  // a refused item stays the caller's
}

TEST_F(Pipeline, ItemsLeftAtStopBecomeReasonEightDeadletters) {
  Make(8);
  InstallDefaultRoutes(5);
  Submit(request("svc.local", "a"));
  // Both items are queued before any processor exists: one from the host, one from a peer with a
  // registered waiter.
  tavrin_v2_remote_reply_waiter_t* waiter = SubmitFromPeer(request("svc.local", "p"), "p");
  // Stopping is set before the processor starts, so every queued item takes the stop path rather
  // than delivery.
  rt_->stopping.store(1);
  RunProcessor();  // drains the ring, then ends by itself
  processor_.join();

  transport::Deadletter d = NextDeadletter();
  EXPECT_EQ(d.reason(), transport::DEADLETTER_REASON_RUNTIME_STOPPED);
  EXPECT_EQ(d.detail(), "runtime stopped before delivery");
  EXPECT_EQ(d.active_generation(), 5u);
  // Only the host's item reaches the deadletter pipe; the peer's goes to its waiter.
  EXPECT_EQ(d.original_envelope().message_id(), "a");
  // The peer's deadletter went to its exchange, which left the registry.
  int kind = -1, reason = -1;
  void* payload = nullptr;
  uint64_t length = 0;
  ASSERT_EQ(tavrin_v2_remote_reply_waiter_wait(waiter, kDeadlineMs, &kind, &payload, &length, &reason, nullptr, 0),
            0);
  EXPECT_EQ(kind, kTavrinV2ReplyKindDeadletter);
  EXPECT_EQ(reason, 8);
  transport::Deadletter peer;
  EXPECT_TRUE(peer.ParseFromArray(payload, static_cast<int>(length)));
  EXPECT_EQ(peer.original_envelope().message_id(), "p");
  tavrin_v2_remote_reply_payload_release(kind, payload);
  // Take returns 0 because completing the waiter already removed its registry entry. The test then
  // releases the reference it kept.
  EXPECT_EQ(tavrin_v2_remote_reply_registry_take_by_pointer(&rt_->reply_registry, waiter), 0);
  tavrin_v2_remote_reply_waiter_release(waiter);
  // The peer's deadletter counts too, although it never reached the pipe.
  EXPECT_EQ(Counter(kCounterDeadlettersEmitted), 2u);
}

// Every item the ring accepted is accounted for, however the producers race
// with stop: a route miss before stopping, a reason-8 deadletter after.
TEST_F(Pipeline, NoAcceptedItemIsLeftBehindWhenStopRacesProducers) {
  Make(64);
  InstallDefaultRoutes(2);
  RunProcessor();
  // Each producer builds a fresh frame per attempt, so a refused frame can be released without
  // touching accepted ones.
  constexpr int kProducers = 4, kItems = 80;  // the deadletters fit in the pipe
  const std::string bytes = request("svc.unknown", "r");
  std::atomic<int> accepted{0}, started{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      started.fetch_add(1);
      for (int i = 0; i < kItems; ++i) {
        tavrin_v2_owned_item_t item = {frame_of(bytes), bytes.size(), 0, nullptr};
        // A full ring is retried until the processor has taken from it.
        tavrin_v2_status_t rc = TAVRIN_V2_STATUS_WOULD_BLOCK;
        (void)tavrin_test::eventually(
            [&] { return (rc = tavrin_v2_runtime_enqueue_owned_item(rt_, &item)) != TAVRIN_V2_STATUS_WOULD_BLOCK; });
        // After stop, enqueue answers CLOSED, and such items are released here and not counted.
        if (rc == 0) {
          accepted.fetch_add(1);
        } else {
          tavrin_v2_frame_release(item.frame);
        }
      }
    });
  }
  // Waiting for all producers to run and for more than 20 acceptances makes stop land while items
  // are still arriving.
  ASSERT_TRUE(tavrin_test::eventually([&] { return started.load() == kProducers && accepted.load() > 20; }));
  StopWorkers();
  for (auto& t : producers) t.join();
  // Equal head and tail: the processor took every accepted item before it returned.
  EXPECT_EQ(rt_->ingress_ring.head.load(), rt_->ingress_ring.tail.load());
  // One deadletter per accepted item, no more and no fewer, whichever path each item took.
  EXPECT_EQ(Counter(kCounterDeadlettersEmitted), static_cast<uint64_t>(accepted.load()));
  for (int i = 0; i < accepted.load(); ++i) {
    const transport::Deadletter d = NextDeadletter();
    ASSERT_TRUE(d.reason() == transport::DEADLETTER_REASON_ROUTE_MISS ||
                d.reason() == transport::DEADLETTER_REASON_RUNTIME_STOPPED)
        << d.reason();
  }
}

TEST_F(Pipeline, LocalJobsLeftAtStopBecomeReasonEightDeadletters) {
  Make(8);
  InstallDefaultRoutes(5);
  RunProcessor();
  Submit(request("svc.local", "a"));
  // Tail 1 means the processor has pushed the job to the local ring. The local worker has not
  // started, so the job stays there.
  ASSERT_TRUE(tavrin_test::eventually([&] { return rt_->local_ring.tail.load() == 1; }));
  StopWorkers();  // the processor ends; the local worker never ran

  tavrin_v2_local_delivery_job_t* late = static_cast<tavrin_v2_local_delivery_job_t*>(
      tavrin_v2_zalloc(1, sizeof(tavrin_v2_local_delivery_job_t)));
  late->frame = frame_of("x");
  late->length = 1;
  // Once the runtime is stopping, a local job is refused with BAD_STATE. The refused job stays the
  // caller's and is destroyed below.
  EXPECT_EQ(tavrin_v2_runtime_enqueue_local_job(rt_, late), TAVRIN_V2_STATUS_BAD_STATE);
  EXPECT_EQ(tavrin_v2_runtime_enqueue_local_job(nullptr, late), TAVRIN_V2_STATUS_INVALID_ARG);
  tavrin_v2_local_delivery_job_destroy(late);

  // Started after stop, the local worker drains the one job as a deadletter and then returns, so
  // the join does not hang.
  RunLocal();
  local_.join();
  transport::Deadletter d = NextDeadletter();
  EXPECT_EQ(d.reason(), transport::DEADLETTER_REASON_RUNTIME_STOPPED);
  EXPECT_EQ(d.detail(), "runtime stopped before local delivery");
  EXPECT_EQ(d.active_generation(), 5u);
  EXPECT_EQ(d.resolved_host(), "127.0.0.1");
  // Head 1 shows that the one job in the ring was taken.
  EXPECT_EQ(rt_->local_ring.head.load(), 1u);
}

// A producer pushes one job a round while a consumer spins to take it; once
// both calls have returned, the ring is empty and its gauge must say so,
// whichever thread's gauge store landed last.
TEST_F(Pipeline, DepthGaugesSettleOnWhatTheRingHolds) {
  Make(4);
  // Builds a minimal one-byte local job for pushing straight into the ring.
  const auto local_job = [] {
    auto* job = static_cast<tavrin_v2_local_delivery_job_t*>(
        tavrin_v2_zalloc(1, sizeof(tavrin_v2_local_delivery_job_t)));
    job->frame = frame_of("x");
    job->length = 1;
    return job;
  };
  // Like local_job, but marked as expecting a reply.
  const auto remote_job = [] {
    auto* job = static_cast<tavrin_v2_remote_outbound_job_t*>(
        tavrin_v2_zalloc(1, sizeof(tavrin_v2_remote_outbound_job_t)));
    job->frame = frame_of("x");
    job->length = 1;
    job->expects_reply = 1;
    return job;
  };
  struct Ring {
    const char* name;
    std::function<bool()> push;
    std::function<bool()> take;  // true when it took and freed a job
    tavrin_v2_runtime_counter_t gauge;
  };
  const Ring rings[] = {
      {"ingress",
       [&] {
         tavrin_v2_owned_item_t item = {frame_of("x"), 1, 0, nullptr};
         uint64_t depth = 0;
         // Pushes straight into the ingress ring; the reported depth is not checked here.
         return tavrin_v2_runtime_push_owned_item(rt_, &item, &depth) == 0;
       },
       [&] {
         tavrin_v2_owned_item_t item = {};
         uint64_t left = 0;
         // An empty ring reports false, which keeps the consumer spinning.
         if (!tavrin_v2_runtime_take_owned_item(rt_, &item, &left)) return false;
         tavrin_v2_frame_release(item.frame);
         return true;
       },
       kCounterIngressDepth},
      {"local",
       [&] {
         uint64_t depth = 0;
         return tavrin_v2_runtime_push_local_job(rt_, local_job(), &depth) == 0;
       },
       [&] {
         tavrin_v2_local_delivery_job_t* job = tavrin_v2_runtime_take_local_job(rt_);
         tavrin_v2_local_delivery_job_destroy(job);
         return job != nullptr;
       },
       kCounterLocalQueueDepth},
      {"remote", [&] { return tavrin_v2_runtime_push_remote_job(rt_, remote_job(), nullptr, nullptr) == 0; },
       [&] {
         tavrin_v2_remote_outbound_job_t* job = tavrin_v2_runtime_take_remote_job(rt_);
         tavrin_v2_remote_outbound_job_destroy(job);
         return job != nullptr;
       },
       kCounterRemoteQueueDepth},
  };
  // Each round races one push against a consumer spinning on take; the other
  // hand-offs block, so a loaded machine only makes the rounds slower, and a
  // time budget per ring keeps the whole test bounded whatever the load.
  constexpr int kRounds = 20000;
  const auto budget = std::chrono::seconds(3);
  for (const Ring& ring : rings) {
    SCOPED_TRACE(ring.name);
    std::mutex mu;
    std::condition_variable moved;
    // pushed is written by the producer after each push returns; checked is written by the
    // consumer once it has read the gauge for that round.
    int pushed = 0, checked = 0;  // -1 in `pushed`: no push follows
    std::atomic<bool> done{false};
    int stale = 0;
    // Round r: the consumer spins until a take succeeds, then waits until the producer has
    // recorded push r. Only then are both calls finished, and the gauge must read 0. For example,
    // in round 1 the push stores depth 1 and the take stores 0; whichever store landed last, a
    // reading of 1 counts as stale.
    std::thread consumer([&] {
      for (int r = 1;; ++r) {
        while (!ring.take()) {
          // done is only checked while the ring is empty, so no pushed job is left in the ring
          // when the consumer exits.
          if (done.load()) return;
          std::this_thread::yield();
        }
        std::unique_lock<std::mutex> lock(mu);
        moved.wait(lock, [&] { return pushed == r; });
        stale += Counter(ring.gauge) != 0 ? 1 : 0;
        checked = r;
        moved.notify_all();
      }
    });
    bool refused = false;
    const auto until = std::chrono::steady_clock::now() + budget;
    // A round ends early on a refused push or when the time budget runs out, so a slow machine
    // runs fewer rounds rather than hanging.
    for (int r = 1; r <= kRounds && !refused && std::chrono::steady_clock::now() < until; ++r) {
      refused = !ring.push();
      if (refused) break;
      std::unique_lock<std::mutex> lock(mu);
      pushed = r;
      moved.notify_all();
      // The producer waits for the check before the next push, so the ring never holds more than
      // one job and a refusal means a real fault.
      moved.wait(lock, [&] { return checked == r; });
    }
    // Set only after the last round is checked, so the consumer can leave its spin.
    done.store(true);
    consumer.join();
    EXPECT_FALSE(refused);
    EXPECT_EQ(stale, 0);
  }
}

// Remote admission (no remote worker runs) ---------------------------------

class RemoteAdmission : public Pipeline {
 protected:
  // Four remote slots. No worker runs, so jobs stay where admission put them.
  void SetUp() override { Make(4); }

  void Policy(uint32_t mode, uint64_t reserve) {
    // The policy fields are struct size, reply reserve, ingress mode, local delivery mode and
    // remote outbound mode. The two ingress and local modes stay 0.
    tavrin_v2_overload_policy_t policy = {sizeof(policy), reserve, 0, 0, mode};
    ASSERT_EQ(tavrin_v2_runtime_apply_overload_policy(rt_, &policy), 0);
  }

  // A job tagged by its generation; deadline 0 never expires, 1 has expired.
  tavrin_v2_remote_outbound_job_t* Job(uint64_t tag, bool expects_reply, uint64_t deadline = 0) {
    auto* job = static_cast<tavrin_v2_remote_outbound_job_t*>(
        tavrin_v2_zalloc(1, sizeof(tavrin_v2_remote_outbound_job_t)));
    // One-way exactly when no reply is expected, so only reply jobs carry a correlation id, which
    // equals "job-" plus the tag.
    const std::string bytes = request("svc.remote", "job-" + std::to_string(tag), 0, !expects_reply);
    job->frame = frame_of(bytes);
    job->length = bytes.size();
    // The tag goes in generation, which Queued reads back and deadletters report as
    // active_generation.
    job->generation = tag;
    job->endpoint_host = tavrin_v2_runtime_dup_cstr("10.0.0.9");
    job->endpoint_port = kRemotePort;
    job->expects_reply = expects_reply ? 1 : 0;
    job->deadline_ns = deadline;
    return job;
  }

  // Offers the job; a refused one is freed. Returns {status, detail}.
  std::pair<tavrin_v2_status_t, uint32_t> Offer(tavrin_v2_remote_outbound_job_t* job) {
    // 99 is never a real detail, so a reply that leaves it unset would show up in the comparison.
    // Every shown path writes it, including 0 on success and on BAD_STATE.
    uint32_t detail = 99;
    tavrin_v2_status_t rc = tavrin_v2_runtime_enqueue_remote_job(rt_, job, &detail);
    if (rc != 0) tavrin_v2_remote_outbound_job_destroy(job);
    return {rc, detail};
  }

  std::vector<uint64_t> Queued() {
    std::vector<uint64_t> tags;
    auto** jobs = static_cast<tavrin_v2_remote_outbound_job_t**>(rt_->remote_ring.slots);
    // Head and tail count upward without wrapping; masking maps a count to its slot. For example,
    // with mask 3, count 5 reads slot 1.
    for (uint64_t i = rt_->remote_ring.head.load(); i != rt_->remote_ring.tail.load(); ++i) {
      tags.push_back(jobs[i & rt_->remote_ring.mask]->generation);
    }
    return tags;
  }

  using Result = std::pair<tavrin_v2_status_t, uint32_t>;
  static constexpr Result kAdmitted{0, 0};
  // Detail 1: no slot free. Detail 2: the only free slots are held back for reply jobs.
  static constexpr Result kFull{TAVRIN_V2_STATUS_WOULD_BLOCK, 1};
  static constexpr Result kReserved{TAVRIN_V2_STATUS_WOULD_BLOCK, 2};
};

TEST_F(RemoteAdmission, ReserveIsTestedBeforeCapacity) {
  Policy(TAVRIN_V2_OVERLOAD_MODE_REJECT, 1);
  // With a reserve of 1, three one-way jobs fill three slots and leave only the reserved one.
  for (uint64_t i = 1; i <= 3; ++i) EXPECT_EQ(Offer(Job(i, false)), kAdmitted) << i;
  // Job 4 is one-way and only the reserved slot is free.
  EXPECT_EQ(Offer(Job(4, false)), kReserved);
  // A reply job may take the reserved slot, which fills the ring.
  EXPECT_EQ(Offer(Job(5, true)), kAdmitted);
  EXPECT_EQ(Offer(Job(6, true)), kFull);
  // The ring is full, yet a one-way job is reported as reserved, not full: the reserve test runs
  // before the capacity test.
  EXPECT_EQ(Offer(Job(7, false)), kReserved);
  EXPECT_EQ(Queued(), (std::vector<uint64_t>{1, 2, 3, 5}));
  // Jobs 4 and 7 are the two reserve rejections. No refusal here produces a deadletter.
  EXPECT_EQ(Counter(kCounterReplyReserveRejections), 2u);
  EXPECT_EQ(Counter(kCounterRemoteQueueHighWater), 4u);
  EXPECT_EQ(Counter(kCounterDeadlettersEmitted), 0u);
}

TEST_F(RemoteAdmission, ReserveOfTheWholeRingRefusesEveryOneWayJob) {
  Policy(TAVRIN_V2_OVERLOAD_MODE_REJECT, 4);
  // The reserve covers all four slots, so even an empty ring refuses a one-way job.
  EXPECT_EQ(Offer(Job(1, false)), kReserved);
  for (uint64_t i = 2; i <= 5; ++i) EXPECT_EQ(Offer(Job(i, true)), kAdmitted) << i;
  EXPECT_EQ(Offer(Job(6, true)), kFull);
  EXPECT_EQ(Offer(Job(7, false)), kReserved);
}

TEST_F(RemoteAdmission, DropExpiredFirstPrunesExpiredJobsInOrder) {
  Policy(TAVRIN_V2_OVERLOAD_MODE_DROP_EXPIRED_FIRST, 0);
  tavrin_v2_remote_reply_waiter_t* waiter = nullptr;
  ASSERT_EQ(tavrin_v2_remote_reply_waiter_create(&waiter), 0);
  // Registered under "job-2", the correlation id of the tag-2 reply job, so its deadletter can
  // complete this exchange.
  ASSERT_EQ(tavrin_v2_remote_reply_registry_register(&rt_->reply_registry, "job-2", waiter), 0);
  tavrin_v2_remote_outbound_job_t* with_waiter = Job(2, true, 1);
  // The job holds its own reference through reply_waiter, and the test keeps the one from create.
  tavrin_v2_remote_reply_waiter_retain(waiter);
  with_waiter->reply_waiter = waiter;

  EXPECT_EQ(Offer(Job(1, true)), kAdmitted);
  EXPECT_EQ(Offer(with_waiter), kAdmitted);
  // Jobs 2 and 3 have deadline 1 and count as expired; they are admitted anyway while the ring has
  // room.
  EXPECT_EQ(Offer(Job(3, false, 1)), kAdmitted);
  EXPECT_EQ(Offer(Job(4, true)), kAdmitted);
  // The ring already holds four jobs. Pruning removes the expired jobs 2 and 3 in ring order,
  // leaving 1, 4 and then 5.
  EXPECT_EQ(Offer(Job(5, false)), kAdmitted);
  EXPECT_EQ(Queued(), (std::vector<uint64_t>{1, 4, 5}));
  EXPECT_EQ(Counter(kCounterRemoteExpiredDrops), 2u);
  EXPECT_EQ(Counter(kCounterDeadlettersEmitted), 2u);

  // Job 2 reported to its exchange, job 3 to the host.
  int kind = -1, reason = -1;
  void* payload = nullptr;
  uint64_t length = 0;
  ASSERT_EQ(tavrin_v2_remote_reply_waiter_wait(waiter, kDeadlineMs, &kind, &payload, &length, &reason, nullptr, 0),
            0);
  EXPECT_EQ(kind, kTavrinV2ReplyKindDeadletter);
  // The exchange's deadletter arrives with reason 13.
  EXPECT_EQ(reason, 13);
  tavrin_v2_remote_reply_payload_release(kind, payload);
  EXPECT_EQ(tavrin_v2_remote_reply_registry_take_by_pointer(&rt_->reply_registry, waiter), 0);
  tavrin_v2_remote_reply_waiter_release(waiter);

  transport::Deadletter d = NextDeadletter();
  EXPECT_EQ(d.reason(), transport::DEADLETTER_REASON_EXPIRED_BEFORE_DELIVERY);
  EXPECT_EQ(d.detail(), "remote outbound queue dropped expired envelope before delivery");
  EXPECT_EQ(d.active_generation(), 3u);
  EXPECT_EQ(d.resolved_host(), "10.0.0.9");
  EXPECT_EQ(d.resolved_port(), kRemotePort);
  // An attempt count of 0 shows the job was dropped without ever being sent.
  EXPECT_EQ(d.endpoint_attempt_count(), 0u);
}

TEST_F(RemoteAdmission, DropExpiredFirstPrunesWhenOnlyTheReserveIsLeft) {
  Policy(TAVRIN_V2_OVERLOAD_MODE_DROP_EXPIRED_FIRST, 1);
  EXPECT_EQ(Offer(Job(1, true, 1)), kAdmitted);
  EXPECT_EQ(Offer(Job(2, true)), kAdmitted);
  EXPECT_EQ(Offer(Job(3, true)), kAdmitted);
  // One slot free, reserved: pruning job 1 makes room for a one-way job.
  EXPECT_EQ(Offer(Job(4, false)), kAdmitted);
  EXPECT_EQ(Queued(), (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(NextDeadletter().active_generation(), 1u);
}

TEST_F(RemoteAdmission, PruningBeforeARefusalStillMovesTheDepthGauge) {
  Policy(TAVRIN_V2_OVERLOAD_MODE_REJECT, 0);
  // Under REJECT mode with no reserve, expired job 1 is kept, and all four fill the ring.
  for (uint64_t i = 1; i <= 4; ++i) EXPECT_EQ(Offer(Job(i, true, i == 1 ? 1 : 0)), kAdmitted) << i;
  // Policy may be changed again here because the runtime has not started.
  Policy(TAVRIN_V2_OVERLOAD_MODE_DROP_EXPIRED_FIRST, 2);
  // Pruning job 1 leaves one slot, which the reserve keeps from a one-way job.
  EXPECT_EQ(Offer(Job(5, false)), kReserved);
  EXPECT_EQ(Queued(), (std::vector<uint64_t>{2, 3, 4}));
  // The depth gauge drops to 3 after the prune although job 5 was refused. High water stays at 4.
  EXPECT_EQ(Counter(kCounterRemoteQueueDepth), 3u);
  EXPECT_EQ(Counter(kCounterRemoteQueueHighWater), 4u);
}

TEST_F(RemoteAdmission, DropExpiredFirstWithNothingExpiredRefuses) {
  Policy(TAVRIN_V2_OVERLOAD_MODE_DROP_EXPIRED_FIRST, 0);
  // A deadline of UINT64_MAX never expires; tags 2 and 4 are the reply jobs.
  for (uint64_t i = 1; i <= 4; ++i) EXPECT_EQ(Offer(Job(i, i % 2 == 0, UINT64_MAX)), kAdmitted);
  // Nothing can be pruned, so the full ring refuses.
  EXPECT_EQ(Offer(Job(5, true)), kFull);
  EXPECT_EQ(Queued(), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(Counter(kCounterRemoteExpiredDrops), 0u);
}

TEST_F(RemoteAdmission, DropOneWayFirstEvictsTheOldestOneWayJob) {
  Policy(TAVRIN_V2_OVERLOAD_MODE_DROP_ONE_WAY_FIRST, 0);
  EXPECT_EQ(Offer(Job(1, true)), kAdmitted);
  EXPECT_EQ(Offer(Job(2, false)), kAdmitted);
  EXPECT_EQ(Offer(Job(3, false)), kAdmitted);
  EXPECT_EQ(Offer(Job(4, true)), kAdmitted);
  // A new one-way job does not evict another.
  EXPECT_EQ(Offer(Job(5, false)), kFull);
  EXPECT_EQ(Counter(kCounterOneWayPolicyDrops), 0u);

  // A reply job evicts the oldest one-way job, tag 2, and takes the freed slot.
  EXPECT_EQ(Offer(Job(6, true)), kAdmitted);
  EXPECT_EQ(Queued(), (std::vector<uint64_t>{1, 3, 4, 6}));
  EXPECT_EQ(Counter(kCounterOneWayPolicyDrops), 1u);
  transport::Deadletter d = NextDeadletter();
  EXPECT_EQ(d.reason(), transport::DEADLETTER_REASON_ONE_WAY_DROPPED_BY_POLICY);
  EXPECT_EQ(d.detail(), "remote outbound queue dropped one-way envelope by overload policy");
  EXPECT_EQ(d.active_generation(), 2u);
  EXPECT_EQ(d.original_envelope().message_id(), "job-2");
}

TEST_F(RemoteAdmission, RefusesMissingJobsAndStoppedRuntimes) {
  tavrin_v2_remote_outbound_job_t* job = Job(1, true);
  uint32_t detail = 99;
  // A null runtime is refused even with a valid job, which stays the caller's and is offered again
  // below.
  EXPECT_EQ(tavrin_v2_runtime_enqueue_remote_job(nullptr, job, &detail), TAVRIN_V2_STATUS_INVALID_ARG);
  // A null job is refused, and a null detail pointer is accepted on this path.
  EXPECT_EQ(tavrin_v2_runtime_enqueue_remote_job(rt_, nullptr, nullptr), TAVRIN_V2_STATUS_INVALID_ARG);
  rt_->stopping.store(1);
  // A stopped runtime answers BAD_STATE with detail 0. Offer destroys the refused job.
  EXPECT_EQ(Offer(job), (Result{TAVRIN_V2_STATUS_BAD_STATE, 0}));
}

TEST_F(Pipeline, RejectedRemoteEnqueueBecomesAReasonFourDeadletter) {
  // Two remote slots with a reserve of 1, remote mode 0.
  Make(2);
  InstallDefaultRoutes(4);
  tavrin_v2_overload_policy_t policy = {sizeof(policy), 1, 0, 0, 0};
  ASSERT_EQ(tavrin_v2_runtime_apply_overload_policy(rt_, &policy), 0);
  RunProcessor();
  // The ingress ring has two slots: submit in pairs.
  Submit(request("svc.remote", "a"));
  // Request a already took one of the two remote slots.
  Submit(request("svc.remote", "b", 0, true));  // only the reserved slot is left
  transport::Deadletter reserved = NextDeadletter();
  EXPECT_EQ(reserved.reason(), transport::DEADLETTER_REASON_QUEUE_REJECTED);
  EXPECT_EQ(reserved.detail(), "remote outbound reply reservation rejected one-way envelope");
  EXPECT_EQ(reserved.resolved_port(), kRemotePort);
  Submit(request("svc.remote", "c"));
  // c takes the reserved slot, so d meets a full ring.
  Submit(request("svc.remote", "d"));  // full
  transport::Deadletter full = NextDeadletter();
  EXPECT_EQ(full.detail(), "remote outbound queue rejected envelope");
  EXPECT_EQ(full.original_envelope().message_id(), "d");
  EXPECT_EQ(Counter(kCounterQueueRejections), 2u);
  // Both refusals count in the general and the remote rejection counters alike.
  EXPECT_EQ(Counter(kCounterRemoteQueueRejections), 2u);
  std::vector<std::pair<uint32_t, uint64_t>> rejections;
  for (const auto& e : Events()) {
    if (e.kind == 5) rejections.emplace_back(e.value, e.a);
  }
  // Kind-5 events appear in refusal order. Their a fields 2 then 1 are the same numbers
  // RemoteAdmission gets as detail for reserve and full refusals.
  EXPECT_EQ(rejections, (std::vector<std::pair<uint32_t, uint64_t>>{{3, 2}, {3, 1}}));
}

// The overload policy ------------------------------------------------------

TEST_F(Pipeline, ApplyOverloadPolicy) {
  Make(4);
  struct Case {
    const char* name;
    tavrin_v2_overload_policy_t policy;
    tavrin_v2_status_t status;
    uint32_t remote_mode;
    uint64_t reserve;
  };
  // struct_size picks how much of the record is read. 0 and 64 read all 32 bytes; 16 reads only
  // the reserve; 24 stops before remote mode. 20 still reaches the ingress mode, so its 1 is
  // refused. Modes ingress 1, local 2 and remote 3, and a reserve of 5 over capacity 4, are
  // refused too.
  const Case cases[] = {
      {"full record", {32, 2, 0, 0, 2}, 0, 2, 2},
      {"size 0 reads everything", {0, 1, 0, 0, 1}, 0, 1, 1},
      {"larger size reads 32 bytes", {64, 3, 0, 0, 2}, 0, 2, 3},
      {"size 16 reads only the reserve", {16, 4, 9, 9, 9}, 0, 0, 4},
      {"size 24 without remote mode", {24, 1, 0, 0, 9}, 0, 0, 1},
      {"ingress mode 1", {32, 0, 1, 0, 0}, -1, 0, 0},
      {"size 20 with ingress mode 1", {20, 0, 1, 0, 0}, -1, 0, 0},
      {"local delivery mode 2", {32, 0, 0, 2, 0}, -1, 0, 0},
      {"remote mode 3", {32, 0, 0, 0, 3}, -1, 0, 0},
      {"reserve above capacity", {32, 5, 0, 0, 0}, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All four values are reset to 7 before each case, so any write is visible.
    rt_->base_policy = rt_->effective_policy = {7, 7, 7, 7};
    EXPECT_EQ(tavrin_v2_runtime_apply_overload_policy(rt_, &c.policy), c.status);
    if (c.status != 0) {
      EXPECT_EQ(rt_->effective_policy.reply_reserve, 7u);  // unchanged
      continue;
    }
    // On success both copies hold the new policy, and unread modes come back as 0 rather than
    // keeping 7.
    for (const tavrin_v2_overload_values_t& v : {rt_->base_policy, rt_->effective_policy}) {
      EXPECT_EQ(v.ingress_mode, 0u);
      EXPECT_EQ(v.local_delivery_mode, 0u);
      EXPECT_EQ(v.remote_outbound_mode, c.remote_mode);
      EXPECT_EQ(v.reply_reserve, c.reserve);
    }
  }
  tavrin_v2_overload_policy_t ok = {sizeof(ok), 1, 0, 0, 1};
  EXPECT_EQ(tavrin_v2_runtime_apply_overload_policy(nullptr, &ok), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_runtime_apply_overload_policy(rt_, nullptr), TAVRIN_V2_STATUS_INVALID_ARG);
  {
    tavrin::v2::port::MutexLock lock(&rt_->lock);
    // The state is changed under the runtime lock, and applying after start is refused.
    rt_->state = TAVRIN_V2_RUNTIME_STARTED;
  }
  // Zeroing first means a wrongful write of mode 1 would show up.
  rt_->effective_policy = {};
  EXPECT_EQ(tavrin_v2_runtime_apply_overload_policy(rt_, &ok), TAVRIN_V2_STATUS_BAD_STATE);
  EXPECT_EQ(rt_->effective_policy.remote_outbound_mode, 0u);

  uint32_t i = 9, l = 9, r = 9;
  uint64_t reserve = 9;
  // With no policy record, the extract gives back its defaults: here 2 for remote mode and 3 for
  // the reserve.
  EXPECT_EQ(tavrin_v2_runtime_extract_overload_policy_values(nullptr, 0, 0, 2, 3, &i, &l, &r, &reserve), 0);
  EXPECT_EQ(r, 2u);
  EXPECT_EQ(reserve, 3u);
  // A null out pointer for the remote mode is refused.
  EXPECT_EQ(tavrin_v2_runtime_extract_overload_policy_values(&ok, 0, 0, 0, 0, &i, &l, nullptr, &reserve),
            TAVRIN_V2_STATUS_INVALID_ARG);
}

}  // namespace
