// The file lane object: its settings, locks, queue, slots, records and
// threads. Every list and counter here is guarded by `mu`; engine threads
// hold it only to look at or change them, never across I/O.
//
// Lock order: `prepare_mu` before `mu`. Nothing else is taken under `mu`.
#ifndef TAVRIN_V2_SRC_FILE_LANE_H
#define TAVRIN_V2_SRC_FILE_LANE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin_runtime_v2.h"
#include "v2/src/lane/poller.h"
#include "v2/src/port/port.h"
#include "v2/src/port/thread.h"
#include "v2/src/tcp/security.h"

namespace tavrin::v2::file_lane {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr uint64_t kDefaultMaxTransfers = 8;
inline constexpr uint64_t kMaxTransfersLimit = 64;
inline constexpr uint64_t kDefaultMaxFileSize = 4294967296ull;
inline constexpr uint32_t kDefaultLaneIoTimeoutMs = 30000;
inline constexpr uint64_t kDefaultCheckpointInterval = 4194304;
inline constexpr uint64_t kDefaultProgressBytes = 1048576;
inline constexpr uint32_t kDefaultProgressMs = 250;
inline constexpr uint32_t kMaxLaneThreads = 4;
inline constexpr size_t kMaxTokenLength = 128;
inline constexpr size_t kMaxPathLength = 4096;
inline constexpr size_t kMaxHostLength = 255;
// Failure texts of storage and the security layer.
inline constexpr size_t kTextSize = 160;

enum LaneState : int32_t { kLaneCreated = 0, kLaneStarted = 1, kLaneStopped = 2 };

struct FileCloser {
  void operator()(FILE* f) const noexcept {
    if (f != nullptr) fclose(f);
  }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

struct TransferRecord {
  std::string transfer_id;
  uint32_t direction = 0;
  uint32_t state = 0;  // 0 only while being created
  uint32_t result = 0;
  uint64_t size = 0;
  uint64_t transferred = 0;
  uint64_t committed = 0;
  std::string message;  // at most 159 bytes
  uint64_t ordinal = 0;
  uint64_t sequence = 0;
  uint64_t created_ns = 0;
  uint64_t started_ns = 0;
  uint64_t updated_ns = 0;
  uint64_t finished_ns = 0;
  CancelFlag cancel;  // shared with the send job or receive slot
};

// An outcome the receiver has settled on but not yet put on the record:
// its sender hears it first. Whoever next takes the slot up under the lane
// mutex puts it on the record before anything else.
struct PendingOutcome {
  uint64_t ticket = 0;  // 0: none
  uint32_t state = 0;
  uint32_t result = 0;
  uint64_t transferred = 0;
  uint64_t committed = 0;
  std::string message;
};

struct ReceiveSlot {
  std::string transfer_id;
  std::string token;
  std::string destination_path;
  std::string staging_path;
  std::string checkpoint_path;
  uint64_t size = 0;
  uint8_t sha256[32] = {};
  uint64_t committed = 0;
  bool active = false;     // the receiver engine is receiving it
  bool preparing = false;  // a preparation is redoing its storage
  PendingOutcome pending;
  CancelFlag cancel;
};

struct SendJob {
  std::string transfer_id;
  std::string token;
  std::string host;
  uint16_t port = 0;
  std::string source_path;
  uint64_t size = 0;
  uint8_t sha256[32] = {};
  uint32_t timeout_ms = 0;  // 0: the lane's
  CancelFlag cancel;
  FileHandle source;  // opened at submission
};

struct Counters {
  uint64_t sends_submitted = 0;
  uint64_t receives_prepared = 0;
  uint64_t sends_completed = 0;
  uint64_t receives_completed = 0;
  uint64_t sends_failed = 0;
  uint64_t receives_failed = 0;
  uint64_t cancellations = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
};

// Effective settings, decided once at create.
struct LaneSettings {
  uint32_t flags = 0;
  std::string bind_host;
  uint16_t port = 0;
  uint64_t max_transfers = kDefaultMaxTransfers;
  uint64_t max_file_size = kDefaultMaxFileSize;
  uint32_t io_timeout_ms = kDefaultLaneIoTimeoutMs;
  uint64_t checkpoint_interval_bytes = kDefaultCheckpointInterval;
  uint64_t progress_interval_bytes = kDefaultProgressBytes;
  uint32_t progress_interval_ms = kDefaultProgressMs;
  uint32_t sender_threads = 1;
  uint32_t receiver_threads = 1;

  bool sender() const { return (flags & TAVRIN_V2_FILE_LANE_FLAG_SENDER) != 0; }
  bool receiver() const { return (flags & TAVRIN_V2_FILE_LANE_FLAG_RECEIVER) != 0; }
};

// Monotonic nanoseconds, the clock of every record time.
uint64_t now_ns() noexcept;

// 1 to 64 characters, each an ASCII letter or digit, '.', '_' or '-'.
bool valid_transfer_id(const char* id) noexcept;
// A non-NULL text of 1 to `max` characters.
bool text_within(const char* text, size_t max) noexcept;

}  // namespace tavrin::v2::file_lane

struct tavrin_v2_file_lane_t {
  tavrin::v2::file_lane::LaneSettings settings;
  tavrin::v2::internal::PublicTcpSecurityConfig security;
  int32_t security_mode = 0;
  tavrin::v2::internal::PublicTcpSecurityManager security_manager;

  tavrin::v2::port::Mutex mu;
  tavrin::v2::port::Mutex prepare_mu;
  tavrin::v2::port::CondVar work_cv{&mu};    // sender threads wait for jobs
  tavrin::v2::port::CondVar change_cv{&mu};  // host waits for record changes
  std::atomic<bool> stop{false};

  int32_t state = tavrin::v2::file_lane::kLaneCreated;
  int listener = -1;
  uint16_t bound_port = 0;
  std::vector<tavrin_v2_thread_t> sender_threads;
  std::vector<tavrin_v2_thread_t> receiver_threads;
  // Reads offers for the receiver threads; made at start, gone after stop.
  std::unique_ptr<tavrin::v2::lane::ConnectionPoller> poller;

  std::deque<tavrin::v2::file_lane::SendJob> send_queue;
  std::vector<tavrin::v2::file_lane::ReceiveSlot> slots;  // insertion order
  std::vector<tavrin::v2::file_lane::TransferRecord> records;
  uint64_t next_ordinal = 1;
  uint64_t next_sequence = 1;
  tavrin::v2::file_lane::Counters counters;
};

#endif
