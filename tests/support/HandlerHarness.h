// A handler attached to a context whose memory destination is filled with a
// sentinel, with one-call helpers that drive it as a host does: an item
// header of a given data type, and data buffers built from a payload.
#ifndef KELP_TESTS_SUPPORT_HANDLERHARNESS_H_
#define KELP_TESTS_SUPPORT_HANDLERHARNESS_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "handler/DUVBufferHandlerKelpImpl.h"
#include "tests/support/PipelineBuffers.h"

class HandlerHarness {
 public:
  static constexpr char kUntouched = 'Z';

  HandlerHarness() : destination(1 << 16, kUntouched) {
    context.buffer = destination.data();
    handler.setContext(&context);
  }

  void header(int32_t dataType) {
    CXFileHeader h{};
    h.dataType = dataType;
    handler.OnBufferPlFsHdr(&h);
  }
  CNyError data(const std::string& payload) {
    std::vector<char> buffer = dataBuffer(payload);
    return handler.OnBufferPlData(buffer.data(), static_cast<unsigned int>(payload.size()));
  }

  std::vector<char> destination;
  DirectIOContext context{};
  DUVBufferHandlerKelpImpl handler;
};

#endif  // KELP_TESTS_SUPPORT_HANDLERHARNESS_H_
