// Helpers for the file-lane tests: temporary directories and files, lanes
// that destroy themselves, specs, waits on records, raw peers on loopback
// and a relay that can cut a transfer at a chosen byte.
#ifndef TAVRIN_TESTS_FILE_LANE_HELPERS_H
#define TAVRIN_TESTS_FILE_LANE_HELPERS_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tavrin_runtime_v2.h"
#include "test_util.h"
#include "v2/src/file/sha256.h"
#include "v2/src/file/wire.h"

namespace tavrin_test {

namespace fl = tavrin::v2::file_lane;
using Snapshot = tavrin_v2_file_transfer_snapshot_t;

constexpr uint32_t kSend = TAVRIN_V2_FILE_TRANSFER_DIRECTION_SEND;
constexpr uint32_t kReceive = TAVRIN_V2_FILE_TRANSFER_DIRECTION_RECEIVE;
constexpr char kToken[] = "secret-token";

class TempDir {
 public:
  // A new folder under the system's temporary folder (path_ stays empty
  // when none could be made).
  TempDir() {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    std::random_device random;
    for (int attempt = 0; !error && attempt < 16; ++attempt) {
      const std::filesystem::path p = base / ("tavrin-file-lane-" + std::to_string(random()));
      if (std::filesystem::create_directory(p, error)) {
        path_ = p.string();
        return;
      }
    }
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

inline std::string read_file(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[65536];
  size_t got;
  while ((got = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, got);
  fclose(f);
  return out;
}

inline bool write_file(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

inline std::array<uint8_t, 32> digest_of(const std::string& bytes) {
  std::array<uint8_t, 32> d{};
  fl::sha256(bytes.data(), bytes.size(), d.data());
  return d;
}

// Leftovers of a receive beside its destination.
inline bool no_staging_left(const std::string& destination) {
  return !file_exists(destination + ".tavrin-part") && !file_exists(destination + ".tavrin-part.checkpoint") &&
         !file_exists(destination + ".tavrin-part.checkpoint.tmp");
}

struct LaneDeleter {
  void operator()(tavrin_v2_file_lane_t* lane) const { tavrin_v2_file_lane_destroy(lane); }
};
using LanePtr = std::unique_ptr<tavrin_v2_file_lane_t, LaneDeleter>;

inline tavrin_v2_file_lane_config_t lane_config(uint32_t flags) {
  tavrin_v2_file_lane_config_t c = {};
  c.struct_size = sizeof(c);
  c.flags = flags;
  c.bind_host = "127.0.0.1";
  c.io_timeout_ms = 5000;
  return c;
}

// A started lane, or null.
inline LanePtr start_lane(const tavrin_v2_file_lane_config_t& config) {
  LanePtr lane(tavrin_v2_file_lane_create(&config));
  if (lane && tavrin_v2_file_lane_start(lane.get()) != 0) lane.reset();
  return lane;
}

inline uint16_t bound_port(tavrin_v2_file_lane_t* lane) {
  uint16_t port = 0;
  return tavrin_v2_file_lane_get_bound_port(lane, &port) == 0 ? port : 0;
}

// A content's size and SHA-256, hashed once for specs that reuse it (a
// sanitizer build hashes a few tens of MB/s).
struct FileDigest {
  explicit FileDigest(const std::string& content) : size(content.size()), sha256(digest_of(content)) {}
  uint64_t size;
  std::array<uint8_t, 32> sha256;
};

// Owns the strings a spec points at.
struct ReceiveSpec {
  std::string id, token = kToken, destination;
  tavrin_v2_file_receive_spec_t spec = {};
  ReceiveSpec(std::string transfer_id, std::string dest, const FileDigest& digest)
      : id(std::move(transfer_id)), destination(std::move(dest)) {
    spec.struct_size = sizeof(spec);
    spec.size = digest.size;
    memcpy(spec.sha256, digest.sha256.data(), 32);
  }
  ReceiveSpec(std::string transfer_id, std::string dest, const std::string& content)
      : ReceiveSpec(std::move(transfer_id), std::move(dest), FileDigest(content)) {}
  const tavrin_v2_file_receive_spec_t* get() {
    spec.transfer_id = id.c_str();
    spec.token = token.c_str();
    spec.destination_path = destination.c_str();
    return &spec;
  }
};

struct SendSpec {
  std::string id, token = kToken, host = "127.0.0.1", source;
  tavrin_v2_file_send_spec_t spec = {};
  SendSpec(std::string transfer_id, std::string src, const FileDigest& digest, uint16_t port)
      : id(std::move(transfer_id)), source(std::move(src)) {
    spec.struct_size = sizeof(spec);
    spec.port = port;
    spec.size = digest.size;
    memcpy(spec.sha256, digest.sha256.data(), 32);
  }
  SendSpec(std::string transfer_id, std::string src, const std::string& content, uint16_t port)
      : SendSpec(std::move(transfer_id), std::move(src), FileDigest(content), port) {}
  const tavrin_v2_file_send_spec_t* get() {
    spec.transfer_id = id.c_str();
    spec.token = token.c_str();
    spec.host = host.c_str();
    spec.source_path = source.c_str();
    return &spec;
  }
};

inline Snapshot get_record(tavrin_v2_file_lane_t* lane, const std::string& id, uint32_t direction,
                           tavrin_v2_status_t* status = nullptr) {
  Snapshot s = {};
  s.struct_size = sizeof(s);
  const tavrin_v2_status_t rc = tavrin_v2_file_lane_get_transfer(lane, id.c_str(), direction, &s);
  if (status != nullptr) *status = rc;
  return s;
}

// Waits on the record's changes until `done` holds or the test deadline
// passes; every snapshot seen goes to `seen` when given.
inline Snapshot wait_record(tavrin_v2_file_lane_t* lane, const std::string& id, uint32_t direction,
                            const std::function<bool(const Snapshot&)>& done,
                            std::vector<Snapshot>* seen = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  Snapshot s = {};
  s.struct_size = sizeof(s);
  uint64_t after = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (tavrin_v2_file_lane_wait_transfer(lane, id.c_str(), direction, after, 200, &s) == 0) {
      if (seen != nullptr) seen->push_back(s);
      if (done(s)) return s;
      after = s.sequence;
    }
  }
  return s;
}

inline bool settled(const Snapshot& s) { return s.state >= TAVRIN_V2_FILE_TRANSFER_STATE_COMPLETED; }

inline Snapshot wait_settled(tavrin_v2_file_lane_t* lane, const std::string& id, uint32_t direction) {
  return wait_record(lane, id, direction, settled);
}

// Until a sender thread has taken the queued send `id` (or the test deadline).
inline Snapshot wait_taken(tavrin_v2_file_lane_t* lane, const std::string& id) {
  return wait_record(lane, id, kSend,
                     [](const Snapshot& s) { return s.state != TAVRIN_V2_FILE_TRANSFER_STATE_QUEUED; });
}

// A legitimate send's own timeout where a hostile or silent peer races the
// lane's short one: a loaded machine can take longer than that to make a
// received file durable.
inline constexpr uint32_t kPatientTimeoutMs = 10000;

// --- raw peers ---------------------------------------------------------------

inline bool send_bytes(int fd, const void* data, size_t n) { return send_all(fd, data, n); }

// Reads exactly n bytes within the test deadline; false on close or time-out.
inline bool recv_bytes(int fd, void* data, size_t n, int timeout_ms = kDeadlineMs) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    if (!wait_socket_readable(fd, timeout_ms)) return false;
    const long got = tavrin::v2::port::Recv(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// True once the peer closed the connection (end of file or reset).
inline bool peer_closed(int fd) {
  char c;
  return wait_socket_readable(fd) && tavrin::v2::port::Recv(fd, &c, 1) <= 0;
}

inline std::string frame_of(const std::vector<uint8_t>& body) {
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::string out = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 24)};
  return out + std::string(body.begin(), body.end());
}

inline std::string offer_frame(const std::string& id, const std::string& token, const std::string& content) {
  fl::Offer offer;
  offer.transfer_id = id;
  offer.token = token;
  offer.file_size = content.size();
  offer.sha256 = digest_of(content);
  std::vector<uint8_t> body;
  fl::encode_offer(offer, &body);
  return frame_of(body);
}

inline std::string status_frame(uint32_t state, uint32_t result, uint64_t offset, const std::string& message) {
  fl::Status status;
  status.state = state;
  status.result = result;
  status.offset = offset;
  status.message = message;
  std::vector<uint8_t> body;
  fl::encode_status(status, &body);
  return frame_of(body);
}

// Reads one status frame; false when none arrives or it does not decode.
inline bool read_status(int fd, fl::Status* out) {
  uint8_t header[4];
  if (!recv_bytes(fd, header, 4)) return false;
  const uint32_t n = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<uint32_t>(header[3]) << 24);
  if (n == 0 || n > 512) return false;
  std::vector<uint8_t> body(n);
  return recv_bytes(fd, body.data(), n) && fl::decode_status(body.data(), n, out);
}

// Reads one offer frame.
inline bool read_offer(int fd, fl::Offer* out) {
  uint8_t header[4];
  if (!recv_bytes(fd, header, 4)) return false;
  const uint32_t n = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<uint32_t>(header[3]) << 24);
  if (n == 0 || n > 512) return false;
  std::vector<uint8_t> body(n);
  return recv_bytes(fd, body.data(), n) && fl::decode_offer(body.data(), n, out);
}

// Sits between a sending lane and a receiving lane on loopback and
// forwards one connection. It reads the offer and the receiver's first
// status itself (so a test learns the committed offset the sender was
// told), forwards at most `body_limit` body bytes, then calls `at_limit`
// and cuts both sides.
class Relay {
 public:
  Relay(uint16_t target_port, uint64_t body_limit, std::function<void()> at_limit = nullptr)
      : target_port_(target_port), body_limit_(body_limit), at_limit_(std::move(at_limit)) {
    listener_ = listen_loopback(&port_);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    if (thread_.joinable()) thread_.join();
    close_socket(listener_);
  }
  uint16_t port() const { return port_; }
  // Joins the relay; the committed offset of the receiver's acceptance, or
  // UINT64_MAX when there was none.
  uint64_t accepted_offset() {
    if (thread_.joinable()) thread_.join();
    return accepted_offset_;
  }

 private:
  void run() {
    if (!wait_socket_readable(listener_)) return;
    const int client = accept_socket(listener_);
    const int server = connect_loopback(target_port_);
    if (client >= 0 && server >= 0) relay(client, server);
    close_socket(client);
    close_socket(server);
  }

  void relay(int client, int server) {
    fl::Offer offer;
    fl::Status status;
    if (!read_offer(client, &offer)) return;
    std::vector<uint8_t> body;
    fl::encode_offer(offer, &body);
    const std::string offer_bytes = frame_of(body);
    if (!send_bytes(server, offer_bytes.data(), offer_bytes.size()) || !read_status(server, &status)) return;
    const std::string status_bytes = status_frame(status.state, status.result, status.offset, status.message);
    if (!send_bytes(client, status_bytes.data(), status_bytes.size())) return;
    if (status.state != TAVRIN_V2_FILE_TRANSFER_STATE_TRANSFERRING) return;
    accepted_offset_ = status.offset;
    // Body: client to server, at most body_limit bytes; then both ways.
    uint64_t forwarded = 0;
    std::vector<char> buf(65536);
    tavrin::v2::port::PollFd p[2] = {};
    p[0].fd = static_cast<decltype(p[0].fd)>(client);
    p[1].fd = static_cast<decltype(p[1].fd)>(server);
    p[0].events = p[1].events = POLLIN;
    while (forwarded < body_limit_) {
      if (tavrin::v2::port::Poll(p, 2, kDeadlineMs) <= 0) return;
      if (p[1].revents != 0) {  // the receiver's final status or close
        const long got = tavrin::v2::port::Recv(server, buf.data(), buf.size());
        if (got <= 0 || !send_bytes(client, buf.data(), static_cast<size_t>(got))) return;
        continue;
      }
      const uint64_t room = body_limit_ - forwarded;
      const size_t want = room < buf.size() ? static_cast<size_t>(room) : buf.size();
      const long got = tavrin::v2::port::Recv(client, buf.data(), want);
      if (got <= 0 || !send_bytes(server, buf.data(), static_cast<size_t>(got))) return;
      forwarded += static_cast<uint64_t>(got);
    }
    if (at_limit_) at_limit_();
  }

  uint16_t target_port_;
  uint64_t body_limit_;
  std::function<void()> at_limit_;
  int listener_ = -1;
  uint16_t port_ = 0;
  uint64_t accepted_offset_ = UINT64_MAX;
  std::thread thread_;
};

}  // namespace tavrin_test

#endif
