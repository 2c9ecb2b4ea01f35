// The runtime record: everything one runtime owns, shared by the runtime
// core's files. Lock order: the runtime lock before the reply registry's
// mutex, and that before a waiter's mutex; the remote queue lock before the
// registry, a waiter and the deadletter lane. The ingress producer lock, the
// local queue lock and the wake mutexes are leaves; a worker is signalled only
// after the queue lock is released, and no thread takes the runtime lock while
// it holds a queue lock, a lane or the registry. A stage's token (held while
// running the processor's or the local worker's step) comes before all of
// them, and nobody waits for a token while holding a lock.
#ifndef TAVRIN_V2_SRC_RUNTIME_INTERNAL_H
#define TAVRIN_V2_SRC_RUNTIME_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "tavrin_runtime_v2.h"
#include "v2/src/runtime/dubbing_registry.h"
#include "v2/src/runtime/event_log.h"
#include "v2/src/host/frame.h"
#include "v2/src/host/host_transport.h"
#include "v2/src/host/outbound_lane.h"
#include "v2/src/port/port.h"
#include "v2/src/port/thread.h"
#include "v2/src/runtime/local_requests.h"
#include "v2/src/runtime/reply_registry.h"
#include "v2/src/runtime/auth.h"
#include "v2/src/runtime/route_table.h"
#include "v2/src/runtime/stage.h"
#include "v2/src/runtime/tcp_options.h"
#include "v2/src/runtime/network.h"
#include "v2/src/tcp/provider.h"
#include "v2/src/host/waiter.h"

// Runtime states (words from tavrin_v2_runtime_state_name).
enum : uint32_t {
  TAVRIN_V2_RUNTIME_CREATED = 0,
  TAVRIN_V2_RUNTIME_STARTED = 1,
  TAVRIN_V2_RUNTIME_STOPPED = 2,
};

// The counters, in the order the statistics report them. Start zeroes the
// first 42 (through kMonitorSignalsNotWritten) and the counts that follow
// the generation copy.
enum tavrin_v2_runtime_counter_t : unsigned {
  kCounterIngressDepth,
  kCounterIngressHighWater,
  kCounterLocalQueueDepth,
  kCounterLocalQueueHighWater,
  kCounterDeliveredLaneDepth,
  kCounterDeliveredLaneHighWater,
  kCounterDeliveredLaneWaits,
  kCounterDeliveredLaneDirectWrites,
  kCounterResponseLaneDepth,
  kCounterResponseLaneHighWater,
  kCounterResponseLaneWaits,
  kCounterResponseLaneDirectWrites,
  kCounterDeadletterLaneDepth,
  kCounterDeadletterLaneHighWater,
  kCounterDeadletterLaneWaits,
  kCounterDeadletterLaneDirectWrites,
  kCounterRemoteQueueDepth,
  kCounterRemoteQueueHighWater,
  kCounterQueueRejections,
  kCounterRemoteQueueRejections,
  kCounterRemoteExpiredDrops,
  kCounterOneWayPolicyDrops,
  kCounterRouteMisses,
  kCounterDeadlettersEmitted,
  kCounterDeliveryFailedDeadletters,
  kCounterRemoteTransportFailures,
  kCounterRemoteReplyTimeouts,
  kCounterLateRemoteRepliesDropped,
  kCounterEndpointUnavailable,
  kCounterRemoteResponsesForwarded,
  kCounterRemoteDeadlettersForwarded,
  kCounterRemoteFailoverAttempts,
  kCounterRemoteFailoverRecoveries,
  kCounterRemoteFailoverExhausted,
  kCounterControlRejections,
  kCounterControlRejectedInvalid,
  kCounterControlRejectedStale,
  kCounterControlRejectedBadState,
  kCounterControlRejectedIo,
  kCounterReplyReserveRejections,
  kCounterMonitorSignalsWritten,
  kCounterMonitorSignalsNotWritten,
  kCounterMonitorSignalsWrittenSinceCreate,
  kCounterMonitorSignalsNotWrittenSinceCreate,
  kCounterChangeSequence,
  kCounterActiveGeneration,
  // Frames each outbound lane dropped without the host getting them whole.
  kCounterDeliveredLaneDropped,
  kCounterResponseLaneDropped,
  kCounterDeadletterLaneDropped,
  // Replies to peers the transport took and could not write whole.
  kCounterRemoteRepliesUnsent,
  kTavrinV2RuntimeCounterCount
};
static_assert(kTavrinV2RuntimeCounterCount == 50);
inline constexpr unsigned kTavrinV2CountersResetAtStart = kCounterMonitorSignalsNotWritten + 1;

// Outbound lanes, in this order.
enum : unsigned { kLaneDeliveredRequest = 0, kLaneResponse = 1, kLaneDeadletter = 2, kLaneCount = 3 };

// Longest stop (and destroy) waits for a host that reads slowly: after this
// the lanes drop what the host has not taken, and count it.
inline constexpr uint64_t kTavrinV2StopBoundNs = 5000000000u;

// Threads, in this order.
enum : unsigned {
  kThreadIngress,
  kThreadControl,
  kThreadProcessor,
  kThreadLocal,
  kThreadRemote,
  kThreadDeliveredWriter,
  kThreadResponseWriter,
  kThreadDeadletterWriter,
  kThreadCount
};

// One ingress slot. Flag bit 0: a request from a peer runtime that carries
// a reply waiter (the slot owns one reference).
inline constexpr uint32_t kTavrinV2ItemFromPeer = 1;
struct tavrin_v2_owned_item_t {
  void* frame;  // host frame buffer, owned
  uint64_t length;
  uint32_t flags;
  tavrin_v2_remote_reply_waiter_t* reply_waiter;
};

struct tavrin_v2_local_delivery_job_t {
  void* frame;  // owned
  uint64_t length;
  uint64_t generation;
  char* endpoint_host;  // owned
  uint16_t endpoint_port;
  tavrin_v2_remote_reply_waiter_t* reply_waiter;  // one reference or null
};

// Endpoints tried for one remote job.
struct tavrin_v2_remote_endpoint_attempt_list_t {
  tavrin_v2_endpoint_attempt_t* attempts;  // owned hosts
  size_t count;
  size_t capacity;
};

struct tavrin_v2_remote_outbound_job_t {
  void* frame;  // owned
  uint64_t length;
  uint64_t generation;
  uint64_t deadline_ns;  // routing time plus the timeout
  char* endpoint_host;   // owned; replaced on failover
  uint16_t endpoint_port;
  tavrin_v2_remote_endpoint_attempt_list_t attempts;
  uint8_t expects_reply;
  uint32_t timeout_ms;
  tavrin_v2_remote_reply_waiter_t* reply_waiter;  // one reference or null
  // The first attempt's request, already written by the routing thread; the
  // remote worker reads its reply. Null otherwise.
  tavrin_v2_remote_exchange_t* exchange;
};

// A bounded ring with one consumer. Slots hold owned items (ingress) or job
// pointers (local, remote).
struct tavrin_v2_job_ring_t {
  uint64_t capacity = 0;  // a power of two, at least 2
  uint64_t mask = 0;
  void* slots = nullptr;
  alignas(64) std::atomic<uint64_t> tail{0};
  alignas(64) std::atomic<uint64_t> head{0};
};

// Sequentially consistent, like the push and the token: a stage's holder
// that gives the token back and then looks here must see every item whose
// producer found the token held (tavrin_v2_stage_release). Acquire loads
// would let the look move ahead of the give-back on weakly ordered CPUs.
inline bool tavrin_v2_job_ring_has_items(const tavrin_v2_job_ring_t& ring) {
  return ring.tail.load() != ring.head.load();
}

// An overload policy as the runtime keeps it.
struct tavrin_v2_overload_values_t {
  uint32_t ingress_mode;
  uint32_t local_delivery_mode;
  uint32_t remote_outbound_mode;
  uint64_t reply_reserve;
};

// A counter on its own cache line.
struct alignas(64) tavrin_v2_runtime_counter_slot_t {
  std::atomic<uint64_t> value{0};
};

struct tavrin_v2_runtime_t {
  tavrin::v2::port::Mutex lock;                // state, policies, routes, generation, binding, export
  tavrin::v2::port::Mutex ingress_producer_lock;
  tavrin::v2::port::Mutex remote_queue_lock;
  uint32_t state = TAVRIN_V2_RUNTIME_CREATED;
  char* label_primary = nullptr;
  char* label_secondary = nullptr;
  uint32_t label_flag = 0;
  int32_t queue_capacity = 0;
  uint64_t request_max_frame_size = 0;
  uint64_t reserved_zero = 0;
  tavrin_v2_overload_values_t base_policy = {};
  tavrin_v2_overload_values_t effective_policy = {};
  tavrin_v2_transport_t transport = {};
  tavrin_v2_transport_provider_t* provider = nullptr;
  tavrin_v2_frame_reader_t* request_reader = nullptr;
  tavrin_v2_frame_reader_t* control_reader = nullptr;
  tavrin_v2_job_ring_t ingress_ring;  // tavrin_v2_owned_item_t slots
  tavrin_v2_job_ring_t local_ring;    // tavrin_v2_local_delivery_job_t* slots
  tavrin_v2_outbound_lane_t lanes[kLaneCount];
  tavrin_v2_job_ring_t remote_ring;  // tavrin_v2_remote_outbound_job_t* slots
  tavrin::v2::port::Mutex local_queue_lock;
  tavrin::v2::port::Mutex processor_wake_mu;
  tavrin::v2::port::Mutex local_wake_mu;
  tavrin::v2::port::CondVar processor_wake{&processor_wake_mu};
  tavrin::v2::port::CondVar local_wake{&local_wake_mu};
  tavrin_v2_stage_t processor_stage{&processor_wake_mu, &processor_wake};  // consumes the ingress ring
  tavrin_v2_stage_t local_stage{&local_wake_mu, &local_wake};              // consumes the local ring
  tavrin::v2::port::Mutex remote_wake_mu;
  tavrin::v2::port::CondVar remote_wake{&remote_wake_mu};
  tavrin_v2_stage_t remote_stage{&remote_wake_mu, &remote_wake};  // consumes the remote ring
  // A job a routing thread took from the remote ring for the worker, which
  // runs it before the ring's next one. Set only by the remote stage's
  // token holder.
  std::atomic<tavrin_v2_remote_outbound_job_t*> remote_handed{nullptr};
  tavrin_v2_waiter_t request_waiter = {};
  tavrin_v2_waiter_t control_waiter = {};
  tavrin_v2_thread_t threads[kThreadCount] = {};
  uint32_t thread_started[kThreadCount] = {};
  uint32_t start_unwinding = 0;  // a failed start is joining its threads
  uint32_t request_waiter_open = 0;
  uint32_t control_waiter_open = 0;
  std::atomic<uint32_t> stopping{0};
  std::atomic<uint32_t> running{0};
  // When a stop's or destroy's wait for the host ends (0 until one begins);
  // the lanes' give-up time.
  std::atomic<uint64_t> stop_give_up_at_ns{0};
  // Each lane's drop count as the last lane_frames_dropped event reported it.
  uint64_t lane_drops_reported[kLaneCount] = {};
  tavrin_v2_runtime_counter_slot_t counters[kTavrinV2RuntimeCounterCount];
  tavrin_v2_event_log_t event_log = {};
  uint32_t snapshot_present = 0;
  uint64_t active_generation = 0;
  tavrin_v2_runtime_route_t* routes = nullptr;
  size_t route_count = 0;
  char* local_binding_host = nullptr;
  uint16_t local_binding_port = 0;
  tavrin_v2_runtime_network_state_t network = {};
  tavrin_v2_tcp_options_state_t tcp_options;  // connection and security settings in force
  tavrin_v2_runtime_auth_state_t auth;  // users and policy, under the runtime lock
  tavrin_v2_dubbing_registry_t dubbing_registry;  // under the runtime lock
  tavrin_v2_remote_reply_registry_t reply_registry;
  // This host's requests delivered to this host and not yet answered; made
  // on first use. Only the holder of the processor's token touches it.
  tavrin_v2_local_requests_t* local_requests = nullptr;
};

extern "C" {

// Sizing rules derived from the requested queue capacity.
int32_t tavrin_v2_normalize_queue_capacity(int32_t n);
uint64_t tavrin_v2_request_reader_max_frame_size(int32_t n);
uint64_t tavrin_v2_host_outbound_queue_capacity(int32_t n);
uint32_t tavrin_v2_normalize_local_timeout_ms(int32_t timeout_ms);

// Ring slot arrays (0 or -1).
int tavrin_v2_ingress_queue_init(tavrin_v2_job_ring_t* ring, int32_t capacity);
int tavrin_v2_remote_job_queue_init(tavrin_v2_job_ring_t* ring, int32_t capacity);

void tavrin_v2_local_delivery_job_destroy(tavrin_v2_local_delivery_job_t* job);
void tavrin_v2_remote_outbound_job_destroy(tavrin_v2_remote_outbound_job_t* job);
void tavrin_v2_remote_endpoint_attempt_list_clear(tavrin_v2_remote_endpoint_attempt_list_t* list);

void tavrin_v2_ingress_signal_processor(tavrin_v2_runtime_t* runtime);
void tavrin_v2_local_signal_worker(tavrin_v2_runtime_t* runtime);
void tavrin_v2_remote_signal_worker(tavrin_v2_runtime_t* runtime);

// Records one monitor event (change sequence, time, generation, event log)
// and rings the host's monitor when it asked for one.
void tavrin_v2_runtime_record_monitor_event(tavrin_v2_runtime_t* runtime, uint32_t kind, uint32_t value, uint64_t a,
                                            uint64_t b);

}  // extern "C"

namespace tavrin::v2 {

inline std::atomic<uint64_t>& counter(tavrin_v2_runtime_t* runtime, tavrin_v2_runtime_counter_t which) {
  return runtime->counters[which].value;
}

inline void count(tavrin_v2_runtime_t* runtime, tavrin_v2_runtime_counter_t which) {
  runtime->counters[which].value.fetch_add(1, std::memory_order_relaxed);
}

// Stores a depth gauge and raises its high-water mark.
inline void record_depth(tavrin_v2_runtime_t* runtime, tavrin_v2_runtime_counter_t depth,
                         tavrin_v2_runtime_counter_t high_water, uint64_t value) {
  tavrin_v2_outbound_record_depth(&counter(runtime, depth), &counter(runtime, high_water), value);
}

}  // namespace tavrin::v2

#endif
