// The logger's records, sinks and default line format, and the logging
// variant of the lifecycle log.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commons/tavrin_commons.h"
#include "logger/tavrin_logger.h"
#include "test_util.h"
#include "v2/src/runtime/info.h"

namespace {

// A copy of one record, kept after the sink call.
struct Seen {
  uint32_t struct_size;
  uint32_t level;
  std::optional<std::string> component, message, file;
  uint32_t line;
  uint64_t timestamp_ns;
};

std::optional<std::string> copy(const char* s) {
  return s != nullptr ? std::optional<std::string>(s) : std::nullopt;
}

struct Recorder {
  std::mutex mu;
  std::vector<Seen> seen;

  static void sink(const tavrin_logger_record_t* r, void* user) {
    auto* self = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> lock(self->mu);
    self->seen.push_back(
        {r->struct_size, r->level, copy(r->component), copy(r->message), copy(r->file), r->line, r->timestamp_ns});
  }
};

// Every test starts and ends with the default sink.
class Logger : public ::testing::Test {
 protected:
  void SetUp() override { tavrin_logger_reset_sink(); }
  void TearDown() override { tavrin_logger_reset_sink(); }
};

std::string default_line(int level, const char* component, const char* message, const char* file, uint32_t line) {
  testing::internal::CaptureStderr();
  tavrin_logger_write(level, component, message, file, line);
  return testing::internal::GetCapturedStderr();
}

TEST_F(Logger, LevelNames) {
  struct Case {
    int level;
    const char* word;
  };
  const Case cases[] = {{0, "trace"}, {1, "debug"}, {2, "info"},     {3, "warn"},
                        {4, "error"}, {5, "unknown"}, {7, "unknown"}, {-1, "unknown"}};
  for (const Case& c : cases) EXPECT_STREQ(tavrin_logger_level_name(c.level), c.word) << c.level;
}

TEST_F(Logger, DefaultSinkLine) {
  struct Case {
    int level;
    const char* component;
    const char* message;
    const char* file;
    uint32_t line;
    const char* expected;
  };
  const Case cases[] = {
      {TAVRIN_LOG_INFO, "tavrin-runtime-v2", "runtime_started", "v2/src/runtime", 120,
       "tavrin[info] tavrin-runtime-v2: runtime_started (v2/src/runtime:120)\n"},
      {TAVRIN_LOG_INFO, nullptr, nullptr, nullptr, 0, "tavrin[info] unknown:  (unknown:0)\n"},
      {7, "c", "m", "f", 1, "tavrin[unknown] c: m (f:1)\n"},
      {-1, "c", "m", "f", 1, "tavrin[unknown] c: m (f:1)\n"},
      {TAVRIN_LOG_ERROR, "c", "", "f.cc", 4294967295u, "tavrin[error] c:  (f.cc:4294967295)\n"},
      {TAVRIN_LOG_TRACE, "c", "with %s and %d", "f", 2, "tavrin[trace] c: with %s and %d (f:2)\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(default_line(c.level, c.component, c.message, c.file, c.line), c.expected);
  }
}

TEST_F(Logger, DefaultSinkIgnoresNullRecord) {
  testing::internal::CaptureStderr();
  tavrin_logger_default_sink(nullptr, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Logger, SinkReceivesTheRecordInsteadOfTheDefault) {
  Recorder rec;
  tavrin_logger_set_sink(&Recorder::sink, &rec);
  uint64_t before = 0;
  ASSERT_EQ(tavrin_commons_monotonic_now_ns(&before), 0);
  testing::internal::CaptureStderr();
  tavrin_logger_write(TAVRIN_LOG_WARN, "comp", "msg", "file.cc", 42);
  tavrin_logger_write(TAVRIN_LOG_DEBUG, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  uint64_t after = 0;
  ASSERT_EQ(tavrin_commons_monotonic_now_ns(&after), 0);

  ASSERT_EQ(rec.seen.size(), 2u);
  const Seen& s = rec.seen[0];
  EXPECT_EQ(s.struct_size, 48u);
  EXPECT_EQ(s.struct_size, sizeof(tavrin_logger_record_t));
  EXPECT_EQ(s.level, static_cast<uint32_t>(TAVRIN_LOG_WARN));
  EXPECT_EQ(s.component, "comp");
  EXPECT_EQ(s.message, "msg");
  EXPECT_EQ(s.file, "file.cc");
  EXPECT_EQ(s.line, 42u);
  EXPECT_NE(s.timestamp_ns, 0u);
  EXPECT_GE(s.timestamp_ns, before);  // monotonic time taken during the call
  EXPECT_LE(s.timestamp_ns, after);
  // Missing strings reach a sink as NULL; only the default sink fills in.
  EXPECT_FALSE(rec.seen[1].component.has_value());
  EXPECT_FALSE(rec.seen[1].message.has_value());
  EXPECT_FALSE(rec.seen[1].file.has_value());
  EXPECT_GE(rec.seen[1].timestamp_ns, s.timestamp_ns);

  tavrin_logger_reset_sink();
  EXPECT_EQ(default_line(TAVRIN_LOG_INFO, "a", "b", "c", 3), "tavrin[info] a: b (c:3)\n");
  EXPECT_EQ(rec.seen.size(), 2u);
}

TEST_F(Logger, SetSinkReplacesTheUserPointerToo) {
  Recorder first, second;
  tavrin_logger_set_sink(&Recorder::sink, &first);
  tavrin_logger_write(TAVRIN_LOG_INFO, "x", "1", "f", 1);
  tavrin_logger_set_sink(&Recorder::sink, &second);
  tavrin_logger_write(TAVRIN_LOG_INFO, "x", "2", "f", 2);
  ASSERT_EQ(first.seen.size(), 1u);
  ASSERT_EQ(second.seen.size(), 1u);
  EXPECT_EQ(second.seen[0].message, "2");
  // A NULL sink means the default one.
  tavrin_logger_set_sink(nullptr, &second);
  EXPECT_EQ(default_line(TAVRIN_LOG_INFO, "x", "3", "f", 3), "tavrin[info] x: 3 (f:3)\n");
  EXPECT_EQ(second.seen.size(), 1u);
}

// The sink runs without the logger lock: it may log again and swap the sink.
struct Reentrant {
  Recorder rec;
  int depth = 0;

  static void sink(const tavrin_logger_record_t* r, void* user) {
    auto* self = static_cast<Reentrant*>(user);
    Recorder::sink(r, &self->rec);
    if (++self->depth == 1) {
      tavrin_logger_write(TAVRIN_LOG_DEBUG, "inner", "from the sink", "f", 2);
      tavrin_logger_set_sink(&Recorder::sink, &self->rec);
    }
  }
};

TEST_F(Logger, SinkMayLogAndSwapTheSink) {
  auto state = std::make_shared<Reentrant>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu;
  std::condition_variable cv;
  tavrin_logger_set_sink(&Reentrant::sink, state.get());
  std::thread writer([state, done, &mu, &cv] {
    tavrin_logger_write(TAVRIN_LOG_INFO, "outer", "first", "f", 1);
    tavrin_logger_write(TAVRIN_LOG_INFO, "outer", "second", "f", 3);
    std::lock_guard<std::mutex> lock(mu);
    done->store(true);
    cv.notify_all();
  });
  bool finished;
  {
    std::unique_lock<std::mutex> lock(mu);
    finished = cv.wait_for(lock, std::chrono::milliseconds(tavrin_test::kDeadlineMs), [&] { return done->load(); });
  }
  if (!finished) {
    // The writer holds the logger for good; nothing after this can log.
    fprintf(stderr, "logging from inside the sink deadlocked\n");
    _exit(1);
  }
  writer.join();
  ASSERT_EQ(state->rec.seen.size(), 3u);
  EXPECT_EQ(state->rec.seen[0].message, "first");
  EXPECT_EQ(state->rec.seen[1].message, "from the sink");
  EXPECT_EQ(state->rec.seen[2].message, "second");  // through the swapped-in sink
  EXPECT_EQ(state->depth, 2);
}

struct Counter {
  std::atomic<int> calls{0};
  static void sink(const tavrin_logger_record_t* r, void* user) {
    if (r->struct_size == sizeof(*r)) static_cast<Counter*>(user)->calls.fetch_add(1);
  }
};

// Writers on several threads while another swaps sinks: every record reaches
// exactly one of the installed sinks.
TEST_F(Logger, ConcurrentWritesAndSinkChanges) {
  Counter a, b;
  tavrin_logger_set_sink(&Counter::sink, &a);
  constexpr int kThreads = 4, kWrites = 2000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> writers;
  for (int i = 0; i < kThreads; ++i) {
    writers.emplace_back([&] {
      for (int n = 0; n < kWrites; ++n) tavrin_logger_write(TAVRIN_LOG_TRACE, "t", "m", "f", n);
      running.fetch_sub(1);
    });
  }
  for (bool use_a = false; running.load() > 0; use_a = !use_a) {
    tavrin_logger_set_sink(&Counter::sink, use_a ? &a : &b);
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(a.calls.load() + b.calls.load(), kThreads * kWrites);
}

// --- the lifecycle log with a logger ------------------------------------------

using tavrin_test::ScopedEnv;

constexpr char kSwitch[] = "TAVRIN_V2_RUNTIME_LIFECYCLE_LOG";

TEST_F(Logger, LifecycleLogWritesOneInfoLineWhenSwitchedOn) {
  ScopedEnv env(kSwitch, "1");
  Recorder rec;
  tavrin_logger_set_sink(&Recorder::sink, &rec);
  tavrin_v2_runtime_lifecycle_log_at("runtime_started", "v2/src/runtime.cc", 5136);
  ASSERT_EQ(rec.seen.size(), 1u);
  const Seen& s = rec.seen[0];
  EXPECT_EQ(s.level, static_cast<uint32_t>(TAVRIN_LOG_INFO));
  EXPECT_EQ(s.component, "tavrin-runtime-v2");
  EXPECT_EQ(s.message, "runtime_started");
  EXPECT_EQ(s.file, "v2/src/runtime.cc");
  EXPECT_EQ(s.line, 5136u);

  // Through the default sink it is one line on standard error.
  tavrin_logger_reset_sink();
  testing::internal::CaptureStderr();
  tavrin_v2_runtime_lifecycle_log_at("runtime_stopped", "v2/src/runtime.cc", 5219);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tavrin[info] tavrin-runtime-v2: runtime_stopped (v2/src/runtime.cc:5219)\n");
}

TEST_F(Logger, LifecycleLogStaysQuietOtherwise) {
  for (const char* value : {"1 ", "10", "", "0", " 1", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(value != nullptr ? value : "(unset)");
    ScopedEnv env(kSwitch, value);
    Recorder rec;
    tavrin_logger_set_sink(&Recorder::sink, &rec);
    tavrin_v2_runtime_lifecycle_log_at("runtime_created", "v2/src/runtime.cc", 4574);
    EXPECT_TRUE(rec.seen.empty());
  }
}

// The switch is read at every call, so it can be turned on and off at run time.
TEST_F(Logger, LifecycleLogReadsTheSwitchEveryCall) {
  Recorder rec;
  tavrin_logger_set_sink(&Recorder::sink, &rec);
  {
    ScopedEnv env(kSwitch, nullptr);
    tavrin_v2_runtime_lifecycle_log_at("a", "f", 1);
  }
  {
    ScopedEnv env(kSwitch, "1");
    tavrin_v2_runtime_lifecycle_log_at("b", "f", 2);
  }
  {
    ScopedEnv env(kSwitch, "0");
    tavrin_v2_runtime_lifecycle_log_at("c", "f", 3);
  }
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].message, "b");
}

}  // namespace
