// The dubbing job registry: slot choice and the 16-job limit, updates and
// cancels with their sequences, text truncation, the size-versioned job
// snapshot, listing, and the runtime operations with their state gate and
// monitor signal.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tavrin_runtime_v2.h"
#include "test_util.h"
#include "v2/src/runtime/dubbing_registry.h"
#include "v2/src/runtime/internal.h"

namespace {

using tavrin::v2::counter;
using tavrin::v2::port::MutexLock;

constexpr uint64_t kNow = 1000;
constexpr unsigned char kSentinel = 0xA5;

// A submit spec whose texts live as long as the object.
struct Submit {
  std::string t1 = "voice-a", t2 = "/media/in.mp4", t3 = "/media/out.mp4", t4 = "de-DE";
  bool t1_null = false;
  tavrin_v2_dubbing_submit_spec_t spec() const {
    tavrin_v2_dubbing_submit_spec_t s = {};
    s.struct_size = sizeof(s);
    s.submit_text_1 = t1_null ? nullptr : t1.c_str();
    s.submit_text_2 = t2.c_str();
    s.submit_text_3 = t3.c_str();
    s.submit_text_4 = t4.c_str();
    return s;
  }
};

// The same texts as a default Submit, from literals that outlive any spec.
tavrin_v2_dubbing_submit_spec_t default_spec() {
  tavrin_v2_dubbing_submit_spec_t s = {};
  s.struct_size = sizeof(s);
  s.submit_text_1 = "voice-a";
  s.submit_text_2 = "/media/in.mp4";
  s.submit_text_3 = "/media/out.mp4";
  s.submit_text_4 = "de-DE";
  return s;
}

tavrin_v2_dubbing_update_spec_t update_of(uint64_t id, uint32_t state, uint32_t stage, uint32_t progress,
                                          const char* message = nullptr, const char* text_1 = nullptr,
                                          const char* text_2 = nullptr) {
  tavrin_v2_dubbing_update_spec_t u = {};
  u.struct_size = sizeof(u);
  u.job_id = id;
  u.state = state;
  u.stage = stage;
  u.progress = progress;
  u.status_message = message;
  u.update_text_1 = text_1;
  u.update_text_2 = text_2;
  return u;
}

class DubbingRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::make_unique<tavrin_v2_dubbing_registry_t>();
    tavrin_v2_runtime_dubbing_registry_init(registry_.get());
  }

  uint64_t submit(uint64_t now = kNow) {
    const auto spec = default_spec();
    uint64_t id = 0;
    EXPECT_EQ(tavrin_v2_runtime_dubbing_submit(registry_.get(), &spec, now, &id), TAVRIN_V2_STATUS_OK);
    return id;
  }

  tavrin_v2_status_t set_state(uint64_t id, uint32_t state, uint64_t now = kNow) {
    const auto u = update_of(id, state, TAVRIN_V2_DUBBING_JOB_STAGE_MUX, 500);
    return tavrin_v2_runtime_dubbing_publish_update(registry_.get(), &u, now);
  }

  tavrin_v2_dubbing_job_t get(uint64_t id) {
    tavrin_v2_dubbing_job_t job = {};
    EXPECT_EQ(tavrin_v2_runtime_dubbing_get(registry_.get(), id, &job), TAVRIN_V2_STATUS_OK);
    return job;
  }

  std::vector<uint64_t> list(uint64_t capacity) {
    std::vector<uint64_t> ids(capacity, 0);
    uint64_t count = 0;
    EXPECT_EQ(tavrin_v2_runtime_dubbing_list(registry_.get(), ids.data(), capacity, &count), TAVRIN_V2_STATUS_OK);
    ids.resize(std::min<uint64_t>(capacity, count));
    return ids;
  }

  std::unique_ptr<tavrin_v2_dubbing_registry_t> registry_;
};

TEST_F(DubbingRegistryTest, InitZeroesEverySlotAndStartsBothCountersAtOne) {
  memset(registry_.get(), 0x5A, sizeof(*registry_));
  tavrin_v2_runtime_dubbing_registry_init(registry_.get());
  EXPECT_EQ(registry_->next_job_id, 1u);
  EXPECT_EQ(registry_->next_update_sequence, 1u);
  EXPECT_EQ(registry_->job_count, 0u);
  for (const auto& slot : registry_->slots) EXPECT_EQ(slot.occupied, 0u);
  tavrin_v2_runtime_dubbing_registry_init(nullptr);  // ignored
}

TEST_F(DubbingRegistryTest, SubmitFillsAQueuedPreflightJob) {
  Submit s;
  s.t1_null = true;
  const auto spec = s.spec();
  uint64_t id = 0;
  ASSERT_EQ(tavrin_v2_runtime_dubbing_submit(registry_.get(), &spec, 77, &id), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(submit(), 2u);
  EXPECT_EQ(registry_->job_count, 2u);

  const auto job = get(1);
  EXPECT_EQ(job.struct_size, kTavrinV2DubbingJobSize);
  EXPECT_EQ(job.job_id, 1u);
  EXPECT_EQ(job.state, static_cast<uint32_t>(TAVRIN_V2_DUBBING_JOB_STATE_QUEUED));
  EXPECT_EQ(job.stage, static_cast<uint32_t>(TAVRIN_V2_DUBBING_JOB_STAGE_PREFLIGHT));
  EXPECT_EQ(job.progress, 0u);
  EXPECT_EQ(job.cancel_requested, 0u);
  EXPECT_EQ(job.update_sequence, 1u);
  EXPECT_EQ(job.created_ns, 77u);
  EXPECT_EQ(job.updated_ns, 77u);
  EXPECT_STREQ(job.submit_text_1, "");  // optional text absent
  EXPECT_STREQ(job.submit_text_2, "/media/in.mp4");
  EXPECT_STREQ(job.submit_text_3, "/media/out.mp4");
  EXPECT_STREQ(job.submit_text_4, "de-DE");
  EXPECT_STREQ(job.status_message, "");
  EXPECT_STREQ(job.update_text_1, "");
  EXPECT_STREQ(job.update_text_2, "");
  EXPECT_EQ(get(2).update_sequence, 2u);
}

TEST_F(DubbingRegistryTest, SubmitRefusalsLeaveTheRegistryAsItWas) {
  struct Case {
    const char* name;
    size_t struct_size;
    int missing;  // 0 none, else the number of the required text set to null
    uint64_t now;
    bool null_registry, null_spec, null_id;
    tavrin_v2_status_t expected;
  };
  const Case cases[] = {
      {"null registry", 40, 0, kNow, true, false, false, TAVRIN_V2_STATUS_INVALID_ARG},
      {"null spec", 40, 0, kNow, false, true, false, TAVRIN_V2_STATUS_INVALID_ARG},
      {"null id out", 40, 0, kNow, false, false, true, TAVRIN_V2_STATUS_INVALID_ARG},
      {"now zero", 40, 0, 0, false, false, false, TAVRIN_V2_STATUS_INVALID_ARG},
      {"size 8", 8, 0, kNow, false, false, false, TAVRIN_V2_STATUS_INVALID_ARG},
      {"size 39 stops short of text 4", 39, 0, kNow, false, false, false, TAVRIN_V2_STATUS_INVALID_ARG},
      {"text 2 missing", 40, 2, kNow, false, false, false, TAVRIN_V2_STATUS_INVALID_ARG},
      {"text 3 missing", 40, 3, kNow, false, false, false, TAVRIN_V2_STATUS_INVALID_ARG},
      {"text 4 missing", 40, 4, kNow, false, false, false, TAVRIN_V2_STATUS_INVALID_ARG},
      {"size 0 is the full size", 0, 0, kNow, false, false, false, TAVRIN_V2_STATUS_OK},
      {"size 40", 40, 0, kNow, false, false, false, TAVRIN_V2_STATUS_OK},
      {"larger size", 4096, 0, kNow, false, false, false, TAVRIN_V2_STATUS_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto spec = default_spec();
    spec.struct_size = c.struct_size;
    if (c.missing == 2) spec.submit_text_2 = nullptr;
    if (c.missing == 3) spec.submit_text_3 = nullptr;
    if (c.missing == 4) spec.submit_text_4 = nullptr;
    uint64_t id = 99;
    EXPECT_EQ(tavrin_v2_runtime_dubbing_submit(c.null_registry ? nullptr : registry_.get(),
                                               c.null_spec ? nullptr : &spec, c.now, c.null_id ? nullptr : &id),
              c.expected);
    const bool ok = c.expected == TAVRIN_V2_STATUS_OK;
    EXPECT_EQ(id, ok ? 1u : 99u);
    EXPECT_EQ(registry_->job_count, ok ? 1u : 0u);
    EXPECT_EQ(registry_->next_job_id, ok ? 2u : 1u);
    EXPECT_EQ(registry_->next_update_sequence, ok ? 2u : 1u);
  }
}

// Every text field keeps at most its capacity minus one byte, terminated,
// with nothing of the source read past that and no stale byte left behind.
TEST_F(DubbingRegistryTest, TextsAreCutToTheirCapacityAndAlwaysTerminated) {
  struct Field {
    const char* name;
    size_t offset, capacity;
    bool submit;  // else an update text
  };
  using J = tavrin_v2_dubbing_job_t;
  const Field fields[] = {
      {"submit_text_1", offsetof(J, submit_text_1), 128, true},
      {"submit_text_2", offsetof(J, submit_text_2), 512, true},
      {"submit_text_3", offsetof(J, submit_text_3), 512, true},
      {"submit_text_4", offsetof(J, submit_text_4), 64, true},
      {"status_message", offsetof(J, status_message), 192, false},
      {"update_text_1", offsetof(J, update_text_1), 512, false},
      {"update_text_2", offsetof(J, update_text_2), 512, false},
  };
  for (const Field& f : fields) {
    for (size_t length : {size_t{0}, f.capacity - 2, f.capacity - 1, f.capacity, f.capacity * 3}) {
      SCOPED_TRACE(std::string(f.name) + " length " + std::to_string(length));
      SetUp();
      // The source is exactly `length` bytes with no terminator of its own
      // when it is longer than the field, so reading past the kept bytes
      // would run off the end of the allocation.
      const bool terminated = length < f.capacity;
      std::unique_ptr<char[]> text(new char[length + (terminated ? 1 : 0)]);
      for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
      if (terminated) text[length] = '\0';

      Submit s;
      auto spec = s.spec();
      const char** submit_slot[] = {&spec.submit_text_1, &spec.submit_text_2, &spec.submit_text_3,
                                    &spec.submit_text_4};
      auto u = update_of(1, TAVRIN_V2_DUBBING_JOB_STATE_RUNNING, TAVRIN_V2_DUBBING_JOB_STAGE_ASR, 10);
      const char** update_slot[] = {&u.status_message, &u.update_text_1, &u.update_text_2};
      const size_t index = &f - fields;
      if (f.submit) *submit_slot[index] = text.get();

      uint64_t id = 0;
      ASSERT_EQ(tavrin_v2_runtime_dubbing_submit(registry_.get(), &spec, kNow, &id), TAVRIN_V2_STATUS_OK);
      if (!f.submit) {
        // A long text first, so the shorter one must not leave its tail.
        std::string filler(f.capacity - 1, 'Z');
        *update_slot[index - 4] = filler.c_str();
        ASSERT_EQ(tavrin_v2_runtime_dubbing_publish_update(registry_.get(), &u, kNow), TAVRIN_V2_STATUS_OK);
        *update_slot[index - 4] = text.get();
        ASSERT_EQ(tavrin_v2_runtime_dubbing_publish_update(registry_.get(), &u, kNow), TAVRIN_V2_STATUS_OK);
      }
      const auto job = get(id);
      const char* stored = reinterpret_cast<const char*>(&job) + f.offset;
      const size_t kept = std::min(length, f.capacity - 1);
      EXPECT_EQ(std::string(stored, kept), std::string(text.get(), kept));
      for (size_t i = kept; i < f.capacity; ++i) ASSERT_EQ(stored[i], '\0') << "byte " << i;
    }
  }
}

TEST_F(DubbingRegistryTest, SeventeenthLiveJobIsRefused) {
  for (uint64_t i = 1; i <= 16; ++i) EXPECT_EQ(submit(), i);
  EXPECT_EQ(set_state(5, TAVRIN_V2_DUBBING_JOB_STATE_RUNNING), TAVRIN_V2_STATUS_OK);  // running is not finished
  const auto spec = default_spec();
  uint64_t id = 0;
  EXPECT_EQ(tavrin_v2_runtime_dubbing_submit(registry_.get(), &spec, kNow, &id), TAVRIN_V2_STATUS_WOULD_BLOCK);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(registry_->job_count, 16u);
  EXPECT_EQ(registry_->next_job_id, 17u);
  for (uint64_t i = 1; i <= 16; ++i) EXPECT_NE(tavrin_v2_runtime_dubbing_find_slot(registry_.get(), i), nullptr);
}

TEST_F(DubbingRegistryTest, FullRegistryReusesTheFinishedJobChangedLongestAgo) {
  for (int i = 0; i < 16; ++i) submit();
  // Job 9 finishes first, then job 3, then job 12 is cancelled: the order of
  // their last changes, not their ids or slots, decides.
  ASSERT_EQ(set_state(9, TAVRIN_V2_DUBBING_JOB_STATE_FAILED), TAVRIN_V2_STATUS_OK);
  ASSERT_EQ(set_state(3, TAVRIN_V2_DUBBING_JOB_STATE_SUCCEEDED), TAVRIN_V2_STATUS_OK);
  ASSERT_EQ(tavrin_v2_runtime_dubbing_cancel(registry_.get(), 12, kNow), TAVRIN_V2_STATUS_OK);
  tavrin_v2_dubbing_job_t* slot_of_9 = tavrin_v2_runtime_dubbing_find_slot(registry_.get(), 9);
  tavrin_v2_dubbing_job_t* slot_of_3 = tavrin_v2_runtime_dubbing_find_slot(registry_.get(), 3);
  tavrin_v2_dubbing_job_t* slot_of_12 = tavrin_v2_runtime_dubbing_find_slot(registry_.get(), 12);

  EXPECT_EQ(submit(5000), 17u);
  EXPECT_EQ(registry_->job_count, 16u);
  EXPECT_EQ(tavrin_v2_runtime_dubbing_find_slot(registry_.get(), 9), nullptr);
  EXPECT_EQ(tavrin_v2_runtime_dubbing_find_slot(registry_.get(), 17), slot_of_9);
  tavrin_v2_dubbing_job_t out = {};
  EXPECT_EQ(tavrin_v2_runtime_dubbing_get(registry_.get(), 9, &out), TAVRIN_V2_STATUS_BAD_STATE);
  // The reused slot holds a fresh job, nothing of the failed one.
  const auto fresh = get(17);
  EXPECT_EQ(fresh.state, static_cast<uint32_t>(TAVRIN_V2_DUBBING_JOB_STATE_QUEUED));
  EXPECT_EQ(fresh.progress, 0u);
  EXPECT_EQ(fresh.created_ns, 5000u);

  EXPECT_EQ(submit(), 18u);
  EXPECT_EQ(tavrin_v2_runtime_dubbing_find_slot(registry_.get(), 18), slot_of_3);
  EXPECT_EQ(submit(), 19u);
  EXPECT_EQ(tavrin_v2_runtime_dubbing_find_slot(registry_.get(), 19), slot_of_12);
  const auto spec = default_spec();
  uint64_t id = 0;
  EXPECT_EQ(tavrin_v2_runtime_dubbing_submit(registry_.get(), &spec, kNow, &id), TAVRIN_V2_STATUS_WOULD_BLOCK);
  EXPECT_EQ(registry_->job_count, 16u);
}

TEST_F(DubbingRegistryTest, UpdateReplacesStateStageProgressAndTexts) {
  const uint64_t id = submit(100);
  auto u = update_of(id, TAVRIN_V2_DUBBING_JOB_STATE_RUNNING, TAVRIN_V2_DUBBING_JOB_STAGE_TRANSLATION, 420,
                     "translating", "segment 3", "eta 20s");
  ASSERT_EQ(tavrin_v2_runtime_dubbing_publish_update(registry_.get(), &u, 200), TAVRIN_V2_STATUS_OK);
  auto job = get(id);
  EXPECT_EQ(job.state, static_cast<uint32_t>(TAVRIN_V2_DUBBING_JOB_STATE_RUNNING));
  EXPECT_EQ(job.stage, static_cast<uint32_t>(TAVRIN_V2_DUBBING_JOB_STAGE_TRANSLATION));
  EXPECT_EQ(job.progress, 420u);
  EXPECT_EQ(job.created_ns, 100u);
  EXPECT_EQ(job.updated_ns, 200u);
  EXPECT_EQ(job.update_sequence, 2u);
  EXPECT_STREQ(job.status_message, "translating");
  EXPECT_STREQ(job.update_text_1, "segment 3");
  EXPECT_STREQ(job.update_text_2, "eta 20s");
  EXPECT_STREQ(job.submit_text_2, "/media/in.mp4");  // submit texts stay

  // Absent texts empty the fields; state and stage are taken as given.
  u = update_of(id, 0, 99, 1000);
  ASSERT_EQ(tavrin_v2_runtime_dubbing_publish_update(registry_.get(), &u, 300), TAVRIN_V2_STATUS_OK);
  job = get(id);
  EXPECT_EQ(job.state, 0u);
  EXPECT_EQ(job.stage, 99u);
  EXPECT_EQ(job.progress, 1000u);
  EXPECT_EQ(job.update_sequence, 3u);
  EXPECT_STREQ(job.status_message, "");
  EXPECT_STREQ(job.update_text_1, "");
  EXPECT_STREQ(job.update_text_2, "");
}

TEST_F(DubbingRegistryTest, UpdateRefusalsInOrder) {
  const uint64_t live = submit();
  const uint64_t succeeded = submit();
  const uint64_t failed = submit();
  const uint64_t cancelled = submit();
  ASSERT_EQ(set_state(succeeded, TAVRIN_V2_DUBBING_JOB_STATE_SUCCEEDED), TAVRIN_V2_STATUS_OK);
  ASSERT_EQ(set_state(failed, TAVRIN_V2_DUBBING_JOB_STATE_FAILED), TAVRIN_V2_STATUS_OK);
  ASSERT_EQ(tavrin_v2_runtime_dubbing_cancel(registry_.get(), cancelled, kNow), TAVRIN_V2_STATUS_OK);

  struct Case {
    const char* name;
    uint64_t id;
    size_t struct_size;
    uint32_t progress;
    uint64_t now;
    bool null_registry, null_update;
    tavrin_v2_status_t expected;
  };
  const Case cases[] = {
      {"null registry", live, 56, 1, kNow, true, false, TAVRIN_V2_STATUS_INVALID_ARG},
      {"null update", live, 56, 1, kNow, false, true, TAVRIN_V2_STATUS_INVALID_ARG},
      {"now zero", live, 56, 1, 0, false, false, TAVRIN_V2_STATUS_INVALID_ARG},
      {"size 27 stops short of progress", live, 27, 1, kNow, false, false, TAVRIN_V2_STATUS_INVALID_ARG},
      {"id zero", 0, 56, 1, kNow, false, false, TAVRIN_V2_STATUS_INVALID_ARG},
      {"progress 1001", live, 56, 1001, kNow, false, false, TAVRIN_V2_STATUS_INVALID_ARG},
      // Argument checks come before the job is looked up.
      {"progress 1001 on an unknown job", 4242, 56, 1001, kNow, false, false, TAVRIN_V2_STATUS_INVALID_ARG},
      {"progress 1001 on a finished job", succeeded, 56, 1001, kNow, false, false, TAVRIN_V2_STATUS_INVALID_ARG},
      {"unknown job", 4242, 56, 1, kNow, false, false, TAVRIN_V2_STATUS_BAD_STATE},
      {"succeeded", succeeded, 56, 1, kNow, false, false, TAVRIN_V2_STATUS_BAD_STATE},
      {"failed", failed, 56, 1, kNow, false, false, TAVRIN_V2_STATUS_BAD_STATE},
      {"cancelled", cancelled, 56, 1, kNow, false, false, TAVRIN_V2_STATUS_BAD_STATE},
      {"size 28 reaches progress", live, 28, 1000, kNow, false, false, TAVRIN_V2_STATUS_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t sequence_before = registry_->next_update_sequence;
    auto u = update_of(c.id, TAVRIN_V2_DUBBING_JOB_STATE_RUNNING, TAVRIN_V2_DUBBING_JOB_STAGE_TTS, c.progress);
    u.struct_size = c.struct_size;
    EXPECT_EQ(tavrin_v2_runtime_dubbing_publish_update(c.null_registry ? nullptr : registry_.get(),
                                                       c.null_update ? nullptr : &u, c.now),
              c.expected);
    EXPECT_EQ(registry_->next_update_sequence, sequence_before + (c.expected == TAVRIN_V2_STATUS_OK ? 1 : 0));
  }
  EXPECT_EQ(get(succeeded).state, static_cast<uint32_t>(TAVRIN_V2_DUBBING_JOB_STATE_SUCCEEDED));
}

// Texts of an update are read only where the declared size covers them.
TEST_F(DubbingRegistryTest, UpdateReadsOnlyTheTextsItsSizeCovers) {
  struct Case {
    size_t struct_size;
    const char* message;
    const char* text_1;
    const char* text_2;
  };
  const Case cases[] = {
      {28, "", "", ""},     {32, "", "", ""},        {39, "", "", ""},        {40, "m", "", ""},
      {47, "m", "", ""},    {48, "m", "t1", ""},     {55, "m", "t1", ""},     {56, "m", "t1", "t2"},
      {0, "m", "t1", "t2"}, {4096, "m", "t1", "t2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.struct_size);
    SetUp();
    const uint64_t id = submit();
    auto u = update_of(id, TAVRIN_V2_DUBBING_JOB_STATE_RUNNING, TAVRIN_V2_DUBBING_JOB_STAGE_ASR, 5, "m", "t1", "t2");
    u.struct_size = c.struct_size;
    ASSERT_EQ(tavrin_v2_runtime_dubbing_publish_update(registry_.get(), &u, kNow), TAVRIN_V2_STATUS_OK);
    const auto job = get(id);
    EXPECT_EQ(job.progress, 5u);
    EXPECT_STREQ(job.status_message, c.message);
    EXPECT_STREQ(job.update_text_1, c.text_1);
    EXPECT_STREQ(job.update_text_2, c.text_2);
  }
}

// Every change of any job takes the next value of one shared sequence; a
// refused change or a repeated cancel takes none.
TEST_F(DubbingRegistryTest, ChangesTakeConsecutiveSequences) {
  const uint64_t a = submit(10);  // 1
  const uint64_t b = submit(20);  // 2
  EXPECT_EQ(set_state(a, TAVRIN_V2_DUBBING_JOB_STATE_RUNNING, 30), TAVRIN_V2_STATUS_OK);  // 3
  EXPECT_EQ(set_state(4242, TAVRIN_V2_DUBBING_JOB_STATE_RUNNING), TAVRIN_V2_STATUS_BAD_STATE);
  EXPECT_EQ(tavrin_v2_runtime_dubbing_cancel(registry_.get(), b, 40), TAVRIN_V2_STATUS_OK);  // 4
  EXPECT_EQ(tavrin_v2_runtime_dubbing_cancel(registry_.get(), b, 50), TAVRIN_V2_STATUS_OK);  // no change
  EXPECT_EQ(set_state(a, TAVRIN_V2_DUBBING_JOB_STATE_SUCCEEDED, 60), TAVRIN_V2_STATUS_OK);  // 5
  EXPECT_EQ(set_state(a, TAVRIN_V2_DUBBING_JOB_STATE_RUNNING), TAVRIN_V2_STATUS_BAD_STATE);
  EXPECT_EQ(get(a).update_sequence, 5u);
  EXPECT_EQ(get(a).updated_ns, 60u);
  EXPECT_EQ(get(b).update_sequence, 4u);
  EXPECT_EQ(get(b).updated_ns, 40u);
  EXPECT_EQ(registry_->next_update_sequence, 6u);
  EXPECT_EQ(submit(), 3u);
  EXPECT_EQ(get(3).update_sequence, 6u);
}

TEST_F(DubbingRegistryTest, CancelMarksTheJobAndKeepsItsProgress) {
  const uint64_t id = submit(10);
  auto u = update_of(id, TAVRIN_V2_DUBBING_JOB_STATE_RUNNING, TAVRIN_V2_DUBBING_JOB_STAGE_TTS, 640, "speaking",
                     "take 2", "voice b");
  ASSERT_EQ(tavrin_v2_runtime_dubbing_publish_update(registry_.get(), &u, 20), TAVRIN_V2_STATUS_OK);
  ASSERT_EQ(tavrin_v2_runtime_dubbing_cancel(registry_.get(), id, 30), TAVRIN_V2_STATUS_OK);
  auto job = get(id);
  EXPECT_EQ(job.state, static_cast<uint32_t>(TAVRIN_V2_DUBBING_JOB_STATE_CANCELLED));
  EXPECT_EQ(job.cancel_requested, 1u);
  EXPECT_STREQ(job.status_message, "cancelled_by_host");
  EXPECT_EQ(job.stage, static_cast<uint32_t>(TAVRIN_V2_DUBBING_JOB_STAGE_TTS));
  EXPECT_EQ(job.progress, 640u);
  EXPECT_STREQ(job.update_text_1, "take 2");
  EXPECT_STREQ(job.update_text_2, "voice b");
  EXPECT_EQ(job.updated_ns, 30u);
  EXPECT_EQ(job.update_sequence, 3u);

  // Again: accepted, nothing moves.
  ASSERT_EQ(tavrin_v2_runtime_dubbing_cancel(registry_.get(), id, 40), TAVRIN_V2_STATUS_OK);
  const auto again = get(id);
  EXPECT_EQ(memcmp(&again, &job, sizeof(job)), 0);
  EXPECT_EQ(registry_->next_update_sequence, 4u);
}

TEST_F(DubbingRegistryTest, CancelRefusals) {
  const uint64_t queued = submit();
  const uint64_t succeeded = submit();
  const uint64_t failed = submit();
  ASSERT_EQ(set_state(succeeded, TAVRIN_V2_DUBBING_JOB_STATE_SUCCEEDED), TAVRIN_V2_STATUS_OK);
  ASSERT_EQ(set_state(failed, TAVRIN_V2_DUBBING_JOB_STATE_FAILED), TAVRIN_V2_STATUS_OK);
  struct Case {
    const char* name;
    bool null_registry;
    uint64_t id, now;
    tavrin_v2_status_t expected;
  };
  const Case cases[] = {
      {"null registry", true, queued, kNow, TAVRIN_V2_STATUS_INVALID_ARG},
      {"id zero", false, 0, kNow, TAVRIN_V2_STATUS_INVALID_ARG},
      {"now zero", false, queued, 0, TAVRIN_V2_STATUS_INVALID_ARG},
      {"unknown job", false, 4242, kNow, TAVRIN_V2_STATUS_BAD_STATE},
      {"succeeded", false, succeeded, kNow, TAVRIN_V2_STATUS_BAD_STATE},
      {"failed", false, failed, kNow, TAVRIN_V2_STATUS_BAD_STATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tavrin_v2_runtime_dubbing_cancel(c.null_registry ? nullptr : registry_.get(), c.id, c.now), c.expected);
  }
  EXPECT_EQ(get(queued).state, static_cast<uint32_t>(TAVRIN_V2_DUBBING_JOB_STATE_QUEUED));
  EXPECT_EQ(get(succeeded).state, static_cast<uint32_t>(TAVRIN_V2_DUBBING_JOB_STATE_SUCCEEDED));
  EXPECT_EQ(get(failed).cancel_requested, 0u);
  EXPECT_EQ(registry_->next_update_sequence, 6u);
}

TEST_F(DubbingRegistryTest, GetAndFindRefusals) {
  const uint64_t id = submit();
  tavrin_v2_dubbing_job_t out = {};
  EXPECT_EQ(tavrin_v2_runtime_dubbing_get(nullptr, id, &out), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_runtime_dubbing_get(registry_.get(), id, nullptr), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_runtime_dubbing_get(registry_.get(), 0, &out), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_runtime_dubbing_get(registry_.get(), id + 1, &out), TAVRIN_V2_STATUS_BAD_STATE);
  EXPECT_EQ(out.job_id, 0u);
  EXPECT_EQ(tavrin_v2_runtime_dubbing_find_slot(registry_.get(), 0), nullptr);
  EXPECT_EQ(tavrin_v2_runtime_dubbing_find_slot(registry_.get(), id + 1), nullptr);
  EXPECT_EQ(tavrin_v2_runtime_dubbing_find_slot(nullptr, id), nullptr);
  ASSERT_NE(tavrin_v2_runtime_dubbing_find_slot(registry_.get(), id), nullptr);
  EXPECT_EQ(tavrin_v2_runtime_dubbing_find_slot(registry_.get(), id)->job_id, id);
}

// The snapshot is written field by field where the declared size holds the
// whole field; every other byte the caller owns stays as it was, and the
// known size is written back.
TEST_F(DubbingRegistryTest, GetProjectsBySize) {
  const uint64_t id = submit(10);
  auto u = update_of(id, TAVRIN_V2_DUBBING_JOB_STATE_RUNNING, TAVRIN_V2_DUBBING_JOB_STAGE_MUX, 900, "muxing",
                     "track 1", "track 2");
  ASSERT_EQ(tavrin_v2_runtime_dubbing_publish_update(registry_.get(), &u, 20), TAVRIN_V2_STATUS_OK);
  const tavrin_v2_dubbing_job_t full = get(id);

  using J = tavrin_v2_dubbing_job_t;
  struct Field {
    size_t offset, width;
  };
  const Field fields[] = {
      {offsetof(J, job_id), 8},          {offsetof(J, state), 4},           {offsetof(J, stage), 4},
      {offsetof(J, progress), 4},        {offsetof(J, cancel_requested), 4}, {offsetof(J, update_sequence), 8},
      {offsetof(J, created_ns), 8},      {offsetof(J, updated_ns), 8},      {offsetof(J, submit_text_1), 128},
      {offsetof(J, submit_text_2), 512}, {offsetof(J, submit_text_3), 512}, {offsetof(J, submit_text_4), 64},
      {offsetof(J, status_message), 192}, {offsetof(J, update_text_1), 512}, {offsetof(J, update_text_2), 512},
  };
  const size_t declared_sizes[] = {0, 1, 8, 15, 16, 20, 26, 28, 32, 56, 183, 184, 1271, 1464, 2487, 2488, 3000};
  constexpr size_t kBuffer = 3200;
  for (size_t declared : declared_sizes) {
    SCOPED_TRACE(declared);
    alignas(J) unsigned char buffer[kBuffer];
    memset(buffer, kSentinel, sizeof(buffer));
    auto* out = reinterpret_cast<J*>(buffer);
    out->struct_size = declared;
    ASSERT_EQ(tavrin_v2_runtime_dubbing_get(registry_.get(), id, out), TAVRIN_V2_STATUS_OK);
    EXPECT_EQ(out->struct_size, kTavrinV2DubbingJobSize);

    const size_t effective = (declared == 0 || declared > kTavrinV2DubbingJobSize) ? kTavrinV2DubbingJobSize : declared;
    const auto* expected_bytes = reinterpret_cast<const unsigned char*>(&full);
    for (size_t i = sizeof(size_t); i < kBuffer; ++i) {
      bool written = false;
      for (const Field& f : fields) {
        if (i >= f.offset && i < f.offset + f.width && f.offset + f.width <= effective) written = true;
      }
      ASSERT_EQ(buffer[i], written ? expected_bytes[i] : kSentinel) << "byte " << i;
    }
  }
}

TEST_F(DubbingRegistryTest, ListNewestChangeFirst) {
  const uint64_t a = submit(), b = submit(), c = submit();
  ASSERT_EQ(set_state(a, TAVRIN_V2_DUBBING_JOB_STATE_RUNNING), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(list(2), (std::vector<uint64_t>{a, c}));
  EXPECT_EQ(list(16), (std::vector<uint64_t>{a, c, b}));
  ASSERT_EQ(tavrin_v2_runtime_dubbing_cancel(registry_.get(), b, kNow), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(list(3), (std::vector<uint64_t>{b, a, c}));
}

TEST_F(DubbingRegistryTest, ListCountsAndWritesNoMoreThanItHas) {
  EXPECT_EQ(tavrin_v2_runtime_dubbing_list(nullptr, nullptr, 0, nullptr), TAVRIN_V2_STATUS_INVALID_ARG);
  uint64_t count = 99;
  EXPECT_EQ(tavrin_v2_runtime_dubbing_list(registry_.get(), nullptr, 0, &count), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(count, 0u);

  submit();
  submit();
  uint64_t ids[4] = {7, 7, 7, 7};
  count = 99;
  // No room or no array: only the count.
  EXPECT_EQ(tavrin_v2_runtime_dubbing_list(registry_.get(), ids, 0, &count), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(ids[0], 7u);
  EXPECT_EQ(tavrin_v2_runtime_dubbing_list(registry_.get(), nullptr, 4, &count), TAVRIN_V2_STATUS_OK);
  // More room than jobs: the rest of the array is untouched.
  EXPECT_EQ(tavrin_v2_runtime_dubbing_list(registry_.get(), ids, 4, nullptr), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(ids[0], 2u);
  EXPECT_EQ(ids[1], 1u);
  EXPECT_EQ(ids[2], 7u);
  EXPECT_EQ(ids[3], 7u);

  // A full registry after reuse still lists 16 distinct live ids.
  for (int i = 0; i < 14; ++i) submit();
  ASSERT_EQ(tavrin_v2_runtime_dubbing_cancel(registry_.get(), 1, kNow), TAVRIN_V2_STATUS_OK);
  const uint64_t newest = submit();
  const auto all = list(32);
  ASSERT_EQ(all.size(), 16u);
  EXPECT_EQ(all.front(), newest);
  EXPECT_EQ(std::set<uint64_t>(all.begin(), all.end()).size(), 16u);
  EXPECT_EQ(std::count(all.begin(), all.end(), 1u), 0);
}

// ---------------------------------------------------------------------------
// Runtime operations

class DubbingRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tavrin_v2_runtime_create_options_t options = {nullptr, nullptr, 0, 64};
    runtime_ = tavrin_v2_runtime_create(&options);
    ASSERT_NE(runtime_, nullptr);
  }
  void TearDown() override {
    tavrin_v2_runtime_destroy(runtime_);
    if (!exported_) return;
    for (int fd : {handles_.request_write_fd, handles_.response_read_fd, handles_.deadletter_read_fd,
                   handles_.control_write_fd, handles_.monitor_read_fd, handles_.delivered_request_read_fd}) {
      if (fd >= 0) close(fd);
    }
  }

  void export_handles(uint32_t flags) {
    handles_.struct_size = sizeof(handles_);
    handles_.flags = flags;
    ASSERT_EQ(tavrin_v2_runtime_get_host_handles(runtime_, &handles_), TAVRIN_V2_STATUS_OK);
    exported_ = true;
  }

  // The registry sees only the state; no thread needs to run.
  void set_state(uint32_t state) {
    MutexLock lock(&runtime_->lock);
    runtime_->state = state;
  }

  uint64_t change_sequence() { return counter(runtime_, kCounterChangeSequence).load(); }
  uint64_t signals() {
    return counter(runtime_, kCounterMonitorSignalsWritten).load() +
           counter(runtime_, kCounterMonitorSignalsNotWritten).load();
  }

  tavrin_v2_runtime_t* runtime_ = nullptr;
  tavrin_v2_host_handles_t handles_ = {};
  bool exported_ = false;
};

TEST_F(DubbingRuntimeTest, CreateStartsAnEmptyRegistry) {
  EXPECT_EQ(runtime_->dubbing_registry.next_job_id, 1u);
  EXPECT_EQ(runtime_->dubbing_registry.next_update_sequence, 1u);
  uint64_t count = 99;
  EXPECT_EQ(tavrin_v2_runtime_list_dubbing_jobs(runtime_, nullptr, 0, &count), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(count, 0u);
}

TEST_F(DubbingRuntimeTest, SubmitAndUpdateNeedAStartedRuntimeCancelDoesNot) {
  const auto spec = default_spec();
  uint64_t id = 0;
  struct Gate {
    const char* name;
    uint32_t state;
    tavrin_v2_status_t expected;
  };
  for (const Gate& g : {Gate{"created", TAVRIN_V2_RUNTIME_CREATED, TAVRIN_V2_STATUS_BAD_STATE},
                        Gate{"stopped", TAVRIN_V2_RUNTIME_STOPPED, TAVRIN_V2_STATUS_BAD_STATE},
                        Gate{"started", TAVRIN_V2_RUNTIME_STARTED, TAVRIN_V2_STATUS_OK}}) {
    SCOPED_TRACE(g.name);
    set_state(g.state);
    EXPECT_EQ(tavrin_v2_runtime_submit_dubbing_job(runtime_, &spec, &id), g.expected);
  }
  ASSERT_EQ(id, 1u);
  const uint64_t second = [&] {
    uint64_t out = 0;
    EXPECT_EQ(tavrin_v2_runtime_submit_dubbing_job(runtime_, &spec, &out), TAVRIN_V2_STATUS_OK);
    return out;
  }();

  const auto u = update_of(id, TAVRIN_V2_DUBBING_JOB_STATE_RUNNING, TAVRIN_V2_DUBBING_JOB_STAGE_ASR, 1);
  set_state(TAVRIN_V2_RUNTIME_STOPPED);
  EXPECT_EQ(tavrin_v2_runtime_publish_dubbing_job_update(runtime_, &u), TAVRIN_V2_STATUS_BAD_STATE);
  // A stopped runtime still cancels and answers reads.
  EXPECT_EQ(tavrin_v2_runtime_cancel_dubbing_job(runtime_, id), TAVRIN_V2_STATUS_OK);
  set_state(TAVRIN_V2_RUNTIME_CREATED);
  EXPECT_EQ(tavrin_v2_runtime_cancel_dubbing_job(runtime_, second), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(tavrin_v2_runtime_cancel_dubbing_job(runtime_, 4242), TAVRIN_V2_STATUS_BAD_STATE);
  tavrin_v2_dubbing_job_t job = {};
  ASSERT_EQ(tavrin_v2_runtime_get_dubbing_job(runtime_, id, &job), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(job.state, static_cast<uint32_t>(TAVRIN_V2_DUBBING_JOB_STATE_CANCELLED));
  EXPECT_EQ(job.struct_size, kTavrinV2DubbingJobSize);
  uint64_t ids[2] = {};
  uint64_t count = 0;
  ASSERT_EQ(tavrin_v2_runtime_list_dubbing_jobs(runtime_, ids, 2, &count), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(ids[0], second);
  EXPECT_EQ(ids[1], id);
}

TEST_F(DubbingRuntimeTest, RuntimeArgumentChecks) {
  set_state(TAVRIN_V2_RUNTIME_STARTED);
  const auto spec = default_spec();
  const auto u = update_of(1, TAVRIN_V2_DUBBING_JOB_STATE_RUNNING, TAVRIN_V2_DUBBING_JOB_STAGE_ASR, 1);
  uint64_t id = 0;
  tavrin_v2_dubbing_job_t job = {};
  EXPECT_EQ(tavrin_v2_runtime_submit_dubbing_job(nullptr, &spec, &id), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_runtime_submit_dubbing_job(runtime_, nullptr, &id), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_runtime_submit_dubbing_job(runtime_, &spec, nullptr), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_runtime_publish_dubbing_job_update(nullptr, &u), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_runtime_publish_dubbing_job_update(runtime_, nullptr), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_runtime_cancel_dubbing_job(nullptr, 1), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_runtime_cancel_dubbing_job(runtime_, 0), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_runtime_get_dubbing_job(nullptr, 1, &job), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_runtime_get_dubbing_job(runtime_, 1, nullptr), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_runtime_list_dubbing_jobs(nullptr, nullptr, 0, nullptr), TAVRIN_V2_STATUS_INVALID_ARG);
  // Registry refusals come through unchanged.
  auto bad = spec;
  bad.struct_size = 16;
  EXPECT_EQ(tavrin_v2_runtime_submit_dubbing_job(runtime_, &bad, &id), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_runtime_publish_dubbing_job_update(runtime_, &u), TAVRIN_V2_STATUS_BAD_STATE);
  EXPECT_EQ(tavrin_v2_runtime_get_dubbing_job(runtime_, 1, &job), TAVRIN_V2_STATUS_BAD_STATE);
  EXPECT_EQ(change_sequence(), 0u);
}

// A successful submit, update or cancel moves the change sequence once and
// rings the monitor; refusals do neither, and no event is logged.
TEST_F(DubbingRuntimeTest, SuccessfulChangesAdvanceTheChangeSequenceAndRingTheMonitor) {
  export_handles(TAVRIN_V2_HOST_HANDLES_FLAG_MONITOR);
  ASSERT_GE(handles_.monitor_read_fd, 0);
  set_state(TAVRIN_V2_RUNTIME_STARTED);
  const auto spec = default_spec();
  uint64_t id = 0;
  uint64_t pending = 0;

  struct Step {
    const char* name;
    std::function<tavrin_v2_status_t()> call;
    tavrin_v2_status_t expected;
    bool changes;
  };
  const std::vector<Step> steps = {
      {"submit", [&] { return tavrin_v2_runtime_submit_dubbing_job(runtime_, &spec, &id); }, TAVRIN_V2_STATUS_OK,
       true},
      {"update",
       [&] {
         const auto u = update_of(id, TAVRIN_V2_DUBBING_JOB_STATE_RUNNING, TAVRIN_V2_DUBBING_JOB_STAGE_ASR, 1);
         return tavrin_v2_runtime_publish_dubbing_job_update(runtime_, &u);
       },
       TAVRIN_V2_STATUS_OK, true},
      {"refused update",
       [&] {
         const auto u = update_of(id, TAVRIN_V2_DUBBING_JOB_STATE_RUNNING, TAVRIN_V2_DUBBING_JOB_STAGE_ASR, 1001);
         return tavrin_v2_runtime_publish_dubbing_job_update(runtime_, &u);
       },
       TAVRIN_V2_STATUS_INVALID_ARG, false},
      {"cancel", [&] { return tavrin_v2_runtime_cancel_dubbing_job(runtime_, id); }, TAVRIN_V2_STATUS_OK, true},
      // Accepted, so the host is told, though the job did not change.
      {"repeated cancel", [&] { return tavrin_v2_runtime_cancel_dubbing_job(runtime_, id); }, TAVRIN_V2_STATUS_OK,
       true},
      {"refused cancel", [&] { return tavrin_v2_runtime_cancel_dubbing_job(runtime_, 4242); },
       TAVRIN_V2_STATUS_BAD_STATE, false},
      {"get",
       [&] {
         tavrin_v2_dubbing_job_t job = {};
         return tavrin_v2_runtime_get_dubbing_job(runtime_, id, &job);
       },
       TAVRIN_V2_STATUS_OK, false},
      {"list", [&] { return tavrin_v2_runtime_list_dubbing_jobs(runtime_, nullptr, 0, &pending); },
       TAVRIN_V2_STATUS_OK, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const uint64_t sequence = change_sequence();
    const uint64_t rung = signals();
    ASSERT_EQ(step.call(), step.expected);
    EXPECT_EQ(change_sequence(), sequence + (step.changes ? 1 : 0));
    EXPECT_EQ(signals(), rung + (step.changes ? 1 : 0));
    uint64_t count = 0;
    if (step.changes) {
      ASSERT_TRUE(tavrin_test::wait_readable(handles_.monitor_read_fd));
      EXPECT_EQ(tavrin_v2_monitor_consume(handles_.monitor_read_fd, &count), TAVRIN_V2_STATUS_OK);
      EXPECT_GE(count, 1u);
    } else {
      EXPECT_EQ(tavrin_v2_monitor_consume(handles_.monitor_read_fd, &count), TAVRIN_V2_STATUS_WOULD_BLOCK);
    }
  }
  EXPECT_EQ(counter(runtime_, kCounterMonitorSignalsWrittenSinceCreate).load() +
                counter(runtime_, kCounterMonitorSignalsNotWrittenSinceCreate).load(),
            signals());

  tavrin_v2_event_log_snapshot_t log = {};
  ASSERT_EQ(tavrin_v2_runtime_get_event_log_snapshot(runtime_, 0, 0, &log), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(log.latest_sequence, 0u);
  tavrin_v2_runtime_free_event_log_snapshot(&log);
}

TEST_F(DubbingRuntimeTest, WithoutAMonitorTheChangeSequenceStillMoves) {
  export_handles(0);
  set_state(TAVRIN_V2_RUNTIME_STARTED);
  const auto spec = default_spec();
  uint64_t id = 0;
  ASSERT_EQ(tavrin_v2_runtime_submit_dubbing_job(runtime_, &spec, &id), TAVRIN_V2_STATUS_OK);
  ASSERT_EQ(tavrin_v2_runtime_cancel_dubbing_job(runtime_, id), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(change_sequence(), 2u);
  EXPECT_EQ(signals(), 0u);
}

// Several host threads submit, update, cancel and read at once. Every
// accepted change is counted once, ids are never handed out twice and every
// job read back is whole (its texts agree with its owner).
TEST_F(DubbingRuntimeTest, ConcurrentSubmittersAndUpdatersUnderTheRuntimeLock) {
  export_handles(TAVRIN_V2_HOST_HANDLES_FLAG_MONITOR);
  set_state(TAVRIN_V2_RUNTIME_STARTED);
  constexpr int kWriters = 4;
  constexpr int kJobsPerWriter = 40;
  std::atomic<uint64_t> accepted_changes{0};
  std::atomic<bool> writers_done{false};
  std::atomic<int> torn_reads{0};
  std::vector<std::vector<uint64_t>> ids(kWriters);

  auto writer = [&](int w) {
    Submit s;
    s.t4 = "writer-" + std::to_string(w);
    s.t2 = std::string(600, static_cast<char>('a' + w));  // cut to 511
    const auto spec = s.spec();
    for (int j = 0; j < kJobsPerWriter;) {
      // Each writer has at most one live job, so a slot is always free or
      // finished.
      uint64_t id = 0;
      ASSERT_EQ(tavrin_v2_runtime_submit_dubbing_job(runtime_, &spec, &id), TAVRIN_V2_STATUS_OK);
      ++j;
      accepted_changes.fetch_add(1);
      ids[w].push_back(id);
      for (uint32_t p : {250u, 500u, 1000u}) {
        const auto u = update_of(id, TAVRIN_V2_DUBBING_JOB_STATE_RUNNING, TAVRIN_V2_DUBBING_JOB_STAGE_TTS, p,
                                 s.t4.c_str());
        ASSERT_EQ(tavrin_v2_runtime_publish_dubbing_job_update(runtime_, &u), TAVRIN_V2_STATUS_OK);
        accepted_changes.fetch_add(1);
      }
      if (j % 2 == 0) {
        ASSERT_EQ(tavrin_v2_runtime_cancel_dubbing_job(runtime_, id), TAVRIN_V2_STATUS_OK);
      } else {
        const auto u = update_of(id, TAVRIN_V2_DUBBING_JOB_STATE_SUCCEEDED, TAVRIN_V2_DUBBING_JOB_STAGE_PUBLISH,
                                 1000, s.t4.c_str());
        ASSERT_EQ(tavrin_v2_runtime_publish_dubbing_job_update(runtime_, &u), TAVRIN_V2_STATUS_OK);
      }
      accepted_changes.fetch_add(1);
    }
  };
  auto reader = [&] {
    while (!writers_done.load()) {
      uint64_t listed[kTavrinV2DubbingSlots] = {};
      uint64_t count = 0;
      ASSERT_EQ(tavrin_v2_runtime_list_dubbing_jobs(runtime_, listed, kTavrinV2DubbingSlots, &count),
                TAVRIN_V2_STATUS_OK);
      ASSERT_LE(count, kTavrinV2DubbingSlots);
      for (uint64_t i = 0; i < count; ++i) {
        tavrin_v2_dubbing_job_t job = {};
        // The job may be replaced between the list and the get.
        if (tavrin_v2_runtime_get_dubbing_job(runtime_, listed[i], &job) != TAVRIN_V2_STATUS_OK) continue;
        const std::string owner = job.submit_text_4;
        const char letter = static_cast<char>('a' + (owner.back() - '0'));
        const bool whole = strlen(job.submit_text_2) == 511 && job.submit_text_2[0] == letter &&
                           (job.status_message[0] == '\0' || owner == job.status_message ||
                            strcmp(job.status_message, "cancelled_by_host") == 0);
        if (!whole) torn_reads.fetch_add(1);
      }
      uint64_t monitor_count = 0;
      tavrin_v2_monitor_consume(handles_.monitor_read_fd, &monitor_count);
    }
  };

  std::thread read_thread(reader);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) writers.emplace_back(writer, w);
  for (auto& t : writers) t.join();
  writers_done.store(true);
  read_thread.join();

  EXPECT_EQ(torn_reads.load(), 0);
  EXPECT_EQ(change_sequence(), accepted_changes.load());
  EXPECT_EQ(signals(), accepted_changes.load());
  std::set<uint64_t> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kWriters * kJobsPerWriter));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<uint64_t>(kWriters * kJobsPerWriter));
  EXPECT_EQ(runtime_->dubbing_registry.job_count, kTavrinV2DubbingSlots);
  EXPECT_EQ(runtime_->dubbing_registry.next_update_sequence, accepted_changes.load() + 1);
}

}  // namespace
