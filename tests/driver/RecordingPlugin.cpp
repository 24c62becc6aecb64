// A stand-in for libKelpDirectIO.so that records every call a host makes, so
// the driver's tests can pin the exact sequence of headers, data buffers,
// holes and ends of file a restore sends. It places bytes as memory and
// callback delivery do (zeros for holes) and reports the extent at each end
// of file, so the driver's own checks pass.
//
// The test loads it with dlopen and reads the record through the exported
// C functions below: one line per call, e.g. "header type=0 flags=0",
// "data 65536", "hole 4096", "eof 0".
#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include "handler/DUVBufferHandlerDirectIOImpl.h"

namespace {

constexpr size_t kHeader = 96;

std::string& recorded() {
  static std::string calls;
  return calls;
}

void record(const std::string& call) { recorded() += call + "\n"; }

class RecordingHandler : public DUVBufferHandlerDirectIOImpl {
 public:
  void setJobID(long long) override {}
  CNyError setDestination(const char*) override { return CNyError::Success(); }
  CNyError OnBufferPlFsHdr(CXFileHeader* header) override {
    record("header type=" + std::to_string(header->dataType) +
           " flags=" + std::to_string(header->flags));
    return CNyError::Success();
  }
  CNyError OnBufferPlData(void* buffer, unsigned int length) override {
    record("data " + std::to_string(length));
    return place(static_cast<const char*>(buffer) + kHeader, length);
  }
  CNyError OnBufferPlHole(void* buffer) override {
    uint32_t length;
    memcpy(&length, static_cast<const char*>(buffer) + kHeader, sizeof length);
    record("hole " + std::to_string(ntohl(length)));
    std::vector<char> zeros(ntohl(length));
    return place(zeros.data(), static_cast<unsigned int>(zeros.size()));
  }
  CNyError OnBufferPlFsOptHdr(void*, unsigned int) override { return CNyError::Success(); }
  CNyError OnError(const CNyError&) override { return CNyError::Success(); }
  CNyError OnBufferPlFsEof(void* buffer, unsigned int length) override {
    record("eof " + std::to_string(length));
    CNyError result = place(static_cast<const char*>(buffer) + kHeader, length);
    if (context->extentSize != nullptr) *context->extentSize = static_cast<int64_t>(offset_);
    offset_ = 0;
    return result;
  }

 private:
  CNyError place(const char* data, unsigned int length) {
    CNyError result = CNyError::Success();
    if (context->useCallback == kUseCallbackDelivery) {
      result = context->callback(data, offset_, length, context->callbackData);
    } else {
      memcpy(context->buffer + offset_, data, length);
    }
    offset_ += length;
    return result;
  }

  unsigned long long offset_ = 0;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) DUVBufferHandlerDirectIOImpl*
OpenDirectIOBufferHandler() {
  return new RecordingHandler();
}

// The calls recorded since the last clear, one per line.
extern "C" __attribute__((visibility("default"))) const char* RecordedCalls() {
  return recorded().c_str();
}

extern "C" __attribute__((visibility("default"))) void ClearRecordedCalls() { recorded().clear(); }
