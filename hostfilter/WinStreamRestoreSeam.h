// Test seam of the stand-in stream filter: counts filter constructions and
// destructions and lets a test replace what getBackupData does. Used only by
// tests; a real host has no such thing. Not thread-safe beyond the counters.
#ifndef KELP_HOSTFILTER_WINSTREAMRESTORESEAM_H_
#define KELP_HOSTFILTER_WINSTREAMRESTORESEAM_H_

#include <atomic>
#include <vector>

#include "host/HostExport.h"

struct HOST_API WinStreamRestoreSeam {
  typedef int (*GetBackupDataFn)(const char* data, unsigned int length, std::vector<char>& out);

  static std::atomic<long> constructed;
  static std::atomic<long> destroyed;
  // When set, every filter's getBackupData returns what this function returns
  // (and leaves `out` as it leaves it) instead of parsing.
  static GetBackupDataFn getBackupDataOverride;

  static void reset();
};

#endif  // KELP_HOSTFILTER_WINSTREAMRESTORESEAM_H_
