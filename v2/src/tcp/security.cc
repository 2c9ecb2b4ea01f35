/*
 * Client connects for the TCP transport, a registry of sockets in flight, and the security manager
 * for a build without a TLS provider, whose channel, handshake and manager steps all fail with
 * FEATURE_UNAVAILABLE except plaintext mode 0. open_public_tcp_connected_socket resolves a host
 * and tries each address through connect_address, which registers the socket with a
 * PublicTcpInflight through a PublicTcpInflightWatch while it connects, so that abort() shuts the
 * socket down and ends the wait. start_public_tcp_connect and finish_public_tcp_connect split a
 * connect to an address literal between a thread that must not block and one that may wait.
 */
#include "v2/src/tcp/security.h"

#include <stdio.h>
#include <string.h>

#include <chrono>

#include "v2/src/port/socket.h"

namespace tavrin::v2::internal {

namespace {

constexpr const char* kProviderUnavailableOnBuild = "TCP TLS provider is unavailable on this build";
constexpr const char* kProviderUnavailable = "TCP TLS provider is unavailable";
// Caps each address's connect wait, so a silent address gives way to the next one before the
// shared deadline runs out.
constexpr int64_t kMaxWaitSliceMs = 1000;

// Waits for writability of a connecting socket for one slice of at most a
// second: an address that does not answer within it gives way to the next.
// true when the socket became writable.
bool wait_connected_slice(int fd, SteadyNs deadline) {
  for (;;) {
    const int64_t left_ns = deadline - steady_now_ns();
    if (left_ns <= 0) return false;
    // Whole milliseconds left, clamped to 1..1000: 2.5 s left gives 1000, and 0.4 ms left rounds
    // down to 0 and is raised to 1.
    int64_t slice_ms = left_ns / 1000000;
    if (slice_ms < 1) slice_ms = 1;
    if (slice_ms > kMaxWaitSliceMs) slice_ms = kMaxWaitSliceMs;
    port::PollFd p = {};
    p.fd = fd;
    p.events = POLLOUT;
    const int rc = port::Poll(&p, 1, static_cast<int>(slice_ms));
    if (rc < 0) {
      if (port::IsInterrupted(port::LastSocketError())) continue;
      return false;
    }
    // The slice ran out without the socket becoming writable. The address is given up even if the
    // overall deadline is still ahead.
    if (rc == 0) return false;
    return (p.revents & POLLOUT) != 0;
  }
}

// Connects one resolved address; the socket or -1. While it connects, the
// socket is in the in-flight set, so that an abort ends the wait.
// The connect's own result, read once: getsockopt clears it.
bool connect_succeeded(int fd) {
  int error = 0;
  socklen_t length = sizeof(error);
  // False both when SO_ERROR cannot be read and when the connect itself reported an error.
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 && error == 0;
}

// give_up unregisters the socket before closing it. abort() shuts down every number still in the
// set, so a closed socket whose number was reused must not stay listed. On success the watch's
// destructor unregisters the socket, so the returned fd is no longer in flight.
int connect_address(const struct addrinfo* ai, SteadyNs deadline, bool tune, PublicTcpInflight* inflight) {
  int fd = port::OpenSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (fd < 0) return -1;
  PublicTcpInflightWatch watch(inflight);
  const auto give_up = [&] {
    watch.clear();
    port::CloseSocket(fd);
    return -1;
  };
  port::SetNoSigpipe(fd);
  // Fails once the set is aborted, so no new socket escapes an abort that has already run.
  if (!watch.watch(fd)) return give_up();
  // An immediate success skips the wait; only an in-progress connect gets a slice, and SO_ERROR is
  // read only after the socket turns writable.
  if (connect(fd, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen)) != 0) {
    if (!port::IsConnectInProgress(port::LastSocketError())) return give_up();
    if (steady_now_ns() >= deadline || !wait_connected_slice(fd, deadline) || !connect_succeeded(fd)) {
      return give_up();
    }
  }
  // An abort can land after the connect completed, and shutdown may not make the connect itself
  // fail, so the flag is checked again here.
  if ((inflight != nullptr && inflight->aborted()) || (tune && port::TuneConnectedSocket(fd) != 0)) return give_up();
  return fd;
}

}  // namespace

// Checked under the same mutex that abort takes, so a socket is either refused or already listed
// when abort shuts the list down.
bool PublicTcpInflight::add(int fd) {
  port::MutexLock lock(&mu_);
  if (aborted_) return false;
  fds_.push_back(fd);
  return true;
}

// Swaps the match with the last element: order is not kept, only the first match is removed, and
// an unlisted fd is ignored.
void PublicTcpInflight::remove(int fd) {
  port::MutexLock lock(&mu_);
  for (size_t i = 0; i < fds_.size(); ++i) {
    if (fds_[i] == fd) {
      fds_[i] = fds_.back();
      fds_.pop_back();
      return;
    }
  }
}

// The flag is set before the shutdowns and under the same lock, so add() cannot slip in between.
void PublicTcpInflight::abort() {
  // Under the lock, so no socket is closed (and its number reused) meanwhile.
  port::MutexLock lock(&mu_);
  aborted_ = true;
  for (int fd : fds_) port::ShutdownSocket(fd);
}

bool PublicTcpInflight::aborted() {
  port::MutexLock lock(&mu_);
  return aborted_;
}

// Clears only the flag; sockets registered earlier stay listed until they are removed.
void PublicTcpInflight::reset() {
  port::MutexLock lock(&mu_);
  aborted_ = false;
}

// Clearing first means a watch holds at most one socket. With no set, watching always succeeds and
// nothing is recorded.
bool PublicTcpInflightWatch::watch(int fd) {
  clear();
  if (set_ == nullptr) return true;
  if (!set_->add(fd)) return false;
  fd_ = fd;
  return true;
}

// fd_ is only ever set when set_ is non-null, so the dereference needs no null check.
void PublicTcpInflightWatch::clear() {
  if (fd_ >= 0) set_->remove(fd_);
  fd_ = -1;
}

SteadyNs steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// snprintf cuts at capacity-1 bytes and always terminates, so capacity 5 with "tcp connect failed"
// gives "tcp ".
void write_text(char* buffer, size_t capacity, const char* text) {
  if (buffer == nullptr || capacity == 0) return;
  if (text == nullptr) {
    buffer[0] = '\0';
    return;
  }
  snprintf(buffer, capacity, "%s", text);
}

// --- channel and handshake: stubs without a TLS provider -------------------

struct PublicTcpSecureChannel::Impl {};
PublicTcpSecureChannel::PublicTcpSecureChannel() = default;
PublicTcpSecureChannel::~PublicTcpSecureChannel() = default;
PublicTcpSecureChannel::PublicTcpSecureChannel(PublicTcpSecureChannel&&) noexcept = default;
PublicTcpSecureChannel& PublicTcpSecureChannel::operator=(PublicTcpSecureChannel&&) noexcept = default;

tavrin_v2_status_t PublicTcpSecureChannel::read(uint8_t*, size_t, size_t* got, SteadyNs, const std::atomic<bool>*,
                                                const std::atomic<bool>*) {
  // Zeroed so a caller that reads *got despite the failure sees no bytes.
  if (got != nullptr) *got = 0;
  return TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE;
}
tavrin_v2_status_t PublicTcpSecureChannel::read_some(uint8_t*, size_t, size_t* got, PublicTcpIoInterest*) {
  if (got != nullptr) *got = 0;
  return TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE;
}
tavrin_v2_status_t PublicTcpSecureChannel::write(const uint8_t*, size_t, SteadyNs, const std::atomic<bool>*,
                                                 const std::atomic<bool>*) {
  return TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE;
}
tavrin_v2_status_t PublicTcpSecureChannel::shutdown(SteadyNs) { return TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE; }
// Always false, so the poller never reads a session without first polling its socket.
bool PublicTcpSecureChannel::has_pending_read() const { return false; }
// Zero; the session engine's drained() treats a generation of 0 as never drained.
uint64_t PublicTcpSecureChannel::credential_generation() const { return 0; }

struct PublicTcpServerHandshake::Impl {};
PublicTcpServerHandshake::PublicTcpServerHandshake() = default;
PublicTcpServerHandshake::~PublicTcpServerHandshake() = default;
PublicTcpServerHandshake::PublicTcpServerHandshake(PublicTcpServerHandshake&&) noexcept = default;
PublicTcpServerHandshake& PublicTcpServerHandshake::operator=(PublicTcpServerHandshake&&) noexcept = default;

tavrin_v2_status_t PublicTcpServerHandshake::advance(PublicTcpIoInterest*, std::unique_ptr<PublicTcpSecureChannel>*,
                                                     uint32_t*, char* text, size_t text_capacity) {
  write_text(text, text_capacity, kProviderUnavailable);
  return TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE;
}
uint64_t PublicTcpServerHandshake::credential_generation() const { return 0; }

// --- manager ----------------------------------------------------------------

struct PublicTcpSecurityManager::Impl {};
PublicTcpSecurityManager::PublicTcpSecurityManager() : impl_(std::make_unique<Impl>()) {}
PublicTcpSecurityManager::~PublicTcpSecurityManager() = default;

// Any mode other than 0 is refused. Mode 0 ignores every other config field, zeroes the metadata
// and empties the text.
tavrin_v2_status_t PublicTcpSecurityManager::apply(const PublicTcpSecurityConfig& config, char* text,
                                                   size_t text_capacity, PublicTcpSecurityMetadata* metadata) {
  if (config.mode != 0) {
    write_text(text, text_capacity, kProviderUnavailableOnBuild);
    return TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE;
  }
  if (metadata != nullptr) *metadata = PublicTcpSecurityMetadata{};
  write_text(text, text_capacity, "");
  return TAVRIN_V2_STATUS_OK;
}

uint32_t PublicTcpSecurityManager::mode() const { return 0; }
uint64_t PublicTcpSecurityManager::credential_generation() const { return 0; }

tavrin_v2_status_t PublicTcpSecurityManager::connect(int, const char*, SteadyNs,
                                                     std::unique_ptr<PublicTcpSecureChannel>*, uint32_t*, char* text,
                                                     size_t text_capacity, const std::atomic<bool>*,
                                                     const std::atomic<bool>*) const {
  write_text(text, text_capacity, kProviderUnavailable);
  return TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE;
}

tavrin_v2_status_t PublicTcpSecurityManager::accept(int, SteadyNs, std::unique_ptr<PublicTcpSecureChannel>*,
                                                    uint32_t*, char* text, size_t text_capacity,
                                                    const std::atomic<bool>*, const std::atomic<bool>*) const {
  write_text(text, text_capacity, kProviderUnavailable);
  return TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE;
}

tavrin_v2_status_t PublicTcpSecurityManager::begin_accept(int, std::unique_ptr<PublicTcpServerHandshake>*,
                                                          uint32_t*, char* text, size_t text_capacity) const {
  write_text(text, text_capacity, kProviderUnavailable);
  return TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE;
}

// --- connect ----------------------------------------------------------------

tavrin_v2_status_t open_public_tcp_connected_socket(const char* host, uint16_t port, SteadyNs deadline, bool tune,
                                                    int* socket_out, char* text, size_t text_capacity,
                                                    PublicTcpInflight* inflight) {
  // Returns before *socket_out is touched, so on INVALID_ARG the caller's value is left unchanged
  // and no text is written.
  if (host == nullptr || host[0] == '\0' || port == 0 || socket_out == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  *socket_out = -1;
  if (!port::NetworkStarted()) {
    write_text(text, text_capacity, "winsock startup failed");
    return TAVRIN_V2_STATUS_IO;
  }
  // Flags 0 allow name lookup, which may block. The numeric-only variant is
  // start_public_tcp_connect.
  struct addrinfo* list = port::ResolveTcp(host, port, 0);
  if (list == nullptr) {
    write_text(text, text_capacity, "tcp address resolution failed");
    return TAVRIN_V2_STATUS_IO;
  }
  // Every address gets the time left to the one deadline.
  int fd = -1;
  // Stops at the first address that connects; later addresses are never tried.
  for (const struct addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = connect_address(ai, deadline, tune, inflight);
  }
  freeaddrinfo(list);
  // Checked only when every address failed, so an abort is reported as CLOSED rather than as a
  // plain IO failure.
  if (fd < 0 && inflight != nullptr && inflight->aborted()) {
    write_text(text, text_capacity, "tcp connect aborted");
    return TAVRIN_V2_STATUS_CLOSED;
  }
  if (fd < 0) {
    write_text(text, text_capacity, "tcp connect failed");
    return TAVRIN_V2_STATUS_IO;
  }
  *socket_out = fd;
  return TAVRIN_V2_STATUS_OK;
}

bool start_public_tcp_connect(const char* host, uint16_t port, SteadyNs deadline, PublicTcpPendingConnect* out) {
  using State = PublicTcpPendingConnect::State;
  // The socket is not put into any in-flight set here; the caller must watch it before
  // finish_public_tcp_connect can see an abort.
  if (host == nullptr || port == 0 || out == nullptr || !port::NetworkStarted()) return false;
  // Numeric host and service only, so a name fails resolution and returns false without blocking.
  // Only the first resolved address is used.
  struct addrinfo* list = port::ResolveTcp(host, port, AI_NUMERICHOST | AI_NUMERICSERV);
  if (list == nullptr) return false;
  const int fd = port::OpenSocket(list->ai_family, list->ai_socktype, list->ai_protocol);
  if (fd < 0) {
    freeaddrinfo(list);
    return false;
  }
  port::SetNoSigpipe(fd);
  // give_up_at is the earlier of one second from now and the deadline. With a deadline 3 s away it
  // is 1 s; with one 200 ms away it is 200 ms.
  const SteadyNs slice_end = steady_now_ns() + kMaxWaitSliceMs * 1000000;
  out->fd = fd;
  out->give_up_at = slice_end < deadline ? slice_end : deadline;
  out->state = State::connected;
  if (connect(fd, list->ai_addr, static_cast<socklen_t>(list->ai_addrlen)) != 0) {
    if (!port::IsConnectInProgress(port::LastSocketError())) {
      out->state = State::failed;
    } else {
      // On loopback the handshake is usually over by now.
      port::PollFd p = {};
      p.fd = fd;
      p.events = POLLOUT;
      // A zero-timeout poll. With no event yet the connect stays under_way; with POLLOUT, POLLERR
      // or POLLHUP, SO_ERROR decides between connected and failed.
      if (port::Poll(&p, 1, 0) != 1 || (p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
        out->state = State::under_way;
      } else if (!connect_succeeded(fd)) {
        out->state = State::failed;
      }
    }
  }
  freeaddrinfo(list);
  // True even when the state is failed: the socket is still open and now belongs to the caller.
  return true;
}

tavrin_v2_status_t finish_public_tcp_connect(const PublicTcpPendingConnect& pending, PublicTcpInflight* inflight,
                                             char* text, size_t text_capacity) {
  using State = PublicTcpPendingConnect::State;
  bool up = pending.state == State::connected;
  // Only an under_way connect waits, and for at most the one slice up to give_up_at.
  if (pending.state == State::under_way) {
    up = steady_now_ns() < pending.give_up_at && wait_connected_slice(pending.fd, pending.give_up_at) &&
         connect_succeeded(pending.fd);
  }
  // Checked after the wait and regardless of the outcome, so a connect that came up during an
  // abort still reports CLOSED.
  if (inflight != nullptr && inflight->aborted()) {
    write_text(text, text_capacity, "tcp connect aborted");
    return TAVRIN_V2_STATUS_CLOSED;
  }
  if (!up) {
    write_text(text, text_capacity, "tcp connect failed");
    return TAVRIN_V2_STATUS_IO;
  }
  return TAVRIN_V2_STATUS_OK;
}

}  // namespace tavrin::v2::internal
