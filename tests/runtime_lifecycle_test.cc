// Start, stop, submission, host handles and the pipe threads of a runtime,
// driven end to end through the C interface and the real pipes: control
// envelopes (JSON, protobuf, the control pipe), deliveries, responses and
// deadletters, the lifecycle statuses, a full ingress ring, failed starts,
// a host that reads nothing, concurrent stops, destroy without stop and the
// auth-gated control appliers.
#include <errno.h>
#include <string.h>
#if defined(__GLIBC__)
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pipe_helpers.h"
#include "runtime_harness.h"
#include "tavrin/v2/control.pb.h"
#include "tavrin/v2/transport.pb.h"
#include "tavrin_runtime_v2.h"
#include "v2/src/host/alloc.h"
#include "v2/src/port/thread.h"

namespace {

namespace control = tavrin::v2::control;
namespace transport = tavrin::v2::transport;
using tavrin_test::eventually;
using tavrin_test::frame_bytes;
using tavrin_test::free_port;
using tavrin_test::is_readable_now;
using tavrin_test::read_frame;
using tavrin_test::wait_readable;

constexpr uint32_t kMonitor = TAVRIN_V2_HOST_HANDLES_FLAG_MONITOR;
constexpr uint32_t kDelivered = TAVRIN_V2_HOST_HANDLES_FLAG_DELIVERED_REQUEST_PIPE;

// Monitor event kinds.
enum : uint32_t {
  kStarted = 1,
  kStopped = 2,
  kControlApplied = 3,
  kControlRejected = 4,
  kQueueRejected = 5,
  kAuthorizationAccepted = 15,
  kAuthorizationDenied = 16,
};

// Bounds a loop that drives the runtime until something is observed.
class Deadline {
 public:
  Deadline() : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(tavrin_test::kDeadlineMs)) {}
  bool passed() const { return std::chrono::steady_clock::now() > end_; }

 private:
  std::chrono::steady_clock::time_point end_;
};

// A sanitizer may start a helper thread of its own with the process's first
// thread; one throwaway thread makes sure it is already counted.
int thread_count() {
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  return tavrin_test::process_threads();
}
// -1 where descriptors cannot be counted.
int fd_count() {
  const int n = tavrin_test::open_descriptors();
  return n > 0 ? n : -1;
}

std::string envelope(const std::string& id, const std::string& target, transport::MessageKind kind,
                     size_t payload_size) {
  transport::Envelope e;
  e.set_message_id(id);
  e.set_correlation_id(id);
  e.set_source("host");
  // A response must not name a reply_to.
  if (kind == transport::MESSAGE_KIND_REQUEST) e.set_reply_to("host");
  e.set_target(target);
  e.set_kind(kind);
  e.set_payload(std::string(payload_size, 'p'));
  return e.SerializeAsString();
}

std::string request(const std::string& id, const std::string& target = "svc.local", size_t payload_size = 16) {
  return envelope(id, target, transport::MESSAGE_KIND_REQUEST, payload_size);
}

// A response no exchange waits for: it goes to the host's response pipe.
std::string response(const std::string& id, size_t payload_size = 16) {
  return envelope(id, "client", transport::MESSAGE_KIND_RESPONSE, payload_size);
}

std::string message_id_of(const std::string& bytes) {
  transport::Envelope e;
  return e.ParseFromString(bytes) ? e.message_id() : std::string();
}

// The first `count` of: svc.local (local), svc.far (remote, never used),
// svc.also (local, same binding).
struct RouteSpec {
  const char* target;
  const char* host;
  bool local;
};
constexpr RouteSpec kRoutes[] = {{"svc.local", "127.0.0.1", true}, {"svc.far", "10.0.0.9", false},
                                 {"svc.also", "127.0.0.1", true}};

std::string control_envelope(uint64_t generation, control::ConfigFormat format, const std::string& payload) {
  control::ControlEnvelope env;
  env.set_seq(generation);
  env.set_generation(generation);
  env.set_kind(control::CONTROL_KIND_APPLY_SNAPSHOT);
  env.set_payload_type(control::CONTROL_PAYLOAD_TYPE_ROUTE_SNAPSHOT);
  env.set_payload_format(format);
  env.set_payload(payload);
  return env.SerializeAsString();
}

std::string json_control(uint64_t generation, uint16_t port, size_t count) {
  std::string json = "{\"generation\": " + std::to_string(generation) + ", \"routes\": [";
  for (size_t i = 0; i < count; ++i) {
    const RouteSpec& r = kRoutes[i];
    if (i > 0) json += ", ";
    json += std::string("{\"target\": \"") + r.target +
            "\", \"strategy\": \"ROUTE_RESOLUTION_STRATEGY_SINGLE_OWNER\", \"endpoints\": [{\"host\": \"" + r.host +
            "\", \"port\": " + std::to_string(r.local ? port : 9000) + ", \"flags\": " + (r.local ? "1" : "0") +
            "}]}";
  }
  return control_envelope(generation, control::CONFIG_FORMAT_JSON, json + "]}");
}

std::string proto_control(uint64_t generation, uint16_t port, size_t count) {
  control::RouteSnapshotPayload payload;
  payload.set_generation(generation);
  for (size_t i = 0; i < count; ++i) {
    control::Route* route = payload.add_routes();
    route->set_target(kRoutes[i].target);
    route->set_strategy(control::ROUTE_RESOLUTION_STRATEGY_SINGLE_OWNER);
    control::Endpoint* e = route->add_endpoints();
    e->set_host(kRoutes[i].host);
    e->set_port(kRoutes[i].local ? port : 9000);
    e->set_weight(1);
    e->set_flags(kRoutes[i].local ? TAVRIN_V2_ENDPOINT_FLAG_LOCAL : 0);
  }
  return control_envelope(generation, control::CONFIG_FORMAT_PROTOBUF, payload.SerializeAsString());
}

std::vector<tavrin_v2_monitor_event_t> events(tavrin_v2_runtime_t* rt, uint64_t after = 0) {
  tavrin_v2_event_log_snapshot_t snapshot = {};
  EXPECT_EQ(tavrin_v2_runtime_get_event_log_snapshot(rt, after, 0, &snapshot), 0);
  std::vector<tavrin_v2_monitor_event_t> out(snapshot.events, snapshot.events + snapshot.count);
  tavrin_v2_runtime_free_event_log_snapshot(&snapshot);
  return out;
}

std::vector<tavrin_v2_monitor_event_t> events_of_kind(tavrin_v2_runtime_t* rt, uint32_t kind) {
  std::vector<tavrin_v2_monitor_event_t> out;
  for (const auto& e : events(rt)) {
    if (e.kind == kind) out.push_back(e);
  }
  return out;
}

std::vector<uint32_t> kinds(const std::vector<tavrin_v2_monitor_event_t>& list) {
  std::vector<uint32_t> out;
  for (const auto& e : list) out.push_back(e.kind);
  return out;
}

uint64_t latest_sequence(tavrin_v2_runtime_t* rt) {
  tavrin_v2_event_log_snapshot_t snapshot = {};
  EXPECT_EQ(tavrin_v2_runtime_get_event_log_snapshot(rt, UINT64_MAX, 0, &snapshot), 0);
  const uint64_t latest = snapshot.latest_sequence;
  tavrin_v2_runtime_free_event_log_snapshot(&snapshot);
  return latest;
}

std::optional<transport::Deadletter> read_deadletter(int fd) {
  const std::optional<std::string> bytes = read_frame(fd);
  if (!bytes) return std::nullopt;
  transport::Deadletter d;
  if (!d.ParseFromString(*bytes)) return std::nullopt;
  return d;
}

// Every whole frame left on `fd` once its writer has gone; nothing when end
// of file is not reached by the deadline. A frame cut short by a cancelled
// write is dropped.
std::optional<std::vector<std::string>> drain_to_eof(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    if (!wait_readable(fd)) return std::nullopt;
    const long n = tavrin_test::read_some(fd, buffer, sizeof(buffer));
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EAGAIN && errno != EINTR) {
      return std::nullopt;
    }
  }
  std::vector<std::string> frames;
  size_t at = 0;
  while (bytes.size() - at >= sizeof(uint64_t)) {
    uint64_t length = 0;
    memcpy(&length, bytes.data() + at, sizeof(length));
    if (bytes.size() - at - sizeof(length) < length) break;
    frames.push_back(bytes.substr(at + sizeof(length), length));
    at += sizeof(length) + length;
  }
  return frames;
}

// One runtime as a host holds it: the runtime, its listening port and the
// host's ends of the pipes, all released by the destructor.
class Host {
 public:
  explicit Host(int32_t capacity = 16, uint16_t port = 0) : port_(port != 0 ? port : free_port()) {
    tavrin_v2_runtime_create_options_t options = {"lifecycle", nullptr, 0, capacity};
    rt_ = tavrin_v2_runtime_create(&options);
  }
  ~Host() {
    Destroy();
    for (int* fd : {&handles_.request_write_fd, &handles_.response_read_fd, &handles_.deadletter_read_fd,
                    &handles_.control_write_fd, &handles_.monitor_read_fd, &handles_.delivered_request_read_fd}) {
      CloseHostFd(fd);
    }
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  tavrin_v2_runtime_t* rt() const { return rt_; }
  uint16_t port() const { return port_; }
  tavrin_v2_host_handles_t& handles() { return handles_; }
  // Where local deliveries arrive.
  int delivery_fd() const {
    return handles_.delivered_request_read_fd >= 0 ? handles_.delivered_request_read_fd : handles_.response_read_fd;
  }

  tavrin_v2_status_t ApplyJson(uint64_t generation, size_t routes = 1) {
    const std::string bytes = json_control(generation, port_, routes);
    return tavrin_v2_runtime_apply_control_envelope(rt_, bytes.data(), bytes.size());
  }
  tavrin_v2_status_t Export(uint32_t flags) {
    handles_.struct_size = sizeof(handles_);
    handles_.flags = flags;
    return tavrin_v2_runtime_get_host_handles(rt_, &handles_);
  }
  // A snapshot and the host handles: ready to start.
  void Prepare(uint32_t flags) {
    ASSERT_NE(rt_, nullptr);
    ASSERT_EQ(ApplyJson(1), 0);
    ASSERT_EQ(Export(flags), 0);
  }
  tavrin_v2_status_t Submit(const std::string& bytes) {
    return tavrin_v2_runtime_submit_envelope(rt_, bytes.data(), bytes.size());
  }
  bool WriteRequestFrame(const std::string& bytes) {
    const std::string frame = frame_bytes(bytes);
    return tavrin_test::write_all(handles_.request_write_fd, frame.data(), frame.size());
  }
  uint64_t Counter(tavrin_v2_runtime_counter_t which) { return tavrin::v2::counter(rt_, which).load(); }

  void Destroy() {
    tavrin_v2_runtime_destroy(rt_);
    rt_ = nullptr;
  }
  static void CloseHostFd(int* fd) {
    if (*fd >= 0) tavrin_test::close_fd(*fd);
    *fd = -1;
  }

 private:
  tavrin_v2_runtime_t* rt_ = nullptr;
  uint16_t port_;
  tavrin_v2_host_handles_t handles_ = {sizeof(tavrin_v2_host_handles_t), 0, -1, -1, -1, -1, -1, -1};
};

// After stop or destroy every pipe the library writes reads to end of file.
void ExpectEndOfFile(Host& host) {
  for (int fd : {host.handles().response_read_fd, host.handles().deadletter_read_fd,
                 host.handles().delivered_request_read_fd}) {
    if (fd < 0) continue;
    EXPECT_TRUE(drain_to_eof(fd).has_value()) << "no end of file on fd " << fd;
  }
}

// A started runtime hands every kind of envelope through: submit one local
// request and one through the pipe, and see both arrive.
void ExpectDeliveriesFlow(Host& host, const std::string& tag) {
  const std::string submitted = request(tag + "-submitted");
  const std::string piped = request(tag + "-piped");
  ASSERT_EQ(host.Submit(submitted), 0);
  EXPECT_EQ(read_frame(host.delivery_fd()), submitted);
  ASSERT_TRUE(host.WriteRequestFrame(piped));
  EXPECT_EQ(read_frame(host.delivery_fd()), piped);
}

// End to end --------------------------------------------------------------

class RuntimeLifecycleEndToEnd : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RuntimeLifecycleEndToEnd, ControlDeliveriesDeadlettersMonitorAndEndOfFile) {
  const uint32_t flags = GetParam();
  Host host(16);
  tavrin_v2_runtime_t* rt = host.rt();
  ASSERT_NE(rt, nullptr);

  // A JSON snapshot with one route, then a protobuf one with two.
  ASSERT_EQ(host.ApplyJson(1, 1), 0);
  const std::string proto = proto_control(2, host.port(), 2);
  ASSERT_EQ(tavrin_v2_runtime_apply_control_envelope(rt, proto.data(), proto.size()), 0);
  std::vector<tavrin_v2_monitor_event_t> applied = events_of_kind(rt, kControlApplied);
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].generation, 1u);
  EXPECT_EQ(applied[0].b, 1u);
  EXPECT_EQ(applied[1].generation, 2u);
  EXPECT_EQ(applied[1].b, 2u);

  ASSERT_EQ(host.Export(flags), 0);
  const tavrin_v2_host_handles_t& h = host.handles();
  EXPECT_EQ(h.struct_size, sizeof(tavrin_v2_host_handles_t));
  EXPECT_EQ(h.flags, flags);
  EXPECT_EQ(h.monitor_read_fd >= 0, (flags & kMonitor) != 0);
  EXPECT_EQ(h.delivered_request_read_fd >= 0, (flags & kDelivered) != 0);
  uint64_t rings = 0;
  if (flags & kMonitor) {
    // The events before the export had no monitor to ring.
    EXPECT_EQ(tavrin_v2_monitor_consume(h.monitor_read_fd, &rings), -6);
  }

  ASSERT_EQ(tavrin_v2_runtime_start(rt), 0);
  if (flags & kMonitor) {
    ASSERT_TRUE(wait_readable(h.monitor_read_fd));
    EXPECT_EQ(tavrin_v2_monitor_consume(h.monitor_read_fd, &rings), 0);
    EXPECT_GE(rings, 1u);
  }

  ExpectDeliveriesFlow(host, "first");
  const std::string unmatched = response("nobody-waits");
  ASSERT_EQ(host.Submit(unmatched), 0);
  EXPECT_EQ(read_frame(h.response_read_fd), unmatched);

  // svc.also is not routed yet: a route miss under generation 2.
  ASSERT_EQ(host.Submit(request("too-early", "svc.also")), 0);
  std::optional<transport::Deadletter> d = read_deadletter(h.deadletter_read_fd);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->reason(), transport::DEADLETTER_REASON_ROUTE_MISS);
  EXPECT_EQ(d->detail(), "target not present in active snapshot");
  EXPECT_EQ(d->active_generation(), 2u);
  EXPECT_EQ(d->original_envelope().message_id(), "too-early");
  EXPECT_EQ(d->resolved_host(), "");
  EXPECT_EQ(d->resolved_port(), 0u);
  EXPECT_EQ(d->endpoint_attempt_count(), 0u);

  // Bytes that are no envelope, through the pipe.
  ASSERT_TRUE(host.WriteRequestFrame(std::string("\xff\xff\xff\xff", 4)));
  d = read_deadletter(h.deadletter_read_fd);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->reason(), transport::DEADLETTER_REASON_INVALID_ENVELOPE);
  EXPECT_EQ(d->active_generation(), 0u);

  // Generation 3 through the control pipe routes svc.also.
  const std::string third = proto_control(3, host.port(), 3);
  const std::string third_frame = frame_bytes(third);
  ASSERT_TRUE(tavrin_test::write_all(h.control_write_fd, third_frame.data(), third_frame.size()));
  ASSERT_TRUE(eventually([&] { return events_of_kind(rt, kControlApplied).size() == 3; }));
  applied = events_of_kind(rt, kControlApplied);
  EXPECT_EQ(applied[2].generation, 3u);
  EXPECT_EQ(applied[2].b, 3u);
  if (flags & kMonitor) {
    ASSERT_TRUE(wait_readable(h.monitor_read_fd));
    EXPECT_EQ(tavrin_v2_monitor_consume(h.monitor_read_fd, &rings), 0);
    // The control thread counts its ring just after writing it.
    EXPECT_TRUE(eventually([&] { return host.Counter(kCounterMonitorSignalsWritten) == 2; }));
  } else {
    EXPECT_EQ(host.Counter(kCounterMonitorSignalsWritten), 0u);
    EXPECT_EQ(host.Counter(kCounterMonitorSignalsNotWritten), 0u);
  }
  const std::string routed = request("routed-now", "svc.also");
  ASSERT_EQ(host.Submit(routed), 0);
  EXPECT_EQ(read_frame(host.delivery_fd()), routed);

  ASSERT_EQ(tavrin_v2_runtime_stop(rt), 0);
  // Everything was read already: each pipe is empty and at end of file.
  for (int fd : {h.response_read_fd, h.deadletter_read_fd, h.delivered_request_read_fd}) {
    if (fd < 0) continue;
    const std::optional<std::vector<std::string>> rest = drain_to_eof(fd);
    ASSERT_TRUE(rest.has_value()) << "no end of file on fd " << fd;
    EXPECT_TRUE(rest->empty());
  }
  EXPECT_EQ(kinds(events(rt)),
            (std::vector<uint32_t>{kControlApplied, kControlApplied, kStarted, kControlApplied, kStopped}));
  if (flags & kMonitor) {
    // The stopped event rings too.
    ASSERT_TRUE(wait_readable(h.monitor_read_fd));
    EXPECT_EQ(tavrin_v2_monitor_consume(h.monitor_read_fd, &rings), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(HandleFlags, RuntimeLifecycleEndToEnd,
                         ::testing::Values(0u, kMonitor, kDelivered, kMonitor | kDelivered),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return std::string((info.param & kMonitor) ? "Monitor" : "NoMonitor") +
                                  ((info.param & kDelivered) ? "DeliveredPipe" : "ResponsePipe");
                         });

// Lifecycle statuses -------------------------------------------------------

enum class Stage { kSnapshotOnly, kHandlesOnly, kReady, kStarted, kStopped };
enum class Action { kStart, kStop, kExport, kSubmit, kSubmitNull, kSubmitEmpty, kSubmitWithoutMemory };

struct StatusCase {
  const char* name;
  Stage stage;
  Action action;
  tavrin_v2_status_t expected;
};

const StatusCase kStatusCases[] = {
    {"start before any snapshot", Stage::kHandlesOnly, Action::kStart, -3},
    {"start before the handles", Stage::kSnapshotOnly, Action::kStart, -3},
    {"second handles export", Stage::kReady, Action::kExport, -3},
    {"handles after start", Stage::kStarted, Action::kExport, -3},
    {"start twice", Stage::kStarted, Action::kStart, -3},
    {"stop before start", Stage::kReady, Action::kStop, -3},
    {"start after stop", Stage::kStopped, Action::kStart, -3},
    {"stop twice", Stage::kStopped, Action::kStop, -3},
    {"submit before start", Stage::kReady, Action::kSubmit, -3},
    {"submit after stop", Stage::kStopped, Action::kSubmit, -7},
    {"submit null bytes", Stage::kStarted, Action::kSubmitNull, -1},
    {"submit empty bytes", Stage::kStarted, Action::kSubmitEmpty, -1},
    {"submit without memory for the copy", Stage::kStarted, Action::kSubmitWithoutMemory, -2},
};

TEST(RuntimeLifecycleStatus, EveryCallAnswersForItsState) {
  for (const StatusCase& c : kStatusCases) {
    SCOPED_TRACE(c.name);
    Host host(16);
    tavrin_v2_runtime_t* rt = host.rt();
    ASSERT_NE(rt, nullptr);
    if (c.stage != Stage::kHandlesOnly) {
      ASSERT_EQ(host.ApplyJson(1), 0);
    }
    if (c.stage != Stage::kSnapshotOnly) {
      ASSERT_EQ(host.Export(kDelivered), 0);
    }
    if (c.stage == Stage::kStarted || c.stage == Stage::kStopped) {
      ASSERT_EQ(tavrin_v2_runtime_start(rt), 0);
    }
    if (c.stage == Stage::kStopped) {
      ASSERT_EQ(tavrin_v2_runtime_stop(rt), 0);
    }
    const uint64_t events_before = latest_sequence(rt);
    const uint64_t deadletters_before = host.Counter(kCounterDeadlettersEmitted);
    const int request_fd_before = host.handles().request_write_fd;

    const std::string bytes = request("status");
    tavrin_v2_host_handles_t again = {sizeof(again), kDelivered, -1, -1, -1, -1, -1, -1};
    tavrin_v2_status_t rc = 0;
    switch (c.action) {
      case Action::kStart:
        rc = tavrin_v2_runtime_start(rt);
        break;
      case Action::kStop:
        rc = tavrin_v2_runtime_stop(rt);
        break;
      case Action::kExport:
        rc = tavrin_v2_runtime_get_host_handles(rt, &again);
        break;
      case Action::kSubmit:
        rc = host.Submit(bytes);
        break;
      case Action::kSubmitNull:
        rc = tavrin_v2_runtime_submit_envelope(rt, nullptr, bytes.size());
        break;
      case Action::kSubmitEmpty:
        rc = tavrin_v2_runtime_submit_envelope(rt, bytes.data(), 0);
        break;
      case Action::kSubmitWithoutMemory: {
        // Larger than a recycled buffer, so the copy is a fresh allocation.
        const std::string large = request("large", "svc.local", 70 * 1024);
        tavrin_v2_alloc_fail_nth(1);
        rc = host.Submit(large);
        tavrin_v2_alloc_fail_nth(0);
        break;
      }
    }
    EXPECT_EQ(rc, c.expected);
    // A refusal records nothing, makes no deadletter and hands out nothing.
    EXPECT_EQ(latest_sequence(rt), events_before);
    EXPECT_EQ(host.Counter(kCounterDeadlettersEmitted), deadletters_before);
    EXPECT_EQ(again.request_write_fd, -1);
    EXPECT_EQ(host.handles().request_write_fd, request_fd_before);
    if (c.stage != Stage::kStarted) {
      for (uint32_t started : rt->thread_started) EXPECT_EQ(started, 0u);
      EXPECT_EQ(rt->request_reader, nullptr);
    }

    // A runtime that was never started still starts and serves afterwards.
    if (c.stage == Stage::kSnapshotOnly) {
      ASSERT_EQ(host.Export(kDelivered), 0);
    }
    if (c.stage == Stage::kHandlesOnly) {
      ASSERT_EQ(host.ApplyJson(1), 0);
    }
    if (c.stage != Stage::kStarted && c.stage != Stage::kStopped) {
      ASSERT_EQ(tavrin_v2_runtime_start(rt), 0);
    }
    if (c.stage != Stage::kStopped) {
      ExpectDeliveriesFlow(host, "after");
      ASSERT_EQ(tavrin_v2_runtime_stop(rt), 0);
    }
    ExpectEndOfFile(host);
  }
}

TEST(RuntimeLifecycleStatus, NullArgumentsAreRefused) {
  Host host(16);
  tavrin_v2_host_handles_t handles = {sizeof(handles), 0, -1, -1, -1, -1, -1, -1};
  const char byte = 1;
  EXPECT_EQ(tavrin_v2_runtime_start(nullptr), -1);
  EXPECT_EQ(tavrin_v2_runtime_stop(nullptr), -1);
  EXPECT_EQ(tavrin_v2_runtime_submit_envelope(nullptr, &byte, 1), -1);
  EXPECT_EQ(tavrin_v2_runtime_get_host_handles(nullptr, &handles), -1);
  EXPECT_EQ(tavrin_v2_runtime_get_host_handles(host.rt(), nullptr), -1);
  // The refusals above did not use up the one export.
  EXPECT_EQ(host.Export(0), 0);
}

// A processor held inside the reply registry --------------------------------

// The processor takes one response and then waits for the reply registry,
// whose mutex the test holds; nothing else the tests use takes it, so the
// ingress ring fills and stays full until the test lets go.
class RuntimeLifecycleHeldProcessor : public ::testing::Test {
 protected:
  void SetUp() override {
    // Capacity 2: an ingress ring of two slots.
    host_ = std::make_unique<Host>(2);
    host_->Prepare(kDelivered);
    ASSERT_EQ(tavrin_v2_runtime_start(rt()), 0);
  }
  void TearDown() override {
    Release();
    host_.reset();
  }

  tavrin_v2_runtime_t* rt() { return host_->rt(); }
  Host& host() { return *host_; }

  void HoldProcessor() {
    rt()->reply_registry.mu.Lock();
    held_ = true;
    ASSERT_EQ(host_->Submit(response("held")), 0);
    ASSERT_TRUE(eventually([&] { return rt()->ingress_ring.head.load() == 1; }));
  }
  // Taking the item is not yet waiting for the registry: stop could still
  // catch the processor before its stopping check. glibc marks a mutex with
  // waiters in its lock word (2), which tells when the processor waits.
  static constexpr bool kWaitersVisible =
#if defined(__GLIBC__)
      true;
#else
      false;
#endif
  bool WaitUntilProcessorWaits() {
#if defined(__GLIBC__)
    auto* mutex = reinterpret_cast<pthread_mutex_t*>(&rt()->reply_registry.mu);
    return eventually([mutex] { return __atomic_load_n(&mutex->__data.__lock, __ATOMIC_ACQUIRE) == 2; });
#else
    return false;
#endif
  }
  void FillRing() {
    for (const char* id : {"queued-1", "queued-2"}) ASSERT_EQ(host_->Submit(request(id)), 0);
  }
  void Release() {
    if (!held_) return;
    held_ = false;
    rt()->reply_registry.mu.Unlock();
  }

  std::unique_ptr<Host> host_;
  bool held_ = false;
};

TEST_F(RuntimeLifecycleHeldProcessor, FullIngressRingRefusesSubmissionsAndDeadlettersPipeFrames) {
  HoldProcessor();
  FillRing();
  const uint64_t rejections = host().Counter(kCounterQueueRejections);
  EXPECT_EQ(host().Submit(request("refused")), -6);
  EXPECT_EQ(host().Counter(kCounterQueueRejections), rejections + 1);
  EXPECT_EQ(host().Counter(kCounterDeadlettersEmitted), 0u);
  EXPECT_FALSE(is_readable_now(host().handles().deadletter_read_fd));
  EXPECT_TRUE(events_of_kind(rt(), kQueueRejected).empty());

  // The same through the pipe becomes a deadletter and an event.
  ASSERT_TRUE(host().WriteRequestFrame(request("piped-refused")));
  const std::optional<transport::Deadletter> d = read_deadletter(host().handles().deadletter_read_fd);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->reason(), transport::DEADLETTER_REASON_QUEUE_REJECTED);
  EXPECT_EQ(d->detail(), "ingress queue rejected envelope");
  EXPECT_EQ(d->original_envelope().message_id(), "piped-refused");
  EXPECT_EQ(d->active_generation(), 1u);
  EXPECT_EQ(d->resolved_host(), "");
  EXPECT_EQ(d->resolved_port(), 0u);
  EXPECT_EQ(host().Counter(kCounterQueueRejections), rejections + 2);
  EXPECT_EQ(host().Counter(kCounterDeadlettersEmitted), 1u);
  const std::vector<tavrin_v2_monitor_event_t> rejected = events_of_kind(rt(), kQueueRejected);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].value, 1u);
  EXPECT_EQ(rejected[0].a, 1u);
  EXPECT_EQ(rejected[0].b, 0u);

  // Let go: what was accepted is delivered.
  Release();
  EXPECT_EQ(read_frame(host().handles().response_read_fd), response("held"));
  EXPECT_EQ(read_frame(host().delivery_fd()), request("queued-1"));
  EXPECT_EQ(read_frame(host().delivery_fd()), request("queued-2"));
  ASSERT_EQ(tavrin_v2_runtime_stop(rt()), 0);
  ExpectEndOfFile(host());
}

TEST_F(RuntimeLifecycleHeldProcessor, SecondStopReturnsWithoutJoining) {
  if (!kWaitersVisible) GTEST_SKIP() << "cannot tell when the processor waits";
  HoldProcessor();
  ASSERT_TRUE(WaitUntilProcessorWaits());
  std::atomic<int> first{1}, second{1};
  std::atomic<bool> first_done{false}, second_done{false};
  std::thread first_stopper([&] {
    first = tavrin_v2_runtime_stop(rt());
    first_done = true;
  });
  // The first stop is joining the held processor now.
  ASSERT_TRUE(eventually([&] { return rt()->stopping.load() != 0; }));
  std::thread second_stopper([&] {
    second = tavrin_v2_runtime_stop(rt());
    second_done = true;
  });
  const bool came_back = eventually([&] { return second_done.load(); });
  EXPECT_TRUE(came_back) << "the second stop waited for the first one's joins";
  EXPECT_FALSE(first_done.load());
  Release();
  first_stopper.join();
  second_stopper.join();
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), -3);
  EXPECT_EQ(tavrin_v2_runtime_stop(rt()), -3);
  // The processor held the response past its stopping check: it still arrives.
  const std::optional<std::vector<std::string>> responses = drain_to_eof(host().handles().response_read_fd);
  ASSERT_TRUE(responses.has_value());
  EXPECT_EQ(*responses, std::vector<std::string>{response("held")});
  ExpectEndOfFile(host());
}

TEST_F(RuntimeLifecycleHeldProcessor, DestroyWithoutStopLosesNoAcceptedEnvelope) {
  HoldProcessor();
  FillRing();
  Release();
  host().Destroy();

  const std::optional<std::vector<std::string>> responses = drain_to_eof(host().handles().response_read_fd);
  const std::optional<std::vector<std::string>> delivered = drain_to_eof(host().handles().delivered_request_read_fd);
  const std::optional<std::vector<std::string>> deadletters = drain_to_eof(host().handles().deadletter_read_fd);
  ASSERT_TRUE(responses && delivered && deadletters);
  // Each accepted envelope was handed to the host or came back as a reason-8
  // deadletter, exactly once. The held response goes to the host unless
  // destroy caught the processor before it looked at the stopping flag.
  std::vector<std::string> seen;
  for (const std::string& bytes : *responses) seen.push_back(message_id_of(bytes));
  for (const std::string& bytes : *delivered) seen.push_back(message_id_of(bytes));
  for (const std::string& bytes : *deadletters) {
    transport::Deadletter d;
    ASSERT_TRUE(d.ParseFromString(bytes));
    EXPECT_EQ(d.reason(), transport::DEADLETTER_REASON_RUNTIME_STOPPED) << d.detail();
    seen.push_back(d.original_envelope().message_id());
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"held", "queued-1", "queued-2"}));
}

TEST(RuntimeLifecycleConcurrentStop, ExactlyOneOfTwoRacingStopsSucceeds) {
  for (int round = 0; round < 3; ++round) {
    Host host(16);
    host.Prepare(0);
    ASSERT_EQ(tavrin_v2_runtime_start(host.rt()), 0);
    tavrin_test::Latch ready(2);
    int results[2] = {1, 1};
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 2; ++i) {
      stoppers.emplace_back([&, i] {
        ready.arrive_and_wait();
        results[i] = tavrin_v2_runtime_stop(host.rt());
      });
    }
    for (auto& t : stoppers) t.join();
    std::sort(results, results + 2);
    EXPECT_EQ(results[0], -3);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(events_of_kind(host.rt(), kStopped).size(), 1u);
    ExpectEndOfFile(host);
  }
}

// Failed starts -------------------------------------------------------------

struct FailedStartCase {
  uint32_t flags;
  uint64_t nth;          // the thread creation that fails
  bool processor_ran;    // the unwind had to stop the processor
};

std::vector<FailedStartCase> failed_start_cases() {
  std::vector<FailedStartCase> cases;
  // Delivered-request writer, response and deadletter writers, processor,
  // local, remote, control, ingress.
  for (uint64_t nth = 1; nth <= 8; ++nth) cases.push_back({kDelivered, nth, nth >= 5});
  // Without the delivered-request pipe its writer is never created.
  for (uint64_t nth = 1; nth <= 7; ++nth) cases.push_back({0, nth, nth >= 4});
  return cases;
}

class RuntimeLifecycleFailedStart : public ::testing::TestWithParam<FailedStartCase> {
 public:
  // What a failed start must leave: the created state, no thread, reader,
  // waiter, descriptor or listener of its own, and no started event.
  static void ExpectNothingLeft(Host& host, int threads, int fds, bool stopping) {
    tavrin_v2_runtime_t* rt = host.rt();
    EXPECT_EQ(rt->state, TAVRIN_V2_RUNTIME_CREATED);
    for (uint32_t started : rt->thread_started) EXPECT_EQ(started, 0u);
    EXPECT_EQ(rt->request_reader, nullptr);
    EXPECT_EQ(rt->control_reader, nullptr);
    EXPECT_EQ(rt->request_waiter_open, 0u);
    EXPECT_EQ(rt->control_waiter_open, 0u);
    EXPECT_EQ(rt->running.load(), 0u);
    EXPECT_EQ(rt->stopping.load(), stopping ? 1u : 0u);
    EXPECT_EQ(host.Submit(request("refused")), stopping ? -7 : -3);
    EXPECT_TRUE(events_of_kind(rt, kStarted).empty());
    if (threads >= 0) {
      EXPECT_TRUE(eventually([&] { return thread_count() == threads; })) << thread_count();
    }
    if (fds >= 0) {
      EXPECT_EQ(fd_count(), fds);
    }
  }

  // The second start runs the whole pipeline and stops cleanly.
  static void ExpectSecondStartRunsFully(Host& host) {
    ASSERT_EQ(tavrin_v2_runtime_start(host.rt()), 0);
    EXPECT_EQ(host.rt()->stopping.load(), 0u);
    ExpectDeliveriesFlow(host, "second-start");
    ASSERT_EQ(host.Submit(request("lost", "svc.nowhere")), 0);
    const std::optional<transport::Deadletter> d = read_deadletter(host.handles().deadletter_read_fd);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->reason(), transport::DEADLETTER_REASON_ROUTE_MISS);
    ASSERT_EQ(tavrin_v2_runtime_stop(host.rt()), 0);
    ExpectEndOfFile(host);
  }
};

TEST_P(RuntimeLifecycleFailedStart, UnwindsEverythingAndAllowsAnotherStart) {
  const FailedStartCase& c = GetParam();
  Host host(16);
  host.Prepare(c.flags);
  const int threads = thread_count();
  const int fds = fd_count();
  tavrin_v2_thread_fail_nth(c.nth);
  const tavrin_v2_status_t rc = tavrin_v2_runtime_start(host.rt());
  tavrin_v2_thread_fail_nth(0);
  ASSERT_EQ(rc, -5);
  ExpectNothingLeft(host, threads, fds, c.processor_ran);
  ExpectSecondStartRunsFully(host);
}

INSTANTIATE_TEST_SUITE_P(EveryThread, RuntimeLifecycleFailedStart, ::testing::ValuesIn(failed_start_cases()),
                         [](const ::testing::TestParamInfo<FailedStartCase>& info) {
                           return std::string(info.param.flags & kDelivered ? "DeliveredPipe" : "ResponsePipe") +
                                  "Thread" + std::to_string(info.param.nth);
                         });

TEST(RuntimeLifecycleFailedStartMemory, EveryRefusedAllocationUnwindsStart) {
  Host host(16);
  host.Prepare(kDelivered);
#if defined(_WIN32)
  // Wine starts a thread of its own for a while when the first start of the
  // process is refused early; the thread cases above count exactly.
  const int threads = -1;
#else
  const int threads = thread_count();
#endif
  const int fds = fd_count();
  tavrin_v2_status_t rc = -5;
  uint64_t nth = 1;
  for (; nth < 200; ++nth) {
    SCOPED_TRACE(nth);
    tavrin_v2_alloc_fail_nth(nth);
    rc = tavrin_v2_runtime_start(host.rt());
    tavrin_v2_alloc_fail_nth(0);
    if (rc == 0) break;
    EXPECT_EQ(rc, -5);
    RuntimeLifecycleFailedStart::ExpectNothingLeft(host, threads, fds, false);
  }
  ASSERT_EQ(rc, 0);
  EXPECT_GT(nth, 1u) << "start allocated nothing";
  ExpectDeliveriesFlow(host, "after-memory");
  ASSERT_EQ(tavrin_v2_runtime_stop(host.rt()), 0);
  ExpectEndOfFile(host);
}

// A runtime whose start failed after the processor ran, destroyed at once.
TEST(RuntimeLifecycleFailedStartMemory, DestroyAfterAFailedStart) {
  Host host(16);
  host.Prepare(kDelivered | kMonitor);
  tavrin_v2_thread_fail_nth(8);
  EXPECT_EQ(tavrin_v2_runtime_start(host.rt()), -5);
  tavrin_v2_thread_fail_nth(0);
  host.Destroy();
  ExpectEndOfFile(host);
}

TEST(RuntimeLifecycleFailedStartListener, PortInUseFailsStartUntilItIsFree) {
  // Hold the port on every interface so the listener cannot have it.
  const int holder = tavrin_test::tcp_socket();
  ASSERT_GE(holder, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof(a);
  ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<struct sockaddr*>(&a), &len), 0);

  Host host(16, ntohs(a.sin_port));
  host.Prepare(kDelivered);
  const int threads = thread_count();
  const int fds = fd_count();
  EXPECT_EQ(tavrin_v2_runtime_start(host.rt()), -5);
  tavrin_test::close_socket(holder);
  // The unwind closes what it opened; the holder's descriptor is gone too.
  tavrin_v2_runtime_t* rt = host.rt();
  EXPECT_EQ(rt->state, TAVRIN_V2_RUNTIME_CREATED);
  EXPECT_EQ(rt->stopping.load(), 0u);
  EXPECT_EQ(host.Submit(request("refused")), -3);
  if (threads >= 0) {
    EXPECT_TRUE(eventually([&] { return thread_count() == threads; }));
  }
  if (fds >= 0) {
    EXPECT_EQ(fd_count(), fds - 1);
  }
  EXPECT_TRUE(events_of_kind(rt, kStarted).empty());

  ASSERT_EQ(tavrin_v2_runtime_start(rt), 0);
  ExpectDeliveriesFlow(host, "port-free");
  ASSERT_EQ(tavrin_v2_runtime_stop(rt), 0);
  ExpectEndOfFile(host);
}

// A host that does not read ---------------------------------------------------

struct UnreadCase {
  const char* name;
  uint32_t flags;
  bool stop_first;  // stop, then destroy; else destroy a started runtime
};

const UnreadCase kUnreadCases[] = {
    {"delivered pipe, stop then destroy", kDelivered, true},
    {"delivered pipe, destroy without stop", kDelivered, false},
    {"response pipe only, stop then destroy", 0, true},
    {"response pipe only, destroy without stop", 0, false},
};

// Nothing is read from any pipe until the runtime is full everywhere: every
// thread that hands frames to the host waits for room. Stop and destroy must
// still come back and release everything.
TEST(RuntimeLifecycleUnreadPipes, StopAndDestroyReturnWhenTheHostReadsNothing) {
  for (const UnreadCase& c : kUnreadCases) {
    SCOPED_TRACE(c.name);
    // Capacity 1: rings of two slots, lanes of four frames.
    Host host(1);
    host.Prepare(c.flags);
    ASSERT_EQ(tavrin_v2_runtime_start(host.rt()), 0);
    constexpr size_t kBig = 16 * 1024;  // past the direct-write limit: every frame goes through a lane
    bool ring_full = false;
    bool request_pipe_full = false;
    const Deadline deadline;
    for (int i = 0; !(ring_full && request_pipe_full) && !deadline.passed(); ++i) {
      const std::string id = "unread-" + std::to_string(i);
      std::string bytes;
      switch (i % 3) {
        case 0:
          bytes = request(id, "svc.local", kBig);
          break;
        case 1:
          bytes = request(id, "svc.nowhere", kBig);
          break;
        default:
          bytes = response(id, kBig);
          break;
      }
      const tavrin_v2_status_t rc = host.Submit(bytes);
      if (rc == -6) {
        ring_full = true;
      } else {
        ASSERT_EQ(rc, 0);
      }
      if (!request_pipe_full) {
        // One attempt per frame; a frame the pipe takes only in part stays
        // torn in the reader.
        const std::string frame = frame_bytes(request(id + "-piped", "svc.nowhere", kBig));
        request_pipe_full = !tavrin_test::write_whole_now(host.handles().request_write_fd,
                                                          host.rt()->transport.request_read_fd, frame.data(),
                                                          frame.size());
      }
    }
    EXPECT_TRUE(ring_full);
    EXPECT_TRUE(request_pipe_full);

    if (c.stop_first) {
      EXPECT_EQ(tavrin_v2_runtime_stop(host.rt()), 0);
      ExpectEndOfFile(host);
    }
    host.Destroy();
    ExpectEndOfFile(host);
  }
}

// The host reads deadletters but never its deliveries: the local worker
// waits on the delivered-request lane, the local ring fills, and the
// processor turns the overflow into deadletters naming the endpoint.
TEST(RuntimeLifecycleUnreadPipes, UnreadDeliveriesOverflowIntoLocalQueueDeadletters) {
  Host host(1);
  host.Prepare(kDelivered);
  ASSERT_EQ(tavrin_v2_runtime_start(host.rt()), 0);
  std::optional<transport::Deadletter> rejected;
  const Deadline deadline;
  for (int i = 0; !rejected && !deadline.passed(); ++i) {
    const tavrin_v2_status_t rc = host.Submit(request("local-" + std::to_string(i), "svc.local", 16 * 1024));
    if (rc != -6) {
      ASSERT_EQ(rc, 0);
    } else {
      // Refused: a moment for the processor to make room, or for the
      // deadletter that ends the loop to arrive.
      (void)wait_readable(host.handles().deadletter_read_fd, 1);
    }
    while (!rejected && is_readable_now(host.handles().deadletter_read_fd)) {
      rejected = read_deadletter(host.handles().deadletter_read_fd);
      ASSERT_TRUE(rejected.has_value());
      if (rejected->reason() != transport::DEADLETTER_REASON_QUEUE_REJECTED) {
        ADD_FAILURE() << "unexpected deadletter: " << rejected->detail();
        rejected.reset();
      }
    }
  }
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(rejected->detail(), "local delivery queue rejected envelope");
  EXPECT_EQ(rejected->active_generation(), 1u);
  EXPECT_EQ(rejected->resolved_host(), "127.0.0.1");
  EXPECT_EQ(rejected->resolved_port(), host.port());
  EXPECT_EQ(rejected->endpoint_attempt_count(), 0u);
  EXPECT_EQ(rejected->original_envelope().target(), "svc.local");
  const std::vector<tavrin_v2_monitor_event_t> noted = events_of_kind(host.rt(), kQueueRejected);
  ASSERT_FALSE(noted.empty());
  EXPECT_EQ(noted[0].value, 2u);
  EXPECT_EQ(noted[0].a, 1u);

  EXPECT_EQ(tavrin_v2_runtime_stop(host.rt()), 0);
  ExpectEndOfFile(host);
}

// A host that reads its pipes one at a time, slowly, is still reading: stop
// waits for every lane meanwhile, so each accepted envelope reaches the
// host once. Here the deadletter lane waits well past the stall time while
// the host works through the deliveries.
TEST(RuntimeLifecycleUnreadPipes, AHostReadingOnePipeAtATimeLosesNothingAtStop) {
  TAVRIN_SKIP_ON_WINDOWS("the write end of a pipe cannot tell what is still unread");
  Host host(1);
  host.Prepare(kDelivered);
  ASSERT_EQ(tavrin_v2_runtime_start(host.rt()), 0);
  constexpr size_t kBig = 16 * 1024;  // a few to a pipe
  const auto lane_full = [&](unsigned which) {
    tavrin_v2_outbound_lane_t& lane = host.rt()->lanes[which];
    tavrin::v2::port::MutexLock lock(&lane.mu);
    return lane.depth >= lane.capacity;
  };
  std::vector<std::string> accepted;
  const auto submit = [&](const char* target) {
    const std::string id = "one-at-a-time-" + std::to_string(accepted.size());
    const tavrin_v2_status_t rc = host.Submit(request(id, target, kBig));
    if (rc == 0) accepted.push_back(id);
    return rc;
  };
  const auto delivery_backlog_full = [&] {
    uint64_t unread = 0;
    return lane_full(kLaneDeliveredRequest) &&
           tavrin::v2::port::PipeUnreadBytes(host.delivery_fd(), &unread) && unread >= 3 * kBig;
  };
  const Deadline deadline;
  // Deliveries, each through the processor before the next so that none
  // overflows the local queue, until their pipe and lane are full.
  while (!delivery_backlog_full()) {
    ASSERT_FALSE(deadline.passed()) << "the deliveries never filled their pipe and lane";
    // Accepted or refused, the next one waits until the processor has
    // passed everything on.
    (void)submit("svc.local");
    (void)eventually([&] {
      return delivery_backlog_full() ||
             (host.Counter(kCounterIngressDepth) == 0 && host.Counter(kCounterLocalQueueDepth) == 0);
    });
  }
  // Then unroutable requests until the deadletter lane is full too and the
  // runtime refuses.
  for (bool refused = false; !(refused && lane_full(kLaneDeadletter));) {
    ASSERT_FALSE(deadline.passed()) << "the deadletters never filled their lane";
    const tavrin_v2_status_t rc = submit("svc.nowhere");
    ASSERT_TRUE(rc == 0 || rc == -6) << rc;
    refused = rc != 0;
    // A refusal: the ingress ring is full until the processor takes from it.
    if (refused) {
      (void)eventually([&] { return lane_full(kLaneDeadletter) || host.Counter(kCounterIngressDepth) == 0; });
    }
  }

  std::thread stopper([&] { EXPECT_EQ(tavrin_v2_runtime_stop(host.rt()), 0); });
  std::map<std::string, int> came_back;
  // Deliveries first, a frame every 250 ms, until none comes for a while.
  size_t delivered_first = 0;
  while (wait_readable(host.delivery_fd(), 500)) {
    const std::optional<std::string> bytes = read_frame(host.delivery_fd());
    if (!bytes) break;
    transport::Envelope e;
    if (!e.ParseFromString(*bytes)) {
      ADD_FAILURE() << "a delivery that does not parse";  // the stop thread is still to be joined
      break;
    }
    ++came_back[e.message_id()];
    ++delivered_first;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_GE(delivered_first, 5u) << "too few deliveries to keep the deadletters waiting past the stall time";
  // Then both pipes to their end.
  auto deadletters = std::async(std::launch::async, drain_to_eof, host.handles().deadletter_read_fd);
  auto deliveries = std::async(std::launch::async, drain_to_eof, host.delivery_fd());
  const std::optional<std::vector<std::string>> dead = deadletters.get();
  const std::optional<std::vector<std::string>> rest = deliveries.get();
  stopper.join();
  ASSERT_TRUE(dead.has_value());
  ASSERT_TRUE(rest.has_value());
  for (const std::string& bytes : *dead) {
    transport::Deadletter d;
    ASSERT_TRUE(d.ParseFromString(bytes));
    ++came_back[d.original_envelope().message_id()];
  }
  for (const std::string& bytes : *rest) {
    transport::Envelope e;
    ASSERT_TRUE(e.ParseFromString(bytes));
    ++came_back[e.message_id()];
  }
  size_t lost = 0;
  for (const std::string& id : accepted) {
    const auto it = came_back.find(id);
    if (it == came_back.end()) {
      if (++lost <= 5) ADD_FAILURE() << id << " never came back";
    } else {
      EXPECT_EQ(it->second, 1) << id;
    }
  }
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(came_back.size(), accepted.size());
  EXPECT_EQ(host.Counter(kCounterDeadlettersEmitted), dead->size());
}

// The host closes a pipe it writes ------------------------------------------------

// Closing the request or the control pipe ends the thread that reads it (a
// torn frame before end of file is dropped without a deadletter); direct
// submission and direct control application go on until stop.
TEST(RuntimeLifecycleHostPipes, ClosingAWritePipeEndsOnlyItsReader) {
  for (const bool request_pipe : {true, false}) {
    SCOPED_TRACE(request_pipe ? "request pipe" : "control pipe");
    Host host(16);
    host.Prepare(kDelivered);
    ASSERT_EQ(tavrin_v2_runtime_start(host.rt()), 0);
    int* fd = request_pipe ? &host.handles().request_write_fd : &host.handles().control_write_fd;
    const int threads = thread_count();
    ASSERT_EQ(tavrin_test::write_some(*fd, "abc", 3), 3);
    Host::CloseHostFd(fd);
    if (threads >= 0) {
      EXPECT_TRUE(eventually([&] { return thread_count() == threads - 1; })) << thread_count();
    }

    const std::string after = request("after-close");
    ASSERT_EQ(host.Submit(after), 0);
    EXPECT_EQ(read_frame(host.delivery_fd()), after);
    EXPECT_EQ(host.ApplyJson(2), 0);
    if (!request_pipe) {
      // The request pipe is still read.
      const std::string piped = request("piped");
      ASSERT_TRUE(host.WriteRequestFrame(piped));
      EXPECT_EQ(read_frame(host.delivery_fd()), piped);
    }
    ASSERT_EQ(tavrin_v2_runtime_stop(host.rt()), 0);
    const std::optional<std::vector<std::string>> deadletters = drain_to_eof(host.handles().deadletter_read_fd);
    ASSERT_TRUE(deadletters.has_value());
    EXPECT_TRUE(deadletters->empty());
    EXPECT_EQ(host.Counter(kCounterDeadlettersEmitted), 0u);
    EXPECT_EQ(host.Counter(kCounterControlRejections), 0u);
    ExpectEndOfFile(host);
  }
}

// Auth-gated control application ----------------------------------------------

TEST(RuntimeLifecycleControlAuth, GatedAppliersFollowTheContextContract) {
  Host host(16);
  tavrin_v2_runtime_t* rt = host.rt();
  ASSERT_NE(rt, nullptr);
  const tavrin_v2_auth_user_t users[] = {{sizeof(tavrin_v2_auth_user_t), "vera", "viewer-secret", 1},
                                         {sizeof(tavrin_v2_auth_user_t), "otto", "operator-secret", 2},
                                         {sizeof(tavrin_v2_auth_user_t), "ada", "admin-secret", 3}};
  const tavrin_v2_auth_config_t config = {sizeof(config), users, 3};
  ASSERT_EQ(tavrin_v2_runtime_apply_auth_config(rt, &config), 0);
  tavrin_v2_auth_context_t viewer = {}, op = {}, admin = {};
  tavrin_v2_auth_result_t login = {sizeof(login), 0, 0};
  ASSERT_EQ(tavrin_v2_runtime_login(rt, "vera", "viewer-secret", &viewer, &login), 0);
  ASSERT_EQ(tavrin_v2_runtime_login(rt, "otto", "operator-secret", &op, &login), 0);
  ASSERT_EQ(tavrin_v2_runtime_login(rt, "ada", "admin-secret", &admin, &login), 0);
  ASSERT_EQ(op.authenticated, 1u);
  const tavrin_v2_auth_context_t unauthenticated = {sizeof(tavrin_v2_auth_context_t), 0, 0};
  const tavrin_v2_auth_context_t invalid = {sizeof(tavrin_v2_auth_context_t), 2, 0};
  ASSERT_EQ(host.ApplyJson(1), 0);

  char local_host[] = "127.0.0.1";
  char target[] = "svc.local";
  tavrin_v2_control_endpoint_t endpoint = {local_host, host.port(), 1, TAVRIN_V2_ENDPOINT_FLAG_LOCAL};
  tavrin_v2_control_route_t route = {target, TAVRIN_V2_ROUTE_STRATEGY_SINGLE_OWNER, nullptr, 0, &endpoint, 1};
  using Apply = std::function<tavrin_v2_status_t(const tavrin_v2_auth_context_t*, uint64_t,
                                                 tavrin_v2_auth_result_t*)>;
  struct Entry {
    const char* name;
    Apply apply;
  };
  const Entry entries[] = {
      {"envelope",
       [&](const tavrin_v2_auth_context_t* ctx, uint64_t generation, tavrin_v2_auth_result_t* result) {
         const std::string bytes = json_control(generation, host.port(), 1);
         return tavrin_v2_runtime_apply_control_envelope_with_auth_context(rt, ctx, bytes.data(), bytes.size(),
                                                                           result);
       }},
      {"snapshot",
       [&](const tavrin_v2_auth_context_t* ctx, uint64_t generation, tavrin_v2_auth_result_t* result) {
         tavrin_v2_control_snapshot_t snapshot = {generation, &route, 1};
         return tavrin_v2_runtime_apply_control_snapshot_with_auth_context(rt, ctx, &snapshot, result);
       }},
  };
  auto generation = [&] { return host.Counter(kCounterActiveGeneration); };

  struct Row {
    const char* name;
    const tavrin_v2_auth_context_t* context;
    bool stale;
    tavrin_v2_status_t status;
    uint32_t code;
    uint32_t role;
    bool applied;
    std::vector<uint32_t> events;
  };
  const Row rows[] = {
      {"invalid context", &invalid, false, -1, 0, 0, false, {}},
      {"not authenticated", &unauthenticated, false, 0, 1, 0, false, {}},
      {"viewer", &viewer, false, 0, 2, 1, false, {kAuthorizationDenied}},
      {"operator", &op, false, 0, 0, 2, true, {kAuthorizationAccepted, kControlApplied}},
      {"admin", &admin, false, 0, 0, 3, true, {kAuthorizationAccepted, kControlApplied}},
      {"operator, stale generation", &op, true, -4, 0, 2, false, {kAuthorizationAccepted, kControlRejected}},
  };
  for (const Entry& entry : entries) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(entry.name) + ": " + row.name);
      const uint64_t before = generation();
      const uint64_t rejections = host.Counter(kCounterControlRejections);
      const uint64_t stale = host.Counter(kCounterControlRejectedStale);
      const uint64_t sequence = latest_sequence(rt);
      tavrin_v2_auth_result_t result = {sizeof(result), 0xEEEE, 0xEEEE};
      EXPECT_EQ(entry.apply(row.context, row.stale ? before : before + 1, &result), row.status);
      if (row.status == -1) {
        EXPECT_EQ(result.code, 0xEEEEu);
        EXPECT_EQ(result.role, 0xEEEEu);
      } else {
        EXPECT_EQ(result.struct_size, sizeof(result));
        EXPECT_EQ(result.code, row.code);
        EXPECT_EQ(result.role, row.role);
      }
      EXPECT_EQ(generation(), row.applied ? before + 1 : before);
      EXPECT_EQ(host.Counter(kCounterControlRejections), rejections + (row.stale ? 1 : 0));
      EXPECT_EQ(host.Counter(kCounterControlRejectedStale), stale + (row.stale ? 1 : 0));
      const std::vector<tavrin_v2_monitor_event_t> made = events(rt, sequence);
      ASSERT_EQ(kinds(made), row.events);
      if (!made.empty() && made[0].kind != kControlApplied) {
        // The decision names the role and control access.
        EXPECT_EQ(made[0].a, row.role);
        EXPECT_EQ(made[0].b, static_cast<uint64_t>(TAVRIN_V2_AUTH_ACCESS_CONTROL));
      }
      if (row.stale) {
        EXPECT_EQ(made[1].a, static_cast<uint64_t>(-4));
      }
    }
  }

  // The result is size-versioned: a declared size of 12 gets the code but
  // not the role, 0 counts as the whole record; 16 is written back.
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.name);
    tavrin_v2_auth_result_t short_result = {12, 0xEEEE, 0xEEEE};
    EXPECT_EQ(entry.apply(&viewer, generation() + 1, &short_result), 0);
    EXPECT_EQ(short_result.struct_size, sizeof(tavrin_v2_auth_result_t));
    EXPECT_EQ(short_result.code, static_cast<uint32_t>(TAVRIN_V2_AUTH_RESULT_FORBIDDEN));
    EXPECT_EQ(short_result.role, 0xEEEEu);
    tavrin_v2_auth_result_t unsized = {0, 0xEEEE, 0xEEEE};
    EXPECT_EQ(entry.apply(&viewer, generation() + 1, &unsized), 0);
    EXPECT_EQ(unsized.struct_size, sizeof(tavrin_v2_auth_result_t));
    EXPECT_EQ(unsized.code, static_cast<uint32_t>(TAVRIN_V2_AUTH_RESULT_FORBIDDEN));
    EXPECT_EQ(unsized.role, 1u);
  }

  // Null arguments: -1, nothing recorded or counted.
  const std::string bytes = json_control(100, host.port(), 1);
  tavrin_v2_control_snapshot_t snapshot = {100, &route, 1};
  tavrin_v2_auth_result_t result = {sizeof(result), 0, 0};
  const uint64_t sequence = latest_sequence(rt);
  const uint64_t rejections = host.Counter(kCounterControlRejections);
  const tavrin_v2_status_t refusals[] = {
      tavrin_v2_runtime_apply_control_envelope_with_auth_context(nullptr, &op, bytes.data(), bytes.size(), &result),
      tavrin_v2_runtime_apply_control_envelope_with_auth_context(rt, nullptr, bytes.data(), bytes.size(), &result),
      tavrin_v2_runtime_apply_control_envelope_with_auth_context(rt, &op, nullptr, bytes.size(), &result),
      tavrin_v2_runtime_apply_control_envelope_with_auth_context(rt, &op, bytes.data(), 0, &result),
      tavrin_v2_runtime_apply_control_envelope_with_auth_context(rt, &op, bytes.data(), bytes.size(), nullptr),
      tavrin_v2_runtime_apply_control_snapshot_with_auth_context(nullptr, &op, &snapshot, &result),
      tavrin_v2_runtime_apply_control_snapshot_with_auth_context(rt, nullptr, &snapshot, &result),
      tavrin_v2_runtime_apply_control_snapshot_with_auth_context(rt, &op, nullptr, &result),
      tavrin_v2_runtime_apply_control_snapshot_with_auth_context(rt, &op, &snapshot, nullptr),
  };
  for (tavrin_v2_status_t rc : refusals) EXPECT_EQ(rc, -1);
  EXPECT_EQ(latest_sequence(rt), sequence);
  EXPECT_EQ(host.Counter(kCounterControlRejections), rejections);

  // Once stopped, even an operator's context decides bad_state and nothing
  // is applied; the plain applier refuses with -3.
  ASSERT_EQ(host.Export(0), 0);
  ASSERT_EQ(tavrin_v2_runtime_start(rt), 0);
  ASSERT_EQ(tavrin_v2_runtime_stop(rt), 0);
  const uint64_t stopped_at = generation();
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.name);
    const uint64_t counted = host.Counter(kCounterControlRejections);
    tavrin_v2_auth_result_t after_stop = {sizeof(after_stop), 0xEEEE, 0xEEEE};
    EXPECT_EQ(entry.apply(&op, stopped_at + 1, &after_stop), 0);
    EXPECT_EQ(after_stop.code, static_cast<uint32_t>(TAVRIN_V2_AUTH_RESULT_BAD_STATE));
    EXPECT_EQ(after_stop.role, 0u);
    EXPECT_EQ(generation(), stopped_at);
    EXPECT_EQ(host.Counter(kCounterControlRejections), counted);
  }
  snapshot.generation = stopped_at + 1;
  EXPECT_EQ(tavrin_v2_runtime_apply_control_snapshot(rt, &snapshot), -3);
  EXPECT_EQ(host.Counter(kCounterControlRejectedBadState), 1u);
  ExpectEndOfFile(host);
}

}  // namespace
