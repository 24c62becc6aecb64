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
}  // namespace kelp_bitmap

// The bit storage never moves after construction, so each operation finds its
// byte and mask first and holds the lock for the byte access alone.

bool KelpBitMapInfo::IsBitSetInline(ULONGLONG n) {
  const ULONGLONG byteIndex = n / kelp_bitmap::kBitsPerByte;
  if (byteIndex >= bitArray->byteCount) return false;
  const unsigned char* const byte = bitArray->bits + byteIndex;
  const unsigned int shift = n % kelp_bitmap::kBitsPerByte;
  unsigned char value;
  {
    ZrCriticalSectionLock hold(&lock);
    value = *byte;
  }
  return ((value >> shift) & 1u) != 0;
}

void KelpBitMapInfo::SetBitInline(ULONGLONG n) {
  const ULONGLONG byteIndex = n / kelp_bitmap::kBitsPerByte;
  if (byteIndex >= bitArray->byteCount) return;
  unsigned char* const byte = bitArray->bits + byteIndex;
  const unsigned char mask = static_cast<unsigned char>(1u << (n % kelp_bitmap::kBitsPerByte));
  ZrCriticalSectionLock hold(&lock);
  *byte |= mask;
}

void KelpBitMapInfo::UnsetBitInline(ULONGLONG n) {
  const ULONGLONG byteIndex = n / kelp_bitmap::kBitsPerByte;
  if (byteIndex >= bitArray->byteCount) return;
  unsigned char* const byte = bitArray->bits + byteIndex;
  const unsigned char mask = static_cast<unsigned char>(1u << (n % kelp_bitmap::kBitsPerByte));
  ZrCriticalSectionLock hold(&lock);
  *byte &= static_cast<unsigned char>(~mask);
}

#endif  // KELP_BITMAP_KELPBITMAPINFOINLINE_H_
