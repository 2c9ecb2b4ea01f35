// Control envelopes into the C route snapshot and overload policy: check
// order, JSON and protobuf payloads, snapshot contents, allocation failures.
#include <stdint.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "tavrin/v2/control.pb.h"
#include "v2/src/host/alloc.h"
#include "v2/src/wire/control_parse.h"

namespace {

namespace pb = google::protobuf;
namespace control = tavrin::v2::control;

// Restores normal allocation in its destructor, so an early ASSERT return cannot leave later
// allocations failing. It is non-copyable so that reset happens once.
struct FailNthAllocation {
  explicit FailNthAllocation(uint64_t n) { tavrin_v2_alloc_fail_nth(n); }
  ~FailNthAllocation() { tavrin_v2_alloc_fail_nth(0); }
  FailNthAllocation(const FailNthAllocation&) = delete;
  FailNthAllocation& operator=(const FailNthAllocation&) = delete;
};

// The pointer is valid only while the string lives.
const uint8_t* data(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Values are kept as plain ints so tests can also send numbers outside the enum lists, such as
// kind 9 or format 3.
constexpr int kApply = 1;
constexpr int kRouteSnapshot = 1;
constexpr int kJson = 1;
constexpr int kProtobuf = 2;

// The metadata entry makes every envelope carry a valid map, so failures come only from what a
// test changes.
std::string control_bytes(int kind, int payload_type, int format, uint64_t generation, const std::string& payload,
                          uint64_t seq = 11, uint32_t schema_version = 4) {
  control::ControlEnvelope env;
  env.set_seq(seq);
  env.set_generation(generation);
  env.set_kind(static_cast<control::ControlKind>(kind));
  env.set_payload_type(static_cast<control::ControlPayloadType>(payload_type));
  env.set_payload_format(static_cast<control::ConfigFormat>(format));
  env.set_schema_version(schema_version);
  env.set_payload(payload);
  (*env.mutable_metadata())["origin"] = "test";
  return env.SerializeAsString();
}

std::string apply_protobuf(const control::RouteSnapshotPayload& payload) {
  // The envelope generation is copied from the payload so the generation-match check passes.
  return control_bytes(kApply, kRouteSnapshot, kProtobuf, payload.generation(), payload.SerializeAsString());
}
std::string apply_json(uint64_t generation, const std::string& json) {
  // The JSON is not parsed here, so the caller must pass the same generation the JSON holds unless
  // it is testing a mismatch.
  return control_bytes(kApply, kRouteSnapshot, kJson, generation, json);
}

// The outputs of one parse; the snapshot is always cleaned up.
struct Parsed {
  // 99 and 7 are starting values that a parse must overwrite, so a test sees it did.
  tavrin_v2_status_t status = 99;
  std::string err;
  tavrin_v2_control_envelope_view_t view;
  // Starting empty makes the destructor's cleanup and a first run harmless.
  tavrin_v2_control_snapshot_t snapshot = {0, nullptr, 0};
  tavrin_v2_overload_policy_t policy;
  int32_t present = 7;

  Parsed() {
    // The 0x5a fill lets tests see which bytes the parse left untouched.
    memset(&view, 0x5a, sizeof(view));
    memset(&policy, 0x5a, sizeof(policy));
  }
  ~Parsed() { tavrin_v2_control_snapshot_cleanup_owned(&snapshot); }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;

  // SIZE_MAX means use the string's own size; any other len lets a test claim a different length.
  void run(const std::string& bytes, size_t len = SIZE_MAX) {
    char text[160];
    // Zeroing the buffer keeps err a valid string even if the parse wrote nothing.
    memset(text, 0, sizeof(text));
    // run reuses snapshot across calls, so each parse must release what the previous one left
    // there.
    status = tavrin_v2_control_parse_envelope(data(bytes), len == SIZE_MAX ? bytes.size() : len, &view, text,
                                              sizeof(text), &snapshot, &policy, &present);
    err = text;
  }
};

void expect_empty(const tavrin_v2_control_snapshot_t& s) {
  EXPECT_EQ(s.generation, 0u);
  EXPECT_EQ(s.routes, nullptr);
  EXPECT_EQ(s.route_count, 0u);
}

void expect_reset_policy(const Parsed& p) {
  // struct_size is written as 32 even on a refused parse; everything else is zero.
  EXPECT_EQ(p.policy.struct_size, 32u);
  EXPECT_EQ(p.policy.remote_outbound_reply_reserve_slots, 0u);
  EXPECT_EQ(p.policy.ingress_mode, 0u);
  EXPECT_EQ(p.policy.local_delivery_mode, 0u);
  EXPECT_EQ(p.policy.remote_outbound_mode, 0u);
  EXPECT_EQ(p.present, 0);
}

// Refused: the snapshot is empty, the policy reset, the flag 0.
void expect_refused(const Parsed& p, tavrin_v2_status_t status, const char* text) {
  EXPECT_EQ(p.status, status);
  EXPECT_EQ(p.err, text);
  expect_empty(p.snapshot);
  expect_reset_policy(p);
}

// The routes cover edge values: an unlisted strategy 7, all flag bits set, ports 65535 and 0,
// weights 0 and the 32-bit maximum. They also cover a route with only a hint and no target or
// endpoints, and an endpoint with no host.
control::RouteSnapshotPayload three_routes(uint64_t generation) {
  control::RouteSnapshotPayload payload;
  payload.set_generation(generation);
  control::Route* a = payload.add_routes();
  a->set_target("ledger.post");
  a->set_strategy(static_cast<control::RouteResolutionStrategy>(7));
  a->set_flags(0xFFFFFFFFu);
  control::Endpoint* e = a->add_endpoints();
  e->set_host("node-a");
  e->set_port(65535);
  e->set_weight(0);
  e->set_flags(3);
  e = a->add_endpoints();
  e->set_port(0);
  e->set_weight(0xFFFFFFFFu);
  control::Route* b = payload.add_routes();
  b->set_route_key_hint("tenant");
  control::Route* c = payload.add_routes();
  c->set_target("billing");
  c->set_strategy(control::ROUTE_RESOLUTION_STRATEGY_RENDEZVOUS_HASH);
  c->set_route_key_hint("user");
  c->set_flags(1);
  e = c->add_endpoints();
  e->set_host("node-c");
  e->set_port(1);
  e->set_weight(5);
  e->set_flags(1);
  return payload;
}

void expect_three_routes(const tavrin_v2_control_snapshot_t& s, uint64_t generation) {
  EXPECT_EQ(s.generation, generation);
  ASSERT_EQ(s.route_count, 3u);
  const tavrin_v2_control_route_t& a = s.routes[0];
  EXPECT_STREQ(a.target, "ledger.post");
  EXPECT_EQ(a.strategy, 7);
  // An unset hint comes out as null, while an unset target or host comes out as an empty string.
  EXPECT_EQ(a.route_key_hint, nullptr);
  EXPECT_EQ(a.flags, 0xFFFFFFFFu);
  ASSERT_EQ(a.endpoint_count, 2u);
  EXPECT_STREQ(a.endpoints[0].host, "node-a");
  EXPECT_EQ(a.endpoints[0].port, 65535);
  EXPECT_EQ(a.endpoints[0].weight, 0u);
  EXPECT_EQ(a.endpoints[0].flags, 3u);
  ASSERT_NE(a.endpoints[1].host, nullptr);
  EXPECT_STREQ(a.endpoints[1].host, "");
  EXPECT_EQ(a.endpoints[1].port, 0);
  EXPECT_EQ(a.endpoints[1].weight, 0xFFFFFFFFu);
  EXPECT_EQ(a.endpoints[1].flags, 0u);

  const tavrin_v2_control_route_t& b = s.routes[1];
  ASSERT_NE(b.target, nullptr);
  EXPECT_STREQ(b.target, "");
  EXPECT_EQ(b.strategy, 0);
  EXPECT_STREQ(b.route_key_hint, "tenant");
  // A route with no endpoints gets a null array and a count of 0.
  EXPECT_EQ(b.endpoints, nullptr);
  EXPECT_EQ(b.endpoint_count, 0u);

  const tavrin_v2_control_route_t& c = s.routes[2];
  EXPECT_STREQ(c.target, "billing");
  // The rendezvous-hash name arrives as its number, 3.
  EXPECT_EQ(c.strategy, 3);
  EXPECT_STREQ(c.route_key_hint, "user");
  EXPECT_EQ(c.flags, 1u);
  ASSERT_EQ(c.endpoint_count, 1u);
  EXPECT_STREQ(c.endpoints[0].host, "node-c");
  EXPECT_EQ(c.endpoints[0].port, 1);
  EXPECT_EQ(c.endpoints[0].weight, 5u);
  EXPECT_EQ(c.endpoints[0].flags, 1u);
}

// The same three routes as JSON, in either spelling of the field names.
const char* kThreeRoutesCamel = R"({
  "generation": "9",
  "routes": [
    {"target": "ledger.post", "strategy": 7, "flags": 4294967295,
     "endpoints": [{"host": "node-a", "port": 65535, "weight": 0, "flags": 3}, {"weight": 4294967295}]},
    {"routeKeyHint": "tenant"},
    {"target": "billing", "strategy": "ROUTE_RESOLUTION_STRATEGY_RENDEZVOUS_HASH", "routeKeyHint": "user",
     "flags": 1, "endpoints": [{"host": "node-c", "port": 1, "weight": 5, "flags": 1}]}
  ],
  "overloadPolicy": {"ingressMode": "OVERLOAD_MODE_DROP_EXPIRED_FIRST", "localDeliveryMode": 2,
                     "remoteOutboundMode": "OVERLOAD_MODE_DROP_ONE_WAY_FIRST",
                     "remoteOutboundReplyReserveSlots": 4}
})";
// Here the generation is a JSON number, while the camel-case text uses a string, so both 64-bit
// encodings are exercised. The second endpoint omits host and port, as in the protobuf form.
const char* kThreeRoutesSchemaNames = R"({
  "generation": 9,
  "routes": [
    {"target": "ledger.post", "strategy": 7, "flags": 4294967295,
     "endpoints": [{"host": "node-a", "port": 65535, "weight": 0, "flags": 3}, {"weight": 4294967295}]},
    {"route_key_hint": "tenant"},
    {"target": "billing", "strategy": "ROUTE_RESOLUTION_STRATEGY_RENDEZVOUS_HASH", "route_key_hint": "user",
     "flags": 1, "endpoints": [{"host": "node-c", "port": 1, "weight": 5, "flags": 1}]}
  ],
  "overload_policy": {"ingress_mode": "OVERLOAD_MODE_DROP_EXPIRED_FIRST", "local_delivery_mode": 2,
                      "remote_outbound_mode": "OVERLOAD_MODE_DROP_ONE_WAY_FIRST",
                      "remote_outbound_reply_reserve_slots": 4}
})";

// ---------------------------------------------------------------------------
// Arguments and the envelope itself.

TEST(ControlParse, MissingArgumentWritesOnlyTheText) {
  const std::string bytes = apply_protobuf(three_routes(9));
  tavrin_v2_control_envelope_view_t view;
  tavrin_v2_control_snapshot_t snapshot = {0, nullptr, 0};
  tavrin_v2_overload_policy_t policy;
  int32_t present = 7;
  // Each call starts from the same filled state so untouched can compare byte for byte.
  const auto reset = [&] {
    memset(&view, 0x5a, sizeof(view));
    memset(&policy, 0x5a, sizeof(policy));
    present = 7;
  };
  // A freshly filled copy is the reference: any byte the parse wrote would differ.
  const auto untouched = [&] {
    tavrin_v2_control_envelope_view_t junk_view;
    memset(&junk_view, 0x5a, sizeof(junk_view));
    tavrin_v2_overload_policy_t junk_policy;
    memset(&junk_policy, 0x5a, sizeof(junk_policy));
    EXPECT_EQ(memcmp(&view, &junk_view, sizeof(view)), 0);
    EXPECT_EQ(memcmp(&policy, &junk_policy, sizeof(policy)), 0);
    EXPECT_EQ(present, 7);
    expect_empty(snapshot);
  };
  char err[64];
  const uint8_t* b = data(bytes);
  const size_t n = bytes.size();

  reset();
  // Only the text is written when an argument is missing; the other outputs keep their fill.
  EXPECT_EQ(tavrin_v2_control_parse_envelope(nullptr, n, &view, err, sizeof(err), &snapshot, &policy, &present), -1);
  EXPECT_STREQ(err, "invalid arguments");
  untouched();
  reset();
  EXPECT_EQ(tavrin_v2_control_parse_envelope(b, n, nullptr, err, sizeof(err), &snapshot, &policy, &present), -1);
  untouched();
  reset();
  EXPECT_EQ(tavrin_v2_control_parse_envelope(b, n, &view, err, sizeof(err), nullptr, &policy, &present), -1);
  untouched();
  reset();
  EXPECT_EQ(tavrin_v2_control_parse_envelope(b, n, &view, err, sizeof(err), &snapshot, nullptr, &present), -1);
  untouched();
  reset();
  // A null text buffer with size 0 is accepted; here the missing argument is present.
  EXPECT_EQ(tavrin_v2_control_parse_envelope(b, n, &view, nullptr, 0, &snapshot, &policy, nullptr), -1);
  untouched();
}

TEST(ControlParse, EnvelopeThatDoesNotParse) {
  // LogSilencer keeps protobuf's error log quiet for the invalid UTF-8 rows.
  pb::LogSilencer quiet;
  control::ControlEnvelope bad_metadata;
  bad_metadata.set_kind(control::CONTROL_KIND_APPLY_SNAPSHOT);
  (*bad_metadata.mutable_metadata())["k"] = "\xC3\x28";
  const std::string valid = apply_protobuf(three_routes(9));
  struct Row {
    const char* name;
    std::string bytes;
    size_t len;
  };
  const Row rows[] = {
      {"garbage", "\x0a\x05" "ab", SIZE_MAX},
      {"invalid UTF-8 metadata", bad_metadata.SerializeAsString(), SIZE_MAX},
      // Only the real bytes exist: a read of 2^31 would fault under ASan.
      {"2^31 bytes", valid, size_t{1} << 31},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Parsed p;
    // The row's bad input is parsed over a good earlier result, so the refusal must also release
    // that result.
    p.run(valid);  // an earlier result is released first
    ASSERT_EQ(p.status, 0);
    // Refilling the view after the good parse makes the comparison below show that the failing
    // parse reset it, not that it kept old values.
    memset(&p.view, 0x5a, sizeof(p.view));
    p.run(row.bytes, row.len);
    // -5 is the status for bytes that do not parse.
    expect_refused(p, -5, "control envelope protobuf parse failed");
    tavrin_v2_control_envelope_view_t zero;
    tavrin_v2_control_envelope_view_init(&zero);
    EXPECT_EQ(memcmp(&p.view, &zero, sizeof(zero)), 0);
  }
}

TEST(ControlParse, ChecksRunInOrderAndTheViewIsAlwaysFilled) {
  const std::string garbage = "\x0a\x7f";
  control::RouteSnapshotPayload gen5;
  gen5.set_generation(5);
  struct Row {
    const char* name;
    int kind;
    int type;
    int format;
    uint64_t generation;
    std::string payload;
    tavrin_v2_status_t status;
    const char* text;
  };
  // Each row breaks its first failing check while also breaking later ones, so the expected text
  // shows the order: kind, then payload type, then format, then payload parse, then generation
  // match. For example, the ack row with type 0, format 0 and garbage still reports the kind.
  const Row rows[] = {
      {"ack, bad type and format", 2, 0, 0, 6, garbage, -1, "unsupported control kind"},
      {"nack", 3, 1, 2, 5, gen5.SerializeAsString(), -1, "unsupported control kind"},
      {"kind unspecified", 0, 1, 2, 5, gen5.SerializeAsString(), -1, "unsupported control kind"},
      {"kind 9", 9, 1, 2, 5, gen5.SerializeAsString(), -1, "unsupported control kind"},
      {"type unspecified, bad format", 1, 0, 0, 6, garbage, -1, "unsupported control payload type"},
      {"type 2", 1, 2, 2, 5, gen5.SerializeAsString(), -1, "unsupported control payload type"},
      {"format unspecified", 1, 1, 0, 6, garbage, -1, "unsupported control payload format"},
      {"format 3", 1, 1, 3, 5, gen5.SerializeAsString(), -1, "unsupported control payload format"},
      {"bad protobuf before generation", 1, 1, 2, 6, garbage, -5, "route snapshot protobuf parse failed"},
      {"bad json before generation", 1, 1, 1, 6, "{\"generation\": ", -5, "route snapshot json parse failed"},
      {"protobuf generation mismatch", 1, 1, 2, 6, gen5.SerializeAsString(), -1,
       "envelope and payload generation mismatch"},
      {"json generation mismatch", 1, 1, 1, 6, "{\"generation\": 5}", -1, "envelope and payload generation mismatch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Parsed p;
    // seq 77 and schema 3 differ from the control_bytes defaults, so the view checks prove these
    // fields come from these bytes even on refusal.
    p.run(control_bytes(row.kind, row.type, row.format, row.generation, row.payload, 77, 3));
    expect_refused(p, row.status, row.text);
    EXPECT_EQ(p.view.seq, 77u);
    EXPECT_EQ(p.view.generation, row.generation);
    EXPECT_EQ(p.view.kind, row.kind);
    EXPECT_EQ(p.view.payload_type, row.type);
    EXPECT_EQ(p.view.payload_format, row.format);
    EXPECT_EQ(p.view.schema_version, 3u);
  }
}

TEST(ControlParse, FailureTextIsCutToTheBuffer) {
  // Kind 2 is refused at the first check.
  const std::string bytes = control_bytes(2, 1, 2, 0, "");
  tavrin_v2_control_envelope_view_t view;
  tavrin_v2_control_snapshot_t snapshot = {0, nullptr, 0};
  tavrin_v2_overload_policy_t policy;
  int32_t present = 0;
  char err[8];
  memset(err, 'X', sizeof(err));
  // Only 5 of the 8 bytes are offered, so 4 characters and a terminator are written.
  EXPECT_EQ(tavrin_v2_control_parse_envelope(data(bytes), bytes.size(), &view, err, 5, &snapshot, &policy, &present),
            -1);
  // "unsu" plus the terminator fill bytes 0 to 4, and byte 5 keeps its 'X'.
  EXPECT_EQ(std::string(err, 6), std::string("unsu\0X", 6));
  EXPECT_EQ(
      tavrin_v2_control_parse_envelope(data(bytes), bytes.size(), &view, nullptr, 0, &snapshot, &policy, &present), -1);
}

// ---------------------------------------------------------------------------
// Snapshot contents.

TEST(ControlParse, ProtobufSnapshotComesThroughAsSent) {
  control::RouteSnapshotPayload payload = three_routes(9);
  payload.mutable_overload_policy()->set_ingress_mode(control::OVERLOAD_MODE_DROP_EXPIRED_FIRST);
  Parsed p;
  p.run(apply_protobuf(payload));
  ASSERT_EQ(p.status, 0) << p.err;
  expect_three_routes(p.snapshot, 9);
  // Setting any policy field makes the policy present.
  EXPECT_EQ(p.present, 1);
  EXPECT_EQ(p.policy.ingress_mode, 1u);
  EXPECT_EQ(p.view.generation, 9u);
  EXPECT_EQ(p.view.kind, 1);
}

TEST(ControlParse, JsonSnapshotInBothSpellings) {
  for (const char* json : {kThreeRoutesCamel, kThreeRoutesSchemaNames}) {
    Parsed p;
    p.run(apply_json(9, json));
    ASSERT_EQ(p.status, 0) << p.err << "\n" << json;
    expect_three_routes(p.snapshot, 9);
    EXPECT_EQ(p.present, 1);
    EXPECT_EQ(p.policy.struct_size, 32u);
    // The names map to 1 for ingress and 2 for remote outbound, and the plain number 2 is kept for
    // local delivery.
    EXPECT_EQ(p.policy.ingress_mode, 1u);
    EXPECT_EQ(p.policy.local_delivery_mode, 2u);
    EXPECT_EQ(p.policy.remote_outbound_mode, 2u);
    EXPECT_EQ(p.policy.remote_outbound_reply_reserve_slots, 4u);
  }
}

TEST(ControlParse, NoRoutesStillGetsAnArray) {
  control::RouteSnapshotPayload no_routes;
  no_routes.set_generation(3);
  // A missing routes key, an empty routes list and a protobuf payload without routes all give a
  // non-null array with a count of 0.
  for (const std::string& bytes : {apply_json(3, R"({"generation": 3})"),
                                   apply_json(3, R"({"generation": 3, "routes": []})"), apply_protobuf(no_routes)}) {
    Parsed p;
    p.run(bytes);
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.snapshot.generation, 3u);
    EXPECT_NE(p.snapshot.routes, nullptr);
    EXPECT_EQ(p.snapshot.route_count, 0u);
  }
  // Generation 0 everywhere and an empty payload is a valid, empty snapshot.
  Parsed p;
  // An empty protobuf payload parses as the default message, whose generation 0 matches the
  // envelope's.
  p.run(control_bytes(kApply, kRouteSnapshot, kProtobuf, 0, ""));
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.snapshot.routes, nullptr);
  EXPECT_EQ(p.snapshot.route_count, 0u);
}

TEST(ControlParse, JsonGenerationAs64BitNumberOrString) {
  const struct {
    const char* json;
    uint64_t generation;
  } rows[] = {
      {R"({"generation": 18446744073709551615})", UINT64_MAX},
      {R"({"generation": "18446744073709551615"})", UINT64_MAX},
      {R"({"generation": 9007199254740993})", 9007199254740993ull},  // not representable as a double
      {R"({"generation": "9007199254740993"})", 9007199254740993ull},
      {R"({"generation": "0"})", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    Parsed p;
    // The envelope carries the same generation, so only the JSON decoding is checked.
    p.run(apply_json(row.generation, row.json));
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.snapshot.generation, row.generation);
  }
}

TEST(ControlParse, JsonUnknownKeysAreIgnored) {
  Parsed p;
  // Unknown keys are skipped even when their values hold invalid enum names.
  p.run(apply_json(2, R"({
    "generation": 2, "comment": "hand edited", "future": {"strategy": "NOT_AN_ENUM"},
    "routes": [{"target": "svc", "weightHint": 3, "strategyName": "BOGUS",
                "endpoints": [{"host": "h", "port": 80, "zone": "eu", "ingressMode": "BOGUS"}]}],
    "overloadPolicy": {"ingressMode": 1, "burst": [1, 2, 3]}
  })"));
  ASSERT_EQ(p.status, 0) << p.err;
  ASSERT_EQ(p.snapshot.route_count, 1u);
  EXPECT_STREQ(p.snapshot.routes[0].target, "svc");
  ASSERT_EQ(p.snapshot.routes[0].endpoint_count, 1u);
  EXPECT_EQ(p.snapshot.routes[0].endpoints[0].port, 80);
  EXPECT_EQ(p.present, 1);
  EXPECT_EQ(p.policy.ingress_mode, 1u);
}

TEST(ControlParse, JsonRefusals) {
  // Every row must fail as a JSON parse failure (-5), including wrong value types, a negative
  // port, unknown enum names, an empty name and an unknown number written as a string.
  const char* rows[] = {
      "",
      "not json",
      "{",
      R"({"routes": 5})",
      R"({"routes": [{"endpoints": [{"port": "eighty"}]}]})",
      R"({"routes": [{"endpoints": [{"port": -1}]}]})",
      // A misspelt enum name must not quietly become 0 ("unspecified" or "reject").
      R"({"routes": [{"target": "a", "strategy": "ROUTE_RESOLUTION_STRATEGY_BOGUS"}]})",
      R"({"routes": [{"target": "a", "strategy": 1}, {"target": "b", "strategy": "SINGLE_OWNER"}]})",
      R"({"routes": [{"target": "a", "strategy": ""}]})",
      R"({"routes": [{"target": "a", "strategy": "7"}]})",
      R"({"overloadPolicy": {"ingressMode": "OVERLOAD_MODE_SOMETIMES"}})",
      R"({"overloadPolicy": {"ingressMode": 0, "remoteOutboundMode": "OVERLOAD_MODE_DROP_NEWEST"}})",
      R"({"overload_policy": {"local_delivery_mode": "OVERLOAD_MODE_REJECTED"}})",
  };
  for (const char* json : rows) {
    SCOPED_TRACE(json);
    Parsed p;
    p.run(apply_json(0, json));
    expect_refused(p, -5, "route snapshot json parse failed");
    // The envelope view is still filled when the payload is refused.
    EXPECT_EQ(p.view.kind, 1);
  }
}

// Enums are open: unknown numbers are kept as numbers. protobuf's parser also
// takes a known value's number written as a string; only unknown names and
// numbers in strings are refused (see JsonRefusals).
TEST(ControlParse, JsonEnumNumbersAreKept) {
  // In the second row, known numbers written as strings, "2", "0", "1" and "2", are accepted. Row
  // one keeps the unlisted numbers 7 and 9 as they are.
  struct Row {
    const char* json;
    int strategies[2];
    unsigned ingress, local, remote;
  } rows[] = {
      {R"({"generation": 1,
    "routes": [{"target": "a", "strategy": 7}, {"target": "b", "strategy": "ROUTE_RESOLUTION_STRATEGY_SINGLE_OWNER"}],
    "overloadPolicy": {"ingressMode": 9, "localDeliveryMode": "OVERLOAD_MODE_REJECT", "remoteOutboundMode": 2}})",
       {7, 1}, 9, 0, 2},
      {R"({"generation": 1,
    "routes": [{"target": "a", "strategy": "2"}, {"target": "b", "strategy": "0"}],
    "overloadPolicy": {"ingressMode": "1", "localDeliveryMode": "OVERLOAD_MODE_REJECT", "remoteOutboundMode": "2"}})",
       {2, 0}, 1, 0, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    Parsed p;
    p.run(apply_json(1, row.json));
    ASSERT_EQ(p.status, 0) << p.err;
    ASSERT_EQ(p.snapshot.route_count, 2u);
    EXPECT_EQ(p.snapshot.routes[0].strategy, row.strategies[0]);
    EXPECT_EQ(p.snapshot.routes[1].strategy, row.strategies[1]);
    EXPECT_EQ(p.policy.ingress_mode, row.ingress);
    EXPECT_EQ(p.policy.local_delivery_mode, row.local);
    EXPECT_EQ(p.policy.remote_outbound_mode, row.remote);
  }
}

TEST(ControlParse, ProtobufPayloadThatDoesNotParse) {
  pb::LogSilencer quiet;
  const std::string bad_host = std::string("\x12\x07\x2a\x05\x0a\x03") + "\xC3\x28" + "x";  // route.endpoints.host
  // Each payload is refused at the protobuf parse with -5, including one whose only fault is
  // invalid UTF-8 in an endpoint host.
  for (const std::string& payload : {std::string("\x0a\x7f"), std::string("\xff"), bad_host}) {
    Parsed p;
    p.run(control_bytes(kApply, kRouteSnapshot, kProtobuf, 0, payload));
    expect_refused(p, -5, "route snapshot protobuf parse failed");
  }
}

// A port past 16 bits is refused rather than cut: it would reach another service.
TEST(ControlParse, EndpointPortRange) {
  const struct {
    uint32_t port;
    tavrin_v2_status_t status;
  } rows[] = {{65535, 0}, {65536, -1}, {70000, -1}, {0xFFFFFFFFu, -1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.port);
    // The bad endpoint sits after a complete route, so there is something to release.
    control::RouteSnapshotPayload payload = three_routes(4);
    // The added endpoint becomes the second endpoint of the third route, after node-c.
    control::Endpoint* e = payload.mutable_routes(2)->add_endpoints();
    e->set_host("late");
    e->set_port(row.port);
    Parsed p;
    p.run(apply_protobuf(payload));
    if (row.status == 0) {
      ASSERT_EQ(p.status, 0) << p.err;
      EXPECT_EQ(p.snapshot.routes[2].endpoints[1].port, 65535);
    } else {
      // A refusal partway through still leaves the snapshot empty, so the routes already built
      // were released.
      expect_refused(p, -1, "endpoint port out of range");
    }
  }
  Parsed p;
  p.run(apply_json(0, R"({"routes": [{"target": "a", "endpoints": [{"host": "h", "port": 70000}]}]})"));
  // JSON refuses the port with -1 and the range text, not with -5, so the range check is separate
  // from JSON decoding.
  expect_refused(p, -1, "endpoint port out of range");
}

TEST(ControlParse, OverloadPolicy) {
  struct Row {
    const char* name;
    bool present;
    int32_t ingress;
    int32_t local;
    int32_t remote;
    uint32_t reserve;
  };
  const Row rows[] = {
      {"absent", false, 0, 0, 0, 0},
      {"present and empty", true, 0, 0, 0, 0},
      {"largest reserve", true, 0, 0, 0, 4294967295u},
      {"every mode set", true, 1, 2, 1, 4},
      // Mode numbers are checked by the runtime, not here.
      {"out-of-list modes", true, 9, -1, 3, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    control::RouteSnapshotPayload payload;
    payload.set_generation(1);
    if (row.present) {
      control::OverloadPolicy* policy = payload.mutable_overload_policy();
      policy->set_ingress_mode(static_cast<control::OverloadMode>(row.ingress));
      policy->set_local_delivery_mode(static_cast<control::OverloadMode>(row.local));
      policy->set_remote_outbound_mode(static_cast<control::OverloadMode>(row.remote));
      policy->set_remote_outbound_reply_reserve_slots(row.reserve);
    }
    Parsed p;
    p.run(apply_protobuf(payload));
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.present, row.present ? 1 : 0);
    EXPECT_EQ(p.policy.struct_size, 32u);
    // Modes are copied as their numbers; -1 comes out as 0xFFFFFFFF through the unsigned cast.
    EXPECT_EQ(p.policy.ingress_mode, static_cast<uint32_t>(row.ingress));
    EXPECT_EQ(p.policy.local_delivery_mode, static_cast<uint32_t>(row.local));
    EXPECT_EQ(p.policy.remote_outbound_mode, static_cast<uint32_t>(row.remote));
    // The 32-bit reserve widens into a 64-bit field, so 4294967295 keeps its value.
    EXPECT_EQ(p.policy.remote_outbound_reply_reserve_slots, static_cast<uint64_t>(row.reserve));
  }

  // In JSON, an empty object is a present policy.
  Parsed p;
  p.run(apply_json(1, R"({"generation": 1, "overloadPolicy": {}})"));
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.present, 1);
  EXPECT_EQ(p.policy.ingress_mode, 0u);
}

// ---------------------------------------------------------------------------
// Ownership.

TEST(ControlParse, CleanupIsIdempotent) {
  Parsed p;
  p.run(apply_protobuf(three_routes(9)));
  ASSERT_EQ(p.status, 0);
  // Cleanup frees the snapshot and leaves it empty, so a second call, and the Parsed destructor
  // after it, have nothing to free.
  tavrin_v2_control_snapshot_cleanup_owned(&p.snapshot);
  expect_empty(p.snapshot);
  tavrin_v2_control_snapshot_cleanup_owned(&p.snapshot);
  expect_empty(p.snapshot);
  // A null snapshot pointer is accepted.
  tavrin_v2_control_snapshot_cleanup_owned(nullptr);
}

TEST(ControlParse, ParsingAgainReleasesTheEarlierSnapshot) {
  Parsed p;
  p.run(apply_protobuf(three_routes(9)));
  ASSERT_EQ(p.status, 0);
  control::RouteSnapshotPayload other;
  other.set_generation(10);
  other.add_routes()->set_target("only");
  // The second parse replaces the three-route snapshot with one route.
  p.run(apply_protobuf(other));
  ASSERT_EQ(p.status, 0) << p.err;
  ASSERT_EQ(p.snapshot.route_count, 1u);
  EXPECT_STREQ(p.snapshot.routes[0].target, "only");

  // A refused parse releases it too.
  p.run(apply_protobuf(three_routes(11)));
  ASSERT_EQ(p.status, 0);
  p.run(control_bytes(2, 1, 2, 0, ""));
  // The refused parse also leaves the snapshot empty, so the earlier routes were released.
  expect_refused(p, -1, "unsupported control kind");
}

// Allocation order: route array, then per route its target, its hint (when
// not empty), its endpoint array and each endpoint's host.
TEST(ControlParse, EveryAllocationFailureLeavesTheSnapshotEmpty) {
  const std::string bytes = apply_protobuf(three_routes(9));
  const struct {
    uint64_t nth;
    const char* text;
  } rows[] = {
      {1, "route allocation failed"},
      {2, "route string allocation failed"},   // target of route 0
      {3, "endpoint allocation failed"},       // route 0 has no hint
      {4, "endpoint host allocation failed"},  // node-a
      {5, "endpoint host allocation failed"},  // empty host
      {6, "route string allocation failed"},   // empty target of route 1
      {7, "route string allocation failed"},   // hint of route 1, which has no endpoints
      {8, "route string allocation failed"},   // target of route 2
      {9, "route string allocation failed"},   // hint of route 2
      {10, "endpoint allocation failed"},
      {11, "endpoint host allocation failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.nth);
    Parsed p;
    {
      // The failure is armed only for the parse, so it is disarmed before the checks and before
      // cleanup.
      FailNthAllocation fail(row.nth);
      p.run(bytes);
    }
    expect_refused(p, -2, row.text);
    // The view still carries the envelope generation when an allocation fails.
    EXPECT_EQ(p.view.generation, 9u);
  }
  Parsed p;
  // The twelfth allocation is never reached, so the parse succeeds and shows that three_routes
  // needs 11 allocations. p was declared before fail, so fail is destroyed first and allocation is
  // normal again before p's cleanup.
  FailNthAllocation fail(12);
  p.run(bytes);
  ASSERT_EQ(p.status, 0) << p.err;
  expect_three_routes(p.snapshot, 9);
}

TEST(ControlParse, ConcurrentParsesShareNothing) {
  const std::string json = apply_json(9, kThreeRoutesCamel);
  const std::string binary = apply_protobuf(three_routes(9));
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Threads alternate between JSON and binary by the parity of i + t, so both paths run at
        // the same time.
        const std::string& bytes = (i + t) % 2 == 0 ? json : binary;
        tavrin_v2_control_envelope_view_t view;
        tavrin_v2_control_snapshot_t snapshot = {0, nullptr, 0};
        tavrin_v2_overload_policy_t policy;
        int32_t present = 0;
        // Every thread has its own outputs and a null text buffer, so any failure comes from state
        // the parser shares.
        if (tavrin_v2_control_parse_envelope(data(bytes), bytes.size(), &view, nullptr, 0, &snapshot, &policy,
                                             &present) != 0 ||
            snapshot.route_count != 3) {
          // Each thread writes only its own element, so the counters need no lock.
          ++failures[t];
        }
        tavrin_v2_control_snapshot_cleanup_owned(&snapshot);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
