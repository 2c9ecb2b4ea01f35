#include "v2/src/runtime/route_table.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "v2/src/host/alloc.h"
#include "v2/src/wire/deadletter.h"

namespace {

constexpr uint32_t kLocal = TAVRIN_V2_ENDPOINT_FLAG_LOCAL;
constexpr uint32_t kUnavailable = TAVRIN_V2_ENDPOINT_FLAG_UNAVAILABLE;

// Rendezvous hash constants. Every runtime must compute the same choice, so
// these never change.
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr uint64_t kRendezvousSeed = 0x14650fb0739d0383ULL;
constexpr uint64_t kRendezvousFinalMultiplier = 0x0caee32a7d4f6a63ULL;

bool empty(const char* s) { return s == nullptr || s[0] == '\0'; }

// A listener cannot be reached at these; an endpoint must name a host.
bool is_wildcard_host(const char* host) {
  static const char* const kWildcards[] = {"0.0.0.0", "::", "[::]", "::0", "0:0:0:0:0:0:0:0"};
  for (const char* w : kWildcards) {
    if (strcmp(host, w) == 0) return true;
  }
  return false;
}

bool local_and_available(const tavrin_v2_runtime_endpoint_t& e) { return (e.flags & (kLocal | kUnavailable)) == kLocal; }

bool host_matches(const char* endpoint_host, uint16_t endpoint_port, const tavrin_v2_endpoint_attempt_t& attempt) {
  return attempt.host != nullptr && endpoint_host != nullptr && attempt.port == endpoint_port &&
         strcmp(attempt.host, endpoint_host) == 0;
}

bool excluded_by(const tavrin_v2_runtime_endpoint_t& e, const tavrin_v2_endpoint_attempt_t* excluded,
                 size_t excluded_count) {
  if (excluded == nullptr) return false;
  for (size_t i = 0; i < excluded_count; ++i) {
    if (host_matches(e.host, e.port, excluded[i])) return true;
  }
  return false;
}

uint64_t fnv_step(uint64_t h, unsigned char b) { return (h ^ b) * kFnvPrime; }

uint64_t rendezvous_hash(const char* key, const char* host, uint16_t port) {
  uint64_t h = kRendezvousSeed;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p != 0; ++p) h = fnv_step(h, *p);
  h = fnv_step(h, '|');
  if (host != nullptr) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(host); *p != 0; ++p) h = fnv_step(h, *p);
  }
  h = fnv_step(h, static_cast<unsigned char>(port & 0xff));
  h ^= static_cast<uint64_t>(port >> 8);
  return h * kRendezvousFinalMultiplier;
}

double rendezvous_score(uint64_t h, uint32_t weight) {
  double u = static_cast<double>((h >> 11) + 1) / 9007199254740992.0;  // 2^53: u in (0, 1]
  double w = static_cast<double>(weight == 0 ? 1 : weight);
  return -log(u) / w;
}

tavrin_v2_status_t resolution_failure(tavrin_v2_status_t status, int32_t kind, int32_t* out_kind, char* detail,
                                      size_t detail_size, const char* text) {
  if (out_kind != nullptr) *out_kind = kind;
  if (detail != nullptr && detail_size > 0) snprintf(detail, detail_size, "%s", text);
  return status;
}

// Checks one route of the snapshot and copies it into `out` (whose owned
// fields are freed with the table on failure).
tavrin_v2_status_t copy_route(const tavrin_v2_control_snapshot_t& snapshot, size_t index,
                              tavrin_v2_runtime_route_t* out) {
  const tavrin_v2_control_route_t& in = snapshot.routes[index];
  if (empty(in.target)) return TAVRIN_V2_STATUS_INVALID_ARG;
  for (size_t j = 0; j < index; ++j) {
    if (strcmp(snapshot.routes[j].target, in.target) == 0) return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  if (in.flags != TAVRIN_V2_ROUTE_FLAG_NONE && in.flags != TAVRIN_V2_ROUTE_FLAG_PREFER_LOCAL) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }

  out->target = tavrin_v2_runtime_dup_cstr(in.target);
  if (out->target == nullptr) return TAVRIN_V2_STATUS_NOMEM;
  if (in.route_key_hint != nullptr) {
    out->route_key_hint = tavrin_v2_runtime_dup_cstr(in.route_key_hint);
    if (out->route_key_hint == nullptr) return TAVRIN_V2_STATUS_NOMEM;
  }
  out->strategy = in.strategy;
  out->flags = in.flags;

  // The strategy is an open enum carried signed: negative numbers are as
  // unknown as large ones.
  if (in.strategy < TAVRIN_V2_ROUTE_STRATEGY_UNSPECIFIED || in.strategy > TAVRIN_V2_ROUTE_STRATEGY_RENDEZVOUS_HASH) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  if (in.strategy == TAVRIN_V2_ROUTE_STRATEGY_RENDEZVOUS_HASH && empty(in.route_key_hint)) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  if (in.endpoint_count == 0 || in.endpoints == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;

  out->endpoints = static_cast<tavrin_v2_runtime_endpoint_t*>(
      tavrin_v2_zalloc(in.endpoint_count, sizeof(tavrin_v2_runtime_endpoint_t)));
  if (out->endpoints == nullptr) return TAVRIN_V2_STATUS_NOMEM;
  out->endpoint_count = in.endpoint_count;

  for (size_t k = 0; k < in.endpoint_count; ++k) {
    const tavrin_v2_control_endpoint_t& e = in.endpoints[k];
    if (e.flags > (kLocal | kUnavailable)) return TAVRIN_V2_STATUS_INVALID_ARG;
    if (empty(e.host) || is_wildcard_host(e.host)) return TAVRIN_V2_STATUS_INVALID_ARG;
    // A local endpoint may leave its port to the listener's configuration.
    if (e.port == 0 && (e.flags & kLocal) == 0) return TAVRIN_V2_STATUS_INVALID_ARG;
    tavrin_v2_runtime_endpoint_t& copy = out->endpoints[k];
    copy.host = tavrin_v2_runtime_dup_cstr(e.host);
    if (copy.host == nullptr) return TAVRIN_V2_STATUS_NOMEM;
    copy.port = e.port;
    copy.flags = e.flags;
    copy.weight = e.weight == 0 ? 1 : e.weight;
  }

  if (in.strategy == TAVRIN_V2_ROUTE_STRATEGY_SINGLE_OWNER && in.endpoint_count != 1) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  return TAVRIN_V2_STATUS_OK;
}

}  // namespace

extern "C" {

char* tavrin_v2_runtime_dup_cstr(const char* text) {
  if (text == nullptr) text = "";
  size_t n = strlen(text);
  auto* out = static_cast<char*>(tavrin_v2_alloc(n + 1));
  if (out == nullptr) return nullptr;
  memcpy(out, text, n + 1);
  return out;
}

tavrin_v2_status_t tavrin_v2_route_snapshot_copy(const tavrin_v2_control_snapshot_t* snapshot,
                                                 tavrin_v2_runtime_route_t** out_routes, size_t* out_count) {
  if (out_routes != nullptr) *out_routes = nullptr;
  if (out_count != nullptr) *out_count = 0;
  if (out_routes == nullptr || out_count == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (snapshot == nullptr || snapshot->generation == 0) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (snapshot->route_count == 0) return TAVRIN_V2_STATUS_OK;
  if (snapshot->routes == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;

  auto* routes = static_cast<tavrin_v2_runtime_route_t*>(
      tavrin_v2_zalloc(snapshot->route_count, sizeof(tavrin_v2_runtime_route_t)));
  if (routes == nullptr) return TAVRIN_V2_STATUS_NOMEM;
  for (size_t i = 0; i < snapshot->route_count; ++i) {
    tavrin_v2_status_t status = copy_route(*snapshot, i, &routes[i]);
    if (status != TAVRIN_V2_STATUS_OK) {
      // Later entries are still zeroed, so freeing the whole table is safe.
      tavrin_v2_route_snapshot_free_routes(routes, snapshot->route_count);
      return status;
    }
  }
  *out_routes = routes;
  *out_count = snapshot->route_count;
  return TAVRIN_V2_STATUS_OK;
}

void tavrin_v2_route_snapshot_free_routes(tavrin_v2_runtime_route_t* routes, size_t count) {
  if (routes == nullptr) return;
  for (size_t i = 0; i < count; ++i) {
    tavrin_v2_runtime_route_t& r = routes[i];
    tavrin_v2_free(r.target);
    tavrin_v2_free(r.route_key_hint);
    if (r.endpoints != nullptr) {
      for (uint64_t k = 0; k < r.endpoint_count; ++k) tavrin_v2_free(r.endpoints[k].host);
      tavrin_v2_free(r.endpoints);
    }
  }
  tavrin_v2_free(routes);
}

tavrin_v2_runtime_route_t* tavrin_v2_route_snapshot_find_route(tavrin_v2_runtime_route_t* routes, size_t count,
                                                               const char* target) {
  if (routes == nullptr || empty(target)) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    if (routes[i].target != nullptr && strcmp(routes[i].target, target) == 0) return &routes[i];
  }
  return nullptr;
}

int32_t tavrin_v2_route_has_available_endpoint(const tavrin_v2_runtime_route_t* route) {
  if (route == nullptr || route->endpoints == nullptr) return 0;
  for (uint64_t k = 0; k < route->endpoint_count; ++k) {
    if ((route->endpoints[k].flags & kUnavailable) == 0) return 1;
  }
  return 0;
}

uint64_t tavrin_v2_route_snapshot_count_drained_routes(const tavrin_v2_runtime_route_t* routes, size_t count) {
  if (routes == nullptr) return 0;
  uint64_t drained = 0;
  for (size_t i = 0; i < count; ++i) {
    if (routes[i].endpoint_count != 0 && !tavrin_v2_route_has_available_endpoint(&routes[i])) ++drained;
  }
  return drained;
}

int32_t tavrin_v2_route_snapshot_has_drained_route(const tavrin_v2_runtime_route_t* routes, size_t count) {
  return tavrin_v2_route_snapshot_count_drained_routes(routes, count) != 0 ? 1 : 0;
}

tavrin_v2_status_t tavrin_v2_route_snapshot_resolve_local_transport_binding(const tavrin_v2_runtime_route_t* routes,
                                                                            size_t count, char** out_host,
                                                                            uint16_t* out_port) {
  if (out_host != nullptr) *out_host = nullptr;
  if (out_port != nullptr) *out_port = 0;
  if (out_host == nullptr || out_port == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (routes == nullptr) return count == 0 ? TAVRIN_V2_STATUS_OK : TAVRIN_V2_STATUS_INVALID_ARG;

  const tavrin_v2_runtime_endpoint_t* first = nullptr;
  bool same_port = true;
  bool same_host = true;
  for (size_t i = 0; i < count; ++i) {
    const tavrin_v2_runtime_route_t& r = routes[i];
    if (r.endpoints == nullptr) continue;
    for (uint64_t k = 0; k < r.endpoint_count; ++k) {
      const tavrin_v2_runtime_endpoint_t& e = r.endpoints[k];
      if ((e.flags & kLocal) == 0) continue;
      if (e.port == 0) return TAVRIN_V2_STATUS_INVALID_ARG;
      if (first == nullptr) {
        first = &e;
        continue;
      }
      if (e.port != first->port) same_port = false;
      if (e.host == nullptr || first->host == nullptr || strcmp(e.host, first->host) != 0) same_host = false;
    }
  }
  if (first == nullptr || !same_port) return TAVRIN_V2_STATUS_OK;
  if (same_host) {
    char* host = tavrin_v2_runtime_dup_cstr(first->host);
    if (host == nullptr) return TAVRIN_V2_STATUS_NOMEM;
    *out_host = host;
  }
  *out_port = first->port;
  return TAVRIN_V2_STATUS_OK;
}

int32_t tavrin_v2_endpoint_attempt_matches(const tavrin_v2_endpoint_attempt_t* a,
                                           const tavrin_v2_endpoint_attempt_t* b) {
  if (a == nullptr || b == nullptr) return 0;
  return host_matches(a->host, a->port, *b) ? 1 : 0;
}

int32_t tavrin_v2_endpoint_is_excluded(const tavrin_v2_runtime_endpoint_t* endpoint,
                                       const tavrin_v2_endpoint_attempt_t* excluded, size_t excluded_count) {
  if (endpoint == nullptr) return 0;
  return excluded_by(*endpoint, excluded, excluded_count) ? 1 : 0;
}

const char* tavrin_v2_envelope_find_header(const tavrin_v2_envelope_view_t* view, const char* name) {
  if (view == nullptr || empty(name) || view->headers == nullptr) return nullptr;
  for (size_t i = 0; i < view->header_count; ++i) {
    const char* key = view->headers[i].key;
    if (key != nullptr && strcmp(key, name) == 0) return view->headers[i].value;
  }
  return nullptr;
}

uint64_t tavrin_v2_select_weighted_round_robin_excluding(tavrin_v2_runtime_route_t* route, int32_t prefer_local,
                                                         const tavrin_v2_endpoint_attempt_t* excluded,
                                                         size_t excluded_count) {
  if (route == nullptr || route->endpoint_count == 0) return 0;
  if (route->endpoints == nullptr) return route->endpoint_count;
  if (excluded_count == 0) excluded = nullptr;

  auto eligible = [&](const tavrin_v2_runtime_endpoint_t& e) {
    if ((e.flags & kUnavailable) != 0) return false;
    if (prefer_local != 0 && (e.flags & kLocal) == 0) return false;
    return !excluded_by(e, excluded, excluded_count);
  };
  auto weight_of = [](const tavrin_v2_runtime_endpoint_t& e) -> uint64_t { return e.weight == 0 ? 1 : e.weight; };

  uint64_t total = 0;
  for (uint64_t k = 0; k < route->endpoint_count; ++k) {
    if (eligible(route->endpoints[k])) total += weight_of(route->endpoints[k]);
  }
  if (total == 0) return route->endpoint_count;

  uint64_t r = route->rr_cursor % total;
  route->rr_cursor += 1;
  for (uint64_t k = 0; k < route->endpoint_count; ++k) {
    const tavrin_v2_runtime_endpoint_t& e = route->endpoints[k];
    if (!eligible(e)) continue;
    uint64_t w = weight_of(e);
    if (r < w) return k;
    r -= w;
  }
  return route->endpoint_count;  // not reached: r < total
}

uint64_t tavrin_v2_select_rendezvous_hash_excluding(const tavrin_v2_runtime_route_t* route, const char* key,
                                                    const tavrin_v2_endpoint_attempt_t* excluded,
                                                    size_t excluded_count) {
  if (route == nullptr || route->endpoints == nullptr) return route == nullptr ? 0 : route->endpoint_count;
  if (key == nullptr) key = "";
  if (excluded_count == 0) excluded = nullptr;

  uint64_t best = route->endpoint_count;
  double best_score = 0.0;
  for (uint64_t k = 0; k < route->endpoint_count; ++k) {
    const tavrin_v2_runtime_endpoint_t& e = route->endpoints[k];
    if ((e.flags & kUnavailable) != 0) continue;
    if (excluded_by(e, excluded, excluded_count)) continue;
    double score = rendezvous_score(rendezvous_hash(key, e.host, e.port), e.weight);
    // Ties keep the earlier endpoint, so the choice depends on the table
    // alone.
    if (best == route->endpoint_count || score < best_score) {
      best = k;
      best_score = score;
    }
  }
  return best;
}

tavrin_v2_status_t tavrin_v2_resolve_route_endpoint_excluding(tavrin_v2_runtime_route_t* route,
                                                              const tavrin_v2_envelope_view_t* view,
                                                              const tavrin_v2_endpoint_attempt_t* excluded,
                                                              size_t excluded_count,
                                                              const tavrin_v2_runtime_endpoint_t** out_endpoint,
                                                              int32_t* out_kind, char* detail, size_t detail_size) {
  if (out_endpoint != nullptr) *out_endpoint = nullptr;
  if (out_kind != nullptr) *out_kind = TAVRIN_V2_RESOLUTION_FAILURE_NONE;
  if (route == nullptr || view == nullptr || out_endpoint == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (route->endpoint_count == 0 || route->endpoints == nullptr) return TAVRIN_V2_STATUS_BAD_STATE;

  const uint32_t hint = view->delivery_hint;
  bool any_local = false;
  bool any_local_available = false;
  bool any_available = false;
  for (uint64_t k = 0; k < route->endpoint_count; ++k) {
    const tavrin_v2_runtime_endpoint_t& e = route->endpoints[k];
    if ((e.flags & kLocal) != 0) any_local = true;
    if (local_and_available(e)) any_local_available = true;
    if ((e.flags & kUnavailable) == 0) any_available = true;
  }

  if (!any_available) {
    return resolution_failure(TAVRIN_V2_STATUS_BAD_STATE, TAVRIN_V2_RESOLUTION_FAILURE_ALL_UNAVAILABLE, out_kind,
                              detail, detail_size, "all route endpoints are unavailable");
  }
  if (hint == TAVRIN_V2_DELIVERY_HINT_REQUIRE_LOCAL && !any_local_available) {
    if (any_local) {
      return resolution_failure(TAVRIN_V2_STATUS_BAD_STATE, TAVRIN_V2_RESOLUTION_FAILURE_ALL_UNAVAILABLE, out_kind,
                                detail, detail_size, "local delivery required but local endpoints are unavailable");
    }
    return resolution_failure(TAVRIN_V2_STATUS_BAD_STATE, TAVRIN_V2_RESOLUTION_FAILURE_LOCALITY, out_kind, detail,
                              detail_size, "local delivery required but route has no local endpoint");
  }

  uint64_t index = route->endpoint_count;
  switch (route->strategy) {
    case TAVRIN_V2_ROUTE_STRATEGY_UNSPECIFIED:
    case TAVRIN_V2_ROUTE_STRATEGY_SINGLE_OWNER: {
      // Failover never leaves the owner: once tried, it counts as unavailable.
      const tavrin_v2_runtime_endpoint_t& owner = route->endpoints[0];
      if ((owner.flags & kUnavailable) != 0 || excluded_by(owner, excluded, excluded_count)) {
        return resolution_failure(TAVRIN_V2_STATUS_BAD_STATE, TAVRIN_V2_RESOLUTION_FAILURE_ALL_UNAVAILABLE, out_kind,
                                  detail, detail_size, "single-owner endpoint is unavailable");
      }
      index = 0;
      break;
    }
    case TAVRIN_V2_ROUTE_STRATEGY_WEIGHTED_ROUND_ROBIN: {
      bool wants_local = (route->flags & TAVRIN_V2_ROUTE_FLAG_PREFER_LOCAL) != 0 ||
                         hint == TAVRIN_V2_DELIVERY_HINT_PREFER_LOCAL || hint == TAVRIN_V2_DELIVERY_HINT_REQUIRE_LOCAL;
      index = tavrin_v2_select_weighted_round_robin_excluding(route, wants_local && any_local_available ? 1 : 0,
                                                              excluded, excluded_count);
      break;
    }
    case TAVRIN_V2_ROUTE_STRATEGY_RENDEZVOUS_HASH: {
      const char* key = tavrin_v2_envelope_find_header(view, route->route_key_hint);
      if (empty(key)) {
        if (detail != nullptr && detail_size > 0) {
          snprintf(detail, detail_size, "missing route key header '%s'",
                   route->route_key_hint != nullptr ? route->route_key_hint : "");
        }
        return TAVRIN_V2_STATUS_INVALID_ARG;
      }
      index = tavrin_v2_select_rendezvous_hash_excluding(route, key, excluded, excluded_count);
      break;
    }
    default:
      return resolution_failure(TAVRIN_V2_STATUS_INVALID_ARG, TAVRIN_V2_RESOLUTION_FAILURE_NONE, out_kind, detail,
                                detail_size, "unsupported route strategy");
  }

  if (index >= route->endpoint_count) {
    return resolution_failure(TAVRIN_V2_STATUS_BAD_STATE, TAVRIN_V2_RESOLUTION_FAILURE_NONE, out_kind, detail,
                              detail_size, "no eligible endpoint for route strategy");
  }
  const tavrin_v2_runtime_endpoint_t& chosen = route->endpoints[index];
  if (hint == TAVRIN_V2_DELIVERY_HINT_REQUIRE_LOCAL && (chosen.flags & kLocal) == 0) {
    return resolution_failure(TAVRIN_V2_STATUS_BAD_STATE, TAVRIN_V2_RESOLUTION_FAILURE_LOCALITY, out_kind, detail,
                              detail_size, "local delivery required but route selected non-local endpoint");
  }
  *out_endpoint = &chosen;
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_resolve_route_endpoint(tavrin_v2_runtime_route_t* route,
                                                    const tavrin_v2_envelope_view_t* view,
                                                    const tavrin_v2_runtime_endpoint_t** out_endpoint,
                                                    int32_t* out_kind, char* detail, size_t detail_size) {
  return tavrin_v2_resolve_route_endpoint_excluding(route, view, nullptr, 0, out_endpoint, out_kind, detail,
                                                    detail_size);
}

}  // extern "C"
