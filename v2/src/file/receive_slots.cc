// Receive preparation: the host announces a file, the lane keeps it as a
// receive slot and readies (or resumes) its staging storage.
#include <string.h>

#include <atomic>
#include <new>

#include "v2/src/file/lane.h"
#include "v2/src/file/receive_slots.h"
#include "v2/src/file/records.h"
#include "v2/src/file/storage.h"
#include "v2/src/file/wire.h"

namespace fl = tavrin::v2::file_lane;
using tavrin::v2::port::MutexLock;

namespace {

constexpr size_t kReceiveSpecSize = sizeof(tavrin_v2_file_receive_spec_t);
constexpr char kAlreadyPublished[] = "destination already published";

std::atomic<uint64_t> g_next_settle_ticket{1};
std::atomic<void (*)(void*)> g_prepare_storage_hook{nullptr};
std::atomic<void*> g_prepare_storage_argument{nullptr};

bool spec_valid(const tavrin_v2_file_lane_t* lane, const tavrin_v2_file_receive_spec_t* spec) {
  return spec->struct_size >= kReceiveSpecSize && lane->settings.receiver() &&
         fl::valid_transfer_id(spec->transfer_id) && fl::text_within(spec->token, fl::kMaxTokenLength) &&
         fl::text_within(spec->destination_path, fl::kMaxPathLength) && spec->size >= 1 &&
         spec->size <= lane->settings.max_file_size;
}

// Every file a slot may write: destination, staging, checkpoint and the
// checkpoint being written.
void slot_paths(const fl::ReceiveSlot& slot, std::string (&out)[4]) {
  out[0] = slot.destination_path;
  out[1] = slot.staging_path;
  out[2] = slot.checkpoint_path;
  out[3] = slot.checkpoint_path + fl::kCheckpointTempSuffix;
}

// True when a slot of another transfer writes any file this one writes.
bool paths_clash_locked(tavrin_v2_file_lane_t* lane, const fl::ReceiveSlot& slot) {
  std::string mine[4];
  slot_paths(slot, mine);
  std::string theirs[4];
  for (const fl::ReceiveSlot& other : lane->slots) {
    if (other.transfer_id == slot.transfer_id) continue;
    slot_paths(other, theirs);
    for (const std::string& a : mine) {
      for (const std::string& b : theirs) {
        if (a == b) return true;
      }
    }
  }
  return false;
}

void set_preparing_locked(tavrin_v2_file_lane_t* lane, const std::string& transfer_id, bool preparing) {
  if (fl::ReceiveSlot* slot = fl::find_slot_locked(lane, transfer_id)) slot->preparing = preparing;
}

// Evicts the oldest idle slot whose receive is finished, with its record,
// until there is room; false when none can go.
bool make_slot_room_locked(tavrin_v2_file_lane_t* lane) {
  while (lane->slots.size() >= lane->settings.max_transfers) {
    bool evicted = false;
    for (size_t i = 0; i < lane->slots.size() && !evicted; ++i) {
      const fl::ReceiveSlot& slot = lane->slots[i];
      if (slot.active || slot.preparing) continue;
      const fl::TransferRecord* record =
          fl::find_record_locked(lane, slot.transfer_id, TAVRIN_V2_FILE_TRANSFER_DIRECTION_RECEIVE);
      if (record == nullptr || !fl::is_finished_state(record->state)) continue;
      fl::erase_record_locked(lane, record);
      lane->slots.erase(lane->slots.begin() + static_cast<ptrdiff_t>(i));
      evicted = true;
    }
    if (!evicted) return false;
  }
  return true;
}

tavrin_v2_status_t prepare(tavrin_v2_file_lane_t* lane, const tavrin_v2_file_receive_spec_t* spec) {
  MutexLock prepare_lock(&lane->prepare_mu);
  fl::ReceiveSlot slot;
  slot.transfer_id = spec->transfer_id;
  slot.token = spec->token;
  slot.destination_path = spec->destination_path;
  slot.staging_path = fl::staging_path_for(slot.destination_path);
  slot.checkpoint_path = fl::checkpoint_path_for(slot.staging_path);
  slot.size = spec->size;
  memcpy(slot.sha256, spec->sha256, sizeof(slot.sha256));
  slot.cancel = std::make_shared<std::atomic<bool>>(false);
  const fl::ReceiveStorageSpec storage_description = fl::storage_spec_of(slot);
  {
    MutexLock lock(&lane->mu);
    if (lane->stop.load(std::memory_order_acquire) || lane->state == fl::kLaneStopped) return TAVRIN_V2_STATUS_CLOSED;
    const fl::ReceiveSlot* existing = fl::find_slot_locked(lane, slot.transfer_id);
    if (existing != nullptr && existing->active) return TAVRIN_V2_STATUS_BAD_STATE;
    if (paths_clash_locked(lane, slot)) return TAVRIN_V2_STATUS_BAD_STATE;
    // An offer that arrives while the storage is redone is refused as busy
    // instead of writing into a staging file about to be truncated.
    set_preparing_locked(lane, slot.transfer_id, true);
  }
  fl::PrepareStorageResult prepared;
  char text[fl::kTextSize] = {};
  if (auto hook = g_prepare_storage_hook.load()) hook(g_prepare_storage_argument.load());
  const tavrin_v2_status_t storage = fl::prepare_receive_storage(storage_description, &prepared, text, sizeof(text));
  MutexLock lock(&lane->mu);
  set_preparing_locked(lane, slot.transfer_id, false);
  if (storage != TAVRIN_V2_STATUS_OK) return storage;
  if (lane->stop.load(std::memory_order_acquire) || lane->state == fl::kLaneStopped) return TAVRIN_V2_STATUS_CLOSED;
  slot.committed = prepared.committed_offset;
  fl::ReceiveSlot* existing = fl::find_slot_locked(lane, slot.transfer_id);
  if (existing != nullptr && existing->active) return TAVRIN_V2_STATUS_BAD_STATE;
  // The last receive's outcome goes on the record before it restarts.
  if (existing != nullptr) fl::apply_pending_outcome_locked(lane, existing);
  if (existing == nullptr && !make_slot_room_locked(lane)) return TAVRIN_V2_STATUS_WOULD_BLOCK;
  fl::TransferRecord* record =
      fl::upsert_record_locked(lane, slot.transfer_id, TAVRIN_V2_FILE_TRANSFER_DIRECTION_RECEIVE, slot.size);
  if (record == nullptr) return TAVRIN_V2_STATUS_WOULD_BLOCK;
  // Pruning may have moved or removed slots; look again.
  existing = fl::find_slot_locked(lane, slot.transfer_id);
  const uint64_t committed = slot.committed;
  const fl::CancelFlag cancel = slot.cancel;
  if (existing != nullptr) {
    *existing = std::move(slot);
  } else {
    lane->slots.push_back(std::move(slot));
  }
  record->size = spec->size;
  record->cancel = cancel;
  record->created_ns = fl::now_ns();
  record->started_ns = 0;
  if (prepared.already_published) {
    fl::mark_record_locked(lane, record, TAVRIN_V2_FILE_TRANSFER_STATE_COMPLETED, TAVRIN_V2_FILE_TRANSFER_RESULT_OK,
                           committed, committed, kAlreadyPublished);
  } else {
    fl::mark_record_locked(lane, record, TAVRIN_V2_FILE_TRANSFER_STATE_PREPARED, TAVRIN_V2_FILE_TRANSFER_RESULT_NONE,
                           committed, committed, "");
  }
  ++lane->counters.receives_prepared;
  lane->change_cv.SignalAll();
  return TAVRIN_V2_STATUS_OK;
}

}  // namespace

namespace tavrin::v2::file_lane {

ReceiveStorageSpec storage_spec_of(const ReceiveSlot& slot) {
  ReceiveStorageSpec spec;
  spec.transfer_id = slot.transfer_id;
  spec.destination_path = slot.destination_path;
  spec.staging_path = slot.staging_path;
  spec.checkpoint_path = slot.checkpoint_path;
  spec.file_size = slot.size;
  memcpy(spec.sha256, slot.sha256, sizeof(spec.sha256));
  return spec;
}

uint64_t settle_slot(tavrin_v2_file_lane_t* lane, std::string_view transfer_id, uint32_t state, uint32_t result,
                     uint64_t transferred, uint64_t committed, std::string_view message) noexcept {
  try {
    MutexLock lock(&lane->mu);
    ReceiveSlot* slot = find_slot_locked(lane, transfer_id);
    if (slot == nullptr) return 0;
    slot->active = false;
    slot->committed = committed;
    PendingOutcome& pending = slot->pending;
    pending.message.assign(message.substr(0, kStatusMaxMessage));
    pending.state = state;
    pending.result = result;
    pending.transferred = transferred;
    pending.committed = committed;
    pending.ticket = g_next_settle_ticket.fetch_add(1, std::memory_order_relaxed);
    return pending.ticket;
  } catch (...) {
    return 0;
  }
}

void finish_settle(tavrin_v2_file_lane_t* lane, std::string_view transfer_id, uint64_t ticket) noexcept {
  try {
    MutexLock lock(&lane->mu);
    ReceiveSlot* slot = find_slot_locked(lane, transfer_id);
    if (slot != nullptr && slot->pending.ticket == ticket) apply_pending_outcome_locked(lane, slot);
  } catch (...) {
  }
}

void apply_pending_outcome_locked(tavrin_v2_file_lane_t* lane, ReceiveSlot* slot) {
  PendingOutcome& pending = slot->pending;
  if (pending.ticket == 0) return;
  pending.ticket = 0;
  if (TransferRecord* record = find_record_locked(lane, slot->transfer_id, TAVRIN_V2_FILE_TRANSFER_DIRECTION_RECEIVE)) {
    mark_record_locked(lane, record, pending.state, pending.result, pending.transferred, pending.committed,
                       pending.message);
    lane->change_cv.SignalAll();
  }
}

void set_prepare_storage_hook(void (*hook)(void* argument), void* argument) {
  g_prepare_storage_argument.store(argument);
  g_prepare_storage_hook.store(hook);
}

}  // namespace tavrin::v2::file_lane

extern "C" tavrin_v2_status_t tavrin_v2_file_lane_prepare_receive(tavrin_v2_file_lane_t* lane,
                                                                  const tavrin_v2_file_receive_spec_t* spec) {
  if (lane == nullptr || spec == nullptr || !spec_valid(lane, spec)) return TAVRIN_V2_STATUS_INVALID_ARG;
  try {
    return prepare(lane, spec);
  } catch (const std::bad_alloc&) {
    return TAVRIN_V2_STATUS_NOMEM;
  } catch (...) {
    return TAVRIN_V2_STATUS_IO;
  }
}
