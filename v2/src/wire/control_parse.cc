#include "v2/src/wire/control_parse.h"

#include <string.h>

#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include "tavrin/v2/control.pb.h"
#include "v2/src/host/alloc.h"
#include "v2/src/wire/proto_util.h"

namespace {

namespace pb = google::protobuf;
using tavrin::v2::copy_error_text;
using tavrin::v2::copy_string;
using tavrin::v2::control::ControlEnvelope;
using tavrin::v2::control::RouteSnapshotPayload;

constexpr tavrin::v2::ExceptionTexts kControlExceptionTexts = {
    "protobuf allocation failed", "protobuf size allocation failed", "protobuf decode exception"};

constexpr uint32_t kMaxEndpointPort = 65535;

tavrin_v2_status_t fail(char* err, size_t cap, tavrin_v2_status_t status, const char* text) {
  copy_error_text(err, cap, text);
  return status;
}


void reset_outputs(tavrin_v2_control_snapshot_t* snapshot, tavrin_v2_overload_policy_t* policy,
                   int32_t* policy_present) {
  // An output that still holds an earlier parse is released, not leaked.
  tavrin_v2_control_snapshot_cleanup_owned(snapshot);
  memset(policy, 0, sizeof(*policy));
  policy->struct_size = kTavrinV2OverloadPolicyKnownSize;
  *policy_present = 0;
}

const pb::FieldDescriptor* find_json_field(const pb::Descriptor* type, const std::string& key) {
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* field = type->field(i);
    if (field->name() == key || field->json_name() == key) return field;
  }
  return nullptr;
}

// Whether protobuf's strict parser takes `text` for `field`: a value's name,
// or a known value's number written as a string. Asking the parser itself
// keeps the two in step; only unknown names and numbers fail.
bool enum_text_known(const pb::FieldDescriptor* field, const std::string& text) {
  if (field->enum_type()->FindValueByName(text) != nullptr) return true;
  pb::Value probe;
  probe.set_string_value(text);
  std::string quoted;
  if (!pb::util::MessageToJsonString(probe, &quoted).ok()) return false;
  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(field->containing_type());
  if (prototype == nullptr) return false;
  std::unique_ptr<pb::Message> scratch(prototype->New());
  const std::string one_field = "{\"" + field->json_name() + "\":" + quoted + "}";
  return pb::util::JsonStringToMessage(one_field, scratch.get()).ok();
}

// True unless an enum field somewhere below `value` holds a name or number
// its enum does not define. Shapes protobuf already accepted are not re-checked.
// The object's members are read through reflection, not Struct's inline map
// accessors: with ThreadSanitizer the headers give MapField another layout
// than the libprotobuf that built the Struct, and inline reads crash.
bool enum_names_known(const pb::Value& value, const pb::Descriptor* type) {
  if (value.kind_case() != pb::Value::kStructValue) return true;
  for (const auto& [key, member] : value.struct_value().fields()) {
    const pb::FieldDescriptor* field = find_json_field(type, key);
    if (field == nullptr || field->is_map()) continue;
    const bool listed = field->is_repeated() && member.kind_case() == pb::Value::kListValue;
    const int count = listed ? member.list_value().values_size() : 1;
    for (int i = 0; i < count; ++i) {
      const pb::Value& item = listed ? member.list_value().values(i) : member;
      if (field->type() == pb::FieldDescriptor::TYPE_ENUM && item.kind_case() == pb::Value::kStringValue &&
          !enum_text_known(field, item.string_value())) {
        return false;
      }
      if (field->type() == pb::FieldDescriptor::TYPE_MESSAGE && !enum_names_known(item, field->message_type())) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

namespace tavrin::v2 {

tavrin_v2_status_t parse_route_snapshot_json(const char* data, size_t len, RouteSnapshotPayload* payload) {
  const pb::StringPiece text(data, len);
  pb::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  if (!pb::util::JsonStringToMessage(text, payload, options).ok()) return TAVRIN_V2_STATUS_IO;
  // With unknown fields ignored, protobuf also drops enum names it does not
  // know, which would turn a typo into strategy 0 or mode "reject".
  pb::Value tree;
  if (!pb::util::JsonStringToMessage(text, &tree).ok() ||
      !enum_names_known(tree, RouteSnapshotPayload::descriptor())) {
    return TAVRIN_V2_STATUS_IO;
  }
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t fill_snapshot_from_proto(const RouteSnapshotPayload& payload,
                                            tavrin_v2_control_snapshot_t* snapshot, char* err, size_t err_cap) {
  const size_t route_count = static_cast<size_t>(payload.routes_size());
  auto* routes = static_cast<tavrin_v2_control_route_t*>(tavrin_v2_zalloc(route_count, sizeof(tavrin_v2_control_route_t)));
  if (routes == nullptr && route_count > 0) {
    return fail(err, err_cap, TAVRIN_V2_STATUS_NOMEM, "route allocation failed");
  }
  snapshot->generation = payload.generation();
  snapshot->routes = routes;
  snapshot->route_count = route_count;

  for (size_t r = 0; r < route_count; ++r) {
    const auto& in = payload.routes(static_cast<int>(r));
    tavrin_v2_control_route_t& out = routes[r];
    out.target = copy_string(in.target());
    out.strategy = static_cast<int32_t>(in.strategy());
    out.route_key_hint = in.route_key_hint().empty() ? nullptr : copy_string(in.route_key_hint());
    out.flags = in.flags();
    if (out.target == nullptr || (!in.route_key_hint().empty() && out.route_key_hint == nullptr)) {
      return fail(err, err_cap, TAVRIN_V2_STATUS_NOMEM, "route string allocation failed");
    }
    if (in.endpoints_size() == 0) continue;
    const size_t endpoint_count = static_cast<size_t>(in.endpoints_size());
    out.endpoints = static_cast<tavrin_v2_control_endpoint_t*>(
        tavrin_v2_zalloc(endpoint_count, sizeof(tavrin_v2_control_endpoint_t)));
    if (out.endpoints == nullptr) return fail(err, err_cap, TAVRIN_V2_STATUS_NOMEM, "endpoint allocation failed");
    out.endpoint_count = endpoint_count;
    for (size_t e = 0; e < endpoint_count; ++e) {
      const auto& endpoint = in.endpoints(static_cast<int>(e));
      // Cutting the port to 16 bits would send traffic to another service.
      if (endpoint.port() > kMaxEndpointPort) {
        return fail(err, err_cap, TAVRIN_V2_STATUS_INVALID_ARG, "endpoint port out of range");
      }
      out.endpoints[e].host = copy_string(endpoint.host());
      if (out.endpoints[e].host == nullptr) {
        return fail(err, err_cap, TAVRIN_V2_STATUS_NOMEM, "endpoint host allocation failed");
      }
      out.endpoints[e].port = static_cast<uint16_t>(endpoint.port());
      out.endpoints[e].weight = endpoint.weight();
      out.endpoints[e].flags = endpoint.flags();
    }
  }
  return TAVRIN_V2_STATUS_OK;
}

tavrin_v2_status_t fill_overload_policy_from_proto(const RouteSnapshotPayload& payload,
                                                   tavrin_v2_overload_policy_t* policy, int32_t* policy_present) {
  if (policy == nullptr || policy_present == nullptr) return TAVRIN_V2_STATUS_INVALID_ARG;
  memset(policy, 0, sizeof(*policy));
  policy->struct_size = kTavrinV2OverloadPolicyKnownSize;
  *policy_present = 0;
  if (!payload.has_overload_policy()) return TAVRIN_V2_STATUS_OK;
  const auto& in = payload.overload_policy();
  policy->ingress_mode = static_cast<uint32_t>(in.ingress_mode());
  policy->local_delivery_mode = static_cast<uint32_t>(in.local_delivery_mode());
  policy->remote_outbound_mode = static_cast<uint32_t>(in.remote_outbound_mode());
  policy->remote_outbound_reply_reserve_slots = in.remote_outbound_reply_reserve_slots();
  *policy_present = 1;
  return TAVRIN_V2_STATUS_OK;
}

}  // namespace tavrin::v2

extern "C" {

tavrin_v2_control_envelope_view_t* tavrin_v2_control_envelope_view_init(tavrin_v2_control_envelope_view_t* view) {
  if (view != nullptr) memset(view, 0, sizeof(*view));
  return view;
}

void tavrin_v2_control_snapshot_cleanup_owned(tavrin_v2_control_snapshot_t* snapshot) {
  if (snapshot == nullptr) return;
  for (size_t r = 0; snapshot->routes != nullptr && r < snapshot->route_count; ++r) {
    tavrin_v2_control_route_t& route = snapshot->routes[r];
    // Target and hint are released for every route, with endpoints or not.
    tavrin_v2_free(route.target);
    tavrin_v2_free(route.route_key_hint);
    for (size_t e = 0; route.endpoints != nullptr && e < route.endpoint_count; ++e) {
      tavrin_v2_free(route.endpoints[e].host);
    }
    tavrin_v2_free(route.endpoints);
  }
  tavrin_v2_free(snapshot->routes);
  *snapshot = tavrin_v2_control_snapshot_t{0, nullptr, 0};
}

tavrin_v2_status_t tavrin_v2_control_parse_envelope(const uint8_t* bytes, size_t len,
                                                    tavrin_v2_control_envelope_view_t* view, char* err,
                                                    size_t err_cap, tavrin_v2_control_snapshot_t* snapshot,
                                                    tavrin_v2_overload_policy_t* policy,
                                                    int32_t* policy_present) {
  if (bytes == nullptr || view == nullptr || snapshot == nullptr || policy == nullptr || policy_present == nullptr) {
    return fail(err, err_cap, TAVRIN_V2_STATUS_INVALID_ARG, "invalid arguments");
  }
  tavrin_v2_control_envelope_view_init(view);
  reset_outputs(snapshot, policy, policy_present);
  if (len > tavrin::v2::kMaxProtoInput) {
    return fail(err, err_cap, TAVRIN_V2_STATUS_IO, "control envelope protobuf parse failed");
  }
  return tavrin::v2::guard_protobuf(
      kControlExceptionTexts, err, err_cap,
      [&]() -> tavrin_v2_status_t {
        ControlEnvelope envelope;
        if (!envelope.ParseFromArray(bytes, static_cast<int>(len))) {
          return fail(err, err_cap, TAVRIN_V2_STATUS_IO, "control envelope protobuf parse failed");
        }
        view->seq = envelope.seq();
        view->generation = envelope.generation();
        view->kind = static_cast<int32_t>(envelope.kind());
        view->payload_format = static_cast<int32_t>(envelope.payload_format());
        view->payload_type = static_cast<int32_t>(envelope.payload_type());
        view->schema_version = envelope.schema_version();

        if (view->kind != TAVRIN_V2_CONTROL_KIND_APPLY_SNAPSHOT) {
          return fail(err, err_cap, TAVRIN_V2_STATUS_INVALID_ARG, "unsupported control kind");
        }
        if (view->payload_type != TAVRIN_V2_CONTROL_PAYLOAD_TYPE_ROUTE_SNAPSHOT) {
          return fail(err, err_cap, TAVRIN_V2_STATUS_INVALID_ARG, "unsupported control payload type");
        }
        RouteSnapshotPayload payload;
        const std::string& data = envelope.payload();
        if (view->payload_format == TAVRIN_V2_CONFIG_FORMAT_JSON) {
          if (tavrin::v2::parse_route_snapshot_json(data.data(), data.size(), &payload) != 0) {
            return fail(err, err_cap, TAVRIN_V2_STATUS_IO, "route snapshot json parse failed");
          }
        } else if (view->payload_format == TAVRIN_V2_CONFIG_FORMAT_PROTOBUF) {
          if (!payload.ParseFromString(data)) {
            return fail(err, err_cap, TAVRIN_V2_STATUS_IO, "route snapshot protobuf parse failed");
          }
        } else {
          return fail(err, err_cap, TAVRIN_V2_STATUS_INVALID_ARG, "unsupported control payload format");
        }
        if (payload.generation() != envelope.generation()) {
          return fail(err, err_cap, TAVRIN_V2_STATUS_INVALID_ARG, "envelope and payload generation mismatch");
        }
        tavrin_v2_status_t rc = tavrin::v2::fill_snapshot_from_proto(payload, snapshot, err, err_cap);
        if (rc != TAVRIN_V2_STATUS_OK) {
          tavrin_v2_control_snapshot_cleanup_owned(snapshot);
          return rc;
        }
        return tavrin::v2::fill_overload_policy_from_proto(payload, policy, policy_present);
      },
      [&] {
        tavrin_v2_control_snapshot_cleanup_owned(snapshot);
        reset_outputs(snapshot, policy, policy_present);
      });
}

}  // extern "C"
