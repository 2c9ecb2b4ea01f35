/*
 * Builds one log record per call and hands it to a single process-wide sink. When no sink is set,
 * it falls back to printing one line on standard error. The sink and its user pointer live
 * together under a mutex in state that is created on first use. Writers copy both under the lock
 * and call the sink after releasing it, so set_sink and reset_sink can run while other threads
 * write.
 */
#include "logger/tavrin_logger.h"

#include <stdio.h>

#include "commons/tavrin_commons.h"
#include "v2/src/port/port.h"

namespace {

namespace port = tavrin::v2::port;

// sink and user are always read and written as a pair under mu, so a writer never combines one
// sink with another sink's user pointer.
struct LoggerState {
  port::Mutex mu;
  tavrin_logger_sink_t sink = nullptr;
  void* user = nullptr;
};

LoggerState& g_logger() {
  // Never destroyed: threads may log while the process exits.
  static LoggerState* state = new LoggerState;
  return *state;
}

}  // namespace

extern "C" {

const char* tavrin_logger_level_name(int level) {
  static const char* const words[] = {"trace", "debug", "info", "warn", "error"};
  // Maps the enum values 0 to 4 to their words; a negative or larger level, such as 7, yields
  // "unknown".
  return level >= 0 && level < 5 ? words[level] : "unknown";
}

void tavrin_logger_default_sink(const tavrin_logger_record_t* record, void* /*user*/) {
  if (record == nullptr) return;
  // A missing component or file prints as unknown and a missing message as empty, so even a record
  // whose strings are all null still prints one line.
  fprintf(stderr, "tavrin[%s] %s: %s (%s:%u)\n", tavrin_logger_level_name(static_cast<int>(record->level)),
          record->component != nullptr ? record->component : "unknown",
          record->message != nullptr ? record->message : "", record->file != nullptr ? record->file : "unknown",
          record->line);
}

void tavrin_logger_write(int level, const char* component, const char* message, const char* file,
                         uint32_t line) {
  tavrin_logger_record_t record;
  record.struct_size = sizeof(record);
  record.level = static_cast<uint32_t>(level);
  record.component = component;
  record.message = message;
  record.file = file;
  record.line = line;
  uint64_t now = 0;
  // If the clock read fails, timestamp_ns is set to 0 rather than to whatever now holds.
  record.timestamp_ns = tavrin_commons_monotonic_now_ns(&now) == 0 ? now : 0;

  tavrin_logger_sink_t sink;
  void* user;
  {
    LoggerState& state = g_logger();
    port::MutexLock lock(&state.mu);
    sink = state.sink;
    user = state.user;
  }
  // Called without the lock, so a sink may log or swap the sink itself.
  (sink != nullptr ? sink : tavrin_logger_default_sink)(&record, user);
}

void tavrin_logger_set_sink(tavrin_logger_sink_t sink, void* user) {
  LoggerState& state = g_logger();
  port::MutexLock lock(&state.mu);
  state.sink = sink;
  state.user = user;
}

void tavrin_logger_reset_sink(void) { tavrin_logger_set_sink(nullptr, nullptr); }

}  // extern "C"
