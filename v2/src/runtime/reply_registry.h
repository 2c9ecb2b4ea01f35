// Reply waiters and the reply registry: how a request that arrived from a
// peer runtime waits for its reply, and how the processor, the workers and
// stop find that waiter again by the request's message id. An expired
// exchange leaves a tombstone so that a reply arriving later is recognised
// as late instead of being taken for a new exchange.
//
// Lock order: the registry's mutex before a waiter's mutex. Only abort holds
// both; every other path drops the registry mutex before it completes or
// releases a waiter.
#ifndef TAVRIN_V2_SRC_REPLY_REGISTRY_H
#define TAVRIN_V2_SRC_REPLY_REGISTRY_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "tavrin_runtime_v2.h"
#include "v2/src/port/port.h"

// Reply kinds of a waiter. A response payload is a frame buffer
// (tavrin_v2_frame_release); a payload of any other kind is heap memory
// (tavrin_v2_free).
inline constexpr int kTavrinV2ReplyKindNone = 0;
inline constexpr int kTavrinV2ReplyKindResponse = 1;
inline constexpr int kTavrinV2ReplyKindDeadletter = 2;

// Detail text of a waiter, terminator included.
inline constexpr size_t kTavrinV2ReplyDetailSize = 160;

// Tombstones kept after an expiry, and kept when a full entry array must
// make room for a new exchange.
inline constexpr size_t kTavrinV2ReplyTombstonesAfterExpire = 64;
inline constexpr size_t kTavrinV2ReplyTombstonesBeforeGrow = 63;

// How a waiter's payload is released; the values of the outbound lane's
// frame ownership, so a payload can move into a lane slot as it is.
inline constexpr uint32_t kTavrinV2ReplyPayloadFrameBuffer = 1;
inline constexpr uint32_t kTavrinV2ReplyPayloadHeap = 2;

// Takes a completion on the completing thread, under the waiter's mutex.
// 1 when taken: the sink then owns the payload and frees it with `release`
// (the waiter keeps none); 0 leaves the payload with the waiter.
typedef int (*tavrin_v2_remote_reply_sink_t)(void* user, int kind, int reason, void* payload, uint64_t length,
                                             void (*release)(void* payload), const char* detail);

// Lives in memory from tavrin_v2_alloc: init constructs it in place and the
// last release destroys it and frees that memory.
struct tavrin_v2_remote_reply_waiter_t {
  std::atomic<int32_t> refs{1};
  tavrin::v2::port::Mutex mu;
  tavrin::v2::port::CondVar cond{&mu};
  int completed = 0;
  int expired = 0;
  int kind = kTavrinV2ReplyKindNone;
  int reason = 6;  // DEADLETTER_REASON_DELIVERY_FAILED
  void* payload = nullptr;
  uint64_t payload_length = 0;
  uint32_t payload_ownership = kTavrinV2ReplyPayloadHeap;
  char detail[kTavrinV2ReplyDetailSize] = {};
  // An attached sink holds a reference of its own until it takes a
  // completion or is detached.
  tavrin_v2_remote_reply_sink_t sink = nullptr;
  void* sink_user = nullptr;
  int sink_held = 0;
};

struct tavrin_v2_remote_reply_entry_t {
  char* message_id;                         // owned copy
  tavrin_v2_remote_reply_waiter_t* waiter;  // one reference; null for a tombstone
  int tombstone;
  // Owned copies of the request's source and reply address; null when it
  // had none.
  char* source;
  char* reply_to;
};

// Its mutex is constructed and destroyed with the record that holds it; init
// and destroy manage the entries.
struct tavrin_v2_remote_reply_registry_t {
  tavrin::v2::port::Mutex mu;
  tavrin_v2_remote_reply_entry_t* entries = nullptr;  // insertion order
  size_t count = 0;
  size_t capacity = 0;
  // A copy of count, stored under the mutex, so a lookup can see without it
  // that there is nothing to look at.
  std::atomic<size_t> held{0};
};

extern "C" {

// Releases a payload of reply kind `kind` the way that kind is owned. Null
// is ignored.
void tavrin_v2_remote_reply_payload_release(int kind, void* payload);

// Waiter.

// Constructs the waiter in `waiter` (uninitialised memory from
// tavrin_v2_alloc): one reference, pending, reason 6. 0, or -1 for null.
int tavrin_v2_remote_reply_waiter_init(tavrin_v2_remote_reply_waiter_t* waiter);
// tavrin_v2_alloc plus init: 0 and *out, -1 for a null out, -2 without
// memory, -5 when init fails.
tavrin_v2_status_t tavrin_v2_remote_reply_waiter_create(tavrin_v2_remote_reply_waiter_t** out);
void tavrin_v2_remote_reply_waiter_retain(tavrin_v2_remote_reply_waiter_t* waiter);
// Drops one reference; the last one releases any payload still held and
// frees the waiter. Null is ignored.
void tavrin_v2_remote_reply_waiter_release(tavrin_v2_remote_reply_waiter_t* waiter);
// Takes ownership of `payload` in every case. The first completion stores
// it with kind, reason, length and the detail (cut to 159 characters, empty
// for null) and wakes the waiting thread; a later one, or a null waiter,
// only releases the payload. The expired flag is not consulted. The caller
// holds a reference for the whole call.
void tavrin_v2_remote_reply_waiter_complete(tavrin_v2_remote_reply_waiter_t* waiter, int kind, int reason,
                                            void* payload, uint64_t length, const char* detail);
// The completion of an exchange by a response: as complete, but refused
// (and the payload released) once the exchange has ended, that is when a
// wait on it timed out, the engine expired it, or it was completed
// already. 1 when taken; 0 means the response came too late.
int tavrin_v2_remote_reply_waiter_offer(tavrin_v2_remote_reply_waiter_t* waiter, int kind, int reason,
                                        void* payload, uint64_t length, const char* detail);
// The reply kind of the stored completion; none while pending and for null.
int tavrin_v2_remote_reply_waiter_kind(tavrin_v2_remote_reply_waiter_t* waiter);
// Attaches `sink` before the waiter can be completed; it takes a reference.
// The first completion is then offered to it; when it takes it (and its
// payload), that reference is dropped after the waiter's mutex is released.
void tavrin_v2_remote_reply_waiter_attach_sink(tavrin_v2_remote_reply_waiter_t* waiter,
                                               tavrin_v2_remote_reply_sink_t sink, void* user);
// Detaches a sink that has not taken a completion, so it is never called
// again, and hands its reference to the caller. With `expire`, a waiter
// still pending is marked expired. 1 when detached, with *was_pending
// telling whether no completion had come; 0 when the sink took one (or none
// was attached). `was_pending` may be null.
int tavrin_v2_remote_reply_waiter_detach_sink(tavrin_v2_remote_reply_waiter_t* waiter, int expire,
                                              int* was_pending);
// 1 once a wait on the waiter timed out; 0 otherwise and for null.
int tavrin_v2_remote_reply_waiter_is_expired(tavrin_v2_remote_reply_waiter_t* waiter);
// Waits up to `timeout_ms` for the completion. 0: the outputs hold the
// completion, whose payload now belongs to the caller (released by its
// kind), and the stored detail is copied when not empty. -6: timed out; the
// waiter is marked expired and the detail is "remote reply timed out". -1 for
// a null waiter or output, -5 when the monotonic clock cannot be read. The
// detail buffer is optional.
tavrin_v2_status_t tavrin_v2_remote_reply_waiter_wait(tavrin_v2_remote_reply_waiter_t* waiter, uint32_t timeout_ms,
                                                      int* out_kind, void** out_payload, uint64_t* out_length,
                                                      int* out_reason, char* detail, size_t detail_size);

// Registry.

// 0, or -1 for null. The registry starts empty with no entry array.
int tavrin_v2_remote_reply_registry_init(tavrin_v2_remote_reply_registry_t* registry);
// Aborts with "remote reply registry destroyed" and frees the entry array.
void tavrin_v2_remote_reply_registry_destroy(tavrin_v2_remote_reply_registry_t* registry);
// Adds a live entry for `message_id` holding its own reference on `waiter`.
// -1 for a null registry or waiter or a null or empty id, -3 when the id is
// live or remembered by a tombstone, -2 without memory.
tavrin_v2_status_t tavrin_v2_remote_reply_registry_register(tavrin_v2_remote_reply_registry_t* registry,
                                                            const char* message_id,
                                                            tavrin_v2_remote_reply_waiter_t* waiter);
// As register, also remembering the request's `source` and `reply_to`
// (null or empty: none); a response that names a target must name one of
// them to answer the exchange.
tavrin_v2_status_t tavrin_v2_remote_reply_registry_register_exchange(tavrin_v2_remote_reply_registry_t* registry,
                                                                     const char* message_id, const char* source,
                                                                     const char* reply_to,
                                                                     tavrin_v2_remote_reply_waiter_t* waiter);
// Removes the oldest entry for `message_id` and hands the registry's
// reference on its waiter to the caller. A tombstone yields null with
// *out_tombstone 1; no match yields null with *out_tombstone 0.
// `out_tombstone` may be null.
tavrin_v2_remote_reply_waiter_t* tavrin_v2_remote_reply_registry_take(tavrin_v2_remote_reply_registry_t* registry,
                                                                      const char* message_id, int* out_tombstone);
// As take, for a response with correlation id `correlation_id` and target
// `target`: when `target` is set and the entry's request had a source or a
// reply address, the target must be one of them; otherwise the response
// answers some other request with the same id, and the entry is left alone
// (null with *out_tombstone 0).
tavrin_v2_remote_reply_waiter_t* tavrin_v2_remote_reply_registry_take_answer(
    tavrin_v2_remote_reply_registry_t* registry, const char* correlation_id, const char* target, int* out_tombstone);
// 1 when an entry for `message_id`, live or a tombstone, could take a
// response meant for a request named `source` and `reply_to` (null or empty:
// none): the two requests' name sets share a name, or either is empty. Such
// a request could not be told from the entry's by its answer.
int tavrin_v2_remote_reply_registry_collides(tavrin_v2_remote_reply_registry_t* registry, const char* message_id,
                                             const char* source, const char* reply_to);
// Removes the live entry of `waiter` and drops the registry's reference. 1
// when there was one, 0 otherwise.
int tavrin_v2_remote_reply_registry_take_by_pointer(tavrin_v2_remote_reply_registry_t* registry,
                                                    tavrin_v2_remote_reply_waiter_t* waiter);
// Turns the live entry of `waiter` into a tombstone, keeps at most 64
// tombstones and drops the registry's reference. 1, or 0 when the waiter has
// no live entry.
int tavrin_v2_remote_reply_registry_expire(tavrin_v2_remote_reply_registry_t* registry,
                                           tavrin_v2_remote_reply_waiter_t* waiter);
// Removes every entry, completing each live waiter with kind 0, reason 8
// (DEADLETTER_REASON_RUNTIME_STOPPED), no payload and `text`.
void tavrin_v2_remote_reply_registry_abort(tavrin_v2_remote_reply_registry_t* registry, const char* text);
// Removes the oldest tombstones until at most `limit` remain. The caller
// holds the registry mutex.
void tavrin_v2_remote_reply_registry_prune_tombstones_locked(tavrin_v2_remote_reply_registry_t* registry,
                                                             size_t limit);

}  // extern "C"

#endif
