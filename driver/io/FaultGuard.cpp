#include "driver/io/FaultGuard.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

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

Region g_input;
char g_tempPath[kMaxPath];
volatile sig_atomic_t g_hasTemp = 0;
bool g_installed = false;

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
  if (holds(g_input, address)) {
    say(g_input.path);
    say(": input became shorter while it was read\n");
  } else {
    say("bus error outside the mapped input\n");
  }
  if (g_hasTemp) unlink(g_tempPath);
  _exit(kExitFailure);
}

}  // namespace

void FaultGuard::install() {
  if (g_installed) return;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = onBusError;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
  g_installed = true;
}

void FaultGuard::watchInput(const char* path, const void* begin, size_t length) {
  g_input.active = 0;
  copyPath(g_input.path, path);
  g_input.begin = static_cast<const char*>(begin);
  g_input.length = length;
  g_input.active = 1;
}

void FaultGuard::forgetInput() { g_input.active = 0; }

void FaultGuard::watchOutput(const char* tempPath) {
  g_hasTemp = 0;
  copyPath(g_tempPath, tempPath);
  g_hasTemp = 1;
}

void FaultGuard::forgetOutput() { g_hasTemp = 0; }
