/*
 * Measures per-session backpressure with a PressureProbe, whose atomic fields are written inside a
 * sequence-counter scope and read by load() as a consistent copy, retried until the counter is
 * even and unchanged. A credit wait or timed operation is kept as a start stamp; ending one adds
 * its length to the total and the maximum. Delivered bytes become a bytes-per-second rate over
 * rate windows. evaluate_pressure turns a copy and thresholds into a level and reasons, and
 * PressureOperationScope brackets one operation, waking `changes` waiters when it ended pressure.
 */
#include "v2/src/stream/pressure.h"

#include <limits>

#include "commons/tavrin_commons.h"
#include "v2/src/host/spin.h"

namespace tavrin::v2::internal {

namespace {

constexpr uint64_t kNsPerMs = 1000000ull;
constexpr uint64_t kNsPerSecond = 1000000000ull;
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
// Above this byte count, bytes * 1e9 would overflow: the rate saturates.
constexpr uint64_t kMaxRateBytes = kMaxU64 / kNsPerSecond;

// Clamps to zero when `since` is later than `now`.
uint64_t elapsed(uint64_t now, uint64_t since) { return now > since ? now - since : 0; }

// Callers pass a nonzero duration. For example, 1000000 bytes over 250000000 ns gives 1000000 *
// 1e9 / 2.5e8 = 4000000 bytes per second.
uint64_t rate_of(uint64_t bytes, uint64_t duration_ns) {
  if (bytes > kMaxRateBytes) return kMaxU64;
  return bytes * kNsPerSecond / duration_ns;
}

}  // namespace

// Returns zero when the monotonic clock cannot be read.
uint64_t pressure_now_ns() {
  uint64_t now = 0;
  if (tavrin_commons_monotonic_now_ns(&now) != 0) return 0;
  return now;
}

// Frames one write: the sequence is odd from the first store to the last.
class PressureProbe::WriteScope {
 public:
  // Because this is RAII, the early returns in end_credit_wait and end_operation still leave the
  // counter even.
  explicit WriteScope(PressureProbe& probe) : probe_(probe) { probe_.begin_write(); }
  ~WriteScope() { probe_.end_write(); }
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

 private:
  PressureProbe& probe_;
};

PressureProbe::PressureProbe(uint32_t direction, uint32_t rate_window_ms)
    : direction_(direction), rate_window_ns_(static_cast<uint64_t>(rate_window_ms) * kNsPerMs) {}

// The acquire half keeps the field stores below from appearing before the counter turns odd.
void PressureProbe::begin_write() { sequence_.fetch_add(1, std::memory_order_acq_rel); }

// The release pairs with load()'s acquire, so a reader that sees the even value also sees the
// stores.
void PressureProbe::end_write() {
  sequence_.fetch_add(1, std::memory_order_release);
  // Costs nothing unless a reader gave up spinning for this write.
  sequence_.notify_all();
}

// Adds to the total, then raises the maximum only when this duration is larger. A failed
// compare_exchange_weak reloads `longest`, so the loop ends once a value at least as large is
// stored. The end stamp is stored last, with release.
void PressureProbe::record_pressure(uint64_t duration, uint32_t reason, uint64_t stamp) {
  total_pressured_.fetch_add(duration, std::memory_order_relaxed);
  uint64_t longest = max_pressured_.load(std::memory_order_relaxed);
  while (duration > longest &&
         !max_pressured_.compare_exchange_weak(longest, duration, std::memory_order_relaxed)) {
  }
  last_pressure_reason_.store(reason, std::memory_order_relaxed);
  last_pressure_ended_.store(stamp, std::memory_order_release);
}

void PressureProbe::set_window(uint32_t credit, uint32_t window) {
  WriteScope write(*this);
  credit_.store(credit, std::memory_order_relaxed);
  window_.store(window, std::memory_order_relaxed);
}

// Comparing with zero keeps the first start stamp, so repeated calls during one wait do not
// restart it; only the call that opened the wait returns true.
bool PressureProbe::begin_credit_wait(uint64_t now, uint32_t credit) {
  WriteScope write(*this);
  credit_.store(credit, std::memory_order_relaxed);
  uint64_t none = 0;
  return credit_wait_started_.compare_exchange_strong(none, pressure_stamp(now), std::memory_order_release,
                                                      std::memory_order_relaxed);
}

// The exchange claims the start stamp, so each wait is counted once, and false means no wait was
// open.
bool PressureProbe::end_credit_wait(uint64_t now, uint32_t credit) {
  WriteScope write(*this);
  credit_.store(credit, std::memory_order_relaxed);
  const uint64_t started = credit_wait_started_.exchange(0, std::memory_order_acq_rel);
  if (started == 0) return false;
  const uint64_t stamp = pressure_stamp(now);
  record_pressure(elapsed(stamp, started), TAVRIN_V2_STREAM_PRESSURE_REASON_CREDIT, stamp);
  return true;
}

// The reason is stored before the start stamp; a second begin overwrites both.
void PressureProbe::begin_operation(uint64_t now, uint32_t reason) {
  WriteScope write(*this);
  operation_reason_.store(reason, std::memory_order_relaxed);
  operation_started_.store(pressure_stamp(now), std::memory_order_release);
}

// The duration is always kept as the last one, but it counts as pressure only at the minimum or
// above. With a 100 ms minimum, a 40 ms operation stores 40 ms and returns false.
bool PressureProbe::end_operation(uint64_t now, uint64_t minimum_duration) {
  WriteScope write(*this);
  const uint64_t started = operation_started_.exchange(0, std::memory_order_acq_rel);
  if (started == 0) return false;
  const uint64_t stamp = pressure_stamp(now);
  const uint64_t duration = elapsed(stamp, started);
  last_operation_duration_.store(duration, std::memory_order_relaxed);
  if (duration < minimum_duration) return false;
  record_pressure(duration, operation_reason_.load(std::memory_order_relaxed), stamp);
  return true;
}

// With a 250 ms window, a first delivery at t opens it. 500000 bytes at t+100 ms only add to the
// total. 500000 bytes at t+300 ms close it: 1000000 bytes over 300 ms gives 3333333 bytes per
// second, and the window restarts at t+300 ms with no bytes.
void PressureProbe::observe_delivery(uint64_t bytes, uint64_t now) {
  WriteScope write(*this);
  const uint64_t stamp = pressure_stamp(now);
  last_delivery_.store(stamp, std::memory_order_release);
  const uint64_t start = rate_window_start_.load(std::memory_order_relaxed);
  if (start == 0) {
    // The first delivery only opens the window: its bytes have no start time.
    rate_window_start_.store(stamp, std::memory_order_relaxed);
    rate_window_bytes_.store(0, std::memory_order_relaxed);
    return;
  }
  uint64_t total = rate_window_bytes_.load(std::memory_order_relaxed);
  // This add saturates at the maximum instead of wrapping.
  total = bytes > kMaxU64 - total ? kMaxU64 : total + bytes;
  const uint64_t length = elapsed(stamp, start);
  // A zero-length window (rate window 0, clock not moved) stays open: there
  // is nothing to divide by yet.
  if (length == 0 || length < rate_window_ns_) {
    rate_window_bytes_.store(total, std::memory_order_relaxed);
    return;
  }
  delivery_rate_.store(total == 0 ? 0 : rate_of(total, length), std::memory_order_relaxed);
  rate_window_start_.store(stamp, std::memory_order_relaxed);
  rate_window_bytes_.store(0, std::memory_order_relaxed);
}

// Turns a partial window into a rate only when it has bytes and nonzero length. The start is then
// zeroed, so the next delivery opens a fresh window.
void PressureProbe::finish_delivery_window(uint64_t now) {
  WriteScope write(*this);
  const uint64_t stamp = pressure_stamp(now);
  const uint64_t start = rate_window_start_.load(std::memory_order_relaxed);
  const uint64_t total = rate_window_bytes_.load(std::memory_order_relaxed);
  if (start != 0 && total != 0 && start < stamp) {
    delivery_rate_.store(rate_of(total, stamp - start), std::memory_order_relaxed);
  }
  rate_window_start_.store(0, std::memory_order_relaxed);
  rate_window_bytes_.store(0, std::memory_order_relaxed);
}

// Spins first; once spin_slice gives up, it sleeps with an atomic wait on the odd value, which
// end_write's notify_all ends.
PressureObservation PressureProbe::load() const {
  PressureObservation out;
  out.direction = direction_;
  SpinRule spin;
  for (;;) {
    uint64_t before = sequence_.load(std::memory_order_acquire);
    // A write takes nanoseconds, unless its writer lost its processor: then
    // the reader sleeps until the write ends.
    if ((before & 1u) != 0) spin_wait_begin(&spin);
    while ((before & 1u) != 0) {
      if (!spin_slice(&spin)) sequence_.wait(before, std::memory_order_acquire);
      before = sequence_.load(std::memory_order_acquire);
    }
    // Acquire loads keep the second sequence load from moving above them; with
    // relaxed loads a torn copy could pass the check on weakly ordered CPUs.
    out.credit = credit_.load(std::memory_order_acquire);
    out.window = window_.load(std::memory_order_acquire);
    out.credit_wait_started = credit_wait_started_.load(std::memory_order_acquire);
    out.operation_started = operation_started_.load(std::memory_order_acquire);
    out.operation_reason = operation_reason_.load(std::memory_order_acquire);
    out.last_pressure_ended = last_pressure_ended_.load(std::memory_order_acquire);
    out.last_pressure_reason = last_pressure_reason_.load(std::memory_order_acquire);
    out.last_delivery = last_delivery_.load(std::memory_order_acquire);
    out.delivery_rate = delivery_rate_.load(std::memory_order_acquire);
    out.last_operation_duration = last_operation_duration_.load(std::memory_order_acquire);
    out.total_pressured = total_pressured_.load(std::memory_order_acquire);
    out.max_pressured = max_pressured_.load(std::memory_order_acquire);
    // If any write began or ended during the copy, the counter differs and the copy is retaken.
    if (sequence_.load(std::memory_order_acquire) == before) return out;
  }
}

// Delegates with the current clock reading as the start.
PressureOperationScope::PressureOperationScope(PressureProbe& probe, std::mutex* changes_mu,
                                               std::condition_variable* changes, uint64_t minimum_duration,
                                               uint32_t reason)
    : PressureOperationScope(probe, changes_mu, changes, minimum_duration, reason, pressure_now_ns()) {}

PressureOperationScope::PressureOperationScope(PressureProbe& probe, std::mutex* changes_mu,
                                               std::condition_variable* changes, uint64_t minimum_duration,
                                               uint32_t reason, uint64_t now)
    : probe_(&probe), changes_mu_(changes_mu), changes_(changes), minimum_duration_(minimum_duration) {
  probe_->begin_operation(now, reason);
}

// Ends the operation when finish was not called, including during exception unwinding.
PressureOperationScope::~PressureOperationScope() {
  if (probe_ != nullptr) finish();
}

bool PressureOperationScope::finish() {
  if (probe_ == nullptr) return false;
  return finish(pressure_now_ns());
}

// Nulling probe_ makes any later finish return false. Locking and releasing changes_mu_ before
// notifying means a waiter that checked before the change is already waiting.
bool PressureOperationScope::finish(uint64_t now) {
  if (probe_ == nullptr) return false;
  const bool ended_pressure = probe_->end_operation(now, minimum_duration_);
  probe_ = nullptr;
  if (ended_pressure && changes_ != nullptr) {
    if (changes_mu_ != nullptr) {
      std::lock_guard<std::mutex> pass(*changes_mu_);
    }
    changes_->notify_all();
  }
  return ended_pressure;
}

// A session that is not live keeps only the stored maximum. A credit wait always counts as
// pressure; an operation counts only from warn_ns. With warn 100 ms and critical 1000 ms, a 50 ms
// credit wait is ELEVATED, but an operation running 1200 ms raises the level to CRITICAL, adds its
// reason, and becomes pressured_since as the earlier start.
PressureEvaluation evaluate_pressure(const PressureObservation& observation, const PressureThresholds& thresholds,
                                     bool live, uint64_t now) {
  PressureEvaluation result;
  result.max_pressure = observation.max_pressured;
  if (!live) return result;
  result.level = TAVRIN_V2_STREAM_PRESSURE_NORMAL;
  bool pressured = false;

  const uint64_t credit_wait = observation.credit_wait_started;
  if (credit_wait != 0) {
    const uint64_t waited = elapsed(now, credit_wait);
    pressured = true;
    result.reasons = TAVRIN_V2_STREAM_PRESSURE_REASON_CREDIT;
    result.level = waited >= thresholds.critical_ns ? TAVRIN_V2_STREAM_PRESSURE_CRITICAL
                                                    : TAVRIN_V2_STREAM_PRESSURE_ELEVATED;
    result.pressured_since = credit_wait;
    result.current_pressure = waited;
    if (waited > result.max_pressure) result.max_pressure = waited;
  }

  const uint64_t operation = observation.operation_started;
  if (operation != 0) {
    const uint64_t lasted = elapsed(now, operation);
    if (lasted >= thresholds.warn_ns) {
      pressured = true;
      const uint32_t level = lasted >= thresholds.critical_ns ? TAVRIN_V2_STREAM_PRESSURE_CRITICAL
                                                               : TAVRIN_V2_STREAM_PRESSURE_ELEVATED;
      // The stronger level wins by numeric comparison of the level values.
      if (level > result.level) result.level = level;
      result.reasons |= observation.operation_reason;
      if (credit_wait == 0 || operation < credit_wait) result.pressured_since = operation;
      if (lasted > result.current_pressure) result.current_pressure = lasted;
      if (lasted > result.max_pressure) result.max_pressure = lasted;
    }
  }

  const uint64_t ended = observation.last_pressure_ended;
  // With no pressure now, the session reports RECOVERING for hold_ns after the last pressure
  // ended, under that pressure's reason.
  if (!pressured && ended != 0 && elapsed(now, ended) < thresholds.hold_ns) {
    result.level = TAVRIN_V2_STREAM_PRESSURE_RECOVERING;
    result.reasons = observation.last_pressure_reason;
  }
  return result;
}

// Each zero setting takes its default. The millisecond values are widened to 64 bits before
// multiplying. Invalid settings still return filled thresholds; for example, warn 500 with
// critical 200 gives valid false.
PressureThresholds project_pressure_values(uint32_t warn_ms, uint32_t critical_ms, uint32_t hold_ms,
                                           uint32_t rate_window_ms) {
  if (warn_ms == 0) warn_ms = kPressureDefaultWarnMs;
  if (critical_ms == 0) critical_ms = kPressureDefaultCriticalMs;
  if (hold_ms == 0) hold_ms = kPressureDefaultHoldMs;
  if (rate_window_ms == 0) rate_window_ms = kPressureDefaultRateWindowMs;
  PressureThresholds out;
  out.warn_ns = warn_ms * kNsPerMs;
  out.critical_ns = critical_ms * kNsPerMs;
  out.hold_ns = hold_ms * kNsPerMs;
  out.rate_window_ms = rate_window_ms;
  out.valid = warn_ms <= kPressureMaxSettingMs && critical_ms <= kPressureMaxSettingMs &&
              hold_ms <= kPressureMaxSettingMs && rate_window_ms <= kPressureMaxSettingMs && warn_ms <= critical_ms &&
              rate_window_ms <= critical_ms;
  return out;
}

// A null `out` is ignored. Credit, window and rate come straight from the copy, while level and
// the current and maximum pressure come from the evaluation.
void fill_pressure_snapshot(const PressureObservation& observation, const PressureEvaluation& evaluation,
                            uint64_t captured_at, tavrin_v2_stream_pressure_snapshot_t* out) {
  if (out == nullptr) return;
  out->direction = observation.direction;
  out->level = evaluation.level;
  out->reasons = evaluation.reasons;
  out->credit = observation.credit;
  out->window = observation.window;
  out->captured_at_ns = captured_at;
  out->pressured_since_ns = evaluation.pressured_since;
  out->last_delivery_at_ns = observation.last_delivery;
  out->delivery_rate = observation.delivery_rate;
  out->pressured_ns = evaluation.current_pressure;
  out->last_operation_ns = observation.last_operation_duration;
  out->total_pressured_ns = observation.total_pressured;
  out->max_pressured_ns = evaluation.max_pressure;
}

}  // namespace tavrin::v2::internal
