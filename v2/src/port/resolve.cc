// Name resolution for TCP connects, the same on every platform.
#include <stdio.h>
#include <string.h>

#include "v2/src/port/socket.h"

namespace tavrin::v2::port {

struct addrinfo* ResolveTcp(const char* host, uint16_t port, int flags) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  char service[8];
  snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
  struct addrinfo* list = nullptr;
  if (getaddrinfo(host, service, &hints, &list) != 0) return nullptr;
  return list;
}

}  // namespace tavrin::v2::port
