#include "v2/src/runtime/network.h"
#include "v2/src/runtime/auth.h"

#include <string.h>

#include "v2/src/host/abi.h"
#include "v2/src/host/alloc.h"
#include "v2/src/runtime/internal.h"

namespace {

using tavrin::v2::abi_effective_size;
using tavrin::v2::port::MutexLock;

constexpr size_t kOptionsMinSize = 24;
constexpr size_t kOptionsSize = sizeof(tavrin_v2_network_options_t);
constexpr size_t kValidationSize = sizeof(tavrin_v2_option_validation_t);
constexpr size_t kNetworkConfigSize = sizeof(tavrin_v2_network_config_t);
constexpr size_t kConfigSize = sizeof(tavrin_v2_runtime_config_t);
static_assert(kOptionsSize == 48 && kValidationSize == 24 && kNetworkConfigSize == 40 && kConfigSize == 128);

constexpr uint64_t kFlagMode = TAVRIN_V2_NETWORK_OPTION_MODE;
constexpr uint64_t kFlagBindHost = TAVRIN_V2_NETWORK_OPTION_BIND_HOST;
constexpr uint64_t kFlagBindPort = TAVRIN_V2_NETWORK_OPTION_BIND_PORT;
constexpr uint64_t kFlagAdvertiseHost = TAVRIN_V2_NETWORK_OPTION_ADVERTISE_HOST;
constexpr uint64_t kFlagAdvertisePort = TAVRIN_V2_NETWORK_OPTION_ADVERTISE_PORT;
constexpr uint64_t kAddressFlags = kFlagBindHost | kFlagBindPort | kFlagAdvertiseHost | kFlagAdvertisePort;
constexpr uint64_t kKnownFlags = kFlagMode | kAddressFlags;
constexpr size_t kHostLimit = 256;  // a host must end before this many bytes

#define FITS(size, type, field) TAVRIN_V2_FIELD_FITS(size, type, field)

struct Verdict {
  uint32_t code;
  uint64_t detail;
};

// The first failure wins; fields beyond the declared size are never read.
Verdict check_options(const tavrin_v2_network_options_t* o) {
  using T = tavrin_v2_network_options_t;
  if (o == nullptr || o->struct_size < kOptionsMinSize) return {TAVRIN_V2_NETWORK_VALIDATION_MISSING, 0};
  const size_t size = o->struct_size > kOptionsSize ? kOptionsSize : o->struct_size;
  const uint64_t flags = o->flags;
  if ((flags & ~kKnownFlags) != 0) return {TAVRIN_V2_NETWORK_VALIDATION_UNKNOWN_FLAGS, flags & ~kKnownFlags};
  if ((flags & kFlagMode) == 0) return {TAVRIN_V2_NETWORK_VALIDATION_MODE_MISSING, kFlagMode};
  if (o->mode < TAVRIN_V2_NETWORK_MODE_LOCAL_ONLY || o->mode > TAVRIN_V2_NETWORK_MODE_EXPLICIT) {
    return {TAVRIN_V2_NETWORK_VALIDATION_MODE_INVALID, kFlagMode};
  }
  if (o->reserved != 0) return {TAVRIN_V2_NETWORK_VALIDATION_RESERVED, 0};

  const bool has_bind_host = FITS(size, T, bind_host);
  const bool has_advertise_host = FITS(size, T, advertise_host);
  const bool has_bind_port = FITS(size, T, bind_port);
  const bool has_advertise_port = FITS(size, T, advertise_port);
  if (size < kOptionsSize) {
    if (((flags & kFlagBindHost) && !has_bind_host) || ((flags & kFlagAdvertiseHost) && !has_advertise_host) ||
        ((flags & kFlagBindPort) && !has_bind_port) || ((flags & kFlagAdvertisePort) && !has_advertise_port)) {
      return {TAVRIN_V2_NETWORK_VALIDATION_SIZE, flags};
    }
  } else if (o->reserved2 != 0) {
    return {TAVRIN_V2_NETWORK_VALIDATION_RESERVED, 0};
  }

  if (o->mode != TAVRIN_V2_NETWORK_MODE_EXPLICIT) {
    if ((flags & kAddressFlags) != 0) return {TAVRIN_V2_NETWORK_VALIDATION_FIELDS_NOT_ALLOWED, flags & kAddressFlags};
    if ((has_bind_host && o->bind_host != nullptr) || (has_advertise_host && o->advertise_host != nullptr) ||
        (has_bind_port && o->bind_port != 0) || (has_advertise_port && o->advertise_port != 0)) {
      return {TAVRIN_V2_NETWORK_VALIDATION_UNFLAGGED_FIELD, kAddressFlags};
    }
    return {TAVRIN_V2_NETWORK_VALIDATION_OK, 0};
  }

  if ((flags & kAddressFlags) != kAddressFlags) {
    return {TAVRIN_V2_NETWORK_VALIDATION_FIELD_MISSING, kAddressFlags & ~flags};
  }
  if (!tavrin_v2_network_host_is_ipv4(o->bind_host)) return {TAVRIN_V2_NETWORK_VALIDATION_BIND_HOST, kFlagBindHost};
  if (o->advertise_host == nullptr) return {TAVRIN_V2_NETWORK_VALIDATION_ADVERTISE_HOST, kFlagAdvertiseHost};
  const size_t advertise_length = strnlen(o->advertise_host, kHostLimit);
  if (advertise_length == 0 || advertise_length >= kHostLimit ||
      tavrin_v2_network_host_is_wildcard(o->advertise_host)) {
    return {TAVRIN_V2_NETWORK_VALIDATION_ADVERTISE_HOST, kFlagAdvertiseHost};
  }
  if (o->bind_port == 0) return {TAVRIN_V2_NETWORK_VALIDATION_FIELD_MISSING, kFlagBindPort};
  if (o->advertise_port == 0) return {TAVRIN_V2_NETWORK_VALIDATION_FIELD_MISSING, kFlagAdvertisePort};
  return {TAVRIN_V2_NETWORK_VALIDATION_OK, 0};
}

void write_validation(tavrin_v2_option_validation_t* v, const Verdict& verdict) {
  using T = tavrin_v2_option_validation_t;
  const size_t size = abi_effective_size(v->struct_size, kValidationSize);
  if (FITS(size, T, code)) v->code = verdict.code;
  if (FITS(size, T, reserved)) v->reserved = 0;
  if (FITS(size, T, detail)) v->detail = verdict.detail;
  v->struct_size = kValidationSize;
}

// Both hosts are at most 255 bytes once validated.
char* copy_host(const char* host) {
  const size_t length = strlen(host);
  char* copy = static_cast<char*>(tavrin_v2_alloc(length + 1));
  if (copy != nullptr) memcpy(copy, host, length + 1);
  return copy;
}

}  // namespace

extern "C" {

int tavrin_v2_network_host_is_ipv4(const char* host) {
  if (host == nullptr) return 0;
  const size_t length = strnlen(host, kHostLimit);
  if (length == 0 || length >= kHostLimit) return 0;
  const char* p = host;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (*p != '.') return 0;
      ++p;
    }
    unsigned value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(*p - '0');
      ++digits;
      ++p;
    }
    if (digits == 0 || digits > 3 || value > 255) return 0;
  }
  return *p == '\0' ? 1 : 0;
}

int tavrin_v2_network_host_is_wildcard(const char* host) {
  if (host == nullptr) return 0;
  static const char* const kWildcards[] = {"0.0.0.0", "::", "[::]", "::0", "0:0:0:0:0:0:0:0"};
  for (const char* wildcard : kWildcards) {
    if (strcmp(host, wildcard) == 0) return 1;
  }
  return 0;
}

void tavrin_v2_runtime_network_state_init(tavrin_v2_runtime_network_state_t* state) {
  *state = tavrin_v2_runtime_network_state_t{};
}

void tavrin_v2_runtime_network_state_destroy(tavrin_v2_runtime_network_state_t* state) {
  tavrin_v2_free(state->bind_host);
  tavrin_v2_free(state->advertise_host);
  *state = tavrin_v2_runtime_network_state_t{};
}

tavrin_v2_status_t tavrin_v2_runtime_network_state_apply(tavrin_v2_runtime_network_state_t* state,
                                                         const tavrin_v2_network_options_t* options) {
  if (state == nullptr || check_options(options).code != TAVRIN_V2_NETWORK_VALIDATION_OK) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  const bool explicit_binding = options->mode == TAVRIN_V2_NETWORK_MODE_EXPLICIT;
  char* bind_host = nullptr;
  char* advertise_host = nullptr;
  if (explicit_binding) {
    bind_host = copy_host(options->bind_host);
    advertise_host = copy_host(options->advertise_host);
    if (bind_host == nullptr || advertise_host == nullptr) {
      tavrin_v2_free(bind_host);
      tavrin_v2_free(advertise_host);
      return TAVRIN_V2_STATUS_NOMEM;
    }
  }
  tavrin_v2_free(state->bind_host);
  tavrin_v2_free(state->advertise_host);
  state->mode = options->mode;
  state->configured = 1;
  state->bind_host = bind_host;
  state->advertise_host = advertise_host;
  state->bind_port = explicit_binding ? options->bind_port : 0;
  state->advertise_port = explicit_binding ? options->advertise_port : 0;
  return TAVRIN_V2_STATUS_OK;
}

void tavrin_v2_project_network_config(const tavrin_v2_runtime_network_state_t* state, tavrin_v2_network_config_t* out) {
  using T = tavrin_v2_network_config_t;
  const size_t size = abi_effective_size(out->struct_size, kNetworkConfigSize);
  if (FITS(size, T, mode)) out->mode = static_cast<uint32_t>(state->mode);
  if (FITS(size, T, configured)) out->configured = static_cast<uint32_t>(state->configured);
  if (FITS(size, T, bind_host)) out->bind_host = state->bind_host;
  if (FITS(size, T, advertise_host)) out->advertise_host = state->advertise_host;
  if (FITS(size, T, bind_port)) out->bind_port = state->bind_port;
  if (FITS(size, T, advertise_port)) out->advertise_port = state->advertise_port;
  if (FITS(size, T, reserved)) out->reserved = 0;
  out->struct_size = kNetworkConfigSize;
}

void tavrin_v2_project_runtime_config_view(const tavrin_v2_runtime_config_t* view, tavrin_v2_runtime_config_t* out) {
  using T = tavrin_v2_runtime_config_t;
  const size_t size = abi_effective_size(out->struct_size, kConfigSize);
#define TAVRIN_V2_PROJECT(field) \
  if (FITS(size, T, field)) out->field = view->field
  TAVRIN_V2_PROJECT(label_primary);
  TAVRIN_V2_PROJECT(label_secondary);
  TAVRIN_V2_PROJECT(label_flag);
  TAVRIN_V2_PROJECT(queue_capacity);
  TAVRIN_V2_PROJECT(request_max_frame_size);
  TAVRIN_V2_PROJECT(reserved_zero);
  TAVRIN_V2_PROJECT(state);
  TAVRIN_V2_PROJECT(snapshot_present);
  TAVRIN_V2_PROJECT(generation);
  TAVRIN_V2_PROJECT(route_count);
  TAVRIN_V2_PROJECT(local_host);
  TAVRIN_V2_PROJECT(local_port);
  TAVRIN_V2_PROJECT(base_ingress_mode);
  TAVRIN_V2_PROJECT(base_local_delivery_mode);
  TAVRIN_V2_PROJECT(base_remote_outbound_mode);
  TAVRIN_V2_PROJECT(base_remote_outbound_reply_reserve_slots);
  TAVRIN_V2_PROJECT(ingress_mode);
  TAVRIN_V2_PROJECT(local_delivery_mode);
  TAVRIN_V2_PROJECT(remote_outbound_mode);
  TAVRIN_V2_PROJECT(remote_outbound_reply_reserve_slots);
#undef TAVRIN_V2_PROJECT
  out->struct_size = kConfigSize;
}

void tavrin_v2_runtime_fill_config_view(tavrin_v2_runtime_t* runtime, tavrin_v2_runtime_config_t* view) {
  *view = tavrin_v2_runtime_config_t{};
  view->struct_size = kConfigSize;
  view->label_primary = runtime->label_primary;
  view->label_secondary = runtime->label_secondary;
  view->label_flag = runtime->label_flag;
  view->queue_capacity = runtime->queue_capacity;
  view->request_max_frame_size = runtime->request_max_frame_size;
  view->reserved_zero = 0;
  view->state = runtime->state;
  view->snapshot_present = runtime->snapshot_present;
  view->generation = runtime->active_generation;
  view->route_count = runtime->route_count;
  view->local_host = runtime->local_binding_host;
  view->local_port = runtime->local_binding_port;
  view->base_ingress_mode = runtime->base_policy.ingress_mode;
  view->base_local_delivery_mode = runtime->base_policy.local_delivery_mode;
  view->base_remote_outbound_mode = runtime->base_policy.remote_outbound_mode;
  view->base_remote_outbound_reply_reserve_slots = runtime->base_policy.reply_reserve;
  view->ingress_mode = runtime->effective_policy.ingress_mode;
  view->local_delivery_mode = runtime->effective_policy.local_delivery_mode;
  view->remote_outbound_mode = runtime->effective_policy.remote_outbound_mode;
  view->remote_outbound_reply_reserve_slots = runtime->effective_policy.reply_reserve;
}

tavrin_v2_status_t tavrin_v2_runtime_validate_network_options(const tavrin_v2_network_options_t* options,
                                                              tavrin_v2_option_validation_t* validation) {
  return tavrin::v2::c_boundary([&]() -> tavrin_v2_status_t {
    const Verdict verdict = check_options(options);
    if (validation != nullptr) write_validation(validation, verdict);
    return verdict.code == TAVRIN_V2_NETWORK_VALIDATION_OK ? TAVRIN_V2_STATUS_OK : TAVRIN_V2_STATUS_INVALID_ARG;
  });
}

tavrin_v2_status_t tavrin_v2_runtime_apply_network_options(tavrin_v2_runtime_t* runtime,
                                                           const tavrin_v2_network_options_t* options) {
  return tavrin::v2::c_boundary([&]() -> tavrin_v2_status_t {
    if (runtime == nullptr || check_options(options).code != TAVRIN_V2_NETWORK_VALIDATION_OK) {
      return TAVRIN_V2_STATUS_INVALID_ARG;
    }
    MutexLock lock(&runtime->lock);
    // The binding is fixed by the first snapshot and by start.
    if (runtime->state != TAVRIN_V2_RUNTIME_CREATED || runtime->snapshot_present != 0) {
      return TAVRIN_V2_STATUS_BAD_STATE;
    }
    return tavrin_v2_runtime_network_state_apply(&runtime->network, options);
  });
}

tavrin_v2_status_t tavrin_v2_runtime_get_network_config(tavrin_v2_runtime_t* runtime,
                                                        tavrin_v2_network_config_t* out) {
  return tavrin::v2::c_boundary([&]() -> tavrin_v2_status_t {
    if (runtime == nullptr || out == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
    MutexLock lock(&runtime->lock);
    tavrin_v2_project_network_config(&runtime->network, out);
    return TAVRIN_V2_STATUS_OK;
  });
}

tavrin_v2_status_t tavrin_v2_runtime_get_config(tavrin_v2_runtime_t* runtime, tavrin_v2_runtime_config_t* out) {
  return tavrin::v2::c_boundary([&]() -> tavrin_v2_status_t {
    if (runtime == nullptr || out == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
    MutexLock lock(&runtime->lock);
    tavrin_v2_runtime_config_t view;
    tavrin_v2_runtime_fill_config_view(runtime, &view);
    tavrin_v2_project_runtime_config_view(&view, out);
    return TAVRIN_V2_STATUS_OK;
  });
}

tavrin_v2_status_t tavrin_v2_runtime_get_config_with_auth_context(tavrin_v2_runtime_t* runtime,
                                                                 const tavrin_v2_auth_context_t* context,
                                                                 tavrin_v2_runtime_config_t* out,
                                                                 tavrin_v2_auth_result_t* result) {
  if (runtime == nullptr || context == nullptr || out == nullptr || result == nullptr) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  return tavrin::v2::c_boundary([&]() -> tavrin_v2_status_t {
    int allowed = 0;
    tavrin_v2_status_t rc = tavrin_v2_runtime_auth_gate(runtime, context, TAVRIN_V2_AUTH_ACCESS_OBSERVE, result, &allowed);
    if (rc != TAVRIN_V2_STATUS_OK) return rc;
    if (!allowed) {
      tavrin_v2_runtime_auth_zero_output(out, sizeof(tavrin_v2_runtime_config_t));
      return TAVRIN_V2_STATUS_OK;
    }
    return tavrin_v2_runtime_get_config(runtime, out);
  });
}

}  // extern "C"
