// Admission to the ingress, local and remote rings, and the overload policy
// that governs the remote ring when it fills up.
#include <string.h>

#include "commons/tavrin_commons.h"
#include "v2/src/host/alloc.h"
#include "v2/src/wire/control_parse.h"
#include "v2/src/runtime/emit.h"
#include "v2/src/runtime/pipeline.h"

namespace {

using tavrin::v2::count;
using tavrin::v2::counter;
using tavrin::v2::record_depth;
using tavrin::v2::port::MutexLock;

// Reason codes for the two deadletters that the remote ring's overload policy produces. The first
// is for an expired job pruned before it was sent. The second is for a one-way job evicted to make
// room for a request.
constexpr int32_t kReasonExpiredBeforeDelivery = 13;
constexpr int32_t kReasonOneWayDroppedByPolicy = 14;
// Monitor event identifiers, passed to tavrin_v2_runtime_record_monitor_event by the two note
// functions near the end of this file.
constexpr uint32_t kEventQueueRejected = 5;
constexpr uint32_t kEventLateRemoteReplyDropped = 10;

// Offsets past the end of each policy field: a field is read only when the
// declared size reaches them.
constexpr size_t kPolicyReserveEnd = 16;
// Example: a struct_size of 24 reads the reserve, ingress and local fields but not the remote one.
// That policy is then accepted only if its ingress mode is REJECT, and the default remote mode
// stays.
constexpr size_t kPolicyIngressEnd = 20;
constexpr size_t kPolicyLocalEnd = 24;
constexpr size_t kPolicyRemoteEnd = 28;

// The remote ring keeps job pointers in its untyped slot array. This casts that array to its
// element type.
tavrin_v2_remote_outbound_job_t** remote_slots(tavrin_v2_runtime_t* runtime) {
  return static_cast<tavrin_v2_remote_outbound_job_t**>(runtime->remote_ring.slots);
}

// Deadletters a job taken out of the remote ring and frees it. Runs under
// the remote queue lock, which is ordered before the registry and the lane.
void drop_remote_job(tavrin_v2_runtime_t* runtime, tavrin_v2_remote_outbound_job_t* job, int32_t reason,
                     const char* text) {
  // The waiter leaves the registry before the deadletter is emitted, so a response that arrives
  // later cannot match it. The job is destroyed last because the deadletter reads its frame and
  // endpoint.
  if (job->reply_waiter != nullptr) {
    tavrin_v2_remote_reply_registry_take_by_pointer(&runtime->reply_registry, job->reply_waiter);
  }
  tavrin_v2_emit_deadletter_with_endpoint_attempt_count(runtime, job->frame, job->length, reason, text,
                                                        job->generation, job->endpoint_host, job->endpoint_port, 0,
                                                        nullptr, job->reply_waiter);
  tavrin_v2_remote_outbound_job_destroy(job);
}

// Removes the oldest job that expects no reply, keeping the others in order.
// 1 when one was evicted.
int evict_oldest_one_way_locked(tavrin_v2_runtime_t* runtime) {
  tavrin_v2_job_ring_t& ring = runtime->remote_ring;
  tavrin_v2_remote_outbound_job_t** slots = remote_slots(runtime);
  const uint64_t head = ring.head.load(std::memory_order_acquire);
  const uint64_t tail = ring.tail.load(std::memory_order_acquire);
  // found stays equal to tail when every queued job expects a reply, and then nothing is evicted.
  uint64_t found = tail;
  for (uint64_t i = head; i != tail; ++i) {
    if (!slots[i & ring.mask]->expects_reply) {
      found = i;
      break;
    }
  }
  if (found == tail) return 0;
  tavrin_v2_remote_outbound_job_t* victim = slots[found & ring.mask];
  // Each later slot shifts one step toward the head, which closes the gap and keeps the order.
  // Example: head 0, tail 4, victim at 1. Slots 2 and 3 move to 1 and 2, slot 3 is cleared, and
  // the tail becomes 3.
  for (uint64_t i = found; i + 1 != tail; ++i) slots[i & ring.mask] = slots[(i + 1) & ring.mask];
  slots[(tail - 1) & ring.mask] = nullptr;
  // The tail moves back instead of the head, so the consumer's head index stays valid for its next
  // take.
  ring.tail.store(tail - 1);
  count(runtime, kCounterOneWayPolicyDrops);
  // The deadletter is emitted only after the ring is consistent again, because drop_remote_job
  // frees the victim.
  drop_remote_job(runtime, victim, kReasonOneWayDroppedByPolicy,
                  "remote outbound queue dropped one-way envelope by overload policy");
  return 1;
}

// The ingress ring's one consumer takes no lock, so its gauge store and a
// producer's can land in either order. Each writer re-reads the ring after
// its store and stores again when it moved; the last store made once the
// ring is quiet is then its depth. Each retry means another thread moved
// the ring, so the loop ends when the traffic pauses.
void record_ingress_depth(tavrin_v2_runtime_t* runtime, uint64_t depth) {
  const tavrin_v2_job_ring_t& ring = runtime->ingress_ring;
  std::atomic<uint64_t>& gauge = counter(runtime, kCounterIngressDepth);
  std::atomic<uint64_t>& mark = counter(runtime, kCounterIngressHighWater);
  for (;;) {
    gauge.store(depth);  // sequentially consistent: before the loads below
    // The high-water mark only ever grows. compare_exchange_weak reloads seen when it fails, so
    // the loop retries only while the new depth is still larger than what another writer stored.
    uint64_t seen = mark.load(std::memory_order_relaxed);
    while (depth > seen && !mark.compare_exchange_weak(seen, depth, std::memory_order_relaxed)) {
    }
    // A head that did not move between its two loads makes tail - head a
    // depth the ring really had.
    uint64_t head = 0, tail = 0;
    do {
      head = ring.head.load();
      tail = ring.tail.load();
    } while (ring.head.load() != head);
    // Example: a writer stores 3 while a producer pushes to 4. It reads tail - head = 4 here,
    // stores 4 on the next pass, and returns once a pass reads back the depth it stored.
    if (tail - head == depth) return;
    depth = tail - head;
  }
}

// Takes the head job pointer of a local or remote ring, or null when it is
// empty. The gauge is stored under the queue lock, so gauge stores land in
// the order of the ring's changes.
void* take_head(tavrin_v2_runtime_t* runtime, tavrin_v2_job_ring_t* ring, tavrin::v2::port::Mutex* queue_lock,
                tavrin_v2_runtime_counter_t depth_gauge, tavrin_v2_runtime_counter_t high_water) {
  MutexLock lock(queue_lock);
  // Every push, prune, eviction and take of these rings in this file holds this lock, so relaxed
  // loads see the current indexes.
  const uint64_t head = ring->head.load(std::memory_order_relaxed);
  const uint64_t tail = ring->tail.load(std::memory_order_relaxed);
  if (head == tail) return nullptr;
  auto* slots = static_cast<void**>(ring->slots);
  void* job = slots[head & ring->mask];
  // The slot is cleared so the ring keeps no pointer to a job it has handed out. Example: head 5,
  // tail 8 returns slot 5 and records depth 2.
  slots[head & ring->mask] = nullptr;
  ring->head.store(head + 1);
  record_depth(runtime, depth_gauge, high_water, tail - head - 1);
  return job;
}

uint64_t ring_depth(const tavrin_v2_job_ring_t& ring) {
  // The indexes grow without being masked, so unsigned tail - head is the count of queued jobs
  // even after both pass the capacity.
  return ring.tail.load(std::memory_order_acquire) - ring.head.load(std::memory_order_acquire);
}

// Admits one job to the remote ring under the overload policy; the caller
// holds the remote queue lock.
tavrin_v2_status_t admit_remote_job_locked(tavrin_v2_runtime_t* runtime, tavrin_v2_remote_outbound_job_t* job,
                                           uint32_t mode, uint64_t reserve, uint32_t* out_reject_detail) {
  tavrin_v2_job_ring_t& ring = runtime->remote_ring;
  const uint64_t capacity = ring.capacity;
  uint64_t depth = ring_depth(ring);
  // free_slots is clamped to 0 once depth reaches capacity, so the unsigned subtraction cannot
  // wrap.
  uint64_t free_slots = depth >= capacity ? 0 : capacity - depth;

  // Expired-first mode prunes only when the ring is full or its free slots have sunk to the
  // reserve. A failed clock read, or a prune that finds nothing, leaves depth unchanged.
  if (mode == TAVRIN_V2_OVERLOAD_MODE_DROP_EXPIRED_FIRST && depth > 0 &&
      (depth >= capacity || (reserve > 0 && free_slots <= reserve))) {
    uint64_t now = 0;
    if (tavrin_commons_monotonic_now_ns(&now) == 0 &&
        tavrin_v2_runtime_prune_expired_remote_jobs_locked(runtime, now) > 0) {
      depth = ring_depth(ring);
    }
  }
  // One-way-first mode evicts only to admit a job that expects a reply into a full ring, so a
  // one-way job never displaces another.
  if (mode == TAVRIN_V2_OVERLOAD_MODE_DROP_ONE_WAY_FIRST && depth >= capacity && depth > 0 && job->expects_reply &&
      evict_oldest_one_way_locked(runtime) != 0) {
    depth = ring_depth(ring);
  }

  free_slots = depth >= capacity ? 0 : capacity - depth;
  // Example: capacity 8, reserve 2, depth 6 leaves 2 free slots. A one-way job is refused while a
  // job expecting a reply still gets in. This check runs before the full check, so the detail
  // names the reserve.
  if (reserve > 0 && free_slots <= reserve && !job->expects_reply) {
    count(runtime, kCounterReplyReserveRejections);
    if (out_reject_detail != nullptr) *out_reject_detail = kTavrinV2QueueRejectReplyReserve;
    return TAVRIN_V2_STATUS_WOULD_BLOCK;
  }
  if (depth >= capacity) {
    if (out_reject_detail != nullptr) *out_reject_detail = kTavrinV2QueueRejectFull;
    return TAVRIN_V2_STATUS_WOULD_BLOCK;
  }
  const uint64_t tail = ring.tail.load(std::memory_order_relaxed);
  // The slot is written before the tail store, so a reader that sees the new tail also sees the
  // job.
  remote_slots(runtime)[tail & ring.mask] = job;
  ring.tail.store(tail + 1);
  return TAVRIN_V2_STATUS_OK;
}

}  // namespace

extern "C" {

tavrin_v2_status_t tavrin_v2_runtime_push_owned_item(tavrin_v2_runtime_t* runtime, const tavrin_v2_owned_item_t* item,
                                                     uint64_t* depth) {
  // A null or empty frame is refused before any lock is taken, and *depth is left untouched.
  if (runtime == nullptr || item == nullptr || item->frame == nullptr || item->length == 0) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  tavrin_v2_job_ring_t& ring = runtime->ingress_ring;
  {
    // The processor re-checks stopping and emptiness under this lock before
    // it exits, so an item pushed here is never stranded.
    MutexLock lock(&runtime->ingress_producer_lock);
    if (runtime->stopping.load() != 0) return TAVRIN_V2_STATUS_CLOSED;
    const uint64_t tail = ring.tail.load(std::memory_order_relaxed);
    // The acquire load of head pairs with the consumer's store, so a slot the consumer freed is
    // seen as free before it is overwritten.
    const uint64_t head = ring.head.load(std::memory_order_acquire);
    // Example: capacity 4 with head 10 and tail 14 is full. The call returns WOULD_BLOCK and the
    // caller keeps ownership of the item.
    if (tail - head >= ring.capacity) return TAVRIN_V2_STATUS_WOULD_BLOCK;
    static_cast<tavrin_v2_owned_item_t*>(ring.slots)[tail & ring.mask] = *item;
    ring.tail.store(tail + 1);
    *depth = tail + 1 - head;
  }
  // The gauge is recorded after the lock is dropped, racing the lock-free consumer;
  // record_ingress_depth re-reads the ring to settle that race.
  record_ingress_depth(runtime, *depth);
  return TAVRIN_V2_STATUS_OK;
}

// The ingress ring's single consumer takes no lock. Its acquire load of tail makes the producer's
// slot write visible.
bool tavrin_v2_runtime_take_owned_item(tavrin_v2_runtime_t* runtime, tavrin_v2_owned_item_t* item, uint64_t* left) {
  tavrin_v2_job_ring_t& ring = runtime->ingress_ring;
  const uint64_t head = ring.head.load(std::memory_order_relaxed);
  const uint64_t tail = ring.tail.load(std::memory_order_acquire);
  if (tail == head) return false;
  tavrin_v2_owned_item_t& slot = static_cast<tavrin_v2_owned_item_t*>(ring.slots)[head & ring.mask];
  *item = slot;
  // The slot is reset so it keeps no frame or waiter pointer once ownership has moved to *item.
  slot = tavrin_v2_owned_item_t{};
  ring.head.store(head + 1);
  *left = ring.tail.load(std::memory_order_acquire) - (head + 1);
  record_ingress_depth(runtime, *left);
  return true;
}

tavrin_v2_status_t tavrin_v2_runtime_enqueue_owned_item(tavrin_v2_runtime_t* runtime,
                                                        const tavrin_v2_owned_item_t* item) {
  uint64_t depth = 0;
  const tavrin_v2_status_t rc = tavrin_v2_runtime_push_owned_item(runtime, item, &depth);
  // The processor is woken only when the item was admitted. On any failure, ownership stays with
  // the caller.
  if (rc == TAVRIN_V2_STATUS_OK) tavrin_v2_ingress_signal_processor(runtime);
  return rc;
}

tavrin_v2_status_t tavrin_v2_runtime_push_local_job(tavrin_v2_runtime_t* runtime, tavrin_v2_local_delivery_job_t* job,
                                                    uint64_t* depth) {
  if (runtime == nullptr || job == nullptr || job->frame == nullptr || job->length == 0) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  tavrin_v2_job_ring_t& ring = runtime->local_ring;
  {
    MutexLock lock(&runtime->local_queue_lock);
    // Once stopping begins, a job is refused with BAD_STATE, which the processor turns into a
    // runtime-stopped deadletter.
    if (runtime->stopping.load() != 0) return TAVRIN_V2_STATUS_BAD_STATE;
    const uint64_t tail = ring.tail.load(std::memory_order_relaxed);
    const uint64_t head = ring.head.load(std::memory_order_relaxed);
    if (tail - head >= ring.capacity) return TAVRIN_V2_STATUS_WOULD_BLOCK;
    static_cast<tavrin_v2_local_delivery_job_t**>(ring.slots)[tail & ring.mask] = job;
    ring.tail.store(tail + 1);
    *depth = tail + 1 - head;
    // The gauge is recorded under the lock, as in take_head, so its stores follow the order of the
    // ring's changes.
    record_depth(runtime, kCounterLocalQueueDepth, kCounterLocalQueueHighWater, *depth);
  }
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_runtime_enqueue_local_job(tavrin_v2_runtime_t* runtime,
                                                       tavrin_v2_local_delivery_job_t* job) {
  uint64_t depth = 0;
  const tavrin_v2_status_t rc = tavrin_v2_runtime_push_local_job(runtime, job, &depth);
  // The local worker is woken only for an admitted job.
  if (rc == TAVRIN_V2_STATUS_OK) tavrin_v2_local_signal_worker(runtime);
  return rc;
}

uint64_t tavrin_v2_runtime_prune_expired_remote_jobs_locked(tavrin_v2_runtime_t* runtime, uint64_t now_ns) {
  if (runtime == nullptr) return 0;
  tavrin_v2_job_ring_t& ring = runtime->remote_ring;
  tavrin_v2_remote_outbound_job_t** slots = remote_slots(runtime);
  // A deadline of 0 never counts as expired.
  const auto expired = [now_ns](const tavrin_v2_remote_outbound_job_t* job) {
    return job->deadline_ns != 0 && job->deadline_ns <= now_ns;
  };
  const uint64_t head = ring.head.load(std::memory_order_acquire);
  const uint64_t tail = ring.tail.load(std::memory_order_acquire);
  uint64_t n = 0;
  // The first pass only counts expired jobs, so the dropped array can be sized exactly and nothing
  // moves when none has expired.
  for (uint64_t i = head; i != tail; ++i) n += expired(slots[i & ring.mask]) ? 1 : 0;
  if (n == 0) return 0;
  auto** dropped = static_cast<tavrin_v2_remote_outbound_job_t**>(tavrin_v2_zalloc(n, sizeof(void*)));
  // If the array cannot be allocated, the ring is left untouched and 0 is returned, so admission
  // falls through to its full and reserve checks.
  if (dropped == nullptr) return 0;

  // Kept jobs are compacted toward the head in their original order. Example: head 0, tail 5, with
  // slots 1 and 3 expired, keeps the old 0, 2 and 4 in slots 0 to 2. The stale slots 3 and 4 are
  // cleared and the tail becomes 3.
  uint64_t kept_end = head;
  uint64_t taken = 0;
  for (uint64_t i = head; i != tail; ++i) {
    tavrin_v2_remote_outbound_job_t* job = slots[i & ring.mask];
    if (expired(job)) {
      dropped[taken++] = job;
    } else {
      slots[kept_end++ & ring.mask] = job;
    }
  }
  for (uint64_t i = kept_end; i != tail; ++i) slots[i & ring.mask] = nullptr;
  ring.tail.store(kept_end);

  // Deadletters are emitted only after the ring is consistent, still under the remote queue lock
  // that the caller holds.
  for (uint64_t i = 0; i < taken; ++i) {
    count(runtime, kCounterRemoteExpiredDrops);
    drop_remote_job(runtime, dropped[i], kReasonExpiredBeforeDelivery,
                    "remote outbound queue dropped expired envelope before delivery");
  }
  tavrin_v2_free(dropped);
  return taken;
}

tavrin_v2_status_t tavrin_v2_runtime_enqueue_remote_job(tavrin_v2_runtime_t* runtime,
                                                        tavrin_v2_remote_outbound_job_t* job,
                                                        uint32_t* out_reject_detail) {
  uint64_t depth = 0;
  const tavrin_v2_status_t rc = tavrin_v2_runtime_push_remote_job(runtime, job, out_reject_detail, &depth);
  // The remote worker is woken only for an admitted job. A refused job stays owned by the caller,
  // together with the reject detail.
  if (rc == TAVRIN_V2_STATUS_OK) tavrin_v2_remote_signal_worker(runtime);
  return rc;
}

tavrin_v2_status_t tavrin_v2_runtime_push_remote_job(tavrin_v2_runtime_t* runtime,
                                                     tavrin_v2_remote_outbound_job_t* job,
                                                     uint32_t* out_reject_detail, uint64_t* out_depth) {
  // The detail is cleared first, so a caller reads 0 on success and on invalid arguments.
  if (out_reject_detail != nullptr) *out_reject_detail = 0;
  if (runtime == nullptr || job == nullptr || job->frame == nullptr || job->length == 0) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  // The policy lives under the runtime lock, which must not be taken while
  // a queue lock is held.
  uint32_t mode = 0;
  uint64_t reserve = 0;
  {
    MutexLock lock(&runtime->lock);
    mode = runtime->effective_policy.remote_outbound_mode;
    reserve = runtime->effective_policy.reply_reserve;
  }

  MutexLock lock(&runtime->remote_queue_lock);
  if (runtime->stopping.load() != 0) return TAVRIN_V2_STATUS_BAD_STATE;
  const tavrin_v2_status_t rc = admit_remote_job_locked(runtime, job, mode, reserve, out_reject_detail);
  // Stored even for a refused job: pruning and eviction may have moved the
  // ring. Under the lock, so stores land in the order of the changes.
  const uint64_t depth = ring_depth(runtime->remote_ring);
  record_depth(runtime, kCounterRemoteQueueDepth, kCounterRemoteQueueHighWater, depth);
  // depth is reported only on success. The processor passes it to
  // tavrin_v2_runtime_hand_over_remote_job.
  if (rc == TAVRIN_V2_STATUS_OK && out_depth != nullptr) *out_depth = depth;
  return rc;
}

tavrin_v2_status_t tavrin_v2_runtime_extract_overload_policy_values(
    const tavrin_v2_overload_policy_t* policy, uint32_t default_ingress, uint32_t default_local,
    uint32_t default_remote, uint64_t default_reserve, uint32_t* out_ingress, uint32_t* out_local,
    uint32_t* out_remote, uint64_t* out_reserve) {
  // The outputs are written only when the whole policy passes, so on any error the caller's values
  // are unchanged.
  if (out_ingress == nullptr || out_local == nullptr || out_remote == nullptr || out_reserve == nullptr) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  uint32_t ingress = default_ingress;
  uint32_t local = default_local;
  uint32_t remote = default_remote;
  uint64_t reserve = default_reserve;
  if (policy != nullptr) {
    size_t size = policy->struct_size;
    // A size of 0, or one larger than the known struct, is read as the full known size.
    if (size == 0 || size > kTavrinV2OverloadPolicyKnownSize) size = kTavrinV2OverloadPolicyKnownSize;
    if (size >= kPolicyReserveEnd) reserve = policy->remote_outbound_reply_reserve_slots;
    if (size >= kPolicyIngressEnd) ingress = policy->ingress_mode;
    if (size >= kPolicyLocalEnd) local = policy->local_delivery_mode;
    if (size >= kPolicyRemoteEnd) {
      remote = policy->remote_outbound_mode;
    } else if (ingress != TAVRIN_V2_OVERLOAD_MODE_REJECT) {
      return TAVRIN_V2_STATUS_INVALID_ARG;
    }
  }
  // Ingress and local modes must be REJECT, and any remote mode beyond DROP_ONE_WAY_FIRST is
  // refused.
  if (ingress != TAVRIN_V2_OVERLOAD_MODE_REJECT || local != TAVRIN_V2_OVERLOAD_MODE_REJECT ||
      remote > TAVRIN_V2_OVERLOAD_MODE_DROP_ONE_WAY_FIRST) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  *out_ingress = TAVRIN_V2_OVERLOAD_MODE_REJECT;
  *out_local = TAVRIN_V2_OVERLOAD_MODE_REJECT;
  *out_remote = remote;
  *out_reserve = reserve;
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_runtime_apply_overload_policy(tavrin_v2_runtime_t* runtime,
                                                           const tavrin_v2_overload_policy_t* policy) {
  if (runtime == nullptr || policy == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  tavrin_v2_overload_values_t values = {};
  // The defaults are all zero, so any field the struct is too short to carry comes out as 0.
  if (tavrin_v2_runtime_extract_overload_policy_values(policy, 0, 0, 0, 0, &values.ingress_mode,
                                                       &values.local_delivery_mode, &values.remote_outbound_mode,
                                                       &values.reply_reserve) != TAVRIN_V2_STATUS_OK) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  // A reserve above the runtime's queue capacity is refused. For example, capacity 64 with reserve
  // 65.
  if (values.reply_reserve > static_cast<uint64_t>(runtime->queue_capacity)) return TAVRIN_V2_STATUS_INVALID_ARG;
  MutexLock lock(&runtime->lock);
  // The policy can be applied only while the runtime is still in the created state. Base and
  // effective policy are then replaced together under the runtime lock.
  if (runtime->state != TAVRIN_V2_RUNTIME_CREATED) return TAVRIN_V2_STATUS_BAD_STATE;
  runtime->base_policy = values;
  runtime->effective_policy = values;
  return TAVRIN_V2_STATUS_OK;
}

void tavrin_v2_runtime_note_queue_rejection(tavrin_v2_runtime_t* runtime, uint32_t scope, uint32_t detail) {
  // The scope and detail name which ring refused an item and whether it was full or its reply
  // reserve was hit.
  tavrin_v2_runtime_record_monitor_event(runtime, kEventQueueRejected, scope, detail, 0);
}

void tavrin_v2_runtime_note_late_remote_reply_drop(tavrin_v2_runtime_t* runtime) {
  // A null runtime is ignored. Otherwise the late-reply counter and a monitor event are both
  // recorded.
  if (runtime == nullptr) return;
  count(runtime, kCounterLateRemoteRepliesDropped);
  tavrin_v2_runtime_record_monitor_event(runtime, kEventLateRemoteReplyDropped, 0, 0, 0);
}

// The local ring's consumer side, which pops under the local queue lock and updates the local
// depth gauges.
tavrin_v2_local_delivery_job_t* tavrin_v2_runtime_take_local_job(tavrin_v2_runtime_t* runtime) {
  return static_cast<tavrin_v2_local_delivery_job_t*>(take_head(runtime, &runtime->local_ring,
                                                                &runtime->local_queue_lock, kCounterLocalQueueDepth,
                                                                kCounterLocalQueueHighWater));
}

// The remote ring's consumer side, which takes the same lock as admission, pruning and eviction.
tavrin_v2_remote_outbound_job_t* tavrin_v2_runtime_take_remote_job(tavrin_v2_runtime_t* runtime) {
  return static_cast<tavrin_v2_remote_outbound_job_t*>(take_head(runtime, &runtime->remote_ring,
                                                                 &runtime->remote_queue_lock, kCounterRemoteQueueDepth,
                                                                 kCounterRemoteQueueHighWater));
}

}  // extern "C"
