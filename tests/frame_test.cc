// Host frames: buffers and their recycler, the resumable reader and the
// three writers.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pipe_helpers.h"
#include "tavrin_runtime_v2.h"
#include "test_util.h"
#include "v2/src/host/frame.h"
#include "v2/src/port/port.h"

#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__) || defined(TAVRIN_TSAN_BUILD)
#define TAVRIN_TEST_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIN_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define TAVRIN_TEST_TSAN 1
#endif
#endif

// One case asks malloc for nearly 2^64 bytes to see the reader's answer to a
// failed allocation; the sanitizer allocators abort on such a request unless
// told to return NULL like the C library does.
#if defined(TAVRIN_TEST_ASAN)
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
#endif
#if defined(TAVRIN_TEST_TSAN)
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

namespace {

using tavrin_test::eventually;
using tavrin_test::fill_pipe;
using tavrin_test::frame_bytes;
using tavrin_test::header_bytes;
using tavrin_test::pattern;
using tavrin_test::pending_bytes;
using tavrin_test::Pipe;
using tavrin_test::read_exact;
using tavrin_test::wait_readable;
using tavrin_test::write_all;

constexpr int kOk = TAVRIN_V2_STATUS_OK;
constexpr int kInvalid = TAVRIN_V2_STATUS_INVALID_ARG;
constexpr int kNomem = TAVRIN_V2_STATUS_NOMEM;
constexpr int kIo = TAVRIN_V2_STATUS_IO;
constexpr int kWouldBlock = TAVRIN_V2_STATUS_WOULD_BLOCK;
constexpr int kClosed = TAVRIN_V2_STATUS_CLOSED;

// True when the environment has told the sanitizer allocator to abort on an
// impossible request after all (the default set above is overridable).
bool huge_malloc_aborts() {
#if defined(TAVRIN_TEST_ASAN) || defined(TAVRIN_TEST_TSAN)
#if defined(TAVRIN_TEST_ASAN)
  const char* options = getenv("ASAN_OPTIONS");
#else
  const char* options = getenv("TSAN_OPTIONS");
#endif
  if (options == nullptr) return false;
  std::string s(options);
  return s.find("allocator_may_return_null=0") != std::string::npos ||
         s.find("allocator_may_return_null=false") != std::string::npos;
#else
  return false;
#endif
}

// ---------------------------------------------------------------------------
// Buffers and the recycler

// Empties the process-wide recycler so a test can count what it keeps; the
// buffers taken go back with release_all.
std::vector<void*> drain_recycler() {
  std::vector<void*> taken;
  while (tavrin_v2_frame_recycler_idle_count() > 0) taken.push_back(tavrin_v2_frame_buffer_acquire(1));
  return taken;
}

void release_all(const std::vector<void*>& frames) {
  for (void* f : frames) tavrin_v2_frame_release(f);
}

TEST(FrameBuffers, SizeDecidesRecyclableOrSized) {
  const std::vector<void*> held = drain_recycler();
  struct Case {
    size_t length;
    size_t capacity;
    int recyclable;
  };
  const Case cases[] = {
      {0, 65536, 1}, {1, 65536, 1}, {65536, 65536, 1}, {65537, 65537, 0}, {1 << 20, 1 << 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    void* frame = tavrin_v2_frame_alloc(c.length);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(tavrin_v2_frame_capacity(frame), c.capacity);
    EXPECT_EQ(tavrin_v2_frame_is_recyclable(frame), c.recyclable);
    // The whole capacity is usable (the sanitizers check the bounds).
    memset(frame, 0xab, tavrin_v2_frame_capacity(frame));
    const size_t idle_before = tavrin_v2_frame_recycler_idle_count();
    tavrin_v2_frame_release(frame);
    EXPECT_EQ(tavrin_v2_frame_recycler_idle_count(), idle_before + static_cast<size_t>(c.recyclable));
    release_all(drain_recycler());
  }
  release_all(held);
}

TEST(FrameBuffers, LengthsThatCannotCarryTheHiddenHeaderAreRefused) {
  for (size_t length : {SIZE_MAX - 15, SIZE_MAX - 1, SIZE_MAX}) {
    EXPECT_EQ(tavrin_v2_frame_alloc(length), nullptr) << length;
    EXPECT_EQ(tavrin_v2_frame_buffer_acquire(length), nullptr) << length;
  }
  tavrin_v2_frame_release(nullptr);
}

TEST(FrameRecycler, KeepsAtMost32AndHandsThemOutInReleaseOrder) {
  const std::vector<void*> held = drain_recycler();
  ASSERT_EQ(tavrin_v2_frame_recycler_idle_count(), 0u);

  std::vector<void*> buffers;
  for (int i = 0; i < 33; ++i) {
    buffers.push_back(tavrin_v2_frame_alloc(100));
    ASSERT_NE(buffers.back(), nullptr);
  }
  for (void* b : buffers) tavrin_v2_frame_release(b);
  EXPECT_EQ(tavrin_v2_frame_recycler_idle_count(), 32u);

  // Slot 0 goes out first and the rest move up, so the first 32 released
  // come back in order; the 33rd was freed.
  std::vector<void*> again;
  for (size_t i = 0; i < 32; ++i) {
    again.push_back(tavrin_v2_frame_buffer_acquire(i * 2048));
    EXPECT_EQ(again.back(), buffers[i]) << i;
    EXPECT_EQ(tavrin_v2_frame_recycler_idle_count(), 31 - i);
  }
  release_all(again);
  release_all(held);
}

TEST(FrameRecycler, ConcurrentUseNeverHandsOneBufferToTwoOwners) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &faults] {
      const unsigned char mark = static_cast<unsigned char>(t + 1);
      for (int i = 0; i < kRounds; ++i) {
        const size_t length = i % 9 == 0 ? 65537 + static_cast<size_t>(i) : static_cast<size_t>(i * 131) % 65537;
        auto* b = static_cast<unsigned char*>(tavrin_v2_frame_buffer_acquire(length));
        if (b == nullptr) {
          faults.fetch_add(1);
          continue;
        }
        memset(b, mark, 64);
        std::this_thread::yield();
        for (int k = 0; k < 64; ++k) {
          if (b[k] != mark) {
            faults.fetch_add(1);
            break;
          }
        }
        tavrin_v2_frame_release(b);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_LE(tavrin_v2_frame_recycler_idle_count(), 32u);
}

// ---------------------------------------------------------------------------
// The resumable reader, driven by scripts of feeds, closes and expectations

struct ReaderDeleter {
  void operator()(tavrin_v2_frame_reader_t* r) const { tavrin_v2_frame_reader_destroy(r); }
};
using ReaderPtr = std::unique_ptr<tavrin_v2_frame_reader_t, ReaderDeleter>;

struct Step {
  enum Kind { kFeed, kCloseWriter, kExpect } kind;
  std::string bytes;  // kFeed: raw bytes; kExpect of 0: the payload
  int status;
};
Step Feed(std::string bytes) { return {Step::kFeed, std::move(bytes), 0}; }
Step CloseWriter() { return {Step::kCloseWriter, {}, 0}; }
Step Expect(int status) { return {Step::kExpect, {}, status}; }
Step ExpectFrame(std::string payload) { return {Step::kExpect, std::move(payload), kOk}; }

void run_script(size_t max_frame_size, const std::vector<Step>& steps) {
  Pipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  ReaderPtr reader(tavrin_v2_frame_reader_create(pipe.read_end, max_frame_size));
  ASSERT_NE(reader, nullptr);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& step = steps[i];
    switch (step.kind) {
      case Step::kFeed:
        ASSERT_TRUE(write_all(pipe.write_end, step.bytes.data(), step.bytes.size()));
        break;
      case Step::kCloseWriter:
        pipe.close_write();
        break;
      case Step::kExpect: {
        void* frame = reinterpret_cast<void*>(1);
        size_t length = 12345;
        const int rc = tavrin_v2_frame_read_try(reader.get(), &frame, &length);
        EXPECT_EQ(rc, step.status);
        if (rc == kOk && step.status == kOk) {
          ASSERT_EQ(length, step.bytes.size());
          if (length == 0) {
            EXPECT_EQ(frame, nullptr);
          } else {
            ASSERT_NE(frame, nullptr);
            EXPECT_EQ(std::string(static_cast<const char*>(frame), length), step.bytes);
          }
          tavrin_v2_frame_release(frame);
        } else {
          if (rc == kOk) tavrin_v2_frame_release(frame);
          EXPECT_EQ(frame, nullptr);
          EXPECT_EQ(length, 0u);
        }
        break;
      }
    }
  }
}

struct ReaderCase {
  const char* name;
  size_t max_frame_size;
  std::vector<Step> steps;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class FrameReaderScript : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(FrameReaderScript, Runs) { run_script(GetParam().max_frame_size, GetParam().steps); }

const std::string kRefused100(100, '\0');  // zeros would read as empty frames if not skipped

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameReaderScript,
    ::testing::Values(
        ReaderCase{"ZeroLengthFrame", 0, {Feed(header_bytes(0)), ExpectFrame(""), Expect(kWouldBlock)}},
        ReaderCase{"BackToBackFramesStaySeparate",
                   0,
                   {Feed(frame_bytes("one") + frame_bytes("") + frame_bytes("three")), ExpectFrame("one"),
                    ExpectFrame(""), ExpectFrame("three"), Expect(kWouldBlock)}},
        ReaderCase{"CleanEndOfFileRepeats", 0, {CloseWriter(), Expect(kClosed), Expect(kClosed)}},
        ReaderCase{"CleanEndOfFileAfterAFrame",
                   0,
                   {Feed(frame_bytes("x")), CloseWriter(), ExpectFrame("x"), Expect(kClosed), Expect(kClosed)}},
        ReaderCase{"TornAfterThreeHeaderBytes",
                   0,
                   {Feed(header_bytes(5).substr(0, 3)), Expect(kWouldBlock), CloseWriter(), Expect(kIo)}},
        ReaderCase{"TornAfterHeader", 0, {Feed(header_bytes(5)), Expect(kWouldBlock), CloseWriter(), Expect(kIo)}},
        ReaderCase{"TornMidPayload",
                   0,
                   {Feed(header_bytes(5) + "ab"), Expect(kWouldBlock), CloseWriter(), Expect(kIo)}},
        ReaderCase{"MaximumIsInclusive",
                   1024,
                   {Feed(frame_bytes(pattern(1024))), ExpectFrame(pattern(1024)),
                    Feed(frame_bytes(pattern(1025))), Expect(kIo)}},
        ReaderCase{"FrameAfterARefusedOneIsRead",
                   1024,
                   {Feed(frame_bytes(pattern(1025)) + frame_bytes("after")), Expect(kIo), ExpectFrame("after"),
                    Expect(kWouldBlock)}},
        ReaderCase{"RefusedPayloadSkippedAcrossPieces",
                   16,
                   {Feed(header_bytes(100) + kRefused100.substr(0, 30)), Expect(kIo), Expect(kWouldBlock),
                    Feed(kRefused100.substr(0, 40)), Expect(kWouldBlock),
                    Feed(kRefused100.substr(0, 30) + frame_bytes("next")), ExpectFrame("next"),
                    Expect(kWouldBlock)}},
        ReaderCase{"EndOfFileInsideRefusedPayload",
                   16,
                   {Feed(header_bytes(100) + kRefused100.substr(0, 10)), Expect(kIo), CloseWriter(), Expect(kIo),
                    Expect(kClosed)}},
        ReaderCase{"EndOfFileRightAfterRefusedPayload",
                   16,
                   {Feed(header_bytes(20) + kRefused100.substr(0, 20)), CloseWriter(), Expect(kIo),
                    Expect(kClosed)}},
        ReaderCase{"LengthThatCannotCarryTheHiddenHeader", 0, {Feed(header_bytes(UINT64_MAX - 15)), Expect(kIo)}},
        ReaderCase{"LargestLength", 0, {Feed(header_bytes(UINT64_MAX)), Expect(kIo)}}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

TEST(FrameReader, HeaderAndPayloadOneByteAtATime) {
  const std::string bytes = frame_bytes("hello");
  std::vector<Step> steps;
  for (size_t i = 0; i < bytes.size(); ++i) {
    steps.push_back(Feed(bytes.substr(i, 1)));
    steps.push_back(i + 1 < bytes.size() ? Expect(kWouldBlock) : ExpectFrame("hello"));
  }
  steps.push_back(Expect(kWouldBlock));
  run_script(0, steps);
}

TEST(FrameReader, LeavesTheNextFrameInThePipe) {
  Pipe pipe;
  ReaderPtr reader(tavrin_v2_frame_reader_create(pipe.read_end, 0));
  const std::string second = frame_bytes(pattern(300));
  const std::string both = frame_bytes("first") + second;
  ASSERT_TRUE(write_all(pipe.write_end, both.data(), both.size()));
  void* frame = nullptr;
  size_t length = 0;
  ASSERT_EQ(tavrin_v2_frame_read_try(reader.get(), &frame, &length), kOk);
  EXPECT_EQ(length, 5u);
  tavrin_v2_frame_release(frame);
  EXPECT_EQ(pending_bytes(pipe.read_end), static_cast<int>(second.size()));
}

TEST(FrameReader, BufferFailureKeepsHeaderAndRetriesTheSameFrame) {
  if (huge_malloc_aborts()) {
    GTEST_SKIP() << "the sanitizer options in the environment make a failed huge malloc abort";
  }
  Pipe pipe;
  ReaderPtr reader(tavrin_v2_frame_reader_create(pipe.read_end, 0));
  // 2^64 - 17 passes every size check, but no allocator can serve it.
  const std::string bytes = header_bytes(UINT64_MAX - 16) + "abcde";
  ASSERT_TRUE(write_all(pipe.write_end, bytes.data(), bytes.size()));
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    void* frame = reinterpret_cast<void*>(1);
    size_t length = 1;
    EXPECT_EQ(tavrin_v2_frame_read_try(reader.get(), &frame, &length), kNomem);
    EXPECT_EQ(frame, nullptr);
    EXPECT_EQ(length, 0u);
    // The payload bytes are untouched: they were neither read as a header
    // nor dropped.
    EXPECT_EQ(pending_bytes(pipe.read_end), 5);
  }
}

TEST(FrameReader, DestroyReleasesAPartlyReadFrame) {
  Pipe pipe;
  tavrin_v2_frame_reader_t* reader = tavrin_v2_frame_reader_create(pipe.read_end, 0);
  ASSERT_NE(reader, nullptr);
  const std::string bytes = header_bytes(200000) + pattern(10);
  ASSERT_TRUE(write_all(pipe.write_end, bytes.data(), bytes.size()));
  void* frame = nullptr;
  size_t length = 0;
  EXPECT_EQ(tavrin_v2_frame_read_try(reader, &frame, &length), kWouldBlock);
  // The leak checker reports the sized buffer if destroy drops it.
  tavrin_v2_frame_reader_destroy(reader);
  // The descriptor is not the reader's to close.
  EXPECT_TRUE(write_all(pipe.write_end, "z", 1));
}

TEST(FrameReader, RefusesNullArguments) {
  Pipe pipe;
  ReaderPtr reader(tavrin_v2_frame_reader_create(pipe.read_end, 0));
  ASSERT_NE(reader, nullptr);
  void* frame = nullptr;
  size_t length = 0;
  EXPECT_EQ(tavrin_v2_frame_read_try(nullptr, &frame, &length), kInvalid);
  EXPECT_EQ(tavrin_v2_frame_read_try(reader.get(), nullptr, &length), kInvalid);
  EXPECT_EQ(tavrin_v2_frame_read_try(reader.get(), &frame, nullptr), kInvalid);
  EXPECT_EQ(tavrin_v2_frame_reader_create(-1, 0), nullptr);
  tavrin_v2_frame_reader_destroy(nullptr);
}

TEST(FrameReader, LargeFrameThroughASlowReader) {
  Pipe pipe;
  tavrin_test::shrink_pipe(pipe.write_end);
  const std::string payload = pattern(1 << 20, 3);
  std::atomic<int> write_rc{1};
  std::thread writer(
      [&] { write_rc.store(tavrin_v2_frame_write(pipe.write_end, payload.data(), payload.size())); });

  ReaderPtr reader(tavrin_v2_frame_reader_create(pipe.read_end, 0));
  void* frame = nullptr;
  size_t length = 0;
  int rc;
  while ((rc = tavrin_v2_frame_read_try(reader.get(), &frame, &length)) == kWouldBlock) {
    if (!wait_readable(pipe.read_end)) break;
  }
  // On failure the writer may still wait for room; a gone reader ends it.
  if (rc != kOk) pipe.close_read();
  writer.join();

  ASSERT_EQ(rc, kOk);
  EXPECT_EQ(write_rc.load(), kOk);
  ASSERT_EQ(length, payload.size());
  EXPECT_EQ(memcmp(frame, payload.data(), length), 0);
  EXPECT_EQ(tavrin_v2_frame_is_recyclable(frame), 0);
  tavrin_v2_frame_release(frame);
}

// ---------------------------------------------------------------------------
// Writers

enum class Writer { kWrite, kInterruptible, kTryOnce };

std::string writer_name(const ::testing::TestParamInfo<Writer>& info) {
  switch (info.param) {
    case Writer::kWrite:
      return "Write";
    case Writer::kInterruptible:
      return "Interruptible";
    case Writer::kTryOnce:
      return "TryOnce";
  }
  return "Unknown";
}

void PrintTo(Writer w, std::ostream* os) { *os << writer_name(::testing::TestParamInfo<Writer>(w, 0)); }

int write_with(Writer w, int fd, const void* data, size_t length) {
  const std::atomic<int> not_cancelled{0};
  switch (w) {
    case Writer::kWrite:
      return tavrin_v2_frame_write(fd, data, length);
    case Writer::kInterruptible:
      return tavrin_v2_frame_write_interruptible(fd, data, length, &not_cancelled);
    case Writer::kTryOnce:
      return tavrin_v2_frame_write_try_once(fd, data, length);
  }
  return 1;
}

class FrameWriters : public ::testing::TestWithParam<Writer> {};

INSTANTIATE_TEST_SUITE_P(All, FrameWriters,
                         ::testing::Values(Writer::kWrite, Writer::kInterruptible, Writer::kTryOnce), writer_name);

TEST_P(FrameWriters, RefuseBadArgumentsWritingNothing) {
  Pipe pipe;
  const char data[16] = {};
  struct Case {
    const char* what;
    int fd;
    const void* data;
    size_t length;
  };
  const Case cases[] = {
      {"negative fd", -1, data, 1},
      {"NULL data with a length", pipe.write_end, nullptr, 1},
      {"length 2^63 - 8", pipe.write_end, data, (size_t{1} << 63) - 8},
      {"length SIZE_MAX", pipe.write_end, data, SIZE_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_with(GetParam(), c.fd, c.data, c.length), kInvalid) << c.what;
    EXPECT_EQ(pending_bytes(pipe.read_end), 0) << c.what;
  }
}

TEST_P(FrameWriters, LargestLengthPassesTheArgumentCheck) {
  // 2^63 - 9 is accepted; with the reader gone the kernel refuses the write
  // (EPIPE or EFAULT) before it reads any payload byte. A Windows single
  // attempt goes out in one _write, whose count such a frame cannot fit.
  Pipe pipe;
  pipe.close_read();
  const char data[16] = {};
  const int rc = write_with(GetParam(), pipe.write_end, data, (size_t{1} << 63) - 9);
  const bool too_large_for_one_write = tavrin_test::kPipeWritesBlock && GetParam() == Writer::kTryOnce;
  EXPECT_TRUE(rc == kClosed || rc == kIo || (too_large_for_one_write && rc == kWouldBlock)) << rc;
}

TEST_P(FrameWriters, FramesReachTheReaderIntact) {
  const size_t sizes[] = {0, 1, tavrin::v2::port::kDirectWriteLimit};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    Pipe pipe;
    const std::string payload = pattern(size, 5);
    ASSERT_EQ(write_with(GetParam(), pipe.write_end, size == 0 ? nullptr : payload.data(), size), kOk);
    EXPECT_EQ(pending_bytes(pipe.read_end), static_cast<int>(8 + size));
    ReaderPtr reader(tavrin_v2_frame_reader_create(pipe.read_end, 0));
    void* frame = nullptr;
    size_t length = 0;
    ASSERT_EQ(tavrin_v2_frame_read_try(reader.get(), &frame, &length), kOk);
    ASSERT_EQ(length, size);
    if (size > 0) {
      EXPECT_EQ(std::string(static_cast<const char*>(frame), length), payload);
    }
    tavrin_v2_frame_release(frame);
  }
}

TEST_P(FrameWriters, BrokenPipeIsClosedAndTheProcessLives) {
  for (size_t size : {size_t{1}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    Pipe pipe;
    pipe.close_read();
    const std::string payload = pattern(size);
    EXPECT_EQ(write_with(GetParam(), pipe.write_end, payload.data(), payload.size()), kClosed);
    EXPECT_FALSE(tavrin_test::sigpipe_pending());
  }
}

TEST(FrameWriteInterruptible, RefusesAMissingCancelFlag) {
  Pipe pipe;
  EXPECT_EQ(tavrin_v2_frame_write_interruptible(pipe.write_end, "x", 1, nullptr), kInvalid);
  EXPECT_EQ(pending_bytes(pipe.read_end), 0);
}

TEST(FrameWriteInterruptible, CancelAlreadySetWritesNothing) {
  Pipe pipe;
  const std::atomic<int> cancel{1};
  EXPECT_EQ(tavrin_v2_frame_write_interruptible(pipe.write_end, "abc", 3, &cancel), kClosed);
  EXPECT_EQ(pending_bytes(pipe.read_end), 0);
}

TEST(FrameWriteInterruptible, CancelStopsAWriteWaitingOnAFullPipe) {
  Pipe pipe;
  // Sized on purpose, so the large frame below does not grow it.
  tavrin_test::set_pipe_size(pipe.write_end, 32768);
  const size_t filled = fill_pipe(pipe.write_end);
  ASSERT_GT(filled, 4096u);
  // One free page lets the writer put part of the frame out before it finds
  // the pipe full again, so the cancel lands while it waits.
  std::string page(4096, '\0');
  ASSERT_TRUE(read_exact(pipe.read_end, page.data(), page.size()));

  const std::string payload = pattern(1 << 20);
  std::atomic<int> cancel{0};
  std::atomic<int> result{1};  // 1 while the writer runs
  std::thread writer([&] {
    result.store(tavrin_v2_frame_write_interruptible(pipe.write_end, payload.data(), payload.size(), &cancel));
  });
  EXPECT_TRUE(eventually([&] { return pending_bytes(pipe.read_end) >= static_cast<int>(filled); }));
  EXPECT_EQ(result.load(), 1) << "the writer should be waiting for room";
  cancel.store(1, std::memory_order_release);
  // A blocking pipe's write in progress returns only once its bytes are
  // taken, so there the reader drains until the writer sees the cancel.
  size_t drained = 0;
  const bool returned = eventually([&] {
    if (tavrin_test::kPipeWritesBlock) {
      const int waiting = pending_bytes(pipe.read_end);
      std::string taken(waiting > 0 ? static_cast<size_t>(waiting) : 0, '\0');
      if (!taken.empty() && read_exact(pipe.read_end, taken.data(), taken.size())) drained += taken.size();
    }
    return result.load() != 1;
  });
  EXPECT_TRUE(returned) << "the writer ignored the cancel";
  if (!returned) pipe.close_read();  // end it so the test can finish
  writer.join();
  if (returned) {
    EXPECT_EQ(result.load(), kClosed);
  }
  const size_t in_pipe = drained + static_cast<size_t>(pending_bytes(pipe.read_end));
  if (tavrin_test::kPipeWritesBlock) {
    // The frame stops short of its end: the write after the cancel was not made.
    EXPECT_LT(in_pipe, filled - page.size() + 8 + payload.size());
  } else {
    // What was written stays: the pipe still holds the filler and the torn start.
    EXPECT_EQ(in_pipe, filled);
  }
}

// A frame just larger than a pipe of the default size (a 64 KiB payload)
// grows that pipe and goes out in one piece, with no reader, whether the
// pipe was empty or already held a frame; a pipe sized on purpose keeps its
// size and the frame waits for the reader.
TEST(FrameWrite, AFrameLargerThanADefaultPipeGrowsIt) {
  const std::string payload = pattern(65536);
  for (const size_t held : {size_t{0}, size_t{60000}}) {
    SCOPED_TRACE(held);
    Pipe grown;
    if (tavrin_test::pipe_size(grown.write_end) != 65536) {
      GTEST_SKIP() << "pipe sizes are not adjustable here";
    }
    if (held != 0) {
      ASSERT_EQ(tavrin_v2_frame_write(grown.write_end, payload.data(), held), 0);
    }
    EXPECT_EQ(tavrin_v2_frame_write(grown.write_end, payload.data(), payload.size()), 0);
    EXPECT_EQ(pending_bytes(grown.read_end), static_cast<int>((held == 0 ? 0 : 8 + held) + 8 + payload.size()));
    EXPECT_EQ(tavrin_test::pipe_size(grown.write_end), 131072);
  }
  Pipe sized;
  tavrin_test::set_pipe_size(sized.write_end, 32768);

  std::thread writer([&] { EXPECT_EQ(tavrin_v2_frame_write(sized.write_end, payload.data(), payload.size()), 0); });
  std::string got(8 + payload.size(), '\0');
  EXPECT_TRUE(read_exact(sized.read_end, got.data(), got.size()));
  writer.join();
  EXPECT_EQ(got, frame_bytes(payload));
  EXPECT_EQ(tavrin_test::pipe_size(sized.write_end), 32768);
}

TEST(FrameWriteTryOnce, FullPipeTakesNoPartOfTheFrame) {
  TAVRIN_SKIP_ON_WINDOWS("pipes there block: a single attempt on a full pipe waits for room");
  Pipe pipe;
  const size_t filled = fill_pipe(pipe.write_end);
  ASSERT_GT(filled, 0u);
  const std::string payload = pattern(100);
  EXPECT_EQ(tavrin_v2_frame_write_try_once(pipe.write_end, payload.data(), payload.size()), kWouldBlock);
  EXPECT_EQ(pending_bytes(pipe.read_end), static_cast<int>(filled));

  std::string filler(filled, '\0');
  ASSERT_TRUE(read_exact(pipe.read_end, filler.data(), filler.size()));
  EXPECT_EQ(tavrin_v2_frame_write_try_once(pipe.write_end, payload.data(), payload.size()), kOk);
  std::string got(8 + payload.size(), '\0');
  ASSERT_TRUE(read_exact(pipe.read_end, got.data(), got.size()));
  EXPECT_EQ(got, frame_bytes(payload));
  EXPECT_EQ(pending_bytes(pipe.read_end), 0);
}

TEST(FrameWriteTryOnce, FrameLargerThanTheRoomLeftIsNotReportedWritten) {
  // Beyond one atomic pipe write the kernel may take part of the frame;
  // that is -6, never success.
  TAVRIN_SKIP_ON_WINDOWS("pipes there block: a single attempt on a full pipe waits for room");
  Pipe pipe;
  const size_t filled = fill_pipe(pipe.write_end);
  std::string page(4096, '\0');
  ASSERT_TRUE(read_exact(pipe.read_end, page.data(), page.size()));
  const std::string payload = pattern(3 * 4096);
  EXPECT_EQ(tavrin_v2_frame_write_try_once(pipe.write_end, payload.data(), payload.size()), kWouldBlock);
  EXPECT_LE(pending_bytes(pipe.read_end), static_cast<int>(filled));
}

}  // namespace
