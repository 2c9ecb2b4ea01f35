#include <gtest/gtest.h>
#include "tavrin_runtime_v2.h"
TEST(Names, Status) { EXPECT_STREQ(tavrin_v2_status_name(0), "ok"); }
