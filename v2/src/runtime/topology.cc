// Topology snapshot and route catalog. Both are made entirely under the
// runtime lock, so a copy always shows one whole generation.
#include "v2/src/runtime/topology.h"

#include <string.h>

#include "v2/src/host/abi.h"
#include "v2/src/host/alloc.h"
#include "v2/src/runtime/auth.h"
#include "v2/src/runtime/internal.h"

namespace {

using tavrin::v2::port::MutexLock;

// A heap copy of a non-empty text. `*copy` stays null for null or empty
// text; false only when memory runs out.
bool copy_text(const char* text, char** copy) {
  *copy = nullptr;
  if (text == nullptr || text[0] == '\0') return true;
  const size_t n = strlen(text) + 1;
  *copy = static_cast<char*>(tavrin_v2_alloc(n));
  if (*copy == nullptr) return false;
  memcpy(*copy, text, n);
  return true;
}

void free_route(tavrin_v2_control_route_t* route) {
  tavrin_v2_free(route->target);
  tavrin_v2_free(route->route_key_hint);
  if (route->endpoints != nullptr) {
    for (size_t e = 0; e < route->endpoint_count; ++e) tavrin_v2_free(route->endpoints[e].host);
  }
  tavrin_v2_free(route->endpoints);
}

tavrin_v2_status_t copy_route(const tavrin_v2_runtime_route_t& in, tavrin_v2_control_route_t* out) {
  out->strategy = in.strategy;
  out->flags = in.flags;
  if (!copy_text(in.target, &out->target) || !copy_text(in.route_key_hint, &out->route_key_hint)) {
    return TAVRIN_V2_STATUS_NOMEM;
  }
  if (in.endpoint_count == 0) return TAVRIN_V2_STATUS_OK;
  if (in.endpoints == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  out->endpoints = static_cast<tavrin_v2_control_endpoint_t*>(
      tavrin_v2_zalloc(in.endpoint_count, sizeof(tavrin_v2_control_endpoint_t)));
  if (out->endpoints == nullptr) return TAVRIN_V2_STATUS_NOMEM;
  // Set before the hosts are copied so a failure frees the ones made.
  out->endpoint_count = in.endpoint_count;
  for (uint64_t e = 0; e < in.endpoint_count; ++e) {
    const tavrin_v2_runtime_endpoint_t& src = in.endpoints[e];
    tavrin_v2_control_endpoint_t& dst = out->endpoints[e];
    dst.port = src.port;
    dst.weight = src.weight;
    dst.flags = src.flags;
    if (!copy_text(src.host, &dst.host)) return TAVRIN_V2_STATUS_NOMEM;
  }
  return TAVRIN_V2_STATUS_OK;
}

void count_endpoints(const tavrin_v2_runtime_route_t& route, tavrin_v2_route_catalog_entry_t* entry) {
  entry->endpoint_count = route.endpoint_count;
  for (uint64_t e = 0; e < route.endpoint_count; ++e) {
    const uint32_t flags = route.endpoints[e].flags;
    if ((flags & TAVRIN_V2_ENDPOINT_FLAG_LOCAL) != 0) {
      ++entry->local_endpoints;
    } else {
      ++entry->remote_endpoints;
    }
    if ((flags & TAVRIN_V2_ENDPOINT_FLAG_UNAVAILABLE) != 0) {
      ++entry->unavailable_endpoints;
    } else {
      ++entry->available_endpoints;
    }
  }
}

}  // namespace

extern "C" {

tavrin_v2_status_t tavrin_v2_runtime_copy_topology(const tavrin_v2_runtime_route_t* routes, size_t route_count,
                                                   uint64_t generation, uint32_t snapshot_present,
                                                   const char* local_host, uint16_t local_port,
                                                   tavrin_v2_topology_snapshot_t* out) {
  if (out == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  memset(out, 0, sizeof(*out));
  if (route_count > 0 && routes == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  out->snapshot_present = snapshot_present != 0 ? 1 : 0;
  out->generation = generation;
  out->local_port = local_port;
  // The runtime's host is copied as it stands, also when empty.
  if (local_host != nullptr) {
    const size_t n = strlen(local_host) + 1;
    out->local_host = static_cast<char*>(tavrin_v2_alloc(n));
    if (out->local_host == nullptr) {
      tavrin_v2_runtime_free_topology_snapshot(out);
      return TAVRIN_V2_STATUS_NOMEM;
    }
    memcpy(out->local_host, local_host, n);
  }
  if (route_count == 0) return TAVRIN_V2_STATUS_OK;
  out->routes =
      static_cast<tavrin_v2_control_route_t*>(tavrin_v2_zalloc(route_count, sizeof(tavrin_v2_control_route_t)));
  if (out->routes == nullptr) {
    tavrin_v2_runtime_free_topology_snapshot(out);
    return TAVRIN_V2_STATUS_NOMEM;
  }
  // Routes not yet copied are zero, so the free below handles a partial copy.
  out->route_count = route_count;
  for (size_t r = 0; r < route_count; ++r) {
    const tavrin_v2_status_t rc = copy_route(routes[r], &out->routes[r]);
    if (rc != TAVRIN_V2_STATUS_OK) {
      tavrin_v2_runtime_free_topology_snapshot(out);
      return rc;
    }
  }
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_runtime_copy_route_catalog(const tavrin_v2_runtime_route_t* routes, size_t route_count,
                                                        uint64_t generation, uint32_t snapshot_present,
                                                        tavrin_v2_route_catalog_t* out) {
  if (out == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  memset(out, 0, sizeof(*out));
  if (route_count > 0 && routes == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  out->snapshot_present = snapshot_present != 0 ? 1 : 0;
  out->generation = generation;
  if (route_count == 0) return TAVRIN_V2_STATUS_OK;
  out->entries = static_cast<tavrin_v2_route_catalog_entry_t*>(
      tavrin_v2_zalloc(route_count, sizeof(tavrin_v2_route_catalog_entry_t)));
  if (out->entries == nullptr) {
    tavrin_v2_runtime_free_route_catalog(out);
    return TAVRIN_V2_STATUS_NOMEM;
  }
  out->route_count = route_count;
  for (size_t r = 0; r < route_count; ++r) {
    const tavrin_v2_runtime_route_t& route = routes[r];
    tavrin_v2_route_catalog_entry_t& entry = out->entries[r];
    entry.strategy = route.strategy;
    entry.flags = route.flags;
    tavrin_v2_status_t rc = TAVRIN_V2_STATUS_OK;
    if (!copy_text(route.target, &entry.target) || !copy_text(route.route_key_hint, &entry.route_key_hint)) {
      rc = TAVRIN_V2_STATUS_NOMEM;
    } else if (route.endpoint_count > 0 && route.endpoints == nullptr) {
      rc = TAVRIN_V2_STATUS_INVALID_ARG;
    }
    if (rc != TAVRIN_V2_STATUS_OK) {
      tavrin_v2_runtime_free_route_catalog(out);
      return rc;
    }
    count_endpoints(route, &entry);
  }
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_runtime_copy_topology_locked(tavrin_v2_runtime_t* runtime,
                                                          tavrin_v2_topology_snapshot_t* out) {
  return tavrin_v2_runtime_copy_topology(runtime->routes, runtime->route_count, runtime->active_generation,
                                         runtime->snapshot_present, runtime->local_binding_host,
                                         runtime->local_binding_port, out);
}

void tavrin_v2_runtime_free_topology_snapshot(tavrin_v2_topology_snapshot_t* snapshot) {
  if (snapshot == nullptr) return;
  if (snapshot->routes != nullptr) {
    for (uint64_t r = 0; r < snapshot->route_count; ++r) free_route(&snapshot->routes[r]);
  }
  tavrin_v2_free(snapshot->routes);
  tavrin_v2_free(snapshot->local_host);
  memset(snapshot, 0, sizeof(*snapshot));
}

void tavrin_v2_runtime_free_route_catalog(tavrin_v2_route_catalog_t* catalog) {
  if (catalog == nullptr) return;
  if (catalog->entries != nullptr) {
    for (uint64_t r = 0; r < catalog->route_count; ++r) {
      tavrin_v2_free(catalog->entries[r].target);
      tavrin_v2_free(catalog->entries[r].route_key_hint);
    }
  }
  tavrin_v2_free(catalog->entries);
  memset(catalog, 0, sizeof(*catalog));
}

tavrin_v2_status_t tavrin_v2_runtime_get_topology_snapshot(tavrin_v2_runtime_t* runtime,
                                                          tavrin_v2_topology_snapshot_t* out) {
  if (runtime == nullptr || out == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  return tavrin::v2::c_boundary([&]() -> tavrin_v2_status_t {
    MutexLock lock(&runtime->lock);
    return tavrin_v2_runtime_copy_topology_locked(runtime, out);
  });
}

tavrin_v2_status_t tavrin_v2_runtime_get_route_catalog(tavrin_v2_runtime_t* runtime, tavrin_v2_route_catalog_t* out) {
  if (runtime == nullptr || out == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  return tavrin::v2::c_boundary([&]() -> tavrin_v2_status_t {
    MutexLock lock(&runtime->lock);
    return tavrin_v2_runtime_copy_route_catalog(runtime->routes, runtime->route_count, runtime->active_generation,
                                                runtime->snapshot_present, out);
  });
}

tavrin_v2_status_t tavrin_v2_runtime_get_topology_snapshot_with_auth_context(tavrin_v2_runtime_t* runtime,
                                                                            const tavrin_v2_auth_context_t* context,
                                                                            tavrin_v2_topology_snapshot_t* out,
                                                                            tavrin_v2_auth_result_t* result) {
  return tavrin::v2::gated_read(runtime, context, out, result, true,
                                [&] { return tavrin_v2_runtime_get_topology_snapshot(runtime, out); });
}

tavrin_v2_status_t tavrin_v2_runtime_get_route_catalog_with_auth_context(tavrin_v2_runtime_t* runtime,
                                                                        const tavrin_v2_auth_context_t* context,
                                                                        tavrin_v2_route_catalog_t* out,
                                                                        tavrin_v2_auth_result_t* result) {
  return tavrin::v2::gated_read(runtime, context, out, result, true,
                                [&] { return tavrin_v2_runtime_get_route_catalog(runtime, out); });
}

}  // extern "C"
