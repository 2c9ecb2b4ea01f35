// Send submission: validate, open the source, record the send and queue it
// for a sender thread.
#include <string.h>

#include <new>

#include "v2/src/file/lane.h"
#include "v2/src/file/records.h"
#include "v2/src/file/storage.h"

namespace fl = tavrin::v2::file_lane;
using tavrin::v2::port::MutexLock;

namespace {

constexpr size_t kSendSpecSize = sizeof(tavrin_v2_file_send_spec_t);

bool spec_valid(const tavrin_v2_file_lane_t* lane, const tavrin_v2_file_send_spec_t* spec) {
  return spec->struct_size >= kSendSpecSize && lane->settings.sender() && fl::valid_transfer_id(spec->transfer_id) &&
         fl::text_within(spec->token, fl::kMaxTokenLength) && fl::text_within(spec->host, fl::kMaxHostLength) &&
         spec->port != 0 && fl::text_within(spec->source_path, fl::kMaxPathLength) && spec->size >= 1 &&
         spec->size <= lane->settings.max_file_size;
}

tavrin_v2_status_t submit(tavrin_v2_file_lane_t* lane, const tavrin_v2_file_send_spec_t* spec) {
  fl::SendJob job;
  job.transfer_id = spec->transfer_id;
  job.token = spec->token;
  job.host = spec->host;
  job.port = spec->port;
  job.source_path = spec->source_path;
  job.size = spec->size;
  memcpy(job.sha256, spec->sha256, sizeof(job.sha256));
  job.timeout_ms = spec->timeout_ms;
  job.cancel = std::make_shared<std::atomic<bool>>(false);
  job.source.reset(fl::open_file_utf8(job.source_path.c_str(), false, false));
  if (!job.source) return TAVRIN_V2_STATUS_IO;

  {
    MutexLock lock(&lane->mu);
    // A stop that has begun refuses at once: its threads will not run a job
    // queued now.
    if (lane->stop.load(std::memory_order_acquire) || lane->state == fl::kLaneStopped) {
      return TAVRIN_V2_STATUS_CLOSED;
    }
    if (lane->state != fl::kLaneStarted) return TAVRIN_V2_STATUS_BAD_STATE;
    const fl::TransferRecord* existing =
        fl::find_record_locked(lane, job.transfer_id, TAVRIN_V2_FILE_TRANSFER_DIRECTION_SEND);
    if (existing != nullptr && existing->state < TAVRIN_V2_FILE_TRANSFER_STATE_COMPLETED) {
      return TAVRIN_V2_STATUS_BAD_STATE;
    }
    if (lane->send_queue.size() >= lane->settings.max_transfers) return TAVRIN_V2_STATUS_WOULD_BLOCK;
    // The queue entry exists before the record is touched, so nothing can
    // fail between marking the record and queueing the job.
    lane->send_queue.emplace_back();
    fl::TransferRecord* record = nullptr;
    try {
      record = fl::upsert_record_locked(lane, job.transfer_id, TAVRIN_V2_FILE_TRANSFER_DIRECTION_SEND, job.size);
    } catch (...) {
      lane->send_queue.pop_back();
      throw;
    }
    if (record == nullptr) {
      lane->send_queue.pop_back();
      return TAVRIN_V2_STATUS_WOULD_BLOCK;
    }
    record->size = job.size;
    record->cancel = job.cancel;
    record->created_ns = fl::now_ns();
    record->started_ns = 0;
    fl::mark_record_locked(lane, record, TAVRIN_V2_FILE_TRANSFER_STATE_QUEUED, TAVRIN_V2_FILE_TRANSFER_RESULT_NONE, 0,
                           0, "");
    ++lane->counters.sends_submitted;
    lane->send_queue.back() = std::move(job);
    lane->change_cv.SignalAll();
  }
  lane->work_cv.Signal();
  return TAVRIN_V2_STATUS_OK;
}

}  // namespace

extern "C" tavrin_v2_status_t tavrin_v2_file_lane_submit_send(tavrin_v2_file_lane_t* lane,
                                                              const tavrin_v2_file_send_spec_t* spec) {
  if (lane == nullptr || spec == nullptr || !spec_valid(lane, spec)) return TAVRIN_V2_STATUS_INVALID_ARG;
  try {
    return submit(lane, spec);
  } catch (const std::bad_alloc&) {
    return TAVRIN_V2_STATUS_NOMEM;
  } catch (...) {
    return TAVRIN_V2_STATUS_IO;
  }
}
