// The parts of the waiter that every build shares.
#include <chrono>

#include "v2/src/port/port.h"
#include "v2/src/host/waiter.h"

namespace port = tavrin::v2::port;

extern "C" {

tavrin_v2_waiter_t* tavrin_v2_waiter_init_defaults(tavrin_v2_waiter_t* w) {
  if (w == nullptr) return nullptr;
  w->poller_fd = -1;
  w->watched_fd = -1;
  w->wake_read_fd = -1;
  w->wake_write_fd = -1;
  w->watched_handle = 0;
  w->wake_event = 0;
  w->spin_limit = kTavrinV2WaiterSpinLimit;
  w->yield_limit = kTavrinV2WaiterYieldLimit;
  w->idle_count = 0;
  return w;
}

int tavrin_v2_waiter_idle(tavrin_v2_waiter_t* w, uint32_t timeout_ms) {
  if (w == nullptr) return TAVRIN_V2_WAIT_ERROR;
  ++w->idle_count;
  if (w->idle_count < w->spin_limit) {
    // A reader woken by what this thread just wrote may have been queued
    // on this processor (a sync wake-up): let it run before spinning over it.
    if (w->idle_count == 1) {
      port::YieldThread();
      return TAVRIN_V2_WAIT_TIMEOUT;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kTavrinV2WaiterSpinSliceNs);
    do {
      port::CpuRelax();
    } while (std::chrono::steady_clock::now() < until);
    return TAVRIN_V2_WAIT_TIMEOUT;
  }
  if (w->idle_count < w->spin_limit + w->yield_limit) {
    port::YieldThread();
    return TAVRIN_V2_WAIT_TIMEOUT;
  }
  w->idle_count = 0;
  int rc = tavrin_v2_waiter_wait(w, timeout_ms);
  return rc < 0 ? TAVRIN_V2_WAIT_ERROR : rc;
}

void tavrin_v2_waiter_reset_idle(tavrin_v2_waiter_t* w) {
  if (w != nullptr) w->idle_count = 0;
}

}  // extern "C"
