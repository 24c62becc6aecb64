/*
 * Writes each log message as one line on stderr, serialising writers with a mutex. The level is
 * held in an atomic.
 */
#include "host/StderrLogWriter.h"

#include <stdarg.h>
#include <stdio.h>

StderrLogWriter::StderrLogWriter(int level) : level_(level) {}

StderrLogWriter::~StderrLogWriter() = default;

void StderrLogWriter::writeLog(int level, const char* function, int line, int, int,
                               const char* format, ...) {
  // A formatted message longer than 1023 bytes is cut there; vsnprintf always ends the text with a
  // NUL.
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Formats may end in a line feed of their own; print exactly one.
  size_t n = 0;
  while (text[n] != '\0') ++n;
  // Only one trailing line feed is removed: "done\n" prints as "done" plus the format's own line
  // feed.
  if (n > 0 && text[n - 1] == '\n') text[n - 1] = '\0';
  // Formatting happens before the lock, so the lock is held only for the single fprintf and lines
  // cannot interleave.
  std::lock_guard<std::mutex> hold(write_mutex_);
  fprintf(stderr, "[%d] %s:%d: %s\n", level, function, line, text);
}

// Relaxed order is enough because the level guards no other data.
int StderrLogWriter::getLogLevel() { return level_.load(std::memory_order_relaxed); }

void StderrLogWriter::setLogLevel(int level) { level_.store(level, std::memory_order_relaxed); }
