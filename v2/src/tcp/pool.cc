#include "v2/src/tcp/pool.h"

#include <stdint.h>

#include <atomic>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "v2/src/host/alloc.h"
#include "v2/src/port/port.h"
#include "v2/src/port/socket.h"

namespace tavrin::v2::internal {

// One connection. Shared by the pool's vector and at most one lease; the
// flags and counters are guarded by the pool mutex, the socket is atomic so
// that a lease can read it without the lock.
struct PublicTcpConnectionEntry {
  std::string host;
  uint16_t port = 0;
  std::atomic<int> socket{-1};
  std::unique_ptr<PublicTcpSecureChannel> channel;
  bool leased = false;
  bool retire_on_release = false;
  // Written by the lease's own thread (under the lock) and read by it
  // without the lock; atomic so that a stray reader elsewhere is no race.
  std::atomic<bool> persistence_negotiated{false};
  bool one_exchange = false;  // never enters the vector, never kept
  uint64_t exchanges = 0;
  int64_t last_used = 0;

  // close_all on a leased entry: the socket is shut down at once (waking its
  // user) but closed only at release, so the user never writes into a
  // descriptor number the process has handed out again.
  int parked_socket = -1;
  bool parking = false;              // close_all is shutting it down right now
  bool close_after_parking = false;  // released meanwhile: close_all closes it

  // Chains entries being closed outside the lock; the socket taken from the
  // entry travels with it here.
  std::shared_ptr<PublicTcpConnectionEntry> link;
  int closing_socket = -1;
};

namespace {

namespace port = tavrin::v2::port;

constexpr const char* kInvalidAcquire = "invalid tcp pool acquire arguments";
constexpr const char* kInvalidOneExchange = "invalid tcp one-exchange acquire arguments";
constexpr const char* kPoolClosed = "tcp connection pool is closed";
constexpr const char* kPoolBusy = "tcp connection pool is busy";
constexpr const char* kClosedDuringConnect = "tcp connection pool closed during connect";
constexpr const char* kOneExchangeNoMemory = "tcp one-exchange connection allocation failed";
constexpr const char* kEntryNoMemory = "tcp connection pool entry allocation failed";

constexpr int64_t kGracefulShutdownNs = 100 * 1000 * 1000;

std::shared_ptr<PublicTcpConnectionEntry> new_entry(const char* host, uint16_t port, int64_t now) {
  try {
    auto entry = std::allocate_shared<PublicTcpConnectionEntry>(LibraryAllocator<PublicTcpConnectionEntry>());
    entry->host = host;
    entry->port = port;
    entry->leased = true;
    entry->last_used = now;
    return entry;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Singly linked list of entries to close once the lock is released.
struct CloseList {
  std::shared_ptr<PublicTcpConnectionEntry> head;

  // Takes the entry's socket; called under the pool lock.
  void take(const std::shared_ptr<PublicTcpConnectionEntry>& entry) {
    entry->closing_socket = entry->socket.exchange(-1);
    entry->leased = false;
    entry->link = std::move(head);
    head = entry;
  }

  // Closes every listed connection and counts each as discarded. With a
  // channel, its orderly close is sent first, bounded by channel_deadline.
  void close(std::atomic<uint64_t>* discarded, SteadyNs channel_deadline, bool shutdown_socket) {
    while (head != nullptr) {
      std::shared_ptr<PublicTcpConnectionEntry> entry = std::move(head);
      head = std::move(entry->link);
      const int fd = entry->closing_socket;
      entry->closing_socket = -1;
      std::unique_ptr<PublicTcpSecureChannel> channel = std::move(entry->channel);
      if (fd >= 0) {
        if (channel != nullptr) (void)channel->shutdown(channel_deadline);
        if (shutdown_socket) port::ShutdownSocket(fd);
        port::CloseSocket(fd);
      }
      discarded->fetch_add(1, std::memory_order_relaxed);
    }
  }
};

// True when an idle connection may carry a new exchange: nothing to read and
// no hang-up. Anything readable on an idle connection is either the peer's
// close or bytes nobody asked for; either way it cannot be trusted.
bool idle_connection_alive(const PublicTcpConnectionEntry& entry, int fd) {
  if (entry.channel != nullptr && entry.channel->has_pending_read()) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    port::PollFd p = {};
    p.fd = fd;
    p.events = POLLIN;
    const int rc = port::Poll(&p, 1, 0);
    if (rc == 0) return true;
    if (rc > 0) return false;
    if (!port::IsInterrupted(port::LastSocketError())) return false;
  }
  return false;
}

}  // namespace

struct PublicTcpConnectionPool::Impl {
  explicit Impl(PublicTcpConnectionPoolConfig c) : config(c) {}

  PublicTcpConnectionPoolConfig config;
  port::Mutex mu;
  std::vector<std::shared_ptr<PublicTcpConnectionEntry>> entries;
  bool open = true;
  std::atomic<uint64_t> opened{0};
  std::atomic<uint64_t> reused{0};
  std::atomic<uint64_t> discarded{0};

  // Position of the entry in the vector, or -1. Under the lock.
  long find(const PublicTcpConnectionEntry* entry) const {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].get() == entry) return static_cast<long>(i);
    }
    return -1;
  }

  // Removes every idle entry unused for the idle timeout. Under the lock.
  void expire(int64_t now, CloseList* out) {
    const int64_t timeout_ns = idle_timeout_ns();
    remove_if(out, [&](const PublicTcpConnectionEntry& e) { return !e.leased && now - e.last_used >= timeout_ns; });
  }

  // The first idle, live connection to host and port, marked leased; dead
  // ones met on the way are removed. Under the lock.
  std::shared_ptr<PublicTcpConnectionEntry> take_idle(const char* host, uint16_t port, CloseList* out) {
    for (size_t i = 0; i < entries.size();) {
      const std::shared_ptr<PublicTcpConnectionEntry>& e = entries[i];
      const int fd = e->socket.load(std::memory_order_relaxed);
      if (e->leased || fd == -1 || e->port != port || e->host != host) {
        ++i;
        continue;
      }
      if (!idle_connection_alive(*e, fd)) {
        out->take(e);
        entries.erase(entries.begin() + static_cast<long>(i));
        continue;
      }
      e->leased = true;
      return e;
    }
    return nullptr;
  }

  // Expires idle entries, then leases the first live idle connection to
  // host and port, or returns null. Under the lock.
  std::shared_ptr<PublicTcpConnectionEntry> reuse(const char* host, uint16_t port, int64_t now, CloseList* out) {
    expire(now, out);
    std::shared_ptr<PublicTcpConnectionEntry> e = take_idle(host, port, out);
    if (e != nullptr) reused.fetch_add(1, std::memory_order_relaxed);
    return e;
  }

  // At the limit, evicts the least recently used idle entry (the first among
  // equals). false when every entry is leased. Under the lock.
  bool make_room(CloseList* out) {
    if (entries.size() < config.max_connections) return true;
    long oldest = -1;
    for (size_t i = 0; i < entries.size(); ++i) {
      const PublicTcpConnectionEntry& e = *entries[i];
      if (e.leased) continue;
      if (oldest < 0 || e.last_used < entries[static_cast<size_t>(oldest)]->last_used) oldest = static_cast<long>(i);
    }
    if (oldest < 0) return false;
    out->take(entries[static_cast<size_t>(oldest)]);
    entries.erase(entries.begin() + oldest);
    return true;
  }

  // Idle entries that `selected` picks are removed now; leased ones it
  // picks are retired when they come back.
  template <typename Selected>
  void drain_where(Selected selected) {
    CloseList drained;
    {
      port::MutexLock lock(&mu);
      for (const std::shared_ptr<PublicTcpConnectionEntry>& e : entries) {
        if (e->leased && selected(*e)) e->retire_on_release = true;
      }
      remove_if(&drained, [&](const PublicTcpConnectionEntry& e) { return !e.leased && selected(e); });
    }
    drained.close(&discarded, steady_now_ns() + kGracefulShutdownNs, true);
  }

  // Moves the entries `match` picks onto the list, keeping the others in
  // order. Under the lock.
  template <typename Match>
  void remove_if(CloseList* out, Match match) {
    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      std::shared_ptr<PublicTcpConnectionEntry>& e = entries[i];
      if (match(*e)) {
        out->take(e);
      } else {
        if (kept != i) entries[kept] = std::move(e);
        ++kept;
      }
    }
    entries.resize(kept);
  }

  int64_t idle_timeout_ns() const {
    const uint64_t ms = config.idle_timeout_ms;
    if (ms > static_cast<uint64_t>(INT64_MAX) / 1000000u) return INT64_MAX;
    return static_cast<int64_t>(ms * 1000000u);
  }

  // Runs the security handshake on a connected socket when the manager asks
  // for one; a failure closes the socket.
  tavrin_v2_status_t secure(int* fd, const char* host, SteadyNs deadline,
                            std::unique_ptr<PublicTcpSecureChannel>* channel, uint32_t* security_failure_code,
                            char* text, size_t text_capacity) const {
    if (config.security == nullptr || config.security->mode() == 0) return TAVRIN_V2_STATUS_OK;
    const tavrin_v2_status_t status =
        config.security->connect(*fd, host, deadline, channel, security_failure_code, text, text_capacity);
    if (status != TAVRIN_V2_STATUS_OK) {
      channel->reset();
      port::CloseSocket(*fd);
      *fd = -1;
    }
    return status;
  }
};

// --- lease ------------------------------------------------------------------

PublicTcpConnectionLease::~PublicTcpConnectionLease() {
  if (pool_ != nullptr) pool_->release(this, false);
}

PublicTcpConnectionLease::PublicTcpConnectionLease(PublicTcpConnectionLease&& other) noexcept
    : entry_(std::move(other.entry_)), pool_(other.pool_), opened_new_connection_(other.opened_new_connection_) {
  other.pool_ = nullptr;
  other.opened_new_connection_ = false;
}

PublicTcpConnectionLease& PublicTcpConnectionLease::operator=(PublicTcpConnectionLease&& other) noexcept {
  if (this == &other) return *this;
  if (pool_ != nullptr) pool_->release(this, false);
  entry_ = std::move(other.entry_);
  pool_ = other.pool_;
  opened_new_connection_ = other.opened_new_connection_;
  other.pool_ = nullptr;
  other.opened_new_connection_ = false;
  return *this;
}

int PublicTcpConnectionLease::socket() const {
  return entry_ != nullptr ? entry_->socket.load(std::memory_order_acquire) : -1;
}

PublicTcpSecureChannel* PublicTcpConnectionLease::secure_channel() const {
  return entry_ != nullptr ? entry_->channel.get() : nullptr;
}

uint64_t PublicTcpConnectionLease::credential_generation() const {
  PublicTcpSecureChannel* channel = secure_channel();
  return channel != nullptr ? channel->credential_generation() : 0;
}

bool PublicTcpConnectionLease::persistence_negotiated() const {
  return entry_ != nullptr && entry_->persistence_negotiated.load(std::memory_order_relaxed);
}

bool PublicTcpConnectionLease::valid() const { return socket() != -1; }

// --- pool -------------------------------------------------------------------

PublicTcpConnectionPool::PublicTcpConnectionPool(PublicTcpConnectionPoolConfig config)
    : impl_(std::make_unique<Impl>(config)) {}

PublicTcpConnectionPool::~PublicTcpConnectionPool() { close_all(); }

tavrin_v2_status_t PublicTcpConnectionPool::acquire(const char* host, uint16_t port, SteadyNs deadline,
                                                    PublicTcpConnectionLease* lease, char* text, size_t text_capacity,
                                                    uint32_t* security_failure_code) {
  if (host == nullptr || host[0] == '\0' || lease == nullptr || port == 0) {
    write_text(text, text_capacity, kInvalidAcquire);
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  release(lease, false);
  if (security_failure_code != nullptr) *security_failure_code = 0;
  const int64_t now = steady_now_ns();
  Impl& s = *impl_;

  CloseList expired;
  std::shared_ptr<PublicTcpConnectionEntry> result;
  bool reused = false;
  tavrin_v2_status_t refusal = TAVRIN_V2_STATUS_OK;
  const char* refusal_text = nullptr;
  {
    port::MutexLock lock(&s.mu);
    if (!s.open) {
      write_text(text, text_capacity, kPoolClosed);
      return TAVRIN_V2_STATUS_CLOSED;
    }
    result = s.reuse(host, port, now, &expired);
    if (result != nullptr) {
      reused = true;
    } else if (!s.make_room(&expired)) {
      refusal = TAVRIN_V2_STATUS_WOULD_BLOCK;
      refusal_text = kPoolBusy;
    } else {
      // Appended before connecting: it counts against the limit and cannot
      // be reused while the connect runs.
      result = new_entry(host, port, now);
      try {
        if (result != nullptr) s.entries.push_back(result);
      } catch (const std::bad_alloc&) {
        result = nullptr;
      }
      if (result == nullptr) {
        refusal = TAVRIN_V2_STATUS_NOMEM;
        refusal_text = kEntryNoMemory;
      }
    }
  }
  expired.close(&s.discarded, now, false);
  if (refusal != TAVRIN_V2_STATUS_OK) {
    write_text(text, text_capacity, refusal_text);
    return refusal;
  }

  if (!reused) {
    int fd = -1;
    std::unique_ptr<PublicTcpSecureChannel> channel;
    tavrin_v2_status_t status =
        open_public_tcp_connected_socket(host, port, deadline, true, &fd, text, text_capacity, s.config.inflight);
    if (status == TAVRIN_V2_STATUS_OK) {
      status = s.secure(&fd, host, deadline, &channel, security_failure_code, text, text_capacity);
    }
    bool stored = false;
    {
      port::MutexLock lock(&s.mu);
      const long at = s.find(result.get());
      if (status == TAVRIN_V2_STATUS_OK && s.open && at >= 0) {
        result->channel = std::move(channel);
        result->socket.store(fd, std::memory_order_release);
        stored = true;
      } else if (at >= 0) {
        s.entries.erase(s.entries.begin() + at);
      }
    }
    if (!stored && fd >= 0) port::CloseSocket(fd);
    if (status != TAVRIN_V2_STATUS_OK) return status;
    if (!stored) {
      write_text(text, text_capacity, kClosedDuringConnect);
      return TAVRIN_V2_STATUS_CLOSED;
    }
    s.opened.fetch_add(1, std::memory_order_relaxed);
    lease->opened_new_connection_ = true;
  }

  lease->entry_ = std::move(result);
  lease->pool_ = this;
  write_text(text, text_capacity, "");
  return TAVRIN_V2_STATUS_OK;
}

bool PublicTcpConnectionPool::acquire_idle(const char* host, uint16_t port, PublicTcpConnectionLease* lease) {
  if (host == nullptr || host[0] == '\0' || lease == nullptr || port == 0) return false;
  release(lease, false);
  const int64_t now = steady_now_ns();
  Impl& s = *impl_;
  CloseList expired;
  std::shared_ptr<PublicTcpConnectionEntry> result;
  {
    port::MutexLock lock(&s.mu);
    if (s.open) result = s.reuse(host, port, now, &expired);
  }
  expired.close(&s.discarded, now, false);
  if (result == nullptr) return false;
  lease->entry_ = std::move(result);
  lease->pool_ = this;
  return true;
}

tavrin_v2_status_t PublicTcpConnectionPool::acquire_fresh_one_exchange(const char* host, uint16_t port,
                                                                       SteadyNs deadline,
                                                                       PublicTcpConnectionLease* lease, char* text,
                                                                       size_t text_capacity,
                                                                       uint32_t* security_failure_code) {
  if (host == nullptr || host[0] == '\0' || lease == nullptr || port == 0) {
    write_text(text, text_capacity, kInvalidOneExchange);
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  release(lease, false);
  if (security_failure_code != nullptr) *security_failure_code = 0;
  Impl& s = *impl_;
  {
    port::MutexLock lock(&s.mu);
    if (!s.open) {
      write_text(text, text_capacity, kPoolClosed);
      return TAVRIN_V2_STATUS_CLOSED;
    }
  }

  std::shared_ptr<PublicTcpConnectionEntry> entry = new_entry(host, port, steady_now_ns());
  if (entry == nullptr) {
    write_text(text, text_capacity, kOneExchangeNoMemory);
    return TAVRIN_V2_STATUS_NOMEM;
  }
  entry->one_exchange = true;

  int fd = -1;
  tavrin_v2_status_t status =
      open_public_tcp_connected_socket(host, port, deadline, false, &fd, text, text_capacity, s.config.inflight);
  if (status == TAVRIN_V2_STATUS_OK) {
    status = s.secure(&fd, host, deadline, &entry->channel, security_failure_code, text, text_capacity);
  }
  if (status != TAVRIN_V2_STATUS_OK) return status;

  entry->socket.store(fd, std::memory_order_release);
  s.opened.fetch_add(1, std::memory_order_relaxed);
  lease->entry_ = std::move(entry);
  lease->pool_ = this;
  lease->opened_new_connection_ = true;
  write_text(text, text_capacity, "");
  return TAVRIN_V2_STATUS_OK;
}

void PublicTcpConnectionPool::release(PublicTcpConnectionLease* lease, bool reusable) {
  if (lease == nullptr) return;
  if (lease->pool_ != nullptr && lease->pool_ != this) {
    lease->pool_->release(lease, reusable);
    return;
  }
  std::shared_ptr<PublicTcpConnectionEntry> entry = std::move(lease->entry_);
  lease->entry_.reset();
  lease->pool_ = nullptr;
  lease->opened_new_connection_ = false;
  if (entry == nullptr) return;

  Impl& s = *impl_;
  const int64_t now = steady_now_ns();
  int fd = -1;
  int parked = -1;
  std::unique_ptr<PublicTcpSecureChannel> channel;
  {
    port::MutexLock lock(&s.mu);
    ++entry->exchanges;
    if (entry->parked_socket >= 0) {
      if (entry->parking) {
        entry->close_after_parking = true;
      } else {
        parked = entry->parked_socket;
        entry->parked_socket = -1;
      }
    }
    if (reusable && !entry->retire_on_release && !entry->one_exchange &&
        entry->persistence_negotiated.load(std::memory_order_relaxed) && s.open &&
        entry->exchanges < s.config.max_exchanges_per_connection &&
        entry->socket.load(std::memory_order_relaxed) != -1) {
      entry->last_used = now;
      entry->leased = false;
      return;
    }
    fd = entry->socket.exchange(-1);
    channel = std::move(entry->channel);
    entry->leased = false;
    const long at = s.find(entry.get());
    if (at >= 0) s.entries.erase(s.entries.begin() + at);
  }
  if (reusable && channel != nullptr && fd >= 0) (void)channel->shutdown(steady_now_ns() + kGracefulShutdownNs);
  if (fd >= 0) {
    port::ShutdownSocket(fd);
    port::CloseSocket(fd);
  }
  port::CloseSocket(parked);
  s.discarded.fetch_add(1, std::memory_order_relaxed);
}

void PublicTcpConnectionPool::mark_persistence_negotiated(PublicTcpConnectionLease* lease) {
  if (lease == nullptr || lease->pool_ != this || lease->entry_ == nullptr) return;
  port::MutexLock lock(&impl_->mu);
  // A one-exchange connection never enters the pool, so it is never kept.
  if (!lease->entry_->one_exchange) lease->entry_->persistence_negotiated.store(true, std::memory_order_relaxed);
}

void PublicTcpConnectionPool::drain() {
  impl_->drain_where([](const PublicTcpConnectionEntry&) { return true; });
}

void PublicTcpConnectionPool::drain_before_generation(uint64_t generation) {
  if (generation == 0) return;
  // Only connections set up with older credentials; plaintext ones have no
  // channel and stay.
  impl_->drain_where([generation](const PublicTcpConnectionEntry& e) {
    return e.channel != nullptr && e.channel->credential_generation() < generation;
  });
}

void PublicTcpConnectionPool::close_all() {
  Impl& s = *impl_;
  CloseList idle;
  std::shared_ptr<PublicTcpConnectionEntry> leased_head;
  {
    port::MutexLock lock(&s.mu);
    if (!s.open && s.entries.empty()) return;
    s.open = false;
    for (std::shared_ptr<PublicTcpConnectionEntry>& e : s.entries) {
      if (!e->leased) {
        idle.take(e);
        continue;
      }
      // Leased: its user may be inside an exchange on this socket.
      e->leased = false;
      const int fd = e->socket.exchange(-1);
      if (fd < 0) continue;  // still connecting: acquire sees the pool closed
      e->parked_socket = fd;
      e->parking = true;
      e->closing_socket = fd;
      e->link = std::move(leased_head);
      leased_head = e;
    }
    s.entries.clear();
  }
  idle.close(&s.discarded, steady_now_ns(), true);

  for (PublicTcpConnectionEntry* e = leased_head.get(); e != nullptr; e = e->link.get()) {
    port::ShutdownSocket(e->closing_socket);
  }
  // Sockets whose lease was released while they were being shut down are
  // closed here; the others wait for their release.
  {
    port::MutexLock lock(&s.mu);
    while (leased_head != nullptr) {
      std::shared_ptr<PublicTcpConnectionEntry> e = std::move(leased_head);
      leased_head = std::move(e->link);
      e->closing_socket = -1;
      e->parking = false;
      if (e->close_after_parking) {
        e->close_after_parking = false;
        // Reusing the closing slot keeps this loop free of allocation.
        e->closing_socket = e->parked_socket;
        e->parked_socket = -1;
        e->link = std::move(idle.head);
        idle.head = std::move(e);
      }
    }
  }
  while (idle.head != nullptr) {
    std::shared_ptr<PublicTcpConnectionEntry> e = std::move(idle.head);
    idle.head = std::move(e->link);
    port::CloseSocket(e->closing_socket);
    e->closing_socket = -1;
  }
}

uint64_t PublicTcpConnectionPool::opened_count() const { return impl_->opened.load(std::memory_order_relaxed); }
uint64_t PublicTcpConnectionPool::reused_count() const { return impl_->reused.load(std::memory_order_relaxed); }
uint64_t PublicTcpConnectionPool::discarded_count() const { return impl_->discarded.load(std::memory_order_relaxed); }

}  // namespace tavrin::v2::internal
