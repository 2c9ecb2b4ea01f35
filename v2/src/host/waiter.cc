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
  tavrin_v2_waiter_restart_idle(w);
  return w;
}

int tavrin_v2_waiter_idle(tavrin_v2_waiter_t* w, uint32_t timeout_ms) {
  if (w == nullptr) return TAVRIN_V2_WAIT_ERROR;
  if (w->in_gap == 0) {
    w->in_gap = 1;
    const uint32_t recent = (1u << kTavrinV2WaiterRecentGaps) - 1;
    const bool spin = (w->bridged_gaps & recent) != 0 || w->gap_count % kTavrinV2WaiterProbeEvery == 0;
    w->gap_spins = spin ? w->spin_limit : 0;
  }
  ++w->idle_count;
  const uint32_t spins = w->gap_spins < w->spin_limit ? w->gap_spins : w->spin_limit;
  if (w->idle_count < spins) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kTavrinV2WaiterSpinSliceNs);
    do {
      port::CpuRelax();
    } while (std::chrono::steady_clock::now() < until);
    return TAVRIN_V2_WAIT_TIMEOUT;
  }
  if (w->idle_count < spins + w->yield_limit) {
    port::YieldThread();
    return TAVRIN_V2_WAIT_TIMEOUT;
  }
  w->idle_count = 0;
  w->gap_blocked = 1;
  int rc = tavrin_v2_waiter_wait(w, timeout_ms);
  return rc < 0 ? TAVRIN_V2_WAIT_ERROR : rc;
}

void tavrin_v2_waiter_reset_idle(tavrin_v2_waiter_t* w) {
  if (w == nullptr) return;
  if (w->in_gap != 0) {
    w->bridged_gaps = (w->bridged_gaps << 1) | (w->gap_blocked != 0 ? 0u : 1u);
    ++w->gap_count;
  }
  w->in_gap = 0;
  w->gap_blocked = 0;
  w->idle_count = 0;
}

void tavrin_v2_waiter_restart_idle(tavrin_v2_waiter_t* w) {
  if (w == nullptr) return;
  w->idle_count = 0;
  w->in_gap = 0;
  w->gap_blocked = 0;
  w->gap_spins = w->spin_limit;
  w->bridged_gaps = 1;
  w->gap_count = 0;
}

}  // extern "C"
