// Route table: snapshot validation and copy (check order, allocation
// failures), lookups, the local transport binding, and endpoint resolution
// by single owner, weighted round robin and rendezvous hash with hints,
// endpoint flags and exclusions.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin/v2/transport.pb.h"
#include "v2/src/host/alloc.h"
#include "v2/src/wire/deadletter.h"
#include "v2/src/runtime/route_table.h"

namespace {

namespace transport = tavrin::v2::transport;

constexpr uint32_t kLocal = TAVRIN_V2_ENDPOINT_FLAG_LOCAL;
constexpr uint32_t kDown = TAVRIN_V2_ENDPOINT_FLAG_UNAVAILABLE;

constexpr int32_t kUnspecified = TAVRIN_V2_ROUTE_STRATEGY_UNSPECIFIED;
constexpr int32_t kSingleOwner = TAVRIN_V2_ROUTE_STRATEGY_SINGLE_OWNER;
constexpr int32_t kRoundRobin = TAVRIN_V2_ROUTE_STRATEGY_WEIGHTED_ROUND_ROBIN;
constexpr int32_t kRendezvous = TAVRIN_V2_ROUTE_STRATEGY_RENDEZVOUS_HASH;

constexpr uint32_t kHintNone = 0;
constexpr uint32_t kHintRouterDefault = 1;
constexpr uint32_t kHintPreferLocal = TAVRIN_V2_DELIVERY_HINT_PREFER_LOCAL;
constexpr uint32_t kHintRequireLocal = TAVRIN_V2_DELIVERY_HINT_REQUIRE_LOCAL;
constexpr uint32_t kHintRequireRemote = TAVRIN_V2_DELIVERY_HINT_REQUIRE_REMOTE;

struct FailNthAllocation {
  explicit FailNthAllocation(uint64_t n) { tavrin_v2_alloc_fail_nth(n); }
  ~FailNthAllocation() { tavrin_v2_alloc_fail_nth(0); }
  FailNthAllocation(const FailNthAllocation&) = delete;
  FailNthAllocation& operator=(const FailNthAllocation&) = delete;
};

struct Ep {
  const char* host;
  uint16_t port;
  uint32_t weight;
  uint32_t flags;
};

struct Rt {
  const char* target;
  int32_t strategy;
  const char* hint;
  uint32_t flags;
  std::vector<Ep> endpoints;
};

// A host-built C snapshot whose strings and arrays live in the object, so a
// test can break any one field before handing it over.
class CSnapshot {
 public:
  CSnapshot(uint64_t generation, const std::vector<Rt>& routes) {
    endpoints_.reserve(routes.size());
    for (const Rt& r : routes) {
      std::vector<tavrin_v2_control_endpoint_t> eps;
      for (const Ep& e : r.endpoints) eps.push_back({text(e.host), e.port, e.weight, e.flags});
      endpoints_.push_back(std::move(eps));
      std::vector<tavrin_v2_control_endpoint_t>& stored = endpoints_.back();
      routes_.push_back({text(r.target), r.strategy, text(r.hint), r.flags,
                         stored.empty() ? nullptr : stored.data(), stored.size()});
    }
    snapshot_ = {generation, routes_.empty() ? nullptr : routes_.data(), routes_.size()};
  }
  CSnapshot(const CSnapshot&) = delete;
  CSnapshot& operator=(const CSnapshot&) = delete;

  char* text(const char* s) {
    if (s == nullptr) return nullptr;
    texts_.emplace_back(s);
    return texts_.back().data();
  }
  tavrin_v2_control_snapshot_t& snapshot() { return snapshot_; }
  tavrin_v2_control_route_t& route(size_t i) { return routes_[i]; }
  tavrin_v2_control_endpoint_t& endpoint(size_t route, size_t i) { return endpoints_[route][i]; }

 private:
  std::deque<std::string> texts_;
  std::vector<std::vector<tavrin_v2_control_endpoint_t>> endpoints_;
  std::vector<tavrin_v2_control_route_t> routes_;
  tavrin_v2_control_snapshot_t snapshot_{};
};

// A copied table, freed at the end of the test.
struct Table {
  tavrin_v2_runtime_route_t* routes = reinterpret_cast<tavrin_v2_runtime_route_t*>(0x1);
  size_t count = 99;
  tavrin_v2_status_t status = 99;

  explicit Table(const tavrin_v2_control_snapshot_t* snapshot) {
    status = tavrin_v2_route_snapshot_copy(snapshot, &routes, &count);
  }
  ~Table() {
    if (status == TAVRIN_V2_STATUS_OK) tavrin_v2_route_snapshot_free_routes(routes, count);
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
};

// Two valid routes; copying it takes 11 allocations: the table, then for
// each route its target, key hint, endpoint array and two hosts.
std::vector<Rt> base_routes() {
  return {
      {"orders", kRoundRobin, "tenant", TAVRIN_V2_ROUTE_FLAG_PREFER_LOCAL,
       {{"10.0.0.1", 7001, 2, 0}, {"10.0.0.2", 7002, 0, kLocal}}},
      {"ledger", kRendezvous, "account", 0, {{"10.0.0.3", 7003, 1, 0}, {"10.0.0.4", 7004, 5, kDown}}},
  };
}
constexpr uint64_t kBaseAllocations = 11;

// ---------------------------------------------------------------------------
// Snapshot copy

TEST(RouteSnapshotCopy, ValidationTable) {
  using Mutation = std::function<void(CSnapshot&)>;
  struct Case {
    const char* name;
    Mutation mutate;
    tavrin_v2_status_t status;
  };
  const Case cases[] = {
      {"valid as built", [](CSnapshot&) {}, 0},
      {"generation 0", [](CSnapshot& s) { s.snapshot().generation = 0; }, -1},
      {"null route array", [](CSnapshot& s) { s.snapshot().routes = nullptr; }, -1},
      {"null target", [](CSnapshot& s) { s.route(1).target = nullptr; }, -1},
      {"empty target", [](CSnapshot& s) { s.route(1).target = s.text(""); }, -1},
      {"duplicate target", [](CSnapshot& s) { s.route(1).target = s.text("orders"); }, -1},
      {"target differing only in case", [](CSnapshot& s) { s.route(1).target = s.text("Orders"); }, 0},
      {"route flags 2", [](CSnapshot& s) { s.route(0).flags = 2; }, -1},
      {"route flags 3", [](CSnapshot& s) { s.route(0).flags = 3; }, -1},
      {"strategy 4", [](CSnapshot& s) { s.route(0).strategy = 4; }, -1},
      {"strategy -1", [](CSnapshot& s) { s.route(0).strategy = -1; }, -1},
      {"strategy INT32_MIN", [](CSnapshot& s) { s.route(0).strategy = INT32_MIN; }, -1},
      {"strategy 0 with two endpoints", [](CSnapshot& s) { s.route(0).strategy = kUnspecified; }, 0},
      {"rendezvous without key hint", [](CSnapshot& s) { s.route(1).route_key_hint = nullptr; }, -1},
      {"rendezvous with empty key hint", [](CSnapshot& s) { s.route(1).route_key_hint = s.text(""); }, -1},
      {"round robin with empty key hint", [](CSnapshot& s) { s.route(0).route_key_hint = s.text(""); }, 0},
      {"round robin without key hint", [](CSnapshot& s) { s.route(0).route_key_hint = nullptr; }, 0},
      {"endpoint count 0", [](CSnapshot& s) { s.route(1).endpoint_count = 0; }, -1},
      {"null endpoint array", [](CSnapshot& s) { s.route(1).endpoints = nullptr; }, -1},
      {"endpoint flags 4", [](CSnapshot& s) { s.endpoint(1, 1).flags = 4; }, -1},
      {"endpoint flags 3", [](CSnapshot& s) { s.endpoint(1, 1).flags = 3; }, 0},
      {"null host", [](CSnapshot& s) { s.endpoint(1, 1).host = nullptr; }, -1},
      {"empty host", [](CSnapshot& s) { s.endpoint(1, 1).host = s.text(""); }, -1},
      {"host 0.0.0.0", [](CSnapshot& s) { s.endpoint(1, 1).host = s.text("0.0.0.0"); }, -1},
      {"host ::", [](CSnapshot& s) { s.endpoint(1, 1).host = s.text("::"); }, -1},
      {"host [::]", [](CSnapshot& s) { s.endpoint(1, 1).host = s.text("[::]"); }, -1},
      {"host ::0", [](CSnapshot& s) { s.endpoint(1, 1).host = s.text("::0"); }, -1},
      {"host 0:0:0:0:0:0:0:0", [](CSnapshot& s) { s.endpoint(1, 1).host = s.text("0:0:0:0:0:0:0:0"); }, -1},
      {"host ::1", [](CSnapshot& s) { s.endpoint(1, 1).host = s.text("::1"); }, 0},
      {"host [::1]", [](CSnapshot& s) { s.endpoint(1, 1).host = s.text("[::1]"); }, 0},
      {"host 0.0.0.1", [](CSnapshot& s) { s.endpoint(1, 1).host = s.text("0.0.0.1"); }, 0},
      {"non-local endpoint with port 0", [](CSnapshot& s) { s.endpoint(0, 0).port = 0; }, -1},
      {"unavailable non-local endpoint with port 0",
       [](CSnapshot& s) {
         s.endpoint(0, 0).port = 0;
         s.endpoint(0, 0).flags = kDown;
       },
       -1},
      {"local endpoint with port 0", [](CSnapshot& s) { s.endpoint(0, 1).port = 0; }, 0},
      {"single owner with two endpoints", [](CSnapshot& s) { s.route(0).strategy = kSingleOwner; }, -1},
      {"single owner with one endpoint",
       [](CSnapshot& s) {
         s.route(0).strategy = kSingleOwner;
         s.route(0).endpoint_count = 1;
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSnapshot s(5, base_routes());
    c.mutate(s);
    Table t(&s.snapshot());
    EXPECT_EQ(t.status, c.status);
    if (c.status != 0) {
      EXPECT_EQ(t.routes, nullptr);
      EXPECT_EQ(t.count, 0u);
    } else {
      EXPECT_NE(t.routes, nullptr);
      EXPECT_EQ(t.count, 2u);
    }
  }
}

// Which check comes first is visible through allocation failures: a check
// that runs before an allocation wins over its failure, one that runs after
// loses to it.
TEST(RouteSnapshotCopy, ChecksRunInOrder) {
  using Mutation = std::function<void(CSnapshot&)>;
  struct Case {
    const char* name;
    Mutation mutate;
    uint64_t fail_nth;
    tavrin_v2_status_t status;
  };
  // Allocation numbers: 1 table; route 0: 2 target, 3 hint, 4 endpoints,
  // 5 and 6 hosts; route 1: 7 target, 8 hint, 9 endpoints, 10 and 11 hosts.
  const Case cases[] = {
      {"generation before the table", [](CSnapshot& s) { s.snapshot().generation = 0; }, 1, -1},
      {"null route array before the table", [](CSnapshot& s) { s.snapshot().routes = nullptr; }, 1, -1},
      {"empty target before its copy", [](CSnapshot& s) { s.route(1).target = s.text(""); }, 7, -1},
      {"duplicate target before its copy", [](CSnapshot& s) { s.route(1).target = s.text("orders"); }, 7, -1},
      {"route flags before the target copy", [](CSnapshot& s) { s.route(1).flags = 2; }, 7, -1},
      {"strategy after the target copy", [](CSnapshot& s) { s.route(1).strategy = 4; }, 7, -2},
      {"negative strategy after the key hint copy", [](CSnapshot& s) { s.route(1).strategy = -3; }, 8, -2},
      {"missing rendezvous hint after the target copy", [](CSnapshot& s) { s.route(1).route_key_hint = nullptr; },
       7, -2},
      {"missing endpoints after the key hint copy", [](CSnapshot& s) { s.route(1).endpoint_count = 0; }, 8, -2},
      {"second endpoint after the first host copy", [](CSnapshot& s) { s.endpoint(1, 1).flags = 4; }, 10, -2},
      {"endpoint flags before its host copy", [](CSnapshot& s) { s.endpoint(1, 1).flags = 4; }, 11, -1},
      {"wildcard host before its copy", [](CSnapshot& s) { s.endpoint(1, 1).host = s.text("::"); }, 11, -1},
      {"port 0 before the host copy", [](CSnapshot& s) { s.endpoint(1, 1).port = 0; }, 11, -1},
      {"single-owner endpoint count after every host copy",
       [](CSnapshot& s) { s.route(1).strategy = kSingleOwner; }, 11, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSnapshot s(5, base_routes());
    c.mutate(s);
    tavrin_v2_status_t status;
    tavrin_v2_runtime_route_t* routes = reinterpret_cast<tavrin_v2_runtime_route_t*>(0x1);
    size_t count = 99;
    {
      FailNthAllocation fail(c.fail_nth);
      status = tavrin_v2_route_snapshot_copy(&s.snapshot(), &routes, &count);
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(routes, nullptr);
    EXPECT_EQ(count, 0u);
    if (status == 0) tavrin_v2_route_snapshot_free_routes(routes, count);
  }
}

// Every allocation of the copy can fail; each failure gives -2, cleared
// outputs and (checked by the leak sanitizer) nothing kept.
TEST(RouteSnapshotCopy, EveryAllocationFailureIsNoMemory) {
  CSnapshot s(5, base_routes());
  for (uint64_t n = 1; n <= kBaseAllocations + 1; ++n) {
    SCOPED_TRACE(n);
    tavrin_v2_runtime_route_t* routes = reinterpret_cast<tavrin_v2_runtime_route_t*>(0x1);
    size_t count = 99;
    tavrin_v2_status_t status;
    {
      FailNthAllocation fail(n);
      status = tavrin_v2_route_snapshot_copy(&s.snapshot(), &routes, &count);
    }
    if (n <= kBaseAllocations) {
      EXPECT_EQ(status, TAVRIN_V2_STATUS_NOMEM);
      EXPECT_EQ(routes, nullptr);
      EXPECT_EQ(count, 0u);
    } else {
      ASSERT_EQ(status, TAVRIN_V2_STATUS_OK);
      tavrin_v2_route_snapshot_free_routes(routes, count);
    }
  }
}

TEST(RouteSnapshotCopy, DeepCopyWithWeightsRaised) {
  CSnapshot s(5, base_routes());
  s.endpoint(1, 0).weight = 0xFFFFFFFFu;
  Table t(&s.snapshot());
  ASSERT_EQ(t.status, 0);
  ASSERT_EQ(t.count, 2u);

  const tavrin_v2_runtime_route_t& orders = t.routes[0];
  EXPECT_STREQ(orders.target, "orders");
  EXPECT_NE(orders.target, s.route(0).target);
  EXPECT_EQ(orders.strategy, kRoundRobin);
  EXPECT_STREQ(orders.route_key_hint, "tenant");
  EXPECT_NE(orders.route_key_hint, s.route(0).route_key_hint);
  EXPECT_EQ(orders.flags, 1u);
  EXPECT_EQ(orders.rr_cursor, 0u);
  ASSERT_EQ(orders.endpoint_count, 2u);
  EXPECT_STREQ(orders.endpoints[0].host, "10.0.0.1");
  EXPECT_NE(orders.endpoints[0].host, s.endpoint(0, 0).host);
  EXPECT_EQ(orders.endpoints[0].port, 7001);
  EXPECT_EQ(orders.endpoints[0].weight, 2u);
  EXPECT_EQ(orders.endpoints[0].flags, 0u);
  EXPECT_STREQ(orders.endpoints[1].host, "10.0.0.2");
  EXPECT_EQ(orders.endpoints[1].weight, 1u);  // 0 raised to 1
  EXPECT_EQ(orders.endpoints[1].flags, kLocal);

  const tavrin_v2_runtime_route_t& ledger = t.routes[1];
  EXPECT_STREQ(ledger.target, "ledger");
  EXPECT_EQ(ledger.strategy, kRendezvous);
  EXPECT_EQ(ledger.endpoints[0].weight, 0xFFFFFFFFu);
  EXPECT_EQ(ledger.endpoints[1].weight, 5u);
  EXPECT_EQ(ledger.endpoints[1].flags, kDown);

  // A missing key hint stays missing rather than becoming "".
  CSnapshot no_hint(1, {{"a", kSingleOwner, nullptr, 0, {{"h", 1, 1, 0}}}});
  Table t2(&no_hint.snapshot());
  ASSERT_EQ(t2.status, 0);
  EXPECT_EQ(t2.routes[0].route_key_hint, nullptr);
}

TEST(RouteSnapshotCopy, EmptySnapshotAndNullArguments) {
  // No routes: valid, an empty table, whatever the route pointer holds.
  CSnapshot empty(3, {});
  Table t(&empty.snapshot());
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.routes, nullptr);
  EXPECT_EQ(t.count, 0u);
  {
    FailNthAllocation fail(1);  // nothing to allocate
    Table t2(&empty.snapshot());
    EXPECT_EQ(t2.status, 0);
  }

  Table null_snapshot(nullptr);
  EXPECT_EQ(null_snapshot.status, -1);
  EXPECT_EQ(null_snapshot.routes, nullptr);
  EXPECT_EQ(null_snapshot.count, 0u);

  CSnapshot s(5, base_routes());
  size_t count = 99;
  EXPECT_EQ(tavrin_v2_route_snapshot_copy(&s.snapshot(), nullptr, &count), -1);
  EXPECT_EQ(count, 0u);
  tavrin_v2_runtime_route_t* routes = reinterpret_cast<tavrin_v2_runtime_route_t*>(0x1);
  EXPECT_EQ(tavrin_v2_route_snapshot_copy(&s.snapshot(), &routes, nullptr), -1);
  EXPECT_EQ(routes, nullptr);

  tavrin_v2_route_snapshot_free_routes(nullptr, 3);
}

// ---------------------------------------------------------------------------
// Lookups and summaries

TEST(RouteTableLookup, FindRoute) {
  CSnapshot s(1, {{"orders", kSingleOwner, nullptr, 0, {{"h", 1, 1, 0}}},
                  {"orders.eu", kSingleOwner, nullptr, 0, {{"h", 2, 1, 0}}}});
  Table t(&s.snapshot());
  ASSERT_EQ(t.status, 0);
  EXPECT_EQ(tavrin_v2_route_snapshot_find_route(t.routes, t.count, "orders"), &t.routes[0]);
  EXPECT_EQ(tavrin_v2_route_snapshot_find_route(t.routes, t.count, "orders.eu"), &t.routes[1]);
  EXPECT_EQ(tavrin_v2_route_snapshot_find_route(t.routes, t.count, "orders.e"), nullptr);
  EXPECT_EQ(tavrin_v2_route_snapshot_find_route(t.routes, t.count, "Orders"), nullptr);
  EXPECT_EQ(tavrin_v2_route_snapshot_find_route(t.routes, t.count, ""), nullptr);
  EXPECT_EQ(tavrin_v2_route_snapshot_find_route(t.routes, t.count, nullptr), nullptr);
  EXPECT_EQ(tavrin_v2_route_snapshot_find_route(nullptr, 2, "orders"), nullptr);
  // Only the first `count` routes are searched.
  EXPECT_EQ(tavrin_v2_route_snapshot_find_route(t.routes, 1, "orders.eu"), nullptr);
}

TEST(RouteTableLookup, AvailableEndpointsAndDrainedRoutes) {
  CSnapshot s(1, {
                     {"up", kRoundRobin, nullptr, 0, {{"a", 1, 1, kDown}, {"b", 2, 1, kLocal}}},
                     {"drained", kRoundRobin, nullptr, 0, {{"a", 1, 1, kDown}, {"b", 2, 1, kDown | kLocal}}},
                     {"also drained", kSingleOwner, nullptr, 0, {{"c", 3, 1, kDown}}},
                 });
  Table t(&s.snapshot());
  ASSERT_EQ(t.status, 0);
  EXPECT_EQ(tavrin_v2_route_has_available_endpoint(&t.routes[0]), 1);
  EXPECT_EQ(tavrin_v2_route_has_available_endpoint(&t.routes[1]), 0);
  EXPECT_EQ(tavrin_v2_route_has_available_endpoint(nullptr), 0);
  EXPECT_EQ(tavrin_v2_route_snapshot_count_drained_routes(t.routes, t.count), 2u);
  EXPECT_EQ(tavrin_v2_route_snapshot_has_drained_route(t.routes, t.count), 1);
  EXPECT_EQ(tavrin_v2_route_snapshot_count_drained_routes(t.routes, 1), 0u);
  EXPECT_EQ(tavrin_v2_route_snapshot_has_drained_route(t.routes, 1), 0);
  EXPECT_EQ(tavrin_v2_route_snapshot_count_drained_routes(nullptr, 0), 0u);

  // A route without endpoints has nothing available but is not drained.
  tavrin_v2_runtime_route_t bare{};
  EXPECT_EQ(tavrin_v2_route_has_available_endpoint(&bare), 0);
  EXPECT_EQ(tavrin_v2_route_snapshot_count_drained_routes(&bare, 1), 0u);
}

// ---------------------------------------------------------------------------
// Local transport binding

TEST(LocalTransportBinding, Cases) {
  struct Case {
    const char* name;
    std::vector<Rt> routes;
    tavrin_v2_status_t status;
    const char* host;  // nullptr: no host
    uint16_t port;
  };
  const Case cases[] = {
      {"no local endpoint", {{"a", kSingleOwner, nullptr, 0, {{"10.0.0.1", 7000, 1, 0}}}}, 0, nullptr, 0},
      {"one local endpoint",
       {{"a", kRoundRobin, nullptr, 0, {{"10.0.0.1", 7000, 1, 0}, {"127.0.0.1", 7100, 1, kLocal}}}},
       0,
       "127.0.0.1",
       7100},
      {"same host and port on two routes",
       {{"a", kSingleOwner, nullptr, 0, {{"127.0.0.1", 7100, 1, kLocal}}},
        {"b", kSingleOwner, nullptr, 0, {{"127.0.0.1", 7100, 3, kLocal}}}},
       0,
       "127.0.0.1",
       7100},
      {"different ports",
       {{"a", kSingleOwner, nullptr, 0, {{"127.0.0.1", 7000, 1, kLocal}}},
        {"b", kSingleOwner, nullptr, 0, {{"127.0.0.1", 7001, 1, kLocal}}}},
       0,
       nullptr,
       0},
      {"same port on two addresses",
       {{"a", kSingleOwner, nullptr, 0, {{"10.1.0.5", 7000, 1, kLocal}}},
        {"b", kSingleOwner, nullptr, 0, {{"192.168.1.5", 7000, 1, kLocal}}}},
       0,
       nullptr,
       7000},
      {"unavailable local endpoints count too",
       {{"a", kRoundRobin, nullptr, 0, {{"10.1.0.5", 7000, 1, kLocal}, {"10.1.0.6", 7000, 1, kLocal | kDown}}}},
       0,
       nullptr,
       7000},
      {"local endpoint with port 0",
       {{"a", kRoundRobin, nullptr, 0, {{"10.0.0.1", 7000, 1, 0}, {"127.0.0.1", 0, 1, kLocal}}}},
       -1,
       nullptr,
       0},
      {"port 0 is refused even after differing ports",
       {{"a", kRoundRobin, nullptr, 0, {{"127.0.0.1", 7000, 1, kLocal}, {"127.0.0.1", 7001, 1, kLocal}}},
        {"b", kSingleOwner, nullptr, 0, {{"127.0.0.1", 0, 1, kLocal}}}},
       -1,
       nullptr,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSnapshot s(1, c.routes);
    Table t(&s.snapshot());
    ASSERT_EQ(t.status, 0);
    char* host = reinterpret_cast<char*>(0x1);
    uint16_t port = 1;
    EXPECT_EQ(tavrin_v2_route_snapshot_resolve_local_transport_binding(t.routes, t.count, &host, &port), c.status);
    if (c.host == nullptr) {
      EXPECT_EQ(host, nullptr);
    } else {
      EXPECT_STREQ(host, c.host);
    }
    EXPECT_EQ(port, c.port);
    tavrin_v2_free(host);
  }
}

TEST(LocalTransportBinding, EmptyTableNullOutputsAndNoMemory) {
  char* host = reinterpret_cast<char*>(0x1);
  uint16_t port = 9;
  EXPECT_EQ(tavrin_v2_route_snapshot_resolve_local_transport_binding(nullptr, 0, &host, &port), 0);
  EXPECT_EQ(host, nullptr);
  EXPECT_EQ(port, 0);

  CSnapshot s(1, {{"a", kSingleOwner, nullptr, 0, {{"127.0.0.1", 7100, 1, kLocal}}}});
  Table t(&s.snapshot());
  ASSERT_EQ(t.status, 0);
  EXPECT_EQ(tavrin_v2_route_snapshot_resolve_local_transport_binding(t.routes, t.count, nullptr, &port), -1);
  EXPECT_EQ(tavrin_v2_route_snapshot_resolve_local_transport_binding(t.routes, t.count, &host, nullptr), -1);

  host = reinterpret_cast<char*>(0x1);
  port = 9;
  {
    FailNthAllocation fail(1);
    EXPECT_EQ(tavrin_v2_route_snapshot_resolve_local_transport_binding(t.routes, t.count, &host, &port), -2);
  }
  EXPECT_EQ(host, nullptr);
  EXPECT_EQ(port, 0);
}

// ---------------------------------------------------------------------------
// Small helpers

TEST(RouteHelpers, DupCstr) {
  char* empty = tavrin_v2_runtime_dup_cstr(nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  tavrin_v2_free(empty);

  const char* text = "orders.eu";
  char* copy = tavrin_v2_runtime_dup_cstr(text);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, text);
  EXPECT_STREQ(copy, text);
  tavrin_v2_free(copy);

  FailNthAllocation fail(1);
  EXPECT_EQ(tavrin_v2_runtime_dup_cstr("x"), nullptr);
}

TEST(RouteHelpers, AttemptMatching) {
  char a[] = "10.0.0.1";
  char a_again[] = "10.0.0.1";
  char a_space[] = "10.0.0.1 ";
  struct Case {
    const char* name;
    tavrin_v2_endpoint_attempt_t x;
    tavrin_v2_endpoint_attempt_t y;
    int32_t matches;
  };
  const Case cases[] = {
      {"same host text and port", {a, 7001}, {a_again, 7001}, 1},
      {"different port", {a, 7001}, {a_again, 7002}, 0},
      {"host differing by a byte", {a, 7001}, {a_space, 7001}, 0},
      {"null host on one side", {nullptr, 7001}, {a, 7001}, 0},
      {"null host on the other side", {a, 7001}, {nullptr, 7001}, 0},
      {"null hosts on both sides", {nullptr, 7001}, {nullptr, 7001}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tavrin_v2_endpoint_attempt_matches(&c.x, &c.y), c.matches);
  }
  tavrin_v2_endpoint_attempt_t one = {a, 7001};
  EXPECT_EQ(tavrin_v2_endpoint_attempt_matches(nullptr, &one), 0);
  EXPECT_EQ(tavrin_v2_endpoint_attempt_matches(&one, nullptr), 0);

  tavrin_v2_runtime_endpoint_t endpoint = {a_again, 7001, 1, 0};
  tavrin_v2_endpoint_attempt_t list[] = {{nullptr, 7001}, {a_space, 7001}, {a, 7001}};
  EXPECT_EQ(tavrin_v2_endpoint_is_excluded(&endpoint, list, 3), 1);
  EXPECT_EQ(tavrin_v2_endpoint_is_excluded(&endpoint, list, 2), 0);
  EXPECT_EQ(tavrin_v2_endpoint_is_excluded(&endpoint, list, 0), 0);
  EXPECT_EQ(tavrin_v2_endpoint_is_excluded(&endpoint, nullptr, 3), 0);
  EXPECT_EQ(tavrin_v2_endpoint_is_excluded(nullptr, list, 3), 0);
}

// ---------------------------------------------------------------------------
// Resolution fixtures

// A route built by hand, so resolution can also meet routes the copy would
// refuse (unknown strategies, no endpoints, no key hint).
class Route {
 public:
  Route(int32_t strategy, const std::vector<Ep>& endpoints, uint32_t flags = 0, const char* hint = nullptr) {
    for (const Ep& e : endpoints) {
      hosts_.emplace_back(e.host);
      endpoints_.push_back({hosts_.back().data(), e.port, e.weight, e.flags});
    }
    if (hint != nullptr) hint_ = hint;
    route_.target = target_.data();
    route_.strategy = strategy;
    route_.route_key_hint = hint != nullptr ? hint_.data() : nullptr;
    route_.flags = flags;
    route_.endpoints = endpoints_.empty() ? nullptr : endpoints_.data();
    route_.endpoint_count = endpoints_.size();
  }
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;

  tavrin_v2_runtime_route_t* get() { return &route_; }
  const tavrin_v2_runtime_endpoint_t* endpoint(size_t i) const { return &endpoints_[i]; }

 private:
  std::string target_ = "svc";
  std::string hint_;
  std::deque<std::string> hosts_;
  std::vector<tavrin_v2_runtime_endpoint_t> endpoints_;
  tavrin_v2_runtime_route_t route_{};
};

// An envelope view with just the fields resolution reads.
class View {
 public:
  explicit View(uint32_t hint = 0, std::vector<std::pair<std::string, std::string>> headers = {})
      : headers_(std::move(headers)) {
    memset(&view_, 0, sizeof(view_));
    for (auto& [k, v] : headers_) entries_.push_back({k.data(), v.data()});
    view_.headers = entries_.empty() ? nullptr : entries_.data();
    view_.header_count = entries_.size();
    view_.delivery_hint = hint;
  }
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  const tavrin_v2_envelope_view_t* get() const { return &view_; }

 private:
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<tavrin_v2_envelope_header_t> entries_;
  tavrin_v2_envelope_view_t view_;
};

// Attempts named after endpoints of a route ("host:port" pairs).
class Attempts {
 public:
  Attempts(std::initializer_list<std::pair<const char*, uint16_t>> list) {
    for (const auto& [host, port] : list) {
      hosts_.emplace_back(host);
      attempts_.push_back({hosts_.back().data(), port});
    }
  }
  const tavrin_v2_endpoint_attempt_t* data() const { return attempts_.empty() ? nullptr : attempts_.data(); }
  Attempts(const Attempts&) = delete;
  Attempts& operator=(const Attempts&) = delete;
  size_t size() const { return attempts_.size(); }

 private:
  std::deque<std::string> hosts_;
  std::vector<tavrin_v2_endpoint_attempt_t> attempts_;
};

struct Resolved {
  tavrin_v2_status_t status;
  int32_t kind;
  std::string detail;
  long index;  // -1 when no endpoint came back, -2 when the output was left as it was
};

Resolved resolve(Route& route, const View& view, const Attempts& excluded = {}) {
  char detail[160] = "untouched";
  const tavrin_v2_runtime_endpoint_t* chosen = reinterpret_cast<const tavrin_v2_runtime_endpoint_t*>(0x1);
  int32_t kind = 77;
  tavrin_v2_status_t status = tavrin_v2_resolve_route_endpoint_excluding(
      route.get(), view.get(), excluded.data(), excluded.size(), &chosen, &kind, detail, sizeof(detail));
  long index = -1;
  if (chosen == reinterpret_cast<const tavrin_v2_runtime_endpoint_t*>(0x1)) {
    index = -2;
  } else if (chosen != nullptr) {
    index = static_cast<long>(chosen - route.get()->endpoints);
  }
  return {status, kind, detail, index};
}

// Indexes chosen by `n` resolutions in a row.
std::vector<long> sequence(Route& route, const View& view, int n, const Attempts& excluded = {}) {
  std::vector<long> out;
  for (int i = 0; i < n; ++i) {
    Resolved r = resolve(route, view, excluded);
    EXPECT_EQ(r.status, 0) << r.detail;
    out.push_back(r.index);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Resolution failures

TEST(RouteResolution, FailureTable) {
  struct Case {
    const char* name;
    int32_t strategy;
    std::vector<Ep> endpoints;
    uint32_t route_flags;
    const char* key_hint;
    uint32_t delivery_hint;
    std::vector<std::pair<std::string, std::string>> headers;
    Attempts excluded;
    tavrin_v2_status_t status;
    int32_t kind;
    const char* detail;
    int32_t reason;
  };
  const Ep remote_a = {"10.0.0.1", 7001, 1, 0};
  const Ep remote_b = {"10.0.0.2", 7002, 1, 0};
  const Ep local_b = {"10.0.0.2", 7002, 1, kLocal};
  const Ep down_a = {"10.0.0.1", 7001, 1, kDown};
  const Ep down_local_b = {"10.0.0.2", 7002, 1, kLocal | kDown};
  const int32_t invalid = transport::DEADLETTER_REASON_INVALID_ENVELOPE;
  const int32_t unavailable = transport::DEADLETTER_REASON_ENDPOINT_UNAVAILABLE;
  const int32_t locality = transport::DEADLETTER_REASON_LOCALITY_MISMATCH;
  const int32_t delivery = transport::DEADLETTER_REASON_DELIVERY_FAILED;
  const char* kAllDown = "all route endpoints are unavailable";
  const char* kNoEligible = "no eligible endpoint for route strategy";
  const char* kOwnerDown = "single-owner endpoint is unavailable";
  const Case cases[] = {
      {"round robin, every endpoint unavailable", kRoundRobin, {down_a, down_local_b}, 0, nullptr, 0, {}, {},
       -3, 1, kAllDown, unavailable},
      {"single owner unavailable", kSingleOwner, {down_a}, 0, nullptr, 0, {}, {}, -3, 1, kAllDown, unavailable},
      {"unknown strategy, every endpoint unavailable", 9, {down_a}, 0, nullptr, 0, {}, {}, -3, 1, kAllDown,
       unavailable},
      {"require local, the local endpoint is unavailable", kRoundRobin, {remote_a, down_local_b}, 0, nullptr,
       kHintRequireLocal, {}, {}, -3, 1, "local delivery required but local endpoints are unavailable",
       unavailable},
      {"require local, no local endpoint", kRoundRobin, {remote_a, remote_b}, 0, nullptr, kHintRequireLocal, {}, {},
       -3, 2, "local delivery required but route has no local endpoint", locality},
      {"require local, strategy 0 owner is not local", kUnspecified, {remote_a, local_b}, 0, nullptr,
       kHintRequireLocal, {}, {}, -3, 2, "local delivery required but route selected non-local endpoint", locality},
      // "alpha" hashes to endpoint 0 of this pair (pinned in the rendezvous
      // tests); rendezvous does not prefer local endpoints.
      {"require local, rendezvous picks a remote endpoint", kRendezvous, {remote_a, local_b}, 0, "account",
       kHintRequireLocal, {{"account", "alpha"}}, {}, -3, 2,
       "local delivery required but route selected non-local endpoint", locality},
      {"require local, the only local endpoint was tried", kRoundRobin, {remote_a, local_b}, 0, nullptr,
       kHintRequireLocal, {}, {{"10.0.0.2", 7002}}, -3, 0, kNoEligible, delivery},
      {"strategy 0, owner unavailable", kUnspecified, {down_a, remote_b}, 0, nullptr, 0, {}, {}, -3, 1, kOwnerDown,
       unavailable},
      {"single owner already tried", kSingleOwner, {remote_a}, 0, nullptr, 0, {}, {{"10.0.0.1", 7001}}, -3, 1,
       kOwnerDown, unavailable},
      {"strategy 0 owner tried, others left", kUnspecified, {remote_a, remote_b}, 0, nullptr, 0, {},
       {{"10.0.0.1", 7001}}, -3, 1, kOwnerDown, unavailable},
      {"round robin, every endpoint tried", kRoundRobin, {remote_a, remote_b}, 0, nullptr, 0, {},
       {{"10.0.0.2", 7002}, {"10.0.0.1", 7001}}, -3, 0, kNoEligible, delivery},
      {"prefer local hint, every local endpoint tried", kRoundRobin, {remote_a, local_b}, 0, nullptr,
       kHintPreferLocal, {}, {{"10.0.0.2", 7002}}, -3, 0, kNoEligible, delivery},
      {"prefer local route flag, every local endpoint tried", kRoundRobin, {remote_a, local_b},
       TAVRIN_V2_ROUTE_FLAG_PREFER_LOCAL, nullptr, 0, {}, {{"10.0.0.2", 7002}}, -3, 0, kNoEligible, delivery},
      {"rendezvous, every available endpoint tried", kRendezvous, {remote_a, remote_b, down_local_b}, 0, "account",
       0, {{"account", "alpha"}}, {{"10.0.0.1", 7001}, {"10.0.0.2", 7002}}, -3, 0, kNoEligible, delivery},
      {"rendezvous, key header missing", kRendezvous, {remote_a, remote_b}, 0, "account", 0, {{"tenant", "t1"}}, {},
       -1, 0, "missing route key header 'account'", invalid},
      {"rendezvous, key header empty", kRendezvous, {remote_a, remote_b}, 0, "account", 0, {{"account", ""}}, {},
       -1, 0, "missing route key header 'account'", invalid},
      {"rendezvous, key header differs in case", kRendezvous, {remote_a, remote_b}, 0, "account", 0,
       {{"Account", "a1"}}, {}, -1, 0, "missing route key header 'account'", invalid},
      {"rendezvous without a key hint", kRendezvous, {remote_a, remote_b}, 0, nullptr, 0, {{"account", "a1"}}, {},
       -1, 0, "missing route key header ''", invalid},
      {"strategy 4", 4, {remote_a}, 0, nullptr, 0, {}, {}, -1, 0, "unsupported route strategy", invalid},
      {"strategy -1", -1, {remote_a}, 0, nullptr, 0, {}, {}, -1, 0, "unsupported route strategy", invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Route route(c.strategy, c.endpoints, c.route_flags, c.key_hint);
    View view(c.delivery_hint, c.headers);
    Resolved r = resolve(route, view, c.excluded);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.index, -1);
    EXPECT_EQ(tavrin_v2_deadletter_reason_for_route_resolution_failure(r.status, r.kind), c.reason);
  }
}

TEST(RouteResolution, ArgumentsAndRouteWithoutEndpoints) {
  Route route(kSingleOwner, {{"10.0.0.1", 7001, 1, 0}});
  View view;
  const tavrin_v2_runtime_endpoint_t* chosen = route.endpoint(0);
  int32_t kind = 5;
  char detail[32] = "untouched";
  EXPECT_EQ(tavrin_v2_resolve_route_endpoint(nullptr, view.get(), &chosen, &kind, detail, sizeof(detail)), -1);
  EXPECT_EQ(chosen, nullptr);
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(tavrin_v2_resolve_route_endpoint(route.get(), nullptr, &chosen, &kind, detail, sizeof(detail)), -1);
  EXPECT_EQ(tavrin_v2_resolve_route_endpoint(route.get(), view.get(), nullptr, &kind, detail, sizeof(detail)), -1);
  EXPECT_STREQ(detail, "untouched");

  // Kind and detail are optional.
  EXPECT_EQ(tavrin_v2_resolve_route_endpoint(route.get(), view.get(), &chosen, nullptr, nullptr, 0), 0);
  EXPECT_EQ(chosen, route.endpoint(0));

  // No endpoints: -3 with no kind and no text.
  Route bare(kRoundRobin, {});
  Resolved r = resolve(bare, view);
  EXPECT_EQ(r.status, -3);
  EXPECT_EQ(r.kind, 0);
  EXPECT_EQ(r.detail, "untouched");
  EXPECT_EQ(r.index, -1);
}

TEST(RouteResolution, DetailIsCutToTheBuffer) {
  Route route(kRoundRobin, {{"10.0.0.1", 7001, 1, kDown}});
  View view;
  const tavrin_v2_runtime_endpoint_t* chosen = nullptr;
  int32_t kind = 0;
  char detail[8];
  memset(detail, 'x', sizeof(detail));
  EXPECT_EQ(tavrin_v2_resolve_route_endpoint(route.get(), view.get(), &chosen, &kind, detail, 5), -3);
  EXPECT_STREQ(detail, "all ");
  EXPECT_EQ(detail[5], 'x');

  Route hashed(kRendezvous, {{"10.0.0.1", 7001, 1, 0}}, 0, "account-number");
  EXPECT_EQ(tavrin_v2_resolve_route_endpoint(hashed.get(), view.get(), &chosen, &kind, detail, 8), -1);
  EXPECT_STREQ(detail, "missing");
  EXPECT_EQ(tavrin_v2_resolve_route_endpoint(hashed.get(), view.get(), &chosen, &kind, detail, 0), -1);
  EXPECT_STREQ(detail, "missing");
}

// ---------------------------------------------------------------------------
// Single owner

TEST(RouteResolution, SingleOwnerAlwaysTakesEndpointZero) {
  // Strategy 0 resolves like single owner, whatever else the route holds,
  // and never moves the round-robin cursor.
  Route unspecified(kUnspecified, {{"10.0.0.1", 7001, 1, 0}, {"10.0.0.2", 7002, 9, 0}, {"10.0.0.3", 7003, 9, 0}});
  View view;
  EXPECT_EQ(sequence(unspecified, view, 3), (std::vector<long>{0, 0, 0}));
  EXPECT_EQ(unspecified.get()->rr_cursor, 0u);

  Route owner(kSingleOwner, {{"10.0.0.1", 7001, 1, 0}});
  // An attempt on the same host but another port is a different endpoint.
  Resolved r = resolve(owner, view, {{"10.0.0.1", 7002}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.index, 0);

  // The require-remote hint plays no part in resolution.
  Route local_owner(kSingleOwner, {{"127.0.0.1", 7001, 1, kLocal}});
  View remote(kHintRequireRemote);
  EXPECT_EQ(resolve(local_owner, remote).index, 0);
  View require_local(kHintRequireLocal);
  EXPECT_EQ(resolve(local_owner, require_local).index, 0);
}

// ---------------------------------------------------------------------------
// Weighted round robin

TEST(WeightedRoundRobin, SequencesFollowTheWeights) {
  View view;
  Route two_to_one(kRoundRobin, {{"a", 1, 2, 0}, {"b", 2, 1, 0}});
  EXPECT_EQ(sequence(two_to_one, view, 6), (std::vector<long>{0, 0, 1, 0, 0, 1}));
  EXPECT_EQ(two_to_one.get()->rr_cursor, 6u);

  // Cursor values 0, 1, 2 go to the first endpoint and 3 to the second.
  Route three_to_one(kRoundRobin, {{"a", 1, 3, 0}, {"b", 2, 1, 0}});
  std::vector<uint64_t> chosen;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(three_to_one.get()->rr_cursor, static_cast<uint64_t>(i));
    chosen.push_back(tavrin_v2_select_weighted_round_robin_excluding(three_to_one.get(), 0, nullptr, 0));
  }
  EXPECT_EQ(chosen, (std::vector<uint64_t>{0, 0, 0, 1, 0, 0, 0, 1}));

  // Weights 0 and 1 weigh the same.
  Route zero_and_one(kRoundRobin, {{"a", 1, 0, 0}, {"b", 2, 1, 0}});
  EXPECT_EQ(sequence(zero_and_one, view, 4), (std::vector<long>{0, 1, 0, 1}));

  // Unavailable endpoints take no turn.
  Route with_down(kRoundRobin, {{"a", 1, 5, kDown}, {"b", 2, 1, 0}, {"c", 3, 2, 0}});
  EXPECT_EQ(sequence(with_down, view, 6), (std::vector<long>{1, 2, 2, 1, 2, 2}));
}

TEST(WeightedRoundRobin, CursorWrapsAt64Bits) {
  Route route(kRoundRobin, {{"a", 1, 2, 0}, {"b", 2, 1, 0}});
  route.get()->rr_cursor = UINT64_MAX;  // UINT64_MAX % 3 == 0
  EXPECT_EQ(tavrin_v2_select_weighted_round_robin_excluding(route.get(), 0, nullptr, 0), 0u);
  EXPECT_EQ(route.get()->rr_cursor, 0u);
  EXPECT_EQ(tavrin_v2_select_weighted_round_robin_excluding(route.get(), 0, nullptr, 0), 0u);
}

TEST(WeightedRoundRobin, FailoverSharesTheCursor) {
  Route route(kRoundRobin, {{"10.0.0.1", 7001, 2, 0}, {"10.0.0.2", 7002, 1, 0}});
  View view;
  // First choice at cursor 0: A. Failover excluding A: only B is eligible
  // (cursor 1). The next first choice sees cursor 2 and picks B; a separate
  // failover cursor would have left it at 1 and picked A.
  EXPECT_EQ(resolve(route, view).index, 0);
  EXPECT_EQ(resolve(route, view, {{"10.0.0.1", 7001}}).index, 1);
  EXPECT_EQ(resolve(route, view).index, 1);
  EXPECT_EQ(route.get()->rr_cursor, 3u);

  // Nothing eligible leaves the cursor alone.
  Resolved r = resolve(route, view, {{"10.0.0.1", 7001}, {"10.0.0.2", 7002}});
  EXPECT_EQ(r.status, -3);
  EXPECT_EQ(route.get()->rr_cursor, 3u);
}

TEST(WeightedRoundRobin, ExclusionsMatchHostAndPort) {
  Route route(kRoundRobin, {{"10.0.0.1", 7001, 1, 0}, {"10.0.0.1", 7002, 1, 0}, {"10.0.0.3", 7001, 1, 0}});
  View view;
  struct Case {
    const char* name;
    Attempts excluded;
    std::vector<long> expected;
  };
  const Case cases[] = {
      {"no exclusions", {}, {0, 1, 2, 0, 1, 2}},
      {"one endpoint by host and port", {{"10.0.0.1", 7002}}, {0, 2, 0, 2, 0, 2}},
      {"same port, another host", {{"10.0.0.9", 7001}}, {0, 1, 2, 0, 1, 2}},
      {"same host, another port", {{"10.0.0.1", 7003}}, {0, 1, 2, 0, 1, 2}},
      {"host differing in a byte", {{"10.0.0.10", 7001}}, {0, 1, 2, 0, 1, 2}},
      {"two endpoints", {{"10.0.0.1", 7001}, {"10.0.0.3", 7001}}, {1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    route.get()->rr_cursor = 0;
    EXPECT_EQ(sequence(route, view, 6, c.excluded), c.expected);
  }

  // An attempt without a host excludes nothing.
  tavrin_v2_endpoint_attempt_t null_host = {nullptr, 7001};
  route.get()->rr_cursor = 0;
  EXPECT_EQ(tavrin_v2_select_weighted_round_robin_excluding(route.get(), 0, &null_host, 1), 0u);
}

TEST(WeightedRoundRobin, PreferLocal) {
  const std::vector<Ep> remote_then_local = {{"10.0.0.1", 7001, 1, 0}, {"127.0.0.1", 7002, 1, kLocal}};
  struct Case {
    const char* name;
    std::vector<Ep> endpoints;
    uint32_t route_flags;
    uint32_t hint;
    std::vector<long> expected;
  };
  const Case cases[] = {
      {"no preference", remote_then_local, 0, kHintNone, {0, 1, 0, 1}},
      {"router default hint", remote_then_local, 0, kHintRouterDefault, {0, 1, 0, 1}},
      {"route flag", remote_then_local, TAVRIN_V2_ROUTE_FLAG_PREFER_LOCAL, kHintNone, {1, 1, 1, 1}},
      {"prefer-local hint", remote_then_local, 0, kHintPreferLocal, {1, 1, 1, 1}},
      {"require-local hint", remote_then_local, 0, kHintRequireLocal, {1, 1, 1, 1}},
      {"require-remote hint", remote_then_local, 0, kHintRequireRemote, {0, 1, 0, 1}},
      {"local endpoint unavailable: preference dropped",
       {{"10.0.0.1", 7001, 1, 0}, {"10.0.0.2", 7003, 1, 0}, {"127.0.0.1", 7002, 1, kLocal | kDown}},
       TAVRIN_V2_ROUTE_FLAG_PREFER_LOCAL,
       kHintPreferLocal,
       {0, 1, 0, 1}},
      {"weights among local endpoints",
       {{"10.0.0.1", 7001, 5, 0}, {"127.0.0.1", 7002, 2, kLocal}, {"127.0.0.1", 7003, 1, kLocal}},
       TAVRIN_V2_ROUTE_FLAG_PREFER_LOCAL,
       kHintNone,
       {1, 1, 2, 1, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Route route(kRoundRobin, c.endpoints, c.route_flags);
    View view(c.hint);
    EXPECT_EQ(sequence(route, view, static_cast<int>(c.expected.size())), c.expected);
  }

  // Called directly, prefer_local is taken as given.
  Route route(kRoundRobin, {{"10.0.0.1", 7001, 1, 0}, {"127.0.0.1", 7002, 1, kLocal | kDown}});
  EXPECT_EQ(tavrin_v2_select_weighted_round_robin_excluding(route.get(), 1, nullptr, 0), 2u);
  EXPECT_EQ(route.get()->rr_cursor, 0u);
}

TEST(WeightedRoundRobin, DegenerateRoutes) {
  EXPECT_EQ(tavrin_v2_select_weighted_round_robin_excluding(nullptr, 0, nullptr, 0), 0u);
  Route bare(kRoundRobin, {});
  EXPECT_EQ(tavrin_v2_select_weighted_round_robin_excluding(bare.get(), 0, nullptr, 0), 0u);
  tavrin_v2_runtime_route_t no_array{};
  no_array.endpoint_count = 2;
  EXPECT_EQ(tavrin_v2_select_weighted_round_robin_excluding(&no_array, 0, nullptr, 0), 2u);
}

// ---------------------------------------------------------------------------
// Rendezvous hash

// The hash written out step by step, independently of the library.
constexpr uint64_t kPrime = 0x100000001b3ULL;

uint64_t fnv(uint64_t h, const std::string& bytes) {
  for (unsigned char b : bytes) h = (h ^ b) * kPrime;
  return h;
}
uint64_t key_prefix(const std::string& key) { return fnv(fnv(0x14650fb0739d0383ULL, key), "|"); }
uint64_t reference_hash(const std::string& key, const std::string& host, uint16_t port) {
  uint64_t h = fnv(key_prefix(key), host);
  h = (h ^ (port & 0xffu)) * kPrime;
  h ^= static_cast<uint64_t>(port >> 8);
  return h * 0x0caee32a7d4f6a63ULL;
}
double reference_score(const std::string& key, const Ep& e) {
  double u = ldexp(static_cast<double>((reference_hash(key, e.host, e.port) >> 11) + 1), -53);
  return -log(u) / static_cast<double>(e.weight == 0 ? 1 : e.weight);
}
// Lowest score among endpoints not skipped; ties keep the earlier one.
uint64_t reference_choice(const std::string& key, const std::vector<Ep>& endpoints, const std::vector<bool>& skip) {
  uint64_t best = endpoints.size();
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (skip[i] || (endpoints[i].flags & kDown) != 0) continue;
    if (best == endpoints.size() || reference_score(key, endpoints[i]) < reference_score(key, endpoints[best])) {
      best = i;
    }
  }
  return best;
}

const std::vector<Ep> kHashed = {
    {"10.0.0.1", 7001, 1, 0},
    {"10.0.0.2", 7002, 1, 0},
    {"node-c.example", 443, 3, 0},
    {"::1", 65535, 2, kLocal},
};

std::string account(int i) { return "acct-" + std::to_string(i); }

TEST(RendezvousHash, CheckConstant) {
  // An empty key leaves the seed alone; the separator then gives this value.
  EXPECT_EQ(key_prefix(""), 0x44bda7d473cdca4dULL);
}

// Choices computed outside C++ from the formula, so a slip shared by the
// library and the reference above (signed bytes, seed, separator, port
// bytes, final multiplier, weights) still shows.
TEST(RendezvousHash, PinnedChoices) {
  Route route(kRendezvous, kHashed, 0, "account");
  const long expected[] = {2, 1, 2, 2, 3, 3, 1, 3, 3, 0, 2, 3, 2, 0, 2, 2};
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(account(i));
    View view(0, {{"tenant", "t1"}, {"account", account(i)}});
    Resolved r = resolve(route, view);
    EXPECT_EQ(r.status, 0) << r.detail;
    EXPECT_EQ(r.index, expected[i]);
  }
  EXPECT_EQ(tavrin_v2_select_rendezvous_hash_excluding(route.get(), "caf\xc3\xa9", nullptr, 0), 2u);
  EXPECT_EQ(tavrin_v2_select_rendezvous_hash_excluding(route.get(), "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", nullptr, 0),
            3u);
  // Equal weights between the first two endpoints.
  Route pair(kRendezvous, {kHashed[0], kHashed[1]}, 0, "account");
  EXPECT_EQ(tavrin_v2_select_rendezvous_hash_excluding(pair.get(), "alpha", nullptr, 0), 0u);
  EXPECT_EQ(tavrin_v2_select_rendezvous_hash_excluding(pair.get(), "echo", nullptr, 0), 1u);
}

TEST(RendezvousHash, MatchesTheFormulaWithSkips) {
  struct Variant {
    const char* name;
    std::vector<Ep> endpoints;
    Attempts excluded;
    std::vector<bool> skip;
  };
  std::vector<Ep> with_down = kHashed;
  with_down[2].flags = kDown;
  const Variant variants[] = {
      {"every endpoint", kHashed, {}, {false, false, false, false}},
      {"heaviest endpoint unavailable", with_down, {}, {false, false, false, false}},
      {"two endpoints tried", kHashed, {{"node-c.example", 443}, {"10.0.0.1", 7001}}, {true, false, true, false}},
      {"attempt on another port excludes nothing", kHashed, {{"node-c.example", 444}}, {false, false, false, false}},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    Route route(kRendezvous, v.endpoints, 0, "account");
    std::vector<int> wins(v.endpoints.size(), 0);
    for (int i = 0; i < 300; ++i) {
      std::string key = account(i);
      uint64_t chosen = tavrin_v2_select_rendezvous_hash_excluding(route.get(), key.c_str(), v.excluded.data(),
                                                                   v.excluded.size());
      ASSERT_EQ(chosen, reference_choice(key, v.endpoints, v.skip)) << key;
      ++wins[chosen];
    }
    // Every endpoint left in play owns some keys.
    for (size_t e = 0; e < v.endpoints.size(); ++e) {
      bool in_play = !v.skip[e] && (v.endpoints[e].flags & kDown) == 0;
      EXPECT_EQ(wins[e] > 0, in_play) << e;
    }
  }
}

TEST(RendezvousHash, StableUnderReorderAndRemoval) {
  Route route(kRendezvous, kHashed, 0, "account");
  std::vector<Ep> reversed(kHashed.rbegin(), kHashed.rend());
  Route reversed_route(kRendezvous, reversed, 0, "account");
  Attempts without_c = {{"node-c.example", 443}};
  for (int i = 0; i < 300; ++i) {
    std::string key = account(i);
    uint64_t full = tavrin_v2_select_rendezvous_hash_excluding(route.get(), key.c_str(), nullptr, 0);
    ASSERT_LT(full, kHashed.size());
    // Same host whatever the order of the table.
    uint64_t rev = tavrin_v2_select_rendezvous_hash_excluding(reversed_route.get(), key.c_str(), nullptr, 0);
    EXPECT_EQ(rev, kHashed.size() - 1 - full) << key;
    // Removing endpoint 2 moves only the keys it owned.
    uint64_t after = tavrin_v2_select_rendezvous_hash_excluding(route.get(), key.c_str(), without_c.data(), 1);
    if (full != 2) {
      EXPECT_EQ(after, full) << key;
    }
    EXPECT_NE(after, 2u);
  }
}

TEST(RendezvousHash, EqualScoresKeepTheEarlierEndpoint) {
  // The same host and port twice hash alike; with equal weights the first
  // stays.
  Route twins(kRendezvous, {{"10.0.0.5", 7005, 1, 0}, {"10.0.0.5", 7005, 1, 0}}, 0, "k");
  Route after_other(kRendezvous, {{"10.0.0.1", 7001, 1, kDown}, {"10.0.0.5", 7005, 1, 0}, {"10.0.0.5", 7005, 1, 0}},
                    0, "k");
  for (int i = 0; i < 20; ++i) {
    std::string key = account(i);
    EXPECT_EQ(tavrin_v2_select_rendezvous_hash_excluding(twins.get(), key.c_str(), nullptr, 0), 0u);
    EXPECT_EQ(tavrin_v2_select_rendezvous_hash_excluding(after_other.get(), key.c_str(), nullptr, 0), 1u);
  }
  Route all_down(kRendezvous, {{"10.0.0.1", 7001, 1, kDown}}, 0, "k");
  EXPECT_EQ(tavrin_v2_select_rendezvous_hash_excluding(all_down.get(), "x", nullptr, 0), 1u);
}

TEST(RendezvousHash, KeyComesFromTheFirstMatchingHeader) {
  View view(0, {{"account", "acct-4"}, {"account-id", "acct-9"}, {"ACCOUNT", "acct-0"}, {"account", "acct-0"}});
  EXPECT_STREQ(tavrin_v2_envelope_find_header(view.get(), "account"), "acct-4");
  EXPECT_STREQ(tavrin_v2_envelope_find_header(view.get(), "account-id"), "acct-9");
  EXPECT_EQ(tavrin_v2_envelope_find_header(view.get(), "Account"), nullptr);
  EXPECT_EQ(tavrin_v2_envelope_find_header(view.get(), "acc"), nullptr);
  EXPECT_EQ(tavrin_v2_envelope_find_header(view.get(), ""), nullptr);
  EXPECT_EQ(tavrin_v2_envelope_find_header(view.get(), nullptr), nullptr);
  EXPECT_EQ(tavrin_v2_envelope_find_header(nullptr, "account"), nullptr);
  View no_headers;
  EXPECT_EQ(tavrin_v2_envelope_find_header(no_headers.get(), "account"), nullptr);

  // acct-4 -> endpoint 3 and acct-9 -> endpoint 0 (pinned above).
  Route route(kRendezvous, kHashed, 0, "account");
  EXPECT_EQ(resolve(route, view).index, 3);
  Route by_id(kRendezvous, kHashed, 0, "account-id");
  EXPECT_EQ(resolve(by_id, view).index, 0);
}

}  // namespace
