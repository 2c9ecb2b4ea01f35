// File-lane throughput: a 1 GiB file from one lane to another on loopback
// (warm page cache, default settings, the sender's re-hash, the receiver's
// checkpoints, verification and publication included), and, where rsync is
// installed, `rsync --whole-file` of the same file through an rsync daemon
// on loopback in the same run. Prints a table. Usage:
//   tavrin_bench_file_lane [portable|avx2|sha]
// The argument picks the SHA-256 engine both lanes hash with (default: the
// fastest this processor runs), so that a processor with the SHA extensions
// can also show the lane as it runs on one without.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tavrin_runtime_v2.h"
#include "v2/src/file/sha256.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kFileSize = 1ull << 30;
constexpr int kDeadlineMs = 600000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// User plus system CPU seconds of this process or of its reaped children.
double cpu_seconds(int who) {
  struct rusage usage;
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long max_rss_mib() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

bool write_source(const std::string& path) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  uint64_t x = 88172645463325252ull;
  bool ok = true;
  for (uint64_t done = 0; done < kFileSize && ok; done += block.size() * 8) {
    for (uint64_t& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    ok = fwrite(block.data(), 8, block.size(), f) == block.size();
  }
  return fclose(f) == 0 && ok;
}

// Waits on the record until it is settled; its final state, or 0.
uint32_t wait_settled(tavrin_v2_file_lane_t* lane, uint32_t direction) {
  tavrin_v2_file_transfer_snapshot_t s = {};
  s.struct_size = sizeof(s);
  uint64_t after = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
  while (Clock::now() < deadline) {
    if (tavrin_v2_file_lane_wait_transfer(lane, "bench", direction, after, 1000, &s) != 0) continue;
    after = s.sequence;
    if (s.state >= TAVRIN_V2_FILE_TRANSFER_STATE_COMPLETED) return s.state;
  }
  return 0;
}

// Seconds for one lane-to-lane transfer, or a negative value on failure.
double lane_transfer(const std::string& source, const std::string& destination) {
  uint8_t digest[32];
  uint64_t size = 0;
  if (tavrin_v2_file_sha256_path(source.c_str(), digest, &size) != 0) return -1;  // also warms the cache
  tavrin_v2_file_lane_config_t rc = {};
  rc.struct_size = sizeof(rc);
  rc.flags = TAVRIN_V2_FILE_LANE_FLAG_RECEIVER;
  rc.bind_host = "127.0.0.1";
  tavrin_v2_file_lane_config_t sc = {};
  sc.struct_size = sizeof(sc);
  sc.flags = TAVRIN_V2_FILE_LANE_FLAG_SENDER;
  tavrin_v2_file_lane_t* receiver = tavrin_v2_file_lane_create(&rc);
  tavrin_v2_file_lane_t* sender = tavrin_v2_file_lane_create(&sc);
  double seconds = -1;
  uint16_t port = 0;
  tavrin_v2_file_receive_spec_t r = {sizeof(r), "bench", "token", destination.c_str(), size, {}};
  memcpy(r.sha256, digest, 32);
  tavrin_v2_file_send_spec_t s = {};
  s.struct_size = sizeof(s);
  s.transfer_id = "bench";
  s.token = "token";
  s.host = "127.0.0.1";
  s.source_path = source.c_str();
  s.size = size;
  memcpy(s.sha256, digest, 32);
  if (receiver != nullptr && sender != nullptr && tavrin_v2_file_lane_start(receiver) == 0 &&
      tavrin_v2_file_lane_start(sender) == 0 && tavrin_v2_file_lane_get_bound_port(receiver, &port) == 0 &&
      tavrin_v2_file_lane_prepare_receive(receiver, &r) == 0) {
    s.port = port;
    const auto start = Clock::now();
    if (tavrin_v2_file_lane_submit_send(sender, &s) == 0 &&
        wait_settled(receiver, TAVRIN_V2_FILE_TRANSFER_DIRECTION_RECEIVE) == TAVRIN_V2_FILE_TRANSFER_STATE_COMPLETED &&
        wait_settled(sender, TAVRIN_V2_FILE_TRANSFER_DIRECTION_SEND) == TAVRIN_V2_FILE_TRANSFER_STATE_COMPLETED) {
      seconds = seconds_since(start);
    }
  }
  tavrin_v2_file_lane_destroy(sender);
  tavrin_v2_file_lane_destroy(receiver);
  return seconds;
}

std::string find_rsync() {
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string candidate = dirs.substr(start, end - start) + "/rsync";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(a);
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &length) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

bool port_answers(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Seconds for `rsync --whole-file` through a daemon on loopback, or a
// negative value when it could not be measured.
double rsync_transfer(const std::string& rsync, const std::string& dir, const std::string& source) {
  const std::string module = dir + "/rsync-module";
  std::filesystem::create_directories(module);
  const std::string config = dir + "/rsyncd.conf";
  FILE* f = fopen(config.c_str(), "w");
  if (f == nullptr) return -1;
  fprintf(f, "use chroot = no\nuid = %u\ngid = %u\npid file = %s/rsyncd.pid\n[bench]\n  path = %s\n  read only = no\n",
          static_cast<unsigned>(getuid()), static_cast<unsigned>(getgid()), dir.c_str(), module.c_str());
  fclose(f);
  const uint16_t port = free_port();
  const pid_t daemon = spawn({rsync, "--daemon", "--no-detach", "--address=127.0.0.1",
                              "--port=" + std::to_string(port), "--config=" + config});
  if (daemon <= 0) return -1;
  bool up = false;
  for (int i = 0; i < 5000 && !(up = port_answers(port)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double seconds = -1;
  if (up) {
    const auto start = Clock::now();
    const pid_t client = spawn({rsync, "--whole-file", "--quiet", source,
                                "rsync://127.0.0.1:" + std::to_string(port) + "/bench/"});
    int status = 0;
    if (client > 0 && waitpid(client, &status, 0) == client && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      seconds = seconds_since(start);
    }
  }
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
  return seconds;
}

}  // namespace

// The engine named on the command line; false when it is unknown or this
// processor cannot run it.
bool select_engine(const char* name) {
  namespace fl = tavrin::v2::file_lane;
  const struct {
    const char* name;
    fl::Sha256Engine engine;
  } names[] = {{"portable", fl::Sha256Engine::kPortable},
               {"avx2", fl::Sha256Engine::kAvx2},
               {"sha", fl::Sha256Engine::kShaExtensions}};
  for (const auto& n : names) {
    if (strcmp(n.name, name) == 0) return fl::sha256_select_engine(n.engine);
  }
  return false;
}

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && !select_engine(argv[1]))) {
    fprintf(stderr, "usage: %s [portable|avx2|sha] (an engine this processor can run)\n", argv[0]);
    return 2;
  }
  char templ[] = "/tmp/tavrin-file-bench-XXXXXX";
  if (mkdtemp(templ) == nullptr) return 1;
  const std::string dir = templ;
  const std::string source = dir + "/source.bin";
  if (!write_source(source)) {
    fprintf(stderr, "cannot write the source file\n");
    return 1;
  }
  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  const double lane = lane_transfer(source, dir + "/lane.bin");
  const double lane_cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
  const long lane_rss = max_rss_mib();
  const std::string rsync = find_rsync();
  const double reference = rsync.empty() ? -1 : rsync_transfer(rsync, dir, source);
  const double rsync_cpu = cpu_seconds(RUSAGE_CHILDREN);

  // On a shared machine the CPU seconds show what the wall clock hides.
  printf("SHA-256 engine: %s\n", tavrin::v2::file_lane::sha256_engine_name(tavrin::v2::file_lane::sha256_engine()));
  printf("%-44s %10s %10s %10s %12s\n", "1 GiB over loopback", "seconds", "MiB/s", "CPU s", "max RSS");
  if (lane > 0) {
    printf("%-44s %10.2f %10.0f %10.2f %8ld MiB\n", "file lane (hash, send, verify, publish)", lane, 1024 / lane,
           lane_cpu, lane_rss);
  } else {
    printf("%-44s %10s\n", "file lane", "failed");
  }
  if (rsync.empty()) {
    printf("%-44s %10s\n", "rsync --whole-file (daemon)", "not installed");
  } else if (reference > 0) {
    printf("%-44s %10.2f %10.0f %10.2f\n", "rsync --whole-file (daemon)", reference, 1024 / reference, rsync_cpu);
    if (lane > 0) printf("lane / rsync time: %.2fx (target at most 1.5x)\n", lane / reference);
  } else {
    printf("%-44s %10s\n", "rsync --whole-file (daemon)", "failed");
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return lane > 0 ? 0 : 1;
}
