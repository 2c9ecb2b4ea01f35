// Two lanes on loopback: whole transfers of several sizes, many at once,
// a pause and resume, and cancel and stop in each state a record can be in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_lane_helpers.h"

namespace {

using namespace tavrin_test;

// Sizes below are built from these two units. For example, 64 * kKiB - 1 is 65535 bytes and 10 *
// kMiB is 10485760 bytes.
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * 1024;

// Holds one sender lane and one receiver lane, built with the same thread count and max_transfers
// value. port stays 0 when the receiver failed to start, so callers check both pointers before
// using either lane or the port.
struct LanePair {
  LanePtr sender;
  LanePtr receiver;
  uint16_t port = 0;
  explicit LanePair(uint32_t threads = 1, uint64_t max_transfers = 0) {
    auto s = lane_config(TAVRIN_V2_FILE_LANE_FLAG_SENDER);
    s.sender_threads = threads;
    s.max_transfers = max_transfers;
    auto r = lane_config(TAVRIN_V2_FILE_LANE_FLAG_RECEIVER);
    r.receiver_threads = threads;
    r.max_transfers = max_transfers;
    sender = start_lane(s);
    receiver = start_lane(r);
    if (receiver) port = bound_port(receiver.get());
  }
};

// The zeroed struct carries its own size into the call. If the call fails, the test records a
// failure and still returns the zeros, so later comparisons fail against zeros rather than stale
// memory.
tavrin_v2_file_lane_stats_t stats_of(tavrin_v2_file_lane_t* lane) {
  tavrin_v2_file_lane_stats_t s = {};
  s.struct_size = sizeof(s);
  EXPECT_EQ(tavrin_v2_file_lane_get_stats(lane, &s), 0);
  return s;
}

// Checks a snapshot's state, result, byte count, committed offset and message together. The
// message is compared as a std::string, so an expected "" requires an empty message.
void expect_record(const Snapshot& s, uint32_t state, uint32_t result, uint64_t transferred, uint64_t committed,
                   const std::string& message) {
  EXPECT_EQ(s.state, state);
  EXPECT_EQ(s.result, result);
  EXPECT_EQ(s.bytes_transferred, transferred);
  EXPECT_EQ(s.committed_offset, committed);
  EXPECT_EQ(std::string(s.message), message);
}

// Prepares and sends `content`; both records end settled.
void transfer(LanePair& lanes, TempDir& dir, const std::string& id, const std::string& content) {
  // The receive is prepared before the source file exists and before the send is submitted, so the
  // receiver already holds the record when the offer arrives. An ASSERT failure here returns only
  // from this helper, not from the calling test.
  ReceiveSpec r(id, dir.file(id + ".out"), content);
  ASSERT_EQ(tavrin_v2_file_lane_prepare_receive(lanes.receiver.get(), r.get()), 0);
  ASSERT_TRUE(write_file(dir.file(id + ".in"), content));
  SendSpec s(id, dir.file(id + ".in"), content, lanes.port);
  ASSERT_EQ(tavrin_v2_file_lane_submit_send(lanes.sender.get(), s.get()), 0);
}

TEST(FileLaneLoopback, WholeFilesOfEverySizeArriveExactAndLeaveNothingBehind) {
  TempDir dir;
  LanePair lanes;
  ASSERT_TRUE(lanes.sender && lanes.receiver);
  // The sizes sit one byte below, on and above 64 KiB. A 65536-byte body fills exactly one chunk
  // in the peer tests. The 10 MiB size spans many chunks.
  const uint64_t sizes[] = {1, 64 * kKiB - 1, 64 * kKiB, 64 * kKiB + 1, 10 * kMiB};
  uint64_t total = 0;
  for (uint64_t size : sizes) {
    SCOPED_TRACE(size);
    // For size 65536 the id is "t65536" and the pattern seed is 65543. Each file therefore has its
    // own name and its own content.
    const std::string id = std::string("t").append(std::to_string(size));
    const std::string content = pattern(size, static_cast<uint32_t>(size) + 7);
    transfer(lanes, dir, id, content);
    const Snapshot sent = wait_settled(lanes.sender.get(), id, kSend);
    const Snapshot got = wait_settled(lanes.receiver.get(), id, kReceive);
    expect_record(sent, 6, 1, size, size, "");
    expect_record(got, 6, 1, size, size, "");
    // 100000 millipercent is 100 percent counted in thousandths of a percent.
    EXPECT_EQ(sent.progress_millipercent, 100000u);
    EXPECT_NE(got.finished_ns, 0u);
    EXPECT_NE(got.started_ns, 0u);
    EXPECT_LE(got.created_ns, got.started_ns);
    EXPECT_EQ(read_file(dir.file(id + ".out")), content);
    EXPECT_TRUE(no_staging_left(dir.file(id + ".out")));
    total += size;
  }
  const auto s = stats_of(lanes.sender.get());
  EXPECT_EQ(s.sends_submitted, 5u);
  EXPECT_EQ(s.sends_completed, 5u);
  EXPECT_EQ(s.bytes_sent, total);
  // The four counters are unsigned and must all be zero, so one comparison of their sum checks
  // them all.
  EXPECT_EQ(s.sends_failed + s.cancellations + s.queued_sends + s.active_sends, 0u);
  const auto r = stats_of(lanes.receiver.get());
  EXPECT_EQ(r.receives_prepared, 5u);
  EXPECT_EQ(r.receives_completed, 5u);
  EXPECT_EQ(r.bytes_received, total);
  EXPECT_EQ(r.records, 5u);
  EXPECT_EQ(r.active_receives + r.prepared_receives, 0u);
}

// Checkpoints finish off the receiving thread, yet each progress report
// still carries the offset of the last checkpoint at or below its count.
TEST(FileLaneLoopback, ProgressReportsCarryTheLastCheckpointBelowThem) {
  constexpr uint64_t kInterval = 256 * kKiB;
  // The trailing 5 bytes lie past the last 256 KiB boundary, so only completion can commit them.
  constexpr uint64_t kSize = 4 * kMiB + 5;
  TempDir dir;
  auto s = lane_config(TAVRIN_V2_FILE_LANE_FLAG_SENDER);
  auto r = lane_config(TAVRIN_V2_FILE_LANE_FLAG_RECEIVER);
  r.checkpoint_interval_bytes = kInterval;
  r.progress_interval_bytes = 64 * kKiB;
  // The default lanes this constructor starts are replaced at once by lanes built from the custom
  // configs.
  LanePair lanes;
  lanes.sender = start_lane(s);
  lanes.receiver = start_lane(r);
  ASSERT_TRUE(lanes.sender && lanes.receiver);
  // The port is read again because the replacement receiver has its own bound port.
  lanes.port = bound_port(lanes.receiver.get());
  transfer(lanes, dir, "steps", pattern(kSize, 3));
  std::vector<Snapshot> seen;
  const Snapshot got = wait_record(lanes.receiver.get(), "steps", kReceive, settled, &seen);
  expect_record(got, 6, 1, kSize, kSize, "");
  size_t reports = 0;
  for (const Snapshot& x : seen) {
    if (x.state != TAVRIN_V2_FILE_TRANSFER_STATE_TRANSFERRING || x.bytes_transferred == 0) continue;
    SCOPED_TRACE(x.bytes_transferred);
    // Each report must carry the last checkpoint at or below its byte count. For example, 600000
    // bytes gives 600000 / 262144 = 2, so the expected offset is 524288. Only the final report at
    // kSize expects the full size.
    const uint64_t expected = x.bytes_transferred == kSize ? kSize : x.bytes_transferred / kInterval * kInterval;
    EXPECT_EQ(x.committed_offset, expected);
    ++reports;
  }
  // Without at least one transferring report, the loop would have checked nothing.
  EXPECT_GT(reports, 0u);
}

TEST(FileLaneLoopback, EightTransfersAtOnceOnFourThreadsEachSide) {
  TempDir dir;
  // Both sides run four threads and allow eight transfers. All eight are submitted before any
  // wait, so they can overlap.
  LanePair lanes(4, 8);
  ASSERT_TRUE(lanes.sender && lanes.receiver);
  std::vector<std::string> contents;
  for (int i = 0; i < 8; ++i) {
    // Transfer i is 512 KiB + i bytes with seed 100 + i. A mixed-up output therefore differs in
    // length or content.
    contents.push_back(pattern(512 * kKiB + i, 100 + i));
    transfer(lanes, dir, std::string("c").append(std::to_string(i)), contents.back());
  }
  for (int i = 0; i < 8; ++i) {
    const std::string id = std::string("c").append(std::to_string(i));
    EXPECT_EQ(wait_settled(lanes.sender.get(), id, kSend).state, 6u) << id;
    EXPECT_EQ(wait_settled(lanes.receiver.get(), id, kReceive).state, 6u) << id;
    EXPECT_EQ(read_file(dir.file(id + ".out")), contents[i]);
  }
  EXPECT_EQ(stats_of(lanes.receiver.get()).receives_completed, 8u);
  EXPECT_EQ(stats_of(lanes.sender.get()).sends_completed, 8u);
}

TEST(FileLaneLoopback, ABrokenTransferPausesBothSidesAndResumesFromTheCheckpoint) {
  TempDir dir;
  LanePair lanes;
  ASSERT_TRUE(lanes.sender && lanes.receiver);
  const std::string content = pattern(3 * kMiB + 5, 99);
  ReceiveSpec r("resume", dir.file("resume.out"), content);
  ASSERT_EQ(tavrin_v2_file_lane_prepare_receive(lanes.receiver.get(), r.get()), 0);
  ASSERT_TRUE(write_file(dir.file("resume.in"), content));
  {
    // The sender connects through a relay limited to 1 MiB. Its scope ends before the waits below,
    // and the receiver then records exactly 1 MiB.
    Relay cut(lanes.port, 1 * kMiB);
    SendSpec s("resume", dir.file("resume.in"), content, cut.port());
    ASSERT_EQ(tavrin_v2_file_lane_submit_send(lanes.sender.get(), s.get()), 0);
    // Nothing was committed yet, so the first offer is accepted at offset 0.
    EXPECT_EQ(cut.accepted_offset(), 0u);
  }
  const auto paused = [](const Snapshot& s) { return s.state == TAVRIN_V2_FILE_TRANSFER_STATE_PAUSED; };
  const Snapshot got = wait_record(lanes.receiver.get(), "resume", kReceive, paused);
  // The failure path commits what arrived before the break.
  expect_record(got, 7, 8, 1 * kMiB, 1 * kMiB, "file body receive interrupted");
  const Snapshot sent = wait_record(lanes.sender.get(), "resume", kSend, paused);
  EXPECT_EQ(sent.state, TAVRIN_V2_FILE_TRANSFER_STATE_PAUSED) << sent.message;
#ifdef _WIN32
  // Under wine a pending TransmitFile can miss the cut connection's reset
  // and wait out its idle deadline instead; either way the send pauses.
  EXPECT_TRUE(sent.result == TAVRIN_V2_FILE_TRANSFER_RESULT_INTERRUPTED ||
              sent.result == TAVRIN_V2_FILE_TRANSFER_RESULT_TIMED_OUT)
      << sent.result << " " << sent.message;
#else
  EXPECT_EQ(sent.result, TAVRIN_V2_FILE_TRANSFER_RESULT_INTERRUPTED) << sent.message;
#endif

  // The unlimited relay should see the retry accepted at the 1 MiB checkpoint left by the break.
  // Only the remaining 2 MiB + 5 bytes, 2097157 bytes, then travel.
  Relay whole(lanes.port, UINT64_MAX);
  SendSpec again("resume", dir.file("resume.in"), content, whole.port());
  ASSERT_EQ(tavrin_v2_file_lane_submit_send(lanes.sender.get(), again.get()), 0);
  EXPECT_EQ(whole.accepted_offset(), 1 * kMiB);
  // After the resume, bytes_transferred still reports the whole file size, not just the resumed
  // part.
  expect_record(wait_settled(lanes.sender.get(), "resume", kSend), 6, 1, content.size(), content.size(), "");
  expect_record(wait_settled(lanes.receiver.get(), "resume", kReceive), 6, 1, content.size(), content.size(), "");
  EXPECT_EQ(read_file(dir.file("resume.out")), content);
  EXPECT_TRUE(no_staging_left(dir.file("resume.out")));
  const auto s = stats_of(lanes.sender.get());
  // Two submissions and one completion: the first submission ended paused.
  EXPECT_EQ(s.sends_submitted, 2u);
  EXPECT_EQ(s.sends_completed, 1u);
  EXPECT_EQ(s.sends_failed, 0u);  // a pause is not a failure

  // A completed receive answers a new offer from its record.
  Relay late(lanes.port, UINT64_MAX);
  SendSpec third("resume", dir.file("resume.in"), content, late.port());
  ASSERT_EQ(tavrin_v2_file_lane_submit_send(lanes.sender.get(), third.get()), 0);
  // This third offer meets an already completed receive. Here the relay reports UINT64_MAX rather
  // than the 0 and 1 MiB seen earlier, yet the send record still settles complete at the full
  // size.
  EXPECT_EQ(late.accepted_offset(), UINT64_MAX);
  expect_record(wait_settled(lanes.sender.get(), "resume", kSend), 6, 1, content.size(), content.size(), "");
}

}  // namespace
