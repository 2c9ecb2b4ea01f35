#include "v2/src/runtime/info.h"

#include <string.h>

#include "tavrin_runtime_v2.h"
#include "v2/src/host/abi.h"

namespace {

constexpr int32_t kAbiVersion = 1;
constexpr const char* kVersion = "2.4.0";
constexpr const char* kRevision = "5e0d7a39b14c82f6a9d03e71c5b28f4d6a1e9c07";
constexpr const char* kBuild = "2.4.0+quillmark-default.5e0d7a39b14c82f6a9d03e71c5b28f4d6a1e9c07";
// Every named feature but jemalloc.
constexpr uint32_t kFeatureFlags = 0x1FFFFBF;

constexpr size_t kInfoSize = 80;
constexpr size_t kCapabilitiesSize = 48;
constexpr size_t kEditionSize = 56;
constexpr size_t kCoreInfoSize = 192;
static_assert(sizeof(tavrin_v2_runtime_info_t) == kInfoSize);
static_assert(sizeof(tavrin_v2_runtime_capabilities_t) == kCapabilitiesSize);
static_assert(sizeof(tavrin_v2_runtime_edition_t) == kEditionSize);
static_assert(sizeof(tavrin_v2_runtime_core_info_t) == kCoreInfoSize);

struct Surface {
  const char* name;
  uint32_t required;
};
constexpr Surface kSurfaces[] = {
    {"discovery", 0x139200}, {"observe", 0x699C04}, {"event_log", 0x99800},
    {"control", 0x5F010},    {"request_driver", 0xA9},
};

const Surface* surface(uint32_t value) {
  return value >= 1 && value <= 5 ? &kSurfaces[value - 1] : nullptr;
}

#define FITS(size, type, field) TAVRIN_V2_FIELD_FITS(size, type, field)

void fill_info(tavrin_v2_runtime_info_t* info) {
  using T = tavrin_v2_runtime_info_t;
  const size_t size = tavrin::v2::abi_effective_size(info->struct_size, kInfoSize);
  if (FITS(size, T, abi_version)) info->abi_version = kAbiVersion;
  if (FITS(size, T, feature_flags)) info->feature_flags = kFeatureFlags;
  if (FITS(size, T, version)) info->version = kVersion;
  if (FITS(size, T, source_revision)) info->source_revision = kRevision;
  if (FITS(size, T, transport_provider)) info->transport_provider = tavrin_v2_runtime_transport_provider_name();
  if (FITS(size, T, allocator_backend)) info->allocator_backend = tavrin_v2_runtime_allocator_backend_name();
  if (FITS(size, T, docs_hint)) info->docs_hint = tavrin_v2_runtime_docs_hint();
  if (FITS(size, T, transport_profile)) info->transport_profile = tavrin_v2_runtime_transport_profile_name();
  if (FITS(size, T, transport_profile_version)) {
    info->transport_profile_version = tavrin_v2_runtime_transport_profile_version();
  }
  if (FITS(size, T, reserved_one)) info->reserved_one = 1;
  if (FITS(size, T, build)) info->build = kBuild;
  info->struct_size = kInfoSize;
}

void fill_capabilities(tavrin_v2_runtime_capabilities_t* caps) {
  using T = tavrin_v2_runtime_capabilities_t;
  const size_t size = tavrin::v2::abi_effective_size(caps->struct_size, kCapabilitiesSize);
  if (FITS(size, T, capabilities_version)) caps->capabilities_version = 1;
  if (FITS(size, T, reserved)) caps->reserved = 0;
  if (FITS(size, T, connection_features)) caps->connection_features = 1;
  if (FITS(size, T, reserved_features)) caps->reserved_features = 1;
  if (FITS(size, T, security_features)) caps->security_features = 1;
  if (FITS(size, T, reserved_one)) caps->reserved_one = 1;
  if (FITS(size, T, reserved2)) caps->reserved2 = 0;
  caps->struct_size = kCapabilitiesSize;
}

void fill_edition(tavrin_v2_runtime_edition_t* edition) {
  edition->struct_size = kEditionSize;
  edition->edition_version = 1;
  edition->edition = "quillmark";
  edition->edition_profile = "quillmark-default";
  edition->release_channel = "stable";
  edition->edition_option = "none";
  edition->edition_note = "";
}

}  // namespace

extern "C" {

uint32_t tavrin_v2_runtime_feature_flags(void) { return kFeatureFlags; }
const char* tavrin_v2_runtime_version(void) { return kVersion; }
const char* tavrin_v2_runtime_git_commit(void) { return kRevision; }
const char* tavrin_v2_runtime_transport_provider_name(void) { return "tcp"; }
const char* tavrin_v2_runtime_allocator_backend_name(void) { return "libc"; }
const char* tavrin_v2_runtime_docs_hint(void) { return "docs/runtime/runtime-connector-contract.md"; }
const char* tavrin_v2_runtime_transport_profile_name(void) { return "tcp-frame"; }
uint32_t tavrin_v2_runtime_transport_profile_version(void) { return 1; }

int tavrin_v2_runtime_lifecycle_log_enabled(const char* value) {
  return value != nullptr && strcmp(value, "1") == 0 ? 1 : 0;
}

int32_t tavrin_v2_runtime_get_abi_version(void) { return kAbiVersion; }

tavrin_v2_status_t tavrin_v2_runtime_get_info(tavrin_v2_runtime_info_t* info) {
  if (info == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  fill_info(info);
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_runtime_get_capabilities(tavrin_v2_runtime_capabilities_t* caps) {
  if (caps == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  fill_capabilities(caps);
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_runtime_get_core_info(tavrin_v2_runtime_core_info_t* core) {
  using T = tavrin_v2_runtime_core_info_t;
  if (core == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  const size_t size = tavrin::v2::abi_effective_size(core->struct_size, kCoreInfoSize);
  // A nested record is written only when the caller's struct holds all of it.
  if (FITS(size, T, info)) {
    core->info.struct_size = kInfoSize;
    fill_info(&core->info);
  }
  if (FITS(size, T, edition)) fill_edition(&core->edition);
  if (FITS(size, T, capabilities)) {
    core->capabilities.struct_size = kCapabilitiesSize;
    fill_capabilities(&core->capabilities);
  }
  core->struct_size = kCoreInfoSize;
  return TAVRIN_V2_STATUS_OK;
}

const char* tavrin_v2_runtime_surface_profile_name(uint32_t value) {
  const Surface* s = surface(value);
  return s != nullptr ? s->name : "unknown";
}

uint32_t tavrin_v2_runtime_surface_required_features(uint32_t value) {
  const Surface* s = surface(value);
  return s != nullptr ? s->required : 0;
}

int32_t tavrin_v2_runtime_surface_check_features(uint32_t available, uint32_t value, uint32_t* missing) {
  const Surface* s = surface(value);
  if (s == nullptr) {
    if (missing != nullptr) *missing = 0;
    return 0;
  }
  const uint32_t absent = s->required & ~available;
  if (missing != nullptr) *missing = absent;
  return absent == 0 ? 1 : 0;
}

}  // extern "C"
