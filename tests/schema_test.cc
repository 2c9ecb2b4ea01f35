// What the rest of the library relies on from the generated wire classes:
// field and enum numbers, UTF-8 checks, open enums, unknown fields and
// implicit presence.
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include "tavrin/v2/control.pb.h"
#include "tavrin/v2/transport.pb.h"
#include "v2/src/host/alloc.h"
#include "v2/src/wire/deadletter.h"

namespace {

namespace pb = google::protobuf;
namespace transport = tavrin::v2::transport;
namespace control = tavrin::v2::control;

// Hand-built wire bytes, so tests control field order and invalid content.
std::string varint(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}
std::string varint_field(int field, uint64_t v) { return varint((static_cast<uint64_t>(field) << 3) | 0) + varint(v); }
std::string len_field(int field, const std::string& bytes) {
  return varint((static_cast<uint64_t>(field) << 3) | 2) + varint(bytes.size()) + bytes;
}
std::string map_entry(int field, const std::string& key, const std::string& value) {
  return len_field(field, len_field(1, key) + len_field(2, value));
}

const std::string kBadUtf8 = "\xC3\x28";  // a lead byte followed by a non-continuation byte

template <typename Message>
bool parses_as(const std::string& bytes) {
  Message m;
  return m.ParseFromString(bytes);
}

const pb::FileDescriptor* transport_file() { return transport::Envelope::descriptor()->file(); }
const pb::FileDescriptor* control_file() { return control::ControlEnvelope::descriptor()->file(); }

// ---------------------------------------------------------------------------
// Descriptors: the numbers are the wire contract with hosts and peers.

TEST(SchemaDescriptors, FileHeaders) {
  struct Row {
    const pb::FileDescriptor* file;
    const char* package;
    std::vector<std::string> messages;
    std::vector<std::string> enums;
  };
  const Row rows[] = {
      {transport_file(),
       "tavrin.v2.transport",
       {"Envelope", "Deadletter"},
       {"MessageKind", "BusinessStatus", "DeliveryHint", "PayloadFormat", "DeadletterReason"}},
      {control_file(),
       "tavrin.v2.control",
       {"ControlEnvelope", "RouteSnapshotPayload", "Route", "Endpoint", "OverloadPolicy"},
       {"ControlKind", "ConfigFormat", "ControlPayloadType", "RouteResolutionStrategy", "OverloadMode"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.package);
    const pb::FileDescriptor* file = row.file;
    EXPECT_EQ(file->package(), row.package);
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->options().java_package(), row.package);
    EXPECT_TRUE(file->options().java_multiple_files());
    EXPECT_EQ(file->dependency_count(), 0);
    EXPECT_EQ(file->service_count(), 0);
    ASSERT_EQ(file->message_type_count(), static_cast<int>(row.messages.size()));
    for (size_t i = 0; i < row.messages.size(); ++i) EXPECT_EQ(file->message_type(static_cast<int>(i))->name(), row.messages[i]);
    ASSERT_EQ(file->enum_type_count(), static_cast<int>(row.enums.size()));
    for (size_t i = 0; i < row.enums.size(); ++i) EXPECT_EQ(file->enum_type(static_cast<int>(i))->name(), row.enums[i]);
  }
}

TEST(SchemaDescriptors, FieldNumbersAndTypes) {
  using T = pb::FieldDescriptor::Type;
  struct Field {
    const char* name;
    int number;
    T type;
    bool repeated;
  };
  constexpr T kStr = pb::FieldDescriptor::TYPE_STRING;
  constexpr T kBytes = pb::FieldDescriptor::TYPE_BYTES;
  constexpr T kEnum = pb::FieldDescriptor::TYPE_ENUM;
  constexpr T kMsg = pb::FieldDescriptor::TYPE_MESSAGE;
  constexpr T kU32 = pb::FieldDescriptor::TYPE_UINT32;
  constexpr T kU64 = pb::FieldDescriptor::TYPE_UINT64;
  const std::map<const pb::Descriptor*, std::vector<Field>> schema = {
      {transport::Envelope::descriptor(),
       {{"message_id", 1, kStr, false},
        {"correlation_id", 2, kStr, false},
        {"source", 3, kStr, false},
        {"target", 4, kStr, false},
        {"reply_to", 5, kStr, false},
        {"kind", 6, kEnum, false},
        {"one_way", 7, pb::FieldDescriptor::TYPE_BOOL, false},
        {"timeout_ms", 8, pb::FieldDescriptor::TYPE_INT32, false},
        {"payload", 9, kBytes, false},
        {"headers", 10, kMsg, true},
        {"status", 11, kEnum, false},
        {"error_code", 12, kStr, false},
        {"error_message", 13, kStr, false},
        {"delivery_hint", 14, kEnum, false},
        {"message_type", 15, kStr, false},
        {"payload_schema_version", 16, kU32, false},
        {"payload_format", 17, kEnum, false}}},
      {transport::Deadletter::descriptor(),
       {{"original_envelope", 1, kMsg, false},
        {"reason", 2, kEnum, false},
        {"detail", 3, kStr, false},
        {"active_generation", 4, kU64, false},
        {"resolved_host", 5, kStr, false},
        {"resolved_port", 6, kU32, false},
        {"endpoint_attempt_count", 7, kU32, false},
        {"transport_failure_metadata", 8, kMsg, true}}},
      {control::ControlEnvelope::descriptor(),
       {{"seq", 1, kU64, false},
        {"generation", 2, kU64, false},
        {"kind", 3, kEnum, false},
        {"payload_format", 4, kEnum, false},
        {"payload_type", 5, kEnum, false},
        {"schema_version", 6, kU32, false},
        {"payload", 7, kBytes, false},
        {"metadata", 8, kMsg, true}}},
      {control::RouteSnapshotPayload::descriptor(),
       {{"generation", 1, kU64, false}, {"routes", 2, kMsg, true}, {"overload_policy", 3, kMsg, false}}},
      {control::Route::descriptor(),
       {{"target", 1, kStr, false},
        {"strategy", 2, kEnum, false},
        {"route_key_hint", 3, kStr, false},
        {"flags", 4, kU32, false},
        {"endpoints", 5, kMsg, true}}},
      {control::Endpoint::descriptor(),
       {{"host", 1, kStr, false}, {"port", 2, kU32, false}, {"weight", 3, kU32, false}, {"flags", 4, kU32, false}}},
      {control::OverloadPolicy::descriptor(),
       {{"ingress_mode", 1, kEnum, false},
        {"local_delivery_mode", 2, kEnum, false},
        {"remote_outbound_mode", 3, kEnum, false},
        {"remote_outbound_reply_reserve_slots", 4, kU32, false}}},
  };
  for (const auto& [message, fields] : schema) {
    SCOPED_TRACE(message->full_name());
    EXPECT_EQ(message->field_count(), static_cast<int>(fields.size()));
    EXPECT_EQ(message->oneof_decl_count(), 0);
    for (const Field& f : fields) {
      SCOPED_TRACE(f.name);
      const pb::FieldDescriptor* field = message->FindFieldByName(f.name);
      ASSERT_NE(field, nullptr);
      EXPECT_EQ(field->number(), f.number);
      EXPECT_EQ(field->type(), f.type);
      EXPECT_EQ(field->is_repeated(), f.repeated);
      EXPECT_FALSE(field->has_optional_keyword());
    }
  }

  // The three maps are string to string, entries keyed 1 and valued 2.
  for (const pb::FieldDescriptor* map : {transport::Envelope::descriptor()->FindFieldByName("headers"),
                                         transport::Deadletter::descriptor()->FindFieldByName("transport_failure_metadata"),
                                         control::ControlEnvelope::descriptor()->FindFieldByName("metadata")}) {
    SCOPED_TRACE(map->full_name());
    ASSERT_TRUE(map->is_map());
    const pb::Descriptor* entry = map->message_type();
    EXPECT_EQ(entry->FindFieldByNumber(1)->type(), kStr);
    EXPECT_EQ(entry->FindFieldByNumber(2)->type(), kStr);
  }
  EXPECT_EQ(transport::Deadletter::descriptor()->FindFieldByName("original_envelope")->message_type(),
            transport::Envelope::descriptor());
  EXPECT_EQ(transport::Envelope::descriptor()->FindFieldByName("kind")->enum_type(), transport::MessageKind_descriptor());
  EXPECT_EQ(transport::Envelope::descriptor()->FindFieldByName("delivery_hint")->enum_type(),
            transport::DeliveryHint_descriptor());
  EXPECT_EQ(transport::Envelope::descriptor()->FindFieldByName("payload_format")->enum_type(),
            transport::PayloadFormat_descriptor());
  EXPECT_EQ(control::Route::descriptor()->FindFieldByName("strategy")->enum_type(),
            control::RouteResolutionStrategy_descriptor());
  EXPECT_EQ(control::OverloadPolicy::descriptor()->FindFieldByName("remote_outbound_mode")->enum_type(),
            control::OverloadMode_descriptor());
}

TEST(SchemaDescriptors, EnumValuesAreNumberedInOrder) {
  const std::map<const pb::EnumDescriptor*, std::vector<std::string>> enums = {
      {transport::MessageKind_descriptor(),
       {"MESSAGE_KIND_UNSPECIFIED", "MESSAGE_KIND_REQUEST", "MESSAGE_KIND_RESPONSE", "MESSAGE_KIND_EVENT"}},
      {transport::BusinessStatus_descriptor(),
       {"BUSINESS_STATUS_UNSPECIFIED", "BUSINESS_STATUS_OK", "BUSINESS_STATUS_ERROR"}},
      {transport::DeliveryHint_descriptor(),
       {"DELIVERY_HINT_UNSPECIFIED", "DELIVERY_HINT_ROUTER_DEFAULT", "DELIVERY_HINT_PREFER_LOCAL",
        "DELIVERY_HINT_REQUIRE_LOCAL", "DELIVERY_HINT_REQUIRE_REMOTE"}},
      {transport::PayloadFormat_descriptor(),
       {"PAYLOAD_FORMAT_UNSPECIFIED", "PAYLOAD_FORMAT_JSON", "PAYLOAD_FORMAT_PROTOBUF", "PAYLOAD_FORMAT_THRIFT",
        "PAYLOAD_FORMAT_MSGPACK", "PAYLOAD_FORMAT_PLAIN_TEXT", "PAYLOAD_FORMAT_BINARY"}},
      {transport::DeadletterReason_descriptor(),
       {"DEADLETTER_REASON_UNSPECIFIED",
        "DEADLETTER_REASON_NO_ACTIVE_SNAPSHOT",
        "DEADLETTER_REASON_ROUTE_MISS",
        "DEADLETTER_REASON_NO_RESPONSIBLE_HOST",
        "DEADLETTER_REASON_QUEUE_REJECTED",
        "DEADLETTER_REASON_LOCAL_HANDOFF_FAILED",
        "DEADLETTER_REASON_DELIVERY_FAILED",
        "DEADLETTER_REASON_REMOTE_TRANSPORT_FAILED",
        "DEADLETTER_REASON_RUNTIME_STOPPED",
        "DEADLETTER_REASON_INVALID_ENVELOPE",
        "DEADLETTER_REASON_ENDPOINT_UNAVAILABLE",
        "DEADLETTER_REASON_REMOTE_REPLY_TIMEOUT",
        "DEADLETTER_REASON_LOCALITY_MISMATCH",
        "DEADLETTER_REASON_EXPIRED_BEFORE_DELIVERY",
        "DEADLETTER_REASON_ONE_WAY_DROPPED_BY_POLICY",
        "DEADLETTER_REASON_REMOTE_TRANSPORT_SECURITY_FAILED"}},
      {control::ControlKind_descriptor(),
       {"CONTROL_KIND_UNSPECIFIED", "CONTROL_KIND_APPLY_SNAPSHOT", "CONTROL_KIND_ACK", "CONTROL_KIND_NACK"}},
      {control::ConfigFormat_descriptor(), {"CONFIG_FORMAT_UNSPECIFIED", "CONFIG_FORMAT_JSON", "CONFIG_FORMAT_PROTOBUF"}},
      {control::ControlPayloadType_descriptor(),
       {"CONTROL_PAYLOAD_TYPE_UNSPECIFIED", "CONTROL_PAYLOAD_TYPE_ROUTE_SNAPSHOT"}},
      {control::RouteResolutionStrategy_descriptor(),
       {"ROUTE_RESOLUTION_STRATEGY_UNSPECIFIED", "ROUTE_RESOLUTION_STRATEGY_SINGLE_OWNER",
        "ROUTE_RESOLUTION_STRATEGY_WEIGHTED_ROUND_ROBIN", "ROUTE_RESOLUTION_STRATEGY_RENDEZVOUS_HASH"}},
      // No UNSPECIFIED here: 0 is "reject".
      {control::OverloadMode_descriptor(),
       {"OVERLOAD_MODE_REJECT", "OVERLOAD_MODE_DROP_EXPIRED_FIRST", "OVERLOAD_MODE_DROP_ONE_WAY_FIRST"}},
  };
  for (const auto& [descriptor, names] : enums) {
    SCOPED_TRACE(descriptor->full_name());
    ASSERT_EQ(descriptor->value_count(), static_cast<int>(names.size()));
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(descriptor->value(static_cast<int>(i))->name(), names[i]);
      EXPECT_EQ(descriptor->value(static_cast<int>(i))->number(), static_cast<int>(i));
    }
  }
  EXPECT_EQ(transport::DeadletterReason_descriptor()->value_count(), 16);
  EXPECT_EQ(control::OverloadMode_descriptor()->FindValueByNumber(0)->name(), "OVERLOAD_MODE_REJECT");
}

// ---------------------------------------------------------------------------
// UTF-8: one bad string fails the whole message; bytes fields are not checked.

TEST(SchemaUtf8, StringFieldsMustBeValidUtf8BytesFieldsNeedNot) {
  struct Row {
    const char* name;
    bool (*parse)(const std::string&);
    std::string bytes;
    bool parses;
  };
  const std::string target = len_field(4, "svc");
  const Row rows[] = {
      {"envelope target", parses_as<transport::Envelope>, len_field(4, kBadUtf8), false},
      {"envelope payload", parses_as<transport::Envelope>, target + len_field(9, kBadUtf8), true},
      {"envelope message_id", parses_as<transport::Envelope>, len_field(1, kBadUtf8) + target, false},
      {"envelope error_message", parses_as<transport::Envelope>, target + len_field(13, kBadUtf8), false},
      {"envelope header key", parses_as<transport::Envelope>, target + map_entry(10, kBadUtf8, "v"), false},
      {"envelope header value", parses_as<transport::Envelope>, target + map_entry(10, "k", kBadUtf8), false},
      {"deadletter detail", parses_as<transport::Deadletter>, len_field(3, kBadUtf8), false},
      {"deadletter metadata value", parses_as<transport::Deadletter>, map_entry(8, "domain", kBadUtf8), false},
      {"deadletter original envelope target", parses_as<transport::Deadletter>,
       len_field(1, len_field(4, kBadUtf8)), false},
      {"control metadata value", parses_as<control::ControlEnvelope>, map_entry(8, "k", kBadUtf8), false},
      {"control metadata key", parses_as<control::ControlEnvelope>, map_entry(8, kBadUtf8, "v"), false},
      {"control payload", parses_as<control::ControlEnvelope>, len_field(7, kBadUtf8), true},
      {"route target", parses_as<control::RouteSnapshotPayload>, len_field(2, len_field(1, kBadUtf8)), false},
      {"endpoint host", parses_as<control::RouteSnapshotPayload>,
       len_field(2, len_field(1, "svc") + len_field(5, len_field(1, kBadUtf8))), false},
  };
  pb::LogSilencer quiet;  // protobuf logs each UTF-8 refusal
  for (const Row& row : rows) {
    EXPECT_EQ(row.parse(row.bytes), row.parses) << row.name;
  }
}

TEST(SchemaUtf8, WritingInvalidUtf8SucceedsAndTheReaderRefuses) {
  pb::LogSilencer quiet;
  transport::Envelope env;
  env.set_target(kBadUtf8);
  std::string bytes;
  ASSERT_TRUE(env.SerializePartialToString(&bytes));
  EXPECT_EQ(bytes, len_field(4, kBadUtf8));
  EXPECT_FALSE(parses_as<transport::Envelope>(bytes));
}

// ---------------------------------------------------------------------------
// Wire behaviour.

TEST(SchemaWire, AllDefaultMessagesAreZeroBytesAndZeroBytesParse) {
  EXPECT_TRUE(transport::Envelope().SerializeAsString().empty());
  EXPECT_TRUE(transport::Deadletter().SerializeAsString().empty());
  EXPECT_TRUE(control::ControlEnvelope().SerializeAsString().empty());
  EXPECT_TRUE(control::RouteSnapshotPayload().SerializeAsString().empty());

  // Parsing zero bytes replaces what the message held with the defaults.
  transport::Envelope env;
  env.set_target("svc");
  env.set_kind(transport::MESSAGE_KIND_REQUEST);
  (*env.mutable_headers())["k"] = "v";
  const char buffer[1] = {0};
  ASSERT_TRUE(env.ParseFromArray(buffer, 0));
  EXPECT_EQ(env.target(), "");
  EXPECT_EQ(env.kind(), transport::MESSAGE_KIND_UNSPECIFIED);
  EXPECT_TRUE(env.headers().empty());
  EXPECT_EQ(env.ByteSizeLong(), 0u);
}

TEST(SchemaWire, ImplicitPresenceWritesOnlyNonDefaults) {
  transport::Envelope env;
  env.set_target("svc");
  env.set_one_way(false);
  env.set_timeout_ms(0);
  env.set_payload("");
  EXPECT_EQ(env.SerializeAsString(), len_field(4, "svc"));
  env.set_one_way(true);
  EXPECT_EQ(env.SerializeAsString(), len_field(4, "svc") + varint_field(7, 1));

  // A set but empty sub-message is still written.
  transport::Deadletter dl;
  dl.mutable_original_envelope();
  EXPECT_EQ(dl.SerializeAsString(), len_field(1, ""));
  transport::Deadletter back;
  ASSERT_TRUE(back.ParseFromString(dl.SerializeAsString()));
  EXPECT_TRUE(back.has_original_envelope());
}

TEST(SchemaWire, EnumsAreOpen) {
  // Values outside the lists, and -1 as a ten-byte varint, read back as sent.
  transport::Envelope env;
  ASSERT_TRUE(env.ParseFromString(varint_field(6, 9) + varint_field(14, static_cast<uint64_t>(-1)) +
                                  varint_field(17, 42)));
  EXPECT_EQ(static_cast<int>(env.kind()), 9);
  EXPECT_EQ(static_cast<int>(env.delivery_hint()), -1);
  EXPECT_EQ(static_cast<int>(env.payload_format()), 42);
  transport::Envelope again;
  ASSERT_TRUE(again.ParseFromString(env.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(again.kind()), 9);

  ASSERT_TRUE(env.ParseFromString(varint_field(6, 3)));
  EXPECT_EQ(env.kind(), transport::MESSAGE_KIND_EVENT);

  transport::Deadletter dl;
  ASSERT_TRUE(dl.ParseFromString(varint_field(2, 99)));
  EXPECT_EQ(static_cast<int>(dl.reason()), 99);

  control::ControlEnvelope ce;
  ASSERT_TRUE(ce.ParseFromString(varint_field(3, 9) + varint_field(4, 5) + varint_field(5, 7)));
  EXPECT_EQ(static_cast<int>(ce.kind()), 9);
  EXPECT_EQ(static_cast<int>(ce.payload_format()), 5);
  EXPECT_EQ(static_cast<int>(ce.payload_type()), 7);

  // Strategy 7, mode 9 and port 70000 all parse; cutting or refusing is the
  // control parser's job.
  control::RouteSnapshotPayload payload;
  const std::string route =
      len_field(1, "svc") + varint_field(2, 7) + len_field(5, len_field(1, "h") + varint_field(2, 70000));
  ASSERT_TRUE(payload.ParseFromString(len_field(2, route) + len_field(3, varint_field(1, 9))));
  ASSERT_EQ(payload.routes_size(), 1);
  EXPECT_EQ(static_cast<int>(payload.routes(0).strategy()), 7);
  EXPECT_EQ(payload.routes(0).endpoints(0).port(), 70000u);
  EXPECT_EQ(static_cast<int>(payload.overload_policy().ingress_mode()), 9);
  control::RouteSnapshotPayload copy;
  ASSERT_TRUE(copy.ParseFromString(payload.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(copy.routes(0).strategy()), 7);
}

TEST(SchemaWire, UnknownFieldsSurviveTheCopyIntoADeadletter) {
  // Known fields in number order, then unknown ones: re-serializing the
  // copied envelope must give these exact bytes back.
  const std::string original = len_field(1, "m-1") + len_field(4, "svc") + varint_field(6, 1) +
                               varint_field(99, 12345) + len_field(100, "opaque");
  uint8_t* out = nullptr;
  size_t out_len = 0;
  ASSERT_EQ(tavrin_v2_transport_build_deadletter(reinterpret_cast<const uint8_t*>(original.data()), original.size(),
                                                 transport::DEADLETTER_REASON_ROUTE_MISS, "route resolution failed", 1,
                                                 nullptr, 0, 0, &out, &out_len),
            0);
  transport::Deadletter dl;
  ASSERT_TRUE(dl.ParseFromArray(out, static_cast<int>(out_len)));
  tavrin_v2_free(out);
  ASSERT_TRUE(dl.has_original_envelope());
  const transport::Envelope& env = dl.original_envelope();
  EXPECT_EQ(env.target(), "svc");
  const pb::UnknownFieldSet& unknown = env.GetReflection()->GetUnknownFields(env);
  ASSERT_EQ(unknown.field_count(), 2);
  EXPECT_EQ(unknown.field(0).number(), 99);
  EXPECT_EQ(unknown.field(0).varint(), 12345u);
  EXPECT_EQ(unknown.field(1).number(), 100);
  EXPECT_EQ(unknown.field(1).length_delimited(), "opaque");
  EXPECT_EQ(env.SerializeAsString(), original);
}

TEST(SchemaWire, HeaderEntryOrderDoesNotMatter) {
  const std::string a = map_entry(10, "a", "1");
  const std::string b = map_entry(10, "b", "2");
  using Headers = std::map<std::string, std::string>;
  transport::Envelope ab;
  transport::Envelope ba;
  ASSERT_TRUE(ab.ParseFromString(len_field(4, "svc") + a + b));
  ASSERT_TRUE(ba.ParseFromString(len_field(4, "svc") + b + a));
  const Headers expected = {{"a", "1"}, {"b", "2"}};
  EXPECT_EQ(Headers(ab.headers().begin(), ab.headers().end()), expected);
  EXPECT_EQ(Headers(ba.headers().begin(), ba.headers().end()), expected);

  // Whatever order the writer picks, a reader gets the same set back.
  transport::Envelope back;
  ASSERT_TRUE(back.ParseFromString(ba.SerializeAsString()));
  EXPECT_EQ(Headers(back.headers().begin(), back.headers().end()), expected);
}

TEST(SchemaWire, OverloadPolicyHasPresence) {
  control::RouteSnapshotPayload absent;
  absent.set_generation(1);
  EXPECT_FALSE(absent.has_overload_policy());

  control::RouteSnapshotPayload empty_policy;
  empty_policy.set_generation(1);
  empty_policy.mutable_overload_policy();
  const std::string bytes = empty_policy.SerializeAsString();
  EXPECT_EQ(bytes, varint_field(1, 1) + len_field(3, ""));

  control::RouteSnapshotPayload back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  ASSERT_TRUE(back.has_overload_policy());
  EXPECT_EQ(back.overload_policy().ingress_mode(), control::OVERLOAD_MODE_REJECT);
  EXPECT_EQ(back.overload_policy().local_delivery_mode(), control::OVERLOAD_MODE_REJECT);
  EXPECT_EQ(back.overload_policy().remote_outbound_mode(), control::OVERLOAD_MODE_REJECT);
  EXPECT_EQ(back.overload_policy().remote_outbound_reply_reserve_slots(), 0u);

  ASSERT_TRUE(back.ParseFromString(absent.SerializeAsString()));
  EXPECT_FALSE(back.has_overload_policy());
}

}  // namespace
