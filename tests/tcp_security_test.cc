// The plaintext-only security layer and the client connect.
#include <gtest/gtest.h>

#include <string.h>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_util.h"
#include "v2/src/port/socket.h"
#include "v2/src/tcp/security.h"

// Test resolver: names ending in ".fake.test" resolve to the IPv4 addresses
// a test lists, in that order and each with its own port, so a name with a
// refusing first address is reproducible. Other names go to the system.
namespace {

#if defined(_WIN32)
#define RESOLVER_CALL WSAAPI
using GetAddrInfoFn = int(WSAAPI*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
using FreeAddrInfoFn = void(WSAAPI*)(struct addrinfo*);

template <typename Fn>
Fn system_resolver(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ws2_32.dll"), name)));
}
#else
#define RESOLVER_CALL
using GetAddrInfoFn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
using FreeAddrInfoFn = void (*)(struct addrinfo*);

template <typename Fn>
Fn system_resolver(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
#endif

std::mutex g_fake_mu;
std::vector<sockaddr_in> g_fake_addresses;
std::set<addrinfo*> g_fake_lists;

bool is_fake_name(const char* node) {
  static const char kSuffix[] = ".fake.test";
  if (node == nullptr) return false;
  const size_t length = strlen(node);
  return length >= sizeof(kSuffix) - 1 && strcmp(node + length - (sizeof(kSuffix) - 1), kSuffix) == 0;
}

void set_fake_addresses(std::vector<sockaddr_in> addresses) {
  std::lock_guard<std::mutex> lock(g_fake_mu);
  g_fake_addresses = std::move(addresses);
}

int RESOLVER_CALL test_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                                       struct addrinfo** result) {
  if (!is_fake_name(node)) {
    static const GetAddrInfoFn real = system_resolver<GetAddrInfoFn>("getaddrinfo");
    return real(node, service, hints, result);
  }
  std::lock_guard<std::mutex> lock(g_fake_mu);
  if (g_fake_addresses.empty()) return EAI_NONAME;
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  for (const sockaddr_in& address : g_fake_addresses) {
    auto* ai = new addrinfo{};
    auto* copy = new sockaddr_in(address);
    ai->ai_family = AF_INET;
    ai->ai_socktype = SOCK_STREAM;
    ai->ai_protocol = IPPROTO_TCP;
    ai->ai_addrlen = sizeof(*copy);
    ai->ai_addr = reinterpret_cast<sockaddr*>(copy);
    *tail = ai;
    tail = &ai->ai_next;
  }
  g_fake_lists.insert(head);
  *result = head;
  return 0;
}

void RESOLVER_CALL test_freeaddrinfo(struct addrinfo* list) noexcept {
  {
    std::lock_guard<std::mutex> lock(g_fake_mu);
    if (g_fake_lists.erase(list) != 0) {
      while (list != nullptr) {
        addrinfo* next = list->ai_next;
        delete reinterpret_cast<sockaddr_in*>(list->ai_addr);
        delete list;
        list = next;
      }
      return;
    }
  }
  static const FreeAddrInfoFn real = system_resolver<FreeAddrInfoFn>("freeaddrinfo");
  real(list);
}

}  // namespace

#if defined(_WIN32)
// The library reaches Winsock through import slots; defining the slots here
// puts the test resolver in place of the system's.
extern "C" {
GetAddrInfoFn __imp_getaddrinfo = test_getaddrinfo;
FreeAddrInfoFn __imp_freeaddrinfo = test_freeaddrinfo;
}
#else
// The library's calls bind to these before the C library's.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
  return test_getaddrinfo(node, service, hints, result);
}

extern "C" void freeaddrinfo(struct addrinfo* list) noexcept { test_freeaddrinfo(list); }
#endif

namespace {

using namespace tavrin::v2::internal;

namespace port = tavrin::v2::port;
using tavrin_test::open_descriptors;
using tavrin_test::socket_option;

constexpr int kTestDeadlineMs = 10000;
constexpr char kUnavailableOnBuild[] = "TCP TLS provider is unavailable on this build";
constexpr char kUnavailable[] = "TCP TLS provider is unavailable";

SteadyNs after_ms(int64_t ms) { return steady_now_ns() + ms * 1000000; }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(-1); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    tavrin_test::close_socket(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A TCP socket bound to 127.0.0.1 on a free port; listening when backlog >= 0.
struct Endpoint {
  Fd fd;
  uint16_t port = 0;
  sockaddr_in address = {};
};

void bind_loopback(Endpoint* e, int backlog) {
  e->fd.reset(tavrin_test::tcp_socket());
  ASSERT_GE(e->fd.get(), 0);
  e->address.sin_family = AF_INET;
  e->address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(e->fd.get(), reinterpret_cast<sockaddr*>(&e->address), sizeof(e->address)), 0);
  if (backlog >= 0) {
    ASSERT_EQ(listen(e->fd.get(), backlog), 0);
  }
  socklen_t length = sizeof(e->address);
  ASSERT_EQ(getsockname(e->fd.get(), reinterpret_cast<sockaddr*>(&e->address), &length), 0);
  e->port = ntohs(e->address.sin_port);
}

bool wait_for(int fd, short events) {
  port::PollFd p = {};
  p.fd = static_cast<decltype(p.fd)>(fd);
  p.events = events;
  return port::Poll(&p, 1, kTestDeadlineMs) > 0 && (p.revents & events) != 0;
}

// A listener whose accept queue is full: the kernel drops further SYNs, so
// a connect to it neither completes nor fails until the queue has room.
struct FullListener {
  Endpoint listener;
  Fd filler;
};

void fill_backlog(FullListener* f) {
  ASSERT_NO_FATAL_FAILURE(bind_loopback(&f->listener, 0));
  f->filler.reset(tavrin_test::tcp_socket());
  ASSERT_EQ(port::SetSocketNonblockingCloexec(f->filler.get()), 0);
  const int rc = connect(static_cast<decltype(port::PollFd::fd)>(f->filler.get()),
                         reinterpret_cast<sockaddr*>(&f->listener.address), sizeof(f->listener.address));
  ASSERT_TRUE(rc == 0 || port::IsConnectInProgress(port::LastSocketError()));
  ASSERT_TRUE(wait_for(f->filler.get(), POLLOUT));
  // Readable once the connection sits in the accept queue.
  ASSERT_TRUE(wait_for(f->listener.fd.get(), POLLIN));
}

// Descriptors open in this process (failed connects must close theirs) are
// counted with open_descriptors().

// --- security manager ----------------------------------------------------------

TEST(TcpSecurityManager, PlaintextApplies) {
  PublicTcpSecurityManager manager;
  EXPECT_EQ(manager.mode(), 0u);
  EXPECT_EQ(manager.credential_generation(), 0u);

  PublicTcpSecurityConfig config;
  config.credential_generation = 7;
  config.server_name = "peer.example";
  config.client_enabled = true;
  config.server_enabled = true;
  PublicTcpSecurityMetadata metadata;
  memset(metadata.bytes, 0xAB, sizeof(metadata.bytes));
  char text[64] = "stale";
  ASSERT_EQ(manager.apply(config, text, sizeof(text), &metadata), TAVRIN_V2_STATUS_OK);
  EXPECT_STREQ(text, "");
  for (uint8_t byte : metadata.bytes) ASSERT_EQ(byte, 0);
  EXPECT_EQ(manager.mode(), 0u);
  EXPECT_EQ(manager.credential_generation(), 0u);

  // Without a text buffer or metadata.
  EXPECT_EQ(manager.apply(config, nullptr, 0, nullptr), TAVRIN_V2_STATUS_OK);
}

TEST(TcpSecurityManager, TlsModesAreUnavailable) {
  PublicTcpSecurityConfig bare;
  PublicTcpSecurityConfig full;
  full.policy = 2;
  full.credential_generation = 9;
  full.server_name = "peer.example";
  full.trust_anchors = "-----BEGIN CERTIFICATE-----";
  full.certificate = "-----BEGIN CERTIFICATE-----";
  full.private_key = "-----BEGIN PRIVATE KEY-----";
  full.client_enabled = true;
  full.server_enabled = true;
  for (const uint32_t mode : {1u, 2u, 3u}) {
    for (PublicTcpSecurityConfig* config : {&bare, &full}) {
      config->mode = mode;
      PublicTcpSecurityManager manager;
      char text[128] = "";
      EXPECT_EQ(manager.apply(*config, text, sizeof(text), nullptr), TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE) << mode;
      EXPECT_STREQ(text, kUnavailableOnBuild) << mode;
      EXPECT_EQ(manager.mode(), 0u) << "nothing is stored";
      EXPECT_EQ(manager.credential_generation(), 0u);
    }
  }
  // The text is cut to the buffer and terminated.
  PublicTcpSecurityManager manager;
  char small[8];
  memset(small, 'z', sizeof(small));
  EXPECT_EQ(manager.apply(full, small, sizeof(small), nullptr), TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE);
  EXPECT_STREQ(small, "TCP TLS");
}

TEST(TcpSecurityManager, HandshakesAreUnavailable) {
  PublicTcpSecurityManager manager;
  constexpr uint32_t kUntouched = 12345;
  std::atomic<bool> stop{false}, cancel{false};

  std::unique_ptr<PublicTcpSecureChannel> channel;
  uint32_t failure = kUntouched;
  char text[64] = "";
  EXPECT_EQ(manager.connect(3, "peer.example", after_ms(100), &channel, &failure, text, sizeof(text), &stop, &cancel),
            TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE);
  EXPECT_STREQ(text, kUnavailable);
  EXPECT_EQ(channel, nullptr);
  EXPECT_EQ(failure, kUntouched);

  text[0] = '\0';
  EXPECT_EQ(manager.accept(3, after_ms(100), &channel, &failure, text, sizeof(text)),
            TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE);
  EXPECT_STREQ(text, kUnavailable);
  EXPECT_EQ(channel, nullptr);
  EXPECT_EQ(failure, kUntouched);

  std::unique_ptr<PublicTcpServerHandshake> handshake;
  text[0] = '\0';
  EXPECT_EQ(manager.begin_accept(3, &handshake, &failure, text, sizeof(text)), TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE);
  EXPECT_STREQ(text, kUnavailable);
  EXPECT_EQ(handshake, nullptr);
  EXPECT_EQ(failure, kUntouched);

  // Without a text buffer.
  EXPECT_EQ(manager.connect(3, "peer.example", after_ms(100), &channel, nullptr, nullptr, 0),
            TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE);

  PublicTcpServerHandshake server;
  PublicTcpIoInterest interest = PublicTcpIoInterest::write;
  text[0] = '\0';
  EXPECT_EQ(server.advance(&interest, &channel, &failure, text, sizeof(text)), TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE);
  EXPECT_STREQ(text, kUnavailable);
  EXPECT_EQ(channel, nullptr);
  EXPECT_EQ(failure, kUntouched);
  EXPECT_EQ(server.credential_generation(), 0u);
  PublicTcpServerHandshake moved(std::move(server));
  server = std::move(moved);
  EXPECT_EQ(server.advance(&interest, &channel, &failure, nullptr, 0), TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE);
}

TEST(TcpSecureChannel, OperationsAreUnavailable) {
  PublicTcpSecureChannel channel;
  uint8_t buffer[16];
  size_t got = 99;
  EXPECT_EQ(channel.read(buffer, sizeof(buffer), &got, after_ms(100), nullptr, nullptr),
            TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE);
  EXPECT_EQ(got, 0u);
  PublicTcpIoInterest interest = PublicTcpIoInterest::read;
  got = 99;
  EXPECT_EQ(channel.read_some(buffer, sizeof(buffer), &got, &interest), TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(channel.write(buffer, sizeof(buffer), after_ms(100), nullptr, nullptr),
            TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE);
  EXPECT_EQ(channel.shutdown(after_ms(100)), TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE);
  EXPECT_FALSE(channel.has_pending_read());
  EXPECT_EQ(channel.credential_generation(), 0u);
  PublicTcpSecureChannel moved(std::move(channel));
  channel = std::move(moved);
  EXPECT_EQ(channel.shutdown(after_ms(100)), TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE);
}

// --- client connect --------------------------------------------------------------

TEST(TcpConnect, BadArgumentsLeaveTextAndSocketAlone) {
  struct Case {
    const char* name;
    const char* host;
    uint16_t port;
    bool socket_out;
  } cases[] = {
      {"null host", nullptr, 80, true},
      {"empty host", "", 80, true},
      {"port 0", "127.0.0.1", 0, true},
      {"no socket out", "127.0.0.1", 80, false},
  };
  for (const Case& c : cases) {
    int fd = 77;
    char text[32] = "untouched";
    EXPECT_EQ(open_public_tcp_connected_socket(c.host, c.port, after_ms(kTestDeadlineMs), true,
                                               c.socket_out ? &fd : nullptr, text, sizeof(text)),
              TAVRIN_V2_STATUS_INVALID_ARG)
        << c.name;
    EXPECT_STREQ(text, "untouched") << c.name;
    EXPECT_EQ(fd, 77) << c.name;
  }
}

TEST(TcpConnect, ConnectsNonBlockingAndCloseOnExec) {
  Endpoint listener;
  ASSERT_NO_FATAL_FAILURE(bind_loopback(&listener, 4));
  // "localhost" may resolve to ::1 before 127.0.0.1; the listener is IPv4
  // only, so an IPv6 address first must fail over to the next one.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    int fd = -1;
    char text[64] = "untouched";
    ASSERT_EQ(open_public_tcp_connected_socket(host, listener.port, after_ms(kTestDeadlineMs), false, &fd, text,
                                               sizeof(text)),
              TAVRIN_V2_STATUS_OK)
        << host << ": " << text;
    Fd client(fd);
    EXPECT_STREQ(text, "untouched") << host;
    EXPECT_TRUE(tavrin_test::socket_is_nonblocking(fd)) << host;
    EXPECT_TRUE(tavrin_test::socket_is_cloexec(fd)) << host;
    Fd server(tavrin_test::accept_socket(listener.fd.get()));
    ASSERT_GE(server.get(), 0) << host;
    ASSERT_EQ(port::SendNoSignal(fd, "ping", 4), 4);
    char buffer[4];
    ASSERT_TRUE(wait_for(server.get(), POLLIN));
    ASSERT_EQ(port::Recv(server.get(), buffer, sizeof(buffer)), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
  }
}

TEST(TcpConnect, TuningSetsNoDelayAndKeepAlive) {
  Endpoint listener;
  ASSERT_NO_FATAL_FAILURE(bind_loopback(&listener, 4));
  Fd fresh(tavrin_test::tcp_socket());  // the system's defaults

  int fd = -1;
  ASSERT_EQ(open_public_tcp_connected_socket("127.0.0.1", listener.port, after_ms(kTestDeadlineMs), true, &fd,
                                             nullptr, 0),
            TAVRIN_V2_STATUS_OK);
  Fd tuned(fd);
  EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(socket_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  int idle = 0, interval = 0, count = 0;
  if (tavrin_test::keepalive_times(fd, &idle, &interval, &count)) {
    EXPECT_EQ(idle, 30);
    EXPECT_EQ(interval, 10);
    EXPECT_EQ(count, 3);
  }

  ASSERT_EQ(open_public_tcp_connected_socket("127.0.0.1", listener.port, after_ms(kTestDeadlineMs), false, &fd,
                                             nullptr, 0),
            TAVRIN_V2_STATUS_OK);
  Fd plain(fd);
  EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_NODELAY), socket_option(fresh.get(), IPPROTO_TCP, TCP_NODELAY));
  EXPECT_EQ(socket_option(fd, SOL_SOCKET, SO_KEEPALIVE), socket_option(fresh.get(), SOL_SOCKET, SO_KEEPALIVE));
  int fresh_times[3] = {};
  if (tavrin_test::keepalive_times(fd, &idle, &interval, &count) &&
      tavrin_test::keepalive_times(fresh.get(), &fresh_times[0], &fresh_times[1], &fresh_times[2])) {
    EXPECT_EQ(idle, fresh_times[0]);
    EXPECT_EQ(interval, fresh_times[1]);
    EXPECT_EQ(count, fresh_times[2]);
  }
}

TEST(TcpConnect, TriesEachResolvedAddressInOrder) {
  Endpoint refusing, listening;
  ASSERT_NO_FATAL_FAILURE(bind_loopback(&refusing, -1));  // bound, never listening: refuses
  ASSERT_NO_FATAL_FAILURE(bind_loopback(&listening, 4));

  set_fake_addresses({refusing.address, listening.address});
  int fd = -1;
  char text[64] = "untouched";
  ASSERT_EQ(open_public_tcp_connected_socket("two.fake.test", 9, after_ms(kTestDeadlineMs), true, &fd, text,
                                             sizeof(text)),
            TAVRIN_V2_STATUS_OK)
      << text;
  Fd client(fd);
  EXPECT_STREQ(text, "untouched");
  Fd server(tavrin_test::accept_socket(listening.fd.get()));
  EXPECT_GE(server.get(), 0);

  set_fake_addresses({refusing.address, refusing.address});
  fd = 77;
  const int open_before = open_descriptors();
  ASSERT_EQ(open_public_tcp_connected_socket("two.fake.test", 9, after_ms(kTestDeadlineMs), false, &fd, text,
                                             sizeof(text)),
            TAVRIN_V2_STATUS_IO);
  EXPECT_STREQ(text, "tcp connect failed");
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(open_descriptors(), open_before);
  set_fake_addresses({});
}

TEST(TcpConnect, FailuresCarryTheirText) {
  Endpoint refusing;
  ASSERT_NO_FATAL_FAILURE(bind_loopback(&refusing, -1));
  struct Case {
    const char* name;
    const char* host;
    uint16_t port;
    const char* text;
  } cases[] = {
      {"refused port", "127.0.0.1", refusing.port, "tcp connect failed"},
      {"unresolvable name", "nonexistent.invalid", 80, "tcp address resolution failed"},
  };
  for (const Case& c : cases) {
    int fd = 77;
    char text[64] = "";
    const int open_before = open_descriptors();
    EXPECT_EQ(open_public_tcp_connected_socket(c.host, c.port, after_ms(kTestDeadlineMs), true, &fd, text,
                                               sizeof(text)),
              TAVRIN_V2_STATUS_IO)
        << c.name;
    EXPECT_STREQ(text, c.text) << c.name;
    EXPECT_EQ(fd, -1) << c.name;
    EXPECT_EQ(open_descriptors(), open_before) << c.name;
  }
}

TEST(TcpConnect, AnAddressThatNeverAnswersFailsAtTheDeadline) {
  FullListener silent;
  ASSERT_NO_FATAL_FAILURE(fill_backlog(&silent));
  int fd = 77;
  char text[64] = "";
  const int open_before = open_descriptors();
  EXPECT_EQ(open_public_tcp_connected_socket("127.0.0.1", silent.listener.port, after_ms(300), false, &fd, text,
                                             sizeof(text)),
            TAVRIN_V2_STATUS_IO);
  EXPECT_STREQ(text, "tcp connect failed");
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(open_descriptors(), open_before);
  // A deadline already gone fails without waiting.
  EXPECT_EQ(open_public_tcp_connected_socket("127.0.0.1", silent.listener.port, steady_now_ns() - 1, false, &fd, text,
                                             sizeof(text)),
            TAVRIN_V2_STATUS_IO);
}

// An address that does not take the connection within one second gives way,
// even with a later deadline, so that the next address or endpoint still has
// time left.
TEST(TcpConnect, AnAddressSilentForASecondGivesWay) {
  FullListener slow;
  ASSERT_NO_FATAL_FAILURE(fill_backlog(&slow));
  int fd = -1;
  char text[64] = "untouched";
  const tavrin_v2_status_t rc = open_public_tcp_connected_socket("127.0.0.1", slow.listener.port,
                                                                 after_ms(kTestDeadlineMs), false, &fd, text,
                                                                 sizeof(text));
  Fd client(fd);
  EXPECT_EQ(rc, TAVRIN_V2_STATUS_IO);
  EXPECT_STREQ(text, "tcp connect failed");
}

// A connect begun without waiting (the routing thread's) ends as the
// waiting connect would, and opens nothing for a name it must not resolve.
TEST(TcpConnectStart, EndsAsTheWaitingConnectWould) {
  Endpoint listening, refusing;
  ASSERT_NO_FATAL_FAILURE(bind_loopback(&listening, 4));
  ASSERT_NO_FATAL_FAILURE(bind_loopback(&refusing, -1));
  FullListener silent;
  ASSERT_NO_FATAL_FAILURE(fill_backlog(&silent));
  struct Case {
    const char* name;
    uint16_t port;
    int64_t deadline_ms;
    bool abort;
    tavrin_v2_status_t want;
    const char* text;
  } cases[] = {
      {"listening", listening.port, kTestDeadlineMs, false, TAVRIN_V2_STATUS_OK, "untouched"},
      {"refused", refusing.port, kTestDeadlineMs, false, TAVRIN_V2_STATUS_IO, "tcp connect failed"},
      {"never answers", silent.listener.port, 300, false, TAVRIN_V2_STATUS_IO, "tcp connect failed"},
      {"aborted while under way", silent.listener.port, kTestDeadlineMs, true, TAVRIN_V2_STATUS_CLOSED,
       "tcp connect aborted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublicTcpPendingConnect pending;
    ASSERT_TRUE(start_public_tcp_connect("127.0.0.1", c.port, after_ms(c.deadline_ms), &pending));
    Fd client(pending.fd);
    if (c.port == silent.listener.port) {
      EXPECT_EQ(pending.state, PublicTcpPendingConnect::State::under_way);
    }
    PublicTcpInflight inflight;
    PublicTcpInflightWatch watch(&inflight);
    ASSERT_TRUE(watch.watch(pending.fd));
    std::thread aborter;
    if (c.abort) aborter = std::thread([&] { inflight.abort(); });
    char text[64] = "untouched";
    EXPECT_EQ(finish_public_tcp_connect(pending, &inflight, text, sizeof(text)), c.want);
    if (aborter.joinable()) aborter.join();
    EXPECT_STREQ(text, c.text);
    watch.clear();
  }
  Fd server(tavrin_test::accept_socket(listening.fd.get()));
  EXPECT_GE(server.get(), 0);

  // A name is left to a thread that may resolve it: nothing is opened.
  const int open_before = open_descriptors();
  PublicTcpPendingConnect pending;
  EXPECT_FALSE(start_public_tcp_connect("localhost", listening.port, after_ms(kTestDeadlineMs), &pending));
  EXPECT_FALSE(start_public_tcp_connect("two.fake.test", listening.port, after_ms(kTestDeadlineMs), &pending));
  EXPECT_EQ(pending.fd, -1);
  EXPECT_EQ(open_descriptors(), open_before);
}

}  // namespace
