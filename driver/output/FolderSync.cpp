/*
 * Gathers folder names from any worker into a set under the mutex, so a folder added many times is
 * flushed once. syncAll() flushes them in sorted order through DurableCommit::syncFolder and stops
 * at the first failure.
 */
#include "driver/output/FolderSync.h"

#include <string.h>

#include "driver/output/DurableCommit.h"

void FolderSync::add(const std::string& folder) {
  std::lock_guard<std::mutex> hold(lock_);
  folders_.insert(folder);
}

bool FolderSync::syncAll() {
  std::lock_guard<std::mutex> hold(lock_);
  for (const std::string& folder : folders_) {
    int error = 0;
    if (!DurableCommit::syncFolder(folder, &error)) {
      error_ = folder +
               ": cannot flush the folder to disk after the renames (fsync): " + strerror(error) +
               "; the outputs are in place but may not survive a crash";
      return false;
    }
  }
  return true;
}
