// Receive preparation: slots that clash on any file, replacement, room
// made by evicting finished receives, and a destination that already holds
// the file.
#include <gtest/gtest.h>

#include <string>

#include "file_lane_helpers.h"
#include "v2/src/file/storage.h"

namespace {

using namespace tavrin_test;

LanePtr created_receiver(uint64_t max_transfers = 0) {
  auto c = lane_config(TAVRIN_V2_FILE_LANE_FLAG_RECEIVER);
  c.max_transfers = max_transfers;
  return LanePtr(tavrin_v2_file_lane_create(&c));
}

TEST(FileLanePrepare, ASlotMayNotWriteAnyFileAnotherSlotWrites) {
  TempDir dir;
  LanePtr lane = created_receiver();
  ASSERT_TRUE(lane);
  const std::string d = dir.file("a");
  ReceiveSpec a("A", d, "abc");
  ASSERT_EQ(tavrin_v2_file_lane_prepare_receive(lane.get(), a.get()), 0);
  // Every file of A: destination, staging, checkpoint and its temporary.
  const std::string clashes[] = {d, d + ".tavrin-part", d + ".tavrin-part.checkpoint",
                                 d + ".tavrin-part.checkpoint.tmp"};
  for (const std::string& path : clashes) {
    SCOPED_TRACE(path);
    ReceiveSpec b("B", path, "abc");
    EXPECT_EQ(tavrin_v2_file_lane_prepare_receive(lane.get(), b.get()), -3);
  }
  // One whose staging file would be another's published destination.
  const std::string stem = dir.file("s");
  ReceiveSpec published("P", stem + ".tavrin-part", "abc");
  ASSERT_EQ(tavrin_v2_file_lane_prepare_receive(lane.get(), published.get()), 0);
  ReceiveSpec under("U", stem, "abc");
  EXPECT_EQ(tavrin_v2_file_lane_prepare_receive(lane.get(), under.get()), -3);
  // A itself may move to a new destination; the old one is then free.
  ReceiveSpec moved("A", dir.file("a2"), "abcd");
  EXPECT_EQ(tavrin_v2_file_lane_prepare_receive(lane.get(), moved.get()), 0);
  ReceiveSpec b("B", d, "abc");
  EXPECT_EQ(tavrin_v2_file_lane_prepare_receive(lane.get(), b.get()), 0);
  EXPECT_EQ(get_record(lane.get(), "A", kReceive).size, 4u);
}

TEST(FileLanePrepare, PreparedReceivesAreNotEvictedFinishedOnesAre) {
  TempDir dir;
  LanePtr lane = created_receiver(2);
  ASSERT_TRUE(lane);
  ReceiveSpec one("one", dir.file("1"), "x"), two("two", dir.file("2"), "y"), three("three", dir.file("3"), "z");
  ASSERT_EQ(tavrin_v2_file_lane_prepare_receive(lane.get(), one.get()), 0);
  ASSERT_EQ(tavrin_v2_file_lane_prepare_receive(lane.get(), two.get()), 0);
  EXPECT_EQ(tavrin_v2_file_lane_prepare_receive(lane.get(), three.get()), -6);
  ASSERT_EQ(tavrin_v2_file_lane_cancel_transfer(lane.get(), "one", kReceive), 0);  // now finished
  ASSERT_EQ(tavrin_v2_file_lane_prepare_receive(lane.get(), three.get()), 0);
  tavrin_v2_status_t rc = 0;
  get_record(lane.get(), "one", kReceive, &rc);
  EXPECT_EQ(rc, -3);  // evicted with its slot
  tavrin_v2_file_lane_stats_t s = {};
  s.struct_size = sizeof(s);
  ASSERT_EQ(tavrin_v2_file_lane_get_stats(lane.get(), &s), 0);
  EXPECT_EQ(s.records, 2u);
  EXPECT_EQ(s.prepared_receives, 2u);
  EXPECT_EQ(s.receives_prepared, 3u);
  EXPECT_EQ(s.cancellations, 1u);
}

TEST(FileLanePrepare, ADestinationThatAlreadyHoldsTheFileIsPublished) {
  TempDir dir;
  LanePtr lane = created_receiver();
  ASSERT_TRUE(lane);
  const std::string content = pattern(5000, 77);
  const std::string d = dir.file("done");
  ASSERT_TRUE(write_file(d, content));
  // What a crash between publication and the record's removal leaves: a
  // full-size checkpoint and no staging file.
  fl::ReceiveStorageSpec spec;
  spec.transfer_id = "done";
  spec.destination_path = d;
  spec.staging_path = fl::staging_path_for(d);
  spec.checkpoint_path = fl::checkpoint_path_for(spec.staging_path);
  spec.file_size = content.size();
  const auto digest = digest_of(content);
  memcpy(spec.sha256, digest.data(), 32);
  ASSERT_TRUE(fl::write_checkpoint(spec, content.size()));
  ReceiveSpec r("done", d, content);
  ASSERT_EQ(tavrin_v2_file_lane_prepare_receive(lane.get(), r.get()), 0);
  const Snapshot s = get_record(lane.get(), "done", kReceive);
  EXPECT_EQ(s.state, 6u);
  EXPECT_EQ(s.result, 1u);
  EXPECT_EQ(s.committed_offset, content.size());
  EXPECT_EQ(s.bytes_transferred, content.size());
  EXPECT_EQ(std::string(s.message), "destination already published");
  EXPECT_TRUE(no_staging_left(d));
  // Finished records may be forgotten; the slot goes with them.
  EXPECT_EQ(tavrin_v2_file_lane_forget_transfer(lane.get(), "done", kReceive), 0);
  ReceiveSpec other("other", d, content);
  EXPECT_EQ(tavrin_v2_file_lane_prepare_receive(lane.get(), other.get()), 0);
}

}  // namespace
