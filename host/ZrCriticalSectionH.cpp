/*
 * Wraps a pthread mutex as the host lock and reports each successful enter and each leave to an
 * optional test observer.
 */
#include "host/ZrCriticalSectionH.h"

#include "host/ZrCriticalSectionSeam.h"

namespace {

void notify(const ZrCriticalSectionH* lock, ZrCriticalSectionSeam::Event event) {
  // The observer is read once per event, so a null check and a call always see the same pointer.
  ZrCriticalSectionSeam::Observer observer =
      ZrCriticalSectionSeam::observer.load(std::memory_order_relaxed);
  if (observer != nullptr) observer(lock, event);
}

}  // namespace

// Default mutex attributes are used.
ZrCriticalSectionH::ZrCriticalSectionH() { pthread_mutex_init(&mutex_, nullptr); }

ZrCriticalSectionH::~ZrCriticalSectionH() { pthread_mutex_destroy(&mutex_); }

bool ZrCriticalSectionH::enter(bool wait) {
  // With wait false, trylock returns false at once when another holder has the lock, and no event
  // is reported.
  const bool held = wait ? pthread_mutex_lock(&mutex_) == 0 : pthread_mutex_trylock(&mutex_) == 0;
  if (held) notify(this, ZrCriticalSectionSeam::kEntered);
  return held;
}

void ZrCriticalSectionH::leave() {
  // Reported before unlocking so the observer always runs while the lock is still held, matching
  // kEntered after locking.
  notify(this, ZrCriticalSectionSeam::kLeaving);
  pthread_mutex_unlock(&mutex_);
}
