#include "v2/src/host/abi.h"

extern "C" int tavrin_v2_abi_field_fits(size_t struct_size, size_t offset, size_t width) {
  if (struct_size == 0) return 1;
  // Compare before subtracting so a short struct cannot wrap around.
  return struct_size >= offset && struct_size - offset >= width ? 1 : 0;
}
