// The failure hook shared by every platform's thread start.
#include <atomic>

#include "v2/src/port/thread.h"

namespace {
std::atomic<uint64_t> g_fail_countdown{0};
}  // namespace

extern "C" void tavrin_v2_thread_fail_nth(uint64_t n) { g_fail_countdown.store(n); }

namespace tavrin::v2::port {

bool ThreadStartShouldFail() {
  uint64_t left = g_fail_countdown.load(std::memory_order_relaxed);
  while (left != 0) {
    if (g_fail_countdown.compare_exchange_weak(left, left - 1)) return left == 1;
  }
  return false;
}

}  // namespace tavrin::v2::port
