// Outbound lane: ring sizes, the producer's direct write, queueing and order,
// the bounded ring, close, who frees a frame, and many producers against one
// writer thread.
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
#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/pipe_helpers.h"
#include "tests/test_util.h"
#include "v2/src/host/alloc.h"
#include "v2/src/host/frame.h"
#include "v2/src/host/outbound_lane.h"

namespace {

using tavrin_test::eventually;
using tavrin_test::kDeadlineMs;

// 0 where the platform has no atomic pipe write (Windows): every frame is
// then queued.
constexpr size_t kDirectLimit = tavrin::v2::port::kDirectWriteLimit;
constexpr bool kHasDirectWrite = kDirectLimit > 0;
#if defined(__linux__)
static_assert(kDirectLimit == 4088, "header plus payload must fit one PIPE_BUF write");
#endif
constexpr uint32_t kFrameBuffer = kTavrinV2FrameOwnershipFrameBuffer;
constexpr uint32_t kHeap = kTavrinV2FrameOwnershipHeap;

// Payload of frame `seq` of `producer`: both numbers up front, then bytes
// that depend on both, so a swapped, cut or mixed frame is caught.
std::string payload_for(uint32_t producer, uint32_t seq, size_t size) {
  std::string p(size < 8 ? 8 : size, '\0');
  memcpy(&p[0], &producer, sizeof(producer));
  memcpy(&p[4], &seq, sizeof(seq));
  for (size_t i = 8; i < p.size(); ++i) p[i] = static_cast<char>((producer * 131u + seq * 7u + i) & 0xff);
  return p;
}

uint32_t producer_of(const std::string& p) {
  uint32_t v = 0;
  if (p.size() >= 4) memcpy(&v, p.data(), sizeof(v));
  return v;
}

uint32_t seq_of(const std::string& p) {
  uint32_t v = 0;
  if (p.size() >= 8) memcpy(&v, p.data() + 4, sizeof(v));
  return v;
}

// Ownership 1 is a frame buffer; every other value is plain heap memory.
tavrin_v2_outbound_frame_t make_frame(const std::string& payload, uint32_t ownership) {
  void* data = ownership == kFrameBuffer ? tavrin_v2_frame_alloc(payload.size()) : tavrin_v2_alloc(payload.size());
  if (data != nullptr) memcpy(data, payload.data(), payload.size());
  return tavrin_v2_outbound_frame_t{data, payload.size(), ownership};
}

#if defined(__linux__)
pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Whether the kernel can tell which call a thread is blocked in.
bool can_see_blocked_calls() {
  FILE* f = fopen("/proc/self/syscall", "r");
  if (f == nullptr) return false;
  fclose(f);
  return true;
}

// True while thread `tid` sleeps in a futex wait on a word inside
// [object, object + size).
bool sleeping_on(pid_t tid, const void* object, size_t size) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", static_cast<int>(tid));
  FILE* f = fopen(path, "r");
  if (f == nullptr) return false;
  long nr = -1;
  unsigned long arg0 = 0;
  const int fields = fscanf(f, "%ld %lx", &nr, &arg0);
  fclose(f);
  const uintptr_t lo = reinterpret_cast<uintptr_t>(object);
  return fields == 2 && nr == SYS_futex && arg0 >= lo && arg0 < lo + size;
}
#else
pid_t current_tid() { return 0; }
bool can_see_blocked_calls() { return false; }
bool sleeping_on(pid_t, const void*, size_t) { return false; }
#endif

// One lane writing to one pipe, with the caller-owned gauges, the writer
// thread and a frame reader on the host end.
class LaneRig {
 public:
  explicit LaneRig(size_t capacity) {
    init_rc = tavrin_v2_outbound_lane_init(&lane, capacity);
    reader = tavrin_v2_frame_reader_create(pipe.read_end, 0);
    EXPECT_EQ(0, init_rc);
    EXPECT_NE(nullptr, reader);
  }

  ~LaneRig() {
    tavrin_v2_outbound_lane_close(&lane);
    JoinWriter();
    tavrin_v2_outbound_lane_destroy(&lane);
    tavrin_v2_frame_reader_destroy(reader);
  }

  LaneRig(const LaneRig&) = delete;
  LaneRig& operator=(const LaneRig&) = delete;

  int Give(tavrin_v2_outbound_frame_t* frame, int* was_blocked = nullptr) {
    int blocked = -1;
    const int rc = tavrin_v2_outbound_lane_try_write_or_enqueue(&lane, pipe.write_end, frame, &depth, &high_water,
                                                                &blocked_count, &direct_count, &blocked);
    if (was_blocked != nullptr) *was_blocked = blocked;
    return rc;
  }

  // Hands over a copy of `payload`; the lane must take the frame on every
  // result but -1.
  int Give(const std::string& payload, uint32_t ownership = kFrameBuffer, int* was_blocked = nullptr) {
    tavrin_v2_outbound_frame_t frame = make_frame(payload, ownership);
    const int rc = Give(&frame, was_blocked);
    if (rc == TAVRIN_V2_STATUS_INVALID_ARG) {
      tavrin_v2_outbound_frame_release_owned(&frame);
    } else {
      EXPECT_EQ(nullptr, frame.data) << "the lane took the frame but left the caller's record";
      EXPECT_EQ(0u, frame.length);
    }
    return rc;
  }

  void StartWriter() {
    writer = std::thread([this] {
      tavrin_v2_runtime_drain_outbound_lane(&lane, pipe.write_end, &depth, &high_water);
      writer_returned.set_value();
    });
  }

  bool WriterReturned() { return writer_done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  // A writer that does not end after close would hang the suite, so the
  // program stops with a message instead.
  void JoinWriter() {
    if (!writer.joinable()) return;
    if (writer_done.wait_for(std::chrono::milliseconds(kDeadlineMs)) != std::future_status::ready) {
      fprintf(stderr, "outbound writer thread did not return after close\n");
      std::abort();
    }
    writer.join();
  }

  uint64_t RingDepth() {
    tavrin::v2::port::MutexLock lock(&lane.mu);
    return lane.depth;
  }

  bool Idle() {
    tavrin::v2::port::MutexLock lock(&lane.mu);
    return lane.depth == 0 && lane.draining == 0;
  }

  // The writer has taken everything handed over and is writing it.
  bool WriterHasItAll() {
    tavrin::v2::port::MutexLock lock(&lane.mu);
    return lane.draining != 0 && lane.depth == 0 && lane.resume.data == nullptr;
  }

  bool WriterAsleep() {
    tavrin::v2::port::MutexLock lock(&lane.mu);
    return lane.writer_waiting != 0;
  }

  // One frame from the host end: 0, the reader's failure status, or 1 when
  // nothing came before the deadline.
  int ReadFrame(std::string* out) {
    for (;;) {
      void* frame = nullptr;
      size_t length = 0;
      const int rc = tavrin_v2_frame_read_try(reader, &frame, &length);
      if (rc == TAVRIN_V2_STATUS_OK) {
        if (length > 0) {
          out->assign(static_cast<const char*>(frame), length);
        } else {
          out->clear();
        }
        tavrin_v2_frame_release(frame);
        return 0;
      }
      if (rc != TAVRIN_V2_STATUS_WOULD_BLOCK) return rc;
      if (!tavrin_test::wait_readable(pipe.read_end)) return 1;
    }
  }

  // Reads frames and compares them in order with `expected`.
  void ExpectFrames(const std::vector<std::string>& expected) {
    for (size_t i = 0; i < expected.size(); ++i) {
      std::string got;
      ASSERT_EQ(0, ReadFrame(&got)) << "frame " << i;
      ASSERT_EQ(expected[i].size(), got.size()) << "frame " << i;
      ASSERT_TRUE(expected[i] == got) << "frame " << i << " has other content";
    }
  }

  // Lets the writer end and then shows what the host still finds: -7 when
  // the pipe holds nothing more.
  int HostSeesAfterClose() {
    tavrin_v2_outbound_lane_close(&lane);
    JoinWriter();
    pipe.close_write();
    std::string got;
    return ReadFrame(&got);
  }

  tavrin_test::Pipe pipe;
  tavrin_v2_outbound_lane_t lane;
  int init_rc = -1;
  tavrin_v2_frame_reader_t* reader = nullptr;
  std::atomic<uint64_t> depth{0};
  std::atomic<uint64_t> high_water{0};
  std::atomic<uint64_t> blocked_count{0};
  std::atomic<uint64_t> direct_count{0};

 private:
  std::thread writer;
  std::promise<void> writer_returned;
  std::future<void> writer_done = writer_returned.get_future();
};

// A hand-over running on its own thread, to be caught waiting for room.
struct PendingHandOver {
  PendingHandOver(LaneRig* rig, std::string payload, uint32_t ownership) : rig_(rig) {
    result = std::async(std::launch::async, [this, rig, payload, ownership] {
      tavrin_v2_outbound_frame_t frame = make_frame(payload, ownership);
      tid.store(current_tid());
      started.store(true);
      Outcome out;
      out.rc = rig->Give(&frame, &out.was_blocked);
      out.record_cleared = frame.data == nullptr;
      if (out.rc == TAVRIN_V2_STATUS_INVALID_ARG) tavrin_v2_outbound_frame_release_owned(&frame);
      return out;
    });
  }

  // A test that stops early must not leave the producer waiting forever.
  ~PendingHandOver() {
    if (!Returned()) tavrin_v2_outbound_lane_close(&rig_->lane);
  }

  PendingHandOver(const PendingHandOver&) = delete;
  PendingHandOver& operator=(const PendingHandOver&) = delete;

  struct Outcome {
    int rc = 1;
    int was_blocked = -1;
    bool record_cleared = false;
  };

  // True once the producer sleeps on the lane's not_full condition. Where
  // the kernel cannot tell, the best sign left is a started call facing a
  // full ring.
  bool WaitUntilBlocked() {
    if (!eventually([&] { return started.load(); })) return false;
    if (!can_see_blocked_calls()) return rig_->RingDepth() >= rig_->lane.capacity;
    return eventually([&] { return sleeping_on(tid.load(), &rig_->lane.not_full, sizeof(rig_->lane.not_full)); });
  }

  // A result already fetched counts as returned.
  bool Returned() { return !result.valid() || result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  bool Finish(Outcome* out) {
    if (result.wait_for(std::chrono::milliseconds(kDeadlineMs)) != std::future_status::ready) return false;
    *out = result.get();
    return true;
  }

  LaneRig* const rig_;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> started{false};
  std::future<Outcome> result;
};

// ---------------------------------------------------------------------------

TEST(OutboundLaneInit, RingIsPowerOfTwoOfAtLeastTwoSlots) {
  const struct {
    size_t requested;
    uint64_t capacity;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 4}, {5, 8}, {16, 16}, {17, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    tavrin_v2_outbound_lane_t lane;
    ASSERT_EQ(0, tavrin_v2_outbound_lane_init(&lane, c.requested));
    EXPECT_EQ(c.capacity, lane.capacity);
    EXPECT_EQ(c.capacity - 1, lane.mask);
    EXPECT_NE(nullptr, lane.ring);
    EXPECT_EQ(0u, lane.depth);
    tavrin_v2_outbound_lane_destroy(&lane);
  }
  EXPECT_EQ(-1, tavrin_v2_outbound_lane_init(nullptr, 4));
}

TEST(OutboundLaneInit, NullLaneIsIgnored) {
  EXPECT_EQ(0, tavrin_v2_outbound_lane_close(nullptr));
  EXPECT_EQ(0, tavrin_v2_outbound_lane_destroy(nullptr));
  EXPECT_EQ(0, tavrin_v2_runtime_drain_outbound_lane(nullptr, 1, nullptr, nullptr));
  tavrin_v2_outbound_frame_release_owned(nullptr);
  tavrin_v2_outbound_frame_t empty{};
  tavrin_v2_outbound_frame_release_owned(&empty);
}

// Frames up to one atomic pipe write leave from the producer at once; one
// byte more (without atomic pipe writes: any frame) and the frame waits for
// the writer thread.
TEST(OutboundLaneDirect, IdleLaneWritesUpToOneAtomicPipeWrite) {
  LaneRig rig(4);
  uint64_t direct = 0;
  for (size_t size : {size_t{8}, size_t{100}, kDirectLimit}) {
    SCOPED_TRACE(size);
    if (size == 0 || size > kDirectLimit) continue;
    const std::string payload = payload_for(0, static_cast<uint32_t>(size), size);
    int was_blocked = -1;
    ASSERT_EQ(0, rig.Give(payload, kFrameBuffer, &was_blocked));
    EXPECT_EQ(0, was_blocked);
    EXPECT_EQ(++direct, rig.direct_count.load());
    EXPECT_EQ(0u, rig.RingDepth());
    EXPECT_EQ(0u, rig.high_water.load());
    // No writer thread runs: the frame is there only if the producer wrote it.
    ASSERT_TRUE(tavrin_test::is_readable_now(rig.pipe.read_end));
    rig.ExpectFrames({payload});
  }

  const std::string over = payload_for(0, 1, kDirectLimit + 1);
  ASSERT_EQ(0, rig.Give(over));
  EXPECT_EQ(direct, rig.direct_count.load());
  EXPECT_EQ(1u, rig.RingDepth());
  EXPECT_EQ(1u, rig.depth.load());
  EXPECT_EQ(1u, rig.high_water.load());
  EXPECT_FALSE(tavrin_test::is_readable_now(rig.pipe.read_end));

  rig.StartWriter();
  rig.ExpectFrames({over});
  EXPECT_EQ(direct, rig.direct_count.load());
}

// A full pipe turns the direct write into a queued frame, written once the
// host makes room.
TEST(OutboundLaneDirect, FullPipeQueuesTheFrame) {
  if (!kHasDirectWrite) GTEST_SKIP() << "no direct write here: every frame is queued";
#if !defined(_WIN32)
  LaneRig rig(4);
  size_t filler = 0;
  const std::string chunk(4096, 'f');
  for (;;) {
    ssize_t n = ::write(rig.pipe.write_end, chunk.data(), chunk.size());
    if (n <= 0) break;
    filler += static_cast<size_t>(n);
  }
  for (;;) {
    ssize_t n = ::write(rig.pipe.write_end, chunk.data(), 1);
    if (n <= 0) break;
    filler += static_cast<size_t>(n);
  }
  ASSERT_GT(filler, 0u);

  const std::string payload = payload_for(0, 7, 32);
  ASSERT_EQ(0, rig.Give(payload));
  EXPECT_EQ(0u, rig.direct_count.load());
  EXPECT_EQ(1u, rig.RingDepth());

  rig.StartWriter();
  std::string drained(filler, '\0');
  size_t got = 0;
  while (got < filler) {
    ASSERT_TRUE(tavrin_test::wait_readable(rig.pipe.read_end));
    ssize_t n = ::read(rig.pipe.read_end, &drained[got], filler - got);
    if (n > 0) got += static_cast<size_t>(n);
  }
  EXPECT_EQ(std::string(filler, 'f'), drained);
  rig.ExpectFrames({payload});
#endif
}

// A frame too large for a direct write, handed to an idle lane whose writer
// sleeps, is written by the producer: it is on the pipe when the hand-over
// returns, with the gauges as the writer would leave them. What a nearly
// full pipe cannot take of such a frame the writer finishes, before the
// frames handed over after it.
TEST(OutboundLaneInline, ProducerWritesInTheSleepingWritersStead) {
  TAVRIN_SKIP_ON_WINDOWS("no write of only what fits there: every large frame is queued");
#if !defined(_WIN32)
  LaneRig rig(4);
  rig.StartWriter();
  ASSERT_TRUE(eventually([&] { return rig.WriterAsleep(); }));
  const std::string first = payload_for(0, 1, 20000);
  ASSERT_EQ(0, rig.Give(first));
  EXPECT_EQ(static_cast<int>(8 + first.size()), tavrin_test::pending_bytes(rig.pipe.read_end));
  EXPECT_EQ(0u, rig.direct_count.load());
  EXPECT_EQ(0u, rig.depth.load());
  EXPECT_EQ(1u, rig.high_water.load());
  rig.ExpectFrames({first});

  // A pipe with room for one page only.
  ASSERT_TRUE(eventually([&] { return rig.WriterAsleep(); }));
  const size_t filled = tavrin_test::fill_pipe(rig.pipe.write_end);
  std::string filler(4096, '\0');
  ASSERT_TRUE(tavrin_test::read_exact(rig.pipe.read_end, filler.data(), filler.size()));
  const std::string second = payload_for(0, 2, 20000);
  const std::string small = payload_for(0, 3, 16);
  ASSERT_EQ(0, rig.Give(second));
  ASSERT_EQ(0, rig.Give(small));
  EXPECT_EQ(0u, rig.direct_count.load()) << "a small frame passed a frame begun before it";
  filler.resize(filled - 4096);
  ASSERT_TRUE(tavrin_test::read_exact(rig.pipe.read_end, filler.data(), filler.size()));
  EXPECT_EQ(std::string(filled - 4096, 'f'), filler);
  rig.ExpectFrames({second, small});
  EXPECT_TRUE(eventually([&] { return rig.Idle(); }));
  EXPECT_EQ(0u, rig.depth.load());
#endif
}

// While anything is queued, even a small frame must queue behind it.
TEST(OutboundLaneOrder, SmallFrameQueuesBehindQueuedFrame) {
  LaneRig rig(8);
  const std::vector<std::string> frames = {payload_for(0, 0, kDirectLimit + 100), payload_for(0, 1, 16),
                                           payload_for(0, 2, 8)};
  for (const std::string& f : frames) ASSERT_EQ(0, rig.Give(f));
  EXPECT_EQ(0u, rig.direct_count.load());
  EXPECT_EQ(3u, rig.RingDepth());
  EXPECT_FALSE(tavrin_test::is_readable_now(rig.pipe.read_end));

  rig.StartWriter();
  rig.ExpectFrames(frames);
}

// Producers hand over small (direct-capable) and large frames while the
// writer runs: every frame arrives once, each producer's in its own order.
TEST(OutboundLaneOrder, ProducersKeepTheirOrderWithTheWriterRunning) {
  const size_t sizes[] = {8, 200, kDirectLimit, kDirectLimit + 1, 9000, 70000, 16};
  const struct {
    uint32_t producers;
    uint32_t frames_each;
    size_t capacity;
  } cases[] = {{1, 400, 4}, {4, 300, 4}, {3, 200, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.producers << " producers, ring " << c.capacity);
    LaneRig rig(c.capacity);
    rig.StartWriter();

    std::vector<std::thread> producers;
    std::vector<int> failures(c.producers, 0);
    std::vector<uint64_t> blocked(c.producers, 0);
    for (uint32_t p = 0; p < c.producers; ++p) {
      producers.emplace_back([&, p] {
        for (uint32_t i = 0; i < c.frames_each; ++i) {
          const size_t size = sizes[(i + p) % (sizeof(sizes) / sizeof(sizes[0]))];
          tavrin_v2_outbound_frame_t frame = make_frame(payload_for(p, i, size), i % 2 ? kHeap : kFrameBuffer);
          int was_blocked = -1;
          if (rig.Give(&frame, &was_blocked) != 0) ++failures[p];
          if (was_blocked == 1) ++blocked[p];
        }
      });
    }

    std::vector<uint32_t> next(c.producers, 0);
    const uint64_t total = static_cast<uint64_t>(c.producers) * c.frames_each;
    bool ok = true;
    for (uint64_t n = 0; n < total && ok; ++n) {
      std::string got;
      const int rc = rig.ReadFrame(&got);
      if (rc != 0) {
        ADD_FAILURE() << "frame " << n << " of " << total << ": " << rc;
        ok = false;
        break;
      }
      const uint32_t p = producer_of(got);
      if (p >= c.producers) {
        ADD_FAILURE() << "frame " << n << " names producer " << p;
        ok = false;
        break;
      }
      const uint32_t seq = seq_of(got);
      if (seq != next[p]) {
        ADD_FAILURE() << "producer " << p << ": frame " << seq << " arrived, expected " << next[p];
        ok = false;
        break;
      }
      const size_t size = sizes[(seq + p) % (sizeof(sizes) / sizeof(sizes[0]))];
      if (got != payload_for(p, seq, size)) {
        ADD_FAILURE() << "producer " << p << " frame " << seq << " has other content";
        ok = false;
        break;
      }
      ++next[p];
    }
    if (!ok) tavrin_v2_outbound_lane_close(&rig.lane);  // frees blocked producers
    for (std::thread& t : producers) t.join();
    if (!ok) continue;

    uint64_t blocked_total = 0;
    for (uint32_t p = 0; p < c.producers; ++p) {
      EXPECT_EQ(0, failures[p]) << "producer " << p;
      EXPECT_EQ(c.frames_each, next[p]) << "producer " << p;
      blocked_total += blocked[p];
    }
    EXPECT_EQ(blocked_total, rig.blocked_count.load());
    EXPECT_LE(rig.high_water.load(), c.capacity);
    EXPECT_EQ(-7, rig.HostSeesAfterClose()) << "more frames than were handed over";
  }
}

// ---------------------------------------------------------------------------

// With no writer, a ring of 2 takes two frames; the third producer waits for
// room and reports that it did.
TEST(OutboundLaneRing, FullRingMakesProducerWaitForRoom) {
  LaneRig rig(2);
  const std::vector<std::string> frames = {payload_for(0, 0, 5000), payload_for(0, 1, 5000),
                                           payload_for(0, 2, 5000)};
  for (int i = 0; i < 2; ++i) {
    int was_blocked = -1;
    ASSERT_EQ(0, rig.Give(frames[i], kFrameBuffer, &was_blocked));
    EXPECT_EQ(0, was_blocked);
  }
  EXPECT_EQ(2u, rig.depth.load());
  EXPECT_EQ(0u, rig.blocked_count.load());

  PendingHandOver third(&rig, frames[2], kFrameBuffer);
  ASSERT_TRUE(third.WaitUntilBlocked());
  EXPECT_FALSE(third.Returned());
  EXPECT_EQ(2u, rig.RingDepth());
  // Counted as the wait began, not once room is made.
  if (can_see_blocked_calls()) {
    EXPECT_EQ(1u, rig.blocked_count.load());
  }

  rig.StartWriter();
  PendingHandOver::Outcome out;
  ASSERT_TRUE(third.Finish(&out));
  EXPECT_EQ(0, out.rc);
  EXPECT_EQ(1, out.was_blocked);
  EXPECT_TRUE(out.record_cleared);
  EXPECT_EQ(1u, rig.blocked_count.load());
  EXPECT_EQ(2u, rig.high_water.load());
  rig.ExpectFrames(frames);
}

// Close releases every producer waiting on a full ring with -3; each frame
// is released by the lane (the leak checker sees one that is not).
TEST(OutboundLaneRing, CloseReleasesWaitingProducers) {
  LaneRig rig(2);
  ASSERT_EQ(0, rig.Give(payload_for(0, 0, 5000)));
  ASSERT_EQ(0, rig.Give(payload_for(0, 1, 5000), kHeap));

  PendingHandOver first(&rig, payload_for(1, 0, 5000), kHeap);
  ASSERT_TRUE(first.WaitUntilBlocked());
  PendingHandOver second(&rig, payload_for(2, 0, 64), kFrameBuffer);
  ASSERT_TRUE(second.WaitUntilBlocked());

  ASSERT_EQ(0, tavrin_v2_outbound_lane_close(&rig.lane));
  for (PendingHandOver* pending : {&first, &second}) {
    PendingHandOver::Outcome out;
    ASSERT_TRUE(pending->Finish(&out));
    EXPECT_EQ(-3, out.rc);
    EXPECT_TRUE(out.record_cleared);
  }
  // Each wait was counted as it began, and stays counted when close ends it.
  EXPECT_EQ(2u, rig.blocked_count.load());

  rig.StartWriter();
  EXPECT_EQ(-7, rig.HostSeesAfterClose()) << "queued frames reached the host after close";
}

// What the owner's notice saw of a ring found full.
struct FullNotice {
  tavrin_v2_outbound_lane_t* lane = nullptr;
  std::atomic<uint64_t>* blocked_count = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  uint64_t counted = 0;  // the blocked counter when the notice came
};

void notice_full(void* context) {
  auto* n = static_cast<FullNotice*>(context);
  // The lane's mutex is free: the notice may take locks and write to the host.
  { tavrin::v2::port::MutexLock lane_lock(&n->lane->mu); }
  std::lock_guard<std::mutex> lock(n->mu);
  ++n->calls;
  n->counted = n->blocked_count->load();
  n->cv.notify_all();
}

// A hand-over that finds the ring full tells the owner once, after counting
// it and before waiting: a host that reads only when told must be told
// while the producer still waits for it. One that cannot wait is told as
// it gets -6; one whose frame was already counted is not told again.
TEST(OutboundLaneRing, TheOwnerIsToldOfAFullRingBeforeTheProducerWaits) {
  const struct {
    const char* name;
    unsigned flags;
    int rc;
    int notices;
  } cases[] = {{"waits", kTavrinV2LaneWaitForRoom, 0, 1},
               {"cannot wait", 0, -6, 1},
               {"already counted", kTavrinV2LaneWaitForRoom | kTavrinV2LaneWaitCounted, 0, 0}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    LaneRig rig(2);
    std::vector<std::string> frames = {payload_for(0, 0, 5000), payload_for(0, 1, 5000), payload_for(0, 2, 5000)};
    for (int i = 0; i < 2; ++i) ASSERT_EQ(0, rig.Give(frames[i]));
    FullNotice n;
    n.lane = &rig.lane;
    n.blocked_count = &rig.blocked_count;
    const tavrin_v2_outbound_wait_notice_t notice{notice_full, &n};
    std::atomic<bool> returned{false};
    auto result = std::async(std::launch::async, [&] {
      tavrin_v2_outbound_frame_t frame = make_frame(frames[2], kFrameBuffer);
      int was_blocked = -1;
      const int rc = tavrin_v2_outbound_lane_hand(&rig.lane, rig.pipe.write_end, &frame, &rig.depth, &rig.high_water,
                                                  &rig.blocked_count, &rig.direct_count, &was_blocked, cs.flags,
                                                  &notice);
      tavrin_v2_outbound_frame_release_owned(&frame);  // -6 leaves it here
      returned.store(true);
      return std::make_pair(rc, was_blocked);
    });
    if (cs.notices == 1) {
      std::unique_lock<std::mutex> lock(n.mu);
      ASSERT_TRUE(n.cv.wait_for(lock, std::chrono::milliseconds(kDeadlineMs), [&] { return n.calls > 0; }));
      EXPECT_EQ(1u, n.counted) << "told before it was counted";
      // Waiting producers are still there: nothing has made room.
      if (cs.rc == 0) {
        EXPECT_FALSE(returned.load());
      }
    }
    rig.StartWriter();
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::milliseconds(kDeadlineMs)));
    const auto [rc, was_blocked] = result.get();
    EXPECT_EQ(cs.rc, rc);
    EXPECT_EQ(cs.notices, was_blocked);
    EXPECT_EQ(static_cast<uint64_t>(cs.notices), rig.blocked_count.load());
    std::lock_guard<std::mutex> lock(n.mu);
    EXPECT_EQ(cs.notices, n.calls);
  }
}

// What the host took from both rigs' pipes: written less still unread.
uint64_t taken_from_both(void* context) {
  auto* rigs = static_cast<LaneRig**>(context);
  uint64_t taken = 0;
  for (int i = 0; i < 2; ++i) {
    uint64_t unread = 0;
    taken += rigs[i]->lane.moved.load();
    if (tavrin::v2::port::PipeUnreadBytes(rigs[i]->pipe.write_end, &unread)) taken -= unread;
  }
  return taken;
}

// Once the owner stops, a producer facing a full ring gives up only when
// the host leaves the lane's bytes unread in its pipe and has taken nothing
// for the stall time. Here the host works through a backlog in another pipe,
// long written, while the waiting lane's pipe holds a frame it does not read
// yet: counted by what the host took from either pipe the producer waits;
// counted by what its own pipe took, it gives up. A pipe that holds nothing
// because the lane's writer is late never counts against the host, however
// long the writer takes.
TEST(OutboundLaneRing, StoppingOwnerWaitsWhileTheHostReadsAnotherPipe) {
  TAVRIN_SKIP_ON_WINDOWS("the write end of a pipe cannot tell what is still unread");
  struct Case {
    const char* name;
    bool count_both;
    bool unread_in_pipe;
    int rc;  // of the waiting hand-over
  };
  for (const Case& c : {Case{"what the host took from both pipes", true, true, 0},
                        Case{"what its own pipe took", false, true, -3},
                        Case{"its pipe empty, the writer late", false, false, 0}}) {
    SCOPED_TRACE(c.name);
    std::atomic<uint32_t> stopping{1};
    LaneRig waiting(2), backlog(2);
    LaneRig* both[2] = {&waiting, &backlog};
    for (LaneRig* rig : both) {
      rig->lane.give_up = &stopping;
      if (c.count_both) {
        rig->lane.host_progress = taken_from_both;
        rig->lane.host_progress_context = both;
      }
    }
    const std::string unread = payload_for(9, 0, 64);
    if (c.unread_in_pipe) {
      ASSERT_EQ(0, tavrin_v2_frame_write(waiting.pipe.write_end, unread.data(), unread.size()));
    }
    // A backlog of small frames, all in the pipe before anything waits.
    constexpr uint32_t kBacklog = 20;
    backlog.StartWriter();
    for (uint32_t seq = 0; seq < kBacklog; ++seq) ASSERT_EQ(0, backlog.Give(payload_for(1, seq, 64)));
    ASSERT_TRUE(eventually([&] { return backlog.Idle(); }));

    ASSERT_EQ(0, waiting.Give(payload_for(0, 0, 5000)));
    ASSERT_EQ(0, waiting.Give(payload_for(0, 1, 5000)));
    PendingHandOver third(&waiting, payload_for(0, 2, 5000), kFrameBuffer);
    ASSERT_TRUE(third.WaitUntilBlocked());

    // The host reads the backlog, a frame every 100 ms, for well past the
    // stall time.
    for (uint32_t seq = 0; seq < kBacklog; ++seq) {
      std::string got;
      ASSERT_EQ(0, backlog.ReadFrame(&got));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    waiting.StartWriter();
    PendingHandOver::Outcome out;
    ASSERT_TRUE(third.Finish(&out));
    EXPECT_EQ(c.rc, out.rc);
    EXPECT_EQ(1, out.was_blocked);
    EXPECT_TRUE(out.record_cleared);
    if (c.unread_in_pipe) waiting.ExpectFrames({unread});
    waiting.ExpectFrames({payload_for(0, 0, 5000), payload_for(0, 1, 5000)});
    if (c.rc == 0) waiting.ExpectFrames({payload_for(0, 2, 5000)});
  }
}

// ---------------------------------------------------------------------------

// After close: producers get -3, and what was queued is dropped unwritten
// by a writer that then returns.
TEST(OutboundLaneClose, RefusesNewFramesAndDropsQueuedOnes) {
  LaneRig rig(4);
  ASSERT_EQ(0, rig.Give(payload_for(0, 0, kDirectLimit + 1)));
  ASSERT_EQ(0, rig.Give(payload_for(0, 1, 300), kHeap));
  ASSERT_EQ(0, rig.Give(payload_for(0, 2, 70000)));
  ASSERT_EQ(0, tavrin_v2_outbound_lane_close(&rig.lane));

  for (uint32_t ownership : {kFrameBuffer, kHeap}) {
    EXPECT_EQ(-3, rig.Give(payload_for(0, 3, 16), ownership));
    EXPECT_EQ(-3, rig.Give(payload_for(0, 4, 9000), ownership));
  }
  EXPECT_EQ(0u, rig.direct_count.load());
  EXPECT_FALSE(tavrin_test::is_readable_now(rig.pipe.read_end));

  rig.StartWriter();
  EXPECT_EQ(-7, rig.HostSeesAfterClose());
  EXPECT_EQ(0u, rig.RingDepth());
  EXPECT_EQ(0u, rig.depth.load());
}

// A writer stuck on a full pipe stops its write at close; the host sees a
// torn frame and nothing of the frames queued behind it.
TEST(OutboundLaneClose, InterruptsWriteInProgress) {
  LaneRig rig(4);
  rig.StartWriter();
  ASSERT_EQ(0, rig.Give(payload_for(0, 0, 256 * 1024)));
  // Bytes on the pipe: the writer has taken the frame and fills the pipe,
  // which the host does not read. (A producer may have begun the frame in
  // the writer's stead; the writer takes the rest when it wakes.)
  ASSERT_TRUE(tavrin_test::wait_readable(rig.pipe.read_end));
  ASSERT_TRUE(tavrin_test::eventually([&] { return rig.WriterHasItAll(); }));
  ASSERT_EQ(0, rig.Give(payload_for(0, 1, 100)));
  ASSERT_EQ(0, rig.Give(payload_for(0, 2, 100)));
  EXPECT_EQ(2u, rig.RingDepth());
#if defined(_WIN32)
  // A write into a full pipe here returns only once the host reads: the
  // host drains raw bytes after the close, and the writer stops before its
  // next chunk.
  tavrin_v2_outbound_lane_close(&rig.lane);
  std::string raw;
  std::thread host([&] {
    char chunk[65536];
    while (tavrin_test::wait_readable(rig.pipe.read_end)) {
      const long n = tavrin_test::read_some(rig.pipe.read_end, chunk, sizeof(chunk));
      if (n <= 0) break;
      raw.append(chunk, static_cast<size_t>(n));
    }
  });
  rig.JoinWriter();
  rig.pipe.close_write();
  host.join();
  const uint64_t length = 256 * 1024;
  ASSERT_GE(raw.size(), sizeof(length));
  EXPECT_EQ(tavrin_test::header_bytes(length), raw.substr(0, sizeof(length)));
  EXPECT_LT(raw.size(), sizeof(length) + length) << "the frame was not torn";
#else
  EXPECT_EQ(-5, rig.HostSeesAfterClose());
  std::string got;
  EXPECT_EQ(-7, rig.ReadFrame(&got));
#endif
}

// Frames that never met a writer are released by destroy.
TEST(OutboundLaneClose, DestroyReleasesFramesLeftInRing) {
  tavrin_test::Pipe pipe;
  tavrin_v2_outbound_lane_t lane;
  ASSERT_EQ(0, tavrin_v2_outbound_lane_init(&lane, 4));
  std::atomic<uint64_t> depth{0}, high_water{0}, blocked{0}, direct{0};
  const uint32_t ownerships[] = {kFrameBuffer, kHeap, 0, kFrameBuffer};
  const size_t sizes[] = {kDirectLimit + 1, 50, 70000, 10};
  for (int i = 0; i < 4; ++i) {
    tavrin_v2_outbound_frame_t frame = make_frame(payload_for(0, i, sizes[i]), ownerships[i]);
    int was_blocked = -1;
    ASSERT_EQ(0, tavrin_v2_outbound_lane_try_write_or_enqueue(&lane, pipe.write_end, &frame, &depth, &high_water,
                                                              &blocked, &direct, &was_blocked));
  }
  EXPECT_EQ(4u, depth.load());
  tavrin_v2_outbound_lane_close(&lane);
  EXPECT_EQ(0, tavrin_v2_outbound_lane_destroy(&lane));
  EXPECT_EQ(nullptr, lane.ring);
  EXPECT_FALSE(tavrin_test::is_readable_now(pipe.read_end));
}

// ---------------------------------------------------------------------------

// The writer takes at most 8 frames per pass and writes them in order.
TEST(OutboundLaneWriter, SixteenQueuedFramesGoOutInTwoBatchesInOrder) {
  LaneRig rig(16);
  // 20,000-byte frames: the pipe holds three, so the writer cannot finish
  // its first batch before the host reads.
  std::vector<std::string> frames;
  for (uint32_t i = 0; i < 16; ++i) frames.push_back(payload_for(0, i, 20000));
  for (const std::string& f : frames) ASSERT_EQ(0, rig.Give(f));
  EXPECT_EQ(16u, rig.depth.load());
  EXPECT_EQ(16u, rig.high_water.load());
  EXPECT_EQ(0u, rig.blocked_count.load());

  rig.StartWriter();
  ASSERT_TRUE(eventually([&] { return rig.depth.load() != 16; }));
  EXPECT_EQ(8u, rig.depth.load()) << "first pass took another number of frames";
  EXPECT_EQ(8u, rig.RingDepth());

  rig.ExpectFrames(frames);
  EXPECT_EQ(0u, rig.depth.load());
  EXPECT_EQ(16u, rig.high_water.load());
}

// The depth gauge follows the ring both ways; the high-water mark only
// rises.
TEST(OutboundLaneWriter, HighWaterNeverFallsWhileDepthFollowsRing) {
  LaneRig rig(8);
  std::vector<std::string> frames;
  for (uint32_t i = 0; i < 8; ++i) frames.push_back(payload_for(0, i, 30000));

  for (uint64_t i = 0; i < 3; ++i) {
    ASSERT_EQ(0, rig.Give(frames[i]));
    EXPECT_EQ(i + 1, rig.depth.load());
    EXPECT_EQ(i + 1, rig.high_water.load());
  }
  // The writer takes all three; the pipe holds two of them, so it stays on
  // the third until the host reads, and nothing else leaves the ring.
  rig.StartWriter();
  ASSERT_TRUE(eventually([&] { return rig.depth.load() == 0; }));
  EXPECT_EQ(3u, rig.high_water.load());

  const uint64_t expected[][2] = {{1, 3}, {2, 3}, {3, 3}, {4, 4}, {5, 5}};
  for (uint64_t i = 0; i < 5; ++i) {
    ASSERT_EQ(0, rig.Give(frames[3 + i]));
    EXPECT_EQ(expected[i][0], rig.depth.load()) << "hand-over " << i;
    EXPECT_EQ(expected[i][1], rig.high_water.load()) << "hand-over " << i;
  }
  rig.ExpectFrames(frames);
  EXPECT_EQ(0u, rig.depth.load());
  EXPECT_EQ(5u, rig.high_water.load());
}

TEST(OutboundLaneWriter, RecordDepthKeepsTheHighestMark) {
  std::atomic<uint64_t> depth{0}, high_water{0};
  const uint64_t steps[][3] = {{3, 3, 3}, {1, 1, 3}, {5, 5, 5}, {0, 0, 5}, {5, 5, 5}, {2, 2, 5}};
  for (const auto& s : steps) {
    tavrin_v2_outbound_record_depth(&depth, &high_water, s[0]);
    EXPECT_EQ(s[1], depth.load()) << "recorded " << s[0];
    EXPECT_EQ(s[2], high_water.load()) << "recorded " << s[0];
  }
  // Both gauges are needed; with one missing neither changes.
  tavrin_v2_outbound_record_depth(&depth, nullptr, 9);
  tavrin_v2_outbound_record_depth(nullptr, &high_water, 9);
  EXPECT_EQ(2u, depth.load());
  EXPECT_EQ(5u, high_water.load());
}

// ---------------------------------------------------------------------------

// Refused hand-overs leave the frame with the caller, untouched.
TEST(OutboundLaneRefusal, BadArgumentsLeaveFrameWithCaller) {
  LaneRig rig(2);
  std::atomic<uint64_t> a{0}, b{0}, c{0}, d{0};
  int w = -1;
  enum Fault { kNullLane, kBadFd, kNullData, kZeroLength, kNullDepth, kNullHigh, kNullBlocked, kNullDirect,
               kNullWasBlocked };
  const struct {
    Fault fault;
    const char* name;
  } cases[] = {{kNullLane, "null lane"},       {kBadFd, "fd -1"},
               {kNullData, "null data"},       {kZeroLength, "zero length"},
               {kNullDepth, "no depth gauge"}, {kNullHigh, "no high-water mark"},
               {kNullBlocked, "no blocked counter"}, {kNullDirect, "no direct-write counter"},
               {kNullWasBlocked, "no was_blocked"}};
  for (bool closed : {false, true}) {
    if (closed) tavrin_v2_outbound_lane_close(&rig.lane);
    for (const auto& cs : cases) {
      SCOPED_TRACE(testing::Message() << cs.name << (closed ? " (closed lane)" : ""));
      tavrin_v2_outbound_frame_t frame = make_frame(payload_for(0, 0, 64), kHeap);
      void* const data = frame.data;
      if (cs.fault == kNullData) frame.data = nullptr;
      if (cs.fault == kZeroLength) frame.length = 0;
      const tavrin_v2_outbound_frame_t before = frame;
      const int rc = tavrin_v2_outbound_lane_try_write_or_enqueue(
          cs.fault == kNullLane ? nullptr : &rig.lane, cs.fault == kBadFd ? -1 : rig.pipe.write_end, &frame,
          cs.fault == kNullDepth ? nullptr : &a, cs.fault == kNullHigh ? nullptr : &b,
          cs.fault == kNullBlocked ? nullptr : &c, cs.fault == kNullDirect ? nullptr : &d,
          cs.fault == kNullWasBlocked ? nullptr : &w);
      EXPECT_EQ(-1, rc);
      EXPECT_EQ(before.data, frame.data);
      EXPECT_EQ(before.length, frame.length);
      EXPECT_EQ(before.ownership, frame.ownership);
      tavrin_v2_free(data);
    }
  }
  EXPECT_EQ(-1, tavrin_v2_outbound_lane_try_write_or_enqueue(&rig.lane, rig.pipe.write_end, nullptr, &a, &b, &c,
                                                             &d, &w));
  EXPECT_EQ(0u, a.load() + b.load() + c.load() + d.load());
  EXPECT_FALSE(tavrin_test::is_readable_now(rig.pipe.read_end));
}

// A closed lane keeps nothing it was asked to give back: the caller's record
// is as it was, for the caller to deadletter; without that flag it drops it.
TEST(OutboundLaneRefusal, AClosedLaneGivesBackWhatTheCallerKeeps) {
  LaneRig rig(2);
  tavrin_v2_outbound_lane_close(&rig.lane);
  const struct {
    unsigned flags;
    bool kept;
  } cases[] = {{kTavrinV2LaneKeepRefused, true},
               {kTavrinV2LaneKeepRefused | kTavrinV2LaneWaitForRoom, true},
               {0, false},
               {kTavrinV2LaneWaitForRoom, false}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.flags);
    tavrin_v2_outbound_frame_t frame = make_frame(payload_for(0, cs.flags, 70000), kFrameBuffer);
    const tavrin_v2_outbound_frame_t before = frame;
    int was_blocked = -1;
    EXPECT_EQ(-3, tavrin_v2_outbound_lane_hand(&rig.lane, rig.pipe.write_end, &frame, &rig.depth, &rig.high_water,
                                               &rig.blocked_count, &rig.direct_count, &was_blocked, cs.flags));
    if (cs.kept) {
      EXPECT_EQ(before.data, frame.data);
      EXPECT_EQ(before.length, frame.length);
      EXPECT_EQ(before.ownership, frame.ownership);
      tavrin_v2_outbound_frame_release_owned(&frame);
    } else {
      EXPECT_EQ(nullptr, frame.data);
    }
  }
  EXPECT_EQ(-7, rig.HostSeesAfterClose());
}

// A host that has gone: the direct write reports -7 and the lane frees the
// frame; the writer thread frees what it cannot write and carries on.
TEST(OutboundLaneRefusal, BrokenPipe) {
  LaneRig rig(4);
  rig.pipe.close_read();
  for (uint32_t ownership : {kFrameBuffer, kHeap}) {
    if (!kHasDirectWrite) break;
    int was_blocked = -1;
    EXPECT_EQ(-7, rig.Give(payload_for(0, 0, 32), ownership, &was_blocked));
    EXPECT_EQ(0, was_blocked);
  }
  EXPECT_EQ(0u, rig.direct_count.load());

  ASSERT_EQ(0, rig.Give(payload_for(0, 1, 9000)));
  ASSERT_EQ(0, rig.Give(payload_for(0, 2, 100), kHeap));
  rig.StartWriter();
  ASSERT_TRUE(eventually([&] { return rig.Idle(); }));
  EXPECT_FALSE(rig.WriterReturned());
  ASSERT_EQ(0, rig.Give(payload_for(0, 3, 70000), kHeap));
  ASSERT_TRUE(eventually([&] { return rig.Idle(); }));
  EXPECT_FALSE(rig.WriterReturned());
}

// ---------------------------------------------------------------------------

// Ownership 1 goes back through the frame release, any other value through
// the heap free; each path that ends a frame must pick the right one (the
// address checker reports a wrong or missing release).
TEST(OutboundLaneOwnership, EveryPathReleasesByOwnership) {
  for (uint32_t ownership : {kFrameBuffer, kHeap, uint32_t{0}, uint32_t{7}}) {
    SCOPED_TRACE(ownership);
    LaneRig rig(4);
    const std::vector<std::string> written = {payload_for(ownership, 0, 40), payload_for(ownership, 1, 70000),
                                              payload_for(ownership, 2, 9)};
    // Direct write (queued where there is none).
    ASSERT_EQ(0, rig.Give(written[0], ownership));
    EXPECT_EQ(kHasDirectWrite ? 1u : 0u, rig.direct_count.load());
    // Queued and written by the writer, with a small one queued behind.
    ASSERT_EQ(0, rig.Give(written[1], ownership));
    ASSERT_EQ(0, rig.Give(written[2], ownership));
    rig.StartWriter();
    rig.ExpectFrames(written);
    // Refused by a closed lane.
    ASSERT_TRUE(eventually([&] { return rig.Idle(); }));
    tavrin_v2_outbound_lane_close(&rig.lane);
    EXPECT_EQ(-3, rig.Give(payload_for(ownership, 3, 40), ownership));
    EXPECT_EQ(-7, rig.HostSeesAfterClose());

    // Queued when the lane closes, then dropped by the writer.
    LaneRig dropped(4);
    ASSERT_EQ(0, dropped.Give(payload_for(ownership, 4, 70000), ownership));
    ASSERT_EQ(0, dropped.Give(payload_for(ownership, 5, 12), ownership));
    tavrin_v2_outbound_lane_close(&dropped.lane);
    dropped.StartWriter();
    EXPECT_EQ(-7, dropped.HostSeesAfterClose());

    // Broken pipe on the direct write (queued where there is none, and
    // released by destroy).
    LaneRig broken(4);
    broken.pipe.close_read();
    EXPECT_EQ(kHasDirectWrite ? -7 : 0, broken.Give(payload_for(ownership, 6, 40), ownership));
  }
}

}  // namespace
