// Security layer of every TCP connection, and the client connect. This
// build carries no TLS provider: plaintext (mode 0) is the only mode that
// works, and every step that would need TLS fails with -8. Callers still run
// the steps whenever the mode is not 0, so a provider can be put behind this
// interface without touching them.
#ifndef TAVRIN_V2_SRC_TCP_SECURITY_H
#define TAVRIN_V2_SRC_TCP_SECURITY_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tavrin_runtime_v2.h"
#include "v2/src/port/port.h"

namespace tavrin::v2::internal {

// What a non-blocking secure step waits for before it can continue.
enum class PublicTcpIoInterest : uint8_t { read = 0, write = 1 };

struct PublicTcpSecurityConfig {
  uint32_t mode = 0;  // 0 plaintext; 1 and 2 TLS
  uint32_t policy = 0;
  uint64_t credential_generation = 0;
  std::string server_name;
  std::string trust_anchors;
  std::string certificate;
  std::string private_key;
  bool client_enabled = false;
  bool server_enabled = false;
};

// Properties a TLS provider negotiated, as a fixed 105-byte record that the
// runtime reports byte for byte; all zero in plaintext.
struct PublicTcpSecurityMetadata {
  uint8_t bytes[105] = {};
};

// Deadlines are steady-clock nanoseconds.
using SteadyNs = int64_t;

class PublicTcpSecureChannel {
 public:
  PublicTcpSecureChannel();
  ~PublicTcpSecureChannel();
  PublicTcpSecureChannel(PublicTcpSecureChannel&&) noexcept;
  PublicTcpSecureChannel& operator=(PublicTcpSecureChannel&&) noexcept;

  tavrin_v2_status_t read(uint8_t* buffer, size_t capacity, size_t* got, SteadyNs deadline,
                          const std::atomic<bool>* stop, const std::atomic<bool>* cancel);
  tavrin_v2_status_t read_some(uint8_t* buffer, size_t capacity, size_t* got, PublicTcpIoInterest* interest);
  tavrin_v2_status_t write(const uint8_t* data, size_t n, SteadyNs deadline, const std::atomic<bool>* stop,
                           const std::atomic<bool>* cancel);
  tavrin_v2_status_t shutdown(SteadyNs deadline);
  bool has_pending_read() const;
  uint64_t credential_generation() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class PublicTcpServerHandshake {
 public:
  PublicTcpServerHandshake();
  ~PublicTcpServerHandshake();
  PublicTcpServerHandshake(PublicTcpServerHandshake&&) noexcept;
  PublicTcpServerHandshake& operator=(PublicTcpServerHandshake&&) noexcept;

  tavrin_v2_status_t advance(PublicTcpIoInterest* interest, std::unique_ptr<PublicTcpSecureChannel>* channel,
                             uint32_t* failure_code, char* text, size_t text_capacity);
  uint64_t credential_generation() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class PublicTcpSecurityManager {
 public:
  PublicTcpSecurityManager();
  ~PublicTcpSecurityManager();
  PublicTcpSecurityManager(const PublicTcpSecurityManager&) = delete;
  PublicTcpSecurityManager& operator=(const PublicTcpSecurityManager&) = delete;

  tavrin_v2_status_t apply(const PublicTcpSecurityConfig& config, char* text, size_t text_capacity,
                           PublicTcpSecurityMetadata* metadata);
  uint32_t mode() const;
  uint64_t credential_generation() const;
  tavrin_v2_status_t connect(int fd, const char* server_name, SteadyNs deadline,
                             std::unique_ptr<PublicTcpSecureChannel>* channel, uint32_t* failure_code, char* text,
                             size_t text_capacity, const std::atomic<bool>* stop = nullptr,
                             const std::atomic<bool>* cancel = nullptr) const;
  tavrin_v2_status_t accept(int fd, SteadyNs deadline, std::unique_ptr<PublicTcpSecureChannel>* channel,
                            uint32_t* failure_code, char* text, size_t text_capacity,
                            const std::atomic<bool>* stop = nullptr, const std::atomic<bool>* cancel = nullptr) const;
  tavrin_v2_status_t begin_accept(int fd, std::unique_ptr<PublicTcpServerHandshake>* handshake,
                                  uint32_t* failure_code, char* text, size_t text_capacity) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The sockets of a provider's exchanges in flight (connecting, writing the
// request or waiting for the reply). Abort shuts them all down, which ends
// every wait on them at once, and refuses new ones until reset.
class PublicTcpInflight {
 public:
  // false once aborted: the caller must not go on with the exchange.
  bool add(int fd);
  // Before the socket is closed or handed back.
  void remove(int fd);
  void abort();
  bool aborted();
  void reset();

 private:
  port::Mutex mu_;
  std::vector<int> fds_;
  bool aborted_ = false;
};

// Keeps one socket registered with an in-flight set (which may be null) for
// as long as it is watched.
class PublicTcpInflightWatch {
 public:
  explicit PublicTcpInflightWatch(PublicTcpInflight* set) : set_(set) {}
  ~PublicTcpInflightWatch() { clear(); }
  PublicTcpInflightWatch(const PublicTcpInflightWatch&) = delete;
  PublicTcpInflightWatch& operator=(const PublicTcpInflightWatch&) = delete;
  // Watches `fd` instead of the socket watched before; false once aborted.
  bool watch(int fd);
  void clear();

 private:
  PublicTcpInflight* const set_;
  int fd_ = -1;
};

// Connects to host:port under the deadline, trying each resolved address in
// turn, each for at most one second so that the next has time left. 0 with
// a connected, non-blocking, close-on-exec socket in *socket_out; -1 for bad
// arguments (no text); -5 with a text otherwise; -7 with a text once
// `inflight` (optional) is aborted. `tune` sets TCP_NODELAY and keep-alive
// (pooled connections).
tavrin_v2_status_t open_public_tcp_connected_socket(const char* host, uint16_t port, SteadyNs deadline, bool tune,
                                                    int* socket_out, char* text, size_t text_capacity,
                                                    PublicTcpInflight* inflight = nullptr);

// A connect begun without waiting.
struct PublicTcpPendingConnect {
  enum class State { connected, under_way, failed };
  int fd = -1;
  State state = State::failed;
  SteadyNs give_up_at = 0;  // as for one resolved address: a second at most
};

// Begins a connect to an address literal without waiting, for a thread that
// must neither resolve a name nor block. false (nothing opened, nothing
// sent) for a name or when no socket could be made; otherwise *out holds
// the non-blocking, close-on-exec socket, which is then the caller's, and
// whether it is up, still on its way or refused already.
bool start_public_tcp_connect(const char* host, uint16_t port, SteadyNs deadline, PublicTcpPendingConnect* out);
// Ends such a connect, waiting while it is under way: 0, -5 with "tcp
// connect failed", or -7 with "tcp connect aborted" once `inflight` (which
// should watch the socket) is aborted.
tavrin_v2_status_t finish_public_tcp_connect(const PublicTcpPendingConnect& pending, PublicTcpInflight* inflight,
                                             char* text, size_t text_capacity);

// Steady-clock now in nanoseconds.
SteadyNs steady_now_ns();

// Copies text into a caller's buffer, cut and terminated; NULL text empties
// it; a NULL buffer or capacity 0 is left alone.
void write_text(char* buffer, size_t capacity, const char* text);

}  // namespace tavrin::v2::internal

#endif
