// Filter selection at each item header, and the filtered data path: what the
// filter returns is what gets placed and counted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handler/DUVBufferHandlerKelpImpl.h"
#include "host/FXErrorPrivate.h"
#include "hostfilter/WinStreamRestoreSeam.h"
#include "tests/support/CapturingLogWriter.h"
#include "tests/support/DeliveryRecorder.h"
#include "tests/support/PipelineBuffers.h"

namespace {

// Builds the single-bit mask for header flags; n must be below 64.
constexpr uint64_t bit(int n) { return 1ULL << n; }

CXFileHeader itemHeader(int32_t dataType, uint64_t flags) {
  CXFileHeader header;
  // Filling with 0xEE first means only dataType and flags carry meaning, and any other field the
  // handler read would hold 0xEE bytes.
  memset(&header, 0xEE, sizeof header);  // host bytes the handler must ignore
  header.dataType = dataType;
  header.flags = flags;
  return header;
}

class StreamFilter : public ::testing::Test {
 protected:
  StreamFilter() {
    // The seam's counters and filter override are static, so each test resets them both before and
    // after it runs.
    WinStreamRestoreSeam::reset();
    // Output is placed into destination, which is filled with 'Z' so any untouched byte stays
    // visible.
    context.buffer = destination.data();
    handler.setContext(&context);
  }
  ~StreamFilter() override { WinStreamRestoreSeam::reset(); }

  bool selectsFilter(int32_t dataType, uint64_t flags) {
    CXFileHeader header = itemHeader(dataType, flags);
    EXPECT_EQ(handler.OnBufferPlFsHdr(&header).code, 0);
    // Header handling must succeed; the result reports whether a filter object exists afterwards.
    return static_cast<bool>(handler.getStreamFilter());
  }
  CNyError data(const std::string& payload) {
    std::vector<char> buffer = dataBuffer(payload);
    return handler.OnBufferPlData(buffer.data(), static_cast<unsigned int>(payload.size()));
  }

  CapturingLogWriter::Scope log{5};
  std::vector<char> destination = std::vector<char>(256, 'Z');
  DirectIOContext context{};
  DUVBufferHandlerKelpImpl handler;
  DeliveryRecorder recorder;
};

TEST_F(StreamFilter, OnlyWindowsDataTypesGetAFilter) {
  const int32_t windowsTypes[] = {2,  3,  21, 24, 27, 34,  35,  39,  46,  48,  62,  63, 64,
                                  65, 66, 67, 93, 94, 200, 208, 209, 210, 211, 212, 213};
  for (int32_t type : windowsTypes) EXPECT_TRUE(selectsFilter(type, 0)) << type;
  // The neighbours of the filtered types, such as 1, 4, 20, 22, 199, 201, 207 and 214, get no
  // filter, so each boundary is exact.
  for (int32_t type : {0, 1, 4, 20, 22, 92, 95, 199, 201, 207, 214, -2}) {
    EXPECT_FALSE(selectsFilter(type, 0)) << type;
  }
}

TEST_F(StreamFilter, OnlyFlagBit60TurnsTheFilterOff) {
  // Bit 60 alone turns the filter off, all bits set including 60 turn it off, and every other bit
  // without 60 leaves it on.
  EXPECT_FALSE(selectsFilter(213, bit(60)));
  EXPECT_FALSE(selectsFilter(2, ~0ULL));
  EXPECT_TRUE(selectsFilter(48, bit(59) | bit(61) | bit(63)));
  EXPECT_TRUE(selectsFilter(48, ~bit(60)));
}

TEST_F(StreamFilter, EachHeaderReleasesThePreviousFilterFirst) {
  ASSERT_TRUE(selectsFilter(2, 0));
  ASSERT_TRUE(selectsFilter(3, 0));
  // Two filters have been built, and the first was destroyed when the second header arrived.
  EXPECT_EQ(WinStreamRestoreSeam::constructed, 2);
  EXPECT_EQ(WinStreamRestoreSeam::destroyed, 1);
  // A type outside the list releases the current filter and builds none.
  EXPECT_FALSE(selectsFilter(1, 0));
  EXPECT_EQ(WinStreamRestoreSeam::destroyed, 2);
  EXPECT_TRUE(log->messages().empty());
}

TEST_F(StreamFilter, FilterLivesAcrossHolesAndEndOfFileAndDiesWithTheHandler) {
  {
    // A scoped handler, so its destructor runs when the block closes.
    DUVBufferHandlerKelpImpl owner;
    owner.setContext(&context);
    CXFileHeader header = itemHeader(94, 0);
    owner.OnBufferPlFsHdr(&header);
    std::vector<char> hole = holeBuffer(4);
    std::vector<char> end = dataBuffer("e");
    owner.OnBufferPlHole(hole.data());
    owner.OnBufferPlFsEof(end.data(), 1);
    // A hole and end of file keep the filter; only a new header or the handler's destruction
    // releases it.
    EXPECT_TRUE(owner.getStreamFilter());
    EXPECT_EQ(WinStreamRestoreSeam::destroyed, 0);
  }
  EXPECT_EQ(WinStreamRestoreSeam::constructed, 1);
  EXPECT_EQ(WinStreamRestoreSeam::destroyed, 1);
}

// Filter stand-ins: keep every other byte, return nothing, or fail.
int keepEveryOtherByte(const char* data, unsigned int length, std::vector<char>& out) {
  // For "aXbXcX" this keeps indices 0, 2 and 4, giving "abc".
  for (unsigned int i = 0; i < length; i += 2) out.push_back(data[i]);
  return 0;
}
int returnNothing(const char*, unsigned int, std::vector<char>&) { return 0; }
int failMinusOne(const char*, unsigned int, std::vector<char>&) { return -1; }

TEST_F(StreamFilter, FilteredOutputIsPlacedAndCountedByItsOwnSize) {
  ASSERT_TRUE(selectsFilter(2, 0));
  WinStreamRestoreSeam::getBackupDataOverride = &keepEveryOtherByte;
  EXPECT_EQ(data("aXbXcX").code, 0);
  // The offset advances by the filtered size of 3, not the input size of 6.
  EXPECT_EQ(handler.getExtentOffset(), 3u);
  // Only three bytes are written, so the fourth keeps its 'Z'.
  EXPECT_EQ(std::string(destination.data(), 4), "abcZ");
  recorder.attach(context);
  EXPECT_EQ(data("dXeX").code, 0);
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(recorder.calls[0].bytes, "de");
  // "dXeX" filters to "de" and is delivered at offset 3, right after the first chunk.
  EXPECT_EQ(recorder.calls[0].offset, 3u);
  // End of file is never filtered.
  std::vector<char> end = dataBuffer("fXgX");
  handler.OnBufferPlFsEof(end.data(), 4);
  EXPECT_EQ(recorder.calls.back().bytes, "fXgX");
}

TEST_F(StreamFilter, EmptyFilterOutputPlacesNothingEvenWithoutACallback) {
  ASSERT_TRUE(selectsFilter(2, 0));
  WinStreamRestoreSeam::getBackupDataOverride = &returnNothing;
  // With callback delivery chosen but no callback set, empty filter output must still succeed,
  // since there is nothing to deliver.
  context.useCallback = kUseCallbackDelivery;
  context.callback = nullptr;
  CNyError result = data("abc");
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(handler.getExtentOffset(), 0u);
}

TEST_F(StreamFilter, FilterFailureBecomesTheErrorCodeAndIsAlwaysLogged) {
  ASSERT_TRUE(selectsFilter(2, 0));
  WinStreamRestoreSeam::getBackupDataOverride = &failMinusOne;
  log->setLevel(-5);  // below every level: only unguarded messages get through
  CNyError result = data("abc");
  // The filter's -1 becomes the error code, read as unsigned 4294967295.
  EXPECT_EQ(static_cast<unsigned int>(result.code), 4294967295u);
  ASSERT_TRUE(result.payload);
  EXPECT_EQ(result.payload->code, 4294967295u);
  EXPECT_EQ(result.payload->location.line, 488);
  // On failure nothing is placed: the offset stays 0 and the first byte stays 'Z'.
  EXPECT_EQ(handler.getExtentOffset(), 0u);
  EXPECT_EQ(destination[0], 'Z');
  auto messages = log->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].level, -1);
  EXPECT_EQ(messages[0].line, 487);
  EXPECT_EQ(messages[0].function,
            "virtual CNyError DUVBufferHandlerKelpImpl::OnBufferPlData(void*, unsigned int)");
  EXPECT_EQ(messages[0].text, "Failed to get windows backup data.");
}

// What the filter was handed on each call: the vector's size and capacity.
struct HandedVector {
  size_t size;
  size_t capacity;
};
// Global because the filter is installed as a plain function pointer; each test that uses it
// clears it first.
std::vector<HandedVector> handed;

// Records what it was handed, then appends the payload, as a filter that
// builds its output by appending would.
int recordAndAppend(const char* data, unsigned int length, std::vector<char>& out) {
  // Recorded before appending, so the capacity shows what storage the handler passed in.
  handed.push_back({out.size(), out.capacity()});
  out.insert(out.end(), data, data + length);
  return 0;
}

TEST_F(StreamFilter, OutputStorageIsReusedWithinAnItemAndFreshForTheNext) {
  handed.clear();
  WinStreamRestoreSeam::getBackupDataOverride = &recordAndAppend;
  const std::string first(100, 'a');
  ASSERT_TRUE(selectsFilter(2, 0));
  EXPECT_EQ(data(first).code, 0);
  EXPECT_EQ(data("bc").code, 0);
  ASSERT_TRUE(selectsFilter(3, 0));
  EXPECT_EQ(data("d").code, 0);

  ASSERT_EQ(handed.size(), 3u);
  // Every call gets an empty vector, so only its own bytes are placed ...
  for (const HandedVector& h : handed) EXPECT_EQ(h.size, 0u);
  EXPECT_EQ(std::string(destination.data(), 103), first + "bcd");
  // ... in the storage of the item's earlier call; a new item starts with none.
  EXPECT_EQ(handed[0].capacity, 0u);
  // A capacity of at least 100 on the second call shows the first call's storage was reused after
  // being emptied.
  EXPECT_GE(handed[1].capacity, first.size());
  // A new item header starts its filter with no storage.
  EXPECT_EQ(handed[2].capacity, 0u);
}

// A delivery callback that, on its first chunk, hands the handler a second
// buffer of the same item before reading its own chunk.
struct ReenteringCallback {
  // Static so it matches the callback pointer type; self is the context's callbackData.
  static CNyError deliver(const char* data, unsigned long long, unsigned int length, void* self) {
    ReenteringCallback* me = static_cast<ReenteringCallback*>(self);
    // depth lets only the first delivery reenter, which stops the recursion after one level.
    if (me->depth++ == 0) {
      std::vector<char> buffer = dataBuffer("nested");
      me->handler->OnBufferPlData(buffer.data(), 6);
    }
    // The chunk is read after the nested call returns, so "outer" must survive the nested call
    // running through the handler.
    me->chunks.emplace_back(data, length);
    return CNyError::Success();
  }
  DUVBufferHandlerKelpImpl* handler;
  int depth = 0;
  std::vector<std::string> chunks;
};

TEST_F(StreamFilter, ACallbackThatCallsTheHandlerAgainKeepsItsChunk) {
  WinStreamRestoreSeam::getBackupDataOverride = &recordAndAppend;
  ASSERT_TRUE(selectsFilter(2, 0));
  // Gives the filter's storage capacity that the nested call could otherwise reuse.
  EXPECT_EQ(data("warm up the storage").code, 0);
  ReenteringCallback callback;
  callback.handler = &handler;
  context.useCallback = kUseCallbackDelivery;
  context.callback = &ReenteringCallback::deliver;
  context.callbackData = &callback;
  EXPECT_EQ(data("outer").code, 0);
  // The nested chunk comes first because the callback reenters before it records its own chunk.
  EXPECT_EQ(callback.chunks, (std::vector<std::string>{"nested", "outer"}));
}

TEST_F(StreamFilter, HyperVExtentModeBypassesTheFilter) {
  ASSERT_TRUE(selectsFilter(2, 0));
  WinStreamRestoreSeam::getBackupDataOverride = &failMinusOne;
  context.hyperVExtents = 1;
  struct Probe : DUVBufferHandlerKelpImpl {
    // Counts calls into the Hyper-V path; with failMinusOne installed, any filter use would fail,
    // so a success with one call shows the filter was skipped.
    CNyError OnBufferPlDataHyperVExtent(void*, unsigned int) override {
      ++calls;
      return CNyError::Success();
    }
    int calls = 0;
  } probe;
  probe.setContext(&context);
  CXFileHeader header = itemHeader(2, 0);
  probe.OnBufferPlFsHdr(&header);
  std::vector<char> buffer = dataBuffer("abc");
  EXPECT_EQ(probe.OnBufferPlData(buffer.data(), 3).code, 0);
  EXPECT_EQ(probe.calls, 1);
}

}  // namespace
