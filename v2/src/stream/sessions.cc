// Session records: the bounded table, the rules for writing a record, and
// the host's queries, waits, cancel, forget and statistics.
#include <string.h>

#include <chrono>
#include <new>

#include "v2/src/lane/ids.h"
#include "v2/src/stream/lane.h"
#include "v2/src/stream/wire.h"

namespace tavrin::v2::stream_lane {

namespace {

using internal::evaluate_pressure;
using internal::pressure_now_ns;
using internal::PressureEvaluation;
using internal::PressureObservation;

// Callers must pass structs at least this large (checked in the extern "C" entry points), and the
// fills clear exactly this many bytes.
constexpr size_t kSnapshotSize = sizeof(tavrin_v2_stream_session_snapshot_t);
constexpr size_t kPressureSnapshotSize = sizeof(tavrin_v2_stream_pressure_snapshot_t);
constexpr size_t kStatsSize = sizeof(tavrin_v2_stream_lane_stats_t);

// The longest prefix of at most `limit` bytes that does not end inside a
// UTF-8 sequence (texts may come from a peer).
size_t utf8_cut(const char* text, size_t length, size_t limit) {
  // Example: "abcd" followed by the two bytes C3 A9, length 6, limit 5: text[5] is a continuation
  // byte, so cut steps back to 4 (C3 is a lead byte) and the whole two-byte character is dropped.
  // text[limit] is always in range here because length exceeds limit.
  if (length <= limit) return length;
  size_t cut = limit;
  // Step back over continuation bytes to the start of the sequence that
  // straddles the limit, and drop that sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

bool is_live_pressure_state(uint32_t state) { return is_active(state); }

// Re-evaluates the record's pressure; on a change of level or reasons stores
// it with a new pressure sequence. Returns the evaluation.
PressureEvaluation evaluate_record(Lane* lane, SessionRecord* record, uint64_t now, PressureObservation* seen,
                                   bool always_sequence) {
  // With no probe, the default observation and evaluation are returned, and only the sequence rule
  // below applies.
  PressureObservation observation;
  PressureEvaluation evaluation;
  if (record->probe) {
    observation = record->probe->load();
    evaluation = evaluate_pressure(observation, lane->pressure, is_live_pressure_state(record->state), now);
    // Only a change of level or reasons counts as a transition and forces a fresh pressure
    // sequence, so waiters on pressure wake only for real changes.
    if (evaluation.level != record->pressure_level || evaluation.reasons != record->pressure_reasons) {
      record->pressure_level = evaluation.level;
      record->pressure_reasons = evaluation.reasons;
      record->pressure_changed_at = now;
      record->pressure_transitions++;
      always_sequence = true;
    }
  }
  // mark_record passes true, so every record write also advances the pressure sequence; reads pass
  // false and advance it only on a change.
  if (always_sequence) record->pressure_sequence = lane->next_pressure_sequence++;
  if (seen != nullptr) *seen = observation;
  return evaluation;
}

// Folds a finished session into the lane totals; mark_record calls it only on a move from a live
// state to a terminal one, so each ending counts once. Units are tallied only for publishers.
void count_terminal(Lane* lane, const SessionRecord& record) {
  LaneCounters& c = lane->counters;
  const bool publish = record.direction == TAVRIN_V2_STREAM_DIRECTION_PUBLISH;
  if (publish) {
    c.frames_published += record.frames;
    c.bytes_published += record.bytes;
    c.units_published += record.units;
  } else {
    c.frames_received += record.frames;
    c.bytes_received += record.bytes;
  }
  // Canceled sessions are counted apart from direction; any terminal state other than canceled or
  // completed counts as failed.
  if (record.state == TAVRIN_V2_STREAM_STATE_CANCELED) {
    c.sessions_canceled++;
  } else if (record.state == TAVRIN_V2_STREAM_STATE_COMPLETED) {
    (publish ? c.publish_completed : c.subscribe_completed)++;
  } else {
    (publish ? c.publish_failed : c.subscribe_failed)++;
  }
}

void fill_session(const SessionRecord& r, tavrin_v2_stream_session_snapshot_t* out) {
  // Clears every byte after the leading size_t and leaves those leading bytes as the caller wrote
  // them; fields not set below stay zero.
  memset(reinterpret_cast<char*>(out) + sizeof(size_t), 0, kSnapshotSize - sizeof(size_t));
  out->direction = r.direction;
  out->state = r.state;
  out->code = r.code;
  out->format_id = r.format_id;
  out->frames = r.frames;
  out->bytes = r.bytes;
  out->units = r.units;
  out->last_sequence = r.last_sequence;
  out->max_frame = r.max_frame;
  out->credit = r.credit;
  // Reads the shared cancel flag with acquire, pairing with the release store in cancel_session.
  out->cancel_requested = r.cancel && r.cancel->load(std::memory_order_acquire) ? 1 : 0;
  out->event_sequence = r.event_sequence;
  out->created_at_ns = r.created_at;
  out->started_at_ns = r.started_at;
  out->updated_at_ns = r.updated_at;
  out->finished_at_ns = r.finished_at;
  // Leaves one byte for the terminator and never splits a UTF-8 sequence.
  const size_t n = utf8_cut(r.message.data(), r.message.size(), sizeof(out->message) - 1);
  memcpy(out->message, r.message.data(), n);
  out->message[n] = '\0';
}

void fill_pressure(Lane* lane, SessionRecord* record, tavrin_v2_stream_pressure_snapshot_t* out) {
  const uint64_t now = pressure_now_ns();
  PressureObservation observation;
  // Re-evaluates at read time with a forced sequence off, so a plain read advances
  // pressure_sequence only if the level or reasons changed.
  const PressureEvaluation evaluation = evaluate_record(lane, record, now, &observation, false);
  memset(reinterpret_cast<char*>(out) + sizeof(size_t), 0, kPressureSnapshotSize - sizeof(size_t));
  internal::fill_pressure_snapshot(observation, evaluation, now, out);
  out->direction = record->direction;
  out->pressure_sequence = record->pressure_sequence;
  out->pressure_transitions = record->pressure_transitions;
  out->changed_at_ns = record->pressure_changed_at;
}

// The common argument rule of the record calls.
bool valid_name(const char* session_id, uint32_t direction) {
  return valid_session_id(session_id) &&
         (direction == TAVRIN_V2_STREAM_DIRECTION_PUBLISH || direction == TAVRIN_V2_STREAM_DIRECTION_SUBSCRIBE);
}

std::chrono::steady_clock::time_point deadline_after(uint32_t timeout_ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
}

// A wait ends for a stop only on a lane that started: the stop flag that a
// failing start raises to end its threads leaves the lane created.
bool stopping_for_waits(const Lane* lane) { return lane->state != kLaneCreated && lane->stopping(); }

tavrin_v2_status_t wait_session(Lane* lane, const char* id, uint32_t direction, uint64_t after, uint32_t timeout_ms,
                                tavrin_v2_stream_session_snapshot_t* out) {
  // After every wake the record is looked up again. A forget, a prune or an insert into the
  // records vector while the mutex was released can remove the record or move it.
  const std::string name(id);
  std::unique_lock<std::mutex> lock(lane->mutex);
  SessionRecord* record = find_record(lane, name, direction);
  if (record == nullptr) return TAVRIN_V2_STATUS_BAD_STATE;
  // No wait when the record already has an event newer than `after` or the started lane is
  // stopping. Example: after 7 with event_sequence 8 returns at once.
  if (!stopping_for_waits(lane) && record->event_sequence <= after) {
    // A zero timeout is a poll.
    if (timeout_ms == 0) return TAVRIN_V2_STATUS_WOULD_BLOCK;
    const auto deadline = deadline_after(timeout_ms);
    for (;;) {
      // On timeout the condition is checked once more, so an update that landed just at the
      // deadline is still returned.
      if (lane->changes.wait_until(lock, deadline) == std::cv_status::timeout) {
        record = find_record(lane, name, direction);
        if (record == nullptr) return TAVRIN_V2_STATUS_BAD_STATE;
        if (stopping_for_waits(lane) || record->event_sequence > after) break;
        return TAVRIN_V2_STATUS_WOULD_BLOCK;
      }
      record = find_record(lane, name, direction);
      // A vanished record breaks out to the BAD_STATE return below.
      if (record == nullptr || stopping_for_waits(lane) || record->event_sequence > after) break;
    }
  }
  if (record == nullptr) return TAVRIN_V2_STATUS_BAD_STATE;
  // A stopping lane with nothing newer ends the wait as BAD_STATE rather than returning an old
  // snapshot.
  if (stopping_for_waits(lane) && record->event_sequence <= after) return TAVRIN_V2_STATUS_BAD_STATE;
  fill_session(*record, out);
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t wait_pressure(Lane* lane, const char* id, uint32_t direction, uint64_t after, uint32_t timeout_ms,
                                 tavrin_v2_stream_pressure_snapshot_t* out) {
  const std::string name(id);
  const auto deadline = deadline_after(timeout_ms);
  // Pressure can change with time alone, without any record write to notify, so the wait
  // re-evaluates at least once per rate window.
  const auto rate_window = std::chrono::milliseconds(lane->pressure.rate_window_ms);
  std::unique_lock<std::mutex> lock(lane->mutex);
  for (;;) {
    SessionRecord* record = find_record(lane, name, direction);
    if (record == nullptr) return TAVRIN_V2_STATUS_BAD_STATE;
    // Evaluates before comparing, so a change that only time produced advances the sequence and
    // ends the wait.
    evaluate_record(lane, record, pressure_now_ns(), nullptr, false);
    if (record->pressure_sequence > after) {
      fill_pressure(lane, record, out);
      return TAVRIN_V2_STATUS_OK;
    }
    // A zero timeout reports WOULD_BLOCK, and a stopping started lane reports BAD_STATE.
    if (timeout_ms == 0 || stopping_for_waits(lane)) {
      return stopping_for_waits(lane) ? TAVRIN_V2_STATUS_BAD_STATE : TAVRIN_V2_STATUS_WOULD_BLOCK;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return TAVRIN_V2_STATUS_WOULD_BLOCK;
    // Sleeps until a notify, the next rate window or the deadline, whichever comes first. Example:
    // a 100 ms window with a 1 s timeout re-evaluates about ten times if nothing notifies.
    lane->changes.wait_until(lock, std::min(now + rate_window, deadline));
  }
}

tavrin_v2_status_t cancel_session(Lane* lane, const char* id, uint32_t direction) {
  std::unique_lock<std::mutex> lock(lane->mutex);
  SessionRecord* record = find_record(lane, id, direction);
  if (record == nullptr) return TAVRIN_V2_STATUS_BAD_STATE;
  // Canceling a session that has already ended succeeds and changes nothing.
  if (is_terminal(record->state)) return TAVRIN_V2_STATUS_OK;
  // The flag is raised before the record write, so a worker polling it stops even if it never
  // looks at the record.
  if (record->cancel) record->cancel->store(true, std::memory_order_release);
  // Starts from the record's current progress so counters survive the cancel write.
  RecordWrite w = progress_of(*record);
  bool dequeued = false;
  // Only a subscriber still in the queue can be taken out here; once removed, no worker will ever
  // run it.
  if (direction == TAVRIN_V2_STREAM_DIRECTION_SUBSCRIBE && record->state == TAVRIN_V2_STREAM_STATE_QUEUED) {
    for (auto it = lane->queue.begin(); it != lane->queue.end(); ++it) {
      if (it->session_id == record->session_id) {
        lane->queue.erase(it);
        dequeued = true;
        break;
      }
    }
  }
  // A dequeued subscriber or a prepared publisher has no worker to finish it, so it ends as
  // CANCELED at once. Anything else moves to CANCELING, keeps its current code and is ended by its
  // worker.
  if (dequeued) {
    w.state = TAVRIN_V2_STREAM_STATE_CANCELED;
    w.code = TAVRIN_V2_STREAM_CODE_CANCELED;
    w.message = "queued subscriber canceled by host";
  } else if (record->state == TAVRIN_V2_STREAM_STATE_PREPARED) {
    w.state = TAVRIN_V2_STREAM_STATE_CANCELED;
    w.code = TAVRIN_V2_STREAM_CODE_CANCELED;
    w.message = "prepared publisher canceled by host";
  } else {
    w.state = TAVRIN_V2_STREAM_STATE_CANCELING;
    w.message = "stream cancellation requested by host";
  }
  mark_record(lane, record, w);
  // Notifies after unlocking: changes wakes session and pressure waiters, jobs wakes workers.
  lock.unlock();
  lane->changes.notify_all();
  lane->jobs.notify_all();
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t forget_session(Lane* lane, const char* id, uint32_t direction) {
  std::unique_lock<std::mutex> lock(lane->mutex);
  SessionRecord* record = find_record(lane, id, direction);
  // Only ended records can be forgotten.
  if (record == nullptr || !is_terminal(record->state)) return TAVRIN_V2_STATUS_BAD_STATE;
  if (direction == TAVRIN_V2_STREAM_DIRECTION_PUBLISH) {
    for (auto it = lane->slots.begin(); it != lane->slots.end(); ++it) {
      if (it->session_id != record->session_id) continue;
      // A publisher whose slot is still serving cannot be forgotten; the record and its slot both
      // stay.
      if (it->serving) return TAVRIN_V2_STATUS_BAD_STATE;
      lane->slots.erase(it);
      break;
    }
  }
  // Converts the record pointer to its index in the vector to erase it.
  lane->records.erase(lane->records.begin() + (record - lane->records.data()));
  lock.unlock();
  lane->changes.notify_all();
  return TAVRIN_V2_STATUS_OK;
}

void fill_stats(Lane* lane, tavrin_v2_stream_lane_stats_t* out) {
  std::lock_guard<std::mutex> lock(lane->mutex);
  memset(reinterpret_cast<char*>(out) + sizeof(size_t), 0, kStatsSize - sizeof(size_t));
  out->max_sessions = lane->max_sessions;
  out->queued_subscriptions = lane->queue.size();
  for (const PublisherSlot& slot : lane->slots) {
    // A serving slot counts as active; a non-serving slot counts as idle only while its record is
    // still PREPARED.
    if (slot.serving) {
      out->active_publications++;
      continue;
    }
    const SessionRecord* record = find_record(lane, slot.session_id, TAVRIN_V2_STREAM_DIRECTION_PUBLISH);
    if (record != nullptr && record->state == TAVRIN_V2_STREAM_STATE_PREPARED) out->idle_publications++;
  }
  for (const SessionRecord& record : lane->records) {
    // Relies on the numeric order of states: OPENING through CANCELING are the running states, the
    // same range mark_record uses for started_at.
    if (record.direction == TAVRIN_V2_STREAM_DIRECTION_SUBSCRIBE && record.state >= TAVRIN_V2_STREAM_STATE_OPENING &&
        record.state <= TAVRIN_V2_STREAM_STATE_CANCELING) {
      out->active_subscriptions++;
    }
  }
  out->records = lane->records.size();
  const LaneCounters& c = lane->counters;
  out->subscriptions_queued = c.subscriptions_queued;
  out->publications_prepared = c.publications_prepared;
  out->publish_completed = c.publish_completed;
  out->subscribe_completed = c.subscribe_completed;
  out->publish_failed = c.publish_failed;
  out->subscribe_failed = c.subscribe_failed;
  out->sessions_canceled = c.sessions_canceled;
  out->frames_published = c.frames_published;
  out->bytes_published = c.bytes_published;
  out->frames_received = c.frames_received;
  out->bytes_received = c.bytes_received;
  out->units_published = c.units_published;
}

}  // namespace

bool valid_session_id(const char* id) { return lane::valid_id(id); }

// Linear scan. An id may appear once per direction, so both fields must match.
SessionRecord* find_record(Lane* lane, const std::string& id, uint32_t direction) {
  for (SessionRecord& record : lane->records) {
    if (record.direction == direction && record.session_id == id) return &record;
  }
  return nullptr;
}

// Evicts ended records, lowest record_id first, until there is room for one more. It stops when
// every record is live. Example: max 4, four records, ended ids 3 and 9: only 3 goes, leaving
// three. A publisher's non-serving slot goes with its record.
void prune_records(Lane* lane) {
  while (lane->records.size() >= lane->max_sessions) {
    SessionRecord* oldest = nullptr;
    for (SessionRecord& record : lane->records) {
      if (is_terminal(record.state) && (oldest == nullptr || record.record_id < oldest->record_id)) oldest = &record;
    }
    if (oldest == nullptr) return;
    if (oldest->direction == TAVRIN_V2_STREAM_DIRECTION_PUBLISH) {
      std::erase_if(lane->slots, [oldest](const PublisherSlot& slot) {
        return !slot.serving && slot.session_id == oldest->session_id;
      });
    }
    lane->records.erase(lane->records.begin() + (oldest - lane->records.data()));
  }
}

// An existing record is returned as is, with its format_id unchanged. nullptr means the table is
// full of live records.
SessionRecord* upsert_record(Lane* lane, const std::string& id, uint32_t direction, uint64_t format_id) {
  if (SessionRecord* found = find_record(lane, id, direction)) return found;
  prune_records(lane);
  if (lane->records.size() >= lane->max_sessions) return nullptr;
  const uint64_t now = pressure_now_ns();
  SessionRecord record;
  record.session_id = id;
  record.direction = direction;
  record.format_id = format_id;
  record.record_id = lane->next_record_id++;
  record.created_at = now;
  record.updated_at = now;
  record.event_sequence = lane->next_event_sequence++;
  record.pressure_sequence = lane->next_pressure_sequence++;
  record.pressure_changed_at = now;
  // Each record gets its own probe, which starts each new record with fresh pressure history.
  record.probe = std::make_shared<internal::PressureProbe>(direction, lane->pressure.rate_window_ms);
  lane->records.push_back(std::move(record));
  // The pointer is valid only until the records vector next changes, so callers use it under the
  // lane mutex.
  return &lane->records.back();
}

void mark_record(Lane* lane, SessionRecord* record, const RecordWrite& write) {
  const uint64_t now = pressure_now_ns();
  const uint32_t old_state = record->state;
  RecordWrite w = write;
  // A progress or opening write never takes a canceling session back to a
  // live state: the cancellation stands until the worker ends the session.
  const bool keep_canceling = old_state == TAVRIN_V2_STREAM_STATE_CANCELING &&
                              (w.state == TAVRIN_V2_STREAM_STATE_STREAMING || w.state == TAVRIN_V2_STREAM_STATE_OPENING);
  // The message is kept too, so the host's cancel reason stays visible while the worker reports
  // progress.
  if (keep_canceling) {
    w.state = old_state;
    w.code = record->code;
  }
  // The probe's delivery window closes once, on the move into a terminal state.
  if (is_terminal(w.state) && !is_terminal(old_state) && record->probe) record->probe->finish_delivery_window(now);
  record->state = w.state;
  record->code = w.code;
  record->frames = w.frames;
  record->bytes = w.bytes;
  record->units = w.units;
  record->last_sequence = w.last_sequence;
  record->max_frame = w.max_frame;
  record->credit = w.credit;
  if (!keep_canceling) {
    const char* text = w.message != nullptr ? w.message : "";
    // Text longer than kMaxMessage is cut on a UTF-8 boundary; if the assignment throws, the
    // message is cleared and the rest of the write still applies.
    try {
      record->message.assign(text, utf8_cut(text, strlen(text), kMaxMessage));
    } catch (...) {
      record->message.clear();
    }
  }
  if (w.state >= TAVRIN_V2_STREAM_STATE_OPENING && w.state <= TAVRIN_V2_STREAM_STATE_CANCELING &&
      record->started_at == 0) {
    record->started_at = now;
  }
  record->updated_at = now;
  // Every write is a new event for wait_session, even one that changes nothing visible.
  record->event_sequence = lane->next_event_sequence++;
  evaluate_record(lane, record, now, nullptr, true);
  // From a terminal state nothing is counted again. A write that stays terminal keeps the first
  // finished_at, and a move back to a live state clears it.
  if (is_terminal(old_state)) {
    if (!is_terminal(w.state)) record->finished_at = 0;
    return;
  }
  if (!is_terminal(w.state)) {
    record->finished_at = 0;
    return;
  }
  // The move from live to terminal stamps the finish, releases the publisher's slots and adds the
  // session to the lane totals.
  record->finished_at = now;
  if (record->direction == TAVRIN_V2_STREAM_DIRECTION_PUBLISH) {
    for (PublisherSlot& slot : lane->slots) {
      if (slot.session_id == record->session_id) slot.serving = false;
    }
  }
  count_terminal(lane, *record);
}

void update_record(Lane* lane, const std::string& id, uint32_t direction, const RecordWrite& write) {
  {
    std::lock_guard<std::mutex> lock(lane->mutex);
    SessionRecord* record = find_record(lane, id, direction);
    // Writes for a record that was forgotten or pruned are dropped silently.
    if (record == nullptr) return;
    mark_record(lane, record, write);
  }
  lane->changes.notify_all();
}

// Installs a new probe and clears level, reasons and transitions. The new pressure sequence wakes
// pressure waiters even though the level may read the same.
void reset_pressure(Lane* lane, SessionRecord* record, const Probe& probe) {
  record->probe = probe;
  record->pressure_level = 0;
  record->pressure_reasons = 0;
  record->pressure_changed_at = pressure_now_ns();
  record->pressure_sequence = lane->next_pressure_sequence++;
  record->pressure_transitions = 0;
}

}  // namespace tavrin::v2::stream_lane

using namespace tavrin::v2::stream_lane;

extern "C" {

tavrin_v2_status_t tavrin_v2_stream_lane_get_session(tavrin_v2_stream_lane_t* lane, const char* session_id,
                                                     uint32_t direction, tavrin_v2_stream_session_snapshot_t* out) {
  // Rejects a null lane or out, an id that fails valid_session_id, an unknown direction, or a
  // struct smaller than this build's snapshot.
  if (lane == nullptr || !valid_name(session_id, direction) || out == nullptr || out->struct_size < kSnapshotSize) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  return guarded([&] {
    std::lock_guard<std::mutex> lock(lane->mutex);
    SessionRecord* record = find_record(lane, session_id, direction);
    if (record == nullptr) return TAVRIN_V2_STATUS_BAD_STATE;
    fill_session(*record, out);
    return TAVRIN_V2_STATUS_OK;
  });
}

tavrin_v2_status_t tavrin_v2_stream_lane_wait_session(tavrin_v2_stream_lane_t* lane, const char* session_id,
                                                      uint32_t direction, uint64_t after_sequence,
                                                      uint32_t timeout_ms, tavrin_v2_stream_session_snapshot_t* out) {
  if (lane == nullptr || !valid_name(session_id, direction) || out == nullptr || out->struct_size < kSnapshotSize) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  return guarded([&] { return wait_session(lane, session_id, direction, after_sequence, timeout_ms, out); });
}

tavrin_v2_status_t tavrin_v2_stream_lane_get_pressure(tavrin_v2_stream_lane_t* lane, const char* session_id,
                                                      uint32_t direction, tavrin_v2_stream_pressure_snapshot_t* out) {
  if (lane == nullptr || !valid_name(session_id, direction) || out == nullptr ||
      out->struct_size < kPressureSnapshotSize) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  return guarded([&] {
    std::lock_guard<std::mutex> lock(lane->mutex);
    // Pressure is evaluated under the lane mutex, like every other record access.
    SessionRecord* record = find_record(lane, session_id, direction);
    if (record == nullptr) return TAVRIN_V2_STATUS_BAD_STATE;
    fill_pressure(lane, record, out);
    return TAVRIN_V2_STATUS_OK;
  });
}

tavrin_v2_status_t tavrin_v2_stream_lane_wait_pressure(tavrin_v2_stream_lane_t* lane, const char* session_id,
                                                       uint32_t direction, uint64_t after_sequence,
                                                       uint32_t timeout_ms,
                                                       tavrin_v2_stream_pressure_snapshot_t* out) {
  if (lane == nullptr || !valid_name(session_id, direction) || out == nullptr ||
      out->struct_size < kPressureSnapshotSize) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  return guarded([&] { return wait_pressure(lane, session_id, direction, after_sequence, timeout_ms, out); });
}

tavrin_v2_status_t tavrin_v2_stream_lane_cancel_session(tavrin_v2_stream_lane_t* lane, const char* session_id,
                                                        uint32_t direction) {
  if (lane == nullptr || !valid_name(session_id, direction)) return TAVRIN_V2_STATUS_INVALID_ARG;
  return guarded([&] { return cancel_session(lane, session_id, direction); });
}

tavrin_v2_status_t tavrin_v2_stream_lane_forget_session(tavrin_v2_stream_lane_t* lane, const char* session_id,
                                                        uint32_t direction) {
  if (lane == nullptr || !valid_name(session_id, direction)) return TAVRIN_V2_STATUS_INVALID_ARG;
  return guarded([&] { return forget_session(lane, session_id, direction); });
}

tavrin_v2_status_t tavrin_v2_stream_lane_get_stats(tavrin_v2_stream_lane_t* lane, tavrin_v2_stream_lane_stats_t* out) {
  // Stats take no session id; only the lane, the out pointer and the struct size are checked.
  if (lane == nullptr || out == nullptr || out->struct_size < kStatsSize) return TAVRIN_V2_STATUS_INVALID_ARG;
  return guarded([&] {
    fill_stats(lane, out);
    return TAVRIN_V2_STATUS_OK;
  });
}

}  // extern "C"
