// The remote worker: delivery to other runtimes over loopback TCP, failover
// to untried endpoints of the same route, forwarded deadletters, expiry, the
// reply path of requests from a third runtime, and the drain at stop. The
// peers are bare transport providers with a scripted request handler.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commons/tavrin_commons.h"
#include "runtime_harness.h"
#include "tavrin/v2/transport.pb.h"
#include "tavrin_runtime_v2.h"
#include "v2/src/host/alloc.h"
#include "v2/src/host/frame.h"
#include "v2/src/runtime/pipeline.h"

namespace {

namespace transport = tavrin::v2::transport;
using tavrin_test::free_port;
using tavrin_test::kDeadlineMs;
using tavrin_test::wait_readable;

// Tests the worker that sends outbound jobs to other runtimes. A fixture creates a runtime and
// starts the host's lane writers. It starts `Peer` transports on loopback ports and installs route
// snapshots, then hands jobs straight to the worker's ring or, in one test, through the processor.
// Results are read back as frames on the host's response and deadletter pipes, as reply-waiter
// completions, as counter deltas against a snapshot taken before the push, and as monitor events
// logged after a recorded sequence. Plain `TEST` cases at the end call the attempt-list and
// failover-rule helpers directly, without a runtime.
constexpr uint64_t kGeneration = 7;
constexpr int kWrr = TAVRIN_V2_ROUTE_STRATEGY_WEIGHTED_ROUND_ROBIN;
constexpr int kSingleOwner = TAVRIN_V2_ROUTE_STRATEGY_SINGLE_OWNER;

// The correlation id is set equal to the message id, so a peer's response, which correlates to the
// incoming message id, can be matched against the id passed here.
std::string request(const std::string& id, const std::string& target = "svc") {
  transport::Envelope e;
  e.set_message_id(id);
  e.set_correlation_id(id);
  e.set_source("host");
  e.set_target(target);
  e.set_kind(transport::MESSAGE_KIND_REQUEST);
  e.set_payload("payload of " + id);
  return e.SerializeAsString();
}

// Copies into `tavrin_v2_alloc` memory so the runtime can take and free the buffer. On allocation
// failure it returns null and skips the copy.
uint8_t* heap_copy(const std::string& bytes) {
  auto* out = static_cast<uint8_t*>(tavrin_v2_alloc(bytes.size()));
  if (out != nullptr) memcpy(out, bytes.data(), bytes.size());
  return out;
}

// Encodes a bare Deadletter with no original envelope. The peer script and the classifier tests
// both build from it.
std::string deadletter_bytes(transport::DeadletterReason reason, const std::string& detail, uint32_t attempts) {
  transport::Deadletter d;
  d.set_reason(reason);
  d.set_detail(detail);
  d.set_endpoint_attempt_count(attempts);
  return d.SerializeAsString();
}

// What a peer runtime does with each request.
struct Script {
  // `kRespond` returns a response envelope. `kDeadletter` returns a decodable Deadletter carrying
  // the incoming envelope. `kGarbageDeadletter` returns bytes that fail to decode, sent under the
  // deadletter kind.
  enum Answer { kRespond, kDeadletter, kGarbageDeadletter } answer = kRespond;
  // Used only by the deadletter answers; it is also reported through the handler's `reason`
  // out-parameter.
  transport::DeadletterReason reason = transport::DEADLETTER_REASON_UNSPECIFIED;
  std::string detail;
  int delay_ms = 0;              // think time before answering
  // Runs on the peer's handler thread after the delay, while the worker is still waiting for the
  // reply.
  std::function<void()> before;  // runs before the answer
};

// A script that answers with a response after a delay; zero means answer at once.
Script respond_after(int delay_ms) {
  Script s;
  s.delay_ms = delay_ms;
  return s;
}

// The `before` hook lets a test change runtime state between the peer receiving the envelope and
// the worker seeing the refusal.
Script refuse(transport::DeadletterReason reason, std::string detail, std::function<void()> before = nullptr) {
  Script s;
  s.answer = Script::kDeadletter;
  s.reason = reason;
  s.detail = std::move(detail);
  s.before = std::move(before);
  return s;
}

Script garbage_deadletter() {
  Script s;
  s.answer = Script::kGarbageDeadletter;
  return s;
}

// Another runtime's transport on a loopback port, answering by its script.
class Peer {
 public:
  // Tries up to 20 ports from `free_port`, since a port found free can be taken before `start`
  // binds it. `port_` stays 0 if every attempt fails, which `AddPeer` reports.
  Peer(std::string name, Script script) : name_(std::move(name)), script_(std::move(script)) {
    provider_ = tavrin_v2_transport_provider_create();
    for (int attempt = 0; provider_ != nullptr && attempt < 20 && port_ == 0; ++attempt) {
      const uint16_t port = free_port();
      if (tavrin_v2_transport_provider_start(provider_, "127.0.0.1", port, 0, &Peer::Handle, this, nullptr,
                                             nullptr) == 0) {
        port_ = port;
      }
    }
  }
  // `quit_` is set and waiters are woken before stopping the provider. A handler sleeping out a
  // long `delay_ms` (3000 ms in the timeout test) then returns at once instead of holding up the
  // stop.
  ~Peer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    tavrin_v2_transport_provider_stop(provider_);
    tavrin_v2_transport_provider_destroy(provider_);
  }

  uint16_t port() const { return port_; }
  int calls() const { return calls_.load(); }
  // The payload of this peer's responses, to tell who answered.
  std::string signature() const { return "answer from " + name_; }

 private:
  // Static trampoline matching the provider's C callback. `context` is the `this` given to
  // `start`, and the unnamed fourth argument is ignored.
  static tavrin_v2_status_t Handle(void* context, const uint8_t* envelope, size_t length, uint32_t, uint32_t* kind,
                                   uint8_t** reply, size_t* reply_length, uint32_t* reason, char* detail,
                                   size_t capacity) {
    return static_cast<Peer*>(context)->Answer(envelope, length, kind, reply, reply_length, reason, detail,
                                               capacity);
  }

  // Counts the call before anything else, so `calls()` shows that a request reached this peer even
  // when the worker gave up waiting. The reply buffer is heap-allocated for the caller to own.
  // NOMEM is returned when that allocation fails.
  tavrin_v2_status_t Answer(const uint8_t* envelope, size_t length, uint32_t* kind, uint8_t** reply,
                            size_t* reply_length, uint32_t* reason, char* detail, size_t capacity) {
    calls_.fetch_add(1);
    if (script_.delay_ms > 0) {
      std::unique_lock<std::mutex> lock(mu_);
      // The wait ends early when `quit_` becomes true, so the delay is an upper bound that
      // teardown can cut short.
      cv_.wait_for(lock, std::chrono::milliseconds(script_.delay_ms), [this] { return quit_; });
    }
    if (script_.before) script_.before();
    transport::Envelope in;
    // The parse result is not checked. A failed parse leaves `in` empty, and the response then
    // carries empty ids.
    in.ParseFromArray(envelope, static_cast<int>(length));
    std::string out;
    switch (script_.answer) {
      case Script::kRespond: {
        transport::Envelope e;
        e.set_message_id("reply-" + in.message_id());
        e.set_correlation_id(in.message_id());
        e.set_source(name_);
        e.set_target(in.source());
        e.set_kind(transport::MESSAGE_KIND_RESPONSE);
        e.set_payload(signature());
        out = e.SerializeAsString();
        *kind = 1;
        *reason = 0;
        break;
      }
      case Script::kDeadletter: {
        // The peer's own attempt count, which the worker must overwrite.
        transport::Deadletter d;
        d.ParseFromString(deadletter_bytes(script_.reason, script_.detail, 5));
        *d.mutable_original_envelope() = in;
        out = d.SerializeAsString();
        *kind = 2;
        *reason = static_cast<uint32_t>(script_.reason);
        break;
      }
      case Script::kGarbageDeadletter:
        out = std::string("\xff\xff\xff\xff", 4);
        *kind = 2;
        *reason = static_cast<uint32_t>(script_.reason);
        break;
    }
    // Copies the script's detail into the caller's buffer for every answer kind. `snprintf`
    // truncates to `capacity` and always terminates.
    snprintf(detail, capacity, "%s", script_.detail.c_str());
    *reply = heap_copy(out);
    *reply_length = out.size();
    return *reply != nullptr ? TAVRIN_V2_STATUS_OK : TAVRIN_V2_STATUS_NOMEM;
  }

  // The name is also the response's source and, through `signature()`, its payload.
  std::string name_;
  Script script_;
  tavrin_v2_transport_provider_t* provider_ = nullptr;
  uint16_t port_ = 0;
  // Atomic because handler threads increment it while the test thread reads it.
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by `mu_`; read by the wait predicate in `Answer`.
  bool quit_ = false;
};

struct Endpoint {
  uint16_t port;
};
struct Route {
  std::string target;
  int strategy;
  std::vector<Endpoint> endpoints;  // all on 127.0.0.1
};

// Holds one value per runtime counter, indexed by the counter enum, so later reads can be turned
// into deltas.
struct Counters {
  uint64_t v[kTavrinV2RuntimeCounterCount] = {};
  uint64_t operator[](tavrin_v2_runtime_counter_t c) const { return v[c]; }
};

// Each test gets a fresh runtime whose transport provider is started and whose lane writers are
// running. The worker and processor threads are only started when a test asks for them.
class RemoteWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 16 is passed through as given; no test here depends on its meaning.
    tavrin_v2_runtime_create_options_t options = {nullptr, nullptr, 0, 16};
    rt_ = tavrin_v2_runtime_create(&options);
    ASSERT_NE(rt_, nullptr);
    handles_.struct_size = sizeof(handles_);
    // The exported handles supply the read ends of the response and deadletter pipes that
    // `NextResponse` and `NextDeadletter` poll.
    ASSERT_EQ(tavrin_v2_transport_export_host_handles(&rt_->transport, &handles_), 0);
    ASSERT_EQ(tavrin_v2_transport_provider_start(rt_->provider, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr),
              0);
    writers_ = tavrin_test::start_lane_writers(rt_);
  }

  // The worker is stopped before the peers are destroyed, so no in-flight request waits on a peer
  // that is gone. The peers go before the runtime itself is destroyed.
  void TearDown() override {
    if (rt_ == nullptr) return;
    StopWorker();
    peers_.clear();
    tavrin_test::destroy_runtime(rt_, &writers_, handles_);
  }

  void RunWorker() {
    // `EXPECT_EQ` inside the thread records a nonzero return from the worker's main loop as a test
    // failure.
    worker_ = std::thread([this] { EXPECT_EQ(tavrin_v2_runtime_remote_main(rt_), 0); });
  }

  void RunProcessor() {
    processor_ = std::thread([this] { EXPECT_EQ(tavrin_v2_runtime_processor_main(rt_), 0); });
  }

  // Sets stopping, wakes the threads the test runs and waits for them; the
  // processor first, since it feeds the worker.
  void StopWorker() {
    // The stop flag is stored before each wake, so a thread woken from an idle wait sees it and
    // leaves. The processor is joined before the worker is woken, so nothing reaches the ring
    // after the worker's final drain.
    rt_->stopping.store(1);
    tavrin_test::wake(&rt_->processor_wake_mu, &rt_->processor_wake);
    if (processor_.joinable()) processor_.join();
    tavrin_test::wake(&rt_->remote_wake_mu, &rt_->remote_wake);
    if (worker_.joinable()) worker_.join();
  }

  // Peers live in `peers_` until teardown, so references returned here stay valid for the whole
  // test. Tests that loop over cases keep adding peers.
  Peer& AddPeer(const std::string& name, Script script = {}) {
    peers_.push_back(std::make_unique<Peer>(name, std::move(script)));
    EXPECT_NE(peers_.back()->port(), 0) << "no port to serve on";
    return *peers_.back();
  }

  // Inner endpoint vectors are all filled in the first loop. Their `data()` pointers are taken
  // only in the second loop, after no more inner push_back can reallocate them. `host` is static
  // because the control struct takes a non-const `char*` that must outlive this call.
  void InstallRoutes(uint64_t generation, const std::vector<Route>& routes) {
    std::vector<std::vector<tavrin_v2_control_endpoint_t>> endpoints;
    std::vector<tavrin_v2_control_route_t> control;
    static char host[] = "127.0.0.1";
    for (const Route& r : routes) {
      endpoints.emplace_back();
      for (const Endpoint& e : r.endpoints) endpoints.back().push_back({host, e.port, 1, 0});
    }
    for (size_t i = 0; i < routes.size(); ++i) {
      control.push_back({const_cast<char*>(routes[i].target.c_str()), routes[i].strategy, nullptr, 0,
                         endpoints[i].data(), endpoints[i].size()});
    }
    // Later calls replace the table. Several tests install a new generation or target mid-test to
    // test what the worker does with stale jobs.
    tavrin_v2_control_snapshot_t snapshot = {generation, control.data(), control.size()};
    ASSERT_TRUE(tavrin_test::install_snapshot(rt_, snapshot));
  }

  // A job as the processor makes it, routed to 127.0.0.1:port.
  tavrin_v2_remote_outbound_job_t* Job(const std::string& bytes, uint16_t port, uint32_t timeout_ms = 5000,
                                       tavrin_v2_remote_reply_waiter_t* waiter = nullptr) {
    // Zeroed allocation leaves every job field not set below at zero or null. The worker receives
    // the job already bound to one endpoint, the way the processor hands it over.
    auto* job =
        static_cast<tavrin_v2_remote_outbound_job_t*>(tavrin_v2_zalloc(1, sizeof(tavrin_v2_remote_outbound_job_t)));
    job->frame = tavrin_v2_frame_alloc(bytes.size());
    memcpy(job->frame, bytes.data(), bytes.size());
    job->length = bytes.size();
    job->generation = kGeneration;
    uint64_t now = 0;
    EXPECT_EQ(tavrin_commons_monotonic_now_ns(&now), 0);
    // The deadline is the monotonic clock plus the budget in nanoseconds; 5000 ms becomes now +
    // 5,000,000,000 ns.
    job->deadline_ns = now + static_cast<uint64_t>(timeout_ms) * 1000000u;
    job->timeout_ms = timeout_ms;
    // The host is heap-duplicated so the job owns it and the job destroy function can free it.
    job->endpoint_host = tavrin_v2_runtime_dup_cstr("127.0.0.1");
    job->endpoint_port = port;
    job->expects_reply = 1;
    job->reply_waiter = waiter;
    return job;
  }

  void Push(tavrin_v2_remote_outbound_job_t* job) {
    const tavrin_v2_status_t rc = tavrin_v2_runtime_enqueue_remote_job(rt_, job, nullptr);
    // On success the runtime owns the job. On failure the test destroys it before asserting, so a
    // failing test does not leak it.
    if (rc != 0) tavrin_v2_remote_outbound_job_destroy(job);
    ASSERT_EQ(rc, 0);
  }

  // A waiter registered as the handler of a third runtime's request does;
  // the job gets one reference, the test keeps its own.
  tavrin_v2_remote_reply_waiter_t* PeerWaiter(const std::string& id) {
    tavrin_v2_remote_reply_waiter_t* waiter = nullptr;
    EXPECT_EQ(tavrin_v2_remote_reply_waiter_create(&waiter), 0);
    EXPECT_EQ(tavrin_v2_remote_reply_registry_register(&rt_->reply_registry, id.c_str(), waiter), 0);
    // The registry's entry holds the reference the job will consume. The extra retain keeps the
    // waiter alive for the test's own wait and release after the worker completes it.
    tavrin_v2_remote_reply_waiter_retain(waiter);
    return waiter;
  }

  std::optional<std::string> NextFrame(int fd) { return tavrin_test::read_frame(fd); }

  transport::Envelope NextResponse() {
    transport::Envelope e;
    // `read_frame` returns empty when no frame arrives in time; the test then fails here instead
    // of blocking.
    std::optional<std::string> bytes = NextFrame(handles_.response_read_fd);
    EXPECT_TRUE(bytes.has_value()) << "no response arrived";
    if (bytes) {
      EXPECT_TRUE(e.ParseFromString(*bytes));
    }
    return e;
  }

  // The next deadletter, decoded, and its transport-failure record.
  transport::Deadletter NextDeadletter(tavrin_v2_transport_failure_t* failure = nullptr) {
    transport::Deadletter d;
    std::optional<std::string> bytes = NextFrame(handles_.deadletter_read_fd);
    EXPECT_TRUE(bytes.has_value()) << "no deadletter arrived";
    if (bytes) {
      EXPECT_TRUE(d.ParseFromString(*bytes));
      if (failure != nullptr) {
        // Decodes the same frame a second time to pull out the structured failure record that
        // travels with the deadletter.
        EXPECT_EQ(tavrin_v2_transport_parse_deadletter_transport_failure(
                      reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(), failure),
                  0);
      }
    }
    return d;
  }

  Counters Snapshot() {
    Counters c;
    for (unsigned i = 0; i < kTavrinV2RuntimeCounterCount; ++i) {
      c.v[i] = tavrin::v2::counter(rt_, static_cast<tavrin_v2_runtime_counter_t>(i)).load();
    }
    return c;
  }
  uint64_t Grew(const Counters& before, tavrin_v2_runtime_counter_t c) {
    // Returns the growth of one counter since `before`. Unsigned subtraction means a counter that
    // went down would show up as a huge value, not a negative one.
    return tavrin::v2::counter(rt_, c).load() - before[c];
  }

  // Events recorded after `after` (a log sequence), oldest first.
  std::vector<tavrin_v2_monitor_event_t> Events(uint64_t after = 0) {
    tavrin_v2_event_log_snapshot_t snapshot = {};
    EXPECT_EQ(tavrin_v2_runtime_get_event_log_snapshot(rt_, after, 0, &snapshot), 0);
    // The events are copied out before the snapshot is freed, so the returned vector owns its
    // data.
    std::vector<tavrin_v2_monitor_event_t> events(snapshot.events, snapshot.events + snapshot.count);
    tavrin_v2_runtime_free_event_log_snapshot(&snapshot);
    return events;
  }
  uint64_t LastEventSequence() {
    std::vector<tavrin_v2_monitor_event_t> events = Events();
    // Returns 0 for an empty log, which `Events(0)` treats as "everything". Tests take this value
    // before pushing so that only the events their job produced are read back.
    return events.empty() ? 0 : events.back().log_sequence;
  }

  tavrin_v2_runtime_t* rt_ = nullptr;
  tavrin_v2_host_handles_t handles_ = {};
  std::thread worker_, processor_;
  std::vector<std::thread> writers_;
  std::vector<std::unique_ptr<Peer>> peers_;
};

// Compares all five classification fields, so a failure with the right code but the wrong
// certainty or scope still fails the check.
void expect_failure(const tavrin_v2_transport_failure_t& got, const tavrin_v2_transport_failure_t& want) {
  EXPECT_EQ(got.domain, want.domain);
  EXPECT_EQ(got.phase, want.phase);
  EXPECT_EQ(got.code, want.code);
  EXPECT_EQ(got.certainty, want.certainty);
  EXPECT_EQ(got.scope, want.scope);
}

// The record expected when a connect to a refusing loopback port fails: the request was not
// delivered, and the fault is scoped to that endpoint.
constexpr tavrin_v2_transport_failure_t kConnectRefused = {
    TAVRIN_V2_FAILURE_DOMAIN_CONNECTIVITY, TAVRIN_V2_FAILURE_PHASE_CONNECT, TAVRIN_V2_FAILURE_CODE_CONNECT_FAILED,
    TAVRIN_V2_FAILURE_CERTAINTY_NOT_DELIVERED, TAVRIN_V2_FAILURE_SCOPE_ENDPOINT};

// Responses ----------------------------------------------------------------

TEST_F(RemoteWorker, ResponseReachesTheHostIncludingOneThatStartsLate) {
  // The second peer thinks longer than one socket wait slice but well
  // within the job's budget.
  Peer& quick = AddPeer("quick");
  // 1500 ms exceeds one socket wait slice but stays well under the 5000 ms job budget, so the
  // worker must keep waiting across slices.
  Peer& slow = AddPeer("slow", respond_after(1500));
  // The route lists only `quick`, yet the job for `slow` still goes out. The worker sends to the
  // endpoint already on the job and does not route again on the first attempt.
  InstallRoutes(kGeneration, {{"svc", kSingleOwner, {{quick.port()}}}});
  RunWorker();
  const Counters before = Snapshot();
  Push(Job(request("a"), quick.port()));
  Push(Job(request("b"), slow.port(), 5000));

  // `quick` answers at once and `slow` after 1.5 s, so the responses arrive in push order.
  transport::Envelope first = NextResponse();
  EXPECT_EQ(first.correlation_id(), "a");
  EXPECT_EQ(first.payload(), quick.signature());
  transport::Envelope second = NextResponse();
  EXPECT_EQ(second.correlation_id(), "b");
  EXPECT_EQ(second.payload(), slow.signature());

  EXPECT_EQ(Grew(before, kCounterRemoteResponsesForwarded), 2u);
  EXPECT_EQ(Grew(before, kCounterRemoteFailoverRecoveries), 0u);
  EXPECT_EQ(Grew(before, kCounterDeadlettersEmitted), 0u);
  int forwarded = 0;
  // The events are counted without a baseline sequence. A fresh runtime logs nothing else of this
  // kind before these jobs.
  for (const auto& e : Events()) {
    if (e.kind != 7) continue;
    ++forwarded;
    EXPECT_EQ(e.value, 0u);
    EXPECT_EQ(e.a, 0u);
    EXPECT_EQ(e.b, 1u);  // one endpoint tried
  }
  EXPECT_EQ(forwarded, 2);
}

// Failover on transport failures -------------------------------------------

TEST_F(RemoteWorker, ClosedEndpointFailsOverToTheLiveOne) {
  const tavrin_test::RefusingPort refusing;
  const uint16_t dead = refusing.port();
  Peer& live = AddPeer("live");
  // Round robin lists the dead port first, so after the refusal the only untried endpoint is
  // `live`.
  InstallRoutes(kGeneration, {{"svc", kWrr, {{dead}, {live.port()}}}});
  RunWorker();
  const Counters before = Snapshot();
  const uint64_t seen = LastEventSequence();
  Push(Job(request("a"), dead));

  transport::Envelope reply = NextResponse();
  EXPECT_EQ(reply.correlation_id(), "a");
  EXPECT_EQ(reply.payload(), live.signature());
  EXPECT_EQ(live.calls(), 1);
  EXPECT_EQ(Grew(before, kCounterRemoteFailoverAttempts), 1u);
  EXPECT_EQ(Grew(before, kCounterRemoteFailoverRecoveries), 1u);
  EXPECT_EQ(Grew(before, kCounterRemoteFailoverExhausted), 0u);
  EXPECT_EQ(Grew(before, kCounterRemoteResponsesForwarded), 1u);
  // The refused connection is not a transport-failure deadletter.
  EXPECT_EQ(Grew(before, kCounterRemoteTransportFailures), 0u);
  std::vector<tavrin_v2_monitor_event_t> events = Events(seen);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, 7u);
  // `b` counts endpoints tried: the refused one plus `live`.
  EXPECT_EQ(events[0].b, 2u);
}

TEST_F(RemoteWorker, RoutedByTheProcessorOntoAClosedEndpointStillReachesTheLiveOne) {
  // Round robin starts at the first endpoint, which is closed.
  const tavrin_test::RefusingPort refusing;
  const uint16_t dead = refusing.port();
  Peer& live = AddPeer("live");
  InstallRoutes(kGeneration, {{"svc", kWrr, {{dead}, {live.port()}}}});
  // The processor is started before the worker so it can route the owned item into the worker's
  // ring.
  RunProcessor();
  RunWorker();
  const std::string bytes = request("routed");
  // The frame is taken by the runtime on a successful enqueue. The trailing zero and null fill the
  // item's remaining fields.
  tavrin_v2_owned_item_t item = {tavrin_v2_frame_alloc(bytes.size()), bytes.size(), 0, nullptr};
  memcpy(item.frame, bytes.data(), bytes.size());
  ASSERT_EQ(tavrin_v2_runtime_enqueue_owned_item(rt_, &item), 0);
  transport::Envelope reply = NextResponse();
  EXPECT_EQ(reply.correlation_id(), "routed");
  EXPECT_EQ(reply.payload(), live.signature());
  EXPECT_EQ(tavrin::v2::counter(rt_, kCounterRemoteFailoverRecoveries).load(), 1u);
}

TEST_F(RemoteWorker, EveryEndpointDeadGivesOneDeadletterWithTheFailureRecord) {
  // Both endpoints refuse connections, so the single failover attempt also fails and nothing is
  // left to try.
  const tavrin_test::RefusingPort refusing[2];
  const uint16_t first = refusing[0].port();
  const uint16_t second = refusing[1].port();
  InstallRoutes(kGeneration, {{"svc", kWrr, {{first}, {second}}}});
  RunWorker();
  const Counters before = Snapshot();
  const uint64_t seen = LastEventSequence();
  Push(Job(request("a"), first));

  tavrin_v2_transport_failure_t failure = {};
  transport::Deadletter d = NextDeadletter(&failure);
  EXPECT_EQ(d.reason(), transport::DEADLETTER_REASON_REMOTE_TRANSPORT_FAILED);
  EXPECT_EQ(d.detail(), "no eligible endpoint for route strategy");
  EXPECT_EQ(d.endpoint_attempt_count(), 2u);
  EXPECT_EQ(d.active_generation(), kGeneration);
  EXPECT_EQ(d.resolved_host(), "127.0.0.1");
  // The deadletter reports the last endpoint tried, not the one the job was routed to.
  EXPECT_EQ(d.resolved_port(), second);  // the endpoint tried last
  EXPECT_EQ(d.original_envelope().message_id(), "a");
  expect_failure(failure, kConnectRefused);

  // One failover attempt: the first try was the routed endpoint, and the second was the failover.
  EXPECT_EQ(Grew(before, kCounterRemoteFailoverAttempts), 1u);
  EXPECT_EQ(Grew(before, kCounterRemoteFailoverExhausted), 1u);
  EXPECT_EQ(Grew(before, kCounterRemoteTransportFailures), 1u);
  EXPECT_EQ(Grew(before, kCounterDeadlettersEmitted), 1u);
  std::vector<tavrin_v2_monitor_event_t> events = Events(seen);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, 11u);
  EXPECT_EQ(events[0].b, 2u);
}

TEST_F(RemoteWorker, FailoverStopsWhenTheRouteChangedUnderTheJob) {
  // The job was routed under generation 7 to a closed endpoint; by the time
  // its first attempt fails the table is no longer the one that routed it.
  struct Case {
    const char* name;
    uint64_t generation;
    int strategy;
    const char* target;
    const char* detail;
  };
  const Case cases[] = {
      {"new generation", kGeneration + 1, kWrr, "svc", "route generation changed before failover attempt"},
      {"route gone", kGeneration, kWrr, "other", "route disappeared before failover attempt"},
      {"single owner", kGeneration, kSingleOwner, "svc", "single-owner endpoint is unavailable"},
  };
  // One worker serves every case. Each case installs its own snapshot, and counters are read per
  // case from a fresh baseline.
  const tavrin_test::RefusingPort refusing;
  const uint16_t dead = refusing.port();
  Peer& live = AddPeer("live");
  RunWorker();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Endpoint> endpoints = {{dead}};
    // Single owner lists only the dead port, so there is no second endpoint to fall back to.
    if (c.strategy != kSingleOwner) endpoints.push_back({live.port()});  // one owner only
    // Each case breaks failover differently. Generation 8 differs from the job's 7; target "other"
    // leaves no "svc" route; single owner has no alternative.
    InstallRoutes(c.generation, {{c.target, c.strategy, endpoints}});
    const Counters before = Snapshot();
    Push(Job(request(c.name), dead));
    tavrin_v2_transport_failure_t failure = {};
    transport::Deadletter d = NextDeadletter(&failure);
    EXPECT_EQ(d.reason(), transport::DEADLETTER_REASON_REMOTE_TRANSPORT_FAILED);
    EXPECT_EQ(d.detail(), c.detail);
    EXPECT_EQ(d.endpoint_attempt_count(), 1u);
    // The deadletter records the generation the job was routed under, even when the table has
    // moved on.
    EXPECT_EQ(d.active_generation(), kGeneration);  // the job's own
    EXPECT_EQ(d.resolved_port(), dead);
    expect_failure(failure, kConnectRefused);
    // Failover stops before any new endpoint is chosen, so no attempt is counted, but the job is
    // still counted as exhausted.
    EXPECT_EQ(Grew(before, kCounterRemoteFailoverAttempts), 0u);
    EXPECT_EQ(Grew(before, kCounterRemoteFailoverExhausted), 1u);
  }
  EXPECT_EQ(live.calls(), 0);
}

TEST_F(RemoteWorker, ReplyTimeoutIsNotFailedOverAndCountsTheEndpoint) {
  // The request reached the peer: another endpoint must not run it twice.
  Peer& sleepy = AddPeer("sleepy", respond_after(3000));
  Peer& other = AddPeer("other");
  InstallRoutes(kGeneration, {{"svc", kWrr, {{sleepy.port()}, {other.port()}}}});
  RunWorker();
  const Counters before = Snapshot();
  // A 300 ms budget against a 3000 ms delay: the request is delivered, and the worker gives up on
  // the reply long before the peer answers.
  Push(Job(request("a"), sleepy.port(), 300));
  tavrin_v2_transport_failure_t failure = {};
  transport::Deadletter d = NextDeadletter(&failure);
  EXPECT_EQ(d.reason(), transport::DEADLETTER_REASON_REMOTE_REPLY_TIMEOUT);
  EXPECT_EQ(d.detail(), "tcp reply timed out");
  EXPECT_EQ(d.endpoint_attempt_count(), 1u);
  // The read timed out after the send, so delivery is ambiguous and the scope is the connection.
  // That pair is not failover-eligible, as the rules test at the end shows.
  expect_failure(failure, {TAVRIN_V2_FAILURE_DOMAIN_CONNECTIVITY, TAVRIN_V2_FAILURE_PHASE_READ,
                           TAVRIN_V2_FAILURE_CODE_RESPONSE_TIMEOUT, TAVRIN_V2_FAILURE_CERTAINTY_AMBIGUOUS,
                           TAVRIN_V2_FAILURE_SCOPE_CONNECTION});
  EXPECT_EQ(other.calls(), 0);
  EXPECT_EQ(Grew(before, kCounterRemoteReplyTimeouts), 1u);
  EXPECT_EQ(Grew(before, kCounterRemoteFailoverAttempts), 0u);
  EXPECT_EQ(Grew(before, kCounterRemoteFailoverExhausted), 0u);
}

// Deadletters from the other runtime ---------------------------------------

TEST_F(RemoteWorker, PeerDeadlettersAreRetriedOnlyWhenThePeerNeverTookTheEnvelope) {
  // In every case the first endpoint receives and refuses the envelope. The worker must retry only
  // on refusals that show the peer never took ownership.
  struct Case {
    const char* name;
    Script first;  // the endpoint the job goes to
    int strategy;  // round robin also lists a healthy second endpoint
    bool recovered;
    transport::DeadletterReason reason;  // when not recovered
    const char* detail;
    uint32_t attempts;
    tavrin_v2_runtime_counter_t grows;  // by exactly one
  };
  // Route miss is final and forwarded as is. Queue rejected and handoff failed are retryable and
  // recover on the second endpoint. A retryable refusal under single owner is exhausted. An empty
  // peer detail is replaced by the worker's own text. Undecodable deadletter bytes become a
  // transport failure.
  const Case cases[] = {
      {"route miss is forwarded", refuse(transport::DEADLETTER_REASON_ROUTE_MISS, "no such target"),
       kWrr, false, transport::DEADLETTER_REASON_ROUTE_MISS, "no such target", 1,
       kCounterRemoteDeadlettersForwarded},
      {"queue rejected fails over", refuse(transport::DEADLETTER_REASON_QUEUE_REJECTED, "full"), kWrr,
       true, {}, nullptr, 0, kCounterRemoteFailoverRecoveries},
      {"handoff failed fails over",
       refuse(transport::DEADLETTER_REASON_LOCAL_HANDOFF_FAILED, "no handoff"), kWrr, true, {},
       nullptr, 0, kCounterRemoteFailoverRecoveries},
      {"queue rejected on a single owner",
       refuse(transport::DEADLETTER_REASON_QUEUE_REJECTED, "peer queue full"), kSingleOwner, false,
       transport::DEADLETTER_REASON_QUEUE_REJECTED, "peer queue full", 1, kCounterRemoteFailoverExhausted},
      {"stopped peer without detail", refuse(transport::DEADLETTER_REASON_RUNTIME_STOPPED, ""),
       kSingleOwner, false, transport::DEADLETTER_REASON_RUNTIME_STOPPED,
       "remote endpoint rejected before handler ownership", 1, kCounterRemoteFailoverExhausted},
      {"malformed deadletter", garbage_deadletter(), kWrr,
       false, transport::DEADLETTER_REASON_REMOTE_TRANSPORT_FAILED, "remote endpoint returned malformed deadletter", 1,
       kCounterRemoteTransportFailures},
  };
  RunWorker();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh peers per case, named by case, so responses and call counts never mix between cases.
    Peer& first = AddPeer(std::string("first/") + c.name, c.first);
    Peer& second = AddPeer(std::string("second/") + c.name);
    std::vector<Endpoint> endpoints = {{first.port()}};
    if (c.strategy != kSingleOwner) endpoints.push_back({second.port()});  // one owner only
    InstallRoutes(kGeneration, {{"svc", c.strategy, endpoints}});
    const Counters before = Snapshot();
    const uint64_t seen = LastEventSequence();
    Push(Job(request(c.name), first.port()));

    if (c.recovered) {
      transport::Envelope reply = NextResponse();
      EXPECT_EQ(reply.payload(), second.signature());
      EXPECT_EQ(Grew(before, kCounterRemoteFailoverAttempts), 1u);
      EXPECT_EQ(Grew(before, c.grows), 1u);
      EXPECT_EQ(Grew(before, kCounterDeadlettersEmitted), 0u);
      continue;
    }
    tavrin_v2_transport_failure_t failure = {};
    transport::Deadletter d = NextDeadletter(&failure);
    EXPECT_EQ(d.reason(), c.reason);
    EXPECT_EQ(d.detail(), c.detail);
    // The expected count is 1 in every failing case, although the peer stamped 5. The worker
    // rewrites the count with its own tally.
    EXPECT_EQ(d.endpoint_attempt_count(), c.attempts);
    EXPECT_EQ(d.original_envelope().message_id(), c.name);
    EXPECT_EQ(second.calls(), 0);
    EXPECT_EQ(Grew(before, c.grows), 1u);
    EXPECT_EQ(Grew(before, kCounterDeadlettersEmitted), 1u);
    EXPECT_EQ(Grew(before, kCounterRemoteFailoverAttempts), 0u);
    if (c.first.answer == Script::kGarbageDeadletter) {
      expect_failure(failure, {TAVRIN_V2_FAILURE_DOMAIN_PROTOCOL, TAVRIN_V2_FAILURE_PHASE_READ,
                               TAVRIN_V2_FAILURE_CODE_RESPONSE_MALFORMED, TAVRIN_V2_FAILURE_CERTAINTY_AMBIGUOUS,
                               TAVRIN_V2_FAILURE_SCOPE_CONNECTION});
    } else {
      // None of these deadletters comes from a transport failure, and the certainty field is
      // checked to be 0.
      EXPECT_EQ(failure.certainty, 0u);
    }
    if (c.grows == kCounterRemoteDeadlettersForwarded) {
      std::vector<tavrin_v2_monitor_event_t> events = Events(seen);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].kind, 8u);
      EXPECT_EQ(events[0].a, static_cast<uint64_t>(c.reason));
      EXPECT_EQ(events[0].b, 1u);
    }
  }
}

TEST_F(RemoteWorker, SnapshotAppliedWhileThePeerRejectsStopsTheFailover) {
  // The peer refuses the envelope (retryable), but a new snapshot lands
  // before the worker looks for another endpoint.
  Peer* healthy = nullptr;
  // The `before` hook runs on the peer's handler thread after it received the envelope but before
  // it answers. It installs generation 8 while the worker is waiting. `healthy` is captured by
  // reference because it is only assigned after this peer is created.
  Peer& rejecting =
      AddPeer("rejecting", refuse(transport::DEADLETTER_REASON_QUEUE_REJECTED, "peer queue full", [&] {
                InstallRoutes(kGeneration + 1, {{"svc", kWrr, {{healthy->port()}}}});
              }));
  healthy = &AddPeer("healthy");
  InstallRoutes(kGeneration, {{"svc", kWrr, {{rejecting.port()}, {healthy->port()}}}});
  RunWorker();
  const Counters before = Snapshot();
  Push(Job(request("a"), rejecting.port()));
  transport::Deadletter d = NextDeadletter();
  EXPECT_EQ(d.reason(), transport::DEADLETTER_REASON_QUEUE_REJECTED);
  EXPECT_EQ(d.detail(), "peer queue full");
  EXPECT_EQ(d.endpoint_attempt_count(), 1u);
  // The forwarded deadletter keeps the peer's reason and detail, and the job's own generation 7.
  EXPECT_EQ(d.active_generation(), kGeneration);
  EXPECT_EQ(healthy->calls(), 0);
  EXPECT_EQ(Grew(before, kCounterRemoteFailoverExhausted), 1u);
}

// Expiry -------------------------------------------------------------------

TEST_F(RemoteWorker, JobExpiredWhileQueuedIsNeverSent) {
  Peer& peer = AddPeer("peer");
  InstallRoutes(kGeneration, {{"svc", kSingleOwner, {{peer.port()}}}});
  const Counters before = Snapshot();
  tavrin_v2_remote_outbound_job_t* job = Job(request("late"), peer.port());
  // A deadline of 1 ns is earlier than any current monotonic reading, so the job is expired
  // whenever the worker looks at it.
  job->deadline_ns = 1;  // long gone
  Push(job);
  // The job is queued before the worker starts, so the expiry check happens on dequeue, before any
  // connect.
  RunWorker();
  tavrin_v2_transport_failure_t failure = {};
  transport::Deadletter d = NextDeadletter(&failure);
  EXPECT_EQ(d.reason(), transport::DEADLETTER_REASON_EXPIRED_BEFORE_DELIVERY);
  EXPECT_EQ(d.detail(), "remote delivery budget expired before transport attempt");
  // Zero attempts show no transport attempt was made. The resolved port is still the one the job
  // was bound to.
  EXPECT_EQ(d.endpoint_attempt_count(), 0u);
  EXPECT_EQ(d.resolved_port(), peer.port());
  EXPECT_EQ(failure.certainty, 0u);
  EXPECT_EQ(peer.calls(), 0);
  EXPECT_EQ(Grew(before, kCounterRemoteFailoverExhausted), 0u);
  EXPECT_EQ(Grew(before, kCounterDeadlettersEmitted), 1u);
}

// Requests that came from a third runtime ----------------------------------

TEST_F(RemoteWorker, RepliesToAPeerRequestCompleteItsWaiterNotTheHost) {
  Peer& answering = AddPeer("answering");
  Peer& refusing =
      AddPeer("refusing", refuse(transport::DEADLETTER_REASON_ROUTE_MISS, "unknown there"));
  // The route lists only `answering`. The job for `refusing` still goes to its own port, as each
  // job carries its endpoint.
  InstallRoutes(kGeneration, {{"svc", kSingleOwner, {{answering.port()}}}});
  RunWorker();
  tavrin_v2_remote_reply_waiter_t* for_response = PeerWaiter("p1");
  tavrin_v2_remote_reply_waiter_t* for_deadletter = PeerWaiter("p2");
  // Passing a waiter makes the worker complete that waiter with the reply instead of writing it to
  // the host's pipes.
  Push(Job(request("p1"), answering.port(), 5000, for_response));
  Push(Job(request("p2"), refusing.port(), 5000, for_deadletter));

  int kind = -1, reason = -1;
  void* payload = nullptr;
  uint64_t length = 0;
  char detail[kTavrinV2ReplyDetailSize] = {};
  ASSERT_EQ(tavrin_v2_remote_reply_waiter_wait(for_response, kDeadlineMs, &kind, &payload, &length, &reason, detail,
                                               sizeof(detail)),
            0);
  EXPECT_EQ(kind, kTavrinV2ReplyKindResponse);
  EXPECT_EQ(reason, 0);
  transport::Envelope e;
  EXPECT_TRUE(e.ParseFromArray(payload, static_cast<int>(length)));
  EXPECT_EQ(e.correlation_id(), "p1");
  EXPECT_EQ(e.payload(), answering.signature());
  // The payload is released through the function matching its reply kind, since response and
  // deadletter payloads are released by kind.
  tavrin_v2_remote_reply_payload_release(kind, payload);

  ASSERT_EQ(tavrin_v2_remote_reply_waiter_wait(for_deadletter, kDeadlineMs, &kind, &payload, &length, &reason, detail,
                                               sizeof(detail)),
            0);
  EXPECT_EQ(kind, kTavrinV2ReplyKindDeadletter);
  EXPECT_EQ(reason, transport::DEADLETTER_REASON_ROUTE_MISS);
  EXPECT_STREQ(detail, "unknown there");
  transport::Deadletter d;
  EXPECT_TRUE(d.ParseFromArray(payload, static_cast<int>(length)));
  EXPECT_EQ(d.endpoint_attempt_count(), 1u);  // re-stamped over the peer's 5
  tavrin_v2_remote_reply_payload_release(kind, payload);

  // Both left the registry: the ids are free again.
  EXPECT_EQ(tavrin_v2_remote_reply_registry_take(&rt_->reply_registry, "p1", nullptr), nullptr);
  EXPECT_EQ(tavrin_v2_remote_reply_registry_take(&rt_->reply_registry, "p2", nullptr), nullptr);
  tavrin_v2_remote_reply_waiter_release(for_response);
  tavrin_v2_remote_reply_waiter_release(for_deadletter);

  // The host's pipes saw neither: the next frames on them are for host jobs.
  Push(Job(request("host-1"), answering.port()));
  Push(Job(request("host-2"), refusing.port()));
  EXPECT_EQ(NextResponse().correlation_id(), "host-1");
  EXPECT_EQ(NextDeadletter().original_envelope().message_id(), "host-2");
}

// Stop ---------------------------------------------------------------------

TEST_F(RemoteWorker, StopTurnsQueuedJobsIntoRuntimeStoppedDeadletters) {
  Peer& peer = AddPeer("peer");
  InstallRoutes(kGeneration, {{"svc", kSingleOwner, {{peer.port()}}}});
  // The waiter's job sits between two host jobs to show the drain handles both kinds in ring
  // order.
  tavrin_v2_remote_reply_waiter_t* waiter = PeerWaiter("w");
  Push(Job(request("q1"), peer.port()));
  Push(Job(request("w"), peer.port(), 5000, waiter));
  Push(Job(request("q2"), peer.port()));
  const Counters before = Snapshot();
  // Stopping is set before the worker ever runs: it must still empty the
  // ring before it returns.
  rt_->stopping.store(1);
  RunWorker();
  // Joined directly because the worker should return by itself after draining. `StopWorker` in
  // teardown then finds nothing to join.
  worker_.join();

  for (const char* id : {"q1", "q2"}) {
    transport::Deadletter d = NextDeadletter();
    EXPECT_EQ(d.original_envelope().message_id(), id);
    EXPECT_EQ(d.reason(), transport::DEADLETTER_REASON_RUNTIME_STOPPED);
    EXPECT_EQ(d.detail(), "runtime stopped before remote delivery");
    EXPECT_EQ(d.endpoint_attempt_count(), 0u);
    EXPECT_EQ(d.resolved_port(), peer.port());
  }
  int kind = -1, reason = -1;
  void* payload = nullptr;
  uint64_t length = 0;
  ASSERT_EQ(tavrin_v2_remote_reply_waiter_wait(waiter, kDeadlineMs, &kind, &payload, &length, &reason, nullptr, 0),
            0);
  EXPECT_EQ(kind, kTavrinV2ReplyKindDeadletter);
  EXPECT_EQ(reason, transport::DEADLETTER_REASON_RUNTIME_STOPPED);
  tavrin_v2_remote_reply_payload_release(kind, payload);
  tavrin_v2_remote_reply_waiter_release(waiter);

  EXPECT_EQ(peer.calls(), 0);
  // Three deadletters: the two on the host pipe plus the one handed to the waiter.
  EXPECT_EQ(Grew(before, kCounterDeadlettersEmitted), 3u);
  // Head equal to tail means the ring is empty, and the queue-depth counter agrees.
  EXPECT_EQ(rt_->remote_ring.tail.load() - rt_->remote_ring.head.load(), 0u);
  EXPECT_EQ(tavrin::v2::counter(rt_, kCounterRemoteQueueDepth).load(), 0u);
}

TEST_F(RemoteWorker, IdleWorkerWakesForAJobAndForStop) {
  Peer& peer = AddPeer("peer");
  InstallRoutes(kGeneration, {{"svc", kSingleOwner, {{peer.port()}}}});
  // The worker is started before any job exists, so both the push and the stop must wake it from
  // its idle wait.
  RunWorker();  // waits on an empty ring
  Push(Job(request("a"), peer.port()));
  EXPECT_EQ(NextResponse().correlation_id(), "a");
  StopWorker();  // returns only once the worker has ended
  EXPECT_FALSE(worker_.joinable());
}

// Helpers ------------------------------------------------------------------

TEST(RemoteAttemptList, RecordsDistinctEndpointsAndRefusesBadOnes) {
  tavrin_v2_remote_endpoint_attempt_list_t list = {};
  // A null list, a null or empty host and port 0 are each refused with INVALID_ARG, and the count
  // stays 0.
  EXPECT_EQ(tavrin_v2_remote_endpoint_attempt_list_record(nullptr, "a", 1), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_remote_endpoint_attempt_list_record(&list, nullptr, 1), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_remote_endpoint_attempt_list_record(&list, "", 1), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_remote_endpoint_attempt_list_record(&list, "a", 0), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_remote_endpoint_attempt_list_count(&list), 0u);
  // Count and data tolerate a null list, returning 0 and null.
  EXPECT_EQ(tavrin_v2_remote_endpoint_attempt_list_count(nullptr), 0u);
  EXPECT_EQ(tavrin_v2_remote_endpoint_attempt_list_data(nullptr), nullptr);

  // Twenty endpoints: the array grows twice and keeps them in order; an
  // equal host and port is listed once, another port is another endpoint.
  for (uint16_t port = 1; port <= 20; ++port) {
    char host[16];
    snprintf(host, sizeof(host), "h%u", port);
    ASSERT_EQ(tavrin_v2_remote_endpoint_attempt_list_record(&list, host, port), 0);
    // The second record of the same host and port succeeds without adding an entry, so the
    // 20-iteration loop leaves 20 entries.
    ASSERT_EQ(tavrin_v2_remote_endpoint_attempt_list_record(&list, host, port), 0);
  }
  // "h1" is already listed with port 1; port 2 makes it a separate, 21st endpoint.
  EXPECT_EQ(tavrin_v2_remote_endpoint_attempt_list_record(&list, "h1", 2), 0);
  ASSERT_EQ(tavrin_v2_remote_endpoint_attempt_list_count(&list), 21u);
  const tavrin_v2_endpoint_attempt_t* data = tavrin_v2_remote_endpoint_attempt_list_data(&list);
  EXPECT_STREQ(data[0].host, "h1");
  EXPECT_EQ(data[19].port, 20);
  EXPECT_STREQ(data[20].host, "h1");
  EXPECT_EQ(data[20].port, 2);

  tavrin_v2_remote_endpoint_attempt_list_cleanup(&list);
  EXPECT_EQ(tavrin_v2_remote_endpoint_attempt_list_count(&list), 0u);
  EXPECT_EQ(tavrin_v2_remote_endpoint_attempt_list_data(&list), nullptr);
  // Cleanup accepts null without failing.
  tavrin_v2_remote_endpoint_attempt_list_cleanup(nullptr);
}

TEST(RemoteAttemptList, OutOfMemoryLeavesTheListAsItWas) {
  tavrin_v2_remote_endpoint_attempt_list_t list = {};
  // 1: the host copy; 2: the array (first made, then grown past 8).
  for (uint64_t nth : {1u, 2u}) {
    for (size_t filled : {0u, 8u}) {
      SCOPED_TRACE(testing::Message() << "failing allocation " << nth << " with " << filled << " listed");
      while (tavrin_v2_remote_endpoint_attempt_list_count(&list) < filled) {
        char host[16];
        snprintf(host, sizeof(host), "h%zu", tavrin_v2_remote_endpoint_attempt_list_count(&list));
        ASSERT_EQ(tavrin_v2_remote_endpoint_attempt_list_record(&list, host, 1), 0);
      }
      const tavrin_v2_endpoint_attempt_t* data = tavrin_v2_remote_endpoint_attempt_list_data(&list);
      // Arms a one-shot failure of the nth allocation. The reset to 0 right after the call keeps
      // it from hitting the test's own allocations.
      tavrin_v2_alloc_fail_nth(nth);
      const tavrin_v2_status_t rc = tavrin_v2_remote_endpoint_attempt_list_record(&list, "new", 9);
      tavrin_v2_alloc_fail_nth(0);
      EXPECT_EQ(rc, TAVRIN_V2_STATUS_NOMEM);
      EXPECT_EQ(tavrin_v2_remote_endpoint_attempt_list_count(&list), filled);
      // An unchanged data pointer shows that a failed growth left the old array in place and did
      // not free or replace it.
      EXPECT_EQ(tavrin_v2_remote_endpoint_attempt_list_data(&list), data);
    }
    // Emptying the list after each `nth` makes the next round start from 0 listed again.
    tavrin_v2_remote_endpoint_attempt_list_cleanup(&list);
  }
}

TEST(RemoteFailoverRules, RemainingBudgetRoundsUpAndSaturates) {
  struct Case {
    uint64_t now, deadline;
    uint32_t ms;
  };
  // The budget is (deadline − now) in milliseconds, rounded up and capped. now ≥ deadline gives 0.
  // 1 ns or exactly 1,000,000 ns give 1 ms. 1,000,001 ns gives 2 ms. 2,500,000 ns gives 3 ms.
  // Anything at or above UINT32_MAX ms clamps to UINT32_MAX.
  const Case cases[] = {
      {5, 5, 0},
      {6, 5, 0},
      {0, 1, 1},
      {0, 1000000, 1},
      {0, 1000001, 2},
      {1000, 1000 + 2500000, 3},
      {0, UINT64_MAX, UINT32_MAX},
      {0, static_cast<uint64_t>(UINT32_MAX) * 1000000u, UINT32_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tavrin_v2_remote_failover_remaining_timeout_ms(c.now, c.deadline), c.ms)
        << c.now << " -> " << c.deadline;
  }
}

TEST(RemoteFailoverRules, OnlyUndeliveredEndpointFailuresAreEligible) {
  struct Case {
    uint32_t certainty, scope;
    int eligible;
  };
  // Only a failure that certainly did not deliver and is scoped to the endpoint is eligible. Other
  // scopes, ambiguous certainty and an all-zero record are not.
  const Case cases[] = {
      {TAVRIN_V2_FAILURE_CERTAINTY_NOT_DELIVERED, TAVRIN_V2_FAILURE_SCOPE_ENDPOINT, 1},
      {TAVRIN_V2_FAILURE_CERTAINTY_NOT_DELIVERED, TAVRIN_V2_FAILURE_SCOPE_LOCAL_PROFILE, 0},
      {TAVRIN_V2_FAILURE_CERTAINTY_NOT_DELIVERED, TAVRIN_V2_FAILURE_SCOPE_CONNECTION, 0},
      {TAVRIN_V2_FAILURE_CERTAINTY_AMBIGUOUS, TAVRIN_V2_FAILURE_SCOPE_ENDPOINT, 0},
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    // The first three fields are fixed; only certainty and scope vary.
    const tavrin_v2_transport_failure_t failure = {1, 3, 1, c.certainty, c.scope};
    EXPECT_EQ(tavrin_v2_remote_failover_transport_failure_is_eligible(&failure), c.eligible)
        << c.certainty << "/" << c.scope;
  }
  EXPECT_EQ(tavrin_v2_remote_failover_transport_failure_is_eligible(nullptr), 0);
}

TEST(RemoteFailoverRules, ForwardedDeadletterClassification) {
  struct Case {
    std::string bytes;
    int kind;
    int32_t reason;
  };
  // Empty or undecodable bytes are malformed. Queue rejected, handoff failed and runtime stopped
  // are retryable. Route miss, delivery failed and remote transport failed are final. The expected
  // `reason` is the enum's numeric value as the classifier reports it.
  const Case cases[] = {
      {"", kTavrinV2ForwardedDeadletterMalformed, 0},
      {std::string("\xff\xff\xff", 3), kTavrinV2ForwardedDeadletterMalformed, 0},
      {deadletter_bytes(transport::DEADLETTER_REASON_QUEUE_REJECTED, "q", 0), kTavrinV2ForwardedDeadletterRetryable,
       4},
      {deadletter_bytes(transport::DEADLETTER_REASON_LOCAL_HANDOFF_FAILED, "h", 0),
       kTavrinV2ForwardedDeadletterRetryable, 5},
      {deadletter_bytes(transport::DEADLETTER_REASON_RUNTIME_STOPPED, "s", 0), kTavrinV2ForwardedDeadletterRetryable,
       8},
      {deadletter_bytes(transport::DEADLETTER_REASON_ROUTE_MISS, "m", 3), kTavrinV2ForwardedDeadletterFinal, 2},
      {deadletter_bytes(transport::DEADLETTER_REASON_DELIVERY_FAILED, "d", 0), kTavrinV2ForwardedDeadletterFinal, 6},
      {deadletter_bytes(transport::DEADLETTER_REASON_REMOTE_TRANSPORT_FAILED, "t", 0),
       kTavrinV2ForwardedDeadletterFinal, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    tavrin_v2_forwarded_deadletter_t out = {};
    EXPECT_EQ(tavrin_v2_remote_failover_classify_forwarded_deadletter(
                  reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &out),
              c.kind);
    if (c.kind != kTavrinV2ForwardedDeadletterMalformed) {
      EXPECT_EQ(out.reason, c.reason);
      // The reason-only check must agree with the full classification for every decodable case.
      EXPECT_EQ(tavrin_v2_remote_failover_forwarded_deadletter_reason_is_retryable(c.reason),
                c.kind == kTavrinV2ForwardedDeadletterRetryable ? 1 : 0);
    }
  }
  // A null buffer with a nonzero length is classified as malformed, even with no output struct.
  EXPECT_EQ(tavrin_v2_remote_failover_classify_forwarded_deadletter(nullptr, 4, nullptr),
            kTavrinV2ForwardedDeadletterMalformed);
  const std::string full = deadletter_bytes(transport::DEADLETTER_REASON_ROUTE_MISS, "missing", 3);
  tavrin_v2_forwarded_deadletter_t out = {};
  ASSERT_EQ(tavrin_v2_remote_failover_parse_forwarded_deadletter(reinterpret_cast<const uint8_t*>(full.data()),
                                                                 full.size(), &out),
            0);
  EXPECT_EQ(out.endpoint_attempt_count, 3u);
  EXPECT_STREQ(out.detail, "missing");
  // The same bytes with length 0 are refused as an invalid argument instead of being decoded as an
  // empty message.
  EXPECT_EQ(tavrin_v2_remote_failover_parse_forwarded_deadletter(reinterpret_cast<const uint8_t*>(full.data()), 0,
                                                                 &out),
            TAVRIN_V2_STATUS_INVALID_ARG);
}

TEST(RemoteFailoverRules, StampingRewritesOnlyTheAttemptCount) {
  const std::string original = deadletter_bytes(transport::DEADLETTER_REASON_ROUTE_MISS, "kept", 5);
  // Heap memory is used because stamping takes the buffer by pointer and may replace it. The
  // result is freed with `tavrin_v2_free` below.
  uint8_t* bytes = heap_copy(original);
  size_t length = original.size();

  // Stamping 0 leaves the bytes exactly as they were.
  EXPECT_EQ(tavrin_v2_remote_failover_stamp_forwarded_deadletter_attempt_count(&bytes, &length, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), length), original);

  // Stamping 3 over the encoded 5 changes only the count; the reason and detail decode unchanged.
  ASSERT_EQ(tavrin_v2_remote_failover_stamp_forwarded_deadletter_attempt_count(&bytes, &length, 3), 0);
  transport::Deadletter d;
  ASSERT_TRUE(d.ParseFromArray(bytes, static_cast<int>(length)));
  EXPECT_EQ(d.endpoint_attempt_count(), 3u);
  EXPECT_EQ(d.reason(), transport::DEADLETTER_REASON_ROUTE_MISS);
  EXPECT_EQ(d.detail(), "kept");
  tavrin_v2_free(bytes);

  // Bytes that do not decode stay as they were.
  const std::string garbage("\xff\xff\xff", 3);
  bytes = heap_copy(garbage);
  uint8_t* const kept = bytes;
  length = garbage.size();
  // Undecodable bytes give a negative status. The buffer pointer and length are left untouched, so
  // the caller still owns and frees the original.
  EXPECT_LT(tavrin_v2_remote_failover_stamp_forwarded_deadletter_attempt_count(&bytes, &length, 2), 0);
  EXPECT_EQ(bytes, kept);
  EXPECT_EQ(length, garbage.size());
  tavrin_v2_free(bytes);

  uint8_t* none = nullptr;
  size_t zero = 0;
  // A null buffer, or a null pointer to the buffer, is refused as an invalid argument.
  EXPECT_EQ(tavrin_v2_remote_failover_stamp_forwarded_deadletter_attempt_count(&none, &zero, 2),
            TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_remote_failover_stamp_forwarded_deadletter_attempt_count(nullptr, &zero, 2),
            TAVRIN_V2_STATUS_INVALID_ARG);
}

}  // namespace
