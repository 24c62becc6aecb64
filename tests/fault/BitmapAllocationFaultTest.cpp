// The sector bitmap's constructor makes three allocations: the host lock, the
// BitArray record and the bit array. Each is made to throw in turn: the
// exception leaves the constructor, and whatever was already made, the host
// lock included, is released on the way out.
#include <gtest/gtest.h>

#include <iterator>
#include <new>

#include "bitmap/KelpBitMapInfo.h"
#include "host/ZrCriticalSectionH.h"
#include "tests/support/AllocationFaults.h"

namespace {

constexpr ULONGLONG kByteCount = 1000;  // a size no other allocation asks for
constexpr ULONGLONG kSectorSize = 512;

struct ConstructorAllocation {
  const char* what;
  int skip;  // allocations that succeed before it
  size_t size;
};

const ConstructorAllocation kAllocations[] = {
    {"host lock", 0, sizeof(ZrCriticalSectionH)},
    {"BitArray record", 1, sizeof(BitArray)},
    {"bit array", 2, kByteCount},
};

TEST(BitmapAllocationFault, EachAllocationThrowsOutAndNothingLeaks) {
  for (const ConstructorAllocation& allocation : kAllocations) {
    SCOPED_TRACE(allocation.what);
    const long liveBefore = liveOperatorNewBlocks();
    failOperatorNewAfter(allocation.skip);
    EXPECT_THROW(KelpBitMapInfo(kByteCount, kSectorSize), std::bad_alloc);
    failOperatorNewAfter(-1);
    EXPECT_TRUE(operatorNewFailed());
    EXPECT_EQ(failedOperatorNewSize(), allocation.size);
    EXPECT_EQ(liveOperatorNewBlocks(), liveBefore);
  }

  // With every allocation granted the bitmap works, and its destructor
  // returns all three blocks.
  const long liveBefore = liveOperatorNewBlocks();
  failOperatorNewAfter(static_cast<int>(std::size(kAllocations)));
  {
    KelpBitMapInfo bitmap(kByteCount, kSectorSize);
    EXPECT_FALSE(operatorNewFailed());
    EXPECT_EQ(liveOperatorNewBlocks(), liveBefore + static_cast<long>(std::size(kAllocations)));
    bitmap.SetBit(8 * kByteCount - 1);
    EXPECT_TRUE(bitmap.IsBitSet(8 * kByteCount - 1));
  }
  failOperatorNewAfter(-1);
  EXPECT_EQ(liveOperatorNewBlocks(), liveBefore);
}

}  // namespace
