#include "driver/session/HostBitMap.h"

#include <string.h>

#include "bitmap/KelpBitMapInfo.h"
#include "driver/session/PluginLoader.h"

// The driver only reaches the bitmap through dlsym; its storage must still
// match the exported class.
static_assert(sizeof(KelpBitMapInfo) == HostBitMap::kObjectSize,
              "HostBitMap storage must match the exported class");

namespace {

// The exported object's fields in their order, for clear(): the bit storage
// hangs off the pointer that follows the virtual table pointer.
struct BitMapLayout {
  void* vtable;
  BitArray* bitArray;
  unsigned long long sectorSize;
  void* lock;
};
static_assert(sizeof(BitMapLayout) == HostBitMap::kObjectSize,
              "the layout clear() reads must be the exported class's");

// KelpBitMapInfo::KelpBitMapInfo(ULONGLONG, ULONGLONG) and ~KelpBitMapInfo(),
// complete-object forms.
constexpr const char* kConstructorName = "_ZN14KelpBitMapInfoC1Eyy";
constexpr const char* kDestructorName = "_ZN14KelpBitMapInfoD1Ev";
constexpr uint64_t kBitsPerByte = 8;

}  // namespace

HostBitMap::~HostBitMap() {
  if (constructed_) destructor_(storage_);
}

uint64_t HostBitMap::byteCountFor(uint64_t extentBytes, uint64_t sectorSize) {
  uint64_t sectors = extentBytes / sectorSize + (extentBytes % sectorSize != 0);
  return sectors / kBitsPerByte + (sectors % kBitsPerByte != 0);
}

bool HostBitMap::create(const PluginLoader& plugin, uint64_t byteCount, uint64_t sectorSize) {
  auto constructor = reinterpret_cast<ConstructorFn>(plugin.symbol(kConstructorName));
  auto destructor = reinterpret_cast<DestructorFn>(plugin.symbol(kDestructorName));
  if (constructor == nullptr || destructor == nullptr) {
    error_ = "the plug-in exports no sector bitmap (KelpBitMapInfo constructor and destructor)";
    return false;
  }
  constructor(storage_, byteCount, sectorSize);
  destructor_ = destructor;
  constructed_ = true;
  return true;
}

void HostBitMap::clear() {
  if (!constructed_) return;
  const BitArray* bits = reinterpret_cast<const BitMapLayout*>(storage_)->bitArray;
  memset(bits->bits, 0, static_cast<size_t>(bits->byteCount));
}
