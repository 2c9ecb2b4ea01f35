// SHA-256 throughput of the library on each compression engine this
// processor can run (fastest first), with OpenSSL as the reference:
//   - one digest per 16 KiB buffer and per 1 MiB buffer, against the
//     16384-byte figure of `openssl speed -evp sha256`;
//   - the file digest (hash_file_path) of a temporary file, warm page cache,
//     against `openssl dgst -sha256` of the same file. The child's CPU time
//     less its start-up (the same command on an empty file) is the time it
//     took: loading its library and configuration is no part of hashing.
// OpenSSL picks its fastest code, which on a processor with the SHA
// extensions uses them; there it also runs with them masked
// (OPENSSL_ia32cap), and the engines that do not use them compare with that.
// Rates are bytes per second of CPU time, as `openssl speed` counts them by
// default, so that other load on the machine does not skew the comparison;
// each of our figures and its reference are measured in alternating runs.
// Each figure is the best of its runs. Prints one table; MB is 10^6 bytes,
// as OpenSSL counts. Leaves the best engine selected. Usage:
// tavrin_bench_sha256 [file-MiB] (default 256).
// Not a test: ctest never runs it, and its figures depend on what else the
// machine is doing.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "v2/src/file/sha256.h"

extern char** environ;

namespace {

namespace fl = tavrin::v2::file_lane;
using fl::Sha256Engine;
constexpr int kRounds = 3;
constexpr double kRunSeconds = 1.0;
constexpr size_t kMiB = 1024 * 1024;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Clears CPUID leaf 7 EBX bit 29 (SHA) in OpenSSL's view of the processor.
constexpr char kMaskSha[] = "OPENSSL_ia32cap=:~0x20000000";

// CPU time of this process (user and system), in seconds.
double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void fill_pattern(uint8_t* p, size_t n, uint32_t& x) {
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    p[i] = static_cast<uint8_t>(x);
  }
}

std::vector<uint8_t> pattern_buffer(size_t size) {
  std::vector<uint8_t> buffer(size);
  uint32_t seed = 2463534242u;
  fill_pattern(buffer.data(), buffer.size(), seed);
  return buffer;
}

// MB/s of one-shot digests of a buffer for about kRunSeconds.
double buffer_rate_once(const std::vector<uint8_t>& buffer) {
  uint8_t digest[32];
  const double start = cpu_seconds();
  size_t bytes = 0;
  double elapsed = 0;
  do {
    for (int i = 0; i < 16; ++i) {
      fl::sha256(buffer.data(), buffer.size(), digest);
      bytes += buffer.size();
    }
    elapsed = cpu_seconds() - start;
  } while (elapsed < kRunSeconds);
  return static_cast<double>(bytes) / elapsed / 1e6;
}

// A temporary file of pseudo-random bytes, removed when it goes out of scope.
class TempFile {
 public:
  explicit TempFile(size_t size) {
    const char* dir = getenv("TMPDIR");
    std::string templ = std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/tavrin_sha_bench_XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) return;
    path_ = name.data();
    std::vector<uint8_t> chunk(kMiB);
    uint32_t seed = 88172645u;
    bool ok = true;
    for (size_t done = 0; ok && done < size; done += chunk.size()) {
      fill_pattern(chunk.data(), chunk.size(), seed);
      const size_t n = std::min(chunk.size(), size - done);
      ok = write(fd, chunk.data(), n) == static_cast<ssize_t>(n);
    }
    close(fd);
    if (!ok) {
      unlink(path_.c_str());
      path_.clear();
    }
  }
  ~TempFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// MB/s of one file digest, -1 when it fails; the caller warms the page cache.
double file_rate_once(const std::string& path) {
  uint8_t digest[32];
  uint64_t size = 0;
  const double start = cpu_seconds();
  if (fl::hash_file_path(path.c_str(), digest, &size, nullptr, nullptr) != TAVRIN_V2_STATUS_OK) return -1;
  return static_cast<double>(size) / (cpu_seconds() - start) / 1e6;
}

struct ChildRun {
  bool started = false;  // false when there is no openssl program to run
  bool ok = false;       // it ran and exited with status 0
  double cpu = 0;        // its user and system time, in seconds
  std::string out;       // its standard output, when captured
};

// Runs openssl with the arguments, its stderr (and its stdout unless
// captured) discarded. An OPENSSL_ia32cap from our own environment is
// dropped so that the unmasked runs are what their rows say they are.
ChildRun run_openssl(std::initializer_list<const char*> args, bool mask_sha, bool capture) {
  ChildRun run;
  std::vector<char*> argv = {const_cast<char*>("openssl")};
  for (const char* arg : args) argv.push_back(const_cast<char*>(arg));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "OPENSSL_ia32cap=", 16) != 0) envp.push_back(*e);
  }
  if (mask_sha) envp.push_back(const_cast<char*>(kMaskSha));
  envp.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  if (capture && pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawn_error = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (capture) close(pipe_fds[1]);
  if (spawn_error != 0) {
    if (capture) close(pipe_fds[0]);
    return run;
  }
  if (capture) {
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(pipe_fds[0], chunk, sizeof(chunk));
      if (n > 0) {
        run.out.append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    close(pipe_fds[0]);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return run;
  }
  // A libc that reports a failed exec only through the child's status.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return run;
  run.started = true;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return run;
}

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

// The 16384-byte figure of `openssl speed` in MB/s; 0 when it cannot be read.
// Its table has a header "type 16 bytes 64 bytes ..." and a row "sha256
// 98637.30k ..." in thousands of bytes per second.
double parse_openssl_16k(const std::string& out) {
  int column = -1;
  double rate = 0;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::vector<std::string> words = split_words(out.substr(start, end - start));
    start = end + 1;
    if (words.empty()) continue;
    if (words[0] == "type") {
      int index = 0;
      for (size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "bytes") continue;
        if (words[i] == "16384") column = index;
        ++index;
      }
    } else if (words[0] == "sha256" && column >= 0 && static_cast<size_t>(column) + 1 < words.size()) {
      rate = strtod(words[static_cast<size_t>(column) + 1].c_str(), nullptr) / 1000.0;
    }
  }
  return rate;
}

// One OpenSSL configuration (as it runs, or with the SHA extensions masked):
// the best of its runs so far.
struct Reference {
  bool mask_sha = false;
  bool absent = false;          // no openssl program
  double speed = 0;             // MB/s at 16 KiB, 0 until one run is read
  double dgst_cpu = kInfinity;  // seconds for the file
  double startup_cpu = kInfinity;
  bool dgst_failed = false;

  // An openssl too old for -bytes and -seconds runs its full default table;
  // which form works is found once.
  void run_speed() {
    static bool full_table = false;
    if (absent) return;
    for (int form = full_table ? 1 : 0; form < 2; ++form) {
      const ChildRun run = form == 0 ? run_openssl({"speed", "-evp", "sha256", "-bytes", "16384", "-seconds", "1"},
                                                   mask_sha, true)
                                     : run_openssl({"speed", "-evp", "sha256"}, mask_sha, true);
      if (!run.started) {
        absent = true;
        return;
      }
      const double rate = run.ok ? parse_openssl_16k(run.out) : 0;
      if (rate > 0) {
        speed = std::max(speed, rate);
        full_table = form == 1;
        return;
      }
    }
  }

  void run_dgst(const std::string& path) {
    if (absent || dgst_failed) return;
    const ChildRun file = run_openssl({"dgst", "-sha256", path.c_str()}, mask_sha, false);
    const ChildRun empty = run_openssl({"dgst", "-sha256", "/dev/null"}, mask_sha, false);
    if (!file.started || !empty.started) {
      absent = true;
    } else if (!file.ok || !empty.ok) {
      dgst_failed = true;
    } else {
      dgst_cpu = std::min(dgst_cpu, file.cpu);
      startup_cpu = std::min(startup_cpu, empty.cpu);
    }
  }

  // MB/s of the file digest; 0 when it did not run.
  double dgst_rate(uint64_t file_bytes) const {
    if (dgst_failed || dgst_cpu == kInfinity || dgst_cpu <= startup_cpu) return 0;
    return static_cast<double>(file_bytes) / (dgst_cpu - startup_cpu) / 1e6;
  }
};

constexpr int kLabelWidth = 64;

void print_reference(const std::string& what, const Reference& reference, double rate) {
  if (reference.absent) {
    printf("%-*s %10s\n", kLabelWidth, what.c_str(), "absent");
  } else if (rate <= 0) {
    printf("%-*s %10s\n", kLabelWidth, what.c_str(), "failed");
  } else {
    printf("%-*s %10.1f\n", kLabelWidth, what.c_str(), rate);
  }
}

void print_row(const std::string& what, double rate, double reference) {
  if (rate < 0) {
    printf("%-*s %10s\n", kLabelWidth, what.c_str(), "failed");
  } else if (reference > 0) {
    printf("%-*s %10.1f %10.2fx\n", kLabelWidth, what.c_str(), rate, rate / reference);
  } else {
    printf("%-*s %10.1f %11s\n", kLabelWidth, what.c_str(), rate, "-");
  }
}

struct EngineRates {
  double rate_16k = 0;
  double rate_1m = 0;
  double file = 0;  // -1 once a run failed
};

}  // namespace

int main(int argc, char** argv) {
  const long file_mib = argc > 1 ? atol(argv[1]) : 256;
  if (file_mib <= 0) {
    fprintf(stderr, "usage: %s [file-MiB]\n", argv[0]);
    return 2;
  }
  const uint64_t file_bytes = static_cast<uint64_t>(file_mib) * kMiB;

  // Fastest first.
  std::vector<Sha256Engine> engines(std::rbegin(fl::kSha256Engines), std::rend(fl::kSha256Engines));
  const bool sha_extensions = fl::sha256_engine_available(Sha256Engine::kShaExtensions);
  Reference plain;
  Reference masked;
  masked.mask_sha = true;
  // The SHA-extensions rows compare with OpenSSL as it runs; the others, on
  // a processor with the extensions, with OpenSSL kept off them as well.
  auto reference_of = [&](Sha256Engine engine) -> Reference& {
    return sha_extensions && engine != Sha256Engine::kShaExtensions ? masked : plain;
  };

  TempFile file(static_cast<size_t>(file_bytes));
  if (file.path().empty()) fprintf(stderr, "could not write the temporary file\n");
  // One pass to bring the file into the page cache.
  uint8_t digest[32];
  uint64_t size = 0;
  if (!file.path().empty()) fl::hash_file_path(file.path().c_str(), digest, &size, nullptr, nullptr);

  const std::vector<uint8_t> buffer_16k = pattern_buffer(16 * 1024);
  const std::vector<uint8_t> buffer_1m = pattern_buffer(kMiB);
  EngineRates rates[std::size(fl::kSha256Engines)];
  for (int round = 0; round < kRounds; ++round) {
    for (const Sha256Engine engine : engines) {
      if (!fl::sha256_select_engine(engine)) continue;
      EngineRates& ours = rates[static_cast<int>(engine)];
      Reference& reference = reference_of(engine);
      ours.rate_16k = std::max(ours.rate_16k, buffer_rate_once(buffer_16k));
      reference.run_speed();
      ours.rate_1m = std::max(ours.rate_1m, buffer_rate_once(buffer_1m));
      reference.run_speed();
      if (!file.path().empty()) {
        if (ours.file >= 0) {
          const double rate = file_rate_once(file.path());
          ours.file = rate < 0 ? -1 : std::max(ours.file, rate);
        }
        reference.run_dgst(file.path());
      }
    }
  }
  fl::sha256_select_engine(fl::sha256_best_engine());

  const std::string file_what = std::to_string(file_mib) + " MiB file, warm";
  printf("SHA-256, MB/s of CPU time (MB = 10^6 bytes), best of %d runs; the file digest reads %zu KiB at a time\n",
         kRounds, fl::kHashChunkSize / 1024);
  if (sha_extensions) {
    printf("vs openssl: SHA-extensions rows against OpenSSL as it runs (on its SHA-extension code), the other\n"
           "  rows against OpenSSL with the SHA extensions masked (%s);\n",
           kMaskSha);
  } else {
    printf("vs openssl: every row against OpenSSL as it runs (this processor has no SHA extensions);\n");
  }
  printf("  buffer rows against `openssl speed` at 16 KiB, file rows against `openssl dgst` of the same file\n"
         "  (its start-up, timed on an empty file, subtracted)\n");
  printf("%-*s %10s %11s\n", kLabelWidth, "", "MB/s", "vs openssl");
  print_reference("openssl speed -evp sha256, 16 KiB", plain, plain.speed);
  if (sha_extensions) print_reference("openssl speed -evp sha256, 16 KiB, SHA extensions masked", masked, masked.speed);
  if (!file.path().empty()) {
    print_reference("openssl dgst -sha256, " + file_what, plain, plain.dgst_rate(file_bytes));
    if (sha_extensions) {
      print_reference("openssl dgst -sha256, " + file_what + ", SHA extensions masked", masked,
                      masked.dgst_rate(file_bytes));
    }
  }
  for (const Sha256Engine engine : engines) {
    const std::string name = fl::sha256_engine_name(engine);
    if (!fl::sha256_engine_available(engine)) {
      printf("%s: not available on this processor\n", name.c_str());
      continue;
    }
    const EngineRates& ours = rates[static_cast<int>(engine)];
    const Reference& reference = reference_of(engine);
    print_row("ours, " + name + ", 16 KiB", ours.rate_16k, reference.speed);
    print_row("ours, " + name + ", 1 MiB", ours.rate_1m, reference.speed);
    if (!file.path().empty()) {
      print_row("ours, " + name + ", file digest, " + file_what, ours.file, reference.dgst_rate(file_bytes));
    }
  }
  return 0;
}
