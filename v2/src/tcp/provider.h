// The runtime's single entry into the TCP transport: a plain C facade over
// one provider that owns the frame budget, the security manager, the
// connection settings, the connection pool (client) and the session engine
// (server).
#ifndef TAVRIN_V2_SRC_TRANSPORT_PROVIDER_H
#define TAVRIN_V2_SRC_TRANSPORT_PROVIDER_H

#include <stddef.h>
#include <stdint.h>

#include "tavrin_runtime_v2.h"
#include "v2/src/wire/deadletter.h"
#include "v2/src/tcp/security.h"
#include "v2/src/tcp/handlers.h"

struct tavrin_v2_transport_provider_t;
struct tavrin_v2_remote_exchange_t;

struct tavrin_v2_transport_provider_stats_t {
  uint64_t submissions;
  uint64_t connections_opened;
  uint64_t connect_failures;
  uint64_t sent_by_router;  // submissions whose request went out before the remote worker ran
};

extern "C" {

tavrin_v2_transport_provider_t* tavrin_v2_transport_provider_create(void);
tavrin_v2_status_t tavrin_v2_transport_provider_configure_tcp_connection(
    tavrin_v2_transport_provider_t* provider, const tavrin_v2_tcp_connection_config_t* config);
tavrin_v2_status_t tavrin_v2_transport_provider_configure_tcp_security(
    tavrin_v2_transport_provider_t* provider, const tavrin_v2_tcp_security_options_t* options,
    tavrin::v2::internal::PublicTcpSecurityMetadata* metadata);
tavrin_v2_status_t tavrin_v2_transport_provider_start(tavrin_v2_transport_provider_t* provider,
                                                      const char* listen_host, uint16_t port, int fallback_to_any,
                                                      tavrin_v2_transport_request_handler_t handler,
                                                      void* handler_context,
                                                      tavrin_v2_transport_failure_callback_t callback,
                                                      void* callback_user);
// Lets later starts serve plaintext requests through `ops` (with the start's
// handler context) instead of a thread waiting in the handler; the handler
// still serves secure connections. Null turns it off.
void tavrin_v2_transport_provider_set_exchange_ops(tavrin_v2_transport_provider_t* provider,
                                                   const tavrin_v2_transport_exchange_ops_t* ops);
// Carries one serialized request Envelope to host:port and brings back the
// terminal reply (a response Envelope or a peer's Deadletter), or a
// classified failure. Blocks until the reply, a failure or the deadline.
tavrin_v2_status_t tavrin_v2_transport_provider_submit_remote(
    tavrin_v2_transport_provider_t* provider, const uint8_t* envelope, size_t envelope_length, const char* host,
    uint16_t port, uint32_t timeout_ms, uint32_t* reply_kind, uint8_t** reply, size_t* reply_length,
    uint32_t* deadletter_reason, tavrin_v2_transport_failure_t* failure, char* detail, size_t detail_capacity);
// A submission split between two threads, for a request the routing thread
// can send without waiting: plaintext, and either pooled mode with an idle
// connection to host:port that already carried an exchange (no connect, no
// hello) or one connection per request to an address literal (no name to
// resolve; the connect is begun here and, if not up at once, seen through
// by finish_remote). Null when any of that is missing: nothing was written
// or counted, and the remote worker makes the whole submission. Otherwise
// the submission is counted, the socket is watched for stop and the request
// is written as far as the socket takes it without waiting; the rest, like
// any failure, is left to finish_remote.
tavrin_v2_remote_exchange_t* tavrin_v2_transport_provider_send_remote_now(
    tavrin_v2_transport_provider_t* provider, const uint8_t* envelope, size_t envelope_length, const char* host,
    uint16_t port, uint32_t timeout_ms);
// Ends such a submission on the remote worker: the rest of the connect and
// of the request, then the reply, with the outputs and failure rows of
// submit_remote. The exchange stays the caller's: discard it once the reply
// is passed on.
tavrin_v2_status_t tavrin_v2_transport_provider_finish_remote(
    tavrin_v2_transport_provider_t* provider, tavrin_v2_remote_exchange_t* exchange, uint32_t* reply_kind,
    uint8_t** reply, size_t* reply_length, uint32_t* deadletter_reason, tavrin_v2_transport_failure_t* failure,
    char* detail, size_t detail_capacity);
// Frees an exchange, finished or not (a connection not given back to the
// pool is closed).
void tavrin_v2_transport_remote_exchange_discard(tavrin_v2_remote_exchange_t* exchange);
// Frees an exchange but hands back its plaintext connection of its own, if
// one is still open, for the caller to close when that holds nothing up;
// -1 when there is none.
int tavrin_v2_transport_remote_exchange_discard_keeping_socket(tavrin_v2_remote_exchange_t* exchange);
// Ends every submission in flight at once (its sockets are shut down) and
// refuses new ones until the next start. Safe from any thread.
void tavrin_v2_transport_provider_abort_submissions(tavrin_v2_transport_provider_t* provider);
void tavrin_v2_transport_provider_stop(tavrin_v2_transport_provider_t* provider);
void tavrin_v2_transport_provider_destroy(tavrin_v2_transport_provider_t* provider);
void tavrin_v2_transport_provider_get_stats(const tavrin_v2_transport_provider_t* provider,
                                            tavrin_v2_transport_provider_stats_t* stats);
bool tavrin_v2_transport_provider_is_probe_only(const tavrin_v2_transport_provider_t* provider);
// The port the session engine listens on, 0 when there is no listener.
uint16_t tavrin_v2_transport_provider_listener_port(const tavrin_v2_transport_provider_t* provider);
// Bytes the provider's frames hold right now (0 when idle; tests use it to
// see that every path gives its reservation back).
uint64_t tavrin_v2_transport_provider_frame_bytes_reserved(const tavrin_v2_transport_provider_t* provider);

}  // extern "C"

#endif
