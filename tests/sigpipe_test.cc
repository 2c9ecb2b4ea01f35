// The Linux pipe write that never lets SIGPIPE reach the process, and the
// frame writer built on it.
#include <gtest/gtest.h>

#if defined(__linux__)

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pipe_helpers.h"
#include "tavrin_runtime_v2.h"
#include "test_util.h"
#include "v2/src/host/frame.h"
#include "v2/src/port/linux/pipe_write.h"
#include "v2/src/port/thread.h"

namespace {

using tavrin::v2::port::writev_without_sigpipe;
using tavrin_test::Pipe;
using tavrin_test::sigpipe_blocked;
using tavrin_test::sigpipe_pending;

std::atomic<int> g_sigpipe_handled{0};
void count_sigpipe(int) { g_sigpipe_handled.fetch_add(1, std::memory_order_relaxed); }

// Each test runs with a counting SIGPIPE handler, so a signal that escapes
// shows up as a count rather than ending the run, and leaves the thread's
// mask, pending set and disposition as it found them.
class SigpipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction action = {};
    action.sa_handler = count_sigpipe;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &action, &previous_action_), 0);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &previous_mask_), 0);
    g_sigpipe_handled.store(0);
  }
  void TearDown() override {
    tavrin_test::set_sigpipe_blocked(true);
    tavrin_test::take_pending_sigpipe();
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    sigaction(SIGPIPE, &previous_action_, nullptr);
  }

 private:
  struct sigaction previous_action_ = {};
  sigset_t previous_mask_;
};

// The state of SIGPIPE for the calling thread before a write.
enum class HostState { kUnblocked, kBlocked, kBlockedAndPending };

std::string state_name(const ::testing::TestParamInfo<HostState>& info) {
  switch (info.param) {
    case HostState::kUnblocked:
      return "Unblocked";
    case HostState::kBlocked:
      return "Blocked";
    case HostState::kBlockedAndPending:
      return "BlockedAndPending";
  }
  return "Unknown";
}

void PrintTo(HostState state, std::ostream* os) {
  *os << state_name(::testing::TestParamInfo<HostState>(state, 0));
}

void enter_state(HostState state) {
  tavrin_test::set_sigpipe_blocked(state != HostState::kUnblocked);
  if (state == HostState::kBlockedAndPending) pthread_kill(pthread_self(), SIGPIPE);
}

class SigpipeByHostState : public SigpipeTest, public ::testing::WithParamInterface<HostState> {
 protected:
  void SetUp() override {
    SigpipeTest::SetUp();
    enter_state(GetParam());
    blocked_before_ = sigpipe_blocked();
    pending_before_ = sigpipe_pending();
    ASSERT_EQ(pending_before_, GetParam() == HostState::kBlockedAndPending);
  }
  // Mask and pending set as before the call, and no handler run.
  void expect_state_untouched() {
    EXPECT_EQ(sigpipe_blocked(), blocked_before_);
    EXPECT_EQ(sigpipe_pending(), pending_before_);
    EXPECT_EQ(g_sigpipe_handled.load(), 0);
  }

  bool blocked_before_ = false;
  bool pending_before_ = false;
};

INSTANTIATE_TEST_SUITE_P(States, SigpipeByHostState,
                         ::testing::Values(HostState::kUnblocked, HostState::kBlocked,
                                           HostState::kBlockedAndPending),
                         state_name);

TEST_P(SigpipeByHostState, BrokenPipeGivesEpipeAndLeavesSignalsAlone) {
  Pipe pipe;
  pipe.close_read();
  char head[] = "ab";
  char body[] = "cd";
  const struct iovec iov[2] = {{head, 2}, {body, 2}};
  errno = 0;
  EXPECT_EQ(writev_without_sigpipe(pipe.write_end, iov), -1);
  EXPECT_EQ(errno, EPIPE);
  expect_state_untouched();
}

TEST_P(SigpipeByHostState, SuccessfulWriteReturnsTheByteCount) {
  Pipe pipe;
  char head[] = "abc";
  char body[] = "defg";
  const struct iovec iov[2] = {{head, 3}, {body, 4}};
  errno = EDOM;  // a successful write leaves errno alone
  EXPECT_EQ(writev_without_sigpipe(pipe.write_end, iov), 7);
  EXPECT_EQ(errno, EDOM);
  char got[8] = {};
  ASSERT_EQ(read(pipe.read_end, got, sizeof(got)), 7);
  EXPECT_STREQ(got, "abcdefg");
  expect_state_untouched();
}

TEST_P(SigpipeByHostState, FrameWritersOnABrokenPipeLeaveSignalsAlone) {
  Pipe pipe;
  pipe.close_read();
  EXPECT_EQ(tavrin_v2_frame_write(pipe.write_end, "x", 1), TAVRIN_V2_STATUS_CLOSED);
  expect_state_untouched();
  EXPECT_EQ(tavrin_v2_frame_write_try_once(pipe.write_end, "x", 1), TAVRIN_V2_STATUS_CLOSED);
  expect_state_untouched();
}

TEST_F(SigpipeTest, EmptyFirstPartWritesTheSecond) {
  Pipe pipe;
  char body[] = "xyz";
  const struct iovec iov[2] = {{nullptr, 0}, {body, 3}};
  EXPECT_EQ(writev_without_sigpipe(pipe.write_end, iov), 3);
  char got[4] = {};
  ASSERT_EQ(read(pipe.read_end, got, sizeof(got)), 3);
  EXPECT_STREQ(got, "xyz");
}

TEST_F(SigpipeTest, ConcurrentWritersEachProtectThemselves) {
  constexpr int kThreads = 4;
  constexpr int kWrites = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&wrong] {
      Pipe pipe;
      pipe.close_read();
      char byte = 'b';
      const struct iovec iov[2] = {{&byte, 1}, {nullptr, 0}};
      for (int i = 0; i < kWrites; ++i) {
        if (writev_without_sigpipe(pipe.write_end, iov) != -1 || errno != EPIPE) wrong.fetch_add(1);
      }
      if (sigpipe_pending() || sigpipe_blocked()) wrong.fetch_add(1);
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(g_sigpipe_handled.load(), 0);
}

// What a thread the library starts saw around its writes to a broken pipe.
struct LibraryThreadWrites {
  bool blocked_at_birth = false;
  ssize_t written = 0;
  int write_errno = 0;
  tavrin_v2_status_t frame_status = TAVRIN_V2_STATUS_OK;
  bool pending_after = true;
  bool blocked_after = false;
};

int write_to_broken_pipe(void* raw) {
  auto* seen = static_cast<LibraryThreadWrites*>(raw);
  seen->blocked_at_birth = sigpipe_blocked();
  Pipe pipe;
  pipe.close_read();
  char byte = 'b';
  const struct iovec iov[2] = {{&byte, 1}, {nullptr, 0}};
  errno = 0;
  seen->written = writev_without_sigpipe(pipe.write_end, iov);
  seen->write_errno = errno;
  seen->frame_status = tavrin_v2_frame_write(pipe.write_end, "x", 1);
  seen->pending_after = sigpipe_pending();
  seen->blocked_after = sigpipe_blocked();
  return 0;
}

// The library's own threads keep SIGPIPE blocked from birth, so their writes
// skip the mask change, yet a broken pipe still leaves nothing behind.
TEST_F(SigpipeTest, LibraryThreadWriteToBrokenPipeGivesEpipeAndLeavesNothingPending) {
  LibraryThreadWrites seen;
  tavrin_v2_thread_t thread;
  ASSERT_EQ(tavrin_v2_thread_start(&thread, write_to_broken_pipe, &seen), 0);
  tavrin_v2_thread_join(thread);
  EXPECT_TRUE(seen.blocked_at_birth);
  EXPECT_EQ(seen.written, -1);
  EXPECT_EQ(seen.write_errno, EPIPE);
  EXPECT_EQ(seen.frame_status, TAVRIN_V2_STATUS_CLOSED);
  EXPECT_FALSE(seen.pending_after);
  EXPECT_TRUE(seen.blocked_after);
  EXPECT_EQ(g_sigpipe_handled.load(), 0);
  // The host's thread that started it is as it was.
  EXPECT_FALSE(sigpipe_blocked());
  EXPECT_FALSE(sigpipe_pending());
}

}  // namespace

#endif  // __linux__
