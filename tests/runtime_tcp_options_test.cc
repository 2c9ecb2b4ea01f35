// TCP connection and security options: validators, apply results, the
// provider push and the config views.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "tavrin_runtime_v2.h"
#include "v2/src/runtime/internal.h"
#include "v2/src/runtime/tcp_options.h"
#include "v2/src/tcp/provider.h"
#include "v2/src/tcp/provider_internal.h"

namespace {

constexpr uint64_t kBuildConnectionFeatures = 1;
constexpr uint64_t kBuildSecurityFeatures = 1;
constexpr uint8_t kSentinel = 0xA5;

// Fills a record with a byte pattern so untouched fields stay recognisable.
template <typename T>
void poison(T* record, uint8_t byte = kSentinel) {
  memset(static_cast<void*>(record), byte, sizeof(T));
}

template <typename T>
bool untouched_from(const T* record, size_t offset) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(record);
  for (size_t i = offset; i < sizeof(T); ++i) {
    if (bytes[i] != kSentinel) return false;
  }
  return true;
}

struct RuntimeHolder {
  tavrin_v2_runtime_t* runtime;
  RuntimeHolder() {
    tavrin_v2_runtime_create_options_t options = {"tcp", "options", 0, 16};
    runtime = tavrin_v2_runtime_create(&options);
  }
  ~RuntimeHolder() {
    set_state(TAVRIN_V2_RUNTIME_CREATED);
    tavrin_v2_runtime_destroy(runtime);
  }
  // Start and stop belong to another part of the runtime; these tests only
  // need the state the apply calls read.
  void set_state(uint32_t state) {
    tavrin::v2::port::MutexLock lock(&runtime->lock);
    runtime->state = state;
  }
};

tavrin_v2_tcp_connection_options_t connection_options(uint64_t flags, uint32_t mode) {
  tavrin_v2_tcp_connection_options_t o = {};
  o.struct_size = sizeof(o);
  o.flags = flags;
  o.mode = mode;
  return o;
}

tavrin_v2_tcp_connection_config_t initial_connection_config() {
  return {72, 1, 0, 0x1, 0, 1, 1, 0, 0, 0, 0};
}

void expect_connection_config(const tavrin_v2_tcp_connection_config_t& got,
                              const tavrin_v2_tcp_connection_config_t& want) {
  EXPECT_EQ(got.struct_size, 72u);
  EXPECT_EQ(got.config_version, want.config_version);
  EXPECT_EQ(got.mode, want.mode);
  EXPECT_EQ(got.applicable_fields, want.applicable_fields);
  EXPECT_EQ(got.given_fields, want.given_fields);
  EXPECT_EQ(got.defaulted_fields, want.defaulted_fields);
  EXPECT_EQ(got.reserved_one, want.reserved_one);
  EXPECT_EQ(got.max_connections, want.max_connections);
  EXPECT_EQ(got.reserved, want.reserved);
  EXPECT_EQ(got.max_exchanges_per_connection, want.max_exchanges_per_connection);
  EXPECT_EQ(got.idle_timeout_ms, want.idle_timeout_ms);
}

tavrin_v2_tcp_connection_config_t current_connection_config(tavrin_v2_runtime_t* runtime) {
  tavrin_v2_tcp_connection_config_t c;
  poison(&c);
  c.struct_size = sizeof(c);
  EXPECT_EQ(tavrin_v2_runtime_get_tcp_connection_config(runtime, &c), 0);
  return c;
}

// ---------------------------------------------------------------------------
// Connection validation

struct ConnectionCase {
  const char* name;
  bool null_options;
  size_t size;
  uint64_t flags;
  uint32_t mode;
  uint32_t reserved;
  uint32_t max_connections;
  uint32_t reserved2;
  uint64_t max_exchanges;
  uint64_t idle_timeout;
  uint64_t features;
  int32_t status;
  uint32_t code;
  uint64_t detail;
  uint64_t minimum;
  uint64_t maximum;
};

constexpr uint64_t kAll = UINT64_MAX;
constexpr uint64_t kGarbage = 0xFFFFFFFFu;

const ConnectionCase kConnectionCases[] = {
    // name, null, size, flags, mode, reserved, max_conn, reserved2, exchanges, idle, features, status, code, detail,
    // min, max
    {"null", true, 48, 1, 0, 0, 0, 0, 0, 0, 1, -1, 1, 0, 24, 48},
    {"size zero", false, 0, 1, 0, 0, 0, 0, 0, 0, 1, -1, 1, 0, 24, kAll},
    {"size 23", false, 23, 1, 0, 0, 0, 0, 0, 0, 1, -1, 1, 0, 24, kAll},
    {"unknown flag", false, 48, 0x11, 0, 0, 0, 0, 0, 0, 1, -1, 2, 0x10, 0, 0},
    {"top flag bit", false, 48, 0x8000000000000001ull, 0, 0, 0, 0, 0, 0, 1, -1, 2, 0x8000000000000000ull, 0, 0},
    {"unknown flag before coverage", false, 24, 0x13, 1, 0, 0, 0, 0, 0, 1, -1, 2, 0x10, 0, 0},
    {"max connections beyond 24", false, 24, 0x3, 1, 0, 0, 0, 0, 0, 1, -1, 10, 0x3, 0, 0},
    {"exchanges beyond 39", false, 39, 0x5, 1, 0, 0, 0, 0, 0, 1, -1, 10, 0x5, 0, 0},
    {"idle timeout beyond 47", false, 47, 0x9, 1, 0, 0, 0, 0, 0, 1, -1, 10, 0x9, 0, 0},
    {"coverage before mode flag", false, 24, 0x2, 1, 0, 0, 0, 0, 0, 1, -1, 10, 0x2, 0, 0},
    {"mode flag missing", false, 48, 0x0, 0, 0, 0, 0, 0, 0, 1, -1, 3, 1, 0, 0},
    {"only pool flags", false, 48, 0xE, 1, 0, 0, 0, 0, 0, 1, -1, 3, 1, 0, 0},
    {"reserved", false, 48, 1, 0, 1, 0, 0, 0, 0, 1, -1, 9, 0, 0, 0},
    {"reserved2 at 32", false, 32, 1, 0, 0, 0, 7, 0, 0, 1, -1, 9, 0, 0, 0},
    {"reserved2 beyond 28 unread", false, 28, 1, 0, 0, 0, 7, kGarbage, kGarbage, 1, 0, 0, 0, 0, 0},
    {"reserved before mode", false, 48, 1, 9, 1, 0, 0, 0, 0, 1, -1, 9, 0, 0, 0},
    {"max connections unflagged", false, 48, 1, 1, 0, 4, 0, 0, 0, 1, -1, 11, 0, 0, 0},
    {"exchanges unflagged", false, 48, 1, 1, 0, 0, 0, 5, 0, 1, -1, 11, 0, 0, 0},
    {"idle timeout unflagged", false, 48, 1, 1, 0, 0, 0, 0, 6, 1, -1, 11, 0, 0, 0},
    {"idle timeout beyond 40 unread", false, 40, 1, 0, 0, 0, 0, 0, 6, 1, 0, 0, 0, 0, 0},
    {"unflagged before mode", false, 48, 1, 7, 0, 4, 0, 0, 0, 1, -1, 11, 0, 0, 0},
    {"mode 4", false, 48, 1, 4, 0, 0, 0, 0, 0, 1, -1, 4, 1, 0, 3},
    {"mode max", false, 48, 1, UINT32_MAX, 0, 0, 0, 0, 0, 1, -1, 4, 1, 0, 3},
    {"mode 0 with pool flag", false, 48, 0x3, 0, 0, 4, 0, 0, 0, 1, -1, 5, 0x2, 0, 0},
    {"mode 2 with pool flags", false, 48, 0xF, 2, 0, 4, 0, 5, 6, 1, -1, 5, 0xE, 0, 0},
    {"mode 3 with idle flag", false, 48, 0x9, 3, 0, 0, 0, 0, 6, 1, -1, 5, 0x8, 0, 0},
    {"pool settings not offered", false, 48, 0x3, 1, 0, 4, 0, 0, 0, 1, -8, 7, 0x2, 0, 0},
    {"all pool settings not offered", false, 48, 0xF, 1, 0, 4, 0, 5, 6, 1, -8, 7, 0xE, 0, 0},
    {"mode 2 not offered", false, 48, 1, 2, 0, 0, 0, 0, 0, 1, -8, 7, 1, 0, 0},
    {"mode 3 not offered", false, 48, 1, 3, 0, 0, 0, 0, 0, 1, -8, 7, 1, 0, 0},
    {"pooled not offered", false, 48, 1, 1, 0, 0, 0, 0, 0, 0, -8, 7, 1, 0, 0},
    {"pooled not offered with flags", false, 48, 0x3, 1, 0, 4, 0, 0, 0, 0, -8, 7, 1, 0, 0},
    {"pool settings offered", false, 48, 0xF, 1, 0, 4, 0, 5, 6, 0x3, 0, 0, 0, 0, 0},
    {"mode 2 offered", false, 48, 1, 2, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0},
    {"mode 3 needs its own bit", false, 48, 1, 3, 0, 0, 0, 0, 0, 0x40, -8, 7, 1, 0, 0},
    {"mode 3 offered", false, 48, 1, 3, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0},
    {"mode 0", false, 48, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
    {"mode 1", false, 48, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
    {"size 24 reads nothing beyond", false, 24, 1, 0, 0, UINT32_MAX, UINT32_MAX, kAll, kAll, 1, 0, 0, 0, 0, 0},
    {"size above known", false, 4096, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
};

TEST(TcpConnectionValidation, EveryCodeInOrder) {
  for (const ConnectionCase& c : kConnectionCases) {
    SCOPED_TRACE(c.name);
    tavrin_v2_tcp_connection_options_t o = {c.size,          c.flags,         c.mode,        c.reserved,
                                            c.max_connections, c.reserved2, c.max_exchanges, c.idle_timeout};
    const tavrin_v2_tcp_connection_options_t* input = c.null_options ? nullptr : &o;
    tavrin_v2_tcp_connection_validation_t v;
    poison(&v);
    v.struct_size = sizeof(v);
    EXPECT_EQ(tavrin_v2_validate_tcp_connection_options_with_features(input, c.features, &v), c.status);
    EXPECT_EQ(v.struct_size, 40u);
    EXPECT_EQ(v.code, c.code);
    EXPECT_EQ(v.reserved, 0u);
    EXPECT_EQ(v.detail, c.detail);
    EXPECT_EQ(v.minimum, c.minimum);
    EXPECT_EQ(v.maximum, c.maximum);
    // The exported validator reads the build's own capabilities.
    if (c.features == kBuildConnectionFeatures) {
      tavrin_v2_tcp_connection_validation_t exported = {};
      EXPECT_EQ(tavrin_v2_runtime_validate_tcp_connection_options(input, &exported), c.status);
      EXPECT_EQ(memcmp(&exported, &v, sizeof(v)), 0);
    }
  }
}

TEST(TcpConnectionValidation, RecordIsOptionalAndSizeVersioned) {
  const tavrin_v2_tcp_connection_options_t bad = connection_options(1, 9);
  EXPECT_EQ(tavrin_v2_runtime_validate_tcp_connection_options(&bad, nullptr), -1);
  const tavrin_v2_tcp_connection_options_t good = connection_options(1, 0);
  EXPECT_EQ(tavrin_v2_runtime_validate_tcp_connection_options(&good, nullptr), 0);

  // A record declaring 24 bytes gets code and detail, not the bounds.
  tavrin_v2_tcp_connection_validation_t v;
  poison(&v);
  v.struct_size = 24;
  EXPECT_EQ(tavrin_v2_runtime_validate_tcp_connection_options(&bad, &v), -1);
  EXPECT_EQ(v.struct_size, 40u);
  EXPECT_EQ(v.code, 4u);
  EXPECT_EQ(v.detail, 1u);
  EXPECT_TRUE(untouched_from(&v, 24));

  // 0 and anything above 40 count as the whole record.
  for (size_t declared : {size_t{0}, size_t{4096}}) {
    poison(&v);
    v.struct_size = declared;
    EXPECT_EQ(tavrin_v2_runtime_validate_tcp_connection_options(&bad, &v), -1);
    EXPECT_EQ(v.struct_size, 40u);
    EXPECT_EQ(v.maximum, 3u);
  }
}

TEST(TcpConnectionResolve, FillsPoolDefaultsOnlyInPooledMode) {
  struct Case {
    uint64_t flags;
    uint32_t mode;
    uint32_t max_connections;
    uint64_t max_exchanges;
    uint64_t idle_timeout;
    tavrin_v2_tcp_connection_config_t want;
  };
  const Case cases[] = {
      {0x1, 0, 0, 0, 0, {72, 1, 0, 0x1, 0x1, 0, 1, 0, 0, 0, 0}},
      {0x1, 1, 0, 0, 0, {72, 1, 1, 0xF, 0x1, 0xE, 1, 8, 0, 1024, 30000}},
      {0x3, 1, 4, 0, 0, {72, 1, 1, 0xF, 0x3, 0xC, 1, 4, 0, 1024, 30000}},
      {0xD, 1, 0, 7, 9, {72, 1, 1, 0xF, 0xD, 0x2, 1, 8, 0, 7, 9}},
      {0xF, 1, 2, 3, 4, {72, 1, 1, 0xF, 0xF, 0x0, 1, 2, 0, 3, 4}},
      {0x1, 3, 0, 0, 0, {72, 1, 3, 0x1, 0x1, 0, 1, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags * 16 + c.mode);
    tavrin_v2_tcp_connection_options_t o = connection_options(c.flags, c.mode);
    o.max_connections = c.max_connections;
    o.max_exchanges_per_connection = c.max_exchanges;
    o.idle_timeout_ms = c.idle_timeout;
    tavrin_v2_tcp_connection_config_t got;
    poison(&got);
    tavrin_v2_resolve_tcp_connection_config(&o, &got);
    expect_connection_config(got, c.want);
    EXPECT_EQ(tavrin_v2_tcp_connection_configs_equal(&got, &c.want), 1);
  }
}

TEST(TcpConnectionResolve, EqualityIgnoresOnlyTheSize) {
  const tavrin_v2_tcp_connection_config_t base = initial_connection_config();
  tavrin_v2_tcp_connection_config_t other = base;
  other.struct_size = 16;
  EXPECT_EQ(tavrin_v2_tcp_connection_configs_equal(&base, &other), 1);
  // Every other field counts, down to the last one.
  const size_t offsets[] = {8, 12, 16, 24, 32, 40, 48, 52, 56, 64};
  for (size_t offset : offsets) {
    SCOPED_TRACE(offset);
    other = base;
    reinterpret_cast<uint8_t*>(&other)[offset] ^= 0x40;
    EXPECT_EQ(tavrin_v2_tcp_connection_configs_equal(&base, &other), 0);
  }
}

// ---------------------------------------------------------------------------
// Security validation

struct SecurityCase {
  const char* name;
  bool null_options;
  size_t size;
  uint64_t flags;
  uint32_t mode;
  uint32_t profile;
  uint32_t policy;
  uint32_t reserved;
  uint64_t generation;
  const char* server_name;
  const char* trust_anchors;
  const char* certificate;
  const char* private_key;
  uint64_t features;
  int32_t status;
  uint32_t code;
  uint64_t detail;
};

constexpr uint64_t kTls = 0xC;  // both TLS modes offered
constexpr uint64_t kFull = 0xFF;
const char* const kName = "peer.example";
const char* const kPem = "-----BEGIN-----";
const char* const kJunk = reinterpret_cast<const char*>(uintptr_t{0x1});  // never read

const std::string kName127(127, 'n');
const std::string kName128(128, 'n');

const SecurityCase kSecurityCases[] = {
    // name, null, size, flags, mode, profile, policy, reserved, generation, server, anchors, cert, key, features,
    // status, code, detail
    {"null", true, 72, 1, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 1, -1, 1, 0},
    {"size zero", false, 0, 1, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 1, -1, 1, 0},
    {"size 23", false, 23, 1, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 1, -1, 1, 0},
    {"unknown flag", false, 72, 0x301, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 1, -1, 2, 0x300},
    {"unknown flag first", false, 24, 0x1FE, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 1, -1, 2, 0x100},
    {"mode flag missing", false, 72, 0x0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 1, -1, 3, 1},
    {"mode flag before coverage", false, 24, 0xFE, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 1, -1, 3, 1},
    {"policy beyond 24", false, 24, 0x5, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 1, -1, 6, 0x4},
    {"generation beyond 39", false, 39, 0x9, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 1, -1, 6, 0x8},
    {"server name beyond 40", false, 40, 0x11, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 1, -1, 6, 0x10},
    {"anchors beyond 48", false, 48, 0x21, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 1, -1, 6, 0x20},
    {"certificate beyond 56", false, 56, 0x41, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 1, -1, 6, 0x40},
    {"key beyond 64", false, 64, 0x81, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 1, -1, 6, 0x80},
    {"coverage in order", false, 24, 0xFF, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 1, -1, 6, 0x4},
    {"coverage past policy", false, 28, 0xF5, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 1, -1, 6, 0x10},
    {"reserved", false, 72, 1, 0, 0, 0, 1, 0, nullptr, nullptr, nullptr, nullptr, 1, -1, 5, 0},
    {"reserved before mode", false, 32, 1, 5, 0, 0, 1, 0, nullptr, nullptr, nullptr, nullptr, 1, -1, 5, 0},
    {"reserved beyond 28 unread", false, 28, 1, 0, 0, 0, 1, 0, nullptr, nullptr, nullptr, nullptr, 1, 0, 0, 0},
    {"mode 3", false, 72, 1, 3, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 1, -1, 4, 1},
    {"plaintext profile unflagged", false, 72, 1, 0, 1, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 1, -1, 13, 0x2},
    {"plaintext policy unflagged", false, 72, 1, 0, 0, 1, 0, 0, nullptr, nullptr, nullptr, nullptr, 1, -1, 13, 0x4},
    {"plaintext generation unflagged", false, 40, 1, 0, 0, 0, 0, 5, nullptr, nullptr, nullptr, nullptr, 1, -1, 13,
     0x8},
    {"plaintext texts unflagged", false, 72, 1, 0, 0, 0, 0, 0, kName, kPem, kPem, kPem, 1, -1, 13, 0xF0},
    {"plaintext everything unflagged", false, 72, 1, 0, 2, 1, 0, 3, kName, kPem, kPem, kPem, 1, -1, 13, 0xFE},
    {"plaintext some flagged some not", false, 72, 0x9, 0, 1, 0, 0, 5, kName, nullptr, nullptr, nullptr, 1, -1, 13,
     0x12},
    {"plaintext fields beyond size unread", false, 40, 1, 0, 0, 0, 0, 0, kJunk, kJunk, kJunk, kJunk, 1, 0, 0, 0},
    {"plaintext generation flagged", false, 40, 0x9, 0, 0, 0, 0, 5, nullptr, nullptr, nullptr, nullptr, 1, -1, 7,
     0x8},
    {"plaintext empty fields flagged", false, 72, 0xFF, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 1, -1, 7,
     0xFE},
    {"tls 1 not offered", false, 72, kFull, 1, 1, 0, 0, 1, kName, kPem, kPem, kPem, 1, -8, 10, 1},
    {"tls 2 not offered", false, 72, kFull, 2, 1, 0, 0, 1, kName, kPem, kPem, kPem, 1, -8, 10, 1},
    {"tls not offered before fields", false, 24, 1, 1, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 1, -8, 10, 1},
    {"tls 2 needs its own bit", false, 72, kFull, 2, 1, 0, 0, 1, kName, kPem, kPem, kPem, 0x4, -8, 10, 1},
    {"tls 2 needs tls 1 too", false, 72, kFull, 2, 1, 0, 0, 1, kName, kPem, kPem, kPem, 0x8, -8, 10, 1},
    {"tls flags missing", false, 24, 1, 1, 1, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, kTls, -1, 8, 0xFE},
    {"tls key flag missing", false, 72, 0x7F, 1, 1, 0, 0, 1, kName, kPem, kPem, kPem, kTls, -1, 8, 0x80},
    {"tls profile 0", false, 72, kFull, 1, 0, 0, 0, 1, kName, kPem, kPem, kPem, kTls, -8, 9, 2},
    {"tls profile 2", false, 72, kFull, 2, 2, 0, 0, 1, kName, kPem, kPem, kPem, kTls, -8, 9, 2},
    {"tls policy 2", false, 72, kFull, 1, 1, 2, 0, 1, kName, kPem, kPem, kPem, kTls, -1, 7, 4},
    {"tls generation 0", false, 72, kFull, 1, 1, 1, 0, 0, kName, kPem, kPem, kPem, kTls, -1, 11, 8},
    {"tls null server name", false, 72, kFull, 1, 1, 0, 0, 1, nullptr, kPem, kPem, kPem, kTls, -1, 8, 0xFE},
    {"tls empty anchors", false, 72, kFull, 1, 1, 0, 0, 1, kName, "", kPem, kPem, kTls, -1, 8, 0xFE},
    {"tls null certificate", false, 72, kFull, 1, 1, 0, 0, 1, kName, kPem, nullptr, kPem, kTls, -1, 8, 0xFE},
    {"tls empty key", false, 72, kFull, 1, 1, 0, 0, 1, kName, kPem, kPem, "", kTls, -1, 8, 0xFE},
    {"tls server name 128", false, 72, kFull, 1, 1, 0, 0, 1, kName128.c_str(), kPem, kPem, kPem, kTls, -1, 12, 0x10},
    {"tls server name 127", false, 72, kFull, 1, 1, 0, 0, 1, kName127.c_str(), kPem, kPem, kPem, kTls, 0, 0, 0},
    {"tls 1", false, 72, kFull, 1, 1, 1, 0, 9, kName, kPem, kPem, kPem, kTls, 0, 0, 0},
    {"tls 2", false, 4096, kFull, 2, 1, 0, 0, 9, kName, kPem, kPem, kPem, kTls, 0, 0, 0},
    {"plaintext", false, 72, 1, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 1, 0, 0, 0},
    {"plaintext size 24", false, 24, 1, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 1, 0, 0, 0},
};

tavrin_v2_tcp_security_options_t security_options_from(const SecurityCase& c) {
  tavrin_v2_tcp_security_options_t o = {c.size,       c.flags,       c.mode,          c.profile,
                                        c.policy,     c.reserved,    c.generation,    c.server_name,
                                        c.trust_anchors, c.certificate, c.private_key};
  return o;
}

TEST(TcpSecurityValidation, EveryCodeInOrder) {
  for (const SecurityCase& c : kSecurityCases) {
    SCOPED_TRACE(c.name);
    const tavrin_v2_tcp_security_options_t o = security_options_from(c);
    const tavrin_v2_tcp_security_options_t* input = c.null_options ? nullptr : &o;
    tavrin_v2_option_validation_t v;
    poison(&v);
    v.struct_size = sizeof(v);
    EXPECT_EQ(tavrin_v2_validate_tcp_security_options_with_features(input, c.features, &v), c.status);
    EXPECT_EQ(v.struct_size, 24u);
    EXPECT_EQ(v.code, c.code);
    EXPECT_EQ(v.reserved, 0u);
    EXPECT_EQ(v.detail, c.detail);
    if (c.features == kBuildSecurityFeatures) {
      tavrin_v2_option_validation_t exported = {};
      EXPECT_EQ(tavrin_v2_runtime_validate_tcp_security_options(input, &exported), c.status);
      EXPECT_EQ(memcmp(&exported, &v, sizeof(v)), 0);
    }
  }
}

TEST(TcpSecurityValidation, RecordIsResetAndSizeVersioned) {
  tavrin_v2_tcp_security_options_t o = {};
  o.struct_size = sizeof(o);
  o.flags = 1;
  EXPECT_EQ(tavrin_v2_runtime_validate_tcp_security_options(&o, nullptr), 0);

  // A valid call clears what an earlier failure left.
  tavrin_v2_option_validation_t v = {24, 13, 0, 0xFE};
  EXPECT_EQ(tavrin_v2_runtime_validate_tcp_security_options(&o, &v), 0);
  EXPECT_EQ(v.code, 0u);
  EXPECT_EQ(v.detail, 0u);

  // 16 bytes reach code and reserved, not detail.
  o.mode = 7;
  poison(&v);
  v.struct_size = 16;
  EXPECT_EQ(tavrin_v2_runtime_validate_tcp_security_options(&o, &v), -1);
  EXPECT_EQ(v.struct_size, 24u);
  EXPECT_EQ(v.code, 4u);
  EXPECT_EQ(v.reserved, 0u);
  EXPECT_TRUE(untouched_from(&v, 16));
}

TEST(TcpApplyReason, FromStatus) {
  const struct {
    int32_t status;
    uint32_t reason;
    const char* word;
  } cases[] = {
      {0, 0, "none"},
      {-1, 1, "invalid_argument"},
      {-2, 8, "resource_failure"},
      {-3, 4, "runtime_not_configurable"},
      {-4, 6, "stale_credential_generation"},
      {-5, 9, "adapter_rejected"},
      {-6, 9, "adapter_rejected"},
      {-7, 9, "adapter_rejected"},
      {-8, 2, "feature_unavailable"},
      {-9, 9, "adapter_rejected"},
      {1, 9, "adapter_rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(tavrin_v2_transport_apply_reason_from_status(c.status), c.reason);
    EXPECT_STREQ(tavrin_v2_transport_apply_reason_name(static_cast<int32_t>(c.reason)), c.word);
  }
}

// ---------------------------------------------------------------------------
// Applying connection options

tavrin_v2_tcp_connection_apply_result_t fresh_connection_result() {
  tavrin_v2_tcp_connection_apply_result_t r;
  poison(&r);
  r.struct_size = sizeof(r);
  return r;
}

TEST(TcpConnectionApply, StartsPerRequest) {
  RuntimeHolder h;
  ASSERT_NE(h.runtime, nullptr);
  expect_connection_config(current_connection_config(h.runtime), initial_connection_config());
}

TEST(TcpConnectionApply, PooledThenSameAgainThenBack) {
  RuntimeHolder h;
  const tavrin_v2_tcp_connection_config_t pooled = {72, 1, 1, 0xF, 0x1, 0xE, 1, 8, 0, 1024, 30000};
  const tavrin_v2_tcp_connection_options_t o = connection_options(1, 1);

  tavrin_v2_tcp_connection_apply_result_t r = fresh_connection_result();
  EXPECT_EQ(tavrin_v2_runtime_apply_tcp_connection_options_ex(h.runtime, &o, &r), 0);
  EXPECT_EQ(r.struct_size, 136u);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.changed, 1u);
  EXPECT_EQ(r.apply_reason, 0u);
  EXPECT_EQ(r.state, 0);
  EXPECT_EQ(r.validation.struct_size, 40u);
  EXPECT_EQ(r.validation.code, 0u);
  expect_connection_config(r.config, pooled);
  expect_connection_config(current_connection_config(h.runtime), pooled);
  // The provider received the resolved configuration.
  EXPECT_EQ(tavrin_v2_tcp_connection_configs_equal(&h.runtime->provider->connection, &pooled), 1);

  r = fresh_connection_result();
  EXPECT_EQ(tavrin_v2_runtime_apply_tcp_connection_options_ex(h.runtime, &o, &r), 0);
  EXPECT_EQ(r.changed, 0u);
  expect_connection_config(r.config, pooled);

  const tavrin_v2_tcp_connection_options_t per_request = connection_options(1, 0);
  r = fresh_connection_result();
  EXPECT_EQ(tavrin_v2_runtime_apply_tcp_connection_options_ex(h.runtime, &per_request, &r), 0);
  EXPECT_EQ(r.changed, 1u);
  const tavrin_v2_tcp_connection_config_t resolved_per_request = {72, 1, 0, 0x1, 0x1, 0, 1, 0, 0, 0, 0};
  expect_connection_config(r.config, resolved_per_request);
  EXPECT_EQ(tavrin_v2_tcp_connection_configs_equal(&h.runtime->provider->connection, &resolved_per_request), 1);
}

TEST(TcpConnectionApply, FirstPerRequestApplyCountsAsAChange) {
  // The starting configuration marks the mode as defaulted; giving it
  // explicitly changes given and defaulted fields.
  RuntimeHolder h;
  const tavrin_v2_tcp_connection_options_t o = connection_options(1, 0);
  tavrin_v2_tcp_connection_apply_result_t r = fresh_connection_result();
  EXPECT_EQ(tavrin_v2_runtime_apply_tcp_connection_options_ex(h.runtime, &o, &r), 0);
  EXPECT_EQ(r.changed, 1u);
  EXPECT_EQ(r.config.given_fields, 1u);
  EXPECT_EQ(r.config.defaulted_fields, 0u);
}

TEST(TcpConnectionApply, RefusalsKeepTheConfigurationInForce) {
  RuntimeHolder h;
  const tavrin_v2_tcp_connection_options_t pooled = connection_options(1, 1);
  ASSERT_EQ(tavrin_v2_runtime_apply_tcp_connection_options(h.runtime, &pooled), 0);
  const tavrin_v2_tcp_connection_config_t before = current_connection_config(h.runtime);

  tavrin_v2_tcp_connection_options_t with_pool = connection_options(0x3, 1);
  with_pool.max_connections = 4;
  tavrin_v2_tcp_connection_options_t reserved = connection_options(1, 0);
  reserved.reserved = 1;
  const struct {
    const char* name;
    tavrin_v2_tcp_connection_options_t options;
    int32_t status;
    uint32_t code;
    uint64_t detail;
    uint32_t reason;
  } cases[] = {
      {"pool setting", with_pool, -8, 7, 0x2, 2},
      {"mode 2", connection_options(1, 2), -8, 7, 1, 2},
      {"mode 3", connection_options(1, 3), -8, 7, 1, 2},
      {"reserved", reserved, -1, 9, 0, 1},
      {"mode 4", connection_options(1, 4), -1, 4, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrin_v2_tcp_connection_apply_result_t r = fresh_connection_result();
    EXPECT_EQ(tavrin_v2_runtime_apply_tcp_connection_options_ex(h.runtime, &c.options, &r), c.status);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.changed, 0u);
    EXPECT_EQ(r.apply_reason, c.reason);
    EXPECT_EQ(r.state, 0);
    EXPECT_EQ(r.validation.code, c.code);
    EXPECT_EQ(r.validation.detail, c.detail);
    expect_connection_config(r.config, before);
    EXPECT_EQ(tavrin_v2_runtime_apply_tcp_connection_options(h.runtime, &c.options), c.status);
    expect_connection_config(current_connection_config(h.runtime), before);
  }
}

TEST(TcpConnectionApply, OnlyWhileCreated) {
  const struct {
    uint32_t state;
  } cases[] = {{TAVRIN_V2_RUNTIME_STARTED}, {TAVRIN_V2_RUNTIME_STOPPED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    RuntimeHolder h;
    h.set_state(c.state);
    const tavrin_v2_tcp_connection_options_t o = connection_options(1, 1);
    tavrin_v2_tcp_connection_apply_result_t r = fresh_connection_result();
    EXPECT_EQ(tavrin_v2_runtime_apply_tcp_connection_options_ex(h.runtime, &o, &r), -3);
    EXPECT_EQ(r.status, -3);
    EXPECT_EQ(r.changed, 0u);
    EXPECT_EQ(r.apply_reason, 4u);
    EXPECT_EQ(r.state, static_cast<int32_t>(c.state));
    EXPECT_EQ(r.validation.code, 0u);
    expect_connection_config(r.config, initial_connection_config());
    expect_connection_config(current_connection_config(h.runtime), initial_connection_config());
  }
}

TEST(TcpConnectionApply, ProviderRefusalIsReportedUnchanged) {
  RuntimeHolder h;
  // A provider that already runs refuses new connection settings.
  ASSERT_EQ(tavrin_v2_transport_provider_start(h.runtime->provider, nullptr, 0, 0, nullptr, nullptr, nullptr,
                                               nullptr),
            0);
  const tavrin_v2_tcp_connection_options_t o = connection_options(1, 1);
  tavrin_v2_tcp_connection_apply_result_t r = fresh_connection_result();
  EXPECT_EQ(tavrin_v2_runtime_apply_tcp_connection_options_ex(h.runtime, &o, &r), -3);
  EXPECT_EQ(r.changed, 0u);
  EXPECT_EQ(r.apply_reason, 4u);
  EXPECT_EQ(r.state, 0);
  expect_connection_config(r.config, initial_connection_config());
  expect_connection_config(current_connection_config(h.runtime), initial_connection_config());
  tavrin_v2_transport_provider_stop(h.runtime->provider);
}

TEST(TcpConnectionApply, MissingArguments) {
  RuntimeHolder h;
  const tavrin_v2_tcp_connection_options_t o = connection_options(1, 1);

  // No runtime: the options are still validated into the result.
  tavrin_v2_tcp_connection_apply_result_t r = fresh_connection_result();
  EXPECT_EQ(tavrin_v2_runtime_apply_tcp_connection_options_ex(nullptr, &o, &r), -1);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.apply_reason, 1u);
  EXPECT_EQ(r.state, -1);
  EXPECT_EQ(r.changed, 0u);
  EXPECT_EQ(r.validation.code, 0u);

  r = fresh_connection_result();
  EXPECT_EQ(tavrin_v2_runtime_apply_tcp_connection_options_ex(h.runtime, nullptr, &r), -1);
  EXPECT_EQ(r.apply_reason, 1u);
  EXPECT_EQ(r.state, -1);
  EXPECT_EQ(r.validation.code, 1u);
  EXPECT_EQ(r.validation.minimum, 24u);
  EXPECT_EQ(r.validation.maximum, 48u);

  EXPECT_EQ(tavrin_v2_runtime_apply_tcp_connection_options(nullptr, &o), -1);
  EXPECT_EQ(tavrin_v2_runtime_apply_tcp_connection_options(h.runtime, nullptr), -1);
  tavrin_v2_tcp_connection_config_t c = {};
  EXPECT_EQ(tavrin_v2_runtime_get_tcp_connection_config(nullptr, &c), -1);
  EXPECT_EQ(tavrin_v2_runtime_get_tcp_connection_config(h.runtime, nullptr), -1);

  // A result that is missing or too short to reach `state`: nothing is done.
  EXPECT_EQ(tavrin_v2_runtime_apply_tcp_connection_options_ex(h.runtime, &o, nullptr), -1);
  for (size_t declared : {size_t{1}, size_t{16}, size_t{23}}) {
    SCOPED_TRACE(declared);
    poison(&r);
    r.struct_size = declared;
    EXPECT_EQ(tavrin_v2_runtime_apply_tcp_connection_options_ex(h.runtime, &o, &r), -1);
    EXPECT_EQ(r.struct_size, declared);
    EXPECT_TRUE(untouched_from(&r, 8));
  }
  expect_connection_config(current_connection_config(h.runtime), initial_connection_config());
}

TEST(TcpConnectionApply, ResultWritesNestedRecordsOnlyWhenWhole) {
  const struct {
    size_t declared;
    bool validation;
    bool config;
  } cases[] = {{24, false, false}, {63, false, false}, {64, true, false},
               {135, true, false}, {136, true, true},  {0, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    RuntimeHolder h;
    const tavrin_v2_tcp_connection_options_t o = connection_options(1, 1);
    tavrin_v2_tcp_connection_apply_result_t r;
    poison(&r);
    r.struct_size = c.declared;
    EXPECT_EQ(tavrin_v2_runtime_apply_tcp_connection_options_ex(h.runtime, &o, &r), 0);
    EXPECT_EQ(r.struct_size, 136u);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.changed, 1u);
    EXPECT_EQ(r.apply_reason, 0u);
    EXPECT_EQ(r.state, 0);
    if (c.validation) {
      EXPECT_EQ(r.validation.struct_size, 40u);
      EXPECT_EQ(r.validation.code, 0u);
      EXPECT_EQ(r.validation.maximum, 0u);
    } else {
      EXPECT_TRUE(untouched_from(&r, 24));
    }
    if (c.config) {
      EXPECT_EQ(r.config.struct_size, 72u);
      EXPECT_EQ(r.config.max_connections, 8u);
      EXPECT_EQ(r.config.idle_timeout_ms, 30000u);
    } else {
      EXPECT_TRUE(untouched_from(&r, 64));
    }
  }
}

TEST(TcpConnectionApply, ConfigViewIsSizeVersioned) {
  RuntimeHolder h;
  const tavrin_v2_tcp_connection_options_t o = connection_options(1, 1);
  ASSERT_EQ(tavrin_v2_runtime_apply_tcp_connection_options(h.runtime, &o), 0);
  // 56 bytes reach the pool size but not the exchange or idle limits.
  tavrin_v2_tcp_connection_config_t c;
  poison(&c);
  c.struct_size = 56;
  EXPECT_EQ(tavrin_v2_runtime_get_tcp_connection_config(h.runtime, &c), 0);
  EXPECT_EQ(c.struct_size, 72u);
  EXPECT_EQ(c.mode, 1u);
  EXPECT_EQ(c.defaulted_fields, 0xEu);
  EXPECT_EQ(c.max_connections, 8u);
  EXPECT_EQ(c.reserved, 0u);
  EXPECT_TRUE(untouched_from(&c, 56));
}

// ---------------------------------------------------------------------------
// Applying security options

tavrin_v2_tcp_security_options_t plaintext_options(size_t size = sizeof(tavrin_v2_tcp_security_options_t)) {
  tavrin_v2_tcp_security_options_t o = {};
  o.struct_size = size;
  o.flags = 1;
  o.mode = 0;
  return o;
}

tavrin_v2_tcp_security_options_t tls_options(uint32_t mode, uint64_t generation) {
  tavrin_v2_tcp_security_options_t o = {sizeof(o), kFull, mode, 1, 0, 0, generation, kName, kPem, kPem, kPem};
  return o;
}

tavrin_v2_tcp_security_apply_result_t fresh_security_result() {
  tavrin_v2_tcp_security_apply_result_t r;
  poison(&r);
  r.struct_size = sizeof(r);
  return r;
}

bool all_zero(const void* data, size_t n) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

void expect_plaintext_info(const tavrin_v2_tcp_security_info_t& info) {
  EXPECT_EQ(info.struct_size, 296u);
  EXPECT_EQ(info.config.struct_size, 40u);
  EXPECT_EQ(info.config.mode, 0u);
  EXPECT_EQ(info.config.profile, 0u);
  EXPECT_EQ(info.config.policy, 0u);
  EXPECT_EQ(info.config.secured, 0u);
  EXPECT_EQ(info.config.credential_generation, 0u);
  ASSERT_NE(info.config.server_name, nullptr);
  EXPECT_STREQ(info.config.server_name, "");
  EXPECT_EQ(info.details.struct_size, 248u);
  EXPECT_TRUE(all_zero(reinterpret_cast<const uint8_t*>(&info.details) + 8, 240));
}

TEST(TcpSecurityApply, StartsPlaintext) {
  RuntimeHolder h;
  tavrin_v2_tcp_security_config_t c;
  poison(&c);
  c.struct_size = sizeof(c);
  EXPECT_EQ(tavrin_v2_runtime_get_tcp_security_config(h.runtime, &c), 0);
  EXPECT_EQ(c.struct_size, 40u);
  EXPECT_EQ(c.mode, 0u);
  EXPECT_EQ(c.secured, 0u);
  EXPECT_EQ(c.credential_generation, 0u);
  EXPECT_STREQ(c.server_name, "");

  tavrin_v2_tcp_security_info_t info;
  poison(&info);
  info.struct_size = sizeof(info);
  EXPECT_EQ(tavrin_v2_runtime_get_tcp_security_info(h.runtime, &info), 0);
  expect_plaintext_info(info);
  // The view points at the runtime's own copy.
  EXPECT_EQ(info.config.server_name, c.server_name);
}

TEST(TcpSecurityApply, PlaintextTwiceIsNoChange) {
  RuntimeHolder h;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // 24 bytes are enough for plaintext.
    const tavrin_v2_tcp_security_options_t o = plaintext_options(24);
    tavrin_v2_tcp_security_apply_result_t r = fresh_security_result();
    EXPECT_EQ(tavrin_v2_runtime_apply_tcp_security_options_ex(h.runtime, &o, &r), 0);
    EXPECT_EQ(r.struct_size, 344u);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.changed, 0u);
    EXPECT_EQ(r.apply_reason, 0u);
    EXPECT_EQ(r.state, 0);
    EXPECT_EQ(r.validation.struct_size, 24u);
    EXPECT_EQ(r.validation.code, 0u);
    expect_plaintext_info(r.info);
  }
}

TEST(TcpSecurityApply, RefusalsReportTheStateInForce) {
  tavrin_v2_tcp_security_options_t generation_unflagged = plaintext_options(40);
  generation_unflagged.credential_generation = 5;
  const struct {
    const char* name;
    uint32_t state;
    tavrin_v2_tcp_security_options_t options;
    int32_t status;
    uint32_t code;
    uint64_t detail;
    uint32_t reason;
  } cases[] = {
      {"tls 1", TAVRIN_V2_RUNTIME_CREATED, tls_options(1, 1), -8, 10, 1, 2},
      {"tls 2", TAVRIN_V2_RUNTIME_CREATED, tls_options(2, 1), -8, 10, 1, 2},
      {"tls 1 while started", TAVRIN_V2_RUNTIME_STARTED, tls_options(1, 1), -8, 10, 1, 2},
      {"unflagged generation", TAVRIN_V2_RUNTIME_CREATED, generation_unflagged, -1, 13, 0x8, 1},
      {"stopped", TAVRIN_V2_RUNTIME_STOPPED, plaintext_options(), -3, 0, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeHolder h;
    h.set_state(c.state);
    tavrin_v2_tcp_security_apply_result_t r = fresh_security_result();
    EXPECT_EQ(tavrin_v2_runtime_apply_tcp_security_options_ex(h.runtime, &c.options, &r), c.status);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.changed, 0u);
    EXPECT_EQ(r.apply_reason, c.reason);
    EXPECT_EQ(r.state, static_cast<int32_t>(c.state));
    EXPECT_EQ(r.validation.code, c.code);
    EXPECT_EQ(r.validation.detail, c.detail);
    expect_plaintext_info(r.info);
    EXPECT_EQ(tavrin_v2_runtime_apply_tcp_security_options(h.runtime, &c.options), c.status);
  }
}

TEST(TcpSecurityApply, StartedKeepsItsMode) {
  RuntimeHolder h;
  h.set_state(TAVRIN_V2_RUNTIME_STARTED);
  const tavrin_v2_tcp_security_options_t o = plaintext_options();
  tavrin_v2_tcp_security_apply_result_t r = fresh_security_result();
  EXPECT_EQ(tavrin_v2_runtime_apply_tcp_security_options_ex(h.runtime, &o, &r), 0);
  EXPECT_EQ(r.state, 1);
  EXPECT_EQ(r.changed, 0u);

  // A started runtime in a TLS mode cannot fall back to plaintext.
  {
    tavrin::v2::port::MutexLock lock(&h.runtime->lock);
    h.runtime->tcp_options.security_mode = 1;
  }
  r = fresh_security_result();
  EXPECT_EQ(tavrin_v2_runtime_apply_tcp_security_options_ex(h.runtime, &o, &r), -3);
  EXPECT_EQ(r.apply_reason, 5u);
  EXPECT_EQ(r.changed, 0u);
  EXPECT_EQ(r.info.config.mode, 1u);
}

TEST(TcpSecurityApply, PlaintextClearsAnEarlierTlsState) {
  RuntimeHolder h;
  {
    // The state a TLS apply leaves behind in a build that offers it.
    tavrin::v2::port::MutexLock lock(&h.runtime->lock);
    tavrin_v2_tcp_options_state_t& s = h.runtime->tcp_options;
    s.security_mode = 1;
    s.profile = 1;
    s.policy = 1;
    s.secured = 2;
    s.credential_generation = 7;
    strcpy(s.server_name, "peer.example");
    s.metadata.bytes[0] = 0x11;
    s.metadata.bytes[39] = 0x22;
    s.metadata.bytes[40] = 0x33;
    s.metadata.bytes[103] = 0x44;
    s.metadata.bytes[104] = 0x55;
  }
  tavrin_v2_tcp_security_info_t info;
  poison(&info);
  info.struct_size = sizeof(info);
  ASSERT_EQ(tavrin_v2_runtime_get_tcp_security_info(h.runtime, &info), 0);
  EXPECT_EQ(info.config.secured, 2u);
  EXPECT_EQ(info.config.credential_generation, 7u);
  EXPECT_STREQ(info.config.server_name, "peer.example");
  // Details: metadata 0-39, the 128-byte name, metadata 40-103, byte 104.
  const auto* d = reinterpret_cast<const uint8_t*>(&info.details);
  EXPECT_EQ(d[8], 0x11);
  EXPECT_EQ(d[47], 0x22);
  EXPECT_EQ(memcmp(d + 48, "peer.example", 13), 0);
  EXPECT_TRUE(all_zero(d + 48 + 13, 128 - 13));
  EXPECT_EQ(d[176], 0x33);
  EXPECT_EQ(d[239], 0x44);
  EXPECT_EQ(d[240], 0x55);
  EXPECT_TRUE(all_zero(d + 241, 7));

  const tavrin_v2_tcp_security_options_t o = plaintext_options();
  tavrin_v2_tcp_security_apply_result_t r = fresh_security_result();
  EXPECT_EQ(tavrin_v2_runtime_apply_tcp_security_options_ex(h.runtime, &o, &r), 0);
  EXPECT_EQ(r.changed, 1u);
  EXPECT_EQ(r.apply_reason, 0u);
  expect_plaintext_info(r.info);
  poison(&info);
  info.struct_size = sizeof(info);
  ASSERT_EQ(tavrin_v2_runtime_get_tcp_security_info(h.runtime, &info), 0);
  expect_plaintext_info(info);
}

TEST(TcpSecurityApply, MissingArguments) {
  RuntimeHolder h;
  const tavrin_v2_tcp_security_options_t o = plaintext_options();
  tavrin_v2_tcp_security_apply_result_t r = fresh_security_result();
  EXPECT_EQ(tavrin_v2_runtime_apply_tcp_security_options_ex(nullptr, &o, &r), -1);
  EXPECT_EQ(r.apply_reason, 1u);
  EXPECT_EQ(r.state, -1);
  EXPECT_EQ(r.validation.code, 0u);

  r = fresh_security_result();
  EXPECT_EQ(tavrin_v2_runtime_apply_tcp_security_options_ex(h.runtime, nullptr, &r), -1);
  EXPECT_EQ(r.apply_reason, 1u);
  EXPECT_EQ(r.state, -1);
  EXPECT_EQ(r.validation.code, 1u);

  EXPECT_EQ(tavrin_v2_runtime_apply_tcp_security_options(nullptr, &o), -1);
  EXPECT_EQ(tavrin_v2_runtime_apply_tcp_security_options(h.runtime, nullptr), -1);
  EXPECT_EQ(tavrin_v2_runtime_apply_tcp_security_options_ex(h.runtime, &o, nullptr), -1);
  poison(&r);
  r.struct_size = 16;
  EXPECT_EQ(tavrin_v2_runtime_apply_tcp_security_options_ex(h.runtime, &o, &r), -1);
  EXPECT_EQ(r.struct_size, 16u);
  EXPECT_TRUE(untouched_from(&r, 8));

  tavrin_v2_tcp_security_config_t c = {};
  tavrin_v2_tcp_security_info_t info = {};
  EXPECT_EQ(tavrin_v2_runtime_get_tcp_security_config(nullptr, &c), -1);
  EXPECT_EQ(tavrin_v2_runtime_get_tcp_security_config(h.runtime, nullptr), -1);
  EXPECT_EQ(tavrin_v2_runtime_get_tcp_security_info(nullptr, &info), -1);
  EXPECT_EQ(tavrin_v2_runtime_get_tcp_security_info(h.runtime, nullptr), -1);
}

TEST(TcpSecurityApply, NestedRecordsOnlyWhenWhole) {
  const struct {
    size_t declared;
    bool validation;
    bool info;
  } cases[] = {{24, false, false}, {47, false, false}, {48, true, false},
               {343, true, false}, {344, true, true},  {0, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    RuntimeHolder h;
    const tavrin_v2_tcp_security_options_t o = plaintext_options();
    tavrin_v2_tcp_security_apply_result_t r;
    poison(&r);
    r.struct_size = c.declared;
    EXPECT_EQ(tavrin_v2_runtime_apply_tcp_security_options_ex(h.runtime, &o, &r), 0);
    EXPECT_EQ(r.struct_size, 344u);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.state, 0);
    if (c.validation) {
      EXPECT_EQ(r.validation.struct_size, 24u);
      EXPECT_EQ(r.validation.code, 0u);
    } else {
      EXPECT_TRUE(untouched_from(&r, 24));
    }
    if (c.info) {
      expect_plaintext_info(r.info);
    } else {
      EXPECT_TRUE(untouched_from(&r, 48));
    }
  }
}

TEST(TcpSecurityApply, InfoViewIsSizeVersioned) {
  const struct {
    size_t declared;
    bool config;
    bool details;
  } cases[] = {{8, false, false}, {47, false, false}, {48, true, false}, {295, true, false}, {296, true, true}};
  RuntimeHolder h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    tavrin_v2_tcp_security_info_t info;
    poison(&info);
    info.struct_size = c.declared;
    EXPECT_EQ(tavrin_v2_runtime_get_tcp_security_info(h.runtime, &info), 0);
    EXPECT_EQ(info.struct_size, 296u);
    if (c.config) {
      EXPECT_EQ(info.config.struct_size, 40u);
      EXPECT_STREQ(info.config.server_name, "");
    } else {
      EXPECT_TRUE(untouched_from(&info, 8));
    }
    if (c.details) {
      EXPECT_EQ(info.details.struct_size, 248u);
    } else {
      EXPECT_TRUE(untouched_from(&info, 48));
    }
  }

  // A config view of 32 bytes stops before the server name.
  tavrin_v2_tcp_security_config_t config;
  poison(&config);
  config.struct_size = 32;
  EXPECT_EQ(tavrin_v2_runtime_get_tcp_security_config(h.runtime, &config), 0);
  EXPECT_EQ(config.struct_size, 40u);
  EXPECT_EQ(config.credential_generation, 0u);
  EXPECT_TRUE(untouched_from(&config, 32));
}

}  // namespace
