// Auth: user-table and policy validation, login with its events, the context
// check behind every gated call, and how secrets are kept.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin_runtime_v2.h"
#include "v2/src/host/alloc.h"
#include "v2/src/runtime/auth.h"
#include "v2/src/runtime/internal.h"

namespace {

using tavrin::v2::port::MutexLock;

// Marker written into result, context and policy fields before a call. A field that still holds it
// afterwards shows the call left that field untouched.
constexpr uint32_t kSentinel = 0xA5A5A5A5u;

// Lets unique_ptr release a runtime through the library's destroy call, so each test frees its
// runtime on every exit path, failed ASSERTs included.
struct RuntimeDeleter {
  void operator()(tavrin_v2_runtime_t* r) const { tavrin_v2_runtime_destroy(r); }
};
using RuntimePtr = std::unique_ptr<tavrin_v2_runtime_t, RuntimeDeleter>;

RuntimePtr make_runtime() {
  tavrin_v2_runtime_create_options_t options = {};
  options.queue_capacity = 16;
  return RuntimePtr(tavrin_v2_runtime_create(&options));
}

// Forces the stopped state by writing the field directly while holding the runtime's own lock. The
// stop tests need no real shutdown this way.
void mark_stopped(tavrin_v2_runtime_t* runtime) {
  MutexLock lock(&runtime->lock);
  runtime->state = TAVRIN_V2_RUNTIME_STOPPED;
}

// Builds a user entry declaring the full struct size. Name and secret are borrowed pointers, so
// the strings must outlive every call that reads the entry.
tavrin_v2_auth_user_t user(const char* name, const char* secret, uint32_t role) {
  tavrin_v2_auth_user_t u = {};
  u.struct_size = sizeof(u);
  u.name = name;
  u.secret = secret;
  u.role = role;
  return u;
}

// Wraps a user vector as a config without copying it. An empty vector gives a null users pointer
// with count 0, which validation accepts. A null pointer with a nonzero count is refused (see
// NullsAndMissingUserArray).
tavrin_v2_auth_config_t config_of(const std::vector<tavrin_v2_auth_user_t>& users) {
  tavrin_v2_auth_config_t c = {};
  c.struct_size = sizeof(c);
  c.users = users.empty() ? nullptr : users.data();
  c.user_count = users.size();
  return c;
}

// Result pre-filled with the marker in code and role. Tests can then tell a call that wrote
// nothing, such as a -1 refusal, from one that wrote zeros.
tavrin_v2_auth_result_t sentinel_result() {
  tavrin_v2_auth_result_t r = {};
  r.struct_size = sizeof(r);
  r.code = kSentinel;
  r.role = kSentinel;
  return r;
}

// Context with a chosen struct_size, 16 by default, which is the size the runtime writes back.
// Tests use it to feed short, zero and oversized declarations.
tavrin_v2_auth_context_t context_of(uint32_t authenticated, uint32_t role, size_t size = 16) {
  tavrin_v2_auth_context_t c = {};
  c.struct_size = size;
  c.authenticated = authenticated;
  c.role = role;
  return c;
}

// Events after `after`, oldest first.
std::vector<tavrin_v2_monitor_event_t> events_after(tavrin_v2_runtime_t* runtime, uint64_t after = 0) {
  // Copies every event logged after sequence `after` into a vector and frees the snapshot straight
  // away. The caller therefore never holds library memory. A failed snapshot call shows up as a
  // non-fatal expectation failure.
  tavrin_v2_event_log_snapshot_t snap = {};
  EXPECT_EQ(tavrin_v2_runtime_get_event_log_snapshot(runtime, after, 0, &snap), 0);
  std::vector<tavrin_v2_monitor_event_t> out(snap.events, snap.events + snap.count);
  tavrin_v2_runtime_free_event_log_snapshot(&snap);
  return out;
}

// Sequence number of the newest logged event, or 0 on an empty log. Tests read it before an
// action, then fetch only later events, which isolates what that one action logged.
uint64_t latest_sequence(tavrin_v2_runtime_t* runtime) {
  auto all = events_after(runtime);
  return all.empty() ? 0 : all.back().log_sequence;
}

// Fixture table with one user per role: viewer 1, operator 2, admin 3. Later tests rely on these
// pairs; for example "otto" with "op-pass" logs in with role 2.
std::vector<tavrin_v2_auth_user_t> three_users() {
  return {user("vera", "view-pass", TAVRIN_V2_AUTH_ROLE_VIEWER),
          user("otto", "op-pass", TAVRIN_V2_AUTH_ROLE_OPERATOR),
          user("ada", "admin-pass", TAVRIN_V2_AUTH_ROLE_ADMIN)};
}

// ---- user table validation ----

TEST(AuthConfig, ValidationTable) {
  // The 33 names live in this vector because user() keeps only the c_str pointers. 33 is one more
  // than the 32-user limit probed below.
  std::vector<std::string> names;
  for (int i = 0; i < 33; ++i) names.push_back("user" + std::to_string(i));
  auto many = [&](size_t n) {
    std::vector<tavrin_v2_auth_user_t> users;
    // Roles cycle 1, 2, 3 through 1 + i % 3, so every entry is valid and only the count decides
    // the outcome.
    for (size_t i = 0; i < n; ++i) users.push_back(user(names[i].c_str(), "s", 1 + i % 3));
    return users;
  };
  // Takes the vector by value, so each case edits its own copy and base stays the three valid
  // users.
  auto edit = [](std::vector<tavrin_v2_auth_user_t> users, size_t index, auto change) {
    change(users[index]);
    return users;
  };
  const auto base = three_users();

  struct Case {
    const char* name;
    std::vector<tavrin_v2_auth_user_t> users;
    size_t config_size;
    tavrin_v2_status_t want;
  };
  // The expected statuses encode the size rules. A config struct_size of 0 is read as 24, and
  // anything from 24 up is accepted. A user struct_size of 0 is read as 32; 28 is enough because
  // it reaches the end of role. Names compare case-sensitively, so "Vera" beside "vera" is not a
  // duplicate.
  const std::vector<Case> cases = {
      {"three users", base, sizeof(tavrin_v2_auth_config_t), 0},
      {"config size 0 counts as 24", base, 0, 0},
      {"config size above 24", base, 64, 0},
      {"config size 16 misses user_count", base, 16, -1},
      {"empty table", {}, sizeof(tavrin_v2_auth_config_t), 0},
      {"32 users", many(32), sizeof(tavrin_v2_auth_config_t), 0},
      {"33 users", many(33), sizeof(tavrin_v2_auth_config_t), -1},
      {"user size 0 counts as 32", edit(base, 1, [](auto& u) { u.struct_size = 0; }), 24, 0},
      {"user size 28 covers role", edit(base, 1, [](auto& u) { u.struct_size = 28; }), 24, 0},
      {"user size 24 misses role", edit(base, 1, [](auto& u) { u.struct_size = 24; }), 24, -1},
      {"null name", edit(base, 2, [](auto& u) { u.name = nullptr; }), 24, -1},
      {"empty name", edit(base, 2, [](auto& u) { u.name = ""; }), 24, -1},
      {"null secret", edit(base, 0, [](auto& u) { u.secret = nullptr; }), 24, -1},
      {"empty secret", edit(base, 0, [](auto& u) { u.secret = ""; }), 24, -1},
      {"role 0", edit(base, 0, [](auto& u) { u.role = 0; }), 24, -1},
      {"role 4", edit(base, 0, [](auto& u) { u.role = 4; }), 24, -1},
      {"duplicate name", edit(base, 2, [](auto& u) { u.name = "vera"; }), 24, -1},
      {"names differing by case", edit(base, 2, [](auto& u) { u.name = "Vera"; }), 24, 0},
  };
  // Each case checks that validate and apply agree. A fresh runtime per case shows a refused apply
  // leaves the table empty: user_count equals the case's size on success and 0 on refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavrin_v2_auth_config_t config = config_of(c.users);
    // Overrides the size after config_of, so short and zero declarations are tried on otherwise
    // identical tables.
    config.struct_size = c.config_size;
    EXPECT_EQ(tavrin_v2_runtime_validate_auth_config(&config), c.want);
    auto runtime = make_runtime();
    EXPECT_EQ(tavrin_v2_runtime_apply_auth_config(runtime.get(), &config), c.want);
    tavrin_v2_auth_config_summary_t summary = {};
    summary.struct_size = sizeof(summary);
    ASSERT_EQ(tavrin_v2_runtime_get_auth_config_summary(runtime.get(), &summary), 0);
    EXPECT_EQ(summary.user_count, c.want == 0 ? c.users.size() : 0u);
  }
}

// A user_count of 1 with a null users pointer must be refused, unlike the empty table whose count
// is 0.
TEST(AuthConfig, NullsAndMissingUserArray) {
  auto runtime = make_runtime();
  tavrin_v2_auth_config_t config = {};
  config.struct_size = sizeof(config);
  config.user_count = 1;
  EXPECT_EQ(tavrin_v2_runtime_validate_auth_config(nullptr), -1);
  EXPECT_EQ(tavrin_v2_runtime_validate_auth_config(&config), -1);
  EXPECT_EQ(tavrin_v2_runtime_apply_auth_config(nullptr, &config), -1);
  EXPECT_EQ(tavrin_v2_runtime_apply_auth_config(runtime.get(), nullptr), -1);
  EXPECT_EQ(tavrin_v2_runtime_get_auth_config_summary(runtime.get(), nullptr), -1);
  EXPECT_EQ(tavrin_v2_runtime_get_auth_config_summary(nullptr, nullptr), -1);
}

// Four users, two of them viewers, so the per-role counts differ and any miscount would show.
TEST(AuthConfig, ApplyCountsRolesReplacesAndEmpties) {
  auto runtime = make_runtime();
  auto users = three_users();
  users.push_back(user("vic", "v2", TAVRIN_V2_AUTH_ROLE_VIEWER));
  auto config = config_of(users);
  ASSERT_EQ(tavrin_v2_runtime_apply_auth_config(runtime.get(), &config), 0);

  tavrin_v2_auth_config_summary_t summary = {};
  ASSERT_EQ(tavrin_v2_runtime_get_auth_config_summary(runtime.get(), &summary), 0);
  // The summary was zero-initialised, so it declared size 0 and was still filled in full. The call
  // writes its own size, 48, back into struct_size.
  EXPECT_EQ(summary.struct_size, 48u);
  EXPECT_EQ(summary.enabled, 1u);
  EXPECT_EQ(summary.user_count, 4u);
  EXPECT_EQ(summary.viewer_count, 2u);
  EXPECT_EQ(summary.operator_count, 1u);
  EXPECT_EQ(summary.admin_count, 1u);

  auto events = events_after(runtime.get());
  ASSERT_FALSE(events.empty());
  // Applying a table logs an applied event whose b field carries the new user count, here 4.
  EXPECT_EQ(events.back().kind, kTavrinV2EventAuthConfigApplied);
  EXPECT_EQ(events.back().b, 4u);

  // An invalid table changes nothing and makes no event.
  const uint64_t seen = latest_sequence(runtime.get());
  // Copy of the valid table with the last user's role set to 0, which validation rejects.
  auto bad = users;
  bad[3].role = 0;
  auto bad_config = config_of(bad);
  EXPECT_EQ(tavrin_v2_runtime_apply_auth_config(runtime.get(), &bad_config), -1);
  // No event follows the sequence taken before the bad apply, so a rejected table logs nothing.
  EXPECT_TRUE(events_after(runtime.get(), seen).empty());
  ASSERT_EQ(tavrin_v2_runtime_get_auth_config_summary(runtime.get(), &summary), 0);
  EXPECT_EQ(summary.user_count, 4u);

  // An empty table is valid and turns auth off: enabled drops to 0. Exactly one applied event,
  // with count 0, appears after the earlier rejected apply.
  auto empty = config_of({});
  ASSERT_EQ(tavrin_v2_runtime_apply_auth_config(runtime.get(), &empty), 0);
  ASSERT_EQ(tavrin_v2_runtime_get_auth_config_summary(runtime.get(), &summary), 0);
  EXPECT_EQ(summary.enabled, 0u);
  EXPECT_EQ(summary.user_count, 0u);
  events = events_after(runtime.get(), seen);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, kTavrinV2EventAuthConfigApplied);
  EXPECT_EQ(events[0].b, 0u);
}

TEST(AuthConfig, SummaryHonoursDeclaredSize) {
  auto runtime = make_runtime();
  auto users = three_users();
  auto config = config_of(users);
  ASSERT_EQ(tavrin_v2_runtime_apply_auth_config(runtime.get(), &config), 0);
  tavrin_v2_auth_config_summary_t summary;
  // The 0xEE fill marks every byte the call must leave alone.
  memset(&summary, 0xEE, sizeof(summary));
  // Declares a size that ends just before viewer_count. Fields from viewer_count on lie outside
  // the caller's struct and keep the fill, while user_count and the fields before it are written.
  summary.struct_size = offsetof(tavrin_v2_auth_config_summary_t, viewer_count);
  ASSERT_EQ(tavrin_v2_runtime_get_auth_config_summary(runtime.get(), &summary), 0);
  // struct_size is still overwritten with the full 48, so a caller learns the library's size even
  // after declaring a smaller one.
  EXPECT_EQ(summary.struct_size, 48u);
  EXPECT_EQ(summary.user_count, 3u);
  EXPECT_EQ(summary.viewer_count, 0xEEEEEEEEEEEEEEEEull);  // beyond the declared size
}

TEST(AuthConfig, OutOfMemoryWhileCopyingLeavesTableAlone) {
  auto runtime = make_runtime();
  auto users = three_users();
  auto config = config_of(users);
  // The table, then one name per user: fail each of them in turn.
  for (uint64_t nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE(nth);
    tavrin_v2_alloc_fail_nth(nth);
    // Validation copies too, so an allocation failure gives -2 rather than the -1 of a bad table.
    EXPECT_EQ(tavrin_v2_runtime_validate_auth_config(&config), -2);
    tavrin_v2_alloc_fail_nth(nth);
    EXPECT_EQ(tavrin_v2_runtime_apply_auth_config(runtime.get(), &config), -2);
    tavrin_v2_alloc_fail_nth(0);
  }
  // After four failed applies the runtime still has no users, so a partly copied table is never
  // installed.
  tavrin_v2_auth_config_summary_t summary = {};
  ASSERT_EQ(tavrin_v2_runtime_get_auth_config_summary(runtime.get(), &summary), 0);
  EXPECT_EQ(summary.user_count, 0u);
}

// ---- secrets ----

TEST(AuthSecrets, OnlySaltedDigestsAreKept) {
  auto runtime = make_runtime();
  // The secret is long and shared by both users. A stored copy or an unsalted digest would then be
  // caught by the checks below.
  const char* shared = "the-same-secret-for-both-users-0123456789";
  std::vector<tavrin_v2_auth_user_t> users = {user("alice", shared, 1), user("bob", shared, 2)};
  auto config = config_of(users);
  ASSERT_EQ(tavrin_v2_runtime_apply_auth_config(runtime.get(), &config), 0);

  // Reads the runtime's internal table directly, holding the same lock that mark_stopped takes.
  MutexLock lock(&runtime->lock);
  ASSERT_EQ(runtime->auth.user_count, 2u);
  const auto& a = runtime->auth.users[0];
  const auto& b = runtime->auth.users[1];
  EXPECT_STREQ(a.name, "alice");
  // Pointer inequality shows the stored name is a separate copy. The caller's strings therefore
  // need not outlive apply.
  EXPECT_NE(a.name, users[0].name);  // an owned copy
  // No entry carries the secret's bytes anywhere.
  for (const auto* entry : {&a, &b}) {
    // Scans the raw bytes of each whole entry, including salt, digest and pointers, for the first
    // 8 bytes of the secret.
    const std::string_view bytes(reinterpret_cast<const char*>(entry), sizeof(*entry));
    EXPECT_EQ(bytes.find(std::string_view(shared, 8)), std::string_view::npos);
  }
  // The digest also does not begin with the secret's own bytes.
  EXPECT_NE(memcmp(a.digest, shared, sizeof(a.digest)), 0);
  // Per-user salts: the same secret gives different digests.
  EXPECT_NE(memcmp(a.salt, b.salt, sizeof(a.salt)), 0);
  EXPECT_NE(memcmp(a.digest, b.digest, sizeof(a.digest)), 0);
}

// ---- policy ----

TEST(AuthPolicy, ValidationTable) {
  struct Case {
    const char* name;
    size_t size;
    uint32_t observe;
    uint32_t control;
    tavrin_v2_status_t want;
  };
  // Size 0 is read as 16, larger sizes pass, and 12 stops before control_min_role. Valid observe
  // values seen here are 0, 1 and 3; control must be 2 or 3 and not below observe. So control 1
  // fails even with observe 0.
  const Case cases[] = {
      {"default", 16, 0, 2, 0},        {"size 0 counts as 16", 0, 1, 3, 0},
      {"larger size", 32, 3, 3, 0},    {"size 12 misses control", 12, 0, 2, -1},
      {"observe 4", 16, 4, 3, -1},     {"control 1", 16, 0, 1, -1},
      {"control 4", 16, 0, 4, -1},     {"control below observe", 16, 3, 2, -1},
      {"observe equals control", 16, 2, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Aggregate initialisation in field order: struct_size, observe_min_role, control_min_role.
    tavrin_v2_auth_policy_t policy = {c.size, c.observe, c.control};
    EXPECT_EQ(tavrin_v2_runtime_validate_auth_policy(&policy), c.want);
    auto runtime = make_runtime();
    // Taken on the fresh runtime, so only this apply's own event is counted.
    const uint64_t seen = latest_sequence(runtime.get());
    EXPECT_EQ(tavrin_v2_runtime_apply_auth_policy(runtime.get(), &policy), c.want);
    tavrin_v2_auth_policy_t got = {sizeof(got), kSentinel, kSentinel};
    ASSERT_EQ(tavrin_v2_runtime_get_auth_policy(runtime.get(), &got), 0);
    // The getter writes 16 into struct_size whatever size the caller declared.
    EXPECT_EQ(got.struct_size, 16u);
    auto events = events_after(runtime.get(), seen);
    if (c.want == 0) {
      EXPECT_EQ(got.observe_min_role, c.observe);
      EXPECT_EQ(got.control_min_role, c.control);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].kind, kTavrinV2EventAuthPolicyApplied);
      EXPECT_EQ(events[0].a, c.observe);
      EXPECT_EQ(events[0].b, c.control);
    } else {
      // A refused apply leaves the defaults in place: observe minimum 0 and control minimum 2, the
      // same as the "default" case.
      EXPECT_EQ(got.observe_min_role, 0u);
      EXPECT_EQ(got.control_min_role, 2u);
      EXPECT_TRUE(events.empty());
    }
  }
  // Null policies are refused by validate, apply and get alike.
  EXPECT_EQ(tavrin_v2_runtime_validate_auth_policy(nullptr), -1);
  auto runtime = make_runtime();
  EXPECT_EQ(tavrin_v2_runtime_apply_auth_policy(runtime.get(), nullptr), -1);
  EXPECT_EQ(tavrin_v2_runtime_get_auth_policy(runtime.get(), nullptr), -1);
}

TEST(AuthPolicy, RaisedObserveMinimumDeniesViewers) {
  auto runtime = make_runtime();
  // Observe minimum 2 and control minimum 3. Access kind 1, observe, then needs role 2, and kind
  // 2, control, needs role 3.
  tavrin_v2_auth_policy_t policy = {sizeof(policy), 2, 3};
  ASSERT_EQ(tavrin_v2_runtime_apply_auth_policy(runtime.get(), &policy), 0);
  struct Case {
    uint32_t role;
    uint32_t kind;
    uint32_t code;
  };
  // Code 2 means the role is below the minimum, and the result echoes the requested role either
  // way. For example {2, 2, 2}: an operator asking to control is under 3. {3, 1, 0}: an admin
  // clears both minimums.
  const Case cases[] = {{0, 1, 2}, {1, 1, 2}, {2, 1, 0}, {2, 2, 2}, {3, 2, 0}, {3, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "role " << c.role << " kind " << c.kind);
    auto result = sentinel_result();
    ASSERT_EQ(tavrin_v2_runtime_authorize_access(runtime.get(), c.role, c.kind, &result), 0);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.role, c.role);
  }
}

// ---- authentication and login ----

TEST(AuthLogin, OutcomesAndEvents) {
  auto runtime = make_runtime();
  auto users = three_users();
  auto config = config_of(users);
  ASSERT_EQ(tavrin_v2_runtime_apply_auth_config(runtime.get(), &config), 0);

  struct Case {
    const char* name;
    const char* user;
    const char* secret;
    uint32_t code;
    uint32_t role;
  };
  // Every failed login gives code 1 with role 0. Whole strings must match, so a prefix or one
  // extra character in either name or secret fails.
  const Case cases[] = {
      {"viewer", "vera", "view-pass", 0, 1},
      {"operator", "otto", "op-pass", 0, 2},
      {"admin", "ada", "admin-pass", 0, 3},
      {"wrong secret", "otto", "view-pass", 1, 0},
      {"secret prefix", "otto", "op-pas", 1, 0},
      {"secret longer", "otto", "op-pass!", 1, 0},
      {"unknown name", "nobody", "op-pass", 1, 0},
      {"name prefix", "ott", "op-pass", 1, 0},
      {"empty texts", "", "", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t seen = latest_sequence(runtime.get());
    // Context and result start as markers. This proves login writes every field, size 16 included,
    // on failure as well as on success.
    tavrin_v2_auth_context_t context = context_of(kSentinel, kSentinel);
    auto result = sentinel_result();
    ASSERT_EQ(tavrin_v2_runtime_login(runtime.get(), c.user, c.secret, &context, &result), 0);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.role, c.role);
    EXPECT_EQ(context.struct_size, 16u);
    EXPECT_EQ(context.authenticated, c.code == 0 ? 1u : 0u);
    EXPECT_EQ(context.role, c.role);
    auto events = events_after(runtime.get(), seen);
    ASSERT_EQ(events.size(), 1u);
    // Each login logs exactly one event. An acceptance carries the granted role in a, and every
    // denial here carries 1.
    EXPECT_EQ(events[0].kind, c.code == 0 ? kTavrinV2EventAuthenticationAccepted : kTavrinV2EventAuthenticationDenied);
    EXPECT_EQ(events[0].a, c.code == 0 ? c.role : 1u);

    // authenticate alone decides the same way.
    auto plain = sentinel_result();
    // authenticate gives the same code and role without a context. It runs after the event window
    // was read, so its own logging is not checked here.
    ASSERT_EQ(tavrin_v2_runtime_authenticate(runtime.get(), c.user, c.secret, &plain), 0);
    EXPECT_EQ(plain.code, c.code);
    EXPECT_EQ(plain.role, c.role);
  }
}

TEST(AuthLogin, EmptyTableNullsAndClear) {
  auto runtime = make_runtime();
  tavrin_v2_auth_context_t context = {};
  auto result = sentinel_result();
  // With no users applied, a login is a plain denial with code 1, not an error status.
  ASSERT_EQ(tavrin_v2_runtime_login(runtime.get(), "anyone", "secret", &context, &result), 0);
  EXPECT_EQ(result.code, 1u);
  EXPECT_EQ(context.authenticated, 0u);

  // All five login arguments are required; a null in any of them gives -1.
  EXPECT_EQ(tavrin_v2_runtime_login(nullptr, "a", "b", &context, &result), -1);
  EXPECT_EQ(tavrin_v2_runtime_login(runtime.get(), nullptr, "b", &context, &result), -1);
  EXPECT_EQ(tavrin_v2_runtime_login(runtime.get(), "a", nullptr, &context, &result), -1);
  EXPECT_EQ(tavrin_v2_runtime_login(runtime.get(), "a", "b", nullptr, &result), -1);
  EXPECT_EQ(tavrin_v2_runtime_login(runtime.get(), "a", "b", &context, nullptr), -1);
  EXPECT_EQ(tavrin_v2_runtime_authenticate(runtime.get(), "a", "b", nullptr), -1);

  // A context declaring size 64 is cleared to the 16-byte form, with authenticated and role both
  // 0.
  tavrin_v2_auth_context_t held = context_of(1, 3, 64);
  ASSERT_EQ(tavrin_v2_runtime_clear_auth_context(&held), 0);
  EXPECT_EQ(held.struct_size, 16u);
  EXPECT_EQ(held.authenticated, 0u);
  EXPECT_EQ(held.role, 0u);
  EXPECT_EQ(tavrin_v2_runtime_clear_auth_context(nullptr), -1);
}

// A context is a caller-held value judged on its own fields, so emptying the table does not revoke
// it.
TEST(AuthLogin, ContextOutlivesTableChanges) {
  auto runtime = make_runtime();
  auto users = three_users();
  auto config = config_of(users);
  ASSERT_EQ(tavrin_v2_runtime_apply_auth_config(runtime.get(), &config), 0);
  tavrin_v2_auth_context_t context = {};
  auto result = sentinel_result();
  ASSERT_EQ(tavrin_v2_runtime_login(runtime.get(), "otto", "op-pass", &context, &result), 0);
  ASSERT_EQ(context.authenticated, 1u);

  auto empty = config_of({});
  ASSERT_EQ(tavrin_v2_runtime_apply_auth_config(runtime.get(), &empty), 0);
  result = sentinel_result();
  // The operator context still passes a control check (kind 2) under the default control minimum
  // of 2, with no user left in the table.
  ASSERT_EQ(tavrin_v2_runtime_authorize_context_access(runtime.get(), &context, 2, &result), 0);
  EXPECT_EQ(result.code, 0u);
  EXPECT_EQ(result.role, 2u);
  // The removed user can no longer log in.
  ASSERT_EQ(tavrin_v2_runtime_authenticate(runtime.get(), "otto", "op-pass", &result), 0);
  EXPECT_EQ(result.code, 1u);
}

// ---- authorization ----

TEST(AuthAuthorize, ScopeMatrix) {
  // Rows are roles 0 to 3 and columns are scopes 1 to 3. A role passes when role >= scope, else
  // code 2. For example, role 2 with scope 2 gives 0, and role 2 with scope 3 gives 2.
  const uint32_t want[4][3] = {{2, 2, 2}, {0, 2, 2}, {0, 0, 2}, {0, 0, 0}};
  auto runtime = make_runtime();
  for (uint32_t role = 0; role <= 3; ++role) {
    for (uint32_t scope = 1; scope <= 3; ++scope) {
      SCOPED_TRACE(testing::Message() << "role " << role << " scope " << scope);
      auto pure = sentinel_result();
      // authorize_scope takes no runtime and so cannot log. authorize on a runtime must give the
      // same code and log one event, with role in a and scope in b.
      ASSERT_EQ(tavrin_v2_runtime_authorize_scope(role, scope, &pure), 0);
      EXPECT_EQ(pure.code, want[role][scope - 1]);
      EXPECT_EQ(pure.role, role);

      const uint64_t seen = latest_sequence(runtime.get());
      auto on_runtime = sentinel_result();
      ASSERT_EQ(tavrin_v2_runtime_authorize(runtime.get(), role, scope, &on_runtime), 0);
      EXPECT_EQ(on_runtime.code, want[role][scope - 1]);
      EXPECT_EQ(on_runtime.role, role);
      auto events = events_after(runtime.get(), seen);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].kind, on_runtime.code == 0 ? kTavrinV2EventAuthorizationAccepted
                                                     : kTavrinV2EventAuthorizationDenied);
      EXPECT_EQ(events[0].a, role);
      EXPECT_EQ(events[0].b, scope);
    }
  }
}

TEST(AuthAuthorize, RefusedArguments) {
  auto runtime = make_runtime();
  auto r = sentinel_result();
  struct Case {
    uint32_t role;
    uint32_t scope;
  };
  // Scopes outside 1 to 3 and roles above 3, including the largest uint32_t, are argument errors
  // (-1), not denials. Role 0 is valid and merely denied (see ScopeMatrix).
  for (const Case& c : {Case{2, 0}, Case{2, 4}, Case{4, 1}, Case{0xFFFFFFFFu, 1}}) {
    SCOPED_TRACE(testing::Message() << "role " << c.role << " scope " << c.scope);
    EXPECT_EQ(tavrin_v2_runtime_authorize_scope(c.role, c.scope, &r), -1);
    EXPECT_EQ(tavrin_v2_runtime_authorize(runtime.get(), c.role, c.scope, &r), -1);
  }
  EXPECT_EQ(tavrin_v2_runtime_authorize_scope(1, 1, nullptr), -1);
  EXPECT_EQ(tavrin_v2_runtime_authorize(nullptr, 1, 1, &r), -1);
  EXPECT_EQ(tavrin_v2_runtime_authorize(runtime.get(), 1, 1, nullptr), -1);
  // Access kinds other than 1 and 2 are refused, as is role 4.
  for (uint32_t kind : {0u, 3u}) EXPECT_EQ(tavrin_v2_runtime_authorize_access(runtime.get(), 1, kind, &r), -1);
  EXPECT_EQ(tavrin_v2_runtime_authorize_access(runtime.get(), 4, 1, &r), -1);
  EXPECT_EQ(tavrin_v2_runtime_authorize_access(nullptr, 1, 1, &r), -1);
  EXPECT_EQ(tavrin_v2_runtime_authorize_access(runtime.get(), 1, 1, nullptr), -1);
  // None of the refused calls wrote into r, so a -1 leaves the result untouched.
  EXPECT_EQ(r.code, kSentinel);
  EXPECT_EQ(r.role, kSentinel);
}

TEST(AuthAuthorize, ContextChecks) {
  struct Case {
    const char* name;
    tavrin_v2_auth_context_t context;
    uint32_t kind;
    tavrin_v2_status_t status;
    uint32_t code;
    uint32_t role;
    uint32_t event;  // 0: none
  };
  // authenticated must be 0 or 1, and when it is 1 the role must be 1 to 3. When it is 0, the role
  // is ignored: code 1, role 0, no event. Size 0 or at least 16 is accepted, while 12 and 8 are
  // refused. Role decisions log role in a and kind in b.
  const Case cases[] = {
      {"viewer observes", context_of(1, 1), 1, 0, 0, 1, kTavrinV2EventAuthorizationAccepted},
      {"viewer controls", context_of(1, 1), 2, 0, 2, 1, kTavrinV2EventAuthorizationDenied},
      {"operator controls", context_of(1, 2), 2, 0, 0, 2, kTavrinV2EventAuthorizationAccepted},
      {"admin controls", context_of(1, 3), 2, 0, 0, 3, kTavrinV2EventAuthorizationAccepted},
      {"size 0 counts as 16", context_of(1, 2, 0), 1, 0, 0, 2, kTavrinV2EventAuthorizationAccepted},
      {"larger size", context_of(1, 2, 40), 1, 0, 0, 2, kTavrinV2EventAuthorizationAccepted},
      {"not authenticated", context_of(0, 0), 1, 0, 1, 0, 0},
      {"not authenticated with a role", context_of(0, 3), 2, 0, 1, 0, 0},
      {"authenticated 2", context_of(2, 1), 1, -1, kSentinel, kSentinel, 0},
      {"authenticated role 0", context_of(1, 0), 1, -1, kSentinel, kSentinel, 0},
      {"authenticated role 4", context_of(1, 4), 1, -1, kSentinel, kSentinel, 0},
      {"size 12", context_of(1, 1, 12), 1, -1, kSentinel, kSentinel, 0},
      {"size 8", context_of(1, 1, 8), 1, -1, kSentinel, kSentinel, 0},
      {"access kind 0", context_of(1, 1), 0, -1, kSentinel, kSentinel, 0},
      {"access kind 3", context_of(1, 1), 3, -1, kSentinel, kSentinel, 0},
  };
  // One runtime with the default policy (observe 0, control 2) serves every case, so a viewer's
  // control request is denied.
  auto runtime = make_runtime();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t seen = latest_sequence(runtime.get());
    auto result = sentinel_result();
    EXPECT_EQ(tavrin_v2_runtime_authorize_context_access(runtime.get(), &c.context, c.kind, &result), c.status);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.role, c.role);
    auto events = events_after(runtime.get(), seen);
    if (c.event == 0) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].kind, c.event);
      EXPECT_EQ(events[0].a, c.role);
      EXPECT_EQ(events[0].b, c.kind);
    }
  }
  auto result = sentinel_result();
  auto ok = context_of(1, 1);
  EXPECT_EQ(tavrin_v2_runtime_authorize_context_access(nullptr, &ok, 1, &result), -1);
  EXPECT_EQ(tavrin_v2_runtime_authorize_context_access(runtime.get(), nullptr, 1, &result), -1);
  EXPECT_EQ(tavrin_v2_runtime_authorize_context_access(runtime.get(), &ok, 1, nullptr), -1);
}

// ---- gated getters ----

TEST(AuthGate, GatedGetters) {
  auto runtime = make_runtime();
  auto users = three_users();
  auto config = config_of(users);
  ASSERT_EQ(tavrin_v2_runtime_apply_auth_config(runtime.get(), &config), 0);
  // Observe minimum raised to 2, so a viewer context is refused reads while an operator context
  // passes.
  tavrin_v2_auth_policy_t policy = {sizeof(policy), 2, 3};
  ASSERT_EQ(tavrin_v2_runtime_apply_auth_policy(runtime.get(), &policy), 0);

  struct Case {
    const char* name;
    tavrin_v2_auth_context_t context;
    tavrin_v2_status_t status;
    uint32_t code;  // kSentinel: result untouched
    bool filled;    // the plain getter ran
  };
  // Denied and unauthenticated contexts still get status 0 with the output filled in its zero
  // form. Only an invalid context returns -1, and that leaves the output untouched.
  const Case cases[] = {
      {"operator reads", context_of(1, 2), 0, 0, true},
      {"viewer below observe minimum", context_of(1, 1), 0, 2, false},
      {"not authenticated", context_of(0, 0), 0, 1, false},
      {"invalid context", context_of(2, 2), -1, kSentinel, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavrin_v2_auth_config_summary_t summary;
    // The 0xEE fill shows whether the gated getter wrote the summary at all.
    memset(&summary, 0xEE, sizeof(summary));
    summary.struct_size = sizeof(summary);
    auto result = sentinel_result();
    EXPECT_EQ(tavrin_v2_runtime_get_auth_config_summary_with_auth_context(runtime.get(), &c.context, &summary,
                                                                           &result),
              c.status);
    EXPECT_EQ(result.code, c.code);
    if (c.status != 0) {
      EXPECT_EQ(summary.user_count, 0xEEEEEEEEEEEEEEEEull);  // untouched
    } else {
      EXPECT_EQ(summary.struct_size, 48u);
      // On a denial the zero form still sets struct_size to 48 but leaves enabled and every count
      // at 0.
      EXPECT_EQ(summary.enabled, c.filled ? 1u : 0u);
      EXPECT_EQ(summary.user_count, c.filled ? 3u : 0u);
      EXPECT_EQ(summary.admin_count, c.filled ? 1u : 0u);
    }

    tavrin_v2_auth_policy_t got = {sizeof(got), kSentinel, kSentinel};
    result = sentinel_result();
    EXPECT_EQ(tavrin_v2_runtime_get_auth_policy_with_auth_context(runtime.get(), &c.context, &got, &result),
              c.status);
    EXPECT_EQ(result.code, c.code);
    // Nested ternary: the marker stays on -1, policy values 2 and 3 appear when allowed, and zeros
    // on a denial.
    EXPECT_EQ(got.observe_min_role, c.status != 0 ? kSentinel : c.filled ? 2u : 0u);
    EXPECT_EQ(got.control_min_role, c.status != 0 ? kSentinel : c.filled ? 3u : 0u);
  }

  // The event log and the config view follow the same gate.
  tavrin_v2_runtime_record_monitor_event(runtime.get(), 6, 0, 0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavrin_v2_event_log_snapshot_t snapshot;
    memset(&snapshot, 0xEE, sizeof(snapshot));
    auto result = sentinel_result();
    EXPECT_EQ(tavrin_v2_runtime_get_event_log_snapshot_with_auth_context(runtime.get(), &c.context, 0, 0, &snapshot,
                                                                         &result),
              c.status);
    EXPECT_EQ(result.code, c.code);
    // Only the allowed context receives any logged events; a denied one gets an empty snapshot.
    EXPECT_EQ(snapshot.count > 0, c.filled);
    tavrin_v2_runtime_free_event_log_snapshot(&snapshot);

    tavrin_v2_runtime_config_t view;
    memset(&view, 0xEE, sizeof(view));
    view.struct_size = sizeof(view);
    result = sentinel_result();
    EXPECT_EQ(tavrin_v2_runtime_get_config_with_auth_context(runtime.get(), &c.context, &view, &result), c.status);
    EXPECT_EQ(result.code, c.code);
    if (c.status == 0) {
      EXPECT_EQ(view.struct_size, sizeof(view));
      // queue_capacity is 16 from make_runtime, so nonzero means the real config was copied rather
      // than zeroed.
      EXPECT_EQ(view.queue_capacity != 0, c.filled);
    }
  }

  auto ctx = context_of(1, 3);
  tavrin_v2_auth_policy_t got = {};
  tavrin_v2_auth_config_summary_t summary = {};
  auto result = sentinel_result();
  // A null runtime, context, output or result is refused with -1, and result is never written
  // (checked at the end).
  EXPECT_EQ(tavrin_v2_runtime_get_auth_policy_with_auth_context(nullptr, &ctx, &got, &result), -1);
  EXPECT_EQ(tavrin_v2_runtime_get_auth_policy_with_auth_context(runtime.get(), nullptr, &got, &result), -1);
  EXPECT_EQ(tavrin_v2_runtime_get_auth_policy_with_auth_context(runtime.get(), &ctx, nullptr, &result), -1);
  EXPECT_EQ(tavrin_v2_runtime_get_auth_policy_with_auth_context(runtime.get(), &ctx, &got, nullptr), -1);
  EXPECT_EQ(tavrin_v2_runtime_get_auth_config_summary_with_auth_context(runtime.get(), &ctx, nullptr, &result), -1);
  EXPECT_EQ(tavrin_v2_runtime_get_auth_config_summary_with_auth_context(runtime.get(), &ctx, &summary, nullptr), -1);
  EXPECT_EQ(result.code, kSentinel);
}

TEST(AuthGate, ZeroFormHonoursDeclaredSize) {
  tavrin_v2_auth_config_summary_t summary;
  memset(&summary, 0xEE, sizeof(summary));
  summary.struct_size = offsetof(tavrin_v2_auth_config_summary_t, viewer_count);
  // Writes the zero form while honouring the struct_size declared in the buffer, just as the
  // getter does. Fields before viewer_count become 0 and struct_size becomes 48. Fields from
  // viewer_count on keep the fill.
  tavrin_v2_runtime_auth_zero_output(&summary, sizeof(summary));
  EXPECT_EQ(summary.struct_size, 48u);
  EXPECT_EQ(summary.enabled, 0u);
  EXPECT_EQ(summary.user_count, 0u);
  EXPECT_EQ(summary.viewer_count, 0xEEEEEEEEEEEEEEEEull);
}

// ---- after stop ----

TEST(AuthStopped, ChangesRefusedAndDecisionsBadState) {
  // Once stopped, changes return -3 and decisions return status 0 with code 4 and role 0. Argument
  // checks on changes still come first.
  auto runtime = make_runtime();
  auto users = three_users();
  auto config = config_of(users);
  ASSERT_EQ(tavrin_v2_runtime_apply_auth_config(runtime.get(), &config), 0);
  mark_stopped(runtime.get());
  const uint64_t seen = latest_sequence(runtime.get());

  EXPECT_EQ(tavrin_v2_runtime_apply_auth_config(runtime.get(), &config), -3);
  tavrin_v2_auth_policy_t policy = {sizeof(policy), 1, 3};
  EXPECT_EQ(tavrin_v2_runtime_apply_auth_policy(runtime.get(), &policy), -3);
  policy.control_min_role = 1;
  // control 1 makes the policy invalid, and that -1 is reported ahead of the stopped state's -3.
  EXPECT_EQ(tavrin_v2_runtime_apply_auth_policy(runtime.get(), &policy), -1);  // invalid before stopped

  tavrin_v2_auth_context_t context = context_of(kSentinel, kSentinel);
  auto result = sentinel_result();
  // A correct admin login is answered with code 4 instead of acceptance, and the context stays
  // unauthenticated.
  ASSERT_EQ(tavrin_v2_runtime_login(runtime.get(), "ada", "admin-pass", &context, &result), 0);
  EXPECT_EQ(result.code, 4u);
  EXPECT_EQ(result.role, 0u);
  EXPECT_EQ(context.authenticated, 0u);

  for (uint32_t role = 0; role <= 3; ++role) {
    for (uint32_t scope = 1; scope <= 3; ++scope) {
      result = sentinel_result();
      ASSERT_EQ(tavrin_v2_runtime_authorize(runtime.get(), role, scope, &result), 0);
      EXPECT_EQ(result.code, 4u);
      EXPECT_EQ(result.role, 0u);
    }
  }
  // The state is read before the arguments.
  result = sentinel_result();
  // Role 9 and scope 9 give -1 on a running runtime (see RefusedArguments). Here the stopped check
  // answers first with code 4.
  EXPECT_EQ(tavrin_v2_runtime_authorize(runtime.get(), 9, 9, &result), 0);
  EXPECT_EQ(result.code, 4u);

  result = sentinel_result();
  ASSERT_EQ(tavrin_v2_runtime_authorize_access(runtime.get(), 3, 1, &result), 0);
  EXPECT_EQ(result.code, 4u);
  auto admin = context_of(1, 3);
  result = sentinel_result();
  ASSERT_EQ(tavrin_v2_runtime_authorize_context_access(runtime.get(), &admin, 2, &result), 0);
  EXPECT_EQ(result.code, 4u);
  EXPECT_EQ(result.role, 0u);

  // Gated getters still answer with the zero form.
  tavrin_v2_auth_config_summary_t summary = {};
  summary.struct_size = sizeof(summary);
  result = sentinel_result();
  // Even an admin context gets status 0, code 4 and the zero form from a gated getter.
  ASSERT_EQ(tavrin_v2_runtime_get_auth_config_summary_with_auth_context(runtime.get(), &admin, &summary, &result), 0);
  EXPECT_EQ(result.code, 4u);
  EXPECT_EQ(summary.user_count, 0u);

  // Nothing after the stop was logged: no refused change and no decision.
  EXPECT_TRUE(events_after(runtime.get(), seen).empty());
  // Reads are still served.
  ASSERT_EQ(tavrin_v2_runtime_get_auth_config_summary(runtime.get(), &summary), 0);
  EXPECT_EQ(summary.user_count, 3u);
}

}  // namespace
