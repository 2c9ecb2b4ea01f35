#include "v2/src/lane/security.h"

#include <string.h>

#include <new>

namespace tavrin::v2::lane {

namespace {

constexpr size_t kMinSize = 56;
constexpr uint32_t kMaxMode = 2;
constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxServerName = 255;

bool empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// Length up to `limit` + 1 without reading past a terminator.
size_t bounded_length(const char* text, size_t limit) { return text == nullptr ? 0 : strnlen(text, limit + 1); }

}  // namespace

tavrin_v2_status_t validate_security(const tavrin_v2_lane_security_config_t* security, bool client_role,
                                     bool server_role, internal::PublicTcpSecurityConfig* out) {
  if (out == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  *out = internal::PublicTcpSecurityConfig();
  out->client_enabled = client_role;
  out->server_enabled = server_role;
  if (security == nullptr) return TAVRIN_V2_STATUS_OK;
  if (security->struct_size < kMinSize || security->reserved != 0 || security->mode > kMaxMode) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  out->mode = security->mode;
  out->credential_generation = security->credential_generation;
  if (security->mode == 0) return TAVRIN_V2_STATUS_OK;

  const bool strict = security->mode == 2;
  if ((strict || client_role) && empty(security->ca_path)) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (bounded_length(security->ca_path, kMaxPath) > kMaxPath) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (bounded_length(security->server_name, kMaxServerName) > kMaxServerName) return TAVRIN_V2_STATUS_INVALID_ARG;
  const bool needs_credentials = server_role || (strict && client_role);
  if (needs_credentials && (empty(security->certificate_path) || empty(security->private_key_path))) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  if (bounded_length(security->certificate_path, kMaxPath) > kMaxPath ||
      bounded_length(security->private_key_path, kMaxPath) > kMaxPath) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  try {
    out->server_name = security->server_name != nullptr ? security->server_name : "";
    out->trust_anchors = security->ca_path != nullptr ? security->ca_path : "";
    out->certificate = security->certificate_path != nullptr ? security->certificate_path : "";
    out->private_key = security->private_key_path != nullptr ? security->private_key_path : "";
  } catch (const std::bad_alloc&) {
    return TAVRIN_V2_STATUS_NOMEM;
  }
  return TAVRIN_V2_STATUS_OK;
}

}  // namespace tavrin::v2::lane
