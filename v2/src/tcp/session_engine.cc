#include "v2/src/tcp/session_engine.h"

#include <limits.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "v2/src/host/alloc.h"
#include "v2/src/wire/deadletter.h"
#include "v2/src/port/port.h"
#include "v2/src/port/socket.h"
#include "v2/src/port/thread.h"

namespace tavrin::v2::internal {

namespace {

constexpr SteadyNs kNoDeadline = std::numeric_limits<int64_t>::max();
// How long the listener rests after an accept error such as EMFILE.
constexpr uint32_t kAcceptPauseMs = 100;
constexpr int64_t kNsPerMs = 1000000;
// Error replies and the hello answer get one second; an orderly close gets
// 100 ms to send the secure stream's close.
constexpr int64_t kShortWriteNs = 1000 * kNsPerMs;
constexpr int64_t kCloseShutdownNs = 100 * kNsPerMs;
constexpr uint32_t kDefaultRequestTimeoutMs = 1000;
constexpr uint32_t kReasonDeliveryFailed = 6;
constexpr uint32_t kReasonRemoteTransportFailed = 7;
constexpr const char* kDecodeFailed = "tcp request decode failed";
constexpr const char* kFrameAllocationFailed = "tcp request frame allocation failed";
constexpr const char* kInboundDeliveryFailed = "inbound delivery failed";
constexpr size_t kSecurityTextCapacity = 160;
// A reply still going out this long after its exchange's deadline is given
// up. One claimed just before the deadline gets the time a single write
// wait of the transport gets; a requester stops reading at its own deadline,
// which is no later than ours, so a longer wait would only hold the bytes
// for a reader that has gone, and a peer that takes a byte now and then
// cannot stretch it.
constexpr int64_t kAnswerGraceMs = 1000;
// Payloads up to this size (an envelope of 64 KiB and its fields, with room
// to spare) are reserved and read by the poller itself, across rounds if
// need be; larger ones take their storage from a worker, one chunk at a time.
constexpr uint64_t kPollerBodyLimit = 128 * 1024;

// Saturating now + ms, so a huge configured timeout means "no deadline".
SteadyNs add_ms(SteadyNs now, int64_t ms) {
  if (ms <= 0) return now;
  if (ms > (kNoDeadline - now) / kNsPerMs) return kNoDeadline;
  return now + ms * kNsPerMs;
}

// A request's deadline, counted from its first byte, and the whole
// milliseconds left of it; false when none are.
bool time_left(SteadyNs start, uint32_t timeout_ms, SteadyNs* deadline, uint32_t* milliseconds_left) {
  *deadline = add_ms(start, timeout_ms != 0 ? timeout_ms : kDefaultRequestTimeoutMs);
  const SteadyNs now = steady_now_ns();
  if (now >= *deadline) return false;
  const int64_t left_ms = (*deadline - now + kNsPerMs - 1) / kNsPerMs;
  *milliseconds_left = left_ms > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(left_ms);
  return true;
}

// A reply that is not an answer (the exchange failed) always says why.
void explain_failure(uint32_t* reason, char* detail, size_t capacity) {
  if (*reason == 0) *reason = kReasonDeliveryFailed;
  if (detail[0] == '\0') write_text(detail, capacity, kInboundDeliveryFailed);
}

enum class SessionState : uint8_t {
  handshaking = 0,
  idle = 1,
  reading = 2,
  storage_pending = 3,
  queued = 4,
  processing = 5,
  closing = 6,
  awaiting = 7,   // an exchange begun; its reply comes through the sink
  answering = 8,  // the poller writes the rest of a reply
};

enum class SessionDisposition { keep, close, drop };

using port::OwnedSocket;

void free_handler_reply(void* p) { tavrin_v2_free(p); }

// Reply bytes the engine was handed, freed the way their owner said once
// they are written or given up.
class OwnedReply {
 public:
  OwnedReply() = default;
  OwnedReply(void* bytes, size_t size, tavrin_v2_transport_reply_release_t release)
      : bytes_(bytes), size_(size), release_(release) {}
  ~OwnedReply() { reset(); }
  OwnedReply(OwnedReply&& other) noexcept : bytes_(other.bytes_), size_(other.size_), release_(other.release_) {
    other.bytes_ = nullptr;
    other.size_ = 0;
  }
  OwnedReply& operator=(OwnedReply&& other) noexcept {
    if (this != &other) {
      reset();
      bytes_ = other.bytes_;
      size_ = other.size_;
      release_ = other.release_;
      other.bytes_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  OwnedReply(const OwnedReply&) = delete;
  OwnedReply& operator=(const OwnedReply&) = delete;

  void reset() {
    if (bytes_ != nullptr && release_ != nullptr) release_(bytes_);
    bytes_ = nullptr;
    size_ = 0;
  }
  const uint8_t* data() const { return static_cast<const uint8_t*>(bytes_); }
  size_t size() const { return size_; }

 private:
  void* bytes_ = nullptr;
  size_t size_ = 0;
  tavrin_v2_transport_reply_release_t release_ = nullptr;
};

// A UDP pair on 127.0.0.1: any thread sends a byte to end the poller's wait.
class PollerWakeup {
 public:
  tavrin_v2_status_t open() {
    close();
    if (!port::NetworkStarted()) return TAVRIN_V2_STATUS_IO;
    OwnedSocket receiver(static_cast<int>(socket(AF_INET, SOCK_DGRAM, 0)));
    OwnedSocket sender(static_cast<int>(socket(AF_INET, SOCK_DGRAM, 0)));
    if (receiver.get() < 0 || sender.get() < 0) return TAVRIN_V2_STATUS_IO;
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (bind(receiver.get(), reinterpret_cast<const struct sockaddr*>(&address), sizeof(address)) != 0) {
      return TAVRIN_V2_STATUS_IO;
    }
    socklen_t length = sizeof(address);
    if (getsockname(receiver.get(), reinterpret_cast<struct sockaddr*>(&address), &length) != 0) {
      return TAVRIN_V2_STATUS_IO;
    }
    if (connect(sender.get(), reinterpret_cast<const struct sockaddr*>(&address), sizeof(address)) != 0) {
      return TAVRIN_V2_STATUS_IO;
    }
    if (port::SetSocketNonblockingCloexec(receiver.get()) != 0 ||
        port::SetSocketNonblockingCloexec(sender.get()) != 0) {
      return TAVRIN_V2_STATUS_IO;
    }
    receiver_ = std::move(receiver);
    sender_ = std::move(sender);
    return TAVRIN_V2_STATUS_OK;
  }

  void close() {
    receiver_.reset();
    sender_.reset();
  }

  int receiver() const { return receiver_.get(); }

  // A full receive buffer already guarantees a wake-up, so a failed send is fine.
  void wake() const {
    if (sender_.get() < 0) return;
    const uint8_t one = 1;
    (void)port::SendNoSignal(sender_.get(), &one, 1);
  }

  void drain() const {
    uint8_t buffer[64];
    for (;;) {
      const long rc = port::Recv(receiver_.get(), buffer, sizeof(buffer));
      if (rc > 0) continue;
      if (rc < 0 && port::IsInterrupted(port::LastSocketError())) continue;
      return;
    }
  }

 private:
  OwnedSocket receiver_;
  OwnedSocket sender_;
};

// One accepted connection. The poller owns it in states handshaking, idle,
// reading, answering and closing; a worker owns it in storage_pending,
// queued and processing. In awaiting nobody does: the first to move it on to
// processing (the reply's sink, or the poller at the deadline, or stop)
// owns it. The atomic state hands it over, so the other fields need no lock
// (the idle deadline takes the session mutex as well).
struct Session {
  explicit Session(OwnedSocket s) : socket(std::move(s)) {}

  OwnedSocket socket;
  std::unique_ptr<PublicTcpSecureChannel> channel;
  std::unique_ptr<PublicTcpServerHandshake> handshake;
  PublicTcpFrameReader reader;
  PublicTcpBudgetedFrame ready_frame;
  std::atomic<SessionState> state{SessionState::idle};
  PublicTcpIoInterest handshake_interest = PublicTcpIoInterest::read;
  PublicTcpIoInterest read_interest = PublicTcpIoInterest::read;
  tavrin_v2_status_t last_status = TAVRIN_V2_STATUS_WOULD_BLOCK;
  bool read_blocked = false;
  bool progress_pending = false;
  bool persistent = false;
  SteadyNs idle_deadline = kNoDeadline;
  SteadyNs idle_since = 0;  // when it last became idle; under `mu` as well
  port::Mutex mu;
  SteadyNs handshake_deadline = kNoDeadline;
  SteadyNs frame_deadline = kNoDeadline;
  SteadyNs frame_start = kNoDeadline;
  SteadyNs request_start = kNoDeadline;
  // When the worker began writing its last answer. Idle time counts from
  // here, not from the end of the write: a worker preempted after writing
  // would otherwise rank its session as idle for less time than sessions
  // its client went on to use after reading the answer.
  SteadyNs answer_started = kNoDeadline;
  // A begun exchange: the engine's token for it and the reply's deadline.
  void* owner = nullptr;  // the engine
  void* exchange = nullptr;
  SteadyNs answer_deadline = kNoDeadline;
  // A reply the socket did not take whole: the frame header and body head
  // built here, the payload as the runtime handed it over, how much of the
  // two went, and when it is given up.
  uint8_t reply_head[kPublicTcpResponseFrameHeadMax];
  size_t reply_head_size = 0;
  OwnedReply reply;
  uint32_t reply_kind = kReplyKindNone;
  size_t reply_sent = 0;
  SteadyNs reply_give_up = kNoDeadline;

  SteadyNs locked_idle_deadline() {
    port::MutexLock lock(&mu);
    return idle_deadline;
  }
  SteadyNs locked_idle_since() {
    port::MutexLock lock(&mu);
    return idle_since;
  }
  void set_idle(SteadyNs now, SteadyNs deadline) {
    port::MutexLock lock(&mu);
    idle_since = now;
    idle_deadline = deadline;
  }
};

// Every engine thread starts here, so another platform's thread primitive
// replaces one function.
template <typename Fn>
tavrin_v2_status_t start_thread(std::thread* slot, Fn fn) {
  try {
    *slot = std::thread([fn = std::move(fn)]() mutable {
      port::BecomeLibraryThread();
      fn();
    });
    return TAVRIN_V2_STATUS_OK;
  } catch (const std::bad_alloc&) {
    return TAVRIN_V2_STATUS_NOMEM;
  } catch (const std::system_error& e) {
    return e.code() == std::errc::not_enough_memory ? TAVRIN_V2_STATUS_NOMEM : TAVRIN_V2_STATUS_IO;
  } catch (...) {
    return TAVRIN_V2_STATUS_IO;
  }
}

// The engine whose poller runs on this thread, if any.
thread_local const void* current_poller = nullptr;

}  // namespace

struct PublicTcpSessionEngine::Impl {
  Impl(PublicTcpFrameBudget* b, tavrin_v2_transport_request_handler_t h, void* c, PublicTcpSessionEngineConfig cfg)
      : budget(b), handler(h), context(c), config(cfg) {}
  ~Impl() { stop(); }

  PublicTcpFrameBudget* budget;
  tavrin_v2_transport_request_handler_t handler;
  void* context;
  PublicTcpSessionEngineConfig config;

  std::atomic<bool> running{false};
  std::atomic<uint64_t> drain_generation{0};
  OwnedSocket listener;
  PollerWakeup wakeup;
  std::thread poller;
  std::thread workers[kPublicTcpMaxWorkers];
  unsigned workers_started = 0;
  std::vector<std::unique_ptr<Session>> sessions;
  SteadyNs accept_paused_until = kNoDeadline;  // poller only
  SpinRule poll_spin;                           // poller only
  // Accepted sockets come with the listener's options: the poller, which
  // serves a new connection's first frame, makes five fewer calls before it.
  bool accepted_sockets_tuned = false;

  port::Mutex mu;
  port::CondVar cv{&mu};
  Session* ring[kPublicTcpWorkRing] = {};
  size_t ring_head = 0;
  size_t ring_tail = 0;
  size_t ring_count = 0;

  bool inline_work() const { return config.worker_count == 0; }
  bool exchanges_on() const { return config.exchange_ops.begin != nullptr && config.exchange_ops.end != nullptr; }
  bool on_poller() const { return current_poller == this; }

  void wake() { wakeup.wake(); }

  // Returns a session to the poller, which looks at it again next round
  // when it is the caller. Stop may be waiting for a reply's sink to let go.
  void hand_back(Session* s, SessionState state) {
    s->state.store(state);
    if (on_poller()) return;
    wake();
    if (!running.load()) signal_workers();
  }

  bool drained(const Session& s) const {
    const uint64_t generation = drain_generation.load();
    if (generation == 0) return false;
    uint64_t own;
    if (s.channel != nullptr) {
      own = s.channel->credential_generation();
    } else if (s.handshake != nullptr) {
      own = s.handshake->credential_generation();
    } else {
      return false;
    }
    return own != 0 && own < generation;
  }

  void report(uint32_t domain, uint32_t code, uint32_t scope) {
    if (config.event_callback == nullptr) return;
    tavrin_v2_transport_failure_t failure = {domain, TAVRIN_V2_FAILURE_PHASE_HANDSHAKE, code,
                                             TAVRIN_V2_FAILURE_CERTAINTY_NOT_DELIVERED, scope};
    config.event_callback(config.event_user, &failure);
  }

  void report_handshake_failure(tavrin_v2_status_t status, uint32_t code) {
    if (status == TAVRIN_V2_STATUS_NOMEM) {
      report(TAVRIN_V2_FAILURE_DOMAIN_RESOURCE, TAVRIN_V2_FAILURE_CODE_ALLOCATION_FAILED,
             TAVRIN_V2_FAILURE_SCOPE_LOCAL_PROFILE);
    } else {
      report(TAVRIN_V2_FAILURE_DOMAIN_SECURITY, code,
             code == TAVRIN_V2_FAILURE_CODE_TLS_CONFIG_INVALID ? TAVRIN_V2_FAILURE_SCOPE_LOCAL_PROFILE
                                                                : TAVRIN_V2_FAILURE_SCOPE_CONNECTION);
    }
  }

  void report_handshake_timeout() {
    report(TAVRIN_V2_FAILURE_DOMAIN_SECURITY, TAVRIN_V2_FAILURE_CODE_TLS_HANDSHAKE_FAILED,
           TAVRIN_V2_FAILURE_SCOPE_CONNECTION);
  }

  // --- start and stop ---------------------------------------------------------

  tavrin_v2_status_t start(int listen_fd) {
    if (listen_fd == -1 || running.load() || poller.joinable()) return TAVRIN_V2_STATUS_INVALID_ARG;
    listener.reset(listen_fd);
    accepted_sockets_tuned = port::TuneListener(listen_fd);
    if (budget == nullptr || handler == nullptr || config.idle_timeout_ms < 1 || config.io_timeout_ms == 0 ||
        config.worker_count > kPublicTcpMaxWorkers) {
      listener.reset();
      return TAVRIN_V2_STATUS_INVALID_ARG;
    }
    if (wakeup.open() != TAVRIN_V2_STATUS_OK) {
      listener.reset();
      return TAVRIN_V2_STATUS_IO;
    }
    try {
      sessions.reserve(kPublicTcpMaxSessions);
    } catch (...) {
      wakeup.close();
      listener.reset();
      return TAVRIN_V2_STATUS_NOMEM;
    }
    running.store(true);
    for (unsigned i = 0; i < config.worker_count; ++i) {
      const tavrin_v2_status_t rc = start_thread(&workers[i], [this] { worker_loop(); });
      if (rc != TAVRIN_V2_STATUS_OK) {
        stop();
        return rc;
      }
      ++workers_started;
    }
    const tavrin_v2_status_t rc = start_thread(&poller, [this] { poller_loop(); });
    if (rc != TAVRIN_V2_STATUS_OK) {
      stop();
      return rc;
    }
    return TAVRIN_V2_STATUS_OK;
  }

  void stop() {
    const bool was_running = running.exchange(false);
    if (!was_running && !poller.joinable() && workers_started == 0) return;
    // A shut-down listener reports a hang-up, which ends the poller's wait.
    port::ShutdownSocket(listener.get());
    wake();
    signal_workers();
    if (poller.joinable()) poller.join();
    // Unblocks a worker that is writing a reply; the handler itself is
    // waited for.
    for (const auto& s : sessions) port::ShutdownSocket(s->socket.get());
    signal_workers();
    for (unsigned i = 0; i < workers_started; ++i) {
      if (workers[i].joinable()) workers[i].join();
    }
    workers_started = 0;
    for (const auto& s : sessions) {
      release_exchange(s.get());
      // The sockets are shut down: a reply still going out never will.
      if (s->state.load() == SessionState::answering) abandon_answer(s.get());
    }
    while (!sessions.empty()) sessions.pop_back();
    listener.reset();
    port::MutexLock lock(&mu);
    for (Session*& slot : ring) slot = nullptr;
    ring_head = ring_tail = ring_count = 0;
  }

  void signal_workers() {
    port::MutexLock lock(&mu);
    cv.SignalAll();
  }

  // With every engine thread joined: gives up an exchange still awaiting its
  // reply, or waits for a sink that is writing one to hand the session back.
  void release_exchange(Session* s) {
    SessionState expected = SessionState::awaiting;
    if (s->state.compare_exchange_strong(expected, SessionState::processing)) {
      // One whose deadline passed before stop got to it timed out.
      config.exchange_ops.end(context, s->exchange, steady_now_ns() >= s->answer_deadline ? 1 : 0);
      s->exchange = nullptr;
      s->state.store(SessionState::closing);
      return;
    }
    port::MutexLock lock(&mu);
    while (s->state.load() == SessionState::processing) cv.Wait();
  }

  // --- poller -------------------------------------------------------------------

  void poller_loop() {
    current_poller = this;
    std::vector<port::PollFd> fds;
    std::vector<Session*> polled;
    try {
      fds.reserve(2 + kPublicTcpMaxSessions);
      polled.reserve(kPublicTcpMaxSessions);
    } catch (...) {
      finish_poller();
      return;
    }
    while (running.load()) {
      reap(steady_now_ns());

      // Decrypted bytes already buffered in a channel never make the socket
      // readable, so they are read without waiting.
      for (const auto& s : sessions) {
        const SessionState st = s->state.load();
        if (st != SessionState::idle && st != SessionState::reading) continue;
        s->progress_pending = false;
        if (s->read_interest == PublicTcpIoInterest::read && !s->read_blocked && s->channel != nullptr &&
            s->channel->has_pending_read()) {
          progress_frame(s.get(), false);
        }
      }

      fds.clear();
      polled.clear();
      SteadyNs earliest = kNoDeadline;
      bool immediate = false;
      // After a lasting accept error (out of descriptors) the listener stays
      // readable; it is left out of the poll for a while instead of spinning.
      bool listen = true;
      if (accept_paused_until != kNoDeadline) {
        if (steady_now_ns() < accept_paused_until) {
          listen = false;
          earliest = accept_paused_until;
        } else {
          accept_paused_until = kNoDeadline;
        }
      }
      fds.push_back(poll_entry(listener.get(), listen ? POLLIN : 0));
      fds.push_back(poll_entry(wakeup.receiver(), POLLIN));
      for (const auto& s : sessions) {
        SteadyNs deadline;
        PublicTcpIoInterest interest;
        switch (s->state.load()) {
          case SessionState::handshaking:
            deadline = s->handshake_deadline;
            interest = s->handshake_interest;
            break;
          case SessionState::idle:
            deadline = s->locked_idle_deadline();
            interest = s->read_interest;
            break;
          case SessionState::reading:
            deadline = s->frame_deadline;
            interest = s->read_interest;
            break;
          case SessionState::answering:
            deadline = s->reply_give_up;
            interest = PublicTcpIoInterest::write;
            break;
          case SessionState::awaiting:
            // Only its deadline concerns the poller; the socket is not read
            // until the reply is out.
            if (s->answer_deadline < earliest) earliest = s->answer_deadline;
            continue;
          default:
            continue;
        }
        if (s->progress_pending) immediate = true;
        if (deadline < earliest) earliest = deadline;
        fds.push_back(poll_entry(s->socket.get(), interest == PublicTcpIoInterest::write ? POLLOUT : POLLIN));
        polled.push_back(s.get());
      }

      int timeout_ms = -1;
      if (immediate) {
        timeout_ms = 0;
      } else if (earliest != kNoDeadline) {
        const int64_t left = earliest - steady_now_ns();
        if (left <= 0) {
          timeout_ms = 0;
        } else {
          int64_t ms = left / kNsPerMs;
          if (ms < 1) ms = 1;
          if (ms > INT_MAX) ms = INT_MAX;
          timeout_ms = static_cast<int>(ms);
        }
      }

      // The next frame or hand-back often comes within a spin, and a
      // blocking poll would cost a wake-up; the rule says whether it has
      // been coming soon enough.
      int rc = 0;
      if (timeout_ms == 0) {
        rc = port::Poll(fds.data(), fds.size(), 0);
      } else {
        rc = public_tcp_spin_poll(&poll_spin, fds.data(), fds.size(), earliest);
        if (rc == 0) rc = public_tcp_poll_after_spin(&poll_spin, fds.data(), fds.size(), timeout_ms);
      }
      if (rc < 0) {
        if (port::IsInterrupted(port::LastSocketError())) continue;
        break;
      }
      if ((fds[1].revents & POLLIN) != 0) wakeup.drain();
      if ((fds[0].revents & POLLIN) != 0) {
        accept_ready();
      } else if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        break;
      }
      for (size_t i = 0; i < polled.size(); ++i) {
        if (fds[i + 2].revents == 0) continue;
        Session* s = polled[i];
        const SessionState st = s->state.load();
        if (st == SessionState::idle || st == SessionState::reading) {
          progress_frame(s, true);
        } else if (st == SessionState::answering) {
          continue_answer(s);
        } else if (st == SessionState::handshaking && s->handshake != nullptr) {
          handshake_step(s);
        }
      }
    }
    finish_poller();
  }

  void finish_poller() {
    running.store(false);
    signal_workers();
  }

  static port::PollFd poll_entry(int fd, short events) {
    port::PollFd p = {};
    p.fd = fd;
    p.events = events;
    return p;
  }

  void reap(SteadyNs now) {
    size_t kept = 0;
    for (size_t i = 0; i < sessions.size(); ++i) {
      Session* s = sessions[i].get();
      bool remove = false;
      switch (s->state.load()) {
        case SessionState::handshaking:
          if (now >= s->handshake_deadline) {
            report_handshake_timeout();
            remove = true;
          } else {
            remove = drained(*s);
          }
          break;
        case SessionState::idle:
          if (drained(*s) || now >= s->locked_idle_deadline()) {
            if (s->channel != nullptr) (void)s->channel->shutdown(now);
            remove = true;
          }
          break;
        case SessionState::reading:
          if (drained(*s)) {
            if (s->channel != nullptr) (void)s->channel->shutdown(now);
            remove = true;
          } else {
            remove = now >= s->frame_deadline;
          }
          break;
        case SessionState::closing:
          remove = true;
          break;
        case SessionState::answering:
          remove = now >= s->reply_give_up;
          if (remove) abandon_answer(s);
          break;
        case SessionState::awaiting:
          remove = now >= s->answer_deadline && expire_exchange(s);
          break;
        default:  // a worker holds it
          break;
      }
      if (remove) {
        sessions[i].reset();
      } else {
        if (kept != i) sessions[kept] = std::move(sessions[i]);
        ++kept;
      }
    }
    sessions.resize(kept);
  }

  // Finds a slot for one more connection: when all are taken, the session
  // idle the longest (no frame in progress) is closed to make room. It is
  // reaped next round, so the poll set built this round stays valid. false
  // when every session is busy.
  bool make_room() {
    size_t live = 0;
    Session* longest = nullptr;
    SteadyNs longest_since = kNoDeadline;
    for (const auto& s : sessions) {
      const SessionState st = s->state.load();
      if (st == SessionState::closing) continue;
      ++live;
      if (st != SessionState::idle || s->reader.started()) continue;
      const SteadyNs since = s->locked_idle_since();
      if (since < longest_since) {
        longest_since = since;
        longest = s.get();
      }
    }
    if (live < kPublicTcpMaxSessions) return true;
    if (longest == nullptr) return false;
    if (longest->channel != nullptr) (void)longest->channel->shutdown(steady_now_ns());
    longest->state.store(SessionState::closing);
    return true;
  }

  void accept_ready() {
    for (;;) {
      const int fd = port::AcceptSocket(listener.get());
      if (fd < 0) {
        const int error = port::LastSocketError();
        if (port::IsInterrupted(error)) continue;
        if (!port::IsWouldBlock(error)) accept_paused_until = add_ms(steady_now_ns(), kAcceptPauseMs);
        return;
      }
      OwnedSocket socket(fd);
      port::SetNoSigpipe(fd);
      if (!make_room()) continue;  // closed at once
      if (!accepted_sockets_tuned && port::TuneConnectedSocket(fd) != 0) continue;
      std::unique_ptr<Session> s;
      try {
        s = std::make_unique<Session>(std::move(socket));
      } catch (...) {
        continue;
      }
      s->owner = this;
      const SteadyNs now = steady_now_ns();
      // The first frame header must come within the I/O deadline; only a
      // connection that has served a request may idle for longer.
      s->idle_since = now;
      s->idle_deadline = add_ms(now, config.io_timeout_ms);
      s->handshake_deadline = add_ms(now, config.io_timeout_ms);
      if (config.security != nullptr && config.security->mode() != 0) {
        uint32_t code = 0;
        char text[kSecurityTextCapacity];
        const tavrin_v2_status_t rc = config.security->begin_accept(fd, &s->handshake, &code, text, sizeof(text));
        if (rc != TAVRIN_V2_STATUS_OK) {
          report_handshake_failure(rc, code);
          continue;
        }
        s->state.store(SessionState::handshaking);
      }
      Session* added = s.get();
      try {
        sessions.push_back(std::move(s));
      } catch (...) {
        continue;
      }
      // A client usually writes its request right behind the connect: read
      // it now rather than after another poll.
      if (added->state.load() == SessionState::idle) progress_frame(added, true);
      // Once its frame has gone on (perhaps to a host woken on this
      // processor, which runs only when the poller sleeps), further
      // connections wait for the next poll.
      const SessionState now_state = added->state.load();
      if (now_state != SessionState::idle && now_state != SessionState::reading) return;
    }
  }

  void handshake_step(Session* s) {
    if (drained(*s)) {
      s->state.store(SessionState::closing);
      return;
    }
    const SteadyNs now = steady_now_ns();
    if (now >= s->handshake_deadline) {
      report_handshake_timeout();
      s->state.store(SessionState::closing);
      return;
    }
    uint32_t code = TAVRIN_V2_FAILURE_CODE_TLS_HANDSHAKE_FAILED;
    char text[kSecurityTextCapacity];
    PublicTcpIoInterest interest = PublicTcpIoInterest::read;
    std::unique_ptr<PublicTcpSecureChannel> channel;
    const tavrin_v2_status_t rc = s->handshake->advance(&interest, &channel, &code, text, sizeof(text));
    if (rc == TAVRIN_V2_STATUS_WOULD_BLOCK) {
      s->handshake_interest = interest;
      return;
    }
    s->handshake.reset();
    if (rc != TAVRIN_V2_STATUS_OK || channel == nullptr) {
      report_handshake_failure(rc, code);
      s->state.store(SessionState::closing);
      return;
    }
    s->channel = std::move(channel);
    if (drained(*s)) {
      (void)s->channel->shutdown(steady_now_ns());
      s->state.store(SessionState::closing);
      return;
    }
    const SteadyNs done = steady_now_ns();
    s->set_idle(done, add_ms(done, config.idle_timeout_ms));
    s->state.store(SessionState::idle);
  }

  // --- reading frames (poller) ---------------------------------------------------

  void progress_frame(Session* s, bool polled) {
    SessionState state = s->state.load();
    if (state != SessionState::idle && state != SessionState::reading) return;
    if (polled) s->read_blocked = false;
    SteadyNs now = steady_now_ns();
    if (drained(*s)) {
      if (s->channel != nullptr) (void)s->channel->shutdown(now);
      s->state.store(SessionState::closing);
      return;
    }
    if (state == SessionState::reading && now >= s->frame_deadline) {
      s->state.store(SessionState::closing);
      return;
    }
    PublicTcpFrameReadResult r = s->reader.advance(s->socket.get(), s->channel.get(), kPublicTcpReadAllowance);
    if (state == SessionState::idle && s->reader.started()) {
      s->frame_deadline = add_ms(now, config.io_timeout_ms);
      s->frame_start = now;
      state = SessionState::reading;
      s->state.store(state);
    }
    // A small body is reserved and read here, whole and in the same round,
    // sparing a worker's round trip and a wake-up. Its bound keeps the
    // round short; splitting it at the allowance would only cost another
    // poll and read.
    if (r.outcome == PublicTcpFrameReadOutcome::storage_needed &&
        s->reader.payload_length() <= kPollerBodyLimit) {
      const StorageResult result = reserve_next_chunk(s);
      switch (result) {
        case StorageResult::ready: {
          r = s->reader.advance(s->socket.get(), s->channel.get(), static_cast<size_t>(s->reader.payload_left()));
          break;
        }
        case StorageResult::abandon:
        case StorageResult::close:
          s->state.store(close_frame(s, result));
          return;
        case StorageResult::reply:
          dispatch_frame(s, state);
          return;
      }
    }
    s->read_interest = r.interest;
    switch (r.outcome) {
      case PublicTcpFrameReadOutcome::would_block:
        s->read_blocked = true;
        break;
      case PublicTcpFrameReadOutcome::progress:
        s->progress_pending = true;
        break;
      case PublicTcpFrameReadOutcome::storage_needed:
        queue_frame_storage(s, state);
        break;
      case PublicTcpFrameReadOutcome::complete:
        s->ready_frame = s->reader.take_frame();
        s->request_start = s->frame_start != kNoDeadline ? s->frame_start : now;
        s->frame_start = kNoDeadline;
        s->last_status = TAVRIN_V2_STATUS_OK;
        dispatch_frame(s, state);
        break;
      case PublicTcpFrameReadOutcome::peer_closed:
        s->state.store(SessionState::closing);
        break;
      case PublicTcpFrameReadOutcome::failed:
        // The peer still gets an error reply.
        s->last_status = r.status;
        dispatch_frame(s, state);
        break;
    }
  }

  // Puts a session in the work ring; false when the ring is full or the
  // engine is stopping.
  bool enqueue(Session* s) {
    {
      port::MutexLock lock(&mu);
      if (!running.load() || ring_count >= kPublicTcpWorkRing) return false;
      ring[ring_tail] = s;
      ring_tail = (ring_tail + 1) % kPublicTcpWorkRing;
      ++ring_count;
    }
    // Signalled once the mutex is free, so the worker does not wake only to
    // wait for it.
    cv.Signal();
    return true;
  }

  void queue_frame_storage(Session* s, SessionState expected) {
    if (!s->state.compare_exchange_strong(expected, SessionState::storage_pending)) return;
    if (inline_work()) {
      prepare_frame_storage(s);
      return;
    }
    if (!enqueue(s)) s->state.store(SessionState::closing);
  }

  void dispatch_frame(Session* s, SessionState expected) {
    if (drained(*s)) {
      if (s->state.compare_exchange_strong(expected, SessionState::closing) && s->channel != nullptr) {
        (void)s->channel->shutdown(steady_now_ns());
      }
      return;
    }
    if (begin_exchange(s, expected)) return;
    if (inline_work()) {
      if (s->state.compare_exchange_strong(expected, SessionState::processing)) process_session(s);
      return;
    }
    if (!s->state.compare_exchange_strong(expected, SessionState::queued)) return;
    if (!enqueue(s)) s->state.store(SessionState::closing);
  }

  // --- exchanges (the poller begins them, the completing thread answers) ------

  // Begins a plaintext request's exchange. false leaves the frame to the
  // handler's path: secure sessions, the hello, error replies, and frames
  // that do not decode or have no time left, which that path answers.
  bool begin_exchange(Session* s, SessionState expected) {
    if (!exchanges_on() || s->channel != nullptr || s->last_status != TAVRIN_V2_STATUS_OK) return false;
    if (config.persistence_enabled && !s->persistent && public_tcp_is_hello(s->ready_frame.bytes())) return false;
    // The request stays with the poller: the sink may own the session as
    // soon as the exchange is queued.
    PublicTcpBudgetedFrame frame = std::move(s->ready_frame);
    uint32_t timeout_ms = 0;
    const uint8_t* envelope = nullptr;
    size_t envelope_length = 0;
    SteadyNs deadline = kNoDeadline;
    uint32_t milliseconds_left = 0;
    const SteadyNs start = s->request_start != kNoDeadline ? s->request_start : steady_now_ns();
    if (!public_tcp_decode_request(frame.bytes(), &timeout_ms, &envelope, &envelope_length) ||
        !time_left(start, timeout_ms, &deadline, &milliseconds_left)) {
      s->ready_frame = std::move(frame);
      return false;
    }
    s->request_start = kNoDeadline;
    s->answer_deadline = deadline;
    s->exchange = nullptr;
    if (!s->state.compare_exchange_strong(expected, SessionState::awaiting)) return true;
    uint32_t kind = kReplyKindNone;
    uint8_t* bytes = nullptr;
    size_t length = 0;
    uint32_t reason = kReasonDeliveryFailed;
    char detail[kTavrinV2HandlerDetailCapacity] = {};
    const tavrin_v2_status_t rc =
        config.exchange_ops.begin(context, envelope, envelope_length, milliseconds_left, &Impl::reply_sink, s,
                                  &s->exchange, &kind, &bytes, &length, &reason, detail, sizeof(detail));
    OwnedReply reply(bytes, length, free_handler_reply);
    if (s->exchange != nullptr) return true;
    // Answered at once, so no sink was left to race for the session.
    s->state.store(SessionState::processing);
    detail[sizeof(detail) - 1] = '\0';
    if (rc != TAVRIN_V2_STATUS_OK && kind == kReplyKindNone) explain_failure(&reason, detail, sizeof(detail));
    answer(s, kind, reason, detail, std::move(reply));
    return true;
  }

  // The sink of begun exchanges, on the thread that completed one. The
  // state is the exchange's one decision point: the sink claims it only
  // before the deadline, and then the reply is written; from the deadline
  // on only the poller (or stop) claims it and ends the exchange, which
  // tells the runtime that a reply refused here came too late. The client
  // has given up on an expired request, and a late reply would be read as
  // the answer to its next one.
  static int reply_sink(void* user, int kind, int reason, void* payload, uint64_t length,
                        tavrin_v2_transport_reply_release_t release, const char* detail) {
    auto* s = static_cast<Session*>(user);
    // The poller's wait already ends at the deadline.
    if (steady_now_ns() >= s->answer_deadline) return 0;
    SessionState expected = SessionState::awaiting;
    if (!s->state.compare_exchange_strong(expected, SessionState::processing)) return 0;
    OwnedReply reply(payload, static_cast<size_t>(length), release);
    char text[kTavrinV2HandlerDetailCapacity] = {};
    if (detail != nullptr) write_text(text, sizeof(text), detail);
    uint32_t reply_kind = static_cast<uint32_t>(kind);
    uint32_t reply_reason = static_cast<uint32_t>(reason);
    if (kind != static_cast<int>(kReplyKindResponse) && kind != static_cast<int>(kReplyKindDeadletter)) {
      reply_kind = kReplyKindNone;
      reply.reset();
      explain_failure(&reply_reason, text, sizeof(text));
    }
    static_cast<Impl*>(s->owner)->answer(s, reply_kind, reply_reason, text, std::move(reply));
    return 1;
  }

  // Writes a reply as far as the socket takes it without waiting; the
  // poller writes the rest from the same bytes, which the session keeps
  // (only the frame header and the body's head are built here), so a reply
  // needs no second copy and no frame budget. The caller owns the session,
  // claimed before the deadline: the reply goes out even when the clock
  // passed it since.
  void answer(Session* s, uint32_t kind, uint32_t reason, const char* detail, OwnedReply reply) {
    const SteadyNs now = steady_now_ns();
    s->answer_started = now;
    s->reply_kind = kind;
    s->reply_sent = 0;
    s->reply_head_size =
        public_tcp_response_frame_head(kind, reason, detail, reply.data(), reply.size(), s->reply_head);
    s->reply = std::move(reply);
    // A reply no frame can carry ends as one the socket refused.
    const tavrin_v2_status_t rc =
        s->reply_head_size == 0 ? TAVRIN_V2_STATUS_INVALID_ARG : send_reply_now(s);
    if (rc == TAVRIN_V2_STATUS_WOULD_BLOCK) {
      s->reply_give_up = add_ms(std::max(s->answer_deadline, now), kAnswerGraceMs);
      hand_back(s, SessionState::answering);
      return;
    }
    end_answer(s, rc);
  }

  tavrin_v2_status_t send_reply_now(Session* s) {
    return public_tcp_send_parts_now(s->socket.get(), s->reply_head, s->reply_head_size, s->reply.data(),
                                     s->reply.size(), &s->reply_sent);
  }

  void continue_answer(Session* s) {
    const tavrin_v2_status_t rc = send_reply_now(s);
    if (rc != TAVRIN_V2_STATUS_WOULD_BLOCK) end_answer(s, rc);
  }

  void end_answer(Session* s, tavrin_v2_status_t written) {
    s->reply.reset();
    if (written != TAVRIN_V2_STATUS_OK) {
      report_unsent(s->reply_kind);
      finish(s, SessionDisposition::drop);
    } else {
      finish(s, s->persistent ? SessionDisposition::keep : SessionDisposition::close);
    }
  }

  // Ends an answer that will not be written whole (past its bound, or at
  // stop); the connection goes with it, so the peer sees its exchange fail.
  void abandon_answer(Session* s) {
    s->reply.reset();
    report_unsent(s->reply_kind);
    s->state.store(SessionState::closing);
  }

  // The runtime counts a response or deadletter it handed over for a peer
  // that the peer did not get whole; a failure report of kind none had no
  // answer to lose.
  void report_unsent(uint32_t kind) {
    if (kind != kReplyKindResponse && kind != kReplyKindDeadletter) return;
    if (config.exchange_ops.reply_unsent == nullptr) return;
    const tavrin_v2_transport_failure_t failure = {
        TAVRIN_V2_FAILURE_DOMAIN_CONNECTIVITY, TAVRIN_V2_FAILURE_PHASE_WRITE, TAVRIN_V2_FAILURE_CODE_EXCHANGE_FAILED,
        TAVRIN_V2_FAILURE_CERTAINTY_AMBIGUOUS, TAVRIN_V2_FAILURE_SCOPE_CONNECTION};
    config.exchange_ops.reply_unsent(context, &failure);
  }

  // At the deadline the exchange ends without a reply, unless its sink got
  // there first. true when it ended here.
  bool expire_exchange(Session* s) {
    SessionState expected = SessionState::awaiting;
    if (!s->state.compare_exchange_strong(expected, SessionState::processing)) return false;
    config.exchange_ops.end(context, s->exchange, 1);
    s->exchange = nullptr;
    s->state.store(SessionState::closing);
    return true;
  }

  // --- workers (or the poller when there are none) ------------------------------

  void worker_loop() {
    for (;;) {
      Session* s;
      {
        port::MutexLock lock(&mu);
        while (running.load() && ring_count == 0) cv.Wait();
        // Sessions still in the ring are destroyed by stop.
        if (!running.load()) return;
        s = ring[ring_head];
        ring[ring_head] = nullptr;
        ring_head = (ring_head + 1) % kPublicTcpWorkRing;
        --ring_count;
      }
      if (s->state.load() == SessionState::storage_pending) {
        prepare_frame_storage(s);
      } else {
        s->state.store(SessionState::processing);
        process_session(s);
      }
    }
  }

  bool frame_unusable(Session* s) {
    return !running.load() || steady_now_ns() >= s->frame_deadline || drained(*s);
  }

  enum class StorageResult { ready, abandon, close, reply };

  // Reserves the next chunk of the frame's payload, for whoever holds the
  // session. Anything but ready has reset the reader: abandon and close end
  // the connection without a reply (answering a full budget would need
  // budget too), reply answers with an error.
  StorageResult reserve_next_chunk(Session* s) {
    if (frame_unusable(s)) {
      s->reader.reset();
      return StorageResult::abandon;
    }
    bool exhausted = false;
    const tavrin_v2_status_t rc = s->reader.prepare_storage(budget, &exhausted);
    if (rc != TAVRIN_V2_STATUS_OK) {
      s->last_status = rc;
      s->reader.reset();
      return rc == TAVRIN_V2_STATUS_WOULD_BLOCK || exhausted ? StorageResult::close : StorageResult::reply;
    }
    if (frame_unusable(s)) {
      s->reader.reset();
      return StorageResult::abandon;
    }
    return StorageResult::ready;
  }

  // The state after an abandoned or refused frame.
  SessionState close_frame(Session* s, StorageResult result) {
    if (result == StorageResult::abandon && s->channel != nullptr && drained(*s)) {
      (void)s->channel->shutdown(steady_now_ns());
    }
    return SessionState::closing;
  }

  void prepare_frame_storage(Session* s) {
    const StorageResult result = reserve_next_chunk(s);
    switch (result) {
      case StorageResult::ready:
        hand_back(s, SessionState::reading);
        return;
      case StorageResult::abandon:
      case StorageResult::close:
        hand_back(s, close_frame(s, result));
        return;
      case StorageResult::reply:
        s->state.store(SessionState::processing);
        process_session(s);
        return;
    }
  }

  void process_session(Session* s) {
    SessionDisposition disposition;
    try {
      disposition = serve(s);
    } catch (...) {
      hand_back(s, SessionState::closing);
      return;
    }
    finish(s, disposition);
  }

  SessionDisposition serve(Session* s) {
    PublicTcpBudgetedFrame frame = std::move(s->ready_frame);
    const tavrin_v2_status_t last = s->last_status;
    s->last_status = TAVRIN_V2_STATUS_WOULD_BLOCK;
    const SteadyNs start = s->request_start != kNoDeadline ? s->request_start : steady_now_ns();
    s->request_start = kNoDeadline;

    if (drained(*s)) return SessionDisposition::close;

    if (last != TAVRIN_V2_STATUS_OK) {
      // A full budget or a vanished peer: nobody to answer, or no room to.
      if (last == TAVRIN_V2_STATUS_WOULD_BLOCK || last == TAVRIN_V2_STATUS_CLOSED) return SessionDisposition::drop;
      (void)write_error_reply(s, last == TAVRIN_V2_STATUS_NOMEM ? kFrameAllocationFailed : kDecodeFailed);
      return SessionDisposition::drop;
    }

    if (config.persistence_enabled && !s->persistent && public_tcp_is_hello(frame.bytes())) {
      frame.reset();
      PublicTcpBudgetedFrame ack;
      if (public_tcp_encode_hello_ack(budget, &ack, nullptr) != TAVRIN_V2_STATUS_OK) return SessionDisposition::drop;
      s->answer_started = steady_now_ns();
      if (public_tcp_write_frame(s->socket.get(), s->channel.get(), ack.bytes(), steady_now_ns() + kShortWriteNs) !=
          TAVRIN_V2_STATUS_OK) {
        return SessionDisposition::drop;
      }
      s->persistent = true;
      return SessionDisposition::keep;
    }

    // A hello that is not answered lands here and fails to decode, which
    // tells the client that persistence is unsupported.
    uint32_t timeout_ms = 0;
    const uint8_t* envelope = nullptr;
    size_t envelope_length = 0;
    if (!public_tcp_decode_request(frame.bytes(), &timeout_ms, &envelope, &envelope_length)) {
      frame.reset();
      (void)write_error_reply(s, kDecodeFailed);
      return SessionDisposition::drop;
    }
    if (drained(*s)) return SessionDisposition::close;

    SteadyNs deadline = kNoDeadline;
    uint32_t milliseconds_left = 0;
    if (!time_left(start, timeout_ms, &deadline, &milliseconds_left)) return SessionDisposition::drop;

    uint32_t reply_kind = kReplyKindNone;
    uint8_t* reply_bytes = nullptr;
    size_t reply_length = 0;
    uint32_t reason = kReasonDeliveryFailed;
    char detail[kTavrinV2HandlerDetailCapacity] = {};
    const tavrin_v2_status_t rc = handler(context, envelope, envelope_length, milliseconds_left, &reply_kind,
                                          &reply_bytes, &reply_length, &reason, detail, sizeof(detail));
    const OwnedReply reply(reply_bytes, reply_length, free_handler_reply);
    frame.reset();
    detail[sizeof(detail) - 1] = '\0';
    if (rc != TAVRIN_V2_STATUS_OK && reply_kind == kReplyKindNone) explain_failure(&reason, detail, sizeof(detail));

    // The client has given up on an expired request; a late reply would
    // be read as the answer to its next one.
    s->answer_started = steady_now_ns();
    if (s->answer_started >= deadline ||
        write_response_until(s, reply_kind, reason, detail, reply.data(), reply.size(), deadline) !=
            TAVRIN_V2_STATUS_OK) {
      report_unsent(reply_kind);
      return SessionDisposition::drop;
    }
    return s->persistent ? SessionDisposition::keep : SessionDisposition::close;
  }

  // Written from its parts: the payload stays where the handler put it.
  tavrin_v2_status_t write_response_until(Session* s, uint32_t kind, uint32_t reason, const char* detail,
                                          const uint8_t* payload, size_t n, SteadyNs deadline) {
    uint8_t head[kPublicTcpResponseFrameHeadMax];
    const size_t h = public_tcp_response_frame_head(kind, reason, detail, payload, n, head);
    if (h == 0) return TAVRIN_V2_STATUS_INVALID_ARG;
    return public_tcp_write_parts(s->socket.get(), s->channel.get(), head, h, payload, n, deadline);
  }

  tavrin_v2_status_t write_error_reply(Session* s, const char* detail) {
    return write_response_until(s, kReplyKindNone, kReasonRemoteTransportFailed, detail, nullptr, 0,
                                steady_now_ns() + kShortWriteNs);
  }

  void finish(Session* s, SessionDisposition disposition) {
    if (disposition == SessionDisposition::keep) {
      if (running.load() && !drained(*s)) {
        s->frame_deadline = kNoDeadline;
        const SteadyNs now = steady_now_ns();
        const SteadyNs since = s->answer_started != kNoDeadline ? s->answer_started : now;
        s->answer_started = kNoDeadline;
        s->set_idle(since, add_ms(now, config.idle_timeout_ms));
        hand_back(s, SessionState::idle);
        return;
      }
      disposition = SessionDisposition::close;
    }
    if (disposition == SessionDisposition::close && s->channel != nullptr) {
      (void)s->channel->shutdown(steady_now_ns() + kCloseShutdownNs);
    }
    // The poller closes the socket when it reaps the session.
    hand_back(s, SessionState::closing);
  }
};

PublicTcpSessionEngine::PublicTcpSessionEngine(PublicTcpFrameBudget* budget,
                                               tavrin_v2_transport_request_handler_t handler, void* context,
                                               PublicTcpSessionEngineConfig config)
    : impl_(std::make_unique<Impl>(budget, handler, context, config)) {}

PublicTcpSessionEngine::~PublicTcpSessionEngine() = default;

tavrin_v2_status_t PublicTcpSessionEngine::start(int listen_fd) { return impl_->start(listen_fd); }

void PublicTcpSessionEngine::stop() { impl_->stop(); }

void PublicTcpSessionEngine::drain_before_generation(uint64_t generation) {
  impl_->drain_generation.store(generation);
  impl_->wake();
}

tavrin_v2_status_t set_socket_nonblocking_cloexec(int fd) {
  return port::SetSocketNonblockingCloexec(fd) == 0 ? TAVRIN_V2_STATUS_OK : TAVRIN_V2_STATUS_IO;
}

}  // namespace tavrin::v2::internal
