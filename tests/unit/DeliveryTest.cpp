// Data, hole and end-of-file delivery: memory and callback delivery at the
// running extent offset, the end-of-extent size report, the handler's own
// failures and the forward to the Hyper-V extent operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handler/DUVBufferHandlerKelpImpl.h"
#include "host/FXErrorPrivate.h"
#include "host/FXErrorUtil.h"
#include "tests/support/CapturingLogWriter.h"
#include "tests/support/DeliveryRecorder.h"
#include "tests/support/PipelineBuffers.h"

namespace {

// Prefills the destination, so any byte still 'Z' after a call was never written; comparisons
// against it show exactly where memory delivery stopped.
constexpr char kDestinationSentinel = 'Z';

// Full signatures as the handler records them, both as the function of each captured message and
// in an error payload's location; a test fails if a single character differs.
const char kHoleFn[] = "virtual CNyError DUVBufferHandlerKelpImpl::OnBufferPlHole(void*)";
const char kDataFn[] =
    "virtual CNyError DUVBufferHandlerKelpImpl::OnBufferPlData(void*, unsigned int)";
const char kEofFn[] =
    "virtual CNyError DUVBufferHandlerKelpImpl::OnBufferPlFsEof(void*, unsigned int)";

// Lets one table drive the same scenario through data, hole and end-of-file delivery.
enum class Op { kData, kHole, kEof };

// Each test gets a 4096-byte sentinel destination wired into a zeroed context, so memory delivery
// with no size report is the default until a test changes the context. The log scope is declared
// first, so it is built before the handler and destroyed after it.
class Delivery : public ::testing::Test {
 protected:
  // context.buffer holds the vector's data pointer, so destination must never be resized during a
  // test.
  Delivery() : destination(4096, kDestinationSentinel) {
    context.buffer = destination.data();
    handler.setContext(&context);
  }

  // Passes the payload length, not the buffer size, so the handler itself must step over the
  // 96-byte header; the buffer lives only for this call.
  CNyError data(const std::string& payload) {
    std::vector<char> buffer = dataBuffer(payload);
    return handler.OnBufferPlData(buffer.data(), static_cast<unsigned int>(payload.size()));
  }
  // There is no length argument: the handler learns the hole length from the four big-endian bytes
  // after the header.
  CNyError hole(uint32_t length) {
    std::vector<char> buffer = holeBuffer(length);
    return handler.OnBufferPlHole(buffer.data());
  }
  CNyError eof(const std::string& payload) {
    std::vector<char> buffer = dataBuffer(payload);
    return handler.OnBufferPlFsEof(buffer.data(), static_cast<unsigned int>(payload.size()));
  }
  // A hole takes the payload's size as its length, so one string advances the extent offset by the
  // same amount whatever the operation; its characters are ignored. The last return is reached
  // only by an Op value outside the three enumerators.
  CNyError run(Op op, const std::string& payload) {
    switch (op) {
      case Op::kData:
        return data(payload);
      case Op::kHole:
        return hole(static_cast<uint32_t>(payload.size()));
      case Op::kEof:
        return eof(payload);
    }
    return CNyError::Success();
  }
  // There is no bounds check: callers keep from + n within the 4096 bytes.
  std::string placed(size_t from, size_t n) const {
    return std::string(destination.data() + from, n);
  }

  // Level 5 keeps every message the handler emits, both the level 3 information and the level -1
  // errors.
  CapturingLogWriter::Scope log{5};
  std::vector<char> destination;
  DirectIOContext context{};
  DUVBufferHandlerKelpImpl handler;
  DeliveryRecorder recorder;
};

// The bytes 00 00 10 00 read big-endian give 0x1000 = 4096, filling the destination exactly with
// zeros; read little-endian they would give 1048576. Two messages come, the generic notice first
// and then the formatted hole size.
TEST_F(Delivery, HoleLengthIsReadBigEndian) {
  std::vector<char> buffer(kTestPipelineHeader + 4, kHeaderSentinel);
  const char length[] = {0x00, 0x00, 0x10, 0x00};
  memcpy(buffer.data() + kTestPipelineHeader, length, sizeof length);
  handler.OnBufferPlHole(buffer.data());
  EXPECT_EQ(handler.getExtentOffset(), 4096u);
  EXPECT_EQ(placed(0, 4096), std::string(4096, '\0'));
  auto messages = log->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].function, kHoleFn);
  EXPECT_EQ(messages[0].line, 389);
  EXPECT_EQ(messages[0].text, "received a call back from DUV");
  EXPECT_EQ(messages[1].line, 396);
  EXPECT_EQ(messages[1].format, "received a Hole of size [%d]");
  EXPECT_EQ(messages[1].text, "received a Hole of size [4096]");
}

// Worked trace: "abc" lands at 0..2, five zeros at 3..7 and "de" at 8..9, leaving the offset at
// 10. "fg" then lands at 10..11 for a total of 12, so byte 12 keeps its 'Z'. The expected size 12
// matches and is written back unchanged, and the offset returns to 0.
TEST_F(Delivery, MemoryDeliveryPlacesChunksAtTheRunningOffsetAndReportsTheExtent) {
  int64_t size = 12;
  context.extentSize = &size;
  EXPECT_EQ(data("abc").code, 0);
  EXPECT_EQ(hole(5).code, 0);
  EXPECT_EQ(data("de").code, 0);
  EXPECT_EQ(handler.getExtentOffset(), 10u);
  EXPECT_EQ(eof("fg").code, 0);
  EXPECT_EQ(placed(0, 13), std::string("abc\0\0\0\0\0defgZ", 13));
  EXPECT_EQ(size, 12);
  EXPECT_EQ(handler.getExtentOffset(), 0u);
  // The next extent starts again at offset 0.
  EXPECT_EQ(data("X").code, 0);
  EXPECT_EQ(destination[0], 'X');
  // Every message in a successful run is at information level 3; none is at -1.
  for (const LoggedMessage& m : log->messages()) EXPECT_EQ(m.level, 3) << m.text;
}

// Callback delivery replaces memory placement. The offsets run 0, 3, 8, 10 as in the memory test,
// and a hole arrives as that many zero bytes. The destination keeps its sentinel even though
// context.buffer is set.
TEST_F(Delivery, CallbackDeliveryHandsEachChunkWithItsOffset) {
  recorder.attach(context);
  int64_t size = 12;
  context.extentSize = &size;
  data("abc");
  hole(5);
  data("de");
  eof("fg");
  ASSERT_EQ(recorder.calls.size(), 4u);
  const DeliveryRecorder::Call expected[] = {{"abc", 0, 3, false},
                                             {std::string(5, '\0'), 3, 5, false},
                                             {"de", 8, 2, false},
                                             {"fg", 10, 2, false}};
  // Only bytes, offset and length are compared; the fourth member of each expected row is not
  // checked here.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(recorder.calls[i].bytes, expected[i].bytes) << i;
    EXPECT_EQ(recorder.calls[i].offset, expected[i].offset) << i;
    EXPECT_EQ(recorder.calls[i].length, expected[i].length) << i;
  }
  EXPECT_EQ(size, 12);
  EXPECT_EQ(handler.getExtentOffset(), 0u);
  EXPECT_EQ(placed(0, 16), std::string(16, kDestinationSentinel));
}

// messageLine is where the level -1 message is recorded and errorLine is the location stored in
// the error payload; in each row used here, errorLine is one more than messageLine.
struct OwnFailureCase {
  Op op;
  const char* function;
  int messageLine;
  int errorLine;
};

// A handler's own failure: code 22 at the operation's line, its level -1
// message, nothing placed, extentOffset unchanged and no size written.
void expectOwnFailure(const CNyError& result, const OwnFailureCase& c, const char* text,
                      const std::vector<LoggedMessage>& messages) {
  EXPECT_EQ(result.code, 22);
  ASSERT_TRUE(result.payload);
  EXPECT_STREQ(result.payload->location.file, "DUVBufferHandlerKelpImpl");
  EXPECT_STREQ(result.payload->location.function, c.function);
  EXPECT_EQ(result.payload->location.line, c.errorLine);
  // Only the last message is checked, because an information message may come before the error in
  // the same call.
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().level, -1);
  EXPECT_EQ(messages.back().function, c.function);
  EXPECT_EQ(messages.back().line, c.messageLine);
  EXPECT_EQ(messages.back().text, text);
}

// Each round starts a fresh extent with an empty end-of-file through memory delivery, then places
// seven bytes so the offset is 7. The failing call must leave that 7 in place rather than advance
// or reset it. It must also leave the 99 in size unwritten and place nothing at 7..13. Restoring
// useCallback and extentSize at the end keeps the next round's reset in memory delivery with no
// size report.
TEST_F(Delivery, NullCallbackFailsAtEachOperationsOwnLine) {
  const OwnFailureCase cases[] = {
      {Op::kData, kDataFn, 536, 537}, {Op::kHole, kHoleFn, 407, 408}, {Op::kEof, kEofFn, 629, 630}};
  for (const OwnFailureCase& c : cases) {
    // The temporary vector lives until the end of the full expression, so its pointer stays valid
    // during the call.
    handler.OnBufferPlFsEof(dataBuffer("").data(), 0);  // start a fresh extent
    data("1234567");                                    // memory delivery first
    int64_t size = 99;
    context.extentSize = &size;
    context.useCallback = kUseCallbackDelivery;
    context.callback = nullptr;
    log->clear();
    CNyError result = run(c.op, "payload");
    expectOwnFailure(result, c, "ERROR: Call back function pointer is NULL.", log->messages());
    EXPECT_EQ(handler.getExtentOffset(), 7u);
    EXPECT_EQ(size, 99);
    EXPECT_EQ(placed(7, 7), std::string(7, kDestinationSentinel));
    context.useCallback = 0;
    context.extentSize = nullptr;
  }
}

// The buffer is restored at the top of each round because the previous round left it null and
// data("12345") needs a real destination. After the loop the buffer is still null, yet zero-length
// data and holes succeed and the offset stays 5: the null check applies only when there are bytes
// to place.
TEST_F(Delivery, NullDestinationBufferFailsWithoutPlacingAnything) {
  const OwnFailureCase cases[] = {
      {Op::kData, kDataFn, 532, 533}, {Op::kHole, kHoleFn, 403, 404}, {Op::kEof, kEofFn, 625, 626}};
  for (const OwnFailureCase& c : cases) {
    context.buffer = destination.data();
    handler.OnBufferPlFsEof(dataBuffer("").data(), 0);
    data("12345");
    context.buffer = nullptr;
    int64_t size = 99;
    context.extentSize = &size;
    log->clear();
    CNyError result = run(c.op, "xy");
    expectOwnFailure(result, c, "ERROR: Destination buffer pointer is NULL.", log->messages());
    EXPECT_EQ(handler.getExtentOffset(), 5u);
    EXPECT_EQ(size, 99);
    context.extentSize = nullptr;
  }
  // Nothing to place needs no destination.
  EXPECT_EQ(data("").code, 0);
  EXPECT_EQ(hole(0).code, 0);
  EXPECT_EQ(handler.getExtentOffset(), 5u);
}

// The recorder returns code 5 for every chunk, and each operation passes that same error object
// back (same payload pointer). The bytes still count: the third call lands at 8 after two chunks
// of 4, 12 is written as the size, and the end of file still resets the offset.
TEST_F(Delivery, CallbackFailureIsPassedOnAndTheOffsetStillAdvances) {
  recorder.attach(context);
  recorder.result = FXErrorUtil::ErrorWin32({"host", "write", 1}, 5);
  int64_t size = 0;
  context.extentSize = &size;
  for (Op op : {Op::kData, Op::kHole, Op::kEof}) {
    CNyError result = run(op, "abcd");
    EXPECT_EQ(result.code, 5);
    EXPECT_EQ(result.payload.get(), recorder.result.payload.get());
  }
  EXPECT_EQ(recorder.calls.size(), 3u);
  EXPECT_EQ(recorder.calls[2].offset, 8u);
  EXPECT_EQ(size, 12);
  EXPECT_EQ(handler.getExtentOffset(), 0u);
}

// After "ab", each zero-length chunk still makes exactly one callback, at offset 2 and with a
// non-null data pointer, giving four calls in all.
TEST_F(Delivery, ZeroLengthChunksStillReachTheCallbackOnce) {
  recorder.attach(context);
  data("ab");
  for (Op op : {Op::kData, Op::kHole, Op::kEof}) EXPECT_EQ(run(op, "").code, 0);
  ASSERT_EQ(recorder.calls.size(), 4u);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(recorder.calls[i].length, 0u);
    EXPECT_EQ(recorder.calls[i].offset, 2u);
    EXPECT_FALSE(recorder.calls[i].dataWasNull);
  }
}

// In memory delivery the same empty chunks neither move the offset nor write byte 2.
TEST_F(Delivery, ZeroLengthChunksInMemoryDeliveryChangeNothing) {
  data("ab");
  EXPECT_EQ(data("").code, 0);
  EXPECT_EQ(hole(0).code, 0);
  EXPECT_EQ(handler.getExtentOffset(), 2u);
  EXPECT_EQ(placed(2, 1), std::string(1, kDestinationSentinel));
}

// Switching the destination mid-extent keeps the running offset: "cd" lands at 2..3 of the second
// buffer, whose first two bytes stay '.'. A useCallback of 2 still places in memory, while
// switching to 1 sends "gh" to the callback at offset 6.
TEST_F(Delivery, DeliveryModeAndDestinationAreReadAtEveryCall) {
  data("ab");
  std::vector<char> second(64, '.');
  context.buffer = second.data();
  data("cd");
  EXPECT_EQ(std::string(second.data(), 4), "..cd");
  // Only a useCallback byte of exactly 1 selects the callback.
  context.useCallback = 2;
  context.callback = &DeliveryRecorder::deliver;
  context.callbackData = &recorder;
  data("ef");
  EXPECT_EQ(std::string(second.data(), 6), "..cdef");
  EXPECT_TRUE(recorder.calls.empty());
  context.useCallback = kUseCallbackDelivery;
  data("gh");
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(recorder.calls[0].offset, 6u);
}

// With extentSize null nothing is reported, but "d" is still placed at 3 and the extent resets.
TEST_F(Delivery, EndOfFileWithoutAnExpectedSizeStillResets) {
  data("abc");
  EXPECT_EQ(eof("d").code, 0);
  EXPECT_EQ(placed(0, 4), "abcd");
  EXPECT_EQ(handler.getExtentOffset(), 0u);
}

// expected seeds the size before the extent; reported says whether the comparison message should
// appear at loggerLevel.
struct SizeReportCase {
  int64_t expected;
  int loggerLevel;
  bool reported;
};

// Each extent is 256 + 256 = 512 bytes. An expected 512 matches and brings no message. An expected
// 500 differs: it is reported at logger level 3 but not at 2, since the report is an information
// message. An expected -1 is reported at level 5. In every row the actual 512 overwrites the
// expected value.
TEST_F(Delivery, EndOfFileComparesTheExpectedSizeAndWritesTheActualOne) {
  const SizeReportCase cases[] = {{512, 5, false}, {500, 3, true}, {500, 2, false}, {-1, 5, true}};
  const std::string payload(256, 'p');
  for (const SizeReportCase& c : cases) {
    log->setLevel(c.loggerLevel);
    log->clear();
    int64_t size = c.expected;
    context.extentSize = &size;
    data(payload);
    eof(payload);
    EXPECT_EQ(size, 512);
    EXPECT_EQ(handler.getExtentOffset(), 0u);
    std::vector<LoggedMessage> reports;
    // The size report is picked out by the line it records, among the other information messages
    // of the same calls.
    for (const LoggedMessage& m : log->messages()) {
      if (m.line == 641) reports.push_back(m);
    }
    ASSERT_EQ(reports.size(), c.reported ? 1u : 0u) << c.expected;
    if (c.reported) {
      EXPECT_EQ(reports[0].level, 3);
      EXPECT_EQ(reports[0].function, kEofFn);
      EXPECT_EQ(reports[0].text, "INFO: Expected Extent Size [" + std::to_string(c.expected) +
                                     "] [v/s] actual Extent Size  [512]");
    }
  }
}

// At level 2 no message passes. At level 3, data and end of file each log one information message,
// and a hole logs two: the generic notice, then its size.
TEST_F(Delivery, MessagesFollowTheLevelRule) {
  log->setLevel(2);
  data("a");
  hole(1);
  eof("b");
  EXPECT_TRUE(log->messages().empty());
  log->setLevel(3);
  data("a");
  hole(1);
  eof("b");
  std::vector<std::pair<std::string, int>> seen;
  for (const LoggedMessage& m : log->messages()) seen.emplace_back(m.function, m.line);
  const std::vector<std::pair<std::string, int>> expected = {
      {kDataFn, 477}, {kHoleFn, 389}, {kHoleFn, 396}, {kEofFn, 612}};
  EXPECT_EQ(seen, expected);
}

// Records the Hyper-V extent calls, proving they arrive through the virtual
// table with the host's arguments.
class ForwardingProbe : public DUVBufferHandlerKelpImpl {
 public:
  // The distinct codes 71 and 72 show which override ran and that its result comes back unchanged
  // through the public operation.
  CNyError OnBufferPlHoleHyperVExtent(void* buffer) override {
    holeBuffers.push_back(buffer);
    return FXErrorUtil::ErrorWin32({"probe", "hole", 1}, 71);
  }
  CNyError OnBufferPlDataHyperVExtent(void* buffer, unsigned int length) override {
    dataCalls.emplace_back(buffer, length);
    return FXErrorUtil::ErrorWin32({"probe", "data", 2}, 72);
  }
  std::vector<void*> holeBuffers;
  std::vector<std::pair<void*, unsigned int>> dataCalls;
};

// With hyperVExtents set, data and hole calls reach the probe's overrides through virtual dispatch
// with the host's own buffer pointer and length. They log nothing and make no callback. End of
// file is not forwarded and delivers "end" through the callback with code 0.
TEST_F(Delivery, HyperVExtentModeForwardsDataAndHolesButNotEndOfFile) {
  ForwardingProbe probe;
  probe.setContext(&context);
  context.hyperVExtents = 1;
  recorder.attach(context);  // end of file still honours callback delivery
  std::vector<char> dataBuf = dataBuffer("abc");
  std::vector<char> holeBuf = holeBuffer(9);
  EXPECT_EQ(probe.OnBufferPlData(dataBuf.data(), 3).code, 72);
  EXPECT_EQ(probe.OnBufferPlHole(holeBuf.data()).code, 71);
  ASSERT_EQ(probe.dataCalls.size(), 1u);
  EXPECT_EQ(probe.dataCalls[0].first, dataBuf.data());
  EXPECT_EQ(probe.dataCalls[0].second, 3u);
  ASSERT_EQ(probe.holeBuffers.size(), 1u);
  EXPECT_EQ(probe.holeBuffers[0], holeBuf.data());
  EXPECT_TRUE(log->messages().empty());
  EXPECT_TRUE(recorder.calls.empty());

  std::vector<char> eofBuf = dataBuffer("end");
  EXPECT_EQ(probe.OnBufferPlFsEof(eofBuf.data(), 3).code, 0);
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(recorder.calls[0].bytes, "end");
}

}  // namespace
