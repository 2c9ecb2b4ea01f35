// The shared IPv4 listener over the portable socket layer.
#include "v2/src/port/listener.h"

#include <string.h>

namespace tavrin::v2::port {

ListenerResult PrepareListener(const char* host, uint16_t port, int* fd_out, struct sockaddr_in* address) {
  *fd_out = -1;
  if (!NetworkStarted()) return ListenerResult::kNoNetwork;
  const int fd = OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) return ListenerResult::kFailed;
  SetListenerAddressReuse(fd);
  SetNoSigpipe(fd);
  memset(address, 0, sizeof(*address));
  address->sin_family = AF_INET;
  address->sin_port = htons(port);
  address->sin_addr.s_addr = htonl(INADDR_ANY);
  if (host != nullptr && host[0] != '\0' && inet_pton(AF_INET, host, &address->sin_addr) != 1) {
    CloseSocket(fd);
    return ListenerResult::kBadHost;
  }
  *fd_out = fd;
  return ListenerResult::kOk;
}

bool BindListener(int fd, const struct sockaddr_in& address, int backlog, uint16_t* port_out) {
  struct sockaddr_in bound = address;
  socklen_t length = sizeof(bound);
  if (bind(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &length) != 0) {
    return false;
  }
  *port_out = ntohs(bound.sin_port);
  return true;
}

ListenerResult OpenListener(const char* host, uint16_t port, int backlog, int* fd_out, uint16_t* port_out) {
  struct sockaddr_in address;
  int fd = -1;
  const ListenerResult prepared = PrepareListener(host, port, &fd, &address);
  if (prepared != ListenerResult::kOk) return prepared;
  if (!BindListener(fd, address, backlog, port_out)) {
    CloseSocket(fd);
    return ListenerResult::kFailed;
  }
  *fd_out = fd;
  return ListenerResult::kOk;
}

int OpenLaneListener(const char* host, uint16_t port, int backlog, int* fd_out, uint16_t* port_out) {
  *fd_out = -1;
  *port_out = 0;
  switch (OpenListener(host, port, backlog, fd_out, port_out)) {
    case ListenerResult::kOk:
      return 0;
    case ListenerResult::kNoNetwork:
    case ListenerResult::kBadHost:
      return -1;
    case ListenerResult::kFailed:
      break;
  }
  return -5;
}

}  // namespace tavrin::v2::port
