// The parser's $DATA bytes cannot grow: every growth of the collected bytes is
// made to fail in turn, in the parser alone and in the host's stream filter
// that a handler drives. The out-of-memory exception reaches the caller, the
// caller's vector (or the handler's extent) is untouched, nothing leaks, and
// a handler goes on with its next item.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "handler/DUVBufferHandlerKelpImpl.h"
#include "hostfilter/WinStreamRestoreSeam.h"
#include "streamparse/WindowsKelpDataRestore.h"
#include "tests/support/AllocationFaults.h"
#include "tests/support/BackupStreamBuilder.h"
#include "tests/support/CapturingLogWriter.h"
#include "tests/support/HandlerHarness.h"
#include "tests/support/PipelineBuffers.h"

namespace {

constexpr uint32_t kDataStreamId = BackupStreamBuilder::kDataStreamId;
constexpr uint32_t kAlternateStreamId = 4;
constexpr int32_t kWindowsDataType = 2;
constexpr int32_t kPlainDataType = 1;
// No guarded message is written, so the logger allocates nothing and every
// allocation of a call is the parser's.
constexpr int kNoGuardedMessages = -1;
// More failure points than any stream below reaches.
constexpr int kMaxFailurePoints = 64;

// A skipped alternate stream, then three $DATA bodies, in one buffer: the
// collected bytes first grow in the middle of the buffer, and a parser may
// grow them again for each body.
std::string threeBodies() {
  BackupStreamBuilder builder;
  builder.add(kAlternateStreamId, "alt", BackupStreamBuilder::pattern(40, 2))
      .add(kDataStreamId, "", BackupStreamBuilder::pattern(100, 1))
      .add(kDataStreamId, "", BackupStreamBuilder::pattern(300, 3))
      .add(kDataStreamId, "", BackupStreamBuilder::pattern(1000, 4));
  return builder.bytes();
}

std::string threeBodiesData() {
  return BackupStreamBuilder::pattern(100, 1) + BackupStreamBuilder::pattern(300, 3) +
         BackupStreamBuilder::pattern(1000, 4);
}

class ParserAllocationFault : public ::testing::Test {
 protected:
  ParserAllocationFault() { WinStreamRestoreSeam::reset(); }
  ~ParserAllocationFault() override {
    failOperatorNewAfter(-1);
    WinStreamRestoreSeam::reset();
  }
  CapturingLogWriter::Scope log{kNoGuardedMessages};
};

TEST_F(ParserAllocationFault, GetBackupDataLeavesTheCallersVector) {
  const std::string stream = threeBodies();
  int failures = 0;
  for (int skip = 0; skip < kMaxFailurePoints; ++skip) {
    const long liveBefore = liveOperatorNewBlocks();
    {
      WindowsKelpDataRestore parser;
      std::vector<char> out = {'c', 'a', 'l', 'l', 'e', 'r'};
      const std::vector<char> before = out;
      const char* storage = out.data();
      failOperatorNewAfter(skip);
      try {
        const int result =
            parser.getBackupData(stream.data(), static_cast<unsigned int>(stream.size()), out);
        failOperatorNewAfter(-1);
        EXPECT_FALSE(operatorNewFailed()) << skip;
        EXPECT_EQ(result, 0);
        EXPECT_EQ(std::string(out.begin(), out.end()), threeBodiesData());
        break;
      } catch (const std::bad_alloc&) {
        failOperatorNewAfter(-1);
        ++failures;
        EXPECT_EQ(out, before) << skip;
        EXPECT_EQ(out.data(), storage) << skip;
      }
    }
    EXPECT_EQ(liveOperatorNewBlocks(), liveBefore) << skip;
  }
  EXPECT_GE(failures, 1);
}

class FilterGrowthFault : public ParserAllocationFault, public HandlerHarness {};

TEST_F(FilterGrowthFault, ExceptionReachesTheHostAndTheExtentStaysPut) {
  BackupStreamBuilder first;
  first.add(kDataStreamId, "", "abc");
  // Built before any failure is armed: the test's own allocations never fail.
  std::vector<char> second = dataBuffer(threeBodies());
  const unsigned int secondLength = static_cast<unsigned int>(threeBodies().size());
  int failures = 0;
  for (int skip = 0; skip < kMaxFailurePoints; ++skip) {
    const long liveBefore = liveOperatorNewBlocks();
    // A fresh item whose first buffer went through the stand-in filter.
    header(kWindowsDataType);
    const unsigned long long start = handler.getExtentOffset();
    ASSERT_EQ(data(first.bytes()).code, 0);
    const unsigned long long offset = start + 3;
    ASSERT_EQ(handler.getExtentOffset(), offset);

    failOperatorNewAfter(skip);
    try {
      const CNyError result = handler.OnBufferPlData(second.data(), secondLength);
      failOperatorNewAfter(-1);
      EXPECT_FALSE(operatorNewFailed()) << skip;
      EXPECT_EQ(result.code, 0);
      EXPECT_EQ(std::string(destination.data() + offset, threeBodiesData().size()),
                threeBodiesData());
      break;
    } catch (const std::bad_alloc&) {
      failOperatorNewAfter(-1);
      ++failures;
    }
    EXPECT_EQ(handler.getExtentOffset(), offset) << skip;
    EXPECT_EQ(destination[offset], kUntouched) << skip;

    // The next item, unfiltered, lands right behind the first item's bytes,
    // and the failed item's filter is gone with everything it held.
    header(kPlainDataType);
    ASSERT_EQ(data("ok").code, 0);
    EXPECT_EQ(std::string(destination.data() + offset, 2), "ok");
    EXPECT_EQ(handler.getExtentOffset(), offset + 2);
    EXPECT_EQ(liveOperatorNewBlocks(), liveBefore) << skip;
    EXPECT_EQ(WinStreamRestoreSeam::constructed.load(), WinStreamRestoreSeam::destroyed.load());
  }
  EXPECT_GE(failures, 1);
}

}  // namespace
