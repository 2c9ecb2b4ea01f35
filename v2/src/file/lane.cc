// Lane lifecycle: start, stop, destroy and the bound-port query.
#include <new>

#include "v2/src/file/engines.h"
#include "v2/src/file/lane.h"
#include "v2/src/file/lane_socket.h"
#include "v2/src/file/records.h"
#include "v2/src/port/socket.h"

namespace fl = tavrin::v2::file_lane;
using tavrin::v2::port::MutexLock;

namespace {

constexpr char kStoppedBeforeStart[] = "file lane stopped before transfer started";

void close_listener_locked(tavrin_v2_file_lane_t* lane) {
  lane->poller.reset();  // stopped already: it only lets go of its sockets
  tavrin::v2::port::CloseSocket(lane->listener);
  lane->listener = -1;
  lane->bound_port = 0;
}

void join_all(std::vector<tavrin_v2_thread_t>* threads) {
  for (tavrin_v2_thread_t thread : *threads) tavrin_v2_thread_join(thread);
  threads->clear();
}

// Starts `count` threads; false when one could not be started.
bool start_threads(tavrin_v2_file_lane_t* lane, uint32_t count, tavrin_v2_thread_fn_t body,
                   std::vector<tavrin_v2_thread_t>* threads) {
  for (uint32_t i = 0; i < count; ++i) {
    threads->reserve(count);
    tavrin_v2_thread_t thread;
    if (tavrin_v2_thread_start(&thread, body, lane) != 0) return false;
    threads->push_back(thread);
  }
  return true;
}

// Wakes every sender thread and joins both kinds.
void wake_and_join(tavrin_v2_file_lane_t* lane) {
  {
    MutexLock lock(&lane->mu);
    lane->work_cv.SignalAll();
    lane->change_cv.SignalAll();
  }
  // Before the receivers are joined: it wakes those waiting for a connection.
  if (lane->poller) lane->poller->stop();
  join_all(&lane->sender_threads);
  join_all(&lane->receiver_threads);
}

}  // namespace

extern "C" {

tavrin_v2_status_t tavrin_v2_file_lane_start(tavrin_v2_file_lane_t* lane) {
  if (lane == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  {
    MutexLock lock(&lane->mu);
    if (lane->state != fl::kLaneCreated) return TAVRIN_V2_STATUS_BAD_STATE;
    if (lane->settings.receiver()) {
      close_listener_locked(lane);
      const tavrin_v2_status_t status =
          fl::open_listener(lane->settings.bind_host, lane->settings.port,
                            static_cast<int>(lane->settings.max_transfers), &lane->listener, &lane->bound_port);
      if (status != TAVRIN_V2_STATUS_OK) return status;
      try {
        lane->poller = fl::make_receiver_poller(lane);
      } catch (...) {
        close_listener_locked(lane);
        return TAVRIN_V2_STATUS_NOMEM;
      }
    }
    lane->stop.store(false);
  }
  bool started = false;
  try {
    started = (!lane->settings.sender() ||
               start_threads(lane, lane->settings.sender_threads, fl::sender_thread_main, &lane->sender_threads)) &&
              (!lane->settings.receiver() || start_threads(lane, lane->settings.receiver_threads,
                                                           fl::receiver_thread_main, &lane->receiver_threads)) &&
              (!lane->poller || lane->poller->start());
  } catch (...) {
    started = false;
  }
  if (!started) {
    lane->stop.store(true);
    wake_and_join(lane);
    MutexLock lock(&lane->mu);
    close_listener_locked(lane);
    // The lane stays created and may be started again.
    lane->stop.store(false);
    return TAVRIN_V2_STATUS_NOMEM;
  }
  MutexLock lock(&lane->mu);
  lane->state = fl::kLaneStarted;
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t tavrin_v2_file_lane_stop(tavrin_v2_file_lane_t* lane) {
  if (lane == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  {
    MutexLock lock(&lane->mu);
    if (lane->state != fl::kLaneStarted) {
      // A created lane runs no threads; its flag still ends host waits.
      lane->stop.store(true);
      lane->state = fl::kLaneStopped;
      lane->change_cv.SignalAll();
      return TAVRIN_V2_STATUS_OK;
    }
    // Set under the lock: a submission or preparation sees it and refuses,
    // so no job is queued after this point.
    lane->stop.store(true);
    for (fl::SendJob& job : lane->send_queue) {
      fl::TransferRecord* record = fl::find_record_locked(lane, job.transfer_id, TAVRIN_V2_FILE_TRANSFER_DIRECTION_SEND);
      if (record != nullptr) {
        fl::mark_record_locked(lane, record, TAVRIN_V2_FILE_TRANSFER_STATE_CANCELED,
                               TAVRIN_V2_FILE_TRANSFER_RESULT_INTERRUPTED, 0, 0, kStoppedBeforeStart);
      }
    }
    lane->send_queue.clear();
  }
  wake_and_join(lane);
  MutexLock lock(&lane->mu);
  close_listener_locked(lane);
  lane->state = fl::kLaneStopped;
  lane->change_cv.SignalAll();
  return TAVRIN_V2_STATUS_OK;
}

void tavrin_v2_file_lane_destroy(tavrin_v2_file_lane_t* lane) {
  if (lane == nullptr) return;
  (void)tavrin_v2_file_lane_stop(lane);
  delete lane;
}

tavrin_v2_status_t tavrin_v2_file_lane_get_bound_port(tavrin_v2_file_lane_t* lane, uint16_t* port) {
  if (lane == nullptr || port == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  MutexLock lock(&lane->mu);
  if (lane->state != fl::kLaneStarted || !lane->settings.receiver()) return TAVRIN_V2_STATUS_BAD_STATE;
  *port = lane->bound_port;
  return TAVRIN_V2_STATUS_OK;
}

}  // extern "C"
