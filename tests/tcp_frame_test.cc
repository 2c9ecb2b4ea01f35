// TCP frames between runtimes: the shared byte budget, the four bodies, the
// incremental reader and the deadline-bound frame reads and writes.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdint.h>
#include <string.h>

#if !defined(_WIN32)
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "v2/src/port/socket.h"
#include "v2/src/tcp/frame.h"

namespace {

using namespace tavrin::v2::internal;
namespace port = tavrin::v2::port;
using Outcome = PublicTcpFrameReadOutcome;

// Upper bound for every wait in these tests, in the helpers and in the frame calls alike; it only
// stops a hang. The tests that expect a timeout pass their own short deadlines of 200 ms instead.
constexpr int kTestDeadlineMs = 10000;

// Deadline on the steady clock, in nanoseconds; for example after_ms(200) is now plus 200,000,000
// ns, computed in int64 so that 10,000 ms cannot overflow.
SteadyNs after_ms(int64_t ms) { return steady_now_ns() + ms * 1000000; }

// Copies each char of a string into a byte, so that wire images built from string pieces can be
// fed to the decoders.
std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
// Turns frame bytes back into a string, so that a frame compares with a concatenation such as
// "T2Q1" + le32(...) and a mismatch prints readably.
std::string string_of(std::span<const uint8_t> v) { return std::string(v.begin(), v.end()); }

// Little-endian 32-bit field: the lowest byte comes first. le32(0x01020304) yields the bytes 04 03
// 02 01, and each static_cast keeps only the low 8 bits of the shifted value.
std::string le32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// Little-endian 64-bit field, the form of the length prefix in front of every frame; le64(3) is
// the byte 03 followed by seven zero bytes.
std::string le64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// Bytes that depend on their index: i * 131 wraps every 256 bytes, and adding i >> 8 shifts each
// 256-byte block. For example i = 1 gives 131 and i = 2 gives 262 mod 256 = 6, so a shifted or
// truncated copy does not compare equal.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
  return out;
}

// Owns one socket descriptor and closes it on destruction. Copying is deleted, so only one Fd ever
// closes a given descriptor; -1 means it holds none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes whatever is held before taking the new descriptor, so that reusing an Fd does not leak
  // the old socket.
  void reset(int fd) {
    close();
    fd_ = fd;
  }
  // Leaves fd_ at -1, so a later close or the destructor passes -1 rather than a descriptor number
  // that may since have been reused.
  void close() {
    tavrin_test::close_socket(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// ASSERT inside a void helper only returns from the helper. The fatal failure reaches the test
// through the caller's ASSERT_NO_FATAL_FAILURE.
void set_nonblocking(int fd) { ASSERT_EQ(port::SetSocketNonblockingCloexec(fd), 0); }

// A connected pair of non-blocking stream sockets: `local` is read or
// written by the code under test, `peer` plays the other runtime.
struct SocketPair {
  Fd local;
  Fd peer;
};

// Both Fds take ownership before the sockets are made non-blocking, so a failing assertion still
// leaves both sockets to be closed by the SocketPair.
void tcp_pair(SocketPair* p) {
  int local = -1, peer = -1;
  ASSERT_TRUE(tavrin_test::loopback_tcp_pair(&local, &peer));
  p->local.reset(local);
  p->peer.reset(peer);
  set_nonblocking(local);
  set_nonblocking(peer);
}

#if defined(_WIN32)
// No socketpair on Windows: a loopback TCP pair stands in, without delay
// for small writes so that what the peer sends arrives at once.
void unix_pair(SocketPair* p) {
  ASSERT_NO_FATAL_FAILURE(tcp_pair(p));
  const int on = 1;
  ASSERT_EQ(setsockopt(static_cast<SOCKET>(p->peer.get()), IPPROTO_TCP, TCP_NODELAY,
                       reinterpret_cast<const char*>(&on), sizeof(on)),
            0);
}
#else
// On POSIX a unix stream socketpair serves as the pair. Small writes arrive at once and closing
// one end is seen by the other.
void unix_pair(SocketPair* p) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  p->local.reset(sv[0]);
  p->peer.reset(sv[1]);
  set_nonblocking(sv[0]);
  set_nonblocking(sv[1]);
}
#endif

// Makes the peer go away for good, so that a write to it fails. A unix
// socket's peer does so by closing; over TCP a plain close still lets the
// next send through, so the peer resets the connection and the local side
// waits until it has seen that.
void drop_peer(SocketPair* p) {
#if defined(_WIN32)
  // Linger on with a zero timeout makes close abort the connection with a reset instead of an
  // orderly shutdown.
  const linger abort_close = {1, 0};
  ASSERT_EQ(setsockopt(static_cast<SOCKET>(p->peer.get()), SOL_SOCKET, SO_LINGER,
                       reinterpret_cast<const char*>(&abort_close), sizeof(abort_close)),
            0);
  p->peer.close();
  // The reset is only known to the local side once it has arrived, so this waits for it; without
  // the wait the next send from the local side could still succeed.
  ASSERT_TRUE(tavrin_test::wait_socket_readable(p->local.get()));
#else
  // Closing a unix socket is enough: a write to the remaining end then fails.
  p->peer.close();
#endif
}

// True only when poll reports at least one ready descriptor. A timeout or a poll error both give
// false, and a timeout of 0 looks once without waiting.
bool wait_socket(int fd, short events, int timeout_ms) {
  port::PollFd p = {};
  p.fd = static_cast<decltype(p.fd)>(fd);
  p.events = events;
  return port::Poll(&p, 1, timeout_ms) > 0;
}

// An interrupted call is treated like a full or empty buffer: the caller waits and retries rather
// than failing.
bool socket_would_block() {
  const int error = port::LastSocketError();
  return port::IsWouldBlock(error) || port::IsInterrupted(error);
}

// Sends every byte from the peer side, waiting for room with a deadline.
void peer_send(int fd, const std::string& data) {
  // Counts bytes already accepted, so that a partial send resumes at the right offset.
  size_t sent = 0;
  while (sent < data.size()) {
    const long n = port::SendNoSignal(fd, data.data() + sent, data.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    // A return of 0 or any error other than would-block or interrupted fails the test and reports
    // the socket error code.
    ASSERT_TRUE(n < 0 && socket_would_block()) << port::LastSocketError();
    // Waits for room in the send buffer; a peer that never reads fails the test after
    // kTestDeadlineMs.
    ASSERT_TRUE(wait_socket(fd, POLLOUT, kTestDeadlineMs));
  }
}

// Receives exactly n bytes on the peer side, or fewer when the writer ends.
std::string peer_recv(int fd, size_t n) {
  std::string out;
  // The std::min below never asks for more than the bytes still wanted, so bytes past n stay on
  // the socket for the next reader.
  char buffer[65536];
  while (out.size() < n) {
    const long got = port::Recv(fd, buffer, std::min(sizeof(buffer), n - out.size()));
    if (got > 0) {
      out.append(buffer, static_cast<size_t>(got));
      continue;
    }
    // End of stream (0) or a real error ends the loop early, which is how the returned string can
    // be shorter than n.
    if (got == 0 || !socket_would_block()) break;
    // A silent socket for a whole kTestDeadlineMs also ends the loop with what was received so
    // far.
    if (!wait_socket(fd, POLLIN, kTestDeadlineMs)) break;
  }
  return out;
}

// Polls with timeout 0: reports only what is already waiting and never blocks.
bool readable_now(int fd) { return wait_socket(fd, POLLIN, 0); }

// Hands out budgets and checks at the end of every test that each one has
// every reservation back.
class TcpFrameTest : public ::testing::Test {
 protected:
  // Each budget lives behind a unique_ptr, so it keeps a fixed address while more are added. The
  // returned reference and the budget pointer that frames keep stay valid until the fixture ends.
  PublicTcpFrameBudget& budget(uint64_t limit = kPublicTcpBudgetLimit) {
    budgets_.push_back(std::make_unique<PublicTcpFrameBudget>(limit));
    return *budgets_.back();
  }

  // Runs after the test body has returned, so every frame declared in the body is already
  // destroyed. Any reservation still counted here was never given back.
  void TearDown() override {
    for (const auto& b : budgets_) EXPECT_EQ(b->reserved(), 0u) << "budget of limit " << b->limit();
  }

 private:
  std::deque<std::unique_ptr<PublicTcpFrameBudget>> budgets_;
};

// --- budget -------------------------------------------------------------------

TEST_F(TcpFrameTest, BudgetAllowsTheLimitExactlyAndRefusesBeyondUntilRelease) {
  // Limit 100: 60 and then 40 fill it exactly to 100, and any further byte must be refused until
  // something is released.
  PublicTcpFrameBudget& b = budget(100);
  PublicTcpBudgetedFrame first, second, third;
  bool exhausted = true;
  ASSERT_EQ(reserve_public_tcp_frame_storage(&b, 60, &first, &exhausted), TAVRIN_V2_STATUS_OK);
  EXPECT_FALSE(exhausted);
  ASSERT_EQ(reserve_public_tcp_frame_storage(&b, 40, &second, &exhausted), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(b.reserved(), 100u);
  EXPECT_EQ(first.reservation(), 60u);
  EXPECT_EQ(first.budget(), &b);
  // Capacity is reserved, the size stays 0 for the encoder to fill.
  EXPECT_TRUE(first.bytes().empty());
  EXPECT_GE(first.bytes().capacity(), 60u);

  // Refusal is reported as WOULD_BLOCK with the exhausted flag set, not as an error. The refused
  // frame is left without a budget, and the held total does not move.
  EXPECT_EQ(reserve_public_tcp_frame_storage(&b, 1, &third, &exhausted), TAVRIN_V2_STATUS_WOULD_BLOCK);
  EXPECT_TRUE(exhausted);
  EXPECT_EQ(b.rejected(), 1u);
  EXPECT_EQ(third.budget(), nullptr);
  EXPECT_EQ(b.reserved(), 100u);

  // Releasing the 60-byte frame leaves 40 held, so a 1-byte reservation now fits and brings the
  // total to 41. The rejection count keeps its earlier 1.
  first.reset();
  EXPECT_EQ(b.reserved(), 40u);
  EXPECT_EQ(reserve_public_tcp_frame_storage(&b, 1, &third, &exhausted), TAVRIN_V2_STATUS_OK);
  EXPECT_FALSE(exhausted);
  EXPECT_EQ(b.reserved(), 41u);
  EXPECT_EQ(b.rejected(), 1u);
}

TEST_F(TcpFrameTest, BudgetReservationEdges) {
  PublicTcpFrameBudget& b = budget(100);
  PublicTcpBudgetedFrame frame;
  bool exhausted = false;

  // More than the whole limit is refused even on an empty budget.
  EXPECT_EQ(reserve_public_tcp_frame_storage(&b, 101, &frame, &exhausted), TAVRIN_V2_STATUS_WOULD_BLOCK);
  EXPECT_TRUE(exhausted);
  EXPECT_EQ(b.rejected(), 1u);

  // Zero bytes succeed without holding anything, and clear the flag.
  EXPECT_EQ(reserve_public_tcp_frame_storage(&b, 0, &frame, &exhausted), TAVRIN_V2_STATUS_OK);
  EXPECT_FALSE(exhausted);
  EXPECT_EQ(frame.reservation(), 0u);
  EXPECT_EQ(b.reserved(), 0u);

  // A frame that already holds a reservation gives it back first, so 70
  // fits after 60 under a limit of 100.
  ASSERT_EQ(reserve_public_tcp_frame_storage(&b, 60, &frame, nullptr), TAVRIN_V2_STATUS_OK);
  ASSERT_EQ(reserve_public_tcp_frame_storage(&b, 70, &frame, nullptr), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(b.reserved(), 70u);
  // A refusal still gives the earlier reservation back.
  EXPECT_EQ(reserve_public_tcp_frame_storage(&b, 101, &frame, nullptr), TAVRIN_V2_STATUS_WOULD_BLOCK);
  EXPECT_EQ(b.reserved(), 0u);
  EXPECT_EQ(frame.budget(), nullptr);

  exhausted = true;
  // exhausted was set to true just before, so this proves an invalid argument clears the flag
  // rather than leaving it.
  EXPECT_EQ(reserve_public_tcp_frame_storage(nullptr, 1, &frame, &exhausted), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_FALSE(exhausted);
  EXPECT_EQ(reserve_public_tcp_frame_storage(&b, 1, nullptr, nullptr), TAVRIN_V2_STATUS_INVALID_ARG);
  // Two refusals in all: the 101-byte request on the empty budget and the 101-byte replacement.
  // The two INVALID_ARG calls are not counted as rejections.
  EXPECT_EQ(b.rejected(), 2u);
}

TEST_F(TcpFrameTest, ReservationIsGivenBackExactlyOnce) {
  PublicTcpFrameBudget& b = budget(1000);
  PublicTcpFrameBudget& other = budget(1000);

  {  // move construction carries the reservation; the source holds nothing
    PublicTcpBudgetedFrame source;
    ASSERT_EQ(reserve_public_tcp_frame_storage(&b, 30, &source, nullptr), TAVRIN_V2_STATUS_OK);
    // Filling the bytes checks that the storage itself moves along with the reservation.
    source.bytes().assign(30, 7);
    PublicTcpBudgetedFrame moved(std::move(source));
    EXPECT_EQ(moved.reservation(), 30u);
    EXPECT_EQ(moved.budget(), &b);
    EXPECT_EQ(moved.bytes().size(), 30u);
    EXPECT_EQ(source.reservation(), 0u);
    EXPECT_EQ(source.budget(), nullptr);
    EXPECT_TRUE(source.bytes().empty());
    // Resetting the moved-from frame must release nothing, so the 30 bytes stay held by `moved`.
    source.reset();
    EXPECT_EQ(b.reserved(), 30u);
  }
  EXPECT_EQ(b.reserved(), 0u);  // destruction of `moved`, once

  {  // move assignment gives the target's own reservation back first
    PublicTcpBudgetedFrame target, source;
    // Two budgets show which one is released: target holds 20 on b and source holds 50 on other.
    // After the assignment b drops to 0 while other keeps its 50 under target.
    ASSERT_EQ(reserve_public_tcp_frame_storage(&b, 20, &target, nullptr), TAVRIN_V2_STATUS_OK);
    ASSERT_EQ(reserve_public_tcp_frame_storage(&other, 50, &source, nullptr), TAVRIN_V2_STATUS_OK);
    target = std::move(source);
    EXPECT_EQ(b.reserved(), 0u);
    EXPECT_EQ(other.reserved(), 50u);
    EXPECT_EQ(target.budget(), &other);
    EXPECT_EQ(target.reservation(), 50u);
    EXPECT_EQ(source.budget(), nullptr);

    // Assigning an empty frame releases what the target held.
    target = PublicTcpBudgetedFrame();
    EXPECT_EQ(other.reserved(), 0u);
  }

  {  // reset twice and then destruction: one release in all
    PublicTcpBudgetedFrame frame;
    ASSERT_EQ(reserve_public_tcp_frame_storage(&b, 40, &frame, nullptr), TAVRIN_V2_STATUS_OK);
    // A second frame keeps 10 bytes held, so a repeated release by the double reset would show up
    // as a total other than 10.
    PublicTcpBudgetedFrame keep;
    ASSERT_EQ(reserve_public_tcp_frame_storage(&b, 10, &keep, nullptr), TAVRIN_V2_STATUS_OK);
    frame.reset();
    frame.reset();
    EXPECT_EQ(b.reserved(), 10u);
    EXPECT_EQ(frame.reservation(), 0u);
  }
  // Destroying the already reset frame adds no release; only keep's 10 bytes come back here.
  EXPECT_EQ(b.reserved(), 0u);
}

// A frame just above 64 KiB gets its storage back from the cache the next
// time instead of a fresh allocation, and it holds the whole frame.
TEST_F(TcpFrameTest, StorageForFramesJustAbove64KiBIsReused) {
  // A budget outside the fixture, so its check is the one at the end of this test; 1 MiB leaves
  // room for every size tried.
  PublicTcpFrameBudget b(1u << 20);
  // Sizes just above 64 KiB up to the largest size the cache keeps, kPublicTcpCachedStorageMax.
  for (const size_t n : {size_t{65537}, size_t{65610}, kPublicTcpCachedStorageMax}) {
    SCOPED_TRACE(n);
    PublicTcpBudgetedFrame frame;
    ASSERT_EQ(reserve_public_tcp_frame_storage(&b, n, &frame, nullptr), TAVRIN_V2_STATUS_OK);
    frame.bytes().assign(n, 0x5A);
    // The buffer's address before release; getting the same address after the next reservation
    // shows the storage was reused.
    const uint8_t* first = frame.bytes().data();
    frame.reset();
    ASSERT_EQ(reserve_public_tcp_frame_storage(&b, n, &frame, nullptr), TAVRIN_V2_STATUS_OK);
    // Resizing to n proves the reused storage holds the whole frame, not just a smaller cached
    // block.
    frame.bytes().resize(n);
    EXPECT_EQ(frame.bytes().data(), first);
    frame.reset();
  }
  EXPECT_EQ(b.reserved(), 0u);
}

TEST_F(TcpFrameTest, ConcurrentReserversNeverExceedTheLimit) {
  PublicTcpFrameBudget& b = budget(10000);
  constexpr int kThreads = 4;
  constexpr int kRounds = 4000;
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> over_limit{0};
  std::atomic<uint64_t> wrong_result{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      PublicTcpBudgetedFrame frames[3];
      for (int i = 0; i < kRounds; ++i) {
        // Sizes from 1 to 4000 vary with the round and the thread. Four threads with up to three
        // frames each can ask for up to 48,000 bytes against a 10,000 limit, so refusals must
        // occur.
        const uint64_t size = 1 + static_cast<uint64_t>(i * 7919 + t * 104729) % 4000;
        PublicTcpBudgetedFrame& frame = frames[i % 3];
        bool exhausted = false;
        const tavrin_v2_status_t rc = reserve_public_tcp_frame_storage(&b, size, &frame, &exhausted);
        if (rc == TAVRIN_V2_STATUS_OK) {
          // Read right after this thread's own success while others keep reserving and releasing;
          // at no moment may the total pass the limit.
          if (b.reserved() > b.limit()) over_limit.fetch_add(1);
          // A success must hold exactly the requested size and must clear the exhausted flag.
          if (frame.reservation() != size || exhausted) wrong_result.fetch_add(1);
        } else if (rc == TAVRIN_V2_STATUS_WOULD_BLOCK && exhausted) {
          refused.fetch_add(1);
        } else {
          wrong_result.fetch_add(1);
        }
        // Moves hand reservations between frames while others reserve.
        if (i % 5 == 0) frames[(i + 1) % 3] = std::move(frame);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(over_limit.load(), 0u);
  EXPECT_EQ(wrong_result.load(), 0u);
  EXPECT_GT(refused.load(), 0u) << "the load never filled the budget";
  // The budget's own rejection count must match the refusals seen by the callers, one for one.
  EXPECT_EQ(b.rejected(), refused.load());
  // Each thread's frames were destroyed when its lambda returned, so every reservation has come
  // back.
  EXPECT_EQ(b.reserved(), 0u);
}

// --- request body ---------------------------------------------------------------

TEST_F(TcpFrameTest, RequestEncodesExactBytes) {
  PublicTcpFrameBudget& b = budget();
  PublicTcpBudgetedFrame frame;
  const std::string envelope = "abc";
  ASSERT_EQ(public_tcp_encode_request(0x01020304, reinterpret_cast<const uint8_t*>(envelope.data()), envelope.size(),
                                      &b, &frame, nullptr),
            TAVRIN_V2_STATUS_OK);
  // Request body: "T2Q1", the 32-bit timeout, the envelope length as 64 bits (le32(3) + le32(0)
  // equals le64(3)), then the envelope. That makes 16 + 3 = 19 bytes, the whole reservation.
  EXPECT_EQ(string_of(frame.bytes()), "T2Q1" + le32(0x01020304) + le32(3) + le32(0) + "abc");
  EXPECT_EQ(frame.reservation(), 19u);
  EXPECT_EQ(b.reserved(), 19u);

  uint32_t timeout = 0;
  const uint8_t* decoded = nullptr;
  size_t n = 0;
  ASSERT_TRUE(public_tcp_decode_request(frame.bytes(), &timeout, &decoded, &n));
  EXPECT_EQ(timeout, 0x01020304u);
  // The decoded envelope is a pointer into the frame's own storage, so it is only valid while the
  // frame keeps those bytes.
  EXPECT_EQ(decoded, frame.bytes().data() + 16);  // points into the body
  EXPECT_EQ(n, 3u);

  // An empty envelope is a 16-byte body.
  const uint8_t nothing = 0;
  // Reusing the frame gives back its 19 bytes first. A non-null pointer with length 0 is accepted,
  // while the null pointer below is refused even for length 0.
  ASSERT_EQ(public_tcp_encode_request(0, &nothing, 0, &b, &frame, nullptr), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(frame.bytes().size(), 16u);
  ASSERT_TRUE(public_tcp_decode_request(frame.bytes(), &timeout, &decoded, &n));
  EXPECT_EQ(n, 0u);

  EXPECT_EQ(public_tcp_encode_request(0, nullptr, 0, &b, &frame, nullptr), TAVRIN_V2_STATUS_INVALID_ARG);
}

TEST_F(TcpFrameTest, RequestOfTheLargestEnvelopeFillsTheBudgetExactly) {
  PublicTcpFrameBudget& b = budget();
  // One byte longer than the largest envelope, so the call below can ask for kPublicTcpMaxEnvelope
  // + 1 bytes that really exist.
  const std::vector<uint8_t> envelope(kPublicTcpMaxEnvelope + 1, 0x5A);
  PublicTcpBudgetedFrame frame;
  bool exhausted = true;
  ASSERT_EQ(public_tcp_encode_request(7, envelope.data(), kPublicTcpMaxEnvelope, &b, &frame, &exhausted),
            TAVRIN_V2_STATUS_OK);
  EXPECT_FALSE(exhausted);
  // The largest envelope plus its head is exactly the largest frame, and that frame fills the
  // default budget exactly.
  EXPECT_EQ(frame.bytes().size(), kPublicTcpMaxFrame);
  EXPECT_EQ(b.reserved(), b.limit());
  uint32_t timeout = 0;
  const uint8_t* decoded = nullptr;
  size_t n = 0;
  ASSERT_TRUE(public_tcp_decode_request(frame.bytes(), &timeout, &decoded, &n));
  EXPECT_EQ(n, kPublicTcpMaxEnvelope);
  EXPECT_EQ(decoded[n - 1], 0x5A);

  // One byte more is refused as an argument, before the budget is asked.
  PublicTcpBudgetedFrame second;
  EXPECT_EQ(public_tcp_encode_request(7, envelope.data(), kPublicTcpMaxEnvelope + 1, &b, &second, &exhausted),
            TAVRIN_V2_STATUS_INVALID_ARG);
  // The size check comes first and clears the flag; the budget is never asked, so its rejection
  // count stays 0.
  EXPECT_FALSE(exhausted);
  EXPECT_EQ(b.rejected(), 0u);
  // With the budget full, even a small request is refused.
  EXPECT_EQ(public_tcp_encode_request(7, envelope.data(), 1, &b, &second, &exhausted), TAVRIN_V2_STATUS_WOULD_BLOCK);
  EXPECT_TRUE(exhausted);
}

// Under wine a loaded machine now and then lets a loopback socket take even
// 4 MiB at once; elsewhere the socket buffers always stop it short.
#if defined(_WIN32)
constexpr bool kWholeLargeSendMayGo = true;
#else
// Whether a 4 MiB unencoded write may be taken whole by the socket.
constexpr bool kWholeLargeSendMayGo = false;
#endif

// A request written from its parts puts the same bytes on the wire as its
// encoded frame, also when the socket takes only part of it and the rest
// goes from the frame built afterwards.
TEST_F(TcpFrameTest, RequestSentUnencodedMatchesItsFrame) {
  for (const size_t size : {size_t{3}, size_t{4} << 20}) {
    SCOPED_TRACE(size);
    PublicTcpFrameBudget& b = budget();
    SocketPair s;
    ASSERT_NO_FATAL_FAILURE(unix_pair(&s));
    std::vector<uint8_t> envelope(size);
    // Bytes that vary with their index, so a misplaced or repeated chunk on the wire would not
    // match.
    for (size_t i = 0; i < size; ++i) envelope[i] = static_cast<uint8_t>(i * 7);
    PublicTcpBudgetedFrame encoded;
    ASSERT_EQ(public_tcp_encode_request(0x0A0B0C0D, envelope.data(), size, &b, &encoded, nullptr),
              TAVRIN_V2_STATUS_OK);
    // The expected wire: the 8-byte little-endian length, then the encoded body.
    const std::string expected = le64(encoded.bytes().size()) + string_of(encoded.bytes());

    size_t sent = 0;
    // Writes the request from its parts without building a frame; `sent` reports how many wire
    // bytes the socket took.
    const tavrin_v2_status_t rc =
        public_tcp_write_request_now(s.local.get(), 0x0A0B0C0D, envelope.data(), size, &sent);
    std::string wire;
    if (size == 3 || (kWholeLargeSendMayGo && rc == TAVRIN_V2_STATUS_OK)) {
      ASSERT_EQ(rc, TAVRIN_V2_STATUS_OK);
      EXPECT_EQ(sent, expected.size());
    } else {
      // Larger than both socket buffers: the rest goes from a filled frame.
      ASSERT_EQ(rc, TAVRIN_V2_STATUS_WOULD_BLOCK);
      // A partial write must have sent something and not everything, or the resume path below
      // would not be exercised.
      ASSERT_GT(sent, 0u);
      ASSERT_LT(sent, expected.size());
      PublicTcpBudgetedFrame rest;
      ASSERT_EQ(reserve_public_tcp_frame_storage(&b, kPublicTcpRequestHead + size, &rest, nullptr),
                TAVRIN_V2_STATUS_OK);
      public_tcp_fill_request(0x0A0B0C0D, envelope.data(), size, &rest);
      EXPECT_EQ(rest.bytes().size(), encoded.bytes().size());
      // `sent` carries over from the unencoded write, so each call continues at that offset into
      // the same wire image instead of starting over.
      while (public_tcp_write_frame_now(s.local.get(), rest.bytes(), &sent) == TAVRIN_V2_STATUS_WOULD_BLOCK) {
        // What the peer has by now, and at least one byte, makes room.
        wire += peer_recv(s.peer.get(), 1);
        char buffer[65536];
        long got = 0;
        // Drains what is already there without waiting; the loop ends at the first empty or
        // failing receive.
        while ((got = port::Recv(s.peer.get(), buffer, sizeof(buffer))) > 0) {
          wire.append(buffer, static_cast<size_t>(got));
        }
      }
    }
    // Collects whatever is still in flight, up to the full expected length.
    wire += peer_recv(s.peer.get(), expected.size() - wire.size());
    EXPECT_TRUE(wire == expected);
  }
}

TEST_F(TcpFrameTest, RequestDecoderRefusesMalformedBodies) {
  // Magic plus a timeout of 100, 8 bytes; each case appends the 64-bit envelope length and its
  // bytes.
  const std::string head = "T2Q1" + le32(100);
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"15 bytes", std::string("T2Q1") + le32(0) + std::string(7, '\0')},
      {"wrong magic", "T2R1" + le32(100) + le64(3) + "abc"},
      {"trailing byte", head + le64(3) + "abcd"},
      {"length beyond the body", head + le64(5) + "abc"},
      {"length with high bits", head + le64((uint64_t{1} << 32) + 3) + "abc"},
  };
  // Each case must be refused: too short for the 16-byte head, wrong magic, a length that does not
  // match the bytes that follow exactly, or a length whose upper 32 bits are set.
  for (const Case& c : cases) {
    uint32_t timeout = 0;
    const uint8_t* envelope = nullptr;
    size_t n = 0;
    EXPECT_FALSE(public_tcp_decode_request(bytes_of(c.body), &timeout, &envelope, &n)) << c.name;
  }
  const std::vector<uint8_t> good = bytes_of(head + le64(3) + "abc");
  uint32_t timeout = 0;
  const uint8_t* envelope = nullptr;
  size_t n = 0;
  EXPECT_TRUE(public_tcp_decode_request(good, &timeout, &envelope, &n));
  // Any null output pointer makes even a well-formed body fail to decode.
  EXPECT_FALSE(public_tcp_decode_request(good, nullptr, &envelope, &n));
  EXPECT_FALSE(public_tcp_decode_request(good, &timeout, nullptr, &n));
  EXPECT_FALSE(public_tcp_decode_request(good, &timeout, &envelope, nullptr));
}

// --- response body --------------------------------------------------------------

TEST_F(TcpFrameTest, ResponseEncodesExactBytesAndDecodes) {
  PublicTcpFrameBudget& b = budget();
  PublicTcpBudgetedFrame frame;
  const std::string payload = "xyz";
  ASSERT_EQ(public_tcp_encode_response(2, 7, "boom", reinterpret_cast<const uint8_t*>(payload.data()),
                                       payload.size(), &b, &frame, nullptr),
            TAVRIN_V2_STATUS_OK);
  // Response body: "T2R1", kind, reason, the 32-bit detail length, the detail, then the payload:
  // 16 + 4 + 3 = 23 bytes.
  EXPECT_EQ(string_of(frame.bytes()), "T2R1" + le32(2) + le32(7) + le32(4) + "boom" + "xyz");
  EXPECT_EQ(frame.reservation(), 23u);

  uint32_t kind = 0, reason = 0;
  std::string detail;
  const uint8_t* decoded = nullptr;
  size_t n = 0;
  ASSERT_EQ(public_tcp_decode_response(frame.bytes(), &kind, &reason, &detail, &decoded, &n), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(kind, 2u);
  EXPECT_EQ(reason, 7u);
  EXPECT_EQ(detail, "boom");
  // The payload starts after the 16-byte head and the 4-byte detail, at offset 20 into the frame's
  // storage.
  EXPECT_EQ(decoded, frame.bytes().data() + 20);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded), n), "xyz");

  // A null detail is empty; no payload is a 16-byte body.
  ASSERT_EQ(public_tcp_encode_response(0, 3, nullptr, nullptr, 0, &b, &frame, nullptr), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(string_of(frame.bytes()), "T2R1" + le32(0) + le32(3) + le32(0));
  // A null payload with a nonzero size is refused.
  EXPECT_EQ(public_tcp_encode_response(1, 0, "", nullptr, 1, &b, &frame, nullptr), TAVRIN_V2_STATUS_INVALID_ARG);
}

TEST_F(TcpFrameTest, ResponseSizeLimitCountsTheCutDetail) {
  PublicTcpFrameBudget& b = budget();
  const std::string detail(2000, 'd');
  // The 2000-byte detail is cut to 1024. With this payload the body would be 16 + 1024 + (max
  // envelope - 1023) = largest frame + 1, one byte too many; if the limit counted all 2000 detail
  // bytes, the smaller payload at 726 would not fit either.
  const std::vector<uint8_t> payload(kPublicTcpMaxEnvelope - 1023, 0x11);
  PublicTcpBudgetedFrame frame;
  EXPECT_EQ(public_tcp_encode_response(1, 0, detail.c_str(), payload.data(), payload.size(), &b, &frame, nullptr),
            TAVRIN_V2_STATUS_INVALID_ARG);
  // The refusal comes before any reservation, so the budget holds nothing.
  EXPECT_EQ(b.reserved(), 0u);
  // A size that wraps around when added to the detail length.
  EXPECT_EQ(public_tcp_encode_response(1, 0, detail.c_str(), payload.data(), SIZE_MAX - 500, &b, &frame, nullptr),
            TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(b.reserved(), 0u);
  ASSERT_EQ(public_tcp_encode_response(1, 0, detail.c_str(), payload.data(), payload.size() - 1, &b, &frame, nullptr),
            TAVRIN_V2_STATUS_OK);
  // One byte less fits exactly: the frame is the largest allowed and fills the budget to its
  // limit.
  EXPECT_EQ(frame.bytes().size(), kPublicTcpMaxFrame);
  EXPECT_EQ(b.reserved(), b.limit());
}

TEST_F(TcpFrameTest, ResponseDetailIsCutTo1024BytesOnACharacterBoundary) {
  const std::string e_acute = "\xC3\xA9";         // 2 bytes
  const std::string euro = "\xE2\x82\xAC";        // 3 bytes
  const std::string face = "\xF0\x9F\x98\x80";    // 4 bytes
  const auto a = [](size_t n) { return std::string(n, 'a'); };
  // Each case gives the detail and how many bytes survive the 1024-byte cut. A character that
  // would straddle the cut is dropped whole: a 3-byte character starting at byte 1022 has only two
  // bytes inside, so 1022 are kept.
  struct Case {
    const char* name;
    std::string detail;
    size_t kept;
  } cases[] = {
      {"2,000 ASCII bytes", a(2000), 1024},
      {"exactly 1,024 bytes", a(1024), 1024},
      {"short text", a(1000) + e_acute, 1002},
      {"2-byte character across the cut", a(1023) + e_acute + a(50), 1023},
      {"2-byte character ending at the cut", a(1022) + e_acute + a(50), 1024},
      {"2-byte character after the cut", a(1024) + e_acute, 1024},
      {"3-byte character, cut after its first byte", a(1023) + euro + a(50), 1023},
      {"3-byte character, cut after its second byte", a(1022) + euro + a(50), 1022},
      {"4-byte character, cut after its third byte", a(1021) + face + a(50), 1021},
      {"1,024 bytes ending in a 2-byte character", a(1022) + e_acute, 1024},
  };
  PublicTcpFrameBudget& b = budget();
  for (const Case& c : cases) {
    PublicTcpBudgetedFrame frame;
    ASSERT_EQ(public_tcp_encode_response(2, 1, c.detail.c_str(), nullptr, 0, &b, &frame, nullptr),
              TAVRIN_V2_STATUS_OK)
        << c.name;
    // No payload, so the body is the 16-byte head plus the kept detail bytes.
    EXPECT_EQ(frame.bytes().size(), 16 + c.kept) << c.name;
    uint32_t kind = 0, reason = 0;
    std::string detail;
    const uint8_t* payload = nullptr;
    // n starts nonzero so that the check below proves the decoder sets it to 0.
    size_t n = 1;
    ASSERT_EQ(public_tcp_decode_response(frame.bytes(), &kind, &reason, &detail, &payload, &n), TAVRIN_V2_STATUS_OK)
        << c.name;
    EXPECT_EQ(detail, c.detail.substr(0, c.kept)) << c.name;
    EXPECT_EQ(n, 0u) << c.name;
  }
}

TEST_F(TcpFrameTest, ResponseDecoderChecksTheBody) {
  // A value the decoder must overwrite if it reads the field; where it stays, the body ended
  // before that field.
  constexpr uint32_t kUnset = 0xDEADBEEF;
  struct Case {
    const char* name;
    std::string body;
    tavrin_v2_status_t status;
    uint32_t kind;    // kUnset: left alone
    uint32_t reason;  // kUnset: left alone
    std::string detail;
    std::string payload;
  } cases[] = {
      {"16-byte body", "T2R1" + le32(1) + le32(2) + le32(0), TAVRIN_V2_STATUS_OK, 1, 2, "", ""},
      {"detail filling the body", "T2R1" + le32(2) + le32(3) + le32(2) + "hi", TAVRIN_V2_STATUS_OK, 2, 3, "hi", ""},
      {"detail longer than the encoder writes", "T2R1" + le32(2) + le32(3) + le32(2000) + std::string(2000, 'L') + "p",
       TAVRIN_V2_STATUS_OK, 2, 3, std::string(2000, 'L'), "p"},
      {"detail beyond the body", "T2R1" + le32(2) + le32(3) + le32(3) + "hi", TAVRIN_V2_STATUS_IO, 2, 3, "", ""},
      {"wrong magic", "T2Q1" + le32(1) + le32(5) + le32(0), TAVRIN_V2_STATUS_IO, 1, 5, "", ""},
      {"15 bytes", "T2R1" + le32(1) + le32(5) + std::string(3, '\0'), TAVRIN_V2_STATUS_IO, 1, 5, "", ""},
      {"11 bytes: kind only", "T2R1" + le32(1) + std::string("\5\0\0", 3), TAVRIN_V2_STATUS_IO, 1, kUnset, "", ""},
      {"7 bytes: nothing", "T2R1" + std::string("\1\0\0", 3), TAVRIN_V2_STATUS_IO, kUnset, kUnset, "", ""},
      {"empty", "", TAVRIN_V2_STATUS_IO, kUnset, kUnset, "", ""},
  };
  // The cases show the decoder stores kind and reason as soon as their bytes are present, even
  // when it then fails, as with wrong magic. It also accepts a detail longer than the encoder's
  // 1024-byte cut.
  for (const Case& c : cases) {
    uint32_t kind = kUnset, reason = kUnset;
    std::string detail;
    const uint8_t* payload = nullptr;
    // n starts at 99 so a successful decode must set it.
    size_t n = 99;
    const std::vector<uint8_t> body = bytes_of(c.body);
    EXPECT_EQ(public_tcp_decode_response(body, &kind, &reason, &detail, &payload, &n), c.status) << c.name;
    EXPECT_EQ(kind, c.kind) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
    // On failure only kind and reason are checked; detail and payload are unspecified.
    if (c.status != TAVRIN_V2_STATUS_OK) continue;
    EXPECT_EQ(detail, c.detail) << c.name;
    ASSERT_EQ(n, c.payload.size()) << c.name;
    // The payload points into the body right after the 16-byte head and the detail.
    EXPECT_EQ(payload, body.data() + 16 + c.detail.size()) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload), n), c.payload) << c.name;
  }
  const std::vector<uint8_t> body = bytes_of("T2R1" + le32(1) + le32(2) + le32(0));
  uint32_t kind = 0, reason = 0;
  std::string detail;
  const uint8_t* payload = nullptr;
  size_t n = 0;
  // Null kind, detail or payload length outputs are refused with INVALID_ARG; this decoder returns
  // a status, where the request decoder returns a bool.
  EXPECT_EQ(public_tcp_decode_response(body, nullptr, &reason, &detail, &payload, &n), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(public_tcp_decode_response(body, &kind, &reason, nullptr, &payload, &n), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(public_tcp_decode_response(body, &kind, &reason, &detail, &payload, nullptr), TAVRIN_V2_STATUS_INVALID_ARG);
}

// --- hello and acknowledgement ------------------------------------------------------

TEST_F(TcpFrameTest, HelloAndAcknowledgementAreExactly12Bytes) {
  PublicTcpFrameBudget& b = budget();
  PublicTcpBudgetedFrame hello, ack;
  ASSERT_EQ(public_tcp_encode_hello(&b, &hello, nullptr), TAVRIN_V2_STATUS_OK);
  ASSERT_EQ(public_tcp_encode_hello_ack(&b, &ack, nullptr), TAVRIN_V2_STATUS_OK);
  // Both bodies are 12 bytes: magic, version 1 and flags 1.
  EXPECT_EQ(string_of(hello.bytes()), "T2H1" + le32(1) + le32(1));
  EXPECT_EQ(string_of(ack.bytes()), "T2A1" + le32(1) + le32(1));
  // Two 12-byte frames held at once, 24 bytes.
  EXPECT_EQ(b.reserved(), 24u);

  // A limit of 11 is one byte short of a hello, so it is refused with the flag set.
  PublicTcpFrameBudget& tiny = budget(11);
  bool exhausted = false;
  PublicTcpBudgetedFrame refused;
  EXPECT_EQ(public_tcp_encode_hello(&tiny, &refused, &exhausted), TAVRIN_V2_STATUS_WOULD_BLOCK);
  EXPECT_TRUE(exhausted);
}

TEST_F(TcpFrameTest, HelloRecognition) {
  struct Case {
    const char* name;
    std::string body;
    bool hello;
    bool ack;
  } cases[] = {
      {"hello", "T2H1" + le32(1) + le32(1), true, false},
      {"acknowledgement", "T2A1" + le32(1) + le32(1), false, true},
      {"hello, other flag bits set", "T2H1" + le32(1) + le32(0xFFFFFFFF), true, false},
      {"acknowledgement, other flag bits set", "T2A1" + le32(1) + le32(0x80000001), false, true},
      {"keep flag clear", "T2H1" + le32(1) + le32(2), false, false},
      {"version 2", "T2H1" + le32(2) + le32(1), false, false},
      {"version 0", "T2A1" + le32(0) + le32(1), false, false},
      {"11 bytes", ("T2H1" + le32(1) + le32(1)).substr(0, 11), false, false},
      {"13 bytes", "T2H1" + le32(1) + le32(1) + "x", false, false},
      {"request magic", "T2Q1" + le32(1) + le32(1), false, false},
      {"empty", "", false, false},
  };
  // A body is recognized only at exactly 12 bytes, with its own magic and version 1, and with bit
  // 0 of the flags set. Other flag bits are ignored, so 0xFFFFFFFF passes and 2 does not.
  for (const Case& c : cases) {
    EXPECT_EQ(public_tcp_is_hello(bytes_of(c.body)), c.hello) << c.name;
    EXPECT_EQ(public_tcp_is_hello_ack(bytes_of(c.body)), c.ack) << c.name;
  }
}

// --- incremental reader ------------------------------------------------------------

TEST_F(TcpFrameTest, ReaderCollectsAFrameDeliveredByteByByte) {
  PublicTcpFrameBudget& b = budget();
  SocketPair s;
  ASSERT_NO_FATAL_FAILURE(unix_pair(&s));
  PublicTcpFrameReader reader;

  // Nothing has been sent: the reader waits for read readiness and has consumed nothing, so it has
  // not started.
  PublicTcpFrameReadResult r = reader.advance(s.local.get(), nullptr, kPublicTcpReadAllowance);
  EXPECT_EQ(r.outcome, Outcome::would_block);
  EXPECT_EQ(r.status, TAVRIN_V2_STATUS_WOULD_BLOCK);
  EXPECT_EQ(r.interest, PublicTcpIoInterest::read);
  EXPECT_FALSE(reader.started());

  // An 8-byte length of 5 followed by the 5 payload bytes, sent one byte at a time.
  const std::string wire = le64(5) + "hello";
  for (size_t i = 0; i < wire.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(peer_send(s.peer.get(), wire.substr(i, 1)));
    r = reader.advance(s.local.get(), nullptr, kPublicTcpReadAllowance);
    EXPECT_TRUE(reader.started());
    // Byte 7 is the eighth and completes the header. The reader then asks for storage instead of
    // reading on, and prepare_storage reserves the 5 declared bytes. The next advance finds no
    // payload yet and waits.
    if (i == 7) {
      ASSERT_EQ(r.outcome, Outcome::storage_needed) << "byte " << i;
      EXPECT_EQ(r.status, TAVRIN_V2_STATUS_OK);
      ASSERT_EQ(reader.prepare_storage(&b, nullptr), TAVRIN_V2_STATUS_OK);
      EXPECT_EQ(b.reserved(), 5u);
      r = reader.advance(s.local.get(), nullptr, kPublicTcpReadAllowance);
    }
    if (i + 1 == wire.size()) {
      ASSERT_EQ(r.outcome, Outcome::complete);
      EXPECT_EQ(r.status, TAVRIN_V2_STATUS_OK);
    } else {
      ASSERT_EQ(r.outcome, Outcome::would_block) << "byte " << i;
      EXPECT_EQ(r.interest, PublicTcpIoInterest::read);
    }
  }
  // take_frame moves the finished frame out with its reservation and budget, and the reader is
  // back to its unstarted state, ready for the next header.
  PublicTcpBudgetedFrame frame = reader.take_frame();
  EXPECT_EQ(string_of(frame.bytes()), "hello");
  EXPECT_EQ(frame.reservation(), 5u);
  EXPECT_EQ(frame.budget(), &b);
  EXPECT_FALSE(reader.started());
  EXPECT_EQ(reader.advance(s.local.get(), nullptr, kPublicTcpReadAllowance).outcome, Outcome::would_block);
  frame.reset();
  EXPECT_EQ(b.reserved(), 0u);
}

TEST_F(TcpFrameTest, ReaderStopsAtTheAllowanceWithProgress) {
  PublicTcpFrameBudget& b = budget();
  SocketPair s;
  ASSERT_NO_FATAL_FAILURE(unix_pair(&s));
  ASSERT_NO_FATAL_FAILURE(peer_send(s.peer.get(), le64(10) + "0123456789"));
  PublicTcpFrameReader reader;
  const int fd = s.local.get();
  // With an allowance of 3 bytes per call, the 8-byte header takes 3, 3 and then the last 2.
  EXPECT_EQ(reader.advance(fd, nullptr, 3).outcome, Outcome::progress);
  EXPECT_TRUE(reader.started());
  EXPECT_EQ(reader.advance(fd, nullptr, 3).outcome, Outcome::progress);
  // The last two header bytes complete the header: storage comes first.
  EXPECT_EQ(reader.advance(fd, nullptr, 3).outcome, Outcome::storage_needed);
  // A repeated advance keeps asking for storage and reads nothing until storage is prepared.
  EXPECT_EQ(reader.advance(fd, nullptr, 3).outcome, Outcome::storage_needed);
  ASSERT_EQ(reader.prepare_storage(&b, nullptr), TAVRIN_V2_STATUS_OK);
  // Storage can be prepared only once per frame.
  EXPECT_EQ(reader.prepare_storage(&b, nullptr), TAVRIN_V2_STATUS_BAD_STATE);
  // The 10 payload bytes come in at 3, 6 and 9, and the fourth call reads the last byte and
  // completes.
  EXPECT_EQ(reader.advance(fd, nullptr, 3).outcome, Outcome::progress);
  EXPECT_EQ(reader.advance(fd, nullptr, 3).outcome, Outcome::progress);
  EXPECT_EQ(reader.advance(fd, nullptr, 3).outcome, Outcome::progress);
  EXPECT_EQ(reader.advance(fd, nullptr, 3).outcome, Outcome::complete);
  EXPECT_EQ(string_of(reader.take_frame().bytes()), "0123456789");
}

TEST_F(TcpFrameTest, ReaderRefusesBadArgumentsAndEarlyStorage) {
  PublicTcpFrameBudget& b = budget();
  SocketPair s;
  ASSERT_NO_FATAL_FAILURE(unix_pair(&s));
  PublicTcpFrameReader reader;
  // A negative descriptor and a zero allowance are both refused as arguments.
  PublicTcpFrameReadResult r = reader.advance(-1, nullptr, kPublicTcpReadAllowance);
  EXPECT_EQ(r.outcome, Outcome::failed);
  EXPECT_EQ(r.status, TAVRIN_V2_STATUS_INVALID_ARG);
  r = reader.advance(s.local.get(), nullptr, 0);
  EXPECT_EQ(r.outcome, Outcome::failed);
  EXPECT_EQ(r.status, TAVRIN_V2_STATUS_INVALID_ARG);
  // Storage can only be prepared once a full header has been read, not before.
  EXPECT_EQ(reader.prepare_storage(&b, nullptr), TAVRIN_V2_STATUS_BAD_STATE);
  // Only 5 of the 8 header bytes, so the reader waits and still refuses to prepare storage.
  ASSERT_NO_FATAL_FAILURE(peer_send(s.peer.get(), le64(4).substr(0, 5)));
  EXPECT_EQ(reader.advance(s.local.get(), nullptr, kPublicTcpReadAllowance).outcome, Outcome::would_block);
  EXPECT_EQ(reader.prepare_storage(&b, nullptr), TAVRIN_V2_STATUS_BAD_STATE);
}

TEST_F(TcpFrameTest, ReaderCompletesAZeroLengthFrameWithoutReservation) {
  PublicTcpFrameBudget& b = budget();
  SocketPair s;
  ASSERT_NO_FATAL_FAILURE(unix_pair(&s));
  ASSERT_NO_FATAL_FAILURE(peer_send(s.peer.get(), le64(0) + le64(3) + "abc"));
  PublicTcpFrameReader reader;
  // A zero length completes as soon as its header is read, with no storage asked for.
  EXPECT_EQ(reader.advance(s.local.get(), nullptr, kPublicTcpReadAllowance).outcome, Outcome::complete);
  EXPECT_EQ(reader.prepare_storage(&b, nullptr), TAVRIN_V2_STATUS_BAD_STATE);
  EXPECT_EQ(b.reserved(), 0u);
  // The empty frame holds no reservation and points to no budget.
  PublicTcpBudgetedFrame empty = reader.take_frame();
  EXPECT_TRUE(empty.bytes().empty());
  EXPECT_EQ(empty.reservation(), 0u);
  EXPECT_EQ(empty.budget(), nullptr);
  // The next frame's header was left on the socket.
  EXPECT_EQ(reader.advance(s.local.get(), nullptr, kPublicTcpReadAllowance).outcome, Outcome::storage_needed);
  ASSERT_EQ(reader.prepare_storage(&b, nullptr), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(reader.advance(s.local.get(), nullptr, kPublicTcpReadAllowance).outcome, Outcome::complete);
  EXPECT_EQ(string_of(reader.take_frame().bytes()), "abc");
}

TEST_F(TcpFrameTest, ReaderAcceptsLengthsUpTo64MiB) {
  PublicTcpFrameBudget& b = budget();
  {
    SocketPair s;
    ASSERT_NO_FATAL_FAILURE(unix_pair(&s));
    // Only the header of the largest frame, with no payload behind it.
    ASSERT_NO_FATAL_FAILURE(peer_send(s.peer.get(), le64(kPublicTcpMaxFrame)));
    PublicTcpFrameReader reader;
    ASSERT_EQ(reader.advance(s.local.get(), nullptr, kPublicTcpReadAllowance).outcome, Outcome::storage_needed);
    ASSERT_EQ(reader.prepare_storage(&b, nullptr), TAVRIN_V2_STATUS_OK);
    // A header alone holds one chunk of the budget, not the whole frame.
    EXPECT_EQ(b.reserved(), kPublicTcpStorageChunk);
    // Payload is awaited, and the reader still holds only its one chunk.
    EXPECT_EQ(reader.advance(s.local.get(), nullptr, kPublicTcpReadAllowance).outcome, Outcome::would_block);
    // reset gives back the chunk and returns the reader to its unstarted state.
    reader.reset();
    EXPECT_EQ(b.reserved(), 0u);
    EXPECT_FALSE(reader.started());
  }
  {
    SocketPair s;
    ASSERT_NO_FATAL_FAILURE(unix_pair(&s));
    // A length one past the maximum fails as an I/O error and reserves nothing. The trailing "X"
    // shows the reader stopped right after the header.
    ASSERT_NO_FATAL_FAILURE(peer_send(s.peer.get(), le64(kPublicTcpMaxFrame + 1) + "X"));
    PublicTcpFrameReader reader;
    const PublicTcpFrameReadResult r = reader.advance(s.local.get(), nullptr, kPublicTcpReadAllowance);
    EXPECT_EQ(r.outcome, Outcome::failed);
    EXPECT_EQ(r.status, TAVRIN_V2_STATUS_IO);
    EXPECT_FALSE(reader.started());
    EXPECT_EQ(b.reserved(), 0u);
    // Nothing after the header was consumed.
    EXPECT_EQ(peer_recv(s.local.get(), 1), "X");
  }
}

TEST_F(TcpFrameTest, ReaderReportsPeerCloseAndResets) {
  PublicTcpFrameBudget& b = budget();
  struct Case {
    const char* name;
    std::string sent;
    bool prepare;  // the header is complete and storage is reserved
  } cases[] = {
      {"half a header", le64(5).substr(0, 4), false},
      {"part of the payload", le64(5) + "he", true},
  };
  for (const Case& c : cases) {
    SocketPair s;
    ASSERT_NO_FATAL_FAILURE(unix_pair(&s));
    ASSERT_NO_FATAL_FAILURE(peer_send(s.peer.get(), c.sent));
    PublicTcpFrameReader reader;
    PublicTcpFrameReadResult r = reader.advance(s.local.get(), nullptr, kPublicTcpReadAllowance);
    if (c.prepare) {
      ASSERT_EQ(r.outcome, Outcome::storage_needed) << c.name;
      ASSERT_EQ(reader.prepare_storage(&b, nullptr), TAVRIN_V2_STATUS_OK) << c.name;
      r = reader.advance(s.local.get(), nullptr, kPublicTcpReadAllowance);
    }
    ASSERT_EQ(r.outcome, Outcome::would_block) << c.name;
    // After the orderly close the next advance reports peer_closed with CLOSED. The reader resets
    // and gives back any storage, whether it stopped inside the header or inside the payload.
    s.peer.close();
    r = reader.advance(s.local.get(), nullptr, kPublicTcpReadAllowance);
    EXPECT_EQ(r.outcome, Outcome::peer_closed) << c.name;
    EXPECT_EQ(r.status, TAVRIN_V2_STATUS_CLOSED) << c.name;
    EXPECT_FALSE(reader.started()) << c.name;
    EXPECT_EQ(b.reserved(), 0u) << c.name;
  }
}

TEST_F(TcpFrameTest, ReaderFailsOnAConnectionReset) {
  TAVRIN_SKIP_ON_WINDOWS("wine reports a reset connection to recv as an orderly end of stream");
  PublicTcpFrameBudget& b = budget();
  SocketPair s;
  ASSERT_NO_FATAL_FAILURE(tcp_pair(&s));
  ASSERT_NO_FATAL_FAILURE(peer_send(s.peer.get(), le64(5) + "he"));
  PublicTcpFrameReader reader;
  ASSERT_EQ(reader.advance(s.local.get(), nullptr, kPublicTcpReadAllowance).outcome, Outcome::storage_needed);
  ASSERT_EQ(reader.prepare_storage(&b, nullptr), TAVRIN_V2_STATUS_OK);
  ASSERT_EQ(reader.advance(s.local.get(), nullptr, kPublicTcpReadAllowance).outcome, Outcome::would_block);
  // Linger on with a zero timeout makes the close below abort with a reset.
  const linger abort_close = {1, 0};
  // The cast uses the platform's socket handle type, as in PollFd.
  ASSERT_EQ(setsockopt(static_cast<decltype(port::PollFd::fd)>(s.peer.get()), SOL_SOCKET, SO_LINGER,
                       reinterpret_cast<const char*>(&abort_close), sizeof(abort_close)),
            0);
  s.peer.close();  // sends a reset
  // Waits until the reset has reached the local side, so the next advance sees it.
  ASSERT_TRUE(wait_socket(s.local.get(), POLLIN, kTestDeadlineMs));
  const PublicTcpFrameReadResult r = reader.advance(s.local.get(), nullptr, kPublicTcpReadAllowance);
  // A reset is a failure with IO, unlike the orderly close above, and the reservation still comes
  // back.
  EXPECT_EQ(r.outcome, Outcome::failed);
  EXPECT_EQ(r.status, TAVRIN_V2_STATUS_IO);
  EXPECT_FALSE(reader.started());
  EXPECT_EQ(b.reserved(), 0u);
}

TEST_F(TcpFrameTest, ReaderStorageRefusedByAFullBudget) {
  // A limit of 4 is one byte short of the 5-byte payload.
  PublicTcpFrameBudget& b = budget(4);
  SocketPair s;
  ASSERT_NO_FATAL_FAILURE(unix_pair(&s));
  ASSERT_NO_FATAL_FAILURE(peer_send(s.peer.get(), le64(5) + "hello"));
  PublicTcpFrameReader reader;
  ASSERT_EQ(reader.advance(s.local.get(), nullptr, kPublicTcpReadAllowance).outcome, Outcome::storage_needed);
  bool exhausted = false;
  EXPECT_EQ(reader.prepare_storage(&b, &exhausted), TAVRIN_V2_STATUS_WOULD_BLOCK);
  EXPECT_TRUE(exhausted);
  EXPECT_EQ(b.rejected(), 1u);
  // The refusal counts once and leaves nothing held.
  EXPECT_EQ(b.reserved(), 0u);
}

// --- whole frames under a deadline ---------------------------------------------------

TEST_F(TcpFrameTest, WriteFramePutsALittleEndianLengthBeforeThePayload) {
  SocketPair s;
  ASSERT_NO_FATAL_FAILURE(unix_pair(&s));
  ASSERT_EQ(public_tcp_write_frame(s.local.get(), bytes_of("abc"), after_ms(kTestDeadlineMs)), TAVRIN_V2_STATUS_OK);
  // An empty payload puts only its 8-byte zero length on the wire.
  ASSERT_EQ(public_tcp_write_frame(s.local.get(), {}, after_ms(kTestDeadlineMs)), TAVRIN_V2_STATUS_OK);
  // 19 bytes: 8 + 3 for the first frame and 8 for the empty one.
  EXPECT_EQ(peer_recv(s.peer.get(), 19), le64(3) + "abc" + le64(0));
  // Nothing beyond the two frames was written.
  EXPECT_FALSE(readable_now(s.peer.get()));
}

TEST_F(TcpFrameTest, FramesRoundTripOverLoopbackTcp) {
  PublicTcpFrameBudget& b = budget();
  // Sizes 0, 1 and 1 MiB. The largest exceeds the socket buffers, so the reader runs on its own
  // thread while the main thread writes.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{1} << 20}) {
    SocketPair s;
    ASSERT_NO_FATAL_FAILURE(tcp_pair(&s));
    const std::vector<uint8_t> payload = pattern(size);
    PublicTcpBudgetedFrame got;
    tavrin_v2_status_t read_rc = TAVRIN_V2_STATUS_BAD_STATE;
    bool exhausted = true;
    std::thread reader([&] {
      read_rc = public_tcp_read_frame(s.peer.get(), &b, &got, after_ms(kTestDeadlineMs), &exhausted);
    });
    const tavrin_v2_status_t write_rc = public_tcp_write_frame(s.local.get(), payload, after_ms(kTestDeadlineMs));
    reader.join();
    EXPECT_EQ(write_rc, TAVRIN_V2_STATUS_OK) << size;
    ASSERT_EQ(read_rc, TAVRIN_V2_STATUS_OK) << size;
    EXPECT_FALSE(exhausted);
    EXPECT_TRUE(std::ranges::equal(got.bytes(), payload)) << size;
    EXPECT_EQ(got.reservation(), size);
    // `got` is declared inside the loop and destroyed at the end of each round, so only the
    // current frame's bytes are held here.
    EXPECT_EQ(b.reserved(), size);
  }
}

TEST_F(TcpFrameTest, ReadKeepsWaitingPastOneSecondUntilTheDeadline) {
  PublicTcpFrameBudget& b = budget();
  SocketPair s;
  ASSERT_NO_FATAL_FAILURE(tcp_pair(&s));
  std::thread peer([&] {
    // The input of this test: a peer that stays silent for longer than one
    // wait slice before it answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    peer_send(s.peer.get(), le64(4) + "late");
  });
  PublicTcpBudgetedFrame frame;
  // A null exhausted pointer is accepted.
  const tavrin_v2_status_t rc = public_tcp_read_frame(s.local.get(), &b, &frame, after_ms(10000), nullptr);
  peer.join();
  ASSERT_EQ(rc, TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(string_of(frame.bytes()), "late");
}

TEST_F(TcpFrameTest, ReadOfASilentPeerEndsAtTheDeadline) {
  PublicTcpFrameBudget& b = budget();
  SocketPair s;
  ASSERT_NO_FATAL_FAILURE(tcp_pair(&s));
  PublicTcpBudgetedFrame frame;
  bool exhausted = true;
  // A silent peer ends in WOULD_BLOCK at the deadline, not as a budget refusal, so the flag is
  // cleared and the frame stays empty.
  EXPECT_EQ(public_tcp_read_frame(s.local.get(), &b, &frame, after_ms(200), &exhausted), TAVRIN_V2_STATUS_WOULD_BLOCK);
  EXPECT_FALSE(exhausted);
  EXPECT_TRUE(frame.bytes().empty());
  // A deadline already gone fails without waiting.
  EXPECT_EQ(public_tcp_read_frame(s.local.get(), &b, &frame, steady_now_ns() - 1, nullptr),
            TAVRIN_V2_STATUS_WOULD_BLOCK);
}

TEST_F(TcpFrameTest, SpinPollReportsWhatIsReadyAndEndsWithinItsBounds) {
  enum class Peer { silent, sends, closes };
  struct Case {
    const char* name;
    Peer first;
    Peer second;
    bool deadline_gone;
    int result;
  } cases[] = {
      {"nothing ready, deadline far off", Peer::silent, Peer::silent, false, 0},
      {"nothing ready, deadline gone", Peer::silent, Peer::silent, true, 0},
      {"bytes waiting on the second socket", Peer::silent, Peer::sends, false, 1},
      {"a peer gone", Peer::closes, Peer::silent, false, 1},
      {"both ready", Peer::sends, Peer::closes, true, 2},
  };
  // `result` is the number of ready sockets the spin poll reports.
  for (const Case& c : cases) {
    SocketPair pairs[2];
    port::PollFd fds[2] = {};
    const Peer peers[2] = {c.first, c.second};
    for (int i = 0; i < 2; ++i) {
      ASSERT_NO_FATAL_FAILURE(unix_pair(&pairs[i]));
      if (peers[i] == Peer::sends) {
        ASSERT_NO_FATAL_FAILURE(peer_send(pairs[i].peer.get(), "x"));
      }
      // A closed peer makes the local socket readable, since end of stream counts as ready.
      if (peers[i] == Peer::closes) pairs[i].peer.close();
      fds[i].fd = pairs[i].local.get();
      fds[i].events = POLLIN;
    }
    // Readiness that exists is found on the first look, before any deadline
    // is consulted; a silent set returns after the spin, long before this
    // deadline.
    const SteadyNs deadline = c.deadline_gone ? steady_now_ns() - 1 : after_ms(10000);
    // After the call, waiting() holds only when nothing was found and the caller must block next;
    // spinning() is false in every case.
    tavrin::v2::SpinRule rule;
    EXPECT_EQ(public_tcp_spin_poll(&rule, fds, 2, deadline), c.result) << c.name;
    // Found: the wait is over; else the caller blocks next.
    EXPECT_EQ(rule.waiting(), c.result == 0) << c.name;
    EXPECT_FALSE(rule.spinning()) << c.name;
    // Only a far deadline is checked: a silent set must return long before it.
    if (!c.deadline_gone) {
      EXPECT_LT(steady_now_ns(), deadline) << c.name;
    }
    // revents is nonzero on exactly the sockets whose peer sent or closed.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(fds[i].revents != 0, peers[i] != Peer::silent) << c.name << " socket " << i;
  }
}

TEST_F(TcpFrameTest, ReadFrameFailures) {
  struct Case {
    const char* name;
    std::string sent;
    bool close_peer;
    uint64_t limit;
    tavrin_v2_status_t status;
    bool exhausted;
  } cases[] = {
      {"peer closes after half a header", le64(4).substr(0, 4), true, kPublicTcpBudgetLimit,
       TAVRIN_V2_STATUS_CLOSED, false},
      {"peer closes inside the payload", le64(4) + "ab", true, kPublicTcpBudgetLimit, TAVRIN_V2_STATUS_CLOSED, false},
      {"length beyond 64 MiB", le64(kPublicTcpMaxFrame + 1), false, kPublicTcpBudgetLimit, TAVRIN_V2_STATUS_IO, false},
      {"budget refuses the payload", le64(16) + std::string(16, 'p'), false, 8, TAVRIN_V2_STATUS_WOULD_BLOCK, true},
  };
  for (const Case& c : cases) {
    PublicTcpFrameBudget& b = budget(c.limit);
    SocketPair s;
    ASSERT_NO_FATAL_FAILURE(unix_pair(&s));
    ASSERT_NO_FATAL_FAILURE(peer_send(s.peer.get(), c.sent));
    if (c.close_peer) s.peer.close();
    PublicTcpBudgetedFrame frame;
    // Starts as the opposite of the expected value, so each case proves the call writes the flag.
    bool exhausted = !c.exhausted;
    EXPECT_EQ(public_tcp_read_frame(s.local.get(), &b, &frame, after_ms(kTestDeadlineMs), &exhausted), c.status)
        << c.name;
    EXPECT_EQ(exhausted, c.exhausted) << c.name;
    // Any failure leaves the frame empty with no reservation and the budget at zero.
    EXPECT_TRUE(frame.bytes().empty()) << c.name;
    EXPECT_EQ(frame.reservation(), 0u) << c.name;
    EXPECT_EQ(b.reserved(), 0u) << c.name;
  }
}

TEST_F(TcpFrameTest, ReadFrameReplacesWhatTheTargetHeld) {
  PublicTcpFrameBudget& b = budget();
  SocketPair s;
  ASSERT_NO_FATAL_FAILURE(unix_pair(&s));
  PublicTcpBudgetedFrame frame;
  // The target already holds 100 bytes. After the read it holds only the 2-byte frame, so its
  // earlier reservation was given back.
  ASSERT_EQ(reserve_public_tcp_frame_storage(&b, 100, &frame, nullptr), TAVRIN_V2_STATUS_OK);
  frame.bytes().assign(100, 1);
  ASSERT_NO_FATAL_FAILURE(peer_send(s.peer.get(), le64(2) + "xy"));
  ASSERT_EQ(public_tcp_read_frame(s.local.get(), &b, &frame, after_ms(kTestDeadlineMs), nullptr), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(string_of(frame.bytes()), "xy");
  EXPECT_EQ(b.reserved(), 2u);

  // A null budget or a null target frame is refused with INVALID_ARG.
  EXPECT_EQ(public_tcp_read_frame(s.local.get(), nullptr, &frame, after_ms(kTestDeadlineMs), nullptr),
            TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(public_tcp_read_frame(s.local.get(), &b, nullptr, after_ms(kTestDeadlineMs), nullptr),
            TAVRIN_V2_STATUS_INVALID_ARG);
}

TEST_F(TcpFrameTest, WriteFrameFailures) {
  {  // a peer that has gone: an error status, and no SIGPIPE ends the test
    SocketPair s;
    ASSERT_NO_FATAL_FAILURE(unix_pair(&s));
    ASSERT_NO_FATAL_FAILURE(drop_peer(&s));
    // A write to a dropped peer fails with IO and must not stop the test process with SIGPIPE.
    EXPECT_EQ(public_tcp_write_frame(s.local.get(), bytes_of("abc"), after_ms(kTestDeadlineMs)), TAVRIN_V2_STATUS_IO);
  }
  {  // a peer that never reads: the write ends at the deadline
    SocketPair s;
    ASSERT_NO_FATAL_FAILURE(unix_pair(&s));
    // 8 MiB is more than both socket buffers can take, so with a peer that never reads the write
    // can only end at the 200 ms deadline.
    const std::vector<uint8_t> payload(8u << 20, 0x42);
    EXPECT_EQ(public_tcp_write_frame(s.local.get(), payload, after_ms(200)), TAVRIN_V2_STATUS_WOULD_BLOCK);
  }
}

}  // namespace
