// TCP connection and security options of a runtime: validation, resolution,
// the state kept in the runtime record and the size-versioned projections of
// the results and config views.
#ifndef TAVRIN_V2_SRC_RUNTIME_TCP_OPTIONS_H
#define TAVRIN_V2_SRC_RUNTIME_TCP_OPTIONS_H

#include <stddef.h>
#include <stdint.h>

#include "tavrin_runtime_v2.h"
#include "v2/src/tcp/security.h"

inline constexpr size_t kTavrinV2TcpServerNameCapacity = 128;

// Kept in the runtime record and guarded by the runtime lock. Only the
// server name and the generation of the credentials are kept; the credential
// texts stay with the security layer.
struct tavrin_v2_tcp_options_state_t {
  tavrin_v2_tcp_connection_config_t connection;
  uint32_t security_mode;
  uint32_t profile;
  uint32_t policy;
  uint32_t secured;
  uint64_t credential_generation;
  char server_name[kTavrinV2TcpServerNameCapacity];
  tavrin::v2::internal::PublicTcpSecurityMetadata metadata;
};

extern "C" {

// The configuration a runtime starts with: per-request connections,
// plaintext, no server name.
void tavrin_v2_runtime_tcp_options_init(tavrin_v2_tcp_options_state_t* state);

// Validators with the build's capability masks passed in (the exported
// validators read them from the capabilities record).
tavrin_v2_status_t tavrin_v2_validate_tcp_connection_options_with_features(
    const tavrin_v2_tcp_connection_options_t* options, uint64_t connection_features,
    tavrin_v2_tcp_connection_validation_t* validation);
tavrin_v2_status_t tavrin_v2_validate_tcp_security_options_with_features(
    const tavrin_v2_tcp_security_options_t* options, uint64_t security_features,
    tavrin_v2_option_validation_t* validation);

// Resolves validated options into a full configuration (pool defaults filled
// in for pooled mode).
void tavrin_v2_resolve_tcp_connection_config(const tavrin_v2_tcp_connection_options_t* options,
                                             tavrin_v2_tcp_connection_config_t* config);
// 1 when every field but struct_size is equal.
int tavrin_v2_tcp_connection_configs_equal(const tavrin_v2_tcp_connection_config_t* a,
                                           const tavrin_v2_tcp_connection_config_t* b);

// Full results as they stand before any step: status -1, reason 1, state -1.
void tavrin_v2_init_tcp_connection_apply_result(tavrin_v2_tcp_connection_apply_result_t* result);
void tavrin_v2_init_tcp_security_apply_result(tavrin_v2_tcp_security_apply_result_t* result);

// Writes the fields of a validation record that fit its declared size and
// its known size back.
void tavrin_v2_set_tcp_connection_validation(tavrin_v2_tcp_connection_validation_t* validation, uint32_t code,
                                             uint64_t detail, uint64_t minimum, uint64_t maximum);
// Code, reserved 0 and detail into a 24-byte option validation record.
void tavrin_v2_tcp_security_validation_failure(tavrin_v2_option_validation_t* validation, uint32_t code,
                                               uint64_t detail);

// Size-versioned projections of full records into a caller's record.
void tavrin_v2_project_tcp_connection_config(const tavrin_v2_tcp_connection_config_t* full,
                                             tavrin_v2_tcp_connection_config_t* out);
void tavrin_v2_project_tcp_connection_apply_result(const tavrin_v2_tcp_connection_apply_result_t* full,
                                                   tavrin_v2_tcp_connection_apply_result_t* out);
void tavrin_v2_project_tcp_security_config(const tavrin_v2_tcp_security_config_t* full,
                                           tavrin_v2_tcp_security_config_t* out);
void tavrin_v2_project_tcp_security_info(const tavrin_v2_tcp_security_info_t* full,
                                         tavrin_v2_tcp_security_info_t* out);
void tavrin_v2_project_tcp_security_apply_result(const tavrin_v2_tcp_security_apply_result_t* full,
                                                 tavrin_v2_tcp_security_apply_result_t* out);

// Full views of the stored state; the caller holds the runtime lock.
void tavrin_v2_tcp_security_config_from_state(const tavrin_v2_tcp_options_state_t* state,
                                              tavrin_v2_tcp_security_config_t* config);
void tavrin_v2_tcp_security_info_from_state(const tavrin_v2_tcp_options_state_t* state,
                                            tavrin_v2_tcp_security_info_t* info);

// 0 → 0, -1 → 1, -2 → 8, -3 → 4, -4 → 6, -8 → 2, anything else → 9.
uint32_t tavrin_v2_transport_apply_reason_from_status(tavrin_v2_status_t status);

}  // extern "C"

#endif
