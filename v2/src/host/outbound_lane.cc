#include "v2/src/host/outbound_lane.h"

#include "commons/tavrin_commons.h"
#include "v2/src/host/alloc.h"
#include "v2/src/host/frame.h"
#include "v2/src/port/port.h"

namespace {

namespace port = tavrin::v2::port;

// How often a stopping producer or a flush looks at the pipe's progress.
constexpr uint64_t kStallCheckNs = 20000000u;

uint64_t now_ns() {
  uint64_t now = 0;
  (void)tavrin_commons_monotonic_now_ns(&now);
  return now;
}

std::atomic<void (*)(tavrin_v2_outbound_lane_t*, void*)> g_writer_hook{nullptr};
std::atomic<void*> g_writer_hook_argument{nullptr};

// Releases a frame the host will never get.
void drop(tavrin_v2_outbound_lane_t* lane, tavrin_v2_outbound_frame_t* frame) {
  if (frame->data == nullptr) return;
  tavrin_v2_outbound_frame_release_owned(frame);
  if (lane->handed_over != nullptr) lane->handed_over->fetch_sub(1, std::memory_order_relaxed);
  if (lane->dropped != nullptr) lane->dropped->fetch_add(1, std::memory_order_relaxed);
}

uint64_t host_progress(const tavrin_v2_outbound_lane_t* lane) {
  if (lane->host_progress != nullptr) return lane->host_progress(lane->host_progress_context);
  return lane->moved.load(std::memory_order_relaxed);
}

bool past_give_up_time(const tavrin_v2_outbound_lane_t* lane, uint64_t now) {
  if (lane->give_up_at_ns == nullptr) return false;
  const uint64_t at = lane->give_up_at_ns->load(std::memory_order_acquire);
  return at != 0 && now >= at;
}

// Bytes of this lane sit in its pipe unread. Where the platform counts them
// that is the count; elsewhere a write under way stands for it, since the
// stall clock then runs only while that write moves nothing, that is while
// the pipe is full. An empty pipe whose writer is late is never the host's
// fault.
bool backlog_in_pipe(const tavrin_v2_outbound_lane_t* lane) {
  uint64_t unread = 0;
  if (lane->fd >= 0 && port::PipeUnreadBytes(lane->fd, &unread)) return unread > 0;
  return lane->writing.load(std::memory_order_relaxed) != 0;
}

// True once the host has left this lane's bytes unread and taken nothing
// for kTavrinV2OutboundStallNs while there was something to write, or once
// the owner's give-up time has passed. Under the lane mutex.
bool stalled_locked(tavrin_v2_outbound_lane_t* lane, uint64_t now) {
  if (past_give_up_time(lane, now)) return true;
  if (!backlog_in_pipe(lane)) {
    lane->stall_mark_valid = 0;
    return false;
  }
  const uint64_t taken = host_progress(lane);
  if (!lane->stall_mark_valid || taken != lane->stall_mark) {
    lane->stall_mark = taken;
    lane->stall_since_ns = now;
    lane->stall_mark_valid = 1;
    return false;
  }
  return now - lane->stall_since_ns >= kTavrinV2OutboundStallNs;
}

bool owner_stopping(const tavrin_v2_outbound_lane_t* lane) {
  return lane->give_up != nullptr && lane->give_up->load(std::memory_order_acquire) != 0;
}

// A frame the lane will not write: back to the caller when it asked to keep
// it, else dropped.
void refuse(tavrin_v2_outbound_lane_t* lane, tavrin_v2_outbound_frame_t* owned, tavrin_v2_outbound_frame_t* frame,
            bool keep) {
  if (keep) {
    *frame = *owned;
  } else {
    drop(lane, owned);
  }
}

// Takes the frame out of the caller's record.
tavrin_v2_outbound_frame_t take_frame(tavrin_v2_outbound_frame_t* frame) {
  tavrin_v2_outbound_frame_t owned = *frame;
  *frame = tavrin_v2_outbound_frame_t{};
  return owned;
}

}  // namespace

extern "C" {

void tavrin_v2_outbound_lane_drop(tavrin_v2_outbound_lane_t* lane, tavrin_v2_outbound_frame_t* frame) {
  if (lane == nullptr || frame == nullptr) return;
  drop(lane, frame);
}

void tavrin_v2_outbound_frame_release_owned(tavrin_v2_outbound_frame_t* frame) {
  if (frame == nullptr || frame->data == nullptr) return;
  if (frame->ownership == kTavrinV2FrameOwnershipFrameBuffer) {
    tavrin_v2_frame_release(frame->data);
  } else {
    tavrin_v2_free(frame->data);
  }
  *frame = tavrin_v2_outbound_frame_t{};
}

void tavrin_v2_outbound_record_depth(std::atomic<uint64_t>* depth_gauge,
                                     std::atomic<uint64_t>* high_water, uint64_t depth) {
  if (depth_gauge == nullptr || high_water == nullptr) return;
  depth_gauge->store(depth, std::memory_order_relaxed);
  uint64_t seen = high_water->load(std::memory_order_relaxed);
  while (depth > seen && !high_water->compare_exchange_weak(seen, depth, std::memory_order_relaxed)) {
  }
}

int tavrin_v2_outbound_lane_init(tavrin_v2_outbound_lane_t* lane, size_t requested_capacity) {
  if (lane == nullptr) return -1;
  uint64_t capacity = 2;
  while (capacity < requested_capacity) {
    if (capacity > (UINT64_MAX >> 1)) return -1;
    capacity <<= 1;
  }
  auto* ring = static_cast<tavrin_v2_outbound_frame_t*>(tavrin_v2_zalloc(capacity, sizeof(tavrin_v2_outbound_frame_t)));
  if (ring == nullptr) return -1;
  lane->ring = ring;
  lane->capacity = capacity;
  lane->mask = capacity - 1;
  lane->tail = lane->head = lane->depth = 0;
  lane->draining = lane->closed = 0;
  lane->interrupt.store(0);
  return 0;
}

}  // extern "C"

namespace {

// Nothing queued, no batch or frame in writing: a frame may go out now
// without passing anything handed over before it.
bool lane_idle_locked(const tavrin_v2_outbound_lane_t* lane) {
  return lane->depth == 0 && lane->draining == 0 && lane->inline_writing == 0 && lane->resume.data == nullptr;
}

// A frame for an idle lane whose writer sleeps: the producer makes the
// writer's step itself, without waiting for the pipe. Called and returns
// with the mutex held; takes the frame.
void write_in_writers_stead(tavrin_v2_outbound_lane_t* lane, int fd, tavrin_v2_outbound_frame_t owned,
                            std::atomic<uint64_t>* depth_gauge, std::atomic<uint64_t>* high_water) {
  lane->inline_writing = 1;
  // Queued and taken at once: the gauges read as the writer would leave them.
  tavrin_v2_outbound_record_depth(depth_gauge, high_water, 1);
  tavrin_v2_outbound_record_depth(depth_gauge, high_water, 0);
  lane->stall_mark_valid = 0;
  lane->mu.Unlock();
  uint64_t written = 0;
  const tavrin_v2_status_t rc =
      tavrin_v2_frame_write_now(fd, owned.data, static_cast<size_t>(owned.length), &written, &lane->moved);
  lane->mu.Lock();
  lane->inline_writing = 0;
  if (rc == TAVRIN_V2_STATUS_WOULD_BLOCK && !lane->closed) {
    // The writer finishes it, before anything queued behind it.
    lane->resume = take_frame(&owned);
    lane->resume_written = written;
  }
  if (lane->resume.data != nullptr || lane->depth > 0 || lane->closed) {
    lane->not_empty.Signal();
  } else {
    lane->idle.SignalAll();
  }
  // Failures are the writer's to swallow, as for a queued frame.
  if (owned.data == nullptr) return;
  if (rc == TAVRIN_V2_STATUS_OK) {
    tavrin_v2_outbound_frame_release_owned(&owned);
  } else {
    drop(lane, &owned);
  }
}

tavrin_v2_status_t hand_to_lane(tavrin_v2_outbound_lane_t* lane, int fd, tavrin_v2_outbound_frame_t* frame,
                                std::atomic<uint64_t>* depth_gauge, std::atomic<uint64_t>* high_water,
                                std::atomic<uint64_t>* blocked_count, std::atomic<uint64_t>* direct_write_count,
                                int* was_blocked, unsigned flags, const tavrin_v2_outbound_wait_notice_t* notice) {
  const bool may_wait = (flags & kTavrinV2LaneWaitForRoom) != 0;
  const bool keep_refused = (flags & kTavrinV2LaneKeepRefused) != 0;
  const bool wait_counted = (flags & kTavrinV2LaneWaitCounted) != 0;
  if (lane == nullptr || fd < 0 || frame == nullptr || frame->data == nullptr || frame->length == 0 ||
      depth_gauge == nullptr || high_water == nullptr || blocked_count == nullptr ||
      direct_write_count == nullptr || was_blocked == nullptr) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  *was_blocked = 0;
  tavrin_v2_outbound_frame_t owned = take_frame(frame);

  lane->mu.Lock();
  lane->fd = fd;
  if (lane->closed) {
    lane->mu.Unlock();
    refuse(lane, &owned, frame, keep_refused);
    return TAVRIN_V2_STATUS_BAD_STATE;
  }
  // A ring found full counts once, whichever call found it, so that a
  // producer that cannot wait and leaves the frame to another thread still
  // reports the host falling behind. Never under the mutex: the notice may
  // write to the host.
  const auto note_full = [&] {
    if (wait_counted) return;
    blocked_count->fetch_add(1, std::memory_order_relaxed);
    *was_blocked = 1;
    if (notice != nullptr && notice->found_full != nullptr) notice->found_full(notice->context);
  };

  // Only an idle lane may be bypassed, so frames keep their hand-over order.
  // The write happens under the mutex so no batch can start in between.
  if (lane_idle_locked(lane) && owned.length <= port::kDirectWriteLimit) {
    tavrin_v2_status_t rc = tavrin_v2_frame_write_try_once(fd, owned.data, static_cast<size_t>(owned.length));
    if (rc != TAVRIN_V2_STATUS_WOULD_BLOCK) {
      if (rc == TAVRIN_V2_STATUS_OK) lane->moved.fetch_add(8 + owned.length, std::memory_order_relaxed);
      lane->mu.Unlock();
      if (rc == TAVRIN_V2_STATUS_OK) {
        direct_write_count->fetch_add(1, std::memory_order_relaxed);
        tavrin_v2_outbound_frame_release_owned(&owned);
      } else {
        drop(lane, &owned);
      }
      return rc;
    }
  }

  if (port::kPartialPipeWrites && lane->writer_waiting != 0 && lane_idle_locked(lane)) {
    write_in_writers_stead(lane, fd, owned, depth_gauge, high_water);
    lane->mu.Unlock();
    return TAVRIN_V2_STATUS_OK;
  }

  if (!may_wait && lane->depth >= lane->capacity) {
    lane->mu.Unlock();
    *frame = owned;
    note_full();
    return TAVRIN_V2_STATUS_WOULD_BLOCK;
  }

  // Once the owner stops, a producer still waits for room while the host
  // reads, but a host that reads nothing must not hold up stop or destroy:
  // after the stall time the frame is dropped.
  bool waited = false;
  bool gave_up = false;
  while (lane->depth >= lane->capacity && !lane->closed) {
    if (!waited) {
      // Reported as the wait begins: only the host reading makes room, so a
      // host that reads when told must be told now. The ring is looked at
      // again afterwards.
      waited = true;
      if (!wait_counted) {
        lane->mu.Unlock();
        note_full();
        lane->mu.Lock();
        continue;
      }
    }
    if (!owner_stopping(lane)) {
      lane->not_full.Wait();
      continue;
    }
    const uint64_t now = now_ns();
    if (stalled_locked(lane, now)) {
      gave_up = true;
      break;
    }
    (void)lane->not_full.WaitUntilMonotonicNs(now + kStallCheckNs);
  }
  if (lane->closed || gave_up) {
    lane->mu.Unlock();
    refuse(lane, &owned, frame, keep_refused);
    return TAVRIN_V2_STATUS_BAD_STATE;
  }

  lane->ring[lane->tail & lane->mask] = owned;
  lane->tail++;
  uint64_t depth = ++lane->depth;
  if (depth == 1) {
    // The pipe had nothing to take until now: its progress counts from here.
    if (lane->draining == 0) lane->stall_mark_valid = 0;
    lane->not_empty.Signal();
  }
  // Recorded under the mutex: recorded after it, this depth could land after
  // the writer's smaller one and leave the gauge showing frames long written.
  tavrin_v2_outbound_record_depth(depth_gauge, high_water, depth);
  lane->mu.Unlock();
  return TAVRIN_V2_STATUS_OK;
}

}  // namespace

extern "C" {

tavrin_v2_status_t tavrin_v2_outbound_lane_try_write_or_enqueue(
    tavrin_v2_outbound_lane_t* lane, int fd, tavrin_v2_outbound_frame_t* frame,
    std::atomic<uint64_t>* depth_gauge, std::atomic<uint64_t>* high_water,
    std::atomic<uint64_t>* blocked_count, std::atomic<uint64_t>* direct_write_count,
    int* was_blocked) {
  return hand_to_lane(lane, fd, frame, depth_gauge, high_water, blocked_count, direct_write_count, was_blocked,
                      kTavrinV2LaneWaitForRoom, nullptr);
}

tavrin_v2_status_t tavrin_v2_outbound_lane_write_or_enqueue_without_waiting(
    tavrin_v2_outbound_lane_t* lane, int fd, tavrin_v2_outbound_frame_t* frame,
    std::atomic<uint64_t>* depth_gauge, std::atomic<uint64_t>* high_water,
    std::atomic<uint64_t>* blocked_count, std::atomic<uint64_t>* direct_write_count,
    int* was_blocked) {
  return hand_to_lane(lane, fd, frame, depth_gauge, high_water, blocked_count, direct_write_count, was_blocked, 0,
                      nullptr);
}

tavrin_v2_status_t tavrin_v2_outbound_lane_hand(tavrin_v2_outbound_lane_t* lane, int fd,
                                                tavrin_v2_outbound_frame_t* frame,
                                                std::atomic<uint64_t>* depth_gauge, std::atomic<uint64_t>* high_water,
                                                std::atomic<uint64_t>* blocked_count,
                                                std::atomic<uint64_t>* direct_write_count, int* was_blocked,
                                                unsigned flags, const tavrin_v2_outbound_wait_notice_t* notice) {
  return hand_to_lane(lane, fd, frame, depth_gauge, high_water, blocked_count, direct_write_count, was_blocked, flags,
                      notice);
}

int tavrin_v2_runtime_drain_outbound_lane(tavrin_v2_outbound_lane_t* lane, int fd,
                                          std::atomic<uint64_t>* depth_gauge,
                                          std::atomic<uint64_t>* high_water) {
  if (lane == nullptr) return 0;
  for (;;) {
    tavrin_v2_outbound_frame_t batch[kTavrinV2OutboundBatch];
    size_t taken = 0;
    tavrin_v2_outbound_frame_t resume = {};
    uint64_t resume_written = 0;
    {
      port::MutexLock lock(&lane->mu);
      lane->fd = fd;
      // A producer writing in this thread's stead goes first.
      while ((lane->depth == 0 && lane->resume.data == nullptr) || lane->inline_writing != 0) {
        if (lane->closed && lane_idle_locked(lane)) return 0;
        lane->writer_waiting = 1;
        lane->not_empty.Wait();
        lane->writer_waiting = 0;
      }
      lane->draining = 1;
      resume = take_frame(&lane->resume);
      resume_written = lane->resume_written;
      const bool was_full = lane->depth >= lane->capacity;
      while (taken < kTavrinV2OutboundBatch && lane->depth > 0) {
        tavrin_v2_outbound_frame_t& slot = lane->ring[lane->head & lane->mask];
        batch[taken++] = slot;
        slot = tavrin_v2_outbound_frame_t{};
        lane->head++;
        lane->depth--;
      }
      if (was_full) lane->not_full.SignalAll();
      tavrin_v2_outbound_record_depth(depth_gauge, high_water, lane->depth);
    }

    if (auto hook = g_writer_hook.load()) hook(lane, g_writer_hook_argument.load());
    // After close the interrupt flag makes every write return at once, so
    // queued frames are released unwritten.
    lane->writing.store(1, std::memory_order_relaxed);
    if (resume.data != nullptr) {
      if (tavrin_v2_frame_write_rest(fd, resume.data, static_cast<size_t>(resume.length), resume_written,
                                     &lane->interrupt, &lane->moved) == TAVRIN_V2_STATUS_OK) {
        tavrin_v2_outbound_frame_release_owned(&resume);
      } else {
        drop(lane, &resume);
      }
    }
    for (size_t i = 0; i < taken; ++i) {
      if (tavrin_v2_frame_write_interruptible(fd, batch[i].data, static_cast<size_t>(batch[i].length),
                                              &lane->interrupt, &lane->moved) == TAVRIN_V2_STATUS_OK) {
        tavrin_v2_outbound_frame_release_owned(&batch[i]);
      } else {
        drop(lane, &batch[i]);
      }
    }
    lane->writing.store(0, std::memory_order_relaxed);

    port::MutexLock lock(&lane->mu);
    lane->draining = 0;
    if (lane_idle_locked(lane)) lane->idle.SignalAll();
  }
}

void tavrin_v2_outbound_lane_flush(tavrin_v2_outbound_lane_t* lane) {
  if (lane == nullptr) return;
  port::MutexLock lock(&lane->mu);
  while (!lane_idle_locked(lane) && !lane->closed) {
    const uint64_t now = now_ns();
    if (stalled_locked(lane, now)) return;
    (void)lane->idle.WaitUntilMonotonicNs(now + kStallCheckNs);
  }
}

void tavrin_v2_outbound_lane_wake_producers(tavrin_v2_outbound_lane_t* lane) {
  if (lane == nullptr) return;
  port::MutexLock lock(&lane->mu);
  lane->not_full.SignalAll();
}

int tavrin_v2_outbound_lane_close(tavrin_v2_outbound_lane_t* lane) {
  if (lane == nullptr) return 0;
  lane->interrupt.store(1, std::memory_order_release);
  port::MutexLock lock(&lane->mu);
  lane->closed = 1;
  lane->not_empty.SignalAll();
  lane->not_full.SignalAll();
  return 0;
}

void tavrin_v2_outbound_lane_reopen(tavrin_v2_outbound_lane_t* lane) {
  if (lane == nullptr) return;
  port::MutexLock lock(&lane->mu);
  if (lane->ring != nullptr) {
    for (uint64_t i = 0; i < lane->capacity; ++i) drop(lane, &lane->ring[i]);
  }
  drop(lane, &lane->resume);
  lane->tail = lane->head = lane->depth = 0;
  lane->draining = lane->closed = 0;
  lane->inline_writing = lane->writer_waiting = 0;
  lane->stall_mark_valid = 0;
  lane->interrupt.store(0, std::memory_order_release);
}

int tavrin_v2_outbound_lane_destroy(tavrin_v2_outbound_lane_t* lane) {
  if (lane == nullptr) return 0;
  if (lane->ring != nullptr) {
    for (uint64_t i = 0; i < lane->capacity; ++i) drop(lane, &lane->ring[i]);
    tavrin_v2_free(lane->ring);
    lane->ring = nullptr;
  }
  drop(lane, &lane->resume);
  lane->depth = lane->head = lane->tail = 0;
  return 0;
}

}  // extern "C"

namespace tavrin::v2 {

void set_outbound_writer_hook(void (*hook)(tavrin_v2_outbound_lane_t* lane, void* argument), void* argument) {
  g_writer_hook_argument.store(argument);
  g_writer_hook.store(hook);
}

}  // namespace tavrin::v2
