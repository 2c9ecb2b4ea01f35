// The runtime's event log: the last 64 monitor events in a ring, numbered by
// a dense log sequence, read incrementally by the host.
#ifndef TAVRIN_V2_SRC_EVENT_LOG_H
#define TAVRIN_V2_SRC_EVENT_LOG_H

#include <stdint.h>

#include "tavrin_runtime_v2.h"
#include "v2/src/port/port.h"

inline constexpr uint64_t kTavrinV2EventLogSlots = 64;

// A plain record so it can sit in the runtime's zeroed memory: init builds
// the mutex in place and destroy tears it down, and destroy is safe on a
// record that init never reached (the undo of a partial create).
struct tavrin_v2_event_log_t {
  alignas(tavrin::v2::port::Mutex) unsigned char mu_storage[sizeof(tavrin::v2::port::Mutex)];
  uint32_t mu_ready;
  uint64_t last_sequence;  // log sequence of the newest event, 0 when empty
  uint64_t count;          // retained events, at most 64
  uint64_t next_index;     // slot of the next append
  tavrin_v2_monitor_event_t slots[kTavrinV2EventLogSlots];
};

extern "C" {

// -1 for NULL; otherwise zeroes the log and builds its mutex.
tavrin_v2_status_t tavrin_v2_runtime_event_log_init(tavrin_v2_event_log_t* log);
// Destroys the mutex and zeroes the log; NULL is ignored.
void tavrin_v2_runtime_event_log_destroy(tavrin_v2_event_log_t* log);

// Stores a copy of `event` under the next log sequence, overwriting the
// oldest event once 64 are held. The caller's `log_sequence` is ignored.
// NULL arguments and a log without a mutex are ignored.
void tavrin_v2_runtime_event_log_append(tavrin_v2_event_log_t* log, const tavrin_v2_monitor_event_t* event);

// Fills `out` with the retained events after log sequence `after`, oldest
// first, at most `max` of them (0: no limit). -1 for NULL arguments; -3 for a
// log that is not initialised and -2 when the events cannot be allocated,
// both leaving `out` zeroed.
tavrin_v2_status_t tavrin_v2_runtime_event_log_copy_since(tavrin_v2_event_log_t* log, uint64_t after,
                                                          uint64_t max, tavrin_v2_event_log_snapshot_t* out);

}  // extern "C"

#endif
