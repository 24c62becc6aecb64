// Throughput of the backup-stream parser against memcpy of the same stream
// bytes in the same buffers, measured in the same run. Each benchmark reports
// bytes_per_second over the whole stream; the parser's also report vs_memcpy,
// the ratio of their throughput to memcpy's measured beside them.
//
//   build/default/bin/kelp_bench_streamparse
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "BackupStreamBuilder.h"
#include "WindowsKelpDataRestore.h"

namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;
constexpr int kLargeBodies = 16;       // 16 MiB of $DATA per pass
constexpr int kSmallRecords = 100000;  // records of 1 to kSmallRecordMax bytes
constexpr size_t kSmallRecordMax = 512;
constexpr size_t kMaxNamedNameBytes = 64;
constexpr uint32_t kDataStreamId = 1;
constexpr uint32_t kAlternateStreamId = 4;

// Streams of 1 MiB $DATA bodies.
const std::string& largeBodyStream() {
  static const std::string stream = [] {
    BackupStreamBuilder builder;
    for (int i = 0; i < kLargeBodies; ++i) {
      builder.add(kDataStreamId, "", BackupStreamBuilder::pattern(kMiB, i));
    }
    return builder.bytes();
  }();
  return stream;
}

// Many small records; a third of them named alternate streams that are skipped.
const std::string& smallRecordStream() {
  static const std::string stream = [] {
    std::mt19937_64 rng(7);
    BackupStreamBuilder builder;
    const std::string body = BackupStreamBuilder::pattern(kSmallRecordMax, 1);
    const std::string name = BackupStreamBuilder::pattern(kMaxNamedNameBytes, 2);
    for (int i = 0; i < kSmallRecords; ++i) {
      const std::string piece = body.substr(0, 1 + rng() % kSmallRecordMax);
      if (i % 3 == 2) {
        builder.add(kAlternateStreamId, name.substr(0, 1 + rng() % kMaxNamedNameBytes), piece);
      } else {
        builder.add(kDataStreamId, "", piece);
      }
    }
    return builder.bytes();
  }();
  return stream;
}

void setThroughput(benchmark::State& state, const std::string& stream) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(stream.size()));
}

// Every byte of the stream copied once, buffer by buffer: the baseline.
void copyStream(const std::string& stream, size_t bufferSize, std::vector<char>& destination) {
  for (size_t at = 0; at < stream.size(); at += bufferSize) {
    const size_t n = std::min(bufferSize, stream.size() - at);
    memcpy(destination.data(), stream.data() + at, n);
    benchmark::ClobberMemory();
  }
}

// The stream through one parser as a host filter drives it: one fresh output
// vector per buffer.
bool parseStream(const std::string& stream, size_t bufferSize) {
  WindowsKelpDataRestore parser;
  for (size_t at = 0; at < stream.size(); at += bufferSize) {
    const size_t n = std::min(bufferSize, stream.size() - at);
    std::vector<char> out;
    if (parser.getBackupData(stream.data() + at, static_cast<unsigned int>(n), out) != 0) {
      return false;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  return true;
}

void BM_Memcpy(benchmark::State& state, const std::string& (*streamOf)()) {
  const std::string& stream = streamOf();
  const size_t bufferSize = static_cast<size_t>(state.range(0));
  std::vector<char> destination(bufferSize);
  for (auto _ : state) copyStream(stream, bufferSize, destination);
  setThroughput(state, stream);
}

// Times the parser; each iteration also times a memcpy pass over the same
// buffers next to it (in alternating order), so that the ratio counter
// vs_memcpy compares the two under the same machine load.
void BM_GetBackupData(benchmark::State& state, const std::string& (*streamOf)()) {
  using Clock = std::chrono::steady_clock;
  const std::string& stream = streamOf();
  const size_t bufferSize = static_cast<size_t>(state.range(0));
  std::vector<char> destination(bufferSize);
  std::chrono::duration<double> parserTime{0}, memcpyTime{0};
  bool memcpyFirst = false;
  for (auto _ : state) {
    memcpyFirst = !memcpyFirst;
    if (memcpyFirst) {
      const Clock::time_point start = Clock::now();
      copyStream(stream, bufferSize, destination);
      memcpyTime += Clock::now() - start;
    }
    const Clock::time_point start = Clock::now();
    if (!parseStream(stream, bufferSize)) {
      state.SkipWithError("parse failed");
      return;
    }
    const std::chrono::duration<double> parsed = Clock::now() - start;
    parserTime += parsed;
    state.SetIterationTime(parsed.count());
    if (!memcpyFirst) {
      const Clock::time_point copyStart = Clock::now();
      copyStream(stream, bufferSize, destination);
      memcpyTime += Clock::now() - copyStart;
    }
  }
  setThroughput(state, stream);
  state.counters["vs_memcpy"] = memcpyTime.count() / parserTime.count();
}

BENCHMARK_CAPTURE(BM_Memcpy, large_bodies, largeBodyStream)->Arg(64 * kKiB)->Arg(4 * kKiB);
BENCHMARK_CAPTURE(BM_GetBackupData, large_bodies, largeBodyStream)
    ->Arg(64 * kKiB)
    ->Arg(4 * kKiB)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_Memcpy, small_records, smallRecordStream)->Arg(64 * kKiB);
BENCHMARK_CAPTURE(BM_GetBackupData, small_records, smallRecordStream)
    ->Arg(64 * kKiB)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
