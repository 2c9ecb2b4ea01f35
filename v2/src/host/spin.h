// When a thread that waits for another thread's work spins before it
// blocks, and for how long. Every place that spins while it waits (the pipe
// waiters, the TCP reply read, the session engine's poller, the stream
// lane's pressure reads) follows this one rule.
//
// A spin pays only when the work comes sooner than a blocking wait's
// wake-up would bring it, and only while the thread that brings it has a
// processor of its own. So each waiting thread keeps a budget of its own:
// a spin that found work keeps it, or lengthens it when the work came late
// in it; a spin that found nothing halves it, down to blocking at once;
// after a block, work that came soon enough for a spin to have caught it
// grows the budget toward that time, and work that came later leaves it.
// Nothing ever yields: beside busy threads a yield hands them the
// processor for a whole scheduler period. A spin that finds it lost its
// processor (a gap in its own clock readings far longer than a slice) stops
// at once and counts as a failure, and spinning then stays off for a while,
// twice as long each time that happens again: the cores are shared, the
// thread it waits for needs one, and a spinner that is descheduled only
// learns of its work a scheduler period late. A spin kept from its
// processor for a whole scheduler tick lost it to a thread that does not
// block (the runtime's own block within a round trip); two of those close
// together tell the whole process that its cores are shared, so that its
// other threads do not each pay a lost processor to learn it. Where the
// platform tells how long a thread waited for a processor after it was
// ready to run (Linux, from /proc), that tells it better: a thread that
// lately waited long does not spin, and gaps are left alone, since a few
// threads of one runtime that spin on fewer cores than they are lose a
// slice now and then to each other and still gain.
#ifndef TAVRIN_V2_SRC_HOST_SPIN_H
#define TAVRIN_V2_SRC_HOST_SPIN_H

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "v2/src/port/port.h"

namespace tavrin::v2 {

// One look at the clock, in nanoseconds.
inline int64_t spin_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A slice: how long one spin runs before its caller looks for work.
inline constexpr int64_t kSpinSliceNs = 3000;
// The longest budget: a few round trips between two runtimes on quiet
// cores, where every thread on the path waits about one round trip for its
// next piece of work; a wait longer than that is cheaper asleep.
inline constexpr int64_t kSpinCapNs = 256000;
// A gap this long between two clock readings of a spin (or between a slice
// and the next, around the caller's look) means the thread lost its
// processor.
inline constexpr int64_t kSpinGapNs = 50000;
// How long spinning stays off after a descheduled spin: from the shortest,
// doubled by each further one, down again by each spin that found work.
inline constexpr int64_t kSpinHoldMinNs = 1000000;
inline constexpr int64_t kSpinHoldMaxNs = 1000000000;

// What a thread knows of the cores it runs on.
enum class Cores : uint8_t {
  unknown,  // the platform does not say: gaps in a spin tell
  free,     // it got a processor soon whenever it was ready to run
  shared,   // it lately waited for one: other work keeps them busy
};

// What the platform counts of the calling thread waiting for a processor,
// as one look read it: the time it waited after it was ready to run, and
// the runs that took (Linux, from /proc; nothing elsewhere).
struct CoresLook {
  bool read = false;
  uint64_t waited_ns = 0;
  uint64_t runs = 0;
};

// One thread's view of its cores, from its looks, which come at most every
// kSharedLookNs. Its cores are shared for kSharedHoldNs after a look that
// shows it waited more than kSharedWaitPerRunNs a run on average since the
// look before. A look that reads nothing leaves its cores unknown until a
// later one reads again (a process at its descriptor limit for a moment);
// it never stops the looks.
inline constexpr int64_t kSharedLookNs = 2000000;
inline constexpr uint64_t kSharedWaitPerRunNs = 100000;
inline constexpr int64_t kSharedHoldNs = 50000000;
class CoresProbe {
 public:
  bool due(int64_t now) const { return now >= next_look_; }
  void take(int64_t now, const CoresLook& look) {
    next_look_ = now + kSharedLookNs;
    if (look.read && last_.read && look.runs > last_.runs &&
        (look.waited_ns - last_.waited_ns) / (look.runs - last_.runs) > kSharedWaitPerRunNs) {
      shared_until_ = now + kSharedHoldNs;
    }
    last_ = look;
  }
  Cores cores(int64_t now) const {
    if (now < shared_until_) return Cores::shared;
    return last_.read ? Cores::free : Cores::unknown;
  }

 private:
  int64_t next_look_ = 0;
  int64_t shared_until_ = 0;
  CoresLook last_;
};

// What the process's spins tell of its cores, for the threads that know
// nothing of their own. A spin that lost its processor for kSpinLostNs or
// more, within kSharedAllNs of another, makes them shared for kSharedAllNs.
// One alone may be a page fault or a moved thread, and tells nothing.
inline constexpr int64_t kSpinLostNs = 1000000;
inline constexpr int64_t kSharedAllNs = 1000000000;
class SpinLosses {
 public:
  void lost(int64_t now) {
    const int64_t before = last_lost_.exchange(now, std::memory_order_relaxed);
    if (now - before <= kSharedAllNs) shared_until_.store(now + kSharedAllNs, std::memory_order_relaxed);
  }
  bool shared(int64_t now) const { return now < shared_until_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> last_lost_{INT64_MIN / 2};
  std::atomic<int64_t> shared_until_{INT64_MIN / 2};
};

// A spin of the calling thread lost its processor for kSpinLostNs or more.
void spin_lost_processor(int64_t now);

// The calling thread's cores, looking again when a look is due.
Cores thread_cores(int64_t now);

// The rule's state for one waiting thread; only that thread touches it.
// Times are passed in, so the rule itself never reads the clock.
class SpinRule {
 public:
  // A wait begins at `now`: the thread found nothing to do. On shared
  // cores it blocks at once.
  void begin(int64_t now, Cores cores = Cores::unknown) {
    start_ = now;
    last_ = now;
    lost_ = 0;
    watch_gaps_ = cores == Cores::unknown;
    phase_ = budget_ > 0 && now >= hold_until_ && cores != Cores::shared ? Phase::spinning : Phase::blocked;
  }

  // A look at the clock during the wait's spin: true while it may go on.
  // False once its budget is spent (the budget halves) or after a gap (the
  // thread was descheduled: spinning stops for a while); the thread then
  // blocks, and the rule waits to hear when the work came.
  bool may_spin(int64_t now) {
    if (phase_ != Phase::spinning) return false;
    if (watch_gaps_ && now - last_ > kSpinGapNs) {
      lost_ = now - last_;
      budget_ = halved(budget_);
      hold_until_ = now + hold_;
      hold_ = std::min(hold_ * 2, kSpinHoldMaxNs);
      phase_ = Phase::blocked;
      return false;
    }
    last_ = now;
    if (now - start_ >= budget_) {
      budget_ = halved(budget_);
      phase_ = Phase::blocked;
      return false;
    }
    return true;
  }

  // The caller ends the spin early (its own deadline came): it blocks now,
  // which says nothing about the budget.
  void block() {
    if (phase_ == Phase::spinning) phase_ = Phase::blocked;
  }

  // Where the current spin must end at the latest.
  int64_t spin_end() const { return start_ + budget_; }

  // The thread found its work at `now`, while spinning or after it blocked.
  void found(int64_t now) {
    const int64_t waited = now - start_;
    if (phase_ == Phase::spinning) {
      // The work came late in the spin: the next may need longer.
      budget_ = std::min(kSpinCapNs, std::max(budget_, 2 * waited));
      // Work found by a spin that really ran: the cores were free enough.
      if (last_ > start_) hold_ = std::max(kSpinHoldMinNs, hold_ / 2);
    } else if (phase_ == Phase::blocked && waited <= kSpinCapNs) {
      // A spin a little longer than this wait would have caught the work.
      budget_ = std::max(budget_, std::min(kSpinCapNs, waited + waited / 4 + kSpinSliceNs));
    }
    phase_ = Phase::idle;
  }

  // Inside a wait: begun, and its work not found yet.
  bool waiting() const { return phase_ != Phase::idle; }
  bool spinning() const { return phase_ == Phase::spinning; }
  int64_t budget_ns() const { return budget_; }
  // Spinning is off until then, after a descheduled spin.
  int64_t hold_until_ns() const { return hold_until_; }
  // How long the current wait's spin lost its processor, or 0; told once.
  int64_t take_lost_ns() { return std::exchange(lost_, 0); }

 private:
  enum class Phase : uint8_t { idle, spinning, blocked };

  static int64_t halved(int64_t budget) { return budget / 2 < kSpinSliceNs ? 0 : budget / 2; }

  int64_t budget_ = kSpinCapNs;
  int64_t hold_ = kSpinHoldMinNs;
  int64_t hold_until_ = 0;
  int64_t start_ = 0;
  int64_t last_ = 0;
  int64_t lost_ = 0;
  Phase phase_ = Phase::idle;
  bool watch_gaps_ = true;
};

// Begins a wait of the calling thread now.
inline void spin_wait_begin(SpinRule* rule) {
  const int64_t now = spin_clock_ns();
  rule->begin(now, thread_cores(now));
}

// A seat among the threads of this process that spin at one moment: no
// more spin at once than the process has processors to run on (looked at
// again at most once a second, by a thread's look at its cores), since
// further spinners would only take slices from the others. Held for one
// slice.
bool take_spin_seat();
void leave_spin_seat();
class SpinSeat {
 public:
  SpinSeat() : taken_(take_spin_seat()) {}
  ~SpinSeat() {
    if (taken_) leave_spin_seat();
  }
  SpinSeat(const SpinSeat&) = delete;
  SpinSeat& operator=(const SpinSeat&) = delete;
  bool taken() const { return taken_; }

 private:
  const bool taken_;
};

// A spin ends: a long loss of its processor is told to the process.
inline bool spin_stops(SpinRule* rule, int64_t now) {
  if (rule->take_lost_ns() >= kSpinLostNs) spin_lost_processor(now);
  return false;
}

// Spins one slice of the current wait, ending early at `limit` (a deadline
// of the caller's, or 0 for none). True when the caller should look for its
// work and then spin again; false when the spin is over, or no seat was
// free, and it should block.
inline bool spin_slice(SpinRule* rule, int64_t limit = 0) {
  int64_t now = spin_clock_ns();
  if (!rule->may_spin(now)) return spin_stops(rule, now);
  SpinSeat seat;
  if (!seat.taken()) {
    // Every processor has a spinner already: this thread blocks.
    rule->block();
    return false;
  }
  int64_t until = std::min(now + kSpinSliceNs, rule->spin_end());
  if (limit > 0) until = std::min(until, limit);
  while (now < until) {
    port::CpuRelax();
    now = spin_clock_ns();
    if (!rule->may_spin(now)) return spin_stops(rule, now);
  }
  return true;
}

}  // namespace tavrin::v2

#endif
