// Connection pool and leases against loopback TCP servers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "v2/src/host/alloc.h"
#include "v2/src/port/socket.h"
#include "v2/src/tcp/pool.h"

namespace {

using tavrin::v2::internal::PublicTcpConnectionLease;
using tavrin::v2::internal::PublicTcpConnectionPool;
using tavrin::v2::internal::PublicTcpConnectionPoolConfig;
using tavrin::v2::internal::steady_now_ns;
using tavrin::v2::internal::SteadyNs;
using tavrin_test::close_socket;
using tavrin_test::eventually;
using tavrin_test::RefusingPort;
using tavrin_test::socket_option;
using tavrin_test::wait_socket_readable;
namespace port = tavrin::v2::port;

constexpr int kDeadlineMs = 10000;
constexpr const char* kHost = "127.0.0.1";

// The multiplication is done in 64 bits because 10000 * 1000000 = 10^10 does not fit in a 32-bit
// int; the result is an absolute steady-clock time in nanoseconds, 10 seconds from now.
SteadyNs deadline() { return steady_now_ns() + int64_t{kDeadlineMs} * 1000000; }

// Waits until the steady clock is past t.
void wait_past(SteadyNs t) { EXPECT_TRUE(eventually([t] { return steady_now_ns() > t; })); }


// A listener on 127.0.0.1 whose thread accepts every connection and keeps the
// server side of each, so a test can see what the pool did to it.
class LoopbackServer {
 public:
  // When setup fails, no accepting thread is started, so the destructor skips the wake-up and join
  // and only closes the descriptors.
  LoopbackServer() {
    // Room for every connection a test opens before the accepting thread
    // runs: a full queue drops the SYN, and the retry comes after the
    // pool's one-second connect limit.
    listener_ = tavrin_test::listen_loopback(&port_, 1024);
    if (listener_ < 0) {
      ADD_FAILURE() << "loopback server setup failed: " << port::LastSocketError();
      return;
    }
    // The thread is started last because run reads listener_, which must already hold the
    // listening socket.
    thread_ = std::thread([this] { run(); });
  }

  // The order matters: the flag is set before the wake-up connect, and the thread is joined before
  // the stored descriptors are closed, so run can no longer be appending to connections_ while
  // they are closed.
  ~LoopbackServer() {
    if (thread_.joinable()) {
      // A connection of its own wakes the accepting thread to see the flag.
      stopping_.store(true);
      // The accepting thread sees stopping_ after this accept returns and closes its side itself.
      // The client side is closed here at once.
      close_socket(tavrin_test::connect_loopback(port_));
      thread_.join();
    }
    // The server owns every accepted descriptor until it is destroyed, including those a test
    // never looked at.
    for (int fd : connections_) close_socket(fd);
    close_socket(listener_);
  }

  uint16_t port() const { return port_; }

  // Entries replaced by -1 in close_connection still count, so this is the number accepted so far,
  // not the number still open.
  size_t accepted() {
    std::lock_guard<std::mutex> lock(mu_);
    return connections_.size();
  }

  bool wait_accepted(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate form returns at once if n connections already arrived, and it rechecks after
    // spurious wakeups. It returns false if fewer than n arrive within kDeadlineMs.
    return cv_.wait_for(lock, std::chrono::milliseconds(kDeadlineMs), [&] { return connections_.size() >= n; });
  }

  // Server side of the i-th accepted connection (waits for it).
  int connection(size_t i) {
    // Returning -1 when the connection never arrives lets callers fail without indexing past the
    // end of connections_.
    if (!wait_accepted(i + 1)) return -1;
    std::lock_guard<std::mutex> lock(mu_);
    return connections_[i];
  }

  // True once the client closed the i-th connection; bytes it sent are
  // skipped.
  bool peer_closed(size_t i) {
    const int fd = connection(i);
    if (fd < 0) return false;
    const SteadyNs end = deadline();
    char buffer[256];
    // Each wakeup reads and discards up to 256 bytes, so data the client sent before closing does
    // not hide the end of stream.
    while (steady_now_ns() < end) {
      if (!wait_socket_readable(fd)) return false;
      const long n = port::Recv(fd, buffer, sizeof(buffer));
      // A read of 0 is an orderly close, and any error other than would-block or interrupted
      // counts as a reset. The two retryable errors go round the loop again until the deadline.
      if (n == 0 || (n < 0 && !port::IsWouldBlock(port::LastSocketError()) &&
                     !port::IsInterrupted(port::LastSocketError()))) {
        return true;  // end of stream or reset
      }
    }
    return false;
  }

  // The server side of connection i goes away, as with a restarted peer.
  void close_connection(size_t i) {
    // connection() takes mu_ itself, so it must run before the lock_guard below; taking the
    // non-recursive mutex twice would deadlock.
    const int fd = connection(i);
    std::lock_guard<std::mutex> lock(mu_);
    close_socket(fd);
    // The slot keeps its index, so connection(i) for later i still refers to the same accepted
    // order.
    connections_[i] = -1;
  }

  // The single byte makes the client side readable. It lets a test make an idle pooled connection
  // look as if it carries unexpected data.
  bool send_byte(size_t i) {
    const int fd = connection(i);
    return fd >= 0 && port::SendNoSignal(fd, "!", 1) == 1;
  }

 private:
  // Accept failures (fd < 0) are retried. Each result is checked against stopping_ before it is
  // stored, so the destructor's wake-up connection is never recorded.
  void run() {
    for (;;) {
      const int fd = tavrin_test::accept_socket(listener_);
      if (stopping_.load()) {
        close_socket(fd);
        return;
      }
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      connections_.push_back(fd);
      // notify_all wakes every wait_accepted caller, and each one rechecks its own count.
      cv_.notify_all();
    }
  }

  int listener_ = -1;
  // The flag is atomic because the destructor writes it and the accepting thread reads it.
  std::atomic<bool> stopping_{false};
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  // connections_ is guarded by mu_; index i is the i-th connection accepted.
  std::vector<int> connections_;
};

// The defaults are 8 slots, 1024 exchanges per connection and a 30-second idle timeout. Tests
// shrink one of them, such as 1 slot or a 1 ms timeout, to force busy, retirement or expiry paths.
PublicTcpConnectionPoolConfig config(unsigned max_connections = 8, uint64_t max_exchanges = 1024,
                                     uint64_t idle_timeout_ms = 30000) {
  PublicTcpConnectionPoolConfig c;
  c.max_connections = max_connections;
  c.max_exchanges_per_connection = max_exchanges;
  c.idle_timeout_ms = idle_timeout_ms;
  return c;
}

// Every test leaves the descriptor table as it found it.
class ConnectionPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { descriptors_ = tavrin_test::open_descriptors(); }
  // The server objects are locals of the test body, so they are destroyed before TearDown; any
  // descriptor still open here belongs to the pool or a lease.
  void TearDown() override { EXPECT_EQ(tavrin_test::open_descriptors(), descriptors_) << "descriptor leak"; }

  // Acquires a connection to the server; `negotiated` stands for a peer
  // that acknowledged the persistence hello.
  static PublicTcpConnectionLease lease_to(PublicTcpConnectionPool& pool, uint16_t port, bool negotiated = true) {
    PublicTcpConnectionLease lease;
    // The text starts as "x", so the empty-string check below proves acquire writes an empty
    // message on success.
    char text[128] = "x";
    const tavrin_v2_status_t status = pool.acquire(kHost, port, deadline(), &lease, text, sizeof(text), nullptr);
    EXPECT_EQ(status, TAVRIN_V2_STATUS_OK) << text;
    EXPECT_STREQ(text, "");
    EXPECT_TRUE(lease.valid());
    // Only a lease marked this way is kept by release(…, true). Passing false leaves the decision
    // to the test.
    if (negotiated) pool.mark_persistence_negotiated(&lease);
    return lease;
  }

 private:
  int descriptors_ = 0;
};

TEST_F(ConnectionPoolTest, NegotiatedConnectionServesSequentialExchanges) {
  LoopbackServer server;
  PublicTcpConnectionPool pool(config());

  PublicTcpConnectionLease first = lease_to(pool, server.port(), false);
  EXPECT_TRUE(first.opened_new_connection());
  EXPECT_FALSE(first.persistence_negotiated());
  EXPECT_EQ(first.secure_channel(), nullptr);
  EXPECT_EQ(first.credential_generation(), 0u);
  pool.mark_persistence_negotiated(&first);
  EXPECT_TRUE(first.persistence_negotiated());
  const int fd = first.socket();
  // A byte sent on the lease and read on the server's first accepted connection proves the lease
  // socket is connected to this server.
  ASSERT_EQ(port::SendNoSignal(fd, "a", 1), 1);
  char got = 0;
  ASSERT_TRUE(wait_socket_readable(server.connection(0)));
  ASSERT_EQ(port::Recv(server.connection(0), &got, 1), 1);
  EXPECT_EQ(got, 'a');

  // release(…, true) keeps the negotiated connection idle in the pool and empties the lease,
  // clearing its flags as well.
  pool.release(&first, true);
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(first.socket(), -1);
  EXPECT_FALSE(first.persistence_negotiated());

  PublicTcpConnectionLease second = lease_to(pool, server.port(), false);
  EXPECT_EQ(second.socket(), fd);
  EXPECT_FALSE(second.opened_new_connection());
  // The negotiated flag belongs to the pooled connection, so it comes back with the reused lease
  // without being marked again.
  EXPECT_TRUE(second.persistence_negotiated());
  pool.release(&second, true);
  EXPECT_EQ(pool.opened_count(), 1u);
  EXPECT_EQ(pool.reused_count(), 1u);
  EXPECT_EQ(pool.discarded_count(), 0u);
  // One accepted connection confirms the second lease did no TCP connect of its own.
  EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(ConnectionPoolTest, ConnectionThatMayNotBeKeptIsClosedAtRelease) {
  // Each case names one reason a connection is discarded at release: never negotiated, released as
  // not reusable, or opened through the one-exchange path.
  struct Case {
    const char* name;
    bool one_exchange;
    bool negotiated;
    bool reusable;
  };
  const Case cases[] = {
      {"peer without persistence", false, false, true},
      {"failed exchange", false, true, false},
      {"one-exchange connection after success", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server and pool per case make every counter start at zero.
    LoopbackServer server;
    PublicTcpConnectionPool pool(config());
    PublicTcpConnectionLease lease;
    char text[128];
    const tavrin_v2_status_t status =
        c.one_exchange
            ? pool.acquire_fresh_one_exchange(kHost, server.port(), deadline(), &lease, text, sizeof(text), nullptr)
            : pool.acquire(kHost, server.port(), deadline(), &lease, text, sizeof(text), nullptr);
    ASSERT_EQ(status, TAVRIN_V2_STATUS_OK) << text;
    EXPECT_TRUE(lease.opened_new_connection());
    if (c.negotiated) pool.mark_persistence_negotiated(&lease);
    pool.release(&lease, c.reusable);
    EXPECT_TRUE(server.peer_closed(0));
    EXPECT_EQ(pool.discarded_count(), 1u);

    // The next acquire must open a new connection (opened 2, reused 0), which shows the discarded
    // connection is gone from the pool and not merely idle.
    PublicTcpConnectionLease next = lease_to(pool, server.port());
    EXPECT_TRUE(next.opened_new_connection());
    EXPECT_EQ(pool.opened_count(), 2u);
    EXPECT_EQ(pool.reused_count(), 0u);
  }
}

TEST_F(ConnectionPoolTest, PooledConnectionsAreTunedOneExchangeConnectionsAreNot) {
  LoopbackServer server;
  // One slot, so the one-exchange acquire below runs against a pool that is already full.
  PublicTcpConnectionPool pool(config(1));
  PublicTcpConnectionLease pooled = lease_to(pool, server.port());
  EXPECT_EQ(socket_option(pooled.socket(), IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(socket_option(pooled.socket(), SOL_SOCKET, SO_KEEPALIVE), 1);
  int idle = 0, interval = 0, count = 0;
  // The keepalive times are checked only where keepalive_times can read them back. Where it can,
  // the expected values are 30, 10 and 3.
  if (tavrin_test::keepalive_times(pooled.socket(), &idle, &interval, &count)) {
    EXPECT_EQ(idle, 30);
    EXPECT_EQ(interval, 10);
    EXPECT_EQ(count, 3);
  }
  EXPECT_TRUE(tavrin_test::socket_is_nonblocking(pooled.socket()));
  EXPECT_TRUE(tavrin_test::socket_is_cloexec(pooled.socket()));

  // The pool is full, but a one-exchange connection never enters it.
  PublicTcpConnectionLease fresh;
  char text[128] = "x";
  // The value starts at 99 so the check below shows the acquire wrote 0.
  uint32_t security_code = 99;
  ASSERT_EQ(
      pool.acquire_fresh_one_exchange(kHost, server.port(), deadline(), &fresh, text, sizeof(text), &security_code),
      TAVRIN_V2_STATUS_OK);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(security_code, 0u);
  EXPECT_TRUE(fresh.opened_new_connection());
  // Neither TCP_NODELAY nor SO_KEEPALIVE is set on the one-exchange socket.
  EXPECT_EQ(socket_option(fresh.socket(), IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(socket_option(fresh.socket(), SOL_SOCKET, SO_KEEPALIVE), 0);
  // opened_count counts one-exchange connections too, although they do not take a slot: 1 pooled +
  // 1 fresh = 2.
  EXPECT_EQ(pool.opened_count(), 2u);
}

TEST_F(ConnectionPoolTest, FullPoolOfLeasesIsBusy) {
  LoopbackServer server;
  PublicTcpConnectionPool pool(config(2));
  PublicTcpConnectionLease a = lease_to(pool, server.port());
  PublicTcpConnectionLease b = lease_to(pool, server.port());

  PublicTcpConnectionLease c;
  char text[128];
  // With both slots leased, acquire returns WOULD_BLOCK without connecting, which the unchanged
  // opened count of 2 shows.
  EXPECT_EQ(pool.acquire(kHost, server.port(), deadline(), &c, text, sizeof(text), nullptr),
            TAVRIN_V2_STATUS_WOULD_BLOCK);
  EXPECT_STREQ(text, "tcp connection pool is busy");
  EXPECT_FALSE(c.valid());
  EXPECT_EQ(pool.opened_count(), 2u);

  // A lease given back, even as not reusable, frees its slot.
  pool.release(&a, false);
  EXPECT_EQ(pool.acquire(kHost, server.port(), deadline(), &c, text, sizeof(text), nullptr), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(pool.opened_count(), 3u);
}

TEST_F(ConnectionPoolTest, LeastRecentlyUsedIdleEntryIsEvictedForANewHost) {
  LoopbackServer first, second, third;
  PublicTcpConnectionPool pool(config(2));
  PublicTcpConnectionLease to_first = lease_to(pool, first.port());
  PublicTcpConnectionLease to_second = lease_to(pool, second.port());
  // The second entry goes idle first, so it is the older one although the
  // first entry comes first in creation order.
  pool.release(&to_second, true);
  // Waiting until the clock has moved guarantees the two releases get different idle times, so the
  // eviction choice is not a tie.
  wait_past(steady_now_ns());
  pool.release(&to_first, true);

  // The pool is full of two idle entries for other hosts, so opening a third host evicts the one
  // idle longest, second's connection, and keeps first's.
  PublicTcpConnectionLease to_third = lease_to(pool, third.port());
  EXPECT_TRUE(to_third.opened_new_connection());
  EXPECT_TRUE(second.peer_closed(0));
  EXPECT_EQ(pool.discarded_count(), 1u);
  EXPECT_EQ(pool.opened_count(), 3u);

  // first's entry survived eviction, so this acquire reuses it (reused 1).
  PublicTcpConnectionLease again = lease_to(pool, first.port());
  EXPECT_FALSE(again.opened_new_connection());
  EXPECT_EQ(pool.reused_count(), 1u);
}

TEST_F(ConnectionPoolTest, IdleConnectionPastTheTimeoutIsClosedByTheNextAcquire) {
  for (const bool same_host : {true, false}) {
    SCOPED_TRACE(same_host ? "same host" : "other host");
    LoopbackServer first, second;
    // With a 1 ms idle timeout, one millisecond of waiting expires the idle entry.
    PublicTcpConnectionPool pool(config(8, 1024, 1));
    PublicTcpConnectionLease lease = lease_to(pool, first.port());
    pool.release(&lease, true);
    // This waits until 1,000,000 ns after now, that is 1 ms.
    wait_past(steady_now_ns() + 1000000);

    // Whether the next acquire targets the expired entry's host or another one, it closes the
    // expired entry first; for the same host, it then opens a new connection instead of reusing.
    PublicTcpConnectionLease next = lease_to(pool, same_host ? first.port() : second.port());
    EXPECT_TRUE(next.opened_new_connection());
    EXPECT_TRUE(first.peer_closed(0));
    EXPECT_EQ(pool.discarded_count(), 1u);
    EXPECT_EQ(pool.reused_count(), 0u);
  }
}

TEST_F(ConnectionPoolTest, ConnectionIsRetiredAfterItsExchangeLimit) {
  // Limit 1 retires the connection at its first release; limit 3 gives one open and two reuses
  // before retirement; limit 1024 matches the default.
  for (const uint64_t limit : {uint64_t{1}, uint64_t{3}, uint64_t{1024}}) {
    SCOPED_TRACE(limit);
    LoopbackServer server;
    PublicTcpConnectionPool pool(config(8, limit));
    int fd = -1;
    for (uint64_t i = 1; i <= limit; ++i) {
      PublicTcpConnectionLease lease = lease_to(pool, server.port());
      if (i == 1) fd = lease.socket();
      // The first exchange must open the connection and each later one must reuse the same
      // descriptor; the loop stops at the first mismatch so one fault does not repeat limit times.
      if (lease.socket() != fd || lease.opened_new_connection() != (i == 1)) {
        ADD_FAILURE() << "exchange " << i << " did not reuse the connection";
        break;
      }
      pool.release(&lease, true);
    }
    // After the limit-th release the connection is closed: for limit 3, opened 1, reused 2,
    // discarded 1.
    EXPECT_TRUE(server.peer_closed(0));
    EXPECT_EQ(pool.opened_count(), 1u);
    EXPECT_EQ(pool.reused_count(), limit - 1);
    EXPECT_EQ(pool.discarded_count(), 1u);

    PublicTcpConnectionLease next = lease_to(pool, server.port());
    EXPECT_TRUE(next.opened_new_connection());
  }
}

TEST_F(ConnectionPoolTest, DeadIdleConnectionIsReplacedByAFreshOne) {
  // Both a peer close and an unexpected pending byte make the idle client socket readable, and the
  // pool is expected to treat either as not reusable.
  for (const bool peer_closes : {true, false}) {
    SCOPED_TRACE(peer_closes ? "peer closed it" : "peer sent an unexpected byte");
    LoopbackServer server;
    PublicTcpConnectionPool pool(config());
    PublicTcpConnectionLease lease = lease_to(pool, server.port());
    const int fd = lease.socket();
    pool.release(&lease, true);

    if (peer_closes) {
      server.close_connection(0);
    } else {
      ASSERT_TRUE(server.send_byte(0));
    }
    // Waiting until the pooled socket is readable makes sure the dead state is visible before the
    // acquire checks it.
    ASSERT_TRUE(wait_socket_readable(fd));

    PublicTcpConnectionLease next = lease_to(pool, server.port());
    EXPECT_TRUE(next.opened_new_connection());
    // A second accepted connection confirms the replacement really connected.
    EXPECT_TRUE(server.wait_accepted(2));
    if (!peer_closes) {
      // In the byte case the peer is still open, so the pool itself must have closed the stale
      // connection.
      EXPECT_TRUE(server.peer_closed(0));
    }
    EXPECT_EQ(pool.opened_count(), 2u);
    EXPECT_EQ(pool.reused_count(), 0u);
    EXPECT_EQ(pool.discarded_count(), 1u);
  }
}

TEST_F(ConnectionPoolTest, DrainClosesIdleNowAndRetiresLeasedAtRelease) {
  LoopbackServer server;
  PublicTcpConnectionPool pool(config());
  PublicTcpConnectionLease leased = lease_to(pool, server.port());
  // Both leases go to one server, so connection 0 is the one still leased and connection 1 is the
  // idle one.
  PublicTcpConnectionLease idle = lease_to(pool, server.port());
  pool.release(&idle, true);

  // drain closes idle connections at once but leaves a leased one usable, still valid, until its
  // release.
  pool.drain();
  EXPECT_TRUE(server.peer_closed(1));
  EXPECT_EQ(pool.discarded_count(), 1u);
  EXPECT_TRUE(leased.valid());

  // Released after the drain, the connection is closed even though it is negotiated and reusable:
  // discarded goes to 2.
  pool.release(&leased, true);
  EXPECT_TRUE(server.peer_closed(0));
  EXPECT_EQ(pool.discarded_count(), 2u);

  PublicTcpConnectionLease next = lease_to(pool, server.port());
  EXPECT_TRUE(next.opened_new_connection());
}

TEST_F(ConnectionPoolTest, DrainBeforeGenerationLeavesPlaintextConnections) {
  // These leases have no secure channel, and the test expects generation 0 and generation 5 alike
  // to leave both connections alone.
  for (const uint64_t generation : {uint64_t{0}, uint64_t{5}}) {
    SCOPED_TRACE(generation);
    LoopbackServer server;
    PublicTcpConnectionPool pool(config());
    PublicTcpConnectionLease idle = lease_to(pool, server.port());
    PublicTcpConnectionLease leased = lease_to(pool, server.port());
    pool.release(&idle, true);

    pool.drain_before_generation(generation);
    pool.release(&leased, true);
    EXPECT_EQ(pool.discarded_count(), 0u);

    // Both pooled connections are reused, and opened stays at 2.
    PublicTcpConnectionLease a = lease_to(pool, server.port());
    PublicTcpConnectionLease b = lease_to(pool, server.port());
    EXPECT_FALSE(a.opened_new_connection());
    EXPECT_FALSE(b.opened_new_connection());
    EXPECT_EQ(pool.opened_count(), 2u);
  }
}

TEST_F(ConnectionPoolTest, CloseAllShutsLeasedSocketsDownAndClosesThemAtRelease) {
  LoopbackServer busy, quiet;
  PublicTcpConnectionPool pool(config());
  PublicTcpConnectionLease leased = lease_to(pool, busy.port());
  PublicTcpConnectionLease idle = lease_to(pool, quiet.port());
  pool.release(&idle, true);
  const int fd = leased.socket();

  // close_all closes the idle entry (quiet's connection) at once, but only shuts down the leased
  // socket.
  pool.close_all();
  EXPECT_TRUE(quiet.peer_closed(0));
  EXPECT_EQ(pool.discarded_count(), 1u);

  // The user of the lease is woken: reads end, writes fail, the peer sees
  // the close. The descriptor stays its own until the release.
  EXPECT_FALSE(leased.valid());
  EXPECT_EQ(leased.socket(), -1);
  char byte;
  // Because the socket is non-blocking, this read returns at once instead of hanging if the
  // shutdown had not happened.
  const long got = port::Recv(fd, &byte, 1);  // the socket is non-blocking
#if defined(_WIN32)
  EXPECT_TRUE(got == -1 && port::LastSocketError() == WSAESHUTDOWN) << got;  // how Winsock ends reads
#else
  EXPECT_EQ(got, 0);
#endif
  // The write side is shut down too, so a send fails.
  EXPECT_EQ(port::SendNoSignal(fd, "a", 1), -1);
  EXPECT_TRUE(busy.peer_closed(0));
  // The descriptor number stays open and owned by the lease; closing it only at release keeps the
  // number from being handed to another socket while the lease user may still hold it.
  EXPECT_TRUE(tavrin_test::socket_is_open(fd));

  // Release finally closes the descriptor and counts the second discard.
  pool.release(&leased, true);
  EXPECT_FALSE(tavrin_test::socket_is_open(fd));
  EXPECT_EQ(pool.discarded_count(), 2u);
  EXPECT_EQ(pool.opened_count(), 2u);
  // A second close_all on a pool with nothing left is accepted.
  pool.close_all();
}

TEST_F(ConnectionPoolTest, ClosedPoolRefusesEveryAcquire) {
  LoopbackServer server;
  PublicTcpConnectionPool pool(config());
  pool.close_all();
  // Calling close_all twice in a row is accepted.
  pool.close_all();
  for (const bool one_exchange : {false, true}) {
    SCOPED_TRACE(one_exchange ? "one-exchange" : "pooled");
    PublicTcpConnectionLease lease;
    char text[128];
    const tavrin_v2_status_t status =
        one_exchange
            ? pool.acquire_fresh_one_exchange(kHost, server.port(), deadline(), &lease, text, sizeof(text), nullptr)
            : pool.acquire(kHost, server.port(), deadline(), &lease, text, sizeof(text), nullptr);
    EXPECT_EQ(status, TAVRIN_V2_STATUS_CLOSED);
    EXPECT_STREQ(text, "tcp connection pool is closed");
    EXPECT_FALSE(lease.valid());
  }
  // No acquire on a closed pool connects.
  EXPECT_EQ(pool.opened_count(), 0u);
}

// A listener whose accept queue is full drops new SYNs, so a connect to it
// cannot complete before the test makes room, which it does only after
// close_all: whether the SYN goes out before or after that, the connect
// finishes on a closed pool.
TEST_F(ConnectionPoolTest, CloseAllDuringConnectFailsThatAcquireAndClosesTheSocket) {
  uint16_t port = 0;
  // A backlog of 0, filled by the filler connection, makes the listener drop further SYNs until
  // the test accepts.
  const int listener = tavrin_test::listen_loopback(&port, 0);
  ASSERT_GE(listener, 0);
  const int filler = tavrin_test::connect_loopback(port);
  ASSERT_GE(filler, 0);
  // Readability of the listener confirms the filler is queued, so the pool's SYN will be the one
  // dropped.
  ASSERT_TRUE(wait_socket_readable(listener));

  RefusingPort refusing;
  // With one slot, the probe below gets WOULD_BLOCK only while the connecting acquire holds that
  // slot.
  PublicTcpConnectionPool pool(config(1));
  tavrin_v2_status_t status = TAVRIN_V2_STATUS_OK;
  char text[128] = "";
  PublicTcpConnectionLease lease;
  // status, text and lease are captured by reference and read only after join.
  std::thread connecting([&] {
    // The probe below may hold the only slot for a moment.
    (void)eventually([&] {
      // Retrying on WOULD_BLOCK covers the moments when the probe holds the slot.
      status = pool.acquire(kHost, port, deadline(), &lease, text, sizeof(text), nullptr);
      return status != TAVRIN_V2_STATUS_WOULD_BLOCK;
    });
  });

  // The pool is busy exactly while the other acquire's entry is connecting.
  ASSERT_TRUE(eventually([&] {
    PublicTcpConnectionLease probe;
    // The probe targets a refusing port: if it gets the slot itself, its connect fails and frees
    // the slot again rather than adding a pooled connection.
    return pool.acquire(kHost, refusing.port(), deadline(), &probe, nullptr, 0, nullptr) ==
           TAVRIN_V2_STATUS_WOULD_BLOCK;
  }));
  pool.close_all();

  // Make room: the retried SYN now completes the connect.
  const int first = tavrin_test::accept_socket(listener);
  connecting.join();
  EXPECT_FALSE(lease.valid());
  // A failed acquire counts nothing as opened, whichever way it ended.
  EXPECT_EQ(pool.opened_count(), 0u);
  // The retried SYN comes about when a connect gives way after its second;
  // whichever ends it, the acquire fails and keeps nothing open.
  if (status == TAVRIN_V2_STATUS_IO) {
    EXPECT_STREQ(text, "tcp connect failed");
  } else {
    EXPECT_EQ(status, TAVRIN_V2_STATUS_CLOSED);
    EXPECT_STREQ(text, "tcp connection pool closed during connect");
    // In the closed case the connect did complete, so a second connection is queued; reading 0
    // from it proves the pool closed that socket.
    ASSERT_TRUE(wait_socket_readable(listener));
    const int second = tavrin_test::accept_socket(listener);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(wait_socket_readable(second));
    char byte;
    EXPECT_EQ(port::Recv(second, &byte, 1), 0);
    close_socket(second);
  }

  close_socket(first);
  close_socket(filler);
  close_socket(listener);
}

TEST_F(ConnectionPoolTest, BadArgumentsAreRefused) {
  LoopbackServer server;
  PublicTcpConnectionPool pool(config());
  struct Case {
    const char* name;
    const char* host;
    uint16_t port;
    bool null_lease;
  };
  const Case cases[] = {
      {"null host", nullptr, server.port(), false},
      {"empty host", "", server.port(), false},
      {"port 0", kHost, 0, false},
      {"null lease", kHost, server.port(), true},
  };
  for (const Case& c : cases) {
    for (const bool one_exchange : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (one_exchange ? ", one-exchange" : ", pooled"));
      PublicTcpConnectionLease lease;
      // The null-lease case passes nullptr as the target.
      PublicTcpConnectionLease* target = c.null_lease ? nullptr : &lease;
      char text[128];
      const tavrin_v2_status_t status =
          one_exchange
              ? pool.acquire_fresh_one_exchange(c.host, c.port, deadline(), target, text, sizeof(text), nullptr)
              : pool.acquire(c.host, c.port, deadline(), target, text, sizeof(text), nullptr);
      EXPECT_EQ(status, TAVRIN_V2_STATUS_INVALID_ARG);
      // The two acquire kinds report different texts, so a caller can tell which one refused.
      EXPECT_STREQ(text,
                   one_exchange ? "invalid tcp one-exchange acquire arguments" : "invalid tcp pool acquire arguments");
    }
  }
  // The text is cut to the buffer; no buffer at all is fine.
  char small[8];
  // An 8-byte buffer holds 7 characters plus the terminator, so the message is cut to "invalid".
  EXPECT_EQ(pool.acquire(nullptr, 1, deadline(), nullptr, small, sizeof(small), nullptr), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_STREQ(small, "invalid");
  // A null buffer with size 0 gets no text and the same status.
  EXPECT_EQ(pool.acquire(nullptr, 1, deadline(), nullptr, nullptr, 0, nullptr), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(pool.opened_count(), 0u);
}

TEST_F(ConnectionPoolTest, FailedConnectGivesItsSlotBack) {
  LoopbackServer server;
  RefusingPort refusing;
  PublicTcpConnectionPool pool(config(1));
  for (const bool one_exchange : {false, true}) {
    SCOPED_TRACE(one_exchange ? "one-exchange" : "pooled");
    PublicTcpConnectionLease lease;
    char text[128];
    const tavrin_v2_status_t status =
        one_exchange
            ? pool.acquire_fresh_one_exchange(kHost, refusing.port(), deadline(), &lease, text, sizeof(text), nullptr)
            : pool.acquire(kHost, refusing.port(), deadline(), &lease, text, sizeof(text), nullptr);
    EXPECT_EQ(status, TAVRIN_V2_STATUS_IO);
    EXPECT_STREQ(text, "tcp connect failed");
    EXPECT_FALSE(lease.valid());
  }
  // With one slot, this success shows both failed connects gave the slot back.
  PublicTcpConnectionLease lease = lease_to(pool, server.port());
  EXPECT_EQ(pool.opened_count(), 1u);
}

TEST_F(ConnectionPoolTest, EntryAllocationFailureOpensNothing) {
  LoopbackServer server;
  PublicTcpConnectionPool pool(config(1));
  for (const bool one_exchange : {false, true}) {
    SCOPED_TRACE(one_exchange ? "one-exchange" : "pooled");
    PublicTcpConnectionLease lease;
    char text[128];
    // Failing the first counted allocation makes the entry allocation fail before any socket is
    // made.
    tavrin_v2_alloc_fail_nth(1);
    const tavrin_v2_status_t status =
        one_exchange
            ? pool.acquire_fresh_one_exchange(kHost, server.port(), deadline(), &lease, text, sizeof(text), nullptr)
            : pool.acquire(kHost, server.port(), deadline(), &lease, text, sizeof(text), nullptr);
    // The failure is disarmed right after the call so later allocations in the test succeed.
    tavrin_v2_alloc_fail_nth(0);
    EXPECT_EQ(status, TAVRIN_V2_STATUS_NOMEM);
    EXPECT_STREQ(text, one_exchange ? "tcp one-exchange connection allocation failed"
                                    : "tcp connection pool entry allocation failed");
    EXPECT_FALSE(lease.valid());
  }
  // opened 0 shows the allocation comes before any connect.
  EXPECT_EQ(pool.opened_count(), 0u);
  // This lease is not released, so its destructor closes the connection before TearDown counts
  // descriptors.
  PublicTcpConnectionLease lease = lease_to(pool, server.port());
}

TEST_F(ConnectionPoolTest, LeaseGivesItsConnectionBackAsNotReusable) {
  LoopbackServer first, second;
  PublicTcpConnectionPool pool(config());

  PublicTcpConnectionLease a = lease_to(pool, first.port());
  const int fd = a.socket();
  // The moved-from lease is left empty with both flags false, and the target takes the descriptor
  // and both flags.
  PublicTcpConnectionLease b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_FALSE(a.opened_new_connection());
  EXPECT_FALSE(a.persistence_negotiated());
  EXPECT_EQ(b.socket(), fd);
  EXPECT_TRUE(b.opened_new_connection());
  EXPECT_TRUE(b.persistence_negotiated());

  // Assignment gives the target's own connection back first.
  PublicTcpConnectionLease c = lease_to(pool, second.port());
  // c's own connection, second's connection 0, is closed and counted as discarded before c takes
  // b's connection.
  c = std::move(b);
  EXPECT_TRUE(second.peer_closed(0));
  EXPECT_EQ(c.socket(), fd);
  EXPECT_EQ(pool.discarded_count(), 1u);

  // So does a new acquire into a lease that still holds one.
  char text[128];
  // Acquiring into c closes first's connection before c takes the new one.
  ASSERT_EQ(pool.acquire(kHost, second.port(), deadline(), &c, text, sizeof(text), nullptr), TAVRIN_V2_STATUS_OK);
  EXPECT_TRUE(first.peer_closed(0));
  EXPECT_EQ(pool.discarded_count(), 2u);

  // And the destructor, even for a negotiated connection.
  pool.mark_persistence_negotiated(&c);
  { PublicTcpConnectionLease gone = std::move(c); }
  EXPECT_TRUE(second.peer_closed(1));
  EXPECT_EQ(pool.discarded_count(), 3u);
  EXPECT_EQ(pool.reused_count(), 0u);
}

TEST_F(ConnectionPoolTest, DestroyedPoolClosesItsIdleConnections) {
  LoopbackServer server;
  {
    PublicTcpConnectionPool pool(config());
    // The lease is declared after the pool, so it is destroyed first; the pool destructor then
    // closes the idle connection.
    PublicTcpConnectionLease lease = lease_to(pool, server.port());
    pool.release(&lease, true);
  }
  EXPECT_TRUE(server.peer_closed(0));
}

// Several submitters share a small pool: no connection is ever lent twice at
// once, and every opened connection is discarded exactly once.
TEST_F(ConnectionPoolTest, ConcurrentSubmittersShareThePool) {
  LoopbackServer first, second;
  // Three slots and a limit of 5 exchanges per connection make busy results and retirements
  // frequent.
  PublicTcpConnectionPool pool(config(3, 5));
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  std::mutex in_use_mu;
  std::set<int> in_use;
  std::atomic<uint64_t> successes{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread is seeded with its own index, so its sequence of choices repeats from run to
      // run.
      std::minstd_rand random(static_cast<unsigned>(t + 1));
      for (int round = 0; round < kRounds; ++round) {
        const uint16_t port = random() % 2 == 0 ? first.port() : second.port();
        PublicTcpConnectionLease lease;
        char text[128];
        const tavrin_v2_status_t status = pool.acquire(kHost, port, deadline(), &lease, text, sizeof(text), nullptr);
        // WOULD_BLOCK is expected with 3 slots and 4 threads, so that round is simply skipped.
        if (status == TAVRIN_V2_STATUS_WOULD_BLOCK) continue;
        if (status != TAVRIN_V2_STATUS_OK) {
          ADD_FAILURE() << status << " " << text;
          break;
        }
        successes.fetch_add(1);
        const int fd = lease.socket();
        {
          std::lock_guard<std::mutex> lock(in_use_mu);
          // A failed insert means another thread holds the same descriptor at the same time.
          if (!in_use.insert(fd).second) ADD_FAILURE() << "socket " << fd << " lent twice";
        }
        // About one lease in four stays unnegotiated, and below about one in five is released as
        // not reusable, so both discard paths run.
        if (random() % 4 != 0) pool.mark_persistence_negotiated(&lease);
        {
          std::lock_guard<std::mutex> lock(in_use_mu);
          // The entry is erased before release because, once released, the pool may close the
          // descriptor and another thread's new socket may get the same number.
          in_use.erase(fd);
        }
        pool.release(&lease, random() % 5 != 0);
      }
      finished.fetch_add(1);
    });
  }
  // Drains race the submitters until they are done.
  EXPECT_TRUE(eventually([&] {
    pool.drain();
    return finished.load() == kThreads;
  }));
  for (std::thread& t : threads) t.join();

  // Each success is either a new connection or a reuse, so the two counters must add up to it.
  EXPECT_EQ(successes.load(), pool.opened_count() + pool.reused_count());
  pool.close_all();
  // After close_all, every opened connection has been discarded exactly once.
  EXPECT_EQ(pool.opened_count(), pool.discarded_count());
  (void)eventually([&] { return first.accepted() + second.accepted() >= pool.opened_count(); });
  EXPECT_EQ(first.accepted() + second.accepted(), pool.opened_count());
}

// close_all while submitters hold leases and race to release them: every
// connection is closed exactly once and every submitter ends on -7.
TEST_F(ConnectionPoolTest, CloseAllRacesWithReleasingSubmitters) {
  LoopbackServer server;
  PublicTcpConnectionPool pool(config(4));
  constexpr int kThreads = 4;
  std::atomic<uint64_t> successes{0};
  std::vector<std::thread> threads;
  std::vector<std::string> last_text(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        PublicTcpConnectionLease lease;
        char text[128];
        const tavrin_v2_status_t status =
            pool.acquire(kHost, server.port(), deadline(), &lease, text, sizeof(text), nullptr);
        if (status == TAVRIN_V2_STATUS_WOULD_BLOCK) {
          // Waiting here lets a release free a slot before the next try.
          tavrin_test::pause_between_looks();  // no slot free: one comes back on a release
          continue;
        }
        if (status != TAVRIN_V2_STATUS_OK) {
          last_text[t] = text;
          return;
        }
        successes.fetch_add(1);
        pool.mark_persistence_negotiated(&lease);
        const int fd = lease.socket();
        // After close_all the lease may report -1, so the send is skipped then.
        if (fd >= 0) (void)port::SendNoSignal(fd, "x", 1);
        pool.release(&lease, true);
      }
    });
  }
  (void)eventually([&] { return successes.load() >= 200; });
  pool.close_all();
  for (std::thread& t : threads) t.join();

  for (const std::string& text : last_text) {
    // A thread either was refused at acquire or had close_all hit its connect in progress.
    EXPECT_TRUE(text == "tcp connection pool is closed" || text == "tcp connection pool closed during connect") << text;
  }
  // No connection is left open or discarded twice.
  EXPECT_EQ(pool.opened_count(), pool.discarded_count());
}

}  // namespace
