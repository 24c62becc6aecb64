// The sector bitmap under an allocator that reports exhaustion by a null
// result instead of throwing. This program replaces the global allocation
// functions with ones that return null for one chosen request size while a
// test asks for it, so it runs apart from the other unit tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <new>
#include <string>

#include "bitmap/KelpBitMapInfo.h"
#include "common/KelpLog.h"
#include "host/ZrCriticalSectionH.h"
#include "tests/support/CapturingLogWriter.h"

namespace {

std::atomic<size_t> refusedScalarSize{0};
std::atomic<size_t> refusedArraySize{0};

void* allocate(size_t size) {
  void* p = malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Refuses the chosen request sizes while in scope.
class RefuseAllocations {
 public:
  RefuseAllocations(size_t scalarSize, size_t arraySize) {
    refusedScalarSize = scalarSize;
    refusedArraySize = arraySize;
  }
  ~RefuseAllocations() {
    refusedScalarSize = 0;
    refusedArraySize = 0;
  }
};

}  // namespace

void* operator new(size_t size) {
  if (size == refusedScalarSize.load()) return nullptr;
  return allocate(size);
}
void* operator new[](size_t size) {
  if (size == refusedArraySize.load()) return nullptr;
  return allocate(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return malloc(size ? size : 1); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return malloc(size ? size : 1);
}
// The replacements allocate with malloc, so they release with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }

namespace {

constexpr ULONGLONG kSectorSize = 512;
constexpr ULONGLONG kRefusedBytes = 12345;

TEST(KelpBitMapNullAlloc, NoArrayLeavesAnEmptyBitmapAfterAnUnguardedMessage) {
  CapturingLogWriter::Scope log{kLogError - 1};
  LoggedMessage message{};
  {
    RefuseAllocations refuse(0, kRefusedBytes);
    KelpBitMapInfo bitmap(kRefusedBytes, kSectorSize);
    EXPECT_EQ(bitmap.Size(), 0u);
    EXPECT_EQ(bitmap.GetSectorSize(), kSectorSize);
    for (ULONGLONG n : {0ull, 7ull, 8 * kRefusedBytes - 1}) {
      bitmap.SetBit(n);
      EXPECT_FALSE(bitmap.IsBitSet(n));
      bitmap.UnsetBit(n);
    }
  }
  ASSERT_EQ(log->messages().size(), 1u);
  message = log->messages()[0];
  EXPECT_EQ(log->levelQueries(), 0);
  EXPECT_EQ(message.level, kLogError);
  EXPECT_EQ(message.function, "KelpBitMapInfo::KelpBitMapInfo(ULONGLONG, ULONGLONG)");
  EXPECT_EQ(message.line, 15);
  EXPECT_EQ(message.format, "Cannot allocate %llu bytes of non-paged pool memory for bitmap");
  EXPECT_EQ(message.text, "Cannot allocate 12345 bytes of non-paged pool memory for bitmap");
}

TEST(KelpBitMapNullAlloc, NoRecordFailsTheConstructionWithBadAlloc) {
  RefuseAllocations refuse(sizeof(BitArray), 0);
  EXPECT_THROW(KelpBitMapInfo(4, kSectorSize), std::bad_alloc);
}

TEST(KelpBitMapNullAlloc, NoHostLockThrowsTheText) {
  RefuseAllocations refuse(sizeof(ZrCriticalSectionH), 0);
  try {
    KelpBitMapInfo bitmap(4, kSectorSize);
    ADD_FAILURE() << "constructed without a host lock";
  } catch (const char* text) {
    EXPECT_EQ(std::string(text), "Not enough memory to initialize ZrCriticalSection");
  }
}

}  // namespace
