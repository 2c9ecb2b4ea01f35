// Request and reply envelopes built from plain C fields: what they contain,
// what they refuse, and how the declared struct size limits what is read.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "tavrin/v2/transport.pb.h"
#include "tavrin_runtime_v2.h"
#include "v2/src/host/alloc.h"

namespace {

namespace transport = tavrin::v2::transport;

struct Built {
  int status = 0;
  std::string bytes;
  bool had_bytes = false;
};

Built build_request(const tavrin_v2_raw_request_spec_t& spec) {
  Built out;
  void* bytes = reinterpret_cast<void*>(0x1);
  size_t length = 7;
  out.status = tavrin_v2_client_build_raw_request(&spec, &bytes, &length);
  out.had_bytes = bytes != nullptr;
  if (bytes != nullptr) out.bytes.assign(static_cast<const char*>(bytes), length);
  if (out.status != 0) {
    EXPECT_EQ(length, 0u);
  }
  tavrin_v2_client_bytes_release(bytes);
  return out;
}

Built build_reply(const tavrin_v2_raw_reply_spec_t& spec) {
  Built out;
  void* bytes = reinterpret_cast<void*>(0x1);
  size_t length = 7;
  out.status = tavrin_v2_client_build_raw_reply(&spec, &bytes, &length);
  out.had_bytes = bytes != nullptr;
  if (bytes != nullptr) out.bytes.assign(static_cast<const char*>(bytes), length);
  if (out.status != 0) {
    EXPECT_EQ(length, 0u);
  }
  tavrin_v2_client_bytes_release(bytes);
  return out;
}

tavrin_v2_raw_request_spec_t two_way_spec() {
  tavrin_v2_raw_request_spec_t spec = {};
  spec.struct_size = sizeof(spec);
  spec.message_id = "m1";
  spec.source = "a";
  spec.target = "svc";
  spec.reply_to = "a-inbox";
  spec.payload = "abc";
  spec.payload_length = 3;
  spec.timeout_ms = 250;
  spec.delivery_hint = transport::DELIVERY_HINT_PREFER_LOCAL;
  return spec;
}

TEST(RawRequestTest, TwoWayRequestCarriesEveryField) {
  const Built built = build_request(two_way_spec());
  ASSERT_EQ(built.status, 0);
  transport::Envelope e;
  ASSERT_TRUE(e.ParseFromString(built.bytes));
  EXPECT_EQ(e.message_id(), "m1");
  EXPECT_EQ(e.correlation_id(), "m1");
  EXPECT_EQ(e.source(), "a");
  EXPECT_EQ(e.target(), "svc");
  EXPECT_EQ(e.reply_to(), "a-inbox");
  EXPECT_EQ(e.kind(), transport::MESSAGE_KIND_REQUEST);
  EXPECT_FALSE(e.one_way());
  EXPECT_EQ(e.timeout_ms(), 250);
  EXPECT_EQ(e.payload(), "abc");
  EXPECT_EQ(e.status(), transport::BUSINESS_STATUS_OK);
  EXPECT_EQ(e.delivery_hint(), transport::DELIVERY_HINT_PREFER_LOCAL);
  EXPECT_TRUE(e.headers().empty());
  EXPECT_TRUE(e.message_type().empty());
  EXPECT_EQ(e.payload_format(), transport::PAYLOAD_FORMAT_UNSPECIFIED);
}

TEST(RawRequestTest, OneWayRequestHasNoCorrelationOrReplyAddress) {
  for (const char* reply_to : {static_cast<const char*>(nullptr), ""}) {
    tavrin_v2_raw_request_spec_t spec = two_way_spec();
    spec.one_way = 1;
    spec.reply_to = reply_to;
    const Built built = build_request(spec);
    ASSERT_EQ(built.status, 0);
    transport::Envelope e;
    ASSERT_TRUE(e.ParseFromString(built.bytes));
    EXPECT_TRUE(e.one_way());
    EXPECT_TRUE(e.correlation_id().empty());
    EXPECT_TRUE(e.reply_to().empty());
  }
}

TEST(RawRequestTest, PayloadPointerWithZeroLengthLeavesThePayloadEmpty) {
  tavrin_v2_raw_request_spec_t spec = two_way_spec();
  spec.payload_length = 0;
  const Built built = build_request(spec);
  ASSERT_EQ(built.status, 0);
  transport::Envelope e;
  ASSERT_TRUE(e.ParseFromString(built.bytes));
  EXPECT_TRUE(e.payload().empty());
}

TEST(RawRequestTest, RefusesSpecsThatBreakARule) {
  struct Case {
    const char* name;
    void (*change)(tavrin_v2_raw_request_spec_t*);
  };
  const Case cases[] = {
      {"no message id", [](tavrin_v2_raw_request_spec_t* s) { s->message_id = nullptr; }},
      {"empty message id", [](tavrin_v2_raw_request_spec_t* s) { s->message_id = ""; }},
      {"no source", [](tavrin_v2_raw_request_spec_t* s) { s->source = nullptr; }},
      {"empty target", [](tavrin_v2_raw_request_spec_t* s) { s->target = ""; }},
      {"two-way without reply_to", [](tavrin_v2_raw_request_spec_t* s) { s->reply_to = nullptr; }},
      {"two-way with empty reply_to", [](tavrin_v2_raw_request_spec_t* s) { s->reply_to = ""; }},
      {"one-way with reply_to", [](tavrin_v2_raw_request_spec_t* s) { s->one_way = 1; }},
      {"one_way 2", [](tavrin_v2_raw_request_spec_t* s) { s->one_way = 2; }},
      {"delivery hint 5", [](tavrin_v2_raw_request_spec_t* s) { s->delivery_hint = 5; }},
      {"delivery hint above int range", [](tavrin_v2_raw_request_spec_t* s) { s->delivery_hint = 0x80000000u; }},
      {"negative time-out", [](tavrin_v2_raw_request_spec_t* s) { s->timeout_ms = -1; }},
      {"payload length without payload",
       [](tavrin_v2_raw_request_spec_t* s) {
         s->payload = nullptr;
         s->payload_length = 3;
       }},
      {"declared size 24 misses target", [](tavrin_v2_raw_request_spec_t* s) { s->struct_size = 24; }},
      // reply_to lies beyond 32 bytes and defaults to NULL: a two-way
      // request without a reply address.
      {"declared size 32, two-way", [](tavrin_v2_raw_request_spec_t* s) { s->struct_size = 32; }},
  };
  for (const Case& c : cases) {
    tavrin_v2_raw_request_spec_t spec = two_way_spec();
    c.change(&spec);
    const Built built = build_request(spec);
    EXPECT_EQ(built.status, TAVRIN_V2_STATUS_INVALID_ARG) << c.name;
    EXPECT_FALSE(built.had_bytes) << c.name;
  }

  const tavrin_v2_raw_request_spec_t spec = two_way_spec();
  void* bytes = nullptr;
  size_t length = 0;
  EXPECT_EQ(tavrin_v2_client_build_raw_request(nullptr, &bytes, &length), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_client_build_raw_request(&spec, nullptr, &length), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_client_build_raw_request(&spec, &bytes, nullptr), TAVRIN_V2_STATUS_INVALID_ARG);
}

TEST(RawRequestTest, DeclaredSizeDecidesWhichFieldsAreRead) {
  // Up to and including reply_to (40 bytes): the rest takes its defaults,
  // whatever the memory behind it holds.
  tavrin_v2_raw_request_spec_t spec = two_way_spec();
  spec.struct_size = 40;
  spec.one_way = 7;
  spec.timeout_ms = -5;
  Built built = build_request(spec);
  ASSERT_EQ(built.status, 0);
  transport::Envelope e;
  ASSERT_TRUE(e.ParseFromString(built.bytes));
  EXPECT_TRUE(e.payload().empty());
  EXPECT_EQ(e.timeout_ms(), 0);
  EXPECT_EQ(e.delivery_hint(), transport::DELIVERY_HINT_UNSPECIFIED);
  EXPECT_FALSE(e.one_way());

  // A size of 0 or above the known size reads everything.
  for (size_t declared : {size_t{0}, sizeof(spec) + 64}) {
    spec = two_way_spec();
    spec.struct_size = declared;
    built = build_request(spec);
    ASSERT_EQ(built.status, 0) << declared;
    ASSERT_TRUE(e.ParseFromString(built.bytes));
    EXPECT_EQ(e.payload(), "abc") << declared;
  }
}

TEST(RawRequestTest, OutOfMemoryIsReported) {
  tavrin_v2_alloc_fail_nth(1);
  const Built built = build_request(two_way_spec());
  tavrin_v2_alloc_fail_nth(0);
  EXPECT_EQ(built.status, TAVRIN_V2_STATUS_NOMEM);
  EXPECT_FALSE(built.had_bytes);
}

std::string request_bytes(void (*change)(transport::Envelope*) = nullptr) {
  transport::Envelope e;
  e.set_message_id("m1");
  e.set_correlation_id("m1");
  e.set_source("a");
  e.set_target("b");
  e.set_reply_to("a-inbox");
  e.set_kind(transport::MESSAGE_KIND_REQUEST);
  e.set_timeout_ms(900);
  e.set_payload("question");
  (*e.mutable_headers())["h"] = "v";
  e.set_error_code("x");
  if (change != nullptr) change(&e);
  return e.SerializeAsString();
}

tavrin_v2_raw_reply_spec_t reply_spec(const std::string& request) {
  tavrin_v2_raw_reply_spec_t spec = {};
  spec.struct_size = sizeof(spec);
  spec.request = request.data();
  spec.request_length = request.size();
  spec.source = "b";
  spec.payload = "answer";
  spec.payload_length = 6;
  return spec;
}

TEST(RawReplyTest, ReplyAnswersTheRequest) {
  const std::string request = request_bytes();
  const Built built = build_reply(reply_spec(request));
  ASSERT_EQ(built.status, 0);
  transport::Envelope e;
  ASSERT_TRUE(e.ParseFromString(built.bytes));
  EXPECT_EQ(e.message_id(), "m1.reply");
  EXPECT_EQ(e.correlation_id(), "m1");
  EXPECT_EQ(e.source(), "b");
  EXPECT_EQ(e.target(), "a");
  EXPECT_EQ(e.kind(), transport::MESSAGE_KIND_RESPONSE);
  EXPECT_FALSE(e.one_way());
  EXPECT_EQ(e.timeout_ms(), 900);
  EXPECT_EQ(e.payload(), "answer");
  EXPECT_EQ(e.status(), transport::BUSINESS_STATUS_OK);
  EXPECT_EQ(e.delivery_hint(), transport::DELIVERY_HINT_ROUTER_DEFAULT);
  // Nothing else of the request is carried over.
  EXPECT_TRUE(e.reply_to().empty());
  EXPECT_TRUE(e.headers().empty());
  EXPECT_TRUE(e.error_code().empty());
}

TEST(RawReplyTest, ReplyWithoutPayloadOrBeyondItsDeclaredSize) {
  const std::string request = request_bytes();
  tavrin_v2_raw_reply_spec_t spec = reply_spec(request);
  spec.struct_size = 32;  // payload fields are not read
  Built built = build_reply(spec);
  ASSERT_EQ(built.status, 0);
  transport::Envelope e;
  ASSERT_TRUE(e.ParseFromString(built.bytes));
  EXPECT_TRUE(e.payload().empty());

  spec = reply_spec(request);
  spec.payload = nullptr;
  spec.payload_length = 0;
  built = build_reply(spec);
  ASSERT_EQ(built.status, 0);
  ASSERT_TRUE(e.ParseFromString(built.bytes));
  EXPECT_TRUE(e.payload().empty());
}

TEST(RawReplyTest, RefusesWhatCannotBeAnswered) {
  struct Case {
    const char* name;
    std::string request;
  };
  const Case requests[] = {
      {"one-way request", request_bytes([](transport::Envelope* e) {
         e->set_one_way(true);
         e->clear_reply_to();
       })},
      {"response", request_bytes([](transport::Envelope* e) {
         e->set_kind(transport::MESSAGE_KIND_RESPONSE);
         e->clear_reply_to();
       })},
      {"event", request_bytes([](transport::Envelope* e) { e->set_kind(transport::MESSAGE_KIND_EVENT); })},
      {"no message id", request_bytes([](transport::Envelope* e) { e->clear_message_id(); })},
      {"no source", request_bytes([](transport::Envelope* e) { e->clear_source(); })},
      {"not an envelope", std::string("\xff\xff\xff\xff", 4)},
  };
  for (const Case& c : requests) {
    const Built built = build_reply(reply_spec(c.request));
    EXPECT_EQ(built.status, TAVRIN_V2_STATUS_INVALID_ARG) << c.name;
    EXPECT_FALSE(built.had_bytes) << c.name;
  }

  struct SpecCase {
    const char* name;
    void (*change)(tavrin_v2_raw_reply_spec_t*);
  };
  const SpecCase specs[] = {
      {"no request", [](tavrin_v2_raw_reply_spec_t* s) { s->request = nullptr; }},
      {"request length 0", [](tavrin_v2_raw_reply_spec_t* s) { s->request_length = 0; }},
      // Refused before the bytes are looked at: the buffer is far shorter.
      {"request length 2^31", [](tavrin_v2_raw_reply_spec_t* s) { s->request_length = size_t{1} << 31; }},
      {"no source", [](tavrin_v2_raw_reply_spec_t* s) { s->source = nullptr; }},
      {"empty source", [](tavrin_v2_raw_reply_spec_t* s) { s->source = ""; }},
      {"payload length without payload", [](tavrin_v2_raw_reply_spec_t* s) { s->payload = nullptr; }},
      {"declared size 24 misses source", [](tavrin_v2_raw_reply_spec_t* s) { s->struct_size = 24; }},
  };
  const std::string request = request_bytes();
  for (const SpecCase& c : specs) {
    tavrin_v2_raw_reply_spec_t spec = reply_spec(request);
    c.change(&spec);
    const Built built = build_reply(spec);
    EXPECT_EQ(built.status, TAVRIN_V2_STATUS_INVALID_ARG) << c.name;
  }

  void* bytes = nullptr;
  size_t length = 0;
  EXPECT_EQ(tavrin_v2_client_build_raw_reply(nullptr, &bytes, &length), TAVRIN_V2_STATUS_INVALID_ARG);
  const tavrin_v2_raw_reply_spec_t spec = reply_spec(request);
  EXPECT_EQ(tavrin_v2_client_build_raw_reply(&spec, nullptr, &length), TAVRIN_V2_STATUS_INVALID_ARG);
}

TEST(RawReplyTest, RequestBuiltRawIsAnswerable) {
  tavrin_v2_raw_request_spec_t request_spec = two_way_spec();
  const Built request = build_request(request_spec);
  ASSERT_EQ(request.status, 0);
  const Built reply = build_reply(reply_spec(request.bytes));
  ASSERT_EQ(reply.status, 0);
  transport::Envelope e;
  ASSERT_TRUE(e.ParseFromString(reply.bytes));
  EXPECT_EQ(e.correlation_id(), "m1");
  EXPECT_EQ(e.target(), "a");
  EXPECT_EQ(e.timeout_ms(), 250);

  tavrin_v2_client_bytes_release(nullptr);
}

}  // namespace
