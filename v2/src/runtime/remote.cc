// The remote worker: delivers each job of the remote ring to another runtime
// over TCP and, when an endpoint certainly never took the envelope, tries
// the route's other endpoints under the same snapshot generation until one
// answers or the job's time runs out.
#include <stdio.h>
#include <string.h>

#include <string>

#include "commons/tavrin_commons.h"
#include "v2/src/host/alloc.h"
#include "v2/src/wire/envelope.h"
#include "v2/src/host/frame.h"
#include "v2/src/port/socket.h"
#include "v2/src/runtime/emit.h"
#include "v2/src/runtime/pipeline.h"

namespace {

// How long an idle worker keeps the last per-request connection before it
// closes it anyway.
constexpr uint64_t kLingeringCloseNs = 10 * 1000000ull;

// The one connection of a finished attempt still to be closed. A close
// costs the worker several microseconds (the FIN crosses loopback at once),
// and the host it just woke runs on the worker's processor only once the
// worker sleeps: so it waits until the worker is woken for the next job
// (while the peer works on that one) or has idled kLingeringCloseNs.
using LingeringSocket = tavrin::v2::port::OwnedSocket;

// An attempt's exchange, freed when the attempt is over (after its reply
// was passed on); its connection of its own lingers.
class AttemptExchange {
 public:
  AttemptExchange(tavrin_v2_remote_exchange_t* exchange, LingeringSocket* lingering)
      : exchange_(exchange), lingering_(lingering) {}
  ~AttemptExchange() {
    if (exchange_ == nullptr) return;
    const int fd = tavrin_v2_transport_remote_exchange_discard_keeping_socket(exchange_);
    if (fd >= 0) lingering_->reset(fd);
  }
  AttemptExchange(const AttemptExchange&) = delete;
  AttemptExchange& operator=(const AttemptExchange&) = delete;

 private:
  tavrin_v2_remote_exchange_t* const exchange_;
  LingeringSocket* const lingering_;
};

using tavrin::v2::count;
using tavrin::v2::port::MutexLock;

constexpr size_t kFirstHeapCapacity = 8;
constexpr uint64_t kNsPerMs = 1000000u;

constexpr uint32_t kEventRemoteResponseForwarded = 7;
constexpr uint32_t kEventRemoteDeadletterForwarded = 8;

enum : int32_t {
  kReasonQueueRejected = 4,
  kReasonLocalHandoffFailed = 5,
  kReasonDeliveryFailed = 6,
  kReasonRemoteTransportFailed = 7,
  kReasonRuntimeStopped = 8,
  kReasonExpiredBeforeDelivery = 13,
  kLastReason = 15,
};

constexpr const char* kStoppedDuringDelivery = "runtime stopped during remote delivery";

void copy_text(char* detail, const char* text) {
  if (detail == nullptr) return;
  snprintf(detail, kTavrinV2RemoteDetailSize, "%s", text != nullptr ? text : "");
}

uint32_t cap_u32(size_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n); }

uint32_t attempts_of(const tavrin_v2_remote_outbound_job_t* job) {
  return cap_u32(tavrin_v2_remote_endpoint_attempt_list_count(&job->attempts));
}

// One more endpoint than those listed, for the attempt that just ended.
uint32_t attempts_with_current(const tavrin_v2_remote_outbound_job_t* job) {
  const uint32_t c = attempts_of(job);
  return c == UINT32_MAX ? c : c + 1;
}

// Every deadletter for a job: its waiter leaves the registry first, so a
// late reply cannot match it too.
void deadletter_job(tavrin_v2_runtime_t* runtime, tavrin_v2_remote_outbound_job_t* job, int32_t reason,
                    const char* text, uint32_t attempt_count, const tavrin_v2_transport_failure_t* failure) {
  if (job->reply_waiter != nullptr) {
    tavrin_v2_remote_reply_registry_take_by_pointer(&runtime->reply_registry, job->reply_waiter);
  }
  tavrin_v2_emit_deadletter_with_endpoint_attempt_count(runtime, job->frame, job->length, reason, text,
                                                        job->generation, job->endpoint_host, job->endpoint_port,
                                                        attempt_count, failure, job->reply_waiter);
}

// A response from the other runtime goes back to whoever asked: the peer's
// waiting exchange, or the host. Takes the reply.
void forward_response(tavrin_v2_runtime_t* runtime, tavrin_v2_remote_outbound_job_t* job, uint8_t* reply,
                      size_t length) {
  const uint32_t c = attempts_of(job);
  count(runtime, kCounterRemoteResponsesForwarded);
  tavrin_v2_runtime_record_monitor_event(runtime, kEventRemoteResponseForwarded, 0, 0, attempts_with_current(job));
  if (c > 0) count(runtime, kCounterRemoteFailoverRecoveries);
  if (job->reply_waiter == nullptr) {
    tavrin_v2_runtime_enqueue_response_owned(runtime, reply, length, kTavrinV2FrameOwnershipHeap);
    return;
  }
  tavrin_v2_remote_reply_registry_take_by_pointer(&runtime->reply_registry, job->reply_waiter);
  // The waiter hands responses on as frame buffers, not heap memory.
  void* copy = length > 0 && reply != nullptr ? tavrin_v2_frame_alloc(length) : nullptr;
  if (copy != nullptr) memcpy(copy, reply, length);
  tavrin_v2_free(reply);
  if (copy != nullptr) {
    tavrin_v2_remote_reply_waiter_complete(job->reply_waiter, kTavrinV2ReplyKindResponse, 0, copy, length, nullptr);
  } else {
    tavrin_v2_remote_reply_waiter_complete(job->reply_waiter, kTavrinV2ReplyKindNone, kReasonDeliveryFailed, nullptr,
                                           0, "failed to copy remote reply payload");
  }
}

// A final deadletter from the other runtime keeps its reason and detail;
// only its attempt count is ours. Takes the reply.
void forward_deadletter(tavrin_v2_runtime_t* runtime, tavrin_v2_remote_outbound_job_t* job, uint8_t* reply,
                        size_t length, const tavrin_v2_forwarded_deadletter_t& forwarded) {
  const uint32_t tried = attempts_with_current(job);
  count(runtime, kCounterRemoteDeadlettersForwarded);
  tavrin_v2_runtime_record_monitor_event(runtime, kEventRemoteDeadletterForwarded, 0,
                                         static_cast<uint64_t>(static_cast<int64_t>(forwarded.reason)), tried);
  // Unstamped is still better than nothing if the rewrite fails.
  (void)tavrin_v2_remote_failover_stamp_forwarded_deadletter_attempt_count(&reply, &length, tried);
  count(runtime, kCounterDeadlettersEmitted);
  if (job->reply_waiter == nullptr) {
    tavrin_v2_runtime_enqueue_deadletter_owned(runtime, reply, length);
    return;
  }
  tavrin_v2_remote_reply_registry_take_by_pointer(&runtime->reply_registry, job->reply_waiter);
  tavrin_v2_remote_reply_waiter_complete(job->reply_waiter, kTavrinV2ReplyKindDeadletter, forwarded.reason, reply,
                                         length, forwarded.detail);
}

// The job's own message id, which a peer's reply must name.
std::string message_id_of(const tavrin_v2_remote_outbound_job_t* job) {
  tavrin_v2_envelope_view_t view;
  tavrin_v2_envelope_view_init(&view);
  std::string id;
  if (tavrin_v2_transport_parse_envelope_view(static_cast<const uint8_t*>(job->frame), job->length, &view, nullptr,
                                              0) == TAVRIN_V2_STATUS_OK &&
      view.message_id != nullptr) {
    id = view.message_id;
  }
  tavrin_v2_envelope_view_cleanup(&view);
  return id;
}

// Why a peer's response cannot go to the requester, or null when it can: it
// must be a response envelope that answers this very request.
const char* response_fault(const tavrin_v2_remote_outbound_job_t* job, const uint8_t* reply, size_t length) {
  if (reply == nullptr || length == 0) return "remote endpoint returned an empty response";
  tavrin_v2_envelope_view_t view;
  tavrin_v2_envelope_view_init(&view);
  const char* fault = nullptr;
  if (tavrin_v2_transport_parse_envelope_view(reply, length, &view, nullptr, 0) != TAVRIN_V2_STATUS_OK ||
      view.kind != TAVRIN_V2_MESSAGE_KIND_RESPONSE ||
      tavrin_v2_validate_envelope_semantics(&view, nullptr, 0) != TAVRIN_V2_STATUS_OK) {
    fault = "remote endpoint returned a malformed response";
  } else if (message_id_of(job) != view.correlation_id) {
    fault = "remote endpoint returned a response for another request";
  }
  tavrin_v2_envelope_view_cleanup(&view);
  return fault;
}

// The time left for the job's next attempt in milliseconds (its timeout
// when it has no deadline); false when the clock cannot be read.
bool attempt_budget(const tavrin_v2_remote_outbound_job_t* job, uint32_t* budget) {
  *budget = job->timeout_ms;
  if (job->deadline_ns == 0) return true;
  uint64_t now = 0;
  if (tavrin_commons_monotonic_now_ns(&now) != 0) return false;
  *budget = tavrin_v2_remote_failover_remaining_timeout_ms(now, job->deadline_ns);
  return true;
}

// Runs attempts until one ends the job.
void deliver(tavrin_v2_runtime_t* runtime, tavrin_v2_remote_outbound_job_t* job, LingeringSocket* lingering) {
  static const tavrin_v2_transport_failure_t kMalformed = {
      TAVRIN_V2_FAILURE_DOMAIN_PROTOCOL, TAVRIN_V2_FAILURE_PHASE_READ, TAVRIN_V2_FAILURE_CODE_RESPONSE_MALFORMED,
      TAVRIN_V2_FAILURE_CERTAINTY_AMBIGUOUS, TAVRIN_V2_FAILURE_SCOPE_CONNECTION};
  static const tavrin_v2_transport_failure_t kDecodeMemory = {
      TAVRIN_V2_FAILURE_DOMAIN_RESOURCE, TAVRIN_V2_FAILURE_PHASE_READ, TAVRIN_V2_FAILURE_CODE_ALLOCATION_FAILED,
      TAVRIN_V2_FAILURE_CERTAINTY_AMBIGUOUS, TAVRIN_V2_FAILURE_SCOPE_LOCAL_PROFILE};

  for (;;) {
    const uint32_t c = attempts_of(job);
    // Stop aborted the attempt that failed over here.
    if (c > 0 && runtime->stopping.load() != 0) {
      deadletter_job(runtime, job, kReasonRuntimeStopped, kStoppedDuringDelivery, c, nullptr);
      return;
    }
    // A request the routing thread already wrote had its budget then.
    tavrin_v2_remote_exchange_t* const sent = job->exchange;
    job->exchange = nullptr;
    const AttemptExchange attempt(sent, lingering);
    uint32_t budget = 0;
    if (sent == nullptr && !attempt_budget(job, &budget)) {
      deadletter_job(runtime, job, kReasonDeliveryFailed, "failed to capture remaining remote delivery budget", c,
                     nullptr);
      return;
    }
    if (sent == nullptr && budget == 0) {
      if (c > 0) count(runtime, kCounterRemoteFailoverExhausted);
      deadletter_job(runtime, job, kReasonExpiredBeforeDelivery,
                     "remote delivery budget expired before transport attempt", c, nullptr);
      return;
    }

    uint32_t kind = 0;
    uint8_t* reply = nullptr;
    size_t reply_length = 0;
    uint32_t reason = kReasonDeliveryFailed;
    tavrin_v2_transport_failure_t failure = {};
    char detail[kTavrinV2RemoteDetailSize] = {};
    const tavrin_v2_status_t rc =
        sent != nullptr
            ? tavrin_v2_transport_provider_finish_remote(runtime->provider, sent, &kind, &reply, &reply_length,
                                                         &reason, &failure, detail, sizeof(detail))
            : tavrin_v2_transport_provider_submit_remote(
                  runtime->provider, static_cast<const uint8_t*>(job->frame), job->length, job->endpoint_host,
                  job->endpoint_port, budget, &kind, &reply, &reply_length, &reason, &failure, detail,
                  sizeof(detail));

    if (rc == TAVRIN_V2_STATUS_OK && kind == kTavrinV2ReplyKindResponse) {
      // A peer takes a one-way request with an empty response: delivered,
      // and nothing goes back to the requester.
      if (!job->expects_reply && reply_length == 0) {
        tavrin_v2_free(reply);
        if (c > 0) count(runtime, kCounterRemoteFailoverRecoveries);
        if (job->reply_waiter != nullptr) {
          tavrin_v2_remote_reply_registry_take_by_pointer(&runtime->reply_registry, job->reply_waiter);
          tavrin_v2_remote_reply_waiter_complete(job->reply_waiter, kTavrinV2ReplyKindResponse, 0, nullptr, 0,
                                                 nullptr);
        }
        return;
      }
      if (const char* fault = response_fault(job, reply, reply_length)) {
        tavrin_v2_free(reply);
        deadletter_job(runtime, job, kReasonRemoteTransportFailed, fault, attempts_with_current(job), &kMalformed);
        return;
      }
      forward_response(runtime, job, reply, reply_length);
      return;
    }

    if (rc == TAVRIN_V2_STATUS_OK && kind == kTavrinV2ReplyKindDeadletter) {
      tavrin_v2_forwarded_deadletter_t forwarded = {};
      switch (tavrin_v2_remote_failover_classify_forwarded_deadletter(reply, reply_length, &forwarded)) {
        case kTavrinV2ForwardedDeadletterMalformed:
          tavrin_v2_free(reply);
          deadletter_job(runtime, job, kReasonRemoteTransportFailed, "remote endpoint returned malformed deadletter",
                         attempts_with_current(job), &kMalformed);
          return;
        case kTavrinV2ForwardedDeadletterNoMemory:
          tavrin_v2_free(reply);
          deadletter_job(runtime, job, kReasonRemoteTransportFailed,
                         "failed to allocate forwarded deadletter decode state", attempts_with_current(job),
                         &kDecodeMemory);
          return;
        default:
          break;
      }
      if (!tavrin_v2_transport_deadletter_carries_message_id(reply, reply_length, message_id_of(job).c_str())) {
        tavrin_v2_free(reply);
        deadletter_job(runtime, job, kReasonRemoteTransportFailed,
                       "remote endpoint returned a deadletter for another request", attempts_with_current(job),
                       &kMalformed);
        return;
      }
      if (tavrin_v2_remote_failover_forwarded_deadletter_reason_is_retryable(forwarded.reason) == 0) {
        forward_deadletter(runtime, job, reply, reply_length, forwarded);
        return;
      }
      // The other runtime never handed the envelope to a handler: another
      // endpoint may still take it.
      tavrin_v2_free(reply);
      char failover_detail[kTavrinV2RemoteDetailSize] = {};
      if (tavrin_v2_runtime_prepare_remote_failover_attempt(runtime, job, failover_detail) == TAVRIN_V2_STATUS_OK) {
        count(runtime, kCounterRemoteFailoverAttempts);
        continue;
      }
      count(runtime, kCounterRemoteFailoverExhausted);
      deadletter_job(runtime, job, forwarded.reason,
                     forwarded.detail[0] != '\0' ? forwarded.detail
                                                 : "remote endpoint rejected before handler ownership",
                     attempts_of(job), nullptr);
      return;
    }

    tavrin_v2_free(reply);
    if (rc == TAVRIN_V2_STATUS_OK) {
      deadletter_job(runtime, job, kReasonDeliveryFailed, "remote transport returned no terminal result",
                     attempts_with_current(job), nullptr);
      return;
    }

    // The failure record still tells whether the envelope may have arrived.
    if (runtime->stopping.load() != 0) {
      deadletter_job(runtime, job, kReasonRuntimeStopped, kStoppedDuringDelivery, attempts_with_current(job),
                     &failure);
      return;
    }
    // A reason this runtime does not know is the peer's fault, not the host's.
    if (reason > kLastReason) {
      char text[kTavrinV2RemoteDetailSize];
      snprintf(text, sizeof(text), "remote endpoint gave unknown deadletter reason %u: %s", reason, detail);
      copy_text(detail, text);
      reason = kReasonRemoteTransportFailed;
    }
    const bool eligible = tavrin_v2_remote_failover_transport_failure_is_eligible(&failure) != 0;
    if (eligible) {
      // The failover's text, when it has one, replaces the provider's.
      if (tavrin_v2_runtime_prepare_remote_failover_attempt(runtime, job, detail) == TAVRIN_V2_STATUS_OK) {
        count(runtime, kCounterRemoteFailoverAttempts);
        continue;
      }
      count(runtime, kCounterRemoteFailoverExhausted);
    }
    deadletter_job(runtime, job, static_cast<int32_t>(reason),
                   detail[0] != '\0' ? detail : "remote transport adapter rejected remote delivery",
                   eligible ? attempts_of(job) : attempts_with_current(job), &failure);
    return;
  }
}

// The next job for the remote stage's token holder: one a routing thread
// handed over comes first (it left the ring before anything now queued),
// then the ring's head.
tavrin_v2_remote_outbound_job_t* next_job(tavrin_v2_runtime_t* runtime) {
  if (tavrin_v2_remote_outbound_job_t* handed = runtime->remote_handed.exchange(nullptr)) return handed;
  return tavrin_v2_runtime_take_remote_job(runtime);
}

void run_job(tavrin_v2_runtime_t* runtime, tavrin_v2_remote_outbound_job_t* job, LingeringSocket* lingering) {
  // A job whose request is out waits for its reply (a stop ends that wait).
  if (runtime->stopping.load() != 0 && job->exchange == nullptr) {
    deadletter_job(runtime, job, kReasonRuntimeStopped, "runtime stopped before remote delivery", attempts_of(job),
                   nullptr);
  } else {
    deliver(runtime, job, lingering);
  }
  tavrin_v2_remote_outbound_job_destroy(job);
}

}  // namespace

extern "C" {

void tavrin_v2_runtime_hand_over_remote_job(tavrin_v2_runtime_t* runtime, uint64_t depth) {
  tavrin_v2_stage_t* stage = &runtime->remote_stage;
  // Only a job that found the worker idle with nothing queued; a job still
  // waiting to be handed goes first.
  if (depth != 1 || !tavrin_v2_stage_try_claim(stage)) {
    tavrin_v2_remote_signal_worker(runtime);
    return;
  }
  tavrin_v2_remote_outbound_job_t* job = runtime->remote_handed.load() == nullptr ? next_job(runtime) : nullptr;
  if (job != nullptr && runtime->stopping.load() == 0) {
    uint32_t budget = 0;
    if (attempt_budget(job, &budget) && budget > 0) {
      job->exchange = tavrin_v2_transport_provider_send_remote_now(
          runtime->provider, static_cast<const uint8_t*>(job->frame), job->length, job->endpoint_host,
          job->endpoint_port, budget);
    }
  }
  if (job != nullptr) runtime->remote_handed.store(job);
  // The worker wakes while the peer works on the request.
  tavrin_v2_stage_release(stage, [] { return true; });
}

tavrin_v2_status_t tavrin_v2_remote_endpoint_attempt_list_record(tavrin_v2_remote_endpoint_attempt_list_t* list,
                                                                 const char* host, uint16_t port) {
  if (list == nullptr || host == nullptr || host[0] == '\0' || port == 0) return TAVRIN_V2_STATUS_INVALID_ARG;
  const tavrin_v2_endpoint_attempt_t wanted = {const_cast<char*>(host), port};
  for (size_t i = 0; i < list->count; ++i) {
    if (tavrin_v2_endpoint_attempt_matches(&list->attempts[i], &wanted)) return TAVRIN_V2_STATUS_OK;
  }
  char* copy = tavrin_v2_runtime_dup_cstr(host);
  if (copy == nullptr) return TAVRIN_V2_STATUS_NOMEM;
  if (list->count == list->capacity) {
    const size_t capacity = list->capacity == 0 ? kFirstHeapCapacity : list->capacity * 2;
    void* grown = tavrin_v2_realloc(list->attempts, capacity * sizeof(tavrin_v2_endpoint_attempt_t));
    if (grown == nullptr) {
      tavrin_v2_free(copy);
      return TAVRIN_V2_STATUS_NOMEM;
    }
    list->attempts = static_cast<tavrin_v2_endpoint_attempt_t*>(grown);
    list->capacity = capacity;
  }
  list->attempts[list->count++] = {copy, port};
  return TAVRIN_V2_STATUS_OK;
}

const tavrin_v2_endpoint_attempt_t* tavrin_v2_remote_endpoint_attempt_list_data(
    const tavrin_v2_remote_endpoint_attempt_list_t* list) {
  return list == nullptr ? nullptr : list->attempts;
}

size_t tavrin_v2_remote_endpoint_attempt_list_count(const tavrin_v2_remote_endpoint_attempt_list_t* list) {
  return list == nullptr ? 0 : list->count;
}

void tavrin_v2_remote_endpoint_attempt_list_cleanup(tavrin_v2_remote_endpoint_attempt_list_t* list) {
  tavrin_v2_remote_endpoint_attempt_list_clear(list);
}

uint32_t tavrin_v2_remote_failover_remaining_timeout_ms(uint64_t now_ns, uint64_t deadline_ns) {
  if (now_ns >= deadline_ns) return 0;
  const uint64_t left = deadline_ns - now_ns;
  const uint64_t ms = left / kNsPerMs + (left % kNsPerMs != 0 ? 1 : 0);
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

int tavrin_v2_remote_failover_transport_failure_is_eligible(const tavrin_v2_transport_failure_t* failure) {
  return failure != nullptr && failure->certainty == TAVRIN_V2_FAILURE_CERTAINTY_NOT_DELIVERED &&
                 failure->scope == TAVRIN_V2_FAILURE_SCOPE_ENDPOINT
             ? 1
             : 0;
}

int tavrin_v2_remote_failover_forwarded_deadletter_reason_is_retryable(int32_t reason) {
  return reason == kReasonQueueRejected || reason == kReasonLocalHandoffFailed || reason == kReasonRuntimeStopped
             ? 1
             : 0;
}

tavrin_v2_status_t tavrin_v2_remote_failover_parse_forwarded_deadletter(const uint8_t* bytes, size_t length,
                                                                        tavrin_v2_forwarded_deadletter_t* out) {
  if (bytes == nullptr || length == 0 || out == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  *out = tavrin_v2_forwarded_deadletter_t{};
  return tavrin_v2_transport_parse_deadletter_metadata(bytes, length, &out->reason, &out->endpoint_attempt_count,
                                                       out->detail, sizeof(out->detail));
}

int tavrin_v2_remote_failover_classify_forwarded_deadletter(const uint8_t* bytes, size_t length,
                                                            tavrin_v2_forwarded_deadletter_t* out) {
  tavrin_v2_forwarded_deadletter_t scratch = {};
  tavrin_v2_forwarded_deadletter_t* decoded = out != nullptr ? out : &scratch;
  const tavrin_v2_status_t rc = tavrin_v2_remote_failover_parse_forwarded_deadletter(bytes, length, decoded);
  if (rc == TAVRIN_V2_STATUS_NOMEM) return kTavrinV2ForwardedDeadletterNoMemory;
  if (rc != TAVRIN_V2_STATUS_OK) return kTavrinV2ForwardedDeadletterMalformed;
  return tavrin_v2_remote_failover_forwarded_deadletter_reason_is_retryable(decoded->reason)
             ? kTavrinV2ForwardedDeadletterRetryable
             : kTavrinV2ForwardedDeadletterFinal;
}

tavrin_v2_status_t tavrin_v2_remote_failover_stamp_forwarded_deadletter_attempt_count(uint8_t** bytes,
                                                                                      size_t* length,
                                                                                      uint32_t count) {
  if (bytes == nullptr || length == nullptr || *bytes == nullptr || *length == 0) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  if (count == 0) return TAVRIN_V2_STATUS_OK;
  uint8_t* stamped = nullptr;
  size_t stamped_length = 0;
  const tavrin_v2_status_t rc =
      tavrin_v2_transport_rewrite_deadletter_endpoint_attempt_count(*bytes, *length, count, &stamped, &stamped_length);
  if (rc != TAVRIN_V2_STATUS_OK) return rc;
  tavrin_v2_free(*bytes);
  *bytes = stamped;
  *length = stamped_length;
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_runtime_prepare_remote_failover_attempt(tavrin_v2_runtime_t* runtime,
                                                                     tavrin_v2_remote_outbound_job_t* job,
                                                                     char* detail) {
  if (runtime == nullptr || job == nullptr) {
    copy_text(detail, "failed to record failed endpoint attempt");
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  tavrin_v2_status_t rc =
      tavrin_v2_remote_endpoint_attempt_list_record(&job->attempts, job->endpoint_host, job->endpoint_port);
  if (rc != TAVRIN_V2_STATUS_OK) {
    copy_text(detail, "failed to record failed endpoint attempt");
    return rc;
  }

  tavrin_v2_envelope_view_t view;
  tavrin_v2_envelope_view_init(&view);
  char parse_detail[kTavrinV2RemoteDetailSize] = {};
  rc = tavrin_v2_transport_parse_envelope_view(static_cast<const uint8_t*>(job->frame), job->length, &view,
                                               parse_detail, sizeof(parse_detail));
  if (rc != TAVRIN_V2_STATUS_OK) {
    tavrin_v2_envelope_view_cleanup(&view);
    copy_text(detail, parse_detail[0] != '\0' ? parse_detail : "failed to parse envelope for failover");
    return rc;
  }

  char* host = nullptr;
  uint16_t port = 0;
  {
    // Resolution moves the round-robin cursor and a new snapshot frees the
    // table, so both happen under the runtime lock.
    MutexLock lock(&runtime->lock);
    tavrin_v2_runtime_route_t* route = nullptr;
    if (!runtime->snapshot_present || runtime->active_generation != job->generation) {
      copy_text(detail, "route generation changed before failover attempt");
      rc = TAVRIN_V2_STATUS_BAD_STATE;
    } else if ((route = tavrin_v2_route_snapshot_find_route(runtime->routes, runtime->route_count, view.target)) ==
               nullptr) {
      copy_text(detail, "route disappeared before failover attempt");
      rc = TAVRIN_V2_STATUS_BAD_STATE;
    } else {
      const tavrin_v2_runtime_endpoint_t* endpoint = nullptr;
      rc = tavrin_v2_resolve_route_endpoint_excluding(
          route, &view, tavrin_v2_remote_endpoint_attempt_list_data(&job->attempts),
          tavrin_v2_remote_endpoint_attempt_list_count(&job->attempts), &endpoint, nullptr, detail,
          detail != nullptr ? kTavrinV2RemoteDetailSize : 0);
      if (rc == TAVRIN_V2_STATUS_OK && endpoint != nullptr) {
        host = tavrin_v2_runtime_dup_cstr(endpoint->host);
        port = endpoint->port;
        if (host == nullptr || port == 0) rc = TAVRIN_V2_STATUS_NOMEM;
      } else if (rc == TAVRIN_V2_STATUS_OK) {
        rc = TAVRIN_V2_STATUS_BAD_STATE;
      }
    }
  }
  tavrin_v2_envelope_view_cleanup(&view);
  if (rc != TAVRIN_V2_STATUS_OK) {
    tavrin_v2_free(host);
    return rc;
  }
  tavrin_v2_free(job->endpoint_host);
  job->endpoint_host = host;
  job->endpoint_port = port;
  return TAVRIN_V2_STATUS_OK;
}

int tavrin_v2_runtime_remote_main(tavrin_v2_runtime_t* runtime) {
  if (runtime == nullptr) return -1;
  tavrin_v2_stage_t* stage = &runtime->remote_stage;
  const tavrin_v2_job_ring_t& ring = runtime->remote_ring;
  const auto has_work = [&] {
    return tavrin_v2_job_ring_has_items(ring) || runtime->remote_handed.load() != nullptr ||
           runtime->stopping.load() != 0;
  };
  LingeringSocket lingering;
  tavrin_v2_stage_open(stage);
  for (;;) {
    uint64_t now = 0;
    if (lingering.get() < 0 || tavrin_commons_monotonic_now_ns(&now) != 0 ||
        !tavrin_v2_stage_claim_until(stage, has_work, now + kLingeringCloseNs)) {
      lingering.reset();
      tavrin_v2_stage_claim(stage, has_work);
    }
    lingering.reset();
    while (tavrin_v2_remote_outbound_job_t* job = next_job(runtime)) run_job(runtime, job, &lingering);
    if (tavrin_v2_runtime_stage_finished(runtime, stage, ring, &runtime->remote_queue_lock)) return 0;
    tavrin_v2_stage_release_own(stage);
  }
}

}  // extern "C"
