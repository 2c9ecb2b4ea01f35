// Waiter on Windows: an anonymous pipe cannot be waited on, so the wait
// peeks the watched pipe in short sleeps and looks at a manual-reset event
// that notify sets.
#include <stdint.h>

#include "v2/src/port/port.h"
#include "v2/src/host/waiter.h"

namespace {

namespace port = tavrin::v2::port;

constexpr uint32_t kPollSliceMs = 4;

HANDLE wake_event(const tavrin_v2_waiter_t* w) { return reinterpret_cast<HANDLE>(w->wake_event); }

void close_handles(tavrin_v2_waiter_t* w) {
  if (w->wake_event != 0) CloseHandle(wake_event(w));
  w->wake_event = 0;
  w->watched_handle = 0;
  w->poller_fd = -1;
  w->watched_fd = -1;
  w->wake_read_fd = w->wake_write_fd = -1;
  w->idle_count = 0;
}

// Data, or a writer that has gone, is for the reader to see.
bool watched_ready(const tavrin_v2_waiter_t* w) {
  DWORD waiting = 0;
  port::PipePeek peek = port::PeekPipe(reinterpret_cast<HANDLE>(w->watched_handle), &waiting);
  return peek == port::PipePeek::kData || peek == port::PipePeek::kGone;
}

}  // namespace

extern "C" {

int tavrin_v2_waiter_open(tavrin_v2_waiter_t* w, int fd) {
  if (w == nullptr || fd < 0) return -1;
  close_handles(w);
  w->watched_fd = fd;
  HANDLE pipe = port::OsHandle(fd);
  HANDLE event = pipe != nullptr ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
  if (event == nullptr) {
    close_handles(w);
    return -1;
  }
  w->watched_handle = reinterpret_cast<intptr_t>(pipe);
  w->wake_event = reinterpret_cast<intptr_t>(event);
  w->poller_fd = fd;  // marks the waiter open
  return 0;
}

int tavrin_v2_waiter_close(tavrin_v2_waiter_t* w) {
  if (w != nullptr) close_handles(w);
  return 0;
}

int tavrin_v2_waiter_wait(tavrin_v2_waiter_t* w, uint32_t timeout_ms) {
  if (w == nullptr || w->poller_fd < 0 || w->wake_event == 0) return TAVRIN_V2_WAIT_ERROR;
  const bool forever = timeout_ms == kTavrinV2WaitForever;
  uint32_t slept = 0;
  for (;;) {
    // The wake-up is looked at first, so a notify is never hidden behind
    // data that keeps arriving.
    DWORD state = WaitForSingleObject(wake_event(w), 0);
    if (state == WAIT_OBJECT_0) {
      ResetEvent(wake_event(w));
      return TAVRIN_V2_WAIT_NOTIFIED;
    }
    if (state == WAIT_FAILED) return TAVRIN_V2_WAIT_ERROR;
    if (watched_ready(w)) return TAVRIN_V2_WAIT_READY;
    if (!forever && slept >= timeout_ms) return TAVRIN_V2_WAIT_TIMEOUT;
    const uint32_t left = forever ? kPollSliceMs : timeout_ms - slept;
    const uint32_t slice = left < kPollSliceMs ? left : kPollSliceMs;
    Sleep(slice);
    if (!forever) slept += slice;
  }
}

int tavrin_v2_waiter_notify(tavrin_v2_waiter_t* w) {
  if (w == nullptr || w->wake_event == 0) return -1;
  return SetEvent(wake_event(w)) ? 0 : -1;
}

}  // extern "C"
