// Progress of a set restore: one bar on stderr for all its items (items and
// input bytes done), only when stderr is a terminal and the user did not ask
// for quiet, and the lock that keeps the workers' lines whole: a line is
// printed while holdLines() is held, with the bar cleared first.
//
// Owns nothing but its counters and lock; writes only to stderr. Any thread
// may call it.
#ifndef KELP_DRIVER_CLI_SETPROGRESS_H_
#define KELP_DRIVER_CLI_SETPROGRESS_H_

#include <stdint.h>

#include <chrono>
#include <mutex>

class SetProgress {
 public:
  // `items` and `bytes` (input bytes) make the whole set.
  SetProgress(bool showBar, uint64_t items, uint64_t bytes);
  // Clears the bar, so that no return path leaves it on the line.
  ~SetProgress();
  SetProgress(const SetProgress&) = delete;
  SetProgress& operator=(const SetProgress&) = delete;

  // One more item done, restored or not, of `bytes` input bytes; redraws at
  // most a few times a second.
  void itemDone(uint64_t bytes);
  // Clears the bar and keeps it (and other lines) off stderr until the lock
  // is released.
  std::unique_lock<std::mutex> holdLines();

  double elapsedSeconds() const;

 private:
  typedef std::chrono::steady_clock Clock;

  void clearLocked();

  const bool showBar_;
  const uint64_t items_;
  const uint64_t bytes_;
  const Clock::time_point start_;
  std::mutex mutex_;  // guards what follows and stderr's lines
  uint64_t itemsDone_ = 0;
  uint64_t bytesDone_ = 0;
  bool drawn_ = false;
  Clock::time_point lastDraw_;
};

#endif  // KELP_DRIVER_CLI_SETPROGRESS_H_
