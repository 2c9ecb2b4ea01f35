#include "v2/src/runtime/stage.h"

#include "v2/src/host/alloc.h"

namespace {

thread_local tavrin_v2_stage_t* t_inline_stage = nullptr;

}  // namespace

void tavrin_v2_stage_open(tavrin_v2_stage_t* stage) { stage->token.store(kTavrinV2StageFree); }

void tavrin_v2_stage_close(tavrin_v2_stage_t* stage) { stage->token.store(kTavrinV2StageClosed); }

bool tavrin_v2_stage_try_claim(tavrin_v2_stage_t* stage) {
  uint32_t expected = kTavrinV2StageFree;
  if (!stage->token.compare_exchange_strong(expected, kTavrinV2StageHeld)) return false;
  // Whatever was parked goes first, and only the thread may make it.
  if (stage->has_parked.load() == 0) return true;
  tavrin_v2_stage_release(stage, [] { return true; });
  return false;
}

void tavrin_v2_stage_signal(tavrin_v2_stage_t* stage) {
  // Taking the lock orders this after the sleeper's look for work; the
  // signal comes after letting go, so the woken thread need not wait for it.
  { tavrin::v2::port::MutexLock lock(stage->wake_mu); }
  stage->wake->Signal();
}

tavrin_v2_stage_t* tavrin_v2_stage_running_inline() { return t_inline_stage; }

namespace tavrin::v2 {

InlineStep::InlineStep(tavrin_v2_stage_t* stage) : previous_(t_inline_stage) { t_inline_stage = stage; }
InlineStep::~InlineStep() { t_inline_stage = previous_; }

}  // namespace tavrin::v2

bool tavrin_v2_stage_park(tavrin_v2_stage_t* stage, const tavrin_v2_parked_handoff_t& handoff) {
  if (stage->parked_count == stage->parked_capacity) {
    const size_t capacity = stage->parked_capacity == 0 ? 4 : stage->parked_capacity * 2;
    void* grown = tavrin_v2_realloc(stage->parked, capacity * sizeof(tavrin_v2_parked_handoff_t));
    if (grown == nullptr) return false;
    stage->parked = static_cast<tavrin_v2_parked_handoff_t*>(grown);
    stage->parked_capacity = capacity;
  }
  stage->parked[stage->parked_count++] = handoff;
  stage->has_parked.store(1);
  return true;
}

void tavrin_v2_stage_cleanup(tavrin_v2_stage_t* stage) {
  tavrin_v2_free(stage->parked);
  stage->parked = nullptr;
  stage->parked_count = stage->parked_capacity = 0;
  stage->has_parked.store(0);
}
