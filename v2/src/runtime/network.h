// Network options of a runtime (how it takes part in the network before its
// first route snapshot) and the read-only config view handed to the host.
#ifndef TAVRIN_V2_SRC_RUNTIME_NETWORK_H
#define TAVRIN_V2_SRC_RUNTIME_NETWORK_H

#include <stdint.h>

#include "tavrin_runtime_v2.h"

// Kept inside the runtime record and guarded by the runtime lock. Hosts and
// ports are set only in mode 3; null or 0 otherwise.
struct tavrin_v2_runtime_network_state_t {
  int32_t mode;        // 0 until options are applied
  int32_t configured;  // 1 once options were applied
  char* bind_host;     // owned
  char* advertise_host;  // owned
  uint16_t bind_port;
  uint16_t advertise_port;
};

extern "C" {

void tavrin_v2_runtime_network_state_init(tavrin_v2_runtime_network_state_t* state);
// Frees both hosts and zeroes the state.
void tavrin_v2_runtime_network_state_destroy(tavrin_v2_runtime_network_state_t* state);
// Validates `options` and replaces the state: -1 when invalid, -2 when a
// host cannot be copied (the old state is kept), else 0.
tavrin_v2_status_t tavrin_v2_runtime_network_state_apply(tavrin_v2_runtime_network_state_t* state,
                                                         const tavrin_v2_network_options_t* options);

// Size-versioned projections: fields are written only where `out` declares
// room for them, and the known size is written back.
void tavrin_v2_project_network_config(const tavrin_v2_runtime_network_state_t* state, tavrin_v2_network_config_t* out);
void tavrin_v2_project_runtime_config_view(const tavrin_v2_runtime_config_t* view, tavrin_v2_runtime_config_t* out);

// Fills a full view from the runtime; the caller holds the runtime lock.
void tavrin_v2_runtime_fill_config_view(tavrin_v2_runtime_t* runtime, tavrin_v2_runtime_config_t* view);

// 1 for a dotted-quad IPv4 literal (parts of one to three digits, each at
// most 255, leading zeros allowed), else 0; NULL gives 0.
int tavrin_v2_network_host_is_ipv4(const char* host);
// 1 for "0.0.0.0", "::", "[::]", "::0" or "0:0:0:0:0:0:0:0", else 0.
int tavrin_v2_network_host_is_wildcard(const char* host);

}  // extern "C"

#endif
