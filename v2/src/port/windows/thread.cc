// Threads on Windows: _beginthreadex, so the C runtime's per-thread state is
// set up, and a heap start record freed by the new thread.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <errno.h>
#include <process.h>
#include <stdlib.h>

#include "v2/src/port/thread.h"

namespace {

struct StartRecord {
  tavrin_v2_thread_fn_t function;
  void* argument;
};

}  // namespace

extern "C" {

unsigned __stdcall tavrin_v2_thread_trampoline(void* raw) {
  StartRecord record = *static_cast<StartRecord*>(raw);
  free(raw);
  (void)record.function(record.argument);
  return 0;
}

int tavrin_v2_thread_start(tavrin_v2_thread_t* out, tavrin_v2_thread_fn_t function, void* argument) {
  if (out == nullptr || function == nullptr) return EINVAL;
  if (tavrin::v2::port::ThreadStartShouldFail()) return EAGAIN;
  auto* record = static_cast<StartRecord*>(malloc(sizeof(StartRecord)));
  if (record == nullptr) return ENOMEM;
  record->function = function;
  record->argument = argument;
  const uintptr_t handle = _beginthreadex(nullptr, 0, tavrin_v2_thread_trampoline, record, 0, nullptr);
  if (handle == 0) {
    free(record);
    return EAGAIN;
  }
  *out = reinterpret_cast<void*>(handle);
  return 0;
}

void tavrin_v2_thread_join(tavrin_v2_thread_t thread) {
  if (thread == nullptr) return;
  // A failed wait leaves the handle open rather than closing a live thread's.
  if (WaitForSingleObject(static_cast<HANDLE>(thread), INFINITE) == WAIT_OBJECT_0) {
    CloseHandle(static_cast<HANDLE>(thread));
  }
}

}  // extern "C"

namespace tavrin::v2::port {

// No SIGPIPE here: nothing to block.
void BecomeLibraryThread() {}
bool SigpipeBlockedFromBirth() { return false; }
void HostCodeRunsHere() {}

}  // namespace tavrin::v2::port
