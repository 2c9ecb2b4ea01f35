// Waiter: readiness of the watched pipe, notifies from other threads, idle
// calls that spin while the spin rule lets them and then block, and the
// cost of a waiter that sleeps. The rule's own choices are spin_test's.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>
#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>

#include "tests/test_util.h"
#include "v2/src/host/waiter.h"

namespace {

using tavrin_test::eventually;
using tavrin_test::kDeadlineMs;

// Short time-out for waits that are expected to time out.
constexpr uint32_t kShortMs = 20;
// The most idle calls that can spin in one wait: each spins a slice.
constexpr int kMostSpinningCalls =
    static_cast<int>((tavrin::v2::kSpinCapNs + tavrin::v2::kSpinSliceNs - 1) / tavrin::v2::kSpinSliceNs);

// Idle calls with `timeout_ms` until one looks (returns what is not a
// time-out of a spin): that result, with the calls that spun in *spun.
int idle_until_it_looks(tavrin_v2_waiter_t* w, uint32_t timeout_ms, int* spun) {
  *spun = 0;
  for (;;) {
    const int rc = tavrin_v2_waiter_idle(w, timeout_ms);
    // A call that blocked has begun the next wait's count again.
    if (rc != TAVRIN_V2_WAIT_TIMEOUT || w->idle_count == 0) return rc;
    ++(*spun);
  }
}

#if defined(__linux__)
pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool can_see_blocked_calls() {
  FILE* f = fopen("/proc/self/syscall", "r");
  if (f == nullptr) return false;
  fclose(f);
  return true;
}

// True while thread `tid` is blocked in epoll_wait on `epfd`.
bool in_epoll_wait(pid_t tid, int epfd) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", static_cast<int>(tid));
  FILE* f = fopen(path, "r");
  if (f == nullptr) return false;
  long nr = -1;
  unsigned long arg0 = 0;
  const int fields = fscanf(f, "%ld %lx", &nr, &arg0);
  fclose(f);
  if (fields != 2 || arg0 != static_cast<unsigned long>(epfd)) return false;
#ifdef SYS_epoll_wait
  if (nr == SYS_epoll_wait) return true;
#endif
#ifdef SYS_epoll_pwait2
  if (nr == SYS_epoll_pwait2) return true;
#endif
  return nr == SYS_epoll_pwait;
}

// Descriptors one open waiter holds: the epoll and one event counter.
constexpr int kWaiterHandles = 2;
#else
pid_t current_tid() { return 0; }
bool can_see_blocked_calls() { return false; }
bool in_epoll_wait(pid_t, int) { return false; }
#if defined(_WIN32)
// The wake event.
constexpr int kWaiterHandles = 1;
#else
// The kqueue and both ends of the wake pipe.
constexpr int kWaiterHandles = 3;
#endif
#endif

using tavrin_test::open_descriptors;

class WaiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(&w_, tavrin_v2_waiter_init_defaults(&w_));
    ASSERT_EQ(0, tavrin_v2_waiter_open(&w_, pipe_.read_end));
  }
  void TearDown() override { tavrin_v2_waiter_close(&w_); }

  void PutByte() {
    const char byte = 'x';
    ASSERT_TRUE(tavrin_test::write_all(pipe_.write_end, &byte, 1));
  }
  void TakeByte() {
    char byte = 0;
    ASSERT_EQ(1, tavrin_test::read_some(pipe_.read_end, &byte, 1));
  }

  tavrin_test::Pipe pipe_;
  tavrin_v2_waiter_t w_;
};

// A call to wait on another thread, to be caught blocking.
class BlockedWait {
 public:
  // With `idle`: idle calls without limit until one blocks (the spinning
  // ones return 1); else one wait without limit.
  BlockedWait(tavrin_v2_waiter_t* w, bool idle = false) : w_(w) {
    result_ = std::async(std::launch::async, [this, idle] {
      Outcome out;
      tid_.store(current_tid());
      timespec before{}, after{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
      started_.store(true);
      out.rc = idle ? idle_until_it_looks(w_, kTavrinV2WaitForever, &out.spun)
                    : tavrin_v2_waiter_wait(w_, kTavrinV2WaitForever);
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
      out.cpu_ns = (after.tv_sec - before.tv_sec) * 1000000000LL + (after.tv_nsec - before.tv_nsec);
      return out;
    });
  }

  // A wait that never ends would hang the suite; a notify is its last way
  // out.
  ~BlockedWait() {
    if (!Returned()) tavrin_v2_waiter_notify(w_);
  }

  BlockedWait(const BlockedWait&) = delete;
  BlockedWait& operator=(const BlockedWait&) = delete;

  struct Outcome {
    int rc = -1;
    int spun = 0;           // idle calls that spun before the one that blocked
    long long cpu_ns = -1;  // CPU time of the waiting thread across its calls
  };

  // True once the thread sleeps in the waiter's epoll_wait; where the kernel
  // cannot tell, once the last call has started (a notify sent before the
  // call still ends it with 2, so the checks hold, only less sharply).
  bool WaitUntilBlocked() {
    if (!eventually([&] { return started_.load(); })) return false;
    if (!can_see_blocked_calls()) return true;
    return eventually([&] { return in_epoll_wait(tid_.load(), w_->poller_fd); });
  }

  // A result already fetched counts as returned.
  bool Returned() { return !result_.valid() || result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  bool Finish(Outcome* out) {
    if (result_.wait_for(std::chrono::milliseconds(kDeadlineMs)) != std::future_status::ready) return false;
    *out = result_.get();
    return true;
  }

 private:
  tavrin_v2_waiter_t* const w_;
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> started_{false};
  std::future<Outcome> result_;
};

// ---------------------------------------------------------------------------

// A notify with no one waiting is kept for the next wait; any number of
// them costs one wake-up.
TEST_F(WaiterTest, PendingNotifiesMakeOneWakeUp) {
  for (int notifies : {1, 2, 100}) {
    SCOPED_TRACE(notifies);
    for (int i = 0; i < notifies; ++i) ASSERT_EQ(0, tavrin_v2_waiter_notify(&w_));
    EXPECT_EQ(TAVRIN_V2_WAIT_NOTIFIED, tavrin_v2_waiter_wait(&w_, kDeadlineMs));
    EXPECT_EQ(TAVRIN_V2_WAIT_TIMEOUT, tavrin_v2_waiter_wait(&w_, kShortMs));
  }
}

TEST_F(WaiterTest, NotifyEndsAnUnlimitedWaitOnAnotherThread) {
  BlockedWait waiting(&w_);
  ASSERT_TRUE(waiting.WaitUntilBlocked());
  EXPECT_FALSE(waiting.Returned());
  ASSERT_EQ(0, tavrin_v2_waiter_notify(&w_));
  BlockedWait::Outcome out;
  ASSERT_TRUE(waiting.Finish(&out));
  EXPECT_EQ(TAVRIN_V2_WAIT_NOTIFIED, out.rc);
  EXPECT_EQ(TAVRIN_V2_WAIT_TIMEOUT, tavrin_v2_waiter_wait(&w_, kShortMs));
}

// Readiness is level-triggered: it lasts until the data is read.
TEST_F(WaiterTest, DataKeepsTheWatchedPipeReadyUntilRead) {
  PutByte();
  PutByte();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(TAVRIN_V2_WAIT_READY, tavrin_v2_waiter_wait(&w_, kDeadlineMs));
  TakeByte();
  EXPECT_EQ(TAVRIN_V2_WAIT_READY, tavrin_v2_waiter_wait(&w_, kDeadlineMs));
  TakeByte();
  EXPECT_EQ(TAVRIN_V2_WAIT_TIMEOUT, tavrin_v2_waiter_wait(&w_, kShortMs));
}

TEST_F(WaiterTest, WriterClosingTheWatchedPipeMakesItReady) {
  EXPECT_EQ(TAVRIN_V2_WAIT_TIMEOUT, tavrin_v2_waiter_wait(&w_, kShortMs));
  pipe_.close_write();
  EXPECT_EQ(TAVRIN_V2_WAIT_READY, tavrin_v2_waiter_wait(&w_, kDeadlineMs));
  EXPECT_EQ(TAVRIN_V2_WAIT_READY, tavrin_v2_waiter_wait(&w_, kDeadlineMs));
}

// ---------------------------------------------------------------------------

// A waiter that is not open reports an error at once, never blocks.
TEST(WaiterClosed, ReportsErrorInsteadOfWaiting) {
  tavrin_test::Pipe pipe;
  tavrin_v2_waiter_t w;
  ASSERT_EQ(&w, tavrin_v2_waiter_init_defaults(&w));
  EXPECT_EQ(-1, tavrin_v2_waiter_open(&w, -1));
  EXPECT_EQ(TAVRIN_V2_WAIT_ERROR, tavrin_v2_waiter_wait(&w, 0));
  EXPECT_EQ(TAVRIN_V2_WAIT_ERROR, tavrin_v2_waiter_wait(&w, kTavrinV2WaitForever));
  EXPECT_EQ(-1, tavrin_v2_waiter_notify(&w));

  ASSERT_EQ(0, tavrin_v2_waiter_open(&w, pipe.read_end));
  EXPECT_EQ(0, tavrin_v2_waiter_close(&w));
  EXPECT_EQ(-1, w.poller_fd);
  EXPECT_EQ(-1, w.watched_fd);
  EXPECT_EQ(TAVRIN_V2_WAIT_ERROR, tavrin_v2_waiter_wait(&w, kTavrinV2WaitForever));
  EXPECT_EQ(-1, tavrin_v2_waiter_notify(&w));
  // The watched descriptor belongs to the caller and stays open.
  EXPECT_TRUE(tavrin_test::is_open_fd(pipe.read_end));
  EXPECT_EQ(0, tavrin_v2_waiter_close(&w));

  // Idle calls on a closed waiter spin as usual; the one that would block
  // reports the error.
  int spun = 0;
  EXPECT_EQ(TAVRIN_V2_WAIT_ERROR, idle_until_it_looks(&w, kTavrinV2WaitForever, &spun));
  EXPECT_LE(spun, kMostSpinningCalls);
}

TEST(WaiterClosed, NullWaiter) {
  EXPECT_EQ(nullptr, tavrin_v2_waiter_init_defaults(nullptr));
  EXPECT_EQ(-1, tavrin_v2_waiter_open(nullptr, 0));
  EXPECT_EQ(TAVRIN_V2_WAIT_ERROR, tavrin_v2_waiter_wait(nullptr, 0));
  EXPECT_EQ(TAVRIN_V2_WAIT_ERROR, tavrin_v2_waiter_idle(nullptr, 0));
  EXPECT_EQ(-1, tavrin_v2_waiter_notify(nullptr));
  EXPECT_EQ(0, tavrin_v2_waiter_close(nullptr));
  tavrin_v2_waiter_reset_idle(nullptr);
}

// Opening again drops the old descriptor and its handles.
TEST(WaiterClosed, ReopenWatchesOnlyTheNewDescriptor) {
  tavrin_test::Pipe old_pipe, new_pipe;
  tavrin_v2_waiter_t w;
  tavrin_v2_waiter_init_defaults(&w);
  ASSERT_EQ(0, tavrin_v2_waiter_open(&w, old_pipe.read_end));
  const char byte = 'x';
  ASSERT_TRUE(tavrin_test::write_all(old_pipe.write_end, &byte, 1));
  ASSERT_EQ(TAVRIN_V2_WAIT_READY, tavrin_v2_waiter_wait(&w, kDeadlineMs));

  TAVRIN_SKIP_WITHOUT_DESCRIPTOR_COUNT();
  const int descriptors = open_descriptors();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(0, tavrin_v2_waiter_open(&w, new_pipe.read_end));
  EXPECT_EQ(descriptors, open_descriptors()) << "reopening leaks the old handles";
  EXPECT_EQ(new_pipe.read_end, w.watched_fd);

  EXPECT_EQ(TAVRIN_V2_WAIT_TIMEOUT, tavrin_v2_waiter_wait(&w, kShortMs));
  ASSERT_TRUE(tavrin_test::write_all(new_pipe.write_end, &byte, 1));
  EXPECT_EQ(TAVRIN_V2_WAIT_READY, tavrin_v2_waiter_wait(&w, kDeadlineMs));
  tavrin_v2_waiter_close(&w);
  EXPECT_EQ(descriptors - kWaiterHandles, open_descriptors()) << "close leaves a handle open";
}

// ---------------------------------------------------------------------------

// Idle calls that spin return 1 without looking at the pipe or the wake-up,
// even with both pending; the call that ends the spin looks, and the next
// wait spins again as long as the rule lets it. Waits whose spins find
// nothing soon make the waiter look on its first call.
TEST_F(WaiterTest, IdleSpinsThenLooks) {
  ASSERT_EQ(0, tavrin_v2_waiter_notify(&w_));
  int spun = 0;
  EXPECT_EQ(TAVRIN_V2_WAIT_NOTIFIED, idle_until_it_looks(&w_, kDeadlineMs, &spun));
  EXPECT_LE(spun, kMostSpinningCalls);
  // A notify is used up by the wait it ends.
  EXPECT_EQ(TAVRIN_V2_WAIT_TIMEOUT, idle_until_it_looks(&w_, kShortMs, &spun));

  // Data the caller never takes is no work found: each wait spins (at most
  // its budget), halves the budget, and sees the data when it looks. On
  // shared cores, or after a spin lost its processor, waits look at once.
  PutByte();
  for (int waits = 0; w_.spin.budget_ns() > 0; ++waits) {
    ASSERT_LT(waits, 64) << "the budget never runs out";
    EXPECT_EQ(TAVRIN_V2_WAIT_READY, idle_until_it_looks(&w_, kDeadlineMs, &spun)) << waits;
    EXPECT_LE(spun, kMostSpinningCalls);
    if (spun == 0) break;
  }
  if (w_.spin.budget_ns() == 0) {
    EXPECT_EQ(TAVRIN_V2_WAIT_READY, tavrin_v2_waiter_idle(&w_, kDeadlineMs)) << "the first call looks";
  } else {
    // A wait that looked at once with budget left (its first slice lost the
    // processor on a loaded machine, or the cores are shared): whether the
    // next spins depends on the machine, only that it sees the data does not.
    EXPECT_EQ(TAVRIN_V2_WAIT_READY, idle_until_it_looks(&w_, kDeadlineMs, &spun));
    EXPECT_LE(spun, kMostSpinningCalls);
  }
  TakeByte();
}

// An idle wait that finds nothing ends in a call that sleeps until
// something happens.
TEST_F(WaiterTest, IdleEndsInABlockingWait) {
  BlockedWait waiting(&w_, true);
  ASSERT_TRUE(waiting.WaitUntilBlocked());
  EXPECT_FALSE(waiting.Returned());
  ASSERT_EQ(0, tavrin_v2_waiter_notify(&w_));
  BlockedWait::Outcome out;
  ASSERT_TRUE(waiting.Finish(&out));
  EXPECT_EQ(TAVRIN_V2_WAIT_NOTIFIED, out.rc);
  EXPECT_LE(out.spun, kMostSpinningCalls);
}

// Work found ends the wait: the next idle call begins a new one, which
// spins again (its budget kept) unless its spin was descheduled meanwhile.
TEST_F(WaiterTest, ResetIdleEndsTheWait) {
  PutByte();
  tavrin_v2_waiter_idle(&w_, 0);  // spins, or (descheduled) looks
  tavrin_v2_waiter_reset_idle(&w_);
  EXPECT_EQ(0u, w_.idle_count);
  EXPECT_FALSE(w_.spin.waiting());
  int spun = 0;
  EXPECT_EQ(TAVRIN_V2_WAIT_READY, idle_until_it_looks(&w_, kDeadlineMs, &spun));
  EXPECT_LE(spun, kMostSpinningCalls);
  // A reset outside a wait changes nothing.
  tavrin_v2_waiter_reset_idle(&w_);
  tavrin_v2_waiter_reset_idle(&w_);
  EXPECT_FALSE(w_.spin.waiting());
}

// A waiter asleep without a time-out costs no CPU: its thread's CPU time
// across a long sleep stays near zero (a spinning or polling wait would
// burn most of the period).
TEST_F(WaiterTest, SleepingWaiterUsesNoCpu) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows counts thread CPU time in scheduler ticks (15.6 ms), too coarse for this bound";
#endif
  BlockedWait waiting(&w_);
  ASSERT_TRUE(waiting.WaitUntilBlocked());
  {
    // Keep the waiter asleep for a while: a timed wait nobody signals.
    std::mutex mu;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mu);
    never.wait_for(lock, std::chrono::milliseconds(300), [] { return false; });
  }
  EXPECT_FALSE(waiting.Returned());
  ASSERT_EQ(0, tavrin_v2_waiter_notify(&w_));
  BlockedWait::Outcome out;
  ASSERT_TRUE(waiting.Finish(&out));
  EXPECT_EQ(TAVRIN_V2_WAIT_NOTIFIED, out.rc);
  EXPECT_GE(out.cpu_ns, 0);
  EXPECT_LT(out.cpu_ns, 20LL * 1000 * 1000) << "CPU time of the sleeping thread, ns";
}

}  // namespace
