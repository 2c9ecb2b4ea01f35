#include "v2/src/wire/proto_util.h"

#include <string.h>

#include <string>

#include "v2/src/host/alloc.h"

namespace tavrin::v2 {

void copy_error_text(char* err, size_t cap, const char* text) {
  if (err == nullptr || cap == 0) return;
  size_t n = text != nullptr ? strlen(text) : 0;
  if (n > cap - 1) n = cap - 1;
  if (n > 0) memcpy(err, text, n);
  err[n] = '\0';
}

char* copy_string(const std::string& s) {
  auto* out = static_cast<char*>(tavrin_v2_alloc(s.size() + 1));
  if (out == nullptr) return nullptr;
  if (!s.empty()) memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

tavrin_v2_status_t serialize_message(const google::protobuf::MessageLite& message, uint8_t** out,
                                     size_t* out_len) {
  *out = nullptr;
  *out_len = 0;
  std::string bytes;
  if (!message.SerializePartialToString(&bytes)) return TAVRIN_V2_STATUS_IO;
  auto* buffer = static_cast<uint8_t*>(tavrin_v2_alloc(bytes.size()));
  if (buffer == nullptr) return TAVRIN_V2_STATUS_NOMEM;
  if (!bytes.empty()) memcpy(buffer, bytes.data(), bytes.size());
  *out = buffer;
  *out_len = bytes.size();
  return TAVRIN_V2_STATUS_OK;
}

}  // namespace tavrin::v2
