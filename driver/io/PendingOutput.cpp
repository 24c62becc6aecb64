#include "driver/io/PendingOutput.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

// Paths are cut to this length in the copy a signal handler reads.
constexpr size_t kMaxPath = 4096;

// The table. A slot's owner flag says a thread holds it; its state, read by
// the bus-error handler without the lock, is set only after the path is in
// place and cleared before it changes.
struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<int> state{static_cast<int>(PendingOutput::State::kNone)};
  char tempPath[kMaxPath];
};
static_assert(std::atomic<int>::is_always_lock_free, "slot states are read in a signal handler");
static_assert(std::atomic<bool>::is_always_lock_free, "slot owners are read in a signal handler");

std::mutex g_lock;
Slot g_slots[PendingOutput::kSlots];

// The calling thread's slot: taken with its first watch(), given back (its
// state cleared) when the thread ends.
class ThreadSlot {
 public:
  ~ThreadSlot() {
    if (slot_ == nullptr) return;
    std::lock_guard<std::mutex> hold(g_lock);
    slot_->state.store(static_cast<int>(PendingOutput::State::kNone));
    slot_->taken.store(false);
  }

  // Called under g_lock; nullptr when every slot is taken.
  Slot* get() {
    if (slot_ != nullptr) return slot_;
    for (Slot& slot : g_slots) {
      if (!slot.taken.load()) {
        slot.taken.store(true);
        slot_ = &slot;
        break;
      }
    }
    return slot_;
  }
  Slot* held() const { return slot_; }

 private:
  Slot* slot_ = nullptr;
};

thread_local ThreadSlot t_slot;

void setState(Slot& slot, PendingOutput::State state) { slot.state.store(static_cast<int>(state)); }
PendingOutput::State stateOf(const Slot& slot) {
  return static_cast<PendingOutput::State>(slot.state.load());
}

}  // namespace

void PendingOutput::watch(const char* tempPath) {
  std::lock_guard<std::mutex> hold(g_lock);
  Slot* slot = t_slot.get();
  if (slot == nullptr) return;
  setState(*slot, State::kNone);
  strncpy(slot->tempPath, tempPath, kMaxPath - 1);
  slot->tempPath[kMaxPath - 1] = '\0';
  setState(*slot, State::kPending);
}

void PendingOutput::forget() {
  std::lock_guard<std::mutex> hold(g_lock);
  Slot* slot = t_slot.held();
  if (slot != nullptr && stateOf(*slot) == State::kPending) setState(*slot, State::kNone);
}

int PendingOutput::publish(const char* tempPath, const char* finalPath) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (rename(tempPath, finalPath) != 0) return errno;
  Slot* slot = t_slot.held();
  if (slot != nullptr) setState(*slot, State::kPublished);
  return 0;
}

void PendingOutput::removeInSignalHandler() {
  for (Slot& slot : g_slots) {
    if (stateOf(slot) == State::kPending) unlink(slot.tempPath);
  }
}

PendingOutput::Interrupted PendingOutput::interrupt() {
  g_lock.lock();  // never released: the caller ends the process
  Interrupted found;
  for (Slot& slot : g_slots) {
    const State state = stateOf(slot);
    if (state == State::kPending) {
      unlink(slot.tempPath);
      setState(slot, State::kNone);
      ++found.removed;
    } else if (state == State::kPublished) {
      ++found.published;
    }
  }
  return found;
}
