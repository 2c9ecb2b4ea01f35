// Lifecycle log for builds that carry the logger (macOS, Windows).
#include <stdlib.h>

#include "logger/tavrin_logger.h"
#include "v2/src/runtime/info.h"

extern "C" void tavrin_v2_runtime_lifecycle_log_at(const char* name, const char* file, uint32_t line) {
  // Read at every call so a host can switch it on at any time.
  if (!tavrin_v2_runtime_lifecycle_log_enabled(getenv("TAVRIN_V2_RUNTIME_LIFECYCLE_LOG"))) return;
  tavrin_logger_write(TAVRIN_LOG_INFO, "tavrin-runtime-v2", name, file, line);
}

extern "C" void tavrin_v2_runtime_log_error(const char* message, const char* file, uint32_t line) {
  tavrin_logger_write(TAVRIN_LOG_ERROR, "tavrin-runtime-v2", message, file, line);
}
