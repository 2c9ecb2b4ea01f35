// File-lane wire messages: exact bytes of offers and statuses, decoder
// refusals on malformed or hostile input, outcome judgement, the security
// failure mapping, and control frames over a real socket pair.
#include "v2/src/file/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/test_util.h"

namespace {

namespace fl = tavrin::v2::file_lane;
using Bytes = std::vector<uint8_t>;

fl::Offer sample_offer(size_t id_len = 7, size_t token_len = 5) {
  fl::Offer offer;
  offer.transfer_id = std::string(id_len, 'i');
  if (id_len >= 7) offer.transfer_id.replace(0, 7, "file-01");
  offer.token = std::string(token_len, 't');
  offer.file_size = 0x0102030405060708ull;
  for (size_t i = 0; i < offer.sha256.size(); ++i) offer.sha256[i] = static_cast<uint8_t>(0xA0 + i);
  return offer;
}

fl::Status sample_status() {
  fl::Status status;
  status.state = TAVRIN_V2_FILE_TRANSFER_STATE_REJECTED;
  status.result = TAVRIN_V2_FILE_TRANSFER_RESULT_TOKEN_MISMATCH;
  status.offset = 0x1122334455667788ull;
  status.message = "authorization token mismatch";
  return status;
}

// Uses EXPECT rather than ASSERT, so a refused encoding is recorded as a failure but the test goes
// on and gets back whatever `out` holds.
Bytes encoded_offer(const fl::Offer& offer) {
  Bytes out;
  EXPECT_TRUE(fl::encode_offer(offer, &out));
  return out;
}

Bytes encoded_status(const fl::Status& status) {
  Bytes out;
  EXPECT_TRUE(fl::encode_status(status, &out));
  return out;
}

// Overwrites `width` bytes in place, least significant first, without growing the vector, so `at +
// width` must lie within `b`. For example, put_le(b, 16, 65, 2) writes 0x41, 0x00 into the
// id-length field.
void put_le(Bytes* b, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) (*b)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Decoding from an exactly-sized heap copy, so a read past the end is caught
// by the sanitizer builds.
bool decode_offer_copy(const Bytes& bytes, fl::Offer* out) {
  auto copy = std::make_unique<uint8_t[]>(bytes.size());
  // An empty vector may give a null `data()`, so the copy is skipped rather than passing that
  // pointer to memcpy.
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  return fl::decode_offer(copy.get(), bytes.size(), out);
}
bool decode_status_copy(const Bytes& bytes, fl::Status* out) {
  auto copy = std::make_unique<uint8_t[]>(bytes.size());
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  return fl::decode_status(copy.get(), bytes.size(), out);
}

TEST(FileWireOffer, EncodesTheExactLayout) {
  const fl::Offer offer = sample_offer();
  // Fixed part: magic, version 1 (u16), reserved 0 (u16), file size 0x0102030405060708 as
  // little-endian bytes 08..01, id length 7 and token length 5 (u16 each). The digest and then the
  // id and token bytes follow, with no terminators.
  Bytes expected = {'T', '2', 'F', '1', 1, 0, 0, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 7, 0, 5, 0};
  for (uint8_t b : offer.sha256) expected.push_back(b);
  for (char c : std::string("file-01ttttt")) expected.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(encoded_offer(offer), expected);
}

TEST(FileWireOffer, RoundTripsAtEveryLimit) {
  // Each pair takes the minimum or the maximum accepted id and token length, alone or together.
  for (auto [id_len, token_len] : {std::pair<size_t, size_t>{1, 1}, {7, 5}, {64, 1}, {1, 128}, {64, 128}}) {
    fl::Offer offer = sample_offer(id_len, token_len);
    offer.file_size = id_len == 1 ? 0 : UINT64_MAX;  // size is carried as is, never checked
    const Bytes bytes = encoded_offer(offer);
    // The 52 fixed bytes are 4 magic, 2 version, 2 reserved, 8 size, 2 id length, 2 token length
    // and 32 digest.
    EXPECT_EQ(bytes.size(), 52 + id_len + token_len);
    fl::Offer back;
    ASSERT_TRUE(decode_offer_copy(bytes, &back)) << id_len << "/" << token_len;
    EXPECT_EQ(back.transfer_id, offer.transfer_id);
    EXPECT_EQ(back.token, offer.token);
    EXPECT_EQ(back.file_size, offer.file_size);
    EXPECT_EQ(back.sha256, offer.sha256);
  }
  // 52 + 64 + 128 = 244 bytes is the largest possible offer, well inside the 512-byte body limit.
  EXPECT_EQ(encoded_offer(sample_offer(64, 128)).size(), 244u);
}

TEST(FileWireOffer, IdAndTokenAreOpaqueBytes) {
  fl::Offer offer = sample_offer();
  // The length-taking string constructor keeps the embedded NUL, so a NUL and a 0xff byte in the
  // id, and an all-NUL token, must survive the round trip unchanged.
  offer.transfer_id = std::string("a\0b\xff", 4);
  offer.token = std::string("\0\0", 2);
  fl::Offer back;
  ASSERT_TRUE(decode_offer_copy(encoded_offer(offer), &back));
  EXPECT_EQ(back.transfer_id, offer.transfer_id);
  EXPECT_EQ(back.token, offer.token);
}

TEST(FileWireOffer, EncoderRefusesOutOfRangeFields) {
  // Prefilled so that the later equality check can tell whether a refused call touched the buffer.
  Bytes out = {1, 2, 3};
  EXPECT_FALSE(fl::encode_offer(sample_offer(), nullptr));
  // Together these four calls pin the accepted ranges: id 1..64 bytes and token 1..128 bytes.
  EXPECT_FALSE(fl::encode_offer(sample_offer(0, 5), &out));
  EXPECT_FALSE(fl::encode_offer(sample_offer(65, 5), &out));
  EXPECT_FALSE(fl::encode_offer(sample_offer(7, 0), &out));
  EXPECT_FALSE(fl::encode_offer(sample_offer(7, 129), &out));
  // A refused encoding leaves the caller's buffer alone.
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
  // A successful one replaces what was there.
  EXPECT_TRUE(fl::encode_offer(sample_offer(), &out));
  EXPECT_EQ(out.size(), 52u + 7 + 5);
}

// Refusals in the order the decoder checks them; each case breaks one rule
// of an otherwise valid offer.
TEST(FileWireOffer, DecoderRefusals) {
  const Bytes valid = encoded_offer(sample_offer());
  struct Case {
    const char* name;
    std::function<void(Bytes*)> mutate;
  };
  const Case cases[] = {
      {"empty", [](Bytes* b) { b->clear(); }},
      {"shorter than the magic", [](Bytes* b) { b->resize(3); }},
      {"over 512 bytes", [](Bytes* b) { b->resize(513, 'x'); }},
      {"status magic", [](Bytes* b) { (*b)[2] = 'S'; }},
      {"magic bytes reversed", [](Bytes* b) { std::reverse(b->begin(), b->begin() + 4); }},
      {"magic only", [](Bytes* b) { b->resize(4); }},
      {"cut inside the fixed part", [](Bytes* b) { b->resize(51); }},
      {"version 0", [](Bytes* b) { put_le(b, 4, 0, 2); }},
      {"version 2", [](Bytes* b) { put_le(b, 4, 2, 2); }},
      {"version 0x0101", [](Bytes* b) { put_le(b, 4, 0x0101, 2); }},
      {"reserved 1", [](Bytes* b) { put_le(b, 6, 1, 2); }},
      {"reserved 0x100", [](Bytes* b) { put_le(b, 6, 0x100, 2); }},
      {"id length 0", [](Bytes* b) { put_le(b, 16, 0, 2); }},
      {"id length 65 with 65 id bytes",
       [](Bytes* b) {
         put_le(b, 16, 65, 2);
         // The 7 original id bytes plus 58 inserted make 65, so the declared lengths still match
         // the buffer and only the id limit can refuse it.
         b->insert(b->begin() + 52, 58, 'i');
       }},
      {"id length 0xffff", [](Bytes* b) { put_le(b, 16, 0xffff, 2); }},
      {"token length 0", [](Bytes* b) { put_le(b, 18, 0, 2); }},
      {"token length 129 with 129 token bytes",
       [](Bytes* b) {
         put_le(b, 18, 129, 2);
         // 5 + 124 = 129 token bytes, and the total of 188 bytes stays under 512, so only the
         // token limit is being tested.
         b->insert(b->end(), 124, 't');
       }},
      {"id length past the end", [](Bytes* b) { put_le(b, 16, 64, 2); }},
      {"token length past the end", [](Bytes* b) { put_le(b, 18, 128, 2); }},
      {"one byte short", [](Bytes* b) { b->pop_back(); }},
      {"one byte over", [](Bytes* b) { b->push_back('t'); }},
      {"declared one byte longer", [](Bytes* b) { put_le(b, 18, 6, 2); }},
      {"declared one byte shorter", [](Bytes* b) { put_le(b, 18, 4, 2); }},
  };
  for (const Case& c : cases) {
    // Each case mutates a fresh copy of the valid offer, so every case breaks exactly one rule.
    Bytes bytes = valid;
    c.mutate(&bytes);
    fl::Offer out;
    EXPECT_FALSE(decode_offer_copy(bytes, &out)) << c.name;
  }
  fl::Offer out;
  EXPECT_FALSE(fl::decode_offer(nullptr, valid.size(), &out));
  EXPECT_FALSE(fl::decode_offer(valid.data(), valid.size(), nullptr));
  // The unmutated offer still decodes, which shows that every refusal above comes from its
  // mutation.
  EXPECT_TRUE(decode_offer_copy(valid, &out));
}

TEST(FileWireStatus, EncodesTheExactLayout) {
  const fl::Status status = sample_status();
  // Fixed part: magic, version 1, message length 28 (u16), state 8 and result 3 (u32 each), then
  // the offset as little-endian bytes 88..11. The 28 message bytes follow.
  Bytes expected = {'T', '2', 'S', '1', 1, 0, 28, 0, 8, 0, 0, 0, 3, 0, 0, 0,
                    0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  for (char c : status.message) expected.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(encoded_status(status), expected);

  fl::Status accept;
  accept.state = TAVRIN_V2_FILE_TRANSFER_STATE_TRANSFERRING;
  accept.result = TAVRIN_V2_FILE_TRANSFER_RESULT_NONE;
  accept.offset = 4096;
  // 4096 is 0x1000, giving offset bytes 00 10. With an empty message the status is exactly the 24
  // fixed bytes and the length field is 0.
  EXPECT_EQ(encoded_status(accept), (Bytes{'T', '2', 'S', '1', 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0,
                                           0x00, 0x10, 0, 0, 0, 0, 0, 0}));
}

TEST(FileWireStatus, RoundTripsEveryStateAndResult) {
  // States 1..10 and results 0..20 are the full ranges the encoder accepts, 210 combinations in
  // all.
  for (uint32_t state = 1; state <= 10; ++state) {
    for (uint32_t result = 0; result <= 20; ++result) {
      fl::Status status;
      status.state = state;
      status.result = result;
      // Putting the state in the high bits and the result in the low bits makes each offset
      // distinct. Messages grow by 7 bytes per result, reaching 140, below the 159-byte limit.
      status.offset = (uint64_t{state} << 40) | result;
      status.message = std::string(result * 7, 'm');
      fl::Status back;
      ASSERT_TRUE(decode_status_copy(encoded_status(status), &back)) << state << "/" << result;
      EXPECT_EQ(back.state, state);
      EXPECT_EQ(back.result, result);
      EXPECT_EQ(back.offset, status.offset);
      EXPECT_EQ(back.message, status.message);
    }
  }
}

TEST(FileWireStatus, MessageLimit) {
  fl::Status status = sample_status();
  status.message = std::string(159, 'x');
  const Bytes bytes = encoded_status(status);
  // 24 fixed bytes + 159 message bytes = 183.
  EXPECT_EQ(bytes.size(), 183u);
  fl::Status back;
  ASSERT_TRUE(decode_status_copy(bytes, &back));
  EXPECT_EQ(back.message, status.message);

  status.message.push_back('x');
  Bytes out;
  EXPECT_FALSE(fl::encode_status(status, &out));

  // The same 160 bytes built by hand are refused by the decoder.
  Bytes forged = bytes;
  // Declaring 160 and appending one more byte keeps the declared and actual lengths equal, so only
  // the 159-byte limit can refuse it.
  put_le(&forged, 6, 160, 2);
  forged.push_back('x');
  EXPECT_FALSE(decode_status_copy(forged, &back));
}

TEST(FileWireStatus, EncoderRefusesOutOfRangeFields) {
  Bytes out;
  EXPECT_FALSE(fl::encode_status(sample_status(), nullptr));
  // 0 and 11 sit just outside the accepted 1..10 range.
  for (uint32_t state : {0u, 11u, 0xffffffffu}) {
    fl::Status status = sample_status();
    status.state = state;
    EXPECT_FALSE(fl::encode_status(status, &out)) << state;
  }
  fl::Status status = sample_status();
  status.result = 21;
  EXPECT_FALSE(fl::encode_status(status, &out));
  status.result = 5;  // unnamed but within range
  EXPECT_TRUE(fl::encode_status(status, &out));
}

TEST(FileWireStatus, DecoderRefusals) {
  // The base status has a 28-byte message, so the "declared" cases write 29 and 27 at offset 6.
  const Bytes valid = encoded_status(sample_status());
  struct Case {
    const char* name;
    std::function<void(Bytes*)> mutate;
  };
  const Case cases[] = {
      {"empty", [](Bytes* b) { b->clear(); }},
      {"shorter than the magic", [](Bytes* b) { b->resize(3); }},
      {"over 512 bytes", [](Bytes* b) { b->resize(513, 'x'); }},
      {"offer magic", [](Bytes* b) { (*b)[2] = 'F'; }},
      {"magic only", [](Bytes* b) { b->resize(4); }},
      {"cut inside the fixed part", [](Bytes* b) { b->resize(23); }},
      {"version 0", [](Bytes* b) { put_le(b, 4, 0, 2); }},
      {"version 2", [](Bytes* b) { put_le(b, 4, 2, 2); }},
      {"message length 160", [](Bytes* b) { put_le(b, 6, 160, 2); }},
      {"message length 0xffff", [](Bytes* b) { put_le(b, 6, 0xffff, 2); }},
      {"state 0", [](Bytes* b) { put_le(b, 8, 0, 4); }},
      {"state 11", [](Bytes* b) { put_le(b, 8, 11, 4); }},
      {"state 0x01000001", [](Bytes* b) { put_le(b, 8, 0x01000001, 4); }},
      {"result 21", [](Bytes* b) { put_le(b, 12, 21, 4); }},
      {"result 0xffffffff", [](Bytes* b) { put_le(b, 12, 0xffffffff, 4); }},
      {"message length past the end", [](Bytes* b) { put_le(b, 6, 159, 2); }},
      {"one byte short", [](Bytes* b) { b->pop_back(); }},
      {"one byte over", [](Bytes* b) { b->push_back('m'); }},
      {"declared one byte longer", [](Bytes* b) { put_le(b, 6, 29, 2); }},
      {"declared one byte shorter", [](Bytes* b) { put_le(b, 6, 27, 2); }},
  };
  for (const Case& c : cases) {
    Bytes bytes = valid;
    c.mutate(&bytes);
    fl::Status out;
    EXPECT_FALSE(decode_status_copy(bytes, &out)) << c.name;
  }
  fl::Status out;
  EXPECT_FALSE(fl::decode_status(nullptr, valid.size(), &out));
  EXPECT_FALSE(fl::decode_status(valid.data(), valid.size(), nullptr));

  Bytes five = valid;
  // Result 5 is written straight into the result field at offset 12. The decoder accepts it just
  // as the encoder does.
  put_le(&five, 12, 5, 4);
  ASSERT_TRUE(decode_status_copy(five, &out));
  EXPECT_EQ(out.result, 5u);
}

TEST(FileWireOutcome, FinalOutcomeRule) {
  struct Case {
    uint32_t state, result;
    uint64_t offset;
    bool valid;
  };
  const uint64_t size = 1000;
  // Each entry is state, result, offset and expected verdict against size 1000. For state 6, only
  // result 1 with the offset equal to the size is final. For state 8, only results 2 or 3 are
  // final, and each such accepted entry has offset 0. State 7 is final up to the size but not at
  // 1001. States 9 and 10 are final with the results shown. States 1, 3, 4 and 5 are never final.
  const Case cases[] = {
      {6, 1, 1000, true},  {6, 1, 999, false}, {6, 1, 0, false},    {6, 0, 1000, false}, {6, 2, 1000, false},
      {8, 2, 0, true},     {8, 3, 0, true},    {8, 0, 0, false},    {8, 0, 500, false},  {8, 1, 0, false},
      {7, 8, 500, true},   {7, 9, 1000, true}, {7, 8, 1001, false}, {9, 7, 0, true},     {9, 13, 0, true},
      {10, 14, 42, true},  {9, 20, 0, true},   {4, 0, 0, false},    {4, 0, 1000, false}, {1, 2, 0, false},
      {5, 2, 0, false},    {3, 2, 0, false},
  };
  for (const Case& c : cases) {
    fl::Status status;
    status.state = c.state;
    status.result = c.result;
    status.offset = c.offset;
    EXPECT_EQ(fl::is_valid_final_outcome(status, size), c.valid) << c.state << "," << c.result << "," << c.offset;
  }
  fl::Status empty_file_done;
  empty_file_done.state = 6;
  empty_file_done.result = 1;
  // The completed form works for an empty file because an offset of 0 equals a size of 0.
  EXPECT_TRUE(fl::is_valid_final_outcome(empty_file_done, 0));
}

TEST(FileWireSecurity, FailureCodesMapToResults) {
  // Codes 10..17 each map to a result, and codes 11, 12 and 14 share 16 with every unlisted code:
  // 0, 9, 18 and 0xffffffff all fall back to 16.
  const std::pair<uint32_t, uint32_t> table[] = {
      {10, 18}, {11, 16}, {12, 16}, {13, 15}, {14, 16}, {15, 17}, {16, 19}, {17, 20},
      {0, 16},  {9, 16},  {18, 16}, {0xffffffffu, 16},
  };
  for (auto [code, result] : table) EXPECT_EQ(fl::result_for_security_failure(code), result) << code;
}

// A connected, non-blocking stream pair.
struct SocketPair : tavrin_test::LoopbackPair {
  // Writes the whole of `bytes` from the peer end, for tests that forge frames by hand.
  bool write_peer(const Bytes& bytes) const { return tavrin_test::send_all(peer, bytes.data(), bytes.size()); }
  // Whatever is waiting on `fd` right now.
  static Bytes pending(int fd) {
    const std::string bytes = LoopbackPair::pending(fd);
    return Bytes(bytes.begin(), bytes.end());
  }
};

// Prefixes `body` with a little-endian u32 length that is taken as given rather than computed, so
// tests can forge prefixes that disagree with the body.
Bytes frame(const Bytes& body, uint32_t length) {
  Bytes out(4 + body.size());
  put_le(&out, 0, length, 4);
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

TEST(FileWireFrame, OfferTravelsAsOneFrame) {
  SocketPair s;
  ASSERT_GE(s.ours, 0);
  const Bytes body = encoded_offer(sample_offer());
  // A return of 0 means the whole frame was written. The 64-byte offer goes out as the prefix 40
  // 00 00 00 followed by the body.
  ASSERT_EQ(fl::send_control_frame(s.ours, nullptr, body, 1000, nullptr, nullptr), 0);
  ASSERT_TRUE(tavrin_test::wait_socket_readable(s.peer));
  EXPECT_EQ(SocketPair::pending(s.peer), frame(body, static_cast<uint32_t>(body.size())));

  ASSERT_TRUE(s.write_peer(frame(body, static_cast<uint32_t>(body.size()))));
  // Prefilled so that the successful decode below shows the receive replaced these bytes rather
  // than appending to them.
  Bytes received = {9, 9};
  ASSERT_EQ(fl::receive_control_frame(s.ours, nullptr, &received, 1000, nullptr, nullptr), 0);
  fl::Offer back;
  ASSERT_TRUE(fl::decode_offer(received.data(), received.size(), &back));
  EXPECT_EQ(back.transfer_id, "file-01");
}

TEST(FileWireFrame, SendRefusesBadBodiesBeforeWriting) {
  SocketPair s;
  ASSERT_GE(s.ours, 0);
  // An empty body and a 513-byte body both return -1, and the check below shows nothing reached
  // the socket.
  EXPECT_EQ(fl::send_control_frame(s.ours, nullptr, Bytes{}, 1000, nullptr, nullptr), -1);
  EXPECT_EQ(fl::send_control_frame(s.ours, nullptr, Bytes(513, 1), 1000, nullptr, nullptr), -1);
  EXPECT_TRUE(SocketPair::pending(s.peer).empty());
  const Bytes max(512, 7);
  // 512 bytes is the inclusive upper bound, and such a frame round-trips intact.
  ASSERT_EQ(fl::send_control_frame(s.ours, nullptr, max, 1000, nullptr, nullptr), 0);
  Bytes got;
  ASSERT_EQ(fl::receive_control_frame(s.peer, nullptr, &got, 1000, nullptr, nullptr), 0);
  EXPECT_EQ(got, max);
}

TEST(FileWireFrame, SendHonoursFlags) {
  SocketPair s;
  ASSERT_GE(s.ours, 0);
  std::atomic<bool> stop{true};
  std::atomic<bool> cancel{true};
  std::atomic<bool> clear{false};
  const Bytes body = encoded_status(sample_status());
  // With the first flag set and the second null, and then the first clear and the second set, both
  // calls return -7 and write nothing.
  EXPECT_EQ(fl::send_control_frame(s.ours, nullptr, body, 1000, &stop, nullptr), -7);
  EXPECT_EQ(fl::send_control_frame(s.ours, nullptr, body, 1000, &clear, &cancel), -7);
  EXPECT_TRUE(SocketPair::pending(s.peer).empty());
}

TEST(FileWireFrame, LengthPrefixOutOfRangeIsRefusedWithoutReadingTheBody) {
  // Zero, one past the 512 maximum and the largest u32 are all refused with -5.
  for (uint32_t length : {0u, 513u, 0xffffffffu}) {
    SocketPair s;
    ASSERT_GE(s.ours, 0);
    const Bytes after = {'r', 'e', 's', 't'};
    ASSERT_TRUE(s.write_peer(frame(after, length)));
    Bytes body;
    EXPECT_EQ(fl::receive_control_frame(s.ours, nullptr, &body, 1000, nullptr, nullptr), -5) << length;
    // A refused prefix leaves the output vector empty.
    EXPECT_TRUE(body.empty()) << length;
    // The bytes after the prefix are still waiting on the socket.
    EXPECT_EQ(SocketPair::pending(s.ours), after) << length;
  }
  // An invalid descriptor is refused with -1.
  EXPECT_EQ(fl::receive_control_frame(-1, nullptr, nullptr, 1000, nullptr, nullptr), -1);
}

TEST(FileWireFrame, ReceiveFailuresPassThrough) {
  const Bytes body = encoded_status(sample_status());
  {  // peer closes in the middle of the body
    SocketPair s;
    ASSERT_GE(s.ours, 0);
    Bytes partial = frame(body, static_cast<uint32_t>(body.size()));
    // Cutting 3 bytes from the end leaves the 52-byte status body incomplete.
    partial.resize(partial.size() - 3);
    ASSERT_TRUE(s.write_peer(partial));
    s.close_peer();
    Bytes got;
    // A close in the middle of the body and a close before any prefix byte both give -7.
    EXPECT_EQ(fl::receive_control_frame(s.ours, nullptr, &got, 1000, nullptr, nullptr), -7);
  }
  {  // peer closes before the prefix
    SocketPair s;
    ASSERT_GE(s.ours, 0);
    s.close_peer();
    Bytes got;
    EXPECT_EQ(fl::receive_control_frame(s.ours, nullptr, &got, 1000, nullptr, nullptr), -7);
  }
  {  // stop or cancel
    SocketPair s;
    ASSERT_GE(s.ours, 0);
    ASSERT_TRUE(s.write_peer(frame(body, static_cast<uint32_t>(body.size()))));
    std::atomic<bool> set{true};
    std::atomic<bool> clear{false};
    Bytes got;
    EXPECT_EQ(fl::receive_control_frame(s.ours, nullptr, &got, 1000, &set, nullptr), -7);
    // As with sending, either flag alone makes the receive return -7, even though a whole frame is
    // waiting.
    EXPECT_EQ(fl::receive_control_frame(s.ours, nullptr, &got, 1000, &clear, &set), -7);
  }
  {  // a peer that sends half a frame and stalls runs into the idle deadline
    SocketPair s;
    ASSERT_GE(s.ours, 0);
    Bytes partial = frame(body, static_cast<uint32_t>(body.size()));
    // 10 bytes are the 4-byte prefix and the first 6 of the 52 body bytes.
    partial.resize(10);
    ASSERT_TRUE(s.write_peer(partial));
    Bytes got;
    // With 50 as the deadline instead of 1000, the stall ends in -6, which is kept apart from the
    // -7 of a closed peer.
    EXPECT_EQ(fl::receive_control_frame(s.ours, nullptr, &got, 50, nullptr, nullptr), -6);
  }
}

// An acceptance at the file's full size is followed by no body at all: the
// next bytes on the connection are the final status.
TEST(FileWireFrame, AcceptanceAtFullSizeThenFinalStatus) {
  SocketPair s;
  ASSERT_GE(s.ours, 0);
  const uint64_t size = 777;
  fl::Status accept;
  accept.state = TAVRIN_V2_FILE_TRANSFER_STATE_TRANSFERRING;
  accept.offset = size;
  fl::Status done;
  done.state = TAVRIN_V2_FILE_TRANSFER_STATE_COMPLETED;
  done.result = TAVRIN_V2_FILE_TRANSFER_RESULT_OK;
  done.offset = size;
  // The peer sends both statuses back to back, with no file bytes between them.
  ASSERT_EQ(fl::send_control_frame(s.peer, nullptr, encoded_status(accept), 1000, nullptr, nullptr), 0);
  ASSERT_EQ(fl::send_control_frame(s.peer, nullptr, encoded_status(done), 1000, nullptr, nullptr), 0);

  Bytes body;
  fl::Status first;
  fl::Status second;
  ASSERT_EQ(fl::receive_control_frame(s.ours, nullptr, &body, 1000, nullptr, nullptr), 0);
  ASSERT_TRUE(fl::decode_status(body.data(), body.size(), &first));
  EXPECT_EQ(first.state, 4u);
  EXPECT_EQ(first.result, 0u);
  EXPECT_EQ(first.offset, size);
  // A status in the transferring state is never a final outcome, even when its offset equals the
  // size.
  EXPECT_FALSE(fl::is_valid_final_outcome(first, size));
  ASSERT_EQ(fl::receive_control_frame(s.ours, nullptr, &body, 1000, nullptr, nullptr), 0);
  ASSERT_TRUE(fl::decode_status(body.data(), body.size(), &second));
  EXPECT_TRUE(fl::is_valid_final_outcome(second, size));
  // Nothing follows the final status, which confirms that no body bytes were sent after the
  // acceptance.
  EXPECT_TRUE(SocketPair::pending(s.ours).empty());
}

}  // namespace
