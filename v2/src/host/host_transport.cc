#include "v2/src/host/host_transport.h"

#include <stddef.h>

#include "v2/src/host/abi.h"
#include "v2/src/host/alloc.h"
#include "v2/src/host/pipe_lane.h"
#include "v2/src/port/port.h"

namespace {

namespace port = tavrin::v2::port;

// Every monitor node of the process; new nodes go to the front.
struct MonitorRegistry {
  port::Mutex mu;
  tavrin_v2_monitor_state_t* head = nullptr;
};

MonitorRegistry& registry() {
  // Never destroyed: hosts may consume while the process exits.
  static MonitorRegistry* instance = new MonitorRegistry;
  return *instance;
}

tavrin_v2_monitor_state_t* find_node_locked(MonitorRegistry& r, int fd) {
  for (tavrin_v2_monitor_state_t* node = r.head; node != nullptr; node = node->next) {
    if (node->fd == fd) return node;
  }
  return nullptr;
}

void unregister_node(tavrin_v2_monitor_state_t* node) {
  MonitorRegistry& r = registry();
  port::MutexLock lock(&r.mu);
  for (tavrin_v2_monitor_state_t** link = &r.head; *link != nullptr; link = &(*link)->next) {
    if (*link == node) {
      *link = node->next;
      return;
    }
  }
}

// Descriptors made during one export, closed together when a step fails.
struct ExportEnds {
  int request_read = -1, request_write = -1;
  int control_read = -1, control_write = -1;
  int delivered_write = -1, delivered_read = -1;
  int response_write = -1, response_read = -1;
  int deadletter_write = -1, deadletter_read = -1;
  int monitor_library = -1, monitor_host = -1;
  int monitor_mode = TAVRIN_V2_MONITOR_MODE_NONE;

  void close_all() {
    for (int* fd : {&request_read, &request_write, &control_read, &control_write, &delivered_write,
                    &delivered_read, &response_write, &response_read, &deadletter_write,
                    &deadletter_read, &monitor_library, &monitor_host}) {
      tavrin_v2_platform_lane_close_fd(fd);
    }
  }
};

tavrin_v2_status_t create_ends(ExportEnds& e, bool delivered, bool monitor) {
  tavrin_v2_status_t rc;
  if ((rc = tavrin_v2_platform_lane_create_export_pipe(&e.request_read, &e.request_write, 1)) != 0) return rc;
  if ((rc = tavrin_v2_platform_lane_create_export_pipe(&e.control_read, &e.control_write, 1)) != 0) return rc;
  if (delivered &&
      (rc = tavrin_v2_platform_lane_create_export_pipe(&e.delivered_write, &e.delivered_read, 0)) != 0) {
    return rc;
  }
  if ((rc = tavrin_v2_platform_lane_create_export_pipe(&e.response_write, &e.response_read, 0)) != 0) return rc;
  if ((rc = tavrin_v2_platform_lane_create_export_pipe(&e.deadletter_write, &e.deadletter_read, 0)) != 0) {
    return rc;
  }
  if (monitor) {
    rc = tavrin_v2_platform_lane_create_monitor_signal(&e.monitor_library, &e.monitor_host, &e.monitor_mode);
    if (rc != 0) return rc;
  }
  return TAVRIN_V2_STATUS_OK;
}


}  // namespace

extern "C" {

tavrin_v2_transport_t* tavrin_v2_transport_init(tavrin_v2_transport_t* t) {
  if (t == nullptr) return nullptr;
  t->request_read_fd = -1;
  t->control_read_fd = -1;
  t->delivered_request_write_fd = -1;
  t->response_write_fd = -1;
  t->deadletter_write_fd = -1;
  t->monitor_write_fd = -1;
  t->monitor_mode = TAVRIN_V2_MONITOR_MODE_NONE;
  t->monitor_node = nullptr;
  t->separate_delivered_request_lane = 0;
  t->host_handles_exported = 0;
  return t;
}

void tavrin_v2_monitor_state_register(tavrin_v2_monitor_state_t* node) {
  if (node == nullptr) return;
  MonitorRegistry& r = registry();
  port::MutexLock lock(&r.mu);
  node->next = r.head;
  r.head = node;
}

tavrin_v2_status_t tavrin_v2_transport_export_host_handles(tavrin_v2_transport_t* t,
                                                           tavrin_v2_host_handles_t* handles) {
  if (t == nullptr || handles == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  const size_t size = tavrin::v2::abi_effective_size(handles->struct_size, kTavrinV2HostHandlesKnownSize);
  if (size < kTavrinV2HostHandlesMinSize) return TAVRIN_V2_STATUS_INVALID_ARG;
  const uint32_t asked = handles->flags;
  const bool want_delivered = (asked & TAVRIN_V2_HOST_HANDLES_FLAG_DELIVERED_REQUEST_PIPE) != 0;
  const bool monitor_fits = TAVRIN_V2_FIELD_FITS(size, tavrin_v2_host_handles_t, monitor_read_fd);
  const bool delivered_fits = TAVRIN_V2_FIELD_FITS(size, tavrin_v2_host_handles_t, delivered_request_read_fd);
  if (want_delivered && !delivered_fits) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (t->host_handles_exported) return TAVRIN_V2_STATUS_BAD_STATE;

  // A monitor asked for by a struct too small to carry its descriptor is
  // simply not made.
  const bool want_monitor = (asked & TAVRIN_V2_HOST_HANDLES_FLAG_MONITOR) != 0 && monitor_fits;

  ExportEnds ends;
  tavrin_v2_status_t rc = create_ends(ends, want_delivered, want_monitor);
  tavrin_v2_monitor_state_t* node = nullptr;
  if (rc == TAVRIN_V2_STATUS_OK && want_monitor) {
    node = static_cast<tavrin_v2_monitor_state_t*>(tavrin_v2_zalloc(1, sizeof(tavrin_v2_monitor_state_t)));
    if (node == nullptr) rc = TAVRIN_V2_STATUS_NOMEM;
  }
  if (rc != TAVRIN_V2_STATUS_OK) {
    ends.close_all();
    return rc;
  }
  if (node != nullptr) {
    node->fd = ends.monitor_host;
    node->signal_pending.store(0);
    node->mode = ends.monitor_mode;
    node->next = nullptr;
    tavrin_v2_monitor_state_register(node);
  }

  t->request_read_fd = ends.request_read;
  t->control_read_fd = ends.control_read;
  t->delivered_request_write_fd = ends.delivered_write;
  t->response_write_fd = ends.response_write;
  t->deadletter_write_fd = ends.deadletter_write;
  t->monitor_write_fd = ends.monitor_library;
  t->monitor_mode = ends.monitor_mode;
  t->monitor_node = node;
  t->separate_delivered_request_lane = want_delivered ? 1 : 0;
  t->host_handles_exported = 1;

  handles->struct_size = kTavrinV2HostHandlesKnownSize;
  uint32_t made = 0;
  if (node != nullptr) made |= TAVRIN_V2_HOST_HANDLES_FLAG_MONITOR;
  if (want_delivered) made |= TAVRIN_V2_HOST_HANDLES_FLAG_DELIVERED_REQUEST_PIPE;
  handles->flags = made;
  handles->request_write_fd = ends.request_write;
  handles->response_read_fd = ends.response_read;
  handles->deadletter_read_fd = ends.deadletter_read;
  handles->control_write_fd = ends.control_write;
  if (monitor_fits) handles->monitor_read_fd = ends.monitor_host;
  if (delivered_fits) handles->delivered_request_read_fd = ends.delivered_read;
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_transport_ring_monitor(tavrin_v2_transport_t* t, int* rung) {
  if (t == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (rung != nullptr) *rung = 0;
  if (t->monitor_write_fd < 0) return TAVRIN_V2_STATUS_BAD_STATE;
  if (t->monitor_mode != TAVRIN_V2_MONITOR_MODE_PIPE && t->monitor_mode != TAVRIN_V2_MONITOR_MODE_COUNTER) {
    return TAVRIN_V2_STATUS_BAD_STATE;
  }
  tavrin_v2_monitor_state_t* node = t->monitor_node;
  // Exactly one of several concurrent ringers writes; the rest see the
  // signal already pending.
  if (node != nullptr && node->signal_pending.exchange(1) == 1) return TAVRIN_V2_STATUS_OK;
  tavrin_v2_status_t rc = tavrin_v2_platform_lane_ring_monitor(t->monitor_write_fd, t->monitor_mode, rung);
  // A full pipe already holds unread signal bytes, so the signal stays
  // pending; a hard error re-arms so a later ring tries again.
  if (rc != TAVRIN_V2_STATUS_OK && rc != TAVRIN_V2_STATUS_WOULD_BLOCK && node != nullptr) {
    node->signal_pending.store(0);
  }
  return rc;
}

int tavrin_v2_transport_close_terminal_write_lanes(tavrin_v2_transport_t* t) {
  if (t == nullptr) return 0;
  tavrin_v2_platform_lane_close_fd(&t->delivered_request_write_fd);
  tavrin_v2_platform_lane_close_fd(&t->response_write_fd);
  tavrin_v2_platform_lane_close_fd(&t->deadletter_write_fd);
  return 0;
}

void tavrin_v2_transport_close_request_read(tavrin_v2_transport_t* t) {
  if (t != nullptr) tavrin_v2_platform_lane_close_fd(&t->request_read_fd);
}

void tavrin_v2_transport_close_control_read(tavrin_v2_transport_t* t) {
  if (t != nullptr) tavrin_v2_platform_lane_close_fd(&t->control_read_fd);
}

void tavrin_v2_transport_cleanup(tavrin_v2_transport_t* t) {
  if (t == nullptr) return;
  tavrin_v2_platform_lane_close_fd(&t->request_read_fd);
  tavrin_v2_platform_lane_close_fd(&t->control_read_fd);
  tavrin_v2_transport_close_terminal_write_lanes(t);
  tavrin_v2_platform_lane_close_fd(&t->monitor_write_fd);
  if (t->monitor_node != nullptr) {
    unregister_node(t->monitor_node);
    tavrin_v2_free(t->monitor_node);
    t->monitor_node = nullptr;
  }
  t->monitor_mode = TAVRIN_V2_MONITOR_MODE_NONE;
  t->separate_delivered_request_lane = 0;
  t->host_handles_exported = 0;
}

int tavrin_v2_transport_request_read_fd(const tavrin_v2_transport_t* t) { return t ? t->request_read_fd : -1; }
int tavrin_v2_transport_control_read_fd(const tavrin_v2_transport_t* t) { return t ? t->control_read_fd : -1; }
int tavrin_v2_transport_delivered_request_write_fd(const tavrin_v2_transport_t* t) {
  return t ? t->delivered_request_write_fd : -1;
}
int tavrin_v2_transport_response_write_fd(const tavrin_v2_transport_t* t) { return t ? t->response_write_fd : -1; }
int tavrin_v2_transport_deadletter_write_fd(const tavrin_v2_transport_t* t) {
  return t ? t->deadletter_write_fd : -1;
}
int tavrin_v2_transport_separate_delivered_request_lane_enabled(const tavrin_v2_transport_t* t) {
  return t != nullptr && t->separate_delivered_request_lane ? 1 : 0;
}
int tavrin_v2_transport_host_handles_exported(const tavrin_v2_transport_t* t) {
  return t != nullptr && t->host_handles_exported ? 1 : 0;
}
int tavrin_v2_transport_monitor_enabled(const tavrin_v2_transport_t* t) {
  return t != nullptr && t->monitor_write_fd >= 0 ? 1 : 0;
}

tavrin_v2_status_t tavrin_v2_monitor_consume(int monitor_fd, uint64_t* count) {
  if (monitor_fd < 0) return TAVRIN_V2_STATUS_INVALID_ARG;
  MonitorRegistry& r = registry();
  int mode = TAVRIN_V2_MONITOR_MODE_NONE;
  {
    port::MutexLock lock(&r.mu);
    if (tavrin_v2_monitor_state_t* node = find_node_locked(r, monitor_fd)) mode = node->mode;
  }
  if (mode == TAVRIN_V2_MONITOR_MODE_NONE) mode = tavrin_v2_platform_lane_guess_monitor_mode(monitor_fd);
  tavrin_v2_status_t rc = tavrin_v2_platform_lane_consume_signal(monitor_fd, mode, count);
  if (rc != TAVRIN_V2_STATUS_OK) return rc;
  port::MutexLock lock(&r.mu);
  if (tavrin_v2_monitor_state_t* node = find_node_locked(r, monitor_fd)) node->signal_pending.store(0);
  return TAVRIN_V2_STATUS_OK;
}

}  // extern "C"
