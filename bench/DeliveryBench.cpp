// Data, hole and callback delivery against memcpy and memset of the same
// bytes into the same destination.
#include <arpa/inet.h>
#include <string.h>

#include <vector>

#include "DUVBufferHandlerKelpImpl.h"
#include "RatioReporter.h"

namespace {

constexpr size_t kPipelineHeader = 96;
constexpr size_t kDataBuffer = 64 * 1024;
constexpr size_t kHoleLength = 1024 * 1024;
constexpr size_t kExtent = 64 * 1024 * 1024;

// One extent's destination and the handler that fills it.
struct Fixture {
  Fixture() : destination(kExtent, 1), pipeline(kPipelineHeader + kDataBuffer, 7) {
    context.buffer = destination.data();
    handler.setContext(&context);
    eof.assign(kPipelineHeader, 0);
  }
  // Ends the extent when the next chunk of n bytes would not fit.
  void wrapIfFull(size_t n) {
    if (handler.getExtentOffset() + n > kExtent) handler.OnBufferPlFsEof(eof.data(), 0);
  }

  std::vector<char> destination;
  std::vector<char> pipeline;
  std::vector<char> eof;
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
    memcpy(f.destination.data() + offset, f.pipeline.data() + kPipelineHeader, kDataBuffer);
    offset += kDataBuffer;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kDataBuffer);
}

void memoryDelivery(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    f.wrapIfFull(kDataBuffer);
    f.handler.OnBufferPlData(f.pipeline.data(), kDataBuffer);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kDataBuffer);
}

void callbackDelivery(benchmark::State& state) {
  Fixture f;
  f.context.useCallback = kUseCallbackDelivery;
  f.context.callback = &copyToDestination;
  f.context.callbackData = f.destination.data();
  for (auto _ : state) {
    f.wrapIfFull(kDataBuffer);
    f.handler.OnBufferPlData(f.pipeline.data(), kDataBuffer);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kDataBuffer);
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
  std::vector<char> hole(kPipelineHeader + 4, 0);
  const uint32_t length = htonl(kHoleLength);
  memcpy(hole.data() + kPipelineHeader, &length, sizeof length);
  for (auto _ : state) {
    f.wrapIfFull(kHoleLength);
    f.handler.OnBufferPlHole(hole.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kHoleLength);
}

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  reporter.addPair("memory_delivery_64KiB", 0.9, memoryDelivery, memcpyBaseline);
  reporter.addPair("callback_delivery_64KiB", 0.9, callbackDelivery, memcpyBaseline);
  reporter.addPair("memory_holes_1MiB", 0.9, memoryHoles, memsetBaseline);
  return RatioReporter::runMain(argc, argv, reporter);
}
