// The sector bitmap of Hyper-V extent mode: one bit per sector of the extent
// being restored, the sector size, and the lock that guards the bits.
//
// The host creates the bitmap, puts its address in the context's `bitmap`
// field, shares it between the handlers of several threads if it likes, and
// destroys it once no handler uses it; the library never creates or destroys
// one. A normal pass sets the bit of each sector in which a hole chunk begins;
// a fill-holes-only pass tests a chunk's bit and clears it once it has filled
// the chunk. Merges are exact only when holes and data runs start and end on
// sector boundaries: a chunk is marked, tested and cleared by the sector that
// holds its first byte, so a sector in which an unaligned hole merely ends
// stays unmarked (its zeros are never filled), a sector in which one begins is
// marked whole (a later pass may overwrite newer bytes in front of the hole),
// and a fill-pass chunk that spills into the next sector is copied or skipped
// whole by its first sector's bit.
//
// Bit n is bit (n mod 8), counted from the least significant, of byte n / 8.
// IsBitSet, SetBit and UnsetBit may be called from any thread: each holds the
// bitmap's lock for its one byte access and nothing else, so concurrent
// updates of bits in the same byte are never lost. A bit number at or beyond
// 8 x Size() is ignored (IsBitSet answers false). Nothing here reports an
// error: allocation failures throw out of the constructor, and an allocator
// that yields no array leaves an empty bitmap (Size() 0) after an error
// message. The field order and the virtual slots are shared with the host.
#ifndef KELP_BITMAP_KELPBITMAPINFO_H_
#define KELP_BITMAP_KELPBITMAPINFO_H_

#include "bitmap/ZrCriticalSection.h"
#include "common/KelpExport.h"
#include "host/HostTypes.h"

// The bit storage: `byteCount` bytes at `bits`, owned by the bitmap.
struct BitArray {
  ULONGLONG byteCount;
  unsigned char* bits;
};

class KELP_API KelpBitMapInfo {
 public:
  // Allocates `byteCount` zeroed bytes (8 x byteCount sector bits) and stores
  // `sectorSize` as given; neither is validated.
  KelpBitMapInfo(ULONGLONG byteCount, ULONGLONG sectorSize);
  virtual ~KelpBitMapInfo();
  KelpBitMapInfo(const KelpBitMapInfo&) = delete;
  KelpBitMapInfo& operator=(const KelpBitMapInfo&) = delete;

  // The size of the bit array in bytes (not bits).
  virtual ULONGLONG Size() { return bitArray->byteCount; }

  bool IsBitSet(ULONGLONG n);
  void SetBit(ULONGLONG n);
  void UnsetBit(ULONGLONG n);

  // The same three operations, with the same range test and the same lock
  // hold, for the library's own per-sector loops (the Hyper-V merge), which
  // inline them so that a sector costs no calls besides the lock's. Defined
  // in bitmap/KelpBitMapInfoInline.h; not exported, not for hosts.
  __attribute__((visibility("hidden"))) inline bool IsBitSetInline(ULONGLONG n);
  __attribute__((visibility("hidden"))) inline void SetBitInline(ULONGLONG n);
  __attribute__((visibility("hidden"))) inline void UnsetBitInline(ULONGLONG n);

  ULONGLONG GetSectorSize() { return sectorSize; }
  // The lock the bit operations take, for users that guard more than one bit
  // operation of their own. Never entered by this library outside them.
  ZrCriticalSection* GetLock();

 private:
  BitArray* bitArray;
  ULONGLONG sectorSize;
  ZrCriticalSection lock;
};

#endif  // KELP_BITMAP_KELPBITMAPINFO_H_
