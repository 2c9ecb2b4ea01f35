// Bodies of the lane's threads; each gets the lane as its argument.
#ifndef TAVRIN_V2_SRC_FILE_ENGINES_H
#define TAVRIN_V2_SRC_FILE_ENGINES_H

#include "v2/src/file/lane.h"

namespace tavrin::v2::file_lane {

// Takes queued sends one at a time until the lane stops and the queue is
// empty.
int sender_thread_main(void* lane);
// Serves one connection at a time from the listener until the lane stops.
int receiver_thread_main(void* lane);

}  // namespace tavrin::v2::file_lane

#endif
