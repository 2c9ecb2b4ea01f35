// One staging checkpoint at a time on a helper thread, so that the body
// keeps arriving while the disk forces of the checkpoint run. The receiver
// applies the outcome (committed offset, slot, held progress reports) in
// the same order as if the checkpoint had run in place.
#ifndef TAVRIN_V2_SRC_FILE_BACKGROUND_CHECKPOINT_H
#define TAVRIN_V2_SRC_FILE_BACKGROUND_CHECKPOINT_H

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <thread>

#include "tavrin_runtime_v2.h"
#include "v2/src/file/lane.h"
#include "v2/src/file/storage.h"

namespace tavrin::v2::file_lane {

class BackgroundCheckpoint {
 public:
  BackgroundCheckpoint() = default;
  BackgroundCheckpoint(const BackgroundCheckpoint&) = delete;
  BackgroundCheckpoint& operator=(const BackgroundCheckpoint&) = delete;
  ~BackgroundCheckpoint() { (void)wait(); }

  // Starts `checkpoint_receive_storage(staging, spec, offset)`; runs it in
  // place when no thread can be started. Nothing may be pending. `staging`
  // and `spec` must stay valid until wait returns.
  void start(FILE* staging, const ReceiveStorageSpec* spec, uint64_t offset) noexcept;

  bool pending() const { return pending_; }
  // True when the pending checkpoint has finished (wait will not block).
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  // Waits for the pending checkpoint and clears it; its status (0 when
  // nothing was pending).
  tavrin_v2_status_t wait() noexcept;

  uint64_t offset() const { return offset_; }
  const char* text() const { return text_; }

 private:
  void run() noexcept;

  std::thread thread_;
  std::atomic<bool> finished_{false};
  bool pending_ = false;
  FILE* staging_ = nullptr;
  const ReceiveStorageSpec* spec_ = nullptr;
  uint64_t offset_ = 0;
  tavrin_v2_status_t status_ = TAVRIN_V2_STATUS_OK;
  char text_[kTextSize] = {};
};

}  // namespace tavrin::v2::file_lane

#endif
