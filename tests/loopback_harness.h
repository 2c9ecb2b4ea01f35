// Two runtimes in one process, meeting only over loopback TCP and driven
// through the C interface and their real pipes: the nodes, the host side
// that reads every pipe, scripted endpoints and the load helpers shared by
// the loopback tests.
#ifndef TAVRIN_TESTS_LOOPBACK_HARNESS_H
#define TAVRIN_TESTS_LOOPBACK_HARNESS_H

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime_harness.h"
#include "tavrin/v2/control.pb.h"
#include "tavrin/v2/transport.pb.h"
#include "tavrin_runtime_v2.h"
#include "v2/src/wire/deadletter.h"

namespace tavrin_loopback {

namespace transport = tavrin::v2::transport;
namespace control = tavrin::v2::control;
using tavrin_test::free_port;
using tavrin_test::kDeadlineMs;

inline constexpr int32_t kSingleOwner = TAVRIN_V2_ROUTE_STRATEGY_SINGLE_OWNER;
inline constexpr int32_t kRoundRobin = TAVRIN_V2_ROUTE_STRATEGY_WEIGHTED_ROUND_ROBIN;
inline constexpr uint32_t kEventRemoteResponseForwarded = 7;
inline constexpr uint32_t kEventRemoteTransportFailed = 11;

// Test names for the two connection modes.
inline std::string connection_mode_name(const ::testing::TestParamInfo<uint32_t>& info) {
  return info.param == 0 ? std::string("OneExchangeConnections") : std::string("Pooled");
}

using tavrin_test::listen_loopback;

inline std::string request(const std::string& id, const std::string& target, int32_t timeout_ms = 5000,
                    const std::string& source = "host-a", const std::string* payload = nullptr) {
  transport::Envelope e;
  e.set_message_id(id);
  e.set_correlation_id(id);
  e.set_source(source);
  e.set_reply_to(source);
  e.set_target(target);
  e.set_kind(transport::MESSAGE_KIND_REQUEST);
  e.set_timeout_ms(timeout_ms);
  e.set_payload(payload != nullptr ? *payload : "payload of " + id);
  return e.SerializeAsString();
}

// Host `name`'s answer to a request delivered to it.
inline std::string response_to(const transport::Envelope& request, const std::string& name) {
  transport::Envelope e;
  e.set_message_id("re-" + request.message_id());
  e.set_correlation_id(request.message_id());
  e.set_source("host-" + name);
  e.set_target(!request.reply_to().empty() ? request.reply_to() : request.source());
  e.set_kind(transport::MESSAGE_KIND_RESPONSE);
  e.set_payload("answered by " + name + ": " + request.payload());
  return e.SerializeAsString();
}

struct EndpointSpec {
  uint16_t port;
  uint32_t flags = 0;
};
struct RouteSpec {
  std::string target;
  int32_t strategy;
  std::vector<EndpointSpec> endpoints;  // all on 127.0.0.1
};

inline tavrin_v2_status_t apply_routes(tavrin_v2_runtime_t* rt, uint64_t generation, const std::vector<RouteSpec>& routes) {
  static char host[] = "127.0.0.1";
  std::vector<std::vector<tavrin_v2_control_endpoint_t>> endpoints;
  std::vector<tavrin_v2_control_route_t> table;
  for (const RouteSpec& r : routes) {
    endpoints.emplace_back();
    for (const EndpointSpec& e : r.endpoints) endpoints.back().push_back({host, e.port, 1, e.flags});
  }
  for (size_t i = 0; i < routes.size(); ++i) {
    table.push_back({const_cast<char*>(routes[i].target.c_str()), routes[i].strategy, nullptr, 0,
                     endpoints[i].data(), endpoints[i].size()});
  }
  const tavrin_v2_control_snapshot_t snapshot = {generation, table.data(), table.size()};
  return tavrin_v2_runtime_apply_control_snapshot(rt, &snapshot);
}

// The same snapshot as a control envelope for the control pipe.
inline std::string control_envelope(uint64_t generation, const std::vector<RouteSpec>& routes) {
  control::RouteSnapshotPayload payload;
  payload.set_generation(generation);
  for (const RouteSpec& r : routes) {
    control::Route* route = payload.add_routes();
    route->set_target(r.target);
    route->set_strategy(static_cast<control::RouteResolutionStrategy>(r.strategy));
    for (const EndpointSpec& e : r.endpoints) {
      control::Endpoint* endpoint = route->add_endpoints();
      endpoint->set_host("127.0.0.1");
      endpoint->set_port(e.port);
      endpoint->set_weight(1);
      endpoint->set_flags(e.flags);
    }
  }
  control::ControlEnvelope envelope;
  envelope.set_seq(generation);
  envelope.set_generation(generation);
  envelope.set_kind(control::CONTROL_KIND_APPLY_SNAPSHOT);
  envelope.set_payload_format(control::CONFIG_FORMAT_PROTOBUF);
  envelope.set_payload_type(control::CONTROL_PAYLOAD_TYPE_ROUTE_SNAPSHOT);
  envelope.set_payload(payload.SerializeAsString());
  return envelope.SerializeAsString();
}

// The host side of one runtime: a thread that reads the response, deadletter
// and delivered-request pipes until each reaches end of file, decodes every
// frame and keeps it. Each accepted envelope is counted once under its
// message id (a response under its correlation id).
class HostSide {
 public:
  using OnDelivery = std::function<void(const transport::Envelope&)>;

  // `pace` is how long the host takes over each frame it reads (a slow host).
  HostSide(const tavrin_v2_host_handles_t& handles, OnDelivery on_delivery,
           std::chrono::microseconds pace = std::chrono::microseconds(0))
      : on_delivery_(std::move(on_delivery)), pace_(pace) {
    lanes_[0] = {handles.response_read_fd, nullptr};
    lanes_[1] = {handles.deadletter_read_fd, nullptr};
    lanes_[2] = {handles.delivered_request_read_fd, nullptr};
    thread_ = std::thread([this] { Run(); });
  }
  ~HostSide() {
    if (thread_.joinable()) thread_.join();
  }
  HostSide(const HostSide&) = delete;
  HostSide& operator=(const HostSide&) = delete;

  // Returns once every pipe reached end of file.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  // The first response for `correlation_id` (the second with nth 1, ...).
  std::optional<transport::Envelope> Response(const std::string& correlation_id, int timeout_ms = kDeadlineMs,
                                              size_t nth = 0) {
    std::unique_lock<std::mutex> lock(mu_);
    const transport::Envelope* found = nullptr;
    Await(lock, timeout_ms, [&] {
      size_t seen = 0;
      for (const auto& e : responses_) {
        if (e.correlation_id() == correlation_id && seen++ == nth) found = &e;
      }
      return found != nullptr;
    });
    if (found == nullptr) return std::nullopt;
    return *found;
  }

  // The decoded deadletter and its raw bytes; nth as for responses.
  std::optional<std::pair<transport::Deadletter, std::string>> Deadletter(const std::string& message_id,
                                                                          int timeout_ms = kDeadlineMs,
                                                                          size_t nth = 0) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<std::pair<transport::Deadletter, std::string>> out;
    Await(lock, timeout_ms, [&] {
      size_t seen = 0;
      for (const auto& [d, raw] : deadletters_) {
        if (d.original_envelope().message_id() == message_id && seen++ == nth) out.emplace(d, raw);
      }
      return out.has_value();
    });
    return out;
  }

  std::optional<transport::Envelope> Delivery(const std::string& message_id, int timeout_ms = kDeadlineMs) {
    std::unique_lock<std::mutex> lock(mu_);
    const transport::Envelope* found = nullptr;
    Await(lock, timeout_ms, [&] {
      for (const auto& e : deliveries_) {
        if (e.message_id() == message_id) found = &e;
      }
      return found != nullptr;
    });
    if (found == nullptr) return std::nullopt;
    return *found;
  }

  // Waits until `n` frames of any kind have arrived.
  bool AwaitTotal(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return Await(lock, timeout_ms, [&] { return total_ >= n; });
  }

  struct Tally {
    size_t responses = 0, deadletters = 0, deliveries = 0, undecodable = 0;
    std::map<int, size_t> deadletter_reasons;
    std::string first_deadletter;  // reason and detail, for failure messages
    std::unordered_map<std::string, int> by_id;
  };
  Tally Counts() {
    std::lock_guard<std::mutex> lock(mu_);
    Tally t;
    t.responses = responses_.size();
    t.deadletters = deadletters_.size();
    t.deliveries = deliveries_.size();
    t.undecodable = undecodable_;
    for (const auto& [d, raw] : deadletters_) ++t.deadletter_reasons[d.reason()];
    if (!deadletters_.empty()) {
      const auto& d = deadletters_.front().first;
      t.first_deadletter = "reason " + std::to_string(d.reason()) + ": " + d.detail();
    }
    t.by_id = by_id_;
    return t;
  }

 private:
  struct Lane {
    int fd;
    tavrin_v2_frame_reader_t* reader;
  };

  template <typename Pred>
  bool Await(std::unique_lock<std::mutex>& lock, int timeout_ms, Pred pred) {
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
  }

  void Run() {
    size_t open = 0;
    for (Lane& lane : lanes_) {
      if (lane.fd < 0) continue;
      lane.reader = tavrin_v2_frame_reader_create(lane.fd, 0);
      if (lane.reader != nullptr) ++open;
    }
    while (open > 0) {
      std::vector<int> fds;
      for (size_t i = 0; i < 3; ++i) {
        Lane& lane = lanes_[i];
        if (lane.reader == nullptr) continue;
        for (;;) {
          void* frame = nullptr;
          size_t length = 0;
          const tavrin_v2_status_t rc = tavrin_v2_frame_read_try(lane.reader, &frame, &length);
          if (rc == TAVRIN_V2_STATUS_OK) {
            const std::string bytes(static_cast<const char*>(frame), frame != nullptr ? length : 0);
            tavrin_v2_frame_release(frame);
            Take(i, bytes);
            if (pace_.count() > 0) std::this_thread::sleep_for(pace_);
            continue;
          }
          if (rc == TAVRIN_V2_STATUS_CLOSED) {
            tavrin_v2_frame_reader_destroy(lane.reader);
            lane.reader = nullptr;
            --open;
          } else if (rc != TAVRIN_V2_STATUS_WOULD_BLOCK) {
            Note([&] { ++undecodable_; });
            continue;
          }
          break;
        }
        if (lane.reader != nullptr) fds.push_back(lane.fd);
      }
      if (!fds.empty()) tavrin_test::wait_any_readable(fds, -1);
    }
  }

  template <typename Fn>
  void Note(Fn fn) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      fn();
      ++total_;
    }
    cv_.notify_all();
  }

  void Take(size_t lane, const std::string& bytes) {
    if (lane == 1) {
      transport::Deadletter d;
      if (!d.ParseFromString(bytes)) return Note([&] { ++undecodable_; });
      return Note([&] {
        ++by_id_[d.original_envelope().message_id()];
        deadletters_.emplace_back(d, bytes);
      });
    }
    transport::Envelope e;
    if (!e.ParseFromString(bytes)) return Note([&] { ++undecodable_; });
    if (lane == 0) {
      // Without the separate pipe a local delivery would arrive here too;
      // every runtime here asks for that pipe.
      return Note([&] {
        ++by_id_[e.kind() == transport::MESSAGE_KIND_RESPONSE ? e.correlation_id() : e.message_id()];
        responses_.push_back(e);
      });
    }
    Note([&] {
      ++by_id_[e.message_id()];
      deliveries_.push_back(e);
    });
    if (on_delivery_) on_delivery_(e);
  }

  OnDelivery on_delivery_;
  const std::chrono::microseconds pace_;
  Lane lanes_[3] = {};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<transport::Envelope> responses_;
  std::vector<std::pair<transport::Deadletter, std::string>> deadletters_;
  std::vector<transport::Envelope> deliveries_;
  std::unordered_map<std::string, int> by_id_;
  size_t undecodable_ = 0;
  size_t total_ = 0;
};

// What a host does with each request delivered to it.
struct AnswerPlan {
  bool answer = true;        // false: keep it unanswered
  bool via_pipe = false;     // the request pipe, else direct submission
  int delay_ms = 0;          // think time before answering
  bool until_released = false;  // answer only once the test says so
  std::string from;          // answer only requests from this source; empty: all
  std::string name = "b";    // the answering host, in the response's source and payload
  int read_pace_us = 0;      // time the host spends on each frame it reads
};

// One runtime with its pipes and the host thread reading them.
class Node {
 public:
  explicit Node(uint32_t connection_mode = 0, int32_t queue_capacity = 256) {
    const tavrin_v2_runtime_create_options_t options = {nullptr, nullptr, 0, queue_capacity};
    rt_ = tavrin_v2_runtime_create(&options);
    if (rt_ == nullptr) return;
    tavrin_v2_tcp_connection_options_t connection = {};
    connection.struct_size = sizeof(connection);
    connection.flags = TAVRIN_V2_TCP_CONNECTION_OPTION_MODE;
    connection.mode = connection_mode;
    connection_status_ = tavrin_v2_runtime_apply_tcp_connection_options(rt_, &connection);
    handles_.struct_size = sizeof(handles_);
    handles_.flags = TAVRIN_V2_HOST_HANDLES_FLAG_DELIVERED_REQUEST_PIPE;
    handles_status_ = tavrin_v2_runtime_get_host_handles(rt_, &handles_);
  }

  ~Node() {
    {
      // No answer may reach the runtime once destroy begins.
      std::lock_guard<std::mutex> lock(answer_mu_);
      quit_ = true;
    }
    answer_cv_.notify_all();
    if (rt_ != nullptr) {
      if (started_ && !stopped_) tavrin_v2_runtime_stop(rt_);
      tavrin_v2_runtime_destroy(rt_);  // ends the pipes the host reads
    }
    host_.reset();
    for (int fd : {handles_.request_write_fd, handles_.response_read_fd, handles_.deadletter_read_fd,
                   handles_.control_write_fd, handles_.delivered_request_read_fd}) {
      if (handles_status_ == 0 && fd >= 0) tavrin_test::close_fd(fd);
    }
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  bool Ready() const {
    return rt_ != nullptr && connection_status_ == 0 && handles_status_ == 0 &&
           (handles_.flags & TAVRIN_V2_HOST_HANDLES_FLAG_DELIVERED_REQUEST_PIPE) != 0;
  }

  // Starts reading the pipes; requests delivered here are answered as
  // `plan` says.
  void Serve(AnswerPlan plan) {
    plan_ = std::move(plan);
    const std::chrono::microseconds pace(plan_.read_pace_us);
    host_ = std::make_unique<HostSide>(handles_, [this](const transport::Envelope& e) { Answer(e); }, pace);
  }
  void Answering(AnswerPlan plan) {
    std::lock_guard<std::mutex> lock(answer_mu_);
    plan_ = std::move(plan);
  }

  tavrin_v2_status_t Apply(const std::vector<RouteSpec>& routes) { return apply_routes(rt_, ++generation_, routes); }
  // A generation for a snapshot sent some other way; later ones go above it.
  uint64_t TakeGeneration() { return ++generation_; }

  tavrin_v2_status_t Start() {
    const tavrin_v2_status_t rc = tavrin_v2_runtime_start(rt_);
    if (rc == 0) started_ = true;
    return rc;
  }

  // Owns `target` on a fresh loopback port, which becomes the listener;
  // another port is tried when the chosen one was taken meanwhile.
  uint16_t StartOwning(const std::string& target) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const uint16_t port = free_port();
      if (port == 0 || Apply({{target, kSingleOwner, {{port, TAVRIN_V2_ENDPOINT_FLAG_LOCAL}}}}) != 0) continue;
      if (Start() == 0) return port;
    }
    return 0;
  }

  tavrin_v2_status_t Stop() {
    const tavrin_v2_status_t rc = tavrin_v2_runtime_stop(rt_);
    if (rc == 0) stopped_ = true;
    return rc;
  }

  // Lets answers held by `until_released` go.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(answer_mu_);
      released_ = true;
    }
    answer_cv_.notify_all();
  }

  // Requests delivered to this host so far (answered or not).
  size_t Received() {
    std::lock_guard<std::mutex> lock(answer_mu_);
    return received_;
  }
  bool AwaitReceived(size_t n) {
    std::unique_lock<std::mutex> lock(answer_mu_);
    return answer_cv_.wait_for(lock, std::chrono::milliseconds(kDeadlineMs), [&] { return received_ >= n; });
  }

  uint64_t Counter(tavrin_v2_runtime_counter_t which) { return tavrin::v2::counter(rt_, which).load(); }

  // What sits in each ring and who holds each stage, for failure messages:
  // a ring with items whose stage is free shows a stage nobody woke.
  std::string Pipeline() {
    const auto ring = [](const tavrin_v2_job_ring_t& r) {
      return std::to_string(r.tail.load() - r.head.load());
    };
    const auto token = [](const tavrin_v2_stage_t& stage) { return std::to_string(stage.token.load()); };
    return "ingress " + ring(rt_->ingress_ring) + " (stage " + token(rt_->processor_stage) + "), local " +
           ring(rt_->local_ring) + " (stage " + token(rt_->local_stage) + "), remote " + ring(rt_->remote_ring) +
           " (stage " + token(rt_->remote_stage) + (rt_->remote_handed.load() != nullptr ? ", one handed" : "") +
           "), remote reply timeouts " + std::to_string(Counter(kCounterRemoteReplyTimeouts));
  }

  tavrin_v2_runtime_stats_t Stats() {
    tavrin_v2_runtime_stats_t stats = {};
    stats.struct_size = sizeof(stats);
    EXPECT_EQ(tavrin_v2_runtime_get_stats(rt_, &stats), 0);
    return stats;
  }

  // The record with the lanes' drop counters after it.
  tavrin_v2_runtime_stats_ex_t StatsEx() {
    tavrin_v2_runtime_stats_ex_t stats = {};
    stats.base.struct_size = sizeof(stats);
    EXPECT_EQ(tavrin_v2_runtime_get_stats(rt_, &stats.base), 0);
    return stats;
  }

  std::vector<tavrin_v2_monitor_event_t> Events(uint32_t kind) {
    tavrin_v2_event_log_snapshot_t snapshot = {};
    EXPECT_EQ(tavrin_v2_runtime_get_event_log_snapshot(rt_, 0, 0, &snapshot), 0);
    std::vector<tavrin_v2_monitor_event_t> out;
    for (uint64_t i = 0; i < snapshot.count; ++i) {
      if (snapshot.events[i].kind == kind) out.push_back(snapshot.events[i]);
    }
    tavrin_v2_runtime_free_event_log_snapshot(&snapshot);
    return out;
  }

  tavrin_v2_status_t Submit(const std::string& bytes) {
    return tavrin_v2_runtime_submit_envelope(rt_, bytes.data(), bytes.size());
  }
  bool WriteRequest(const std::string& bytes) {
    return tavrin_v2_frame_write(handles_.request_write_fd, bytes.data(), bytes.size()) == 0;
  }
  bool WriteControl(const std::string& bytes) {
    return tavrin_v2_frame_write(handles_.control_write_fd, bytes.data(), bytes.size()) == 0;
  }

  tavrin_v2_runtime_t* rt() { return rt_; }
  const tavrin_v2_host_handles_t& handles() const { return handles_; }
  HostSide& host() { return *host_; }
  uint64_t generation() const { return generation_; }

 private:
  void Answer(const transport::Envelope& request) {
    std::unique_lock<std::mutex> lock(answer_mu_);
    ++received_;
    answer_cv_.notify_all();
    if (!plan_.answer || quit_ || request.one_way() || (!plan_.from.empty() && request.source() != plan_.from)) {
      return;
    }
    if (plan_.delay_ms > 0) {
      answer_cv_.wait_for(lock, std::chrono::milliseconds(plan_.delay_ms), [&] { return quit_; });
      if (quit_) return;
    }
    if (plan_.until_released) {
      answer_cv_.wait(lock, [&] { return quit_ || released_; });
      if (quit_) return;
    }
    const std::string bytes = response_to(request, plan_.name);
    // A full ingress ring refuses a submission; the pipe waits for room.
    if (plan_.via_pipe || Submit(bytes) == TAVRIN_V2_STATUS_WOULD_BLOCK) (void)WriteRequest(bytes);
  }

  tavrin_v2_runtime_t* rt_ = nullptr;
  tavrin_v2_host_handles_t handles_ = {};
  tavrin_v2_status_t connection_status_ = -1;
  tavrin_v2_status_t handles_status_ = -1;
  uint64_t generation_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  AnswerPlan plan_;
  std::mutex answer_mu_;
  std::condition_variable answer_cv_;
  size_t received_ = 0;
  bool released_ = false;
  bool quit_ = false;
  std::unique_ptr<HostSide> host_;
};

inline void expect_failure(const std::string& deadletter, const tavrin_v2_transport_failure_t& want) {
  tavrin_v2_transport_failure_t got = {};
  ASSERT_EQ(tavrin_v2_transport_parse_deadletter_transport_failure(
                reinterpret_cast<const uint8_t*>(deadletter.data()), deadletter.size(), &got),
            0);
  EXPECT_EQ(got.domain, want.domain);
  EXPECT_EQ(got.phase, want.phase);
  EXPECT_EQ(got.code, want.code);
  EXPECT_EQ(got.certainty, want.certainty);
  EXPECT_EQ(got.scope, want.scope);
}

inline constexpr tavrin_v2_transport_failure_t kConnectRefused = {
    TAVRIN_V2_FAILURE_DOMAIN_CONNECTIVITY, TAVRIN_V2_FAILURE_PHASE_CONNECT, TAVRIN_V2_FAILURE_CODE_CONNECT_FAILED,
    TAVRIN_V2_FAILURE_CERTAINTY_NOT_DELIVERED, TAVRIN_V2_FAILURE_SCOPE_ENDPOINT};

// B owns "svc" on its listener and answers as planned; A is ready to route.
struct Pair {
  Pair(uint32_t a_mode, uint32_t b_mode, AnswerPlan plan = {}, int32_t a_capacity = 256, int32_t b_capacity = 256)
      : a(a_mode, a_capacity), b(b_mode, b_capacity) {
    if (!a.Ready() || !b.Ready()) return;
    b.Serve(plan);
    AnswerPlan silent;
    silent.answer = false;
    a.Serve(silent);
    b_port = b.StartOwning("svc");
  }
  bool Ready() const { return b_port != 0; }

  Node a;
  Node b;
  uint16_t b_port = 0;
};

// A listener that takes one connection, reads the first frame and then runs
// `on_frame`; it never answers, and closes the connection at once or, when
// told to hold it, only when it is destroyed. A pooled client's first frame
// is its persistence hello, so for that client the request never left.
class ScriptedEndpoint {
 public:
  explicit ScriptedEndpoint(std::function<void()> on_frame, bool hold = false)
      : on_frame_(std::move(on_frame)), hold_(hold) {
    fd_ = listen_loopback(&port_, 4);
    if (port_ != 0) thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedEndpoint() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) tavrin::v2::port::CloseSocket(fd_);
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void Serve() {
    // Accepts only once a connection waits, so quitting needs no wake-up.
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (quit_) return;
      }
      if (tavrin_test::wait_socket_readable(fd_, 20)) break;
    }
    const int conn = static_cast<int>(accept(fd_, nullptr, nullptr));
    if (conn < 0) return;
    connections_.fetch_add(1);
    uint64_t length = 0;
    std::string body;
    if (tavrin_test::recv_exact(conn, &length, sizeof(length)) && length <= 4096) {
      body.resize(length);
      if (tavrin_test::recv_exact(conn, body.data(), length) && on_frame_) on_frame_();
    }
    if (hold_) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return quit_; });
    }
    tavrin::v2::port::CloseSocket(conn);
  }

  std::function<void()> on_frame_;
  const bool hold_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> connections_{0};
};

using tavrin_test::eventually;

// Submits `count` requests to `target` under ids "<prefix>-<i>" and keeps
// the ids the runtime accepted.
struct Submitter {
  Submitter(Node& node, std::string prefix, std::vector<std::string> targets, int count, std::string source)
      : thread([this, &node, prefix = std::move(prefix), targets = std::move(targets), count,
                source = std::move(source)] {
          for (int i = 0; i < count; ++i) {
            std::string id = prefix;
            id += '-';
            id += std::to_string(i);
            const std::string& target = targets[static_cast<size_t>(i) % targets.size()];
            if (node.Submit(request(id, target, 30000, source)) == 0) accepted[target].push_back(id);
          }
        }) {}
  void Join() { thread.join(); }

  std::map<std::string, std::vector<std::string>> accepted;  // by target
  std::thread thread;
};

// Each id came back exactly once.
inline void expect_each_once(const HostSide::Tally& tally, const std::vector<std::string>& ids) {
  size_t missing = 0, repeated = 0;
  for (const std::string& id : ids) {
    auto it = tally.by_id.find(id);
    if (it == tally.by_id.end()) {
      if (++missing <= 5) ADD_FAILURE() << id << " never came back";
    } else if (it->second != 1) {
      if (++repeated <= 5) ADD_FAILURE() << id << " came back " << it->second << " times";
    }
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(repeated, 0u);
}

// Starts A on a listener of its own for "here" (its own host) and "from-b"
// (what B sends), with "svc" going to B, and routes B's "from-b" to A.
inline bool start_both_ways(Pair& p, std::vector<RouteSpec>* a_routes, std::vector<RouteSpec>* b_routes) {
  bool started = false;
  uint16_t a_port = 0;
  for (int attempt = 0; attempt < 20 && !started; ++attempt) {
    a_port = free_port();
    *a_routes = {{"svc", kSingleOwner, {{p.b_port}}},
                 {"here", kSingleOwner, {{a_port, TAVRIN_V2_ENDPOINT_FLAG_LOCAL}}},
                 {"from-b", kSingleOwner, {{a_port, TAVRIN_V2_ENDPOINT_FLAG_LOCAL}}}};
    started = p.a.Apply(*a_routes) == 0 && p.a.Start() == 0;
  }
  *b_routes = {{"svc", kSingleOwner, {{p.b_port, TAVRIN_V2_ENDPOINT_FLAG_LOCAL}}},
               {"from-b", kSingleOwner, {{a_port}}}};
  return started && p.b.Apply(*b_routes) == 0;
}

}  // namespace tavrin_loopback

#endif
