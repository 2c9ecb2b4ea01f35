// Stream lane: creation with its defaults, start, stop, destroy and the
// bound-port query.
#include <string.h>

#include <new>

#include "v2/src/port/socket.h"
#include "v2/src/stream/lane.h"
#include "v2/src/lane/security.h"
#include "v2/src/stream/socket.h"

namespace tavrin::v2::stream_lane {

namespace {

// Configs shorter than 72 bytes are rejected outright; sizes from 72 to 79 are accepted, but the
// security pointer is read only from kSecurityFieldEnd (80) up, so for them it counts as null.
constexpr size_t kMinConfigSize = 72;
constexpr size_t kSecurityFieldEnd = 80;
constexpr uint64_t kDefaultSessions = 8;
// A requested session count above 64 is clamped rather than rejected, and zero gives 8.
constexpr uint64_t kMaxSessions = 64;
constexpr uint32_t kDefaultFrame = 262144;
constexpr uint32_t kMaxFrame = 4194304;
// The default window is four frames capped here: the default frame 262144 gives 1048576, and the
// largest frame 4194304 gives exactly 16777216.
constexpr uint32_t kMaxWindow = 16777216;
constexpr uint32_t kDefaultIoTimeoutMs = 30000;
constexpr uint32_t kDefaultRetryWaitMs = 5;
constexpr uint32_t kMaxRetryWaitMs = 1000;
constexpr uint32_t kDefaultProgressFrames = 30;
constexpr uint32_t kDefaultProgressMs = 250;
constexpr uint32_t kMaxThreads = 4;
constexpr size_t kMaxBindHost = 255;
constexpr size_t kSecurityTextSize = 160;

// Set by enter_worker on each worker thread. Other threads keep null, so on_worker_of never
// matches a real lane for them.
thread_local const Lane* t_worker_lane = nullptr;

// Zero always means the default, so no limit or timeout can be configured as zero.
uint32_t or_default(uint32_t value, uint32_t fallback) { return value != 0 ? value : fallback; }

// The security sub-config in the lane's roles; plaintext when the declared
// size does not reach the pointer.
tavrin_v2_status_t project_security_config(const tavrin_v2_stream_lane_config_t& config,
                                           internal::PublicTcpSecurityConfig* out) {
  // The roles are read from the config because create_lane validates security before any lane
  // exists.
  const bool subscriber = (config.flags & TAVRIN_V2_STREAM_LANE_FLAG_SUBSCRIBER) != 0;
  const bool publisher = (config.flags & TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER) != 0;
  const tavrin_v2_lane_security_config_t* security = config.struct_size >= kSecurityFieldEnd ? config.security
                                                                                               : nullptr;
  return lane::validate_security(security, subscriber, publisher, out);
}

// Checks every field before allocating, then fills a lane with the effective values. On any
// failure *out is left as the caller set it, which is null from create_ex.
tavrin_v2_status_t create_lane(const tavrin_v2_stream_lane_config_t* config, Lane** out) {
  if (config == nullptr || config->struct_size < kMinConfigSize) return TAVRIN_V2_STATUS_INVALID_ARG;
  const tavrin_v2_stream_lane_config_t& c = *config;
  // Limits of zero pass here and get their defaults below; only values above the maxima, or flags
  // outside 1 to 3, fail.
  if (c.flags < 1 || c.flags > 3 || c.max_frame > kMaxFrame || c.max_window > kMaxWindow ||
      c.source_retry_wait_ms > kMaxRetryWaitMs || c.publisher_threads > kMaxThreads ||
      c.subscriber_threads > kMaxThreads) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  const bool publisher = (c.flags & TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER) != 0;
  // A bind host is kept only for a publisher. An empty string counts as none, so the lane's
  // bind_host stays empty.
  const bool has_host = publisher && c.bind_host != nullptr && c.bind_host[0] != '\0';
  // strnlen stops at 256 bytes, so a longer or unterminated host is rejected without reading past
  // that point.
  if (has_host && strnlen(c.bind_host, kMaxBindHost + 1) > kMaxBindHost) return TAVRIN_V2_STATUS_INVALID_ARG;
  const internal::PressureThresholds pressure = internal::project_pressure_settings(c);
  if (!pressure.valid) return TAVRIN_V2_STATUS_INVALID_ARG;
  const uint32_t max_frame = or_default(c.max_frame, kDefaultFrame);
  // The product is computed in 64 bits before it is compared with the cap.
  const uint64_t four_frames = 4ull * max_frame;
  const uint32_t window = c.max_window != 0 ? c.max_window
                                            : static_cast<uint32_t>(four_frames < kMaxWindow ? four_frames : kMaxWindow);
  // Only an explicit window can fail this check: 65536 with the default frame 262144 is rejected.
  // The derived window is never below its frame.
  if (window < max_frame) return TAVRIN_V2_STATUS_INVALID_ARG;
  internal::PublicTcpSecurityConfig security;
  const tavrin_v2_status_t projected = project_security_config(c, &security);
  if (projected != TAVRIN_V2_STATUS_OK) return projected;

  // The unique_ptr deletes the half-built lane if security apply fails or anything throws.
  std::unique_ptr<Lane> made(new Lane());
  made->flags = c.flags;
  if (has_host) made->bind_host = c.bind_host;
  made->port = c.port;
  // For example, 0 becomes 8, 100 becomes 64 and 10 stays 10.
  made->max_sessions = c.max_sessions == 0 ? kDefaultSessions : (c.max_sessions > kMaxSessions ? kMaxSessions
                                                                                                : c.max_sessions);
  made->max_frame = max_frame;
  made->max_window = window;
  made->io_timeout_ms = or_default(c.io_timeout_ms, kDefaultIoTimeoutMs);
  made->source_retry_wait_ms = or_default(c.source_retry_wait_ms, kDefaultRetryWaitMs);
  made->progress_frames = or_default(c.progress_frames, kDefaultProgressFrames);
  made->progress_interval_ms = or_default(c.progress_interval_ms, kDefaultProgressMs);
  made->publisher_threads = or_default(c.publisher_threads, 1);
  made->subscriber_threads = or_default(c.subscriber_threads, 1);
  made->pressure = pressure;
  // The mode is copied before the move, because security is moved-from afterwards.
  made->security_mode = static_cast<int32_t>(security.mode);
  made->security = std::move(security);
  // The 160-byte buffer is passed to apply and never read afterwards.
  char text[kSecurityTextSize];
  const tavrin_v2_status_t applied = made->security_manager.apply(made->security, text, sizeof(text), nullptr);
  if (applied != TAVRIN_V2_STATUS_OK) return applied;
  *out = made.release();
  return TAVRIN_V2_STATUS_OK;
}

// Runs with the lane mutex held. Resetting listen_fd and bound_port leaves the lane ready for a
// later start to reopen the listener.
void close_listener(Lane* lane) {
  lane->poller.reset();  // stopped already: it only lets go of its sockets
  port::CloseSocket(lane->listen_fd);
  lane->listen_fd = -1;
  lane->bound_port = 0;
}

// The vector is emptied after the joins, so no handle can be joined twice.
void join_all(std::vector<tavrin_v2_thread_t>* threads) {
  for (tavrin_v2_thread_t t : *threads) tavrin_v2_thread_join(t);
  threads->clear();
}

// Starts `count` threads running `body`; false when one could not start.
bool start_threads(Lane* lane, uint32_t count, tavrin_v2_thread_fn_t body, std::vector<tavrin_v2_thread_t>* out) {
  for (uint32_t i = 0; i < count; ++i) {
    tavrin_v2_thread_t thread;
    if (tavrin_v2_thread_start(&thread, body, lane) != 0) return false;
    try {
      out->push_back(thread);
    } catch (...) {
      tavrin_v2_thread_join(thread);
      return false;
    }
  }
  return true;
}

// Waits until no start or stop is between its steps. Caller holds `lock`.
void wait_for_transition(Lane* lane, std::unique_lock<std::mutex>& lock) {
  // The predicate form rechecks after spurious wakeups. Each start or stop notifies `changes` when
  // it clears transition.
  lane->changes.wait(lock, [lane] { return !lane->transition; });
}

// Runs two locked steps and spawns the threads between them with the mutex released. While
// transition is set, any other start or stop waits. A started lane returns BAD_STATE, and a
// stopped lane returns CLOSED, so it can never restart.
tavrin_v2_status_t start_lane(Lane* lane) {
  std::unique_lock<std::mutex> lock(lane->mutex);
  wait_for_transition(lane, lock);
  if (lane->state == kLaneStarted) return TAVRIN_V2_STATUS_BAD_STATE;
  if (lane->state == kLaneStopped) return TAVRIN_V2_STATUS_CLOSED;
  // The listener and poller are built under the mutex before any thread exists. If opening fails,
  // the state is still created, so start can be retried.
  if (lane->publishes()) {
    const tavrin_v2_status_t opened = open_listener(lane->bind_host.c_str(), lane->port, lane->max_sessions,
                                                    &lane->listen_fd, &lane->bound_port);
    if (opened != TAVRIN_V2_STATUS_OK) return opened;
    try {
      lane->poller = make_publisher_poller(lane);
    } catch (...) {
      close_listener(lane);
      throw;
    }
  }
  // Cleared before the workers start, so they do not see a stop left over from an earlier failed
  // start.
  lane->stop.store(false, std::memory_order_release);
  lane->transition = true;
  lock.unlock();

  std::vector<tavrin_v2_thread_t> publishers;
  std::vector<tavrin_v2_thread_t> subscribers;
  bool started = true;
  try {
    // The thread counts are at most kMaxThreads, so reserving here means push_back in
    // start_threads never has to grow the vectors.
    publishers.reserve(kMaxThreads);
    subscribers.reserve(kMaxThreads);
    if (lane->publishes()) started = start_threads(lane, lane->publisher_threads, publisher_main, &publishers);
    if (started && lane->subscribes()) {
      started = start_threads(lane, lane->subscriber_threads, subscriber_main, &subscribers);
    }
    if (started && lane->poller) started = lane->poller->start();
  } catch (...) {
    started = false;
  }
  // Every failure cause, thrown or returned, is reported as NOMEM.
  if (!started) {
    // Under the mutex: a subscriber that just found no job must either see
    // the stop or be waiting for this notify.
    lock.lock();
    lane->stop.store(true, std::memory_order_release);
    lock.unlock();
    lane->jobs.notify_all();
    lane->changes.notify_all();
    if (lane->poller) lane->poller->stop();
    join_all(&publishers);
    join_all(&subscribers);
    lock.lock();
    // The state stays kLaneCreated, so start may be called again.
    close_listener(lane);
    // The lane stays created: its waits must not take it for stopping.
    lane->stop.store(false, std::memory_order_release);
    lane->transition = false;
    lane->changes.notify_all();
    return TAVRIN_V2_STATUS_NOMEM;
  }
  // The handles are stored only under the mutex, so a stop waiting on transition always sees the
  // complete worker lists.
  lock.lock();
  lane->publisher_workers = std::move(publishers);
  lane->subscriber_workers = std::move(subscribers);
  lane->state = kLaneStarted;
  lane->transition = false;
  lane->changes.notify_all();
  return TAVRIN_V2_STATUS_OK;
}

// Stopping a lane that was never started also moves it to stopped, and later starts return CLOSED.
// A second stop returns OK.
tavrin_v2_status_t stop_lane(Lane* lane) {
  std::unique_lock<std::mutex> lock(lane->mutex);
  wait_for_transition(lane, lock);
  if (lane->state != kLaneStarted) {
    lane->state = kLaneStopped;
    lane->changes.notify_all();
    return TAVRIN_V2_STATUS_OK;
  }
  lane->transition = true;
  lane->stop.store(true, std::memory_order_release);
  // Running workers see these cancel flags; records already in a terminal state are left
  // untouched.
  for (SessionRecord& record : lane->records) {
    if (!is_terminal(record.state) && record.cancel) record.cancel->store(true, std::memory_order_release);
  }
  // No subscriber ever took these queued jobs. Each one is marked canceled with its own frame and
  // window, and jobs whose record is no longer found are skipped. The queue is then cleared so a
  // woken subscriber finds nothing to do.
  for (const SubscriberJob& job : lane->queue) {
    SessionRecord* record = find_record(lane, job.session_id, TAVRIN_V2_STREAM_DIRECTION_SUBSCRIBE);
    if (record == nullptr) continue;
    RecordWrite w;
    w.state = TAVRIN_V2_STREAM_STATE_CANCELED;
    w.code = TAVRIN_V2_STREAM_CODE_CANCELED;
    w.max_frame = job.max_frame;
    w.credit = job.window;
    w.message = "stream lane stopped before subscriber started";
    mark_record(lane, record, w);
  }
  lane->queue.clear();
  std::vector<tavrin_v2_thread_t> publishers = std::move(lane->publisher_workers);
  std::vector<tavrin_v2_thread_t> subscribers = std::move(lane->subscriber_workers);
  // Whatever state the move left them in, the lane's own vectors are now empty.
  lane->publisher_workers.clear();
  lane->subscriber_workers.clear();
  // Workers take the mutex to update records, so joining them while holding it could deadlock.
  lock.unlock();
  lane->jobs.notify_all();
  lane->changes.notify_all();
  // Before the publishers are joined: it wakes those waiting for a connection.
  if (lane->poller) lane->poller->stop();
  // Both worker groups are joined before the listener closes.
  join_all(&publishers);
  join_all(&subscribers);
  lock.lock();
  close_listener(lane);
  lane->state = kLaneStopped;
  lane->transition = false;
  lane->changes.notify_all();
  return TAVRIN_V2_STATUS_OK;
}

}  // namespace

// Writing through a volatile pointer keeps the zeroing from being dropped as a dead store before
// clear. Only size() bytes are zeroed.
void wipe(std::string* text) {
  volatile char* p = text->data();
  for (size_t i = 0; i < text->size(); ++i) p[i] = 0;
  text->clear();
}

bool on_worker_of(const Lane* lane) { return t_worker_lane == lane; }
void enter_worker(const Lane* lane) { t_worker_lane = lane; }

}  // namespace tavrin::v2::stream_lane

using namespace tavrin::v2::stream_lane;

extern "C" {

// *out is set to null first, so every failure leaves it null. bad_alloc maps to NOMEM, and any
// other exception maps to INVALID_ARG.
tavrin_v2_status_t tavrin_v2_stream_lane_create_ex(const tavrin_v2_stream_lane_config_t* config,
                                                   tavrin_v2_stream_lane_t** out) {
  if (out == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  *out = nullptr;
  try {
    return create_lane(config, out);
  } catch (const std::bad_alloc&) {
    return TAVRIN_V2_STATUS_NOMEM;
  } catch (...) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
}

// The status is discarded; any failure gives null.
tavrin_v2_stream_lane_t* tavrin_v2_stream_lane_create(const tavrin_v2_stream_lane_config_t* config) {
  tavrin_v2_stream_lane_t* lane = nullptr;
  return tavrin_v2_stream_lane_create_ex(config, &lane) == TAVRIN_V2_STATUS_OK ? lane : nullptr;
}

tavrin_v2_status_t tavrin_v2_stream_lane_start(tavrin_v2_stream_lane_t* lane) {
  if (lane == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  // Starting from one of this lane's own workers is refused.
  if (on_worker_of(lane)) return TAVRIN_V2_STATUS_BAD_STATE;
  return guarded([&] { return start_lane(lane); });
}

tavrin_v2_status_t tavrin_v2_stream_lane_stop(tavrin_v2_stream_lane_t* lane) {
  if (lane == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  // A callback's own thread cannot be joined from itself.
  if (on_worker_of(lane)) return TAVRIN_V2_STATUS_BAD_STATE;
  // This is not wrapped in guarded, so bad_alloc here also becomes IO.
  try {
    return stop_lane(lane);
  } catch (...) {
    return TAVRIN_V2_STATUS_IO;
  }
}

void tavrin_v2_stream_lane_destroy(tavrin_v2_stream_lane_t* lane) {
  // On a worker thread the lane is neither stopped nor deleted.
  if (lane == nullptr || on_worker_of(lane)) return;
  (void)tavrin_v2_stream_lane_stop(lane);
  // The lane is deleted whatever stop returned.
  delete lane;
}

tavrin_v2_status_t tavrin_v2_stream_lane_get_bound_port(tavrin_v2_stream_lane_t* lane, uint16_t* port) {
  if (lane == nullptr || port == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  std::lock_guard<std::mutex> lock(lane->mutex);
  // The bound port is reported only while the lane is started and has the publisher role.
  if (lane->state != kLaneStarted || !lane->publishes()) return TAVRIN_V2_STATUS_BAD_STATE;
  *port = lane->bound_port;
  return TAVRIN_V2_STATUS_OK;
}

}  // extern "C"
