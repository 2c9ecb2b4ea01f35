// Pieces shared by the tests that drive a runtime's threads themselves:
// reading the host's pipes, installing a route table and tearing down.
#ifndef TAVRIN_TESTS_RUNTIME_HARNESS_H
#define TAVRIN_TESTS_RUNTIME_HARNESS_H

#include <errno.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "v2/src/runtime/route_table.h"
#include "v2/src/runtime/internal.h"

namespace tavrin_test {

// Reads exactly n bytes, polling before each read so a blocking descriptor
// never blocks past the deadline.
inline bool read_n(int fd, void* out, size_t n) {
  char* p = static_cast<char*>(out);
  while (n > 0) {
    if (!wait_readable(fd)) return false;
    long r = read_some(fd, p, n);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      return false;
    }
  }
  return true;
}

// The payload of the next host frame on `fd`, or nothing by the deadline.
inline std::optional<std::string> read_frame(int fd) {
  uint64_t length = 0;
  if (!read_n(fd, &length, sizeof(length))) return std::nullopt;
  std::string body(length, '\0');
  if (!read_n(fd, body.data(), length)) return std::nullopt;
  return body;
}

// Replaces the runtime's route table as an applied snapshot would.
inline bool install_snapshot(tavrin_v2_runtime_t* rt, const tavrin_v2_control_snapshot_t& snapshot) {
  tavrin_v2_runtime_route_t* table = nullptr;
  size_t count = 0;
  if (tavrin_v2_route_snapshot_copy(&snapshot, &table, &count) != 0) return false;
  tavrin::v2::port::MutexLock lock(&rt->lock);
  tavrin_v2_route_snapshot_free_routes(rt->routes, rt->route_count);
  rt->routes = table;
  rt->route_count = count;
  rt->snapshot_present = 1;
  rt->active_generation = snapshot.generation;
  tavrin::v2::counter(rt, kCounterActiveGeneration).store(snapshot.generation);
  return true;
}

// One writer thread for every outbound lane that has a pipe to the host.
inline std::vector<std::thread> start_lane_writers(tavrin_v2_runtime_t* rt) {
  const int fds[kLaneCount] = {tavrin_v2_transport_delivered_request_write_fd(&rt->transport),
                               tavrin_v2_transport_response_write_fd(&rt->transport),
                               tavrin_v2_transport_deadletter_write_fd(&rt->transport)};
  std::vector<std::thread> writers;
  for (unsigned lane = 0; lane < kLaneCount; ++lane) {
    if (fds[lane] < 0) continue;
    writers.emplace_back([rt, lane, fd = fds[lane]] {
      std::atomic<uint64_t> depth{0}, high_water{0};
      tavrin_v2_runtime_drain_outbound_lane(&rt->lanes[lane], fd, &depth, &high_water);
    });
  }
  return writers;
}

// Wakes a worker waiting on its condition.
inline void wake(tavrin::v2::port::Mutex* mu, tavrin::v2::port::CondVar* cv) {
  tavrin::v2::port::MutexLock lock(mu);
  cv->SignalAll();
}

// Closes the lanes, joins their writers, destroys the runtime and closes the
// host's ends of the pipes. The test's worker threads must be joined first.
inline void destroy_runtime(tavrin_v2_runtime_t* rt, std::vector<std::thread>* writers,
                            const tavrin_v2_host_handles_t& handles) {
  for (auto& lane : rt->lanes) tavrin_v2_outbound_lane_close(&lane);
  for (auto& writer : *writers) writer.join();
  writers->clear();
  tavrin_v2_runtime_destroy(rt);
  for (int fd : {handles.request_write_fd, handles.response_read_fd, handles.deadletter_read_fd,
                 handles.control_write_fd, handles.monitor_read_fd, handles.delivered_request_read_fd}) {
    if (fd >= 0) close_fd(fd);
  }
}

}  // namespace tavrin_test

#endif
