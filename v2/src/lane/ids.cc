#include "v2/src/lane/ids.h"

namespace tavrin::v2::lane {

bool valid_id(const char* id) noexcept {
  if (id == nullptr) return false;
  size_t n = 0;
  for (; id[n] != '\0'; ++n) {
    if (n >= kMaxIdLength) return false;
    const char c = id[n];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return n > 0;
}

}  // namespace tavrin::v2::lane
