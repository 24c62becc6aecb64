#include "AllocationFaults.h"

#include <stddef.h>

#include <atomic>

namespace {
std::atomic<int> g_failuresLeft(0);
std::atomic<int> g_callsSeen(0);
}  // namespace

extern "C" void* __real_calloc(size_t count, size_t size);

extern "C" void* __wrap_calloc(size_t count, size_t size) {
  ++g_callsSeen;
  int left = g_failuresLeft.load();
  while (left > 0) {
    if (g_failuresLeft.compare_exchange_weak(left, left - 1)) return nullptr;
  }
  return __real_calloc(count, size);
}

void failNextCallocs(int count) {
  g_callsSeen = 0;
  g_failuresLeft = count;
}

int callocCallsSeen() { return g_callsSeen.load(); }
