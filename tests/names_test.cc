// Words of every enumeration and flag, and the rendering of flag sets.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "tavrin_runtime_v2.h"
#include "v2/src/host/names.h"

namespace {

using NameFn = const char* (*)(int32_t);

struct Word {
  int32_t value;
  const char* word;
};

struct Enumeration {
  const char* function;
  NameFn name;
  std::vector<Word> words;
  std::vector<int32_t> unknown;  // values just outside the table and in its gaps
};

// Hosts compare these words, so every one is checked.
const std::vector<Enumeration>& enumerations() {
  static const std::vector<Enumeration> all = {
      {"status",
       tavrin_v2_status_name,
       {{0, "ok"},
        {-1, "invalid_arg"},
        {-2, "nomem"},
        {-3, "bad_state"},
        {-4, "stale_generation"},
        {-5, "io"},
        {-6, "would_block"},
        {-7, "closed"},
        {-8, "feature_unavailable"}},
       {1, -9, -100}},
      {"runtime_state", tavrin_v2_runtime_state_name, {{0, "created"}, {1, "started"}, {2, "stopped"}}, {-1, 3}},
      {"transport_apply_reason",
       tavrin_v2_transport_apply_reason_name,
       {{0, "none"},
        {1, "invalid_argument"},
        {2, "feature_unavailable"},
        {4, "runtime_not_configurable"},
        {5, "security_mode_change_requires_recreate"},
        {6, "stale_credential_generation"},
        {7, "credential_rejected"},
        {8, "resource_failure"},
        {9, "adapter_rejected"}},
       {-1, 3, 10}},
      {"overload_mode",
       tavrin_v2_overload_mode_name,
       {{0, "reject"}, {1, "drop_expired_first"}, {2, "drop_one_way_first"}},
       {-1, 3}},
      {"route_strategy",
       tavrin_v2_route_strategy_name,
       {{0, "unspecified"}, {1, "single_owner"}, {2, "weighted_round_robin"}, {3, "rendezvous_hash"}},
       {-1, 4}},
      {"monitor_event_kind",
       tavrin_v2_monitor_event_kind_name,
       {{1, "started"},
        {2, "stopped"},
        {3, "control_applied"},
        {4, "control_rejected"},
        {5, "queue_rejected"},
        {6, "endpoint_unavailable"},
        {7, "remote_response_forwarded"},
        {8, "remote_deadletter_forwarded"},
        {9, "remote_reply_timeout"},
        {10, "late_remote_reply_dropped"},
        {11, "remote_transport_failed"},
        {12, "auth_config_applied"},
        {13, "authentication_accepted"},
        {14, "authentication_denied"},
        {15, "authorization_accepted"},
        {16, "authorization_denied"},
        {17, "auth_policy_applied"},
        {18, "lane_frames_dropped"}},
       {0, 19}},
      {"monitor_queue_scope",
       tavrin_v2_monitor_queue_scope_name,
       {{1, "ingress"}, {2, "local_delivery"}, {3, "remote_outbound"}},
       {0, 4}},
      {"monitor_queue_reject_detail",
       tavrin_v2_monitor_queue_reject_detail_name,
       {{0, "none"}, {1, "queue_full"}, {2, "remote_reply_reserve"}, {3, "frame_too_large"}, {4, "stream_lost"}},
       {-1, 5}},
      {"deadletter_reason",
       tavrin_v2_deadletter_reason_name,
       {{0, "unspecified"},
        {1, "no_active_snapshot"},
        {2, "route_miss"},
        {3, "no_responsible_host"},
        {4, "queue_rejected"},
        {5, "local_handoff_failed"},
        {6, "delivery_failed"},
        {7, "remote_transport_failed"},
        {8, "runtime_stopped"},
        {9, "invalid_envelope"},
        {10, "endpoint_unavailable"},
        {11, "remote_reply_timeout"},
        {12, "locality_mismatch"},
        {13, "expired_before_delivery"},
        {14, "one_way_dropped_by_policy"},
        {15, "remote_transport_security_failed"}},
       {-1, 16}},
      {"runtime_auth_role",
       tavrin_v2_runtime_auth_role_name,
       {{0, "none"}, {1, "viewer"}, {2, "operator"}, {3, "admin"}},
       {-1, 4}},
      {"runtime_auth_scope",
       tavrin_v2_runtime_auth_scope_name,
       {{1, "observe"}, {2, "control"}, {3, "admin"}},
       {0, 4}},
      {"runtime_auth_access_kind", tavrin_v2_runtime_auth_access_kind_name, {{1, "observe"}, {2, "control"}}, {0, 3}},
      {"runtime_auth_result_code",
       tavrin_v2_runtime_auth_result_code_name,
       {{0, "ok"}, {1, "unauthorized"}, {2, "forbidden"}, {3, "bad_request"}, {4, "bad_state"}},
       {-1, 5}},
      {"dubbing_job_state",
       tavrin_v2_dubbing_job_state_name,
       {{0, "none"}, {1, "queued"}, {2, "running"}, {3, "succeeded"}, {4, "failed"}, {5, "cancelled"}},
       {-1, 6}},
      {"dubbing_job_stage",
       tavrin_v2_dubbing_job_stage_name,
       {{0, "none"},
        {1, "preflight"},
        {2, "asr"},
        {3, "translation"},
        {4, "tts"},
        {5, "mux"},
        {6, "publish"}},
       {-1, 7}},
  };
  return all;
}

TEST(Names, EveryEnumerationWord) {
  for (const Enumeration& e : enumerations()) {
    for (const Word& w : e.words) {
      EXPECT_STREQ(e.name(w.value), w.word) << e.function << "(" << w.value << ")";
    }
  }
}

TEST(Names, ValuesOutsideATableAreUnknown) {
  for (const Enumeration& e : enumerations()) {
    std::vector<int32_t> values = e.unknown;
    // The extremes must not overflow the index arithmetic.
    values.push_back(INT32_MIN);
    values.push_back(INT32_MAX);
    values.push_back(INT32_MIN + 1);
    values.push_back(INT32_MAX - 1);
    for (int32_t v : values) {
      EXPECT_STREQ(e.name(v), "unknown") << e.function << "(" << v << ")";
    }
  }
}

struct FlagSet {
  const char* function;
  NameFn name;
  std::vector<Word> words;
  std::vector<int32_t> unnamed;
};

const std::vector<FlagSet>& flag_sets() {
  static const std::vector<FlagSet> all = {
      {"runtime_feature_flag",
       tavrin_v2_runtime_feature_flag_name,
       {{0x1, "request_pipe"},
        {0x2, "control_pipe"},
        {0x4, "monitor"},
        {0x8, "native_submit"},
        {0x10, "control_json"},
        {0x20, "remote_transport"},
        {0x40, "jemalloc"},
        {0x80, "delivered_request_pipe"},
        {0x100, "dubbing_jobs"},
        {0x200, "topology_snapshot"},
        {0x400, "monitor_snapshot"},
        {0x800, "event_log"},
        {0x1000, "auth_types"},
        {0x2000, "auth_config"},
        {0x4000, "auth_gate"},
        {0x8000, "auth_policy"},
        {0x10000, "auth_context"},
        {0x20000, "route_catalog"},
        {0x40000, "auth_control_apply"},
        {0x80000, "auth_observe_read"},
        {0x100000, "auth_discovery_read"},
        {0x200000, "auth_status_read"},
        {0x400000, "auth_security_read"},
        {0x800000, "file_lane"},
        {0x1000000, "stream_lane"}},
       {0, 0x3, 0x2000000, -1, INT32_MIN}},
      {"health_flag",
       tavrin_v2_health_flag_name,
       {{0x1, "process_alive"},
        {0x2, "runtime_started"},
        {0x4, "control_snapshot_present"},
        {0x8, "dataplane_ready"},
        {0x10, "transport_probe_only"},
        {0x20, "remote_outbound_saturated"},
        {0x40, "drained_route_present"}},
       {0, 0x3, 0x80, -1}},
      {"route_flag", tavrin_v2_route_flag_name, {{0, "none"}, {1, "prefer_local"}}, {2, 3, -1}},
      {"endpoint_flag",
       tavrin_v2_endpoint_flag_name,
       {{0, "none"}, {1, "local"}, {2, "unavailable"}},
       {3, 4, -1}},  // 3 is both bits: no single word
  };
  return all;
}

TEST(FlagNames, EveryNamedFlag) {
  for (const FlagSet& f : flag_sets()) {
    for (const Word& w : f.words) {
      EXPECT_STREQ(f.name(w.value), w.word) << f.function << "(" << w.value << ")";
    }
  }
}

TEST(FlagNames, UnnamedValuesGiveNull) {
  for (const FlagSet& f : flag_sets()) {
    for (int32_t v : f.unnamed) {
      EXPECT_EQ(f.name(v), nullptr) << f.function << "(" << v << ")";
    }
  }
}

// --- formatting ---------------------------------------------------------------

using FormatFn = size_t (*)(uint32_t, char*, size_t);

constexpr char kAllFeatures[] =
    "request_pipe,control_pipe,monitor,native_submit,control_json,delivered_request_pipe,dubbing_jobs,"
    "topology_snapshot,monitor_snapshot,route_catalog,event_log,auth_types,auth_config,auth_gate,auth_policy,"
    "auth_context,auth_control_apply,auth_observe_read,auth_discovery_read,auth_status_read,auth_security_read,"
    "file_lane,stream_lane,remote_transport,jemalloc";
constexpr char kAllHealth[] =
    "process_alive,runtime_started,control_snapshot_present,dataplane_ready,transport_probe_only,"
    "remote_outbound_saturated,drained_route_present";

struct FormatCase {
  const char* function;
  FormatFn format;
  uint32_t flags;
  size_t capacity;
  const char* text;  // what the buffer holds afterwards
  size_t length;     // what the call returns: the whole text's length
};

constexpr size_t kRoomy = 512;

TEST(FormatFlags, Table) {
  FormatFn features = tavrin_v2_format_runtime_feature_flags;
  FormatFn health = tavrin_v2_format_health_flags;
  const FormatCase cases[] = {
      {"features", features, 0, kRoomy, "none", 4},
      {"features", features, 0, 3, "no", 4},
      {"features", features, 0x1, kRoomy, "request_pipe", 12},
      {"features", features, 0x3, kRoomy, "request_pipe,control_pipe", 25},
      {"features", features, 0x21, kRoomy, "request_pipe,remote_transport", 29},
      {"features", features, 0x1 | 0x2000000, kRoomy, "request_pipe,unknown(0x2000000)", 31},
      {"features", features, 0x80000000u, kRoomy, "unknown(0x80000000)", 19},
      {"features", features, 0xFE000000u, kRoomy, "unknown(0xfe000000)", 19},
      {"features", features, 0x40 | 0x20 | 0x20000 | 0x800, kRoomy, "route_catalog,event_log,remote_transport,jemalloc",
       49},
      {"features", features, 0x1FFFFFF, kRoomy, kAllFeatures, sizeof(kAllFeatures) - 1},
      {"features", features, 0xFFFFFFFFu, kRoomy,
       "request_pipe,control_pipe,monitor,native_submit,control_json,delivered_request_pipe,dubbing_jobs,"
       "topology_snapshot,monitor_snapshot,route_catalog,event_log,auth_types,auth_config,auth_gate,auth_policy,"
       "auth_context,auth_control_apply,auth_observe_read,auth_discovery_read,auth_status_read,auth_security_read,"
       "file_lane,stream_lane,remote_transport,jemalloc,unknown(0xfe000000)",
       sizeof(kAllFeatures) - 1 + 20},
      // Cut texts: at most capacity - 1 characters and a NUL, the whole
      // length returned.
      {"features", features, 0x3, 5, "requ", 25},
      {"features", features, 0x3, 1, "", 25},
      {"features", features, 0x3, 25, "request_pipe,control_pip", 25},
      {"features", features, 0x3, 26, "request_pipe,control_pipe", 25},
      {"features", features, 0x80000000u, 10, "unknown(0", 19},
      {"health", health, 0, kRoomy, "none", 4},
      {"health", health, 0x81, kRoomy, "process_alive,unknown(0x80)", 27},
      {"health", health, 0x7f, kRoomy, kAllHealth, 139},
      {"health", health, 0x40, kRoomy, "drained_route_present", 21},
      {"health", health, 0x7f, 14, "process_alive", 139},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.function << " 0x" << std::hex << c.flags << std::dec << " capacity "
                                    << c.capacity);
    ASSERT_EQ(strlen(c.text) + 1 <= c.capacity, true);
    // Bytes past the capacity must stay as they were.
    std::string buffer(kRoomy + 16, '#');
    EXPECT_EQ(c.format(c.flags, buffer.data(), c.capacity), c.length);
    EXPECT_STREQ(buffer.c_str(), c.text);
    EXPECT_EQ(buffer.find_first_not_of('#', c.capacity), std::string::npos);
    // Without a buffer only the length comes back.
    EXPECT_EQ(c.format(c.flags, nullptr, 0), c.length);
    EXPECT_EQ(c.format(c.flags, nullptr, c.capacity), c.length);
  }
}

TEST(FormatFlags, ZeroCapacityWritesNothing) {
  char buffer[8];
  memset(buffer, '#', sizeof(buffer));
  EXPECT_EQ(tavrin_v2_format_runtime_feature_flags(0x3, buffer, 0), 25u);
  EXPECT_EQ(tavrin_v2_format_health_flags(0, buffer, 0), 4u);
  for (char c : buffer) EXPECT_EQ(c, '#');
}

// The shared formatter, driven with its own order tables.

TEST(FormatNamedFlags, OrderTableDecidesWhatIsNamedAndInWhichOrder) {
  const uint32_t reversed[] = {0x4, 0x2, 0x1};
  const uint32_t unnamed_entry[] = {0x1, 0x80};  // 0x80 has no word
  struct Case {
    uint32_t flags;
    const uint32_t* order;
    size_t count;
    const char* text;
  };
  const Case cases[] = {
      {0x5, nullptr, 0, "unknown(0x5)"},  // empty table: all unknown
      {0xabc, reversed, 0, "unknown(0xabc)"},
      {0, nullptr, 0, "none"},
      {0x7, reversed, 3, "control_snapshot_present,runtime_started,process_alive"},
      {0x3, reversed, 2, "runtime_started,unknown(0x1)"},  // only the first two entries count
      {0x81, unnamed_entry, 2, "process_alive,unknown(0x80)"},
      {0x80, unnamed_entry, 2, "unknown(0x80)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char buffer[128];
    EXPECT_EQ(tavrin_v2_format_named_flags(c.flags, buffer, sizeof(buffer), c.order, c.count,
                                          tavrin_v2_health_flag_name),
              strlen(c.text));
    EXPECT_STREQ(buffer, c.text);
  }
}

}  // namespace
