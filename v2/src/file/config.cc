// Lane configuration: validation, effective values, the security
// projection, and create.
#include <string.h>

#include <memory>
#include <new>

#include "v2/src/file/lane.h"
#include "v2/src/lane/ids.h"
#include "v2/src/lane/security.h"

namespace fl = tavrin::v2::file_lane;
using tavrin::v2::internal::PublicTcpSecurityConfig;

namespace {

constexpr size_t kConfigMinSize = 88;       // through receiver_threads
constexpr size_t kConfigSecuritySize = 96;  // security readable
constexpr size_t kMaxBindHost = 255;
constexpr uint64_t kMaxFileSizeLimit = 1ull << 63;
constexpr size_t kApplyTextSize = 160;

// NULL counts as empty.
size_t text_length(const char* text) { return text == nullptr ? 0 : strlen(text); }

bool present(const char* text, size_t max) {
  const size_t n = text_length(text);
  return n > 0 && n <= max;
}

}  // namespace

namespace tavrin::v2::file_lane {

bool text_within(const char* text, size_t max) noexcept { return present(text, max); }

bool valid_transfer_id(const char* id) noexcept { return lane::valid_id(id); }

// The lane's security sub-record as the shared security layer's
// configuration. -1 invalid, -2 out of memory.
tavrin_v2_status_t project_security_config(const tavrin_v2_file_lane_config_t& config,
                                           PublicTcpSecurityConfig* out) noexcept {
  const tavrin_v2_lane_security_config_t* security =
      config.struct_size >= kConfigSecuritySize ? config.security : nullptr;
  return lane::validate_security(security, (config.flags & TAVRIN_V2_FILE_LANE_FLAG_SENDER) != 0,
                                 (config.flags & TAVRIN_V2_FILE_LANE_FLAG_RECEIVER) != 0, out);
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
