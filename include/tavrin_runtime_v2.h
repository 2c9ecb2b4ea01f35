/*
 * libtavrin_runtime_v2: message runtime with a plain C interface.
 *
 * Conventions:
 * - Every function that can fail returns a tavrin_v2_status_t: 0 on success,
 *   a negative TAVRIN_V2_STATUS_* value on failure.
 * - Structs that begin with `struct_size` are size-versioned: set it to
 *   sizeof(the struct). Two rules exist. The runtime's records (and those of
 *   the host handles, the ask client and the raw builders) also take 0 for
 *   the full size; the library reads and writes only the fields that the
 *   declared size covers, refuses with -1 a size below the fields the call
 *   needs, and writes its own size back into output structs. The file-lane
 *   and stream-lane records must declare at least the minimum each gives (0
 *   is refused), and their size is never written back; their outputs are
 *   zeroed after `struct_size` before they are filled.
 * - Every buffer the library hands out is released through the matching
 *   release or free function of this header.
 *
 * This header is valid C99 and C++.
 */
#ifndef TAVRIN_RUNTIME_V2_H
#define TAVRIN_RUNTIME_V2_H

#include <stddef.h>
#include <stdint.h>

#if defined(TAVRIN_V2_STATIC)
#define TAVRIN_V2_API
#elif defined(_WIN32)
#if defined(TAVRIN_V2_BUILDING_LIBRARY)
#define TAVRIN_V2_API __declspec(dllexport)
#else
#define TAVRIN_V2_API __declspec(dllimport)
#endif
#else
#define TAVRIN_V2_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Status codes                                                             */
/* ------------------------------------------------------------------------ */

typedef int32_t tavrin_v2_status_t;

enum {
  TAVRIN_V2_STATUS_OK = 0,
  TAVRIN_V2_STATUS_INVALID_ARG = -1,
  TAVRIN_V2_STATUS_NOMEM = -2,
  TAVRIN_V2_STATUS_BAD_STATE = -3,
  TAVRIN_V2_STATUS_STALE_GENERATION = -4,
  TAVRIN_V2_STATUS_IO = -5,
  TAVRIN_V2_STATUS_WOULD_BLOCK = -6, /* also a time-out or a full queue */
  TAVRIN_V2_STATUS_CLOSED = -7,      /* also stopped or cancelled */
  TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE = -8
};

/* ------------------------------------------------------------------------ */
/* Names and flag formatting                                                */
/* ------------------------------------------------------------------------ */

/* Each returns a static lower-case word, "unknown" for a value it does not
 * name. */
TAVRIN_V2_API const char* tavrin_v2_status_name(int32_t status);
TAVRIN_V2_API const char* tavrin_v2_runtime_state_name(int32_t state);
TAVRIN_V2_API const char* tavrin_v2_transport_apply_reason_name(int32_t reason);
TAVRIN_V2_API const char* tavrin_v2_overload_mode_name(int32_t mode);
TAVRIN_V2_API const char* tavrin_v2_route_strategy_name(int32_t strategy);
TAVRIN_V2_API const char* tavrin_v2_monitor_event_kind_name(int32_t kind);
TAVRIN_V2_API const char* tavrin_v2_monitor_queue_scope_name(int32_t scope);
TAVRIN_V2_API const char* tavrin_v2_monitor_queue_reject_detail_name(int32_t detail);
TAVRIN_V2_API const char* tavrin_v2_deadletter_reason_name(int32_t reason);
TAVRIN_V2_API const char* tavrin_v2_runtime_auth_role_name(int32_t role);
TAVRIN_V2_API const char* tavrin_v2_runtime_auth_scope_name(int32_t scope);
TAVRIN_V2_API const char* tavrin_v2_runtime_auth_access_kind_name(int32_t kind);
TAVRIN_V2_API const char* tavrin_v2_runtime_auth_result_code_name(int32_t code);
TAVRIN_V2_API const char* tavrin_v2_dubbing_job_state_name(int32_t state);
TAVRIN_V2_API const char* tavrin_v2_dubbing_job_stage_name(int32_t stage);

typedef enum tavrin_v2_runtime_feature_flag_t {
  TAVRIN_V2_RUNTIME_FEATURE_REQUEST_PIPE = 0x1,
  TAVRIN_V2_RUNTIME_FEATURE_CONTROL_PIPE = 0x2,
  TAVRIN_V2_RUNTIME_FEATURE_MONITOR = 0x4,
  TAVRIN_V2_RUNTIME_FEATURE_NATIVE_SUBMIT = 0x8,
  TAVRIN_V2_RUNTIME_FEATURE_CONTROL_JSON = 0x10,
  TAVRIN_V2_RUNTIME_FEATURE_REMOTE_TRANSPORT = 0x20,
  TAVRIN_V2_RUNTIME_FEATURE_JEMALLOC = 0x40,
  TAVRIN_V2_RUNTIME_FEATURE_DELIVERED_REQUEST_PIPE = 0x80,
  TAVRIN_V2_RUNTIME_FEATURE_DUBBING_JOBS = 0x100,
  TAVRIN_V2_RUNTIME_FEATURE_TOPOLOGY_SNAPSHOT = 0x200,
  TAVRIN_V2_RUNTIME_FEATURE_MONITOR_SNAPSHOT = 0x400,
  TAVRIN_V2_RUNTIME_FEATURE_EVENT_LOG = 0x800,
  TAVRIN_V2_RUNTIME_FEATURE_AUTH_TYPES = 0x1000,
  TAVRIN_V2_RUNTIME_FEATURE_AUTH_CONFIG = 0x2000,
  TAVRIN_V2_RUNTIME_FEATURE_AUTH_GATE = 0x4000,
  TAVRIN_V2_RUNTIME_FEATURE_AUTH_POLICY = 0x8000,
  TAVRIN_V2_RUNTIME_FEATURE_AUTH_CONTEXT = 0x10000,
  TAVRIN_V2_RUNTIME_FEATURE_ROUTE_CATALOG = 0x20000,
  TAVRIN_V2_RUNTIME_FEATURE_AUTH_CONTROL_APPLY = 0x40000,
  TAVRIN_V2_RUNTIME_FEATURE_AUTH_OBSERVE_READ = 0x80000,
  TAVRIN_V2_RUNTIME_FEATURE_AUTH_DISCOVERY_READ = 0x100000,
  TAVRIN_V2_RUNTIME_FEATURE_AUTH_STATUS_READ = 0x200000,
  TAVRIN_V2_RUNTIME_FEATURE_AUTH_SECURITY_READ = 0x400000,
  TAVRIN_V2_RUNTIME_FEATURE_FILE_LANE = 0x800000,
  TAVRIN_V2_RUNTIME_FEATURE_STREAM_LANE = 0x1000000
} tavrin_v2_runtime_feature_flag_t;

typedef enum tavrin_v2_health_flag_t {
  TAVRIN_V2_HEALTH_PROCESS_ALIVE = 0x1,
  TAVRIN_V2_HEALTH_RUNTIME_STARTED = 0x2,
  TAVRIN_V2_HEALTH_CONTROL_SNAPSHOT_PRESENT = 0x4,
  TAVRIN_V2_HEALTH_DATAPLANE_READY = 0x8,
  TAVRIN_V2_HEALTH_TRANSPORT_PROBE_ONLY = 0x10,
  TAVRIN_V2_HEALTH_REMOTE_OUTBOUND_SATURATED = 0x20,
  TAVRIN_V2_HEALTH_DRAINED_ROUTE_PRESENT = 0x40
} tavrin_v2_health_flag_t;

typedef enum tavrin_v2_route_flag_t {
  TAVRIN_V2_ROUTE_FLAG_NONE = 0,
  TAVRIN_V2_ROUTE_FLAG_PREFER_LOCAL = 1
} tavrin_v2_route_flag_t;

typedef enum tavrin_v2_endpoint_flag_t {
  TAVRIN_V2_ENDPOINT_FLAG_NONE = 0,
  TAVRIN_V2_ENDPOINT_FLAG_LOCAL = 1,
  TAVRIN_V2_ENDPOINT_FLAG_UNAVAILABLE = 2
} tavrin_v2_endpoint_flag_t;

/* Flag words: a static word for a single named value, NULL otherwise. */
TAVRIN_V2_API const char* tavrin_v2_runtime_feature_flag_name(int32_t flag);
TAVRIN_V2_API const char* tavrin_v2_health_flag_name(int32_t flag);
TAVRIN_V2_API const char* tavrin_v2_route_flag_name(int32_t flag);
TAVRIN_V2_API const char* tavrin_v2_endpoint_flag_name(int32_t flag);

/* Render a flag set as comma-separated words ("none" for 0, unnamed bits as
 * "unknown(0x..)"). Works like snprintf: returns the full text length and
 * writes at most capacity - 1 characters plus a NUL. */
TAVRIN_V2_API size_t tavrin_v2_format_runtime_feature_flags(uint32_t flags, char* buffer,
                                                            size_t capacity);
TAVRIN_V2_API size_t tavrin_v2_format_health_flags(uint32_t flags, char* buffer, size_t capacity);

/* ------------------------------------------------------------------------ */
/* Runtime lifecycle                                                        */
/* ------------------------------------------------------------------------ */

typedef struct tavrin_v2_runtime_t tavrin_v2_runtime_t;

/* Creation record (no size field; all four fields are read). */
typedef struct tavrin_v2_runtime_create_options_t {
  const char* label_primary;   /* optional; only reported back */
  const char* label_secondary; /* optional; only reported back */
  uint32_t label_flag;         /* non-zero is stored as 1 */
  int32_t queue_capacity;      /* <= 0: 4096; above 65536: 65536; else the next power of two */
} tavrin_v2_runtime_create_options_t;

/* NULL when options is NULL or any step fails. */
TAVRIN_V2_API tavrin_v2_runtime_t* tavrin_v2_runtime_create(const tavrin_v2_runtime_create_options_t* options);
/* Any state; NULL is ignored. No other call on the runtime may run
 * concurrently or afterwards. */
TAVRIN_V2_API void tavrin_v2_runtime_destroy(tavrin_v2_runtime_t* runtime);

struct tavrin_v2_overload_policy_t; /* defined with the route snapshot below */
/* Sets the host's overload policy; only before start. Fields the declared
 * size does not cover count as 0. -1 for NULL arguments, an invalid policy
 * or a reply reserve above the queue capacity, -3 once started. */
TAVRIN_V2_API tavrin_v2_status_t
tavrin_v2_runtime_apply_overload_policy(tavrin_v2_runtime_t* runtime, const struct tavrin_v2_overload_policy_t* policy);

/* ------------------------------------------------------------------------ */
/* Host frames: an 8-byte native-order length followed by that many bytes   */
/* ------------------------------------------------------------------------ */

typedef struct tavrin_v2_frame_reader_t tavrin_v2_frame_reader_t;

/* A non-blocking, resumable reader of frames on `fd` (not owned). A
 * max_frame_size of 0 accepts any length. NULL when fd < 0 or on allocation
 * failure. */
TAVRIN_V2_API tavrin_v2_frame_reader_t* tavrin_v2_frame_reader_create(int fd,
                                                                      size_t max_frame_size);
TAVRIN_V2_API void tavrin_v2_frame_reader_destroy(tavrin_v2_frame_reader_t* reader);

/* 0 with one frame (the caller releases it with tavrin_v2_frame_release;
 * NULL for an empty frame), -6 when no more data is ready (progress is kept),
 * -7 at end of file on a frame boundary, -5 on a torn frame or one larger
 * than the maximum, -2 when no buffer can be had (the next call retries the
 * same frame), -1 for NULL arguments. A refused frame whose length is below
 * 2^31 bytes has its payload skipped, so the next call reads the following
 * frame; a larger length means the stream is lost (the next call would read
 * payload bytes as a header): destroy the reader. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_frame_read_try(tavrin_v2_frame_reader_t* reader,
                                                          void** frame, size_t* length);

/* Writes one whole frame, waiting while the pipe is full. -7 when the reader
 * of the pipe has gone (no SIGPIPE is raised), -5 on other errors. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_frame_write(int fd, const void* data, size_t length);

TAVRIN_V2_API void tavrin_v2_frame_release(void* frame);

/* ------------------------------------------------------------------------ */
/* Host handles and the monitor signal                                      */
/* ------------------------------------------------------------------------ */

enum {
  TAVRIN_V2_HOST_HANDLES_FLAG_MONITOR = 0x1,
  TAVRIN_V2_HOST_HANDLES_FLAG_DELIVERED_REQUEST_PIPE = 0x2
};

/* The pipe ends handed to the host (size-versioned; at least 28 bytes, up to
 * and including control_write_fd). On entry `flags` asks for the monitor
 * signal and a separate delivered-request pipe; on return it says which were
 * made. A monitor asked for by a size below 32 is not made (its bit comes
 * back clear); the delivered-request pipe asked for by a size below 36 is
 * refused with -1. The descriptors are the host's to use and close. */
typedef struct tavrin_v2_host_handles_t {
  size_t struct_size;
  uint32_t flags;
  int request_write_fd;
  int response_read_fd;
  int deadletter_read_fd;
  int control_write_fd;
  int monitor_read_fd;
  int delivered_request_read_fd;
} tavrin_v2_host_handles_t;

/* Creates the pipes and hands the host its ends; once per runtime, before
 * start. -1 for NULL arguments, a declared size below 28, or the
 * delivered-request pipe asked for with a size below 36; -3 when not created
 * or already exported, -5 when a pipe cannot be made. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_get_host_handles(tavrin_v2_runtime_t* runtime,
                                                                   tavrin_v2_host_handles_t* handles);

/* Starts the runtime's threads and its TCP listener. 0 started; -1 NULL;
 * -3 not created, no snapshot applied or host handles not exported; -5 a
 * resource or thread could not be had (the runtime stays created). */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_start(tavrin_v2_runtime_t* runtime);
/* Stops and joins every thread; envelopes still queued become deadletters
 * with reason RUNTIME_STOPPED, and the host then reads end of file on the
 * response, deadletter and delivered-request pipes. Keep reading those pipes
 * while stop runs. 0 stopped; -1 NULL; -3 not started or already stopping. A
 * stopped runtime cannot be started again. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_stop(tavrin_v2_runtime_t* runtime);
/* Queues a serialized Envelope as if it had been read from the request
 * pipe; the bytes are copied. 0 queued; -1 NULL or empty; -3 before start;
 * -7 stopping or stopped; -2 no memory; -6 the ingress queue is full. A
 * refusal produces no deadletter. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_submit_envelope(tavrin_v2_runtime_t* runtime, const void* bytes,
                                                                  size_t length);

/* Drains the monitor signal and re-arms it. 0 when a signal was pending
 * (`count` gets the number of signals), -6 when none was, -5 on a read
 * error, -1 for a negative descriptor. Where the signal is a pipe, -7 once
 * the library's end is closed (runtime destroyed); on Linux it is an event
 * counter, which has no end of file: there consume keeps returning -6. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_monitor_consume(int monitor_fd, uint64_t* count);

/* ------------------------------------------------------------------------ */
/* Ask client: request/reply calls over a started runtime                   */
/* ------------------------------------------------------------------------ */

/* The client reads the host's response and deadletter pipes itself (the
 * host must not read them while a client exists) and matches each reply to
 * the request it answers: a response by its correlation_id, a deadletter by
 * the message_id of its original_envelope. */
typedef struct tavrin_v2_ask_client_t tavrin_v2_ask_client_t;
typedef struct tavrin_v2_ask_ticket_t tavrin_v2_ask_ticket_t;

/* Reply kinds handed out by await. */
enum {
  TAVRIN_V2_ASK_REPLY_NONE = 0,
  TAVRIN_V2_ASK_REPLY_RESPONSE = 1,  /* a serialized Envelope of kind RESPONSE */
  TAVRIN_V2_ASK_REPLY_DEADLETTER = 2 /* a serialized Deadletter */
};

/* `handles` is the record the runtime filled; it must have been asked with
 * TAVRIN_V2_HOST_HANDLES_FLAG_DELIVERED_REQUEST_PIPE (declared size at least
 * 36 and every read descriptor valid), else NULL. NULL also when the runtime
 * cannot be read or the reader threads cannot be started. The runtime must
 * outlive the client. */
TAVRIN_V2_API tavrin_v2_ask_client_t* tavrin_v2_ask_client_create(tavrin_v2_runtime_t* runtime,
                                                                  const tavrin_v2_host_handles_t* handles);
/* Stops the readers and completes every pending ticket with -7; tickets stay
 * valid until destroyed. NULL is ignored. */
TAVRIN_V2_API void tavrin_v2_ask_client_destroy(tavrin_v2_ask_client_t* client);
/* Submits a serialized two-way request Envelope with a message_id (an empty
 * correlation_id is set to it) and hands out a ticket. -1 for NULL arguments,
 * an empty or too long request or one that is not such a request; -3 when the
 * message_id is already pending; -5, -2 or -7 once the client has failed or
 * closed; -2 out of memory; otherwise the runtime's submission status. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_ask_client_begin(tavrin_v2_ask_client_t* client, const void* request,
                                                            size_t length, tavrin_v2_ask_ticket_t** ticket);
/* Waits up to timeout_ms (0: no wait) for the reply. -6 when none came yet
 * (the ticket stays active); otherwise the ticket becomes inactive and the
 * result is 0 with `kind` and the reply `bytes` (release them with
 * tavrin_v2_client_bytes_release), or -5, -7 or -2 when the client failed or
 * closed first (kind 0, no bytes). -1 for NULL arguments or an inactive
 * ticket. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_ask_ticket_await(tavrin_v2_ask_ticket_t* ticket, uint32_t timeout_ms,
                                                            int* kind, void** bytes, size_t* length);
/* tavrin_v2_ask_ticket_await with a time-out of 0. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_ask_ticket_poll(tavrin_v2_ask_ticket_t* ticket, int* kind, void** bytes,
                                                           size_t* length);
/* Gives up on the reply; one that comes later is dropped. NULL or an
 * inactive ticket is ignored. */
TAVRIN_V2_API void tavrin_v2_ask_ticket_cancel(tavrin_v2_ask_ticket_t* ticket);
/* The request's message_id, valid until the ticket is destroyed; "" for
 * NULL. */
TAVRIN_V2_API const char* tavrin_v2_ask_ticket_message_id(const tavrin_v2_ask_ticket_t* ticket);
/* Cancels and frees the ticket; NULL is ignored. */
TAVRIN_V2_API void tavrin_v2_ask_ticket_destroy(tavrin_v2_ask_ticket_t* ticket);
/* Frees reply bytes and the raw builders' output; NULL is ignored. */
TAVRIN_V2_API void tavrin_v2_client_bytes_release(void* bytes);

/* A request Envelope from plain fields (size-versioned, 72 bytes; at least
 * 32, up to and including `target`). */
typedef struct tavrin_v2_raw_request_spec_t {
  size_t struct_size;
  const char* message_id; /* required */
  const char* source;     /* required */
  const char* target;     /* required */
  const char* reply_to;   /* required for two-way, NULL or "" for one-way */
  const void* payload;    /* may be NULL when payload_length is 0 */
  size_t payload_length;
  int32_t timeout_ms;     /* 0 or more */
  uint32_t delivery_hint; /* DeliveryHint, 0 to 4 */
  uint32_t one_way;       /* 0 or 1 */
} tavrin_v2_raw_request_spec_t;

/* The response to a serialized two-way request (size-versioned, 48 bytes;
 * at least 32, up to and including `source`). */
typedef struct tavrin_v2_raw_reply_spec_t {
  size_t struct_size;
  const void* request; /* the serialized request Envelope */
  size_t request_length;
  const char* source;  /* the replying party, required */
  const void* payload; /* may be NULL when payload_length is 0 */
  size_t payload_length;
} tavrin_v2_raw_reply_spec_t;

/* Both hand out a serialized Envelope in `bytes` (release it with
 * tavrin_v2_client_bytes_release). -1 for NULL pointers, a spec too small, a
 * field that breaks its rule or (reply) a request that is not a two-way
 * request with message_id and source; -2 out of memory. The reply's
 * message_id is the request's followed by ".reply", its correlation_id the
 * request's message_id and its target the request's source. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_client_build_raw_request(const tavrin_v2_raw_request_spec_t* spec,
                                                                    void** bytes, size_t* length);
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_client_build_raw_reply(const tavrin_v2_raw_reply_spec_t* spec,
                                                                  void** bytes, size_t* length);

/* ------------------------------------------------------------------------ */
/* Monitor events and the event log                                         */
/* ------------------------------------------------------------------------ */

/* Monitor event kinds (tavrin_v2_monitor_event_t.kind). */
typedef enum tavrin_v2_monitor_event_kind_t {
  TAVRIN_V2_MONITOR_EVENT_STARTED = 1,
  TAVRIN_V2_MONITOR_EVENT_STOPPED = 2,
  TAVRIN_V2_MONITOR_EVENT_CONTROL_APPLIED = 3,
  TAVRIN_V2_MONITOR_EVENT_CONTROL_REJECTED = 4,
  TAVRIN_V2_MONITOR_EVENT_QUEUE_REJECTED = 5,
  TAVRIN_V2_MONITOR_EVENT_ENDPOINT_UNAVAILABLE = 6,
  TAVRIN_V2_MONITOR_EVENT_REMOTE_RESPONSE_FORWARDED = 7,
  TAVRIN_V2_MONITOR_EVENT_REMOTE_DEADLETTER_FORWARDED = 8,
  TAVRIN_V2_MONITOR_EVENT_REMOTE_REPLY_TIMEOUT = 9,
  TAVRIN_V2_MONITOR_EVENT_LATE_REMOTE_REPLY_DROPPED = 10,
  TAVRIN_V2_MONITOR_EVENT_REMOTE_TRANSPORT_FAILED = 11,
  TAVRIN_V2_MONITOR_EVENT_AUTH_CONFIG_APPLIED = 12,
  TAVRIN_V2_MONITOR_EVENT_AUTHENTICATION_ACCEPTED = 13,
  TAVRIN_V2_MONITOR_EVENT_AUTHENTICATION_DENIED = 14,
  TAVRIN_V2_MONITOR_EVENT_AUTHORIZATION_ACCEPTED = 15,
  TAVRIN_V2_MONITOR_EVENT_AUTHORIZATION_DENIED = 16,
  TAVRIN_V2_MONITOR_EVENT_AUTH_POLICY_APPLIED = 17,
  TAVRIN_V2_MONITOR_EVENT_LANE_FRAMES_DROPPED = 18
} tavrin_v2_monitor_event_kind_t;

/* One monitor event (no size field: fixed layout of 56 bytes on 64-bit
 * targets). `kind` is a tavrin_v2_monitor_event_kind_t (kept a uint32_t so
 * the layout does not depend on the compiler's enum size), named by
 * tavrin_v2_monitor_event_kind_name; `value`, `a` and `b` carry the kind's
 * arguments and are 0 when unused. */
typedef struct tavrin_v2_monitor_event_t {
  uint64_t log_sequence;    /* 1 for the runtime's first event, then consecutive */
  uint64_t change_sequence; /* the runtime's change sequence taken for this event */
  uint64_t time_ns;         /* monotonic clock; 0 when it could not be read */
  uint64_t generation;      /* active snapshot generation, 0 before the first */
  uint32_t kind;
  uint32_t value;
  uint64_t a;
  uint64_t b;
} tavrin_v2_monitor_event_t;

/* The events after a log sequence the host has seen (no size field: fixed
 * layout of 48 bytes on 64-bit targets). Owned by the host and released
 * with tavrin_v2_runtime_free_event_log_snapshot. */
typedef struct tavrin_v2_event_log_snapshot_t {
  uint64_t after_sequence;  /* the sequence the host asked to read after */
  uint64_t latest_sequence; /* the newest log sequence at the read */
  uint64_t missed;          /* later events already overwritten */
  uint64_t remaining;       /* retained events beyond the requested maximum */
  uint64_t count;
  tavrin_v2_monitor_event_t* events; /* `count` events, oldest first; NULL when none */
} tavrin_v2_event_log_snapshot_t;

typedef enum tavrin_v2_event_log_snapshot_flag_t {
  TAVRIN_V2_EVENT_LOG_SNAPSHOT_HAS_EVENTS = 0x1,    /* count != 0 */
  TAVRIN_V2_EVENT_LOG_SNAPSHOT_HAS_MISSED = 0x2,    /* missed != 0: read more often */
  TAVRIN_V2_EVENT_LOG_SNAPSHOT_HAS_REMAINING = 0x4, /* remaining != 0: read again now */
  TAVRIN_V2_EVENT_LOG_SNAPSHOT_LATEST_AHEAD = 0x8   /* latest_sequence > after_sequence */
} tavrin_v2_event_log_snapshot_flag_t;

/* Frees the events and zeroes the snapshot; NULL is ignored. */
TAVRIN_V2_API void tavrin_v2_runtime_free_event_log_snapshot(tavrin_v2_event_log_snapshot_t* snapshot);
/* Copies up to `max` events after log sequence `after` (0 for no limit) into
 * `out`, which the host releases with the free function above. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_get_event_log_snapshot(tavrin_v2_runtime_t* runtime, uint64_t after,
                                                                         uint64_t max,
                                                                         tavrin_v2_event_log_snapshot_t* out);
/* The snapshot's tavrin_v2_event_log_snapshot_flag_t bits; 0 for NULL. */
TAVRIN_V2_API uint32_t
tavrin_v2_runtime_event_log_snapshot_flags(const tavrin_v2_event_log_snapshot_t* snapshot);

/* ------------------------------------------------------------------------ */
/* Route snapshots and the overload policy                                  */
/* ------------------------------------------------------------------------ */

/* A host passes its own snapshot to the runtime; the runtime copies it. These
 * three records carry no size field: their layouts are fixed (24, 48 and 24
 * bytes on 64-bit targets). */
typedef struct tavrin_v2_control_endpoint_t {
  char* host;
  uint16_t port;
  uint32_t weight;
  uint32_t flags; /* tavrin_v2_endpoint_flag_t bits */
} tavrin_v2_control_endpoint_t;

/* Route strategies: the numbers of the schema's RouteResolutionStrategy.
 * 0 resolves like single owner. */
typedef enum tavrin_v2_route_strategy_t {
  TAVRIN_V2_ROUTE_RESOLUTION_STRATEGY_UNSPECIFIED = 0,
  TAVRIN_V2_ROUTE_RESOLUTION_STRATEGY_SINGLE_OWNER = 1,
  TAVRIN_V2_ROUTE_RESOLUTION_STRATEGY_WEIGHTED_ROUND_ROBIN = 2,
  TAVRIN_V2_ROUTE_RESOLUTION_STRATEGY_RENDEZVOUS_HASH = 3
} tavrin_v2_route_strategy_t;

typedef struct tavrin_v2_control_route_t {
  char* target;
  int32_t strategy;       /* tavrin_v2_route_strategy_t */
  char* route_key_hint;   /* header hashed by a rendezvous route; may be NULL */
  uint32_t flags;         /* tavrin_v2_route_flag_t bits */
  tavrin_v2_control_endpoint_t* endpoints;
  size_t endpoint_count;
} tavrin_v2_control_route_t;

typedef struct tavrin_v2_control_snapshot_t {
  uint64_t generation;
  tavrin_v2_control_route_t* routes;
  size_t route_count;
} tavrin_v2_control_snapshot_t;

typedef enum tavrin_v2_overload_mode_t {
  TAVRIN_V2_OVERLOAD_MODE_REJECT = 0,
  TAVRIN_V2_OVERLOAD_MODE_DROP_EXPIRED_FIRST = 1,
  TAVRIN_V2_OVERLOAD_MODE_DROP_ONE_WAY_FIRST = 2
} tavrin_v2_overload_mode_t;

/* Size-versioned. All zero (but struct_size) means every queue rejects when
 * full and no slots are reserved for replies. */
typedef struct tavrin_v2_overload_policy_t {
  size_t struct_size;
  uint64_t remote_outbound_reply_reserve_slots;
  uint32_t ingress_mode;         /* tavrin_v2_overload_mode_t */
  uint32_t local_delivery_mode;  /* tavrin_v2_overload_mode_t */
  uint32_t remote_outbound_mode; /* tavrin_v2_overload_mode_t */
} tavrin_v2_overload_policy_t;

/* Control application. A snapshot is accepted in the created and started
 * states; its generation must be above 0 and, once one is active, greater
 * than the active one. The policy (NULL: none) is laid over the host's
 * overload policy; fields its size does not cover keep the host's values.
 * 0 applied; -1 NULL arguments, an invalid snapshot or policy, a reply
 * reserve above the queue capacity, or an endpoint that is not local under
 * network mode 1; -2 no memory; -3 stopped, or started and the snapshot would
 * move the listening port; -4 stale generation. Every refusal is counted and
 * recorded as a control_rejected event; nothing else answers it. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_apply_control_snapshot_with_policy(
    tavrin_v2_runtime_t* runtime, const tavrin_v2_control_snapshot_t* snapshot,
    const tavrin_v2_overload_policy_t* policy);
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_apply_control_snapshot(
    tavrin_v2_runtime_t* runtime, const tavrin_v2_control_snapshot_t* snapshot);
/* A serialized ControlEnvelope, as the control pipe carries it: its parse
 * status (-5 and others) or the status of applying its snapshot with the
 * overload policy the payload carries. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_apply_control_envelope(tavrin_v2_runtime_t* runtime,
                                                                          const void* bytes, size_t length);

/* ------------------------------------------------------------------------ */
/* Option validation                                                        */
/* ------------------------------------------------------------------------ */

/* The outcome of validating network or TCP security options (size-versioned
 * output, 24 bytes). `code` is 0 when valid; `detail` depends on the code. */
typedef struct tavrin_v2_option_validation_t {
  size_t struct_size;
  uint32_t code;
  uint32_t reserved;
  uint64_t detail;
} tavrin_v2_option_validation_t;

/* ------------------------------------------------------------------------ */
/* Network options and the config view                                      */
/* ------------------------------------------------------------------------ */

/* Which fields of tavrin_v2_network_options_t are given. */
typedef enum tavrin_v2_network_option_flag_t {
  TAVRIN_V2_NETWORK_OPTION_MODE = 0x1, /* required */
  TAVRIN_V2_NETWORK_OPTION_BIND_HOST = 0x2,
  TAVRIN_V2_NETWORK_OPTION_BIND_PORT = 0x4,
  TAVRIN_V2_NETWORK_OPTION_ADVERTISE_HOST = 0x8,
  TAVRIN_V2_NETWORK_OPTION_ADVERTISE_PORT = 0x10
} tavrin_v2_network_option_flag_t;

typedef enum tavrin_v2_network_mode_t {
  TAVRIN_V2_NETWORK_MODE_LOCAL_ONLY = 1,   /* every endpoint must be local; no listener */
  TAVRIN_V2_NETWORK_MODE_NO_LISTENER = 2,  /* no listening binding */
  TAVRIN_V2_NETWORK_MODE_EXPLICIT = 3      /* listen on bind host and port, advertise the others */
} tavrin_v2_network_mode_t;

/* Network validation codes (tavrin_v2_option_validation_t.code) and what
 * `detail` then holds. */
typedef enum tavrin_v2_network_validation_code_t {
  TAVRIN_V2_NETWORK_VALIDATION_OK = 0,
  TAVRIN_V2_NETWORK_VALIDATION_MISSING = 1,           /* NULL or struct_size below 24; 0 */
  TAVRIN_V2_NETWORK_VALIDATION_UNKNOWN_FLAGS = 2,     /* the unknown flag bits */
  TAVRIN_V2_NETWORK_VALIDATION_MODE_MISSING = 3,      /* 1 */
  TAVRIN_V2_NETWORK_VALIDATION_MODE_INVALID = 4,      /* 1 */
  TAVRIN_V2_NETWORK_VALIDATION_RESERVED = 5,          /* reserved or reserved2 not 0; 0 */
  TAVRIN_V2_NETWORK_VALIDATION_SIZE = 6,              /* struct_size misses a flagged field; the flags */
  TAVRIN_V2_NETWORK_VALIDATION_FIELDS_NOT_ALLOWED = 7, /* address flags in mode 1 or 2; those flags */
  TAVRIN_V2_NETWORK_VALIDATION_FIELD_MISSING = 8,     /* mode 3; the missing flags, or the zero port's flag */
  TAVRIN_V2_NETWORK_VALIDATION_BIND_HOST = 9,         /* bind host not an IPv4 literal; 0x2 */
  TAVRIN_V2_NETWORK_VALIDATION_ADVERTISE_HOST = 10,   /* advertise host empty, too long or a wildcard; 0x8 */
  TAVRIN_V2_NETWORK_VALIDATION_UNFLAGGED_FIELD = 11   /* mode 1 or 2 with an address field set; 0x1E */
} tavrin_v2_network_validation_code_t;

/* Size-versioned input, 48 bytes; struct_size must be at least 24 (0 is
 * refused) and must cover every flagged field. */
typedef struct tavrin_v2_network_options_t {
  size_t struct_size;
  uint64_t flags;             /* tavrin_v2_network_option_flag_t bits */
  int32_t mode;               /* tavrin_v2_network_mode_t */
  uint32_t reserved;          /* must be 0 */
  const char* bind_host;      /* mode 3: IPv4 literal ("0.0.0.0" allowed) */
  const char* advertise_host; /* mode 3: 1 to 255 bytes, not a wildcard */
  uint16_t bind_port;         /* mode 3: not 0 */
  uint16_t advertise_port;    /* mode 3: not 0 */
  uint32_t reserved2;         /* must be 0 */
} tavrin_v2_network_options_t;

/* The applied network options (size-versioned output, 40 bytes). The hosts
 * point into the runtime and stay valid until options are applied again or
 * the runtime is destroyed. */
typedef struct tavrin_v2_network_config_t {
  size_t struct_size;
  uint32_t mode;       /* 0 until options are applied */
  uint32_t configured; /* 1 once options were applied */
  const char* bind_host;
  const char* advertise_host;
  uint16_t bind_port;
  uint16_t advertise_port;
  uint32_t reserved;
} tavrin_v2_network_config_t;

/* The runtime's configuration and state (size-versioned output, 128 bytes).
 * The labels live as long as the runtime; local_host is replaced by every
 * accepted snapshot. */
typedef struct tavrin_v2_runtime_config_t {
  size_t struct_size;
  const char* label_primary;
  const char* label_secondary;
  uint32_t label_flag;
  int32_t queue_capacity; /* after normalisation */
  uint64_t request_max_frame_size;
  uint64_t reserved_zero;
  uint32_t state; /* tavrin_v2_runtime_state_name */
  uint32_t snapshot_present;
  uint64_t generation;
  uint64_t route_count;
  const char* local_host; /* NULL when no local binding */
  uint16_t local_port;
  uint32_t base_ingress_mode; /* the host's overload policy */
  uint32_t base_local_delivery_mode;
  uint32_t base_remote_outbound_mode;
  uint64_t base_remote_outbound_reply_reserve_slots;
  uint32_t ingress_mode; /* the policy in effect */
  uint32_t local_delivery_mode;
  uint32_t remote_outbound_mode;
  uint64_t remote_outbound_reply_reserve_slots;
} tavrin_v2_runtime_config_t;

/* 0 when valid, else -1. `validation` (optional) receives the code and
 * detail. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_validate_network_options(
    const tavrin_v2_network_options_t* options, tavrin_v2_option_validation_t* validation);
/* Replaces the network options; only before start and before the first
 * route snapshot (else -3). -1 for NULL arguments or invalid options, -2
 * when the hosts cannot be copied (the old options stay). */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_apply_network_options(tavrin_v2_runtime_t* runtime,
                                                                         const tavrin_v2_network_options_t* options);
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_get_network_config(tavrin_v2_runtime_t* runtime,
                                                                      tavrin_v2_network_config_t* out);
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_get_config(tavrin_v2_runtime_t* runtime,
                                                              tavrin_v2_runtime_config_t* out);

/* ------------------------------------------------------------------------ */
/* TCP connection and security settings                                     */
/* ------------------------------------------------------------------------ */

typedef enum tavrin_v2_tcp_connection_mode_t {
  TAVRIN_V2_TCP_CONNECTION_PER_REQUEST = 0, /* a new connection for every request */
  TAVRIN_V2_TCP_CONNECTION_POOLED = 1,      /* pooled persistent connections */
  TAVRIN_V2_TCP_CONNECTION_MODE_2 = 2,      /* not offered by this build */
  TAVRIN_V2_TCP_CONNECTION_MODE_3 = 3       /* not offered by this build */
} tavrin_v2_tcp_connection_mode_t;

/* The resolved TCP connection configuration (size-versioned output). */
typedef struct tavrin_v2_tcp_connection_config_t {
  size_t struct_size;
  uint32_t config_version;
  uint32_t mode; /* tavrin_v2_tcp_connection_mode_t */
  uint64_t applicable_fields;
  uint64_t given_fields;
  uint64_t defaulted_fields;
  uint64_t reserved_one;
  uint32_t max_connections;
  uint32_t reserved;
  uint64_t max_exchanges_per_connection;
  uint64_t idle_timeout_ms;
} tavrin_v2_tcp_connection_config_t;

typedef enum tavrin_v2_tcp_security_mode_t {
  TAVRIN_V2_TCP_SECURITY_PLAINTEXT = 0,
  TAVRIN_V2_TCP_SECURITY_TLS_1 = 1, /* not offered by this build */
  TAVRIN_V2_TCP_SECURITY_TLS_2 = 2  /* not offered by this build */
} tavrin_v2_tcp_security_mode_t;

/* TCP security options (size-versioned input, at least 24 bytes). */
typedef struct tavrin_v2_tcp_security_options_t {
  size_t struct_size;
  uint64_t flags;
  uint32_t mode; /* tavrin_v2_tcp_security_mode_t */
  uint32_t profile;
  uint32_t policy;
  uint32_t reserved;
  uint64_t credential_generation;
  const char* server_name;
  const char* trust_anchors;
  const char* certificate;
  const char* private_key;
} tavrin_v2_tcp_security_options_t;

/* Why an apply call refused or failed (named by
 * tavrin_v2_transport_apply_reason_name). */
typedef enum tavrin_v2_transport_apply_reason_t {
  TAVRIN_V2_TRANSPORT_APPLY_NONE = 0,
  TAVRIN_V2_TRANSPORT_APPLY_INVALID_ARGUMENT = 1,
  TAVRIN_V2_TRANSPORT_APPLY_FEATURE_UNAVAILABLE = 2,
  TAVRIN_V2_TRANSPORT_APPLY_RUNTIME_NOT_CONFIGURABLE = 4,
  TAVRIN_V2_TRANSPORT_APPLY_SECURITY_MODE_CHANGE_REQUIRES_RECREATE = 5,
  TAVRIN_V2_TRANSPORT_APPLY_STALE_CREDENTIAL_GENERATION = 6,
  TAVRIN_V2_TRANSPORT_APPLY_CREDENTIAL_REJECTED = 7,
  TAVRIN_V2_TRANSPORT_APPLY_RESOURCE_FAILURE = 8,
  TAVRIN_V2_TRANSPORT_APPLY_ADAPTER_REJECTED = 9
} tavrin_v2_transport_apply_reason_t;

/* `flags` of tavrin_v2_tcp_connection_options_t. */
enum {
  TAVRIN_V2_TCP_CONNECTION_OPTION_MODE = 0x1, /* required */
  TAVRIN_V2_TCP_CONNECTION_OPTION_MAX_CONNECTIONS = 0x2,
  TAVRIN_V2_TCP_CONNECTION_OPTION_MAX_EXCHANGES = 0x4,
  TAVRIN_V2_TCP_CONNECTION_OPTION_IDLE_TIMEOUT = 0x8
};

/* TCP connection options (size-versioned input, at least 24 bytes; a
 * flagged field must lie within the declared size). Pool fields may be given
 * only in pooled mode, and this build offers pooled mode with its built-in
 * pool settings only. */
typedef struct tavrin_v2_tcp_connection_options_t {
  size_t struct_size;
  uint64_t flags;
  uint32_t mode; /* tavrin_v2_tcp_connection_mode_t */
  uint32_t reserved;
  uint32_t max_connections;
  uint32_t reserved2;
  uint64_t max_exchanges_per_connection;
  uint64_t idle_timeout_ms;
} tavrin_v2_tcp_connection_options_t;

/* Why TCP connection options were refused (size-versioned output). `code`
 * is 0 when valid; `minimum` and `maximum` bound the offending value where
 * one applies. */
typedef struct tavrin_v2_tcp_connection_validation_t {
  size_t struct_size;
  uint32_t code;
  uint32_t reserved;
  uint64_t detail;
  uint64_t minimum;
  uint64_t maximum;
} tavrin_v2_tcp_connection_validation_t;

/* The outcome of applying TCP connection options (size-versioned output, at
 * least 24 bytes). The nested records are written only when the declared
 * size holds them whole. */
typedef struct tavrin_v2_tcp_connection_apply_result_t {
  size_t struct_size;
  int32_t status;
  uint32_t changed;      /* 1 when the configuration in force changed */
  uint32_t apply_reason; /* tavrin_v2_transport_apply_reason_t */
  int32_t state;         /* runtime state, -1 when not read */
  tavrin_v2_tcp_connection_validation_t validation;
  tavrin_v2_tcp_connection_config_t config; /* in force after the call */
} tavrin_v2_tcp_connection_apply_result_t;

/* `flags` of tavrin_v2_tcp_security_options_t. */
enum {
  TAVRIN_V2_TCP_SECURITY_OPTION_MODE = 0x1, /* required */
  TAVRIN_V2_TCP_SECURITY_OPTION_PROFILE = 0x2,
  TAVRIN_V2_TCP_SECURITY_OPTION_POLICY = 0x4,
  TAVRIN_V2_TCP_SECURITY_OPTION_CREDENTIAL_GENERATION = 0x8,
  TAVRIN_V2_TCP_SECURITY_OPTION_SERVER_NAME = 0x10,
  TAVRIN_V2_TCP_SECURITY_OPTION_TRUST_ANCHORS = 0x20,
  TAVRIN_V2_TCP_SECURITY_OPTION_CERTIFICATE = 0x40,
  TAVRIN_V2_TCP_SECURITY_OPTION_PRIVATE_KEY = 0x80
};

/* The TCP security configuration in force (size-versioned output).
 * `server_name` points into the runtime's own copy (empty in plaintext) and
 * stays valid until the next successful security apply or destroy. */
typedef struct tavrin_v2_tcp_security_config_t {
  size_t struct_size;
  uint32_t mode; /* tavrin_v2_tcp_security_mode_t */
  uint32_t profile;
  uint32_t policy;
  uint32_t secured; /* 2 while a TLS mode is in force, else 0 */
  uint64_t credential_generation;
  const char* server_name;
} tavrin_v2_tcp_security_config_t;

/* Security details: the metadata the security layer returned at the last
 * successful apply (all zero in plaintext), around a copy of the server
 * name. Written whole or not at all. */
typedef struct tavrin_v2_tcp_security_details_t {
  uint64_t struct_size;
  uint8_t metadata_head[40];
  char server_name[128]; /* NUL-terminated, zero-filled */
  uint8_t metadata_tail[64];
  uint8_t metadata_last;
  uint8_t padding[7];
} tavrin_v2_tcp_security_details_t;

typedef struct tavrin_v2_tcp_security_info_t {
  size_t struct_size;
  tavrin_v2_tcp_security_config_t config;
  tavrin_v2_tcp_security_details_t details;
} tavrin_v2_tcp_security_info_t;

/* The outcome of applying TCP security options (size-versioned output, at
 * least 24 bytes); nested records as for the connection result. */
typedef struct tavrin_v2_tcp_security_apply_result_t {
  size_t struct_size;
  int32_t status;
  uint32_t changed;
  uint32_t apply_reason; /* tavrin_v2_transport_apply_reason_t */
  int32_t state;         /* runtime state, -1 when not read */
  tavrin_v2_option_validation_t validation;
  tavrin_v2_tcp_security_info_t info; /* in force after the call */
} tavrin_v2_tcp_security_apply_result_t;

/* Validation needs no runtime: 0 when valid, -1 when invalid, -8 for what
 * this build does not offer (TLS modes, connection modes 2 and 3, pool
 * settings). `validation` may be NULL. */
TAVRIN_V2_API tavrin_v2_status_t
tavrin_v2_runtime_validate_tcp_connection_options(const tavrin_v2_tcp_connection_options_t* options,
                                                  tavrin_v2_tcp_connection_validation_t* validation);
TAVRIN_V2_API tavrin_v2_status_t
tavrin_v2_runtime_validate_tcp_security_options(const tavrin_v2_tcp_security_options_t* options,
                                                tavrin_v2_option_validation_t* validation);

/* Connection options apply only before start: -3 afterwards. Invalid options
 * return the validator's status and change nothing. The _ex form also
 * reports the outcome; its `result` must not be NULL and must declare 0 or at
 * least 24 bytes, else -1 with nothing done. */
TAVRIN_V2_API tavrin_v2_status_t
tavrin_v2_runtime_apply_tcp_connection_options(tavrin_v2_runtime_t* runtime,
                                               const tavrin_v2_tcp_connection_options_t* options);
TAVRIN_V2_API tavrin_v2_status_t
tavrin_v2_runtime_apply_tcp_connection_options_ex(tavrin_v2_runtime_t* runtime,
                                                  const tavrin_v2_tcp_connection_options_t* options,
                                                  tavrin_v2_tcp_connection_apply_result_t* result);
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_get_tcp_connection_config(tavrin_v2_runtime_t* runtime,
                                                                           tavrin_v2_tcp_connection_config_t* out);

/* Security options apply before start, and while started when the mode stays
 * the same (-3 otherwise, and always after stop). In a TLS mode each apply
 * needs a higher credential generation than the one in force (-1). */
TAVRIN_V2_API tavrin_v2_status_t
tavrin_v2_runtime_apply_tcp_security_options(tavrin_v2_runtime_t* runtime,
                                             const tavrin_v2_tcp_security_options_t* options);
TAVRIN_V2_API tavrin_v2_status_t
tavrin_v2_runtime_apply_tcp_security_options_ex(tavrin_v2_runtime_t* runtime,
                                                const tavrin_v2_tcp_security_options_t* options,
                                                tavrin_v2_tcp_security_apply_result_t* result);
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_get_tcp_security_config(tavrin_v2_runtime_t* runtime,
                                                                         tavrin_v2_tcp_security_config_t* out);
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_get_tcp_security_info(tavrin_v2_runtime_t* runtime,
                                                                       tavrin_v2_tcp_security_info_t* out);

/* ------------------------------------------------------------------------ */
/* Auth: users, policy, login and authorization                             */
/* ------------------------------------------------------------------------ */

typedef enum tavrin_v2_runtime_auth_role_t {
  TAVRIN_V2_AUTH_ROLE_NONE = 0,
  TAVRIN_V2_AUTH_ROLE_VIEWER = 1,
  TAVRIN_V2_AUTH_ROLE_OPERATOR = 2,
  TAVRIN_V2_AUTH_ROLE_ADMIN = 3
} tavrin_v2_runtime_auth_role_t;

typedef enum tavrin_v2_runtime_auth_scope_t {
  TAVRIN_V2_AUTH_SCOPE_OBSERVE = 1,
  TAVRIN_V2_AUTH_SCOPE_CONTROL = 2,
  TAVRIN_V2_AUTH_SCOPE_ADMIN = 3
} tavrin_v2_runtime_auth_scope_t;

typedef enum tavrin_v2_runtime_auth_access_kind_t {
  TAVRIN_V2_AUTH_ACCESS_OBSERVE = 1,
  TAVRIN_V2_AUTH_ACCESS_CONTROL = 2
} tavrin_v2_runtime_auth_access_kind_t;

typedef enum tavrin_v2_runtime_auth_result_code_t {
  TAVRIN_V2_AUTH_RESULT_OK = 0,
  TAVRIN_V2_AUTH_RESULT_UNAUTHORIZED = 1,
  TAVRIN_V2_AUTH_RESULT_FORBIDDEN = 2,
  TAVRIN_V2_AUTH_RESULT_BAD_REQUEST = 3, /* named, never produced */
  TAVRIN_V2_AUTH_RESULT_BAD_STATE = 4
} tavrin_v2_runtime_auth_result_code_t;

/* One user (size-versioned input, 32 bytes; must declare 0 or at least 28,
 * up to and including `role`). Arrays of users have a fixed stride of
 * sizeof(tavrin_v2_auth_user_t) whatever each entry declares. */
typedef struct tavrin_v2_auth_user_t {
  size_t struct_size;
  const char* name;   /* non-empty, unique within the table */
  const char* secret; /* non-empty; the runtime keeps only a salted digest */
  uint32_t role;      /* 1 to 3 */
} tavrin_v2_auth_user_t;

/* The user table (size-versioned input, 24 bytes; must declare 0 or 24). */
typedef struct tavrin_v2_auth_config_t {
  size_t struct_size;
  const tavrin_v2_auth_user_t* users;
  uint64_t user_count; /* at most 32; 0 empties the table */
} tavrin_v2_auth_config_t;

/* Minimum roles (size-versioned, 16 bytes). A runtime starts with observe 0
 * and control 2. Valid: observe 0 to 3, control 2 or 3 and not below
 * observe. */
typedef struct tavrin_v2_auth_policy_t {
  size_t struct_size;
  uint32_t observe_min_role;
  uint32_t control_min_role;
} tavrin_v2_auth_policy_t;

/* Kept by the host and passed to the _with_auth_context functions
 * (size-versioned, 16 bytes; a declared size from 1 to 15 is invalid). The
 * runtime keeps no sessions: a context stays valid until the host clears it. */
typedef struct tavrin_v2_auth_context_t {
  size_t struct_size;
  uint32_t authenticated; /* 0 or 1 */
  uint32_t role;          /* 1 to 3 when authenticated, else 0 */
} tavrin_v2_auth_context_t;

/* A decision (size-versioned output, 16 bytes). */
typedef struct tavrin_v2_auth_result_t {
  size_t struct_size;
  uint32_t code; /* tavrin_v2_runtime_auth_result_code_t */
  uint32_t role; /* the role the decision concerned, 0 when none */
} tavrin_v2_auth_result_t;

/* Size-versioned output, 48 bytes. */
typedef struct tavrin_v2_auth_config_summary_t {
  size_t struct_size;
  uint32_t enabled; /* 1 when at least one user is configured */
  uint64_t user_count;
  uint64_t viewer_count;
  uint64_t operator_count;
  uint64_t admin_count;
} tavrin_v2_auth_config_summary_t;

/* 0 when the table would be accepted, -1 otherwise, -2 out of memory. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_validate_auth_config(const tavrin_v2_auth_config_t* config);
/* Replaces the user table while created or started (event 12); -1 for NULL
 * or an invalid table, -2 out of memory, -3 after stop. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_apply_auth_config(tavrin_v2_runtime_t* runtime,
                                                                     const tavrin_v2_auth_config_t* config);
TAVRIN_V2_API tavrin_v2_status_t
tavrin_v2_runtime_get_auth_config_summary(tavrin_v2_runtime_t* runtime, tavrin_v2_auth_config_summary_t* summary);
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_validate_auth_policy(const tavrin_v2_auth_policy_t* policy);
/* Stores the policy while created or started (event 17); -1 for NULL or an
 * invalid policy, -3 after stop. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_apply_auth_policy(tavrin_v2_runtime_t* runtime,
                                                                     const tavrin_v2_auth_policy_t* policy);
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_get_auth_policy(tavrin_v2_runtime_t* runtime,
                                                                   tavrin_v2_auth_policy_t* policy);

/* Decisions return 0 with the outcome in `result` (-1 for NULL arguments):
 * code 0 with the user's role, 1 for an unknown name or a wrong secret, 4
 * after stop. Events 13 and 14 report the outcome (none after stop). */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_authenticate(tavrin_v2_runtime_t* runtime, const char* name,
                                                                const char* secret,
                                                                tavrin_v2_auth_result_t* result);
/* Authenticates and fills `context` ({1, role} on success, else {0, 0}). */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_login(tavrin_v2_runtime_t* runtime, const char* name,
                                                         const char* secret, tavrin_v2_auth_context_t* context,
                                                         tavrin_v2_auth_result_t* result);
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_clear_auth_context(tavrin_v2_auth_context_t* context);

/* The role/scope matrix without a runtime: viewer observes, operator also
 * controls, admin also administers. -1 for a NULL result, a scope outside
 * 1 to 3 or a role above 3. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_authorize_scope(uint32_t role, uint32_t scope,
                                                                   tavrin_v2_auth_result_t* result);
/* The matrix on a runtime: code 4 after stop, else as above with event 15
 * or 16 (`a` role, `b` scope). */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_authorize(tavrin_v2_runtime_t* runtime, uint32_t role,
                                                             uint32_t scope, tavrin_v2_auth_result_t* result);
/* A role against the policy minimum of an access kind (1 observe, 2
 * control): code 2 below it, else 0; 4 after stop. No event. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_authorize_access(tavrin_v2_runtime_t* runtime, uint32_t role,
                                                                    uint32_t access_kind,
                                                                    tavrin_v2_auth_result_t* result);
/* The check every _with_auth_context function runs. -1 for NULL arguments,
 * a bad access kind or an invalid context (result untouched); a context that
 * is not authenticated gives code 1 without an event; otherwise as
 * tavrin_v2_runtime_authorize_access, with event 15 or 16 (`a` role, `b`
 * access kind). */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_authorize_context_access(tavrin_v2_runtime_t* runtime,
                                                                            const tavrin_v2_auth_context_t* context,
                                                                            uint32_t access_kind,
                                                                            tavrin_v2_auth_result_t* result);

/* Gated variants. Every _with_auth_context function takes the runtime, the
 * context, its own arguments and the auth result last: -1 for any NULL
 * argument or an invalid context; when the decision is not 0 the output gets
 * its all-zero form (struct_size written back) and 0 is returned; otherwise
 * the plain function's status. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_get_auth_config_summary_with_auth_context(
    tavrin_v2_runtime_t* runtime, const tavrin_v2_auth_context_t* context, tavrin_v2_auth_config_summary_t* summary,
    tavrin_v2_auth_result_t* result);
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_get_auth_policy_with_auth_context(
    tavrin_v2_runtime_t* runtime, const tavrin_v2_auth_context_t* context, tavrin_v2_auth_policy_t* policy,
    tavrin_v2_auth_result_t* result);

/* ------------------------------------------------------------------------ */
/* Topology, route catalog, statistics, health and the monitor snapshot     */
/* ------------------------------------------------------------------------ */

/* A deep copy of the active route table (no size field: fixed layout of 48
 * bytes on 64-bit targets). Owned by the host and released with
 * tavrin_v2_runtime_free_topology_snapshot; it stays valid after the runtime
 * applies a newer snapshot or is destroyed. Each route and endpoint carries
 * the values the runtime routes by (weights at least 1; endpoint flags
 * local 0x1 and unavailable 0x2); an empty key hint is NULL. */
typedef struct tavrin_v2_topology_snapshot_t {
  uint32_t snapshot_present; /* 1 when a route snapshot is active */
  uint64_t generation;       /* 0 when none */
  char* local_host;          /* the listening host; NULL when none */
  uint16_t local_port;       /* 0 when none */
  uint64_t route_count;
  tavrin_v2_control_route_t* routes; /* `route_count` routes; NULL when none */
} tavrin_v2_topology_snapshot_t;

/* One route of the catalog (72 bytes): endpoint counts instead of
 * endpoints. local + remote = unavailable + available = endpoint_count. */
typedef struct tavrin_v2_route_catalog_entry_t {
  char* target;
  int32_t strategy;     /* tavrin_v2_route_strategy_t; tavrin_v2_route_strategy_name */
  char* route_key_hint; /* NULL when none */
  uint32_t flags;       /* tavrin_v2_route_flag_t bits */
  uint64_t endpoint_count;
  uint64_t local_endpoints;       /* flag 0x1 set */
  uint64_t remote_endpoints;      /* flag 0x1 clear */
  uint64_t unavailable_endpoints; /* flag 0x2 set */
  uint64_t available_endpoints;   /* flag 0x2 clear */
} tavrin_v2_route_catalog_entry_t;

/* The routes of the active snapshot, one entry each (no size field: 32
 * bytes). Owned by the host; released with
 * tavrin_v2_runtime_free_route_catalog. */
typedef struct tavrin_v2_route_catalog_t {
  uint32_t snapshot_present;
  uint64_t generation;
  uint64_t route_count;
  tavrin_v2_route_catalog_entry_t* entries; /* NULL when none */
} tavrin_v2_route_catalog_t;

/* 0, -1 for NULL arguments, -2 out of memory (the output is then zero). */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_get_topology_snapshot(tavrin_v2_runtime_t* runtime,
                                                                        tavrin_v2_topology_snapshot_t* out);
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_get_route_catalog(tavrin_v2_runtime_t* runtime,
                                                                    tavrin_v2_route_catalog_t* out);
/* Free what the copy owns and zero it; NULL and a zeroed record are
 * ignored, so a second call is harmless. */
TAVRIN_V2_API void tavrin_v2_runtime_free_topology_snapshot(tavrin_v2_topology_snapshot_t* snapshot);
TAVRIN_V2_API void tavrin_v2_runtime_free_route_catalog(tavrin_v2_route_catalog_t* catalog);

/* The runtime's counters and gauges (size-versioned output, 504 bytes; the
 * outbound lanes' drop counters follow in tavrin_v2_runtime_stats_ex_t).
 * "Since start" values are reset by start (not by stop); the two
 * *_since_create counters never are. Fields are read one by one, so two of
 * them may disagree by events in flight. */
typedef struct tavrin_v2_runtime_stats_t {
  size_t struct_size;
  uint64_t generation;  /* active snapshot, 0 when none */
  uint64_t route_count; /* routes in the active snapshot */
  uint32_t state;       /* tavrin_v2_runtime_state_name */
  int64_t queue_capacity;
  uint64_t ingress_depth;
  uint64_t ingress_high_water;          /* since start */
  uint64_t queue_rejections;            /* envelopes refused by a full ring (also submissions refused with -6) */
  uint64_t route_misses;                /* deadletters with reason route_miss */
  uint64_t deadletters_emitted;         /* every deadletter built or forwarded */
  uint64_t delivery_failed_deadletters; /* reason delivery_failed */
  uint64_t remote_transport_failures;   /* reason remote_transport_failed */
  uint64_t transport_submissions;       /* remote delivery attempts handed to TCP */
  uint64_t transport_connections_opened;
  uint64_t transport_connect_failures;
  uint64_t request_max_frame_size; /* of the request pipe */
  uint64_t reserved_zero;
  uint64_t delivered_request_lane_capacity;
  uint64_t delivered_request_lane_depth;
  uint64_t delivered_request_lane_high_water;
  uint64_t delivered_request_lane_waits; /* handoffs that waited for room */
  uint64_t response_lane_capacity;
  uint64_t response_lane_depth;
  uint64_t response_lane_high_water;
  uint64_t response_lane_waits;
  uint64_t deadletter_lane_capacity;
  uint64_t deadletter_lane_depth;
  uint64_t deadletter_lane_high_water;
  uint64_t deadletter_lane_waits;
  uint64_t remote_reply_timeouts; /* outbound (reason remote_reply_timeout) and inbound */
  uint64_t late_remote_replies_dropped;
  uint64_t remote_queue_capacity;
  uint64_t remote_queue_depth;
  uint64_t remote_queue_high_water;
  uint64_t remote_queue_rejections; /* ring full or reply reserve */
  uint64_t remote_expired_drops;    /* drop_expired_first */
  uint64_t endpoint_unavailable;
  uint64_t remote_responses_forwarded;
  uint64_t remote_deadletters_forwarded;
  uint64_t drained_routes; /* routes whose endpoints are all unavailable */
  uint64_t control_rejections;
  uint64_t control_rejected_invalid;   /* status -1 */
  uint64_t control_rejected_stale;     /* status -4 */
  uint64_t control_rejected_bad_state; /* status -3 */
  uint64_t control_rejected_io;        /* status -5 */
  uint64_t remote_reply_reserve;       /* in effect */
  uint64_t reply_reserve_rejections;   /* one-way jobs refused by the reserve */
  uint32_t ingress_overload_mode;      /* in effect */
  uint32_t local_overload_mode;
  uint32_t remote_overload_mode;
  uint64_t monitor_signals_written;     /* since start */
  uint64_t monitor_signals_not_written; /* since start: signal still unread or write failed */
  uint64_t monitor_signals_written_since_create;
  uint64_t monitor_signals_not_written_since_create;
  uint64_t local_queue_capacity;
  uint64_t local_queue_depth;
  uint64_t local_queue_high_water;
  uint64_t delivered_request_lane_direct_writes; /* written by the producing thread */
  uint64_t response_lane_direct_writes;
  uint64_t deadletter_lane_direct_writes;
  uint64_t one_way_policy_drops; /* drop_one_way_first */
  uint64_t remote_failover_attempts;
  uint64_t remote_failover_recoveries; /* responses after at least one failover */
  uint64_t remote_failover_exhausted;
} tavrin_v2_runtime_stats_t;

/* The statistics record followed by the counters below (536 bytes). Pass
 * `&ex.base` to tavrin_v2_runtime_get_stats with
 * `ex.base.struct_size = sizeof ex`: a declared size above 504 asks for the
 * counters below (as far as it reaches) and reads 536 afterwards; 0 or at
 * most 504 gets the statistics record alone, as before. The monitor
 * snapshot embeds only the 504-byte record. */
typedef struct tavrin_v2_runtime_stats_ex_t {
  tavrin_v2_runtime_stats_t base;
  /* Since start: frames each outbound pipe's lane dropped without the host
   * getting them whole (the host stopped reading at stop, stop's bound ran
   * out, or the pipe broke). Each stop reports them in the event
   * lane_frames_dropped. */
  uint64_t delivered_request_lane_dropped;
  uint64_t response_lane_dropped;
  uint64_t deadletter_lane_dropped;
  /* Since start: replies (responses and deadletters) to requests from peer
   * runtimes that were taken for writing and did not reach the peer whole:
   * the write failed, the peer stopped reading, or stop came first. Each is
   * also recorded as an inbound remote_transport_failed event. */
  uint64_t remote_replies_unsent;
} tavrin_v2_runtime_stats_ex_t;

/* Size-versioned output, 24 bytes. `flags` are tavrin_v2_health_flag_t
 * bits. */
typedef struct tavrin_v2_runtime_health_t {
  size_t struct_size;
  uint32_t state;
  uint32_t flags;
  uint64_t generation;
} tavrin_v2_runtime_health_t;

/* One consistent look at the runtime (no size field: the caller provides
 * all 592 bytes). The embedded records are full size; the topology is owned
 * by the snapshot and released with tavrin_v2_runtime_free_monitor_snapshot. */
typedef struct tavrin_v2_monitor_snapshot_t {
  uint64_t change_sequence; /* the runtime's change sequence at capture */
  uint64_t captured_at_ns;  /* monotonic clock */
  tavrin_v2_runtime_health_t health;
  tavrin_v2_runtime_stats_t stats;
  tavrin_v2_topology_snapshot_t topology;
} tavrin_v2_monitor_snapshot_t;

/* 0, or -1 for NULL arguments. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_get_stats(tavrin_v2_runtime_t* runtime,
                                                            tavrin_v2_runtime_stats_t* out);
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_get_health(tavrin_v2_runtime_t* runtime,
                                                             tavrin_v2_runtime_health_t* out);
/* 0; -1 for NULL arguments, -5 when the clock cannot be read, -2 out of
 * memory. `out` is written only on success. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_get_monitor_snapshot(tavrin_v2_runtime_t* runtime,
                                                                       tavrin_v2_monitor_snapshot_t* out);
/* Frees the topology and zeroes the record; NULL is ignored, a second call
 * is harmless. */
TAVRIN_V2_API void tavrin_v2_runtime_free_monitor_snapshot(tavrin_v2_monitor_snapshot_t* snapshot);

/* Gated variants (observe access), as the other _with_auth_context calls.
 * The topology, catalog and monitor variants zero their whole output before
 * the context is checked. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_get_topology_snapshot_with_auth_context(
    tavrin_v2_runtime_t* runtime, const tavrin_v2_auth_context_t* context, tavrin_v2_topology_snapshot_t* out,
    tavrin_v2_auth_result_t* result);
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_get_route_catalog_with_auth_context(
    tavrin_v2_runtime_t* runtime, const tavrin_v2_auth_context_t* context, tavrin_v2_route_catalog_t* out,
    tavrin_v2_auth_result_t* result);
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_get_stats_with_auth_context(
    tavrin_v2_runtime_t* runtime, const tavrin_v2_auth_context_t* context, tavrin_v2_runtime_stats_t* out,
    tavrin_v2_auth_result_t* result);
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_get_health_with_auth_context(
    tavrin_v2_runtime_t* runtime, const tavrin_v2_auth_context_t* context, tavrin_v2_runtime_health_t* out,
    tavrin_v2_auth_result_t* result);
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_get_monitor_snapshot_with_auth_context(
    tavrin_v2_runtime_t* runtime, const tavrin_v2_auth_context_t* context, tavrin_v2_monitor_snapshot_t* out,
    tavrin_v2_auth_result_t* result);

/* ------------------------------------------------------------------------ */
/* Info and capabilities                                                    */
/* ------------------------------------------------------------------------ */

typedef struct tavrin_v2_runtime_info_t {
  size_t struct_size;
  uint32_t abi_version;
  uint32_t feature_flags;
  const char* version;
  const char* source_revision;
  const char* transport_provider;
  const char* allocator_backend;
  const char* docs_hint;
  const char* transport_profile;
  uint32_t transport_profile_version;
  uint32_t reserved_one;
  const char* build;
} tavrin_v2_runtime_info_t;

typedef struct tavrin_v2_runtime_capabilities_t {
  size_t struct_size;
  uint32_t capabilities_version;
  uint32_t reserved;
  uint64_t connection_features;
  uint64_t reserved_features;
  uint64_t security_features;
  uint32_t reserved_one;
  uint32_t reserved2;
} tavrin_v2_runtime_capabilities_t;

typedef struct tavrin_v2_runtime_edition_t {
  size_t struct_size;
  uint32_t edition_version;
  const char* edition;
  const char* edition_profile;
  const char* release_channel;
  const char* edition_option;
  const char* edition_note;
} tavrin_v2_runtime_edition_t;

typedef struct tavrin_v2_runtime_core_info_t {
  size_t struct_size;
  tavrin_v2_runtime_info_t info;
  tavrin_v2_runtime_edition_t edition;
  tavrin_v2_runtime_capabilities_t capabilities;
} tavrin_v2_runtime_core_info_t;

typedef enum tavrin_v2_runtime_surface_t {
  TAVRIN_V2_RUNTIME_SURFACE_DISCOVERY = 1,
  TAVRIN_V2_RUNTIME_SURFACE_OBSERVE = 2,
  TAVRIN_V2_RUNTIME_SURFACE_EVENT_LOG = 3,
  TAVRIN_V2_RUNTIME_SURFACE_CONTROL = 4,
  TAVRIN_V2_RUNTIME_SURFACE_REQUEST_DRIVER = 5
} tavrin_v2_runtime_surface_t;

TAVRIN_V2_API int32_t tavrin_v2_runtime_get_abi_version(void);
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_get_info(tavrin_v2_runtime_info_t* info);
TAVRIN_V2_API tavrin_v2_status_t
tavrin_v2_runtime_get_capabilities(tavrin_v2_runtime_capabilities_t* capabilities);
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_get_core_info(tavrin_v2_runtime_core_info_t* info);
TAVRIN_V2_API const char* tavrin_v2_runtime_surface_profile_name(uint32_t surface);
TAVRIN_V2_API uint32_t tavrin_v2_runtime_surface_required_features(uint32_t surface);
/* 1 when `available` covers every feature the surface needs, else 0;
 * `missing` (optional) gets the needed bits that are absent. */
TAVRIN_V2_API int32_t tavrin_v2_runtime_surface_check_features(uint32_t available, uint32_t surface,
                                                               uint32_t* missing);

/* ------------------------------------------------------------------------ */
/* File SHA-256                                                             */
/* ------------------------------------------------------------------------ */

/* The digest (32 raw bytes) and byte count of a file, as a host passes them
 * when it submits a send or prepares a receive. `path` is UTF-8.
 * 0; -1 for a null pointer or an empty path; -5 when the file cannot be
 * opened, positioned or read. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_file_sha256_path(const char* path, uint8_t* digest32, uint64_t* size);

/* ------------------------------------------------------------------------ */
/* File lane: transfer states and result codes                              */
/* ------------------------------------------------------------------------ */

/* State of a transfer; the same numbers travel in the lanes' statuses.
 * 6, 8, 9 and 10 are finished; paused (7) is not. */
typedef enum tavrin_v2_file_transfer_state_t {
  TAVRIN_V2_FILE_TRANSFER_STATE_PREPARED = 1,     /* receive side: prepared, no offer accepted yet */
  TAVRIN_V2_FILE_TRANSFER_STATE_QUEUED = 2,       /* send side: waiting for a sender thread */
  TAVRIN_V2_FILE_TRANSFER_STATE_CONNECTING = 3,   /* send side: hashing, connecting, offering */
  TAVRIN_V2_FILE_TRANSFER_STATE_TRANSFERRING = 4, /* file bytes moving; on the wire, offer accepted */
  TAVRIN_V2_FILE_TRANSFER_STATE_VERIFYING = 5,    /* receive side: hashing the staging file */
  TAVRIN_V2_FILE_TRANSFER_STATE_COMPLETED = 6,    /* verified and published */
  TAVRIN_V2_FILE_TRANSFER_STATE_PAUSED = 7,       /* recoverable failure; a new send resumes */
  TAVRIN_V2_FILE_TRANSFER_STATE_REJECTED = 8,     /* the receiver refused the offer */
  TAVRIN_V2_FILE_TRANSFER_STATE_FAILED = 9,       /* failed; the result code says why */
  TAVRIN_V2_FILE_TRANSFER_STATE_CANCELED = 10     /* canceled by a host, or by stop before start */
} tavrin_v2_file_transfer_state_t;

/* Outcome of a transfer. 5 has no name: never produced, accepted on the wire. */
typedef enum tavrin_v2_file_transfer_result_t {
  TAVRIN_V2_FILE_TRANSFER_RESULT_NONE = 0,
  TAVRIN_V2_FILE_TRANSFER_RESULT_OK = 1,
  TAVRIN_V2_FILE_TRANSFER_RESULT_NOT_PREPARED = 2,
  TAVRIN_V2_FILE_TRANSFER_RESULT_TOKEN_MISMATCH = 3,
  TAVRIN_V2_FILE_TRANSFER_RESULT_OFFER_MISMATCH = 4,
  TAVRIN_V2_FILE_TRANSFER_RESULT_STORAGE_FAILED = 6,
  TAVRIN_V2_FILE_TRANSFER_RESULT_DIGEST_MISMATCH = 7,
  TAVRIN_V2_FILE_TRANSFER_RESULT_INTERRUPTED = 8,
  TAVRIN_V2_FILE_TRANSFER_RESULT_TIMED_OUT = 9,
  TAVRIN_V2_FILE_TRANSFER_RESULT_ALREADY_ACTIVE = 10,
  TAVRIN_V2_FILE_TRANSFER_RESULT_PROTOCOL_ERROR = 11,
  TAVRIN_V2_FILE_TRANSFER_RESULT_SOURCE_CHANGED = 12,
  TAVRIN_V2_FILE_TRANSFER_RESULT_INTERNAL_ERROR = 13,
  TAVRIN_V2_FILE_TRANSFER_RESULT_CANCELED = 14,
  TAVRIN_V2_FILE_TRANSFER_RESULT_SECURITY_CONFIG_INVALID = 15,
  TAVRIN_V2_FILE_TRANSFER_RESULT_SECURITY_HANDSHAKE_FAILED = 16,
  TAVRIN_V2_FILE_TRANSFER_RESULT_PEER_CERT_UNTRUSTED = 17,
  TAVRIN_V2_FILE_TRANSFER_RESULT_PEER_CERT_EXPIRED = 18,
  TAVRIN_V2_FILE_TRANSFER_RESULT_PEER_IDENTITY_MISMATCH = 19,
  TAVRIN_V2_FILE_TRANSFER_RESULT_CLIENT_CERT_REQUIRED = 20
} tavrin_v2_file_transfer_result_t;

/* ------------------------------------------------------------------------ */
/* File lane                                                                */
/* ------------------------------------------------------------------------ */

/* Lane-style structs: `struct_size` must reach the minimum each gives (0 is
 * refused like any smaller value), a larger value is accepted, and it is
 * never written back. Output structs are zeroed after `struct_size` before
 * they are filled. Times are monotonic nanoseconds, raw. */

typedef struct tavrin_v2_file_lane_t tavrin_v2_file_lane_t;

/* Role bits of tavrin_v2_file_lane_config_t.flags. */
enum {
  TAVRIN_V2_FILE_LANE_FLAG_SENDER = 0x1,  /* the lane sends files */
  TAVRIN_V2_FILE_LANE_FLAG_RECEIVER = 0x2 /* the lane listens and receives files */
};

/* A transfer record is named by its direction and transfer id. */
enum {
  TAVRIN_V2_FILE_TRANSFER_DIRECTION_SEND = 1,
  TAVRIN_V2_FILE_TRANSFER_DIRECTION_RECEIVE = 2
};

/* Security settings of a file lane or a stream lane (at least 56 bytes;
 * never written back). This build carries no TLS provider: only mode 0
 * (plaintext) creates a lane; modes 1 and 2 validate and then fail with -8.
 * In mode 0 the four texts are neither checked nor copied. */
typedef struct tavrin_v2_lane_security_config_t {
  size_t struct_size;
  uint32_t mode;     /* 0 plaintext, 1 and 2 TLS */
  uint32_t reserved; /* must be 0 */
  uint64_t credential_generation;
  const char* server_name;      /* optional, at most 255 characters */
  const char* ca_path;          /* at most 4,096 characters */
  const char* certificate_path; /* at most 4,096 characters */
  const char* private_key_path; /* at most 4,096 characters */
} tavrin_v2_lane_security_config_t;

/* Lane configuration (at least 88 bytes; 96 makes `security` readable).
 * A zero selects the default of that field alone. */
typedef struct tavrin_v2_file_lane_config_t {
  size_t struct_size;
  uint32_t flags;                     /* TAVRIN_V2_FILE_LANE_FLAG_* : 1, 2 or 3 */
  const char* bind_host;              /* IPv4 dotted text; NULL or "" listens on every address */
  uint16_t port;                      /* 0 lets the system choose */
  uint64_t max_transfers;             /* 0: 8; above 64 is lowered to 64 */
  uint64_t max_file_size;             /* 0: 4 GiB; below 2^63 */
  uint32_t io_timeout_ms;             /* 0: 30,000 */
  uint64_t checkpoint_interval_bytes; /* 0: 4 MiB */
  uint64_t progress_interval_bytes;   /* 0: 1 MiB */
  uint32_t progress_interval_ms;      /* 0: 250 */
  uint32_t sender_threads;            /* 0: 1; at most 4 */
  uint32_t receiver_threads;          /* 0: 1; at most 4 */
  const tavrin_v2_lane_security_config_t* security; /* NULL: plaintext */
} tavrin_v2_file_lane_config_t;

/* One transfer as the host sees it (at least 256 bytes). */
typedef struct tavrin_v2_file_transfer_snapshot_t {
  size_t struct_size;
  uint32_t direction; /* TAVRIN_V2_FILE_TRANSFER_DIRECTION_* */
  uint32_t state;     /* tavrin_v2_file_transfer_state_t */
  uint32_t result;    /* tavrin_v2_file_transfer_result_t */
  uint32_t reserved0;
  uint64_t size;
  uint64_t bytes_transferred;
  uint64_t committed_offset;      /* receive: held durably; send: where this attempt resumed */
  uint32_t progress_millipercent; /* 0 to 100,000 */
  uint32_t cancel_requested;      /* 1 once a cancel was asked for */
  uint64_t sequence;              /* change sequence of the record */
  uint64_t created_ns;
  uint64_t started_ns;
  uint64_t updated_ns;
  uint64_t finished_ns; /* 0 while not finished */
  char message[160];
} tavrin_v2_file_transfer_snapshot_t;

/* Lane statistics (at least 128 bytes). The last nine only grow. */
typedef struct tavrin_v2_file_lane_stats_t {
  size_t struct_size;
  uint64_t max_transfers;
  uint64_t queued_sends;
  uint64_t prepared_receives;
  uint64_t active_sends;
  uint64_t active_receives;
  uint64_t records;
  uint64_t sends_submitted;
  uint64_t receives_prepared;
  uint64_t sends_completed;
  uint64_t receives_completed;
  uint64_t sends_failed;
  uint64_t receives_failed;
  uint64_t cancellations;
  uint64_t bytes_sent;     /* sizes of completed sends */
  uint64_t bytes_received; /* sizes of completed receives */
} tavrin_v2_file_lane_stats_t;

/* A file the host expects to receive (at least 72 bytes). */
typedef struct tavrin_v2_file_receive_spec_t {
  size_t struct_size;
  const char* transfer_id;      /* 1 to 64 of A-Z a-z 0-9 . _ - */
  const char* token;            /* 1 to 128 characters the sender must present */
  const char* destination_path; /* UTF-8, 1 to 4,096 characters */
  uint64_t size;                /* 1 to max_file_size */
  uint8_t sha256[32];
} tavrin_v2_file_receive_spec_t;

/* A file to send (at least 96 bytes). */
typedef struct tavrin_v2_file_send_spec_t {
  size_t struct_size;
  const char* transfer_id;
  const char* token;
  const char* host; /* receiving lane, 1 to 255 characters */
  uint16_t port;    /* not 0 */
  const char* source_path;
  uint64_t size; /* the size the source must have */
  uint8_t sha256[32];
  uint32_t timeout_ms; /* 0: the lane's io_timeout_ms */
} tavrin_v2_file_send_spec_t;

/* Creates a lane (state created). -1 bad configuration; -2 out of memory;
 * -8 a security mode this build cannot offer. *out is NULL on failure. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_file_lane_create_ex(const tavrin_v2_file_lane_config_t* config,
                                                            tavrin_v2_file_lane_t** out);
/* The same; NULL on any failure. */
TAVRIN_V2_API tavrin_v2_file_lane_t* tavrin_v2_file_lane_create(const tavrin_v2_file_lane_config_t* config);
/* Opens the listener (receiver role) and starts the threads. -3 unless
 * created; -1 a bind host that is not IPv4 text; -5 listener failure; -2 a
 * thread could not be started (the lane stays created). */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_file_lane_start(tavrin_v2_file_lane_t* lane);
/* Stops and joins the threads; queued sends end canceled. Records stay
 * readable. A stopped lane cannot be started again. 0 also when stopped. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_file_lane_stop(tavrin_v2_file_lane_t* lane);
/* Stops, then releases the lane. NULL does nothing. */
TAVRIN_V2_API void tavrin_v2_file_lane_destroy(tavrin_v2_file_lane_t* lane);
/* The listener's port; -3 unless started with the receiver role. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_file_lane_get_bound_port(tavrin_v2_file_lane_t* lane, uint16_t* port);

/* -3 when the lane holds no record with that id and direction. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_file_lane_get_transfer(tavrin_v2_file_lane_t* lane, const char* transfer_id,
                                                               uint32_t direction,
                                                               tavrin_v2_file_transfer_snapshot_t* snapshot);
/* Returns once the record's sequence is above `after_sequence` (at once
 * for 0). -6 when `timeout_ms` passes first (at once for 0); -3 when the
 * record goes, or the lane stops without a newer change. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_file_lane_wait_transfer(tavrin_v2_file_lane_t* lane,
                                                                const char* transfer_id, uint32_t direction,
                                                                uint64_t after_sequence, uint32_t timeout_ms,
                                                                tavrin_v2_file_transfer_snapshot_t* snapshot);
/* Queued sends and prepared or paused transfers end canceled at once; a
 * running one is ended by its engine. 0 also for a finished record. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_file_lane_cancel_transfer(tavrin_v2_file_lane_t* lane,
                                                                  const char* transfer_id, uint32_t direction);
/* Removes a finished or paused record (and an idle receive's slot); -3 for a
 * running one. Staging files stay. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_file_lane_forget_transfer(tavrin_v2_file_lane_t* lane,
                                                                  const char* transfer_id, uint32_t direction);
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_file_lane_get_stats(tavrin_v2_file_lane_t* lane,
                                                            tavrin_v2_file_lane_stats_t* stats);

/* Announces a file this lane will accept (created or started lane with the
 * receiver role): makes (or keeps, to resume from) the staging file
 * `<destination>.tavrin-part` and its checkpoint
 * `<destination>.tavrin-part.checkpoint`; only publication removes them.
 * Resumes from the checkpoint when one is found. -3 when it
 * is being received now or its paths clash with another receive's; -6 no
 * room; -7 stopped; -5 staging storage failure. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_file_lane_prepare_receive(tavrin_v2_file_lane_t* lane,
                                                                  const tavrin_v2_file_receive_spec_t* spec);
/* Queues a send (started lane with the sender role); the source is opened
 * now. -5 source cannot be opened; -3 not started, or the same id is under
 * way; -6 no room; -7 stopped. Submitting a paused transfer again resumes it. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_file_lane_submit_send(tavrin_v2_file_lane_t* lane,
                                                              const tavrin_v2_file_send_spec_t* spec);

/* ------------------------------------------------------------------------ */
/* Calls gated by an auth context                                           */
/* ------------------------------------------------------------------------ */

/* -1 for any NULL pointer; a failing context check's status as is; a denied
 * context gets an all-zero output and 0; an allowed one the plain call. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_get_event_log_snapshot_with_auth_context(
    tavrin_v2_runtime_t* runtime, const tavrin_v2_auth_context_t* context, uint64_t after, uint64_t max,
    tavrin_v2_event_log_snapshot_t* out, tavrin_v2_auth_result_t* result);
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_get_config_with_auth_context(tavrin_v2_runtime_t* runtime,
                                                                               const tavrin_v2_auth_context_t* context,
                                                                               tavrin_v2_runtime_config_t* out,
                                                                               tavrin_v2_auth_result_t* result);


/* Control application gated by an auth context (control access): -1 for
 * any NULL pointer or empty bytes, nothing recorded; a failing context check's
 * status as is; a denied context gets its decision in `result`, nothing is
 * applied and 0 is returned; an allowed one applies as the plain call. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_apply_control_envelope_with_auth_context(
    tavrin_v2_runtime_t* runtime, const tavrin_v2_auth_context_t* context, const void* bytes, size_t length,
    tavrin_v2_auth_result_t* result);
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_runtime_apply_control_snapshot_with_auth_context(
    tavrin_v2_runtime_t* runtime, const tavrin_v2_auth_context_t* context,
    const tavrin_v2_control_snapshot_t* snapshot, tavrin_v2_auth_result_t* result);

/* ------------------------------------------------------------------------ */
/* Stream lane: pressure                                                    */
/* ------------------------------------------------------------------------ */

/* Pressure level of a stream session. */
typedef enum tavrin_v2_stream_pressure_level_t {
  TAVRIN_V2_STREAM_PRESSURE_INACTIVE = 0,  /* neither streaming nor canceling */
  TAVRIN_V2_STREAM_PRESSURE_NORMAL = 1,    /* live, nothing pressured */
  TAVRIN_V2_STREAM_PRESSURE_ELEVATED = 2,  /* a credit wait, or an operation past the warn threshold */
  TAVRIN_V2_STREAM_PRESSURE_CRITICAL = 3,  /* pressure in force past the critical threshold */
  TAVRIN_V2_STREAM_PRESSURE_RECOVERING = 4 /* pressure ended less than the hold time ago */
} tavrin_v2_stream_pressure_level_t;

/* Reason bits: what the session is pressured by (or, while recovering, was). */
typedef enum tavrin_v2_stream_pressure_reason_t {
  TAVRIN_V2_STREAM_PRESSURE_REASON_CREDIT = 0x1,        /* publisher waiting for credit */
  TAVRIN_V2_STREAM_PRESSURE_REASON_SEND = 0x2,          /* publisher sending a frame */
  TAVRIN_V2_STREAM_PRESSURE_REASON_HOST_CALLBACK = 0x4, /* subscriber in the consumer callback */
  TAVRIN_V2_STREAM_PRESSURE_REASON_RECEIVE = 0x8        /* subscriber waiting for a header or payload */
} tavrin_v2_stream_pressure_reason_t;

/* Size-versioned output (lane style: struct_size must reach the full 120
 * bytes; it is never written back). Times are monotonic nanoseconds, raw. */
typedef struct tavrin_v2_stream_pressure_snapshot_t {
  size_t struct_size;
  uint32_t direction; /* 1 publish, 2 subscribe */
  uint32_t level;     /* tavrin_v2_stream_pressure_level_t */
  uint32_t reasons;   /* tavrin_v2_stream_pressure_reason_t bits */
  uint32_t credit;    /* publisher's send credit; 0 for a subscription */
  uint32_t window;
  uint64_t pressure_sequence;
  uint64_t pressure_transitions;
  uint64_t captured_at_ns;
  uint64_t changed_at_ns;
  uint64_t pressured_since_ns; /* 0 when nothing is pressured now */
  uint64_t last_delivery_at_ns;
  uint64_t delivery_rate; /* payload bytes per second over the last completed window */
  uint64_t pressured_ns;  /* length of the current pressured episode */
  uint64_t last_operation_ns;
  uint64_t total_pressured_ns;
  uint64_t max_pressured_ns; /* the current episode included */
} tavrin_v2_stream_pressure_snapshot_t;

/* ------------------------------------------------------------------------ */
/* Stream lane: credit-windowed byte streams between two hosts              */
/* ------------------------------------------------------------------------ */

/* A lane publishes (listens and serves publications its host prepared),
 * subscribes (connects out for queued subscriptions), or both. Its structs
 * are size-versioned in the lane style: struct_size must reach the minimum
 * given (0 is refused), a larger value is accepted, it is never written back,
 * and an output is zeroed after struct_size before it is filled. Times are
 * monotonic nanoseconds, raw. The source and consumer callbacks run on the
 * lane's threads without any lane lock; stop and destroy called from one
 * return -3 (destroy: does nothing) instead of joining their own thread. */
typedef struct tavrin_v2_stream_lane_t tavrin_v2_stream_lane_t;

enum {
  TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER = 0x1,
  TAVRIN_V2_STREAM_LANE_FLAG_SUBSCRIBER = 0x2
};

typedef enum tavrin_v2_stream_direction_t {
  TAVRIN_V2_STREAM_DIRECTION_PUBLISH = 1,
  TAVRIN_V2_STREAM_DIRECTION_SUBSCRIBE = 2
} tavrin_v2_stream_direction_t;

/* Session states: 1 to 5 live, 6 to 9 terminal. */
typedef enum tavrin_v2_stream_state_t {
  TAVRIN_V2_STREAM_STATE_PREPARED = 1,  /* publish: waiting for a subscriber's Open */
  TAVRIN_V2_STREAM_STATE_QUEUED = 2,    /* subscribe: waiting for a subscriber thread */
  TAVRIN_V2_STREAM_STATE_OPENING = 3,   /* subscribe: connecting and opening */
  TAVRIN_V2_STREAM_STATE_STREAMING = 4, /* frames flow */
  TAVRIN_V2_STREAM_STATE_CANCELING = 5, /* cancellation requested; the worker ends the session */
  TAVRIN_V2_STREAM_STATE_COMPLETED = 6,
  TAVRIN_V2_STREAM_STATE_REJECTED = 7, /* subscribe: the publisher refused the Open */
  TAVRIN_V2_STREAM_STATE_FAILED = 8,
  TAVRIN_V2_STREAM_STATE_CANCELED = 9
} tavrin_v2_stream_state_t;

/* Result codes; the same values travel in Terminal and Reject messages. */
typedef enum tavrin_v2_stream_code_t {
  TAVRIN_V2_STREAM_CODE_NONE = 0,
  TAVRIN_V2_STREAM_CODE_END_OF_STREAM = 1,
  TAVRIN_V2_STREAM_CODE_NOT_PREPARED = 2,
  TAVRIN_V2_STREAM_CODE_TOKEN_MISMATCH = 3,
  TAVRIN_V2_STREAM_CODE_FORMAT_MISMATCH = 4,
  TAVRIN_V2_STREAM_CODE_LIMIT_REJECTED = 5,
  TAVRIN_V2_STREAM_CODE_IO_FAILED = 6,
  TAVRIN_V2_STREAM_CODE_TIMED_OUT = 7,
  TAVRIN_V2_STREAM_CODE_ALREADY_ACTIVE = 8,
  TAVRIN_V2_STREAM_CODE_PROTOCOL_ERROR = 9,
  TAVRIN_V2_STREAM_CODE_SOURCE_FAILED = 10,
  TAVRIN_V2_STREAM_CODE_CONSUMER_FAILED = 11,
  TAVRIN_V2_STREAM_CODE_INTERNAL_ERROR = 12,
  TAVRIN_V2_STREAM_CODE_CANCELED = 13,
  TAVRIN_V2_STREAM_CODE_TLS_CONFIG_INVALID = 14,
  TAVRIN_V2_STREAM_CODE_TLS_HANDSHAKE_FAILED = 15,
  TAVRIN_V2_STREAM_CODE_PEER_CERT_UNTRUSTED = 16,
  TAVRIN_V2_STREAM_CODE_PEER_CERT_EXPIRED = 17,
  TAVRIN_V2_STREAM_CODE_PEER_IDENTITY_MISMATCH = 18,
  TAVRIN_V2_STREAM_CODE_CLIENT_CERT_REQUIRED = 19
} tavrin_v2_stream_code_t;

/* Lane configuration (at least 72 bytes, full size 96). 0 selects a field's
 * default. */
typedef struct tavrin_v2_stream_lane_config_t {
  size_t struct_size;
  uint32_t flags;               /* TAVRIN_V2_STREAM_LANE_FLAG_* : 1, 2 or 3 */
  const char* bind_host;        /* publisher: dotted IPv4, NULL or "" for any */
  uint16_t port;                /* 0: ephemeral (see get_bound_port) */
  size_t max_sessions;          /* records, slots, queued subscriptions; 8, at most 64 */
  uint32_t max_frame;           /* largest payload; 256 KiB, at most 4 MiB */
  uint32_t max_window;          /* credit window; 4 x max_frame, at most 16 MiB */
  uint32_t io_timeout_ms;       /* idle timeout of socket operations; 30,000 */
  uint32_t source_retry_wait_ms; /* after a source's -6; 5, at most 1,000 */
  uint32_t progress_frames;     /* progress update every n frames; 30 */
  uint32_t progress_interval_ms; /* ... or every n ms; 250 */
  uint32_t publisher_threads;   /* 1, at most 4 */
  uint32_t subscriber_threads;  /* 1, at most 4 */
  const tavrin_v2_lane_security_config_t* security; /* read from 80 bytes; NULL: plaintext */
  uint32_t pressure_warn_ms;        /* 100 */
  uint32_t pressure_critical_ms;    /* 1,000; not below warn */
  uint32_t pressure_hold_ms;        /* 500 */
  uint32_t pressure_rate_window_ms; /* 100; not above critical */
} tavrin_v2_stream_lane_config_t;

/* One frame's description, for the source and the consumer (48 bytes). */
typedef struct tavrin_v2_stream_frame_info_t {
  size_t struct_size;
  uint64_t sequence;  /* set for the consumer; ignored from the source */
  uint64_t timestamp; /* from the source; 0 means "now" on the publisher */
  uint64_t units;     /* application unit count */
  uint32_t flags;     /* passed through unchanged */
  uint64_t payload_length;
} tavrin_v2_stream_frame_info_t;

/* Fills `buffer` (room for `capacity` bytes) with the next frame and sets
 * info->payload_length (1 to capacity). 0 a frame; -6 none yet (asked again
 * later); -7 end of stream; anything else fails the stream. */
typedef int (*tavrin_v2_stream_source_fn)(void* source_context, uint8_t* buffer, uint32_t capacity,
                                          tavrin_v2_stream_frame_info_t* info);
/* Takes one frame, in sequence order; `payload` is valid during the call.
 * 0 taken (its length goes back as credit); -7 wants no more (the stream is
 * canceled); anything else fails the stream. */
typedef int (*tavrin_v2_stream_consumer_fn)(void* consumer_context, const uint8_t* payload,
                                            const tavrin_v2_stream_frame_info_t* info);

/* A publication one subscriber at a time may open (56 bytes). */
typedef struct tavrin_v2_stream_publish_spec_t {
  size_t struct_size;
  const char* session_id; /* 1 to 64 of 0-9 A-Z a-z - . _ */
  const char* token;      /* 1 to 128 bytes */
  uint64_t format_id;
  uint32_t max_frame; /* 1 to the lane's max_frame */
  tavrin_v2_stream_source_fn source;
  void* source_context;
} tavrin_v2_stream_publish_spec_t;

/* A subscription to a remote publication (80 bytes). */
typedef struct tavrin_v2_stream_subscribe_spec_t {
  size_t struct_size;
  const char* session_id;
  const char* token;
  const char* host; /* publisher's host name or address, 1 to 255 bytes */
  uint16_t port;
  uint64_t format_id;
  uint32_t max_frame;  /* 1 to the lane's max_frame */
  uint32_t window;     /* max_frame to the lane's max_window */
  uint32_t timeout_ms; /* 0: the lane's io_timeout_ms */
  tavrin_v2_stream_consumer_fn consumer;
  void* consumer_context;
} tavrin_v2_stream_subscribe_spec_t;

/* A session record (280 bytes). */
typedef struct tavrin_v2_stream_session_snapshot_t {
  size_t struct_size;
  uint32_t direction; /* tavrin_v2_stream_direction_t */
  uint32_t state;     /* tavrin_v2_stream_state_t */
  uint32_t code;      /* tavrin_v2_stream_code_t */
  uint64_t format_id;
  uint64_t frames;
  uint64_t bytes;
  uint64_t units;
  uint64_t last_sequence;
  uint32_t max_frame;
  uint32_t credit; /* publisher: credit available; subscriber: the window */
  uint32_t cancel_requested;
  uint64_t event_sequence;
  uint64_t created_at_ns;
  uint64_t started_at_ns;
  uint64_t updated_at_ns;
  uint64_t finished_at_ns;
  char message[160];
} tavrin_v2_stream_session_snapshot_t;

/* Lane statistics (152 bytes). */
typedef struct tavrin_v2_stream_lane_stats_t {
  size_t struct_size;
  uint64_t max_sessions;
  uint64_t queued_subscriptions;
  uint64_t idle_publications;
  uint64_t active_publications;
  uint64_t active_subscriptions;
  uint64_t records;
  uint64_t subscriptions_queued;
  uint64_t publications_prepared;
  uint64_t publish_completed;
  uint64_t subscribe_completed;
  uint64_t publish_failed;
  uint64_t subscribe_failed;
  uint64_t sessions_canceled;
  uint64_t frames_published;
  uint64_t bytes_published;
  uint64_t frames_received;
  uint64_t bytes_received;
  uint64_t units_published;
} tavrin_v2_stream_lane_stats_t;

/* 0; -1 invalid argument or configuration; -2 allocation; the security
 * layer's status for a refused mode (-8 for TLS in this build). */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_stream_lane_create_ex(const tavrin_v2_stream_lane_config_t* config,
                                                                 tavrin_v2_stream_lane_t** out);
/* NULL on any failure. */
TAVRIN_V2_API tavrin_v2_stream_lane_t* tavrin_v2_stream_lane_create(const tavrin_v2_stream_lane_config_t* config);
/* Opens the listener (publisher) and starts the threads. 0; -1 NULL; -3
 * started (or starting); -7 stopped; -1 or -5 listener; -2 thread start. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_stream_lane_start(tavrin_v2_stream_lane_t* lane);
/* Ends every session, joins the threads; 0 in every state; -1 NULL; -3 from
 * a source or consumer callback. A stopped lane cannot start again. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_stream_lane_stop(tavrin_v2_stream_lane_t* lane);
/* Stops and frees the lane; NULL is ignored, and so is a call from a source
 * or consumer callback. */
TAVRIN_V2_API void tavrin_v2_stream_lane_destroy(tavrin_v2_stream_lane_t* lane);
/* 0; -1 NULL; -3 unless started with the publisher role. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_stream_lane_get_bound_port(tavrin_v2_stream_lane_t* lane, uint16_t* port);

/* Registers or replaces a publication (created or started lane). 0; -1
 * invalid; -7 stopped; -3 serving a subscriber now; -6 no room; -2. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_stream_lane_prepare_publish(tavrin_v2_stream_lane_t* lane,
                                                                       const tavrin_v2_stream_publish_spec_t* spec);
/* Queues a subscription (started lane). 0; -1 invalid; -3 not started or a
 * live subscription with this id; -7 stopped; -6 no room; -2. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_stream_lane_subscribe(tavrin_v2_stream_lane_t* lane,
                                                                 const tavrin_v2_stream_subscribe_spec_t* spec);

/* Records are named by session id and direction (1 or 2). -1 bad argument;
 * -3 no such record. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_stream_lane_get_session(tavrin_v2_stream_lane_t* lane,
                                                                   const char* session_id, uint32_t direction,
                                                                   tavrin_v2_stream_session_snapshot_t* out);
/* The snapshot once the record's event_sequence passes after_sequence; -6
 * when timeout_ms passes first (at once for 0); -3 no record, the record
 * went away, or the lane stops with nothing new. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_stream_lane_wait_session(tavrin_v2_stream_lane_t* lane,
                                                                    const char* session_id, uint32_t direction,
                                                                    uint64_t after_sequence, uint32_t timeout_ms,
                                                                    tavrin_v2_stream_session_snapshot_t* out);
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_stream_lane_get_pressure(tavrin_v2_stream_lane_t* lane,
                                                                    const char* session_id, uint32_t direction,
                                                                    tavrin_v2_stream_pressure_snapshot_t* out);
/* As wait_session, on the pressure sequence; the level is re-evaluated at
 * least once per pressure rate window while waiting. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_stream_lane_wait_pressure(tavrin_v2_stream_lane_t* lane,
                                                                     const char* session_id, uint32_t direction,
                                                                     uint64_t after_sequence, uint32_t timeout_ms,
                                                                     tavrin_v2_stream_pressure_snapshot_t* out);
/* 0 when the record exists (a terminal one is left as it is). */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_stream_lane_cancel_session(tavrin_v2_stream_lane_t* lane,
                                                                      const char* session_id, uint32_t direction);
/* 0 when a terminal record was removed; -3 none, live, or serving. */
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_stream_lane_forget_session(tavrin_v2_stream_lane_t* lane,
                                                                      const char* session_id, uint32_t direction);
TAVRIN_V2_API tavrin_v2_status_t tavrin_v2_stream_lane_get_stats(tavrin_v2_stream_lane_t* lane,
                                                                 tavrin_v2_stream_lane_stats_t* out);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The layouts are part of the interface on 64-bit targets. */
#if defined(__cplusplus)
#define TAVRIN_V2_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define TAVRIN_V2_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#if UINTPTR_MAX == 0xffffffffffffffffu && (!defined(__STDC_VERSION__) || __STDC_VERSION__ >= 201112L || defined(__cplusplus))
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_host_handles_t) == 40, "host handles layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_raw_request_spec_t) == 72, "raw request spec layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_raw_reply_spec_t) == 48, "raw reply spec layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_runtime_create_options_t) == 24, "create options layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_monitor_event_t) == 56, "monitor event layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_event_log_snapshot_t) == 48, "event log snapshot layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_control_endpoint_t) == 24, "endpoint layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_control_route_t) == 48, "route layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_control_snapshot_t) == 24, "snapshot layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_overload_policy_t) == 32, "overload policy layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_network_options_t) == 48, "network options layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_network_config_t) == 40, "network config layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_runtime_config_t) == 128, "runtime config layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_tcp_connection_config_t) == 72, "tcp connection config layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_tcp_security_options_t) == 72, "tcp security options layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_option_validation_t) == 24, "option validation layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_tcp_connection_options_t) == 48, "tcp connection options layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_tcp_connection_validation_t) == 40, "tcp connection validation layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_tcp_connection_apply_result_t) == 136, "tcp connection result layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_tcp_security_config_t) == 40, "tcp security config layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_tcp_security_details_t) == 248, "tcp security details layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_tcp_security_info_t) == 296, "tcp security info layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_tcp_security_apply_result_t) == 344, "tcp security result layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_auth_user_t) == 32, "auth user layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_auth_config_t) == 24, "auth config layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_auth_policy_t) == 16, "auth policy layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_auth_context_t) == 16, "auth context layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_auth_result_t) == 16, "auth result layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_auth_config_summary_t) == 48, "auth summary layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_topology_snapshot_t) == 48, "topology snapshot layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_route_catalog_entry_t) == 72, "route catalog entry layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_route_catalog_t) == 32, "route catalog layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_runtime_stats_t) == 504, "stats layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_runtime_stats_ex_t) == 536, "stats extension layout");
TAVRIN_V2_STATIC_ASSERT(offsetof(tavrin_v2_runtime_stats_ex_t, delivered_request_lane_dropped) == 504,
                        "stats extension layout");
TAVRIN_V2_STATIC_ASSERT(offsetof(tavrin_v2_runtime_stats_ex_t, remote_replies_unsent) == 528,
                        "stats extension layout");
TAVRIN_V2_STATIC_ASSERT(offsetof(tavrin_v2_runtime_stats_t, queue_capacity) == 32, "stats layout");
TAVRIN_V2_STATIC_ASSERT(offsetof(tavrin_v2_runtime_stats_t, ingress_overload_mode) == 376, "stats layout");
TAVRIN_V2_STATIC_ASSERT(offsetof(tavrin_v2_runtime_stats_t, monitor_signals_written) == 392, "stats layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_runtime_health_t) == 24, "health layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_monitor_snapshot_t) == 592, "monitor snapshot layout");
TAVRIN_V2_STATIC_ASSERT(offsetof(tavrin_v2_monitor_snapshot_t, topology) == 544, "monitor snapshot layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_runtime_info_t) == 80, "info layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_runtime_capabilities_t) == 48, "capabilities layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_runtime_edition_t) == 56, "edition layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_runtime_core_info_t) == 192, "core info layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_stream_pressure_snapshot_t) == 120, "pressure snapshot layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_lane_security_config_t) == 56, "lane security layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_file_lane_config_t) == 96, "file lane config layout");
TAVRIN_V2_STATIC_ASSERT(offsetof(tavrin_v2_file_lane_config_t, security) == 88, "file lane config layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_file_transfer_snapshot_t) == 256, "file transfer snapshot layout");
TAVRIN_V2_STATIC_ASSERT(offsetof(tavrin_v2_file_transfer_snapshot_t, message) == 96, "file transfer snapshot layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_file_lane_stats_t) == 128, "file lane stats layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_file_receive_spec_t) == 72, "file receive spec layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_file_send_spec_t) == 96, "file send spec layout");
TAVRIN_V2_STATIC_ASSERT(offsetof(tavrin_v2_file_send_spec_t, timeout_ms) == 88, "file send spec layout");
TAVRIN_V2_STATIC_ASSERT(offsetof(tavrin_v2_stream_pressure_snapshot_t, pressure_sequence) == 32,
                        "pressure snapshot layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_stream_lane_config_t) == 96, "stream lane config layout");
TAVRIN_V2_STATIC_ASSERT(offsetof(tavrin_v2_stream_lane_config_t, security) == 72, "stream lane config layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_stream_frame_info_t) == 48, "stream frame info layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_stream_publish_spec_t) == 56, "stream publish spec layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_stream_subscribe_spec_t) == 80, "stream subscribe spec layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_stream_session_snapshot_t) == 280, "stream session snapshot layout");
TAVRIN_V2_STATIC_ASSERT(sizeof(tavrin_v2_stream_lane_stats_t) == 152, "stream lane stats layout");
#endif

#endif /* TAVRIN_RUNTIME_V2_H */
