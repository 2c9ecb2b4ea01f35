// Remote submission: one request envelope to another runtime and its
// terminal reply back, every failure classified for the remote worker's
// failover and deadletter decisions.
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "v2/src/host/alloc.h"
#include "v2/src/wire/deadletter.h"
#include "v2/src/port/socket.h"
#include "v2/src/tcp/provider.h"
#include "v2/src/tcp/provider_internal.h"

namespace tavrin::v2::internal {

namespace {

constexpr uint32_t kDefaultTimeoutMs = 1000;
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kChannelShutdownNs = 100 * kNsPerMs;
// The persistence hello, written and answered, from the connection on.
constexpr int64_t kHelloBoundNs = 1000 * kNsPerMs;
constexpr size_t kConnectTextCapacity = 160;

// DeadletterReason values the transport assigns itself.
constexpr uint32_t kReasonDeliveryFailed = 6;
constexpr uint32_t kReasonRemoteTransportFailed = 7;
constexpr uint32_t kReasonRuntimeStopped = 8;
constexpr uint32_t kReasonRemoteReplyTimeout = 11;
constexpr uint32_t kReasonRemoteSecurityFailed = 15;

enum class PersistenceNegotiation : uint32_t {
  accepted = 0,
  unsupported = 1,
  budget_exhausted = 2,
  allocation_failed = 3,
  failed = 4,
};

constexpr tavrin_v2_transport_failure_t failure_record(uint32_t domain, uint32_t phase, uint32_t code,
                                                       uint32_t certainty, uint32_t scope) {
  return tavrin_v2_transport_failure_t{domain, phase, code, certainty, scope};
}

// Sends the hello on a new pooled connection and reads the peer's answer.
// A server without persistence answers with its decode-failed error reply,
// which is how unsupported is told apart from a broken peer. The whole
// exchange gets one second from the connection (less when the job has less
// left): a peer that stays silent, or spaces its bytes so that no single
// wait runs out, fails once it is up, so the job can still fail over.
PersistenceNegotiation negotiate_tcp_persistence(int fd, PublicTcpSecureChannel* channel, SteadyNs job_deadline,
                                                 PublicTcpFrameBudget* budget, PublicTcpInflight* inflight) {
  const SteadyNs deadline = std::min(job_deadline, steady_now_ns() + kHelloBoundNs);
  {
    PublicTcpBudgetedFrame hello;
    bool exhausted = false;
    const tavrin_v2_status_t rc = public_tcp_encode_hello(budget, &hello, &exhausted);
    if (rc != TAVRIN_V2_STATUS_OK) {
      return exhausted ? PersistenceNegotiation::budget_exhausted : PersistenceNegotiation::allocation_failed;
    }
    if (public_tcp_write_frame(fd, channel, hello.bytes(), deadline) != TAVRIN_V2_STATUS_OK) {
      return PersistenceNegotiation::failed;
    }
  }
  PublicTcpBudgetedFrame answer;
  bool exhausted = false;
  const tavrin_v2_status_t rc =
      public_tcp_read_frame(fd, channel, budget, &answer, deadline, &exhausted, inflight, PublicTcpReadWait::one_stall);
  if (rc != TAVRIN_V2_STATUS_OK) {
    if (exhausted) return PersistenceNegotiation::budget_exhausted;
    if (rc == TAVRIN_V2_STATUS_NOMEM) return PersistenceNegotiation::allocation_failed;
    return PersistenceNegotiation::failed;
  }
  if (public_tcp_is_hello_ack(answer.bytes())) return PersistenceNegotiation::accepted;
  uint32_t kind = 0;
  uint32_t reason = 0;
  std::string detail;
  const uint8_t* payload = nullptr;
  size_t n = 0;
  const tavrin_v2_status_t decoded = public_tcp_decode_response(answer.bytes(), &kind, &reason, &detail, &payload, &n);
  if (decoded == TAVRIN_V2_STATUS_NOMEM) return PersistenceNegotiation::allocation_failed;
  if (decoded == TAVRIN_V2_STATUS_OK && kind == kReplyKindNone) return PersistenceNegotiation::unsupported;
  return PersistenceNegotiation::failed;
}

// The caller's output slots; every failure row goes through fail().
struct Outputs {
  uint32_t* reply_kind;
  uint8_t** reply;
  size_t* reply_length;
  uint32_t* reason;
  tavrin_v2_transport_failure_t* failure;
  char* detail;
  size_t detail_capacity;

  tavrin_v2_status_t fail(tavrin_v2_status_t status, uint32_t reason_value, tavrin_v2_transport_failure_t record,
                          const char* text) const {
    if (reason != nullptr) *reason = reason_value;
    if (failure != nullptr) *failure = record;
    write_detail(detail, detail_capacity, text);
    return status;
  }

  // A connect (or the pool's acquire) failed: a security handshake that
  // named its failure is a security row, anything else a connect row.
  tavrin_v2_status_t fail_connect(tavrin_v2_status_t status, uint32_t security_code, const char* text) const {
    if (security_code != 0) {
      const uint32_t scope = security_code == TAVRIN_V2_FAILURE_CODE_TLS_CONFIG_INVALID
                                 ? TAVRIN_V2_FAILURE_SCOPE_LOCAL_PROFILE
                                 : TAVRIN_V2_FAILURE_SCOPE_ENDPOINT;
      return fail(status, kReasonRemoteSecurityFailed,
                  failure_record(TAVRIN_V2_FAILURE_DOMAIN_SECURITY, TAVRIN_V2_FAILURE_PHASE_HANDSHAKE, security_code,
                                 TAVRIN_V2_FAILURE_CERTAINTY_NOT_DELIVERED, scope),
                  text);
    }
    return fail(status, kReasonRemoteTransportFailed,
                failure_record(TAVRIN_V2_FAILURE_DOMAIN_CONNECTIVITY, TAVRIN_V2_FAILURE_PHASE_CONNECT,
                               TAVRIN_V2_FAILURE_CODE_CONNECT_FAILED, TAVRIN_V2_FAILURE_CERTAINTY_NOT_DELIVERED,
                               TAVRIN_V2_FAILURE_SCOPE_ENDPOINT),
                text);
  }
};

using port::OwnedSocket;

// One exchange from its request frame to its reply. The send half fills it
// and may write some or all of the request; the receive half ends the write
// and reads the reply. Members go in reverse order: the watch lets go of the
// socket first, the channel goes before its socket.
struct Exchange {
  explicit Exchange(PublicTcpInflight* inflight) : watch(inflight) {}

  SteadyNs deadline = 0;
  PublicTcpBudgetedFrame request;
  bool pooled = false;
  PublicTcpConnectionPool* pool = nullptr;
  PublicTcpConnectionLease lease;  // destruction releases it as not reusable
  OwnedSocket own_socket;
  std::unique_ptr<PublicTcpSecureChannel> own_channel;
  // A connection of its own that the routing thread began and the receive
  // half has to see through before it writes.
  bool connect_pending = false;
  PublicTcpPendingConnect pending_connect;
  // A connection of its own is closed when the exchange is destroyed rather
  // than once the reply is in: the close then stays off the reply's way.
  bool close_at_end = false;
  int fd = -1;
  PublicTcpSecureChannel* channel = nullptr;
  size_t sent = 0;           // request bytes out so far, header included
  bool write_ended = false;  // then write_rc holds how it ended
  tavrin_v2_status_t write_rc = TAVRIN_V2_STATUS_OK;
  PublicTcpInflightWatch watch;
};

// The send half up to the write: encodes the request and gets a connection,
// watched for stop. 0, or the failure row.
tavrin_v2_status_t open_exchange(tavrin_v2_transport_provider_t* provider, const uint8_t* envelope,
                                 size_t envelope_length, const char* host, uint16_t port, uint32_t timeout_ms,
                                 const Outputs& out, Exchange* ex) {
  const SteadyNs start = steady_now_ns();
  const uint32_t effective_ms = timeout_ms != 0 ? timeout_ms : kDefaultTimeoutMs;
  ex->deadline = start + static_cast<int64_t>(effective_ms) * kNsPerMs;
  const SteadyNs deadline = ex->deadline;

  // The peer applies its own default to 0, so the value travels as given.
  bool exhausted = false;
  tavrin_v2_status_t rc =
      public_tcp_encode_request(timeout_ms, envelope, envelope_length, &provider->budget, &ex->request, &exhausted);
  if (rc != TAVRIN_V2_STATUS_OK) {
    if (exhausted) {
      return out.fail(TAVRIN_V2_STATUS_WOULD_BLOCK, kReasonDeliveryFailed,
                      failure_record(TAVRIN_V2_FAILURE_DOMAIN_PRESSURE, TAVRIN_V2_FAILURE_PHASE_WRITE,
                                     TAVRIN_V2_FAILURE_CODE_FRAME_BUDGET_EXHAUSTED,
                                     TAVRIN_V2_FAILURE_CERTAINTY_NOT_DELIVERED, TAVRIN_V2_FAILURE_SCOPE_LOCAL_PROFILE),
                      "tcp frame budget exhausted before request write");
    }
    return out.fail(TAVRIN_V2_STATUS_NOMEM, kReasonDeliveryFailed,
                    failure_record(TAVRIN_V2_FAILURE_DOMAIN_RESOURCE, TAVRIN_V2_FAILURE_PHASE_WRITE,
                                   TAVRIN_V2_FAILURE_CODE_ALLOCATION_FAILED, TAVRIN_V2_FAILURE_CERTAINTY_NOT_DELIVERED,
                                   TAVRIN_V2_FAILURE_SCOPE_LOCAL_PROFILE),
                    "tcp request frame allocation failed");
  }

  ex->pooled = provider->connection.mode == kConnectionModePooled;
  ex->pool = provider->pool.get();
  const bool pooled = ex->pooled;
  PublicTcpConnectionPool* pool = ex->pool;
  PublicTcpConnectionLease& lease = ex->lease;
  OwnedSocket& own_socket = ex->own_socket;
  std::unique_ptr<PublicTcpSecureChannel>& own_channel = ex->own_channel;
  int& fd = ex->fd;
  PublicTcpSecureChannel*& channel = ex->channel;
  PublicTcpInflightWatch& watch = ex->watch;
  char text[kConnectTextCapacity] = {};
  uint32_t security_code = 0;
  const auto aborted = [&] {
    return out.fail(TAVRIN_V2_STATUS_CLOSED, kReasonRuntimeStopped,
                    failure_record(TAVRIN_V2_FAILURE_DOMAIN_LIFECYCLE, TAVRIN_V2_FAILURE_PHASE_CONFIG,
                                   TAVRIN_V2_FAILURE_CODE_ADAPTER_UNAVAILABLE, TAVRIN_V2_FAILURE_CERTAINTY_AMBIGUOUS,
                                   TAVRIN_V2_FAILURE_SCOPE_LOCAL_PROFILE),
                    "tcp exchange aborted by stop");
  };

  if (pooled) {
    if (pool == nullptr) {
      return out.fail(TAVRIN_V2_STATUS_BAD_STATE, kReasonRemoteTransportFailed,
                      failure_record(TAVRIN_V2_FAILURE_DOMAIN_LIFECYCLE, TAVRIN_V2_FAILURE_PHASE_CONFIG,
                                     TAVRIN_V2_FAILURE_CODE_ADAPTER_UNAVAILABLE,
                                     TAVRIN_V2_FAILURE_CERTAINTY_NOT_DELIVERED, TAVRIN_V2_FAILURE_SCOPE_LOCAL_PROFILE),
                      "tcp connection pool is not started");
    }
    rc = pool->acquire(host, port, deadline, &lease, text, sizeof(text), &security_code);
    if (rc != TAVRIN_V2_STATUS_OK) {
      provider->connect_failures.fetch_add(1);
      if (rc == TAVRIN_V2_STATUS_WOULD_BLOCK) {
        return out.fail(rc, kReasonRemoteTransportFailed,
                        failure_record(TAVRIN_V2_FAILURE_DOMAIN_PRESSURE, TAVRIN_V2_FAILURE_PHASE_ACQUIRE,
                                       TAVRIN_V2_FAILURE_CODE_POOL_BUSY, TAVRIN_V2_FAILURE_CERTAINTY_NOT_DELIVERED,
                                       TAVRIN_V2_FAILURE_SCOPE_LOCAL_PROFILE),
                        "tcp connection pool is busy");
      }
      return out.fail_connect(rc, security_code, text);
    }
    fd = lease.socket();
    channel = lease.secure_channel();
    if (!watch.watch(fd)) return aborted();
    if (lease.opened_new_connection()) {
      provider->connections_opened.fetch_add(1);
      const PersistenceNegotiation negotiated =
          negotiate_tcp_persistence(fd, channel, deadline, &provider->budget, &provider->inflight);
      watch.clear();
      switch (negotiated) {
        case PersistenceNegotiation::accepted:
          pool->mark_persistence_negotiated(&lease);
          break;
        case PersistenceNegotiation::unsupported:
          // The peer serves one request per connection: this one was used
          // up by the hello, so the request goes on a fresh connection.
          pool->release(&lease, false);
          security_code = 0;
          rc = pool->acquire_fresh_one_exchange(host, port, deadline, &lease, text, sizeof(text), &security_code);
          if (rc != TAVRIN_V2_STATUS_OK) {
            provider->connect_failures.fetch_add(1);
            return out.fail_connect(rc, security_code, text);
          }
          fd = lease.socket();
          channel = lease.secure_channel();
          provider->connections_opened.fetch_add(1);
          break;
        case PersistenceNegotiation::budget_exhausted:
          pool->release(&lease, false);
          return out.fail(TAVRIN_V2_STATUS_WOULD_BLOCK, kReasonRemoteTransportFailed,
                          failure_record(TAVRIN_V2_FAILURE_DOMAIN_PRESSURE, TAVRIN_V2_FAILURE_PHASE_HANDSHAKE,
                                         TAVRIN_V2_FAILURE_CODE_FRAME_BUDGET_EXHAUSTED,
                                         TAVRIN_V2_FAILURE_CERTAINTY_NOT_DELIVERED,
                                         TAVRIN_V2_FAILURE_SCOPE_LOCAL_PROFILE),
                          "tcp frame budget exhausted during persistence negotiation");
        case PersistenceNegotiation::allocation_failed:
          pool->release(&lease, false);
          return out.fail(TAVRIN_V2_STATUS_NOMEM, kReasonRemoteTransportFailed,
                          failure_record(TAVRIN_V2_FAILURE_DOMAIN_RESOURCE, TAVRIN_V2_FAILURE_PHASE_HANDSHAKE,
                                         TAVRIN_V2_FAILURE_CODE_ALLOCATION_FAILED,
                                         TAVRIN_V2_FAILURE_CERTAINTY_NOT_DELIVERED,
                                         TAVRIN_V2_FAILURE_SCOPE_LOCAL_PROFILE),
                          "tcp persistence negotiation allocation failed");
        case PersistenceNegotiation::failed:
          pool->release(&lease, false);
          return out.fail(TAVRIN_V2_STATUS_IO, kReasonRemoteTransportFailed,
                          failure_record(TAVRIN_V2_FAILURE_DOMAIN_PROTOCOL, TAVRIN_V2_FAILURE_PHASE_HANDSHAKE,
                                         TAVRIN_V2_FAILURE_CODE_CAPABILITY_NEGOTIATION_FAILED,
                                         TAVRIN_V2_FAILURE_CERTAINTY_NOT_DELIVERED, TAVRIN_V2_FAILURE_SCOPE_ENDPOINT),
                          "tcp persistence negotiation failed");
      }
    }
  } else {
    int opened = -1;
    rc = open_public_tcp_connected_socket(host, port, deadline, false, &opened, text, sizeof(text),
                                          &provider->inflight);
    own_socket.reset(opened);
    if (rc == TAVRIN_V2_STATUS_OK && provider->security.mode() != 0) {
      rc = provider->security.connect(own_socket.get(), host, deadline, &own_channel, &security_code, text,
                                      sizeof(text));
      if (rc != TAVRIN_V2_STATUS_OK) own_socket.reset();
    }
    if (rc != TAVRIN_V2_STATUS_OK) {
      provider->connect_failures.fetch_add(1);
      return out.fail_connect(rc, security_code, text);
    }
    provider->connections_opened.fetch_add(1);
    fd = own_socket.get();
    channel = own_channel.get();
  }

  if (!watch.watch(fd)) {
    if (pooled) pool->release(&lease, false);
    return aborted();
  }
  return TAVRIN_V2_STATUS_OK;
}

// The receive half: ends the request write where the send half left it,
// reads the reply, gives the connection back and classifies the outcome.
tavrin_v2_status_t finish_exchange(tavrin_v2_transport_provider_t* provider, Exchange* ex, const Outputs& out) {
  const bool pooled = ex->pooled;
  PublicTcpConnectionPool* pool = ex->pool;
  PublicTcpConnectionLease& lease = ex->lease;
  const int fd = ex->fd;
  PublicTcpSecureChannel* channel = ex->channel;
  const SteadyNs deadline = ex->deadline;
  PublicTcpBudgetedFrame& request = ex->request;
  // A connection of its own that failed before the request's first byte:
  // closed, counted and not delivered, as a failed connect.
  const auto connect_failed = [&](tavrin_v2_status_t rc, const char* text) {
    provider->connect_failures.fetch_add(1);
    ex->watch.clear();
    ex->own_socket.reset();
    return out.fail_connect(rc, 0, text);
  };
  if (ex->connect_pending) {
    ex->connect_pending = false;
    char text[kConnectTextCapacity] = {};
    const tavrin_v2_status_t rc = finish_public_tcp_connect(ex->pending_connect, &provider->inflight, text, sizeof(text));
    if (rc != TAVRIN_V2_STATUS_OK) return connect_failed(rc, text);
    provider->connections_opened.fetch_add(1);
  }
  if (!ex->write_ended) {
    ex->write_rc = public_tcp_write_frame_rest(fd, channel, request.bytes(), ex->sent, deadline);
    ex->write_ended = true;
  }
  const tavrin_v2_status_t write_rc = ex->write_rc;
  PublicTcpBudgetedFrame response;
  tavrin_v2_status_t read_rc = TAVRIN_V2_STATUS_OK;
  bool read_exhausted = false;
  if (write_rc == TAVRIN_V2_STATUS_OK) {
    request.reset();
    read_rc = public_tcp_read_frame(fd, channel, &provider->budget, &response, deadline, &read_exhausted,
                                    &provider->inflight);
  }
  ex->watch.clear();
  const bool exchanged = write_rc == TAVRIN_V2_STATUS_OK && read_rc == TAVRIN_V2_STATUS_OK;
  if (!pooled) {
    if (exchanged && channel != nullptr) (void)channel->shutdown(steady_now_ns() + kChannelShutdownNs);
    ex->own_channel.reset();
    if (!ex->close_at_end) ex->own_socket.reset();
  } else if (!exchanged) {
    pool->release(&lease, false);
  }

  if (write_rc != TAVRIN_V2_STATUS_OK) {
    return out.fail(write_rc, kReasonRemoteTransportFailed,
                    failure_record(TAVRIN_V2_FAILURE_DOMAIN_CONNECTIVITY, TAVRIN_V2_FAILURE_PHASE_WRITE,
                                   TAVRIN_V2_FAILURE_CODE_EXCHANGE_FAILED, TAVRIN_V2_FAILURE_CERTAINTY_AMBIGUOUS,
                                   TAVRIN_V2_FAILURE_SCOPE_CONNECTION),
                    "tcp request write failed");
  }
  if (read_rc != TAVRIN_V2_STATUS_OK) {
    if (read_exhausted) {
      return out.fail(TAVRIN_V2_STATUS_WOULD_BLOCK, kReasonRemoteTransportFailed,
                      failure_record(TAVRIN_V2_FAILURE_DOMAIN_PRESSURE, TAVRIN_V2_FAILURE_PHASE_READ,
                                     TAVRIN_V2_FAILURE_CODE_FRAME_BUDGET_EXHAUSTED,
                                     TAVRIN_V2_FAILURE_CERTAINTY_AMBIGUOUS, TAVRIN_V2_FAILURE_SCOPE_LOCAL_PROFILE),
                      "tcp frame budget exhausted while reading response");
    }
    if (read_rc == TAVRIN_V2_STATUS_NOMEM) {
      return out.fail(read_rc, kReasonRemoteTransportFailed,
                      failure_record(TAVRIN_V2_FAILURE_DOMAIN_RESOURCE, TAVRIN_V2_FAILURE_PHASE_READ,
                                     TAVRIN_V2_FAILURE_CODE_ALLOCATION_FAILED, TAVRIN_V2_FAILURE_CERTAINTY_AMBIGUOUS,
                                     TAVRIN_V2_FAILURE_SCOPE_LOCAL_PROFILE),
                      "tcp response frame allocation failed");
    }
    // A close or error that comes only once the deadline has passed is the
    // peer giving up on the same timeout, not a broken connection.
    const bool timed_out =
        read_rc == TAVRIN_V2_STATUS_WOULD_BLOCK ||
        ((read_rc == TAVRIN_V2_STATUS_CLOSED || read_rc == TAVRIN_V2_STATUS_IO) && steady_now_ns() >= deadline);
    if (timed_out) {
      return out.fail(read_rc, kReasonRemoteReplyTimeout,
                      failure_record(TAVRIN_V2_FAILURE_DOMAIN_CONNECTIVITY, TAVRIN_V2_FAILURE_PHASE_READ,
                                     TAVRIN_V2_FAILURE_CODE_RESPONSE_TIMEOUT, TAVRIN_V2_FAILURE_CERTAINTY_AMBIGUOUS,
                                     TAVRIN_V2_FAILURE_SCOPE_CONNECTION),
                      "tcp reply timed out");
    }
    return out.fail(read_rc, kReasonRemoteTransportFailed,
                    failure_record(TAVRIN_V2_FAILURE_DOMAIN_CONNECTIVITY, TAVRIN_V2_FAILURE_PHASE_READ,
                                   TAVRIN_V2_FAILURE_CODE_EXCHANGE_FAILED, TAVRIN_V2_FAILURE_CERTAINTY_AMBIGUOUS,
                                   TAVRIN_V2_FAILURE_SCOPE_CONNECTION),
                    "tcp response read failed");
  }

  uint32_t kind = 0;
  uint32_t peer_reason = 0;
  std::string peer_detail;
  const uint8_t* payload = nullptr;
  size_t payload_length = 0;
  const tavrin_v2_status_t rc =
      public_tcp_decode_response(response.bytes(), &kind, &peer_reason, &peer_detail, &payload, &payload_length);
  utf8_repair(&peer_detail);
  // A reply kind this side does not know is as unusable as a broken body.
  const bool malformed = rc != TAVRIN_V2_STATUS_OK || kind > kReplyKindDeadletter;
  if (malformed && pooled) pool->release(&lease, false);
  if (rc == TAVRIN_V2_STATUS_NOMEM) {
    return out.fail(rc, kReasonRemoteTransportFailed,
                    failure_record(TAVRIN_V2_FAILURE_DOMAIN_RESOURCE, TAVRIN_V2_FAILURE_PHASE_READ,
                                   TAVRIN_V2_FAILURE_CODE_ALLOCATION_FAILED, TAVRIN_V2_FAILURE_CERTAINTY_AMBIGUOUS,
                                   TAVRIN_V2_FAILURE_SCOPE_LOCAL_PROFILE),
                    "tcp response metadata allocation failed");
  }
  if (malformed) {
    return out.fail(TAVRIN_V2_STATUS_IO, kReasonRemoteTransportFailed,
                    failure_record(TAVRIN_V2_FAILURE_DOMAIN_PROTOCOL, TAVRIN_V2_FAILURE_PHASE_READ,
                                   TAVRIN_V2_FAILURE_CODE_RESPONSE_MALFORMED, TAVRIN_V2_FAILURE_CERTAINTY_AMBIGUOUS,
                                   TAVRIN_V2_FAILURE_SCOPE_CONNECTION),
                    "tcp response decode failed");
  }

  if (kind == kReplyKindNone) {
    if (pooled) pool->release(&lease, false);
    return out.fail(TAVRIN_V2_STATUS_IO, peer_reason,
                    failure_record(TAVRIN_V2_FAILURE_DOMAIN_PROTOCOL, TAVRIN_V2_FAILURE_PHASE_READ,
                                   TAVRIN_V2_FAILURE_CODE_RESPONSE_MISSING, TAVRIN_V2_FAILURE_CERTAINTY_AMBIGUOUS,
                                   TAVRIN_V2_FAILURE_SCOPE_CONNECTION),
                    peer_detail.empty() ? "tcp peer returned no terminal result" : peer_detail.c_str());
  }

  // A terminal reply: the connection did its job and may serve the next one.
  if (pooled) pool->release(&lease, true);
  uint8_t* copy = nullptr;
  if (payload_length > 0) {
    copy = static_cast<uint8_t*>(tavrin_v2_alloc(payload_length));
    if (copy == nullptr) {
      return out.fail(TAVRIN_V2_STATUS_NOMEM, kReasonDeliveryFailed,
                      failure_record(TAVRIN_V2_FAILURE_DOMAIN_RESOURCE, TAVRIN_V2_FAILURE_PHASE_READ,
                                     TAVRIN_V2_FAILURE_CODE_ALLOCATION_FAILED, TAVRIN_V2_FAILURE_CERTAINTY_AMBIGUOUS,
                                     TAVRIN_V2_FAILURE_SCOPE_LOCAL_PROFILE),
                      "failed to allocate tcp reply copy");
    }
    memcpy(copy, payload, payload_length);
  }
  *out.reply = copy;
  *out.reply_length = payload_length;
  *out.reply_kind = kind;
  if (out.reason != nullptr) *out.reason = peer_reason;
  write_detail(out.detail, out.detail_capacity, peer_detail.c_str());
  return TAVRIN_V2_STATUS_OK;
}


// Steps from the request encoding on. *business_write_started is set as
// soon as the request may reach the peer, so that an exception can be
// classified by which side of the write it happened on.
tavrin_v2_status_t run_submission(tavrin_v2_transport_provider_t* provider, const uint8_t* envelope,
                                  size_t envelope_length, const char* host, uint16_t port, uint32_t timeout_ms,
                                  const Outputs& out, bool* business_write_started) {
  Exchange ex(&provider->inflight);
  const tavrin_v2_status_t rc =
      open_exchange(provider, envelope, envelope_length, host, port, timeout_ms, out, &ex);
  if (rc != TAVRIN_V2_STATUS_OK) return rc;
  // From here on the request may reach the peer.
  *business_write_started = true;
  return finish_exchange(provider, &ex, out);
}

// Sets what every submission reports before anything can fail.
Outputs initial_outputs(uint32_t* reply_kind, uint8_t** reply, size_t* reply_length, uint32_t* deadletter_reason,
                        tavrin_v2_transport_failure_t* failure, char* detail, size_t detail_capacity) {
  if (reply_kind != nullptr) *reply_kind = kReplyKindNone;
  if (reply != nullptr) *reply = nullptr;
  if (reply_length != nullptr) *reply_length = 0;
  if (deadletter_reason != nullptr) *deadletter_reason = kReasonDeliveryFailed;
  if (failure != nullptr) *failure = tavrin_v2_transport_failure_t{};
  write_detail(detail, detail_capacity, "");
  return Outputs{reply_kind, reply, reply_length, deadletter_reason, failure, detail, detail_capacity};
}

// Runs one of the halves with every exception caught and classified by
// whether the request may already have reached the peer (*after).
template <typename Step>
tavrin_v2_status_t classify_exceptions(const Outputs& out, const bool* after, Step step) {
  const auto exception_row = [&](tavrin_v2_status_t status, uint32_t domain, uint32_t code, uint32_t scope_after,
                                 const char* text_before, const char* text_after) {
    return out.fail(status, kReasonDeliveryFailed,
                    failure_record(domain, *after ? TAVRIN_V2_FAILURE_PHASE_READ : TAVRIN_V2_FAILURE_PHASE_WRITE,
                                   code,
                                   *after ? TAVRIN_V2_FAILURE_CERTAINTY_AMBIGUOUS
                                          : TAVRIN_V2_FAILURE_CERTAINTY_NOT_DELIVERED,
                                   *after ? scope_after : uint32_t{TAVRIN_V2_FAILURE_SCOPE_LOCAL_PROFILE}),
                    *after ? text_after : text_before);
  };
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return exception_row(TAVRIN_V2_STATUS_NOMEM, TAVRIN_V2_FAILURE_DOMAIN_RESOURCE,
                         TAVRIN_V2_FAILURE_CODE_ALLOCATION_FAILED, TAVRIN_V2_FAILURE_SCOPE_LOCAL_PROFILE,
                         "transport allocation failed before business write",
                         "transport allocation failed after business write");
  } catch (const std::length_error&) {
    return exception_row(TAVRIN_V2_STATUS_NOMEM, TAVRIN_V2_FAILURE_DOMAIN_RESOURCE,
                         TAVRIN_V2_FAILURE_CODE_ALLOCATION_FAILED, TAVRIN_V2_FAILURE_SCOPE_LOCAL_PROFILE,
                         "transport size failure before business write",
                         "transport size failure after business write");
  } catch (...) {
    return exception_row(TAVRIN_V2_STATUS_IO, TAVRIN_V2_FAILURE_DOMAIN_PROTOCOL,
                         TAVRIN_V2_FAILURE_CODE_EXCHANGE_FAILED, TAVRIN_V2_FAILURE_SCOPE_CONNECTION,
                         "transport exception before business write", "transport exception after business write");
  }
}

}  // namespace

}  // namespace tavrin::v2::internal

// Handed from the thread that wrote the request to the one that reads the
// reply.
struct tavrin_v2_remote_exchange_t {
  explicit tavrin_v2_remote_exchange_t(tavrin::v2::internal::PublicTcpInflight* inflight) : exchange(inflight) {}
  tavrin::v2::internal::Exchange exchange;
};

extern "C" tavrin_v2_status_t tavrin_v2_transport_provider_submit_remote(
    tavrin_v2_transport_provider_t* provider, const uint8_t* envelope, size_t envelope_length, const char* host,
    uint16_t port, uint32_t timeout_ms, uint32_t* reply_kind, uint8_t** reply, size_t* reply_length,
    uint32_t* deadletter_reason, tavrin_v2_transport_failure_t* failure, char* detail, size_t detail_capacity) {
  using namespace tavrin::v2::internal;
  if (provider == nullptr) {
    if (failure != nullptr) *failure = tavrin_v2_transport_failure_t{};
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  provider->submissions.fetch_add(1);
  const Outputs out =
      initial_outputs(reply_kind, reply, reply_length, deadletter_reason, failure, detail, detail_capacity);
  if (envelope == nullptr || envelope_length == 0 || host == nullptr || port == 0 || reply_kind == nullptr ||
      reply == nullptr || reply_length == nullptr || failure == nullptr) {
    return out.fail(TAVRIN_V2_STATUS_INVALID_ARG, kReasonDeliveryFailed, tavrin_v2_transport_failure_t{},
                    "invalid remote submit arguments");
  }
  if (!provider->started.load(std::memory_order_acquire)) {
    return out.fail(TAVRIN_V2_STATUS_BAD_STATE, kReasonDeliveryFailed,
                    failure_record(TAVRIN_V2_FAILURE_DOMAIN_LIFECYCLE, TAVRIN_V2_FAILURE_PHASE_CONFIG,
                                   TAVRIN_V2_FAILURE_CODE_ADAPTER_UNAVAILABLE,
                                   TAVRIN_V2_FAILURE_CERTAINTY_NOT_DELIVERED, TAVRIN_V2_FAILURE_SCOPE_LOCAL_PROFILE),
                    "remote transport adapter is not started");
  }
  if (envelope_length > kPublicTcpMaxEnvelope) {
    return out.fail(TAVRIN_V2_STATUS_INVALID_ARG, kReasonDeliveryFailed,
                    failure_record(TAVRIN_V2_FAILURE_DOMAIN_PROTOCOL, TAVRIN_V2_FAILURE_PHASE_WRITE,
                                   TAVRIN_V2_FAILURE_CODE_FRAME_TOO_LARGE, TAVRIN_V2_FAILURE_CERTAINTY_NOT_DELIVERED,
                                   TAVRIN_V2_FAILURE_SCOPE_LOCAL_PROFILE),
                    "tcp request exceeds frame limit");
  }

  bool after = false;
  return classify_exceptions(out, &after, [&] {
    return run_submission(provider, envelope, envelope_length, host, port, timeout_ms, out, &after);
  });
}

extern "C" tavrin_v2_remote_exchange_t* tavrin_v2_transport_provider_send_remote_now(
    tavrin_v2_transport_provider_t* provider, const uint8_t* envelope, size_t envelope_length, const char* host,
    uint16_t port, uint32_t timeout_ms) {
  using namespace tavrin::v2::internal;
  if (provider == nullptr || envelope == nullptr || envelope_length == 0 || host == nullptr || port == 0 ||
      envelope_length > kPublicTcpMaxEnvelope || !provider->started.load(std::memory_order_acquire) ||
      provider->security.mode() != 0) {
    return nullptr;
  }
  const bool pooled = provider->connection.mode == kConnectionModePooled;
  if (pooled && provider->pool == nullptr) return nullptr;
  try {
    auto owned = std::make_unique<tavrin_v2_remote_exchange_t>(&provider->inflight);
    Exchange& ex = owned->exchange;
    ex.pooled = pooled;
    ex.pool = provider->pool.get();
    const uint32_t effective_ms = timeout_ms != 0 ? timeout_ms : kDefaultTimeoutMs;
    ex.deadline = steady_now_ns() + static_cast<int64_t>(effective_ms) * kNsPerMs;
    // The frame's storage is reserved as the worker's path reserves it, but
    // filled only if the socket does not take the request from its parts.
    if (reserve_public_tcp_frame_storage(&provider->budget, kPublicTcpRequestHead + envelope_length, &ex.request,
                                         nullptr) != TAVRIN_V2_STATUS_OK) {
      return nullptr;
    }
    bool connected = true;
    if (pooled) {
      if (!ex.pool->acquire_idle(host, port, &ex.lease)) return nullptr;
      ex.fd = ex.lease.socket();
    } else {
      // A connection of its own, begun here only for an address literal: a
      // name would put the resolver on the routing thread. Like the worker's,
      // it keeps the system's socket options.
      if (!start_public_tcp_connect(host, port, ex.deadline, &ex.pending_connect)) return nullptr;
      ex.own_socket.reset(ex.pending_connect.fd);
      ex.fd = ex.pending_connect.fd;
      connected = ex.pending_connect.state == PublicTcpPendingConnect::State::connected;
      ex.connect_pending = !connected;
    }
    if (!ex.watch.watch(ex.fd)) {
      if (pooled) ex.pool->release(&ex.lease, false);
      return nullptr;
    }
    tavrin_v2_status_t rc = TAVRIN_V2_STATUS_WOULD_BLOCK;
    if (connected) {
      if (!pooled) provider->connections_opened.fetch_add(1);
      rc = public_tcp_write_request_now(ex.fd, timeout_ms, envelope, envelope_length, &ex.sent);
      if (rc != TAVRIN_V2_STATUS_WOULD_BLOCK) {
        ex.write_ended = true;
        ex.write_rc = rc;
        ex.request.reset();
      }
      provider->sent_by_router.fetch_add(1);
    }
    // What the socket did not take goes from the frame, written by the worker.
    if (rc == TAVRIN_V2_STATUS_WOULD_BLOCK) public_tcp_fill_request(timeout_ms, envelope, envelope_length, &ex.request);
    provider->submissions.fetch_add(1);
    return owned.release();
  } catch (...) {
    // Nothing was written: the remote worker makes the whole submission.
    return nullptr;
  }
}

extern "C" tavrin_v2_status_t tavrin_v2_transport_provider_finish_remote(
    tavrin_v2_transport_provider_t* provider, tavrin_v2_remote_exchange_t* exchange, uint32_t* reply_kind,
    uint8_t** reply, size_t* reply_length, uint32_t* deadletter_reason, tavrin_v2_transport_failure_t* failure,
    char* detail, size_t detail_capacity) {
  using namespace tavrin::v2::internal;
  const Outputs out =
      initial_outputs(reply_kind, reply, reply_length, deadletter_reason, failure, detail, detail_capacity);
  if (provider == nullptr || exchange == nullptr || reply_kind == nullptr || reply == nullptr ||
      reply_length == nullptr || failure == nullptr) {
    return out.fail(TAVRIN_V2_STATUS_INVALID_ARG, kReasonDeliveryFailed, tavrin_v2_transport_failure_t{},
                    "invalid remote submit arguments");
  }
  const bool after = true;
  exchange->exchange.close_at_end = true;
  return classify_exceptions(out, &after, [&] { return finish_exchange(provider, &exchange->exchange, out); });
}

extern "C" void tavrin_v2_transport_remote_exchange_discard(tavrin_v2_remote_exchange_t* exchange) {
  delete exchange;
}

extern "C" int tavrin_v2_transport_remote_exchange_discard_keeping_socket(tavrin_v2_remote_exchange_t* exchange) {
  if (exchange == nullptr) return -1;
  tavrin::v2::internal::Exchange& ex = exchange->exchange;
  int fd = -1;
  // A secure channel still wraps its socket; the watch lets go of it first.
  if (!ex.pooled && ex.own_channel == nullptr) {
    ex.watch.clear();
    fd = ex.own_socket.release();
  }
  delete exchange;
  return fd;
}
