// Waiter on Linux: epoll over the watched descriptor and an event counter
// that serves as both wake ends.
#include <errno.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "v2/src/host/waiter.h"

namespace {

constexpr uint64_t kWakeTag = 1;
constexpr uint64_t kWatchedTag = 2;

void close_handles(tavrin_v2_waiter_t* w) {
  if (w->wake_read_fd >= 0) close(w->wake_read_fd);
  if (w->poller_fd >= 0) close(w->poller_fd);
  w->wake_read_fd = w->wake_write_fd = -1;
  w->poller_fd = -1;
  w->watched_fd = -1;
  w->idle_count = 0;
}

int watch(int epfd, int fd, uint64_t tag) {
  struct epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLERR | EPOLLHUP;
  ev.data.u64 = tag;
  return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
}

}  // namespace

extern "C" {

int tavrin_v2_waiter_open(tavrin_v2_waiter_t* w, int fd) {
  if (w == nullptr || fd < 0) return -1;
  close_handles(w);
  w->watched_fd = fd;
  w->poller_fd = epoll_create1(EPOLL_CLOEXEC);
  if (w->poller_fd >= 0) w->wake_read_fd = w->wake_write_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->poller_fd < 0 || w->wake_read_fd < 0 || watch(w->poller_fd, w->wake_read_fd, kWakeTag) != 0 ||
      watch(w->poller_fd, fd, kWatchedTag) != 0) {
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
  // UINT32_MAX becomes -1: no limit.
  const int timeout = static_cast<int>(timeout_ms);
  struct epoll_event ev;
  int n;
  do {
    n = epoll_wait(w->poller_fd, &ev, 1, timeout);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return TAVRIN_V2_WAIT_ERROR;
  if (n == 0) return TAVRIN_V2_WAIT_TIMEOUT;
  if (ev.data.u64 == kWakeTag) {
    uint64_t drained;
    while (read(w->wake_read_fd, &drained, sizeof(drained)) == static_cast<ssize_t>(sizeof(drained))) {
    }
    return TAVRIN_V2_WAIT_NOTIFIED;
  }
  return TAVRIN_V2_WAIT_READY;
}

int tavrin_v2_waiter_notify(tavrin_v2_waiter_t* w) {
  if (w == nullptr || w->wake_write_fd < 0) return -1;
  const uint64_t one = 1;
  for (;;) {
    if (write(w->wake_write_fd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one))) return 0;
    if (errno == EINTR) continue;
    // A saturated counter means a wake-up is already pending.
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

}  // extern "C"
