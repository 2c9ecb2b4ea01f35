// Sockets on Linux and macOS.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>

#if defined(__linux__)
// The kernel's own tcp_info: glibc's copy ends before the peer's window.
#include <linux/sockios.h>
#include <linux/tcp.h>
#else
#include <netinet/tcp.h>
#endif

#include "v2/src/port/socket.h"

namespace tavrin::v2::port {

namespace {

constexpr int kKeepIdleSeconds = 30;
constexpr int kKeepIntervalSeconds = 10;
constexpr int kKeepCount = 3;

int set_int_option(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof(value));
}

}  // namespace

bool NetworkStarted() { return true; }

void CloseSocket(int fd) {
  if (fd >= 0) close(fd);
}

void ShutdownSocket(int fd) {
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void ShutdownSend(int fd) {
  if (fd >= 0) shutdown(fd, SHUT_WR);
}

int SetSocketNonblockingCloexec(int fd) {
  int fd_flags = fcntl(fd, F_GETFD);
  if (fd_flags < 0 || fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) != 0) return -1;
  int fl_flags = fcntl(fd, F_GETFL);
  if (fl_flags < 0 || fcntl(fd, F_SETFL, fl_flags | O_NONBLOCK) != 0) return -1;
  return 0;
}

void SetListenerAddressReuse(int fd) { (void)set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

int TuneConnectedSocket(int fd) {
#if defined(__APPLE__)
  const int keep_idle_option = TCP_KEEPALIVE;
#else
  const int keep_idle_option = TCP_KEEPIDLE;
#endif
  if (set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1) != 0) return -1;
  if (set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1) != 0) return -1;
  if (set_int_option(fd, IPPROTO_TCP, keep_idle_option, kKeepIdleSeconds) != 0) return -1;
  if (set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalSeconds) != 0) return -1;
  if (set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepCount) != 0) return -1;
  return 0;
}

bool TuneListener(int fd) {
#if defined(__linux__)
  // An accepted socket is cloned from its listener, options and all.
  return TuneConnectedSocket(fd) == 0;
#else
  (void)fd;
  return false;
#endif
}

void SetNoSigpipe(int fd) {
#if defined(__APPLE__)
  (void)set_int_option(fd, SOL_SOCKET, SO_NOSIGPIPE, 1);
#else
  (void)fd;
#endif
}

int LastSocketError() { return errno; }
bool IsInterrupted(int error) { return error == EINTR; }
bool IsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool IsConnectInProgress(int error) { return error == EINPROGRESS; }
bool IsAddressNotAvailable(int error) { return error == EADDRNOTAVAIL; }

long SendNoSignal(int fd, const void* data, size_t n) { return send(fd, data, n, MSG_NOSIGNAL); }
long SendTwoNoSignal(int fd, const void* first, size_t first_n, const void* second, size_t second_n) {
  struct iovec iov[2] = {{const_cast<void*>(first), first_n}, {const_cast<void*>(second), second_n}};
  struct msghdr message = {};
  message.msg_iov = iov;
  message.msg_iovlen = 2;
  return sendmsg(fd, &message, MSG_NOSIGNAL);
}

long Recv(int fd, void* data, size_t n) { return recv(fd, data, n, 0); }

int Poll(PollFd* fds, size_t count, int timeout_ms) { return poll(fds, static_cast<nfds_t>(count), timeout_ms); }

bool ReadSendQueue(int fd, SendQueueState* out) {
  *out = SendQueueState();
#if defined(__APPLE__)
  int queued = 0;
  socklen_t queued_size = sizeof(queued);
  if (getsockopt(fd, SOL_SOCKET, SO_NWRITE, &queued, &queued_size) != 0 || queued < 0) return false;
  out->unacknowledged = static_cast<uint64_t>(queued);
  struct tcp_connection_info info = {};
  socklen_t info_size = sizeof(info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_CONNECTION_INFO, &info, &info_size) == 0) {
    out->peer_window = info.tcpi_snd_wnd;
  }
  return true;
#else
  int queued = 0;
  if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return false;
  out->unacknowledged = static_cast<uint64_t>(queued);
  struct tcp_info info = {};
  socklen_t info_size = sizeof(info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_size) == 0) {
    // Kernels before 5.4 do not report the peer's window.
    if (info_size >= offsetof(struct tcp_info, tcpi_snd_wnd) + sizeof(info.tcpi_snd_wnd)) {
      out->peer_window = info.tcpi_snd_wnd;
    }
  }
  return true;
#endif
}

}  // namespace tavrin::v2::port
