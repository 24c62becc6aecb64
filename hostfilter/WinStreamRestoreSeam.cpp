#include "hostfilter/WinStreamRestoreSeam.h"

std::atomic<long> WinStreamRestoreSeam::constructed(0);
std::atomic<long> WinStreamRestoreSeam::destroyed(0);
WinStreamRestoreSeam::GetBackupDataFn WinStreamRestoreSeam::getBackupDataOverride = nullptr;

// Call it only while no filter is in use, because the override is a plain pointer and not an
// atomic.
void WinStreamRestoreSeam::reset() {
  constructed = 0;
  destroyed = 0;
  getBackupDataOverride = nullptr;
}
