// Size-versioned struct rule and the C boundary guard shared by every
// exported function.
#ifndef TAVRIN_V2_SRC_ABI_H
#define TAVRIN_V2_SRC_ABI_H

#include <stddef.h>

#include <new>

#include "tavrin_runtime_v2.h"

extern "C" {
// 1 when a struct of `struct_size` bytes (0: the known size) covers the field
// at `offset` of `width` bytes.
int tavrin_v2_abi_field_fits(size_t struct_size, size_t offset, size_t width);
}

namespace tavrin::v2 {

// The size a reader works with: the declared size when it lies between 1 and
// the known size, else the known size.
inline size_t abi_effective_size(size_t declared, size_t known) {
  return (declared == 0 || declared > known) ? known : declared;
}

#define TAVRIN_V2_FIELD_FITS(size, type, field) \
  tavrin_v2_abi_field_fits((size), offsetof(type, field), sizeof(((type*)nullptr)->field))

// Runs `body` and turns an escaping exception into a status: no exception
// crosses the C boundary.
template <typename Body>
tavrin_v2_status_t c_boundary(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return TAVRIN_V2_STATUS_NOMEM;
  } catch (...) {
    return TAVRIN_V2_STATUS_IO;
  }
}

// The same for calls that hand out a pointer: NULL on any exception.
template <typename Body>
auto c_boundary_ptr(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace tavrin::v2

#endif
