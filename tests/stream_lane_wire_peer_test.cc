// Fake peers on raw sockets against a real lane, one row of the wire rules
// each: what a publisher answers to bad Opens and control messages, and how
// a subscriber ends its record for bad answers, frames and Terminals.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "stream_lane_harness.h"
#include "v2/src/stream/wire.h"

namespace {

using namespace stream_test;
namespace sl = tavrin::v2::stream_lane;
using Bytes = std::vector<uint8_t>;

// Builds one wire message: a header carrying the type and the body length, followed by the body.
// The body copy is skipped when the body is empty, so Cancel with {} comes out as exactly
// kHeaderSize bytes.
Bytes message(sl::MessageType type, const Bytes& body) {
  std::array<uint8_t, sl::kHeaderSize> h;
  sl::encode_header({type, static_cast<uint32_t>(body.size())}, &h);
  Bytes out(sl::kHeaderSize + body.size());
  memcpy(out.data(), h.data(), sl::kHeaderSize);
  if (!body.empty()) memcpy(out.data() + sl::kHeaderSize, body.data(), body.size());
  return out;
}

// A failed encode is flagged on the current test, but the body is still returned, possibly empty,
// so the case goes on and reports its own mismatch.
Bytes open_body(const char* id, const char* token, uint64_t format, uint32_t max_frame, uint32_t window) {
  Bytes body;
  EXPECT_TRUE(sl::encode_open({id, token, format, max_frame, window}, &body));
  return body;
}

// The same count is passed both as the third and as the fifth Terminal field. Callers therefore
// set a single frame total per Terminal.
Bytes terminal_body(uint32_t state, uint32_t code, uint64_t frames, uint64_t bytes, const char* text) {
  Bytes body;
  EXPECT_TRUE(sl::encode_terminal({state, code, frames, bytes, frames, text}, &body));
  return body;
}

// Metadata holds the given sequence, three fixed field values and the payload length, followed by
// the payload. For example, frame(1, {1}) has a body of kMetadataSize + 1 bytes.
Bytes frame(uint64_t sequence, const Bytes& payload) {
  std::array<uint8_t, sl::kMetadataSize> m;
  sl::encode_frame_metadata({sequence, 1, 1, 0, static_cast<uint32_t>(payload.size())}, &m);
  Bytes body(m.begin(), m.end());
  body.insert(body.end(), payload.begin(), payload.end());
  return message(sl::MessageType::Frame, body);
}

bool send_bytes(int fd, const Bytes& b) { return tavrin_test::send_all(fd, b.data(), b.size()); }

// Keeps waiting and receiving until all n bytes have arrived, so short reads are resumed. A failed
// wait, a closed peer or an error (got <= 0) returns false, and how much was read is then not
// reported.
bool read_exact(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    if (!tavrin_test::wait_socket_readable(fd)) return false;
    const long got = tavrin::v2::port::Recv(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Reads one message; false at end of stream.
bool read_message(int fd, sl::WireHeader* header, Bytes* body) {
  uint8_t h[sl::kHeaderSize];
  // A header that fails to decode also counts as the end of the stream. The body is then resized
  // to the declared length; a zero-length body reads nothing and succeeds.
  if (!read_exact(fd, h, sizeof(h)) || !sl::decode_header(h, sizeof(h), header)) return false;
  body->resize(header->body_length);
  return read_exact(fd, body->data(), body->size());
}

int connect_to(uint16_t port) {
  const int fd = tavrin_test::connect_loopback(port);
  // A failed connect is only flagged here, and the negative fd is still returned to the caller.
  EXPECT_GE(fd, 0);
  return fd;
}

// ---------------------------------------------------------------------------
// A fake subscriber against a publisher lane.

class FakeSubscriber : public ::testing::Test {
 protected:
  // The lane's max_window of 1 << 20 (1,048,576) is what makes the "window above lane" Open,
  // asking for 2 << 20, too large. A 1 MiB source with a 65,536 frame limit keeps the publication
  // able to stream in later tests.
  void SetUp() override {
    auto c = lane_config(TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER);
    c.max_window = 1 << 20;
    lane_ = started_lane(c);
    port_ = bound_port(lane_.get());
    source_.total = 1 << 20;
    auto spec = publish_spec("pub", &source_, 65536);
    ASSERT_EQ(tavrin_v2_stream_lane_prepare_publish(lane_.get(), &spec), 0);
  }
  // Sends `bytes` on a new connection and returns the first answer.
  sl::Terminal answer_to(const Bytes& bytes, sl::MessageType expected) {
    // Uses a fresh connection for each call, so every bad Open meets a new handshake. The answer's
    // body is decoded as a Terminal whether it came as Reject or as another expected type.
    const int fd = connect_to(port_);
    EXPECT_TRUE(send_bytes(fd, bytes));
    sl::WireHeader h;
    Bytes body;
    sl::Terminal t;
    EXPECT_TRUE(read_message(fd, &h, &body));
    EXPECT_EQ(h.type, expected);
    EXPECT_TRUE(sl::decode_terminal(body.data(), body.size(), &t));
    tavrin_test::close_socket(fd);
    return t;
  }
  LanePtr lane_;
  uint16_t port_ = 0;
  PatternSource source_;
};

TEST_F(FakeSubscriber, RejectsBadOpens) {
  // A valid Open body; every row either wraps it with one corrupted header byte or replaces it
  // with a body that breaks one rule.
  const Bytes good = open_body("pub", "secret-token", kFormat, 65536, 65536);
  auto with_header = [&](size_t at, uint8_t value) {
    // The whole message is built first, so `at` indexes into the header part of the bytes on the
    // wire.
    Bytes m = message(sl::MessageType::Open, good);
    m[at] = value;
    return m;
  };
  Bytes wrong_length = good;
  wrong_length[17] = 4;  // session id length disagrees with the size
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t code;
    const char* text;
  } cases[] = {
      {"magic", with_header(0, 'T'), 9, "invalid stream open"},
      {"version", with_header(5, 2), 9, "invalid stream open"},
      {"type 8", with_header(7, 8), 9, "invalid stream open"},
      {"reserved", with_header(14, 1), 9, "invalid stream open"},
      {"not an Open", message(sl::MessageType::Cancel, {}), 9, "invalid stream open"},
      {"body 513", message(sl::MessageType::Open, Bytes(513, 0)), 9, "invalid stream open"},
      {"body lengths", message(sl::MessageType::Open, wrong_length), 9, "invalid stream open body"},
      {"unknown id", message(sl::MessageType::Open, open_body("nope", "secret-token", kFormat, 65536, 65536)), 2,
       "stream publisher was not prepared"},
      {"token prefix", message(sl::MessageType::Open, open_body("pub", "secret-toke", kFormat, 65536, 65536)), 3,
       "stream authorization token mismatch"},
      {"token byte", message(sl::MessageType::Open, open_body("pub", "secret-tokeN", kFormat, 65536, 65536)), 3,
       "stream authorization token mismatch"},
      {"format", message(sl::MessageType::Open, open_body("pub", "secret-token", kFormat + 1, 65536, 65536)), 4,
       "stream format id mismatch"},
      {"window below frame", message(sl::MessageType::Open, open_body("pub", "secret-token", kFormat, 1000000, 65535)),
       5, "stream frame or window limit rejected"},
      {"window above lane", message(sl::MessageType::Open, open_body("pub", "secret-token", kFormat, 65536, 2 << 20)),
       5, "stream frame or window limit rejected"},
  };
  // Every case must be answered with Reject in the rejected state; only the code and text differ
  // from row to row.
  for (const Case& k : cases) {
    const sl::Terminal t = answer_to(k.bytes, sl::MessageType::Reject);
    EXPECT_EQ(t.state, TAVRIN_V2_STREAM_STATE_REJECTED) << k.name;
    EXPECT_EQ(t.code, k.code) << k.name;
    EXPECT_EQ(t.message, k.text) << k.name;
  }
  // Rejections leave the publication prepared.
  EXPECT_EQ(snapshot(lane_.get(), "pub", kPublish).state, TAVRIN_V2_STREAM_STATE_PREPARED);
  // struct_size has to be set before the call. The -3 result shows that the rejected "nope" Open
  // left no session record behind.
  tavrin_v2_stream_session_snapshot_t s = {};
  s.struct_size = sizeof(s);
  EXPECT_EQ(tavrin_v2_stream_lane_get_session(lane_.get(), "nope", kPublish, &s), -3);
}

// Opens "pub" with a 1,000,000-byte frame request: granted 65,536.
int open_stream(uint16_t port, uint32_t window, sl::Accept* accept) {
  const int fd = connect_to(port);
  // The 1,000,000-byte frame request is above the publication's 65,536 limit, yet the answer must
  // still be Accept, with the limit lowered.
  EXPECT_TRUE(send_bytes(fd, message(sl::MessageType::Open, open_body("pub", "secret-token", kFormat, 1000000, window))));
  sl::WireHeader h;
  Bytes body;
  EXPECT_TRUE(read_message(fd, &h, &body));
  EXPECT_EQ(h.type, sl::MessageType::Accept);
  EXPECT_TRUE(sl::decode_accept(body.data(), body.size(), accept));
  return fd;
}

// Reads frames until a Terminal; returns it.
sl::Terminal read_until_terminal(int fd, uint64_t* payload_bytes) {
  sl::WireHeader h;
  Bytes body;
  sl::Terminal t;
  // Frames before the Terminal add their payload size, meaning the body minus the metadata, to the
  // caller's total. If the connection ends first, a default Terminal is returned after flagging
  // the failure.
  while (read_message(fd, &h, &body)) {
    if (h.type == sl::MessageType::Terminal) {
      EXPECT_TRUE(sl::decode_terminal(body.data(), body.size(), &t));
      return t;
    }
    *payload_bytes += body.size() - sl::kMetadataSize;
  }
  ADD_FAILURE() << "no Terminal";
  return t;
}

// WindowUpdate bodies are 4-byte big-endian credits, as built near the end of the window test. {0,
// 0x10, 0, 1} is 1,048,577, well past the 65,536 window, and a zero credit is rejected with the
// same text. A Frame, or a Cancel with a body, coming from a subscriber is a malformed control
// message.
TEST_F(FakeSubscriber, ControlMessagesBeyondTheRules) {
  struct Case {
    const char* name;
    Bytes control;
    const char* text;
  } cases[] = {
      {"credit past the window", message(sl::MessageType::WindowUpdate, {0, 0x10, 0, 1}), "stream window update exceeded bound"},
      {"zero credit", message(sl::MessageType::WindowUpdate, {0, 0, 0, 0}), "stream window update exceeded bound"},
      {"a Frame", frame(1, {1}), "invalid stream control message"},
      {"Cancel with a body", message(sl::MessageType::Cancel, {1}), "invalid stream control message"},
  };
  for (const Case& k : cases) {
    // Resets the shared source counters, so each case's new stream starts producing from zero.
    source_.produced = 0;
    source_.frames = 0;
    sl::Accept accept;
    const int fd = open_stream(port_, 65536, &accept);
    EXPECT_EQ(accept.max_frame, 65536u) << k.name;
    EXPECT_EQ(accept.window, 65536u);
    ASSERT_TRUE(send_bytes(fd, k.control));
    uint64_t bytes = 0;
    const sl::Terminal t = read_until_terminal(fd, &bytes);
    EXPECT_EQ(t.state, TAVRIN_V2_STREAM_STATE_FAILED) << k.name;
    EXPECT_EQ(t.code, TAVRIN_V2_STREAM_CODE_PROTOCOL_ERROR) << k.name;
    EXPECT_EQ(t.message, k.text) << k.name;
    // The publisher's byte total must equal exactly the payload bytes that reached the wire before
    // the Terminal.
    EXPECT_EQ(t.bytes, bytes);
    tavrin_test::close_socket(fd);
    // The lane's own record must end with the same text that was sent to the peer.
    const auto s = wait_final(lane_.get(), "pub", kPublish);
    EXPECT_STREQ(s.message, k.text) << k.name;
  }
}

// With a window equal to the frame limit one frame at a time is in flight;
// the stream ends with the totals once all credit is back.
TEST_F(FakeSubscriber, OneFrameInFlightAtWindowEqualToFrame) {
  // 3 * 65,536 + 10 = 196,618 bytes at a 65,536 frame limit gives three full frames and one
  // 10-byte frame, so four frames in all.
  source_.total = 3 * 65536 + 10;
  sl::Accept accept;
  const int fd = open_stream(port_, 65536, &accept);
  uint64_t seen = 0;
  for (uint64_t sequence = 1;; ++sequence) {
    sl::WireHeader h;
    Bytes body;
    ASSERT_TRUE(read_message(fd, &h, &body));
    if (h.type == sl::MessageType::Terminal) {
      sl::Terminal t;
      ASSERT_TRUE(sl::decode_terminal(body.data(), body.size(), &t));
      EXPECT_EQ(t.state, TAVRIN_V2_STREAM_STATE_COMPLETED);
      EXPECT_EQ(t.bytes, source_.total);
      EXPECT_EQ(t.frames, 4u);
      break;
    }
    ASSERT_EQ(h.type, sl::MessageType::Frame);
    sl::FrameMetadata m;
    ASSERT_TRUE(sl::decode_frame_metadata(body.data(), sl::kMetadataSize, &m));
    EXPECT_EQ(m.sequence, sequence);
    seen += m.payload_length;
    EXPECT_EQ(source_.produced.load(), seen);  // not asked again before the credit came back
    // The credit returned is exactly the payload just received, which reopens the 65,536 window
    // for precisely one more full frame. It is encoded big-endian in 4 bytes.
    const uint32_t n = m.payload_length;
    ASSERT_TRUE(send_bytes(fd, message(sl::MessageType::WindowUpdate,
                                       {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                        static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)})));
  }
  tavrin_test::close_socket(fd);
  EXPECT_EQ(wait_final(lane_.get(), "pub", kPublish).state, TAVRIN_V2_STREAM_STATE_COMPLETED);
}

// A peer that trickles its Open a byte at a time gets one I/O timeout for
// the whole Open, not one per byte.
TEST(FakeSubscriberOpen, TricklingOpenHasOneDeadline) {
  auto c = lane_config(TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER);
  // With a 300 ms I/O timeout and a 100 ms wait after each byte, a deadline that restarted on
  // every byte would never fire. One deadline for the whole Open fires after about three bytes.
  c.io_timeout_ms = 300;
  LanePtr lane = started_lane(c);
  const int fd = connect_to(bound_port(lane.get()));
  const Bytes m = message(sl::MessageType::Open, open_body("x", "t", 1, 1, 1));
  bool answered = false;
  // Stops at the first wait that finds the socket readable, which is the lane's answer or its
  // close.
  for (size_t i = 0; i < m.size() && !answered; ++i) {
    tavrin::v2::port::SendNoSignal(fd, &m[i], 1);
    answered = tavrin_test::wait_socket_readable(fd, 100);
  }
  EXPECT_TRUE(answered);  // rejected long before the last byte
  tavrin_test::close_socket(fd);
}

// ---------------------------------------------------------------------------
// A fake publisher against a subscriber lane.

class FakePublisher : public ::testing::Test {
 protected:
  void SetUp() override {
    // The listener on loopback plays the publisher; port_ receives its port for the subscribe
    // specs.
    lane_ = started_lane(lane_config(TAVRIN_V2_STREAM_LANE_FLAG_SUBSCRIBER));
    listener_ = tavrin_test::listen_loopback(&port_, 4);
    ASSERT_GE(listener_, 0);
  }
  void TearDown() override { tavrin_test::close_socket(listener_); }

  // Subscribes (frame limit 1,024, window 4,096), takes the Open, answers
  // with `script` and holds the connection until the subscriber closes it.
  tavrin_v2_stream_session_snapshot_t run(const char* id, const Bytes& script, bool hang_up = false) {
    // The subscriber asks for frame limit 1,024 and window 4,096, which is why `ok` and the
    // Accept-mismatch cases use these numbers.
    auto ss = subscribe_spec(id, port_, &consumer_, 1024, 4096);
    EXPECT_EQ(tavrin_v2_stream_lane_subscribe(lane_.get(), &ss), 0);
    EXPECT_TRUE(tavrin_test::wait_socket_readable(listener_));
    const int fd = tavrin_test::accept_socket(listener_);
    sl::WireHeader h;
    Bytes body;
    EXPECT_TRUE(read_message(fd, &h, &body));
    EXPECT_EQ(h.type, sl::MessageType::Open);
    sl::Open open;
    EXPECT_TRUE(sl::decode_open(body.data(), body.size(), &open));
    EXPECT_EQ(open.token, "secret-token");
    EXPECT_EQ(open.window, 4096u);
    EXPECT_TRUE(send_bytes(fd, script));
    // With hang_up set, the peer closes before the record ends, so the subscriber finds the
    // connection gone. Otherwise the socket stays open until the record is final, and every ending
    // comes from the script.
    if (hang_up) tavrin_test::close_socket(fd);
    const auto s = wait_final(lane_.get(), id, kSubscribe);
    if (!hang_up) tavrin_test::close_socket(fd);
    return s;
  }
  static Bytes accept_msg(uint64_t format, uint32_t max_frame, uint32_t window) {
    Bytes body;
    EXPECT_TRUE(sl::encode_accept({format, max_frame, window}, &body));
    return message(sl::MessageType::Accept, body);
  }
  // Concatenates messages in order, so one script can carry an Accept, frames and a Terminal in a
  // single send.
  static Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  LanePtr lane_;
  int listener_ = -1;
  uint16_t port_ = 0;
  CheckingConsumer consumer_;
};

TEST_F(FakePublisher, AnswersAndTerminals) {
  // Two 10-byte frames with sequences 1 and 2, delivering 20 payload bytes and 2 frames before
  // whatever follows them.
  const Bytes ok = accept_msg(kFormat, 1024, 4096);
  const Bytes two = cat({frame(1, Bytes(10, pattern_byte(0))), frame(2, Bytes(10, 0))});
  struct Case {
    const char* name;
    Bytes script;
    uint32_t state;
    uint32_t code;
    const char* text;
    uint64_t frames;
  } cases[] = {
      {"accept with a larger frame", accept_msg(kFormat, 2048, 4096), 8, 9, "invalid stream accept response", 0},
      {"accept with another window", accept_msg(kFormat, 1024, 8192), 8, 9, "invalid stream accept response", 0},
      {"accept with another format", accept_msg(kFormat + 1, 1024, 4096), 8, 9, "invalid stream accept response", 0},
      {"reject", message(sl::MessageType::Reject, terminal_body(7, 3, 0, 0, "stream authorization token mismatch")), 7,
       3, "stream authorization token mismatch", 0},
      {"reject with another state", message(sl::MessageType::Reject, terminal_body(8, 3, 0, 0, "x")), 8, 9,
       "invalid stream rejection", 0},
      {"answer too long", message(sl::MessageType::Accept, Bytes(513, 0)), 8, 9, "invalid stream open response", 0},
      {"answer is a frame", frame(1, {1}), 8, 9, "invalid stream open response", 0},
      {"sequence gap", cat({ok, two, frame(4, {1})}), 8, 9, "invalid stream frame metadata", 2},
      {"frame above the limit", cat({ok, frame(1, Bytes(1025, 0))}), 8, 9, "invalid stream frame header", 0},
      {"unexpected Open", cat({ok, message(sl::MessageType::Open, {1})}), 8, 9, "invalid stream frame header", 0},
      {"terminal below delivered", cat({ok, two, message(sl::MessageType::Terminal, terminal_body(6, 1, 1, 20, "e"))}), 8,
       9, "invalid terminal stream totals", 2},
      {"terminal bytes plus window", cat({ok, two, message(sl::MessageType::Terminal, terminal_body(6, 1, 2, 20 + 4096, "stream source ended"))}),
       6, 1, "stream source ended", 2},
      {"terminal bytes plus window plus one", cat({ok, two, message(sl::MessageType::Terminal, terminal_body(6, 1, 2, 20 + 4097, "e"))}),
       8, 9, "invalid terminal stream totals", 2},
      {"terminal with a live state", cat({ok, message(sl::MessageType::Terminal, terminal_body(4, 0, 0, 0, "e"))}), 8, 9,
       "invalid terminal stream receipt", 0},
      {"terminal too long", cat({ok, message(sl::MessageType::Terminal, Bytes(513, 0))}), 8, 9,
       "invalid terminal stream receipt", 0},
      // A peer's codes are recorded as they came, the security codes too.
      {"terminal with a security code",
       cat({ok, two, message(sl::MessageType::Terminal, terminal_body(8, 19, 2, 20, "client certificate required"))}),
       8, 19, "client certificate required", 2},
      {"reject with a security code",
       message(sl::MessageType::Reject, terminal_body(7, 19, 0, 0, "client certificate required")), 7, 19,
       "client certificate required", 0},
      // The subscriber finds the gone peer on its next receive or credit return.
      {"peer closes mid-stream", cat({ok, two}), 8, 6, nullptr, 2},
  };
  // Each case gets its own id (s0, s1, ...), and its record is forgotten afterwards, so no record
  // carries over into the next case.
  int n = 0;
  for (const Case& k : cases) {
    char id_text[16];
    snprintf(id_text, sizeof(id_text), "s%d", n++);
    const std::string id = id_text;
    consumer_.consumed = 0;
    consumer_.frames = 0;
    // Only the row with a null text, the mid-stream close, hangs up; its message is not compared.
    const auto s = run(id.c_str(), k.script, k.text == nullptr);
    EXPECT_EQ(s.state, k.state) << k.name;
    EXPECT_EQ(s.code, k.code) << k.name;
    if (k.text != nullptr) {
      EXPECT_STREQ(s.message, k.text) << k.name;
    }
    EXPECT_EQ(s.frames, k.frames) << k.name;
    tavrin_v2_stream_lane_forget_session(lane_.get(), id.c_str(), kSubscribe);
  }
}

// Uses its own lane. port_'s listener is never accepted, so the Open goes unanswered and only the
// 200 ms timeout ends it. The refusing port then shows a failure at connect rather than during the
// exchange.
TEST_F(FakePublisher, SilentPublisherTimesOutTheOpen) {
  auto c = lane_config(TAVRIN_V2_STREAM_LANE_FLAG_SUBSCRIBER);
  LanePtr lane = started_lane(c);
  auto ss = subscribe_spec("quiet", port_, &consumer_, 1024, 4096);
  ss.timeout_ms = 200;
  ASSERT_EQ(tavrin_v2_stream_lane_subscribe(lane.get(), &ss), 0);
  const auto s = wait_final(lane.get(), "quiet", kSubscribe);
  EXPECT_EQ(s.state, TAVRIN_V2_STREAM_STATE_FAILED);
  EXPECT_EQ(s.code, TAVRIN_V2_STREAM_CODE_IO_FAILED);
  EXPECT_STREQ(s.message, "stream open exchange failed");
  const tavrin_test::RefusingPort refusing;
  auto refused = subscribe_spec("refused", refusing.port(), &consumer_, 1024, 4096);
  ASSERT_EQ(tavrin_v2_stream_lane_subscribe(lane.get(), &refused), 0);
  const auto r = wait_final(lane.get(), "refused", kSubscribe);
  EXPECT_EQ(r.code, TAVRIN_V2_STREAM_CODE_IO_FAILED);
  EXPECT_STREQ(r.message, "stream connect failed");
}

// How a publisher ignores the subscriber's Cancel: it sends frames on, or
// trickles them at 5 bytes a second (the header at once and then the body,
// or every byte).
enum class Ignore { kKeepsSending, kTricklesBody, kTricklesEveryByte };

// Goes on from frame 2 until the subscriber closes the connection or `quit`
// is set; whatever the subscriber sends (its Cancel too) is read and dropped.
// Reads the subscriber's messages until its Cancel; false when the
// connection ends first.
bool await_cancel(int fd) {
  // Every message before the Cancel, such as credit returns, is read and dropped.
  for (;;) {
    sl::WireHeader h;
    Bytes body;
    if (!read_message(fd, &h, &body)) return false;
    if (h.type == sl::MessageType::Cancel) return true;
  }
}

// Sequences start at 2 because frame 1 was sent together with the Accept. In trickle-body mode,
// refill sends the header at once and starts `at` after it; a failed send clears `next`, which
// ends the loop. Each pass sends one byte when trickling, or the rest of the frame otherwise. A
// 200 ms readable wait gives the 5 bytes a second, and the 2 ms wait is just a poll. Data the
// subscriber sends is drained, and a Recv of zero or less means it closed, so the peer stops.
void ignore_cancel(int fd, Ignore mode, const std::atomic<bool>& quit) {
  uint64_t sequence = 2;
  Bytes next;
  size_t at = 0;
  auto refill = [&] {
    // The 1,000-byte body gives a trickled body enough bytes to outlast the timeout; the other
    // modes use 10 bytes.
    next = frame(sequence++, Bytes(mode == Ignore::kTricklesBody ? 1000 : 10, 0));
    at = mode == Ignore::kTricklesBody ? sl::kHeaderSize : 0;
    if (at != 0 && !send_bytes(fd, Bytes(next.begin(), next.begin() + at))) next.clear();
  };
  refill();
  const bool trickles = mode != Ignore::kKeepsSending;
  while (!quit.load() && !next.empty()) {
    const size_t n = trickles ? 1 : next.size() - at;
    if (tavrin::v2::port::SendNoSignal(fd, &next[at], n) <= 0) return;
    at += n;
    if (at == next.size()) refill();
    if (tavrin_test::wait_socket_readable(fd, trickles ? 200 : 2)) {
      uint8_t sink[256];
      if (tavrin::v2::port::Recv(fd, sink, sizeof(sink)) <= 0) return;
    }
  }
}

// A publisher that ignores Cancel gets one I/O timeout, counted from the
// cancel, to end the stream; then the subscriber closes, the record ends as
// for a connection lost after Cancel, and the subscription queued behind it
// on the lane's only subscriber thread is served.
TEST_F(FakePublisher, PublisherIgnoringCancelGetsOneTimeout) {
  // With a 500 ms timeout, the elapsed time checked at the end is bounded loosely at 10 times that
  // value.
  constexpr uint32_t kTimeoutMs = 500;
  // A separate publisher lane serves the "next" subscription, so its completion depends only on
  // the subscriber lane's thread being free again.
  LanePtr publisher = started_lane(lane_config(TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER));
  struct Case {
    const char* name;
    Ignore mode;
    bool consumer_refuses;  // else the host cancels
  } cases[] = {
      {"host cancel, publisher keeps sending", Ignore::kKeepsSending, false},
      {"host cancel, publisher trickles a frame body", Ignore::kTricklesBody, false},
      {"host cancel, publisher trickles every byte", Ignore::kTricklesEveryByte, false},
      {"consumer refuses, publisher keeps sending", Ignore::kKeepsSending, true},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string id = "ignored-" + std::to_string(n);
    const std::string next = "next-" + std::to_string(n++);
    PatternSource source;
    source.total = 5000;
    auto ps = publish_spec(next.c_str(), &source, 1024);
    ASSERT_EQ(tavrin_v2_stream_lane_prepare_publish(publisher.get(), &ps), 0);
    consumer_.consumed = 0;
    consumer_.frames = 0;
    consumer_.result_after = k.consumer_refuses ? 1 : -1;
    consumer_.result = TAVRIN_V2_STATUS_IO;
    auto ss = subscribe_spec(id.c_str(), port_, &consumer_, 1024, 4096);
    ss.timeout_ms = kTimeoutMs;
    // Both subscriptions are queued on one lane, and "next" waits behind "ignored".
    ASSERT_EQ(tavrin_v2_stream_lane_subscribe(lane_.get(), &ss), 0);
    CheckingConsumer next_consumer;
    auto queued = subscribe_spec(next.c_str(), bound_port(publisher.get()), &next_consumer, 1024, 4096);
    ASSERT_EQ(tavrin_v2_stream_lane_subscribe(lane_.get(), &queued), 0);

    ASSERT_TRUE(tavrin_test::wait_socket_readable(listener_));
    const int fd = tavrin_test::accept_socket(listener_);
    sl::WireHeader h;
    Bytes body;
    ASSERT_TRUE(read_message(fd, &h, &body));
    // Frame 1 is sent before any cancel, and the wait makes sure the consumer has taken it before
    // the ignoring starts. That is why every case ends with exactly one frame.
    ASSERT_TRUE(send_bytes(fd, cat({accept_msg(kFormat, 1024, 4096), frame(1, Bytes(10, 0))})));
    wait_until(lane_.get(), id.c_str(), kSubscribe, [&](const auto&) { return consumer_.frames.load() == 1; });

    std::atomic<bool> quit{false};
    const auto began = std::chrono::steady_clock::now();
    // After a host's cancel the publisher starts ignoring it only once the
    // Cancel is on the wire: a frame sent before it is still the host's.
    std::thread peer([&] {
      // When the consumer refuses, there is no host Cancel to wait for, so the peer starts
      // ignoring at once.
      if (!k.consumer_refuses && !await_cancel(fd)) return;
      ignore_cancel(fd, k.mode, quit);
    });
    if (!k.consumer_refuses) {
      EXPECT_EQ(tavrin_v2_stream_lane_cancel_session(lane_.get(), id.c_str(), kSubscribe), 0);
    }
    const auto s = wait_final(lane_.get(), id.c_str(), kSubscribe);
    // Measured from before the cancel call to the final record, this covers the single timeout and
    // the close.
    const auto took = std::chrono::steady_clock::now() - began;
    // quit and join come before close_socket, so the peer thread has stopped using fd before it is
    // closed.
    quit = true;
    peer.join();
    tavrin_test::close_socket(fd);
    EXPECT_EQ(s.state, TAVRIN_V2_STREAM_STATE_CANCELED);
    EXPECT_EQ(s.code, TAVRIN_V2_STREAM_CODE_CANCELED);
    EXPECT_STREQ(s.message, "subscriber canceled stream");
    EXPECT_EQ(s.frames, 1u);
    EXPECT_LT(took, std::chrono::milliseconds(10 * kTimeoutMs));
    // The queued subscription completing shows that the subscriber thread was freed after the one
    // timeout.
    EXPECT_EQ(wait_final(lane_.get(), next.c_str(), kSubscribe).state, TAVRIN_V2_STREAM_STATE_COMPLETED);
  }
}

}  // namespace
