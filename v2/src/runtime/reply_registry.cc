/*
 * Keeps reference-counted waiters that a thread blocks on until a reply, a dead letter or an abort
 * completes them, and a registry that maps request message ids to those waiters. A registered
 * exchange holds one waiter reference in an entry; a take hands that reference to the caller,
 * expire turns the entry into a tombstone and drops it, and abort completes and drops every one. A
 * completion is stored once under the waiter's mutex and either handed to an attached sink or left
 * for wait to move out. Payload ownership follows the reply kind, so every discard goes through
 * release_owned.
 */
#include "v2/src/runtime/reply_registry.h"

#include <string.h>

#include <new>

#include "commons/tavrin_commons.h"
#include "v2/src/host/alloc.h"

namespace {

namespace port = tavrin::v2::port;

// Reason stored in the outputs of a wait before any completion is read, so a failed wait reports
// delivery failure.
constexpr int kReasonDeliveryFailed = 6;
// Reason given to every live waiter that abort completes.
constexpr int kReasonRuntimeStopped = 8;

constexpr char kTimedOutText[] = "remote reply timed out";
constexpr char kDestroyedText[] = "remote reply registry destroyed";

// Copies `text` into `out` (size `size`), cut and always terminated; null
// text leaves it empty.
void copy_text(char* out, size_t size, const char* text) {
  // A missing or zero-sized buffer is left untouched, which makes the detail buffer of wait
  // optional.
  if (out == nullptr || size == 0) return;
  if (text == nullptr) {
    out[0] = '\0';
    return;
  }
  size_t n = strlen(text);
  // Cut to fit the terminator: with size 4, "hello" gives n 3 and out "hel".
  if (n >= size) n = size - 1;
  memcpy(out, text, n);
  out[n] = '\0';
}

uint32_t ownership_of(int kind) {
  // Only a response payload is a frame buffer; a dead letter or kind none is heap memory.
  return kind == kTavrinV2ReplyKindResponse ? kTavrinV2ReplyPayloadFrameBuffer : kTavrinV2ReplyPayloadHeap;
}

void release_heap(void* payload) { tavrin_v2_free(payload); }
void release_frame_buffer(void* payload) { tavrin_v2_frame_release(payload); }

// How a payload of that ownership is freed.
void (*releaser_of(uint32_t ownership))(void*) {
  return ownership == kTavrinV2ReplyPayloadFrameBuffer ? release_frame_buffer : release_heap;
}

void release_owned(uint32_t ownership, void* payload) {
  if (payload != nullptr) releaser_of(ownership)(payload);
}

// The id must not be null; callers check it before copying. Null is returned only when memory runs
// out.
char* dup_id(const char* id) {
  size_t n = strlen(id);
  auto* copy = static_cast<char*>(tavrin_v2_alloc(n + 1));
  if (copy != nullptr) memcpy(copy, id, n + 1);
  return copy;
}

// A copy of `text`, or null for a null or empty one. false without memory.
bool dup_optional(const char* text, char** out) {
  *out = nullptr;
  // An empty name is stored as null, so an entry never holds an empty source or reply address.
  if (text == nullptr || text[0] == '\0') return true;
  *out = dup_id(text);
  return *out != nullptr;
}

// Whether `target` names the requester of the entry's exchange; a request
// that named nobody is answered by any target.
bool addressed_to(const tavrin_v2_remote_reply_entry_t& entry, const char* target) {
  // Example: source "a", reply_to null; target "a" matches, target "b" does not. An entry with
  // neither name matches every target.
  if (entry.source == nullptr && entry.reply_to == nullptr) return true;
  return (entry.source != nullptr && strcmp(entry.source, target) == 0) ||
         (entry.reply_to != nullptr && strcmp(entry.reply_to, target) == 0);
}

// Whether the entry's request and a request named `source` and `reply_to`
// could be answered by one response.
bool shares_an_answer(const tavrin_v2_remote_reply_entry_t& entry, const char* source, const char* reply_to) {
  const bool named_source = source != nullptr && source[0] != '\0';
  const bool named_reply_to = reply_to != nullptr && reply_to[0] != '\0';
  // A request naming nobody can take any answer. Example: source "x", reply_to "" checks only
  // whether the entry is addressed to "x".
  if (!named_source && !named_reply_to) return true;
  return (named_source && addressed_to(entry, source)) || (named_reply_to && addressed_to(entry, reply_to));
}

void publish_count_locked(tavrin_v2_remote_reply_registry_t* registry) {
  // Called with the registry mutex held after each count change, so the lock-free check in
  // collides sees the latest count.
  registry->held.store(registry->count);
}

// The entry's own copies of the request's ids.
void free_entry_text(const tavrin_v2_remote_reply_entry_t& entry) {
  tavrin_v2_free(entry.message_id);
  tavrin_v2_free(entry.source);
  tavrin_v2_free(entry.reply_to);
}

// Removes entry `i`, keeping the others in insertion order. The caller owns
// the entry's waiter reference from now on.
void remove_entry_locked(tavrin_v2_remote_reply_registry_t* registry, size_t i) {
  free_entry_text(registry->entries[i]);
  // Shifts the tail down one slot: with count 5 and i 1, three entries move. The waiter pointer is
  // not released here.
  memmove(&registry->entries[i], &registry->entries[i + 1],
          (registry->count - i - 1) * sizeof(tavrin_v2_remote_reply_entry_t));
  --registry->count;
  publish_count_locked(registry);
}

// Index of the live entry of `waiter`, or count when there is none.
size_t find_live_locked(const tavrin_v2_remote_reply_registry_t* registry,
                        const tavrin_v2_remote_reply_waiter_t* waiter) {
  for (size_t i = 0; i < registry->count; ++i) {
    if (!registry->entries[i].tombstone && registry->entries[i].waiter == waiter) return i;
  }
  // count doubles as the "not found" index; tombstones never match because their waiter is null
  // and they are skipped.
  return registry->count;
}

bool grow_locked(tavrin_v2_remote_reply_registry_t* registry) {
  // Capacity goes 0, 4, 8, 16 and so on.
  size_t capacity = registry->capacity == 0 ? 4 : registry->capacity * 2;
  // A doubling that wraps round shows up as a smaller value and is reported as no memory.
  if (capacity < registry->capacity) return false;
  auto* entries =
      static_cast<tavrin_v2_remote_reply_entry_t*>(tavrin_v2_zalloc(capacity, sizeof(tavrin_v2_remote_reply_entry_t)));
  if (entries == nullptr) return false;
  // Entries are copied as raw bytes; the owned strings and waiter references move with them, so
  // only the old array is freed.
  if (registry->count > 0) memcpy(entries, registry->entries, registry->count * sizeof(tavrin_v2_remote_reply_entry_t));
  tavrin_v2_free(registry->entries);
  registry->entries = entries;
  registry->capacity = capacity;
  return true;
}

// The completion, when it is the first (and, with `refuse_expired`, the
// exchange has not expired). true when it was stored.
bool complete_waiter(tavrin_v2_remote_reply_waiter_t* waiter, int kind, int reason, void* payload, uint64_t length,
                     const char* detail, bool refuse_expired) {
  if (waiter == nullptr) {
    release_owned(ownership_of(kind), payload);
    return false;
  }
  bool first = false;
  bool sink_took = false;
  {
    port::MutexLock lock(&waiter->mu);
    // complete passes refuse_expired false and ignores the expired flag; offer refuses once a wait
    // timed out or detach expired the waiter.
    if (!waiter->completed && !(refuse_expired && waiter->expired)) {
      first = true;
      waiter->kind = kind;
      waiter->reason = reason;
      waiter->payload = payload;
      waiter->payload_length = length;
      waiter->payload_ownership = ownership_of(kind);
      copy_text(waiter->detail, sizeof(waiter->detail), detail);
      waiter->completed = 1;
      // The sink is called under the waiter's mutex and is cleared either way, so it sees at most
      // one completion. When it declines, sink_held stays set and detach can still hand back its
      // reference.
      if (waiter->sink != nullptr) {
        sink_took = waiter->sink(waiter->sink_user, kind, reason, payload, length,
                                 releaser_of(waiter->payload_ownership), waiter->detail) != 0;
        waiter->sink = nullptr;
        if (sink_took) {
          // The bytes go on to be written from where they are.
          waiter->sink_held = 0;
          waiter->payload = nullptr;
          waiter->payload_length = 0;
        }
      }
      waiter->cond.SignalAll();
    }
  }
  // The caller's reference keeps the waiter alive past this one.
  if (sink_took) tavrin_v2_remote_reply_waiter_release(waiter);
  // Only the first completion counts; a later one just gives its payload up.
  if (!first) release_owned(ownership_of(kind), payload);
  return first;
}

}  // namespace

extern "C" {

// Used by callers that got a payload from wait and must free it according to its kind.
void tavrin_v2_remote_reply_payload_release(int kind, void* payload) { release_owned(ownership_of(kind), payload); }

// --- waiter

int tavrin_v2_remote_reply_waiter_init(tavrin_v2_remote_reply_waiter_t* waiter) {
  if (waiter == nullptr) return -1;
  // The port's mutex and condition abort rather than fail, so construction
  // either succeeds or never returns.
  new (waiter) tavrin_v2_remote_reply_waiter_t();
  return 0;
}

tavrin_v2_status_t tavrin_v2_remote_reply_waiter_create(tavrin_v2_remote_reply_waiter_t** out) {
  if (out == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  *out = nullptr;
  void* memory = tavrin_v2_alloc(sizeof(tavrin_v2_remote_reply_waiter_t));
  if (memory == nullptr) return TAVRIN_V2_STATUS_NOMEM;
  auto* waiter = static_cast<tavrin_v2_remote_reply_waiter_t*>(memory);
  // Init fails only for a null pointer, which cannot happen here after a successful allocation.
  if (tavrin_v2_remote_reply_waiter_init(waiter) != 0) {
    tavrin_v2_free(memory);
    return TAVRIN_V2_STATUS_IO;
  }
  *out = waiter;
  return TAVRIN_V2_STATUS_OK;
}

void tavrin_v2_remote_reply_waiter_retain(tavrin_v2_remote_reply_waiter_t* waiter) {
  // Relaxed is enough: the caller already holds a reference, so the count cannot reach zero
  // meanwhile.
  if (waiter != nullptr) waiter->refs.fetch_add(1, std::memory_order_relaxed);
}

void tavrin_v2_remote_reply_waiter_release(tavrin_v2_remote_reply_waiter_t* waiter) {
  if (waiter == nullptr) return;
  // fetch_sub returns the previous count, so 1 means this call dropped the last reference; acq_rel
  // makes the other holders' writes visible before teardown.
  if (waiter->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Last reference: nobody else can reach the waiter, so no lock.
  release_owned(waiter->payload_ownership, waiter->payload);
  waiter->payload = nullptr;
  waiter->~tavrin_v2_remote_reply_waiter_t();
  tavrin_v2_free(waiter);
}

// The stored or released payload is always consumed; the result is dropped because plain
// completions do not care whether they came first.
void tavrin_v2_remote_reply_waiter_complete(tavrin_v2_remote_reply_waiter_t* waiter, int kind, int reason,
                                            void* payload, uint64_t length, const char* detail) {
  (void)complete_waiter(waiter, kind, reason, payload, length, detail, false);
}

int tavrin_v2_remote_reply_waiter_offer(tavrin_v2_remote_reply_waiter_t* waiter, int kind, int reason,
                                        void* payload, uint64_t length, const char* detail) {
  // A response after a timeout, an expiry or an earlier completion returns 0, and its payload has
  // already been released.
  return complete_waiter(waiter, kind, reason, payload, length, detail, true) ? 1 : 0;
}

int tavrin_v2_remote_reply_waiter_kind(tavrin_v2_remote_reply_waiter_t* waiter) {
  if (waiter == nullptr) return kTavrinV2ReplyKindNone;
  port::MutexLock lock(&waiter->mu);
  // Reading under the mutex keeps the kind consistent with the completed flag.
  return waiter->completed ? waiter->kind : kTavrinV2ReplyKindNone;
}

void tavrin_v2_remote_reply_waiter_attach_sink(tavrin_v2_remote_reply_waiter_t* waiter,
                                               tavrin_v2_remote_reply_sink_t sink, void* user) {
  if (waiter == nullptr || sink == nullptr) return;
  // The reference is taken before the sink is installed, so a completion racing in after the lock
  // cannot drop a reference not yet counted.
  tavrin_v2_remote_reply_waiter_retain(waiter);
  port::MutexLock lock(&waiter->mu);
  waiter->sink = sink;
  waiter->sink_user = user;
  waiter->sink_held = 1;
}

int tavrin_v2_remote_reply_waiter_detach_sink(tavrin_v2_remote_reply_waiter_t* waiter, int expire,
                                              int* was_pending) {
  if (was_pending != nullptr) *was_pending = 0;
  if (waiter == nullptr) return 0;
  port::MutexLock lock(&waiter->mu);
  // A sink that took its completion already cleared sink_held and dropped its own reference, so
  // nothing is handed back.
  if (!waiter->sink_held) return 0;
  waiter->sink = nullptr;
  waiter->sink_user = nullptr;
  waiter->sink_held = 0;
  // Example: detach before any completion gives was_pending 1; after a completion the sink
  // declined, it gives 0.
  if (was_pending != nullptr) *was_pending = waiter->completed ? 0 : 1;
  // A completed waiter is never marked expired, so its stored completion stays readable.
  if (expire && !waiter->completed) waiter->expired = 1;
  return 1;
}

int tavrin_v2_remote_reply_waiter_is_expired(tavrin_v2_remote_reply_waiter_t* waiter) {
  if (waiter == nullptr) return 0;
  port::MutexLock lock(&waiter->mu);
  return waiter->expired;
}

tavrin_v2_status_t tavrin_v2_remote_reply_waiter_wait(tavrin_v2_remote_reply_waiter_t* waiter, uint32_t timeout_ms,
                                                      int* out_kind, void** out_payload, uint64_t* out_length,
                                                      int* out_reason, char* detail, size_t detail_size) {
  if (waiter == nullptr || out_kind == nullptr || out_payload == nullptr || out_length == nullptr ||
      out_reason == nullptr) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  *out_kind = kTavrinV2ReplyKindNone;
  *out_payload = nullptr;
  *out_length = 0;
  *out_reason = kReasonDeliveryFailed;
  copy_text(detail, detail_size, nullptr);

  uint64_t now = 0;
  if (tavrin_commons_monotonic_now_ns(&now) != 0) return TAVRIN_V2_STATUS_IO;
  // The deadline is absolute, so wakeups that come early without a completion do not extend the
  // total wait.
  const uint64_t deadline = tavrin_commons_deadline_after_ms(now, timeout_ms);

  port::MutexLock lock(&waiter->mu);
  // The loop re-checks completed after every wakeup; a false return from the timed wait ends it.
  while (!waiter->completed) {
    if (!waiter->cond.WaitUntilMonotonicNs(deadline)) break;
  }
  if (!waiter->completed) {
    // Marking the waiter expired under the same mutex means a response offered afterwards is
    // refused and released.
    waiter->expired = 1;
    copy_text(detail, detail_size, kTimedOutText);
    return TAVRIN_V2_STATUS_WOULD_BLOCK;
  }
  *out_kind = waiter->kind;
  *out_reason = waiter->reason;
  *out_payload = waiter->payload;
  *out_length = waiter->payload_length;
  // The payload moves to the caller; clearing it stops the last release from freeing it a second
  // time.
  waiter->payload = nullptr;
  waiter->payload_length = 0;
  // An empty stored detail leaves the caller's buffer empty, as set above.
  if (waiter->detail[0] != '\0') copy_text(detail, detail_size, waiter->detail);
  return TAVRIN_V2_STATUS_OK;
}

// --- registry

int tavrin_v2_remote_reply_registry_init(tavrin_v2_remote_reply_registry_t* registry) {
  if (registry == nullptr) return -1;
  registry->entries = nullptr;
  registry->count = 0;
  registry->capacity = 0;
  // Publishes zero so collides sees an empty registry before the first registration.
  publish_count_locked(registry);
  return 0;
}

void tavrin_v2_remote_reply_registry_destroy(tavrin_v2_remote_reply_registry_t* registry) {
  if (registry == nullptr) return;
  // Abort completes and releases every live waiter and frees the entry strings first; only the
  // array is left to free here.
  tavrin_v2_remote_reply_registry_abort(registry, kDestroyedText);
  port::MutexLock lock(&registry->mu);
  tavrin_v2_free(registry->entries);
  registry->entries = nullptr;
  registry->capacity = 0;
}

tavrin_v2_status_t tavrin_v2_remote_reply_registry_register(tavrin_v2_remote_reply_registry_t* registry,
                                                            const char* message_id,
                                                            tavrin_v2_remote_reply_waiter_t* waiter) {
  return tavrin_v2_remote_reply_registry_register_exchange(registry, message_id, nullptr, nullptr, waiter);
}

tavrin_v2_status_t tavrin_v2_remote_reply_registry_register_exchange(tavrin_v2_remote_reply_registry_t* registry,
                                                                     const char* message_id, const char* source,
                                                                     const char* reply_to,
                                                                     tavrin_v2_remote_reply_waiter_t* waiter) {
  if (registry == nullptr || waiter == nullptr || message_id == nullptr || message_id[0] == '\0') {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  port::MutexLock lock(&registry->mu);
  // Tombstones are compared too, so an id remembered after expiry cannot be registered again until
  // it is taken or pruned.
  for (size_t i = 0; i < registry->count; ++i) {
    if (strcmp(registry->entries[i].message_id, message_id) == 0) return TAVRIN_V2_STATUS_BAD_STATE;
  }
  if (registry->count == registry->capacity) {
    // Old tombstones give way before the array grows.
    tavrin_v2_remote_reply_registry_prune_tombstones_locked(registry, kTavrinV2ReplyTombstonesBeforeGrow);
    // When pruning freed no slot (63 or fewer tombstones), the array must grow or registration
    // fails.
    if (registry->count == registry->capacity && !grow_locked(registry)) return TAVRIN_V2_STATUS_NOMEM;
  }
  char* id = dup_id(message_id);
  if (id == nullptr) return TAVRIN_V2_STATUS_NOMEM;
  char* from = nullptr;
  char* back = nullptr;
  // from is freed on either failure; back is never set when its copy fails, so it needs no free.
  if (!dup_optional(source, &from) || !dup_optional(reply_to, &back)) {
    tavrin_v2_free(id);
    tavrin_v2_free(from);
    return TAVRIN_V2_STATUS_NOMEM;
  }
  // This reference belongs to the entry and is handed on by take, dropped by expire or
  // take_by_pointer, or dropped by abort.
  tavrin_v2_remote_reply_waiter_retain(waiter);
  // Field order follows the entry struct: id, waiter, tombstone flag 0, source, reply address.
  registry->entries[registry->count++] = tavrin_v2_remote_reply_entry_t{id, waiter, 0, from, back};
  publish_count_locked(registry);
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_remote_reply_waiter_t* tavrin_v2_remote_reply_registry_take(tavrin_v2_remote_reply_registry_t* registry,
                                                                      const char* message_id, int* out_tombstone) {
  return tavrin_v2_remote_reply_registry_take_answer(registry, message_id, nullptr, out_tombstone);
}

tavrin_v2_remote_reply_waiter_t* tavrin_v2_remote_reply_registry_take_answer(
    tavrin_v2_remote_reply_registry_t* registry, const char* correlation_id, const char* target, int* out_tombstone) {
  if (out_tombstone != nullptr) *out_tombstone = 0;
  if (registry == nullptr || correlation_id == nullptr || correlation_id[0] == '\0') return nullptr;
  // A null or empty target skips the address check, so any entry with the id answers.
  const bool addressed = target != nullptr && target[0] != '\0';
  port::MutexLock lock(&registry->mu);
  for (size_t i = 0; i < registry->count; ++i) {
    if (strcmp(registry->entries[i].message_id, correlation_id) != 0) continue;
    // Ids are chosen by hosts and peers: a response addressed to someone
    // other than the exchange's requester answers a request of its own.
    if (addressed && !addressed_to(registry->entries[i], target)) return nullptr;
    tavrin_v2_remote_reply_waiter_t* waiter = registry->entries[i].waiter;
    // A tombstone's waiter is null, so the caller gets null with the flag set and treats the
    // response as late.
    if (out_tombstone != nullptr) *out_tombstone = registry->entries[i].tombstone;
    // The entry is removed, tombstone or live, so a second answer with the same id finds nothing.
    remove_entry_locked(registry, i);
    return waiter;
  }
  return nullptr;
}

int tavrin_v2_remote_reply_registry_collides(tavrin_v2_remote_reply_registry_t* registry, const char* message_id,
                                             const char* source, const char* reply_to) {
  if (registry == nullptr || message_id == nullptr || message_id[0] == '\0') return 0;
  // Sequentially consistent with the store at registration: an exchange
  // registered after a look that saw none reaches the processor after the
  // request that looked.
  if (registry->held.load() == 0) return 0;
  port::MutexLock lock(&registry->mu);
  for (size_t i = 0; i < registry->count; ++i) {
    const tavrin_v2_remote_reply_entry_t& entry = registry->entries[i];
    // Ids are unique here: register refuses a second one.
    if (strcmp(entry.message_id, message_id) == 0) return shares_an_answer(entry, source, reply_to) ? 1 : 0;
  }
  return 0;
}

int tavrin_v2_remote_reply_registry_take_by_pointer(tavrin_v2_remote_reply_registry_t* registry,
                                                    tavrin_v2_remote_reply_waiter_t* waiter) {
  if (registry == nullptr || waiter == nullptr) return 0;
  {
    port::MutexLock lock(&registry->mu);
    // Only a live entry is found; a waiter that was already expired yields 0.
    size_t i = find_live_locked(registry, waiter);
    if (i == registry->count) return 0;
    remove_entry_locked(registry, i);
  }
  // Released after the registry mutex is dropped, since this may be the last reference.
  tavrin_v2_remote_reply_waiter_release(waiter);
  return 1;
}

int tavrin_v2_remote_reply_registry_expire(tavrin_v2_remote_reply_registry_t* registry,
                                           tavrin_v2_remote_reply_waiter_t* waiter) {
  if (registry == nullptr || waiter == nullptr) return 0;
  {
    port::MutexLock lock(&registry->mu);
    size_t i = find_live_locked(registry, waiter);
    if (i == registry->count) return 0;
    // The entry keeps its id and names so a late response is recognised, but no longer reaches the
    // waiter.
    registry->entries[i].waiter = nullptr;
    registry->entries[i].tombstone = 1;
    // Keeps at most 64 tombstones; the oldest go first, since pruning walks in insertion order.
    tavrin_v2_remote_reply_registry_prune_tombstones_locked(registry, kTavrinV2ReplyTombstonesAfterExpire);
  }
  // The last release may free the waiter; never under the registry mutex.
  tavrin_v2_remote_reply_waiter_release(waiter);
  return 1;
}

void tavrin_v2_remote_reply_registry_abort(tavrin_v2_remote_reply_registry_t* registry, const char* text) {
  if (registry == nullptr) return;
  port::MutexLock lock(&registry->mu);
  // One critical section: a take either got its waiter before the abort or
  // finds nothing after it, never a waiter the abort is completing.
  for (size_t i = 0; i < registry->count; ++i) {
    tavrin_v2_remote_reply_entry_t* entry = &registry->entries[i];
    // Tombstones have no waiter; only their strings are freed.
    if (entry->waiter != nullptr) {
      tavrin_v2_remote_reply_waiter_complete(entry->waiter, kTavrinV2ReplyKindNone, kReasonRuntimeStopped, nullptr,
                                             0, text);
      // Drops the entry's reference while the registry mutex is still held; waiters that other
      // holders keep alive survive this.
      tavrin_v2_remote_reply_waiter_release(entry->waiter);
    }
    // The entry's strings are freed in the same pass, so clearing count below leaks nothing.
    free_entry_text(*entry);
  }
  // The array is kept for reuse; only destroy frees it.
  registry->count = 0;
  publish_count_locked(registry);
}

void tavrin_v2_remote_reply_registry_prune_tombstones_locked(tavrin_v2_remote_reply_registry_t* registry,
                                                             size_t limit) {
  if (registry == nullptr) return;
  size_t tombstones = 0;
  for (size_t i = 0; i < registry->count; ++i) tombstones += registry->entries[i].tombstone ? 1 : 0;
  // Example: 66 tombstones with limit 64 gives drop 2; 64 or fewer leaves the array untouched.
  if (tombstones <= limit) return;
  size_t drop = tombstones - limit;
  size_t kept = 0;
  for (size_t i = 0; i < registry->count; ++i) {
    // Copied by value because the slot may be overwritten by the compaction below.
    tavrin_v2_remote_reply_entry_t entry = registry->entries[i];
    if (entry.tombstone && drop > 0) {
      free_entry_text(entry);
      --drop;
      continue;
    }
    // Compacts in place, keeping every live entry and the newer tombstones in insertion order.
    registry->entries[kept++] = entry;
  }
  registry->count = kept;
  publish_count_locked(registry);
}

}  // extern "C"
