// A deadletter returned by another runtime: every reader, the rewrite, and a
// deadletter built around the same bytes as the original envelope.
#include <stddef.h>
#include <stdint.h>

#include "v2/src/host/alloc.h"
#include "v2/src/wire/deadletter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int32_t reason = 0;
  uint32_t attempts = 0;
  char detail[160];
  (void)tavrin_v2_transport_parse_deadletter_metadata(data, size, &reason, &attempts, detail, sizeof(detail));

  tavrin_v2_transport_failure_t failure;
  (void)tavrin_v2_transport_parse_deadletter_transport_failure(data, size, &failure);

  uint8_t* out = nullptr;
  size_t out_len = 0;
  if (tavrin_v2_transport_rewrite_deadletter_endpoint_attempt_count(data, size, 3, &out, &out_len) == 0) {
    tavrin_v2_free(out);
  }
  tavrin_v2_transport_failure_t record = {size > 0 ? data[0] % 8u : 0u, 3, 1, size > 1 ? data[1] % 4u : 0u, 2};
  if (tavrin_v2_build_deadletter_frame_with_transport_failure(data, size, 7, "fuzz", 1, "h", 1, 1, &record, &out,
                                                              &out_len) == 0) {
    tavrin_v2_free(out);
  }
  return 0;
}
