// The runtime record: sizing, create and destroy, worker signals and monitor
// events.
#include <string.h>

#include <new>

#include "commons/tavrin_commons.h"
#include "v2/src/host/abi.h"
#include "v2/src/host/alloc.h"
#include "v2/src/runtime/info.h"
#include "v2/src/runtime/auth.h"
#include "v2/src/runtime/emit.h"
#include "v2/src/runtime/internal.h"
#include "v2/src/runtime/lifecycle.h"

namespace {

using tavrin::v2::count;
using tavrin::v2::counter;

// Used when the host passes zero or a negative queue capacity; positive values are instead rounded
// up to a power of two and clamped at kMaxQueueCapacity.
constexpr int32_t kDefaultQueueCapacity = 4096;
constexpr int32_t kMaxQueueCapacity = 65536;
constexpr uint64_t kMiB = 1024 * 1024;
// Upper bound on the request reader's frame size, reached once the capacity is 65536 (65536 * 1024
// bytes) or above.
constexpr uint64_t kMaxRequestFrame = 64 * kMiB;
// Alignment of the runtime record's allocation; the record must be released through free_runtime,
// which uses the matching aligned free.
constexpr size_t kRuntimeAlignment = 64;

// Smallest power of two that is at least `capacity`, never below 2: 1 gives 2, 5 gives 8, 4096
// stays 4096. A power of two lets `mask` replace a modulo when indexing.
uint64_t ring_slots(int32_t capacity) {
  uint64_t slots = 2;
  while (slots < static_cast<uint64_t>(capacity)) slots <<= 1;
  return slots;
}

// Returns -1 for a null ring or a failed allocation, leaving the ring as it was; on success the
// slots are zeroed and head and tail both start at 0, so the ring is empty.
int ring_init(tavrin_v2_job_ring_t* ring, int32_t capacity, size_t slot_size) {
  if (ring == nullptr) return -1;
  const uint64_t slots = ring_slots(capacity);
  void* array = tavrin_v2_zalloc(slots, slot_size);
  if (array == nullptr) return -1;
  // Head and tail count up without wrapping; every access indexes with `i & mask`, which needs
  // `capacity` to be a power of two.
  ring->capacity = slots;
  ring->mask = slots - 1;
  ring->slots = array;
  ring->tail.store(0);
  ring->head.store(0);
  return 0;
}

// Leaves the ring with no slots and zero capacity and mask, so a drain loop that checks for null
// slots skips it.
void ring_free(tavrin_v2_job_ring_t* ring) {
  tavrin_v2_free(ring->slots);
  ring->slots = nullptr;
  ring->capacity = ring->mask = 0;
  ring->tail.store(0);
  ring->head.store(0);
}

// Turns a job still queued at destroy into a deadletter for its waiter or the
// deadletter lane.
template <typename Job>
void drain_job_at_destroy(tavrin_v2_runtime_t* runtime, Job* job, const char* text) {
  // The registry entry is taken out by pointer first, so the registry no longer holds this waiter
  // when the deadletter below is handed to it.
  if (job->reply_waiter != nullptr) {
    tavrin_v2_remote_reply_registry_take_by_pointer(&runtime->reply_registry, job->reply_waiter);
  }
  // Works for both local and remote jobs, since it reads only the frame, length, generation,
  // endpoint and waiter fields that both job types have.
  tavrin_v2_emit_deadletter_with_endpoint_attempt_count(runtime, job->frame, job->length, 8, text, job->generation,
                                                        job->endpoint_host, job->endpoint_port, 0, nullptr,
                                                        job->reply_waiter);
}

// Runs after the pipeline threads are joined, so nothing else consumes from these rings while they
// are walked from head to tail.
void drain_rings_at_destroy(tavrin_v2_runtime_t* runtime) {
  tavrin_v2_job_ring_t& ingress = runtime->ingress_ring;
  auto* items = static_cast<tavrin_v2_owned_item_t*>(ingress.slots);
  // A null slot array means the ring was never allocated, and the loop does nothing for it.
  for (uint64_t i = ingress.head.load(); items != nullptr && i != ingress.tail.load(); ++i) {
    tavrin_v2_owned_item_t& item = items[i & ingress.mask];
    // Only items that came from a peer and carry a waiter get a completion; every item's waiter is
    // still released and its frame freed below.
    if ((item.flags & kTavrinV2ItemFromPeer) != 0 && item.reply_waiter != nullptr) {
      tavrin_v2_remote_reply_waiter_complete(item.reply_waiter, kTavrinV2ReplyKindNone, 8, nullptr, 0,
                                             "runtime destroyed before remote request processing");
    }
    tavrin_v2_remote_reply_waiter_release(item.reply_waiter);
    tavrin_v2_frame_release(item.frame);
    // The slot is reset to an empty item so nothing it owned is referred to again.
    item = tavrin_v2_owned_item_t{};
  }
  // Setting head to tail marks the ring empty; the later ring_free then finds nothing queued.
  ingress.head.store(ingress.tail.load());

  tavrin_v2_job_ring_t& local = runtime->local_ring;
  auto* local_jobs = static_cast<tavrin_v2_local_delivery_job_t**>(local.slots);
  for (uint64_t i = local.head.load(); local_jobs != nullptr && i != local.tail.load(); ++i) {
    // Local and remote rings hold job pointers, not items; each job is turned into a deadletter,
    // destroyed, and its slot nulled.
    tavrin_v2_local_delivery_job_t*& job = local_jobs[i & local.mask];
    drain_job_at_destroy(runtime, job, "runtime destroyed before local delivery");
    tavrin_v2_local_delivery_job_destroy(job);
    job = nullptr;
  }
  local.head.store(local.tail.load());

  tavrin_v2_job_ring_t& remote = runtime->remote_ring;
  auto* remote_jobs = static_cast<tavrin_v2_remote_outbound_job_t**>(remote.slots);
  for (uint64_t i = remote.head.load(); remote_jobs != nullptr && i != remote.tail.load(); ++i) {
    tavrin_v2_remote_outbound_job_t*& job = remote_jobs[i & remote.mask];
    drain_job_at_destroy(runtime, job, "runtime destroyed before remote delivery");
    tavrin_v2_remote_outbound_job_destroy(job);
    job = nullptr;
  }
  remote.head.store(remote.tail.load());
}

// The memory is zeroed before construction, so fields the constructor leaves alone start at zero,
// which release_resources relies on when create fails part way.
tavrin_v2_runtime_t* allocate_runtime() {
  void* memory = tavrin_v2_zalloc_aligned(kRuntimeAlignment, 1, sizeof(tavrin_v2_runtime_t));
  if (memory == nullptr) return nullptr;
  return new (memory) tavrin_v2_runtime_t();
}

// Runs the destructor explicitly because the record was built by placement new in aligned memory,
// not by `new`.
void free_runtime(tavrin_v2_runtime_t* runtime) {
  runtime->~tavrin_v2_runtime_t();
  tavrin_v2_free_aligned(runtime);
}

// Releases everything create made once the record exists, newest first.
void release_resources(tavrin_v2_runtime_t* runtime) {
  // Lanes go in reverse index order, the opposite of how create initializes them.
  for (int lane = kLaneCount - 1; lane >= 0; --lane) tavrin_v2_outbound_lane_destroy(&runtime->lanes[lane]);
  ring_free(&runtime->remote_ring);
  ring_free(&runtime->local_ring);
  ring_free(&runtime->ingress_ring);
  // Frees each stage's parked list; this happens only after the stage threads have been joined,
  // when no thread can hold a stage token.
  tavrin_v2_stage_cleanup(&runtime->local_stage);
  tavrin_v2_stage_cleanup(&runtime->processor_stage);
  tavrin_v2_stage_cleanup(&runtime->remote_stage);
  tavrin_v2_remote_reply_registry_destroy(&runtime->reply_registry);
  // Nulled so the pointer is not used after it is destroyed.
  tavrin_v2_local_requests_destroy(runtime->local_requests);
  runtime->local_requests = nullptr;
  tavrin_v2_runtime_event_log_destroy(&runtime->event_log);
}

}  // namespace

extern "C" {

// Example: 1000 becomes 1024, 40000 becomes 65536, 70000 is clamped to 65536 and 1 stays 1.
int32_t tavrin_v2_normalize_queue_capacity(int32_t n) {
  if (n <= 0) return kDefaultQueueCapacity;
  if (n > kMaxQueueCapacity) return kMaxQueueCapacity;
  int32_t c = 1;
  while (c < n) c <<= 1;
  return c;
}

// The raw `n` is checked against the maximum before normalizing. The base size steps from 1 MiB
// (up to 256) to 4 MiB (up to 4096) to 8 MiB, is raised to at least 1 KiB per slot and is capped
// at 64 MiB: 0 normalizes to 4096 and gives 4 MiB, 16384 gives 16 MiB, 65536 gives 64 MiB.
uint64_t tavrin_v2_request_reader_max_frame_size(int32_t n) {
  if (n > kMaxQueueCapacity) return kMaxRequestFrame;
  const uint64_t c = static_cast<uint64_t>(tavrin_v2_normalize_queue_capacity(n));
  uint64_t size = c <= 256 ? kMiB : c <= 4096 ? 4 * kMiB : 8 * kMiB;
  if (c * 1024 > size) size = c * 1024;
  return size > kMaxRequestFrame ? kMaxRequestFrame : size;
}

// Capacity per outbound lane: 4 below 40, otherwise one eighth of the capacity capped at 16. Since
// the capacity is a power of two, 64 gives 8 and 128 or more gives 16.
uint64_t tavrin_v2_host_outbound_queue_capacity(int32_t n) {
  const int32_t c = tavrin_v2_normalize_queue_capacity(n);
  if (c < 40) return 4;
  const uint64_t lanes = static_cast<uint64_t>(c) / 8;
  return lanes > 16 ? 16 : lanes;
}

uint32_t tavrin_v2_normalize_local_timeout_ms(int32_t timeout_ms) {
  // A zero or negative timeout becomes one second.
  return timeout_ms <= 0 ? 1000u : static_cast<uint32_t>(timeout_ms);
}

// The ingress ring stores items by value in its slots.
int tavrin_v2_ingress_queue_init(tavrin_v2_job_ring_t* ring, int32_t capacity) {
  return ring_init(ring, capacity, sizeof(tavrin_v2_owned_item_t));
}

// Local and remote job rings both store one job pointer per slot.
int tavrin_v2_remote_job_queue_init(tavrin_v2_job_ring_t* ring, int32_t capacity) {
  return ring_init(ring, capacity, sizeof(void*));
}

// Frees each attempt's host string, then the array, and resets the list to its empty value; a null
// list is ignored.
void tavrin_v2_remote_endpoint_attempt_list_clear(tavrin_v2_remote_endpoint_attempt_list_t* list) {
  if (list == nullptr) return;
  for (size_t i = 0; i < list->count; ++i) tavrin_v2_free(list->attempts[i].host);
  tavrin_v2_free(list->attempts);
  *list = tavrin_v2_remote_endpoint_attempt_list_t{};
}

// A null job is ignored; otherwise it releases the frame, host string and waiter reference before
// freeing the job itself.
void tavrin_v2_local_delivery_job_destroy(tavrin_v2_local_delivery_job_t* job) {
  if (job == nullptr) return;
  tavrin_v2_frame_release(job->frame);
  tavrin_v2_free(job->endpoint_host);
  tavrin_v2_remote_reply_waiter_release(job->reply_waiter);
  tavrin_v2_free(job);
}

// Besides what a local job owns, a remote job also holds an attempt list and a transport exchange,
// both released here.
void tavrin_v2_remote_outbound_job_destroy(tavrin_v2_remote_outbound_job_t* job) {
  if (job == nullptr) return;
  tavrin_v2_frame_release(job->frame);
  tavrin_v2_free(job->endpoint_host);
  tavrin_v2_remote_endpoint_attempt_list_clear(&job->attempts);
  tavrin_v2_transport_remote_exchange_discard(job->exchange);
  tavrin_v2_remote_reply_waiter_release(job->reply_waiter);
  tavrin_v2_free(job);
}

// Each signal wakes the thread of one stage: the processor for ingress, the local worker, and the
// remote worker.
void tavrin_v2_ingress_signal_processor(tavrin_v2_runtime_t* runtime) {
  tavrin_v2_stage_signal(&runtime->processor_stage);
}
void tavrin_v2_local_signal_worker(tavrin_v2_runtime_t* runtime) {
  tavrin_v2_stage_signal(&runtime->local_stage);
}
void tavrin_v2_remote_signal_worker(tavrin_v2_runtime_t* runtime) {
  tavrin_v2_stage_signal(&runtime->remote_stage);
}

// Every event is appended to the event log; the monitor is rung afterwards only when the transport
// has monitoring enabled.
void tavrin_v2_runtime_record_monitor_event(tavrin_v2_runtime_t* runtime, uint32_t kind, uint32_t value, uint64_t a,
                                            uint64_t b) {
  if (runtime == nullptr) return;
  tavrin_v2_monitor_event_t event = {};
  // fetch_add returns the old value, so the first event gets sequence 1 and each later one the
  // next number.
  event.change_sequence = counter(runtime, kCounterChangeSequence).fetch_add(1) + 1;
  event.generation = counter(runtime, kCounterActiveGeneration).load(std::memory_order_acquire);
  event.kind = kind;
  event.value = value;
  event.a = a;
  event.b = b;
  uint64_t now = 0;
  // A failed clock read records a time of 0 rather than dropping the event.
  event.time_ns = tavrin_commons_monotonic_now_ns(&now) == 0 ? now : 0;
  tavrin_v2_runtime_event_log_append(&runtime->event_log, &event);
  if (!tavrin_v2_transport_monitor_enabled(&runtime->transport)) return;
  int rung = 0;
  tavrin_v2_status_t rc = tavrin_v2_transport_ring_monitor(&runtime->transport, &rung);
  // A bad-state result is left uncounted; any other result counts as written only when it is OK
  // and the monitor reports it was rung.
  if (rc == TAVRIN_V2_STATUS_BAD_STATE) return;
  const bool written = rc == TAVRIN_V2_STATUS_OK && rung;
  count(runtime, written ? kCounterMonitorSignalsWritten : kCounterMonitorSignalsNotWritten);
  count(runtime, written ? kCounterMonitorSignalsWrittenSinceCreate : kCounterMonitorSignalsNotWrittenSinceCreate);
}

tavrin_v2_runtime_t* tavrin_v2_runtime_create(const tavrin_v2_runtime_create_options_t* options) {
  // The queue capacity is normalized before use, while the frame limit is computed from the raw
  // option, and the lane capacity from the normalized value.
  return tavrin::v2::c_boundary_ptr([&]() -> tavrin_v2_runtime_t* {
    // A null options pointer yields a null runtime with nothing allocated.
    if (options == nullptr) return nullptr;
    tavrin_v2_runtime_t* runtime = allocate_runtime();
    if (runtime == nullptr) return nullptr;

    const int32_t capacity = tavrin_v2_normalize_queue_capacity(options->queue_capacity);
    runtime->queue_capacity = capacity;
    runtime->request_max_frame_size = tavrin_v2_request_reader_max_frame_size(options->queue_capacity);
    const uint64_t lane_capacity = tavrin_v2_host_outbound_queue_capacity(capacity);
    // The && chain stops at the first failing init, leaving the later resources zeroed from
    // allocation for release_resources.
    bool made = tavrin_v2_runtime_event_log_init(&runtime->event_log) == 0 &&
                tavrin_v2_remote_reply_registry_init(&runtime->reply_registry) == 0 &&
                tavrin_v2_ingress_queue_init(&runtime->ingress_ring, capacity) == 0 &&
                tavrin_v2_remote_job_queue_init(&runtime->local_ring, capacity) == 0 &&
                tavrin_v2_remote_job_queue_init(&runtime->remote_ring, capacity) == 0;
    // The loop stops at the first lane that fails, though that lane still gets its pointers wired
    // before the loop ends.
    for (unsigned lane = 0; made && lane < kLaneCount; ++lane) {
      made = tavrin_v2_outbound_lane_init(&runtime->lanes[lane], lane_capacity) == 0;
      runtime->lanes[lane].give_up = &runtime->stopping;
      runtime->lanes[lane].give_up_at_ns = &runtime->stop_give_up_at_ns;
      // Each lane's drop counter is found by offset from the delivered-request drop counter, so
      // those counters must be declared in lane order.
      runtime->lanes[lane].dropped =
          &counter(runtime, static_cast<tavrin_v2_runtime_counter_t>(kCounterDeliveredLaneDropped + lane));
      runtime->lanes[lane].host_progress = tavrin_v2_runtime_host_progress;
      runtime->lanes[lane].host_progress_context = runtime;
    }
    // The deadletter lane counts each frame it hands over as an emitted deadletter.
    runtime->lanes[kLaneDeadletter].handed_over = &counter(runtime, kCounterDeadlettersEmitted);
    // Before the transport, provider and labels exist, only release_resources is needed to undo
    // the work; a full destroy would touch state not yet set up.
    if (!made) {
      release_resources(runtime);
      free_runtime(runtime);
      return nullptr;
    }

    tavrin_v2_runtime_network_state_init(&runtime->network);
    tavrin_v2_transport_init(&runtime->transport);
    runtime->provider = tavrin_v2_transport_provider_create();
    tavrin_v2_runtime_tcp_options_init(&runtime->tcp_options);
    tavrin_v2_runtime_auth_state_init(&runtime->auth);
    tavrin_v2_waiter_init_defaults(&runtime->request_waiter);
    tavrin_v2_waiter_init_defaults(&runtime->control_waiter);
    tavrin_v2_runtime_dubbing_registry_init(&runtime->dubbing_registry);
    runtime->label_primary = tavrin_v2_runtime_dup_cstr(options->label_primary);
    runtime->label_secondary = tavrin_v2_runtime_dup_cstr(options->label_secondary);
    // From here on, failure goes through tavrin_v2_runtime_destroy, because the transport,
    // network, auth and waiter state it tears down is now initialized.
    if (runtime->provider == nullptr || runtime->label_primary == nullptr || runtime->label_secondary == nullptr) {
      tavrin_v2_runtime_destroy(runtime);
      return nullptr;
    }
    // Any nonzero flag is stored as 1.
    runtime->label_flag = options->label_flag != 0 ? 1 : 0;
    tavrin_v2_runtime_lifecycle_log_at("runtime_created", "v2/src/runtime.cc", 4574);
    return runtime;
  });
}

// A null runtime is ignored. Threads are stopped and joined before anything they use is freed, and
// the record itself is freed last.
void tavrin_v2_runtime_destroy(tavrin_v2_runtime_t* runtime) {
  if (runtime == nullptr) return;
  try {
    tavrin_v2_runtime_bound_stop(runtime);
    // Set before waking the threads so that each woken thread sees it; lanes also read this flag
    // as their give-up signal.
    runtime->stopping.store(1);
    tavrin_v2_runtime_wake_all_threads(runtime);
    tavrin_v2_transport_provider_abort_submissions(runtime->provider);
    // Each worker turns what its ring holds into deadletters before it ends.
    tavrin_v2_runtime_join_pipeline_threads(runtime);
    tavrin_v2_waiter_close(&runtime->request_waiter);
    tavrin_v2_waiter_close(&runtime->control_waiter);
    runtime->request_waiter_open = runtime->control_waiter_open = 0;

    // Exchanges blocked on a reply return before the transport joins them.
    tavrin_v2_remote_reply_registry_abort(&runtime->reply_registry, "runtime destroyed");
    tavrin_v2_frame_reader_destroy(runtime->request_reader);
    tavrin_v2_frame_reader_destroy(runtime->control_reader);
    runtime->request_reader = runtime->control_reader = nullptr;
    tavrin_v2_transport_provider_destroy(runtime->provider);
    runtime->provider = nullptr;

    // Only after the pipeline threads are joined, so the rings have no consumer; their deadletters
    // then go out through the lanes finished next.
    drain_rings_at_destroy(runtime);
    // Lanes are finished before their writer threads are joined, so the writers can end once the
    // lanes are done.
    tavrin_v2_runtime_finish_lanes(runtime);
    tavrin_v2_runtime_join_writer_threads(runtime);
    tavrin_v2_transport_cleanup(&runtime->transport);

    tavrin_v2_route_snapshot_free_routes(runtime->routes, runtime->route_count);
    runtime->routes = nullptr;
    runtime->route_count = 0;
    tavrin_v2_free(runtime->local_binding_host);
    tavrin_v2_runtime_network_state_destroy(&runtime->network);
    tavrin_v2_runtime_auth_state_destroy(&runtime->auth);
    tavrin_v2_free(runtime->label_primary);
    tavrin_v2_free(runtime->label_secondary);
    // release_resources and free_runtime come last, as in create's failure path.
    release_resources(runtime);
    free_runtime(runtime);
  } catch (...) {
    // Nothing above throws; destroy never lets an exception reach the host.
  }
}

// Null arguments are rejected before entering the boundary wrapper; the copy starts after sequence
// `after` and holds at most `max` events.
tavrin_v2_status_t tavrin_v2_runtime_get_event_log_snapshot(tavrin_v2_runtime_t* runtime, uint64_t after,
                                                           uint64_t max, tavrin_v2_event_log_snapshot_t* out) {
  if (runtime == nullptr || out == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  return tavrin::v2::c_boundary(
      [&] { return tavrin_v2_runtime_event_log_copy_since(&runtime->event_log, after, max, out); });
}

tavrin_v2_status_t tavrin_v2_runtime_get_event_log_snapshot_with_auth_context(tavrin_v2_runtime_t* runtime,
                                                                           const tavrin_v2_auth_context_t* context,
                                                                           uint64_t after, uint64_t max,
                                                                           tavrin_v2_event_log_snapshot_t* out,
                                                                           tavrin_v2_auth_result_t* result) {
  // The same copy, run behind gated_read with its flag set to true, as the monitor snapshot getter
  // does; the stats and health getters pass false.
  return tavrin::v2::gated_read(runtime, context, out, result, true, [&] {
    return tavrin_v2_runtime_event_log_copy_since(&runtime->event_log, after, max, out);
  });
}

}  // extern "C"
