// The runtime's side of the TCP transport: the handler of requests that
// arrive from peer runtimes and the inbound transport-failure callback. Start
// installs both with the runtime as their context.
#ifndef TAVRIN_V2_SRC_RUNTIME_INBOUND_H
#define TAVRIN_V2_SRC_RUNTIME_INBOUND_H

#include <stddef.h>
#include <stdint.h>

#include "tavrin_runtime_v2.h"
#include "v2/src/tcp/handlers.h"
#include "v2/src/wire/deadletter.h"

extern "C" {

// Queues a peer's request for the processor and blocks until its reply
// (a response or a deadletter), the deadline, or stop. Malformed, non-request
// and id-less envelopes, and envelopes the ingress ring refuses, are answered
// at once with a deadletter (status 0, kind 2). -5 on a timed-out wait (no
// reply; the id stays remembered), -3 when the exchange ended without a reply,
// -3 for a duplicate pending id, -2 without memory, -1 for bad arguments.
// Never takes the runtime lock: stop holds it while it joins this handler.
tavrin_v2_status_t tavrin_v2_runtime_handle_remote_request(void* context, const uint8_t* request,
                                                           size_t request_length, uint32_t milliseconds_left,
                                                           uint32_t* reply_kind, uint8_t** reply,
                                                           size_t* reply_length, uint32_t* deadletter_reason,
                                                           char* detail, size_t detail_size);

// The same request in two halves (tavrin_v2_transport_exchange_ops_t):
// begin answers at once what handle_remote_request answers at once and
// otherwise queues the request with the sink attached to its waiter; end
// gives an exchange up, as a timed-out wait (expired 1) or at stop (0). An
// expired exchange is counted as a reply timeout, and a response the sink
// refused before it ended as a late reply.
tavrin_v2_status_t tavrin_v2_runtime_begin_remote_request(void* context, const uint8_t* request,
                                                          size_t request_length, uint32_t milliseconds_left,
                                                          tavrin_v2_transport_reply_sink_t sink, void* sink_user,
                                                          void** exchange, uint32_t* reply_kind, uint8_t** reply,
                                                          size_t* reply_length, uint32_t* deadletter_reason,
                                                          char* detail, size_t detail_size);
void tavrin_v2_runtime_end_remote_request(void* context, void* exchange, int expired);

// A reply to a peer that the transport took and could not write whole:
// counted in remote_replies_unsent and recorded as an inbound
// remote_transport_failed event with the failure.
void tavrin_v2_runtime_note_remote_reply_unsent(void* context, const tavrin_v2_transport_failure_t* failure);

// Records a failed inbound handshake as a remote_transport_failed event.
void tavrin_v2_runtime_handle_inbound_transport_failure(void* context, const tavrin_v2_transport_failure_t* failure);

}  // extern "C"

#endif
