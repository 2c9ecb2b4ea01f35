// The IPv4 listener every lane opens, in one place so each gets the same
// options: address reuse as the platform wants it, no SIGPIPE,
// non-blocking and close-on-exec.
#ifndef TAVRIN_V2_SRC_PORT_LISTENER_H
#define TAVRIN_V2_SRC_PORT_LISTENER_H

#include <stdint.h>

#include "v2/src/port/socket.h"

namespace tavrin::v2::port {

enum class ListenerResult {
  kOk,
  kNoNetwork,  // the socket layer could not be started
  kBadHost,    // the host is not an IPv4 literal
  kFailed,     // a socket call failed (LastSocketError tells which)
};

// A listener socket with every option set, and the address to bind it to:
// the host literal, or any address when the host is null or empty. On
// anything but kOk no socket is left open.
ListenerResult PrepareListener(const char* host, uint16_t port, int* fd_out, struct sockaddr_in* address);

// Binds a prepared socket, listens and reads the bound port back (the
// socket stays open on failure, with LastSocketError set).
bool BindListener(int fd, const struct sockaddr_in& address, int backlog, uint16_t* port_out);

// Both steps; on failure no socket is left open.
ListenerResult OpenListener(const char* host, uint16_t port, int backlog, int* fd_out, uint16_t* port_out);

// OpenListener as the lanes report it: 0, -1 (no socket layer, or the
// host is not an IPv4 literal) or -5 (a socket call failed).
int OpenLaneListener(const char* host, uint16_t port, int backlog, int* fd_out, uint16_t* port_out);

}  // namespace tavrin::v2::port

#endif
