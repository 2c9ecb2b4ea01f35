// A runtime measured end to end through the C interface and real pipes:
//   - local delivery throughput, request pipe to delivered-request pipe;
//   - the round trip of one envelope alone through the same path;
//   - a request and its response between two runtimes over loopback, in the
//     per-request and the pooled TCP connection modes.
// Prints one table. Usage: tavrin_bench_runtime [scale], where scale
// (default 1) multiplies every iteration count. Not a test: ctest never
// runs it, and its figures depend on what else the machine is doing.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/v2/transport.pb.h"
#include "tavrin_runtime_v2.h"

namespace {

namespace wire = tavrin::v2::transport;
using Clock = std::chrono::steady_clock;

constexpr int kReplyWaitMs = 5000;     // a wait this long for one frame is a failure
constexpr int kDrainDeadlineMs = 10000;  // stop must close the pipes within this
constexpr int32_t kRequestTimeoutMs = 5000;

double scale = 1.0;

size_t scaled(size_t base) {
  const double n = std::floor(static_cast<double>(base) * scale);
  return n < 1.0 ? 1 : static_cast<size_t>(n);
}

long peak_rss_kib() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Resident memory now, from /proc where there is one; -1 elsewhere.
long rss_now_kib() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long pages = 0, resident = 0;
  const int got = fscanf(f, "%ld %ld", &pages, &resident);
  fclose(f);
  if (got != 2) return -1;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// One host end of a runtime pipe, read frame by frame.
class FrameSource {
 public:
  explicit FrameSource(int fd) : fd_(fd), reader_(tavrin_v2_frame_reader_create(fd, 0)) {}
  ~FrameSource() { tavrin_v2_frame_reader_destroy(reader_); }
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

  int fd() const { return fd_; }

  // 0 with a frame (copied into *out unless out is null), -6 when none is
  // ready, -7 at end of file. Torn frames are skipped.
  int try_next(std::string* out) {
    for (;;) {
      void* frame = nullptr;
      size_t length = 0;
      const tavrin_v2_status_t rc = tavrin_v2_frame_read_try(reader_, &frame, &length);
      if (rc == TAVRIN_V2_STATUS_OK) {
        if (out != nullptr) out->assign(static_cast<const char*>(frame), frame == nullptr ? 0 : length);
        tavrin_v2_frame_release(frame);
        return 0;
      }
      if (rc == TAVRIN_V2_STATUS_WOULD_BLOCK || rc == TAVRIN_V2_STATUS_CLOSED) return rc;
      if (rc != TAVRIN_V2_STATUS_IO && rc != TAVRIN_V2_STATUS_NOMEM) return rc;
    }
  }

  // As try_next, waiting up to timeout_ms for a frame.
  int next(std::string* out, int timeout_ms) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const int rc = try_next(out);
      if (rc != TAVRIN_V2_STATUS_WOULD_BLOCK) return rc;
      struct pollfd p = {fd_, POLLIN, 0};
      const int ready = poll(&p, 1, ms_left(deadline));
      if (ready == 0) return TAVRIN_V2_STATUS_WOULD_BLOCK;
      if (ready < 0 && errno != EINTR) return TAVRIN_V2_STATUS_IO;
    }
  }

 private:
  int fd_;
  tavrin_v2_frame_reader_t* reader_;
};

// Reads a pipe on a thread of its own until end of file, counting frames;
// used for the pipes a scenario does not read itself and for every pipe
// while stop runs. Keeps a description of the first frame (for deadletters
// their reason and detail).
class Drain {
 public:
  Drain(int fd, bool deadletters) : deadletters_(deadletters), thread_([this, fd] { run(fd); }) {}
  ~Drain() { join(); }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // From now on the drain gives up after kDrainDeadlineMs without end of
  // file, so a stop that never closes the pipe cannot hang the run.
  void arm_deadline() {
    give_up_at_.store((Clock::now() + std::chrono::milliseconds(kDrainDeadlineMs)).time_since_epoch().count());
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  uint64_t frames() const { return frames_.load(); }
  bool reached_eof() const { return eof_.load(); }
  std::string first() {
    std::lock_guard<std::mutex> lock(mu_);
    return first_;
  }

 private:
  void run(int fd) {
    FrameSource source(fd);
    std::string frame;
    for (;;) {
      const int rc = source.next(&frame, 200);
      if (rc == TAVRIN_V2_STATUS_OK) {
        if (frames_.fetch_add(1) == 0) note_first(frame);
      } else if (rc == TAVRIN_V2_STATUS_CLOSED) {
        eof_.store(true);
        return;
      } else if (rc != TAVRIN_V2_STATUS_WOULD_BLOCK || gave_up()) {
        return;
      }
    }
  }

  bool gave_up() const {
    const int64_t until = give_up_at_.load();
    return until != 0 && Clock::now().time_since_epoch().count() > until;
  }

  void note_first(const std::string& frame) {
    std::string text;
    if (deadletters_) {
      wire::Deadletter deadletter;
      text = deadletter.ParseFromString(frame)
                 ? "reason " + std::to_string(deadletter.reason()) + " \"" + deadletter.detail() + "\""
                 : "unparsable deadletter";
    } else {
      wire::Envelope envelope;
      text = envelope.ParseFromString(frame) ? "envelope " + envelope.message_id() : "unparsable frame";
    }
    std::lock_guard<std::mutex> lock(mu_);
    first_ = text;
  }

  const bool deadletters_;
  std::atomic<uint64_t> frames_{0};
  std::atomic<bool> eof_{false};
  std::atomic<int64_t> give_up_at_{0};
  std::mutex mu_;
  std::string first_;
  std::thread thread_;  // last: starts once the members above exist
};

struct RuntimeSetup {
  const char* label = "bench";
  bool local_only = false;       // network mode 1: no listener
  bool delivered_pipe = true;    // the separate delivered-request pipe
  int connection_mode = -1;      // TCP connection mode to apply, -1 leaves the default
  std::string endpoint_host = "127.0.0.1";
  uint16_t endpoint_port = 0;
  uint32_t endpoint_flags = TAVRIN_V2_ENDPOINT_FLAG_LOCAL;
};

// One runtime with the host's ends of its pipes.
class Runtime {
 public:
  ~Runtime() { shutdown(); }

  // 0, or the status of the step that failed (`failed_step` names it).
  int open(const RuntimeSetup& setup) {
    label_ = setup.label;
    tavrin_v2_runtime_create_options_t options = {setup.label, nullptr, 0, 0};
    rt_ = tavrin_v2_runtime_create(&options);
    if (rt_ == nullptr) return fail("create", TAVRIN_V2_STATUS_NOMEM);
    int rc = 0;
    if (setup.local_only) {
      tavrin_v2_network_options_t network = {};
      network.struct_size = sizeof(network);
      network.flags = TAVRIN_V2_NETWORK_OPTION_MODE;
      network.mode = TAVRIN_V2_NETWORK_MODE_LOCAL_ONLY;
      if ((rc = tavrin_v2_runtime_apply_network_options(rt_, &network)) != 0) return fail("network options", rc);
    }
    if (setup.connection_mode >= 0) {
      tavrin_v2_tcp_connection_options_t connection = {};
      connection.struct_size = sizeof(connection);
      connection.flags = TAVRIN_V2_TCP_CONNECTION_OPTION_MODE;
      connection.mode = static_cast<uint32_t>(setup.connection_mode);
      if ((rc = tavrin_v2_runtime_apply_tcp_connection_options(rt_, &connection)) != 0) {
        return fail("connection options", rc);
      }
    }
    handles_.struct_size = sizeof(handles_);
    handles_.flags = setup.delivered_pipe ? TAVRIN_V2_HOST_HANDLES_FLAG_DELIVERED_REQUEST_PIPE : 0;
    if ((rc = tavrin_v2_runtime_get_host_handles(rt_, &handles_)) != 0) return fail("host handles", rc);
    handles_taken_ = true;
    if ((rc = apply_route(setup, 1)) != 0) return fail("snapshot", rc);
    if ((rc = tavrin_v2_runtime_start(rt_)) != 0) return fail("start", rc);
    started_ = true;
    return 0;
  }

  // A later snapshot, used to move a runtime that could not start on its
  // port to another one.
  int apply_route(const RuntimeSetup& setup, uint64_t generation) {
    std::string host = setup.endpoint_host;
    std::string target = "svc";
    tavrin_v2_control_endpoint_t endpoint = {host.data(), setup.endpoint_port, 1, setup.endpoint_flags};
    tavrin_v2_control_route_t route = {target.data(), 1 /* single owner */, nullptr, 0, &endpoint, 1};
    tavrin_v2_control_snapshot_t snapshot = {generation, &route, 1};
    return tavrin_v2_runtime_apply_control_snapshot(rt_, &snapshot);
  }

  int start() {
    const int rc = tavrin_v2_runtime_start(rt_);
    if (rc == 0) started_ = true;
    return rc;
  }

  const tavrin_v2_host_handles_t& handles() const { return handles_; }
  const char* failed_step() const { return failed_step_; }

  // Stops the runtime while every pipe it writes is read to end of file,
  // then destroys it and closes the host's ends. The scenario must have let
  // go of its own readers first.
  void shutdown() {
    if (rt_ == nullptr) return;
    uint64_t leftover = 0;
    if (started_) {
      std::vector<std::unique_ptr<Drain>> drains;
      for (int fd : {handles_.response_read_fd, handles_.deadletter_read_fd, handles_.delivered_request_read_fd}) {
        if (fd >= 0 && !drained(fd)) drains.push_back(std::make_unique<Drain>(fd, false));
      }
      const int rc = tavrin_v2_runtime_stop(rt_);
      if (rc != 0) fprintf(stderr, "%s: stop gave %s\n", label_, tavrin_v2_status_name(rc));
      for (auto& drain : drains) drain->arm_deadline();
      for (auto& drain : background_) drain->arm_deadline();
      for (auto& drain : drains) {
        drain->join();
        leftover += drain->frames();
        if (!drain->reached_eof()) fprintf(stderr, "%s: no end of file on a pipe after stop\n", label_);
      }
      for (auto& drain : background_) drain->join();
      // Nothing should be in flight when a scenario ends.
      if (leftover != 0) fprintf(stderr, "%s: %llu frames read after stop\n", label_, (unsigned long long)leftover);
      started_ = false;
    }
    // The background drains stay readable until the Runtime goes.
    tavrin_v2_runtime_destroy(rt_);
    rt_ = nullptr;
    if (handles_taken_) {
      for (int fd : {handles_.request_write_fd, handles_.response_read_fd, handles_.deadletter_read_fd,
                     handles_.control_write_fd, handles_.monitor_read_fd, handles_.delivered_request_read_fd}) {
        if (fd >= 0) close(fd);
      }
      handles_taken_ = false;
    }
  }

  // A pipe that a thread of the scenario reads until end of file itself;
  // shutdown leaves it alone.
  void read_elsewhere(int fd) { background_fds_.push_back(fd); }

  // Reads `fd` in the background for the runtime's whole life.
  Drain* drain_in_background(int fd, bool deadletters) {
    background_.push_back(std::make_unique<Drain>(fd, deadletters));
    background_fds_.push_back(fd);
    return background_.back().get();
  }

 private:
  int fail(const char* step, int rc) {
    failed_step_ = step;
    return rc == 0 ? TAVRIN_V2_STATUS_IO : rc;
  }
  bool drained(int fd) const {
    return std::find(background_fds_.begin(), background_fds_.end(), fd) != background_fds_.end();
  }

  tavrin_v2_runtime_t* rt_ = nullptr;
  tavrin_v2_host_handles_t handles_ = {};
  bool handles_taken_ = false;
  bool started_ = false;
  const char* label_ = "";
  const char* failed_step_ = "";
  std::vector<std::unique_ptr<Drain>> background_;
  std::vector<int> background_fds_;
};

std::string request_bytes(const std::string& id, size_t payload_size) {
  wire::Envelope envelope;
  envelope.set_message_id(id);
  envelope.set_correlation_id(id);
  envelope.set_source("bench");
  envelope.set_reply_to("bench.reply");
  envelope.set_target("svc");
  envelope.set_kind(wire::MESSAGE_KIND_REQUEST);
  envelope.set_timeout_ms(kRequestTimeoutMs);
  envelope.set_payload(std::string(payload_size, 'p'));
  return envelope.SerializeAsString();
}

struct Row {
  std::string scenario;
  size_t payload = 0;
  size_t count = 0;
  double per_second = 0;
  double median_us = -1;
  double p99_us = -1;
  uint64_t deadletters = 0;
  std::string note;
  long peak_rss = 0;
  long rss = 0;
};

std::vector<Row> rows;

void add_row(Row row) {
  row.peak_rss = peak_rss_kib();
  row.rss = rss_now_kib();
  rows.push_back(std::move(row));
}

void set_latency(Row* row, std::vector<double> samples_us, double seconds) {
  row->count = samples_us.size();
  if (samples_us.empty()) return;
  std::sort(samples_us.begin(), samples_us.end());
  const size_t n = samples_us.size();
  row->median_us = n % 2 == 1 ? samples_us[n / 2] : (samples_us[n / 2 - 1] + samples_us[n / 2]) / 2;
  const size_t p99 = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n)));
  row->p99_us = samples_us[p99 == 0 ? 0 : p99 - 1];
  row->per_second = seconds > 0 ? static_cast<double>(n) / seconds : 0;
}

std::string setup_failure(const Runtime& runtime, int rc) {
  return std::string(runtime.failed_step()) + " failed: " + tavrin_v2_status_name(rc);
}

RuntimeSetup local_setup() {
  RuntimeSetup setup;
  setup.label = "local";
  setup.local_only = true;
  return setup;
}

// Local delivery throughput. A full ingress or local ring turns the envelope
// into a deadletter instead of leaving it in the pipe, so the writer keeps
// at most `window` envelopes in flight (a quarter of the default rings).
void local_throughput(size_t payload, size_t count) {
  Row row;
  row.scenario = "local throughput";
  row.payload = payload;
  constexpr uint64_t window = 1024;
  Runtime runtime;
  int rc = runtime.open(local_setup());
  if (rc != 0) {
    row.note = setup_failure(runtime, rc);
    add_row(row);
    return;
  }
  Drain* deadletters = runtime.drain_in_background(runtime.handles().deadletter_read_fd, true);
  Drain* responses = runtime.drain_in_background(runtime.handles().response_read_fd, false);
  const std::string bytes = request_bytes("local-throughput", payload);

  // `released` is what the writer may count on having left the pipeline;
  // a failed reader sets it past everything so the writer never waits again.
  std::atomic<uint64_t> released{0};
  std::atomic<uint64_t> delivered{0};
  std::atomic<bool> reader_failed{false};
  std::thread reader([&] {
    FrameSource source(runtime.handles().delivered_request_read_fd);
    for (uint64_t got = 0; got < count;) {
      if (source.next(nullptr, kReplyWaitMs) != 0) {
        reader_failed.store(true);
        released.store(UINT64_MAX / 2, std::memory_order_release);
        released.notify_one();
        return;
      }
      delivered.store(++got, std::memory_order_relaxed);
      released.store(got, std::memory_order_release);
      released.notify_one();
    }
  });

  const Clock::time_point begin = Clock::now();
  for (uint64_t sent = 0; sent < count && !reader_failed.load(); ++sent) {
    for (uint64_t seen = released.load(std::memory_order_acquire); sent >= seen + window;
         seen = released.load(std::memory_order_acquire)) {
      released.wait(seen, std::memory_order_acquire);
    }
    if (tavrin_v2_frame_write(runtime.handles().request_write_fd, bytes.data(), bytes.size()) != 0) break;
  }
  reader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  row.count = delivered.load();
  row.per_second = seconds > 0 ? static_cast<double>(row.count) / seconds : 0;
  if (row.count != count) row.note = "delivered " + std::to_string(row.count) + " of " + std::to_string(count);
  runtime.shutdown();
  row.deadletters = deadletters->frames();
  if (row.deadletters != 0) row.note += (row.note.empty() ? "" : "; ") + deadletters->first();
  if (responses->frames() != 0) row.note += (row.note.empty() ? "" : "; ") + std::string("frames on the response pipe");
  add_row(row);
}

// One envelope at a time: write it, wait until it is delivered, repeat.
void local_round_trip(size_t payload, size_t count) {
  Row row;
  row.scenario = "local round trip";
  row.payload = payload;
  Runtime runtime;
  int rc = runtime.open(local_setup());
  if (rc != 0) {
    row.note = setup_failure(runtime, rc);
    add_row(row);
    return;
  }
  Drain* deadletters = runtime.drain_in_background(runtime.handles().deadletter_read_fd, true);
  runtime.drain_in_background(runtime.handles().response_read_fd, false);
  const std::string bytes = request_bytes("local-round-trip", payload);
  std::vector<double> samples;
  samples.reserve(count);
  double seconds = 0;
  {
    FrameSource delivered(runtime.handles().delivered_request_read_fd);
    const size_t warmup = std::min<size_t>(200, count);
    for (size_t i = 0; i < warmup + count; ++i) {
      const Clock::time_point t0 = Clock::now();
      if (tavrin_v2_frame_write(runtime.handles().request_write_fd, bytes.data(), bytes.size()) != 0 ||
          delivered.next(nullptr, kReplyWaitMs) != 0) {
        row.note = "envelope " + std::to_string(i) + " not delivered";
        break;
      }
      const Clock::time_point t1 = Clock::now();
      if (i >= warmup) {
        samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        seconds += std::chrono::duration<double>(t1 - t0).count();
      }
    }
  }
  runtime.shutdown();
  set_latency(&row, std::move(samples), seconds);
  row.deadletters = deadletters->frames();
  if (row.deadletters != 0) row.note += (row.note.empty() ? "" : "; ") + deadletters->first();
  add_row(row);
}

// A loopback port the kernel considers free right now. Another process may
// take it before B listens, so B's start is retried on a new one.
uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// B answers every request delivered to it with a response written into its
// own request pipe, until its delivered-request pipe reaches end of file.
void respond_until_closed(const tavrin_v2_host_handles_t& handles, std::atomic<uint64_t>* answered,
                          std::atomic<uint64_t>* bad) {
  FrameSource delivered(handles.delivered_request_read_fd);
  std::string frame;
  for (;;) {
    const int rc = delivered.next(&frame, 1000);
    if (rc == TAVRIN_V2_STATUS_WOULD_BLOCK) continue;
    if (rc != 0) return;
    wire::Envelope request;
    if (!request.ParseFromString(frame) || request.kind() != wire::MESSAGE_KIND_REQUEST) {
      bad->fetch_add(1);
      continue;
    }
    wire::Envelope response;
    response.set_message_id("re-" + request.message_id());
    response.set_correlation_id(request.message_id());
    response.set_source("svc");
    response.set_target(request.reply_to());
    response.set_kind(wire::MESSAGE_KIND_RESPONSE);
    response.set_payload(request.payload());
    const std::string bytes = response.SerializeAsString();
    if (tavrin_v2_frame_write(handles.request_write_fd, bytes.data(), bytes.size()) != 0) return;
    answered->fetch_add(1);
  }
}

// Waits for the next frame on either source; 0 from the first, 1 from the
// second, -1 when neither gave one by the deadline or one was closed.
int next_of_two(FrameSource& a, FrameSource& b, std::string* out, int timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int rc = a.try_next(out);
    if (rc == 0) return 0;
    if (rc != TAVRIN_V2_STATUS_WOULD_BLOCK) return -1;
    rc = b.try_next(out);
    if (rc == 0) return 1;
    if (rc != TAVRIN_V2_STATUS_WOULD_BLOCK) return -1;
    struct pollfd p[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
    const int ready = poll(p, 2, ms_left(deadline));
    if (ready == 0) return -1;
    if (ready < 0 && errno != EINTR) return -1;
  }
}

// A request from runtime A's host to the runtime B that owns "svc", and
// B's host's response back to A's host, one at a time.
void remote_round_trips(int mode, const std::vector<std::pair<size_t, size_t>>& runs) {
  const char* mode_name = mode == 0 ? "remote rtt, mode 0" : "remote rtt, pooled";
  const auto fail_all = [&](const std::string& why) {
    for (const auto& run : runs) {
      Row row;
      row.scenario = mode_name;
      row.payload = run.first;
      row.note = why;
      add_row(row);
    }
  };

  RuntimeSetup b_setup;
  b_setup.label = "B";
  b_setup.connection_mode = mode;
  b_setup.endpoint_port = free_port();
  Runtime b;
  int rc = b.open(b_setup);
  // Another process may hold the port: move B with a new snapshot and retry.
  for (uint64_t generation = 2; rc == TAVRIN_V2_STATUS_IO && std::string(b.failed_step()) == "start" && generation < 12;
       ++generation) {
    b_setup.endpoint_port = free_port();
    rc = b.apply_route(b_setup, generation);
    if (rc == 0) rc = b.start();
  }
  if (rc != 0) return fail_all("B: " + setup_failure(b, rc));
  Drain* b_deadletters = b.drain_in_background(b.handles().deadletter_read_fd, true);
  Drain* b_responses = b.drain_in_background(b.handles().response_read_fd, false);
  std::atomic<uint64_t> answered{0}, bad{0};
  b.read_elsewhere(b.handles().delivered_request_read_fd);
  std::thread responder(respond_until_closed, b.handles(), &answered, &bad);

  RuntimeSetup a_setup;
  a_setup.label = "A";
  a_setup.connection_mode = mode;
  a_setup.delivered_pipe = false;
  a_setup.endpoint_port = b_setup.endpoint_port;
  a_setup.endpoint_flags = 0;
  Runtime a;
  rc = a.open(a_setup);
  if (rc != 0) {
    b.shutdown();
    responder.join();
    return fail_all("A: " + setup_failure(a, rc));
  }

  uint64_t sequence = 0;
  bool broken = false;
  for (const auto& [payload, count] : runs) {
    if (broken) break;
    Row row;
    row.scenario = mode_name;
    row.payload = payload;
    std::vector<double> samples;
    samples.reserve(count);
    double seconds = 0;
    uint64_t a_deadletters = 0;
    std::string first_deadletter;
    {
      FrameSource responses(a.handles().response_read_fd);
      FrameSource deadletters(a.handles().deadletter_read_fd);
      std::string frame;
      const size_t warmup = std::min<size_t>(50, count);
      for (size_t i = 0; i < warmup + count; ++i) {
        const std::string id = "m" + std::to_string(mode) + "-" + std::to_string(++sequence);
        const std::string bytes = request_bytes(id, payload);
        const Clock::time_point t0 = Clock::now();
        if (tavrin_v2_frame_write(a.handles().request_write_fd, bytes.data(), bytes.size()) != 0) {
          row.note = "request pipe write failed";
          broken = true;
          break;
        }
        const int from = next_of_two(responses, deadletters, &frame, kReplyWaitMs + 2000);
        const Clock::time_point t1 = Clock::now();
        if (from < 0) {
          row.note = "no answer to request " + std::to_string(i);
          broken = true;
          break;
        }
        if (from == 1) {
          if (a_deadletters++ == 0) {
            wire::Deadletter deadletter;
            first_deadletter = deadletter.ParseFromString(frame) ? "reason " + std::to_string(deadletter.reason()) +
                                                                       " \"" + deadletter.detail() + "\""
                                                                 : "unparsable deadletter";
          }
          continue;
        }
        wire::Envelope response;
        if (!response.ParseFromString(frame) || response.correlation_id() != id ||
            response.payload().size() != payload) {
          row.note = "unexpected response to request " + std::to_string(i);
          broken = true;
          break;
        }
        if (i >= warmup) {
          samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
          seconds += std::chrono::duration<double>(t1 - t0).count();
        }
      }
    }
    set_latency(&row, std::move(samples), seconds);
    row.deadletters = a_deadletters;
    if (a_deadletters != 0) row.note += (row.note.empty() ? "A: " : "; A: ") + first_deadletter;
    add_row(row);
  }

  a.shutdown();
  b.shutdown();
  responder.join();
  Row& last = rows.back();
  last.deadletters += b_deadletters->frames();
  if (b_deadletters->frames() != 0) last.note += (last.note.empty() ? "B: " : "; B: ") + b_deadletters->first();
  if (b_responses->frames() != 0) last.note += (last.note.empty() ? "" : "; ") + std::string("B host got responses");
  if (bad.load() != 0) last.note += (last.note.empty() ? "" : "; ") + std::string("B host got non-requests");
}

void print_table() {
  printf("%-20s %8s %8s %11s %10s %10s %6s %9s %9s  %s\n", "scenario", "payload", "count", "env/s", "median_us",
         "p99_us", "dead", "peak_kib", "rss_kib", "note");
  for (const Row& row : rows) {
    char median[32] = "-", p99[32] = "-";
    if (row.median_us >= 0) snprintf(median, sizeof(median), "%.1f", row.median_us);
    if (row.p99_us >= 0) snprintf(p99, sizeof(p99), "%.1f", row.p99_us);
    printf("%-20s %8zu %8zu %11.0f %10s %10s %6llu %9ld %9ld  %s\n", row.scenario.c_str(), row.payload, row.count,
           row.per_second, median, p99, static_cast<unsigned long long>(row.deadletters), row.peak_rss, row.rss,
           row.note.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    scale = atof(argv[1]);
    if (!(scale > 0)) {
      fprintf(stderr, "usage: %s [scale > 0]\n", argv[0]);
      return 2;
    }
  }
  double load[3] = {0, 0, 0};
  const int loads = getloadavg(load, 3);
  printf("cpus %u, load average %.2f %.2f %.2f, scale %g, rss at start %ld KiB\n",
         std::thread::hardware_concurrency(), loads > 0 ? load[0] : 0.0, loads > 1 ? load[1] : 0.0,
         loads > 2 ? load[2] : 0.0, scale, rss_now_kib());
  fflush(stdout);

  const Clock::time_point begin = Clock::now();
  local_throughput(64, scaled(200000));
  local_throughput(4096, scaled(50000));
  local_round_trip(64, scaled(10000));
  local_round_trip(4096, scaled(5000));
  remote_round_trips(0, {{64, scaled(1500)}, {4096, scaled(1000)}});
  remote_round_trips(1, {{64, scaled(5000)}, {4096, scaled(3000)}});
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

  print_table();
  printf("env/s: throughput rows count delivered envelopes over the whole run (at most 1024 in flight); "
         "round-trip rows are sequential (1 / mean).\n");
  printf("dead: deadletters read on the host's pipes. peak_kib: process peak RSS so far; rss_kib: resident now.\n");
  printf("total %.1f s\n", seconds);
  google::protobuf::ShutdownProtobufLibrary();
  return 0;
}
