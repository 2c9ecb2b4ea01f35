// The ask client end to end: a started runtime, a host thread that answers
// the requests delivered to it, and tickets completed by responses,
// deadletters, time-outs, cancellation, client shutdown and runtime stop.
// Some cases point the client at pipes the test writes itself, to put
// replies and ends of file exactly where a fault would show.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pipe_helpers.h"
#include "runtime_harness.h"
#include "tavrin/v2/transport.pb.h"
#include "tavrin_runtime_v2.h"
#include "test_util.h"
#include "v2/src/host/alloc.h"
#include "v2/src/ask/client.h"

namespace {

namespace transport = tavrin::v2::transport;
using tavrin_test::kDeadlineMs;

// The one route the Host installs; asks to it reach the host's delivered-request pipe.
constexpr const char* kLocalTarget = "svc";
// No route is installed for this name, so the runtime answers asks to it with a route-miss
// deadletter instead of delivering them.
constexpr const char* kUnroutableTarget = "nowhere";

using tavrin_test::eventually;

// Lets tickets be owned by unique_ptr, so every test path, including one cut short by a failed
// ASSERT, destroys them; unique_ptr never passes a null pointer to the deleter.
struct TicketDeleter {
  void operator()(tavrin_v2_ask_ticket_t* t) const { tavrin_v2_ask_ticket_destroy(t); }
};
using Ticket = std::unique_ptr<tavrin_v2_ask_ticket_t, TicketDeleter>;

// Same ownership for clients; the fixtures depend on member order so that a client is destroyed
// before the runtime it was created on.
struct ClientDeleter {
  void operator()(tavrin_v2_ask_client_t* c) const { tavrin_v2_ask_client_destroy(c); }
};
using Client = std::unique_ptr<tavrin_v2_ask_client_t, ClientDeleter>;

// A serialized two-way request, built the way a host without protobuf does.
std::string request(const std::string& id, const std::string& target = kLocalTarget,
                    const std::string& payload = "ping") {
  // The spec is zeroed so every field not set here is empty, and struct_size tells the builder how
  // much of the spec the caller supplies.
  tavrin_v2_raw_request_spec_t spec = {};
  spec.struct_size = sizeof(spec);
  spec.message_id = id.c_str();
  spec.source = "asker";
  spec.target = target.c_str();
  spec.reply_to = "asker";
  spec.payload = payload.data();
  spec.payload_length = payload.size();
  void* bytes = nullptr;
  size_t length = 0;
  // The library returns its own buffer; it is copied into a std::string and released at once, so
  // no test holds library memory.
  EXPECT_EQ(tavrin_v2_client_build_raw_request(&spec, &bytes, &length), 0);
  std::string out(static_cast<const char*>(bytes), length);
  tavrin_v2_client_bytes_release(bytes);
  return out;
}

// The response a host sends for a delivered request: payload "re:" + the
// request's payload.
std::string reply_to(const std::string& delivered) {
  // The request is parsed only to read its payload; the reply builder takes the raw request bytes,
  // and the response it produces carries the request's message id as correlation id, as
  // HostResponseCompletesTicket checks.
  transport::Envelope req;
  EXPECT_TRUE(req.ParseFromString(delivered));
  const std::string payload = "re:" + req.payload();
  tavrin_v2_raw_reply_spec_t spec = {};
  spec.struct_size = sizeof(spec);
  spec.request = delivered.data();
  spec.request_length = delivered.size();
  spec.source = kLocalTarget;
  spec.payload = payload.data();
  spec.payload_length = payload.size();
  void* bytes = nullptr;
  size_t length = 0;
  EXPECT_EQ(tavrin_v2_client_build_raw_reply(&spec, &bytes, &length), 0);
  std::string out(static_cast<const char*>(bytes), length);
  tavrin_v2_client_bytes_release(bytes);
  return out;
}

// Sets only the original envelope's message id and a route-miss reason; that id is what lets the
// client match a deadletter written by hand to its ticket.
std::string deadletter_for(const std::string& id) {
  transport::Deadletter dl;
  dl.mutable_original_envelope()->set_message_id(id);
  dl.set_reason(transport::DEADLETTER_REASON_ROUTE_MISS);
  return dl.SerializeAsString();
}

// kind starts at -1 so a test can tell whether await wrote it at all; had_bytes separates "no
// buffer came back" from "an empty buffer came back", which both leave bytes empty.
struct Reply {
  int status = 0;
  int kind = -1;
  std::string bytes;
  bool had_bytes = false;
};

// Any buffer is copied out and released before returning, so callers deal only in std::string; the
// default timeout is the suite's deadline.
Reply await(tavrin_v2_ask_ticket_t* ticket, uint32_t timeout_ms = kDeadlineMs) {
  Reply r;
  void* bytes = nullptr;
  size_t length = 0;
  r.status = tavrin_v2_ask_ticket_await(ticket, timeout_ms, &r.kind, &bytes, &length);
  r.had_bytes = bytes != nullptr;
  if (bytes != nullptr) r.bytes.assign(static_cast<const char*>(bytes), length);
  tavrin_v2_client_bytes_release(bytes);
  return r;
}

// A started runtime with one local route ("svc") and the host's pipes,
// including the delivered-request pipe the ask client requires.
class Host {
 public:
  // Order matters: handles are fetched with the delivered-request flag set, a one-route snapshot
  // is applied, and only then is the runtime started, all before any fixture creates a client.
  Host() {
    tavrin_v2_runtime_create_options_t options = {};
    rt = tavrin_v2_runtime_create(&options);
    EXPECT_NE(rt, nullptr);
    handles.struct_size = sizeof(handles);
    handles.flags = TAVRIN_V2_HOST_HANDLES_FLAG_DELIVERED_REQUEST_PIPE;
    EXPECT_EQ(tavrin_v2_runtime_get_host_handles(rt, &handles), 0);

    char host_name[] = "127.0.0.1";
    char target[] = "svc";
    // The route's single endpoint is flagged local and uses a port chosen free at run time.
    tavrin_v2_control_endpoint_t endpoint = {host_name, tavrin_test::free_port(), 1, TAVRIN_V2_ENDPOINT_FLAG_LOCAL};
    tavrin_v2_control_route_t route = {target, 1, nullptr, 0, &endpoint, 1};
    tavrin_v2_control_snapshot_t snapshot = {1, &route, 1};
    EXPECT_EQ(tavrin_v2_runtime_apply_control_snapshot(rt, &snapshot), 0);
    EXPECT_EQ(tavrin_v2_runtime_start(rt), 0);
  }
  // Stops first unless a test already did, then destroys the runtime and closes every pipe end the
  // runtime handed out, skipping any descriptor of -1.
  ~Host() {
    if (!stopped_) stop();
    tavrin_v2_runtime_destroy(rt);
    for (int fd : {handles.request_write_fd, handles.response_read_fd, handles.deadletter_read_fd,
                   handles.control_write_fd, handles.monitor_read_fd, handles.delivered_request_read_fd}) {
      if (fd >= 0) tavrin_test::close_fd(fd);
    }
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // stopped_ is set before the call, so the destructor never stops a second time, even when the
  // expectation fails.
  void stop() {
    stopped_ = true;
    EXPECT_EQ(tavrin_v2_runtime_stop(rt), 0);
  }

  // Reads the next request delivered to the host and submits its response.
  std::string answer_next() {
    // Blocks for one frame; if none comes, the miss is recorded and an empty string is returned
    // without submitting anything.
    auto delivered = tavrin_test::read_frame(handles.delivered_request_read_fd);
    EXPECT_TRUE(delivered.has_value());
    if (!delivered) return {};
    const std::string response = reply_to(*delivered);
    EXPECT_EQ(tavrin_v2_runtime_submit_envelope(rt, response.data(), response.size()), 0);
    return *delivered;
  }

  tavrin_v2_runtime_t* rt = nullptr;
  tavrin_v2_host_handles_t handles = {};

 private:
  bool stopped_ = false;
};

// A host thread that answers every delivered request and remembers each
// request's message and correlation ids.
class Responder {
 public:
  // thread_ is the last member declared, so the thread starts only after host_, the flags, the
  // counter, the mutex and the map are constructed.
  explicit Responder(Host* host) : host_(host), thread_([this] { run(); }) {}
  // The loop checks stop_ between readiness waits of 20 ms, so join returns within about one wait
  // after the flag is set.
  ~Responder() {
    stop_.store(true);
    thread_.join();
  }

  // Returns a copy taken under the lock, so callers can inspect it while the thread keeps adding
  // entries.
  std::map<std::string, std::vector<std::string>> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  int submit_failures() const { return submit_failures_.load(); }

 private:
  void run() {
    // A non-blocking reader lets one readiness wait drain every complete frame, while stop_ is
    // still checked between waits.
    const int fd = host_->handles.delivered_request_read_fd;
    tavrin_v2_frame_reader_t* reader = tavrin_v2_frame_reader_create(fd, 0);
    while (!stop_.load()) {
      if (!tavrin_test::wait_readable(fd, 20)) continue;
      for (;;) {
        void* frame = nullptr;
        size_t length = 0;
        // Any nonzero result ends the drain, and the outer loop goes back to waiting.
        const int rc = tavrin_v2_frame_read_try(reader, &frame, &length);
        if (rc != 0) break;
        const std::string delivered(static_cast<const char*>(frame), length);
        tavrin_v2_frame_release(frame);
        transport::Envelope req;
        req.ParseFromString(delivered);
        {
          std::lock_guard<std::mutex> lock(mu_);
          // Keyed by message id with one correlation id per delivery, so a request delivered twice
          // shows up as two entries.
          seen_[req.message_id()].push_back(req.correlation_id());
        }
        const std::string response = reply_to(delivered);
        // Failed submissions are counted so the test thread can check the total after the
        // responder is joined.
        if (tavrin_v2_runtime_submit_envelope(host_->rt, response.data(), response.size()) != 0) {
          submit_failures_.fetch_add(1);
        }
      }
    }
    tavrin_v2_frame_reader_destroy(reader);
  }

  Host* host_;
  std::atomic<bool> stop_{false};
  std::atomic<int> submit_failures_{0};
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> seen_;
  std::thread thread_;
};

// host_ is declared before client_, so each test gets a fresh started runtime first, and the
// client is destroyed before that runtime.
class AskClientTest : public ::testing::Test {
 protected:
  // The client reads the runtime's own response and deadletter pipes, so replies reach it only
  // through the runtime.
  void SetUp() override {
    client_.reset(tavrin_v2_ask_client_create(host_.rt, &host_.handles));
    ASSERT_NE(client_, nullptr);
  }

  // expect is the status begin must return; on any refusal the out pointer must also come back
  // null, so the returned Ticket is empty.
  Ticket begin(const std::string& bytes, int expect = 0) {
    tavrin_v2_ask_ticket_t* raw = nullptr;
    EXPECT_EQ(tavrin_v2_ask_client_begin(client_.get(), bytes.data(), bytes.size(), &raw), expect);
    if (expect != 0) {
      EXPECT_EQ(raw, nullptr);
    }
    return Ticket(raw);
  }

  Host host_;
  Client client_;
};

// Creation is refused for a null runtime, null handles, handles lacking the delivered-request,
// response or deadletter pipe, and a declared size too small.
TEST(AskClientCreateTest, RefusesMissingRuntimeOrIncompleteHandles) {
  tavrin_v2_runtime_create_options_t options = {};
  tavrin_v2_runtime_t* rt = tavrin_v2_runtime_create(&options);
  ASSERT_NE(rt, nullptr);
  tavrin_v2_host_handles_t handles = {};
  handles.struct_size = sizeof(handles);
  handles.flags = TAVRIN_V2_HOST_HANDLES_FLAG_DELIVERED_REQUEST_PIPE;
  ASSERT_EQ(tavrin_v2_runtime_get_host_handles(rt, &handles), 0);

  EXPECT_EQ(tavrin_v2_ask_client_create(nullptr, &handles), nullptr);
  EXPECT_EQ(tavrin_v2_ask_client_create(rt, nullptr), nullptr);

  struct Case {
    const char* name;
    void (*change)(tavrin_v2_host_handles_t*);
  };
  // Each case changes one field of a copy of valid handles, so each refusal is tied to that single
  // field.
  const Case refused[] = {
      {"no delivered-request pipe", [](tavrin_v2_host_handles_t* h) { h->delivered_request_read_fd = -1; }},
      {"declared size 32", [](tavrin_v2_host_handles_t* h) { h->struct_size = 32; }},
      {"declared size 28", [](tavrin_v2_host_handles_t* h) { h->struct_size = 28; }},
      {"no response pipe", [](tavrin_v2_host_handles_t* h) { h->response_read_fd = -1; }},
      {"no deadletter pipe", [](tavrin_v2_host_handles_t* h) { h->deadletter_read_fd = -1; }},
  };
  for (const Case& c : refused) {
    tavrin_v2_host_handles_t copy = handles;
    c.change(&copy);
    EXPECT_EQ(tavrin_v2_ask_client_create(rt, &copy), nullptr) << c.name;
  }

  // 36 bytes reach the delivered-request descriptor; that is enough.
  tavrin_v2_host_handles_t minimal = handles;
  minimal.struct_size = 36;
  // Handles declaring only 36 bytes are accepted, and the client made from them is destroyed right
  // away.
  tavrin_v2_ask_client_t* client = tavrin_v2_ask_client_create(rt, &minimal);
  EXPECT_NE(client, nullptr);
  tavrin_v2_ask_client_destroy(client);
  // Destroying a null client is accepted, so cleanup paths need no check.
  tavrin_v2_ask_client_destroy(nullptr);

  tavrin_v2_runtime_destroy(rt);
  // No Host is used here, so the test closes the pipe ends it was given itself.
  for (int fd : {handles.request_write_fd, handles.response_read_fd, handles.deadletter_read_fd,
                 handles.control_write_fd, handles.delivered_request_read_fd}) {
    tavrin_test::close_fd(fd);
  }
}

// Failing either the first or the second thread start must make creation fail as a whole, with
// nothing left that would keep a later client from working.
TEST(AskClientCreateTest, ThreadStartFailureLeavesNothingRunning) {
  Host host;
  for (uint64_t nth : {1, 2}) {
    tavrin_v2_thread_fail_nth(nth);
    EXPECT_EQ(tavrin_v2_ask_client_create(host.rt, &host.handles), nullptr) << nth;
    tavrin_v2_thread_fail_nth(0);
  }
  // The pipes are untouched: a client made now works.
  Client client(tavrin_v2_ask_client_create(host.rt, &host.handles));
  ASSERT_NE(client, nullptr);
  // The responder is started only after the working client exists, so it answers just the request
  // begun below.
  Responder responder(&host);
  const std::string bytes = request("after-failure");
  tavrin_v2_ask_ticket_t* raw = nullptr;
  ASSERT_EQ(tavrin_v2_ask_client_begin(client.get(), bytes.data(), bytes.size(), &raw), 0);
  Ticket ticket(raw);
  EXPECT_EQ(await(ticket.get()).kind, TAVRIN_V2_ASK_REPLY_RESPONSE);
}

TEST_F(AskClientTest, BeginRefusesWhatIsNotATwoWayRequest) {
  // Starts from a valid two-way request, m1 to svc with reply_to set, and lets each case change
  // exactly one thing, so each refusal is due to that change.
  auto envelope = [](void (*change)(transport::Envelope*)) {
    transport::Envelope e;
    e.set_message_id("m1");
    e.set_correlation_id("m1");
    e.set_source("asker");
    e.set_target(kLocalTarget);
    e.set_reply_to("asker");
    e.set_kind(transport::MESSAGE_KIND_REQUEST);
    change(&e);
    return e.SerializeAsString();
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case refused[] = {
      {"one-way request", envelope([](transport::Envelope* e) {
         e->set_one_way(true);
         e->clear_reply_to();
       })},
      {"response", envelope([](transport::Envelope* e) {
         e->set_kind(transport::MESSAGE_KIND_RESPONSE);
         e->clear_reply_to();
       })},
      {"event", envelope([](transport::Envelope* e) { e->set_kind(transport::MESSAGE_KIND_EVENT); })},
      {"empty message id", envelope([](transport::Envelope* e) { e->clear_message_id(); })},
      {"not an envelope", std::string("\xff\xff\xff\xff", 4)},
  };
  // Each malformed input must be refused with INVALID_ARG and a null ticket.
  for (const Case& c : refused) begin(c.bytes, TAVRIN_V2_STATUS_INVALID_ARG);

  const std::string good = request("m1");
  // The out pointer is preset to a non-null sentinel, so the check that follows proves begin
  // clears it even when it refuses.
  tavrin_v2_ask_ticket_t* raw = reinterpret_cast<tavrin_v2_ask_ticket_t*>(0x1);
  // Zero length, null data with a nonzero length, a length of 2^31, a null client and a null out
  // pointer are each refused.
  EXPECT_EQ(tavrin_v2_ask_client_begin(client_.get(), good.data(), 0, &raw), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(tavrin_v2_ask_client_begin(client_.get(), nullptr, 4, &raw), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_ask_client_begin(client_.get(), good.data(), size_t{1} << 31, &raw),
            TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_ask_client_begin(nullptr, good.data(), good.size(), &raw), TAVRIN_V2_STATUS_INVALID_ARG);
  EXPECT_EQ(tavrin_v2_ask_client_begin(client_.get(), good.data(), good.size(), nullptr),
            TAVRIN_V2_STATUS_INVALID_ARG);

  // Nothing was submitted: the host's delivered-request pipe stays empty.
  EXPECT_FALSE(tavrin_test::is_readable_now(host_.handles.delivered_request_read_fd));
}

TEST_F(AskClientTest, HostResponseCompletesTicket) {
  Responder responder(&host_);
  // Without a correlation id: the client fills in the message id.
  transport::Envelope e;
  e.set_message_id("m1");
  e.set_source("asker");
  e.set_target(kLocalTarget);
  e.set_reply_to("asker");
  e.set_kind(transport::MESSAGE_KIND_REQUEST);
  e.set_payload("hello");
  // The request has no correlation id, yet the responder saw m1 as its correlation id, so begin
  // fills it in before submitting.
  Ticket ticket = begin(e.SerializeAsString());
  ASSERT_NE(ticket, nullptr);
  EXPECT_STREQ(tavrin_v2_ask_ticket_message_id(ticket.get()), "m1");

  const Reply reply = await(ticket.get());
  ASSERT_EQ(reply.status, 0);
  EXPECT_EQ(reply.kind, TAVRIN_V2_ASK_REPLY_RESPONSE);
  transport::Envelope response;
  ASSERT_TRUE(response.ParseFromString(reply.bytes));
  EXPECT_EQ(response.kind(), transport::MESSAGE_KIND_RESPONSE);
  EXPECT_EQ(response.correlation_id(), "m1");
  EXPECT_EQ(response.payload(), "re:hello");
  // Exactly one delivery of m1 was seen, carrying correlation id m1.
  EXPECT_EQ(responder.seen()["m1"], std::vector<std::string>{"m1"});

  // Done: the ticket is inactive but keeps its id.
  EXPECT_EQ(await(ticket.get(), 0).status, TAVRIN_V2_STATUS_INVALID_ARG);
  // A null ticket yields an empty string rather than null.
  EXPECT_STREQ(tavrin_v2_ask_ticket_message_id(ticket.get()), "m1");
  EXPECT_STREQ(tavrin_v2_ask_ticket_message_id(nullptr), "");
}

TEST_F(AskClientTest, PollBeforeReplyWouldBlockThenAwaitGetsIt) {
  Ticket ticket = begin(request("m1"));
  ASSERT_NE(ticket, nullptr);
  // Before any reply, poll must report WOULD_BLOCK and reset kind to 0 and the buffer and length
  // to null and 0, overwriting the sentinels 0x1 and 99.
  const Reply early = [&] {
    Reply r;
    void* bytes = reinterpret_cast<void*>(0x1);
    size_t length = 99;
    r.status = tavrin_v2_ask_ticket_poll(ticket.get(), &r.kind, &bytes, &length);
    r.had_bytes = bytes != nullptr || length != 0;
    return r;
  }();
  EXPECT_EQ(early.status, TAVRIN_V2_STATUS_WOULD_BLOCK);
  EXPECT_EQ(early.kind, 0);
  EXPECT_FALSE(early.had_bytes);

  // No Responder runs in this test, so the reply exists only once the test answers the delivered
  // request itself.
  host_.answer_next();
  const Reply reply = await(ticket.get());
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.kind, TAVRIN_V2_ASK_REPLY_RESPONSE);

  int kind = 0;
  void* bytes = nullptr;
  size_t length = 0;
  // A null ticket is refused even with a zero timeout.
  EXPECT_EQ(tavrin_v2_ask_ticket_await(nullptr, 0, &kind, &bytes, &length), TAVRIN_V2_STATUS_INVALID_ARG);
}

// The runtime itself produces the route-miss deadletter, and the client hands it to the ticket
// whose id matches the original envelope.
TEST_F(AskClientTest, UnroutableRequestCompletesWithItsDeadletter) {
  Ticket ticket = begin(request("lost-1", kUnroutableTarget));
  ASSERT_NE(ticket, nullptr);
  const Reply reply = await(ticket.get());
  ASSERT_EQ(reply.status, 0);
  EXPECT_EQ(reply.kind, TAVRIN_V2_ASK_REPLY_DEADLETTER);
  transport::Deadletter dl;
  ASSERT_TRUE(dl.ParseFromString(reply.bytes));
  EXPECT_EQ(dl.reason(), transport::DEADLETTER_REASON_ROUTE_MISS);
  EXPECT_EQ(dl.original_envelope().message_id(), "lost-1");
}

TEST_F(AskClientTest, AwaitTimesOutAndTheTicketStaysUsable) {
  Ticket ticket = begin(request("slow"));
  ASSERT_NE(ticket, nullptr);
  // A 20 ms await with no answer returns WOULD_BLOCK without ending the ticket, so the later await
  // still gets the response.
  EXPECT_EQ(await(ticket.get(), 20).status, TAVRIN_V2_STATUS_WOULD_BLOCK);
  host_.answer_next();
  const Reply reply = await(ticket.get());
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.kind, TAVRIN_V2_ASK_REPLY_RESPONSE);
}

TEST_F(AskClientTest, DuplicateMessageIdIsRefusedWhilePending) {
  Ticket first = begin(request("dup"));
  ASSERT_NE(first, nullptr);
  // The second begin with the same id is refused with BAD_STATE while the first is still pending.
  begin(request("dup"), TAVRIN_V2_STATUS_BAD_STATE);
  // The refused duplicate was never submitted.
  host_.answer_next();
  EXPECT_EQ(await(first.get()).status, 0);
  // Only one request was answered and the pipe is now empty, which proves the refused duplicate
  // never reached the host.
  EXPECT_FALSE(tavrin_test::is_readable_now(host_.handles.delivered_request_read_fd));

  // Once the first is done, the id may be asked again.
  Ticket again = begin(request("dup"));
  EXPECT_NE(again, nullptr);
}

// Cancelling frees the ticket's id at once, and a response that still arrives for it must be
// discarded without disturbing later asks.
TEST_F(AskClientTest, CancelledAskDropsItsLateReplyAndTheClientRunsOn) {
  Ticket cancelled = begin(request("gone"));
  ASSERT_NE(cancelled, nullptr);
  tavrin_v2_ask_ticket_cancel(cancelled.get());
  // After cancel the ticket is inactive: await fails at once with INVALID_ARG, and a second cancel
  // has no effect.
  EXPECT_EQ(await(cancelled.get(), 0).status, TAVRIN_V2_STATUS_INVALID_ARG);
  tavrin_v2_ask_ticket_cancel(cancelled.get());  // again: nothing
  // The host still answers gone; no ticket waits for that response anymore.
  host_.answer_next();

  // Replies arrive in order, so the late one was handled before this one.
  Ticket next = begin(request("next"));
  host_.answer_next();
  const Reply reply = await(next.get());
  ASSERT_EQ(reply.status, 0);
  transport::Envelope response;
  ASSERT_TRUE(response.ParseFromString(reply.bytes));
  EXPECT_EQ(response.correlation_id(), "next");

  // The cancelled id is free again.
  EXPECT_NE(begin(request("gone")), nullptr);
}

TEST_F(AskClientTest, CancelAfterTheReplyArrivedReleasesIt) {
  Ticket first = begin(request("first"));
  Ticket second = begin(request("second"));
  host_.answer_next();
  host_.answer_next();
  // The second reply was written after the first on the same pipe, so once the second is handed
  // out, the first has already been stored on its ticket.
  EXPECT_EQ(await(second.get()).status, 0);
  {
    // The reply to the first ask is held by its ticket, not yet handed out.
    tavrin::v2::PendingAsk* ask = first->pending.get();
    // The ask's own mutex is taken so this read does not race with the thread that completed the
    // ask.
    tavrin::v2::port::MutexLock lock(&ask->mu);
    EXPECT_TRUE(ask->done);
    EXPECT_NE(ask->bytes, nullptr);
  }
  // Leak checking shows the bytes go with the ticket.
  first.reset();
}

// Destroying the client completes its pending ticket with CLOSED, no kind and no bytes, and the
// ticket keeps its id.
TEST_F(AskClientTest, TicketOutlivesItsClient) {
  Ticket ticket = begin(request("orphan"));
  ASSERT_NE(ticket, nullptr);
  client_.reset();
  const Reply reply = await(ticket.get(), 0);
  EXPECT_EQ(reply.status, TAVRIN_V2_STATUS_CLOSED);
  EXPECT_EQ(reply.kind, 0);
  EXPECT_FALSE(reply.had_bytes);
  EXPECT_STREQ(tavrin_v2_ask_ticket_message_id(ticket.get()), "orphan");
}

// Both cancel and destroy must work on a ticket whose client is already gone.
TEST_F(AskClientTest, CancelledTicketOutlivesItsClient) {
  Ticket ticket = begin(request("orphan"));
  ASSERT_NE(ticket, nullptr);
  client_.reset();
  tavrin_v2_ask_ticket_cancel(ticket.get());
  ticket.reset();
}

// The waiter may already be blocked in await when the client is destroyed; destruction must wake
// it with CLOSED instead of leaving it until the deadline.
TEST_F(AskClientTest, DestroyingTheClientWakesAWaitingAwait) {
  Ticket ticket = begin(request("waiting"));
  ASSERT_NE(ticket, nullptr);
  Reply reply;
  std::thread waiter([&] { reply = await(ticket.get()); });
  client_.reset();
  waiter.join();
  EXPECT_EQ(reply.status, TAVRIN_V2_STATUS_CLOSED);
}

// Stopping the runtime closes the client under its pending asks: each fails with CLOSED and no
// kind.
TEST_F(AskClientTest, RuntimeStopCompletesPendingTicketsWithClosed) {
  std::vector<Ticket> tickets;
  for (int i = 0; i < 3; ++i) tickets.push_back(begin(request("pending-" + std::to_string(i))));
  // Delivered and never answered (a request still queued at stop would get
  // a runtime-stopped deadletter instead).
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tavrin_test::read_frame(host_.handles.delivered_request_read_fd));
  host_.stop();
  for (auto& ticket : tickets) {
    const Reply reply = await(ticket.get());
    EXPECT_EQ(reply.status, TAVRIN_V2_STATUS_CLOSED);
    EXPECT_EQ(reply.kind, 0);
  }
  // After the stop, begin itself refuses new asks with CLOSED.
  begin(request("late"), TAVRIN_V2_STATUS_CLOSED);
}

TEST_F(AskClientTest, RuntimeStopHandsBackDeadlettersOfRequestsStillQueued) {
  std::vector<Ticket> tickets;
  // Forty asks are begun back to back while nobody reads, so when stop runs some may still be
  // queued inside the runtime.
  for (int i = 0; i < 40; ++i) tickets.push_back(begin(request("queued-" + std::to_string(i))));
  host_.stop();
  std::set<std::string> delivered;
  // Reads the delivered-request pipe until no frame remains, to learn which ids reached the host
  // before the stop.
  while (auto frame = tavrin_test::read_frame(host_.handles.delivered_request_read_fd)) {
    transport::Envelope e;
    ASSERT_TRUE(e.ParseFromString(*frame));
    delivered.insert(e.message_id());
  }
  // Every request either reached the host (and then the client closed under
  // it) or was stopped on the way, and its deadletter reached the ticket even
  // though the response pipe may have ended first.
  for (auto& ticket : tickets) {
    const std::string id = tavrin_v2_ask_ticket_message_id(ticket.get());
    const Reply reply = await(ticket.get());
    if (delivered.count(id) != 0) {
      EXPECT_EQ(reply.status, TAVRIN_V2_STATUS_CLOSED) << id;
      continue;
    }
    ASSERT_EQ(reply.status, 0) << id;
    ASSERT_EQ(reply.kind, TAVRIN_V2_ASK_REPLY_DEADLETTER) << id;
    transport::Deadletter dl;
    ASSERT_TRUE(dl.ParseFromString(reply.bytes));
    EXPECT_EQ(dl.reason(), transport::DEADLETTER_REASON_RUNTIME_STOPPED);
    EXPECT_EQ(dl.original_envelope().message_id(), id);
  }
}

TEST_F(AskClientTest, ManyConcurrentAsksAreEachCompletedOnce) {
  Responder responder(&host_);
  constexpr int kThreads = 4;
  constexpr int kAsksPerThread = 60;
  std::atomic<int> responses{0}, deadletters{0}, wrong{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < kThreads; ++t) {
    askers.emplace_back([&, t] {
      std::vector<std::pair<Ticket, bool>> mine;
      for (int i = 0; i < kAsksPerThread; ++i) {
        // Even i go to svc and odd i to the unroutable target, so each thread makes 30 of each,
        // and the totals below are 120 responses and 120 deadletters.
        const bool routable = i % 2 == 0;
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        // The id is also the payload, so a routed reply must carry "re:" plus the id, for example
        // "re:2-14" for thread 2, ask 14.
        const std::string bytes = request(id, routable ? kLocalTarget : kUnroutableTarget, id);
        tavrin_v2_ask_ticket_t* raw = nullptr;
        if (tavrin_v2_ask_client_begin(client_.get(), bytes.data(), bytes.size(), &raw) != 0) {
          wrong.fetch_add(1);
          continue;
        }
        mine.emplace_back(Ticket(raw), routable);
      }
      // Each thread begins all of its asks before awaiting any, so up to 240 asks are pending at
      // once across threads.
      for (auto& [ticket, routable] : mine) {
        const std::string id = tavrin_v2_ask_ticket_message_id(ticket.get());
        const Reply reply = await(ticket.get());
        if (reply.status != 0) {
          wrong.fetch_add(1);
          continue;
        }
        if (routable) {
          transport::Envelope response;
          if (reply.kind != TAVRIN_V2_ASK_REPLY_RESPONSE || !response.ParseFromString(reply.bytes) ||
              response.correlation_id() != id || response.payload() != "re:" + id) {
            wrong.fetch_add(1);
          }
          responses.fetch_add(1);
        } else {
          transport::Deadletter dl;
          if (reply.kind != TAVRIN_V2_ASK_REPLY_DEADLETTER || !dl.ParseFromString(reply.bytes) ||
              dl.original_envelope().message_id() != id) {
            wrong.fetch_add(1);
          }
          deadletters.fetch_add(1);
        }
        // Completed once: the ticket is spent.
        if (await(ticket.get(), 0).status != TAVRIN_V2_STATUS_INVALID_ARG) wrong.fetch_add(1);
      }
    });
  }
  for (auto& asker : askers) asker.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(responses.load(), kThreads * kAsksPerThread / 2);
  EXPECT_EQ(deadletters.load(), kThreads * kAsksPerThread / 2);
  const auto seen = responder.seen();
  // Only the routable asks reach the responder: 120 ids, each delivered exactly once with its own
  // id as correlation id.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kAsksPerThread / 2));
  for (const auto& [id, correlations] : seen) EXPECT_EQ(correlations, std::vector<std::string>{id});
  EXPECT_EQ(responder.submit_failures(), 0);
}

// The client reads pipes the test writes, while requests still go through
// the started runtime.
class AskClientOwnPipesTest : public ::testing::Test {
 protected:
  // Requests still go through the runtime, but the client reads the test's pipes, so every reply
  // it sees is a frame the test wrote.
  void SetUp() override {
    tavrin_v2_host_handles_t handles = host_.handles;
    handles.response_read_fd = response_.read_end;
    handles.deadletter_read_fd = deadletter_.read_end;
    client_.reset(tavrin_v2_ask_client_create(host_.rt, &handles));
    ASSERT_NE(client_, nullptr);
  }

  // On success it also consumes the delivered request, so the delivered-request pipe is empty
  // again before the test writes replies.
  Ticket begin(const std::string& id, int expect = 0) {
    const std::string bytes = request(id);
    tavrin_v2_ask_ticket_t* raw = nullptr;
    EXPECT_EQ(tavrin_v2_ask_client_begin(client_.get(), bytes.data(), bytes.size(), &raw), expect) << id;
    if (expect == 0) {
      // The runtime has handed the request on and is idle again.
      EXPECT_TRUE(tavrin_test::read_frame(host_.handles.delivered_request_read_fd).has_value());
    }
    return Ticket(raw);
  }

  static void write_frame(int fd, const std::string& payload) {
    ASSERT_EQ(tavrin_v2_frame_write(fd, payload.data(), payload.size()), 0);
  }

  // Exposes the client's internals so a test can watch open_lanes.
  tavrin::v2::AskClientImpl* impl() { return client_->impl.get(); }

  Host host_;
  tavrin_test::Pipe response_;
  tavrin_test::Pipe deadletter_;
  Client client_;
};

// A frame that does not belong on its pipe costs at most the ask it names:
// the client keeps serving the others.
TEST_F(AskClientOwnPipesTest, FrameThatDoesNotBelongOnItsPipeFailsOnlyItsAsk) {
  struct Case {
    const char* name;
    bool on_response_pipe;
    bool names_the_victim;
    std::string frame;
  };
  transport::Envelope stray_request;
  stray_request.set_message_id("x");
  stray_request.set_target(kLocalTarget);
  stray_request.set_kind(transport::MESSAGE_KIND_REQUEST);
  const auto naming = [&](const std::string& id) {
    transport::Envelope e = stray_request;
    e.set_correlation_id(id);
    return e.SerializeAsString();
  };
  // The first case leaves frame empty because its frame is built from the victim's id inside the
  // loop.
  const Case cases[] = {
      {"request on the response pipe", true, true, ""},
      {"garbage on the response pipe", true, false, std::string("\xff\xff\xff", 3)},
      {"garbage on the deadletter pipe", false, false, std::string("\xff\xff\xff", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets fresh pipes and a fresh client, so no case sees frames or state left over
    // from the previous one.
    client_.reset();
    tavrin_test::Pipe response, deadletter;
    tavrin_v2_host_handles_t handles = host_.handles;
    handles.response_read_fd = response.read_end;
    handles.deadletter_read_fd = deadletter.read_end;
    client_.reset(tavrin_v2_ask_client_create(host_.rt, &handles));
    ASSERT_NE(client_, nullptr);

    const std::string victim = std::string("victim-") + c.name;
    Ticket ticket = begin(victim);
    Ticket other = begin(std::string("other-") + c.name);
    // The bad frame is written before the other ask's reply, so the client must get past it to
    // complete the other ask.
    write_frame(c.on_response_pipe ? response.write_end : deadletter.write_end,
                c.names_the_victim ? naming(victim) : c.frame);
    write_frame(response.write_end, reply_to(request(tavrin_v2_ask_ticket_message_id(other.get()))));
    const Reply answered = await(other.get());
    EXPECT_EQ(answered.status, 0);
    EXPECT_EQ(answered.kind, TAVRIN_V2_ASK_REPLY_RESPONSE);
    // A frame naming the victim fails only that ask, with IO; garbage names nobody, so the victim
    // is still pending and a zero-timeout await gives WOULD_BLOCK.
    const Reply reply = await(ticket.get(), c.names_the_victim ? kDeadlineMs : 0);
    EXPECT_EQ(reply.status, c.names_the_victim ? TAVRIN_V2_STATUS_IO : TAVRIN_V2_STATUS_WOULD_BLOCK);
    EXPECT_EQ(reply.kind, 0);
    EXPECT_FALSE(reply.had_bytes);
    // The client must still accept a new ask after each case.
    begin(std::string("after-") + c.name);
    client_.reset();
  }
}

TEST_F(AskClientOwnPipesTest, DeadletterWithoutOriginalEnvelopeIsDropped) {
  Ticket ticket = begin("keep");
  transport::Deadletter bare;
  bare.set_reason(transport::DEADLETTER_REASON_INVALID_ENVELOPE);
  // The bare deadletter names no ask and must be skipped; the next frame on the same pipe still
  // completes keep.
  write_frame(deadletter_.write_end, bare.SerializeAsString());
  write_frame(deadletter_.write_end, deadletter_for("keep"));
  const Reply reply = await(ticket.get());
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.kind, TAVRIN_V2_ASK_REPLY_DEADLETTER);
}

// Shared by the test and the hook: the write end to break, the ticket begun earlier, and the
// status its await got inside the hook.
struct FailBeforeInsert {
  int response_fd;
  tavrin_v2_ask_ticket_t* earlier;
  int earlier_status = 0;
};

// Runs inside begin, after its first look at the client and before its ask
// is registered: a reader failure empties the map right then.
void fail_client_before_insert(void* raw) {
  auto* state = static_cast<FailBeforeInsert*>(raw);
  // The hook clears itself first so it runs only once, even if begin reaches this point again.
  tavrin::v2::set_ask_begin_before_insert_hook(nullptr, nullptr);
  // A length no frame may have breaks the pipe's reader.
  const uint64_t impossible = uint64_t{1} << 40;
  // Writes an eight-byte length header of 2^40 straight to the pipe, without frame_write, so the
  // reader meets it as the next frame.
  EXPECT_EQ(write(state->response_fd, &impossible, sizeof(impossible)), static_cast<ssize_t>(sizeof(impossible)));
  // Awaiting here, inside begin, ensures the reader has already failed and completed the earlier
  // ask with IO before begin goes on to register its own.
  state->earlier_status = await(state->earlier).status;
}

TEST_F(AskClientOwnPipesTest, BeginRacingAReaderFailureIsRefusedNotLeftPending) {
  Ticket earlier = begin("earlier");
  FailBeforeInsert state{response_.write_end, earlier.get()};
  tavrin::v2::set_ask_begin_before_insert_hook(fail_client_before_insert, &state);
  const std::string bytes = request("racing");
  tavrin_v2_ask_ticket_t* raw = nullptr;
  // begin must notice the failure and refuse with IO instead of registering an ask that no reader
  // will ever complete.
  const int rc = tavrin_v2_ask_client_begin(client_.get(), bytes.data(), bytes.size(), &raw);
  // Cleared again here too, in case the hook never ran.
  tavrin::v2::set_ask_begin_before_insert_hook(nullptr, nullptr);
  Ticket racing(raw);
  EXPECT_EQ(state.earlier_status, TAVRIN_V2_STATUS_IO);
  EXPECT_EQ(rc, TAVRIN_V2_STATUS_IO);
  EXPECT_EQ(racing, nullptr);
  // Nothing was submitted for it.
  EXPECT_FALSE(tavrin_test::is_readable_now(host_.handles.delivered_request_read_fd));
}

TEST_F(AskClientOwnPipesTest, RepliesOnOnePipeOutliveTheEndOfTheOther) {
  struct Case {
    const char* name;
    bool response_ends_first;
  };
  for (const Case c : {Case{"response pipe ends first", true}, Case{"deadletter pipe ends first", false}}) {
    SCOPED_TRACE(c.name);
    client_.reset();
    tavrin_test::Pipe response, deadletter;
    tavrin_v2_host_handles_t handles = host_.handles;
    handles.response_read_fd = response.read_end;
    handles.deadletter_read_fd = deadletter.read_end;
    client_.reset(tavrin_v2_ask_client_create(host_.rt, &handles));
    ASSERT_NE(client_, nullptr);

    Ticket answered = begin(std::string("answered-") + (c.response_ends_first ? "a" : "b"));
    Ticket unanswered = begin(std::string("unanswered-") + (c.response_ends_first ? "a" : "b"));
    tavrin_test::Pipe& ending = c.response_ends_first ? response : deadletter;
    tavrin_test::Pipe& lasting = c.response_ends_first ? deadletter : response;
    ending.close_write();
    // Waits until the reader of the ended pipe has exited, shown by open_lanes dropping to 1; one
    // ended pipe alone does not fail pending asks.
    ASSERT_TRUE(eventually([&] { return impl()->open_lanes.load() == 1; }));
    EXPECT_EQ(await(unanswered.get(), 0).status, TAVRIN_V2_STATUS_WOULD_BLOCK);

    // The other pipe still delivers what was written to it.
    const std::string id = tavrin_v2_ask_ticket_message_id(answered.get());
    if (c.response_ends_first) {
      // With the response pipe ended, the answer comes as a deadletter on the other pipe; in the
      // reverse case it comes as a response.
      write_frame(lasting.write_end, deadletter_for(id));
    } else {
      write_frame(lasting.write_end, reply_to(request(id)));
    }
    const Reply reply = await(answered.get());
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.kind, c.response_ends_first ? TAVRIN_V2_ASK_REPLY_DEADLETTER : TAVRIN_V2_ASK_REPLY_RESPONSE);

    // Both ended: what is still pending fails as closed.
    lasting.close_write();
    // Once both pipes have ended, pending asks fail with CLOSED and new asks are refused the same
    // way.
    EXPECT_EQ(await(unanswered.get()).status, TAVRIN_V2_STATUS_CLOSED);
    begin("after-end", TAVRIN_V2_STATUS_CLOSED);
    client_.reset();
  }
}

TEST_F(AskClientOwnPipesTest, ReaderOutOfMemoryIsReportedAsNomem) {
  Ticket ticket = begin("starved");
  const std::string response = reply_to(request("starved"));
  // The runtime is idle: the next allocation is the reader's (its frame
  // buffer or the copy of the reply).
  tavrin_v2_alloc_fail_nth(1);
  write_frame(response_.write_end, response);
  const Reply reply = await(ticket.get());
  tavrin_v2_alloc_fail_nth(0);
  // The pending ask fails with NOMEM rather than IO or CLOSED, and later begins are refused with
  // NOMEM as well.
  EXPECT_EQ(reply.status, TAVRIN_V2_STATUS_NOMEM);
  EXPECT_EQ(reply.kind, 0);
  begin("after-nomem", TAVRIN_V2_STATUS_NOMEM);
}

}  // namespace
