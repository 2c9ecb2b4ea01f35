// Stream-lane figures on loopback, through the C interface:
//   - one session's throughput for 1 KiB, 64 KiB and maximum (4 MiB) frames
//     with the lane's default window, next to a plain TCP stream of the same
//     bytes through one socket pair in the same run (the floor);
//   - several sessions at once (four threads per role);
//   - the time from a frame leaving the source callback to its arrival in
//     the consumer callback, for 64-byte frames one at a time;
//   - the process's peak resident memory.
// Usage: tavrin_bench_stream_lane [scale] (scale multiplies the byte counts;
// default 1). Not a test; its figures depend on what else the machine does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tavrin_runtime_v2.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr int kWaitMs = 300000;

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

struct Source {
  uint64_t total = 0;
  uint64_t sent = 0;
  bool stamp = false;  // timestamp each frame as it leaves the callback
  static int call(void* context, uint8_t* buffer, uint32_t capacity, tavrin_v2_stream_frame_info_t* info) {
    auto* s = static_cast<Source*>(context);
    if (s->sent >= s->total) return TAVRIN_V2_STATUS_CLOSED;
    const uint64_t n = std::min<uint64_t>(capacity, s->total - s->sent);
    buffer[0] = static_cast<uint8_t>(s->sent);
    info->payload_length = n;
    info->units = 1;
    s->sent += n;
    if (s->stamp) info->timestamp = now_ns();
    return 0;
  }
};

struct Sink {
  uint64_t received = 0;
  std::vector<uint64_t> latencies;
  bool measure = false;
  static int call(void* context, const uint8_t*, const tavrin_v2_stream_frame_info_t* info) {
    auto* s = static_cast<Sink*>(context);
    if (s->measure) s->latencies.push_back(now_ns() - info->timestamp);
    s->received += info->payload_length;
    return 0;
  }
};

struct LaneDeleter {
  void operator()(tavrin_v2_stream_lane_t* lane) const { tavrin_v2_stream_lane_destroy(lane); }
};
using LanePtr = std::unique_ptr<tavrin_v2_stream_lane_t, LaneDeleter>;

LanePtr lane(uint32_t flags, uint32_t max_frame, uint32_t threads) {
  tavrin_v2_stream_lane_config_t c;
  memset(&c, 0, sizeof(c));
  c.struct_size = sizeof(c);
  c.flags = flags;
  c.bind_host = "127.0.0.1";
  c.max_frame = max_frame;
  c.publisher_threads = threads;
  c.subscriber_threads = threads;
  c.source_retry_wait_ms = 1;
  LanePtr l(tavrin_v2_stream_lane_create(&c));
  if (!l || tavrin_v2_stream_lane_start(l.get()) != 0) {
    fprintf(stderr, "lane did not start\n");
    exit(1);
  }
  return l;
}

bool wait_done(tavrin_v2_stream_lane_t* l, const char* id, uint32_t direction) {
  tavrin_v2_stream_session_snapshot_t s;
  memset(&s, 0, sizeof(s));
  s.struct_size = sizeof(s);
  uint64_t after = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (Clock::now() < deadline) {
    const tavrin_v2_status_t rc = tavrin_v2_stream_lane_wait_session(l, id, direction, after, 100, &s);
    if (rc == 0) {
      if (s.state >= TAVRIN_V2_STREAM_STATE_COMPLETED) return s.state == TAVRIN_V2_STREAM_STATE_COMPLETED;
      after = s.event_sequence;
    } else if (rc != TAVRIN_V2_STATUS_WOULD_BLOCK) {
      return false;
    }
  }
  return false;
}

// Streams `bytes` over `sessions` sessions at once in frames of `frame`
// bytes; the window is the lane's default (4 frames of the lane's limit, at
// most 16 MiB). Returns seconds, or a negative value on failure.
double stream_seconds(uint32_t frame, uint64_t bytes, int sessions, uint32_t window,
                      std::vector<uint64_t>* latencies = nullptr) {
  const uint32_t lane_frame = std::max<uint32_t>(frame, 262144);
  const uint32_t threads = static_cast<uint32_t>(std::min(sessions, 4));
  LanePtr pub = lane(TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER, lane_frame, threads);
  LanePtr sub = lane(TAVRIN_V2_STREAM_LANE_FLAG_SUBSCRIBER, lane_frame, threads);
  uint16_t port = 0;
  tavrin_v2_stream_lane_get_bound_port(pub.get(), &port);
  std::vector<Source> sources(sessions);
  std::vector<Sink> sinks(sessions);
  std::vector<std::string> ids;
  for (int i = 0; i < sessions; ++i) ids.push_back("bench-" + std::to_string(i));
  for (int i = 0; i < sessions; ++i) {
    sources[i].total = bytes / sessions;
    sources[i].stamp = latencies != nullptr;
    sinks[i].measure = latencies != nullptr;
    tavrin_v2_stream_publish_spec_t ps;
    memset(&ps, 0, sizeof(ps));
    ps.struct_size = sizeof(ps);
    ps.session_id = ids[i].c_str();
    ps.token = "bench";
    ps.max_frame = frame;
    ps.source = &Source::call;
    ps.source_context = &sources[i];
    if (tavrin_v2_stream_lane_prepare_publish(pub.get(), &ps) != 0) return -1;
  }
  const auto start = Clock::now();
  for (int i = 0; i < sessions; ++i) {
    tavrin_v2_stream_subscribe_spec_t ss;
    memset(&ss, 0, sizeof(ss));
    ss.struct_size = sizeof(ss);
    ss.session_id = ids[i].c_str();
    ss.token = "bench";
    ss.host = "127.0.0.1";
    ss.port = port;
    ss.max_frame = frame;
    ss.window = window;
    ss.consumer = &Sink::call;
    ss.consumer_context = &sinks[i];
    if (tavrin_v2_stream_lane_subscribe(sub.get(), &ss) != 0) return -1;
  }
  for (int i = 0; i < sessions; ++i) {
    if (!wait_done(sub.get(), ids[i].c_str(), TAVRIN_V2_STREAM_DIRECTION_SUBSCRIBE)) return -1;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (latencies != nullptr) *latencies = std::move(sinks[0].latencies);
  return seconds;
}

// The floor: the same bytes through one loopback TCP connection, written
// in `chunk`-byte writes and read as they come.
double plain_tcp_seconds(uint64_t bytes, size_t chunk) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const int writer = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(writer, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
  const int reader = accept(listener, nullptr, nullptr);
  const int one = 1;
  setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  const auto start = Clock::now();
  std::thread receive([&] {
    std::vector<char> buffer(chunk);
    uint64_t got = 0;
    while (got < bytes) {
      const ssize_t n = recv(reader, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
  });
  std::vector<char> data(chunk, 'x');
  uint64_t sent = 0;
  while (sent < bytes) {
    const ssize_t n = send(writer, data.data(), std::min<uint64_t>(chunk, bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<uint64_t>(n);
  }
  receive.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(writer);
  close(reader);
  close(listener);
  return seconds;
}

void row(const char* name, uint64_t bytes, double seconds, double floor_seconds) {
  const double mib_s = seconds > 0 ? bytes / kMiB / seconds : 0;
  if (floor_seconds > 0) {
    const double floor_mib_s = bytes / kMiB / floor_seconds;
    printf("%-34s %8.0f MiB/s   plain TCP %8.0f MiB/s   ratio %.2f\n", name, mib_s, floor_mib_s, mib_s / floor_mib_s);
  } else {
    printf("%-34s %8.0f MiB/s\n", name, mib_s);
  }
}

uint64_t percentile(std::vector<uint64_t>& v, double p) {
  if (v.empty()) return 0;
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? atof(argv[1]) : 1.0;
  const uint64_t big = static_cast<uint64_t>(1024 * kMiB * scale);
  const uint64_t small = static_cast<uint64_t>(64 * kMiB * scale);
  printf("stream lane on loopback (scale %.2f)\n", scale);
  struct Shape {
    const char* name;
    uint32_t frame;
    uint64_t bytes;
    uint32_t window;
  } shapes[] = {
      {"1 session, 1 KiB frames", 1024, small, 4 * 262144},
      {"1 session, 64 KiB frames", 65536, big, 4 * 262144},
      {"1 session, 4 MiB frames", 4194304, big, 16777216},
  };
  for (const Shape& s : shapes) {
    const double floor_seconds = plain_tcp_seconds(s.bytes, s.frame);
    const double seconds = stream_seconds(s.frame, s.bytes, 1, s.window);
    if (seconds < 0) {
      printf("%-34s failed\n", s.name);
      return 1;
    }
    row(s.name, s.bytes, seconds, floor_seconds);
  }
  const double several = stream_seconds(65536, 4 * big, 4, 4 * 262144);
  if (several < 0) {
    printf("4 sessions failed\n");
    return 1;
  }
  row("4 sessions, 64 KiB frames (total)", 4 * big, several, 0);

  std::vector<uint64_t> latencies;
  const uint64_t frames = static_cast<uint64_t>(20000 * scale);
  if (stream_seconds(64, frames * 64, 1, 64, &latencies) < 0) {
    printf("latency run failed\n");
    return 1;
  }
  const uint64_t median = percentile(latencies, 0.5);
  const uint64_t p99 = percentile(latencies, 0.99);
  printf("%-34s median %.1f us, p99 %.1f us (%zu frames, one in flight)\n", "64-byte frame, source to consumer",
         median / 1e3, p99 / 1e3, latencies.size());
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  printf("%-34s %ld MiB\n", "peak resident memory", usage.ru_maxrss / 1024);
  return 0;
}
