// The ask client: request/reply calls over a runtime's response and
// deadletter pipes. Two reader threads match replies to pending asks by the
// request's message id; each ask is handed to the caller as a ticket.
#ifndef TAVRIN_V2_SRC_ASK_CLIENT_H
#define TAVRIN_V2_SRC_ASK_CLIENT_H

#include <stddef.h>

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>

#include "tavrin_runtime_v2.h"
#include "v2/src/host/frame.h"
#include "v2/src/port/port.h"
#include "v2/src/port/thread.h"

namespace tavrin::v2 {

// Reply kinds handed to the host.
inline constexpr int kAskReplyNone = 0;
inline constexpr int kAskReplyResponse = 1;
inline constexpr int kAskReplyDeadletter = 2;

// Readers never accept a smaller frame limit than this.
inline constexpr size_t kAskMinFrameLimit = 65536;

// One outstanding request, shared by its map entry and its ticket. It owns
// `bytes` until an await hands them out.
struct PendingAsk {
  port::Mutex mu;
  port::CondVar cv{&mu};
  bool done = false;
  int status = 0;
  int kind = kAskReplyNone;
  void* bytes = nullptr;  // from tavrin_v2_alloc, the whole serialized reply
  size_t length = 0;

  PendingAsk() = default;
  PendingAsk(const PendingAsk&) = delete;
  PendingAsk& operator=(const PendingAsk&) = delete;
  ~PendingAsk();
};

// Shared by the handle, the two reader threads (which never outlive the
// handle's reference) and every ticket.
struct alignas(64) AskClientImpl {
  tavrin_v2_runtime_t* runtime = nullptr;  // not owned
  int response_fd = -1;                    // not owned
  int deadletter_fd = -1;                  // not owned
  tavrin_v2_frame_reader_t* response_reader = nullptr;
  tavrin_v2_frame_reader_t* deadletter_reader = nullptr;
  tavrin_v2_thread_t response_thread{};
  tavrin_v2_thread_t deadletter_thread{};
  bool response_started = false;  // touched only by create and shutdown
  bool deadletter_started = false;
  alignas(64) std::atomic<bool> stopping{false};
  alignas(64) std::atomic<int> status{0};
  alignas(64) std::atomic<bool> closing{false};
  // Lanes not yet read to their end. The client gives up on its pending asks
  // only when both pipes have ended, so replies already written to one pipe
  // are not lost because the other ended first.
  alignas(64) std::atomic<int> open_lanes{2};
  port::Mutex pending_mutex;
  std::unordered_map<std::string, std::shared_ptr<PendingAsk>> pending;
  port::Mutex submit_mutex;

  AskClientImpl() = default;
  AskClientImpl(const AskClientImpl&) = delete;
  AskClientImpl& operator=(const AskClientImpl&) = delete;
  ~AskClientImpl();

  // Ends the client once: status -7 unless it already failed, readers
  // stopped and joined, every pending ask completed with -7.
  void shutdown();
  // Ends the client after a reader failure: the first failure's status
  // sticks, every pending ask completes with `failure`.
  void fail(int failure);
  // A reader reached the end of its pipe.
  void lane_ended();
  // Completes every pending ask with `failure` and empties the map.
  void notify_all_pending(int failure);
  // Hands one reply to the ask waiting for `key`. 0, or -2 when the reply
  // cannot be copied.
  int complete(const std::string& key, int kind, const void* bytes, size_t length);
  // Ends the ask waiting for `key` with `failure` and no reply.
  void fail_one(const std::string& key, int failure);
  // Gives the ask waiting for `key` its outcome (taking `bytes`); false when
  // nobody waits for it.
  bool settle(const std::string& key, int outcome, int kind, void* bytes, size_t length);
};

// Test hook: called by begin after the request is checked and before its
// ask is registered. NULL disarms it.
void set_ask_begin_before_insert_hook(void (*hook)(void* argument), void* argument);

}  // namespace tavrin::v2

struct tavrin_v2_ask_client_t {
  std::shared_ptr<tavrin::v2::AskClientImpl> impl;
};

struct tavrin_v2_ask_ticket_t {
  std::shared_ptr<tavrin::v2::AskClientImpl> client;
  std::shared_ptr<tavrin::v2::PendingAsk> pending;
  std::string message_id;  // kept after await or cancel
  bool active = false;
};

#endif
