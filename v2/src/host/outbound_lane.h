// Outbound lane: owned frames from the runtime's producing threads to one
// host pipe, in order. Small frames go straight to an idle pipe from the
// producer; the rest wait in a bounded ring that one writer thread drains in
// batches. A larger frame that finds the writer asleep with nothing queued is
// written by the producer in the writer's stead, as far as the pipe takes it
// without waiting, sparing the writer's wake-up; the writer finishes what
// the pipe could not take, before anything else.
#ifndef TAVRIN_V2_SRC_OUTBOUND_LANE_H
#define TAVRIN_V2_SRC_OUTBOUND_LANE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "tavrin_runtime_v2.h"
#include "v2/src/port/port.h"

// `ownership` of a frame whose data is a frame buffer; any other value means
// plain heap memory released with tavrin_v2_free.
inline constexpr uint32_t kTavrinV2FrameOwnershipFrameBuffer = 1;
inline constexpr uint32_t kTavrinV2FrameOwnershipHeap = 2;

// Frames written by the writer thread per pass.
inline constexpr size_t kTavrinV2OutboundBatch = 8;
// Once the owner stops, the lane waits for a host that keeps reading, but
// gives up on one that leaves this lane's bytes unread in its pipe and takes
// nothing (see `host_progress`) for this long.
inline constexpr uint64_t kTavrinV2OutboundStallNs = 1000000000u;

struct tavrin_v2_outbound_frame_t {
  void* data;
  uint64_t length;
  uint32_t ownership;
};

struct tavrin_v2_outbound_lane_t {
  tavrin::v2::port::Mutex mu;
  tavrin::v2::port::CondVar not_empty{&mu};
  tavrin::v2::port::CondVar not_full{&mu};
  tavrin::v2::port::CondVar idle{&mu};  // nothing queued and no batch in writing
  uint64_t capacity = 0;
  uint64_t mask = 0;
  tavrin_v2_outbound_frame_t* ring = nullptr;
  uint64_t tail = 0;
  uint64_t head = 0;
  uint64_t depth = 0;
  uint32_t draining = 0;
  uint32_t closed = 0;
  // The writer thread sleeps waiting for frames; a producer writes a frame
  // in its stead (batches wait meanwhile); a frame such a producer began and
  // the pipe did not take whole, with the bytes already out.
  uint32_t writer_waiting = 0;
  uint32_t inline_writing = 0;
  tavrin_v2_outbound_frame_t resume = {};
  uint64_t resume_written = 0;
  std::atomic<int> interrupt{0};
  // Bytes the pipe has taken from this lane, direct writes included.
  std::atomic<uint64_t> moved{0};
  // What the host has taken so far as the owner counts it (may be null: the
  // bytes this lane's pipe took). An owner with several pipes counts what the
  // host took from any of them, so a host that drains one pipe before the
  // next is still seen reading, and none of its lanes gives up meanwhile.
  uint64_t (*host_progress)(void* context) = nullptr;
  void* host_progress_context = nullptr;
  // Where that progress stood when last looked at, and since when (under
  // `mu`); not valid again once the lane had nothing to write or its pipe
  // held nothing unread.
  uint64_t stall_mark = 0;
  uint64_t stall_since_ns = 0;
  uint32_t stall_mark_valid = 0;
  // The pipe's write end as the last hand-over or the writer gave it (under
  // `mu`), so that a stall check can look at what the pipe holds.
  int fd = -1;
  // A write of this lane's frames is under way (writer or producer): where
  // the platform cannot count a pipe's unread bytes, a write that the pipe
  // takes nothing of is what shows bytes sitting unread.
  std::atomic<uint32_t> writing{0};
  // The owner's stop flag (may be null): once set, a producer waits for
  // room only while the host keeps reading, and drops its frame after
  // kTavrinV2OutboundStallNs without progress.
  const std::atomic<uint32_t>* give_up = nullptr;
  // Monotonic time after which a stopping owner waits for the host no more
  // (may be null; 0 is no limit): a host that reads slowly but steadily
  // cannot hold stop for longer.
  const std::atomic<uint64_t>* give_up_at_ns = nullptr;
  // A count of frames handed to this lane that the owner keeps (may be
  // null): every frame the lane drops unwritten is taken back from it, so it
  // ends as the number the host got.
  std::atomic<uint64_t>* handed_over = nullptr;
  // Frames the lane dropped unwritten, or only partly written (may be null).
  std::atomic<uint64_t>* dropped = nullptr;
};

extern "C" {

// 0, or -1 for a NULL lane or when the ring cannot be allocated. The ring
// has the smallest power of two of slots that is at least max(requested, 2).
int tavrin_v2_outbound_lane_init(tavrin_v2_outbound_lane_t* lane, size_t requested_capacity);

// Hands `frame` to the lane. On every result but -1 the lane owns the frame
// and the caller's record is cleared. 0 written or queued, -3 lane closed,
// -7/-5 a direct write failed. `was_blocked` tells whether the producer had
// to wait for room.
tavrin_v2_status_t tavrin_v2_outbound_lane_try_write_or_enqueue(
    tavrin_v2_outbound_lane_t* lane, int fd, tavrin_v2_outbound_frame_t* frame,
    std::atomic<uint64_t>* depth_gauge, std::atomic<uint64_t>* high_water,
    std::atomic<uint64_t>* blocked_count, std::atomic<uint64_t>* direct_write_count,
    int* was_blocked);

// The same, but when the ring is full it returns -6 at once and the frame
// stays with the caller.
tavrin_v2_status_t tavrin_v2_outbound_lane_write_or_enqueue_without_waiting(
    tavrin_v2_outbound_lane_t* lane, int fd, tavrin_v2_outbound_frame_t* frame,
    std::atomic<uint64_t>* depth_gauge, std::atomic<uint64_t>* high_water,
    std::atomic<uint64_t>* blocked_count, std::atomic<uint64_t>* direct_write_count,
    int* was_blocked);

// Flags of tavrin_v2_outbound_lane_hand.
inline constexpr unsigned kTavrinV2LaneWaitForRoom = 1;  // else -6 at once when the ring is full
// A closed lane, or a stopping owner's producer that gave up waiting, leaves
// the frame with the caller (-3 with the record as it was).
inline constexpr unsigned kTavrinV2LaneKeepRefused = 2;
// This frame already found the ring full once and was counted then: finding
// it full again counts nothing more. A ring found full is counted in the
// blocked counter (with `was_blocked` = 1) whether the producer waits or,
// without kTavrinV2LaneWaitForRoom, takes -6; a producer that waits is
// counted as its wait begins, not once room is made.
inline constexpr unsigned kTavrinV2LaneWaitCounted = 4;

// Told of a ring found full, once it is counted: before the producer
// starts waiting, so that a host that reads when told is told while it can
// still make room. Called without the lane mutex.
struct tavrin_v2_outbound_wait_notice_t {
  void (*found_full)(void* context);
  void* context;
};

// Either of the two above, or one that keeps what the lane refuses.
tavrin_v2_status_t tavrin_v2_outbound_lane_hand(tavrin_v2_outbound_lane_t* lane, int fd,
                                                tavrin_v2_outbound_frame_t* frame,
                                                std::atomic<uint64_t>* depth_gauge, std::atomic<uint64_t>* high_water,
                                                std::atomic<uint64_t>* blocked_count,
                                                std::atomic<uint64_t>* direct_write_count, int* was_blocked,
                                                unsigned flags,
                                                const tavrin_v2_outbound_wait_notice_t* notice = nullptr);

// Body of the lane's writer thread; returns once the lane is closed and
// empty.
int tavrin_v2_runtime_drain_outbound_lane(tavrin_v2_outbound_lane_t* lane, int fd,
                                          std::atomic<uint64_t>* depth_gauge,
                                          std::atomic<uint64_t>* high_water);

// Wakes producers waiting for room so they see the give-up flag.
void tavrin_v2_outbound_lane_wake_producers(tavrin_v2_outbound_lane_t* lane);

// Waits until the writer has written everything queued, or until the host
// has left bytes unread in the pipe and taken nothing (as `host_progress`
// counts it) for kTavrinV2OutboundStallNs, or until `give_up_at_ns`. Called
// before close once the producers are gone, so that a reading host loses
// nothing.
void tavrin_v2_outbound_lane_flush(tavrin_v2_outbound_lane_t* lane);

// Refuses producers from now on and makes the writer drop what is queued.
int tavrin_v2_outbound_lane_close(tavrin_v2_outbound_lane_t* lane);
// Opens a closed lane again, empty, for a new writer; only after the old
// writer has been joined.
void tavrin_v2_outbound_lane_reopen(tavrin_v2_outbound_lane_t* lane);
// Releases queued frames and the ring; only after the writer has been
// joined.
int tavrin_v2_outbound_lane_destroy(tavrin_v2_outbound_lane_t* lane);

void tavrin_v2_outbound_frame_release_owned(tavrin_v2_outbound_frame_t* frame);
// Releases a frame the host will never get, counting it as the lane's drop.
void tavrin_v2_outbound_lane_drop(tavrin_v2_outbound_lane_t* lane, tavrin_v2_outbound_frame_t* frame);
void tavrin_v2_outbound_record_depth(std::atomic<uint64_t>* depth_gauge,
                                     std::atomic<uint64_t>* high_water, uint64_t depth);

}  // extern "C"

namespace tavrin::v2 {

// Test hook: a lane's writer thread calls it before it writes each batch.
void set_outbound_writer_hook(void (*hook)(tavrin_v2_outbound_lane_t* lane, void* argument), void* argument);

}  // namespace tavrin::v2

#endif
