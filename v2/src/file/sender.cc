// Sender engine: each thread takes queued sends one at a time and carries
// each through one connection: re-hash, connect, offer, body, final status.
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "v2/src/file/engines.h"
#include "v2/src/file/lane_socket.h"
#include "v2/src/file/records.h"
#include "v2/src/file/sha256.h"
#include "v2/src/file/socket_io.h"
#include "v2/src/file/wire.h"
#include "v2/src/port/socket.h"

namespace tavrin::v2::file_lane {

namespace {

constexpr uint32_t kSend = TAVRIN_V2_FILE_TRANSFER_DIRECTION_SEND;
constexpr char kCanceled[] = "transfer canceled by sender host";
// How long a sender whose body send failed still waits for a final status
// the receiver may have sent before it closed.
constexpr int64_t kLateStatusNs = 1000 * 1000 * 1000;

struct SocketCloser {
  int fd = -1;
  ~SocketCloser() { close(); }
  void close() {
    port::CloseSocket(fd);
    fd = -1;
  }
};

struct Progress {
  tavrin_v2_file_lane_t* lane;
  const std::string* transfer_id;
  uint64_t committed;
  uint64_t last_position;
  uint64_t size;
  uint64_t last_ns;
};

void report_progress(void* context, uint64_t position) {
  auto* p = static_cast<Progress*>(context);
  const uint64_t now = now_ns();
  const LaneSettings& s = p->lane->settings;
  if (position < p->size && position - p->last_position < s.progress_interval_bytes &&
      now - p->last_ns < static_cast<uint64_t>(s.progress_interval_ms) * 1000000ull) {
    return;
  }
  p->last_position = position;
  p->last_ns = now;
  update_record(p->lane, *p->transfer_id, kSend, TAVRIN_V2_FILE_TRANSFER_STATE_TRANSFERRING,
                TAVRIN_V2_FILE_TRANSFER_RESULT_NONE, position, p->committed, "");
}

class SendAttempt {
 public:
  SendAttempt(tavrin_v2_file_lane_t* lane, SendJob* job)
      : lane_(lane),
        job_(job),
        stop_(&lane->stop),
        cancel_(job->cancel.get()),
        timeout_ms_(job->timeout_ms != 0 ? job->timeout_ms : lane->settings.io_timeout_ms) {}

  void run() {
    if (canceled()) return finish(TAVRIN_V2_FILE_TRANSFER_STATE_CANCELED, TAVRIN_V2_FILE_TRANSFER_RESULT_CANCELED, 0, 0,
                                  kCanceled);
    finish(TAVRIN_V2_FILE_TRANSFER_STATE_CONNECTING, TAVRIN_V2_FILE_TRANSFER_RESULT_NONE, 0, 0, "");
    if (!verify_source()) return;
    if (!connect()) return;
    Status reply;
    if (!exchange_offer(&reply)) return;
    if (reply.state != TAVRIN_V2_FILE_TRANSFER_STATE_TRANSFERRING || reply.result != 0) {
      socket_.close();
      return take_outcome(reply, "receiver returned an invalid offer outcome", 0);
    }
    if (reply.offset > job_->size) {
      socket_.close();
      return finish(TAVRIN_V2_FILE_TRANSFER_STATE_FAILED, TAVRIN_V2_FILE_TRANSFER_RESULT_PROTOCOL_ERROR, 0, 0,
                    "receiver returned an invalid committed offset");
    }
    send_body_and_settle(reply.offset);
  }

 private:
  bool canceled() const { return flag_set(cancel_); }

  void finish(uint32_t state, uint32_t result, uint64_t transferred, uint64_t committed, std::string_view text) {
    update_record(lane_, job_->transfer_id, kSend, state, result, transferred, committed, text);
  }

  // A receiver's reply that may end the transfer, else a protocol error.
  void take_outcome(const Status& reply, const char* invalid_text, uint64_t invalid_transferred) {
    if (is_valid_final_outcome(reply, job_->size)) {
      return finish(reply.state, reply.result, reply.offset, reply.offset, reply.message);
    }
    finish(TAVRIN_V2_FILE_TRANSFER_STATE_FAILED, TAVRIN_V2_FILE_TRANSFER_RESULT_PROTOCOL_ERROR, invalid_transferred, 0,
           invalid_text);
  }

  bool verify_source() {
    uint8_t digest[kSha256DigestSize];
    uint64_t size = 0;
    const tavrin_v2_status_t hashed = hash_open_file(job_->source.get(), digest, &size, stop_, cancel_);
    if (hashed == TAVRIN_V2_STATUS_OK && size == job_->size && memcmp(digest, job_->sha256, sizeof(digest)) == 0) {
      return true;
    }
    if (canceled()) {
      finish(TAVRIN_V2_FILE_TRANSFER_STATE_CANCELED, TAVRIN_V2_FILE_TRANSFER_RESULT_CANCELED, 0, 0, kCanceled);
    } else if (flag_set(stop_)) {
      finish(TAVRIN_V2_FILE_TRANSFER_STATE_PAUSED, TAVRIN_V2_FILE_TRANSFER_RESULT_INTERRUPTED, 0, 0,
             "file lane stopped during source verification");
    } else {
      finish(TAVRIN_V2_FILE_TRANSFER_STATE_FAILED, TAVRIN_V2_FILE_TRANSFER_RESULT_SOURCE_CHANGED, 0, 0,
             "source size or SHA-256 changed");
    }
    return false;
  }

  bool connect() {
    const internal::SteadyNs deadline = internal::steady_now_ns() + io_timeout_ns(timeout_ms_);
    if (connect_endpoint(job_->host, job_->port, deadline, stop_, cancel_, &socket_.fd) != TAVRIN_V2_STATUS_OK) {
      if (canceled()) {
        finish(TAVRIN_V2_FILE_TRANSFER_STATE_CANCELED, TAVRIN_V2_FILE_TRANSFER_RESULT_CANCELED, 0, 0, kCanceled);
      } else {
        finish(TAVRIN_V2_FILE_TRANSFER_STATE_PAUSED, TAVRIN_V2_FILE_TRANSFER_RESULT_INTERRUPTED, 0, 0,
               "file-lane endpoint connection failed");
      }
      return false;
    }
    if (lane_->security_mode == 0) return true;
    uint32_t failure_code = 14;
    char text[kTextSize] = {};
    const tavrin_v2_status_t status = lane_->security_manager.connect(
        socket_.fd, job_->host.c_str(), internal::steady_now_ns() + io_timeout_ns(timeout_ms_), &channel_,
        &failure_code, text, sizeof(text), stop_, cancel_);
    if (status == TAVRIN_V2_STATUS_OK) return true;
    socket_.close();
    if (canceled()) {
      finish(TAVRIN_V2_FILE_TRANSFER_STATE_CANCELED, TAVRIN_V2_FILE_TRANSFER_RESULT_CANCELED, 0, 0,
             "transfer canceled during TLS handshake");
    } else {
      finish(failure_code == 14 ? TAVRIN_V2_FILE_TRANSFER_STATE_PAUSED : TAVRIN_V2_FILE_TRANSFER_STATE_FAILED,
             result_for_security_failure(failure_code), 0, 0, text);
    }
    return false;
  }

  bool exchange_offer(Status* reply) {
    Offer offer;
    offer.transfer_id = job_->transfer_id;
    offer.token = job_->token;
    offer.file_size = job_->size;
    memcpy(offer.sha256.data(), job_->sha256, offer.sha256.size());
    std::vector<uint8_t> bytes;
    const bool ok = encode_offer(offer, &bytes) &&
                    send_control_frame(socket_.fd, channel_.get(), bytes, timeout_ms_, stop_, cancel_) == 0 &&
                    read_reply(&bytes, io_timeout_ns(timeout_ms_)) && decode_status(bytes.data(), bytes.size(), reply);
    if (ok) return true;
    socket_.close();
    if (canceled()) {
      finish(TAVRIN_V2_FILE_TRANSFER_STATE_CANCELED, TAVRIN_V2_FILE_TRANSFER_RESULT_CANCELED, 0, 0, kCanceled);
    } else {
      finish(TAVRIN_V2_FILE_TRANSFER_STATE_PAUSED, TAVRIN_V2_FILE_TRANSFER_RESULT_INTERRUPTED, 0, 0,
             "file offer exchange failed");
    }
    return false;
  }

  void send_body_and_settle(uint64_t committed) {
    const uint64_t size = job_->size;
    finish(TAVRIN_V2_FILE_TRANSFER_STATE_TRANSFERRING, TAVRIN_V2_FILE_TRANSFER_RESULT_NONE, committed, committed, "");
    Progress progress{lane_, &job_->transfer_id, committed, committed, size, now_ns()};
    char text[kTextSize] = {};
    const tavrin_v2_status_t sent =
        stream_send_file_range(socket_.fd, channel_.get(), job_->source.get(), committed, size - committed,
                               timeout_ms_, stop_, cancel_, report_progress, &progress, text, sizeof(text));
    if (sent != TAVRIN_V2_STATUS_OK) {
      // A receiver that ended early (a storage failure, say) sent its
      // outcome before it closed; that outcome is the real one.
      std::vector<uint8_t> late;
      Status outcome;
      if (!any_flag_set(stop_, cancel_) && read_reply(&late, std::min(io_timeout_ns(timeout_ms_), kLateStatusNs)) &&
          decode_status(late.data(), late.size(), &outcome) && is_valid_final_outcome(outcome, size)) {
        socket_.close();
        return finish(outcome.state, outcome.result, outcome.offset, outcome.offset, outcome.message);
      }
      socket_.close();
      if (canceled()) {
        return finish(TAVRIN_V2_FILE_TRANSFER_STATE_CANCELED, TAVRIN_V2_FILE_TRANSFER_RESULT_CANCELED,
                      progress.last_position, committed, kCanceled);
      }
      return finish(TAVRIN_V2_FILE_TRANSFER_STATE_PAUSED,
                    sent == TAVRIN_V2_STATUS_WOULD_BLOCK ? TAVRIN_V2_FILE_TRANSFER_RESULT_TIMED_OUT
                                                         : TAVRIN_V2_FILE_TRANSFER_RESULT_INTERRUPTED,
                    progress.last_position, committed, text);
    }
    // The receiving system has the body now and its reader has drained it
    // or no longer shows doing so (the range send waits for that), so the
    // receiver's one I/O timeout for its outcome starts here.
    std::vector<uint8_t> bytes;
    Status reply;
    const bool received =
        read_reply(&bytes, io_timeout_ns(timeout_ms_)) && decode_status(bytes.data(), bytes.size(), &reply);
    channel_.reset();
    socket_.close();
    if (!received) {
      if (canceled()) {
        return finish(TAVRIN_V2_FILE_TRANSFER_STATE_CANCELED, TAVRIN_V2_FILE_TRANSFER_RESULT_CANCELED, size, committed,
                      kCanceled);
      }
      return finish(TAVRIN_V2_FILE_TRANSFER_STATE_PAUSED, TAVRIN_V2_FILE_TRANSFER_RESULT_INTERRUPTED, size, committed,
                    "terminal file receipt was not received");
    }
    take_outcome(reply, "receiver returned an invalid terminal outcome", size);
  }

  // One of the receiver's control frames, whole within `within_ns`: bytes
  // that trickle in do not extend it.
  bool read_reply(std::vector<uint8_t>* bytes, int64_t within_ns) {
    return receive_control_frame_by(socket_.fd, channel_.get(), bytes, internal::steady_now_ns() + within_ns, stop_,
                                    cancel_) == TAVRIN_V2_STATUS_OK;
  }

  tavrin_v2_file_lane_t* const lane_;
  SendJob* const job_;
  const std::atomic<bool>* const stop_;
  const std::atomic<bool>* const cancel_;
  const uint32_t timeout_ms_;
  SocketCloser socket_;
  std::unique_ptr<PublicTcpSecureChannel> channel_;
};

// Waits for a job; false when the lane stops with an empty queue.
bool take_job(tavrin_v2_file_lane_t* lane, SendJob* job) {
  port::MutexLock lock(&lane->mu);
  while (lane->send_queue.empty() && !lane->stop.load(std::memory_order_acquire)) lane->work_cv.Wait();
  if (lane->send_queue.empty()) return false;
  *job = std::move(lane->send_queue.front());
  lane->send_queue.pop_front();
  return true;
}

}  // namespace

int sender_thread_main(void* argument) {
  auto* lane = static_cast<tavrin_v2_file_lane_t*>(argument);
  for (;;) {
    SendJob job;
    try {
      if (!take_job(lane, &job)) return 0;
      SendAttempt(lane, &job).run();
    } catch (...) {
      update_record(lane, job.transfer_id, kSend, TAVRIN_V2_FILE_TRANSFER_STATE_FAILED,
                    TAVRIN_V2_FILE_TRANSFER_RESULT_INTERNAL_ERROR, 0, 0, "file sender failed internally");
    }
  }
}

}  // namespace tavrin::v2::file_lane
