// Client side's store of TCP connections to other runtimes. A submission
// borrows a connection through a lease for one exchange; a connection whose
// peer agreed to persistence goes back idle after a successful exchange.
#ifndef TAVRIN_V2_SRC_TCP_POOL_H
#define TAVRIN_V2_SRC_TCP_POOL_H

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "tavrin_runtime_v2.h"
#include "v2/src/tcp/security.h"

namespace tavrin::v2::internal {

struct PublicTcpConnectionPoolConfig {
  unsigned max_connections = 8;
  uint64_t max_exchanges_per_connection = 1024;
  uint64_t idle_timeout_ms = 30000;
  const PublicTcpSecurityManager* security = nullptr;  // not owned; may be null
  PublicTcpInflight* inflight = nullptr;  // not owned; may be null: connects an abort ends
};

struct PublicTcpConnectionEntry;
class PublicTcpConnectionPool;

// Move-only loan of one connection.
class PublicTcpConnectionLease {
 public:
  PublicTcpConnectionLease() = default;
  ~PublicTcpConnectionLease();
  PublicTcpConnectionLease(PublicTcpConnectionLease&& other) noexcept;
  PublicTcpConnectionLease& operator=(PublicTcpConnectionLease&& other) noexcept;
  PublicTcpConnectionLease(const PublicTcpConnectionLease&) = delete;
  PublicTcpConnectionLease& operator=(const PublicTcpConnectionLease&) = delete;

  int socket() const;
  PublicTcpSecureChannel* secure_channel() const;
  uint64_t credential_generation() const;
  bool opened_new_connection() const { return opened_new_connection_; }
  bool persistence_negotiated() const;
  bool valid() const;

 private:
  friend class PublicTcpConnectionPool;
  std::shared_ptr<PublicTcpConnectionEntry> entry_;
  PublicTcpConnectionPool* pool_ = nullptr;
  bool opened_new_connection_ = false;
};

class PublicTcpConnectionPool {
 public:
  explicit PublicTcpConnectionPool(PublicTcpConnectionPoolConfig config);
  ~PublicTcpConnectionPool();
  PublicTcpConnectionPool(const PublicTcpConnectionPool&) = delete;
  PublicTcpConnectionPool& operator=(const PublicTcpConnectionPool&) = delete;

  tavrin_v2_status_t acquire(const char* host, uint16_t port, SteadyNs deadline, PublicTcpConnectionLease* lease,
                             char* text, size_t text_capacity, uint32_t* security_failure_code);
  // Leases an idle connection to host and port that already carried an
  // exchange (no connect, no hello), after the same expiry as acquire.
  // false, with the lease empty, when there is none.
  bool acquire_idle(const char* host, uint16_t port, PublicTcpConnectionLease* lease);
  tavrin_v2_status_t acquire_fresh_one_exchange(const char* host, uint16_t port, SteadyNs deadline,
                                                PublicTcpConnectionLease* lease, char* text, size_t text_capacity,
                                                uint32_t* security_failure_code);
  void release(PublicTcpConnectionLease* lease, bool reusable);
  void mark_persistence_negotiated(PublicTcpConnectionLease* lease);
  void drain();
  void drain_before_generation(uint64_t generation);
  void close_all();

  uint64_t opened_count() const;
  uint64_t reused_count() const;
  uint64_t discarded_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::v2::internal

#endif
