// A stand-in for libKelpDirectIO.so that misbehaves on purpose, so the
// end-to-end tests can show how kelp-restore reports a plug-in's failures.
// KELP_MISBEHAVE selects the fault:
//   data-fails     every data buffer fails with code 5
//   short-extent   end of file reports one byte fewer than it placed
//   shrink-input   the first data buffer truncates the file named by
//                  KELP_SHRINK_INPUT to 0 bytes before it reads the payload,
//                  as another process truncating the input would
// Otherwise it places bytes as memory and callback delivery do.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "handler/DUVBufferHandlerDirectIOImpl.h"
#include "host/FXErrorUtil.h"

namespace {

constexpr size_t kHeader = 96;
constexpr unsigned int kDataFailureCode = 5;
constexpr FXCodeLocation kLocation = {"MisbehavingPlugin", "OnBufferPlData", __LINE__};

std::string mode() {
  const char* value = getenv("KELP_MISBEHAVE");
  return value == nullptr ? "" : value;
}

class MisbehavingHandler : public DUVBufferHandlerDirectIOImpl {
 public:
  void setJobID(long long) override {}
  CNyError setDestination(const char*) override { return CNyError::Success(); }
  CNyError OnBufferPlFsHdr(CXFileHeader*) override { return CNyError::Success(); }
  CNyError OnBufferPlData(void* buffer, unsigned int length) override {
    if (mode() == "data-fails") return FXErrorUtil::ErrorWin32(kLocation, kDataFailureCode);
    if (mode() == "shrink-input" && !shrunk_) {
      const char* input = getenv("KELP_SHRINK_INPUT");
      if (input != nullptr && truncate(input, 0) != 0) abort();
      shrunk_ = true;
    }
    return place(static_cast<const char*>(buffer) + kHeader, length);
  }
  CNyError OnBufferPlHole(void* buffer) override {
    uint32_t length;
    memcpy(&length, static_cast<const char*>(buffer) + kHeader, sizeof length);
    std::vector<char> zeros(ntohl(length));
    return place(zeros.data(), static_cast<unsigned int>(zeros.size()));
  }
  CNyError OnBufferPlFsOptHdr(void*, unsigned int) override { return CNyError::Success(); }
  CNyError OnError(const CNyError&) override { return CNyError::Success(); }
  CNyError OnBufferPlFsEof(void* buffer, unsigned int length) override {
    CNyError result = place(static_cast<const char*>(buffer) + kHeader, length);
    if (context->extentSize != nullptr) {
      *context->extentSize = static_cast<int64_t>(offset_) - (mode() == "short-extent" ? 1 : 0);
    }
    offset_ = 0;
    return result;
  }

 private:
  CNyError place(const char* data, unsigned int length) {
    CNyError result;
    if (context->useCallback == kUseCallbackDelivery) {
      result = context->callback(data, offset_, length, context->callbackData);
    } else {
      memcpy(context->buffer + offset_, data, length);
    }
    offset_ += length;
    return result;
  }

  unsigned long long offset_ = 0;
  bool shrunk_ = false;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) DUVBufferHandlerDirectIOImpl*
OpenDirectIOBufferHandler() {
  return new MisbehavingHandler();
}
