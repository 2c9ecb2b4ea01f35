// Connections that proved their token and wait for a serving thread. At the
// poller: they are capped, one waits per transfer, a newer one for a
// transfer whose waiting peer is still there is refused as busy (and takes
// the place and turn of one whose peer is gone), one whose peer is gone is
// never handed to a thread, and none waits past one I/O timeout. At both
// lanes: a peer holding a valid token sends newer offers or Opens for a
// transfer that waits, or floods the listener with them and closes them,
// while the only thread is busy; the lane keeps a bounded number of
// descriptors, the flooded transfer's record never changes, and the
// legitimate peers queued with it are each served on their first
// connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "file_lane_helpers.h"
#include "stream_lane_harness.h"
#include "v2/src/lane/poller.h"
#include "v2/src/stream/wire.h"

namespace {

namespace lp = tavrin::v2::lane;
namespace sl = tavrin::v2::stream_lane;
using tavrin_test::close_socket;
using tavrin_test::connect_loopback;
using tavrin_test::peer_closed;
using tavrin_test::send_all;
using tavrin_test::wait_socket_readable;

bool send_text(int fd, const std::string& bytes) { return send_all(fd, bytes.data(), bytes.size()); }

// Closes with a reset instead of an end of stream.
void reset_socket(int fd) {
  struct linger l = {};
  l.l_onoff = 1;
  l.l_linger = 0;
  (void)setsockopt(static_cast<decltype(tavrin::v2::port::PollFd::fd)>(fd), SOL_SOCKET, SO_LINGER,
                   reinterpret_cast<const char*>(&l), sizeof(l));
  close_socket(fd);
}

// Sends a first message that is refused on a new connection and waits for
// the refusal: once it is back, every connection made before was judged.
bool judged(uint16_t port, const std::string& probe) {
  const int fd = connect_loopback(port);
  const bool ok = fd >= 0 && send_text(fd, probe) && wait_socket_readable(fd);
  close_socket(fd);
  return ok;
}

// --- the poller alone ---------------------------------------------------------

// A listener and its poller with no thread taking connections. A first
// message is four bytes: a two-byte key and a two-byte tag; the key "--" is
// refused, and a connection refused as busy is answered "b".
class Door {
 public:
  Door(size_t max_admitted, uint32_t io_timeout_ms) {
    listener_ = tavrin_test::listen_loopback(&port_, 64);
    EXPECT_GE(listener_, 0);
    EXPECT_EQ(tavrin::v2::port::SetSocketNonblockingCloexec(listener_), 0);
    lp::PollerSettings s;
    s.listener = listener_;
    s.io_timeout_ms = io_timeout_ms;
    s.max_admitted = max_admitted;
    s.stop = &stop_;
    poller_ = std::make_unique<lp::ConnectionPoller>(s, [](const uint8_t* data, size_t size, bool ended) {
      if (ended) return lp::Verdict::Refuse({'?'});
      if (size < 4) return lp::Verdict::Need(4);
      const std::string key(reinterpret_cast<const char*>(data), 2);
      return key == "--" ? lp::Verdict::Refuse({'n'}) : lp::Verdict::Admit(key, {'b'});
    });
    EXPECT_TRUE(poller_->start());
  }
  ~Door() {
    poller_->stop();
    poller_.reset();
    close_socket(listener_);
  }
  uint16_t port() const { return port_; }
  // Every connection made before has been judged.
  bool judged_all() { return judged(port_, "--00"); }
  // The first message of the connection the next thread is given.
  std::string take() {
    lp::Admitted a;
    if (!poller_->take(&a)) return "";
    return std::string(a.message.begin(), a.message.end());
  }

 private:
  std::atomic<bool> stop_{false};
  int listener_ = -1;
  uint16_t port_ = 0;
  std::unique_ptr<lp::ConnectionPoller> poller_;
};

enum class Leave { kStay, kClose, kReset, kCloseBehindBytes };

struct Knock {
  std::string message;
  Leave leave = Leave::kStay;
};

// True once `fd` was answered "b" and closed.
bool refused_as_busy(int fd) {
  char c = 0;
  return wait_socket_readable(fd) && tavrin::v2::port::Recv(fd, &c, 1) == 1 && c == 'b' && peer_closed(fd);
}

TEST(AdmittedConnections, WaitUnderACapOnePerKeyAndOnlyWhilePeersRemain) {
  struct Case {
    const char* name;
    size_t max_admitted;
    std::vector<Knock> knocks;        // in the order they connect
    std::vector<std::string> busy;    // refused as busy once all are judged; the rest still wait
    std::vector<std::string> taken;   // what threads are given, in order
  };
  std::vector<Case> cases = {
      {"at the cap a newcomer is refused as busy and the waiting keep their turns",
       3,
       {{"a_01"}, {"b_01"}, {"c_01"}, {"d_01"}, {"e_01"}},
       {"d_01", "e_01"},
       {"a_01", "b_01", "c_01"}},
      {"at the cap a waiting connection whose peer is gone makes room",
       3,
       {{"a_01", Leave::kClose}, {"b_01"}, {"c_01"}, {"d_01"}},
       {},
       {"b_01", "c_01", "d_01"}},
      {"a newer admission for a key whose peer still waits is refused as busy",
       8,
       {{"aa01"}, {"bb01"}, {"aa02"}, {"aa03"}},
       {"aa02", "aa03"},
       {"aa01", "bb01"}},
      {"a newer admission takes the place and turn of a waiting one whose peer is gone",
       8,
       {{"aa01", Leave::kClose}, {"bb01"}, {"aa02", Leave::kReset}, {"aa03"}},
       {},
       {"aa03", "bb01"}},
      {"a peer that closed or reset is never handed to a thread",
       8,
       {{"aa01", Leave::kClose}, {"bb01", Leave::kReset}, {"cc01"}},
       {},
       {"cc01"}},
  };
#if defined(__linux__)
  // Elsewhere the poll cannot tell an end of stream behind unread bytes.
  cases.push_back({"a peer that closed behind bytes it should not have sent is never handed to a thread",
                   8,
                   {{"aa01", Leave::kCloseBehindBytes}, {"bb01"}},
                   {},
                   {"bb01"}});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Door door(c.max_admitted, 600000);
    std::vector<int> fds;
    for (const Knock& k : c.knocks) {
      const int fd = connect_loopback(door.port());
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(send_text(fd, k.message));
      if (k.leave == Leave::kCloseBehindBytes) {
        ASSERT_TRUE(send_text(fd, "x"));
      }
      if (k.leave == Leave::kReset) {
        reset_socket(fd);
      } else if (k.leave != Leave::kStay) {
        close_socket(fd);
      }
      fds.push_back(k.leave == Leave::kStay ? fd : -1);
    }
    ASSERT_TRUE(door.judged_all());
    for (size_t i = 0; i < c.knocks.size(); ++i) {
      if (fds[i] < 0) continue;
      if (std::find(c.busy.begin(), c.busy.end(), c.knocks[i].message) != c.busy.end()) {
        EXPECT_TRUE(refused_as_busy(fds[i])) << c.knocks[i].message << " should have been refused as busy";
      } else {
        EXPECT_FALSE(wait_socket_readable(fds[i], 0)) << c.knocks[i].message << " should still wait";
      }
    }
    for (const std::string& expected : c.taken) EXPECT_EQ(door.take(), expected);
    for (int fd : fds) close_socket(fd);
  }
}

TEST(AdmittedConnections, OneThatNoThreadTakesIsClosedAfterOneIoTimeout) {
  Door door(8, 300);
  const int fd = connect_loopback(door.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_text(fd, "aa01"));
  ASSERT_TRUE(door.judged_all());
  EXPECT_TRUE(peer_closed(fd));
  close_socket(fd);
}

// --- the lanes ------------------------------------------------------------------

// One lane with a single serving thread, driven from outside by raw peers.
class LaneUnderTest {
 public:
  virtual ~LaneUnderTest() = default;
  virtual uint16_t port() = 0;
  // The first message for transfer or session `id`. Every id here has the
  // same token: the flood's peer holds the legitimate peers' token, only
  // for another id.
  virtual std::string first_message(const std::string& id) = 0;
  // A connection that has the only serving thread busy until it closes.
  virtual int hold_thread() = 0;
  // The rest of a legitimate peer's exchange once its first message went
  // out; true when the transfer completed.
  virtual bool finish(int fd, const std::string& id) = 0;
  // True when `fd` was answered as a transfer already in service, and closed.
  virtual bool refused_as_busy(int fd) = 0;
  // The event sequence of `id`'s record on this lane.
  virtual uint64_t record_sequence(const std::string& id) = 0;
  // Work the lane did on `id`'s behalf beyond its record (the stream
  // lane's source calls).
  virtual uint64_t served_for(const std::string& id) = 0;
};

constexpr uint32_t kIoTimeoutMs = 600000;  // nothing here waits it out

class FileReceiver : public LaneUnderTest {
 public:
  FileReceiver(const std::vector<std::string>& ids, uint64_t slots) {
    auto c = tavrin_test::lane_config(TAVRIN_V2_FILE_LANE_FLAG_RECEIVER);
    c.io_timeout_ms = kIoTimeoutMs;
    c.receiver_threads = 1;
    c.max_transfers = slots;
    lane_ = tavrin_test::start_lane(c);
    EXPECT_TRUE(lane_);
    for (const std::string& id : ids) {
      content_[id] = tavrin_test::pattern(64 * 1024 + id.size());
      tavrin_test::ReceiveSpec r(id, dir_.file(id), content_[id]);
      EXPECT_EQ(tavrin_v2_file_lane_prepare_receive(lane_.get(), r.get()), 0) << id;
    }
  }
  uint16_t port() override { return tavrin_test::bound_port(lane_.get()); }
  std::string first_message(const std::string& id) override {
    return tavrin_test::offer_frame(id, tavrin_test::kToken, content_[id]);
  }
  int hold_thread() override {
    const int fd = connect_loopback(port());
    tavrin::v2::file_lane::Status accepted;
    EXPECT_TRUE(fd >= 0 && send_text(fd, first_message("slow")) && tavrin_test::read_status(fd, &accepted));
    EXPECT_EQ(accepted.state, TAVRIN_V2_FILE_TRANSFER_STATE_TRANSFERRING);
    return fd;
  }
  bool finish(int fd, const std::string& id) override {
    tavrin::v2::file_lane::Status status;
    if (!tavrin_test::read_status(fd, &status) || status.state != TAVRIN_V2_FILE_TRANSFER_STATE_TRANSFERRING) {
      return false;
    }
    const std::string& body = content_[id];
    return send_text(fd, body) && tavrin_test::read_status(fd, &status) &&
           status.state == TAVRIN_V2_FILE_TRANSFER_STATE_COMPLETED &&
           tavrin_test::read_file(dir_.file(id)) == body;
  }
  bool refused_as_busy(int fd) override {
    tavrin::v2::file_lane::Status status;
    return tavrin_test::read_status(fd, &status) && status.state == TAVRIN_V2_FILE_TRANSFER_STATE_REJECTED &&
           status.result == TAVRIN_V2_FILE_TRANSFER_RESULT_ALREADY_ACTIVE &&
           status.message == "transfer is already active" && peer_closed(fd);
  }
  uint64_t record_sequence(const std::string& id) override {
    return tavrin_test::get_record(lane_.get(), id, tavrin_test::kReceive).sequence;
  }
  uint64_t served_for(const std::string&) override { return 0; }

 private:
  tavrin_test::TempDir dir_;
  tavrin_test::LanePtr lane_;
  std::map<std::string, std::string> content_;
};

class StreamPublisher : public LaneUnderTest {
 public:
  StreamPublisher(const std::vector<std::string>& ids, uint64_t slots) {
    auto c = stream_test::lane_config(TAVRIN_V2_STREAM_LANE_FLAG_PUBLISHER);
    c.io_timeout_ms = kIoTimeoutMs;
    c.publisher_threads = 1;
    c.max_sessions = slots;
    lane_ = stream_test::started_lane(c);
    for (const std::string& id : ids) {
      auto& source = sources_[id];
      source = std::make_unique<stream_test::PatternSource>();
      // The held session fills its window and waits for credit; the others
      // end at once: an Accept, then the Terminal.
      source->total = id == "slow" ? (64u << 20) : 0;
      const auto spec = stream_test::publish_spec(id.c_str(), source.get(), kFrame, tavrin_test::kToken);
      EXPECT_EQ(tavrin_v2_stream_lane_prepare_publish(lane_.get(), &spec), 0) << id;
    }
  }
  uint16_t port() override { return stream_test::bound_port(lane_.get()); }
  std::string first_message(const std::string& id) override {
    std::vector<uint8_t> body;
    EXPECT_TRUE(sl::encode_open({id, tavrin_test::kToken, stream_test::kFormat, kFrame, 4 * kFrame}, &body));
    std::array<uint8_t, sl::kHeaderSize> header;
    EXPECT_TRUE(sl::encode_header({sl::MessageType::Open, static_cast<uint32_t>(body.size())}, &header));
    return std::string(header.begin(), header.end()) + std::string(body.begin(), body.end());
  }
  int hold_thread() override {
    const int fd = connect_loopback(port());
    sl::WireHeader header;
    EXPECT_TRUE(fd >= 0 && send_text(fd, first_message("slow")) && read_message(fd, &header, nullptr));
    EXPECT_EQ(header.type, sl::MessageType::Accept);
    return fd;
  }
  bool finish(int fd, const std::string&) override {
    sl::WireHeader header;
    sl::Terminal terminal;
    std::vector<uint8_t> body;
    return read_message(fd, &header, nullptr) && header.type == sl::MessageType::Accept &&
           read_message(fd, &header, &body) && header.type == sl::MessageType::Terminal &&
           sl::decode_terminal(body.data(), body.size(), &terminal) &&
           terminal.state == TAVRIN_V2_STREAM_STATE_COMPLETED;
  }
  bool refused_as_busy(int fd) override {
    sl::WireHeader header;
    sl::Terminal terminal;
    std::vector<uint8_t> body;
    return read_message(fd, &header, &body) && header.type == sl::MessageType::Reject &&
           sl::decode_terminal(body.data(), body.size(), &terminal) &&
           terminal.state == TAVRIN_V2_STREAM_STATE_REJECTED && terminal.code == TAVRIN_V2_STREAM_CODE_ALREADY_ACTIVE &&
           terminal.message == "stream publisher is already active" && peer_closed(fd);
  }
  uint64_t record_sequence(const std::string& id) override {
    return stream_test::snapshot(lane_.get(), id.c_str(), stream_test::kPublish).event_sequence;
  }
  uint64_t served_for(const std::string& id) override { return sources_[id]->calls.load(); }

 private:
  static constexpr uint32_t kFrame = 65536;

  static bool read_message(int fd, sl::WireHeader* header, std::vector<uint8_t>* body) {
    uint8_t h[sl::kHeaderSize];
    std::vector<uint8_t> ignored;
    if (body == nullptr) body = &ignored;
    if (!tavrin_test::recv_bytes(fd, h, sizeof(h)) || !sl::decode_header(h, sizeof(h), header)) return false;
    body->resize(header->body_length);
    return body->empty() || tavrin_test::recv_bytes(fd, body->data(), body->size());
  }

  // Sources before the lane: the lane calls them until it is gone.
  std::map<std::string, std::unique_ptr<stream_test::PatternSource>> sources_;
  stream_test::LanePtr lane_;
};

// A lane under test with `ids` prepared and room for `slots`.
using MakeLane = std::function<std::unique_ptr<LaneUnderTest>(std::vector<std::string> ids, uint64_t slots)>;

std::unique_ptr<LaneUnderTest> file_receiver(std::vector<std::string> ids, uint64_t slots) {
  return std::make_unique<FileReceiver>(ids, slots);
}

std::unique_ptr<LaneUnderTest> stream_publisher(std::vector<std::string> ids, uint64_t slots) {
  return std::make_unique<StreamPublisher>(ids, slots);
}

struct Newer {
  const char* name;
  Leave waiting;  // what the waiting peer does before the newer ones come
  int newer;      // newer first messages for its id, each on a connection of its own
};

const Newer kNewer[] = {
    {"newer ones while the waiting peer is there are refused as busy", Leave::kStay, 20},
    {"a newer one takes the place and turn of a waiting peer that closed", Leave::kClose, 1},
    {"a newer one takes the place and turn of a waiting peer that reset", Leave::kReset, 1},
};

// While the only thread is held, a legitimate peer's first message for
// "legit" waits; then a peer holding the same token sends newer ones for
// "legit". Once the thread is free, the waiting peer is served on its
// connection, or, when it had gone, the newest one on its own.
void run_newer(const Newer& n, const MakeLane& make) {
  SCOPED_TRACE(n.name);
  std::unique_ptr<LaneUnderTest> lane = make({"slow", "legit"}, 2);
  const uint16_t port = lane->port();
  ASSERT_NE(port, 0);
  const std::string probe = lane->first_message("unknown");
  const std::string first = lane->first_message("legit");

  const int held = lane->hold_thread();
  int waiting = connect_loopback(port);
  ASSERT_GE(waiting, 0);
  ASSERT_TRUE(send_text(waiting, first));
  ASSERT_TRUE(judged(port, probe));
  if (n.waiting == Leave::kReset) reset_socket(waiting);
  if (n.waiting == Leave::kClose) close_socket(waiting);
  if (n.waiting != Leave::kStay) waiting = -1;

  int refused = 0;
  int newest = -1;
  for (int i = 0; i < n.newer; ++i) {
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_text(fd, first));
    if (waiting < 0) {
      newest = fd;
      continue;
    }
    const bool busy = lane->refused_as_busy(fd);
    close_socket(fd);
    if (!busy) {
      ADD_FAILURE() << "newer " << i << " was not refused as busy";
      break;
    }
    ++refused;
  }
  ASSERT_TRUE(judged(port, probe));
  close_socket(held);
  const int served = waiting >= 0 ? waiting : newest;
  const bool done = lane->finish(served, "legit");
  printf("%s: %d of %d newer refused as busy; the %s peer %s served\n", n.name, refused, n.newer,
         waiting >= 0 ? "waiting" : "newest", done ? "was" : "was not");
  EXPECT_TRUE(done);
  close_socket(served);
}

TEST(NewerFirstMessage, FileLaneRefusesOneForAWaitingOfferAndReplacesOneWhosePeerIsGone) {
  for (const Newer& n : kNewer) {
    run_newer(n, file_receiver);
  }
}

TEST(NewerFirstMessage, StreamLaneRefusesOneForAWaitingOpenAndReplacesOneWhosePeerIsGone) {
  for (const Newer& n : kNewer) {
    run_newer(n, stream_publisher);
  }
}

struct Flood {
  const char* name;
  int dead;           // connections with a valid first message, closed at once
  int legit_before;   // legitimate peers waiting before the flood
  int legit_after;    // and after it
  uint64_t extra_slots;  // lane slots beyond the ids prepared; 0: every slot is in use
};

// While the only thread is held, a peer with a valid token for "victim"
// sends its first message on `dead` connections and closes each; legitimate
// peers with the same token wait before and after it. Once the thread is
// free, each legitimate peer is served on its one connection, and nothing
// was done for the dead ones.
void run_flood(const Flood& f, const MakeLane& make) {
  SCOPED_TRACE(f.name);
  std::vector<std::string> ids = {"slow", "victim"};
  for (int i = 0; i < f.legit_before + f.legit_after; ++i) ids.push_back("legit-" + std::to_string(i));
  std::unique_ptr<LaneUnderTest> lane = make(ids, ids.size() + f.extra_slots);
  const uint16_t port = lane->port();
  ASSERT_NE(port, 0);
  const std::string probe = lane->first_message("unknown");

  const int held = lane->hold_thread();
  std::vector<int> legit;
  const auto knock_legit = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = connect_loopback(port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(send_text(fd, lane->first_message("legit-" + std::to_string(legit.size()))));
      legit.push_back(fd);
    }
  };
  knock_legit(f.legit_before);
  ASSERT_TRUE(judged(port, probe));
  const uint64_t victim_sequence = lane->record_sequence("victim");
  const int before = tavrin_test::open_descriptors();

  const std::string dead = lane->first_message("victim");
  for (int i = 0; i < f.dead; ++i) {
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0) << "dead connection " << i;
    ASSERT_TRUE(send_text(fd, dead));
    close_socket(fd);
  }
  ASSERT_TRUE(judged(port, probe));
  const int after = tavrin_test::open_descriptors();
  // Wine counts no handles.
  if (before > 0) {
    printf("%s: %d descriptors held for %d dead connections\n", f.name, after - before, f.dead);
    // The newest dead connection, and the probe's on its way out.
    EXPECT_LE(after - before, 2);
  }

  knock_legit(f.legit_after);
  ASSERT_TRUE(judged(port, probe));
  close_socket(held);
  int served = 0;
  for (size_t i = 0; i < legit.size(); ++i) {
    const bool done = lane->finish(legit[i], "legit-" + std::to_string(i));
    EXPECT_TRUE(done) << "legit-" << i << " was not served on its first connection";
    served += done ? 1 : 0;
    close_socket(legit[i]);
  }
  // The dead connections were taken before the last legitimate one.
  const uint64_t changes = lane->record_sequence("victim") - victim_sequence;
  printf("%s: %d of %zu legitimate peers served on their first connection; victim record changed %llu times\n",
         f.name, served, legit.size(), static_cast<unsigned long long>(changes));
  EXPECT_EQ(changes, 0u);
  EXPECT_EQ(lane->served_for("victim"), 0u);
}

const Flood kFloods[] = {
    {"300 dead connections, then the next legitimate peer", 300, 0, 1, 60},
    // Every slot in use: the listen backlog is as short, so fewer dead connections.
    {"legitimate peers for every slot around 20 dead connections", 20, 1, 3, 0},
};

TEST(TokenHolderFlood, FileLaneKeepsDescriptorsBoundedAndServesTheNextSenderAtOnce) {
  for (const Flood& f : kFloods) {
    run_flood(f, file_receiver);
  }
}

TEST(TokenHolderFlood, StreamLaneKeepsDescriptorsBoundedAndServesTheNextSubscriberAtOnce) {
  for (const Flood& f : kFloods) {
    run_flood(f, stream_publisher);
  }
}

}  // namespace
