// Pipe readiness on Linux and macOS: one poll for input.
#include <errno.h>
#include <poll.h>

#include "tavrin_runtime_v2.h"
#include "v2/src/port/pipe_wait.h"

namespace tavrin::v2::port {

int wait_pipe_readable(int fd, int timeout_ms) {
  if (fd < 0) return TAVRIN_V2_STATUS_IO;
  struct pollfd p = {fd, POLLIN, 0};
  const int rc = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  if (rc == 0) return TAVRIN_V2_STATUS_WOULD_BLOCK;
  if (rc < 0) return errno == EINTR ? TAVRIN_V2_STATUS_WOULD_BLOCK : TAVRIN_V2_STATUS_IO;
  // Data comes first: a pipe whose writer closed may still hold frames.
  if ((p.revents & POLLIN) != 0) return TAVRIN_V2_STATUS_OK;
  if ((p.revents & (POLLHUP | POLLNVAL)) != 0) return TAVRIN_V2_STATUS_CLOSED;
  if ((p.revents & POLLERR) != 0) return TAVRIN_V2_STATUS_IO;
  return TAVRIN_V2_STATUS_WOULD_BLOCK;
}

}  // namespace tavrin::v2::port
