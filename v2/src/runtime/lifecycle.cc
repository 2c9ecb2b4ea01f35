// Taking a runtime into service and out of it: host handles, start with its
// unwind, stop, and direct submission.
#include <string.h>

#include "commons/tavrin_commons.h"
#include "v2/src/host/abi.h"
#include "v2/src/host/alloc.h"
#include "v2/src/runtime/info.h"
#include "v2/src/runtime/route_table.h"
#include "v2/src/runtime/inbound.h"
#include "v2/src/runtime/lifecycle.h"
#include "v2/src/runtime/pipeline.h"

namespace {

using tavrin::v2::count;
using tavrin::v2::counter;
using tavrin::v2::port::MutexLock;

template <int (*Body)(tavrin_v2_runtime_t*)>
int thread_entry(void* runtime) {
  return Body(static_cast<tavrin_v2_runtime_t*>(runtime));
}

// The threads in the order start creates them; stop and the unwind end them
// in reverse.
struct ThreadSpec {
  unsigned which;
  tavrin_v2_thread_fn_t entry;
};
constexpr ThreadSpec kStartOrder[] = {
    {kThreadDeliveredWriter, thread_entry<tavrin_v2_runtime_delivered_request_outbound_main>},
    {kThreadResponseWriter, thread_entry<tavrin_v2_runtime_response_outbound_main>},
    {kThreadDeadletterWriter, thread_entry<tavrin_v2_runtime_deadletter_outbound_main>},
    {kThreadProcessor, thread_entry<tavrin_v2_runtime_processor_main>},
    {kThreadLocal, thread_entry<tavrin_v2_runtime_local_main>},
    {kThreadRemote, thread_entry<tavrin_v2_runtime_remote_main>},
    {kThreadControl, thread_entry<tavrin_v2_runtime_control_main>},
    {kThreadIngress, thread_entry<tavrin_v2_runtime_ingress_main>},
};
constexpr unsigned kPipelineJoinOrder[] = {kThreadIngress, kThreadControl, kThreadProcessor, kThreadLocal,
                                           kThreadRemote};
constexpr unsigned kWriterJoinOrder[] = {kThreadDeliveredWriter, kThreadDeadletterWriter, kThreadResponseWriter};

void signal_all(tavrin::v2::port::Mutex* mu, tavrin::v2::port::CondVar* cv) {
  MutexLock lock(mu);
  cv->SignalAll();
}

void join_thread(tavrin_v2_runtime_t* runtime, unsigned which) {
  if (!runtime->thread_started[which]) return;
  tavrin_v2_thread_join(runtime->threads[which]);
  runtime->threads[which] = tavrin_v2_thread_t{};
  runtime->thread_started[which] = 0;
}

void close_lanes(tavrin_v2_runtime_t* runtime) {
  for (auto& lane : runtime->lanes) tavrin_v2_outbound_lane_close(&lane);
}

// Ends what a failed start began, newest first. Called with the runtime lock
// held; releases it only while joining.
void unwind_threads_locked(tavrin_v2_runtime_t* runtime) {
  // Once the processor runs, the workers must see stopping to end.
  if (runtime->thread_started[kThreadProcessor]) runtime->stopping.store(1);
  tavrin_v2_runtime_wake_all_threads(runtime);
  close_lanes(runtime);
  // Another start must not begin while the lock is released for the joins.
  runtime->start_unwinding = 1;
  runtime->lock.Unlock();
  tavrin_v2_runtime_join_pipeline_threads(runtime);
  tavrin_v2_runtime_join_writer_threads(runtime);
  runtime->lock.Lock();
  runtime->start_unwinding = 0;
}

void close_waiters_locked(tavrin_v2_runtime_t* runtime) {
  if (runtime->control_waiter_open) tavrin_v2_waiter_close(&runtime->control_waiter);
  if (runtime->request_waiter_open) tavrin_v2_waiter_close(&runtime->request_waiter);
  runtime->control_waiter_open = runtime->request_waiter_open = 0;
}

void destroy_readers_locked(tavrin_v2_runtime_t* runtime) {
  tavrin_v2_frame_reader_destroy(runtime->control_reader);
  tavrin_v2_frame_reader_destroy(runtime->request_reader);
  runtime->control_reader = runtime->request_reader = nullptr;
}

// Everything start does under the runtime lock; -3 or -5 leave the runtime
// created with nothing of start's left over.
tavrin_v2_status_t start_locked(tavrin_v2_runtime_t* runtime) {
  if (runtime->state != TAVRIN_V2_RUNTIME_CREATED || runtime->start_unwinding || !runtime->snapshot_present ||
      !tavrin_v2_transport_host_handles_exported(&runtime->transport)) {
    return TAVRIN_V2_STATUS_BAD_STATE;
  }
  runtime->request_reader = tavrin_v2_frame_reader_create(tavrin_v2_transport_request_read_fd(&runtime->transport),
                                                          runtime->request_max_frame_size);
  runtime->control_reader = tavrin_v2_frame_reader_create(tavrin_v2_transport_control_read_fd(&runtime->transport),
                                                          kTavrinV2ControlMaxFrameSize);
  if (runtime->request_reader == nullptr || runtime->control_reader == nullptr) {
    destroy_readers_locked(runtime);
    return TAVRIN_V2_STATUS_IO;
  }

  // Fall back to every interface only when the host named no addresses.
  const int fallback_to_any = runtime->network.configured ? 0 : 1;
  static const tavrin_v2_transport_exchange_ops_t kExchanges = {tavrin_v2_runtime_begin_remote_request,
                                                                 tavrin_v2_runtime_end_remote_request,
                                                                 tavrin_v2_runtime_note_remote_reply_unsent};
  tavrin_v2_transport_provider_set_exchange_ops(runtime->provider, &kExchanges);
  if (tavrin_v2_transport_provider_start(runtime->provider, runtime->local_binding_host, runtime->local_binding_port,
                                         fallback_to_any, tavrin_v2_runtime_handle_remote_request, runtime,
                                         tavrin_v2_runtime_handle_inbound_transport_failure, runtime) != 0) {
    destroy_readers_locked(runtime);
    return TAVRIN_V2_STATUS_IO;
  }

  bool ok = tavrin_v2_waiter_open(&runtime->request_waiter, tavrin_v2_transport_request_read_fd(&runtime->transport)) == 0;
  if (ok) runtime->request_waiter_open = 1;
  ok = ok && tavrin_v2_waiter_open(&runtime->control_waiter, tavrin_v2_transport_control_read_fd(&runtime->transport)) == 0;
  if (ok) runtime->control_waiter_open = 1;

  if (ok) {
    runtime->stopping.store(0);
    runtime->running.store(0);
    for (unsigned i = 0; i < kTavrinV2CountersResetAtStart; ++i) counter(runtime, static_cast<tavrin_v2_runtime_counter_t>(i)).store(0);
    for (unsigned lane = 0; lane < kLaneCount; ++lane) {
      counter(runtime, static_cast<tavrin_v2_runtime_counter_t>(kCounterDeliveredLaneDropped + lane)).store(0);
      runtime->lane_drops_reported[lane] = 0;
    }
    counter(runtime, kCounterRemoteRepliesUnsent).store(0);
    runtime->stop_give_up_at_ns.store(0);
    // A failed start before this one closed the lanes; its writers are gone.
    for (auto& lane : runtime->lanes) tavrin_v2_outbound_lane_reopen(&lane);

    const bool separate_delivered = tavrin_v2_transport_separate_delivered_request_lane_enabled(&runtime->transport);
    for (const ThreadSpec& spec : kStartOrder) {
      if (spec.which == kThreadDeliveredWriter && !separate_delivered) continue;
      if (tavrin_v2_thread_start(&runtime->threads[spec.which], spec.entry, runtime) != 0) {
        unwind_threads_locked(runtime);
        ok = false;
        break;
      }
      runtime->thread_started[spec.which] = 1;
    }
  }
  if (!ok) {
    close_waiters_locked(runtime);
    tavrin_v2_transport_provider_stop(runtime->provider);
    destroy_readers_locked(runtime);
    return TAVRIN_V2_STATUS_IO;
  }
  runtime->state = TAVRIN_V2_RUNTIME_STARTED;
  runtime->running.store(1);
  return TAVRIN_V2_STATUS_OK;
}

}  // namespace

extern "C" {

void tavrin_v2_runtime_wake_all_threads(tavrin_v2_runtime_t* runtime) {
  if (runtime->request_waiter_open) tavrin_v2_waiter_notify(&runtime->request_waiter);
  if (runtime->control_waiter_open) tavrin_v2_waiter_notify(&runtime->control_waiter);
  signal_all(&runtime->processor_wake_mu, &runtime->processor_wake);
  signal_all(&runtime->local_wake_mu, &runtime->local_wake);
  signal_all(&runtime->remote_wake_mu, &runtime->remote_wake);
  for (auto& lane : runtime->lanes) tavrin_v2_outbound_lane_wake_producers(&lane);
}

void tavrin_v2_runtime_join_pipeline_threads(tavrin_v2_runtime_t* runtime) {
  for (unsigned which : kPipelineJoinOrder) join_thread(runtime, which);
}

void tavrin_v2_runtime_finish_lanes(tavrin_v2_runtime_t* runtime) {
  static constexpr unsigned kWriterOf[kLaneCount] = {kThreadDeliveredWriter, kThreadResponseWriter,
                                                     kThreadDeadletterWriter};
  for (unsigned lane = 0; lane < kLaneCount; ++lane) {
    if (runtime->thread_started[kWriterOf[lane]]) tavrin_v2_outbound_lane_flush(&runtime->lanes[lane]);
  }
  close_lanes(runtime);
}

void tavrin_v2_runtime_join_writer_threads(tavrin_v2_runtime_t* runtime) {
  for (unsigned which : kWriterJoinOrder) join_thread(runtime, which);
}

void tavrin_v2_runtime_bound_stop(tavrin_v2_runtime_t* runtime) {
  uint64_t now = 0;
  if (tavrin_commons_monotonic_now_ns(&now) != 0) return;
  uint64_t unset = 0;
  (void)runtime->stop_give_up_at_ns.compare_exchange_strong(unset, now + kTavrinV2StopBoundNs);
}

void tavrin_v2_runtime_report_lane_drops(tavrin_v2_runtime_t* runtime) {
  for (unsigned lane = 0; lane < kLaneCount; ++lane) {
    const uint64_t total =
        counter(runtime, static_cast<tavrin_v2_runtime_counter_t>(kCounterDeliveredLaneDropped + lane)).load();
    const uint64_t since = total - runtime->lane_drops_reported[lane];
    if (since == 0) continue;
    runtime->lane_drops_reported[lane] = total;
    tavrin_v2_runtime_record_monitor_event(runtime, kTavrinV2EventLaneFramesDropped, lane + 1, since, total);
  }
}

tavrin_v2_status_t tavrin_v2_runtime_clock_monotonic_now_ns(uint64_t* out) {
  if (out == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  return tavrin_commons_monotonic_now_ns(out) == 0 ? TAVRIN_V2_STATUS_OK : TAVRIN_V2_STATUS_IO;
}

uint64_t tavrin_v2_runtime_monotonic_deadline_after_ms(uint64_t now_ns, uint32_t ms) {
  return tavrin_commons_deadline_after_ms(now_ns, ms);
}

tavrin_v2_status_t tavrin_v2_runtime_dup_bytes(const void* src, size_t length, void** out) {
  if (src == nullptr || out == nullptr || length == 0) return TAVRIN_V2_STATUS_INVALID_ARG;
  void* copy = tavrin_v2_frame_alloc(length);
  if (copy == nullptr) return TAVRIN_V2_STATUS_NOMEM;
  memcpy(copy, src, length);
  *out = copy;
  return TAVRIN_V2_STATUS_OK;
}

char* tavrin_v2_runtime_dup_optional_cstr(const char* text) {
  return text != nullptr ? tavrin_v2_runtime_dup_cstr(text) : nullptr;
}

tavrin_v2_status_t tavrin_v2_runtime_get_host_handles(tavrin_v2_runtime_t* runtime,
                                                      tavrin_v2_host_handles_t* handles) {
  if (runtime == nullptr || handles == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  return tavrin::v2::c_boundary([&]() -> tavrin_v2_status_t {
    MutexLock lock(&runtime->lock);
    if (runtime->state != TAVRIN_V2_RUNTIME_CREATED || tavrin_v2_transport_host_handles_exported(&runtime->transport)) {
      return TAVRIN_V2_STATUS_BAD_STATE;
    }
    return tavrin_v2_transport_export_host_handles(&runtime->transport, handles);
  });
}

tavrin_v2_status_t tavrin_v2_runtime_start(tavrin_v2_runtime_t* runtime) {
  if (runtime == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  const tavrin_v2_status_t rc = tavrin::v2::c_boundary([&]() -> tavrin_v2_status_t {
    MutexLock lock(&runtime->lock);
    return start_locked(runtime);
  });
  if (rc != TAVRIN_V2_STATUS_OK) return rc;
  tavrin_v2_runtime_record_monitor_event(runtime, kTavrinV2EventStarted, 0, 0, 0);
  tavrin_v2_runtime_lifecycle_log_at("runtime_started", "v2/src/runtime.cc", 5136);
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_runtime_stop(tavrin_v2_runtime_t* runtime) {
  if (runtime == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  return tavrin::v2::c_boundary([&]() -> tavrin_v2_status_t {
    {
      MutexLock lock(&runtime->lock);
      // A stop already under way owns the joins.
      if (runtime->state != TAVRIN_V2_RUNTIME_STARTED || runtime->stopping.load() != 0) {
        return TAVRIN_V2_STATUS_BAD_STATE;
      }
      // Set before stopping, which lanes look at first.
      tavrin_v2_runtime_bound_stop(runtime);
      runtime->stopping.store(1);
      runtime->running.store(0);
      tavrin_v2_runtime_wake_all_threads(runtime);
      // A peer that does not answer must not hold stop until the deadline.
      tavrin_v2_transport_provider_abort_submissions(runtime->provider);
    }
    tavrin_v2_runtime_join_pipeline_threads(runtime);
    // The host still gets what the workers handed over while it reads.
    tavrin_v2_runtime_finish_lanes(runtime);
    tavrin_v2_runtime_join_writer_threads(runtime);
    tavrin_v2_transport_close_terminal_write_lanes(&runtime->transport);
    tavrin_v2_runtime_report_lane_drops(runtime);
    {
      MutexLock lock(&runtime->lock);
      tavrin_v2_remote_reply_registry_abort(&runtime->reply_registry, "runtime stopped");
      close_waiters_locked(runtime);
      destroy_readers_locked(runtime);
      tavrin_v2_transport_provider_stop(runtime->provider);
      runtime->state = TAVRIN_V2_RUNTIME_STOPPED;
    }
    tavrin_v2_runtime_record_monitor_event(runtime, kTavrinV2EventStopped, 0, 0, 0);
    tavrin_v2_runtime_lifecycle_log_at("runtime_stopped", "v2/src/runtime.cc", 5219);
    return TAVRIN_V2_STATUS_OK;
  });
}

tavrin_v2_status_t tavrin_v2_runtime_submit_envelope(tavrin_v2_runtime_t* runtime, const void* bytes, size_t length) {
  if (runtime == nullptr || bytes == nullptr || length == 0) return TAVRIN_V2_STATUS_INVALID_ARG;
  return tavrin::v2::c_boundary([&]() -> tavrin_v2_status_t {
    if (runtime->running.load(std::memory_order_acquire) == 0) {
      return runtime->stopping.load() != 0 ? TAVRIN_V2_STATUS_CLOSED : TAVRIN_V2_STATUS_BAD_STATE;
    }
    void* copy = nullptr;
    tavrin_v2_status_t rc = tavrin_v2_runtime_dup_bytes(bytes, length, &copy);
    if (rc != TAVRIN_V2_STATUS_OK) return rc;
    tavrin_v2_owned_item_t item = {};
    item.frame = copy;
    item.length = length;
    rc = tavrin_v2_runtime_enqueue_owned_item(runtime, &item);
    if (rc != TAVRIN_V2_STATUS_OK) {
      tavrin_v2_frame_release(copy);
      if (rc == TAVRIN_V2_STATUS_WOULD_BLOCK) count(runtime, kCounterQueueRejections);
    }
    return rc;
  });
}

}  // extern "C"
