#include "WinStreamRestoreFSDM.h"

#include "WinStreamRestoreSeam.h"

WinStreamRestoreFSDM::~WinStreamRestoreFSDM() { ++WinStreamRestoreSeam::destroyed; }

int WinStreamRestoreFSDM::getBackupData(const char* data, unsigned int length,
                                        std::vector<char>& out) {
  if (WinStreamRestoreSeam::getBackupDataOverride != nullptr) {
    return WinStreamRestoreSeam::getBackupDataOverride(data, length, out);
  }
  // Until the backup-stream parser is wired in, the payload passes through.
  out.assign(data, data + length);
  return 0;
}
