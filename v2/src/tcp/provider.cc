// Transport provider: configuration, start and stop of the TCP transport.
#include "v2/src/tcp/provider.h"

#include <string.h>

#include <new>
#include <utility>

#include "v2/src/host/alloc.h"
#include "v2/src/port/listener.h"
#include "v2/src/port/port.h"
#include "v2/src/port/socket.h"
#include "v2/src/tcp/provider_internal.h"

namespace tavrin::v2::internal {

namespace {

// Backlog passed to both bind attempts in open_listener.
constexpr int kListenBacklog = 16;
// Size of the local buffer configure_tcp_security passes to security.apply; the text written there
// is dropped and never reaches the caller.
constexpr size_t kSecurityTextCapacity = 160;

// Engine settings per connection mode: pooled peers keep connections and
// need workers so that one slow handler does not hold up the others.
constexpr int64_t kEngineIdleTimeoutMs = 60000;
// Per-I/O timeout for the engine in pooled mode, five times the per-request value, because pooled
// peers keep connections open between exchanges.
constexpr uint32_t kPooledIoTimeoutMs = 5000;
constexpr uint32_t kPerRequestIoTimeoutMs = 1000;
// Used in pooled mode always, and in per-request mode only when security is not plaintext.
constexpr unsigned kEngineWorkers = 4;

// The configuration a runtime starts with: one connection per request.
constexpr tavrin_v2_tcp_connection_config_t kInitialConnectionConfig = {
    sizeof(tavrin_v2_tcp_connection_config_t), 1, kConnectionModePerRequest, 0x1, 0, 1, 1, 0, 0, 0, 0};

// Opens the IPv4 listener: 0 with *out set, or the status start reports.
tavrin_v2_status_t open_listener(const char* host, uint16_t port, bool fallback_to_any, int* out) {
  *out = -1;
  // Filled by PrepareListener; the fallback below may overwrite its address with INADDR_ANY before
  // the second bind.
  struct sockaddr_in address;
  int fd = -1;
  const port::ListenerResult prepared = port::PrepareListener(host, port, &fd, &address);
  // Only a bad host maps to INVALID_ARG; every other preparation failure is reported as IO.
  if (prepared == port::ListenerResult::kBadHost) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (prepared != port::ListenerResult::kOk) return TAVRIN_V2_STATUS_IO;
  uint16_t bound_port = 0;
  // The port BindListener reports is not used; start records the port it was asked for.
  bool bound = port::BindListener(fd, address, kListenBacklog, &bound_port);
  // The retry on all interfaces happens only if the caller allowed it, the address is not already
  // the wildcard, and the bind failed for address-not-available; any other bind error, such as a
  // busy port, ends in IO.
  if (!bound && fallback_to_any && address.sin_addr.s_addr != htonl(INADDR_ANY) &&
      port::IsAddressNotAvailable(port::LastSocketError())) {
    // The configured address is not on this machine (yet): serve on all.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // The same descriptor is bound again, so no second socket is opened.
    bound = port::BindListener(fd, address, kListenBacklog, &bound_port);
  }
  if (!bound) {
    // The socket is closed here, so a nonzero status never leaves an open descriptor and *out
    // stays -1.
    port::CloseSocket(fd);
    return TAVRIN_V2_STATUS_IO;
  }
  *out = fd;
  return TAVRIN_V2_STATUS_OK;
}

// Clears what start stored, leaving the provider in created state. Caller
// holds the lock.
void disengage(tavrin_v2_transport_provider_t* provider) {
  provider->listener_port.store(0);
  provider->handler = nullptr;
  provider->handler_context = nullptr;
  provider->callback = nullptr;
  provider->callback_user = nullptr;
  // With engaged false, is_probe_only reports true again.
  provider->engaged.store(false);
}

// Tears down in a fixed order: started is cleared first, then the engine is stopped (it owns the
// listener), then pooled connections are closed, then start's stored values are cleared. A null
// engine or pool is skipped, so this is harmless on a provider that never started. The caller
// holds the lock.
void stop_locked(tavrin_v2_transport_provider_t* provider) {
  provider->started.store(false);
  provider->listener_port.store(0);
  if (provider->engine) {
    provider->engine->stop();
    provider->engine.reset();
  }
  if (provider->pool) {
    provider->pool->close_all();
    provider->pool.reset();
  }
  disengage(provider);
}

}  // namespace

// exchange returns the previous flag, so 0 means this thread took the lock; the acquire order
// pairs with the release store in unlock, so writes made under the lock are visible to the next
// holder.
void ProviderLock::lock() noexcept {
  // A holder configures, starts or stops the transport, which takes far
  // longer than any spin would pay for: wait at once.
  while (flag_.exchange(1, std::memory_order_acquire) != 0) {
    // Blocks only while the flag is still held; a release in between makes
    // wait return at once.
    flag_.wait(1, std::memory_order_relaxed);
  }
}

// The release store publishes writes made under the lock; notify_one wakes a single waiter, which
// must still win the exchange in lock and otherwise waits again.
void ProviderLock::unlock() noexcept {
  flag_.store(0, std::memory_order_release);
  flag_.notify_one();
}

// A null buffer or zero capacity writes nothing, and null text writes an empty string. Otherwise
// it copies the prefix length that utf8_prefix_length returns for a limit of capacity - 1, which
// leaves a byte for the terminator.
void write_detail(char* buffer, size_t capacity, const char* text) {
  if (buffer == nullptr || capacity == 0) return;
  if (text == nullptr) {
    buffer[0] = '\0';
    return;
  }
  const size_t n = utf8_prefix_length(text, strlen(text), capacity - 1);
  memcpy(buffer, text, n);
  buffer[n] = '\0';
}

}  // namespace tavrin::v2::internal

using tavrin::v2::internal::kConnectionModePooled;
using tavrin::v2::internal::ProviderLockGuard;

extern "C" {

tavrin_v2_transport_provider_t* tavrin_v2_transport_provider_create(void) {
  // Zeroed, aligned storage is built with placement new, so it must be released through destroy,
  // which runs the destructor and then tavrin_v2_free_aligned.
  void* memory = tavrin_v2_zalloc_aligned(alignof(tavrin_v2_transport_provider_t), 1,
                                          sizeof(tavrin_v2_transport_provider_t));
  if (memory == nullptr) return nullptr;
  tavrin_v2_transport_provider_t* provider;
  try {
    provider = new (memory) tavrin_v2_transport_provider_t();
  } catch (...) {
    // If the constructor throws, the raw memory is freed and null is returned.
    tavrin_v2_free_aligned(memory);
    return nullptr;
  }
  // Every new provider starts in per-request mode until configure_tcp_connection replaces this.
  provider->connection = tavrin::v2::internal::kInitialConnectionConfig;
  return provider;
}

tavrin_v2_status_t tavrin_v2_transport_provider_configure_tcp_connection(
    tavrin_v2_transport_provider_t* provider, const tavrin_v2_tcp_connection_config_t* config) {
  // Mode values above 3 are rejected before the lock is taken.
  if (provider == nullptr || config == nullptr || config->mode > 3) return TAVRIN_V2_STATUS_INVALID_ARG;
  ProviderLockGuard guard(&provider->lock);
  // The connection config is fixed while the transport runs; stop must come first.
  if (provider->started.load()) return TAVRIN_V2_STATUS_BAD_STATE;
  // For pooled mode, a zero connection limit, exchange limit or idle timeout is an invalid
  // argument.
  if (config->mode == kConnectionModePooled &&
      (config->max_connections == 0 || config->max_exchanges_per_connection == 0 || config->idle_timeout_ms == 0)) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  // Modes 2 and 3 pass validation but are refused as unavailable, and the stored config is left
  // unchanged.
  if (config->mode >= 2) return TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE;
  provider->connection = *config;
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_transport_provider_configure_tcp_security(
    tavrin_v2_transport_provider_t* provider, const tavrin_v2_tcp_security_options_t* options,
    tavrin::v2::internal::PublicTcpSecurityMetadata* metadata) {
  // Metadata is reset before any check that can fail, so the caller sees empty metadata on every
  // error return below.
  if (provider == nullptr || options == nullptr || metadata == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  *metadata = tavrin::v2::internal::PublicTcpSecurityMetadata{};
  ProviderLockGuard guard(&provider->lock);
  // A running transport cannot switch between plaintext and TLS.
  if (provider->started.load() && options->mode != provider->security.mode()) return TAVRIN_V2_STATUS_BAD_STATE;
  try {
    tavrin::v2::internal::PublicTcpSecurityConfig config;
    config.mode = options->mode;
    config.policy = options->policy;
    config.credential_generation = options->credential_generation;
    // Mode 0 leaves the strings empty; for other modes, a null pointer becomes an empty string.
    if (options->mode != 0) {
      const auto or_empty = [](const char* s) { return s != nullptr ? s : ""; };
      config.server_name = or_empty(options->server_name);
      config.trust_anchors = or_empty(options->trust_anchors);
      config.certificate = or_empty(options->certificate);
      config.private_key = or_empty(options->private_key);
    }
    config.client_enabled = true;
    config.server_enabled = true;
    char text[tavrin::v2::internal::kSecurityTextCapacity] = {};
    tavrin::v2::internal::PublicTcpSecurityMetadata applied;
    const tavrin_v2_status_t rc = provider->security.apply(config, text, sizeof(text), &applied);
    // On a failed apply the status is returned as is, and metadata stays at its default.
    if (rc != TAVRIN_V2_STATUS_OK) return rc;
    // Only a running transport with policy 1 passes the new generation to drain_before_generation
    // on the pool and the engine; before start both are null and nothing is drained.
    if (provider->started.load() && options->policy == 1) {
      if (provider->pool) provider->pool->drain_before_generation(options->credential_generation);
      if (provider->engine) provider->engine->drain_before_generation(options->credential_generation);
    }
    *metadata = applied;
    return TAVRIN_V2_STATUS_OK;
  } catch (const std::bad_alloc&) {
    return TAVRIN_V2_STATUS_NOMEM;
  }
}

tavrin_v2_status_t tavrin_v2_transport_provider_start(tavrin_v2_transport_provider_t* provider,
                                                      const char* listen_host, uint16_t port, int fallback_to_any,
                                                      tavrin_v2_transport_request_handler_t handler,
                                                      void* handler_context,
                                                      tavrin_v2_transport_failure_callback_t callback,
                                                      void* callback_user) {
  using namespace tavrin::v2::internal;
  if (provider == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  ProviderLockGuard guard(&provider->lock);
  // A second start returns OK and keeps the handler and config from the first.
  if (provider->started.load()) return TAVRIN_V2_STATUS_OK;

  // These are stored before anything can fail; fail clears them again through disengage.
  provider->handler = handler;
  provider->handler_context = handler_context;
  provider->callback = callback;
  provider->callback_user = callback_user;
  provider->listener_port.store(0);
  provider->engaged.store(true);
  // Clears any abort left from an earlier run before the pool receives a pointer to inflight.
  provider->inflight.reset();

  const bool pooled = provider->connection.mode == kConnectionModePooled;
  // Undoes a partial start, leaving no engine, no pool, and the provider disengaged.
  const auto fail = [provider](tavrin_v2_status_t status) {
    provider->engine.reset();
    provider->pool.reset();
    disengage(provider);
    return status;
  };

  if (pooled) {
    PublicTcpConnectionPoolConfig pool_config;
    pool_config.max_connections = provider->connection.max_connections;
    pool_config.max_exchanges_per_connection = provider->connection.max_exchanges_per_connection;
    pool_config.idle_timeout_ms = provider->connection.idle_timeout_ms;
    pool_config.security = &provider->security;
    // The pool keeps raw pointers into the provider, so stop_locked resets the pool before destroy
    // frees the provider.
    pool_config.inflight = &provider->inflight;
    try {
      provider->pool = std::make_unique<PublicTcpConnectionPool>(pool_config);
    } catch (const std::bad_alloc&) {
      return fail(TAVRIN_V2_STATUS_NOMEM);
    }
  }

  // A provider without a listener only submits.
  if (port == 0 || handler == nullptr) {
    // A submit-only provider is started with no engine, and its listener port stays 0.
    provider->started.store(true);
    return TAVRIN_V2_STATUS_OK;
  }

  int listen_fd = -1;
  tavrin_v2_status_t rc = open_listener(listen_host, port, fallback_to_any != 0, &listen_fd);
  if (rc != TAVRIN_V2_STATUS_OK) return fail(rc);
  // The requested port is recorded, not the one BindListener reported.
  provider->listener_port.store(port);

  PublicTcpSessionEngineConfig engine_config;
  engine_config.idle_timeout_ms = kEngineIdleTimeoutMs;
  if (pooled) {
    engine_config.io_timeout_ms = kPooledIoTimeoutMs;
    engine_config.worker_count = kEngineWorkers;
    engine_config.persistence_enabled = true;
  } else {
    engine_config.io_timeout_ms = kPerRequestIoTimeoutMs;
    // A TLS handshake must not stall the poller; plaintext serves inline.
    engine_config.worker_count = provider->security.mode() == 0 ? 0 : kEngineWorkers;
    engine_config.persistence_enabled = false;
  }
  engine_config.security = &provider->security;
  engine_config.exchange_ops = provider->exchange_ops;
  engine_config.event_callback = callback;
  engine_config.event_user = callback_user;
  try {
    // The engine is given the provider's budget, which frame_bytes_reserved reads later.
    provider->engine = std::make_unique<PublicTcpSessionEngine>(&provider->budget, handler, handler_context,
                                                                engine_config);
  } catch (const std::bad_alloc&) {
    // The engine never received the listener, so it is closed here.
    tavrin::v2::port::CloseSocket(listen_fd);
    return fail(TAVRIN_V2_STATUS_NOMEM);
  }
  // The engine owns the listener from here, on failure too.
  rc = provider->engine->start(listen_fd);
  // No CloseSocket here: start already took the descriptor.
  if (rc != TAVRIN_V2_STATUS_OK) return fail(rc);
  provider->started.store(true);
  return TAVRIN_V2_STATUS_OK;
}

void tavrin_v2_transport_provider_set_exchange_ops(tavrin_v2_transport_provider_t* provider,
                                                   const tavrin_v2_transport_exchange_ops_t* ops) {
  if (provider == nullptr) return;
  ProviderLockGuard guard(&provider->lock);
  // Null ops resets to an empty set. The ops are copied into the engine config only at start, so a
  // change made while running affects only the next start.
  provider->exchange_ops = ops != nullptr ? *ops : tavrin_v2_transport_exchange_ops_t{};
}

void tavrin_v2_transport_provider_abort_submissions(tavrin_v2_transport_provider_t* provider) {
  // Takes no lock, so it does not wait behind a configure, start or stop that holds it.
  if (provider != nullptr) provider->inflight.abort();
}

void tavrin_v2_transport_provider_stop(tavrin_v2_transport_provider_t* provider) {
  if (provider == nullptr) return;
  ProviderLockGuard guard(&provider->lock);
  tavrin::v2::internal::stop_locked(provider);
}

void tavrin_v2_transport_provider_destroy(tavrin_v2_transport_provider_t* provider) {
  if (provider == nullptr) return;
  // Stops first so that the engine and pool are gone before the destructor runs and the memory is
  // freed.
  tavrin_v2_transport_provider_stop(provider);
  provider->~tavrin_v2_transport_provider_t();
  tavrin_v2_free_aligned(provider);
}

void tavrin_v2_transport_provider_get_stats(const tavrin_v2_transport_provider_t* provider,
                                            tavrin_v2_transport_provider_stats_t* stats) {
  if (stats == nullptr) return;
  *stats = tavrin_v2_transport_provider_stats_t{};
  if (provider == nullptr) return;
  stats->submissions = provider->submissions.load();
  stats->connections_opened = provider->connections_opened.load();
  stats->connect_failures = provider->connect_failures.load();
  stats->sent_by_router = provider->sent_by_router.load();
}

bool tavrin_v2_transport_provider_is_probe_only(const tavrin_v2_transport_provider_t* provider) {
  // True for null, and for a provider outside the span from start's entry to stop or a failed
  // start.
  return provider == nullptr || !provider->engaged.load();
}

uint16_t tavrin_v2_transport_provider_listener_port(const tavrin_v2_transport_provider_t* provider) {
  // 0 for null, for a submit-only provider, and after stop.
  return provider != nullptr ? provider->listener_port.load() : 0;
}

uint64_t tavrin_v2_transport_provider_frame_bytes_reserved(const tavrin_v2_transport_provider_t* provider) {
  return provider != nullptr ? provider->budget.reserved() : 0;
}

}  // extern "C"
