#include "v2/src/lane/poller.h"

#include <algorithm>
#include <new>
#include <utility>

namespace tavrin::v2::lane {

namespace {

using internal::PublicTcpIoInterest;
using internal::SteadyNs;
using internal::steady_now_ns;

// Waits never block longer than this: the stop flag is looked at between
// slices, also where a closed socket does not wake the wait (wine's select).
constexpr SteadyNs kSliceNs = 100 * 1000 * 1000;
// After an accept failure such as running out of descriptors.
constexpr SteadyNs kAcceptRestNs = 100 * 1000 * 1000;
// Accepts per round, so reading the pending connections keeps its turn.
constexpr int kAcceptsPerRound = 64;
// A refusal through a secure channel is written with this bound: a few
// hundred bytes into a fresh connection's empty buffers.
constexpr SteadyNs kChannelReplyNs = 50 * 1000 * 1000;
constexpr size_t kSecurityTextSize = 160;
constexpr uint32_t kHandshakeFailed = 14;

SteadyNs timeout_ns(uint32_t ms) { return static_cast<SteadyNs>(ms == 0 ? 1000 : ms) * 1000000; }

void wipe(std::vector<uint8_t>* bytes) {
  volatile uint8_t* p = bytes->data();
  for (size_t i = 0; i < bytes->size(); ++i) p[i] = 0;
  bytes->clear();
}

// True when the peer has closed or reset the connection: an answer cannot
// reach it, and serving it would cost the lane for nothing. A peer that
// waits for its answer sends nothing more, so anything to read is an end
// of stream, or bytes a hostile peer sent before one.
bool peer_gone(int fd) {
  port::PollFd p = {};
  p.fd = static_cast<decltype(p.fd)>(fd);
  p.events = POLLIN;
  short gone = POLLHUP | POLLERR | POLLNVAL;
#if defined(POLLRDHUP)
  p.events |= POLLRDHUP;  // the peer's end of stream even behind unread bytes
  gone |= POLLRDHUP;
#endif
  if (port::Poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & gone) != 0) return true;
  if ((p.revents & POLLIN) == 0) return false;
  char c;
#if defined(_WIN32)
  const long n = ::recv(static_cast<SOCKET>(fd), &c, 1, MSG_PEEK);
#else
  const long n = ::recv(fd, &c, 1, MSG_PEEK);
#endif
  if (n >= 0) return n == 0;
  const int error = port::LastSocketError();
  return !port::IsWouldBlock(error) && !port::IsInterrupted(error);
}

}  // namespace

Admitted& Admitted::operator=(Admitted&& other) noexcept {
  if (this != &other) {
    wipe(&message);
    channel.reset();
    socket = std::move(other.socket);
    channel = std::move(other.channel);
    message = std::move(other.message);
  }
  return *this;
}

Admitted::~Admitted() {
  wipe(&message);
  channel.reset();  // before the socket closes
}

struct ConnectionPoller::Pending {
  enum class Phase { kHandshake, kReading, kReplying, kDone };

  port::OwnedSocket socket;
  std::unique_ptr<internal::PublicTcpServerHandshake> handshake;
  std::unique_ptr<internal::PublicTcpSecureChannel> channel;
  PublicTcpIoInterest interest = PublicTcpIoInterest::read;
  Phase phase = Phase::kReading;
  SteadyNs deadline = 0;
  std::vector<uint8_t> bytes;  // the first message so far
  size_t need = 0;
  std::vector<uint8_t> reply;
  size_t sent = 0;

  ~Pending() {
    wipe(&bytes);
    channel.reset();
    handshake.reset();
  }
  short events() const {
    if (phase == Phase::kReplying) return POLLOUT;
    // A handshake, or a secure channel's read, may need to write first.
    if (phase != Phase::kReading || channel) return interest == PublicTcpIoInterest::write ? POLLOUT : POLLIN;
    return POLLIN;
  }
  // Decrypted bytes wait in the channel: no socket readiness will tell.
  bool ready_now() const { return phase == Phase::kReading && channel && channel->has_pending_read(); }
};

ConnectionPoller::ConnectionPoller(const PollerSettings& settings, Judge judge)
    : settings_(settings),
      judge_(std::move(judge)),
      max_admitted_(settings.max_admitted == 0 ? kMaxPendingConnections : settings.max_admitted) {}

ConnectionPoller::~ConnectionPoller() { stop(); }

bool ConnectionPoller::start() {
  if (started_) return true;
  if (tavrin_v2_thread_start(&thread_, &ConnectionPoller::thread_main, this) != 0) return false;
  started_ = true;
  return true;
}

bool ConnectionPoller::take(Admitted* out) {
  for (;;) {
    Queued next;  // closed here unless it goes out
    {
      port::MutexLock lock(&mu_);
      while (ready_.empty() && !closing_) ready_cv_.Wait();
      if (ready_.empty()) return false;
      next = std::move(ready_.front());
      ready_.pop_front();
    }
    // Nobody waits for the answer any more: the connection costs the lane
    // no slot, no storage work and no record change.
    if (next.deadline <= steady_now_ns() || peer_gone(next.connection.socket.get())) continue;
    *out = std::move(next.connection);
    return true;
  }
}

void ConnectionPoller::stop() {
  {
    port::MutexLock lock(&mu_);
    closing_ = true;
    closing_flag_.store(true, std::memory_order_release);
    ready_cv_.SignalAll();
    idle_cv_.SignalAll();
  }
  if (started_) {
    tavrin_v2_thread_join(thread_);
    started_ = false;
  }
  pending_.clear();
  std::deque<Queued> untaken;
  {
    port::MutexLock lock(&mu_);
    untaken.swap(ready_);
  }
}

bool ConnectionPoller::closing() const {
  return closing_flag_.load(std::memory_order_acquire) ||
         (settings_.stop != nullptr && settings_.stop->load(std::memory_order_acquire));
}

int ConnectionPoller::thread_main(void* self) {
  static_cast<ConnectionPoller*>(self)->run();
  return 0;
}

void ConnectionPoller::run() {
  std::vector<port::PollFd> fds;
  while (!closing()) {
    try {
      // Deadlines first: a message not in by now is judged as it stands.
      SteadyNs now = steady_now_ns();
      SteadyNs wake = now + kSliceNs;
      bool at_once = false;
      for (auto& p : pending_) {
        if (p->deadline <= now) {
          if (p->phase == Pending::Phase::kReading) {
            apply(p.get(), ask(*p, true), true);
          } else {
            p->phase = Pending::Phase::kDone;  // a handshake or a reply out of time
          }
        }
        if (p->phase == Pending::Phase::kDone) continue;
        if (p->deadline < wake) wake = p->deadline;
        if (p->ready_now()) at_once = true;
      }
      drop_finished();
      expire_admitted(now, &wake);

      fds.clear();
      const bool listen = now >= listener_rest_until_;
      if (listen) {
        port::PollFd l = {};
        l.fd = static_cast<decltype(l.fd)>(settings_.listener);
        l.events = POLLIN;
        fds.push_back(l);
      }
      for (const auto& p : pending_) {
        port::PollFd e = {};
        e.fd = static_cast<decltype(e.fd)>(p->socket.get());
        e.events = p->events();
        fds.push_back(e);
      }
      if (!listen && listener_rest_until_ < wake) wake = listener_rest_until_;
      const SteadyNs left = wake - steady_now_ns();
      int timeout_ms = at_once ? 0 : static_cast<int>((left + 999999) / 1000000);
      if (timeout_ms < 0) timeout_ms = 0;
      if (fds.empty()) {
        rest(timeout_ms);  // nothing to poll (WSAPoll refuses an empty set)
        continue;
      }
      const int rc = port::Poll(fds.data(), fds.size(), timeout_ms);
      if (rc < 0 && !port::IsInterrupted(port::LastSocketError())) {
        // The set could not be polled (out of memory): try again after a rest.
        rest(static_cast<int>(kAcceptRestNs / 1000000));
        continue;
      }
      const size_t first = listen ? 1 : 0;
      // Only the connections polled above: accepting below adds more.
      const size_t polled = pending_.size();
      for (size_t i = 0; i < polled; ++i) {
        Pending* p = pending_[i].get();
        if ((rc > 0 && fds[first + i].revents != 0) || p->ready_now()) advance(p);
      }
      if (listen && rc > 0 && fds[0].revents != 0) accept_ready(steady_now_ns());
      drop_finished();
    } catch (...) {
      // Out of memory: the connections held are let go, the door stays open.
      pending_.clear();
      listener_rest_until_ = steady_now_ns() + kAcceptRestNs;
    }
  }
  pending_.clear();
}

void ConnectionPoller::rest(int ms) {
  uint64_t now_ns = 0;
  if (tavrin_commons_monotonic_now_ns(&now_ns) != 0) return;
  port::MutexLock lock(&mu_);
  if (!closing_) (void)idle_cv_.WaitUntilMonotonicNs(now_ns + static_cast<uint64_t>(ms) * 1000000);
}

void ConnectionPoller::expire_admitted(SteadyNs now, SteadyNs* wake) {
  port::MutexLock lock(&mu_);
  for (auto it = ready_.begin(); it != ready_.end();) {
    if (it->deadline <= now) {
      it = ready_.erase(it);
      continue;
    }
    if (it->deadline < *wake) *wake = it->deadline;
    ++it;
  }
}

void ConnectionPoller::drop_finished() {
  std::erase_if(pending_, [](const std::unique_ptr<Pending>& p) { return p->phase == Pending::Phase::kDone; });
}

void ConnectionPoller::accept_ready(SteadyNs now) {
  for (int i = 0; i < kAcceptsPerRound && !closing(); ++i) {
    port::OwnedSocket socket(port::AcceptSocket(settings_.listener));
    if (socket.get() < 0) {
      const int error = port::LastSocketError();
      if (port::IsInterrupted(error)) continue;
      if (!port::IsWouldBlock(error)) listener_rest_until_ = now + kAcceptRestNs;
      return;
    }
    port::SetNoSigpipe(socket.get());
    if (settings_.tune && port::TuneConnectedSocket(socket.get()) != 0) continue;
    auto p = std::make_unique<Pending>();
    p->socket = std::move(socket);
    p->deadline = now + timeout_ns(settings_.io_timeout_ms);
    if (settings_.security != nullptr && settings_.security->mode() != 0) {
      uint32_t failure = kHandshakeFailed;
      char text[kSecurityTextSize] = {};
      if (settings_.security->begin_accept(p->socket.get(), &p->handshake, &failure, text, sizeof(text)) !=
          TAVRIN_V2_STATUS_OK) {
        continue;
      }
      p->phase = Pending::Phase::kHandshake;
    } else {
      p->phase = Pending::Phase::kReading;
      apply(p.get(), ask(*p, false), false);
    }
    // The oldest waiting connection makes room.
    if (pending_.size() >= kMaxPendingConnections) {
      drop_finished();
      if (pending_.size() >= kMaxPendingConnections) pending_.erase(pending_.begin());
    }
    pending_.push_back(std::move(p));
    // A peer usually sends at once: no round trip through the poll for it.
    advance(pending_.back().get());
  }
}

void ConnectionPoller::advance(Pending* p) {
  switch (p->phase) {
    case Pending::Phase::kHandshake:
      handshake(p);
      if (p->phase == Pending::Phase::kReading) read_message(p);
      return;
    case Pending::Phase::kReading:
      read_message(p);
      return;
    case Pending::Phase::kReplying:
      send_reply(p);
      return;
    case Pending::Phase::kDone:
      return;
  }
}

void ConnectionPoller::handshake(Pending* p) {
  uint32_t failure = kHandshakeFailed;
  char text[kSecurityTextSize] = {};
  const tavrin_v2_status_t status = p->handshake->advance(&p->interest, &p->channel, &failure, text, sizeof(text));
  if (status == TAVRIN_V2_STATUS_WOULD_BLOCK) return;
  p->handshake.reset();
  if (status != TAVRIN_V2_STATUS_OK || !p->channel) {
    p->phase = Pending::Phase::kDone;  // a failed handshake is closed silently
    return;
  }
  p->interest = PublicTcpIoInterest::read;
  p->phase = Pending::Phase::kReading;
  apply(p, ask(*p, false), false);
}

void ConnectionPoller::read_message(Pending* p) {
  while (p->phase == Pending::Phase::kReading) {
    const size_t have = p->bytes.size();
    p->bytes.resize(p->need);
    uint8_t* into = p->bytes.data() + have;
    const size_t want = p->need - have;
    size_t got = 0;
    bool ended = false;
    if (p->channel) {
      const tavrin_v2_status_t status = p->channel->read_some(into, want, &got, &p->interest);
      if (status == TAVRIN_V2_STATUS_WOULD_BLOCK) {
        got = 0;
      } else if (status != TAVRIN_V2_STATUS_OK || got == 0 || got > want) {
        ended = true;  // closed by the peer or failed
      }
    } else {
      const long n = port::Recv(p->socket.get(), into, want);
      if (n > 0) {
        got = static_cast<size_t>(n);
      } else if (n == 0) {
        ended = true;
      } else {
        const int error = port::LastSocketError();
        if (port::IsInterrupted(error)) {
          p->bytes.resize(have);
          continue;
        }
        if (!port::IsWouldBlock(error)) ended = true;
      }
    }
    if (ended) {
      p->bytes.resize(have);
      apply(p, ask(*p, true), true);
      return;
    }
    p->bytes.resize(have + got);
    if (got == 0) return;  // nothing yet: wait for readiness
    if (p->bytes.size() == p->need) apply(p, ask(*p, false), false);
  }
}

Verdict ConnectionPoller::ask(const Pending& p, bool ended) noexcept {
  try {
    return judge_(p.bytes.data(), p.bytes.size(), ended);
  } catch (...) {
    return Verdict();  // closed without a word
  }
}

void ConnectionPoller::apply(Pending* p, Verdict verdict, bool ended) {
  switch (verdict.kind) {
    case Verdict::kNeed:
      // Only forward, within bounds, and never once the end was reached.
      if (!ended && verdict.need > p->bytes.size() && verdict.need <= kMaxFirstMessage) {
        p->need = verdict.need;
        p->bytes.reserve(verdict.need);
        return;
      }
      break;
    case Verdict::kAdmit:
      if (!admit(p, std::move(verdict.key))) refuse(p, std::move(verdict.busy));
      return;
    case Verdict::kRefuse:
      refuse(p, std::move(verdict.reply));
      return;
    case Verdict::kClose:
      break;
  }
  p->phase = Pending::Phase::kDone;
}

void ConnectionPoller::refuse(Pending* p, std::vector<uint8_t> reply) {
  wipe(&p->bytes);
  p->reply = std::move(reply);
  p->sent = 0;
  p->phase = Pending::Phase::kReplying;
  // A refusal gets its own time to leave, as the serving thread gave it.
  p->deadline = steady_now_ns() + timeout_ns(settings_.io_timeout_ms);
  send_reply(p);
}

void ConnectionPoller::send_reply(Pending* p) {
  if (p->channel) {
    (void)p->channel->write(p->reply.data(), p->reply.size(), steady_now_ns() + kChannelReplyNs, settings_.stop,
                            nullptr);
    (void)p->channel->shutdown(steady_now_ns());
    p->phase = Pending::Phase::kDone;
    return;
  }
  while (p->sent < p->reply.size()) {
    const long n = port::SendNoSignal(p->socket.get(), p->reply.data() + p->sent, p->reply.size() - p->sent);
    if (n > 0) {
      p->sent += static_cast<size_t>(n);
      continue;
    }
    const int error = port::LastSocketError();
    if (n < 0 && port::IsInterrupted(error)) continue;
    if (n < 0 && port::IsWouldBlock(error)) return;  // wait for room
    break;
  }
  p->phase = Pending::Phase::kDone;
}

bool ConnectionPoller::admit(Pending* p, std::string key) {
  std::vector<Queued> gone;  // closed once the lock is let go
  port::MutexLock lock(&mu_);
  if (closing_) {
    p->phase = Pending::Phase::kDone;
    return true;
  }
  const SteadyNs now = steady_now_ns();
  // Nobody waits for its answer any more: it holds neither its key nor room.
  const auto lost = [now](const Queued& w) { return w.deadline <= now || peer_gone(w.connection.socket.get()); };
  auto place = ready_.end();
  if (!key.empty()) {
    place = std::find_if(ready_.begin(), ready_.end(), [&](const Queued& w) { return w.key == key; });
    // The one waiting is served first, in its turn; the newer is told the
    // transfer is busy, as it would be once that one is being served.
    if (place != ready_.end() && !lost(*place)) return false;
  }
  if (place == ready_.end() && ready_.size() >= max_admitted_) {
    for (auto it = ready_.begin(); it != ready_.end();) {
      if (lost(*it)) {
        gone.push_back(std::move(*it));
        it = ready_.erase(it);
      } else {
        ++it;
      }
    }
    if (ready_.size() >= max_admitted_) return false;
  }
  Queued q;
  q.connection.socket = std::move(p->socket);
  q.connection.channel = std::move(p->channel);
  q.connection.message = std::move(p->bytes);
  q.key = std::move(key);
  q.deadline = now + timeout_ns(settings_.io_timeout_ms);
  p->phase = Pending::Phase::kDone;
  if (place != ready_.end()) {
    // The newer takes the lost one's turn: its peer asks again once it gave up.
    gone.push_back(std::move(*place));
    *place = std::move(q);
    return true;
  }
  ready_.push_back(std::move(q));
  ready_cv_.Signal();
  return true;
}

}  // namespace tavrin::v2::lane
