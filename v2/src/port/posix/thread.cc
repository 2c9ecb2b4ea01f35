// Threads on Linux and macOS.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>

#include "v2/src/port/thread.h"

namespace {

// Set once the thread has SIGPIPE blocked for good; never on a host thread,
// and cleared for good once host code runs on it.
thread_local bool sigpipe_blocked_from_birth = false;

struct StartRecord {
  tavrin_v2_thread_fn_t function;
  void* argument;
};

void* trampoline(void* raw) {
  StartRecord record = *static_cast<StartRecord*>(raw);
  free(raw);
  tavrin::v2::port::BecomeLibraryThread();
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

namespace tavrin::v2::port {

void BecomeLibraryThread() {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpipe_blocked_from_birth = pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr) == 0;
}

bool SigpipeBlockedFromBirth() { return sigpipe_blocked_from_birth; }

void HostCodeRunsHere() { sigpipe_blocked_from_birth = false; }

}  // namespace tavrin::v2::port
