// Waiter on macOS: kqueue over the watched descriptor and a wake pipe.
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/event.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "v2/src/host/pipe_lane.h"
#include "v2/src/host/waiter.h"

namespace {

constexpr intptr_t kWakeTag = 1;
constexpr intptr_t kWatchedTag = 2;

void close_handles(tavrin_v2_waiter_t* w) {
  if (w->wake_write_fd >= 0) close(w->wake_write_fd);
  if (w->wake_read_fd >= 0) close(w->wake_read_fd);
  if (w->poller_fd >= 0) close(w->poller_fd);
  w->wake_read_fd = w->wake_write_fd = -1;
  w->poller_fd = -1;
  w->watched_fd = -1;
  w->idle_count = 0;
}

// Creates the wake pipe; both ends close-on-exec and non-blocking, so a
// notify into a full pipe returns instead of blocking.
int open_wake_pipe(tavrin_v2_waiter_t* w) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  w->wake_read_fd = fds[0];
  w->wake_write_fd = fds[1];
  if (tavrin_v2_platform_lane_set_fd_flags(fds[0]) != 0 ||
      tavrin_v2_platform_lane_set_fd_flags(fds[1]) != 0) {
    return -1;
  }
  // A notify racing with close must not end the process.
  (void)fcntl(fds[1], F_SETNOSIGPIPE, 1);
  return 0;
}

void drain_wake_pipe(int fd) {
  unsigned char chunk[64];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;
  }
}

}  // namespace

extern "C" {

static int tavrin_v2_waiter_add_kqueue_fd(int kq, int fd, intptr_t tag) {
  struct kevent change;
  EV_SET(&change, fd, EVFILT_READ, EV_ADD | EV_ENABLE, 0, 0, reinterpret_cast<void*>(tag));
  return kevent(kq, &change, 1, nullptr, 0, nullptr);
}

int tavrin_v2_waiter_open(tavrin_v2_waiter_t* w, int fd) {
  if (w == nullptr || fd < 0) return -1;
  close_handles(w);
  w->watched_fd = fd;
  w->poller_fd = kqueue();
  if (w->poller_fd < 0 || fcntl(w->poller_fd, F_SETFD, FD_CLOEXEC) != 0 || open_wake_pipe(w) != 0 ||
      tavrin_v2_waiter_add_kqueue_fd(w->poller_fd, w->wake_read_fd, kWakeTag) != 0 ||
      tavrin_v2_waiter_add_kqueue_fd(w->poller_fd, fd, kWatchedTag) != 0) {
    close_handles(w);
    return -1;
  }
  return 0;
}

int tavrin_v2_waiter_close(tavrin_v2_waiter_t* w) {
  if (w != nullptr) close_handles(w);
  return 0;
}

int tavrin_v2_waiter_wait(tavrin_v2_waiter_t* w, uint32_t timeout_ms) {
  if (w == nullptr || w->poller_fd < 0) return TAVRIN_V2_WAIT_ERROR;
  struct timespec limit;
  limit.tv_sec = static_cast<time_t>(timeout_ms / 1000);
  limit.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
  // A NULL time-out waits without limit.
  const struct timespec* timeout = timeout_ms == kTavrinV2WaitForever ? nullptr : &limit;
  struct kevent event;
  int n;
  do {
    n = kevent(w->poller_fd, nullptr, 0, &event, 1, timeout);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return TAVRIN_V2_WAIT_ERROR;
  if (n == 0) return TAVRIN_V2_WAIT_TIMEOUT;
  if (reinterpret_cast<intptr_t>(event.udata) == kWakeTag) {
    drain_wake_pipe(w->wake_read_fd);
    return TAVRIN_V2_WAIT_NOTIFIED;
  }
  return TAVRIN_V2_WAIT_READY;
}

int tavrin_v2_waiter_notify(tavrin_v2_waiter_t* w) {
  if (w == nullptr || w->wake_write_fd < 0) return -1;
  const unsigned char one = 1;
  for (;;) {
    if (write(w->wake_write_fd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one))) return 0;
    if (errno == EINTR) continue;
    // A full pipe means a wake-up is already pending.
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

}  // extern "C"
