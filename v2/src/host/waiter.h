// Waiter: one thread sleeps until a descriptor is readable, a time-out
// passes, or another thread notifies it. Idle calls spin for a while before
// they block, as long as spinning has been paying (v2/src/host/spin.h), so
// a busy thread reacts fast to short gaps and a thread on shared cores does
// not stand in the way of the one it waits for. Each spinning call spins
// for a slice of time before it returns, so a caller that tries a read
// after every call makes a few dozen reads per gap, not hundreds.
#ifndef TAVRIN_V2_SRC_WAITER_H
#define TAVRIN_V2_SRC_WAITER_H

#include <stdint.h>

#include "v2/src/host/spin.h"

// Results of wait and idle.
enum {
  TAVRIN_V2_WAIT_READY = 0,
  TAVRIN_V2_WAIT_TIMEOUT = 1,
  TAVRIN_V2_WAIT_NOTIFIED = 2,
  TAVRIN_V2_WAIT_ERROR = 3,
};

inline constexpr uint32_t kTavrinV2WaitForever = UINT32_MAX;

struct tavrin_v2_waiter_t {
  int poller_fd;  // epoll or kqueue; on Windows the open marker
  int watched_fd;
  int wake_read_fd;   // Linux: the same event counter as wake_write_fd
  int wake_write_fd;
  intptr_t watched_handle;  // Windows only
  intptr_t wake_event;      // Windows only
  // Idle calls since the last block or reset; the first begins a wait.
  uint32_t idle_count;
  // Whether this thread's spins have been paying; the waiting thread's own.
  tavrin::v2::SpinRule spin;
};

extern "C" {

tavrin_v2_waiter_t* tavrin_v2_waiter_init_defaults(tavrin_v2_waiter_t* w);
int tavrin_v2_waiter_open(tavrin_v2_waiter_t* w, int fd);
// Does not close the watched descriptor.
int tavrin_v2_waiter_close(tavrin_v2_waiter_t* w);
int tavrin_v2_waiter_wait(tavrin_v2_waiter_t* w, uint32_t timeout_ms);
// One idle call: spins one slice and returns 1 while the spin may go on,
// else blocks as wait does. The owning thread calls reset_idle whenever it
// found work, which also tells the rule how long the wait was.
int tavrin_v2_waiter_idle(tavrin_v2_waiter_t* w, uint32_t timeout_ms);
void tavrin_v2_waiter_reset_idle(tavrin_v2_waiter_t* w);
// Callable from any thread; several notifies before a wait cost one wake.
int tavrin_v2_waiter_notify(tavrin_v2_waiter_t* w);

}  // extern "C"

#endif
