// Allocation and monotonic clock: the lowest layer of the library.
#ifndef TAVRIN_COMMONS_H
#define TAVRIN_COMMONS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// malloc/realloc of n bytes; a request of 0 or 1 byte allocates 1 byte.
void* tavrin_commons_alloc(size_t n);
void* tavrin_commons_realloc(void* p, size_t n);
// Zeroed count * size bytes; NULL when the product overflows.
void* tavrin_commons_zalloc(size_t count, size_t size);
void tavrin_commons_free(void* p);

// 0 and *out = monotonic nanoseconds; 1 when out is NULL; 2 when the clock
// cannot be read (*out untouched).
int tavrin_commons_monotonic_now_ns(uint64_t* out);
uint64_t tavrin_commons_deadline_after_ms(uint64_t now_ns, uint32_t ms);

#ifdef __cplusplus
}
#endif

#endif
