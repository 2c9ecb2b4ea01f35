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

// Test hook: runs in prepare_receive while the slot is marked as being
// prepared, just before its storage work. Null clears it.
void set_prepare_storage_hook(void (*hook)(void* argument), void* argument);

}  // namespace tavrin::v2::file_lane

#endif
