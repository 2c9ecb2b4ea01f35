// The host's calls on transfer records: get, wait, cancel, forget, stats.
#include <string.h>

#include "v2/src/file/lane.h"
#include "v2/src/file/records.h"

namespace fl = tavrin::v2::file_lane;
using tavrin::v2::port::MutexLock;

namespace {

constexpr size_t kSnapshotSize = sizeof(tavrin_v2_file_transfer_snapshot_t);
constexpr size_t kStatsSize = sizeof(tavrin_v2_file_lane_stats_t);
constexpr char kSenderCanceled[] = "transfer canceled by sender host";
constexpr char kReceiverCanceled[] = "transfer canceled by receiver host";

bool valid_key(const char* transfer_id, uint32_t direction) {
  return fl::valid_transfer_id(transfer_id) && (direction == TAVRIN_V2_FILE_TRANSFER_DIRECTION_SEND ||
                                                direction == TAVRIN_V2_FILE_TRANSFER_DIRECTION_RECEIVE);
}

bool valid_query(tavrin_v2_file_lane_t* lane, const char* transfer_id, uint32_t direction,
                 const tavrin_v2_file_transfer_snapshot_t* snapshot) {
  return lane != nullptr && snapshot != nullptr && snapshot->struct_size >= kSnapshotSize &&
         valid_key(transfer_id, direction);
}

uint32_t progress_millipercent(uint64_t transferred, uint64_t size) {
  if (size == 0) return 0;
  if (transferred >= size) return 100000;
  // The widest floating type keeps every 64-bit count exact on x86-64.
  const long double ratio = static_cast<long double>(transferred) * 100000.0L / static_cast<long double>(size);
  return static_cast<uint32_t>(ratio);
}

void fill_snapshot(const fl::TransferRecord& record, tavrin_v2_file_transfer_snapshot_t* out) {
  memset(reinterpret_cast<uint8_t*>(out) + sizeof(size_t), 0, kSnapshotSize - sizeof(size_t));
  out->direction = record.direction;
  out->state = record.state;
  out->result = record.result;
  out->size = record.size;
  out->bytes_transferred = record.transferred;
  out->committed_offset = record.committed;
  out->progress_millipercent = progress_millipercent(record.transferred, record.size);
  out->cancel_requested = record.cancel && record.cancel->load(std::memory_order_acquire) ? 1 : 0;
  out->sequence = record.sequence;
  out->created_ns = record.created_ns;
  out->started_ns = record.started_ns;
  out->updated_ns = record.updated_ns;
  out->finished_ns = record.finished_ns;
  memcpy(out->message, record.message.data(), record.message.size());
}

// Takes a queued send job out of the queue; true when it was there.
bool drop_queued_job_locked(tavrin_v2_file_lane_t* lane, const std::string& transfer_id) {
  for (auto it = lane->send_queue.begin(); it != lane->send_queue.end(); ++it) {
    if (it->transfer_id == transfer_id) {
      lane->send_queue.erase(it);  // closes the source
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" {

tavrin_v2_status_t tavrin_v2_file_lane_get_transfer(tavrin_v2_file_lane_t* lane, const char* transfer_id,
                                                    uint32_t direction, tavrin_v2_file_transfer_snapshot_t* snapshot) {
  if (!valid_query(lane, transfer_id, direction, snapshot)) return TAVRIN_V2_STATUS_INVALID_ARG;
  MutexLock lock(&lane->mu);
  const fl::TransferRecord* record = fl::find_record_locked(lane, transfer_id, direction);
  if (record == nullptr) return TAVRIN_V2_STATUS_BAD_STATE;
  fill_snapshot(*record, snapshot);
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_file_lane_wait_transfer(tavrin_v2_file_lane_t* lane, const char* transfer_id,
                                                     uint32_t direction, uint64_t after_sequence, uint32_t timeout_ms,
                                                     tavrin_v2_file_transfer_snapshot_t* snapshot) {
  if (!valid_query(lane, transfer_id, direction, snapshot)) return TAVRIN_V2_STATUS_INVALID_ARG;
  MutexLock lock(&lane->mu);
  const fl::TransferRecord* record = fl::find_record_locked(lane, transfer_id, direction);
  if (record == nullptr) return TAVRIN_V2_STATUS_BAD_STATE;
  if (record->sequence <= after_sequence) {
    if (lane->stop.load(std::memory_order_acquire)) return TAVRIN_V2_STATUS_BAD_STATE;
    if (timeout_ms == 0) return TAVRIN_V2_STATUS_WOULD_BLOCK;
    // One deadline for the whole call, however often it wakes.
    const uint64_t deadline = fl::now_ns() + static_cast<uint64_t>(timeout_ms) * 1000000ull;
    for (;;) {
      const bool signalled = lane->change_cv.WaitUntilMonotonicNs(deadline);
      record = fl::find_record_locked(lane, transfer_id, direction);
      if (record == nullptr) return TAVRIN_V2_STATUS_BAD_STATE;
      if (record->sequence > after_sequence) break;
      if (lane->stop.load(std::memory_order_acquire)) return TAVRIN_V2_STATUS_BAD_STATE;
      if (!signalled && fl::now_ns() >= deadline) return TAVRIN_V2_STATUS_WOULD_BLOCK;
    }
  }
  fill_snapshot(*record, snapshot);
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_file_lane_cancel_transfer(tavrin_v2_file_lane_t* lane, const char* transfer_id,
                                                       uint32_t direction) {
  if (lane == nullptr || !valid_key(transfer_id, direction)) return TAVRIN_V2_STATUS_INVALID_ARG;
  MutexLock lock(&lane->mu);
  fl::TransferRecord* record = fl::find_record_locked(lane, transfer_id, direction);
  if (record == nullptr) return TAVRIN_V2_STATUS_BAD_STATE;
  if (fl::is_finished_state(record->state)) return TAVRIN_V2_STATUS_OK;
  if (record->cancel) record->cancel->store(true);
  const bool send = direction == TAVRIN_V2_FILE_TRANSFER_DIRECTION_SEND;
  const char* canceled_text = send ? kSenderCanceled : kReceiverCanceled;
  const uint32_t state = record->state;
  if (send && state == TAVRIN_V2_FILE_TRANSFER_STATE_QUEUED && drop_queued_job_locked(lane, record->transfer_id)) {
    fl::mark_record_locked(lane, record, TAVRIN_V2_FILE_TRANSFER_STATE_CANCELED, TAVRIN_V2_FILE_TRANSFER_RESULT_CANCELED,
                           record->transferred, record->committed, canceled_text);
  } else if (state == TAVRIN_V2_FILE_TRANSFER_STATE_PREPARED || state == TAVRIN_V2_FILE_TRANSFER_STATE_PAUSED) {
    fl::mark_record_locked(lane, record, TAVRIN_V2_FILE_TRANSFER_STATE_CANCELED, TAVRIN_V2_FILE_TRANSFER_RESULT_CANCELED,
                           record->transferred, record->committed, canceled_text);
  } else {
    // Running: its engine sees the flag and ends the transfer.
    fl::mark_record_locked(lane, record, state, record->result, record->transferred, record->committed,
                           "cancellation requested by host");
  }
  lane->work_cv.SignalAll();
  lane->change_cv.SignalAll();
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_file_lane_forget_transfer(tavrin_v2_file_lane_t* lane, const char* transfer_id,
                                                       uint32_t direction) {
  if (lane == nullptr || !valid_key(transfer_id, direction)) return TAVRIN_V2_STATUS_INVALID_ARG;
  MutexLock lock(&lane->mu);
  const fl::TransferRecord* record = fl::find_record_locked(lane, transfer_id, direction);
  if (record == nullptr || record->state < TAVRIN_V2_FILE_TRANSFER_STATE_COMPLETED) return TAVRIN_V2_STATUS_BAD_STATE;
  if (direction == TAVRIN_V2_FILE_TRANSFER_DIRECTION_RECEIVE) {
    const fl::ReceiveSlot* slot = fl::find_slot_locked(lane, transfer_id);
    if (slot != nullptr && slot->active) return TAVRIN_V2_STATUS_BAD_STATE;
    fl::erase_idle_slot_locked(lane, transfer_id);
  }
  fl::erase_record_locked(lane, record);
  lane->change_cv.SignalAll();
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_file_lane_get_stats(tavrin_v2_file_lane_t* lane, tavrin_v2_file_lane_stats_t* stats) {
  if (lane == nullptr || stats == nullptr || stats->struct_size < kStatsSize) return TAVRIN_V2_STATUS_INVALID_ARG;
  memset(reinterpret_cast<uint8_t*>(stats) + sizeof(size_t), 0, kStatsSize - sizeof(size_t));
  MutexLock lock(&lane->mu);
  stats->max_transfers = lane->settings.max_transfers;
  stats->queued_sends = lane->send_queue.size();
  for (const fl::TransferRecord& record : lane->records) {
    if (record.direction == TAVRIN_V2_FILE_TRANSFER_DIRECTION_RECEIVE &&
        record.state == TAVRIN_V2_FILE_TRANSFER_STATE_PREPARED) {
      ++stats->prepared_receives;
    }
    if (record.direction == TAVRIN_V2_FILE_TRANSFER_DIRECTION_SEND &&
        record.state >= TAVRIN_V2_FILE_TRANSFER_STATE_CONNECTING &&
        record.state <= TAVRIN_V2_FILE_TRANSFER_STATE_VERIFYING) {
      ++stats->active_sends;
    }
  }
  for (const fl::ReceiveSlot& slot : lane->slots) stats->active_receives += slot.active ? 1 : 0;
  stats->records = lane->records.size();
  const fl::Counters& c = lane->counters;
  stats->sends_submitted = c.sends_submitted;
  stats->receives_prepared = c.receives_prepared;
  stats->sends_completed = c.sends_completed;
  stats->receives_completed = c.receives_completed;
  stats->sends_failed = c.sends_failed;
  stats->receives_failed = c.receives_failed;
  stats->cancellations = c.cancellations;
  stats->bytes_sent = c.bytes_sent;
  stats->bytes_received = c.bytes_received;
  return TAVRIN_V2_STATUS_OK;
}

}  // extern "C"
