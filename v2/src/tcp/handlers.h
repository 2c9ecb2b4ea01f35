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

// Called on the engine's poller thread for a failed inbound security
// handshake (never in plaintext).
typedef void (*tavrin_v2_transport_failure_callback_t)(void* user, const tavrin_v2_transport_failure_t* failure);

// Size of the detail buffer the engine gives the request handler.
inline constexpr size_t kTavrinV2HandlerDetailCapacity = 160;

#endif
