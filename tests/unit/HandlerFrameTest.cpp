// The handler's life cycle and the operations that carry no restore logic.
#include <gtest/gtest.h>
#include <stdint.h>

#include <limits>

#include "handler/DUVBufferHandlerKelpImpl.h"
#include "host/FXErrorUtil.h"
#include "tests/support/CapturingLogWriter.h"
#include "tests/support/HandlerFields.h"

namespace {

// Uses a zeroed context and a level 5 log; the frame operations are checked against both staying
// as they were.
class HandlerFrame : public ::testing::Test {
 protected:
  HandlerFrame() { handler.setContext(&context); }
  CapturingLogWriter::Scope log{5};
  DirectIOContext context{};
  DUVBufferHandlerKelpImpl handler;
};

// The accessors of a new, unbound handler return job ID -1, offset 0, no stream filter and no
// context.
TEST_F(HandlerFrame, FreshHandlerStartsEmpty) {
  DUVBufferHandlerKelpImpl fresh;
  expectFreshHandler(&fresh);
  // The accessors read the same fields.
  EXPECT_EQ(fresh.getJobID(), -1);
  EXPECT_EQ(fresh.getExtentOffset(), 0u);
  EXPECT_FALSE(fresh.getStreamFilter());
  EXPECT_EQ(fresh.getContext(), nullptr);
}

// Both extremes of long long round-trip unchanged, and -1 is accepted like any other value.
TEST_F(HandlerFrame, SetJobIdStoresAnyValue) {
  for (long long id : {-1LL, 0LL, 7LL, std::numeric_limits<long long>::max(),
                       std::numeric_limits<long long>::min()}) {
    handler.setJobID(id);
    EXPECT_EQ(handler.getJobID(), id);
  }
}

// The context keeps the caller's pointer, not a copy of the text, and null is stored with a plain
// success.
TEST_F(HandlerFrame, SetDestinationStoresThePointerItself) {
  char text[] = "/restore/here";
  EXPECT_EQ(handler.setDestination(text).code, 0);
  EXPECT_EQ(context.destination, text);
  CNyError result = handler.setDestination(nullptr);
  EXPECT_EQ(result.code, 0);
  EXPECT_FALSE(result.payload);
  EXPECT_EQ(context.destination, nullptr);
}

// The optional header is given a null buffer with a bogus length, and then a real block. Neither
// it nor OnError may change the context byte for byte, log anything, or even ask the logger its
// level.
TEST_F(HandlerFrame, OptionalHeaderAndErrorNoticesChangeNothing) {
  char block[8] = {};
  const CNyError failure = FXErrorUtil::ErrorWin32({"f", "g", 1}, 5);
  const DirectIOContext before = context;
  for (void* buffer : {static_cast<void*>(nullptr), static_cast<void*>(block)}) {
    CNyError result = handler.OnBufferPlFsOptHdr(buffer, buffer ? sizeof block : 12345u);
    EXPECT_EQ(result.code, 0);
    EXPECT_FALSE(result.payload);
  }
  CNyError result = handler.OnError(failure);
  EXPECT_EQ(result.code, 0);
  EXPECT_FALSE(result.payload);
  EXPECT_EQ(handler.getExtentOffset(), 0u);
  EXPECT_FALSE(handler.getStreamFilter());
  EXPECT_EQ(memcmp(&before, &context, sizeof context), 0);
  EXPECT_TRUE(log->messages().empty());
  EXPECT_EQ(log->levelQueries(), 0);
}

}  // namespace
