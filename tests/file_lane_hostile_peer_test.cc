// Peers that hold a lane's thread without breaking the protocol: a sender
// that trickles its body, a receiver that trickles its replies; and a
// receiver that ends a transfer early, whose outcome must still reach the
// sender.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#endif

#include "file_lane_helpers.h"
#include "v2/src/file/engines.h"

namespace {

using namespace tavrin_test;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kIoTimeoutMs = 1000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sends `bytes` one byte per `gap_ms` until all are out, the peer answers
// or closes, or `limit_ms` passes; the bytes sent.
size_t trickle(int fd, const std::string& bytes, int gap_ms, int limit_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
  size_t sent = 0;
  while (sent < bytes.size() && Clock::now() < end) {
    if (!send_bytes(fd, bytes.data() + sent, 1)) break;
    ++sent;
    // The gap is the peer's pace; it ends early once the lane answers.
    if (wait_socket_readable(fd, gap_ms)) break;
  }
  return sent;
}

// Connects to a receiving lane, offers `id` and reads its acceptance; the
// socket.
int offer_accepted_raw(uint16_t port, const std::string& id, const std::string& content) {
  // Hashed before connecting: the offer must be in within one I/O timeout
  // of the accept, and a large file hashes slowly in a sanitizer build.
  const std::string offer = offer_frame(id, kToken, content);
  const int fd = connect_loopback(port);
  EXPECT_TRUE(send_bytes(fd, offer.data(), offer.size()));
  fl::Status status;
  EXPECT_TRUE(read_status(fd, &status));
  EXPECT_EQ(status.state, 4u);
  return fd;
}

// A directory in the place of a prepared receive's checkpoint record makes
// every later checkpoint fail.
void break_checkpoints(const std::string& destination) {
  const std::string record = destination + ".tavrin-part.checkpoint";
  ASSERT_EQ(unlink(record.c_str()), 0);
  ASSERT_TRUE(std::filesystem::create_directory(record));
  ASSERT_TRUE(write_file(record + "/keep", "x"));
}

// --- a receiving lane against trickling senders ------------------------------

class TricklingSender : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = lane_config(TAVRIN_V2_FILE_LANE_FLAG_RECEIVER);
    c.io_timeout_ms = kIoTimeoutMs;
    c.receiver_threads = 1;  // the thread a trickler would hold
    receiver_ = start_lane(c);
    ASSERT_TRUE(receiver_);
    port_ = bound_port(receiver_.get());
    auto s = lane_config(TAVRIN_V2_FILE_LANE_FLAG_SENDER);
    s.io_timeout_ms = kIoTimeoutMs;
    sender_ = start_lane(s);
    ASSERT_TRUE(sender_);
  }
  // Offers `id` raw and reads the acceptance; the socket.
  int offer_accepted(const std::string& id, const std::string& content) {
    ReceiveSpec r(id, dir_.file(id + ".out"), content);
    EXPECT_EQ(tavrin_v2_file_lane_prepare_receive(receiver_.get(), r.get()), 0);
    return offer_accepted_raw(port_, id, content);
  }

  TempDir dir_;
  LanePtr receiver_, sender_;
  uint16_t port_ = 0;
};

// A body that only stays alive is paused as a stalled one is, within a
// few I/O timeouts, and the thread is free: the same transfer resumes from
// its checkpoint through a real sender and completes. A body that is slow
// but above the floor, in one chunk that spans several intervals, arrives.
TEST_F(TricklingSender, ABodyBelowTheFloorPausesAndResumesFromItsCheckpoint) {
  const std::string content = pattern(200000, 7);
  const int fd = offer_accepted("slow", content);
  ASSERT_TRUE(send_bytes(fd, content.data(), 100000));
  const auto start = Clock::now();
  // Two bytes a second: each comes long before the I/O timeout.
  const size_t trickled = trickle(fd, content.substr(100000), 500, 30000);
  const double held = seconds_since(start);
  fl::Status status;
  ASSERT_TRUE(read_status(fd, &status));
  close_socket(fd);
  RecordProperty("thread_held_ms", static_cast<int>(held * 1000));
  EXPECT_LT(held, 5.0 * kIoTimeoutMs / 1000) << trickled << " bytes trickled";
  EXPECT_EQ(status.state, 7u);
  EXPECT_EQ(status.result, 9u);
  EXPECT_EQ(status.offset, 65536u);
  EXPECT_EQ(status.message, "file transfer paused");
  const Snapshot r = wait_settled(receiver_.get(), "slow", kReceive);
  EXPECT_EQ(r.state, 7u);
  EXPECT_EQ(r.result, 9u);
  EXPECT_EQ(r.committed_offset, 65536u);
  EXPECT_EQ(std::string(r.message), "file body receive interrupted");

  ASSERT_TRUE(write_file(dir_.file("slow.in"), content));
  SendSpec s("slow", dir_.file("slow.in"), content, port_);
  s.spec.timeout_ms = kPatientTimeoutMs;
  ASSERT_EQ(tavrin_v2_file_lane_submit_send(sender_.get(), s.get()), 0);
  EXPECT_EQ(wait_settled(sender_.get(), "slow", kSend).state, 6u);
  EXPECT_EQ(wait_settled(receiver_.get(), "slow", kReceive).state, 6u);
  EXPECT_EQ(read_file(dir_.file("slow.out")), content);

  // 5 KiB/s, five times the floor at this timeout: 12 KiB in one chunk.
  const std::string small = pattern(12 * 1024, 8);
  const int paced = offer_accepted("paced", small);
  for (size_t at = 0; at < small.size(); at += 1024) {
    ASSERT_TRUE(send_bytes(paced, small.data() + at, 1024));
    if (at + 1024 < small.size()) {
      ASSERT_FALSE(wait_socket_readable(paced, 200)) << "answered at " << at;
    }
  }
  ASSERT_TRUE(read_status(paced, &status));
  close_socket(paced);
  EXPECT_EQ(status.state, 6u);
  EXPECT_EQ(read_file(dir_.file("paced.out")), small);
}

// --- a sending lane against trickling receivers -------------------------------

// Each reply the sender waits for (the offer's answer, the final status)
// has one deadline of one I/O timeout: a receiver that trickles it ends the
// send by then, and the send queued behind it proceeds at once.
TEST(TricklingReceiver, EachReplyHasOneDeadlineAndQueuedSendsProceed) {
  TempDir dir;
  auto s = lane_config(TAVRIN_V2_FILE_LANE_FLAG_SENDER);
  s.io_timeout_ms = kIoTimeoutMs;
  s.sender_threads = 1;
  LanePtr sender = start_lane(s);
  auto r = lane_config(TAVRIN_V2_FILE_LANE_FLAG_RECEIVER);
  LanePtr receiver = start_lane(r);
  ASSERT_TRUE(sender && receiver);
  uint16_t hostile_port = 0;
  const int listener = listen_loopback(&hostile_port);
  ASSERT_GE(listener, 0);
  const std::string content = pattern(100000, 4);
  ASSERT_TRUE(write_file(dir.file("in"), content));
  struct Case {
    const char* name;
    bool accept_first;  // trickle the final status instead of the answer
    const char* text;
  } cases[] = {
      {"the offer's answer", false, "file offer exchange failed"},
      {"the final status", true, "terminal file receipt was not received"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "hostile-" + std::to_string(round);
    const std::string queued = "queued-" + std::to_string(round++);
    auto peer = std::async(std::launch::async, [&] {
      if (!wait_socket_readable(listener)) return;
      const int fd = accept_socket(listener);
      fl::Offer offer;
      std::string body(content.size(), '\0');
      if (read_offer(fd, &offer) && c.accept_first) {
        const std::string accepted = status_frame(4, 0, 0, "");
        if (!send_bytes(fd, accepted.data(), accepted.size()) || !recv_bytes(fd, body.data(), body.size())) {
          close_socket(fd);
          return;
        }
      }
      // 28 bytes at two a second would take 14 s.
      trickle(fd, status_frame(6, 1, content.size(), ""), 500, 30000);
      close_socket(fd);
    });
    SendSpec hostile(id, dir.file("in"), content, hostile_port);
    ReceiveSpec prepared(queued, dir.file(queued + ".out"), content);
    ASSERT_EQ(tavrin_v2_file_lane_prepare_receive(receiver.get(), prepared.get()), 0);
    SendSpec legitimate(queued, dir.file("in"), content, bound_port(receiver.get()));
    legitimate.spec.timeout_ms = kPatientTimeoutMs;
    const auto start = Clock::now();
    ASSERT_EQ(tavrin_v2_file_lane_submit_send(sender.get(), hostile.get()), 0);
    ASSERT_EQ(tavrin_v2_file_lane_submit_send(sender.get(), legitimate.get()), 0);
    const Snapshot h = wait_settled(sender.get(), id, kSend);
    const double held = seconds_since(start);
    wait_taken(sender.get(), queued);
    const double taken = seconds_since(start);
    const Snapshot q = wait_settled(sender.get(), queued, kSend);
    RecordProperty(std::string("thread_held_ms_") + std::to_string(round), static_cast<int>(held * 1000));
    RecordProperty(std::string("queued_taken_ms_") + std::to_string(round), static_cast<int>(taken * 1000));
    EXPECT_EQ(h.state, 7u);
    EXPECT_EQ(h.result, 8u);
    EXPECT_EQ(std::string(h.message), c.text);
    EXPECT_LT(held, 5.0 * kIoTimeoutMs / 1000);
    // The thread is free once the hostile send has ended, not once the
    // trickle does.
    EXPECT_LT(taken, 5.0 * kIoTimeoutMs / 1000 + 2);
    EXPECT_EQ(q.state, 6u) << q.message;
    peer.get();
  }
  close_socket(listener);
}

// --- a receiver that ends the transfer early ---------------------------------

#if !defined(_WIN32)
// Writes past `bytes` fail (EFBIG) for the whole process while this lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes) {
    previous_handler_ = signal(SIGXFSZ, SIG_IGN);
    ok_ = getrlimit(RLIMIT_FSIZE, &saved_) == 0;
    struct rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ok_ = ok_ && setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_handler_);
  }
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_ = {};
  void (*previous_handler_)(int) = nullptr;
  bool ok_ = false;
};
#endif

// The receiver fails the first body chunk, once.
class InternalFailureOnce {
 public:
  InternalFailureOnce() {
    fl::set_receiver_fault_hook(
        [](fl::ReceiverFault at, void* argument) {
          return at == fl::ReceiverFault::kBodyChunk && !static_cast<std::atomic<bool>*>(argument)->exchange(true);
        },
        &fired_);
  }
  ~InternalFailureOnce() { fl::set_receiver_fault_hook(nullptr, nullptr); }

 private:
  std::atomic<bool> fired_{false};
};

// A receive that fails midway with most of the body still on its way: the
// receiver half-closes after its status and drains, and the sender reads
// that status, so the send record carries the receiver's own outcome, in
// every round and at every point of failure.
TEST(EarlyEndingReceiver, TheSenderRecordsTheReceiversOwnOutcome) {
  TempDir dir;
  auto s = lane_config(TAVRIN_V2_FILE_LANE_FLAG_SENDER);
  s.io_timeout_ms = 2000;
  LanePtr sender = start_lane(s);
  auto r = lane_config(TAVRIN_V2_FILE_LANE_FLAG_RECEIVER);
  r.io_timeout_ms = 2000;
  r.checkpoint_interval_bytes = 1 * kMiB;
  LanePtr receiver = start_lane(r);
  ASSERT_TRUE(sender && receiver);
  const uint16_t port = bound_port(receiver.get());
  // Far more than the socket buffers hold, so the receiver ends with body
  // bytes unread.
  const std::string content = pattern(24 * kMiB, 11);
  ASSERT_TRUE(write_file(dir.file("in"), content));
  const FileDigest digest(content);
  enum class Fault { kWriteFails, kCheckpointFails, kInternal };
  struct Case {
    const char* name;
    Fault fault;
    uint64_t at;  // where writes start failing
    uint32_t state, result;
  };
  std::vector<Case> cases;
#if !defined(_WIN32)
  for (uint64_t at = 0; at < 12; ++at) {
    cases.push_back({"write fails", Fault::kWriteFails, at * 1536 * 1024 + 4096, 7, 6});
  }
#endif
  for (int i = 0; i < 4; ++i) cases.push_back({"checkpoint fails", Fault::kCheckpointFails, 0, 9, 6});
  for (int i = 0; i < 4; ++i) cases.push_back({"internal failure", Fault::kInternal, 0, 9, 13});
  int round = 0;
  for (const Case& c : cases) {
    const std::string id = "early-" + std::to_string(round++);
    SCOPED_TRACE(std::string(c.name) + " " + id);
    ReceiveSpec prepared(id, dir.file(id + ".out"), digest);
    ASSERT_EQ(tavrin_v2_file_lane_prepare_receive(receiver.get(), prepared.get()), 0);
    if (c.fault == Fault::kCheckpointFails) break_checkpoints(dir.file(id + ".out"));
    SendSpec send(id, dir.file("in"), digest, port);
    Snapshot got, sent;
    {
#if !defined(_WIN32)
      std::unique_ptr<FileSizeLimit> limit;
      if (c.fault == Fault::kWriteFails) {
        limit = std::make_unique<FileSizeLimit>(c.at);
        ASSERT_TRUE(limit->ok());
      }
#endif
      std::unique_ptr<InternalFailureOnce> internal;
      if (c.fault == Fault::kInternal) internal = std::make_unique<InternalFailureOnce>();
      ASSERT_EQ(tavrin_v2_file_lane_submit_send(sender.get(), send.get()), 0);
      got = wait_settled(receiver.get(), id, kReceive);
      sent = wait_settled(sender.get(), id, kSend);
    }
    EXPECT_EQ(got.state, c.state) << got.message;
    EXPECT_EQ(got.result, c.result) << got.message;
    EXPECT_EQ(sent.state, got.state) << sent.message;
    EXPECT_EQ(sent.result, got.result) << sent.message;
    EXPECT_EQ(sent.committed_offset, got.committed_offset);
    if (c.fault == Fault::kCheckpointFails) std::filesystem::remove_all(dir.file(id + ".out.tavrin-part.checkpoint"));
    // Paused records are never pruned: make room for the next round.
    EXPECT_EQ(tavrin_v2_file_lane_forget_transfer(receiver.get(), id.c_str(), kReceive), 0);
    EXPECT_EQ(tavrin_v2_file_lane_forget_transfer(sender.get(), id.c_str(), kSend), 0);
  }
}

}  // namespace

// A receiver that closes with the body still coming resets the connection,
// and the sender's body send fails; the status it sent before is already
// with the sender and is still the outcome.
TEST(EarlyEndingReceiver, ASenderWhoseBodyIsCutStillReadsTheStatusSentBefore) {
  TempDir dir;
  auto s = lane_config(TAVRIN_V2_FILE_LANE_FLAG_SENDER);
  s.io_timeout_ms = 2000;
  LanePtr sender = start_lane(s);
  ASSERT_TRUE(sender);
  uint16_t port = 0;
  const int listener = listen_loopback(&port);
  ASSERT_GE(listener, 0);
  const std::string content = pattern(16 * kMiB, 12);
  ASSERT_TRUE(write_file(dir.file("in"), content));
  SendSpec send("cut", dir.file("in"), content, port);
  ASSERT_EQ(tavrin_v2_file_lane_submit_send(sender.get(), send.get()), 0);
  ASSERT_TRUE(wait_socket_readable(listener));
  const int fd = accept_socket(listener);
  fl::Offer offer;
  ASSERT_TRUE(read_offer(fd, &offer));
  const std::string accepted = status_frame(4, 0, 0, "");
  ASSERT_TRUE(send_bytes(fd, accepted.data(), accepted.size()));
  std::vector<char> some(65536);
  ASSERT_TRUE(recv_bytes(fd, some.data(), some.size()));
  const std::string failed = status_frame(9, 6, 0, "durable checkpoint publication failed");
  ASSERT_TRUE(send_bytes(fd, failed.data(), failed.size()));
  close_socket(fd);  // with body bytes unread: a reset
  const Snapshot got = wait_settled(sender.get(), "cut", kSend);
  EXPECT_EQ(got.state, 9u);
  EXPECT_EQ(got.result, 6u);
  EXPECT_EQ(std::string(got.message), "durable checkpoint publication failed");
  close_socket(listener);
}

// The receiver's half of it: after a failed checkpoint it reads the rest of
// the body, so a sender that only looks for the status once its body is out
// finds it; a sender that neither sends nor closes is cut off after one I/O
// timeout.
TEST(EarlyEndingReceiver, TheReceiverDrainsTheBodyAfterItsStatusForOneIoTimeout) {
  TempDir dir;
  auto c = lane_config(TAVRIN_V2_FILE_LANE_FLAG_RECEIVER);
  c.io_timeout_ms = kIoTimeoutMs;
  c.checkpoint_interval_bytes = 65536;
  c.receiver_threads = 1;
  LanePtr receiver = start_lane(c);
  ASSERT_TRUE(receiver);
  const uint16_t port = bound_port(receiver.get());
  const std::string content = pattern(8 * kMiB, 13);
  const std::string unknown = offer_frame("unknown", kToken, content);
  for (const bool sends_all : {true, false}) {
    SCOPED_TRACE(sends_all ? "the sender sends all" : "the sender sits silent");
    const std::string id = sends_all ? "drained" : "silent";
    ReceiveSpec prepared(id, dir.file(id + ".out"), content);
    ASSERT_EQ(tavrin_v2_file_lane_prepare_receive(receiver.get(), prepared.get()), 0);
    break_checkpoints(dir.file(id + ".out"));
    const int fd = offer_accepted_raw(port, id, content);
    fl::Status status;
    const size_t sent = sends_all ? content.size() : 4 * 65536;
    ASSERT_TRUE(send_bytes(fd, content.data(), sent));
    const auto start = Clock::now();
    ASSERT_TRUE(read_status(fd, &status));
    EXPECT_EQ(status.state, 9u);
    EXPECT_EQ(status.result, 6u);
    EXPECT_EQ(status.message, "durable checkpoint publication failed");
    EXPECT_TRUE(peer_closed(fd));  // the receiver's half-close
    // The one receiver thread is free again: the next connection is served.
    const int next = connect_loopback(port);
    ASSERT_TRUE(send_bytes(next, unknown.data(), unknown.size()));
    ASSERT_TRUE(read_status(next, &status));
    EXPECT_EQ(status.result, 2u);
    const double freed = seconds_since(start);
    close_socket(next);
    close_socket(fd);
    EXPECT_LT(freed, 5.0 * kIoTimeoutMs / 1000);
    RecordProperty(std::string("thread_freed_ms_") + id, static_cast<int>(freed * 1000));
  }
}

namespace {

// --- a receiver that reads the body slowly -----------------------------------

// The peer accepts the offer, then reads the body `bytes_per_read` at a time,
// one read per `gap_ms`, until `done` is set, the sender closes or `limit_ms`
// passes. Small buffers keep the kernel from taking the body for it.
void read_body_slowly(int listener, const std::shared_future<void>& done, size_t bytes_per_read, int gap_ms,
                      int limit_ms) {
  if (!wait_socket_readable(listener)) return;
  const int fd = accept_socket(listener);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof(small));
  fl::Offer offer;
  const std::string accepted = status_frame(4, 0, 0, "");
  if (read_offer(fd, &offer) && send_bytes(fd, accepted.data(), accepted.size())) {
    const auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
    std::vector<char> sink(bytes_per_read);
    while (Clock::now() < end) {
      if (!wait_socket_readable(fd, kIoTimeoutMs)) continue;
      if (tavrin::v2::port::Recv(fd, sink.data(), sink.size()) <= 0) break;
      // The gap is the peer's pace; it ends early once the test is done.
      if (done.wait_for(std::chrono::milliseconds(gap_ms)) == std::future_status::ready) break;
    }
  }
  close_socket(fd);
}

}  // namespace

TEST(SlowReadingReceiver, ABodyReadBelowTheFloorFreesTheSenderAndQueuedSendsProceed) {
  TempDir dir;
  auto s = lane_config(TAVRIN_V2_FILE_LANE_FLAG_SENDER);
  s.io_timeout_ms = kIoTimeoutMs;
  s.sender_threads = 1;
  LanePtr sender = start_lane(s);
  LanePtr receiver = start_lane(lane_config(TAVRIN_V2_FILE_LANE_FLAG_RECEIVER));
  ASSERT_TRUE(sender && receiver);
  uint16_t hostile_port = 0;
  const int listener = listen_loopback(&hostile_port);
  ASSERT_GE(listener, 0);
  const int small = 4096;
  setsockopt(listener, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof(small));
  // Far more than the socket buffers hold, so the body cannot end by itself.
  const std::string content = pattern(4 * kMiB, 7);
  ASSERT_TRUE(write_file(dir.file("in"), content));
  std::promise<void> done;
  const std::shared_future<void> done_future = done.get_future().share();
  // 64 bytes every 100 ms: 640 B/s, below the floor of 1 KiB/s.
  auto peer = std::async(std::launch::async, [&] { read_body_slowly(listener, done_future, 64, 100, 30000); });
  SendSpec hostile("slow-reader", dir.file("in"), content, hostile_port);
  ReceiveSpec prepared("queued", dir.file("queued.out"), content);
  ASSERT_EQ(tavrin_v2_file_lane_prepare_receive(receiver.get(), prepared.get()), 0);
  SendSpec legitimate("queued", dir.file("in"), content, bound_port(receiver.get()));
  legitimate.spec.timeout_ms = kPatientTimeoutMs;
  const auto start = Clock::now();
  ASSERT_EQ(tavrin_v2_file_lane_submit_send(sender.get(), hostile.get()), 0);
  ASSERT_EQ(tavrin_v2_file_lane_submit_send(sender.get(), legitimate.get()), 0);
  const Snapshot h = wait_settled(sender.get(), "slow-reader", kSend);
  const double held = seconds_since(start);
  wait_taken(sender.get(), "queued");
  const double taken = seconds_since(start);
  done.set_value();
  const Snapshot q = wait_settled(sender.get(), "queued", kSend);
  peer.get();
  close_socket(listener);
  RecordProperty("thread_held_ms", static_cast<int>(held * 1000));
  RecordProperty("queued_taken_ms", static_cast<int>(taken * 1000));
  // Ended as a body the receiver stops reading ends: paused, resumable.
  EXPECT_EQ(h.state, 7u);
  EXPECT_EQ(h.result, 9u);  // -6: the send timed out
  EXPECT_EQ(std::string(h.message), "file send deadline expired");
  EXPECT_LT(h.bytes_transferred, content.size());
  EXPECT_LT(held, 6.0 * kIoTimeoutMs / 1000);
  EXPECT_LT(taken, 6.0 * kIoTimeoutMs / 1000 + 3);
  EXPECT_EQ(q.state, 6u) << q.message;
}
