// Administration snapshots of a runtime: topology and route catalog copies,
// statistics, health flags and the monitor snapshot, their size-versioned
// projections and auth-gated variants, and the counters that a scripted run
// through the public interface (real pipes, loopback peers) leaves behind.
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
#include <vector>

#include "runtime_harness.h"
#include "tavrin/v2/transport.pb.h"
#include "tavrin_runtime_v2.h"
#include "v2/src/host/alloc.h"
#include "v2/src/runtime/topology.h"
#include "v2/src/tcp/provider.h"

namespace {

namespace transport = tavrin::v2::transport;
using tavrin_test::free_port;
using tavrin_test::kDeadlineMs;
using Bytes = std::vector<unsigned char>;

// Byte pattern for prefilled buffers. Because it differs from zero, any byte a call writes or
// zeroes shows up against it, and any byte still holding it was left alone.
constexpr unsigned char kFill = 0xCD;
// The size the runtime reports in struct_size for the statistics record; a caller declaring 0 or
// anything up to this size gets exactly this record back.
constexpr size_t kStatsSize = 504;
constexpr size_t kStatsExSize = 536;  // with the lanes' drop counters and the unsent replies
constexpr size_t kStatsExSizeBeforeUnsent = 528;  // what hosts built before the last counter declare
// Sizes of the health record and the monitor snapshot; the gated-call table uses them as the
// number of bytes each call may write.
constexpr size_t kHealthSize = 24;
constexpr size_t kMonitorSize = 592;

// Health flag bits. Tests compare the whole flags word for equality, so a further bit set by the
// runtime makes those checks fail until it is added to the expected mask.
constexpr uint32_t kAlive = TAVRIN_V2_HEALTH_PROCESS_ALIVE;
constexpr uint32_t kStarted = TAVRIN_V2_HEALTH_RUNTIME_STARTED;
constexpr uint32_t kSnapshot = TAVRIN_V2_HEALTH_CONTROL_SNAPSHOT_PRESENT;
constexpr uint32_t kReady = TAVRIN_V2_HEALTH_DATAPLANE_READY;
constexpr uint32_t kProbeOnly = TAVRIN_V2_HEALTH_TRANSPORT_PROBE_ONLY;
constexpr uint32_t kSaturated = TAVRIN_V2_HEALTH_REMOTE_OUTBOUND_SATURATED;
constexpr uint32_t kDrained = TAVRIN_V2_HEALTH_DRAINED_ROUTE_PRESENT;

// Endpoint flags and route strategies used to build control snapshots and to check that copies
// report them back unchanged.
constexpr uint32_t kLocal = TAVRIN_V2_ENDPOINT_FLAG_LOCAL;
constexpr uint32_t kUnavailable = TAVRIN_V2_ENDPOINT_FLAG_UNAVAILABLE;
constexpr int32_t kSingleOwner = TAVRIN_V2_ROUTE_STRATEGY_SINGLE_OWNER;
constexpr int32_t kWrr = TAVRIN_V2_ROUTE_STRATEGY_WEIGHTED_ROUND_ROBIN;
constexpr int32_t kRendezvous = TAVRIN_V2_ROUTE_STRATEGY_RENDEZVOUS_HASH;

// Returns true when each of the n bytes equals value; with n of zero it returns true without
// reading p.
bool all_bytes(const void* p, size_t n, unsigned char value) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != value) return false;
  }
  return true;
}

// ---- route snapshots ------------------------------------------------------

struct EndpointSpec {
  // Owned text; Snapshot hands its data() pointer to the C record, so the string must live as long
  // as the snapshot built from it.
  std::string host;
  uint16_t port;
  uint32_t weight;
  uint32_t flags;
};

// A route as the tests write it: target and the endpoint hosts are owned here, while key_hint is a
// borrowed C string passed through as is, including null or empty.
struct RouteSpec {
  std::string target;
  int32_t strategy;
  const char* key_hint;
  uint32_t flags;
  std::vector<EndpointSpec> endpoints;
};

// A C snapshot over route descriptions; lives as long as the descriptions.
class Snapshot {
 public:
  // The routes are moved into routes_ first and never resized afterwards, so the data() pointers
  // of their strings, taken below, stay valid for the Snapshot's lifetime.
  Snapshot(uint64_t generation, std::vector<RouteSpec> routes) : routes_(std::move(routes)) {
    for (RouteSpec& r : routes_) {
      endpoints_.emplace_back();
      for (EndpointSpec& e : r.endpoints) endpoints_.back().push_back({e.host.data(), e.port, e.weight, e.flags});
    }
    // The route records are built in a second pass, once every endpoint vector is complete, so
    // endpoints_[i].data() no longer moves; index i pairs control_, routes_ and endpoints_.
    for (size_t i = 0; i < routes_.size(); ++i) {
      control_.push_back({routes_[i].target.data(), routes_[i].strategy, const_cast<char*>(routes_[i].key_hint),
                          routes_[i].flags, endpoints_[i].data(), endpoints_[i].size()});
    }
    // The top-level record points at control_, which does not change after this, so get() stays
    // valid as long as the Snapshot lives.
    snapshot_ = {generation, control_.data(), control_.size()};
  }
  const tavrin_v2_control_snapshot_t* get() const { return &snapshot_; }

 private:
  // Owns every string that the C records below point into.
  std::vector<RouteSpec> routes_;
  std::vector<std::vector<tavrin_v2_control_endpoint_t>> endpoints_;
  std::vector<tavrin_v2_control_route_t> control_;
  tavrin_v2_control_snapshot_t snapshot_ = {};
};

// The Snapshot dies when this returns. Tests still read the applied table back afterwards through
// topology copies, which relies on the runtime keeping its own copy.
tavrin_v2_status_t apply(tavrin_v2_runtime_t* rt, uint64_t generation, std::vector<RouteSpec> routes) {
  Snapshot s(generation, std::move(routes));
  return tavrin_v2_runtime_apply_control_snapshot(rt, s.get());
}

// One remote route to 127.0.0.1:port.
RouteSpec remote_route(const std::string& target, uint16_t port, uint32_t flags = 0) {
  // A single-owner route with no key hint and one weight-1 endpoint on 127.0.0.1. The flags go to
  // that endpoint: kUnavailable leaves the route with no available endpoint, and the tests count
  // it as drained.
  return {target, kSingleOwner, nullptr, 0, {{"127.0.0.1", port, 1, flags}}};
}

// ---- envelopes ------------------------------------------------------------

std::string request(const std::string& id, const std::string& target, int32_t timeout_ms = 0, bool one_way = false) {
  // A two-way request carries its id as correlation id and a one-way one has none. The payload
  // names the id so frames stay distinct, and a timeout of 0 is the default.
  transport::Envelope e;
  e.set_message_id(id);
  if (!one_way) e.set_correlation_id(id);
  e.set_source("host");
  e.set_target(target);
  e.set_kind(transport::MESSAGE_KIND_REQUEST);
  e.set_one_way(one_way);
  e.set_timeout_ms(timeout_ms);
  e.set_payload("payload of " + id);
  return e.SerializeAsString();
}

// ---- a runtime driven through the public interface ------------------------

class Host {
 public:
  // A capacity of 0 asks for the default, which ReportsCapacitiesAndPolicy shows as 4096. Tests
  // assert that rt is not null before using it.
  explicit Host(int32_t queue_capacity = 0) {
    tavrin_v2_runtime_create_options_t options = {"admin", "test", 0, queue_capacity};
    rt = tavrin_v2_runtime_create(&options);
  }
  // The runtime is destroyed before the host-side descriptors are closed, and they are closed only
  // after a successful Export. Descriptors still at -1, such as optional ends not asked for, are
  // skipped.
  ~Host() {
    tavrin_v2_runtime_destroy(rt);
    if (!exported) return;
    for (int fd : {handles.request_write_fd, handles.response_read_fd, handles.deadletter_read_fd,
                   handles.control_write_fd, handles.monitor_read_fd, handles.delivered_request_read_fd}) {
      if (fd >= 0) tavrin_test::close_fd(fd);
    }
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Resets handles and declares their size. The optional descriptors are preset to -1 so the
  // destructor can tell they were not filled, and a failed call leaves exported false so nothing
  // is closed.
  tavrin_v2_status_t Export(uint32_t flags = 0) {
    handles = {};
    handles.struct_size = sizeof(handles);
    handles.flags = flags;
    handles.monitor_read_fd = handles.delivered_request_read_fd = -1;
    const tavrin_v2_status_t rc = tavrin_v2_runtime_get_host_handles(rt, &handles);
    exported = rc == 0;
    return rc;
  }

  // Returns the runtime's status unchanged; FullRemoteRingSetsSaturated retries on WOULD_BLOCK
  // around this.
  tavrin_v2_status_t Submit(const std::string& bytes) {
    return tavrin_v2_runtime_submit_envelope(rt, bytes.data(), bytes.size());
  }

  // Reads one frame from the deadletter pipe and yields nullopt when read_frame returns nothing or
  // the bytes do not parse, so tests assert has_value before using the result.
  std::optional<transport::Deadletter> NextDeadletter() {
    std::optional<std::string> bytes = tavrin_test::read_frame(handles.deadletter_read_fd);
    if (!bytes) return std::nullopt;
    transport::Deadletter d;
    if (!d.ParseFromString(*bytes)) return std::nullopt;
    return d;
  }

  // The same as NextDeadletter, but for the response pipe; each frame there is a full envelope.
  std::optional<transport::Envelope> NextResponse() {
    std::optional<std::string> bytes = tavrin_test::read_frame(handles.response_read_fd);
    if (!bytes) return std::nullopt;
    transport::Envelope e;
    if (!e.ParseFromString(*bytes)) return std::nullopt;
    return e;
  }

  // Zeroing makes struct_size 0, which the runtime treats as a request for the full kStatsSize
  // record (see check_projection). A failed call is flagged through EXPECT but still returns the
  // zeros.
  tavrin_v2_runtime_stats_t Stats() {
    tavrin_v2_runtime_stats_t s;
    memset(&s, 0, sizeof(s));
    EXPECT_EQ(tavrin_v2_runtime_get_stats(rt, &s), 0);
    return s;
  }

  // Declares the full health size; a failure is flagged through EXPECT, and the record is returned
  // as the runtime left it.
  tavrin_v2_runtime_health_t Health() {
    tavrin_v2_runtime_health_t h = {};
    h.struct_size = sizeof(h);
    EXPECT_EQ(tavrin_v2_runtime_get_health(rt, &h), 0);
    return h;
  }

  // Public so tests can call the C interface directly on rt and read the exported descriptors.
  tavrin_v2_runtime_t* rt = nullptr;
  tavrin_v2_host_handles_t handles = {};
  bool exported = false;
};

// Another runtime's transport on a loopback port. It answers every request
// with a response; a holding peer first waits until the test releases it.
class Peer {
 public:
  // Tries up to 20 free ports until the provider starts on one. port_ stays 0 if none worked or
  // the provider could not be created, and the tests assert a nonzero port.
  explicit Peer(bool hold) : held_(hold) {
    provider_ = tavrin_v2_transport_provider_create();
    for (int attempt = 0; provider_ != nullptr && attempt < 20 && port_ == 0; ++attempt) {
      const uint16_t port = free_port();
      if (tavrin_v2_transport_provider_start(provider_, "127.0.0.1", port, 0, &Peer::Handle, this, nullptr,
                                             nullptr) == 0) {
        port_ = port;
      }
    }
  }
  // Releases first, so a handler waiting on held_ wakes at once instead of waiting out kDeadlineMs
  // while the provider stops.
  ~Peer() {
    Release();
    tavrin_v2_transport_provider_stop(provider_);
    tavrin_v2_transport_provider_destroy(provider_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint16_t port() const { return port_; }

  // Clears held_ under the lock, then wakes every waiter; handlers that arrive after this pass
  // straight through.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

  // True once `n` requests have arrived, within the deadline.
  bool WaitForCalls(int n) {
    // The predicate is checked under mu_, and Handle notifies after each increment, so calls that
    // arrived before the wait count too. Returns false once kDeadlineMs passes.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kDeadlineMs), [&] { return calls_ >= n; });
  }

 private:
  // Transport callback run once per incoming request. It counts the request and wakes
  // WaitForCalls, waits while held, then answers with a response correlated to the request's
  // message id and addressed to its source.
  static tavrin_v2_status_t Handle(void* context, const uint8_t* envelope, size_t length, uint32_t, uint32_t* kind,
                                   uint8_t** reply, size_t* reply_length, uint32_t* reason, char*, size_t) {
    auto* self = static_cast<Peer*>(context);
    {
      std::unique_lock<std::mutex> lock(self->mu_);
      ++self->calls_;
      self->cv_.notify_all();
      // The wait ends on release or on the deadline. After the deadline the reply is still sent,
      // so a held peer answers late rather than never.
      self->cv_.wait_for(lock, std::chrono::milliseconds(kDeadlineMs), [self] { return !self->held_; });
    }
    transport::Envelope in;
    in.ParseFromArray(envelope, static_cast<int>(length));
    transport::Envelope out;
    out.set_message_id("reply-" + in.message_id());
    out.set_correlation_id(in.message_id());
    out.set_source("peer");
    out.set_target(in.source());
    out.set_kind(transport::MESSAGE_KIND_RESPONSE);
    const std::string bytes = out.SerializeAsString();
    *reply = static_cast<uint8_t*>(tavrin_v2_alloc(bytes.size()));
    // The reply buffer comes from tavrin_v2_alloc; if that fails, the handler reports NOMEM and no
    // reply length or kind is set.
    if (*reply == nullptr) return TAVRIN_V2_STATUS_NOMEM;
    memcpy(*reply, bytes.data(), bytes.size());
    *reply_length = bytes.size();
    *kind = 1;
    *reason = 0;
    return TAVRIN_V2_STATUS_OK;
  }

  tavrin_v2_transport_provider_t* provider_ = nullptr;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ together with calls_. It starts as the constructor's hold flag and only ever
  // goes from true to false.
  bool held_;
  int calls_ = 0;
};

// The events of the runtime's log, oldest first.
std::vector<tavrin_v2_monitor_event_t> events_of(tavrin_v2_runtime_t* rt) {
  // The events are copied into the vector before the log snapshot is freed, so the returned
  // records do not depend on it.
  tavrin_v2_event_log_snapshot_t snap = {};
  EXPECT_EQ(tavrin_v2_runtime_get_event_log_snapshot(rt, 0, 0, &snap), 0);
  std::vector<tavrin_v2_monitor_event_t> out(snap.events, snap.events + snap.count);
  tavrin_v2_runtime_free_event_log_snapshot(&snap);
  return out;
}

// ---- topology and route catalog -------------------------------------------

TEST(RuntimeAdminTopology, EmptyBeforeTheFirstSnapshot) {
  Host host;
  ASSERT_NE(host.rt, nullptr);

  tavrin_v2_topology_snapshot_t topo;
  // Prefilling with kFill lets the all-zero check below prove that the call wrote every byte, not
  // only the ones it had data for.
  memset(&topo, kFill, sizeof(topo));
  ASSERT_EQ(tavrin_v2_runtime_get_topology_snapshot(host.rt, &topo), 0);
  EXPECT_TRUE(all_bytes(&topo, sizeof(topo), 0));

  tavrin_v2_route_catalog_t catalog;
  memset(&catalog, kFill, sizeof(catalog));
  ASSERT_EQ(tavrin_v2_runtime_get_route_catalog(host.rt, &catalog), 0);
  EXPECT_TRUE(all_bytes(&catalog, sizeof(catalog), 0));

  const tavrin_v2_runtime_stats_t stats = host.Stats();
  EXPECT_EQ(stats.generation, 0u);
  EXPECT_EQ(stats.route_count, 0u);
  EXPECT_EQ(stats.drained_routes, 0u);
  // With no snapshot, neither the snapshot-present nor the drained flag is set. Probe-only is
  // present because the runtime is not started; the lifecycle test shows it leave on start and
  // return on stop.
  EXPECT_EQ(host.Health().flags, kAlive | kProbeOnly);

  // Frees of empty copies, of NULL and a second free are all harmless.
  tavrin_v2_runtime_free_topology_snapshot(&topo);
  tavrin_v2_runtime_free_topology_snapshot(&topo);
  tavrin_v2_runtime_free_topology_snapshot(nullptr);
  tavrin_v2_runtime_free_route_catalog(&catalog);
  tavrin_v2_runtime_free_route_catalog(&catalog);
  tavrin_v2_runtime_free_route_catalog(nullptr);
  tavrin_v2_runtime_free_monitor_snapshot(nullptr);
}

TEST(RuntimeAdminTopology, NullArgumentsAreRefused) {
  Host host;
  tavrin_v2_topology_snapshot_t topo = {};
  tavrin_v2_route_catalog_t catalog = {};
  tavrin_v2_runtime_stats_t stats = {};
  tavrin_v2_runtime_health_t health = {};
  tavrin_v2_monitor_snapshot_t monitor = {};
  // Each getter returns -1 when either the runtime or the output is null; only the status is
  // checked here, and whether outputs are touched is checked by the gated test.
  EXPECT_EQ(tavrin_v2_runtime_get_topology_snapshot(nullptr, &topo), -1);
  EXPECT_EQ(tavrin_v2_runtime_get_topology_snapshot(host.rt, nullptr), -1);
  EXPECT_EQ(tavrin_v2_runtime_get_route_catalog(nullptr, &catalog), -1);
  EXPECT_EQ(tavrin_v2_runtime_get_route_catalog(host.rt, nullptr), -1);
  EXPECT_EQ(tavrin_v2_runtime_get_stats(nullptr, &stats), -1);
  EXPECT_EQ(tavrin_v2_runtime_get_stats(host.rt, nullptr), -1);
  EXPECT_EQ(tavrin_v2_runtime_get_health(nullptr, &health), -1);
  EXPECT_EQ(tavrin_v2_runtime_get_health(host.rt, nullptr), -1);
  EXPECT_EQ(tavrin_v2_runtime_get_monitor_snapshot(nullptr, &monitor), -1);
  EXPECT_EQ(tavrin_v2_runtime_get_monitor_snapshot(host.rt, nullptr), -1);
}

TEST(RuntimeAdminTopology, CopiesTheActiveTableDeeply) {
  // Held by unique_ptr so the runtime can be destroyed partway through while the copies taken from
  // it are still read.
  auto host = std::make_unique<Host>();
  // Generation 9 with three routes. alpha mixes a local endpoint of weight 0 with an unavailable
  // one of weight 3 and has an empty key hint; beta has the hint "tenant"; gamma's only endpoint
  // is unavailable.
  ASSERT_EQ(apply(host->rt, 9,
                  {{"alpha", kWrr, "", TAVRIN_V2_ROUTE_FLAG_PREFER_LOCAL,
                    {{"127.0.0.1", 7000, 0, kLocal}, {"10.0.0.2", 7001, 3, kUnavailable}}},
                   {"beta", kRendezvous, "tenant", 0, {{"10.0.0.3", 7002, 2, 0}}},
                   {"gamma", kSingleOwner, nullptr, 0, {{"10.0.0.4", 7003, 1, kUnavailable}}}}),
            0);

  tavrin_v2_topology_snapshot_t topo = {};
  ASSERT_EQ(tavrin_v2_runtime_get_topology_snapshot(host->rt, &topo), 0);
  EXPECT_EQ(topo.snapshot_present, 1u);
  EXPECT_EQ(topo.generation, 9u);
  ASSERT_NE(topo.local_host, nullptr);
  EXPECT_STREQ(topo.local_host, "127.0.0.1");
  EXPECT_EQ(topo.local_port, 7000);
  ASSERT_EQ(topo.route_count, 3u);
  ASSERT_NE(topo.routes, nullptr);

  const tavrin_v2_control_route_t& alpha = topo.routes[0];
  EXPECT_STREQ(alpha.target, "alpha");
  EXPECT_EQ(alpha.strategy, kWrr);
  EXPECT_EQ(alpha.route_key_hint, nullptr) << "an empty key hint is reported as none";
  EXPECT_EQ(alpha.flags, static_cast<uint32_t>(TAVRIN_V2_ROUTE_FLAG_PREFER_LOCAL));
  ASSERT_EQ(alpha.endpoint_count, 2u);
  EXPECT_STREQ(alpha.endpoints[0].host, "127.0.0.1");
  EXPECT_EQ(alpha.endpoints[0].port, 7000);
  // An applied weight of 0 reads back as 1, while weight 3 is reported as given.
  EXPECT_EQ(alpha.endpoints[0].weight, 1u) << "the weight the runtime routes by";
  EXPECT_EQ(alpha.endpoints[0].flags, kLocal);
  EXPECT_STREQ(alpha.endpoints[1].host, "10.0.0.2");
  EXPECT_EQ(alpha.endpoints[1].port, 7001);
  EXPECT_EQ(alpha.endpoints[1].weight, 3u);
  EXPECT_EQ(alpha.endpoints[1].flags, kUnavailable);
  EXPECT_STREQ(topo.routes[1].route_key_hint, "tenant");
  EXPECT_EQ(topo.routes[1].strategy, kRendezvous);
  EXPECT_EQ(topo.routes[2].route_key_hint, nullptr);

  // Instead of listing endpoints, the catalog summarises each route as counts of local, remote,
  // unavailable and available endpoints.
  tavrin_v2_route_catalog_t catalog = {};
  ASSERT_EQ(tavrin_v2_runtime_get_route_catalog(host->rt, &catalog), 0);
  EXPECT_EQ(catalog.snapshot_present, 1u);
  EXPECT_EQ(catalog.generation, 9u);
  ASSERT_EQ(catalog.route_count, 3u);
  struct Expected {
    const char* target;
    int32_t strategy;
    const char* hint;
    uint64_t count, local, remote, unavailable, available;
  };
  // alpha has 2 endpoints: the kLocal one counts as local and the other as remote; one is
  // kUnavailable, leaving 1 available. gamma's single endpoint is remote and unavailable, so 0 are
  // available.
  const Expected expected[] = {{"alpha", kWrr, nullptr, 2, 1, 1, 1, 1},
                               {"beta", kRendezvous, "tenant", 1, 0, 1, 0, 1},
                               {"gamma", kSingleOwner, nullptr, 1, 0, 1, 1, 0}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].target);
    const tavrin_v2_route_catalog_entry_t& e = catalog.entries[i];
    EXPECT_STREQ(e.target, expected[i].target);
    EXPECT_EQ(e.strategy, expected[i].strategy);
    if (expected[i].hint == nullptr) {
      EXPECT_EQ(e.route_key_hint, nullptr);
    } else {
      EXPECT_STREQ(e.route_key_hint, expected[i].hint);
    }
    EXPECT_EQ(e.endpoint_count, expected[i].count);
    EXPECT_EQ(e.local_endpoints, expected[i].local);
    EXPECT_EQ(e.remote_endpoints, expected[i].remote);
    EXPECT_EQ(e.unavailable_endpoints, expected[i].unavailable);
    EXPECT_EQ(e.available_endpoints, expected[i].available);
  }
  EXPECT_EQ(catalog.entries[0].flags, static_cast<uint32_t>(TAVRIN_V2_ROUTE_FLAG_PREFER_LOCAL));

  // gamma is drained: its one endpoint is unavailable.
  EXPECT_EQ(host->Stats().drained_routes, 1u);
  // gamma, with no available endpoint, makes drained_routes 1 and adds the drained flag. Started
  // and ready stay off because the runtime was never started.
  EXPECT_EQ(host->Health().flags, kAlive | kSnapshot | kProbeOnly | kDrained);

  // The copies own their texts: a newer snapshot and destroy leave them be.
  ASSERT_EQ(apply(host->rt, 10, {remote_route("other", 9000)}), 0);
  // Generation 10 replaces the table and the reset destroys the runtime. The generation-9 copies
  // must still hold the old strings, which shows they are separate allocations.
  host.reset();
  EXPECT_STREQ(topo.routes[1].endpoints[0].host, "10.0.0.3");
  EXPECT_STREQ(topo.local_host, "127.0.0.1");
  EXPECT_STREQ(catalog.entries[2].target, "gamma");

  // Freeing zeroes the whole record, so the second free sees nulls and zero counts and does
  // nothing.
  tavrin_v2_runtime_free_topology_snapshot(&topo);
  EXPECT_TRUE(all_bytes(&topo, sizeof(topo), 0));
  tavrin_v2_runtime_free_topology_snapshot(&topo);
  tavrin_v2_runtime_free_route_catalog(&catalog);
  EXPECT_TRUE(all_bytes(&catalog, sizeof(catalog), 0));
  tavrin_v2_runtime_free_route_catalog(&catalog);
}

// A snapshot with many allocations, so every one of them can be failed.
std::vector<RouteSpec> two_routes() {
  // alpha has two endpoints and a key hint, and beta has one endpoint and no hint. The monitor and
  // gated tests rely on route_count 2 and on alpha's endpoint_count 2.
  return {{"alpha", kWrr, "key", 0, {{"127.0.0.1", 7000, 1, kLocal}, {"10.0.0.2", 7001, 1, 0}}},
          {"beta", kSingleOwner, nullptr, 0, {{"10.0.0.3", 7002, 1, 0}}}};
}

TEST(RuntimeAdminTopology, RunningOutOfMemoryLeavesNothingBehind) {
  Host host;
  // Generation 3 is applied before any failure is injected; allocation failures are armed only
  // around the copy calls.
  ASSERT_EQ(apply(host.rt, 3, two_routes()), 0);

  // Fail the 1st, 2nd, ... allocation until a copy needs no more.
  struct Case {
    const char* name;
    int allocations;  // every text and array of the copy
    std::function<tavrin_v2_status_t(bool* zeroed_or_untouched)> attempt;
  };
  // Allocations per copy: 10 for topology, 4 for the catalog and 10 for the monitor snapshot. A
  // different count means the copy gained or lost an allocation.
  const Case cases[] = {
      {"topology", 10,
       [&](bool* ok) {
         tavrin_v2_topology_snapshot_t topo;
         memset(&topo, kFill, sizeof(topo));
         // On failure the topology record must be all zero, which makes the free that follows a
         // no-op; on success the free releases the copy.
         const tavrin_v2_status_t rc = tavrin_v2_runtime_get_topology_snapshot(host.rt, &topo);
         *ok = rc == 0 || all_bytes(&topo, sizeof(topo), 0);
         tavrin_v2_runtime_free_topology_snapshot(&topo);
         return rc;
       }},
      {"catalog", 4,
       [&](bool* ok) {
         tavrin_v2_route_catalog_t catalog;
         memset(&catalog, kFill, sizeof(catalog));
         const tavrin_v2_status_t rc = tavrin_v2_runtime_get_route_catalog(host.rt, &catalog);
         *ok = rc == 0 || all_bytes(&catalog, sizeof(catalog), 0);
         tavrin_v2_runtime_free_route_catalog(&catalog);
         return rc;
       }},
      {"monitor", 10,
       [&](bool* ok) {
         tavrin_v2_monitor_snapshot_t monitor;
         memset(&monitor, kFill, sizeof(monitor));
         const tavrin_v2_status_t rc = tavrin_v2_runtime_get_monitor_snapshot(host.rt, &monitor);
         // A failed monitor snapshot does not touch the caller's record.
         *ok = rc == 0 || all_bytes(&monitor, sizeof(monitor), kFill);
         // Freed only on success, because a failed monitor call leaves the kFill bytes, and those
         // do not form a record that free should see.
         if (rc == 0) tavrin_v2_runtime_free_monitor_snapshot(&monitor);
         return rc;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int failures = 0;
    // Starting at nth 1, the first attempt that succeeds ends the loop. For the catalog,
    // allocations 1 to 4 fail with -2 and the 5th attempt succeeds, giving failures == 4; the
    // bound of 63 only stops a runaway loop.
    for (uint64_t nth = 1; nth < 64; ++nth) {
      bool ok = false;
      // Arms failure of the nth allocation. The 0 right after the attempt disarms it before any
      // EXPECT or the next case allocates.
      tavrin_v2_alloc_fail_nth(nth);
      const tavrin_v2_status_t rc = c.attempt(&ok);
      tavrin_v2_alloc_fail_nth(0);
      EXPECT_TRUE(ok) << "allocation " << nth;
      // A call that still failed must have reported -2 and left its output as the case requires;
      // only then is it counted.
      if (rc == 0) break;
      EXPECT_EQ(rc, -2) << "allocation " << nth;
      ++failures;
    }
    EXPECT_EQ(failures, c.allocations);
  }
}

TEST(RuntimeAdminTopology, TableClaimingMissingArraysIsRefused) {
  tavrin_v2_runtime_route_t route = {};
  char target[] = "t";
  route.target = target;
  route.endpoint_count = 2;  // but no endpoint array

  tavrin_v2_topology_snapshot_t topo;
  memset(&topo, kFill, sizeof(topo));
  // Calls the copy helpers directly with tables that claim more than they hold: first a null route
  // array with a count of 1, then a route claiming two endpoints with a null array. Each call is
  // refused with -1 and zeroes the output even though nothing was copied.
  EXPECT_EQ(tavrin_v2_runtime_copy_topology(nullptr, 1, 4, 1, "h", 1, &topo), -1);
  EXPECT_TRUE(all_bytes(&topo, sizeof(topo), 0));
  memset(&topo, kFill, sizeof(topo));
  EXPECT_EQ(tavrin_v2_runtime_copy_topology(&route, 1, 4, 1, "h", 1, &topo), -1);
  EXPECT_TRUE(all_bytes(&topo, sizeof(topo), 0));

  tavrin_v2_route_catalog_t catalog;
  memset(&catalog, kFill, sizeof(catalog));
  EXPECT_EQ(tavrin_v2_runtime_copy_route_catalog(nullptr, 1, 4, 1, &catalog), -1);
  EXPECT_TRUE(all_bytes(&catalog, sizeof(catalog), 0));
  memset(&catalog, kFill, sizeof(catalog));
  EXPECT_EQ(tavrin_v2_runtime_copy_route_catalog(&route, 1, 4, 1, &catalog), -1);
  EXPECT_TRUE(all_bytes(&catalog, sizeof(catalog), 0));
}

// ---- size-versioned statistics and health ---------------------------------

// Offsets and widths of every field after struct_size.
struct Field {
  // A byte range inside a record; check_projection copies a range from the reference only when it
  // lies wholly inside the effective size.
  size_t offset, width;
};
// Offset and width come from the header's declaration, so these entries follow the struct if it
// changes; sizeof through a null pointer is not evaluated.
#define TAVRIN_TEST_FIELD(T, f) Field{offsetof(T, f), sizeof(((T*)nullptr)->f)}

std::vector<Field> stats_fields() {
  using T = tavrin_v2_runtime_stats_t;
  // Named fields take their width from the header, and the 64-bit counters after them are listed
  // by fixed offsets. struct_size at offset 0 is left out because check_projection handles it on
  // its own.
  std::vector<Field> out = {TAVRIN_TEST_FIELD(T, generation), TAVRIN_TEST_FIELD(T, route_count),
                            TAVRIN_TEST_FIELD(T, state), TAVRIN_TEST_FIELD(T, ingress_overload_mode),
                            TAVRIN_TEST_FIELD(T, local_overload_mode), TAVRIN_TEST_FIELD(T, remote_overload_mode)};
  // Everything else is a 64-bit word at 32..368 and 392..496.
  for (size_t o = 32; o <= 368; o += 8) out.push_back({o, 8});
  // These loops give 43 words from 32 to 368 and 14 from 392 to 496; the last word ends at 504,
  // which is kStatsSize.
  for (size_t o = 392; o <= 496; o += 8) out.push_back({o, 8});
  return out;
}

// The record and the counters after it.
std::vector<Field> stats_ex_fields() {
  std::vector<Field> out = stats_fields();
  // Four words at 504, 512, 520 and 528, ending at 536 == kStatsExSize. A host declaring
  // kStatsExSizeBeforeUnsent (528) gets the first three, and its last word is left alone.
  for (size_t o = 504; o <= 528; o += 8) out.push_back({o, 8});
  return out;
}

std::vector<Field> health_fields() {
  using T = tavrin_v2_runtime_health_t;
  // The three fields after struct_size, with offsets and widths from the header.
  return {TAVRIN_TEST_FIELD(T, state), TAVRIN_TEST_FIELD(T, flags), TAVRIN_TEST_FIELD(T, generation)};
}

// Calls `get` on a filled buffer that declares `declared` bytes and checks
// that exactly the fields inside the effective size were written (compared
// with a full-size reference) and every other byte, padding included, was
// left alone.
void check_projection(size_t known, const std::vector<Field>& fields, size_t declared,
                      const std::function<tavrin_v2_status_t(void*)>& get) {
  // The reference call declares the known size and so gets every field. The call under test
  // declares `declared`; its output must match the reference inside the effective size, report
  // known in struct_size, and keep kFill everywhere else.
  SCOPED_TRACE("declared " + std::to_string(declared));
  // The 64 spare bytes past the record expose any write beyond it.
  const size_t buffer = known + 64;
  Bytes reference(buffer, kFill);
  // struct_size is read as a size_t at offset 0, so the size to declare is stored there before
  // each call.
  memcpy(reference.data(), &known, sizeof(known));
  ASSERT_EQ(get(reference.data()), 0);

  Bytes out(buffer, kFill);
  memcpy(out.data(), &declared, sizeof(declared));
  ASSERT_EQ(get(out.data()), 0);
  size_t written_size = 0;
  memcpy(&written_size, out.data(), sizeof(written_size));
  // The runtime reports its known size back whether the caller declared less or more.
  EXPECT_EQ(written_size, known);

  // A declared size of 0, or one above known, means the full record. For stats, declared 503
  // leaves the word at 496..504 kFill; declared 505 with known 536 keeps that word but not the one
  // starting at 504.
  const size_t effective = declared == 0 || declared > known ? known : declared;
  Bytes expected(buffer, kFill);
  memcpy(expected.data(), &known, sizeof(known));
  for (const Field& f : fields) {
    if (f.offset + f.width <= effective) memcpy(expected.data() + f.offset, reference.data() + f.offset, f.width);
  }
  // Comparing whole buffers also covers padding and any field missing from the lists: those bytes
  // must keep kFill.
  EXPECT_EQ(out, expected);
}

TEST(RuntimeAdminStats, ProjectionFollowsTheDeclaredSize) {
  // A capacity of 64 makes queue_capacity a known nonzero value in the record.
  Host host(64);
  // Generation 5 first goes in with its endpoint unavailable, so the route is drained; each of the
  // two re-applies of generation 5 below is refused as stale.
  ASSERT_EQ(apply(host.rt, 5, {remote_route("svc", 7000, kUnavailable)}), 0);
  // Counters that are not zero, so that a written field shows.
  ASSERT_EQ(apply(host.rt, 5, {remote_route("svc", 7000)}), -4);
  ASSERT_EQ(apply(host.rt, 5, {remote_route("svc", 7000)}), -4);

  const auto stats = [&](void* p) { return tavrin_v2_runtime_get_stats(host.rt, static_cast<tavrin_v2_runtime_stats_t*>(p)); };
  // Sizes on both sides of the boundaries: inside the first fields, between the two word runs, and
  // at and next to kStatsSize, kStatsExSizeBeforeUnsent and kStatsExSize, plus beyond all of them.
  for (size_t declared : {size_t{0}, size_t{4}, size_t{8}, size_t{28}, size_t{32}, size_t{120}, size_t{124},
                          size_t{380}, size_t{392}, size_t{503}, kStatsSize, size_t{505}, size_t{512},
                          kStatsExSizeBeforeUnsent, size_t{529}, size_t{535}, kStatsExSize, size_t{537},
                          size_t{560}}) {
    // Up to the record's own size a host gets the record alone; above it the
    // drop counters that follow it, as far as its declared size reaches.
    check_projection(declared > kStatsSize ? kStatsExSize : kStatsSize, stats_ex_fields(), declared, stats);
  }
  const auto health = [&](void* p) {
    return tavrin_v2_runtime_get_health(host.rt, static_cast<tavrin_v2_runtime_health_t*>(p));
  };
  // For health, 0 and 80 give the full 24 bytes, while 23 stops one byte short, so a field ending
  // at byte 24 stays untouched.
  for (size_t declared : {size_t{0}, size_t{8}, size_t{12}, size_t{16}, size_t{23}, kHealthSize, size_t{80}}) {
    check_projection(kHealthSize, health_fields(), declared, health);
  }

  // The reference values themselves.
  tavrin_v2_runtime_stats_t s;
  memset(&s, 0, sizeof(s));
  // Declaring 120 bytes and planting 77 in request_max_frame_size shows that a field lying past
  // the declared size keeps the caller's value, while struct_size still reports kStatsSize.
  s.struct_size = 120;
  s.request_max_frame_size = 77;
  ASSERT_EQ(tavrin_v2_runtime_get_stats(host.rt, &s), 0);
  EXPECT_EQ(s.struct_size, kStatsSize);
  EXPECT_EQ(s.request_max_frame_size, 77u) << "beyond the declared 120 bytes";
  EXPECT_EQ(s.generation, 5u);
  EXPECT_EQ(s.route_count, 1u);
  EXPECT_EQ(s.queue_capacity, 64);
}

TEST(RuntimeAdminStats, ReportsCapacitiesAndPolicy) {
  struct Case {
    int32_t requested;
    int64_t capacity;
    uint64_t ring, lane, max_frame;
  };
  // How the requested capacity maps to the reported sizes: 1 stays 1 with rings of 2 and lanes of
  // 4; 64 is taken as is; 0 gives the default 4096; 100000 is held at 65536. Lane capacity and
  // maximum frame size grow with it.
  const Case cases[] = {{1, 1, 2, 4, 1u << 20},
                        {64, 64, 64, 8, 1u << 20},
                        {0, 4096, 4096, 16, 4u << 20},
                        {100000, 65536, 65536, 16, 64u << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    Host host(c.requested);
    const tavrin_v2_runtime_stats_t s = host.Stats();
    EXPECT_EQ(s.struct_size, kStatsSize);
    EXPECT_EQ(s.state, 0u);
    EXPECT_EQ(s.queue_capacity, c.capacity);
    EXPECT_EQ(s.local_queue_capacity, c.ring);
    EXPECT_EQ(s.remote_queue_capacity, c.ring);
    EXPECT_EQ(s.delivered_request_lane_capacity, c.lane);
    EXPECT_EQ(s.response_lane_capacity, c.lane);
    EXPECT_EQ(s.deadletter_lane_capacity, c.lane);
    EXPECT_EQ(s.request_max_frame_size, c.max_frame);
    EXPECT_EQ(s.reserved_zero, 0u);
  }

  // The policy sets only the remote reply reserve and the remote mode, so the ingress and local
  // modes read 0 in the stats.
  Host host(64);
  tavrin_v2_overload_policy_t policy = {};
  policy.struct_size = sizeof(policy);
  policy.remote_outbound_reply_reserve_slots = 3;
  policy.remote_outbound_mode = TAVRIN_V2_OVERLOAD_MODE_DROP_ONE_WAY_FIRST;
  ASSERT_EQ(tavrin_v2_runtime_apply_overload_policy(host.rt, &policy), 0);
  tavrin_v2_runtime_stats_t s = host.Stats();
  EXPECT_EQ(s.remote_reply_reserve, 3u);
  EXPECT_EQ(s.remote_overload_mode, static_cast<uint32_t>(TAVRIN_V2_OVERLOAD_MODE_DROP_ONE_WAY_FIRST));
  EXPECT_EQ(s.ingress_overload_mode, 0u);
  EXPECT_EQ(s.local_overload_mode, 0u);
}

// ---- the monitor snapshot -------------------------------------------------

TEST(RuntimeAdminMonitor, SnapshotCarriesFullRecordsAndTheTopology) {
  Host host;
  // Applying generation 4 twice gives one accepted and one stale-rejected snapshot. That leaves
  // two events in the log, and the snapshot's change_sequence must equal the last one's.
  ASSERT_EQ(apply(host.rt, 4, two_routes()), 0);
  ASSERT_EQ(apply(host.rt, 4, two_routes()), -4);

  tavrin_v2_monitor_snapshot_t snap;
  memset(&snap, kFill, sizeof(snap));
  ASSERT_EQ(tavrin_v2_runtime_get_monitor_snapshot(host.rt, &snap), 0);

  const std::vector<tavrin_v2_monitor_event_t> events = events_of(host.rt);
  ASSERT_EQ(events.size(), 2u);
  // The snapshot carries the change sequence of the newest event and a nonzero capture time.
  EXPECT_EQ(snap.change_sequence, events.back().change_sequence);
  EXPECT_NE(snap.captured_at_ns, 0u);
  EXPECT_EQ(snap.health.struct_size, kHealthSize);
  EXPECT_EQ(snap.health.state, 0u);
  EXPECT_EQ(snap.health.flags, kAlive | kSnapshot | kProbeOnly);
  EXPECT_EQ(snap.health.generation, 4u);
  EXPECT_EQ(snap.stats.struct_size, kStatsSize);
  EXPECT_EQ(snap.stats.generation, 4u);
  EXPECT_EQ(snap.stats.control_rejections, 1u);
  EXPECT_EQ(snap.stats.control_rejected_stale, 1u);
  EXPECT_EQ(snap.topology.generation, 4u);
  ASSERT_EQ(snap.topology.route_count, 2u);
  EXPECT_STREQ(snap.topology.routes[0].route_key_hint, "key");
  EXPECT_STREQ(snap.topology.routes[1].endpoints[0].host, "10.0.0.3");

  // The statistics inside agree with a plain read (nothing moved since).
  tavrin_v2_runtime_stats_t plain = host.Stats();
  // A byte compare of the whole record also covers padding; it holds only because no event
  // happened between the two reads.
  EXPECT_EQ(memcmp(&plain, &snap.stats, sizeof(plain)), 0);

  // Free zeroes the entire snapshot, its embedded topology included, so the second free is a
  // no-op.
  tavrin_v2_runtime_free_monitor_snapshot(&snap);
  EXPECT_TRUE(all_bytes(&snap, sizeof(snap), 0));
  tavrin_v2_runtime_free_monitor_snapshot(&snap);
  EXPECT_TRUE(all_bytes(&snap, sizeof(snap), 0));
}

// ---- the gated variants ---------------------------------------------------

struct Gated {
  const char* name;
  size_t size;        // bytes the call may write
  bool versioned;     // begins with struct_size
  bool zeroes_first;  // zeroes its whole output before the context check
  // Passes the runtime, the auth context, the untyped output and the result to the gated variant;
  // each lambda only casts the output to its real record type.
  std::function<tavrin_v2_status_t(tavrin_v2_runtime_t*, const tavrin_v2_auth_context_t*, void*,
                                   tavrin_v2_auth_result_t*)>
      call;
  std::function<void(void*)> check_allowed;  // and release what it got
};

std::vector<Gated> gated_calls() {
  // One entry per gated getter. Stats and health are versioned records; monitor, topology and
  // catalog are unversioned and zero their whole output before the context check. Each allowed
  // check frees whatever the call allocated.
  return {
      {"stats", kStatsSize, true, false,
       [](auto* rt, auto* ctx, void* out, auto* result) {
         return tavrin_v2_runtime_get_stats_with_auth_context(rt, ctx, static_cast<tavrin_v2_runtime_stats_t*>(out),
                                                              result);
       },
       [](void* out) {
         auto* s = static_cast<tavrin_v2_runtime_stats_t*>(out);
         EXPECT_EQ(s->struct_size, kStatsSize);
         EXPECT_EQ(s->generation, 6u);
         EXPECT_EQ(s->route_count, 2u);
       }},
      {"health", kHealthSize, true, false,
       [](auto* rt, auto* ctx, void* out, auto* result) {
         return tavrin_v2_runtime_get_health_with_auth_context(rt, ctx, static_cast<tavrin_v2_runtime_health_t*>(out),
                                                               result);
       },
       [](void* out) {
         auto* h = static_cast<tavrin_v2_runtime_health_t*>(out);
         EXPECT_EQ(h->struct_size, kHealthSize);
         EXPECT_EQ(h->flags, kAlive | kSnapshot | kProbeOnly);
         EXPECT_EQ(h->generation, 6u);
       }},
      {"monitor", kMonitorSize, false, true,
       [](auto* rt, auto* ctx, void* out, auto* result) {
         return tavrin_v2_runtime_get_monitor_snapshot_with_auth_context(
             rt, ctx, static_cast<tavrin_v2_monitor_snapshot_t*>(out), result);
       },
       [](void* out) {
         auto* m = static_cast<tavrin_v2_monitor_snapshot_t*>(out);
         EXPECT_EQ(m->stats.struct_size, kStatsSize);
         EXPECT_EQ(m->health.struct_size, kHealthSize);
         EXPECT_EQ(m->topology.route_count, 2u);
         tavrin_v2_runtime_free_monitor_snapshot(m);
       }},
      {"topology", sizeof(tavrin_v2_topology_snapshot_t), false, true,
       [](auto* rt, auto* ctx, void* out, auto* result) {
         return tavrin_v2_runtime_get_topology_snapshot_with_auth_context(
             rt, ctx, static_cast<tavrin_v2_topology_snapshot_t*>(out), result);
       },
       [](void* out) {
         auto* t = static_cast<tavrin_v2_topology_snapshot_t*>(out);
         EXPECT_EQ(t->generation, 6u);
         ASSERT_EQ(t->route_count, 2u);
         EXPECT_STREQ(t->routes[0].target, "alpha");
         tavrin_v2_runtime_free_topology_snapshot(t);
       }},
      {"catalog", sizeof(tavrin_v2_route_catalog_t), false, true,
       [](auto* rt, auto* ctx, void* out, auto* result) {
         return tavrin_v2_runtime_get_route_catalog_with_auth_context(
             rt, ctx, static_cast<tavrin_v2_route_catalog_t*>(out), result);
       },
       [](void* out) {
         auto* c = static_cast<tavrin_v2_route_catalog_t*>(out);
         EXPECT_EQ(c->generation, 6u);
         ASSERT_EQ(c->route_count, 2u);
         EXPECT_EQ(c->entries[0].endpoint_count, 2u);
         tavrin_v2_runtime_free_route_catalog(c);
       }},
  };
}

tavrin_v2_auth_result_t marked_result() {
  tavrin_v2_auth_result_t r = {};
  r.struct_size = sizeof(r);
  // 77 in code and role marks the result as untouched; a call that writes the result replaces
  // both.
  r.code = 77;
  r.role = 77;
  return r;
}

TEST(RuntimeAdminAuth, GatedVariantsFollowTheContract) {
  Host host;
  ASSERT_EQ(apply(host.rt, 6, two_routes()), 0);
  // Observing needs an operator: a viewer is forbidden.
  const tavrin_v2_auth_policy_t policy = {sizeof(tavrin_v2_auth_policy_t), 2, 2};
  ASSERT_EQ(tavrin_v2_runtime_apply_auth_policy(host.rt, &policy), 0);

  // Each context is its size plus two fields. Operator, viewer and anonymous are accepted shapes
  // with different outcomes, while invalid_ctx is refused outright with -1.
  const tavrin_v2_auth_context_t operator_ctx = {sizeof(tavrin_v2_auth_context_t), 1, 2};
  const tavrin_v2_auth_context_t viewer_ctx = {sizeof(tavrin_v2_auth_context_t), 1, 1};
  const tavrin_v2_auth_context_t anonymous_ctx = {sizeof(tavrin_v2_auth_context_t), 0, 0};
  const tavrin_v2_auth_context_t invalid_ctx = {sizeof(tavrin_v2_auth_context_t), 2, 1};

  for (const Gated& g : gated_calls()) {
    SCOPED_TRACE(g.name);
    // The 32 spare bytes after the record catch any write past g.size.
    Bytes out(g.size + 32, kFill);
    tavrin_v2_auth_result_t result = marked_result();

    // Null arguments: -1, nothing touched.
    EXPECT_EQ(g.call(nullptr, &operator_ctx, out.data(), &result), -1);
    EXPECT_EQ(g.call(host.rt, nullptr, out.data(), &result), -1);
    EXPECT_EQ(g.call(host.rt, &operator_ctx, nullptr, &result), -1);
    EXPECT_EQ(g.call(host.rt, &operator_ctx, out.data(), nullptr), -1);
    EXPECT_TRUE(all_bytes(out.data(), out.size(), kFill));
    EXPECT_EQ(result.code, 77u);

    // An invalid context: -1 with the result untouched; only the calls that
    // zero first have touched their output.
    EXPECT_EQ(g.call(host.rt, &invalid_ctx, out.data(), &result), -1);
    // The result keeps its 77 markers, so an invalid context is reported as an error, not as a
    // decision.
    EXPECT_EQ(result.code, 77u);
    EXPECT_EQ(result.role, 77u);
    EXPECT_TRUE(all_bytes(out.data(), g.size, g.zeroes_first ? 0 : kFill));
    EXPECT_TRUE(all_bytes(out.data() + g.size, 32, kFill));

    // Denied (not authenticated, or below the policy): 0 with the decision
    // and the all-zero output.
    struct Denial {
      const tavrin_v2_auth_context_t* context;
      uint32_t code, role;
    };
    // anonymous yields code 1 and role 0; viewer yields code 2 and reports its role 1. Both calls
    // return 0, because a denial is a decision and not an error.
    for (const Denial& d : {Denial{&anonymous_ctx, 1, 0}, Denial{&viewer_ctx, 2, 1}}) {
      std::fill(out.begin(), out.end(), kFill);
      // Versioned outputs declare size 0, so the denial writes the full record: struct_size then
      // holds g.size and every byte after it up to g.size is zero.
      if (g.versioned) memset(out.data(), 0, sizeof(size_t));
      result = marked_result();
      EXPECT_EQ(g.call(host.rt, d.context, out.data(), &result), 0);
      EXPECT_EQ(result.struct_size, sizeof(tavrin_v2_auth_result_t));
      EXPECT_EQ(result.code, d.code);
      EXPECT_EQ(result.role, d.role);
      if (g.versioned) {
        size_t size = 0;
        memcpy(&size, out.data(), sizeof(size));
        EXPECT_EQ(size, g.size);
        EXPECT_TRUE(all_bytes(out.data() + sizeof(size_t), g.size - sizeof(size_t), 0));
      } else {
        EXPECT_TRUE(all_bytes(out.data(), g.size, 0));
      }
      EXPECT_TRUE(all_bytes(out.data() + g.size, 32, kFill));
    }

    // A denied versioned output that declares fewer bytes keeps the rest.
    if (g.versioned) {
      std::fill(out.begin(), out.end(), kFill);
      const size_t declared = 16;
      memcpy(out.data(), &declared, sizeof(declared));
      // With 16 declared, bytes 8..16 after struct_size are zeroed and everything from byte 16 on
      // keeps kFill.
      EXPECT_EQ(g.call(host.rt, &viewer_ctx, out.data(), &result), 0);
      EXPECT_TRUE(all_bytes(out.data() + 8, 8, 0));
      EXPECT_TRUE(all_bytes(out.data() + 16, out.size() - 16, kFill));
    }

    // Allowed: the plain call.
    std::fill(out.begin(), out.end(), kFill);
    // An allowed call reports code 0 with the caller's role 2, and its output is what the plain
    // getter writes; check_allowed then frees any copy the call allocated.
    if (g.versioned) memset(out.data(), 0, sizeof(size_t));
    result = marked_result();
    EXPECT_EQ(g.call(host.rt, &operator_ctx, out.data(), &result), 0);
    EXPECT_EQ(result.code, 0u);
    EXPECT_EQ(result.role, 2u);
    g.check_allowed(out.data());
  }
}

// ---- health and counters through the lifecycle ----------------------------

TEST(RuntimeAdminLifecycle, HealthFlagsAndCounterResetsFollowTheState) {
  Host host;
  // Asks for the optional monitor descriptor, so monitor signals are written and counted.
  ASSERT_EQ(host.Export(TAVRIN_V2_HOST_HANDLES_FLAG_MONITOR), 0);
  ASSERT_GE(host.handles.monitor_read_fd, 0);

  tavrin_v2_runtime_health_t h = host.Health();
  EXPECT_EQ(h.state, 0u);
  EXPECT_EQ(h.flags, kAlive | kProbeOnly);
  EXPECT_EQ(h.generation, 0u);

  // Created with a snapshot. The first event rings the monitor; the second
  // finds the signal still unread.
  ASSERT_EQ(apply(host.rt, 1, {remote_route("svc", 7000)}), 0);
  // The second apply of generation 1 is refused as stale. Its event finds the first signal still
  // unread, which makes written and not-written 1 each.
  ASSERT_EQ(apply(host.rt, 1, {remote_route("svc", 7000)}), -4);
  h = host.Health();
  EXPECT_EQ(h.flags, kAlive | kSnapshot | kProbeOnly) << "handles exported, but not started";
  EXPECT_EQ(h.generation, 1u);
  tavrin_v2_runtime_stats_t s = host.Stats();
  EXPECT_EQ(s.control_rejections, 1u);
  EXPECT_EQ(s.control_rejected_stale, 1u);
  EXPECT_EQ(s.monitor_signals_written, 1u);
  EXPECT_EQ(s.monitor_signals_not_written, 1u);
  EXPECT_EQ(s.monitor_signals_written_since_create, 1u);
  EXPECT_EQ(s.monitor_signals_not_written_since_create, 1u);

  // Started: start zeroes the first 42 counters, then its own event finds
  // the signal still unread. The since-create pair and the change sequence
  // run on.
  ASSERT_EQ(tavrin_v2_runtime_start(host.rt), 0);
  // Start zeroes the per-start counters, but its own event finds the first signal unread, so
  // not_written becomes 1 and its since-create twin 2. The change sequence of 3 counts the two
  // applies and the start.
  h = host.Health();
  EXPECT_EQ(h.state, 1u);
  EXPECT_EQ(h.flags, kAlive | kStarted | kSnapshot | kReady);
  s = host.Stats();
  EXPECT_EQ(s.state, 1u);
  EXPECT_EQ(s.control_rejections, 0u);
  EXPECT_EQ(s.control_rejected_stale, 0u);
  EXPECT_EQ(s.monitor_signals_written, 0u);
  EXPECT_EQ(s.monitor_signals_not_written, 1u);
  EXPECT_EQ(s.monitor_signals_written_since_create, 1u);
  EXPECT_EQ(s.monitor_signals_not_written_since_create, 2u);
  tavrin_v2_monitor_snapshot_t snap = {};
  ASSERT_EQ(tavrin_v2_runtime_get_monitor_snapshot(host.rt, &snap), 0);
  EXPECT_EQ(snap.change_sequence, 3u);
  tavrin_v2_runtime_free_monitor_snapshot(&snap);

  // A drained route while started.
  uint64_t signals = 0;
  // Reading the signal lets the next event write again: the generation-2 apply writes (written 1,
  // since-create 2), and the stale apply after it does not (not_written 2).
  ASSERT_EQ(tavrin_v2_monitor_consume(host.handles.monitor_read_fd, &signals), 0);
  // svc is drained because its only endpoint is unavailable, while up keeps the table routable.
  ASSERT_EQ(apply(host.rt, 2, {remote_route("svc", 7000, kUnavailable), remote_route("up", 7001)}), 0);
  ASSERT_EQ(apply(host.rt, 2, {remote_route("svc", 7000)}), -4);
  h = host.Health();
  EXPECT_EQ(h.flags, kAlive | kStarted | kSnapshot | kReady | kDrained);
  EXPECT_EQ(h.generation, 2u);
  s = host.Stats();
  EXPECT_EQ(s.drained_routes, 1u);
  EXPECT_EQ(s.route_count, 2u);
  EXPECT_EQ(s.control_rejections, 1u);
  EXPECT_EQ(s.monitor_signals_written, 1u);

  // Stopped: the provider is stopped again, and stop resets nothing.
  ASSERT_EQ(tavrin_v2_runtime_stop(host.rt), 0);
  // Stop's event is the third unwritten one since start and the fourth since create. Started and
  // ready drop and probe-only returns, while the drained flag stays with the table.
  h = host.Health();
  EXPECT_EQ(h.state, 2u);
  EXPECT_EQ(h.flags, kAlive | kSnapshot | kProbeOnly | kDrained);
  s = host.Stats();
  EXPECT_EQ(s.state, 2u);
  EXPECT_EQ(s.control_rejections, 1u);
  EXPECT_EQ(s.control_rejected_stale, 1u);
  EXPECT_EQ(s.monitor_signals_written, 1u);
  EXPECT_EQ(s.monitor_signals_not_written, 3u);
  EXPECT_EQ(s.monitor_signals_written_since_create, 2u);
  EXPECT_EQ(s.monitor_signals_not_written_since_create, 4u);
  EXPECT_GE(s.monitor_signals_written_since_create, s.monitor_signals_written);
  EXPECT_GE(s.monitor_signals_not_written_since_create, s.monitor_signals_not_written);
}

// ---- counters of a scripted run --------------------------------------------

TEST(RuntimeAdminScenario, CountersMatchWhatHappened) {
  Host host;
  // answering replies at once and stalling holds each request until released. refusing's port
  // rejects connections, which gives the failover route a first endpoint that fails to connect.
  Peer answering(false);
  Peer stalling(true);
  ASSERT_NE(answering.port(), 0);
  ASSERT_NE(stalling.port(), 0);
  const tavrin_test::RefusingPort refusing;
  const uint16_t dead_port = refusing.port();

  // Every remaining slot is reserved for replies: one-way jobs never fit.
  tavrin_v2_overload_policy_t policy = {};
  policy.struct_size = sizeof(policy);
  // 4096 equals the default remote ring capacity for a Host created with 0, so the reserve covers
  // every slot.
  policy.remote_outbound_reply_reserve_slots = 4096;
  ASSERT_EQ(tavrin_v2_runtime_apply_overload_policy(host.rt, &policy), 0);
  // Exported before start so the test can read the deadletter and response pipes.
  ASSERT_EQ(host.Export(), 0);
  ASSERT_EQ(apply(host.rt, 1,
                  {{"failover", kWrr, nullptr, 0,
                    {{"127.0.0.1", dead_port, 1, 0}, {"127.0.0.1", answering.port(), 1, 0}}},
                   remote_route("stall", stalling.port()), remote_route("oneway", answering.port())}),
            0);
  ASSERT_EQ(tavrin_v2_runtime_start(host.rt), 0);

  // A route miss.
  ASSERT_EQ(host.Submit(request("m1", "nowhere")), 0);
  // Counted once in route_misses and once in deadletters_emitted.
  std::optional<transport::Deadletter> d = host.NextDeadletter();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->reason(), transport::DEADLETTER_REASON_ROUTE_MISS);

  // A queue rejection: the reply reserve refuses a one-way remote job.
  ASSERT_EQ(host.Submit(request("m2", "oneway", 0, true)), 0);
  // Counted in queue_rejections, remote_queue_rejections and reply_reserve_rejections; the job
  // never reaches a transport.
  d = host.NextDeadletter();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->reason(), transport::DEADLETTER_REASON_QUEUE_REJECTED);
  EXPECT_EQ(d->detail(), "remote outbound reply reservation rejected one-way envelope");

  // A failover: the first endpoint refuses the connection, the second
  // answers.
  ASSERT_EQ(host.Submit(request("m3", "failover", 5000)), 0);
  // This accounts for two transport submissions (the refused connect and the answering peer), one
  // connect failure, one failover attempt and recovery, and one forwarded response.
  std::optional<transport::Envelope> response = host.NextResponse();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->correlation_id(), "m3");

  // A reply timeout: the peer holds the request past its 300 ms.
  ASSERT_EQ(host.Submit(request("m4", "stall", 300)), 0);
  // The stalling peer adds a third submission and a second opened connection, and the 300 ms
  // timeout produces the third deadletter.
  d = host.NextDeadletter();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->reason(), transport::DEADLETTER_REASON_REMOTE_REPLY_TIMEOUT);
  // Released so the held handler can answer. The stats are read right after, and
  // late_remote_replies_dropped is expected to be 0 at that point.
  stalling.Release();

  // A refused control snapshot.
  EXPECT_EQ(apply(host.rt, 1, {remote_route("svc", 7000)}), -4);

  // The refused generation-1 apply leaves the table at generation 1 with its three routes and adds
  // one stale rejection.
  const tavrin_v2_runtime_stats_t s = host.Stats();
  EXPECT_EQ(s.state, 1u);
  EXPECT_EQ(s.generation, 1u);
  EXPECT_EQ(s.route_count, 3u);
  EXPECT_EQ(s.route_misses, 1u);
  EXPECT_EQ(s.queue_rejections, 1u);
  EXPECT_EQ(s.remote_queue_rejections, 1u);
  EXPECT_EQ(s.reply_reserve_rejections, 1u);
  EXPECT_EQ(s.remote_reply_reserve, 4096u);
  EXPECT_EQ(s.remote_failover_attempts, 1u);
  EXPECT_EQ(s.remote_failover_recoveries, 1u);
  EXPECT_EQ(s.remote_failover_exhausted, 0u);
  EXPECT_EQ(s.remote_responses_forwarded, 1u);
  EXPECT_EQ(s.remote_deadletters_forwarded, 0u);
  EXPECT_EQ(s.remote_reply_timeouts, 1u);
  EXPECT_EQ(s.remote_transport_failures, 0u);
  EXPECT_EQ(s.delivery_failed_deadletters, 0u);
  EXPECT_EQ(s.deadletters_emitted, 3u) << "route miss, rejection, timeout";
  EXPECT_EQ(s.endpoint_unavailable, 0u);
  EXPECT_EQ(s.late_remote_replies_dropped, 0u);
  EXPECT_EQ(s.transport_submissions, 3u) << "dead endpoint, its replacement, the stalling peer";
  EXPECT_EQ(s.transport_connect_failures, 1u);
  EXPECT_EQ(s.transport_connections_opened, 2u);
  EXPECT_EQ(s.control_rejections, 1u);
  EXPECT_EQ(s.control_rejected_stale, 1u);
  EXPECT_EQ(s.control_rejected_invalid, 0u);
  // Each queue held at most one job at a time, and every submitted job targeted a remote route or
  // none, so the local queue stayed at 0.
  EXPECT_EQ(s.ingress_high_water, 1u);
  EXPECT_EQ(s.remote_queue_high_water, 1u);
  EXPECT_EQ(s.local_queue_high_water, 0u);
  EXPECT_EQ(s.remote_queue_depth, 0u);
  EXPECT_EQ(s.deadletter_lane_waits + s.response_lane_waits, 0u);

  // The events tell the same story.
  bool rejected = false, forwarded = false, timed_out = false, refused = false;
  // Each flag is set if any logged event matches the listed kind and field values; refused
  // compares field a with the -4 status of the refused apply, widened to uint64_t.
  for (const tavrin_v2_monitor_event_t& e : events_of(host.rt)) {
    rejected |= e.kind == 5 && e.value == 3 && e.a == 2;
    forwarded |= e.kind == 7 && e.b == 2;
    timed_out |= e.kind == 9 && e.b == 1;
    refused |= e.kind == 4 && e.a == static_cast<uint64_t>(-4);
  }
  EXPECT_TRUE(rejected);
  EXPECT_TRUE(forwarded);
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(refused);

  // Stop resets none of it.
  ASSERT_EQ(tavrin_v2_runtime_stop(host.rt), 0);
  tavrin_v2_runtime_stats_t after = host.Stats();
  EXPECT_EQ(after.state, 2u);
  EXPECT_EQ(after.deadletter_lane_depth, 0u);
  EXPECT_EQ(after.response_lane_depth, 0u);
  // Three deadletters and one response reached the host, each written by
  // its producer or, when that write could not be made at once, queued.
  // Now that the producers are joined their counts are final.
  EXPECT_TRUE(after.deadletter_lane_direct_writes == 3 ||
              (after.deadletter_lane_direct_writes < 3 && after.deadletter_lane_high_water >= 1));
  // The single response was either written directly or queued once, and the queued case leaves the
  // lane's high water at exactly 1.
  EXPECT_TRUE(after.response_lane_direct_writes == 1 ||
              (after.response_lane_direct_writes == 0 && after.response_lane_high_water == 1));
  // A producer counts its handoff after the frame may already have reached
  // the host, so only the lanes' counts may have moved since.
  after.state = s.state;
  // state and the lane fields are overwritten with the earlier values, so the comparison below
  // checks that every other counter stayed the same across stop.
  after.deadletter_lane_depth = s.deadletter_lane_depth;
  after.deadletter_lane_high_water = s.deadletter_lane_high_water;
  after.deadletter_lane_direct_writes = s.deadletter_lane_direct_writes;
  after.response_lane_depth = s.response_lane_depth;
  after.response_lane_high_water = s.response_lane_high_water;
  after.response_lane_direct_writes = s.response_lane_direct_writes;
  // Compares range by range so a mismatch names its offset; padding is not part of any range.
  for (const Field& f : stats_fields()) {
    EXPECT_EQ(memcmp(reinterpret_cast<const char*>(&after) + f.offset, reinterpret_cast<const char*>(&s) + f.offset,
                     f.width),
              0)
        << "field at offset " << f.offset;
  }
}

TEST(RuntimeAdminScenario, FullRemoteRingSetsSaturated) {
  // Capacity 4 gives a remote ring of 4 slots, as checked below, so five waiting jobs are one more
  // than fits.
  Host host(4);
  Peer stalling(true);
  ASSERT_NE(stalling.port(), 0);
  ASSERT_EQ(host.Export(), 0);
  ASSERT_EQ(apply(host.rt, 1, {remote_route("stall", stalling.port())}), 0);
  ASSERT_EQ(tavrin_v2_runtime_start(host.rt), 0);

  const auto submit = [&](const std::string& id) {
    // The ingress ring has 4 slots too; the processor empties it quickly.
    const std::string bytes = request(id, "stall", 5000);
    // Retries while the ingress ring pushes back with WOULD_BLOCK and returns the first other
    // status; if eventually gives up, rc still holds WOULD_BLOCK and the caller's ASSERT fails.
    tavrin_v2_status_t rc = TAVRIN_V2_STATUS_WOULD_BLOCK;
    (void)tavrin_test::eventually([&] { return (rc = host.Submit(bytes)) != TAVRIN_V2_STATUS_WOULD_BLOCK; });
    return rc;
  };

  // The worker takes the first job and waits on the peer; four more fill
  // the ring and a sixth is refused.
  ASSERT_EQ(submit("r1"), 0);
  // Waiting for the first call keeps the worker blocked in the peer before the ring fills;
  // otherwise it could take another job, and r6 would not be the one refused.
  ASSERT_TRUE(stalling.WaitForCalls(1));
  for (const char* id : {"r2", "r3", "r4", "r5", "r6"}) ASSERT_EQ(submit(id), 0);
  std::optional<transport::Deadletter> d = host.NextDeadletter();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->reason(), transport::DEADLETTER_REASON_QUEUE_REJECTED);
  EXPECT_EQ(d->detail(), "remote outbound queue rejected envelope");
  EXPECT_EQ(d->original_envelope().message_id(), "r6");

  // While the ring is full, health adds saturation to the usual started flags.
  const tavrin_v2_runtime_health_t h = host.Health();
  EXPECT_EQ(h.flags, kAlive | kStarted | kSnapshot | kReady | kSaturated);
  tavrin_v2_runtime_stats_t s = host.Stats();
  EXPECT_EQ(s.remote_queue_capacity, 4u);
  EXPECT_EQ(s.remote_queue_depth, 4u);
  EXPECT_EQ(s.remote_queue_high_water, 4u);
  EXPECT_EQ(s.remote_queue_rejections, 1u);
  EXPECT_GE(s.queue_rejections, 1u);

  stalling.Release();
  ASSERT_EQ(tavrin_v2_runtime_stop(host.rt), 0);
  // Stop clears the saturation flag and empties the ring, but the high-water mark of 4 remains.
  EXPECT_EQ(host.Health().flags & kSaturated, 0u);
  s = host.Stats();
  EXPECT_EQ(s.remote_queue_depth, 0u);
  EXPECT_EQ(s.remote_queue_high_water, 4u);
}

}  // namespace
