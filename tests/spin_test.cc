// The spin rule every waiting thread follows: how its budget answers what
// its spins and blocks found, and how a spin that lost its processor turns
// spinning off for a while. Times are given to the rule, so nothing here
// depends on the machine's speed or load.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "v2/src/host/spin.h"
#include "v2/src/port/port.h"

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace {

using tavrin::v2::kSpinCapNs;
using tavrin::v2::kSpinGapNs;
using tavrin::v2::kSpinHoldMaxNs;
using tavrin::v2::kSpinHoldMinNs;
using tavrin::v2::kSpinSliceNs;
using tavrin::v2::SpinRule;

constexpr int64_t kUs = 1000;

// Drives one rule through waits on a clock of its own.
class Waits {
 public:
  SpinRule rule;
  int64_t now = 1000 * kUs;

  // A wait whose work comes `after` ns in, looked for after every slice as a
  // waiting thread does. True when a spin found it; false when the thread
  // blocked first (the rule then hears when the work came).
  bool work_after(int64_t after) {
    const int64_t start = now;
    rule.begin(now);
    for (;;) {
      if (now - start >= after) {
        rule.found(now);
        return true;
      }
      const int64_t next = std::min(now + kSpinSliceNs, start + after);
      if (!rule.may_spin(next)) break;
      now = next;
    }
    now = start + after;
    rule.found(now);
    return false;
  }

  // A wait that finds nothing: it spins its whole budget, blocks and ends
  // without work (a time-out).
  void nothing() {
    rule.begin(now);
    while (rule.may_spin(now)) now += kSpinSliceNs;
    now += 1000 * kUs;
  }

  // A spin that loses its processor for `off` ns after one slice.
  void descheduled(int64_t off) {
    rule.begin(now);
    now += kSpinSliceNs;
    ASSERT_TRUE(rule.may_spin(now));
    now += off;
    EXPECT_FALSE(rule.may_spin(now));
    EXPECT_FALSE(rule.spinning());
  }

  // Whether a wait beginning now would spin at all.
  bool would_spin() {
    SpinRule copy = rule;
    copy.begin(now);
    return copy.may_spin(now);
  }
};

TEST(SpinRule, BudgetFollowsWhatTheWaitsFound) {
  // Each step is one wait: kNothing finds nothing, kDrain finds nothing
  // until the budget is gone, else its work comes that many microseconds in.
  constexpr int kNothing = 0;
  constexpr int kDrain = -1;
  constexpr int kCapUs = static_cast<int>(kSpinCapNs / kUs);
  constexpr int kLate = kCapUs + 50;
  const struct Case {
    const char* name;
    std::vector<int> steps;
    int64_t budget;
  } cases[] = {
      {"a new rule spins up to the cap", {}, kSpinCapNs},
      {"a spin that found nothing halves it", {kNothing}, kSpinCapNs / 2},
      {"down to blocking at once", {kDrain}, 0},
      {"work found early keeps it", {kNothing, 10}, kSpinCapNs / 2},
      {"work found late in the spin lengthens it", {kNothing, kNothing, kCapUs * 3 / 16}, kCapUs * 3 / 8 * kUs},
      {"but never past the cap", {kNothing, kCapUs * 45 / 100, kCapUs * 6 / 10}, kSpinCapNs},
      // Blocking at once: a wait a spin could have covered grows the budget
      // past it, so the next spin catches such work.
      {"after a block, work soon grows it toward the wait", {kDrain, 30}, 30 * kUs + 30 * kUs / 4 + kSpinSliceNs},
      {"after a block, work late leaves it", {kDrain, kLate}, 0},
      {"after a spin ran out, work late leaves it halved", {kLate}, kSpinCapNs / 2},
  };
  for (const Case& c : cases) {
    Waits w;
    for (int step : c.steps) {
      if (step == kNothing) {
        w.nothing();
      } else if (step == kDrain) {
        while (w.rule.budget_ns() > 0) w.nothing();
      } else {
        w.work_after(step * kUs);
      }
    }
    EXPECT_EQ(c.budget, w.rule.budget_ns()) << c.name;
    EXPECT_EQ(c.budget > 0, w.would_spin()) << c.name;
  }
}

// What the budget buys: work that keeps coming at the same distance is
// found by a spin from the second wait on, and work that keeps coming later
// than any spin would wait ends up found asleep without spinning.
TEST(SpinRule, SettlesOnWhatPays) {
  Waits soon;
  while (soon.rule.budget_ns() > 0) soon.nothing();
  ASSERT_FALSE(soon.would_spin());
  EXPECT_FALSE(soon.work_after(40 * kUs));
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(soon.work_after(40 * kUs)) << i;

  Waits late;
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(late.work_after(kSpinCapNs + 50 * kUs)) << i;
  EXPECT_EQ(0, late.rule.budget_ns());
  EXPECT_FALSE(late.would_spin());
}

// A gap in the clock readings is a spin that lost its processor: it stops
// at the first reading after it, and no wait spins until the hold ends,
// whatever the budget. Each further one while spinning keeps failing
// doubles the hold, up to its bound; a spin that finds work again shortens
// the next.
TEST(SpinRule, DescheduledSpinStopsAndHoldsSpinningOff) {
  Waits w;
  ASSERT_NO_FATAL_FAILURE(w.descheduled(kSpinGapNs + 1));
  EXPECT_EQ(kSpinCapNs / 2, w.rule.budget_ns());
  const int64_t first_hold = w.rule.hold_until_ns() - w.now;
  EXPECT_EQ(kSpinHoldMinNs, first_hold);
  // Work that came soon while the hold lasts grows the budget, but no wait
  // spins for it yet.
  EXPECT_FALSE(w.work_after(20 * kUs));
  EXPECT_FALSE(w.would_spin());
  w.now = w.rule.hold_until_ns();
  EXPECT_TRUE(w.would_spin());

  int64_t hold = first_hold;
  for (int i = 0; i < 20; ++i) {
    w.now = w.rule.hold_until_ns();
    ASSERT_NO_FATAL_FAILURE(w.descheduled(10 * kSpinGapNs));
    const int64_t next = w.rule.hold_until_ns() - w.now;
    EXPECT_EQ(std::min(2 * hold, kSpinHoldMaxNs), next) << i;
    hold = next;
    // Blocked meanwhile, its work comes soon: the budget stays worth a try.
    EXPECT_FALSE(w.work_after(20 * kUs));
  }
  EXPECT_EQ(kSpinHoldMaxNs, hold);

  // Spins that find work again make the next hold shorter.
  w.now = w.rule.hold_until_ns();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.work_after(2 * kSpinSliceNs)) << i;
  ASSERT_NO_FATAL_FAILURE(w.descheduled(kSpinGapNs + 1));
  EXPECT_EQ(kSpinHoldMaxNs / 8, w.rule.hold_until_ns() - w.now);
}

// A thread that lately waited for a processor does not spin, whatever its
// budget, and its spin budget is left as it was.
TEST(SpinRule, SharedCoresBlockAtOnce) {
  Waits w;
  w.rule.begin(w.now, tavrin::v2::Cores::shared);
  EXPECT_FALSE(w.rule.spinning());
  EXPECT_FALSE(w.rule.may_spin(w.now));
  w.rule.found(w.now + 500 * kUs);
  EXPECT_EQ(kSpinCapNs, w.rule.budget_ns());
  EXPECT_TRUE(w.would_spin());
}

// Where the platform tells that the cores are free, a gap is another of
// the runtime's own threads taking a slice: the spin goes on.
TEST(SpinRule, FreeCoresIgnoreGaps) {
  Waits w;
  w.rule.begin(w.now, tavrin::v2::Cores::free);
  w.now += 2 * kSpinGapNs;
  EXPECT_TRUE(w.rule.may_spin(w.now));
  w.rule.found(w.now);
  EXPECT_EQ(0, w.rule.hold_until_ns());
}

// A gap no longer than a spin may show (the caller's own look between
// slices) goes on spinning.
TEST(SpinRule, ShortGapsAreNotDescheduling) {
  Waits w;
  w.rule.begin(w.now);
  w.now += kSpinGapNs;
  ASSERT_TRUE(w.rule.may_spin(w.now));
  w.rule.found(w.now);
  EXPECT_EQ(kSpinCapNs, w.rule.budget_ns());
  EXPECT_EQ(0, w.rule.hold_until_ns());
}

// No more threads spin at once than the process has processors: once every
// seat is taken a slice blocks at once, and a seat left is free again.
TEST(SpinRule, NoMoreSpinnersThanProcessors) {
  int taken = 0;
  while (taken < 100000 && tavrin::v2::take_spin_seat()) ++taken;
  EXPECT_GE(taken, 1);
  EXPECT_LE(static_cast<unsigned>(taken), std::max(1u, std::thread::hardware_concurrency()));
  SpinRule rule;
  rule.begin(tavrin::v2::spin_clock_ns());
  EXPECT_FALSE(tavrin::v2::spin_slice(&rule));
  EXPECT_FALSE(rule.spinning());
  tavrin::v2::leave_spin_seat();
  EXPECT_TRUE(tavrin::v2::take_spin_seat());
  for (int i = 0; i < taken; ++i) tavrin::v2::leave_spin_seat();
  EXPECT_TRUE(tavrin::v2::take_spin_seat());
  tavrin::v2::leave_spin_seat();
}

// The slice itself, on the real clock: it never spins past the budget or
// the caller's limit, and a rule that says block makes it return at once.
TEST(SpinRule, SliceEndsAtTheBudgetOrTheLimit) {
  SpinRule rule;
  rule.begin(tavrin::v2::spin_clock_ns());
  int slices = 0;
  while (tavrin::v2::spin_slice(&rule)) ++slices;
  // Each slice but the last runs a whole slice, unless a gap ended the spin
  // early (a loaded machine).
  EXPECT_LE(slices, (kSpinCapNs + kSpinSliceNs - 1) / kSpinSliceNs);
  EXPECT_FALSE(rule.spinning());
  // Blocking: the wait is over for the rule's part.
  EXPECT_FALSE(tavrin::v2::spin_slice(&rule));

  SpinRule limited;
  const int64_t begun = tavrin::v2::spin_clock_ns();
  limited.begin(begun);
  EXPECT_TRUE(tavrin::v2::spin_slice(&limited, begun));  // a limit already reached spins no further
  limited.found(tavrin::v2::spin_clock_ns());
  EXPECT_FALSE(limited.waiting());
}

// What a thread knows of its cores, look by look. Looks come at most every
// kSharedLookNs; each is judged against the one before, so a look that read
// nothing starts again, and never stops the looks.
TEST(CoresProbe, LooksTellWhetherTheThreadWaitedForAProcessor) {
  using tavrin::v2::Cores;
  using tavrin::v2::CoresLook;
  using tavrin::v2::kSharedHoldNs;
  using tavrin::v2::kSharedLookNs;
  using tavrin::v2::kSharedWaitPerRunNs;
  struct Look {
    bool read;
    uint64_t waited_ns;
    uint64_t runs;
    Cores then;  // what the thread knows right after it
  };
  const struct {
    const char* name;
    std::vector<Look> looks;
  } cases[] = {
      {"short waits for a processor", {{true, 0, 0, Cores::free}, {true, 10 * kSharedWaitPerRunNs, 10, Cores::free}}},
      {"long waits for a processor",
       {{true, 0, 0, Cores::free}, {true, 10 * kSharedWaitPerRunNs + 10, 10, Cores::shared}}},
      {"no run since the last look", {{true, 0, 5, Cores::free}, {true, 0, 5, Cores::free}}},
      {"a failed look is looked at again later",
       {{false, 0, 0, Cores::unknown},
        {true, 0, 0, Cores::free},
        {false, 0, 0, Cores::unknown},
        {true, 5 * kSharedWaitPerRunNs, 1, Cores::free},
        {true, 10 * kSharedWaitPerRunNs, 2, Cores::shared}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrin::v2::CoresProbe probe;
    int64_t now = 1000 * kUs;
    for (size_t i = 0; i < c.looks.size(); ++i) {
      SCOPED_TRACE(i);
      const Look& l = c.looks[i];
      ASSERT_TRUE(probe.due(now));
      CoresLook look;
      look.read = l.read;
      look.waited_ns = l.waited_ns;
      look.runs = l.runs;
      probe.take(now, look);
      EXPECT_EQ(probe.cores(now), l.then);
      EXPECT_FALSE(probe.due(now + kSharedLookNs - 1));
      now += kSharedLookNs;
    }
  }

  // Shared cores stay shared for a while, also through a look that read
  // nothing, and are free again after it.
  tavrin::v2::CoresProbe probe;
  CoresLook look;
  look.read = true;
  probe.take(0, look);
  look.waited_ns = 2 * kSharedWaitPerRunNs;
  look.runs = 1;
  probe.take(kSharedLookNs, look);
  probe.take(2 * kSharedLookNs, CoresLook());
  EXPECT_EQ(probe.cores(2 * kSharedLookNs), Cores::shared);
  EXPECT_EQ(probe.cores(kSharedLookNs + kSharedHoldNs - 1), Cores::shared);
  EXPECT_EQ(probe.cores(kSharedLookNs + kSharedHoldNs), Cores::unknown);
  probe.take(kSharedLookNs + kSharedHoldNs, look);
  EXPECT_EQ(probe.cores(kSharedLookNs + kSharedHoldNs), Cores::free);
}

// Where a thread knows nothing of its cores, the process's spins tell: two
// spins that lost their processor for a tick, close together, make the
// cores shared for a while; one alone, or two far apart, do not.
TEST(SpinLosses, TwoLongLossesCloseTogetherShareTheCores) {
  using tavrin::v2::kSharedAllNs;
  using tavrin::v2::kSpinLostNs;
  const int64_t start = 5 * kSharedAllNs;
  {
    tavrin::v2::SpinLosses losses;
    losses.lost(start);
    EXPECT_FALSE(losses.shared(start));
    losses.lost(start + kSharedAllNs + 1);
    EXPECT_FALSE(losses.shared(start + kSharedAllNs + 1));
    losses.lost(start + 2 * kSharedAllNs);
    EXPECT_TRUE(losses.shared(start + 2 * kSharedAllNs));
    EXPECT_TRUE(losses.shared(start + 3 * kSharedAllNs - 1));
    EXPECT_FALSE(losses.shared(start + 3 * kSharedAllNs));
  }

  // The rule tells each loss once, and only a gap as long as a tick counts.
  const struct {
    int64_t gap;
    int64_t told;
  } gaps[] = {{kSpinGapNs + 1, kSpinGapNs + 1}, {kSpinLostNs, kSpinLostNs}, {kSpinGapNs, 0}};
  for (const auto& g : gaps) {
    SCOPED_TRACE(g.gap);
    SpinRule rule;
    rule.begin(start);
    EXPECT_EQ(rule.may_spin(start + g.gap), g.told == 0);
    EXPECT_EQ(rule.take_lost_ns(), g.told);
    EXPECT_EQ(rule.take_lost_ns(), 0);
  }
}

#if defined(__linux__)
// The seats follow the process's processors, whichever thread counts them.
TEST(ProcessorFigures, TheProcessorsAreTheProcessesNotTheCallingThreads) {
  cpu_set_t process;
  ASSERT_EQ(sched_getaffinity(0, sizeof(process), &process), 0);
  if (CPU_COUNT(&process) < 2) GTEST_SKIP() << "the process may run on one processor only";
  int cpu = 0;
  while (!CPU_ISSET(cpu, &process)) ++cpu;
  int seen = 0;
  std::thread narrow([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0) seen = tavrin::v2::port::UsableProcessors();
  });
  narrow.join();
  EXPECT_EQ(seen, CPU_COUNT(&process));
}

#endif

}  // namespace
