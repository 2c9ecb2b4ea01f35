// Validation tables of the lane's calls and the lane lifecycle: what each
// call refuses before touching anything, defaults, start, stop and ports.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "file_lane_helpers.h"
#include "v2/src/file/lane.h"

namespace {

using namespace tavrin_test;

constexpr uint32_t kSender = TAVRIN_V2_FILE_LANE_FLAG_SENDER;
constexpr uint32_t kReceiver = TAVRIN_V2_FILE_LANE_FLAG_RECEIVER;

tavrin_v2_status_t create_status(const tavrin_v2_file_lane_config_t& c) {
  tavrin_v2_file_lane_t* lane = nullptr;
  const tavrin_v2_status_t rc = tavrin_v2_file_lane_create_ex(&c, &lane);
  EXPECT_EQ(rc == 0, lane != nullptr);
  tavrin_v2_file_lane_destroy(lane);
  return rc;
}

TEST(FileLaneConfig, CreateRefusesBadConfigurations) {
  const std::string long_host(256, '1');
  struct Case {
    const char* name;
    void (*edit)(tavrin_v2_file_lane_config_t*);
    tavrin_v2_status_t expected;
  } cases[] = {
      {"88 bytes", [](tavrin_v2_file_lane_config_t* c) { c->struct_size = 88; }, 0},
      {"87 bytes", [](tavrin_v2_file_lane_config_t* c) { c->struct_size = 87; }, -1},
      {"size 0", [](tavrin_v2_file_lane_config_t* c) { c->struct_size = 0; }, -1},
      {"larger struct", [](tavrin_v2_file_lane_config_t* c) { c->struct_size = 4096; }, 0},
      {"flags 0", [](tavrin_v2_file_lane_config_t* c) { c->flags = 0; }, -1},
      {"flags 4", [](tavrin_v2_file_lane_config_t* c) { c->flags = 4; }, -1},
      {"both roles", [](tavrin_v2_file_lane_config_t* c) { c->flags = 3; }, 0},
      {"5 sender threads", [](tavrin_v2_file_lane_config_t* c) { c->sender_threads = 5; }, -1},
      {"5 receiver threads", [](tavrin_v2_file_lane_config_t* c) { c->receiver_threads = 5; }, -1},
      {"4 threads", [](tavrin_v2_file_lane_config_t* c) { c->sender_threads = c->receiver_threads = 4; }, 0},
      {"max size 2^63", [](tavrin_v2_file_lane_config_t* c) { c->max_file_size = 1ull << 63; }, -1},
      {"max size 2^63-1", [](tavrin_v2_file_lane_config_t* c) { c->max_file_size = (1ull << 63) - 1; }, 0},
      {"host name", [](tavrin_v2_file_lane_config_t* c) { c->bind_host = "localhost"; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = lane_config(kSender);
    c.edit(&config);
    EXPECT_EQ(create_status(config), c.expected);
  }
  auto config = lane_config(kSender);
  config.bind_host = long_host.c_str();
  EXPECT_EQ(create_status(config), -1);
  config.bind_host = long_host.c_str() + 1;
  EXPECT_EQ(create_status(config), 0);
  tavrin_v2_file_lane_t* untouched = reinterpret_cast<tavrin_v2_file_lane_t*>(&config);
  EXPECT_EQ(tavrin_v2_file_lane_create_ex(nullptr, &untouched), -1);
  EXPECT_EQ(untouched, nullptr);
  EXPECT_EQ(tavrin_v2_file_lane_create_ex(&config, nullptr), -1);
  EXPECT_EQ(tavrin_v2_file_lane_create(nullptr), nullptr);
}

TEST(FileLaneConfig, ZerosSelectEachDefaultOnItsOwn) {
  tavrin_v2_file_lane_config_t c = {};
  c.struct_size = 88;
  c.flags = kSender;
  tavrin_v2_lane_security_config_t tls = {};  // ignored: 88 bytes cannot reach it
  tls.struct_size = sizeof(tls);
  tls.mode = 1;
  c.security = &tls;
  LanePtr lane(tavrin_v2_file_lane_create(&c));
  ASSERT_TRUE(lane);
  const auto& s = lane->settings;
  EXPECT_EQ(s.max_transfers, 8u);
  EXPECT_EQ(s.max_file_size, 4294967296ull);
  EXPECT_EQ(s.io_timeout_ms, 30000u);
  EXPECT_EQ(s.checkpoint_interval_bytes, 4194304u);
  EXPECT_EQ(s.progress_interval_bytes, 1048576u);
  EXPECT_EQ(s.progress_interval_ms, 250u);
  EXPECT_EQ(s.sender_threads, 1u);
  EXPECT_EQ(s.receiver_threads, 1u);
  EXPECT_EQ(lane->security_mode, 0);
  c.max_transfers = 1000;
  c.io_timeout_ms = 7;
  lane.reset(tavrin_v2_file_lane_create(&c));
  ASSERT_TRUE(lane);
  EXPECT_EQ(lane->settings.max_transfers, 64u);
  EXPECT_EQ(lane->settings.io_timeout_ms, 7u);
  EXPECT_EQ(lane->settings.progress_interval_ms, 250u);
}

TEST(FileLaneConfig, SecurityRecordsAreValidatedThenRefusedWithoutAProvider) {
  struct Case {
    const char* name;
    uint32_t flags;
    tavrin_v2_lane_security_config_t security;
    tavrin_v2_status_t expected;
  };
  const std::string long_path(4097, 'p');
  const tavrin_v2_lane_security_config_t full = {56, 1, 0, 3, "peer", "ca.pem", "cert.pem", "key.pem"};
  Case cases[] = {
      {"plaintext", kSender, {56, 0, 0, 9, nullptr, nullptr, nullptr, nullptr}, 0},
      {"plaintext ignores texts", kReceiver, {56, 0, 0, 0, nullptr, long_path.c_str(), nullptr, nullptr}, 0},
      {"size 55", kSender, {55, 0, 0, 0, nullptr, nullptr, nullptr, nullptr}, -1},
      {"reserved 1", kSender, {56, 0, 1, 0, nullptr, nullptr, nullptr, nullptr}, -1},
      {"mode 3", kSender, {56, 3, 0, 0, nullptr, nullptr, nullptr, nullptr}, -1},
      {"mode 1, all texts", kReceiver | kSender, full, -8},
      {"mode 1 sender without ca", kSender, {56, 1, 0, 0, nullptr, nullptr, nullptr, nullptr}, -1},
      {"mode 1 receiver without certificate", kReceiver, {56, 1, 0, 0, nullptr, "ca", nullptr, "key"}, -1},
      {"mode 1 receiver without key", kReceiver, {56, 1, 0, 0, nullptr, nullptr, "cert", nullptr}, -1},
      {"mode 1 receiver", kReceiver, {56, 1, 0, 0, nullptr, nullptr, "cert", "key"}, -8},
      {"mode 2 sender without certificate", kSender, {56, 2, 0, 0, nullptr, "ca", nullptr, nullptr}, -1},
      {"ca too long", kSender, {56, 1, 0, 0, nullptr, long_path.c_str(), nullptr, nullptr}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = lane_config(c.flags);
    config.security = &c.security;
    EXPECT_EQ(create_status(config), c.expected);
  }
}

TEST(FileLaneConfig, StartStopAndTheBoundPort) {
  uint16_t port = 0;
  auto r = lane_config(kReceiver);
  LanePtr lane(tavrin_v2_file_lane_create(&r));
  ASSERT_TRUE(lane);
  EXPECT_EQ(tavrin_v2_file_lane_get_bound_port(lane.get(), &port), -3);  // not started
  ASSERT_EQ(tavrin_v2_file_lane_start(lane.get()), 0);
  EXPECT_EQ(tavrin_v2_file_lane_start(lane.get()), -3);
  ASSERT_EQ(tavrin_v2_file_lane_get_bound_port(lane.get(), &port), 0);
  EXPECT_NE(port, 0);
  const int fd = connect_loopback(port);
  EXPECT_GE(fd, 0);
  close_socket(fd);
  EXPECT_EQ(tavrin_v2_file_lane_get_bound_port(lane.get(), nullptr), -1);
  EXPECT_EQ(tavrin_v2_file_lane_stop(lane.get()), 0);
  EXPECT_EQ(tavrin_v2_file_lane_stop(lane.get()), 0);
  EXPECT_EQ(tavrin_v2_file_lane_get_bound_port(lane.get(), &port), -3);
  EXPECT_EQ(tavrin_v2_file_lane_start(lane.get()), -3);

  auto named = lane_config(kReceiver);
  named.bind_host = "localhost";
  lane.reset(tavrin_v2_file_lane_create(&named));
  ASSERT_TRUE(lane);
  EXPECT_EQ(tavrin_v2_file_lane_start(lane.get()), -1);
  named.bind_host = "";
  lane.reset(tavrin_v2_file_lane_create(&named));
  ASSERT_EQ(tavrin_v2_file_lane_start(lane.get()), 0);

  auto s = lane_config(kSender);
  lane.reset(tavrin_v2_file_lane_create(&s));
  ASSERT_EQ(tavrin_v2_file_lane_start(lane.get()), 0);
  EXPECT_EQ(tavrin_v2_file_lane_get_bound_port(lane.get(), &port), -3);  // no listener
  EXPECT_EQ(tavrin_v2_file_lane_start(nullptr), -1);
  EXPECT_EQ(tavrin_v2_file_lane_stop(nullptr), -1);
  tavrin_v2_file_lane_destroy(nullptr);
}

TEST(FileLaneConfig, StoppingACreatedLaneEndsWaitsOnItsRecords) {
  TempDir dir;
  auto c = lane_config(kReceiver);
  LanePtr lane(tavrin_v2_file_lane_create(&c));
  ReceiveSpec r("waited", dir.file("w"), "w");
  ASSERT_EQ(tavrin_v2_file_lane_prepare_receive(lane.get(), r.get()), 0);
  const uint64_t sequence = get_record(lane.get(), "waited", kReceive).sequence;
  Snapshot s = {};
  s.struct_size = sizeof(s);
  EXPECT_EQ(tavrin_v2_file_lane_wait_transfer(lane.get(), "waited", kReceive, sequence, 0, &s), -6);
  auto waited = std::async(std::launch::async, [&] {
    Snapshot w = {};
    w.struct_size = sizeof(w);
    return tavrin_v2_file_lane_wait_transfer(lane.get(), "waited", kReceive, sequence, 600000, &w);
  });
  ASSERT_EQ(tavrin_v2_file_lane_stop(lane.get()), 0);
  ASSERT_EQ(waited.wait_for(std::chrono::milliseconds(kDeadlineMs)), std::future_status::ready);
  EXPECT_EQ(waited.get(), -3);
  EXPECT_EQ(tavrin_v2_file_lane_prepare_receive(lane.get(), r.get()), -7);
  EXPECT_EQ(tavrin_v2_file_lane_start(lane.get()), -3);
}

TEST(FileLaneConfig, AFailedThreadStartLeavesTheLaneCreatedAndStartableAgain) {
  auto c = lane_config(kSender | kReceiver);
  c.sender_threads = 2;
  LanePtr lane(tavrin_v2_file_lane_create(&c));
  ASSERT_TRUE(lane);
  tavrin_v2_thread_fail_nth(3);  // the receiver thread
  EXPECT_EQ(tavrin_v2_file_lane_start(lane.get()), -2);
  tavrin_v2_thread_fail_nth(0);
  uint16_t port = 0;
  EXPECT_EQ(tavrin_v2_file_lane_get_bound_port(lane.get(), &port), -3);
  TempDir dir;
  ReceiveSpec r("after-failed-start", dir.file("x"), "x");
  EXPECT_EQ(tavrin_v2_file_lane_prepare_receive(lane.get(), r.get()), 0);
  EXPECT_EQ(tavrin_v2_file_lane_start(lane.get()), 0);
}

TEST(FileLaneConfig, PreparationRefusesBadSpecs) {
  TempDir dir;
  auto c = lane_config(kReceiver);
  c.max_file_size = 1000;
  LanePtr lane(tavrin_v2_file_lane_create(&c));  // created lanes accept preparations
  ASSERT_TRUE(lane);
  const std::string id64(64, 'a'), token128(128, 't'), dest4096 = dir.path() + "/" + std::string(4095 - dir.path().size(), 'd');
  struct Case {
    const char* name;
    std::string id, token, destination;
    uint64_t size;
    size_t struct_size;
    tavrin_v2_status_t expected;
  } cases[] = {
      {"64-char id", id64, "t", dir.file("a"), 10, 72, 0},
      {"65-char id", id64 + "a", "t", dir.file("b"), 10, 72, -1},
      {"empty id", "", "t", dir.file("c"), 10, 72, -1},
      {"slash in id", "a/b", "t", dir.file("c"), 10, 72, -1},
      {"space in id", "a b", "t", dir.file("c"), 10, 72, -1},
      {"non-ASCII id", "caf\xc3\xa9", "t", dir.file("c"), 10, 72, -1},
      {"punctuation id", "A-z_0.9", "t", dir.file("d"), 10, 72, 0},
      {"128-char token", "e", token128, dir.file("e"), 10, 72, 0},
      {"129-char token", "f", token128 + "t", dir.file("f"), 10, 72, -1},
      {"empty token", "f", "", dir.file("f"), 10, 72, -1},
      {"4096-char destination", "g", "t", dest4096, 10, 72, 0},
      {"4097-char destination", "h", "t", dest4096 + "x", 10, 72, -1},
      {"empty destination", "h", "t", "", 10, 72, -1},
      {"size at the limit", "i", "t", dir.file("i"), 1000, 72, 0},
      {"size past the limit", "j", "t", dir.file("j"), 1001, 72, -1},
      {"size 0", "j", "t", dir.file("j"), 0, 72, -1},
      {"struct 71", "j", "t", dir.file("j"), 10, 71, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tavrin_v2_file_receive_spec_t spec = {};
    spec.struct_size = k.struct_size;
    spec.transfer_id = k.id.c_str();
    spec.token = k.token.c_str();
    spec.destination_path = k.destination.c_str();
    spec.size = k.size;
    const tavrin_v2_status_t rc = tavrin_v2_file_lane_prepare_receive(lane.get(), &spec);
    // A 4096-character path is valid here; the file system may still refuse it.
    if (k.expected == 0 && rc == -5) continue;
    EXPECT_EQ(rc, k.expected);
  }
  EXPECT_EQ(tavrin_v2_file_lane_prepare_receive(lane.get(), nullptr), -1);
  auto s = lane_config(kSender);
  LanePtr sender(tavrin_v2_file_lane_create(&s));
  ReceiveSpec r("x", dir.file("x"), "x");
  EXPECT_EQ(tavrin_v2_file_lane_prepare_receive(sender.get(), r.get()), -1);
  ASSERT_EQ(tavrin_v2_file_lane_stop(lane.get()), 0);
  EXPECT_EQ(tavrin_v2_file_lane_prepare_receive(lane.get(), r.get()), -7);
}

TEST(FileLaneConfig, SubmissionRefusesBadSpecs) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("src"), "abc"));
  auto c = lane_config(kSender);
  c.max_file_size = 1000;
  LanePtr lane(tavrin_v2_file_lane_create(&c));
  ASSERT_TRUE(lane);
  SendSpec ok("ok", dir.file("src"), "abc", 9);
  EXPECT_EQ(tavrin_v2_file_lane_submit_send(lane.get(), ok.get()), -3);  // created, not started
  ASSERT_EQ(tavrin_v2_file_lane_start(lane.get()), 0);
  const std::string host255(255, 'h');
  struct Case {
    const char* name;
    void (*edit)(SendSpec*, const std::string&);
    tavrin_v2_status_t expected;
  } cases[] = {
      {"struct 95", [](SendSpec* s, const std::string&) { s->spec.struct_size = 95; }, -1},
      {"port 0", [](SendSpec* s, const std::string&) { s->spec.port = 0; }, -1},
      {"256-char host", [](SendSpec* s, const std::string& h) { s->host = h + "h"; }, -1},
      {"empty host", [](SendSpec* s, const std::string&) { s->host = ""; }, -1},
      {"bad id", [](SendSpec* s, const std::string&) { s->id = "no way"; }, -1},
      {"129-char token", [](SendSpec* s, const std::string&) { s->token = std::string(129, 't'); }, -1},
      {"size 0", [](SendSpec* s, const std::string&) { s->spec.size = 0; }, -1},
      {"size past the limit", [](SendSpec* s, const std::string&) { s->spec.size = 1001; }, -1},
      {"empty source", [](SendSpec* s, const std::string&) { s->source = ""; }, -1},
      {"missing source", [](SendSpec* s, const std::string&) { s->source += ".missing"; }, -5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SendSpec spec("s1", dir.file("src"), "abc", 9);
    k.edit(&spec, host255);
    EXPECT_EQ(tavrin_v2_file_lane_submit_send(lane.get(), spec.get()), k.expected);
  }
  tavrin_v2_file_lane_stats_t st = {};
  st.struct_size = 127;
  EXPECT_EQ(tavrin_v2_file_lane_get_stats(lane.get(), &st), -1);
  st.struct_size = sizeof(st);
  ASSERT_EQ(tavrin_v2_file_lane_get_stats(lane.get(), &st), 0);
  EXPECT_EQ(st.records, 0u);  // nothing refused left a record
  // Past validation a stopped lane answers -7: a 255-character host passes.
  ASSERT_EQ(tavrin_v2_file_lane_stop(lane.get()), 0);
  SendSpec longest("longest", dir.file("src"), "abc", 9);
  longest.host = host255;
  EXPECT_EQ(tavrin_v2_file_lane_submit_send(lane.get(), longest.get()), -7);
}

TEST(FileLaneConfig, RecordQueriesRefuseBadKeysAndSmallStructs) {
  auto c = lane_config(kReceiver);
  LanePtr lane(tavrin_v2_file_lane_create(&c));
  Snapshot s = {};
  s.struct_size = 255;
  EXPECT_EQ(tavrin_v2_file_lane_get_transfer(lane.get(), "a", kReceive, &s), -1);
  s.struct_size = 256;
  EXPECT_EQ(tavrin_v2_file_lane_get_transfer(lane.get(), "a", kReceive, &s), -3);
  EXPECT_EQ(tavrin_v2_file_lane_get_transfer(lane.get(), "a", 3, &s), -1);
  EXPECT_EQ(tavrin_v2_file_lane_get_transfer(lane.get(), "a b", kReceive, &s), -1);
  EXPECT_EQ(tavrin_v2_file_lane_wait_transfer(lane.get(), "a", 0, 0, 0, &s), -1);
  EXPECT_EQ(tavrin_v2_file_lane_cancel_transfer(lane.get(), "", kSend), -1);
  EXPECT_EQ(tavrin_v2_file_lane_forget_transfer(nullptr, "a", kSend), -1);
  EXPECT_EQ(tavrin_v2_file_lane_forget_transfer(lane.get(), "a", kSend), -3);
}

}  // namespace
