// What happens when the host's objects fail: an allocation that throws, a
// callback, logger or filter that throws. The exception reaches the host,
// nothing leaks (the sanitizer build checks for leaks at exit), extentOffset
// keeps its value and the handler stays usable for the next item.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "handler/DUVBufferHandlerKelpImpl.h"
#include "hostfilter/WinStreamRestoreSeam.h"
#include "tests/support/AllocationFaults.h"
#include "tests/support/CapturingLogWriter.h"
#include "tests/support/DeliveryRecorder.h"
#include "tests/support/HandlerHarness.h"
#include "tests/support/PipelineBuffers.h"

namespace {

// A header of this data type makes the handler create a stream filter, as the first test checks
// with getStreamFilter().
constexpr int32_t kWindowsDataType = 2;

class ExceptionSafety : public ::testing::Test, public HandlerHarness {
 protected:
  // The seam is reset at both ends so its constructed and destroyed counts and any override start
  // fresh for each test.
  ExceptionSafety() { WinStreamRestoreSeam::reset(); }
  ~ExceptionSafety() override {
    // Disarms allocation failure even when a test ended early on a failed ASSERT, so later tests'
    // allocations succeed.
    failOperatorNewAfter(-1);
    WinStreamRestoreSeam::reset();
  }

  // The handler still restores an ordinary item end to end.
  void expectUsable() {
    // Memory delivery, and the offset is read first because earlier steps of the test may already
    // have moved it.
    context.useCallback = 0;
    header(1);
    const unsigned long long before = handler.getExtentOffset();
    ASSERT_EQ(data("ok").code, 0);
    EXPECT_EQ(std::string(destination.data() + before, 2), "ok");
  }

  // Captures messages up to level 5, so guarded log lines run too during each test.
  CapturingLogWriter::Scope log{5};
};

TEST_F(ExceptionSafety, FilterAllocationFailureLeavesNoFilter) {
  // Allocation 0 is the filter object, allocation 1 the shared pointer's
  // bookkeeping, which must destroy the new filter on its way out.
  for (int skip : {0, 1}) {
    // Each pass starts with a working filter, so the failing header has to drop it, not keep the
    // old one.
    header(kWindowsDataType);
    ASSERT_TRUE(handler.getStreamFilter());
    failOperatorNewAfter(skip);
    EXPECT_THROW(header(kWindowsDataType), std::bad_alloc) << skip;
    failOperatorNewAfter(-1);
    EXPECT_TRUE(operatorNewFailed());
    // After the throw the handler holds no filter, neither the previous one nor the half-built
    // one.
    EXPECT_FALSE(handler.getStreamFilter()) << skip;
    // Equal counts show the filter built before the bookkeeping allocation failed was destroyed.
    EXPECT_EQ(WinStreamRestoreSeam::constructed.load(), WinStreamRestoreSeam::destroyed.load());
  }
  expectUsable();
}

int copyPayload(const char* data, unsigned int length, std::vector<char>& out) {
  out.assign(data, data + length);
  return 0;
}
int throwFromFilter(const char*, unsigned int, std::vector<char>&) {
  throw std::runtime_error("filter failed");
}

TEST_F(ExceptionSafety, FilterOutputAllocationFailureKeepsTheOffset) {
  header(kWindowsDataType);
  WinStreamRestoreSeam::getBackupDataOverride = &copyPayload;
  // Passes "abc" through copyPayload, placing bytes 0 to 2 and moving the offset to 3.
  data("abc");
  // Fails the next call's first allocation, so "defg" never reaches the destination and byte 3
  // keeps its marker.
  failOperatorNewAfter(0);
  EXPECT_THROW(data("defg"), std::bad_alloc);
  failOperatorNewAfter(-1);
  EXPECT_EQ(handler.getExtentOffset(), 3u);
  EXPECT_EQ(destination[3], kUntouched);
  expectUsable();
}

TEST_F(ExceptionSafety, ThrowingFilterKeepsTheOffset) {
  header(kWindowsDataType);
  WinStreamRestoreSeam::getBackupDataOverride = &throwFromFilter;
  EXPECT_THROW(data("abc"), std::runtime_error);
  EXPECT_EQ(handler.getExtentOffset(), 0u);
  // Cleared so the item in expectUsable is not routed through the throwing function.
  WinStreamRestoreSeam::getBackupDataOverride = nullptr;
  expectUsable();
}

CNyError throwFromCallback(const char*, unsigned long long, unsigned int, void*) {
  throw std::runtime_error("host write failed");
}

TEST_F(ExceptionSafety, ThrowingCallbackKeepsTheOffsetAndTheExtent) {
  // Placed by memory delivery before switching to the callback, so the offset is 4 when the
  // throwing calls begin.
  data("abcd");
  // 77 is a marker: the throwing end-of-file call must not write an extent size.
  int64_t size = 77;
  context.extentSize = &size;
  context.useCallback = kUseCallbackDelivery;
  context.callback = &throwFromCallback;
  std::vector<char> payload = dataBuffer("xyz");
  std::vector<char> hole = holeBuffer(1 << 20);  // its zero block must still be freed
  EXPECT_THROW(handler.OnBufferPlData(payload.data(), 3), std::runtime_error);
  EXPECT_THROW(handler.OnBufferPlHole(hole.data()), std::runtime_error);
  EXPECT_THROW(handler.OnBufferPlFsEof(payload.data(), 3), std::runtime_error);
  EXPECT_EQ(handler.getExtentOffset(), 4u);
  EXPECT_EQ(size, 77);
  context.extentSize = nullptr;
  expectUsable();
}

class ThrowingLogWriter : public CLogWriterInterface {
 public:
  explicit ThrowingLogWriter(bool throwOnQuery) : throwOnQuery_(throwOnQuery) {}
  void writeLog(int, const char*, int, int, int, const char*, ...) override {
    throw std::runtime_error("log full");
  }
  int getLogLevel() override {
    if (throwOnQuery_) throw std::runtime_error("no level");
    return 5;
  }

 private:
  bool throwOnQuery_;
};

TEST_F(ExceptionSafety, ThrowingLoggerKeepsTheOffset) {
  data("ab");
  // Covers the logger failing while writing and failing when its level is asked for.
  for (bool throwOnQuery : {false, true}) {
    boost::shared_ptr<CLogWriterInterface> previous = g_ptrLogWriter;
    g_ptrLogWriter.reset(new ThrowingLogWriter(throwOnQuery));
    std::vector<char> payload = dataBuffer("xyz");
    std::vector<char> hole = holeBuffer(8);
    EXPECT_THROW(handler.OnBufferPlData(payload.data(), 3), std::runtime_error);
    EXPECT_THROW(handler.OnBufferPlHole(hole.data()), std::runtime_error);
    EXPECT_THROW(handler.OnBufferPlFsEof(payload.data(), 3), std::runtime_error);
    g_ptrLogWriter = previous;
    EXPECT_EQ(handler.getExtentOffset(), 2u);
    EXPECT_EQ(destination[2], kUntouched);
  }
  expectUsable();
}

}  // namespace
