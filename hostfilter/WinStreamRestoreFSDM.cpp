/*
 * Routes a filter's buffers to its parser, or to a test override when one is installed, and counts
 * destructions.
 */
#include "hostfilter/WinStreamRestoreFSDM.h"

#include "hostfilter/WinStreamRestoreSeam.h"

WinStreamRestoreFSDM::~WinStreamRestoreFSDM() { ++WinStreamRestoreSeam::destroyed; }

int WinStreamRestoreFSDM::getBackupData(const char* data, unsigned int length,
                                        std::vector<char>& out) {
  // The override is checked on every call. While it is set, parser_ is bypassed and its parse
  // state does not change.
  if (WinStreamRestoreSeam::getBackupDataOverride != nullptr) {
    return WinStreamRestoreSeam::getBackupDataOverride(data, length, out);
  }
  return parser_.getBackupData(data, length, out);
}
