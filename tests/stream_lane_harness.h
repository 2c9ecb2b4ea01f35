// Shared pieces of the stream-lane tests: lanes on loopback, a source that
// writes a position-derived byte pattern in frames of chosen sizes, a
// consumer that checks it, and waits for a session to end.
#ifndef TAVRIN_TESTS_STREAM_LANE_HARNESS_H
#define TAVRIN_TESTS_STREAM_LANE_HARNESS_H

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "tavrin_runtime_v2.h"
#include "test_util.h"

namespace stream_test {

constexpr uint32_t kPublish = TAVRIN_V2_STREAM_DIRECTION_PUBLISH;
constexpr uint32_t kSubscribe = TAVRIN_V2_STREAM_DIRECTION_SUBSCRIBE;
constexpr uint64_t kFormat = 0x5354524541u;

// The byte at stream position `i`; shifts catch reordered or lost bytes.
inline uint8_t pattern_byte(uint64_t i) { return static_cast<uint8_t>(i ^ (i >> 8) ^ (i >> 16) ^ (i >> 24)); }

inline tavrin_v2_stream_lane_config_t lane_config(uint32_t flags) {
  tavrin_v2_stream_lane_config_t c;
  memset(&c, 0, sizeof(c));
  c.struct_size = sizeof(c);
  c.flags = flags;
  c.bind_host = "127.0.0.1";
  c.io_timeout_ms = 5000;
  return c;
}

struct LaneDeleter {
  void operator()(tavrin_v2_stream_lane_t* lane) const { tavrin_v2_stream_lane_destroy(lane); }
};
using LanePtr = std::unique_ptr<tavrin_v2_stream_lane_t, LaneDeleter>;

inline LanePtr make_lane(const tavrin_v2_stream_lane_config_t& config) {
  tavrin_v2_stream_lane_t* lane = nullptr;
  EXPECT_EQ(tavrin_v2_stream_lane_create_ex(&config, &lane), 0);
  return LanePtr(lane);
}

inline LanePtr started_lane(const tavrin_v2_stream_lane_config_t& config) {
  LanePtr lane = make_lane(config);
  if (lane) {
    EXPECT_EQ(tavrin_v2_stream_lane_start(lane.get()), 0);
  }
  return lane;
}

inline uint16_t bound_port(tavrin_v2_stream_lane_t* lane) {
  uint16_t port = 0;
  EXPECT_EQ(tavrin_v2_stream_lane_get_bound_port(lane, &port), 0);
  return port;
}

// Produces `total` bytes of the pattern; frame n has size_of(n) bytes (cut
// to the capacity and what is left). Counts what it produced.
struct PatternSource {
  uint64_t total = 0;
  std::function<uint32_t(uint64_t)> size_of = [](uint64_t) { return UINT32_MAX; };
  std::atomic<uint64_t> produced{0};
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> calls{0};
  // When set: fails the test if more than `bound` bytes are produced but
  // not yet consumed.
  const std::atomic<uint64_t>* consumed = nullptr;
  uint64_t bound = 0;
  std::atomic<bool> over_bound{false};
  // Returned instead of a frame while set (e.g. -6 for "nothing yet").
  std::atomic<int> hold{0};

  static int call(void* context, uint8_t* buffer, uint32_t capacity, tavrin_v2_stream_frame_info_t* info) {
    auto* self = static_cast<PatternSource*>(context);
    self->calls.fetch_add(1);
    if (const int held = self->hold.load()) return held;
    const uint64_t at = self->produced.load(std::memory_order_relaxed);
    if (at >= self->total) return TAVRIN_V2_STATUS_CLOSED;
    uint64_t n = self->size_of(self->frames.load(std::memory_order_relaxed));
    if (n > capacity) n = capacity;
    if (n > self->total - at) n = self->total - at;
    for (uint64_t i = 0; i < n; ++i) buffer[i] = pattern_byte(at + i);
    info->payload_length = n;
    info->units = 1;
    info->flags = static_cast<uint32_t>(at);
    if (self->consumed != nullptr && at + n - self->consumed->load() > self->bound) self->over_bound = true;
    self->produced.store(at + n, std::memory_order_relaxed);
    self->frames.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
};

// Checks the pattern, order and sequence of every frame. A gate, when
// closed, holds the consumer (a slow consumer that the test releases).
struct CheckingConsumer {
  std::atomic<uint64_t> consumed{0};
  std::atomic<uint64_t> frames{0};
  std::atomic<bool> corrupt{false};
  int result_after = -1;  // frame index from which `result` is returned
  int result = 0;
  std::mutex mutex;
  std::condition_variable cv;
  bool gate_open = true;
  std::atomic<bool> holding{false};

  void close_gate() {
    std::lock_guard<std::mutex> lock(mutex);
    gate_open = false;
  }
  void open_gate() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      gate_open = true;
    }
    cv.notify_all();
  }

  static int call(void* context, const uint8_t* payload, const tavrin_v2_stream_frame_info_t* info) {
    auto* self = static_cast<CheckingConsumer*>(context);
    {
      std::unique_lock<std::mutex> lock(self->mutex);
      if (!self->gate_open) {
        self->holding = true;
        self->cv.wait_for(lock, std::chrono::milliseconds(tavrin_test::kDeadlineMs), [self] { return self->gate_open; });
        self->holding = false;
      }
    }
    const uint64_t index = self->frames.load(std::memory_order_relaxed);
    if (self->result_after >= 0 && index >= static_cast<uint64_t>(self->result_after)) return self->result;
    const uint64_t at = self->consumed.load(std::memory_order_relaxed);
    if (info->sequence != index + 1 || info->struct_size != sizeof(*info) || info->flags != static_cast<uint32_t>(at)) {
      self->corrupt = true;
    }
    for (uint64_t i = 0; i < info->payload_length; ++i) {
      if (payload[i] != pattern_byte(at + i)) {
        self->corrupt = true;
        break;
      }
    }
    self->consumed.store(at + info->payload_length);
    self->frames.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
};

inline tavrin_v2_stream_publish_spec_t publish_spec(const char* id, PatternSource* source, uint32_t max_frame,
                                                    const char* token = "secret-token") {
  tavrin_v2_stream_publish_spec_t s;
  memset(&s, 0, sizeof(s));
  s.struct_size = sizeof(s);
  s.session_id = id;
  s.token = token;
  s.format_id = kFormat;
  s.max_frame = max_frame;
  s.source = &PatternSource::call;
  s.source_context = source;
  return s;
}

inline tavrin_v2_stream_subscribe_spec_t subscribe_spec(const char* id, uint16_t port, CheckingConsumer* consumer,
                                                        uint32_t max_frame, uint32_t window,
                                                        const char* token = "secret-token") {
  tavrin_v2_stream_subscribe_spec_t s;
  memset(&s, 0, sizeof(s));
  s.struct_size = sizeof(s);
  s.session_id = id;
  s.token = token;
  s.host = "127.0.0.1";
  s.port = port;
  s.format_id = kFormat;
  s.max_frame = max_frame;
  s.window = window;
  s.consumer = &CheckingConsumer::call;
  s.consumer_context = consumer;
  return s;
}

inline tavrin_v2_stream_session_snapshot_t snapshot(tavrin_v2_stream_lane_t* lane, const char* id, uint32_t dir) {
  tavrin_v2_stream_session_snapshot_t s;
  memset(&s, 0, sizeof(s));
  s.struct_size = sizeof(s);
  EXPECT_EQ(tavrin_v2_stream_lane_get_session(lane, id, dir, &s), 0) << id;
  return s;
}

// Waits until the record satisfies `done` (bounded); returns the last
// snapshot seen.
inline tavrin_v2_stream_session_snapshot_t wait_until(tavrin_v2_stream_lane_t* lane, const char* id, uint32_t dir,
                                                      const std::function<bool(const tavrin_v2_stream_session_snapshot_t&)>& done,
                                                      int deadline_ms = tavrin_test::kDeadlineMs) {
  tavrin_v2_stream_session_snapshot_t s;
  memset(&s, 0, sizeof(s));
  s.struct_size = sizeof(s);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  uint64_t after = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // A condition outside the record (a held consumer) is seen at the
    // latest after one short wait; so is the record while its lane stops
    // (the wait then returns -3 at once).
    tavrin_v2_status_t rc = tavrin_v2_stream_lane_wait_session(lane, id, dir, after, 20, &s);
    if (rc != 0) rc = tavrin_v2_stream_lane_get_session(lane, id, dir, &s);
    if (rc != 0) break;
    if (done(s)) return s;
    after = s.event_sequence;
  }
  ADD_FAILURE() << "session " << id << " did not reach the expected state; last state " << s.state << " \""
                << s.message << "\"";
  return s;
}

inline tavrin_v2_stream_session_snapshot_t wait_final(tavrin_v2_stream_lane_t* lane, const char* id, uint32_t dir,
                                                      int deadline_ms = tavrin_test::kDeadlineMs) {
  return wait_until(lane, id, dir, [](const auto& s) { return s.state >= TAVRIN_V2_STREAM_STATE_COMPLETED; },
                    deadline_ms);
}

inline tavrin_v2_stream_lane_stats_t stats(tavrin_v2_stream_lane_t* lane) {
  tavrin_v2_stream_lane_stats_t s;
  memset(&s, 0, sizeof(s));
  s.struct_size = sizeof(s);
  EXPECT_EQ(tavrin_v2_stream_lane_get_stats(lane, &s), 0);
  return s;
}

}  // namespace stream_test

#endif
