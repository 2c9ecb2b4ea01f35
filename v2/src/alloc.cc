#include "v2/src/alloc.h"

#include <stdint.h>
#include <string.h>

#include "commons/tavrin_commons.h"

extern "C" {

void* tavrin_v2_alloc(size_t n) { return tavrin_commons_alloc(n); }
void* tavrin_v2_realloc(void* p, size_t n) { return tavrin_commons_realloc(p, n); }
void* tavrin_v2_zalloc(size_t count, size_t size) { return tavrin_commons_zalloc(count, size); }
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
  unsigned char* raw = static_cast<unsigned char*>(tavrin_commons_alloc(payload + align + 7));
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
