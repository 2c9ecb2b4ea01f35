// The library's allocator entry points. Everything allocated here is
// released with tavrin_v2_free (or tavrin_v2_free_aligned for the aligned
// pair).
#ifndef TAVRIN_V2_SRC_ALLOC_H
#define TAVRIN_V2_SRC_ALLOC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void* tavrin_v2_alloc(size_t n);
void* tavrin_v2_realloc(void* p, size_t n);
void* tavrin_v2_zalloc(size_t count, size_t size);
void tavrin_v2_free(void* p);

// Zeroed block aligned to `align` (a power of two, at least 8); the raw
// pointer is kept in the 8 bytes before the returned address.
void* tavrin_v2_zalloc_aligned(size_t align, size_t count, size_t size);
void tavrin_v2_free_aligned(void* p);

// Test hook: the nth allocation from now through the entry points above
// fails (1 = the next one); 0 disarms it. Lets tests reach every
// out-of-memory path.
void tavrin_v2_alloc_fail_nth(uint64_t n);

#ifdef __cplusplus
}

#include <new>

namespace tavrin::v2 {

// A standard allocator over the entry points above, so that containers'
// allocation failures can be provoked like any other.
template <typename T>
struct LibraryAllocator {
  using value_type = T;
  LibraryAllocator() = default;
  template <typename U>
  LibraryAllocator(const LibraryAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    void* p = n > SIZE_MAX / sizeof(T) ? nullptr : tavrin_v2_alloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { tavrin_v2_free(p); }
  template <typename U>
  bool operator==(const LibraryAllocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const LibraryAllocator<U>&) const noexcept {
    return false;
  }
};

}  // namespace tavrin::v2
#endif

#endif
