// Envelope bytes from a peer or a host: parse, check the rules, clean up.
#include <stddef.h>
#include <stdint.h>

#include "v2/src/wire/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin_v2_envelope_view_t view;
  tavrin_v2_envelope_view_init(&view);
  char err[160];
  if (tavrin_v2_transport_parse_envelope_view(data, size, &view, err, sizeof(err)) == 0) {
    (void)tavrin_v2_validate_envelope_semantics(&view, err, sizeof(err));
  }
  tavrin_v2_envelope_view_cleanup(&view);
  return 0;
}
