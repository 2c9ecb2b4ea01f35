// A receiving lane whose folder others write too: staging files changed
// under a running receive, a second lane on the same folder, links planted
// in the lane's own file names, and a sender that offers again the moment
// it reads a final status.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "file_lane_helpers.h"
#include "v2/src/file/engines.h"

namespace {

using namespace tavrin_test;

constexpr char kBusyText[] = "staging file is in use by another receive";
constexpr char kMismatchText[] = "received file SHA-256 mismatch; staging reset";

// Sets a file's length by its path, as truncate(2) does.
bool resize(const std::string& path, uint64_t length) {
  std::error_code error;
  std::filesystem::resize_file(path, length, error);
  return !error;
}

class HostileFolder : public ::testing::Test {
 protected:
  LanePtr start_receiver(uint64_t checkpoint_interval_bytes = 0) {
    auto c = lane_config(TAVRIN_V2_FILE_LANE_FLAG_RECEIVER);
    c.receiver_threads = 2;
    c.progress_interval_bytes = 1;  // every chunk shows on the record
    c.checkpoint_interval_bytes = checkpoint_interval_bytes;
    return start_lane(c);
  }
  static tavrin_v2_status_t prepare(tavrin_v2_file_lane_t* lane, const std::string& id, const std::string& dest,
                                    const std::string& content) {
    ReceiveSpec r(id, dest, content);
    return tavrin_v2_file_lane_prepare_receive(lane, r.get());
  }
  // Connects to the lane and offers `content` under `id`; the socket.
  static int offer(tavrin_v2_file_lane_t* lane, const std::string& id, const std::string& content) {
    const int fd = connect_loopback(bound_port(lane));
    const std::string bytes = offer_frame(id, kToken, content);
    EXPECT_TRUE(send_bytes(fd, bytes.data(), bytes.size()));
    return fd;
  }
  static fl::Status status_of(int fd) {
    fl::Status s;
    EXPECT_TRUE(read_status(fd, &s));
    return s;
  }
  static void expect_status(const fl::Status& s, uint32_t state, uint32_t result, uint64_t offset,
                            const std::string& text) {
    EXPECT_EQ(s.state, state);
    EXPECT_EQ(s.result, result);
    EXPECT_EQ(s.offset, offset);
    EXPECT_EQ(s.message, text);
  }
  // Waits until the receiver has written at least `bytes` of the body.
  static void wait_received(tavrin_v2_file_lane_t* lane, const std::string& id, uint64_t bytes) {
    const Snapshot s =
        wait_record(lane, id, kReceive, [&](const Snapshot& r) { return r.bytes_transferred >= bytes; });
    ASSERT_GE(s.bytes_transferred, bytes);
  }

  TempDir dir_;
};

// Bytes changed in the staging file while the body arrives are read back
// before publication, and a file swapped in under the staging name, or
// given a second name, is never published. Where the platform keeps others from changing a held file
// (Windows), the change fails and the right file is published.
TEST_F(HostileFolder, AStagingFileChangedMidBodyIsNeverPublished) {
  const std::string content = pattern(1 << 20, 11);
  const uint64_t size = content.size();
  const size_t first = 4 * 65536;  // whole receive chunks
  struct Case {
    const char* name;
    std::function<bool(const std::string& staging)> change;
    uint32_t state, result;
    uint64_t offset;
    const char* text;
  } cases[] = {
      {"truncated to 0", [](const std::string& p) { return resize(p, 0); }, 9, 7, 0, kMismatchText},
      {"truncated to 100000", [](const std::string& p) { return resize(p, 100000); }, 9, 7, 0, kMismatchText},
      {"4 KiB overwritten",
       [](const std::string& p) {
         FILE* f = fopen(p.c_str(), "r+b");
         if (f == nullptr) return false;
         const std::string junk(4096, 'X');
         const bool ok = fseek(f, 8192, SEEK_SET) == 0 && fwrite(junk.data(), 1, junk.size(), f) == junk.size();
         return fclose(f) == 0 && ok;
       },
       9, 7, 0, kMismatchText},
      {"a decoy renamed over it",
       [&](const std::string& p) {
         const std::string decoy = p + ".decoy";
         std::string bytes = content;
         bytes[0] ^= 1;
         if (!write_file(decoy, bytes)) return false;
         std::error_code error;
         std::filesystem::rename(decoy, p, error);
         return !error;
       },
       9, 6, size, "staging file changed before publication"},
      {"given a second name",
       [](const std::string& p) {
         std::error_code error;
         std::filesystem::create_hard_link(p, p + ".second", error);
         return !error;
       },
       9, 6, size, "staging file changed before publication"},
  };
  LanePtr lane = start_receiver();
  ASSERT_TRUE(lane);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "changed-" + std::to_string(n++);
    const std::string dest = dir_.file(id);
    ASSERT_EQ(prepare(lane.get(), id, dest, content), 0);
    const int fd = offer(lane.get(), id, content);
    expect_status(status_of(fd), 4, 0, 0, "");
    ASSERT_TRUE(send_bytes(fd, content.data(), first));
    wait_received(lane.get(), id, first);
    const bool changed = c.change(dest + ".tavrin-part");
    ASSERT_TRUE(send_bytes(fd, content.data() + first, size - first));
    const fl::Status final_status = status_of(fd);
    close_socket(fd);
    const Snapshot s = wait_settled(lane.get(), id, kReceive);
    if (changed) {
      expect_status(final_status, c.state, c.result, c.offset, c.text);
      EXPECT_EQ(s.state, c.state);
      EXPECT_EQ(s.result, c.result);
      EXPECT_EQ(std::string(s.message), c.text);
      EXPECT_FALSE(file_exists(dest));
    } else {
      expect_status(final_status, 6, 1, size, "");
      EXPECT_TRUE(read_file(dest) == content);
    }
  }
}

// A second lane on the same folder can neither prepare nor receive into a
// staging file that a running receive holds; the running one completes.
TEST_F(HostileFolder, ASecondLaneCannotTakeTheStagingFileOfARunningReceive) {
  const std::string content = pattern(1 << 20, 12);
  const size_t first = 4 * 65536;  // whole receive chunks
  const std::string dest = dir_.file("shared");
  LanePtr a = start_receiver();
  LanePtr b = start_receiver();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(prepare(a.get(), "shared", dest, content), 0);
  ASSERT_EQ(prepare(b.get(), "shared", dest, content), 0);
  const int fd = offer(a.get(), "shared", content);
  expect_status(status_of(fd), 4, 0, 0, "");
  ASSERT_TRUE(send_bytes(fd, content.data(), first));
  wait_received(a.get(), "shared", first);

  EXPECT_EQ(prepare(b.get(), "shared", dest, content), TAVRIN_V2_STATUS_BAD_STATE);
  const int other = offer(b.get(), "shared", content);
  expect_status(status_of(other), 7, 10, 0, kBusyText);
  close_socket(other);
  const Snapshot refused = wait_settled(b.get(), "shared", kReceive);
  EXPECT_EQ(refused.state, 7u);
  EXPECT_EQ(refused.result, 10u);
  EXPECT_EQ(std::string(refused.message), kBusyText);

  ASSERT_TRUE(send_bytes(fd, content.data() + first, content.size() - first));
  expect_status(status_of(fd), 6, 1, content.size(), "");
  close_socket(fd);
  EXPECT_TRUE(read_file(dest) == content);
  EXPECT_TRUE(no_staging_left(dest));
}

enum class LinkKind { kSymbolic, kHard };

std::string link_kind_name(const ::testing::TestParamInfo<LinkKind>& info) {
  return info.param == LinkKind::kSymbolic ? "Symbolic" : "Hard";
}

class PlantedLinks : public HostileFolder, public ::testing::WithParamInterface<LinkKind> {
 protected:
  // Puts a link to `target` at `at` by renaming it over the name, as a
  // third party would, so that a file open under that name is left alone.
  bool plant(const std::string& target, const std::string& at) {
    const std::string fresh = at + ".planted";
    std::error_code error;
    std::filesystem::remove(fresh, error);
    if (GetParam() == LinkKind::kSymbolic) {
      std::filesystem::create_symlink(target, fresh, error);
    } else {
      std::filesystem::create_hard_link(target, fresh, error);
    }
    if (error) return false;
    std::filesystem::rename(fresh, at, error);
    if (!error) return true;
    std::filesystem::remove(fresh, error);
    return false;
  }
  // True when `at` is still the link that plant put there.
  bool still_linked(const std::string& target, const std::string& at) {
    std::error_code error;
    if (GetParam() == LinkKind::kSymbolic) return std::filesystem::is_symlink(at, error);
    return std::filesystem::equivalent(target, at, error) && !error;
  }
};

// Links of either kind planted at the lane's own file names are never
// written through: nothing outside the folder changes, a link in the
// staging file's or the temporary record's place is refused with its text
// (also when it replaces the staging file mid-body and the sender resumes),
// and a link at the record's own name is replaced by the record. The
// destination's path is the host's: whatever is there is replaced by the
// published file.
TEST_P(PlantedLinks, AreRefusedAndNothingOutsideIsWritten) {
#if defined(_WIN32)
  if (GetParam() == LinkKind::kSymbolic) GTEST_SKIP() << "Windows: making a symbolic link needs a privilege there";
#endif
  const std::string content = pattern(300000, 13);
  const uint64_t size = content.size();
  const size_t first = 4 * 65536;  // whole receive chunks
  TempDir elsewhere;
  const std::string outside = elsewhere.file("outside");
  const std::string original(5000, 'o');
  constexpr char kStaging[] = ".tavrin-part";
  constexpr char kRecord[] = ".tavrin-part.checkpoint";
  constexpr char kTemp[] = ".tavrin-part.checkpoint.tmp";
  constexpr char kStagingLink[] = "staging file is a link or not a regular file";
  constexpr char kTempLink[] = "checkpoint temporary file is a link or not a regular file";
  constexpr char kChanged[] = "staging file changed before publication";
  struct Case {
    const char* name;
    const char* before;  // suffix of the link planted before the preparation, or null
    const char* after;   // ... after it, or null
    const char* during;  // ... over the held staging file mid-body, then resumed, or null
    tavrin_v2_status_t prepared;
    uint32_t state, result;  // the receive's (or the resume's) outcome when prepared
    const char* text;
  } cases[] = {
      {"staging, before prepare", kStaging, nullptr, nullptr, TAVRIN_V2_STATUS_IO, 0, 0, ""},
      {"temporary record, before prepare", kTemp, nullptr, nullptr, TAVRIN_V2_STATUS_IO, 0, 0, ""},
      {"record, before prepare", kRecord, nullptr, nullptr, 0, 6, 1, ""},
      {"staging, after prepare", nullptr, kStaging, nullptr, 0, 9, 6, kStagingLink},
      {"temporary record, after prepare", nullptr, kTemp, nullptr, 0, 9, 6, kTempLink},
      {"staging, mid-body, then resumed", nullptr, nullptr, kStaging, 0, 9, 6, kStagingLink},
      {"destination", "", nullptr, nullptr, 0, 6, 1, ""},
  };
  LanePtr lane = start_receiver(65536);
  ASSERT_TRUE(lane);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file(outside, original));
    const std::string id = "linked-" + std::to_string(n++);
    const std::string dest = dir_.file(id);
    if (c.before != nullptr) {
      ASSERT_TRUE(plant(outside, dest + c.before));
    }
    const tavrin_v2_status_t prepared = prepare(lane.get(), id, dest, content);
    EXPECT_EQ(prepared, c.prepared);
    if (prepared != 0) {
      if (c.before != nullptr) {
        EXPECT_TRUE(still_linked(outside, dest + c.before));
      }
    } else {
      if (c.after != nullptr) {
        ASSERT_TRUE(plant(outside, dest + c.after));
      }
      uint32_t state = c.state;
      uint32_t result = c.result;
      std::string text = c.text;
      if (c.during != nullptr) {
        const int fd = offer(lane.get(), id, content);
        expect_status(status_of(fd), 4, 0, 0, "");
        ASSERT_TRUE(send_bytes(fd, content.data(), first));
        // The report of the last chunk waits for the checkpoint it started.
        wait_received(lane.get(), id, first / 2);
        // Where a held file cannot be replaced (Windows), the receive
        // completes.
        const bool planted = plant(outside, dest + c.during);
        ASSERT_TRUE(send_bytes(fd, content.data() + first, size - first));
        const fl::Status ended = status_of(fd);
        close_socket(fd);
        if (planted) {
          expect_status(ended, 9, 6, size, kChanged);
        } else {
          expect_status(ended, 6, 1, size, "");
          state = 6, result = 1, text = "";
        }
        (void)wait_settled(lane.get(), id, kReceive);
      }
      const int fd = offer(lane.get(), id, content);
      fl::Status status;
      if (read_status(fd, &status) && status.state == 4) {
        // The receiver may stop reading early; its outcome is on the record.
        (void)send_bytes(fd, content.data() + status.offset, size - status.offset);
        (void)read_status(fd, &status);
      }
      close_socket(fd);
      const Snapshot s = wait_settled(lane.get(), id, kReceive);
      if (c.prepared == 0) {
        EXPECT_EQ(s.state, state);
        EXPECT_EQ(s.result, result);
        EXPECT_EQ(std::string(s.message), text);
      }
      if (s.state == 6) {
        EXPECT_FALSE(std::filesystem::is_symlink(dest));
        EXPECT_TRUE(read_file(dest) == content);
        EXPECT_TRUE(no_staging_left(dest));
      }
    }
    const std::string now = read_file(outside);
    EXPECT_TRUE(now == original) << "the outside file now holds " << now.size() << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(BothKinds, PlantedLinks, ::testing::Values(LinkKind::kSymbolic, LinkKind::kHard),
                         link_kind_name);

// Runs `act` the first time a final status has left and its record is
// still to change.
class AtFinalStatus {
 public:
  explicit AtFinalStatus(std::function<void()> act) : act_(std::move(act)) {
    fl::set_receiver_fault_hook(
        [](fl::ReceiverFault at, void* argument) {
          auto* self = static_cast<AtFinalStatus*>(argument);
          if (at != fl::ReceiverFault::kFinalStatusSent || self->fired_.exchange(true)) return false;
          self->act_();
          std::lock_guard<std::mutex> lock(self->mu_);
          self->done_ = true;
          self->cv_.notify_all();
          return false;
        },
        this);
  }
  ~AtFinalStatus() { fl::set_receiver_fault_hook(nullptr, nullptr); }
  // True once `act` has run to its end, within the test deadline.
  bool wait_done() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(6 * kDeadlineMs), [&] { return done_; });
  }

 private:
  std::function<void()> act_;
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// An offer made while the last connection's final status is on its way is
// answered as after it: a completed file is reported completed, and a
// failed one is taken again, its new receive never overwritten by the old
// outcome.
TEST_F(HostileFolder, AnOfferMadeAsTheFinalStatusLeavesIsAnsweredFromThatOutcome) {
  const std::string content = pattern(200000, 14);
  const uint64_t size = content.size();
  std::string lie = content;
  lie[1000] ^= 1;
  struct Case {
    const char* name;
    const std::string* body;
    uint32_t state, result;  // of the first connection
    uint64_t offset;
    const char* text;
    uint32_t again_state, again_result;  // answer to the offer made meanwhile
    uint64_t again_offset;
  } cases[] = {
      {"completed", &content, 6, 1, size, "", 6, 1, size},
      {"digest mismatch", &lie, 9, 7, 0, kMismatchText, 4, 0, 0},
  };
  LanePtr lane = start_receiver();
  ASSERT_TRUE(lane);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "again-" + std::to_string(n++);
    const std::string dest = dir_.file(id);
    ASSERT_EQ(prepare(lane.get(), id, dest, content), 0);
    int again = -1;
    fl::Status answer;
    uint32_t record_meanwhile = 0;
    {
      AtFinalStatus hook([&] {
        again = offer(lane.get(), id, content);
        answer = status_of(again);
        record_meanwhile = get_record(lane.get(), id, kReceive).state;
      });
      const int fd = offer(lane.get(), id, content);
      expect_status(status_of(fd), 4, 0, 0, "");
      ASSERT_TRUE(send_bytes(fd, c.body->data(), size));
      expect_status(status_of(fd), c.state, c.result, c.offset, c.text);
      ASSERT_TRUE(hook.wait_done());
      // The old connection is done once the receiver closes it.
      EXPECT_TRUE(peer_closed(fd));
      close_socket(fd);
    }
    expect_status(answer, c.again_state, c.again_result, c.again_offset, "");
    EXPECT_EQ(record_meanwhile, c.again_state);
    EXPECT_EQ(get_record(lane.get(), id, kReceive).state, c.again_state);
    if (c.again_state == 4) {
      ASSERT_TRUE(send_bytes(again, content.data(), size));
      expect_status(status_of(again), 6, 1, size, "");
    }
    close_socket(again);
    EXPECT_TRUE(read_file(dest) == content);
    const Snapshot s = wait_settled(lane.get(), id, kReceive);
    EXPECT_EQ(s.state, 6u);
  }
}

// A sender that offers again the moment it reads a final status, round
// after round, is never refused as active: after a digest mismatch the
// offer is taken, after completion it is answered completed.
TEST_F(HostileFolder, OfferingAgainTheMomentTheStatusIsReadIsNeverRefused) {
  const std::string content = pattern(4096, 15);
  std::string lie = content;
  lie[0] ^= 1;
  LanePtr lane = start_receiver();
  ASSERT_TRUE(lane);
  int refused = 0;
  for (int round = 0; round < 40 && !HasFatalFailure(); ++round) {
    const std::string id = "round-" + std::to_string(round);
    ASSERT_EQ(prepare(lane.get(), id, dir_.file(id), content), 0);
    int fd = offer(lane.get(), id, content);
    expect_status(status_of(fd), 4, 0, 0, "");
    ASSERT_TRUE(send_bytes(fd, lie.data(), lie.size()));
    expect_status(status_of(fd), 9, 7, 0, kMismatchText);
    const int again = offer(lane.get(), id, content);
    const fl::Status taken = status_of(again);
    refused += taken.state == 8 ? 1 : 0;
    close_socket(fd);
    expect_status(taken, 4, 0, 0, "");
    if (taken.state != 4) {
      close_socket(again);
      continue;
    }
    ASSERT_TRUE(send_bytes(again, content.data(), content.size()));
    expect_status(status_of(again), 6, 1, content.size(), "");
    fd = offer(lane.get(), id, content);
    const fl::Status done = status_of(fd);
    refused += done.state == 8 ? 1 : 0;
    expect_status(done, 6, 1, content.size(), "");
    close_socket(fd);
    close_socket(again);
  }
  EXPECT_EQ(refused, 0);
}

}  // namespace
