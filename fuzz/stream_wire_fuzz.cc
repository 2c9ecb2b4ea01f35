// Bytes from a peer stream lane: every decoder of the stream wire on the
// same input. Whatever decodes must encode back to the very same bytes.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "v2/src/stream/wire.h"

namespace sl = tavrin::v2::stream_lane;

namespace {

void same_or_abort(const uint8_t* a, size_t a_size, const uint8_t* b, size_t b_size) {
  if (a_size != b_size || std::memcmp(a, b, a_size) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sl::WireHeader header;
  if (sl::decode_header(data, size, &header)) {
    std::array<uint8_t, sl::kHeaderSize> again;
    if (!sl::encode_header(header, &again)) std::abort();
    same_or_abort(again.data(), again.size(), data, size);
  }
  std::vector<uint8_t> again;
  sl::Open open;
  if (sl::decode_open(data, size, &open)) {
    if (!sl::encode_open(open, &again)) std::abort();
    same_or_abort(again.data(), again.size(), data, size);
  }
  sl::Accept accept;
  if (sl::decode_accept(data, size, &accept)) {
    if (!sl::encode_accept(accept, &again)) std::abort();
    same_or_abort(again.data(), again.size(), data, size);
  }
  sl::Terminal terminal;
  if (sl::decode_terminal(data, size, &terminal)) {
    if (!sl::encode_terminal(terminal, &again)) std::abort();
    same_or_abort(again.data(), again.size(), data, size);
  }
  sl::FrameMetadata metadata;
  if (sl::decode_frame_metadata(data, size, &metadata)) {
    std::array<uint8_t, sl::kMetadataSize> bytes;
    sl::encode_frame_metadata(metadata, &bytes);
    same_or_abort(bytes.data(), bytes.size(), data, size);
  }
  uint32_t credit = 0;
  if (sl::decode_window_update(data, size, &credit)) {
    std::array<uint8_t, sl::kWindowUpdateSize> bytes;
    sl::encode_window_update(credit, &bytes);
    same_or_abort(bytes.data(), bytes.size(), data, size);
  }
  return 0;
}
