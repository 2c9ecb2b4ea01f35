// The runtime's route table: a validated, owned copy of a route snapshot,
// its lookups, and endpoint resolution (single owner, weighted round robin,
// rendezvous hash) with delivery hints, endpoint flags and exclusions.
//
// Nothing here locks. Resolution writes the round-robin cursor, so callers
// hold the runtime lock for the whole resolution and copy the chosen
// endpoint's host before releasing it; the copy needs no lock.
#ifndef TAVRIN_V2_SRC_ROUTE_TABLE_H
#define TAVRIN_V2_SRC_ROUTE_TABLE_H

#include <stddef.h>
#include <stdint.h>

#include "tavrin_runtime_v2.h"
#include "v2/src/wire/envelope.h"

// RouteResolutionStrategy numbers. 0 resolves like single owner.
enum {
  TAVRIN_V2_ROUTE_STRATEGY_UNSPECIFIED = 0,
  TAVRIN_V2_ROUTE_STRATEGY_SINGLE_OWNER = 1,
  TAVRIN_V2_ROUTE_STRATEGY_WEIGHTED_ROUND_ROBIN = 2,
  TAVRIN_V2_ROUTE_STRATEGY_RENDEZVOUS_HASH = 3,
};

// DeliveryHint numbers that resolution looks at. REQUIRE_REMOTE (4) plays
// no part here; the processor checks it after resolution.
enum {
  TAVRIN_V2_DELIVERY_HINT_PREFER_LOCAL = 2,
  TAVRIN_V2_DELIVERY_HINT_REQUIRE_LOCAL = 3,
  TAVRIN_V2_DELIVERY_HINT_REQUIRE_REMOTE = 4,
};

struct tavrin_v2_runtime_endpoint_t {
  char* host;      // owned, never empty or a wildcard address
  uint16_t port;   // 0 only on a local endpoint
  uint32_t weight; // never below 1
  uint32_t flags;  // tavrin_v2_endpoint_flag_t bits (local, unavailable)
};

struct tavrin_v2_runtime_route_t {
  char* target;          // owned, unique within the table
  int32_t strategy;      // 0..3
  char* route_key_hint;  // owned or NULL; non-empty for rendezvous routes
  uint32_t flags;        // tavrin_v2_route_flag_t bits
  tavrin_v2_runtime_endpoint_t* endpoints;
  uint64_t endpoint_count;  // at least 1
  uint64_t rr_cursor;       // weighted round robin; shared by first choices and failover
};

// One endpoint already tried: the remote worker's attempt list is an array
// of these, and resolution takes such an array as its exclusions.
struct tavrin_v2_endpoint_attempt_t {
  char* host;
  uint16_t port;
};

extern "C" {

// Validates the snapshot and copies it into a new table. 0 with the table
// (NULL and 0 for a snapshot without routes), -1 when the snapshot breaks a
// rule, -2 when memory runs out. On failure nothing stays allocated and the
// outputs are NULL and 0.
tavrin_v2_status_t tavrin_v2_route_snapshot_copy(const tavrin_v2_control_snapshot_t* snapshot,
                                                 tavrin_v2_runtime_route_t** out_routes, size_t* out_count);
// NULL is ignored.
void tavrin_v2_route_snapshot_free_routes(tavrin_v2_runtime_route_t* routes, size_t count);

// First route whose target equals `target`; NULL for a NULL table, a NULL or
// empty target, or no match.
tavrin_v2_runtime_route_t* tavrin_v2_route_snapshot_find_route(tavrin_v2_runtime_route_t* routes, size_t count,
                                                               const char* target);

// 1 when some endpoint lacks the unavailable flag, else 0.
int32_t tavrin_v2_route_has_available_endpoint(const tavrin_v2_runtime_route_t* route);
// Routes that have endpoints but none available.
uint64_t tavrin_v2_route_snapshot_count_drained_routes(const tavrin_v2_runtime_route_t* routes, size_t count);
int32_t tavrin_v2_route_snapshot_has_drained_route(const tavrin_v2_runtime_route_t* routes, size_t count);

// Where the listener binds when no network options were applied, from the
// table's local endpoints: *out_host NULL and *out_port 0 means no listener;
// *out_host NULL with a port means every interface; otherwise *out_host is
// a heap copy (tavrin_v2_free). -1 for NULL outputs or a local endpoint
// with port 0, -2 when the host cannot be copied.
tavrin_v2_status_t tavrin_v2_route_snapshot_resolve_local_transport_binding(const tavrin_v2_runtime_route_t* routes,
                                                                            size_t count, char** out_host,
                                                                            uint16_t* out_port);

// Chooses an endpoint for the envelope, skipping the endpoints in
// `excluded` (may be NULL). 0 with *out_endpoint pointing into the route;
// -1 for NULL arguments, a missing route key header and an unsupported
// strategy; -3 for every other failure. out_kind
// (TAVRIN_V2_RESOLUTION_FAILURE_*) and detail are optional; detail is only
// written when there is a failure text.
tavrin_v2_status_t tavrin_v2_resolve_route_endpoint_excluding(tavrin_v2_runtime_route_t* route,
                                                              const tavrin_v2_envelope_view_t* view,
                                                              const tavrin_v2_endpoint_attempt_t* excluded,
                                                              size_t excluded_count,
                                                              const tavrin_v2_runtime_endpoint_t** out_endpoint,
                                                              int32_t* out_kind, char* detail, size_t detail_size);
tavrin_v2_status_t tavrin_v2_resolve_route_endpoint(tavrin_v2_runtime_route_t* route,
                                                    const tavrin_v2_envelope_view_t* view,
                                                    const tavrin_v2_runtime_endpoint_t** out_endpoint,
                                                    int32_t* out_kind, char* detail, size_t detail_size);

// Index of the chosen endpoint, or the endpoint count when none is
// eligible. Round robin advances the route's cursor only when something is
// eligible.
uint64_t tavrin_v2_select_weighted_round_robin_excluding(tavrin_v2_runtime_route_t* route, int32_t prefer_local,
                                                         const tavrin_v2_endpoint_attempt_t* excluded,
                                                         size_t excluded_count);
uint64_t tavrin_v2_select_rendezvous_hash_excluding(const tavrin_v2_runtime_route_t* route, const char* key,
                                                    const tavrin_v2_endpoint_attempt_t* excluded,
                                                    size_t excluded_count);

// Value of the first header whose key equals `name`; NULL for a NULL view,
// a NULL or empty name, or no such header.
const char* tavrin_v2_envelope_find_header(const tavrin_v2_envelope_view_t* view, const char* name);

// Heap copy (tavrin_v2_free); NULL is copied as "". NULL only when memory
// runs out.
char* tavrin_v2_runtime_dup_cstr(const char* text);

// Same host text (both non-NULL) and same port.
int32_t tavrin_v2_endpoint_attempt_matches(const tavrin_v2_endpoint_attempt_t* a,
                                           const tavrin_v2_endpoint_attempt_t* b);
int32_t tavrin_v2_endpoint_is_excluded(const tavrin_v2_runtime_endpoint_t* endpoint,
                                       const tavrin_v2_endpoint_attempt_t* excluded, size_t excluded_count);

}  // extern "C"

#endif
