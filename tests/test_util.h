// Small helpers shared by the tests: pipes that close themselves and waits
// on descriptors with a bounded deadline (tests never sleep for a condition).
#ifndef TAVRIN_TESTS_TEST_UTIL_H
#define TAVRIN_TESTS_TEST_UTIL_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <stdint.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "v2/src/host/pipe_lane.h"

namespace tavrin_test {

// Upper bound for any wait in a test; reaching it means the test failed.
inline constexpr int kDeadlineMs = 10000;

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

// True once `fd` is readable (or at end of file / error) within the deadline.
inline bool wait_readable(int fd, int timeout_ms = kDeadlineMs) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
}

inline bool is_readable_now(int fd) { return wait_readable(fd, 0); }

// Writes all bytes to a non-blocking descriptor, waiting for room.
inline bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    struct pollfd pfd = {fd, POLLOUT, 0};
    if (poll(&pfd, 1, kDeadlineMs) <= 0) return false;
  }
  return true;
}

// Writes one frame header (8-byte native length) and payload bytes.
inline std::string frame_bytes(const std::string& payload) {
  uint64_t length = payload.size();
  std::string out(reinterpret_cast<const char*>(&length), sizeof(length));
  return out + payload;
}

// A loopback TCP port nobody listens on right now (bound once, then
// released), or 0 when none could be had.
inline uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(a);
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &length) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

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
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tavrin_test

#endif
