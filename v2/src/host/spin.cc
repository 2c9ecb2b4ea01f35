#include "v2/src/host/spin.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace tavrin::v2 {

namespace {

// How often the process's processors are counted again.
constexpr int64_t kSeatsLookNs = 1000000000;

std::atomic<int> spinners{0};
std::atomic<int> seat_count{0};  // 0 until first counted
std::atomic<int64_t> seats_due{0};

int count_seats() {
  int n = port::UsableProcessors();
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, n);
}

// One thread counts them again once they are due; the others go on.
void look_at_seats(int64_t now) {
  int64_t due = seats_due.load(std::memory_order_relaxed);
  if (now < due || !seats_due.compare_exchange_strong(due, now + kSeatsLookNs, std::memory_order_relaxed)) return;
  seat_count.store(count_seats(), std::memory_order_relaxed);
}

int seats() {
  const int n = seat_count.load(std::memory_order_relaxed);
  return n != 0 ? n : count_seats();
}

SpinLosses losses;

CoresLook look_at_cores() {
  CoresLook look;
  look.read = port::ThreadRunQueueWait(&look.waited_ns, &look.runs);
  return look;
}

}  // namespace

Cores thread_cores(int64_t now) {
  thread_local CoresProbe probe;
  if (probe.due(now)) {
    probe.take(now, look_at_cores());
    look_at_seats(now);
  }
  const Cores cores = probe.cores(now);
  return cores == Cores::unknown && losses.shared(now) ? Cores::shared : cores;
}

void spin_lost_processor(int64_t now) { losses.lost(now); }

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
