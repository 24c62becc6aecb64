// Throughput of the backup-stream parser alone against memcpy of the same
// stream bytes in the same buffers, in one run: 1 MiB $DATA bodies in 64 KiB
// and 4 KiB buffers, and many small records in 64 KiB buffers.
//
//   build/default/bin/kelp_bench_streamparse
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/BenchStreams.h"
#include "bench/RatioReporter.h"
#include "streamparse/WindowsKelpDataRestore.h"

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
  return RatioReporter::runMain(argc, argv, reporter);
}
