// Requests from peer runtimes: the handler the TCP transport calls, with the
// test playing the processor (it takes items from the ingress ring and
// completes their waiters), and the inbound transport-failure callback.
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/tavrin_commons.h"
#include "tavrin/v2/transport.pb.h"
#include "tavrin_runtime_v2.h"
#include "v2/src/host/alloc.h"
#include "v2/src/host/frame.h"
#include "v2/src/runtime/reply_registry.h"
#include "v2/src/runtime/inbound.h"
#include "v2/src/runtime/internal.h"
#include "v2/src/runtime/pipeline.h"
#include "v2/src/tcp/handlers.h"

namespace {

namespace transport = tavrin::v2::transport;
using tavrin::v2::counter;

// The handler must fit the transport's callback types.
constexpr tavrin_v2_transport_request_handler_t kHandler = tavrin_v2_runtime_handle_remote_request;
constexpr tavrin_v2_transport_failure_callback_t kFailureCallback = tavrin_v2_runtime_handle_inbound_transport_failure;

constexpr uint64_t kDeadlineMs = 5000;  // bound on every wait for another thread
constexpr uint32_t kLongReplyWaitMs = 30000;

std::string envelope(const std::string& message_id, int kind = transport::MESSAGE_KIND_REQUEST,
                     const std::string& correlation_id = "corr-1", bool one_way = false,
                     const std::string& target = "svc.echo") {
  transport::Envelope e;
  e.set_message_id(message_id);
  e.set_correlation_id(correlation_id);
  e.set_source("peer");
  e.set_target(target);
  e.set_kind(static_cast<transport::MessageKind>(kind));
  e.set_one_way(one_way);
  e.set_payload("payload");
  return e.SerializeAsString();
}

struct Answer {
  tavrin_v2_status_t status = 99;
  uint32_t kind = 99;
  std::string reply;
  bool reply_null = false;
  uint32_t reason = 99;
  std::string detail;
};

Answer handle(tavrin_v2_runtime_t* runtime, const std::string& request, uint32_t ms, bool with_detail = true) {
  Answer answer;
  uint8_t* reply = reinterpret_cast<uint8_t*>(&answer);  // must be overwritten
  size_t reply_length = 12345;
  char detail[kTavrinV2HandlerDetailCapacity];
  memset(detail, 'x', sizeof(detail));
  answer.status = kHandler(runtime, reinterpret_cast<const uint8_t*>(request.data()), request.size(), ms,
                           &answer.kind, &reply, &reply_length, &answer.reason, with_detail ? detail : nullptr,
                           with_detail ? sizeof(detail) : 0);
  answer.reply_null = reply == nullptr;
  if (reply != nullptr) {
    answer.reply.assign(reinterpret_cast<const char*>(reply), reply_length);
    tavrin_v2_free(reply);
  } else {
    EXPECT_EQ(reply_length, 0u);
  }
  if (with_detail) answer.detail = detail;
  return answer;
}

// Runs the handler on its own thread, as the session engine does.
std::future<Answer> handle_async(tavrin_v2_runtime_t* runtime, std::string request, uint32_t ms) {
  return std::async(std::launch::async, [runtime, request = std::move(request), ms] {
    return handle(runtime, request, ms);
  });
}

bool ready(std::future<Answer>& f) {
  return f.wait_for(std::chrono::milliseconds(kDeadlineMs)) == std::future_status::ready;
}

transport::Deadletter deadletter_of(const Answer& a) {
  transport::Deadletter d;
  EXPECT_EQ(a.kind, static_cast<uint32_t>(kTavrinV2ReplyKindDeadletter));
  EXPECT_TRUE(d.ParseFromString(a.reply));
  return d;
}

struct RegistryCounts {
  size_t live = 0;
  size_t tombstones = 0;
};

RegistryCounts registry_counts(tavrin_v2_runtime_t* runtime) {
  RegistryCounts c;
  tavrin::v2::port::MutexLock lock(&runtime->reply_registry.mu);
  for (size_t i = 0; i < runtime->reply_registry.count; ++i) {
    if (runtime->reply_registry.entries[i].waiter != nullptr) ++c.live;
    if (runtime->reply_registry.entries[i].tombstone) ++c.tombstones;
  }
  return c;
}

uint64_t ingress_depth(tavrin_v2_runtime_t* runtime) {
  return runtime->ingress_ring.tail.load() - runtime->ingress_ring.head.load();
}

// Plays the processor: waits (bounded) for the next ingress item and takes it.
bool take_item(tavrin_v2_runtime_t* runtime, tavrin_v2_owned_item_t* out) {
  uint64_t now = 0;
  if (tavrin_commons_monotonic_now_ns(&now) != 0) return false;
  const uint64_t deadline = now + kDeadlineMs * 1000000ull;
  tavrin_v2_job_ring_t& ring = runtime->ingress_ring;
  {
    tavrin::v2::port::MutexLock lock(&runtime->processor_wake_mu);
    while (ring.tail.load(std::memory_order_acquire) == ring.head.load()) {
      if (!runtime->processor_wake.WaitUntilMonotonicNs(deadline) &&
          ring.tail.load(std::memory_order_acquire) == ring.head.load()) {
        return false;
      }
    }
  }
  const uint64_t head = ring.head.load();
  auto* items = static_cast<tavrin_v2_owned_item_t*>(ring.slots);
  *out = items[head & ring.mask];
  items[head & ring.mask] = tavrin_v2_owned_item_t{};
  ring.head.store(head + 1, std::memory_order_release);
  return true;
}

void release_item(tavrin_v2_owned_item_t* item) {
  tavrin_v2_remote_reply_waiter_release(item->reply_waiter);
  tavrin_v2_frame_release(item->frame);
  *item = tavrin_v2_owned_item_t{};
}

std::vector<tavrin_v2_monitor_event_t> events_of_kind(tavrin_v2_runtime_t* runtime, uint32_t kind) {
  std::vector<tavrin_v2_monitor_event_t> out;
  tavrin_v2_event_log_snapshot_t snapshot = {};
  EXPECT_EQ(tavrin_v2_runtime_get_event_log_snapshot(runtime, 0, 64, &snapshot), 0);
  for (uint64_t i = 0; i < snapshot.count; ++i) {
    if (snapshot.events[i].kind == kind) out.push_back(snapshot.events[i]);
  }
  tavrin_v2_runtime_free_event_log_snapshot(&snapshot);
  return out;
}

class InboundRequest : public ::testing::Test {
 protected:
  void SetUp() override { make(0); }
  void TearDown() override { tavrin_v2_runtime_destroy(runtime_); }
  void make(int32_t queue_capacity) {
    tavrin_v2_runtime_destroy(runtime_);
    tavrin_v2_runtime_create_options_t options = {"inbound", nullptr, 0, queue_capacity};
    runtime_ = tavrin_v2_runtime_create(&options);
    ASSERT_NE(runtime_, nullptr);
  }
  void expect_registry_empty() {
    const RegistryCounts c = registry_counts(runtime_);
    EXPECT_EQ(c.live, 0u);
    EXPECT_EQ(c.tombstones, 0u);
  }
  tavrin_v2_runtime_t* runtime_ = nullptr;
};

// A reply payload as the processor or a worker would hand it over.
void* payload_of(int kind, const std::string& bytes) {
  void* p = kind == kTavrinV2ReplyKindResponse ? tavrin_v2_frame_alloc(bytes.size()) : tavrin_v2_alloc(bytes.size());
  memcpy(p, bytes.data(), bytes.size());
  return p;
}

struct CompletionCase {
  const char* name;
  uint32_t ms;  // 0: the handler's default wait
  int kind;
  int reason;
  const char* payload;  // null: none
  const char* detail;
  tavrin_v2_status_t status;
};

TEST_F(InboundRequest, QueuesThePeerRequestAndReturnsHowItsExchangeCompleted) {
  const CompletionCase cases[] = {
      {"response", kLongReplyWaitMs, kTavrinV2ReplyKindResponse, 0, "response-envelope", nullptr, 0},
      {"response with the default wait", 0, kTavrinV2ReplyKindResponse, 0, "response-envelope", nullptr, 0},
      {"deadletter", kLongReplyWaitMs, kTavrinV2ReplyKindDeadletter, 7, "deadletter-bytes", "peer down", 0},
      {"no reply", kLongReplyWaitMs, kTavrinV2ReplyKindNone, 6, nullptr, "failed to copy remote reply payload", -3},
  };
  int n = 0;
  for (const CompletionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "m-" + std::to_string(n++);
    const std::string request = envelope(id);
    std::future<Answer> pending = handle_async(runtime_, request, c.ms);

    tavrin_v2_owned_item_t item = {};
    ASSERT_TRUE(take_item(runtime_, &item));
    EXPECT_EQ(item.flags, kTavrinV2ItemFromPeer);
    ASSERT_NE(item.reply_waiter, nullptr);
    ASSERT_EQ(item.length, request.size());
    EXPECT_EQ(std::string(static_cast<const char*>(item.frame), item.length), request);
    EXPECT_EQ(registry_counts(runtime_).live, 1u);

    int tombstone = -1;
    tavrin_v2_remote_reply_waiter_t* waiter =
        tavrin_v2_remote_reply_registry_take(&runtime_->reply_registry, id.c_str(), &tombstone);
    ASSERT_EQ(waiter, item.reply_waiter);
    EXPECT_EQ(tombstone, 0);
    const std::string bytes = c.payload != nullptr ? c.payload : "";
    tavrin_v2_remote_reply_waiter_complete(waiter, c.kind, c.reason,
                                           c.payload != nullptr ? payload_of(c.kind, bytes) : nullptr, bytes.size(),
                                           c.detail);
    tavrin_v2_remote_reply_waiter_release(waiter);
    release_item(&item);

    ASSERT_TRUE(ready(pending));
    const Answer a = pending.get();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.kind, static_cast<uint32_t>(c.kind));
    EXPECT_EQ(a.reply, bytes);
    EXPECT_EQ(a.reason, static_cast<uint32_t>(c.reason));
    EXPECT_EQ(a.detail, c.detail != nullptr ? c.detail : "");
    expect_registry_empty();
  }
  EXPECT_EQ(counter(runtime_, kCounterRemoteReplyTimeouts).load(), 0u);
}

TEST_F(InboundRequest, ManyConcurrentExchangesEachGetTheirOwnReply) {
  constexpr int kCount = 8;
  std::vector<std::future<Answer>> pending;
  for (int i = 0; i < kCount; ++i) pending.push_back(handle_async(runtime_, envelope("id-" + std::to_string(i)), kLongReplyWaitMs));
  for (int i = 0; i < kCount; ++i) {
    tavrin_v2_owned_item_t item = {};
    ASSERT_TRUE(take_item(runtime_, &item));
    transport::Envelope e;
    ASSERT_TRUE(e.ParseFromArray(item.frame, static_cast<int>(item.length)));
    tavrin_v2_remote_reply_waiter_t* waiter =
        tavrin_v2_remote_reply_registry_take(&runtime_->reply_registry, e.message_id().c_str(), nullptr);
    ASSERT_EQ(waiter, item.reply_waiter);
    const std::string reply = "reply-to-" + e.message_id();
    tavrin_v2_remote_reply_waiter_complete(waiter, kTavrinV2ReplyKindResponse, 0,
                                           payload_of(kTavrinV2ReplyKindResponse, reply), reply.size(), nullptr);
    tavrin_v2_remote_reply_waiter_release(waiter);
    release_item(&item);
  }
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(ready(pending[i]));
    const Answer a = pending[i].get();
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.reply, "reply-to-id-" + std::to_string(i));
  }
  expect_registry_empty();
}

TEST_F(InboundRequest, TimedOutExchangeLeavesATombstoneThatRefusesTheSameId) {
  const std::string request = envelope("late-1");
  const Answer a = handle(runtime_, request, 20);
  EXPECT_EQ(a.status, -5);
  EXPECT_EQ(a.kind, 0u);
  EXPECT_TRUE(a.reply_null);
  EXPECT_EQ(a.reason, 11u);
  EXPECT_EQ(a.detail, "remote reply timed out");
  EXPECT_EQ(counter(runtime_, kCounterRemoteReplyTimeouts).load(), 1u);
  const auto timeouts = events_of_kind(runtime_, 9);
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(timeouts[0].value, 0u);
  EXPECT_EQ(timeouts[0].a, 0u);
  EXPECT_EQ(timeouts[0].b, 1u);
  RegistryCounts c = registry_counts(runtime_);
  EXPECT_EQ(c.live, 0u);
  EXPECT_EQ(c.tombstones, 1u);

  // The peer retries with the same id while the expiry is remembered.
  const Answer again = handle(runtime_, request, kLongReplyWaitMs);
  EXPECT_EQ(again.status, -3);
  EXPECT_EQ(again.kind, 0u);
  EXPECT_TRUE(again.reply_null);
  EXPECT_EQ(again.detail, "duplicate pending remote message_id");
  EXPECT_EQ(ingress_depth(runtime_), 1u);  // only the first, still queued

  // The item still queued holds its own reference: the expired waiter is
  // never completed by the processor, but is still safe to touch.
  tavrin_v2_owned_item_t item = {};
  ASSERT_TRUE(take_item(runtime_, &item));
  EXPECT_EQ(tavrin_v2_remote_reply_waiter_is_expired(item.reply_waiter), 1);
  int tombstone = 0;
  EXPECT_EQ(tavrin_v2_remote_reply_registry_take(&runtime_->reply_registry, "late-1", &tombstone), nullptr);
  EXPECT_EQ(tombstone, 1);
  release_item(&item);
  expect_registry_empty();
}

TEST_F(InboundRequest, SecondRequestWithAPendingIdIsRefused) {
  const std::string request = envelope("dup-1");
  std::future<Answer> first = handle_async(runtime_, request, kLongReplyWaitMs);
  tavrin_v2_owned_item_t item = {};
  ASSERT_TRUE(take_item(runtime_, &item));

  const Answer again = handle(runtime_, request, kLongReplyWaitMs);
  EXPECT_EQ(again.status, -3);
  EXPECT_EQ(again.detail, "duplicate pending remote message_id");
  EXPECT_EQ(ingress_depth(runtime_), 0u);
  EXPECT_EQ(registry_counts(runtime_).live, 1u);

  tavrin_v2_remote_reply_registry_abort(&runtime_->reply_registry, "runtime stopped");
  release_item(&item);
  ASSERT_TRUE(ready(first));
  EXPECT_EQ(first.get().status, -3);
}

TEST_F(InboundRequest, StopWhileWaitingEndsTheExchangeWithoutAReply) {
  std::future<Answer> pending = handle_async(runtime_, envelope("stop-1"), kLongReplyWaitMs);
  tavrin_v2_owned_item_t item = {};
  ASSERT_TRUE(take_item(runtime_, &item));
  tavrin_v2_remote_reply_registry_abort(&runtime_->reply_registry, "runtime stopped");
  ASSERT_TRUE(ready(pending));
  const Answer a = pending.get();
  EXPECT_EQ(a.status, -3);
  EXPECT_EQ(a.kind, 0u);
  EXPECT_TRUE(a.reply_null);
  EXPECT_EQ(a.reason, 8u);
  EXPECT_EQ(a.detail, "runtime stopped");
  release_item(&item);
  expect_registry_empty();
}

// A transport's sink: records the reply it is offered and takes it (then
// freeing its bytes as told) or not.
struct RecordingSink {
  int take = 1;
  int calls = 0;
  int kind = -1;
  int reason = -1;
  std::string reply;
  std::string detail;

  static int offer(void* user, int kind, int reason, void* reply, uint64_t length, void (*release)(void*),
                   const char* detail) {
    auto* sink = static_cast<RecordingSink*>(user);
    ++sink->calls;
    sink->kind = kind;
    sink->reason = reason;
    sink->reply.assign(static_cast<const char*>(reply), reply != nullptr ? length : 0);
    sink->detail = detail != nullptr ? detail : "";
    if (sink->take != 0 && reply != nullptr) release(reply);
    return sink->take;
  }
};

// Begins an exchange as the session engine does; null when it was answered
// at once (into *answer).
void* begin(tavrin_v2_runtime_t* runtime, const std::string& request, RecordingSink* sink, Answer* answer) {
  void* exchange = reinterpret_cast<void*>(answer);  // must be overwritten
  uint8_t* reply = nullptr;
  size_t reply_length = 0;
  char detail[kTavrinV2HandlerDetailCapacity] = {};
  answer->status = tavrin_v2_runtime_begin_remote_request(
      runtime, reinterpret_cast<const uint8_t*>(request.data()), request.size(), kLongReplyWaitMs,
      &RecordingSink::offer, sink, &exchange, &answer->kind, &reply, &reply_length, &answer->reason, detail,
      sizeof(detail));
  answer->reply_null = reply == nullptr;
  if (reply != nullptr) answer->reply.assign(reinterpret_cast<const char*>(reply), reply_length);
  tavrin_v2_free(reply);
  answer->detail = detail;
  return exchange;
}

// The two halves of a request: the reply reaches the sink once, and an end
// the engine claimed leaves the registry as a timed-out wait or a stop does.
TEST_F(InboundRequest, BegunExchangesEndThroughTheSinkOrTheirEnd) {
  enum class Then { reply, expire, stop, refuse_then_expire };
  const struct {
    const char* name;
    Then then;
    int sink_calls;
    uint64_t timeouts;
    int late;  // the reply finds a tombstone
  } cases[] = {
      {"replied", Then::reply, 1, 0, 0},
      {"expired", Then::expire, 0, 1, 1},
      {"ended at stop", Then::stop, 0, 0, 0},
      // Refused at the deadline: the exchange still timed out.
      {"reply refused, then expired", Then::refuse_then_expire, 1, 1, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(0);
    const std::string id = "b-" + std::to_string(n++);
    RecordingSink sink;
    Answer at_once;
    void* exchange = begin(runtime_, envelope(id), &sink, &at_once);
    ASSERT_NE(exchange, nullptr);
    EXPECT_EQ(at_once.status, 0);
    EXPECT_TRUE(at_once.reply_null);
    tavrin_v2_owned_item_t item = {};
    ASSERT_TRUE(take_item(runtime_, &item));

    if (c.then == Then::expire || c.then == Then::stop) {
      tavrin_v2_runtime_end_remote_request(runtime_, exchange, c.then == Then::expire ? 1 : 0);
    }
    // The processor answers, or finds the exchange gone.
    int late = -1;
    tavrin_v2_remote_reply_waiter_t* waiter =
        tavrin_v2_remote_reply_registry_take(&runtime_->reply_registry, id.c_str(), &late);
    EXPECT_EQ(late, c.late);
    if (waiter != nullptr) {
      sink.take = c.then == Then::refuse_then_expire ? 0 : 1;
      tavrin_v2_remote_reply_waiter_complete(waiter, kTavrinV2ReplyKindResponse, 0,
                                             payload_of(kTavrinV2ReplyKindResponse, "resp"), 4, nullptr);
      tavrin_v2_remote_reply_waiter_release(waiter);
    }
    if (c.then == Then::refuse_then_expire) tavrin_v2_runtime_end_remote_request(runtime_, exchange, 1);
    release_item(&item);

    EXPECT_EQ(sink.calls, c.sink_calls);
    if (sink.calls > 0) {
      EXPECT_EQ(sink.kind, kTavrinV2ReplyKindResponse);
      EXPECT_EQ(sink.reply, "resp");
    }
    EXPECT_EQ(counter(runtime_, kCounterRemoteReplyTimeouts).load(), c.timeouts);
    EXPECT_EQ(events_of_kind(runtime_, 9).size(), c.timeouts);
    expect_registry_empty();
  }
}

// What needs no host is answered by begin itself, exactly as by the handler.
TEST_F(InboundRequest, BeginAnswersAtOnceWhatNeedsNoHost) {
  RecordingSink sink;
  Answer first;
  void* pending = begin(runtime_, envelope("same-id"), &sink, &first);
  ASSERT_NE(pending, nullptr);

  const struct {
    const char* name;
    std::string request;
    tavrin_v2_status_t status;
    uint32_t kind;
    const char* detail;
  } cases[] = {
      {"not a request", envelope("r-1", transport::MESSAGE_KIND_RESPONSE), 0, kTavrinV2ReplyKindDeadletter,
       "remote transport accepts request envelopes only"},
      {"one-way", envelope("r-2", transport::MESSAGE_KIND_REQUEST, "c", true), 0, kTavrinV2ReplyKindResponse, ""},
      {"id already pending", envelope("same-id"), -3, kTavrinV2ReplyKindNone, "duplicate pending remote message_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a;
    EXPECT_EQ(begin(runtime_, c.request, &sink, &a), nullptr);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.detail, c.detail);
  }
  EXPECT_EQ(sink.calls, 0);
  tavrin_v2_owned_item_t item = {};
  while (ingress_depth(runtime_) > 0 && take_item(runtime_, &item)) release_item(&item);
  tavrin_v2_runtime_end_remote_request(runtime_, pending, 0);
  expect_registry_empty();
}

struct RefusedCase {
  const char* name;
  std::string request;
  bool with_detail;
  const char* text;  // in the deadletter and the detail buffer
};

TEST_F(InboundRequest, EnvelopesThatCannotBeAnsweredGetAnInvalidEnvelopeDeadletter) {
  counter(runtime_, kCounterActiveGeneration).store(5);
  const RefusedCase cases[] = {
      {"not protobuf", std::string("\xff\xff\xff", 3), true, "protobuf parse failed"},
      {"not protobuf, no detail buffer", std::string("\xff\xff\xff", 3), false, "invalid envelope"},
      {"no target", envelope("m", 1, "c", false, ""), true, "target is required"},
      {"two-way request without correlation", envelope("m", 1, ""), true, "request envelope missing correlation_id"},
      {"unspecified kind", envelope("m", 0), true, "envelope kind is unspecified"},
      {"no semantics text without a buffer", envelope("m", 0), false, "invalid envelope semantics"},
      {"response", envelope("m", transport::MESSAGE_KIND_RESPONSE), true,
       "remote transport accepts request envelopes only"},
      {"event", envelope("m", transport::MESSAGE_KIND_EVENT), true, "remote transport accepts request envelopes only"},
      {"response, no detail buffer", envelope("m", transport::MESSAGE_KIND_RESPONSE), false,
       "invalid envelope semantics"},
      {"request without id", envelope("", 1), true, "remote request missing message_id"},
      {"one-way request without id", envelope("", 1, "", true), true, "remote request missing message_id"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = handle(runtime_, c.request, kLongReplyWaitMs, c.with_detail);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.reason, 6u);  // the deadletter carries the reason
    if (c.with_detail) {
      EXPECT_EQ(a.detail, c.text);
    }
    const transport::Deadletter d = deadletter_of(a);
    EXPECT_EQ(d.reason(), transport::DEADLETTER_REASON_INVALID_ENVELOPE);
    EXPECT_EQ(d.detail(), c.text);
    EXPECT_EQ(d.active_generation(), 0u);
    EXPECT_EQ(d.resolved_host(), "");
    EXPECT_EQ(d.endpoint_attempt_count(), 0u);
    EXPECT_EQ(ingress_depth(runtime_), 0u);
    expect_registry_empty();
  }
  EXPECT_EQ(counter(runtime_, kCounterQueueRejections).load(), 0u);
  EXPECT_TRUE(events_of_kind(runtime_, 5).empty());
}

TEST_F(InboundRequest, FullIngressRingAnswersWithAQueueRejectedDeadletter) {
  make(1);  // a two-slot ring
  uint64_t filled = 0;
  for (;;) {
    tavrin_v2_owned_item_t filler = {tavrin_v2_frame_alloc(4), 4, 0, nullptr};
    const tavrin_v2_status_t rc = tavrin_v2_runtime_enqueue_owned_item(runtime_, &filler);
    if (rc != 0) {
      EXPECT_EQ(rc, -6);
      tavrin_v2_frame_release(filler.frame);
      break;
    }
    ASSERT_LE(++filled, runtime_->ingress_ring.capacity);
  }
  counter(runtime_, kCounterActiveGeneration).store(7);

  const std::string request = envelope("full-1");
  const Answer a = handle(runtime_, request, kLongReplyWaitMs);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.reason, 6u);
  const transport::Deadletter d = deadletter_of(a);
  EXPECT_EQ(d.reason(), transport::DEADLETTER_REASON_QUEUE_REJECTED);
  EXPECT_EQ(d.detail(), "ingress queue rejected remote envelope");
  EXPECT_EQ(d.active_generation(), 7u);
  EXPECT_EQ(d.original_envelope().message_id(), "full-1");
  EXPECT_EQ(counter(runtime_, kCounterQueueRejections).load(), 1u);
  const auto rejected = events_of_kind(runtime_, 5);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].value, 1u);  // ingress
  EXPECT_EQ(rejected[0].a, 1u);      // queue full
  EXPECT_EQ(ingress_depth(runtime_), filled);
  expect_registry_empty();

  // The refused id is not remembered: once there is room it is served.
  tavrin_v2_owned_item_t item = {};
  ASSERT_TRUE(take_item(runtime_, &item));
  release_item(&item);
  std::future<Answer> retry = handle_async(runtime_, request, kLongReplyWaitMs);
  for (;;) {
    ASSERT_TRUE(take_item(runtime_, &item));
    if (item.reply_waiter != nullptr) break;
    release_item(&item);
  }
  tavrin_v2_remote_reply_registry_abort(&runtime_->reply_registry, "runtime stopped");
  release_item(&item);
  ASSERT_TRUE(ready(retry));
  EXPECT_EQ(retry.get().status, -3);
  expect_registry_empty();
}

TEST_F(InboundRequest, StoppingRuntimeAnswersWithARuntimeStoppedDeadletter) {
  counter(runtime_, kCounterActiveGeneration).store(3);
  runtime_->stopping.store(1);
  const Answer a = handle(runtime_, envelope("late-stop"), kLongReplyWaitMs);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.reason, 6u);
  const transport::Deadletter d = deadletter_of(a);
  EXPECT_EQ(d.reason(), transport::DEADLETTER_REASON_RUNTIME_STOPPED);
  EXPECT_EQ(d.detail(), "runtime stopped before enqueue");
  EXPECT_EQ(d.active_generation(), 3u);
  EXPECT_EQ(counter(runtime_, kCounterQueueRejections).load(), 0u);
  EXPECT_TRUE(events_of_kind(runtime_, 5).empty());
  EXPECT_EQ(ingress_depth(runtime_), 0u);
  expect_registry_empty();
}

// Stop holds the runtime lock while it joins the transport's handlers.
TEST_F(InboundRequest, NeverWaitsForTheRuntimeLock) {
  runtime_->lock.Lock();
  std::future<Answer> timed_out = handle_async(runtime_, envelope("locked-1"), 10);
  std::future<Answer> refused = handle_async(runtime_, envelope("locked-2", 2), kLongReplyWaitMs);
  const bool both = ready(timed_out) && ready(refused);
  runtime_->lock.Unlock();
  ASSERT_TRUE(both);
  EXPECT_EQ(timed_out.get().status, -5);
  EXPECT_EQ(refused.get().status, 0);

  runtime_->lock.Lock();
  runtime_->stopping.store(1);
  std::future<Answer> stopped = handle_async(runtime_, envelope("locked-3"), kLongReplyWaitMs);
  const bool done = ready(stopped);
  runtime_->lock.Unlock();
  ASSERT_TRUE(done);
  EXPECT_EQ(stopped.get().status, 0);
}

// Arms one allocation failure and always disarms it.
struct FailNthAllocation {
  explicit FailNthAllocation(uint64_t n) { tavrin_v2_alloc_fail_nth(n); }
  ~FailNthAllocation() { tavrin_v2_alloc_fail_nth(0); }
  FailNthAllocation(const FailNthAllocation&) = delete;
  FailNthAllocation& operator=(const FailNthAllocation&) = delete;
};

// Whatever allocation fails, the exchange ends with an answer or -2, and
// nothing stays registered or queued (ASan checks nothing leaks).
TEST_F(InboundRequest, AllocationFailureAtAnyStepLeavesNothingBehind) {
  const std::string reply = "response-envelope";
  bool saw_nomem = false;
  Answer last;
  for (uint64_t n = 1; n <= 40; ++n) {
    SCOPED_TRACE(n);
    const std::string id = "oom-" + std::to_string(n);
    void* payload = payload_of(kTavrinV2ReplyKindResponse, reply);
    std::atomic<bool> returned{false};
    Answer a;
    {
      FailNthAllocation fail(n);
      std::future<Answer> pending = std::async(std::launch::async, [&] {
        Answer out = handle(runtime_, envelope(id), kLongReplyWaitMs);
        tavrin::v2::port::MutexLock lock(&runtime_->processor_wake_mu);
        returned.store(true);
        runtime_->processor_wake.SignalAll();
        return out;
      });
      // Serve the request if it was queued; stop waiting once the handler
      // has returned without queueing it.
      uint64_t now = 0;
      ASSERT_EQ(tavrin_commons_monotonic_now_ns(&now), 0);
      const uint64_t deadline = now + kDeadlineMs * 1000000ull;
      bool queued = false;
      {
        tavrin::v2::port::MutexLock lock(&runtime_->processor_wake_mu);
        while (!(queued = ingress_depth(runtime_) != 0) && !returned.load()) {
          if (!runtime_->processor_wake.WaitUntilMonotonicNs(deadline)) break;
        }
      }
      if (queued) {
        tavrin_v2_owned_item_t item = {};
        ASSERT_TRUE(take_item(runtime_, &item));
        tavrin_v2_remote_reply_waiter_t* waiter =
            tavrin_v2_remote_reply_registry_take(&runtime_->reply_registry, id.c_str(), nullptr);
        ASSERT_EQ(waiter, item.reply_waiter);
        tavrin_v2_remote_reply_waiter_complete(waiter, kTavrinV2ReplyKindResponse, 0, payload, reply.size(), nullptr);
        payload = nullptr;
        tavrin_v2_remote_reply_waiter_release(waiter);
        release_item(&item);
      }
      ASSERT_TRUE(ready(pending));
      a = pending.get();
    }
    tavrin_v2_frame_release(payload);
    if (a.status == -2) {
      saw_nomem = true;
      EXPECT_EQ(a.kind, 0u);
      EXPECT_TRUE(a.reply_null);
      EXPECT_EQ(a.reason, 6u);
    } else {
      ASSERT_EQ(a.status, 0);
      if (a.kind == static_cast<uint32_t>(kTavrinV2ReplyKindDeadletter)) {
        EXPECT_EQ(deadletter_of(a).reason(), transport::DEADLETTER_REASON_INVALID_ENVELOPE);
      } else {
        EXPECT_EQ(a.kind, static_cast<uint32_t>(kTavrinV2ReplyKindResponse));
        EXPECT_EQ(a.reply, reply);
      }
    }
    EXPECT_EQ(ingress_depth(runtime_), 0u);
    expect_registry_empty();
    last = a;
  }
  EXPECT_TRUE(saw_nomem);
  EXPECT_EQ(last.status, 0);
  EXPECT_EQ(last.reply, reply);  // past the handler's last allocation
}

TEST_F(InboundRequest, AllocationFailureWhileBeginningLeavesNothingBehind) {
  bool saw_nomem = false;
  void* exchange = nullptr;
  for (uint64_t n = 1; n <= 40; ++n) {
    SCOPED_TRACE(n);
    const std::string id = "oom-begin-" + std::to_string(n);
    RecordingSink sink;
    Answer a;
    {
      FailNthAllocation fail(n);
      exchange = begin(runtime_, envelope(id), &sink, &a);
    }
    saw_nomem = saw_nomem || a.status == -2;
    if (exchange != nullptr) {
      tavrin_v2_owned_item_t item = {};
      ASSERT_TRUE(take_item(runtime_, &item));
      tavrin_v2_remote_reply_waiter_t* waiter =
          tavrin_v2_remote_reply_registry_take(&runtime_->reply_registry, id.c_str(), nullptr);
      ASSERT_EQ(waiter, item.reply_waiter);
      tavrin_v2_remote_reply_waiter_complete(waiter, kTavrinV2ReplyKindResponse, 0,
                                             payload_of(kTavrinV2ReplyKindResponse, "resp"), 4, nullptr);
      tavrin_v2_remote_reply_waiter_release(waiter);
      release_item(&item);
      EXPECT_EQ(sink.calls, 1);
    } else {
      // Refused, or answered with a deadletter when parsing ran out of memory.
      EXPECT_EQ(sink.calls, 0);
      if (a.status == 0) {
        EXPECT_EQ(a.kind, static_cast<uint32_t>(kTavrinV2ReplyKindDeadletter));
      }
    }
    EXPECT_EQ(ingress_depth(runtime_), 0u);
    expect_registry_empty();
  }
  EXPECT_TRUE(saw_nomem);
  EXPECT_NE(exchange, nullptr);  // past begin's last allocation
}

TEST_F(InboundRequest, RefusesMissingArguments) {
  const std::string request = envelope("args");
  const auto* bytes = reinterpret_cast<const uint8_t*>(request.data());
  uint32_t kind = 0;
  uint8_t* reply = nullptr;
  size_t length = 0;
  uint32_t reason = 0;
  EXPECT_EQ(kHandler(nullptr, bytes, request.size(), 100, &kind, &reply, &length, &reason, nullptr, 0), -1);
  EXPECT_EQ(kHandler(runtime_, nullptr, request.size(), 100, &kind, &reply, &length, &reason, nullptr, 0), -1);
  EXPECT_EQ(kHandler(runtime_, bytes, 0, 100, &kind, &reply, &length, &reason, nullptr, 0), -1);
  EXPECT_EQ(kHandler(runtime_, bytes, request.size(), 100, nullptr, &reply, &length, &reason, nullptr, 0), -1);
  EXPECT_EQ(kHandler(runtime_, bytes, request.size(), 100, &kind, nullptr, &length, &reason, nullptr, 0), -1);
  EXPECT_EQ(kHandler(runtime_, bytes, request.size(), 100, &kind, &reply, nullptr, &reason, nullptr, 0), -1);
  EXPECT_EQ(kHandler(runtime_, bytes, request.size(), 100, &kind, &reply, &length, nullptr, nullptr, 0), -1);
  EXPECT_EQ(ingress_depth(runtime_), 0u);
  expect_registry_empty();
}

TEST_F(InboundRequest, TransportFailureIsRecordedAsAnInboundEvent) {
  const tavrin_v2_transport_failure_t handshake = {2, 4, 14, 1, 3};
  kFailureCallback(runtime_, &handshake);
  // Each field is packed as its low byte.
  const tavrin_v2_transport_failure_t wide = {0x1ff, 0x102, 0xabcd, 0x300, 0xff};
  kFailureCallback(runtime_, &wide);
  kFailureCallback(nullptr, &handshake);
  kFailureCallback(runtime_, nullptr);

  const auto events = events_of_kind(runtime_, 11);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].value, 1u);
  EXPECT_EQ(events[0].a, 14u);
  EXPECT_EQ(events[0].b, 0x03010402u);
  EXPECT_EQ(events[1].a, 0xabcdu);
  EXPECT_EQ(events[1].b, 0xff0002ffu);
  EXPECT_EQ(counter(runtime_, kCounterRemoteTransportFailures).load(), 0u);
}

}  // namespace
