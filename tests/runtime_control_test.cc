// Control application: rising generations, control envelopes (JSON and
// protobuf), refusals with their counters and events, the local binding,
// the effective overload policy, the listening-port rule while started,
// concurrent applications and allocation failures.
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin/v2/control.pb.h"
#include "tavrin_runtime_v2.h"
#include "test_util.h"
#include "v2/src/host/alloc.h"
#include "v2/src/host/frame.h"
#include "v2/src/runtime/control.h"
#include "v2/src/runtime/internal.h"
#include "v2/src/tcp/provider.h"

namespace {

using tavrin_test::free_port;

namespace control = tavrin::v2::control;
using tavrin::v2::counter;
using tavrin::v2::port::MutexLock;

constexpr int32_t kCapacity = 64;
constexpr uint32_t kLocal = TAVRIN_V2_ENDPOINT_FLAG_LOCAL;

// Arms the allocator hook to fail the nth allocation for as long as the guard lives. The
// destructor calls the hook with 0, which ends the failure window once the guarded call returns,
// even through an early exit. Copying is deleted so that reset runs exactly once.
struct FailNthAllocation {
  explicit FailNthAllocation(uint64_t n) { tavrin_v2_alloc_fail_nth(n); }
  ~FailNthAllocation() { tavrin_v2_alloc_fail_nth(0); }
  FailNthAllocation(const FailNthAllocation&) = delete;
  FailNthAllocation& operator=(const FailNthAllocation&) = delete;
};

// The host is held as a std::string so Snapshot can point the C endpoint structs at a buffer it
// owns.
struct EndpointDef {
  std::string host;
  uint16_t port;
  uint32_t flags;
};

struct RouteDef {
  std::string target;
  std::vector<EndpointDef> endpoints;
};

// A host-built snapshot that owns its storage.
class Snapshot {
 public:
  // The definitions are moved into defs_ before any pointer is taken, so every host and target
  // data() pointer refers to strings this object keeps. endpoints_ is a deque so appending a
  // route's endpoint vector leaves the earlier vectors where they were.
  Snapshot(uint64_t generation, std::vector<RouteDef> defs) : defs_(std::move(defs)) {
    for (RouteDef& def : defs_) {
      endpoints_.emplace_back();
      for (EndpointDef& e : def.endpoints) {
        // The third field is fixed at 1 for every endpoint. The host pointer borrows the string
        // held in defs_.
        endpoints_.back().push_back({e.host.data(), e.port, 1, e.flags});
      }
      // Exactly one endpoint selects single owner. Zero or several endpoints select weighted round
      // robin, so the "route without endpoints" case still carries a strategy.
      const auto strategy = def.endpoints.size() == 1 ? TAVRIN_V2_ROUTE_STRATEGY_SINGLE_OWNER
                                                       : TAVRIN_V2_ROUTE_STRATEGY_WEIGHTED_ROUND_ROBIN;
      // Each route points at the endpoint vector just appended, with the count taken from the
      // definition.
      routes_.push_back({def.target.data(), strategy, nullptr, 0, endpoints_.back().data(), def.endpoints.size()});
    }
    // An empty definition list gives a null route pointer with count 0, the form used by
    // Snapshot(UINT64_MAX - 1, {}).
    snapshot_ = {generation, routes_.empty() ? nullptr : routes_.data(), routes_.size()};
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  // The returned pointer leads into this object, so the Snapshot must outlive the apply call that
  // reads it. A copy would point into the source object's storage, which is why copying is
  // deleted.
  const tavrin_v2_control_snapshot_t* get() const { return &snapshot_; }

 private:
  std::vector<RouteDef> defs_;
  std::deque<std::vector<tavrin_v2_control_endpoint_t>> endpoints_;
  std::vector<tavrin_v2_control_route_t> routes_;
  tavrin_v2_control_snapshot_t snapshot_;
};

// One remote route, no local endpoint: no listener binding.
std::vector<RouteDef> remote_only() { return {{"svc", {{"10.0.0.9", 9000, 0}}}}; }
// Pairs a local endpoint on host:port with a remote route "far". The snapshot therefore sets a
// local binding and also contains a remote endpoint, which the LOCAL_ONLY network mode refuses.
std::vector<RouteDef> local_on(const std::string& host, uint16_t port) {
  return {{"svc", {{host, port, kLocal}}}, {"far", {{"10.0.0.9", 9000, 0}}}};
}

// struct_size defaults to the whole struct. Passing a smaller size lets a test check which fields
// the runtime reads: the policy cases use 16 bytes to take the reserve only and 8 bytes to take
// neither field.
tavrin_v2_overload_policy_t policy(uint32_t ingress, uint32_t local, uint32_t remote, uint64_t reserve,
                                   size_t size = sizeof(tavrin_v2_overload_policy_t)) {
  tavrin_v2_overload_policy_t p = {};
  p.struct_size = size;
  p.remote_outbound_reply_reserve_slots = reserve;
  p.ingress_mode = ingress;
  p.local_delivery_mode = local;
  p.remote_outbound_mode = remote;
  return p;
}

// Serializes an envelope with seq 1 and the route-snapshot payload type. Format and kind arrive as
// ints and are cast, so tests can also build an unsupported kind such as NACK. The default kind is
// 1.
std::string control_bytes(uint64_t generation, int format, const std::string& payload, int kind = 1) {
  control::ControlEnvelope env;
  env.set_seq(1);
  env.set_generation(generation);
  env.set_kind(static_cast<control::ControlKind>(kind));
  env.set_payload_type(control::CONTROL_PAYLOAD_TYPE_ROUTE_SNAPSHOT);
  env.set_payload_format(static_cast<control::ConfigFormat>(format));
  env.set_payload(payload);
  return env.SerializeAsString();
}

std::string json_envelope(uint64_t generation, const std::string& json) {
  return control_bytes(generation, control::CONFIG_FORMAT_JSON, json);
}

control::RouteSnapshotPayload proto_payload(uint64_t generation) {
  control::RouteSnapshotPayload payload;
  payload.set_generation(generation);
  control::Route* route = payload.add_routes();
  route->set_target("orders");
  route->set_strategy(control::ROUTE_RESOLUTION_STRATEGY_SINGLE_OWNER);
  control::Endpoint* e = route->add_endpoints();
  e->set_host("127.0.0.1");
  e->set_port(7100);
  e->set_flags(kLocal);
  return payload;
}

// The envelope's generation is copied from the payload, so the two agree unless a test builds
// bytes by hand.
std::string proto_envelope(const control::RouteSnapshotPayload& payload) {
  return control_bytes(payload.generation(), control::CONFIG_FORMAT_PROTOBUF, payload.SerializeAsString());
}

// Counter values that a refusal changes.
struct Rejections {
  // Compares all five counters, so a refusal that moves the wrong counter, or more than one, fails
  // the equality check.
  uint64_t total, invalid, stale, bad_state, io;
  bool operator==(const Rejections& o) const {
    return total == o.total && invalid == o.invalid && stale == o.stale && bad_state == o.bad_state && io == o.io;
  }
};

// Lets gtest print both sides of a failed Rejections comparison.
std::ostream& operator<<(std::ostream& os, const Rejections& r) {
  return os << "{total " << r.total << ", invalid " << r.invalid << ", stale " << r.stale << ", bad_state "
            << r.bad_state << ", io " << r.io << "}";
}

// Request handler for the listening provider; every request gets -1. These tests only need the
// provider to hold a port.
tavrin_v2_status_t refuse_everything(void*, const uint8_t*, size_t, uint32_t, uint32_t*, uint8_t**, size_t*,
                                     uint32_t*, char*, size_t) {
  return -1;
}

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Capacity 64 is the limit the "reply reserve above capacity" case exceeds by one and the
    // full-reserve case meets exactly.
    tavrin_v2_runtime_create_options_t options = {nullptr, nullptr, 0, kCapacity};
    runtime_ = tavrin_v2_runtime_create(&options);
    ASSERT_NE(runtime_, nullptr);
  }
  void TearDown() override {
    // A null runtime_ means SetUp's create failed. BindingFromNetworkOptions also calls TearDown
    // and SetUp directly to get a fresh runtime for each case.
    if (runtime_ == nullptr) return;
    // The provider is stopped first, and the state that tests set by hand is put back to created
    // before the runtime is destroyed.
    tavrin_v2_transport_provider_stop(runtime_->provider);
    {
      MutexLock lock(&runtime_->lock);
      runtime_->state = TAVRIN_V2_RUNTIME_CREATED;
    }
    tavrin_v2_runtime_destroy(runtime_);
  }

  void set_state(uint32_t state) {
    // Writes the state field under the runtime lock directly, without going through any start or
    // stop call.
    MutexLock lock(&runtime_->lock);
    runtime_->state = state;
  }

  // A started runtime as far as control application can tell: its provider
  // listens on a loopback port (refusing every request) and the state is 1.
  uint16_t start_listening() {
    // Up to 20 tries, because a port that free_port reports can be taken before the provider binds
    // it. A port of 0 is skipped. After 20 failures the test fails and the helper returns 0.
    for (int attempt = 0; attempt < 20; ++attempt) {
      const uint16_t port = free_port();
      if (port != 0 && tavrin_v2_transport_provider_start(runtime_->provider, "127.0.0.1", port, 0, refuse_everything,
                                                           nullptr, nullptr, nullptr) == 0) {
        set_state(TAVRIN_V2_RUNTIME_STARTED);
        return port;
      }
    }
    ADD_FAILURE() << "no port to listen on";
    return 0;
  }

  // A null policy applies the snapshot alone, so the effective policy comes from the base.
  tavrin_v2_status_t apply(const Snapshot& s, const tavrin_v2_overload_policy_t* p = nullptr) {
    return tavrin_v2_runtime_apply_control_snapshot_with_policy(runtime_, s.get(), p);
  }
  tavrin_v2_status_t apply_envelope(const std::string& bytes) {
    return tavrin_v2_runtime_apply_control_envelope(runtime_, bytes.data(), bytes.size());
  }

  uint64_t count_of(tavrin_v2_runtime_counter_t which) { return counter(runtime_, which).load(); }
  Rejections rejections() {
    return {count_of(kCounterControlRejections), count_of(kCounterControlRejectedInvalid),
            count_of(kCounterControlRejectedStale), count_of(kCounterControlRejectedBadState),
            count_of(kCounterControlRejectedIo)};
  }

  // Copies the events logged after sequence `after` out of the log snapshot and frees the snapshot
  // before returning, so callers keep no pointer into it.
  std::vector<tavrin_v2_monitor_event_t> events_after(uint64_t after) {
    tavrin_v2_event_log_snapshot_t snap = {};
    EXPECT_EQ(tavrin_v2_runtime_get_event_log_snapshot(runtime_, after, 0, &snap), 0);
    std::vector<tavrin_v2_monitor_event_t> out(snap.events, snap.events + snap.count);
    tavrin_v2_runtime_free_event_log_snapshot(&snap);
    return out;
  }
  uint64_t latest_event() {
    // Returns the newest log_sequence, or 0 on an empty log. Tests take it as a mark before an
    // apply and then read only the events that apply added.
    const auto all = events_after(0);
    return all.empty() ? 0 : all.back().log_sequence;
  }

  uint64_t generation() {
    // Reads are taken under the runtime lock, like the writes in set_state.
    MutexLock lock(&runtime_->lock);
    return runtime_->active_generation;
  }
  std::string binding_host() {
    MutexLock lock(&runtime_->lock);
    // A null binding host is mapped to "<null>" so expectations can compare plain strings.
    return runtime_->local_binding_host == nullptr ? "<null>" : runtime_->local_binding_host;
  }
  uint16_t binding_port() {
    MutexLock lock(&runtime_->lock);
    return runtime_->local_binding_port;
  }
  std::vector<std::string> targets() {
    MutexLock lock(&runtime_->lock);
    std::vector<std::string> out;
    // Copies the installed route targets in table order, so tests can check both membership and
    // order.
    for (size_t i = 0; i < runtime_->route_count; ++i) out.push_back(runtime_->routes[i].target);
    return out;
  }
  tavrin_v2_overload_values_t effective() {
    MutexLock lock(&runtime_->lock);
    return runtime_->effective_policy;
  }

  // Expects exactly one refusal with `status` since `before`, nothing
  // installed meanwhile.
  void expect_one_rejection(tavrin_v2_status_t status, uint64_t events_before, const Rejections& before) {
    // Maps the status to its counter: -1 invalid, -3 bad_state, -4 stale, -5 io. Any other status,
    // such as -2, raises only the total. Exactly one ControlRejected event must appear after the
    // mark.
    Rejections want = before;
    ++want.total;
    if (status == -1) ++want.invalid;
    if (status == -3) ++want.bad_state;
    if (status == -4) ++want.stale;
    if (status == -5) ++want.io;
    EXPECT_EQ(rejections(), want);
    const auto events = events_after(events_before);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, kTavrinV2EventControlRejected);
    EXPECT_EQ(events[0].value, 0u);
    // The status is sign-extended to 64 bits before comparison, e.g. -4 becomes 0xFFFFFFFFFFFFFFFC
    // in the event's a field.
    EXPECT_EQ(events[0].a, static_cast<uint64_t>(static_cast<int64_t>(status)));
    EXPECT_EQ(events[0].b, 0u);
  }

  tavrin_v2_runtime_t* runtime_ = nullptr;
};

// ---------------------------------------------------------------------------
// Generations

TEST_F(ControlTest, GenerationsOnlyRise) {
  EXPECT_EQ(apply(Snapshot(5, remote_only())), 0);
  EXPECT_EQ(generation(), 5u);
  EXPECT_EQ(count_of(kCounterActiveGeneration), 5u);

  const struct {
    uint64_t generation;
    tavrin_v2_status_t status;
  } steps[] = {{5, -4}, {4, -4}, {1, -4}, {0, -4}, {6, 0}, {6, -4}, {1000, 0}, {999, -4}};
  uint64_t active = 5;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.generation);
    const Rejections before = rejections();
    const uint64_t mark = latest_event();
    // A fresh Snapshot is built for each step, so refusals never reuse storage from an accepted
    // one.
    EXPECT_EQ(apply(Snapshot(step.generation, remote_only())), step.status);
    if (step.status == 0) {
      active = step.generation;
      const auto events = events_after(mark);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].kind, kTavrinV2EventControlApplied);
      EXPECT_EQ(events[0].generation, active);  // the copy is stored before the event
      EXPECT_EQ(rejections(), before);
    } else {
      expect_one_rejection(step.status, mark, before);
    }
    // Across accepted and refused steps, both the runtime field and the ActiveGeneration counter
    // stay at the last accepted generation.
    EXPECT_EQ(generation(), active);
    EXPECT_EQ(count_of(kCounterActiveGeneration), active);
  }
}

TEST_F(ControlTest, FirstSnapshotTakesAnyGenerationAboveZero) {
  const uint64_t mark = latest_event();
  const Rejections before = rejections();
  // With no snapshot installed, generation 0 is invalid (-1) rather than stale, and
  // snapshot_present stays 0.
  EXPECT_EQ(apply(Snapshot(0, remote_only())), -1);
  expect_one_rejection(-1, mark, before);
  EXPECT_EQ(runtime_->snapshot_present, 0u);

  // An empty route table is accepted and marks a snapshot present. UINT64_MAX then follows, so the
  // largest generation can be installed.
  EXPECT_EQ(apply(Snapshot(UINT64_MAX - 1, {})), 0);
  EXPECT_EQ(runtime_->snapshot_present, 1u);
  EXPECT_EQ(apply(Snapshot(UINT64_MAX, remote_only())), 0);
  EXPECT_EQ(generation(), UINT64_MAX);
}

TEST_F(ControlTest, AppliedEventCarriesRouteCount) {
  // Generations 10, 11 and 13 keep rising across the three rounds, so every apply is fresh.
  for (size_t n : {0u, 1u, 3u}) {
    std::vector<RouteDef> defs;
    const char* names[] = {"a", "b", "c"};
    for (size_t i = 0; i < n; ++i) defs.push_back({names[i], {{"10.0.0.1", 9000, 0}}});
    const uint64_t mark = latest_event();
    ASSERT_EQ(apply(Snapshot(10 + n, defs)), 0);
    const auto events = events_after(mark);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, kTavrinV2EventControlApplied);
    EXPECT_EQ(events[0].value, 0u);
    EXPECT_EQ(events[0].a, 0u);
    // The applied event's b field carries the installed route count, which matches the target
    // list.
    EXPECT_EQ(events[0].b, n);
    EXPECT_EQ(targets().size(), n);
  }
}

// Of two applications of one generation exactly one wins, whichever passes
// the first check.
TEST_F(ControlTest, ConcurrentApplicationsOfOneGenerationHaveOneWinner) {
  constexpr int kRounds = 100;
  constexpr int kThreads = 4;
  // Rounds start at 1 because generation 0 is refused before any snapshot exists. Each round's
  // generation is one above the previous winner's, so every round has exactly one fresh value to
  // contend for.
  for (int round = 1; round <= kRounds; ++round) {
    tavrin_test::Latch ready(kThreads);
    std::atomic<int> wins{0};
    std::atomic<int> stale{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The snapshot is built before the latch, so only the apply calls race. Distinct targets
        // keep the routes apart across threads.
        Snapshot s(static_cast<uint64_t>(round), {{"svc" + std::to_string(t), {{"10.0.0.1", 9000, 0}}}});
        ready.arrive_and_wait();
        const tavrin_v2_status_t rc = apply(s);
        if (rc == 0) wins.fetch_add(1);
        if (rc == -4) stale.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(wins.load(), 1) << "round " << round;
    ASSERT_EQ(stale.load(), kThreads - 1) << "round " << round;
  }
  EXPECT_EQ(generation(), static_cast<uint64_t>(kRounds));
  // Every round adds 3 stale refusals, so 100 rounds give 300.
  EXPECT_EQ(count_of(kCounterControlRejectedStale), static_cast<uint64_t>(kRounds * (kThreads - 1)));
}

// ---------------------------------------------------------------------------
// Control envelopes

TEST_F(ControlTest, JsonEnvelopeInstallsRoutesAndBinding) {
  // The generation is 3 in both the envelope and the JSON body. The second route omits strategy
  // and flags. The binding is taken from the first route's endpoint, the only one with flags set.
  const std::string json =
      R"({"generation": 3, "routes": [
           {"target": "orders", "strategy": "ROUTE_RESOLUTION_STRATEGY_SINGLE_OWNER",
            "endpoints": [{"host": "127.0.0.1", "port": 7200, "flags": 1}]},
           {"target": "billing", "endpoints": [{"host": "10.0.0.7", "port": 7300}]}]})";
  EXPECT_EQ(apply_envelope(json_envelope(3, json)), 0);
  EXPECT_EQ(generation(), 3u);
  EXPECT_EQ(targets(), (std::vector<std::string>{"orders", "billing"}));
  EXPECT_EQ(binding_host(), "127.0.0.1");
  EXPECT_EQ(binding_port(), 7200);
  EXPECT_EQ(rejections(), (Rejections{0, 0, 0, 0, 0}));
}

TEST_F(ControlTest, ProtobufEnvelopeWithAndWithoutPolicy) {
  // The base policy sets the remote mode to drop-expired-first with reserve 4. It is installed
  // outside any snapshot.
  tavrin_v2_overload_policy_t base = policy(0, 0, TAVRIN_V2_OVERLOAD_MODE_DROP_EXPIRED_FIRST, 4);
  ASSERT_EQ(tavrin_v2_runtime_apply_overload_policy(runtime_, &base), 0);

  // The payload's policy overrides the remote mode and raises the reserve to 9 while this snapshot
  // is active.
  control::RouteSnapshotPayload with_policy = proto_payload(8);
  with_policy.mutable_overload_policy()->set_remote_outbound_mode(control::OVERLOAD_MODE_DROP_ONE_WAY_FIRST);
  with_policy.mutable_overload_policy()->set_remote_outbound_reply_reserve_slots(9);
  EXPECT_EQ(apply_envelope(proto_envelope(with_policy)), 0);
  EXPECT_EQ(targets(), std::vector<std::string>{"orders"});
  EXPECT_EQ(binding_port(), 7100);
  EXPECT_EQ(effective().remote_outbound_mode, static_cast<uint32_t>(TAVRIN_V2_OVERLOAD_MODE_DROP_ONE_WAY_FIRST));
  EXPECT_EQ(effective().reply_reserve, 9u);

  // A payload without a policy falls back to the host's policy, not the
  // previous snapshot's.
  EXPECT_EQ(apply_envelope(proto_envelope(proto_payload(9))), 0);
  EXPECT_EQ(effective().remote_outbound_mode, static_cast<uint32_t>(TAVRIN_V2_OVERLOAD_MODE_DROP_EXPIRED_FIRST));
  EXPECT_EQ(effective().reply_reserve, 4u);
  {
    MutexLock lock(&runtime_->lock);
    // The checks here use a mode other than reject for ingress; a non-reject ingress mode in the
    // snapshot's policy is refused.
    EXPECT_EQ(runtime_->base_policy.reply_reserve, 4u);  // the base is never overwritten
  }

  control::RouteSnapshotPayload bad_policy = proto_payload(10);
  bad_policy.mutable_overload_policy()->set_ingress_mode(control::OVERLOAD_MODE_DROP_EXPIRED_FIRST);
  const Rejections before = rejections();
  const uint64_t mark = latest_event();
  // The whole envelope is refused, so generation 9 and its routes stay installed.
  EXPECT_EQ(apply_envelope(proto_envelope(bad_policy)), -1);
  expect_one_rejection(-1, mark, before);
  EXPECT_EQ(generation(), 9u);
}

TEST_F(ControlTest, EnvelopeRefusalsAreCountedOnceAndChangeNothing) {
  // Generation 20 is the baseline. Every case below must leave it and its "orders" route in place.
  ASSERT_EQ(apply_envelope(proto_envelope(proto_payload(20))), 0);
  const std::string garbage = "\xff\xff\xff\xff";
  const std::string nack = control_bytes(21, control::CONFIG_FORMAT_PROTOBUF,
                                         proto_payload(21).SerializeAsString(), control::CONTROL_KIND_NACK);
  const struct {
    const char* name;
    const void* bytes;
    size_t length;
    tavrin_v2_status_t status;
  } cases[] = {
      {"null bytes", nullptr, 5, -1},
      {"empty", garbage.data(), 0, -1},
      {"not a control envelope", garbage.data(), garbage.size(), -5},
      {"unsupported kind", nack.data(), nack.size(), -1},
      {"bad json", nullptr, 0, -5},  // filled below
      {"stale", nullptr, 0, -4},     // filled below
  };
  // The envelope carries generation 22, which is fresh, but the JSON body ends after its first
  // key, so the refusal comes from parsing and not from the generation check.
  const std::string bad_json = json_envelope(22, "{\"generation\": ");
  const std::string stale = proto_envelope(proto_payload(20));
  // Each case is copied by value, so the two placeholder rows can take pointers to bad_json and
  // stale without altering the array.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    if (strcmp(c.name, "bad json") == 0) c.bytes = bad_json.data(), c.length = bad_json.size();
    if (strcmp(c.name, "stale") == 0) c.bytes = stale.data(), c.length = stale.size();
    const Rejections before = rejections();
    const uint64_t mark = latest_event();
    EXPECT_EQ(tavrin_v2_runtime_apply_control_envelope(runtime_, c.bytes, c.length), c.status);
    expect_one_rejection(c.status, mark, before);
    EXPECT_EQ(generation(), 20u);
    EXPECT_EQ(targets(), std::vector<std::string>{"orders"});
  }
}

TEST_F(ControlTest, ControlFrameIsAppliedAndReleased) {
  // Allocating the frame with tavrin_v2_frame_alloc means handle_control_frame receives memory of
  // the kind it takes over.
  const std::string bytes = proto_envelope(proto_payload(4));
  void* frame = tavrin_v2_frame_alloc(bytes.size());
  ASSERT_NE(frame, nullptr);
  memcpy(frame, bytes.data(), bytes.size());
  EXPECT_EQ(tavrin_v2_runtime_handle_control_frame(runtime_, frame, bytes.size()), 0);  // ASan sees a leak otherwise
  EXPECT_EQ(generation(), 4u);

  const Rejections before = rejections();
  const uint64_t mark = latest_event();
  // A null frame of length 0 is refused as invalid and counted like any other refusal.
  EXPECT_EQ(tavrin_v2_runtime_handle_control_frame(runtime_, nullptr, 0), -1);  // an empty frame
  expect_one_rejection(-1, mark, before);
}

TEST(ControlNullRuntime, RefusedWithoutRecording) {
  tavrin_v2_control_snapshot_t snapshot = {1, nullptr, 0};
  const char byte = 0;
  // With a null runtime, each entry point returns -1 and there are no counters or event log to
  // record into.
  EXPECT_EQ(tavrin_v2_runtime_apply_control_snapshot(nullptr, &snapshot), -1);
  EXPECT_EQ(tavrin_v2_runtime_apply_control_snapshot_with_policy(nullptr, &snapshot, nullptr), -1);
  EXPECT_EQ(tavrin_v2_runtime_apply_control_envelope(nullptr, &byte, 1), -1);
  tavrin_v2_runtime_note_control_rejection(nullptr, -1);  // ignored
}

// ---------------------------------------------------------------------------
// Snapshot and policy refusals

TEST_F(ControlTest, InvalidSnapshotsAndPolicies) {
  // Generation 1 is installed first. Every case below tries generation 2 and must leave generation
  // 1 and target "svc" in place.
  ASSERT_EQ(apply(Snapshot(1, remote_only())), 0);
  const auto ok = policy(0, 0, 0, 0);
  const auto drop_expired = TAVRIN_V2_OVERLOAD_MODE_DROP_EXPIRED_FIRST;
  const struct {
    const char* name;
    std::vector<RouteDef> routes;
    tavrin_v2_overload_policy_t policy;
    bool with_policy;
  } cases[] = {
      {"remote endpoint without port", {{"svc", {{"10.0.0.1", 0, 0}}}}, ok, false},
      {"wildcard host", {{"svc", {{"0.0.0.0", 7000, 0}}}}, ok, false},
      {"duplicate target", {{"svc", {{"10.0.0.1", 7000, 0}}}, {"svc", {{"10.0.0.2", 7000, 0}}}}, ok, false},
      {"route without endpoints", {{"svc", {}}}, ok, false},
      {"local endpoint with port 0", {{"svc", {{"127.0.0.1", 0, kLocal}}}}, ok, false},
      {"ingress mode not reject", remote_only(), policy(drop_expired, 0, 0, 0), true},
      {"local-delivery mode not reject", remote_only(), policy(0, drop_expired, 0, 0), true},
      {"unknown remote mode", remote_only(), policy(0, 0, 3, 0), true},
      {"reply reserve above capacity", remote_only(), policy(0, 0, 0, kCapacity + 1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Rejections before = rejections();
    const uint64_t mark = latest_event();
    Snapshot s(2, c.routes);
    EXPECT_EQ(apply(s, c.with_policy ? &c.policy : nullptr), -1);
    expect_one_rejection(-1, mark, before);
    EXPECT_EQ(generation(), 1u);
    EXPECT_EQ(targets(), std::vector<std::string>{"svc"});
  }
  const Rejections before = rejections();
  const uint64_t mark = latest_event();
  // A null snapshot pointer is refused through the same invalid path and is counted once.
  EXPECT_EQ(tavrin_v2_runtime_apply_control_snapshot(runtime_, nullptr), -1);
  expect_one_rejection(-1, mark, before);

  // A reserve equal to the capacity of 64 is accepted. Generation 2 is still fresh because every
  // refusal above left generation 1 active.
  const auto full_reserve = policy(0, 0, 0, kCapacity);
  EXPECT_EQ(apply(Snapshot(2, remote_only()), &full_reserve), 0);
  EXPECT_EQ(effective().reply_reserve, static_cast<uint64_t>(kCapacity));
}

TEST_F(ControlTest, EffectivePolicyLaysSnapshotPolicyOverBase) {
  // The base policy uses drop-one-way-first for the remote mode with reserve 6. Each case shows
  // which fields of the snapshot's policy replace it.
  tavrin_v2_overload_policy_t base = policy(0, 0, TAVRIN_V2_OVERLOAD_MODE_DROP_ONE_WAY_FIRST, 6);
  ASSERT_EQ(tavrin_v2_runtime_apply_overload_policy(runtime_, &base), 0);
  const struct {
    const char* name;
    bool with_policy;
    tavrin_v2_overload_policy_t policy;
    uint32_t remote;
    uint64_t reserve;
  } cases[] = {
      {"no policy keeps the base", false, {}, TAVRIN_V2_OVERLOAD_MODE_DROP_ONE_WAY_FIRST, 6},
      {"full policy", true, policy(0, 0, TAVRIN_V2_OVERLOAD_MODE_DROP_EXPIRED_FIRST, 2), 1, 2},
      {"size 0 reads every field", true, policy(0, 0, 0, 5, 0), 0, 5},
      {"size covering the reserve only", true, policy(0, 0, 0, 3, 16), TAVRIN_V2_OVERLOAD_MODE_DROP_ONE_WAY_FIRST, 3},
      {"size covering nothing", true, policy(0, 0, 0, 30, 8), TAVRIN_V2_OVERLOAD_MODE_DROP_ONE_WAY_FIRST, 6},
  };
  // The generation is bumped in every case so no apply is stale. Ingress and local delivery stay 0
  // throughout.
  uint64_t generation = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply(Snapshot(generation++, remote_only()), c.with_policy ? &c.policy : nullptr), 0);
    const tavrin_v2_overload_values_t values = effective();
    EXPECT_EQ(values.ingress_mode, 0u);
    EXPECT_EQ(values.local_delivery_mode, 0u);
    EXPECT_EQ(values.remote_outbound_mode, c.remote);
    EXPECT_EQ(values.reply_reserve, c.reserve);
  }
}

TEST_F(ControlTest, StoppedRuntimeRefusesEverySnapshot) {
  ASSERT_EQ(apply(Snapshot(1, remote_only())), 0);
  set_state(TAVRIN_V2_RUNTIME_STOPPED);
  const std::string envelope = proto_envelope(proto_payload(2));
  const auto p = policy(0, 0, 0, 0);
  // All four entry points return -3 in the stopped state: plain snapshot, snapshot with policy,
  // envelope, and a stale snapshot. Each refusal is counted once, and generation 1 stays.
  for (int way = 0; way < 4; ++way) {
    SCOPED_TRACE(way);
    const Rejections before = rejections();
    const uint64_t mark = latest_event();
    Snapshot fresh(2, remote_only());
    Snapshot stale(1, remote_only());  // state is checked before the generation
    tavrin_v2_status_t rc = 0;
    if (way == 0) rc = tavrin_v2_runtime_apply_control_snapshot(runtime_, fresh.get());
    if (way == 1) rc = apply(fresh, &p);
    if (way == 2) rc = apply_envelope(envelope);
    if (way == 3) rc = apply(stale);
    EXPECT_EQ(rc, -3);
    expect_one_rejection(-3, mark, before);
  }
  EXPECT_EQ(generation(), 1u);
}

// ---------------------------------------------------------------------------
// Local binding

TEST_F(ControlTest, BindingFromSnapshotWithoutNetworkOptions) {
  const struct {
    const char* name;
    std::vector<RouteDef> routes;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"no local endpoint", remote_only(), "<null>", 0},
      {"one local endpoint", local_on("127.0.0.1", 7400), "127.0.0.1", 7400},
      {"same port on two hosts", {{"a", {{"127.0.0.1", 7401, kLocal}}}, {"b", {{"127.0.0.2", 7401, kLocal}}}},
       "<null>", 7401},
      {"two ports", {{"a", {{"127.0.0.1", 7401, kLocal}}}, {"b", {{"127.0.0.1", 7402, kLocal}}}}, "<null>", 0},
  };
  uint64_t generation = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(apply(Snapshot(generation++, c.routes)), 0);
    EXPECT_EQ(binding_host(), c.host);
    EXPECT_EQ(binding_port(), c.port);
  }
}

TEST_F(ControlTest, BindingFromNetworkOptions) {
  const struct {
    const char* name;
    int32_t mode;
    const char* bind_host;
    std::vector<RouteDef> routes;
    tavrin_v2_status_t status;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"explicit", TAVRIN_V2_NETWORK_MODE_EXPLICIT, "127.0.0.3", local_on("127.0.0.1", 7500), 0, "127.0.0.3", 7600},
      {"explicit on every interface", TAVRIN_V2_NETWORK_MODE_EXPLICIT, "0.0.0.0", remote_only(), 0, "0.0.0.0", 7600},
      {"no listener", TAVRIN_V2_NETWORK_MODE_NO_LISTENER, nullptr, local_on("127.0.0.1", 7500), 0, "<null>", 0},
      {"local only, all local", TAVRIN_V2_NETWORK_MODE_LOCAL_ONLY, nullptr,
       {{"svc", {{"127.0.0.1", 7500, kLocal}}}}, 0, "<null>", 0},
      {"local only, one remote", TAVRIN_V2_NETWORK_MODE_LOCAL_ONLY, nullptr, local_on("127.0.0.1", 7500), -1,
       "<null>", 0},
  };
  // Each case rebuilds the runtime so the network options from the previous case do not carry
  // over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    tavrin_v2_network_options_t o = {};
    o.struct_size = sizeof(o);
    o.flags = TAVRIN_V2_NETWORK_OPTION_MODE;
    o.mode = c.mode;
    if (c.mode == TAVRIN_V2_NETWORK_MODE_EXPLICIT) {
      o.flags = 0x1F;
      o.bind_host = c.bind_host;
      o.advertise_host = "node.example.net";
      o.bind_port = 7600;
      o.advertise_port = 7601;
    }
    ASSERT_EQ(tavrin_v2_runtime_apply_network_options(runtime_, &o), 0);
    const Rejections before = rejections();
    const uint64_t mark = latest_event();
    // NO_LISTENER and LOCAL_ONLY leave the binding null and 0. Under LOCAL_ONLY, a route with a
    // remote endpoint is refused and no snapshot is installed.
    EXPECT_EQ(apply(Snapshot(1, c.routes)), c.status);
    if (c.status != 0) {
      expect_one_rejection(c.status, mark, before);
      EXPECT_EQ(runtime_->snapshot_present, 0u);
    }
    EXPECT_EQ(binding_host(), c.host);
    EXPECT_EQ(binding_port(), c.port);
  }
}

// ---------------------------------------------------------------------------
// Listening port while started

TEST_F(ControlTest, StartedRuntimeKeepsItsListeningPort) {
  const uint16_t port = start_listening();
  ASSERT_NE(port, 0);
  // Picks a neighbouring port, stepping down only at 65535 so the value stays within uint16_t.
  const uint16_t other = static_cast<uint16_t>(port == 65535 ? port - 1 : port + 1);
  const struct {
    const char* name;
    std::vector<RouteDef> routes;
    tavrin_v2_status_t status;
  } steps[] = {
      {"the listening port", local_on("127.0.0.1", port), 0},
      {"another port", local_on("127.0.0.1", other), -3},
      {"the same port on another host", local_on("127.0.0.2", port), 0},
      {"no listener (port 0)", remote_only(), 0},
      // Compared with the port listened on, not the binding the last
      // snapshot left (0 now).
      {"the listening port again", local_on("127.0.0.1", port), 0},
      {"another port again", local_on("127.0.0.1", other), -3},
  };
  uint64_t generation = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const Rejections before = rejections();
    const uint64_t mark = latest_event();
    // The generation also rises after a refusal. Since refusals leave the active generation
    // unchanged, the next step is still fresh.
    const uint64_t g = generation++;
    EXPECT_EQ(apply(Snapshot(g, step.routes)), step.status);
    if (step.status != 0) expect_one_rejection(step.status, mark, before);
  }
  EXPECT_EQ(binding_host(), "127.0.0.1");
  EXPECT_EQ(binding_port(), port);
  EXPECT_EQ(tavrin_v2_transport_provider_listener_port(runtime_->provider), port);  // never moved
}

TEST_F(ControlTest, PortMayChangeBeforeStartOrWithoutListener) {
  // Created: the binding follows every snapshot.
  ASSERT_EQ(apply(Snapshot(1, local_on("127.0.0.1", 7700))), 0);
  ASSERT_EQ(apply(Snapshot(2, local_on("127.0.0.1", 7701))), 0);
  EXPECT_EQ(binding_port(), 7701);

  // Started with a provider that only submits: nothing to move.
  ASSERT_EQ(tavrin_v2_transport_provider_start(runtime_->provider, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr),
            0);
  set_state(TAVRIN_V2_RUNTIME_STARTED);
  EXPECT_EQ(apply(Snapshot(3, local_on("127.0.0.1", 7702))), 0);
  EXPECT_EQ(binding_port(), 7702);

  // Started but the provider never engaged.
  tavrin_v2_transport_provider_stop(runtime_->provider);
  EXPECT_EQ(apply(Snapshot(4, local_on("127.0.0.1", 7703))), 0);
  EXPECT_EQ(binding_port(), 7703);
}

// ---------------------------------------------------------------------------
// Allocation failures

TEST_F(ControlTest, AllocationFailureLeavesActiveSnapshotIntact) {
  tavrin_v2_network_options_t o = {};
  o.struct_size = sizeof(o);
  o.flags = 0x1F;
  o.mode = TAVRIN_V2_NETWORK_MODE_EXPLICIT;
  o.bind_host = "127.0.0.3";
  o.advertise_host = "node.example.net";
  o.bind_port = 7800;
  o.advertise_port = 7801;
  ASSERT_EQ(tavrin_v2_runtime_apply_network_options(runtime_, &o), 0);
  ASSERT_EQ(apply(Snapshot(1, remote_only())), 0);

  const std::string envelope = proto_envelope(proto_payload(2));
  bool applied = false;
  uint64_t failures = 0;
  // n counts up until an apply finds no nth allocation to fail and returns 0. The cap of 200
  // bounds the loop. Each failure keeps generation 1, so the same generation-2 envelope stays
  // fresh.
  for (uint64_t n = 1; n < 200 && !applied; ++n) {
    SCOPED_TRACE(n);
    const Rejections before = rejections();
    tavrin_v2_status_t rc;
    {
      FailNthAllocation fail(n);
      rc = apply_envelope(envelope);
    }
    if (rc == 0) {
      applied = true;
      break;
    }
    // A refused allocation returns -2 and must leave the generation, the routes and the binding
    // exactly as they were.
    ASSERT_EQ(rc, -2);
    ++failures;
    Rejections want = before;
    ++want.total;  // -2 has no counter of its own
    EXPECT_EQ(rejections(), want);
    EXPECT_EQ(generation(), 1u);
    EXPECT_EQ(targets(), std::vector<std::string>{"svc"});
    EXPECT_EQ(binding_host(), "127.0.0.3");
  }
  EXPECT_TRUE(applied);
  EXPECT_GE(failures, 5u);  // parse, table copy and binding copy all allocate
  EXPECT_EQ(targets(), std::vector<std::string>{"orders"});
  EXPECT_EQ(binding_host(), "127.0.0.3");
  // The payload's local endpoint at 7100 does not replace the explicit bind port 7800.
  EXPECT_EQ(binding_port(), 7800);
}

}  // namespace
