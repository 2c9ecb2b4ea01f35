// Requests from peer runtimes and inbound transport failures.
#include "v2/src/runtime/inbound.h"

#include <string.h>

#include "v2/src/host/alloc.h"
#include "v2/src/wire/envelope.h"
#include "v2/src/host/frame.h"
#include "v2/src/runtime/reply_registry.h"
#include "v2/src/runtime/internal.h"
#include "v2/src/runtime/pipeline.h"

namespace {

using tavrin::v2::count;
using tavrin::v2::counter;

// DeadletterReason numbers used here.
constexpr int32_t kReasonQueueRejected = 4;
constexpr int32_t kReasonDeliveryFailed = 6;
constexpr int32_t kReasonRuntimeStopped = 8;
constexpr int32_t kReasonInvalidEnvelope = 9;
constexpr int32_t kReasonRemoteReplyTimeout = 11;

// Monitor event kinds and the inbound value of remote_transport_failed.
constexpr uint32_t kEventRemoteReplyTimeout = 9;
constexpr uint32_t kEventRemoteTransportFailed = 11;
constexpr uint32_t kTransportFailureInbound = 1;

// Used when the peer gave no deadline.
constexpr uint32_t kDefaultReplyWaitMs = 1000;

// Cleans the view on every path out of the handler.
struct ScopedView {
  tavrin_v2_envelope_view_t view;
  ScopedView() { tavrin_v2_envelope_view_init(&view); }
  ~ScopedView() { tavrin_v2_envelope_view_cleanup(&view); }
  ScopedView(const ScopedView&) = delete;
  ScopedView& operator=(const ScopedView&) = delete;
};

bool has_buffer(const char* detail, size_t detail_size) { return detail != nullptr && detail_size > 0; }

// snprintf-style copy: cut to the buffer and terminated.
void write_detail(char* detail, size_t detail_size, const char* text) {
  if (!has_buffer(detail, detail_size)) return;
  size_t n = strlen(text);
  if (n > detail_size - 1) n = detail_size - 1;
  memcpy(detail, text, n);
  detail[n] = '\0';
}

// The text a caller's detail buffer holds, or `fallback` when it holds none.
const char* detail_or(const char* detail, size_t detail_size, const char* fallback) {
  return has_buffer(detail, detail_size) && detail[0] != '\0' ? detail : fallback;
}

// Builds the deadletter answer for the request itself. 0 with reply kind 2,
// or the status of the build.
tavrin_v2_status_t answer_with_deadletter(const uint8_t* request, size_t request_length, int32_t reason,
                                          const char* text, uint64_t generation, uint32_t* reply_kind,
                                          uint8_t** reply, size_t* reply_length) {
  uint8_t* bytes = nullptr;
  size_t length = 0;
  tavrin_v2_status_t rc = tavrin_v2_build_deadletter_frame(request, request_length, reason, text, generation,
                                                          nullptr, 0, 0, &bytes, &length);
  if (rc != TAVRIN_V2_STATUS_OK) return rc;
  *reply_kind = kTavrinV2ReplyKindDeadletter;
  *reply = bytes;
  *reply_length = length;
  return TAVRIN_V2_STATUS_OK;
}

// What refused a request at the ingress ring: its reason and text, with the
// rejection counted.
int32_t ingress_refusal(tavrin_v2_runtime_t* runtime, tavrin_v2_status_t queued, const char** text) {
  if (queued == TAVRIN_V2_STATUS_WOULD_BLOCK) {
    count(runtime, kCounterQueueRejections);
    tavrin_v2_runtime_note_queue_rejection(runtime, kTavrinV2QueueScopeIngress, kTavrinV2QueueRejectFull);
    *text = "ingress queue rejected remote envelope";
    return kReasonQueueRejected;
  }
  *text = "runtime stopped before enqueue";
  return kReasonRuntimeStopped;
}

// The atomic copy: stop holds the runtime lock while it joins the handlers.
uint64_t generation_of(tavrin_v2_runtime_t* runtime) {
  return counter(runtime, kCounterActiveGeneration).load(std::memory_order_acquire);
}

// No reply goes back; the tombstone lets a late response be recognised and
// keeps the id from being reused while the peer may still retry.
void note_expiry(tavrin_v2_runtime_t* runtime, tavrin_v2_remote_reply_waiter_t* waiter) {
  count(runtime, kCounterRemoteReplyTimeouts);
  tavrin_v2_runtime_record_monitor_event(runtime, kEventRemoteReplyTimeout, 0, 0, 1);
  tavrin_v2_remote_reply_registry_expire(&runtime->reply_registry, waiter);
}

// An inbound failure as a remote_transport_failed event: the code, and the
// record packed a byte a field.
void record_inbound_failure(tavrin_v2_runtime_t* runtime, const tavrin_v2_transport_failure_t& failure) {
  const uint64_t packed = static_cast<uint64_t>(failure.domain & 0xffu) |
                          static_cast<uint64_t>(failure.phase & 0xffu) << 8 |
                          static_cast<uint64_t>(failure.certainty & 0xffu) << 16 |
                          static_cast<uint64_t>(failure.scope & 0xffu) << 24;
  tavrin_v2_runtime_record_monitor_event(runtime, kEventRemoteTransportFailed, kTransportFailureInbound,
                                         failure.code, packed);
}

// A handler serves one request at a time, so it has nothing else waiting:
// it may route the request itself when the processor is idle.
tavrin_v2_status_t push_and_hand_over(tavrin_v2_runtime_t* runtime, const tavrin_v2_owned_item_t& item) {
  uint64_t depth = 0;
  const tavrin_v2_status_t rc = tavrin_v2_runtime_push_owned_item(runtime, &item, &depth);
  if (rc == TAVRIN_V2_STATUS_OK) tavrin_v2_runtime_hand_over_to_processor(runtime, depth, 1);
  return rc;
}

tavrin_v2_status_t take_one_way(tavrin_v2_runtime_t* runtime, const uint8_t* request, size_t request_length,
                                uint32_t* reply_kind, uint8_t** reply, size_t* reply_length,
                                uint32_t* deadletter_reason) {
  void* copy = tavrin_v2_frame_alloc(request_length);
  if (copy == nullptr) return TAVRIN_V2_STATUS_NOMEM;
  memcpy(copy, request, request_length);
  const tavrin_v2_owned_item_t item = {copy, request_length, kTavrinV2ItemFromPeer, nullptr};
  const tavrin_v2_status_t queued = push_and_hand_over(runtime, item);
  if (queued == TAVRIN_V2_STATUS_OK) {
    *reply_kind = kTavrinV2ReplyKindResponse;
    *deadletter_reason = 0;
    return TAVRIN_V2_STATUS_OK;
  }
  tavrin_v2_frame_release(copy);
  const char* text = nullptr;
  const int32_t reason = ingress_refusal(runtime, queued, &text);
  const tavrin_v2_status_t built = answer_with_deadletter(request, request_length, reason, text,
                                                          generation_of(runtime), reply_kind, reply, reply_length);
  return built == TAVRIN_V2_STATUS_OK ? built : queued;
}

// Undoes an exchange whose request never reached the ingress ring. false
// when a reply already reached the sink (a response naming the id can
// arrive first): the exchange then belongs to it.
bool withdraw(tavrin_v2_runtime_t* runtime, tavrin_v2_remote_reply_waiter_t* waiter, bool async) {
  tavrin_v2_remote_reply_registry_take_by_pointer(&runtime->reply_registry, waiter);
  if (async && !tavrin_v2_remote_reply_waiter_detach_sink(waiter, 0, nullptr)) {
    tavrin_v2_remote_reply_waiter_release(waiter);  // ours
    return false;
  }
  if (async) tavrin_v2_remote_reply_waiter_release(waiter);  // the sink's
  tavrin_v2_remote_reply_waiter_release(waiter);  // ours
  return true;
}

// Checks a peer's request, answers at once what needs no host, and queues
// the rest with a registered waiter. Without a sink, *pending then holds
// that waiter (one reference); with one, the sink is attached and
// *exchange set before anyone can complete the waiter.
tavrin_v2_status_t admit_request(tavrin_v2_runtime_t* runtime, const uint8_t* request, size_t request_length,
                                 tavrin_v2_remote_reply_sink_t sink, void* sink_user, void** exchange,
                                 tavrin_v2_remote_reply_waiter_t** pending, uint32_t* reply_kind, uint8_t** reply,
                                 size_t* reply_length, uint32_t* deadletter_reason, char* detail, size_t detail_size) {
  *pending = nullptr;
  *reply_kind = kTavrinV2ReplyKindNone;
  *reply = nullptr;
  *reply_length = 0;
  *deadletter_reason = kReasonDeliveryFailed;
  if (has_buffer(detail, detail_size)) memset(detail, 0, detail_size);

  ScopedView parsed;
  tavrin_v2_envelope_view_t& view = parsed.view;
  tavrin_v2_status_t rc =
      tavrin_v2_transport_parse_envelope_view(request, request_length, &view, detail, detail_size);
  if (rc != TAVRIN_V2_STATUS_OK) {
    const tavrin_v2_status_t built =
        answer_with_deadletter(request, request_length, kReasonInvalidEnvelope,
                               detail_or(detail, detail_size, "invalid envelope"), 0, reply_kind, reply, reply_length);
    return built == TAVRIN_V2_STATUS_OK ? built : rc;
  }
  rc = tavrin_v2_validate_envelope_semantics(&view, detail, detail_size);
  if (rc != TAVRIN_V2_STATUS_OK) {
    const tavrin_v2_status_t built = answer_with_deadletter(
        request, request_length, kReasonInvalidEnvelope, detail_or(detail, detail_size, "invalid envelope semantics"),
        0, reply_kind, reply, reply_length);
    return built == TAVRIN_V2_STATUS_OK ? built : rc;
  }

  // Only a request can be answered, and only one with an id to match the
  // host's response against.
  const char* refusal = nullptr;
  if (view.kind != TAVRIN_V2_MESSAGE_KIND_REQUEST) {
    refusal = "remote transport accepts request envelopes only";
  } else if (view.message_id == nullptr || view.message_id[0] == '\0') {
    refusal = "remote request missing message_id";
  }
  if (refusal != nullptr) {
    write_detail(detail, detail_size, refusal);
    const tavrin_v2_status_t built = answer_with_deadletter(
        request, request_length, kReasonInvalidEnvelope, detail_or(detail, detail_size, "invalid envelope semantics"),
        0, reply_kind, reply, reply_length);
    return built == TAVRIN_V2_STATUS_OK ? built : TAVRIN_V2_STATUS_INVALID_ARG;
  }

  // A one-way request gets no reply to wait for: once it is in the ingress
  // ring the peer is told so with an empty response.
  if (view.one_way) {
    return take_one_way(runtime, request, request_length, reply_kind, reply, reply_length, deadletter_reason);
  }

  tavrin_v2_remote_reply_waiter_t* waiter = nullptr;
  rc = tavrin_v2_remote_reply_waiter_create(&waiter);
  if (rc != TAVRIN_V2_STATUS_OK) return rc;
  const bool async = sink != nullptr;
  if (async) {
    tavrin_v2_remote_reply_waiter_attach_sink(waiter, sink, sink_user);
    *exchange = waiter;
  }
  rc = tavrin_v2_remote_reply_registry_register_exchange(&runtime->reply_registry, view.message_id, view.source,
                                                         view.reply_to, waiter);
  if (rc != TAVRIN_V2_STATUS_OK) {
    if (async) *exchange = nullptr;
    (void)withdraw(runtime, waiter, async);  // not registered, so nobody completed it
    if (has_buffer(detail, detail_size) && detail[0] == '\0') {
      write_detail(detail, detail_size, "duplicate pending remote message_id");
    }
    return rc;
  }

  void* copy = tavrin_v2_frame_alloc(request_length);
  if (copy == nullptr) {
    if (!withdraw(runtime, waiter, async)) return TAVRIN_V2_STATUS_OK;
    if (async) *exchange = nullptr;
    return TAVRIN_V2_STATUS_NOMEM;
  }
  memcpy(copy, request, request_length);

  tavrin_v2_remote_reply_waiter_retain(waiter);  // the item's reference
  const tavrin_v2_owned_item_t item = {copy, request_length, kTavrinV2ItemFromPeer, waiter};
  const tavrin_v2_status_t queued = push_and_hand_over(runtime, item);
  if (queued != TAVRIN_V2_STATUS_OK) {
    tavrin_v2_frame_release(copy);
    tavrin_v2_remote_reply_waiter_release(waiter);  // the item's
    const char* text = nullptr;
    const int32_t reason = ingress_refusal(runtime, queued, &text);
    if (!withdraw(runtime, waiter, async)) return TAVRIN_V2_STATUS_OK;
    if (async) *exchange = nullptr;
    const tavrin_v2_status_t built = answer_with_deadletter(request, request_length, reason, text,
                                                            generation_of(runtime), reply_kind, reply, reply_length);
    return built == TAVRIN_V2_STATUS_OK ? built : queued;
  }
  if (async) {
    tavrin_v2_remote_reply_waiter_release(waiter);  // the sink holds its own
  } else {
    *pending = waiter;
  }
  return TAVRIN_V2_STATUS_OK;
}

}  // namespace

extern "C" {

tavrin_v2_status_t tavrin_v2_runtime_handle_remote_request(void* context, const uint8_t* request,
                                                           size_t request_length, uint32_t milliseconds_left,
                                                           uint32_t* reply_kind, uint8_t** reply,
                                                           size_t* reply_length, uint32_t* deadletter_reason,
                                                           char* detail, size_t detail_size) {
  auto* runtime = static_cast<tavrin_v2_runtime_t*>(context);
  if (runtime == nullptr || request == nullptr || request_length == 0 || reply_kind == nullptr ||
      reply == nullptr || reply_length == nullptr || deadletter_reason == nullptr) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  tavrin_v2_remote_reply_waiter_t* waiter = nullptr;
  tavrin_v2_status_t rc = admit_request(runtime, request, request_length, nullptr, nullptr, nullptr, &waiter,
                                        reply_kind, reply, reply_length, deadletter_reason, detail, detail_size);
  if (waiter == nullptr) return rc;

  int kind = kTavrinV2ReplyKindNone;
  void* payload = nullptr;
  uint64_t payload_length = 0;
  int reason = kReasonDeliveryFailed;
  const uint32_t wait_ms = milliseconds_left != 0 ? milliseconds_left : kDefaultReplyWaitMs;
  rc = tavrin_v2_remote_reply_waiter_wait(waiter, wait_ms, &kind, &payload, &payload_length, &reason, detail,
                                          detail_size);
  if (rc == TAVRIN_V2_STATUS_WOULD_BLOCK) {
    *deadletter_reason = kReasonRemoteReplyTimeout;
    note_expiry(runtime, waiter);
    tavrin_v2_remote_reply_waiter_release(waiter);
    return TAVRIN_V2_STATUS_IO;
  }
  // Whoever completed the waiter normally took its entry first; make sure
  // no path leaves one behind.
  tavrin_v2_remote_reply_registry_take_by_pointer(&runtime->reply_registry, waiter);
  if (rc != TAVRIN_V2_STATUS_OK) {
    tavrin_v2_remote_reply_waiter_release(waiter);
    return TAVRIN_V2_STATUS_IO;
  }

  const bool answered = kind == kTavrinV2ReplyKindResponse || kind == kTavrinV2ReplyKindDeadletter;
  if (answered && payload != nullptr && payload_length != 0) {
    auto* bytes = static_cast<uint8_t*>(tavrin_v2_alloc(static_cast<size_t>(payload_length)));
    if (bytes == nullptr) {
      tavrin_v2_remote_reply_payload_release(kind, payload);
      tavrin_v2_remote_reply_waiter_release(waiter);
      *reply_kind = kTavrinV2ReplyKindNone;
      *deadletter_reason = kReasonDeliveryFailed;
      return TAVRIN_V2_STATUS_NOMEM;
    }
    memcpy(bytes, payload, static_cast<size_t>(payload_length));
    *reply = bytes;
    *reply_length = static_cast<size_t>(payload_length);
  }
  tavrin_v2_remote_reply_payload_release(kind, payload);
  tavrin_v2_remote_reply_waiter_release(waiter);
  *reply_kind = static_cast<uint32_t>(answered ? kind : kTavrinV2ReplyKindNone);
  *deadletter_reason = static_cast<uint32_t>(reason);
  return answered ? TAVRIN_V2_STATUS_OK : TAVRIN_V2_STATUS_BAD_STATE;
}

tavrin_v2_status_t tavrin_v2_runtime_begin_remote_request(void* context, const uint8_t* request,
                                                          size_t request_length, uint32_t milliseconds_left,
                                                          tavrin_v2_transport_reply_sink_t sink, void* sink_user,
                                                          void** exchange, uint32_t* reply_kind, uint8_t** reply,
                                                          size_t* reply_length, uint32_t* deadletter_reason,
                                                          char* detail, size_t detail_size) {
  (void)milliseconds_left;  // the engine keeps the deadline
  auto* runtime = static_cast<tavrin_v2_runtime_t*>(context);
  if (exchange != nullptr) *exchange = nullptr;
  if (runtime == nullptr || request == nullptr || request_length == 0 || sink == nullptr || exchange == nullptr ||
      reply_kind == nullptr || reply == nullptr || reply_length == nullptr || deadletter_reason == nullptr) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  tavrin_v2_remote_reply_waiter_t* waiter = nullptr;
  return admit_request(runtime, request, request_length, sink, sink_user, exchange, &waiter, reply_kind, reply,
                       reply_length, deadletter_reason, detail, detail_size);
}

void tavrin_v2_runtime_end_remote_request(void* context, void* exchange, int expired) {
  auto* runtime = static_cast<tavrin_v2_runtime_t*>(context);
  auto* waiter = static_cast<tavrin_v2_remote_reply_waiter_t*>(exchange);
  if (runtime == nullptr || waiter == nullptr) return;
  int was_pending = 0;
  if (!tavrin_v2_remote_reply_waiter_detach_sink(waiter, expired, &was_pending)) return;
  if (expired) {
    // The deadline ended the exchange: the peer gets no reply. A response
    // that completed it after the deadline, which the sink refused, is late;
    // one still to come finds the tombstone or the expired waiter.
    note_expiry(runtime, waiter);
    if (!was_pending && tavrin_v2_remote_reply_waiter_kind(waiter) == kTavrinV2ReplyKindResponse) {
      tavrin_v2_runtime_note_late_remote_reply_drop(runtime);
    }
  } else {
    tavrin_v2_remote_reply_registry_take_by_pointer(&runtime->reply_registry, waiter);
  }
  tavrin_v2_remote_reply_waiter_release(waiter);  // the sink's
}

void tavrin_v2_runtime_note_remote_reply_unsent(void* context, const tavrin_v2_transport_failure_t* failure) {
  auto* runtime = static_cast<tavrin_v2_runtime_t*>(context);
  if (runtime == nullptr || failure == nullptr) return;
  count(runtime, kCounterRemoteRepliesUnsent);
  record_inbound_failure(runtime, *failure);
}

void tavrin_v2_runtime_handle_inbound_transport_failure(void* context, const tavrin_v2_transport_failure_t* failure) {
  auto* runtime = static_cast<tavrin_v2_runtime_t*>(context);
  if (runtime == nullptr || failure == nullptr) return;
  record_inbound_failure(runtime, *failure);
}

}  // extern "C"
