// Data, hole and callback delivery against memcpy and memset of the same
// bytes into the same destination, and a Windows item's backup stream through
// the handler's stream filter against memcpy of the stream's bytes.
#include <string.h>

#include <string>
#include <vector>

#include "bench/BenchStreams.h"
#include "bench/RatioReporter.h"
#include "handler/DUVBufferHandlerKelpImpl.h"
#include "tests/support/PipelineBuffers.h"

namespace {

constexpr size_t kDataBuffer = 64 * 1024;
constexpr size_t kHoleLength = 1024 * 1024;
constexpr size_t kExtent = 64 * 1024 * 1024;
// A data type whose items carry a Windows backup stream, so that the handler
// installs a stream filter for them.
constexpr int32_t kWindowsDataType = 2;

// One extent's destination and the handler that fills it.
struct Fixture {
  Fixture() : destination(kExtent, 1), pipeline(dataBuffer(std::string(kDataBuffer, 7))) {
    context.buffer = destination.data();
    handler.setContext(&context);
  }
  // Ends the extent when the next chunk of n bytes would not fit.
  void wrapIfFull(size_t n) {
    if (handler.getExtentOffset() + n > kExtent) handler.OnBufferPlFsEof(eof.data(), 0);
  }

  std::vector<char> destination;
  std::vector<char> pipeline;
  std::vector<char> eof = dataBuffer("");
  DirectIOContext context{};
  DUVBufferHandlerKelpImpl handler;
};

CNyError copyToDestination(const char* data, unsigned long long offset, unsigned int length,
                           void* destination) {
  memcpy(static_cast<char*>(destination) + offset, data, length);
  return CNyError::Success();
}

void memcpyBaseline(benchmark::State& state) {
  Fixture f;
  size_t offset = 0;
  for (auto _ : state) {
    if (offset + kDataBuffer > kExtent) offset = 0;
    memcpy(f.destination.data() + offset, f.pipeline.data() + kTestPipelineHeader, kDataBuffer);
    offset += kDataBuffer;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kDataBuffer);
}

// 64 KiB data buffers through the handler as the fixture's context says.
void deliverData(benchmark::State& state, Fixture& f) {
  for (auto _ : state) {
    f.wrapIfFull(kDataBuffer);
    f.handler.OnBufferPlData(f.pipeline.data(), kDataBuffer);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kDataBuffer);
}

void memoryDelivery(benchmark::State& state) {
  Fixture f;
  deliverData(state, f);
}

void callbackDelivery(benchmark::State& state) {
  Fixture f;
  f.context.useCallback = kUseCallbackDelivery;
  f.context.callback = &copyToDestination;
  f.context.callbackData = f.destination.data();
  deliverData(state, f);
}

void memsetBaseline(benchmark::State& state) {
  Fixture f;
  size_t offset = 0;
  for (auto _ : state) {
    if (offset + kHoleLength > kExtent) offset = 0;
    memset(f.destination.data() + offset, 0, kHoleLength);
    offset += kHoleLength;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kHoleLength);
}

void memoryHoles(benchmark::State& state) {
  Fixture f;
  std::vector<char> hole = holeBuffer(static_cast<uint32_t>(kHoleLength));
  for (auto _ : state) {
    f.wrapIfFull(kHoleLength);
    f.handler.OnBufferPlHole(hole.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kHoleLength);
}

// The 1 MiB-body stream as the host hands it over, in 64 KiB pieces.
const PipelineBufferRun& largeBodyBuffers() {
  static const PipelineBufferRun run = splitIntoPipelineBuffers(largeBodyStream(), kDataBuffer);
  return run;
}

// Every byte of the stream copied once into the extent, piece by piece.
void streamMemcpyBaseline(benchmark::State& state) {
  Fixture f;
  const PipelineBufferRun& run = largeBodyBuffers();
  size_t piece = 0;
  size_t offset = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    if (piece == run.starts.size()) piece = 0;
    const unsigned int n = run.lengths[piece];
    if (offset + n > kExtent) offset = 0;
    memcpy(f.destination.data() + offset,
           run.bytes.data() + run.starts[piece] + kTestPipelineHeader, n);
    offset += n;
    bytes += n;
    ++piece;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(bytes);
}

// One Windows item after another: a header installs a fresh filter, the
// stream's pieces go through it into memory delivery, end of file closes the
// extent. Counted in stream bytes, like the baseline.
void filteredDelivery(benchmark::State& state) {
  Fixture f;
  const PipelineBufferRun& run = largeBodyBuffers();
  CXFileHeader header{};
  header.dataType = kWindowsDataType;
  size_t piece = run.starts.size();
  int64_t bytes = 0;
  for (auto _ : state) {
    if (piece == run.starts.size()) {
      f.handler.OnBufferPlFsEof(f.eof.data(), 0);
      f.handler.OnBufferPlFsHdr(&header);
      piece = 0;
    }
    const unsigned int n = run.lengths[piece];
    f.handler.OnBufferPlData(const_cast<char*>(run.bytes.data() + run.starts[piece]), n);
    bytes += n;
    ++piece;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  reporter.addPair("memory_delivery_64KiB", "memcpy", 0.9, memoryDelivery, memcpyBaseline);
  reporter.addPair("callback_delivery_64KiB", "memcpy", 0.9, callbackDelivery, memcpyBaseline);
  reporter.addPair("memory_holes_1MiB", "memset", 0.9, memoryHoles, memsetBaseline);
  reporter.addPair("filtered_data_1MiB_bodies_64KiB", "memcpy of stream", 0.45, filteredDelivery,
                   streamMemcpyBaseline);
  return RatioReporter::runMain(argc, argv, reporter);
}
