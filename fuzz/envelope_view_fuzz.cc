// Envelope bytes from a peer or a host: parse, check the rules, clean up.
// The view must accept exactly what the generated class accepts, and hold
// the same routing fields.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <cstdlib>

#include <google/protobuf/stubs/logging.h>

#include "tavrin/v2/transport.pb.h"
#include "v2/src/wire/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  google::protobuf::LogSilencer quiet;
  tavrin_v2_envelope_view_t view;
  tavrin_v2_envelope_view_init(&view);
  char err[160];
  const tavrin_v2_status_t rc = tavrin_v2_transport_parse_envelope_view(data, size, &view, err, sizeof(err));
  tavrin::v2::transport::Envelope reference;
  const bool parsed = reference.ParseFromArray(data, static_cast<int>(size));
  if (parsed != (rc == 0 || strcmp(err, "target is required") == 0 ||
                 strcmp(err, "envelope identifier contains NUL") == 0)) {
    abort();
  }
  if (rc == 0) {
    if (strcmp(view.target, reference.target().c_str()) != 0 ||
        strcmp(view.message_id, reference.message_id().c_str()) != 0 ||
        view.header_count != reference.headers().size()) {
      abort();
    }
    (void)tavrin_v2_validate_envelope_semantics(&view, err, sizeof(err));
  }
  tavrin_v2_envelope_view_cleanup(&view);
  return 0;
}
