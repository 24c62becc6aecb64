// The sector bitmap: bit numbering, its edges, its layout shared with the
// host, and the lock each bit operation holds.
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <vector>

#include "bitmap/KelpBitMapInfo.h"
#include "bitmap/ZrCriticalSectionLock.h"
#include "common/KelpLog.h"
#include "tests/support/CapturingLogWriter.h"
#include "tests/support/LockHoldRecorder.h"

// BitArray must keep byteCount at offset 0 and the bits pointer at offset 8, and KelpBitMapInfo
// must stay 32 bytes; arrayBytes and the layout test read through these raw offsets, so a moved
// field fails here at compile time first.
static_assert(offsetof(BitArray, byteCount) == 0, "byteCount first");
static_assert(offsetof(BitArray, bits) == 8, "bits second");
static_assert(sizeof(BitArray) == 16, "two 64-bit fields");
static_assert(sizeof(KelpBitMapInfo) == 32, "vptr, bitArray, sectorSize, lock");

namespace {

constexpr ULONGLONG kSectorSize = 512;

// Copies sizeof(T) bytes from object plus offset with memcpy, so a pointer or integer can be read
// at a raw offset with no alignment or aliasing cast.
template <typename T>
T readAt(const void* object, size_t offset) {
  T value;
  memcpy(&value, static_cast<const char*>(object) + offset, sizeof value);
  return value;
}

// The bytes of the bitmap's array, read through the layout the host sees.
std::vector<unsigned char> arrayBytes(const KelpBitMapInfo& bitmap) {
  // Offset 8 holds a pointer to the BitArray record rather than the record itself; the copy takes
  // byteCount bytes from bits, so it is empty when byteCount is 0.
  const BitArray* record = readAt<const BitArray*>(&bitmap, 8);
  return std::vector<unsigned char>(record->bits, record->bits + record->byteCount);
}

TEST(KelpBitMapInfo, FieldsAndVirtualSlotsSitWhereTheHostExpectsThem) {
  KelpBitMapInfo bitmap(4, kSectorSize);
  void* const* vtable = readAt<void* const*>(&bitmap, 0);
  const BitArray* record = readAt<const BitArray*>(&bitmap, 8);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->byteCount, 4u);
  EXPECT_EQ(readAt<ULONGLONG>(&bitmap, 16), kSectorSize);
  // The lock sits inside the object at offset 24, so GetLock returns an address within the bitmap,
  // not a separate allocation.
  EXPECT_EQ(reinterpret_cast<char*>(bitmap.GetLock()), reinterpret_cast<char*>(&bitmap) + 24);
  // Slots 0 and 1 are the destructor's two forms; Size follows.
  auto size = reinterpret_cast<ULONGLONG (*)(KelpBitMapInfo*)>(vtable[2]);
  EXPECT_EQ(size(&bitmap), 4u);
}

TEST(KelpBitMapInfo, FreshBitmapIsClearAndReportsItsSizes) {
  KelpBitMapInfo bitmap(4, kSectorSize);
  EXPECT_EQ(bitmap.Size(), 4u);
  EXPECT_EQ(bitmap.GetSectorSize(), kSectorSize);
  // Four bytes give bits 0 through 31, and every one must read clear.
  for (ULONGLONG n = 0; n < 32; ++n) EXPECT_FALSE(bitmap.IsBitSet(n)) << n;
  EXPECT_EQ(arrayBytes(bitmap), std::vector<unsigned char>(4, 0));
}

struct BitCase {
  ULONGLONG bit;
  size_t byte;
  unsigned char value;
};

TEST(KelpBitMapInfo, BitNLivesAtPositionNMod8OfByteNDiv8) {
  // Bit n is mask 1 << (n % 8) in byte n / 8, least significant bit first: bit 9 goes to byte 1 as
  // 0x02, and bit 31 goes to byte 3 as 0x80.
  const BitCase cases[] = {
      {0, 0, 0x01}, {7, 0, 0x80}, {8, 1, 0x01}, {9, 1, 0x02}, {31, 3, 0x80},
  };
  for (const BitCase& c : cases) {
    // A fresh bitmap for each case, so the expected bytes hold exactly one set bit.
    KelpBitMapInfo bitmap(4, kSectorSize);
    bitmap.SetBit(c.bit);
    std::vector<unsigned char> expected(4, 0);
    expected[c.byte] = c.value;
    EXPECT_EQ(arrayBytes(bitmap), expected) << "bit " << c.bit;
    for (ULONGLONG n = 0; n < 32; ++n) {
      // IsBitSet answers 1, never the mask.
      EXPECT_EQ(static_cast<int>(bitmap.IsBitSet(n)), n == c.bit ? 1 : 0) << c.bit << " " << n;
    }
    // Clearing the one set bit must return all four bytes to zero.
    bitmap.UnsetBit(c.bit);
    EXPECT_EQ(arrayBytes(bitmap), std::vector<unsigned char>(4, 0)) << "bit " << c.bit;
  }
}

TEST(KelpBitMapInfo, SetAndUnsetChangeOnlyTheirBitAndAreIdempotent) {
  KelpBitMapInfo bitmap(2, kSectorSize);
  bitmap.SetBit(8);
  bitmap.SetBit(10);
  bitmap.SetBit(9);
  bitmap.SetBit(9);  // already set
  // Bits 8, 10 and 9 all fall in byte 1 as 0x01 | 0x04 | 0x02 = 0x07; setting 9 a second time
  // changes nothing.
  EXPECT_EQ(arrayBytes(bitmap), (std::vector<unsigned char>{0x00, 0x07}));
  bitmap.UnsetBit(9);
  EXPECT_FALSE(bitmap.IsBitSet(9));
  EXPECT_TRUE(bitmap.IsBitSet(8));
  EXPECT_TRUE(bitmap.IsBitSet(10));
  bitmap.UnsetBit(9);  // already clear
  bitmap.UnsetBit(3);
  // Clearing 9 removes 0x02 and leaves 0x05; clearing 9 again, or bit 3 in the untouched byte 0,
  // changes nothing.
  EXPECT_EQ(arrayBytes(bitmap), (std::vector<unsigned char>{0x00, 0x05}));
}

TEST(KelpBitMapInfo, BitNumbersBeyondTheArrayAreIgnored) {
  // A byteCount of 0 gives an empty array, where every bit number is out of range.
  for (ULONGLONG byteCount : {0ull, 1ull, 4ull}) {
    KelpBitMapInfo bitmap(byteCount, kSectorSize);
    EXPECT_EQ(bitmap.Size(), byteCount);
    const std::vector<unsigned char> before = arrayBytes(bitmap);
    // For 4 bytes the valid bits are 0 to 31, so this checks 32, 39, 40 and the largest 64-bit
    // value.
    for (ULONGLONG n : {8 * byteCount, 8 * byteCount + 7, 8 * byteCount + 8, ~0ull}) {
      bitmap.SetBit(n);
      EXPECT_FALSE(bitmap.IsBitSet(n)) << byteCount << " " << n;
      bitmap.UnsetBit(n);
    }
    // Out-of-range sets and unsets must leave every existing byte as it was.
    EXPECT_EQ(arrayBytes(bitmap), before);
  }
}

TEST(KelpBitMapInfo, ZeroSectorSizeIsStoredUnchanged) {
  KelpBitMapInfo bitmap(1, 0);
  EXPECT_EQ(bitmap.GetSectorSize(), 0u);
}

TEST(KelpBitMapInfo, EachBitOperationHoldsTheLockOnceAndAloneAndNothingElseDoes) {
  // At kLogTrace any message would be captured, and the test expects none from construction or
  // from bit operations.
  CapturingLogWriter::Scope log{kLogTrace};
  LockHoldRecorder holds;
  KelpBitMapInfo bitmap(4, kSectorSize);
  EXPECT_EQ(holds.entered(), 0);
  bitmap.Size();
  bitmap.GetSectorSize();
  bitmap.GetLock();
  // Size, GetSectorSize and GetLock read their fields without entering the lock.
  EXPECT_EQ(holds.entered(), 0);
  bitmap.SetBit(3);
  EXPECT_EQ(holds.entered(), 1);
  EXPECT_TRUE(bitmap.IsBitSet(3));
  EXPECT_EQ(holds.entered(), 2);
  bitmap.UnsetBit(3);
  EXPECT_EQ(holds.entered(), 3);
  EXPECT_EQ(holds.left(), 3);
  // A deepest nesting of 1 means no operation enters the lock while it already holds it.
  EXPECT_EQ(holds.deepestNesting(), 1);
  EXPECT_TRUE(log->messages().empty());
}

TEST(KelpBitMapInfo, GetLockGivesTheLockTheBitOperationsTake) {
  KelpBitMapInfo bitmap(1, kSectorSize);
  KelpBitMapInfo other(1, kSectorSize);
  LockHoldRecorder holds;
  { ZrCriticalSectionLock hold(bitmap.GetLock()); }
  const ZrCriticalSectionH* viaGetLock = holds.lastEntered();
  other.SetBit(0);
  // other has its own lock, so its SetBit enters a different section.
  EXPECT_NE(holds.lastEntered(), viaGetLock);
  bitmap.SetBit(0);
  EXPECT_EQ(holds.lastEntered(), viaGetLock);
  // The three entries are the explicit hold, other.SetBit and bitmap.SetBit.
  EXPECT_EQ(holds.entered(), 3);
  EXPECT_EQ(holds.left(), 3);
}

TEST(ZrCriticalSectionLock, NullSectionEntersAndLeavesNothing) {
  LockHoldRecorder holds;
  { ZrCriticalSectionLock hold(nullptr); }
  EXPECT_EQ(holds.entered(), 0);
  EXPECT_EQ(holds.left(), 0);
}

}  // namespace
