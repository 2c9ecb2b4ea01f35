// Transfer records: marking, pruning and the engines' reports.
#include "v2/src/file/records.h"

#include <algorithm>
#include <new>

#include "commons/tavrin_commons.h"
#include "v2/src/file/wire.h"

namespace tavrin::v2::file_lane {

uint64_t now_ns() noexcept {
  uint64_t now = 0;
  (void)tavrin_commons_monotonic_now_ns(&now);
  return now;
}

bool is_finished_state(uint32_t state) noexcept {
  return state == TAVRIN_V2_FILE_TRANSFER_STATE_COMPLETED || state == TAVRIN_V2_FILE_TRANSFER_STATE_REJECTED ||
         state == TAVRIN_V2_FILE_TRANSFER_STATE_FAILED || state == TAVRIN_V2_FILE_TRANSFER_STATE_CANCELED;
}

TransferRecord* find_record_locked(tavrin_v2_file_lane_t* lane, std::string_view transfer_id, uint32_t direction) {
  for (TransferRecord& record : lane->records) {
    if (record.direction == direction && record.transfer_id == transfer_id) return &record;
  }
  return nullptr;
}

ReceiveSlot* find_slot_locked(tavrin_v2_file_lane_t* lane, std::string_view transfer_id) {
  for (ReceiveSlot& slot : lane->slots) {
    if (slot.transfer_id == transfer_id) return &slot;
  }
  return nullptr;
}

void erase_record_locked(tavrin_v2_file_lane_t* lane, const TransferRecord* record) {
  lane->records.erase(lane->records.begin() + (record - lane->records.data()));
}

void erase_idle_slot_locked(tavrin_v2_file_lane_t* lane, std::string_view transfer_id) {
  auto& slots = lane->slots;
  slots.erase(std::remove_if(slots.begin(), slots.end(),
                             [&](const ReceiveSlot& s) { return !s.active && s.transfer_id == transfer_id; }),
              slots.end());
}

void prune_records_locked(tavrin_v2_file_lane_t* lane) {
  while (lane->records.size() >= lane->settings.max_transfers) {
    TransferRecord* oldest = nullptr;
    for (TransferRecord& record : lane->records) {
      if (is_finished_state(record.state) && (oldest == nullptr || record.ordinal < oldest->ordinal)) {
        oldest = &record;
      }
    }
    if (oldest == nullptr) return;
    if (oldest->direction == TAVRIN_V2_FILE_TRANSFER_DIRECTION_RECEIVE) {
      erase_idle_slot_locked(lane, oldest->transfer_id);
    }
    erase_record_locked(lane, oldest);
  }
}

TransferRecord* upsert_record_locked(tavrin_v2_file_lane_t* lane, std::string_view transfer_id, uint32_t direction,
                                     uint64_t size) {
  if (TransferRecord* found = find_record_locked(lane, transfer_id, direction)) return found;
  prune_records_locked(lane);
  if (lane->records.size() >= lane->settings.max_transfers) return nullptr;
  TransferRecord record;
  record.transfer_id.assign(transfer_id);
  record.direction = direction;
  record.size = size;
  record.ordinal = lane->next_ordinal++;
  record.sequence = lane->next_sequence++;
  record.created_ns = record.updated_ns = now_ns();
  lane->records.push_back(std::move(record));
  return &lane->records.back();
}

void mark_record_locked(tavrin_v2_file_lane_t* lane, TransferRecord* record, uint32_t state, uint32_t result,
                        uint64_t transferred, uint64_t committed, std::string_view message) {
  const uint32_t previous = record->state;
  const uint64_t now = now_ns();
  record->state = state;
  record->result = result;
  record->transferred = transferred;
  record->committed = committed;
  try {
    record->message.assign(message.substr(0, kStatusMaxMessage));
  } catch (...) {
    record->message.clear();
  }
  if (state >= TAVRIN_V2_FILE_TRANSFER_STATE_CONNECTING && state <= TAVRIN_V2_FILE_TRANSFER_STATE_VERIFYING &&
      record->started_ns == 0) {
    record->started_ns = now;
  }
  record->updated_ns = now;
  record->sequence = lane->next_sequence++;

  const bool was_finished = is_finished_state(previous);
  if (!is_finished_state(state)) {
    record->finished_ns = 0;
    return;
  }
  if (was_finished) return;
  record->finished_ns = now;
  const bool send = record->direction == TAVRIN_V2_FILE_TRANSFER_DIRECTION_SEND;
  Counters& c = lane->counters;
  switch (state) {
    case TAVRIN_V2_FILE_TRANSFER_STATE_CANCELED:
      ++c.cancellations;
      break;
    case TAVRIN_V2_FILE_TRANSFER_STATE_COMPLETED:
      ++(send ? c.sends_completed : c.receives_completed);
      (send ? c.bytes_sent : c.bytes_received) += record->size;
      break;
    default:  // rejected or failed
      ++(send ? c.sends_failed : c.receives_failed);
      break;
  }
}

void update_record(tavrin_v2_file_lane_t* lane, std::string_view transfer_id, uint32_t direction, uint32_t state,
                   uint32_t result, uint64_t transferred, uint64_t committed, std::string_view message) noexcept {
  port::MutexLock lock(&lane->mu);
  TransferRecord* record = find_record_locked(lane, transfer_id, direction);
  if (record == nullptr) return;
  mark_record_locked(lane, record, state, result, transferred, committed, message);
  lane->change_cv.SignalAll();
}

}  // namespace tavrin::v2::file_lane
