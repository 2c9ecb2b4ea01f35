// Status codes, the size-versioned struct rule, the allocator entry points
// and the monotonic clock.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include "commons/tavrin_commons.h"
#include "tavrin_runtime_v2.h"
#include "v2/src/host/abi.h"
#include "v2/src/host/alloc.h"

namespace {

// --- status codes --------------------------------------------------------

TEST(Status, ConstantsHaveTheirValuesAndWords) {
  struct Case {
    int32_t constant;
    int32_t value;
    const char* word;
  };
  const Case cases[] = {
      {TAVRIN_V2_STATUS_OK, 0, "ok"},
      {TAVRIN_V2_STATUS_INVALID_ARG, -1, "invalid_arg"},
      {TAVRIN_V2_STATUS_NOMEM, -2, "nomem"},
      {TAVRIN_V2_STATUS_BAD_STATE, -3, "bad_state"},
      {TAVRIN_V2_STATUS_STALE_GENERATION, -4, "stale_generation"},
      {TAVRIN_V2_STATUS_IO, -5, "io"},
      {TAVRIN_V2_STATUS_WOULD_BLOCK, -6, "would_block"},
      {TAVRIN_V2_STATUS_CLOSED, -7, "closed"},
      {TAVRIN_V2_STATUS_FEATURE_UNAVAILABLE, -8, "feature_unavailable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.constant, c.value) << c.word;
    EXPECT_STREQ(tavrin_v2_status_name(c.constant), c.word) << c.value;
  }
  static_assert(sizeof(tavrin_v2_status_t) == 4 && static_cast<tavrin_v2_status_t>(-1) < 0,
                "status is a signed 32-bit integer");
}

// --- size-versioned structs ----------------------------------------------

TEST(Abi, FieldFits) {
  struct Case {
    size_t size, offset, width;
    int fits;
  };
  const Case cases[] = {
      {0, 1000, 8, 1},  // 0 means the known size: everything fits
      {28, 24, 4, 1},   // last field exactly at the end
      {27, 24, 4, 0},   // one byte short
      {16, 20, 4, 0},   // offset past the end must not wrap around
      {32, 28, 4, 1},
      {31, 28, 4, 0},
      {8, 0, 8, 1},
      {8, 8, 0, 1},  // an empty field at the very end
      {8, 9, 0, 0},
      {8, SIZE_MAX, 8, 0},
      {SIZE_MAX, SIZE_MAX - 4, 4, 1},
      {SIZE_MAX, SIZE_MAX - 4, 5, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tavrin_v2_abi_field_fits(c.size, c.offset, c.width), c.fits)
        << "size " << c.size << " offset " << c.offset << " width " << c.width;
  }
}

TEST(Abi, EffectiveSize) {
  struct Case {
    size_t declared, known, effective;
  };
  const Case cases[] = {
      {0, 40, 40},   // 0: the known size
      {1, 40, 1},    {28, 40, 28}, {39, 40, 39}, {40, 40, 40},
      {41, 40, 40},  // larger than known: served as known
      {64, 40, 40},  {SIZE_MAX, 40, 40},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tavrin::v2::abi_effective_size(c.declared, c.known), c.effective)
        << "declared " << c.declared;
  }
}

// --- allocator -----------------------------------------------------------

bool all_zero(const void* p, size_t n) {
  const unsigned char* bytes = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

TEST(Alloc, ZeroAndOneByteRequestsGetAUsableByte) {
  for (size_t n : {size_t{0}, size_t{1}}) {
    unsigned char* p = static_cast<unsigned char*>(tavrin_v2_alloc(n));
    ASSERT_NE(p, nullptr) << n;
    p[0] = 0x5a;  // the sanitizer catches a block smaller than one byte
    p = static_cast<unsigned char*>(tavrin_v2_realloc(p, n));
    ASSERT_NE(p, nullptr) << n;
    EXPECT_EQ(p[0], 0x5a);
    tavrin_v2_free(p);
  }
}

TEST(Alloc, ReallocKeepsContentWhenGrowing) {
  char* p = static_cast<char*>(tavrin_v2_alloc(4));
  ASSERT_NE(p, nullptr);
  memcpy(p, "abcd", 4);
  p = static_cast<char*>(tavrin_v2_realloc(p, 4096));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(memcmp(p, "abcd", 4), 0);
  p[4095] = 'z';
  tavrin_v2_free(p);
}

TEST(Alloc, ReallocOfNullAllocates) {
  char* p = static_cast<char*>(tavrin_v2_realloc(nullptr, 0));
  ASSERT_NE(p, nullptr);
  p[0] = 'x';
  tavrin_v2_free(p);
}

TEST(Alloc, FreeIgnoresNull) {
  tavrin_v2_free(nullptr);
  tavrin_v2_free_aligned(nullptr);
  tavrin_commons_free(nullptr);
}

TEST(Alloc, ZallocIsZeroed) {
  struct Case {
    size_t count, size, bytes;
  };
  const Case cases[] = {
      {0, 8, 1}, {8, 0, 1}, {0, 0, 1}, {1, 1, 1}, {3, 5, 15}, {1000, 8, 8000},
  };
  for (const Case& c : cases) {
    void* p = tavrin_v2_zalloc(c.count, c.size);
    ASSERT_NE(p, nullptr) << c.count << " x " << c.size;
    EXPECT_TRUE(all_zero(p, c.bytes)) << c.count << " x " << c.size;
    static_cast<unsigned char*>(p)[c.bytes - 1] = 1;
    tavrin_v2_free(p);
  }
}

TEST(Alloc, ZallocRefusesAnOverflowingProduct) {
  const size_t half = size_t{1} << 32;
  EXPECT_EQ(tavrin_v2_zalloc(half, half), nullptr);
  EXPECT_EQ(tavrin_v2_zalloc(SIZE_MAX, 2), nullptr);
  EXPECT_EQ(tavrin_v2_zalloc(2, SIZE_MAX), nullptr);
  EXPECT_EQ(tavrin_commons_zalloc(half, half), nullptr);
}

TEST(Alloc, AlignedRefusesBadAlignmentAndOverflow) {
  struct Case {
    size_t align, count, size;
  };
  const Case cases[] = {
      {0, 1, 1},
      {1, 1, 1},
      {4, 1, 1},    // below 8
      {24, 1, 1},   // not a power of two
      {72, 1, 1},   // not a power of two, above 64
      {64, size_t{1} << 32, size_t{1} << 32},  // product overflows
      {64, SIZE_MAX, 1},                       // payload + align + 7 overflows
      {64, 1, SIZE_MAX - 70},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tavrin_v2_zalloc_aligned(c.align, c.count, c.size), nullptr)
        << "align " << c.align << " count " << c.count << " size " << c.size;
  }
}

TEST(Alloc, AlignedBlocksAreZeroedAlignedAndFreedByFreeAligned) {
  struct Case {
    size_t align, count, size, bytes;
  };
  const Case cases[] = {
      {64, 1, 100, 100},  // the runtime record's use
      {8, 1, 1, 1},       {8, 0, 5, 1},  // an empty request still gets one byte
      {16, 3, 7, 21},     {4096, 2, 5000, 10000},
  };
  for (const Case& c : cases) {
    unsigned char* p = static_cast<unsigned char*>(tavrin_v2_zalloc_aligned(c.align, c.count, c.size));
    ASSERT_NE(p, nullptr) << "align " << c.align;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.align, 0u) << "align " << c.align;
    EXPECT_TRUE(all_zero(p, c.bytes)) << "align " << c.align;
    p[0] = 1;
    p[c.bytes - 1] = 1;
    tavrin_v2_free_aligned(p);  // the sanitizer reports a leak or a bad free
  }
}

// --- clock ---------------------------------------------------------------

TEST(Clock, NowNeedsAnOutput) { EXPECT_EQ(tavrin_commons_monotonic_now_ns(nullptr), 1); }

TEST(Clock, NowIsMonotonic) {
  uint64_t previous = 0;
  ASSERT_EQ(tavrin_commons_monotonic_now_ns(&previous), 0);
  EXPECT_GT(previous, 0u);
  for (int i = 0; i < 10000; ++i) {
    uint64_t now = 0;
    ASSERT_EQ(tavrin_commons_monotonic_now_ns(&now), 0);
    ASSERT_GE(now, previous);
    previous = now;
  }
}

TEST(Clock, DeadlineAfterMs) {
  struct Case {
    uint64_t now;
    uint32_t ms;
    uint64_t deadline;
  };
  const Case cases[] = {
      {5, 0, 5},
      {0, 1000, 1000000000ull},
      {7, 1, 1000007ull},
      // The product is taken in 64 bits, not 32.
      {0, UINT32_MAX, 4294967295000000ull},
      // Unsigned 64-bit arithmetic wraps.
      {UINT64_MAX, 1, 999999ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tavrin_commons_deadline_after_ms(c.now, c.ms), c.deadline)
        << "now " << c.now << " ms " << c.ms;
  }
}

}  // namespace
