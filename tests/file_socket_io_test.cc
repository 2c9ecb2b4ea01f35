// Socket helpers of the file lane over a real loopback TCP connection: whole
// buffers, idle deadlines, stop and cancel flags, and zero-copy file ranges.
#include "v2/src/file/socket_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/file_lane_helpers.h"
#include "tests/test_util.h"
#include "v2/src/port/file.h"

namespace {

namespace fl = tavrin::v2::file_lane;
using tavrin_test::kDeadlineMs;
using tavrin_test::pattern;

// Small socket buffers so a peer that stops reading blocks the sender
// after a few hundred KiB.
constexpr int kSmallBuffer = 64 * 1024;
constexpr size_t kMoreThanBuffers = 8u * 1024u * 1024u;

namespace port = tavrin::v2::port;

// A connected loopback pair with small buffers: `ours` is what the helpers
// drive, `peer` the other end, both non-blocking.
struct LoopbackPair : tavrin_test::LoopbackPair {
  LoopbackPair() : tavrin_test::LoopbackPair(kSmallBuffer) {}
};

// A connected loopback pair whose `peer` advertised the window of
// `receive_buffer` (0: the system's default) from its first segment on:
// its buffer is set before the handshake.
struct WindowPair {
  int ours = -1;
  int peer = -1;
  explicit WindowPair(int receive_buffer) {
    uint16_t port = 0;
    const int listener = tavrin_test::listen_loopback(&port, 1);
    if (listener >= 0) {
      if (receive_buffer != 0) {
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
                   sizeof(receive_buffer));
      }
      ours = tavrin_test::connect_loopback(port);
      peer = ours >= 0 ? tavrin_test::accept_socket(listener) : -1;
    }
    tavrin_test::close_socket(listener);
    if (peer < 0 || port::SetSocketNonblockingCloexec(ours) != 0 || port::SetSocketNonblockingCloexec(peer) != 0) {
      tavrin_test::close_socket(peer);
      tavrin_test::close_socket(ours);
      ours = peer = -1;
    }
  }
  ~WindowPair() {
    tavrin_test::close_socket(peer);
    tavrin_test::close_socket(ours);
  }
  WindowPair(const WindowPair&) = delete;
  WindowPair& operator=(const WindowPair&) = delete;
  bool ok() const { return ours >= 0 && peer >= 0; }
};

// One send on a socket; its count or -1.
long send_text(int fd, const char* text) { return port::SendNoSignal(fd, text, strlen(text)); }

// Reads exactly n bytes from a non-blocking descriptor (empty on failure).
std::string read_exact(int fd, size_t n) {
  std::string out;
  std::vector<char> chunk(256 * 1024);
  while (out.size() < n) {
    const long got = port::Recv(fd, chunk.data(), std::min(chunk.size(), n - out.size()));
    if (got > 0) {
      out.append(chunk.data(), static_cast<size_t>(got));
      continue;
    }
    if (got == 0 || !tavrin_test::wait_socket_readable(fd)) return {};
  }
  return out;
}

// Reads until the other end closes; the bytes read.
size_t drain_to_eof(int fd) {
  size_t total = 0;
  std::vector<char> chunk(256 * 1024);
  for (;;) {
    const long got = port::Recv(fd, chunk.data(), chunk.size());
    if (got > 0) {
      total += static_cast<size_t>(got);
      continue;
    }
    if (got == 0) return total;
    const int error = port::LastSocketError();
    if (!port::IsWouldBlock(error) && !port::IsInterrupted(error)) return total;
    if (!tavrin_test::wait_socket_readable(fd)) return total;
  }
}

// A temporary file holding `contents`, removed with its folder.
struct TempFile {
  tavrin_test::TempDir dir;
  FILE* file = dir.path().empty() ? nullptr : fopen(dir.file("source").c_str(), "w+b");
  explicit TempFile(const std::string& contents) {
    if (file != nullptr) {
      fwrite(contents.data(), 1, contents.size(), file);
      fflush(file);
    }
  }
  ~TempFile() {
    if (file != nullptr) fclose(file);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
};

// Records the positions the progress callback reports.
struct Progress {
  std::vector<uint64_t> positions;
  static void record(void* context, uint64_t position) {
    static_cast<Progress*>(context)->positions.push_back(position);
  }
};

// What the platform's zero-copy send says of a file that ends early.
#if defined(_WIN32)
constexpr char kShortFileText[] = "TransmitFile completed partially";
#else
constexpr char kShortFileText[] = "source file ended during sendfile";
#endif

// True once the peer has bytes waiting: the send under test has started.
bool peer_has_bytes(int peer) { return tavrin_test::wait_socket_readable(peer); }

// --- readiness wait --------------------------------------------------------

TEST(FileSocketWait, ReadinessFlagsAndDeadlines) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.ok());
  std::atomic<bool> stop{false};
  std::atomic<bool> cancel{false};
  const auto now = tavrin::v2::internal::steady_now_ns();

  // Nothing to read: the deadline ends the wait; a passed one at once.
  EXPECT_EQ(fl::wait_socket_interruptible(pair.ours, fl::kWaitReadable, now - 1, &stop, &cancel), -6);
  EXPECT_EQ(fl::wait_socket_interruptible(pair.ours, fl::kWaitReadable,
                                          tavrin::v2::internal::steady_now_ns() + 30 * 1000000, &stop, &cancel),
            -6);
  // A fresh socket has room to write.
  EXPECT_EQ(fl::wait_socket_interruptible(pair.ours, fl::kWaitWritable,
                                          tavrin::v2::internal::steady_now_ns() + 1000000000, nullptr, nullptr),
            0);
  ASSERT_EQ(send_text(pair.peer, "x"), 1);
  EXPECT_EQ(fl::wait_socket_interruptible(pair.ours, fl::kWaitReadable,
                                          tavrin::v2::internal::steady_now_ns() + 1000000000LL * 10, &stop, &cancel),
            0);
  // Either flag wins over readiness, checked before waiting.
  stop.store(true);
  EXPECT_EQ(fl::wait_socket_interruptible(pair.ours, fl::kWaitReadable, now + 1000000000, &stop, &cancel), -7);
  stop.store(false);
  cancel.store(true);
  EXPECT_EQ(fl::wait_socket_interruptible(pair.ours, fl::kWaitReadable, now + 1000000000, &stop, &cancel), -7);
}

TEST(FileSocketWait, FlagSetWhileWaitingEndsTheWait) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.ok());
  std::atomic<bool> cancel{false};
  tavrin_test::Latch waiting(1);
  tavrin_v2_status_t result = 0;
  std::thread waiter([&] {
    waiting.count_down();
    result = fl::wait_socket_interruptible(pair.ours, fl::kWaitReadable,
                                           tavrin::v2::internal::steady_now_ns() + 1000000LL * kDeadlineMs, nullptr,
                                           &cancel);
  });
  EXPECT_TRUE(waiting.wait());
  cancel.store(true);
  waiter.join();
  EXPECT_EQ(result, -7);
}

TEST(FileSocketWait, InvalidDescriptorIsAnError) {
  const int fd = tavrin_test::tcp_socket();
  ASSERT_GE(fd, 0);
  tavrin_test::close_socket(fd);
  // The descriptor number is closed now: poll reports it invalid.
  EXPECT_EQ(fl::wait_socket_interruptible(fd, fl::kWaitReadable,
                                          tavrin::v2::internal::steady_now_ns() + 1000000000, nullptr, nullptr),
            -5);
}

// --- whole buffers ---------------------------------------------------------

TEST(FileSocketBuffers, EmptyBuffersTouchNothing) {
  EXPECT_EQ(fl::stream_send_all(-1, nullptr, nullptr, 0, 100, nullptr, nullptr), 0);
  EXPECT_EQ(fl::stream_receive_all(-1, nullptr, nullptr, 0, 100, nullptr, nullptr), 0);
}

TEST(FileSocketBuffers, LargeBufferRoundTripsThroughSmallSocketBuffers) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.ok());
  const std::string data = pattern(3 * 1024 * 1024 + 17);
  std::string received(data.size(), '\0');
  tavrin_v2_status_t sent_status = 1;
  // Both directions through the helpers: ours sends, peer receives.
  std::thread sender(
      [&] { sent_status = fl::stream_send_all(pair.ours, nullptr, data.data(), data.size(), 0, nullptr, nullptr); });
  const auto received_status =
      fl::stream_receive_all(pair.peer, nullptr, received.data(), received.size(), 0, nullptr, nullptr);
  sender.join();
  EXPECT_EQ(sent_status, 0);
  EXPECT_EQ(received_status, 0);
  EXPECT_TRUE(received == data);
}

TEST(FileSocketBuffers, FlagsSetBeforehandSendAndReceiveNothing) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.ok());
  ASSERT_EQ(send_text(pair.peer, "abcd"), 4);
  ASSERT_TRUE(tavrin_test::wait_socket_readable(pair.ours));
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "stop" : "cancel");
    std::atomic<bool> stop{which == 0};
    std::atomic<bool> cancel{which == 1};
    char buffer[4] = {};
    EXPECT_EQ(fl::stream_send_all(pair.ours, nullptr, "data", 4, 1000, &stop, &cancel), -7);
    EXPECT_EQ(fl::stream_receive_all(pair.ours, nullptr, buffer, 4, 1000, &stop, &cancel), -7);
  }
  // Nothing was consumed or sent.
  char buffer[4] = {};
  EXPECT_EQ(fl::stream_receive_all(pair.ours, nullptr, buffer, 4, 1000, nullptr, nullptr), 0);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_FALSE(tavrin_test::wait_socket_readable(pair.peer, 0));
}

TEST(FileSocketBuffers, FlagSetDuringBlockedSendEndsIt) {
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "stop" : "cancel");
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    std::atomic<bool> stop{false};
    std::atomic<bool> cancel{false};
    const std::string data = pattern(kMoreThanBuffers);
    tavrin_v2_status_t result = 1;
    // The peer never reads: the send blocks once the buffers are full, and
    // only the flag can end it before the long idle timeout.
    std::thread sender([&] {
      result = fl::stream_send_all(pair.ours, nullptr, data.data(), data.size(), kDeadlineMs, &stop, &cancel);
    });
    ASSERT_TRUE(peer_has_bytes(pair.peer));
    (which == 0 ? stop : cancel).store(true, std::memory_order_release);
    sender.join();
    EXPECT_EQ(result, -7);
  }
}

TEST(FileSocketBuffers, FlagSetDuringBlockedReceiveEndsIt) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.ok());
  std::atomic<bool> stop{false};
  ASSERT_EQ(send_text(pair.peer, "ab"), 2);
  char buffer[8] = {};
  tavrin_v2_status_t result = 1;
  tavrin_test::Latch started(1);
  std::thread receiver([&] {
    started.count_down();
    result = fl::stream_receive_all(pair.ours, nullptr, buffer, sizeof(buffer), kDeadlineMs, &stop, nullptr);
  });
  // The first two bytes arrive; the rest never does.
  EXPECT_TRUE(started.wait());
  stop.store(true, std::memory_order_release);
  receiver.join();
  EXPECT_EQ(result, -7);
}

TEST(FileSocketBuffers, StalledPeerHitsTheIdleDeadline) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.ok());
  // Waiting for the idle timeout is the scenario here.
  const std::string data = pattern(kMoreThanBuffers);
  EXPECT_EQ(fl::stream_send_all(pair.ours, nullptr, data.data(), data.size(), 50, nullptr, nullptr), -6);
  char buffer[16];
  LoopbackPair quiet;
  ASSERT_TRUE(quiet.ok());
  ASSERT_EQ(send_text(quiet.peer, "12345"), 5);
  EXPECT_EQ(fl::stream_receive_all(quiet.ours, nullptr, buffer, sizeof(buffer), 50, nullptr, nullptr), -6);
}

TEST(FileSocketBuffers, ProgressRestartsTheIdleDeadline) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.ok());
  constexpr int kPieces = 8;
  constexpr auto kGap = std::chrono::milliseconds(100);
  constexpr uint32_t kTimeoutMs = 500;  // well above one gap, well below all of them
  const std::string data = pattern(kPieces * 10);
  std::thread writer([&] {
    for (int i = 0; i < kPieces; ++i) {
      if (i > 0) std::this_thread::sleep_for(kGap);  // pacing the peer is the scenario
      tavrin_test::send_all(pair.peer, data.data() + i * 10, 10);
    }
  });
  std::string received(data.size(), '\0');
  const auto started = std::chrono::steady_clock::now();
  const auto result =
      fl::stream_receive_all(pair.ours, nullptr, received.data(), received.size(), kTimeoutMs, nullptr, nullptr);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  writer.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(received == data);
  // The whole receive outlasted one timeout: only restarts kept it alive.
  EXPECT_GT(elapsed, std::chrono::milliseconds(kTimeoutMs));
}

TEST(FileSocketBuffers, PeerClosingHalfwayEndsReceiveWithClosed) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.ok());
  const std::string half = pattern(500);
  ASSERT_TRUE(tavrin_test::send_all(pair.peer, half.data(), half.size()));
  pair.close_peer();
  std::string buffer(1000, '\0');
  EXPECT_EQ(fl::stream_receive_all(pair.ours, nullptr, buffer.data(), buffer.size(), kDeadlineMs, nullptr, nullptr),
            -7);
  EXPECT_EQ(buffer.substr(0, 500), half);
}

TEST(FileSocketBuffers, SendToClosedPeerFailsWithoutSignal) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.ok());
  pair.close_peer();
  // The first bytes may still be accepted; the reset that follows makes
  // the send fail (and MSG_NOSIGNAL keeps SIGPIPE away).
  const std::string data = pattern(kMoreThanBuffers);
  EXPECT_EQ(fl::stream_send_all(pair.ours, nullptr, data.data(), data.size(), kDeadlineMs, nullptr, nullptr), -5);
}

// --- secure channel (no TLS provider in this build: every step is -8) ------

TEST(FileSocketChannel, ChannelStatusesAndTexts) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.ok());
  fl::PublicTcpSecureChannel channel;
  char buffer[8];
  EXPECT_EQ(fl::stream_send_all(pair.ours, &channel, "abc", 3, 100, nullptr, nullptr), -8);
  EXPECT_EQ(fl::stream_receive_all(pair.ours, &channel, buffer, sizeof(buffer), 100, nullptr, nullptr), -8);
  std::atomic<bool> cancel{true};
  EXPECT_EQ(fl::stream_receive_all(pair.ours, &channel, buffer, sizeof(buffer), 100, nullptr, &cancel), -7);

  TempFile source(pattern(1000));
  ASSERT_NE(source.file, nullptr);
  struct Case {
    const char* name;
    FILE* file;
    uint64_t offset;
    uint64_t length;
    bool canceled;
    tavrin_v2_status_t status;
    const char* text;
  } cases[] = {
      {"no file", nullptr, 0, 10, false, -5, "source file unavailable or changed"},
      {"empty range", source.file, 10, 0, false, 0, ""},
      {"canceled", source.file, 0, 10, true, -7, "encrypted file send canceled"},
      {"short file", source.file, 900, 200, false, -5, "source file changed during encrypted send"},
      {"write fails", source.file, 0, 100, false, -8, "encrypted file stream write failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> flag{c.canceled};
    char text[64] = "";
    EXPECT_EQ(fl::stream_send_file_range(pair.ours, &channel, c.file, c.offset, c.length, 100, nullptr, &flag,
                                         nullptr, nullptr, text, sizeof(text)),
              c.status);
    EXPECT_STREQ(text, c.text);
  }
  EXPECT_FALSE(tavrin_test::wait_socket_readable(pair.peer, 0));
}

// --- zero-copy file ranges -------------------------------------------------

TEST(FileSocketRange, MiddleRangeArrivesByteForByte) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.ok());
  const std::string contents = pattern(3 * 1024 * 1024);
  TempFile source(contents);
  ASSERT_NE(source.file, nullptr);
  const uint64_t offset = 1024 * 1024 + 123;
  const uint64_t length = 1024 * 1024 + 7;
  Progress progress;
  char text[64] = "";
  std::string received;
  // Like a receiver, the reader speaks once it has the range: the send
  // waits for that, or for the reader's draining to stop showing.
  std::thread reader([&] {
    received = read_exact(pair.peer, length);
    port::ShutdownSend(pair.peer);
  });
  const auto result = fl::stream_send_file_range(pair.ours, nullptr, source.file, offset, length, 0, nullptr,
                                                 nullptr, &Progress::record, &progress, text, sizeof(text));
  reader.join();
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(text, "");
  EXPECT_TRUE(received == contents.substr(offset, length));
  ASSERT_FALSE(progress.positions.empty());
  EXPECT_EQ(progress.positions.back(), offset + length);
  for (size_t i = 1; i < progress.positions.size(); ++i) EXPECT_GT(progress.positions[i], progress.positions[i - 1]);
  // Nothing beyond the range was sent.
  EXPECT_FALSE(tavrin_test::wait_socket_readable(pair.peer, 0));
}

TEST(FileSocketRange, RefusedRangesSendNothing) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.ok());
  TempFile source(pattern(1000));
  ASSERT_NE(source.file, nullptr);
  struct Case {
    const char* name;
    int fd;
    FILE* file;
    uint64_t offset;
    uint64_t length;
    tavrin_v2_status_t status;
    const char* text;
  } cases[] = {
      {"no socket", -1, source.file, 0, 10, -1, ""},
      {"no file", pair.ours, nullptr, 0, 10, -1, ""},
      {"range overflows", pair.ours, source.file, UINT64_MAX - 5, 10, -1, ""},
      {"end past the file", pair.ours, source.file, 900, 101, -5, "source file unavailable or changed"},
      {"start past the file", pair.ours, source.file, 2000, 1, -5, "source file unavailable or changed"},
      {"empty range", pair.ours, source.file, 1000, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char text[64] = "";
    EXPECT_EQ(fl::stream_send_file_range(c.fd, nullptr, c.file, c.offset, c.length, 100, nullptr, nullptr, nullptr,
                                         nullptr, text, sizeof(text)),
              c.status);
    EXPECT_STREQ(text, c.text);
  }
  EXPECT_FALSE(tavrin_test::wait_socket_readable(pair.peer, 0));

  // The text is cut to the buffer and terminated; no buffer is fine too.
  char small[7];
  memset(small, 'z', sizeof(small));
  EXPECT_EQ(fl::platform_send_file_range(pair.ours, source.file, 0, 5000, 100, nullptr, nullptr, nullptr, nullptr,
                                         small, sizeof(small)),
            -5);
  EXPECT_STREQ(small, "source");
  EXPECT_EQ(fl::platform_send_file_range(pair.ours, source.file, 0, 5000, 100, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, 0),
            -5);
}

TEST(FileSocketRange, FlagsEndTheSendBeforeOrDuringIt) {
  const std::string contents = pattern(kMoreThanBuffers);
  TempFile source(contents);
  ASSERT_NE(source.file, nullptr);
  for (int during = 0; during < 2; ++during) {
    for (int which = 0; which < 2; ++which) {
      SCOPED_TRACE(std::string(during ? "during, " : "before, ") + (which == 0 ? "stop" : "cancel"));
      LoopbackPair pair;
      ASSERT_TRUE(pair.ok());
      std::atomic<bool> stop{false};
      std::atomic<bool> cancel{false};
      std::atomic<bool>& flag = which == 0 ? stop : cancel;
      if (!during) flag.store(true);
      char text[64] = "";
      tavrin_v2_status_t result = 1;
      std::thread sender([&] {
        result = fl::stream_send_file_range(pair.ours, nullptr, source.file, 0, contents.size(), kDeadlineMs, &stop,
                                            &cancel, nullptr, nullptr, text, sizeof(text));
      });
      if (during) {
        // The peer reads nothing: the send is stuck until the flag is set.
        ASSERT_TRUE(peer_has_bytes(pair.peer));
        flag.store(true, std::memory_order_release);
      }
      sender.join();
      EXPECT_EQ(result, -7);
      EXPECT_STREQ(text, "file send canceled");
      if (!during) {
        EXPECT_FALSE(tavrin_test::wait_socket_readable(pair.peer, 0));
      }
    }
  }
}

TEST(FileSocketRange, StalledReceiverHitsTheDeadline) {
  // Whatever window the receiver offered, one that reads nothing ends the
  // send one timeout and a second after the last bytes left, which is at
  // once here. The bound leaves room for a loaded sanitizer build.
  constexpr uint32_t kTimeoutMs = 50;
  const double bound_s = kTimeoutMs / 1000.0 + 1 + 2;
#if defined(_WIN32)
  // TransmitFile is judged by what the socket takes, which a default
  // window may make the whole range.
  const std::vector<int> receive_buffers = {2048};
#else
  const std::vector<int> receive_buffers = {0, 2048};
#endif
  for (const int receive_buffer : receive_buffers) {
    SCOPED_TRACE(receive_buffer);
    WindowPair pair(receive_buffer);
    ASSERT_TRUE(pair.ok());
    TempFile source(pattern(kMoreThanBuffers));
    ASSERT_NE(source.file, nullptr);
    Progress progress;
    char text[64] = "";
    const auto start = std::chrono::steady_clock::now();
    // Waiting for the idle timeout is the scenario here.
    EXPECT_EQ(fl::stream_send_file_range(pair.ours, nullptr, source.file, 0, kMoreThanBuffers, kTimeoutMs, nullptr,
                                         nullptr, &Progress::record, &progress, text, sizeof(text)),
              -6);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), bound_s);
    EXPECT_STREQ(text, "file send deadline expired");
#if !defined(_WIN32)  // TransmitFile reports progress per finished chunk, and none finishes here
    // What did leave was reported.
    ASSERT_FALSE(progress.positions.empty());
    EXPECT_LT(progress.positions.back(), kMoreThanBuffers);
#endif
  }
}

TEST(FileSocketRange, FileShrinkingDuringTheSendIsDetected) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.ok());
  TempFile source(pattern(kMoreThanBuffers));
  ASSERT_NE(source.file, nullptr);
  char text[64] = "";
  tavrin_v2_status_t result = 1;
  std::thread sender([&] {
    result = fl::stream_send_file_range(pair.ours, nullptr, source.file, 0, kMoreThanBuffers, kDeadlineMs, nullptr,
                                        nullptr, nullptr, nullptr, text, sizeof(text));
  });
  // Cut the file while the send waits on the silent peer, then let it go on.
  ASSERT_TRUE(peer_has_bytes(pair.peer));
  ASSERT_TRUE(port::truncate_file(source.file, 4096));
  std::thread drainer([&] { drain_to_eof(pair.peer); });
  sender.join();
  port::ShutdownSocket(pair.ours);
  drainer.join();
  EXPECT_EQ(result, -5);
  EXPECT_STREQ(text, kShortFileText);
}

TEST(FileSocketRange, SendToClosedPeerFails) {
  TAVRIN_SKIP_ON_WINDOWS("wine's TransmitFile does not fail on a reset connection; it runs into the deadline");
  LoopbackPair pair;
  ASSERT_TRUE(pair.ok());
  TempFile source(pattern(kMoreThanBuffers));
  ASSERT_NE(source.file, nullptr);
  pair.close_peer();
  char text[64] = "";
  EXPECT_EQ(fl::stream_send_file_range(pair.ours, nullptr, source.file, 0, kMoreThanBuffers, kDeadlineMs, nullptr,
                                       nullptr, nullptr, nullptr, text, sizeof(text)),
            -5);
  EXPECT_STREQ(text, "linux sendfile failed");
}

}  // namespace
