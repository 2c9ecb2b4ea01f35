// Network options: validation, application before the first snapshot, the
// network config and the runtime config view.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "tavrin_runtime_v2.h"
#include "v2/src/host/alloc.h"
#include "v2/src/runtime/internal.h"
#include "v2/src/runtime/network.h"

namespace {

using tavrin::v2::port::MutexLock;

constexpr uint64_t kAllFlags = 0x1F;
constexpr uint64_t kSentinel = 0xA5A5A5A5A5A5A5A5ull;

tavrin_v2_network_options_t explicit_options() {
  tavrin_v2_network_options_t o = {};
  o.struct_size = sizeof(o);
  o.flags = kAllFlags;
  o.mode = TAVRIN_V2_NETWORK_MODE_EXPLICIT;
  o.bind_host = "10.0.0.5";
  o.advertise_host = "node-a.example.net";
  o.bind_port = 7000;
  o.advertise_port = 7001;
  return o;
}

tavrin_v2_network_options_t plain_options(int32_t mode) {
  tavrin_v2_network_options_t o = {};
  o.struct_size = sizeof(o);
  o.flags = TAVRIN_V2_NETWORK_OPTION_MODE;
  o.mode = mode;
  return o;
}

struct ValidationCase {
  const char* name;
  tavrin_v2_network_options_t options;
  uint32_t code;
  uint64_t detail;
};

template <typename Edit>
ValidationCase with(const char* name, tavrin_v2_network_options_t o, uint32_t code, uint64_t detail, Edit edit) {
  edit(o);
  return {name, o, code, detail};
}

const std::string kLongHost(255, 'h');
const std::string kTooLongHost(256, 'h');
const std::string kLongIpv4 = std::string(252, '0') + "1.2.3";  // first part far too long

std::vector<ValidationCase> validation_cases() {
  const auto ex = explicit_options();
  const auto local = plain_options(TAVRIN_V2_NETWORK_MODE_LOCAL_ONLY);
  const auto none = plain_options(TAVRIN_V2_NETWORK_MODE_NO_LISTENER);
  using O = tavrin_v2_network_options_t;
  return {
      // 1: missing or too small.
      with("size 0", none, 1, 0, [](O& o) { o.struct_size = 0; }),
      with("size 23", none, 1, 0, [](O& o) { o.struct_size = 23; }),
      // 2: unknown flags, reported without the known ones.
      with("flag 0x20", ex, 2, 0x20, [](O& o) { o.flags |= 0x20; }),
      with("high flag", none, 2, 1ull << 63, [](O& o) { o.flags |= 1ull << 63; }),
      with("unknown before size", none, 2, 0x40, [](O& o) {
        o.flags = 0x40;
        o.struct_size = 24;
      }),
      // 3 and 4: the mode.
      with("mode flag missing", none, 3, 1, [](O& o) { o.flags = 0; }),
      with("mode flag missing, address flags", ex, 3, 1, [](O& o) { o.flags = 0x1E; }),
      with("mode 0", none, 4, 1, [](O& o) { o.mode = 0; }),
      with("mode 4", none, 4, 1, [](O& o) { o.mode = 4; }),
      with("mode -1", none, 4, 1, [](O& o) { o.mode = -1; }),
      // 5: reserved words.
      with("reserved", ex, 5, 0, [](O& o) { o.reserved = 1; }),
      with("reserved2", ex, 5, 0, [](O& o) { o.reserved2 = 1; }),
      with("reserved2 in a larger record", none, 5, 0, [](O& o) {
        o.struct_size = 4096;
        o.reserved2 = 9;
      }),
      with("reserved before size coverage", ex, 5, 0, [](O& o) {
        o.struct_size = 24;
        o.reserved = 2;
      }),
      // 6: the declared size misses a flagged field.
      with("size 24, bind host", ex, 6, 0x3, [](O& o) {
        o.struct_size = 24;
        o.flags = 0x3;
      }),
      with("size 39, advertise host", ex, 6, 0x9, [](O& o) {
        o.struct_size = 39;
        o.flags = 0x9;
      }),
      with("size 41, bind port", ex, 6, 0x1F, [](O& o) { o.struct_size = 41; }),
      with("size 43, advertise port", ex, 6, 0x11, [](O& o) {
        o.struct_size = 43;
        o.flags = 0x11;
      }),
      with("size 24, mode 1 with flags", local, 6, 0x5, [](O& o) {
        o.struct_size = 24;
        o.flags = 0x5;
      }),
      // 7: address flags outside mode 3.
      with("mode 1, bind host flag", local, 7, 0x2, [](O& o) { o.flags = 0x3; }),
      with("mode 2, every flag", none, 7, 0x1E, [](O& o) { o.flags = kAllFlags; }),
      // 8: mode 3 without a required part.
      with("mode 3, mode flag only", ex, 8, 0x1E, [](O& o) { o.flags = 0x1; }),
      with("mode 3, no advertise", ex, 8, 0x18, [](O& o) { o.flags = 0x7; }),
      // 9: bind host.
      with("bind 10.0.0.256", ex, 9, 0x2, [](O& o) { o.bind_host = "10.0.0.256"; }),
      with("bind 1.2.3", ex, 9, 0x2, [](O& o) { o.bind_host = "1.2.3"; }),
      with("bind 1.2.3.4.5", ex, 9, 0x2, [](O& o) { o.bind_host = "1.2.3.4.5"; }),
      with("bind trailing dot", ex, 9, 0x2, [](O& o) { o.bind_host = "1.2.3.4."; }),
      with("bind double dot", ex, 9, 0x2, [](O& o) { o.bind_host = "1..2.3"; }),
      with("bind four digits", ex, 9, 0x2, [](O& o) { o.bind_host = "0001.2.3.4"; }),
      with("bind trailing space", ex, 9, 0x2, [](O& o) { o.bind_host = "1.2.3.4 "; }),
      with("bind leading sign", ex, 9, 0x2, [](O& o) { o.bind_host = "+1.2.3.4"; }),
      with("bind name", ex, 9, 0x2, [](O& o) { o.bind_host = "localhost"; }),
      with("bind ipv6", ex, 9, 0x2, [](O& o) { o.bind_host = "::"; }),
      with("bind empty", ex, 9, 0x2, [](O& o) { o.bind_host = ""; }),
      with("bind null", ex, 9, 0x2, [](O& o) { o.bind_host = nullptr; }),
      with("bind too long", ex, 9, 0x2, [](O& o) { o.bind_host = kLongIpv4.c_str(); }),
      with("bind bad before advertise bad", ex, 9, 0x2, [](O& o) {
        o.bind_host = "x";
        o.advertise_host = "::";
      }),
      // 10: advertise host.
      with("advertise ::", ex, 10, 0x8, [](O& o) { o.advertise_host = "::"; }),
      with("advertise 0.0.0.0", ex, 10, 0x8, [](O& o) { o.advertise_host = "0.0.0.0"; }),
      with("advertise [::]", ex, 10, 0x8, [](O& o) { o.advertise_host = "[::]"; }),
      with("advertise ::0", ex, 10, 0x8, [](O& o) { o.advertise_host = "::0"; }),
      with("advertise long zeros", ex, 10, 0x8, [](O& o) { o.advertise_host = "0:0:0:0:0:0:0:0"; }),
      with("advertise empty", ex, 10, 0x8, [](O& o) { o.advertise_host = ""; }),
      with("advertise null", ex, 10, 0x8, [](O& o) { o.advertise_host = nullptr; }),
      with("advertise 256 bytes", ex, 10, 0x8, [](O& o) { o.advertise_host = kTooLongHost.c_str(); }),
      with("advertise bad before ports", ex, 10, 0x8, [](O& o) {
        o.advertise_host = "::";
        o.bind_port = 0;
      }),
      // 8 again: ports, bind port first.
      with("bind port 0", ex, 8, 0x4, [](O& o) { o.bind_port = 0; }),
      with("advertise port 0", ex, 8, 0x10, [](O& o) { o.advertise_port = 0; }),
      with("both ports 0", ex, 8, 0x4, [](O& o) { o.bind_port = o.advertise_port = 0; }),
      // 11: address fields set without their flags, as far as the size covers.
      with("mode 1, bind port", local, 11, 0x1E, [](O& o) { o.bind_port = 7000; }),
      with("mode 1, advertise port", local, 11, 0x1E, [](O& o) { o.advertise_port = 1; }),
      with("mode 2, bind host", none, 11, 0x1E, [](O& o) { o.bind_host = "10.0.0.5"; }),
      with("mode 2, advertise host", none, 11, 0x1E, [](O& o) { o.advertise_host = "a"; }),
      with("mode 1, size 42, bind port", local, 11, 0x1E, [](O& o) {
        o.struct_size = 42;
        o.bind_port = 7000;
      }),
      // Valid records.
      with("mode 1", local, 0, 0, [](O&) {}),
      with("mode 2", none, 0, 0, [](O&) {}),
      with("mode 3", ex, 0, 0, [](O&) {}),
      with("size 24 ignores the rest", none, 0, 0, [](O& o) {
        o.struct_size = 24;
        o.bind_host = "garbage";
        o.advertise_host = "garbage";
        o.bind_port = o.advertise_port = 1;
        o.reserved2 = 7;
      }),
      with("size 41 ignores the ports", local, 0, 0, [](O& o) {
        o.struct_size = 41;
        o.bind_port = 7000;
        o.advertise_port = 7000;
      }),
      with("size 44 ignores reserved2", ex, 0, 0, [](O& o) {
        o.struct_size = 44;
        o.reserved2 = 3;
      }),
      with("larger record", ex, 0, 0, [](O& o) { o.struct_size = 4096; }),
      with("bind leading zeros", ex, 0, 0, [](O& o) { o.bind_host = "001.002.003.004"; }),
      with("bind wildcard", ex, 0, 0, [](O& o) { o.bind_host = "0.0.0.0"; }),
      with("bind 255.255.255.255", ex, 0, 0, [](O& o) { o.bind_host = "255.255.255.255"; }),
      with("advertise ::1", ex, 0, 0, [](O& o) { o.advertise_host = "::1"; }),
      with("advertise 255 bytes", ex, 0, 0, [](O& o) { o.advertise_host = kLongHost.c_str(); }),
      with("advertise ipv4", ex, 0, 0, [](O& o) { o.advertise_host = "192.0.2.7"; }),
  };
}

TEST(NetworkValidation, CodesAndDetails) {
  for (const ValidationCase& c : validation_cases()) {
    SCOPED_TRACE(c.name);
    tavrin_v2_option_validation_t v;
    memset(&v, 0xA5, sizeof(v));
    v.struct_size = sizeof(v);
    const tavrin_v2_status_t status = tavrin_v2_runtime_validate_network_options(&c.options, &v);
    EXPECT_EQ(status, c.code == 0 ? TAVRIN_V2_STATUS_OK : TAVRIN_V2_STATUS_INVALID_ARG);
    EXPECT_EQ(v.struct_size, 24u);
    EXPECT_EQ(v.code, c.code);
    EXPECT_EQ(v.reserved, 0u);
    EXPECT_EQ(v.detail, c.detail);
    // The verdict does not depend on whether a record is given.
    EXPECT_EQ(tavrin_v2_runtime_validate_network_options(&c.options, nullptr), status);
  }
}

TEST(NetworkValidation, NullOptionsAreCodeOne) {
  tavrin_v2_option_validation_t v = {sizeof(v), 99, 99, 99};
  EXPECT_EQ(tavrin_v2_runtime_validate_network_options(nullptr, &v), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(v.code, 1u);
  EXPECT_EQ(v.reserved, 0u);
  EXPECT_EQ(v.detail, 0u);
  EXPECT_EQ(tavrin_v2_runtime_validate_network_options(nullptr, nullptr), TAVRIN_V2_STATUS_INVALID_ARG);
}

TEST(NetworkValidation, RecordFollowsItsDeclaredSize) {
  auto bad = explicit_options();
  bad.flags |= 0x100;
  struct SizeCase {
    size_t declared;
    bool code_written;
    bool reserved_written;
    bool detail_written;
  } cases[] = {
      {0, true, true, true},      {24, true, true, true}, {1000, true, true, true},
      {16, true, true, false},    {12, true, false, false}, {8, false, false, false},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.declared);
    tavrin_v2_option_validation_t v;
    v.struct_size = c.declared;
    v.code = 0xA5A5A5A5u;
    v.reserved = 0xA5A5A5A5u;
    v.detail = kSentinel;
    EXPECT_EQ(tavrin_v2_runtime_validate_network_options(&bad, &v), TAVRIN_V2_STATUS_INVALID_ARG);
    EXPECT_EQ(v.struct_size, 24u);
    EXPECT_EQ(v.code, c.code_written ? 2u : 0xA5A5A5A5u);
    EXPECT_EQ(v.reserved, c.reserved_written ? 0u : 0xA5A5A5A5u);
    EXPECT_EQ(v.detail, c.detail_written ? 0x100u : kSentinel);
  }
}

TEST(NetworkValidation, ValidOptionsResetAStaleRecord) {
  tavrin_v2_option_validation_t v = {sizeof(v), 8, 5, 0x10};
  const auto o = explicit_options();
  EXPECT_EQ(tavrin_v2_runtime_validate_network_options(&o, &v), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(v.code, 0u);
  EXPECT_EQ(v.reserved, 0u);
  EXPECT_EQ(v.detail, 0u);
}

TEST(NetworkHosts, Ipv4AndWildcard) {
  EXPECT_EQ(tavrin_v2_network_host_is_ipv4("127.0.0.1"), 1);
  EXPECT_EQ(tavrin_v2_network_host_is_ipv4("1.2.3.04"), 1);
  EXPECT_EQ(tavrin_v2_network_host_is_ipv4("1.2.3.-4"), 0);
  EXPECT_EQ(tavrin_v2_network_host_is_ipv4("1.2.3.999"), 0);
  EXPECT_EQ(tavrin_v2_network_host_is_ipv4(nullptr), 0);
  for (const char* w : {"0.0.0.0", "::", "[::]", "::0", "0:0:0:0:0:0:0:0"}) {
    EXPECT_EQ(tavrin_v2_network_host_is_wildcard(w), 1) << w;
  }
  for (const char* w : {"::1", "0.0.0.1", "[::", "00.0.0.0", "", "0:0:0:0:0:0:0:0:0"}) {
    EXPECT_EQ(tavrin_v2_network_host_is_wildcard(w), 0) << w;
  }
  EXPECT_EQ(tavrin_v2_network_host_is_wildcard(nullptr), 0);
}

class RuntimeNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    tavrin_v2_runtime_create_options_t options = {"alpha", "beta", 7, 300};
    runtime_ = tavrin_v2_runtime_create(&options);
    ASSERT_NE(runtime_, nullptr);
  }
  void TearDown() override {
    tavrin_v2_alloc_fail_nth(0);
    if (runtime_ != nullptr) {
      runtime_->route_count = 0;  // tests that fake a count hold no routes
      tavrin_v2_runtime_destroy(runtime_);
    }
  }

  tavrin_v2_network_config_t network() {
    tavrin_v2_network_config_t out;
    memset(&out, 0xA5, sizeof(out));
    out.struct_size = sizeof(out);
    EXPECT_EQ(tavrin_v2_runtime_get_network_config(runtime_, &out), TAVRIN_V2_STATUS_OK);
    EXPECT_EQ(out.struct_size, 40u);
    EXPECT_EQ(out.reserved, 0u);
    return out;
  }

  tavrin_v2_runtime_config_t config() {
    tavrin_v2_runtime_config_t out;
    memset(&out, 0xA5, sizeof(out));
    out.struct_size = sizeof(out);
    EXPECT_EQ(tavrin_v2_runtime_get_config(runtime_, &out), TAVRIN_V2_STATUS_OK);
    EXPECT_EQ(out.struct_size, 128u);
    EXPECT_EQ(out.reserved_zero, 0u);
    return out;
  }

  tavrin_v2_runtime_t* runtime_ = nullptr;
};

TEST_F(RuntimeNetwork, NothingAppliedReadsAsZero) {
  const tavrin_v2_network_config_t n = network();
  EXPECT_EQ(n.mode, 0u);
  EXPECT_EQ(n.configured, 0u);
  EXPECT_EQ(n.bind_host, nullptr);
  EXPECT_EQ(n.advertise_host, nullptr);
  EXPECT_EQ(n.bind_port, 0);
  EXPECT_EQ(n.advertise_port, 0);
}

TEST_F(RuntimeNetwork, ApplyCopiesTheHostsAndTheLastOneCounts) {
  char bind[] = "10.0.0.5";
  char advertise[] = "node-a.example.net";
  auto o = explicit_options();
  o.bind_host = bind;
  o.advertise_host = advertise;
  ASSERT_EQ(tavrin_v2_runtime_apply_network_options(runtime_, &o), TAVRIN_V2_STATUS_OK);
  bind[0] = 'X';
  advertise[0] = 'X';
  tavrin_v2_network_config_t n = network();
  EXPECT_EQ(n.mode, 3u);
  EXPECT_EQ(n.configured, 1u);
  EXPECT_STREQ(n.bind_host, "10.0.0.5");
  EXPECT_STREQ(n.advertise_host, "node-a.example.net");
  EXPECT_EQ(n.bind_port, 7000);
  EXPECT_EQ(n.advertise_port, 7001);
  EXPECT_EQ(n.bind_host, runtime_->network.bind_host);  // the runtime's storage, not a copy

  // Mode 2 drops the addresses of the earlier mode 3.
  const auto none = plain_options(TAVRIN_V2_NETWORK_MODE_NO_LISTENER);
  ASSERT_EQ(tavrin_v2_runtime_apply_network_options(runtime_, &none), TAVRIN_V2_STATUS_OK);
  n = network();
  EXPECT_EQ(n.mode, 2u);
  EXPECT_EQ(n.configured, 1u);
  EXPECT_EQ(n.bind_host, nullptr);
  EXPECT_EQ(n.advertise_host, nullptr);
  EXPECT_EQ(n.bind_port, 0);
  EXPECT_EQ(n.advertise_port, 0);

  const auto local = plain_options(TAVRIN_V2_NETWORK_MODE_LOCAL_ONLY);
  ASSERT_EQ(tavrin_v2_runtime_apply_network_options(runtime_, &local), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(network().mode, 1u);
}

TEST_F(RuntimeNetwork, RefusalsKeepTheOldState) {
  const auto good = explicit_options();
  ASSERT_EQ(tavrin_v2_runtime_apply_network_options(runtime_, &good), TAVRIN_V2_STATUS_OK);

  auto bad = explicit_options();
  bad.advertise_host = "::";
  EXPECT_EQ(tavrin_v2_runtime_apply_network_options(runtime_, &bad), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_runtime_apply_network_options(runtime_, nullptr), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_runtime_apply_network_options(nullptr, &good), TAVRIN_V2_STATUS_INVALID_ARG);

  // Either host copy failing leaves the applied options in place.
  auto other = explicit_options();
  other.bind_host = "10.9.9.9";
  other.bind_port = 9;
  for (uint64_t nth : {1u, 2u}) {
    SCOPED_TRACE(nth);
    tavrin_v2_alloc_fail_nth(nth);
    EXPECT_EQ(tavrin_v2_runtime_apply_network_options(runtime_, &other), TAVRIN_V2_STATUS_NOMEM);
    tavrin_v2_alloc_fail_nth(0);
  }

  const tavrin_v2_network_config_t n = network();
  EXPECT_EQ(n.mode, 3u);
  EXPECT_STREQ(n.bind_host, "10.0.0.5");
  EXPECT_STREQ(n.advertise_host, "node-a.example.net");
  EXPECT_EQ(n.bind_port, 7000);
}

TEST_F(RuntimeNetwork, ApplyOnlyBeforeStartAndBeforeTheFirstSnapshot) {
  struct StateCase {
    const char* name;
    uint32_t state;
    uint32_t snapshot_present;
  } cases[] = {
      {"snapshot applied", TAVRIN_V2_RUNTIME_CREATED, 1},
      {"started", TAVRIN_V2_RUNTIME_STARTED, 0},
      {"stopped", TAVRIN_V2_RUNTIME_STOPPED, 0},
      {"stopped with snapshot", TAVRIN_V2_RUNTIME_STOPPED, 1},
  };
  const auto local = plain_options(TAVRIN_V2_NETWORK_MODE_LOCAL_ONLY);
  ASSERT_EQ(tavrin_v2_runtime_apply_network_options(runtime_, &local), TAVRIN_V2_STATUS_OK);
  const auto good = explicit_options();
  auto bad = good;
  bad.mode = 9;
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      MutexLock lock(&runtime_->lock);
      runtime_->state = c.state;
      runtime_->snapshot_present = c.snapshot_present;
    }
    EXPECT_EQ(tavrin_v2_runtime_apply_network_options(runtime_, &good), TAVRIN_V2_STATUS_BAD_STATE);
    // Invalid options are refused before the state is looked at.
    EXPECT_EQ(tavrin_v2_runtime_apply_network_options(runtime_, &bad), TAVRIN_V2_STATUS_INVALID_ARG);
    EXPECT_EQ(network().mode, 1u);
  }
  MutexLock lock(&runtime_->lock);
  runtime_->state = TAVRIN_V2_RUNTIME_CREATED;
  runtime_->snapshot_present = 0;
}

TEST_F(RuntimeNetwork, NetworkConfigFollowsItsDeclaredSize) {
  const auto good = explicit_options();
  ASSERT_EQ(tavrin_v2_runtime_apply_network_options(runtime_, &good), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(tavrin_v2_runtime_get_network_config(runtime_, nullptr), TAVRIN_V2_STATUS_INVALID_ARG);
  tavrin_v2_network_config_t n = {};
  EXPECT_EQ(tavrin_v2_runtime_get_network_config(nullptr, &n), TAVRIN_V2_STATUS_INVALID_ARG);

  memset(&n, 0xA5, sizeof(n));
  n.struct_size = 16;
  ASSERT_EQ(tavrin_v2_runtime_get_network_config(runtime_, &n), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(n.struct_size, 40u);
  EXPECT_EQ(n.mode, 3u);
  EXPECT_EQ(n.configured, 1u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(n.bind_host), static_cast<uintptr_t>(kSentinel));
  EXPECT_EQ(n.bind_port, 0xA5A5);

  memset(&n, 0xA5, sizeof(n));
  n.struct_size = 34;  // through bind_port
  ASSERT_EQ(tavrin_v2_runtime_get_network_config(runtime_, &n), TAVRIN_V2_STATUS_OK);
  EXPECT_STREQ(n.advertise_host, "node-a.example.net");
  EXPECT_EQ(n.bind_port, 7000);
  EXPECT_EQ(n.advertise_port, 0xA5A5);
  EXPECT_EQ(n.reserved, 0xA5A5A5A5u);

  for (size_t declared : {size_t{0}, size_t{4096}}) {
    memset(&n, 0xA5, sizeof(n));
    n.struct_size = declared;
    ASSERT_EQ(tavrin_v2_runtime_get_network_config(runtime_, &n), TAVRIN_V2_STATUS_OK);
    EXPECT_EQ(n.struct_size, 40u);
    EXPECT_EQ(n.advertise_port, 7001);
    EXPECT_EQ(n.reserved, 0u);
  }
}

TEST_F(RuntimeNetwork, ConfigViewOfAFreshRuntime) {
  EXPECT_EQ(tavrin_v2_runtime_get_config(runtime_, nullptr), TAVRIN_V2_STATUS_INVALID_ARG);
  tavrin_v2_runtime_config_t unused = {};
  EXPECT_EQ(tavrin_v2_runtime_get_config(nullptr, &unused), TAVRIN_V2_STATUS_INVALID_ARG);

  const tavrin_v2_runtime_config_t c = config();
  EXPECT_STREQ(c.label_primary, "alpha");
  EXPECT_STREQ(c.label_secondary, "beta");
  EXPECT_EQ(c.label_primary, runtime_->label_primary);  // the runtime's own copy
  EXPECT_EQ(c.label_flag, 1u);
  EXPECT_EQ(c.queue_capacity, 512);
  EXPECT_EQ(c.request_max_frame_size, 4u << 20);
  EXPECT_EQ(c.state, TAVRIN_V2_RUNTIME_CREATED);
  EXPECT_EQ(c.snapshot_present, 0u);
  EXPECT_EQ(c.generation, 0u);
  EXPECT_EQ(c.route_count, 0u);
  EXPECT_EQ(c.local_host, nullptr);
  EXPECT_EQ(c.local_port, 0);
  EXPECT_EQ(c.base_ingress_mode, 0u);
  EXPECT_EQ(c.base_local_delivery_mode, 0u);
  EXPECT_EQ(c.base_remote_outbound_mode, 0u);
  EXPECT_EQ(c.base_remote_outbound_reply_reserve_slots, 0u);
  EXPECT_EQ(c.ingress_mode, 0u);
  EXPECT_EQ(c.local_delivery_mode, 0u);
  EXPECT_EQ(c.remote_outbound_mode, 0u);
  EXPECT_EQ(c.remote_outbound_reply_reserve_slots, 0u);
}

TEST(RuntimeConfigView, NullLabelsReadAsEmptyAndFlagZero) {
  tavrin_v2_runtime_create_options_t options = {nullptr, nullptr, 0, 0};
  tavrin_v2_runtime_t* runtime = tavrin_v2_runtime_create(&options);
  ASSERT_NE(runtime, nullptr);
  tavrin_v2_runtime_config_t c = {};
  c.struct_size = sizeof(c);
  ASSERT_EQ(tavrin_v2_runtime_get_config(runtime, &c), TAVRIN_V2_STATUS_OK);
  ASSERT_NE(c.label_primary, nullptr);
  ASSERT_NE(c.label_secondary, nullptr);
  EXPECT_STREQ(c.label_primary, "");
  EXPECT_STREQ(c.label_secondary, "");
  EXPECT_EQ(c.label_flag, 0u);
  EXPECT_EQ(c.queue_capacity, 4096);
  tavrin_v2_runtime_destroy(runtime);
}

TEST_F(RuntimeNetwork, ConfigViewReportsPoliciesStateAndBinding) {
  tavrin_v2_overload_policy_t policy = {};
  policy.struct_size = sizeof(policy);
  policy.remote_outbound_mode = TAVRIN_V2_OVERLOAD_MODE_DROP_ONE_WAY_FIRST;
  policy.remote_outbound_reply_reserve_slots = 17;
  ASSERT_EQ(tavrin_v2_runtime_apply_overload_policy(runtime_, &policy), TAVRIN_V2_STATUS_OK);

  tavrin_v2_runtime_config_t c = config();
  EXPECT_EQ(c.base_ingress_mode, 0u);
  EXPECT_EQ(c.base_local_delivery_mode, 0u);
  EXPECT_EQ(c.base_remote_outbound_mode, 2u);
  EXPECT_EQ(c.base_remote_outbound_reply_reserve_slots, 17u);
  EXPECT_EQ(c.ingress_mode, 0u);
  EXPECT_EQ(c.local_delivery_mode, 0u);
  EXPECT_EQ(c.remote_outbound_mode, 2u);
  EXPECT_EQ(c.remote_outbound_reply_reserve_slots, 17u);

  // What an accepted snapshot and start leave behind, every value distinct
  // so a field read from the wrong place shows.
  {
    MutexLock lock(&runtime_->lock);
    runtime_->state = TAVRIN_V2_RUNTIME_STARTED;
    runtime_->snapshot_present = 1;
    runtime_->active_generation = 41;
    runtime_->route_count = 3;
    runtime_->local_binding_host = tavrin_v2_runtime_dup_cstr("127.0.0.9");
    runtime_->local_binding_port = 6553;
    runtime_->base_policy = {11, 12, 13, 14};
    runtime_->effective_policy = {21, 22, 23, 24};
  }
  c = config();
  EXPECT_EQ(c.state, TAVRIN_V2_RUNTIME_STARTED);
  EXPECT_EQ(c.snapshot_present, 1u);
  EXPECT_EQ(c.generation, 41u);
  EXPECT_EQ(c.route_count, 3u);
  EXPECT_EQ(c.local_host, runtime_->local_binding_host);  // points into the runtime
  EXPECT_STREQ(c.local_host, "127.0.0.9");
  EXPECT_EQ(c.local_port, 6553);
  EXPECT_EQ(c.base_ingress_mode, 11u);
  EXPECT_EQ(c.base_local_delivery_mode, 12u);
  EXPECT_EQ(c.base_remote_outbound_mode, 13u);
  EXPECT_EQ(c.base_remote_outbound_reply_reserve_slots, 14u);
  EXPECT_EQ(c.ingress_mode, 21u);
  EXPECT_EQ(c.local_delivery_mode, 22u);
  EXPECT_EQ(c.remote_outbound_mode, 23u);
  EXPECT_EQ(c.remote_outbound_reply_reserve_slots, 24u);
  EXPECT_STREQ(c.label_primary, "alpha");

  MutexLock lock(&runtime_->lock);
  runtime_->state = TAVRIN_V2_RUNTIME_CREATED;
}

TEST_F(RuntimeNetwork, ConfigViewFollowsItsDeclaredSize) {
  tavrin_v2_runtime_config_t c;
  memset(&c, 0xA5, sizeof(c));
  c.struct_size = 28;  // through label_flag
  ASSERT_EQ(tavrin_v2_runtime_get_config(runtime_, &c), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(c.struct_size, 128u);
  EXPECT_STREQ(c.label_secondary, "beta");
  EXPECT_EQ(c.label_flag, 1u);
  EXPECT_EQ(static_cast<uint32_t>(c.queue_capacity), 0xA5A5A5A5u);
  EXPECT_EQ(c.remote_outbound_reply_reserve_slots, kSentinel);

  memset(&c, 0xA5, sizeof(c));
  c.struct_size = 120;  // all but the effective reply reserve
  ASSERT_EQ(tavrin_v2_runtime_get_config(runtime_, &c), TAVRIN_V2_STATUS_OK);
  EXPECT_EQ(c.remote_outbound_mode, 0u);
  EXPECT_EQ(c.local_host, nullptr);
  EXPECT_EQ(c.remote_outbound_reply_reserve_slots, kSentinel);

  for (size_t declared : {size_t{0}, size_t{4096}}) {
    memset(&c, 0xA5, sizeof(c));
    c.struct_size = declared;
    ASSERT_EQ(tavrin_v2_runtime_get_config(runtime_, &c), TAVRIN_V2_STATUS_OK);
    EXPECT_EQ(c.struct_size, 128u);
    EXPECT_EQ(c.remote_outbound_reply_reserve_slots, 0u);
  }
}

}  // namespace
