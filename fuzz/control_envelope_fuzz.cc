// Control input from the host: the bytes as a whole control envelope, and
// the same bytes as the JSON and the protobuf payload of a valid envelope.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "tavrin/v2/control.pb.h"
#include "v2/src/wire/control_parse.h"

namespace {

void parse(const uint8_t* data, size_t size) {
  tavrin_v2_control_envelope_view_t view;
  tavrin_v2_control_snapshot_t snapshot = {0, nullptr, 0};
  tavrin_v2_overload_policy_t policy;
  int32_t present = 0;
  char err[160];
  if (tavrin_v2_control_parse_envelope(data, size, &view, err, sizeof(err), &snapshot, &policy, &present) == 0) {
    tavrin_v2_control_snapshot_cleanup_owned(&snapshot);
  }
}

void parse_as_payload(const uint8_t* data, size_t size, tavrin::v2::control::ConfigFormat format) {
  tavrin::v2::control::ControlEnvelope envelope;
  envelope.set_kind(tavrin::v2::control::CONTROL_KIND_APPLY_SNAPSHOT);
  envelope.set_payload_type(tavrin::v2::control::CONTROL_PAYLOAD_TYPE_ROUTE_SNAPSHOT);
  envelope.set_payload_format(format);
  envelope.set_payload(reinterpret_cast<const char*>(data), size);
  const std::string bytes = envelope.SerializeAsString();
  parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  parse(data, size);
  parse_as_payload(data, size, tavrin::v2::control::CONFIG_FORMAT_JSON);
  parse_as_payload(data, size, tavrin::v2::control::CONFIG_FORMAT_PROTOBUF);
  return 0;
}
