// Control application: route snapshots (from control envelopes or straight
// from the host) checked, copied outside the runtime lock and installed
// under it, with every refusal counted and recorded.
#ifndef TAVRIN_V2_SRC_RUNTIME_CONTROL_H
#define TAVRIN_V2_SRC_RUNTIME_CONTROL_H

#include <stddef.h>

#include "tavrin_runtime_v2.h"
#include "v2/src/runtime/internal.h"

// Monitor event kinds of control application.
inline constexpr uint32_t kTavrinV2EventControlApplied = 3;
inline constexpr uint32_t kTavrinV2EventControlRejected = 4;

extern "C" {

// Counts one refusal (control_rejections and the counter of its status) and
// records the control_rejected event with the status in `a`.
void tavrin_v2_runtime_note_control_rejection(tavrin_v2_runtime_t* runtime, tavrin_v2_status_t status);

// One frame read from the control pipe: applied as a control envelope and
// then released (a NULL frame is an empty one). The status only matters to
// tests; the applier already counted and recorded any refusal.
tavrin_v2_status_t tavrin_v2_runtime_handle_control_frame(tavrin_v2_runtime_t* runtime, void* frame,
                                                          size_t length);

}  // extern "C"

#endif
