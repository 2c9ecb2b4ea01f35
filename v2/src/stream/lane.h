// The stream lane object and the records it keeps. One mutex guards
// everything here but the atomics; workers take it only for record updates
// and lookups, never across socket I/O or a host callback.
#ifndef TAVRIN_V2_SRC_STREAM_LANE_H
#define TAVRIN_V2_SRC_STREAM_LANE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "tavrin_runtime_v2.h"
#include "v2/src/lane/poller.h"
#include "v2/src/port/thread.h"
#include "v2/src/stream/pressure.h"
#include "v2/src/tcp/security.h"

namespace tavrin::v2::stream_lane {

using Probe = std::shared_ptr<internal::PressureProbe>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr uint32_t kLaneCreated = 0;
inline constexpr uint32_t kLaneStarted = 1;
inline constexpr uint32_t kLaneStopped = 2;

// Overwrites a string's bytes before it is released (tokens).
void wipe(std::string* text);

// A token: copied like a string, wiped when it goes.
class Secret {
 public:
  Secret() = default;
  explicit Secret(const char* text) : value_(text) {}
  Secret(const Secret& other) : value_(other.value_) {}
  Secret& operator=(const Secret& other) {
    if (this != &other) {
      wipe(&value_);
      value_ = other.value_;
    }
    return *this;
  }
  ~Secret() { wipe(&value_); }
  const std::string& str() const { return value_; }

 private:
  std::string value_;
};

struct SessionRecord {
  std::string session_id;
  uint32_t direction = 0;
  uint32_t state = 0;
  uint32_t code = 0;
  uint64_t format_id = 0;
  uint64_t frames = 0;
  uint64_t bytes = 0;
  uint64_t units = 0;
  uint64_t last_sequence = 0;
  uint32_t max_frame = 0;
  uint32_t credit = 0;
  std::string message;
  uint64_t record_id = 0;
  uint64_t event_sequence = 0;
  uint64_t created_at = 0;
  uint64_t started_at = 0;
  uint64_t updated_at = 0;
  uint64_t finished_at = 0;
  Probe probe;
  uint32_t pressure_level = 0;
  uint32_t pressure_reasons = 0;
  uint64_t pressure_sequence = 0;
  uint64_t pressure_transitions = 0;
  uint64_t pressure_changed_at = 0;
  CancelFlag cancel;
};

struct PublisherSlot {
  std::string session_id;
  Secret token;
  uint64_t format_id = 0;
  uint32_t max_frame = 0;
  tavrin_v2_stream_source_fn source = nullptr;
  void* source_context = nullptr;
  bool serving = false;
  Probe probe;
  CancelFlag cancel;
};

struct SubscriberJob {
  std::string session_id;
  Secret token;
  std::string host;
  uint16_t port = 0;
  uint64_t format_id = 0;
  uint32_t max_frame = 0;
  uint32_t window = 0;
  uint32_t timeout_ms = 0;
  tavrin_v2_stream_consumer_fn consumer = nullptr;
  void* consumer_context = nullptr;
  Probe probe;
  CancelFlag cancel;
};

// One write of a record's state and progress.
struct RecordWrite {
  uint32_t state = 0;
  uint32_t code = 0;
  uint64_t frames = 0;
  uint64_t bytes = 0;
  uint64_t units = 0;
  uint64_t last_sequence = 0;
  uint32_t max_frame = 0;
  uint32_t credit = 0;
  const char* message = "";
};

// A write that keeps the record's progress as it stands.
inline RecordWrite progress_of(const SessionRecord& record) {
  RecordWrite w;
  w.state = record.state;
  w.code = record.code;
  w.frames = record.frames;
  w.bytes = record.bytes;
  w.units = record.units;
  w.last_sequence = record.last_sequence;
  w.max_frame = record.max_frame;
  w.credit = record.credit;
  return w;
}

// The lane's twelve counters, in the order the statistics report them.
struct LaneCounters {
  uint64_t subscriptions_queued = 0;
  uint64_t publications_prepared = 0;
  uint64_t publish_completed = 0;
  uint64_t subscribe_completed = 0;
  uint64_t publish_failed = 0;
  uint64_t subscribe_failed = 0;
  uint64_t sessions_canceled = 0;
  uint64_t frames_published = 0;
  uint64_t bytes_published = 0;
  uint64_t frames_received = 0;
  uint64_t bytes_received = 0;
  uint64_t units_published = 0;
};

inline bool is_terminal(uint32_t state) { return state >= TAVRIN_V2_STREAM_STATE_COMPLETED; }
inline bool is_active(uint32_t state) {
  return state == TAVRIN_V2_STREAM_STATE_STREAMING || state == TAVRIN_V2_STREAM_STATE_CANCELING;
}

// 1 to 64 characters from 0-9, A-Z, a-z, '-', '.', '_'.
bool valid_session_id(const char* id);

}  // namespace tavrin::v2::stream_lane

struct tavrin_v2_stream_lane_t {
  // Effective configuration.
  uint32_t flags = 0;
  std::string bind_host;
  uint16_t port = 0;
  uint64_t max_sessions = 0;
  uint32_t max_frame = 0;
  uint32_t max_window = 0;
  uint32_t io_timeout_ms = 0;
  uint32_t source_retry_wait_ms = 0;
  uint32_t progress_frames = 0;
  uint32_t progress_interval_ms = 0;
  uint32_t publisher_threads = 0;
  uint32_t subscriber_threads = 0;
  tavrin::v2::internal::PressureThresholds pressure;
  tavrin::v2::internal::PublicTcpSecurityConfig security;
  int32_t security_mode = 0;
  tavrin::v2::internal::PublicTcpSecurityManager security_manager;

  std::mutex mutex;
  std::condition_variable jobs;     // subscriber threads wait for queued subscriptions
  std::condition_variable changes;  // every record change; waiters and the source retry
  std::atomic<bool> stop{false};
  uint32_t state = tavrin::v2::stream_lane::kLaneCreated;
  // A start or stop is between its two locked steps; others wait for it.
  bool transition = false;
  int listen_fd = -1;
  uint16_t bound_port = 0;
  std::vector<tavrin_v2_thread_t> publisher_workers;
  // Reads Opens for the publisher threads; made at start, gone after stop.
  std::unique_ptr<tavrin::v2::lane::ConnectionPoller> poller;
  std::vector<tavrin_v2_thread_t> subscriber_workers;
  std::deque<tavrin::v2::stream_lane::SubscriberJob> queue;
  std::vector<tavrin::v2::stream_lane::PublisherSlot> slots;
  std::vector<tavrin::v2::stream_lane::SessionRecord> records;
  uint64_t next_record_id = 1;
  uint64_t next_event_sequence = 1;
  uint64_t next_pressure_sequence = 1;
  tavrin::v2::stream_lane::LaneCounters counters;

  bool publishes() const { return (flags & TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER) != 0; }
  bool subscribes() const { return (flags & TAVRIN_V2_STREAM_LANE_FLAG_SUBSCRIBER) != 0; }
  bool stopping() const { return stop.load(std::memory_order_acquire); }
};

namespace tavrin::v2::stream_lane {

using Lane = tavrin_v2_stream_lane_t;

// Record table (sessions.cc). The lane mutex is held unless said otherwise.
SessionRecord* find_record(Lane* lane, const std::string& id, uint32_t direction);
// Prunes terminal records (oldest first) while the table is full.
void prune_records(Lane* lane);
// The record for (id, direction): the existing one, or a new one when the
// table has room; null when it is full of live records.
SessionRecord* upsert_record(Lane* lane, const std::string& id, uint32_t direction, uint64_t format_id);
void mark_record(Lane* lane, SessionRecord* record, const RecordWrite& write);
// Takes the mutex, marks the record if it still exists, notifies.
void update_record(Lane* lane, const std::string& id, uint32_t direction, const RecordWrite& write);
void reset_pressure(Lane* lane, SessionRecord* record, const Probe& probe);
// Wakes waiters of the changes condition variable; called without the lane
// mutex. A change made outside the mutex (a probe's atomics) passes through
// it first: a waiter that looked before the change is waiting by then.
inline void notify_changes(Lane* lane) {
  { std::lock_guard<std::mutex> lock(lane->mutex); }
  lane->changes.notify_all();
}

// The worker thread bodies (publisher.cc, subscriber.cc).
int publisher_main(void* lane);
// The poller that reads Opens at the lane's listener for the publisher threads.
std::unique_ptr<lane::ConnectionPoller> make_publisher_poller(Lane* lane);
int subscriber_main(void* lane);

// Runs the body of a C entry point: no exception leaves the library.
template <typename Body>
tavrin_v2_status_t guarded(Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return TAVRIN_V2_STATUS_NOMEM;
  } catch (...) {
    return TAVRIN_V2_STATUS_IO;
  }
}

// True on a worker thread of `lane` (where stop and destroy must not run).
bool on_worker_of(const Lane* lane);
// Marks the calling thread as a worker of `lane` for its lifetime.
void enter_worker(const Lane* lane);

}  // namespace tavrin::v2::stream_lane

#endif
