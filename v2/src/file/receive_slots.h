// Receive slots: what a slot's storage is, for preparation and the
// receiver engine alike.
#ifndef TAVRIN_V2_SRC_FILE_RECEIVE_SLOTS_H
#define TAVRIN_V2_SRC_FILE_RECEIVE_SLOTS_H

#include "v2/src/file/lane.h"
#include "v2/src/file/storage.h"

namespace tavrin::v2::file_lane {

// The slot's transfer id, paths, size and digest as receive storage takes
// them. May throw std::bad_alloc.
ReceiveStorageSpec storage_spec_of(const ReceiveSlot& slot);

// Ends a receive's hold on its slot: the slot goes idle at `committed`
// and keeps the outcome pending for the record. The ticket for
// finish_settle; 0 when the slot is gone (the caller then updates the
// record itself).
uint64_t settle_slot(tavrin_v2_file_lane_t* lane, std::string_view transfer_id, uint32_t state, uint32_t result,
                     uint64_t transferred, uint64_t committed, std::string_view message) noexcept;
// Puts the outcome of `ticket` on the record unless someone already did.
void finish_settle(tavrin_v2_file_lane_t* lane, std::string_view transfer_id, uint64_t ticket) noexcept;
// With lane->mu held: puts the slot's pending outcome, if any, on the record.
void apply_pending_outcome_locked(tavrin_v2_file_lane_t* lane, ReceiveSlot* slot);

// Test hook: runs in prepare_receive while the slot is marked as being
// prepared, just before its storage work. Null clears it.
void set_prepare_storage_hook(void (*hook)(void* argument), void* argument);

}  // namespace tavrin::v2::file_lane

#endif
