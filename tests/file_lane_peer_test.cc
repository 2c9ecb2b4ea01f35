// Fake peers on a raw socket: what a receiving lane answers to offers it
// must refuse, bodies that stall or lie, and what a sending lane makes of
// receivers that break the protocol.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "file_lane_helpers.h"
#include "v2/src/file/engines.h"
#include "v2/src/file/receive_slots.h"

namespace {

using namespace tavrin_test;

// The single transfer id prepared by start() in every ReceivingLane test.
constexpr char kId[] = "peer-1";

class ReceivingLane : public ::testing::Test {
 protected:
  // Each test calls this first: it starts a receiver lane with the given timeout and checkpoint
  // interval, then prepares kId for content_ into dir_/out. A failed ASSERT returns only from
  // start(), but the test is already marked failed.
  void start(uint32_t io_timeout_ms = 5000, uint64_t checkpoint_interval_bytes = 0) {
    auto c = lane_config(TAVRIN_V2_FILE_LANE_FLAG_RECEIVER);
    c.io_timeout_ms = io_timeout_ms;
    c.checkpoint_interval_bytes = checkpoint_interval_bytes;
    c.progress_interval_bytes = 1;  // every chunk shows on the record
    c.receiver_threads = 2;
    lane_ = start_lane(c);
    ASSERT_TRUE(lane_);
    port_ = bound_port(lane_.get());
    // The spec is built from content_, so an offer is accepted only if it carries this content's
    // size and digest.
    ReceiveSpec r(kId, dir_.file("out"), content_);
    ASSERT_EQ(tavrin_v2_file_lane_prepare_receive(lane_.get(), r.get()), 0);
  }
  // Connects and sends raw bytes; the socket.
  int offer(const std::string& bytes) {
    // The reply is not read here; the caller owns the returned socket and closes it.
    const int fd = connect_loopback(port_);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(send_bytes(fd, bytes.data(), bytes.size()));
    return fd;
  }
  fl::Status answer_to(const std::string& bytes) {
    // Reads exactly one status, then closes the socket. This suits offers the receiver answers
    // once and for all.
    const int fd = offer(bytes);
    fl::Status status;
    EXPECT_TRUE(read_status(fd, &status));
    close_socket(fd);
    return status;
  }
  void expect_status(const fl::Status& s, uint32_t state, uint32_t result, uint64_t offset, const std::string& text) {
    EXPECT_EQ(s.state, state);
    EXPECT_EQ(s.result, result);
    EXPECT_EQ(s.offset, offset);
    EXPECT_EQ(s.message, text);
  }

  TempDir dir_;
  // 200000 bytes is three 65536-byte chunks (196608) plus 3392 bytes.
  std::string content_ = pattern(200000, 5);
  LanePtr lane_;
  uint16_t port_ = 0;
};

TEST_F(ReceivingLane, RefusedOffersGetTheirExactReplyAndLeaveTheRecordAlone) {
  start();
  // Snapshot taken before the refusals, so the sequence comparison below shows none of them
  // touched the record.
  const Snapshot before = get_record(lane_.get(), kId, kReceive);
  std::string other = content_;
  // Flipping one bit of byte 7 keeps the size and changes only the digest.
  other[7] ^= 1;
  const std::string token = kToken;
  std::string last_byte = token;
  // The last-byte token keeps the length, so only the content comparison of the token can refuse
  // it.
  last_byte.back() ^= 1;
  const std::string bad_magic = "\x08\x00\x00\x00XXXXXXXX";
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t result;
    const char* text;
  } cases[] = {
      {"unknown id", offer_frame("nobody", token, content_), 2, "transfer was not prepared by the receiver host"},
      {"token last byte", offer_frame(kId, last_byte, content_), 3, "authorization token mismatch"},
      {"token one byte longer", offer_frame(kId, token + "x", content_), 3, "authorization token mismatch"},
      {"token one byte shorter", offer_frame(kId, token.substr(1), content_), 3, "authorization token mismatch"},
      {"size", offer_frame(kId, token, content_ + "x"), 4, "file size or SHA-256 mismatch"},
      {"digest", offer_frame(kId, token, other), 4, "file size or SHA-256 mismatch"},
      {"not an offer", bad_magic, 11, "invalid file offer"},
      {"length 0", std::string("\0\0\0\0", 4), 11, "invalid file offer"},
      {"length 513", std::string("\x01\x02\0\0", 4), 11, "invalid file offer"},
  };
  // Each refusal answers with state 8 and offset 0, plus the case's own result and text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_status(answer_to(c.bytes), 8, c.result, 0, c.text);
  }
  const Snapshot after = get_record(lane_.get(), kId, kReceive);
  // The record stays in state 1, the state start() left it in, with the same sequence.
  EXPECT_EQ(after.state, 1u);
  EXPECT_EQ(after.sequence, before.sequence);
}

TEST_F(ReceivingLane, ASecondOfferOfARunningReceiveIsAlreadyActive) {
  start();
  // The first connection stays open after its acceptance, so the receive is still running when the
  // second offer comes.
  const int first = offer(offer_frame(kId, kToken, content_));
  fl::Status accepted;
  ASSERT_TRUE(read_status(first, &accepted));
  // An acceptance is state 4, result 0, at offset 0, since nothing is committed yet.
  expect_status(accepted, 4, 0, 0, "");
  expect_status(answer_to(offer_frame(kId, kToken, content_)), 8, 10, 0, "transfer is already active");
  close_socket(first);
}

TEST_F(ReceivingLane, WrongContentFailsTheDigestAndResetsTheStaging) {
  start();
  const int fd = offer(offer_frame(kId, kToken, content_));
  fl::Status status;
  ASSERT_TRUE(read_status(fd, &status));
  std::string lie = content_;
  // The body keeps its length but one bit of byte 100 differs, so only the final digest check can
  // catch it.
  lie[100] ^= 0x40;
  ASSERT_TRUE(send_bytes(fd, lie.data(), lie.size()));
  ASSERT_TRUE(read_status(fd, &status));
  close_socket(fd);
  expect_status(status, 9, 7, 0, "received file SHA-256 mismatch; staging reset");
  const Snapshot s = wait_settled(lane_.get(), kId, kReceive);
  EXPECT_EQ(s.state, 9u);
  EXPECT_EQ(s.result, 7u);
  EXPECT_EQ(s.committed_offset, 0u);
  // The staging file reads back as empty, and the final output was never created.
  EXPECT_EQ(read_file(dir_.file("out.tavrin-part")), "");
  EXPECT_FALSE(file_exists(dir_.file("out")));
}

// An offer that arrives while a re-prepare redoes the storage would write
// into a staging file about to be truncated: it is refused as busy.
TEST_F(ReceivingLane, AnOfferDuringAReprepareIsAlreadyActive) {
  start();
  fl::Status during;
  // Counting calls proves the hook fired exactly once during the re-prepare.
  int calls = 0;
  std::function<void()> offer_during = [&] {
    ++calls;
    during = answer_to(offer_frame(kId, kToken, content_));
  };
  // The hook takes a plain callback and a void pointer, so a captureless lambda casts the pointer
  // back to the std::function and calls it. The hook is set through a free function rather than on
  // the lane, so it is cleared right after the call.
  fl::set_prepare_storage_hook([](void* argument) { (*static_cast<std::function<void()>*>(argument))(); },
                               &offer_during);
  ReceiveSpec again(kId, dir_.file("out"), content_);
  const tavrin_v2_status_t rc = tavrin_v2_file_lane_prepare_receive(lane_.get(), again.get());
  fl::set_prepare_storage_hook(nullptr, nullptr);
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(calls, 1);
  expect_status(during, 8, 10, 0, "transfer is already active");
  EXPECT_EQ(get_record(lane_.get(), kId, kReceive).state, 1u);
  // Once prepared, the same offer is taken.
  const int fd = offer(offer_frame(kId, kToken, content_));
  fl::Status status;
  ASSERT_TRUE(read_status(fd, &status));
  expect_status(status, 4, 0, 0, "");
  close(fd);
}

// The receiver fails where the hook says, once.
class ReceiverFaultOnce {
 public:
  // Installs the receiver fault hook for this object's lifetime, so the object must stay alive
  // until the faulting exchange ends.
  explicit ReceiverFaultOnce(fl::ReceiverFault point) : point_(point) {
    fl::set_receiver_fault_hook(
        [](fl::ReceiverFault at, void* argument) {
          auto* self = static_cast<ReceiverFaultOnce*>(argument);
          // exchange(true) returns the previous value. Only the first caller to reach the chosen
          // point sees false and fires, even with two receiver threads racing.
          return at == self->point_ && !self->fired_.exchange(true);
        },
        this);
  }
  ~ReceiverFaultOnce() { fl::set_receiver_fault_hook(nullptr, nullptr); }

 private:
  const fl::ReceiverFault point_;
  std::atomic<bool> fired_{false};
};

// Failures inside the receiver leave the transfer offerable again: an
// internal failure settles the record and frees the slot; a staging file
// that cannot be read back keeps it and its checkpoint, so the next offer
// resumes at the end and only verifies.
TEST_F(ReceivingLane, ReceiverFailuresLeaveTheTransferOfferable) {
  // 200000 bytes, from content_.
  const uint64_t size = content_.size();
  struct Case {
    const char* name;
    fl::ReceiverFault point;
    uint32_t state, result;
    size_t sent;  // all the body offered before the receiver fails
    uint64_t peer_offset, committed;
    const char* peer_text;
    const char* record_text;
  } cases[] = {
      {"internal failure", fl::ReceiverFault::kBodyChunk, 9, 13, 65536, 0, 0, "file receiver failed internally",
       "file receiver failed internally"},
      {"staging read failure", fl::ReceiverFault::kVerifyRead, 7, 6, size, size, size, "file transfer paused",
       "staging file read failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a fresh lane and no final output. Resetting an empty lane_ on the
    // first pass does nothing.
    lane_.reset();
    std::filesystem::remove(dir_.file("out"));
    start();
    {
      ReceiverFaultOnce fault(c.point);
      const int fd = offer(offer_frame(kId, kToken, content_));
      fl::Status status;
      ASSERT_TRUE(read_status(fd, &status));
      expect_status(status, 4, 0, 0, "");
      // No more than the receiver reads, so its close cannot reset the
      // connection before the status arrives.
      ASSERT_TRUE(send_bytes(fd, content_.data(), c.sent));
      ASSERT_TRUE(read_status(fd, &status));
      close(fd);
      expect_status(status, c.state, c.result, c.peer_offset, c.peer_text);
      const Snapshot s = wait_settled(lane_.get(), kId, kReceive);
      EXPECT_EQ(s.state, c.state);
      EXPECT_EQ(s.result, c.result);
      EXPECT_EQ(s.committed_offset, c.committed);
      EXPECT_EQ(std::string(s.message), c.record_text);
    }
    // Only the staging-read case keeps the full staging file and its checkpoint file.
    if (c.committed == size) {
      EXPECT_EQ(read_file(dir_.file("out.tavrin-part")), content_);
      EXPECT_TRUE(file_exists(dir_.file("out.tavrin-part.checkpoint")));
    }
    // The slot is idle again: the offer is taken at the committed offset
    // and the transfer completes.
    const int fd = offer(offer_frame(kId, kToken, content_));
    fl::Status status;
    ASSERT_TRUE(read_status(fd, &status));
    // The new offer is accepted at the committed offset: 0 for the internal failure, so the whole
    // body is resent. For the staging failure it is 200000, so zero body bytes follow and only
    // verification runs.
    expect_status(status, 4, 0, c.committed, "");
    ASSERT_TRUE(send_bytes(fd, content_.data() + c.committed, size - c.committed));
    ASSERT_TRUE(read_status(fd, &status));
    close(fd);
    expect_status(status, 6, 1, size, "");
    EXPECT_EQ(read_file(dir_.file("out")), content_);
    EXPECT_TRUE(no_staging_left(dir_.file("out")));
  }
}

// The first checkpoint fails while later bytes keep arriving: the outcome
// is the one of a body that stopped at that checkpoint.
TEST_F(ReceivingLane, AFailedCheckpointFailsTheReceiveAtItsOffset) {
  // Checkpoints every 65536 bytes. prepare must already have created the checkpoint file, since
  // the unlink below is asserted to succeed.
  start(5000, 65536);
  // A directory in the record's place makes every later record rename fail.
  const std::string record = dir_.file("out.tavrin-part.checkpoint");
  ASSERT_EQ(unlink(record.c_str()), 0);
  ASSERT_TRUE(std::filesystem::create_directory(record));
  ASSERT_TRUE(write_file(record + "/keep", "x"));
  const int fd = offer(offer_frame(kId, kToken, content_));
  fl::Status status;
  ASSERT_TRUE(read_status(fd, &status));
  // The receiver drains the rest of the body after its status, so no reset
  // can take the status with it: it always arrives, and it is exact.
  (void)send_bytes(fd, content_.data(), content_.size());
  ASSERT_TRUE(read_status(fd, &status));
  // Offset 0: the failed first checkpoint committed nothing, though the record below counts 65536
  // bytes transferred.
  expect_status(status, 9, 6, 0, "durable checkpoint publication failed");
  close(fd);
  const Snapshot s = wait_settled(lane_.get(), kId, kReceive);
  EXPECT_EQ(s.state, 9u);
  EXPECT_EQ(s.result, 6u);
  EXPECT_EQ(s.bytes_transferred, 65536u);
  EXPECT_EQ(s.committed_offset, 0u);
  EXPECT_EQ(std::string(s.message), "durable checkpoint publication failed");
}

TEST_F(ReceivingLane, AStalledBodyHitsTheIoTimeoutAndPauses) {
  start(300);
  const int fd = offer(offer_frame(kId, kToken, content_));
  fl::Status status;
  ASSERT_TRUE(read_status(fd, &status));
  // 70000 bytes is 65536 plus 4464. Only the whole chunk is committed, and the status reports
  // offset 65536 after the 300 ms timeout.
  ASSERT_TRUE(send_bytes(fd, content_.data(), 70000));  // one whole chunk and a bit
  ASSERT_TRUE(read_status(fd, &status));
  expect_status(status, 7, 9, 65536, "file transfer paused");
  close_socket(fd);
  const Snapshot s = wait_settled(lane_.get(), kId, kReceive);
  EXPECT_EQ(s.state, 7u);
  EXPECT_EQ(s.result, 9u);
  EXPECT_EQ(s.committed_offset, 65536u);
  // The record message differs from the text sent to the peer.
  EXPECT_EQ(std::string(s.message), "file body receive interrupted");
}

TEST_F(ReceivingLane, AnOfferTrickledByteByByteIsCutAtTheIoTimeout) {
  start(300);
  const std::string bytes = offer_frame(kId, kToken, content_);
  const int fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);
  // Each byte comes well within the timeout; the whole offer would not.
  size_t sent = 0;
  // Sends one byte every 100 ms until the receiver replies or the whole offer is out. The reply
  // arrives first, so the offer is cut short.
  while (sent < bytes.size() && !wait_socket_readable(fd, 100)) {
    ASSERT_TRUE(send_bytes(fd, bytes.data() + sent, 1));
    ++sent;
  }
  EXPECT_LT(sent, bytes.size());
  fl::Status status;
  ASSERT_TRUE(read_status(fd, &status));
  expect_status(status, 8, 11, 0, "invalid file offer");
  close_socket(fd);
}

TEST_F(ReceivingLane, StopIsPromptWhileAPeerSitsSilent) {
  // stop runs on another thread and must return within kDeadlineMs. The silent peer must see its
  // connection closed.
  start(60000);  // far longer than the test's own deadline
  const int fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);
  auto stopped = std::async(std::launch::async, [&] { return tavrin_v2_file_lane_stop(lane_.get()); });
  ASSERT_EQ(stopped.wait_for(std::chrono::milliseconds(kDeadlineMs)), std::future_status::ready);
  EXPECT_EQ(stopped.get(), 0);
  EXPECT_TRUE(peer_closed(fd));
  close_socket(fd);
}

TEST_F(ReceivingLane, CancelWhileTheBodyMovesAndCancelOfAPreparedReceive) {
  start();
  const int fd = offer(offer_frame(kId, kToken, content_));
  fl::Status status;
  ASSERT_TRUE(read_status(fd, &status));
  ASSERT_TRUE(send_bytes(fd, content_.data(), 65536));
  // Waits until the record shows exactly one chunk received, so the cancel lands while the body is
  // moving.
  wait_record(lane_.get(), kId, kReceive, [](const Snapshot& s) { return s.bytes_transferred == 65536; });
  ASSERT_EQ(tavrin_v2_file_lane_cancel_transfer(lane_.get(), kId, kReceive), 0);
  ASSERT_TRUE(read_status(fd, &status));
  expect_status(status, 10, 14, 65536, "transfer canceled by receiver host");
  close_socket(fd);
  const Snapshot s = wait_settled(lane_.get(), kId, kReceive);
  EXPECT_EQ(s.state, 10u);
  // cancel_requested stays set on the settled record.
  EXPECT_EQ(s.cancel_requested, 1u);
  // A canceled receive answers later offers from its record.
  expect_status(answer_to(offer_frame(kId, kToken, content_)), 10, 14, 65536, "transfer canceled by receiver host");

  // A receive canceled before any offer goes straight to state 10 with the host cancel message.
  ReceiveSpec r("prepared", dir_.file("prepared"), content_);
  ASSERT_EQ(tavrin_v2_file_lane_prepare_receive(lane_.get(), r.get()), 0);
  ASSERT_EQ(tavrin_v2_file_lane_cancel_transfer(lane_.get(), "prepared", kReceive), 0);
  const Snapshot p = get_record(lane_.get(), "prepared", kReceive);
  EXPECT_EQ(p.state, 10u);
  EXPECT_EQ(std::string(p.message), "transfer canceled by receiver host");
  // Canceling a finished record changes nothing, not even its sequence.
  ASSERT_EQ(tavrin_v2_file_lane_cancel_transfer(lane_.get(), "prepared", kReceive), 0);
  EXPECT_EQ(get_record(lane_.get(), "prepared", kReceive).sequence, p.sequence);
  // An id the lane never saw gives -3.
  EXPECT_EQ(tavrin_v2_file_lane_cancel_transfer(lane_.get(), "unknown", kReceive), -3);
}

// --- a sending lane against fake receivers ------------------------------------

class SendingLane : public ::testing::Test {
 protected:
  // A sender lane sends to a listening loopback socket that plays the receiver, from a source file
  // holding content_.
  void SetUp() override {
    auto c = lane_config(TAVRIN_V2_FILE_LANE_FLAG_SENDER);
    lane_ = start_lane(c);
    ASSERT_TRUE(lane_);
    listener_ = listen_loopback(&port_);
    ASSERT_GE(listener_, 0);
    ASSERT_TRUE(write_file(dir_.file("in"), content_));
  }
  void TearDown() override {
    // The lane is released before the listener it may still be connected to.
    lane_.reset();
    close_socket(listener_);
  }
  // Submits `id` and accepts its connection, reading the offer.
  int submit_and_accept(const std::string& id, uint32_t timeout_ms = 0) {
    // timeout_ms defaults to 0 and is passed through as given. Returns -1 when no connection
    // arrives in time. The caller reads or answers on the returned socket and closes it.
    SendSpec s(id, dir_.file("in"), content_, port_);
    s.spec.timeout_ms = timeout_ms;
    EXPECT_EQ(tavrin_v2_file_lane_submit_send(lane_.get(), s.get()), 0);
    if (!wait_socket_readable(listener_)) return -1;
    const int fd = accept_socket(listener_);
    fl::Offer offer;
    EXPECT_TRUE(read_offer(fd, &offer));
    EXPECT_EQ(offer.transfer_id, id);
    EXPECT_EQ(offer.token, kToken);
    EXPECT_EQ(offer.file_size, content_.size());
    return fd;
  }
  void reply(int fd, const std::string& frame) { ASSERT_TRUE(send_bytes(fd, frame.data(), frame.size())); }

  TempDir dir_;
  std::string content_ = pattern(100000, 9);
  LanePtr lane_;
  int listener_ = -1;
  uint16_t port_ = 0;
};

TEST_F(SendingLane, RepliesToTheOfferDecideTheSendRecord) {
  const uint64_t size = content_.size();
  struct Case {
    const char* name;
    std::string first_reply;
    uint32_t state, result;
    const char* text;
  } cases[] = {
      {"refused", status_frame(8, 3, 0, "authorization token mismatch"), 8, 3, "authorization token mismatch"},
      {"paused by the receiver", status_frame(7, 8, 5, "file transfer paused"), 7, 8, "file transfer paused"},
      {"completed at the size", status_frame(6, 1, size, ""), 6, 1, ""},
      {"completed short", status_frame(6, 1, size - 1, ""), 9, 11, "receiver returned an invalid offer outcome"},
      {"refused without a result", status_frame(8, 0, 0, ""), 9, 11, "receiver returned an invalid offer outcome"},
      {"accepted past the end", status_frame(4, 0, size + 1, ""), 9, 11,
       "receiver returned an invalid committed offset"},
      {"not a status", frame_of({'T', '2', 'F', '1'}), 7, 8, "file offer exchange failed"},
  };
  // Ids r0, r1 and so on give each case its own record on the same lane.
  char id[16];
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    snprintf(id, sizeof(id), "r%d", n++);
    const int fd = submit_and_accept(id);
    ASSERT_GE(fd, 0);
    reply(fd, c.first_reply);
    const Snapshot s = wait_settled(lane_.get(), id, kSend);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.result, c.result);
    EXPECT_EQ(std::string(s.message), c.text);
    close_socket(fd);
  }
}

TEST_F(SendingLane, TheFinalReplyAfterTheBodyIsJudgedToo) {
  const uint64_t size = content_.size();
  {
    const int fd = submit_and_accept("short-final");
    // Accepted at 0, the whole body follows, but a final completion one byte short is judged
    // invalid.
    reply(fd, status_frame(4, 0, 0, ""));
    std::string body(size, '\0');
    ASSERT_TRUE(recv_bytes(fd, body.data(), size));
    EXPECT_EQ(body, content_);
    reply(fd, status_frame(6, 1, size - 1, ""));
    const Snapshot s = wait_settled(lane_.get(), "short-final", kSend);
    EXPECT_EQ(s.state, 9u);
    EXPECT_EQ(s.result, 11u);
    EXPECT_EQ(std::string(s.message), "receiver returned an invalid terminal outcome");
    close_socket(fd);
  }
  {
    // Accepted at the full size: no body at all, straight to the outcome.
    const int fd = submit_and_accept("full");
    reply(fd, status_frame(4, 0, size, ""));
    reply(fd, status_frame(6, 1, size, ""));
    EXPECT_EQ(wait_settled(lane_.get(), "full", kSend).state, 6u);
    EXPECT_TRUE(peer_closed(fd));
    close_socket(fd);
  }
  {
    const int fd = submit_and_accept("no-final");
    // Accepted at size - 10, so only the last 10 bytes are sent. The peer then closes without a
    // final status, and the send pauses with the accepted offset kept as committed.
    reply(fd, status_frame(4, 0, size - 10, ""));
    char tail[10];
    ASSERT_TRUE(recv_bytes(fd, tail, sizeof(tail)));
    close_socket(fd);
    const Snapshot s = wait_settled(lane_.get(), "no-final", kSend);
    EXPECT_EQ(s.state, 7u);
    EXPECT_EQ(s.result, 8u);
    EXPECT_EQ(std::string(s.message), "terminal file receipt was not received");
    EXPECT_EQ(s.committed_offset, size - 10);
  }
}

TEST_F(SendingLane, AReceiverThatStopsReadingTimesTheSendOut) {
  // A 16 MiB source and a 4096-byte receive buffer on the listener, with the body never read,
  // stall the send. The 300 ms send timeout then pauses it with result 9.
  content_ = pattern(16 * 1024 * 1024, 3);
  ASSERT_TRUE(write_file(dir_.file("in"), content_));
  const int small = 4096;
  // The cast to const char* matches setsockopt on Winsock as well as POSIX.
  ASSERT_EQ(setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof(small)), 0);
  const int fd = submit_and_accept("stall", 300);
  reply(fd, status_frame(4, 0, 0, ""));
  const Snapshot s = wait_settled(lane_.get(), "stall", kSend);
  EXPECT_EQ(s.state, 7u);
  EXPECT_EQ(s.result, 9u);
  EXPECT_EQ(std::string(s.message), "file send deadline expired");
  close_socket(fd);
}

TEST_F(SendingLane, UnreachableReceiversAndChangedSourcesFailBeforeAnyOffer) {
  close_socket(listener_);
  // With the listener closed, connect fails and the send pauses (state 7) before any offer.
  listener_ = -1;  // nobody listens on port_ now
  SendSpec s("gone", dir_.file("in"), content_, port_);
  ASSERT_EQ(tavrin_v2_file_lane_submit_send(lane_.get(), s.get()), 0);
  Snapshot r = wait_settled(lane_.get(), "gone", kSend);
  EXPECT_EQ(r.state, 7u);
  EXPECT_EQ(std::string(r.message), "file-lane endpoint connection failed");

  // The spec describes content_ plus one byte while the file holds content_, so the size check
  // fails with state 9, result 12.
  SendSpec changed("changed", dir_.file("in"), content_ + "!", port_);
  ASSERT_EQ(tavrin_v2_file_lane_submit_send(lane_.get(), changed.get()), 0);
  r = wait_settled(lane_.get(), "changed", kSend);
  EXPECT_EQ(r.state, 9u);
  EXPECT_EQ(r.result, 12u);
  EXPECT_EQ(std::string(r.message), "source size or SHA-256 changed");
}

TEST_F(SendingLane, CancelAndStopInEachStateOfASend) {
  // The one sender thread is held in the offer exchange by a silent peer.
  const int fd = submit_and_accept("running");
  // Both "queued" and "last" wait behind "running". Submitting "last" again while it is unsettled
  // gives -3.
  SendSpec queued("queued", dir_.file("in"), content_, port_);
  ASSERT_EQ(tavrin_v2_file_lane_submit_send(lane_.get(), queued.get()), 0);
  SendSpec last("last", dir_.file("in"), content_, port_);
  ASSERT_EQ(tavrin_v2_file_lane_submit_send(lane_.get(), last.get()), 0);
  EXPECT_EQ(tavrin_v2_file_lane_submit_send(lane_.get(), last.get()), -3);  // still under way

  // A queued send is canceled at once with state 10 and result 14.
  ASSERT_EQ(tavrin_v2_file_lane_cancel_transfer(lane_.get(), "queued", kSend), 0);
  Snapshot s = get_record(lane_.get(), "queued", kSend);
  EXPECT_EQ(s.state, 10u);
  EXPECT_EQ(s.result, 14u);
  EXPECT_EQ(std::string(s.message), "transfer canceled by sender host");

  // Cancelling the running send first leaves it in state 3 with the host's request. It settles as
  // canceled only after its exchange ends.
  ASSERT_EQ(tavrin_v2_file_lane_cancel_transfer(lane_.get(), "running", kSend), 0);
  s = get_record(lane_.get(), "running", kSend);
  EXPECT_EQ(s.state, 3u);  // the engine ends it
  EXPECT_EQ(std::string(s.message), "cancellation requested by host");
  s = wait_settled(lane_.get(), "running", kSend);
  EXPECT_EQ(s.state, 10u);
  EXPECT_EQ(std::string(s.message), "transfer canceled by sender host");
  close_socket(fd);

  // "last" is now running against the silent listener; queue one more and stop.
  ASSERT_TRUE(wait_socket_readable(listener_));
  const int last_fd = accept_socket(listener_);
  SendSpec behind("behind", dir_.file("in"), content_, port_);
  tavrin_v2_status_t rc = tavrin_v2_file_lane_submit_send(lane_.get(), behind.get());
  ASSERT_EQ(rc, 0);
  // The sequence is taken before stop, so the wait below can return the snapshot stop produced.
  const uint64_t behind_sequence = get_record(lane_.get(), "behind", kSend).sequence;
  // stop cancels the queued "behind" with result 8, while the running "last" ends paused.
  ASSERT_EQ(tavrin_v2_file_lane_stop(lane_.get()), 0);
  s = get_record(lane_.get(), "behind", kSend);
  EXPECT_EQ(s.state, 10u);
  EXPECT_EQ(s.result, 8u);
  EXPECT_EQ(std::string(s.message), "file lane stopped before transfer started");
  EXPECT_EQ(get_record(lane_.get(), "last", kSend).state, 7u);
  close_socket(last_fd);
  // After stop a wait answers at once: the newer snapshot, or -3 when none.
  Snapshot w = {};
  w.struct_size = sizeof(w);
  EXPECT_EQ(tavrin_v2_file_lane_wait_transfer(lane_.get(), "behind", kSend, behind_sequence, 60000, &w), 0);
  // With no snapshot newer than w.sequence, the wait returns -3 at once despite its 60000 ms
  // timeout.
  EXPECT_EQ(tavrin_v2_file_lane_wait_transfer(lane_.get(), "behind", kSend, w.sequence, 60000, &w), -3);
  // A submit after stop gives -7.
  EXPECT_EQ(tavrin_v2_file_lane_submit_send(lane_.get(), behind.get()), -7);
  // Paused and finished records may be forgotten; then they are gone.
  EXPECT_EQ(tavrin_v2_file_lane_forget_transfer(lane_.get(), "last", kSend), 0);
  // Once forgotten, "last" cannot be forgotten again: -3.
  EXPECT_EQ(tavrin_v2_file_lane_forget_transfer(lane_.get(), "last", kSend), -3);
}

}  // namespace
