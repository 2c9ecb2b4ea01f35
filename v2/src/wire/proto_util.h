// Glue between the generated protobuf classes and the C-style code: failure
// texts, the parse size limit and serialization into library buffers.
#ifndef TAVRIN_V2_SRC_PROTO_UTIL_H
#define TAVRIN_V2_SRC_PROTO_UTIL_H

#include <stddef.h>
#include <stdint.h>

#include <new>
#include <stdexcept>
#include <string>

#include <google/protobuf/message_lite.h>

#include "tavrin_runtime_v2.h"

namespace tavrin::v2 {

// Inputs this long or longer are refused before protobuf sees them.
inline constexpr size_t kMaxProtoInput = 2147483647u;  // 2^31 - 1

// Copies the first min(strlen(text), cap - 1) bytes and a NUL; writes
// nothing when err is NULL or cap is 0.
void copy_error_text(char* err, size_t cap, const char* text);

// A NUL-terminated copy of `s` from tavrin_v2_alloc (released with
// tavrin_v2_free); NULL when memory runs out.
char* copy_string(const std::string& s);

// Serializes into a buffer from tavrin_v2_alloc (one byte even when empty)
// that the caller releases with tavrin_v2_free. -5 when protobuf cannot
// serialize it, -2 when the buffer cannot be had.
tavrin_v2_status_t serialize_message(const google::protobuf::MessageLite& message, uint8_t** out,
                                     size_t* out_len);

// Texts for the three kinds of exception a protobuf call can raise.
struct ExceptionTexts {
  const char* allocation;  // std::bad_alloc: -2
  const char* length;      // std::length_error: -2
  const char* other;       // anything else: -5
};

// Runs `body`, turning an exception into its status and text; `undo` runs
// first so the caller's outputs are left empty.
template <typename Body, typename Undo>
tavrin_v2_status_t guard_protobuf(const ExceptionTexts& texts, char* err, size_t cap, Body&& body,
                                  Undo&& undo) {
  tavrin_v2_status_t status;
  const char* text;
  try {
    return body();
  } catch (const std::bad_alloc&) {
    status = TAVRIN_V2_STATUS_NOMEM;
    text = texts.allocation;
  } catch (const std::length_error&) {
    status = TAVRIN_V2_STATUS_NOMEM;
    text = texts.length;
  } catch (...) {
    status = TAVRIN_V2_STATUS_IO;
    text = texts.other;
  }
  undo();
  copy_error_text(err, cap, text);
  return status;
}

}  // namespace tavrin::v2

#endif
