/* Demo part: a file from one file lane to another on loopback. The
 * receiving lane goes away midway (its host "crashes"); a new receiving
 * lane prepares the same transfer, finds the checkpoint, and the sender's
 * second submission resumes from the committed offset. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(_WIN32)
#include <direct.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include "demo_parts.h"
#include "tavrin_runtime_v2.h"

/* A fresh folder for the demo's files, named from `pattern` (ends in
 * XXXXXX); NULL when none can be made. */
static char* make_folder(char* pattern) {
#if defined(_WIN32)
  return _mktemp(pattern) != NULL && _mkdir(pattern) == 0 ? pattern : NULL;
#else
  return mkdtemp(pattern);
#endif
}

static void remove_folder(const char* path) {
#if defined(_WIN32)
  (void)_rmdir(path);
#else
  (void)rmdir(path);
#endif
}

enum { kFileSize = 16 * 1024 * 1024 + 12345, kBreakAt = 4 * 1024 * 1024, kWaitMs = 20000 };

static const char* const kStateNames[] = {"?",         "prepared", "queued",   "connecting", "transferring", "verifying",
                                          "completed", "paused",   "rejected", "failed",     "canceled"};

static int demo_failures = 0;

static void demo_fail(const char* what, tavrin_v2_status_t rc) {
  fprintf(stderr, "demo file lane: %s: %s\n", what, tavrin_v2_status_name(rc));
  ++demo_failures;
}

static int write_pattern(const char* path) {
  FILE* f = fopen(path, "wb");
  uint32_t x = 2463534242u;
  static unsigned char buf[65536];
  size_t left = kFileSize;
  if (f == NULL) return 0;
  while (left > 0) {
    size_t n = left < sizeof(buf) ? left : sizeof(buf);
    for (size_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      buf[i] = (unsigned char)x;
    }
    if (fwrite(buf, 1, n, f) != n) break;
    left -= n;
  }
  return fclose(f) == 0 && left == 0;
}

static void print_record(const char* who, tavrin_v2_file_lane_t* lane, uint32_t direction) {
  tavrin_v2_file_transfer_snapshot_t s;
  memset(&s, 0, sizeof(s));
  s.struct_size = sizeof(s);
  if (tavrin_v2_file_lane_get_transfer(lane, "demo-file", direction, &s) != TAVRIN_V2_STATUS_OK) return;
  printf("  %-9s %-12s result %2u  %10llu of %llu bytes, committed %10llu (%u.%03u%%) \"%s\"\n", who,
         s.state <= 10 ? kStateNames[s.state] : "?", s.result, (unsigned long long)s.bytes_transferred,
         (unsigned long long)s.size, (unsigned long long)s.committed_offset, s.progress_millipercent / 1000,
         s.progress_millipercent % 1000, s.message);
}

/* Waits until the record is settled (or, with `min_committed`, until that
 * much is committed); returns its snapshot. */
static tavrin_v2_file_transfer_snapshot_t wait_for(tavrin_v2_file_lane_t* lane, uint32_t direction,
                                                   uint64_t min_committed) {
  tavrin_v2_file_transfer_snapshot_t s;
  uint64_t after = 0;
  int rounds = kWaitMs / 100;
  memset(&s, 0, sizeof(s));
  s.struct_size = sizeof(s);
  while (rounds-- > 0) {
    if (tavrin_v2_file_lane_wait_transfer(lane, "demo-file", direction, after, 100, &s) != TAVRIN_V2_STATUS_OK) {
      continue;
    }
    after = s.sequence;
    if (s.state >= TAVRIN_V2_FILE_TRANSFER_STATE_COMPLETED) break;
    if (min_committed != 0 && s.committed_offset >= min_committed) break;
  }
  return s;
}

static tavrin_v2_file_lane_t* receiving_lane(const tavrin_v2_file_receive_spec_t* spec, uint16_t* port) {
  tavrin_v2_file_lane_config_t c;
  tavrin_v2_file_lane_t* lane = NULL;
  tavrin_v2_status_t rc;
  memset(&c, 0, sizeof(c));
  c.struct_size = sizeof(c);
  c.flags = TAVRIN_V2_FILE_LANE_FLAG_RECEIVER;
  c.bind_host = "127.0.0.1";
  c.checkpoint_interval_bytes = 512 * 1024;
  rc = tavrin_v2_file_lane_create_ex(&c, &lane);
  if (rc != TAVRIN_V2_STATUS_OK) {
    demo_fail("create receiving lane", rc);
    return NULL;
  }
  if ((rc = tavrin_v2_file_lane_prepare_receive(lane, spec)) != TAVRIN_V2_STATUS_OK ||
      (rc = tavrin_v2_file_lane_start(lane)) != TAVRIN_V2_STATUS_OK ||
      (rc = tavrin_v2_file_lane_get_bound_port(lane, port)) != TAVRIN_V2_STATUS_OK) {
    demo_fail("prepare and start receiving lane", rc);
    tavrin_v2_file_lane_destroy(lane);
    return NULL;
  }
  return lane;
}

static void submit(tavrin_v2_file_lane_t* sender, tavrin_v2_file_send_spec_t* spec, uint16_t port) {
  tavrin_v2_status_t rc;
  spec->port = port;
  rc = tavrin_v2_file_lane_submit_send(sender, spec);
  if (rc != TAVRIN_V2_STATUS_OK) demo_fail("submit send", rc);
}

int demo_file_lane(void) {
#if defined(_WIN32)
  char dir[] = "tavrin-demo-XXXXXX"; /* in the working folder */
#else
  char dir[] = "/tmp/tavrin-demo-XXXXXX";
#endif
  char source[64], destination[64];
  uint8_t digest[32], received[32];
  uint64_t size = 0, received_size = 0;
  tavrin_v2_file_lane_config_t sc;
  tavrin_v2_file_receive_spec_t rs;
  tavrin_v2_file_send_spec_t ss;
  tavrin_v2_file_lane_t *sender = NULL, *receiver = NULL;
  uint16_t port = 0;
  tavrin_v2_status_t rc;

  printf("file lane: %d bytes from one lane to another, broken midway and resumed\n", kFileSize);
  if (make_folder(dir) == NULL) {
    fprintf(stderr, "demo file lane: no temporary directory\n");
    return 1;
  }
  snprintf(source, sizeof(source), "%s/source.bin", dir);
  snprintf(destination, sizeof(destination), "%s/received.bin", dir);
  if (!write_pattern(source)) demo_fail("write source", TAVRIN_V2_STATUS_IO);
  rc = tavrin_v2_file_sha256_path(source, digest, &size);
  if (rc != TAVRIN_V2_STATUS_OK) demo_fail("hash source", rc);

  memset(&rs, 0, sizeof(rs));
  rs.struct_size = sizeof(rs);
  rs.transfer_id = "demo-file";
  rs.token = "demo-token";
  rs.destination_path = destination;
  rs.size = size;
  memcpy(rs.sha256, digest, sizeof(digest));
  memset(&ss, 0, sizeof(ss));
  ss.struct_size = sizeof(ss);
  ss.transfer_id = "demo-file";
  ss.token = "demo-token";
  ss.host = "127.0.0.1";
  ss.source_path = source;
  ss.size = size;
  memcpy(ss.sha256, digest, sizeof(digest));

  memset(&sc, 0, sizeof(sc));
  sc.struct_size = sizeof(sc);
  sc.flags = TAVRIN_V2_FILE_LANE_FLAG_SENDER;
  if (demo_failures == 0 && (rc = tavrin_v2_file_lane_create_ex(&sc, &sender)) == TAVRIN_V2_STATUS_OK &&
      (rc = tavrin_v2_file_lane_start(sender)) == TAVRIN_V2_STATUS_OK) {
    receiver = receiving_lane(&rs, &port);
  } else if (demo_failures == 0) {
    demo_fail("start sending lane", rc);
  }
  if (receiver != NULL) {
    submit(sender, &ss, port);
    wait_for(receiver, TAVRIN_V2_FILE_TRANSFER_DIRECTION_RECEIVE, kBreakAt);
    /* The receiving host goes away midway; its checkpoint stays on disk. */
    tavrin_v2_file_lane_stop(receiver);
    wait_for(sender, TAVRIN_V2_FILE_TRANSFER_DIRECTION_SEND, 0);
    printf(" broken:\n");
    print_record("sender", sender, TAVRIN_V2_FILE_TRANSFER_DIRECTION_SEND);
    print_record("receiver", receiver, TAVRIN_V2_FILE_TRANSFER_DIRECTION_RECEIVE);
    tavrin_v2_file_lane_destroy(receiver);

    receiver = receiving_lane(&rs, &port); /* finds the checkpoint */
  }
  if (receiver != NULL) {
    printf(" prepared again:\n");
    print_record("receiver", receiver, TAVRIN_V2_FILE_TRANSFER_DIRECTION_RECEIVE);
    submit(sender, &ss, port);
    wait_for(sender, TAVRIN_V2_FILE_TRANSFER_DIRECTION_SEND, 0);
    wait_for(receiver, TAVRIN_V2_FILE_TRANSFER_DIRECTION_RECEIVE, 0);
    printf(" resumed:\n");
    print_record("sender", sender, TAVRIN_V2_FILE_TRANSFER_DIRECTION_SEND);
    print_record("receiver", receiver, TAVRIN_V2_FILE_TRANSFER_DIRECTION_RECEIVE);
    rc = tavrin_v2_file_sha256_path(destination, received, &received_size);
    if (rc != TAVRIN_V2_STATUS_OK || received_size != size || memcmp(received, digest, sizeof(digest)) != 0) {
      demo_fail("received file differs", rc == TAVRIN_V2_STATUS_OK ? TAVRIN_V2_STATUS_IO : rc);
    } else {
      printf("  verified SHA-256 ");
      for (int i = 0; i < 32; ++i) printf("%02x", received[i]);
      printf(" (%llu bytes)\n", (unsigned long long)received_size);
    }
  }
  tavrin_v2_file_lane_destroy(receiver);
  tavrin_v2_file_lane_destroy(sender);
  remove(source);
  remove(destination);
  remove_folder(dir);
  return demo_failures;
}
