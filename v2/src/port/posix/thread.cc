// Threads on Linux and macOS.
#include <errno.h>
#include <stdlib.h>

#include "v2/src/port/thread.h"

namespace {

struct StartRecord {
  tavrin_v2_thread_fn_t function;
  void* argument;
};

void* trampoline(void* raw) {
  StartRecord record = *static_cast<StartRecord*>(raw);
  free(raw);
  (void)record.function(record.argument);
  return nullptr;
}

}  // namespace

extern "C" {

int tavrin_v2_thread_start(tavrin_v2_thread_t* out, tavrin_v2_thread_fn_t function, void* argument) {
  if (out == nullptr || function == nullptr) return EINVAL;
  if (tavrin::v2::port::ThreadStartShouldFail()) return EAGAIN;
  auto* record = static_cast<StartRecord*>(malloc(sizeof(StartRecord)));
  if (record == nullptr) return ENOMEM;
  record->function = function;
  record->argument = argument;
  const int rc = pthread_create(out, nullptr, trampoline, record);
  if (rc != 0) {
    free(record);
    return rc;
  }
  return 0;
}

void tavrin_v2_thread_join(tavrin_v2_thread_t thread) { (void)pthread_join(thread, nullptr); }

}  // extern "C"
