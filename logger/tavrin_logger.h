// The library's one logging facility: a record per call, handed to the
// current sink (by default one line on standard error).
#ifndef TAVRIN_LOGGER_H
#define TAVRIN_LOGGER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TAVRIN_LOG_TRACE = 0,
  TAVRIN_LOG_DEBUG = 1,
  TAVRIN_LOG_INFO = 2,
  TAVRIN_LOG_WARN = 3,
  TAVRIN_LOG_ERROR = 4,
};

// Valid only during the sink call.
typedef struct tavrin_logger_record_t {
  uint32_t struct_size;
  uint32_t level;
  const char* component;
  const char* message;
  const char* file;
  uint32_t line;
  uint64_t timestamp_ns;  // monotonic; 0 when the clock could not be read
} tavrin_logger_record_t;

typedef void (*tavrin_logger_sink_t)(const tavrin_logger_record_t* record, void* user);

void tavrin_logger_write(int level, const char* component, const char* message, const char* file,
                         uint32_t line);
void tavrin_logger_set_sink(tavrin_logger_sink_t sink, void* user);
void tavrin_logger_reset_sink(void);
const char* tavrin_logger_level_name(int level);
void tavrin_logger_default_sink(const tavrin_logger_record_t* record, void* user);

#ifdef __cplusplus
}
#endif

#endif
