// The host-handles export, the monitor signal with its coalescing, and the
// process-wide registry that tavrin_v2_monitor_consume re-arms.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#if defined(__linux__)
#include <sys/eventfd.h>
#endif
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <atomic>
#include <latch>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "pipe_helpers.h"
#include "test_util.h"
#include "tavrin_runtime_v2.h"
#include "v2/src/host/alloc.h"
#include "v2/src/host/host_transport.h"
#include "v2/src/host/pipe_lane.h"

namespace {

using tavrin_test::close_fd;
using tavrin_test::is_open_fd;
using tavrin_test::is_readable_now;
using tavrin_test::read_some;
using tavrin_test::wait_readable;
using tavrin_test::write_some;

// Linux carries the monitor signal in an event counter when it can; the
// other builds always use a pipe.
#if defined(__linux__)
constexpr int kExportedMonitorMode = TAVRIN_V2_MONITOR_MODE_COUNTER;
#else
constexpr int kExportedMonitorMode = TAVRIN_V2_MONITOR_MODE_PIPE;
#endif

constexpr unsigned char kPattern = 0xA5;

// A host-handles record whose every byte holds kPattern, followed by spare
// bytes, so the test sees exactly which bytes the export wrote.
struct PaddedHandles {
  tavrin_v2_host_handles_t h;
  unsigned char tail[24];

  PaddedHandles(size_t declared, uint32_t flags) {
    memset(static_cast<void*>(this), kPattern, sizeof(*this));
    h.struct_size = declared;
    h.flags = flags;
  }
  // Byte `i` of the record and its tail.
  unsigned char byte(size_t i) const {
    unsigned char bytes[sizeof(*this)];
    memcpy(bytes, static_cast<const void*>(this), sizeof(bytes));
    return bytes[i];
  }
  bool untouched(size_t from, size_t to) const {
    for (size_t i = from; i < to; ++i) {
      if (byte(i) != kPattern) return false;
    }
    return true;
  }
};

// Non-blocking and close-on-exec; Windows pipes cannot be made
// non-blocking, so there the end only has to stay out of child processes.
bool nonblocking_and_cloexec(int fd) {
#if defined(_WIN32)
  DWORD flags = 0;
  const HANDLE h = tavrin::v2::port::OsHandle(fd);
  return h != nullptr && GetHandleInformation(h, &flags) && (flags & HANDLE_FLAG_INHERIT) == 0;
#else
  int fl = fcntl(fd, F_GETFL);
  int fd_flags = fcntl(fd, F_GETFD);
  return fl >= 0 && fd_flags >= 0 && (fl & O_NONBLOCK) != 0 && (fd_flags & FD_CLOEXEC) != 0;
#endif
}

bool same_record(const tavrin_v2_transport_t& a, const tavrin_v2_transport_t& b) {
  return a.request_read_fd == b.request_read_fd && a.control_read_fd == b.control_read_fd &&
         a.delivered_request_write_fd == b.delivered_request_write_fd &&
         a.response_write_fd == b.response_write_fd && a.deadletter_write_fd == b.deadletter_write_fd &&
         a.monitor_write_fd == b.monitor_write_fd && a.monitor_mode == b.monitor_mode &&
         a.monitor_node == b.monitor_node &&
         a.separate_delivered_request_lane == b.separate_delivered_request_lane &&
         a.host_handles_exported == b.host_handles_exported;
}

std::set<int> open_fds() {
  std::set<int> fds;
  for (int fd = 0; fd < 4096; ++fd) {
    if (is_open_fd(fd)) fds.insert(fd);
  }
  return fds;
}

// Reads whatever is on `fd` now and returns it, never waiting.
std::string drain(int fd) {
  std::string out;
  char buf[512];
  while (is_readable_now(fd)) {
    const long n = read_some(fd, buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A transport record with the host's ends it handed out; both are released
// at the end of the test.
class HostHandles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(tavrin_v2_transport_init(&t_), &t_); }
  void TearDown() override {
    tavrin_v2_transport_cleanup(&t_);
    for (int fd : host_fds_) close_fd(fd);
  }

  // Keeps every descriptor the export wrote for closing later.
  void keep_host_fds(const tavrin_v2_host_handles_t& h, bool with_monitor, bool with_delivered) {
    for (int fd : {h.request_write_fd, h.response_read_fd, h.deadletter_read_fd, h.control_write_fd}) {
      host_fds_.push_back(fd);
    }
    if (with_monitor && h.monitor_read_fd >= 0) host_fds_.push_back(h.monitor_read_fd);
    if (with_delivered && h.delivered_request_read_fd >= 0) {
      host_fds_.push_back(h.delivered_request_read_fd);
    }
  }

  tavrin_v2_host_handles_t export_full(uint32_t flags) {
    tavrin_v2_host_handles_t h;
    memset(&h, 0, sizeof(h));
    h.struct_size = sizeof(h);
    h.flags = flags;
    EXPECT_EQ(tavrin_v2_transport_export_host_handles(&t_, &h), TAVRIN_V2_STATUS_OK);
    keep_host_fds(h, true, true);
    return h;
  }

  tavrin_v2_transport_t t_;
  std::vector<int> host_fds_;
};

// --- the struct-size rule ---------------------------------------------------

TEST_F(HostHandles, RefusesNullArgumentsAndShortStructs) {
  tavrin_v2_host_handles_t h;
  memset(&h, 0, sizeof(h));
  h.struct_size = sizeof(h);
  EXPECT_EQ(tavrin_v2_transport_export_host_handles(nullptr, &h), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_transport_export_host_handles(&t_, nullptr), TAVRIN_V2_STATUS_INVALID_ARG);

  struct Case {
    size_t declared;
    uint32_t flags;
  };
  const Case cases[] = {
      {1, 0}, {8, 0}, {27, 0},  // below the 28-byte minimum
      {28, 3}, {32, 2}, {35, 3},  // a delivered-request pipe needs 36 bytes
  };
  for (const Case& c : cases) {
    PaddedHandles p(c.declared, c.flags);
    EXPECT_EQ(tavrin_v2_transport_export_host_handles(&t_, &p.h), TAVRIN_V2_STATUS_INVALID_ARG)
        << "declared " << c.declared << " flags " << c.flags;
    EXPECT_TRUE(p.untouched(sizeof(size_t) + 4, sizeof(p))) << "declared " << c.declared;
    EXPECT_EQ(p.h.struct_size, c.declared);
    EXPECT_EQ(tavrin_v2_transport_host_handles_exported(&t_), 0);
    EXPECT_EQ(t_.request_read_fd, -1);
  }
}

TEST_F(HostHandles, SmallestStructGetsTheFourPipesOnly) {
  PaddedHandles p(28, TAVRIN_V2_HOST_HANDLES_FLAG_MONITOR);
  ASSERT_EQ(tavrin_v2_transport_export_host_handles(&t_, &p.h), TAVRIN_V2_STATUS_OK);
  keep_host_fds(p.h, false, false);

  EXPECT_EQ(p.h.struct_size, 40u);
  EXPECT_EQ(p.h.flags, 0u);  // the monitor is not made for a struct that cannot carry it
  for (int fd : {p.h.request_write_fd, p.h.response_read_fd, p.h.deadletter_read_fd, p.h.control_write_fd}) {
    EXPECT_GE(fd, 0);
  }
  EXPECT_TRUE(p.untouched(28, sizeof(p)));
  EXPECT_EQ(t_.monitor_write_fd, -1);
  EXPECT_EQ(t_.monitor_node, nullptr);
  EXPECT_EQ(t_.monitor_mode, TAVRIN_V2_MONITOR_MODE_NONE);
  EXPECT_EQ(tavrin_v2_transport_monitor_enabled(&t_), 0);
  EXPECT_EQ(tavrin_v2_transport_host_handles_exported(&t_), 1);
}

TEST_F(HostHandles, ThirtyTwoBytesCarryTheMonitorButNotTheDeliveredPipe) {
  PaddedHandles p(32, TAVRIN_V2_HOST_HANDLES_FLAG_MONITOR);
  ASSERT_EQ(tavrin_v2_transport_export_host_handles(&t_, &p.h), TAVRIN_V2_STATUS_OK);
  keep_host_fds(p.h, true, false);

  EXPECT_EQ(p.h.struct_size, 40u);
  EXPECT_EQ(p.h.flags, static_cast<uint32_t>(TAVRIN_V2_HOST_HANDLES_FLAG_MONITOR));
  EXPECT_GE(p.h.monitor_read_fd, 0);
  EXPECT_TRUE(p.untouched(32, sizeof(p)));
  EXPECT_EQ(tavrin_v2_transport_monitor_enabled(&t_), 1);
  EXPECT_EQ(tavrin_v2_transport_delivered_request_write_fd(&t_), -1);
  EXPECT_EQ(tavrin_v2_transport_separate_delivered_request_lane_enabled(&t_), 0);
}

// 0 and sizes above the known size are served as the known size; 36 is the
// smallest that carries the delivered-request pipe.
TEST_F(HostHandles, WholeStructSizesWriteAllSixDescriptors) {
  for (size_t declared : {size_t{0}, size_t{36}, size_t{40}, size_t{64}}) {
    SCOPED_TRACE(declared);
    tavrin_v2_transport_t t;
    tavrin_v2_transport_init(&t);
    PaddedHandles p(declared, TAVRIN_V2_HOST_HANDLES_FLAG_MONITOR |
                                  TAVRIN_V2_HOST_HANDLES_FLAG_DELIVERED_REQUEST_PIPE);
    ASSERT_EQ(tavrin_v2_transport_export_host_handles(&t, &p.h), TAVRIN_V2_STATUS_OK);
    keep_host_fds(p.h, true, true);

    EXPECT_EQ(p.h.struct_size, 40u);
    EXPECT_EQ(p.h.flags, 3u);
    std::set<int> distinct;
    for (int fd : {p.h.request_write_fd, p.h.response_read_fd, p.h.deadletter_read_fd, p.h.control_write_fd,
                   p.h.monitor_read_fd, p.h.delivered_request_read_fd}) {
      EXPECT_GE(fd, 0);
      distinct.insert(fd);
    }
    EXPECT_EQ(distinct.size(), 6u);
    EXPECT_TRUE(p.untouched(40, sizeof(p)));  // nothing beyond the known size
    EXPECT_EQ(tavrin_v2_transport_separate_delivered_request_lane_enabled(&t), 1);
    EXPECT_GE(tavrin_v2_transport_delivered_request_write_fd(&t), 0);
    tavrin_v2_transport_cleanup(&t);
  }
}

TEST_F(HostHandles, WithoutFlagsNoMonitorAndNoDeliveredPipe) {
  tavrin_v2_host_handles_t h = export_full(~3u);  // bits other than 0 and 1 ask for nothing
  EXPECT_EQ(h.flags, 0u);
  EXPECT_EQ(h.monitor_read_fd, -1);
  EXPECT_EQ(h.delivered_request_read_fd, -1);
  EXPECT_EQ(t_.monitor_write_fd, -1);
  EXPECT_EQ(t_.delivered_request_write_fd, -1);
}

TEST_F(HostHandles, EveryDescriptorIsNonBlockingAndCloseOnExec) {
  tavrin_v2_host_handles_t h = export_full(3);
  for (int fd : {h.request_write_fd, h.response_read_fd, h.deadletter_read_fd, h.control_write_fd, h.monitor_read_fd,
                 h.delivered_request_read_fd, t_.request_read_fd, t_.control_read_fd, t_.delivered_request_write_fd,
                 t_.response_write_fd, t_.deadletter_write_fd, t_.monitor_write_fd}) {
    EXPECT_TRUE(nonblocking_and_cloexec(fd)) << "fd " << fd;
  }
}

TEST_F(HostHandles, AccessorsReportTheRecordAndTolerateNull) {
  tavrin_v2_host_handles_t h = export_full(3);
  (void)h;
  EXPECT_EQ(tavrin_v2_transport_request_read_fd(&t_), t_.request_read_fd);
  EXPECT_EQ(tavrin_v2_transport_control_read_fd(&t_), t_.control_read_fd);
  EXPECT_EQ(tavrin_v2_transport_delivered_request_write_fd(&t_), t_.delivered_request_write_fd);
  EXPECT_EQ(tavrin_v2_transport_response_write_fd(&t_), t_.response_write_fd);
  EXPECT_EQ(tavrin_v2_transport_deadletter_write_fd(&t_), t_.deadletter_write_fd);

  EXPECT_EQ(tavrin_v2_transport_init(nullptr), nullptr);
  EXPECT_EQ(tavrin_v2_transport_request_read_fd(nullptr), -1);
  EXPECT_EQ(tavrin_v2_transport_control_read_fd(nullptr), -1);
  EXPECT_EQ(tavrin_v2_transport_delivered_request_write_fd(nullptr), -1);
  EXPECT_EQ(tavrin_v2_transport_response_write_fd(nullptr), -1);
  EXPECT_EQ(tavrin_v2_transport_deadletter_write_fd(nullptr), -1);
  EXPECT_EQ(tavrin_v2_transport_separate_delivered_request_lane_enabled(nullptr), 0);
  EXPECT_EQ(tavrin_v2_transport_host_handles_exported(nullptr), 0);
  EXPECT_EQ(tavrin_v2_transport_monitor_enabled(nullptr), 0);
  EXPECT_EQ(tavrin_v2_transport_close_terminal_write_lanes(nullptr), 0);
  tavrin_v2_transport_cleanup(nullptr);
}

// Writes one distinct byte into every pipe before reading any, so two pipes
// that were crossed or shared show up as a wrong byte.
void expect_pipes_connected(const tavrin_v2_host_handles_t& h, const tavrin_v2_transport_t& t) {
  struct Lane {
    const char* name;
    int writer, reader;
  };
  const Lane lanes[] = {
      {"request", h.request_write_fd, t.request_read_fd},
      {"control", h.control_write_fd, t.control_read_fd},
      {"response", t.response_write_fd, h.response_read_fd},
      {"deadletter", t.deadletter_write_fd, h.deadletter_read_fd},
      {"delivered", t.delivered_request_write_fd, h.delivered_request_read_fd},
  };
  char tag = 'a';
  for (const Lane& lane : lanes) {
    EXPECT_EQ(write_some(lane.writer, &tag, 1), 1) << lane.name;
    ++tag;
  }
  tag = 'a';
  for (const Lane& lane : lanes) {
    EXPECT_EQ(drain(lane.reader), std::string(1, tag)) << lane.name;
    ++tag;
  }
}

TEST_F(HostHandles, PipesRunTheRightWay) {
  tavrin_v2_host_handles_t h = export_full(3);
  expect_pipes_connected(h, t_);
  // The other direction is refused: each end is only a reader or a writer.
  char c = 'x';
  for (int host_reader : {h.response_read_fd, h.deadletter_read_fd, h.delivered_request_read_fd, h.monitor_read_fd}) {
    if (host_reader == h.monitor_read_fd && t_.monitor_mode == TAVRIN_V2_MONITOR_MODE_COUNTER) continue;
    EXPECT_EQ(write_some(host_reader, &c, 1), -1) << "fd " << host_reader;
  }
  EXPECT_EQ(read_some(h.request_write_fd, &c, 1), -1);
  EXPECT_EQ(read_some(h.control_write_fd, &c, 1), -1);
}

TEST_F(HostHandles, SecondExportIsRefusedAndKeepsTheFirstPipes) {
  tavrin_v2_host_handles_t first = export_full(3);
  const tavrin_v2_transport_t before = t_;

  PaddedHandles again(40, 3);
  EXPECT_EQ(tavrin_v2_transport_export_host_handles(&t_, &again.h), TAVRIN_V2_STATUS_BAD_STATE);
  EXPECT_EQ(again.h.struct_size, 40u);
  EXPECT_TRUE(again.untouched(sizeof(size_t) + 4, sizeof(again)));
  EXPECT_TRUE(same_record(before, t_));
  expect_pipes_connected(first, t_);

  int rung = 0;
  EXPECT_EQ(tavrin_v2_transport_ring_monitor(&t_, &rung), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(rung, 1);
}

// When the process runs out of descriptors part-way, the export closes what
// it made and leaves the record unexported, so it can be tried again.
TEST_F(HostHandles, FailedExportLeavesNothingOpen) {
#if defined(_WIN32)
  TAVRIN_SKIP_ON_WINDOWS("no per-process descriptor limit to lower part-way through the export");
#else
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::set<int> before = open_fds();
  ASSERT_FALSE(before.empty());

  // The export makes twelve descriptors: five pipes and the monitor signal.
  for (int room = 0; room < 12; ++room) {
    SCOPED_TRACE(room);
    // The lowest limit under which exactly `room` descriptor numbers are free.
    rlim_t limit = 0;
    int free_numbers = 0;
    while (free_numbers < room || before.count(static_cast<int>(limit)) != 0) {
      if (before.count(static_cast<int>(limit)) == 0) ++free_numbers;
      ++limit;
    }
    struct rlimit lowered = saved;
    lowered.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    tavrin_v2_host_handles_t h;
    memset(&h, 0, sizeof(h));
    h.struct_size = sizeof(h);
    h.flags = 3;
    const tavrin_v2_status_t rc = tavrin_v2_transport_export_host_handles(&t_, &h);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(rc, TAVRIN_V2_STATUS_IO);
    EXPECT_EQ(tavrin_v2_transport_host_handles_exported(&t_), 0);
    EXPECT_EQ(t_.request_read_fd, -1);
    EXPECT_EQ(t_.monitor_node, nullptr);
    EXPECT_EQ(open_fds(), before);
  }

  tavrin_v2_host_handles_t h = export_full(3);
  EXPECT_EQ(h.flags, 3u);
#endif
}

TEST_F(HostHandles, FailedNodeAllocationLeavesNothingOpen) {
  const std::set<int> before = open_fds();
  tavrin_v2_host_handles_t h;
  memset(&h, 0, sizeof(h));
  h.struct_size = sizeof(h);
  h.flags = 3;
  tavrin_v2_alloc_fail_nth(1);  // the registry node is the export's only allocation
  EXPECT_EQ(tavrin_v2_transport_export_host_handles(&t_, &h), TAVRIN_V2_STATUS_NOMEM);
  tavrin_v2_alloc_fail_nth(0);
  EXPECT_EQ(tavrin_v2_transport_host_handles_exported(&t_), 0);
  EXPECT_EQ(t_.monitor_node, nullptr);
  EXPECT_EQ(open_fds(), before);
  // Nothing was handed out.
  EXPECT_EQ(h.request_write_fd, 0);
  EXPECT_EQ(h.flags, 3u);

  tavrin_v2_host_handles_t again = export_full(3);
  EXPECT_EQ(again.flags, 3u);
}

TEST_F(HostHandles, TerminalWriteLanesCloseToEndOfFile) {
  tavrin_v2_host_handles_t h = export_full(3);
  ASSERT_EQ(write_some(t_.response_write_fd, "r", 1), 1);
  EXPECT_EQ(tavrin_v2_transport_close_terminal_write_lanes(&t_), 0);
  EXPECT_EQ(t_.response_write_fd, -1);
  EXPECT_EQ(t_.deadletter_write_fd, -1);
  EXPECT_EQ(t_.delivered_request_write_fd, -1);
  // The reading ends and the monitor stay.
  EXPECT_GE(t_.request_read_fd, 0);
  EXPECT_GE(t_.control_read_fd, 0);
  EXPECT_GE(t_.monitor_write_fd, 0);

  char c = 0;
  ASSERT_EQ(read_some(h.response_read_fd, &c, 1), 1);  // what was written is still read
  EXPECT_EQ(c, 'r');
  for (int fd : {h.response_read_fd, h.deadletter_read_fd, h.delivered_request_read_fd}) {
    EXPECT_EQ(read_some(fd, &c, 1), 0) << "fd " << fd;
  }
  // A second close is harmless.
  EXPECT_EQ(tavrin_v2_transport_close_terminal_write_lanes(&t_), 0);
}

TEST_F(HostHandles, CleanupClosesEveryLibraryEnd) {
  tavrin_v2_host_handles_t h = export_full(3);
  const tavrin_v2_transport_t before = t_;
  tavrin_v2_transport_cleanup(&t_);
  for (int fd : {before.request_read_fd, before.control_read_fd, before.delivered_request_write_fd,
                 before.response_write_fd, before.deadletter_write_fd, before.monitor_write_fd}) {
    EXPECT_FALSE(is_open_fd(fd)) << "fd " << fd;
  }
  EXPECT_EQ(t_.monitor_node, nullptr);
  EXPECT_EQ(t_.monitor_mode, 0);
  EXPECT_EQ(tavrin_v2_transport_host_handles_exported(&t_), 0);
  EXPECT_EQ(tavrin_v2_transport_monitor_enabled(&t_), 0);
  // The host sees its peers gone.
  char c = 0;
  EXPECT_EQ(read_some(h.response_read_fd, &c, 1), 0);
}

// --- the monitor signal -----------------------------------------------------

TEST_F(HostHandles, RingWithoutMonitorIsBadState) {
  int rung = 7;
  EXPECT_EQ(tavrin_v2_transport_ring_monitor(&t_, &rung), TAVRIN_V2_STATUS_BAD_STATE);  // not exported
  EXPECT_EQ(rung, 0);
  export_full(0);
  rung = 7;
  EXPECT_EQ(tavrin_v2_transport_ring_monitor(&t_, &rung), TAVRIN_V2_STATUS_BAD_STATE);
  EXPECT_EQ(rung, 0);
  EXPECT_EQ(tavrin_v2_transport_ring_monitor(&t_, nullptr), TAVRIN_V2_STATUS_BAD_STATE);
  EXPECT_EQ(tavrin_v2_transport_ring_monitor(nullptr, &rung), TAVRIN_V2_STATUS_INVALID_ARG);
}

TEST_F(HostHandles, ExportRegistersAnArmedNodeForTheHostEnd) {
  tavrin_v2_host_handles_t h = export_full(1);
  ASSERT_NE(t_.monitor_node, nullptr);
  EXPECT_EQ(t_.monitor_node->fd, h.monitor_read_fd);
  EXPECT_EQ(t_.monitor_node->signal_pending.load(), 0);
  EXPECT_EQ(t_.monitor_node->mode, t_.monitor_mode);
  EXPECT_EQ(t_.monitor_mode, kExportedMonitorMode);
  EXPECT_FALSE(is_readable_now(h.monitor_read_fd));
}

TEST_F(HostHandles, RingsCoalesceUntilConsumed) {
  tavrin_v2_host_handles_t h = export_full(1);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 10; ++i) {
      int rung = -1;
      ASSERT_EQ(tavrin_v2_transport_ring_monitor(&t_, &rung), TAVRIN_V2_STATUS_OK);
      EXPECT_EQ(rung, i == 0 ? 1 : 0) << "ring " << i;
    }
    ASSERT_TRUE(wait_readable(h.monitor_read_fd));
    uint64_t count = 0;
    EXPECT_EQ(tavrin_v2_monitor_consume(h.monitor_read_fd, &count), TAVRIN_V2_STATUS_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(t_.monitor_node->signal_pending.load(), 0);
    EXPECT_FALSE(is_readable_now(h.monitor_read_fd));
  }
}

TEST_F(HostHandles, ConsumeOnAnEmptySignalDoesNotReArm) {
  tavrin_v2_host_handles_t h = export_full(1);
  uint64_t count = 99;
  EXPECT_EQ(tavrin_v2_monitor_consume(h.monitor_read_fd, &count), TAVRIN_V2_STATUS_WOULD_BLOCK);
  EXPECT_EQ(count, 0u);

  // The host empties the signal behind the library's back: the signal stays
  // pending because consume found nothing to drain.
  int rung = 0;
  ASSERT_EQ(tavrin_v2_transport_ring_monitor(&t_, &rung), TAVRIN_V2_STATUS_OK);
  ASSERT_EQ(rung, 1);
  uint64_t value = 0;  // a counter value, or the one byte of a pipe
  ASSERT_GT(read_some(h.monitor_read_fd, &value, sizeof(value)), 0);
  EXPECT_EQ(tavrin_v2_monitor_consume(h.monitor_read_fd, nullptr), TAVRIN_V2_STATUS_WOULD_BLOCK);
  EXPECT_EQ(t_.monitor_node->signal_pending.load(), 1);
  ASSERT_EQ(tavrin_v2_transport_ring_monitor(&t_, &rung), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(rung, 0);
}

TEST(MonitorConsume, RefusesANegativeDescriptor) {
  uint64_t count = 5;
  EXPECT_EQ(tavrin_v2_monitor_consume(-1, &count), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_monitor_consume(-1, nullptr), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(count, 5u);
}

// A descriptor that cannot be read: -5. Windows drains through the peeking
// reads and always writes the count; elsewhere it is left alone.
TEST(MonitorConsume, ReadErrorIsIo) {
#if defined(_WIN32)
  constexpr uint64_t kCountAfter = 0;
#else
  constexpr uint64_t kCountAfter = 5;
#endif
  tavrin_test::Pipe p;
  const int closed = p.read_end;
  p.close_read();
  uint64_t count = 5;
  EXPECT_EQ(tavrin_v2_monitor_consume(closed, &count), TAVRIN_V2_STATUS_IO);
  EXPECT_EQ(count, kCountAfter);
}

// A descriptor that no node describes is still drained, by its own kind.
TEST(MonitorConsume, DrainsUnregisteredSignals) {
  uint64_t count = 0;
#if defined(__linux__)
  int counter = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(counter, 0);
  uint64_t five = 5;
  ASSERT_EQ(write(counter, &five, sizeof(five)), static_cast<ssize_t>(sizeof(five)));
  EXPECT_EQ(tavrin_v2_monitor_consume(counter, &count), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(tavrin_v2_monitor_consume(counter, &count), TAVRIN_V2_STATUS_WOULD_BLOCK);
  close(counter);
#endif

  tavrin_test::Pipe p;
  ASSERT_TRUE(tavrin_test::write_all(p.write_end, "\x01\x01\x01", 3));
  EXPECT_EQ(tavrin_v2_monitor_consume(p.read_end, &count), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(tavrin_v2_monitor_consume(p.read_end, &count), TAVRIN_V2_STATUS_WOULD_BLOCK);
  p.close_write();
  EXPECT_EQ(tavrin_v2_monitor_consume(p.read_end, &count), TAVRIN_V2_STATUS_CLOSED);
  EXPECT_EQ(count, 0u);
}

// A monitor signal carried by a plain pipe, as Linux makes it when no event
// counter can be had; the node is built the way the export builds it.
class PipeSignal : public ::testing::Test {
 protected:
  void SetUp() override {
    tavrin_v2_transport_init(&t_);
    ASSERT_EQ(tavrin_v2_platform_lane_create_export_pipe(&t_.monitor_write_fd, &host_, 0), TAVRIN_V2_STATUS_OK);
    void* mem = tavrin_v2_zalloc(1, sizeof(tavrin_v2_monitor_state_t));
    ASSERT_NE(mem, nullptr);
    node_ = new (mem) tavrin_v2_monitor_state_t{};
    node_->fd = host_;
    node_->mode = TAVRIN_V2_MONITOR_MODE_PIPE;
    tavrin_v2_monitor_state_register(node_);
    t_.monitor_mode = TAVRIN_V2_MONITOR_MODE_PIPE;
    t_.monitor_node = node_;
    t_.host_handles_exported = 1;
  }
  void TearDown() override {
    tavrin_v2_transport_cleanup(&t_);  // unlinks and frees the node
    tavrin_v2_platform_lane_close_fd(&host_);
  }

  tavrin_v2_transport_t t_;
  int host_ = -1;
  tavrin_v2_monitor_state_t* node_ = nullptr;
};

TEST_F(PipeSignal, RingWritesOneByteAndConsumeDrainsAndReArms) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 10; ++i) {
      int rung = -1;
      ASSERT_EQ(tavrin_v2_transport_ring_monitor(&t_, &rung), TAVRIN_V2_STATUS_OK);
      EXPECT_EQ(rung, i == 0 ? 1 : 0);
    }
    uint64_t count = 0;
    EXPECT_EQ(tavrin_v2_monitor_consume(host_, &count), TAVRIN_V2_STATUS_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(node_->signal_pending.load(), 0);
    EXPECT_FALSE(is_readable_now(host_));
  }
  uint64_t count = 7;
  EXPECT_EQ(tavrin_v2_monitor_consume(host_, &count), TAVRIN_V2_STATUS_WOULD_BLOCK);
  EXPECT_EQ(count, 0u);
}

TEST_F(PipeSignal, ConsumeCountsEveryByteWaiting) {
  std::string bytes(1000, '\x01');  // more than one 256-byte read
  ASSERT_TRUE(tavrin_test::write_all(t_.monitor_write_fd, bytes.data(), bytes.size()));
  node_->signal_pending.store(1);
  uint64_t count = 0;
  EXPECT_EQ(tavrin_v2_monitor_consume(host_, &count), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(count, 1000u);
  EXPECT_EQ(node_->signal_pending.load(), 0);
}

TEST_F(PipeSignal, ConsumeAfterTheLibraryEndClosedIsClosed) {
  int rung = 0;
  ASSERT_EQ(tavrin_v2_transport_ring_monitor(&t_, &rung), TAVRIN_V2_STATUS_OK);
  tavrin_v2_platform_lane_close_fd(&t_.monitor_write_fd);
  // A signal written before the close is still delivered.
  uint64_t count = 0;
  EXPECT_EQ(tavrin_v2_monitor_consume(host_, &count), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(count, 1u);
  count = 9;
  EXPECT_EQ(tavrin_v2_monitor_consume(host_, &count), TAVRIN_V2_STATUS_CLOSED);
  EXPECT_EQ(count, 0u);

  // The same once cleanup has also dropped the node.
  tavrin_v2_transport_cleanup(&t_);
  EXPECT_EQ(tavrin_v2_monitor_consume(host_, &count), TAVRIN_V2_STATUS_CLOSED);
}

TEST_F(PipeSignal, FullPipeKeepsTheSignalPending) {
  std::string fill(4096, '\x01');
  while (write_some(t_.monitor_write_fd, fill.data(), fill.size()) > 0) {
  }
  while (write_some(t_.monitor_write_fd, fill.data(), 1) > 0) {
  }
#if !defined(_WIN32)
  ASSERT_EQ(errno, EAGAIN);
#endif
  int rung = 7;
  EXPECT_EQ(tavrin_v2_transport_ring_monitor(&t_, &rung), TAVRIN_V2_STATUS_WOULD_BLOCK);
  EXPECT_EQ(rung, 0);
  EXPECT_EQ(node_->signal_pending.load(), 1);  // the pipe already holds unread bytes
  // Further rings coalesce instead of failing again.
  EXPECT_EQ(tavrin_v2_transport_ring_monitor(&t_, &rung), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(rung, 0);

  uint64_t count = 0;
  EXPECT_EQ(tavrin_v2_monitor_consume(host_, &count), TAVRIN_V2_STATUS_OK);
  EXPECT_GT(count, 0u);
  EXPECT_EQ(tavrin_v2_transport_ring_monitor(&t_, &rung), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(rung, 1);
}

TEST_F(PipeSignal, RingIntoAPipeWithoutReaderIsClosedAndReArms) {
  tavrin_v2_platform_lane_close_fd(&host_);
  int rung = 7;
  EXPECT_EQ(tavrin_v2_transport_ring_monitor(&t_, &rung), TAVRIN_V2_STATUS_CLOSED);
  EXPECT_EQ(rung, 0);
  // A hard error clears the pending flag so a later ring tries again.
  EXPECT_EQ(node_->signal_pending.load(), 0);
  EXPECT_EQ(tavrin_v2_transport_ring_monitor(&t_, &rung), TAVRIN_V2_STATUS_CLOSED);
#if !defined(_WIN32)
  // No SIGPIPE was raised (it would have ended the process) or left pending.
  EXPECT_FALSE(tavrin_test::sigpipe_pending());
#endif
}

TEST_F(PipeSignal, UnknownModeIsBadState) {
  t_.monitor_mode = TAVRIN_V2_MONITOR_MODE_NONE;
  int rung = 7;
  EXPECT_EQ(tavrin_v2_transport_ring_monitor(&t_, &rung), TAVRIN_V2_STATUS_BAD_STATE);
  EXPECT_EQ(rung, 0);
  EXPECT_FALSE(is_readable_now(host_));
  t_.monitor_mode = TAVRIN_V2_MONITOR_MODE_PIPE;
}

// --- concurrency and the registry -------------------------------------------

TEST_F(HostHandles, ConcurrentRingersWriteOneSignal) {
  tavrin_v2_host_handles_t h = export_full(1);
  constexpr int kThreads = 8;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    std::latch start(kThreads);
    std::atomic<int> written{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> ringers;
    for (int i = 0; i < kThreads; ++i) {
      ringers.emplace_back([&] {
        start.arrive_and_wait();
        int rung = 0;
        if (tavrin_v2_transport_ring_monitor(&t_, &rung) != TAVRIN_V2_STATUS_OK) failed.fetch_add(1);
        written.fetch_add(rung);
      });
    }
    for (std::thread& th : ringers) th.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(written.load(), 1);
    uint64_t count = 0;
    ASSERT_EQ(tavrin_v2_monitor_consume(h.monitor_read_fd, &count), TAVRIN_V2_STATUS_OK);
    EXPECT_EQ(count, 1u);
  }
}

// Ringing and consuming from different threads: every consume that drains
// something sees at least one ring, and no ring is left stuck pending.
TEST_F(HostHandles, RingAndConsumeRaceLeavesTheSignalUsable) {
  tavrin_v2_host_handles_t h = export_full(1);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> rung_total{0};
  std::thread ringer([&] {
    while (!stop.load()) {
      int rung = 0;
      if (tavrin_v2_transport_ring_monitor(&t_, &rung) == TAVRIN_V2_STATUS_OK) rung_total.fetch_add(rung);
    }
  });
  uint64_t consumed = 0;
  for (int i = 0; i < 200; ++i) {
    if (!wait_readable(h.monitor_read_fd)) break;
    uint64_t count = 0;
    if (tavrin_v2_monitor_consume(h.monitor_read_fd, &count) == TAVRIN_V2_STATUS_OK) consumed += count;
  }
  stop.store(true);
  ringer.join();
  // Whatever is still unread belongs to the last ring.
  uint64_t rest = 0;
  if (tavrin_v2_monitor_consume(h.monitor_read_fd, &rest) == TAVRIN_V2_STATUS_OK) consumed += rest;
  EXPECT_EQ(consumed, rung_total.load());
  EXPECT_GE(consumed, 200u);
  // Drained and re-armed: the next ring writes.
  int rung = 0;
  EXPECT_EQ(tavrin_v2_transport_ring_monitor(&t_, &rung), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(rung, 1);
}

// Each consume re-arms only the node of its own descriptor, and removing one
// node from the middle of the registry keeps the others reachable.
TEST(MonitorRegistry, NodesAreFoundByDescriptor) {
  constexpr int kCount = 3;
  tavrin_v2_transport_t t[kCount];
  tavrin_v2_host_handles_t h[kCount];
  for (int i = 0; i < kCount; ++i) {
    tavrin_v2_transport_init(&t[i]);
    memset(&h[i], 0, sizeof(h[i]));
    h[i].flags = TAVRIN_V2_HOST_HANDLES_FLAG_MONITOR;
    ASSERT_EQ(tavrin_v2_transport_export_host_handles(&t[i], &h[i]), TAVRIN_V2_STATUS_OK);
  }
  int rung = 0;
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(tavrin_v2_transport_ring_monitor(&t[i], &rung), TAVRIN_V2_STATUS_OK);

  ASSERT_EQ(tavrin_v2_monitor_consume(h[0].monitor_read_fd, nullptr), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(t[0].monitor_node->signal_pending.load(), 0);
  EXPECT_EQ(t[1].monitor_node->signal_pending.load(), 1);
  EXPECT_EQ(t[2].monitor_node->signal_pending.load(), 1);

  tavrin_v2_transport_cleanup(&t[1]);
  for (int i : {0, 2}) {
    SCOPED_TRACE(i);
    uint64_t count = 0;
    if (i == 2) {
      ASSERT_EQ(tavrin_v2_monitor_consume(h[i].monitor_read_fd, &count), TAVRIN_V2_STATUS_OK);
      EXPECT_EQ(count, 1u);
    }
    ASSERT_EQ(tavrin_v2_transport_ring_monitor(&t[i], &rung), TAVRIN_V2_STATUS_OK);
    EXPECT_EQ(rung, 1);
    ASSERT_EQ(tavrin_v2_monitor_consume(h[i].monitor_read_fd, &count), TAVRIN_V2_STATUS_OK);
    EXPECT_EQ(t[i].monitor_node->signal_pending.load(), 0);
  }
  for (int i = 0; i < kCount; ++i) {
    tavrin_v2_transport_cleanup(&t[i]);
    for (int fd : {h[i].request_write_fd, h[i].response_read_fd, h[i].deadletter_read_fd, h[i].control_write_fd,
                   h[i].monitor_read_fd}) {
      close_fd(fd);
    }
  }
}

// After cleanup the node is gone: a consume on a descriptor that later reuses
// the host end's number must not reach the freed node.
TEST(MonitorRegistry, CleanupUnregistersTheNode) {
  tavrin_v2_transport_t t;
  tavrin_v2_transport_init(&t);
  tavrin_v2_host_handles_t h;
  memset(&h, 0, sizeof(h));
  h.struct_size = sizeof(h);
  h.flags = TAVRIN_V2_HOST_HANDLES_FLAG_MONITOR;
  ASSERT_EQ(tavrin_v2_transport_export_host_handles(&t, &h), TAVRIN_V2_STATUS_OK);
  int rung = 0;
  ASSERT_EQ(tavrin_v2_transport_ring_monitor(&t, &rung), TAVRIN_V2_STATUS_OK);
  tavrin_v2_transport_cleanup(&t);

  tavrin_test::Pipe p;
  ASSERT_TRUE(tavrin_test::write_all(p.write_end, "\x01", 1));
  const int reused = h.monitor_read_fd;
  ASSERT_GE(dup2(p.read_end, reused), 0);  // replaces the old host end (Windows answers 0)
  uint64_t count = 0;
  EXPECT_EQ(tavrin_v2_monitor_consume(reused, &count), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(count, 1u);
  for (int fd : {h.request_write_fd, h.response_read_fd, h.deadletter_read_fd, h.control_write_fd, reused}) {
    close_fd(fd);
  }
}

}  // namespace
