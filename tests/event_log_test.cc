// Event log: the public layouts, append and the 64-slot ring, the copy-since
// arithmetic (missed, remaining, flags, `after` at the top of the range), a
// host reading incrementally, the failure paths, and appenders racing a
// reader.
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "tavrin_runtime_v2.h"
#include "test_util.h"
#include "v2/src/host/alloc.h"
#include "v2/src/runtime/event_log.h"

namespace {

using Event = tavrin_v2_monitor_event_t;
using Snapshot = tavrin_v2_event_log_snapshot_t;

constexpr uint32_t kHasEvents = TAVRIN_V2_EVENT_LOG_SNAPSHOT_HAS_EVENTS;
constexpr uint32_t kHasMissed = TAVRIN_V2_EVENT_LOG_SNAPSHOT_HAS_MISSED;
constexpr uint32_t kHasRemaining = TAVRIN_V2_EVENT_LOG_SNAPSHOT_HAS_REMAINING;
constexpr uint32_t kLatestAhead = TAVRIN_V2_EVENT_LOG_SNAPSHOT_LATEST_AHEAD;
static_assert(kHasEvents == 0x1 && kHasMissed == 0x2 && kHasRemaining == 0x4 && kLatestAhead == 0x8);

// Hosts read these records with their own headers; a moved field breaks them.
static_assert(offsetof(Event, log_sequence) == 0 && offsetof(Event, change_sequence) == 8 &&
              offsetof(Event, time_ns) == 16 && offsetof(Event, generation) == 24 &&
              offsetof(Event, kind) == 32 && offsetof(Event, value) == 36 && offsetof(Event, a) == 40 &&
              offsetof(Event, b) == 48 && sizeof(Event) == 56);
static_assert(offsetof(Snapshot, after_sequence) == 0 && offsetof(Snapshot, latest_sequence) == 8 &&
              offsetof(Snapshot, missed) == 16 && offsetof(Snapshot, remaining) == 24 &&
              offsetof(Snapshot, count) == 32 && offsetof(Snapshot, events) == 40 && sizeof(Snapshot) == 48);

// The n-th event handed to append (1-based): every field derived from n, so
// an event copied from the wrong slot or with a field dropped is caught.
// The log_sequence given is junk that append must replace.
Event event_for(uint64_t n) {
  Event e{};
  e.log_sequence = 0xdeadbeef;
  e.change_sequence = 1000 + n;
  e.time_ns = n * 1000003;
  e.generation = n / 10;
  e.kind = static_cast<uint32_t>(n % 17) + 1;
  e.value = static_cast<uint32_t>(n * 7);
  e.a = n * 3;
  e.b = ~n;
  return e;
}

void expect_event(const Event& got, uint64_t n) {
  Event want = event_for(n);
  want.log_sequence = n;
  EXPECT_EQ(0, memcmp(&got, &want, sizeof(Event))) << "event with log sequence " << n << " (got "
                                                     << got.log_sequence << ")";
}

bool all_zero(const Snapshot& s) {
  static const Snapshot zero{};
  return memcmp(&s, &zero, sizeof(Snapshot)) == 0;
}

// Frees the snapshot however the test leaves.
struct OwnedSnapshot {
  Snapshot s{};
  ~OwnedSnapshot() { tavrin_v2_runtime_free_event_log_snapshot(&s); }
};

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, tavrin_v2_runtime_event_log_init(log_.get())); }
  void TearDown() override { tavrin_v2_runtime_event_log_destroy(log_.get()); }

  void append(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      ++appended_;
      Event e = event_for(appended_);
      tavrin_v2_runtime_event_log_append(log_.get(), &e);
    }
  }

  std::unique_ptr<tavrin_v2_event_log_t> log_ = std::make_unique<tavrin_v2_event_log_t>();
  uint64_t appended_ = 0;
};

// Every copy splits the events after `after` into missed, copied and
// remaining: together they are all of them.
void expect_accounted(const Snapshot& s) {
  const uint64_t after_it = s.latest_sequence > s.after_sequence ? s.latest_sequence - s.after_sequence : 0;
  EXPECT_EQ(after_it, s.missed + s.count + s.remaining);
  EXPECT_EQ(s.count == 0, s.events == nullptr);
}

TEST_F(EventLogTest, FreshLogCopiesNothing) {
  for (uint64_t after : {uint64_t{0}, uint64_t{5}, UINT64_MAX}) {
    OwnedSnapshot o;
    ASSERT_EQ(0, tavrin_v2_runtime_event_log_copy_since(log_.get(), after, 0, &o.s));
    EXPECT_EQ(after, o.s.after_sequence);
    EXPECT_EQ(0u, o.s.latest_sequence);
    EXPECT_EQ(0u, o.s.missed);
    EXPECT_EQ(0u, o.s.remaining);
    EXPECT_EQ(0u, o.s.count);
    EXPECT_EQ(nullptr, o.s.events);
    EXPECT_EQ(0u, tavrin_v2_runtime_event_log_snapshot_flags(&o.s));
  }
}

TEST_F(EventLogTest, CopySinceAfterSeventyEvents) {
  append(70);  // log sequences 7 to 70 are retained
  struct Case {
    const char* name;
    uint64_t after;
    uint64_t max;
    uint64_t first;  // log sequence of the first copied event
    uint64_t count;
    uint64_t missed;
    uint64_t remaining;
    uint32_t flags;
  };
  const Case cases[] = {
      {"everything", 0, 0, 7, 64, 6, 0, 0xB},
      {"a window in the middle", 60, 4, 61, 4, 0, 6, 0xD},
      {"max 0 is no limit", 60, 0, 61, 10, 0, 0, 0x9},
      {"max above what is there", 68, 10, 69, 2, 0, 0, 0x9},
      {"max of all ones", 0, UINT64_MAX, 7, 64, 6, 0, 0xB},
      {"one overwritten", 5, 0, 7, 64, 1, 0, 0xB},
      {"just the oldest retained", 6, 0, 7, 64, 0, 0, 0x9},
      {"missed and limited", 0, 1, 7, 1, 6, 63, 0xF},
      {"only the newest", 69, 1, 70, 1, 0, 0, 0x9},
      {"up to date", 70, 0, 0, 0, 0, 0, 0x0},
      {"ahead of the log", 100, 0, 0, 0, 0, 0, 0x0},
      {"one below the top", UINT64_MAX - 1, 0, 0, 0, 0, 0, 0x0},
      {"the top: no wrap to 0", UINT64_MAX, 0, 0, 0, 0, 0, 0x0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnedSnapshot o;
    ASSERT_EQ(0, tavrin_v2_runtime_event_log_copy_since(log_.get(), c.after, c.max, &o.s));
    EXPECT_EQ(c.after, o.s.after_sequence);
    EXPECT_EQ(70u, o.s.latest_sequence);
    EXPECT_EQ(c.count, o.s.count);
    EXPECT_EQ(c.missed, o.s.missed);
    EXPECT_EQ(c.remaining, o.s.remaining);
    EXPECT_EQ(c.flags, tavrin_v2_runtime_event_log_snapshot_flags(&o.s));
    expect_accounted(o.s);
    if (o.s.count != c.count) continue;
    for (uint64_t i = 0; i < c.count; ++i) expect_event(o.s.events[i], c.first + i);
  }
}

// Around and past the wrap of the ring: the oldest retained event, the
// missed count and the slot arithmetic for reads that start anywhere.
TEST_F(EventLogTest, RingWrapAround) {
  struct Case {
    uint64_t total;
    uint64_t oldest;
    uint64_t missed_from_0;
  };
  const Case cases[] = {
      {1, 1, 0}, {63, 1, 0}, {64, 1, 0}, {65, 2, 1}, {127, 64, 63}, {128, 65, 64}, {129, 66, 65}, {1000, 937, 936},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " events");
    tavrin_v2_runtime_event_log_destroy(log_.get());
    ASSERT_EQ(0, tavrin_v2_runtime_event_log_init(log_.get()));
    appended_ = 0;
    append(c.total);
    EXPECT_EQ(c.total % 64, log_->next_index);

    OwnedSnapshot all;
    ASSERT_EQ(0, tavrin_v2_runtime_event_log_copy_since(log_.get(), 0, 0, &all.s));
    EXPECT_EQ(c.total, all.s.latest_sequence);
    EXPECT_EQ(c.missed_from_0, all.s.missed);
    ASSERT_EQ(c.total - c.oldest + 1, all.s.count);
    for (uint64_t i = 0; i < all.s.count; ++i) expect_event(all.s.events[i], c.oldest + i);

    // Three events from every retained starting point.
    for (uint64_t after = c.oldest - 1; after < c.total; ++after) {
      OwnedSnapshot o;
      ASSERT_EQ(0, tavrin_v2_runtime_event_log_copy_since(log_.get(), after, 3, &o.s));
      EXPECT_EQ(0u, o.s.missed);
      expect_accounted(o.s);
      for (uint64_t i = 0; i < o.s.count; ++i) expect_event(o.s.events[i], after + 1 + i);
    }
  }
}

// A host that reads after the latest sequence it has seen, and again at once
// while `remaining` says so, gets every event once, in order, and is told
// how many it lost when it fell more than 64 behind.
TEST_F(EventLogTest, IncrementalReaderSeesEachEventOnce) {
  const uint64_t bursts[] = {1, 5, 0, 64, 3, 65, 200, 2, 63};
  const uint64_t page = 10;
  uint64_t after = 0;
  uint64_t next_expected = 1;
  uint64_t missed_total = 0;
  for (uint64_t burst : bursts) {
    SCOPED_TRACE(testing::Message() << "burst of " << burst);
    append(burst);
    for (;;) {
      OwnedSnapshot o;
      ASSERT_EQ(0, tavrin_v2_runtime_event_log_copy_since(log_.get(), after, page, &o.s));
      expect_accounted(o.s);
      next_expected += o.s.missed;
      missed_total += o.s.missed;
      for (uint64_t i = 0; i < o.s.count; ++i) expect_event(o.s.events[i], next_expected++);
      after = o.s.count != 0 ? o.s.events[o.s.count - 1].log_sequence : o.s.latest_sequence;
      if (o.s.remaining == 0) break;
    }
    EXPECT_EQ(appended_ + 1, next_expected);
  }
  // The bursts of 65 and 200 came while the reader was idle and overran the
  // ring by 1 and 136 events.
  EXPECT_EQ(137u, missed_total);
}

TEST_F(EventLogTest, InvalidArgumentsAndUninitialisedLog) {
  Snapshot s;
  EXPECT_EQ(-1, tavrin_v2_runtime_event_log_init(nullptr));
  EXPECT_EQ(-1, tavrin_v2_runtime_event_log_copy_since(nullptr, 0, 0, &s));
  EXPECT_EQ(-1, tavrin_v2_runtime_event_log_copy_since(log_.get(), 0, 0, nullptr));

  // Ignored, and the log stays empty.
  Event e = event_for(1);
  tavrin_v2_runtime_event_log_append(nullptr, &e);
  tavrin_v2_runtime_event_log_append(log_.get(), nullptr);
  tavrin_v2_runtime_event_log_destroy(nullptr);
  EXPECT_EQ(0u, log_->last_sequence);
  EXPECT_EQ(0u, log_->count);

  // A zeroed record that init never reached: the undo of a partial create
  // destroys it, and a copy is refused with `out` zeroed.
  tavrin_v2_event_log_t never_initialised;
  memset(&never_initialised, 0, sizeof(never_initialised));
  tavrin_v2_runtime_event_log_append(&never_initialised, &e);
  EXPECT_EQ(0u, never_initialised.last_sequence);
  memset(&s, 0xAB, sizeof(s));
  EXPECT_EQ(-3, tavrin_v2_runtime_event_log_copy_since(&never_initialised, 0, 0, &s));
  EXPECT_TRUE(all_zero(s));
  tavrin_v2_runtime_event_log_destroy(&never_initialised);
  tavrin_v2_runtime_event_log_destroy(&never_initialised);
}

TEST_F(EventLogTest, InitZeroesAndDestroyClears) {
  append(70);
  tavrin_v2_runtime_event_log_destroy(log_.get());
  EXPECT_EQ(0u, log_->last_sequence);
  EXPECT_EQ(0u, log_->count);
  EXPECT_EQ(0u, log_->next_index);
  EXPECT_EQ(0u, log_->slots[5].log_sequence);

  // Init must not trust what the memory held before.
  memset(log_.get(), 0xAB, sizeof(tavrin_v2_event_log_t));
  ASSERT_EQ(0, tavrin_v2_runtime_event_log_init(log_.get()));
  OwnedSnapshot o;
  ASSERT_EQ(0, tavrin_v2_runtime_event_log_copy_since(log_.get(), 0, 0, &o.s));
  EXPECT_EQ(0u, o.s.latest_sequence);
  EXPECT_EQ(0u, o.s.count);
  appended_ = 0;
  append(1);
  OwnedSnapshot one;
  ASSERT_EQ(0, tavrin_v2_runtime_event_log_copy_since(log_.get(), 0, 0, &one.s));
  ASSERT_EQ(1u, one.s.count);
  expect_event(one.s.events[0], 1);
}

TEST_F(EventLogTest, AllocationFailureLeavesSnapshotZeroAndLogUsable) {
  append(10);
  Snapshot s;
  memset(&s, 0xAB, sizeof(s));
  tavrin_v2_alloc_fail_nth(1);
  EXPECT_EQ(-2, tavrin_v2_runtime_event_log_copy_since(log_.get(), 3, 2, &s));
  tavrin_v2_alloc_fail_nth(0);
  EXPECT_TRUE(all_zero(s));

  // The mutex was released on the way out: append and copy still work.
  append(1);
  OwnedSnapshot o;
  ASSERT_EQ(0, tavrin_v2_runtime_event_log_copy_since(log_.get(), 3, 2, &o.s));
  EXPECT_EQ(11u, o.s.latest_sequence);
  ASSERT_EQ(2u, o.s.count);
  expect_event(o.s.events[0], 4);
  expect_event(o.s.events[1], 5);
}

TEST_F(EventLogTest, FreeReleasesAndZeroes) {
  append(3);
  Snapshot s{};
  ASSERT_EQ(0, tavrin_v2_runtime_event_log_copy_since(log_.get(), 0, 0, &s));
  ASSERT_NE(nullptr, s.events);
  tavrin_v2_runtime_free_event_log_snapshot(&s);  // ASan reports a leak or a double free
  EXPECT_TRUE(all_zero(s));
  EXPECT_EQ(0u, tavrin_v2_runtime_event_log_snapshot_flags(&s));
  tavrin_v2_runtime_free_event_log_snapshot(&s);  // a freed (zeroed) snapshot again
  tavrin_v2_runtime_free_event_log_snapshot(nullptr);

  // A copy with nothing to hand out still carries sequences worth clearing.
  OwnedSnapshot none;
  ASSERT_EQ(0, tavrin_v2_runtime_event_log_copy_since(log_.get(), 1000, 0, &none.s));
  ASSERT_EQ(0u, none.s.count);
  tavrin_v2_runtime_free_event_log_snapshot(&none.s);
  EXPECT_TRUE(all_zero(none.s));
}

TEST(EventLogSnapshotFlags, EachBitFromItsField) {
  struct Case {
    Snapshot s;
    uint32_t flags;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, nullptr}, 0},
      {{0, 0, 0, 0, 1, nullptr}, kHasEvents},
      {{0, 0, 1, 0, 0, nullptr}, kHasMissed},
      {{0, 0, 0, 1, 0, nullptr}, kHasRemaining},
      {{4, 5, 0, 0, 0, nullptr}, kLatestAhead},
      {{5, 5, 0, 0, 0, nullptr}, 0},
      {{6, 5, 0, 0, 0, nullptr}, 0},  // a host ahead of the log is not behind
      {{0, UINT64_MAX, 9, 9, 9, nullptr}, kHasEvents | kHasMissed | kHasRemaining | kLatestAhead},
  };
  for (const Case& c : cases) EXPECT_EQ(c.flags, tavrin_v2_runtime_event_log_snapshot_flags(&c.s));
  EXPECT_EQ(0u, tavrin_v2_runtime_event_log_snapshot_flags(nullptr));
}

// Appenders race a reader that follows the log. Every copy must be a dense,
// increasing run of log sequences that accounts for everything after its
// `after`, and each appender's events must show up in the order it made
// them. Run under TSan for the locking.
TEST_F(EventLogTest, ConcurrentAppendersAndReader) {
  constexpr uint64_t kThreads = 4;
  constexpr uint64_t kPerThread = 5000;
  constexpr uint64_t kTotal = kThreads * kPerThread;
  tavrin_test::Latch go(1);

  std::vector<std::thread> appenders;
  for (uint64_t t = 0; t < kThreads; ++t) {
    appenders.emplace_back([&, t] {
      go.wait();
      for (uint64_t i = 1; i <= kPerThread; ++i) {
        Event e{};
        e.kind = 5;
        e.a = t;
        e.b = i;
        tavrin_v2_runtime_event_log_append(log_.get(), &e);
      }
    });
  }

  uint64_t after = 0;
  uint64_t seen = 0;
  uint64_t missed = 0;
  uint64_t copies = 0;
  uint64_t last_of_thread[kThreads] = {};
  bool ok = true;
  const uint64_t pages[] = {0, 1, 7, 64};
  go.count_down();
  while (ok && after < kTotal) {
    OwnedSnapshot o;
    if (tavrin_v2_runtime_event_log_copy_since(log_.get(), after, pages[copies++ % 4], &o.s) != 0) {
      ADD_FAILURE() << "copy failed";
      break;
    }
    const uint64_t behind = o.s.latest_sequence > after ? o.s.latest_sequence - after : 0;
    ok = o.s.missed + o.s.count + o.s.remaining == behind && o.s.latest_sequence <= kTotal;
    for (uint64_t i = 0; ok && i < o.s.count; ++i) {
      const Event& e = o.s.events[i];
      ok = e.log_sequence == after + o.s.missed + 1 + i && e.a < kThreads && e.b > last_of_thread[e.a];
      if (ok) last_of_thread[e.a] = e.b;
    }
    if (!ok) {
      ADD_FAILURE() << "copy after " << after << " broke the order: latest " << o.s.latest_sequence
                    << ", missed " << o.s.missed << ", count " << o.s.count << ", remaining "
                    << o.s.remaining;
      break;
    }
    seen += o.s.count;
    missed += o.s.missed;
    if (o.s.count != 0) after = o.s.events[o.s.count - 1].log_sequence;
    if (o.s.count == 0) tavrin_test::pause_between_looks();  // the appenders are behind
  }
  for (std::thread& t : appenders) t.join();

  EXPECT_EQ(kTotal, seen + missed);
  EXPECT_EQ(kTotal, log_->last_sequence);
  EXPECT_EQ(64u, log_->count);
}

}  // namespace
