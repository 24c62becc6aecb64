// Two threads, each with its own handler, share one bitmap: one marks the
// even sectors in a normal pass while the other fills and clears the odd ones
// in a fill-holes-only pass, so both rewrite the same bitmap bytes at once.
// Meaningful in every build; under ThreadSanitizer an unguarded byte access
// is also reported as a race.
#include <gtest/gtest.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bitmap/KelpBitMapInfo.h"
#include "common/KelpLog.h"
#include "handler/DUVBufferHandlerKelpImpl.h"
#include "tests/support/CapturingLogWriter.h"
#include "tests/support/LockHoldRecorder.h"
#include "tests/support/PipelineBuffers.h"

namespace {

constexpr ULONGLONG kSector = 16;
constexpr uint64_t kSectorCount = 4096;
constexpr int kRounds = 8;

char payloadByte(uint64_t position) { return static_cast<char>(position % 251 + 1); }

// Restores one extent of alternating one-sector runs, holes in the even
// sectors and data in the odd ones, once `go` is set.
void restoreAlternating(DirectIOContext* context, const std::atomic<bool>* go) {
  DUVBufferHandlerKelpImpl handler;
  handler.setContext(context);
  std::vector<char> hole = holeBuffer(static_cast<uint32_t>(kSector));
  std::string payload(kSector, '\0');
  std::vector<char> data;
  while (!go->load()) {
  }
  for (uint64_t s = 0; s < kSectorCount; ++s) {
    if (s % 2 == 0) {
      handler.OnBufferPlHoleHyperVExtent(hole.data());
    } else {
      for (uint64_t i = 0; i < kSector; ++i) payload[i] = payloadByte(s * kSector + i);
      data.clear();
      appendDataBuffer(data, payload.data(), payload.size());
      handler.OnBufferPlDataHyperVExtent(data.data(), kSector);
    }
  }
}

TEST(HyperVConcurrency, TwoHandlersSharingABitmapLoseNoUpdate) {
  CapturingLogWriter::Scope log{kLogError};
  LockHoldRecorder holds;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    KelpBitMapInfo bitmap(kSectorCount / 8, kSector);
    for (uint64_t s = 1; s < kSectorCount; s += 2) bitmap.SetBit(s);
    const long holdsBefore = holds.entered();

    std::vector<char> marking(kSectorCount * kSector, 'x');
    std::vector<char> filling(kSectorCount * kSector, 'x');
    DirectIOContext markingContext{};
    markingContext.buffer = marking.data();
    markingContext.bitmap = &bitmap;
    markingContext.hyperVExtents = 1;
    DirectIOContext fillingContext = markingContext;
    fillingContext.buffer = filling.data();
    fillingContext.fillHolesOnly = 1;

    std::atomic<bool> go{false};
    std::thread marker(restoreAlternating, &markingContext, &go);
    std::thread filler(restoreAlternating, &fillingContext, &go);
    go = true;
    marker.join();
    filler.join();

    for (uint64_t s = 0; s < kSectorCount; ++s) {
      ASSERT_EQ(bitmap.IsBitSet(s), s % 2 == 0) << "sector " << s;
      for (uint64_t i = s * kSector; i < (s + 1) * kSector; ++i) {
        ASSERT_EQ(marking[i], s % 2 == 0 ? 0 : payloadByte(i)) << "marking byte " << i;
        ASSERT_EQ(filling[i], s % 2 == 0 ? 'x' : payloadByte(i)) << "filling byte " << i;
      }
    }
    // Marker: one SetBit per even sector. Filler: IsBitSet and UnsetBit per
    // odd sector. The final check above adds one IsBitSet per sector.
    EXPECT_EQ(holds.entered() - holdsBefore,
              static_cast<long>(kSectorCount / 2 * 3 + kSectorCount));
  }
  EXPECT_EQ(holds.entered(), holds.left());
  EXPECT_EQ(holds.deepestNesting(), 1);
}

}  // namespace
