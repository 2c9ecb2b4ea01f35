#include "v2/src/runtime/tcp_options.h"

#include <string.h>

#include "v2/src/host/abi.h"
#include "v2/src/runtime/internal.h"
#include "v2/src/tcp/provider.h"

namespace {

using tavrin::v2::abi_effective_size;
using tavrin::v2::c_boundary;

#define FITS(size, type, field) TAVRIN_V2_FIELD_FITS(size, type, field)

constexpr size_t kConnectionOptionsSize = 48;
constexpr size_t kConnectionValidationSize = 40;
constexpr size_t kConnectionConfigSize = 72;
constexpr size_t kConnectionResultSize = 136;
constexpr size_t kSecurityOptionsSize = 72;
constexpr size_t kOptionValidationSize = 24;
constexpr size_t kSecurityConfigSize = 40;
constexpr size_t kSecurityDetailsSize = 248;
constexpr size_t kSecurityInfoSize = 296;
constexpr size_t kSecurityResultSize = 344;
constexpr size_t kMinimumInputSize = 24;
// A result must reach `state` to be written at all.
constexpr size_t kMinimumResultSize = 24;
static_assert(sizeof(tavrin_v2_tcp_connection_options_t) == kConnectionOptionsSize);
static_assert(sizeof(tavrin_v2_tcp_connection_validation_t) == kConnectionValidationSize);
static_assert(sizeof(tavrin_v2_tcp_connection_config_t) == kConnectionConfigSize);
static_assert(sizeof(tavrin_v2_tcp_connection_apply_result_t) == kConnectionResultSize);
static_assert(sizeof(tavrin_v2_tcp_security_options_t) == kSecurityOptionsSize);
static_assert(sizeof(tavrin_v2_option_validation_t) == kOptionValidationSize);
static_assert(sizeof(tavrin_v2_tcp_security_config_t) == kSecurityConfigSize);
static_assert(sizeof(tavrin_v2_tcp_security_details_t) == kSecurityDetailsSize);
static_assert(sizeof(tavrin_v2_tcp_security_info_t) == kSecurityInfoSize);
static_assert(sizeof(tavrin_v2_tcp_security_apply_result_t) == kSecurityResultSize);
static_assert(offsetof(tavrin_v2_tcp_connection_apply_result_t, validation) == 24);
static_assert(offsetof(tavrin_v2_tcp_connection_apply_result_t, config) == 64);
static_assert(offsetof(tavrin_v2_tcp_security_apply_result_t, validation) == 24);
static_assert(offsetof(tavrin_v2_tcp_security_apply_result_t, info) == 48);
static_assert(offsetof(tavrin_v2_tcp_security_details_t, server_name) == 48);
static_assert(offsetof(tavrin_v2_tcp_security_details_t, metadata_tail) == 176);
static_assert(offsetof(tavrin_v2_tcp_security_details_t, metadata_last) == 240);
static_assert(sizeof(tavrin::v2::internal::PublicTcpSecurityMetadata::bytes) == 105);

// Connection option flags and capability bits.
constexpr uint64_t kConnMode = 0x1;
constexpr uint64_t kConnMaxConnections = 0x2;
constexpr uint64_t kConnMaxExchanges = 0x4;
constexpr uint64_t kConnIdleTimeout = 0x8;
constexpr uint64_t kConnPoolFlags = kConnMaxConnections | kConnMaxExchanges | kConnIdleTimeout;
constexpr uint64_t kConnKnownFlags = kConnMode | kConnPoolFlags;
constexpr uint64_t kCapPooled = 0x1;
constexpr uint64_t kCapPoolSettings = 0x2;
constexpr uint64_t kCapMode2 = 0x40;
constexpr uint64_t kCapMode3 = 0x80;

constexpr uint32_t kDefaultMaxConnections = 8;
constexpr uint64_t kDefaultMaxExchanges = 1024;
constexpr uint64_t kDefaultIdleTimeoutMs = 30000;

// Security option flags and capability bits.
constexpr uint64_t kSecMode = 0x1;
constexpr uint64_t kSecProfile = 0x2;
constexpr uint64_t kSecPolicy = 0x4;
constexpr uint64_t kSecGeneration = 0x8;
constexpr uint64_t kSecServerName = 0x10;
constexpr uint64_t kSecTrustAnchors = 0x20;
constexpr uint64_t kSecCertificate = 0x40;
constexpr uint64_t kSecPrivateKey = 0x80;
constexpr uint64_t kSecFieldFlags = 0xFE;
constexpr uint64_t kSecKnownFlags = 0xFF;
constexpr uint64_t kCapTls1 = 0x4;
constexpr uint64_t kCapTls2 = 0x8;

constexpr uint32_t kSecuredTls = 2;

tavrin_v2_status_t connection_failure(tavrin_v2_tcp_connection_validation_t* v, tavrin_v2_status_t status,
                                      uint32_t code, uint64_t detail, uint64_t minimum = 0, uint64_t maximum = 0) {
  tavrin_v2_set_tcp_connection_validation(v, code, detail, minimum, maximum);
  return status;
}

// The record was already reset (which wrote its known size back), so the
// failure is written under the size the caller declared.
tavrin_v2_status_t security_failure(tavrin_v2_option_validation_t* v, size_t declared, tavrin_v2_status_t status,
                                    uint32_t code, uint64_t detail) {
  if (v == nullptr) return status;
  v->struct_size = declared;
  tavrin_v2_tcp_security_validation_failure(v, code, detail);
  return status;
}

uint64_t read_connection_features() {
  tavrin_v2_runtime_capabilities_t caps = {};
  caps.struct_size = sizeof(caps);
  return tavrin_v2_runtime_get_capabilities(&caps) == TAVRIN_V2_STATUS_OK ? caps.connection_features : 0;
}

uint64_t read_security_features() {
  tavrin_v2_runtime_capabilities_t caps = {};
  caps.struct_size = sizeof(caps);
  return tavrin_v2_runtime_get_capabilities(&caps) == TAVRIN_V2_STATUS_OK ? caps.security_features : 0;
}

void full_connection_validation(tavrin_v2_tcp_connection_validation_t* v) {
  *v = {};
  v->struct_size = kConnectionValidationSize;
}

void full_option_validation(tavrin_v2_option_validation_t* v) {
  *v = {};
  v->struct_size = kOptionValidationSize;
}

}  // namespace

extern "C" {

void tavrin_v2_runtime_tcp_options_init(tavrin_v2_tcp_options_state_t* state) {
  *state = {};
  tavrin_v2_tcp_connection_config_t& c = state->connection;
  c.struct_size = kConnectionConfigSize;
  c.config_version = 1;
  c.mode = TAVRIN_V2_TCP_CONNECTION_PER_REQUEST;
  c.applicable_fields = kConnMode;
  c.given_fields = 0;
  // Nothing was given yet, so even the mode is a default.
  c.defaulted_fields = kConnMode;
  c.reserved_one = 1;
}

void tavrin_v2_set_tcp_connection_validation(tavrin_v2_tcp_connection_validation_t* v, uint32_t code,
                                             uint64_t detail, uint64_t minimum, uint64_t maximum) {
  if (v == nullptr) return;
  using T = tavrin_v2_tcp_connection_validation_t;
  const size_t size = abi_effective_size(v->struct_size, kConnectionValidationSize);
  if (FITS(size, T, code)) v->code = code;
  if (FITS(size, T, reserved)) v->reserved = 0;
  if (FITS(size, T, detail)) v->detail = detail;
  if (FITS(size, T, minimum)) v->minimum = minimum;
  if (FITS(size, T, maximum)) v->maximum = maximum;
  v->struct_size = kConnectionValidationSize;
}

void tavrin_v2_tcp_security_validation_failure(tavrin_v2_option_validation_t* v, uint32_t code, uint64_t detail) {
  if (v == nullptr) return;
  using T = tavrin_v2_option_validation_t;
  const size_t size = abi_effective_size(v->struct_size, kOptionValidationSize);
  if (FITS(size, T, code)) v->code = code;
  if (FITS(size, T, reserved)) v->reserved = 0;
  if (FITS(size, T, detail)) v->detail = detail;
  v->struct_size = kOptionValidationSize;
}

tavrin_v2_status_t tavrin_v2_validate_tcp_connection_options_with_features(
    const tavrin_v2_tcp_connection_options_t* o, uint64_t features, tavrin_v2_tcp_connection_validation_t* v) {
  using T = tavrin_v2_tcp_connection_options_t;
  constexpr tavrin_v2_status_t kInvalid = TAVRIN_V2_STATUS_INVALID_ARG;
  if (o == nullptr) return connection_failure(v, kInvalid, 1, 0, kMinimumInputSize, kConnectionOptionsSize);
  if (o->struct_size < kMinimumInputSize) return connection_failure(v, kInvalid, 1, 0, kMinimumInputSize, UINT64_MAX);
  const size_t size = abi_effective_size(o->struct_size, kConnectionOptionsSize);
  const uint64_t flags = o->flags;
  if ((flags & ~kConnKnownFlags) != 0) return connection_failure(v, kInvalid, 2, flags & ~kConnKnownFlags);
  const bool has_max_connections = FITS(size, T, max_connections);
  const bool has_max_exchanges = FITS(size, T, max_exchanges_per_connection);
  const bool has_idle_timeout = FITS(size, T, idle_timeout_ms);
  if (((flags & kConnMaxConnections) && !has_max_connections) || ((flags & kConnMaxExchanges) && !has_max_exchanges) ||
      ((flags & kConnIdleTimeout) && !has_idle_timeout)) {
    return connection_failure(v, kInvalid, 10, flags);
  }
  if ((flags & kConnMode) == 0) return connection_failure(v, kInvalid, 3, 1);
  if (o->reserved != 0 || (FITS(size, T, reserved2) && o->reserved2 != 0)) return connection_failure(v, kInvalid, 9, 0);
  if ((has_max_connections && o->max_connections != 0 && !(flags & kConnMaxConnections)) ||
      (has_max_exchanges && o->max_exchanges_per_connection != 0 && !(flags & kConnMaxExchanges)) ||
      (has_idle_timeout && o->idle_timeout_ms != 0 && !(flags & kConnIdleTimeout))) {
    return connection_failure(v, kInvalid, 11, 0);
  }
  const uint32_t mode = o->mode;
  if (mode > 3) return connection_failure(v, kInvalid, 4, 1, 0, 3);
  const uint64_t pool_flags = flags & kConnPoolFlags;
  if (mode != TAVRIN_V2_TCP_CONNECTION_POOLED && pool_flags != 0) return connection_failure(v, kInvalid, 5, pool_flags);
  constexpr tavrin_v2_status_t kUnavailable = TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE;
  if (mode == TAVRIN_V2_TCP_CONNECTION_POOLED) {
    if (!(features & kCapPooled)) return connection_failure(v, kUnavailable, 7, 1);
    if (pool_flags != 0 && !(features & kCapPoolSettings)) return connection_failure(v, kUnavailable, 7, pool_flags);
  }
  if ((mode == 2 && !(features & kCapMode2)) || (mode == 3 && !(features & kCapMode3))) {
    return connection_failure(v, kUnavailable, 7, 1);
  }
  return connection_failure(v, TAVRIN_V2_STATUS_OK, 0, 0);
}

tavrin_v2_status_t tavrin_v2_validate_tcp_security_options_with_features(const tavrin_v2_tcp_security_options_t* o,
                                                                         uint64_t features,
                                                                         tavrin_v2_option_validation_t* v) {
  using T = tavrin_v2_tcp_security_options_t;
  constexpr tavrin_v2_status_t kInvalid = TAVRIN_V2_STATUS_INVALID_ARG;
  constexpr tavrin_v2_status_t kUnavailable = TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE;
  const size_t declared = v != nullptr ? v->struct_size : 0;
  tavrin_v2_tcp_security_validation_failure(v, 0, 0);
  if (o == nullptr || o->struct_size < kMinimumInputSize) return security_failure(v, declared, kInvalid, 1, 0);
  const size_t size = abi_effective_size(o->struct_size, kSecurityOptionsSize);
  const uint64_t flags = o->flags;
  if ((flags & ~kSecKnownFlags) != 0) return security_failure(v, declared, kInvalid, 2, flags & ~kSecKnownFlags);
  if ((flags & kSecMode) == 0) return security_failure(v, declared, kInvalid, 3, 1);

  // Each flagged field must lie within the declared size, checked in order.
  const bool has_policy = FITS(size, T, policy);
  const bool has_generation = FITS(size, T, credential_generation);
  const bool has_server_name = FITS(size, T, server_name);
  const bool has_trust_anchors = FITS(size, T, trust_anchors);
  const bool has_certificate = FITS(size, T, certificate);
  const bool has_private_key = FITS(size, T, private_key);
  const struct {
    uint64_t flag;
    bool covered;
  } coverage[] = {{kSecPolicy, has_policy},           {kSecGeneration, has_generation},
                  {kSecServerName, has_server_name},  {kSecTrustAnchors, has_trust_anchors},
                  {kSecCertificate, has_certificate}, {kSecPrivateKey, has_private_key}};
  for (const auto& c : coverage) {
    if ((flags & c.flag) && !c.covered) return security_failure(v, declared, kInvalid, 6, c.flag);
  }

  if (FITS(size, T, reserved) && o->reserved != 0) return security_failure(v, declared, kInvalid, 5, 0);
  const uint32_t mode = o->mode;
  if (mode > 2) return security_failure(v, declared, kInvalid, 4, 1);

  // Only fields the declared size covers are read.
  const uint32_t policy = has_policy ? o->policy : 0;
  const uint64_t generation = has_generation ? o->credential_generation : 0;
  const char* server_name = has_server_name ? o->server_name : nullptr;
  const char* trust_anchors = has_trust_anchors ? o->trust_anchors : nullptr;
  const char* certificate = has_certificate ? o->certificate : nullptr;
  const char* private_key = has_private_key ? o->private_key : nullptr;

  if (mode == TAVRIN_V2_TCP_SECURITY_PLAINTEXT) {
    uint64_t unflagged = 0;
    if (o->profile != 0 && !(flags & kSecProfile)) unflagged |= kSecProfile;
    if (policy != 0 && !(flags & kSecPolicy)) unflagged |= kSecPolicy;
    if (generation != 0 && !(flags & kSecGeneration)) unflagged |= kSecGeneration;
    if (server_name != nullptr && !(flags & kSecServerName)) unflagged |= kSecServerName;
    if (trust_anchors != nullptr && !(flags & kSecTrustAnchors)) unflagged |= kSecTrustAnchors;
    if (certificate != nullptr && !(flags & kSecCertificate)) unflagged |= kSecCertificate;
    if (private_key != nullptr && !(flags & kSecPrivateKey)) unflagged |= kSecPrivateKey;
    if (unflagged != 0) return security_failure(v, declared, kInvalid, 13, unflagged);
    if ((flags & kSecFieldFlags) != 0) return security_failure(v, declared, kInvalid, 7, flags & kSecFieldFlags);
    return TAVRIN_V2_STATUS_OK;
  }

  if (!(features & kCapTls1) || (mode == TAVRIN_V2_TCP_SECURITY_TLS_2 && !(features & kCapTls2))) {
    return security_failure(v, declared, kUnavailable, 10, 1);
  }
  const uint64_t missing = ~flags & kSecFieldFlags;
  if (missing != 0) return security_failure(v, declared, kInvalid, 8, missing);
  if (o->profile != 1) return security_failure(v, declared, kUnavailable, 9, kSecProfile);
  if (policy >= 2) return security_failure(v, declared, kInvalid, 7, kSecPolicy);
  if (generation == 0) return security_failure(v, declared, kInvalid, 11, kSecGeneration);
  const auto empty = [](const char* s) { return s == nullptr || s[0] == '\0'; };
  if (empty(server_name) || empty(trust_anchors) || empty(certificate) || empty(private_key)) {
    return security_failure(v, declared, kInvalid, 8, kSecFieldFlags);
  }
  if (strnlen(server_name, kTavrinV2TcpServerNameCapacity) >= kTavrinV2TcpServerNameCapacity) {
    return security_failure(v, declared, kInvalid, 12, kSecServerName);
  }
  return TAVRIN_V2_STATUS_OK;
}

void tavrin_v2_resolve_tcp_connection_config(const tavrin_v2_tcp_connection_options_t* o,
                                             tavrin_v2_tcp_connection_config_t* c) {
  *c = {};
  c->struct_size = kConnectionConfigSize;
  c->config_version = 1;
  c->mode = o->mode;
  c->given_fields = o->flags;
  c->reserved_one = 1;
  if (o->mode != TAVRIN_V2_TCP_CONNECTION_POOLED) {
    c->applicable_fields = kConnMode;
    return;
  }
  // Validated options carry each flagged field within their declared size.
  c->applicable_fields = kConnKnownFlags;
  c->defaulted_fields = kConnKnownFlags & ~o->flags;
  c->max_connections = (o->flags & kConnMaxConnections) ? o->max_connections : kDefaultMaxConnections;
  c->max_exchanges_per_connection =
      (o->flags & kConnMaxExchanges) ? o->max_exchanges_per_connection : kDefaultMaxExchanges;
  c->idle_timeout_ms = (o->flags & kConnIdleTimeout) ? o->idle_timeout_ms : kDefaultIdleTimeoutMs;
}

int tavrin_v2_tcp_connection_configs_equal(const tavrin_v2_tcp_connection_config_t* a,
                                           const tavrin_v2_tcp_connection_config_t* b) {
  return a->config_version == b->config_version && a->mode == b->mode &&
                 a->applicable_fields == b->applicable_fields && a->given_fields == b->given_fields &&
                 a->defaulted_fields == b->defaulted_fields && a->reserved_one == b->reserved_one &&
                 a->max_connections == b->max_connections && a->reserved == b->reserved &&
                 a->max_exchanges_per_connection == b->max_exchanges_per_connection &&
                 a->idle_timeout_ms == b->idle_timeout_ms
             ? 1
             : 0;
}

void tavrin_v2_init_tcp_connection_apply_result(tavrin_v2_tcp_connection_apply_result_t* r) {
  *r = {};
  r->struct_size = kConnectionResultSize;
  r->status = TAVRIN_V2_STATUS_INVALID_ARG;
  r->apply_reason = TAVRIN_V2_TRANSPORT_APPLY_INVALID_ARGUMENT;
  r->state = -1;
  full_connection_validation(&r->validation);
  r->config.struct_size = kConnectionConfigSize;
}

void tavrin_v2_init_tcp_security_apply_result(tavrin_v2_tcp_security_apply_result_t* r) {
  *r = {};
  r->struct_size = kSecurityResultSize;
  r->status = TAVRIN_V2_STATUS_INVALID_ARG;
  r->apply_reason = TAVRIN_V2_TRANSPORT_APPLY_INVALID_ARGUMENT;
  r->state = -1;
  full_option_validation(&r->validation);
  r->info.struct_size = kSecurityInfoSize;
  r->info.config.struct_size = kSecurityConfigSize;
  r->info.config.server_name = "";
  r->info.details.struct_size = kSecurityDetailsSize;
}

void tavrin_v2_project_tcp_connection_config(const tavrin_v2_tcp_connection_config_t* f,
                                             tavrin_v2_tcp_connection_config_t* out) {
  using T = tavrin_v2_tcp_connection_config_t;
  const size_t size = abi_effective_size(out->struct_size, kConnectionConfigSize);
  if (FITS(size, T, config_version)) out->config_version = f->config_version;
  if (FITS(size, T, mode)) out->mode = f->mode;
  if (FITS(size, T, applicable_fields)) out->applicable_fields = f->applicable_fields;
  if (FITS(size, T, given_fields)) out->given_fields = f->given_fields;
  if (FITS(size, T, defaulted_fields)) out->defaulted_fields = f->defaulted_fields;
  if (FITS(size, T, reserved_one)) out->reserved_one = f->reserved_one;
  if (FITS(size, T, max_connections)) out->max_connections = f->max_connections;
  if (FITS(size, T, reserved)) out->reserved = f->reserved;
  if (FITS(size, T, max_exchanges_per_connection)) out->max_exchanges_per_connection = f->max_exchanges_per_connection;
  if (FITS(size, T, idle_timeout_ms)) out->idle_timeout_ms = f->idle_timeout_ms;
  out->struct_size = kConnectionConfigSize;
}

void tavrin_v2_project_tcp_connection_apply_result(const tavrin_v2_tcp_connection_apply_result_t* f,
                                                   tavrin_v2_tcp_connection_apply_result_t* out) {
  using T = tavrin_v2_tcp_connection_apply_result_t;
  const size_t size = abi_effective_size(out->struct_size, kConnectionResultSize);
  if (FITS(size, T, status)) out->status = f->status;
  if (FITS(size, T, changed)) out->changed = f->changed;
  if (FITS(size, T, apply_reason)) out->apply_reason = f->apply_reason;
  if (FITS(size, T, state)) out->state = f->state;
  // Nested records are written whole or not at all.
  if (FITS(size, T, validation)) {
    out->validation = f->validation;
    out->validation.struct_size = kConnectionValidationSize;
  }
  if (FITS(size, T, config)) {
    out->config = f->config;
    out->config.struct_size = kConnectionConfigSize;
  }
  out->struct_size = kConnectionResultSize;
}

void tavrin_v2_project_tcp_security_config(const tavrin_v2_tcp_security_config_t* f,
                                           tavrin_v2_tcp_security_config_t* out) {
  using T = tavrin_v2_tcp_security_config_t;
  const size_t size = abi_effective_size(out->struct_size, kSecurityConfigSize);
  if (FITS(size, T, mode)) out->mode = f->mode;
  if (FITS(size, T, profile)) out->profile = f->profile;
  if (FITS(size, T, policy)) out->policy = f->policy;
  if (FITS(size, T, secured)) out->secured = f->secured;
  if (FITS(size, T, credential_generation)) out->credential_generation = f->credential_generation;
  if (FITS(size, T, server_name)) out->server_name = f->server_name;
  out->struct_size = kSecurityConfigSize;
}

void tavrin_v2_project_tcp_security_info(const tavrin_v2_tcp_security_info_t* f, tavrin_v2_tcp_security_info_t* out) {
  using T = tavrin_v2_tcp_security_info_t;
  const size_t size = abi_effective_size(out->struct_size, kSecurityInfoSize);
  if (FITS(size, T, config)) {
    out->config = f->config;
    out->config.struct_size = kSecurityConfigSize;
  }
  if (FITS(size, T, details)) {
    out->details = f->details;
    out->details.struct_size = kSecurityDetailsSize;
  }
  out->struct_size = kSecurityInfoSize;
}

void tavrin_v2_project_tcp_security_apply_result(const tavrin_v2_tcp_security_apply_result_t* f,
                                                 tavrin_v2_tcp_security_apply_result_t* out) {
  using T = tavrin_v2_tcp_security_apply_result_t;
  const size_t size = abi_effective_size(out->struct_size, kSecurityResultSize);
  if (FITS(size, T, status)) out->status = f->status;
  if (FITS(size, T, changed)) out->changed = f->changed;
  if (FITS(size, T, apply_reason)) out->apply_reason = f->apply_reason;
  if (FITS(size, T, state)) out->state = f->state;
  if (FITS(size, T, validation)) {
    out->validation = f->validation;
    out->validation.struct_size = kOptionValidationSize;
  }
  if (FITS(size, T, info)) {
    out->info = f->info;
    out->info.struct_size = kSecurityInfoSize;
  }
  out->struct_size = kSecurityResultSize;
}

void tavrin_v2_tcp_security_config_from_state(const tavrin_v2_tcp_options_state_t* s,
                                              tavrin_v2_tcp_security_config_t* c) {
  *c = {};
  c->struct_size = kSecurityConfigSize;
  c->mode = s->security_mode;
  c->profile = s->profile;
  c->policy = s->policy;
  c->secured = s->secured;
  c->credential_generation = s->credential_generation;
  c->server_name = s->server_name;
}

void tavrin_v2_tcp_security_info_from_state(const tavrin_v2_tcp_options_state_t* s,
                                            tavrin_v2_tcp_security_info_t* info) {
  *info = {};
  info->struct_size = kSecurityInfoSize;
  tavrin_v2_tcp_security_config_from_state(s, &info->config);
  tavrin_v2_tcp_security_details_t& d = info->details;
  d.struct_size = kSecurityDetailsSize;
  const uint8_t* m = s->metadata.bytes;
  memcpy(d.metadata_head, m, sizeof(d.metadata_head));
  memcpy(d.server_name, s->server_name, sizeof(d.server_name));
  memcpy(d.metadata_tail, m + sizeof(d.metadata_head), sizeof(d.metadata_tail));
  d.metadata_last = m[sizeof(d.metadata_head) + sizeof(d.metadata_tail)];
}

uint32_t tavrin_v2_transport_apply_reason_from_status(tavrin_v2_status_t status) {
  switch (status) {
    case TAVRIN_V2_STATUS_OK:
      return TAVRIN_V2_TRANSPORT_APPLY_NONE;
    case TAVRIN_V2_STATUS_INVALID_ARG:
      return TAVRIN_V2_TRANSPORT_APPLY_INVALID_ARGUMENT;
    case TAVRIN_V2_STATUS_NOMEM:
      return TAVRIN_V2_TRANSPORT_APPLY_RESOURCE_FAILURE;
    case TAVRIN_V2_STATUS_BAD_STATE:
      return TAVRIN_V2_TRANSPORT_APPLY_RUNTIME_NOT_CONFIGURABLE;
    case TAVRIN_V2_STATUS_STALE_GENERATION:
      return TAVRIN_V2_TRANSPORT_APPLY_STALE_CREDENTIAL_GENERATION;
    case TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE:
      return TAVRIN_V2_TRANSPORT_APPLY_FEATURE_UNAVAILABLE;
    default:
      return TAVRIN_V2_TRANSPORT_APPLY_ADAPTER_REJECTED;
  }
}

// Exported functions.

tavrin_v2_status_t tavrin_v2_runtime_validate_tcp_connection_options(
    const tavrin_v2_tcp_connection_options_t* options, tavrin_v2_tcp_connection_validation_t* validation) {
  return tavrin_v2_validate_tcp_connection_options_with_features(options, read_connection_features(), validation);
}

tavrin_v2_status_t tavrin_v2_runtime_validate_tcp_security_options(const tavrin_v2_tcp_security_options_t* options,
                                                                   tavrin_v2_option_validation_t* validation) {
  return tavrin_v2_validate_tcp_security_options_with_features(options, read_security_features(), validation);
}

static tavrin_v2_status_t apply_tcp_connection_options(tavrin_v2_runtime_t* runtime,
                                                                     const tavrin_v2_tcp_connection_options_t* options,
                                                                     tavrin_v2_tcp_connection_apply_result_t* out) {
  if (out != nullptr && out->struct_size != 0 && out->struct_size < kMinimumResultSize) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  return c_boundary([&]() -> tavrin_v2_status_t {
    tavrin_v2_tcp_connection_apply_result_t r;
    tavrin_v2_init_tcp_connection_apply_result(&r);
    const auto finish = [&](tavrin_v2_status_t status) {
      r.status = status;
      if (out != nullptr) tavrin_v2_project_tcp_connection_apply_result(&r, out);
      return status;
    };

    const tavrin_v2_status_t valid = tavrin_v2_runtime_validate_tcp_connection_options(options, &r.validation);
    if (runtime == nullptr || options == nullptr) return finish(TAVRIN_V2_STATUS_INVALID_ARG);
    if (valid != TAVRIN_V2_STATUS_OK) {
      r.apply_reason = tavrin_v2_transport_apply_reason_from_status(valid);
      if (out != nullptr) {
        tavrin::v2::port::MutexLock lock(&runtime->lock);
        r.state = static_cast<int32_t>(runtime->state);
        r.config = runtime->tcp_options.connection;
      }
      return finish(valid);
    }

    tavrin_v2_tcp_connection_config_t resolved;
    tavrin_v2_resolve_tcp_connection_config(options, &resolved);
    tavrin::v2::port::MutexLock lock(&runtime->lock);
    r.state = static_cast<int32_t>(runtime->state);
    tavrin_v2_tcp_connection_config_t& current = runtime->tcp_options.connection;
    if (runtime->state != TAVRIN_V2_RUNTIME_CREATED) {
      r.apply_reason = TAVRIN_V2_TRANSPORT_APPLY_RUNTIME_NOT_CONFIGURABLE;
      r.config = current;
      return finish(TAVRIN_V2_STATUS_BAD_STATE);
    }
    r.changed = tavrin_v2_tcp_connection_configs_equal(&resolved, &current) ? 0 : 1;
    const tavrin_v2_status_t rc = tavrin_v2_transport_provider_configure_tcp_connection(runtime->provider, &resolved);
    if (rc == TAVRIN_V2_STATUS_OK) {
      current = resolved;
    } else {
      r.changed = 0;
    }
    r.apply_reason = tavrin_v2_transport_apply_reason_from_status(rc);
    r.config = current;
    return finish(rc);
  });
}

tavrin_v2_status_t tavrin_v2_runtime_apply_tcp_connection_options(tavrin_v2_runtime_t* runtime,
                                                                  const tavrin_v2_tcp_connection_options_t* options) {
  return apply_tcp_connection_options(runtime, options, nullptr);
}

tavrin_v2_status_t tavrin_v2_runtime_apply_tcp_connection_options_ex(tavrin_v2_runtime_t* runtime,
                                                                const tavrin_v2_tcp_connection_options_t* options,
                                                                tavrin_v2_tcp_connection_apply_result_t* result) {
  if (result == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  return apply_tcp_connection_options(runtime, options, result);
}

tavrin_v2_status_t tavrin_v2_runtime_get_tcp_connection_config(tavrin_v2_runtime_t* runtime,
                                                               tavrin_v2_tcp_connection_config_t* out) {
  if (runtime == nullptr || out == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  tavrin::v2::port::MutexLock lock(&runtime->lock);
  tavrin_v2_project_tcp_connection_config(&runtime->tcp_options.connection, out);
  return TAVRIN_V2_STATUS_OK;
}

static tavrin_v2_status_t apply_tcp_security_options(tavrin_v2_runtime_t* runtime,
                                                                   const tavrin_v2_tcp_security_options_t* options,
                                                                   tavrin_v2_tcp_security_apply_result_t* out) {
  if (out != nullptr && out->struct_size != 0 && out->struct_size < kMinimumResultSize) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  return c_boundary([&]() -> tavrin_v2_status_t {
    tavrin_v2_tcp_security_apply_result_t r;
    tavrin_v2_init_tcp_security_apply_result(&r);
    const auto finish = [&](tavrin_v2_status_t status) {
      r.status = status;
      if (out != nullptr) tavrin_v2_project_tcp_security_apply_result(&r, out);
      return status;
    };

    const tavrin_v2_status_t valid = tavrin_v2_runtime_validate_tcp_security_options(options, &r.validation);
    if (runtime == nullptr || options == nullptr) return finish(TAVRIN_V2_STATUS_INVALID_ARG);
    if (valid != TAVRIN_V2_STATUS_OK) {
      r.apply_reason = tavrin_v2_transport_apply_reason_from_status(valid);
      if (out != nullptr) {
        tavrin::v2::port::MutexLock lock(&runtime->lock);
        r.state = static_cast<int32_t>(runtime->state);
        tavrin_v2_tcp_security_info_from_state(&runtime->tcp_options, &r.info);
      }
      return finish(valid);
    }

    tavrin::v2::port::MutexLock lock(&runtime->lock);
    tavrin_v2_tcp_options_state_t& s = runtime->tcp_options;
    r.state = static_cast<int32_t>(runtime->state);
    const auto refuse = [&](tavrin_v2_status_t status, uint32_t reason) {
      r.apply_reason = reason;
      tavrin_v2_tcp_security_info_from_state(&s, &r.info);
      return finish(status);
    };
    const uint32_t mode = options->mode;
    if (runtime->state == TAVRIN_V2_RUNTIME_STOPPED) {
      return refuse(TAVRIN_V2_STATUS_BAD_STATE, TAVRIN_V2_TRANSPORT_APPLY_RUNTIME_NOT_CONFIGURABLE);
    }
    if (runtime->state == TAVRIN_V2_RUNTIME_STARTED && s.security_mode != mode) {
      return refuse(TAVRIN_V2_STATUS_BAD_STATE, TAVRIN_V2_TRANSPORT_APPLY_SECURITY_MODE_CHANGE_REQUIRES_RECREATE);
    }
    const bool tls = mode != TAVRIN_V2_TCP_SECURITY_PLAINTEXT;
    // A validated TLS option record covers every field.
    if (tls && s.credential_generation != 0 && options->credential_generation <= s.credential_generation) {
      return refuse(TAVRIN_V2_STATUS_INVALID_ARG, TAVRIN_V2_TRANSPORT_APPLY_STALE_CREDENTIAL_GENERATION);
    }
    const bool changed =
        s.security_mode != mode || (tls && s.credential_generation != options->credential_generation);

    // The provider reads every field of the record, so hand it a full copy
    // with what the declared size does not cover left at 0.
    tavrin_v2_tcp_security_options_t full = {};
    memcpy(&full, options, abi_effective_size(options->struct_size, kSecurityOptionsSize));
    full.struct_size = kSecurityOptionsSize;
    tavrin::v2::internal::PublicTcpSecurityMetadata metadata;
    const tavrin_v2_status_t rc =
        tavrin_v2_transport_provider_configure_tcp_security(runtime->provider, &full, &metadata);
    if (rc != TAVRIN_V2_STATUS_OK) {
      // The security layer refuses credentials it cannot load with -1.
      const uint32_t reason = rc == TAVRIN_V2_STATUS_INVALID_ARG
                                  ? static_cast<uint32_t>(TAVRIN_V2_TRANSPORT_APPLY_CREDENTIAL_REJECTED)
                                  : tavrin_v2_transport_apply_reason_from_status(rc);
      return refuse(rc, reason);
    }
    s.security_mode = mode;
    memset(s.server_name, 0, sizeof(s.server_name));
    if (tls) {
      s.profile = full.profile;
      s.policy = full.policy;
      s.secured = kSecuredTls;
      s.credential_generation = full.credential_generation;
      // Validation bounds the name below the capacity.
      memcpy(s.server_name, full.server_name, strlen(full.server_name));
    } else {
      s.profile = 0;
      s.policy = 0;
      s.secured = 0;
      s.credential_generation = 0;
    }
    s.metadata = metadata;
    r.changed = changed ? 1 : 0;
    r.apply_reason = TAVRIN_V2_TRANSPORT_APPLY_NONE;
    tavrin_v2_tcp_security_info_from_state(&s, &r.info);
    return finish(TAVRIN_V2_STATUS_OK);
  });
}

tavrin_v2_status_t tavrin_v2_runtime_apply_tcp_security_options(tavrin_v2_runtime_t* runtime,
                                                                const tavrin_v2_tcp_security_options_t* options) {
  return apply_tcp_security_options(runtime, options, nullptr);
}

tavrin_v2_status_t tavrin_v2_runtime_apply_tcp_security_options_ex(tavrin_v2_runtime_t* runtime,
                                                                const tavrin_v2_tcp_security_options_t* options,
                                                                tavrin_v2_tcp_security_apply_result_t* result) {
  if (result == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  return apply_tcp_security_options(runtime, options, result);
}

tavrin_v2_status_t tavrin_v2_runtime_get_tcp_security_config(tavrin_v2_runtime_t* runtime,
                                                             tavrin_v2_tcp_security_config_t* out) {
  if (runtime == nullptr || out == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  tavrin::v2::port::MutexLock lock(&runtime->lock);
  tavrin_v2_tcp_security_config_t full;
  tavrin_v2_tcp_security_config_from_state(&runtime->tcp_options, &full);
  tavrin_v2_project_tcp_security_config(&full, out);
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_runtime_get_tcp_security_info(tavrin_v2_runtime_t* runtime,
                                                           tavrin_v2_tcp_security_info_t* out) {
  if (runtime == nullptr || out == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  tavrin::v2::port::MutexLock lock(&runtime->lock);
  tavrin_v2_tcp_security_info_t full;
  tavrin_v2_tcp_security_info_from_state(&runtime->tcp_options, &full);
  tavrin_v2_project_tcp_security_info(&full, out);
  return TAVRIN_V2_STATUS_OK;
}

}  // extern "C"
