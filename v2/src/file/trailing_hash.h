// Hashes the staging file on a helper thread while the body still arrives,
// reading only bytes the receiver has already handed to the system, so the
// verification after the body has only the last bytes left to read. The
// result is that of hashing the file by its path once the body is written.
#ifndef TAVRIN_V2_SRC_FILE_TRAILING_HASH_H
#define TAVRIN_V2_SRC_FILE_TRAILING_HASH_H

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tavrin_runtime_v2.h"
#include "v2/src/file/sha256.h"

namespace tavrin::v2::file_lane {

class TrailingHash {
 public:
  TrailingHash() = default;
  TrailingHash(const TrailingHash&) = delete;
  TrailingHash& operator=(const TrailingHash&) = delete;
  ~TrailingHash();

  // Opens `path` for reading and starts the thread; false when either
  // fails, and the caller then hashes the file by its path afterwards.
  bool start(const std::string& path, const std::atomic<bool>* stop, const std::atomic<bool>* cancel) noexcept;
  bool started() const { return thread_.joinable(); }
  // The first `bytes` of the file are written and flushed.
  void advance(uint64_t bytes) noexcept;
  // No more writes: hashes to the end of the file as hash_open_file does
  // and returns its status, digest and size.
  tavrin_v2_status_t finish(uint8_t* digest32, uint64_t* size) noexcept;

 private:
  void run() noexcept;
  tavrin_v2_status_t hash() noexcept;

  std::mutex mu_;
  std::condition_variable changed_;
  uint64_t available_ = 0;  // guarded by mu_
  bool ended_ = false;      // guarded by mu_
  bool abandoned_ = false;  // guarded by mu_
  FILE* file_ = nullptr;
  const std::atomic<bool>* stop_ = nullptr;
  const std::atomic<bool>* cancel_ = nullptr;
  tavrin_v2_status_t status_ = TAVRIN_V2_STATUS_IO;
  uint8_t digest_[kSha256DigestSize] = {};
  uint64_t size_ = 0;
  std::thread thread_;
};

}  // namespace tavrin::v2::file_lane

#endif
