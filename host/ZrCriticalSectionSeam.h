// Test seam of the stand-in host lock: when an observer is installed, every
// ZrCriticalSectionH calls it right after a successful enter and right before
// leave, while the lock is held. Lets tests count lock holds and see nesting.
// Used only by tests; a real host has no such thing. Install and remove the
// observer while no lock is in use.
#ifndef KELP_HOST_ZRCRITICALSECTIONSEAM_H_
#define KELP_HOST_ZRCRITICALSECTIONSEAM_H_

#include <atomic>

#include "host/HostExport.h"

class ZrCriticalSectionH;

struct HOST_API ZrCriticalSectionSeam {
  enum Event { kEntered, kLeaving };
  typedef void (*Observer)(const ZrCriticalSectionH* lock, Event event);

  static std::atomic<Observer> observer;
};

#endif  // KELP_HOST_ZRCRITICALSECTIONSEAM_H_
