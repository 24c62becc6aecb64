#include "driver/io/FaultGuard.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr int kExitFailure = 1;
// Paths are cut to this length in the handler's copies.
constexpr size_t kMaxPath = 4096;

struct Region {
  char path[kMaxPath];
  const char* begin;
  size_t length;
  volatile sig_atomic_t active;
};

// A bus error is raised in the thread that touched the page, so each thread
// watches its own input region.
thread_local Region t_input;

// The temporary outputs being written, one slot per thread that writes one
// (the workers of a set restore); a fault removes them all. A slot is free,
// claimed (its path being written) or active.
enum SlotState : int { kFree, kClaimed, kActive };
constexpr int kOutputSlots = 512;
char g_tempPaths[kOutputSlots][kMaxPath];
std::atomic<int> g_slotStates[kOutputSlots];
static_assert(std::atomic<int>::is_always_lock_free, "slot states are read in a signal handler");
// The slot of this thread's output; -1 when it watches none.
thread_local int t_slot = -1;
std::atomic<bool> g_installed{false};

void copyPath(char* to, const char* from) {
  strncpy(to, from, kMaxPath - 1);
  to[kMaxPath - 1] = '\0';
}

bool holds(const Region& region, const char* address) {
  return region.active && address >= region.begin && address < region.begin + region.length;
}

void say(const char* text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t n = write(STDERR_FILENO, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void onBusError(int, siginfo_t* info, void*) {
  const char* address = static_cast<const char*>(info->si_addr);
  say("kelp-restore: ");
  if (holds(t_input, address)) {
    say(t_input.path);
    say(": input became shorter while it was read\n");
  } else {
    say("bus error outside the mapped input\n");
  }
  for (int slot = 0; slot < kOutputSlots; ++slot) {
    if (g_slotStates[slot].load() == kActive) unlink(g_tempPaths[slot]);
  }
  _exit(kExitFailure);
}

}  // namespace

void FaultGuard::install() {
  if (g_installed.exchange(true)) return;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = onBusError;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}

void FaultGuard::watchInput(const char* path, const void* begin, size_t length) {
  t_input.active = 0;
  copyPath(t_input.path, path);
  t_input.begin = static_cast<const char*>(begin);
  t_input.length = length;
  t_input.active = 1;
}

void FaultGuard::forgetInput() { t_input.active = 0; }

void FaultGuard::watchOutput(const char* tempPath) {
  // A thread's newer output replaces its older one in its slot.
  if (t_slot >= 0) {
    g_slotStates[t_slot].store(kClaimed);
  } else {
    for (int slot = 0; slot < kOutputSlots && t_slot < 0; ++slot) {
      int expected = kFree;
      if (g_slotStates[slot].compare_exchange_strong(expected, kClaimed)) t_slot = slot;
    }
    if (t_slot < 0) return;  // more writers than slots: this output is not removed on a fault
  }
  copyPath(g_tempPaths[t_slot], tempPath);
  g_slotStates[t_slot].store(kActive);
}

void FaultGuard::forgetOutput() {
  if (t_slot < 0) return;
  g_slotStates[t_slot].store(kFree);
  t_slot = -1;
}
