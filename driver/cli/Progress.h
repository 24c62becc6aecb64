// Progress of one restore: a bar on stderr while it runs (only when stderr is
// a terminal and the user did not ask for quiet), and the closing summary.
//
// Owns nothing but its counters; writes only to stderr. One thread at a time.
#ifndef KELP_DRIVER_CLI_PROGRESS_H_
#define KELP_DRIVER_CLI_PROGRESS_H_

#include <stdint.h>

#include <chrono>
#include <string>

class Progress {
 public:
  // `total` is the number of input bytes the restore walks, holes included.
  Progress(bool showBar, uint64_t total);
  // Clears the bar, so that no return path leaves it on the line.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `done` input bytes walked so far; redraws at most a few times a second.
  void update(uint64_t done);
  // Removes the bar, if one is shown.
  void clear();
  // Erases the bar's line on stderr, whoever drew it: for a message from
  // another thread just before the process ends.
  static void eraseLine();

  double elapsedSeconds() const;
  // "N bytes placed (DETAIL), S s, R MiB/s", the rate of N over the time
  // since construction.
  std::string summary(uint64_t placed, const std::string& detail) const;

 private:
  typedef std::chrono::steady_clock Clock;

  bool showBar_;
  bool drawn_ = false;
  uint64_t total_;
  Clock::time_point start_;
  Clock::time_point lastDraw_;
};

#endif  // KELP_DRIVER_CLI_PROGRESS_H_
