/*
 * Builds each benchmark backup stream lazily, once per process, inside a function-local static, so
 * later calls return the same bytes without rebuilding. The small-record stream comes from a
 * fixed-seed generator, so every run sees identical record sizes and names.
 * splitIntoPipelineBuffers turns either stream into header-prefixed pieces for the handler
 * benchmarks.
 */
#include "bench/BenchStreams.h"

#include <string.h>

#include <algorithm>
#include <random>

#include "common/BackupStreamFormat.h"
#include "tests/support/BackupStreamBuilder.h"
#include "tests/support/PipelineBuffers.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr int kLargeBodies = 16;       // 16 MiB of $DATA per pass
constexpr int kSmallRecords = 100000;  // records of 1 to kSmallRecordMax bytes
constexpr size_t kSmallRecordMax = 512;
constexpr size_t kMaxNamedNameBytes = 64;
constexpr uint32_t kDataStreamId = backup_stream::kData;
constexpr uint32_t kAlternateStreamId = 4;
constexpr int kNamedEvery = 3;
constexpr uint64_t kSmallRecordSeed = 7;

}  // namespace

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

const std::string& smallRecordStream() {
  static const std::string stream = [] {
    std::mt19937_64 rng(kSmallRecordSeed);
    BackupStreamBuilder builder;
    const std::string body = BackupStreamBuilder::pattern(kSmallRecordMax, 1);
    const std::string name = BackupStreamBuilder::pattern(kMaxNamedNameBytes, 2);
    for (int i = 0; i < kSmallRecords; ++i) {
      // The body length is drawn before the name length, so reordering the draws changes every
      // later record; 1 + rng() % 512 keeps each body between 1 and 512 bytes.
      const std::string piece = body.substr(0, 1 + rng() % kSmallRecordMax);
      // Records 2, 5, 8 and so on are named alternate streams: 33,333 of the 100,000.
      if (i % kNamedEvery == kNamedEvery - 1) {
        builder.add(kAlternateStreamId, name.substr(0, 1 + rng() % kMaxNamedNameBytes), piece);
      } else {
        builder.add(kDataStreamId, "", piece);
      }
    }
    return builder.bytes();
  }();
  return stream;
}

PipelineBufferRun splitIntoPipelineBuffers(const std::string& stream, size_t piece) {
  PipelineBufferRun run;
  // The last piece takes the remainder, so a 150-byte stream with piece 64 gives lengths 64, 64,
  // 22. An empty stream gives an empty run.
  for (size_t at = 0; at < stream.size(); at += piece) {
    const size_t n = std::min(piece, stream.size() - at);
    // Taken before appending, so it is the offset of this piece's header.
    run.starts.push_back(run.bytes.size());
    run.lengths.push_back(static_cast<unsigned int>(n));
    appendDataBuffer(run.bytes, stream.data() + at, n);
  }
  return run;
}
