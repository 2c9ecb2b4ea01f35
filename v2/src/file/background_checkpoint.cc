#include "v2/src/file/background_checkpoint.h"

namespace tavrin::v2::file_lane {

void BackgroundCheckpoint::start(FILE* staging, const ReceiveStorageSpec* spec, uint64_t offset) noexcept {
  staging_ = staging;
  spec_ = spec;
  offset_ = offset;
  text_[0] = '\0';
  finished_.store(false, std::memory_order_relaxed);
  pending_ = true;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    run();
  }
}

void BackgroundCheckpoint::run() noexcept {
  status_ = checkpoint_receive_storage(staging_, *spec_, offset_, text_, sizeof(text_));
  finished_.store(true, std::memory_order_release);
}

tavrin_v2_status_t BackgroundCheckpoint::wait() noexcept {
  if (!pending_) return TAVRIN_V2_STATUS_OK;
  if (thread_.joinable()) thread_.join();
  pending_ = false;
  return status_;
}

}  // namespace tavrin::v2::file_lane
