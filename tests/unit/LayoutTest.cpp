// Layouts shared with the host, checked at compile time where the language
// allows it and on live objects where the class is polymorphic.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "handler/DUVBufferHandlerKelpImpl.h"
#include "handler/DirectIOContext.h"
#include "host/CNyError.h"
#include "host/CXFileHeader.h"
#include "host/FXCodeLocation.h"
#include "tests/support/HandlerFields.h"

static_assert(offsetof(CXFileHeader, flags) == 48, "flags at 48");
static_assert(sizeof(CXFileHeader::flags) == 8, "flags is 64-bit");
static_assert(offsetof(CXFileHeader, dataType) == 128, "dataType at 128");
static_assert(sizeof(CXFileHeader::dataType) == 4, "dataType is 32-bit");

static_assert(offsetof(FXCodeLocation, file) == 0, "file first");
static_assert(offsetof(FXCodeLocation, function) == 8, "function second");
static_assert(offsetof(FXCodeLocation, line) == 16, "line third");
static_assert(sizeof(FXCodeLocation) == 24, "three fields");

static_assert(offsetof(CNyError, code) == 0, "code first");
static_assert(sizeof(CNyError::code) == 4, "code is 32-bit");
static_assert(offsetof(CNyError, payload) == 8, "payload second");
static_assert(sizeof(CNyError) == 24, "code and shared pointer");

static_assert(sizeof(DirectIOContext::useCallback) == 1, "one-byte flag");
static_assert(sizeof(DirectIOContext::fillHolesOnly) == 1, "one-byte flag");
static_assert(sizeof(DirectIOContext::hyperVExtents) == 1, "one-byte flag");
static_assert(sizeof(DirectIOContext::extentSize) == 8, "pointer");

// Interface: vtable pointer then `context`; handler: jobId, extentOffset,
// streamFilter after it.
static_assert(sizeof(DUVBufferHandlerDirectIOImpl) == 16, "vptr and context");
static_assert(sizeof(DUVBufferHandlerKelpImpl) == 48, "16 + jobId + extentOffset + shared_ptr");

namespace {

// Fields written by the handler's setters land at their offsets.
TEST(Layout, HandlerFieldsSitAtTheirOffsets) {
  DirectIOContext context{};
  DUVBufferHandlerKelpImpl handler;
  handler.setContext(&context);
  handler.setJobID(0x1122334455667788LL);
  for (const HandlerField& field : kHandlerFields) {
    uint64_t expected = field.freshValue;
    if (strcmp(field.name, "context") == 0) expected = reinterpret_cast<uintptr_t>(&context);
    if (strcmp(field.name, "jobId") == 0) expected = 0x1122334455667788ULL;
    EXPECT_EQ(handlerFieldValue(&handler, field), expected) << field.name;
  }
}

}  // namespace
