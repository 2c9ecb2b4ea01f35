#include <gtest/gtest.h>
#include "logger/tavrin_logger.h"
TEST(Logger, LevelName) { EXPECT_STREQ(tavrin_logger_level_name(2), "info"); }
