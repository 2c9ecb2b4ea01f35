// The lane's own sockets: the IPv4 listener, accepting a connection and
// connecting to a receiving lane under one deadline with the stop and
// cancel flags watched.
#ifndef TAVRIN_V2_SRC_FILE_LANE_SOCKET_H
#define TAVRIN_V2_SRC_FILE_LANE_SOCKET_H

#include <stdint.h>

#include <atomic>
#include <string>

#include "tavrin_runtime_v2.h"
#include "v2/src/tcp/security.h"

namespace tavrin::v2::file_lane {

// Opens a non-blocking listener on `bind_host` (every address when empty)
// and `port`. 0 with the socket and the bound port; -1 when the host is not
// IPv4 text (or the socket layer cannot start); -5 on socket failures.
tavrin_v2_status_t open_listener(const std::string& bind_host, uint16_t port, int backlog, int* fd_out,
                                 uint16_t* port_out) noexcept;

// Accepts one connection and makes it non-blocking and close-on-exec
// (SO_NOSIGPIPE where the platform has it); -1 when there is none.
int accept_connection(int listener) noexcept;

// Resolves host:port (any address family) and connects to the first
// address that answers before `deadline`. 0 with the socket; -7 when a flag
// was set; -5 otherwise.
tavrin_v2_status_t connect_endpoint(const std::string& host, uint16_t port, internal::SteadyNs deadline,
                                    const std::atomic<bool>* stop, const std::atomic<bool>* cancel,
                                    int* fd_out) noexcept;

}  // namespace tavrin::v2::file_lane

#endif
