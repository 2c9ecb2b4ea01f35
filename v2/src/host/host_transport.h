// The runtime's host-channel record: the library's ends of the exported
// pipes, the monitor signal, and the process-wide registry of monitor
// signals that tavrin_v2_monitor_consume re-arms.
#ifndef TAVRIN_V2_SRC_HOST_TRANSPORT_H
#define TAVRIN_V2_SRC_HOST_TRANSPORT_H

#include <atomic>

#include "tavrin_runtime_v2.h"

// Known size of tavrin_v2_host_handles_t and the smallest size accepted (up
// to and including control_write_fd).
inline constexpr size_t kTavrinV2HostHandlesKnownSize = 40;
inline constexpr size_t kTavrinV2HostHandlesMinSize = 28;

struct tavrin_v2_monitor_state_t {
  int fd;  // the host's end, as the host passes it to tavrin_v2_monitor_consume
  std::atomic<int> signal_pending;  // 1 while a signal is written and not consumed
  int mode;  // how the signal is carried, so consume drains it the right way
  tavrin_v2_monitor_state_t* next;
};

struct tavrin_v2_transport_t {
  int request_read_fd;
  int control_read_fd;
  int delivered_request_write_fd;
  int response_write_fd;
  int deadletter_write_fd;
  int monitor_write_fd;
  int monitor_mode;
  tavrin_v2_monitor_state_t* monitor_node;
  int separate_delivered_request_lane;
  int host_handles_exported;
};

extern "C" {

tavrin_v2_transport_t* tavrin_v2_transport_init(tavrin_v2_transport_t* t);
// Creates the pipes once and hands the host its ends.
tavrin_v2_status_t tavrin_v2_transport_export_host_handles(tavrin_v2_transport_t* t,
                                                           tavrin_v2_host_handles_t* handles);
// Signals the host unless an earlier signal is still unread (then 0 with
// *rung = 0). -3 without a monitor.
tavrin_v2_status_t tavrin_v2_transport_ring_monitor(tavrin_v2_transport_t* t, int* rung);
// Closes the three pipes the library writes, so the host reads end of file.
int tavrin_v2_transport_close_terminal_write_lanes(tavrin_v2_transport_t* t);
void tavrin_v2_transport_cleanup(tavrin_v2_transport_t* t);
// Closes the library's read end of the request or control pipe, so that the
// host's next write to it fails. Only the pipe's reading thread calls it.
void tavrin_v2_transport_close_request_read(tavrin_v2_transport_t* t);
void tavrin_v2_transport_close_control_read(tavrin_v2_transport_t* t);

int tavrin_v2_transport_request_read_fd(const tavrin_v2_transport_t* t);
int tavrin_v2_transport_control_read_fd(const tavrin_v2_transport_t* t);
int tavrin_v2_transport_delivered_request_write_fd(const tavrin_v2_transport_t* t);
int tavrin_v2_transport_response_write_fd(const tavrin_v2_transport_t* t);
int tavrin_v2_transport_deadletter_write_fd(const tavrin_v2_transport_t* t);
int tavrin_v2_transport_separate_delivered_request_lane_enabled(const tavrin_v2_transport_t* t);
int tavrin_v2_transport_host_handles_exported(const tavrin_v2_transport_t* t);
int tavrin_v2_transport_monitor_enabled(const tavrin_v2_transport_t* t);

void tavrin_v2_monitor_state_register(tavrin_v2_monitor_state_t* node);

}  // extern "C"

#endif
