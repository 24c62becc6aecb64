// Throughput of the backup-stream parser alone against memcpy of the same
// stream bytes in the same buffers, in one run: 1 MiB $DATA bodies in 64 KiB
// and 4 KiB buffers, and many small records in 64 KiB buffers.
//
// Many small records also run against the floor of any walk that keeps the
// parser's messages: every guarded message asks the logger for its level,
// written or not, so a walk makes two to four logger calls per record. The
// floor copies every stream byte once and makes exactly the level queries
// that the parser makes in each buffer; it is measured against memcpy too,
// which shows the best ratio that any such walk can reach.
//
//   build/default/bin/kelp_bench_streamparse
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchStreams.h"
#include "bench/RatioReporter.h"
#include "host/CLogWriterInterface.h"
#include "streamparse/WindowsKelpDataRestore.h"
#include "tests/support/CapturingLogWriter.h"

namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kLargeBuffer = 64 * kKiB;
constexpr size_t kSmallBuffer = 4 * kKiB;
// Lowest acceptable ratios. A $DATA byte is copied once into the parser's
// collected bytes, which are handed over without a second copy; the baseline
// copies every stream byte once. Small buffers add a call per 4 KiB; small
// records add a head and a call per record of 1 to 512 bytes.
constexpr double kLargeBodiesTarget = 0.8;
constexpr double kLargeBodiesSmallBuffersTarget = 0.9;
constexpr double kSmallRecordsTarget = 0.7;
// The parser against the floor of a walk that keeps its messages: the walk's
// own work (headers, dispatch, collecting $DATA pieces) may cost at most this
// much on top of the floor.
constexpr double kSmallRecordsAgainstFloorTarget = 0.8;
// The floor itself against memcpy: what it reaches is the best ratio that the
// small-records row can have. No target of its own.
constexpr double kFloorAgainstMemcpyTarget = 0;

void setThroughput(benchmark::State& state, const std::string& stream) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(stream.size()));
}

// Every byte of the stream copied once, buffer by buffer: the baseline.
void copyStream(benchmark::State& state, const std::string& stream, size_t bufferSize) {
  std::vector<char> destination(bufferSize);
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += bufferSize) {
      const size_t n = std::min(bufferSize, stream.size() - at);
      memcpy(destination.data(), stream.data() + at, n);
      benchmark::ClobberMemory();
    }
  }
  setThroughput(state, stream);
}

// The stream through one parser as the handler drives its filter: one output
// vector for all buffers of the stream, emptied before each call, so that its
// storage and the parser's trade places and neither allocates after the first
// buffers.
void parseStream(benchmark::State& state, const std::string& stream, size_t bufferSize) {
  for (auto _ : state) {
    WindowsKelpDataRestore parser;
    std::vector<char> out;
    for (size_t at = 0; at < stream.size(); at += bufferSize) {
      const size_t n = std::min(bufferSize, stream.size() - at);
      out.clear();
      if (parser.getBackupData(stream.data() + at, static_cast<unsigned int>(n), out) != 0) {
        state.SkipWithError("parse failed");
        return;
      }
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  }
  setThroughput(state, stream);
}

// The logger level queries that the parser makes in each buffer of `stream`,
// counted once, outside any timing, with a counting logger installed.
std::vector<int> levelQueriesPerBuffer(const std::string& stream, size_t bufferSize) {
  CapturingLogWriter::Scope log(0);
  WindowsKelpDataRestore parser;
  std::vector<char> out;
  std::vector<int> queries;
  for (size_t at = 0; at < stream.size(); at += bufferSize) {
    const size_t n = std::min(bufferSize, stream.size() - at);
    const int before = log->levelQueries();
    parser.getBackupData(stream.data() + at, static_cast<unsigned int>(n), out);
    queries.push_back(log->levelQueries() - before);
  }
  return queries;
}

// The floor: every stream byte copied once, buffer by buffer, and in each
// buffer the level queries that the parser's walk of it makes, through the
// same logger.
void copyStreamWithLevelQueries(benchmark::State& state, const std::string& stream,
                                size_t bufferSize, const std::vector<int>& queries) {
  std::vector<char> destination(bufferSize);
  for (auto _ : state) {
    size_t buffer = 0;
    for (size_t at = 0; at < stream.size(); at += bufferSize, ++buffer) {
      const size_t n = std::min(bufferSize, stream.size() - at);
      memcpy(destination.data(), stream.data() + at, n);
      for (int q = queries[buffer]; q > 0; --q) {
        benchmark::DoNotOptimize(g_ptrLogWriter->getLogLevel());
      }
      benchmark::ClobberMemory();
    }
  }
  setThroughput(state, stream);
}

void addSmallRecordFloorPairs(RatioReporter& reporter) {
  const size_t bufferSize = kLargeBuffer;
  auto queries =
      std::make_shared<std::vector<int>>(levelQueriesPerBuffer(smallRecordStream(), bufferSize));
  auto floor = [queries, bufferSize](benchmark::State& s) {
    copyStreamWithLevelQueries(s, smallRecordStream(), bufferSize, *queries);
  };
  reporter.addPair(
      "parser_small_records_64KiB_vs_floor", "memcpy + level queries",
      kSmallRecordsAgainstFloorTarget,
      [bufferSize](benchmark::State& s) { parseStream(s, smallRecordStream(), bufferSize); },
      floor);
  reporter.addPair(
      "floor_small_records_64KiB", "memcpy of stream", kFloorAgainstMemcpyTarget, floor,
      [bufferSize](benchmark::State& s) { copyStream(s, smallRecordStream(), bufferSize); });
}

void addParserPair(RatioReporter& reporter, const std::string& path,
                   const std::string& (*streamOf)(), size_t bufferSize, double target) {
  reporter.addPair(
      path, "memcpy of stream", target,
      [streamOf, bufferSize](benchmark::State& s) { parseStream(s, streamOf(), bufferSize); },
      [streamOf, bufferSize](benchmark::State& s) { copyStream(s, streamOf(), bufferSize); });
}

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  addParserPair(reporter, "parser_1MiB_bodies_64KiB", largeBodyStream, kLargeBuffer,
                kLargeBodiesTarget);
  addParserPair(reporter, "parser_1MiB_bodies_4KiB", largeBodyStream, kSmallBuffer,
                kLargeBodiesSmallBuffersTarget);
  addParserPair(reporter, "parser_small_records_64KiB", smallRecordStream, kLargeBuffer,
                kSmallRecordsTarget);
  addSmallRecordFloorPairs(reporter);
  return RatioReporter::runMain(argc, argv, reporter);
}
