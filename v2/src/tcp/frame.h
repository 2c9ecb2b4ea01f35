// TCP frames between runtimes: an 8-byte little-endian length and a body.
// The bodies are the request "T2Q1", the response "T2R1", and the
// persistence hello "T2H1" with its acknowledgement "T2A1". Every frame in
// flight holds a reservation from its provider's shared byte budget.
#ifndef TAVRIN_V2_SRC_TCP_FRAME_H
#define TAVRIN_V2_SRC_TCP_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tavrin_runtime_v2.h"
#include "v2/src/host/spin.h"
#include "v2/src/port/socket.h"
#include "v2/src/tcp/security.h"

namespace tavrin::v2::internal {

inline constexpr uint64_t kPublicTcpMaxFrame = 67108864;          // 64 MiB, inclusive
inline constexpr uint64_t kPublicTcpMaxEnvelope = 67108848;       // frame less the request head
inline constexpr size_t kPublicTcpRequestHead = 16;
inline constexpr size_t kPublicTcpResponseHead = 16;
inline constexpr size_t kPublicTcpHelloSize = 12;
inline constexpr size_t kPublicTcpMaxDetail = 1024;
inline constexpr size_t kPublicTcpReadAllowance = 65536;
// A frame being read holds budget for what has arrived plus at most one
// chunk, so a header alone cannot take the budget of a whole frame.
inline constexpr uint64_t kPublicTcpStorageChunk = 1024 * 1024;
inline constexpr uint64_t kPublicTcpBudgetLimit = 67108864;

// Reply kinds of a response body.
inline constexpr uint32_t kReplyKindNone = 0;
inline constexpr uint32_t kReplyKindResponse = 1;
inline constexpr uint32_t kReplyKindDeadletter = 2;

class PublicTcpFrameBudget {
 public:
  explicit PublicTcpFrameBudget(uint64_t limit = kPublicTcpBudgetLimit) : limit_(limit) {}
  uint64_t limit() const { return limit_; }
  uint64_t reserved() const { return reserved_.load(); }
  uint64_t rejected() const { return rejected_.load(std::memory_order_relaxed); }

 private:
  friend tavrin_v2_status_t reserve_public_tcp_frame_storage(PublicTcpFrameBudget*, uint64_t,
                                                             class PublicTcpBudgetedFrame*, bool*);
  friend tavrin_v2_status_t grow_public_tcp_frame_storage(PublicTcpFrameBudget*, uint64_t,
                                                          class PublicTcpBudgetedFrame*, bool*, uint64_t);
  friend class PublicTcpBudgetedFrame;
  // Takes n bytes of the budget; false (counted as a refusal) when they
  // are not free.
  bool take(uint64_t n, bool* exhausted);
  // Every frame of every thread touches `reserved_`: keep it on its own line.
  alignas(64) uint64_t limit_;
  alignas(64) std::atomic<uint64_t> reserved_{0};
  alignas(64) std::atomic<uint64_t> rejected_{0};
};

// Storage for frames a little above 64 KiB (an envelope with a 64 KiB
// payload) comes from a small process-wide cache of blocks, so that a
// steady exchange of such frames does not make the C allocator give the
// memory back and fault it in again for every frame.
inline constexpr size_t kPublicTcpCachedStorageMin = 65536;   // exclusive
inline constexpr size_t kPublicTcpCachedStorageMax = 135168;  // 132 KiB, inclusive
inline bool public_tcp_storage_cached(size_t n) {
  return n > kPublicTcpCachedStorageMin && n <= kPublicTcpCachedStorageMax;
}
// A block of kPublicTcpCachedStorageMax bytes; throws std::bad_alloc.
void* public_tcp_storage_take();
void public_tcp_storage_give(void* block);

// Storage for frames larger than one chunk is mapped from the system as
// address space for the whole frame, and only what the budget granted is
// committed, so a frame read chunk by chunk grows in place: never a copy and
// never more held than granted.
inline bool public_tcp_storage_mapped(size_t n) { return n > kPublicTcpStorageChunk; }

// Frame storage of n bytes: a cached block, mapped space (all of it
// committed, unless a PublicTcpStorageCommitLimit on this thread says less),
// or the heap. Throws std::bad_alloc.
void* public_tcp_storage_allocate(size_t n);
void public_tcp_storage_deallocate(void* p, size_t n) noexcept;
// Commits the first n bytes of storage of `capacity` bytes at p (only ever
// more). false when the system refuses; heap storage is always committed.
bool public_tcp_storage_commit(void* p, size_t capacity, size_t n);

// While alive, mapped storage allocated on this thread commits at most
// `limit` bytes to begin with.
class PublicTcpStorageCommitLimit {
 public:
  explicit PublicTcpStorageCommitLimit(size_t limit);
  ~PublicTcpStorageCommitLimit();
  PublicTcpStorageCommitLimit(const PublicTcpStorageCommitLimit&) = delete;
  PublicTcpStorageCommitLimit& operator=(const PublicTcpStorageCommitLimit&) = delete;

 private:
  size_t previous_;
};

// Bytes of frame storage held (committed) in the whole process now, and the
// most held at once since the last reset of the peak.
uint64_t public_tcp_storage_held();
uint64_t public_tcp_storage_peak();
void public_tcp_storage_reset_peak();

template <typename T>
struct PublicTcpStorageAllocator {
  using value_type = T;
  PublicTcpStorageAllocator() noexcept = default;
  template <typename U>
  PublicTcpStorageAllocator(const PublicTcpStorageAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(public_tcp_storage_allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { public_tcp_storage_deallocate(p, n * sizeof(T)); }
  // Storage grown for a body is filled by the socket before anyone reads
  // it: zeroing it first would cost a pass over every frame.
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const PublicTcpStorageAllocator<U>&) const noexcept {
    return true;
  }
};
using PublicTcpBytes = std::vector<uint8_t, PublicTcpStorageAllocator<uint8_t>>;

// Frame bytes with their reservation; moving moves the reservation, and
// reset or destruction gives it back exactly once.
class PublicTcpBudgetedFrame {
 public:
  PublicTcpBudgetedFrame() = default;
  ~PublicTcpBudgetedFrame() { reset(); }
  PublicTcpBudgetedFrame(PublicTcpBudgetedFrame&& other) noexcept;
  PublicTcpBudgetedFrame& operator=(PublicTcpBudgetedFrame&& other) noexcept;
  PublicTcpBudgetedFrame(const PublicTcpBudgetedFrame&) = delete;
  PublicTcpBudgetedFrame& operator=(const PublicTcpBudgetedFrame&) = delete;

  void reset();
  PublicTcpBytes& bytes() { return bytes_; }
  const PublicTcpBytes& bytes() const { return bytes_; }
  uint64_t reservation() const { return reserved_; }
  PublicTcpFrameBudget* budget() const { return budget_; }

 private:
  friend tavrin_v2_status_t reserve_public_tcp_frame_storage(PublicTcpFrameBudget*, uint64_t,
                                                             PublicTcpBudgetedFrame*, bool*);
  friend tavrin_v2_status_t grow_public_tcp_frame_storage(PublicTcpFrameBudget*, uint64_t, PublicTcpBudgetedFrame*,
                                                          bool*, uint64_t);
  PublicTcpFrameBudget* budget_ = nullptr;
  uint64_t reserved_ = 0;
  PublicTcpBytes bytes_;
};

// Resets `frame`, then reserves n bytes for it (capacity, not size).
// 0; -1 null arguments; -6 refused (*exhausted set); -2 no memory.
tavrin_v2_status_t reserve_public_tcp_frame_storage(PublicTcpFrameBudget* budget, uint64_t n,
                                                    PublicTcpBudgetedFrame* frame, bool* exhausted);

// Adds n bytes of `budget` to the frame's reservation and n bytes to its
// size, keeping what it holds. Storage the frame lacks is set aside for
// `whole` bytes (at least the new size) and committed only as far as the
// new size, so later growth up to `whole` stays in place. 0; -1 null
// arguments or a frame holding another budget; -6 refused (*exhausted set);
// -2 no memory (the frame is reset).
tavrin_v2_status_t grow_public_tcp_frame_storage(PublicTcpFrameBudget* budget, uint64_t n,
                                                 PublicTcpBudgetedFrame* frame, bool* exhausted,
                                                 uint64_t whole = 0);

void encode_u32(PublicTcpBytes* out, uint32_t value);

tavrin_v2_status_t public_tcp_encode_request(uint32_t timeout_ms, const uint8_t* envelope, size_t n,
                                             PublicTcpFrameBudget* budget, PublicTcpBudgetedFrame* frame,
                                             bool* exhausted);
// The same frame built in `frame`, which holds storage reserved for
// kPublicTcpRequestHead + n bytes and nothing else.
void public_tcp_fill_request(uint32_t timeout_ms, const uint8_t* envelope, size_t n, PublicTcpBudgetedFrame* frame);
// That frame written from its parts as far as a plaintext socket takes it
// without waiting, as public_tcp_send_parts_now.
tavrin_v2_status_t public_tcp_write_request_now(int fd, uint32_t timeout_ms, const uint8_t* envelope, size_t n,
                                                size_t* sent);
bool public_tcp_decode_request(std::span<const uint8_t> body, uint32_t* timeout_ms, const uint8_t** envelope,
                               size_t* n);
tavrin_v2_status_t public_tcp_encode_response(uint32_t reply_kind, uint32_t reason, const char* detail,
                                              const uint8_t* payload, size_t n, PublicTcpFrameBudget* budget,
                                              PublicTcpBudgetedFrame* frame, bool* exhausted);
// What goes on the wire before a response's payload: the frame header and
// the body's head (magic, kind, reason, cut detail).
inline constexpr size_t kPublicTcpResponseFrameHeadMax = 8 + kPublicTcpResponseHead + kPublicTcpMaxDetail;
// Writes those bytes of the frame public_tcp_encode_response would build
// into `out` (kPublicTcpResponseFrameHeadMax bytes) and returns their
// count; 0 when the response cannot be encoded. The payload follows them
// as it is, so a reply goes out from the bytes that hold it.
size_t public_tcp_response_frame_head(uint32_t reply_kind, uint32_t reason, const char* detail,
                                      const uint8_t* payload, size_t n, uint8_t* out);
// `head` then `payload`, after the *sent bytes of the two already out, as
// far as a plaintext socket takes them without waiting: 0 when all went,
// -6 when the socket is full, -5 on an error; *sent is updated.
tavrin_v2_status_t public_tcp_send_parts_now(int fd, const uint8_t* head, size_t head_n, const uint8_t* payload,
                                             size_t n, size_t* sent);
// The same two parts whole under the deadline, through the channel when
// there is one.
tavrin_v2_status_t public_tcp_write_parts(int fd, PublicTcpSecureChannel* channel, const uint8_t* head,
                                          size_t head_n, const uint8_t* payload, size_t n, SteadyNs deadline);
tavrin_v2_status_t public_tcp_decode_response(std::span<const uint8_t> body, uint32_t* reply_kind,
                                              uint32_t* reason, std::string* detail, const uint8_t** payload,
                                              size_t* n);
// "T2H1" / "T2A1" with version 1 and flags 1 into a reserved frame.
tavrin_v2_status_t public_tcp_encode_hello(PublicTcpFrameBudget* budget, PublicTcpBudgetedFrame* frame,
                                           bool* exhausted);
tavrin_v2_status_t public_tcp_encode_hello_ack(PublicTcpFrameBudget* budget, PublicTcpBudgetedFrame* frame,
                                               bool* exhausted);
bool public_tcp_is_hello(std::span<const uint8_t> body);
bool public_tcp_is_hello_ack(std::span<const uint8_t> body);

enum class PublicTcpFrameReadOutcome : uint32_t {
  would_block = 0,
  progress = 1,
  storage_needed = 2,
  complete = 3,
  peer_closed = 4,
  failed = 5,
};

struct PublicTcpFrameReadResult {
  PublicTcpFrameReadOutcome outcome;
  tavrin_v2_status_t status;
  PublicTcpIoInterest interest;
};

// Incremental reader of one frame on a non-blocking socket.
class PublicTcpFrameReader {
 public:
  PublicTcpFrameReadResult advance(int fd, PublicTcpSecureChannel* channel, size_t allowance);
  // Once the reader asked for storage: reserve and size the next chunk of
  // the payload.
  tavrin_v2_status_t prepare_storage(PublicTcpFrameBudget* budget, bool* exhausted);
  bool started() const { return header_received_ > 0; }
  // The announced payload length once the header is complete, else 0.
  uint64_t payload_length() const { return payload_length_; }
  // Payload bytes still to come once the header is complete.
  uint64_t payload_left() const { return payload_length_ - payload_received_; }
  PublicTcpBudgetedFrame take_frame();
  void reset();

 private:
  uint8_t header_[8] = {};
  uint64_t header_received_ = 0;
  uint64_t payload_length_ = 0;
  uint64_t payload_received_ = 0;
  uint64_t payload_granted_ = 0;  // payload bytes with storage so far
  bool header_complete_ = false;
  PublicTcpBudgetedFrame frame_;
};

// Waits for the socket to become ready for `interest`, in waits of at most
// one second: 0 when ready, -5 on an error or hang-up, -6 at the deadline or,
// unless `whole_deadline`, after one second without readiness. Reading a
// reply waits for its whole deadline, since a peer's host may take its time;
// -7 once `inflight` (optional) is aborted.
tavrin_v2_status_t public_tcp_wait_ready(int fd, PublicTcpIoInterest interest, SteadyNs deadline,
                                         bool whole_deadline, PublicTcpInflight* inflight = nullptr);

// Polls without blocking, between the slices of a spin, for as long as
// `rule` lets this thread spin or until `deadline`: a thread whose next
// event comes soon takes it without the wake-up that a blocking poll would
// cost. Returns what the last poll returned: above 0 something is ready
// (with its revents), 0 nothing yet (block with public_tcp_poll_after_spin),
// below 0 a poll error.
int public_tcp_spin_poll(SpinRule* rule, port::PollFd* fds, size_t count, SteadyNs deadline);
// The blocking poll after a spin that found nothing; tells the rule when
// the event came.
int public_tcp_poll_after_spin(SpinRule* rule, port::PollFd* fds, size_t count, int timeout_ms);

tavrin_v2_status_t public_tcp_write_frame(int fd, std::span<const uint8_t> bytes, SteadyNs deadline);
tavrin_v2_status_t public_tcp_write_frame(int fd, PublicTcpSecureChannel* channel, std::span<const uint8_t> bytes,
                                          SteadyNs deadline);
// A frame on a plaintext socket in steps: what the socket takes now without
// waiting, after the *sent header and body bytes already out (0 when all of
// it went, -6 when the socket is full, -5 on an error; *sent is updated),
// then, if need be, the rest under the deadline (`sent` 0 with a channel).
tavrin_v2_status_t public_tcp_write_frame_now(int fd, std::span<const uint8_t> bytes, size_t* sent);
tavrin_v2_status_t public_tcp_write_frame_rest(int fd, PublicTcpSecureChannel* channel,
                                               std::span<const uint8_t> bytes, size_t sent, SteadyNs deadline);
tavrin_v2_status_t public_tcp_read_frame(int fd, PublicTcpFrameBudget* budget, PublicTcpBudgetedFrame* frame,
                                         SteadyNs deadline, bool* exhausted);
// How a whole-frame read waits for the peer: a reply may take until its
// deadline, since the peer's host may take its time; anything else (the
// answer to a persistence hello) ends after one second without readiness,
// like connects and writes, so a peer that never answers costs a second.
enum class PublicTcpReadWait : uint8_t { until_deadline, one_stall };
tavrin_v2_status_t public_tcp_read_frame(int fd, PublicTcpSecureChannel* channel, PublicTcpFrameBudget* budget,
                                         PublicTcpBudgetedFrame* frame, SteadyNs deadline, bool* exhausted,
                                         PublicTcpInflight* inflight = nullptr,
                                         PublicTcpReadWait wait = PublicTcpReadWait::until_deadline);

// Longest prefix of `text` of at most `limit` bytes that does not end inside
// a UTF-8 character.
size_t utf8_prefix_length(const char* text, size_t length, size_t limit);
// Replaces every byte that is not part of a valid UTF-8 character with '?',
// so that a peer's text can go into a Deadletter.
void utf8_repair(std::string* text);

}  // namespace tavrin::v2::internal

#endif
