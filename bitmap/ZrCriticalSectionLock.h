// Scope guard for a ZrCriticalSection: enters it (waiting) on construction and
// leaves it on destruction. A null section makes the guard do nothing. Lives
// on the stack of the thread that took the lock; not copyable. Cannot fail.
#ifndef KELP_BITMAP_ZRCRITICALSECTIONLOCK_H_
#define KELP_BITMAP_ZRCRITICALSECTIONLOCK_H_

class ZrCriticalSection;

class ZrCriticalSectionLock {
 public:
  explicit ZrCriticalSectionLock(ZrCriticalSection* section);
  ~ZrCriticalSectionLock();
  ZrCriticalSectionLock(const ZrCriticalSectionLock&) = delete;
  ZrCriticalSectionLock& operator=(const ZrCriticalSectionLock&) = delete;

 private:
  ZrCriticalSection* section;
};

#endif  // KELP_BITMAP_ZRCRITICALSECTIONLOCK_H_
