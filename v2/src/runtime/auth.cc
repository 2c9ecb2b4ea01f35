// Auth: the user table, the policy, authentication and login, and the
// authorization calls behind every _with_auth_context function.
#include "v2/src/runtime/auth.h"

#include <string.h>

#include "v2/src/host/abi.h"
#include "v2/src/host/alloc.h"
#include "v2/src/file/sha256.h"
#include "v2/src/runtime/internal.h"

namespace {

using tavrin::v2::abi_effective_size;
using tavrin::v2::port::MutexLock;
namespace fl = tavrin::v2::file_lane;

constexpr size_t kUserSize = 32;
constexpr size_t kConfigSize = 24;
constexpr size_t kPolicySize = 16;
constexpr size_t kContextSize = 16;
constexpr size_t kResultSize = 16;
constexpr size_t kSummarySize = 48;
static_assert(sizeof(tavrin_v2_auth_user_t) == kUserSize || sizeof(void*) != 8);
static_assert(sizeof(tavrin_v2_auth_config_summary_t) == kSummarySize || sizeof(void*) != 8);

constexpr uint32_t kMaxRole = 3;

#define FITS(size, type, field) TAVRIN_V2_FIELD_FITS(size, type, field)

void write_result(tavrin_v2_auth_result_t* out, uint32_t code, uint32_t role) {
  using T = tavrin_v2_auth_result_t;
  const size_t size = abi_effective_size(out->struct_size, kResultSize);
  if (FITS(size, T, code)) out->code = code;
  if (FITS(size, T, role)) out->role = role;
  out->struct_size = kResultSize;
}

bool stopped(const tavrin_v2_runtime_t* runtime) { return runtime->state == TAVRIN_V2_RUNTIME_STOPPED; }

// Role/scope matrix: a role reaches every scope up to its own rank.
uint32_t matrix_code(uint32_t role, uint32_t scope) {
  return role >= scope ? TAVRIN_V2_AUTH_RESULT_OK : TAVRIN_V2_AUTH_RESULT_FORBIDDEN;
}

bool valid_policy(const tavrin_v2_auth_policy_t* policy) {
  if (policy == nullptr) return false;
  const size_t size = abi_effective_size(policy->struct_size, kPolicySize);
  using T = tavrin_v2_auth_policy_t;
  if (!FITS(size, T, observe_min_role) || !FITS(size, T, control_min_role)) return false;
  const uint32_t observe = policy->observe_min_role;
  const uint32_t control = policy->control_min_role;
  return observe <= kMaxRole && (control == 2 || control == 3) && control >= observe;
}

char* dup_text(const char* text) {
  const size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(tavrin_v2_alloc(n));
  if (copy != nullptr) memcpy(copy, text, n);
  return copy;
}

// Mask of all ones when `yes`, zero otherwise, without a branch on `yes`.
uint8_t byte_mask(bool yes) { return static_cast<uint8_t>(0u - static_cast<uint8_t>(yes)); }

void select_bytes(uint8_t* dst, const uint8_t* src, size_t n, uint8_t mask) {
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>((dst[i] & ~mask) | (src[i] & mask));
}

// What a login needs from the table, copied out under the runtime lock so
// the derivation runs without it.
struct Candidate {
  uint8_t salt[kTavrinV2AuthSaltSize] = {};
  uint8_t digest[kTavrinV2AuthDigestSize] = {};
  uint32_t role = 0;
  uint8_t found = 0;
};

// Looks at every entry whatever matches, so the time taken does not tell
// which names exist. Names are unique, so at most one entry matches.
void pick_candidate(const tavrin_v2_runtime_auth_state_t& auth, const uint8_t* name_hash, Candidate* out) {
  for (size_t i = 0; i < auth.user_count; ++i) {
    const tavrin_v2_runtime_auth_user_entry_t& user = auth.users[i];
    const uint8_t mask = byte_mask(fl::constant_time_equal(name_hash, user.name_hash, kTavrinV2AuthDigestSize));
    select_bytes(out->salt, user.salt, sizeof(out->salt), mask);
    select_bytes(out->digest, user.digest, sizeof(out->digest), mask);
    const uint32_t wide = static_cast<uint32_t>(static_cast<int8_t>(mask));
    out->role = (out->role & ~wide) | (user.role & wide);
    out->found |= mask & 1u;
  }
}

}  // namespace

extern "C" {

void tavrin_v2_runtime_auth_state_init(tavrin_v2_runtime_auth_state_t* state) {
  *state = tavrin_v2_runtime_auth_state_t{};
}

void tavrin_v2_runtime_auth_state_destroy(tavrin_v2_runtime_auth_state_t* state) {
  if (state == nullptr) return;
  tavrin_v2_runtime_free_auth_users(state->users, state->user_count);
  state->users = nullptr;
  state->user_count = 0;
}

void tavrin_v2_runtime_free_auth_users(tavrin_v2_runtime_auth_user_entry_t* users, size_t count) {
  if (users == nullptr) return;
  for (size_t i = 0; i < count; ++i) {
    if (users[i].name != nullptr) {
      fl::secure_wipe(users[i].name, strlen(users[i].name));
      tavrin_v2_free(users[i].name);
    }
  }
  fl::secure_wipe(users, count * sizeof(*users));
  tavrin_v2_free(users);
}

tavrin_v2_status_t tavrin_v2_runtime_copy_auth_users(const tavrin_v2_auth_config_t* config, int derive,
                                                     tavrin_v2_runtime_auth_user_entry_t** users, size_t* count) {
  if (config == nullptr || users == nullptr || count == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  *users = nullptr;
  *count = 0;
  using C = tavrin_v2_auth_config_t;
  const size_t size = abi_effective_size(config->struct_size, kConfigSize);
  if (!FITS(size, C, users) || !FITS(size, C, user_count)) return TAVRIN_V2_STATUS_INVALID_ARG;
  const uint64_t n = config->user_count;
  if (n > kTavrinV2AuthMaxUsers) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (n == 0) return TAVRIN_V2_STATUS_OK;
  if (config->users == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;

  using U = tavrin_v2_auth_user_t;
  for (uint64_t i = 0; i < n; ++i) {
    const U& user = config->users[i];
    const size_t user_size = abi_effective_size(user.struct_size, kUserSize);
    if (!FITS(user_size, U, name) || !FITS(user_size, U, secret) || !FITS(user_size, U, role)) {
      return TAVRIN_V2_STATUS_INVALID_ARG;
    }
    if (user.name == nullptr || user.name[0] == '\0') return TAVRIN_V2_STATUS_INVALID_ARG;
    if (user.secret == nullptr || user.secret[0] == '\0') return TAVRIN_V2_STATUS_INVALID_ARG;
    if (user.role < 1 || user.role > kMaxRole) return TAVRIN_V2_STATUS_INVALID_ARG;
    for (uint64_t j = 0; j < i; ++j) {
      if (strcmp(config->users[j].name, user.name) == 0) return TAVRIN_V2_STATUS_INVALID_ARG;
    }
  }

  auto* table = static_cast<tavrin_v2_runtime_auth_user_entry_t*>(
      tavrin_v2_zalloc(n, sizeof(tavrin_v2_runtime_auth_user_entry_t)));
  if (table == nullptr) return TAVRIN_V2_STATUS_NOMEM;
  for (uint64_t i = 0; i < n; ++i) {
    const U& user = config->users[i];
    tavrin_v2_runtime_auth_user_entry_t& entry = table[i];
    entry.name = dup_text(user.name);
    if (entry.name == nullptr) {
      tavrin_v2_runtime_free_auth_users(table, n);
      return TAVRIN_V2_STATUS_NOMEM;
    }
    entry.role = user.role;
    if (!derive) continue;
    fl::sha256(user.name, strlen(user.name), entry.name_hash);
    tavrin_v2_status_t rc = fl::random_bytes(entry.salt, sizeof(entry.salt));
    if (rc == TAVRIN_V2_STATUS_OK) {
      rc = fl::pbkdf2_hmac_sha256(user.secret, strlen(user.secret), entry.salt, sizeof(entry.salt),
                                  kTavrinV2AuthPbkdf2Iterations, entry.digest, sizeof(entry.digest));
    }
    if (rc != TAVRIN_V2_STATUS_OK) {
      tavrin_v2_runtime_free_auth_users(table, n);
      return TAVRIN_V2_STATUS_IO;
    }
  }
  *users = table;
  *count = static_cast<size_t>(n);
  return TAVRIN_V2_STATUS_OK;
}

void tavrin_v2_runtime_project_auth_config_summary(const tavrin_v2_runtime_auth_user_entry_t* users, size_t count,
                                                   tavrin_v2_auth_config_summary_t* out) {
  uint64_t by_role[kMaxRole + 1] = {};
  for (size_t i = 0; i < count; ++i) {
    if (users[i].role <= kMaxRole) ++by_role[users[i].role];
  }
  using T = tavrin_v2_auth_config_summary_t;
  const size_t size = abi_effective_size(out->struct_size, kSummarySize);
  if (FITS(size, T, enabled)) out->enabled = count > 0 ? 1 : 0;
  if (FITS(size, T, user_count)) out->user_count = count;
  if (FITS(size, T, viewer_count)) out->viewer_count = by_role[TAVRIN_V2_AUTH_ROLE_VIEWER];
  if (FITS(size, T, operator_count)) out->operator_count = by_role[TAVRIN_V2_AUTH_ROLE_OPERATOR];
  if (FITS(size, T, admin_count)) out->admin_count = by_role[TAVRIN_V2_AUTH_ROLE_ADMIN];
  out->struct_size = kSummarySize;
}

void tavrin_v2_runtime_note_authorize_result(tavrin_v2_runtime_t* runtime, uint32_t code, uint32_t role,
                                             uint64_t kind_or_scope) {
  if (code == TAVRIN_V2_AUTH_RESULT_OK) {
    tavrin_v2_runtime_record_monitor_event(runtime, kTavrinV2EventAuthorizationAccepted, 0, role, kind_or_scope);
  } else if (code == TAVRIN_V2_AUTH_RESULT_FORBIDDEN) {
    tavrin_v2_runtime_record_monitor_event(runtime, kTavrinV2EventAuthorizationDenied, 0, role, kind_or_scope);
  }
}

void tavrin_v2_runtime_auth_zero_output(void* out, size_t known_size) {
  size_t declared = 0;
  memcpy(&declared, out, sizeof(declared));
  const size_t size = abi_effective_size(declared, known_size);
  if (size > sizeof(size_t)) memset(static_cast<char*>(out) + sizeof(size_t), 0, size - sizeof(size_t));
  memcpy(out, &known_size, sizeof(known_size));
}

tavrin_v2_status_t tavrin_v2_runtime_auth_gate(tavrin_v2_runtime_t* runtime, const tavrin_v2_auth_context_t* context,
                                               uint32_t access_kind, tavrin_v2_auth_result_t* result, int* allowed) {
  if (result == nullptr || allowed == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  // Decide into a full-size record: the caller's may be too short to carry
  // the code back.
  tavrin_v2_auth_result_t decision = {};
  decision.struct_size = sizeof(decision);
  const tavrin_v2_status_t rc = tavrin_v2_runtime_authorize_context_access(runtime, context, access_kind, &decision);
  if (rc != TAVRIN_V2_STATUS_OK) return rc;
  write_result(result, decision.code, decision.role);
  *allowed = decision.code == TAVRIN_V2_AUTH_RESULT_OK ? 1 : 0;
  return TAVRIN_V2_STATUS_OK;
}

// ---- exported ----

tavrin_v2_status_t tavrin_v2_runtime_validate_auth_config(const tavrin_v2_auth_config_t* config) {
  if (config == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  tavrin_v2_runtime_auth_user_entry_t* users = nullptr;
  size_t count = 0;
  const tavrin_v2_status_t rc = tavrin_v2_runtime_copy_auth_users(config, 0, &users, &count);
  tavrin_v2_runtime_free_auth_users(users, count);
  return rc;
}

tavrin_v2_status_t tavrin_v2_runtime_apply_auth_config(tavrin_v2_runtime_t* runtime,
                                                       const tavrin_v2_auth_config_t* config) {
  if (runtime == nullptr || config == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  tavrin_v2_runtime_auth_user_entry_t* users = nullptr;
  size_t count = 0;
  const tavrin_v2_status_t rc = tavrin_v2_runtime_copy_auth_users(config, 1, &users, &count);
  if (rc != TAVRIN_V2_STATUS_OK) return rc;
  tavrin_v2_runtime_auth_user_entry_t* old_users = nullptr;
  size_t old_count = 0;
  {
    MutexLock lock(&runtime->lock);
    if (stopped(runtime)) {
      old_users = users;
      old_count = count;
      count = SIZE_MAX;  // marks the refusal
    } else {
      old_users = runtime->auth.users;
      old_count = runtime->auth.user_count;
      runtime->auth.users = users;
      runtime->auth.user_count = count;
    }
  }
  tavrin_v2_runtime_free_auth_users(old_users, old_count);
  if (count == SIZE_MAX) return TAVRIN_V2_STATUS_BAD_STATE;
  tavrin_v2_runtime_record_monitor_event(runtime, kTavrinV2EventAuthConfigApplied, 0, 0, count);
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_runtime_get_auth_config_summary(tavrin_v2_runtime_t* runtime,
                                                             tavrin_v2_auth_config_summary_t* summary) {
  if (runtime == nullptr || summary == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  MutexLock lock(&runtime->lock);
  tavrin_v2_runtime_project_auth_config_summary(runtime->auth.users, runtime->auth.user_count, summary);
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_runtime_validate_auth_policy(const tavrin_v2_auth_policy_t* policy) {
  return valid_policy(policy) ? TAVRIN_V2_STATUS_OK : TAVRIN_V2_STATUS_INVALID_ARG;
}

tavrin_v2_status_t tavrin_v2_runtime_apply_auth_policy(tavrin_v2_runtime_t* runtime,
                                                       const tavrin_v2_auth_policy_t* policy) {
  if (runtime == nullptr || !valid_policy(policy)) return TAVRIN_V2_STATUS_INVALID_ARG;
  const uint32_t observe = policy->observe_min_role;
  const uint32_t control = policy->control_min_role;
  {
    MutexLock lock(&runtime->lock);
    if (stopped(runtime)) return TAVRIN_V2_STATUS_BAD_STATE;
    runtime->auth.observe_min_role = observe;
    runtime->auth.control_min_role = control;
  }
  tavrin_v2_runtime_record_monitor_event(runtime, kTavrinV2EventAuthPolicyApplied, 0, observe, control);
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_runtime_get_auth_policy(tavrin_v2_runtime_t* runtime, tavrin_v2_auth_policy_t* policy) {
  if (runtime == nullptr || policy == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  uint32_t observe = 0;
  uint32_t control = 0;
  {
    MutexLock lock(&runtime->lock);
    observe = runtime->auth.observe_min_role;
    control = runtime->auth.control_min_role;
  }
  using T = tavrin_v2_auth_policy_t;
  const size_t size = abi_effective_size(policy->struct_size, kPolicySize);
  if (FITS(size, T, observe_min_role)) policy->observe_min_role = observe;
  if (FITS(size, T, control_min_role)) policy->control_min_role = control;
  policy->struct_size = kPolicySize;
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_runtime_authenticate(tavrin_v2_runtime_t* runtime, const char* name, const char* secret,
                                                  tavrin_v2_auth_result_t* result) {
  if (runtime == nullptr || name == nullptr || secret == nullptr || result == nullptr) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  uint8_t name_hash[kTavrinV2AuthDigestSize];
  fl::sha256(name, strlen(name), name_hash);
  Candidate candidate;
  {
    MutexLock lock(&runtime->lock);
    if (stopped(runtime)) {
      write_result(result, TAVRIN_V2_AUTH_RESULT_BAD_STATE, 0);
      return TAVRIN_V2_STATUS_OK;
    }
    pick_candidate(runtime->auth, name_hash, &candidate);
  }
  // The derivation runs whether or not the name matched (an unknown name
  // derives against the zero salt), so both cost the same.
  uint8_t derived[kTavrinV2AuthDigestSize];
  const bool derived_ok = fl::pbkdf2_hmac_sha256(secret, strlen(secret), candidate.salt, sizeof(candidate.salt),
                                                 kTavrinV2AuthPbkdf2Iterations, derived,
                                                 sizeof(derived)) == TAVRIN_V2_STATUS_OK;
  const bool same = fl::constant_time_equal(derived, candidate.digest, sizeof(derived));
  const bool accepted = derived_ok && same && candidate.found != 0;
  const uint32_t role = accepted ? candidate.role : 0;
  fl::secure_wipe(derived, sizeof(derived));
  fl::secure_wipe(&candidate, sizeof(candidate));

  write_result(result, accepted ? TAVRIN_V2_AUTH_RESULT_OK : TAVRIN_V2_AUTH_RESULT_UNAUTHORIZED, role);
  if (accepted) {
    tavrin_v2_runtime_record_monitor_event(runtime, kTavrinV2EventAuthenticationAccepted, 0, role, 0);
  } else {
    tavrin_v2_runtime_record_monitor_event(runtime, kTavrinV2EventAuthenticationDenied, 0, 1, 0);
  }
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_runtime_login(tavrin_v2_runtime_t* runtime, const char* name, const char* secret,
                                           tavrin_v2_auth_context_t* context, tavrin_v2_auth_result_t* result) {
  if (runtime == nullptr || name == nullptr || secret == nullptr || context == nullptr || result == nullptr) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  tavrin_v2_auth_result_t decision = {};
  decision.struct_size = sizeof(decision);
  const tavrin_v2_status_t rc = tavrin_v2_runtime_authenticate(runtime, name, secret, &decision);
  if (rc != TAVRIN_V2_STATUS_OK) return rc;
  const bool in = decision.code == TAVRIN_V2_AUTH_RESULT_OK && decision.role >= 1 && decision.role <= kMaxRole;
  context->struct_size = kContextSize;
  context->authenticated = in ? 1 : 0;
  context->role = in ? decision.role : 0;
  write_result(result, decision.code, decision.role);
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_runtime_clear_auth_context(tavrin_v2_auth_context_t* context) {
  if (context == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  context->struct_size = kContextSize;
  context->authenticated = 0;
  context->role = 0;
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_runtime_authorize_scope(uint32_t role, uint32_t scope, tavrin_v2_auth_result_t* result) {
  if (result == nullptr || scope < TAVRIN_V2_AUTH_SCOPE_OBSERVE || scope > TAVRIN_V2_AUTH_SCOPE_ADMIN ||
      role > kMaxRole) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  write_result(result, matrix_code(role, scope), role);
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_runtime_authorize(tavrin_v2_runtime_t* runtime, uint32_t role, uint32_t scope,
                                               tavrin_v2_auth_result_t* result) {
  if (runtime == nullptr || result == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  {
    MutexLock lock(&runtime->lock);
    if (stopped(runtime)) {
      write_result(result, TAVRIN_V2_AUTH_RESULT_BAD_STATE, 0);
      return TAVRIN_V2_STATUS_OK;
    }
  }
  if (scope < TAVRIN_V2_AUTH_SCOPE_OBSERVE || scope > TAVRIN_V2_AUTH_SCOPE_ADMIN || role > kMaxRole) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  const uint32_t code = matrix_code(role, scope);
  write_result(result, code, role);
  tavrin_v2_runtime_note_authorize_result(runtime, code, role, scope);
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_runtime_authorize_access(tavrin_v2_runtime_t* runtime, uint32_t role,
                                                      uint32_t access_kind, tavrin_v2_auth_result_t* result) {
  if (runtime == nullptr || result == nullptr || role > kMaxRole ||
      (access_kind != TAVRIN_V2_AUTH_ACCESS_OBSERVE && access_kind != TAVRIN_V2_AUTH_ACCESS_CONTROL)) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  uint32_t minimum = 0;
  {
    MutexLock lock(&runtime->lock);
    if (stopped(runtime)) {
      write_result(result, TAVRIN_V2_AUTH_RESULT_BAD_STATE, 0);
      return TAVRIN_V2_STATUS_OK;
    }
    minimum = access_kind == TAVRIN_V2_AUTH_ACCESS_OBSERVE ? runtime->auth.observe_min_role
                                                           : runtime->auth.control_min_role;
  }
  write_result(result, role < minimum ? TAVRIN_V2_AUTH_RESULT_FORBIDDEN : TAVRIN_V2_AUTH_RESULT_OK, role);
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_runtime_authorize_context_access(tavrin_v2_runtime_t* runtime,
                                                              const tavrin_v2_auth_context_t* context,
                                                              uint32_t access_kind, tavrin_v2_auth_result_t* result) {
  if (runtime == nullptr || context == nullptr || result == nullptr ||
      (access_kind != TAVRIN_V2_AUTH_ACCESS_OBSERVE && access_kind != TAVRIN_V2_AUTH_ACCESS_CONTROL)) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  using T = tavrin_v2_auth_context_t;
  const size_t declared = context->struct_size;
  const size_t size = declared == 0 ? kContextSize : declared;
  if (!FITS(size, T, authenticated) || !FITS(size, T, role)) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (context->authenticated > 1) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (context->authenticated == 0) {
    write_result(result, TAVRIN_V2_AUTH_RESULT_UNAUTHORIZED, 0);
    return TAVRIN_V2_STATUS_OK;
  }
  const uint32_t role = context->role;
  if (role < 1 || role > kMaxRole) return TAVRIN_V2_STATUS_INVALID_ARG;
  tavrin_v2_auth_result_t decision = {};
  decision.struct_size = sizeof(decision);
  const tavrin_v2_status_t rc = tavrin_v2_runtime_authorize_access(runtime, role, access_kind, &decision);
  if (rc != TAVRIN_V2_STATUS_OK) return rc;
  write_result(result, decision.code, decision.role);
  tavrin_v2_runtime_note_authorize_result(runtime, decision.code, decision.role, access_kind);
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_runtime_get_auth_config_summary_with_auth_context(
    tavrin_v2_runtime_t* runtime, const tavrin_v2_auth_context_t* context, tavrin_v2_auth_config_summary_t* summary,
    tavrin_v2_auth_result_t* result) {
  if (runtime == nullptr || context == nullptr || summary == nullptr || result == nullptr) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  int allowed = 0;
  const tavrin_v2_status_t rc =
      tavrin_v2_runtime_auth_gate(runtime, context, TAVRIN_V2_AUTH_ACCESS_OBSERVE, result, &allowed);
  if (rc != TAVRIN_V2_STATUS_OK) return rc;
  if (!allowed) {
    tavrin_v2_runtime_auth_zero_output(summary, kSummarySize);
    return TAVRIN_V2_STATUS_OK;
  }
  return tavrin_v2_runtime_get_auth_config_summary(runtime, summary);
}

tavrin_v2_status_t tavrin_v2_runtime_get_auth_policy_with_auth_context(tavrin_v2_runtime_t* runtime,
                                                                       const tavrin_v2_auth_context_t* context,
                                                                       tavrin_v2_auth_policy_t* policy,
                                                                       tavrin_v2_auth_result_t* result) {
  if (runtime == nullptr || context == nullptr || policy == nullptr || result == nullptr) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  int allowed = 0;
  const tavrin_v2_status_t rc =
      tavrin_v2_runtime_auth_gate(runtime, context, TAVRIN_V2_AUTH_ACCESS_OBSERVE, result, &allowed);
  if (rc != TAVRIN_V2_STATUS_OK) return rc;
  if (!allowed) {
    tavrin_v2_runtime_auth_zero_output(policy, kPolicySize);
    return TAVRIN_V2_STATUS_OK;
  }
  return tavrin_v2_runtime_get_auth_policy(runtime, policy);
}

}  // extern "C"
