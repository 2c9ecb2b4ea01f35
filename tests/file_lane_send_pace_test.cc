// A sending lane judged against raw receivers that read its body at a steady
// pace. A reader at 64 times the progress floor or faster gets the whole
// body, whatever the socket buffers took at once; one below the floor, or
// one that stops reading, ends the send paused, and one that stops reading
// frees the sender thread within two I/O timeouts and a second of the last
// bytes its system took.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/ioctl.h>
#endif

#include "commons/tavrin_commons.h"
#include "file_lane_helpers.h"
#include "v2/src/file/socket_io.h"

namespace {

using namespace tavrin_test;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kFloor = fl::kBodyFloorBytesPerSecond;
// A small receive buffer, as a slow link would have: the body then waits in
// the sender's socket, not in the receiver's.
constexpr int kSmallReceiveBuffer = 2048;
// Generous: the slowest case needs a few seconds, a sanitizer build more.
constexpr auto kSettleLimit = std::chrono::seconds(120);
// More than the socket buffers of a receiver that reads nothing and of its
// sender take, so such a body cannot leave whole.
constexpr size_t kMoreThanBuffers = 8u * 1024u * 1024u;
// Room on top of a promised bound for a sanitizer build on loaded cores;
// far below the half minute a silent receiver once held the sender.
constexpr double kLoadedMarginSeconds = 2.0;

uint64_t library_now_ns() {
  uint64_t now = 0;
  tavrin_commons_monotonic_now_ns(&now);
  return now;
}

struct Pace {
  const char* name;
  uint64_t bytes_per_second;  // 0: reads nothing after accepting
  size_t body;
  uint32_t timeout_ms;
  int receive_buffer;  // 0: the system's default
  uint64_t stop_after = UINT64_MAX;  // reads no body byte past this
};

// Bytes the socket's system holds that its reader has not taken.
uint64_t unread_bytes(int fd) {
#if defined(_WIN32)
  u_long n = 0;
  return ioctlsocket(static_cast<SOCKET>(fd), FIONREAD, &n) == 0 ? n : 0;
#else
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<uint64_t>(n) : 0;
#endif
}

// What a raw receiver saw, on the library's clock.
struct PeerTimes {
  std::atomic<uint64_t> accepted_ns{0};
  // The last time its system took body bytes (or it read some). The
  // receiving system still takes what fits its buffer after its reader
  // stops, and the sender sees that as progress.
  std::atomic<uint64_t> last_take_ns{0};
};

// Accepts one send, reads its body at `pace` up to its `stop_after`, and
// answers the outcome (6, 1) once it has the whole body. Ends when the
// sender closes, `quit` is set, or it has answered. `times`, when given,
// learns when it accepted the offer and when its system last took bytes.
void read_at_pace(int listener, const Pace& pace, const std::shared_future<void>& quit,
                  PeerTimes* times = nullptr) {
  if (!wait_socket_readable(listener)) return;
  const int fd = accept_socket(listener);
  fl::Offer offer;
  const std::string accepted = status_frame(4, 0, 0, "");
  if (fd < 0 || !read_offer(fd, &offer)) {
    close_socket(fd);
    return;
  }
  uint64_t looked_ns = library_now_ns();
  if (times != nullptr) {
    times->accepted_ns.store(looked_ns);
    times->last_take_ns.store(looked_ns);
  }
  if (!send_bytes(fd, accepted.data(), accepted.size())) {
    close_socket(fd);
    return;
  }
  // One read per twentieth of a second, so the pace is steady.
  const size_t piece = std::max<size_t>(64, pace.bytes_per_second / 20);
  std::vector<char> sink(piece);
  const auto start = Clock::now();
  uint64_t got = 0;
  uint64_t got_at_look = 0;
  uint64_t unread = 0;
  bool closed = false;
  while (got < offer.file_size && !closed) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t due = std::min<uint64_t>({offer.file_size, pace.stop_after,
                                             static_cast<uint64_t>(elapsed * pace.bytes_per_second)});
    while (got < due) {
      if (!wait_socket_readable(fd)) {
        closed = true;
        break;
      }
      const long n = tavrin::v2::port::Recv(fd, sink.data(), std::min<uint64_t>(sink.size(), due - got));
      if (n <= 0) {
        closed = true;
        break;
      }
      got += static_cast<uint64_t>(n);
    }
    // Bytes taken since the last look count from that look, the earliest
    // they can have come.
    const uint64_t now = library_now_ns();
    const uint64_t held = unread_bytes(fd);
    if (times != nullptr && (got > got_at_look || held > unread)) times->last_take_ns.store(looked_ns);
    got_at_look = got;
    unread = held;
    looked_ns = now;
    if (got >= offer.file_size || closed) break;
    // The wait is the peer's pace; it ends early once the test is done.
    if (quit.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
  }
  if (got == offer.file_size) {
    const std::string outcome = status_frame(6, 1, got, "");
    send_bytes(fd, outcome.data(), outcome.size());
    peer_closed(fd);
  }
  close_socket(fd);
}

// A raw receiver listening on loopback, with its own receive buffer.
int listen_with_buffer(int receive_buffer, uint16_t* port) {
  const int listener = listen_loopback(port);
  if (listener >= 0 && receive_buffer != 0) {
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
               sizeof(receive_buffer));
  }
  return listener;
}

// The final record of a send, and when its receiver accepted the offer
// and last took bytes.
struct Ended {
  Snapshot record = {};
  uint64_t accepted_ns = 0;  // 0: the receiver never accepted
  uint64_t last_take_ns = 0;
  double seconds_from_last_take() const {
    return accepted_ns == 0 ? -1 : static_cast<double>(record.updated_ns - last_take_ns) / 1e9;
  }
};

// Submits every case at once, each from its own lane, and waits until each
// record settles or `limit` passes.
std::vector<Ended> run_paces(const std::vector<Pace>& paces, Clock::duration limit = kSettleLimit) {
  TempDir dir;
  std::promise<void> quit;
  const std::shared_future<void> quit_future = quit.get_future().share();
  struct Run {
    LanePtr lane;
    int listener = -1;
    PeerTimes times;
    std::future<void> peer;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (size_t i = 0; i < paces.size(); ++i) {
    const Pace& p = paces[i];
    auto run = std::make_unique<Run>();
    Run* r = run.get();
    runs.push_back(std::move(run));
    auto c = lane_config(TAVRIN_V2_FILE_LANE_FLAG_SENDER);
    c.sender_threads = 1;
    r->lane = start_lane(c);
    uint16_t port = 0;
    r->listener = listen_with_buffer(p.receive_buffer, &port);
    EXPECT_TRUE(r->lane && r->listener >= 0) << p.name;
    if (!r->lane || r->listener < 0) continue;
    const std::string content = pattern(p.body, static_cast<int>(i) + 1);
    const std::string source = dir.file("in" + std::to_string(i));
    EXPECT_TRUE(write_file(source, content));
    r->peer = std::async(std::launch::async, [r, &p, quit_future] {
      read_at_pace(r->listener, p, quit_future, &r->times);
    });
    SendSpec s(p.name, source, content, port);
    s.spec.timeout_ms = p.timeout_ms;
    EXPECT_EQ(tavrin_v2_file_lane_submit_send(r->lane.get(), s.get()), 0) << p.name;
  }
  std::vector<Ended> out(paces.size());
  const auto until = Clock::now() + limit;
  for (size_t i = 0; i < paces.size(); ++i) {
    if (!runs[i]->peer.valid()) continue;  // never submitted
    Snapshot s = get_record(runs[i]->lane.get(), paces[i].name, kSend);
    while (!settled(s) && Clock::now() < until) s = wait_settled(runs[i]->lane.get(), paces[i].name, kSend);
    out[i].record = s;
  }
  quit.set_value();
  for (auto& r : runs) {
    r->lane.reset();
    if (r->peer.valid()) r->peer.get();
    close_socket(r->listener);
  }
  for (size_t i = 0; i < paces.size(); ++i) {
    out[i].accepted_ns = runs[i]->times.accepted_ns.load();
    out[i].last_take_ns = runs[i]->times.last_take_ns.load();
  }
  return out;
}

// Runs the paces and expects each send to end (state, result, text).
void expect_each_ends(const std::vector<Pace>& paces, uint32_t state, uint32_t result, const std::string& text) {
  const std::vector<Ended> results = run_paces(paces);
  ASSERT_EQ(results.size(), paces.size());
  for (size_t i = 0; i < paces.size(); ++i) {
    SCOPED_TRACE(paces[i].name);
    const Snapshot& r = results[i].record;
    EXPECT_EQ(r.state, state) << r.message;
    EXPECT_EQ(r.result, result);
    EXPECT_EQ(std::string(r.message), text);
  }
}

TEST(SendPace, ReceiversReadingAtSixtyFourFloorsOrFasterGetTheWholeBody) {
  TAVRIN_SKIP_ON_WINDOWS("Winsock does not tell what a socket still holds; the sender counts what it took");
  // Each body takes the receiver about four seconds to read, far longer
  // than one I/O timeout, and each is taken by the sender's socket almost
  // at once. With default buffers the reader shows only in window steps of
  // up to 64 KiB, about one a second at this pace.
  const std::vector<Pace> paces = {
      {"sixty-four-floors-default-buffers-1s", kFloor * 64, 256 * 1024, 1000, 0},
      {"sixty-four-floors-small-buffer-1s", kFloor * 64, 256 * 1024, 1000, kSmallReceiveBuffer},
      {"sixty-four-floors-default-buffers-2s", kFloor * 64, 256 * 1024, 2000, 0},
      {"sixty-four-floors-small-buffer-2s", kFloor * 64, 256 * 1024, 2000, kSmallReceiveBuffer},
      {"one-mib-a-second-default-buffers", 1024 * 1024, 4 * 1024 * 1024, 2000, 0},
      {"one-mib-a-second-small-buffer", 1024 * 1024, 4 * 1024 * 1024, 2000, kSmallReceiveBuffer},
  };
  expect_each_ends(paces, 6, 1, "");
}

TEST(SendPace, ReceiversBelowTheFloorOrSilentStillEndTheSend) {
  // Far more than any buffer takes, so no body can end by itself.
  const std::vector<Pace> paces = {
      {"silent", 0, 4 * 1024 * 1024, 1000, kSmallReceiveBuffer},
      {"a-byte-a-second", 1, 4 * 1024 * 1024, 1000, kSmallReceiveBuffer},
      {"half-the-floor", kFloor / 2, 4 * 1024 * 1024, 1000, kSmallReceiveBuffer},
  };
  expect_each_ends(paces, 7, 9, "file send deadline expired");
}

TEST(SendPace, SilentReceiversFreeTheSenderWithinTwoTimeoutsAndASecond) {
  // A body the receiving system cannot hold stays in the sender's socket
  // and ends the send; one it holds whole leaves, and the send then waits
  // for the outcome. Either way the sender is free within 2T + 1 s of the
  // last bytes that system took: after the reader's last read it still
  // takes what fits its buffer for a few hundred milliseconds, and the
  // sender cannot tell that from reading. The bound leaves no slack at 1 s,
  // so the readers that stop part-way are judged there.
  struct Case {
    Pace pace;
    uint32_t result;
    const char* text;
  };
  constexpr char kExpired[] = "file send deadline expired";
  constexpr char kNoReceipt[] = "terminal file receipt was not received";
  constexpr uint64_t kMiB = 1024 * 1024;
  const std::vector<Case> cases = {
      {{"larger-body-default-buffers-1s", 0, kMoreThanBuffers, 1000, 0}, 9, kExpired},
      {{"larger-body-default-buffers-2s", 0, kMoreThanBuffers, 2000, 0}, 9, kExpired},
      {{"larger-body-small-buffer-1s", 0, kMoreThanBuffers, 1000, kSmallReceiveBuffer}, 9, kExpired},
      {{"body-that-fits-default-buffers-1s", 0, 16 * 1024, 1000, 0}, 8, kNoReceipt},
      {{"body-that-fits-default-buffers-2s", 0, 16 * 1024, 2000, 0}, 8, kNoReceipt},
      {{"body-that-fits-small-buffer-1s", 0, 1024, 1000, kSmallReceiveBuffer}, 8, kNoReceipt},
      // Readers that stop part-way; the last one's system holds the rest
      // with its window not yet back, so the draining is judged too.
      {{"stops-after-200-KiB-default-buffers-1s", kMiB, kMoreThanBuffers, 1000, 0, 200 * 1024}, 9, kExpired},
      {{"stops-after-200-KiB-small-buffer-1s", kMiB, kMoreThanBuffers, 1000, kSmallReceiveBuffer, 200 * 1024},
       9, kExpired},
      {{"stops-after-100-KiB-of-a-body-that-fits-1s", kMiB, 150 * 1024, 1000, 0, 100 * 1024}, 8, kNoReceipt},
  };
  std::vector<Pace> paces;
  double longest_bound = 0;
  for (const Case& c : cases) {
    paces.push_back(c.pace);
    longest_bound = std::max(longest_bound, 2.0 * c.pace.timeout_ms / 1000 + 1 + kLoadedMarginSeconds);
  }
  // Waiting much past the bound shows nothing more.
  const std::vector<Ended> results =
      run_paces(paces, std::chrono::milliseconds(static_cast<int>((longest_bound + 5) * 1000)));
  ASSERT_EQ(results.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.pace.name);
    const Snapshot& r = results[i].record;
    EXPECT_EQ(r.state, 7u) << r.message;
#if !defined(_WIN32)  // Winsock may take a larger body whole, which then ends (7, 8)
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(std::string(r.message), c.text);
#endif
    const double held = results[i].seconds_from_last_take();
    RecordProperty(std::string(c.pace.name) + "_ms", static_cast<int>(held * 1000));
    ASSERT_GT(results[i].accepted_ns, 0u);
    EXPECT_LT(held, 2.0 * c.pace.timeout_ms / 1000 + 1 + kLoadedMarginSeconds);
  }
}

TEST(SendPace, ASendQueuedBehindSilentReceiversOnEveryThreadProceeds) {
  // Eight silent receivers for four sender threads: two rounds of at most
  // 2T + 1 s each, then the queued send to a real receiver.
  constexpr uint32_t kTimeoutMs = 1000;
  constexpr int kThreads = 4;
  constexpr int kSilent = 2 * kThreads;
  TempDir dir;
  auto s = lane_config(TAVRIN_V2_FILE_LANE_FLAG_SENDER);
  s.sender_threads = kThreads;
  s.io_timeout_ms = kTimeoutMs;
  s.max_transfers = kSilent + 1;
  LanePtr sender = start_lane(s);
  LanePtr receiver = start_lane(lane_config(TAVRIN_V2_FILE_LANE_FLAG_RECEIVER));
  ASSERT_TRUE(sender && receiver);
  const std::string content = pattern(256 * 1024, 5);
  ASSERT_TRUE(write_file(dir.file("in"), content));
  const Pace silent = {"silent", 0, content.size(), kTimeoutMs, 0};
  std::promise<void> quit;
  const std::shared_future<void> quit_future = quit.get_future().share();
  std::vector<int> listeners(kSilent, -1);
  std::vector<std::future<void>> peers;
  const auto start = Clock::now();
  for (int i = 0; i < kSilent; ++i) {
    uint16_t port = 0;
    listeners[i] = listen_loopback(&port);
    EXPECT_GE(listeners[i], 0);
    if (listeners[i] < 0) continue;
    const int listener = listeners[i];
    peers.push_back(std::async(std::launch::async, [listener, &silent, quit_future] {
      read_at_pace(listener, silent, quit_future);
    }));
    SendSpec spec("silent-" + std::to_string(i), dir.file("in"), content, port);
    EXPECT_EQ(tavrin_v2_file_lane_submit_send(sender.get(), spec.get()), 0);
  }
  // The silent peers end only once told to: no assertion may return before.
  ReceiveSpec prepared("queued", dir.file("queued.out"), content);
  EXPECT_EQ(tavrin_v2_file_lane_prepare_receive(receiver.get(), prepared.get()), 0);
  SendSpec queued("queued", dir.file("in"), content, bound_port(receiver.get()));
  queued.spec.timeout_ms = kPatientTimeoutMs;  // not the timeout under test
  EXPECT_EQ(tavrin_v2_file_lane_submit_send(sender.get(), queued.get()), 0);
  // Two rounds, each hashing and offering before its silence is judged,
  // then a thread takes the queued send.
  const double bound = 2 * (2.0 * kTimeoutMs / 1000 + 1) + kLoadedMarginSeconds + 3;
  const auto until = start + std::chrono::milliseconds(static_cast<int>((bound + 5) * 1000));
  Snapshot q = get_record(sender.get(), "queued", kSend);
  while (q.state == TAVRIN_V2_FILE_TRANSFER_STATE_QUEUED && Clock::now() < until) {
    q = wait_taken(sender.get(), "queued");
  }
  const double taken = std::chrono::duration<double>(Clock::now() - start).count();
  if (!settled(q)) q = wait_settled(sender.get(), "queued", kSend);
  quit.set_value();
  sender.reset();
  receiver.reset();
  for (auto& p : peers) p.get();
  for (int l : listeners) close_socket(l);
  RecordProperty("queued_taken_ms", static_cast<int>(taken * 1000));
  EXPECT_EQ(q.state, 6u) << q.message;
  EXPECT_TRUE(read_file(dir.file("queued.out")) == content);
  EXPECT_LT(taken, bound);
}

}  // namespace
