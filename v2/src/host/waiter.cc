// The parts of the waiter that every build shares.
#include "v2/src/port/port.h"
#include "v2/src/host/waiter.h"

extern "C" {

tavrin_v2_waiter_t* tavrin_v2_waiter_init_defaults(tavrin_v2_waiter_t* w) {
  if (w == nullptr) return nullptr;
  w->poller_fd = -1;
  w->watched_fd = -1;
  w->wake_read_fd = -1;
  w->wake_write_fd = -1;
  w->watched_handle = 0;
  w->wake_event = 0;
  w->idle_count = 0;
  w->spin = tavrin::v2::SpinRule();
  return w;
}

int tavrin_v2_waiter_idle(tavrin_v2_waiter_t* w, uint32_t timeout_ms) {
  if (w == nullptr) return TAVRIN_V2_WAIT_ERROR;
  if (w->idle_count++ == 0) tavrin::v2::spin_wait_begin(&w->spin);
  if (tavrin::v2::spin_slice(&w->spin)) return TAVRIN_V2_WAIT_TIMEOUT;
  // The next idle call begins a new wait, unless the caller finds its work
  // first and says so.
  w->idle_count = 0;
  int rc = tavrin_v2_waiter_wait(w, timeout_ms);
  return rc < 0 ? TAVRIN_V2_WAIT_ERROR : rc;
}

void tavrin_v2_waiter_reset_idle(tavrin_v2_waiter_t* w) {
  if (w == nullptr) return;
  w->idle_count = 0;
  if (w->spin.waiting()) w->spin.found(tavrin::v2::spin_clock_ns());
}

}  // extern "C"
