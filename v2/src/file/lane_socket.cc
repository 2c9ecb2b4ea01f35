// The lane's listener, accept and connect over the portable socket layer.
#include "v2/src/file/lane_socket.h"

#include "v2/src/file/socket_io.h"
#include "v2/src/port/listener.h"
#include "v2/src/port/socket.h"

namespace tavrin::v2::file_lane {

namespace {

void close_and_clear(int* fd) {
  port::CloseSocket(*fd);
  *fd = -1;
}

// Connects one resolved address; the socket, or -1.
int connect_address(const struct addrinfo* ai, internal::SteadyNs deadline, const std::atomic<bool>* stop,
                    const std::atomic<bool>* cancel) {
  int fd = port::OpenSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (fd < 0) return -1;
  port::SetNoSigpipe(fd);
  if (connect(fd, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen)) == 0) return fd;
  if (!port::IsConnectInProgress(port::LastSocketError()) ||
      wait_socket_interruptible(fd, kWaitWritable, deadline, stop, cancel) != TAVRIN_V2_STATUS_OK) {
    close_and_clear(&fd);
    return -1;
  }
  int error = 0;
  socklen_t length = sizeof(error);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0 || error != 0) {
    close_and_clear(&fd);
  }
  return fd;
}

}  // namespace

tavrin_v2_status_t open_listener(const std::string& bind_host, uint16_t port, int backlog, int* fd_out,
                                 uint16_t* port_out) noexcept {
  return port::OpenLaneListener(bind_host.c_str(), port, backlog, fd_out, port_out);
}

int accept_connection(int listener) noexcept {
  const int fd = port::AcceptSocket(listener);
  if (fd >= 0) port::SetNoSigpipe(fd);
  return fd;
}

tavrin_v2_status_t connect_endpoint(const std::string& host, uint16_t port, internal::SteadyNs deadline,
                                    const std::atomic<bool>* stop, const std::atomic<bool>* cancel,
                                    int* fd_out) noexcept {
  *fd_out = -1;
  if (host.empty() || port == 0 || !port::NetworkStarted()) return TAVRIN_V2_STATUS_IO;
  struct addrinfo* list = port::ResolveTcp(host.c_str(), port, 0);
  if (list == nullptr) return TAVRIN_V2_STATUS_IO;
  int fd = -1;
  for (const struct addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    if (any_flag_set(stop, cancel)) break;
    fd = connect_address(ai, deadline, stop, cancel);
  }
  freeaddrinfo(list);
  if (fd < 0) return any_flag_set(stop, cancel) ? TAVRIN_V2_STATUS_CLOSED : TAVRIN_V2_STATUS_IO;
  *fd_out = fd;
  return TAVRIN_V2_STATUS_OK;
}

}  // namespace tavrin::v2::file_lane
