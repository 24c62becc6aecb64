// Hyper-V extent merge against plain memset/memcpy of the same bytes in calls
// of the same size, in one run: normal-pass holes and fill-pass data at
// sector sizes 512 and 4096, and normal-pass data in 64 KiB buffers.
//
// At 512-byte sectors the passes also run against their floor: the memset or
// memcpy of each sector plus the lock holds and bit operations that every
// merge must make per sector (one hold to mark a hole sector; one to test and
// one to clear a filled sector), through the library's own lock classes over
// the host lock, in a plain loop. The floor measured against memset or memcpy
// shows what that work costs when each lock waits for the sector's stores to
// reach the cache; the merge beats it by fetching the lines of the sectors
// ahead of the one it places, which the floor leaves out.
//
//   build/default/bin/kelp_bench_hyperv
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "bitmap/KelpBitMapInfo.h"
#include "bitmap/ZrCriticalSection.h"
#include "bitmap/ZrCriticalSectionLock.h"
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
// The merge against its floor at 512-byte sectors: what the handler adds to
// the mandated per-sector work (call set-up, the bitmap checks, the loop),
// less what its prefetching saves.
constexpr double kAgainstFloorTarget = 0.95;
// The floor against memset or memcpy: no target of its own; it shows the
// cost of the mandated work done plainly.
constexpr double kFloorTarget = 0;
constexpr ULONGLONG kFloorSector = 512;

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
  // The size is a run-time value to the compiler, as the handler's sector
  // size is, so every piece is a real call of that size.
  benchmark::DoNotOptimize(piece);
  char* out = destination();
  for (auto _ : state) {
    for (uint64_t at = 0; at < kExtentBytes; at += piece) memset(out + at, 0, piece);
    benchmark::ClobberMemory();
  }
  setProcessed(state);
}

// Baseline: memcpy of the extent in calls of `piece` bytes.
void memcpyExtent(benchmark::State& state, size_t piece) {
  // The size is a run-time value to the compiler, as the handler's sector
  // size is, so every piece is a real call of that size.
  benchmark::DoNotOptimize(piece);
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

// The per-sector work every merge must do, on a bit array of its own guarded
// by a lock of the library's lock class.
class SectorFloor {
 public:
  explicit SectorFloor(ULONGLONG sectors) : bits_(sectors / kBitsPerByte) {}

  void mark(ULONGLONG n) {
    ZrCriticalSectionLock hold(&lock_);
    bits_[n / kBitsPerByte] |= mask(n);
  }
  bool test(ULONGLONG n) {
    ZrCriticalSectionLock hold(&lock_);
    return (bits_[n / kBitsPerByte] & mask(n)) != 0;
  }
  void clear(ULONGLONG n) {
    ZrCriticalSectionLock hold(&lock_);
    bits_[n / kBitsPerByte] &= static_cast<unsigned char>(~mask(n));
  }
  void markAll() { std::fill(bits_.begin(), bits_.end(), 0xFF); }

 private:
  static unsigned char mask(ULONGLONG n) {
    return static_cast<unsigned char>(1u << (n % kBitsPerByte));
  }
  std::vector<unsigned char> bits_;
  ZrCriticalSection lock_;
};

// Floor of the normal-pass hole: per sector a memset and one hold to mark it.
void normalHoleFloor(benchmark::State& state, ULONGLONG sector) {
  // The size is a run-time value to the compiler, as the handler's sector
  // size is, so every piece is a real call of that size.
  benchmark::DoNotOptimize(sector);
  SectorFloor floor(kExtentBytes / sector);
  char* out = destination();
  for (auto _ : state) {
    ULONGLONG n = 0;
    for (uint64_t at = 0; at < kExtentBytes; at += sector, ++n) {
      memset(out + at, 0, sector);
      floor.mark(n);
    }
    benchmark::ClobberMemory();
  }
  setProcessed(state);
}

// Floor of the fill-pass data with every sector marked: per sector one hold
// to test it, a memcpy and one hold to clear it.
void fillDataFloor(benchmark::State& state, ULONGLONG sector) {
  // The size is a run-time value to the compiler, as the handler's sector
  // size is, so every piece is a real call of that size.
  benchmark::DoNotOptimize(sector);
  SectorFloor floor(kExtentBytes / sector);
  char* out = destination();
  const char* in = pipelineBuffer() + kTestPipelineHeader;
  for (auto _ : state) {
    state.PauseTiming();
    floor.markAll();
    state.ResumeTiming();
    ULONGLONG n = 0;
    for (uint64_t at = 0; at < kExtentBytes; at += sector, ++n) {
      if (floor.test(n)) {
        memcpy(out + at, in + at, sector);
        floor.clear(n);
      }
    }
    benchmark::ClobberMemory();
  }
  setProcessed(state);
}

void addFloorPairs(RatioReporter& reporter) {
  const ULONGLONG sector = kFloorSector;
  const std::string size = std::to_string(sector);
  reporter.addPair(
      "hyperv_normal_hole_" + size + "_vs_floor", "memset + mark per sector", kAgainstFloorTarget,
      [sector](benchmark::State& s) { normalPassHole(s, sector); },
      [sector](benchmark::State& s) { normalHoleFloor(s, sector); });
  reporter.addPair(
      "floor_normal_hole_" + size, "memset " + size + " B calls", kFloorTarget,
      [sector](benchmark::State& s) { normalHoleFloor(s, sector); },
      [sector](benchmark::State& s) { memsetExtent(s, sector); });
  reporter.addPair(
      "hyperv_fill_data_" + size + "_vs_floor", "memcpy + test, clear", kAgainstFloorTarget,
      [sector](benchmark::State& s) { fillPassData(s, sector); },
      [sector](benchmark::State& s) { fillDataFloor(s, sector); });
  reporter.addPair(
      "floor_fill_data_" + size, "memcpy " + size + " B calls", kFloorTarget,
      [sector](benchmark::State& s) { fillDataFloor(s, sector); },
      [sector](benchmark::State& s) { memcpyExtent(s, sector); });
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
  addFloorPairs(reporter);
  return RatioReporter::runMain(argc, argv, reporter);
}
