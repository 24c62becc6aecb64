// Hyper-V extent merge against plain memset/memcpy of the same bytes, in one
// run. Each measured path has a baseline of the same shape; at the end the
// program prints, for each pair, the ratio of their bytes_per_second (medians
// when run with --benchmark_repetitions) next to the ratio it must reach.
//
//   build/default/bin/kelp_bench_hyperv --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "DUVBufferHandlerKelpImpl.h"
#include "KelpBitMapInfo.h"

namespace {

constexpr uint64_t kExtentBytes = 256ull << 20;
constexpr size_t kHeaderSize = 96;
constexpr size_t kDataCallBytes = 64 << 10;
constexpr uint64_t kBitsPerByte = 8;

// One destination and one pipeline buffer for all benchmarks, touched once so
// page faults stay out of the timings.
char* destination() {
  static std::vector<char> bytes(kExtentBytes, 1);
  return bytes.data();
}
char* pipelineBuffer() {
  static std::vector<char> bytes(kHeaderSize + kExtentBytes, 2);
  return bytes.data();
}

std::vector<char> holeBuffer(uint32_t length) {
  std::vector<char> buffer(kHeaderSize + 4, 0);
  for (int i = 0; i < 4; ++i) buffer[kHeaderSize + i] = static_cast<char>(length >> (24 - 8 * i));
  return buffer;
}

DirectIOContext hyperVContext(KelpBitMapInfo* bitmap, unsigned char fillHolesOnly) {
  DirectIOContext context{};
  context.buffer = destination();
  context.bitmap = bitmap;
  context.hyperVExtents = 1;
  context.fillHolesOnly = fillHolesOnly;
  return context;
}

void setProcessed(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kExtentBytes));
}

// Baseline: memset of the extent in sector-sized calls.
void BM_Memset(benchmark::State& state) {
  const size_t sector = state.range(0);
  char* out = destination();
  for (auto _ : state) {
    for (uint64_t at = 0; at < kExtentBytes; at += sector) memset(out + at, 0, sector);
    benchmark::ClobberMemory();
  }
  setProcessed(state);
}

// Normal pass: one hole of the whole extent, zeroed and marked sector by sector.
void BM_NormalPassHole(benchmark::State& state) {
  const ULONGLONG sector = state.range(0);
  KelpBitMapInfo bitmap(kExtentBytes / sector / kBitsPerByte, sector);
  DirectIOContext context = hyperVContext(&bitmap, 0);
  std::vector<char> hole = holeBuffer(static_cast<uint32_t>(kExtentBytes));
  for (auto _ : state) {
    DUVBufferHandlerKelpImpl handler;
    handler.setContext(&context);
    handler.OnBufferPlHoleHyperVExtent(hole.data());
    benchmark::ClobberMemory();
  }
  setProcessed(state);
}

// Baseline: memcpy of the extent in calls of `range(0)` bytes.
void BM_Memcpy(benchmark::State& state) {
  const size_t piece = state.range(0);
  char* out = destination();
  const char* in = pipelineBuffer() + kHeaderSize;
  for (auto _ : state) {
    for (uint64_t at = 0; at < kExtentBytes; at += piece) memcpy(out + at, in + at, piece);
    benchmark::ClobberMemory();
  }
  setProcessed(state);
}

// Fill-holes-only pass: one data buffer of the whole extent with every sector
// marked; the marks are restored outside the timing.
void BM_FillPassData(benchmark::State& state) {
  const ULONGLONG sector = state.range(0);
  const ULONGLONG sectors = kExtentBytes / sector;
  KelpBitMapInfo bitmap(sectors / kBitsPerByte, sector);
  DirectIOContext context = hyperVContext(&bitmap, 1);
  for (auto _ : state) {
    state.PauseTiming();
    for (ULONGLONG n = 0; n < sectors; ++n) bitmap.SetBit(n);
    state.ResumeTiming();
    DUVBufferHandlerKelpImpl handler;
    handler.setContext(&context);
    handler.OnBufferPlDataHyperVExtent(pipelineBuffer(), static_cast<unsigned int>(kExtentBytes));
    benchmark::ClobberMemory();
  }
  setProcessed(state);
}

// Normal pass: the extent as data buffers of kDataCallBytes, each copied whole.
void BM_NormalPassData(benchmark::State& state) {
  KelpBitMapInfo bitmap(1, 4096);
  DirectIOContext context = hyperVContext(&bitmap, 0);
  for (auto _ : state) {
    DUVBufferHandlerKelpImpl handler;
    handler.setContext(&context);
    for (uint64_t at = 0; at < kExtentBytes; at += kDataCallBytes) {
      // Pipeline buffers laid out back to back: each call's header is the
      // previous payload's tail, which the handler never reads.
      handler.OnBufferPlDataHyperVExtent(pipelineBuffer() + at, kDataCallBytes);
    }
    benchmark::ClobberMemory();
  }
  setProcessed(state);
}

BENCHMARK(BM_Memset)->Arg(4096)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormalPassHole)->Arg(4096)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Arg(4096)->Arg(kDataCallBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FillPassData)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormalPassData)->Unit(benchmark::kMillisecond);

struct Pair {
  const char* measured;
  const char* baseline;
  double target;
};

const Pair kPairs[] = {
    {"BM_NormalPassHole/4096", "BM_Memset/4096", 0.7},
    {"BM_NormalPassHole/512", "BM_Memset/512", 0.6},
    {"BM_FillPassData/4096", "BM_Memcpy/4096", 0.7},
    {"BM_NormalPassData", "BM_Memcpy/65536", 0.9},
};

// The console report, then the ratios of each pair's bytes_per_second.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      auto counter = run.counters.find("bytes_per_second");
      if (counter == run.counters.end()) continue;
      // A median replaces the single repetitions seen before it.
      if (median || !medians_.count(name)) rates_[name] = counter->second.value;
      if (median) medians_[name] = true;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    printf("\n%-24s %-18s %8s %8s\n", "measured", "baseline", "ratio", "target");
    for (const Pair& pair : kPairs) {
      if (!rates_.count(pair.measured) || !rates_.count(pair.baseline)) continue;
      const double ratio = rates_[pair.measured] / rates_[pair.baseline];
      printf("%-24s %-18s %8.3f %8.2f %s\n", pair.measured, pair.baseline, ratio, pair.target,
             ratio >= pair.target ? "ok" : "BELOW");
    }
  }

 private:
  std::map<std::string, double> rates_;
  std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
