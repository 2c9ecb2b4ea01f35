// The platform layer's own helpers: thread start and join, pipe readiness,
// UTF-8 paths, file removal and replacement, listeners and keep-alive, and
// descriptors that a host closed or never had.
#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tavrin_runtime_v2.h"
#include "test_util.h"
#include "v2/src/port/file.h"
#include "v2/src/port/pipe_wait.h"
#include "v2/src/port/socket.h"
#include "v2/src/port/thread.h"

namespace {

namespace port = tavrin::v2::port;
namespace fs = std::filesystem;

// --- threads ----------------------------------------------------------------

int count_up(void* argument) {
  static_cast<std::atomic<int>*>(argument)->fetch_add(1);
  return 7;  // ignored
}

TEST(PortThread, StartRunsTheFunctionAndJoinWaitsForIt) {
  std::atomic<int> runs{0};
  tavrin_v2_thread_t thread{};
  ASSERT_EQ(tavrin_v2_thread_start(&thread, count_up, &runs), 0);
  tavrin_v2_thread_join(thread);
  EXPECT_EQ(runs.load(), 1);
}

TEST(PortThread, NullFunctionIsRefusedAndStartsNothing) {
  tavrin_v2_thread_t thread{};
  EXPECT_EQ(tavrin_v2_thread_start(&thread, nullptr, nullptr), 22);  // EINVAL
}

#if defined(_WIN32)
TEST(PortThread, JoiningANullHandleDoesNothing) { tavrin_v2_thread_join(nullptr); }
#endif

// --- pipe readiness ---------------------------------------------------------

TEST(PortPipeWait, DataTimeOutAndAGoneWriter) {
  tavrin_test::Pipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  EXPECT_EQ(port::wait_pipe_readable(pipe.read_end, 20), TAVRIN_V2_STATUS_WOULD_BLOCK);
  const char byte = 'x';
  ASSERT_TRUE(tavrin_test::write_all(pipe.write_end, &byte, 1));
  EXPECT_EQ(port::wait_pipe_readable(pipe.read_end, 0), TAVRIN_V2_STATUS_OK);
  char got = 0;
  ASSERT_EQ(tavrin_test::read_some(pipe.read_end, &got, 1), 1);
  pipe.close_write();
  const int rc = port::wait_pipe_readable(pipe.read_end, tavrin_test::kDeadlineMs);
#if defined(_WIN32)
  EXPECT_EQ(rc, TAVRIN_V2_STATUS_CLOSED);
#else
  EXPECT_TRUE(rc == TAVRIN_V2_STATUS_OK || rc == TAVRIN_V2_STATUS_CLOSED) << rc;  // poll reports the hang-up
#endif
}

// --- descriptors a host closed or never had -----------------------------------

TEST(PortDescriptors, ClosedOrUnknownDescriptorsAreIoFailuresNotCrashes) {
  int closed_read = -1;
  int closed_write = -1;
  {
    tavrin_test::Pipe pipe;
    closed_read = pipe.read_end;
    closed_write = pipe.write_end;
  }
  const char payload[] = "frame";
  for (int fd : {closed_write, 4000}) {
    SCOPED_TRACE(fd);
    EXPECT_EQ(tavrin_v2_frame_write(fd, payload, sizeof(payload)), TAVRIN_V2_STATUS_IO);
  }
  for (int fd : {closed_read, 4001}) {
    SCOPED_TRACE(fd);
#if defined(_WIN32)
    EXPECT_EQ(port::wait_pipe_readable(fd, 0), TAVRIN_V2_STATUS_IO);
#else
    EXPECT_EQ(port::wait_pipe_readable(fd, 0), TAVRIN_V2_STATUS_CLOSED);  // poll's POLLNVAL: the closed path
#endif
    tavrin_v2_frame_reader_t* reader = tavrin_v2_frame_reader_create(fd, 0);
    if (reader != nullptr) {
      void* frame = nullptr;
      size_t length = 0;
      EXPECT_EQ(tavrin_v2_frame_read_try(reader, &frame, &length), TAVRIN_V2_STATUS_IO);
      tavrin_v2_frame_reader_destroy(reader);
    }
  }
}

// --- paths and files --------------------------------------------------------

class PortFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tavrin-port-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A UTF-8 path under the test folder.
  std::string path(const std::string& name) const {
    const std::u8string wide_safe = dir_.u8string();
    return std::string(wide_safe.begin(), wide_safe.end()) + "/" + name;
  }
  static void write(const std::string& utf8_path, const std::string& content) {
    FILE* f = port::open_file(utf8_path.c_str(), port::FileOpenMode::kCreate);
    ASSERT_NE(f, nullptr) << utf8_path;
    ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
    fclose(f);
  }
  static std::string read(const std::string& utf8_path) {
    FILE* f = port::open_file(utf8_path.c_str(), port::FileOpenMode::kRead);
    if (f == nullptr) return "<missing>";
    std::string out;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) out.append(buffer, n);
    fclose(f);
    return out;
  }

  fs::path dir_;
};

TEST_F(PortFiles, ReplaceOntoAnExistingDestinationReplacesIt) {
  // Names outside any single-byte code page, so a narrow call would miss them.
  const std::string from = path("staging-\xc3\xa9t\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac.part");
  const std::string to = path("final-\xce\xb1\xce\xb2\xce\xb3.bin");
  write(from, "new content");
  write(to, "old");
  EXPECT_TRUE(port::replace_file_utf8(from, to));
  EXPECT_EQ(read(to), "new content");
  EXPECT_EQ(read(from), "<missing>");
  EXPECT_FALSE(port::replace_file_utf8(from, to)) << "the source is gone";
}

TEST_F(PortFiles, RemoveReportsRemovedThenMissingQuietly) {
  const std::string file = path("\xd0\xb6\xd1\x83\xd1\x80\xd0\xbd\xd0\xb0\xd0\xbb.ckpt");
  write(file, "x");
  EXPECT_EQ(port::remove_file_utf8(file), port::RemoveOutcome::kRemoved);
  EXPECT_EQ(port::remove_file_utf8(file), port::RemoveOutcome::kMissing);
}

TEST_F(PortFiles, InvalidUtf8PathsOpenNothing) {
  const std::string bad = path("bad-\xff\xfe.bin");
  EXPECT_EQ(port::open_file(nullptr, port::FileOpenMode::kRead), nullptr);
#if defined(_WIN32)
  EXPECT_EQ(port::open_file(bad.c_str(), port::FileOpenMode::kCreate), nullptr);
  EXPECT_FALSE(port::replace_file_utf8(bad, path("to")));
  EXPECT_EQ(port::remove_file_utf8(bad), port::RemoveOutcome::kFailed);
#endif
}

#if defined(_WIN32)
TEST(PortUtf8ToWide, EmptyTextValidTextAndInvalidBytes) {
  std::wstring out = L"stale";
  EXPECT_TRUE(port::utf8_to_wide("", out));
  EXPECT_EQ(out, L"");
  EXPECT_TRUE(port::utf8_to_wide("a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", out));
  EXPECT_EQ(out, std::wstring(L"a\u00e9\u65e5") + L"\xd83d\xde00");  // the emoji as a surrogate pair
  EXPECT_FALSE(port::utf8_to_wide("\xc3", out));
  EXPECT_FALSE(port::utf8_to_wide("\xed\xa0\x80", out)) << "an encoded surrogate";
  EXPECT_FALSE(port::utf8_to_wide(nullptr, out));
}
#endif

// --- listeners and keep-alive -------------------------------------------------

int listener(uint16_t port) {
  const int fd = static_cast<int>(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (fd < 0) return -1;
  port::SetListenerAddressReuse(fd);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 4) != 0) {
    port::CloseSocket(fd);
    return -1;
  }
  return fd;
}

TEST(PortSockets, ASecondListenerCannotTakeAPortInUse) {
  ASSERT_TRUE(port::NetworkStarted());
  const uint16_t free = tavrin_test::free_port();
  ASSERT_NE(free, 0);
  const int first = listener(free);
  ASSERT_GE(first, 0);
  const int second = listener(free);
  EXPECT_LT(second, 0) << "the port was taken twice";
  port::CloseSocket(second);
  port::CloseSocket(first);
}

// What TuneConnectedSocket promises, as a socket reads it back.
void expect_tuned(int fd) {
  const auto option = [fd](int level, int name) {
    int value = -1;
    socklen_t length = sizeof(value);
    EXPECT_EQ(getsockopt(fd, level, name, reinterpret_cast<char*>(&value), &length), 0);
    return value;
  };
  EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_NE(option(IPPROTO_TCP, TCP_NODELAY), 0);
#if defined(__linux__)
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
#endif
}

// Both ends of a connection are tuned: the connecting one by its own call,
// the accepted one by the listener where it inherits (Linux), else by its
// own call as the session engine makes it.
TEST(PortSockets, TunedConnectionsKeepAlive) {
  ASSERT_TRUE(port::NetworkStarted());
  const uint16_t free = tavrin_test::free_port();
  const int server = listener(free);
  ASSERT_GE(server, 0);
  const bool inherited = port::TuneListener(server);
#if defined(__linux__)
  EXPECT_TRUE(inherited);
#endif
  const int client = static_cast<int>(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  ASSERT_GE(client, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(free);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(port::TuneConnectedSocket(client), 0);
  expect_tuned(client);
  const int accepted = static_cast<int>(accept(server, nullptr, nullptr));
  ASSERT_GE(accepted, 0);
  if (!inherited) {
    EXPECT_EQ(port::TuneConnectedSocket(accepted), 0);
  }
  expect_tuned(accepted);
  port::CloseSocket(accepted);
  port::CloseSocket(client);
  port::CloseSocket(server);
}

}  // namespace
