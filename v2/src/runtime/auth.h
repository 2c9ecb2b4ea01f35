// Auth state of a runtime: the user table (salted PBKDF2 digests, never the
// plain secrets) and the policy, plus the gate every _with_auth_context
// function runs.
#ifndef TAVRIN_V2_SRC_RUNTIME_AUTH_H
#define TAVRIN_V2_SRC_RUNTIME_AUTH_H

#include <stddef.h>
#include <stdint.h>

#include <string.h>

#include "tavrin_runtime_v2.h"
#include "v2/src/host/abi.h"

inline constexpr uint64_t kTavrinV2AuthMaxUsers = 32;
inline constexpr size_t kTavrinV2AuthSaltSize = 16;
inline constexpr size_t kTavrinV2AuthDigestSize = 32;
// One derivation per login; sized so that a login costs a few milliseconds.
inline constexpr uint32_t kTavrinV2AuthPbkdf2Iterations = 8192;

// Monitor event kinds made by auth.
enum : uint32_t {
  kTavrinV2EventAuthConfigApplied = 12,
  kTavrinV2EventAuthenticationAccepted = 13,
  kTavrinV2EventAuthenticationDenied = 14,
  kTavrinV2EventAuthorizationAccepted = 15,
  kTavrinV2EventAuthorizationDenied = 16,
  kTavrinV2EventAuthPolicyApplied = 17,
};

struct tavrin_v2_runtime_auth_user_entry_t {
  char* name;                                  // owned copy
  uint8_t name_hash[kTavrinV2AuthDigestSize];  // SHA-256 of the name, for a comparison that does not stop early
  uint8_t salt[kTavrinV2AuthSaltSize];
  uint8_t digest[kTavrinV2AuthDigestSize];  // PBKDF2-HMAC-SHA256(secret, salt)
  uint32_t role;
};

// Inside the runtime record, guarded by the runtime lock.
struct tavrin_v2_runtime_auth_state_t {
  tavrin_v2_runtime_auth_user_entry_t* users = nullptr;  // owned
  size_t user_count = 0;
  uint32_t observe_min_role = 0;
  uint32_t control_min_role = 2;
};

extern "C" {

void tavrin_v2_runtime_auth_state_init(tavrin_v2_runtime_auth_state_t* state);
// Wipes and frees the table.
void tavrin_v2_runtime_auth_state_destroy(tavrin_v2_runtime_auth_state_t* state);

// Validates the table and deep-copies it: -1 invalid, -2 out of memory, -5
// when no random salt could be had. With `derive` 0 the salts and digests
// are left zero (a check only). On failure nothing is left allocated.
tavrin_v2_status_t tavrin_v2_runtime_copy_auth_users(const tavrin_v2_auth_config_t* config, int derive,
                                                     tavrin_v2_runtime_auth_user_entry_t** users, size_t* count);
void tavrin_v2_runtime_free_auth_users(tavrin_v2_runtime_auth_user_entry_t* users, size_t count);

// Counts the table by role into a size-versioned summary.
void tavrin_v2_runtime_project_auth_config_summary(const tavrin_v2_runtime_auth_user_entry_t* users, size_t count,
                                                   tavrin_v2_auth_config_summary_t* out);

// Event 15 for code 0, 16 for code 2, none otherwise.
void tavrin_v2_runtime_note_authorize_result(tavrin_v2_runtime_t* runtime, uint32_t code, uint32_t role,
                                             uint64_t kind_or_scope);

// The gate of a _with_auth_context function, after its own null checks:
// runs the context check for `access_kind` and writes the decision into
// `result`. A status other than 0 is to be returned as is (result
// untouched). On 0, `*allowed` says whether the plain function may run;
// when it may not, the caller gives its output the all-zero form
// (tavrin_v2_runtime_auth_zero_output) and returns 0.
tavrin_v2_status_t tavrin_v2_runtime_auth_gate(tavrin_v2_runtime_t* runtime, const tavrin_v2_auth_context_t* context,
                                               uint32_t access_kind, tavrin_v2_auth_result_t* result, int* allowed);

// All-zero form of a size-versioned output: the fields it declares are
// zeroed and `known_size` is written into its leading struct_size.
void tavrin_v2_runtime_auth_zero_output(void* out, size_t known_size);

}  // extern "C"

namespace tavrin::v2 {

// The whole of an observe-gated read: null checks, the gate, and the
// all-zero output for a denied context. Snapshots that own memory are
// zeroed before the gate (`zero_first`), so a refusal never leaves stale
// pointers for the host to free.
template <typename Out, typename Read>
tavrin_v2_status_t gated_read(tavrin_v2_runtime_t* runtime, const tavrin_v2_auth_context_t* context, Out* out,
                              tavrin_v2_auth_result_t* result, bool zero_first, Read read) {
  if (runtime == nullptr || context == nullptr || out == nullptr || result == nullptr) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  return c_boundary([&]() -> tavrin_v2_status_t {
    if (zero_first) memset(out, 0, sizeof(Out));
    int allowed = 0;
    const tavrin_v2_status_t rc =
        tavrin_v2_runtime_auth_gate(runtime, context, TAVRIN_V2_AUTH_ACCESS_OBSERVE, result, &allowed);
    if (rc != TAVRIN_V2_STATUS_OK) return rc;
    if (!allowed) {
      if (!zero_first) tavrin_v2_runtime_auth_zero_output(out, sizeof(Out));
      return TAVRIN_V2_STATUS_OK;
    }
    return read();
  });
}

}  // namespace tavrin::v2

#endif
