// Info, capabilities and core-info records, host surfaces, and the Linux
// lifecycle log.
#include <gtest/gtest.h>

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <string>

#include "tavrin_runtime_v2.h"
#include "test_util.h"
#include "v2/src/runtime/info.h"

namespace {

constexpr unsigned char kPattern = 0xA5;
constexpr uint32_t kFeatures = 0x1FFFFBF;
constexpr char kRevision[] = "5e0d7a39b14c82f6a9d03e71c5b28f4d6a1e9c07";
constexpr char kBuild[] = "2.4.0+quillmark-default.5e0d7a39b14c82f6a9d03e71c5b28f4d6a1e9c07";

// A record of type T with every byte set to kPattern, followed by spare bytes.
template <typename T>
struct Padded {
  T r;
  unsigned char tail[32];

  explicit Padded(size_t declared) {
    memset(static_cast<void*>(this), kPattern, sizeof(*this));
    r.struct_size = declared;
  }
  bool untouched(size_t from, size_t to) const {
    unsigned char bytes[sizeof(*this)];
    memcpy(bytes, static_cast<const void*>(this), sizeof(bytes));
    for (size_t i = from; i < to; ++i) {
      if (bytes[i] != kPattern) return false;
    }
    return true;
  }
};

void expect_full_info(const tavrin_v2_runtime_info_t& info) {
  EXPECT_EQ(info.struct_size, 80u);
  EXPECT_EQ(info.abi_version, 1u);
  EXPECT_EQ(info.feature_flags, kFeatures);
  EXPECT_STREQ(info.version, "2.4.0");
  EXPECT_STREQ(info.source_revision, kRevision);
  EXPECT_STREQ(info.transport_provider, "tcp");
  EXPECT_STREQ(info.allocator_backend, "libc");
  EXPECT_STREQ(info.docs_hint, "docs/runtime/runtime-connector-contract.md");
  EXPECT_STREQ(info.transport_profile, "tcp-frame");
  EXPECT_EQ(info.transport_profile_version, 1u);
  EXPECT_EQ(info.reserved_one, 1u);
  EXPECT_STREQ(info.build, kBuild);
}

void expect_full_capabilities(const tavrin_v2_runtime_capabilities_t& caps) {
  EXPECT_EQ(caps.struct_size, 48u);
  EXPECT_EQ(caps.capabilities_version, 1u);
  EXPECT_EQ(caps.reserved, 0u);
  EXPECT_EQ(caps.connection_features, 1u);
  EXPECT_EQ(caps.reserved_features, 1u);
  EXPECT_EQ(caps.security_features, 1u);
  EXPECT_EQ(caps.reserved_one, 1u);
  EXPECT_EQ(caps.reserved2, 0u);
}

void expect_full_edition(const tavrin_v2_runtime_edition_t& edition) {
  EXPECT_EQ(edition.struct_size, 56u);
  EXPECT_EQ(edition.edition_version, 1u);
  EXPECT_STREQ(edition.edition, "quillmark");
  EXPECT_STREQ(edition.edition_profile, "quillmark-default");
  EXPECT_STREQ(edition.release_channel, "stable");
  EXPECT_STREQ(edition.edition_option, "none");
  EXPECT_STREQ(edition.edition_note, "");
}

TEST(Info, AbiVersion) { EXPECT_EQ(tavrin_v2_runtime_get_abi_version(), 1); }

TEST(Info, NullIsRefused) {
  EXPECT_EQ(tavrin_v2_runtime_get_info(nullptr), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_runtime_get_capabilities(nullptr), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_runtime_get_core_info(nullptr), TAVRIN_V2_STATUS_INVALID_ARG);
}

TEST(Info, FullRecord) {
  for (size_t declared : {size_t{0}, size_t{80}, size_t{81}, size_t{200}}) {
    SCOPED_TRACE(declared);
    Padded<tavrin_v2_runtime_info_t> p(declared);
    ASSERT_EQ(tavrin_v2_runtime_get_info(&p.r), TAVRIN_V2_STATUS_OK);
    expect_full_info(p.r);
    EXPECT_TRUE(p.untouched(80, sizeof(p)));  // nothing past the known size
  }
}

// A short record gets exactly the fields it covers and the known size back.
TEST(Info, ShortRecordGetsOnlyTheFieldsItCovers) {
  struct Case {
    size_t declared;
    size_t written_up_to;  // bytes from 8 to here are filled, the rest untouched
  };
  const Case cases[] = {
      {8, 8}, {12, 12}, {15, 12}, {16, 16}, {24, 24}, {31, 24}, {68, 68}, {72, 72}, {79, 72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    Padded<tavrin_v2_runtime_info_t> p(c.declared);
    ASSERT_EQ(tavrin_v2_runtime_get_info(&p.r), TAVRIN_V2_STATUS_OK);
    EXPECT_EQ(p.r.struct_size, 80u);
    EXPECT_TRUE(p.untouched(c.written_up_to, sizeof(p)));
    if (c.written_up_to >= 16) {
      EXPECT_EQ(p.r.abi_version, 1u);
      EXPECT_EQ(p.r.feature_flags, kFeatures);
    }
    if (c.written_up_to >= 24) {
      EXPECT_STREQ(p.r.version, "2.4.0");
    }
    if (c.written_up_to >= 72) {
      EXPECT_EQ(p.r.reserved_one, 1u);
    }
  }
}

TEST(Info, Capabilities) {
  for (size_t declared : {size_t{0}, size_t{48}, size_t{100}}) {
    SCOPED_TRACE(declared);
    Padded<tavrin_v2_runtime_capabilities_t> p(declared);
    ASSERT_EQ(tavrin_v2_runtime_get_capabilities(&p.r), TAVRIN_V2_STATUS_OK);
    expect_full_capabilities(p.r);
    EXPECT_TRUE(p.untouched(48, sizeof(p)));
  }
  Padded<tavrin_v2_runtime_capabilities_t> p(16);
  ASSERT_EQ(tavrin_v2_runtime_get_capabilities(&p.r), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(p.r.struct_size, 48u);
  EXPECT_EQ(p.r.capabilities_version, 1u);
  EXPECT_EQ(p.r.reserved, 0u);
  EXPECT_TRUE(p.untouched(16, sizeof(p)));
}

// Each nested record is written whole or not at all; its own size field
// does not shrink it.
TEST(Info, CoreInfoWritesTheNestedRecordsThatFit) {
  struct Case {
    size_t declared;
    bool info, edition, capabilities;
  };
  const Case cases[] = {
      {8, false, false, false},   {87, false, false, false}, {88, true, false, false},
      {100, true, false, false},  {143, true, false, false}, {144, true, true, false},
      {191, true, true, false},   {192, true, true, true},   {0, true, true, true},
      {500, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    Padded<tavrin_v2_runtime_core_info_t> p(c.declared);
    p.r.info.struct_size = 16;
    p.r.capabilities.struct_size = 16;
    p.r.edition.struct_size = 16;
    ASSERT_EQ(tavrin_v2_runtime_get_core_info(&p.r), TAVRIN_V2_STATUS_OK);
    EXPECT_EQ(p.r.struct_size, 192u);
    if (c.info) {
      expect_full_info(p.r.info);
    } else {
      EXPECT_EQ(p.r.info.struct_size, 16u);
      EXPECT_TRUE(p.untouched(16, 88));
    }
    if (c.edition) {
      expect_full_edition(p.r.edition);
    } else {
      EXPECT_EQ(p.r.edition.struct_size, 16u);
      EXPECT_TRUE(p.untouched(96, 144));
    }
    if (c.capabilities) {
      expect_full_capabilities(p.r.capabilities);
    } else {
      EXPECT_EQ(p.r.capabilities.struct_size, 16u);
      EXPECT_TRUE(p.untouched(152, 192));
    }
    EXPECT_TRUE(p.untouched(192, sizeof(p)));
  }
}

TEST(Info, AccessorsMatchTheRecord) {
  tavrin_v2_runtime_info_t info;
  memset(&info, 0, sizeof(info));
  ASSERT_EQ(tavrin_v2_runtime_get_info(&info), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(tavrin_v2_runtime_feature_flags(), info.feature_flags);
  EXPECT_STREQ(tavrin_v2_runtime_version(), info.version);
  EXPECT_STREQ(tavrin_v2_runtime_git_commit(), info.source_revision);
  EXPECT_STREQ(tavrin_v2_runtime_transport_provider_name(), info.transport_provider);
  EXPECT_STREQ(tavrin_v2_runtime_allocator_backend_name(), info.allocator_backend);
  EXPECT_STREQ(tavrin_v2_runtime_docs_hint(), info.docs_hint);
  EXPECT_STREQ(tavrin_v2_runtime_transport_profile_name(), info.transport_profile);
  EXPECT_EQ(tavrin_v2_runtime_transport_profile_version(), 1u);
  // The build string is version "+" profile "." revision.
  EXPECT_EQ(std::string(info.build), std::string(info.version) + "+quillmark-default." + info.source_revision);
  // Every named feature but jemalloc.
  EXPECT_EQ(info.feature_flags, 0x1FFFFFFu & ~static_cast<uint32_t>(TAVRIN_V2_RUNTIME_FEATURE_JEMALLOC));
}

// --- surfaces -------------------------------------------------------------

TEST(Surfaces, NamesAndMasks) {
  struct Case {
    uint32_t surface;
    const char* name;
    uint32_t mask;
  };
  const Case cases[] = {
      {0, "unknown", 0},
      {TAVRIN_V2_RUNTIME_SURFACE_DISCOVERY, "discovery", 0x139200},
      {TAVRIN_V2_RUNTIME_SURFACE_OBSERVE, "observe", 0x699C04},
      {TAVRIN_V2_RUNTIME_SURFACE_EVENT_LOG, "event_log", 0x99800},
      {TAVRIN_V2_RUNTIME_SURFACE_CONTROL, "control", 0x5F010},
      {TAVRIN_V2_RUNTIME_SURFACE_REQUEST_DRIVER, "request_driver", 0xA9},
      {6, "unknown", 0},
      {0xFFFFFFFFu, "unknown", 0},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(tavrin_v2_runtime_surface_profile_name(c.surface), c.name) << c.surface;
    EXPECT_EQ(tavrin_v2_runtime_surface_required_features(c.surface), c.mask) << c.surface;
  }
}

TEST(Surfaces, CheckFeatures) {
  struct Case {
    uint32_t available, surface;
    int32_t complete;
    uint32_t missing;
  };
  const Case cases[] = {
      {kFeatures, 2, 1, 0},
      {0, 5, 0, 0xA9},
      {0xA9, 5, 1, 0},
      {0xA8, 5, 0, 0x1},
      {0x1FFFFFF, 1, 1, 0},
      {kFeatures & ~0x20000u, 1, 0, 0x20000},  // no route catalog: discovery incomplete
      {0, 6, 0, 0},                            // not a surface
      {kFeatures, 0, 0, 0},
      {kFeatures, 6, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "available 0x" << std::hex << c.available << " surface " << c.surface);
    uint32_t missing = 0xDEADBEEF;
    EXPECT_EQ(tavrin_v2_runtime_surface_check_features(c.available, c.surface, &missing), c.complete);
    EXPECT_EQ(missing, c.missing);
    EXPECT_EQ(tavrin_v2_runtime_surface_check_features(c.available, c.surface, nullptr), c.complete);
  }
  // The library's own features complete every surface.
  for (uint32_t s = 1; s <= 5; ++s) {
    EXPECT_EQ(tavrin_v2_runtime_surface_check_features(kFeatures, s, nullptr), 1) << s;
  }
}

// --- lifecycle log ----------------------------------------------------------

using tavrin_test::ScopedEnv;

TEST(LifecycleLog, OnlyExactlyOneSwitchesItOn) {
  struct Case {
    const char* value;
    int enabled;
  };
  const Case cases[] = {
      {"1", 1}, {"1 ", 0}, {" 1", 0}, {"10", 0}, {"", 0}, {"0", 0}, {"true", 0}, {nullptr, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tavrin_v2_runtime_lifecycle_log_enabled(c.value), c.enabled) << (c.value ? c.value : "(null)");
  }
}

#if defined(__linux__)
TEST(LifecycleLog, LinuxBuildWritesNothing) {
  ScopedEnv env("TAVRIN_V2_RUNTIME_LIFECYCLE_LOG", "1");
  testing::internal::CaptureStderr();
  tavrin_v2_runtime_lifecycle_log_at("runtime_created", "v2/src/runtime.cc", 4574);
  tavrin_v2_runtime_lifecycle_log_at("runtime_started", "v2/src/runtime.cc", 5136);
  tavrin_v2_runtime_lifecycle_log_at(nullptr, nullptr, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
#endif

}  // namespace
