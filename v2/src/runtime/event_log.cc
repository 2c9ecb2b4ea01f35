#include "v2/src/runtime/event_log.h"

#include <string.h>

#include <new>

#include "v2/src/host/alloc.h"

namespace {

namespace port = tavrin::v2::port;

constexpr uint64_t kSlotMask = kTavrinV2EventLogSlots - 1;
// A power of two, so slot arithmetic stays right when it wraps modulo 2^64.
static_assert((kTavrinV2EventLogSlots & kSlotMask) == 0, "slot count must be a power of two");

port::Mutex* log_mutex(tavrin_v2_event_log_t* log) {
  return std::launder(reinterpret_cast<port::Mutex*>(log->mu_storage));
}

// Slot of the event with log sequence `seq`; `seq` must be retained.
uint64_t slot_of(const tavrin_v2_event_log_t* log, uint64_t seq) {
  return (log->next_index - 1 - (log->last_sequence - seq)) & kSlotMask;
}

// The exported pair runs through these noexcept bodies: nothing may unwind
// into a C host.
void free_snapshot(tavrin_v2_event_log_snapshot_t* snapshot) noexcept {
  if (snapshot == nullptr) return;
  tavrin_v2_free(snapshot->events);
  memset(snapshot, 0, sizeof(*snapshot));
}

uint32_t snapshot_flags(const tavrin_v2_event_log_snapshot_t* snapshot) noexcept {
  if (snapshot == nullptr) return 0;
  uint32_t flags = 0;
  if (snapshot->count != 0) flags |= TAVRIN_V2_EVENT_LOG_SNAPSHOT_HAS_EVENTS;
  if (snapshot->missed != 0) flags |= TAVRIN_V2_EVENT_LOG_SNAPSHOT_HAS_MISSED;
  if (snapshot->remaining != 0) flags |= TAVRIN_V2_EVENT_LOG_SNAPSHOT_HAS_REMAINING;
  if (snapshot->latest_sequence > snapshot->after_sequence) flags |= TAVRIN_V2_EVENT_LOG_SNAPSHOT_LATEST_AHEAD;
  return flags;
}

}  // namespace

extern "C" {

tavrin_v2_status_t tavrin_v2_runtime_event_log_init(tavrin_v2_event_log_t* log) {
  if (log == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  memset(log, 0, sizeof(*log));
  // The port mutex aborts rather than report a failed initialisation.
  new (log->mu_storage) port::Mutex();
  log->mu_ready = 1;
  return TAVRIN_V2_STATUS_OK;
}

void tavrin_v2_runtime_event_log_destroy(tavrin_v2_event_log_t* log) {
  if (log == nullptr) return;
  if (log->mu_ready != 0) log_mutex(log)->~Mutex();
  memset(log, 0, sizeof(*log));
}

void tavrin_v2_runtime_event_log_append(tavrin_v2_event_log_t* log, const tavrin_v2_monitor_event_t* event) {
  if (log == nullptr || event == nullptr || log->mu_ready == 0) return;
  port::MutexLock lock(log_mutex(log));
  log->last_sequence += 1;
  tavrin_v2_monitor_event_t& slot = log->slots[log->next_index];
  slot = *event;
  slot.log_sequence = log->last_sequence;
  log->next_index = (log->next_index + 1) & kSlotMask;
  if (log->count < kTavrinV2EventLogSlots) log->count += 1;
}

tavrin_v2_status_t tavrin_v2_runtime_event_log_copy_since(tavrin_v2_event_log_t* log, uint64_t after,
                                                          uint64_t max, tavrin_v2_event_log_snapshot_t* out) {
  if (log == nullptr || out == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  *out = tavrin_v2_event_log_snapshot_t{};
  if (log->mu_ready == 0) return TAVRIN_V2_STATUS_BAD_STATE;
  out->after_sequence = after;

  port::MutexLock lock(log_mutex(log));
  const uint64_t last = log->last_sequence;
  out->latest_sequence = last;
  if (log->count == 0 || last == 0) return TAVRIN_V2_STATUS_OK;

  const uint64_t oldest = last - log->count + 1;
  // A host that has seen UINT64_MAX has seen everything; no wrap to 0.
  const uint64_t first = after == UINT64_MAX ? UINT64_MAX : after + 1;
  if (oldest > first) out->missed = oldest - first;
  const uint64_t start = first > oldest ? first : oldest;
  if (start > last) return TAVRIN_V2_STATUS_OK;

  const uint64_t available = last - start + 1;
  const uint64_t n = (max == 0 || max > available) ? available : max;

  auto* events = static_cast<tavrin_v2_monitor_event_t*>(
      tavrin_v2_zalloc(static_cast<size_t>(n), sizeof(tavrin_v2_monitor_event_t)));
  if (events == nullptr) {
    *out = tavrin_v2_event_log_snapshot_t{};
    return TAVRIN_V2_STATUS_NOMEM;
  }
  for (uint64_t i = 0; i < n; ++i) events[i] = log->slots[slot_of(log, start + i)];
  out->remaining = available - n;
  out->count = n;
  out->events = events;
  return TAVRIN_V2_STATUS_OK;
}

void tavrin_v2_runtime_free_event_log_snapshot(tavrin_v2_event_log_snapshot_t* snapshot) {
  free_snapshot(snapshot);
}

uint32_t tavrin_v2_runtime_event_log_snapshot_flags(const tavrin_v2_event_log_snapshot_t* snapshot) {
  return snapshot_flags(snapshot);
}

}  // extern "C"
