#include "driver/io/InterruptGuard.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "driver/io/PendingOutput.h"

namespace {

// Shells report a process that a signal ended as 128 + its number.
constexpr int kSignalExitBase = 128;

struct Handled {
  int number;
  const char* name;
};
constexpr Handled kHandled[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

std::mutex g_lock;
bool g_installed = false;
// Never destroyed: a signal that comes while the process exits (after main
// returned, as static objects are destroyed) still finds it.
InterruptGuard::Reporter* g_reporter = nullptr;

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const Handled& signal : kHandled) sigaddset(&set, signal.number);
  return set;
}

const char* nameOf(int number) {
  for (const Handled& signal : kHandled)
    if (signal.number == number) return signal.name;
  return "a signal";
}

void waitForSignals() {
  const sigset_t set = handledSignals();
  int number = 0;
  while (sigwait(&set, &number) != 0) {
  }
  // From here on no rename can happen: the output is either removed or in
  // place for good.
  const PendingOutput::Interrupted found = PendingOutput::interrupt();
  InterruptGuard::Reporter reporter;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_reporter != nullptr) reporter = *g_reporter;
  }
  if (reporter) reporter(number, nameOf(number), found);
  _exit(InterruptGuard::exitStatusFor(number));
}

}  // namespace

int InterruptGuard::exitStatusFor(int signalNumber) { return kSignalExitBase + signalNumber; }

bool InterruptGuard::install(Reporter reporter, int* error) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_reporter == nullptr) {
    g_reporter = new Reporter(std::move(reporter));
  } else {
    *g_reporter = std::move(reporter);
  }
  if (g_installed) return true;
  const sigset_t set = handledSignals();
  sigset_t old;
  int status = pthread_sigmask(SIG_BLOCK, &set, &old);
  if (status != 0) {
    *error = status;
    return false;
  }
  try {
    std::thread(waitForSignals).detach();
  } catch (const std::system_error& failed) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    *error = failed.code().value();
    return false;
  }
  g_installed = true;
  return true;
}
