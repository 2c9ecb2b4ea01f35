// Sockets behind one small interface: the TCP transport, the file lane and
// the stream lane use these instead of the platform calls, so Winsock's
// differences (closesocket, WSAPoll, WSAGetLastError, FIONBIO) stay here.
#ifndef TAVRIN_V2_SRC_PORT_SOCKET_H
#define TAVRIN_V2_SRC_PORT_SOCKET_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#endif

namespace tavrin::v2::port {

#if defined(_WIN32)
using PollFd = WSAPOLLFD;
#else
using PollFd = struct pollfd;
#endif

// Starts the socket layer once per process (Winsock 2.2); true when usable.
bool NetworkStarted();

void CloseSocket(int fd);

// Closes its socket when it goes or takes another.
class OwnedSocket {
 public:
  OwnedSocket() = default;
  explicit OwnedSocket(int fd) : fd_(fd) {}
  ~OwnedSocket() { reset(); }
  OwnedSocket(OwnedSocket&& other) noexcept : fd_(other.release()) {}
  OwnedSocket& operator=(OwnedSocket&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) CloseSocket(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Shuts a socket down in both directions (wakes a thread blocked on it).
void ShutdownSocket(int fd);
// Ends the sending direction only: what was written still goes out,
// followed by the end of the stream; reading goes on.
void ShutdownSend(int fd);
// Non-blocking and close-on-exec (Windows: non-blocking only). 0 or -1.
int SetSocketNonblockingCloexec(int fd);
// socket() and accept() whose result is already non-blocking and
// close-on-exec (in the same call where the platform allows); -1 with
// LastSocketError otherwise.
int OpenSocket(int family, int type, int protocol);
int AcceptSocket(int listener);
// TCP_NODELAY and keep-alive 30 s idle, 10 s interval, 3 probes. 0 or -1.
int TuneConnectedSocket(int fd);
// Gives a listener those options for the connections it accepts: true
// where they inherit them (Linux), which then need no tuning of their own;
// false elsewhere or when an option was refused.
bool TuneListener(int fd);
// SO_NOSIGPIPE where the platform has it (macOS); nothing elsewhere.
void SetNoSigpipe(int fd);
// Before a listener's bind (result ignored): SO_REUSEADDR on POSIX, so a
// port in TIME_WAIT can be bound again; SO_EXCLUSIVEADDRUSE on Windows,
// where SO_REUSEADDR would let another socket take a port in use.
void SetListenerAddressReuse(int fd);

// The TCP addresses of host:port (`flags` as for getaddrinfo's hints), or
// null; a list is freed with freeaddrinfo.
struct addrinfo* ResolveTcp(const char* host, uint16_t port, int flags);

// Error of the last socket call and its classes.
int LastSocketError();
bool IsInterrupted(int error);
bool IsWouldBlock(int error);
// A non-blocking connect that is under way (EINPROGRESS; on Windows also
// WSAEWOULDBLOCK and WSAEALREADY).
bool IsConnectInProgress(int error);
bool IsAddressNotAvailable(int error);

// send() without SIGPIPE and recv(); the result of the call (-1 on error,
// see LastSocketError).
long SendNoSignal(int fd, const void* data, size_t n);
// One gathered send of two buffers (a frame's header and payload leave in
// one segment).
long SendTwoNoSignal(int fd, const void* first, size_t first_n, const void* second, size_t second_n);
long Recv(int fd, void* data, size_t n);

// poll() / WSAPoll(); the platform's result.
int Poll(PollFd* fds, size_t count, int timeout_ms);

// The sending side of a TCP connection as the system sees it.
struct SendQueueState {
  // Bytes the socket took that the peer's system has not acknowledged:
  // not sent yet, or on the way.
  uint64_t unacknowledged = 0;
  // The receive window the peer last advertised (0 when closed or not
  // known). A peer's system reopens a closed window only once its reader
  // has freed about a segment or the whole window, so smaller reads are
  // not seen here.
  uint32_t peer_window = 0;
};
// False where the platform cannot tell (Windows: Winsock has no count of
// the bytes a socket still holds).
bool ReadSendQueue(int fd, SendQueueState* out);

}  // namespace tavrin::v2::port

#endif
