// A delivery callback for tests: records every chunk (a copy of its bytes, its
// offset and length, the callbackData it was given) and returns a result the
// test chooses. Attach with recorder.attach(context).
#ifndef KELP_TESTS_SUPPORT_DELIVERYRECORDER_H_
#define KELP_TESTS_SUPPORT_DELIVERYRECORDER_H_

#include <string>
#include <vector>

#include "handler/DirectIOContext.h"
#include "host/CNyError.h"

class DeliveryRecorder {
 public:
  struct Call {
    std::string bytes;
    unsigned long long offset;
    unsigned int length;
    bool dataWasNull;
  };

  void attach(DirectIOContext& context) {
    context.useCallback = kUseCallbackDelivery;
    context.callback = &DeliveryRecorder::deliver;
    context.callbackData = this;
  }

  static CNyError deliver(const char* data, unsigned long long offset, unsigned int length,
                          void* callbackData) {
    DeliveryRecorder* self = static_cast<DeliveryRecorder*>(callbackData);
    self->calls.push_back(
        Call{data ? std::string(data, length) : std::string(), offset, length, data == nullptr});
    return self->result;
  }

  std::vector<Call> calls;
  CNyError result;
};

#endif  // KELP_TESTS_SUPPORT_DELIVERYRECORDER_H_
