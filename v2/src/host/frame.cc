#include "v2/src/host/frame.h"

#include <string.h>

#include "v2/src/host/abi.h"
#include "v2/src/host/alloc.h"
#include "v2/src/host/pipe_lane.h"
#include "v2/src/port/port.h"

namespace {

namespace port = tavrin::v2::port;

// Hidden header in front of every payload.
struct FrameHeader {
  uint64_t capacity;
  uint64_t recyclable;
};
static_assert(sizeof(FrameHeader) == 16);

// Largest frame length: 2^64 - 16 and more cannot carry the hidden header.
constexpr size_t kMaxFrameLength = SIZE_MAX - 16;

FrameHeader* header_of(const void* frame) {
  return reinterpret_cast<FrameHeader*>(const_cast<unsigned char*>(static_cast<const unsigned char*>(frame)) -
                                        sizeof(FrameHeader));
}

void* payload_of(FrameHeader* header) { return reinterpret_cast<unsigned char*>(header) + sizeof(FrameHeader); }

FrameHeader* allocate_frame(size_t capacity, uint64_t recyclable) {
  if (capacity > SIZE_MAX - sizeof(FrameHeader)) return nullptr;
  auto* header = static_cast<FrameHeader*>(tavrin_v2_alloc(sizeof(FrameHeader) + capacity));
  if (header == nullptr) return nullptr;
  header->capacity = capacity;
  header->recyclable = recyclable;
  return header;
}

// Process-wide pool of idle 64 KiB buffers, packed at the front: slot 0 is
// handed out next. Only slot moves happen under the mutex.
struct Recycler {
  port::Mutex mu;
  FrameHeader* slots[kTavrinV2RecyclerSlots] = {};
};

Recycler& recycler() {
  // Never destroyed: frames may still be released while the process exits.
  static Recycler* instance = new Recycler;
  return *instance;
}

FrameHeader* recycler_take() {
  Recycler& r = recycler();
  port::MutexLock lock(&r.mu);
  FrameHeader* taken = r.slots[0];
  if (taken == nullptr) return nullptr;
  size_t i = 0;
  for (; i + 1 < kTavrinV2RecyclerSlots && r.slots[i + 1] != nullptr; ++i) r.slots[i] = r.slots[i + 1];
  r.slots[i] = nullptr;
  return taken;
}

bool recycler_put(FrameHeader* header) {
  Recycler& r = recycler();
  port::MutexLock lock(&r.mu);
  for (FrameHeader*& slot : r.slots) {
    if (slot == nullptr) {
      slot = header;
      return true;
    }
  }
  return false;
}

void reset_frame_state(tavrin_v2_frame_reader_t* reader) {
  tavrin_v2_frame_release(reader->frame_buffer);
  reader->frame_buffer = nullptr;
  reader->header_bytes = 0;
  reader->frame_length = 0;
  reader->body_bytes = 0;
}

// Skips what is left of a refused frame. 0 when done, else the status to
// return (-6 to resume later).
tavrin_v2_status_t discard_refused_payload(tavrin_v2_frame_reader_t* reader) {
  unsigned char scratch[16384];
  while (reader->discard_bytes > 0) {
    size_t want = reader->discard_bytes < sizeof(scratch) ? static_cast<size_t>(reader->discard_bytes)
                                                         : sizeof(scratch);
    size_t got = 0;
    int eof = 0;
    tavrin_v2_status_t rc = tavrin_v2_platform_lane_read_nonblocking(reader->fd, scratch, want, &got, &eof);
    if (rc == TAVRIN_V2_STATUS_OK) {
      reader->discard_bytes -= got;
      continue;
    }
    if (rc == TAVRIN_V2_STATUS_WOULD_BLOCK) return rc;
    // The stream ended or failed inside the refused frame.
    reader->discard_bytes = 0;
    return TAVRIN_V2_STATUS_IO;
  }
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t read_try(tavrin_v2_frame_reader_t* reader, void** frame, size_t* length) {
  if (reader->discard_bytes > 0) {
    tavrin_v2_status_t rc = discard_refused_payload(reader);
    if (rc != TAVRIN_V2_STATUS_OK) return rc;
  }

  while (reader->header_bytes < sizeof(reader->header)) {
    size_t got = 0;
    int eof = 0;
    tavrin_v2_status_t rc = tavrin_v2_platform_lane_read_nonblocking(
        reader->fd, reader->header + reader->header_bytes, sizeof(reader->header) - reader->header_bytes,
        &got, &eof);
    if (rc == TAVRIN_V2_STATUS_OK) {
      reader->header_bytes += got;
      continue;
    }
    if (rc == TAVRIN_V2_STATUS_WOULD_BLOCK) return rc;
    // -7 is end of file; a Windows pipe whose writer has gone reports it
    // without the end-of-file flag.
    if (rc == TAVRIN_V2_STATUS_CLOSED && reader->header_bytes == 0 && reader->body_bytes == 0 &&
        reader->frame_buffer == nullptr) {
      return TAVRIN_V2_STATUS_CLOSED;
    }
    reset_frame_state(reader);
    return TAVRIN_V2_STATUS_IO;
  }

  if (reader->frame_buffer == nullptr && reader->body_bytes == 0) {
    uint64_t declared;
    memcpy(&declared, reader->header, sizeof(declared));
    if ((reader->max_frame_size != 0 && declared > reader->max_frame_size) || declared > kMaxFrameLength) {
      reset_frame_state(reader);
      reader->refused_length = declared;
      if (declared <= kTavrinV2MaxSkippedFrame) reader->discard_bytes = declared;
      return TAVRIN_V2_STATUS_IO;
    }
    reader->frame_length = static_cast<size_t>(declared);
    if (reader->frame_length > 0) {
      // Without a buffer the header stays consumed: the next call retries
      // the same frame.
      reader->frame_buffer = tavrin_v2_frame_buffer_acquire(reader->frame_length);
      if (reader->frame_buffer == nullptr) return TAVRIN_V2_STATUS_NOMEM;
    }
  }

  while (reader->body_bytes < reader->frame_length) {
    size_t got = 0;
    int eof = 0;
    tavrin_v2_status_t rc = tavrin_v2_platform_lane_read_nonblocking(
        reader->fd, static_cast<unsigned char*>(reader->frame_buffer) + reader->body_bytes,
        reader->frame_length - reader->body_bytes, &got, &eof);
    if (rc == TAVRIN_V2_STATUS_OK) {
      reader->body_bytes += got;
      continue;
    }
    if (rc == TAVRIN_V2_STATUS_WOULD_BLOCK) return rc;
    reset_frame_state(reader);
    return TAVRIN_V2_STATUS_IO;
  }

  *frame = reader->frame_buffer;
  *length = reader->frame_length;
  reader->frame_buffer = nullptr;
  reader->header_bytes = 0;
  reader->frame_length = 0;
  reader->body_bytes = 0;
  return TAVRIN_V2_STATUS_OK;
}

}  // namespace

extern "C" {

void* tavrin_v2_frame_buffer_acquire(size_t length) {
  if (length > kMaxFrameLength) return nullptr;
  FrameHeader* header;
  if (length <= kTavrinV2RecycledFrameCapacity) {
    header = recycler_take();
    if (header == nullptr) header = allocate_frame(kTavrinV2RecycledFrameCapacity, 1);
  } else {
    header = allocate_frame(length, 0);
  }
  return header != nullptr ? payload_of(header) : nullptr;
}

void* tavrin_v2_frame_alloc(size_t length) { return tavrin_v2_frame_buffer_acquire(length); }

size_t tavrin_v2_frame_capacity(const void* frame) {
  return frame != nullptr ? static_cast<size_t>(header_of(frame)->capacity) : 0;
}

int tavrin_v2_frame_is_recyclable(const void* frame) {
  return frame != nullptr && static_cast<uint32_t>(header_of(frame)->recyclable) != 0 ? 1 : 0;
}

size_t tavrin_v2_frame_recycler_idle_count(void) {
  Recycler& r = recycler();
  port::MutexLock lock(&r.mu);
  size_t idle = 0;
  while (idle < kTavrinV2RecyclerSlots && r.slots[idle] != nullptr) ++idle;
  return idle;
}

void tavrin_v2_frame_release(void* frame) {
  if (frame == nullptr) return;
  FrameHeader* header = header_of(frame);
  if (static_cast<uint32_t>(header->recyclable) != 0 && recycler_put(header)) return;
  tavrin_v2_free(header);
}

tavrin_v2_frame_reader_t* tavrin_v2_frame_reader_create(int fd, size_t max_frame_size) {
  if (fd < 0) return nullptr;
  auto* reader = static_cast<tavrin_v2_frame_reader_t*>(tavrin_v2_zalloc(1, sizeof(tavrin_v2_frame_reader_t)));
  if (reader == nullptr) return nullptr;
  reader->fd = fd;
  reader->max_frame_size = max_frame_size;
  return reader;
}

void tavrin_v2_frame_reader_destroy(tavrin_v2_frame_reader_t* reader) {
  if (reader == nullptr) return;
  tavrin_v2_frame_release(reader->frame_buffer);
  tavrin_v2_free(reader);
}

uint64_t tavrin_v2_frame_reader_take_refused_length(tavrin_v2_frame_reader_t* reader) {
  if (reader == nullptr) return 0;
  const uint64_t refused = reader->refused_length;
  reader->refused_length = 0;
  return refused;
}

tavrin_v2_status_t tavrin_v2_frame_read_try(tavrin_v2_frame_reader_t* reader, void** frame, size_t* length) {
  if (reader == nullptr || frame == nullptr || length == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  *frame = nullptr;
  *length = 0;
  return tavrin::v2::c_boundary([&] { return read_try(reader, frame, length); });
}

tavrin_v2_status_t tavrin_v2_frame_write(int fd, const void* data, size_t length) {
  uint64_t header = length;
  return tavrin::v2::c_boundary(
      [&] { return tavrin_v2_platform_lane_write_frame_all(fd, &header, data, length); });
}

tavrin_v2_status_t tavrin_v2_frame_write_interruptible(int fd, const void* data, size_t length,
                                                       const std::atomic<int>* cancel,
                                                       std::atomic<uint64_t>* moved) {
  uint64_t header = length;
  return tavrin_v2_platform_lane_write_frame_interruptible(fd, &header, data, length, cancel, moved);
}

tavrin_v2_status_t tavrin_v2_frame_write_try_once(int fd, const void* data, size_t length) {
  uint64_t header = length;
  return tavrin_v2_platform_lane_write_frame_try_once(fd, &header, data, length);
}

tavrin_v2_status_t tavrin_v2_frame_write_rest(int fd, const void* data, size_t length, uint64_t written,
                                              const std::atomic<int>* cancel, std::atomic<uint64_t>* moved) {
  uint64_t header = length;
  return tavrin_v2_platform_lane_write_frame_rest(fd, &header, data, length, written, cancel, moved);
}

tavrin_v2_status_t tavrin_v2_frame_write_now(int fd, const void* data, size_t length, uint64_t* written,
                                             std::atomic<uint64_t>* moved) {
  uint64_t header = length;
  return tavrin_v2_platform_lane_write_frame_now(fd, &header, data, length, written, moved);
}

}  // extern "C"
