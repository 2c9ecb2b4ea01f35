/*
 * Moves bytes and sets up connections for the stream lane. When a PublicTcpSecureChannel is given,
 * data goes through its read and write; otherwise raw sends and receives loop, waiting through
 * wait_socket_interruptible whenever the socket reports would-block. Shared rules: the stop flag
 * ends an operation with CLOSED at any point, cancel counts only until the first byte has moved,
 * and the idle deadline restarts on each byte unless a hard deadline comes first.
 * receive_available is the no-wait variant that ReceiveBuffer builds on.
 */
#include "v2/src/stream/socket.h"

#include <new>

#include "v2/src/port/listener.h"
#include "v2/src/port/socket.h"

namespace tavrin::v2::stream_lane {

namespace {

using file_lane::flag_set;
using file_lane::io_timeout_ns;
using internal::steady_now_ns;

// A hard deadline of 0 means none. Example: idle 100 and hard 50 give 50; hard 0 gives 100.
SteadyNs earliest(SteadyNs idle, SteadyNs hard) { return hard != 0 && hard < idle ? hard : idle; }

// Sends `first` then `second` in gathered calls; the cancel flag counts only
// while nothing has gone out.
tavrin_v2_status_t send_pair(int fd, const uint8_t* first, size_t first_n, const uint8_t* second, size_t second_n,
                             uint32_t timeout_ms, const Flag* stop, const Flag* cancel) {
  const int64_t timeout_ns = io_timeout_ns(timeout_ms);
  const size_t total = first_n + second_n;
  size_t sent = 0;
  // An idle deadline: it restarts after each successful send below.
  SteadyNs deadline = steady_now_ns() + timeout_ns;
  while (sent < total) {
    const Flag* watched_cancel = sent == 0 ? cancel : nullptr;
    if (operation_cancel_requested(stop, watched_cancel)) return TAVRIN_V2_STATUS_CLOSED;
    long n;
    if (sent < first_n) {
      // While the first buffer is unfinished, its rest and the whole second buffer go out in one
      // gathered call. Example: first 8, second 100, a send of 20 leaves sent 20, so the next pass
      // sends the last 88 bytes of second from offset 12.
      n = second_n != 0 ? port::SendTwoNoSignal(fd, first + sent, first_n - sent, second, second_n)
                        : port::SendNoSignal(fd, first + sent, first_n - sent);
    } else {
      n = port::SendNoSignal(fd, second + (sent - first_n), total - sent);
    }
    if (n > 0) {
      sent += static_cast<size_t>(n);
      deadline = steady_now_ns() + timeout_ns;
      continue;
    }
    // A zero-byte send is treated as a closed connection.
    if (n == 0) return TAVRIN_V2_STATUS_CLOSED;
    const int error = port::LastSocketError();
    // An interrupted call retries at once without waiting.
    if (port::IsInterrupted(error)) continue;
    if (!port::IsWouldBlock(error)) return TAVRIN_V2_STATUS_IO;
    const tavrin_v2_status_t waited = wait_socket_interruptible(fd, kWaitWritable, deadline, stop, watched_cancel);
    if (waited != TAVRIN_V2_STATUS_OK) return waited;
  }
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t channel_write(PublicTcpSecureChannel* channel, const void* data, size_t length,
                                 uint32_t timeout_ms, const Flag* stop, const Flag* cancel) {
  try {
    // The channel gets one absolute deadline for the whole write. Exceptions become NOMEM or IO so
    // that none crosses into the callers.
    return channel->write(static_cast<const uint8_t*>(data), length, steady_now_ns() + io_timeout_ns(timeout_ms),
                          stop, cancel);
  } catch (const std::bad_alloc&) {
    return TAVRIN_V2_STATUS_NOMEM;
  } catch (...) {
    return TAVRIN_V2_STATUS_IO;
  }
}

}  // namespace

bool operation_cancel_requested(const Flag* stop, const Flag* cancel) { return flag_set(stop) || flag_set(cancel); }

tavrin_v2_status_t send_all(int fd, PublicTcpSecureChannel* channel, const void* data, size_t length,
                            uint32_t timeout_ms, const Flag* stop, const Flag* cancel) {
  // Zero length succeeds even with a null pointer.
  if (length == 0) return TAVRIN_V2_STATUS_OK;
  if (data == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (channel != nullptr) return channel_write(channel, data, length, timeout_ms, stop, cancel);
  return send_pair(fd, static_cast<const uint8_t*>(data), length, nullptr, 0, timeout_ms, stop, cancel);
}

tavrin_v2_status_t receive_all(int fd, PublicTcpSecureChannel* channel, void* buffer, size_t length,
                               uint32_t timeout_ms, const Flag* stop, const Flag* cancel, SteadyNs hard_deadline) {
  if (length == 0) return TAVRIN_V2_STATUS_OK;
  if (buffer == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  const int64_t timeout_ns = io_timeout_ns(timeout_ms);
  uint8_t* p = static_cast<uint8_t*>(buffer);
  size_t got_total = 0;
  // hard_deadline caps every wait. Progress restarts only the idle part, so a trickling peer still
  // ends by the hard deadline.
  SteadyNs deadline = earliest(steady_now_ns() + timeout_ns, hard_deadline);
  try {
    while (got_total < length) {
      const Flag* watched_cancel = got_total == 0 ? cancel : nullptr;
      if (operation_cancel_requested(stop, watched_cancel)) return TAVRIN_V2_STATUS_CLOSED;
      if (channel != nullptr) {
        size_t got = 0;
        const tavrin_v2_status_t status =
            channel->read(p + got_total, length - got_total, &got, deadline, stop, watched_cancel);
        if (status != TAVRIN_V2_STATUS_OK) return status;
        // A channel read that returns nothing without an error counts as a closed connection.
        if (got == 0) return TAVRIN_V2_STATUS_CLOSED;
        // A count larger than requested is refused as IO before it could move got_total past
        // length.
        if (got > length - got_total) return TAVRIN_V2_STATUS_IO;
        got_total += got;
        deadline = earliest(steady_now_ns() + timeout_ns, hard_deadline);
        continue;
      }
      const long n = port::Recv(fd, p + got_total, length - got_total);
      if (n > 0) {
        got_total += static_cast<size_t>(n);
        deadline = earliest(steady_now_ns() + timeout_ns, hard_deadline);
        continue;
      }
      if (n == 0) return TAVRIN_V2_STATUS_CLOSED;
      const int error = port::LastSocketError();
      if (port::IsInterrupted(error)) continue;
      if (!port::IsWouldBlock(error)) return TAVRIN_V2_STATUS_IO;
      const tavrin_v2_status_t waited = wait_socket_interruptible(fd, kWaitReadable, deadline, stop, watched_cancel);
      if (waited != TAVRIN_V2_STATUS_OK) return waited;
    }
  } catch (const std::bad_alloc&) {
    return TAVRIN_V2_STATUS_NOMEM;
  } catch (...) {
    return TAVRIN_V2_STATUS_IO;
  }
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t receive_available(int fd, PublicTcpSecureChannel* channel, void* buffer, size_t capacity,
                                     size_t* got) {
  *got = 0;
  if (capacity == 0) return TAVRIN_V2_STATUS_OK;
  if (channel != nullptr) {
    try {
      internal::PublicTcpIoInterest interest;
      const tavrin_v2_status_t status =
          channel->read_some(static_cast<uint8_t*>(buffer), capacity, got, &interest);
      // Would-block maps to OK with got 0, which ReceiveBuffer::read takes as the cue to wait.
      return status == TAVRIN_V2_STATUS_WOULD_BLOCK ? TAVRIN_V2_STATUS_OK : status;
    } catch (...) {
      return TAVRIN_V2_STATUS_IO;
    }
  }
  for (;;) {
    const long n = port::Recv(fd, buffer, capacity);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return TAVRIN_V2_STATUS_OK;
    }
    // A zero-byte receive means the peer closed.
    if (n == 0) return TAVRIN_V2_STATUS_CLOSED;
    const int error = port::LastSocketError();
    if (port::IsInterrupted(error)) continue;
    return port::IsWouldBlock(error) ? TAVRIN_V2_STATUS_OK : TAVRIN_V2_STATUS_IO;
  }
}

tavrin_v2_status_t send_message(int fd, PublicTcpSecureChannel* channel, MessageType type, const void* body,
                                uint32_t length, uint32_t timeout_ms, const Flag* stop, const Flag* cancel) {
  std::array<uint8_t, kHeaderSize> header;
  // A null body is allowed only with length 0; a header that encode_header refuses is reported as
  // INVALID_ARG.
  if ((body == nullptr && length != 0) || !encode_header(WireHeader{type, length}, &header)) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  if (channel != nullptr) {
    const tavrin_v2_status_t sent = channel_write(channel, header.data(), header.size(), timeout_ms, stop, cancel);
    if (sent != TAVRIN_V2_STATUS_OK || length == 0) return sent;
    // The header has already gone out, so the body ignores cancel and only stop can end it,
    // following the cancel-before-first-byte rule.
    return channel_write(channel, body, length, timeout_ms, stop, nullptr);
  }
  // Without a channel, header and body leave together, with cancel honored only until the first
  // byte goes out.
  return send_pair(fd, header.data(), header.size(), static_cast<const uint8_t*>(body), length, timeout_ms, stop,
                   cancel);
}

tavrin_v2_status_t receive_header(int fd, PublicTcpSecureChannel* channel, WireHeader* out, uint32_t timeout_ms,
                                  const Flag* stop, const Flag* cancel, SteadyNs hard_deadline) {
  if (out == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  uint8_t bytes[kHeaderSize];
  const tavrin_v2_status_t got = receive_all(fd, channel, bytes, sizeof(bytes), timeout_ms, stop, cancel,
                                             hard_deadline);
  if (got != TAVRIN_V2_STATUS_OK) return got;
  // Header bytes that arrived but fail decode_header are reported as IO.
  return decode_header(bytes, sizeof(bytes), out) ? TAVRIN_V2_STATUS_OK : TAVRIN_V2_STATUS_IO;
}

tavrin_v2_status_t connect_endpoint(const char* host, uint16_t port, uint32_t timeout_ms, const Flag* stop,
                                    const Flag* cancel, int* fd_out) {
  if (host == nullptr || host[0] == '\0' || port == 0 || fd_out == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  *fd_out = -1;
  if (!port::NetworkStarted()) return TAVRIN_V2_STATUS_INVALID_ARG;
  struct addrinfo* list = port::ResolveTcp(host, port, 0);
  if (list == nullptr) return TAVRIN_V2_STATUS_IO;
  // One deadline spans all resolved addresses, so later addresses get only the time left.
  const SteadyNs deadline = steady_now_ns() + io_timeout_ns(timeout_ms);
  for (const struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // A stop or cancel that ends the wait below makes that address fail. This check then returns
    // CLOSED before the next address is tried.
    if (operation_cancel_requested(stop, cancel)) {
      freeaddrinfo(list);
      return TAVRIN_V2_STATUS_CLOSED;
    }
    const int fd = port::OpenSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) continue;
    port::SetNoSigpipe(fd);
    // The connect may complete at once. If it is in progress, the socket is awaited for
    // writability and the outcome read from SO_ERROR.
    bool connected = connect(fd, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen)) == 0;
    if (!connected && port::IsConnectInProgress(port::LastSocketError()) &&
        wait_socket_interruptible(fd, kWaitWritable, deadline, stop, cancel) == TAVRIN_V2_STATUS_OK) {
      int error = 0;
      socklen_t length = sizeof(error);
      connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 && error == 0;
    }
    if (connected) {
      freeaddrinfo(list);
      *fd_out = fd;
      return TAVRIN_V2_STATUS_OK;
    }
    // A failed address closes its socket before the next one is tried; every return path frees the
    // address list.
    port::CloseSocket(fd);
  }
  freeaddrinfo(list);
  return TAVRIN_V2_STATUS_IO;
}

tavrin_v2_status_t open_listener(const char* bind_host, uint16_t port, size_t backlog, int* fd_out,
                                 uint16_t* port_out) {
  if (fd_out == nullptr || port_out == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  return port::OpenLaneListener(bind_host, port, static_cast<int>(backlog), fd_out, port_out);
}

tavrin_v2_status_t accept_connection(int listen_fd, int* fd_out) {
  *fd_out = -1;
  int fd;
  for (;;) {
    // Retries on interruption. Would-block means no pending connection and is reported as
    // WOULD_BLOCK, not as an error.
    fd = port::AcceptSocket(listen_fd);
    if (fd >= 0) break;
    const int error = port::LastSocketError();
    if (port::IsInterrupted(error)) continue;
    return port::IsWouldBlock(error) ? TAVRIN_V2_STATUS_WOULD_BLOCK : TAVRIN_V2_STATUS_IO;
  }
  port::SetNoSigpipe(fd);
  // A socket that cannot be tuned is closed and reported as CLOSED, so *fd_out stays -1.
  if (port::TuneConnectedSocket(fd) != 0) {
    port::CloseSocket(fd);
    return TAVRIN_V2_STATUS_CLOSED;
  }
  *fd_out = fd;
  return TAVRIN_V2_STATUS_OK;
}

}  // namespace tavrin::v2::stream_lane
