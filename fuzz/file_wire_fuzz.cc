// Bytes from a peer file lane: an offer and a status decoded from the same
// input. Whatever decodes must encode back to the very same bytes.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "v2/src/file/wire.h"

namespace fl = tavrin::v2::file_lane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fl::Offer offer;
  if (fl::decode_offer(data, size, &offer)) {
    std::vector<uint8_t> again;
    if (!fl::encode_offer(offer, &again) || again.size() != size || std::memcmp(again.data(), data, size) != 0) {
      std::abort();
    }
  }
  fl::Status status;
  if (fl::decode_status(data, size, &status)) {
    std::vector<uint8_t> again;
    if (!fl::encode_status(status, &again) || again.size() != size || std::memcmp(again.data(), data, size) != 0) {
      std::abort();
    }
    (void)fl::is_valid_final_outcome(status, size);
  }
  return 0;
}
