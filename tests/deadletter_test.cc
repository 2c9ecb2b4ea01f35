// Deadletter builders, the transport-failure metadata and its readers, the
// attempt-count rewrite and the reason for a failed route resolution.
#include <stdint.h>
#include <string.h>

#include <functional>
#include <ostream>
#include <map>
#include <set>
#include <string>

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include "tavrin/v2/transport.pb.h"
#include "v2/src/host/alloc.h"
#include "v2/src/wire/deadletter.h"

// Found by argument lookup, so they live beside the record's own namespace.
inline bool operator==(const tavrin_v2_transport_failure_t& a, const tavrin_v2_transport_failure_t& b) {
  return a.domain == b.domain && a.phase == b.phase && a.code == b.code && a.certainty == b.certainty &&
         a.scope == b.scope;
}
inline std::ostream& operator<<(std::ostream& os, const tavrin_v2_transport_failure_t& r) {
  return os << "{domain " << r.domain << " phase " << r.phase << " code " << r.code << " certainty " << r.certainty
            << " scope " << r.scope << "}";
}

namespace {

namespace pb = google::protobuf;
namespace transport = tavrin::v2::transport;
using Record = tavrin_v2_transport_failure_t;
using Words = std::map<std::string, std::string>;

struct FailNthAllocation {
  explicit FailNthAllocation(uint64_t n) { tavrin_v2_alloc_fail_nth(n); }
  ~FailNthAllocation() { tavrin_v2_alloc_fail_nth(0); }
  FailNthAllocation(const FailNthAllocation&) = delete;
  FailNthAllocation& operator=(const FailNthAllocation&) = delete;
};

// Output of a builder, released with the library's free.
struct Buffer {
  uint8_t* p = reinterpret_cast<uint8_t*>(1);  // proves the callee resets it
  size_t n = 99;
  ~Buffer() {
    if (p != reinterpret_cast<uint8_t*>(1)) tavrin_v2_free(p);
  }
  std::string bytes() const { return std::string(reinterpret_cast<const char*>(p), n); }
};

const uint8_t* data(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

constexpr Record kZero = {0, 0, 0, 0, 0};
constexpr Record kJunk = {77, 77, 77, 77, 77};
// CONNECTIVITY / CONNECT / CONNECT_FAILED / AMBIGUOUS / ENDPOINT
constexpr Record kConnectFailed = {1, 3, 1, 2, 2};

const Words kConnectFailedWords = {{"schema", "transport-failure/1"}, {"domain", "CONNECTIVITY"},
                                   {"phase", "CONNECT"},             {"code", "CONNECT_FAILED"},
                                   {"certainty", "AMBIGUOUS"},       {"scope", "ENDPOINT"}};

// The field numbers present on the wire, known or not.
std::set<int> wire_fields(const std::string& bytes) {
  pb::UnknownFieldSet fields;
  EXPECT_TRUE(fields.ParseFromString(bytes));
  std::set<int> numbers;
  for (int i = 0; i < fields.field_count(); ++i) numbers.insert(fields.field(i).number());
  return numbers;
}

// Bytes with map entries sorted, so equal messages compare equal (unknown
// fields included). Stays in generated code: libprotobuf's reflection over
// our map fields is not safe in the ThreadSanitizer build.
std::string canonical(const pb::MessageLite& message) {
  std::string out;
  {
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    EXPECT_TRUE(message.SerializePartialToCodedStream(&coded));
  }
  return out;
}

Words metadata_of(const transport::Deadletter& dl) {
  return Words(dl.transport_failure_metadata().begin(), dl.transport_failure_metadata().end());
}

transport::Envelope sample_envelope() {
  transport::Envelope env;
  env.set_message_id("m-1");
  env.set_correlation_id("m-1");
  env.set_target("ledger.post");
  env.set_kind(transport::MESSAGE_KIND_REQUEST);
  env.set_payload("body");
  (*env.mutable_headers())["tenant"] = "acme";
  return env;
}

struct BuildArgs {
  std::string original = sample_envelope().SerializeAsString();
  const uint8_t* original_ptr = nullptr;  // overrides `original` when set
  size_t original_len = SIZE_MAX;         // overrides the length when not SIZE_MAX
  bool original_null = false;
  int32_t reason = transport::DEADLETTER_REASON_REMOTE_TRANSPORT_FAILED;
  const char* detail = "remote transport failed";
  uint64_t generation = 42;
  const char* host = "node-b";
  int32_t port = 7001;
  int32_t attempts = 2;
  const Record* failure = nullptr;
};

tavrin_v2_status_t build(const BuildArgs& a, Buffer* out) {
  const uint8_t* original = a.original_null ? nullptr : (a.original_ptr ? a.original_ptr : data(a.original));
  const size_t len = a.original_len != SIZE_MAX ? a.original_len : a.original.size();
  return tavrin_v2_transport_build_deadletter_with_failure(original, len, a.reason, a.detail, a.generation, a.host,
                                                           a.port, a.attempts, a.failure, &out->p, &out->n);
}

transport::Deadletter build_ok(const BuildArgs& a) {
  Buffer out;
  EXPECT_EQ(build(a, &out), 0);
  transport::Deadletter dl;
  EXPECT_NE(out.p, nullptr);
  EXPECT_TRUE(dl.ParseFromArray(out.p, static_cast<int>(out.n)));
  return dl;
}

// A deadletter carrying `metadata` as given, for the readers.
std::string deadletter_with(const Words& metadata, uint32_t attempts = 3, const std::string& detail = "peer refused") {
  transport::Deadletter dl;
  dl.set_reason(transport::DEADLETTER_REASON_REMOTE_TRANSPORT_FAILED);
  dl.set_detail(detail);
  dl.set_endpoint_attempt_count(attempts);
  for (const auto& [k, v] : metadata) (*dl.mutable_transport_failure_metadata())[k] = v;
  return dl.SerializeAsString();
}

// ---------------------------------------------------------------------------
// Builder.

TEST(DeadletterBuild, WritesEveryField) {
  BuildArgs args;
  const transport::Deadletter dl = build_ok(args);
  ASSERT_TRUE(dl.has_original_envelope());
  EXPECT_EQ(canonical(dl.original_envelope()), canonical(sample_envelope()));
  EXPECT_EQ(dl.reason(), transport::DEADLETTER_REASON_REMOTE_TRANSPORT_FAILED);
  EXPECT_EQ(dl.detail(), "remote transport failed");
  EXPECT_EQ(dl.active_generation(), 42u);
  EXPECT_EQ(dl.resolved_host(), "node-b");
  EXPECT_EQ(dl.resolved_port(), 7001u);
  EXPECT_EQ(dl.endpoint_attempt_count(), 2u);
  EXPECT_TRUE(dl.transport_failure_metadata().empty());
}

TEST(DeadletterBuild, DefaultsAndNullsAreLeftOffTheWire) {
  BuildArgs args;
  args.original_null = true;
  args.reason = 0;
  args.detail = nullptr;
  args.generation = 0;
  args.host = nullptr;
  args.port = 0;
  args.attempts = 0;
  Buffer out;
  ASSERT_EQ(build(args, &out), 0);
  ASSERT_NE(out.p, nullptr);
  EXPECT_EQ(out.n, 0u);

  args.reason = transport::DEADLETTER_REASON_ROUTE_MISS;
  args.detail = "route resolution failed";
  args.generation = 9;
  args.host = "node-a";
  Buffer with_host;
  ASSERT_EQ(build(args, &with_host), 0);
  EXPECT_EQ(wire_fields(with_host.bytes()), (std::set<int>{2, 3, 4, 5}));

  // Counts larger than int32 arrive saturated by the caller as -1.
  args.port = -1;
  args.attempts = -1;
  const transport::Deadletter dl = build_ok(args);
  EXPECT_EQ(dl.resolved_port(), 0xFFFFFFFFu);
  EXPECT_EQ(dl.endpoint_attempt_count(), 0xFFFFFFFFu);
}

TEST(DeadletterBuild, OriginalEnvelopeOnlyWhenItParses) {
  pb::LogSilencer quiet;
  const std::string garbage = "\xff\xff\xff";
  const std::string bad_utf8 = std::string("\x22\x02\xC3\x28");  // target with invalid UTF-8
  struct Row {
    const char* name;
    const uint8_t* ptr;
    size_t len;
    bool null;
    bool present;
  };
  const Row rows[] = {
      {"null", nullptr, 10, true, false},
      {"garbage", data(garbage), garbage.size(), false, false},
      {"invalid UTF-8", data(bad_utf8), bad_utf8.size(), false, false},
      // Only 3 real bytes: a read of 2^31 would fault under ASan.
      {"2^31 bytes", data(garbage), size_t{1} << 31, false, false},
      // Zero bytes are an all-default envelope, which is still written.
      {"zero bytes", data(garbage), 0, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BuildArgs args;
    args.original_null = row.null;
    args.original_ptr = row.ptr;
    args.original_len = row.len;
    Buffer out;
    ASSERT_EQ(build(args, &out), 0);
    EXPECT_EQ(wire_fields(out.bytes()).count(1), row.present ? 1u : 0u);
    transport::Deadletter dl;
    ASSERT_TRUE(dl.ParseFromArray(out.p, static_cast<int>(out.n)));
    EXPECT_EQ(dl.has_original_envelope(), row.present);
    EXPECT_EQ(dl.detail(), "remote transport failed");
  }
}

TEST(DeadletterBuild, NoMetadataWithoutACertainty) {
  const Record certainty_zero = {1, 3, 1, 0, 2};
  const Record certainty_zero_rest_invalid = {99, 0, 18, 0, 4};
  for (const Record* failure : {static_cast<const Record*>(nullptr), &certainty_zero, &certainty_zero_rest_invalid}) {
    BuildArgs args;
    args.failure = failure;
    Buffer out;
    ASSERT_EQ(build(args, &out), 0);
    EXPECT_EQ(wire_fields(out.bytes()).count(8), 0u);
  }
}

TEST(DeadletterBuild, WritesExactlyTheSixEntries) {
  BuildArgs args;
  args.failure = &kConnectFailed;
  EXPECT_EQ(metadata_of(build_ok(args)), kConnectFailedWords);
}

TEST(DeadletterBuild, EveryNumberHasItsWord) {
  struct Row {
    uint32_t Record::*field;
    const char* key;
    uint32_t number;
    const char* word;
  };
  const Row rows[] = {
      {&Record::domain, "domain", 1, "CONNECTIVITY"},
      {&Record::domain, "domain", 2, "SECURITY"},
      {&Record::domain, "domain", 3, "PROTOCOL"},
      {&Record::domain, "domain", 4, "PRESSURE"},
      {&Record::domain, "domain", 5, "LIFECYCLE"},
      {&Record::domain, "domain", 6, "RESOURCE"},
      {&Record::phase, "phase", 1, "CONFIG"},
      {&Record::phase, "phase", 2, "ACQUIRE"},
      {&Record::phase, "phase", 3, "CONNECT"},
      {&Record::phase, "phase", 4, "HANDSHAKE"},
      {&Record::phase, "phase", 5, "WRITE"},
      {&Record::phase, "phase", 6, "READ"},
      {&Record::phase, "phase", 7, "SHUTDOWN"},
      {&Record::code, "code", 1, "CONNECT_FAILED"},
      {&Record::code, "code", 2, "ADAPTER_UNAVAILABLE"},
      {&Record::code, "code", 3, "POOL_BUSY"},
      {&Record::code, "code", 4, "CAPABILITY_NEGOTIATION_FAILED"},
      {&Record::code, "code", 5, "EXCHANGE_FAILED"},
      {&Record::code, "code", 6, "RESPONSE_TIMEOUT"},
      {&Record::code, "code", 7, "RESPONSE_MALFORMED"},
      {&Record::code, "code", 8, "RESPONSE_MISSING"},
      {&Record::code, "code", 9, "ALLOCATION_FAILED"},
      {&Record::code, "code", 10, "PEER_CERT_EXPIRED"},
      {&Record::code, "code", 11, "FRAME_BUDGET_EXHAUSTED"},
      {&Record::code, "code", 12, "FRAME_TOO_LARGE"},
      {&Record::code, "code", 13, "TLS_CONFIG_INVALID"},
      {&Record::code, "code", 14, "TLS_HANDSHAKE_FAILED"},
      {&Record::code, "code", 15, "PEER_CERT_UNTRUSTED"},
      {&Record::code, "code", 16, "PEER_IDENTITY_MISMATCH"},
      {&Record::code, "code", 17, "CLIENT_CERT_REQUIRED"},
      {&Record::certainty, "certainty", 1, "NOT_DELIVERED"},
      {&Record::certainty, "certainty", 2, "AMBIGUOUS"},
      {&Record::scope, "scope", 1, "LOCAL_PROFILE"},
      {&Record::scope, "scope", 2, "ENDPOINT"},
      {&Record::scope, "scope", 3, "CONNECTION"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.word);
    Record record = kConnectFailed;
    record.*row.field = row.number;
    BuildArgs args;
    args.failure = &record;
    Buffer out;
    ASSERT_EQ(build(args, &out), 0);
    transport::Deadletter dl;
    ASSERT_TRUE(dl.ParseFromArray(out.p, static_cast<int>(out.n)));
    EXPECT_EQ(metadata_of(dl).at(row.key), row.word);
    EXPECT_EQ(dl.transport_failure_metadata_size(), 6);

    // And the reader turns the word back into the number.
    Record back = kJunk;
    EXPECT_EQ(tavrin_v2_transport_parse_deadletter_transport_failure(out.p, out.n, &back), 0);
    EXPECT_EQ(back, record);
  }
}

// A record the builder cannot describe loses its metadata, never the
// deadletter: the host must still learn of the failure.
TEST(DeadletterBuild, InvalidRecordKeepsTheDeadletterWithoutMetadata) {
  const Record rows[] = {
      {1, 3, 18, 1, 2},  // code past the table
      {1, 3, 0, 1, 2},   // code unset
      {1, 3, 1, 1, 4},   // scope past the table
      {1, 3, 1, 1, 0},   // scope unset
      {0, 3, 1, 1, 2},   // domain unset
      {7, 3, 1, 1, 2},   // domain past the table
      {1, 0, 1, 1, 2},   // phase unset
      {1, 8, 1, 1, 2},   // phase past the table
      {1, 3, 1, 3, 2},   // certainty past the table
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const Record& record : rows) {
    SCOPED_TRACE(testing::Message() << record);
    BuildArgs args;
    args.failure = &record;
    Buffer out;
    ASSERT_EQ(build(args, &out), 0);
    ASSERT_NE(out.p, nullptr);
    EXPECT_EQ(wire_fields(out.bytes()).count(8), 0u);
    transport::Deadletter dl;
    ASSERT_TRUE(dl.ParseFromArray(out.p, static_cast<int>(out.n)));
    EXPECT_EQ(dl.reason(), transport::DEADLETTER_REASON_REMOTE_TRANSPORT_FAILED);
    EXPECT_EQ(dl.detail(), "remote transport failed");
    EXPECT_TRUE(dl.has_original_envelope());
  }
}

TEST(DeadletterBuild, EntryPointsRefuseMissingOutputs) {
  const std::string original = sample_envelope().SerializeAsString();
  uint8_t* out = nullptr;
  size_t out_len = 0;
  const uint8_t* o = data(original);
  const size_t n = original.size();
  EXPECT_EQ(tavrin_v2_build_deadletter_frame(o, n, 2, "d", 1, "h", 1, 1, nullptr, &out_len), -1);
  EXPECT_EQ(tavrin_v2_build_deadletter_frame(o, n, 2, "d", 1, "h", 1, 1, &out, nullptr), -1);
  EXPECT_EQ(tavrin_v2_build_deadletter_frame_with_transport_failure(o, n, 2, "d", 1, "h", 1, 1, &kConnectFailed,
                                                                    nullptr, &out_len),
            -1);
  EXPECT_EQ(tavrin_v2_build_deadletter_frame_with_transport_failure(o, n, 2, "d", 1, "h", 1, 1, &kConnectFailed, &out,
                                                                    nullptr),
            -1);
  EXPECT_EQ(tavrin_v2_transport_build_deadletter(o, n, 2, "d", 1, "h", 1, 1, nullptr, &out_len), -1);
  EXPECT_EQ(tavrin_v2_transport_build_deadletter_with_failure(o, n, 2, "d", 1, "h", 1, 1, nullptr, &out, nullptr), -1);
  EXPECT_EQ(out, nullptr);
}

TEST(DeadletterBuild, EntryPointsBuildTheSameDeadletter) {
  const std::string original = sample_envelope().SerializeAsString();
  const uint8_t* o = data(original);
  const size_t n = original.size();
  Buffer reference;
  ASSERT_EQ(tavrin_v2_transport_build_deadletter_with_failure(o, n, 7, "d", 5, "h", 80, 2, &kConnectFailed,
                                                              &reference.p, &reference.n),
            0);
  Buffer plain_reference;
  ASSERT_EQ(tavrin_v2_transport_build_deadletter(o, n, 7, "d", 5, "h", 80, 2, &plain_reference.p, &plain_reference.n),
            0);
  Buffer frame;
  ASSERT_EQ(tavrin_v2_build_deadletter_frame(o, n, 7, "d", 5, "h", 80, 2, &frame.p, &frame.n), 0);
  Buffer frame_with_failure;
  ASSERT_EQ(tavrin_v2_build_deadletter_frame_with_transport_failure(o, n, 7, "d", 5, "h", 80, 2, &kConnectFailed,
                                                                    &frame_with_failure.p, &frame_with_failure.n),
            0);
  const auto parsed = [](const Buffer& b) {
    transport::Deadletter dl;
    EXPECT_TRUE(dl.ParseFromArray(b.p, static_cast<int>(b.n)));
    return dl;
  };
  EXPECT_EQ(canonical(parsed(frame)), canonical(parsed(plain_reference)));
  EXPECT_EQ(canonical(parsed(frame_with_failure)), canonical(parsed(reference)));
  EXPECT_EQ(metadata_of(parsed(frame_with_failure)), kConnectFailedWords);
  EXPECT_TRUE(parsed(frame).transport_failure_metadata().empty());
}

TEST(DeadletterBuild, OutputAllocationFailureGivesNoBytes) {
  const std::string original = sample_envelope().SerializeAsString();
  const uint8_t* o = data(original);
  const size_t n = original.size();
  const std::function<tavrin_v2_status_t(Buffer*)> calls[] = {
      [&](Buffer* b) { return tavrin_v2_transport_build_deadletter(o, n, 2, "d", 1, "h", 1, 1, &b->p, &b->n); },
      [&](Buffer* b) {
        return tavrin_v2_transport_build_deadletter_with_failure(o, n, 2, "d", 1, "h", 1, 1, &kConnectFailed, &b->p,
                                                                 &b->n);
      },
      [&](Buffer* b) { return tavrin_v2_build_deadletter_frame(o, n, 2, "d", 1, "h", 1, 1, &b->p, &b->n); },
      [&](Buffer* b) {
        return tavrin_v2_build_deadletter_frame_with_transport_failure(o, n, 2, "d", 1, "h", 1, 1, &kConnectFailed,
                                                                       &b->p, &b->n);
      },
  };
  for (const auto& call : calls) {
    Buffer out;
    FailNthAllocation fail(1);
    EXPECT_EQ(call(&out), -2);
    EXPECT_EQ(out.p, nullptr);
    EXPECT_EQ(out.n, 0u);
  }
}

// ---------------------------------------------------------------------------
// Metadata check.

Words with(Words base, const std::string& key, const std::string& value) {
  base[key] = value;
  return base;
}
Words without(Words base, const std::string& key) {
  base.erase(key);
  return base;
}

TEST(DeadletterMetadata, ValidatorTable) {
  const Words six = kConnectFailedWords;
  const Words eight = with(with(six, "peer", "node-c"), "trace", "t-1");
  // A 96-byte code word and two extra entries at the key and value limits
  // (442 bytes in all).
  const Words largest = with(with(with(six, "code", std::string(96, 'C')), std::string(32, 'k'), std::string(96, 'v')),
                             std::string(31, 'k') + "2", std::string(96, 'w'));
  struct Row {
    const char* name;
    Words metadata;
    tavrin_v2_status_t status;
    Record record;
  };
  const Row rows[] = {
      {"empty map", {}, 0, kZero},
      {"six entries", six, 0, kConnectFailed},
      {"two extra entries", eight, 0, kConnectFailed},
      {"nine entries", with(eight, "x", "y"), -5, kZero},
      {"every limit reached", largest, 0, {1, 3, 0, 2, 2}},
      {"32-byte key", with(six, std::string(32, 'k'), "v"), 0, kConnectFailed},
      {"33-byte key", with(six, std::string(33, 'k'), "v"), -5, kZero},
      {"96-byte value", with(six, "extra", std::string(96, 'v')), 0, kConnectFailed},
      {"97-byte value", with(six, "extra", std::string(97, 'v')), -5, kZero},
      {"97-byte code word", with(six, "code", std::string(97, 'C')), -5, kZero},
      {"other schema version", with(six, "schema", "transport-failure/2"), -5, kZero},
      {"schema with trailing space", with(six, "schema", "transport-failure/1 "), -5, kZero},
      {"no schema", without(six, "schema"), -5, kZero},
      {"lower-case domain", with(six, "domain", "connectivity"), -5, kZero},
      {"unknown phase", with(six, "phase", "LINGER"), -5, kZero},
      {"unknown certainty", with(six, "certainty", "MAYBE"), -5, kZero},
      {"empty scope", with(six, "scope", ""), -5, kZero},
      {"no domain", without(six, "domain"), -5, kZero},
      {"no phase", without(six, "phase"), -5, kZero},
      {"no code", without(six, "code"), -5, kZero},
      {"no certainty", without(six, "certainty"), -5, kZero},
      {"no scope", without(six, "scope"), -5, kZero},
      // A newer peer may send a code this build does not know.
      {"unknown code word", with(six, "code", "QUANTUM_TUNNEL_COLLAPSED"), 0, {1, 3, 0, 2, 2}},
      {"lower-case code word", with(six, "code", "connect_failed"), 0, {1, 3, 0, 2, 2}},
      {"empty code word", with(six, "code", ""), 0, {1, 3, 0, 2, 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    pb::Map<std::string, std::string> map(row.metadata.begin(), row.metadata.end());
    Record record = kJunk;
    EXPECT_EQ(tavrin::v2::validate_transport_failure_metadata(map, &record), row.status);
    EXPECT_EQ(record, row.record);
    EXPECT_EQ(tavrin::v2::validate_transport_failure_metadata(map, nullptr), row.status);

    // The three readers apply the same check.
    const std::string bytes = deadletter_with(row.metadata);
    Record read = kJunk;
    EXPECT_EQ(tavrin_v2_transport_parse_deadletter_transport_failure(data(bytes), bytes.size(), &read), row.status);
    EXPECT_EQ(read, row.record);
    int32_t reason = -1;
    uint32_t attempts = 99;
    EXPECT_EQ(tavrin_v2_transport_parse_deadletter_metadata(data(bytes), bytes.size(), &reason, &attempts, nullptr, 0),
              row.status);
    Buffer rewritten;
    EXPECT_EQ(tavrin_v2_transport_rewrite_deadletter_endpoint_attempt_count(data(bytes), bytes.size(), 1, &rewritten.p,
                                                                             &rewritten.n),
              row.status);
  }
}

// ---------------------------------------------------------------------------
// Reading a returned deadletter.

TEST(DeadletterParseMetadata, ReadsReasonCountAndDetail) {
  const std::string bytes = deadletter_with(kConnectFailedWords, 3, "route resolution failed");
  struct Row {
    size_t cap;
    const char* detail;
  };
  const Row rows[] = {{64, "route resolution failed"}, {24, "route resolution failed"}, {23, "route resolution faile"},
                      {6, "route"},                    {1, ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cap);
    int32_t reason = -1;
    uint32_t attempts = 99;
    char detail[64];
    memset(detail, 'X', sizeof(detail));
    ASSERT_EQ(tavrin_v2_transport_parse_deadletter_metadata(data(bytes), bytes.size(), &reason, &attempts, detail,
                                                            row.cap),
              0);
    EXPECT_EQ(reason, transport::DEADLETTER_REASON_REMOTE_TRANSPORT_FAILED);
    EXPECT_EQ(attempts, 3u);
    EXPECT_STREQ(detail, row.detail);
    if (row.cap < sizeof(detail)) {
      EXPECT_EQ(detail[row.cap], 'X');
    }
  }

  // No buffer, or no room: nothing is written and the call still succeeds.
  int32_t reason = -1;
  uint32_t attempts = 99;
  char detail[8];
  memset(detail, 'X', sizeof(detail));
  EXPECT_EQ(tavrin_v2_transport_parse_deadletter_metadata(data(bytes), bytes.size(), &reason, &attempts, detail, 0), 0);
  EXPECT_EQ(detail[0], 'X');
  EXPECT_EQ(tavrin_v2_transport_parse_deadletter_metadata(data(bytes), bytes.size(), &reason, &attempts, nullptr, 64),
            0);
  EXPECT_EQ(reason, transport::DEADLETTER_REASON_REMOTE_TRANSPORT_FAILED);
}

TEST(DeadletterParseMetadata, EmptyDetailAndNoMetadata) {
  const std::string bytes = deadletter_with({}, 0, "");
  int32_t reason = -1;
  uint32_t attempts = 99;
  char detail[16];
  memset(detail, 'X', sizeof(detail));
  ASSERT_EQ(tavrin_v2_transport_parse_deadletter_metadata(data(bytes), bytes.size(), &reason, &attempts, detail,
                                                          sizeof(detail)),
            0);
  EXPECT_EQ(reason, transport::DEADLETTER_REASON_REMOTE_TRANSPORT_FAILED);
  EXPECT_EQ(attempts, 0u);
  EXPECT_STREQ(detail, "");
}

TEST(DeadletterParseMetadata, Failures) {
  pb::LogSilencer quiet;
  const std::string good = deadletter_with(kConnectFailedWords);
  const std::string garbage = "\x1a\x09" "short";
  const std::string bad_utf8 = "\x1a\x02\xC3\x28";
  const std::string bad_metadata = deadletter_with(with(kConnectFailedWords, "schema", "transport-failure/2"));
  struct Row {
    const char* name;
    const std::string* bytes;
    size_t len;
    tavrin_v2_status_t status;
    const char* text;
  };
  const Row rows[] = {
      {"garbage", &garbage, garbage.size(), -5, "deadletter protobuf parse failed"},
      {"invalid UTF-8 detail", &bad_utf8, bad_utf8.size(), -5, "deadletter protobuf parse failed"},
      // Only the real bytes exist: a read of 2^31 would fault under ASan.
      {"2^31 bytes", &good, size_t{1} << 31, -5, "deadletter protobuf parse failed"},
      {"invalid metadata", &bad_metadata, bad_metadata.size(), -5, "deadletter transport failure metadata invalid"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int32_t reason = -1;
    uint32_t attempts = 99;
    char detail[64] = "";
    EXPECT_EQ(tavrin_v2_transport_parse_deadletter_metadata(data(*row.bytes), row.len, &reason, &attempts, detail,
                                                            sizeof(detail)),
              row.status);
    EXPECT_STREQ(detail, row.text);
    EXPECT_EQ(reason, 0);
    EXPECT_EQ(attempts, 0u);
  }

  // Missing arguments: the text only, outputs as they were.
  int32_t reason = -1;
  uint32_t attempts = 99;
  char detail[64] = "";
  EXPECT_EQ(tavrin_v2_transport_parse_deadletter_metadata(nullptr, 4, &reason, &attempts, detail, sizeof(detail)), -1);
  EXPECT_STREQ(detail, "invalid arguments");
  EXPECT_EQ(reason, -1);
  EXPECT_EQ(attempts, 99u);
  detail[0] = '\0';
  EXPECT_EQ(tavrin_v2_transport_parse_deadletter_metadata(data(good), good.size(), nullptr, &attempts, detail,
                                                          sizeof(detail)),
            -1);
  EXPECT_STREQ(detail, "invalid arguments");
  EXPECT_EQ(tavrin_v2_transport_parse_deadletter_metadata(data(good), good.size(), &reason, nullptr, nullptr, 0), -1);

  // Failure texts are cut like any other.
  EXPECT_EQ(tavrin_v2_transport_parse_deadletter_metadata(data(garbage), garbage.size(), &reason, &attempts, detail, 5),
            -5);
  EXPECT_STREQ(detail, "dead");
}

TEST(DeadletterParseTransportFailure, Cases) {
  pb::LogSilencer quiet;
  const std::string none = deadletter_with({});
  const std::string garbage = "\x08";
  const std::string invalid = deadletter_with(with(kConnectFailedWords, "scope", "endpoint"));
  struct Row {
    const char* name;
    const std::string* bytes;
    size_t len;
    tavrin_v2_status_t status;
  };
  const Row rows[] = {
      {"no metadata", &none, none.size(), 0},
      {"garbage", &garbage, garbage.size(), -5},
      {"2^31 bytes", &none, size_t{1} << 31, -5},
      {"invalid metadata", &invalid, invalid.size(), -5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Record record = kJunk;
    EXPECT_EQ(tavrin_v2_transport_parse_deadletter_transport_failure(data(*row.bytes), row.len, &record), row.status);
    EXPECT_EQ(record, kZero);
  }

  Record record = kJunk;
  EXPECT_EQ(tavrin_v2_transport_parse_deadletter_transport_failure(nullptr, 4, &record), -1);
  EXPECT_EQ(record, kJunk);
  EXPECT_EQ(tavrin_v2_transport_parse_deadletter_transport_failure(data(none), none.size(), nullptr), -1);
}

// ---------------------------------------------------------------------------
// Rewriting the attempt count.

TEST(DeadletterRewrite, ChangesOnlyTheCount) {
  transport::Deadletter dl;
  *dl.mutable_original_envelope() = sample_envelope();
  dl.set_reason(transport::DEADLETTER_REASON_REMOTE_REPLY_TIMEOUT);
  dl.set_detail("remote reply timed out");
  dl.set_active_generation(12);
  dl.set_resolved_host("node-c");
  dl.set_resolved_port(9000);
  dl.set_endpoint_attempt_count(5);
  for (const auto& [k, v] : kConnectFailedWords) (*dl.mutable_transport_failure_metadata())[k] = v;
  // Unknown fields at the top (field 100) and, through a second copy of
  // field 1 that merges into it, inside the original envelope (field 101).
  const std::string inner = sample_envelope().SerializeAsString() + "\xa8\x06\x07";
  ASSERT_LT(inner.size(), 128u);
  const std::string with_inner = dl.SerializeAsString() + "\xa0\x06\x2a" + "\x0a" +
                                 std::string(1, static_cast<char>(inner.size())) + inner;

  transport::Deadletter expected;
  ASSERT_TRUE(expected.ParseFromString(with_inner));
  ASSERT_EQ(expected.GetReflection()->GetUnknownFields(expected).field_count(), 1);
  ASSERT_EQ(expected.original_envelope().GetReflection()->GetUnknownFields(expected.original_envelope()).field_count(),
            1);

  for (uint32_t count : {3u, 0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(count);
    Buffer out;
    ASSERT_EQ(tavrin_v2_transport_rewrite_deadletter_endpoint_attempt_count(data(with_inner), with_inner.size(), count,
                                                                             &out.p, &out.n),
              0);
    transport::Deadletter back;
    ASSERT_TRUE(back.ParseFromArray(out.p, static_cast<int>(out.n)));
    EXPECT_EQ(back.endpoint_attempt_count(), count);
    EXPECT_EQ(wire_fields(out.bytes()).count(7), count != 0 ? 1u : 0u);
    expected.set_endpoint_attempt_count(count);
    EXPECT_EQ(canonical(back), canonical(expected));
    const pb::UnknownFieldSet& top = back.GetReflection()->GetUnknownFields(back);
    ASSERT_EQ(top.field_count(), 1);
    EXPECT_EQ(top.field(0).number(), 100);
    EXPECT_EQ(top.field(0).varint(), 42u);
  }
}

TEST(DeadletterRewrite, Refusals) {
  pb::LogSilencer quiet;
  const std::string good = deadletter_with(kConnectFailedWords);
  const std::string garbage = "\x0a\x7f";
  const std::string invalid = deadletter_with(without(kConnectFailedWords, "phase"));
  struct Row {
    const char* name;
    const std::string* bytes;
    size_t len;
  };
  const Row rows[] = {
      {"garbage", &garbage, garbage.size()},
      {"2^31 bytes", &good, size_t{1} << 31},
      {"invalid metadata", &invalid, invalid.size()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Buffer out;
    EXPECT_EQ(tavrin_v2_transport_rewrite_deadletter_endpoint_attempt_count(data(*row.bytes), row.len, 1, &out.p,
                                                                             &out.n),
              -5);
    EXPECT_EQ(out.p, nullptr);
    EXPECT_EQ(out.n, 0u);
  }

  uint8_t* out = nullptr;
  size_t out_len = 0;
  EXPECT_EQ(tavrin_v2_transport_rewrite_deadletter_endpoint_attempt_count(nullptr, 4, 1, &out, &out_len), -1);
  EXPECT_EQ(tavrin_v2_transport_rewrite_deadletter_endpoint_attempt_count(data(good), good.size(), 1, nullptr, &out_len),
            -1);
  EXPECT_EQ(tavrin_v2_transport_rewrite_deadletter_endpoint_attempt_count(data(good), good.size(), 1, &out, nullptr),
            -1);

  Buffer failed;
  FailNthAllocation fail(1);
  EXPECT_EQ(tavrin_v2_transport_rewrite_deadletter_endpoint_attempt_count(data(good), good.size(), 1, &failed.p,
                                                                           &failed.n),
            -2);
  EXPECT_EQ(failed.p, nullptr);
  EXPECT_EQ(failed.n, 0u);
}

// ---------------------------------------------------------------------------
// Reason for a failed route resolution.

TEST(DeadletterReason, ForRouteResolutionFailure) {
  const struct {
    tavrin_v2_status_t status;
    int32_t failure_kind;
    int32_t reason;
  } rows[] = {
      {-1, 1, transport::DEADLETTER_REASON_INVALID_ENVELOPE},
      {-1, 2, transport::DEADLETTER_REASON_INVALID_ENVELOPE},
      {-1, 0, transport::DEADLETTER_REASON_INVALID_ENVELOPE},
      {-2, 1, transport::DEADLETTER_REASON_ENDPOINT_UNAVAILABLE},
      {0, 1, transport::DEADLETTER_REASON_ENDPOINT_UNAVAILABLE},
      {0, 2, transport::DEADLETTER_REASON_LOCALITY_MISMATCH},
      {-5, 2, transport::DEADLETTER_REASON_LOCALITY_MISMATCH},
      {0, 0, transport::DEADLETTER_REASON_DELIVERY_FAILED},
      {-2, 0, transport::DEADLETTER_REASON_DELIVERY_FAILED},
      {0, 3, transport::DEADLETTER_REASON_DELIVERY_FAILED},
      {0, -1, transport::DEADLETTER_REASON_DELIVERY_FAILED},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(tavrin_v2_deadletter_reason_for_route_resolution_failure(row.status, row.failure_kind), row.reason)
        << "status " << row.status << " kind " << row.failure_kind;
  }
}

}  // namespace
