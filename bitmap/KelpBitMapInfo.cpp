#include "bitmap/KelpBitMapInfo.h"

#include <string.h>

#include <memory>
#include <new>

#include "bitmap/ZrCriticalSectionLock.h"
#include "common/KelpLog.h"

namespace {

const char kConstructorFunction[] = "KelpBitMapInfo::KelpBitMapInfo(ULONGLONG, ULONGLONG)";
constexpr int kNoArrayLine = 15;

constexpr ULONGLONG kBitsPerByte = 8;

}  // namespace

KelpBitMapInfo::KelpBitMapInfo(ULONGLONG byteCount, ULONGLONG sectorSizeIn)
    : bitArray(nullptr), sectorSize(sectorSizeIn) {
  // This file is built with -fcheck-new, so the null tests below survive. An
  // allocator that reports exhaustion by a null result instead of throwing
  // fails the construction when it yields no record, and leaves an empty
  // bitmap when it yields no array; nothing is written through null.
  std::unique_ptr<BitArray> record(new BitArray());
  if (record == nullptr) throw std::bad_alloc();
  record->bits = new unsigned char[byteCount];
  if (record->bits == nullptr) {
    KELP_LOG_ALWAYS(kConstructorFunction, kNoArrayLine,
                    "Cannot allocate %llu bytes of non-paged pool memory for bitmap", byteCount);
  } else {
    memset(record->bits, 0, byteCount);
    record->byteCount = byteCount;
  }
  bitArray = record.release();
}

KelpBitMapInfo::~KelpBitMapInfo() {
  if (bitArray != nullptr) {
    delete[] bitArray->bits;
    delete bitArray;
  }
}

// The bit storage never moves after construction, so each operation finds
// its byte and mask first and holds the lock for the byte access alone.

bool KelpBitMapInfo::IsBitSet(ULONGLONG n) {
  const ULONGLONG byteIndex = n / kBitsPerByte;
  if (byteIndex >= bitArray->byteCount) return false;
  const unsigned char* const byte = bitArray->bits + byteIndex;
  const unsigned int shift = n % kBitsPerByte;
  unsigned char value;
  {
    ZrCriticalSectionLock hold(&lock);
    value = *byte;
  }
  return ((value >> shift) & 1u) != 0;
}

void KelpBitMapInfo::SetBit(ULONGLONG n) {
  const ULONGLONG byteIndex = n / kBitsPerByte;
  if (byteIndex >= bitArray->byteCount) return;
  unsigned char* const byte = bitArray->bits + byteIndex;
  const unsigned char mask = static_cast<unsigned char>(1u << (n % kBitsPerByte));
  ZrCriticalSectionLock hold(&lock);
  *byte |= mask;
}

void KelpBitMapInfo::UnsetBit(ULONGLONG n) {
  const ULONGLONG byteIndex = n / kBitsPerByte;
  if (byteIndex >= bitArray->byteCount) return;
  unsigned char* const byte = bitArray->bits + byteIndex;
  const unsigned char mask = static_cast<unsigned char>(1u << (n % kBitsPerByte));
  ZrCriticalSectionLock hold(&lock);
  *byte &= static_cast<unsigned char>(~mask);
}

ZrCriticalSection* KelpBitMapInfo::GetLock() { return &lock; }
