// A pipeline stage (the processor, the local worker): a ring with one
// consumer at a time, whoever holds the stage's token. That is the stage's
// own thread, or a producing library thread that found the thread idle and
// the ring empty and runs the one step itself: a hand-over then costs no
// wake-up. An inline step never waits for a host pipe; a handoff that would
// wait is parked here, and the stage's thread makes it, in order, before it
// takes anything else.
#ifndef TAVRIN_V2_SRC_RUNTIME_STAGE_H
#define TAVRIN_V2_SRC_RUNTIME_STAGE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "v2/src/port/port.h"

struct tavrin_v2_local_delivery_job_t;

// Token states. Closed while the stage's thread is not running, so nobody
// runs a step that no one would be joined for.
inline constexpr uint32_t kTavrinV2StageFree = 0;
inline constexpr uint32_t kTavrinV2StageHeld = 1;
inline constexpr uint32_t kTavrinV2StageClosed = 2;

// A frame an inline step handed to a lane that was full.
struct tavrin_v2_parked_handoff_t {
  unsigned lane;
  void* data;
  size_t length;
  uint32_t ownership;
  // A local delivery that ends with this handoff (the thread finishes it),
  // or null.
  tavrin_v2_local_delivery_job_t* job;
  // The step found the lane full, and counted and signalled that: the
  // thread's handoff does not count it again.
  uint32_t wait_counted;
};

struct tavrin_v2_stage_t {
  tavrin_v2_stage_t(tavrin::v2::port::Mutex* mu, tavrin::v2::port::CondVar* cv) : wake_mu(mu), wake(cv) {}
  // The thread sleeps on `wake` under `wake_mu` while it has nothing to do.
  tavrin::v2::port::Mutex* const wake_mu;
  tavrin::v2::port::CondVar* const wake;
  std::atomic<uint32_t> token{kTavrinV2StageClosed};
  std::atomic<uint32_t> has_parked{0};
  // Owned by the token's holder.
  tavrin_v2_parked_handoff_t* parked = nullptr;
  size_t parked_count = 0;
  size_t parked_capacity = 0;
};

// The stage's thread: opens the token when it begins.
void tavrin_v2_stage_open(tavrin_v2_stage_t* stage);
// The stage's thread, under `wake_mu`: takes the token when there is work
// and nobody holds it.
template <typename HasWork>
bool tavrin_v2_stage_take_for_work(tavrin_v2_stage_t* stage, HasWork has_work) {
  if (!has_work() && stage->has_parked.load() == 0) return false;
  uint32_t expected = kTavrinV2StageFree;
  return stage->token.compare_exchange_strong(expected, kTavrinV2StageHeld);
}
// The stage's thread: waits until has_work() holds and the token is free,
// and takes the token.
template <typename HasWork>
void tavrin_v2_stage_claim(tavrin_v2_stage_t* stage, HasWork has_work) {
  tavrin::v2::port::MutexLock lock(stage->wake_mu);
  while (!tavrin_v2_stage_take_for_work(stage, has_work)) stage->wake->Wait();
}
// As tavrin_v2_stage_claim, but false (token not taken) once the monotonic
// clock reaches `deadline_ns`.
template <typename HasWork>
bool tavrin_v2_stage_claim_until(tavrin_v2_stage_t* stage, HasWork has_work, uint64_t deadline_ns) {
  tavrin::v2::port::MutexLock lock(stage->wake_mu);
  while (!tavrin_v2_stage_take_for_work(stage, has_work)) {
    if (!stage->wake->WaitUntilMonotonicNs(deadline_ns)) return false;
  }
  return true;
}
// The stage's thread, holding the token, as it ends.
void tavrin_v2_stage_close(tavrin_v2_stage_t* stage);

// A producer: takes the token when the stage's thread is idle and nothing is
// parked. False leaves the item to the thread (signal it).
bool tavrin_v2_stage_try_claim(tavrin_v2_stage_t* stage);
void tavrin_v2_stage_signal(tavrin_v2_stage_t* stage);
// Gives the token back; wakes the thread when has_work() holds or something
// was parked. has_work() is asked only once the token is free: a producer
// that queued while the token was held and failed to claim it has left its
// item to whoever lets go, and a look taken before letting go would miss it.
// Sequentially consistent against that push and failed claim: either the
// producer took the token, or its item is seen here.
template <typename HasWork>
void tavrin_v2_stage_release(tavrin_v2_stage_t* stage, HasWork has_work) {
  stage->token.store(kTavrinV2StageFree);
  if (has_work() || stage->has_parked.load() != 0) tavrin_v2_stage_signal(stage);
}
// The stage's own thread: it looks for work itself before it sleeps.
inline void tavrin_v2_stage_release_own(tavrin_v2_stage_t* stage) {
  tavrin_v2_stage_release(stage, [] { return false; });
}

// The stage whose step this thread runs for another thread, or null.
tavrin_v2_stage_t* tavrin_v2_stage_running_inline();

namespace tavrin::v2 {

// Marks this thread as running one step of `stage` inline.
class InlineStep {
 public:
  explicit InlineStep(tavrin_v2_stage_t* stage);
  ~InlineStep();
  InlineStep(const InlineStep&) = delete;
  InlineStep& operator=(const InlineStep&) = delete;

 private:
  tavrin_v2_stage_t* previous_;
};

}  // namespace tavrin::v2

// Parks one handoff (token held). False without memory: the caller makes
// the handoff itself.
bool tavrin_v2_stage_park(tavrin_v2_stage_t* stage, const tavrin_v2_parked_handoff_t& handoff);
// Hands every parked handoff to `make`, in order, and empties the list
// (token held).
template <typename Make>
void tavrin_v2_stage_flush_parked(tavrin_v2_stage_t* stage, Make make) {
  if (stage->has_parked.load() == 0) return;
  for (size_t i = 0; i < stage->parked_count; ++i) make(stage->parked[i]);
  stage->parked_count = 0;
  stage->has_parked.store(0);
}
// Frees the list; only once no thread can hold the token.
void tavrin_v2_stage_cleanup(tavrin_v2_stage_t* stage);

#endif
