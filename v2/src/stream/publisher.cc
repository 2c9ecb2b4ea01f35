// Publisher: prepared publications, the Open checks (first at the lane's
// poller, then on the serving thread) and the credit-windowed stream of one
// session.
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>

#include "v2/src/port/socket.h"
#include "v2/src/stream/control_reader.h"
#include "v2/src/stream/lane.h"
#include "v2/src/stream/socket.h"
#include "v2/src/stream/wire.h"

namespace tavrin::v2::stream_lane {

namespace {

using internal::pressure_now_ns;
using internal::steady_now_ns;

// The public entry point rejects a spec whose struct_size is below the full size of the spec
// struct known here. As a result, every field that prepare reads lies within the size the caller
// declared.
constexpr size_t kMinSpecSize = sizeof(tavrin_v2_stream_publish_spec_t);
// Tokens longer than this are refused. The entry point calls strnlen with a bound one past this
// limit, so an overlong token is detected after at most 129 bytes without scanning to its end.
constexpr size_t kMaxTokenBytes = 128;
// These are the bytes in front of the payload in the send buffer: the wire header, then the frame
// metadata. The source writes its payload right after them, so one send_all covers the whole
// frame.
constexpr size_t kFrameFront = kHeaderSize + kMetadataSize;
// Frames between two looks at the returns already readable: a few hundred
// bytes of WindowUpdates at most wait in the socket.
constexpr uint64_t kControlPollEvery = 16;

// Sends a Terminal or Reject carrying an outcome and the totals; ignores
// the flags so that it goes out while the lane stops.
tavrin_v2_status_t send_terminal(Lane* lane, int fd, PublicTcpSecureChannel* channel, MessageType type,
                                 uint32_t state, uint32_t code, uint64_t frames, uint64_t bytes, uint64_t units,
                                 const char* text) {
  Terminal terminal;
  terminal.state = state;
  terminal.code = code;
  terminal.frames = frames;
  terminal.bytes = bytes;
  terminal.units = units;
  terminal.message = text;
  std::vector<uint8_t> body;
  if (!encode_terminal(terminal, &body)) return TAVRIN_V2_STATUS_INVALID_ARG;
  // Only the lane's io_timeout_ms bounds this send. finish uses the returned status to decide
  // whether a completion really reached the subscriber.
  return send_message(fd, channel, type, body.data(), static_cast<uint32_t>(body.size()), lane->io_timeout_ms,
                      nullptr, nullptr);
}

// The send status is dropped because the caller returns right after; handle_connection shuts the
// channel either way.
void reject(Lane* lane, int fd, PublicTcpSecureChannel* channel, uint32_t code, const char* text) {
  (void)send_terminal(lane, fd, channel, MessageType::Reject, TAVRIN_V2_STREAM_STATE_REJECTED, code, 0, 0, 0, text);
}

// Compares in time that depends only on the longer length.
bool same_token(const std::string& a, const std::string& b) {
  // The loop always runs over the longer length and reads a missing byte as 0. A length difference
  // is folded into diff beforehand. For example, "abc" against "ab" gives n = 3 and diff starts at
  // 1, so the result is false even though byte 2 is compared with 0.
  const size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() != b.size() ? 1u : 0u;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

// Any status other than WOULD_BLOCK maps to IO_FAILED. WOULD_BLOCK is reported to the host as a
// timeout.
uint32_t failure_code(tavrin_v2_status_t status) {
  return status == TAVRIN_V2_STATUS_WOULD_BLOCK ? TAVRIN_V2_STREAM_CODE_TIMED_OUT : TAVRIN_V2_STREAM_CODE_IO_FAILED;
}

// The session copy of a slot that this connection serves.
struct Served {
  std::string id;
  uint64_t format_id = 0;
  tavrin_v2_stream_source_fn source = nullptr;
  void* source_context = nullptr;
  // The probe and cancel handles are copies of the slot's shared handles. The host's cancel flag
  // and the pressure readers therefore act on the same objects the session uses.
  Probe probe;
  CancelFlag cancel;
};

// One served session, from the Accept to its ending.
class PublisherSession {
 public:
  // Credit starts at the full window, because the subscriber's Open granted that much before any
  // frame was sent.
  PublisherSession(Lane* lane, int fd, PublicTcpSecureChannel* channel, Served served, uint32_t frame_limit,
                   uint32_t window)
      : lane_(lane),
        fd_(fd),
        channel_(channel),
        s_(std::move(served)),
        limit_(frame_limit),
        window_(window),
        credit_(window),
        reader_(fd, channel) {}

  void run();

 private:
  bool stop_set() const { return lane_->stopping(); }
  bool cancel_set() const { return s_.cancel->load(std::memory_order_acquire); }
  // last_sequence equals frames_ because send_frame numbers frames from 1 upward, so the last one
  // sent carries frames_.
  RecordWrite totals(uint32_t state, uint32_t code, const char* text) const {
    RecordWrite w;
    w.state = state;
    w.code = code;
    w.frames = frames_;
    w.bytes = bytes_;
    w.units = units_;
    w.last_sequence = frames_;
    w.max_frame = limit_;
    w.credit = credit_;
    w.message = text;
    return w;
  }
  void write_record(uint32_t state, uint32_t code, const char* text) {
    update_record(lane_, s_.id, TAVRIN_V2_STREAM_DIRECTION_PUBLISH, totals(state, code, text));
  }
  // The probe returns true only when this call actually closed a wait, and only then are host
  // waiters woken.
  void end_credit_wait() {
    if (s_.probe->end_credit_wait(pressure_now_ns(), credit_)) notify_changes(lane_);
  }
  // Calling this on every wait is harmless, since a wait already in progress keeps its original
  // start and returns false.
  void begin_credit_wait() {
    if (s_.probe->begin_credit_wait(pressure_now_ns(), credit_)) notify_changes(lane_);
  }
  // Ends the session with a Terminal to the subscriber. A completion whose
  // Terminal does not go out is a failure: the subscriber never learns it.
  void finish(uint32_t state, uint32_t code, const char* text) {
    // The credit wait is closed before the Terminal goes out, so the probe never shows a wait on a
    // session whose record is already final.
    end_credit_wait();
    const tavrin_v2_status_t sent = send_terminal(lane_, fd_, channel_, MessageType::Terminal, state, code, frames_,
                                                  bytes_, units_, text);
    // Only a completion is downgraded. A canceled or failed outcome keeps its own state and code
    // even when its Terminal is lost.
    if (sent != TAVRIN_V2_STATUS_OK && state == TAVRIN_V2_STREAM_STATE_COMPLETED) {
      write_record(TAVRIN_V2_STREAM_STATE_FAILED, failure_code(sent), "stream terminal send failed");
      return;
    }
    write_record(state, code, text);
  }
  // A control read failed: no Terminal can follow.
  void fail_receive(tavrin_v2_status_t status, bool draining) {
    end_credit_wait();
    // Stop also sets every cancel flag; it is reported as the stop it is.
    if (stop_set()) {
      // No Terminal is attempted for a lane stop; only the record is written.
      write_record(TAVRIN_V2_STREAM_STATE_CANCELED, TAVRIN_V2_STREAM_CODE_CANCELED, "stream lane stopped");
      return;
    }
    if (cancel_set()) {
      // When the failed read was part of the final credit drain, a Canceled Terminal is still
      // attempted through finish. Outside the drain, only the record is written.
      if (draining) {
        finish(TAVRIN_V2_STREAM_STATE_CANCELED, TAVRIN_V2_STREAM_CODE_CANCELED, "publisher canceled by host");
      } else {
        write_record(TAVRIN_V2_STREAM_STATE_CANCELED, TAVRIN_V2_STREAM_CODE_CANCELED, "publisher canceled by host");
      }
      return;
    }
    if (draining) {
      write_record(TAVRIN_V2_STREAM_STATE_FAILED, failure_code(status), "stream terminal credit drain failed");
      return;
    }
    write_record(TAVRIN_V2_STREAM_STATE_FAILED, failure_code(status), "stream control receive failed");
  }
  // Applies one control message; false when it ended the session.
  bool apply(const ControlMessage& message) {
    switch (message.kind) {
      case ControlMessage::kCancel:
        finish(TAVRIN_V2_STREAM_STATE_CANCELED, TAVRIN_V2_STREAM_CODE_CANCELED, "subscriber canceled stream");
        return false;
      case ControlMessage::kWindowUpdate:
        // window_ - credit_ is the credit still outstanding, so a return may never exceed it; this
        // keeps credit_ <= window_. For example, with window 65536 and credit 60000, at most 5536
        // may come back. An update of 0 or 5537 ends the session as a protocol error.
        if (message.credit == 0 || message.credit > window_ - credit_) {
          finish(TAVRIN_V2_STREAM_STATE_FAILED, TAVRIN_V2_STREAM_CODE_PROTOCOL_ERROR,
                 "stream window update exceeded bound");
          return false;
        }
        credit_ += message.credit;
        s_.probe->set_window(credit_, window_);
        // Returned credit is reported as delivered bytes, so the probe's delivery rate follows
        // what the subscriber has consumed.
        s_.probe->observe_delivery(message.credit, pressure_now_ns());
        return true;
      default:
        finish(TAVRIN_V2_STREAM_STATE_FAILED, TAVRIN_V2_STREAM_CODE_PROTOCOL_ERROR, "invalid stream control message");
        return false;
    }
  }
  // Takes every control message readable now, without waiting. With tiny
  // frames and a large window the subscriber returns credit frame by frame;
  // leaving it unread would fill both socket buffers and stall both sides.
  bool take_ready_controls() {
    ControlMessage message;
    for (;;) {
      // poll returns 0 when nothing is readable and 1 when it has filled a message. Any other
      // value is taken as a failure status.
      const int polled = reader_.poll(&message);
      if (polled == 0) return true;
      if (polled != 1) {
        fail_receive(static_cast<tavrin_v2_status_t>(polled), false);
        return false;
      }
      if (!apply(message)) return false;
    }
  }
  // Waits until credit reaches `needed`; false when the session ended.
  bool wait_for_credit(uint32_t needed, bool draining) {
    // With enough credit already in hand, no wait is begun, so the probe records no pressure.
    if (credit_ >= needed) return true;
    begin_credit_wait();
    while (credit_ < needed) {
      ControlMessage message;
      // Each read waits at most io_timeout_ms and is cut short by the lane stop or the session's
      // cancel flag. Either way it fails through fail_receive.
      const tavrin_v2_status_t got = reader_.next(&message, lane_->io_timeout_ms, &lane_->stop, s_.cancel.get());
      if (got != TAVRIN_V2_STATUS_OK) {
        fail_receive(got, draining);
        return false;
      }
      if (!apply(message)) return false;
    }
    return true;
  }
  // All credit must be back before the totals go out.
  void drain_then_finish(uint32_t state, uint32_t code, const char* text) {
    // Waiting for credit to reach window_ means every payload byte sent has been returned, so the
    // Terminal's totals arrive after the subscriber has consumed all frames. A failed drain is
    // recorded inside wait_for_credit.
    if (wait_for_credit(window_, true)) finish(state, code, text);
  }
  // The source has no frame yet: wait for the retry time, but keep watching
  // the socket so that a Cancel or a closed connection is seen.
  bool wait_for_source() {
    // The retry delay is converted to nanoseconds. For example, 5 ms gives a deadline 5,000,000 ns
    // after now.
    const SteadyNs until = steady_now_ns() + static_cast<SteadyNs>(lane_->source_retry_wait_ms) * 1000000;
    const tavrin_v2_status_t waited = wait_socket_interruptible(fd_, kWaitReadable, until, &lane_->stop,
                                                                s_.cancel.get());
    // Both results return true, so the loop's top rechecks stop and cancel before calling the
    // source again. Any other result, readable included, goes through take_ready_controls, which
    // records its own failures.
    if (waited == TAVRIN_V2_STATUS_WOULD_BLOCK || waited == TAVRIN_V2_STATUS_CLOSED) return true;
    return take_ready_controls();
  }
  int call_source(tavrin_v2_stream_frame_info_t* info) {
    // A source that fills fewer fields leaves zeros behind. run rejects the frame if the source
    // lowered struct_size below this size.
    memset(info, 0, sizeof(*info));
    info->struct_size = sizeof(*info);
    port::HostCodeRunsHere();
    // An exception from the host's source becomes an IO status. run treats it like any other
    // failing result, draining credit and then failing with SOURCE_FAILED.
    try {
      return s_.source(s_.source_context, buffer_.get() + kFrameFront, limit_, info);
    } catch (...) {
      return TAVRIN_V2_STATUS_IO;
    }
  }
  // Sends the frame in the buffer; false when the session ended.
  bool send_frame(const tavrin_v2_stream_frame_info_t& info) {
    // This narrowing cannot lose bits, because run already checked that payload_length is at most
    // limit_, a uint32_t.
    const uint32_t length = static_cast<uint32_t>(info.payload_length);
    FrameMetadata metadata;
    metadata.sequence = frames_ + 1;
    // A zero timestamp means the source gave none, so the send time is used. pressure_stamp keeps
    // it nonzero even for a clock reading of 0.
    metadata.timestamp = info.timestamp != 0 ? info.timestamp : internal::pressure_stamp(pressure_now_ns());
    metadata.units = info.units;
    metadata.flags = info.flags;
    metadata.payload_length = length;
    std::array<uint8_t, kHeaderSize> header;
    // The header's body length covers the metadata plus the payload, which is exactly what follows
    // the header in the buffer.
    encode_header(WireHeader{MessageType::Frame, static_cast<uint32_t>(kMetadataSize + length)}, &header);
    memcpy(buffer_.get(), header.data(), kHeaderSize);
    encode_frame_metadata_into(metadata, buffer_.get() + kHeaderSize);
    // The send is timed as a pressure operation with reason SEND. It counts as pressure only if it
    // lasted at least warn_ns, and only then are waiters notified.
    s_.probe->begin_operation(pressure_now_ns(), TAVRIN_V2_STREAM_PRESSURE_REASON_SEND);
    const tavrin_v2_status_t sent = send_all(fd_, channel_, buffer_.get(), kFrameFront + length,
                                             lane_->io_timeout_ms, &lane_->stop, s_.cancel.get());
    if (s_.probe->end_operation(pressure_now_ns(), lane_->pressure.warn_ns)) notify_changes(lane_);
    // A failed or interrupted send leaves the socket unusable for a Terminal, so only the record
    // is written. A stop is tested before cancel because a stop also sets the cancel flags.
    if (sent != TAVRIN_V2_STATUS_OK) {
      if (stop_set()) {
        write_record(TAVRIN_V2_STREAM_STATE_CANCELED, TAVRIN_V2_STREAM_CODE_CANCELED, "stream lane stopped");
      } else if (cancel_set()) {
        write_record(TAVRIN_V2_STREAM_STATE_CANCELED, TAVRIN_V2_STREAM_CODE_CANCELED, "publisher canceled by host");
      } else {
        write_record(TAVRIN_V2_STREAM_STATE_FAILED, failure_code(sent), "stream frame send failed");
      }
      return false;
    }
    // The totals move only after the whole frame went out. Credit counts payload bytes only,
    // without header or metadata. For example, credit 4096 and a 1000-byte frame leave 3096.
    bytes_ += length;
    frames_ += 1;
    units_ += info.units;
    credit_ -= length;
    s_.probe->set_window(credit_, window_);
    return true;
  }
  void maybe_progress() {
    const uint64_t now = pressure_now_ns();
    // A progress record is skipped only while both limits remain unmet. For example, with
    // progress_frames 64 and a 250 ms interval, a record is written after 64 frames or after
    // 250,000,000 ns, whichever comes first.
    if (frames_ - progress_frames_ < lane_->progress_frames &&
        now - progress_at_ < static_cast<uint64_t>(lane_->progress_interval_ms) * 1000000) {
      return;
    }
    write_record(TAVRIN_V2_STREAM_STATE_STREAMING, TAVRIN_V2_STREAM_CODE_NONE, "");
    progress_at_ = now;
    progress_frames_ = frames_;
  }

  Lane* lane_;
  int fd_;
  PublicTcpSecureChannel* channel_;
  Served s_;
  // The negotiated largest payload: the smaller of the Open's and the slot's max_frame.
  uint32_t limit_;
  uint32_t window_;
  // The payload bytes the subscriber can still take, always between 0 and window_.
  uint32_t credit_;
  uint64_t frames_ = 0;
  uint64_t bytes_ = 0;
  uint64_t units_ = 0;
  uint64_t progress_at_ = 0;
  uint64_t progress_frames_ = 0;
  // Allocated in run rather than in the constructor. An allocation failure therefore throws into
  // serve_connection's catch, which fails the record.
  std::unique_ptr<uint8_t[]> buffer_;
  ControlReader reader_;
};

void PublisherSession::run() {
  // The buffer is sized for the header, the metadata and the largest allowed payload, so any valid
  // frame fits.
  buffer_.reset(new uint8_t[kFrameFront + limit_]);
  // Starting the clock now means the first progress record comes one interval or progress_frames
  // frames after the Accept.
  progress_at_ = pressure_now_ns();
  for (;;) {
    // Stop is tested before cancel so that a lane stop, which also sets the cancel flags, is
    // recorded as a stop without a Terminal. A host cancel does get a Terminal.
    if (stop_set()) {
      write_record(TAVRIN_V2_STREAM_STATE_CANCELED, TAVRIN_V2_STREAM_CODE_CANCELED, "stream lane stopped");
      return;
    }
    if (cancel_set()) {
      finish(TAVRIN_V2_STREAM_STATE_CANCELED, TAVRIN_V2_STREAM_CODE_CANCELED, "publisher canceled by host");
      return;
    }
    // Every few frames (and whenever credit runs low) the returns already
    // readable are taken without waiting.
    if ((frames_ & (kControlPollEvery - 1)) == 0 && !take_ready_controls()) return;
    // A full limit_ of credit is awaited before the source is called, because the source may write
    // up to limit_ bytes.
    if (!wait_for_credit(limit_, false)) return;
    // This closes a wait even when the credit was taken from ready controls rather than inside
    // wait_for_credit.
    end_credit_wait();
    tavrin_v2_stream_frame_info_t info;
    const int result = call_source(&info);
    // The source has no frame yet. frames_ does not advance, so a loop at a multiple of
    // kControlPollEvery keeps polling controls on each retry.
    if (result == TAVRIN_V2_STATUS_WOULD_BLOCK) {
      if (!wait_for_source()) return;
      continue;
    }
    // The source has ended. Completion is reported only after every credit is back.
    if (result == TAVRIN_V2_STATUS_CLOSED) {
      drain_then_finish(TAVRIN_V2_STREAM_STATE_COMPLETED, TAVRIN_V2_STREAM_CODE_END_OF_STREAM, "stream source ended");
      return;
    }
    // Any nonzero result, a lowered struct_size, an empty payload, or one over limit_ or the
    // remaining credit, ends the session as a source failure after the drain.
    if (result != 0 || info.struct_size < sizeof(info) || info.payload_length == 0 || info.payload_length > limit_ ||
        info.payload_length > credit_) {
      drain_then_finish(TAVRIN_V2_STREAM_STATE_FAILED, TAVRIN_V2_STREAM_CODE_SOURCE_FAILED,
                        "stream source returned an invalid frame");
      return;
    }
    if (!send_frame(info)) return;
    maybe_progress();
  }
}

// Checks an Open against the slots and claims the slot. 0 with `served`
// filled, else the Reject code with its text.
uint32_t claim_slot(Lane* lane, const Open& open, Served* served, uint32_t* limit, const char** text) {
  // The lane mutex serializes this claim with judge_open and prepare on the same slots.
  std::lock_guard<std::mutex> lock(lane->mutex);
  PublisherSlot* slot = nullptr;
  for (PublisherSlot& candidate : lane->slots) {
    if (candidate.session_id == open.session_id) slot = &candidate;
  }
  // A publication the host canceled is no longer offered.
  if (slot == nullptr || slot->cancel->load(std::memory_order_acquire)) {
    *text = "stream publisher was not prepared";
    return TAVRIN_V2_STREAM_CODE_NOT_PREPARED;
  }
  // The check order matches judge_open's, so the poller and the serving thread give the same
  // Reject for the same Open: not prepared, then already active, then token.
  if (slot->serving) {
    *text = "stream publisher is already active";
    return TAVRIN_V2_STREAM_CODE_ALREADY_ACTIVE;
  }
  if (!same_token(open.token, slot->token.str())) {
    *text = "stream authorization token mismatch";
    return TAVRIN_V2_STREAM_CODE_TOKEN_MISMATCH;
  }
  if (open.format_id != slot->format_id) {
    *text = "stream format id mismatch";
    return TAVRIN_V2_STREAM_CODE_FORMAT_MISMATCH;
  }
  *limit = std::min(open.max_frame, slot->max_frame);
  // For example, an Open max_frame of 8192 and a slot max_frame of 4096 give a limit of 4096. A
  // window of 2048 is then rejected as smaller than one frame, and 65536 passes only if max_window
  // is at least 65536.
  if (*limit < 1 || open.window < *limit || open.window > lane->max_window) {
    *text = "stream frame or window limit rejected";
    return TAVRIN_V2_STREAM_CODE_LIMIT_REJECTED;
  }
  served->id = slot->session_id;
  served->format_id = slot->format_id;
  served->source = slot->source;
  served->source_context = slot->source_context;
  served->probe = slot->probe;
  served->cancel = slot->cancel;
  // serving stays true until release_slot. Meanwhile, a second Open is refused and prepare returns
  // BAD_STATE for this id.
  slot->serving = true;
  // The probe starts with full credit, matching the session's initial credit_.
  slot->probe->set_window(open.window, open.window);
  // When a record exists, it takes the slot's cancel flag and moves to Streaming with the
  // negotiated limit and window.
  if (SessionRecord* record = find_record(lane, slot->session_id, TAVRIN_V2_STREAM_DIRECTION_PUBLISH)) {
    record->cancel = slot->cancel;
    RecordWrite w;
    w.state = TAVRIN_V2_STREAM_STATE_STREAMING;
    w.max_frame = *limit;
    w.credit = open.window;
    mark_record(lane, record, w);
  }
  lane->changes.notify_all();
  return TAVRIN_V2_STREAM_CODE_NONE;
}

void release_slot(Lane* lane, const Served& served) {
  std::lock_guard<std::mutex> lock(lane->mutex);
  for (PublisherSlot& slot : lane->slots) {
    // Both the id and the cancel handle must match, so a slot that now holds a different
    // preparation of the same id, with its own flag, is left serving.
    if (slot.session_id == served.id && slot.cancel == served.cancel) slot.serving = false;
  }
}

// A Reject message, header and body, as the poller sends it.
lane::Verdict refuse(uint32_t code, const char* text) {
  Terminal terminal;
  terminal.state = TAVRIN_V2_STREAM_STATE_REJECTED;
  terminal.code = code;
  terminal.message = text;
  std::vector<uint8_t> body;
  std::array<uint8_t, kHeaderSize> header;
  if (!encode_terminal(terminal, &body) ||
      !encode_header(WireHeader{MessageType::Reject, static_cast<uint32_t>(body.size())}, &header)) {
    return lane::Verdict();
  }
  // The header is placed in front of the body so that the poller can send the Reject as one
  // buffer.
  body.insert(body.begin(), header.begin(), header.end());
  return lane::Verdict::Refuse(std::move(body));
}

// The poller's judgement of an Open read so far: the Rejects up to the
// token answered at the door, in the serving thread's order; an Open whose
// token matches goes on to a thread, which checks it all again.
lane::Verdict judge_open(Lane* lane, const uint8_t* data, size_t size, bool ended) {
  constexpr char kInvalid[] = "invalid stream open";
  constexpr char kInvalidBody[] = "invalid stream open body";
  if (size < kHeaderSize) {
    // Until the connection ends, the poller is asked for a full header. An Open cut off before
    // that is a protocol error.
    return ended ? refuse(TAVRIN_V2_STREAM_CODE_PROTOCOL_ERROR, kInvalid) : lane::Verdict::Need(kHeaderSize);
  }
  WireHeader header;
  if (!decode_header(data, kHeaderSize, &header) || header.type != MessageType::Open || header.body_length < 1 ||
      header.body_length > kMaxControlBody) {
    return refuse(TAVRIN_V2_STREAM_CODE_PROTOCOL_ERROR, kInvalid);
  }
  // The header declares the body length. For example, a 40-byte body needs kHeaderSize + 40 bytes
  // before the Open can be decoded.
  const size_t whole = kHeaderSize + header.body_length;
  if (size < whole) {
    return ended ? refuse(TAVRIN_V2_STREAM_CODE_PROTOCOL_ERROR, kInvalidBody) : lane::Verdict::Need(whole);
  }
  Open open;
  if (!decode_open(data + kHeaderSize, header.body_length, &open)) {
    // The token copy is wiped on every path out, including a failed decode.
    wipe(&open.token);
    return refuse(TAVRIN_V2_STREAM_CODE_PROTOCOL_ERROR, kInvalidBody);
  }
  // This is built before the lock because the Admit below carries its reply bytes too.
  lane::Verdict busy = refuse(TAVRIN_V2_STREAM_CODE_ALREADY_ACTIVE, "stream publisher is already active");
  std::lock_guard<std::mutex> lock(lane->mutex);
  const PublisherSlot* slot = nullptr;
  for (const PublisherSlot& candidate : lane->slots) {
    if (candidate.session_id == open.session_id) slot = &candidate;
  }
  // One connection per publication waits for a thread: a newer Open while
  // its peer is there is refused as if that one were being served.
  lane::Verdict verdict = lane::Verdict::Admit(open.session_id, busy.reply);
  // Format and frame limits are not judged here; claim_slot on the serving thread checks them.
  if (slot == nullptr || slot->cancel->load(std::memory_order_acquire)) {
    verdict = refuse(TAVRIN_V2_STREAM_CODE_NOT_PREPARED, "stream publisher was not prepared");
  } else if (slot->serving) {
    verdict = std::move(busy);
  } else if (!same_token(open.token, slot->token.str())) {
    verdict = refuse(TAVRIN_V2_STREAM_CODE_TOKEN_MISMATCH, "stream authorization token mismatch");
  }
  wipe(&open.token);
  return verdict;
}

// Serves a connection whose whole Open (header and body) the poller read.
void serve_connection(Lane* lane, int fd, PublicTcpSecureChannel* channel, const std::vector<uint8_t>& message) {
  WireHeader header;
  // The poller's message is rechecked in full, since the slots may have changed since judge_open.
  if (message.size() < kHeaderSize || !decode_header(message.data(), kHeaderSize, &header) ||
      header.type != MessageType::Open || header.body_length < 1 || header.body_length > kMaxControlBody) {
    reject(lane, fd, channel, TAVRIN_V2_STREAM_CODE_PROTOCOL_ERROR, "invalid stream open");
    return;
  }
  Open open;
  // The message must be exactly one header plus its body; trailing bytes make it invalid.
  const bool decoded = message.size() == kHeaderSize + header.body_length &&
                       decode_open(message.data() + kHeaderSize, header.body_length, &open);
  if (!decoded) {
    wipe(&open.token);
    reject(lane, fd, channel, TAVRIN_V2_STREAM_CODE_PROTOCOL_ERROR, "invalid stream open body");
    return;
  }
  Served served;
  uint32_t limit = 0;
  const char* text = "";
  const uint32_t code = claim_slot(lane, open, &served, &limit, &text);
  // The token is wiped as soon as the claim has compared it, whether or not the claim succeeded.
  wipe(&open.token);
  if (code != TAVRIN_V2_STREAM_CODE_NONE) {
    reject(lane, fd, channel, code, text);
    return;
  }
  try {
    std::vector<uint8_t> accept_body;
    // The Accept echoes the format, the negotiated frame limit and the subscriber's own window.
    Accept accept{served.format_id, limit, open.window};
    tavrin_v2_status_t sent = encode_accept(accept, &accept_body) ? TAVRIN_V2_STATUS_OK : TAVRIN_V2_STATUS_IO;
    if (sent == TAVRIN_V2_STATUS_OK) {
      sent = send_message(fd, channel, MessageType::Accept, accept_body.data(),
                          static_cast<uint32_t>(accept_body.size()), lane->io_timeout_ms, &lane->stop,
                          served.cancel.get());
    }
    // A failed Accept is always recorded as IO_FAILED, without the timeout mapping, and no session
    // runs.
    if (sent != TAVRIN_V2_STATUS_OK) {
      RecordWrite w;
      w.state = TAVRIN_V2_STREAM_STATE_FAILED;
      w.code = TAVRIN_V2_STREAM_CODE_IO_FAILED;
      w.max_frame = limit;
      w.credit = open.window;
      w.message = "stream accept send failed";
      update_record(lane, served.id, TAVRIN_V2_STREAM_DIRECTION_PUBLISH, w);
    } else {
      PublisherSession(lane, fd, channel, served, limit, open.window).run();
    }
  } catch (...) {
    // Out of memory mid-session: the record must not stay live without a worker.
    std::lock_guard<std::mutex> lock(lane->mutex);
    // Only a record that is not yet terminal is failed, and it keeps its progress totals, so an
    // outcome the session already wrote stands.
    SessionRecord* record = find_record(lane, served.id, TAVRIN_V2_STREAM_DIRECTION_PUBLISH);
    if (record != nullptr && !is_terminal(record->state)) {
      RecordWrite w = progress_of(*record);
      w.state = TAVRIN_V2_STREAM_STATE_FAILED;
      w.code = TAVRIN_V2_STREAM_CODE_INTERNAL_ERROR;
      w.message = "stream publisher failed internally";
      mark_record(lane, record, w);
    }
    lane->changes.notify_all();
  }
  // This runs after every successful claim, including failures inside the session. Rejected Opens
  // returned earlier and never set serving.
  release_slot(lane, served);
}

void handle_connection(Lane* lane, lane::Admitted* admitted) {
  try {
    // Exceptions from serving are swallowed so that the channel shutdown and reset below still
    // happen.
    serve_connection(lane, admitted->socket.get(), admitted->channel.get(), admitted->message);
  } catch (...) {
  }
  if (admitted->channel) {
    (void)admitted->channel->shutdown(steady_now_ns() + file_lane::io_timeout_ns(lane->io_timeout_ms));
  }
  *admitted = lane::Admitted();  // the channel, then the socket
}

// The slot, its probe and its cancel flag are built before the lock is taken, so these allocations
// never run under the lane mutex.
tavrin_v2_status_t prepare(Lane* lane, const tavrin_v2_stream_publish_spec_t* spec) {
  PublisherSlot slot;
  slot.session_id = spec->session_id;
  slot.token = Secret(spec->token);
  slot.format_id = spec->format_id;
  slot.max_frame = spec->max_frame;
  slot.source = spec->source;
  slot.source_context = spec->source_context;
  slot.probe = std::make_shared<internal::PressureProbe>(TAVRIN_V2_STREAM_DIRECTION_PUBLISH,
                                                         lane->pressure.rate_window_ms);
  slot.cancel = std::make_shared<std::atomic<bool>>(false);

  std::unique_lock<std::mutex> lock(lane->mutex);
  // A stopped lane accepts no new publications.
  if (lane->state == kLaneStopped) return TAVRIN_V2_STATUS_CLOSED;
  prune_records(lane);
  auto existing = std::find_if(lane->slots.begin(), lane->slots.end(),
                               [&](const PublisherSlot& s) { return s.session_id == slot.session_id; });
  // Re-preparing an idle id replaces its slot, with a fresh probe and cancel flag. An id being
  // served is refused.
  if (existing != lane->slots.end() && existing->serving) return TAVRIN_V2_STATUS_BAD_STATE;
  // Only a new id counts against max_sessions; re-preparing an existing id is not limited.
  if (existing == lane->slots.end() && lane->slots.size() >= lane->max_sessions) return TAVRIN_V2_STATUS_WOULD_BLOCK;
  SessionRecord* record = upsert_record(lane, slot.session_id, TAVRIN_V2_STREAM_DIRECTION_PUBLISH, slot.format_id);
  // A missing record also reports WOULD_BLOCK, and the slot has not been added yet.
  if (record == nullptr) return TAVRIN_V2_STATUS_WOULD_BLOCK;
  // Re-find: the upsert may have pruned slots.
  existing = std::find_if(lane->slots.begin(), lane->slots.end(),
                          [&](const PublisherSlot& s) { return s.session_id == slot.session_id; });
  if (existing != lane->slots.end()) {
    *existing = slot;
  } else {
    lane->slots.push_back(slot);
  }
  record->format_id = slot.format_id;
  record->cancel = slot.cancel;
  // The record is tied to the new probe, so pressure readers see this preparation's counters.
  reset_pressure(lane, record, slot.probe);
  RecordWrite w;
  w.state = TAVRIN_V2_STREAM_STATE_PREPARED;
  w.max_frame = slot.max_frame;
  mark_record(lane, record, w);
  lane->counters.publications_prepared++;
  // The lock is released before the notify, so woken waiters can take the mutex at once.
  lock.unlock();
  lane->changes.notify_all();
  return TAVRIN_V2_STATUS_OK;
}

}  // namespace

std::unique_ptr<lane::ConnectionPoller> make_publisher_poller(Lane* lane) {
  lane::PollerSettings settings;
  settings.listener = lane->listen_fd;
  settings.io_timeout_ms = lane->io_timeout_ms;
  // Admission names a prepared publication, one connection each.
  settings.max_admitted = static_cast<size_t>(lane->max_sessions);
  settings.tune = true;
  settings.security = lane->security_mode != 0 ? &lane->security_manager : nullptr;
  settings.stop = &lane->stop;
  // Each Open the poller reads is judged under the lane mutex by judge_open.
  return std::make_unique<lane::ConnectionPoller>(
      settings, [lane](const uint8_t* data, size_t size, bool ended) { return judge_open(lane, data, size, ended); });
}

int publisher_main(void* argument) {
  Lane* lane = static_cast<Lane*>(argument);
  enter_worker(lane);
  lane::Admitted admitted;
  // The poller is made before the threads start and goes after they end.
  while (!lane->stopping() && lane->poller->take(&admitted)) handle_connection(lane, &admitted);
  return 0;
}

}  // namespace tavrin::v2::stream_lane

using namespace tavrin::v2::stream_lane;

extern "C" tavrin_v2_status_t tavrin_v2_stream_lane_prepare_publish(tavrin_v2_stream_lane_t* lane,
                                                                    const tavrin_v2_stream_publish_spec_t* spec) {
  // struct_size is tested before any later field is read. Then the token must be non-empty and at
  // most kMaxTokenBytes, and max_frame must be between 1 and the lane's max_frame.
  if (lane == nullptr || spec == nullptr || spec->struct_size < kMinSpecSize || !lane->publishes() ||
      !valid_session_id(spec->session_id) || spec->token == nullptr || spec->token[0] == '\0' ||
      strnlen(spec->token, kMaxTokenBytes + 1) > kMaxTokenBytes || spec->max_frame == 0 ||
      spec->max_frame > lane->max_frame || spec->source == nullptr) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  return guarded([&] { return prepare(lane, spec); });
}
