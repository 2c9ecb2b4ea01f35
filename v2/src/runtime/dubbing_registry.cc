#include "v2/src/runtime/dubbing_registry.h"

#include <string.h>

#include <algorithm>

#include "v2/src/host/abi.h"
#include "v2/src/runtime/internal.h"
#include "v2/src/runtime/lifecycle.h"

namespace {

using tavrin::v2::count;
using tavrin::v2::counter;
using tavrin::v2::port::MutexLock;

static_assert(sizeof(void*) != 8 || (sizeof(tavrin_v2_dubbing_job_t) == kTavrinV2DubbingJobSize &&
                                     offsetof(tavrin_v2_dubbing_job_t, job_id) == 8 &&
                                     offsetof(tavrin_v2_dubbing_job_t, state) == 16 &&
                                     offsetof(tavrin_v2_dubbing_job_t, stage) == 20 &&
                                     offsetof(tavrin_v2_dubbing_job_t, progress) == 24 &&
                                     offsetof(tavrin_v2_dubbing_job_t, cancel_requested) == 28 &&
                                     offsetof(tavrin_v2_dubbing_job_t, update_sequence) == 32 &&
                                     offsetof(tavrin_v2_dubbing_job_t, created_ns) == 40 &&
                                     offsetof(tavrin_v2_dubbing_job_t, updated_ns) == 48 &&
                                     offsetof(tavrin_v2_dubbing_job_t, submit_text_1) == 56 &&
                                     offsetof(tavrin_v2_dubbing_job_t, submit_text_2) == 184 &&
                                     offsetof(tavrin_v2_dubbing_job_t, submit_text_3) == 696 &&
                                     offsetof(tavrin_v2_dubbing_job_t, submit_text_4) == 1208 &&
                                     offsetof(tavrin_v2_dubbing_job_t, status_message) == 1272 &&
                                     offsetof(tavrin_v2_dubbing_job_t, update_text_1) == 1464 &&
                                     offsetof(tavrin_v2_dubbing_job_t, update_text_2) == 1976),
              "dubbing job layout");
static_assert(sizeof(void*) != 8 || (sizeof(tavrin_v2_dubbing_submit_spec_t) == kTavrinV2DubbingSubmitSpecSize &&
                                     offsetof(tavrin_v2_dubbing_submit_spec_t, submit_text_4) == 32),
              "dubbing submit spec layout");
static_assert(sizeof(void*) != 8 || (sizeof(tavrin_v2_dubbing_update_spec_t) == kTavrinV2DubbingUpdateSpecSize &&
                                     offsetof(tavrin_v2_dubbing_update_spec_t, job_id) == 8 &&
                                     offsetof(tavrin_v2_dubbing_update_spec_t, state) == 16 &&
                                     offsetof(tavrin_v2_dubbing_update_spec_t, stage) == 20 &&
                                     offsetof(tavrin_v2_dubbing_update_spec_t, progress) == 24 &&
                                     offsetof(tavrin_v2_dubbing_update_spec_t, status_message) == 32 &&
                                     offsetof(tavrin_v2_dubbing_update_spec_t, update_text_1) == 40 &&
                                     offsetof(tavrin_v2_dubbing_update_spec_t, update_text_2) == 48),
              "dubbing update spec layout");
static_assert(offsetof(tavrin_v2_dubbing_registry_t, slots) == 24);

#define FITS(size, type, field) TAVRIN_V2_FIELD_FITS(size, type, field)

constexpr const char* kCancelledByHost = "cancelled_by_host";

bool is_terminal(uint32_t state) {
  return state == TAVRIN_V2_DUBBING_JOB_STATE_SUCCEEDED || state == TAVRIN_V2_DUBBING_JOB_STATE_FAILED ||
         state == TAVRIN_V2_DUBBING_JOB_STATE_CANCELLED;
}

// Stores `text` cut to N - 1 bytes; the rest of the field is zeroed so no
// byte of an earlier, longer text survives behind the terminator. Only the
// bytes kept are read from `text`, which need not be terminated beyond them.
template <size_t N>
void store_text(char (&field)[N], const char* text) {
  memset(field, 0, N);
  if (text == nullptr) return;
  memcpy(field, text, strnlen(text, N - 1));
}

template <size_t N>
void project_text(size_t size, size_t offset, char (&to)[N], const char (&from)[N]) {
  if (tavrin_v2_abi_field_fits(size, offset, N)) memcpy(to, from, N);
}

const tavrin_v2_dubbing_job_t* find_const(const tavrin_v2_dubbing_registry_t* registry, uint64_t job_id) {
  if (registry == nullptr || job_id == 0) return nullptr;
  for (const tavrin_v2_dubbing_job_t& slot : registry->slots) {
    if (slot.occupied != 0 && slot.job_id == job_id) return &slot;
  }
  return nullptr;
}

// The slot a new job goes into: the first free one, else the finished job
// changed longest ago; null when every slot holds a live job.
tavrin_v2_dubbing_job_t* choose_slot(tavrin_v2_dubbing_registry_t* registry, bool* fresh) {
  for (tavrin_v2_dubbing_job_t& slot : registry->slots) {
    if (slot.occupied == 0) {
      *fresh = true;
      return &slot;
    }
  }
  *fresh = false;
  tavrin_v2_dubbing_job_t* oldest = nullptr;
  for (tavrin_v2_dubbing_job_t& slot : registry->slots) {
    if (!is_terminal(slot.state)) continue;
    if (oldest == nullptr || slot.update_sequence < oldest->update_sequence) oldest = &slot;
  }
  return oldest;
}

// Tells the host something changed: one step of the change sequence (under
// the runtime lock, so it follows the registry's order) ...
void advance_change_sequence_locked(tavrin_v2_runtime_t* runtime) {
  counter(runtime, kCounterChangeSequence).fetch_add(1);
}

// ... and one ring of its monitor, after the lock is released.
void ring_monitor(tavrin_v2_runtime_t* runtime) {
  if (!tavrin_v2_transport_monitor_enabled(&runtime->transport)) return;
  int rung = 0;
  const tavrin_v2_status_t rc = tavrin_v2_transport_ring_monitor(&runtime->transport, &rung);
  if (rc == TAVRIN_V2_STATUS_BAD_STATE) return;
  const bool written = rc == TAVRIN_V2_STATUS_OK && rung;
  count(runtime, written ? kCounterMonitorSignalsWritten : kCounterMonitorSignalsNotWritten);
  count(runtime, written ? kCounterMonitorSignalsWrittenSinceCreate : kCounterMonitorSignalsNotWrittenSinceCreate);
}

// Runs one changing registry operation under the runtime lock and signals
// the host when it succeeded.
template <typename Op>
tavrin_v2_status_t change(tavrin_v2_runtime_t* runtime, bool needs_started, Op&& op) {
  tavrin_v2_status_t rc;
  {
    MutexLock lock(&runtime->lock);
    if (needs_started && runtime->state != TAVRIN_V2_RUNTIME_STARTED) return TAVRIN_V2_STATUS_BAD_STATE;
    rc = op(&runtime->dubbing_registry);
    if (rc == TAVRIN_V2_STATUS_OK) advance_change_sequence_locked(runtime);
  }
  if (rc == TAVRIN_V2_STATUS_OK) ring_monitor(runtime);
  return rc;
}

}  // namespace

extern "C" {

void tavrin_v2_runtime_dubbing_registry_init(tavrin_v2_dubbing_registry_t* registry) {
  if (registry == nullptr) return;
  memset(registry, 0, sizeof(*registry));
  registry->next_job_id = 1;
  registry->next_update_sequence = 1;
}

tavrin_v2_status_t tavrin_v2_runtime_dubbing_submit(tavrin_v2_dubbing_registry_t* registry,
                                                    const tavrin_v2_dubbing_submit_spec_t* spec, uint64_t now_ns,
                                                    uint64_t* job_id) {
  if (registry == nullptr || spec == nullptr || job_id == nullptr || now_ns == 0) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  const size_t size = tavrin::v2::abi_effective_size(spec->struct_size, kTavrinV2DubbingSubmitSpecSize);
  if (!FITS(size, tavrin_v2_dubbing_submit_spec_t, submit_text_4)) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (spec->submit_text_2 == nullptr || spec->submit_text_3 == nullptr || spec->submit_text_4 == nullptr) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }

  bool fresh = false;
  tavrin_v2_dubbing_job_t* slot = choose_slot(registry, &fresh);
  if (slot == nullptr) return TAVRIN_V2_STATUS_WOULD_BLOCK;
  if (fresh) registry->job_count += 1;

  memset(slot, 0, sizeof(*slot));
  slot->occupied = 1;
  slot->job_id = registry->next_job_id++;
  slot->update_sequence = registry->next_update_sequence++;
  slot->state = TAVRIN_V2_DUBBING_JOB_STATE_QUEUED;
  slot->stage = TAVRIN_V2_DUBBING_JOB_STAGE_PREFLIGHT;
  slot->progress = 0;
  slot->created_ns = now_ns;
  slot->updated_ns = now_ns;
  store_text(slot->submit_text_1, spec->submit_text_1);
  store_text(slot->submit_text_2, spec->submit_text_2);
  store_text(slot->submit_text_3, spec->submit_text_3);
  store_text(slot->submit_text_4, spec->submit_text_4);
  *job_id = slot->job_id;
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_dubbing_job_t* tavrin_v2_runtime_dubbing_find_slot(tavrin_v2_dubbing_registry_t* registry,
                                                             uint64_t job_id) {
  return const_cast<tavrin_v2_dubbing_job_t*>(find_const(registry, job_id));
}

tavrin_v2_status_t tavrin_v2_runtime_dubbing_publish_update(tavrin_v2_dubbing_registry_t* registry,
                                                            const tavrin_v2_dubbing_update_spec_t* update,
                                                            uint64_t now_ns) {
  using T = tavrin_v2_dubbing_update_spec_t;
  if (registry == nullptr || update == nullptr || now_ns == 0) return TAVRIN_V2_STATUS_INVALID_ARG;
  const size_t size = tavrin::v2::abi_effective_size(update->struct_size, kTavrinV2DubbingUpdateSpecSize);
  if (!FITS(size, T, progress)) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (update->job_id == 0 || update->progress > kTavrinV2DubbingMaxProgress) return TAVRIN_V2_STATUS_INVALID_ARG;

  tavrin_v2_dubbing_job_t* slot = tavrin_v2_runtime_dubbing_find_slot(registry, update->job_id);
  if (slot == nullptr || is_terminal(slot->state)) return TAVRIN_V2_STATUS_BAD_STATE;

  slot->state = update->state;
  slot->stage = update->stage;
  slot->progress = update->progress;
  slot->updated_ns = now_ns;
  slot->update_sequence = registry->next_update_sequence++;
  store_text(slot->status_message, FITS(size, T, status_message) ? update->status_message : nullptr);
  store_text(slot->update_text_1, FITS(size, T, update_text_1) ? update->update_text_1 : nullptr);
  store_text(slot->update_text_2, FITS(size, T, update_text_2) ? update->update_text_2 : nullptr);
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_runtime_dubbing_cancel(tavrin_v2_dubbing_registry_t* registry, uint64_t job_id,
                                                    uint64_t now_ns) {
  if (registry == nullptr || job_id == 0 || now_ns == 0) return TAVRIN_V2_STATUS_INVALID_ARG;
  tavrin_v2_dubbing_job_t* slot = tavrin_v2_runtime_dubbing_find_slot(registry, job_id);
  if (slot == nullptr || slot->state == TAVRIN_V2_DUBBING_JOB_STATE_SUCCEEDED ||
      slot->state == TAVRIN_V2_DUBBING_JOB_STATE_FAILED) {
    return TAVRIN_V2_STATUS_BAD_STATE;
  }
  if (slot->state == TAVRIN_V2_DUBBING_JOB_STATE_CANCELLED) return TAVRIN_V2_STATUS_OK;
  slot->cancel_requested = 1;
  slot->state = TAVRIN_V2_DUBBING_JOB_STATE_CANCELLED;
  slot->updated_ns = now_ns;
  slot->update_sequence = registry->next_update_sequence++;
  store_text(slot->status_message, kCancelledByHost);
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_runtime_dubbing_get(const tavrin_v2_dubbing_registry_t* registry, uint64_t job_id,
                                                 tavrin_v2_dubbing_job_t* out) {
  using T = tavrin_v2_dubbing_job_t;
  if (registry == nullptr || out == nullptr || job_id == 0) return TAVRIN_V2_STATUS_INVALID_ARG;
  const T* slot = find_const(registry, job_id);
  if (slot == nullptr) return TAVRIN_V2_STATUS_BAD_STATE;

  const size_t size = tavrin::v2::abi_effective_size(out->struct_size, kTavrinV2DubbingJobSize);
  if (FITS(size, T, job_id)) out->job_id = slot->job_id;
  if (FITS(size, T, state)) out->state = slot->state;
  if (FITS(size, T, stage)) out->stage = slot->stage;
  if (FITS(size, T, progress)) out->progress = slot->progress;
  if (FITS(size, T, cancel_requested)) out->cancel_requested = slot->cancel_requested;
  if (FITS(size, T, update_sequence)) out->update_sequence = slot->update_sequence;
  if (FITS(size, T, created_ns)) out->created_ns = slot->created_ns;
  if (FITS(size, T, updated_ns)) out->updated_ns = slot->updated_ns;
  project_text(size, offsetof(T, submit_text_1), out->submit_text_1, slot->submit_text_1);
  project_text(size, offsetof(T, submit_text_2), out->submit_text_2, slot->submit_text_2);
  project_text(size, offsetof(T, submit_text_3), out->submit_text_3, slot->submit_text_3);
  project_text(size, offsetof(T, submit_text_4), out->submit_text_4, slot->submit_text_4);
  project_text(size, offsetof(T, status_message), out->status_message, slot->status_message);
  project_text(size, offsetof(T, update_text_1), out->update_text_1, slot->update_text_1);
  project_text(size, offsetof(T, update_text_2), out->update_text_2, slot->update_text_2);
  out->struct_size = kTavrinV2DubbingJobSize;
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_runtime_dubbing_list(const tavrin_v2_dubbing_registry_t* registry, uint64_t* ids,
                                                  uint64_t capacity, uint64_t* count) {
  if (registry == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (count != nullptr) *count = registry->job_count;
  if (ids == nullptr || capacity == 0) return TAVRIN_V2_STATUS_OK;

  const tavrin_v2_dubbing_job_t* jobs[kTavrinV2DubbingSlots];
  size_t n = 0;
  for (const tavrin_v2_dubbing_job_t& slot : registry->slots) {
    if (slot.occupied != 0) jobs[n++] = &slot;
  }
  std::sort(jobs, jobs + n, [](const tavrin_v2_dubbing_job_t* a, const tavrin_v2_dubbing_job_t* b) {
    return a->update_sequence > b->update_sequence;
  });
  const uint64_t limit = std::min<uint64_t>({capacity, registry->job_count, n});
  for (uint64_t i = 0; i < limit; ++i) ids[i] = jobs[i]->job_id;
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_runtime_submit_dubbing_job(tavrin_v2_runtime_t* runtime,
                                                        const tavrin_v2_dubbing_submit_spec_t* spec,
                                                        uint64_t* job_id) {
  if (runtime == nullptr || spec == nullptr || job_id == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  uint64_t now = 0;
  if (tavrin_v2_runtime_clock_monotonic_now_ns(&now) != TAVRIN_V2_STATUS_OK) return TAVRIN_V2_STATUS_IO;
  return change(runtime, true, [&](tavrin_v2_dubbing_registry_t* registry) {
    return tavrin_v2_runtime_dubbing_submit(registry, spec, now, job_id);
  });
}

tavrin_v2_status_t tavrin_v2_runtime_publish_dubbing_job_update(tavrin_v2_runtime_t* runtime,
                                                                const tavrin_v2_dubbing_update_spec_t* update) {
  if (runtime == nullptr || update == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  uint64_t now = 0;
  if (tavrin_v2_runtime_clock_monotonic_now_ns(&now) != TAVRIN_V2_STATUS_OK) return TAVRIN_V2_STATUS_IO;
  return change(runtime, true, [&](tavrin_v2_dubbing_registry_t* registry) {
    return tavrin_v2_runtime_dubbing_publish_update(registry, update, now);
  });
}

tavrin_v2_status_t tavrin_v2_runtime_cancel_dubbing_job(tavrin_v2_runtime_t* runtime, uint64_t job_id) {
  if (runtime == nullptr || job_id == 0) return TAVRIN_V2_STATUS_INVALID_ARG;
  uint64_t now = 0;
  if (tavrin_v2_runtime_clock_monotonic_now_ns(&now) != TAVRIN_V2_STATUS_OK) return TAVRIN_V2_STATUS_IO;
  return change(runtime, false, [&](tavrin_v2_dubbing_registry_t* registry) {
    return tavrin_v2_runtime_dubbing_cancel(registry, job_id, now);
  });
}

tavrin_v2_status_t tavrin_v2_runtime_get_dubbing_job(tavrin_v2_runtime_t* runtime, uint64_t job_id,
                                                     tavrin_v2_dubbing_job_t* out) {
  if (runtime == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  MutexLock lock(&runtime->lock);
  return tavrin_v2_runtime_dubbing_get(&runtime->dubbing_registry, job_id, out);
}

tavrin_v2_status_t tavrin_v2_runtime_list_dubbing_jobs(tavrin_v2_runtime_t* runtime, uint64_t* ids,
                                                       uint64_t capacity, uint64_t* count) {
  if (runtime == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  MutexLock lock(&runtime->lock);
  return tavrin_v2_runtime_dubbing_list(&runtime->dubbing_registry, ids, capacity, count);
}

}  // extern "C"
