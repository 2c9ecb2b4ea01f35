#include "v2/src/host/alloc.h"

#include <stdint.h>
#include <string.h>

#include <atomic>

#include "commons/tavrin_commons.h"

namespace {

// Allocations left until the injected failure; 0 when none is armed.
std::atomic<uint64_t> g_fail_countdown{0};

bool injected_failure() {
  uint64_t left = g_fail_countdown.load(std::memory_order_relaxed);
  while (left != 0) {
    if (g_fail_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return left == 1;
  }
  return false;
}

}  // namespace

extern "C" {

void tavrin_v2_alloc_fail_nth(uint64_t n) { g_fail_countdown.store(n, std::memory_order_relaxed); }

void* tavrin_v2_alloc(size_t n) { return injected_failure() ? nullptr : tavrin_commons_alloc(n); }
void* tavrin_v2_realloc(void* p, size_t n) { return injected_failure() ? nullptr : tavrin_commons_realloc(p, n); }
void* tavrin_v2_zalloc(size_t count, size_t size) {
  return injected_failure() ? nullptr : tavrin_commons_zalloc(count, size);
}
void tavrin_v2_free(void* p) {
  if (p != nullptr) tavrin_commons_free(p);
}

void* tavrin_v2_zalloc_aligned(size_t align, size_t count, size_t size) {
  if (align < 8 || (align & (align - 1)) != 0) return nullptr;
  size_t payload = 1;
  if (count != 0 && size != 0) {
    if (count > SIZE_MAX / size) return nullptr;
    payload = count * size;
  }
  if (payload > SIZE_MAX - align - 7) return nullptr;
  unsigned char* raw = static_cast<unsigned char*>(tavrin_v2_alloc(payload + align + 7));
  if (raw == nullptr) return nullptr;
  uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + align + 7) & ~(static_cast<uintptr_t>(align) - 1);
  unsigned char* out = reinterpret_cast<unsigned char*>(aligned);
  memcpy(out - sizeof(void*), &raw, sizeof(void*));
  memset(out, 0, payload);
  return out;
}

void tavrin_v2_free_aligned(void* p) {
  if (p == nullptr) return;
  void* raw = nullptr;
  memcpy(&raw, static_cast<unsigned char*>(p) - sizeof(void*), sizeof(void*));
  if (raw != nullptr) tavrin_commons_free(raw);
}

}  // extern "C"
