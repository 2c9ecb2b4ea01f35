#include "v2/src/host/spin.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace tavrin::v2 {

namespace {

// One thread's view of its waits for a processor.
struct CoresProbe {
  int64_t next_look = 0;
  int64_t shared_until = 0;
  uint64_t waited_ns = 0;
  uint64_t runs = 0;
  bool unknown = false;
};

}  // namespace

Cores thread_cores(int64_t now) {
  thread_local CoresProbe probe;
  if (probe.unknown) return Cores::unknown;
  if (now >= probe.next_look) {
    probe.next_look = now + kSharedLookNs;
    uint64_t waited = 0, runs = 0;
    if (!port::ThreadRunQueueWait(&waited, &runs)) {
      probe.unknown = true;
      return Cores::unknown;
    }
    if (runs > probe.runs && (waited - probe.waited_ns) / (runs - probe.runs) > kSharedWaitPerRunNs) {
      probe.shared_until = now + kSharedHoldNs;
    }
    probe.waited_ns = waited;
    probe.runs = runs;
  }
  return now < probe.shared_until ? Cores::shared : Cores::free;
}

namespace {

std::atomic<int> spinners{0};

int seats() {
  static const int count = [] {
    int n = port::UsableProcessors();
    if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(1, n);
  }();
  return count;
}

}  // namespace

bool take_spin_seat() {
  const int limit = seats();
  int n = spinners.load(std::memory_order_relaxed);
  while (n < limit) {
    if (spinners.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void leave_spin_seat() { spinners.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace tavrin::v2
