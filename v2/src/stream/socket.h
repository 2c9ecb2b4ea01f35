// Socket helpers of the stream lane: whole-buffer sends and receives under
// an idle deadline (every byte moved restarts it; a timeout of 0 means
// 1,000 ms), and the connect and listen steps. Each takes two optional
// flags, the lane's stop flag then the session's cancel flag; a set flag
// ends the call with -7. The cancel flag is honoured only before the first
// byte of a buffer or message, so a cancel never cuts a message in two; a
// stop can. Other results: -6 idle deadline passed, -5 socket or resolution
// failure or malformed header, -7 also when the peer closed.
#ifndef TAVRIN_V2_SRC_STREAM_SOCKET_H
#define TAVRIN_V2_SRC_STREAM_SOCKET_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "tavrin_runtime_v2.h"
#include "v2/src/file/socket_io.h"
#include "v2/src/stream/wire.h"
#include "v2/src/tcp/security.h"

namespace tavrin::v2::stream_lane {

using internal::PublicTcpSecureChannel;
using internal::SteadyNs;
using file_lane::kWaitReadable;
using file_lane::kWaitWritable;
// Waits for readiness in slices of at most 100 ms, watching both flags.
using file_lane::wait_socket_interruptible;

using Flag = std::atomic<bool>;

bool operation_cancel_requested(const Flag* stop, const Flag* cancel);

tavrin_v2_status_t send_all(int fd, PublicTcpSecureChannel* channel, const void* data, size_t length,
                            uint32_t timeout_ms, const Flag* stop, const Flag* cancel);

// `hard_deadline` (steady ns, 0 for none) bounds the whole receive however
// the peer trickles its bytes.
tavrin_v2_status_t receive_all(int fd, PublicTcpSecureChannel* channel, void* buffer, size_t length,
                               uint32_t timeout_ms, const Flag* stop, const Flag* cancel,
                               SteadyNs hard_deadline = 0);

// Whatever is readable now, without waiting: 0 with *got bytes (0 when none
// is ready), -7 the peer closed, -5 failure.
tavrin_v2_status_t receive_available(int fd, PublicTcpSecureChannel* channel, void* buffer, size_t capacity,
                                     size_t* got);

// Header and body as one message; the cancel flag is seen only before its
// first byte. -1 for a null body with a length or a type outside 1 to 7.
tavrin_v2_status_t send_message(int fd, PublicTcpSecureChannel* channel, MessageType type, const void* body,
                                uint32_t length, uint32_t timeout_ms, const Flag* stop, const Flag* cancel);

// -5 for a header decode_header refuses.
tavrin_v2_status_t receive_header(int fd, PublicTcpSecureChannel* channel, WireHeader* out, uint32_t timeout_ms,
                                  const Flag* stop, const Flag* cancel, SteadyNs hard_deadline = 0);

// Resolves host:port for any address family and tries each address under
// one deadline. 0 with a connected, non-blocking, close-on-exec socket.
tavrin_v2_status_t connect_endpoint(const char* host, uint16_t port, uint32_t timeout_ms, const Flag* stop,
                                    const Flag* cancel, int* fd_out);

// An IPv4 listener on a dotted address (NULL or "" for any). -1 for a host
// that is not dotted IPv4 or a null output; -5 for any socket failure.
tavrin_v2_status_t open_listener(const char* bind_host, uint16_t port, size_t backlog, int* fd_out,
                                 uint16_t* port_out);

// One pending connection, made non-blocking, close-on-exec, without SIGPIPE
// and tuned (no delay, keep-alive). -6 none pending; -5 accept failed (for
// instance out of descriptors); -7 the connection could not be prepared and
// was closed.
tavrin_v2_status_t accept_connection(int listen_fd, int* fd_out);

}  // namespace tavrin::v2::stream_lane

#endif
