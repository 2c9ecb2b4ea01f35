// Server side of the TCP transport: one poller thread accepts connections
// and reads request frames without blocking; up to four workers reserve
// frame storage, call the request handler and write the reply. With
// exchange ops, the poller begins a plaintext request's exchange and the
// thread that completes it writes the reply.
#ifndef TAVRIN_V2_SRC_TCP_SESSION_ENGINE_H
#define TAVRIN_V2_SRC_TCP_SESSION_ENGINE_H

#include <stdint.h>

#include <memory>

#include "tavrin_runtime_v2.h"
#include "v2/src/tcp/frame.h"
#include "v2/src/tcp/security.h"
#include "v2/src/tcp/handlers.h"

namespace tavrin::v2::internal {

inline constexpr unsigned kPublicTcpMaxWorkers = 4;
inline constexpr size_t kPublicTcpMaxSessions = 16;
inline constexpr size_t kPublicTcpWorkRing = 16;

struct PublicTcpSessionEngineConfig {
  int64_t idle_timeout_ms = 60000;  // at least 1
  uint32_t io_timeout_ms = 1000;    // not 0
  unsigned worker_count = 0;        // 0 to 4; 0 runs everything on the poller
  bool persistence_enabled = false;
  const PublicTcpSecurityManager* security = nullptr;  // not owned
  // Serves plaintext requests without a thread waiting for each reply when
  // both are set; the handler then serves only secure connections.
  tavrin_v2_transport_exchange_ops_t exchange_ops = {};
  tavrin_v2_transport_failure_callback_t event_callback = nullptr;
  void* event_user = nullptr;
};

class PublicTcpSessionEngine {
 public:
  PublicTcpSessionEngine(PublicTcpFrameBudget* budget, tavrin_v2_transport_request_handler_t handler, void* context,
                         PublicTcpSessionEngineConfig config);
  ~PublicTcpSessionEngine();
  PublicTcpSessionEngine(const PublicTcpSessionEngine&) = delete;
  PublicTcpSessionEngine& operator=(const PublicTcpSessionEngine&) = delete;

  // Takes a bound, listening, non-blocking socket (owned from step 2 on,
  // closed on failure) and starts the threads. 0, -1, -2 or -5.
  tavrin_v2_status_t start(int listen_fd);
  // Joins every thread and closes every socket; safe to repeat.
  void stop();
  void drain_before_generation(uint64_t generation);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// FD_CLOEXEC and O_NONBLOCK; -5 when fcntl fails.
tavrin_v2_status_t set_socket_nonblocking_cloexec(int fd);

}  // namespace tavrin::v2::internal

#endif
