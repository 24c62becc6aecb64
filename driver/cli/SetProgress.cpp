/*
 * Keeps item and byte counts for a whole set under one mutex and draws a shared bar from them. It
 * lends that mutex to callers through holdLines(), so a worker's line is printed with the bar
 * erased and no other thread writing. The bar returns at the next itemDone().
 */
#include "driver/cli/SetProgress.h"

#include <stdio.h>

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr int kBarWidth = 30;
constexpr double kMiB = 1024.0 * 1024.0;

}  // namespace

SetProgress::SetProgress(bool showBar, uint64_t items, uint64_t bytes)
    : showBar_(showBar), items_(items), bytes_(bytes), start_(Clock::now()), lastDraw_(start_) {}

SetProgress::~SetProgress() {
  // The destructor locks so that the erase cannot land in the middle of a line another thread is
  // printing under the lock.
  std::lock_guard<std::mutex> lock(mutex_);
  clearLocked();
}

double SetProgress::elapsedSeconds() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

void SetProgress::itemDone(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++itemsDone_;
  bytesDone_ += bytes;
  if (!showBar_) return;
  const Clock::time_point now = Clock::now();
  // The last item always redraws, so the bar ends up showing every item done.
  if (drawn_ && now - lastDraw_ < kRedrawInterval && itemsDone_ < items_) return;
  lastDraw_ = now;
  drawn_ = true;
  // Bytes measure the work better than items, which may differ in size.
  const double fraction = bytes_ > 0 ? static_cast<double>(bytesDone_) / static_cast<double>(bytes_)
                          : items_ > 0
                              ? static_cast<double>(itemsDone_) / static_cast<double>(items_)
                              : 1.0;
  const int filled = static_cast<int>(fraction * kBarWidth);
  char bar[kBarWidth + 1];
  for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kBarWidth] = '\0';
  const double seconds = elapsedSeconds();
  const double rate = seconds > 0 ? static_cast<double>(bytesDone_) / kMiB / seconds : 0.0;
  fprintf(stderr, "\r[%s] %llu of %llu items, %.1f of %.1f MiB, %.1f MiB/s ", bar,
          static_cast<unsigned long long>(itemsDone_), static_cast<unsigned long long>(items_),
          static_cast<double>(bytesDone_) / kMiB, static_cast<double>(bytes_) / kMiB, rate);
  fflush(stderr);
}

// The lock is moved out to the caller, who prints while holding it. The bar stays cleared until a
// later itemDone() redraws it.
std::unique_lock<std::mutex> SetProgress::holdLines() {
  std::unique_lock<std::mutex> lock(mutex_);
  clearLocked();
  return lock;
}

void SetProgress::clearLocked() {
  if (!drawn_) return;
  fprintf(stderr, "\r\033[K");
  fflush(stderr);
  drawn_ = false;
}
