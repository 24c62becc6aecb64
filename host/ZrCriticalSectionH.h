// The host's exclusive lock. enter(true) returns once the calling thread holds
// the lock; leave() releases it. It is not re-entrant: a thread must not enter
// it while holding it. enter(false) tries once and never blocks. Not copyable.
#ifndef KELP_HOST_ZRCRITICALSECTIONH_H_
#define KELP_HOST_ZRCRITICALSECTIONH_H_

#include <pthread.h>

#include "host/HostExport.h"

class HOST_API ZrCriticalSectionH {
 public:
  ZrCriticalSectionH();
  ~ZrCriticalSectionH();
  ZrCriticalSectionH(const ZrCriticalSectionH&) = delete;
  ZrCriticalSectionH& operator=(const ZrCriticalSectionH&) = delete;

  // Blocks until the lock is held when `wait` is true; otherwise tries once.
  // Returns whether the calling thread now holds the lock.
  bool enter(bool wait);
  void leave();

 private:
  pthread_mutex_t mutex_;
};

#endif  // KELP_HOST_ZRCRITICALSECTIONH_H_
