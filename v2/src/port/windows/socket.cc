// Sockets on Windows (Winsock 2.2). Descriptors travel as int like on the
// other platforms; a SOCKET value fits, and INVALID_SOCKET becomes -1.
#include <limits.h>

#include "v2/src/port/socket.h"

#include <mstcpip.h>
#include <windows.h>

namespace tavrin::v2::port {

namespace {

// Keep-alive option numbers of IPPROTO_TCP (Windows 10 1709 and later);
// mingw-w64's headers lack them.
#ifndef TCP_KEEPIDLE
constexpr int kTcpKeepIdle = 3;
#else
constexpr int kTcpKeepIdle = TCP_KEEPIDLE;
#endif
#ifndef TCP_KEEPCNT
constexpr int kTcpKeepCount = 16;
#else
constexpr int kTcpKeepCount = TCP_KEEPCNT;
#endif
#ifndef TCP_KEEPINTVL
constexpr int kTcpKeepInterval = 17;
#else
constexpr int kTcpKeepInterval = TCP_KEEPINTVL;
#endif

constexpr int kKeepIdleSeconds = 30;
constexpr int kKeepIntervalSeconds = 10;
constexpr int kKeepCount = 3;

INIT_ONCE g_startup_once = INIT_ONCE_STATIC_INIT;
bool g_started = false;  // written once inside the one-time initialisation

BOOL CALLBACK start_winsock(PINIT_ONCE, PVOID, PVOID*) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return TRUE;
  if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
    WSACleanup();
    return TRUE;
  }
  // Winsock stays up for the life of the process: sockets of any runtime
  // may still be in use when another one goes away.
  g_started = true;
  return TRUE;
}

SOCKET as_socket(int fd) { return static_cast<SOCKET>(static_cast<intptr_t>(fd)); }

int set_int_option(int fd, int level, int name, int value) {
  return setsockopt(as_socket(fd), level, name, reinterpret_cast<const char*>(&value), sizeof(value)) == 0 ? 0 : -1;
}

// One call moves at most what fits the int length of send and recv.
int clamp_length(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

// Waits on one socket with select. WSAPoll does not report a refused
// connect on every Windows release, while select reports it through the
// exception set, so single-socket waits (connect, frame reads and writes)
// go through here.
int poll_one(PollFd* p, int timeout_ms) {
  const SOCKET s = p->fd;
  fd_set readable;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  const bool want_read = (p->events & (POLLRDNORM | POLLRDBAND)) != 0;
  const bool want_write = (p->events & POLLWRNORM) != 0;
  if (want_read) FD_SET(s, &readable);
  if (want_write) {
    FD_SET(s, &writable);
    FD_SET(s, &failed);  // a failed connect shows up here
  }
  timeval tv;
  timeval* limit = nullptr;
  if (timeout_ms >= 0) {
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    limit = &tv;
  }
  p->revents = 0;
  const int rc = select(0, want_read ? &readable : nullptr, want_write ? &writable : nullptr,
                        want_write ? &failed : nullptr, limit);
  if (rc == SOCKET_ERROR) return -1;
  if (rc == 0) return 0;
  if (want_read && FD_ISSET(s, &readable)) p->revents |= static_cast<SHORT>(p->events & (POLLRDNORM | POLLRDBAND));
  if (want_write && FD_ISSET(s, &writable)) p->revents |= POLLWRNORM;
  if (want_write && FD_ISSET(s, &failed)) p->revents |= POLLERR;
  return p->revents != 0 ? 1 : 0;
}

}  // namespace

bool NetworkStarted() {
  InitOnceExecuteOnce(&g_startup_once, start_winsock, nullptr, nullptr);
  return g_started;
}

void CloseSocket(int fd) {
  if (fd >= 0) closesocket(as_socket(fd));
}

void ShutdownSocket(int fd) {
  if (fd >= 0) shutdown(as_socket(fd), SD_BOTH);
}

void ShutdownSend(int fd) {
  if (fd >= 0) shutdown(as_socket(fd), SD_SEND);
}

// Windows has no close-on-exec for sockets here; only non-blocking is set.
int SetSocketNonblockingCloexec(int fd) {
  u_long on = 1;
  return ioctlsocket(as_socket(fd), static_cast<long>(FIONBIO), &on) == 0 ? 0 : -1;
}

namespace {

int made_nonblocking(SOCKET s) {
  if (s == INVALID_SOCKET) return -1;
  const int fd = static_cast<int>(static_cast<intptr_t>(s));
  if (SetSocketNonblockingCloexec(fd) != 0) {
    const int error = WSAGetLastError();
    closesocket(s);
    WSASetLastError(error);
    return -1;
  }
  return fd;
}

}  // namespace

int OpenSocket(int family, int type, int protocol) { return made_nonblocking(socket(family, type, protocol)); }

int AcceptSocket(int listener) { return made_nonblocking(accept(as_socket(listener), nullptr, nullptr)); }

void SetListenerAddressReuse(int fd) { (void)set_int_option(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1); }

int TuneConnectedSocket(int fd) {
  if (set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1) != 0) return -1;
  if (set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1) != 0) return -1;
  if (set_int_option(fd, IPPROTO_TCP, kTcpKeepIdle, kKeepIdleSeconds) == 0 &&
      set_int_option(fd, IPPROTO_TCP, kTcpKeepInterval, kKeepIntervalSeconds) == 0 &&
      set_int_option(fd, IPPROTO_TCP, kTcpKeepCount, kKeepCount) == 0) {
    return 0;
  }
  // Windows before 10 (1709) and wine refuse the per-socket options: the
  // same times through the older control, so keep-alive is never silently
  // off. Its probe count is the system's (10), not 3.
  tcp_keepalive times = {1, kKeepIdleSeconds * 1000u, kKeepIntervalSeconds * 1000u};
  DWORD returned = 0;
  return WSAIoctl(as_socket(fd), SIO_KEEPALIVE_VALS, &times, sizeof(times), nullptr, 0, &returned, nullptr,
                  nullptr) == 0
             ? 0
             : -1;
}

// Accepted sockets are tuned one by one.
bool TuneListener(int) { return false; }

// Windows raises no signal for a peer that has gone.
void SetNoSigpipe(int) {}

int LastSocketError() { return WSAGetLastError(); }
bool IsInterrupted(int error) { return error == WSAEINTR; }
bool IsWouldBlock(int error) { return error == WSAEWOULDBLOCK; }
bool IsConnectInProgress(int error) {
  return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS || error == WSAEALREADY;
}
bool IsAddressNotAvailable(int error) { return error == WSAEADDRNOTAVAIL; }

long SendNoSignal(int fd, const void* data, size_t n) {
  const int rc = send(as_socket(fd), static_cast<const char*>(data), clamp_length(n), 0);
  return rc == SOCKET_ERROR ? -1 : rc;
}

long SendTwoNoSignal(int fd, const void* first, size_t first_n, const void* second, size_t second_n) {
  // One call reports at most INT_MAX bytes: cap the total, the second buffer
  // giving way first.
  const size_t room = static_cast<size_t>(INT_MAX);
  const size_t first_len = first_n < room ? first_n : room;
  const size_t second_len = second_n < room - first_len ? second_n : room - first_len;
  WSABUF buffers[2] = {{static_cast<ULONG>(first_len), static_cast<CHAR*>(const_cast<void*>(first))},
                       {static_cast<ULONG>(second_len), static_cast<CHAR*>(const_cast<void*>(second))}};
  DWORD sent = 0;
  if (WSASend(as_socket(fd), buffers, 2, &sent, 0, nullptr, nullptr) == SOCKET_ERROR) return -1;
  return static_cast<long>(sent);
}

long Recv(int fd, void* data, size_t n) {
  const int rc = recv(as_socket(fd), static_cast<char*>(data), clamp_length(n), 0);
  return rc == SOCKET_ERROR ? -1 : rc;
}

int Poll(PollFd* fds, size_t count, int timeout_ms) {
  if (!NetworkStarted()) {
    WSASetLastError(WSANOTINITIALISED);
    return -1;
  }
  // select needs a read or write interest; anything else goes to WSAPoll.
  if (count == 1 && fds[0].fd != INVALID_SOCKET && (fds[0].events & (POLLRDNORM | POLLRDBAND | POLLWRNORM)) != 0) {
    return poll_one(fds, timeout_ms);
  }
  const int rc = WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
  return rc == SOCKET_ERROR ? -1 : rc;
}

// Winsock tells neither how much a socket still holds nor the peer's
// window: SIO_TCP_INFO counts the bytes in flight, not those still queued.
bool ReadSendQueue(int, SendQueueState*) { return false; }

}  // namespace tavrin::v2::port
