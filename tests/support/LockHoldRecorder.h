// Records the holds of every stand-in host lock while an instance is alive:
// how many times a lock was entered and left, which lock was entered last, and
// the deepest nesting of holds seen on any one thread. Install one at a time, while no lock is in
// use.
#ifndef KELP_TESTS_SUPPORT_LOCKHOLDRECORDER_H_
#define KELP_TESTS_SUPPORT_LOCKHOLDRECORDER_H_

#include <atomic>

#include "host/ZrCriticalSectionSeam.h"

class LockHoldRecorder {
 public:
  LockHoldRecorder() {
    entered_ = 0;
    left_ = 0;
    deepest_ = 0;
    lastEntered_ = nullptr;
    ZrCriticalSectionSeam::observer = &observe;
  }
  ~LockHoldRecorder() { ZrCriticalSectionSeam::observer = nullptr; }
  LockHoldRecorder(const LockHoldRecorder&) = delete;
  LockHoldRecorder& operator=(const LockHoldRecorder&) = delete;

  long entered() const { return entered_; }
  long left() const { return left_; }
  int deepestNesting() const { return deepest_; }
  const ZrCriticalSectionH* lastEntered() const { return lastEntered_; }

 private:
  static void observe(const ZrCriticalSectionH* lock, ZrCriticalSectionSeam::Event event) {
    thread_local int depth = 0;
    if (event == ZrCriticalSectionSeam::kEntered) {
      ++entered_;
      lastEntered_ = lock;
      const int now = ++depth;
      int seen = deepest_.load();
      while (now > seen && !deepest_.compare_exchange_weak(seen, now)) {
      }
    } else {
      --depth;
      ++left_;
    }
  }

  static inline std::atomic<long> entered_{0};
  static inline std::atomic<long> left_{0};
  static inline std::atomic<int> deepest_{0};
  static inline std::atomic<const ZrCriticalSectionH*> lastEntered_{nullptr};
};

#endif  // KELP_TESTS_SUPPORT_LOCKHOLDRECORDER_H_
