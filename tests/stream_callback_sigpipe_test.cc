// Host code in the stream lane's source and consumer callbacks runs on the
// lane's own threads. A frame write it makes there to a pipe whose reader is
// gone reports the broken pipe and raises nothing, whatever the host did to
// SIGPIPE on that thread before, and a SIGPIPE the host left pending there
// stays the host's.
#include <gtest/gtest.h>

#if defined(__linux__)

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <string>

#include "pipe_helpers.h"
#include "stream_lane_harness.h"

namespace {

using namespace stream_test;

std::atomic<int> g_sigpipe_handled{0};
void count_sigpipe(int) { g_sigpipe_handled.fetch_add(1, std::memory_order_relaxed); }

enum class HostDoes { kUnblocksThenWrites, kLeavesPendingThenWrites };

// What the host code of one callback saw around its write.
struct Seen {
  int calls = 0;  // only the callback's own thread touches it
  tavrin_v2_status_t write_status = TAVRIN_V2_STATUS_OK;
  bool still_unblocked = false;  // the host's unblocked mask survived the write
  bool pending_kept = false;     // the host's pending SIGPIPE survived the write
  std::atomic<bool> wrote{false};
};

tavrin_v2_status_t write_to_broken_pipe() {
  tavrin_test::Pipe pipe;
  pipe.close_read();
  return tavrin_v2_frame_write(pipe.write_end, "x", 1);
}

// Run by a callback at each call; acts on the first two.
void host_code(HostDoes does, Seen* seen) {
  const int call = seen->calls++;
  if (does == HostDoes::kUnblocksThenWrites) {
    if (call != 0) return;
    tavrin_test::set_sigpipe_blocked(false);
    seen->write_status = write_to_broken_pipe();
    seen->still_unblocked = !tavrin_test::sigpipe_blocked();
    tavrin_test::set_sigpipe_blocked(true);
    seen->wrote = true;
    return;
  }
  if (call == 0) {
    // Blocked, so it stays pending on this thread after the callback returns.
    tavrin_test::set_sigpipe_blocked(true);
    pthread_kill(pthread_self(), SIGPIPE);
    return;
  }
  if (call != 1) return;
  seen->write_status = write_to_broken_pipe();
  seen->pending_kept = tavrin_test::take_pending_sigpipe();
  seen->wrote = true;
}

struct Host {
  HostDoes does = HostDoes::kUnblocksThenWrites;
  Seen source;
  Seen consumer;
  int produced = 0;  // the source's thread only
};

int source(void* context, uint8_t* buffer, uint32_t, tavrin_v2_stream_frame_info_t* info) {
  auto* host = static_cast<Host*>(context);
  if (host->produced == 3) return TAVRIN_V2_STATUS_CLOSED;
  host_code(host->does, &host->source);
  buffer[0] = 1;
  info->payload_length = 1;
  host->produced++;
  return 0;
}

int consumer(void* context, const uint8_t*, const tavrin_v2_stream_frame_info_t*) {
  auto* host = static_cast<Host*>(context);
  host_code(host->does, &host->consumer);
  return 0;
}

// A counting handler turns an escaped SIGPIPE into a count instead of the
// end of the run.
class StreamCallbackSigpipe : public ::testing::TestWithParam<HostDoes> {
 protected:
  void SetUp() override {
    struct sigaction action = {};
    action.sa_handler = count_sigpipe;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &action, &previous_), 0);
    g_sigpipe_handled.store(0);
  }
  void TearDown() override { sigaction(SIGPIPE, &previous_, nullptr); }

 private:
  struct sigaction previous_ = {};
};

std::string does_name(const ::testing::TestParamInfo<HostDoes>& info) {
  return info.param == HostDoes::kUnblocksThenWrites ? "UnblocksThenWrites" : "LeavesPendingThenWrites";
}

INSTANTIATE_TEST_SUITE_P(Hosts, StreamCallbackSigpipe,
                         ::testing::Values(HostDoes::kUnblocksThenWrites, HostDoes::kLeavesPendingThenWrites),
                         does_name);

TEST_P(StreamCallbackSigpipe, BrokenPipeWriteInACallbackRaisesNothing) {
  LanePtr publisher = started_lane(lane_config(TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER));
  LanePtr subscriber = started_lane(lane_config(TAVRIN_V2_STREAM_LANE_FLAG_SUBSCRIBER));
  Host host;
  host.does = GetParam();
  auto ps = publish_spec("callbacks", nullptr, 1024);
  ps.source = &source;
  ps.source_context = &host;
  ASSERT_EQ(tavrin_v2_stream_lane_prepare_publish(publisher.get(), &ps), 0);
  auto ss = subscribe_spec("callbacks", bound_port(publisher.get()), nullptr, 1024, 4096);
  ss.consumer = &consumer;
  ss.consumer_context = &host;
  ASSERT_EQ(tavrin_v2_stream_lane_subscribe(subscriber.get(), &ss), 0);
  const auto s = wait_final(subscriber.get(), "callbacks", kSubscribe);
  EXPECT_EQ(s.state, TAVRIN_V2_STREAM_STATE_COMPLETED);
  EXPECT_EQ(s.frames, 3u);

  const struct {
    const char* name;
    const Seen& seen;
  } sides[] = {{"source", host.source}, {"consumer", host.consumer}};
  for (const auto& side : sides) {
    SCOPED_TRACE(side.name);
    ASSERT_TRUE(side.seen.wrote.load());
    EXPECT_EQ(side.seen.write_status, TAVRIN_V2_STATUS_CLOSED);
    if (GetParam() == HostDoes::kUnblocksThenWrites) {
      EXPECT_TRUE(side.seen.still_unblocked);
    } else {
      EXPECT_TRUE(side.seen.pending_kept);
    }
  }
  EXPECT_EQ(g_sigpipe_handled.load(), 0);
}

}  // namespace

#endif  // __linux__
