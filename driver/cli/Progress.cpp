/*
 * Draws a one-line progress bar on stderr for a single restore, redrawing at most once per 100 ms,
 * and builds the closing summary from the time since construction. clear() and the destructor
 * erase the line only if a bar was drawn.
 */
#include "driver/cli/Progress.h"

#include <stdio.h>

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr int kBarWidth = 30;
constexpr double kMiB = 1024.0 * 1024.0;

double mibPerSecond(uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / kMiB / seconds : 0.0;
}

}  // namespace

Progress::Progress(bool showBar, uint64_t total)
    : showBar_(showBar), total_(total), start_(Clock::now()), lastDraw_(start_) {}

Progress::~Progress() { clear(); }

double Progress::elapsedSeconds() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

void Progress::update(uint64_t done) {
  if (!showBar_) return;
  Clock::time_point now = Clock::now();
  // The first draw is never throttled, because drawn_ is still false.
  if (drawn_ && now - lastDraw_ < kRedrawInterval) return;
  lastDraw_ = now;
  drawn_ = true;
  // With no total the bar shows full. For example, 50 of 200 bytes gives 0.25, which fills 7 of 30
  // marks because the cast truncates 7.5.
  double fraction = total_ > 0 ? static_cast<double>(done) / static_cast<double>(total_) : 1.0;
  int filled = static_cast<int>(fraction * kBarWidth);
  char bar[kBarWidth + 1];
  for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kBarWidth] = '\0';
  double seconds = elapsedSeconds();
  double rate = mibPerSecond(done, seconds);
  double left = rate > 0 ? static_cast<double>(total_ - done) / kMiB / rate : 0.0;
  fprintf(stderr, "\r[%s] %5.1f%% %.1f of %.1f MiB, %.1f MiB/s, %.0f s left ", bar,
          100.0 * fraction, static_cast<double>(done) / kMiB, static_cast<double>(total_) / kMiB,
          rate, left);
  fflush(stderr);
}

void Progress::clear() {
  if (!drawn_) return;
  eraseLine();
  drawn_ = false;
}

void Progress::eraseLine() {
  fprintf(stderr, "\r\033[K");
  fflush(stderr);
}

std::string Progress::summary(uint64_t placed, const std::string& detail) const {
  double seconds = elapsedSeconds();
  char text[128];
  // For example, 1048576 bytes placed in 2 s reads "1048576 bytes placed (DETAIL), 2.000 s, 0.5
  // MiB/s".
  snprintf(text, sizeof text, "), %.3f s, %.1f MiB/s", seconds, mibPerSecond(placed, seconds));
  return std::to_string(placed) + " bytes placed (" + detail + text;
}
