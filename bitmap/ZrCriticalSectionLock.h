// Scope guard for a ZrCriticalSection: enters it (waiting) on construction and
// leaves it on destruction. A null section makes the guard do nothing. Lives
// on the stack of the thread that took the lock; not copyable. Cannot fail.
//
// Defined here, inline, because every bit operation of the sector bitmap
// takes one: the guard then costs no calls of its own around the lock's.
#ifndef KELP_BITMAP_ZRCRITICALSECTIONLOCK_H_
#define KELP_BITMAP_ZRCRITICALSECTIONLOCK_H_

#include "bitmap/ZrCriticalSection.h"

class ZrCriticalSectionLock {
 public:
  explicit ZrCriticalSectionLock(ZrCriticalSection* s) : section(s) {
    if (section != nullptr) section->enter(true);
  }
  ~ZrCriticalSectionLock() {
    if (section != nullptr) section->leave();
  }
  ZrCriticalSectionLock(const ZrCriticalSectionLock&) = delete;
  ZrCriticalSectionLock& operator=(const ZrCriticalSectionLock&) = delete;

 private:
  ZrCriticalSection* section;
};

#endif  // KELP_BITMAP_ZRCRITICALSECTIONLOCK_H_
