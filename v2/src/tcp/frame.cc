#include "v2/src/tcp/frame.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "v2/src/host/spin.h"
#include "v2/src/port/port.h"
#include "v2/src/port/socket.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tavrin::v2::internal {

namespace {

constexpr uint8_t kRequestMagic[4] = {'T', '2', 'Q', '1'};
constexpr uint8_t kResponseMagic[4] = {'T', '2', 'R', '1'};
constexpr uint8_t kHelloMagic[4] = {'T', '2', 'H', '1'};
constexpr uint8_t kAckMagic[4] = {'T', '2', 'A', '1'};
constexpr uint32_t kHelloVersion = 1;
constexpr uint32_t kHelloKeepFlag = 1;
constexpr int64_t kMaxWaitSliceMs = 1000;

uint32_t read_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint64_t read_u64(const uint8_t* p) {
  return static_cast<uint64_t>(read_u32(p)) | static_cast<uint64_t>(read_u32(p + 4)) << 32;
}

// Little-endian, as every number on the wire.
void put_le(uint8_t* p, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

void append(PublicTcpBytes* out, const void* data, size_t n) {
  if (n == 0) return;
  // Grown without initialisation, then one copy: a ranged insert copies
  // element by element, which instrumented builds check byte by byte.
  const size_t at = out->size();
  out->resize(at + n);
  memcpy(out->data() + at, data, n);
}

tavrin_v2_status_t encode_handshake(const uint8_t (&magic)[4], PublicTcpFrameBudget* budget,
                                    PublicTcpBudgetedFrame* frame, bool* exhausted) {
  tavrin_v2_status_t rc = reserve_public_tcp_frame_storage(budget, kPublicTcpHelloSize, frame, exhausted);
  if (rc != TAVRIN_V2_STATUS_OK) return rc;
  append(&frame->bytes(), magic, sizeof(magic));
  encode_u32(&frame->bytes(), kHelloVersion);
  encode_u32(&frame->bytes(), kHelloKeepFlag);
  return TAVRIN_V2_STATUS_OK;
}

bool is_handshake(std::span<const uint8_t> body, const uint8_t (&magic)[4]) {
  return body.size() == kPublicTcpHelloSize && memcmp(body.data(), magic, 4) == 0 &&
         read_u32(body.data() + 4) == kHelloVersion && (read_u32(body.data() + 8) & kHelloKeepFlag) != 0;
}

// Two buffers sent in order as one stream, and how far the send has got.
struct SendCursor {
  const uint8_t* first;
  size_t first_n;
  const uint8_t* second;
  size_t second_n;
  size_t sent;

  void advance(size_t n) {
    sent += n;
    const size_t from_first = n < first_n ? n : first_n;
    first += from_first;
    first_n -= from_first;
    n -= from_first;
    second += n;
    second_n -= n;
  }
};

// Sends what the socket takes now: 0 when all is out, -6 when the socket is
// full, -5 on an error. Header and payload go out in one gathered send.
tavrin_v2_status_t send_now(int fd, SendCursor* c) {
  while (c->first_n + c->second_n > 0) {
    const long rc = port::SendTwoNoSignal(fd, c->first, c->first_n, c->second, c->second_n);
    if (rc > 0) {
      c->advance(static_cast<size_t>(rc));
      continue;
    }
    if (rc == 0) continue;
    const int error = port::LastSocketError();
    if (port::IsInterrupted(error)) continue;
    return port::IsWouldBlock(error) ? TAVRIN_V2_STATUS_WOULD_BLOCK : TAVRIN_V2_STATUS_IO;
  }
  return TAVRIN_V2_STATUS_OK;
}

// Sends the rest of two buffers, waiting for room in slices until the
// deadline.
tavrin_v2_status_t write_all(int fd, PublicTcpSecureChannel* channel, SendCursor c, SteadyNs deadline) {
  if (channel != nullptr) {
    tavrin_v2_status_t rc = channel->write(c.first, c.first_n, deadline, nullptr, nullptr);
    if (rc != TAVRIN_V2_STATUS_OK || c.second_n == 0) return rc;
    return channel->write(c.second, c.second_n, deadline, nullptr, nullptr);
  }
  for (;;) {
    const tavrin_v2_status_t rc = send_now(fd, &c);
    if (rc != TAVRIN_V2_STATUS_WOULD_BLOCK) return rc;
    tavrin_v2_status_t wait = public_tcp_wait_ready(fd, PublicTcpIoInterest::write, deadline, false);
    if (wait != TAVRIN_V2_STATUS_OK) return wait;
  }
}

// A frame's header and body, `sent` bytes of them already out.
SendCursor frame_cursor(uint8_t (&header)[8], std::span<const uint8_t> bytes, size_t sent) {
  put_le(header, bytes.size(), 8);
  SendCursor c{header, sizeof(header), bytes.data(), bytes.size(), 0};
  c.advance(sent);
  return c;
}

}  // namespace

// --- storage blocks ------------------------------------------------------------

namespace {

// Idle blocks, packed at the front; a few are enough for the frames one
// exchange has in flight on each side.
constexpr size_t kCachedStorageSlots = 8;

struct StorageCache {
  port::Mutex mu;
  void* blocks[kCachedStorageSlots] = {};
  size_t idle = 0;
};

StorageCache& storage_cache() {
  // Never destroyed: frames may still be released while the process exits.
  static StorageCache* cache = new StorageCache;
  return *cache;
}

}  // namespace

void* public_tcp_storage_take() {
  StorageCache& cache = storage_cache();
  {
    port::MutexLock lock(&cache.mu);
    if (cache.idle > 0) return cache.blocks[--cache.idle];
  }
  return ::operator new(kPublicTcpCachedStorageMax);
}

void public_tcp_storage_give(void* block) {
  StorageCache& cache = storage_cache();
  {
    port::MutexLock lock(&cache.mu);
    if (cache.idle < kCachedStorageSlots) {
      cache.blocks[cache.idle++] = block;
      return;
    }
  }
  ::operator delete(block);
}

namespace {

std::atomic<uint64_t> g_storage_held{0};
std::atomic<uint64_t> g_storage_peak{0};
thread_local size_t t_commit_limit = SIZE_MAX;

void storage_held_add(uint64_t n) {
  const uint64_t now = g_storage_held.fetch_add(n, std::memory_order_relaxed) + n;
  uint64_t peak = g_storage_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_storage_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void storage_held_sub(uint64_t n) { g_storage_held.fetch_sub(n, std::memory_order_relaxed); }

// Mapped storage: one page in front of the bytes records how much of them
// is committed.
struct MappedHead {
  size_t committed;
};

size_t page_size() {
  static const size_t size = [] {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<size_t>(info.dwPageSize);
#else
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : size_t{4096};
#endif
  }();
  return size;
}

size_t round_to_pages(size_t n) {
  const size_t page = page_size();
  return (n + page - 1) / page * page;
}

MappedHead* mapped_head(void* p) { return reinterpret_cast<MappedHead*>(static_cast<uint8_t*>(p) - page_size()); }

// Makes bytes [from, to) of a mapping (head page included in the offsets)
// usable.
bool commit_pages(uint8_t* base, size_t from, size_t to) {
  if (to <= from) return true;
#if defined(_WIN32)
  return VirtualAlloc(base + from, to - from, MEM_COMMIT, PAGE_READWRITE) != nullptr;
#else
  return mprotect(base + from, to - from, PROT_READ | PROT_WRITE) == 0;
#endif
}

void unmap_pages(void* base, size_t total) {
#if defined(_WIN32)
  (void)total;
  VirtualFree(base, 0, MEM_RELEASE);
#else
  munmap(base, total);
#endif
}

void* map_storage(size_t n, size_t commit) {
  const size_t page = page_size();
  if (n > SIZE_MAX - 2 * page) throw std::bad_alloc();
  const size_t total = page + round_to_pages(n);
#if defined(_WIN32)
  void* base = VirtualAlloc(nullptr, total, MEM_RESERVE, PAGE_NOACCESS);
  if (base == nullptr) throw std::bad_alloc();
#else
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#if defined(MAP_NORESERVE)
  flags |= MAP_NORESERVE;
#endif
  void* base = mmap(nullptr, total, PROT_NONE, flags, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
#endif
  uint8_t* bytes = static_cast<uint8_t*>(base);
  if (!commit_pages(bytes, 0, page + round_to_pages(commit))) {
    unmap_pages(base, total);
    throw std::bad_alloc();
  }
  static_cast<MappedHead*>(base)->committed = commit;
  storage_held_add(commit);
  return bytes + page;
}

}  // namespace

PublicTcpStorageCommitLimit::PublicTcpStorageCommitLimit(size_t limit) : previous_(t_commit_limit) {
  t_commit_limit = limit;
}

PublicTcpStorageCommitLimit::~PublicTcpStorageCommitLimit() { t_commit_limit = previous_; }

void* public_tcp_storage_allocate(size_t n) {
  if (public_tcp_storage_mapped(n)) return map_storage(n, std::min(n, t_commit_limit));
  void* p = public_tcp_storage_cached(n) ? public_tcp_storage_take() : ::operator new(n);
  storage_held_add(n);
  return p;
}

void public_tcp_storage_deallocate(void* p, size_t n) noexcept {
  if (public_tcp_storage_mapped(n)) {
    storage_held_sub(mapped_head(p)->committed);
    unmap_pages(mapped_head(p), page_size() + round_to_pages(n));
    return;
  }
  storage_held_sub(n);
  if (public_tcp_storage_cached(n)) {
    public_tcp_storage_give(p);
  } else {
    ::operator delete(p);
  }
}

bool public_tcp_storage_commit(void* p, size_t capacity, size_t n) {
  if (!public_tcp_storage_mapped(capacity)) return true;
  MappedHead* head = mapped_head(p);
  if (n > capacity) return false;
  if (n <= head->committed) return true;
  const size_t page = page_size();
  if (!commit_pages(reinterpret_cast<uint8_t*>(head), page + round_to_pages(head->committed),
                    page + round_to_pages(n))) {
    return false;
  }
  storage_held_add(n - head->committed);
  head->committed = n;
  return true;
}

uint64_t public_tcp_storage_held() { return g_storage_held.load(std::memory_order_relaxed); }
uint64_t public_tcp_storage_peak() { return g_storage_peak.load(std::memory_order_relaxed); }
void public_tcp_storage_reset_peak() { g_storage_peak.store(public_tcp_storage_held(), std::memory_order_relaxed); }

// --- budget and budgeted frames -------------------------------------------

PublicTcpBudgetedFrame::PublicTcpBudgetedFrame(PublicTcpBudgetedFrame&& other) noexcept
    : budget_(other.budget_), reserved_(other.reserved_), bytes_(std::move(other.bytes_)) {
  other.budget_ = nullptr;
  other.reserved_ = 0;
  other.bytes_.clear();
}

PublicTcpBudgetedFrame& PublicTcpBudgetedFrame::operator=(PublicTcpBudgetedFrame&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = other.budget_;
    reserved_ = other.reserved_;
    bytes_ = std::move(other.bytes_);
    other.budget_ = nullptr;
    other.reserved_ = 0;
    other.bytes_.clear();
  }
  return *this;
}

void PublicTcpBudgetedFrame::reset() {
  PublicTcpBytes().swap(bytes_);
  if (budget_ != nullptr && reserved_ != 0) budget_->reserved_.fetch_sub(reserved_);
  budget_ = nullptr;
  reserved_ = 0;
}

bool PublicTcpFrameBudget::take(uint64_t n, bool* exhausted) {
  const auto refuse = [&] {
    rejected_.fetch_add(1, std::memory_order_relaxed);
    if (exhausted != nullptr) *exhausted = true;
    return false;
  };
  if (n > limit_) return refuse();
  uint64_t seen = reserved_.load();
  do {
    if (limit_ - n < seen) return refuse();
  } while (!reserved_.compare_exchange_weak(seen, seen + n));
  return true;
}

tavrin_v2_status_t reserve_public_tcp_frame_storage(PublicTcpFrameBudget* budget, uint64_t n,
                                                    PublicTcpBudgetedFrame* frame, bool* exhausted) {
  if (exhausted != nullptr) *exhausted = false;
  if (budget == nullptr || frame == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  frame->reset();
  if (n == 0) return TAVRIN_V2_STATUS_OK;
  if (!budget->take(n, exhausted)) return TAVRIN_V2_STATUS_WOULD_BLOCK;
  frame->budget_ = budget;
  frame->reserved_ = n;
  try {
    PublicTcpBytes storage;  // the frame's were given back above
    storage.reserve(static_cast<size_t>(n));
    frame->bytes_.swap(storage);
  } catch (const std::bad_alloc&) {
    frame->reset();
    return TAVRIN_V2_STATUS_NOMEM;
  } catch (const std::length_error&) {
    frame->reset();
    return TAVRIN_V2_STATUS_NOMEM;
  }
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t grow_public_tcp_frame_storage(PublicTcpFrameBudget* budget, uint64_t n,
                                                 PublicTcpBudgetedFrame* frame, bool* exhausted, uint64_t whole) {
  if (exhausted != nullptr) *exhausted = false;
  if (budget == nullptr || frame == nullptr || (frame->budget_ != nullptr && frame->budget_ != budget)) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  if (n == 0) return TAVRIN_V2_STATUS_OK;
  const uint64_t size = frame->bytes_.size() + n;
  if (size > SIZE_MAX || whole > SIZE_MAX) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (!budget->take(n, exhausted)) return TAVRIN_V2_STATUS_WOULD_BLOCK;
  frame->budget_ = budget;
  frame->reserved_ += n;
  PublicTcpBytes& bytes = frame->bytes_;
  try {
    if (bytes.capacity() < size) {
      // New storage, of the exact size: what the frame held moves with one
      // copy (a vector's own growth would construct byte by byte and keep
      // spare capacity). A frame read from the start never gets here twice:
      // its first chunk sets aside room for the whole payload.
      PublicTcpBytes grown;
      {
        PublicTcpStorageCommitLimit limit(static_cast<size_t>(size));
        grown.reserve(static_cast<size_t>(std::max(size, whole)));
      }
      grown.resize(static_cast<size_t>(size));
      if (!bytes.empty()) memcpy(grown.data(), bytes.data(), bytes.size());
      bytes.swap(grown);
    } else {
      if (!public_tcp_storage_commit(bytes.data(), bytes.capacity(), static_cast<size_t>(size))) {
        throw std::bad_alloc();
      }
      bytes.resize(static_cast<size_t>(size));
    }
  } catch (...) {
    frame->reset();
    return TAVRIN_V2_STATUS_NOMEM;
  }
  return TAVRIN_V2_STATUS_OK;
}

// --- bodies -------------------------------------------------------------------

void encode_u32(PublicTcpBytes* out, uint32_t value) {
  uint8_t bytes[4];
  put_le(bytes, value, 4);
  append(out, bytes, sizeof(bytes));
}

tavrin_v2_status_t public_tcp_encode_request(uint32_t timeout_ms, const uint8_t* envelope, size_t n,
                                             PublicTcpFrameBudget* budget, PublicTcpBudgetedFrame* frame,
                                             bool* exhausted) {
  if (exhausted != nullptr) *exhausted = false;
  if (envelope == nullptr || n > kPublicTcpMaxEnvelope) return TAVRIN_V2_STATUS_INVALID_ARG;
  tavrin_v2_status_t rc = reserve_public_tcp_frame_storage(budget, kPublicTcpRequestHead + n, frame, exhausted);
  if (rc != TAVRIN_V2_STATUS_OK) return rc;
  public_tcp_fill_request(timeout_ms, envelope, n, frame);
  return TAVRIN_V2_STATUS_OK;
}

// "T2Q1", the timeout and the envelope's 64-bit length.
static void put_request_head(uint8_t* head, uint32_t timeout_ms, size_t n) {
  memcpy(head, kRequestMagic, sizeof(kRequestMagic));
  put_le(head + 4, timeout_ms, 4);
  put_le(head + 8, n, 8);
}

void public_tcp_fill_request(uint32_t timeout_ms, const uint8_t* envelope, size_t n, PublicTcpBudgetedFrame* frame) {
  uint8_t head[kPublicTcpRequestHead];
  put_request_head(head, timeout_ms, n);
  // Appends stay within the reserved capacity, so they cannot allocate.
  append(&frame->bytes(), head, sizeof(head));
  append(&frame->bytes(), envelope, n);
}

tavrin_v2_status_t public_tcp_write_request_now(int fd, uint32_t timeout_ms, const uint8_t* envelope, size_t n,
                                                size_t* sent) {
  *sent = 0;
  if (envelope == nullptr || n > kPublicTcpMaxEnvelope) return TAVRIN_V2_STATUS_INVALID_ARG;
  // Frame header and head in one piece, the envelope as it is.
  uint8_t head[8 + kPublicTcpRequestHead];
  put_le(head, kPublicTcpRequestHead + n, 8);
  put_request_head(head + 8, timeout_ms, n);
  SendCursor c{head, sizeof(head), envelope, n, 0};
  const tavrin_v2_status_t rc = send_now(fd, &c);
  *sent = c.sent;
  return rc;
}

bool public_tcp_decode_request(std::span<const uint8_t> body, uint32_t* timeout_ms, const uint8_t** envelope,
                               size_t* n) {
  if (timeout_ms == nullptr || envelope == nullptr || n == nullptr) return false;
  if (body.size() < kPublicTcpRequestHead || memcmp(body.data(), kRequestMagic, 4) != 0) return false;
  const uint64_t length = read_u64(body.data() + 8);
  const uint64_t after_head = body.size() - kPublicTcpRequestHead;
  if (length != after_head) return false;  // beyond the body, or trailing bytes
  *timeout_ms = read_u32(body.data() + 4);
  *envelope = body.data() + kPublicTcpRequestHead;
  *n = static_cast<size_t>(length);
  return true;
}

size_t utf8_prefix_length(const char* text, size_t length, size_t limit) {
  if (length <= limit) return length;
  size_t cut = limit;
  // Step back over continuation bytes so the cut falls before a lead byte.
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

void utf8_repair(std::string* text) {
  const size_t n = text->size();
  for (size_t i = 0; i < n;) {
    const uint8_t lead = static_cast<uint8_t>((*text)[i]);
    size_t width = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    uint32_t code = width == 2 ? lead & 0x1Fu : width == 3 ? lead & 0x0Fu : lead & 0x07u;
    for (size_t k = 1; width > 1 && k < width; ++k) {
      const uint8_t next = i + k < n ? static_cast<uint8_t>((*text)[i + k]) : 0;
      if ((next & 0xC0) != 0x80) {
        width = 0;
        break;
      }
      code = code << 6 | (next & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (width > 1 && (code < kSmallest[width] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) width = 0;
    if (width == 0) {
      (*text)[i++] = '?';
    } else {
      i += width;
    }
  }
}

// A response body's head: magic, kind, reason, detail length and detail.
constexpr size_t kResponseHeadMax = kPublicTcpResponseHead + kPublicTcpMaxDetail;

// Writes the head of the response into `out` (kResponseHeadMax bytes) and
// returns its size, or 0 when the response cannot be encoded.
static size_t response_head(uint32_t reply_kind, uint32_t reason, const char* detail, const uint8_t* payload, size_t n,
                            uint8_t* out) {
  if (n > 0 && payload == nullptr) return 0;
  const size_t full = detail != nullptr ? strlen(detail) : 0;
  // Cut on a character boundary so the text stays valid UTF-8 in a Deadletter.
  const size_t d = utf8_prefix_length(detail, full, kPublicTcpMaxDetail);
  if (n > kPublicTcpMaxEnvelope || static_cast<uint64_t>(d) + n > kPublicTcpMaxEnvelope) return 0;
  memcpy(out, kResponseMagic, sizeof(kResponseMagic));
  put_le(out + 4, reply_kind, 4);
  put_le(out + 8, reason, 4);
  put_le(out + 12, d, 4);
  if (d > 0) memcpy(out + kPublicTcpResponseHead, detail, d);
  return kPublicTcpResponseHead + d;
}

tavrin_v2_status_t public_tcp_encode_response(uint32_t reply_kind, uint32_t reason, const char* detail,
                                              const uint8_t* payload, size_t n, PublicTcpFrameBudget* budget,
                                              PublicTcpBudgetedFrame* frame, bool* exhausted) {
  if (exhausted != nullptr) *exhausted = false;
  uint8_t head[kResponseHeadMax];
  const size_t h = response_head(reply_kind, reason, detail, payload, n, head);
  if (h == 0) return TAVRIN_V2_STATUS_INVALID_ARG;
  tavrin_v2_status_t rc = reserve_public_tcp_frame_storage(budget, h + n, frame, exhausted);
  if (rc != TAVRIN_V2_STATUS_OK) return rc;
  append(&frame->bytes(), head, h);
  append(&frame->bytes(), payload, n);
  return TAVRIN_V2_STATUS_OK;
}

size_t public_tcp_response_frame_head(uint32_t reply_kind, uint32_t reason, const char* detail,
                                      const uint8_t* payload, size_t n, uint8_t* out) {
  static_assert(kPublicTcpResponseFrameHeadMax == 8 + kResponseHeadMax);
  const size_t h = response_head(reply_kind, reason, detail, payload, n, out + 8);
  if (h == 0) return 0;
  put_le(out, h + n, 8);
  return 8 + h;
}

tavrin_v2_status_t public_tcp_send_parts_now(int fd, const uint8_t* head, size_t head_n, const uint8_t* payload,
                                             size_t n, size_t* sent) {
  SendCursor c{head, head_n, payload, n, 0};
  c.advance(*sent);
  const tavrin_v2_status_t rc = send_now(fd, &c);
  *sent = c.sent;
  return rc;
}

tavrin_v2_status_t public_tcp_write_parts(int fd, PublicTcpSecureChannel* channel, const uint8_t* head,
                                          size_t head_n, const uint8_t* payload, size_t n, SteadyNs deadline) {
  return write_all(fd, channel, SendCursor{head, head_n, payload, n, 0}, deadline);
}

tavrin_v2_status_t public_tcp_decode_response(std::span<const uint8_t> body, uint32_t* reply_kind,
                                              uint32_t* reason, std::string* detail, const uint8_t** payload,
                                              size_t* n) {
  if (reply_kind == nullptr || reason == nullptr || detail == nullptr || payload == nullptr || n == nullptr) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  if (body.size() >= 8) *reply_kind = read_u32(body.data() + 4);
  if (body.size() >= 12) *reason = read_u32(body.data() + 8);
  if (body.size() < kPublicTcpResponseHead || memcmp(body.data(), kResponseMagic, 4) != 0) {
    return TAVRIN_V2_STATUS_IO;
  }
  const uint64_t d = read_u32(body.data() + 12);
  if (d > body.size() - kPublicTcpResponseHead) return TAVRIN_V2_STATUS_IO;
  try {
    detail->assign(reinterpret_cast<const char*>(body.data() + kPublicTcpResponseHead), static_cast<size_t>(d));
  } catch (...) {
    return TAVRIN_V2_STATUS_NOMEM;
  }
  const size_t offset = kPublicTcpResponseHead + static_cast<size_t>(d);
  *payload = body.data() + offset;
  *n = body.size() - offset;
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t public_tcp_encode_hello(PublicTcpFrameBudget* budget, PublicTcpBudgetedFrame* frame,
                                           bool* exhausted) {
  return encode_handshake(kHelloMagic, budget, frame, exhausted);
}

tavrin_v2_status_t public_tcp_encode_hello_ack(PublicTcpFrameBudget* budget, PublicTcpBudgetedFrame* frame,
                                               bool* exhausted) {
  return encode_handshake(kAckMagic, budget, frame, exhausted);
}

bool public_tcp_is_hello(std::span<const uint8_t> body) { return is_handshake(body, kHelloMagic); }
bool public_tcp_is_hello_ack(std::span<const uint8_t> body) { return is_handshake(body, kAckMagic); }

// --- incremental reader -------------------------------------------------------

PublicTcpFrameReadResult PublicTcpFrameReader::advance(int fd, PublicTcpSecureChannel* channel, size_t allowance) {
  const auto result = [](PublicTcpFrameReadOutcome outcome, tavrin_v2_status_t status,
                         PublicTcpIoInterest interest = PublicTcpIoInterest::read) {
    return PublicTcpFrameReadResult{outcome, status, interest};
  };
  if (fd == -1 || allowance == 0) return result(PublicTcpFrameReadOutcome::failed, TAVRIN_V2_STATUS_INVALID_ARG);
  size_t left = allowance;
  for (;;) {
    uint8_t* target;
    size_t wanted;
    if (header_complete_) {
      if (payload_received_ == payload_length_) return result(PublicTcpFrameReadOutcome::complete, TAVRIN_V2_STATUS_OK);
      if (payload_received_ == payload_granted_) {
        return result(PublicTcpFrameReadOutcome::storage_needed, TAVRIN_V2_STATUS_OK);
      }
      target = frame_.bytes().data() + payload_received_;
      wanted = static_cast<size_t>(payload_granted_ - payload_received_);
    } else {
      target = header_ + header_received_;
      wanted = static_cast<size_t>(sizeof(header_) - header_received_);
    }
    if (wanted > left) wanted = left;

    size_t got = 0;
    if (channel != nullptr) {
      PublicTcpIoInterest interest = PublicTcpIoInterest::read;
      tavrin_v2_status_t rc = channel->read_some(target, wanted, &got, &interest);
      if (rc == TAVRIN_V2_STATUS_CLOSED || (rc == TAVRIN_V2_STATUS_OK && got == 0)) {
        reset();
        return result(PublicTcpFrameReadOutcome::peer_closed, TAVRIN_V2_STATUS_CLOSED);
      }
      if (rc == TAVRIN_V2_STATUS_WOULD_BLOCK) return result(PublicTcpFrameReadOutcome::would_block, rc, interest);
      if (rc != TAVRIN_V2_STATUS_OK) {
        reset();
        return result(PublicTcpFrameReadOutcome::failed, rc);
      }
    } else {
      long rc;
      do {
        rc = port::Recv(fd, target, wanted);
      } while (rc < 0 && port::IsInterrupted(port::LastSocketError()));
      if (rc == 0) {
        reset();
        return result(PublicTcpFrameReadOutcome::peer_closed, TAVRIN_V2_STATUS_CLOSED);
      }
      if (rc < 0) {
        if (port::IsWouldBlock(port::LastSocketError())) {
          return result(PublicTcpFrameReadOutcome::would_block, TAVRIN_V2_STATUS_WOULD_BLOCK);
        }
        reset();
        return result(PublicTcpFrameReadOutcome::failed, TAVRIN_V2_STATUS_IO);
      }
      got = static_cast<size_t>(rc);
    }

    left -= got;
    if (header_complete_) {
      payload_received_ += got;
      if (payload_received_ == payload_length_) return result(PublicTcpFrameReadOutcome::complete, TAVRIN_V2_STATUS_OK);
      if (payload_received_ == payload_granted_) {
        return result(PublicTcpFrameReadOutcome::storage_needed, TAVRIN_V2_STATUS_OK);
      }
    } else {
      header_received_ += got;
      if (header_received_ == sizeof(header_)) break;
    }
    if (left == 0) return result(PublicTcpFrameReadOutcome::progress, TAVRIN_V2_STATUS_OK);
  }

  header_complete_ = true;
  payload_length_ = read_u64(header_);
  if (payload_length_ > kPublicTcpMaxFrame) {
    reset();
    return result(PublicTcpFrameReadOutcome::failed, TAVRIN_V2_STATUS_IO);
  }
  if (payload_length_ == 0) return result(PublicTcpFrameReadOutcome::complete, TAVRIN_V2_STATUS_OK);
  return result(PublicTcpFrameReadOutcome::storage_needed, TAVRIN_V2_STATUS_OK);
}

tavrin_v2_status_t PublicTcpFrameReader::prepare_storage(PublicTcpFrameBudget* budget, bool* exhausted) {
  if (!header_complete_ || payload_received_ != payload_granted_ || payload_granted_ == payload_length_) {
    return TAVRIN_V2_STATUS_BAD_STATE;
  }
  // The budget is taken as the payload arrives, one chunk ahead of it, and
  // each chunk is filled by the bytes read into it. Space for the whole
  // payload is set aside with the first chunk, so the frame grows in place.
  const uint64_t left = payload_length_ - payload_granted_;
  const uint64_t chunk = left < kPublicTcpStorageChunk ? left : kPublicTcpStorageChunk;
  tavrin_v2_status_t rc = grow_public_tcp_frame_storage(budget, chunk, &frame_, exhausted, payload_length_);
  if (rc != TAVRIN_V2_STATUS_OK) return rc;
  payload_granted_ += chunk;
  return TAVRIN_V2_STATUS_OK;
}

PublicTcpBudgetedFrame PublicTcpFrameReader::take_frame() {
  PublicTcpBudgetedFrame out = std::move(frame_);
  reset();
  return out;
}

void PublicTcpFrameReader::reset() {
  frame_.reset();
  memset(header_, 0, sizeof(header_));
  header_received_ = 0;
  payload_length_ = 0;
  payload_received_ = 0;
  payload_granted_ = 0;
  header_complete_ = false;
}

// --- blocking helpers under a deadline ------------------------------------------

int public_tcp_spin_poll(SpinRule* rule, port::PollFd* fds, size_t count, SteadyNs deadline) {
  spin_wait_begin(rule);
  for (;;) {
    const int rc = port::Poll(fds, count, 0);
    if (rc != 0) {
      if (rc > 0) rule->found(steady_now_ns());
      return rc;
    }
    if (steady_now_ns() >= deadline) {
      rule->block();
      return 0;
    }
    if (!spin_slice(rule, deadline)) return 0;
  }
}

int public_tcp_poll_after_spin(SpinRule* rule, port::PollFd* fds, size_t count, int timeout_ms) {
  const int rc = port::Poll(fds, count, timeout_ms);
  if (rc > 0 && rule->waiting()) rule->found(steady_now_ns());
  return rc;
}

tavrin_v2_status_t public_tcp_wait_ready(int fd, PublicTcpIoInterest interest, SteadyNs deadline,
                                         bool whole_deadline, PublicTcpInflight* inflight) {
  // Each thread that reads replies learns for itself whether they come
  // soon enough to spin for.
  thread_local SpinRule reply_spin;
  const short wanted = interest == PublicTcpIoInterest::write ? POLLOUT : POLLIN;
  // A reply often comes within a spin; a socket that stays full for
  // writing does not, so only reads spin.
  bool spin = interest == PublicTcpIoInterest::read;
  for (;;) {
    const int64_t left_ns = deadline - steady_now_ns();
    if (left_ns <= 0) return TAVRIN_V2_STATUS_WOULD_BLOCK;
    // Rounded up: a wait that ended before the deadline would read as one
    // that reached it, and the job would fail over with budget it no longer
    // has.
    int64_t slice_ms = (left_ns + 999999) / 1000000;
    if (slice_ms > kMaxWaitSliceMs) slice_ms = kMaxWaitSliceMs;
    port::PollFd p = {};
    p.fd = fd;
    p.events = wanted;
    int rc = 0;
    if (spin) {
      spin = false;
      rc = public_tcp_spin_poll(&reply_spin, &p, 1, deadline);
      if (rc == 0) rc = public_tcp_poll_after_spin(&reply_spin, &p, 1, static_cast<int>(slice_ms));
    } else {
      rc = port::Poll(&p, 1, static_cast<int>(slice_ms));
    }
    if (rc < 0) {
      if (port::IsInterrupted(port::LastSocketError())) continue;
      return TAVRIN_V2_STATUS_IO;
    }
    if (rc == 0) {
      if (!whole_deadline) return TAVRIN_V2_STATUS_WOULD_BLOCK;
      // Not every platform's wait wakes when an abort shuts the socket down
      // (wine's select does not), so a long wait looks between slices.
      if (inflight != nullptr && inflight->aborted()) return TAVRIN_V2_STATUS_CLOSED;
      continue;
    }
    if ((p.revents & wanted) != 0) return TAVRIN_V2_STATUS_OK;
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return TAVRIN_V2_STATUS_IO;
  }
}

tavrin_v2_status_t public_tcp_write_frame(int fd, std::span<const uint8_t> bytes, SteadyNs deadline) {
  return public_tcp_write_frame(fd, nullptr, bytes, deadline);
}

tavrin_v2_status_t public_tcp_write_frame(int fd, PublicTcpSecureChannel* channel, std::span<const uint8_t> bytes,
                                          SteadyNs deadline) {
  return public_tcp_write_frame_rest(fd, channel, bytes, 0, deadline);
}

tavrin_v2_status_t public_tcp_write_frame_now(int fd, std::span<const uint8_t> bytes, size_t* sent) {
  uint8_t header[8];
  SendCursor c = frame_cursor(header, bytes, *sent);
  const tavrin_v2_status_t rc = send_now(fd, &c);
  *sent = c.sent;
  return rc;
}

tavrin_v2_status_t public_tcp_write_frame_rest(int fd, PublicTcpSecureChannel* channel,
                                               std::span<const uint8_t> bytes, size_t sent, SteadyNs deadline) {
  uint8_t header[8];
  return write_all(fd, channel, frame_cursor(header, bytes, sent), deadline);
}

tavrin_v2_status_t public_tcp_read_frame(int fd, PublicTcpFrameBudget* budget, PublicTcpBudgetedFrame* frame,
                                         SteadyNs deadline, bool* exhausted) {
  return public_tcp_read_frame(fd, nullptr, budget, frame, deadline, exhausted);
}

tavrin_v2_status_t public_tcp_read_frame(int fd, PublicTcpSecureChannel* channel, PublicTcpFrameBudget* budget,
                                         PublicTcpBudgetedFrame* frame, SteadyNs deadline, bool* exhausted,
                                         PublicTcpInflight* inflight, PublicTcpReadWait wait) {
  if (budget == nullptr || frame == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  frame->reset();
  if (exhausted != nullptr) *exhausted = false;
  PublicTcpFrameReader reader;  // gives back its bytes and reservation on every path
  for (;;) {
    // This thread reads for itself alone: nothing to share the socket's
    // turn with, so a reserved chunk is read in as few calls as it takes.
    PublicTcpFrameReadResult r = reader.advance(fd, channel, kPublicTcpStorageChunk);
    switch (r.outcome) {
      case PublicTcpFrameReadOutcome::would_block: {
        tavrin_v2_status_t rc = public_tcp_wait_ready(fd, r.interest, deadline,
                                                      wait == PublicTcpReadWait::until_deadline, inflight);
        if (rc != TAVRIN_V2_STATUS_OK) return rc;
        break;
      }
      case PublicTcpFrameReadOutcome::progress:
        break;
      case PublicTcpFrameReadOutcome::storage_needed: {
        tavrin_v2_status_t rc = reader.prepare_storage(budget, exhausted);
        if (rc != TAVRIN_V2_STATUS_OK) return rc;
        break;
      }
      case PublicTcpFrameReadOutcome::complete:
        *frame = reader.take_frame();
        return TAVRIN_V2_STATUS_OK;
      case PublicTcpFrameReadOutcome::peer_closed:
      case PublicTcpFrameReadOutcome::failed:
        return r.status;
    }
  }
}

}  // namespace tavrin::v2::internal
