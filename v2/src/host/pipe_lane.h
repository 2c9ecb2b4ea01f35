// Pipe lanes: creating the host's pipes, writing whole frames to them,
// reading them without blocking, and the monitor signal. The frame API and
// the host-handle record are built on these; each build has its own
// implementation file.
#ifndef TAVRIN_V2_SRC_PIPE_LANE_H
#define TAVRIN_V2_SRC_PIPE_LANE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "tavrin_runtime_v2.h"

// How the monitor signal is carried.
enum {
  TAVRIN_V2_MONITOR_MODE_NONE = 0,
  TAVRIN_V2_MONITOR_MODE_PIPE = 1,     // one byte per ring
  TAVRIN_V2_MONITOR_MODE_COUNTER = 2,  // an event counter (Linux)
};

// Largest length a frame writer accepts: header plus payload must fit a
// signed 64-bit count.
inline constexpr uint64_t kTavrinV2MaxFrameWriteLength = (uint64_t{1} << 63) - 9;

extern "C" {

void tavrin_v2_platform_lane_close_fd(int* fd);
int tavrin_v2_platform_lane_set_fd_flags(int fd);
tavrin_v2_status_t tavrin_v2_platform_lane_create_export_pipe(int* library_end, int* host_end,
                                                              int library_reads);
tavrin_v2_status_t tavrin_v2_platform_lane_create_monitor_signal(int* library_end, int* host_end,
                                                                 int* mode);

// Whole-frame writers. `header` is the 8-byte payload length; `cancel`, when
// given and set, stops the write before its next attempt with -7; `moved`,
// when given, grows by every byte the pipe takes, so that a watcher can tell
// a reader that makes progress from one that does not.
tavrin_v2_status_t tavrin_v2_platform_lane_write_frame(int fd, const uint64_t* header,
                                                       const void* data, size_t length,
                                                       const std::atomic<int>* cancel,
                                                       std::atomic<uint64_t>* moved = nullptr);
tavrin_v2_status_t tavrin_v2_platform_lane_write_frame_all(int fd, const uint64_t* header,
                                                           const void* data, size_t length);
tavrin_v2_status_t tavrin_v2_platform_lane_write_frame_interruptible(
    int fd, const uint64_t* header, const void* data, size_t length,
    const std::atomic<int>* cancel, std::atomic<uint64_t>* moved = nullptr);
// The interruptible write of what is left of a frame whose first `written`
// bytes (header included) are already on the pipe.
tavrin_v2_status_t tavrin_v2_platform_lane_write_frame_rest(int fd, const uint64_t* header, const void* data,
                                                            size_t length, uint64_t written,
                                                            const std::atomic<int>* cancel,
                                                            std::atomic<uint64_t>* moved);
// Writes from byte *written (header included) as far as the pipe takes now,
// never waiting: 0 with all of it out, -6 with *written advanced to where the
// pipe filled (Windows: nothing is written), -7 or -5 on failure.
tavrin_v2_status_t tavrin_v2_platform_lane_write_frame_now(int fd, const uint64_t* header, const void* data,
                                                           size_t length, uint64_t* written,
                                                           std::atomic<uint64_t>* moved);
// One attempt: 0 all written, -6 the pipe cannot take it now.
tavrin_v2_status_t tavrin_v2_platform_lane_write_frame_try_once(int fd, const uint64_t* header,
                                                                const void* data, size_t length);

tavrin_v2_status_t tavrin_v2_platform_lane_read_nonblocking(int fd, void* buffer, size_t size,
                                                            size_t* got, int* end_of_file);

tavrin_v2_status_t tavrin_v2_platform_lane_ring_monitor(int fd, int mode, int* rung);
// Drains a signal: *count (when given) = the rings read; 0 when any were
// read, else the status of the read that ended the drain.
tavrin_v2_status_t tavrin_v2_platform_lane_monitor_consume(int fd, int mode, uint64_t* count);
// The drain as the host's consume sees it on this build: on Linux and macOS
// a read error returns -5 and leaves *count alone; on Windows it is the drain
// above.
tavrin_v2_status_t tavrin_v2_platform_lane_consume_signal(int fd, int mode, uint64_t* count);

// The signal mode of a host end that no registry node describes.
int tavrin_v2_platform_lane_guess_monitor_mode(int fd);

}  // extern "C"

#endif
