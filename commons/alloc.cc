#include "commons/tavrin_commons.h"

#include <stdlib.h>

extern "C" {

void* tavrin_commons_alloc(size_t n) { return malloc(n <= 1 ? 1 : n); }

void* tavrin_commons_realloc(void* p, size_t n) { return realloc(p, n <= 1 ? 1 : n); }

void* tavrin_commons_zalloc(size_t count, size_t size) {
  if (count == 0 || size == 0) return calloc(1, 1);
  if (count > SIZE_MAX / size) return nullptr;
  return calloc(1, count * size);
}

void tavrin_commons_free(void* p) { free(p); }

}  // extern "C"
