// Fuzz target: one handler driven through a sequence of item headers, data
// buffers, holes, end-of-file buffers, optional headers and error notices
// that the input chooses, in memory and callback delivery, with the stream
// filter on and off, checked after every call against a small model.
//
// The model keeps the extent offset and a copy of the destination. In callback
// delivery the callback copies each chunk into the destination, as a host
// would, after checking its offset, length and (for holes) zero bytes. A
// filtered item's expected bytes come from a second parser fed the same
// payloads: the handler must place exactly what its filter returned, leave
// everything as it was when the filter fails or returns nothing, and advance
// the offset by the bytes it placed.
//
// Input: a sequence of operations, each one byte followed by its arguments
// (see the Op enumeration). Operations whose bytes would not fit the
// destination are skipped, as a host never asks for them.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/DiscardingLogWriter.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzInput.h"
#include "handler/DUVBufferHandlerKelpImpl.h"
#include "streamparse/WindowsKelpDataRestore.h"
#include "tests/support/PipelineBuffers.h"

extern const char* const kFuzzTargetName = "handler sequence";

namespace {

constexpr size_t kCapacity = 256 * 1024;
constexpr char kUntouched = static_cast<char>(0xEE);
constexpr int kMaxOperations = 512;
constexpr int32_t kNullCallbackCode = 22;
constexpr int32_t kCallbackFailureCode = 1117;
constexpr int32_t kPlainDataType = 1;
constexpr int32_t kWindowsDataTypes[] = {2,  3,  21, 24, 27, 34,  35,  39,  46,  48,  62,  63, 64,
                                         65, 66, 67, 93, 94, 200, 208, 209, 210, 211, 212, 213};
constexpr uint64_t kNoStreamFilterFlag = 1ULL << 60;

enum Op : uint8_t {
  kHeader,        // kind byte: plain item, Windows item, Windows item without filter
  kData,          // length, then that many payload bytes
  kHole,          // length
  kEof,           // length, payload bytes, then how extentSize is set
  kDelivery,      // memory, callback, callback with no function
  kCallbackFail,  // whether the callback returns a failure
  kQuiet,         // optional header and error notice: they change nothing
  kOpCount
};

enum ExtentSizeMode : uint8_t { kNoExtentSize, kExpectedRight, kExpectedWrong, kExtentSizeModes };

// The host side: destination, context, callback, and the model of what the
// handler must have done.
struct Host {
  Host() : destination(kCapacity, kUntouched), model(kCapacity, kUntouched) {
    context.buffer = destination.data();
    context.callbackData = this;
  }

  static CNyError deliver(const char* data, unsigned long long offset, unsigned int length,
                          void* callbackData) {
    Host* host = static_cast<Host*>(callbackData);
    check(host->expectingCall, "callback called when no chunk was due");
    host->expectingCall = false;
    check(offset == host->modelOffset, "callback offset is not the extent offset");
    check(length == host->expected.size(), "callback length is not the chunk's");
    check(length == 0 || data != nullptr, "callback without the chunk's bytes");
    check(memcmp(data, host->expected.data(), length) == 0, "callback bytes are not the chunk's");
    memcpy(host->destination.data() + offset, data, length);
    return host->callbackFails ? CNyError(kCallbackFailureCode, {}) : CNyError::Success();
  }

  bool callbackDelivery() const { return context.useCallback == kUseCallbackDelivery; }

  // Expects the handler to place `chunk` now; returns the result it must give.
  int32_t placeInModel(const std::string& chunk) {
    int32_t result = 0;
    if (callbackDelivery()) {
      if (context.callback == nullptr) return kNullCallbackCode;
      expected = chunk;
      expectingCall = true;
      result = callbackFails ? kCallbackFailureCode : 0;
    }
    memcpy(model.data() + modelOffset, chunk.data(), chunk.size());
    return result;
  }

  void finishPlacement(int32_t expectedCode, const CNyError& result, size_t chunkLength) {
    check(!expectingCall, "callback not called for a chunk");
    check(result.code == expectedCode, "wrong result code");
    if (expectedCode != kNullCallbackCode) modelOffset += chunkLength;
  }

  std::vector<char> destination;
  std::vector<char> model;
  DirectIOContext context{};
  unsigned long long modelOffset = 0;
  bool callbackFails = false;
  bool expectingCall = false;
  std::string expected;
  // The second parser of a filtered item; null when the item has no filter.
  std::unique_ptr<WindowsKelpDataRestore> filterModel;
};

void onHeader(FuzzInput& in, Host& host, DUVBufferHandlerKelpImpl& handler) {
  CXFileHeader h{};
  const uint8_t kind = in.byte() % 3;
  const uint8_t pick = in.byte();
  h.dataType = kind == 0 ? kPlainDataType : kWindowsDataTypes[pick % std::size(kWindowsDataTypes)];
  if (kind == 2) h.flags = kNoStreamFilterFlag;
  check(handler.OnBufferPlFsHdr(&h).code == 0, "header failed");
  host.filterModel.reset(kind == 1 ? new WindowsKelpDataRestore() : nullptr);
  check(static_cast<bool>(handler.getStreamFilter()) == (kind == 1), "filter choice");
}

void onData(FuzzInput& in, Host& host, DUVBufferHandlerKelpImpl& handler) {
  const std::string payload = in.bytes(in.length());
  // A filter's output is never longer than its input.
  if (host.modelOffset + payload.size() > kCapacity) return;
  std::vector<char> buffer = dataBuffer(payload);

  std::string chunk = payload;
  int32_t expectedCode = 0;
  bool placed = true;
  if (host.filterModel) {
    std::vector<char> out;
    const int status = host.filterModel->getBackupData(
        payload.data(), static_cast<unsigned int>(payload.size()), out);
    if (status != 0) {
      expectedCode = status;
      placed = false;
    } else if (out.empty()) {
      placed = false;
    }
    chunk.assign(out.begin(), out.end());
  }
  if (placed) expectedCode = host.placeInModel(chunk);
  const CNyError result =
      handler.OnBufferPlData(buffer.data(), static_cast<unsigned int>(payload.size()));
  host.finishPlacement(expectedCode, result, placed ? chunk.size() : 0);
}

void onHole(FuzzInput& in, Host& host, DUVBufferHandlerKelpImpl& handler) {
  const uint32_t length = in.length();
  if (host.modelOffset + length > kCapacity) return;
  std::vector<char> buffer = holeBuffer(length);
  const int32_t expectedCode = host.placeInModel(std::string(length, '\0'));
  host.finishPlacement(expectedCode, handler.OnBufferPlHole(buffer.data()), length);
}

void onEof(FuzzInput& in, Host& host, DUVBufferHandlerKelpImpl& handler) {
  const std::string payload = in.bytes(in.length());
  const uint8_t mode = in.byte() % kExtentSizeModes;
  if (host.modelOffset + payload.size() > kCapacity) return;
  std::vector<char> buffer = dataBuffer(payload);
  const unsigned long long actual = host.modelOffset + payload.size();
  const int64_t unchanged = static_cast<int64_t>(actual) + 1;
  int64_t extentSize = mode == kExpectedRight ? static_cast<int64_t>(actual) : unchanged;
  const int64_t before = extentSize;
  host.context.extentSize = mode == kNoExtentSize ? nullptr : &extentSize;

  const int32_t expectedCode = host.placeInModel(payload);
  const CNyError result =
      handler.OnBufferPlFsEof(buffer.data(), static_cast<unsigned int>(payload.size()));
  host.finishPlacement(expectedCode, result, payload.size());
  host.context.extentSize = nullptr;
  if (expectedCode == kNullCallbackCode) {
    check(extentSize == before, "extent size written on failure");
    return;
  }
  if (mode != kNoExtentSize) check(extentSize == static_cast<int64_t>(actual), "extent size");
  host.modelOffset = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DiscardingLogWriter::install();
  FuzzInput in(data, size);
  Host host;
  DUVBufferHandlerKelpImpl handler;
  handler.setContext(&host.context);

  for (int n = 0; n < kMaxOperations && !in.empty(); ++n) {
    const unsigned long long offsetBefore = host.modelOffset;
    switch (in.byte() % kOpCount) {
      case kHeader:
        onHeader(in, host, handler);
        break;
      case kData:
        onData(in, host, handler);
        break;
      case kHole:
        onHole(in, host, handler);
        break;
      case kEof:
        onEof(in, host, handler);
        break;
      case kDelivery: {
        const uint8_t mode = in.byte() % 3;
        host.context.useCallback = mode == 0 ? 0 : kUseCallbackDelivery;
        host.context.callback = mode == 1 ? &Host::deliver : nullptr;
        break;
      }
      case kCallbackFail:
        host.callbackFails = in.byte() % 2 == 1;
        break;
      case kQuiet: {
        std::vector<char> optional = dataBuffer(in.bytes(in.length()));
        check(handler.OnBufferPlFsOptHdr(
                         optional.data(),
                         static_cast<unsigned int>(optional.size() - kTestPipelineHeader))
                      .code == 0,
              "optional header failed");
        check(handler.OnError(CNyError(kCallbackFailureCode, {})).code == 0, "error notice");
        break;
      }
    }
    check(handler.getExtentOffset() == host.modelOffset, "extent offset differs from the model");
    // The bytes the operation may have written, then (rarely) everything.
    const size_t from = std::min(offsetBefore, host.modelOffset);
    const size_t to = std::max(offsetBefore, host.modelOffset);
    check(memcmp(host.destination.data() + from, host.model.data() + from, to - from) == 0,
          "destination differs from the model");
  }
  check(host.destination == host.model, "destination differs from the model at the end");
  return 0;
}
