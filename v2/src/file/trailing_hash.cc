#include "v2/src/file/trailing_hash.h"

#include <string.h>

#include "v2/src/file/socket_io.h"
#include "v2/src/port/file.h"

namespace tavrin::v2::file_lane {

TrailingHash::~TrailingHash() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    abandoned_ = true;
  }
  changed_.notify_one();
  thread_.join();
  fclose(file_);
}

bool TrailingHash::start(const std::string& path, const std::atomic<bool>* stop,
                         const std::atomic<bool>* cancel) noexcept {
  stop_ = stop;
  cancel_ = cancel;
  file_ = port::open_file(path.c_str(), port::FileOpenMode::kRead);
  if (file_ == nullptr) return false;
  // Unbuffered: a read never runs ahead into bytes not yet written, so the
  // stream never meets an end of file that later grows.
  setvbuf(file_, nullptr, _IONBF, 0);
  try {
    thread_ = std::thread([this] { run(); });
    return true;
  } catch (...) {
    fclose(file_);
    file_ = nullptr;
    return false;
  }
}

void TrailingHash::advance(uint64_t bytes) noexcept {
  {
    std::lock_guard<std::mutex> lock(mu_);
    available_ = bytes;
  }
  changed_.notify_one();
}

tavrin_v2_status_t TrailingHash::finish(uint8_t* digest32, uint64_t* size) noexcept {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  changed_.notify_one();
  thread_.join();
  fclose(file_);
  file_ = nullptr;
  if (status_ != TAVRIN_V2_STATUS_OK) return status_;
  memcpy(digest32, digest_, kSha256DigestSize);
  *size = size_;
  return TAVRIN_V2_STATUS_OK;
}

void TrailingHash::run() noexcept { status_ = hash(); }

tavrin_v2_status_t TrailingHash::hash() noexcept {
  uint8_t buffer[kHashChunkSize];
  tavrin_v2_sha256_ctx_t ctx;
  tavrin_v2_sha256_init(&ctx);
  uint64_t hashed = 0;
  bool ended = false;
  // Behind the writer: only whole written ranges.
  while (!ended) {
    uint64_t available = 0;
    {
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait(lock, [&] { return abandoned_ || ended_ || available_ > hashed; });
      if (abandoned_) return TAVRIN_V2_STATUS_CLOSED;
      ended = ended_;
      available = available_;
    }
    while (hashed < available) {
      if (any_flag_set(stop_, cancel_)) return TAVRIN_V2_STATUS_CLOSED;
      const uint64_t left = available - hashed;
      const size_t n = left < sizeof(buffer) ? static_cast<size_t>(left) : sizeof(buffer);
      // The file holds these bytes: a short read means it was cut under us.
      if (fread(buffer, 1, n, file_) != n) return TAVRIN_V2_STATUS_IO;
      tavrin_v2_sha256_update(&ctx, buffer, n);
      hashed += n;
    }
  }
  // The writer is done: on to the end of the file, as hash_open_file reads.
  for (;;) {
    if (any_flag_set(stop_, cancel_)) return TAVRIN_V2_STATUS_CLOSED;
    const size_t got = fread(buffer, 1, sizeof(buffer), file_);
    if (got == 0) break;
    if (hashed > UINT64_MAX - got) return TAVRIN_V2_STATUS_IO;
    hashed += got;
    tavrin_v2_sha256_update(&ctx, buffer, got);
    if (got < sizeof(buffer)) break;
  }
  if (ferror(file_)) return TAVRIN_V2_STATUS_IO;
  tavrin_v2_sha256_final(&ctx, digest_);
  size_ = hashed;
  return TAVRIN_V2_STATUS_OK;
}

}  // namespace tavrin::v2::file_lane
