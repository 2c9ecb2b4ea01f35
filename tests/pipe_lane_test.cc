// Pipe lanes: exported pipes, whole-frame writes, non-blocking reads and the
// monitor signal.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#if !defined(_WIN32)
#include <fcntl.h>
#endif

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "pipe_helpers.h"
#include "tavrin_runtime_v2.h"
#include "test_util.h"
#include "v2/src/host/pipe_lane.h"

namespace {

using tavrin_test::frame_bytes;
using tavrin_test::pattern;
using tavrin_test::pending_bytes;
using tavrin_test::Pipe;
using tavrin_test::read_some;
using tavrin_test::wait_readable;
using tavrin_test::write_all;

// Short names for the library's status codes, so each expectation below reads as the outcome it
// checks.
constexpr int kOk = TAVRIN_V2_STATUS_OK;
constexpr int kInvalid = TAVRIN_V2_STATUS_INVALID_ARG;
constexpr int kIo = TAVRIN_V2_STATUS_IO;
constexpr int kWouldBlock = TAVRIN_V2_STATUS_WOULD_BLOCK;
constexpr int kClosed = TAVRIN_V2_STATUS_CLOSED;

// A broken pipe's peeked read on Windows reads nothing, so it cannot tell
// end of file there.
#if defined(_WIN32)
constexpr int kEndOfFileFlagWhenClosed = 0;
#else
// The read test compares the end_of_file flag against this after the writer has closed and the
// pipe is drained.
constexpr int kEndOfFileFlagWhenClosed = 1;
#endif

// Kept from child processes, and non-blocking where the platform has it
// (Windows pipes have no such mode).
void expect_nonblocking_cloexec(int fd) {
#if defined(_WIN32)
  // Only inheritance can be checked here: the handle must not carry HANDLE_FLAG_INHERIT.
  const HANDLE h = tavrin::v2::port::OsHandle(fd);
  ASSERT_NE(h, nullptr) << fd;
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(h, &flags)) << fd;
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << fd;
#else
  // Both flag reads are asserted non-negative first, because a failed fcntl returns -1, whose set
  // bits would pass the FD_CLOEXEC and O_NONBLOCK tests below.
  const int fd_flags = fcntl(fd, F_GETFD);
  const int fl_flags = fcntl(fd, F_GETFL);
  ASSERT_GE(fd_flags, 0) << fd;
  ASSERT_GE(fl_flags, 0) << fd;
  EXPECT_TRUE(fd_flags & FD_CLOEXEC) << fd;
  EXPECT_TRUE(fl_flags & O_NONBLOCK) << fd;
#endif
}

// The way data flows through an end shows which end it is.
void expect_flows(int write_end, int read_end) {
  // If the ends were swapped, this write or the read below fails. buf is zeroed and longer than
  // four, so EXPECT_STREQ finds a terminator right after "ping".
  ASSERT_TRUE(write_all(write_end, "ping", 4));
  char buf[8] = {};
  ASSERT_TRUE(wait_readable(read_end));
  EXPECT_EQ(read_some(read_end, buf, sizeof(buf)), 4);
  EXPECT_STREQ(buf, "ping");
}

// ---------------------------------------------------------------------------
// Exported pipes

TEST(PipeLaneExport, EndsAreNonBlockingCloseOnExecAndFaceTheAskedWay) {
  // The flag is taken as a truth value: 1 and 7 both give the library the read end, and 0 gives it
  // the write end.
  for (int library_reads : {1, 0, 7}) {
    SCOPED_TRACE(library_reads);
    // Outputs start at 99 so that a call leaving them unset fails the flag checks rather than
    // testing some other descriptor.
    int library_end = 99;
    int host_end = 99;
    ASSERT_EQ(tavrin_v2_platform_lane_create_export_pipe(&library_end, &host_end, library_reads), kOk);
    expect_nonblocking_cloexec(library_end);
    expect_nonblocking_cloexec(host_end);
    // Reader and writer are picked from the same flag, so expect_flows checks that the pipe faces
    // the asked way.
    const int read_end = library_reads ? library_end : host_end;
    const int write_end = library_reads ? host_end : library_end;
#if !defined(_WIN32)
    // O_ACCMODE keeps only the access bits: each end must be one-way, not O_RDWR.
    EXPECT_EQ(fcntl(read_end, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(fcntl(write_end, F_GETFL) & O_ACCMODE, O_WRONLY);
#endif
    expect_flows(write_end, read_end);
    // close_fd takes the slot's address so it can set it to -1, as the close test checks.
    tavrin_v2_platform_lane_close_fd(&library_end);
    tavrin_v2_platform_lane_close_fd(&host_end);
  }
}

TEST(PipeLaneExport, NullOutputsAreRefused) {
  int fd = 99;
  // Each missing output is refused with INVALID_ARG, and the other output keeps its 99, so a
  // refused call writes nothing back.
  EXPECT_EQ(tavrin_v2_platform_lane_create_export_pipe(nullptr, &fd, 1), kInvalid);
  EXPECT_EQ(tavrin_v2_platform_lane_create_export_pipe(&fd, nullptr, 0), kInvalid);
  EXPECT_EQ(fd, 99);
}

TEST(PipeLaneExport, CloseFdClosesOnceAndMarksTheSlot) {
  Pipe pipe;
  int fd = pipe.read_end;
  pipe.read_end = -1;  // now owned here
  tavrin_v2_platform_lane_close_fd(&fd);
  EXPECT_EQ(fd, -1);
  // Once the slot holds -1, closing again and closing through a null pointer both do nothing.
  tavrin_v2_platform_lane_close_fd(&fd);  // already closed: nothing happens
  tavrin_v2_platform_lane_close_fd(nullptr);
  EXPECT_EQ(fd, -1);
  // The other end stays open, so the closes touched only the descriptor they were given.
  EXPECT_TRUE(tavrin_test::is_open_fd(pipe.write_end));
}

// ---------------------------------------------------------------------------
// Non-blocking read

TEST(PipeLaneRead, EmptyDataAndEndOfFile) {
  Pipe pipe;
  char buf[16];
  size_t got = 99;
  int eof = 99;
  // An empty pipe whose writer is still open gives WOULD_BLOCK, and both outputs are cleared from
  // 99 to 0.
  EXPECT_EQ(tavrin_v2_platform_lane_read_nonblocking(pipe.read_end, buf, sizeof(buf), &got, &eof), kWouldBlock);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(eof, 0);

  ASSERT_TRUE(write_all(pipe.write_end, "abc", 3));
  // Only 3 of the 16 bytes are waiting; the read returns what is there instead of waiting to fill
  // buf.
  EXPECT_EQ(tavrin_v2_platform_lane_read_nonblocking(pipe.read_end, buf, sizeof(buf), &got, &eof), kOk);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(eof, 0);
  EXPECT_EQ(std::string(buf, 3), "abc");

  pipe.close_write();
  got = 99;
  // With the writer closed and nothing left, the result is CLOSED and got is reset to 0.
  EXPECT_EQ(tavrin_v2_platform_lane_read_nonblocking(pipe.read_end, buf, sizeof(buf), &got, &eof), kClosed);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(eof, kEndOfFileFlagWhenClosed);
}

TEST(PipeLaneRead, RefusesBadArgumentsAndReportsOtherErrors) {
  Pipe pipe;
  char buf[4];
  struct Case {
    const char* what;
    int fd;
    void* buffer;
    bool with_got;
    bool with_eof;
    int status;
  };
  // Each case breaks one thing. The write end passes the argument checks, but the OS read on it
  // fails, so that case is IO, not INVALID_ARG.
  const Case cases[] = {
      {"NULL buffer", pipe.read_end, nullptr, true, true, kInvalid},
      {"NULL got", pipe.read_end, buf, false, true, kInvalid},
      {"NULL end_of_file", pipe.read_end, buf, true, false, kInvalid},
      {"negative fd", -1, buf, true, true, kInvalid},
      {"the write end", pipe.write_end, buf, true, true, kIo},
  };
  for (const Case& c : cases) {
    size_t got = 99;
    int eof = 99;
    EXPECT_EQ(tavrin_v2_platform_lane_read_nonblocking(c.fd, c.buffer, sizeof(buf), c.with_got ? &got : nullptr,
                                                       c.with_eof ? &eof : nullptr),
              c.status)
        << c.what;
    // Wherever both outputs and a buffer are given, they are zeroed even on failure, including the
    // negative-fd and write-end cases.
    if (c.buffer != nullptr && c.with_got && c.with_eof) {
      EXPECT_EQ(got, 0u) << c.what;
      EXPECT_EQ(eof, 0) << c.what;
    }
  }
}

// ---------------------------------------------------------------------------
// Frame writes

TEST(PipeLaneWriteFrame, WholeFrameAcrossAFullPipeAndASlowReader) {
  Pipe pipe;
  // On Linux the pipe holds one page, so the 262,152-byte frame (8 + 262,144) needs many partial
  // writes. Elsewhere this does nothing.
  tavrin_test::shrink_pipe(pipe.write_end);
  const std::string payload = pattern(256 * 1024, 9);
  const size_t expected = 8 + payload.size();
  std::string received;
  std::thread reader([&] {
    // Drains a little at a time, so the writer keeps finding the pipe full.
    char chunk[1000];
    while (received.size() < expected) {
      if (!wait_readable(pipe.read_end)) break;
      // Each read is capped at the bytes still due, so the reader never takes more than the frame.
      const long n = read_some(pipe.read_end, chunk, std::min(sizeof(chunk), expected - received.size()));
      if (n > 0) received.append(chunk, static_cast<size_t>(n));
      if (n == 0) break;
    }
    // Giving up early must not leave the writer waiting for room forever.
    if (received.size() < expected) pipe.close_read();
  });
  // The header equals the payload length, so the bytes must match frame_bytes(payload).
  const uint64_t header = payload.size();
  // write_frame_all returns only once the whole frame is in the pipe, so the reader is joined
  // after it.
  EXPECT_EQ(tavrin_v2_platform_lane_write_frame_all(pipe.write_end, &header, payload.data(), payload.size()), kOk);
  reader.join();
  EXPECT_TRUE(received == frame_bytes(payload)) << "received " << received.size() << " bytes";
}

TEST(PipeLaneWriteFrame, WritersRefuseBadArguments) {
  Pipe pipe;
  const uint64_t header = 3;
  // The interruptible writer takes this atomic as its cancel flag. Passing none is refused below.
  const std::atomic<int> cancel{0};
  EXPECT_EQ(tavrin_v2_platform_lane_write_frame(pipe.write_end, nullptr, "abc", 3, nullptr), kInvalid);
  EXPECT_EQ(tavrin_v2_platform_lane_write_frame_all(pipe.write_end, nullptr, "abc", 3), kInvalid);
  EXPECT_EQ(tavrin_v2_platform_lane_write_frame_interruptible(pipe.write_end, nullptr, "abc", 3, &cancel), kInvalid);
  EXPECT_EQ(tavrin_v2_platform_lane_write_frame_try_once(pipe.write_end, nullptr, "abc", 3), kInvalid);
  EXPECT_EQ(tavrin_v2_platform_lane_write_frame_interruptible(pipe.write_end, &header, "abc", 3, nullptr), kInvalid);
  // Nothing reached the pipe, so none of the refused calls wrote part of a frame.
  EXPECT_EQ(pending_bytes(pipe.read_end), 0);
}

TEST(PipeLaneWriteFrame, HeaderComesFromTheCallerNotTheLength) {
  // The lanes hand the header in; the writer sends it as given.
  Pipe pipe;
  // The header has eight distinct bytes and is unrelated to the payload length of 2. The first 8
  // bytes read must equal it byte for byte.
  const uint64_t header = 0x0102030405060708u;
  ASSERT_EQ(tavrin_v2_platform_lane_write_frame_try_once(pipe.write_end, &header, "xy", 2), kOk);
  char got[10];
  // Header and payload arrive together as 10 bytes.
  ASSERT_EQ(read_some(pipe.read_end, got, sizeof(got)), 10);
  EXPECT_EQ(memcmp(got, &header, 8), 0);
  EXPECT_EQ(memcmp(got + 8, "xy", 2), 0);
}

// ---------------------------------------------------------------------------
// Monitor signal

#if defined(__linux__)
TEST(PipeLaneMonitor, EventCounterAddsRingsAndDrainsToEmpty) {
  int library_end = -1;
  int host_end = -1;
  int mode = -1;
  // On Linux the signal is a counter: each ring adds to it, and a consume reads the total and
  // leaves it at zero.
  ASSERT_EQ(tavrin_v2_platform_lane_create_monitor_signal(&library_end, &host_end, &mode), kOk);
  EXPECT_EQ(mode, TAVRIN_V2_MONITOR_MODE_COUNTER);
  ASSERT_GE(library_end, 0);
  ASSERT_GE(host_end, 0);
  EXPECT_NE(library_end, host_end);
  expect_nonblocking_cloexec(library_end);
  expect_nonblocking_cloexec(host_end);

  int rung = 0;
  // rung is 1 after a ring that added. The second ring shows that a null rung pointer is allowed.
  EXPECT_EQ(tavrin_v2_platform_lane_ring_monitor(library_end, mode, &rung), kOk);
  EXPECT_EQ(rung, 1);
  EXPECT_EQ(tavrin_v2_platform_lane_ring_monitor(library_end, mode, nullptr), kOk);
  EXPECT_TRUE(tavrin_test::is_readable_now(host_end));

  uint64_t count = 0;
  // Two rings come back as one count of 2. The next consume finds zero, gives WOULD_BLOCK and
  // clears count from 99.
  EXPECT_EQ(tavrin_v2_platform_lane_monitor_consume(host_end, mode, &count), kOk);
  EXPECT_EQ(count, 2u);
  count = 99;
  EXPECT_EQ(tavrin_v2_platform_lane_monitor_consume(host_end, mode, &count), kWouldBlock);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(tavrin_test::is_readable_now(host_end));

  tavrin_v2_platform_lane_close_fd(&library_end);
  tavrin_v2_platform_lane_close_fd(&host_end);
}

TEST(PipeLaneMonitor, SaturatedEventCounterWouldBlock) {
  int library_end = -1;
  int host_end = -1;
  int mode = -1;
  ASSERT_EQ(tavrin_v2_platform_lane_create_monitor_signal(&library_end, &host_end, &mode), kOk);
  ASSERT_EQ(mode, TAVRIN_V2_MONITOR_MODE_COUNTER);
  const uint64_t almost_full = UINT64_MAX - 1;  // the largest value a counter holds
  // Writing this value straight into the library end leaves no room for another ring, which is
  // refused with WOULD_BLOCK and rung 0 instead of waiting.
  ASSERT_TRUE(write_all(library_end, &almost_full, sizeof(almost_full)));
  int rung = 7;
  EXPECT_EQ(tavrin_v2_platform_lane_ring_monitor(library_end, mode, &rung), kWouldBlock);
  EXPECT_EQ(rung, 0);
  tavrin_v2_platform_lane_close_fd(&library_end);
  tavrin_v2_platform_lane_close_fd(&host_end);
}
#endif

TEST(PipeLaneMonitor, PipeSignalCountsOneBytePerRing) {
  Pipe pipe;
  // In pipe mode each ring writes one byte, and a consume counts the bytes it drains.
  const int mode = TAVRIN_V2_MONITOR_MODE_PIPE;
  for (int i = 0; i < 3; ++i) {
    int rung = 0;
    ASSERT_EQ(tavrin_v2_platform_lane_ring_monitor(pipe.write_end, mode, &rung), kOk);
    EXPECT_EQ(rung, 1);
  }
  EXPECT_EQ(pending_bytes(pipe.read_end), 3);
  uint64_t count = 0;
  EXPECT_EQ(tavrin_v2_platform_lane_monitor_consume(pipe.read_end, mode, &count), kOk);
  EXPECT_EQ(count, 3u);
  count = 99;
  EXPECT_EQ(tavrin_v2_platform_lane_monitor_consume(pipe.read_end, mode, &count), kWouldBlock);
  EXPECT_EQ(count, 0u);

  // More rings than one drain read takes are still all counted.
  for (int i = 0; i < 700; ++i) ASSERT_EQ(tavrin_v2_platform_lane_ring_monitor(pipe.write_end, mode, nullptr), kOk);
  // A count of 700 shows that the consume keeps reading until the pipe is empty, not just once.
  EXPECT_EQ(tavrin_v2_platform_lane_monitor_consume(pipe.read_end, mode, &count), kOk);
  EXPECT_EQ(count, 700u);
  EXPECT_EQ(tavrin_v2_platform_lane_monitor_consume(pipe.read_end, mode, nullptr), kWouldBlock);

  // Rings still waiting when the library end closes are counted; then the
  // signal reports its end.
  ASSERT_EQ(tavrin_v2_platform_lane_ring_monitor(pipe.write_end, mode, nullptr), kOk);
  // Waiting data wins over end of file: the first consume gives OK with 1, and only the next one
  // gives CLOSED with 0.
  pipe.close_write();
  EXPECT_EQ(tavrin_v2_platform_lane_monitor_consume(pipe.read_end, mode, &count), kOk);
  EXPECT_EQ(count, 1u);
  count = 99;
  EXPECT_EQ(tavrin_v2_platform_lane_monitor_consume(pipe.read_end, mode, &count), kClosed);
  EXPECT_EQ(count, 0u);
}

TEST(PipeLaneMonitor, RingIntoAFullPipeWouldBlock) {
  TAVRIN_SKIP_ON_WINDOWS("a write into a full pipe waits; the ring writes only while no signal is unread");
#if !defined(_WIN32)
  Pipe pipe;
  // fill_pipe stops when the non-blocking write is refused, so the ring finds no room.
  ASSERT_GT(tavrin_test::fill_pipe(pipe.write_end), 0u);
  int rung = 7;
  EXPECT_EQ(tavrin_v2_platform_lane_ring_monitor(pipe.write_end, TAVRIN_V2_MONITOR_MODE_PIPE, &rung), kWouldBlock);
  EXPECT_EQ(rung, 0);
#endif
}

TEST(PipeLaneMonitor, RingIntoAGonePipeIsClosedWithoutSigpipe) {
  // Once with SIGPIPE open to the default action (which would end the
  // process) and once with the host blocking it (where it must not be left
  // pending).
  // (Windows has no signals: there the ring's result is what is left.)
  for (bool host_blocks : {false, true}) {
    SCOPED_TRACE(host_blocks);
#if !defined(_WIN32)
    // Unblocked, a raised SIGPIPE would end the test process. Blocked, it would stay pending.
    tavrin_test::set_sigpipe_blocked(host_blocks);
#endif
    Pipe pipe;
    pipe.close_read();
    int rung = 7;
    EXPECT_EQ(tavrin_v2_platform_lane_ring_monitor(pipe.write_end, TAVRIN_V2_MONITOR_MODE_PIPE, &rung), kClosed);
    EXPECT_EQ(rung, 0);
#if !defined(_WIN32)
    // No SIGPIPE is left pending, and the thread's mask is as the test set it, so the ring
    // restores whatever it changed.
    EXPECT_FALSE(tavrin_test::sigpipe_pending());
    EXPECT_EQ(tavrin_test::sigpipe_blocked(), host_blocks);
    // This tidies up if a signal did slip through, then unblocks SIGPIPE for the next pass and
    // later tests.
    if (host_blocks) tavrin_test::take_pending_sigpipe();
    tavrin_test::set_sigpipe_blocked(false);
#endif
  }
}

TEST(PipeLaneMonitor, BadDescriptors) {
  Pipe pipe;
  int rung = 7;
  uint64_t count = 99;
  // A negative descriptor is refused as INVALID_ARG on both calls.
  EXPECT_EQ(tavrin_v2_platform_lane_ring_monitor(-1, TAVRIN_V2_MONITOR_MODE_PIPE, &rung), kInvalid);
  EXPECT_EQ(tavrin_v2_platform_lane_monitor_consume(-1, TAVRIN_V2_MONITOR_MODE_PIPE, &count), kInvalid);
  // A drain that fails still reports what it counted.
  EXPECT_EQ(tavrin_v2_platform_lane_monitor_consume(pipe.write_end, TAVRIN_V2_MONITOR_MODE_PIPE, &count), kIo);
  EXPECT_EQ(count, 0u);
  // Ringing the read end makes the write fail: IO, with rung cleared from 7 to 0.
  EXPECT_EQ(tavrin_v2_platform_lane_ring_monitor(pipe.read_end, TAVRIN_V2_MONITOR_MODE_PIPE, &rung), kIo);
  EXPECT_EQ(rung, 0);
}

}  // namespace
