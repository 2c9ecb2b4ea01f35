// The door of a lane's listener. One thread accepts every connection and
// reads the first message of all of them at once over non-blocking sockets;
// a connection reaches the lane's serving threads only once that message
// has fully arrived and the lane admitted it (its token matched). A peer
// that never proves its token thus costs a descriptor, never a thread.
//
// Each connection has one deadline, the I/O timeout from its accept, for its
// handshake and its whole first message; at most kMaxPendingConnections wait
// at a time, and a new one closes the oldest. Refusals are answered from
// here without blocking.
//
// Admitted connections wait for a thread, in turn, each for one I/O timeout
// from its admission (the peer's own wait for its answer starts when it has
// sent its message), at most `max_admitted` and one per key. A waiting
// connection is never dropped for a later one while its peer is there: a
// newer admission with the same key, or one that finds no room, is answered
// with its busy reply and closed. One whose peer has gone (or whose wait ran
// out) counts for nothing: a newer admission with its key takes its place
// and turn, room is made by closing it, and a thread is never given it.
#ifndef TAVRIN_V2_SRC_LANE_POLLER_H
#define TAVRIN_V2_SRC_LANE_POLLER_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "v2/src/port/port.h"
#include "v2/src/port/socket.h"
#include "v2/src/port/thread.h"
#include "v2/src/tcp/security.h"

namespace tavrin::v2::lane {

// Connections whose first message is still awaited, per lane.
inline constexpr size_t kMaxPendingConnections = 256;
// No first message of either lane comes near this.
inline constexpr size_t kMaxFirstMessage = 1024;

// What the lane decides about the bytes of a first message read so far.
struct Verdict {
  enum Kind : uint8_t {
    kNeed,    // read until `need` bytes are in, then ask again
    kAdmit,   // hand the connection to a serving thread
    kRefuse,  // send `reply`, then close
    kClose,   // close without a word
  };
  Kind kind = kClose;
  size_t need = 0;
  std::vector<uint8_t> reply;
  std::string key;  // kAdmit: what the connection is for; empty for none
  // kAdmit: sent instead when the connection cannot wait (another with the
  // same key waits, or there is no room); empty closes without a word.
  std::vector<uint8_t> busy;

  static Verdict Need(size_t n) {
    Verdict v;
    v.kind = kNeed;
    v.need = n;
    return v;
  }
  static Verdict Admit(std::string key = {}, std::vector<uint8_t> busy = {}) {
    Verdict v;
    v.kind = kAdmit;
    v.key = std::move(key);
    v.busy = std::move(busy);
    return v;
  }
  static Verdict Refuse(std::vector<uint8_t> bytes) {
    Verdict v;
    v.kind = kRefuse;
    v.reply = std::move(bytes);
    return v;
  }
};

// Called on the poller thread with everything read so far; `ended` when no
// more will come (the deadline passed, the peer closed or the socket
// failed), and then only kRefuse is answered. Asked first with no bytes.
// May take the lane's own lock briefly; the poller holds none of its own.
using Judge = std::function<Verdict(const uint8_t* data, size_t size, bool ended)>;

// An admitted connection: the socket, its secure channel (when the lane's
// security mode is not plaintext) and the first message, which a serving
// thread takes over. The channel goes before the socket.
struct Admitted {
  port::OwnedSocket socket;
  std::unique_ptr<internal::PublicTcpSecureChannel> channel;
  std::vector<uint8_t> message;  // holds a token: wiped when it goes

  Admitted() = default;
  Admitted(Admitted&&) noexcept = default;
  Admitted& operator=(Admitted&& other) noexcept;
  ~Admitted();
};

struct PollerSettings {
  int listener = -1;
  uint32_t io_timeout_ms = 0;  // 0: 1,000 ms
  // Admitted connections waiting for a thread at most; 0: kMaxPendingConnections.
  size_t max_admitted = 0;
  bool tune = false;           // TCP_NODELAY and keep-alive on each accepted socket
  // Runs the server handshake when its mode is not 0; may be null.
  const internal::PublicTcpSecurityManager* security = nullptr;
  const std::atomic<bool>* stop = nullptr;  // the lane's stop flag
};

class ConnectionPoller {
 public:
  ConnectionPoller(const PollerSettings& settings, Judge judge);
  ~ConnectionPoller();
  ConnectionPoller(const ConnectionPoller&) = delete;
  ConnectionPoller& operator=(const ConnectionPoller&) = delete;

  // Starts the thread; false when it could not be started.
  bool start();
  // Waits for the next admitted connection whose peer is still there and
  // whose wait has not run out: true with it, false once the poller stops.
  bool take(Admitted* out);
  // Ends the thread, wakes every taker and closes every connection not yet
  // taken. Called without the lane's lock (the judge may want it).
  void stop();

 private:
  struct Pending;
  struct Queued {
    Admitted connection;
    std::string key;
    internal::SteadyNs deadline = 0;
  };
  static int thread_main(void* self);
  void run();
  // Closes the admitted connections out of time; the earliest deadline
  // left lowers `wake`.
  void expire_admitted(internal::SteadyNs now, internal::SteadyNs* wake);
  void accept_ready(internal::SteadyNs now);
  void drop_finished();
  // Waits up to `ms` or until stop.
  void rest(int ms);
  void advance(Pending* p);
  void read_message(Pending* p);
  // Asks the judge; a judge that throws closes the connection.
  Verdict ask(const Pending& p, bool ended) noexcept;
  void apply(Pending* p, Verdict verdict, bool ended);
  // Sends `reply` without blocking, under a deadline of its own, then closes.
  void refuse(Pending* p, std::vector<uint8_t> reply);
  void send_reply(Pending* p);
  void handshake(Pending* p);
  // Queues the connection for a thread; false, leaving it with `p`, when it
  // cannot wait.
  bool admit(Pending* p, std::string key);
  bool closing() const;

  const PollerSettings settings_;
  const Judge judge_;
  const size_t max_admitted_;
  std::vector<std::unique_ptr<Pending>> pending_;  // oldest first; the poller thread's own
  internal::SteadyNs listener_rest_until_ = 0;

  port::Mutex mu_;
  port::CondVar ready_cv_{&mu_};
  port::CondVar idle_cv_{&mu_};  // the thread's wait when it has nothing to poll
  std::deque<Queued> ready_;    // guarded by mu_; in the order threads take them
  bool closing_ = false;        // guarded by mu_
  std::atomic<bool> closing_flag_{false};
  bool started_ = false;
  tavrin_v2_thread_t thread_{};
};

}  // namespace tavrin::v2::lane

#endif
