// The lifecycle log of a real runtime: with the switch on, builds that carry
// the logger (Windows, macOS) write the created, started and stopped lines
// to standard error; Linux writes nothing, and neither does any build with
// the switch off.
#include <gtest/gtest.h>

#include <string>

#include "tavrin_runtime_v2.h"
#include "test_util.h"

namespace {

// One runtime through create, start, stop and destroy; what went to
// standard error meanwhile.
std::string one_life() {
  testing::internal::CaptureStderr();
  tavrin_v2_runtime_create_options_t options = {"lifecycle-log", nullptr, 0, 16};
  tavrin_v2_runtime_t* rt = tavrin_v2_runtime_create(&options);
  tavrin_v2_host_handles_t handles = {sizeof(handles), 0, -1, -1, -1, -1, -1, -1};
  if (rt != nullptr) {
    tavrin_v2_control_snapshot_t snapshot = {1, nullptr, 0};
    EXPECT_EQ(tavrin_v2_runtime_apply_control_snapshot(rt, &snapshot), 0);
    EXPECT_EQ(tavrin_v2_runtime_get_host_handles(rt, &handles), 0);
    EXPECT_EQ(tavrin_v2_runtime_start(rt), 0);
    EXPECT_EQ(tavrin_v2_runtime_stop(rt), 0);
    tavrin_v2_runtime_destroy(rt);
  }
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_NE(rt, nullptr);
  for (int fd : {handles.request_write_fd, handles.response_read_fd, handles.deadletter_read_fd,
                 handles.control_write_fd, handles.monitor_read_fd, handles.delivered_request_read_fd}) {
    if (fd >= 0) tavrin_test::close_fd(fd);
  }
  return written;
}

TEST(LifecycleLog, SwitchedOnARuntimeWritesItsThreeLines) {
  tavrin_test::ScopedEnv env("TAVRIN_V2_RUNTIME_LIFECYCLE_LOG", "1");
#if defined(__linux__)
  const std::string expected;  // the Linux build has no logger
#else
  const std::string expected =
      "tavrin[info] tavrin-runtime-v2: runtime_created (v2/src/runtime.cc:4574)\n"
      "tavrin[info] tavrin-runtime-v2: runtime_started (v2/src/runtime.cc:5136)\n"
      "tavrin[info] tavrin-runtime-v2: runtime_stopped (v2/src/runtime.cc:5219)\n";
#endif
  EXPECT_EQ(one_life(), expected);
}

TEST(LifecycleLog, SwitchedOffOrAnyOtherValueWritesNothing) {
  for (const char* value : {static_cast<const char*>(nullptr), "0", "1 ", "10", "true"}) {
    SCOPED_TRACE(value != nullptr ? value : "(unset)");
    tavrin_test::ScopedEnv env("TAVRIN_V2_RUNTIME_LIFECYCLE_LOG", value);
    EXPECT_EQ(one_life(), "");
  }
}

}  // namespace
