// Resume after a real crash: a process receiving (or sending) a file is
// killed with SIGKILL midway; a new process takes the same transfer up
// again and it resumes from the receiver's checkpoint. The processes are
// this test program itself, started again in a child mode.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "file_lane_helpers.h"

namespace {

using namespace tavrin_test;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kSize = 4 * kMiB + 321;
constexpr uint64_t kCut = 1 * kMiB;  // a multiple of the checkpoint interval
constexpr char kId[] = "crash-1";
constexpr char kChildEnv[] = "TAVRIN_FILE_LANE_CHILD";

std::string content() { return pattern(kSize, 1234); }

// --- child mode ----------------------------------------------------------------

// Runs one side of the transfer and reports through the pipe: the bound
// port (receiver) and then the final state.
TEST(FileLaneCrashChild, Run) {
  const char* role = getenv(kChildEnv);
  if (role == nullptr) GTEST_SKIP() << "only run as a child of the crash tests";
  const std::string dir = getenv("TAVRIN_DIR");
  const int report = atoi(getenv("TAVRIN_REPORT_FD"));
  const std::string data = content();
  LanePtr lane;
  uint32_t direction;
  if (std::string(role) == "receive") {
    auto c = lane_config(TAVRIN_V2_FILE_LANE_FLAG_RECEIVER);
    c.checkpoint_interval_bytes = 256 * kKiB;
    lane.reset(tavrin_v2_file_lane_create(&c));
    ReceiveSpec r(kId, dir + "/out", data);
    ASSERT_EQ(tavrin_v2_file_lane_prepare_receive(lane.get(), r.get()), 0);
    ASSERT_EQ(tavrin_v2_file_lane_start(lane.get()), 0);
    const uint16_t port = bound_port(lane.get());
    ASSERT_EQ(write(report, &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
    direction = kReceive;
  } else {
    auto c = lane_config(TAVRIN_V2_FILE_LANE_FLAG_SENDER);
    lane = start_lane(c);
    ASSERT_TRUE(lane);
    SendSpec s(kId, dir + "/src", data, static_cast<uint16_t>(atoi(getenv("TAVRIN_PORT"))));
    ASSERT_EQ(tavrin_v2_file_lane_submit_send(lane.get(), s.get()), 0);
    direction = kSend;
  }
  const uint32_t state = wait_settled(lane.get(), kId, direction).state;
  ASSERT_EQ(write(report, &state, sizeof(state)), static_cast<ssize_t>(sizeof(state)));
}

// --- parent side -----------------------------------------------------------------

struct Child {
  // Atomic: a relay thread may kill the child that the test thread spawned.
  std::atomic<pid_t> pid{-1};
  int report = -1;  // read end of the child's report pipe
  ~Child() {
    kill_now();
    if (report >= 0) close(report);
  }
  template <typename T>
  bool read_report(T* value) {
    return recv_pipe(value, sizeof(T));
  }
  void kill_now() {
    const pid_t victim = pid.exchange(-1);
    if (victim <= 0) return;
    kill(victim, SIGKILL);
    waitpid(victim, nullptr, 0);
  }

 private:
  bool recv_pipe(void* out, size_t n) {
    char* p = static_cast<char*>(out);
    while (n > 0) {
      if (!wait_readable(report)) return false;
      const ssize_t got = read(report, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
};

// Starts this program again in child mode with `role`.
void spawn(Child* child, const char* role, const std::string& dir, uint16_t port = 0) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<std::string> env = {std::string(kChildEnv) + "=" + role, "TAVRIN_DIR=" + dir,
                                  "TAVRIN_REPORT_FD=" + std::to_string(fds[1]),
                                  "TAVRIN_PORT=" + std::to_string(port)};
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=FileLaneCrashChild.Run";
  char exe[] = "/proc/self/exe";
  char* argv[] = {exe, filter.data(), nullptr};
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    execve(exe, argv, envp.data());
    _exit(127);
  }
  close(fds[1]);
  child->pid = pid;
  child->report = fds[0];
}

// The committed offset a checkpoint record states, or UINT64_MAX.
uint64_t checkpoint_committed(const std::string& destination) {
  const std::string record = read_file(destination + ".tavrin-part.checkpoint");
  if (record.size() != 152) return UINT64_MAX;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(record[16 + i]);
  return v;
}

// Polls the checkpoint file itself until it states `offset`.
bool wait_checkpoint(const std::string& destination, uint64_t offset) {
  return eventually([&] { return checkpoint_committed(destination) == offset; });
}

TEST(FileLaneCrash, AKilledReceiverResumesInANewProcess) {
  TempDir dir;
  const std::string data = content();
  const std::string out = dir.file("out");
  ASSERT_TRUE(write_file(dir.file("src"), data));
  LanePtr sender = start_lane(lane_config(TAVRIN_V2_FILE_LANE_FLAG_SENDER));
  ASSERT_TRUE(sender);
  {
    Child first;
    spawn(&first, "receive", dir.path());
    uint16_t port = 0;
    ASSERT_TRUE(first.read_report(&port));
    // The relay stops forwarding after kCut bytes; once the receiver has
    // committed them, it dies.
    bool committed = false;
    Relay cut(port, kCut, [&] {
      committed = wait_checkpoint(out, kCut);
      first.kill_now();
    });
    SendSpec s(kId, dir.file("src"), data, cut.port());
    ASSERT_EQ(tavrin_v2_file_lane_submit_send(sender.get(), s.get()), 0);
    EXPECT_EQ(cut.accepted_offset(), 0u);
    ASSERT_TRUE(committed);
  }
  // What the checkpoint claims is on disk.
  const std::string staged = read_file(out + ".tavrin-part");
  ASSERT_GE(staged.size(), kCut);
  EXPECT_EQ(staged.substr(0, kCut), data.substr(0, kCut));
  EXPECT_EQ(wait_settled(sender.get(), kId, kSend).state, 7u);

  Child second;
  spawn(&second, "receive", dir.path());
  uint16_t port = 0;
  ASSERT_TRUE(second.read_report(&port));
  Relay whole(port, UINT64_MAX);
  SendSpec again(kId, dir.file("src"), data, whole.port());
  ASSERT_EQ(tavrin_v2_file_lane_submit_send(sender.get(), again.get()), 0);
  EXPECT_EQ(whole.accepted_offset(), kCut);
  uint32_t state = 0;
  ASSERT_TRUE(second.read_report(&state));
  EXPECT_EQ(state, 6u);
  const Snapshot sent = wait_settled(sender.get(), kId, kSend);
  EXPECT_EQ(sent.state, 6u);
  EXPECT_EQ(sent.committed_offset, kSize);
  EXPECT_EQ(read_file(out), data);
  EXPECT_TRUE(no_staging_left(out));
}

TEST(FileLaneCrash, AKilledSenderIsResumedByANewProcess) {
  TempDir dir;
  const std::string data = content();
  const std::string out = dir.file("out");
  ASSERT_TRUE(write_file(dir.file("src"), data));
  auto c = lane_config(TAVRIN_V2_FILE_LANE_FLAG_RECEIVER);
  c.checkpoint_interval_bytes = 256 * kKiB;
  LanePtr receiver = start_lane(c);
  ASSERT_TRUE(receiver);
  const uint16_t port = bound_port(receiver.get());
  ReceiveSpec r(kId, out, data);
  ASSERT_EQ(tavrin_v2_file_lane_prepare_receive(receiver.get(), r.get()), 0);
  {
    Child first;
    Relay cut(port, kCut, [&] { first.kill_now(); });
    spawn(&first, "send", dir.path(), cut.port());
    EXPECT_EQ(cut.accepted_offset(), 0u);
  }
  const Snapshot paused = wait_settled(receiver.get(), kId, kReceive);
  EXPECT_EQ(paused.state, 7u);
  EXPECT_EQ(paused.committed_offset, kCut);
  EXPECT_EQ(checkpoint_committed(out), kCut);

  Child second;
  Relay whole(port, UINT64_MAX);
  spawn(&second, "send", dir.path(), whole.port());
  EXPECT_EQ(whole.accepted_offset(), kCut);
  uint32_t state = 0;
  ASSERT_TRUE(second.read_report(&state));
  EXPECT_EQ(state, 6u);
  const Snapshot done = wait_settled(receiver.get(), kId, kReceive);
  EXPECT_EQ(done.state, 6u);
  EXPECT_EQ(read_file(out), data);
  EXPECT_TRUE(no_staging_left(out));
}

}  // namespace
