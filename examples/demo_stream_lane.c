/* Demo host, stream-lane part: a publisher lane serves one publication and
 * a subscriber lane on the same host subscribes to it over loopback. The
 * consumer is slow for its first frames, so the publisher runs out of credit
 * and its session's pressure rises; the demo prints that pressure snapshot
 * and, at the end, both sides' terminal totals and the lanes' statistics. */
#define _POSIX_C_SOURCE 200809L
#include "demo_parts.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "tavrin_runtime_v2.h"

enum { kFrame = 65536, kWindow = 4 * 65536, kFrames = 256, kSlowFrames = 6, kWaitMs = 10000 };

static const char* kSession = "demo-stream";

typedef struct {
  uint64_t sent;
} demo_source_t;

typedef struct {
  uint64_t received;
  uint64_t frames;
  int corrupt;
} demo_consumer_t;

static int source(void* context, uint8_t* buffer, uint32_t capacity, tavrin_v2_stream_frame_info_t* info) {
  demo_source_t* s = (demo_source_t*)context;
  uint32_t i;
  if (s->sent >= (uint64_t)kFrames * kFrame) return -7; /* end of stream */
  for (i = 0; i < capacity; ++i) buffer[i] = (uint8_t)(s->sent + i);
  info->payload_length = capacity;
  info->units = 1;
  s->sent += capacity;
  return 0;
}

static int consumer(void* context, const uint8_t* payload, const tavrin_v2_stream_frame_info_t* info) {
  demo_consumer_t* c = (demo_consumer_t*)context;
  if (c->frames < kSlowFrames) {
    struct timespec pause = {0, 100 * 1000 * 1000}; /* a slow consumer, at first */
    nanosleep(&pause, NULL);
  }
  if (info->payload_length > 0 && payload[0] != (uint8_t)c->received) c->corrupt = 1;
  c->received += info->payload_length;
  c->frames++;
  return 0;
}

static int wait_final(tavrin_v2_stream_lane_t* lane, uint32_t direction, tavrin_v2_stream_session_snapshot_t* s) {
  uint64_t after = 0;
  int rounds;
  for (rounds = 0; rounds < kWaitMs / 100; ++rounds) {
    tavrin_v2_status_t rc = tavrin_v2_stream_lane_wait_session(lane, kSession, direction, after, 100, s);
    if (rc == TAVRIN_V2_STATUS_OK) {
      if (s->state >= TAVRIN_V2_STREAM_STATE_COMPLETED) return 1;
      after = s->event_sequence;
    } else if (rc != TAVRIN_V2_STATUS_WOULD_BLOCK) {
      return 0;
    }
  }
  return 0;
}

static void print_session(const char* side, const tavrin_v2_stream_session_snapshot_t* s) {
  printf("  %-10s state %u code %u \"%s\": %llu frames, %llu bytes, %llu units\n", side, s->state, s->code,
         s->message, (unsigned long long)s->frames, (unsigned long long)s->bytes, (unsigned long long)s->units);
}

int demo_stream_lane(void) {
  tavrin_v2_stream_lane_config_t config;
  tavrin_v2_stream_lane_t* publisher = NULL;
  tavrin_v2_stream_lane_t* subscriber = NULL;
  tavrin_v2_stream_publish_spec_t publish;
  tavrin_v2_stream_subscribe_spec_t subscribe;
  tavrin_v2_stream_pressure_snapshot_t pressure;
  tavrin_v2_stream_session_snapshot_t pub, sub;
  tavrin_v2_stream_lane_stats_t stats;
  demo_source_t src = {0};
  demo_consumer_t dst = {0, 0, 0};
  uint16_t port = 0;
  uint64_t after = 0;
  int failures = 0, rounds;

  memset(&config, 0, sizeof(config));
  config.struct_size = sizeof(config);
  config.flags = TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER;
  config.bind_host = "127.0.0.1";
  config.pressure_warn_ms = 20;
  config.pressure_critical_ms = 50;
  config.pressure_rate_window_ms = 20;
  if (tavrin_v2_stream_lane_create_ex(&config, &publisher) != TAVRIN_V2_STATUS_OK ||
      tavrin_v2_stream_lane_start(publisher) != TAVRIN_V2_STATUS_OK ||
      tavrin_v2_stream_lane_get_bound_port(publisher, &port) != TAVRIN_V2_STATUS_OK) {
    fprintf(stderr, "demo: stream publisher lane did not start\n");
    tavrin_v2_stream_lane_destroy(publisher);
    return 1;
  }
  config.flags = TAVRIN_V2_STREAM_LANE_FLAG_SUBSCRIBER;
  subscriber = tavrin_v2_stream_lane_create(&config);
  if (subscriber == NULL || tavrin_v2_stream_lane_start(subscriber) != TAVRIN_V2_STATUS_OK) {
    fprintf(stderr, "demo: stream subscriber lane did not start\n");
    tavrin_v2_stream_lane_destroy(subscriber);
    tavrin_v2_stream_lane_destroy(publisher);
    return 1;
  }
  printf("stream lane: publishing \"%s\" on 127.0.0.1:%u, %d frames of %d bytes, window %d\n", kSession, port,
         kFrames, kFrame, kWindow);

  memset(&publish, 0, sizeof(publish));
  publish.struct_size = sizeof(publish);
  publish.session_id = kSession;
  publish.token = "demo-token";
  publish.format_id = 42;
  publish.max_frame = kFrame;
  publish.source = source;
  publish.source_context = &src;
  memset(&subscribe, 0, sizeof(subscribe));
  subscribe.struct_size = sizeof(subscribe);
  subscribe.session_id = kSession;
  subscribe.token = "demo-token";
  subscribe.host = "127.0.0.1";
  subscribe.port = port;
  subscribe.format_id = 42;
  subscribe.max_frame = kFrame;
  subscribe.window = kWindow;
  subscribe.consumer = consumer;
  subscribe.consumer_context = &dst;
  if (tavrin_v2_stream_lane_prepare_publish(publisher, &publish) != TAVRIN_V2_STATUS_OK ||
      tavrin_v2_stream_lane_subscribe(subscriber, &subscribe) != TAVRIN_V2_STATUS_OK) {
    fprintf(stderr, "demo: stream could not be set up\n");
    failures++;
  }

  /* Watch the publisher's pressure until the slow consumer makes it critical. */
  memset(&pressure, 0, sizeof(pressure));
  pressure.struct_size = sizeof(pressure);
  for (rounds = 0; failures == 0 && rounds < kWaitMs / 100; ++rounds) {
    tavrin_v2_stream_pressure_snapshot_t seen;
    tavrin_v2_status_t rc;
    memset(&seen, 0, sizeof(seen));
    seen.struct_size = sizeof(seen);
    rc = tavrin_v2_stream_lane_wait_pressure(publisher, kSession, TAVRIN_V2_STREAM_DIRECTION_PUBLISH, after, 100,
                                             &seen);
    if (rc != TAVRIN_V2_STATUS_OK) continue;
    after = seen.pressure_sequence;
    if (seen.level == TAVRIN_V2_STREAM_PRESSURE_ELEVATED || seen.level == TAVRIN_V2_STREAM_PRESSURE_CRITICAL) {
      pressure = seen;
    }
    if (seen.level == TAVRIN_V2_STREAM_PRESSURE_CRITICAL) break;
  }
  if (pressure.level != TAVRIN_V2_STREAM_PRESSURE_ELEVATED && pressure.level != TAVRIN_V2_STREAM_PRESSURE_CRITICAL) {
    fprintf(stderr, "demo: the slow consumer caused no pressure\n");
    failures++;
  }
  printf("  pressure under the slow consumer: level %u, reasons 0x%x, credit %u of %u, pressured %.1f ms "
         "(longest %.1f ms), delivery rate %llu bytes/s\n",
         pressure.level, pressure.reasons, pressure.credit, pressure.window, pressure.pressured_ns / 1e6,
         pressure.max_pressured_ns / 1e6, (unsigned long long)pressure.delivery_rate);

  memset(&pub, 0, sizeof(pub));
  pub.struct_size = sizeof(pub);
  memset(&sub, 0, sizeof(sub));
  sub.struct_size = sizeof(sub);
  if (!wait_final(subscriber, TAVRIN_V2_STREAM_DIRECTION_SUBSCRIBE, &sub) ||
      !wait_final(publisher, TAVRIN_V2_STREAM_DIRECTION_PUBLISH, &pub)) {
    fprintf(stderr, "demo: the stream did not end\n");
    failures++;
  }
  printf("  terminal totals:\n");
  print_session("publisher", &pub);
  print_session("subscriber", &sub);
  if (sub.state != TAVRIN_V2_STREAM_STATE_COMPLETED || pub.bytes != sub.bytes ||
      sub.bytes != (uint64_t)kFrames * kFrame || dst.corrupt) {
    fprintf(stderr, "demo: the stream did not arrive whole\n");
    failures++;
  }
  memset(&stats, 0, sizeof(stats));
  stats.struct_size = sizeof(stats);
  if (tavrin_v2_stream_lane_get_stats(subscriber, &stats) == TAVRIN_V2_STATUS_OK) {
    printf("  subscriber lane: %llu completed, %llu frames and %llu bytes received\n",
           (unsigned long long)stats.subscribe_completed, (unsigned long long)stats.frames_received,
           (unsigned long long)stats.bytes_received);
  }
  tavrin_v2_stream_lane_destroy(subscriber);
  tavrin_v2_stream_lane_destroy(publisher);
  return failures;
}
