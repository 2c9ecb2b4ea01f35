// Reply waiters and the reply registry: references and payload ownership,
// first completion wins, sinks, waits and their time-out, tombstones and their
// limits, abort and destroy, and handlers racing completers and expiries.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_util.h"
#include "v2/src/host/alloc.h"
#include "v2/src/host/frame.h"
#include "v2/src/runtime/reply_registry.h"

namespace {

using tavrin_test::eventually;
using tavrin_test::kDeadlineMs;

constexpr int kNone = kTavrinV2ReplyKindNone;
constexpr int kResponse = kTavrinV2ReplyKindResponse;
constexpr int kDeadletter = kTavrinV2ReplyKindDeadletter;
constexpr int kReasonDeliveryFailed = 6;
constexpr int kReasonRuntimeStopped = 8;

// Payloads of the two ownership kinds, holding `text` without terminator.
void* heap_payload(const std::string& text) {
  void* p = tavrin_v2_alloc(text.size());
  memcpy(p, text.data(), text.size());
  return p;
}

void* frame_payload(const std::string& text) {
  void* p = tavrin_v2_frame_alloc(text.size());
  memcpy(p, text.data(), text.size());
  return p;
}

void* payload_of_kind(int kind, const std::string& text) {
  return kind == kResponse ? frame_payload(text) : heap_payload(text);
}

std::string numbered(const std::string& prefix, size_t i) { return prefix + std::to_string(i); }

tavrin_v2_remote_reply_waiter_t* new_waiter() {
  tavrin_v2_remote_reply_waiter_t* w = nullptr;
  EXPECT_EQ(0, tavrin_v2_remote_reply_waiter_create(&w));
  return w;
}

int32_t refs(const tavrin_v2_remote_reply_waiter_t* w) { return w->refs.load(); }

// What one wait returned; the payload is released by its kind when the
// record goes away, so a wrong kind shows up under ASan.
struct Reply {
  int status = 99;
  int kind = -1;
  void* payload = nullptr;
  uint64_t length = 99;
  int reason = -1;
  char detail[kTavrinV2ReplyDetailSize] = "garbage";

  Reply() = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { tavrin_v2_remote_reply_payload_release(kind, payload); }
  std::string bytes() const {
    return payload != nullptr ? std::string(static_cast<const char*>(payload), length) : std::string();
  }
};

void wait_into(tavrin_v2_remote_reply_waiter_t* w, uint32_t timeout_ms, Reply* r) {
  r->status = tavrin_v2_remote_reply_waiter_wait(w, timeout_ms, &r->kind, &r->payload, &r->length, &r->reason,
                                                 r->detail, sizeof(r->detail));
}

// Registry state seen under its mutex.
size_t entry_count(tavrin_v2_remote_reply_registry_t* reg) {
  tavrin::v2::port::MutexLock lock(&reg->mu);
  return reg->count;
}

size_t tombstone_count(tavrin_v2_remote_reply_registry_t* reg) {
  tavrin::v2::port::MutexLock lock(&reg->mu);
  size_t n = 0;
  for (size_t i = 0; i < reg->count; ++i) n += reg->entries[i].tombstone ? 1 : 0;
  return n;
}

// "T:id" for a tombstone, "L:id" for a live entry, oldest first.
std::vector<std::string> entries(tavrin_v2_remote_reply_registry_t* reg) {
  tavrin::v2::port::MutexLock lock(&reg->mu);
  std::vector<std::string> out;
  for (size_t i = 0; i < reg->count; ++i) {
    out.push_back(std::string(reg->entries[i].tombstone ? "T:" : "L:") + reg->entries[i].message_id);
  }
  return out;
}

#if defined(__linux__)
// True while thread `tid` sleeps on the futex of the waiter's condition (not
// on its mutex), i.e. inside the timed wait.
bool blocked_on_condition(pid_t tid, const tavrin_v2_remote_reply_waiter_t* w) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", static_cast<int>(tid));
  FILE* f = fopen(path, "r");
  if (f == nullptr) return true;  // cannot look: do not hold the test up
  long nr = -1;
  unsigned long arg0 = 0;
  const int fields = fscanf(f, "%ld %lx", &nr, &arg0);
  fclose(f);
  if (fields != 2) return false;
  bool futex = nr == SYS_futex;
#ifdef SYS_futex_time64
  futex = futex || nr == SYS_futex_time64;
#endif
  const auto begin = reinterpret_cast<uintptr_t>(&w->cond);
  return futex && arg0 >= begin && arg0 < begin + sizeof(w->cond);
}
pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }
#else
bool blocked_on_condition(pid_t, const tavrin_v2_remote_reply_waiter_t*) { return true; }
pid_t current_tid() { return 0; }
#endif

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, tavrin_v2_remote_reply_registry_init(&reg_)); }
  void TearDown() override {
    tavrin_v2_alloc_fail_nth(0);
    tavrin_v2_remote_reply_registry_destroy(&reg_);
    for (auto* w : owned_) tavrin_v2_remote_reply_waiter_release(w);
  }

  // A waiter whose creating reference the fixture drops at the end.
  tavrin_v2_remote_reply_waiter_t* Waiter() {
    owned_.push_back(new_waiter());
    return owned_.back();
  }

  // Registers `n` fresh waiters under "<prefix><i>" and expires each.
  void RegisterAndExpire(const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i) {
      auto* w = Waiter();
      ASSERT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg_, numbered(prefix, i).c_str(), w));
      ASSERT_EQ(1, tavrin_v2_remote_reply_registry_expire(&reg_, w));
    }
  }

  tavrin_v2_remote_reply_registry_t reg_;
  std::vector<tavrin_v2_remote_reply_waiter_t*> owned_;
};

// --- waiter

TEST(ReplyWaiter, FreshWaiterAndNullArguments) {
  EXPECT_EQ(-1, tavrin_v2_remote_reply_waiter_init(nullptr));
  EXPECT_EQ(-1, tavrin_v2_remote_reply_waiter_create(nullptr));
  EXPECT_EQ(0, tavrin_v2_remote_reply_waiter_is_expired(nullptr));
  tavrin_v2_remote_reply_waiter_retain(nullptr);
  tavrin_v2_remote_reply_waiter_release(nullptr);
  // A completion without a waiter still owns its payload and releases it.
  tavrin_v2_remote_reply_waiter_complete(nullptr, kDeadletter, 4, heap_payload("dl"), 2, "x");
  tavrin_v2_remote_reply_waiter_complete(nullptr, kResponse, 0, frame_payload("resp"), 4, nullptr);

  auto* w = new_waiter();
  ASSERT_NE(nullptr, w);
  EXPECT_EQ(1, refs(w));
  EXPECT_EQ(0, w->completed);
  EXPECT_EQ(0, w->expired);
  EXPECT_EQ(kNone, w->kind);
  EXPECT_EQ(kReasonDeliveryFailed, w->reason);
  EXPECT_EQ(nullptr, w->payload);
  EXPECT_STREQ("", w->detail);

  int kind = 0, reason = 0;
  void* payload = nullptr;
  uint64_t length = 0;
  EXPECT_EQ(-1, tavrin_v2_remote_reply_waiter_wait(nullptr, 0, &kind, &payload, &length, &reason, nullptr, 0));
  EXPECT_EQ(-1, tavrin_v2_remote_reply_waiter_wait(w, 0, nullptr, &payload, &length, &reason, nullptr, 0));
  EXPECT_EQ(-1, tavrin_v2_remote_reply_waiter_wait(w, 0, &kind, nullptr, &length, &reason, nullptr, 0));
  EXPECT_EQ(-1, tavrin_v2_remote_reply_waiter_wait(w, 0, &kind, &payload, nullptr, &reason, nullptr, 0));
  EXPECT_EQ(-1, tavrin_v2_remote_reply_waiter_wait(w, 0, &kind, &payload, &length, nullptr, nullptr, 0));
  EXPECT_EQ(0, tavrin_v2_remote_reply_waiter_is_expired(w));
  tavrin_v2_remote_reply_waiter_release(w);
}

TEST(ReplyWaiter, CreateWithoutMemory) {
  tavrin_v2_remote_reply_waiter_t* w = reinterpret_cast<tavrin_v2_remote_reply_waiter_t*>(0x1);
  tavrin_v2_alloc_fail_nth(1);
  EXPECT_EQ(-2, tavrin_v2_remote_reply_waiter_create(&w));
  tavrin_v2_alloc_fail_nth(0);
  EXPECT_EQ(nullptr, w);
}

TEST(ReplyWaiter, InitConstructsInMemoryFromTheAllocator) {
  auto* w = static_cast<tavrin_v2_remote_reply_waiter_t*>(tavrin_v2_alloc(sizeof(tavrin_v2_remote_reply_waiter_t)));
  memset(static_cast<void*>(w), 0xab, sizeof(*w));
  ASSERT_EQ(0, tavrin_v2_remote_reply_waiter_init(w));
  EXPECT_EQ(1, refs(w));
  EXPECT_EQ(0, w->completed);
  EXPECT_EQ(nullptr, w->payload);
  EXPECT_STREQ("", w->detail);
  tavrin_v2_remote_reply_waiter_release(w);  // frees the memory
}

// The last of several references frees the waiter and a payload nobody
// took; a response goes back to the frame recycler, not to free().
TEST(ReplyWaiter, LastReleaseFreesWaiterAndUnreadPayload) {
  const struct {
    int kind;
  } cases[] = {{kResponse}, {kDeadletter}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto* w = new_waiter();
    tavrin_v2_remote_reply_waiter_retain(w);
    tavrin_v2_remote_reply_waiter_retain(w);
    EXPECT_EQ(3, refs(w));
    void* payload = payload_of_kind(c.kind, "unread");
    const size_t idle_before = tavrin_v2_frame_recycler_idle_count();
    ASSERT_LT(idle_before, kTavrinV2RecyclerSlots);
    tavrin_v2_remote_reply_waiter_complete(w, c.kind, 0, payload, 6, "d");
    tavrin_v2_remote_reply_waiter_release(w);
    tavrin_v2_remote_reply_waiter_release(w);
    EXPECT_EQ(1, refs(w));
    EXPECT_NE(nullptr, w->payload);  // still held: one reference is left
    tavrin_v2_remote_reply_waiter_release(w);
    // A small response buffer goes back to the recycler.
    EXPECT_EQ(idle_before + (c.kind == kResponse ? 1 : 0), tavrin_v2_frame_recycler_idle_count());
  }
}

TEST(ReplyWaiter, FirstCompletionWinsAndLaterOnesOnlyReleaseTheirPayload) {
  struct Completion {
    int kind;
    int reason;
    const char* payload;  // null: none
    const char* detail;
  };
  const struct {
    const char* name;
    Completion first;
    Completion second;
  } cases[] = {
      {"response then deadletter", {kResponse, 0, "resp", nullptr}, {kDeadletter, 4, "dead", "late"}},
      {"deadletter then response", {kDeadletter, 11, "dead", "why"}, {kResponse, 0, "resp", nullptr}},
      {"no reply then response", {kNone, 8, nullptr, "runtime stopped"}, {kResponse, 0, "resp", nullptr}},
      {"no reply twice", {kNone, 6, nullptr, "failed to copy"}, {kNone, 8, nullptr, "runtime stopped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* w = new_waiter();
    auto complete = [&](const Completion& x) {
      void* p = x.payload != nullptr ? payload_of_kind(x.kind, x.payload) : nullptr;
      tavrin_v2_remote_reply_waiter_complete(w, x.kind, x.reason, p, x.payload != nullptr ? strlen(x.payload) : 0,
                                             x.detail);
    };
    complete(c.first);
    complete(c.second);
    Reply r;
    wait_into(w, 0, &r);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(c.first.kind, r.kind);
    EXPECT_EQ(c.first.reason, r.reason);
    EXPECT_EQ(c.first.payload != nullptr ? c.first.payload : "", r.bytes());
    EXPECT_STREQ(c.first.detail != nullptr ? c.first.detail : "", r.detail);
    tavrin_v2_remote_reply_waiter_release(w);
  }
}

// The completion moves to the caller: the waiter keeps no payload, so the
// caller's release and the waiter's last release never meet.
TEST(ReplyWaiter, WaitMovesTheCompletionOut) {
  auto* w = new_waiter();
  tavrin_v2_remote_reply_waiter_complete(w, kDeadletter, 5, heap_payload("deadletter"), 10, "handoff failed");
  {
    Reply r;
    wait_into(w, kDeadlineMs, &r);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(kDeadletter, r.kind);
    EXPECT_EQ(5, r.reason);
    EXPECT_EQ("deadletter", r.bytes());
    EXPECT_STREQ("handoff failed", r.detail);
    EXPECT_EQ(nullptr, w->payload);
    EXPECT_EQ(0u, w->payload_length);
  }
  // A second wait finds the completion without its payload.
  Reply again;
  wait_into(w, 0, &again);
  EXPECT_EQ(0, again.status);
  EXPECT_EQ(kDeadletter, again.kind);
  EXPECT_EQ(nullptr, again.payload);
  EXPECT_EQ(0u, again.length);
  tavrin_v2_remote_reply_waiter_release(w);
}

TEST(ReplyWaiter, DetailIsCutAndTheCallersBufferAlwaysTerminated) {
  const std::string long_text(300, 'x');
  const struct {
    const char* name;
    const char* stored;     // detail given to complete
    size_t buffer_size;     // caller's buffer
    std::string expected;   // what the caller reads
  } cases[] = {
      {"cut to 159 on completion", long_text.c_str(), 400, std::string(159, 'x')},
      {"cut to the caller's buffer", "remote endpoint said no", 7, "remote"},
      {"empty detail clears the buffer", "", 32, ""},
      {"null detail clears the buffer", nullptr, 32, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* w = new_waiter();
    tavrin_v2_remote_reply_waiter_complete(w, kNone, 6, nullptr, 0, c.stored);
    std::vector<char> buffer(c.buffer_size + 1, '#');  // one guard byte
    int kind = 0, reason = 0;
    void* payload = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(0, tavrin_v2_remote_reply_waiter_wait(w, 0, &kind, &payload, &length, &reason, buffer.data(),
                                                    c.buffer_size));
    EXPECT_EQ(c.expected, std::string(buffer.data()));
    EXPECT_EQ('#', buffer[c.buffer_size]);
    tavrin_v2_remote_reply_waiter_release(w);
  }
  // No buffer, or one of size 0, is left alone.
  auto* w = new_waiter();
  tavrin_v2_remote_reply_waiter_complete(w, kNone, 6, nullptr, 0, "text");
  char untouched = '#';
  int kind = 0, reason = 0;
  void* payload = nullptr;
  uint64_t length = 0;
  EXPECT_EQ(0, tavrin_v2_remote_reply_waiter_wait(w, 0, &kind, &payload, &length, &reason, &untouched, 0));
  EXPECT_EQ('#', untouched);
  EXPECT_EQ(0, tavrin_v2_remote_reply_waiter_wait(w, 0, &kind, &payload, &length, &reason, nullptr, 16));
  tavrin_v2_remote_reply_waiter_release(w);
}

TEST(ReplyWaiter, TimeoutMarksExpiredAndALateCompletionIsKeptUnread) {
  for (uint32_t timeout_ms : {0u, 5u}) {
    SCOPED_TRACE(timeout_ms);
    auto* w = new_waiter();
    Reply r;
    wait_into(w, timeout_ms, &r);
    EXPECT_EQ(-6, r.status);
    EXPECT_EQ(kNone, r.kind);
    EXPECT_EQ(nullptr, r.payload);
    EXPECT_EQ(0u, r.length);
    EXPECT_EQ(kReasonDeliveryFailed, r.reason);
    EXPECT_STREQ("remote reply timed out", r.detail);
    EXPECT_EQ(1, tavrin_v2_remote_reply_waiter_is_expired(w));
    // Completion ignores the flag; the payload dies with the waiter.
    tavrin_v2_remote_reply_waiter_complete(w, kResponse, 0, frame_payload("late"), 4, nullptr);
    EXPECT_EQ(1, w->completed);
    tavrin_v2_remote_reply_waiter_release(w);
  }
  // The time-out text is cut to the caller's buffer too.
  auto* w = new_waiter();
  char small[7];
  int kind = 0, reason = 0;
  void* payload = nullptr;
  uint64_t length = 0;
  EXPECT_EQ(-6, tavrin_v2_remote_reply_waiter_wait(w, 0, &kind, &payload, &length, &reason, small, sizeof(small)));
  EXPECT_STREQ("remote", small);
  tavrin_v2_remote_reply_waiter_release(w);
}

TEST(ReplyWaiter, CompletedWaiterIsNotExpiredByAZeroTimeout) {
  auto* w = new_waiter();
  tavrin_v2_remote_reply_waiter_complete(w, kResponse, 0, frame_payload("r"), 1, nullptr);
  Reply r;
  wait_into(w, 0, &r);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0, tavrin_v2_remote_reply_waiter_is_expired(w));
  tavrin_v2_remote_reply_waiter_release(w);
}

// The wait's own time-out is far beyond the test's deadline, so only the
// completion's wake-up can end it in time.
TEST(ReplyWaiter, CompletionFromAnotherThreadWakesABlockedWait) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto* w = new_waiter();
    std::atomic<pid_t> tid{-1};
    std::atomic<bool> done{false};
    Reply r;
    std::thread waiter_thread([&] {
      tid.store(current_tid());
      wait_into(w, 6 * kDeadlineMs, &r);
      done.store(true);
    });
    EXPECT_TRUE(eventually([&] { return tid.load() != -1 && blocked_on_condition(tid.load(), w); }));
    tavrin_v2_remote_reply_waiter_complete(w, kResponse, 0, frame_payload("wake"), 4, nullptr);
    const bool woke = eventually([&] { return done.load(); });
    if (!woke) {
      // Lost wake-up: free the thread so the test can report it.
      tavrin::v2::port::MutexLock lock(&w->mu);
      w->cond.SignalAll();
    }
    waiter_thread.join();
    tavrin_v2_remote_reply_waiter_release(w);
    ASSERT_TRUE(woke);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(kResponse, r.kind);
    EXPECT_EQ("wake", r.bytes());
  }
}

// A sink that records what it was offered and takes it (and its bytes,
// which it frees as told) or not.
struct Sink {
  bool take = true;
  int calls = 0;
  int kind = -1;
  int reason = -1;
  std::string payload;
  std::string detail;

  static int offer(void* user, int kind, int reason, void* payload, uint64_t length, void (*release)(void*),
                   const char* detail) {
    auto* sink = static_cast<Sink*>(user);
    ++sink->calls;
    sink->kind = kind;
    sink->reason = reason;
    sink->payload.assign(static_cast<const char*>(payload), payload != nullptr ? length : 0);
    sink->detail = detail != nullptr ? detail : "";
    if (!sink->take) return 0;
    release(payload);
    return 1;
  }
};

// The first completion is offered to an attached sink once; the sink's own
// reference goes when it takes the completion or is detached, never twice.
TEST(ReplyWaiter, SinkIsOfferedTheFirstCompletionOrDetachedOnce) {
  const struct {
    const char* name;
    bool sink_takes;
    bool detach_first;  // before any completion
    int expire;
    int detached;  // what detach returns
    int was_pending;
    int expired_after;
  } cases[] = {
      {"taken", true, false, 1, 0, 0, 0},
      {"refused, then detached", false, false, 1, 1, 0, 0},
      {"detached at the deadline", true, true, 1, 1, 1, 1},
      {"detached at stop", true, true, 0, 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* w = new_waiter();
    Sink sink;
    sink.take = c.sink_takes;
    tavrin_v2_remote_reply_waiter_attach_sink(w, &Sink::offer, &sink);
    EXPECT_EQ(2, refs(w));
    int was_pending = -1;
    if (c.detach_first) {
      EXPECT_EQ(c.detached, tavrin_v2_remote_reply_waiter_detach_sink(w, c.expire, &was_pending));
      tavrin_v2_remote_reply_waiter_release(w);  // the sink's, now the caller's
    }
    tavrin_v2_remote_reply_waiter_complete(w, kResponse, 0, frame_payload("resp"), 4, "why");
    tavrin_v2_remote_reply_waiter_complete(w, kDeadletter, 4, heap_payload("late"), 4, nullptr);
    if (!c.detach_first) {
      EXPECT_EQ(c.detached, tavrin_v2_remote_reply_waiter_detach_sink(w, c.expire, &was_pending));
      if (c.detached == 1) tavrin_v2_remote_reply_waiter_release(w);
    }
    EXPECT_EQ(c.detach_first ? 0 : 1, sink.calls);
    if (sink.calls == 1) {
      EXPECT_EQ(kResponse, sink.kind);
      EXPECT_EQ(0, sink.reason);
      EXPECT_EQ("resp", sink.payload);
      EXPECT_EQ("why", sink.detail);
    }
    EXPECT_EQ(c.detached == 1 ? c.was_pending : 0, was_pending);
    EXPECT_EQ(c.expired_after, tavrin_v2_remote_reply_waiter_is_expired(w));
    // Only the caller's reference is left, and the completion stays unread
    // in the waiter whatever the sink did; its bytes went with the sink
    // that took them.
    EXPECT_EQ(1, refs(w));
    EXPECT_EQ(1, w->completed);
    EXPECT_EQ(sink.calls == 1 && c.sink_takes, w->payload == nullptr);
    tavrin_v2_remote_reply_waiter_release(w);
  }
}

// --- registry

TEST_F(RegistryTest, RegisterRefusesBadArgumentsWithoutTakingAReference) {
  auto* w = Waiter();
  const struct {
    const char* name;
    tavrin_v2_remote_reply_registry_t* reg;
    const char* id;
    tavrin_v2_remote_reply_waiter_t* waiter;
  } cases[] = {
      {"null registry", nullptr, "m", w},
      {"null waiter", &reg_, "m", nullptr},
      {"null id", &reg_, nullptr, w},
      {"empty id", &reg_, "", w},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(-1, tavrin_v2_remote_reply_registry_register(c.reg, c.id, c.waiter));
  }
  EXPECT_EQ(1, refs(w));
  EXPECT_EQ(0u, entry_count(&reg_));
  EXPECT_EQ(-1, tavrin_v2_remote_reply_registry_init(nullptr));
}

TEST_F(RegistryTest, DuplicateIdIsRefusedWhileLiveOrRemembered) {
  auto* live = Waiter();
  auto* other = Waiter();
  ASSERT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg_, "m-live", live));
  EXPECT_EQ(2, refs(live));
  EXPECT_EQ(-3, tavrin_v2_remote_reply_registry_register(&reg_, "m-live", other));
  // The same waiter under the same id is a duplicate too.
  EXPECT_EQ(-3, tavrin_v2_remote_reply_registry_register(&reg_, "m-live", live));
  EXPECT_EQ(2, refs(live));

  RegisterAndExpire("m-gone-", 1);
  EXPECT_EQ(-3, tavrin_v2_remote_reply_registry_register(&reg_, "m-gone-0", other));
  EXPECT_EQ(1, refs(other));
  // A different id with a shared prefix is not a duplicate.
  EXPECT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg_, "m-gone-00", other));
  EXPECT_EQ((std::vector<std::string>{"L:m-live", "T:m-gone-0", "L:m-gone-00"}), entries(&reg_));
}

TEST_F(RegistryTest, RegisterWithoutMemoryLeavesNothingBehind) {
  auto* w = Waiter();
  const struct {
    const char* name;
    int prefill;       // entries registered first
    uint64_t fail_nth;
  } cases[] = {
      {"first array cannot be made", 0, 1},
      {"id copy fails after the array grew", 0, 2},
      {"array full and cannot grow", 4, 1},
      {"id copy fails with room in the array", 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrin_v2_remote_reply_registry_t reg;
    ASSERT_EQ(0, tavrin_v2_remote_reply_registry_init(&reg));
    for (int i = 0; i < c.prefill; ++i) {
      ASSERT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg, numbered("pre-", i).c_str(), w));
    }
    const int32_t refs_before = refs(w);
    tavrin_v2_alloc_fail_nth(c.fail_nth);
    EXPECT_EQ(-2, tavrin_v2_remote_reply_registry_register(&reg, "m", w));
    tavrin_v2_alloc_fail_nth(0);
    EXPECT_EQ(refs_before, refs(w));
    EXPECT_EQ(static_cast<size_t>(c.prefill), entry_count(&reg));
    // The id was not kept: it registers now.
    EXPECT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg, "m", w));
    tavrin_v2_remote_reply_registry_destroy(&reg);
    EXPECT_EQ(1, refs(w));
  }
}

TEST_F(RegistryTest, TakeHandsOverTheReferenceOrReportsATombstone) {
  auto* a = Waiter();
  auto* b = Waiter();
  ASSERT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg_, "a", a));
  ASSERT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg_, "b", b));
  ASSERT_EQ(1, tavrin_v2_remote_reply_registry_expire(&reg_, b));

  int tombstone = -1;
  EXPECT_EQ(a, tavrin_v2_remote_reply_registry_take(&reg_, "a", &tombstone));
  EXPECT_EQ(0, tombstone);
  EXPECT_EQ(2, refs(a));  // the registry's reference is now ours
  tavrin_v2_remote_reply_waiter_release(a);

  tombstone = -1;
  EXPECT_EQ(nullptr, tavrin_v2_remote_reply_registry_take(&reg_, "b", &tombstone));
  EXPECT_EQ(1, tombstone);
  EXPECT_EQ(0u, entry_count(&reg_));

  // Taken ids are gone; nothing matches any more.
  for (const char* id : {"a", "b", "c", "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(id != nullptr ? id : "(null)");
    tombstone = -1;
    EXPECT_EQ(nullptr, tavrin_v2_remote_reply_registry_take(&reg_, id, &tombstone));
    EXPECT_EQ(0, tombstone);
  }
  EXPECT_EQ(nullptr, tavrin_v2_remote_reply_registry_take(nullptr, "a", &tombstone));
  EXPECT_EQ(nullptr, tavrin_v2_remote_reply_registry_take(&reg_, "a", nullptr));

  // A taken tombstone frees its id for a new exchange.
  EXPECT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg_, "b", b));
  EXPECT_EQ(b, tavrin_v2_remote_reply_registry_take(&reg_, "b", nullptr));
  tavrin_v2_remote_reply_waiter_release(b);
}

TEST_F(RegistryTest, TakeByPointerRemovesOnlyTheLiveEntryOfThatWaiter) {
  auto* a = Waiter();
  auto* b = Waiter();
  auto* c = Waiter();
  ASSERT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg_, "a", a));
  ASSERT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg_, "b", b));
  ASSERT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg_, "c", c));
  ASSERT_EQ(1, tavrin_v2_remote_reply_registry_expire(&reg_, c));

  EXPECT_EQ(1, tavrin_v2_remote_reply_registry_take_by_pointer(&reg_, b));
  EXPECT_EQ(1, refs(b));
  EXPECT_EQ(0, tavrin_v2_remote_reply_registry_take_by_pointer(&reg_, b));
  EXPECT_EQ(0, tavrin_v2_remote_reply_registry_take_by_pointer(&reg_, c));  // only a tombstone
  EXPECT_EQ(0, tavrin_v2_remote_reply_registry_take_by_pointer(&reg_, nullptr));
  EXPECT_EQ(0, tavrin_v2_remote_reply_registry_take_by_pointer(nullptr, a));
  EXPECT_EQ(1, refs(b));
  EXPECT_EQ(2, refs(a));
  EXPECT_EQ((std::vector<std::string>{"L:a", "T:c"}), entries(&reg_));
}

TEST_F(RegistryTest, ExpireTurnsTheLiveEntryIntoATombstone) {
  auto* w = Waiter();
  auto* stranger = Waiter();
  ASSERT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg_, "m", w));
  EXPECT_EQ(1, tavrin_v2_remote_reply_registry_expire(&reg_, w));
  EXPECT_EQ(1, refs(w));  // a tombstone holds no reference
  EXPECT_EQ((std::vector<std::string>{"T:m"}), entries(&reg_));
  EXPECT_EQ(0, tavrin_v2_remote_reply_registry_expire(&reg_, w));
  EXPECT_EQ(0, tavrin_v2_remote_reply_registry_expire(&reg_, stranger));
  EXPECT_EQ(0, tavrin_v2_remote_reply_registry_expire(&reg_, nullptr));
  EXPECT_EQ(0, tavrin_v2_remote_reply_registry_expire(nullptr, w));
  EXPECT_EQ(1, refs(w));
}

// The registry's reference may be the last one: expire then frees the waiter
// and the payload a late completion left in it.
TEST_F(RegistryTest, ExpireMayDropTheLastReference) {
  auto* w = new_waiter();
  ASSERT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg_, "m", w));
  tavrin_v2_remote_reply_waiter_release(w);  // the handler is gone
  tavrin_v2_remote_reply_waiter_complete(w, kDeadletter, 7, heap_payload("unread"), 6, nullptr);
  EXPECT_EQ(1, tavrin_v2_remote_reply_registry_expire(&reg_, w));
  EXPECT_EQ(1u, tombstone_count(&reg_));
}

// All 65 are registered first, so the array never needs room and only
// expire's own limit is at work.
TEST_F(RegistryTest, SixtyFiveExpiriesKeepTheNewestSixtyFourTombstones) {
  std::vector<tavrin_v2_remote_reply_waiter_t*> waiters;
  for (int i = 0; i < 65; ++i) {
    waiters.push_back(Waiter());
    ASSERT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg_, numbered("id-", i).c_str(), waiters[i]));
  }
  for (int i = 0; i < 65; ++i) {
    ASSERT_EQ(1, tavrin_v2_remote_reply_registry_expire(&reg_, waiters[i]));
    EXPECT_EQ(static_cast<size_t>(i < 64 ? i + 1 : 64), tombstone_count(&reg_));
  }
  EXPECT_EQ(64u, entry_count(&reg_));
  EXPECT_EQ("T:id-1", entries(&reg_).front());
  EXPECT_EQ("T:id-64", entries(&reg_).back());

  // The next oldest is still remembered; the oldest id is usable again.
  auto* w = Waiter();
  EXPECT_EQ(-3, tavrin_v2_remote_reply_registry_register(&reg_, "id-1", w));
  EXPECT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg_, "id-0", w));
}

// Live entries are never pruned, and tombstones are pruned oldest first
// wherever they sit among live entries.
TEST_F(RegistryTest, PruneRemovesOldestTombstonesAndKeepsLiveEntriesInOrder) {
  auto* live1 = Waiter();
  auto* live3 = Waiter();
  RegisterAndExpire("t0-", 1);
  ASSERT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg_, "live1", live1));
  RegisterAndExpire("t2-", 1);
  ASSERT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg_, "live3", live3));
  RegisterAndExpire("t4-", 1);

  const struct {
    size_t limit;
    std::vector<std::string> expected;
  } cases[] = {
      {3, {"T:t0-0", "L:live1", "T:t2-0", "L:live3", "T:t4-0"}},
      {1, {"L:live1", "L:live3", "T:t4-0"}},
      {0, {"L:live1", "L:live3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    {
      tavrin::v2::port::MutexLock lock(&reg_.mu);
      tavrin_v2_remote_reply_registry_prune_tombstones_locked(&reg_, c.limit);
    }
    EXPECT_EQ(c.expected, entries(&reg_));
  }
  EXPECT_EQ(2, refs(live1));
  EXPECT_EQ(2, refs(live3));
}

TEST_F(RegistryTest, FullArrayPrunesToSixtyThreeTombstonesBeforeGrowing) {
  // 64 tombstones fill an array of 64 (4, 8, 16, 32, 64).
  RegisterAndExpire("id-", 64);
  ASSERT_EQ(64u, reg_.capacity);
  ASSERT_EQ(64u, entry_count(&reg_));

  auto* w = Waiter();
  ASSERT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg_, "new", w));
  EXPECT_EQ(64u, reg_.capacity);  // room came from the oldest tombstone
  EXPECT_EQ(63u, tombstone_count(&reg_));
  EXPECT_EQ("T:id-1", entries(&reg_).front());
  EXPECT_EQ("L:new", entries(&reg_).back());
  EXPECT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg_, "id-0", w));
  EXPECT_EQ(-3, tavrin_v2_remote_reply_registry_register(&reg_, "id-1", w));
  // That filled the array again; 63 tombstones are within the limit, so
  // it grows instead of dropping more.
  EXPECT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg_, "third", w));
  EXPECT_EQ(128u, reg_.capacity);
  EXPECT_EQ(63u, tombstone_count(&reg_));
}

TEST_F(RegistryTest, FullArrayOfLiveEntriesGrowsByDoubling) {
  auto* w = Waiter();
  const size_t capacities[] = {4, 4, 4, 4, 8, 8, 8, 8, 16};
  for (size_t i = 0; i < sizeof(capacities) / sizeof(capacities[0]); ++i) {
    ASSERT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg_, numbered("m", i).c_str(), w));
    EXPECT_EQ(capacities[i], reg_.capacity) << "after " << i + 1 << " entries";
  }
  EXPECT_EQ(10, refs(w));
}

TEST_F(RegistryTest, AbortCompletesEveryLiveWaiterWithoutAReply) {
  auto* a = Waiter();
  auto* b = Waiter();
  auto* done = Waiter();
  ASSERT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg_, "a", a));
  RegisterAndExpire("gone-", 1);
  ASSERT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg_, "b", b));
  // A waiter already completed keeps its first completion.
  ASSERT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg_, "done", done));
  tavrin_v2_remote_reply_waiter_complete(done, kResponse, 0, frame_payload("resp"), 4, nullptr);

  tavrin_v2_remote_reply_registry_abort(&reg_, "runtime stopped");
  EXPECT_EQ(0u, entry_count(&reg_));
  for (auto* w : {a, b}) {
    EXPECT_EQ(1, refs(w));
    Reply r;
    wait_into(w, 0, &r);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kNone, r.kind);
    EXPECT_EQ(kReasonRuntimeStopped, r.reason);
    EXPECT_EQ(nullptr, r.payload);
    EXPECT_EQ(0u, r.length);
    EXPECT_STREQ("runtime stopped", r.detail);
  }
  Reply r;
  wait_into(done, 0, &r);
  EXPECT_EQ(kResponse, r.kind);
  EXPECT_EQ("resp", r.bytes());
  // Tombstones went too.
  EXPECT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg_, "gone-0", a));
  tavrin_v2_remote_reply_registry_abort(nullptr, "x");
}

TEST_F(RegistryTest, DestroyAbortsWithItsOwnTextAndTheRegistryCanStartAgain) {
  auto* w = Waiter();
  ASSERT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg_, "m", w));
  RegisterAndExpire("gone-", 3);
  tavrin_v2_remote_reply_registry_destroy(&reg_);
  EXPECT_EQ(nullptr, reg_.entries);
  EXPECT_EQ(1, refs(w));
  Reply r;
  wait_into(w, 0, &r);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(kNone, r.kind);
  EXPECT_EQ(kReasonRuntimeStopped, r.reason);
  EXPECT_STREQ("remote reply registry destroyed", r.detail);

  ASSERT_EQ(0, tavrin_v2_remote_reply_registry_init(&reg_));
  EXPECT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg_, "m", Waiter()));
  tavrin_v2_remote_reply_registry_destroy(nullptr);
}

// Handlers blocked in their waits all return when the registry is aborted.
TEST_F(RegistryTest, AbortReleasesHandlersBlockedInTheirWaits) {
  constexpr int kHandlers = 6;
  std::vector<Reply> replies(kHandlers);
  std::atomic<int> registered{0};
  std::vector<std::thread> handlers;
  for (int i = 0; i < kHandlers; ++i) {
    handlers.emplace_back([&, i] {
      auto* w = new_waiter();
      EXPECT_EQ(0, tavrin_v2_remote_reply_registry_register(&reg_, numbered("req-", i).c_str(), w));
      registered.fetch_add(1);
      wait_into(w, kDeadlineMs, &replies[i]);
      tavrin_v2_remote_reply_waiter_release(w);
    });
  }
  ASSERT_TRUE(eventually([&] { return registered.load() == kHandlers; }));
  tavrin_v2_remote_reply_registry_abort(&reg_, "runtime stopped");
  for (auto& t : handlers) t.join();
  for (const auto& r : replies) {
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kReasonRuntimeStopped, r.reason);
    EXPECT_STREQ("runtime stopped", r.detail);
  }
}

// Handlers register and wait, some with a time-out short enough to expire;
// completers answer by id (the processor matching a response) or by pointer
// (a failure path emitting a deadletter). An exchange is delivered or timed
// out, never both, and only an expired one is ever seen as a tombstone.
TEST_F(RegistryTest, HandlersCompletersAndExpiriesRace) {
  constexpr int kHandlers = 4;
  constexpr int kPerHandler = 200;
  constexpr int kCompleters = 3;
  constexpr int kTotal = kHandlers * kPerHandler;

  struct Item {
    int index;
    tavrin_v2_remote_reply_waiter_t* waiter;  // the item's own reference
  };
  std::mutex queue_mu;
  std::condition_variable queue_cv;
  std::deque<Item> queue;
  bool closed = false;

  std::vector<std::atomic<int>> delivered(kTotal);   // handler got a reply
  std::vector<std::atomic<int>> timed_out(kTotal);   // handler's wait expired
  std::vector<std::atomic<int>> late(kTotal);        // completer met a tombstone
  std::atomic<int> refused{0};

  auto id_of = [](int index) { return numbered("msg-", index); };

  std::vector<std::thread> completers;
  for (int c = 0; c < kCompleters; ++c) {
    completers.emplace_back([&] {
      for (;;) {
        Item item;
        {
          std::unique_lock<std::mutex> lock(queue_mu);
          queue_cv.wait(lock, [&] { return closed || !queue.empty(); });
          if (queue.empty()) return;
          item = queue.front();
          queue.pop_front();
        }
        const std::string id = id_of(item.index);
        if (item.index % 2 == 0) {
          int tombstone = 0;
          auto* w = tavrin_v2_remote_reply_registry_take(&reg_, id.c_str(), &tombstone);
          if (w != nullptr) {
            tavrin_v2_remote_reply_waiter_complete(w, kResponse, 0, frame_payload(id), id.size(), nullptr);
            tavrin_v2_remote_reply_waiter_release(w);
          } else if (tombstone) {
            late[item.index].store(1);
          }
        } else {
          tavrin_v2_remote_reply_registry_take_by_pointer(&reg_, item.waiter);
          tavrin_v2_remote_reply_waiter_complete(item.waiter, kDeadletter, 4, heap_payload(id), id.size(), "dl");
        }
        tavrin_v2_remote_reply_waiter_release(item.waiter);
      }
    });
  }

  std::vector<std::thread> handlers;
  for (int h = 0; h < kHandlers; ++h) {
    handlers.emplace_back([&, h] {
      for (int k = 0; k < kPerHandler; ++k) {
        const int index = h * kPerHandler + k;
        const std::string id = id_of(index);
        auto* w = new_waiter();
        if (tavrin_v2_remote_reply_registry_register(&reg_, id.c_str(), w) != 0) {
          refused.fetch_add(1);
          tavrin_v2_remote_reply_waiter_release(w);
          continue;
        }
        tavrin_v2_remote_reply_waiter_retain(w);  // the item's reference
        auto hand_over = [&] {
          {
            std::lock_guard<std::mutex> lock(queue_mu);
            queue.push_back(Item{index, w});
          }
          queue_cv.notify_one();
        };
        // Slots 0-1 of every 8: the answer comes only after the expiry.
        // Slots 2-3: it races a wait that gives up at once. Others: it
        // arrives in time.
        const int slot = k % 8;
        if (slot >= 2) hand_over();
        Reply r;
        wait_into(w, slot < 4 ? 0 : kDeadlineMs, &r);
        if (r.status == 0) {
          delivered[index].store(1);
          EXPECT_EQ(index % 2 == 0 ? kResponse : kDeadletter, r.kind);
          EXPECT_EQ(id, r.bytes());
        } else {
          EXPECT_EQ(-6, r.status);
          timed_out[index].store(1);
          tavrin_v2_remote_reply_registry_expire(&reg_, w);
        }
        if (slot < 2) hand_over();
        tavrin_v2_remote_reply_waiter_release(w);
      }
    });
  }
  for (auto& t : handlers) t.join();
  {
    std::lock_guard<std::mutex> lock(queue_mu);
    closed = true;
  }
  queue_cv.notify_all();
  for (auto& t : completers) t.join();

  EXPECT_EQ(0, refused.load());
  int delivered_count = 0;
  int late_count = 0;
  for (int i = 0; i < kTotal; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(delivered[i].load(), timed_out[i].load());
    if (late[i].load()) {
      EXPECT_EQ(1, timed_out[i].load());
    }
    delivered_count += delivered[i].load();
    late_count += late[i].load();
  }
  // Every exchange with the long wait was answered, and answers after the
  // expiry met tombstones (unless 64 newer expiries pruned them first).
  EXPECT_GE(delivered_count, kTotal / 2);
  EXPECT_GT(late_count, 0);
  EXPECT_LE(tombstone_count(&reg_), 64u);
  for (const auto& e : entries(&reg_)) EXPECT_EQ('T', e[0]) << e;
}

}  // namespace
