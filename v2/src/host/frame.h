// Host frames: frame buffers with a global recycler, the resumable reader
// and the writers. Frame buffers are released with tavrin_v2_frame_release.
#ifndef TAVRIN_V2_SRC_FRAME_H
#define TAVRIN_V2_SRC_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "tavrin_runtime_v2.h"

// Payload capacity of a recyclable buffer and how many idle ones are kept.
inline constexpr size_t kTavrinV2RecycledFrameCapacity = 65536;
inline constexpr size_t kTavrinV2RecyclerSlots = 32;

struct tavrin_v2_frame_reader_t {
  int fd;                 // not owned
  size_t max_frame_size;  // 0: no limit
  unsigned char header[8];
  size_t header_bytes;
  size_t frame_length;
  void* frame_buffer;
  size_t body_bytes;
  // Payload bytes of a refused (oversized) frame still to skip, so that the
  // next frame is read from its own header.
  uint64_t discard_bytes;
  // Declared length of the last frame refused as oversized, until taken.
  uint64_t refused_length;
};

// The longest refused frame that is skipped. No envelope can be longer (the
// parsers refuse 2^31 bytes and more), so a longer length means the stream is
// no longer made of frames and nothing is skipped.
inline constexpr uint64_t kTavrinV2MaxSkippedFrame = 2147483647u;

extern "C" {

// An uninitialised buffer of at least `length` bytes; NULL for a length of
// 2^64 - 16 or more or when memory runs out.
void* tavrin_v2_frame_alloc(size_t length);
void* tavrin_v2_frame_buffer_acquire(size_t length);
// Payload capacity and recyclable flag of a frame buffer (for tests and
// statistics).
size_t tavrin_v2_frame_capacity(const void* frame);
int tavrin_v2_frame_is_recyclable(const void* frame);
// Idle buffers held by the recycler now.
size_t tavrin_v2_frame_recycler_idle_count(void);

// After -5: the declared length of the oversized frame that caused it (then
// cleared), or 0 when the -5 had another cause.
uint64_t tavrin_v2_frame_reader_take_refused_length(tavrin_v2_frame_reader_t* reader);

// `moved` (optional) grows by every byte the pipe takes.
tavrin_v2_status_t tavrin_v2_frame_write_interruptible(int fd, const void* data, size_t length,
                                                       const std::atomic<int>* cancel,
                                                       std::atomic<uint64_t>* moved = nullptr);
tavrin_v2_status_t tavrin_v2_frame_write_try_once(int fd, const void* data, size_t length);
// The rest of a frame whose first `written` bytes (header included) are on
// the pipe, interruptible as above.
tavrin_v2_status_t tavrin_v2_frame_write_rest(int fd, const void* data, size_t length, uint64_t written,
                                              const std::atomic<int>* cancel, std::atomic<uint64_t>* moved);
// As much of a frame, from byte *written on, as the pipe takes without
// waiting: 0 all out, -6 the pipe is full (*written says how far it got).
tavrin_v2_status_t tavrin_v2_frame_write_now(int fd, const void* data, size_t length, uint64_t* written,
                                             std::atomic<uint64_t>* moved);

}  // extern "C"

#endif
