// Build constants and the lifecycle log.
#ifndef TAVRIN_V2_SRC_INFO_H
#define TAVRIN_V2_SRC_INFO_H

#include <stdint.h>

extern "C" {

uint32_t tavrin_v2_runtime_feature_flags(void);
const char* tavrin_v2_runtime_version(void);
const char* tavrin_v2_runtime_git_commit(void);
const char* tavrin_v2_runtime_transport_provider_name(void);
const char* tavrin_v2_runtime_allocator_backend_name(void);
const char* tavrin_v2_runtime_docs_hint(void);
const char* tavrin_v2_runtime_transport_profile_name(void);
uint32_t tavrin_v2_runtime_transport_profile_version(void);

// Writes one info line for the runtime's lifecycle when the environment
// variable TAVRIN_V2_RUNTIME_LIFECYCLE_LOG is exactly "1". Builds without a
// logger (Linux) write nothing.
void tavrin_v2_runtime_lifecycle_log_at(const char* name, const char* file, uint32_t line);
// An error line for the operator, in the builds that carry the logger.
void tavrin_v2_runtime_log_error(const char* message, const char* file, uint32_t line);
// Whether a value of that variable turns the log on.
int tavrin_v2_runtime_lifecycle_log_enabled(const char* value);

}  // extern "C"

#endif
