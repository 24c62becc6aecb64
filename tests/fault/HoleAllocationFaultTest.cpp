// A hole in callback delivery whose zero-filled block cannot be allocated is
// a clear failure: the callback never sees a missing block and the extent
// offset stays where it was.
#include <gtest/gtest.h>

#include "handler/DUVBufferHandlerKelpImpl.h"
#include "host/FXErrorPrivate.h"
#include "tests/support/AllocationFaults.h"
#include "tests/support/CapturingLogWriter.h"
#include "tests/support/DeliveryRecorder.h"
#include "tests/support/PipelineBuffers.h"

namespace {

TEST(HoleAllocationFault, FailsWithOutOfMemoryAndNeverCallsTheCallback) {
  CapturingLogWriter::Scope log(-1);
  DirectIOContext context{};
  DeliveryRecorder recorder;
  recorder.attach(context);
  DUVBufferHandlerKelpImpl handler;
  handler.setContext(&context);
  std::vector<char> first = dataBuffer("abc");
  handler.OnBufferPlData(first.data(), 3);

  std::vector<char> hole = holeBuffer(1 << 20);
  failNextCallocs(1);
  CNyError result = handler.OnBufferPlHole(hole.data());
  EXPECT_EQ(callocCallsSeen(), 1);
  EXPECT_EQ(result.code, 12);
  ASSERT_TRUE(result.payload);
  EXPECT_EQ(result.payload->location.line, 415);
  EXPECT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(handler.getExtentOffset(), 3u);
  auto messages = log->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].level, -1);
  EXPECT_EQ(messages[0].line, 414);
  EXPECT_EQ(messages[0].text,
            "ERROR: Cannot allocate 1048576 bytes of zero-filled memory for a hole.");

  // The handler stays usable: the same hole goes through once memory is back.
  EXPECT_EQ(handler.OnBufferPlHole(hole.data()).code, 0);
  EXPECT_EQ(handler.getExtentOffset(), 3u + (1 << 20));
}

}  // namespace
