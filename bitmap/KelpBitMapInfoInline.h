// Inline definitions of KelpBitMapInfo's bit operations, for the library's
// own per-sector loops and for the exported operations, which call them.
// Library-internal: not installed. Threading and ranges as in
// bitmap/KelpBitMapInfo.h: each operation holds the bitmap's lock for its one
// byte access and nothing else, and ignores a bit beyond the array.
#ifndef KELP_BITMAP_KELPBITMAPINFOINLINE_H_
#define KELP_BITMAP_KELPBITMAPINFOINLINE_H_

#include "bitmap/KelpBitMapInfo.h"
#include "bitmap/ZrCriticalSectionLock.h"

namespace kelp_bitmap {

constexpr ULONGLONG kBitsPerByte = 8;

// Where bit n lies: its byte (null beyond the array) and its mask.
struct BitPlace {
  unsigned char* byte;
  unsigned char mask;
};

inline BitPlace placeOf(const BitArray& array, ULONGLONG n) {
  const ULONGLONG byteIndex = n / kBitsPerByte;
  if (byteIndex >= array.byteCount) return {nullptr, 0};
  return {array.bits + byteIndex, static_cast<unsigned char>(1u << (n % kBitsPerByte))};
}

}  // namespace kelp_bitmap

// The bit storage never moves after construction, so each operation finds its
// byte and mask first and holds the lock for the byte access alone.

bool KelpBitMapInfo::IsBitSetInline(ULONGLONG n) {
  const kelp_bitmap::BitPlace place = kelp_bitmap::placeOf(*bitArray, n);
  if (place.byte == nullptr) return false;
  unsigned char value;
  {
    ZrCriticalSectionLock hold(&lock);
    value = *place.byte;
  }
  return (value & place.mask) != 0;
}

void KelpBitMapInfo::SetBitInline(ULONGLONG n) {
  const kelp_bitmap::BitPlace place = kelp_bitmap::placeOf(*bitArray, n);
  if (place.byte == nullptr) return;
  ZrCriticalSectionLock hold(&lock);
  *place.byte |= place.mask;
}

void KelpBitMapInfo::UnsetBitInline(ULONGLONG n) {
  const kelp_bitmap::BitPlace place = kelp_bitmap::placeOf(*bitArray, n);
  if (place.byte == nullptr) return;
  ZrCriticalSectionLock hold(&lock);
  *place.byte &= static_cast<unsigned char>(~place.mask);
}

#endif  // KELP_BITMAP_KELPBITMAPINFOINLINE_H_
