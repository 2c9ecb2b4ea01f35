// Pressure probe of a stream session: counters that the session's worker
// updates without a lock while it waits for credit, sends, receives or runs
// the consumer callback, read by host threads through a sequence-guarded
// copy; and the evaluation of such a copy into a level and reason bits
// against the lane's thresholds.
//
// Times are monotonic nanoseconds. A stored stamp of 0 means "none", so a
// clock reading of 0 is stored as 1.
#ifndef TAVRIN_V2_SRC_STREAM_PRESSURE_H
#define TAVRIN_V2_SRC_STREAM_PRESSURE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "tavrin_runtime_v2.h"

namespace tavrin::v2::internal {

inline constexpr uint32_t kPressureDefaultWarnMs = 100;
inline constexpr uint32_t kPressureDefaultCriticalMs = 1000;
inline constexpr uint32_t kPressureDefaultHoldMs = 500;
inline constexpr uint32_t kPressureDefaultRateWindowMs = 100;
inline constexpr uint32_t kPressureMaxSettingMs = 60000;

// Monotonic nanoseconds now; 0 when the clock cannot be read.
uint64_t pressure_now_ns();

// The stamp stored for a reading: the reading itself, 1 for 0.
inline uint64_t pressure_stamp(uint64_t now) { return now == 0 ? 1 : now; }

struct PressureObservation {
  uint32_t direction = 0;  // 1 publish, 2 subscribe
  uint32_t credit = 0;
  uint32_t window = 0;
  uint64_t credit_wait_started = 0;
  uint64_t operation_started = 0;
  uint32_t operation_reason = 0;
  uint64_t last_pressure_ended = 0;
  uint32_t last_pressure_reason = 0;
  uint64_t last_delivery = 0;
  uint64_t delivery_rate = 0;
  uint64_t last_operation_duration = 0;
  uint64_t total_pressured = 0;
  uint64_t max_pressured = 0;
};

struct PressureThresholds {
  uint64_t warn_ns = 0;
  uint64_t critical_ns = 0;
  uint64_t hold_ns = 0;
  uint32_t rate_window_ms = 0;
  bool valid = false;
};

struct PressureEvaluation {
  uint32_t level = TAVRIN_V2_STREAM_PRESSURE_INACTIVE;
  uint32_t reasons = 0;
  uint64_t pressured_since = 0;
  uint64_t current_pressure = 0;
  uint64_t max_pressure = 0;
};

// One per session, shared (std::shared_ptr) by the session record and its
// worker. One writer at a time: the worker, or before any worker sees the
// probe, the thread that registers the session. Any number of readers call
// load() at any time. Nothing here locks or allocates.
class PressureProbe {
 public:
  PressureProbe(uint32_t direction, uint32_t rate_window_ms);
  PressureProbe(const PressureProbe&) = delete;
  PressureProbe& operator=(const PressureProbe&) = delete;

  uint32_t direction() const { return direction_; }
  uint64_t rate_window_ns() const { return rate_window_ns_; }

  void set_window(uint32_t credit, uint32_t window);
  // True when this call started the wait (a wait already in progress keeps
  // its start).
  bool begin_credit_wait(uint64_t now, uint32_t credit);
  // True when a wait was in progress; every credit wait counts as pressure.
  bool end_credit_wait(uint64_t now, uint32_t credit);
  void begin_operation(uint64_t now, uint32_t reason);
  // True only when an operation was in progress and lasted at least
  // `minimum_duration` ns, i.e. when it ended a pressured episode.
  bool end_operation(uint64_t now, uint64_t minimum_duration);
  void observe_delivery(uint64_t bytes, uint64_t now);
  void finish_delivery_window(uint64_t now);

  // A consistent copy; waits only while a write is in progress (spinning
  // as v2/src/host/spin.h allows, then asleep), never makes the writer wait.
  PressureObservation load() const;

 private:
  class WriteScope;
  void begin_write();
  void end_write();
  void record_pressure(uint64_t duration, uint32_t reason, uint64_t stamp);

  const uint32_t direction_;
  const uint64_t rate_window_ns_;
  std::atomic<uint64_t> sequence_{0};
  std::atomic<uint32_t> credit_{0};
  std::atomic<uint32_t> window_{0};
  std::atomic<uint64_t> credit_wait_started_{0};
  std::atomic<uint64_t> operation_started_{0};
  std::atomic<uint32_t> operation_reason_{0};
  std::atomic<uint64_t> last_pressure_ended_{0};
  std::atomic<uint32_t> last_pressure_reason_{0};
  std::atomic<uint64_t> last_delivery_{0};
  std::atomic<uint64_t> delivery_rate_{0};
  std::atomic<uint64_t> rate_window_start_{0};
  std::atomic<uint64_t> rate_window_bytes_{0};
  std::atomic<uint64_t> last_operation_duration_{0};
  std::atomic<uint64_t> total_pressured_{0};
  std::atomic<uint64_t> max_pressured_{0};
};

// Times one blocking operation of the worker: begin_operation on
// construction, end_operation on finish (or destruction), and a notify-all
// on `changes` when the operation ended a pressured episode, after passing
// through `changes_mu`, the mutex its waiters look under (not held by the
// caller). Both may be null.
class PressureOperationScope {
 public:
  PressureOperationScope(PressureProbe& probe, std::mutex* changes_mu, std::condition_variable* changes,
                         uint64_t minimum_duration, uint32_t reason);
  PressureOperationScope(PressureProbe& probe, std::mutex* changes_mu, std::condition_variable* changes,
                         uint64_t minimum_duration, uint32_t reason, uint64_t now);
  ~PressureOperationScope();
  PressureOperationScope(const PressureOperationScope&) = delete;
  PressureOperationScope& operator=(const PressureOperationScope&) = delete;

  // Ends the operation once; later calls return false and do nothing.
  bool finish();
  bool finish(uint64_t now);

 private:
  PressureProbe* probe_;
  std::mutex* changes_mu_;
  std::condition_variable* changes_;
  uint64_t minimum_duration_;
};

// `live`: the session streams or is being canceled.
PressureEvaluation evaluate_pressure(const PressureObservation& observation, const PressureThresholds& thresholds,
                                     bool live, uint64_t now);

// Projects the four millisecond settings; 0 selects the default.
PressureThresholds project_pressure_values(uint32_t warn_ms, uint32_t critical_ms, uint32_t hold_ms,
                                           uint32_t rate_window_ms);

// The lane configuration's pressure fields, each read only where the declared
// `struct_size` reaches it (a field beyond it may not be readable memory);
// one it does not reach takes its default.
template <typename Config>
PressureThresholds project_pressure_settings(const Config& config) {
  auto covers = [&](size_t offset, size_t width) { return config.struct_size >= offset + width; };
  const uint32_t warn =
      covers(offsetof(Config, pressure_warn_ms), sizeof(config.pressure_warn_ms)) ? config.pressure_warn_ms : 0;
  const uint32_t critical = covers(offsetof(Config, pressure_critical_ms), sizeof(config.pressure_critical_ms))
                                ? config.pressure_critical_ms
                                : 0;
  const uint32_t hold =
      covers(offsetof(Config, pressure_hold_ms), sizeof(config.pressure_hold_ms)) ? config.pressure_hold_ms : 0;
  const uint32_t rate = covers(offsetof(Config, pressure_rate_window_ms), sizeof(config.pressure_rate_window_ms))
                            ? config.pressure_rate_window_ms
                            : 0;
  return project_pressure_values(warn, critical, hold, rate);
}

// Fills the snapshot fields that come from the probe and the evaluation:
// everything but struct_size, pressure_sequence, pressure_transitions and
// changed_at_ns, which belong to the session record.
void fill_pressure_snapshot(const PressureObservation& observation, const PressureEvaluation& evaluation,
                            uint64_t captured_at, tavrin_v2_stream_pressure_snapshot_t* out);

}  // namespace tavrin::v2::internal

#endif
