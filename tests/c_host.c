/* A plain C99 host of the shared library: it uses only the public header
 * and checks what a host relies on. Prints every mismatch and exits non-zero
 * when there was one. */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <stdio.h>
#include <string.h>

/* A host's own pipe: Windows has C runtime pipes, which cannot be made
   non-blocking (the library peeks them, so an empty one still reads as -6). */
#if defined(_WIN32)
#include <io.h>
#define host_pipe(fds) _pipe((fds), 65536, _O_BINARY)
#define host_nonblocking(fd) 1
#define host_close _close
#else
#include <unistd.h>
#define host_pipe(fds) pipe(fds)
#define host_nonblocking(fd) (fcntl((fd), F_SETFL, fcntl((fd), F_GETFL) | O_NONBLOCK) == 0)
#define host_close close
#endif

#include "tavrin_runtime_v2.h"

static int failures = 0;

#define CHECK(cond)                                                 \
  do {                                                              \
    if (!(cond)) {                                                  \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                   \
    }                                                               \
  } while (0)

#define CHECK_STR(actual, expected)                                                           \
  do {                                                                                        \
    const char* a_ = (actual);                                                                \
    const char* e_ = (expected);                                                              \
    if (a_ == NULL || strcmp(a_, e_) != 0) {                                                  \
      fprintf(stderr, "%s:%d: %s is \"%s\", expected \"%s\"\n", __FILE__, __LINE__, #actual, \
              a_ != NULL ? a_ : "(null)", e_);                                                \
      ++failures;                                                                             \
    }                                                                                         \
  } while (0)

#define CHECK_STATUS(call, expected)                                                        \
  do {                                                                                      \
    tavrin_v2_status_t s_ = (call);                                                         \
    if (s_ != (expected)) {                                                                 \
      fprintf(stderr, "%s:%d: %s returned %d (%s), expected %d\n", __FILE__, __LINE__, #call, \
              (int)s_, tavrin_v2_status_name(s_), (int)(expected));                         \
      ++failures;                                                                           \
    }                                                                                       \
  } while (0)

static void check_names(void) {
  CHECK_STR(tavrin_v2_status_name(TAVRIN_V2_STATUS_OK), "ok");
  CHECK_STR(tavrin_v2_status_name(TAVRIN_V2_STATUS_WOULD_BLOCK), "would_block");
  CHECK_STR(tavrin_v2_status_name(TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE), "feature_unavailable");
  CHECK_STR(tavrin_v2_status_name(1), "unknown");
  CHECK_STR(tavrin_v2_runtime_state_name(2), "stopped");
  CHECK_STR(tavrin_v2_transport_apply_reason_name(3), "unknown");
  CHECK_STR(tavrin_v2_overload_mode_name(2), "drop_one_way_first");
  CHECK_STR(tavrin_v2_route_strategy_name(3), "rendezvous_hash");
  CHECK_STR(tavrin_v2_monitor_event_kind_name(17), "auth_policy_applied");
  CHECK_STR(tavrin_v2_monitor_queue_scope_name(1), "ingress");
  CHECK_STR(tavrin_v2_monitor_queue_reject_detail_name(2), "remote_reply_reserve");
  CHECK_STR(tavrin_v2_deadletter_reason_name(15), "remote_transport_security_failed");
  CHECK_STR(tavrin_v2_runtime_auth_role_name(3), "admin");
  CHECK_STR(tavrin_v2_runtime_auth_scope_name(2), "control");
  CHECK_STR(tavrin_v2_runtime_auth_access_kind_name(1), "observe");
  CHECK_STR(tavrin_v2_runtime_auth_result_code_name(4), "bad_state");
  CHECK_STR(tavrin_v2_dubbing_job_state_name(5), "cancelled");
  CHECK_STR(tavrin_v2_dubbing_job_stage_name(6), "publish");

  CHECK_STR(tavrin_v2_runtime_feature_flag_name(TAVRIN_V2_RUNTIME_FEATURE_STREAM_LANE), "stream_lane");
  CHECK(tavrin_v2_runtime_feature_flag_name(0x3) == NULL);
  CHECK_STR(tavrin_v2_health_flag_name(TAVRIN_V2_HEALTH_DATAPLANE_READY), "dataplane_ready");
  CHECK_STR(tavrin_v2_route_flag_name(TAVRIN_V2_ROUTE_FLAG_PREFER_LOCAL), "prefer_local");
  CHECK_STR(tavrin_v2_endpoint_flag_name(TAVRIN_V2_ENDPOINT_FLAG_UNAVAILABLE), "unavailable");
  CHECK(tavrin_v2_endpoint_flag_name(3) == NULL);
}

static void check_flag_formatting(void) {
  char buffer[64];
  CHECK(tavrin_v2_format_runtime_feature_flags(0x3, buffer, sizeof(buffer)) == 25);
  CHECK_STR(buffer, "request_pipe,control_pipe");
  CHECK(tavrin_v2_format_runtime_feature_flags(0x3, buffer, 5) == 25);
  CHECK_STR(buffer, "requ");
  CHECK(tavrin_v2_format_runtime_feature_flags(0x3, NULL, 0) == 25);
  CHECK(tavrin_v2_format_runtime_feature_flags(0, buffer, sizeof(buffer)) == 4);
  CHECK_STR(buffer, "none");
  CHECK(tavrin_v2_format_health_flags(0x81, buffer, sizeof(buffer)) == 27);
  CHECK_STR(buffer, "process_alive,unknown(0x80)");
}

static void check_info(void) {
  tavrin_v2_runtime_info_t info;
  tavrin_v2_runtime_capabilities_t caps;
  tavrin_v2_runtime_core_info_t core;

  CHECK(tavrin_v2_runtime_get_abi_version() == 1);

  memset(&info, 0, sizeof(info));
  info.struct_size = sizeof(info);
  CHECK_STATUS(tavrin_v2_runtime_get_info(&info), TAVRIN_V2_STATUS_OK);
  CHECK(info.struct_size == sizeof(info));
  CHECK(info.abi_version == 1);
  CHECK(info.feature_flags == 0x1FFFFBFu);
  CHECK_STR(info.version, "2.4.0");
  CHECK_STR(info.build, "2.4.0+quillmark-default.5e0d7a39b14c82f6a9d03e71c5b28f4d6a1e9c07");
  CHECK_STR(info.transport_profile, "tcp-frame");

  /* An older host that knows only the first two fields. */
  memset(&info, 0, sizeof(info));
  info.struct_size = 16;
  CHECK_STATUS(tavrin_v2_runtime_get_info(&info), TAVRIN_V2_STATUS_OK);
  CHECK(info.struct_size == 80);
  CHECK(info.feature_flags == 0x1FFFFBFu);
  CHECK(info.version == NULL);

  memset(&caps, 0, sizeof(caps));
  caps.struct_size = sizeof(caps);
  CHECK_STATUS(tavrin_v2_runtime_get_capabilities(&caps), TAVRIN_V2_STATUS_OK);
  CHECK(caps.capabilities_version == 1);
  CHECK(caps.connection_features == 1);
  CHECK(caps.security_features == 1);

  memset(&core, 0, sizeof(core));
  CHECK_STATUS(tavrin_v2_runtime_get_core_info(&core), TAVRIN_V2_STATUS_OK);
  CHECK(core.struct_size == sizeof(core));
  CHECK_STR(core.info.version, "2.4.0");
  CHECK_STR(core.edition.edition_profile, "quillmark-default");
  CHECK(core.capabilities.struct_size == sizeof(core.capabilities));

  CHECK_STATUS(tavrin_v2_runtime_get_info(NULL), TAVRIN_V2_STATUS_INVALID_ARG);
  CHECK_STATUS(tavrin_v2_runtime_get_capabilities(NULL), TAVRIN_V2_STATUS_INVALID_ARG);
  CHECK_STATUS(tavrin_v2_runtime_get_core_info(NULL), TAVRIN_V2_STATUS_INVALID_ARG);

  {
    uint32_t missing = 0;
    CHECK(tavrin_v2_runtime_surface_check_features(0, TAVRIN_V2_RUNTIME_SURFACE_REQUEST_DRIVER, &missing) == 0);
    CHECK(missing == 0xA9);
    CHECK(tavrin_v2_runtime_surface_check_features(info.feature_flags, TAVRIN_V2_RUNTIME_SURFACE_OBSERVE,
                                                   &missing) == 1);
    CHECK(missing == 0);
    CHECK_STR(tavrin_v2_runtime_surface_profile_name(TAVRIN_V2_RUNTIME_SURFACE_DISCOVERY), "discovery");
    CHECK(tavrin_v2_runtime_surface_required_features(TAVRIN_V2_RUNTIME_SURFACE_CONTROL) == 0x5F010);
  }
}

static void check_frames(void) {
  int fds[2];
  tavrin_v2_frame_reader_t* reader;
  void* frame = NULL;
  size_t length = 99;
  const char payload[] = "hello, runtime";
  static char sentinel;

  if (host_pipe(fds) != 0) {
    fprintf(stderr, "pipe() failed\n");
    ++failures;
    return;
  }
  /* Non-blocking, so an empty pipe reads as -6 instead of stalling the host. */
  CHECK(host_nonblocking(fds[0]));

  CHECK(tavrin_v2_frame_reader_create(-1, 0) == NULL);
  reader = tavrin_v2_frame_reader_create(fds[0], 0);
  CHECK(reader != NULL);
  if (reader == NULL) {
    host_close(fds[0]);
    host_close(fds[1]);
    return;
  }

  CHECK_STATUS(tavrin_v2_frame_read_try(reader, &frame, &length), TAVRIN_V2_STATUS_WOULD_BLOCK);

  CHECK_STATUS(tavrin_v2_frame_write(fds[1], payload, sizeof(payload)), TAVRIN_V2_STATUS_OK);
  CHECK_STATUS(tavrin_v2_frame_write(fds[1], NULL, 0), TAVRIN_V2_STATUS_OK);

  CHECK_STATUS(tavrin_v2_frame_read_try(reader, &frame, &length), TAVRIN_V2_STATUS_OK);
  CHECK(length == sizeof(payload));
  CHECK(frame != NULL && memcmp(frame, payload, sizeof(payload)) == 0);
  tavrin_v2_frame_release(frame);

  frame = &sentinel; /* must come back NULL for an empty frame */
  CHECK_STATUS(tavrin_v2_frame_read_try(reader, &frame, &length), TAVRIN_V2_STATUS_OK);
  CHECK(frame == NULL);
  CHECK(length == 0);
  tavrin_v2_frame_release(NULL);

  host_close(fds[1]);
  CHECK_STATUS(tavrin_v2_frame_read_try(reader, &frame, &length), TAVRIN_V2_STATUS_CLOSED);
  CHECK_STATUS(tavrin_v2_frame_read_try(NULL, &frame, &length), TAVRIN_V2_STATUS_INVALID_ARG);
  tavrin_v2_frame_reader_destroy(reader);
  tavrin_v2_frame_reader_destroy(NULL);
  host_close(fds[0]);

  /* A descriptor that is closed (or was never open) is an I/O failure, and
     never ends the host. */
  CHECK_STATUS(tavrin_v2_frame_write(fds[0], payload, sizeof(payload)), TAVRIN_V2_STATUS_IO);
  CHECK_STATUS(tavrin_v2_frame_write(4000, payload, sizeof(payload)), TAVRIN_V2_STATUS_IO);

  CHECK_STATUS(tavrin_v2_frame_write(-1, payload, sizeof(payload)), TAVRIN_V2_STATUS_INVALID_ARG);
  CHECK_STATUS(tavrin_v2_frame_write(1, NULL, 4), TAVRIN_V2_STATUS_INVALID_ARG);
}

static void check_monitor(void) {
  uint64_t count = 7;
  tavrin_v2_event_log_snapshot_t snapshot = {0};
  CHECK_STATUS(tavrin_v2_monitor_consume(-1, NULL), TAVRIN_V2_STATUS_INVALID_ARG);
  CHECK_STATUS(tavrin_v2_monitor_consume(-1, &count), TAVRIN_V2_STATUS_INVALID_ARG);
  CHECK(count == 7);

  snapshot.latest_sequence = 5; /* ahead of after_sequence 0, no events held */
  CHECK(tavrin_v2_runtime_event_log_snapshot_flags(&snapshot) == TAVRIN_V2_EVENT_LOG_SNAPSHOT_LATEST_AHEAD);
  tavrin_v2_runtime_free_event_log_snapshot(&snapshot);
  CHECK(snapshot.latest_sequence == 0);
  CHECK(tavrin_v2_runtime_event_log_snapshot_flags(NULL) == 0);
}

int main(void) {
  check_names();
  check_flag_formatting();
  check_info();
  check_frames();
  check_monitor();
  if (failures != 0) {
    fprintf(stderr, "c_host: %d check(s) failed\n", failures);
    return 1;
  }
  return 0;
}
