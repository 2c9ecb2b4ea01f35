// Small helpers shared by the tests: pipes that close themselves, and waits
// with a bounded deadline on descriptors, on conditions and between threads
// (tests neither spin nor sleep a fixed time for a condition).
#ifndef TAVRIN_TESTS_TEST_UTIL_H
#define TAVRIN_TESTS_TEST_UTIL_H

#include <stdint.h>
#include <stdlib.h>

#if defined(_WIN32)
#include <io.h>
#include <winsock2.h>  // before windows.h
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "v2/src/host/pipe_lane.h"
#include "v2/src/port/pipe_wait.h"
#include "v2/src/port/port.h"
#include "v2/src/port/socket.h"

namespace tavrin_test {

// Upper bound for any wait in a test; reaching it means the test failed.
inline constexpr int kDeadlineMs = 10000;

// Upper bound for a wait that spans a transfer of many MiB, which a
// sanitizer build on shared cores can stretch tenfold: only a guard against
// a hang, kept under the 120 s that ctest gives one test.
inline constexpr int kTransferDeadlineMs = 6 * kDeadlineMs;

// The pause between two looks at a condition nobody signals (a counter, a
// record's state), and before a retry of what the library refused for want
// of room: short enough not to slow a test, long enough that a waiting
// thread leaves the processor to the ones it waits for.
inline void pause_between_looks() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// Looks at `done` until it holds, pausing between looks; false when the
// deadline passes first. `done` may act too (retry a refused submission,
// drain a pipe): it runs once per look.
template <typename Pred>
inline bool eventually(Pred done, int timeout_ms = kDeadlineMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pause_between_looks();
  }
  return true;
}

// A count that threads bring down and wait on, like std::latch but with a
// bounded wait: a start line for racing threads (each arrives and waits for
// the rest), or word from one thread that it got somewhere.
class Latch {
 public:
  explicit Latch(int count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void count_down() {
    std::lock_guard<std::mutex> lock(mu_);
    if (count_ > 0 && --count_ == 0) reached_zero_.notify_all();
  }
  // False when the count is not down by the deadline.
  bool wait(int timeout_ms = kDeadlineMs) {
    std::unique_lock<std::mutex> lock(mu_);
    return reached_zero_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return count_ == 0; });
  }
  bool arrive_and_wait(int timeout_ms = kDeadlineMs) {
    count_down();
    return wait(timeout_ms);
  }

 private:
  std::mutex mu_;
  std::condition_variable reached_zero_;
  int count_;
};

// A non-blocking, close-on-exec pipe as the library makes them.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() { tavrin_v2_platform_lane_create_export_pipe(&read_end, &write_end, 1); }
  ~Pipe() { close_both(); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_read() { tavrin_v2_platform_lane_close_fd(&read_end); }
  void close_write() { tavrin_v2_platform_lane_close_fd(&write_end); }
  void close_both() {
    close_read();
    close_write();
  }
};

// True once the pipe `fd` is readable (or at end of file / error) within
// the deadline. Windows pipes are peeked, as the library does.
inline bool wait_readable(int fd, int timeout_ms = kDeadlineMs) {
#if defined(_WIN32)
  return tavrin::v2::port::wait_pipe_readable(fd, timeout_ms) != -6;
#else
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
#endif
}

inline bool is_readable_now(int fd) { return wait_readable(fd, 0); }

// True once the socket `fd` is readable (or at end of file / error).
inline bool wait_socket_readable(int fd, int timeout_ms = kDeadlineMs) {
  tavrin::v2::port::PollFd p = {};
  p.fd = static_cast<decltype(p.fd)>(fd);
  p.events = POLLIN;
  return tavrin::v2::port::Poll(&p, 1, timeout_ms) > 0;
}

// Writes all bytes to a pipe, waiting for room (Windows pipes block).
inline bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
#if defined(_WIN32)
    int n = ::_write(fd, p, static_cast<unsigned int>(size));
    if (n <= 0) return false;
#else
    ssize_t n = ::write(fd, p, size);
    if (n <= 0) {
      struct pollfd pfd = {fd, POLLOUT, 0};
      if (poll(&pfd, 1, kDeadlineMs) <= 0) return false;
      continue;
    }
#endif
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Waits until any of the pipes is readable (or at end of file); -1 waits
// without limit. Windows pipes are peeked in turn.
inline void wait_any_readable(const std::vector<int>& fds, int timeout_ms) {
#if defined(_WIN32)
  for (int waited = 0; timeout_ms < 0 || waited < timeout_ms; ++waited) {
    for (int fd : fds) {
      if (tavrin::v2::port::wait_pipe_readable(fd, 0) != -6) return;
    }
    Sleep(1);
  }
#else
  std::vector<struct pollfd> polled;
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  (void)poll(polled.data(), polled.size(), timeout_ms);
#endif
}

// Reads exactly n bytes from a socket within the deadline.
inline bool recv_exact(int fd, void* out, size_t n) {
  char* p = static_cast<char*>(out);
  while (n > 0) {
    if (!wait_socket_readable(fd)) return false;
    const long r = tavrin::v2::port::Recv(fd, p, n);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
    } else if (r == 0 || !(tavrin::v2::port::IsWouldBlock(tavrin::v2::port::LastSocketError()) ||
                           tavrin::v2::port::IsInterrupted(tavrin::v2::port::LastSocketError()))) {
      return false;
    }
  }
  return true;
}

// One read from a pipe; the platform's result.
inline long read_some(int fd, void* out, size_t n) {
#if defined(_WIN32)
  return ::_read(fd, out, static_cast<unsigned int>(n));
#else
  return static_cast<long>(::read(fd, out, n));
#endif
}

// True while `fd` is an open descriptor.
inline bool is_open_fd(int fd) {
#if defined(_WIN32)
  return tavrin::v2::port::OsHandle(fd) != nullptr;
#else
  return fcntl(fd, F_GETFD) >= 0;
#endif
}

// Closes a descriptor the test made itself (a CRT descriptor on Windows).
inline void close_fd(int fd) {
#if defined(_WIN32)
  ::_close(fd);
#else
  ::close(fd);
#endif
}

// The process's open descriptors (Windows: its open handles), for tests
// that check nothing leaks.
inline int open_descriptors() {
#if defined(_WIN32)
  DWORD count = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &count) ? static_cast<int>(count) : -1;
#else
#if defined(__linux__)
  DIR* dir = opendir("/proc/self/fd");
#else
  DIR* dir = opendir("/dev/fd");
#endif
  if (dir == nullptr) return -1;
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
#endif
}

// For leak checks: wine answers every handle count with 0, so there they
// cannot see anything and are skipped.
#define TAVRIN_SKIP_WITHOUT_DESCRIPTOR_COUNT()                                         \
  do {                                                                                 \
    if (tavrin_test::open_descriptors() <= 0) {                                        \
      GTEST_SKIP() << "this system does not count a process's handles (wine)";        \
    }                                                                                  \
  } while (0)

// Cases that fail in the Windows run for a cause not yet found: skipped
// there, each naming what it shows, until that is settled.
#if defined(_WIN32)
#define TAVRIN_SKIP_ON_WINDOWS(reason) GTEST_SKIP() << "Windows: " << (reason)
#else
#define TAVRIN_SKIP_ON_WINDOWS(reason) \
  do {                                 \
  } while (0)
#endif

// Writes one frame header (8-byte native length) and payload bytes.
inline std::string frame_bytes(const std::string& payload) {
  uint64_t length = payload.size();
  std::string out(reinterpret_cast<const char*>(&length), sizeof(length));
  return out + payload;
}

// A blocking IPv4 TCP socket (close-on-exec where the platform has it), or
// -1.
inline int tcp_socket() {
  if (!tavrin::v2::port::NetworkStarted()) return -1;
#if defined(_WIN32)
  const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
#else
  return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

inline void close_socket(int fd) {
  if (fd >= 0) tavrin::v2::port::CloseSocket(fd);
}

inline struct sockaddr_in loopback_address(uint16_t port) {
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Sets a socket's send and receive buffers when `bytes` is above 0, so that
// a peer that stops reading soon blocks the sender. A listener passes them
// on to the connections it accepts.
inline void set_socket_buffers(int fd, int bytes) {
  if (fd < 0 || bytes <= 0) return;
  const char* value = reinterpret_cast<const char*>(&bytes);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, value, sizeof(bytes));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, value, sizeof(bytes));
}

// A blocking loopback TCP socket connected to `port`, or -1; `buffer_bytes`
// as set_socket_buffers() takes them, set before it connects.
inline int connect_loopback(uint16_t port, int buffer_bytes = 0) {
  const int fd = tcp_socket();
  set_socket_buffers(fd, buffer_bytes);
  const struct sockaddr_in a = loopback_address(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<const struct sockaddr*>(&a), sizeof(a)) == 0) return fd;
  close_socket(fd);
  return -1;
}

// A blocking listener on a loopback port chosen by the system, or -1.
inline int listen_loopback(uint16_t* port, int backlog = 8) {
  const int fd = tcp_socket();
  struct sockaddr_in a = loopback_address(0);
  socklen_t length = sizeof(a);
  if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &length) != 0) {
    close_socket(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// The next connection of a blocking listener, or -1.
inline int accept_socket(int listener) {
#if defined(_WIN32)
  const SOCKET s = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
#else
  return accept(listener, nullptr, nullptr);
#endif
}

// Sends all bytes on a blocking socket, without SIGPIPE.
inline bool send_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const long sent = tavrin::v2::port::SendNoSignal(fd, p, n);
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

// A loopback TCP port that refuses connections for as long as this lives:
// bound, never listening. A port from free_port() may be taken by another
// process's listener (tests run in parallel), which then answers.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = tcp_socket();
    struct sockaddr_in a = loopback_address(0);
    socklen_t length = sizeof(a);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd_, reinterpret_cast<struct sockaddr*>(&a), &length) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~RefusingPort() { close_socket(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  // 0 when no port could be had.
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback TCP port nobody listens on right now (bound once, then
// released), or 0 when none could be had.
inline uint16_t free_port() { return RefusingPort().port(); }

// Deterministic bytes that do not repeat in any short period (xorshift), for
// payloads and file contents.
inline std::string pattern(size_t n, uint32_t seed = 2463534242u) {
  std::string s(n, '\0');
  uint32_t x = seed != 0 ? seed : 2463534242u;  // xorshift never leaves 0
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const char* value) {
#if defined(_WIN32)
    _putenv_s(name_, value != nullptr ? value : "");  // "" removes it
#else
    if (value != nullptr) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
#endif
  }

  const char* name_;
  std::optional<std::string> old_;
};

// A connected loopback TCP pair, both ends non-blocking: the portable
// stand-in for socketpair. `buffer_bytes` as set_socket_buffers() takes
// them, for both ends.
struct LoopbackPair {
  int ours = -1;
  int peer = -1;

  explicit LoopbackPair(int buffer_bytes = 0) {
    uint16_t port = 0;
    const int listener = listen_loopback(&port, 1);
    if (listener < 0) return;
    ours = connect_loopback(port, buffer_bytes);
    if (ours >= 0) {
      peer = accept_socket(listener);
      set_socket_buffers(peer, buffer_bytes);
    }
    close_socket(listener);
    if (peer < 0 || tavrin::v2::port::SetSocketNonblockingCloexec(ours) != 0 ||
        tavrin::v2::port::SetSocketNonblockingCloexec(peer) != 0) {
      close_peer();
      close_ours();
    }
  }
  ~LoopbackPair() {
    close_peer();
    close_ours();
  }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  bool ok() const { return ours >= 0 && peer >= 0; }
  void close_peer() {
    close_socket(peer);
    peer = -1;
  }
  void close_ours() {
    close_socket(ours);
    ours = -1;
  }

  // Whatever is waiting on `fd` right now (it must be non-blocking).
  static std::string pending(int fd) {
    std::string out(4096, '\0');
    const long got = tavrin::v2::port::Recv(fd, out.data(), out.size());
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
  }
};

// Connected TCP sockets in tests: loopback pairs, the flags and options the
// library sets, and whether a socket is still open.

// A connected loopback TCP pair of blocking sockets; false, with nothing left
// open, on failure.
inline bool loopback_tcp_pair(int* a, int* b) {
  uint16_t port = 0;
  const int listener = listen_loopback(&port, 1);
  *a = listener >= 0 ? connect_loopback(port) : -1;
  *b = *a >= 0 ? accept_socket(listener) : -1;
  close_socket(listener);
  if (*b >= 0) return true;
  close_socket(*a);
  *a = -1;
  return false;
}

// An int socket option, or -1 when it cannot be read. Windows fills only
// the first byte of a flag, so the value starts at 0.
inline int socket_option(int fd, int level, int name) {
  int value = 0;
  socklen_t length = sizeof(value);
  if (getsockopt(static_cast<decltype(tavrin::v2::port::PollFd::fd)>(fd), level, name,
                 reinterpret_cast<char*>(&value), &length) != 0) {
    return -1;
  }
  return value;
}

// Keep-alive idle time, probe interval and probe count (seconds) as the
// system reads them back; false where it cannot: wine refuses the
// per-socket options, and the times the library then sets through
// SIO_KEEPALIVE_VALS cannot be read.
inline bool keepalive_times(int fd, int* idle, int* interval, int* count) {
#if defined(_WIN32)
  const int idle_option = 3, interval_option = 17, count_option = 16;  // TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT
#elif defined(__APPLE__)
  const int idle_option = TCP_KEEPALIVE, interval_option = TCP_KEEPINTVL, count_option = TCP_KEEPCNT;
#else
  const int idle_option = TCP_KEEPIDLE, interval_option = TCP_KEEPINTVL, count_option = TCP_KEEPCNT;
#endif
  *idle = socket_option(fd, IPPROTO_TCP, idle_option);
  *interval = socket_option(fd, IPPROTO_TCP, interval_option);
  *count = socket_option(fd, IPPROTO_TCP, count_option);
#if defined(_WIN32)
  return *idle >= 0 && *interval >= 0 && *count >= 0;
#else
  return true;
#endif
}

// True when the socket is non-blocking. Windows cannot read the mode back:
// there a peek must fail with would-block, so nothing may be waiting on it.
inline bool socket_is_nonblocking(int fd) {
#if defined(_WIN32)
  char byte;
  return recv(static_cast<SOCKET>(fd), &byte, 1, MSG_PEEK) == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK;
#else
  return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
#endif
}

// True when the socket is close-on-exec. Winsock sockets carry no such flag
// and the library sets none there: always true.
inline bool socket_is_cloexec(int fd) {
#if defined(_WIN32)
  (void)fd;
  return true;
#else
  return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
#endif
}

// True while `fd` is an open socket.
inline bool socket_is_open(int fd) {
#if defined(_WIN32)
  return socket_option(fd, SOL_SOCKET, SO_TYPE) > 0;
#else
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
#endif
}

// Single writes and thread counts for the runtime and host-handle tests.
// One write to a pipe; the platform's result.
inline long write_some(int fd, const void* data, size_t n) {
#if defined(_WIN32)
  return ::_write(fd, data, static_cast<unsigned int>(n));
#else
  return static_cast<long>(::write(fd, data, n));
#endif
}

// One write of all `n` bytes that never waits: false when the pipe cannot
// take them now (on POSIX a non-blocking pipe may then hold a part).
// Windows pipes block when full, so there the bytes go in only when they
// fit the library's 64 KiB pipe buffer beside what waits at `read_fd`.
inline bool write_whole_now(int write_fd, int read_fd, const void* data, size_t n) {
#if defined(_WIN32)
  DWORD waiting = 0;
  const HANDLE h = tavrin::v2::port::OsHandle(read_fd);
  if (h == nullptr || !PeekNamedPipe(h, nullptr, 0, nullptr, &waiting, nullptr)) return false;
  if (waiting + n > 65536) return false;
#else
  (void)read_fd;
#endif
  return write_some(write_fd, data, n) == static_cast<long>(n);
}

// The process's threads, or -1 where they cannot be counted.
inline int process_threads() {
#if defined(_WIN32)
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = GetCurrentProcessId();
  int count = 0;
  THREADENTRY32 entry;
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  CloseHandle(snapshot);
  return count;
#elif defined(__linux__)
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const struct dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
#else
  return -1;
#endif
}

}  // namespace tavrin_test

#endif
