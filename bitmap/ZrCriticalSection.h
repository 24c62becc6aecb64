// The library's owning wrapper around the host lock ZrCriticalSectionH.
//
// Creates the host lock on construction and destroys it on destruction. The
// constructor throws the text "Not enough memory to initialize
// ZrCriticalSection" (type const char*) when it gets no host lock; exceptions
// of the allocation or of the host constructor pass through. enter/leave may
// be called from any thread; the lock is not re-entrant, so a thread must not
// enter it while holding it. Private to the library, not copyable.
//
// enter and leave are defined here, inline, because every bit operation of
// the sector bitmap takes and releases the lock: they then cost nothing
// besides the host lock's own calls.
#ifndef KELP_BITMAP_ZRCRITICALSECTION_H_
#define KELP_BITMAP_ZRCRITICALSECTION_H_

#include "host/ZrCriticalSectionH.h"

class ZrCriticalSection {
 public:
  ZrCriticalSection();
  ~ZrCriticalSection();
  ZrCriticalSection(const ZrCriticalSection&) = delete;
  ZrCriticalSection& operator=(const ZrCriticalSection&) = delete;

  // Passes the flag on to the host lock; true waits until the lock is held.
  void enter(bool wait) { hostLock->enter(wait); }
  void leave() { hostLock->leave(); }

 private:
  ZrCriticalSectionH* hostLock;
};

#endif  // KELP_BITMAP_ZRCRITICALSECTION_H_
