// The Windows backup streams the benchmarks feed to the parser and to the
// handler's stream filter, built once per process and shared read-only.
//
// largeBodyStream: 16 records of 1 MiB $DATA bodies. smallRecordStream:
// 100,000 records of 1 to 512 bytes, a third of them named alternate streams
// that the parser skips. splitIntoPipelineBuffers lays a stream out as the
// host would hand it over: pieces of at most `piece` bytes, each behind a
// 96-byte header.
#ifndef KELP_BENCH_BENCHSTREAMS_H_
#define KELP_BENCH_BENCHSTREAMS_H_

#include <stddef.h>

#include <string>
#include <vector>

const std::string& largeBodyStream();
const std::string& smallRecordStream();

struct PipelineBufferRun {
  // Header and payload of each piece, back to back.
  std::vector<char> bytes;
  // Offset of each piece's header in `bytes`, and its payload length.
  std::vector<size_t> starts;
  std::vector<unsigned int> lengths;
};

PipelineBufferRun splitIntoPipelineBuffers(const std::string& stream, size_t piece);

#endif  // KELP_BENCH_BENCHSTREAMS_H_
