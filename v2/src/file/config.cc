// Lane configuration: validation, effective values, the security
// projection, and create.
#include <string.h>

#include <memory>
#include <new>

#include "v2/src/file/lane.h"

namespace fl = tavrin::v2::file_lane;
using tavrin::v2::internal::PublicTcpSecurityConfig;

namespace {

constexpr size_t kConfigMinSize = 88;       // through receiver_threads
constexpr size_t kConfigSecuritySize = 96;  // security readable
constexpr size_t kSecurityMinSize = 56;
constexpr uint32_t kMaxSecurityMode = 2;
constexpr size_t kMaxServerName = 255;
constexpr size_t kMaxBindHost = 255;
constexpr uint64_t kMaxFileSizeLimit = 1ull << 63;
constexpr size_t kApplyTextSize = 160;

// NULL counts as empty.
size_t text_length(const char* text) { return text == nullptr ? 0 : strlen(text); }

bool present(const char* text, size_t max) {
  const size_t n = text_length(text);
  return n > 0 && n <= max;
}

bool optional_within(const char* text, size_t max) { return text_length(text) <= max; }

// Validates the TLS texts of modes 1 and 2 in the documented order.
bool tls_texts_valid(const tavrin_v2_lane_security_config_t& s, bool sender, bool receiver) {
  const bool ca_required = s.mode == 2 || sender;
  if (ca_required ? !present(s.ca_path, fl::kMaxPathLength) : !optional_within(s.ca_path, fl::kMaxPathLength)) {
    return false;
  }
  if (!optional_within(s.server_name, kMaxServerName)) return false;
  const bool cert_required = receiver || (s.mode == 2 && sender);
  if (cert_required ? !present(s.certificate_path, fl::kMaxPathLength)
                    : !optional_within(s.certificate_path, fl::kMaxPathLength)) {
    return false;
  }
  const bool key_required = cert_required;
  return key_required ? present(s.private_key_path, fl::kMaxPathLength)
                      : optional_within(s.private_key_path, fl::kMaxPathLength);
}

}  // namespace

namespace tavrin::v2::file_lane {

bool text_within(const char* text, size_t max) noexcept { return present(text, max); }

bool valid_transfer_id(const char* id) noexcept {
  if (id == nullptr) return false;
  size_t n = 0;
  for (; id[n] != '\0'; ++n) {
    if (n >= 64) return false;
    const char c = id[n];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return n > 0;
}

// The lane's security sub-record as the shared security layer's
// configuration. -1 invalid, -2 out of memory.
tavrin_v2_status_t project_security_config(const tavrin_v2_file_lane_config_t& config,
                                           PublicTcpSecurityConfig* out) noexcept {
  *out = PublicTcpSecurityConfig{};
  out->client_enabled = (config.flags & TAVRIN_V2_FILE_LANE_FLAG_SENDER) != 0;
  out->server_enabled = (config.flags & TAVRIN_V2_FILE_LANE_FLAG_RECEIVER) != 0;
  if (config.struct_size < kConfigSecuritySize || config.security == nullptr) return TAVRIN_V2_STATUS_OK;
  const tavrin_v2_lane_security_config_t& s = *config.security;
  if (s.struct_size < kSecurityMinSize || s.reserved != 0) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (s.mode > kMaxSecurityMode) return TAVRIN_V2_STATUS_INVALID_ARG;
  out->mode = s.mode;
  out->credential_generation = s.credential_generation;
  if (s.mode == 0) return TAVRIN_V2_STATUS_OK;
  if (!tls_texts_valid(s, out->client_enabled, out->server_enabled)) return TAVRIN_V2_STATUS_INVALID_ARG;
  try {
    out->trust_anchors = s.ca_path != nullptr ? s.ca_path : "";
    out->server_name = s.server_name != nullptr ? s.server_name : "";
    out->certificate = s.certificate_path != nullptr ? s.certificate_path : "";
    out->private_key = s.private_key_path != nullptr ? s.private_key_path : "";
  } catch (...) {
    return TAVRIN_V2_STATUS_NOMEM;
  }
  return TAVRIN_V2_STATUS_OK;
}

}  // namespace tavrin::v2::file_lane

namespace {

bool config_valid(const tavrin_v2_file_lane_config_t* c) {
  if (c == nullptr || c->struct_size < kConfigMinSize) return false;
  if (c->flags < 1 || c->flags > 3) return false;
  if (c->max_file_size >= kMaxFileSizeLimit) return false;
  if (c->sender_threads > fl::kMaxLaneThreads || c->receiver_threads > fl::kMaxLaneThreads) return false;
  return text_length(c->bind_host) <= kMaxBindHost;
}

template <typename T>
T or_default(T value, T fallback) {
  return value == 0 ? fallback : value;
}

void apply_settings(const tavrin_v2_file_lane_config_t& c, fl::LaneSettings* s) {
  s->flags = c.flags;
  s->bind_host = c.bind_host != nullptr ? c.bind_host : "";
  s->port = c.port;
  s->max_transfers = or_default<uint64_t>(c.max_transfers, fl::kDefaultMaxTransfers);
  if (s->max_transfers > fl::kMaxTransfersLimit) s->max_transfers = fl::kMaxTransfersLimit;
  s->max_file_size = or_default<uint64_t>(c.max_file_size, fl::kDefaultMaxFileSize);
  s->io_timeout_ms = or_default<uint32_t>(c.io_timeout_ms, fl::kDefaultLaneIoTimeoutMs);
  s->checkpoint_interval_bytes = or_default<uint64_t>(c.checkpoint_interval_bytes, fl::kDefaultCheckpointInterval);
  s->progress_interval_bytes = or_default<uint64_t>(c.progress_interval_bytes, fl::kDefaultProgressBytes);
  s->progress_interval_ms = or_default<uint32_t>(c.progress_interval_ms, fl::kDefaultProgressMs);
  s->sender_threads = or_default<uint32_t>(c.sender_threads, 1);
  s->receiver_threads = or_default<uint32_t>(c.receiver_threads, 1);
}

}  // namespace

extern "C" {

tavrin_v2_status_t tavrin_v2_file_lane_create_ex(const tavrin_v2_file_lane_config_t* config,
                                                 tavrin_v2_file_lane_t** out) {
  if (out == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  *out = nullptr;
  if (!config_valid(config)) return TAVRIN_V2_STATUS_INVALID_ARG;
  PublicTcpSecurityConfig security;
  tavrin_v2_status_t status = fl::project_security_config(*config, &security);
  if (status != TAVRIN_V2_STATUS_OK) return status;
  std::unique_ptr<tavrin_v2_file_lane_t> lane;
  try {
    lane.reset(new tavrin_v2_file_lane_t);
    apply_settings(*config, &lane->settings);
    lane->security = std::move(security);
    lane->security_mode = static_cast<int32_t>(lane->security.mode);
    char text[kApplyTextSize] = {};
    status = lane->security_manager.apply(lane->security, text, sizeof(text), nullptr);
  } catch (const std::bad_alloc&) {
    return TAVRIN_V2_STATUS_NOMEM;
  } catch (...) {
    return TAVRIN_V2_STATUS_IO;
  }
  if (status != TAVRIN_V2_STATUS_OK) return status;
  *out = lane.release();
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_file_lane_t* tavrin_v2_file_lane_create(const tavrin_v2_file_lane_config_t* config) {
  tavrin_v2_file_lane_t* lane = nullptr;
  return tavrin_v2_file_lane_create_ex(config, &lane) == TAVRIN_V2_STATUS_OK ? lane : nullptr;
}

}  // extern "C"
