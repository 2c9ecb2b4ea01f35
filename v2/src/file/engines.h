// Bodies of the lane's threads; each gets the lane as its argument.
#ifndef TAVRIN_V2_SRC_FILE_ENGINES_H
#define TAVRIN_V2_SRC_FILE_ENGINES_H

#include <memory>

#include "v2/src/file/lane.h"
#include "v2/src/lane/poller.h"

namespace tavrin::v2::file_lane {

// Takes queued sends one at a time until the lane stops and the queue is
// empty.
int sender_thread_main(void* lane);
// Serves one admitted connection at a time until the lane stops.
int receiver_thread_main(void* lane);
// The poller that reads offers at the lane's listener for those threads.
std::unique_ptr<lane::ConnectionPoller> make_receiver_poller(tavrin_v2_file_lane_t* lane);

// Test hook: the receiver asks it at each point below; true makes the
// receiver fail there. Null clears it.
enum class ReceiverFault {
  kBodyChunk,   // a body chunk was written: an internal failure follows
  kVerifyRead,  // the staging file was hashed: reading it back failed
  kFinalStatusSent,  // a final status has left, its record is still to change (answer ignored)
};
void set_receiver_fault_hook(bool (*hook)(ReceiverFault point, void* argument), void* argument);

}  // namespace tavrin::v2::file_lane

#endif
