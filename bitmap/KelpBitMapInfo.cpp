#include "bitmap/KelpBitMapInfo.h"

#include <string.h>

#include <memory>
#include <new>

#include "bitmap/KelpBitMapInfoInline.h"
#include "common/KelpLog.h"

namespace {

const char kConstructorFunction[] = "KelpBitMapInfo::KelpBitMapInfo(ULONGLONG, ULONGLONG)";
constexpr int kNoArrayLine = 15;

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

bool KelpBitMapInfo::IsBitSet(ULONGLONG n) { return IsBitSetInline(n); }

void KelpBitMapInfo::SetBit(ULONGLONG n) { SetBitInline(n); }

void KelpBitMapInfo::UnsetBit(ULONGLONG n) { UnsetBitInline(n); }

ZrCriticalSection* KelpBitMapInfo::GetLock() { return &lock; }
