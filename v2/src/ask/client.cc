// The ask client: submits request envelopes into a runtime and matches the
// replies that come back on the host's response and deadletter pipes.
#include "v2/src/ask/client.h"

#include <string.h>

#include <new>
#include <stdexcept>
#include <utility>

#include "commons/tavrin_commons.h"
#include "tavrin/v2/transport.pb.h"
#include "v2/src/host/abi.h"
#include "v2/src/host/alloc.h"
#include "v2/src/host/host_transport.h"
#include "v2/src/port/pipe_wait.h"
#include "v2/src/wire/proto_util.h"

namespace tavrin::v2 {

namespace {

namespace transport = tavrin::v2::transport;
using port::MutexLock;

// How long a reader waits for input before it looks at the stop flag again.
constexpr int kReaderWaitMs = 100;

std::atomic<void (*)(void*)> g_before_insert_hook{nullptr};
std::atomic<void*> g_before_insert_argument{nullptr};

enum class Lane { kResponse, kDeadletter };

// Turns one reply frame into a completion. 0 on success (also for a reply
// nobody waits for, and for a bad frame, which costs at most its own ask),
// -2 when memory runs out.
int handle_frame(AskClientImpl* impl, Lane lane, const void* frame, size_t length) {
  // Too long to parse, so it cannot be matched with anyone: dropped.
  if (length > kMaxProtoInput) return TAVRIN_V2_STATUS_OK;
  const void* data = frame != nullptr ? frame : "";
  try {
    if (lane == Lane::kResponse) {
      transport::Envelope envelope;
      if (!envelope.ParseFromArray(data, static_cast<int>(length))) return TAVRIN_V2_STATUS_OK;
      // The response pipe carries only responses once requests have a pipe
      // of their own; anything else fails the ask it names.
      if (envelope.kind() != transport::MESSAGE_KIND_RESPONSE) {
        impl->fail_one(envelope.correlation_id(), TAVRIN_V2_STATUS_IO);
        return TAVRIN_V2_STATUS_OK;
      }
      return impl->complete(envelope.correlation_id(), kAskReplyResponse, frame, length);
    }
    transport::Deadletter deadletter;
    if (!deadletter.ParseFromArray(data, static_cast<int>(length))) return TAVRIN_V2_STATUS_OK;
    if (!deadletter.has_original_envelope()) return TAVRIN_V2_STATUS_OK;  // nothing to match it with
    return impl->complete(deadletter.original_envelope().message_id(), kAskReplyDeadletter, frame, length);
  } catch (const std::bad_alloc&) {
    return TAVRIN_V2_STATUS_NOMEM;
  } catch (const std::length_error&) {
    return TAVRIN_V2_STATUS_NOMEM;
  } catch (...) {
    return TAVRIN_V2_STATUS_IO;
  }
}

// Reads one lane until the client stops, the pipe ends or something fails.
void read_lane(AskClientImpl* impl, Lane lane) {
  const int fd = lane == Lane::kResponse ? impl->response_fd : impl->deadletter_fd;
  tavrin_v2_frame_reader_t* reader = lane == Lane::kResponse ? impl->response_reader : impl->deadletter_reader;
  while (!impl->stopping.load()) {
    const int waited = port::wait_pipe_readable(fd, kReaderWaitMs);
    if (waited == TAVRIN_V2_STATUS_WOULD_BLOCK) continue;
    if (waited == TAVRIN_V2_STATUS_CLOSED) {
      impl->lane_ended();
      return;
    }
    if (waited != TAVRIN_V2_STATUS_OK) {
      impl->fail(TAVRIN_V2_STATUS_IO);
      return;
    }
    while (!impl->stopping.load()) {
      void* frame = nullptr;
      size_t length = 0;
      const tavrin_v2_status_t rc = tavrin_v2_frame_read_try(reader, &frame, &length);
      if (rc == TAVRIN_V2_STATUS_OK) {
        const int handled = handle_frame(impl, lane, frame, length);
        tavrin_v2_frame_release(frame);
        if (handled != TAVRIN_V2_STATUS_OK) {
          impl->fail(handled);
          return;
        }
        continue;
      }
      if (rc == TAVRIN_V2_STATUS_WOULD_BLOCK) break;
      if (rc == TAVRIN_V2_STATUS_CLOSED) {
        impl->lane_ended();
        return;
      }
      // A reader that cannot get a buffer ends the client with -2, so begin
      // reports the real cause rather than a closed client.
      impl->fail(rc == TAVRIN_V2_STATUS_NOMEM ? TAVRIN_V2_STATUS_NOMEM : TAVRIN_V2_STATUS_IO);
      return;
    }
  }
}

// Nothing may escape a thread body: an exception ends the client instead.
template <Lane kLane>
int reader_main(void* raw) {
  auto* impl = static_cast<AskClientImpl*>(raw);
  try {
    read_lane(impl, kLane);
  } catch (const std::bad_alloc&) {
    impl->fail(TAVRIN_V2_STATUS_NOMEM);
  } catch (...) {
    impl->fail(TAVRIN_V2_STATUS_IO);
  }
  return 0;
}

// The status begin reports for a client that no longer takes requests, or 0.
int refusal_status(const AskClientImpl& impl) {
  if (impl.closing.load()) return TAVRIN_V2_STATUS_CLOSED;
  if (impl.stopping.load()) {
    const int status = impl.status.load();
    return status != 0 ? status : TAVRIN_V2_STATUS_CLOSED;
  }
  return TAVRIN_V2_STATUS_OK;
}

}  // namespace

PendingAsk::~PendingAsk() { tavrin_v2_free(bytes); }

AskClientImpl::~AskClientImpl() {
  shutdown();
  tavrin_v2_frame_reader_destroy(response_reader);
  tavrin_v2_frame_reader_destroy(deadletter_reader);
}

void AskClientImpl::shutdown() {
  bool was_closing = false;
  if (!closing.compare_exchange_strong(was_closing, true)) return;
  int healthy = 0;
  status.compare_exchange_strong(healthy, TAVRIN_V2_STATUS_CLOSED);
  stopping.store(true);
  notify_all_pending(TAVRIN_V2_STATUS_CLOSED);
  // Each reader notices the stop flag within one wait.
  if (response_started) tavrin_v2_thread_join(response_thread);
  if (deadletter_started) tavrin_v2_thread_join(deadletter_thread);
  response_started = deadletter_started = false;
}

void AskClientImpl::fail(int failure) {
  int healthy = 0;
  status.compare_exchange_strong(healthy, failure);
  stopping.store(true);
  notify_all_pending(failure);
}

void AskClientImpl::lane_ended() {
  if (open_lanes.fetch_sub(1) != 1) return;  // the other lane may still hold replies
  bool was_stopping = false;
  if (!stopping.compare_exchange_strong(was_stopping, true)) return;
  int healthy = 0;
  status.compare_exchange_strong(healthy, TAVRIN_V2_STATUS_CLOSED);
  notify_all_pending(TAVRIN_V2_STATUS_CLOSED);
}

void AskClientImpl::notify_all_pending(int failure) {
  std::unordered_map<std::string, std::shared_ptr<PendingAsk>> taken;
  {
    MutexLock lock(&pending_mutex);
    taken.swap(pending);
  }
  for (auto& entry : taken) {
    PendingAsk* ask = entry.second.get();
    MutexLock lock(&ask->mu);
    tavrin_v2_free(ask->bytes);
    ask->bytes = nullptr;
    ask->length = 0;
    ask->status = failure;
    ask->kind = kAskReplyNone;
    ask->done = true;
    ask->cv.SignalAll();
  }
}

int AskClientImpl::complete(const std::string& key, int kind, const void* bytes, size_t length) {
  if (key.empty()) return TAVRIN_V2_STATUS_OK;
  void* copy = nullptr;
  if (length > 0) {
    copy = tavrin_v2_alloc(length);
    if (copy == nullptr) return TAVRIN_V2_STATUS_NOMEM;
    memcpy(copy, bytes, length);
  }
  // Never asked through this client, cancelled, or already answered.
  if (!settle(key, TAVRIN_V2_STATUS_OK, kind, copy, length)) tavrin_v2_free(copy);
  return TAVRIN_V2_STATUS_OK;
}

void AskClientImpl::fail_one(const std::string& key, int failure) {
  if (!key.empty()) (void)settle(key, failure, kAskReplyNone, nullptr, 0);
}

bool AskClientImpl::settle(const std::string& key, int outcome, int kind, void* bytes, size_t length) {
  std::shared_ptr<PendingAsk> ask;
  {
    MutexLock lock(&pending_mutex);
    auto it = pending.find(key);
    if (it != pending.end()) {
      ask = std::move(it->second);
      pending.erase(it);
    }
  }
  if (!ask) return false;
  MutexLock lock(&ask->mu);
  tavrin_v2_free(ask->bytes);
  ask->status = outcome;
  ask->kind = kind;
  ask->bytes = bytes;
  ask->length = length;
  ask->done = true;
  ask->cv.SignalAll();
  return true;
}

void set_ask_begin_before_insert_hook(void (*hook)(void* argument), void* argument) {
  g_before_insert_argument.store(argument);
  g_before_insert_hook.store(hook);
}

}  // namespace tavrin::v2

namespace {

using tavrin::v2::AskClientImpl;
using tavrin::v2::PendingAsk;
using tavrin::v2::port::MutexLock;
namespace transport = tavrin::v2::transport;

// Makes the ticket inactive; its references go, possibly the last one on
// the client.
void release_ticket_references(tavrin_v2_ask_ticket_t* ticket) {
  ticket->active = false;
  ticket->pending.reset();
  ticket->client.reset();
}

tavrin_v2_status_t begin_ask(AskClientImpl* impl, const std::shared_ptr<AskClientImpl>& shared, const void* request,
                             size_t length, tavrin_v2_ask_ticket_t* ticket) {
  if (int refused = tavrin::v2::refusal_status(*impl); refused != TAVRIN_V2_STATUS_OK) return refused;

  transport::Envelope envelope;
  if (!envelope.ParseFromArray(request, static_cast<int>(length))) return TAVRIN_V2_STATUS_INVALID_ARG;
  if (envelope.kind() != transport::MESSAGE_KIND_REQUEST || envelope.one_way() || envelope.message_id().empty()) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  if (envelope.correlation_id().empty()) envelope.set_correlation_id(envelope.message_id());
  std::string bytes;
  if (!envelope.SerializePartialToString(&bytes)) return TAVRIN_V2_STATUS_INVALID_ARG;

  // Everything that can throw happens before the ask is registered, so an
  // exception never leaves a submitted request behind.
  ticket->message_id = envelope.message_id();
  auto ask = std::make_shared<PendingAsk>();

  if (auto hook = tavrin::v2::g_before_insert_hook.load()) hook(tavrin::v2::g_before_insert_argument.load());

  {
    // The stop flag is tested under the same mutex that a failing reader
    // takes to empty the map: an ask registered here is either seen by that
    // reader or refused, never left behind with nobody to complete it.
    MutexLock lock(&impl->pending_mutex);
    if (int refused = tavrin::v2::refusal_status(*impl); refused != TAVRIN_V2_STATUS_OK) return refused;
    if (!impl->pending.emplace(ticket->message_id, ask).second) return TAVRIN_V2_STATUS_BAD_STATE;
  }
  // Registered before submission, so a reply that arrives at once finds it.
  tavrin_v2_status_t rc;
  {
    MutexLock lock(&impl->submit_mutex);
    rc = tavrin_v2_runtime_submit_envelope(impl->runtime, bytes.data(), bytes.size());
  }
  if (rc != TAVRIN_V2_STATUS_OK) {
    MutexLock lock(&impl->pending_mutex);
    auto it = impl->pending.find(ticket->message_id);
    if (it != impl->pending.end() && it->second == ask) impl->pending.erase(it);
    return rc;
  }
  ticket->client = shared;
  ticket->pending = std::move(ask);
  ticket->active = true;
  return TAVRIN_V2_STATUS_OK;
}

}  // namespace

extern "C" {

tavrin_v2_ask_client_t* tavrin_v2_ask_client_create(tavrin_v2_runtime_t* runtime,
                                                    const tavrin_v2_host_handles_t* handles) {
  auto* client = new (std::nothrow) tavrin_v2_ask_client_t;
  if (client == nullptr) return nullptr;
  if (runtime == nullptr || handles == nullptr) {
    delete client;
    return nullptr;
  }
  try {
    using T = tavrin_v2_host_handles_t;
    const size_t size = tavrin::v2::abi_effective_size(handles->struct_size, kTavrinV2HostHandlesKnownSize);
    if (!TAVRIN_V2_FIELD_FITS(size, T, response_read_fd) || !TAVRIN_V2_FIELD_FITS(size, T, deadletter_read_fd) ||
        !TAVRIN_V2_FIELD_FITS(size, T, delivered_request_read_fd) || handles->response_read_fd < 0 ||
        handles->deadletter_read_fd < 0 || handles->delivered_request_read_fd < 0) {
      delete client;
      return nullptr;
    }

    tavrin_v2_runtime_stats_t stats;
    memset(&stats, 0, sizeof(stats));
    stats.struct_size = sizeof(stats);
    if (tavrin_v2_runtime_get_stats(runtime, &stats) != TAVRIN_V2_STATUS_OK) {
      delete client;
      return nullptr;
    }
    // Replies are never refused for a size the request pipe would accept.
    size_t max_frame = tavrin::v2::kAskMinFrameLimit;
    if (stats.request_max_frame_size > max_frame) max_frame = static_cast<size_t>(stats.request_max_frame_size);

    auto impl = std::make_shared<AskClientImpl>();
    impl->runtime = runtime;
    impl->response_fd = handles->response_read_fd;
    impl->deadletter_fd = handles->deadletter_read_fd;
    impl->response_reader = tavrin_v2_frame_reader_create(impl->response_fd, max_frame);
    impl->deadletter_reader = tavrin_v2_frame_reader_create(impl->deadletter_fd, max_frame);
    if (impl->response_reader == nullptr || impl->deadletter_reader == nullptr) {
      delete client;
      return nullptr;  // the readers go with the implementation
    }
    using tavrin::v2::Lane;
    using tavrin::v2::reader_main;
    if (tavrin_v2_thread_start(&impl->response_thread, reader_main<Lane::kResponse>, impl.get()) != 0) {
      delete client;
      return nullptr;
    }
    impl->response_started = true;
    if (tavrin_v2_thread_start(&impl->deadletter_thread, reader_main<Lane::kDeadletter>, impl.get()) != 0) {
      impl->shutdown();  // stops and joins the response reader
      delete client;
      return nullptr;
    }
    impl->deadletter_started = true;
    client->impl = std::move(impl);
    return client;
  } catch (...) {
    // A partly built implementation stops and joins its readers as it goes.
    delete client;
    return nullptr;
  }
}

void tavrin_v2_ask_client_destroy(tavrin_v2_ask_client_t* client) {
  if (client == nullptr) return;
  if (client->impl) client->impl->shutdown();
  delete client;  // tickets may keep the implementation alive
}

tavrin_v2_status_t tavrin_v2_ask_client_begin(tavrin_v2_ask_client_t* client, const void* request, size_t length,
                                              tavrin_v2_ask_ticket_t** ticket) {
  if (client == nullptr || ticket == nullptr || !client->impl) return TAVRIN_V2_STATUS_INVALID_ARG;
  *ticket = nullptr;
  std::unique_ptr<tavrin_v2_ask_ticket_t> made(new (std::nothrow) tavrin_v2_ask_ticket_t);
  if (!made) return TAVRIN_V2_STATUS_NOMEM;
  if (request == nullptr || length == 0 || length > tavrin::v2::kMaxProtoInput) return TAVRIN_V2_STATUS_INVALID_ARG;
  const tavrin_v2_status_t rc = tavrin::v2::c_boundary([&]() -> tavrin_v2_status_t {
    return begin_ask(client->impl.get(), client->impl, request, length, made.get());
  });
  if (rc == TAVRIN_V2_STATUS_OK) *ticket = made.release();
  return rc;
}

tavrin_v2_status_t tavrin_v2_ask_ticket_await(tavrin_v2_ask_ticket_t* ticket, uint32_t timeout_ms, int* kind,
                                              void** bytes, size_t* length) {
  if (ticket == nullptr || !ticket->active || !ticket->pending || kind == nullptr || bytes == nullptr ||
      length == nullptr) {
    return TAVRIN_V2_STATUS_INVALID_ARG;
  }
  *kind = tavrin::v2::kAskReplyNone;
  *bytes = nullptr;
  *length = 0;
  return tavrin::v2::c_boundary([&]() -> tavrin_v2_status_t {
    PendingAsk* ask = ticket->pending.get();
    tavrin_v2_status_t result;
    {
      MutexLock lock(&ask->mu);
      if (!ask->done && timeout_ms > 0) {
        uint64_t now_ns = 0;
        if (tavrin_commons_monotonic_now_ns(&now_ns) != 0) return TAVRIN_V2_STATUS_IO;
        const uint64_t deadline_ns = now_ns + static_cast<uint64_t>(timeout_ms) * 1000000ull;
        while (!ask->done) {
          if (!ask->cv.WaitUntilMonotonicNs(deadline_ns)) break;
        }
      }
      if (!ask->done) return TAVRIN_V2_STATUS_WOULD_BLOCK;
      *kind = ask->kind;
      *bytes = ask->bytes;
      *length = ask->length;
      ask->kind = tavrin::v2::kAskReplyNone;
      ask->bytes = nullptr;
      ask->length = 0;
      result = ask->status;
    }
    release_ticket_references(ticket);
    return result;
  });
}

tavrin_v2_status_t tavrin_v2_ask_ticket_poll(tavrin_v2_ask_ticket_t* ticket, int* kind, void** bytes,
                                             size_t* length) {
  return tavrin_v2_ask_ticket_await(ticket, 0, kind, bytes, length);
}

void tavrin_v2_ask_ticket_cancel(tavrin_v2_ask_ticket_t* ticket) {
  if (ticket == nullptr || !ticket->active) return;
  if (ticket->client) {
    AskClientImpl* impl = ticket->client.get();
    MutexLock lock(&impl->pending_mutex);
    auto it = impl->pending.find(ticket->message_id);
    if (it != impl->pending.end() && it->second == ticket->pending) impl->pending.erase(it);
  }
  // A reply already received goes with the last reference to the ask.
  release_ticket_references(ticket);
}

const char* tavrin_v2_ask_ticket_message_id(const tavrin_v2_ask_ticket_t* ticket) {
  return ticket != nullptr ? ticket->message_id.c_str() : "";
}

void tavrin_v2_ask_ticket_destroy(tavrin_v2_ask_ticket_t* ticket) {
  if (ticket == nullptr) return;
  tavrin_v2_ask_ticket_cancel(ticket);
  delete ticket;
}

void tavrin_v2_client_bytes_release(void* bytes) { tavrin_v2_free(bytes); }

}  // extern "C"
