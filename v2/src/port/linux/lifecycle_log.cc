// Lifecycle log for builds without a logger (Linux): nothing is written.
#include "v2/src/runtime/info.h"

extern "C" void tavrin_v2_runtime_lifecycle_log_at(const char*, const char*, uint32_t) {}

extern "C" void tavrin_v2_runtime_log_error(const char*, const char*, uint32_t) {}
