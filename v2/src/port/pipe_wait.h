// Waiting until a pipe's read end has data, for readers that poll a stop
// flag between waits.
#ifndef TAVRIN_V2_SRC_PORT_PIPE_WAIT_H
#define TAVRIN_V2_SRC_PORT_PIPE_WAIT_H

namespace tavrin::v2::port {

// Waits at most `timeout_ms` for input on `fd`: 0 when data is waiting, -6
// when none came in time (or the wait was interrupted), -7 when the writer
// has gone and nothing is left to read, -5 when the wait failed.
int wait_pipe_readable(int fd, int timeout_ms);

}  // namespace tavrin::v2::port

#endif
