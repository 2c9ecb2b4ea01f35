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

#include "tavrin_runtime_v2.h"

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

// Connects to host:port under the deadline, trying each resolved address in
// turn. 0 with a connected, non-blocking, close-on-exec socket in *socket_out;
// -1 for bad arguments (no text); -5 with a text otherwise. `tune` sets
// TCP_NODELAY and keep-alive (pooled connections).
tavrin_v2_status_t open_public_tcp_connected_socket(const char* host, uint16_t port, SteadyNs deadline, bool tune,
                                                    int* socket_out, char* text, size_t text_capacity);

// Steady-clock now in nanoseconds.
SteadyNs steady_now_ns();

// Copies text into a caller's buffer, cut and terminated; NULL text empties
// it; a NULL buffer or capacity 0 is left alone.
void write_text(char* buffer, size_t capacity, const char* text);

}  // namespace tavrin::v2::internal

#endif
