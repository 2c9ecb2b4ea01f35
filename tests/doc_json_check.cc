// Applies a route snapshot written in JSON (the file named on the command
// line) to a fresh runtime, wrapped in a control envelope exactly as a host
// sends it; exits non-zero when the runtime refuses it.
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>

#include <google/protobuf/util/json_util.h>

#include "tavrin/v2/control.pb.h"
#include "tavrin_runtime_v2.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s snapshot.json\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream json;
  json << in.rdbuf();
  if (!in) {
    fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }

  // The envelope's generation must equal the payload's.
  tavrin::v2::control::RouteSnapshotPayload payload;
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  if (!google::protobuf::util::JsonStringToMessage(json.str(), &payload, options).ok()) {
    fprintf(stderr, "%s: not a route snapshot in JSON\n", argv[1]);
    return 1;
  }
  tavrin::v2::control::ControlEnvelope envelope;
  envelope.set_generation(payload.generation());
  envelope.set_kind(tavrin::v2::control::CONTROL_KIND_APPLY_SNAPSHOT);
  envelope.set_payload_format(tavrin::v2::control::CONFIG_FORMAT_JSON);
  envelope.set_payload_type(tavrin::v2::control::CONTROL_PAYLOAD_TYPE_ROUTE_SNAPSHOT);
  envelope.set_payload(json.str());
  const std::string bytes = envelope.SerializeAsString();

  tavrin_v2_runtime_create_options_t create = {"doc-json-check", nullptr, 0, 0};
  tavrin_v2_runtime_t* runtime = tavrin_v2_runtime_create(&create);
  if (runtime == nullptr) return 1;
  const tavrin_v2_status_t status = tavrin_v2_runtime_apply_control_envelope(runtime, bytes.data(), bytes.size());
  tavrin_v2_runtime_config_t config = {};
  config.struct_size = sizeof(config);
  (void)tavrin_v2_runtime_get_config(runtime, &config);
  tavrin_v2_runtime_destroy(runtime);
  if (status != TAVRIN_V2_STATUS_OK) {
    fprintf(stderr, "%s: refused with %s\n", argv[1], tavrin_v2_status_name(status));
    return 1;
  }
  printf("%s: generation %llu, %llu routes applied\n", argv[1], static_cast<unsigned long long>(config.generation),
         static_cast<unsigned long long>(config.route_count));
  return config.route_count == static_cast<uint64_t>(payload.routes_size()) ? 0 : 1;
}
