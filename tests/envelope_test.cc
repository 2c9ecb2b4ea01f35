// Envelope views (parse, copies, cleanup, allocation failures) and the
// envelope rules the processor applies before routing.
#include <stdint.h>
#include <string.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "tavrin/v2/transport.pb.h"
#include "v2/src/host/alloc.h"
#include "v2/src/wire/envelope.h"
#include "v2/src/wire/proto_util.h"

namespace {

namespace transport = tavrin::v2::transport;

// Arms the allocation failure for one test and always disarms it.
struct FailNthAllocation {
  // Arms the library allocator so that its nth allocation from now on fails; the destructor passes
  // 0 to disarm it, and the deleted copies ensure only one disarm per arming.
  explicit FailNthAllocation(uint64_t n) { tavrin_v2_alloc_fail_nth(n); }
  ~FailNthAllocation() { tavrin_v2_alloc_fail_nth(0); }
  FailNthAllocation(const FailNthAllocation&) = delete;
  FailNthAllocation& operator=(const FailNthAllocation&) = delete;
};

// A view that is always cleaned, so a leak is the library's, not the test's.
struct View {
  tavrin_v2_envelope_view_t v;
  // Starts from an initialised view so the destructor's cleanup is valid even when a test never
  // parses into it.
  View() { tavrin_v2_envelope_view_init(&v); }
  ~View() { tavrin_v2_envelope_view_cleanup(&v); }
  View(const View&) = delete;
  View& operator=(const View&) = delete;
};

// Base-128 encoding, low seven bits first, with the high bit set on every byte but the last. For
// example, 300 gives 0xAC (44 | 0x80) and then 0x02.
std::string varint(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}
std::string len_field(int field, const std::string& bytes) {
  // The tag is the field number shifted left by three, OR'd with wire type 2 (length-delimited),
  // so field 10 gives 0x52. The byte length of the content follows the tag, then the bytes
  // themselves.
  return varint((static_cast<uint64_t>(field) << 3) | 2) + varint(bytes.size()) + bytes;
}
std::string header_entry(const std::string& key, const std::string& value) {
  // Nests a key (field 1) and a value (field 2) inside field 10, which is how one map entry is
  // laid out on the wire. Calling this twice with the same key puts a duplicate key on the wire.
  return len_field(10, len_field(1, key) + len_field(2, value));
}

const uint8_t* data(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

struct Result {
  tavrin_v2_status_t status;
  std::string err;
};

// Both the status and the failure text come from one call, so each test can check the code and the
// message together.
Result parse(const std::string& bytes, tavrin_v2_envelope_view_t* view) {
  char err[160];
  // Fills the buffer with 'X' and ends it with a NUL, so a library that writes nothing leaves 159
  // X's instead of stack garbage.
  memset(err, 'X', sizeof(err));
  err[sizeof(err) - 1] = '\0';
  tavrin_v2_status_t status = tavrin_v2_transport_parse_envelope_view(data(bytes), bytes.size(), view, err, sizeof(err));
  // The text is read only when the status is nonzero, so a success with a stale buffer still gives
  // an empty string.
  return {status, status == 0 ? std::string() : std::string(err)};
}

std::map<std::string, std::string> headers_of(const tavrin_v2_envelope_view_t& view) {
  std::map<std::string, std::string> out;
  // A map ignores order and lets tests compare headers with one equality check. Repeated keys in
  // the view would collapse here, which is why tests also check header_count.
  for (size_t i = 0; i < view.header_count; ++i) out[view.headers[i].key] = view.headers[i].value;
  return out;
}

// Compares every byte of the struct, padding included, against zero, so cleanup must clear the
// whole record, not only the pointers.
void expect_zeroed(const tavrin_v2_envelope_view_t& view) {
  tavrin_v2_envelope_view_t zero;
  memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(memcmp(&view, &zero, sizeof(view)), 0) << "view not cleaned";
}

transport::Envelope full_envelope() {
  transport::Envelope env;
  env.set_message_id("m-1");
  env.set_correlation_id("c-1");
  env.set_source("billing");
  env.set_target("ledger.post");
  env.set_reply_to("billing.replies");
  env.set_message_type("ledger.Post");
  env.set_kind(transport::MESSAGE_KIND_REQUEST);
  // The negative timeout shows that the signed value is carried through unchanged.
  env.set_timeout_ms(-5);
  env.set_payload("payload bytes");
  env.set_payload_schema_version(3);
  env.set_payload_format(transport::PAYLOAD_FORMAT_JSON);
  env.set_delivery_hint(transport::DELIVERY_HINT_PREFER_LOCAL);
  env.set_error_code("E1");
  (*env.mutable_headers())["tenant"] = "acme";
  (*env.mutable_headers())["shard"] = "7";
  return env;
}

// ---------------------------------------------------------------------------
// Parse: copies.

TEST(EnvelopeView, InitZeroesAndCleanupOfZeroedViewIsHarmless) {
  tavrin_v2_envelope_view_t view;
  // 0x5a garbage shows that init does not rely on what the memory held before.
  memset(&view, 0x5a, sizeof(view));
  EXPECT_EQ(tavrin_v2_envelope_view_init(&view), &view);
  expect_zeroed(view);
  // A second cleanup of an already zeroed view, and a cleanup of null, must both be harmless,
  // because the View destructor always cleans.
  tavrin_v2_envelope_view_cleanup(&view);
  tavrin_v2_envelope_view_cleanup(&view);
  expect_zeroed(view);
  EXPECT_EQ(tavrin_v2_envelope_view_init(nullptr), nullptr);
  tavrin_v2_envelope_view_cleanup(nullptr);
}

TEST(EnvelopeView, CopiesRoutingFieldsAndHeaders) {
  View view;
  ASSERT_EQ(parse(full_envelope().SerializeAsString(), &view.v).status, 0);
  EXPECT_STREQ(view.v.message_id, "m-1");
  EXPECT_STREQ(view.v.correlation_id, "c-1");
  EXPECT_STREQ(view.v.source, "billing");
  EXPECT_STREQ(view.v.target, "ledger.post");
  EXPECT_STREQ(view.v.reply_to, "billing.replies");
  EXPECT_STREQ(view.v.message_type, "ledger.Post");
  // The enum values set in full_envelope arrive as their numbers: REQUEST is 1, JSON is 1 and
  // PREFER_LOCAL is 2.
  EXPECT_EQ(view.v.kind, 1u);
  EXPECT_EQ(view.v.one_way, 0u);
  EXPECT_EQ(view.v.timeout_ms, -5);
  EXPECT_EQ(view.v.payload_schema_version, 3u);
  EXPECT_EQ(view.v.payload_format, 1u);
  EXPECT_EQ(view.v.delivery_hint, 2u);
  ASSERT_EQ(view.v.header_count, 2u);
  EXPECT_EQ(headers_of(view.v), (std::map<std::string, std::string>{{"shard", "7"}, {"tenant", "acme"}}));
}

TEST(EnvelopeView, AbsentFieldsAreEmptyStringsAndNumbersComeAsSent) {
  transport::Envelope env;
  env.set_target("svc");
  env.set_one_way(true);
  env.set_kind(static_cast<transport::MessageKind>(9));
  // The negative enum arrives as its 32-bit pattern, so -1 is read back as 0xFFFFFFFF.
  env.set_delivery_hint(static_cast<transport::DeliveryHint>(-1));
  env.set_payload_format(static_cast<transport::PayloadFormat>(42));
  View view;
  ASSERT_EQ(parse(env.SerializeAsString(), &view.v).status, 0);
  // Every absent string field must still be a non-null empty string, so callers can use them
  // without a null check.
  for (const char* s : {view.v.message_id, view.v.correlation_id, view.v.source, view.v.reply_to, view.v.message_type}) {
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
  }
  // With no headers there is no array at all: the pointer is null and the count is 0.
  EXPECT_EQ(view.v.headers, nullptr);
  EXPECT_EQ(view.v.header_count, 0u);
  EXPECT_EQ(view.v.one_way, 1u);
  EXPECT_EQ(view.v.kind, 9u);
  EXPECT_EQ(view.v.delivery_hint, 0xFFFFFFFFu);
  EXPECT_EQ(view.v.payload_format, 42u);
}

TEST(EnvelopeView, DuplicateHeaderKeyOnTheWireKeepsTheLastValue) {
  // Four entries go on the wire but only three keys are distinct, so three headers remain. The
  // empty key with an empty value counts as a real entry.
  const std::string bytes = len_field(4, "svc") + header_entry("k", "first") + header_entry("other", "x") +
                            header_entry("k", "last") + header_entry("", "");
  View view;
  ASSERT_EQ(parse(bytes, &view.v).status, 0);
  EXPECT_EQ(view.v.header_count, 3u);
  EXPECT_EQ(headers_of(view.v), (std::map<std::string, std::string>{{"", ""}, {"k", "last"}, {"other", "x"}}));
}

TEST(EnvelopeView, EmbeddedNulInOtherFieldsReadsUpToIt) {
  transport::Envelope env;
  env.set_target("svc");
  // The view holds C strings, so "ab\0cd" is read as "ab". These fields are not refused for
  // holding a NUL, unlike the identifiers tested further down.
  env.set_source(std::string("ab\0cd", 5));
  env.set_message_type(std::string("t\0u", 3));
  View view;
  ASSERT_EQ(parse(env.SerializeAsString(), &view.v).status, 0);
  EXPECT_STREQ(view.v.source, "ab");
  EXPECT_STREQ(view.v.message_type, "t");
}

TEST(EnvelopeView, ParsingAgainReleasesTheEarlierResult) {
  View view;
  ASSERT_EQ(parse(full_envelope().SerializeAsString(), &view.v).status, 0);
  transport::Envelope second;
  second.set_target("other");
  // The second parse must free the first result's strings and headers before filling the view.
  // Otherwise fields left absent the second time would still show m-1 and two headers.
  ASSERT_EQ(parse(second.SerializeAsString(), &view.v).status, 0);
  EXPECT_STREQ(view.v.target, "other");
  EXPECT_STREQ(view.v.message_id, "");
  EXPECT_EQ(view.v.headers, nullptr);
  EXPECT_EQ(view.v.header_count, 0u);

  // A failed parse also releases what the view held.
  ASSERT_EQ(parse(full_envelope().SerializeAsString(), &view.v).status, 0);
  // A successful parse followed by a failing one leaves the view zeroed. Nothing from either parse
  // survives.
  EXPECT_EQ(parse("\x0a\x05" "ab", &view.v).status, -5);
  expect_zeroed(view.v);
}

// ---------------------------------------------------------------------------
// Parse: refusals.

TEST(EnvelopeView, NullArgumentsLeaveTheViewAlone) {
  View view;
  const std::string bytes = full_envelope().SerializeAsString();
  ASSERT_EQ(parse(bytes, &view.v).status, 0);
  char err[64] = "";
  // Null data with a nonzero length is refused with -1, and the earlier parse result is left in
  // place, not cleaned.
  EXPECT_EQ(tavrin_v2_transport_parse_envelope_view(nullptr, 4, &view.v, err, sizeof(err)), -1);
  EXPECT_STREQ(err, "invalid arguments");
  EXPECT_STREQ(view.v.target, "ledger.post");
  EXPECT_EQ(view.v.header_count, 2u);
  err[0] = '\0';
  EXPECT_EQ(tavrin_v2_transport_parse_envelope_view(data(bytes), bytes.size(), nullptr, err, sizeof(err)), -1);
  EXPECT_STREQ(err, "invalid arguments");
}

TEST(EnvelopeView, ParseFailures) {
  // Silences protobuf's own log lines, which the UTF-8 rows would otherwise print.
  google::protobuf::LogSilencer quiet;  // protobuf logs UTF-8 refusals
  struct Row {
    const char* name;
    std::string bytes;
  };
  const Row rows[] = {
      {"length runs past the end", len_field(4, "svc") + "\x2a\x05" "ab"},
      {"unfinished varint", "\x30\xff"},
      {"wire type 7", "\x27"},
      {"field number 0", "\x02\x00"},
      {"invalid UTF-8 target", len_field(4, "\xC3\x28")},
      {"invalid UTF-8 header value", len_field(4, "svc") + header_entry("k", "\xff")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    View view;
    Result r = parse(row.bytes, &view.v);
    EXPECT_EQ(r.status, -5);
    EXPECT_EQ(r.err, "protobuf parse failed");
    // Every wire-level failure gives status -5 with the same text, and leaves the view zeroed.
    expect_zeroed(view.v);
  }
}

// A large payload is left out before the parse; the result must be the one
// the generated class gives for the bytes as they came.
TEST(EnvelopeView, LargePayloadsChangeNoResult) {
  google::protobuf::LogSilencer quiet;
  const std::string big(65536, 'p');
  const std::string head = len_field(1, "m-1") + len_field(2, "c-1") + len_field(4, "svc") + "\x30\x01";
  const std::string tail = header_entry("tenant", "acme") + len_field(15, "type");
  const struct {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"between the routing fields and the headers", head + len_field(9, big) + tail},
      {"first and twice", len_field(9, big) + head + len_field(9, big) + tail},
      {"just under the size left out", head + len_field(9, std::string(4095, 'p')) + tail},
      {"field 9 also as a varint", head + "\x48\x05" + len_field(9, big) + tail},
      {"followed by an invalid UTF-8 string", head + len_field(9, big) + len_field(15, "\xC3\x28")},
      {"followed by an unknown group", head + len_field(9, big) + "\xa3\x06\x08\x01\xa4\x06" + tail},
      {"length running past the end", head + "\x4a" + varint(big.size() + 1) + big},
      {"followed by a stray end of group", head + len_field(9, big) + "\xa4\x06"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    transport::Envelope reference;
    // The generated class is the reference: whatever it accepts or refuses for these bytes, the
    // view parse must do the same.
    const bool ok = reference.ParseFromString(row.bytes);
    View view;
    const Result r = parse(row.bytes, &view.v);
    // When the reference refuses the bytes, only the refusal is compared, because there are no
    // fields to match.
    if (!ok) {
      EXPECT_EQ(r.status, -5);
      EXPECT_EQ(r.err, "protobuf parse failed");
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_STREQ(view.v.message_id, reference.message_id().c_str());
    EXPECT_STREQ(view.v.correlation_id, reference.correlation_id().c_str());
    EXPECT_STREQ(view.v.target, reference.target().c_str());
    EXPECT_STREQ(view.v.message_type, reference.message_type().c_str());
    EXPECT_EQ(view.v.kind, static_cast<uint32_t>(reference.kind()));
    // Headers are compared as maps, so the result does not depend on the order of entries on the
    // wire.
    EXPECT_EQ(headers_of(view.v), (std::map<std::string, std::string>(reference.headers().begin(),
                                                                      reference.headers().end())));
  }
}

TEST(EnvelopeView, InputOf2To31BytesIsRefusedUnread) {
  // Only 4 bytes are real: reading them as 2^31 would fault under ASan.
  const std::string bytes = len_field(4, "s");
  View view;
  ASSERT_EQ(parse(full_envelope().SerializeAsString(), &view.v).status, 0);
  char err[64] = "";
  // 1 << 31 is 2147483648, far more than the 4 bytes behind the pointer. The call must refuse from
  // the length alone, and SIZE_MAX must be refused the same way.
  EXPECT_EQ(tavrin_v2_transport_parse_envelope_view(data(bytes), size_t{1} << 31, &view.v, err, sizeof(err)), -5);
  EXPECT_STREQ(err, "protobuf parse failed");
  expect_zeroed(view.v);
  EXPECT_EQ(tavrin_v2_transport_parse_envelope_view(data(bytes), SIZE_MAX, &view.v, err, sizeof(err)), -5);
}

TEST(EnvelopeView, MissingTargetKeepsTheCopies) {
  struct Row {
    const char* name;
    std::string target;
  };
  // A NUL-led target is "missing", even though it also holds a NUL.
  const Row rows[] = {{"absent", ""}, {"leading NUL", std::string("\0abc", 4)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    transport::Envelope env = full_envelope();
    env.set_target(row.target);
    // The message_id also holds a NUL, yet the reported error is the target one. This shows that
    // the target check runs before the NUL check on identifiers.
    env.set_message_id(std::string("m\0x", 3));
    View view;
    Result r = parse(env.SerializeAsString(), &view.v);
    // This refusal uses -1, not -5, and the other copies stay in the view. The View destructor
    // frees them.
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.err, "target is required");
    ASSERT_NE(view.v.target, nullptr);
    EXPECT_STREQ(view.v.target, "");
    EXPECT_STREQ(view.v.source, "billing");
    EXPECT_EQ(view.v.header_count, 2u);
    EXPECT_EQ(view.v.kind, 1u);
  }
}

TEST(EnvelopeView, IdentifierWithNulIsRefused) {
  using Setter = void (*)(transport::Envelope*, const std::string&);
  struct Row {
    const char* name;
    Setter set;
  };
  const Row rows[] = {
      {"message_id", [](transport::Envelope* e, const std::string& s) { e->set_message_id(s); }},
      {"correlation_id", [](transport::Envelope* e, const std::string& s) { e->set_correlation_id(s); }},
      {"reply_to", [](transport::Envelope* e, const std::string& s) { e->set_reply_to(s); }},
      {"target", [](transport::Envelope* e, const std::string& s) { e->set_target(s); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    transport::Envelope env = full_envelope();
    // "id\0tail" is 7 bytes, so the NUL really reaches the wire.
    row.set(&env, std::string("id\0tail", 7));
    View view;
    Result r = parse(env.SerializeAsString(), &view.v);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.err, "envelope identifier contains NUL");
    // The view keeps its copies for the caller to clean.
    ASSERT_NE(view.v.target, nullptr);
    // When another identifier holds the NUL, the target is still a nonempty copy. The refusal does
    // not blank the fields.
    EXPECT_NE(view.v.target[0], '\0');
    EXPECT_STREQ(view.v.source, "billing");
    EXPECT_EQ(view.v.header_count, 2u);
  }
}

TEST(EnvelopeView, FailureTextIsCutToTheBuffer) {
  const std::string bad = "\x27";
  tavrin_v2_envelope_view_t view;
  tavrin_v2_envelope_view_init(&view);
  char err[8];
  memset(err, 'X', sizeof(err));
  // A limit of 5 copies "prot" and a terminating NUL, then stops. err[5] stays 'X', which shows
  // that nothing is written past the limit.
  EXPECT_EQ(tavrin_v2_transport_parse_envelope_view(data(bad), bad.size(), &view, err, 5), -5);
  EXPECT_EQ(std::string(err, 5), std::string("prot\0", 5));
  EXPECT_EQ(err[5], 'X');

  memset(err, 'X', sizeof(err));
  // A zero limit writes nothing, and a null buffer is accepted with any limit. The status is -5 in
  // every case.
  EXPECT_EQ(tavrin_v2_transport_parse_envelope_view(data(bad), bad.size(), &view, err, 0), -5);
  EXPECT_EQ(err[0], 'X');
  EXPECT_EQ(tavrin_v2_transport_parse_envelope_view(data(bad), bad.size(), &view, nullptr, 64), -5);
  EXPECT_EQ(tavrin_v2_transport_parse_envelope_view(data(bad), bad.size(), &view, nullptr, 0), -5);
  memset(err, 'X', sizeof(err));
  // A limit of 1 leaves room only for the terminating NUL.
  EXPECT_EQ(tavrin_v2_transport_parse_envelope_view(data(bad), bad.size(), &view, err, 1), -5);
  EXPECT_EQ(err[0], '\0');
  EXPECT_EQ(err[1], 'X');
  tavrin_v2_envelope_view_cleanup(&view);
}

// Six strings, then the header array, then each header's key and value, in
// that order: the nth allocation of the parse fails.
TEST(EnvelopeView, EveryAllocationFailureCleansTheView) {
  transport::Envelope env = full_envelope();
  // The first six allocations are for the strings, the seventh for the array, and the key and
  // value of the one header take the eighth and ninth. With two headers the second header's key
  // and value are the tenth and eleventh.
  env.clear_headers();
  (*env.mutable_headers())["only"] = "one";
  const std::string one_header = env.SerializeAsString();
  env.clear_headers();
  (*env.mutable_headers())["a"] = "1";
  (*env.mutable_headers())["b"] = "2";
  const std::string two_headers = env.SerializeAsString();

  struct Row {
    const std::string* bytes;
    uint64_t nth;
    const char* text;
  };
  const Row rows[] = {
      {&one_header, 1, "memory allocation failed"},        {&one_header, 2, "memory allocation failed"},
      {&one_header, 3, "memory allocation failed"},        {&one_header, 4, "memory allocation failed"},
      {&one_header, 5, "memory allocation failed"},        {&one_header, 6, "memory allocation failed"},
      {&one_header, 7, "header allocation failed"},        {&one_header, 8, "header string allocation failed"},
      {&one_header, 9, "header string allocation failed"}, {&two_headers, 10, "header string allocation failed"},
      {&two_headers, 11, "header string allocation failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.nth);
    View view;
    Result r{};
    {
      // The inner block disarms the failure before the checks and the View destructor run.
      FailNthAllocation fail(row.nth);
      r = parse(*row.bytes, &view.v);
    }
    // Every allocation failure gives -2, and the text tells the string, array and header-string
    // cases apart.
    EXPECT_EQ(r.status, -2);
    EXPECT_EQ(r.err, row.text);
    expect_zeroed(view.v);
  }

  // One allocation past the last is never reached: the parse succeeds.
  View view;
  // Two headers need 11 allocations, so arming the 12th leaves the parse unaffected. The arming
  // lasts until the end of the test.
  FailNthAllocation fail(12);
  EXPECT_EQ(parse(two_headers, &view.v).status, 0);
  EXPECT_EQ(view.v.header_count, 2u);
}

TEST(EnvelopeView, ConcurrentParsesShareNothing) {
  const std::string bytes = full_envelope().SerializeAsString();
  std::vector<std::thread> threads;
  // Each thread counts into its own slot, so no two threads write the same integer.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        tavrin_v2_envelope_view_t view;
        tavrin_v2_envelope_view_init(&view);
        char err[64];
        // The checks short-circuit: semantics are validated and the target compared only after a
        // successful parse.
        if (tavrin_v2_transport_parse_envelope_view(data(bytes), bytes.size(), &view, err, sizeof(err)) != 0 ||
            tavrin_v2_validate_envelope_semantics(&view, err, sizeof(err)) != 0 ||
            strcmp(view.target, "ledger.post") != 0) {
          ++failures[t];
        }
        tavrin_v2_envelope_view_cleanup(&view);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// ---------------------------------------------------------------------------
// Rules.

struct RuleRow {
  uint32_t kind;
  bool one_way;
  const char* correlation_id;
  const char* reply_to;
  // Signed so that negative hints such as -1 can be put on the wire.
  int32_t delivery_hint;  // as set on the wire
  tavrin_v2_status_t status;
  // Compared only when the status is nonzero.
  const char* text;  // "" when accepted
};

TEST(EnvelopeRules, TableInCheckOrder) {
  // For kind 2 the first failing rule decides the result. A row that breaks several rules, such as
  // the one with no correlation, one_way set and hint 4, reports only the first. Hints 0 and 1
  // pass, and every other hint, -1 included, is refused.
  const RuleRow rows[] = {
      // Responses: correlation, one_way, reply_to, then the hint.
      {2, false, "", "", 0, -1, "response envelope missing correlation_id"},
      {2, true, "", "r", 4, -1, "response envelope missing correlation_id"},
      {2, true, "c", "", 0, -1, "response envelope must not be one_way"},
      {2, true, "c", "r", 3, -1, "response envelope must not be one_way"},
      {2, false, "c", "r", 3, -1, "response envelope must not carry reply_to"},
      {2, false, "c", "", 2, -1, "response envelope must not override delivery_hint"},
      {2, false, "c", "", 3, -1, "response envelope must not override delivery_hint"},
      {2, false, "c", "", 4, -1, "response envelope must not override delivery_hint"},
      {2, false, "c", "", 5, -1, "response envelope must not override delivery_hint"},
      {2, false, "c", "", -1, -1, "response envelope must not override delivery_hint"},
      {2, false, "c", "", 0, 0, ""},
      {2, false, "c", "", 1, 0, ""},
      // One-way requests: only reply_to matters.
      {1, true, "", "r", 0, -1, "one-way request must not carry reply_to"},
      {1, true, "c", "r", 0, -1, "one-way request must not carry reply_to"},
      {1, true, "", "", 0, 0, ""},
      {1, true, "c", "", 4, 0, ""},
      // Two-way requests: only correlation_id matters.
      {1, false, "", "", 0, -1, "request envelope missing correlation_id"},
      {1, false, "", "r", 0, -1, "request envelope missing correlation_id"},
      {1, false, "c", "", 0, 0, ""},
      {1, false, "c", "r", -1, 0, ""},
      // Unspecified kind is refused; events and unknown kinds are not checked.
      {0, false, "c", "", 0, -1, "envelope kind is unspecified"},
      {0, true, "", "r", 4, -1, "envelope kind is unspecified"},
      {3, true, "", "r", 4, 0, ""},
      {3, false, "", "", 0, 0, ""},
      {9, true, "", "r", -1, 0, ""},
      {0xFFFFFFFFu, true, "", "r", 0, 0, ""},
  };
  for (const RuleRow& row : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << row.kind << " one_way " << row.one_way << " corr '"
                                    << row.correlation_id << "' reply_to '" << row.reply_to << "' hint "
                                    << row.delivery_hint);
    transport::Envelope env;
    env.set_target("svc");
    env.set_kind(static_cast<transport::MessageKind>(row.kind));
    env.set_one_way(row.one_way);
    env.set_correlation_id(row.correlation_id);
    env.set_reply_to(row.reply_to);
    env.set_delivery_hint(static_cast<transport::DeliveryHint>(row.delivery_hint));
    View view;
    // Every row parses successfully; only the later rule check may refuse it.
    ASSERT_EQ(parse(env.SerializeAsString(), &view.v).status, 0);
    char err[128];
    // Zeroing the buffer means an accepted row would leave an empty text behind.
    memset(err, 0, sizeof(err));
    EXPECT_EQ(tavrin_v2_validate_envelope_semantics(&view.v, err, sizeof(err)), row.status);
    if (row.status != 0) {
      EXPECT_STREQ(err, row.text);
    }
    // Without a text buffer the verdict is the same.
    EXPECT_EQ(tavrin_v2_validate_envelope_semantics(&view.v, nullptr, 0), row.status);
  }
}

TEST(EnvelopeRules, NullStringsCountAsEmpty) {
  // Init leaves every string pointer null. The rules must treat a null string as empty, not
  // dereference it.
  tavrin_v2_envelope_view_t view;
  tavrin_v2_envelope_view_init(&view);
  char err[128] = "";
  view.kind = 2;
  EXPECT_EQ(tavrin_v2_validate_envelope_semantics(&view, err, sizeof(err)), -1);
  EXPECT_STREQ(err, "response envelope missing correlation_id");
  char corr[] = "c";
  view.correlation_id = corr;
  EXPECT_EQ(tavrin_v2_validate_envelope_semantics(&view, err, sizeof(err)), 0);
  // A one-way kind 1 with no correlation_id is accepted. Clearing one_way then brings in the
  // correlation requirement.
  view.kind = 1;
  view.one_way = 1;
  view.correlation_id = nullptr;
  EXPECT_EQ(tavrin_v2_validate_envelope_semantics(&view, err, sizeof(err)), 0);
  view.one_way = 0;
  EXPECT_EQ(tavrin_v2_validate_envelope_semantics(&view, err, sizeof(err)), -1);
  EXPECT_STREQ(err, "request envelope missing correlation_id");

  memset(err, 'X', sizeof(err));
  // A null view is refused with -1 and nothing is written to the buffer.
  EXPECT_EQ(tavrin_v2_validate_envelope_semantics(nullptr, err, sizeof(err)), -1);
  EXPECT_EQ(err[0], 'X');
  // The limit of 5 cuts the message to "requ" and its NUL.
  EXPECT_EQ(tavrin_v2_validate_envelope_semantics(&view, err, 5), -1);
  EXPECT_STREQ(err, "requ");
}

TEST(EnvelopeRules, DeliveryHintRouterDefault) {
  const struct {
    uint32_t hint;
    bool router_default;
  } rows[] = {{0, true}, {1, true}, {2, false}, {3, false}, {4, false}, {0x80000000u, false}, {0xFFFFFFFFu, false}};
  for (const auto& row : rows) {
    EXPECT_EQ(tavrin_v2_delivery_hint_is_router_default(row.hint), row.router_default) << row.hint;
  }
}

// ---------------------------------------------------------------------------
// Serialization helper.

TEST(EnvelopeSerialize, EmptyMessageGetsAOneByteBufferAndLengthZero) {
  // Starting from a non-null pointer and length 99 proves that the call overwrites both outputs.
  uint8_t* out = reinterpret_cast<uint8_t*>(1);
  size_t out_len = 99;
  ASSERT_EQ(tavrin::v2::serialize_message(transport::Envelope(), &out, &out_len), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out_len, 0u);
  // Writing the single byte lets ASan confirm that the buffer really has one byte, even though the
  // reported length is 0.
  out[0] = 0;  // the one byte is really there (ASan)
  tavrin_v2_free(out);
}

TEST(EnvelopeSerialize, CopiesTheSerializedBytes) {
  const transport::Envelope env = full_envelope();
  uint8_t* out = nullptr;
  size_t out_len = 0;
  ASSERT_EQ(tavrin::v2::serialize_message(env, &out, &out_len), 0);
  transport::Envelope back;
  // Parsing the copied bytes back into an Envelope checks that they are the complete
  // serialization, not only a buffer of the right length.
  ASSERT_TRUE(back.ParseFromArray(out, static_cast<int>(out_len)));
  EXPECT_EQ(out_len, env.ByteSizeLong());
  EXPECT_EQ(back.target(), "ledger.post");
  EXPECT_EQ(back.payload(), "payload bytes");
  tavrin_v2_free(out);
}

TEST(EnvelopeSerialize, AllocationFailureGivesNoBuffer) {
  uint8_t* out = reinterpret_cast<uint8_t*>(1);
  size_t out_len = 99;
  // The first allocation, the output buffer, fails. The result is -2 with out set to null and
  // out_len set to 0, so the caller has nothing to free.
  FailNthAllocation fail(1);
  EXPECT_EQ(tavrin::v2::serialize_message(full_envelope(), &out, &out_len), -2);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(out_len, 0u);
}

}  // namespace
