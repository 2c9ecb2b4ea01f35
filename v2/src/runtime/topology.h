// Host-owned copies of the runtime's route table: the topology snapshot
// (routes with their endpoints and the listening binding) and the lighter
// route catalog (endpoint counts per route).
#ifndef TAVRIN_V2_SRC_RUNTIME_TOPOLOGY_H
#define TAVRIN_V2_SRC_RUNTIME_TOPOLOGY_H

#include <stddef.h>
#include <stdint.h>

#include "tavrin_runtime_v2.h"
#include "v2/src/runtime/route_table.h"

extern "C" {

// Deep copies of a route table. 0; -2 when memory runs out, -1 for a null
// output or a table that claims routes (or endpoints) without an array. On
// failure `out` is left zeroed with nothing allocated.
tavrin_v2_status_t tavrin_v2_runtime_copy_topology(const tavrin_v2_runtime_route_t* routes, size_t route_count,
                                                   uint64_t generation, uint32_t snapshot_present,
                                                   const char* local_host, uint16_t local_port,
                                                   tavrin_v2_topology_snapshot_t* out);
tavrin_v2_status_t tavrin_v2_runtime_copy_route_catalog(const tavrin_v2_runtime_route_t* routes, size_t route_count,
                                                        uint64_t generation, uint32_t snapshot_present,
                                                        tavrin_v2_route_catalog_t* out);

// The copy of the runtime's active table; the caller holds the runtime lock.
tavrin_v2_status_t tavrin_v2_runtime_copy_topology_locked(tavrin_v2_runtime_t* runtime,
                                                          tavrin_v2_topology_snapshot_t* out);

}  // extern "C"

#endif
