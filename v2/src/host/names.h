// Flag-set rendering shared by the exported formatters.
#ifndef TAVRIN_V2_SRC_NAMES_H
#define TAVRIN_V2_SRC_NAMES_H

#include <stddef.h>
#include <stdint.h>

extern "C" {
typedef const char* (*tavrin_v2_flag_name_fn)(int32_t flag);

// snprintf-like: returns the full text length, writes what fits.
size_t tavrin_v2_format_named_flags(uint32_t flags, char* buffer, size_t capacity,
                                    const uint32_t* order, size_t order_count,
                                    tavrin_v2_flag_name_fn name);
}

#endif
