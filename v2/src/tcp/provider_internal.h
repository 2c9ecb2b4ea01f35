// The transport provider's record, shared by its facade
// (provider.cc) and remote submission (submit.cc).
#ifndef TAVRIN_V2_SRC_TRANSPORT_PROVIDER_INTERNAL_H
#define TAVRIN_V2_SRC_TRANSPORT_PROVIDER_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include "tavrin_runtime_v2.h"
#include "v2/src/tcp/frame.h"
#include "v2/src/tcp/pool.h"
#include "v2/src/tcp/security.h"
#include "v2/src/tcp/session_engine.h"
#include "v2/src/tcp/handlers.h"

namespace tavrin::v2::internal {

inline constexpr uint32_t kConnectionModePerRequest = 0;
inline constexpr uint32_t kConnectionModePooled = 1;

// Serialises configure, start and stop. Contention is rare (the runtime
// calls these from one thread at a time), so the common case takes the flag
// without a system call, and a thread that finds it held sleeps on it.
class ProviderLock {
 public:
  void lock() noexcept;
  void unlock() noexcept;

 private:
  std::atomic<uint8_t> flag_{0};
};

class ProviderLockGuard {
 public:
  explicit ProviderLockGuard(ProviderLock* lock) : lock_(lock) { lock_->lock(); }
  ~ProviderLockGuard() { lock_->unlock(); }
  ProviderLockGuard(const ProviderLockGuard&) = delete;
  ProviderLockGuard& operator=(const ProviderLockGuard&) = delete;

 private:
  ProviderLock* const lock_;
};

// Bounded copy of a text into a caller's buffer: a null buffer or capacity 0
// is left alone, a null text empties it. A text that does not fit is cut on
// a character boundary, since the runtime puts these texts into Deadletters
// whose strings must stay valid UTF-8.
void write_detail(char* buffer, size_t capacity, const char* text);

}  // namespace tavrin::v2::internal

// Allocated with 64-byte alignment; the hot atomics each get a cache line,
// since submitters on several threads bump the counters while the lock and
// the state flags are read by others.
struct tavrin_v2_transport_provider_t {
  alignas(64) tavrin::v2::internal::ProviderLock lock;
  alignas(64) std::atomic<bool> started{false};
  alignas(64) std::atomic<bool> engaged{false};
  alignas(64) std::atomic<uint64_t> submissions{0};
  alignas(64) std::atomic<uint64_t> connections_opened{0};
  alignas(64) std::atomic<uint64_t> connect_failures{0};
  // Diagnostic only: requests written by the thread that routed them.
  alignas(64) std::atomic<uint64_t> sent_by_router{0};

  alignas(64) tavrin_v2_transport_request_handler_t handler = nullptr;
  void* handler_context = nullptr;
  tavrin_v2_transport_exchange_ops_t exchange_ops = {};
  tavrin_v2_transport_failure_callback_t callback = nullptr;
  void* callback_user = nullptr;
  std::atomic<uint16_t> listener_port{0};

  tavrin::v2::internal::PublicTcpSecurityManager security;
  tavrin_v2_tcp_connection_config_t connection = {};
  tavrin::v2::internal::PublicTcpFrameBudget budget{tavrin::v2::internal::kPublicTcpBudgetLimit};
  // Sockets of submissions in flight, for stop to end them at once.
  tavrin::v2::internal::PublicTcpInflight inflight;

  // Present between start and stop in pooled mode.
  std::unique_ptr<tavrin::v2::internal::PublicTcpConnectionPool> pool;
  // Present while a listener runs.
  std::unique_ptr<tavrin::v2::internal::PublicTcpSessionEngine> engine;
};

#endif
