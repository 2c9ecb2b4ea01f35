// Stream-session pressure: level and reason derivation at and around every
// threshold, the probe's episode bookkeeping and delivery rate, the
// operation scope, the settings projection, and a writer racing readers
// through the sequence-guarded copy.
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavrin_runtime_v2.h"
#include "test_util.h"
#include "v2/src/stream/pressure.h"

namespace {

using tavrin::v2::internal::evaluate_pressure;
using tavrin::v2::internal::fill_pressure_snapshot;
using tavrin::v2::internal::PressureEvaluation;
using tavrin::v2::internal::PressureObservation;
using tavrin::v2::internal::PressureOperationScope;
using tavrin::v2::internal::PressureProbe;
using tavrin::v2::internal::PressureThresholds;
using tavrin::v2::internal::project_pressure_settings;
using tavrin::v2::internal::project_pressure_values;

// Nanoseconds per millisecond. Every stamp and duration given to the probe and the evaluator is in
// nanoseconds, while the configured thresholds are in milliseconds.
constexpr uint64_t kMs = 1000000;
// Kept far from zero so that now minus any age in the tables stays a nonzero stamp, because a
// stamp of 0 means none.
constexpr uint64_t kT0 = 50000 * kMs;  // an arbitrary monotonic time
// Doubles as the saturation value that the rate cases expect and as the kNone sentinel below.
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
// Direction codes are only handed to the probe and read back from the observation; their meaning
// never enters the evaluation checks.
constexpr uint32_t kPublish = 1;
constexpr uint32_t kSubscribe = 2;

// Aliases for the public level constants, so the tables stay within one line per case.
constexpr uint32_t kInactive = TAVRIN_V2_STREAM_PRESSURE_INACTIVE;
constexpr uint32_t kNormal = TAVRIN_V2_STREAM_PRESSURE_NORMAL;
constexpr uint32_t kElevated = TAVRIN_V2_STREAM_PRESSURE_ELEVATED;
constexpr uint32_t kCritical = TAVRIN_V2_STREAM_PRESSURE_CRITICAL;
constexpr uint32_t kRecovering = TAVRIN_V2_STREAM_PRESSURE_RECOVERING;
// The expectations combine reasons with bitwise or, such as kCredit | kSend, so the evaluator
// reports a mask of the reasons in force.
constexpr uint32_t kCredit = TAVRIN_V2_STREAM_PRESSURE_REASON_CREDIT;
constexpr uint32_t kSend = TAVRIN_V2_STREAM_PRESSURE_REASON_SEND;
constexpr uint32_t kCallback = TAVRIN_V2_STREAM_PRESSURE_REASON_HOST_CALLBACK;
constexpr uint32_t kReceive = TAVRIN_V2_STREAM_PRESSURE_REASON_RECEIVE;

// Zero in all four settings projects to the defaults: warn 100 ms, critical 1,000 ms, hold 500 ms
// and rate window 100 ms, as the projection table's all-zero case confirms.
PressureThresholds defaults() { return project_pressure_values(0, 0, 0, 0); }

// Warn 100 ms, critical 1,000 ms, hold 500 ms.
const uint64_t kWarn = 100 * kMs;
const uint64_t kCrit = 1000 * kMs;
// These three must match what defaults() yields. The tables compare against them and never read
// the thresholds back.
const uint64_t kHold = 500 * kMs;

// ---------------------------------------------------------------------------
// Evaluation over hand-built observations: every level, every reason bit,
// each threshold exactly and one nanosecond either side.

struct EvalCase {
  // Passed to SCOPED_TRACE so that a failing expectation names its case.
  const char* name;
  // Passed as evaluate_pressure's live argument. When it is false the level is inactive whatever
  // the observation holds.
  bool live;
  uint64_t credit_wait_age;  // kNone: no credit wait
  uint64_t operation_age;    // kNone: no operation
  // Used only when operation_age is not kNone.
  uint32_t operation_reason;
  uint64_t ended_age;  // kNone: no pressured episode ended
  // Used only when ended_age is not kNone. It is the reason that a recovering result reports.
  uint32_t last_reason;
  // The longest episode recorded before now. The expected max is the larger of this value and the
  // current pressure.
  uint64_t max_pressured;
  uint32_t level;
  uint32_t reasons;
  int since;  // 0 none, 1 the credit wait's stamp, 2 the operation's stamp
  // Expected current_pressure: now minus pressured_since while pressure is in force, and 0
  // otherwise.
  uint64_t current;
  uint64_t max;
};

// Ages are subtracted from now only when they differ from kNone, so the sentinel never becomes a
// stamp.
constexpr uint64_t kNone = kMaxU64;

// Rules that the table pins down: a credit wait is pressured from its first nanosecond, while an
// operation needs at least warn. pressured_since is the earlier stamp among the reasons in force.
// For example, a 200 ms credit wait under a 1,000 ms send reports both reasons, since equal to the
// send's stamp, and current 1,000 ms. Recovering reports the last reason with since and current at
// 0. A session that is not live keeps only the stored max: 7 ms, not the 2,000 ms wait.
TEST(StreamPressureEvaluate, LevelsReasonsAndThresholds) {
  const EvalCase cases[] = {
      {"idle live session", true, kNone, kNone, 0, kNone, 0, 0, kNormal, 0, 0, 0, 0},
      {"not live reports only max", false, 2000 * kMs, 3000 * kMs, kSend, 0, kCredit, 7 * kMs, kInactive, 0, 0, 0,
       7 * kMs},
      {"not live while recovering", false, kNone, kNone, 0, 0, kCredit, 0, kInactive, 0, 0, 0, 0},
      {"credit wait just begun", true, 0, kNone, 0, kNone, 0, 0, kElevated, kCredit, 1, 0, 0},
      {"credit wait 150 ms", true, 150 * kMs, kNone, 0, kNone, 0, 0, kElevated, kCredit, 1, 150 * kMs, 150 * kMs},
      {"credit wait 1 ns short of critical", true, kCrit - 1, kNone, 0, kNone, 0, 0, kElevated, kCredit, 1, kCrit - 1,
       kCrit - 1},
      {"credit wait at critical", true, kCrit, kNone, 0, kNone, 0, 0, kCritical, kCredit, 1, kCrit, kCrit},
      {"credit wait keeps a larger max", true, 150 * kMs, kNone, 0, kNone, 0, 5000 * kMs, kElevated, kCredit, 1,
       150 * kMs, 5000 * kMs},
      {"send 1 ns short of warn", true, kNone, kWarn - 1, kSend, kNone, 0, 0, kNormal, 0, 0, 0, 0},
      {"send at warn", true, kNone, kWarn, kSend, kNone, 0, 0, kElevated, kSend, 2, kWarn, kWarn},
      {"send 1 ns short of critical", true, kNone, kCrit - 1, kSend, kNone, 0, 0, kElevated, kSend, 2, kCrit - 1,
       kCrit - 1},
      {"send at critical", true, kNone, kCrit, kSend, kNone, 0, 0, kCritical, kSend, 2, kCrit, kCrit},
      {"callback at warn", true, kNone, kWarn, kCallback, kNone, 0, 0, kElevated, kCallback, 2, kWarn, kWarn},
      {"receive at critical", true, kNone, kCrit, kReceive, kNone, 0, 0, kCritical, kReceive, 2, kCrit, kCrit},
      {"credit wait with a short send", true, 200 * kMs, kWarn - 1, kSend, kNone, 0, 0, kElevated, kCredit, 1,
       200 * kMs, 200 * kMs},
      {"long send started before the credit wait", true, 200 * kMs, kCrit, kSend, kNone, 0, 0, kCritical,
       kCredit | kSend, 2, kCrit, kCrit},
      {"credit wait started before the send", true, kCrit, 150 * kMs, kSend, kNone, 0, 0, kCritical, kCredit | kSend,
       1, kCrit, kCrit},
      {"just ended", true, kNone, kNone, 0, 0, kSend, 0, kRecovering, kSend, 0, 0, 0},
      {"1 ns short of hold", true, kNone, kNone, 0, kHold - 1, kCredit, 300 * kMs, kRecovering, kCredit, 0, 0,
       300 * kMs},
      {"hold ran out", true, kNone, kNone, 0, kHold, kCredit, 300 * kMs, kNormal, 0, 0, 0, 300 * kMs},
      {"recovering under a short operation", true, kNone, kWarn - 1, kReceive, 10 * kMs, kCallback, 0, kRecovering,
       kCallback, 0, 0, 0},
      {"pressure in force outranks recovering", true, 10 * kMs, kNone, 0, 5 * kMs, kSend, 0, kElevated, kCredit, 1,
       10 * kMs, 10 * kMs},
  };
  // The table's boundary values kWarn, kCrit and kHold assume these default thresholds.
  const PressureThresholds thresholds = defaults();
  // Set 10,000 ms past kT0, so every age in the table, 5,000 ms at most, leaves a stamp well above
  // zero.
  const uint64_t now = kT0 + 10000 * kMs;
  for (const EvalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Fields left unset stand for "none". Only the parts whose age is not kNone get stamped.
    PressureObservation o;
    o.direction = kPublish;
    // Stamping now minus the age makes the evaluator see exactly that age.
    if (c.credit_wait_age != kNone) o.credit_wait_started = now - c.credit_wait_age;
    if (c.operation_age != kNone) {
      o.operation_started = now - c.operation_age;
      o.operation_reason = c.operation_reason;
    }
    if (c.ended_age != kNone) {
      o.last_pressure_ended = now - c.ended_age;
      o.last_pressure_reason = c.last_reason;
    }
    // Copied even for the idle cases, so the expected max can be checked against it.
    o.max_pressured = c.max_pressured;
    const PressureEvaluation e = evaluate_pressure(o, thresholds, c.live, now);
    EXPECT_EQ(e.level, c.level);
    EXPECT_EQ(e.reasons, c.reasons);
    // Maps the case's since code to the stamp that the observation actually holds: 1 is the credit
    // wait's stamp, 2 is the operation's stamp, and anything else is 0.
    const uint64_t since = c.since == 1 ? o.credit_wait_started : c.since == 2 ? o.operation_started : 0;
    EXPECT_EQ(e.pressured_since, since);
    EXPECT_EQ(e.current_pressure, c.current);
    EXPECT_EQ(e.max_pressure, c.max);
  }
}

// The ages are clamped at 0 rather than wrapping. The credit wait still counts at age 0, an
// operation of 0 ns stays below warn, and an episode that "ended" 2,000 ms in the future is still
// within hold, so it counts as recovering.
TEST(StreamPressureEvaluate, StampsLaterThanNowCountAsZero) {
  PressureObservation o;
  o.credit_wait_started = kT0 + 5 * kMs;
  o.operation_started = kT0 + 5 * kMs;
  o.operation_reason = kSend;
  const PressureEvaluation e = evaluate_pressure(o, defaults(), true, kT0);
  EXPECT_EQ(e.level, kElevated);
  EXPECT_EQ(e.reasons, kCredit);  // the operation has lasted 0 ns, below warn
  EXPECT_EQ(e.current_pressure, 0u);

  PressureObservation recovering;
  recovering.last_pressure_ended = kT0 + kHold * 4;
  recovering.last_pressure_reason = kCredit;
  EXPECT_EQ(evaluate_pressure(recovering, defaults(), true, kT0).level, kRecovering);
}

// Warn 20 ms, critical 40 ms, hold 30 ms and rate window 10 ms. The set is valid because warn and
// the rate window do not exceed critical. Each boundary is probed at its exact value and one
// nanosecond short of it.
TEST(StreamPressureEvaluate, FollowsConfiguredThresholds) {
  const PressureThresholds t = project_pressure_values(20, 40, 30, 10);
  ASSERT_TRUE(t.valid);
  PressureObservation o;
  o.operation_started = kT0;
  o.operation_reason = kReceive;
  EXPECT_EQ(evaluate_pressure(o, t, true, kT0 + 20 * kMs - 1).level, kNormal);
  EXPECT_EQ(evaluate_pressure(o, t, true, kT0 + 20 * kMs).level, kElevated);
  EXPECT_EQ(evaluate_pressure(o, t, true, kT0 + 40 * kMs).level, kCritical);
  PressureObservation ended;
  ended.last_pressure_ended = kT0;
  ended.last_pressure_reason = kReceive;
  EXPECT_EQ(evaluate_pressure(ended, t, true, kT0 + 30 * kMs - 1).level, kRecovering);
  EXPECT_EQ(evaluate_pressure(ended, t, true, kT0 + 30 * kMs).level, kNormal);
}

// ---------------------------------------------------------------------------
// The probe driven the way the publisher and subscriber drive it.

TEST(StreamPressureProbe, PublisherCreditWaitLifecycle) {
  // The second argument is the rate window in milliseconds; the construction test below reads 250
  // ms back as 250,000,000 ns.
  PressureProbe probe(kPublish, 100);
  const PressureThresholds t = defaults();
  // The arguments are credit, then window.
  probe.set_window(65536, 65536);
  // Returns true only when it starts a wait. A second call keeps the first stamp but still stores
  // its credit, 900, as the load below shows.
  EXPECT_TRUE(probe.begin_credit_wait(kT0, 1000));
  EXPECT_FALSE(probe.begin_credit_wait(kT0 + 50 * kMs, 900));  // the first start stands

  // load() returns a copy, so the evaluations below see a fixed picture while the probe moves on.
  PressureObservation o = probe.load();
  EXPECT_EQ(o.credit, 900u);
  EXPECT_EQ(o.window, 65536u);
  EXPECT_EQ(o.credit_wait_started, kT0);

  struct {
    uint64_t at;
    uint32_t level;
  } const during[] = {{0, kElevated}, {150 * kMs, kElevated}, {kCrit - 1, kElevated}, {kCrit, kCritical}};
  for (const auto& step : during) {
    const PressureEvaluation e = evaluate_pressure(o, t, true, kT0 + step.at);
    EXPECT_EQ(e.level, step.level) << step.at;
    EXPECT_EQ(e.reasons, kCredit);
    EXPECT_EQ(e.pressured_since, kT0);
  }

  // The wait lasts 1,200 ms. Ending it stores the new credit, clears the start stamp, and adds the
  // length to both the total and the max. A second end finds no wait and returns false.
  const uint64_t end = kT0 + 1200 * kMs;
  EXPECT_TRUE(probe.end_credit_wait(end, 70000));
  EXPECT_FALSE(probe.end_credit_wait(end + kMs, 70000));
  o = probe.load();
  EXPECT_EQ(o.credit, 70000u);
  EXPECT_EQ(o.credit_wait_started, 0u);
  EXPECT_EQ(o.total_pressured, 1200 * kMs);
  EXPECT_EQ(o.max_pressured, 1200 * kMs);
  EXPECT_EQ(o.last_pressure_reason, kCredit);
  EXPECT_EQ(o.last_pressure_ended, end);

  struct {
    uint64_t after;
    uint32_t level;
    uint32_t reasons;
  } const after[] = {{0, kRecovering, kCredit}, {kHold - 1, kRecovering, kCredit}, {kHold, kNormal, 0}};
  for (const auto& step : after) {
    const PressureEvaluation e = evaluate_pressure(o, t, true, end + step.after);
    EXPECT_EQ(e.level, step.level) << step.after;
    EXPECT_EQ(e.reasons, step.reasons);
    EXPECT_EQ(e.pressured_since, 0u);
    EXPECT_EQ(e.current_pressure, 0u);
    EXPECT_EQ(e.max_pressure, 1200 * kMs);
  }
}

// A wait that ends on its starting nanosecond still ends an episode. It adds 0 to the total but
// stamps last_pressure_ended, so the session is recovering.
TEST(StreamPressureProbe, EveryCreditWaitCountsHoweverShort) {
  PressureProbe probe(kPublish, 100);
  ASSERT_TRUE(probe.begin_credit_wait(kT0, 0));
  ASSERT_TRUE(probe.end_credit_wait(kT0, 0));
  const PressureObservation o = probe.load();
  EXPECT_EQ(o.total_pressured, 0u);
  EXPECT_EQ(o.last_pressure_ended, kT0);
  EXPECT_EQ(evaluate_pressure(o, defaults(), true, kT0).level, kRecovering);
}

// end_operation's second argument is the minimum duration that makes the operation an episode;
// kWarn here. A shorter operation updates only last_operation_duration, and the episode fields
// stay at 0.
TEST(StreamPressureProbe, OperationsCountFromTheMinimumDuration) {
  struct {
    const char* name;
    uint32_t reason;
    uint64_t duration;
    bool pressured;
  } const cases[] = {
      {"send 1 ms short of warn", kSend, 99 * kMs, false},
      {"send 1 ns short of warn", kSend, kWarn - 1, false},
      {"send at warn", kSend, kWarn, true},
      {"callback past warn", kCallback, 250 * kMs, true},
      {"receive at warn", kReceive, kWarn, true},
      {"instant receive", kReceive, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PressureProbe probe(kSubscribe, 100);
    // A subscriber probe takes the same operation calls as a publisher; only the direction
    // differs.
    probe.begin_operation(kT0, c.reason);
    EXPECT_EQ(probe.load().operation_started, kT0);
    EXPECT_EQ(probe.load().operation_reason, c.reason);
    EXPECT_EQ(probe.end_operation(kT0 + c.duration, kWarn), c.pressured);
    const PressureObservation o = probe.load();
    EXPECT_EQ(o.operation_started, 0u);
    EXPECT_EQ(o.last_operation_duration, c.duration);
    EXPECT_EQ(o.total_pressured, c.pressured ? c.duration : 0);
    EXPECT_EQ(o.max_pressured, c.pressured ? c.duration : 0);
    EXPECT_EQ(o.last_pressure_ended, c.pressured ? kT0 + c.duration : 0);
    EXPECT_EQ(o.last_pressure_reason, c.pressured ? c.reason : 0);
    // Evaluated at the end stamp, so a pressured operation has just ended and reads as recovering.
    const PressureEvaluation e = evaluate_pressure(o, defaults(), true, kT0 + c.duration);
    EXPECT_EQ(e.level, c.pressured ? kRecovering : kNormal);
    EXPECT_EQ(e.reasons, c.pressured ? c.reason : 0);
  }
}

// One probe carries every step, so each expectation includes the effects of the steps before it.
TEST(StreamPressureProbe, OperationBookkeeping) {
  PressureProbe probe(kPublish, 100);
  // Nothing in progress: nothing changes.
  EXPECT_FALSE(probe.end_operation(kT0, 0));
  EXPECT_EQ(probe.load().last_operation_duration, 0u);

  // A new operation replaces the one in progress, stamp and reason.
  probe.begin_operation(kT0, kSend);
  // The second begin overwrites the stamp and the reason. The duration is measured from 10 ms (310
  // - 10 = 300 ms), and the reason is callback.
  probe.begin_operation(kT0 + 10 * kMs, kCallback);
  EXPECT_TRUE(probe.end_operation(kT0 + 310 * kMs, kWarn));
  PressureObservation o = probe.load();
  EXPECT_EQ(o.last_operation_duration, 300 * kMs);
  EXPECT_EQ(o.last_pressure_reason, kCallback);

  // Episodes add up; the longest only rises.
  probe.begin_operation(kT0 + 400 * kMs, kSend);
  // 150 ms is at least warn, so the total becomes 300 + 150 = 450 ms. The max stays 300 ms because
  // 150 ms is smaller.
  EXPECT_TRUE(probe.end_operation(kT0 + 550 * kMs, kWarn));
  probe.begin_operation(kT0 + 600 * kMs, kSend);
  EXPECT_FALSE(probe.end_operation(kT0 + 610 * kMs, kWarn));  // short: only the duration is kept
  o = probe.load();
  EXPECT_EQ(o.total_pressured, 450 * kMs);
  EXPECT_EQ(o.max_pressured, 300 * kMs);
  EXPECT_EQ(o.last_operation_duration, 10 * kMs);
  EXPECT_EQ(o.last_pressure_reason, kSend);
  EXPECT_EQ(o.last_pressure_ended, kT0 + 550 * kMs);

  // An end stamped before the start lasts 0 ns.
  probe.begin_operation(kT0 + 700 * kMs, kSend);
  // With a minimum of 0, even a duration clamped to 0 counts as an episode and returns true, while
  // adding nothing to the total.
  EXPECT_TRUE(probe.end_operation(kT0 + 690 * kMs, 0));
  o = probe.load();
  EXPECT_EQ(o.last_operation_duration, 0u);
  EXPECT_EQ(o.total_pressured, 450 * kMs);
}

// The credit wait begins at 300 ms and the send at 0. At 400 ms the wait is 100 ms old and the
// send is 400 ms old, at or above warn, so both reasons count. since is the send's earlier stamp,
// and current is 400 ms.
TEST(StreamPressureProbe, CreditWaitAndLongSendTogether) {
  PressureProbe probe(kPublish, 100);
  probe.set_window(4096, 1 << 20);
  ASSERT_TRUE(probe.begin_credit_wait(kT0 + 300 * kMs, 4096));
  probe.begin_operation(kT0, kSend);
  const PressureObservation o = probe.load();
  PressureEvaluation e = evaluate_pressure(o, defaults(), true, kT0 + 400 * kMs);
  EXPECT_EQ(e.level, kElevated);
  EXPECT_EQ(e.reasons, kCredit | kSend);
  EXPECT_EQ(e.pressured_since, kT0);
  EXPECT_EQ(e.current_pressure, 400 * kMs);
  // At 1,000 ms the send reaches critical while the wait is only 700 ms old. The max is the
  // current 1,000 ms, because the probe has no stored episode.
  e = evaluate_pressure(o, defaults(), true, kT0 + kCrit);
  EXPECT_EQ(e.level, kCritical);  // the send reached critical first
  EXPECT_EQ(e.max_pressure, kCrit);
}

// Zero is the "none" value for every stamp, so a clock reading of 0 is stored as 1.
TEST(StreamPressureProbe, ClockReadingZeroIsStoredAsOne) {
  PressureProbe probe(kSubscribe, 100);
  ASSERT_TRUE(probe.begin_credit_wait(0, 0));
  probe.begin_operation(0, kReceive);
  probe.observe_delivery(10, 0);
  PressureObservation o = probe.load();
  EXPECT_EQ(o.credit_wait_started, 1u);
  EXPECT_EQ(o.operation_started, 1u);
  EXPECT_EQ(o.last_delivery, 1u);
  // The stored stamp is not mistaken for "none": the wait ends as one.
  EXPECT_TRUE(probe.end_credit_wait(0, 0));
  // Ending at 0, before the stored stamp of 1, lasts 0 ns. It counts because the minimum is 0, and
  // the end stamp of 0 is also stored as 1.
  EXPECT_TRUE(probe.end_operation(0, 0));
  o = probe.load();
  EXPECT_EQ(o.last_pressure_ended, 1u);
  EXPECT_EQ(o.total_pressured, 0u);
}

TEST(StreamPressureProbe, ConstructionAndWindow) {
  // 250 ms is stored as 250,000,000 ns in rate_window_ns.
  PressureProbe probe(kSubscribe, 250);
  EXPECT_EQ(probe.direction(), kSubscribe);
  EXPECT_EQ(probe.rate_window_ns(), 250 * kMs);
  PressureObservation o = probe.load();
  EXPECT_EQ(o.direction, kSubscribe);
  EXPECT_EQ(o.credit, 0u);
  EXPECT_EQ(o.total_pressured, 0u);
  EXPECT_EQ(o.last_delivery, 0u);
  // Credit 0 is stored as given. It does not mean "unset".
  probe.set_window(0, 1u << 24);
  o = probe.load();
  EXPECT_EQ(o.credit, 0u);
  EXPECT_EQ(o.window, 1u << 24);
  // Not live whatever the probe holds.
  EXPECT_EQ(evaluate_pressure(o, defaults(), false, kT0).level, kInactive);
}

// ---------------------------------------------------------------------------
// Delivery rate.

TEST(StreamPressureRate, WindowsAndRates) {
  // One observe_delivery call. at is an offset, so each case reads relative to kT0.
  struct Delivery {
    uint64_t bytes;
    uint64_t at;  // ns after kT0
  };
  struct RateCase {
    const char* name;
    uint32_t window_ms;
    std::vector<Delivery> deliveries;
    uint64_t rate;
  };
  // The largest byte count whose product with 1,000,000,000 fits in 64 bits. The rate is bytes ×
  // 10^9 / elapsed ns, so this is the edge at which that product overflows.
  const uint64_t kSatBytes = kMaxU64 / 1000000000ull;  // 18,446,744,073
  // Traced rules: the first delivery opens a window and its bytes are not counted. A delivery at
  // or past the window length closes it and starts the next one at its own stamp. For example,
  // 1,000 bytes at 100 ms closes the window; then 500 + 1,500 bytes over the next 100 ms gives
  // 2,000 × 10^9 / 10^8 = 20,000. Seven bytes over 300 ms truncate to 23. Overflowing sums and
  // products saturate.
  const RateCase cases[] = {
      {"first delivery only opens the window", 100, {{5000000, 0}}, 0},
      {"1,000,000 bytes over exactly 100 ms", 100, {{123, 0}, {1000000, 100 * kMs}}, 10000000},
      {"window not yet over", 100, {{1, 0}, {1000000, 100 * kMs - 1}}, 0},
      {"bytes add up until the window closes",
       100,
       {{1, 0}, {1000, 10 * kMs}, {1000, 50 * kMs}, {1000, 200 * kMs}},
       15000},
      {"a closed window opens the next one",
       100,
       {{1, 0}, {1000, 100 * kMs}, {500, 150 * kMs}, {1500, 200 * kMs}},
       20000},
      {"an empty window sets the rate to 0", 100, {{1, 0}, {1000, 100 * kMs}, {0, 200 * kMs}}, 0},
      {"integer division", 100, {{1, 0}, {7, 300 * kMs}}, 23},
      {"largest byte count that does not overflow", 1000, {{1, 0}, {kSatBytes, 1000 * kMs}}, kSatBytes},
      {"one more byte saturates", 1000, {{1, 0}, {kSatBytes + 1, 1000 * kMs}}, kMaxU64},
      {"window bytes saturate", 100, {{1, 0}, {kMaxU64 - 1, 10 * kMs}, {5, 100 * kMs}}, kMaxU64},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.name);
    PressureProbe probe(kSubscribe, c.window_ms);
    for (const Delivery& d : c.deliveries) probe.observe_delivery(d.bytes, kT0 + d.at);
    const PressureObservation o = probe.load();
    EXPECT_EQ(o.delivery_rate, c.rate);
    // last_delivery follows each delivery, including one that only opens a window.
    EXPECT_EQ(o.last_delivery, kT0 + c.deliveries.back().at);
  }
}

// The steps run in order on one probe: 3,000 bytes over 30 ms give 3,000 × 10^9 / 3×10^7 =
// 100,000. Later windows that hold no counted bytes, or that have no elapsed time, leave that rate
// unchanged.
TEST(StreamPressureRate, FinishingTheWindow) {
  // An open window with bytes sets the rate and closes.
  PressureProbe probe(kPublish, 100);
  probe.observe_delivery(1, kT0);
  probe.observe_delivery(3000, kT0 + 10 * kMs);
  probe.finish_delivery_window(kT0 + 30 * kMs);
  EXPECT_EQ(probe.load().delivery_rate, 100000u);
  // Closed: the next delivery opens a new window without counting.
  probe.observe_delivery(5000, kT0 + 40 * kMs);
  probe.finish_delivery_window(kT0 + 50 * kMs);
  EXPECT_EQ(probe.load().delivery_rate, 100000u);
  // With no window open, finishing changes nothing.
  probe.finish_delivery_window(kT0 + 60 * kMs);
  EXPECT_EQ(probe.load().delivery_rate, 100000u);
  // A window that holds bytes but began at the finishing stamp: no rate.
  probe.observe_delivery(1, kT0 + 70 * kMs);
  probe.observe_delivery(1000, kT0 + 70 * kMs);
  probe.finish_delivery_window(kT0 + 70 * kMs);
  EXPECT_EQ(probe.load().delivery_rate, 100000u);
  // A saturated window saturates the rate.
  probe.observe_delivery(1, kT0 + 80 * kMs);
  probe.observe_delivery(kMaxU64, kT0 + 81 * kMs);
  probe.finish_delivery_window(kT0 + 90 * kMs);
  EXPECT_EQ(probe.load().delivery_rate, kMaxU64);
}

// 2,000 counted bytes over 1 ms: 2,000 × 10^9 / 10^6 = 2,000,000.
TEST(StreamPressureRate, ZeroLengthWindowWaitsForTheClock) {
  // A probe built with a rate window of 0 closes a window as soon as time has
  // passed, never dividing by a zero length.
  PressureProbe probe(kSubscribe, 0);
  probe.observe_delivery(1, kT0);
  // Same stamp as the opening delivery: no time has passed, so the window stays open and the rate
  // stays 0.
  probe.observe_delivery(1000, kT0);
  EXPECT_EQ(probe.load().delivery_rate, 0u);
  probe.observe_delivery(1000, kT0 + kMs);
  EXPECT_EQ(probe.load().delivery_rate, 2000000u);
}

// ---------------------------------------------------------------------------
// Operation scope.

TEST(StreamPressureScope, FinishEndsTheOperationOnce) {
  // The constructor arguments are the probe, an optional mutex, an optional condition variable,
  // the minimum duration, the reason, and the start stamp. Construction begins the operation at
  // once.
  PressureProbe probe(kSubscribe, 100);
  {
    PressureOperationScope scope(probe, nullptr, nullptr, kWarn, kReceive, kT0);
    EXPECT_EQ(probe.load().operation_started, kT0);
    EXPECT_EQ(probe.load().operation_reason, kReceive);
    // The first finish returns end_operation's result: true, since exactly warn has passed. Every
    // later finish returns false and leaves the probe alone.
    EXPECT_TRUE(scope.finish(kT0 + kWarn));
    EXPECT_FALSE(scope.finish(kT0 + 5 * kWarn));
  }  // destruction after finish changes nothing
  PressureObservation o = probe.load();
  EXPECT_EQ(o.operation_started, 0u);
  EXPECT_EQ(o.last_operation_duration, kWarn);
  EXPECT_EQ(o.total_pressured, kWarn);

  // The operation lasts one nanosecond short of warn. It is timed, but it is not an episode, so
  // the total stays at kWarn.
  PressureOperationScope short_scope(probe, nullptr, nullptr, kWarn, kReceive, kT0 + kCrit);
  EXPECT_FALSE(short_scope.finish(kT0 + kCrit + kWarn - 1));
  o = probe.load();
  EXPECT_EQ(o.last_operation_duration, kWarn - 1);
  EXPECT_EQ(o.total_pressured, kWarn);
}

TEST(StreamPressureScope, DestructionEndsTheOperationOnTheClock) {
  PressureProbe probe(kSubscribe, 100);
  // The real clock is used because destruction ends the operation at the clock's time, not at a
  // given stamp.
  const uint64_t now = tavrin::v2::internal::pressure_now_ns();
  // Guards the start stamp now - 200 ms against wrapping.
  ASSERT_GT(now, 200 * kMs);
  { PressureOperationScope scope(probe, nullptr, nullptr, kWarn, kReceive, now - 200 * kMs); }
  const PressureObservation o = probe.load();
  EXPECT_EQ(o.operation_started, 0u);
  // At least 200 ms have passed, which is past warn, so the operation is an episode and its full
  // length goes into the total.
  EXPECT_GE(o.last_operation_duration, 200 * kMs);
  EXPECT_EQ(o.total_pressured, o.last_operation_duration);
  EXPECT_EQ(o.last_pressure_reason, kReceive);

  // The clock-reading constructor and finish: a fast operation is timed but
  // not pressured.
  PressureOperationScope scope(probe, nullptr, nullptr, 60000 * kMs, kSend);
  EXPECT_NE(probe.load().operation_started, 0u);
  EXPECT_FALSE(scope.finish());
  EXPECT_EQ(probe.load().operation_started, 0u);
  EXPECT_LT(probe.load().last_operation_duration, 60000 * kMs);
}

// A waiter looks at the probe under the mutex, then waits. An episode that
// ends between its look and its wait must still wake it: the notify passes
// through the mutex, so it cannot come before the wait.
TEST(StreamPressureScope, PressuredEndWakesAWaiterThatJustLooked) {
  PressureProbe probe(kSubscribe, 100);
  std::mutex mutex;
  std::condition_variable changes;
  // Passing the mutex and the condition variable makes the end of an episode notify through them.
  PressureOperationScope scope(probe, &mutex, &changes, kWarn, kCallback, kT0);
  tavrin_test::Latch looked(1);
  std::atomic<bool> notified{false};
  bool woke = false;
  std::thread waiter([&] {
    // The waiter holds the mutex from its look until wait_for releases it. If finish takes the
    // mutex before it notifies, finish has to wait until then.
    std::unique_lock<std::mutex> lock(mutex);
    looked.count_down();
    // Between the look and the wait: a notify that did not pass through
    // the mutex would be over by the end of this.
    (void)tavrin_test::eventually([&] { return notified.load(); }, 50);
    // woke is true only if a notify arrived before the deadline. A notify sent while the waiter
    // was still polling would be lost.
    woke = changes.wait_for(lock, std::chrono::milliseconds(tavrin_test::kDeadlineMs)) == std::cv_status::no_timeout;
  });
  EXPECT_TRUE(looked.wait());
  // If finish blocks on the mutex, notified is set only after the waiter's polling gives up, and
  // the notify still lands once the waiter is waiting.
  EXPECT_TRUE(scope.finish(kT0 + kWarn));
  notified.store(true);
  waiter.join();
  EXPECT_TRUE(woke) << "the end of the episode was signalled before the waiter waited";
}

// ---------------------------------------------------------------------------
// Settings projection from the lane configuration's tail.

// The lane configuration's layout: the projection reads only its four
// pressure fields, and only where struct_size reaches.
struct LaneConfig {
  // Read by the projection to decide which pressure fields exist. The settings table varies it
  // from 72 to 4,096.
  size_t struct_size;
  uint32_t flags;
  const char* bind_host;
  uint16_t port;
  size_t max_sessions;
  uint32_t max_frame;
  uint32_t max_window;
  uint32_t io_timeout_ms;
  uint32_t source_retry_wait_ms;
  uint32_t progress_frames;
  uint32_t progress_interval_ms;
  uint32_t publisher_threads;
  uint32_t subscriber_threads;
  const void* security;
  // The four pressure fields occupy bytes 80 to 96, so a declared size of 84 reaches warn, 88
  // reaches critical, 92 reaches hold, and 96 reaches the rate window.
  uint32_t pressure_warn_ms;
  uint32_t pressure_critical_ms;
  uint32_t pressure_hold_ms;
  uint32_t pressure_rate_window_ms;
};
#if UINTPTR_MAX == 0xffffffffffffffffu
// Pins the 64-bit offsets on which the size cases in the table depend.
static_assert(offsetof(LaneConfig, security) == 72);
static_assert(offsetof(LaneConfig, pressure_warn_ms) == 80);
static_assert(offsetof(LaneConfig, pressure_rate_window_ms) == 92);
static_assert(sizeof(LaneConfig) == 96);
#endif

// Validity rules shown here: warn must not exceed critical, the rate window must not exceed
// critical, and no field may exceed 60,000 ms, with equality allowed. An invalid result still
// carries the projected values, for example warn 2,000 against the default critical of 1,000.
TEST(StreamPressureSettings, ProjectionTable) {
  struct {
    const char* name;
    size_t size;
    uint32_t warn, critical, hold, rate;
    bool valid;
    uint32_t e_warn, e_critical, e_hold, e_rate;
  } const cases[] = {
      {"all zero: defaults", 96, 0, 0, 0, 0, true, 100, 1000, 500, 100},
      {"72 bytes ignores the tail", 72, 60001, 60001, 60001, 60001, true, 100, 1000, 500, 100},
      {"80 bytes ignores the tail", 80, 60001, 60001, 60001, 60001, true, 100, 1000, 500, 100},
      {"84 bytes reads warn only", 84, 300, 60001, 60001, 60001, true, 300, 1000, 500, 100},
      {"84 bytes: warn above default critical", 84, 2000, 5000, 0, 0, false, 2000, 1000, 500, 100},
      {"88 bytes reads critical", 88, 300, 5000, 60001, 60001, true, 300, 5000, 500, 100},
      {"92 bytes reads hold", 92, 300, 5000, 700, 60001, true, 300, 5000, 700, 100},
      {"96 bytes reads the rate window", 96, 300, 5000, 700, 250, true, 300, 5000, 700, 250},
      {"a larger declared size", 4096, 1, 2, 3, 2, true, 1, 2, 3, 2},
      {"warn above critical", 96, 2000, 1000, 0, 0, false, 2000, 1000, 500, 100},
      {"warn equal to critical", 96, 1000, 1000, 0, 0, true, 1000, 1000, 500, 100},
      {"rate window above critical", 96, 0, 1000, 0, 1500, false, 100, 1000, 500, 1500},
      {"rate window equal to critical", 96, 0, 1000, 0, 1000, true, 100, 1000, 500, 1000},
      {"rate window above the default critical", 96, 0, 0, 0, 1001, false, 100, 1000, 500, 1001},
      {"every field at its limit", 96, 60000, 60000, 60000, 60000, true, 60000, 60000, 60000, 60000},
      {"warn 60,001", 96, 60001, 60001, 0, 0, false, 60001, 60001, 500, 100},
      {"critical 60,001", 96, 0, 60001, 0, 0, false, 100, 60001, 500, 100},
      {"hold 60,001", 96, 0, 0, 60001, 0, false, 100, 1000, 60001, 100},
      {"rate window 60,001", 96, 0, 60001, 0, 60001, false, 100, 60001, 500, 60001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The object is always 96 bytes, but struct_size claims less, so the fields past the declared
    // size hold 60,001. Reading them would break the expected defaults or validity, which makes
    // any read beyond the declared size visible.
    LaneConfig config;
    // Zeroes every field the case does not set, including padding.
    memset(&config, 0, sizeof(config));
    config.struct_size = c.size;
    config.pressure_warn_ms = c.warn;
    config.pressure_critical_ms = c.critical;
    config.pressure_hold_ms = c.hold;
    config.pressure_rate_window_ms = c.rate;
    const PressureThresholds t = project_pressure_settings(config);
    EXPECT_EQ(t.valid, c.valid);
    // The three thresholds come back in nanoseconds, while the rate window stays in milliseconds.
    EXPECT_EQ(t.warn_ns, c.e_warn * kMs);
    EXPECT_EQ(t.critical_ns, c.e_critical * kMs);
    EXPECT_EQ(t.hold_ns, c.e_hold * kMs);
    EXPECT_EQ(t.rate_window_ms, c.e_rate);
  }
}

// ---------------------------------------------------------------------------
// Snapshot fields.

TEST(StreamPressureSnapshot, FillsProbeAndEvaluationFieldsOnly) {
  // Traced to now = 1,100 ms: the rate is 2,000 bytes over 100 ms = 20,000. The send lasts 300 ms,
  // which gives total 300 ms and last operation 300 ms. The wait begun at 500 ms is 600 ms old:
  // elevated, credit reason, since 500 ms, pressured 600 ms. The max is the larger of 300 and 600.
  PressureProbe probe(kPublish, 100);
  probe.set_window(512, 4096);
  probe.observe_delivery(1, kT0);
  probe.observe_delivery(2000, kT0 + 100 * kMs);
  probe.begin_operation(kT0 + 100 * kMs, kSend);
  ASSERT_TRUE(probe.end_operation(kT0 + 400 * kMs, kWarn));
  ASSERT_TRUE(probe.begin_credit_wait(kT0 + 500 * kMs, 512));
  const PressureObservation o = probe.load();
  const uint64_t now = kT0 + 1100 * kMs;
  const PressureEvaluation e = evaluate_pressure(o, defaults(), true, now);

  tavrin_v2_stream_pressure_snapshot_t s;
  // Filling with the byte 0xA5 makes every field that fill_pressure_snapshot leaves alone keep a
  // recognizable value.
  memset(&s, 0xA5, sizeof(s));
  // fill_pressure_snapshot leaves struct_size as set; the next check confirms it is unchanged.
  s.struct_size = sizeof(s);
  fill_pressure_snapshot(o, e, now, &s);
  EXPECT_EQ(s.struct_size, sizeof(s));
  EXPECT_EQ(s.direction, kPublish);
  EXPECT_EQ(s.level, kElevated);
  EXPECT_EQ(s.reasons, kCredit);
  EXPECT_EQ(s.credit, 512u);
  EXPECT_EQ(s.window, 4096u);
  EXPECT_EQ(s.captured_at_ns, now);
  EXPECT_EQ(s.pressured_since_ns, kT0 + 500 * kMs);
  EXPECT_EQ(s.last_delivery_at_ns, kT0 + 100 * kMs);
  EXPECT_EQ(s.delivery_rate, 20000u);
  EXPECT_EQ(s.pressured_ns, 600 * kMs);
  EXPECT_EQ(s.last_operation_ns, 300 * kMs);
  EXPECT_EQ(s.total_pressured_ns, 300 * kMs);
  EXPECT_EQ(s.max_pressured_ns, 600 * kMs);  // the wait in force is the longest
  // The record's own fields are left to the record.
  uint64_t untouched;
  // Builds the same fill pattern in a uint64_t, so the untouched 64-bit fields can be compared
  // against it.
  memset(&untouched, 0xA5, sizeof(untouched));
  EXPECT_EQ(s.pressure_sequence, untouched);
  EXPECT_EQ(s.pressure_transitions, untouched);
  EXPECT_EQ(s.changed_at_ns, untouched);

  // Passes only if a null destination returns without touching memory.
  fill_pressure_snapshot(o, e, now, nullptr);  // tolerated
}

// ---------------------------------------------------------------------------
// One writer per probe racing readers: every copy a reader takes must be one
// the writer left between two operations.

TEST(StreamPressureConcurrency, ReadersSeeConsistentCopies) {
  // Three probes, each with its own writer thread, and two reader threads that load every probe in
  // turn.
  constexpr int kProbes = 3;
  constexpr uint32_t kIterations = 20000;
  constexpr uint32_t kGap = 7;
  constexpr uint64_t kStep = kMs;
  constexpr uint64_t kWait = 5;
  std::vector<std::unique_ptr<PressureProbe>> probes;
  for (int i = 0; i < kProbes; ++i) {
    // With a 1 ms rate window and 1 ms between deliveries, each delivery after the first closes a
    // window of 100 bytes.
    probes.push_back(std::make_unique<PressureProbe>(kPublish, 1));
    // Written before any writer starts, so even the earliest load satisfies window == credit +
    // kGap.
    probes.back()->set_window(0, kGap);  // the registering thread writes first
  }

  // Iteration i at kT0 + i * kStep: set the window (credit i, window i + gap),
  // wait kWait ns for credit, then deliver.
  std::atomic<int> writers_left{kProbes};
  // Writers start only once both readers run, so the two really overlap.
  tavrin_test::Latch readers_ready(2);
  std::vector<std::thread> writers;
  for (int p = 0; p < kProbes; ++p) {
    writers.emplace_back([&, p] {
      EXPECT_TRUE(readers_ready.wait());
      PressureProbe& probe = *probes[p];
      // Iteration i leaves credit i, window i + kGap, one more 5 ns episode ending at kT0 + i ms +
      // 5 ns, and a delivery at the next nanosecond.
      for (uint32_t i = 1; i <= kIterations; ++i) {
        const uint64_t at = kT0 + i * kStep;
        probe.set_window(i, i + kGap);
        probe.begin_credit_wait(at, i);
        probe.end_credit_wait(at + kWait, i);
        probe.observe_delivery(100, at + kWait + 1);
      }
      writers_left.fetch_sub(1, std::memory_order_acq_rel);
    });
  }

  // Counts copies that match no state the writer could have left between two calls.
  std::atomic<uint64_t> torn{0};
  std::atomic<uint64_t> loads{0};
  auto read_all = [&] {
    // Kept per reader and per probe, since the total may only grow within one reader's view.
    std::vector<uint64_t> last_total(kProbes, 0);
    // Counting down before the first load releases the writers, so loads overlap writes from the
    // start.
    readers_ready.count_down();
    do {
      for (int p = 0; p < kProbes; ++p) {
        const PressureObservation o = probes[p]->load();
        loads.fetch_add(1, std::memory_order_relaxed);
        const uint64_t credit = o.credit;
        // Each copy must match one of three points in an iteration. During a wait, the stamp is
        // iteration credit's and the total covers credit - 1 episodes. Otherwise the total covers
        // credit or credit - 1 episodes, depending on whether the wait has ended.
        bool ok = o.window == credit + kGap && o.total_pressured >= last_total[p];
        if (o.credit_wait_started != 0) {
          ok = ok && o.credit_wait_started == kT0 + credit * kStep && o.total_pressured == (credit - 1) * kWait;
        } else if (credit != 0) {
          ok = ok && (o.total_pressured == credit * kWait || o.total_pressured == (credit - 1) * kWait);
        }
        // The number of completed episodes recovers the stamp and max that the last episode must
        // have left. With credit 3 and total 15 ns, episodes is 3, so ended must be kT0 + 3 ms + 5
        // ns.
        const uint64_t episodes = o.total_pressured / kWait;
        ok = ok && o.last_pressure_ended == (episodes == 0 ? 0 : kT0 + episodes * kStep + kWait);
        ok = ok && o.max_pressured == (episodes == 0 ? 0 : kWait);
        if (!ok) torn.fetch_add(1, std::memory_order_relaxed);
        last_total[p] = o.total_pressured;
        (void)evaluate_pressure(o, defaults(), true, kT0 + credit * kStep);
      }
      std::this_thread::yield();
    } while (writers_left.load(std::memory_order_acquire) > 0);
  };
  std::thread reader_a(read_all);
  std::thread reader_b(read_all);
  for (std::thread& w : writers) w.join();
  reader_a.join();
  reader_b.join();

  // No reader saw a copy that the writer did not leave between two operations.
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_GT(loads.load(), 0u);
  for (int p = 0; p < kProbes; ++p) {
    const PressureObservation o = probes[p]->load();
    EXPECT_EQ(o.credit, kIterations);
    // Each of the 20,000 waits lasted exactly kWait ns.
    EXPECT_EQ(o.total_pressured, uint64_t{kIterations} * kWait);
    EXPECT_EQ(o.credit_wait_started, 0u);
    // 100 bytes per 1 ms window: 100 × 10^9 / 10^6 = 100,000 bytes per second.
    EXPECT_EQ(o.delivery_rate, uint64_t{100} * 1000000000u / kStep);  // one window per step
  }
}

}  // namespace
