// The memory that TCP frames hold, read from the frame storage allocator:
// a frame never holds more than its budget granted it, so the frames in
// flight together never hold more than the budget.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <span>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "v2/src/port/socket.h"
#include "v2/src/tcp/frame.h"

namespace {

using namespace tavrin::v2::internal;
namespace port = tavrin::v2::port;

constexpr uint64_t kMiB = 1024 * 1024;

// A transfer's deadline only guards against a hang: tens of MiB under a
// sanitizer on loaded cores take many seconds, and a write whose reader
// stops ends on its own after a second without progress.
SteadyNs transfer_deadline() { return steady_now_ns() + int64_t{tavrin_test::kTransferDeadlineMs} * 1000000; }

// Bytes that differ from word to word, made and compared a word at a time:
// tens of MiB byte by byte cost seconds under the thread sanitizer.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t word = i * 0x9E3779B97F4A7C15ull;
    memcpy(out.data() + i, &word, 8);
  }
  return out;
}

bool same(std::span<const uint8_t> got, const std::vector<uint8_t>& want) {
  return got.size() == want.size() && memcmp(got.data(), want.data(), want.size()) == 0;
}

// A connected pair of non-blocking loopback TCP sockets.
struct Pair {
  int reader = -1;
  int writer = -1;
  Pair() {
    if (!tavrin_test::loopback_tcp_pair(&reader, &writer)) return;
    if (port::SetSocketNonblockingCloexec(reader) != 0 || port::SetSocketNonblockingCloexec(writer) != 0) close();
  }
  ~Pair() { close(); }
  bool ok() const { return reader >= 0 && writer >= 0; }
  void close() {
    tavrin_test::close_socket(reader);
    tavrin_test::close_socket(writer);
    reader = writer = -1;
  }
};

class FrameStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing else holds frame storage in this process now.
    ASSERT_EQ(public_tcp_storage_held(), 0u);
    public_tcp_storage_reset_peak();
  }
};

// A frame read in chunks (the reply a submission reads, a request a session
// reads) and the frames the encoders build (requests, and replies when the
// socket does not take them at once): each holds exactly what it reserved,
// and never more on the way.
TEST_F(FrameStorage, AFrameNeverHoldsMoreThanItsGrant) {
  enum class Build { read, request, response };
  struct Case {
    const char* name;
    Build build;
    uint64_t body;  // frame body bytes
  } cases[] = {
      {"read 2 MiB + 1", Build::read, 2 * kMiB + 1},
      {"read 33 MiB + 1", Build::read, 33 * kMiB + 1},
      {"read 64 MiB, the largest frame", Build::read, kPublicTcpMaxFrame},
      {"read one chunk", Build::read, kPublicTcpStorageChunk},
      {"request 2 MiB + 1", Build::request, 2 * kMiB + 1},
      {"response 2 MiB + 1", Build::response, 2 * kMiB + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublicTcpFrameBudget budget;
    public_tcp_storage_reset_peak();
    PublicTcpBudgetedFrame frame;
    const std::vector<uint8_t> payload = pattern(static_cast<size_t>(c.body - (c.build == Build::read ? 0 : 16)));
    switch (c.build) {
      case Build::read: {
        Pair pair;
        ASSERT_TRUE(pair.ok());
        tavrin_v2_status_t write_rc = TAVRIN_V2_STATUS_BAD_STATE;
        std::thread writer([&] { write_rc = public_tcp_write_frame(pair.writer, payload, transfer_deadline()); });
        bool exhausted = true;
        const tavrin_v2_status_t rc =
            public_tcp_read_frame(pair.reader, &budget, &frame, transfer_deadline(), &exhausted);
        writer.join();
        ASSERT_EQ(write_rc, TAVRIN_V2_STATUS_OK);
        ASSERT_EQ(rc, TAVRIN_V2_STATUS_OK);
        EXPECT_FALSE(exhausted);
        EXPECT_TRUE(same(frame.bytes(), payload));
        break;
      }
      case Build::request:
        ASSERT_EQ(public_tcp_encode_request(0, payload.data(), payload.size(), &budget, &frame, nullptr),
                  TAVRIN_V2_STATUS_OK);
        break;
      case Build::response:
        ASSERT_EQ(public_tcp_encode_response(kReplyKindResponse, 0, nullptr, payload.data(), payload.size(), &budget,
                                             &frame, nullptr),
                  TAVRIN_V2_STATUS_OK);
        break;
    }
    EXPECT_EQ(frame.bytes().size(), c.body);
    EXPECT_EQ(frame.reservation(), c.body);
    EXPECT_EQ(budget.reserved(), c.body);
    EXPECT_EQ(public_tcp_storage_held(), c.body);
    EXPECT_LE(public_tcp_storage_peak(), c.body);
    frame.reset();
    EXPECT_EQ(public_tcp_storage_held(), 0u);
    EXPECT_EQ(budget.reserved(), 0u);
  }
}

// Two large frames arriving at once on one budget: together they never hold
// more than the budget. One may be refused on the way (its storage is then
// given back and the other goes on).
TEST_F(FrameStorage, FramesInFlightTogetherStayWithinTheBudget) {
  PublicTcpFrameBudget budget;
  const std::vector<uint8_t> payload = pattern(static_cast<size_t>(33 * kMiB + 1));
  Pair pairs[2];
  struct Result {
    tavrin_v2_status_t write = TAVRIN_V2_STATUS_BAD_STATE;
    tavrin_v2_status_t read = TAVRIN_V2_STATUS_BAD_STATE;
    bool exhausted = false;
    bool intact = false;
  } results[2];
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(pairs[i].ok());
    threads.emplace_back([&, i] {
      // A refused reader stops reading: its writer then waits out one stall.
      results[i].write = public_tcp_write_frame(pairs[i].writer, payload, transfer_deadline());
    });
    threads.emplace_back([&, i] {
      PublicTcpBudgetedFrame frame;
      results[i].read =
          public_tcp_read_frame(pairs[i].reader, &budget, &frame, transfer_deadline(), &results[i].exhausted);
      results[i].intact = same(frame.bytes(), payload);
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_LE(public_tcp_storage_peak(), budget.limit());
  for (const Result& r : results) {
    if (r.read == TAVRIN_V2_STATUS_OK) {
      EXPECT_TRUE(r.intact);
      EXPECT_EQ(r.write, TAVRIN_V2_STATUS_OK);
    } else {
      EXPECT_EQ(r.read, TAVRIN_V2_STATUS_WOULD_BLOCK);
      EXPECT_TRUE(r.exhausted);
    }
  }
  EXPECT_EQ(public_tcp_storage_held(), 0u);
  EXPECT_EQ(budget.reserved(), 0u);
}

}  // namespace
