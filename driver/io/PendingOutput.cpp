#include "driver/io/PendingOutput.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

namespace {

// Paths are cut to this length in the copy a signal handler reads.
constexpr size_t kMaxPath = 4096;

std::mutex g_lock;
char g_tempPath[kMaxPath];
// Read by the bus-error handler without the lock: set only after the path
// is in place, cleared before it changes.
volatile sig_atomic_t g_state = static_cast<sig_atomic_t>(PendingOutput::State::kNone);

void setState(PendingOutput::State state) { g_state = static_cast<sig_atomic_t>(state); }
PendingOutput::State state() { return static_cast<PendingOutput::State>(g_state); }

}  // namespace

void PendingOutput::watch(const char* tempPath) {
  std::lock_guard<std::mutex> hold(g_lock);
  setState(State::kNone);
  strncpy(g_tempPath, tempPath, kMaxPath - 1);
  g_tempPath[kMaxPath - 1] = '\0';
  setState(State::kPending);
}

void PendingOutput::forget() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (state() == State::kPending) setState(State::kNone);
}

int PendingOutput::publish(const char* tempPath, const char* finalPath) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (rename(tempPath, finalPath) != 0) return errno;
  setState(State::kPublished);
  return 0;
}

void PendingOutput::removeInSignalHandler() {
  if (state() == State::kPending) unlink(g_tempPath);
}

PendingOutput::State PendingOutput::interrupt() {
  g_lock.lock();  // never released: the caller ends the process
  const State found = state();
  if (found == State::kPending) {
    unlink(g_tempPath);
    setState(State::kNone);
  }
  return found;
}
