// A sending lane judged against raw receivers that read its body at a steady
// pace: above the progress floor every send completes, whatever the socket
// buffers took at once; below it, or with a receiver that stops reading, the
// send still ends paused (7, 9).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "file_lane_helpers.h"
#include "v2/src/file/socket_io.h"

namespace {

using namespace tavrin_test;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kFloor = fl::kBodyFloorBytesPerSecond;
// Raw receivers keep a small receive buffer, as a slow link would: the body
// then waits in the sender's socket, not in the receiver's.
constexpr int kSmallReceiveBuffer = 2048;
// Generous: the slowest case needs a few seconds, a sanitizer build more.
constexpr auto kSettleLimit = std::chrono::seconds(120);

struct Pace {
  const char* name;
  uint64_t bytes_per_second;  // 0: reads nothing after accepting
  size_t body;
  uint32_t timeout_ms;
};

// Accepts one send, reads its body at `pace`, and answers the outcome
// (6, 1) once it has the whole body. Ends when the sender closes, `quit`
// is set, or it has answered.
void read_at_pace(int listener, const Pace& pace, const std::shared_future<void>& quit) {
  if (!wait_socket_readable(listener)) return;
  const int fd = accept_socket(listener);
  fl::Offer offer;
  const std::string accepted = status_frame(4, 0, 0, "");
  if (fd < 0 || !read_offer(fd, &offer) || !send_bytes(fd, accepted.data(), accepted.size())) {
    close_socket(fd);
    return;
  }
  // One read per twentieth of a second, so the pace is steady.
  const size_t piece = std::max<size_t>(64, pace.bytes_per_second / 20);
  std::vector<char> sink(piece);
  const auto start = Clock::now();
  uint64_t got = 0;
  bool closed = false;
  while (got < offer.file_size && !closed) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t due = std::min<uint64_t>(offer.file_size, static_cast<uint64_t>(elapsed * pace.bytes_per_second));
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

// Submits every case at once to a lane with one thread per case and waits
// for each record to settle.
std::vector<Snapshot> run_paces(const std::vector<Pace>& paces) {
  TempDir dir;
  auto c = lane_config(TAVRIN_V2_FILE_LANE_FLAG_SENDER);
  c.sender_threads = static_cast<uint32_t>(paces.size());
  LanePtr lane = start_lane(c);
  EXPECT_TRUE(lane);
  if (!lane) return {};
  std::promise<void> quit;
  const std::shared_future<void> quit_future = quit.get_future().share();
  std::vector<int> listeners;
  std::vector<std::future<void>> peers;
  std::vector<std::string> ids;
  for (size_t i = 0; i < paces.size(); ++i) {
    const Pace& p = paces[i];
    uint16_t port = 0;
    const int listener = listen_loopback(&port);
    EXPECT_GE(listener, 0);
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&kSmallReceiveBuffer),
               sizeof(kSmallReceiveBuffer));
    listeners.push_back(listener);
    const std::string content = pattern(p.body, static_cast<int>(i) + 1);
    const std::string source = dir.file("in" + std::to_string(i));
    EXPECT_TRUE(write_file(source, content));
    peers.push_back(std::async(std::launch::async, [listener, &p, quit_future] {
      read_at_pace(listener, p, quit_future);
    }));
    ids.push_back(p.name);
    SendSpec s(p.name, source, content, port);
    s.spec.timeout_ms = p.timeout_ms;
    EXPECT_EQ(tavrin_v2_file_lane_submit_send(lane.get(), s.get()), 0) << p.name;
  }
  std::vector<Snapshot> out;
  const auto limit = Clock::now() + kSettleLimit;
  for (const std::string& id : ids) {
    Snapshot s = get_record(lane.get(), id, kSend);
    while (!settled(s) && Clock::now() < limit) s = wait_settled(lane.get(), id, kSend);
    out.push_back(s);
  }
  quit.set_value();
  lane.reset();
  for (auto& p : peers) p.get();
  for (int l : listeners) close_socket(l);
  return out;
}

// Runs the paces and expects each send to end (state, result, text).
void expect_each_ends(const std::vector<Pace>& paces, uint32_t state, uint32_t result, const std::string& text) {
  const std::vector<Snapshot> results = run_paces(paces);
  ASSERT_EQ(results.size(), paces.size());
  for (size_t i = 0; i < paces.size(); ++i) {
    SCOPED_TRACE(paces[i].name);
    EXPECT_EQ(results[i].state, state) << results[i].message;
    EXPECT_EQ(results[i].result, result);
    EXPECT_EQ(std::string(results[i].message), text);
  }
}

TEST(SendPace, ReceiversReadingSteadilyAboveTheFloorGetTheWholeBody) {
  TAVRIN_SKIP_ON_WINDOWS("Winsock does not tell what a socket still holds; the sender counts what it took");
  // Each body takes the receiver about four seconds to read, far longer
  // than one I/O timeout, and each is taken by the sender's socket almost
  // at once.
  const std::vector<Pace> paces = {
      {"one-and-a-half-floors", kFloor * 3 / 2, 6 * 1024, 2000},
      {"eight-floors", kFloor * 8, 32 * 1024, 2000},
      {"sixty-four-floors", kFloor * 64, 256 * 1024, 2000},
      {"one-mib-a-second", 1024 * 1024, 4 * 1024 * 1024, 2000},
  };
  expect_each_ends(paces, 6, 1, "");
}

TEST(SendPace, ReceiversBelowTheFloorOrSilentStillEndTheSend) {
  // Far more than any buffer takes, so no body can end by itself.
  const std::vector<Pace> paces = {
      {"silent", 0, 4 * 1024 * 1024, 1000},
      {"a-byte-a-second", 1, 4 * 1024 * 1024, 1000},
      {"half-the-floor", kFloor / 2, 4 * 1024 * 1024, 1000},
  };
  expect_each_ends(paces, 7, 9, "file send deadline expired");
}

}  // namespace
