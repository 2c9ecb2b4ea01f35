// The runtime's registry of dubbing jobs: 16 fixed slots inside the runtime
// record, each holding a job's state, stage, progress, texts and times. The
// host can only name states and stages; the operations below are internal.
#ifndef TAVRIN_V2_SRC_DUBBING_REGISTRY_H
#define TAVRIN_V2_SRC_DUBBING_REGISTRY_H

#include <stddef.h>
#include <stdint.h>

#include "tavrin_runtime_v2.h"

// Job states (words from tavrin_v2_dubbing_job_state_name); 3, 4 and 5 are
// terminal.
typedef enum tavrin_v2_dubbing_job_state_t {
  TAVRIN_V2_DUBBING_JOB_STATE_NONE = 0,
  TAVRIN_V2_DUBBING_JOB_STATE_QUEUED = 1,
  TAVRIN_V2_DUBBING_JOB_STATE_RUNNING = 2,
  TAVRIN_V2_DUBBING_JOB_STATE_SUCCEEDED = 3,
  TAVRIN_V2_DUBBING_JOB_STATE_FAILED = 4,
  TAVRIN_V2_DUBBING_JOB_STATE_CANCELLED = 5
} tavrin_v2_dubbing_job_state_t;

// Job stages (words from tavrin_v2_dubbing_job_stage_name).
typedef enum tavrin_v2_dubbing_job_stage_t {
  TAVRIN_V2_DUBBING_JOB_STAGE_NONE = 0,
  TAVRIN_V2_DUBBING_JOB_STAGE_PREFLIGHT = 1,
  TAVRIN_V2_DUBBING_JOB_STAGE_ASR = 2,
  TAVRIN_V2_DUBBING_JOB_STAGE_TRANSLATION = 3,
  TAVRIN_V2_DUBBING_JOB_STAGE_TTS = 4,
  TAVRIN_V2_DUBBING_JOB_STAGE_MUX = 5,
  TAVRIN_V2_DUBBING_JOB_STAGE_PUBLISH = 6
} tavrin_v2_dubbing_job_stage_t;

inline constexpr uint32_t kTavrinV2DubbingSlots = 16;
inline constexpr uint32_t kTavrinV2DubbingMaxProgress = 1000;

// One registry slot, and the size-versioned snapshot `get` fills: the first
// word is the occupied flag in a slot and `struct_size` in a snapshot.
typedef struct tavrin_v2_dubbing_job_t {
  union {
    uint32_t occupied;
    size_t struct_size;
  };
  uint64_t job_id;
  uint32_t state;             // tavrin_v2_dubbing_job_state_t
  uint32_t stage;             // tavrin_v2_dubbing_job_stage_t
  uint32_t progress;          // thousandths, 0 to 1000
  uint32_t cancel_requested;  // 1 after a cancel
  uint64_t update_sequence;   // registry sequence taken at the last change
  uint64_t created_ns;        // monotonic
  uint64_t updated_ns;        // monotonic
  char submit_text_1[128];
  char submit_text_2[512];
  char submit_text_3[512];
  char submit_text_4[64];
  char status_message[192];
  char update_text_1[512];
  char update_text_2[512];
} tavrin_v2_dubbing_job_t;

// Size-versioned input of submit: struct_size 0 or at least 40. Text 1 may
// be null; texts 2 to 4 are required.
typedef struct tavrin_v2_dubbing_submit_spec_t {
  size_t struct_size;
  const char* submit_text_1;
  const char* submit_text_2;
  const char* submit_text_3;
  const char* submit_text_4;
} tavrin_v2_dubbing_submit_spec_t;

// Size-versioned input of an update: the declared size (0 as the full 56
// bytes) must reach `progress`; the three texts are optional and read only
// where the size covers them.
typedef struct tavrin_v2_dubbing_update_spec_t {
  size_t struct_size;
  uint64_t job_id;
  uint32_t state;
  uint32_t stage;
  uint32_t progress;
  const char* status_message;
  const char* update_text_1;
  const char* update_text_2;
} tavrin_v2_dubbing_update_spec_t;

// Guarded by the runtime lock. Slots are never emptied: once all 16 are in
// use, a new job overwrites the terminal job changed longest ago.
typedef struct tavrin_v2_dubbing_registry_t {
  uint64_t next_job_id;
  uint64_t next_update_sequence;
  uint64_t job_count;  // occupied slots
  tavrin_v2_dubbing_job_t slots[kTavrinV2DubbingSlots];
} tavrin_v2_dubbing_registry_t;

inline constexpr size_t kTavrinV2DubbingJobSize = 2488;
inline constexpr size_t kTavrinV2DubbingSubmitSpecSize = 40;
inline constexpr size_t kTavrinV2DubbingUpdateSpecSize = 56;

extern "C" {

// Registry functions; the caller holds the runtime lock. `now_ns` is
// monotonic and must not be 0.

// Zeroes the registry; both counters start at 1.
void tavrin_v2_runtime_dubbing_registry_init(tavrin_v2_dubbing_registry_t* registry);
// A new queued job in preflight: 0 and its id; -1 for null arguments, now 0,
// a size short of text 4 or a missing required text; -6 when all 16 slots
// hold jobs that are not finished.
tavrin_v2_status_t tavrin_v2_runtime_dubbing_submit(tavrin_v2_dubbing_registry_t* registry,
                                                    const tavrin_v2_dubbing_submit_spec_t* spec, uint64_t now_ns,
                                                    uint64_t* job_id);
// The occupied slot holding `job_id`, or null (id 0 finds none).
tavrin_v2_dubbing_job_t* tavrin_v2_runtime_dubbing_find_slot(tavrin_v2_dubbing_registry_t* registry,
                                                             uint64_t job_id);
// Replaces state, stage, progress and the three update texts: -1 for null
// arguments, now 0, a size short of `progress`, id 0 or progress above 1000;
// -3 for an unknown or finished job.
tavrin_v2_status_t tavrin_v2_runtime_dubbing_publish_update(tavrin_v2_dubbing_registry_t* registry,
                                                            const tavrin_v2_dubbing_update_spec_t* update,
                                                            uint64_t now_ns);
// Marks a job cancelled: -1 for null registry, id 0 or now 0; -3 for an
// unknown job or one that succeeded or failed; 0 without change when it is
// already cancelled.
tavrin_v2_status_t tavrin_v2_runtime_dubbing_cancel(tavrin_v2_dubbing_registry_t* registry, uint64_t job_id,
                                                    uint64_t now_ns);
// Copies a job into a size-versioned snapshot (fields only where they fit
// whole; 2488 written back): -1 for null arguments or id 0, -3 when unknown.
tavrin_v2_status_t tavrin_v2_runtime_dubbing_get(const tavrin_v2_dubbing_registry_t* registry, uint64_t job_id,
                                                 tavrin_v2_dubbing_job_t* out);
// `count` (optional) gets the number of jobs; up to `capacity` ids go to
// `ids`, most recently changed first. -1 for a null registry.
tavrin_v2_status_t tavrin_v2_runtime_dubbing_list(const tavrin_v2_dubbing_registry_t* registry, uint64_t* ids,
                                                  uint64_t capacity, uint64_t* count);

// Runtime operations: each takes the runtime lock. Submit and update need a
// started runtime (-3 otherwise); cancel works in any state. -5 when the
// clock cannot be read. A successful submit, update or cancel advances the
// change sequence and rings the host's monitor.
tavrin_v2_status_t tavrin_v2_runtime_submit_dubbing_job(tavrin_v2_runtime_t* runtime,
                                                        const tavrin_v2_dubbing_submit_spec_t* spec,
                                                        uint64_t* job_id);
tavrin_v2_status_t tavrin_v2_runtime_publish_dubbing_job_update(tavrin_v2_runtime_t* runtime,
                                                                const tavrin_v2_dubbing_update_spec_t* update);
tavrin_v2_status_t tavrin_v2_runtime_cancel_dubbing_job(tavrin_v2_runtime_t* runtime, uint64_t job_id);
tavrin_v2_status_t tavrin_v2_runtime_get_dubbing_job(tavrin_v2_runtime_t* runtime, uint64_t job_id,
                                                     tavrin_v2_dubbing_job_t* out);
tavrin_v2_status_t tavrin_v2_runtime_list_dubbing_jobs(tavrin_v2_runtime_t* runtime, uint64_t* ids,
                                                       uint64_t capacity, uint64_t* count);

}  // extern "C"

#endif
