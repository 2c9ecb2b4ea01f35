// The id rule shared by file transfers and stream sessions.
#ifndef TAVRIN_V2_SRC_LANE_IDS_H
#define TAVRIN_V2_SRC_LANE_IDS_H

#include <stddef.h>

namespace tavrin::v2::lane {

constexpr size_t kMaxIdLength = 64;

// 1 to 64 characters, each a letter, a digit, '.', '_' or '-'.
bool valid_id(const char* id) noexcept;

}  // namespace tavrin::v2::lane

#endif
