// SHA-256 throughput of the library, with OpenSSL as the reference:
//   - our hash on the CPU's SHA extensions (where present) and on the
//     portable code, one digest per 16 KiB buffer and per 1 MiB buffer;
//   - the file digest (tavrin_v2_file_sha256_path's helper) of a large
//     temporary file, warm page cache;
//   - `openssl speed -evp sha256`, its 16384-byte column, in the same run
//     when the openssl program is installed.
// Rates are bytes per second of CPU time, as `openssl speed` counts them by
// default, so that other load on the machine does not skew the comparison;
// our 16 KiB figure and OpenSSL's are measured in alternating runs. Each
// figure is the best of its runs. Prints one table; MB is 10^6 bytes, as
// OpenSSL counts. Usage: tavrin_bench_sha256 [file-MiB] (default 256).
// Not a test: ctest never runs it, and its figures depend on what else the
// machine is doing.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "v2/src/file/sha256.h"

namespace {

namespace fl = tavrin::v2::file_lane;
constexpr int kRuns = 3;
constexpr int kOpensslRounds = 5;
constexpr double kRunSeconds = 1.0;
constexpr size_t kMiB = 1024 * 1024;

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

std::vector<uint8_t> pattern_buffer(size_t size) {
  std::vector<uint8_t> buffer(size);
  uint32_t seed = 2463534242u;
  fill_pattern(buffer.data(), buffer.size(), seed);
  return buffer;
}

// Best of kRuns.
double buffer_rate(size_t size) {
  const std::vector<uint8_t> buffer = pattern_buffer(size);
  double best = 0;
  for (int run = 0; run < kRuns; ++run) best = std::max(best, buffer_rate_once(buffer));
  return best;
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

// MB/s of the file digest, best of kRuns; the caller warms the page cache.
double file_rate(const std::string& path) {
  double best = 0;
  for (int run = 0; run < kRuns; ++run) {
    uint8_t digest[32];
    uint64_t size = 0;
    const double start = cpu_seconds();
    if (fl::hash_file_path(path.c_str(), digest, &size, nullptr, nullptr) != TAVRIN_V2_STATUS_OK) return -1;
    best = std::max(best, static_cast<double>(size) / (cpu_seconds() - start) / 1e6);
  }
  return best;
}

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\n') ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

// The 16384-byte figure of `openssl speed` in MB/s; 0 when it cannot be read.
// Its table has a header "type 16 bytes 64 bytes ..." and a row "sha256
// 98637.30k ..." in thousands of bytes per second.
double parse_openssl_16k(FILE* out) {
  int column = -1;
  double rate = 0;
  char line[1024];
  while (fgets(line, sizeof(line), out) != nullptr) {
    const std::vector<std::string> words = split_words(line);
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

// One run of `openssl speed -evp sha256` at 16 KiB; 0 when unreadable. An
// openssl too old for -bytes and -seconds runs its full default table.
double openssl_rate_once() {
  const char* const commands[] = {"openssl speed -evp sha256 -bytes 16384 -seconds 1 2>/dev/null",
                                  "openssl speed -evp sha256 2>/dev/null"};
  for (const char* command : commands) {
    FILE* out = popen(command, "r");
    if (out == nullptr) return 0;
    const double rate = parse_openssl_16k(out);
    pclose(out);
    if (rate > 0) return rate;
  }
  return 0;
}

void print_row(const char* what, double rate, double reference) {
  if (rate < 0) {
    printf("%-48s %12s\n", what, "failed");
  } else if (reference > 0) {
    printf("%-48s %12.1f %10.2fx\n", what, rate, rate / reference);
  } else {
    printf("%-48s %12.1f %11s\n", what, rate, "-");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long file_mib = argc > 1 ? atol(argv[1]) : 256;
  if (file_mib <= 0) {
    fprintf(stderr, "usage: %s [file-MiB]\n", argv[0]);
    return 2;
  }

  const bool hardware = fl::sha256_hardware_available();
  const bool have_openssl = system("command -v openssl >/dev/null 2>&1") == 0;
  // OpenSSL and our best compression at 16 KiB, in alternating runs.
  double reference = 0;
  double ours_16k = 0;
  const std::vector<uint8_t> buffer_16k = pattern_buffer(16 * 1024);
  for (int round = 0; round < kOpensslRounds; ++round) {
    if (have_openssl) {
      const double rate = openssl_rate_once();
      if (rate <= 0) break;
      reference = std::max(reference, rate);
    }
    ours_16k = std::max(ours_16k, buffer_rate_once(buffer_16k));
  }

  TempFile file(static_cast<size_t>(file_mib) * kMiB);
  if (file.path().empty()) fprintf(stderr, "could not write the temporary file\n");
  // One pass to bring the file into the page cache.
  uint8_t digest[32];
  uint64_t size = 0;
  if (!file.path().empty()) fl::hash_file_path(file.path().c_str(), digest, &size, nullptr, nullptr);

  printf("SHA-256: SHA extensions %s on this CPU; file digest reads %zu KiB at a time\n",
         hardware ? "present" : "absent", fl::kHashChunkSize / 1024);
  printf("%-48s %12s %11s\n", "", "MB/s", "vs openssl");
  if (have_openssl && reference > 0) {
    print_row("openssl speed -evp sha256, 16 KiB", reference, reference);
  } else {
    printf("%-48s %12s\n", "openssl speed -evp sha256, 16 KiB", have_openssl ? "unreadable" : "absent");
  }
  const std::string file_label = "file digest, " + std::to_string(file_mib) + " MiB, warm";
  for (const bool use_hardware : {true, false}) {
    if (use_hardware && !hardware) continue;
    fl::sha256_use_hardware(use_hardware);
    const std::string engine = use_hardware ? "SHA extensions" : "portable";
    // The alternating runs used the best compression.
    const double rate_16k = use_hardware == hardware ? ours_16k : buffer_rate(16 * 1024);
    print_row(("ours, " + engine + ", 16 KiB").c_str(), rate_16k, reference);
    print_row(("ours, " + engine + ", 1 MiB").c_str(), buffer_rate(kMiB), reference);
    if (!file.path().empty()) {
      print_row(("ours, " + engine + ", " + file_label).c_str(), file_rate(file.path()), reference);
    }
  }
  fl::sha256_use_hardware(true);
  return 0;
}
