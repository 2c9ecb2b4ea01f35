// Transfer records: the one place a record's state changes, pruning, and
// the report the engines make after every step.
#ifndef TAVRIN_V2_SRC_FILE_RECORDS_H
#define TAVRIN_V2_SRC_FILE_RECORDS_H

#include <stdint.h>

#include <string_view>

#include "v2/src/file/lane.h"

namespace tavrin::v2::file_lane {

// The finished states (6, 8, 9, 10); paused (7) is not one.
bool is_finished_state(uint32_t state) noexcept;

// All of these but update_record run with lane->mu held.
TransferRecord* find_record_locked(tavrin_v2_file_lane_t* lane, std::string_view transfer_id, uint32_t direction);
// The existing record, else a new one after pruning; null when the lane is
// full of records that may not be pruned. May throw std::bad_alloc.
TransferRecord* upsert_record_locked(tavrin_v2_file_lane_t* lane, std::string_view transfer_id, uint32_t direction,
                                     uint64_t size);
void mark_record_locked(tavrin_v2_file_lane_t* lane, TransferRecord* record, uint32_t state, uint32_t result,
                        uint64_t transferred, uint64_t committed, std::string_view message);
// Drops finished records, oldest first, while the lane is full.
void prune_records_locked(tavrin_v2_file_lane_t* lane);
// Removes the record (the pointer is invalid afterwards).
void erase_record_locked(tavrin_v2_file_lane_t* lane, const TransferRecord* record);
// Removes the idle receive slot of this id, if any.
void erase_idle_slot_locked(tavrin_v2_file_lane_t* lane, std::string_view transfer_id);
ReceiveSlot* find_slot_locked(tavrin_v2_file_lane_t* lane, std::string_view transfer_id);

// Marks the record under the lock and wakes the host's waiters; a record
// that no longer exists is left alone.
void update_record(tavrin_v2_file_lane_t* lane, std::string_view transfer_id, uint32_t direction, uint32_t state,
                   uint32_t result, uint64_t transferred, uint64_t committed, std::string_view message) noexcept;

}  // namespace tavrin::v2::file_lane

#endif
