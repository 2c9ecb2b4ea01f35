/* Demo host: two runtimes on loopback, driven through the C interface only.
 *
 * Runtime A routes "echo" to runtime B over TCP (its first endpoint is down,
 * so the first request fails over to B), "greeter" to its own host, and has
 * no route for "missing". A's host asks through the ask client; both hosts
 * answer the requests delivered to them with the raw reply builder. At the
 * end A's statistics, health and event log are printed and both runtimes
 * stop cleanly. Exits non-zero when anything goes wrong. */
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

/* The few calls that differ on Windows: Winsock for the free port, C runtime
   pipes (which cannot be polled: the host naps and tries again). */
#if defined(_WIN32)
#include <io.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#define close_socket closesocket
#define close_pipe _close
#define nap_until_readable(fd) ((void)(fd), Sleep(2))
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#define close_socket close
#define close_pipe close
static void nap_until_readable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  (void)poll(&p, 1, 100);
}
#endif

#include "demo_parts.h"
#include "tavrin_runtime_v2.h"

enum { kAwaitMs = 5000 };

static int g_failures = 0;

static void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "demo: ");
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  ++g_failures;
}

static int expect_ok(tavrin_v2_status_t rc, const char* what) {
  if (rc == TAVRIN_V2_STATUS_OK) return 1;
  fail("%s: %s", what, tavrin_v2_status_name(rc));
  return 0;
}

/* A loopback port nobody listens on right now. */
static uint16_t free_port(void) {
#if defined(_WIN32)
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 0;
  /* SOCKET values fit an int; INVALID_SOCKET becomes -1. */
  int fd = (int)socket(AF_INET, SOCK_STREAM, 0);
#else
  int fd = socket(AF_INET, SOCK_STREAM, 0);
#endif
  struct sockaddr_in a;
  socklen_t length = sizeof(a);
  uint16_t port = 0;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && bind(fd, (struct sockaddr*)&a, sizeof(a)) == 0 &&
      getsockname(fd, (struct sockaddr*)&a, &length) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) close_socket(fd);
#if defined(_WIN32)
  WSACleanup();
#endif
  return port;
}

/* ---- just enough protobuf to read a few fields and wrap a JSON snapshot -- */

static int read_varint(const uint8_t** p, const uint8_t* end, uint64_t* out) {
  uint64_t value = 0;
  for (int shift = 0; shift < 64 && *p < end; shift += 7) {
    uint8_t byte = *(*p)++;
    value |= (uint64_t)(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      *out = value;
      return 1;
    }
  }
  return 0;
}

/* Finds top-level field `number` of a serialized message: its varint value,
 * or its bytes for a length-delimited field. */
static int find_field(const void* message, size_t length, uint32_t number, uint64_t* varint, const uint8_t** bytes,
                      size_t* bytes_length) {
  const uint8_t* p = (const uint8_t*)message;
  const uint8_t* end = p + length;
  while (p < end) {
    uint64_t key = 0, value = 0;
    if (!read_varint(&p, end, &key)) return 0;
    switch (key & 7) {
      case 0:
        if (!read_varint(&p, end, &value)) return 0;
        if ((key >> 3) == number && varint != NULL) {
          *varint = value;
          return 1;
        }
        break;
      case 1:
        if (end - p < 8) return 0;
        p += 8;
        break;
      case 2:
        if (!read_varint(&p, end, &value) || value > (uint64_t)(end - p)) return 0;
        if ((key >> 3) == number && bytes != NULL) {
          *bytes = p;
          *bytes_length = (size_t)value;
          return 1;
        }
        p += value;
        break;
      case 5:
        if (end - p < 4) return 0;
        p += 4;
        break;
      default:
        return 0;
    }
  }
  return 0;
}

static size_t put_varint(uint8_t* out, uint64_t value) {
  size_t n = 0;
  while (value >= 0x80) {
    out[n++] = (uint8_t)(value | 0x80);
    value >>= 7;
  }
  out[n++] = (uint8_t)value;
  return n;
}

/* A ControlEnvelope applying `json` as the route snapshot of `generation`. */
static size_t control_envelope(uint8_t* out, size_t capacity, uint64_t generation, const char* json) {
  size_t json_length = strlen(json);
  size_t n = 0;
  if (json_length + 32 > capacity) return 0;
  out[n++] = 2 << 3; /* generation */
  n += put_varint(out + n, generation);
  out[n++] = 3 << 3; /* kind: apply snapshot */
  out[n++] = 1;
  out[n++] = 4 << 3; /* payload format: JSON */
  out[n++] = 1;
  out[n++] = 5 << 3; /* payload type: route snapshot */
  out[n++] = 1;
  out[n++] = (7 << 3) | 2; /* payload */
  n += put_varint(out + n, json_length);
  memcpy(out + n, json, json_length);
  return n + json_length;
}

/* ---- one runtime and the host thread that answers what is delivered ----- */

typedef struct node_t {
  const char* name;
  tavrin_v2_runtime_t* runtime;
  tavrin_v2_host_handles_t handles;
  int exported; /* the host's pipe ends are ours to close */
  pthread_t responder;
  int responder_started;
  int answered;
} node_t;

/* Answers every request delivered to this host until the runtime stops
 * (end of file on the delivered-request pipe). */
static void* respond(void* arg) {
  node_t* node = (node_t*)arg;
  tavrin_v2_frame_reader_t* reader = tavrin_v2_frame_reader_create(node->handles.delivered_request_read_fd, 0);
  char payload[64];
  if (reader == NULL) {
    fail("%s: no frame reader", node->name);
    return NULL;
  }
  snprintf(payload, sizeof(payload), "hello from %s's host", node->name);
  for (;;) {
    void* frame = NULL;
    size_t length = 0;
    tavrin_v2_status_t rc = tavrin_v2_frame_read_try(reader, &frame, &length);
    if (rc == TAVRIN_V2_STATUS_WOULD_BLOCK) {
      nap_until_readable(node->handles.delivered_request_read_fd);
      continue;
    }
    if (rc != TAVRIN_V2_STATUS_OK) break; /* end of file at stop */
    tavrin_v2_raw_reply_spec_t spec;
    memset(&spec, 0, sizeof(spec));
    spec.struct_size = sizeof(spec);
    spec.request = frame;
    spec.request_length = length;
    spec.source = node->name;
    spec.payload = payload;
    spec.payload_length = strlen(payload);
    void* reply = NULL;
    size_t reply_length = 0;
    if (expect_ok(tavrin_v2_client_build_raw_reply(&spec, &reply, &reply_length), "build reply")) {
      expect_ok(tavrin_v2_runtime_submit_envelope(node->runtime, reply, reply_length), "submit reply");
      ++node->answered;
    }
    tavrin_v2_client_bytes_release(reply);
    tavrin_v2_frame_release(frame);
  }
  tavrin_v2_frame_reader_destroy(reader);
  return NULL;
}

static int node_open(node_t* node, const char* name, const char* snapshot_json) {
  tavrin_v2_runtime_create_options_t options;
  uint8_t envelope[2048];
  size_t envelope_length = control_envelope(envelope, sizeof(envelope), 1, snapshot_json);
  memset(&options, 0, sizeof(options));
  options.label_primary = name;
  options.queue_capacity = 256;
  memset(node, 0, sizeof(*node));
  node->name = name;
  node->runtime = tavrin_v2_runtime_create(&options);
  if (node->runtime == NULL) {
    fail("%s: create failed", name);
    return 0;
  }
  node->handles.struct_size = sizeof(node->handles);
  node->handles.flags = TAVRIN_V2_HOST_HANDLES_FLAG_MONITOR | TAVRIN_V2_HOST_HANDLES_FLAG_DELIVERED_REQUEST_PIPE;
  node->exported = expect_ok(tavrin_v2_runtime_get_host_handles(node->runtime, &node->handles), "host handles");
  if (!node->exported ||
      !expect_ok(tavrin_v2_runtime_apply_control_envelope(node->runtime, envelope, envelope_length), "snapshot") ||
      !expect_ok(tavrin_v2_runtime_start(node->runtime), "start")) {
    return 0;
  }
  node->responder_started = pthread_create(&node->responder, NULL, respond, node) == 0;
  if (!node->responder_started) fail("%s: no responder thread", name);
  return node->responder_started;
}

static void node_close(node_t* node) {
  if (node->runtime == NULL) return;
  if (tavrin_v2_runtime_stop(node->runtime) != TAVRIN_V2_STATUS_OK && node->responder_started) {
    fail("%s: stop failed", node->name);
  }
  if (node->responder_started) pthread_join(node->responder, NULL);
  tavrin_v2_runtime_destroy(node->runtime);
  if (node->exported) {
    int fds[6] = {node->handles.request_write_fd,  node->handles.response_read_fd,
                  node->handles.deadletter_read_fd, node->handles.control_write_fd,
                  node->handles.monitor_read_fd,    node->handles.delivered_request_read_fd};
    for (int i = 0; i < 6; ++i) {
      if (fds[i] >= 0) close_pipe(fds[i]);
    }
  }
  node->runtime = NULL;
}

/* ---- asking ------------------------------------------------------------ */

/* Asks `target` and checks the kind of answer: 1 response, 2 deadletter. */
static void ask(tavrin_v2_ask_client_t* client, const char* id, const char* target, int expected_kind) {
  tavrin_v2_raw_request_spec_t spec;
  void* request = NULL;
  size_t request_length = 0;
  tavrin_v2_ask_ticket_t* ticket = NULL;
  int kind = 0;
  void* reply = NULL;
  size_t reply_length = 0;
  const uint8_t* text = NULL;
  size_t text_length = 0;
  uint64_t reason = 0;

  memset(&spec, 0, sizeof(spec));
  spec.struct_size = sizeof(spec);
  spec.message_id = id;
  spec.source = "host-a";
  spec.target = target;
  spec.reply_to = "host-a";
  spec.payload = "ping";
  spec.payload_length = 4;
  spec.timeout_ms = 3000;
  if (!expect_ok(tavrin_v2_client_build_raw_request(&spec, &request, &request_length), "build request")) return;
  if (expect_ok(tavrin_v2_ask_client_begin(client, request, request_length, &ticket), "ask") &&
      expect_ok(tavrin_v2_ask_ticket_await(ticket, kAwaitMs, &kind, &reply, &reply_length), "await")) {
    if (kind == 1 && find_field(reply, reply_length, 9, NULL, &text, &text_length)) {
      printf("  %-8s -> %-8s response: \"%.*s\"\n", id, target, (int)text_length, (const char*)text);
    } else if (kind == 2) {
      (void)find_field(reply, reply_length, 2, &reason, NULL, NULL);
      (void)find_field(reply, reply_length, 3, NULL, &text, &text_length);
      printf("  %-8s -> %-8s deadletter: %s (\"%.*s\")\n", id, target, tavrin_v2_deadletter_reason_name((int32_t)reason),
             (int)text_length, text != NULL ? (const char*)text : "");
    }
    if (kind != expected_kind) fail("%s: answer kind %d, expected %d", id, kind, expected_kind);
  }
  tavrin_v2_client_bytes_release(reply);
  tavrin_v2_ask_ticket_destroy(ticket);
  tavrin_v2_client_bytes_release(request);
}

/* ---- reporting --------------------------------------------------------- */

static void report(node_t* node) {
  tavrin_v2_runtime_stats_t stats;
  tavrin_v2_runtime_health_t health;
  tavrin_v2_event_log_snapshot_t log;
  char flags[256];
  uint64_t signals = 0;

  memset(&stats, 0, sizeof(stats));
  stats.struct_size = sizeof(stats);
  if (expect_ok(tavrin_v2_runtime_get_stats(node->runtime, &stats), "stats")) {
    printf("statistics of %s:\n", node->name);
    printf("  generation %llu, routes %llu, route misses %llu, deadletters %llu\n",
           (unsigned long long)stats.generation, (unsigned long long)stats.route_count,
           (unsigned long long)stats.route_misses, (unsigned long long)stats.deadletters_emitted);
    printf("  remote: responses forwarded %llu, failover attempts %llu, recoveries %llu, exhausted %llu\n",
           (unsigned long long)stats.remote_responses_forwarded, (unsigned long long)stats.remote_failover_attempts,
           (unsigned long long)stats.remote_failover_recoveries, (unsigned long long)stats.remote_failover_exhausted);
    printf("  ingress high water %llu, queue rejections %llu, control rejections %llu\n",
           (unsigned long long)stats.ingress_high_water, (unsigned long long)stats.queue_rejections,
           (unsigned long long)stats.control_rejections);
    if (stats.route_misses != 1) fail("route misses: %llu, expected 1", (unsigned long long)stats.route_misses);
    if (stats.remote_failover_recoveries == 0) fail("no request failed over to the live endpoint");
  }

  memset(&health, 0, sizeof(health));
  health.struct_size = sizeof(health);
  if (expect_ok(tavrin_v2_runtime_get_health(node->runtime, &health), "health")) {
    tavrin_v2_format_health_flags(health.flags, flags, sizeof(flags));
    printf("health: %s, flags 0x%x (%s)\n", tavrin_v2_runtime_state_name((int32_t)health.state), health.flags, flags);
  }

  if (tavrin_v2_monitor_consume(node->handles.monitor_read_fd, &signals) == TAVRIN_V2_STATUS_OK) {
    printf("monitor: signalled (%llu pending)\n", (unsigned long long)signals);
  }

  memset(&log, 0, sizeof(log));
  if (expect_ok(tavrin_v2_runtime_get_event_log_snapshot(node->runtime, 0, 64, &log), "event log")) {
    printf("event log (%llu events):\n", (unsigned long long)log.count);
    for (uint64_t i = 0; i < log.count; ++i) {
      const tavrin_v2_monitor_event_t* e = &log.events[i];
      printf("  #%-3llu %-24s value %u a %llu b %llu\n", (unsigned long long)e->log_sequence,
             tavrin_v2_monitor_event_kind_name((int32_t)e->kind), e->value, (unsigned long long)e->a,
             (unsigned long long)e->b);
    }
    tavrin_v2_runtime_free_event_log_snapshot(&log);
  }
}

int main(void) {
  tavrin_v2_runtime_info_t info;
  char json_a[1024];
  char json_b[512];
  node_t a, b;
  uint16_t port_a = free_port(), port_b = free_port(), port_down = free_port();

  memset(&a, 0, sizeof(a));
  memset(&b, 0, sizeof(b));
  memset(&info, 0, sizeof(info));
  info.struct_size = sizeof(info);
  if (tavrin_v2_runtime_get_info(&info) == TAVRIN_V2_STATUS_OK) {
    printf("libtavrin_runtime_v2 %s (abi %d)\n", info.version, tavrin_v2_runtime_get_abi_version());
  }
  if (port_a == 0 || port_b == 0 || port_down == 0) {
    fprintf(stderr, "demo: no free loopback port\n");
    return 1;
  }

  snprintf(json_b, sizeof(json_b),
           "{\"generation\": 1, \"routes\": [{\"target\": \"echo\", \"strategy\": "
           "\"ROUTE_RESOLUTION_STRATEGY_SINGLE_OWNER\", \"endpoints\": [{\"host\": \"127.0.0.1\", \"port\": %u, "
           "\"weight\": 1, \"flags\": 1}]}]}",
           port_b);
  snprintf(json_a, sizeof(json_a),
           "{\"generation\": 1, \"routes\": ["
           "{\"target\": \"echo\", \"strategy\": \"ROUTE_RESOLUTION_STRATEGY_WEIGHTED_ROUND_ROBIN\", \"endpoints\": ["
           "{\"host\": \"127.0.0.1\", \"port\": %u, \"weight\": 1},"
           "{\"host\": \"127.0.0.1\", \"port\": %u, \"weight\": 1}]},"
           "{\"target\": \"greeter\", \"strategy\": 1, \"endpoints\": ["
           "{\"host\": \"127.0.0.1\", \"port\": %u, \"weight\": 1, \"flags\": 1}]}]}",
           port_down, port_b, port_a);
  printf("runtime-b owns \"echo\" on 127.0.0.1:%u; runtime-a sends \"echo\" to 127.0.0.1:%u (down) and :%u, "
         "keeps \"greeter\" local\n",
         port_b, port_down, port_b);

  if (node_open(&b, "runtime-b", json_b) && node_open(&a, "runtime-a", json_a)) {
    tavrin_v2_ask_client_t* client = tavrin_v2_ask_client_create(a.runtime, &a.handles);
    if (client == NULL) {
      fail("ask client: create failed");
    } else {
      printf("asks from runtime-a's host:\n");
      ask(client, "ask-1", "echo", 1); /* fails over from the endpoint that is down */
      ask(client, "ask-2", "echo", 1);
      ask(client, "ask-3", "greeter", 1);
      ask(client, "ask-4", "missing", 2);
      tavrin_v2_ask_client_destroy(client);
    }
    report(&a);
  }
  node_close(&a);
  node_close(&b);
  if (b.answered != 2 || a.answered != 1) {
    fail("answered: runtime-b %d (expected 2), runtime-a %d (expected 1)", b.answered, a.answered);
  }
  g_failures += demo_file_lane();
  g_failures += demo_stream_lane();
  if (g_failures != 0) {
    printf("demo finished with %d failure(s)\n", g_failures);
    return 1;
  }
  printf("demo finished: clean stop\n");
  return 0;
}
