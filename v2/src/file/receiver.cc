// Receiver engine: the lane's poller reads every connection's offer and
// hands over those whose token matches; each thread serves one at a time:
// acceptance, body into the staging file with checkpoints, verification and
// publication.
#include <string.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "v2/src/file/background_checkpoint.h"
#include "v2/src/file/engines.h"
#include "v2/src/file/lane_socket.h"
#include "v2/src/file/receive_slots.h"
#include "v2/src/file/records.h"
#include "v2/src/file/sha256.h"
#include "v2/src/file/socket_io.h"
#include "v2/src/file/storage.h"
#include "v2/src/file/wire.h"
#include "v2/src/port/file.h"
#include "v2/src/port/socket.h"

namespace tavrin::v2::file_lane {

namespace {

constexpr uint32_t kReceive = TAVRIN_V2_FILE_TRANSFER_DIRECTION_RECEIVE;
constexpr size_t kBodyChunk = 65536;
// Staging bytes are handed to the disk in steps of this size while the body
// arrives, so a checkpoint's force waits only for the last few.
constexpr uint64_t kWritebackStep = 1u << 20;
constexpr char kCanceled[] = "transfer canceled by receiver host";
constexpr char kPaused[] = "file transfer paused";
constexpr char kInternal[] = "file receiver failed internally";

std::atomic<bool (*)(ReceiverFault, void*)> g_fault_hook{nullptr};
std::atomic<void*> g_fault_argument{nullptr};

bool fault_at(ReceiverFault point) {
  auto hook = g_fault_hook.load();
  return hook != nullptr && hook(point, g_fault_argument.load());
}

// Compares in time that depends only on the longer length: bytes past a
// token's end count as 0, and the lengths' low bytes are compared too.
bool tokens_equal(const std::string& a, const std::string& b) {
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned diff = static_cast<unsigned>((a.size() ^ b.size()) & 0xff);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t x = i < a.size() ? static_cast<uint8_t>(a[i]) : 0;
    const uint8_t y = i < b.size() ? static_cast<uint8_t>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

// A status body as the receiver sends it, the text cut to fit; empty when
// it cannot be encoded.
std::vector<uint8_t> status_body(uint32_t state, uint32_t result, uint64_t offset, std::string_view message) {
  Status status;
  status.state = state;
  status.result = result;
  status.offset = offset;
  status.message.assign(message.substr(0, kStatusMaxMessage));
  std::vector<uint8_t> body;
  if (!encode_status(status, &body)) body.clear();
  return body;
}

// The same in its control frame, for the poller to send.
std::vector<uint8_t> status_frame(uint32_t state, uint32_t result, uint64_t offset, std::string_view message) {
  const std::vector<uint8_t> body = status_body(state, result, offset, message);
  if (body.empty()) return {};
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::vector<uint8_t> frame = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                                static_cast<uint8_t>(n >> 24)};
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

lane::Verdict refuse(uint32_t result, const char* text) {
  return lane::Verdict::Refuse(status_frame(TAVRIN_V2_FILE_TRANSFER_STATE_REJECTED, result, 0, text));
}

// The poller's judgement of an offer read so far: the refusals up to the
// token answered at the door, in the serving thread's order; an offer whose
// token matches goes on to a thread, which checks it all again.
lane::Verdict judge_offer(tavrin_v2_file_lane_t* lane, const uint8_t* data, size_t size, bool ended) {
  constexpr char kInvalid[] = "invalid file offer";
  constexpr char kBusy[] = "transfer is already active";
  if (size < kControlFrameHeaderSize) {
    return ended ? refuse(TAVRIN_V2_FILE_TRANSFER_RESULT_PROTOCOL_ERROR, kInvalid)
                 : lane::Verdict::Need(kControlFrameHeaderSize);
  }
  const uint32_t length = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                          static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  if (length == 0 || length > kControlFrameMaxBody) {
    return refuse(TAVRIN_V2_FILE_TRANSFER_RESULT_PROTOCOL_ERROR, kInvalid);
  }
  const size_t whole = kControlFrameHeaderSize + length;
  if (size < whole) {
    return ended ? refuse(TAVRIN_V2_FILE_TRANSFER_RESULT_PROTOCOL_ERROR, kInvalid) : lane::Verdict::Need(whole);
  }
  Offer offer;
  if (!decode_offer(data + kControlFrameHeaderSize, length, &offer)) {
    return refuse(TAVRIN_V2_FILE_TRANSFER_RESULT_PROTOCOL_ERROR, kInvalid);
  }
  lane::Verdict busy = refuse(TAVRIN_V2_FILE_TRANSFER_RESULT_ALREADY_ACTIVE, kBusy);
  port::MutexLock lock(&lane->mu);
  const ReceiveSlot* slot = find_slot_locked(lane, offer.transfer_id);
  if (slot == nullptr) {
    return refuse(TAVRIN_V2_FILE_TRANSFER_RESULT_NOT_PREPARED, "transfer was not prepared by the receiver host");
  }
  if (slot->active || slot->preparing) {
    return busy;
  }
  if (!tokens_equal(slot->token, offer.token)) {
    return refuse(TAVRIN_V2_FILE_TRANSFER_RESULT_TOKEN_MISMATCH, "authorization token mismatch");
  }
  // One connection per transfer waits for a thread: a newer offer while its
  // peer is there is refused as if that one were being served.
  return lane::Verdict::Admit(offer.transfer_id, std::move(busy.reply));
}

class ReceiveConnection {
 public:
  // `offer` is the offer's control frame as the poller read it.
  ReceiveConnection(tavrin_v2_file_lane_t* lane, int fd, PublicTcpSecureChannel* channel,
                    const std::vector<uint8_t>& offer)
      : lane_(lane), fd_(fd), channel_(channel), stop_(&lane->stop), offer_frame_(offer) {}

  // Serves the connection; an internal failure still leaves the slot idle
  // and the record failed, so the transfer can be offered again.
  void run() noexcept {
    try {
      serve();
    } catch (...) {
      staging_.reset();
      if (active_) {
        set_receive_active(false, committed_);
        update_record(lane_, slot_.transfer_id, kReceive, TAVRIN_V2_FILE_TRANSFER_STATE_FAILED,
                      TAVRIN_V2_FILE_TRANSFER_RESULT_INTERNAL_ERROR, position_, committed_, kInternal);
      }
      send_status(TAVRIN_V2_FILE_TRANSFER_STATE_FAILED, TAVRIN_V2_FILE_TRANSFER_RESULT_INTERNAL_ERROR, 0, kInternal);
    }
    // The status goes out ahead of the reset that closing with bytes unread
    // causes. A receive that ended before the body did also drains: the
    // sender is still sending and reads the status only once its body is out.
    if (body_begun_) {
      const uint64_t owed = peer_sending_ && position_ < slot_.size ? slot_.size - position_ : 0;
      drain_after_status(fd_, channel_, owed, lane_->settings.io_timeout_ms, stop_);
    }
  }

 private:
  void send_status(uint32_t state, uint32_t result, uint64_t offset, std::string_view message) noexcept {
    try {
      const std::vector<uint8_t> bytes = status_body(state, result, offset, message);
      if (bytes.empty()) return;
      // Only the stop flag: a final status still reaches the peer of a
      // canceled transfer.
      (void)send_control_frame(fd_, channel_, bytes, lane_->settings.io_timeout_ms, stop_, nullptr);
    } catch (...) {
    }
  }

  void set_receive_active(bool active, uint64_t committed) noexcept {
    port::MutexLock lock(&lane_->mu);
    if (ReceiveSlot* slot = find_slot_locked(lane_, slot_.transfer_id)) {
      slot->active = active;
      slot->committed = committed;
    }
    active_ = active;
  }

  bool canceled() const { return flag_set(slot_.cancel.get()); }

  // Ends the transfer: the slot goes idle at the committed offset, and the
  // sender (unless `peer_message` is null) and the record learn the outcome.
  void settle(uint32_t state, uint32_t result, uint64_t transferred, std::string_view record_message,
              const char* peer_message) {
    staging_.reset();
    // The slot is idle before the status leaves, so an offer made the
    // moment the sender reads it is not refused as active. The sender hears
    // before the record changes: a host that sees the record settle may
    // stop the lane at once, and that must not cut the final status off.
    // Meanwhile the outcome waits on the slot, and an offer or preparation
    // that takes the slot up first puts it on the record.
    const uint64_t ticket =
        settle_slot(lane_, slot_.transfer_id, state, result, transferred, committed_, record_message);
    active_ = false;
    if (peer_message != nullptr) {
      send_status(state, result, committed_, peer_message);
      (void)fault_at(ReceiverFault::kFinalStatusSent);
    }
    if (ticket != 0) {
      finish_settle(lane_, slot_.transfer_id, ticket);
    } else {
      update_record(lane_, slot_.transfer_id, kReceive, state, result, transferred, committed_, record_message);
    }
  }

  void serve() {
    if (!accept_offer()) return;
    // The staging file is held from here to the outcome: what is verified
    // and published is this very file.
    char text[kTextSize] = "staging file open failed";
    FILE* staging = nullptr;
    const tavrin_v2_status_t opened = open_receive_staging(storage_spec_of(slot_), &staging, text, sizeof(text));
    staging_.reset(staging);
    if (opened == TAVRIN_V2_STATUS_BAD_STATE) {
      // Another lane or process receives into it: this one may come back.
      return settle(TAVRIN_V2_FILE_TRANSFER_STATE_PAUSED, TAVRIN_V2_FILE_TRANSFER_RESULT_ALREADY_ACTIVE, committed_,
                    text, text);
    }
    if (!staging_ || !seek_file(staging_.get(), committed_)) {
      return settle(TAVRIN_V2_FILE_TRANSFER_STATE_FAILED, TAVRIN_V2_FILE_TRANSFER_RESULT_STORAGE_FAILED, committed_,
                    text, text);
    }
    send_status(TAVRIN_V2_FILE_TRANSFER_STATE_TRANSFERRING, TAVRIN_V2_FILE_TRANSFER_RESULT_NONE, committed_, "");
    body_begun_ = peer_sending_ = true;
    if (!receive_body()) return;
    update_record(lane_, slot_.transfer_id, kReceive, TAVRIN_V2_FILE_TRANSFER_STATE_VERIFYING,
                  TAVRIN_V2_FILE_TRANSFER_RESULT_NONE, slot_.size, committed_, "");
    verify_and_publish();
  }

  // Matches the offer against the prepared receives; true when it is
  // accepted and the slot is now active.
  bool accept_offer() {
    Offer offer;
    if (offer_frame_.size() <= kControlFrameHeaderSize ||
        !decode_offer(offer_frame_.data() + kControlFrameHeaderSize, offer_frame_.size() - kControlFrameHeaderSize,
                      &offer)) {
      send_status(TAVRIN_V2_FILE_TRANSFER_STATE_REJECTED, TAVRIN_V2_FILE_TRANSFER_RESULT_PROTOCOL_ERROR, 0,
                  "invalid file offer");
      return false;
    }
    uint32_t reply_state = TAVRIN_V2_FILE_TRANSFER_STATE_REJECTED;
    uint32_t reply_result = 0;
    uint64_t reply_offset = 0;
    const char* reply_text = "";
    {
      port::MutexLock lock(&lane_->mu);
      ReceiveSlot* slot = find_slot_locked(lane_, offer.transfer_id);
      if (slot == nullptr) {
        reply_result = TAVRIN_V2_FILE_TRANSFER_RESULT_NOT_PREPARED;
        reply_text = "transfer was not prepared by the receiver host";
      } else if (slot->active || slot->preparing) {
        reply_result = TAVRIN_V2_FILE_TRANSFER_RESULT_ALREADY_ACTIVE;
        reply_text = "transfer is already active";
      } else if (!tokens_equal(slot->token, offer.token)) {
        reply_result = TAVRIN_V2_FILE_TRANSFER_RESULT_TOKEN_MISMATCH;
        reply_text = "authorization token mismatch";
      } else if (slot->size != offer.file_size || memcmp(slot->sha256, offer.sha256.data(), kSha256DigestSize) != 0) {
        reply_result = TAVRIN_V2_FILE_TRANSFER_RESULT_OFFER_MISMATCH;
        reply_text = "file size or SHA-256 mismatch";
      } else {
        // The last connection's outcome first, even if its status is still
        // on its way.
        apply_pending_outcome_locked(lane_, slot);
        TransferRecord* record = find_record_locked(lane_, offer.transfer_id, kReceive);
        if (record != nullptr && record->state == TAVRIN_V2_FILE_TRANSFER_STATE_COMPLETED) {
          reply_state = TAVRIN_V2_FILE_TRANSFER_STATE_COMPLETED;
          reply_result = TAVRIN_V2_FILE_TRANSFER_RESULT_OK;
          reply_offset = slot->size;
        } else if (record != nullptr && record->state == TAVRIN_V2_FILE_TRANSFER_STATE_CANCELED) {
          reply_state = TAVRIN_V2_FILE_TRANSFER_STATE_CANCELED;
          reply_result = TAVRIN_V2_FILE_TRANSFER_RESULT_CANCELED;
          reply_offset = slot->committed;
          reply_text = kCanceled;
        } else {
          slot_ = *slot;
          committed_ = position_ = slot->committed;
          find_slot_locked(lane_, offer.transfer_id)->active = true;
          active_ = true;
          if (record != nullptr) {
            mark_record_locked(lane_, record, TAVRIN_V2_FILE_TRANSFER_STATE_TRANSFERRING,
                               TAVRIN_V2_FILE_TRANSFER_RESULT_NONE, committed_, committed_, "");
            lane_->change_cv.SignalAll();
          }
          return true;
        }
      }
    }
    send_status(reply_state, reply_result, reply_offset, reply_text);
    return false;
  }

  // The body arrives while the previous checkpoint's forces run on a
  // helper thread. Its outcome is applied before the next checkpoint starts
  // and before any later step: a progress report due meanwhile is held and
  // sent after it with the committed offset it makes, so the record sees
  // the same values in the same order as with checkpoints run in place.
  bool receive_body() {
    const LaneSettings& s = lane_->settings;
    const ReceiveStorageSpec spec = storage_spec_of(slot_);
    std::vector<uint8_t> buffer(kBodyChunk);
    char text[kTextSize] = {};
    uint64_t last_report = position_;
    uint64_t last_report_ns = now_ns();
    uint64_t written_back = position_;
    uint64_t checkpoint_from = position_;
    std::vector<uint64_t> held_reports;
    BackgroundCheckpoint checkpoint;
    BodyPace pace(s.io_timeout_ms);
    // False when the pending checkpoint failed; the transfer is then
    // settled at its offset, as if the body had stopped there.
    const auto apply_checkpoint = [&]() -> bool {
      if (!checkpoint.pending()) return true;
      if (checkpoint.wait() != TAVRIN_V2_STATUS_OK) {
        settle(TAVRIN_V2_FILE_TRANSFER_STATE_FAILED, TAVRIN_V2_FILE_TRANSFER_RESULT_STORAGE_FAILED, checkpoint.offset(),
               checkpoint.text(), checkpoint.text());
        return false;
      }
      committed_ = checkpoint.offset();
      set_receive_active(true, committed_);
      for (const uint64_t at : held_reports) report(at);
      held_reports.clear();
      return true;
    };
    while (position_ < slot_.size) {
      const uint64_t left = slot_.size - position_;
      const size_t n = left < kBodyChunk ? static_cast<size_t>(left) : kBodyChunk;
      const tavrin_v2_status_t got =
          stream_receive_paced(fd_, channel_, buffer.data(), n, s.io_timeout_ms, &pace, stop_, slot_.cancel.get());
      const bool written = got == TAVRIN_V2_STATUS_OK && fwrite(buffer.data(), 1, n, staging_.get()) == n;
      if (!written) {
        if (got != TAVRIN_V2_STATUS_OK && !canceled()) peer_sending_ = false;
        if (!apply_checkpoint()) return false;
        // Keep what arrived: commit the bytes written so far, then pause.
        if (checkpoint_receive_storage(staging_.get(), spec, position_, text, sizeof(text)) == TAVRIN_V2_STATUS_OK) {
          committed_ = position_;
        }
        if (canceled()) {
          settle(TAVRIN_V2_FILE_TRANSFER_STATE_CANCELED, TAVRIN_V2_FILE_TRANSFER_RESULT_CANCELED, position_, kCanceled,
                 kCanceled);
        } else if (got == TAVRIN_V2_STATUS_OK) {
          settle(TAVRIN_V2_FILE_TRANSFER_STATE_PAUSED, TAVRIN_V2_FILE_TRANSFER_RESULT_STORAGE_FAILED, position_,
                 "staging file write failed", kPaused);
        } else {
          settle(TAVRIN_V2_FILE_TRANSFER_STATE_PAUSED,
                 got == TAVRIN_V2_STATUS_WOULD_BLOCK ? TAVRIN_V2_FILE_TRANSFER_RESULT_TIMED_OUT
                                                     : TAVRIN_V2_FILE_TRANSFER_RESULT_INTERRUPTED,
                 position_, "file body receive interrupted", kPaused);
        }
        return false;
      }
      position_ += n;
      if (fault_at(ReceiverFault::kBodyChunk)) throw std::bad_alloc();
      if (position_ - written_back >= kWritebackStep && fflush(staging_.get()) == 0) {
        port::start_writeback(staging_.get(), written_back, position_ - written_back);
        written_back = position_;
      }
      if (checkpoint.finished() && !apply_checkpoint()) return false;
      if (position_ - checkpoint_from >= s.checkpoint_interval_bytes || position_ == slot_.size) {
        if (!apply_checkpoint()) return false;
        checkpoint.start(staging_.get(), &spec, position_);
        checkpoint_from = position_;
        // Verification reads the staging file: the last checkpoint ends first.
        if (position_ == slot_.size && !apply_checkpoint()) return false;
      }
      const uint64_t now = now_ns();
      if (position_ == slot_.size || position_ - last_report >= s.progress_interval_bytes ||
          now - last_report_ns >= static_cast<uint64_t>(s.progress_interval_ms) * 1000000ull) {
        last_report = position_;
        last_report_ns = now;
        if (checkpoint.pending()) {
          held_reports.push_back(position_);
        } else {
          report(position_);
        }
      }
    }
    return apply_checkpoint();
  }

  void report(uint64_t position) {
    update_record(lane_, slot_.transfer_id, kReceive, TAVRIN_V2_FILE_TRANSFER_STATE_TRANSFERRING,
                  TAVRIN_V2_FILE_TRANSFER_RESULT_NONE, position, committed_, "");
  }

  void verify_and_publish() {
    const ReceiveStorageSpec spec = storage_spec_of(slot_);
    uint8_t digest[kSha256DigestSize];
    uint64_t size = 0;
    // Read back whole through the held stream, after the last write: bytes
    // changed behind the writer are seen here.
    tavrin_v2_status_t hashed = hash_open_file(staging_.get(), digest, &size, stop_, slot_.cancel.get());
    if (hashed == TAVRIN_V2_STATUS_OK && fault_at(ReceiverFault::kVerifyRead)) hashed = TAVRIN_V2_STATUS_IO;
    const bool matches =
        hashed == TAVRIN_V2_STATUS_OK && size == slot_.size && memcmp(digest, slot_.sha256, sizeof(digest)) == 0;
    char text[kTextSize] = {};
    if (canceled()) {
      return settle(TAVRIN_V2_FILE_TRANSFER_STATE_CANCELED, TAVRIN_V2_FILE_TRANSFER_RESULT_CANCELED, position_,
                    kCanceled, kCanceled);
    }
    if (!matches && flag_set(stop_)) {
      return settle(TAVRIN_V2_FILE_TRANSFER_STATE_PAUSED, TAVRIN_V2_FILE_TRANSFER_RESULT_INTERRUPTED, position_,
                    "file lane stopped during file verification", nullptr);
    }
    if (hashed != TAVRIN_V2_STATUS_OK) {
      // The staging file could not be read back: keep it and its
      // checkpoint, so the next offer resumes instead of starting over.
      return settle(TAVRIN_V2_FILE_TRANSFER_STATE_PAUSED, TAVRIN_V2_FILE_TRANSFER_RESULT_STORAGE_FAILED, position_,
                    "staging file read failed", kPaused);
    }
    if (!matches) {
      const bool reset = reset_receive_storage(staging_.get(), spec, text, sizeof(text)) == TAVRIN_V2_STATUS_OK;
      if (reset) committed_ = 0;
      const char* mismatch = reset ? "received file SHA-256 mismatch; staging reset"
                                   : "received file SHA-256 mismatch; staging reset failed";
      return settle(TAVRIN_V2_FILE_TRANSFER_STATE_FAILED, TAVRIN_V2_FILE_TRANSFER_RESULT_DIGEST_MISMATCH, position_,
                    mismatch, mismatch);
    }
    if (publish_receive_storage(staging_.get(), spec, text, sizeof(text)) != TAVRIN_V2_STATUS_OK) {
      return settle(TAVRIN_V2_FILE_TRANSFER_STATE_FAILED, TAVRIN_V2_FILE_TRANSFER_RESULT_STORAGE_FAILED, position_,
                    text, text);
    }
    committed_ = slot_.size;
    settle(TAVRIN_V2_FILE_TRANSFER_STATE_COMPLETED, TAVRIN_V2_FILE_TRANSFER_RESULT_OK, slot_.size, "", "");
  }

  tavrin_v2_file_lane_t* const lane_;
  const int fd_;
  PublicTcpSecureChannel* const channel_;
  const std::atomic<bool>* const stop_;
  const std::vector<uint8_t>& offer_frame_;
  ReceiveSlot slot_;  // copy taken when the offer was accepted
  bool active_ = false;
  uint64_t position_ = 0;   // bytes in the staging file
  uint64_t committed_ = 0;  // bytes a durable checkpoint covers
  bool body_begun_ = false;    // the offer was accepted
  bool peer_sending_ = false;  // and the sender was still sending the body
  FileHandle staging_;         // held from acceptance to the outcome
};

}  // namespace

void set_receiver_fault_hook(bool (*hook)(ReceiverFault point, void* argument), void* argument) {
  g_fault_argument.store(argument);
  g_fault_hook.store(hook);
}

std::unique_ptr<lane::ConnectionPoller> make_receiver_poller(tavrin_v2_file_lane_t* lane) {
  lane::PollerSettings settings;
  settings.listener = lane->listener;
  settings.io_timeout_ms = lane->settings.io_timeout_ms;
  // Admission names a prepared receive, one connection each: every slot
  // can have its sender waiting while all threads are busy.
  settings.max_admitted = static_cast<size_t>(lane->settings.max_transfers);
  settings.security = lane->security_mode != 0 ? &lane->security_manager : nullptr;
  settings.stop = &lane->stop;
  return std::make_unique<lane::ConnectionPoller>(
      settings, [lane](const uint8_t* data, size_t size, bool ended) { return judge_offer(lane, data, size, ended); });
}

int receiver_thread_main(void* argument) {
  auto* lane = static_cast<tavrin_v2_file_lane_t*>(argument);
  lane::Admitted admitted;
  // The poller is made before the threads start and goes after they end.
  while (!lane->stop.load(std::memory_order_acquire) && lane->poller->take(&admitted)) {
    ReceiveConnection(lane, admitted.socket.get(), admitted.channel.get(), admitted.message).run();
    admitted = lane::Admitted();  // the channel, then the socket
  }
  return 0;
}

}  // namespace tavrin::v2::file_lane
