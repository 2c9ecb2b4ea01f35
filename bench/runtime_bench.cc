// A runtime measured end to end through the C interface and real pipes:
//   - local delivery throughput, request pipe to delivered-request pipe;
//   - the round trip of one envelope alone through the same path;
//   - a request and its response between two runtimes over loopback, in the
//     per-request and the pooled TCP connection modes;
//   - the references measured in the same run: a bare TCP ping-pong, the
//     same with a new connection per round trip, a plain pipe relay (host
//     thread -> relay thread -> host thread), a relay chain (the six pipe and
//     socket crossings of a round trip between two runtimes, one plain thread
//     per hop) and, when built with ZeroMQ, a REQ/REP pair between two
//     processes.
// Prints one table, CPU time and system calls per round trip, ratios, and
// the differences that show what the route itself costs. Usage:
// tavrin_bench_runtime [--busy] [scale [remote]], where scale (default 1)
// multiplies every iteration count, "remote" keeps only the round trips
// between runtimes and their references, and --busy runs everything beside
// one busy loop per processor the benchmark may run on (each pinned to its
// processor), as on a machine whose cores other work keeps busy. Not a
// test: ctest never runs it, and its figures depend on what else the
// machine is doing.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavrin/v2/transport.pb.h"
#include "tavrin_runtime_v2.h"

#ifdef TAVRIN_BENCH_ZMQ
#include <zmq.h>
#endif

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

// The remote round trips and ZeroMQ's take turns in this many rounds, so
// that a machine whose load changes during the run weighs on both alike.
constexpr size_t kRounds = 4;
size_t per_round(size_t base) { return std::max<size_t>(1, scaled(base) / kRounds); }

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

bool parse(google::protobuf::MessageLite* message, std::string_view bytes) {
  return bytes.size() <= static_cast<size_t>(INT_MAX) && message->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

// Serialises into `out`, which keeps its largest size: a host that reuses
// its buffer does not pay for zero-filling it on every message.
std::string_view serialize(const google::protobuf::MessageLite& message, std::vector<char>* out) {
  const size_t n = message.ByteSizeLong();
  if (out->size() < n) out->resize(n);
  message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out->data()));
  return {out->data(), n};
}

// One host end of a runtime pipe, read frame by frame.

class FrameSource {
 public:
  explicit FrameSource(int fd) : fd_(fd), reader_(tavrin_v2_frame_reader_create(fd, 0)) {}
  ~FrameSource() {
    tavrin_v2_frame_release(held_);
    tavrin_v2_frame_reader_destroy(reader_);
  }
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

  int fd() const { return fd_; }

  // 0 with a frame, -6 when none is ready, -7 at end of file. Torn frames
  // are skipped. *out (unless null) views the frame in place, as a careful
  // host would parse it, and stays valid until the next call.
  int try_next(std::string_view* out) {
    tavrin_v2_frame_release(held_);
    held_ = nullptr;
    // Torn frames are skipped, but a descriptor that went bad keeps failing:
    // give up after a few failures in a row instead of spinning on it.
    for (int failures = 0; failures < 8; ++failures) {
      void* frame = nullptr;
      size_t length = 0;
      const tavrin_v2_status_t rc = tavrin_v2_frame_read_try(reader_, &frame, &length);
      if (rc == TAVRIN_V2_STATUS_OK) {
        held_ = frame;
        if (out != nullptr) *out = std::string_view(static_cast<const char*>(held_), held_ == nullptr ? 0 : length);
        return 0;
      }
      if (rc == TAVRIN_V2_STATUS_WOULD_BLOCK || rc == TAVRIN_V2_STATUS_CLOSED) return rc;
      if (rc != TAVRIN_V2_STATUS_IO && rc != TAVRIN_V2_STATUS_NOMEM) return rc;
    }
    return TAVRIN_V2_STATUS_IO;
  }

  // As try_next, waiting up to timeout_ms for a frame.
  int next(std::string_view* out, int timeout_ms) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const int rc = try_next(out);
      if (rc != TAVRIN_V2_STATUS_WOULD_BLOCK) return rc;
      struct pollfd p = {fd_, POLLIN, 0};
      const int ready = poll(&p, 1, ms_left(deadline));
      if (ready == 0) return TAVRIN_V2_STATUS_WOULD_BLOCK;
      if ((ready < 0 && errno != EINTR) || (p.revents & POLLNVAL) != 0) return TAVRIN_V2_STATUS_IO;
    }
  }

 private:
  int fd_;
  tavrin_v2_frame_reader_t* reader_;
  void* held_ = nullptr;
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
    std::string_view frame;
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

  void note_first(std::string_view frame) {
    std::string text;
    if (deadletters_) {
      wire::Deadletter deadletter;
      text = parse(&deadletter, frame)
                 ? "reason " + std::to_string(deadletter.reason()) + " \"" + deadletter.detail() + "\""
                 : "unparsable deadletter";
    } else {
      wire::Envelope envelope;
      text = parse(&envelope, frame) ? "envelope " + envelope.message_id() : "unparsable frame";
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

  // Stops the runtime while every pipe it writes is read to end of file.
  // The host's ends stay open, so a scenario's own reader of a pipe (see
  // read_elsewhere) can see end of file and finish before shutdown closes it.
  void stop() {
    if (rt_ == nullptr || !started_) return;
    uint64_t leftover = 0;
    {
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
  }

  // Stops the runtime, destroys it and closes the host's ends. Every reader
  // of those ends must have finished: a descriptor closed under a reader may
  // be reused by the time it reads again.
  void shutdown() {
    if (rt_ == nullptr) return;
    stop();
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
  // Per envelope or round trip, over the whole process; -1 when not taken.
  double cpu_us = -1;
  double syscalls = -1;
  double switches = -1;
  double faults = -1;
  // Round-trip rows keep their samples and usage totals, so that the rounds
  // of one scenario add up to one row.
  std::vector<double> samples_us;
  double seconds = 0;
  double cpu_total_us = 0, syscalls_total = 0, switches_total = 0, faults_total = 0;
  size_t usage_count = 0;  // round trips the totals cover; 0: not taken
  bool syscalls_known = true;
};

// The process's CPU time, context switches, page faults and read/write-like
// system calls (from /proc/self/io; -1 where there is none) so far.
struct Usage {
  double cpu_us = 0;
  double switches = 0;
  double faults = 0;
  double syscalls = -1;
};

Usage usage_now() {
  Usage now;
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  now.cpu_us = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  now.switches = static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
  now.faults = static_cast<double>(usage.ru_minflt + usage.ru_majflt);
  if (FILE* f = fopen("/proc/self/io", "r")) {
    char line[128];
    double reads = -1, writes = -1;
    while (fgets(line, sizeof(line), f) != nullptr) {
      unsigned long long value = 0;
      if (sscanf(line, "syscr: %llu", &value) == 1) reads = static_cast<double>(value);
      if (sscanf(line, "syscw: %llu", &value) == 1) writes = static_cast<double>(value);
    }
    fclose(f);
    if (reads >= 0 && writes >= 0) now.syscalls = reads + writes;
  }
  return now;
}

void set_usage(Row* row, const Usage& before, size_t count) {
  if (count == 0) return;
  const Usage after = usage_now();
  const double n = static_cast<double>(count);
  row->cpu_us = (after.cpu_us - before.cpu_us) / n;
  row->switches = (after.switches - before.switches) / n;
  row->faults = (after.faults - before.faults) / n;
  if (before.syscalls >= 0 && after.syscalls >= 0) row->syscalls = (after.syscalls - before.syscalls) / n;
}

// Fills a round-trip row's figures from its samples and usage totals.
void summarise(Row* row) {
  std::vector<double> sorted = row->samples_us;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  row->count = n;
  if (n != 0) {
    row->median_us = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    const size_t p99 = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n)));
    row->p99_us = sorted[p99 == 0 ? 0 : p99 - 1];
    row->per_second = row->seconds > 0 ? static_cast<double>(n) / row->seconds : 0;
  }
  const double per = static_cast<double>(row->usage_count);
  row->cpu_us = row->usage_count != 0 ? row->cpu_total_us / per : -1;
  row->switches = row->usage_count != 0 ? row->switches_total / per : -1;
  row->faults = row->usage_count != 0 ? row->faults_total / per : -1;
  row->syscalls = row->usage_count != 0 && row->syscalls_known ? row->syscalls_total / per : -1;
}

std::vector<Row> rows;

// Adds a row, or folds a further round of a round-trip scenario into the
// row of its first round. Gives the index of the row.
size_t add_row(Row row) {
  const auto same = [&](const Row& r) {
    return r.scenario == row.scenario && r.payload == row.payload && !r.samples_us.empty();
  };
  auto it = row.samples_us.empty() ? rows.end() : std::find_if(rows.begin(), rows.end(), same);
  if (it == rows.end()) {
    row.peak_rss = peak_rss_kib();
    row.rss = rss_now_kib();
    rows.push_back(std::move(row));
    return rows.size() - 1;
  }
  Row& into = *it;
  into.samples_us.insert(into.samples_us.end(), row.samples_us.begin(), row.samples_us.end());
  into.seconds += row.seconds;
  into.cpu_total_us += row.cpu_total_us;
  into.syscalls_total += row.syscalls_total;
  into.switches_total += row.switches_total;
  into.faults_total += row.faults_total;
  // A round without usage figures leaves the row without them.
  into.usage_count = into.usage_count != 0 && row.usage_count != 0 ? into.usage_count + row.usage_count : 0;
  into.syscalls_known = into.syscalls_known && row.syscalls_known;
  into.deadletters += row.deadletters;
  if (!row.note.empty() && into.note.find(row.note) == std::string::npos) {
    into.note += (into.note.empty() ? "" : "; ") + row.note;
  }
  into.peak_rss = peak_rss_kib();
  into.rss = rss_now_kib();
  summarise(&into);
  return static_cast<size_t>(it - rows.begin());
}

// Runs `warmup` untimed and then `count` timed round trips of `one(i)`, which
// gives 0 for a round trip to count, 1 for one to leave out and -1 to stop
// (having noted why), and fills in the row's latency and usage figures.
template <typename RoundTrip>
void time_round_trips(Row* row, size_t warmup, size_t count, RoundTrip one) {
  row->samples_us.reserve(count);
  Usage before;
  for (size_t i = 0; i < warmup + count; ++i) {
    if (i == warmup) before = usage_now();
    const Clock::time_point t0 = Clock::now();
    const int rc = one(i);
    const Clock::time_point t1 = Clock::now();
    if (rc < 0) break;
    if (rc == 0 && i >= warmup) {
      row->samples_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      row->seconds += std::chrono::duration<double>(t1 - t0).count();
    }
  }
  if (!row->samples_us.empty()) {
    const Usage after = usage_now();
    row->cpu_total_us = after.cpu_us - before.cpu_us;
    row->switches_total = after.switches - before.switches;
    row->faults_total = after.faults - before.faults;
    row->syscalls_known = before.syscalls >= 0 && after.syscalls >= 0;
    row->syscalls_total = row->syscalls_known ? after.syscalls - before.syscalls : 0;
    row->usage_count = row->samples_us.size();
  }
  summarise(row);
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

  const Usage usage = usage_now();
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
  set_usage(&row, usage, row.count);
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
  {
    FrameSource delivered(runtime.handles().delivered_request_read_fd);
    time_round_trips(&row, std::min<size_t>(200, count), count, [&](size_t i) {
      if (tavrin_v2_frame_write(runtime.handles().request_write_fd, bytes.data(), bytes.size()) != 0 ||
          delivered.next(nullptr, kReplyWaitMs) != 0) {
        row.note = "envelope " + std::to_string(i) + " not delivered";
        return -1;
      }
      return 0;
    });
  }
  runtime.shutdown();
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
// Gives up once `give_up_at` (steady clock ticks, 0 for never) has passed
// without end of file.
void respond_until_closed(const tavrin_v2_host_handles_t& handles, std::atomic<uint64_t>* answered,
                          std::atomic<uint64_t>* bad, const std::atomic<int64_t>* give_up_at) {
  FrameSource delivered(handles.delivered_request_read_fd);
  // Reused, so the host's own allocations stay out of the figures.
  std::string_view frame;
  std::vector<char> buffer;
  wire::Envelope request, response;
  for (;;) {
    const int rc = delivered.next(&frame, 200);
    if (rc == TAVRIN_V2_STATUS_WOULD_BLOCK) {
      const int64_t until = give_up_at->load();
      if (until != 0 && Clock::now().time_since_epoch().count() > until) return;
      continue;
    }
    if (rc != 0) return;
    if (!parse(&request, frame) || request.kind() != wire::MESSAGE_KIND_REQUEST) {
      bad->fetch_add(1);
      continue;
    }
    response.set_message_id("re-" + request.message_id());
    response.set_correlation_id(request.message_id());
    response.set_source("svc");
    response.set_target(request.reply_to());
    response.set_kind(wire::MESSAGE_KIND_RESPONSE);
    response.mutable_payload()->swap(*request.mutable_payload());  // an echo moves it
    const std::string_view bytes = serialize(response, &buffer);
    if (tavrin_v2_frame_write(handles.request_write_fd, bytes.data(), bytes.size()) != 0) return;
    answered->fetch_add(1);
  }
}

// Waits for the next frame on either source; 0 from the first, 1 from the
// second, -1 when neither gave one by the deadline or one was closed.
int next_of_two(FrameSource& a, FrameSource& b, std::string_view* out, int timeout_ms) {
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
  std::atomic<int64_t> give_up_at{0};
  b.read_elsewhere(b.handles().delivered_request_read_fd);
  std::thread responder(respond_until_closed, b.handles(), &answered, &bad, &give_up_at);
  // B's delivered-request pipe is the responder's: stop B, let the responder
  // reach end of file (or give up), and only then close B's ends.
  const auto stop_responder = [&] {
    b.stop();
    give_up_at.store((Clock::now() + std::chrono::milliseconds(kDrainDeadlineMs)).time_since_epoch().count());
    responder.join();
    b.shutdown();
  };

  RuntimeSetup a_setup;
  a_setup.label = "A";
  a_setup.connection_mode = mode;
  a_setup.delivered_pipe = false;
  a_setup.endpoint_port = b_setup.endpoint_port;
  a_setup.endpoint_flags = 0;
  Runtime a;
  rc = a.open(a_setup);
  if (rc != 0) {
    stop_responder();
    return fail_all("A: " + setup_failure(a, rc));
  }

  uint64_t sequence = 0;
  bool broken = false;
  size_t last_row = SIZE_MAX;
  for (const auto& [payload, count] : runs) {
    if (broken) break;
    Row row;
    row.scenario = mode_name;
    row.payload = payload;
    uint64_t a_deadletters = 0;
    std::string first_deadletter;
    {
      FrameSource responses(a.handles().response_read_fd);
      FrameSource deadletters(a.handles().deadletter_read_fd);
      std::string_view frame;
      std::vector<char> buffer;
      wire::Envelope request, response;
      request.ParseFromString(request_bytes("", payload));
      time_round_trips(&row, std::min<size_t>(50, count), count, [&](size_t i) {
        const std::string id = "m" + std::to_string(mode) + "-" + std::to_string(++sequence);
        request.set_message_id(id);
        request.set_correlation_id(id);
        const std::string_view bytes = serialize(request, &buffer);
        if (tavrin_v2_frame_write(a.handles().request_write_fd, bytes.data(), bytes.size()) != 0) {
          row.note = "request pipe write failed";
          broken = true;
          return -1;
        }
        const int from = next_of_two(responses, deadletters, &frame, kReplyWaitMs + 2000);
        if (from < 0) {
          row.note = "no answer to request " + std::to_string(i);
          broken = true;
          return -1;
        }
        if (from == 1) {
          if (a_deadletters++ == 0) {
            wire::Deadletter deadletter;
            first_deadletter = parse(&deadletter, frame) ? "reason " + std::to_string(deadletter.reason()) +
                                                                       " \"" + deadletter.detail() + "\""
                                                                 : "unparsable deadletter";
          }
          return 1;
        }
        if (!parse(&response, frame) || response.correlation_id() != id ||
            response.payload().size() != payload) {
          row.note = "unexpected response to request " + std::to_string(i);
          broken = true;
          return -1;
        }
        return 0;
      });
    }
    row.deadletters = a_deadletters;
    if (a_deadletters != 0) row.note += (row.note.empty() ? "A: " : "; A: ") + first_deadletter;
    last_row = add_row(row);
  }

  a.shutdown();
  stop_responder();
  if (last_row == SIZE_MAX) return;
  Row& last = rows[last_row];
  last.deadletters += b_deadletters->frames();
  if (b_deadletters->frames() != 0) last.note += (last.note.empty() ? "B: " : "; B: ") + b_deadletters->first();
  if (b_responses->frames() != 0) last.note += (last.note.empty() ? "" : "; ") + std::string("B host got responses");
  if (bad.load() != 0) last.note += (last.note.empty() ? "" : "; ") + std::string("B host got non-requests");
}

// ---- References, measured in the same run ----

// Reads or writes exactly `length` bytes, waiting at most kReplyWaitMs for
// each step; false on failure, end of file or timeout.
bool transfer_all(int fd, char* data, size_t length, bool reading) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kReplyWaitMs);
  while (length > 0) {
    const ssize_t n = reading ? read(fd, data, length) : write(fd, data, length);
    if (n > 0) {
      data += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0 && reading) return false;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    struct pollfd p = {fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
    const int ready = poll(&p, 1, ms_left(deadline));
    if (ready == 0 || (ready < 0 && errno != EINTR)) return false;
  }
  return true;
}

// A listening loopback socket on a port of the kernel's choice, its address
// in *address; -1 when any step fails.
int listen_on_loopback(struct sockaddr_in* address, int backlog) {
  *address = {};
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(*address);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener >= 0 && bind(listener, reinterpret_cast<struct sockaddr*>(address), sizeof(*address)) == 0 &&
      listen(listener, backlog) == 0 &&
      getsockname(listener, reinterpret_cast<struct sockaddr*>(address), &length) == 0) {
    return listener;
  }
  if (listener >= 0) close(listener);
  return -1;
}

// Blocking reference sockets, but no call (connect included) waits longer
// than a reply may take.
void tune_reference_socket(int fd) {
  const int one = 1;
  const struct timeval limit = {kReplyWaitMs / 1000, 0};
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

// Bare TCP ping-pong over loopback: `payload` bytes each way, one at a time,
// over one connection; or, with `connection_per_request`, over a new one
// for every round trip, as a runtime in connection mode 0 opens one per
// request: the client connects, writes, reads the answer and closes; the
// server accepts, reads, answers and closes first. The second shows what a
// connection per request costs before any of the runtime's own work.
void tcp_ping_pong(size_t payload, size_t count, bool connection_per_request) {
  Row row;
  row.scenario = connection_per_request ? "ref tcp connect/req" : "ref tcp ping-pong";
  row.payload = payload;
  struct sockaddr_in address;
  const int listener = listen_on_loopback(&address, 16);
  if (listener < 0) {
    row.note = "listen failed";
    add_row(row);
    return;
  }
  const size_t warmup = std::min<size_t>(50, count);
  // A client that broke off leaves the server waiting for at most
  // kReplyWaitMs.
  std::thread server([&] {
    std::vector<char> buffer(payload);
    int fd = -1;
    for (size_t i = 0; i < warmup + count; ++i) {
      if (fd < 0) {
        struct pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, kReplyWaitMs) != 1) return;
        fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        tune_reference_socket(fd);
      }
      const bool answered =
          transfer_all(fd, buffer.data(), payload, true) && transfer_all(fd, buffer.data(), payload, false);
      if (!answered || connection_per_request) {
        close(fd);
        fd = -1;
      }
      if (!answered) return;
    }
    if (fd >= 0) close(fd);
  });
  std::vector<char> buffer(payload, 'p');
  int fd = -1;
  time_round_trips(&row, warmup, count, [&](size_t i) {
    if (fd < 0) {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0) tune_reference_socket(fd);  // before connect, which it bounds too
      if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        fd = -1;
      }
    }
    const bool answered =
        fd >= 0 && transfer_all(fd, buffer.data(), payload, false) && transfer_all(fd, buffer.data(), payload, true);
    if (fd >= 0 && (!answered || connection_per_request)) {
      close(fd);
      fd = -1;
    }
    if (!answered) {
      row.note = "round trip " + std::to_string(i) + " failed";
      return -1;
    }
    return 0;
  });
  if (fd >= 0) close(fd);  // ends the server's read
  server.join();
  close(listener);
  add_row(row);
}

// A plain pipe relay: the host thread writes length-prefixed frames into one
// pipe, a relay thread reads each (header, then body) and writes it whole
// into a second pipe, read by a third thread. Throughput, like the local rows.
void pipe_relay(size_t payload, size_t count) {
  Row row;
  row.scenario = "ref pipe relay";
  row.payload = payload;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    row.note = "pipe failed";
    add_row(row);
    return;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    row.note = "pipe failed";
    add_row(row);
    return;
  }
  std::string frame(sizeof(uint32_t) + payload, 'p');
  const uint32_t size = static_cast<uint32_t>(payload);
  memcpy(frame.data(), &size, sizeof(size));
  // Each thread closes the ends it uses when it stops, so the thread on the
  // other side sees end of file or a broken pipe instead of waiting.
  std::thread relay([&] {
    std::string buffer(frame.size(), '\0');
    for (size_t i = 0; i < count; ++i) {
      if (!transfer_all(in[0], buffer.data(), sizeof(uint32_t), true) ||
          !transfer_all(in[0], buffer.data() + sizeof(uint32_t), payload, true) ||
          !transfer_all(out[1], buffer.data(), buffer.size(), false)) {
        break;
      }
    }
    close(in[0]);
    close(out[1]);
  });
  std::atomic<size_t> delivered{0};
  std::thread reader([&] {
    std::string buffer(frame.size(), '\0');
    for (size_t i = 0; i < count; ++i) {
      if (!transfer_all(out[0], buffer.data(), sizeof(uint32_t), true) ||
          !transfer_all(out[0], buffer.data() + sizeof(uint32_t), payload, true)) {
        break;
      }
      delivered.store(i + 1, std::memory_order_relaxed);
    }
    close(out[0]);
  });
  const Usage usage = usage_now();
  const Clock::time_point begin = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    if (!transfer_all(in[1], frame.data(), frame.size(), false)) break;
  }
  close(in[1]);
  relay.join();
  reader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  row.count = delivered.load();
  set_usage(&row, usage, row.count);
  row.per_second = seconds > 0 ? static_cast<double>(row.count) / seconds : 0;
  if (row.count != count) row.note = "relayed " + std::to_string(row.count) + " of " + std::to_string(count);
  add_row(row);
}

// The crossings of a round trip between two runtimes with nothing else: the
// host's pipe to a relay thread, TCP to the other side's relay thread, a
// pipe to that side's host and the same way back (six crossings, each
// thread blocking in read). What the route through two runtimes costs
// before any of their own work.
void relay_chain(size_t payload, size_t count) {
  Row row;
  row.scenario = "ref relay chain";
  row.payload = payload;
  // 0/1: host A to relay A, 2/3: relay A to host A, 4/5: relay B to host B,
  // 6/7: host B to relay B.
  int p[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  int listener = -1, a = -1, b = -1;
  const auto close_all = [&] {
    for (int& fd : p) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    for (int* fd : {&listener, &a, &b}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  };
  bool ok = true;
  for (int i = 0; i < 4 && ok; ++i) ok = pipe2(p + 2 * i, O_CLOEXEC) == 0;
  struct sockaddr_in address;
  if (ok) listener = listen_on_loopback(&address, 1);
  a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The backlog completes the connect before the accept.
  ok = ok && listener >= 0 && a >= 0 &&
       connect(a, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0 &&
       (b = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;
  if (!ok) {
    close_all();
    row.note = "setup failed";
    add_row(row);
    return;
  }
  const int one = 1;
  setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  const size_t warmup = std::min<size_t>(50, count);
  const size_t total = warmup + count;
  // One hop each way per round trip: read `from` whole, write it to `to`.
  const auto hop = [payload](std::vector<char>* buffer, int from, int to) {
    return transfer_all(from, buffer->data(), payload, true) && transfer_all(to, buffer->data(), payload, false);
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // relay A
    std::vector<char> buffer(payload);
    for (size_t i = 0; i < total && hop(&buffer, p[0], a) && hop(&buffer, a, p[3]); ++i) {
    }
    shutdown(a, SHUT_RDWR);
  });
  threads.emplace_back([&] {  // relay B
    std::vector<char> buffer(payload);
    for (size_t i = 0; i < total && hop(&buffer, b, p[5]) && hop(&buffer, p[6], b); ++i) {
    }
    shutdown(b, SHUT_RDWR);
    close(p[5]);
    p[5] = -1;
  });
  threads.emplace_back([&] {  // host B
    std::vector<char> buffer(payload);
    for (size_t i = 0; i < total && hop(&buffer, p[4], p[7]); ++i) {
    }
  });
  std::vector<char> buffer(payload, 'p');
  time_round_trips(&row, warmup, count, [&](size_t i) {
    if (!transfer_all(p[1], buffer.data(), payload, false) || !transfer_all(p[2], buffer.data(), payload, true)) {
      row.note = "round trip " + std::to_string(i) + " failed";
      return -1;
    }
    return 0;
  });
  // A run that broke off ends every thread's wait within kReplyWaitMs.
  close(p[1]);
  p[1] = -1;
  for (std::thread& t : threads) t.join();
  close_all();
  add_row(row);
}

#ifdef TAVRIN_BENCH_ZMQ
size_t thread_count() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const struct dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

// ZeroMQ REQ/REP between this process and a child. Run only while this
// process has no other thread, so that no lock is held across the fork.
// The child reports its own usage over the timed round trips through a
// pipe, and the row counts both sides, as the runtime rows count both
// runtimes.
void zmq_req_rep(size_t payload, size_t count) {
  Row row;
  row.scenario = "ref zmq req/rep";
  row.payload = payload;
  if (thread_count() != 1) {
    row.note = "skipped: other threads were running";
    add_row(row);
    return;
  }
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(free_port());
  const size_t warmup = std::min<size_t>(50, count);
  const int timeout = kReplyWaitMs, linger = 0;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    row.note = "pipe failed";
    add_row(row);
    return;
  }
  fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    void* context = zmq_ctx_new();
    void* rep = zmq_socket(context, ZMQ_REP);
    zmq_setsockopt(rep, ZMQ_LINGER, &linger, sizeof(linger));
    zmq_setsockopt(rep, ZMQ_RCVTIMEO, &timeout, sizeof(timeout));
    zmq_setsockopt(rep, ZMQ_SNDTIMEO, &timeout, sizeof(timeout));
    int status = zmq_bind(rep, endpoint.c_str()) == 0 ? 0 : 1;
    std::vector<char> buffer(payload + 1);
    Usage before;
    for (size_t i = 0; status == 0 && i < warmup + count; ++i) {
      if (i == warmup) before = usage_now();
      const int n = zmq_recv(rep, buffer.data(), buffer.size(), 0);
      if (n < 0 || zmq_send(rep, buffer.data(), static_cast<size_t>(n), 0) < 0) status = 1;
    }
    if (status == 0) {
      Usage used = usage_now();
      used.cpu_us -= before.cpu_us;
      used.switches -= before.switches;
      used.faults -= before.faults;
      used.syscalls = before.syscalls >= 0 && used.syscalls >= 0 ? used.syscalls - before.syscalls : -1;
      if (write(report[1], &used, sizeof(used)) != static_cast<ssize_t>(sizeof(used))) status = 1;
    }
    close(report[1]);
    zmq_close(rep);
    zmq_ctx_term(context);
    _exit(status);
  }
  close(report[1]);
  if (child < 0) {
    close(report[0]);
    row.note = "fork failed";
    add_row(row);
    return;
  }
  void* context = zmq_ctx_new();
  void* req = zmq_socket(context, ZMQ_REQ);
  zmq_setsockopt(req, ZMQ_LINGER, &linger, sizeof(linger));
  zmq_setsockopt(req, ZMQ_RCVTIMEO, &timeout, sizeof(timeout));
  zmq_setsockopt(req, ZMQ_SNDTIMEO, &timeout, sizeof(timeout));
  if (zmq_connect(req, endpoint.c_str()) == 0) {
    std::vector<char> request(payload, 'p'), reply(payload + 1);
    time_round_trips(&row, warmup, count, [&](size_t i) {
      if (zmq_send(req, request.data(), payload, 0) < 0) {
        row.note = "request " + std::to_string(i) + " send failed: " + zmq_strerror(zmq_errno());
        return -1;
      }
      const int n = zmq_recv(req, reply.data(), reply.size(), 0);
      if (n != static_cast<int>(payload)) {
        row.note = "request " + std::to_string(i) + " recv " + std::to_string(n) + ": " + zmq_strerror(zmq_errno());
        return -1;
      }
      return 0;
    });
  } else {
    row.note = "connect failed";
  }
  zmq_close(req);
  zmq_ctx_term(context);
  // The child ends on its own receive timeout at worst; kill it after that.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(2 * kReplyWaitMs);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The child's share; without it the row has no usage figures.
  Usage child_used;
  if (row.usage_count != 0 && read(report[0], &child_used, sizeof(child_used)) == static_cast<ssize_t>(sizeof(child_used))) {
    row.cpu_total_us += child_used.cpu_us;
    row.switches_total += child_used.switches;
    row.faults_total += child_used.faults;
    row.syscalls_known = row.syscalls_known && child_used.syscalls >= 0;
    row.syscalls_total += child_used.syscalls >= 0 ? child_used.syscalls : 0;
  } else {
    row.usage_count = 0;
  }
  close(report[0]);
  summarise(&row);
  add_row(row);
}
#endif

// One busy process per processor in this process's affinity mask, each
// pinned to its processor, looping until told to stop. Processes, not
// threads: the ZeroMQ reference forks only while this process has no other
// thread. Started before any thread, so the forks copy nothing in use.
class BusyLoops {
 public:
  ~BusyLoops() { stop(); }

  // The processors taken, or an empty list when the mask could not be read.
  std::vector<int> start() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof(mask), &mask) != 0) return cpus_;
    const pid_t parent = getpid();
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &mask)) continue;
      fflush(stdout);
      const pid_t child = fork();
      if (child == 0) loop(cpu, parent);
      if (child < 0) break;
      pids_.push_back(child);
      cpus_.push_back(cpu);
    }
    return cpus_;
  }

  void stop() {
    for (pid_t pid : pids_) kill(pid, SIGTERM);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    pids_.clear();
  }

 private:
  static volatile sig_atomic_t run;

  [[noreturn]] static void loop(int cpu, pid_t parent) {
    // A benchmark that dies leaves no loop behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    signal(SIGTERM, [](int) { run = 0; });
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof(one), &one);
    while (run) {
    }
    _exit(0);
  }

  std::vector<pid_t> pids_;
  std::vector<int> cpus_;
};

volatile sig_atomic_t BusyLoops::run = 1;

std::string figure(double value) {
  if (value < 0) return "-";
  char text[32];
  snprintf(text, sizeof(text), "%.1f", value);
  return text;
}

void print_table() {
  printf("%-20s %8s %8s %11s %10s %10s %8s %8s %7s %7s %6s %9s %9s  %s\n", "scenario", "payload", "count", "env/s",
         "median_us", "p99_us", "cpu_us", "syscalls", "csw", "faults", "dead", "peak_kib", "rss_kib", "note");
  for (const Row& row : rows) {
    printf("%-20s %8zu %8zu %11.0f %10s %10s %8s %8s %7s %7s %6llu %9ld %9ld  %s\n", row.scenario.c_str(),
           row.payload, row.count, row.per_second, figure(row.median_us).c_str(), figure(row.p99_us).c_str(),
           figure(row.cpu_us).c_str(), figure(row.syscalls).c_str(), figure(row.switches).c_str(),
           figure(row.faults).c_str(), static_cast<unsigned long long>(row.deadletters), row.peak_rss, row.rss, row.note.c_str());
  }
}

const Row* find_row(const std::string& scenario, size_t payload) {
  for (const Row& row : rows) {
    if (row.scenario == scenario && row.payload == payload) return &row;
  }
  return nullptr;
}

enum class Figure { median, rate, cpu };

// One figure of a row over the same figure of its reference: a median or
// CPU time per round trip (lower is better) or a rate (higher is better).
void print_ratio(const char* scenario, const char* reference, size_t payload, Figure what) {
  const Row* row = find_row(scenario, payload);
  const Row* ref = find_row(reference, payload);
  if (row == nullptr || ref == nullptr) return;
  const auto pick = [what](const Row* r) {
    return what == Figure::rate ? r->per_second : what == Figure::cpu ? r->cpu_us : r->median_us;
  };
  const double mine = pick(row), theirs = pick(ref);
  if (mine <= 0 || theirs <= 0) return;
  printf("  %-20s / %-19s %6zu B: %.2fx%s\n", scenario, reference, payload, mine / theirs,
         what == Figure::rate ? " (rate)" : what == Figure::cpu ? " (cpu)" : " (median)");
}

void print_ratios() {
  printf("ratios:\n");
  for (size_t payload : {64, 65536}) {
    print_ratio("remote rtt, pooled", "ref zmq req/rep", payload, Figure::median);
    print_ratio("remote rtt, mode 0", "ref zmq req/rep", payload, Figure::median);
    print_ratio("remote rtt, pooled", "ref tcp ping-pong", payload, Figure::median);
    print_ratio("remote rtt, mode 0", "ref tcp connect/req", payload, Figure::median);
    print_ratio("remote rtt, pooled", "ref relay chain", payload, Figure::median);
    print_ratio("remote rtt, mode 0", "ref relay chain", payload, Figure::median);
  }
  print_ratio("remote rtt, pooled", "ref zmq req/rep", 64, Figure::cpu);
  print_ratio("local round trip", "ref zmq req/rep", 64, Figure::median);
  print_ratio("local round trip", "ref tcp ping-pong", 64, Figure::median);
  print_ratio("local round trip", "ref tcp ping-pong", 64, Figure::cpu);
  for (size_t payload : {64, 4096}) print_ratio("local throughput", "ref pipe relay", payload, Figure::rate);
}

// `label`: the median of `scenario` less that of `less`, at both payloads.
void print_difference(const char* label, const char* scenario, const char* less) {
  printf("  %-44s", label);
  for (size_t payload : {64, 65536}) {
    const Row* row = find_row(scenario, payload);
    const Row* ref = find_row(less, payload);
    if (row != nullptr && ref != nullptr && row->median_us > 0 && ref->median_us > 0) {
      printf(" %6zu B: %7.1f", payload, row->median_us - ref->median_us);
    } else {
      printf(" %6zu B: %7s", payload, "-");
    }
  }
  printf("\n");
}

// What the route itself costs: a new connection per request in mode 0 and
// the host's pipes on both sides, which the runtime cannot avoid and a
// ZeroMQ REQ/REP pair does not pay; beside it, what each side adds to the
// bare crossings.
void print_costs() {
  printf("costs (difference of medians, us):\n");
  print_difference("a connection per request (connect/req - tcp)", "ref tcp connect/req", "ref tcp ping-pong");
  print_difference("mode 0 over pooled", "remote rtt, mode 0", "remote rtt, pooled");
  print_difference("four host pipe crossings (relay chain - tcp)", "ref relay chain", "ref tcp ping-pong");
  print_difference("runtime's own work (pooled - relay chain)", "remote rtt, pooled", "ref relay chain");
  print_difference("ZeroMQ's own work (zmq - tcp)", "ref zmq req/rep", "ref tcp ping-pong");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> args;
  bool busy = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--busy") == 0) {
      busy = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (!args.empty()) {
    scale = atof(args[0]);
    if (!(scale > 0) || args.size() > 2 || (args.size() == 2 && strcmp(args[1], "remote") != 0)) {
      fprintf(stderr, "usage: %s [--busy] [scale > 0 [remote]]\n", argv[0]);
      return 2;
    }
  }
  // "remote": only the round trips between runtimes and their references.
  const bool all = args.size() <= 1;
  double load[3] = {0, 0, 0};
  const int loads = getloadavg(load, 3);
  printf("cpus %u, load average %.2f %.2f %.2f, scale %g, rss at start %ld KiB\n",
         std::thread::hardware_concurrency(), loads > 0 ? load[0] : 0.0, loads > 1 ? load[1] : 0.0,
         loads > 2 ? load[2] : 0.0, scale, rss_now_kib());
  BusyLoops loops;
  if (busy) {
    const std::vector<int> cpus = loops.start();
    if (cpus.empty()) {
      fprintf(stderr, "--busy: could not start the busy loops\n");
      return 1;
    }
    std::string list;
    for (int cpu : cpus) list += (list.empty() ? "" : ",") + std::to_string(cpu);
    printf("beside %zu busy loops, one on each of cpus %s\n", cpus.size(), list.c_str());
  }
  fflush(stdout);

  // A peer that went away must fail a write, not end the run.
  signal(SIGPIPE, SIG_IGN);
  const Clock::time_point begin = Clock::now();
  for (size_t round = 0; round < kRounds; ++round) {
#ifdef TAVRIN_BENCH_ZMQ
    zmq_req_rep(64, per_round(5000));
    zmq_req_rep(65536, per_round(2000));
#endif
    remote_round_trips(0, {{64, per_round(1500)}, {65536, per_round(500)}});
    remote_round_trips(1, {{64, per_round(5000)}, {65536, per_round(2000)}});
  }
  // Whole runs: in a short one, the scheduler may keep both threads of the
  // ping-pong on one processor, which a longer one rarely keeps.
  tcp_ping_pong(64, scaled(5000), false);
  tcp_ping_pong(65536, scaled(2000), false);
  tcp_ping_pong(64, scaled(2500), true);
  tcp_ping_pong(65536, scaled(1000), true);
  relay_chain(64, scaled(5000));
  relay_chain(65536, scaled(2000));
  if (all) {
    pipe_relay(64, scaled(200000));
    pipe_relay(4096, scaled(50000));
    local_throughput(64, scaled(200000));
    local_throughput(4096, scaled(50000));
    local_round_trip(64, scaled(10000));
    local_round_trip(4096, scaled(5000));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  loops.stop();

  print_table();
  printf("env/s: throughput rows count delivered envelopes over the whole run (at most 1024 in flight); "
         "round-trip rows are sequential (1 / mean).\n");
  printf("remote round trips and ZeroMQ's: %zu rounds taken in turn, each row over all of its rounds.\n", kRounds);
  printf("cpu_us, syscalls (read/write-like, from /proc/self/io), csw (context switches), faults (page faults): "
         "per envelope or round trip, whole process (ZeroMQ's row adds its child's share; the busy loops "
         "are not counted).\n");
  printf("dead: deadletters read on the host's pipes. peak_kib: process peak RSS so far; rss_kib: resident now.\n");
  print_ratios();
  print_costs();
  printf("total %.1f s\n", seconds);
  google::protobuf::ShutdownProtobufLibrary();
  return 0;
}
