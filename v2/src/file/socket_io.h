// Socket I/O of the file lane. Every byte of a file transfer (control
// frames and body) moves through these all-or-nothing helpers over
// non-blocking sockets. Each takes two optional flags, the lane's stop flag
// then the transfer's cancel flag: a set flag ends the call with -7, at any
// step, even in the middle of a buffer. The timeout is an idle timeout: the
// deadline is the last progress plus the timeout, so a transfer that keeps
// moving never times out and one that stalls ends with -6. A timeout of 0
// means 1,000 ms.
//
// Any failure leaves the stream at an unknown position: the caller closes
// the connection and never reuses it.
#ifndef TAVRIN_V2_SRC_FILE_SOCKET_IO_H
#define TAVRIN_V2_SRC_FILE_SOCKET_IO_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include "tavrin_runtime_v2.h"
#include "v2/src/port/socket.h"
#include "v2/src/tcp/security.h"

namespace tavrin::v2::file_lane {

using internal::PublicTcpSecureChannel;
using internal::SteadyNs;

// Readiness bits for wait_socket_interruptible (poll's own values).
inline constexpr short kWaitReadable = POLLIN;
inline constexpr short kWaitWritable = POLLOUT;

// Waits never block longer than this, so the flags are seen promptly.
inline constexpr int64_t kWaitSliceNs = 100 * 1000 * 1000;
inline constexpr uint32_t kDefaultIoTimeoutMs = 1000;
// Bytes per zero-copy call (sendfile / TransmitFile).
inline constexpr uint64_t kZeroCopyChunk = 8u * 1024u * 1024u;
// Bytes per read-and-write step through a secure channel.
inline constexpr size_t kChannelChunk = 64u * 1024u;

// Told the absolute file position reached after every chunk.
using FileSendProgress = void (*)(void* context, uint64_t position);

// Waits until `fd` reports one of `events` (kWaitReadable / kWaitWritable)
// or the steady-clock `deadline` passes. 0 ready (also for a condition that
// is neither wanted nor an error), -7 a flag set, -6 deadline, -5 poll
// failure or only an error / hang-up / invalid-descriptor condition.
tavrin_v2_status_t wait_socket_interruptible(int fd, short events, SteadyNs deadline, const std::atomic<bool>* stop,
                                             const std::atomic<bool>* cancel) noexcept;

// Sends the whole buffer, through `channel` when one is given. 0 sent;
// -7 flag or a send that moved nothing; -6 idle deadline; -5 socket error.
tavrin_v2_status_t stream_send_all(int fd, PublicTcpSecureChannel* channel, const void* data, size_t length,
                                   uint32_t timeout_ms, const std::atomic<bool>* stop,
                                   const std::atomic<bool>* cancel) noexcept;

// Fills the whole buffer. 0 filled; -7 flag or the peer closed (also in
// the middle of the buffer); -6 idle deadline; -5 socket error.
tavrin_v2_status_t stream_receive_all(int fd, PublicTcpSecureChannel* channel, void* buffer, size_t length,
                                      uint32_t timeout_ms, const std::atomic<bool>* stop,
                                      const std::atomic<bool>* cancel) noexcept;

// As stream_receive_all, but the whole buffer must arrive before the one
// steady-clock `deadline`: bytes moved do not extend it, so a peer that
// trickles cannot hold the reader longer.
tavrin_v2_status_t stream_receive_all_by(int fd, PublicTcpSecureChannel* channel, void* buffer, size_t length,
                                         SteadyNs deadline, const std::atomic<bool>* stop,
                                         const std::atomic<bool>* cancel) noexcept;

// A body must keep moving, not just stay alive: in every interval of one
// I/O timeout spent waiting for its bytes at least kBodyFloorBytesPerSecond
// per second of that timeout must arrive (or the rest of the body), or the
// receive ends with -6 as a stalled one does. The floor is far below any
// real link; it only ends a peer that trickles to hold the thread.
inline constexpr uint64_t kBodyFloorBytesPerSecond = 1024;

// The interval a body receive is in; one per body, carried across calls.
// Only time spent waiting for the socket is counted, not the caller writing
// or checkpointing between calls. The sender keeps the same floor with
// SendPace.
struct BodyPace {
  explicit BodyPace(uint32_t timeout_ms) noexcept;
  // The current interval is over: false when it brought less than the
  // floor, else the next one starts.
  bool next_interval() noexcept;
  int64_t interval_ns;
  uint64_t floor_bytes;  // bytes each interval must bring
  int64_t left_ns;       // of the current interval
  uint64_t bytes = 0;    // brought in the current interval
};

// A plain socket's body send is judged by what leaves the socket: a byte
// counts once the receiving system has acknowledged it, since what the
// socket merely buffers says nothing of the receiver (buffers of several
// MiB take a body at once and free room only after much of it is read).
// Where the platform cannot tell, a byte counts when the socket takes it.
//
// A receiving system whose window is shut reopens it only once its reader
// has freed about a segment (tens of KiB on loopback) or the whole window,
// so even a steady reader shows in steps. The send therefore looks over one
// I/O timeout plus kSendAllowanceNs: the floor (kBodyFloorBytesPerSecond
// per second of that span) must leave in every such interval, and something
// must leave within one such span of the last bytes that did. A reader at
// 64 KiB/s or faster shows within it; a slower one may not, and is ended as
// a silent one is. A silent receiver thus holds the sender one span, plus
// the wait for its outcome when its system took the whole body.
inline constexpr int64_t kSendAllowanceNs = 1000 * 1000 * 1000;

class SendPace {
 public:
  SendPace(int fd, uint32_t timeout_ms) noexcept;
  // The socket took `bytes` more of the body.
  void took(uint64_t bytes) noexcept { taken_ += bytes; }
  // Looks at what has left; false once the send is behind.
  bool look(SteadyNs now) noexcept;
  // The socket has taken the whole body.
  void all_taken() noexcept { all_taken_ = true; }
  // Every byte taken has left (the receiving system has the body so far).
  bool delivered() const noexcept { return left_ == taken_; }
  // Once all has left: the receiver's reading of what its system holds
  // shows, as its window reopening, and is judged by the same rule. A
  // window back at the largest it offered holds nothing unread.
  bool draining_shows() const noexcept {
    return reading_ && unread_ != 0 && reading_window_ < largest_window_;
  }
  // When look() is due at the latest.
  SteadyNs next_look(SteadyNs now) const noexcept;
  // Time the caller spent on other work (progress reports) is not counted.
  void exclude(int64_t ns) noexcept;

 private:
  const int fd_;
  const int64_t span_ns_;  // one I/O timeout plus the allowance
  const uint64_t floor_bytes_;
  SteadyNs interval_end_;
  SteadyNs last_left_;  // when bytes last left, at the earliest
  SteadyNs last_look_;
  uint64_t interval_bytes_ = 0;
  uint64_t taken_ = 0;
  uint64_t left_ = 0;
  bool all_taken_ = false;
  bool reading_ = false;
  uint64_t largest_window_ = 0;
  uint64_t reading_window_ = 0;
  uint64_t unread_ = 0;  // what the receiving system may still hold
};

// Waits, once the socket has taken the whole body, until the receiving
// system has all of it and its reader's draining no longer shows by the
// pace's rule, or the peer has something to say (its outcome, or the end of the
// connection): 0. -6 when the send falls behind before the receiving
// system has it all, -7 on a flag, -5 on a failed wait.
tavrin_v2_status_t await_delivery(int fd, SendPace* pace, const std::atomic<bool>* stop,
                                  const std::atomic<bool>* cancel) noexcept;

// As stream_receive_all (idle deadline restarted by every byte), and -6
// also when an interval of `pace` ends short of its floor.
tavrin_v2_status_t stream_receive_paced(int fd, PublicTcpSecureChannel* channel, void* buffer, size_t length,
                                        uint32_t timeout_ms, BodyPace* pace, const std::atomic<bool>* stop,
                                        const std::atomic<bool>* cancel) noexcept;

// Closes the sending direction after a final status and reads and drops
// what the peer still sends, until it closes, `max_bytes` have come, the
// stop flag is set or one I/O timeout has passed. Closing with bytes
// unread resets the connection, and a reset can take the status with it.
void drain_after_status(int fd, PublicTcpSecureChannel* channel, uint64_t max_bytes, uint32_t timeout_ms,
                        const std::atomic<bool>* stop) noexcept;

// Sends `length` bytes of `file` from `offset`: zero-copy on a plain socket
// (platform_send_file_range), in 64 KiB read-and-write steps through a
// channel. `progress` is optional. Failures write a text into `text` (cut
// and terminated) when it is given.
tavrin_v2_status_t stream_send_file_range(int fd, PublicTcpSecureChannel* channel, FILE* file, uint64_t offset,
                                          uint64_t length, uint32_t timeout_ms, const std::atomic<bool>* stop,
                                          const std::atomic<bool>* cancel, FileSendProgress progress,
                                          void* progress_context, char* text, size_t text_size) noexcept;

// The platform's zero-copy file send (sendfile on Linux and macOS,
// TransmitFile on Windows); one per build under v2/src/port/. Judged and
// ended by SendPace on Linux and macOS, where it returns 0 only once the
// receiving system has the whole range, or the peer has spoken. -1 (no text)
// for fd -1, a null file or a range that overflows 64 bits; -5 when the
// file is shorter than the range or ends during the send.
tavrin_v2_status_t platform_send_file_range(int fd, FILE* file, uint64_t offset, uint64_t length,
                                            uint32_t timeout_ms, const std::atomic<bool>* stop,
                                            const std::atomic<bool>* cancel, FileSendProgress progress,
                                            void* progress_context, char* text, size_t text_size) noexcept;

// Shared by the platform sends.
inline bool flag_set(const std::atomic<bool>* flag) noexcept {
  return flag != nullptr && flag->load(std::memory_order_acquire);
}
inline bool any_flag_set(const std::atomic<bool>* stop, const std::atomic<bool>* cancel) noexcept {
  return flag_set(stop) || flag_set(cancel);
}
inline int64_t io_timeout_ns(uint32_t timeout_ms) noexcept {
  return static_cast<int64_t>(timeout_ms == 0 ? kDefaultIoTimeoutMs : timeout_ms) * 1000000;
}
// Writes a failure text with "%s" formatting, cut and terminated.
void set_send_text(char* text, size_t text_size, const char* message) noexcept;

}  // namespace tavrin::v2::file_lane

#endif
