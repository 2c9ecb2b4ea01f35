// Requests of this host that the runtime delivered back to this host and
// that wait for the host's answer. The host answers them through the same
// request pipe that carries its answers to peers' requests, so a response
// can only be told apart by its correlation id and target: a peer's request
// that one such response could answer must not be pending at the same time
// (the processor refuses whichever comes second). This record is the host's
// side of that test; the reply registry is the peers'.
//
// Requests are kept per message id and name set ({source, reply_to}, empty
// names left out); requests with the same id and names share one entry,
// counted, with the latest deadline. An entry ends when an answer addressed
// to it passes to the host, when its deadline passes, or when the record is
// cleared. Only the holder of the processor's token uses a record.
#ifndef TAVRIN_V2_SRC_RUNTIME_LOCAL_REQUESTS_H
#define TAVRIN_V2_SRC_RUNTIME_LOCAL_REQUESTS_H

#include <stddef.h>
#include <stdint.h>

#include "tavrin_runtime_v2.h"

struct tavrin_v2_local_requests_t;

// The monotonic clock a record reads: 0 with *now_ns, non-zero on failure.
typedef int (*tavrin_v2_local_requests_clock_t)(uint64_t* now_ns);

extern "C" {

// An empty record on `clock` (null: the monotonic clock), or null without
// memory.
tavrin_v2_local_requests_t* tavrin_v2_local_requests_create(tavrin_v2_local_requests_clock_t clock);
// Null is ignored.
void tavrin_v2_local_requests_destroy(tavrin_v2_local_requests_t* record);

// Remembers a request with message id `id` (not empty) and names `source`
// and `reply_to` (null or empty: none) until `timeout_ms` from now. Entries
// whose deadline passed are let go on the way, a few at a time. 0; -2
// without memory, -5 when the clock fails; the record is unchanged then.
tavrin_v2_status_t tavrin_v2_local_requests_record(tavrin_v2_local_requests_t* record, const char* id,
                                                   const char* source, const char* reply_to, uint32_t timeout_ms);
// Takes back one request that record just remembered and that was not
// delivered after all.
void tavrin_v2_local_requests_withdraw(tavrin_v2_local_requests_t* record, const char* id, const char* source,
                                       const char* reply_to);
// A response with `correlation_id` and `target` on its way to the host: 1
// when it answers a pending request, which then ends; 0 otherwise.
int tavrin_v2_local_requests_take_answer(tavrin_v2_local_requests_t* record, const char* correlation_id,
                                         const char* target);
// 1 when a pending request with message id `id` could take the answer of
// a request named `source` and `reply_to`: their name sets share a name,
// or either is empty.
int tavrin_v2_local_requests_collides(tavrin_v2_local_requests_t* record, const char* id, const char* source,
                                      const char* reply_to);
// Entries held (pending name sets, expired ones not yet let go included).
size_t tavrin_v2_local_requests_entries(const tavrin_v2_local_requests_t* record);

}  // extern "C"

#endif
