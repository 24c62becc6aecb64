/*
 * Injects allocation failures for the fault tests. A calloc wrapper returns null for the next few
 * calls, and the global operator new throws std::bad_alloc once after a chosen number of
 * successes. Both counters are atomics decremented by compare-exchange loops, so concurrent
 * callers each use up one step and only one caller sees the operator new failure. Operator new
 * also counts the blocks it has handed out that are still live.
 */
#include "tests/support/AllocationFaults.h"

#include <stddef.h>
#include <stdlib.h>

#include <atomic>
#include <new>

namespace {
std::atomic<int> g_callocFailuresLeft(0);
std::atomic<int> g_callocCallsSeen(0);
// Successful operator new calls left before the armed failure; -1: disarmed.
std::atomic<int> g_newSuccessesLeft(-1);
std::atomic<bool> g_newFailed(false);
std::atomic<size_t> g_failedSize(0);
std::atomic<long> g_liveBlocks(0);

// Example: after failOperatorNewAfter(2), the first two calls move the count from 2 to 1 and then
// to 0, and both succeed. The third call swaps 0 for -1, records its size and throws. That swap
// also disarms the failure.
void* allocateOrThrow(size_t size) {
  int left = g_newSuccessesLeft.load();
  while (left >= 0) {
    if (g_newSuccessesLeft.compare_exchange_weak(left, left - 1)) {
      if (left == 0) {
        g_newFailed = true;
        g_failedSize = size;
        throw std::bad_alloc();
      }
      break;
    }
  }
  void* block = malloc(size > 0 ? size : 1);
  if (block == nullptr) throw std::bad_alloc();
  ++g_liveBlocks;
  return block;
}

// A null delete returns before the count, so g_liveBlocks counts only blocks that allocateOrThrow
// handed out.
void release(void* block) {
  if (block == nullptr) return;
  --g_liveBlocks;
  free(block);
}
}  // namespace

extern "C" void* __real_calloc(size_t count, size_t size);

extern "C" void* __wrap_calloc(size_t count, size_t size) {
  ++g_callocCallsSeen;
  int left = g_callocFailuresLeft.load();
  while (left > 0) {
    if (g_callocFailuresLeft.compare_exchange_weak(left, left - 1)) return nullptr;
  }
  return __real_calloc(count, size);
}

void failNextCallocs(int count) {
  g_callocCallsSeen = 0;
  g_callocFailuresLeft = count;
}

int callocCallsSeen() { return g_callocCallsSeen.load(); }

void failOperatorNewAfter(int skip) {
  if (skip >= 0) g_newFailed = false;
  g_newSuccessesLeft = skip;
}

bool operatorNewFailed() { return g_newFailed.load(); }

size_t failedOperatorNewSize() { return g_failedSize.load(); }

long liveOperatorNewBlocks() { return g_liveBlocks.load(); }

void* operator new(size_t size) { return allocateOrThrow(size); }
void* operator new[](size_t size) { return allocateOrThrow(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, size_t) noexcept { release(block); }
void operator delete[](void* block, size_t) noexcept { release(block); }
