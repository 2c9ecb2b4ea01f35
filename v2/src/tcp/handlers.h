// The two callbacks through which the TCP transport hands inbound work to
// the runtime.
#ifndef TAVRIN_V2_SRC_TRANSPORT_HANDLERS_H
#define TAVRIN_V2_SRC_TRANSPORT_HANDLERS_H

#include <stddef.h>
#include <stdint.h>

#include "tavrin_runtime_v2.h"
#include "v2/src/wire/deadletter.h"

// Called once per inbound request on an engine thread with the serialized
// request Envelope (valid during the call) and at least 1 ms left. Fills the
// reply kind (0 none, 1 response Envelope, 2 Deadletter), for kinds 1 and 2 a
// reply from tavrin_v2_alloc that the engine frees, its length, the
// DeadletterReason and a terminated detail text.
typedef tavrin_v2_status_t (*tavrin_v2_transport_request_handler_t)(
    void* context, const uint8_t* envelope, size_t envelope_length, uint32_t milliseconds_left,
    uint32_t* reply_kind, uint8_t** reply, size_t* reply_length, uint32_t* deadletter_reason, char* detail,
    size_t detail_capacity);

// Frees reply bytes the engine was handed.
typedef void (*tavrin_v2_transport_reply_release_t)(void* reply);

// Takes an exchange's reply, on whichever thread completed it, with the
// same kinds, reason and detail as the request handler's outputs. 1 when the
// reply was taken: the engine then owns the reply bytes and frees them with
// `release` once they are written or given up, so a reply goes out from the
// bytes the runtime already holds. 0 when the engine had already given the
// exchange up (deadline or stop) or the deadline has passed: the bytes stay
// the caller's, and the engine ends the exchange with `end`.
typedef int (*tavrin_v2_transport_reply_sink_t)(void* user, int reply_kind, int reason, void* reply,
                                                uint64_t reply_length, tavrin_v2_transport_reply_release_t release,
                                                const char* detail);

// The request handler split in two, so no engine thread waits for a reply.
// `begin` runs where `handler` would, with the sink and its user. When the
// request is answered at once it fills the outputs as `handler` does and
// leaves *exchange null. Otherwise it sets *exchange, before the reply can
// arrive, and the reply reaches the sink exactly once, unless the engine
// claims the exchange first and calls `end` (expired 1 at its deadline, 0
// at stop), after which the sink is never called.
struct tavrin_v2_transport_exchange_ops_t {
  tavrin_v2_status_t (*begin)(void* context, const uint8_t* envelope, size_t envelope_length,
                              uint32_t milliseconds_left, tavrin_v2_transport_reply_sink_t sink, void* sink_user,
                              void** exchange, uint32_t* reply_kind, uint8_t** reply, size_t* reply_length,
                              uint32_t* deadletter_reason, char* detail, size_t detail_capacity);
  void (*end)(void* context, void* exchange, int expired);
  // A reply (a response or a deadletter) the engine took and did not get
  // to the peer whole: the write failed, the peer stopped taking it, or
  // stop came first. Called once for each, on an engine thread or the one
  // that completed the exchange, with the failure as the engine saw it; the
  // peer sees its connection end. May be null.
  void (*reply_unsent)(void* context, const tavrin_v2_transport_failure_t* failure);
};

// Called on the engine's poller thread for a failed inbound security
// handshake (never in plaintext).
typedef void (*tavrin_v2_transport_failure_callback_t)(void* user, const tavrin_v2_transport_failure_t* failure);

// Size of the detail buffer the engine gives the request handler.
inline constexpr size_t kTavrinV2HandlerDetailCapacity = 160;

#endif
