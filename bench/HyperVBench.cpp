// Hyper-V extent merge against plain memset/memcpy of the same bytes in calls
// of the same size, in one run: normal-pass holes and fill-pass data at
// sector sizes 512 and 4096, and normal-pass data in 64 KiB buffers.
//
//   build/default/bin/kelp_bench_hyperv
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "bitmap/KelpBitMapInfo.h"
#include "handler/DUVBufferHandlerKelpImpl.h"
#include "tests/support/PipelineBuffers.h"

namespace {

constexpr uint64_t kExtentBytes = 64ull << 20;
constexpr size_t kDataCallBytes = 64 << 10;
constexpr uint64_t kBitsPerByte = 8;
constexpr ULONGLONG kSectorSizes[] = {4096, 512};
// Lowest acceptable ratios: one lock hold per sector costs more, relatively,
// at the smaller sector size, where a hole costs a lock, a bit and a memset
// per 512 bytes.
constexpr double kSectorPassTarget4096 = 0.7;
constexpr double kNormalHoleTarget512 = 0.75;
constexpr double kFillDataTarget512 = 0.8;
constexpr double kNormalDataTarget = 0.9;

// One destination and one pipeline buffer for all benchmarks, touched once so
// page faults stay out of the timings.
char* destination() {
  static std::vector<char> bytes(kExtentBytes, 1);
  return bytes.data();
}
char* pipelineBuffer() {
  static std::vector<char> bytes = dataBuffer(std::string(kExtentBytes, 2));
  return bytes.data();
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

// Baseline: memset of the extent in calls of `piece` bytes.
void memsetExtent(benchmark::State& state, size_t piece) {
  char* out = destination();
  for (auto _ : state) {
    for (uint64_t at = 0; at < kExtentBytes; at += piece) memset(out + at, 0, piece);
    benchmark::ClobberMemory();
  }
  setProcessed(state);
}

// Baseline: memcpy of the extent in calls of `piece` bytes.
void memcpyExtent(benchmark::State& state, size_t piece) {
  char* out = destination();
  const char* in = pipelineBuffer() + kTestPipelineHeader;
  for (auto _ : state) {
    for (uint64_t at = 0; at < kExtentBytes; at += piece) memcpy(out + at, in + at, piece);
    benchmark::ClobberMemory();
  }
  setProcessed(state);
}

// Normal pass: one hole of the whole extent, zeroed and marked sector by sector.
void normalPassHole(benchmark::State& state, ULONGLONG sector) {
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

// Fill-holes-only pass: one data buffer of the whole extent with every sector
// marked, so every sector is tested, copied and cleared; the marks are
// restored outside the timing.
void fillPassData(benchmark::State& state, ULONGLONG sector) {
  const ULONGLONG sectors = kExtentBytes / sector;
  KelpBitMapInfo bitmap(sectors / kBitsPerByte, sector);
  DirectIOContext context = hyperVContext(&bitmap, kFillHolesOnlyPass);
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
void normalPassData(benchmark::State& state) {
  KelpBitMapInfo bitmap(1, kSectorSizes[0]);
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

double sectorPassTarget(ULONGLONG sector, double target512) {
  return sector >= kSectorSizes[0] ? kSectorPassTarget4096 : target512;
}

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  for (ULONGLONG sector : kSectorSizes) {
    const std::string size = std::to_string(sector);
    reporter.addPair(
        "hyperv_normal_hole_" + size, "memset " + size + " B calls",
        sectorPassTarget(sector, kNormalHoleTarget512),
        [sector](benchmark::State& s) { normalPassHole(s, sector); },
        [sector](benchmark::State& s) { memsetExtent(s, sector); });
  }
  for (ULONGLONG sector : kSectorSizes) {
    const std::string size = std::to_string(sector);
    reporter.addPair(
        "hyperv_fill_data_" + size, "memcpy " + size + " B calls",
        sectorPassTarget(sector, kFillDataTarget512),
        [sector](benchmark::State& s) { fillPassData(s, sector); },
        [sector](benchmark::State& s) { memcpyExtent(s, sector); });
  }
  reporter.addPair("hyperv_normal_data_64KiB", "memcpy 64 KiB calls", kNormalDataTarget,
                   normalPassData, [](benchmark::State& s) { memcpyExtent(s, kDataCallBytes); });
  return RatioReporter::runMain(argc, argv, reporter);
}
