// The two Hyper-V extent operations, called directly on a handler whose
// context selects Hyper-V extent mode: holes and data in both passes, their
// refusals, and whole chains of versions merged newest first.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bitmap/KelpBitMapInfo.h"
#include "common/KelpLog.h"
#include "handler/DUVBufferHandlerKelpImpl.h"
#include "host/FXErrorPrivate.h"
#include "tests/support/CapturingLogWriter.h"
#include "tests/support/PipelineBuffers.h"

namespace {

// Signatures the Hyper-V operations record as the function of their messages and of an error
// payload's location.
const char kHoleFunction[] =
    "virtual CNyError DUVBufferHandlerKelpImpl::OnBufferPlHoleHyperVExtent(void*)";
const char kDataFunction[] =
    "virtual CNyError DUVBufferHandlerKelpImpl::OnBufferPlDataHyperVExtent(void*, unsigned int)";
// The locations of each operation's information message, followed by the code every refusal
// returns.
constexpr int kHoleInfoLine = 432;
constexpr int kDataInfoLine = 556;
constexpr int kInvalidSetupCode = 22;

// Untouched destination bytes stay 0xFF. Only a fillHolesOnly of exactly 1 selects the fill pass;
// a table row shows 2 acting as the normal pass.
constexpr unsigned char kSentinel = 0xFF;
constexpr unsigned char kNormalPass = 0;
constexpr unsigned char kFillPass = 1;

// Data bytes of a version at an extent position: never 0 and never the
// sentinel, and different between versions.
char versionByte(int version, uint64_t position) {
  // The modulus keeps the sum in 0..250, so the byte is 1..251: never 0, the byte of a hole, and
  // never 0xFF. Version 0 gives 7 % 251 + 1 = 8 at position 0 and 138 + 1 = 139 at position 1. At
  // one position, versions 0 to 3 differ by multiples of 37 no larger than 111, which 251 never
  // divides.
  return static_cast<char>((position * 131 + version * 37 + 7) % 251 + 1);
}

// A data buffer of `length` bytes of a version, from an extent position on.
std::vector<char> versionBuffer(int version, uint64_t position, uint32_t length) {
  // Keying each byte to its extent position lets the expected image be rebuilt from the offset
  // alone, whichever chunk carried it.
  std::string payload(length, '\0');
  for (uint32_t i = 0; i < length; ++i) payload[i] = versionByte(version, position + i);
  return dataBuffer(payload);
}

// Reset by the fixture; any count above zero means a Hyper-V operation used callback delivery.
int callbackCalls = 0;
CNyError countingCallback(const char*, unsigned long long, unsigned int, void*) {
  ++callbackCalls;
  return CNyError::Success();
}

// Lists, in ascending order, each set bit below eight times Size().
std::vector<ULONGLONG> setBits(KelpBitMapInfo& bitmap) {
  std::vector<ULONGLONG> bits;
  for (ULONGLONG n = 0; n < 8 * bitmap.Size(); ++n) {
    if (bitmap.IsBitSet(n)) bits.push_back(n);
  }
  return bits;
}

// A handler in Hyper-V extent mode over a destination prefilled with the
// sentinel. Callback delivery is switched on with a counting callback: these
// operations must never use it.
class HyperVExtent : public ::testing::Test {
 protected:
  // 4 bytes give 32 sector bits, covering 16384 bytes of extent; the 40-sector destination lets a
  // run go past sector 32 without leaving the vector.
  static constexpr ULONGLONG kSector = 512;
  static constexpr ULONGLONG kBitmapBytes = 4;  // 32 sectors
  static constexpr size_t kDestinationSize = 40 * kSector;

  // useCallback is switched on with a real callback, so any use of callback delivery shows in
  // callbackCalls.
  HyperVExtent() : destination(kDestinationSize, static_cast<char>(kSentinel)) {
    handler.setContext(&context);
    context.buffer = destination.data();
    context.bitmap = &bitmap;
    context.hyperVExtents = 1;
    context.useCallback = 1;
    context.callback = &countingCallback;
    callbackCalls = 0;
  }

  CNyError hole(uint32_t length) {
    std::vector<char> buffer = holeBuffer(length);
    return handler.OnBufferPlHoleHyperVExtent(buffer.data());
  }
  // The bytes are version 0, keyed to the offset the chunk will land at.
  CNyError data(uint32_t length) {
    std::vector<char> buffer = versionBuffer(0, handler.getExtentOffset(), length);
    return handler.OnBufferPlDataHyperVExtent(buffer.data(), length);
  }
  // Moves to an extent offset without writing or marking: fill-pass holes.
  void moveTo(ULONGLONG offset) {
    // The pass is saved and restored, and the log cleared, so the move leaves neither its pass nor
    // its information message behind. An ASSERT failure here returns only from moveTo.
    const unsigned char pass = context.fillHolesOnly;
    context.fillHolesOnly = kFillPass;
    ASSERT_EQ(hole(static_cast<uint32_t>(offset)).code, 0);
    context.fillHolesOnly = pass;
    log->clear();
  }

  // kLogInfo keeps the information message each call emits.
  CapturingLogWriter::Scope log{kLogInfo};
  KelpBitMapInfo bitmap{kBitmapBytes, kSector};
  std::vector<char> destination;
  DirectIOContext context{};
  DUVBufferHandlerKelpImpl handler;
};

// Describes one operation of a case: a hole of length bytes, or data of length bytes.
struct Call {
  bool isHole;
  uint32_t length;
};
// Marks a stretch of the destination expected to change, holding zeros for a hole or version 0
// bytes for data.
struct Write {
  ULONGLONG offset;
  ULONGLONG length;
  bool zero;
};
// start is reached by a fill-pass hole and bitsBefore are set first; bitsAfter and end are the
// bitmap and offset expected after the calls.
struct MergeCase {
  const char* name;
  unsigned char fillHolesOnly;
  ULONGLONG start;
  std::vector<ULONGLONG> bitsBefore;
  std::vector<Call> calls;
  std::vector<Write> writes;
  std::vector<ULONGLONG> bitsAfter;
  ULONGLONG end;
};

// Shorthands that keep the table rows short.
constexpr Call H(uint32_t length) { return Call{true, length}; }
constexpr Call D(uint32_t length) { return Call{false, length}; }

TEST_F(HyperVExtent, HolesAndDataInBothPasses) {
  // Chunks are sector-sized pieces counted from the run's start, each judged by the sector its
  // first byte is in. From 256, 1536 bytes give chunks at 256, 768 and 1280, in sectors 0, 1 and
  // 2. So a normal hole of 1024 marks 0 and 1 only, and fill data with bits 0 and 2 copies the
  // first and third chunks but skips the second. Fill data copies only marked chunks and clears
  // their bits, so D(300) then D(212) fill sector 0 once.
  const MergeCase cases[] = {
      {"normal hole of three sectors",
       kNormalPass,
       0,
       {},
       {H(1536)},
       {{0, 1536, true}},
       {0, 1, 2},
       1536},
      {"fill-pass hole places nothing", kFillPass, 0, {1}, {H(1536)}, {}, {1}, 1536},
      {"normal hole of 700 bytes: chunks of 512 and 188",
       kNormalPass,
       0,
       {},
       {H(700)},
       {{0, 700, true}},
       {0, 1},
       700},
      {"unaligned hole of one sector marks only the sector of its start",
       kNormalPass,
       256,
       {},
       {H(512)},
       {{256, 512, true}},
       {0},
       768},
      {"unaligned hole of two sectors leaves the sector it ends in unmarked",
       kNormalPass,
       256,
       {},
       {H(1024)},
       {{256, 1024, true}},
       {0, 1},
       1280},
      {"fillHolesOnly 2 is the normal pass", 2, 0, {}, {H(512)}, {{0, 512, true}}, {0}, 512},
      {"normal data is copied whole and keeps bits",
       kNormalPass,
       0,
       {0},
       {D(1024)},
       {{0, 1024, false}},
       {0},
       1024},
      {"normal data past the bitmap's sectors is still copied",
       kNormalPass,
       31 * kSector,
       {},
       {D(1024)},
       {{31 * kSector, 1024, false}},
       {},
       33 * kSector},
      {"fill data fills only the marked sector",
       kFillPass,
       0,
       {1},
       {D(1536)},
       {{512, 512, false}},
       {},
       1536},
      {"fill data lands each chunk at its own offset",
       kFillPass,
       512,
       {1, 3},
       {D(1536)},
       {{512, 512, false}, {1536, 512, false}},
       {},
       2048},
      {"fill data split inside a sector fills it once",
       kFillPass,
       0,
       {0},
       {D(300), D(212)},
       {{0, 300, false}},
       {},
       512},
      {"unaligned fill data goes by the sector of each chunk's start",
       kFillPass,
       256,
       {0, 2},
       {D(1536)},
       {{256, 512, false}, {1280, 512, false}},
       {},
       1792},
      {"fill data in the last sector of the bitmap",
       kFillPass,
       31 * kSector,
       {31},
       {D(512)},
       {{31 * kSector, 512, false}},
       {},
       32 * kSector},
      {"normal: length 0 changes nothing", kNormalPass, 0, {2}, {H(0), D(0)}, {}, {2}, 0},
      {"fill: length 0 changes nothing", kFillPass, 0, {2}, {H(0), D(0)}, {}, {2}, 0},
      {"normal: hole and data runs in turn",
       kNormalPass,
       0,
       {},
       {D(512), H(1024), D(512)},
       {{0, 512, false}, {512, 1024, true}, {1536, 512, false}},
       {1, 2},
       2048},
  };
  // Each case gets a fresh bitmap and handler, so the offset starts at 0, and the destination is
  // refilled over whatever the previous case wrote.
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(destination.begin(), destination.end(), static_cast<char>(kSentinel));
    KelpBitMapInfo caseBitmap(kBitmapBytes, kSector);
    for (ULONGLONG bit : c.bitsBefore) caseBitmap.SetBit(bit);
    context.bitmap = &caseBitmap;
    DUVBufferHandlerKelpImpl caseHandler;
    caseHandler.setContext(&context);
    // A fill-pass hole reaches start without writing or marking; its message is cleared below.
    context.fillHolesOnly = kFillPass;
    if (c.start != 0) {
      std::vector<char> skip = holeBuffer(static_cast<uint32_t>(c.start));
      ASSERT_EQ(caseHandler.OnBufferPlHoleHyperVExtent(skip.data()).code, 0);
    }
    context.fillHolesOnly = c.fillHolesOnly;
    log->clear();

    for (const Call& call : c.calls) {
      // Data bytes are keyed to the offset before the call, the same rule the expected image uses.
      std::vector<char> buffer = call.isHole
                                     ? holeBuffer(call.length)
                                     : versionBuffer(0, caseHandler.getExtentOffset(), call.length);
      CNyError result = call.isHole
                            ? caseHandler.OnBufferPlHoleHyperVExtent(buffer.data())
                            : caseHandler.OnBufferPlDataHyperVExtent(buffer.data(), call.length);
      EXPECT_EQ(result.code, 0);
      EXPECT_FALSE(result.payload);
    }

    std::vector<char> expected(kDestinationSize, static_cast<char>(kSentinel));
    for (const Write& w : c.writes) {
      for (ULONGLONG i = w.offset; i < w.offset + w.length; ++i) {
        expected[i] = w.zero ? 0 : versionByte(0, i);
      }
    }
    EXPECT_TRUE(destination == expected);
    EXPECT_EQ(setBits(caseBitmap), c.bitsAfter);
    EXPECT_EQ(caseHandler.getExtentOffset(), c.end);
    // Stays zero although callback delivery is switched on.
    EXPECT_EQ(callbackCalls, 0);

    const std::vector<LoggedMessage> messages = log->messages();
    // There is one information message per call, zero-length calls included: the hole's message
    // formats its length, and the data message is the generic notice.
    ASSERT_EQ(messages.size(), c.calls.size());
    for (size_t i = 0; i < messages.size(); ++i) {
      const LoggedMessage& m = messages[i];
      EXPECT_EQ(m.level, kLogInfo);
      EXPECT_EQ(m.arg4, 0);
      EXPECT_EQ(m.arg5, 0);
      if (c.calls[i].isHole) {
        EXPECT_EQ(m.function, kHoleFunction);
        EXPECT_EQ(m.line, kHoleInfoLine);
        EXPECT_EQ(m.format, "INFO: Received a Hole of size [%d]");
        EXPECT_EQ(m.text,
                  "INFO: Received a Hole of size [" + std::to_string(c.calls[i].length) + "]");
      } else {
        EXPECT_EQ(m.function, kDataFunction);
        EXPECT_EQ(m.line, kDataInfoLine);
        EXPECT_EQ(m.text, "received a call back from DUV");
      }
    }
  }
}

// Nothing is logged at level 2, yet the level is queried once per call.
TEST_F(HyperVExtent, InformationMessagesAreGuardedAtLevel3) {
  log->setLevel(2);
  EXPECT_EQ(hole(512).code, 0);
  EXPECT_EQ(data(512).code, 0);
  EXPECT_TRUE(log->messages().empty());
  EXPECT_EQ(log->levelQueries(), 2);
}

// The three setups a refusal can stem from; a too-small bitmap's text is compared only as a prefix
// because it goes on to name the run.
enum class Setup { kNoBitmap, kZeroSectorSize, kBitmapTooSmall };

struct FailureCase {
  const char* name;
  Setup setup;
  unsigned char fillHolesOnly;
  bool isHole;
  ULONGLONG start;
  uint32_t length;
  int messageLine;
  int failureLine;
  const char* text;
};

const char kNoBitmapText[] = "ERROR: Sector bitmap pointer is NULL.";
const char kZeroSectorText[] = "ERROR: Sector size of the bitmap is 0.";
const char kTooSmallPrefix[] = "ERROR: Sector bitmap of [4] bytes has no bit for a run of [";

// Bits 0 and 31 are set first, so both marking and clearing would show. A refusal leaves the
// offset at start, the destination all sentinel and the bits as they were. At kLogInfo an
// information message precedes the error, at kLogError only the error appears, and one level lower
// nothing is logged. The fill hole with sector size 0 has length 0 and is still refused.
TEST_F(HyperVExtent, RefusesAMissingBitmapAZeroSectorSizeAndRunsPastTheBitmap) {
  // A normal hole of 32 * 512 + 1 = 16385 bytes from 0 has its last chunk at 16384, in sector 32,
  // past the 32 bits, and even its first chunk is not placed. Fill data of 513 bytes from 15872
  // has chunks at 15872 and 16384; from 15972 they fall at 15972 and 16484, in sectors 31 and 32.
  // Normal data has no too-small row, since it copies past the bitmap's sectors.
  const FailureCase cases[] = {
      {"no bitmap, normal hole", Setup::kNoBitmap, kNormalPass, true, 0, 512, 437, 438,
       kNoBitmapText},
      {"no bitmap, fill hole", Setup::kNoBitmap, kFillPass, true, 0, 512, 437, 438, kNoBitmapText},
      {"no bitmap, normal data", Setup::kNoBitmap, kNormalPass, false, 0, 512, 561, 562,
       kNoBitmapText},
      {"no bitmap, fill data", Setup::kNoBitmap, kFillPass, false, 0, 512, 561, 562, kNoBitmapText},
      {"sector size 0, normal hole", Setup::kZeroSectorSize, kNormalPass, true, 0, 512, 441, 442,
       kZeroSectorText},
      {"sector size 0, fill hole", Setup::kZeroSectorSize, kFillPass, true, 0, 0, 441, 442,
       kZeroSectorText},
      {"sector size 0, normal data", Setup::kZeroSectorSize, kNormalPass, false, 0, 512, 565, 566,
       kZeroSectorText},
      {"sector size 0, fill data", Setup::kZeroSectorSize, kFillPass, false, 0, 512, 565, 566,
       kZeroSectorText},
      {"normal hole one byte into sector 32", Setup::kBitmapTooSmall, kNormalPass, true, 0,
       32 * 512 + 1, 446, 447, kTooSmallPrefix},
      {"fill hole starting in sector 32", Setup::kBitmapTooSmall, kFillPass, true, 32 * 512, 1, 446,
       447, kTooSmallPrefix},
      {"fill data whose last chunk starts in sector 32", Setup::kBitmapTooSmall, kFillPass, false,
       31 * 512, 513, 570, 571, kTooSmallPrefix},
      {"unaligned fill data whose second chunk starts in sector 32", Setup::kBitmapTooSmall,
       kFillPass, false, 31 * 512 + 100, 513, 570, 571, kTooSmallPrefix},
  };
  // kLogInfo, kLogError and one level below it cover the three ways the two messages can be
  // visible.
  const int loggerLevels[] = {kLogInfo, kLogError, kLogError - 1};
  for (const FailureCase& c : cases) {
    for (int loggerLevel : loggerLevels) {
      SCOPED_TRACE(std::string(c.name) + " at logger level " + std::to_string(loggerLevel));
      std::fill(destination.begin(), destination.end(), static_cast<char>(kSentinel));
      KelpBitMapInfo caseBitmap(kBitmapBytes, c.setup == Setup::kZeroSectorSize ? 0 : kSector);
      caseBitmap.SetBit(0);
      caseBitmap.SetBit(31);
      context.bitmap = &caseBitmap;
      DUVBufferHandlerKelpImpl caseHandler;
      caseHandler.setContext(&context);
      // The move to start runs with the bitmap still in place; for the no-bitmap rows it is
      // removed only afterwards, and those rows start at 0 anyway.
      if (c.start != 0) {
        context.fillHolesOnly = kFillPass;
        std::vector<char> skip = holeBuffer(static_cast<uint32_t>(c.start));
        ASSERT_EQ(caseHandler.OnBufferPlHoleHyperVExtent(skip.data()).code, 0);
      }
      if (c.setup == Setup::kNoBitmap) context.bitmap = nullptr;
      context.fillHolesOnly = c.fillHolesOnly;
      log->clear();
      log->setLevel(loggerLevel);

      // The bytes are irrelevant, since nothing may be placed.
      std::vector<char> buffer = c.isHole ? holeBuffer(c.length) : versionBuffer(0, 0, c.length);
      CNyError result = c.isHole ? caseHandler.OnBufferPlHoleHyperVExtent(buffer.data())
                                 : caseHandler.OnBufferPlDataHyperVExtent(buffer.data(), c.length);

      EXPECT_EQ(result.code, kInvalidSetupCode);
      ASSERT_TRUE(result.payload);
      EXPECT_STREQ(result.payload->location.file, "DUVBufferHandlerKelpImpl");
      EXPECT_STREQ(result.payload->location.function, c.isHole ? kHoleFunction : kDataFunction);
      EXPECT_EQ(result.payload->location.line, c.failureLine);
      EXPECT_EQ(caseHandler.getExtentOffset(), c.start);
      EXPECT_TRUE(std::all_of(destination.begin(), destination.end(),
                              [](char b) { return b == static_cast<char>(kSentinel); }));
      EXPECT_EQ(setBits(caseBitmap), (std::vector<ULONGLONG>{0, 31}));

      // The information message comes first (level 3), then the reason at -1.
      std::vector<LoggedMessage> messages = log->messages();
      if (loggerLevel >= kLogInfo) {
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.front().level, kLogInfo);
        messages.erase(messages.begin());
      }
      if (loggerLevel < kLogError) {
        EXPECT_TRUE(messages.empty());
        continue;
      }
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].level, kLogError);
      EXPECT_EQ(messages[0].function, c.isHole ? kHoleFunction : kDataFunction);
      EXPECT_EQ(messages[0].line, c.messageLine);
      // rfind from position 0 returning 0 means the message begins with c.text.
      EXPECT_EQ(messages[0].text.rfind(c.text, 0), 0u) << messages[0].text;
    }
  }
}

// From 31 * 512 = 15872, 513 bytes reach 16384, which is in sector 32. The message names 4 bytes,
// run 513, offset 15872 and sector size 512. Index 1 skips the information message.
TEST_F(HyperVExtent, BitmapRefusalNamesTheRun) {
  context.fillHolesOnly = kFillPass;
  moveTo(31 * kSector);
  EXPECT_EQ(data(513).code, kInvalidSetupCode);
  ASSERT_EQ(log->messages().size(), 2u);
  EXPECT_EQ(log->messages()[1].text,
            "ERROR: Sector bitmap of [4] bytes has no bit for a run of [513] bytes at extent "
            "offset [15872] with sector size [512].");
}

// Without a destination buffer both operations fail as memory delivery does
// outside Hyper-V mode: the message of OnBufferPlHole or OnBufferPlData at
// level -1, code 22 at its failure line, and nothing read, placed or marked,
// whatever the pass, the delivery switch or the bits already set.
TEST_F(HyperVExtent, RefusesANullBufferBeforeTouchingTheBitmap) {
  // The operations are entered through OnBufferPlHole and OnBufferPlData, which forward in Hyper-V
  // mode. The information message comes from the Hyper-V function, while the error message and
  // payload name the outer one. Bits 0 and 1 are set, so a fill pass that cleared them would show.
  struct NullBufferCase {
    const char* name;
    unsigned char fillHolesOnly;
    bool isHole;
    int messageLine;
    int failureLine;
  };
  const char kNormalHoleFunction[] =
      "virtual CNyError DUVBufferHandlerKelpImpl::OnBufferPlHole(void*)";
  const char kNormalDataFunction[] =
      "virtual CNyError DUVBufferHandlerKelpImpl::OnBufferPlData(void*, unsigned int)";
  const NullBufferCase cases[] = {
      {"normal hole", kNormalPass, true, 403, 404},
      {"fill hole", kFillPass, true, 403, 404},
      {"normal data", kNormalPass, false, 532, 533},
      {"fill data", kFillPass, false, 532, 533},
  };
  for (const NullBufferCase& c : cases) {
    // Each case runs with callback delivery off and on; the fresh context leaves buffer null.
    for (unsigned char useCallback : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (useCallback ? ", callback switched on" : ""));
      KelpBitMapInfo caseBitmap(kBitmapBytes, kSector);
      caseBitmap.SetBit(0);
      caseBitmap.SetBit(1);
      DirectIOContext caseContext{};
      caseContext.hyperVExtents = 1;
      caseContext.bitmap = &caseBitmap;
      caseContext.fillHolesOnly = c.fillHolesOnly;
      caseContext.useCallback = useCallback;
      caseContext.callback = &countingCallback;
      DUVBufferHandlerKelpImpl caseHandler;
      caseHandler.setContext(&caseContext);
      log->clear();

      std::vector<char> buffer = c.isHole ? holeBuffer(1024) : versionBuffer(0, 0, 1024);
      CNyError result = c.isHole ? caseHandler.OnBufferPlHole(buffer.data())
                                 : caseHandler.OnBufferPlData(buffer.data(), 1024);

      EXPECT_EQ(result.code, kInvalidSetupCode);
      ASSERT_TRUE(result.payload);
      EXPECT_STREQ(result.payload->location.file, "DUVBufferHandlerKelpImpl");
      EXPECT_STREQ(result.payload->location.function,
                   c.isHole ? kNormalHoleFunction : kNormalDataFunction);
      EXPECT_EQ(result.payload->location.line, c.failureLine);
      EXPECT_EQ(caseHandler.getExtentOffset(), 0u);
      EXPECT_EQ(setBits(caseBitmap), (std::vector<ULONGLONG>{0, 1}));
      EXPECT_EQ(callbackCalls, 0);
      const std::vector<LoggedMessage> messages = log->messages();
      ASSERT_EQ(messages.size(), 2u);
      EXPECT_EQ(messages[0].level, kLogInfo);
      EXPECT_EQ(messages[0].function, c.isHole ? kHoleFunction : kDataFunction);
      EXPECT_EQ(messages[1].level, kLogError);
      EXPECT_EQ(messages[1].function, c.isHole ? kNormalHoleFunction : kNormalDataFunction);
      EXPECT_EQ(messages[1].line, c.messageLine);
      EXPECT_EQ(messages[1].format, "ERROR: Destination buffer pointer is NULL.");
    }
  }
  // Nothing to place needs no destination, as outside Hyper-V mode.
  context.buffer = nullptr;
  EXPECT_EQ(hole(0).code, 0);
  EXPECT_EQ(data(0).code, 0);
}

// A run that would carry the extent offset past 2^64 must be refused, not
// wrapped round to the start of the bitmap and the destination. The offset is
// placed directly in the handler's field (its position is fixed by the host
// ABI and checked by the layout test): no real run of calls gets there.
TEST_F(HyperVExtent, RefusesARunPastTheEndOfThe64BitExtent) {
  constexpr size_t kExtentOffsetField = 24;
  // start + 512 is 2^64 + 411, so a wrapped run would cover offsets 0 to 410. With a sector size
  // of 1, those offsets index the bitmap's 32 bits and the front of the destination. Bit 0 staying
  // set and the sentinel staying intact therefore show that nothing wrapped.
  const ULONGLONG start = ULLONG_MAX - 100;
  memcpy(reinterpret_cast<char*>(&handler) + kExtentOffsetField, &start, sizeof start);
  ASSERT_EQ(handler.getExtentOffset(), start);
  KelpBitMapInfo oneBytePerSector(kBitmapBytes, 1);
  context.bitmap = &oneBytePerSector;
  oneBytePerSector.SetBit(0);
  for (unsigned char pass : {kNormalPass, kFillPass}) {
    context.fillHolesOnly = pass;
    EXPECT_EQ(hole(512).code, kInvalidSetupCode);
  }
  EXPECT_EQ(data(512).code, kInvalidSetupCode);  // fill pass
  EXPECT_EQ(handler.getExtentOffset(), start);
  EXPECT_EQ(setBits(oneBytePerSector), std::vector<ULONGLONG>{0});
  EXPECT_TRUE(std::all_of(destination.begin(), destination.end(),
                          [](char b) { return b == static_cast<char>(kSentinel); }));
}

// A sector larger than the run, up to 2^64 - 1 bytes, makes the run one
// chunk in both passes: one bit marked, then tested and cleared.
TEST_F(HyperVExtent, ASectorLargerThanTheRunIsOneChunk) {
  // For 2^64 - 2 and 2^64 - 1, even 700 plus one sector does not fit in 64 bits, yet the offsets 0
  // to 999 all stay in sector 0. Bytes 0..699 are zeroed while byte 700 is kept.
  for (ULONGLONG sectorSize : {ULONGLONG{1} << 40, ULLONG_MAX - 1, ULLONG_MAX}) {
    SCOPED_TRACE(sectorSize);
    KelpBitMapInfo huge(1, sectorSize);
    context.bitmap = &huge;
    DUVBufferHandlerKelpImpl fresh;
    fresh.setContext(&context);
    std::fill(destination.begin(), destination.end(), static_cast<char>(kSentinel));
    context.fillHolesOnly = kNormalPass;
    std::vector<char> holeCall = holeBuffer(700);
    ASSERT_EQ(fresh.OnBufferPlHoleHyperVExtent(holeCall.data()).code, 0);
    EXPECT_TRUE(huge.IsBitSet(0));
    EXPECT_TRUE(
        std::all_of(destination.begin(), destination.begin() + 700, [](char b) { return b == 0; }));
    EXPECT_EQ(destination[700], static_cast<char>(kSentinel));
    context.fillHolesOnly = kFillPass;
    // Version 1 bytes are used so the copied stretch can be told apart from anything version 0
    // would place.
    std::vector<char> dataCall = versionBuffer(1, 700, 300);
    ASSERT_EQ(fresh.OnBufferPlDataHyperVExtent(dataCall.data(), 300).code, 0);
    EXPECT_FALSE(huge.IsBitSet(0));
    EXPECT_EQ(std::string(destination.begin() + 700, destination.begin() + 1000),
              std::string(dataCall.begin() + kTestPipelineHeader, dataCall.end()));
    EXPECT_EQ(fresh.getExtentOffset(), 1000u);
  }
}

// One version of an extent: sector-aligned runs, each a hole or data, given to
// the handler in sector-aligned calls of random size.
struct Run {
  bool isHole;
  uint64_t sectors;
};
using Version = std::vector<Run>;

// Runs are 1 to 6 sectors, cut at the end so the version covers exactly sectorCount sectors; each
// run is a hole with probability 0.4.
Version randomVersion(std::mt19937& random, uint64_t sectorCount) {
  Version version;
  for (uint64_t placed = 0; placed < sectorCount;) {
    const uint64_t length =
        std::min<uint64_t>(sectorCount - placed, std::uniform_int_distribution<int>(1, 6)(random));
    version.push_back(Run{std::bernoulli_distribution(0.4)(random), length});
    placed += length;
  }
  return version;
}

// A fresh handler per pass starts its offset at 0. Each run is split into calls of 1 to 3 sectors,
// so calls stay sector-aligned while call boundaries differ from run boundaries. An ASSERT failure
// returns only from this function.
void restorePass(const Version& version, int versionIndex, unsigned char pass, ULONGLONG sector,
                 DirectIOContext& context, std::mt19937& random) {
  context.fillHolesOnly = pass;
  DUVBufferHandlerKelpImpl handler;
  handler.setContext(&context);
  for (const Run& run : version) {
    for (uint64_t left = run.sectors; left != 0;) {
      const uint64_t sectors =
          std::min<uint64_t>(left, std::uniform_int_distribution<int>(1, 3)(random));
      const uint32_t length = static_cast<uint32_t>(sectors * sector);
      CNyError result;
      if (run.isHole) {
        std::vector<char> buffer = holeBuffer(length);
        result = handler.OnBufferPlHoleHyperVExtent(buffer.data());
      } else {
        std::vector<char> buffer = versionBuffer(versionIndex, handler.getExtentOffset(), length);
        result = handler.OnBufferPlDataHyperVExtent(buffer.data(), length);
      }
      ASSERT_EQ(result.code, 0);
      left -= sectors;
    }
  }
}

// Sector s of the merge is the data of the newest version in which s is data,
// zeros where every version so far has a hole there.
std::vector<char> referenceMerge(const std::vector<Version>& versions, size_t upTo,
                                 uint64_t sectorCount, ULONGLONG sector,
                                 std::vector<bool>* stillHole) {
  // Versions are applied in index order, 0 being the newest, and a sector takes its data from the
  // first version that has data there. stillHole is what the bitmap must hold: pass 0 marks holes,
  // and later fill passes clear the sectors they fill. For example, a sector that is a hole in
  // versions 0 and 1 but data in 2 gets version 2's bytes and stops being a hole from upTo 3 on.
  std::vector<char> merged(sectorCount * sector, 0);
  stillHole->assign(sectorCount, true);
  for (size_t v = 0; v < upTo; ++v) {
    uint64_t s = 0;
    for (const Run& run : versions[v]) {
      for (uint64_t k = 0; k < run.sectors; ++k, ++s) {
        if (run.isHole || !(*stillHole)[s]) continue;
        (*stillHole)[s] = false;
        for (uint64_t i = s * sector; i < (s + 1) * sector; ++i) merged[i] = versionByte(v, i);
      }
    }
  }
  return merged;
}

// The bitmap of 64 / 8 = 8 bytes has one bit per sector. Version 0 covers every sector with data
// or zeros, so after pass 0 no sentinel byte remains and the reference can start from zeros.
TEST(HyperVChainMerge, NewestFirstPassesMatchAReferenceMerge) {
  constexpr uint64_t kSectorCount = 64;
  constexpr int kVersions = 4;
  constexpr int kExtents = 12;
  CapturingLogWriter::Scope log{kLogError};
  for (ULONGLONG sector : {512ull, 4096ull}) {
    // Seeding by sector size makes each size's sequence of versions repeatable.
    std::mt19937 random(static_cast<unsigned>(sector));
    for (int extent = 0; extent < kExtents; ++extent) {
      SCOPED_TRACE("sector " + std::to_string(sector) + " extent " + std::to_string(extent));
      std::vector<Version> versions;
      for (int v = 0; v < kVersions; ++v) versions.push_back(randomVersion(random, kSectorCount));

      std::vector<char> destination(kSectorCount * sector, static_cast<char>(kSentinel));
      KelpBitMapInfo bitmap(kSectorCount / 8, sector);
      DirectIOContext context{};
      context.buffer = destination.data();
      context.bitmap = &bitmap;
      context.hyperVExtents = 1;
      for (int v = 0; v < kVersions; ++v) {
        // Only the newest version runs a normal pass; the rest run fill passes against the bitmap
        // it left.
        restorePass(versions[v], v, v == 0 ? kNormalPass : kFillPass, sector, context, random);
        std::vector<bool> stillHole;
        const std::vector<char> expected =
            referenceMerge(versions, v + 1, kSectorCount, sector, &stillHole);
        ASSERT_TRUE(destination == expected) << "after pass " << v;
        for (uint64_t s = 0; s < kSectorCount; ++s) {
          ASSERT_EQ(bitmap.IsBitSet(s), stillHole[s]) << "sector " << s << " after pass " << v;
        }
      }
    }
  }
}

}  // namespace
