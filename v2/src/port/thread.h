// Starting and joining the runtime's own threads. The results of start are
// errno-style numbers (0, EINVAL, ENOMEM, EAGAIN), not statuses.
#ifndef TAVRIN_V2_SRC_PORT_THREAD_H
#define TAVRIN_V2_SRC_PORT_THREAD_H

#include <stdint.h>

#if defined(_WIN32)
typedef void* tavrin_v2_thread_t;  // the thread's HANDLE
#else
#include <pthread.h>
typedef pthread_t tavrin_v2_thread_t;
#endif

extern "C" {

typedef int (*tavrin_v2_thread_fn_t)(void* argument);

// Starts `function(argument)` on a new thread with default attributes.
int tavrin_v2_thread_start(tavrin_v2_thread_t* out, tavrin_v2_thread_fn_t function, void* argument);
// Waits for the thread without a time limit.
void tavrin_v2_thread_join(tavrin_v2_thread_t thread);

// Test hook: the nth thread start from now fails with EAGAIN (1 = the next
// one); 0 disarms it.
void tavrin_v2_thread_fail_nth(uint64_t n);

}  // extern "C"

namespace tavrin::v2::port {
// True when the armed failure of tavrin_v2_thread_fail_nth is due now.
bool ThreadStartShouldFail();

// Called first on every thread the library starts (tavrin_v2_thread_start
// does it; a std::thread calls it itself). Where writes can raise SIGPIPE the
// thread keeps it blocked for its whole life, so its writes need no mask
// change around them; a no-op elsewhere.
void BecomeLibraryThread();
// True on a thread that went through BecomeLibraryThread, blocks SIGPIPE and
// has run no host code: its writes may skip the mask change.
bool SigpipeBlockedFromBirth();
// Called on a library thread before it runs host code (a callback): host
// code may unblock SIGPIPE or leave one pending there, so from then on the
// thread's writes take the full protection.
void HostCodeRunsHere();
}  // namespace tavrin::v2::port

#endif
