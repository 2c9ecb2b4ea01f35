// Host-channel throughput: frames through a pipe, the frame recycler and an
// outbound lane. Google Benchmark prints the table; `peak_rss_kib` is the
// process's peak resident memory after each run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "tavrin_runtime_v2.h"
#include "v2/src/host/frame.h"
#include "v2/src/host/outbound_lane.h"
#include "v2/src/host/pipe_lane.h"

namespace {

double peak_rss_kib() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss);
}

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() { tavrin_v2_platform_lane_create_export_pipe(&read_end, &write_end, 1); }
  ~Pipe() {
    tavrin_v2_platform_lane_close_fd(&read_end);
    tavrin_v2_platform_lane_close_fd(&write_end);
  }
};

// Reads `count` frames, spinning on -6 (the benchmark measures throughput,
// not idle behaviour).
void read_frames(int fd, size_t count) {
  tavrin_v2_frame_reader_t* reader = tavrin_v2_frame_reader_create(fd, 0);
  for (size_t got = 0; got < count;) {
    void* frame = nullptr;
    size_t length = 0;
    tavrin_v2_status_t rc = tavrin_v2_frame_read_try(reader, &frame, &length);
    if (rc == TAVRIN_V2_STATUS_OK) {
      tavrin_v2_frame_release(frame);
      ++got;
    } else if (rc != TAVRIN_V2_STATUS_WOULD_BLOCK) {
      break;
    }
  }
  tavrin_v2_frame_reader_destroy(reader);
}

void BM_FrameWriteRead(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const size_t frames = 256;
  std::vector<unsigned char> payload(size, 0x5a);
  for (auto _ : state) {
    Pipe pipe;
    std::thread reader(read_frames, pipe.read_end, frames);
    for (size_t i = 0; i < frames; ++i) tavrin_v2_frame_write(pipe.write_end, payload.data(), size);
    reader.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames * (size + 8)));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
  state.counters["peak_rss_kib"] = peak_rss_kib();
}
BENCHMARK(BM_FrameWriteRead)->Arg(64)->Arg(4088)->Arg(65536)->Arg(1 << 20)->UseRealTime();

void BM_FrameRecycler(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* frame = tavrin_v2_frame_alloc(size);
    benchmark::DoNotOptimize(frame);
    tavrin_v2_frame_release(frame);
  }
  state.counters["peak_rss_kib"] = peak_rss_kib();
}
BENCHMARK(BM_FrameRecycler)->Arg(512)->Arg(65536)->Arg(65537);

// Producer hand-over through a lane whose writer thread feeds a pipe that a
// reader thread drains: small frames mostly go direct, large ones queue.
void BM_OutboundLane(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const size_t frames = 256;
  std::atomic<uint64_t> depth{0}, high{0}, blocked{0}, direct{0};
  for (auto _ : state) {
    Pipe pipe;
    tavrin_v2_outbound_lane_t lane;
    tavrin_v2_outbound_lane_init(&lane, 16);
    std::thread reader(read_frames, pipe.read_end, frames);
    std::thread writer(tavrin_v2_runtime_drain_outbound_lane, &lane, pipe.write_end, &depth, &high);
    for (size_t i = 0; i < frames; ++i) {
      tavrin_v2_outbound_frame_t frame{tavrin_v2_frame_alloc(size), size, kTavrinV2FrameOwnershipFrameBuffer};
      std::memset(frame.data, 0x5a, size);
      int was_blocked = 0;
      tavrin_v2_outbound_lane_try_write_or_enqueue(&lane, pipe.write_end, &frame, &depth, &high, &blocked,
                                                   &direct, &was_blocked);
    }
    reader.join();
    tavrin_v2_outbound_lane_close(&lane);
    writer.join();
    tavrin_v2_outbound_lane_destroy(&lane);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
  state.counters["direct_share"] =
      static_cast<double>(direct.load()) / static_cast<double>(state.iterations() * frames);
  state.counters["blocked"] = static_cast<double>(blocked.load());
  state.counters["peak_rss_kib"] = peak_rss_kib();
}
BENCHMARK(BM_OutboundLane)->Arg(256)->Arg(4088)->Arg(16384)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
