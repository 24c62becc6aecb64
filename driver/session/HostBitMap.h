// The sector bitmap of a Hyper-V extent merge, created on the host's side.
//
// A host that merges extents creates a KelpBitMapInfo(byteCount, sectorSize),
// puts its address in DirectIOContext::bitmap and destroys it after the last
// pass. The driver links nothing of the plug-in, so it builds the object from
// the plug-in's own exported constructor and destructor, found with dlsym, in
// storage of the object's size that this class owns. The plug-in's handler is
// the only one to touch the bits.
//
// Errors: create() returns false with a message in error() when the plug-in
// lacks the symbols; an exception from the constructor (std::bad_alloc, or
// the lock's const char* text) passes to the caller. One thread at a time.
#ifndef KELP_DRIVER_SESSION_HOSTBITMAP_H_
#define KELP_DRIVER_SESSION_HOSTBITMAP_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

class KelpBitMapInfo;
class PluginLoader;

class HostBitMap {
 public:
  // The exported object's layout: virtual table pointer, BitArray pointer,
  // 64-bit sector size and the lock, which holds one pointer.
  static constexpr size_t kObjectSize = 4 * sizeof(void*);

  HostBitMap() = default;
  ~HostBitMap();
  HostBitMap(const HostBitMap&) = delete;
  HostBitMap& operator=(const HostBitMap&) = delete;

  // One bit per sector of an extent of extentBytes bytes.
  static uint64_t byteCountFor(uint64_t extentBytes, uint64_t sectorSize);

  bool create(const PluginLoader& plugin, uint64_t byteCount, uint64_t sectorSize);
  const std::string& error() const { return error_; }

  // Clears every bit, so one bitmap serves extent after extent of the same
  // size or smaller; a merge that leaves sectors marked (where no input had
  // data) starts its next window from a clean map. Nothing after create().
  void clear();

  // The bitmap for DirectIOContext::bitmap; null before create().
  KelpBitMapInfo* get() const { return constructed_ ? object() : nullptr; }

 private:
  typedef void (*ConstructorFn)(void* self, unsigned long long byteCount,
                                unsigned long long sectorSize);
  typedef void (*DestructorFn)(void* self);

  KelpBitMapInfo* object() const {
    return reinterpret_cast<KelpBitMapInfo*>(const_cast<unsigned char*>(storage_));
  }

  alignas(alignof(max_align_t)) unsigned char storage_[kObjectSize] = {};
  DestructorFn destructor_ = nullptr;
  bool constructed_ = false;
  std::string error_;
};

#endif  // KELP_DRIVER_SESSION_HOSTBITMAP_H_
