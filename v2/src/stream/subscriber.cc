// Subscriber: queued subscriptions and the session a subscriber thread runs
// for each: connect, Open, then frames to the consumer with one credit
// return per frame, until the publisher's Terminal.
#include <string.h>

#include <memory>
#include <new>

#include "v2/src/port/socket.h"
#include "v2/src/stream/lane.h"
#include "v2/src/stream/receive_buffer.h"
#include "v2/src/stream/socket.h"
#include "v2/src/stream/wire.h"

namespace tavrin::v2::stream_lane {

namespace {

using internal::pressure_now_ns;
using internal::PressureOperationScope;
using internal::steady_now_ns;

constexpr size_t kMinSpecSize = sizeof(tavrin_v2_stream_subscribe_spec_t);
constexpr size_t kMaxTokenBytes = 128;
constexpr size_t kMaxHostBytes = 255;
constexpr size_t kSecurityTextSize = 160;
constexpr uint32_t kDirection = TAVRIN_V2_STREAM_DIRECTION_SUBSCRIBE;

uint32_t failure_code(tavrin_v2_status_t status) {
  return status == TAVRIN_V2_STATUS_WOULD_BLOCK ? TAVRIN_V2_STREAM_CODE_TIMED_OUT : TAVRIN_V2_STREAM_CODE_IO_FAILED;
}

class SubscriberSession {
 public:
  SubscriberSession(Lane* lane, SubscriberJob* job)
      : lane_(lane),
        job_(job),
        timeout_(job->timeout_ms != 0 ? job->timeout_ms : lane->io_timeout_ms),
        limit_(job->max_frame),
        window_(job->window) {}
  ~SubscriberSession() { close(); }
  SubscriberSession(const SubscriberSession&) = delete;
  SubscriberSession& operator=(const SubscriberSession&) = delete;

  void run();
  // Ends the record after an unexpected failure, keeping what was delivered.
  void fail_internally() {
    if (!ended_) end(TAVRIN_V2_STREAM_STATE_FAILED, TAVRIN_V2_STREAM_CODE_INTERNAL_ERROR, "stream subscriber failed internally");
  }

 private:
  bool stop_set() const { return lane_->stopping(); }
  bool cancel_set() const { return job_->cancel->load(std::memory_order_acquire); }
  const Flag* stop() const { return &lane_->stop; }
  const Flag* cancel() const { return job_->cancel.get(); }

  void write(uint32_t state, uint32_t code, const char* text) {
    RecordWrite w;
    w.state = state;
    w.code = code;
    w.frames = frames_;
    w.bytes = bytes_;
    w.units = units_;
    w.last_sequence = last_delivered_;
    w.max_frame = limit_;
    w.credit = window_;
    w.message = text;
    update_record(lane_, job_->session_id, kDirection, w);
  }
  void end(uint32_t state, uint32_t code, const char* text) {
    ended_ = true;
    write(state, code, text);
  }
  void end_stopped() { end(TAVRIN_V2_STREAM_STATE_CANCELED, TAVRIN_V2_STREAM_CODE_CANCELED, "stream lane stopped"); }
  void end_canceled() {
    end(TAVRIN_V2_STREAM_STATE_CANCELED, TAVRIN_V2_STREAM_CODE_CANCELED, "subscriber canceled stream");
  }
  void close() {
    if (fd_ < 0) return;
    if (channel_) (void)channel_->shutdown(steady_now_ns() + file_lane::io_timeout_ns(timeout_));
    channel_.reset();
    port::CloseSocket(fd_);
    fd_ = -1;
  }
  void send_cancel() {
    (void)send_message(fd_, channel_.get(), MessageType::Cancel, nullptr, 0, timeout_, stop(), nullptr);
  }
  tavrin_v2_status_t receive_header_timed(WireHeader* header, const Flag* watched_cancel) {
    PressureOperationScope scope(*job_->probe, &lane_->mutex, &lane_->changes, lane_->pressure.warn_ns,
                                 TAVRIN_V2_STREAM_PRESSURE_REASON_RECEIVE);
    return input_->read_header(header, timeout_, stop(), watched_cancel);
  }
  tavrin_v2_status_t receive_body_timed(void* buffer, size_t length) {
    PressureOperationScope scope(*job_->probe, &lane_->mutex, &lane_->changes, lane_->pressure.warn_ns,
                                 TAVRIN_V2_STREAM_PRESSURE_REASON_RECEIVE);
    return input_->read(buffer, length, timeout_, stop(), nullptr);
  }
  bool connect_and_open();
  bool open_exchange();
  void stream();
  void on_terminal(const WireHeader& header);
  // Delivers one frame in the buffer; false when the session ended.
  bool deliver(const FrameMetadata& metadata);

  Lane* lane_;
  SubscriberJob* job_;
  uint32_t timeout_;
  uint32_t limit_;
  uint32_t window_;
  int fd_ = -1;
  std::unique_ptr<PublicTcpSecureChannel> channel_;
  std::unique_ptr<uint8_t[]> buffer_;
  std::unique_ptr<ReceiveBuffer> input_;
  uint64_t previous_sequence_ = 0;
  uint64_t last_delivered_ = 0;
  uint64_t frames_ = 0;
  uint64_t bytes_ = 0;
  uint64_t units_ = 0;
  uint64_t progress_at_ = 0;
  uint64_t progress_frames_ = 0;
  bool cancel_sent_ = false;
  bool consumer_failed_ = false;
  bool ended_ = false;
};

bool SubscriberSession::connect_and_open() {
  const tavrin_v2_status_t connected = connect_endpoint(job_->host.c_str(), job_->port, timeout_, stop(), cancel(),
                                                        &fd_);
  if (connected != TAVRIN_V2_STATUS_OK) {
    if (cancel_set()) {
      end(TAVRIN_V2_STREAM_STATE_CANCELED, TAVRIN_V2_STREAM_CODE_CANCELED, "subscriber canceled during connect");
    } else {
      end(TAVRIN_V2_STREAM_STATE_FAILED, failure_code(connected), "stream connect failed");
    }
    return false;
  }
  (void)port::TuneConnectedSocket(fd_);
  if (lane_->security_mode != 0) {
    uint32_t code = TAVRIN_V2_STREAM_CODE_TLS_CONFIG_INVALID;
    char text[kSecurityTextSize] = "";
    const SteadyNs deadline = steady_now_ns() + file_lane::io_timeout_ns(timeout_);
    if (lane_->security_manager.connect(fd_, job_->host.c_str(), deadline, &channel_, &code, text, sizeof(text),
                                        stop(), cancel()) != TAVRIN_V2_STATUS_OK) {
      close();
      if (cancel_set()) {
        end(TAVRIN_V2_STREAM_STATE_CANCELED, TAVRIN_V2_STREAM_CODE_CANCELED,
            "subscriber canceled during TLS handshake");
      } else {
        end(TAVRIN_V2_STREAM_STATE_FAILED, result_for_security_failure(code), text);
      }
      return false;
    }
  }
  return open_exchange();
}

bool SubscriberSession::open_exchange() {
  // One deadline for the whole exchange, however slowly the answer trickles.
  const SteadyNs deadline = steady_now_ns() + file_lane::io_timeout_ns(timeout_);
  Open open;
  open.session_id = job_->session_id;
  open.token = job_->token.str();
  open.format_id = job_->format_id;
  open.max_frame = job_->max_frame;
  open.window = job_->window;
  std::vector<uint8_t> body;
  tavrin_v2_status_t status = encode_open(open, &body) ? TAVRIN_V2_STATUS_OK : TAVRIN_V2_STATUS_INVALID_ARG;
  wipe(&open.token);
  if (status == TAVRIN_V2_STATUS_OK) {
    status = send_message(fd_, channel_.get(), MessageType::Open, body.data(), static_cast<uint32_t>(body.size()),
                          timeout_, stop(), cancel());
  }
  memset(body.data(), 0, body.size());
  WireHeader header;
  if (status == TAVRIN_V2_STATUS_OK) status = receive_header(fd_, channel_.get(), &header, timeout_, stop(), cancel(),
                                                             deadline);
  if (status != TAVRIN_V2_STATUS_OK) {
    close();
    if (cancel_set()) {
      end(TAVRIN_V2_STREAM_STATE_CANCELED, TAVRIN_V2_STREAM_CODE_CANCELED, "subscriber canceled during open");
    } else {
      end(TAVRIN_V2_STREAM_STATE_FAILED, TAVRIN_V2_STREAM_CODE_IO_FAILED, "stream open exchange failed");
    }
    return false;
  }
  if ((header.type != MessageType::Accept && header.type != MessageType::Reject) || header.body_length < 1 ||
      header.body_length > kMaxControlBody) {
    close();
    end(TAVRIN_V2_STREAM_STATE_FAILED, TAVRIN_V2_STREAM_CODE_PROTOCOL_ERROR, "invalid stream open response");
    return false;
  }
  uint8_t answer[kMaxControlBody];
  status = receive_all(fd_, channel_.get(), answer, header.body_length, timeout_, stop(), cancel(), deadline);
  if (status != TAVRIN_V2_STATUS_OK) {
    close();
    end(TAVRIN_V2_STREAM_STATE_FAILED, TAVRIN_V2_STREAM_CODE_IO_FAILED, "stream open response receive failed");
    return false;
  }
  if (header.type == MessageType::Reject) {
    close();
    Terminal terminal;
    if (decode_terminal(answer, header.body_length, &terminal) &&
        terminal.state == TAVRIN_V2_STREAM_STATE_REJECTED) {
      end(terminal.state, terminal.code, terminal.message.c_str());
    } else {
      end(TAVRIN_V2_STREAM_STATE_FAILED, TAVRIN_V2_STREAM_CODE_PROTOCOL_ERROR, "invalid stream rejection");
    }
    return false;
  }
  Accept accept;
  if (!decode_accept(answer, header.body_length, &accept) || accept.format_id != job_->format_id ||
      accept.max_frame > job_->max_frame || accept.window != job_->window) {
    close();
    end(TAVRIN_V2_STREAM_STATE_FAILED, TAVRIN_V2_STREAM_CODE_PROTOCOL_ERROR, "invalid stream accept response");
    return false;
  }
  limit_ = accept.max_frame;
  return true;
}

bool SubscriberSession::deliver(const FrameMetadata& metadata) {
  tavrin_v2_stream_frame_info_t info;
  memset(&info, 0, sizeof(info));
  info.struct_size = sizeof(info);
  info.sequence = metadata.sequence;
  info.timestamp = metadata.timestamp;
  info.units = metadata.units;
  info.flags = metadata.flags;
  info.payload_length = metadata.payload_length;
  job_->probe->begin_operation(pressure_now_ns(), TAVRIN_V2_STREAM_PRESSURE_REASON_HOST_CALLBACK);
  int result;
  port::HostCodeRunsHere();
  try {
    result = job_->consumer(job_->consumer_context, buffer_.get() + kMetadataSize, &info);
  } catch (...) {
    result = TAVRIN_V2_STATUS_IO;
  }
  if (job_->probe->end_operation(pressure_now_ns(), lane_->pressure.warn_ns)) notify_changes(lane_);
  if (result != 0) {
    if (result != TAVRIN_V2_STATUS_CLOSED) consumer_failed_ = true;
    job_->cancel->store(true, std::memory_order_release);
    if (stop_set()) {
      end_stopped();
      return false;
    }
    return true;
  }
  last_delivered_ = metadata.sequence;
  job_->probe->observe_delivery(metadata.payload_length, pressure_now_ns());
  std::array<uint8_t, kWindowUpdateSize> credit;
  encode_window_update(metadata.payload_length, &credit);
  // The consumer took the frame: its credit goes back even when a cancel
  // came meanwhile, which then takes the cooperative way (Cancel, then the
  // publisher's Terminal).
  const tavrin_v2_status_t sent = send_message(fd_, channel_.get(), MessageType::WindowUpdate, credit.data(),
                                               kWindowUpdateSize, timeout_, stop(), nullptr);
  frames_ += 1;
  bytes_ += metadata.payload_length;
  units_ += metadata.units;
  if (sent != TAVRIN_V2_STATUS_OK) {
    if (stop_set()) {
      end_stopped();
    } else if (cancel_set()) {
      end(TAVRIN_V2_STREAM_STATE_CANCELED, TAVRIN_V2_STREAM_CODE_CANCELED, "subscriber canceled after frame");
    } else {
      end(TAVRIN_V2_STREAM_STATE_FAILED, failure_code(sent), "stream window update failed");
    }
    return false;
  }
  const uint64_t now = pressure_now_ns();
  if (frames_ - progress_frames_ >= lane_->progress_frames ||
      now - progress_at_ >= static_cast<uint64_t>(lane_->progress_interval_ms) * 1000000) {
    write(TAVRIN_V2_STREAM_STATE_STREAMING, TAVRIN_V2_STREAM_CODE_NONE, "");
    progress_at_ = now;
    progress_frames_ = frames_;
  }
  if (stop_set()) {
    end_stopped();
    return false;
  }
  return true;
}

void SubscriberSession::on_terminal(const WireHeader& header) {
  const char* bad_receipt = "invalid terminal stream receipt";
  if (header.body_length < 1 || header.body_length > kMaxControlBody) {
    end(TAVRIN_V2_STREAM_STATE_FAILED, TAVRIN_V2_STREAM_CODE_PROTOCOL_ERROR, bad_receipt);
    return;
  }
  uint8_t body[kMaxControlBody];
  Terminal terminal;
  const tavrin_v2_status_t got = receive_body_timed(body, header.body_length);
  if (got != TAVRIN_V2_STATUS_OK && (cancel_sent_ || cancel_set())) {
    // A Terminal that does not come in time after a cancel is no Terminal.
    if (stop_set()) {
      end_stopped();
    } else {
      end_canceled();
    }
    return;
  }
  const bool decoded = got == TAVRIN_V2_STATUS_OK && decode_terminal(body, header.body_length, &terminal);
  if (decoded && !is_terminal(terminal.state)) {
    // A live state would leave the record live with nobody behind it.
    end(TAVRIN_V2_STREAM_STATE_FAILED, TAVRIN_V2_STREAM_CODE_PROTOCOL_ERROR, bad_receipt);
    return;
  }
  if (!decoded || terminal.frames < frames_ || terminal.bytes < bytes_ || terminal.bytes - bytes_ > window_) {
    end(TAVRIN_V2_STREAM_STATE_FAILED, TAVRIN_V2_STREAM_CODE_PROTOCOL_ERROR, "invalid terminal stream totals");
    return;
  }
  if (consumer_failed_) {
    end(TAVRIN_V2_STREAM_STATE_FAILED, TAVRIN_V2_STREAM_CODE_CONSUMER_FAILED, "stream consumer failed");
  } else if (cancel_sent_) {
    end_canceled();
  } else {
    end(terminal.state, terminal.code, terminal.message.c_str());
  }
}

void SubscriberSession::stream() {
  for (;;) {
    // After a cancel the publisher has one I/O timeout to end the stream,
    // whatever it sends meanwhile.
    if (input_->bound_passed()) {
      end_canceled();
      return;
    }
    if (cancel_set() && !cancel_sent_) {
      send_cancel();
      cancel_sent_ = true;
      write(TAVRIN_V2_STREAM_STATE_CANCELING, TAVRIN_V2_STREAM_CODE_NONE, "subscriber cancellation sent");
    }
    WireHeader header;
    tavrin_v2_status_t got = receive_header_timed(&header, cancel_sent_ ? nullptr : cancel());
    if (got != TAVRIN_V2_STATUS_OK) {
      if (cancel_set() && !cancel_sent_) {
        send_cancel();
        if (stop_set()) {
          end_stopped();
          return;
        }
        // Keep reading until the publisher's Terminal.
        got = receive_header_timed(&header, nullptr);
        if (got != TAVRIN_V2_STATUS_OK) {
          end_canceled();
          return;
        }
        cancel_sent_ = true;
      } else if (cancel_sent_) {
        end_canceled();
        return;
      } else {
        end(TAVRIN_V2_STREAM_STATE_FAILED, failure_code(got), "stream frame receive failed");
        return;
      }
    }
    if (header.type == MessageType::Terminal) {
      on_terminal(header);
      return;
    }
    if (header.type != MessageType::Frame || header.body_length <= kMetadataSize ||
        header.body_length > kMetadataSize + limit_) {
      end(TAVRIN_V2_STREAM_STATE_FAILED, TAVRIN_V2_STREAM_CODE_PROTOCOL_ERROR, "invalid stream frame header");
      return;
    }
    got = receive_body_timed(buffer_.get(), header.body_length);
    if (got != TAVRIN_V2_STATUS_OK) {
      if (stop_set()) {
        end_stopped();
      } else if (cancel_sent_ || cancel_set()) {
        end_canceled();
      } else {
        end(TAVRIN_V2_STREAM_STATE_FAILED, TAVRIN_V2_STREAM_CODE_IO_FAILED, "stream frame body receive failed");
      }
      return;
    }
    FrameMetadata metadata;
    if (!decode_frame_metadata(buffer_.get(), kMetadataSize, &metadata) ||
        metadata.sequence != previous_sequence_ + 1 || metadata.payload_length != header.body_length - kMetadataSize) {
      end(TAVRIN_V2_STREAM_STATE_FAILED, TAVRIN_V2_STREAM_CODE_PROTOCOL_ERROR, "invalid stream frame metadata");
      return;
    }
    previous_sequence_ = metadata.sequence;
    if (cancel_sent_ || cancel_set()) {
      // Frames in flight after a cancel are dropped, not acknowledged.
      if (stop_set()) {
        end_stopped();
        return;
      }
      continue;
    }
    if (!deliver(metadata)) return;
  }
}

void SubscriberSession::run() {
  write(TAVRIN_V2_STREAM_STATE_OPENING, TAVRIN_V2_STREAM_CODE_NONE, "");
  if (!connect_and_open()) return;
  write(TAVRIN_V2_STREAM_STATE_STREAMING, TAVRIN_V2_STREAM_CODE_NONE, "");
  buffer_.reset(new uint8_t[kMetadataSize + limit_]);
  input_.reset(new ReceiveBuffer(fd_, channel_.get()));
  input_->bound_after(cancel(), timeout_);
  progress_at_ = pressure_now_ns();
  if (stop_set()) {
    end_stopped();
    return;
  }
  stream();
}

// The next job, or false when the lane stops with an empty queue.
bool take_job(Lane* lane, SubscriberJob* out) {
  std::unique_lock<std::mutex> lock(lane->mutex);
  lane->jobs.wait(lock, [lane] { return lane->stopping() || !lane->queue.empty(); });
  if (lane->queue.empty()) return false;
  *out = std::move(lane->queue.front());
  lane->queue.pop_front();
  return true;
}

tavrin_v2_status_t queue_subscription(Lane* lane, const tavrin_v2_stream_subscribe_spec_t* spec) {
  SubscriberJob job;
  job.session_id = spec->session_id;
  job.token = Secret(spec->token);
  job.host = spec->host;
  job.port = spec->port;
  job.format_id = spec->format_id;
  job.max_frame = spec->max_frame;
  job.window = spec->window;
  job.timeout_ms = spec->timeout_ms;
  job.consumer = spec->consumer;
  job.consumer_context = spec->consumer_context;
  job.probe = std::make_shared<internal::PressureProbe>(kDirection, lane->pressure.rate_window_ms);
  job.probe->set_window(0, spec->window);
  job.cancel = std::make_shared<std::atomic<bool>>(false);

  std::unique_lock<std::mutex> lock(lane->mutex);
  if (lane->state == kLaneStopped || (lane->state == kLaneStarted && lane->stopping())) {
    return TAVRIN_V2_STATUS_CLOSED;
  }
  if (lane->state != kLaneStarted) return TAVRIN_V2_STATUS_BAD_STATE;
  const SessionRecord* existing = find_record(lane, job.session_id, kDirection);
  if (existing != nullptr && !is_terminal(existing->state)) return TAVRIN_V2_STATUS_BAD_STATE;
  if (lane->queue.size() >= lane->max_sessions) return TAVRIN_V2_STATUS_WOULD_BLOCK;
  SessionRecord* record = upsert_record(lane, job.session_id, kDirection, job.format_id);
  if (record == nullptr) return TAVRIN_V2_STATUS_WOULD_BLOCK;
  lane->queue.push_back(job);
  record->format_id = job.format_id;
  record->cancel = job.cancel;
  reset_pressure(lane, record, job.probe);
  record->created_at = pressure_now_ns();
  record->started_at = 0;
  RecordWrite w;
  w.state = TAVRIN_V2_STREAM_STATE_QUEUED;
  w.max_frame = job.max_frame;
  w.credit = job.window;
  mark_record(lane, record, w);
  lane->counters.subscriptions_queued++;
  lock.unlock();
  lane->changes.notify_all();
  lane->jobs.notify_one();
  return TAVRIN_V2_STATUS_OK;
}

}  // namespace

int subscriber_main(void* argument) {
  Lane* lane = static_cast<Lane*>(argument);
  enter_worker(lane);
  for (;;) {
    SubscriberJob job;
    if (!take_job(lane, &job)) return 0;
    std::unique_ptr<SubscriberSession> session;
    try {
      session.reset(new SubscriberSession(lane, &job));
      session->run();
    } catch (...) {
      if (session) {
        session->fail_internally();
      } else {
        RecordWrite w;
        w.state = TAVRIN_V2_STREAM_STATE_FAILED;
        w.code = TAVRIN_V2_STREAM_CODE_INTERNAL_ERROR;
        w.max_frame = job.max_frame;
        w.credit = job.window;
        w.message = "stream subscriber failed internally";
        update_record(lane, job.session_id, kDirection, w);
      }
    }
  }
}

}  // namespace tavrin::v2::stream_lane

using namespace tavrin::v2::stream_lane;

extern "C" tavrin_v2_status_t tavrin_v2_stream_lane_subscribe(tavrin_v2_stream_lane_t* lane,
                                                              const tavrin_v2_stream_subscribe_spec_t* spec) {
  if (lane == nullptr || spec == nullptr || spec->struct_size < kMinSpecSize || !lane->subscribes() ||
      !valid_session_id(spec->session_id) || spec->token == nullptr || spec->token[0] == '\0' ||
      strnlen(spec->token, kMaxTokenBytes + 1) > kMaxTokenBytes || spec->host == nullptr || spec->host[0] == '\0' ||
      strnlen(spec->host, kMaxHostBytes + 1) > kMaxHostBytes || spec->port == 0 || spec->max_frame == 0 ||
      spec->max_frame > lane->max_frame || spec->window < spec->max_frame || spec->window > lane->max_window ||
      spec->consumer == nullptr) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  return guarded([&] { return queue_subscription(lane, spec); });
}
