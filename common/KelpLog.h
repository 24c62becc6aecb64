// The one way this library writes a message to the host logger.
//
// Guarded messages (KELP_LOG) ask the logger for its level first and are
// written only when that level is at least the message's. Unguarded messages
// (KELP_LOG_ALWAYS) are written at level -1 without asking. The logger is read
// from g_ptrLogWriter afresh for every query and write.
//
// These are macros, not functions, so that writeLog is called directly with a
// literal format: the compiler then checks every argument against the width
// its conversion reads. Guarded writes are marked unlikely, which moves them
// out of the hot paths' code; it changes nothing about when they happen.
#ifndef KELP_COMMON_KELPLOG_H_
#define KELP_COMMON_KELPLOG_H_

#include "host/CLogWriterInterface.h"

// Levels in use.
constexpr int kLogError = -1;        // errors that must always be seen
constexpr int kLogParseFailure = 1;  // stream walk failures of header, content, block type
constexpr int kLogInfo = 3;          // progress, information, other parser failures
constexpr int kLogTrace = 5;         // detailed tracing

#define KELP_LOG(level, function, line, ...)                                    \
  do {                                                                          \
    if (__builtin_expect(g_ptrLogWriter->getLogLevel() >= (level), 0)) {        \
      g_ptrLogWriter->writeLog((level), (function), (line), 0, 0, __VA_ARGS__); \
    }                                                                           \
  } while (0)

#define KELP_LOG_ALWAYS(function, line, ...) \
  g_ptrLogWriter->writeLog(kLogError, (function), (line), 0, 0, __VA_ARGS__)

#endif  // KELP_COMMON_KELPLOG_H_
