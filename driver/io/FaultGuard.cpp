#include "driver/io/FaultGuard.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "driver/io/PendingOutput.h"

namespace {

constexpr int kExitFailure = 1;
// Paths are cut to this length in the handler's copy.
constexpr size_t kMaxPath = 4096;

struct Region {
  char path[kMaxPath];
  const char* begin;
  size_t length;
  volatile sig_atomic_t active;
};

// A bus error is raised in the thread that touched the page, so each thread
// (a set restore's workers each read their own item) watches its own input.
thread_local Region t_input;
std::atomic<bool> g_installed{false};

void say(const char* text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t n = write(STDERR_FILENO, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void onBusError(int number, siginfo_t* info, void*) {
  if (!FaultGuard::isInputFault(info->si_code, info->si_addr)) {
    // Not ours: the default action, once this handler returns. A fault
    // would repeat at the same instruction anyway; a signal sent from
    // outside would not, hence the raise (held until the handler returns).
    signal(number, SIG_DFL);
    raise(number);
    return;
  }
  say("kelp-restore: ");
  say(t_input.path);
  say(": input became shorter while it was read\n");
  PendingOutput::removeInSignalHandler();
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

bool FaultGuard::isInputFault(int signalCode, const void* address) {
  // Codes of 0 and below (SI_USER, SI_QUEUE, SI_TKILL, ...) come from a
  // process, whatever address it put in the record.
  if (signalCode <= 0 || !t_input.active) return false;
  const char* at = static_cast<const char*>(address);
  return at >= t_input.begin && at < t_input.begin + t_input.length;
}

void FaultGuard::watchInput(const char* path, const void* begin, size_t length) {
  t_input.active = 0;
  strncpy(t_input.path, path, kMaxPath - 1);
  t_input.path[kMaxPath - 1] = '\0';
  t_input.begin = static_cast<const char*>(begin);
  t_input.length = length;
  t_input.active = 1;
}

void FaultGuard::forgetInput() { t_input.active = 0; }
